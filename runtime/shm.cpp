// Shared-memory segments: created and deleted by the IPC server, attached by name.
//
// Mapping handles (MappingHandle) are registered while they exist, so that a call with
// anything else (a stale, forged or closed handle) fails instead of touching memory that is
// not a handle.
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/files.h"
#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

namespace {

// The live mapping handles. Never destroyed, so that handles that end during exit still find it.
struct HandleRegistry {
    std::mutex mutex;
    std::unordered_set<const void*> live;
};
HandleRegistry& Handles() {
    static HandleRegistry* registry = new HandleRegistry();
    return *registry;
}

// The size the server recorded for a segment, read under the table lock (at most 5
// seconds); 0 when the lock is not taken in time or the slot no longer holds the segment.
size_t SegmentSize(int32_t id) {
    host::NamedMutex* lock = TableLock();
    const void* regions = Regions();
    if (lock == nullptr || regions == nullptr) return 0;
    DWORD w = lock->Wait(5000);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return 0;
    const Region& r = kSegmentRegion;
    uint32_t index = 0;
    size_t size = 0;
    if (ConvertId(regions, TSC_IPC_SEGMENT, id, &index) == 0) {
        size = Load(regions, RecordOffset(r, index) + 4);
    }
    lock->Release();
    return size;
}

}  // namespace

namespace tsc::ipc {

MappingHandle::MappingHandle() {
    HandleRegistry& h = Handles();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.live.insert(this);
}

MappingHandle::~MappingHandle() {
    HandleRegistry& h = Handles();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.live.erase(this);
}

}  // namespace tsc::ipc

int tsc_createm(int32_t* id, int32_t size) {
    if (tsc_win_setup() != 0) return 9;
    if (size < 1) return 4;
    int32_t answer = 0;
    int rc = Call(kCreateSegment, size, &answer);
    if (rc != 0) return rc;
    if (answer < 0) return -answer;
    if (id != nullptr) *id = answer;
    return 0;
}

int tsc_deletem(int32_t id) {
    if (tsc_win_setup() != 0) return 9;
    int32_t answer = 0;
    int rc = Call(kDeleteSegment, id, &answer);
    if (rc != 0) return rc;
    return answer < 0 ? -answer : answer;
}

int tsc_attachm(int32_t id, void** address) {
    if (tsc_win_setup() != 0) return 9;
    if (ConvertId(Regions(), TSC_IPC_SEGMENT, id, nullptr) != 0) return 4;
    LibraryGuard guard;
    if (!guard.held()) return 5;
    for (Attachment* a = AttachList(); a != nullptr; a = a->next) {
        if (a->id == id) return 4;
    }
    auto handle = std::make_unique<MappingHandle>();
    handle->name = ObjectName(kSegmentPrefix, id);
    if (host::NamedMapping::Open(handle->name, handle->mapping, false) != ERROR_SUCCESS) return 4;
    size_t size = SegmentSize(id);
    void* view = TSLMapViewOfFileEx(handle.get(), FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) return 4;
    auto* a = new Attachment();
    a->id = id;
    for (const auto& v : handle->views) {
        if (v.data == view) a->view = v;
    }
    handle->views.clear();
    a->mapping = handle.release();
    a->next = AttachList();
    AttachList() = a;
    if (address != nullptr) *address = view;
    return 0;
}

int tsc_detachm(void* address) {
    if (tsc_win_setup() != 0) return 9;
    LibraryGuard guard;
    if (!guard.held()) return 5;
    Attachment** link = &AttachList();
    while (*link != nullptr && (*link)->view.data != address) link = &(*link)->next;
    if (*link == nullptr || address == nullptr) return 4;
    Attachment* a = *link;
    if (!host::UnmapView(a->view)) return 4;
    delete static_cast<MappingHandle*>(a->mapping);
    *link = a->next;
    delete a;
    return 0;
}

void tsc_detach(void) {}

void* TSLMapViewOfFileEx(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                         size_t size) {
    // The registry's lock is held throughout, so the handle cannot go away meanwhile.
    HandleRegistry& registry = Handles();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (mapping == nullptr || registry.live.count(mapping) == 0) {
        host::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* handle = static_cast<MappingHandle*>(mapping);
    if (handle->mapping == nullptr) {
        host::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((desired_access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
        host::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool writable = (desired_access & FILE_MAP_WRITE) != 0;
    uint64_t offset = uint64_t{offset_high} << 32 | offset_low;
    void* at = nullptr;
    if (size != 0) at = host::FindSmallestFreeStretch(host::ViewFootprint(offset, size));
    host::MappingView view;
    bool ok = host::MapView(*handle->mapping, offset, size, writable, at, &view);
    // Another thread may have taken the stretch meanwhile: the system's choice then.
    if (!ok && at != nullptr)
        ok = host::MapView(*handle->mapping, offset, size, writable, nullptr, &view);
    if (!ok) {
        host::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    handle->views.push_back(view);
    return view.data;
}
