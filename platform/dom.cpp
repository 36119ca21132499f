/*
 * Implements a COM-style XML document, node, node list and variant over pugixml, converting 8-bit
 * names and text to and from UTF-8 at each call. A Document and each Node or NodeList taken from
 * it share one DocData, so nodes stay usable after a reload swaps in a fresh one. Created and
 * removed nodes are parked as trailing children of the pugixml document node, and navigation,
 * selection and save skip them through the parked list. Loading reads the mapped host path under a
 * size limit, then parses and refuses doctypes and deep nesting; XPath queries are cached per
 * thread.
 */
#include "platform/dom.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/lifetime.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/safe_files.h"

namespace host::dom {
namespace detail {

// Shared by a Document and all the Nodes and NodeLists it hands out; holds the pugixml tree, the
// parked nodes and the reason the last load failed, which is empty after a successful one.
struct DocData {
    pugi::xml_document doc;
    // Nodes outside the tree (new or removed ones). They sit at the end of the document node's
    // children, where pugixml keeps every node of a document, and are skipped by the document
    // element, by selections from the tree and by save. Usually empty.
    std::vector<pugi::xml_node> parked;
    std::string parse_error;

    // Linear scan; the busier callers test parked.empty() first, since the list is usually empty.
    bool IsParked(pugi::xml_node top) const {
        for (const auto& p : parked)
            if (p == top) return true;
        return false;
    }
    // Removes the first entry equal to n, and does nothing for a node not in the list; called once
    // a parked node has been moved back into the tree.
    void Unpark(pugi::xml_node n) {
        for (size_t i = 0; i < parked.size(); ++i) {
            if (parked[i] == n) {
                parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }
    // Moves a node out of the tree.
    pugi::xml_node Park(pugi::xml_node n) {
        // append_move puts n last among the document node's children, after the document element
        // and any earlier parked node; a null result records nothing.
        pugi::xml_node moved = doc.append_move(n);
        if (moved) parked.push_back(moved);
        return moved;
    }
    // Parked elements are also children of the document node, so the document element is the first
    // element child that is not parked; with none, a null node is returned.
    pugi::xml_node Element() const {
        for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && (parked.empty() || !IsParked(c))) return c;
        }
        return pugi::xml_node();
    }
};

}  // namespace detail

namespace {

using detail::DocData;

// Declarations, processing instructions and comments are kept so that save and get_xml write them
// out again; doctypes are kept so that Parse can find and refuse them.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_declaration | pugi::parse_pi |
                                 pugi::parse_comments | pugi::parse_doctype;

// ---- 8-bit text <-> UTF-8 ----

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// UTF-8 to 8-bit text: characters beyond U+00FF become '?'; a byte that starts no valid
// sequence is taken as the 8-bit character it is.
std::string FromUtf8(const char* s) {
    // Every byte is ORed into high while the length is found, so an all-ASCII string is returned
    // by one copy without any decoding.
    unsigned char high = 0;
    size_t n = 0;
    for (; s[n] != '\0'; ++n) high |= static_cast<unsigned char>(s[n]);
    if ((high & 0x80) == 0) return std::string(s, n);
    std::string out;
    out.reserve(n);
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // Sequence length from the lead byte; 0 marks a continuation byte or a byte of 0xF8 and
        // above, neither of which starts a sequence.
        int len = c < 0x80             ? 1
                  : (c & 0xE0) == 0xC0 ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 0;
        // A sequence cut off by the end of the string is invalid, so its lead byte is kept as one
        // 8-bit character and decoding resumes at the next byte.
        bool valid = len > 0 && i + static_cast<size_t>(len) <= n;
        uint32_t cp = 0;
        if (valid && len > 1) {
            // 0x7F >> len keeps the lead byte's payload bits: 5 for a 2-byte lead, 4 for 3, 3 for
            // 4. Example: C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
            cp = c & (0x7F >> len);
            for (int k = 1; k < len; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            // Overlong forms are no valid sequence either.
            if (valid &&
                ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)))
                valid = false;
        }
        if (!valid) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (len == 1) {
            out += static_cast<char>(c);
        } else {
            // Code points up to U+00FF map to that byte; E2 82 AC decodes to U+20AC and becomes
            // '?'.
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

// The UTF-8 form of an 8-bit name as a view: the input itself when it is ASCII.
std::string_view Utf8View(std::string_view latin1, std::string& buffer) {
    // On the non-ASCII path buffer owns the converted text, so the returned view is only valid
    // while buffer lives.
    if (IsAscii(latin1)) return latin1;
    buffer = Latin1ToUtf8(latin1);
    return buffer;
}

// An XML name (UTF-8): no markup, quote, blank or control characters; not starting with a
// digit, '-' or '.'.
bool ValidName(std::string_view name) {
    // Bytes of 0x80 and above pass unchecked, so every non-ASCII character is accepted; the
    // leading-character rule applies only to ASCII.
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) continue;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

// ---- compiled XPath expressions, per thread ----

struct TextHash {
    using is_transparent = void;
    // Transparent hashing, together with std::equal_to<>, lets the cache be searched with a
    // string_view, without building a std::string for each lookup.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Once this many queries are cached, the whole cache is cleared before the next one is added;
// nothing is evicted singly.
constexpr size_t kQueryCacheLimit = 256;

using QueryCache =
    std::unordered_map<std::string, std::unique_ptr<pugi::xpath_query>, TextHash, std::equal_to<>>;

// Each thread's cache hangs on a thread-specific key whose destructor frees it when the thread
// ends. Unlike a thread-local object with a destructor, the key neither holds the library
// loaded after dlclose nor frees the main thread's cache before the exit handlers run (which
// may still call the library). At dlclose the key is deleted and the calling thread's cache
// freed; caches of threads that are still running are left behind.
pthread_key_t g_query_key;
// Set once by MakeQueryKey under g_query_once; false means every thread compiles its queries
// without a cache.
bool g_query_key_made = false;
pthread_once_t g_query_once = PTHREAD_ONCE_INIT;

void FreeQueryCache(void* cache) { delete static_cast<QueryCache*>(cache); }

void DeleteQueryKeyAtUnload() {
    if (!g_query_key_made) return;
    // pthread_getspecific answers for the calling thread, so only the unloading thread's cache can
    // be freed here.
    FreeQueryCache(pthread_getspecific(g_query_key));
    pthread_key_delete(g_query_key);
    g_query_key_made = false;
}

void MakeQueryKey() {
    // The unload hook is registered only when the key was created, so DeleteQueryKeyAtUnload never
    // deletes a key that does not exist.
    g_query_key_made = pthread_key_create(&g_query_key, FreeQueryCache) == 0;
    if (g_query_key_made) host::AtUnload(DeleteQueryKeyAtUnload);
}

// The calling thread's cache; null when none can be made (the query is then not cached).
QueryCache* ThreadQueryCache() {
    pthread_once(&g_query_once, MakeQueryKey);
    if (!g_query_key_made) return nullptr;
    auto* cache = static_cast<QueryCache*>(pthread_getspecific(g_query_key));
    if (cache != nullptr) return cache;
    // nothrow makes a failed allocation fall back to uncached queries instead of throwing. A cache
    // the key could not take is freed, since nothing would free it at thread exit.
    cache = new (std::nothrow) QueryCache();
    if (cache != nullptr && pthread_setspecific(g_query_key, cache) != 0) {
        delete cache;
        cache = nullptr;
    }
    return cache;
}

// The last query compiled without a cache, per thread (kept until the thread's next one).
thread_local pugi::xpath_query* t_last_query = nullptr;

// Returns a query owned by the cache or by t_last_query, valid until the cache is cleared or the
// thread compiles its next uncached query; on failure it sets hr and returns null.
const pugi::xpath_query* CompiledQuery(std::string_view xpath, HRESULT& hr) {
    QueryCache* cache = ThreadQueryCache();
    if (cache != nullptr) {
        auto it = cache->find(xpath);
        if (it != cache->end()) return it->second.get();
    }
    // A NUL would end the text pugixml sees early, so the compiled query would not match its cache
    // key; texts with a NUL are never cached.
    if (xpath.find('\0') != std::string_view::npos) {
        hr = E_INVALIDARG;
        return nullptr;
    }
    // The XPath is taken as 8-bit text, like names and values, so non-ASCII literals in it match
    // the UTF-8 tree.
    std::string utf8 = Latin1ToUtf8(xpath);
    std::unique_ptr<pugi::xpath_query> query;
    try {
        query = std::make_unique<pugi::xpath_query>(utf8.c_str());
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    } catch (const std::exception&) {
        hr = E_FAIL;  // a syntax error
        return nullptr;
    }
    // A query that converts to false failed to compile, which pugixml can report this way instead
    // of by an exception.
    if (!*query) {
        hr = E_FAIL;
        return nullptr;
    }
    if (cache == nullptr) {
        delete t_last_query;
        t_last_query = query.release();
        return t_last_query;
    }
    // Example: with 256 texts cached, the 257th distinct one clears all of them and becomes the
    // only entry.
    if (cache->size() >= kQueryCacheLimit) cache->clear();
    return cache->emplace(std::string(xpath), std::move(query)).first->second.get();
}

// "@Name" or "./@Name" with a plain ASCII name: answered without the XPath engine.
bool SimpleAttributePath(std::string_view x, std::string_view& name) {
    // Only ASCII letters, digits, '_', '-' and '.' qualify, with no ':'; anything else goes
    // through the XPath engine. Example: "./@id" gives "id", while "@" and "@1a" are refused.
    if (x.substr(0, 3) == "./@") {
        x.remove_prefix(3);
    } else if (x.substr(0, 1) == "@") {
        x.remove_prefix(1);
    } else {
        return false;
    }
    if (x.empty()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        char c = x[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
        if (!ok) return false;
    }
    name = x;
    return true;
}

pugi::xml_attribute FindAttribute(pugi::xml_node element, std::string_view utf8_name) {
    // pugixml's own lookup wants a terminated name: short names are copied to the stack.
    char name[128];
    // Example: a 127-byte name fits together with its terminator; names of 128 bytes and more go
    // through a heap string.
    if (utf8_name.size() < sizeof name) {
        std::memcpy(name, utf8_name.data(), utf8_name.size());
        name[utf8_name.size()] = '\0';
        return element.attribute(name);
    }
    return element.attribute(std::string(utf8_name).c_str());
}

// The child of the document node that holds n (n itself at the top), or none for the
// document node.
pugi::xml_node TopLevel(pugi::xml_node n) {
    // Walks up until the parent is the document node; for a node inside a detached subtree this
    // yields the parked root, which IsParked recognises.
    if (!n || n.type() == pugi::node_document) return pugi::xml_node();
    for (pugi::xml_node p = n.parent(); p && p.type() != pugi::node_document; p = p.parent()) n = p;
    return n;
}

// An attribute result stands for its owning element, a node result for itself; used both to find
// the top-level ancestor and to build Node values.
pugi::xml_node Owner(const pugi::xpath_node& xn) {
    return xn.attribute() ? xn.parent() : xn.node();
}

// Drops the nodes outside the tree, except those in the context's own detached subtree.
pugi::xpath_node_set WithoutParked(const DocData& d, const pugi::xpath_node_set& set,
                                   pugi::xml_node context) {
    // home is the context's own top-level ancestor, so a query run inside a parked subtree still
    // sees that subtree; on the document node home is null and every parked node is dropped. The
    // input is already sorted, so the filtered set is marked sorted.
    pugi::xml_node home = TopLevel(context);
    std::vector<pugi::xpath_node> kept;
    kept.reserve(set.size());
    for (const auto& xn : set) {
        pugi::xml_node top = TopLevel(Owner(xn));
        // A null top means the result is the document node itself, which is always kept.
        if (!top || top == home || !d.IsParked(top)) kept.push_back(xn);
    }
    if (kept.empty()) return pugi::xpath_node_set();
    return pugi::xpath_node_set(kept.data(), kept.data() + kept.size(),
                                pugi::xpath_node_set::type_sorted);
}

// Rebuilds the declaration's text as name="value" pairs joined by spaces, e.g. version="1.0"
// encoding="UTF-8"; this serves as a declaration's nodeValue and text.
std::string DeclarationData(pugi::xml_node decl) {
    std::string out;
    for (pugi::xml_attribute a = decl.first_attribute(); a; a = a.next_attribute()) {
        if (!out.empty()) out += ' ';
        out += a.name();
        out += "=\"";
        out += a.value();
        out += '"';
    }
    return out;
}

// Parses version="1.0" encoding='UTF-8' standalone="yes" into the declaration's attributes.
bool ParseDeclaration(std::string_view data, pugi::xml_node decl) {
    // Accepts only version, encoding and standalone, each at most once, quoted with either quote
    // and free of '<' and '&'; on false the caller removes the partly filled node.
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (true) {
        while (i < data.size() && blank(data[i])) ++i;
        if (i == data.size()) return true;
        size_t start = i;
        while (i < data.size() && !blank(data[i]) && data[i] != '=') ++i;
        std::string name(data.substr(start, i - start));
        if (name != "version" && name != "encoding" && name != "standalone") return false;
        while (i < data.size() && blank(data[i])) ++i;
        if (i == data.size() || data[i] != '=') return false;
        ++i;
        while (i < data.size() && blank(data[i])) ++i;
        if (i == data.size() || (data[i] != '"' && data[i] != '\'')) return false;
        char quote = data[i++];
        size_t end = data.find(quote, i);
        if (end == std::string_view::npos) return false;
        std::string value(data.substr(i, end - i));
        if (value.find_first_of("<&") != std::string::npos) return false;
        if (decl.attribute(name.c_str())) return false;
        decl.append_attribute(name.c_str()).set_value(value.c_str());
        i = end + 1;
        // A closing quote must be followed by a blank or by the end, so
        // version="1.0"encoding="UTF-8" is refused.
        if (i < data.size() && !blank(data[i])) return false;
    }
}

// ASCII-only case folding, which is all the comparisons with "xml" and "UTF-8" need.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Concatenates text and CDATA of all descendant elements in document order; comments and
// processing instructions add nothing.
void AppendText(pugi::xml_node n, std::string& out) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            out += c.value();
        } else if (c.type() == pugi::node_element) {
            AppendText(c, out);
        }
    }
}

struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& o) : out(o) {}
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

// The document as save writes it (UTF-8): the nodes as they are, no whitespace added inside
// the document element, a line break after the declaration and each top-level node.
std::string Serialise(const DocData& d) {
    // format_raw writes each top-level node without indentation or added line breaks; the
    // declaration is written by hand so that its encoding attribute can be dropped.
    std::string out;
    StringWriter writer(out);
    for (pugi::xml_node c = d.doc.first_child(); c; c = c.next_sibling()) {
        // Parked nodes are children of the document node too, so they are skipped here to keep
        // them out of the output.
        if (!d.parked.empty() && d.IsParked(c)) continue;
        if (c.type() == pugi::node_declaration) {
            // The file is UTF-8 whatever the declaration said: another encoding is dropped.
            out += "<?xml";
            for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
                if (std::strcmp(a.name(), "encoding") == 0 && !EqualsIgnoreCase(a.value(), "UTF-8"))
                    continue;
                out += ' ';
                out += a.name();
                out += "=\"";
                out += a.value();
                out += '"';
            }
            out += "?>\n";
            continue;
        }
        c.print(writer, "", pugi::format_raw, pugi::encoding_utf8, 0);
        out += '\n';
    }
    return out;
}

// Whether some element lies deeper than `limit` (the document element at depth 1). Walks the
// tree without recursion, so that the check itself is safe on any depth.
bool DeeperThan(pugi::xml_node document, int limit) {
    // Iterative depth-first walk: depth is n's level, descending adds one, and the inner loop
    // climbs parents until a next sibling exists. Example with limit 2: in <a><b><c/></b></a> c
    // sits at depth 3, so the result is true.
    pugi::xml_node n = document.first_child();
    int depth = 1;
    while (n) {
        if (depth > limit && n.type() == pugi::node_element) return true;
        pugi::xml_node next = n.first_child();
        if (next) {
            n = next;
            ++depth;
            continue;
        }
        // Each step asks for a node once: the walk visits every node of a large document.
        while (!(next = n.next_sibling())) {
            n = n.parent();
            --depth;
            // Climbing back to the document node, or to null, means every node has been visited.
            if (!n || n == document) return false;
        }
        n = next;
    }
    return false;
}

size_t ReadSizeSetting() {
    // Reads the DWORD MaxXmlDocumentSize under the machine-wide key; a missing key or value,
    // another type or size, or zero keeps kDefaultMaxDocumentSize.
    size_t limit = kDefaultMaxDocumentSize;
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Tessel", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return limit;
    }
    DWORD type = REG_NONE;
    uint32_t value = 0;
    DWORD size = sizeof value;
    if (host::RegQueryValueEx(key, "MaxXmlDocumentSize", &type, reinterpret_cast<uint8_t*>(&value),
                              &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value && value != 0) {
        limit = value;
    }
    host::RegCloseKey(key);
    return limit;
}

// Errno values with a closer COM meaning are mapped directly; all others go through ErrorFromErrno
// to a Win32 code wrapped as an HRESULT.
HRESULT HresultFromErrno(int e) {
    switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return E_ACCESSDENIED;
        case ENOMEM:
            return E_OUTOFMEMORY;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        case ENOENT:
        case ENOTDIR:
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        default:
            return HRESULT_FROM_WIN32(host::ErrorFromErrno(e));
    }
}

// Replaces target with data: a temporary file in the same directory, written, flushed to the
// disk and renamed over the target. On failure the temporary file goes and the target stays.
// A symbolic link in place of the target (or below the host root on the way to it) is refused
// and left as it is, as is the file it names.
HRESULT ReplaceFile(const std::string& target, const std::string& data) {
    struct stat st;
    // Renaming over a file ignores that file's own permissions, so a regular file with no write
    // bit for anyone is refused here; lstat does not follow a link.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
        return E_ACCESSDENIED;
    int e = host::SafeReplace(target, data);
    // A directory, a symbolic link or an unusable target all come back as access denied rather
    // than as their errno.
    if (e == EISDIR || e == EINVAL || e == ELOOP) return E_ACCESSDENIED;
    return e == 0 ? S_OK : HresultFromErrno(e);
}

}  // namespace

size_t MaxDocumentSize() {
    // Read once, on first use, through a thread-safe local static; a later change of the setting
    // is not seen while the library stays loaded.
    static const size_t limit = ReadSizeSetting();
    return limit;
}

namespace {
// The reason a document over the size limit is refused.
std::string TooLarge(size_t limit) {
    return "larger than the limit of " + std::to_string(limit) + " bytes";
}
}  // namespace

// Each byte is one character U+0000..U+00FF: bytes below 0x80 are copied, the others become two
// bytes, e.g. 0xE9 gives C3 A9.
std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() + 8);
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- Variant ----

Variant Variant::Null() {
    Variant v;
    v.vt_ = VT_NULL;
    return v;
}

// Resets every field, so a later conversion starts from an empty value.
void Variant::Clear() {
    vt_ = VT_EMPTY;
    i4_ = 0;
    str_.clear();
}

namespace {

// Text to a 32-bit integer: blanks around, an optional sign, digits, an optional fraction
// that rounds half to even.
HRESULT ParseInt32(const std::string& s, int32_t& out) {
    // Example: " 2.5 " gives 2, "3.5" gives 4, "2.51" gives 3 and "-2.5" gives -2, since the
    // magnitude is rounded before the sign is applied; "" and "." have no digits.
    size_t i = 0, n = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < n && blank(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t magnitude = 0;
    bool digits = false, overflow = false;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        digits = true;
        magnitude = magnitude * 10 + (s[i++] - '0');
        // The magnitude is clamped at 2^32 so long digit strings cannot overflow int64; overflow
        // is reported only after the syntax check, so "99999999999x" is a type mismatch.
        if (magnitude > (int64_t{1} << 32)) {
            overflow = true;
            magnitude = int64_t{1} << 32;
        }
    }
    int first_fraction = -1;
    bool rest_nonzero = false;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            digits = true;
            if (first_fraction < 0) {
                first_fraction = s[i] - '0';
            } else if (s[i] != '0') {
                rest_nonzero = true;
            }
            ++i;
        }
    }
    while (i < n && blank(s[i])) ++i;
    if (!digits || i != n) return DISP_E_TYPEMISMATCH;
    if (first_fraction > 5 || (first_fraction == 5 && (rest_nonzero || (magnitude & 1) != 0)))
        ++magnitude;
    int64_t value = negative ? -magnitude : magnitude;
    // The range is checked after rounding: "2147483647.5" rounds to 2147483648 and overflows.
    if (overflow || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return DISP_E_OVERFLOW;
    out = static_cast<int32_t>(value);
    return S_OK;
}

}  // namespace

void Variant::ChangeType(VARTYPE to) {
    // Converts in place and throws ComError on failure, leaving the value as it was; Null converts
    // only to empty or null, and empty becomes "" or 0.
    if (to == vt_) return;
    switch (to) {
        case VT_EMPTY:
            Clear();
            return;
        case VT_NULL:
            Clear();
            vt_ = VT_NULL;
            return;
        case VT_BSTR:
            if (vt_ == VT_NULL) throw ComError(DISP_E_TYPEMISMATCH);
            // Any source other than I4 gives an empty string.
            str_ = vt_ == VT_I4 ? std::to_string(i4_) : std::string();
            vt_ = VT_BSTR;
            i4_ = 0;
            return;
        case VT_I4: {
            if (vt_ == VT_NULL) throw ComError(DISP_E_TYPEMISMATCH);
            int32_t value = 0;
            if (vt_ == VT_BSTR) {
                HRESULT hr = ParseInt32(str_, value);
                if (FAILED(hr)) throw ComError(hr);
            }
            Clear();
            vt_ = VT_I4;
            i4_ = value;
            return;
        }
        default:
            throw ComError(DISP_E_BADVARTYPE);
    }
}

// ---- Node ----

bool Node::operator==(const Node& other) const {
    // Equal when both share the same DocData and name the same node and attribute; a default Node
    // equals only other default Nodes.
    return doc_ == other.doc_ && node_ == other.node_ && attr_ == other.attr_;
}

// An attribute Node is evaluated with the attribute as the XPath context and its element as
// parent, so ".." reaches the element.
pugi::xpath_node Node::Context() const {
    return attr_ ? pugi::xpath_node(attr_, node_) : pugi::xpath_node(node_);
}

// The XML declaration counts as a processing instruction, matching nodeName "xml"; doctypes and
// any other pugixml type give NODE_INVALID.
DOMNodeType Node::nodeType() const {
    Check();
    if (attr_) return NODE_ATTRIBUTE;
    switch (node_.type()) {
        case pugi::node_document:
            return NODE_DOCUMENT;
        case pugi::node_element:
            return NODE_ELEMENT;
        case pugi::node_pcdata:
            return NODE_TEXT;
        case pugi::node_cdata:
            return NODE_CDATA_SECTION;
        case pugi::node_pi:
        case pugi::node_declaration:
            return NODE_PROCESSING_INSTRUCTION;
        case pugi::node_comment:
            return NODE_COMMENT;
        default:
            return NODE_INVALID;
    }
}

// Element, attribute and instruction names pass through FromUtf8, so characters beyond U+00FF come
// out as '?'.
HRESULT Node::nodeName(std::string& name) const {
    Check();
    if (attr_) {
        name = FromUtf8(attr_.name());
        return S_OK;
    }
    switch (node_.type()) {
        case pugi::node_document:
            name = "#document";
            break;
        case pugi::node_pcdata:
            name = "#text";
            break;
        case pugi::node_cdata:
            name = "#cdata-section";
            break;
        case pugi::node_comment:
            name = "#comment";
            break;
        case pugi::node_declaration:
            name = "xml";
            break;
        default:
            name = FromUtf8(node_.name());
    }
    return S_OK;
}

// Elements and the document node have no value: they give Null with S_FALSE.
HRESULT Node::get_nodeValue(Variant& value) const {
    Check();
    if (attr_) {
        value = Variant(FromUtf8(attr_.value()));
        return S_OK;
    }
    switch (node_.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi:
            value = Variant(FromUtf8(node_.value()));
            return S_OK;
        case pugi::node_declaration:
            value = Variant(DeclarationData(node_));
            return S_OK;
        default:
            value = Variant::Null();
            return S_FALSE;
    }
}

// A Null value makes ChangeType throw ComError instead of returning an error code; elements,
// declarations and the document node refuse a value with E_FAIL.
HRESULT Node::put_nodeValue(const Variant& value) const {
    Check();
    Variant text = value;
    text.ChangeType(VT_BSTR);
    std::string utf8 = Latin1ToUtf8(text.bstrVal());
    if (attr_) return attr_.set_value(utf8.c_str(), utf8.size()) ? S_OK : E_OUTOFMEMORY;
    switch (node_.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi:
            return node_.set_value(utf8.c_str(), utf8.size()) ? S_OK : E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

// Elements and the document gather all descendant text in UTF-8 first and convert it once;
// comments and instructions give their own value.
HRESULT Node::get_text(std::string& text) const {
    Check();
    if (attr_) {
        text = FromUtf8(attr_.value());
        return S_OK;
    }
    switch (node_.type()) {
        case pugi::node_element:
        case pugi::node_document: {
            std::string utf8;
            AppendText(node_, utf8);
            text = FromUtf8(utf8.c_str());
            return S_OK;
        }
        case pugi::node_declaration:
            text = DeclarationData(node_);
            return S_OK;
        default:
            text = FromUtf8(node_.value());
            return S_OK;
    }
}

// Expressions that yield a number, string or boolean are refused with E_FAIL. The set is sorted
// into document order before parked results are filtered out.
HRESULT Node::selectNodes(std::string_view xpath, NodeList& list) const {
    Check();
    HRESULT hr = S_OK;
    const pugi::xpath_query* query = CompiledQuery(xpath, hr);
    if (query == nullptr) return hr;
    if (query->return_type() != pugi::xpath_type_node_set) return E_FAIL;
    try {
        pugi::xpath_node_set set = query->evaluate_node_set(Context());
        set.sort();
        if (!doc_->parked.empty()) set = WithoutParked(*doc_, set, node_);
        // The list is written only after evaluation succeeded, so on any error it keeps its
        // previous contents.
        list.doc_ = doc_;
        list.set_ = std::move(set);
        list.next_ = 0;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    }
    return S_OK;
}

// The "@name" fast path needs no compiled query and finds attributes only on an element context,
// answering S_FALSE otherwise.
HRESULT Node::selectSingleNode(std::string_view xpath, Node& node) const {
    Check();
    std::string_view simple;
    if (SimpleAttributePath(xpath, simple)) {
        pugi::xml_attribute a;
        if (!attr_ && node_.type() == pugi::node_element) a = FindAttribute(node_, simple);
        if (!a) {
            node = Node();
            return S_FALSE;
        }
        node = Node(doc_, node_, a);
        return S_OK;
    }
    HRESULT hr = S_OK;
    const pugi::xpath_query* query = CompiledQuery(xpath, hr);
    if (query == nullptr) return hr;
    if (query->return_type() != pugi::xpath_type_node_set) return E_FAIL;
    try {
        pugi::xpath_node found;
        // Without parked nodes, pugixml's own first match is enough; otherwise the whole set is
        // needed to pick the first unparked node in document order.
        if (doc_->parked.empty()) {
            found = query->evaluate_node(Context());
        } else {
            pugi::xpath_node_set set = query->evaluate_node_set(Context());
            set.sort();
            set = WithoutParked(*doc_, set, node_);
            if (!set.empty()) found = set.first();
        }
        if (!found) {
            node = Node();
            return S_FALSE;
        }
        node = Node(doc_, Owner(found), found.attribute());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT Node::getAttribute(std::string_view name, Variant& value) const {
    Check();
    // Attribute calls work only on element Nodes; any other Node gets E_NOINTERFACE. A missing
    // attribute gives Null with S_FALSE.
    if (attr_ || node_.type() != pugi::node_element) return E_NOINTERFACE;
    std::string buffer;
    pugi::xml_attribute a = FindAttribute(node_, Utf8View(name, buffer));
    if (!a) {
        value = Variant::Null();
        return S_FALSE;
    }
    value = Variant(FromUtf8(a.value()));
    return S_OK;
}

// I4 values are stored as decimal text, empty as "", and other types are refused; an existing
// attribute is overwritten, a new one goes last.
HRESULT Node::setAttribute(std::string_view name, const Variant& value) const {
    Check();
    if (attr_ || node_.type() != pugi::node_element) return E_NOINTERFACE;
    std::string text;
    switch (value.vt()) {
        case VT_BSTR:
            text = Latin1ToUtf8(value.bstrVal());
            break;
        case VT_I4:
            text = std::to_string(value.lVal());
            break;
        case VT_EMPTY:
            break;
        default:
            return E_INVALIDARG;
    }
    std::string buffer;
    std::string_view utf8_name = Utf8View(name, buffer);
    if (!ValidName(utf8_name)) return E_FAIL;
    pugi::xml_attribute a = FindAttribute(node_, utf8_name);
    if (!a) a = node_.append_attribute(std::string(utf8_name).c_str());
    if (!a || !a.set_value(text.c_str(), text.size())) return E_OUTOFMEMORY;
    return S_OK;
}

// Removing an absent attribute still succeeds.
HRESULT Node::removeAttribute(std::string_view name) const {
    Check();
    if (attr_ || node_.type() != pugi::node_element) return E_NOINTERFACE;
    std::string buffer;
    pugi::xml_attribute a = FindAttribute(node_, Utf8View(name, buffer));
    if (a) node_.remove_attribute(a);
    return S_OK;
}

// A null ref makes insertBefore append.
HRESULT Node::appendChild(const Node& child, Node* result) const {
    return insertBefore(child, Node(), result);
}

// Moves child, from the tree or parked, under this node before ref or at the end. The document
// node takes at most one element; only the document node takes a declaration.
HRESULT Node::insertBefore(const Node& child, const Node& ref, Node* result) const {
    Check();
    child.Check();
    if (result != nullptr) *result = Node();
    if (child.doc_ != doc_ || (ref && ref.doc_ != doc_)) return E_INVALIDARG;
    if (attr_ || (node_.type() != pugi::node_element && node_.type() != pugi::node_document))
        return E_FAIL;
    if (child.attr_ || child.node_.type() == pugi::node_document) return E_FAIL;
    if (ref && (ref.attr_ || ref.node_.parent() != node_)) return E_INVALIDARG;
    // Inserting a node before itself leaves it where it is.
    if (ref && ref.node_ == child.node_) {
        if (result != nullptr) *result = child;
        return S_OK;
    }
    if (node_.type() == pugi::node_document) {
        if (child.node_.type() == pugi::node_element) {
            pugi::xml_node current = doc_->Element();
            // current != child lets the existing document element be moved within the document
            // node.
            if (current && current != child.node_) return E_FAIL;  // one document element
        }
    } else if (child.node_.type() == pugi::node_declaration) {
        return E_FAIL;
    }
    // A parked node moved anywhere, the document node included, leaves the parked list and so
    // rejoins the tree.
    bool was_parked = child.node_.parent().type() == pugi::node_document && !doc_->parked.empty() &&
                      doc_->IsParked(child.node_);
    pugi::xml_node moved =
        ref ? node_.insert_move_before(child.node_, ref.node_) : node_.append_move(child.node_);
    if (!moved) return E_FAIL;  // into itself or one of its descendants
    if (was_parked) doc_->Unpark(moved);
    if (result != nullptr) *result = Node(doc_, moved);
    return S_OK;
}

// The child is parked, not freed, so the returned Node stays usable and can be inserted again; a
// parked child of the document node counts as already removed.
HRESULT Node::removeChild(const Node& child, Node* result) const {
    Check();
    child.Check();
    if (result != nullptr) *result = Node();
    if (child.doc_ != doc_ || child.attr_ || attr_) return E_INVALIDARG;
    if (child.node_.parent() != node_) return E_INVALIDARG;
    if (node_.type() == pugi::node_document && doc_->IsParked(child.node_)) return E_INVALIDARG;
    pugi::xml_node moved = doc_->Park(child.node_);
    if (!moved) return E_FAIL;
    if (result != nullptr) *result = Node(doc_, moved);
    return S_OK;
}

// A parked top-level node reports no parent, since it is outside the tree; nodes inside a parked
// subtree still see their parents within it.
HRESULT Node::get_parentNode(Node& parent) const {
    Check();
    pugi::xml_node p = attr_ ? pugi::xml_node() : node_.parent();
    if (p && p.type() == pugi::node_document && doc_->IsParked(node_)) p = pugi::xml_node();
    parent = p ? Node(doc_, p) : Node();
    return p ? S_OK : S_FALSE;
}

// Parked nodes are skipped only among the document node's children, the one place where they sit.
HRESULT Node::get_firstChild(Node& child) const {
    Check();
    pugi::xml_node c = attr_ ? pugi::xml_node() : node_.first_child();
    if (node_.type() == pugi::node_document) {
        while (c && doc_->IsParked(c)) c = c.next_sibling();
    }
    child = c ? Node(doc_, c) : Node();
    return c ? S_OK : S_FALSE;
}

// A parked top-level node has no siblings, and parked ones are skipped after other top-level
// nodes; deeper nodes need no filtering.
HRESULT Node::get_nextSibling(Node& sibling) const {
    Check();
    pugi::xml_node s;
    bool top = !attr_ && node_.parent().type() == pugi::node_document;
    if (!attr_ && !(top && doc_->IsParked(node_))) {
        s = node_.next_sibling();
        if (top) {
            while (s && doc_->IsParked(s)) s = s.next_sibling();
        }
    }
    sibling = s ? Node(doc_, s) : Node();
    return s ? S_OK : S_FALSE;
}

// ---- NodeList ----

HRESULT NodeList::get_length(long* length) const {
    Check();
    if (length == nullptr) return E_POINTER;
    *length = static_cast<long>(set_.size());
    return S_OK;
}

// Cursor iteration independent of item(): each call advances next_ by one, and past the end it
// keeps giving a null Node with S_FALSE until reset.
HRESULT NodeList::nextNode(Node& node) {
    Check();
    if (next_ < 0 || static_cast<size_t>(next_) >= set_.size()) {
        node = Node();
        return S_FALSE;
    }
    const pugi::xpath_node& xn = set_[static_cast<size_t>(next_++)];
    node = Node(doc_, Owner(xn), xn.attribute());
    return S_OK;
}

HRESULT NodeList::reset() {
    Check();
    next_ = 0;
    return S_OK;
}

// Out of range gives a null Node; the Node is built fresh from the stored xpath_node, so attribute
// results come back as attribute Nodes.
Node NodeList::item(long index) const {
    Check();
    if (index < 0 || static_cast<size_t>(index) >= set_.size()) return Node();
    const pugi::xpath_node& xn = set_[static_cast<size_t>(index)];
    return Node(doc_, Owner(xn), xn.attribute());
}

HRESULT NodeList::get_item(long index, Node& node) const {
    node = item(index);
    return node ? S_OK : S_FALSE;
}

// ---- Document ----

HRESULT CreateDocument(Document& document) {
    // Requires that the calling thread has initialised COM; the new document's Node is the pugixml
    // document node itself.
    if (!host::ComInitialized()) return CO_E_NOTINITIALIZED;
    try {
        auto data = std::make_shared<DocData>();
        pugi::xml_node root = data->doc;
        document = Document();
        document.doc_ = std::move(data);
        document.node_ = root;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Builds a fresh DocData and swaps it in whether parsing succeeds or not; on failure the handle
// holds an empty document with parse_error set and S_FALSE is returned. With own, data is a
// malloc'd buffer passed to this call.
HRESULT Document::Parse(void* data, size_t size, pugi::xml_encoding encoding, bool own,
                        bool* loaded) {
    std::shared_ptr<DocData> fresh;
    try {
        fresh = std::make_shared<DocData>();
    } catch (const std::bad_alloc&) {
        if (own) std::free(data);
        return E_OUTOFMEMORY;
    }
    std::string error;
    // Example with a limit of 1000: a 1001-byte buffer is refused before parsing with "larger than
    // the limit of 1000 bytes".
    if (size > MaxDocumentSize()) {
        if (own) std::free(data);
        error = TooLarge(MaxDocumentSize());
    } else {
        // An owned buffer (malloc'd) is parsed in place and freed with the document.
        pugi::xml_parse_result r =
            own ? fresh->doc.load_buffer_inplace_own(data, size, kParseFlags, encoding)
                : fresh->doc.load_buffer(data, size, kParseFlags, encoding);
        // Out of memory returns before the swap, so the handle keeps its previous document.
        if (r.status == pugi::status_out_of_memory) return E_OUTOFMEMORY;
        if (!r) {
            error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
        } else {
            // A doctype among the top-level nodes fails the load.
            for (pugi::xml_node c = fresh->doc.first_child(); c; c = c.next_sibling()) {
                if (c.type() == pugi::node_doctype)
                    error = "document type declarations are not accepted";
            }
            if (error.empty() && DeeperThan(fresh->doc, kMaxDocumentDepth)) {
                error = "elements nested deeper than " + std::to_string(kMaxDocumentDepth);
            }
        }
    }
    if (!error.empty()) {
        // reset empties the tree, so a failed load leaves no partial content behind.
        fresh->doc.reset();
        fresh->parse_error = error;
    }
    // The handle takes the new content; nodes of the old one stay valid for their holders.
    pugi::xml_node root = fresh->doc;
    doc_ = std::move(fresh);
    node_ = root;
    *loaded = error.empty();
    return *loaded ? S_OK : S_FALSE;
}

namespace {

// Reads the document file (a host path) under the rules of load into a malloc'd buffer.
// 0 with the buffer; an errno value; or -1 with the reason of a refusal in `refused`.
int ReadWholeFile(const std::string& file, char** out, size_t* out_length, std::string& refused,
                  struct stat* status) {
    const size_t limit = MaxDocumentSize();
    *out = nullptr;
    *out_length = 0;
    auto too_large = [&] {
        refused = TooLarge(limit);
        return -1;
    };
    // What the path names is looked at before it is opened, so that a device is never opened
    // and a FIFO never waited on; the descriptor is checked again after the open (the path
    // may have changed in between), and O_NONBLOCK keeps that open from waiting.
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is read.
    if (::stat(file.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) {
        refused = "not a regular file";
        return -1;
    }
    // O_CLOEXEC keeps the descriptor out of child processes; O_NOCTTY stops a terminal from
    // becoming the controlling one.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    int err = 0;
    char* content = nullptr;
    size_t length = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        refused = "not a regular file";
        err = -1;
    } else if (static_cast<unsigned long long>(st.st_size) > limit) {
        err = too_large();
    } else {
        // One byte more than the size, to see the end; a file that grew meanwhile is read
        // on, never beyond the limit.
        size_t capacity = static_cast<size_t>(st.st_size) + 1;
        content = static_cast<char*>(std::malloc(capacity));
        if (content == nullptr) err = ENOMEM;
        if (content != nullptr) PopulatePages(content, capacity);  // one call, not a fault a page
        while (err == 0) {
            if (length == capacity) {
                if (capacity > limit) {
                    err = too_large();
                    break;
                }
                // Growth doubles but stops at limit + 1, one byte over the limit. Example with
                // limit 1000 and a stat size of 600: capacity 601, then 1001; filling all 1001
                // bytes refuses the file on the next pass.
                size_t grown = capacity * 2 > limit + 1 ? limit + 1 : capacity * 2;
                char* bigger = static_cast<char*>(std::realloc(content, grown));
                if (bigger == nullptr) {
                    err = ENOMEM;
                    break;
                }
                content = bigger;
                capacity = grown;
            }
            ssize_t n = ::read(fd, content + length, capacity - length);
            // An interrupted read is retried; a result of 0 ends the loop at end of file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            length += static_cast<size_t>(n);
        }
        if (err == 0 && length > limit) err = too_large();
    }
    ::close(fd);
    if (err != 0) {
        std::free(content);
        return err;
    }
    // status gets the fstat of the descriptor actually read, not the earlier stat of the path.
    if (status != nullptr) *status = st;
    *out = content;
    *out_length = length;
    return 0;
}

// -1 means a refusal described in refused; any other value is shown as its errno text. Example:
// ENOENT for "a.xml" gives that text followed by ": a.xml".
std::string ReadFailure(int err, const std::string& refused, std::string_view path) {
    return (err == -1 ? refused : std::string(std::strerror(err))) + ": " + std::string(path);
}

}  // namespace

// Reads a document's raw bytes under load's rules without parsing: S_OK with bytes, S_FALSE with
// error for an unreadable or refused file. The message names the path as given, not the mapped
// one.
HRESULT ReadDocumentFile(std::string_view path, std::string& bytes, std::string& error,
                         struct stat* status) {
    bytes.clear();
    error.clear();
    if (path.empty() || path.find('\0') != std::string_view::npos) return E_INVALIDARG;
    char* content = nullptr;
    size_t length = 0;
    std::string refused;
    int err = ReadWholeFile(host::MapPath(std::string(path)), &content, &length, refused, status);
    if (err == ENOMEM) return E_OUTOFMEMORY;
    if (err != 0) {
        error = ReadFailure(err, refused, path);
        return S_FALSE;
    }
    try {
        bytes.assign(content, length);
    } catch (const std::bad_alloc&) {
        std::free(content);
        return E_OUTOFMEMORY;
    }
    std::free(content);
    return S_OK;
}

// A failed read still replaces the document with an empty one holding the reason, as a failed
// parse does, and returns S_FALSE with *loaded false.
HRESULT Document::load(std::string_view path, bool* loaded) {
    Check();
    if (loaded == nullptr) return E_INVALIDARG;
    *loaded = false;
    if (path.empty() || path.find('\0') != std::string_view::npos) return E_INVALIDARG;
    char* content = nullptr;
    size_t length = 0;
    std::string refused;
    int err = ReadWholeFile(host::MapPath(std::string(path)), &content, &length, refused, nullptr);
    if (err == ENOMEM) return E_OUTOFMEMORY;
    if (err != 0) {
        auto fresh = std::make_shared<DocData>();
        fresh->parse_error = ReadFailure(err, refused, path);
        pugi::xml_node root = fresh->doc;
        doc_ = std::move(fresh);
        node_ = root;
        return S_FALSE;
    }
    // content passes to Parse, which parses it in place and frees it with the document.
    return Parse(content, length, pugi::encoding_auto, true, loaded);
}

// Like load, but it also returns the fstat of the file read and copies the raw bytes when
// keep_bytes accepts that stat; the copy is taken before parsing, because in-place parsing
// rewrites the buffer.
HRESULT Document::loadFile(std::string_view path, bool* loaded, struct stat* read_status,
                           bool (*keep_bytes)(const struct stat&, void*), void* keep_context,
                           std::string* bytes) {
    Check();
    if (loaded == nullptr) return E_INVALIDARG;
    *loaded = false;
    if (path.empty() || path.find('\0') != std::string_view::npos) return E_INVALIDARG;
    char* content = nullptr;
    size_t length = 0;
    std::string refused;
    struct stat st {};
    int err = ReadWholeFile(host::MapPath(std::string(path)), &content, &length, refused, &st);
    if (err == ENOMEM) return E_OUTOFMEMORY;
    if (err != 0) {
        auto fresh = std::make_shared<DocData>();
        fresh->parse_error = ReadFailure(err, refused, path);
        pugi::xml_node root = fresh->doc;
        doc_ = std::move(fresh);
        node_ = root;
        return S_FALSE;
    }
    if (read_status != nullptr) *read_status = st;
    if (keep_bytes != nullptr && bytes != nullptr && keep_bytes(st, keep_context)) {
        try {
            bytes->reserve(length);
            PopulatePages(bytes->data(), length);
            bytes->assign(content, length);
        } catch (const std::bad_alloc&) {
            std::free(content);
            return E_OUTOFMEMORY;
        }
    }
    return Parse(content, length, pugi::encoding_auto, true, loaded);
}

HRESULT Document::loadFileBytes(std::string_view bytes, bool* loaded) {
    Check();
    if (loaded == nullptr) return E_INVALIDARG;
    *loaded = false;
    // own is false, so load_buffer parses a copy and the caller's bytes are only read.
    return Parse(const_cast<char*>(bytes.data()), bytes.size(), pugi::encoding_auto, false, loaded);
}

HRESULT Document::loadXML(std::string_view xml, bool* loaded) {
    Check();
    if (loaded == nullptr) return E_INVALIDARG;
    *loaded = false;
    // The text is taken as 8-bit characters and parsed as UTF-8, whatever encoding its declaration
    // names.
    std::string utf8 = Latin1ToUtf8(xml);
    return Parse(utf8.data(), utf8.size(), pugi::encoding_utf8, false, loaded);
}

HRESULT Document::save(std::string_view path) const {
    Check();
    if (path.empty() || path.find('\0') != std::string_view::npos) return E_INVALIDARG;
    // A document without a document element is not saved, even if it has other top-level nodes.
    if (!doc_->Element()) return E_FAIL;
    std::string text;
    try {
        text = Serialise(*doc_);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return ReplaceFile(host::MapPath(std::string(path)), text);
}

HRESULT Document::get_xml(std::string& xml) const {
    Check();
    // Same serialisation as save, then narrowed to 8-bit text, so characters beyond U+00FF become
    // '?'.
    std::string utf8 = Serialise(*doc_);
    xml = FromUtf8(utf8.c_str());
    return S_OK;
}

const std::string& Document::parseError() const {
    Check();
    // Empty after a successful load; the reference refers to the current DocData, so a later load
    // on this handle replaces what it refers to.
    return doc_->parse_error;
}

// Deep copy into a new DocData, so nodes of the copy are independent of the original and its parse
// error is carried over.
HRESULT Document::clone(Document& copy) const {
    Check();
    try {
        auto fresh = std::make_shared<DocData>();
        fresh->doc.reset(doc_->doc);
        fresh->parse_error = doc_->parse_error;
        if (!doc_->parked.empty()) {
            // The copy keeps the document node's children in order: a parked node of the
            // original is parked at the same place in the copy.
            pugi::xml_node mine = fresh->doc.first_child();
            for (pugi::xml_node c = doc_->doc.first_child(); c && mine;
                 c = c.next_sibling(), mine = mine.next_sibling()) {
                if (doc_->IsParked(c)) fresh->parked.push_back(mine);
            }
        }
        pugi::xml_node root = fresh->doc;
        copy = Document();
        copy.doc_ = std::move(fresh);
        copy.node_ = root;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Document::documentElement(Node& element) const {
    Check();
    pugi::xml_node e = doc_->Element();
    element = e ? Node(doc_, e) : Node();
    return e ? S_OK : S_FALSE;
}

// Puts element where the document element is, or last if there is none, and parks the old one.
// Example: with <a/> as document element and a created <b/>, b moves before a, leaves the parked
// list, and a is parked.
HRESULT Document::putref_documentElement(const Node& element) const {
    Check();
    element.Check();
    if (element.doc_ != doc_) return E_INVALIDARG;
    if (element.attr_ || element.node_.type() != pugi::node_element) return E_INVALIDARG;
    pugi::xml_node current = doc_->Element();
    if (current == element.node_) return S_OK;
    bool was_parked =
        element.node_.parent().type() == pugi::node_document && doc_->IsParked(element.node_);
    pugi::xml_node moved = current ? doc_->doc.insert_move_before(element.node_, current)
                                   : doc_->doc.append_move(element.node_);
    if (!moved) return E_FAIL;
    if (was_parked) doc_->Unpark(moved);
    if (current) doc_->Park(current);
    return S_OK;
}

// New elements are created parked under the document node, so they stay outside the tree until
// inserted; the name is checked after conversion to UTF-8.
HRESULT Document::createElement(std::string_view name, Node& element) const {
    Check();
    element = Node();
    std::string utf8 = Latin1ToUtf8(name);
    if (!ValidName(utf8)) return E_FAIL;
    pugi::xml_node e = doc_->doc.append_child(pugi::node_element);
    if (!e) return E_OUTOFMEMORY;
    e.set_name(utf8.c_str());
    doc_->parked.push_back(e);
    element = Node(doc_, e);
    return S_OK;
}

// Target "xml" makes a declaration whose data is parsed into attributes; other spellings of "xml"
// in any case are reserved. Data may not contain "?>".
HRESULT Document::createProcessingInstruction(std::string_view target, std::string_view data,
                                              Node& instruction) const {
    Check();
    instruction = Node();
    std::string name = Latin1ToUtf8(target);
    std::string value = Latin1ToUtf8(data);
    if (!ValidName(name) || value.find("?>") != std::string::npos) return E_FAIL;
    pugi::xml_node n;
    if (name == "xml") {
        n = doc_->doc.append_child(pugi::node_declaration);
        if (!n) return E_OUTOFMEMORY;
        if (!ParseDeclaration(value, n)) {
            doc_->doc.remove_child(n);
            return E_FAIL;
        }
    } else {
        if (EqualsIgnoreCase(name, "xml")) return E_FAIL;  // reserved
        n = doc_->doc.append_child(pugi::node_pi);
        if (!n) return E_OUTOFMEMORY;
        n.set_name(name.c_str());
        n.set_value(value.c_str());
    }
    doc_->parked.push_back(n);
    instruction = Node(doc_, n);
    return S_OK;
}

HRESULT Document::setProperty(std::string_view name, const Variant& value) const {
    Check();
    // Accepts only settings that match how this code already behaves: XPath selection, DTDs
    // prohibited, the new parser and no selection namespaces; other values give E_NOTIMPL and
    // unknown names E_INVALIDARG.
    if (name == "SelectionLanguage") {
        return value.vt() == VT_BSTR && value.bstrVal() == "XPath" ? S_OK : E_NOTIMPL;
    }
    if (name == "ProhibitDTD") {
        Variant v = value;
        // A value that cannot become an integer makes ChangeType throw ComError.
        v.ChangeType(VT_I4);
        return v.lVal() != 0 ? S_OK : E_NOTIMPL;
    }
    if (name == "NewParser" || name == "SelectionNamespaces") {
        return name == "NewParser" || value.bstrVal().empty() ? S_OK : E_NOTIMPL;
    }
    return E_INVALIDARG;
}

HRESULT Document::put_validateOnParse(bool validate) const {
    Check();
    // Validation, external resolution and asynchronous loading are not implemented here and in the
    // next two setters, so only false is accepted.
    return validate ? E_NOTIMPL : S_OK;
}

HRESULT Document::put_resolveExternals(bool resolve) const {
    Check();
    return resolve ? E_NOTIMPL : S_OK;
}

HRESULT Document::put_async(bool async) const {
    Check();
    return async ? E_NOTIMPL : S_OK;
}

}  // namespace host::dom
