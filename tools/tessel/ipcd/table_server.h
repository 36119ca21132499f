// The IPC server's state without its sockets: the identifier table, its lock and the objects
// behind the identifiers. One thread uses it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/kernel_objects.h"
#include "runtime/ipc_protocol.h"

namespace ipcd {

class TableServer {
  public:
    TableServer() = default;
    ~TableServer();
    TableServer(const TableServer&) = delete;
    TableServer& operator=(const TableServer&) = delete;

    // Creates (or takes over) the table and its lock. A table left by an earlier server is
    // reset with every slot free and a new generation, so that no identifier of it stays valid.
    // Empty on success, else a message.
    std::string Open();
    // Frees every slot and removes every object; the table goes with the last handle.
    void Close();

    // Registers a client process: its identifier, or a negated error code.
    int32_t AddProcess(pid_t pid);
    void RemoveProcess(int32_t id);

    // Answers one decoded request of a registered client. For the queue-handle requests,
    // *fd_to_send receives the descriptor to hand over (else -1; the server keeps it).
    tsc::ipc::Reply Handle(const tsc::ipc::Request& request, int32_t client, int* fd_to_send);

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

    std::unique_ptr<host::NamedMapping> table_;
    std::unique_ptr<host::NamedMutex> lock_;
    std::map<int32_t, int> queues_;  // identifier -> descriptor
    std::map<int32_t, std::unique_ptr<host::NamedMutex>> semaphores_;
    std::map<int32_t, std::unique_ptr<host::NamedMapping>> segments_;
    std::map<int32_t, pid_t> processes_;
};

}  // namespace ipcd
