#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/lifetime.h"
#include "platform/reg_file.h"
#include "platform/reg_index.h"
#include "platform/safe_files.h"
#include "tsc_registry.h"

namespace host {

using regfile::Hive;
using regfile::Node;
using Path = std::vector<std::string>;

static_assert(regindex::kMaxHiveFileBytes == kMaxHiveBytes, "one limit for the hive file");

namespace {

constexpr uint32_t kKeyMagic = 0x4B455931;  // "KEY1"

struct KeyObject {
    uint32_t magic = kKeyMagic;
    Path path;  // relative to HKEY_LOCAL_MACHINE, in the view it was opened with
};

// Never destroyed (see platform/lifetime.h): the registry stays usable in exit handlers and in
// threads that outlive main.
std::mutex g_mutex;  // guards the handle set, the cache and the last error message
std::unordered_set<KeyObject*>& g_handles = *new std::unordered_set<KeyObject*>();
std::string& g_parse_error = *new std::string();

// The parsed hive of one version of the file, known by the file's identity, size and both
// times (a change in place with its modification time put back still moves the status-change
// time).
struct Cache {
    std::string file;
    bool valid = false;
    bool missing = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::shared_ptr<const Hive> hive;
    std::string error;  // non-empty: the file does not parse
    // File times are coarse (a clock tick, a whole second on some file systems), so a change
    // made in the same tick as the version cached could keep every one of them. While the
    // cached file's times are less than a second older than the moment it was read, its bytes
    // are compared before the cache is used: against the text this process wrote (`bytes`), or
    // against the text the hive was parsed from, which the hive keeps.
    bool racy = false;
    std::string bytes;
    // Numbers each version of the hive the cache has held (see RegGeneration).
    uint64_t generation = 0;
};
Cache& g_cache = *new Cache();
uint64_t g_generations = 0;  // guarded by g_mutex

// The outermost read scope of the thread (a plain pointer: nothing to destroy at thread exit).
thread_local RegReadScope* t_scope = nullptr;

// How old both times of a file must be, when it is read, for any later change to show in
// them whatever the granularity of the file system's clock.
constexpr int64_t kRacyWindowNs = 1000 * 1000000LL;

// At dlclose: the cache, the keys callers left open and the parse error go with the library.
void FreeAtUnload() {
    std::lock_guard<std::mutex> guard(g_mutex);
    for (KeyObject* k : g_handles) delete k;
    delete &g_handles;
    delete &g_cache;
    delete &g_parse_error;
}
const bool g_free_at_unload = (AtUnload(FreeAtUnload), true);

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t ctime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// True when a file of status `st`, read at `read_at` (taken before the read), had both times
// at least a second behind that moment: a later change then shows in its times.
bool settled(const struct stat& st, int64_t read_at) {
    return read_at - mtime_ns(st) >= kRacyWindowNs && read_at - ctime_ns(st) >= kRacyWindowNs;
}

void set_message(const std::string& m) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_parse_error = m;
}

// Reads the hive file: a regular file (not a symbolic link, FIFO or device) of at most
// kMaxHiveBytes. A missing file sets *missing. ERROR_BADDB with `error` set for a file that
// is refused.
LONG read_hive(const std::string& file, std::string& bytes, struct stat& st, bool& missing,
               std::string& error) {
    missing = false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            missing = true;
            return ERROR_SUCCESS;
        }
        if (e == ELOOP) {
            error = file + ": is a symbolic link; refused";
            return ERROR_BADDB;
        }
        error = file + ": " + std::strerror(e);
        return e == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    }
    LONG r = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0) {
        error = file + ": " + std::strerror(errno);
        r = ERROR_CANTREAD;
    } else if (!S_ISREG(st.st_mode)) {
        error = file + ": not a regular file; refused";
        r = ERROR_BADDB;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxHiveBytes) {
        error = file + ": larger than " + std::to_string(kMaxHiveBytes) + " bytes; refused";
        r = ERROR_BADDB;
    } else {
        // A large hive is read into pages given at once rather than one fault at a time.
        bytes.clear();
        bytes.reserve(static_cast<size_t>(st.st_size));
        PopulatePages(bytes.data(), bytes.capacity());
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = file + ": " + std::strerror(errno);
                r = ERROR_CANTREAD;
                break;
            }
            if (n == 0) break;  // shrank while reading (a writer outside the lock)
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return r;
}

// Reads and parses the hive file into `hive`. A missing file is an empty hive.
LONG load_fresh(const std::string& file, Hive& hive, std::string& error, struct stat* st_out,
                bool* missing_out) {
    std::string bytes;
    struct stat st {};
    bool missing = false;
    LONG r = read_hive(file, bytes, st, missing, error);
    if (missing_out) *missing_out = missing;
    if (r != ERROR_SUCCESS || missing) return r;
    if (st_out) *st_out = st;
    regfile::ParseOptions options;
    options.legacy_hex1 = true;
    if (!regfile::Load(std::move(bytes), file, hive, error, options)) return ERROR_BADDB;
    return ERROR_SUCCESS;
}

// True when `file` is a regular file holding exactly `expected`. Compared a piece at a time,
// without reading the whole file into memory.
bool file_holds(const std::string& file, std::string_view expected) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_size) == expected.size();
    char piece[16384];
    size_t done = 0;
    while (same) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            same = false;
        } else if (n == 0) {
            same = done == expected.size();
            break;
        } else {
            size_t k = static_cast<size_t>(n);
            same =
                k <= expected.size() - done && std::memcmp(piece, expected.data() + done, k) == 0;
            done += k;
        }
    }
    ::close(fd);
    return same;
}

// For a cache entry whose file times are recent: true when the file still holds the cached
// bytes. Called with g_mutex held.
bool still_same_bytes(const std::string& file, const struct stat& st) {
    if (!g_cache.racy) return true;
    const std::string* expected = &g_cache.bytes;
    if (g_cache.bytes.empty() && regindex::IsPartial(g_cache.hive)) {
        // Read through the index: the sections read so far are what the cache holds.
        const int64_t compared_at = now_ns();
        if (!regindex::StillSame(g_cache.hive)) return false;
        if (settled(st, compared_at)) g_cache.racy = false;
        return true;
    }
    if (g_cache.bytes.empty()) {
        expected = g_cache.hive ? g_cache.hive->SourceFile() : nullptr;
        if (!expected) return false;  // nothing to compare with: read the file again
    }
    // The moment is taken before the bytes are read: a change after it shows in the times.
    const int64_t compared_at = now_ns();
    if (!file_holds(file, *expected)) return false;
    if (settled(st, compared_at)) {
        g_cache.racy = false;
        g_cache.bytes = std::string();
    }
    return true;
}

// True when the cache holds the version of the file that `st` (from lstat) describes.
// Called with g_mutex held.
bool cache_matches(const std::string& file, bool exists, const struct stat& st) {
    if (!g_cache.valid || g_cache.file != file) return false;
    if (!exists) return g_cache.missing;
    return !g_cache.missing && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino &&
           g_cache.size == st.st_size && g_cache.mtime_ns == mtime_ns(st) &&
           g_cache.ctime_ns == ctime_ns(st) && still_same_bytes(file, st);
}

// Records a version of the file in the cache. `written`: the text this process just wrote
// as that version; empty for a version read from the file (the hive keeps its text).
// `loaded_at`: the moment before the file was read or written. Called with g_mutex held.
void cache_store(const std::string& file, bool missing, const struct stat& st,
                 std::shared_ptr<const Hive> hive, const std::string& error, std::string written,
                 int64_t loaded_at) {
    g_cache.racy = !missing && !settled(st, loaded_at);
    g_cache.bytes = g_cache.racy ? std::move(written) : std::string();
    g_cache.valid = true;
    g_cache.file = file;
    g_cache.missing = missing;
    g_cache.dev = st.st_dev;
    g_cache.ino = st.st_ino;
    g_cache.size = st.st_size;
    g_cache.mtime_ns = mtime_ns(st);
    g_cache.ctime_ns = ctime_ns(st);
    g_cache.error = error;
    g_cache.hive = std::move(hive);
    g_cache.generation = ++g_generations;
}

}  // namespace

// The pinned version of a read scope, reached from the functions below.
struct RegScopeAccess {
    static bool Get(const std::string& file, std::shared_ptr<const Hive>& out, uint64_t* gen) {
        RegReadScope* s = t_scope;
        if (s == nullptr || !s->hive_ || s->file_ != file) return false;
        out = s->hive_;
        if (gen) *gen = s->generation_;
        return true;
    }
    static void Pin(const std::string& file, const std::shared_ptr<const Hive>& hive,
                    uint64_t gen) {
        if (RegReadScope* s = t_scope) {
            s->file_ = file;
            s->hive_ = hive;
            s->generation_ = gen;
        }
    }
    static void Drop() {
        if (RegReadScope* s = t_scope) {
            s->hive_.reset();
            s->generation_ = 0;
        }
    }
};

namespace {

// The current hive, parsed at most once per version of the file; within a read scope,
// checked against the file once. `full`: read and parse the whole file even when its index
// matches (a read through the index found the file not as the index says).
LONG snapshot(std::shared_ptr<const Hive>& out, uint64_t* generation = nullptr, bool full = false) {
    std::string file = RegHivePath();
    if (!full && RegScopeAccess::Get(file, out, generation)) return ERROR_SUCCESS;
    struct stat st;
    bool exists = ::lstat(file.c_str(), &st) == 0;
    std::lock_guard<std::mutex> g(g_mutex);
    if (!full && cache_matches(file, exists, st)) {
        if (!g_cache.error.empty()) {
            g_parse_error = g_cache.error;
            return ERROR_BADDB;
        }
        out = g_cache.hive;
        if (generation) *generation = g_cache.generation;
        RegScopeAccess::Pin(file, out, g_cache.generation);
        return ERROR_SUCCESS;
    }
    int64_t loaded_at = now_ns();
    if (!full && exists && S_ISREG(st.st_mode)) {
        // Through the index: the keys without reading their values.
        struct stat ist {};
        if (std::shared_ptr<const Hive> indexed = regindex::OpenIndexed(file, ist)) {
            cache_store(file, false, ist, indexed, std::string(), std::string(), loaded_at);
            if (generation) *generation = g_cache.generation;
            RegScopeAccess::Pin(file, indexed, g_cache.generation);
            out = std::move(indexed);
            return ERROR_SUCCESS;
        }
    }
    auto hive = std::make_shared<Hive>();
    std::string error;
    struct stat fst {};
    bool missing = false;
    LONG r = load_fresh(file, *hive, error, &fst, &missing);
    if (r != ERROR_SUCCESS && r != ERROR_BADDB) {
        g_parse_error = error;
        return r;
    }
    if (r == ERROR_BADDB) {
        g_parse_error = error;
        // Only a file that does not parse is remembered; a refused one is looked at again,
        // and so is one too recent to be told from a rewrite by its identity.
        if (S_ISREG(fst.st_mode) && settled(fst, loaded_at))
            cache_store(file, false, fst, nullptr, error, std::string(), loaded_at);
        return r;
    }
    if (!missing)
        if (const std::string* text = hive->SourceFile())
            regindex::SaveAfterParse(file, *text, fst);
    cache_store(file, missing, fst, hive, error, std::string(), loaded_at);
    if (generation) *generation = g_cache.generation;
    RegScopeAccess::Pin(file, hive, g_cache.generation);
    out = std::move(hive);
    return ERROR_SUCCESS;
}

// Writes `text` as the new hive file: a temporary file beside it (mode 0660, the host root's
// group), flushed, then renamed over the old one; the temporary files of writers that were
// killed before their rename go too (writers hold the lock: a dead writer's file is no
// longer being written). `st_out` describes the new file.
LONG replace_file(const std::string& file, const std::string& text, struct stat& st_out) {
    ReplaceOptions options;
    options.mode = kHostFileMode;
    options.owner = ReplaceOptions::Owner::kDirectoryGroup;
    options.status = &st_out;
    int e = SafeReplace(file, text, options);
    if (e != 0) {
        set_message(file + (e == ELOOP ? std::string(": is a symbolic link; refused")
                                       : ": " + std::string(std::strerror(e))));
        return e == ENOSPC                 ? ERROR_DISK_FULL
               : e == EACCES || e == ELOOP ? ERROR_ACCESS_DENIED
                                           : ERROR_CANTWRITE;
    }
    RemoveDeadWritersTemps(file, 0);
    return ERROR_SUCCESS;
}

// Opens and locks the writers' lock file beside the hive: never through a symbolic link,
// mode 0660 whatever the umask. -1 with `r` set when it cannot be taken.
int lock_writers(const std::string& file, LONG& r) {
    std::string path = file + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    if (fd < 0) {
        int e = errno;
        set_message(path + (e == ELOOP ? std::string(": is a symbolic link; refused")
                                       : ": " + std::string(std::strerror(e))));
        r = e == EACCES || e == ELOOP ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_message(path + ": not a regular file; refused");
        ::close(fd);
        r = ERROR_ACCESS_DENIED;
        return -1;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0660) ::fchmod(fd, 0660);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            r = ERROR_LOCK_VIOLATION;
            return -1;
        }
    }
    return fd;
}

// The hive as the file holds it, for a writer (under the writers' lock). When the index matches
// the file, the file is known to parse and only the keys the edit uses are parsed; otherwise
// the whole file is. A missing file is an empty hive.
LONG load_for_write(const std::string& file, std::shared_ptr<Hive>& hive, std::string& error,
                    size_t& size) {
    std::string bytes;
    struct stat st {};
    bool missing = false;
    LONG r = read_hive(file, bytes, st, missing, error);
    if (r != ERROR_SUCCESS) return r;
    size = bytes.size();
    if (!missing) {
        regindex::Index index;
        if (regindex::ReadIndex(regindex::IndexPath(file), index) &&
            index.id == regindex::IdentityOf(st))
            hive = regindex::BuildFromText(bytes);
    }
    if (hive) return ERROR_SUCCESS;
    hive = std::make_shared<Hive>();
    if (missing) return ERROR_SUCCESS;
    regfile::ParseOptions options;
    options.legacy_hex1 = true;
    return regfile::Load(std::move(bytes), file, *hive, error, options) ? ERROR_SUCCESS
                                                                        : ERROR_BADDB;
}

// Runs `edit` on the current hive under the writers' lock; writes the file when the edit
// succeeds and says it changed something. The parsed hive of this process is reused when the
// file is still the version it was parsed from, and the written tree becomes the new cache
// entry, so a process parses the file at most once however many writes it makes.
// `replace`: the edit starts from an empty hive (the old file is not read).
LONG modify(const std::function<LONG(Hive&, bool&)>& edit, bool replace = false) {
    // The thread's scope reads the hive as this write leaves it.
    RegScopeAccess::Drop();
    std::string file = RegHivePath();
    std::string dir = file.substr(0, file.rfind('/'));
    if (SafeMkdirs(dir) != 0) return ERROR_PATH_NOT_FOUND;
    LONG r = ERROR_SUCCESS;
    int lock = lock_writers(file, r);
    if (lock < 0) return r;
    std::shared_ptr<Hive> hive;
    bool taken = false;  // the cached tree itself, taken out of the cache for the edit
    if (replace) {
        hive = std::make_shared<Hive>();
    } else {
        struct stat st;
        bool exists = ::lstat(file.c_str(), &st) == 0;
        std::lock_guard<std::mutex> g(g_mutex);
        // A hive read through the index is not whole: the write reads the file itself.
        if (cache_matches(file, exists, st) && g_cache.hive && !regindex::IsPartial(g_cache.hive)) {
            // A version pinned by a read scope counts as a reader.
            if (g_cache.hive.use_count() == 1) {
                // Nobody else reads this tree: edit it in place.
                hive = std::const_pointer_cast<Hive>(std::move(g_cache.hive));
                g_cache.valid = false;
                taken = true;
            } else {
                hive = g_cache.hive->Clone();
            }
        }
    }
    size_t base_size = 0;  // of the file the edit starts from, when read here
    if (!hive) {
        std::string error;
        r = load_for_write(file, hive, error, base_size);
        if (r != ERROR_SUCCESS) set_message(error);
    }
    bool changed = false;
    if (r == ERROR_SUCCESS) r = edit(*hive, changed);
    if (taken && !changed) {
        // An edit that changes nothing leaves the tree as it was: the cache keeps it.
        std::lock_guard<std::mutex> g(g_mutex);
        if (!g_cache.valid) {
            g_cache.hive = std::move(hive);
            g_cache.valid = true;  // the same version: its generation stays
        }
    }
    if (r == ERROR_SUCCESS && changed) {
        regfile::WriteOptions options;
        options.marker = true;
        options.verbatim = true;  // this tree is ours alone
        options.expected_size = base_size;
        std::string text = hive->Write({}, options);
        struct stat st {};
        int64_t written_at = now_ns();
        r = replace_file(file, text, st);
        if (r == ERROR_SUCCESS) {
            // The rename moved the file's status-change time: the cache takes the file's status
            // as it stands now, when it is still the file written.
            struct stat now_st;
            std::lock_guard<std::mutex> g(g_mutex);
            if (::lstat(file.c_str(), &now_st) == 0 && now_st.st_dev == st.st_dev &&
                now_st.st_ino == st.st_ino) {
                regindex::SaveAfterWrite(file, text, now_st);
                cache_store(file, false, now_st, std::move(hive), std::string(), std::move(text),
                            written_at);
            } else {
                g_cache.valid = false;
            }
        }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return r;
}

// The path of an open handle; false for a handle that is not one of ours.
bool key_path(HKEY key, Path& out) {
    if (key == HKEY_LOCAL_MACHINE) {
        out.clear();
        return true;
    }
    auto* k = reinterpret_cast<KeyObject*>(key);
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_handles.count(k)) return false;
    out = k->path;
    return true;
}

bool is_name(const std::string& a, const char* b) { return regfile::NameEquals(a, b); }

// parent's path + subkey, in the view that `sam` asks for.
LONG full_path(HKEY parent, const char* subkey, REGSAM sam, Path& out) {
    if (!key_path(parent, out)) return ERROR_INVALID_HANDLE;
    Path rel;
    if (subkey && *subkey) {
        std::string s = subkey;
        while (!s.empty() && s.front() == '\\') s.erase(0, 1);
        if (!regfile::SplitKeyPath(s, rel)) return ERROR_BAD_PATHNAME;
    }
    if (out.size() + rel.size() > regfile::kMaxDepth) return ERROR_BAD_PATHNAME;
    for (auto& c : rel) out.push_back(std::move(c));
    if ((sam & KEY_WOW64_32KEY) && !out.empty() && is_name(out[0], "SOFTWARE") &&
        !(out.size() > 1 && is_name(out[1], "Wow6432Node")))
        out.insert(out.begin() + 1, "Wow6432Node");
    return ERROR_SUCCESS;
}

HKEY new_handle(Path path) {
    auto* k = new KeyObject;
    k->path = std::move(path);
    std::lock_guard<std::mutex> g(g_mutex);
    g_handles.insert(k);
    return reinterpret_cast<HKEY>(k);
}

enum class Need { kKey, kValues, kTree };

// The node at `p` in `hive` (null when there is none), with its subkeys, and with `need` its
// values or everything below it too. A hive read through the index makes these as they are
// asked for; when the file is not as its index says, `hive` becomes the file read in full.
// ERROR_SUCCESS, or the code of that read.
LONG find_node(std::shared_ptr<const Hive>& hive, const Path& p, Need need, const Node*& node) {
    bool sound = true;
    node = regindex::Find(hive, p, sound);
    if (sound && node && need == Need::kValues) sound = regindex::EnsureValues(hive, *node);
    if (sound && node && need == Need::kTree) sound = regindex::EnsureTree(hive, *node, p);
    if (sound) return ERROR_SUCCESS;
    RegScopeAccess::Drop();
    hive.reset();
    LONG r = snapshot(hive, nullptr, true);
    if (r != ERROR_SUCCESS) return r;
    node = hive->Find(p);
    return ERROR_SUCCESS;
}

// The node of an open key in the current hive.
LONG node_of(HKEY key, std::shared_ptr<const Hive>& hive, const Node*& node) {
    Path p;
    if (!key_path(key, p)) return ERROR_INVALID_HANDLE;
    LONG r = snapshot(hive);
    if (r != ERROR_SUCCESS) return r;
    if ((r = find_node(hive, p, Need::kValues, node)) != ERROR_SUCCESS) return r;
    return node ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LONG copy_data(const std::string& bytes, uint8_t* data, DWORD* cb) {
    DWORD need = static_cast<DWORD>(bytes.size());
    if (!data) {
        if (cb) *cb = need;
        return ERROR_SUCCESS;
    }
    if (!cb) return ERROR_INVALID_PARAMETER;
    if (*cb < need) {
        *cb = need;
        return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, bytes.data(), need);
    *cb = need;
    return ERROR_SUCCESS;
}

}  // namespace

RegReadScope::RegReadScope() {
    // Nested scopes leave the version to the outermost one.
    outermost_ = t_scope == nullptr;
    if (outermost_) t_scope = this;
}

RegReadScope::~RegReadScope() {
    if (outermost_) t_scope = nullptr;
}

void RegCheckAgain() { RegScopeAccess::Drop(); }

uint64_t RegGeneration() {
    std::shared_ptr<const Hive> hive;
    uint64_t generation = 0;
    return snapshot(hive, &generation) == ERROR_SUCCESS ? generation : 0;
}

std::string RegHivePath() { return root() + "/registry.reg"; }

std::string RegLastParseError() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_parse_error;
}

LONG RegOpenKeyEx(HKEY parent, const char* subkey, DWORD options, REGSAM sam, HKEY* out) {
    (void)options;
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    Path p;
    LONG r = full_path(parent, subkey, sam, p);
    if (r == ERROR_BAD_PATHNAME) return ERROR_FILE_NOT_FOUND;
    if (r != ERROR_SUCCESS) return r;
    std::shared_ptr<const Hive> hive;
    if ((r = snapshot(hive)) != ERROR_SUCCESS) return r;
    const Node* n = nullptr;
    if ((r = find_node(hive, p, Need::kKey, n)) != ERROR_SUCCESS) return r;
    if (!n) return ERROR_FILE_NOT_FOUND;
    // Keep the names as stored, so that the handle reports the key's own spelling.
    Path stored;
    const Node* walk = &hive->root();
    for (const auto& c : p) {
        walk = walk->children.find(c)->second.get();
        stored.push_back(walk->name);
    }
    *out = new_handle(std::move(stored));
    return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY parent, const char* subkey, REGSAM sam, HKEY* out, DWORD* disposition) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    Path p;
    LONG r = full_path(parent, subkey, sam, p);
    if (r == ERROR_BAD_PATHNAME) return ERROR_INVALID_PARAMETER;
    if (r != ERROR_SUCCESS) return r;
    bool created = false;
    std::shared_ptr<const Hive> hive;
    if ((r = snapshot(hive)) != ERROR_SUCCESS) return r;
    const Node* n = nullptr;
    if ((r = find_node(hive, p, Need::kKey, n)) != ERROR_SUCCESS) return r;
    bool exists = n != nullptr;
    hive.reset();  // so that the write can edit the cached tree in place
    if (!exists) {
        r = modify([&](Hive& h, bool& changed) {
            h.Create(p, &created);
            changed = created;
            return ERROR_SUCCESS;
        });
        if (r != ERROR_SUCCESS) return r;
    }
    if (disposition) *disposition = created ? 1 : 2;
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, regfile::JoinKeyPath(p).c_str(), 0, 0, out);
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    auto* k = reinterpret_cast<KeyObject*>(key);
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (!g_handles.erase(k)) return ERROR_INVALID_HANDLE;
    }
    delete k;
    return ERROR_SUCCESS;
}

std::string RegKeyPath(HKEY key) {
    Path p;
    return key_path(key, p) ? regfile::JoinKeyPath(p) : std::string();
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, uint8_t* data, DWORD* cb) {
    std::shared_ptr<const Hive> hive;
    const Node* n = nullptr;
    LONG r = node_of(key, hive, n);
    if (r != ERROR_SUCCESS) return r;
    auto it = n->values().find(std::string(name ? name : ""));
    if (it == n->values().end()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = it->second.type;
    return copy_data(it->second.data, data, cb);
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const uint8_t* data, DWORD cb) {
    if (!data && cb) return ERROR_INVALID_PARAMETER;
    if (name && !regfile::ValidValueName(name)) return ERROR_INVALID_PARAMETER;
    Path p;
    if (!key_path(key, p)) return ERROR_INVALID_HANDLE;
    regfile::Value v;
    v.name = name ? name : "";
    v.type = type;
    if (cb) v.data.assign(reinterpret_cast<const char*>(data), cb);
    return modify([&](Hive& h, bool& changed) {
        Node* n = h.Find(p);
        if (!n) return ERROR_KEY_DELETED;
        n->values().Set(v);  // a value set again keeps its place
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, const char* name) {
    Path p;
    if (!key_path(key, p)) return ERROR_INVALID_HANDLE;
    std::string nm = name ? name : "";
    return modify([&](Hive& h, bool& changed) {
        Node* n = h.Find(p);
        if (!n) return ERROR_KEY_DELETED;
        changed = n->values().erase(nm) > 0;
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LONG RegDeleteKey(HKEY parent, const char* subkey) {
    Path p;
    LONG r = full_path(parent, subkey, 0, p);
    if (r == ERROR_BAD_PATHNAME) return ERROR_FILE_NOT_FOUND;
    if (r != ERROR_SUCCESS) return r;
    if (p.empty()) return ERROR_ACCESS_DENIED;  // the hive's root stays
    return modify([&](Hive& h, bool& changed) {
        changed = h.Remove(p);
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* cch) {
    if (!name || !cch) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const Hive> hive;
    const Node* n = nullptr;
    LONG r = node_of(key, hive, n);
    if (r != ERROR_SUCCESS) return r;
    if (index >= n->children.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& s = std::next(n->children.begin(), index)->second->name;
    if (s.size() >= *cch) return ERROR_MORE_DATA;
    std::memcpy(name, s.c_str(), s.size() + 1);
    *cch = static_cast<DWORD>(s.size());
    return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* cch, DWORD* type, uint8_t* data,
                  DWORD* cb) {
    if (!name || !cch) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const Hive> hive;
    const Node* n = nullptr;
    LONG r = node_of(key, hive, n);
    if (r != ERROR_SUCCESS) return r;
    if (index >= n->values().size()) return ERROR_NO_MORE_ITEMS;
    const regfile::Value& v = std::next(n->values().begin(), index)->second;
    if (v.name.size() >= *cch) {
        if (cb) copy_data(v.data, nullptr, cb);
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, v.name.c_str(), v.name.size() + 1);
    *cch = static_cast<DWORD>(v.name.size());
    if (type) *type = v.type;
    return copy_data(v.data, data, cb);
}

LONG RegQueryInfoKey(HKEY key, DWORD* subkeys, DWORD* max_subkey_len, DWORD* values,
                     DWORD* max_value_name_len, DWORD* max_value_len) {
    std::shared_ptr<const Hive> hive;
    const Node* n = nullptr;
    LONG r = node_of(key, hive, n);
    if (r != ERROR_SUCCESS) return r;
    size_t msk = 0, mvn = 0, mvl = 0;
    for (const auto& [k, c] : n->children) msk = std::max(msk, c->name.size());
    for (const auto& [k, v] : n->values()) {
        mvn = std::max(mvn, v.name.size());
        mvl = std::max(mvl, v.data.size());
    }
    if (subkeys) *subkeys = static_cast<DWORD>(n->children.size());
    if (max_subkey_len) *max_subkey_len = static_cast<DWORD>(msk);
    if (values) *values = static_cast<DWORD>(n->values().size());
    if (max_value_name_len) *max_value_name_len = static_cast<DWORD>(mvn);
    if (max_value_len) *max_value_len = static_cast<DWORD>(mvl);
    return ERROR_SUCCESS;
}

namespace {

// Parses registry text and applies its edits to the hive in one write (`replace`: to an empty
// hive). `skipped` (lenient parse): the lines left out; a text with nothing to apply writes
// nothing.
LONG import_text(const std::string& text, const std::string& label, std::string& error,
                 std::vector<std::string>* skipped = nullptr, bool replace = false) {
    std::vector<regfile::Edit> edits;
    regfile::ParseOptions options;
    options.lenient = skipped != nullptr;
    if (skipped) skipped->clear();
    if (!regfile::Parse(text, label, edits, error, options, skipped)) {
        set_message(error);
        return ERROR_BADDB;
    }
    if (skipped && edits.empty()) return ERROR_SUCCESS;
    LONG r = modify(
        [&](Hive& h, bool& changed) {
            for (const auto& e : edits) h.Apply(e);
            changed = true;
            return ERROR_SUCCESS;
        },
        replace);
    if (r != ERROR_SUCCESS) error = RegLastParseError();
    return r;
}

}  // namespace

LONG RegImportText(const std::string& text, const std::string& label, std::string& error) {
    return import_text(text, label, error);
}

LONG RegImportTextLenient(const std::string& text, const std::string& label,
                          std::vector<std::string>& skipped, std::string& error) {
    return import_text(text, label, error, &skipped);
}

LONG RegReplaceText(const std::string& text, const std::string& label, std::string& error) {
    return import_text(text, label, error, nullptr, true);
}

LONG RegExportText(const std::string& key_path, std::string& out, bool export_form) {
    Path p;
    std::string k = key_path;
    while (!k.empty() && k.front() == '\\') k.erase(0, 1);
    if (!regfile::SplitKeyPath(k, p)) return ERROR_FILE_NOT_FOUND;
    std::shared_ptr<const Hive> hive;
    LONG r = snapshot(hive);
    if (r != ERROR_SUCCESS) return r;
    const Node* n = nullptr;
    if ((r = find_node(hive, p, Need::kTree, n)) != ERROR_SUCCESS) return r;
    if (!n) return ERROR_FILE_NOT_FOUND;
    regfile::WriteOptions options;
    options.export_form = export_form;
    out = hive->Write(p, options);
    return ERROR_SUCCESS;
}

LONG RegReadText(HKEY key, const char* name, DWORD capacity, std::string& out) {
    std::string buffer(capacity + 1, '\0');
    DWORD cb = capacity;
    DWORD type = 0;
    LONG rc = RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(buffer.data()), &cb);
    if (rc != ERROR_SUCCESS) return rc;
    out.assign(buffer.data(), strnlen(buffer.data(), cb));
    return ERROR_SUCCESS;
}

LONG RegReadNumber(HKEY key, const char* name, uint32_t* value) {
    uint32_t buffer = 0;
    DWORD cb = sizeof buffer;
    DWORD type = 0;
    LONG rc = RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(&buffer), &cb);
    if (rc == ERROR_SUCCESS) *value = buffer;
    return rc;
}

}  // namespace host

// Closes a handle that the library handed out.
LONG RegCloseKey(HKEY key) { return host::RegCloseKey(key); }
