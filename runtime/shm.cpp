// Shared-memory segments: created and deleted by the IPC server, attached by name.
#include <cstring>
#include <vector>

#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

namespace {

// The size the server recorded for a segment, from a copy of the table taken under the
// table lock (at most 5 seconds); 0 when the lock is not taken in time or no slot matches.
size_t SegmentSize(int32_t id) {
    host::NamedMutex* lock = TableLock();
    const void* regions = Regions();
    if (lock == nullptr || regions == nullptr) return 0;
    DWORD w = lock->Wait(5000);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return 0;
    std::vector<char> copy(kTableSize - kRegionsOffset);
    std::memcpy(copy.data(), regions, copy.size());
    lock->Release();
    const Region& r = *FindRegion(TSC_IPC_SEGMENT);
    for (uint32_t i = 0; i < r.slots; ++i) {
        if (IsFree(copy.data(), r, i)) continue;
        if (MakeId(r, i, Generation(copy.data(), r, i)) != id) continue;
        return Load(copy.data(), RecordOffset(r, i) + 4);
    }
    return 0;
}

}  // namespace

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
    if (host::NamedMapping::Open(handle->name, handle->mapping) != ERROR_SUCCESS) return 4;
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
    auto* handle = static_cast<MappingHandle*>(mapping);
    if (handle == nullptr || handle->mapping == nullptr) return nullptr;
    if ((desired_access & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) return nullptr;
    bool writable = (desired_access & FILE_MAP_WRITE) != 0;
    uint64_t offset = uint64_t{offset_high} << 32 | offset_low;
    void* at = nullptr;
    if (size != 0) at = host::FindSmallestFreeStretch(host::ViewFootprint(offset, size));
    host::MappingView view;
    bool ok = host::MapView(*handle->mapping, handle->name, offset, size, writable, at, &view);
    // Another thread may have taken the stretch meanwhile: the system's choice then.
    if (!ok && at != nullptr) {
        ok = host::MapView(*handle->mapping, handle->name, offset, size, writable, nullptr, &view);
    }
    if (!ok) return nullptr;
    handle->views.push_back(view);
    return view.data;
}
