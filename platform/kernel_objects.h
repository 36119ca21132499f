// Named kernel objects of one host root: mutexes and file mappings that processes share by
// name ("Global\TESSEL_TSLPROFILE_MUTEX", "Global\TSLPROFILE").
//
// Each object is a file in $TSC_HOST_ROOT/kobj/ (the name escaped into a file name; a name
// without a "Global\" or "Local\" prefix is a "Local\" name). Every handle keeps a shared
// flock on its object's file: the object lives while some process holds a handle and goes
// away with the last one, also when the holders crash (a file that nobody holds any more is
// stale and counts as missing). The files are readable and writable by the owner and the
// group of the host root, never by others.
//
// Mutexes and mappings share one namespace: opening a mapping under a mutex's name fails with
// ERROR_INVALID_HANDLE.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
    static DWORD Create(const std::string& name, size_t size, std::unique_ptr<NamedMapping>& out,
                        bool* already_existed = nullptr);
    // ERROR_FILE_NOT_FOUND when no such object exists.
    static DWORD Open(const std::string& name, std::unique_ptr<NamedMapping>& out);

    void* data() const { return data_; }
    size_t size() const { return size_; }

    // Unmaps and closes this handle.
    ~NamedMapping();
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

  private:
    NamedMapping(std::unique_ptr<detail::KernelObject> object, void* data, size_t size);
    std::unique_ptr<detail::KernelObject> object_;
    void* data_;
    size_t size_;
};

// The file of a named object below $TSC_HOST_ROOT/kobj/ (whether or not it exists).
std::string KernelObjectPath(const std::string& name);

}  // namespace host
