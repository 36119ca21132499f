// Message queues in named file mappings: one mapping per queue, holding a ring of fixed-size
// message slots (the type and length of each message, then its bytes), a robust process-shared
// mutex that guards the ring, and two futex words on which blocked senders and receivers wait.
//
// Layout of the mapping's data (all fields native 32-bit words):
//   0   magic "TSCQ", layout version, depth (slots), largest payload, slot size
//   20  deleted flag (set once by the owner; every waiter gives up)
//   24  head (messages taken so far), tail (messages put so far): in use = tail - head
//   32  data sequence, space sequence (futex words, moved on by every put and take)
//   40  waiting receivers, waiting senders (so that a put or take without waiters makes no
//       system call)
//   64  the mutex
//   256 the slots, slot i at 256 + i * slot size: type, length, payload
//
// A put writes the slot before it moves the tail, a take copies the slot before it moves the
// head, each under the mutex: a process killed anywhere leaves either the whole message or
// none, and the next locker is told through the robust mutex and carries on. Waits are slices
// of at most the caller's time-out, so that a caller can look at the world between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/kernel_objects.h"

namespace host {

class MessageQueue {
  public:
    enum class Result {
        kOk,
        kWouldBlock,  // full (put) or empty (take) and no time left
        kDeleted,     // the owner deleted the queue
        kTooLong,     // a payload longer than the queue's largest
        kFailed,      // the lock cannot be taken or the queue's memory is not a queue
    };

    // Bytes of the mapping of a queue of depth messages of at most max_payload bytes each.
    static size_t MappingSize(uint32_t depth, uint32_t max_payload);
    // Creates the queue (ERROR_ALREADY_EXISTS when the name is in use).
    static DWORD Create(const std::string& name, uint32_t depth, uint32_t max_payload,
                        std::unique_ptr<MessageQueue>& out);
    // ERROR_FILE_NOT_FOUND when there is no such queue; ERROR_INVALID_DATA when the mapping of
    // that name is not a queue.
    static DWORD Open(const std::string& name, std::unique_ptr<MessageQueue>& out);
    // The depth, the messages waiting and the mapping's size of a queue, for reports: read
    // from a copy of its control block, without mapping it or taking its lock. Errors as Open.
    static DWORD Peek(const std::string& name, uint32_t* depth, uint32_t* in_use,
                      size_t* mapping_size);

    // Puts one message; waits at most timeout_ms for room (0: not at all).
    Result Put(uint32_t type, const void* data, size_t length, uint32_t timeout_ms);
    // Takes the oldest message; waits at most timeout_ms for one (0: not at all). At most
    // capacity bytes of its payload are copied to buffer (the rest is lost); *length tells how
    // many.
    Result Take(uint32_t* type, void* buffer, size_t capacity, size_t* length, uint32_t timeout_ms);

    // Marks the queue deleted and wakes every waiter.
    void MarkDeleted();
    bool deleted() const;

    uint32_t depth() const;
    uint32_t in_use() const;  // messages waiting (no lock taken)
    size_t mapping_size() const { return mapping_->size(); }

    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

  private:
    explicit MessageQueue(std::unique_ptr<NamedMapping> mapping);
    bool Lock();
    void Unlock();
    // With the lock held: false, the lock given back, when no time is left before deadline
    // (0: none at all); else gives the lock back and sleeps while *seq stays as it is, at most
    // until deadline, counted in *waiters meanwhile.
    bool UnlockAndWait(uint64_t deadline, uint32_t* waiters, uint32_t* seq);
    std::unique_ptr<NamedMapping> mapping_;
    struct Control* control_;
    char* slots_;
};

}  // namespace host
