// Files and record locks over the C library's descriptors, and the 4-byte identifier files.
//
// Record locks are open-file-description locks: they belong to the descriptor that took them
// (and its duplicates), so two opens of one file lock against each other even inside one
// process, and closing another descriptor of the file never drops them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "tsc_runtime.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr off_t kLockLength = 0x7FFFFFFF;

int LockRange(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = kLockLength;
    lock.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
        if (errno != EINTR) return 8;
    }
}

// Runs a read or write again when a signal interrupted it, and after a second's nap when it
// was refused (EACCES); the byte count, or -1.
template <typename Transfer>
int Retried(Transfer transfer) {
    for (;;) {
        ssize_t n = transfer();
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EACCES) {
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
    char converted[kPathSize];
    tsc_win_convert_path(path, converted);
    const std::string host_path = host::MapPath(converted);
    int fd;
    do {
        fd = ::open(host_path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int tsc_closef(int fd) { return ::close(fd); }

int tsc_readf(int fd, void* buffer, uint32_t count) {
    return Retried([&] { return ::read(fd, buffer, count); });
}

int tsc_writef(int fd, const void* buffer, uint32_t count) {
    return Retried([&] { return ::write(fd, buffer, count); });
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

int tsc_lockf_read(int fd) { return LockRange(fd, F_RDLCK, true); }
int tsc_lockf_write(int fd) { return LockRange(fd, F_WRLCK, true); }
int tsc_unlockf(int fd) { return LockRange(fd, F_UNLCK, false); }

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
