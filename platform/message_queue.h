// Message queues in named file mappings: one mapping per queue, holding a ring of fixed-size
// message slots (the type and length of each message, then its bytes), a lock word that guards
// the ring, and two futex words on which blocked senders and receivers wait.
//
// Layout of the mapping's data (all fields native 32-bit words):
//   0   magic "TSCQ", layout version (2), depth (slots), largest payload, slot size
//   20  deleted flag (set once by the owner; every waiter gives up)
//   24  head (messages taken so far), tail (messages put so far): in use = tail - head
//   32  data sequence, space sequence (futex words, moved on by every put and take)
//   40  waiting receivers, waiting senders (so that a put or take without waiters makes no
//       system call)
//   64  the lock word: 0 when free, else the thread id of the holder (low 30 bits) and a
//       "waiters" bit (the top bit) telling the holder to wake one waiter when it lets go
//   256 the slots, slot i at 256 + i * slot size: type, length, payload
//
// A put writes the slot before it moves the tail, a take copies the slot before it moves the
// head, each under the lock: a process killed anywhere leaves either the whole message or
// none.
//
// Nothing in the mapping is trusted: any member of the host root's group can write it. The
// layout (depth, slot size, largest payload) is copied when the queue is opened and checked
// against the mapping's size, and only the copy is used afterwards. Head, tail and each
// message's length are checked under the lock against the copy; a damaged ring gives
// kDamaged and one line on standard error, and is mended so that it cannot go on giving
// made-up messages (a head or tail out of range empties the ring; a message of impossible
// length is dropped). The lock is taken with a bound: a holder that runs on past it gives
// kBusy, and a lock word that names a thread that has ended (or none at all) is taken over.
// Waits are slices of at most the caller's time-out, so that a caller can look at the world
// between them.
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
        kBusy,        // the lock stayed held (by a live thread) for the whole bound
        kDamaged,     // the ring was found damaged (and mended); nothing was put or taken
    };

    // How long a put or take without a time-out waits for the lock at most: a live holder
    // keeps it for a copy of one message, so a holder that keeps it longer is stopped or
    // stuck.
    static constexpr uint32_t kLockGraceMs = 200;

    // Bytes of the mapping of a queue of depth messages of at most max_payload bytes each.
    static size_t MappingSize(uint32_t depth, uint32_t max_payload);
    // Creates the queue (ERROR_ALREADY_EXISTS when the name is in use).
    static DWORD Create(const std::string& name, uint32_t depth, uint32_t max_payload,
                        std::unique_ptr<MessageQueue>& out);
    // ERROR_FILE_NOT_FOUND when there is no such queue; ERROR_INVALID_DATA when the mapping of
    // that name is not a queue, or its layout does not fit its size.
    static DWORD Open(const std::string& name, std::unique_ptr<MessageQueue>& out);
    // The depth, the messages waiting and the mapping's size of a queue, for reports: read
    // from a copy of its control block, without mapping it or taking its lock. Errors as Open.
    static DWORD Peek(const std::string& name, uint32_t* depth, uint32_t* in_use,
                      size_t* mapping_size);

    // Puts one message; waits at most timeout_ms for room (0: not at all) and for the lock at
    // most that long, or kLockGraceMs when longer.
    Result Put(uint32_t type, const void* data, size_t length, uint32_t timeout_ms);
    // Takes the oldest message; waits at most timeout_ms for one (0: not at all), and for the
    // lock as Put does. At most capacity bytes of its payload are copied to buffer (the rest
    // is lost); *length tells how many.
    Result Take(uint32_t* type, void* buffer, size_t capacity, size_t* length, uint32_t timeout_ms);

    // Marks the queue deleted and wakes every waiter.
    void MarkDeleted();
    bool deleted() const;

    uint32_t depth() const { return depth_; }
    uint32_t in_use() const;  // messages waiting (no lock taken)
    size_t mapping_size() const { return mapping_->size(); }

    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

  private:
    MessageQueue(std::unique_ptr<NamedMapping> mapping, std::string name, uint32_t depth,
                 uint32_t max_payload, uint32_t slot_size);
    // Takes the lock, waiting at most until lock_deadline (milliseconds of the monotonic
    // clock). False when a live thread kept it all that time.
    bool Lock(uint64_t lock_deadline);
    void Unlock();
    // With the lock held: false, the lock given back, when no time is left before deadline
    // (0: none at all); else gives the lock back and sleeps while *seq stays as it is, at most
    // until deadline, counted in *waiters meanwhile.
    bool UnlockAndWait(uint64_t deadline, uint32_t* waiters, uint32_t* seq);
    // With the lock held: empties a ring whose head and tail are out of range, gives the lock
    // back, wakes blocked senders and reports the damage once.
    void MendRingAndUnlock(uint32_t head, uint32_t tail);
    void Report(const std::string& what) const;

    std::unique_ptr<NamedMapping> mapping_;
    std::string name_;
    struct Control* control_;
    char* slots_;
    // The layout, copied and checked when the queue was opened.
    uint32_t depth_;
    uint32_t max_payload_;
    uint32_t slot_size_;
};

}  // namespace host
