// The IPC server's counters: requests by kind, failed requests by error code and objects
// reclaimed from clients that died, with the server's start time and memory limit. The server
// keeps them in a small named mapping of its own ("Global\TSC_IPC_STATS", 256 bytes) that
// `tessel metrics` reads; nothing else in the table or the protocol changes.
//
// Layout of the mapping's data (little-endian):
//   0    magic "TSCM" (32 bits), layout version 1 (32 bits)
//   8    the server's process id (32 bits), 0 (32 bits)
//   16   start time, seconds since 1970 (64 bits)
//   24   memory limit of segments and queues together, bytes (64 bits)
//   32   objects reclaimed (64 bits)
//   40   requests, one 64-bit count per RequestKind
//   40 + 8 * kRequestKinds   failed requests, one 64-bit count per ErrorKind
//
// Only the server writes the block; every member of the host root's group can, so a reader
// takes nothing from it on trust: it reads a copy (never the mapping itself, which another
// process may cut short), checks the magic, version and process id, and uses the counts only
// as numbers. The server keeps its own copy of the counts and restores the mapping from it
// when another process damages it (see cmd_ipcd.cpp's guards).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipcd::stats {

inline constexpr const char* kStatsName = "Global\\TSC_IPC_STATS";
inline constexpr size_t kBlockSize = 256;

// The requests counted, by the request code they came with.
enum RequestKind : int {
    kHello,
    kCreateQueue,
    kDeleteQueue,
    kOpenQueueRead,
    kOpenQueueWrite,
    kCreateSemaphore,
    kDeleteSemaphore,
    kCreateSegment,
    kDeleteSegment,
    kMalformed,  // undecodable, or sent before the client registered
    kRequestKinds
};
// The label of a request kind ("create_segment").
const char* RequestKindName(int kind);

// Error codes of failed replies (TSC_IPC_E_*).
enum ErrorKind : int { kOutOfMemory, kInvalid, kTimeout, kOtherError, kErrorKinds };
const char* ErrorKindName(int kind);

static_assert(40 + 8 * (int{kRequestKinds} + int{kErrorKinds}) <= kBlockSize);

// ---- the server's side (one thread) ----

// Creates the block for the server of process pid: empty on success, else a message (the
// server then runs without counters). memory_limit is the server's memory limit in bytes.
std::string Open(pid_t pid, uint64_t memory_limit);
// Gives the block up (the name goes with the server's handle).
void Close();
// The block's data in the mapping and the server's copy of it (kBlockSize bytes), null while
// closed; for the guard that restores a damaged block.
void* SharedData();
const char* PrivateCopy();

// Counts one answered request: its code and the reply's first field (negative: an error).
void CountRequest(int32_t code, int32_t result);
// Counts objects freed because the client that made them died. The one place that count
// goes up: the reclaim calls it with the number of objects it freed.
void CountReclaimed(uint64_t objects);

// ---- a reader's side ----

struct Snapshot {
    uint32_t pid = 0;
    uint64_t start_time = 0;
    uint64_t memory_limit = 0;
    uint64_t reclaimed = 0;
    uint64_t requests[kRequestKinds] = {};
    uint64_t errors[kErrorKinds] = {};
};
// Reads the block of the running server (its pid, as its pid file says): false when there is
// none, it cannot be read, or it belongs to another process.
bool Read(pid_t server_pid, Snapshot* out);

}  // namespace ipcd::stats
