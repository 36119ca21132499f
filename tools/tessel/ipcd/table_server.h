// The IPC server's state without its sockets: the identifier table, its lock and the objects
// behind the identifiers. One thread uses it.
//
// The server keeps a private copy of the table: every write goes to the copy first and then to
// the shared table (through Put, Commit and MoveOn), so that a table file cut short by another
// process can be restored from the copy at any moment.
//
// The table lock is shared with clients. The server waits for it a short while only
// (kLockWaitMs), and once a wait timed out only a few milliseconds per request until it gets
// the lock again: a client that keeps the lock makes the requests that change the table fail
// with TSC_IPC_E_TIMEOUT, but never stalls the others. The holder is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/message_queue.h"
#include "runtime/ipc_protocol.h"

namespace ipcd {

// The server's settings: REG_DWORD values under HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tessel,
// read when the server starts; a missing or malformed value keeps its default.
//   "IpcQueueDepth"      messages a queue holds (default 64, at most 4096); a queue reserves
//                        its whole depth of 4 KB messages in memory when it is created.
//   "IpcSegmentMaxBytes" the largest shared-memory segment (default 256 MiB).
//   "IpcMemoryMaxMB"     the memory of all segments and queues together, in MiB (default
//                        1024).
// A create request beyond a limit is refused with TSC_IPC_E_OUTOFMEMORY.
struct Limits {
    uint32_t queue_depth = 64;
    uint64_t segment_max = 256ull << 20;
    uint64_t memory_max = 1024ull << 20;
};
Limits ReadLimits();

// Counters of the server's life, for reports.
//   reclaimed_total  objects the server removed because nobody could use them any more: a
//                    queue, semaphore or client mutex whose last holder ended without letting
//                    it go, and an object created for a client that ended before it received
//                    the object's identifier.
struct Stats {
    uint64_t reclaimed_total = 0;
};

class TableServer {
  public:
    TableServer() = default;
    ~TableServer();
    TableServer(const TableServer&) = delete;
    TableServer& operator=(const TableServer&) = delete;

    // Reads the settings and creates (or takes over) the table and its lock. A table left by an
    // earlier server is reset with every slot free and a new generation, so that no identifier of
    // it stays valid. Empty on success, else a message.
    std::string Open();
    // Frees every slot and removes every object; the table goes with the last handle.
    void Close();

    // The settings, read by Open.
    const Limits& limits() const { return limits_; }

    // Registers a client process: its identifier, or a negated error code.
    int32_t AddProcess(pid_t pid);
    // Unregisters a client whose connection ended; its process mutex is reclaimed once
    // nobody holds it.
    void RemoveProcess(int32_t id);

    // Deletes the object that a create request (its code) made, for a client that ended
    // before it read the reply with the identifier: nobody else can know it. False when it
    // is gone already.
    bool UndoCreate(int32_t code, int32_t id);

    // Objects whose names may outlive their holders (deleted queues and semaphores that a
    // client still held, the mutexes of clients that left) are looked at again soon after
    // every client that leaves, and then less and less often while some stay held; whatever
    // no process holds any more is removed. Milliseconds until the next look (-1: nothing to
    // look at), and the look itself when it is due.
    int ReclaimDueInMs() const;
    void ReclaimIfDue();
    // One look now.
    void Reclaim();

    const Stats& stats() const { return stats_; }

    // Answers one decoded request of a registered client. No reply hands over a descriptor:
    // a client opens a queue's mapping by name once the server has said yes.
    tsc::ipc::Reply Handle(const tsc::ipc::Request& request, int32_t client);

    // The shared table's data and the server's copy of it (kTableSize bytes each), null when
    // closed. Copying the copy over the table is all a restore takes.
    void* TableData() const;
    const char* TableCopy() const { return copy_.get(); }

    // Longest wait for the table lock while it is not known to be stuck, and the wait once a
    // client has kept it longer than that.
    static constexpr unsigned kLockWaitMs = 500;
    static constexpr unsigned kStuckLockWaitMs = 10;

  private:
    struct Slot {
        uint32_t index;
        uint32_t generation;
    };
    int32_t CreateQueue(int32_t client, pid_t creator);
    int32_t CreateSemaphore(int32_t client);
    int32_t CreateSegment(int32_t client, int32_t size);
    int32_t Delete(int kind, int32_t id);
    // A free slot to fill, or false when the region is full.
    bool Reserve(int kind, Slot* slot);
    // Marks a slot in use with its record filled in by fill (under the table lock).
    template <typename Fill>
    bool Commit(int kind, const Slot& slot, Fill fill);
    void MoveOn(int kind, uint32_t index);  // next generation of a slot, without the lock
    void* regions() const;
    bool Lock();
    void Unlock();
    // Writes a 32-bit field of the regions, to the copy first and then to the table.
    void Put(size_t offset, uint32_t value);
    // Who holds the table lock, for the log: "process PID (NAME)".
    std::string LockHolder() const;
    // True when bytes more fit within the memory limit (counted once the object is in the
    // table).
    bool Fits(uint64_t bytes) const;

    std::unique_ptr<host::NamedMapping> table_;
    std::unique_ptr<host::NamedMutex> lock_;
    std::unique_ptr<char[]> copy_;  // the server's copy of the table
    bool lock_stuck_ = false;       // the last wait for the table lock timed out
    std::chrono::steady_clock::time_point stuck_since_;
    unsigned stuck_failures_ = 0;  // requests refused since
    std::map<int32_t, std::unique_ptr<host::MessageQueue>> queues_;
    Limits limits_;
    uint64_t memory_used_ = 0;  // bytes of the segments and queues in the table
    std::map<int32_t, std::unique_ptr<host::NamedMutex>> semaphores_;
    std::map<int32_t, std::unique_ptr<host::NamedMapping>> segments_;
    std::map<int32_t, pid_t> processes_;

    // Names to look at again (see Reclaim), and when.
    struct Leftover {
        std::string name;
        bool mutex;  // a mutex (else a mapping)
    };
    void AddLeftover(std::string name, bool mutex);
    // Takes up the names of the objects of an earlier server that processes still hold.
    void AdoptLeftovers();
    std::vector<Leftover> leftovers_;
    std::chrono::steady_clock::time_point reclaim_at_{};
    std::chrono::milliseconds reclaim_interval_{0};
    Stats stats_;
};

}  // namespace ipcd
