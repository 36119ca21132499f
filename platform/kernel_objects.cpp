#include "platform/kernel_objects.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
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
#include "platform/lifetime.h"
#include "platform/safe_files.h"
#include "platform/thread_ids.h"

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

// Takes a lock that its holders keep for a moment only, waiting at most `ms` milliseconds:
// a holder that is stopped must not stop everybody else.
bool BoundedFlock(int fd, int op, int ms) {
    for (int waited = 0;; waited += 2) {
        if (::flock(fd, op | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= ms) {
            errno = ETIMEDOUT;
            return false;
        }
        struct timespec pause = {0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
}

constexpr int kRecordLockMs = 5000;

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

// ---- Where the objects live ----

// The record in the host root that names its object directory.
constexpr const char* kRecordFile = "kernel-objects";
// In the object directory: which host root it belongs to, and when it was last swept.
constexpr const char* kHostFile = ".host";
constexpr const char* kSweepStamp = ".swept";
constexpr const char* kDirPrefix = "tsc-";
constexpr size_t kRandomDigits = 32;  // 128 random bits
// A directory name: "tsc-" and the random digits; the record holds its path and a newline.
constexpr size_t kDirNameLength = 4 + kRandomDigits;
constexpr time_t kSweepInterval = 60;  // seconds

// The last problem with the location of the objects, for the administrator (see
// KernelObjectProblem). Made on first use and never destroyed, but freed at dlclose.
struct Problems {
    std::mutex mutex;
    std::string text;
};
// Freed with the directory cache (see FreeCacheAtUnload), whose hook TheProblems makes sure of.
Problems* g_problems = nullptr;
struct DirectoryCache;
DirectoryCache& Cache();

Problems& TheProblems() {
    static Problems* problems = (Cache(), g_problems = new Problems());
    return *problems;
}

void SetProblem(const std::string& text) {
    Problems& p = TheProblems();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.text = text;
}

std::string Octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string UserText(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    std::string text = std::to_string(uid);
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
        text = std::string(found->pw_name) + " (" + text + ")";
    }
    return text;
}

std::string GroupText(gid_t gid) {
    struct group gr, *found = nullptr;
    char buf[1024];
    std::string text = std::to_string(gid);
    if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) {
        text = std::string(found->gr_name) + " (" + text + ")";
    }
    return text;
}

std::string TypeText(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISREG(mode)) return "a regular file";
    return "a special file";
}

// "owner U, group G, mode M" of a file.
std::string Owners(const struct stat& st) {
    return "owner " + UserText(st.st_uid) + ", group " + GroupText(st.st_gid) + ", mode " +
           Octal(st.st_mode);
}

std::string RandomName() {
    unsigned char bytes[kRandomDigits / 2];
    size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        have += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name = kDirPrefix;
    for (unsigned char b : bytes) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

bool IsDirectoryName(const std::string& name) {
    if (name.size() != kDirNameLength || name.compare(0, 4, kDirPrefix) != 0) return false;
    for (size_t i = 4; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string RecordContent(const std::string& dir_name) {
    return std::string(kShmBase) + "/" + dir_name + "\n";
}

// The directory name a record's bytes name; empty when they name none.
std::string NameInRecord(const std::string& bytes) {
    const std::string base = std::string(kShmBase) + "/";
    if (bytes.size() != base.size() + kDirNameLength + 1 || bytes.back() != '\n' ||
        bytes.compare(0, base.size(), base) != 0) {
        return "";
    }
    std::string name = bytes.substr(base.size(), kDirNameLength);
    return IsDirectoryName(name) ? name : "";
}

std::string RecordPath(const std::string& root_path) { return root_path + "/" + kRecordFile; }

// The open object directory of one host root. Kept per process while the host root stays
// the same; objects keep a reference for their own clean-up.
struct Directory {
    std::string root;  // the host root's path it was made for
    std::string path;
    int fd = -1;
    ~Directory() {
        if (fd >= 0) ::close(fd);
    }
    gid_t group = 0;  // the host root's group
    // Removed (by the sweep, a reboot's emptying or by hand): a new one must be looked up.
    bool Gone() const {
        struct stat st;
        return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
    }
    // Still there and still as it was checked (see OpenObjectDirectory): looked at on a use
    // of the cached directory at most once per kDirectoryCheckMs (opening an object is a hot
    // path; a directory found gone on the way is looked up again at once, see Recheck).
    bool StillSafe() const {
        const int64_t now = CoarseMs();
        if (now < next_check_ms.load(std::memory_order_relaxed)) return true;
        struct stat st;
        const uid_t me = ::geteuid();
        bool safe = ::fstat(fd, &st) == 0 && st.st_nlink > 0 && S_ISDIR(st.st_mode) &&
                    (st.st_mode & 07) == 0 && (st.st_uid == me || st.st_gid == group) &&
                    (st.st_uid == me || (st.st_mode & 070) == 070);
        next_check_ms.store(safe ? now + kDirectoryCheckMs : 0, std::memory_order_relaxed);
        return safe;
    }
    // The next use looks at the directory again (it was found gone or changed meanwhile).
    void Recheck() const { next_check_ms.store(0, std::memory_order_relaxed); }

    static constexpr int64_t kDirectoryCheckMs = 10;
    static int64_t CoarseMs() {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    mutable std::atomic<int64_t> next_check_ms{0};
};

using DirectoryRef = std::shared_ptr<Directory>;

// The cached directory; made on first use (also from static constructors) and never
// destroyed, so that objects closed during exit still find it.
struct DirectoryCache {
    std::mutex mutex;
    DirectoryRef directory;
};
DirectoryCache* g_cache = nullptr;

// At dlclose: the cached directory goes (objects still open keep their own reference), and
// the last problem.
void FreeCacheAtUnload() {
    delete g_cache;
    g_cache = nullptr;
    delete g_problems;
    g_problems = nullptr;
}

DirectoryCache& Cache() {
    static DirectoryCache* cache =
        (host::AtUnload(FreeCacheAtUnload), g_cache = new DirectoryCache());
    return *cache;
}

enum class Found { kOk, kMissing, kProblem };

// Opens the host root's record with flags (O_RDONLY or O_RDWR) and checks it: a regular file
// (never a link), owned by this user, by root or carrying the host root's group (which only a
// member of that group can give it), and closed to others.
Found OpenRecord(const std::string& rec_path, const struct stat& root_st, int flags, int& fd,
                 std::string& problem) {
    const std::string remove = "; remove it (rm " + rec_path +
                               ") as its owner or root and run the command again: the next "
                               "use makes a new one";
    fd = ::open(rec_path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return Found::kMissing;
        struct stat st;
        if (e == ELOOP || (::lstat(rec_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
            problem = rec_path + ", the record of where the host root's kernel objects live, " +
                      "is a symbolic link" + remove;
        } else if (e == EACCES) {
            problem = "permission denied on " + rec_path +
                      ", the record of where the host root's kernel objects live (" +
                      (::lstat(rec_path.c_str(), &st) == 0 ? Owners(st) : std::string("?")) +
                      "); run the command as a member of the host root's group " +
                      GroupText(root_st.st_gid);
        } else {
            problem = "cannot open " + rec_path + ": " + std::strerror(e);
        }
        return Found::kProblem;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        problem = "cannot read " + rec_path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = rec_path + ", the record of where the host root's kernel objects live, is " +
                  TypeText(st.st_mode) + ", not a regular file" + remove;
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0 && st.st_gid != root_st.st_gid) {
        problem = rec_path + " (" + Owners(st) +
                  ") belongs to neither this user nor the host root's group " +
                  GroupText(root_st.st_gid) + remove;
    } else if ((st.st_mode & 07) != 0 && !(st.st_uid == ::geteuid() && ::fchmod(fd, 0660) == 0)) {
        problem = rec_path + " (" + Owners(st) +
                  ") is open to other users, who could move the host root's kernel objects; "
                  "chmod 0660 " +
                  rec_path + " as its owner or root";
    } else {
        return Found::kOk;
    }
    ::close(fd);
    fd = -1;
    return Found::kProblem;
}

// Reads the record under a shared lock: the directory name it holds.
Found ReadRecord(const std::string& rec_path, const struct stat& root_st, std::string& name,
                 std::string& problem) {
    int fd;
    Found f = OpenRecord(rec_path, root_st, O_RDONLY, fd, problem);
    if (f != Found::kOk) return f;
    char buf[128];
    if (!BoundedFlock(fd, LOCK_SH, kRecordLockMs)) {
        problem = rec_path + ", the record of where the host root's kernel objects live, " +
                  "is locked by another process for too long: " + std::strerror(errno);
        ::close(fd);
        return Found::kProblem;
    }
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    name = n > 0 ? NameInRecord(std::string(buf, static_cast<size_t>(n))) : "";
    if (!name.empty()) return Found::kOk;
    problem = rec_path + " does not name a kernel-object directory (" + kShmBase + "/" +
              kDirPrefix + "<32 hexadecimal digits>); remove it (rm " + rec_path +
              ") and run the command again: the next use makes a new one";
    return Found::kProblem;
}

// What the object directory's ".host" file says: the host root's identity and path.
std::string HostFileContent(const std::string& root_path, const struct stat& root_st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llx %llx ", static_cast<unsigned long long>(root_st.st_dev),
                  static_cast<unsigned long long>(root_st.st_ino));
    char* real = ::realpath(root_path.c_str(), nullptr);
    std::string path = real != nullptr ? real : root_path;
    std::free(real);
    return buf + path;
}

// Reads ".host" of an open object directory: false when it is missing or not valid.
bool ReadHostFile(int dir_fd, dev_t& dev, ino_t& ino, std::string& path) {
    int fd = ::openat(dir_fd, kHostFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[4200];
    struct stat st;
    ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, buf, sizeof buf, 0) : -1;
    ::close(fd);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
    std::string text(buf, static_cast<size_t>(n));
    unsigned long long d = 0, i = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llx %llx %n", &d, &i, &used) != 2 || used <= 0) return false;
    path = text.substr(static_cast<size_t>(used));
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
    dev = static_cast<dev_t>(d);
    ino = static_cast<ino_t>(i);
    return true;
}

// Writes ".host" into an open object directory, complete or not at all (an anonymous file
// given its name at the end). False when it could not.
bool WriteHostFile(int dir_fd, const std::string& content) {
    int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0660) == 0 && WriteAll(fd, content);
    if (ok) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        ok = ::linkat(AT_FDCWD, proc, dir_fd, kHostFile, AT_SYMLINK_FOLLOW) == 0 || errno == EEXIST;
    }
    ::close(fd);
    return ok;
}

enum class DirState { kOk, kMissing, kTaken, kWrong };

// Opens the object directory at path and checks it; makes our own one right. kTaken: it is
// not the host root's (another user's, a link, a file, or another host root's) and none of
// ours can be using it. kWrong: the host root's group has it, but it is not safe to use.
DirState OpenObjectDirectory(const std::string& path, const std::string& root_path,
                             const struct stat& root_st, int& fd, std::string& problem) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return DirState::kMissing;
        if (e == ELOOP || e == ENOTDIR) return DirState::kTaken;
        if (e == EACCES && ::lstat(path.c_str(), &st) == 0 && st.st_gid == root_st.st_gid) {
            problem = "permission denied on the kernel-object directory " + path + " (" +
                      Owners(st) + ") of host root " + root_path + "; chmod 2770 " + path +
                      " as its owner or root";
            return DirState::kWrong;
        }
        if (e == EACCES) return DirState::kTaken;
        problem = "cannot open the kernel-object directory " + path + ": " + std::strerror(e);
        return DirState::kWrong;
    }
    DirState state = DirState::kOk;
    if (::fstat(fd, &st) != 0) {
        problem = "cannot read the kernel-object directory " + path + ": " + std::strerror(errno);
        state = DirState::kWrong;
    } else if (st.st_uid == ::geteuid()) {
        if (st.st_gid != root_st.st_gid &&
            ::fchown(fd, static_cast<uid_t>(-1), root_st.st_gid) == 0) {
            st.st_gid = root_st.st_gid;
        }
        // Owner and group only, whatever the umask; setgid so every object takes the group.
        if ((st.st_mode & 07777) != 02770 && ::fchmod(fd, 02770) == 0) st.st_mode = S_IFDIR | 02770;
        if ((st.st_mode & 07) != 0) {
            problem = "the kernel-object directory " + path + " (" + Owners(st) +
                      ") is open to other users and its mode cannot be changed";
            state = DirState::kWrong;
        }
    } else if (st.st_gid != root_st.st_gid) {
        // Somebody else's: only a member of the host root's group (or root) can have given
        // it that group.
        state = DirState::kTaken;
    } else if ((st.st_mode & 07) != 0 || (st.st_mode & 070) != 070) {
        problem = "the kernel-object directory " + path + " of host root " + root_path + " (" +
                  Owners(st) + ") is " +
                  ((st.st_mode & 07) != 0 ? "open to other users" : "closed to its group") +
                  "; chmod 2770 " + path + " as its owner or root";
        state = DirState::kWrong;
    }
    if (state == DirState::kOk) {
        dev_t dev;
        ino_t ino;
        std::string recorded;
        if (!ReadHostFile(fd, dev, ino, recorded)) {
            // Made by a process that died half-way, or its file was removed: it is ours.
            WriteHostFile(fd, HostFileContent(root_path, root_st));
        } else if (dev != root_st.st_dev || ino != root_st.st_ino) {
            state = DirState::kTaken;  // another host root's (a copied record)
        }
    }
    if (state != DirState::kOk) {
        ::close(fd);
        fd = -1;
    }
    return state;
}

// Removes an object directory that holds nothing but its own files (fails otherwise).
void RemoveObjectDirectory(int base_fd, const std::string& name) {
    int fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::unlinkat(fd, kHostFile, 0);
        ::unlinkat(fd, kSweepStamp, 0);
        ::close(fd);
    }
    ::unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
}

void RemoveObjectDirectory(const std::string& name) {
    int base = ::open(kShmBase, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return;
    RemoveObjectDirectory(base, name);
    ::close(base);
}

// Makes a new object directory with a name nobody can guess, for the host root: private
// while it is set up, then 2770 with the host root's group. Its name, or empty (problem).
std::string MakeObjectDirectory(const std::string& root_path, const struct stat& root_st,
                                std::string& problem) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = RandomName();
        if (name.empty()) {
            problem = std::string("cannot make a random name: ") + std::strerror(errno);
            return "";
        }
        std::string path = std::string(kShmBase) + "/" + name;
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            problem = std::string("cannot create a kernel-object directory in ") + kShmBase + ": " +
                      std::strerror(errno) + "; " + kShmBase +
                      " must be a memory file system (tmpfs) that every user may write "
                      "(mode 1777)";
            return "";
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // removed at once by somebody: another name
        if (::fchown(fd, static_cast<uid_t>(-1), root_st.st_gid) != 0) {
            // Not a member of the host root's group: the directory keeps ours.
        }
        bool ok =
            WriteHostFile(fd, HostFileContent(root_path, root_st)) && ::fchmod(fd, 02770) == 0;
        ::close(fd);
        if (ok) return name;
        problem = "cannot set up the kernel-object directory " + path + ": " + std::strerror(errno);
        RemoveObjectDirectory(name);
        return "";
    }
    problem = std::string("cannot create a kernel-object directory in ") + kShmBase;
    return "";
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With the exclusive flock of fd held: removes the name when it still names fd's file (nobody
// else can change what it names meanwhile: a remover needs this very flock, and a creator
// cannot link over an existing name).
void RemoveIfNamed(const Directory& dir, const std::string& file, int fd) {
    struct stat mine, named;
    if (::fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
        ::fstatat(dir.fd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(mine, named)) {
        ::unlinkat(dir.fd, file.c_str(), 0);
    }
}

// Takes the exclusive flock of fd when nobody else holds the file, then removes the name as
// RemoveIfNamed does. False when the lock is not free (errno tells why).
bool RemoveIfUnheld(const Directory& dir, const std::string& file, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    RemoveIfNamed(dir, file, fd);
    return true;
}

// Makes a new object directory and records it in place of `old_name`, the directory the
// record names and that was found missing or taken (empty: there is no record yet).
// ERROR_SUCCESS also when another process has done so meanwhile: the caller reads the
// record again.
DWORD Relocate(const std::string& root_path, const struct stat& root_st,
               const std::string& old_name, std::string& problem) {
    const std::string rec_path = RecordPath(root_path);
    const std::string what = ", the record of where the host root's kernel objects live: ";
    if (old_name.empty()) {
        std::string name = MakeObjectDirectory(root_path, root_st, problem);
        if (name.empty()) return ERROR_ACCESS_DENIED;
        // The record is complete before it has its name: an anonymous file linked to it, so
        // that of two processes that make one, the first wins and the second reads it, and a
        // process killed meanwhile leaves nothing behind. Where the file system has no
        // anonymous files, a temporary file of a unique name stands in for it.
        std::string tmp;
        int fd = ::open(root_path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0660);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            tmp = root_path + "/." + kRecordFile + "." + std::to_string(::getpid()) + "." +
                  RandomName() + ".tmp";
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        }
        if (fd < 0) {
            int e = errno;
            RemoveObjectDirectory(name);
            problem = "cannot create " + rec_path + what + std::strerror(e);
            if (e == EACCES) {
                problem +=
                    "; run the command once as the owner of the host root, or let its "
                    "group write it (chmod 2770 " +
                    root_path + ")";
            }
            return ERROR_ACCESS_DENIED;
        }
        if (::fchown(fd, static_cast<uid_t>(-1), root_st.st_gid) != 0) {
            // Not a member of the host root's group: the record keeps ours.
        }
        bool ok =
            ::fchmod(fd, 0660) == 0 && WriteAll(fd, RecordContent(name)) && ::fdatasync(fd) == 0;
        int e = ok ? 0 : errno;
        if (ok && tmp.empty()) {
            char proc[64];
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, rec_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                e = errno;
            }
        }
        ::close(fd);
        if (!tmp.empty()) {
            if (ok && ::link(tmp.c_str(), rec_path.c_str()) != 0) e = errno;
            ::unlink(tmp.c_str());
        }
        if (e == 0) return ERROR_SUCCESS;
        RemoveObjectDirectory(name);
        if (e == EEXIST) return ERROR_SUCCESS;  // another process recorded its own first
        problem = "cannot create " + rec_path + what + std::strerror(e);
        return ERROR_ACCESS_DENIED;
    }
    int fd;
    Found f = OpenRecord(rec_path, root_st, O_RDWR, fd, problem);
    if (f == Found::kMissing) return ERROR_SUCCESS;  // removed meanwhile: look again
    if (f != Found::kOk) return ERROR_ACCESS_DENIED;
    DWORD result = ERROR_SUCCESS;
    char buf[128];
    ssize_t n = -1;
    if (BoundedFlock(fd, LOCK_EX, kRecordLockMs)) {
        n = ::pread(fd, buf, sizeof buf, 0);
    } else {
        problem = rec_path + ", the record of where the host root's kernel objects live, " +
                  "is locked by another process for too long: " + std::strerror(errno);
        result = ERROR_SHARING_VIOLATION;
    }
    if (n > 0 && NameInRecord(std::string(buf, static_cast<size_t>(n))) == old_name) {
        // Nobody has moved it meanwhile; is it still missing or taken?
        int dir_fd;
        std::string ignored;
        DirState state = OpenObjectDirectory(std::string(kShmBase) + "/" + old_name, root_path,
                                             root_st, dir_fd, ignored);
        if (dir_fd >= 0) ::close(dir_fd);
        if (state == DirState::kMissing || state == DirState::kTaken) {
            std::string name = MakeObjectDirectory(root_path, root_st, problem);
            const std::string content = RecordContent(name);
            if (name.empty()) {
                result = ERROR_ACCESS_DENIED;
            } else if (::pwrite(fd, content.data(), content.size(), 0) !=
                           static_cast<ssize_t>(content.size()) ||
                       ::fdatasync(fd) != 0) {
                problem = "cannot write " + rec_path + what + std::strerror(errno);
                RemoveObjectDirectory(name);
                result = ERROR_ACCESS_DENIED;
            }
        }
    }
    ::close(fd);  // the lock goes with it
    return result;
}

// Lists the entries of an open directory (without "." and ".."), at most `limit`.
std::vector<std::string> ListDirectory(int dir_fd, size_t limit) {
    std::vector<std::string> names;
    int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return names;
    DIR* d = ::fdopendir(list_fd);
    if (d == nullptr) {
        ::close(list_fd);
        return names;
    }
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
        if (names.size() >= limit) break;
    }
    ::closedir(d);
    return names;
}

// Removes the objects of dir that no process holds any more and that have not changed for
// min_age seconds. True when none is left.
bool RemoveUnheldObjects(const Directory& dir, time_t min_age) {
    bool empty = true;
    const time_t now = ::time(nullptr);
    for (const std::string& name : ListDirectory(dir.fd, 1000000)) {
        if (name[0] == '.') continue;  // the directory's own files
        struct stat st;
        if (min_age > 0 && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_ctime <= now && now - st.st_ctime < min_age) {
            empty = false;
            continue;
        }
        int fd =
            ::openat(dir.fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        bool removed = false;
        if (fd >= 0) {
            // Every holder holds the shared lock, and a new object has it before its name.
            removed = RemoveIfUnheld(dir, name, fd);
            ::close(fd);
        }
        if (!removed) empty = false;
    }
    return empty;
}

// Whether an object directory (open, status st) belongs to no host root any more: its host
// root is gone or is another directory now (the same inode number may come back: then the new
// directory records no object directory, or another one), or it names no host root (only once
// it has not changed for a minute: a directory is made first and named after). A directory
// removed while its maker has not yet recorded it is found missing by the next lookup, which
// makes another.
bool BelongsToNobody(int dir_fd, const std::string& name, const struct stat& st) {
    const time_t now = ::time(nullptr);
    const bool settled = st.st_mtime > now || now - st.st_mtime >= kSweepInterval;
    dev_t dev;
    ino_t ino;
    std::string root_path;
    if (!ReadHostFile(dir_fd, dev, ino, root_path)) return settled;
    struct stat root_st;
    if (::stat(root_path.c_str(), &root_st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISDIR(root_st.st_mode) || root_st.st_dev != dev || root_st.st_ino != ino) return true;
    int fd = ::open(RecordPath(root_path).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT;
    char buf[128];
    ssize_t n = -1;
    struct stat rs;
    if (::fstat(fd, &rs) == 0 && S_ISREG(rs.st_mode) && BoundedFlock(fd, LOCK_SH, 100)) {
        n = ::pread(fd, buf, sizeof buf, 0);
    }
    ::close(fd);
    if (n <= 0) return false;
    std::string recorded = NameInRecord(std::string(buf, static_cast<size_t>(n)));
    return !recorded.empty() && recorded != name;
}

// Sweeps one directory of /dev/shm that looks like an object directory: removes the objects
// nobody holds (in the directory of a live host root only those that have not changed for a
// minute: their holders died, and nobody has looked them up since), and the directory
// itself when it holds nothing and belongs to no host root, or has not changed for a minute
// (unless it is the sweeper's own: it is about to be used). A process that still has a
// removed directory of a live host root finds it gone at its next use and looks up the
// record again; the next object made makes a new directory.
void SweepOne(int base_fd, const std::string& name, const std::string& own) {
    Directory dir;
    dir.path = std::string(kShmBase) + "/" + name;
    dir.fd = ::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) return;
    struct stat st;
    // An object directory is never open to other users: whatever is, is none of ours.
    if (::fstat(dir.fd, &st) != 0 || (st.st_mode & 07) != 0) return;
    const time_t now = ::time(nullptr);
    const bool idle = st.st_mtime > now || now - st.st_mtime >= kSweepInterval;
    const bool nobodys = BelongsToNobody(dir.fd, name, st);
    const bool empty = RemoveUnheldObjects(dir, nobodys ? 0 : kSweepInterval);
    if (empty && (nobodys || (idle && name != own))) RemoveObjectDirectory(base_fd, name);
}

// Sweeps every object directory of the machine that this user may change.
void SweepAll(const std::string& own) {
    int base = ::open(kShmBase, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return;
    for (const std::string& name : ListDirectory(base, 1000000)) {
        if (name.compare(0, 4, kDirPrefix) == 0) SweepOne(base, name, own);
    }
    ::close(base);
}

// When this process looks at the time of the last sweep next (monotonic seconds).
std::atomic<int64_t> g_next_sweep_look{0};

bool RecentlySwept(const struct stat& st, time_t now) {
    return st.st_size > 0 && st.st_mtime <= now && now - st.st_mtime < kSweepInterval;
}

// Sweeps the machine's object directories when nobody has for a minute: the stamp in the
// current object directory tells when it was last done (its first use by a process, and once
// a minute in a long-running one).
void MaybeSweep(const Directory& dir, bool fresh) {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t mono = ts.tv_sec;
    if (!fresh && mono < g_next_sweep_look.load(std::memory_order_relaxed)) return;
    g_next_sweep_look.store(mono + kSweepInterval, std::memory_order_relaxed);
    const time_t now = ::time(nullptr);
    struct stat st;
    if (::fstatat(dir.fd, kSweepStamp, &st, AT_SYMLINK_NOFOLLOW) == 0 && RecentlySwept(st, now)) {
        return;
    }
    int fd = ::openat(dir.fd, kSweepStamp,
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0660);
    if (fd < 0) return;
    // One sweeper at a time; whoever finds the lock taken leaves it to that one.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstat(fd, &st) == 0 && !RecentlySwept(st, now)) {
        if (st.st_uid == ::geteuid()) ::fchmod(fd, 0660);
        SweepAll(dir.path.substr(dir.path.rfind('/') + 1));
        if (st.st_size == 0) WriteAll(fd, "1");
        ::futimens(fd, nullptr);
    }
    ::close(fd);
}

// The object directory of the current host root, created when create is set. Missing host
// root: ERROR_PATH_NOT_FOUND (create) or ERROR_FILE_NOT_FOUND; missing directory without
// create: ERROR_FILE_NOT_FOUND; a location that is not safe to use: ERROR_ACCESS_DENIED (the
// problem is kept for KernelObjectProblem). The cached directory is used while it is still
// there and still safe. fresh tells that the directory was looked up now.
DWORD LookUpDirectory(bool create, DirectoryRef& out, bool& fresh) {
    std::string root_path = root();
    DirectoryCache& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    DirectoryRef& cached = cache.directory;
    if (cached != nullptr && cached->root == root_path && cached->StillSafe()) {
        out = cached;
        return ERROR_SUCCESS;
    }
    struct stat root_st;
    if (::stat(root_path.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
        return create ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    }
    const std::string rec_path = RecordPath(root_path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name, problem;
        Found found = ReadRecord(rec_path, root_st, name, problem);
        if (found == Found::kProblem) {
            SetProblem(problem);
            return ERROR_ACCESS_DENIED;
        }
        if (found == Found::kOk) {
            auto dir = std::make_shared<Directory>();
            dir->root = root_path;
            dir->path = std::string(kShmBase) + "/" + name;
            dir->group = root_st.st_gid;
            DirState state = OpenObjectDirectory(dir->path, root_path, root_st, dir->fd, problem);
            if (state == DirState::kOk) {
                SetProblem("");
                cached = dir;
                out = std::move(dir);
                fresh = true;
                return ERROR_SUCCESS;
            }
            if (state == DirState::kWrong) {
                SetProblem(problem);
                return ERROR_ACCESS_DENIED;
            }
            // Missing (a reboot emptied /dev/shm, or it was removed) or taken by somebody
            // else: a new one, under a new name.
        }
        if (!create) return ERROR_FILE_NOT_FOUND;
        DWORD err = Relocate(root_path, root_st, found == Found::kOk ? name : "", problem);
        if (err != ERROR_SUCCESS) {
            SetProblem(problem);
            return err;
        }
    }
    return ERROR_SHARING_VIOLATION;  // the record kept changing under us
}

DWORD GetDirectory(bool create, DirectoryRef& out) {
    bool fresh = false;
    DWORD err = LookUpDirectory(create, out, fresh);
    if (err == ERROR_SUCCESS) MaybeSweep(*out, fresh);
    return err;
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

void RemoveStaleObjects() {
    detail::DirectoryRef dir;
    if (detail::GetDirectory(false, dir) != ERROR_SUCCESS) return;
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
    const std::string root_path = root();
    struct stat st;
    if (::stat(root_path.c_str(), &st) != 0) return "";
    std::string name, problem;
    if (detail::ReadRecord(detail::RecordPath(root_path), st, name, problem) !=
        detail::Found::kOk) {
        return "";
    }
    return std::string(detail::kShmBase) + "/" + name;
}

std::string KernelObjectRecord() { return detail::RecordPath(root()); }

std::string KernelObjectProblem() {
    detail::Problems& p = detail::TheProblems();
    std::lock_guard<std::mutex> guard(p.mutex);
    return p.text;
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
