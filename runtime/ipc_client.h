// The client side of the IPC server: the connection, the library lock, the request and reply
// exchange, and the per-process caches that the segment, queue and semaphore units share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc_views.h"
#include "platform/kernel_objects.h"
#include "platform/message_queue.h"
#include "runtime/ipc_protocol.h"

namespace tsc::ipc {

// The table's four regions in this process, or null when not connected.
extern std::atomic<const void*> g_regions;
inline const void* Regions() { return g_regions.load(std::memory_order_acquire); }
int32_t ClientId();
host::NamedMutex* TableLock();

// The library lock: a robust recursive mutex of the process. False when it cannot be taken.
bool LockLibrary();
void UnlockLibrary();

class LibraryGuard {
  public:
    LibraryGuard() : held_(LockLibrary()) {}
    ~LibraryGuard() {
        if (held_) UnlockLibrary();
    }
    LibraryGuard(const LibraryGuard&) = delete;
    LibraryGuard& operator=(const LibraryGuard&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

// One request and its reply; the library lock must be held. 0, or 3 for a failed channel or
// a malformed reply.
int Exchange(const Request& request, Reply* reply);
// Takes the library lock, sends code with the client identifier and arg, and answers 0 with
// the reply's first field in *result, 5 when the lock is not taken, 3 on a channel failure.
int Call(int32_t code, int32_t arg, int32_t* result);

// Whether the server still holds its end of the connection (no waiting).
bool ServerAlive();

// Queue handle cache; the library lock must be held. kind 3 = read, 4 = write.
int AcquireQueueHandle(int kind, int32_t id, host::MessageQueue** queue);
int ReleaseQueueHandle(int kind, int32_t id);

// A copy of the queue handle cache, in cache order (for inspection).
struct QueueCacheEntry {
    int kind;
    int32_t id;
    uint32_t use;
    uint32_t hold;
};
std::vector<QueueCacheEntry> QueueCache();

// Semaphore handle cache (one entry per slot of the semaphore region). The clean-up closes
// the handles of identifiers no longer valid in regions; the teardown closes them all. Both
// with the library lock held.
void CleanupSemaphoreCache(const void* regions);
void CloseSemaphoreCache();

// Attach list of segments, newest first; the library lock guards it.
struct Attachment {
    int32_t id = 0;
    void* mapping = nullptr;  // the HANDLE of the mapping (see MappingHandle)
    host::MappingView view;
    Attachment* next = nullptr;
};
Attachment*& AttachList();

// The HANDLE behind a segment's mapping: the open mapping and the views made through it.
// Every one is registered while it exists (see shm.cpp), so that a bad HANDLE is refused.
struct MappingHandle {
    MappingHandle();
    ~MappingHandle();
    MappingHandle(const MappingHandle&) = delete;
    MappingHandle& operator=(const MappingHandle&) = delete;

    std::unique_ptr<host::NamedMapping> mapping;
    std::vector<host::MappingView> views;  // made by TSLMapViewOfFileEx through this handle
};

}  // namespace tsc::ipc
