// Shared-memory segments: created and deleted by the IPC server, attached by name.
//
// Mapping handles (MappingHandle) are registered while they exist, so that a call with
// anything else (a stale, forged or closed handle) fails instead of touching memory that is
// not a handle.
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/files.h"
#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

namespace {

// The live mapping handles: a fixed table without a destructor, so that it is there for as long
// as handles can be (also during exit and unload). A handle made while the table is full is
// not registered, and refused like a bad one.
constexpr size_t kMaxHandles = 1024;
struct HandleRegistry {
    std::mutex mutex;
    const void* live[kMaxHandles];
    size_t used;  // slots ever filled: the rest are empty
};
HandleRegistry g_handles{};
static_assert(std::is_trivially_destructible_v<HandleRegistry>);
HandleRegistry& Handles() { return g_handles; }

bool Registered(const HandleRegistry& h, const void* handle) {
    for (size_t i = 0; i < h.used; ++i) {
        if (h.live[i] == handle) return true;
    }
    return false;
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
    for (size_t i = 0; i < kMaxHandles; ++i) {
        if (h.live[i] != nullptr) continue;
        h.live[i] = this;
        if (i >= h.used) h.used = i + 1;
        return;
    }
}

MappingHandle::~MappingHandle() {
    HandleRegistry& h = Handles();
    std::lock_guard<std::mutex> guard(h.mutex);
    for (size_t i = 0; i < h.used; ++i) {
        if (h.live[i] == this) h.live[i] = nullptr;
    }
    while (h.used > 0 && h.live[h.used - 1] == nullptr) --h.used;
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
    std::string name = ObjectName(kSegmentPrefix, id);
    if (host::NamedMapping::Open(name, handle->mapping, false) != ERROR_SUCCESS) return 4;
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
    if (mapping == nullptr || !Registered(registry, mapping)) {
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
    host::MappingView view;
    bool ok = size != 0
                  ? host::MapViewInSmallestStretch(*handle->mapping, offset, size, writable, &view)
                  : host::MapView(*handle->mapping, offset, size, writable, nullptr, &view);
    if (!ok) {
        host::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    handle->views.push_back(view);
    return view.data;
}
