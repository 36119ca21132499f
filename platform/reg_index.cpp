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

// A key path as stored: components that the registry accepts, joined back to the same text.
bool SplitStored(const std::string& path, std::vector<std::string>& parts) {
    if (!regfile::SplitKeyPath(path, parts)) return false;
    return regfile::JoinKeyPath(parts) == path;
}

// The components of a non-empty stored path, as views into it; false for a path the registry
// does not accept as written (an empty component, a name over the limit or with a line break,
// too many levels).
bool Components(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    if (path.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t sep = path.find('\\', start);
        std::string_view c = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (c.empty() || c.size() > regfile::kMaxKeyName || parts.size() >= regfile::kMaxDepth ||
            c.find_first_of("\r\n") != std::string_view::npos)
            return false;
        parts.push_back(c);
        if (sep == std::string_view::npos) return true;
        start = sep + 1;
    }
}

// Makes the keys of `keys` (in file order) in `hive` and calls visit(i, node) for each. A key
// mostly follows the key before it in the tree, so the nodes of the previous path are reused.
template <class Visit>
bool BuildKeys(Hive& hive, const std::vector<Entry>& keys, Visit&& visit) {
    std::vector<std::string_view> parts, prev;
    std::vector<Node*> nodes;  // of `prev`
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& path = keys[i].path;
        if (path.empty()) {
            parts.clear();
        } else if (!Components(path, parts)) {
            return false;
        }
        size_t common = 0;
        while (common < parts.size() && common < prev.size() && parts[common] == prev[common])
            ++common;
        nodes.resize(common);
        Node* n = common ? nodes.back() : &hive.root();
        for (size_t j = common; j < parts.size(); ++j) {
            std::string name(parts[j]);
            auto it = n->children.find(name);
            if (it == n->children.end()) {
                auto child = std::make_unique<Node>();
                child->name = name;
                it = n->children.emplace(std::move(name), std::move(child)).first;
            }
            n = it->second.get();
            nodes.push_back(n);
        }
        prev.swap(parts);
        if (!visit(i, n)) return false;
    }
    return true;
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
    // Guards everything below, the filling of a key's values and the making of a key's
    // subkeys. Keys are made when first walked through: a node's subkeys all at once, when it
    // is `expanded`, after which its children never change.
    std::mutex mu;
    std::unordered_map<const Node*, size_t> entry_of;  // a node's own section
    std::unordered_set<const Node*> expanded;
    std::unordered_map<const Node*, size_t> unread;  // sections not read yet
    // The bytes of each section read (from their offset), to be compared while the file's
    // times are too recent to tell a change in place.
    std::vector<std::pair<uint64_t, std::string>> seen;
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

bool EqualsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Records that node `n` has the section of entry `i`; false for a second entry of one key.
bool Associate(Partial& p, const Node* n, size_t i) {
    auto [it, added] = p.entry_of.emplace(n, i);
    if (added) p.unread.emplace(n, i);
    return it->second == i;
}

// Makes the keys below `n` (at `path`, any case) from the entries: its subkeys only, or with
// `whole` every key of its subtree. False when the index names a key twice. Called with p.mu
// held.
bool Expand(Partial& p, Node* n, const std::vector<std::string_view>& path, bool whole) {
    if (!whole && p.expanded.count(n)) return true;
    for (size_t i = 0; i < p.keys.size(); ++i) {
        std::string_view e = p.keys[i].path;
        if (e.empty()) continue;  // the root's own section
        // The entry's components after `path`, when it lies below it.
        size_t pos = 0;
        bool below = true;
        for (const std::string_view& want : path) {
            if (pos >= e.size()) {
                below = false;
                break;
            }
            size_t sep = e.find('\\', pos);
            size_t end = sep == std::string_view::npos ? e.size() : sep;
            if (!EqualsFolded(e.substr(pos, end - pos), want)) {
                below = false;
                break;
            }
            pos = sep == std::string_view::npos ? e.size() : sep + 1;
        }
        if (!below || pos >= e.size()) continue;
        Node* at = n;
        while (pos < e.size()) {
            size_t sep = e.find('\\', pos);
            size_t end = sep == std::string_view::npos ? e.size() : sep;
            std::string name(e.substr(pos, end - pos));
            auto it = at->children.find(name);
            if (it == at->children.end()) {
                auto child = std::make_unique<Node>();
                child->name = name;
                it = at->children.emplace(std::move(name), std::move(child)).first;
            }
            at = it->second.get();
            pos = sep == std::string_view::npos ? e.size() : sep + 1;
            if (sep == std::string_view::npos) {
                if (!Associate(p, at, i)) return false;
            } else if (!whole) {
                break;  // a deeper key: its first level is enough
            }
        }
    }
    if (!whole) {
        p.expanded.insert(n);
        return true;
    }
    std::vector<const Node*> todo{n};
    while (!todo.empty()) {
        const Node* x = todo.back();
        todo.pop_back();
        p.expanded.insert(x);
        for (const auto& [k, c] : x->children) todo.push_back(c.get());
    }
    return true;
}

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
    p.seen.emplace_back(from, buf);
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
    const std::string root = std::string("[") + kRoot;
    std::vector<std::string_view> parts;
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
        // A CR ends a line too: key lines of such a text are not in the form that is indexed.
        if (text[start - 1] == '\r') return false;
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
            if (!Components(path, parts)) return false;
        }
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
    if (count > kMaxIndexKeys || id.size > kMaxHiveFileBytes) return false;
    out.keys.reserve(count);
    std::vector<std::string_view> parts;
    for (size_t i = 0; i < count; ++i) {
        Entry e;
        if (!line(l) || !Number(l, e.offset) || !Char(l, ' ')) return false;
        e.path.assign(l);
        if (!e.path.empty() && !Components(e.path, parts)) return false;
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
    // The hive's own rules; not flushed: an index lost or torn in a crash names no version or
    // an older one, which only costs the next reader a full parse.
    ReplaceOptions options;
    options.mode = kHostFileMode;
    options.owner = ReplaceOptions::Owner::kDirectoryGroup;
    options.sync_file = false;
    options.sync_directory = false;
    return SafeReplace(index_file, Encode(index), options);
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
    bool built = BuildKeys(backed->hive, keys, [&](size_t i, Node* n) {
        const Entry& e = keys[i];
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
        return true;
    });
    if (!built) {
        bytes = std::move(src.bytes);  // left to the caller as it was
        return nullptr;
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
        static_cast<uint64_t>(st.st_size) > kMaxHiveFileBytes)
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
    // The keys themselves are made when first walked through (see Find).
    for (size_t i = 0; i < p->keys.size(); ++i)
        if (p->keys[i].path.empty() && !Associate(*p, &p->hive.root(), i)) return nullptr;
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

const Node* Find(const std::shared_ptr<const Hive>& hive, const std::vector<std::string>& path,
                 bool& sound) {
    sound = true;
    Partial* p = PartialOf(hive);
    if (!p) return hive->Find(path);
    std::lock_guard<std::mutex> g(p->mu);
    std::vector<std::string_view> at;
    Node* n = &p->hive.root();
    for (size_t j = 0;; ++j) {
        if (!Expand(*p, n, at, false)) {
            sound = false;
            return nullptr;
        }
        if (j == path.size()) return n;
        auto it = n->children.find(path[j]);
        if (it == n->children.end()) return nullptr;
        n = it->second.get();
        at.push_back(path[j]);
    }
}

bool EnsureTree(const std::shared_ptr<const Hive>& hive, const Node& node,
                const std::vector<std::string>& path) {
    Partial* p = PartialOf(hive);
    if (!p) return true;
    {
        std::lock_guard<std::mutex> g(p->mu);
        std::vector<std::string_view> at(path.begin(), path.end());
        if (!Expand(*p, const_cast<Node*>(&node), at, true)) return false;
    }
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

bool StillSame(const std::shared_ptr<const Hive>& hive) {
    Partial* p = PartialOf(hive);
    if (!p) return false;
    std::lock_guard<std::mutex> g(p->mu);
    std::string now;
    for (const auto& [offset, bytes] : p->seen) {
        now.assign(bytes.size(), '\0');
        if (!ReadAt(p->fd, now.data(), now.size(), offset) || now != bytes) return false;
    }
    return true;
}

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
