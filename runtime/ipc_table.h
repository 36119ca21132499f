// The identifier table of the IPC server: its byte layout, identifiers and the names of the
// objects behind them. The server writes the table; clients only read it. All fields are
// 32-bit little-endian words read and written as relaxed atomics, because other processes
// change them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tsc::ipc {

inline constexpr const char* kTableName = "Global\\TSC_IPC_TABLE";
inline constexpr const char* kTableLockName = "Global\\TSC_IPC_TABLE_LOCK";
inline constexpr const char* kSegmentPrefix = "Global\\TSC_SHM_";
inline constexpr const char* kSemaphorePrefix = "Global\\TSC_SEMAPHORE_";
inline constexpr const char* kClientMutexPrefix = "Global\\TSC_IPC_CLIENT_";

inline constexpr size_t kTableSize = 560168;
inline constexpr size_t kRegionsOffset = 24;
inline constexpr size_t kServerPidOffset = 8;
inline constexpr uint32_t kTableMagic = 0x49435354;  // "TSCI"

struct Region {
    int kind;
    uint32_t slots;
    size_t hint;     // offset of the search hint, relative to the region base
    size_t records;  // offset of the first record, relative to the region base
    size_t record_size;
};

// The region of a kind (1, 2, 5, 6), or null.
const Region* FindRegion(int kind);

inline size_t SlotOffset(const Region& r, uint32_t index) { return r.hint + 4 + 8 * size_t{index}; }
inline size_t RecordOffset(const Region& r, uint32_t index) {
    return r.records + r.record_size * index;
}

uint32_t Load(const void* base, size_t offset);
void Store(void* base, size_t offset, uint32_t value);

// Generation and free flag of a slot.
inline uint32_t Generation(const void* regions, const Region& r, uint32_t index) {
    return Load(regions, SlotOffset(r, index));
}
inline bool IsFree(const void* regions, const Region& r, uint32_t index) {
    return Load(regions, SlotOffset(r, index) + 4) != 0;
}

// 100 + generation * N + index.
int32_t MakeId(const Region& r, uint32_t index, uint32_t generation);
// Generations wrap to 0 above this value, so that identifiers stay positive 32-bit numbers.
uint32_t MaxGeneration(const Region& r);

// 0 and *index when valid, else 1.
int ConvertId(const void* regions, int kind, int32_t id, uint32_t* index);
// 0 and *index with the first free slot from the hint on (wrapping), else 1.
int FindFree(const void* regions, int kind, uint32_t* index);

// Kernel-object names: prefix + identifier in lower-case hexadecimal.
std::string ObjectName(const char* prefix, int32_t id);

// The IPC server's files below the host root.
std::string RunDirectory();
std::string SocketPath();
std::string PidFilePath();

// A short tag that tells host roots apart in names outside the host root (message queues).
std::string RootTag();

}  // namespace tsc::ipc
