// The object directory of a host root: a directory of /dev/shm with a name nobody can guess,
// recorded in the host root's "kernel-objects" file, checked before each use and made again
// when it has gone or is not safe to use.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/kernel_objects_internal.h"
#include "platform/lifetime.h"
#include "platform/safe_files.h"

namespace host {
namespace detail {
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

namespace {

constexpr int kRecordLockMs = 5000;

// ---- Where the objects live ----

// The record in the host root that names its object directory.
constexpr const char* kRecordFile = "kernel-objects";
// In the object directory: which host root it belongs to, and when it was last swept.
constexpr const char* kHostFile = ".host";
constexpr size_t kRandomDigits = 32;  // 128 random bits
// A directory name: "tsc-" and the random digits; the record holds its path and a newline.
constexpr size_t kDirNameLength = 4 + kRandomDigits;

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
}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

DWORD GetDirectory(bool create, DirectoryRef& out) {
    bool fresh = false;
    DWORD err = LookUpDirectory(create, out, fresh);
    if (err == ERROR_SUCCESS) MaybeSweep(*out, fresh);
    return err;
}

}  // namespace detail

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
}  // namespace host
