#include "platform/reg_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/registry.h"
#include "platform/safe_files.h"

namespace host::regindex {

using regfile::Hive;
using regfile::Node;

namespace {

constexpr char kRoot[] = "HKEY_LOCAL_MACHINE";
constexpr char kMagic[] = "tessel-regindex 1";

std::atomic<uint64_t> g_opened{0};
std::atomic<uint64_t> g_sections{0};
std::atomic<uint64_t> g_bytes{0};

// The first lines of every hive file the writer produces.
std::string Preamble() {
    return std::string(regfile::kHeader) + "\n" + regfile::kHex1Marker + "\n";
}

// The header line of a key's section, with its line end.
std::string HeaderLine(const std::string& path) {
    std::string h = "[";
    h += kRoot;
    if (!path.empty()) {
        h += '\\';
        h += path;
    }
    h += "]\n";
    return h;
}

// The registry's case-insensitive form of a path (ASCII letters upper-cased).
std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// A key path as stored: components that the registry accepts, joined back to the same text.
bool SplitStored(const std::string& path, std::vector<std::string>& parts) {
    if (!regfile::SplitKeyPath(path, parts)) return false;
    return regfile::JoinKeyPath(parts) == path;
}

bool ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

template <class T>
bool Number(std::string_view& s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
}

bool Char(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// A hive read through the index, and what it still has to read.
struct Partial {
    Hive hive;
    std::string file;
    int fd = -1;
    uint64_t size = 0;
    std::vector<Entry> keys;
    std::mutex mu;  // guards `unread` and the filling of a key's values
    std::unordered_map<const Node*, size_t> unread;
    ~Partial() {
        if (fd >= 0) ::close(fd);
    }
};
struct PartialDeleter {
    Partial* self = nullptr;
    void operator()(Partial* p) const { delete p; }
};

Partial* PartialOf(const std::shared_ptr<const Hive>& hive) {
    auto* d = std::get_deleter<PartialDeleter>(hive);
    return d ? d->self : nullptr;
}

// A hive built from a file's text, which its lazy keys point into.
struct Backed {
    regfile::Source source;
    Hive hive;
};

// Reads and parses the section of key `i`; false when the file does not hold it as the index
// says. Called with p.mu held.
bool ReadSection(Partial& p, size_t i, const Node& node) {
    const Entry& e = p.keys[i];
    const uint64_t end = i + 1 < p.keys.size() ? p.keys[i + 1].offset : p.size;
    if (e.offset == 0 || e.offset >= end || end > p.size) return false;
    // One byte before (the previous line's end) and one after (the next header's '[').
    const uint64_t from = e.offset - 1;
    const uint64_t to = end < p.size ? end + 1 : end;
    std::string buf(static_cast<size_t>(to - from), '\0');
    if (!ReadAt(p.fd, buf.data(), buf.size(), from)) return false;
    g_sections.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(buf.size(), std::memory_order_relaxed);
    if (buf.front() != '\n') return false;
    if (end < p.size) {
        if (buf.back() != '[') return false;
        buf.pop_back();
    }
    std::string_view section = std::string_view(buf).substr(1);
    const std::string header = HeaderLine(e.path);
    if (section.substr(0, header.size()) != header) return false;
    // The section alone, as a file of one key: it must parse strictly as that key's values.
    std::string text = Preamble();
    text += section;
    std::vector<regfile::Edit> edits;
    std::string error;
    if (!regfile::Parse(text, p.file, edits, error)) return false;
    std::vector<std::string> parts;
    if (!SplitStored(e.path, parts)) return false;
    if (edits.empty() || edits[0].kind != regfile::Edit::kCreateKey || edits[0].path != parts)
        return false;
    for (size_t k = 1; k < edits.size(); ++k)
        if (edits[k].kind != regfile::Edit::kSetValue &&
            edits[k].kind != regfile::Edit::kDeleteValue)
            return false;
    // Nobody reads this node's values before this call returns (every reader asks first).
    regfile::ValueMap& values = const_cast<Node&>(node).values();
    for (size_t k = 1; k < edits.size(); ++k) {
        if (edits[k].kind == regfile::Edit::kSetValue)
            values.Set(std::move(edits[k].value));
        else
            values.erase(edits[k].value.name);
    }
    return true;
}

}  // namespace

Identity IdentityOf(const struct stat& st) {
    Identity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

bool Scan(std::string_view text, std::vector<Entry>& keys) {
    keys.clear();
    const std::string pre = Preamble();
    if (text.substr(0, pre.size()) != pre) return false;
    if (std::memchr(text.data(), '\r', text.size()) != nullptr) return false;
    std::unordered_set<std::string> seen;
    const std::string root = std::string("[") + kRoot;
    std::vector<std::string> parts;
    // Only a line whose first character other than a blank is '[' is a key line: each '[' is
    // looked at, and the text between them is not.
    size_t pos = pre.size();
    while (pos < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '[', text.size() - pos);
        if (!hit) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        pos = at + 1;
        size_t start = at;
        while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) --start;
        if (text[start - 1] != '\n') continue;  // inside a line (the preamble ends in one)
        if (start != at) return false;          // a key line the form does not use
        // Exactly "[HKEY_LOCAL_MACHINE]" or "[HKEY_LOCAL_MACHINE\path]", then a line end.
        const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
        if (!lf) return false;
        const size_t eol = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
        std::string_view line = text.substr(at, eol - at);
        if (line.size() < root.size() + 1 || line.back() != ']' ||
            line.substr(0, root.size()) != root)
            return false;
        std::string path;
        std::string_view rest = line.substr(root.size(), line.size() - root.size() - 1);
        if (!rest.empty()) {
            if (rest.front() != '\\') return false;
            path.assign(rest.substr(1));
            if (!SplitStored(path, parts) || parts.empty()) return false;
        }
        if (!seen.insert(Folded(path)).second) return false;  // a key written twice
        if (keys.size() >= kMaxIndexKeys) return false;
        keys.push_back(Entry{at, std::move(path)});
        pos = eol + 1;
    }
    return true;
}

std::string IndexPath(const std::string& hive_file) {
    return hive_file.substr(0, hive_file.rfind('/')) + "/registry.idx";
}

std::string Encode(const Index& index) {
    std::string out = kMagic;
    out += '\n';
    const Identity& id = index.id;
    out += std::to_string(id.dev) + ' ' + std::to_string(id.ino) + ' ' + std::to_string(id.size) +
           ' ' + std::to_string(id.mtime_ns) + ' ' + std::to_string(id.ctime_ns) + ' ' +
           std::to_string(index.keys.size()) + '\n';
    for (const Entry& e : index.keys) {
        out += std::to_string(e.offset);
        out += ' ';
        out += e.path;
        out += '\n';
    }
    out += "end\n";
    return out;
}

bool Decode(std::string_view text, Index& out) {
    out = Index{};
    auto line = [&](std::string_view& l) {
        size_t eol = text.find('\n');
        if (eol == std::string_view::npos) return false;
        l = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        return true;
    };
    std::string_view l;
    if (!line(l) || l != kMagic || !line(l)) return false;
    Identity& id = out.id;
    size_t count = 0;
    if (!Number(l, id.dev) || !Char(l, ' ') || !Number(l, id.ino) || !Char(l, ' ') ||
        !Number(l, id.size) || !Char(l, ' ') || !Number(l, id.mtime_ns) || !Char(l, ' ') ||
        !Number(l, id.ctime_ns) || !Char(l, ' ') || !Number(l, count) || !l.empty())
        return false;
    if (count > kMaxIndexKeys || id.size > kMaxHiveBytes) return false;
    out.keys.reserve(count);
    std::vector<std::string> parts;
    for (size_t i = 0; i < count; ++i) {
        Entry e;
        if (!line(l) || !Number(l, e.offset) || !Char(l, ' ')) return false;
        e.path.assign(l);
        if (!e.path.empty() && (!SplitStored(e.path, parts) || parts.empty())) return false;
        if (e.offset >= id.size) return false;
        if (!out.keys.empty() && e.offset <= out.keys.back().offset) return false;
        out.keys.push_back(std::move(e));
    }
    return line(l) && l == "end" && text.empty();
}

bool ReadIndex(const std::string& index_file, Index& out) {
    int fd = -1;
    if (SafeOpen(index_file, O_RDONLY | O_NONBLOCK, 0, &fd) != 0) return false;
    struct stat st;
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxIndexBytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        ok = ReadAt(fd, bytes.data(), bytes.size(), 0);
    }
    ::close(fd);
    return ok && Decode(bytes, out);
}

int WriteIndex(const std::string& index_file, const Index& index) {
    return SafeReplace(index_file, Encode(index));
}

std::shared_ptr<Hive> BuildFromText(std::string& bytes) {
    std::vector<Entry> keys;
    if (!Scan(bytes, keys)) return nullptr;
    auto backed = std::make_shared<Backed>();
    regfile::Source& src = backed->source;
    src.bytes = std::move(bytes);
    src.unicode = true;
    src.legacy_hex1 = false;  // the marker is there
    src.verbatim = true;
    src.decoded = false;
    const std::string_view text = src.bytes;
    std::vector<std::string> parts;
    for (size_t i = 0; i < keys.size(); ++i) {
        const Entry& e = keys[i];
        if (!e.path.empty() && !SplitStored(e.path, parts)) return nullptr;
        if (e.path.empty()) parts.clear();
        Node* n = backed->hive.Create(parts);
        const size_t body = text.find('\n', e.offset) + 1;  // Scan saw the header's line end
        const size_t end = i + 1 < keys.size() ? keys[i + 1].offset : text.size();
        std::string_view s = text.substr(body, end - body);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        if (!s.empty()) {
            n->pending.push_back(s);
            n->source = &src;
            n->MarkLazy();
        }
    }
    return std::shared_ptr<Hive>(backed, &backed->hive);
}

std::shared_ptr<const Hive> OpenIndexed(const std::string& hive_file, struct stat& st) {
    Index index;
    if (!ReadIndex(IndexPath(hive_file), index)) return nullptr;
    int fd = ::open(hive_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    auto* raw = new Partial;
    std::shared_ptr<Partial> p(raw, PartialDeleter{raw});
    p->fd = fd;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(IdentityOf(st) == index.id) ||
        static_cast<uint64_t>(st.st_size) > kMaxHiveBytes)
        return nullptr;
    p->file = hive_file;
    p->size = static_cast<uint64_t>(st.st_size);
    // The file starts as the writer's files do.
    const std::string pre = Preamble();
    std::string head(pre.size(), '\0');
    if (p->size < pre.size() || !ReadAt(fd, head.data(), head.size(), 0) || head != pre)
        return nullptr;
    if (!index.keys.empty() && index.keys.front().offset < pre.size()) return nullptr;
    p->keys = std::move(index.keys);
    p->unread.reserve(p->keys.size());
    std::vector<std::string> parts;
    for (size_t i = 0; i < p->keys.size(); ++i) {
        const Entry& e = p->keys[i];
        if (!e.path.empty() && !SplitStored(e.path, parts)) return nullptr;
        if (e.path.empty()) parts.clear();
        const Node* n = p->hive.Create(parts);
        if (!p->unread.emplace(n, i).second) return nullptr;  // two entries of one key
    }
    g_opened.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const Hive>(p, &p->hive);
}

bool EnsureValues(const std::shared_ptr<const Hive>& hive, const Node& node) {
    Partial* p = PartialOf(hive);
    if (!p) return true;
    std::lock_guard<std::mutex> g(p->mu);
    auto it = p->unread.find(&node);
    if (it == p->unread.end()) return true;
    if (!ReadSection(*p, it->second, node)) {
        // Whatever was filled in goes: the caller reads the file in full.
        const_cast<Node&>(node).ClearValues();
        return false;
    }
    p->unread.erase(it);
    return true;
}

bool EnsureTree(const std::shared_ptr<const Hive>& hive, const Node& node) {
    if (!PartialOf(hive)) return true;
    std::vector<const Node*> todo{&node};
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        if (!EnsureValues(hive, *n)) return false;
        for (const auto& [k, c] : n->children) todo.push_back(c.get());
    }
    return true;
}

bool IsPartial(const std::shared_ptr<const Hive>& hive) { return PartialOf(hive) != nullptr; }

void SaveAfterParse(const std::string& hive_file, std::string_view bytes, const struct stat& st) {
    Index index;
    if (!Scan(bytes, index.keys)) return;
    index.id = IdentityOf(st);
    // Under the writers' lock, when free, so that an index never goes over a newer writer's.
    int lock =
        ::open((hive_file + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (lock < 0) return;
    struct stat ls, now;
    if (::fstat(lock, &ls) == 0 && S_ISREG(ls.st_mode) && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        if (::lstat(hive_file.c_str(), &now) == 0 && IdentityOf(now) == index.id)
            WriteIndex(IndexPath(hive_file), index);
        ::flock(lock, LOCK_UN);
    }
    ::close(lock);
}

void SaveAfterWrite(const std::string& hive_file, std::string_view text, const struct stat& st) {
    const std::string path = IndexPath(hive_file);
    Index index;
    // A text that cannot be indexed leaves the old index, which names another version.
    if (Scan(text, index.keys)) {
        index.id = IdentityOf(st);
        WriteIndex(path, index);
    }
    RemoveDeadWritersTemps(path);
}

ReadCounts Counts() {
    ReadCounts c;
    c.opened = g_opened.load(std::memory_order_relaxed);
    c.sections = g_sections.load(std::memory_order_relaxed);
    c.bytes = g_bytes.load(std::memory_order_relaxed);
    return c;
}

}  // namespace host::regindex
