/*
 * Keeps up to three shared mappings of kernel-object files usable when another process shrinks or
 * rewrites their files. GuardObject finds the mapping through /proc/self/maps, keeps its file open
 * and copies the mapping's contents as a snapshot. The SIGBUS handler and CheckGuards both go
 * through Repair, which grows the file back and copies the snapshot and the live part into the
 * mapping. The guard table is shared with the handler: an entry is filled before the count is
 * raised, and DropGuards lowers the count before freeing entries. NewGuardRound resets the
 * handler's per-round repair limit, and TakeRepaired reports that the handler acted.
 */
#include "tessel/ipcd/guards.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/kernel_objects.h"
#include "tessel/ipcd/server_log.h"

namespace ipcd {
namespace {

struct Guard {
    char* start = nullptr;     // the mapping
    size_t length = 0;         // bytes of the mapping backed by the file
    int fd = -1;               // the mapped file
    // The file's size when it was guarded; Repair grows a shorter file back to it but never
    // shrinks a longer one.
    off_t file_size = 0;       // the size the file keeps
    char* snapshot = nullptr;  // length bytes: the mapping as set up
    // The snapshot holds stale bytes for this region, so Repair copies live_source over it after
    // the snapshot.
    char* live = nullptr;      // part of the mapping restored from live_source instead
    const char* live_source = nullptr;
    size_t live_length = 0;
    bool compare = false;  // repair also when the contents differ (only the server writes)
    std::string path;
    // Set by WatchGuards from inotify_add_watch; -1 when not watched.
    int watch = -1;
};

constexpr int kMaxGuards = 3;  // the table, its lock and the counters' block
Guard g_guards[kMaxGuards];
// The handler reads these, so they are volatile sig_atomic_t and changed only by plain stores.
volatile sig_atomic_t g_guard_count = 0;
volatile sig_atomic_t g_repaired = 0;       // the handler repaired a mapping
// The handler stops repairing once this reaches 100 within one round, so a file that keeps being
// cut cannot hold the process in a fault loop.
volatile sig_atomic_t g_repair_streak = 0;  // repairs since the main loop last looked

// Async-signal-safe: fstat, ftruncate and memcpy only.
bool Repair(const Guard& g) {
    struct stat st;
    if (::fstat(g.fd, &st) != 0) return false;
    // The file is grown first, so that the pages the memcpy writes are backed again and the copy
    // does not fault inside the handler.
    if (st.st_size < g.file_size && ::ftruncate(g.fd, g.file_size) != 0) return false;
    std::memcpy(g.start, g.snapshot, g.length);
    if (g.live != nullptr) std::memcpy(g.live, g.live_source, g.live_length);
    return true;
}

void OnBusError(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    if (info->si_code > 0) {  // a fault, not a signal sent by a process
        for (int i = 0; i < g_guard_count; ++i) {
            const Guard& g = g_guards[i];
            // Fault addresses outside every guarded range are not repaired.
            if (at < g.start || at >= g.start + g.length) continue;
            // Returning lets the faulting access run again on the restored pages.
            if (g_repair_streak < 100 && Repair(g)) {
                g_repair_streak = g_repair_streak + 1;
                g_repaired = 1;
                return;  // the access is made again, now on restored memory
            }
            // Reached for any fault that is not repaired; restoring the default action and raising
            // again ends the process as if no handler were installed.
            break;
        }
    }
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);  // delivered with the default action once the handler returns
}

}  // namespace

std::string GuardObject(const char* name, const void* inside, const char* live_source, void* live,
                        size_t live_length, bool compare) {
    if (g_guard_count >= kMaxGuards) return "too many guarded objects";
    std::string path = host::KernelObjectPath(name);
    // O_NOFOLLOW refuses a path that is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return "cannot open " + path + ": " + why;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long begin = 0, end = 0, offset = 0, inode = 0;
        unsigned major_dev = 0, minor_dev = 0;
        char perms[8] = {};
        // A line such as "7f00-7f10 rw-s 00000000 08:01 1234 ..." gives seven fields; only shared
        // mappings (s in the fourth permission character) of the same device and inode match.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &begin, &end, perms, &offset,
                        &major_dev, &minor_dev, &inode) != 7) {
            continue;
        }
        if (inode != static_cast<unsigned long long>(st.st_ino) ||
            makedev(major_dev, minor_dev) != st.st_dev || perms[3] != 's') {
            continue;
        }
        char* start = reinterpret_cast<char*>(static_cast<uintptr_t>(begin));
        size_t length = static_cast<size_t>(end - begin);
        // When the file is mapped more than once, inside selects the mapping that contains it.
        if (inside != nullptr && (inside < start || inside >= start + length)) continue;
        if (static_cast<unsigned long long>(st.st_size) < offset) continue;
        // Only the bytes backed by the file are guarded: an 8192-byte mapping at offset 0 of a
        // 4096-byte file gives length 4096.
        length = std::min<size_t>(length, static_cast<size_t>(st.st_size - offset));
        Guard& g = g_guards[g_guard_count];
        g.start = start;
        g.length = length;
        g.fd = fd;
        g.file_size = st.st_size;
        g.snapshot = new char[length];
        std::memcpy(g.snapshot, start, length);
        g.live = static_cast<char*>(live);
        g.live_source = live_source;
        g.live_length = live_length;
        g.compare = compare;
        g.path = path;
        // The fence keeps the entry's stores before the count's raise, so a handler that sees the
        // new count sees a complete entry.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_guard_count = g_guard_count + 1;
        return "";
    }
    ::close(fd);
    // No shared mapping of that file matched, so the descriptor is closed.
    return "no mapping of " + path + " in the server";
}

void InstallBusHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    // SA_SIGINFO gives the handler si_addr and si_code; the handler stays installed after each
    // repair.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
}

void DropGuards() {
    int count = g_guard_count;
    g_guard_count = 0;
    // The count is zeroed before the entries are freed, so a SIGBUS during the loop finds no
    // guards to use.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (int i = 0; i < count; ++i) {
        Guard& g = g_guards[i];
        ::close(g.fd);
        delete[] g.snapshot;
        g = Guard{};
    }
}

void WatchGuards(int watch_fd) {
    // A negative watch_fd skips all watches; a failed watch leaves -1 in the entry.
    for (int i = 0; watch_fd >= 0 && i < g_guard_count; ++i) {
        g_guards[i].watch = ::inotify_add_watch(watch_fd, g_guards[i].path.c_str(),
                                                IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW);
    }
}

void NewGuardRound() { g_repair_streak = 0; }

bool TakeRepaired() {
    if (!g_repaired) return false;
    g_repaired = 0;
    return true;
}

void CheckGuards() {
    for (int i = 0; i < g_guard_count; ++i) {
        const Guard& g = g_guards[i];
        struct stat st;
        if (::fstat(g.fd, &st) != 0) continue;
        bool damaged = st.st_size < g.file_size;
        if (!damaged && g.compare) {
            // With compare, the bytes in front of the live part are checked against the snapshot
            // and the live part against its source.
            damaged =
                std::memcmp(g.start, g.snapshot, static_cast<size_t>(g.live - g.start)) != 0 ||
                std::memcmp(g.live, g.live_source, g.live_length) != 0;
        }
        if (!damaged) continue;
        if (Repair(g)) {
            Log(Level::kWarning, g.path + " was changed by another process (" +
                                     std::to_string(st.st_size) + " bytes); restored it");
        } else {
            // errno is the one left by Repair's failing fstat or ftruncate.
            Log(Level::kError, "cannot restore " + g.path + ": " + std::strerror(errno));
        }
    }
}
}  // namespace ipcd
