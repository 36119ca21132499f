// Named kernel objects of one host root: mutexes and file mappings that processes share by
// name ("Global\TESSEL_TSLPROFILE_MUTEX", "Global\TSLPROFILE").
//
// Layout. The objects of a host root live in memory, on the tmpfs at /dev/shm, in one
// directory /dev/shm/tsc-<32 random hexadecimal digits>. Its name cannot be guessed, so no
// other local user can take it before the host root's processes make it; the host root
// records it in the file <host root>/kernel-objects (one line, the directory's path; mode
// 0660, the host root's group), so that host roots never share objects, also when they are
// reached through different paths. The record is made once (complete in a temporary file,
// then linked to its name: of two makers the first wins) and is used only when it is a
// regular file (never a symbolic link), owned by the caller or root or carrying the host
// root's group, and closed to others. The directory is made with mode 0700, given the host
// root's group, a file ".host" ("<device> <inode> <path>" of the host root, in hexadecimal
// for the numbers) and mode 2770; it is used only when it is a real directory (never a
// symbolic link), closed to others, either owned by the caller or carrying the host root's
// group (which only a member of that group can give it), and its ".host" names this host
// root. When the recorded directory is missing (a reboot empties /dev/shm, or the sweep
// removed it while idle) or taken by somebody else (another user's, a link, a file, another
// host root's), the next process that makes an object makes a new directory under a new
// random name and records it in place of the old one, under the record's exclusive flock; a
// name is never used twice, so a user who saw an old name gains nothing by taking it. Anything else
// found wrong (a record that is a link or is open to others, a directory of the group that is open
// to others) fails with ERROR_ACCESS_DENIED and one sentence for the administrator that names the
// path, what is wrong and the fix (KernelObjectProblem).
//
// The sweep removes what is left over: whenever a process first uses an object directory,
// and then once a minute while it runs, and when nobody has swept for a minute (the stamp
// ".swept" in the directory tells), it looks at every /dev/shm/tsc-* directory this user may
// change and removes the objects in it that no process holds any more (in the directory of a
// live host root only those unchanged for a minute). It removes a directory that then holds
// no object when its host root is gone or is another directory now (".host" tells), or its
// host root records another directory or none, or it names no host root and has not changed
// for a minute; and the idle directory of a live host root once it has not changed for a
// minute (never the sweeper's own): a process that still has it finds it gone at its next
// use, and the next object made makes a new one under a new name.
//
// Each object is one file in that directory: the name escaped into a file name (a name without
// a "Global\" or "Local\" prefix is a "Local\" name), mode 0660, the directory's group. The
// file starts with a 64-byte header (magic "TSCKOBJ2", the object type, the data size) and the
// object's data follows. A new object is built complete in an anonymous file (O_TMPFILE) and
// then linked under its name, which fails when the name exists: two creators can never both
// win, and nobody ever sees a half-made object.
//
// Lifetime. Every handle holds a shared flock on its object's file, taken before the file gets
// its name, so the object lives while some process holds a handle and goes away with the last
// one, also when the holders crash: a named file that nobody holds any more is stale and counts
// as missing (whoever finds it removes it). A name is removed only by a process that holds the
// exclusive flock of the file the name still points at, so a removal can never take away a
// newer object of the same name; an opener that finds its file unlinked meanwhile looks again.
//
// Creator-kept mappings (NamedMapping::CreateKeptByCreator: the IPC server's segments) carry a
// flag in their header, and only their creator's handle holds the lock: every other handle
// takes none (an opener reads the header and the lock costs two system calls per open and one
// per close, which a segment attached and detached often cannot afford). So the name goes
// with the creator's handle; the other handles and their views keep the memory, as for any
// object. A creator that dies leaves its name until a new creator of that name, or
// RemoveStaleObjects (which the IPC server runs when it starts), finds nobody holding it;
// until then an opener still finds the object.
//
// Names removed from outside. The clean-up of a user's IPC objects at logout (systemd-logind's
// RemoveIPC=yes) removes the files of that user in /dev/shm while other processes still hold
// them; the next process then makes a new object under the name. A mutex notices it: a wait
// that takes a mutex whose file has lost its name gives it up and takes the mutex that now
// stands for the name (made when there is none), so that processes that take the mutex from
// then on agree again. Taking a mutex makes no system call, so a handle looks at the name at
// most once every 10 ms (NamedMutex::kNameCheckMs), at the first wait that takes the mutex
// after that time: a removed name is noticed within 10 ms of the removal, by the next wait.
// A process that held the mutex while its name was removed, or took it within those 10 ms,
// cannot be told; so RemoveIPC must not apply to any account that uses a host root (see
// README.md).
//
// Mutexes and mappings share one namespace: opening a mapping under a mutex's name fails with
// ERROR_INVALID_HANDLE.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tsc_wintypes.h"

namespace host {

namespace detail {
class KernelObject;  // the mapped file behind one handle
}

// A mutex owned by a thread: re-entrant for its owner, released only by it. When the owner
// thread or process ends while holding it, the next waiter gets it with WAIT_ABANDONED.
class NamedMutex {
  public:
    // ERROR_FILE_NOT_FOUND when no such object exists.
    static DWORD Open(const std::string& name, std::unique_ptr<NamedMutex>& out);
    // Creates the mutex (not owned), or opens the existing one (*already_existed tells).
    static DWORD Create(const std::string& name, std::unique_ptr<NamedMutex>& out,
                        bool* already_existed = nullptr);

    // WAIT_OBJECT_0; WAIT_ABANDONED (the previous owner died holding it; the caller owns it
    // now); WAIT_TIMEOUT; WAIT_FAILED. A timeout of 0 only tries.
    DWORD Wait(DWORD timeout_ms = INFINITE);
    // Wait(0), inline for the common case: one object, free or already the caller's.
    DWORD TryWait() {
#if !defined(__SANITIZE_THREAD__)
        if (__builtin_expect(count_.load(std::memory_order_acquire) == 1, 1)) {
            pthread_mutex_t* m = mutexes_[0];
            int rc = pthread_mutex_trylock(m);
            if (rc == EBUSY) return WAIT_TIMEOUT;
            // Taken again by its owner (a count above one), or no look at its name due.
            if (rc == 0 && (m->__data.__count > 1 || !NameCheckDue())) return WAIT_OBJECT_0;
            DWORD result = Taken(m, rc, rc == 0 || NameCheckDue(), 0);
            return result == kMoved ? Rounds(0, 1) : result;
        }
#endif
        return Wait(0);
    }
    // False (ERROR_NOT_OWNER) when the calling thread does not own the mutex.
    bool Release() {
#if !defined(__SANITIZE_THREAD__)
        // A robust mutex checks its owner itself: any thread but the owner gets EPERM and the
        // mutex stays as it is.
        if (__builtin_expect(count_.load(std::memory_order_acquire) == 1, 1) &&
            pthread_mutex_unlock(mutexes_[0]) == 0) {
            return true;
        }
#endif
        return ReleaseSlow();
    }
    // The thread id of the current owner (0 when free), for reports; it may change at once.
    pid_t OwnerThread() const;

    // How often a wait looks whether the name of the mutex it took is still there (see
    // "Names removed from outside" above).
    static constexpr int64_t kNameCheckMs = 10;

    // Closes this handle. While a thread of this process still owns the mutex, its memory
    // stays mapped (and the object alive) until the process ends, so that the owner's death
    // still marks it abandoned.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

  private:
    // How many objects one handle moves through (see Wait) before its waits fail closed.
    static constexpr int kMaxObjects = 16;

    NamedMutex(std::string name, std::unique_ptr<detail::KernelObject> object);
    // The mutex that the calling thread owns through this handle (*owned true), else the
    // current one. Makes no system call and takes no lock.
    pthread_mutex_t* Mine(bool* owned);
    // True at most once per kNameCheckMs (a read of the coarse monotonic clock, no system
    // call): whether this wait should look at the name of the mutex it took.
    bool NameCheckDue() {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        if (ms < next_name_check_ms_.load(std::memory_order_relaxed)) return false;
        next_name_check_ms_.store(ms + kNameCheckMs, std::memory_order_relaxed);
        return true;
    }
    // Returned by Taken when the wait moved to the mutex that now stands for the name.
    static constexpr DWORD kMoved = 0x7fffffff;
    // The rest of a wait that got m (not owned before) from the C library with rc (0,
    // EOWNERDEAD, or an error): the result, after a look at the name when asked (look), or
    // kMoved after a move to the mutex that now stands for the name (see Wait). round counts
    // the moves of this wait.
    DWORD Taken(pthread_mutex_t* m, int rc, bool look, int round);
    // Wait from the given round of moves on.
    DWORD Rounds(DWORD timeout_ms, int first_round);
    bool ReleaseSlow();

    std::string name_;
    std::mutex lock_;  // serialises the addition of objects
    // objects_[0, count_): the current object last. Earlier ones lost their name while this
    // handle held them (see Wait); they stay mapped while the handle lives, for a thread that
    // still owns one. An entry below count_ never changes while the handle lives, so readers
    // take no lock.
    std::unique_ptr<detail::KernelObject> objects_[kMaxObjects];
    pthread_mutex_t* mutexes_[kMaxObjects] = {};  // the mutex in each object's memory
    std::atomic<int> count_{0};
    std::atomic<int64_t> next_name_check_ms_{0};
};

// A named block of shared memory of fixed size; it starts zero-filled.
class NamedMapping {
  public:
    // Creates the mapping, or opens the existing one (*already_existed tells).
    // ERROR_INVALID_PARAMETER for size 0, or when an existing mapping is smaller than size.
    // With map false the handle only keeps the object alive (data() is null).
    static DWORD Create(const std::string& name, size_t size, std::unique_ptr<NamedMapping>& out,
                        bool* already_existed = nullptr, bool map = true);
    // Creates a mapping whose name belongs to its creator (see the top of this file): other
    // handles keep its memory but not its name. The creator's handle does not map it
    // (data() is null).
    static DWORD CreateKeptByCreator(const std::string& name, size_t size,
                                     std::unique_ptr<NamedMapping>& out,
                                     bool* already_existed = nullptr);
    // ERROR_FILE_NOT_FOUND when no such object exists. With map false the handle keeps the
    // object alive and can make views (see ipc_views.h), but data() is null.
    static DWORD Open(const std::string& name, std::unique_ptr<NamedMapping>& out, bool map = true);

    void* data() const { return data_; }
    size_t size() const { return size_; }
    // The open file behind the handle and the byte offset of the data in it (for views).
    int descriptor() const;
    static size_t data_offset();

    // Unmaps and closes this handle.
    ~NamedMapping();
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

  private:
    NamedMapping(std::unique_ptr<detail::KernelObject> object, void* data, size_t size);
    static DWORD CreateWithFlags(const std::string& name, size_t size,
                                 std::unique_ptr<NamedMapping>& out, bool* already_existed,
                                 bool map, uint32_t flags);
    std::unique_ptr<detail::KernelObject> object_;
    void* data_;
    size_t size_;
};

// Initialises a robust, process-shared mutex in shared memory (the kernel marks it when its
// owner thread dies), recursive or not.
DWORD InitSharedMutex(pthread_mutex_t* mutex, bool recursive);

// Removes the names that no process holds any more (their holders died): the names a dead
// creator of creator-kept mappings left, and stale names that no lookup has come across yet.
// The IPC server runs it when it starts.
void RemoveStaleObjects();

// The file of a named object (whether or not it exists); empty for a name that is not valid or
// when the host root records no object directory (see KernelObjectDirectory).
std::string KernelObjectPath(const std::string& name);
// The object directory that the current host root records (whether or not it exists); empty
// when the host root does not exist or records none that this user can read.
std::string KernelObjectDirectory();
// The record in the host root that names its object directory.
std::string KernelObjectRecord();
// What is wrong with where the host root's objects live, in one sentence for the
// administrator that names the path, what is wrong with it and the fix; empty when the last
// look found nothing wrong. Set when an object could not be made or opened for that reason
// (ERROR_ACCESS_DENIED).
std::string KernelObjectProblem();

}  // namespace host
