#include "platform/reg_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace host::regfile {

namespace {
int up(char c) { return std::toupper(static_cast<unsigned char>(c)); }

const char kRootName[] = "HKEY_LOCAL_MACHINE";
const char kRootShort[] = "HKLM";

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
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

// Reads a quoted string starting at s[i] == '"'; `i` ends after the closing quote.
bool read_quoted(const std::string& s, size_t& i, std::string& out, std::string& why) {
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\') {
            if (i >= s.size()) break;
            char e = s[i++];
            if (e == '\\' || e == '"') {
                out += e;
            } else {
                why = std::string("unknown escape \\") + e + " in a quoted string";
                return false;
            }
        } else {
            out += c;
        }
    }
    why = "unterminated quoted string";
    return false;
}

bool parse_hex_list(const std::string& s, std::string& out, std::string& why) {
    out.clear();
    size_t i = 0;
    bool want_byte = true;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == ',') {
            if (want_byte) {
                why = "empty byte in a hex list";
                return false;
            }
            want_byte = true;
            ++i;
        } else if (std::isxdigit(static_cast<unsigned char>(c)) && want_byte) {
            size_t j = i;
            while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
            if (j - i > 2) {
                why = "hex byte '" + s.substr(i, j - i) + "' has more than two digits";
                return false;
            }
            out += static_cast<char>(std::stoul(s.substr(i, j - i), nullptr, 16));
            want_byte = false;
            i = j;
        } else {
            why = std::string("unexpected character '") + c + "' in a hex list";
            return false;
        }
    }
    return true;
}

bool is_utf16_type(DWORD t) { return t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

bool parse_data(const std::string& text, bool unicode, Value& v, std::string& why) {
    if (!text.empty() && text[0] == '"') {
        size_t i = 0;
        std::string s;
        if (!read_quoted(text, i, s, why)) return false;
        if (!trim(text.substr(i)).empty()) {
            why = "unexpected text after the closing quote";
            return false;
        }
        v.type = REG_SZ;
        v.data = s + '\0';
        return true;
    }
    if (text.compare(0, 6, "dword:") == 0) {
        std::string d = text.substr(6);
        if (d.empty() || d.size() > 8 ||
            d.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            why = "dword value needs 1 to 8 hex digits";
            return false;
        }
        uint32_t n = static_cast<uint32_t>(std::stoul(d, nullptr, 16));
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&n), 4);
        return true;
    }
    if (text.compare(0, 3, "hex") == 0) {
        size_t i = 3;
        DWORD type = REG_BINARY;
        if (i < text.size() && text[i] == '(') {
            size_t close = text.find(')', i);
            std::string t = close == std::string::npos ? "" : text.substr(i + 1, close - i - 1);
            if (t.empty() || t.size() > 8 ||
                t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                why = "bad type in hex(...)";
                return false;
            }
            type = static_cast<DWORD>(std::stoul(t, nullptr, 16));
            i = close + 1;
        }
        if (i >= text.size() || text[i] != ':') {
            why = "expected ':' after hex";
            return false;
        }
        std::string bytes;
        if (!parse_hex_list(text.substr(i + 1), bytes, why)) return false;
        if (unicode && is_utf16_type(type) && bytes.size() % 2 == 0) bytes = Utf16leToUtf8(bytes);
        if (type == REG_QWORD && bytes.size() != 8) {
            why = "a hex(b) value needs 8 bytes";
            return false;
        }
        v.type = type;
        v.data = bytes;
        return true;
    }
    why = "unrecognised value data";
    return false;
}

bool parse_key_path(const std::string& text, std::vector<std::string>& path, std::string& why) {
    std::string p = text;
    size_t sep = p.find('\\');
    std::string first = p.substr(0, sep);
    if (!NameEquals(first, kRootName) && !NameEquals(first, kRootShort)) {
        why = "key '" + text + "' is not under HKEY_LOCAL_MACHINE";
        return false;
    }
    path.clear();
    if (sep == std::string::npos) return true;
    if (!SplitKeyPath(p.substr(sep + 1), path)) {
        why = "key path with an empty component, a name over 255 characters or over 512 levels";
        return false;
    }
    return true;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// True when the REG_SZ bytes can be written as "text" and read back unchanged.
bool plain_string(const std::string& d) {
    if (d.empty() || d.back() != '\0') return false;
    for (size_t i = 0; i + 1 < d.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (c == 0 || c == '\n' || c == '\r') return false;
    }
    for (size_t i = 0; i + 1 < d.size();) {
        uint32_t cp;
        size_t n = utf8_seq(d, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void write_hex(std::string& out, size_t prefix_len, const std::string& bytes) {
    size_t col = prefix_len;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(bytes[i]));
        out += b;
        col += 2;
        if (i + 1 < bytes.size()) {
            out += ',';
            ++col;
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
    }
    out += '\n';
}

void write_value(std::string& out, const Value& v) {
    std::string head = v.name.empty() ? "@=" : "\"" + escape(v.name) + "\"=";
    out += head;
    if (v.type == REG_SZ && plain_string(v.data)) {
        out += "\"" + escape(v.data.substr(0, v.data.size() - 1)) + "\"\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t n;
        std::memcpy(&n, v.data.data(), 4);
        char b[24];
        std::snprintf(b, sizeof b, "dword:%08x\n", n);
        out += b;
        return;
    }
    std::string tag;
    if (v.type == REG_BINARY) {
        tag = "hex:";
    } else {
        char b[24];
        std::snprintf(b, sizeof b, "hex(%x):", v.type);
        tag = b;
    }
    out += tag;
    write_hex(out, head.size() + tag.size(),
              is_utf16_type(v.type) ? Utf8ToUtf16le(v.data) : v.data);
}

void write_node(std::string& out, const Node& n, const std::string& path) {
    out += "\n[" + path + "]\n";
    for (const auto& [k, v] : n.values) write_value(out, v);
    for (const auto& [k, c] : n.children) write_node(out, *c, path + "\\" + c->name);
}
}  // namespace

bool NameLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = up(a[i]), y = up(b[i]);
        if (x != y) return x < y;
    }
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
        if (n == 0) {
            put_u16(out, 0xDC00 | static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        i += n;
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
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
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
    if (p.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t sep = p.find('\\', start);
        std::string c = p.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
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

bool Parse(const std::string& raw, const std::string& label, std::vector<Edit>& edits,
           std::string& error) {
    edits.clear();
    std::string text;
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
        static_cast<unsigned char>(raw[1]) == 0xFE) {
        text = Utf16leToUtf8(raw.substr(2));
    } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = raw.substr(3);
    } else {
        text = raw;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    auto fail = [&](size_t line, const std::string& why) {
        error = label + ":" + std::to_string(line + 1) + ": " + why;
        return false;
    };

    bool have_header = false, unicode = true, have_key = false, key_deleted = false;
    std::vector<std::string> key;
    for (size_t ln = 0; ln < lines.size(); ++ln) {
        std::string line = trim(lines[ln]);
        if (line.empty() || line[0] == ';') continue;
        if (!have_header) {
            if (line == "Windows Registry Editor Version 5.00") {
                unicode = true;
            } else if (line == "REGEDIT4") {
                unicode = false;
            } else {
                return fail(
                    ln, "missing header (\"Windows Registry Editor Version 5.00\" or REGEDIT4)");
            }
            have_header = true;
            continue;
        }
        std::string why;
        if (line[0] == '[') {
            if (line.back() != ']') return fail(ln, "key line without closing ']'");
            bool del = line.size() > 1 && line[1] == '-';
            std::string p = line.substr(del ? 2 : 1, line.size() - (del ? 3 : 2));
            if (!parse_key_path(p, key, why)) return fail(ln, why);
            Edit e;
            e.kind = del ? Edit::kDeleteKey : Edit::kCreateKey;
            e.path = key;
            e.line = static_cast<int>(ln + 1);
            edits.push_back(std::move(e));
            have_key = true;
            key_deleted = del;
            continue;
        }
        if (line[0] != '"' && line[0] != '@')
            return fail(ln, "expected a key, a value or a comment");
        if (!have_key) return fail(ln, "value outside of a key");
        if (key_deleted) return fail(ln, "value under a deleted key");
        Edit e;
        e.path = key;
        e.line = static_cast<int>(ln + 1);
        size_t i = 0;
        if (line[0] == '@') {
            i = 1;
        } else if (!read_quoted(line, i, e.value.name, why)) {
            return fail(ln, why);
        }
        if (e.value.name.size() > kMaxValueName) return fail(ln, "value name too long");
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '=')
            return fail(ln, "expected '=' after the value name");
        std::string data = trim(line.substr(i + 1));
        size_t first = ln;
        if (data.compare(0, 3, "hex") == 0) {
            while (!data.empty() && data.back() == '\\') {
                data.pop_back();
                if (++ln >= lines.size())
                    return fail(first, "hex list continues past the end of the file");
                data += trim(lines[ln]);
            }
        }
        if (data == "-") {
            e.kind = Edit::kDeleteValue;
        } else {
            e.kind = Edit::kSetValue;
            if (!parse_data(data, unicode, e.value, why)) return fail(first, why);
        }
        edits.push_back(std::move(e));
    }
    if (!have_header && !lines.empty()) {
        for (const auto& l : lines)
            if (!trim(l).empty()) return fail(0, "missing header");
    }
    return true;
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
        bool had = !root_.children.empty() || !root_.values.empty();
        root_.children.clear();
        root_.values.clear();
        return had;
    }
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
            n->values.erase(e.value.name);
            n->values.emplace(e.value.name, e.value);
            break;
        }
        case Edit::kDeleteValue:
            if (Node* n = Find(e.path)) n->values.erase(e.value.name);
            break;
    }
}

std::string Hive::Write(const std::vector<std::string>& path) const {
    std::string out = "Windows Registry Editor Version 5.00\n";
    const Node* n = Find(path);
    if (!n) return out;
    std::string name = kRootName;
    const Node* walk = &root_;
    for (const auto& c : path) {
        walk = walk->children.find(c)->second.get();
        name += "\\" + walk->name;  // the names as stored, not as asked for
    }
    if (path.empty()) {
        if (!n->values.empty())
            write_node(out, *n, name);
        else
            for (const auto& [k, c] : n->children) write_node(out, *c, name + "\\" + c->name);
    } else {
        write_node(out, *n, name);
    }
    return out;
}

}  // namespace host::regfile
