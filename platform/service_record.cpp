// The record of a service's running instance: $TSC_HOST_ROOT/run/services/<name>.pid, a
// write lock on it held by the running program for its whole life, and its text naming the
// process. Also the per-service lock that serialises the managers' changes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/safe_files.h"
#include "platform/services.h"
#include "platform/services_detail.h"

namespace host {
namespace svc {

std::string run_dir() { return root() + "/run/services"; }

std::string record_path(const std::string& name) { return run_dir() + "/" + name + ".pid"; }

// Records are a line of a few dozen bytes; anything much larger is not a record.
constexpr size_t kMaxRecordBytes = 4096;

// Accepts text "<pid> <start>" with an optional third word; only "stop" sets stop, so "1234 5678
// stop\n" gives pid 1234, start 5678, stop true. Unreadable or empty text, a pid of 1 or less, or
// a pid above 0x3fffffff all fail.
bool read_record_fd(int fd, Record& rec) {
    std::string text;
    if (ReadSmallFd(fd, kMaxRecordBytes, text) != 0 || text.empty()) return false;
    long pid = 0;
    unsigned long long start = 0;
    char mark[16] = {0};
    int got = std::sscanf(text.c_str(), "%ld %llu %15s", &pid, &start, mark);
    if (got < 2 || pid <= 1 || pid > 0x3fffffff) return false;
    rec.pid = static_cast<pid_t>(pid);
    rec.start = start;
    rec.stop = got == 3 && std::strcmp(mark, "stop") == 0;
    return true;
}

namespace {

std::string record_text(const Record& rec) {
    char text[96];
    // The longest text (a ten-digit negative int, twenty digits and " stop\n") stays well under 96
    // bytes, so len is the whole text.
    int len = std::snprintf(text, sizeof text, "%d %llu%s\n", static_cast<int>(rec.pid), rec.start,
                            rec.stop ? " stop" : "");
    return std::string(text, static_cast<size_t>(len));
}

}  // namespace

bool write_record_fd(int fd, const Record& rec) {
    const std::string text = record_text(rec);
    // Truncating first keeps a longer old text from leaving a tail: "12345 99 stop" rewritten as
    // "12 99" would otherwise read "12 99345 99 stop". pwrite at offset 0 ignores the descriptor's
    // position.
    if (::ftruncate(fd, 0) != 0) return false;
    ssize_t n;
    do {
        n = ::pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

int open_record(const std::string& path, int flags, int* fd) {
    // O_NONBLOCK keeps the open of a FIFO at this name from blocking; the fstat check then refuses
    // it, any other non-regular file, and a record with a second hard link, all as EINVAL.
    int e = SafeOpen(path, flags | O_NONBLOCK, kHostFileMode, fd);
    if (e != 0) return e;
    struct stat st;
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(*fd);
        *fd = -1;
        return EINVAL;
    }
    return 0;
}

bool write_record(const std::string& name, const Record& rec) {
    int fd = -1;
    if (int e = open_record(record_path(name), O_WRONLY | O_CREAT, &fd)) {
        errno = e;
        return false;
    }
    bool ok = write_record_fd(fd, rec);
    // close may change errno, so the write's own errno is kept for the caller.
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

// F_GETLK asks whether a write lock over the whole file (l_len 0) could be placed: 0 when nothing
// conflicts, the holder's pid, or -1 on error or when no pid is given. The caller's own process's
// locks never conflict, so they are not reported.
pid_t lock_holder(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) != 0) return -1;
    if (fl.l_type == F_UNLCK) return 0;
    return fl.l_pid > 0 ? fl.l_pid : -1;
}

// Non-blocking: fails with EAGAIN or EACCES when another process holds a lock. The fcntl lock goes
// when this process closes any descriptor of the file.
bool take_record_lock(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

ServiceLock::ServiceLock(const std::string& name) {
    if (int e = SafeMkdirs(run_dir())) {
        error_ = ErrorFromErrno(e);
        return;
    }
    if (int e = SafeOpen(run_dir() + "/" + name + ".lock", O_RDWR | O_CREAT, kHostFileMode, &fd_)) {
        error_ = ErrorFromErrno(e);
        return;
    }
    // Blocks until every other holder of the lock file releases it; an interrupted wait is
    // retried.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = ErrorFromErrno(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

ServiceLock::~ServiceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace svc

using namespace svc;

int HoldServiceRecord(const std::string& name, std::string& error) {
    error.clear();
    if (!valid_name(name.c_str())) {
        error = "not a service name: '" + name + "'";
        return -1;
    }
    const std::string path = record_path(name);
    // Started by the manager: the record's descriptor is already open and locked.
    if (const char* text = std::getenv("TSC_SERVICE_RECORD_FD"); text != nullptr) {
        char* end = nullptr;
        long fd = std::strtol(text, &end, 10);
        struct stat have;
        struct stat want;
        // The inherited descriptor counts only when it is a decimal number from 3 to 1023 and
        // names the same inode as the record path. lstat makes a symbolic link at the path fail to
        // match. Otherwise the record is taken as below.
        if (end != text && *end == '\0' && fd >= 3 && fd < 1024 &&
            ::fstat(static_cast<int>(fd), &have) == 0 && ::lstat(path.c_str(), &want) == 0 &&
            S_ISREG(have.st_mode) && have.st_dev == want.st_dev && have.st_ino == want.st_ino) {
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            // Taking the lock again changes nothing when this process holds it already, and
            // takes it when the record was left unlocked.
            if (take_record_lock(static_cast<int>(fd))) return static_cast<int>(fd);
        }
    }
    // The service lock is held while the record is opened, locked and written, then released when
    // this function returns; the record's lock stays with the returned descriptor.
    ServiceLock lock(name);
    if (!lock.held()) {
        error = "cannot lock " + run_dir() + "/" + name +
                ".lock: " + std::strerror(lock.error() == ERROR_ACCESS_DENIED ? EACCES : EIO);
        return -1;
    }
    int fd = -1;
    if (int e = open_record(path, O_RDWR | O_CREAT, &fd)) {
        error = "cannot open " + path + ": " + std::strerror(e);
        return -1;
    }
    if (!take_record_lock(fd)) {
        int e = errno;
        pid_t holder = lock_holder(fd);
        ::close(fd);
        // Another process holds the record, so the service runs already.
        if (e == EAGAIN || e == EACCES) {
            error = name + " already runs";
            if (holder > 0) error += " (pid " + std::to_string(holder) + ")";
        } else {
            error = "cannot lock " + path + ": " + std::strerror(e);
        }
        return -1;
    }
    Record rec;
    rec.pid = ::getpid();
    char state = 0;
    // The pid and start time written here are what current_state compares with /proc; errno 0 is
    // reported as EIO.
    if (!proc_stat(rec.pid, state, rec.start) || !write_record_fd(fd, rec)) {
        error = "cannot write " + path + ": " + std::strerror(errno ? errno : EIO);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace host
