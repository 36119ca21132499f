// The parser of registry text: lines, keys, quoted strings, hex lists and the value types,
// feeding edits (import), a tree with each key's value lines kept for later (the hive file)
// or one key's values (when a key is first read).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hex.h"
#include "platform/reg_file.h"
#include "platform/reg_file_internal.h"

namespace host::regfile {

namespace {

using SV = std::string_view;
using detail::IsTextType;
using detail::kRootName;
using detail::kRootShort;

bool is_ws(char c) { return c == ' ' || c == '\t'; }

SV trim(SV s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

using host::HexDigit;

// After data: nothing but blanks and an optional `;` comment.
bool only_comment(SV s) {
    s = trim(s);
    return s.empty() || s[0] == ';';
}

// Reads a quoted string starting at s[i] == '"'; `i` ends after the closing quote.
bool read_quoted(SV s, size_t& i, std::string& out, std::string& why) {
    ++i;
    out.clear();
    while (i < s.size()) {
        // Up to the closing quote or the next escape, whichever comes first.
        const char* base = s.data();
        const void* quote = std::memchr(base + i, '"', s.size() - i);
        size_t stop = quote != nullptr ? static_cast<const char*>(quote) - base : s.size();
        const void* escape = std::memchr(base + i, '\\', stop - i);
        size_t j = escape != nullptr ? static_cast<const char*>(escape) - base : stop;
        out.append(s.data() + i, j - i);
        i = j;
        if (i >= s.size()) break;
        char c = s[i++];
        if (c == '"') return true;
        if (i >= s.size()) break;
        char e = s[i++];
        if (e == '\\' || e == '"') {
            out += e;
        } else {
            why = std::string("unknown escape \\") + e + " in a quoted string";
            return false;
        }
    }
    why = "unterminated quoted string";
    return false;
}

// Appends the bytes of one line of a hex list, read as the registry editor reads it: bytes of
// hex digits (at most ff) separated by commas, blanks allowed before a byte and before the
// comma. Where a byte could start, a '\' continues the list on the next line (the rest of the
// line is ignored: it may hold a comment) and a ';' ends it; after a byte, a ';' ends it too.
// Anything else refuses the value: an empty byte (",,"), a '\' right after a byte without its
// comma, a stray character. `more` tells whether the list continues.
bool parse_hex_list(SV s, std::string& out, bool& more, std::string& why) {
    more = false;
    size_t i = 0;
    // The common form first: two hex digits, then a comma or the end, without blanks. Anything
    // else goes to the general reading below, from where it stopped.
    while (i + 2 <= s.size()) {
        int high = HexDigit(s[i]);
        int low = HexDigit(s[i + 1]);
        if (high < 0 || low < 0 || (i + 2 < s.size() && s[i + 2] != ',')) break;
        out += static_cast<char>(high * 16 + low);
        i += 3;
        if (i >= s.size()) return true;  // the end, or a trailing comma
    }
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && is_ws(s[j])) ++j;
        const size_t digits = j;
        unsigned value = 0;
        while (j < s.size() && HexDigit(s[j]) >= 0) {
            value = value * 16 + static_cast<unsigned>(HexDigit(s[j]));
            if (value > 0xFF) {
                why = "hex byte '" + std::string(s.substr(digits, j + 1 - digits)) +
                      "...' is over ff";
                return false;
            }
            ++j;
        }
        if (j == digits) {  // no byte here
            if (j < s.size() && s[j] == '\\') {
                more = true;
                return true;
            }
            if (j < s.size() && s[j] == ';') return true;
            why = j < s.size() ? std::string("unexpected character '") + s[j] + "' in a hex list"
                               : std::string("empty byte in a hex list");
            return false;
        }
        out += static_cast<char>(value);
        if (j < s.size() && s[j] != ',') {
            while (j < s.size() && is_ws(s[j])) ++j;
            if (j == s.size() || s[j] == ';') return true;
            why = s[j] == '\\'
                      ? std::string("a hex list line continues without a ',' before the '\\'")
                      : std::string("unexpected character '") + s[j] + "' in a hex list";
            return false;
        }
        i = j + 1;  // past the comma (or the end)
    }
    return true;
}

// Line by line over text; a line ends at LF, CRLF or CR.
struct Lines {
    SV text;
    size_t pos = 0;
    size_t start = 0;  // of the last line read
    int number = 0;
    // The next CR at or after `pos` (text.size() when there is none), looked for again only
    // once passed: text without CRs costs one search for LF per line.
    size_t cr = 0;
    bool cr_known = false;
    bool next(SV& line) {
        if (pos >= text.size()) return false;
        start = pos;
        const char* base = text.data();
        const void* lf = std::memchr(base + pos, '\n', text.size() - pos);
        size_t end = lf != nullptr ? static_cast<const char*>(lf) - base : text.size();
        if (!cr_known || cr < pos) {
            const void* c = std::memchr(base + pos, '\r', text.size() - pos);
            cr = c != nullptr ? static_cast<const char*>(c) - base : text.size();
            cr_known = true;
        }
        // The line ends at the first LF or CR (CR LF, LF and CR alone all end lines).
        size_t i = cr < end ? cr : end;
        line = text.substr(pos, i - pos);
        if (i < text.size())
            i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        pos = i;
        ++number;
        return true;
    }
    // Makes the last line read the next one again.
    void unread() {
        pos = start;
        --number;
    }
};

// True for a value line in one of the forms this code writes, which a full reading accepts:
// "name" or @, '=', then "text", dword:N or hex[(T)]: with a list of two-digit bytes, all
// without escapes, blanks, comments or a continuation. Any other line (false) is read in full.
// `t` is trimmed.
bool plain_value_line(SV t) {
    const char* p = t.data();
    const char* end = p + t.size();
    if (*p == '"') {
        const char* q = static_cast<const char*>(std::memchr(p + 1, '"', t.size() - 1));
        if (!q || std::memchr(p + 1, '\\', static_cast<size_t>(q - p - 1)) ||
            static_cast<size_t>(q - p - 1) > kMaxValueName)
            return false;
        p = q + 1;
    } else if (*p == '@') {
        ++p;
    } else {
        return false;
    }
    if (p == end || *p++ != '=' || p == end) return false;
    size_t n = static_cast<size_t>(end - p);
    if (*p == '"') {
        // A string: the closing quote ends the line, and nothing is escaped.
        return n >= 2 && end[-1] == '"' && !std::memchr(p + 1, '"', n - 2) &&
               !std::memchr(p + 1, '\\', n - 2);
    }
    if (n > 6 && std::memcmp(p, "dword:", 6) == 0) {
        if (n - 6 > 8) return false;
        for (const char* c = p + 6; c < end; ++c)
            if (HexDigit(*c) < 0) return false;
        return true;
    }
    if (n < 4 || std::memcmp(p, "hex", 3) != 0) return false;
    p += 3;
    if (*p == '(') {
        // hex(T): T of 1 to 8 digits; a QWORD (b) needs its size checked in full.
        const char* close = static_cast<const char*>(std::memchr(p, ')', end - p));
        if (!close || close - p < 2 || close - p > 9) return false;
        DWORD type = 0;
        for (const char* c = p + 1; c < close; ++c) {
            if (HexDigit(*c) < 0) return false;
            type = type * 16 + static_cast<DWORD>(HexDigit(*c));
        }
        if (type == REG_QWORD) return false;
        p = close + 1;
    }
    if (p == end || *p++ != ':') return false;
    // Bytes: "xx," ... "xx", or "xx," at the end; none at all is an empty list.
    while (end - p >= 2) {
        if (HexDigit(p[0]) < 0 || HexDigit(p[1]) < 0) return false;
        if (end - p == 2) return true;
        if (p[2] != ',') return false;
        p += 3;
    }
    return p == end;
}

bool parse_key_path(SV text, std::vector<std::string>& path, std::string& why) {
    size_t sep = text.find('\\');
    std::string first(text.substr(0, sep));
    if (!NameEquals(first, kRootName) && !NameEquals(first, kRootShort)) {
        why = "key '" + std::string(text) + "' is not under HKEY_LOCAL_MACHINE";
        return false;
    }
    path.clear();
    if (sep == SV::npos) return true;
    if (!SplitKeyPath(std::string(text.substr(sep + 1)), path)) {
        why = "key path with an empty component, a name over 255 characters or over 512 levels";
        return false;
    }
    return true;
}

// Collects edits with their key paths (import).
struct EditSink {
    static constexpr bool kBuild = true;
    std::vector<Edit>& edits;
    void key(bool del, const std::vector<std::string>& path, int line, size_t, size_t) {
        Edit e;
        e.kind = del ? Edit::kDeleteKey : Edit::kCreateKey;
        e.path = path;
        e.line = line;
        edits.push_back(std::move(e));
    }
    void set(const std::vector<std::string>& path, Value&& v, int line) {
        Edit e;
        e.kind = Edit::kSetValue;
        e.path = path;
        e.value = std::move(v);
        e.line = line;
        edits.push_back(std::move(e));
    }
    void remove(const std::vector<std::string>& path, std::string&& name, int line) {
        Edit e;
        e.kind = Edit::kDeleteValue;
        e.path = path;
        e.value.name = std::move(name);
        e.line = line;
        edits.push_back(std::move(e));
    }
    void finish(size_t) {}
};

// Fills the values of one key from its value lines (a key's values, parsed on first use).
struct ValuesSink {
    static constexpr bool kBuild = true;
    ValueMap& values;
    void key(bool, const std::vector<std::string>&, int, size_t, size_t) {}  // none in a section
    void set(const std::vector<std::string>&, Value&& v, int) { values.Set(std::move(v)); }
    void remove(const std::vector<std::string>&, std::string&& name, int) { values.erase(name); }
    void finish(size_t) {}
};

// Builds the keys and leaves each key's value lines for later (loading the hive file).
struct LazySink {
    static constexpr bool kBuild = false;  // values are only checked
    Hive& hive;
    const Source* source;
    SV text;
    Node* current = nullptr;
    size_t section = 0;
    void close(size_t end) {
        if (!current) return;
        SV s = text.substr(section, end - section);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || is_ws(s.back())))
            s.remove_suffix(1);
        if (!s.empty()) {
            current->pending.push_back(s);
            current->source = source;
            current->MarkLazy();
        }
        current = nullptr;
    }
    void key(bool del, const std::vector<std::string>& path, int, size_t start, size_t after) {
        close(start);
        if (del) {
            hive.Remove(path);
        } else {
            current = hive.Create(path);
            section = after;
        }
    }
    void set(const std::vector<std::string>&, Value&&, int) {}
    void remove(const std::vector<std::string>&, std::string&&, int) {}
    void finish(size_t end) { close(end); }
};

template <class Sink>
class Parser {
  public:
    Parser(const std::string& label, const ParseOptions& options, Sink& sink, std::string& error,
           std::vector<std::string>* skipped)
        : label_(label), options_(options), sink_(sink), error_(error), skipped_(skipped) {}

    // The text of a file, without its byte-order mark (decoded into `decoded` when UTF-16LE).
    static SV Decode(const std::string& raw, std::string& decoded) {
        SV text = raw;
        if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
            static_cast<unsigned char>(raw[1]) == 0xFE) {
            decoded = Utf16leToUtf8(raw.substr(2));
            text = decoded;
        } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            text.remove_prefix(3);
        }
        return text;
    }

    bool Run(const std::string& raw) {
        std::string decoded;
        return RunText(Decode(raw, decoded));
    }

    // The value lines of one key, already checked by a full parse.
    void RunSection(SV text, bool unicode) {
        unicode_ = unicode;
        key_state_ = kOk;
        lines_ = Lines{};
        lines_.text = text;
        SV line;
        std::string why;
        while (lines_.next(line)) {
            SV t = trim(line);
            if (t.empty() || t[0] == ';' || t[0] == '#') continue;
            ValueLine(t, why);
        }
    }

    bool unicode() const { return unicode_; }
    bool marker() const { return marker_; }

    bool RunText(SV text) {
        if (text.empty()) return true;
        lines_.text = text;
        SV line;
        lines_.next(line);
        SV head = trim(line);
        if (head == kHeader) {
            unicode_ = true;
        } else if (head == kHeader4) {
            unicode_ = false;
        } else {
            error_ = label_ + ":1: " +
                     (head.empty() ? std::string("a blank line before the header")
                                   : std::string("missing header")) +
                     " (\"" + kHeader + "\" or " + kHeader4 + ")";
            return false;
        }
        while (lines_.next(line)) {
            SV t = trim(line);
            if (t.empty()) continue;
            if (t[0] == ';' || t[0] == '#') {
                if (!seen_key_ && t == kHex1Marker) marker_ = true;
                continue;
            }
            int ln = lines_.number;
            std::string why;
            if (t[0] == '[') {
                seen_key_ = true;
                if (!KeyLine(t, ln, why)) {
                    key_state_ = kBad;
                    bad_key_line_ = ln;
                    if (!Report(ln, why)) return false;
                }
                continue;
            }
            if (t[0] != '"' && t[0] != '@') {
                if (!Report(ln, "expected a key, a value or a comment")) return false;
                continue;
            }
            // A sink that only checks values needs nothing more from a plain value line.
            if (!Sink::kBuild && key_state_ == kOk && plain_value_line(t)) continue;
            if (!ValueLine(t, why) && !Report(ln, why)) return false;
        }
        sink_.finish(text.size());
        return true;
    }

  private:
    enum KeyState { kNone, kOk, kDeleted, kBad };

    bool Report(int line, const std::string& why) {
        std::string msg = label_ + ":" + std::to_string(line) + ": " + why;
        if (!options_.lenient || !skipped_) {
            error_ = msg;
            return false;
        }
        skipped_->push_back(std::move(msg));
        return true;
    }

    bool KeyLine(SV t, int ln, std::string& why) {
        if (t.back() != ']' || t.size() < 2) {
            why = "key line without closing ']'";
            return false;
        }
        bool del = t.size() > 2 && t[1] == '-';
        SV p = t.substr(del ? 2 : 1, t.size() - (del ? 3 : 2));
        if (!parse_key_path(p, key_, why)) return false;
        if (del && key_.empty()) {
            why = "deleting the whole HKEY_LOCAL_MACHINE hive is refused";
            return false;
        }
        sink_.key(del, key_, ln, lines_.start, lines_.pos);
        key_state_ = del ? kDeleted : kOk;
        return true;
    }

    // One value line (with the continuation lines of a hex list, which are consumed even
    // when the value is refused).
    bool ValueLine(SV t, std::string& why) {
        int ln = lines_.number;
        size_t i = 0;
        // A sink that only checks values reuses the parser's buffers (no allocation).
        std::string local_name;
        std::string& name = Sink::kBuild ? local_name : scratch_name_;
        if (t[0] == '@') {
            i = 1;
        } else if (!read_quoted(t, i, name, why)) {
            return false;
        }
        while (i < t.size() && is_ws(t[i])) ++i;
        if (i >= t.size() || t[i] != '=') {
            why = "expected '=' after the value name";
            return false;
        }
        SV data = trim(t.substr(i + 1));
        Value v;
        bool hex_ok = true;
        if (data.substr(0, 3) == "hex") hex_ok = HexData(data, v, why);
        // Refusals that depend on the key come after the continuation lines are consumed.
        if (key_state_ == kNone) {
            why = "value outside of a key";
            return false;
        }
        if (key_state_ == kBad) {
            why = "value under the key of line " + std::to_string(bad_key_line_) +
                  ", which was refused";
            return false;
        }
        if (key_state_ == kDeleted) {
            why = "value under a deleted key";
            return false;
        }
        if (name.size() > kMaxValueName) {
            why = "value name too long";
            return false;
        }
        if (!hex_ok) return false;
        if (data.substr(0, 3) != "hex") {
            if (data.substr(0, 1) == "-" && only_comment(data.substr(1))) {
                sink_.remove(key_, std::move(name), ln);
                return true;
            }
            if (!data.empty() && data[0] == '"') {
                size_t j = 0;
                std::string local;
                std::string& s = Sink::kBuild ? local : scratch_data_;
                if (!read_quoted(data, j, s, why)) return false;
                if (!only_comment(data.substr(j))) {
                    why = "unexpected text after the closing quote";
                    return false;
                }
                v.type = REG_SZ;
                if (Sink::kBuild) {
                    s += '\0';
                    v.data = std::move(s);
                }
            } else if (data.substr(0, 6) == "dword:") {
                SV d = data.substr(6);
                while (!d.empty() && is_ws(d.front())) d.remove_prefix(1);
                size_t n = 0;
                uint32_t x = 0;
                while (n < d.size() && HexDigit(d[n]) >= 0) x = x * 16 + HexDigit(d[n++]);
                if (n == 0 || n > 8 || !only_comment(d.substr(n))) {
                    why = "dword value needs 1 to 8 hex digits";
                    return false;
                }
                v.type = REG_DWORD;
                v.data.assign(reinterpret_cast<const char*>(&x), 4);
            } else {
                why = "unrecognised value data";
                return false;
            }
        }
        if (Sink::kBuild) v.name = std::move(name);
        sink_.set(key_, std::move(v), ln);
        return true;
    }

    // hex:, hex(N): with its continuation lines.
    bool HexData(SV data, Value& v, std::string& why) {
        size_t i = 3;
        DWORD type = REG_BINARY;
        bool type_ok = true;
        if (i < data.size() && data[i] == '(') {
            size_t close = data.find(')', i);
            SV t = close == SV::npos ? SV() : data.substr(i + 1, close - i - 1);
            type = 0;
            for (char c : t) {
                int d = HexDigit(c);
                if (d < 0) type_ok = false;
                type = type * 16 + static_cast<DWORD>(d < 0 ? 0 : d);
            }
            if (t.empty() || t.size() > 8) type_ok = false;
            i = close == SV::npos ? data.size() : close + 1;
        }
        bool colon = i < data.size() && data[i] == ':';
        if (!type_ok) {
            why = "bad type in hex(...)";
            return false;
        }
        if (!colon) {
            why = "expected ':' after hex";
            return false;
        }
        std::string local;
        std::string& bytes = Sink::kBuild ? local : scratch_data_;
        bytes.clear();
        bool more = false;
        if (!parse_hex_list(data.substr(i + 1), bytes, more, why)) return false;
        // Continuation lines, as the registry editor reads them: blank lines and lines starting
        // with ';' are passed over; the end of the file ends the list; a line that does not
        // start with a hex digit (a '#' line, a value line, a lone '\\') breaks the list: the
        // value is refused and that line goes with it. A key line breaks it too, but stays a
        // key line, so that the values after it land in the key the file names.
        while (more) {
            SV line;
            SV t;
            bool found = false;
            while (lines_.next(line)) {
                t = trim(line);
                if (t.empty() || t[0] == ';') continue;
                found = true;
                break;
            }
            if (!found) break;
            if (HexDigit(t[0]) < 0) {
                why = "the hex list is broken by line " + std::to_string(lines_.number);
                if (t[0] == '[') {
                    lines_.unread();
                } else {
                    why += ", which goes with it";
                }
                return false;
            }
            if (!parse_hex_list(t, bytes, more, why)) {
                why += " (line " + std::to_string(lines_.number) + ")";
                return false;
            }
        }
        if (IsTextType(type) && bytes.size() % 2 == 0) {
            bool utf16 = unicode_;
            if (utf16 && type == REG_SZ && options_.legacy_hex1 && !marker_)
                utf16 = bytes.size() >= 2 && bytes[bytes.size() - 1] == '\0' &&
                        bytes[bytes.size() - 2] == '\0';
            if (utf16 && Sink::kBuild) bytes = Utf16leToUtf8(bytes);
        }
        if (type == REG_QWORD && bytes.size() != 8) {
            why = "a hex(b) value needs 8 bytes";
            return false;
        }
        v.type = type;
        if (Sink::kBuild) v.data = std::move(bytes);
        return true;
    }

    const std::string& label_;
    const ParseOptions& options_;
    Sink& sink_;
    std::string& error_;
    std::vector<std::string>* skipped_;
    Lines lines_;
    bool unicode_ = true;
    bool marker_ = false;
    bool seen_key_ = false;
    KeyState key_state_ = kNone;
    int bad_key_line_ = 0;
    std::vector<std::string> key_;
    std::string scratch_name_, scratch_data_;
};

}  // namespace

bool Parse(const std::string& bytes, const std::string& label, std::vector<Edit>& edits,
           std::string& error, const ParseOptions& options, std::vector<std::string>* skipped) {
    edits.clear();
    EditSink sink{edits};
    Parser<EditSink> p(label, options, sink, error, skipped);
    if (p.Run(bytes)) return true;
    edits.clear();
    return false;
}

bool Load(std::string bytes, const std::string& label, Hive& hive, std::string& error,
          const ParseOptions& options) {
    auto source = std::make_unique<Source>();
    std::string decoded;
    SV text = Parser<LazySink>::Decode(bytes, decoded);
    bool utf16 = text.data() == decoded.data();
    size_t skip = utf16 ? 0 : static_cast<size_t>(text.data() - bytes.data());
    source->bytes = utf16 ? std::move(decoded) : std::move(bytes);
    source->decoded = utf16;
    text = SV(source->bytes).substr(skip);
    LazySink sink{hive, source.get(), text};
    Parser<LazySink> p(label, options, sink, error, nullptr);  // strict: nothing is skipped
    if (!p.RunText(text)) return false;
    source->unicode = p.unicode();
    source->legacy_hex1 = options.legacy_hex1 && !p.marker();
    source->verbatim = p.unicode() && p.marker();
    hive.source_ = std::move(source);
    return true;
}

namespace {
std::mutex g_materialize;  // one thread parses the pending values of a key
}

void Node::MaterializeSlow() const {
    std::lock_guard<std::mutex> g(g_materialize);
    if (!lazy_.load(std::memory_order_relaxed)) return;
    // Other threads still see the node as not parsed while its values are filled.
    ValuesSink sink{values_};
    Node* self = const_cast<Node*>(this);
    ParseOptions options;
    options.legacy_hex1 = source->legacy_hex1;
    std::string label, error;
    Parser<ValuesSink> p(label, options, sink, error, nullptr);
    for (SV s : pending) p.RunSection(s, source->unicode);
    self->pending.clear();
    self->pending.shrink_to_fit();
    lazy_.store(false, std::memory_order_release);
}

}  // namespace host::regfile
