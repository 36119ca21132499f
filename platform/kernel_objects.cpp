#include "platform/kernel_objects.h"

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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/kernel_objects_internal.h"
#include "platform/thread_ids.h"

namespace host {
namespace detail {
namespace {

constexpr uint32_t kTypeMutex = 1;
constexpr uint32_t kTypeMapping = 2;
constexpr char kMagic[8] = {'T', 'S', 'C', 'K', 'O', 'B', 'J', '2'};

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

std::mutex g_leak_mutex;
std::vector<KernelObject*>* g_leaked = nullptr;

// This process's id, kept up to date across fork (the C library no longer caches it).
pid_t ThisProcess() { return ThisProcessId(); }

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
    err = GetDirectory(false, dir);
    if (err != ERROR_SUCCESS) return err;
    err = OpenIn(dir, file, type, map, out);
    if (err != ERROR_FILE_NOT_FOUND || !dir->Gone()) return err;
    // The cached directory was removed meanwhile: a new one may hold the name.
    dir->Recheck();
    err = GetDirectory(false, dir);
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
    std::unique_ptr<KernelObject> fresh;
    for (int attempt = 0; attempt < 16; ++attempt) {
        DirectoryRef dir;
        err = GetDirectory(true, dir);
        if (err != ERROR_SUCCESS) return err;
        if (fresh != nullptr && fresh->directory() != dir) fresh.reset();
        if (fresh == nullptr) {
            int fd = ::openat(dir->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
            if (fd < 0) {
                if (errno == ENOENT) {  // the directory went meanwhile
                    dir->Recheck();
                    continue;
                }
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
        if (err == ERROR_PATH_NOT_FOUND) {
            dir->Recheck();
            continue;
        }
        if (err != ERROR_ALREADY_EXISTS) return err;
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
    return tid != 0 && ::syscall(SYS_tgkill, ThisProcessId(), tid, 0) == 0;
}

// Whether the object's file still has its name (an unreadable status counts as named).
bool StillNamed(const KernelObject& object) {
    struct stat st;
    return ::fstat(object.fd(), &st) != 0 || st.st_nlink > 0;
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

std::string KernelObjectPath(const std::string& name) {
    std::string file;
    if (detail::EscapeName(name, file) != ERROR_SUCCESS) return "";
    std::string dir = KernelObjectDirectory();
    if (dir.empty()) return "";
    return dir + "/" + file;
}

// ---- NamedMutex ----

NamedMutex::NamedMutex(std::string name, std::unique_ptr<detail::KernelObject> object)
    : name_(std::move(name)) {
    mutexes_[0] = static_cast<pthread_mutex_t*>(object->data());
    objects_[0] = std::move(object);
    count_.store(1, std::memory_order_release);
}

DWORD NamedMutex::Open(const std::string& name, std::unique_ptr<NamedMutex>& out) {
    std::unique_ptr<detail::KernelObject> object;
    DWORD err = detail::OpenObject(name, detail::kTypeMutex, true, object);
    if (err != ERROR_SUCCESS) return err;
    if (object->data_size() < sizeof(pthread_mutex_t)) return ERROR_INVALID_DATA;
    out.reset(new NamedMutex(name, std::move(object)));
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
    out.reset(new NamedMutex(name, std::move(object)));
    return ERROR_SUCCESS;
}

pthread_mutex_t* NamedMutex::Mine(bool* owned) {
    const pid_t me = ThisThreadId();
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (detail::OwnerOf(mutexes_[i]) == me) {
            if (owned != nullptr) *owned = true;
            return mutexes_[i];
        }
    }
    if (owned != nullptr) *owned = false;
    return mutexes_[n - 1];
}

DWORD NamedMutex::Wait(DWORD timeout_ms) { return Rounds(timeout_ms, 0); }

DWORD NamedMutex::Rounds(DWORD timeout_ms, int first_round) {
    // ThreadSanitizer's runtime does not know pthread_mutex_clocklock and would take
    // the lock as never taken; its builds wait against the real-time clock instead.
#if defined(__SANITIZE_THREAD__)
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    struct timespec until {};
    if (timeout_ms != INFINITE && timeout_ms != 0) {
        clock_gettime(kClock, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
    }
    for (int round = first_round;; ++round) {
        bool owned = false;
        pthread_mutex_t* m = Mine(&owned);
        int rc;
        if (timeout_ms == INFINITE) {
            rc = pthread_mutex_lock(m);
        } else if (timeout_ms == 0) {
            rc = pthread_mutex_trylock(m);
        } else {
#if defined(__SANITIZE_THREAD__)
            rc = pthread_mutex_timedlock(m, &until);
#else
            rc = pthread_mutex_clocklock(m, kClock, &until);
#endif
        }
        if (rc == EBUSY || rc == ETIMEDOUT) return WAIT_TIMEOUT;
        if (owned && rc == 0) return WAIT_OBJECT_0;  // taken again by its owner
        DWORD result = Taken(m, rc, round > 0 || NameCheckDue(), round);
        if (result != kMoved) return result;
    }
}

DWORD NamedMutex::Taken(pthread_mutex_t* m, int rc, bool look, int round) {
    DWORD result;
    switch (rc) {
        case 0:
            result = WAIT_OBJECT_0;
            break;
        case EOWNERDEAD:
            // The previous owner died holding it: the caller owns it now.
            pthread_mutex_consistent(m);
            result = WAIT_ABANDONED;
            break;
        default:
            SetLastError(ErrorFromErrno(rc));
            return WAIT_FAILED;
    }
    // Nothing but the close of the last handle removes the name of a mutex, and it has none
    // left then: a name removed while the mutex is held was removed from outside (the
    // clean-up of a user's IPC objects at logout, or a hand). Processes that open the name
    // from now on make and use a new mutex under it; this handle moves to that one too, so
    // that one name never stands for two mutexes. The name is looked at once per
    // kNameCheckMs, and always again after a move.
    if (!look) return result;
    detail::KernelObject* current = nullptr;
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (mutexes_[i] == m) current = objects_[i].get();
    }
    if (current == nullptr || detail::StillNamed(*current)) return result;
    std::unique_ptr<detail::KernelObject> next;
    bool existed = false;
    DWORD err = round < 8 ? detail::CreateObject(name_, detail::kTypeMutex, sizeof(pthread_mutex_t),
                                                 detail::InitialiseMutex, true, next, existed)
                          : ERROR_SHARING_VIOLATION;
    pthread_mutex_unlock(m);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);  // fail closed: the mutex others use could not be found
        return WAIT_FAILED;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Another thread of this process may have moved on first: then `next` goes.
    const int have = count_.load(std::memory_order_relaxed);
    if (objects_[have - 1].get() == current) {
        if (have == kMaxObjects) {
            // The name was taken away too often under this handle: fail closed.
            SetLastError(ERROR_SHARING_VIOLATION);
            return WAIT_FAILED;
        }
        mutexes_[have] = static_cast<pthread_mutex_t*>(next->data());
        objects_[have] = std::move(next);
        count_.store(have + 1, std::memory_order_release);
    }
    return kMoved;
}

bool NamedMutex::ReleaseSlow() {
    bool owned = false;
    auto* m = Mine(&owned);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports an unlock by a thread that does not hold the mutex before the
    // mutex can refuse it, so its builds refuse such a thread first.
    if (!owned) {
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
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        pid_t owner = detail::OwnerOf(mutexes_[i]);
        if (owner != 0) return owner;
    }
    return 0;
}

NamedMutex::~NamedMutex() {
    const int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        auto& object = objects_[i];
        if (object == nullptr) continue;
        auto* m = static_cast<pthread_mutex_t*>(object->data());
        if (detail::ThreadOfThisProcess(detail::OwnerOf(m))) {
            // The mutex sits on its owner's robust list: unmapping it now would leave the list
            // pointing at unmapped memory.
            detail::KernelObject::Leak(std::move(object));
        }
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
