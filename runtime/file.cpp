// Files and record locks over the C library's descriptors, and the 4-byte identifier files.
//
// Record locks behave as the platform's byte-range locks do, for the library's own I/O:
// - Their kind does not depend on the open mode: every lock is an open-file-description lock
//   taken on a companion descriptor of the same file, opened for reading and writing (or, when
//   the caller may not open it so, with just the access the lock kind needs) and kept with the
//   handle until tsc_closef. Two handles of one file therefore lock against each other, also in
//   one process; the lock goes with tsc_unlockf, with tsc_closef of its handle, and with the
//   process. A forked child does not inherit them: a holder's lock goes with the holder even
//   when its children live on.
// - They are mandatory for tsc_readf and tsc_writef: each transfer holds a short lock of its
//   own kind over the same range while it runs (see TakeGuard), so a conflicting lock of
//   another handle (a shared lock keeps writers out, an exclusive one readers and writers) is
//   met as an access conflict, retried every 1 ms until the lock goes, and no lock is granted
//   to another handle while a transfer runs. The holder's own transfers go through.
// Programs that reach the file by other means than these functions see advisory locks only.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/paths.h"
#include "platform/safe_files.h"
#include "tsc_runtime.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr off_t kLockLength = 0x7FFFFFFF;

// The companion descriptor that carries a handle's locks, the file it was opened on (so that a
// descriptor number reused for another file is not mistaken for the handle), and the kind of
// lock the handle holds (F_UNLCK, F_RDLCK or F_WRLCK).
struct Companion {
    int fd;
    dev_t dev;
    ino_t ino;
    short held;
};

// Handles that have locked at least once, by descriptor. Process-wide and never destroyed: the
// library may be unloaded while another thread still works with its files.
struct CompanionTable {
    std::mutex mutex;
    std::unordered_map<int, Companion> by_fd;
    std::atomic<size_t> count{0};
};

CompanionTable& Table();

// A forked child shares its parent's open file descriptions, and with them the parent's locks:
// a child that outlived its parent would keep them. The child closes its copies of the
// companions (the parent's stay open, so the parent's locks are untouched) and starts with no
// locks of its own. The table's mutex is held across the fork so that the child finds it
// consistent.
void BeforeFork() { Table().mutex.lock(); }
void AfterForkInParent() { Table().mutex.unlock(); }
void AfterForkInChild() {
    CompanionTable& table = Table();
    for (auto& entry : table.by_fd) ::close(entry.second.fd);
    table.by_fd.clear();
    table.count.store(0, std::memory_order_relaxed);
    table.mutex.unlock();
}

CompanionTable& Table() {
    static CompanionTable* table = new CompanionTable;
    return *table;
}

// The table, with the fork handlers in place before its first companion is made.
CompanionTable& Companions() {
    static const bool registered =
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    (void)registered;
    return Table();
}

bool SameFile(int fd, const Companion& companion) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == companion.dev && st.st_ino == companion.ino;
}

void Forget(CompanionTable& table, int fd) {
    auto it = table.by_fd.find(fd);
    if (it == table.by_fd.end()) return;
    ::close(it->second.fd);
    table.by_fd.erase(it);
    table.count.fetch_sub(1, std::memory_order_relaxed);
}

// The companion of fd, opened on first use: -1 (errno set) when fd is not an open file.
int CompanionFor(int fd, short type) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    CompanionTable& table = Companions();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.by_fd.find(fd);
    if (it != table.by_fd.end()) {
        if (it->second.dev == st.st_dev && it->second.ino == st.st_ino) return it->second.fd;
        Forget(table, fd);  // the number was closed by other means and reused
    }
    // A new open file description of the same file, through the process's descriptor table.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int companion = -1;
    for (int access : {O_RDWR, type == F_WRLCK ? O_WRONLY : O_RDONLY}) {
        do {
            companion = ::open(self, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (companion < 0 && errno == EINTR);
        if (companion >= 0) break;
        if (errno != EACCES && errno != EPERM) return -1;
    }
    if (companion < 0) return -1;
    struct stat opened {};
    if (::fstat(companion, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        ::close(companion);
        errno = EBADF;
        return -1;
    }
    table.by_fd[fd] = Companion{companion, st.st_dev, st.st_ino, F_UNLCK};
    table.count.fetch_add(1, std::memory_order_relaxed);
    return companion;
}

// fd's companion and the lock it holds; {-1, F_UNLCK} when fd has none.
struct Own {
    int fd;
    short held;
};
Own OwnLockOf(int fd) {
    CompanionTable& table = Companions();
    if (table.count.load(std::memory_order_relaxed) == 0) return {-1, F_UNLCK};
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.by_fd.find(fd);
    if (it == table.by_fd.end() || !SameFile(fd, it->second)) return {-1, F_UNLCK};
    return {it->second.fd, it->second.held};
}

// Records the kind of lock fd's companion now holds.
void NoteHeld(int fd, int companion, short held) {
    CompanionTable& table = Companions();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.by_fd.find(fd);
    if (it != table.by_fd.end() && it->second.fd == companion) it->second.held = held;
}

// Sets (or, with F_UNLCK, releases) a lock of this kind over the record range on the open file
// description of fd: 0, or the errno of the refusal (EAGAIN: another description's lock is in
// the way and wait is false).
int SetRange(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = kLockLength;
    lock.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int LockRange(int fd, short type, bool wait) { return SetRange(fd, type, wait) == 0 ? 0 : 8; }

// Whether another handle holds a lock that a transfer of this kind on fd, whose own lock lives
// on `owner`, conflicts with.
bool MeetsForeignLock(int owner, short type) {
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = kLockLength;
    probe.l_pid = 0;
    if (::fcntl(owner, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

// How a transfer of one kind (F_RDLCK for a read, F_WRLCK for a write) keeps other handles'
// locks: for the length of the transfer it holds a lock of its kind over the record range, so
// that no conflicting lock is granted between the check and the transfer. The record locks and
// these transfer locks are both open-file-description locks over one range, so each waits for
// the other.
// - A handle without a lock of its own takes the transfer lock on its own descriptor (which
//   carries no record lock: those live on the companion) and releases it afterwards.
// - A handle whose own lock covers the transfer (an exclusive lock, or a shared one for a
//   read) needs nothing more: no other handle can take a conflicting lock meanwhile.
// - A handle holding a shared lock that writes turns its lock into an exclusive one for the
//   length of the write and back into a shared one afterwards.
// A lock that cannot be had at once is an access conflict: retried after 1 ms. Transfers of
// one handle from several threads at once share its transfer lock: the first to end releases it.
struct Guard {
    enum Kind { kNone, kOwnDescriptor, kRaisedOwnLock } kind = kNone;
    int fd = -1;  // the descriptor that carries the transfer lock
};

// Takes the transfer lock: true with the guard in place, false after a conflict (the caller
// naps and tries again). A descriptor that is not a regular file transfers without one.
bool TakeGuard(int fd, short kind, Guard* guard) {
    *guard = Guard{};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const Own own = OwnLockOf(fd);
    if (own.held == F_WRLCK || (own.held == F_RDLCK && kind == F_RDLCK)) return true;
    if (own.held == F_RDLCK) {
        int e = SetRange(own.fd, F_WRLCK, false);
        if (e == 0) {
            *guard = Guard{Guard::kRaisedOwnLock, own.fd};
            return true;
        }
        if (e == EAGAIN || e == EACCES) return false;
        // A companion that may not carry an exclusive lock (the caller may open the file for
        // reading only): asking is the best that can be done.
        return !MeetsForeignLock(own.fd, kind);
    }
    int e = SetRange(fd, kind, false);
    if (e == 0) {
        *guard = Guard{Guard::kOwnDescriptor, fd};
        return true;
    }
    // EBADF: the descriptor's access does not allow a lock of this kind, and the transfer
    // itself fails the same way.
    return e != EAGAIN && e != EACCES;
}

void DropGuard(const Guard& guard) {
    if (guard.kind == Guard::kOwnDescriptor) SetRange(guard.fd, F_UNLCK, false);
    if (guard.kind == Guard::kRaisedOwnLock) SetRange(guard.fd, F_RDLCK, false);
}

// Runs a read or write again when a signal interrupted it at once, and after a 1 ms nap when
// it met an access conflict (another handle's lock, or EACCES from the system); the byte
// count, or -1.
template <typename Transfer>
int Retried(int fd, short kind, Transfer transfer) {
    for (;;) {
        Guard guard;
        if (!TakeGuard(fd, kind, &guard)) {
            tsc_nap(1000);
            continue;
        }
        ssize_t n = transfer();
        const int e = errno;
        DropGuard(guard);
        if (n >= 0) return static_cast<int>(n);
        errno = e;
        if (e == EINTR) continue;
        if (e == EACCES) {
            tsc_nap(1000);
            continue;
        }
        return -1;
    }
}

// The basename result, shared by all threads.
char g_basename[kPathSize];

}  // namespace

extern "C" {

void tsc_win_convert_path(const char* in, char* out) {
    if (in == nullptr || out == nullptr) return;
    size_t i = 0;
    for (; in[i] != '\0'; ++i) out[i] = in[i] == '\\' ? '/' : in[i];
    out[i] = '\0';
}

int tsc_openf(const char* path, int flags, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (strnlen(path, kPathSize) >= kPathSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A path that names a drive or a share is mapped below it (the mapping reads both
    // separators); any other path is first written with "/" for every "\" and used as it then
    // stands, so "\tmp\x" is the host's /tmp/x, as "/tmp/x" is.
    std::string host_path;
    if (host::NamesDriveOrShare(path)) {
        host_path = host::MapPath(path);
    } else {
        char converted[kPathSize];
        tsc_win_convert_path(path, converted);
        host_path = converted;
    }
    if (host_path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) {
        // A write never goes through a symbolic link; below the host root a new file is for
        // owner and group only, whatever the umask.
        mode_t m = static_cast<mode_t>(mode) & 07777;
        if (host::IsBelowHostRoot(host_path)) m &= host::kHostFileMode;
        int e;
        do {
            e = host::SafeOpen(host_path, flags, m, &fd);
        } while (e == EINTR);
        if (e != 0) {
            errno = e;
            return -1;
        }
        return fd;
    }
    do {
        fd = ::open(host_path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int tsc_closef(int fd) {
    CompanionTable& table = Companions();
    if (table.count.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> guard(table.mutex);
        Forget(table, fd);  // releases the handle's lock
    }
    return ::close(fd);
}

int tsc_readf(int fd, void* buffer, uint32_t count) {
    return Retried(fd, F_RDLCK, [&] { return ::read(fd, buffer, count); });
}

int tsc_writef(int fd, const void* buffer, uint32_t count) {
    return Retried(fd, F_WRLCK, [&] { return ::write(fd, buffer, count); });
}

int32_t tsc_lseekf(int fd, int32_t offset, int origin) {
    off_t pos;
    do {
        pos = ::lseek(fd, offset, origin);
    } while (pos < 0 && errno == EINTR);
    if (pos > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(pos);
}

int64_t tsc_lseek64(int fd, int64_t offset, int origin) {
    off_t pos;
    do {
        pos = ::lseek(fd, static_cast<off_t>(offset), origin);
    } while (pos < 0 && errno == EINTR);
    return static_cast<int64_t>(pos);
}

int tsc_lockf_read(int fd) {
    int companion = CompanionFor(fd, F_RDLCK);
    if (companion < 0 || LockRange(companion, F_RDLCK, true) != 0) return 8;
    NoteHeld(fd, companion, F_RDLCK);
    return 0;
}

int tsc_lockf_write(int fd) {
    int companion = CompanionFor(fd, F_WRLCK);
    if (companion < 0 || LockRange(companion, F_WRLCK, true) != 0) return 8;
    NoteHeld(fd, companion, F_WRLCK);
    return 0;
}

int tsc_unlockf(int fd) {
    if (::fcntl(fd, F_GETFD) < 0) return 8;
    const Own own = OwnLockOf(fd);
    if (own.fd < 0) return LockRange(fd, F_UNLCK, false);
    if (LockRange(own.fd, F_UNLCK, false) != 0) return 8;
    NoteHeld(fd, own.fd, F_UNLCK);
    return 0;
}

char* tsc_basename(const char* path) {
    g_basename[0] = '\0';
    if (path == nullptr) return g_basename;
    const char* slash = std::strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    size_t n = strnlen(last, kPathSize - 1);
    std::memcpy(g_basename, last, n);
    g_basename[n] = '\0';
    return g_basename;
}

int tsc_get_ipcid(const char* path, int32_t* id) {
    if (id == nullptr) return 7;
    int fd = tsc_openf(path, O_RDONLY, 0);
    if (fd < 0) return 7;
    int32_t value = 0;
    int n = tsc_readf(fd, &value, sizeof value);
    tsc_closef(fd);
    if (n != static_cast<int>(sizeof value)) return 7;
    *id = value;
    return 0;
}

int tsc_put_ipcid(const char* path, int32_t id) {
    int fd = tsc_openf(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return 7;
    int n = tsc_writef(fd, &id, sizeof id);
    int closed = tsc_closef(fd);
    return n == static_cast<int>(sizeof id) && closed == 0 ? 0 : 7;
}

}  // extern "C"
