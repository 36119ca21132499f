#include "platform/kernel_objects.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/lifetime.h"

namespace host {
namespace detail {
namespace {

constexpr uint32_t kTypeMutex = 1;
constexpr uint32_t kTypeMapping = 2;
constexpr char kMagic[8] = {'T', 'S', 'C', 'K', 'O', 'B', 'J', '2'};
constexpr const char* kShmBase = "/dev/shm";

// The first 64 bytes of every object file; the object's data follows.
struct Header {
    char magic[8];
    uint32_t type;
    uint32_t flags;  // kCreatorKeepsName
    uint64_t size;   // bytes of data after the header
    uint8_t unused[40];
};
static_assert(sizeof(Header) == 64, "the data starts 64-byte aligned");

constexpr size_t kHeaderSize = sizeof(Header);

// The object's name belongs to its creator (see NamedMapping::CreateKeptByCreator).
constexpr uint32_t kCreatorKeepsName = 1;

int RetryFlock(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// "Global\X" and "Local\X" are distinct; a name without either prefix is a Local name.
// Bytes other than letters, digits, '_', '-' and a '.' that does not come first are written as
// %XX, so that no name can leave the directory.
DWORD EscapeName(const std::string& name, std::string& out) {
    std::string full = name;
    if (full.rfind("Global\\", 0) != 0 && full.rfind("Local\\", 0) != 0) full = "Local\\" + name;
    size_t prefix = full.find('\\') + 1;
    if (prefix == full.size()) return ERROR_INVALID_NAME;
    if (full.find('\\', prefix) != std::string::npos) return ERROR_INVALID_NAME;
    out.clear();
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < full.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(full[i]);
        if (c == 0) return ERROR_INVALID_NAME;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    return ERROR_SUCCESS;
}

// The object directory of a host root whose directory has the given identity.
std::string DirectoryFor(const struct stat& root_st) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s/tsc-%llx-%llx", kShmBase,
                  static_cast<unsigned long long>(root_st.st_dev),
                  static_cast<unsigned long long>(root_st.st_ino));
    return buf;
}

// The open object directory of one host root. Kept per process while the host root stays
// the same; objects keep a reference for their own clean-up.
struct Directory {
    std::string root;  // the host root's path it was made for
    std::string path;
    int fd = -1;
    ~Directory() {
        if (fd >= 0) ::close(fd);
    }
    // Removed by the last object's clean-up (or by hand): a new one must be looked up.
    bool Gone() const {
        struct stat st;
        return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
    }
};

using DirectoryRef = std::shared_ptr<Directory>;

// The cached directory; made on first use (also from static constructors) and never
// destroyed, so that objects closed during exit still find it.
struct DirectoryCache {
    std::mutex mutex;
    DirectoryRef directory;
};
DirectoryCache* g_cache = nullptr;

// At dlclose: the cached directory goes (objects still open keep their own reference).
void FreeCacheAtUnload() {
    delete g_cache;
    g_cache = nullptr;
}

DirectoryCache& Cache() {
    static DirectoryCache* cache =
        (host::AtUnload(FreeCacheAtUnload), g_cache = new DirectoryCache());
    return *cache;
}

// Checks the directory behind fd and makes our own one right. ERROR_SUCCESS when it may be
// used.
DWORD CheckDirectory(int fd, const struct stat& root_st) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (st.st_uid == ::geteuid()) {
        if (st.st_gid != root_st.st_gid &&
            ::fchown(fd, static_cast<uid_t>(-1), root_st.st_gid) == 0) {
            st.st_gid = root_st.st_gid;
        }
        // Owner and group only, whatever the umask; setgid so every object takes the group.
        if ((st.st_mode & 07777) != 02770 && ::fchmod(fd, 02770) == 0) st.st_mode = S_IFDIR | 02770;
        if ((st.st_mode & 07) != 0) return ERROR_ACCESS_DENIED;
        return ERROR_SUCCESS;
    }
    // Somebody else's: only a member of the host root's group (or root) can have given it that
    // group, and it must be closed to others.
    if (st.st_gid != root_st.st_gid || (st.st_mode & 07) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The object directory of the current host root, created when create is set. Missing host
// root: ERROR_PATH_NOT_FOUND (create) or ERROR_FILE_NOT_FOUND; missing directory without
// create: ERROR_FILE_NOT_FOUND. refresh drops a cached directory that has been removed.
DWORD GetDirectory(bool create, bool refresh, DirectoryRef& out) {
    std::string root_path = root();
    DirectoryCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    DirectoryRef& cached = cache.directory;
    if (cached != nullptr && cached->root == root_path && !(refresh && cached->Gone())) {
        out = cached;
        return ERROR_SUCCESS;
    }
    struct stat root_st;
    if (::stat(root_path.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
        return create ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    }
    auto dir = std::make_shared<Directory>();
    dir->root = root_path;
    dir->path = DirectoryFor(root_st);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (create && ::mkdir(dir->path.c_str(), 0770) != 0 && errno != EEXIST) {
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        }
        dir->fd = ::open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir->fd >= 0) break;
        if (errno != ENOENT)
            return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
        if (!create) return ERROR_FILE_NOT_FOUND;
        // Removed between our mkdir and open by the clean-up of another process: again.
    }
    if (dir->fd < 0) return ERROR_PATH_NOT_FOUND;
    DWORD err = CheckDirectory(dir->fd, root_st);
    if (err != ERROR_SUCCESS) return err;
    cached = dir;
    out = std::move(dir);
    return ERROR_SUCCESS;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With the exclusive flock of fd held: removes the name when it still names fd's file (nobody
// else can change what it names meanwhile: a remover needs this very flock, and a creator
// cannot link over an existing name). Then removes the directory when it has become empty.
void RemoveIfNamed(const Directory& dir, const std::string& file, int fd) {
    struct stat mine, named;
    if (::fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
        ::fstatat(dir.fd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(mine, named)) {
        ::unlinkat(dir.fd, file.c_str(), 0);
        // The directory goes with its last object (a tmpfs directory's size counts its
        // entries: 40 bytes when empty). Removing it fails anyway while it has entries.
        struct stat ds;
        if (::fstat(dir.fd, &ds) == 0 && ds.st_size <= 40) ::rmdir(dir.path.c_str());
    }
}

// Takes the exclusive flock of fd when nobody else holds the file, then removes the name as
// RemoveIfNamed does. False when the lock is not free (errno tells why).
bool RemoveIfUnheld(const Directory& dir, const std::string& file, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    RemoveIfNamed(dir, file, fd);
    return true;
}

std::mutex g_leak_mutex;
std::vector<KernelObject*>* g_leaked = nullptr;

// This process's id, kept up to date across fork (the C library no longer caches it).
std::atomic<pid_t> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
pid_t ThisProcess() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, ForgetPid); });
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

}  // namespace

class KernelObject {
  public:
    KernelObject(DirectoryRef dir, std::string file, int fd)
        : dir_(std::move(dir)), file_(std::move(file)), fd_(fd), pid_(ThisProcess()) {}

    ~KernelObject() { Close(); }

    // Drops this handle; the last handle of the object removes its file.
    void Close() {
        if (base_ != nullptr) ::munmap(base_, length_);
        base_ = nullptr;
        if (fd_ < 0) return;
        int fd = fd_;
        fd_ = -1;
        if (lockless_ || ThisProcess() != pid_) {
            // A handle without a lock (its object's name is its creator's), or one inherited
            // through fork (the open file is shared with the parent, whose lock must stay):
            // only this process's descriptor goes.
            ::close(fd);
            return;
        }
        // Nobody else holds the object: it goes away with this handle. (A failed attempt
        // drops our shared lock, which we give up anyway.)
        RemoveIfUnheld(*dir_, file_, fd);
        ::close(fd);
    }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // Checks the header of an opened file (st: its status; known: the header when it has
    // been read already) and maps it when asked.
    DWORD Attach(uint32_t type, const struct stat& st, bool map, const Header* known = nullptr) {
        if (st.st_size < static_cast<off_t>(kHeaderSize)) return ERROR_INVALID_DATA;
        Header h;
        if (known != nullptr) {
            h = *known;
            if (map) {
                DWORD err = Map(static_cast<size_t>(st.st_size));
                if (err != ERROR_SUCCESS) return err;
            }
        } else if (map) {
            DWORD err = Map(static_cast<size_t>(st.st_size));
            if (err != ERROR_SUCCESS) return err;
            std::memcpy(&h, base_, sizeof h);
        } else if (::pread(fd_, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
            return ERROR_INVALID_DATA;
        }
        if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return ERROR_INVALID_DATA;
        if (h.type != type) return ERROR_INVALID_HANDLE;
        if (h.size > static_cast<uint64_t>(st.st_size) - kHeaderSize) return ERROR_INVALID_DATA;
        size_ = static_cast<size_t>(h.size);
        creator_keeps_name_ = (h.flags & kCreatorKeepsName) != 0;
        return ERROR_SUCCESS;
    }

    // Fills a new anonymous file: header and zeroed data, the memory reserved up front so that
    // a full tmpfs fails here and not later on a page fault.
    DWORD Initialise(uint32_t type, size_t size, bool map, uint32_t flags) {
        if (size > SIZE_MAX - kHeaderSize - 4096) return ERROR_NOT_ENOUGH_MEMORY;
        size_t total = kHeaderSize + size;
        int rc;
        do {
            rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(total));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno == ENOSPC || errno == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
            if (errno != EOPNOTSUPP || ::ftruncate(fd_, static_cast<off_t>(total)) != 0) {
                return ErrorFromErrno(errno);
            }
        }
        Header h{};
        std::memcpy(h.magic, kMagic, sizeof kMagic);
        h.type = type;
        h.flags = flags;
        h.size = size;
        if (::pwrite(fd_, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
            return ErrorFromErrno(errno);
        }
        size_ = size;
        return map ? Map(total) : ERROR_SUCCESS;
    }

    // Gives the anonymous file its name. ERROR_ALREADY_EXISTS when the name is taken,
    // ERROR_PATH_NOT_FOUND when the directory has gone meanwhile.
    DWORD Publish() {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        if (::linkat(AT_FDCWD, proc, dir_->fd, file_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return ERROR_SUCCESS;
        }
        if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
        if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
        return ErrorFromErrno(errno);
    }

    bool creator_keeps_name() const { return creator_keeps_name_; }
    void SetLockless() { lockless_ = true; }
    void SetLocked() { lockless_ = false; }

    void* data() const {
        return base_ == nullptr ? nullptr : static_cast<char*>(base_) + kHeaderSize;
    }
    const DirectoryRef& directory() const { return dir_; }
    size_t data_size() const { return size_; }
    int fd() const { return fd_; }

    // Keeps the object mapped and held until the process ends.
    static void Leak(std::unique_ptr<KernelObject> object) {
        std::lock_guard<std::mutex> guard(g_leak_mutex);
        if (g_leaked == nullptr) g_leaked = new std::vector<KernelObject*>();
        g_leaked->push_back(object.release());
    }

  private:
    DWORD Map(size_t length) {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED)
            return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
        base_ = p;
        length_ = length;
        return ERROR_SUCCESS;
    }

    DirectoryRef dir_;
    std::string file_;
    int fd_;
    pid_t pid_;
    bool lockless_ = false;  // holds no lock: the name is its creator's (kCreatorKeepsName)
    bool creator_keeps_name_ = false;
    void* base_ = nullptr;
    size_t length_ = 0;
    size_t size_ = 0;
};

namespace {

constexpr DWORD kLookAgain = 0xFFFFFFFF;

// Takes the shared flock of an opened object file when some process holds it. A file that
// nobody holds is stale: it is removed and counts as missing. kLookAgain when the file lost
// its name while we waited for the lock.
DWORD TakeHold(const Directory& dir, const std::string& file, int fd, struct stat& st) {
    if (RemoveIfUnheld(dir, file, fd)) return ERROR_FILE_NOT_FOUND;
    if (errno != EWOULDBLOCK || RetryFlock(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0) {
        return ErrorFromErrno(errno);
    }
    if (st.st_nlink == 0) return kLookAgain;  // its last holder removed it meanwhile
    return ERROR_SUCCESS;
}

using Initialiser = DWORD (*)(void* data);

// Opens an existing object in dir. ERROR_FILE_NOT_FOUND when there is none. The header is
// read first (it never changes once the object has its name): the handle of an object whose
// name its creator keeps takes no lock, unless `hold` asks for one (a creator that found the
// name taken must tell a stale object from a live one).
DWORD OpenIn(const DirectoryRef& dir, const std::string& file, uint32_t type, bool map,
             std::unique_ptr<KernelObject>& out, bool hold = false) {
    for (;;) {
        int fd = ::openat(dir->fd, file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
        auto object = std::make_unique<KernelObject>(dir, file, fd);
        // Until the lock is held, closing the handle must not look for the last holder.
        object->SetLockless();
        // A handle that maps the object reads the header from its mapping; one that does not
        // reads it now.
        Header h;
        bool known = !map && ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
                     std::memcmp(h.magic, kMagic, sizeof kMagic) == 0;
        bool keep_lockless = known && (h.flags & kCreatorKeepsName) != 0 && !hold;
        struct stat st {};
        if (keep_lockless) {
            // Its creator gave the file its full size before it had a name; the size is not
            // looked at again (whoever could shrink it could as well do so after this look).
            if (h.size > static_cast<uint64_t>(INT64_MAX) - kHeaderSize) return ERROR_INVALID_DATA;
            st.st_size = static_cast<off_t>(kHeaderSize + h.size);
        } else {
            DWORD err = TakeHold(*dir, file, fd, st);
            if (err == kLookAgain) continue;
            if (err != ERROR_SUCCESS) return err;
            object->SetLocked();
        }
        DWORD err = object->Attach(type, st, map, known ? &h : nullptr);
        if (err != ERROR_SUCCESS) return err;  // the object's destructor lets it go
        if (!keep_lockless && !hold && object->creator_keeps_name()) {
            ::flock(fd, LOCK_UN);  // mapped, and found to be such an object only now
            object->SetLockless();
        }
        out = std::move(object);
        return ERROR_SUCCESS;
    }
}

DWORD OpenObject(const std::string& name, uint32_t type, bool map,
                 std::unique_ptr<KernelObject>& out) {
    std::string file;
    DWORD err = EscapeName(name, file);
    if (err != ERROR_SUCCESS) return err;
    DirectoryRef dir;
    err = GetDirectory(false, false, dir);
    if (err != ERROR_SUCCESS) return err;
    err = OpenIn(dir, file, type, map, out);
    if (err != ERROR_FILE_NOT_FOUND || !dir->Gone()) return err;
    // The cached directory was removed with its last object: a new one may hold the name.
    err = GetDirectory(false, true, dir);
    if (err != ERROR_SUCCESS) return err;
    return OpenIn(dir, file, type, map, out);
}

DWORD CreateObject(const std::string& name, uint32_t type, size_t size, Initialiser init, bool map,
                   std::unique_ptr<KernelObject>& out, bool& existed, uint32_t flags = 0) {
    existed = false;
    std::string file;
    DWORD err = EscapeName(name, file);
    if (err != ERROR_SUCCESS) return err;
    // The new object is built first (most creations are of new names) and only given up
    // when the name turns out to be taken.
    bool refresh = false;
    std::unique_ptr<KernelObject> fresh;
    for (int attempt = 0; attempt < 16; ++attempt) {
        DirectoryRef dir;
        err = GetDirectory(true, refresh, dir);
        if (err != ERROR_SUCCESS) return err;
        refresh = true;
        if (fresh != nullptr && fresh->directory() != dir) fresh.reset();
        if (fresh == nullptr) {
            int fd = ::openat(dir->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // the directory went meanwhile
                return ErrorFromErrno(errno);
            }
            // Owner and group only, whatever the umask; the directory gives the group. The
            // shared lock is there before the file has a name.
            if (::fchmod(fd, 0660) != 0 || RetryFlock(fd, LOCK_SH) != 0) {
                err = ErrorFromErrno(errno);
                ::close(fd);
                return err;
            }
            fresh = std::make_unique<KernelObject>(dir, file, fd);
            err = fresh->Initialise(type, size, map || init != nullptr, flags);
            if (err == ERROR_SUCCESS && init != nullptr) err = init(fresh->data());
            if (err != ERROR_SUCCESS) return err;  // never named: it goes with its descriptor
        }
        err = fresh->Publish();
        if (err == ERROR_SUCCESS) {
            out = std::move(fresh);
            return ERROR_SUCCESS;
        }
        if (err == ERROR_PATH_NOT_FOUND) continue;
        if (err != ERROR_ALREADY_EXISTS) return err;
        refresh = false;
        std::unique_ptr<KernelObject> object;
        err = OpenIn(dir, file, type, map, object, true);
        if (err == ERROR_FILE_NOT_FOUND) continue;  // it was stale, or went meanwhile
        if (err != ERROR_SUCCESS) return err;
        if (object->data_size() < size) return ERROR_INVALID_PARAMETER;
        existed = true;
        out = std::move(object);
        return ERROR_SUCCESS;
    }
    return ERROR_SHARING_VIOLATION;  // the name kept changing under us
}

// The named mutex's memory: robust, recursive and process-shared.
DWORD InitialiseMutex(void* data) {
    return InitSharedMutex(static_cast<pthread_mutex_t*>(data), true);
}

// The thread id of the mutex's owner, 0 when free.
pid_t OwnerOf(pthread_mutex_t* m) {
    int owner = __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED);
    return static_cast<pid_t>(owner & 0x3fffffff);  // the kernel's owner-died bits stripped
}

bool ThreadOfThisProcess(pid_t tid) {
    return tid != 0 && ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

}  // namespace
}  // namespace detail

DWORD InitSharedMutex(pthread_mutex_t* mutex, bool recursive) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0 && recursive) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? ERROR_SUCCESS : ErrorFromErrno(rc);
}

void RemoveStaleObjects() {
    detail::DirectoryRef dir;
    if (detail::GetDirectory(false, true, dir) != ERROR_SUCCESS) return;
    int list_fd = ::openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* d = ::fdopendir(list_fd);
    if (d == nullptr) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        int fd = ::openat(dir->fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // Every holder holds the shared lock, and a new object has it before its name.
        detail::RemoveIfUnheld(*dir, name, fd);
        ::close(fd);
    }
}

std::string KernelObjectDirectory() {
    struct stat st;
    if (::stat(root().c_str(), &st) != 0) return "";
    return detail::DirectoryFor(st);
}

std::string KernelObjectPath(const std::string& name) {
    std::string file;
    if (detail::EscapeName(name, file) != ERROR_SUCCESS) return "";
    std::string dir = KernelObjectDirectory();
    if (dir.empty()) return "";
    return dir + "/" + file;
}

// ---- NamedMutex ----

NamedMutex::NamedMutex(std::unique_ptr<detail::KernelObject> object)
    : object_(std::move(object)), mutex_(object_->data()) {}

DWORD NamedMutex::Open(const std::string& name, std::unique_ptr<NamedMutex>& out) {
    std::unique_ptr<detail::KernelObject> object;
    DWORD err = detail::OpenObject(name, detail::kTypeMutex, true, object);
    if (err != ERROR_SUCCESS) return err;
    if (object->data_size() < sizeof(pthread_mutex_t)) return ERROR_INVALID_DATA;
    out.reset(new NamedMutex(std::move(object)));
    return ERROR_SUCCESS;
}

DWORD NamedMutex::Create(const std::string& name, std::unique_ptr<NamedMutex>& out,
                         bool* already_existed) {
    std::unique_ptr<detail::KernelObject> object;
    bool existed = false;
    DWORD err = detail::CreateObject(name, detail::kTypeMutex, sizeof(pthread_mutex_t),
                                     detail::InitialiseMutex, true, object, existed);
    if (already_existed != nullptr) *already_existed = existed;
    if (err != ERROR_SUCCESS) return err;
    out.reset(new NamedMutex(std::move(object)));
    return ERROR_SUCCESS;
}

DWORD NamedMutex::Wait(DWORD timeout_ms) {
    auto* m = static_cast<pthread_mutex_t*>(mutex_);
    int rc;
    if (timeout_ms == INFINITE) {
        rc = pthread_mutex_lock(m);
    } else if (timeout_ms == 0) {
        rc = pthread_mutex_trylock(m);
    } else {
        // ThreadSanitizer's runtime does not know pthread_mutex_clocklock and would take
        // the lock as never taken; its builds wait against the real-time clock instead.
#if defined(__SANITIZE_THREAD__)
        constexpr clockid_t kClock = CLOCK_REALTIME;
#else
        constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
        struct timespec until;
        clock_gettime(kClock, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
#if defined(__SANITIZE_THREAD__)
        rc = pthread_mutex_timedlock(m, &until);
#else
        rc = pthread_mutex_clocklock(m, kClock, &until);
#endif
    }
    switch (rc) {
        case 0:
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            // The previous owner died holding it: the caller owns it now.
            pthread_mutex_consistent(m);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            SetLastError(ErrorFromErrno(rc));
            return WAIT_FAILED;
    }
}

bool NamedMutex::Release() {
    auto* m = static_cast<pthread_mutex_t*>(mutex_);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports an unlock by a thread that does not hold the mutex before the
    // mutex can refuse it, so its builds refuse such a thread first.
    if (detail::OwnerOf(m) != static_cast<pid_t>(::syscall(SYS_gettid))) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
#endif
    // A robust mutex checks its owner itself: any thread but the owner gets EPERM and the
    // mutex stays as it is.
    if (pthread_mutex_unlock(m) == 0) return true;
    SetLastError(ERROR_NOT_OWNER);
    return false;
}

pid_t NamedMutex::OwnerThread() const {
    return detail::OwnerOf(static_cast<pthread_mutex_t*>(mutex_));
}

NamedMutex::~NamedMutex() {
    if (object_ == nullptr) return;
    auto* m = static_cast<pthread_mutex_t*>(mutex_);
    if (detail::ThreadOfThisProcess(detail::OwnerOf(m))) {
        // The mutex sits on its owner's robust list: unmapping it now would leave the list
        // pointing at unmapped memory.
        detail::KernelObject::Leak(std::move(object_));
    }
}

// ---- NamedMapping ----

NamedMapping::NamedMapping(std::unique_ptr<detail::KernelObject> object, void* data, size_t size)
    : object_(std::move(object)), data_(data), size_(size) {}

NamedMapping::~NamedMapping() = default;

int NamedMapping::descriptor() const { return object_->fd(); }

size_t NamedMapping::data_offset() { return detail::kHeaderSize; }

DWORD NamedMapping::Create(const std::string& name, size_t size, std::unique_ptr<NamedMapping>& out,
                           bool* already_existed, bool map) {
    return CreateWithFlags(name, size, out, already_existed, map, 0);
}

DWORD NamedMapping::CreateKeptByCreator(const std::string& name, size_t size,
                                        std::unique_ptr<NamedMapping>& out, bool* already_existed) {
    return CreateWithFlags(name, size, out, already_existed, false, detail::kCreatorKeepsName);
}

DWORD NamedMapping::CreateWithFlags(const std::string& name, size_t size,
                                    std::unique_ptr<NamedMapping>& out, bool* already_existed,
                                    bool map, uint32_t flags) {
    if (already_existed != nullptr) *already_existed = false;
    if (size == 0) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<detail::KernelObject> object;
    bool existed = false;
    DWORD err = detail::CreateObject(name, detail::kTypeMapping, size, nullptr, map, object,
                                     existed, flags);
    if (already_existed != nullptr) *already_existed = existed;
    if (err != ERROR_SUCCESS) return err;
    void* data = object->data();
    size_t have = object->data_size();
    out.reset(new NamedMapping(std::move(object), data, have));
    return ERROR_SUCCESS;
}

DWORD NamedMapping::Open(const std::string& name, std::unique_ptr<NamedMapping>& out, bool map) {
    std::unique_ptr<detail::KernelObject> object;
    DWORD err = detail::OpenObject(name, detail::kTypeMapping, map, object);
    if (err != ERROR_SUCCESS) return err;
    void* data = object->data();
    size_t have = object->data_size();
    out.reset(new NamedMapping(std::move(object), data, have));
    return ERROR_SUCCESS;
}

}  // namespace host
