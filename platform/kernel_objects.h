// Named kernel objects of one host root: mutexes and file mappings that processes share by
// name ("Global\TESSEL_TSLPROFILE_MUTEX", "Global\TSLPROFILE").
//
// Layout. The objects of a host root live in memory, on the tmpfs at /dev/shm, in the directory
// /dev/shm/tsc-<dev>-<ino>, named after the identity of the host root's directory (its device
// and inode numbers in lower-case hexadecimal), so that host roots never share objects, also
// when they are reached through different paths. The directory is created with mode 2770 and
// the group of the host root; it is used only when it is a real directory (never a symbolic
// link), open to nobody outside its owner and group, and either owned by the caller or carrying
// the host root's group (which only a member of that group can give it). It is removed again
// when its last object goes.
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
// Mutexes and mappings share one namespace: opening a mapping under a mutex's name fails with
// ERROR_INVALID_HANDLE.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
    // False (ERROR_NOT_OWNER) when the calling thread does not own the mutex.
    bool Release();
    // The thread id of the current owner (0 when free), for reports; it may change at once.
    pid_t OwnerThread() const;

    // Closes this handle. While a thread of this process still owns the mutex, its memory
    // stays mapped (and the object alive) until the process ends, so that the owner's death
    // still marks it abandoned.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

  private:
    explicit NamedMutex(std::unique_ptr<detail::KernelObject> object);
    std::unique_ptr<detail::KernelObject> object_;
    void* mutex_;  // the process-shared mutex inside the object's mapping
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
// a host root that does not exist.
std::string KernelObjectPath(const std::string& name);
// The object directory of the current host root (whether or not it exists); empty when the
// host root does not exist.
std::string KernelObjectDirectory();

}  // namespace host
