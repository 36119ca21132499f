// What the pieces of the kernel objects share: where the objects live (the object directory
// of the host root, named by the record in the host root) and the removal of objects that no
// process holds any more. kernel_objects_directory.cpp finds and makes the directory,
// kernel_objects_sweep.cpp sweeps dead objects and directories, kernel_objects.cpp holds the
// objects themselves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <tsc_wintypes.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace host::detail {

constexpr const char* kShmBase = "/dev/shm";
// Object directories are "tsc-" and random digits; the sweep's stamp lies in each.
constexpr const char* kDirPrefix = "tsc-";
constexpr const char* kSweepStamp = ".swept";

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

// ---- kernel_objects_directory.cpp ----

// flock with a bounded wait (milliseconds); false with errno set (ETIMEDOUT after the wait).
bool BoundedFlock(int fd, int op, int ms);
// The directory name a record's bytes name (empty when none), and the record's path.
std::string NameInRecord(const std::string& bytes);
std::string RecordPath(const std::string& root_path);
// The host root's identity and path that an object directory's ".host" file gives.
bool ReadHostFile(int dir_fd, dev_t& dev, ino_t& ino, std::string& path);
// Removes an object directory (of /dev/shm, or of the open base_fd) holding only its own files.
void RemoveObjectDirectory(int base_fd, const std::string& name);
void RemoveObjectDirectory(const std::string& name);
// The object directory of the current host root (made when create is set); sweeps when due.
DWORD GetDirectory(bool create, DirectoryRef& out);

// ---- kernel_objects_sweep.cpp ----

// Removes the object file's name when no process holds the file (fd: the file, opened).
bool RemoveIfUnheld(const Directory& dir, const std::string& file, int fd);
// Sweeps the machine's object directories when nobody has for a minute.
void MaybeSweep(const Directory& dir, bool fresh);

}  // namespace host::detail
