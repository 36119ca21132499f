// The identifier table of the IPC server: its byte layout, identifiers and the names of the
// objects behind them. The server writes the table; clients only read it. All fields are
// 32-bit little-endian words read and written as relaxed atomics, because other processes
// change them at any time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tsc::ipc {

inline constexpr const char* kTableName = "Global\\TSC_IPC_TABLE";
inline constexpr const char* kTableLockName = "Global\\TSC_IPC_TABLE_LOCK";
inline constexpr const char* kSegmentPrefix = "Global\\TSC_SHM_";
inline constexpr const char* kSemaphorePrefix = "Global\\TSC_SEMAPHORE_";
inline constexpr const char* kQueuePrefix = "Global\\TSC_QUEUE_";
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

inline constexpr Region kProcessRegion{1, 256, 0, 4 + 256 * 8, 2052};
inline constexpr Region kQueueRegion{2, 512, 527364, 527368 + 512 * 8, 24};
inline constexpr Region kSemaphoreRegion{5, 1024, 543752, 543756 + 1024 * 8, 4};
inline constexpr Region kSegmentRegion{6, 256, 556044, 556048 + 256 * 8, 8};

// The region of a kind (1, 2, 5, 6), or null.
const Region* FindRegion(int kind);

inline size_t SlotOffset(const Region& r, uint32_t index) { return r.hint + 4 + 8 * size_t{index}; }
inline size_t RecordOffset(const Region& r, uint32_t index) {
    return r.records + r.record_size * index;
}

inline uint32_t Load(const void* base, size_t offset) {
    auto* p = const_cast<uint32_t*>(
        reinterpret_cast<const uint32_t*>(static_cast<const char*>(base) + offset));
    return std::atomic_ref<uint32_t>(*p).load(std::memory_order_acquire);
}
inline void Store(void* base, size_t offset, uint32_t value) {
    auto* p = reinterpret_cast<uint32_t*>(static_cast<char*>(base) + offset);
    std::atomic_ref<uint32_t>(*p).store(value, std::memory_order_release);
}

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

// ConvertId for a region whose slot count N is a constant (the division becomes a shift).
template <uint32_t N>
inline int ConvertIdIn(const void* regions, const Region& r, int32_t id, uint32_t* index) {
    if (regions == nullptr || id < 100) return 1;
    uint32_t i = static_cast<uint32_t>(id - 100) % N;
    uint32_t generation = static_cast<uint32_t>(id - 100) / N;
    // Free flag first: the server frees a slot before it moves its generation on, so a
    // reader that sees the slot in use and the right generation saw them together.
    if (IsFree(regions, r, i) || Generation(regions, r, i) != generation) return 1;
    if (index != nullptr) *index = i;
    return 0;
}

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

}  // namespace tsc::ipc
