/*
 * Writes the in-memory registry tree back as registry text, and holds the helpers the tree shares:
 * case-insensitive name ordering, value maps kept in first-set order, key-path splitting, and
 * UTF-8/UTF-16LE conversion that keeps every byte. Hive::Write emits the header, then write_node
 * walks the tree depth-first, printing each key's section and passing each value to write_value,
 * which picks quoted text, dword or a hex list. A key whose values are still lazy may be copied
 * from its kept source lines instead of being parsed, when the options and the source allow it.
 * Find, Create, Remove and Apply edit the tree by component paths, and Clone deep-copies it,
 * parsing lazy values on the way. ToUtf16File turns the written text into the byte-order-marked,
 * CRLF UTF-16LE file form.
 */
#include "platform/reg_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "platform/reg_file_internal.h"

namespace host::regfile {

namespace {
// Upper case of ASCII letters; other bytes compare as they are.
inline int up(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only a to z are folded, so bytes of non-ASCII names compare exactly and case-insensitivity
    // stops at ASCII.
    return u >= 'a' && u <= 'z' ? u - 32 : u;
}

// Expects a valid scalar value from its callers; the branch is chosen by size, e.g. 0xE9 takes two
// bytes C3 A9.
void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void put_u16(std::string& out, uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when it is not valid.
size_t utf8_seq(const std::string& s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as not valid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and the
    // surrogate range.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

using SV = std::string_view;
using detail::IsTextType;
using detail::kRootName;

std::string escape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        // Only backslash and quote are escaped, the two escapes read_quoted accepts on the way
        // back in.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// True when the REG_SZ bytes can be written as "text" and read back unchanged.
bool plain_string(const std::string& d) {
    // The data must end in its terminator, which the quoted form drops and the parser adds back.
    if (d.empty() || d.back() != '\0') return false;
    for (size_t i = 0; i + 1 < d.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        // An embedded NUL or a line break could not survive a single quoted line, so such data
        // goes to hex.
        if (c == 0 || c == '\n' || c == '\r') return false;
    }
    // Every non-ASCII byte must start a valid UTF-8 sequence; one that does not sends the value to
    // hex form.
    for (size_t i = 0; i + 1 < d.size();) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp;
        size_t n = utf8_seq(d, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void write_hex(std::string& out, size_t prefix_len, const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    // col counts the characters already on the output line, starting after the `"name"=hex:`
    // prefix.
    size_t col = prefix_len;
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
        col += 2;
        if (i + 1 < bytes.size()) {
            out += ',';
            ++col;
            // Once a line passes 76 columns it ends in a backslash and continues indented by two
            // spaces, so col restarts at 2.
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
    }
    out += '\n';
}

void write_value(std::string& out, const Value& v, const WriteOptions& options) {
    size_t start = out.size();
    if (v.name.empty()) {
        out += "@=";
    } else {
        out += '"';
        out += escape(v.name);
        out += "\"=";
    }
    // head is the width of the name part, needed by write_hex to know where the first hex line
    // starts.
    size_t head = out.size() - start;
    if (v.type == REG_SZ && options.export_form) {
        // As the registry editor exports text: no bytes at all as "", text holding a NUL up to
        // its first NUL.
        const size_t nul = v.data.find('\0');
        if (v.data.empty()) {
            out += "\"\"\n";
            return;
        }
        // Takes effect only when something follows the first NUL: for "ab\0cd\0" nul is 2, 3 < 6,
        // and "ab" is written; data ending at its only NUL falls through to the normal path.
        if (nul != std::string::npos && nul + 1 < v.data.size() &&
            plain_string(v.data.substr(0, nul + 1))) {
            out += '"';
            out += escape(v.data.substr(0, nul));
            out += "\"\n";
            return;
        }
    }
    // Plain text drops its final terminator, e.g. bytes "ab\0" become "ab".
    if (v.type == REG_SZ && plain_string(v.data)) {
        out += '"';
        out += escape(v.data.substr(0, v.data.size() - 1));
        out += "\"\n";
        return;
    }
    // The four bytes are read in host byte order; other sizes fall through to a hex list.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t n;
        std::memcpy(&n, v.data.data(), 4);
        char b[24];
        std::snprintf(b, sizeof b, "dword:%08x\n", n);
        out += b;
        return;
    }
    char tag[24];
    // Only REG_BINARY gets the bare tag; any other type writes its number in hex, e.g. hex(2): for
    // REG_EXPAND_SZ.
    if (v.type == REG_BINARY)
        std::snprintf(tag, sizeof tag, "hex:");
    else
        std::snprintf(tag, sizeof tag, "hex(%x):", v.type);
    out += tag;
    // Text types go out as UTF-16LE, the form the header's format expects for hex(1), hex(2) and
    // hex(7).
    write_hex(out, head + std::strlen(tag), IsTextType(v.type) ? Utf8ToUtf16le(v.data) : v.data);
}

void write_node(std::string& out, const Node& n, const std::string& path,
                const WriteOptions& options) {
    out += "\n[";
    out += path;
    out += "]\n";
    // Verbatim output only for keys whose values have never been parsed and whose source text
    // means the same in this file; the pending views point into that source.
    if (options.verbatim && n.Lazy() && n.source && n.source->verbatim) {
        for (SV s : n.pending) {
            out += s;
            out += '\n';
        }
    } else {
        for (const Value* v : n.values().InPlaceOrder()) write_value(out, *v, options);
    }
    // Children come out in NameLess order, so sections are sorted without regard to case.
    for (const auto& [k, c] : n.children) write_node(out, *c, path + "\\" + c->name, options);
}

void clone_node(const Node& from, Node& to) {
    to.name = from.name;
    // Reading from.values() parses its pending lines, so the copy holds parsed values and is never
    // lazy.
    to.values() = from.values();
    for (const auto& [k, c] : from.children) {
        auto child = std::make_unique<Node>();
        clone_node(*c, *child);
        // from.children is already in the same order, so each insert goes at the end.
        to.children.emplace_hint(to.children.end(), k, std::move(child));
    }
}
}  // namespace

void ValueMap::Set(Value v) {
    auto it = map_.find(v.name);
    if (it == map_.end()) {
        v.place = next_place_++;
        std::string key = v.name;
        map_.emplace(std::move(key), std::move(v));
        return;
    }
    // The name as now written, in the place of the old value.
    v.place = it->second.place;
    // The old entry is erased so the map key takes the new spelling; the hint from erase is where
    // the name sorts, since the names compare equal.
    auto hint = map_.erase(it);
    std::string key = v.name;
    map_.emplace_hint(hint, std::move(key), std::move(v));
}

std::vector<const Value*> ValueMap::InPlaceOrder() const {
    std::vector<const Value*> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(&v);
    // The pointers stay valid only until the map changes.
    std::sort(out.begin(), out.end(),
              [](const Value* a, const Value* b) { return a->place < b->place; });
    return out;
}

bool NameLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = up(a[i]), y = up(b[i]);
        if (x != y) return x < y;
    }
    // On an equal prefix the shorter name sorts first, so "ab" comes before "ABC".
    return a.size() < b.size();
}

bool NameEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (up(a[i]) != up(b[i])) return false;
    return true;
}

std::string Utf8ToUtf16le(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8_seq(s, i, cp);
        // A byte that starts no valid sequence travels as a lone low surrogate: 0xFF becomes
        // 0xDCFF, written FF DC.
        if (n == 0) {
            put_u16(out, 0xDC00 | static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        i += n;
        // Above the BMP the value is split into a pair: U+1F600 minus 0x10000 is 0xF600, giving
        // 0xD83D then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_u16(out, 0xD800 | (cp >> 10));
            put_u16(out, 0xDC00 | (cp & 0x3FF));
        } else {
            put_u16(out, cp);
        }
    }
    return out;
}

std::string Utf16leToUtf8(const std::string& s) {
    std::string out;
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[i])) |
               (static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8);
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        uint32_t u = unit(i);
        // A high surrogate pairs only with a following low one; an odd final byte is dropped by
        // the loop bound.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Since bytes below 0x80 are always valid, escaped bytes fall in DC80..DCFF and come back
        // as the byte itself; other lone surrogates become U+FFFD.
        if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u & 0xFF);  // a byte that was not valid UTF-8
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

bool SplitKeyPath(const std::string& path, std::vector<std::string>& out) {
    out.clear();
    std::string p = path;
    while (!p.empty() && p.back() == '\\') p.pop_back();
    // An empty path or one of only backslashes is the root: an empty list and true.
    if (p.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t sep = p.find('\\', start);
        std::string c = p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // The depth is checked before the push, so the 513th component is refused.
        if (c.empty() || c.size() > kMaxKeyName || out.size() >= kMaxDepth ||
            c.find_first_of("\r\n") != std::string::npos)
            return false;
        out.push_back(c);
        if (sep == std::string::npos) return true;
        start = sep + 1;
    }
}

bool ValidValueName(const std::string& name) {
    return name.size() <= kMaxValueName && name.find_first_of("\r\n") == std::string::npos;
}

std::string JoinKeyPath(const std::vector<std::string>& path) {
    std::string s;
    for (const auto& c : path) {
        if (!s.empty()) s += '\\';
        s += c;
    }
    return s;
}
void Node::ClearValues() {
    values_.clear();
    pending.clear();
    // Clearing the flag keeps a later values() from parsing the dropped pending lines.
    lazy_.store(false, std::memory_order_release);
}

std::string ToUtf16File(const std::string& text) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16 + 4);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Text already ending in a blank line is left as it is; otherwise one more line end is added.
    if (crlf.size() < 4 || crlf.compare(crlf.size() - 4, 4, "\r\n\r\n") != 0)
        crlf += "\r\n";  // a blank line after the last key
    // FF FE is the UTF-16LE byte-order mark the parser's Decode looks for.
    return "\xff\xfe" + Utf8ToUtf16le(crlf);
}

const Node* Hive::Find(const std::vector<std::string>& path) const {
    const Node* n = &root_;
    for (const auto& c : path) {
        auto it = n->children.find(c);
        if (it == n->children.end()) return nullptr;
        n = it->second.get();
    }
    return n;
}

Node* Hive::Find(const std::vector<std::string>& path) {
    return const_cast<Node*>(static_cast<const Hive*>(this)->Find(path));
}

Node* Hive::Create(const std::vector<std::string>& path, bool* created) {
    Node* n = &root_;
    bool made = false;
    for (const auto& c : path) {
        auto it = n->children.find(c);
        if (it == n->children.end()) {
            auto child = std::make_unique<Node>();
            child->name = c;
            // The map compares without regard to case, so an existing key of any spelling is
            // reused and keeps its stored name.
            it = n->children.emplace(c, std::move(child)).first;
            made = true;
        }
        n = it->second.get();
    }
    if (created) *created = made;
    return n;
}

bool Hive::Remove(const std::vector<std::string>& path) {
    if (path.empty()) {
        // A lazy root counts as holding values; the check is short-circuited so values() is not
        // parsed for it.
        bool had = !root_.children.empty() || root_.Lazy() || !root_.values().empty();
        root_.children.clear();
        root_.ClearValues();
        return had;
    }
    // The last component is erased from its parent, matched without regard to case.
    std::vector<std::string> parent(path.begin(), path.end() - 1);
    Node* p = Find(parent);
    if (!p) return false;
    return p->children.erase(path.back()) > 0;
}

void Hive::Apply(const Edit& e) {
    switch (e.kind) {
        case Edit::kCreateKey:
            Create(e.path);
            break;
        case Edit::kDeleteKey:
            Remove(e.path);
            break;
        case Edit::kSetValue: {
            Node* n = Create(e.path);
            n->values().Set(e.value);
            break;
        }
        case Edit::kDeleteValue:
            // Deleting a value of a key that does not exist does nothing.
            if (Node* n = Find(e.path)) n->values().erase(e.value.name);
            break;
    }
}

std::unique_ptr<Hive> Hive::Clone() const {
    auto h = std::make_unique<Hive>();
    clone_node(root_, h->root_);
    return h;
}

std::string Hive::Write(const std::vector<std::string>& path, const WriteOptions& options) const {
    std::string out;
    // The text comes out about as long as it went in: one allocation for a whole hive.
    size_t expected = path.empty() ? options.expected_size : 0;
    if (path.empty() && source_) expected = std::max(expected, source_->bytes.size());
    if (expected > 0) {
        out.reserve(expected + expected / 8);
        // Reserving plus a eighth leaves room for the output to grow past the input size without
        // reallocating.
        PopulatePages(out.data(), out.capacity());
    }
    out += kHeader;
    out += '\n';
    if (options.marker) {
        out += kHex1Marker;
        out += '\n';
    }
    const Node* n = Find(path);
    // A path that does not exist yields only the header lines.
    if (!n) return out;
    std::string name = kRootName;
    const Node* walk = &root_;
    for (const auto& c : path) {
        // This find cannot fail, since Find just resolved the same path.
        walk = walk->children.find(c)->second.get();
        name += "\\" + walk->name;  // the names as stored, not as asked for
    }
    // A root with no values gets no section of its own; its children are written at the top level.
    if (path.empty()) {
        if (n->Lazy() || !n->values().empty())
            write_node(out, *n, name, options);
        else
            for (const auto& [k, c] : n->children)
                write_node(out, *c, name + "\\" + c->name, options);
    } else {
        write_node(out, *n, name, options);
    }
    if (options.export_form) out += '\n';  // a blank line after the last key
    return out;
}

}  // namespace host::regfile
