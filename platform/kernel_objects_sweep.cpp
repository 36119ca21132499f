// The sweep of dead kernel objects: object files that no process holds any more, and object
// directories that hold nothing and belong to no host root.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/kernel_objects_internal.h"
#include "platform/safe_files.h"

namespace host {
namespace detail {
namespace {

constexpr time_t kSweepInterval = 60;  // seconds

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

}  // namespace

// Takes the exclusive flock of fd when nobody else holds the file, then removes the name as
// RemoveIfNamed does. False when the lock is not free (errno tells why).
bool RemoveIfUnheld(const Directory& dir, const std::string& file, int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    RemoveIfNamed(dir, file, fd);
    return true;
}

namespace {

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

}  // namespace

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

}  // namespace detail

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
}  // namespace host
