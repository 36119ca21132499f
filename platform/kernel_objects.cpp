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

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"

namespace host {
namespace detail {
namespace {

constexpr uint32_t kTypeMutex = 1;
constexpr uint32_t kTypeMapping = 2;
constexpr char kMagic[8] = {'T', 'S', 'C', 'K', 'O', 'B', 'J', '1'};

// The first 64 bytes of every object file; the object's data follows.
struct Header {
    char magic[8];
    uint32_t type;
    uint32_t reserved;
    uint64_t size;  // bytes of data after the header
    uint8_t unused[40];
};
static_assert(sizeof(Header) == 64, "the data starts 64-byte aligned");

constexpr size_t kHeaderSize = sizeof(Header);

int RetryFlock(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::string ObjectDirectory() { return root() + "/kobj"; }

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

// Creates the object directory: group of the host root, rwx for owner and group, setgid so
// that every object file takes the same group.
DWORD EnsureDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 02770) == 0) {
        struct stat rs;
        if (::stat(root().c_str(), &rs) == 0) {
            if (::chown(dir.c_str(), static_cast<uid_t>(-1), rs.st_gid) != 0) {
                // Not a member of the root's group: the directory keeps ours.
            }
        }
        ::chmod(dir.c_str(), 02770);  // whatever the umask
        return ERROR_SUCCESS;
    }
    if (errno == EEXIST) return ERROR_SUCCESS;
    if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
    return ErrorFromErrno(errno);
}

// Serialises the creation, opening and closing of objects of one directory between
// processes, so that "is anybody still holding this file?" has a stable answer.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& dir) {
        std::string path = dir + "/.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd_ < 0) {
            error_ = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
            return;
        }
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0660) {
            ::fchmod(fd_, 0660);
        }
        if (RetryFlock(fd_, LOCK_EX) != 0) {
            error_ = ErrorFromErrno(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DirectoryLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    DWORD error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

std::mutex g_leak_mutex;
std::vector<KernelObject*>* g_leaked = nullptr;

}  // namespace

class KernelObject {
  public:
    KernelObject(std::string dir, std::string path, int fd)
        : dir_(std::move(dir)), path_(std::move(path)), fd_(fd), pid_(::getpid()) {}

    ~KernelObject() { Close(false); }

    // Drops this handle; the last handle of the object removes its file. The caller may
    // already hold the directory lock.
    void Close(bool have_directory_lock) {
        if (base_ != nullptr) ::munmap(base_, length_);
        base_ = nullptr;
        if (fd_ < 0) return;
        int fd = fd_;
        fd_ = -1;
        if (::getpid() != pid_) {
            // Inherited through fork: the open file is shared with the parent, whose lock
            // must stay; only this process's descriptor goes.
            ::close(fd);
            return;
        }
        std::unique_ptr<DirectoryLock> lock;
        if (!have_directory_lock) lock = std::make_unique<DirectoryLock>(dir_);
        if ((lock == nullptr || lock->error() == ERROR_SUCCESS) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody else holds the object: it goes away with this handle.
            struct stat mine, named;
            if (::fstat(fd, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
                ::unlink(path_.c_str());
            }
        }
        ::close(fd);
    }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // Maps the whole file and checks its header.
    DWORD Attach(uint32_t type) {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return ErrorFromErrno(errno);
        if (st.st_size < static_cast<off_t>(kHeaderSize)) return ERROR_INVALID_DATA;
        Header h;
        if (::pread(fd_, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
            return ERROR_INVALID_DATA;
        }
        if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return ERROR_INVALID_DATA;
        if (h.type != type) return ERROR_INVALID_HANDLE;
        if (h.size > static_cast<uint64_t>(st.st_size) - kHeaderSize) return ERROR_INVALID_DATA;
        return Map(kHeaderSize + h.size);
    }

    // Fills a new file: header and zeroed data.
    DWORD Initialise(uint32_t type, size_t size) {
        if (size > SIZE_MAX - kHeaderSize) return ERROR_NOT_ENOUGH_MEMORY;
        size_t total = kHeaderSize + size;
        int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(total));
        if (rc != 0) return rc == ENOSPC ? ERROR_DISK_FULL : ErrorFromErrno(rc);
        DWORD err = Map(total);
        if (err != ERROR_SUCCESS) return err;
        Header h{};
        std::memcpy(h.magic, kMagic, sizeof kMagic);
        h.type = type;
        h.size = size;
        std::memcpy(base_, &h, sizeof h);
        return ERROR_SUCCESS;
    }

    void* data() const { return static_cast<char*>(base_) + kHeaderSize; }
    size_t data_size() const { return length_ - kHeaderSize; }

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

    std::string dir_;
    std::string path_;
    int fd_;
    pid_t pid_;
    void* base_ = nullptr;
    size_t length_ = 0;
};

namespace {

// Opens the object file when some process holds it; a file that nobody holds is stale and
// removed. The caller holds the directory lock.
DWORD OpenHeld(const std::string& path, int& fd_out) {
    fd_out = -1;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(path.c_str());
        ::close(fd);
        return ERROR_FILE_NOT_FOUND;
    }
    if (errno != EWOULDBLOCK || RetryFlock(fd, LOCK_SH) != 0) {
        DWORD err = ErrorFromErrno(errno);
        ::close(fd);
        return err;
    }
    fd_out = fd;
    return ERROR_SUCCESS;
}

using Initialiser = DWORD (*)(void* data);

DWORD OpenObject(const std::string& name, uint32_t type, std::unique_ptr<KernelObject>& out) {
    std::string file;
    DWORD err = EscapeName(name, file);
    if (err != ERROR_SUCCESS) return err;
    std::string dir = ObjectDirectory();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;  // no object yet
    std::string path = dir + "/" + file;
    DirectoryLock lock(dir);
    if (lock.error() != ERROR_SUCCESS) return lock.error();
    int fd;
    err = OpenHeld(path, fd);
    if (err != ERROR_SUCCESS) return err;
    auto object = std::make_unique<KernelObject>(dir, path, fd);
    err = object->Attach(type);
    if (err != ERROR_SUCCESS) {
        object->Close(true);
        return err;
    }
    out = std::move(object);
    return ERROR_SUCCESS;
}

DWORD CreateObject(const std::string& name, uint32_t type, size_t size, Initialiser init,
                   std::unique_ptr<KernelObject>& out, bool& existed) {
    existed = false;
    std::string file;
    DWORD err = EscapeName(name, file);
    if (err != ERROR_SUCCESS) return err;
    std::string dir = ObjectDirectory();
    err = EnsureDirectory(dir);
    if (err != ERROR_SUCCESS) return err;
    std::string path = dir + "/" + file;
    DirectoryLock lock(dir);
    if (lock.error() != ERROR_SUCCESS) return lock.error();

    int fd;
    err = OpenHeld(path, fd);
    if (err == ERROR_SUCCESS) {
        auto object = std::make_unique<KernelObject>(dir, path, fd);
        err = object->Attach(type);
        if (err == ERROR_SUCCESS && object->data_size() < size) err = ERROR_INVALID_PARAMETER;
        if (err != ERROR_SUCCESS) {
            object->Close(true);
            return err;
        }
        existed = true;
        out = std::move(object);
        return ERROR_SUCCESS;
    }
    if (err != ERROR_FILE_NOT_FOUND) return err;

    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return ErrorFromErrno(errno);
    // Owner and group only, whatever the umask; the directory gives the group.
    if (::fchmod(fd, 0660) != 0 || RetryFlock(fd, LOCK_SH) != 0) {
        err = ErrorFromErrno(errno);
        ::unlink(path.c_str());
        ::close(fd);
        return err;
    }
    auto object = std::make_unique<KernelObject>(dir, path, fd);
    err = object->Initialise(type, size);
    if (err == ERROR_SUCCESS && init != nullptr) err = init(object->data());
    if (err != ERROR_SUCCESS) {
        object->Close(true);  // the only handle: the file goes
        return err;
    }
    out = std::move(object);
    return ERROR_SUCCESS;
}

// A robust, recursive, process-shared mutex: the kernel marks it when its owner thread dies.
DWORD InitialiseMutex(void* data) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(static_cast<pthread_mutex_t*>(data), &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? ERROR_SUCCESS : ErrorFromErrno(rc);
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

std::string KernelObjectPath(const std::string& name) {
    std::string file;
    if (detail::EscapeName(name, file) != ERROR_SUCCESS) return "";
    return detail::ObjectDirectory() + "/" + file;
}

// ---- NamedMutex ----

NamedMutex::NamedMutex(std::unique_ptr<detail::KernelObject> object)
    : object_(std::move(object)), mutex_(object_->data()) {}

DWORD NamedMutex::Open(const std::string& name, std::unique_ptr<NamedMutex>& out) {
    std::unique_ptr<detail::KernelObject> object;
    DWORD err = detail::OpenObject(name, detail::kTypeMutex, object);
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
                                     detail::InitialiseMutex, object, existed);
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

DWORD NamedMapping::Create(const std::string& name, size_t size, std::unique_ptr<NamedMapping>& out,
                           bool* already_existed) {
    if (already_existed != nullptr) *already_existed = false;
    if (size == 0) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<detail::KernelObject> object;
    bool existed = false;
    DWORD err = detail::CreateObject(name, detail::kTypeMapping, size, nullptr, object, existed);
    if (already_existed != nullptr) *already_existed = existed;
    if (err != ERROR_SUCCESS) return err;
    void* data = object->data();
    size_t have = object->data_size();
    out.reset(new NamedMapping(std::move(object), data, have));
    return ERROR_SUCCESS;
}

DWORD NamedMapping::Open(const std::string& name, std::unique_ptr<NamedMapping>& out) {
    std::unique_ptr<detail::KernelObject> object;
    DWORD err = detail::OpenObject(name, detail::kTypeMapping, object);
    if (err != ERROR_SUCCESS) return err;
    void* data = object->data();
    size_t have = object->data_size();
    out.reset(new NamedMapping(std::move(object), data, have));
    return ERROR_SUCCESS;
}

}  // namespace host
