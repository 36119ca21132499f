/*
 * Keeps the server's counters in two places: a private array, g_copy, and, once Open succeeds, the
 * named mapping whose data mirrors it. Every update goes through Put64, which writes the copy
 * first and then stores the same value into the mapping. Add64 always reads the running total from
 * the copy, so a value another process writes into the mapping never feeds back into the counts.
 * Before Open, or after Close, updates land only in the copy. Read is the reader's side and
 * touches neither global: it works on its own copy of the block, taken with pread.
 */
#include "tessel/ipcd/stats.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/kernel_objects.h"
#include "runtime/ipc_protocol.h"
#include "tsc_ipc.h"

// The offsets and memcpy stores write values in native byte order, so the documented little-endian
// layout holds only on a little-endian host; this stops the build anywhere else.
static_assert(std::endian::native == std::endian::little, "the block is little-endian");

namespace ipcd::stats {
namespace {

constexpr uint32_t kMagic = 0x4d435354;  // "TSCM"
constexpr uint32_t kVersion = 1;
constexpr size_t kPidOffset = 8;
constexpr size_t kStartOffset = 16;
constexpr size_t kLimitOffset = 24;
constexpr size_t kReclaimedOffset = 32;
constexpr size_t kRequestsOffset = 40;
// With 10 request kinds, the error counts start at 40 + 80 = 120 and the 4 of them end at 152,
// inside the 256-byte block.
constexpr size_t kErrorsOffset = kRequestsOffset + 8 * kRequestKinds;

// Null while closed or after a failed Open; the counts then live only in g_copy.
std::unique_ptr<host::NamedMapping> g_mapping;
alignas(8) char g_copy[kBlockSize];

// The mapping's field is written with one relaxed atomic 64-bit store, so a reader never sees it
// half-written; every offset used here is a multiple of 8.
void Put64(size_t offset, uint64_t value) {
    std::memcpy(g_copy + offset, &value, 8);
    if (g_mapping == nullptr) return;
    auto* p = reinterpret_cast<uint64_t*>(static_cast<char*>(g_mapping->data()) + offset);
    std::atomic_ref<uint64_t>(*p).store(value, std::memory_order_relaxed);
}

// The sum wraps modulo 2^64 like any uint64_t addition.
void Add64(size_t offset, uint64_t amount) {
    uint64_t value = 0;
    std::memcpy(&value, g_copy + offset, 8);
    Put64(offset, value + amount);
}

// memcpy reads fields at any offset without alignment or aliasing concerns.
uint32_t Get32(const char* block, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, block + offset, 4);
    return v;
}

uint64_t Get64(const char* block, size_t offset) {
    uint64_t v = 0;
    std::memcpy(&v, block + offset, 8);
    return v;
}

// Any code not listed here, whether unknown or out of range, is counted as malformed, so the
// returned index always falls in 0..kRequestKinds-1.
int KindOf(int32_t code) {
    switch (code) {
        case tsc::ipc::kHello:
            return kHello;
        case tsc::ipc::kCreateQueue:
            return kCreateQueue;
        case tsc::ipc::kDeleteQueue:
            return kDeleteQueue;
        case tsc::ipc::kOpenQueueRead:
            return kOpenQueueRead;
        case tsc::ipc::kOpenQueueWrite:
            return kOpenQueueWrite;
        case tsc::ipc::kCreateSemaphore:
            return kCreateSemaphore;
        case tsc::ipc::kDeleteSemaphore:
            return kDeleteSemaphore;
        case tsc::ipc::kCreateSegment:
            return kCreateSegment;
        case tsc::ipc::kDeleteSegment:
            return kDeleteSegment;
        default:
            return kMalformed;
    }
}

// Takes the positive error code; CountRequest negates the reply's field before calling. Unlisted
// codes become kOtherError.
int ErrorOf(int32_t code) {
    switch (code) {
        case TSC_IPC_E_OUTOFMEMORY:
            return kOutOfMemory;
        case TSC_IPC_E_INVALID:
            return kInvalid;
        case TSC_IPC_E_TIMEOUT:
            return kTimeout;
        default:
            return kOtherError;
    }
}

}  // namespace

const char* RequestKindName(int kind) {
    static const char* const names[] = {"hello",
                                        "create_queue",
                                        "delete_queue",
                                        "open_queue_read",
                                        "open_queue_write",
                                        "create_semaphore",
                                        "delete_semaphore",
                                        "create_segment",
                                        "delete_segment",
                                        "malformed"};
    static_assert(sizeof names / sizeof names[0] == kRequestKinds);
    // The static_assert keeps the labels in step with the enum; an index out of range gives an
    // empty label.
    return kind >= 0 && kind < kRequestKinds ? names[kind] : "";
}

const char* ErrorKindName(int kind) {
    static const char* const names[] = {"out_of_memory", "invalid", "timeout", "other"};
    static_assert(sizeof names / sizeof names[0] == kErrorKinds);
    return kind >= 0 && kind < kErrorKinds ? names[kind] : "";
}

std::string Open(pid_t pid, uint64_t memory_limit) {
    // Closing first means a second Open drops the earlier mapping. On failure g_mapping stays
    // null, and counts still accumulate in the zeroed copy.
    Close();
    std::memset(g_copy, 0, sizeof g_copy);
    std::unique_ptr<host::NamedMapping> mapping;
    DWORD err = host::NamedMapping::Create(kStatsName, kBlockSize, mapping);
    if (err != ERROR_SUCCESS || mapping->data() == nullptr || mapping->size() < kBlockSize) {
        return "cannot create the counters' block " + std::string(kStatsName) + " (error " +
               std::to_string(err) + ")";
    }
    g_mapping = std::move(mapping);
    // An object of that name that another process kept open is taken over whole.
    std::memset(g_mapping->data(), 0, kBlockSize);
    // These 16 bytes are the magic at 0, the version at 4, the 32-bit process id at 8 and a zero
    // at 12, matching the documented layout.
    uint32_t header[4] = {kMagic, kVersion, static_cast<uint32_t>(pid), 0};
    std::memcpy(g_copy, header, sizeof header);
    std::memcpy(g_mapping->data(), header, sizeof header);
    Put64(kStartOffset, static_cast<uint64_t>(std::time(nullptr)));
    Put64(kLimitOffset, memory_limit);
    return "";
}

void Close() { g_mapping.reset(); }

void* SharedData() { return g_mapping == nullptr ? nullptr : g_mapping->data(); }
const char* PrivateCopy() { return g_copy; }

void CountRequest(int32_t code, int32_t result) {
    Add64(kRequestsOffset + 8 * static_cast<size_t>(KindOf(code)), 1);
    // INT32_MIN is handled apart because negating it overflows int32_t; it counts as other. For
    // example, a reply of -TSC_IPC_E_TIMEOUT maps to kTimeout (index 2) and adds 1 at offset 120 +
    // 16 = 136. A zero or positive result, such as a new identifier, counts only the request.
    if (result < 0 && result != INT32_MIN) {
        Add64(kErrorsOffset + 8 * static_cast<size_t>(ErrorOf(-result)), 1);
    } else if (result == INT32_MIN) {
        Add64(kErrorsOffset + 8 * kOtherError, 1);
    }
}

void CountReclaimed(uint64_t objects) { Add64(kReclaimedOffset, objects); }

bool Read(pid_t server_pid, Snapshot* out) {
    *out = Snapshot{};
    if (server_pid <= 0) return false;
    std::unique_ptr<host::NamedMapping> mapping;
    if (host::NamedMapping::Open(kStatsName, mapping, false) != ERROR_SUCCESS) return false;
    // A copy read with pread: a file cut short gives a short read, never a fault.
    alignas(8) char block[kBlockSize];
    ssize_t got = ::pread(mapping->descriptor(), block, sizeof block,
                          static_cast<off_t>(host::NamedMapping::data_offset()));
    // A read that fails (-1) or comes back short is rejected whole.
    if (got != static_cast<ssize_t>(sizeof block)) return false;
    // The process id check turns away a block left by another server or rewritten by someone else.
    if (Get32(block, 0) != kMagic || Get32(block, 4) != kVersion ||
        Get32(block, kPidOffset) != static_cast<uint32_t>(server_pid)) {
        return false;
    }
    out->pid = static_cast<uint32_t>(server_pid);
    out->start_time = Get64(block, kStartOffset);
    out->memory_limit = Get64(block, kLimitOffset);
    out->reclaimed = Get64(block, kReclaimedOffset);
    for (int k = 0; k < kRequestKinds; ++k) {
        out->requests[k] = Get64(block, kRequestsOffset + 8 * static_cast<size_t>(k));
    }
    for (int k = 0; k < kErrorKinds; ++k) {
        out->errors[k] = Get64(block, kErrorsOffset + 8 * static_cast<size_t>(k));
    }
    return true;
}

}  // namespace ipcd::stats
