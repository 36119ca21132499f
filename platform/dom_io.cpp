// Loading and saving documents: the file reads under the size and type rules, the parse and
// its limits, the serialised form, the atomic write of a saved document, and the conversions
// between 8-bit text and UTF-8.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/dom.h"
#include "platform/dom_internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/safe_files.h"

namespace host::dom {
namespace detail {

namespace {
bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

// UTF-8 to 8-bit text: characters beyond U+00FF become '?'; a byte that starts no valid
// sequence is taken as the 8-bit character it is.
std::string FromUtf8(const char* s) {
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
        int len = c < 0x80             ? 1
                  : (c & 0xE0) == 0xC0 ? 2
                  : (c & 0xF0) == 0xE0 ? 3
                  : (c & 0xF8) == 0xF0 ? 4
                                       : 0;
        bool valid = len > 0 && i + static_cast<size_t>(len) <= n;
        uint32_t cp = 0;
        if (valid && len > 1) {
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
            out += cp <= 0xFF ? static_cast<char>(cp) : '?';
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

// The UTF-8 form of an 8-bit name as a view: the input itself when it is ASCII.
std::string_view Utf8View(std::string_view latin1, std::string& buffer) {
    if (IsAscii(latin1)) return latin1;
    buffer = Latin1ToUtf8(latin1);
    return buffer;
}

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

}  // namespace detail

namespace {

using detail::DocData;
using detail::EqualsIgnoreCase;
using detail::FromUtf8;

constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_declaration | pugi::parse_pi |
                                 pugi::parse_comments | pugi::parse_doctype;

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
    std::string out;
    StringWriter writer(out);
    for (pugi::xml_node c = d.doc.first_child(); c; c = c.next_sibling()) {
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
            if (!n || n == document) return false;
        }
        n = next;
    }
    return false;
}

size_t ReadSizeSetting() {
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
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
        return E_ACCESSDENIED;
    int e = host::SafeReplace(target, data);
    if (e == EISDIR || e == EINVAL || e == ELOOP) return E_ACCESSDENIED;
    return e == 0 ? S_OK : HresultFromErrno(e);
}

}  // namespace

size_t MaxDocumentSize() {
    static const size_t limit = ReadSizeSetting();
    return limit;
}

namespace {
// The reason a document over the size limit is refused.
std::string TooLarge(size_t limit) {
    return "larger than the limit of " + std::to_string(limit) + " bytes";
}
}  // namespace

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
    if (size > MaxDocumentSize()) {
        if (own) std::free(data);
        error = TooLarge(MaxDocumentSize());
    } else {
        // An owned buffer (malloc'd) is parsed in place and freed with the document.
        pugi::xml_parse_result r =
            own ? fresh->doc.load_buffer_inplace_own(data, size, kParseFlags, encoding)
                : fresh->doc.load_buffer(data, size, kParseFlags, encoding);
        if (r.status == pugi::status_out_of_memory) return E_OUTOFMEMORY;
        if (!r) {
            error = std::string(r.description()) + " at offset " + std::to_string(r.offset);
        } else {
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
    if (::stat(file.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) {
        refused = "not a regular file";
        return -1;
    }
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
    if (status != nullptr) *status = st;
    *out = content;
    *out_length = length;
    return 0;
}

std::string ReadFailure(int err, const std::string& refused, std::string_view path) {
    return (err == -1 ? refused : std::string(std::strerror(err))) + ": " + std::string(path);
}

}  // namespace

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

HRESULT Document::load(std::string_view path, bool* loaded) {
    return loadFile(path, loaded, nullptr, nullptr, nullptr, nullptr);
}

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
    return Parse(const_cast<char*>(bytes.data()), bytes.size(), pugi::encoding_auto, false, loaded);
}

HRESULT Document::loadXML(std::string_view xml, bool* loaded) {
    Check();
    if (loaded == nullptr) return E_INVALIDARG;
    *loaded = false;
    std::string utf8 = Latin1ToUtf8(xml);
    return Parse(utf8.data(), utf8.size(), pugi::encoding_utf8, false, loaded);
}

HRESULT Document::save(std::string_view path) const {
    Check();
    if (path.empty() || path.find('\0') != std::string_view::npos) return E_INVALIDARG;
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
    std::string utf8 = Serialise(*doc_);
    xml = FromUtf8(utf8.c_str());
    return S_OK;
}

const std::string& Document::parseError() const {
    Check();
    return doc_->parse_error;
}

}  // namespace host::dom
