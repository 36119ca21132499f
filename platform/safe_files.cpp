#include "platform/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/host.h"

namespace host {

namespace {

// An owned descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// errno after a failed no-follow open of `name` in `dir`: ELOOP when the name is a link
// (O_DIRECTORY may have reported ENOTDIR first).
int LinkAware(int dir, const std::string& name, int err) {
    struct stat st;
    if (err != ELOOP && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

// The directory that holds host_path's last component, opened as a path descriptor, and that
// component. Below the host root, every directory from the root down is entered without
// following a link.
int OpenParent(const std::string& host_path, Fd& dir, std::string& base, bool& below) {
    std::string p = host_path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return ENOENT;
    size_t slash = p.rfind('/');
    base = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (base.empty() || base == "." || base == "..") return EINVAL;
    below = IsBelowHostRoot(p);
    const std::string r = root();
    if (!below || p == r) {
        int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        dir.reset(fd);
        return 0;
    }
    // The root itself may sit behind a link the administrator made; nothing below it may.
    int fd = ::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    dir.reset(fd);
    size_t pos = r == "/" ? 1 : r.size() + 1;
    while (pos <= parent.size()) {
        size_t next = parent.find('/', pos);
        if (next == std::string::npos) next = parent.size();
        std::string name = parent.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return EACCES;
        int sub = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return LinkAware(dir.get(), name, errno);
        dir.reset(sub);
    }
    return 0;
}

}  // namespace

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool IsBelowHostRoot(const std::string& host_path) {
    const std::string r = root();
    if (host_path.compare(0, r.size(), r) != 0) return false;
    if (host_path.size() == r.size()) return true;
    return host_path[r.size()] == '/' || r == "/";
}

int SafeOpen(const std::string& host_path, int flags, mode_t mode, int* fd_out) {
    if (fd_out == nullptr) return EINVAL;
    *fd_out = -1;
    Fd dir;
    std::string base;
    bool below = false;
    if (int e = OpenParent(host_path, dir, base, below)) return e;
    flags |= O_NOFOLLOW | O_CLOEXEC;
    const mode_t create_mode = below ? (mode & 0700) : mode;
    for (int attempt = 0; attempt < 16; ++attempt) {
        bool created = false;
        int fd;
        if ((flags & O_CREAT) && !(flags & O_EXCL)) {
            // Tell a new file from an existing one, so that only a new one is given its mode.
            fd = ::openat(dir.get(), base.c_str(), flags | O_EXCL, create_mode);
            if (fd >= 0) {
                created = true;
            } else if (errno == EEXIST) {
                fd = ::openat(dir.get(), base.c_str(), flags & ~O_CREAT);
                if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: try again
            }
        } else {
            fd = ::openat(dir.get(), base.c_str(), flags, create_mode);
            created = fd >= 0 && (flags & O_CREAT);
        }
        if (fd < 0) {
            int e = errno;
            if (e == EINTR) continue;
            return LinkAware(dir.get(), base, e);
        }
        if (created && below && ::fchmod(fd, mode) != 0) {
            int e = errno;
            ::close(fd);
            ::unlinkat(dir.get(), base.c_str(), 0);
            return e;
        }
        *fd_out = fd;
        return 0;
    }
    return EAGAIN;
}

int SafeReplace(const std::string& host_path, const std::string& bytes) {
    return SafeReplace(host_path, bytes, ReplaceOptions());
}

int SafeReplace(const std::string& host_path, const std::string& bytes,
                const ReplaceOptions& options) {
    Fd dir;
    std::string base;
    bool below = false;
    if (int e = OpenParent(host_path, dir, base, below)) return e;
    struct stat st;
    bool exists = false;
    if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return EINVAL;
        if (options.exclusive) return EEXIST;
        exists = true;
    } else if (errno != ENOENT) {
        return errno;
    }
    mode_t mode = options.mode ? *options.mode
                  : exists     ? (st.st_mode & 07777)
                  : below      ? kHostFileMode
                               : 0666;
    if (below) mode &= ~static_cast<mode_t>(S_IRWXO | S_ISUID);
    // A new file outside the host root gets 0666 less the umask, like any program's, unless
    // the caller names its mode.
    const bool explicit_mode = below || exists || options.mode.has_value();

    static std::atomic<unsigned> counter{0};
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        temp = "." + base + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        int f =
            ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     explicit_mode ? 0600 : mode);
        if (f < 0 && errno != EEXIST && errno != EINTR) return errno;
        fd.reset(f);
    }
    if (fd.get() < 0) return EEXIST;
    // Ownership first: a change of owner clears the set-ID bits that the mode then gives.
    if (options.owner == ReplaceOptions::Owner::kKeep && exists &&
        ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
        // Only the owner's group may be out of reach; the file stays ours then.
    }
    struct stat ds;
    if (options.owner == ReplaceOptions::Owner::kDirectoryGroup && ::fstat(dir.get(), &ds) == 0 &&
        ::fchown(fd.get(), static_cast<uid_t>(-1), ds.st_gid) != 0) {
        // Not a member of the directory's group: the file keeps ours.
    }
    int err = 0;
    if ((explicit_mode && ::fchmod(fd.get(), mode) != 0) || !WriteAll(fd.get(), bytes) ||
        (options.times != nullptr && ::futimens(fd.get(), options.times) != 0) ||
        (options.sync_file && ::fsync(fd.get()) != 0) ||
        (options.status != nullptr && ::fstat(fd.get(), options.status) != 0))
        err = errno;
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err == 0 && options.exclusive) {
        // link refuses an existing name, so a target made meanwhile is never replaced.
        if (::linkat(dir.get(), temp.c_str(), dir.get(), base.c_str(), 0) != 0) err = errno;
        ::unlinkat(dir.get(), temp.c_str(), 0);
        if (err != 0) return err;
    } else if (err == 0 && ::renameat(dir.get(), temp.c_str(), dir.get(), base.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return err;
    }
    if (!options.sync_directory) return 0;
    // The rename itself reaches the disk (a path descriptor cannot be flushed: open it).
    int sync = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sync >= 0) {
        ::fsync(sync);
        ::close(sync);
    }
    return 0;
}

int RemoveDeadWritersTemps(const std::string& host_path, int quiet_seconds) {
    Fd dir;
    std::string base;
    bool below = false;
    if (OpenParent(host_path, dir, base, below) != 0) return 0;
    int list_fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return 0;
    DIR* d = ::fdopendir(list_fd);
    if (d == nullptr) {
        ::close(list_fd);
        return 0;
    }
    const std::string prefix = "." + base + ".";
    const std::string suffix = ".tmp";
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    int removed = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // "<pid>.<n>" between them, both decimal, or "<pid>" alone.
        const std::string middle =
            n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
        const size_t dot = std::min(middle.find('.'), middle.size());
        if (dot == 0 || dot > 9 || dot + 1 == middle.size() ||
            middle.find_first_not_of("0123456789.") != std::string::npos ||
            (dot < middle.size() && middle.find('.', dot + 1) != std::string::npos))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(middle.substr(0, dot)));
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to ask)
        struct stat st;
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (now.tv_sec - st.st_mtim.tv_sec < quiet_seconds) continue;
        if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

int SafeMkdir(const std::string& host_path, mode_t mode) {
    Fd dir;
    std::string base;
    bool below = false;
    if (int e = OpenParent(host_path, dir, base, below)) return e;
    if (::mkdirat(dir.get(), base.c_str(), below ? 0700 : mode) != 0) {
        int e = errno;
        // Outside the host root (and for the root itself) an existing link is the
        // administrator's (/var/run, say).
        std::string p = host_path;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return e == EEXIST && below && p != root() ? LinkAware(dir.get(), base, e) : e;
    }
    if (!below) return 0;
    int fd = ::openat(dir.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return LinkAware(dir.get(), base, errno);
    int e = ::fchmod(fd, mode) == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

int SafeMkdirs(const std::string& host_path, mode_t mode) {
    for (size_t pos = 0; pos != std::string::npos;) {
        size_t next = host_path.find('/', pos + 1);
        std::string partial = host_path.substr(0, next);
        pos = next;
        if (partial.empty()) continue;
        int e = SafeMkdir(partial, mode);
        if (e != 0 && e != EEXIST) return e;
    }
    struct stat st;
    if (::stat(host_path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace host
