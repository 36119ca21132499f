/*
 * Locates the four regions of the shared identifier table, converts identifiers to slot indices,
 * finds free slots, and builds object names and run-directory paths. The static asserts tie the
 * layout constants to the C header and check that the regions lie back to back up to the table's
 * end. An identifier is 100 + generation * slots + index, and ConvertId accepts one only while its
 * slot is in use with that generation. The C entry points wrap ConvertId and FindFree and answer 0
 * or 1.
 */
#include "runtime/ipc_table.h"

#include <atomic>
#include <bit>
#include <cstdio>

#include "platform/host.h"
#include "tsc_ipc.h"

// Load and Store read raw words in native order, so the little-endian layout holds only on such
// hosts.
static_assert(std::endian::native == std::endian::little, "the table is little-endian");
static_assert(tsc::ipc::kTableSize == TSC_IPC_TABLE_SIZE);
static_assert(tsc::ipc::kRegionsOffset == TSC_IPC_REGIONS_OFFSET);

namespace tsc::ipc {
namespace {

constexpr Region kRegions[] = {kProcessRegion, kQueueRegion, kSemaphoreRegion, kSegmentRegion};

// Each region's records must end exactly where the next region's hint word starts.
static_assert(kRegions[0].records + 256 * 2052 == kRegions[1].hint);
static_assert(kRegions[1].records + 512 * 24 == kRegions[2].hint);
static_assert(kRegions[2].records + 1024 * 4 == kRegions[3].hint);
static_assert(kRegions[3].records == 558096);
// 24 + 558096 + 256 * 8 = 560168, so the segment records close the table.
static_assert(kRegionsOffset + kRegions[3].records + 256 * 8 == kTableSize);

}  // namespace

const Region* FindRegion(int kind) {
    for (const auto& r : kRegions)
        if (r.kind == kind) return &r;
    return nullptr;
}

int32_t MakeId(const Region& r, uint32_t index, uint32_t generation) {
    // For example, queue slot 5 at generation 2 gives 100 + 2 * 512 + 5 = 1129. The 64-bit product
    // keeps large generations from overflowing before the cast.
    return static_cast<int32_t>(100 + int64_t{generation} * r.slots + index);
}

uint32_t MaxGeneration(const Region& r) {
    // This is the largest generation whose identifier still fits in INT32_MAX, even for index
    // slots - 1.
    return static_cast<uint32_t>((int64_t{INT32_MAX} - 100 - (r.slots - 1)) / r.slots);
}

int ConvertId(const void* regions, int kind, int32_t id, uint32_t* index) {
    if (regions == nullptr || id < 100) return 1;
    switch (kind) {
        case TSC_IPC_PROCESS:
            // The template's N must equal the region's slot count.
            return ConvertIdIn<256>(regions, kRegions[0], id, index);
        case TSC_IPC_QUEUE:
            return ConvertIdIn<512>(regions, kRegions[1], id, index);
        case TSC_IPC_SEMAPHORE:
            return ConvertIdIn<1024>(regions, kRegions[2], id, index);
        case TSC_IPC_SEGMENT:
            return ConvertIdIn<256>(regions, kRegions[3], id, index);
        default:
            return 1;
    }
}

int FindFree(const void* regions, int kind, uint32_t* index) {
    const Region* r = FindRegion(kind);
    if (r == nullptr || regions == nullptr) return 1;
    uint32_t hint = Load(regions, r->hint);
    // A hint beyond the region restarts the search at slot 0.
    if (hint >= r->slots) hint = 0;
    for (uint32_t i = hint; i < r->slots; ++i) {
        if (IsFree(regions, *r, i)) {
            if (index != nullptr) *index = i;
            return 0;
        }
    }
    // This second pass wraps around, so 1 means every slot is in use.
    for (uint32_t i = 0; i < hint; ++i) {
        if (IsFree(regions, *r, i)) {
            if (index != nullptr) *index = i;
            return 0;
        }
    }
    return 1;
}

std::string ObjectName(const char* prefix, int32_t id) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%x", prefix, static_cast<unsigned>(id));
    return buf;
}

std::string RunDirectory() { return host::root() + "/run"; }
std::string SocketPath() { return RunDirectory() + "/ipcd.sock"; }
std::string PidFilePath() { return RunDirectory() + "/ipcd.pid"; }

}  // namespace tsc::ipc

// The index is below the slot count, so it fits in int32_t.
int tsc_win_convert_id(const void* region_base, int kind, int32_t id, int32_t* index) {
    uint32_t i = 0;
    if (tsc::ipc::ConvertId(region_base, kind, id, &i) != 0) return 1;
    if (index != nullptr) *index = static_cast<int32_t>(i);
    return 0;
}

int tsc_win_find_id(const void* region_base, int kind, int32_t* index) {
    uint32_t i = 0;
    if (tsc::ipc::FindFree(region_base, kind, &i) != 0) return 1;
    if (index != nullptr) *index = static_cast<int32_t>(i);
    return 0;
}
