#include "platform/message_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/thread_ids.h"

namespace host {

struct Control {
    uint32_t magic;
    uint32_t version;
    uint32_t depth;
    uint32_t max_payload;
    uint32_t slot_size;
    uint32_t deleted;
    uint32_t head;
    uint32_t tail;
    uint32_t data_seq;
    uint32_t space_seq;
    uint32_t receivers;
    uint32_t senders;
    uint8_t unused[16];
    uint32_t lock;  // at 64
};

namespace {

constexpr uint32_t kMagic = 0x51435354;  // "TSCQ"
constexpr uint32_t kVersion = 2;
constexpr size_t kSlotsOffset = 256;
constexpr size_t kSlotHeader = 8;
constexpr uint32_t kMaxPayload = 1u << 24;
static_assert(offsetof(Control, lock) == 64);
static_assert(sizeof(Control) <= kSlotsOffset);

// The lock word: the holder's thread id and a bit that asks the holder to wake a waiter.
constexpr uint32_t kWaiters = 0x80000000u;
constexpr uint32_t kTidMask = 0x3fffffffu;
// How long a holder keeps the lock before a waiter looks whether it still exists.
constexpr uint64_t kLivenessCheckMs = 20;

// Shared words of the control block, read and written atomically.
std::atomic_ref<uint32_t> Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }
uint32_t Read(const uint32_t& w) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_acquire);
}

size_t SlotSize(uint32_t max_payload) { return (kSlotHeader + max_payload + 7) / 8 * 8; }

void FutexWake(uint32_t* word, int count) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Sleeps while *word == value, at most ms milliseconds (the mapping is shared between
// processes: no private futex).
void FutexWait(uint32_t* word, uint32_t value, uint64_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    ::syscall(SYS_futex, word, FUTEX_WAIT, value, &t, nullptr, 0);
}

uint64_t NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// The calling thread's id (cached; see thread_ids.h).
uint32_t ThisThread() { return static_cast<uint32_t>(host::ThisThreadId()) & kTidMask; }

// Whether no thread of that id runs any more: none exists, or it has ended and only waits to
// be collected (a zombie still answers a null signal). A thread hidden from us counts as
// running.
bool ThreadGone(uint32_t tid) {
    if (::kill(static_cast<pid_t>(tid), 0) != 0) return errno == ESRCH;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr || close[1] != ' ') return false;
    char state = close[2];
    return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

size_t MessageQueue::MappingSize(uint32_t depth, uint32_t max_payload) {
    return kSlotsOffset + size_t{depth} * SlotSize(max_payload);
}

MessageQueue::MessageQueue(std::unique_ptr<NamedMapping> mapping, std::string name, uint32_t depth,
                           uint32_t max_payload, uint32_t slot_size)
    : mapping_(std::move(mapping)),
      name_(std::move(name)),
      control_(static_cast<Control*>(mapping_->data())),
      slots_(static_cast<char*>(mapping_->data()) + kSlotsOffset),
      depth_(depth),
      max_payload_(max_payload),
      slot_size_(slot_size) {}

MessageQueue::~MessageQueue() = default;

DWORD MessageQueue::Create(const std::string& name, uint32_t depth, uint32_t max_payload,
                           std::unique_ptr<MessageQueue>& out) {
    if (depth == 0 || max_payload > kMaxPayload) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<NamedMapping> mapping;
    bool existed = false;
    DWORD err = NamedMapping::Create(name, MappingSize(depth, max_payload), mapping, &existed);
    if (err != ERROR_SUCCESS) return err;
    if (existed) return ERROR_ALREADY_EXISTS;
    // Nobody else can know the queue until its creator publishes its identifier; the lock
    // word starts free (the mapping starts zero-filled).
    auto* c = static_cast<Control*>(mapping->data());
    const auto slot_size = static_cast<uint32_t>(SlotSize(max_payload));
    c->depth = depth;
    c->max_payload = max_payload;
    c->slot_size = slot_size;
    c->version = kVersion;
    Word(c->magic).store(kMagic, std::memory_order_release);
    out.reset(new MessageQueue(std::move(mapping), name, depth, max_payload, slot_size));
    return ERROR_SUCCESS;
}

DWORD MessageQueue::Open(const std::string& name, std::unique_ptr<MessageQueue>& out) {
    std::unique_ptr<NamedMapping> mapping;
    DWORD err = NamedMapping::Open(name, mapping);
    if (err != ERROR_SUCCESS) return err;
    if (mapping->size() < kSlotsOffset) return ERROR_INVALID_DATA;
    // Each field is read once; the copies are what this handle uses from now on.
    const auto* c = static_cast<const Control*>(mapping->data());
    const uint32_t magic = Read(c->magic), version = Read(c->version), depth = Read(c->depth),
                   max_payload = Read(c->max_payload), slot_size = Read(c->slot_size);
    if (magic != kMagic || version != kVersion || depth == 0 || max_payload > kMaxPayload ||
        slot_size != SlotSize(max_payload) ||
        size_t{depth} > (mapping->size() - kSlotsOffset) / slot_size) {
        return ERROR_INVALID_DATA;
    }
    out.reset(new MessageQueue(std::move(mapping), name, depth, max_payload, slot_size));
    return ERROR_SUCCESS;
}

DWORD MessageQueue::Peek(const std::string& name, uint32_t* depth, uint32_t* in_use,
                         size_t* mapping_size) {
    std::unique_ptr<NamedMapping> mapping;
    DWORD err = NamedMapping::Open(name, mapping, false);
    if (err != ERROR_SUCCESS) return err;
    // A copy: a file cut short gives a short read, never a fault; every field is read once.
    Control c{};
    constexpr size_t kWords = offsetof(Control, lock);
    ssize_t got =
        ::pread(mapping->descriptor(), &c, kWords, static_cast<off_t>(NamedMapping::data_offset()));
    const size_t size = mapping->size();
    if (got != static_cast<ssize_t>(kWords) || size < kSlotsOffset || c.magic != kMagic ||
        c.version != kVersion || c.depth == 0 || c.slot_size < SlotSize(c.max_payload) ||
        c.depth > (size - kSlotsOffset) / c.slot_size) {
        return ERROR_INVALID_DATA;
    }
    uint32_t n = c.tail - c.head;
    *depth = c.depth;
    *in_use = n > c.depth ? c.depth : n;
    *mapping_size = size;
    return ERROR_SUCCESS;
}

void MessageQueue::Report(const std::string& what) const {
    std::string line = "tsc: warning: message queue " + name_ + ": " + what + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

bool MessageQueue::Lock(uint64_t lock_deadline) {
    uint32_t* word = &control_->lock;
    const uint32_t me = ThisThread();
    bool contended = false;
    uint32_t watched = 0;  // the holder last seen, and when its liveness is looked at
    uint64_t check_at = 0;
    for (;;) {
        uint32_t w = Word(*word).load(std::memory_order_acquire);
        const uint32_t owner = w & kTidMask;
        if (owner == 0) {
            // Once this thread has waited, it takes the lock with the waiters bit set, so
            // that the others still asleep are woken in turn.
            uint32_t want = me | (contended ? kWaiters : (w & kWaiters));
            if (Word(*word).compare_exchange_weak(w, want, std::memory_order_acquire)) return true;
            continue;
        }
        const uint64_t now = NowMs();
        if (owner != watched) {
            // A new holder has its time to finish before anybody looks at it.
            watched = owner;
            check_at = now + kLivenessCheckMs;
        }
        // This thread never waits for the lock while holding it, so a word naming it is
        // stale (or forged), as is one naming a thread that has ended.
        bool gone = owner == me;
        if (!gone && now >= check_at) {
            gone = ThreadGone(owner);
            check_at = now + kLivenessCheckMs;
        }
        if (gone) {
            if (Word(*word).compare_exchange_strong(w, me | (w & kWaiters),
                                                    std::memory_order_acquire)) {
                Report("took over the lock from thread " + std::to_string(owner) +
                       ", which no longer runs");
                return true;
            }
            continue;
        }
        if (now >= lock_deadline) return false;
        if ((w & kWaiters) == 0) {
            if (!Word(*word).compare_exchange_weak(w, w | kWaiters, std::memory_order_relaxed)) {
                continue;
            }
            w |= kWaiters;
        }
        contended = true;
        FutexWait(word, w, std::max<uint64_t>(1, std::min(lock_deadline, check_at) - now));
    }
}

void MessageQueue::Unlock() {
    uint32_t old = Word(control_->lock).exchange(0, std::memory_order_release);
    if ((old & kWaiters) != 0) FutexWake(&control_->lock, 1);
}

bool MessageQueue::UnlockAndWait(uint64_t deadline, uint32_t* waiters, uint32_t* seq) {
    uint64_t now = deadline == 0 ? 0 : NowMs();
    if (deadline == 0 || now >= deadline) {
        Unlock();
        return false;
    }
    Word(*waiters).fetch_add(1);
    uint32_t value = Word(*seq).load();
    Unlock();
    FutexWait(seq, value, deadline - now);
    Word(*waiters).fetch_sub(1);
    return true;
}

void MessageQueue::MendRingAndUnlock(uint32_t head, uint32_t tail) {
    // What lies between a damaged head and tail cannot be told from made-up messages: the
    // ring starts empty again, and blocked senders find room.
    Control* c = control_;
    Word(c->head).store(tail, std::memory_order_release);
    Word(c->space_seq).fetch_add(1);
    bool wake = Word(c->senders).load() != 0;
    Unlock();
    if (wake) FutexWake(&c->space_seq, INT_MAX);
    Report("damaged ring (head " + std::to_string(head) + ", tail " + std::to_string(tail) +
           ", depth " + std::to_string(depth_) + "); its messages are dropped");
}

bool MessageQueue::deleted() const { return Read(control_->deleted) != 0; }

uint32_t MessageQueue::in_use() const {
    uint32_t n = Read(control_->tail) - Read(control_->head);
    return n > depth_ ? depth_ : n;
}

void MessageQueue::MarkDeleted() {
    Control* c = control_;
    Word(c->deleted).store(1, std::memory_order_release);
    Word(c->data_seq).fetch_add(1);
    Word(c->space_seq).fetch_add(1);
    FutexWake(&c->data_seq, INT_MAX);
    FutexWake(&c->space_seq, INT_MAX);
}

MessageQueue::Result MessageQueue::Put(uint32_t type, const void* data, size_t length,
                                       uint32_t timeout_ms) {
    Control* c = control_;
    if (length > max_payload_) return Result::kTooLong;
    const uint64_t start = NowMs();
    const uint64_t deadline = timeout_ms == 0 ? 0 : start + timeout_ms;
    for (;;) {
        if (deleted()) return Result::kDeleted;
        if (!Lock(std::max(deadline, NowMs() + kLockGraceMs))) return Result::kBusy;
        const uint32_t head = Read(c->head), tail = Read(c->tail);
        const uint32_t used = tail - head;
        if (used > depth_) {
            MendRingAndUnlock(head, tail);
            return Result::kDamaged;
        }
        if (used < depth_) {
            char* slot = slots_ + size_t{tail % depth_} * slot_size_;
            uint32_t len = static_cast<uint32_t>(length);
            std::memcpy(slot, &type, 4);
            std::memcpy(slot + 4, &len, 4);
            if (length > 0) std::memcpy(slot + kSlotHeader, data, length);
            Word(c->tail).store(tail + 1, std::memory_order_release);
            Word(c->data_seq).fetch_add(1);
            bool wake = Word(c->receivers).load() != 0;
            Unlock();
            if (wake) FutexWake(&c->data_seq, 1);
            return Result::kOk;
        }
        if (!UnlockAndWait(deadline, &c->senders, &c->space_seq)) return Result::kWouldBlock;
    }
}

MessageQueue::Result MessageQueue::Take(uint32_t* type, void* buffer, size_t capacity,
                                        size_t* length, uint32_t timeout_ms) {
    Control* c = control_;
    const uint64_t start = NowMs();
    const uint64_t deadline = timeout_ms == 0 ? 0 : start + timeout_ms;
    for (;;) {
        if (deleted()) return Result::kDeleted;
        if (!Lock(std::max(deadline, NowMs() + kLockGraceMs))) return Result::kBusy;
        const uint32_t head = Read(c->head), tail = Read(c->tail);
        const uint32_t used = tail - head;
        if (used > depth_) {
            MendRingAndUnlock(head, tail);
            return Result::kDamaged;
        }
        if (used != 0) {
            const char* slot = slots_ + size_t{head % depth_} * slot_size_;
            uint32_t t, len;
            std::memcpy(&t, slot, 4);
            std::memcpy(&len, slot + 4, 4);
            const bool whole = len <= max_payload_;
            size_t n = 0;
            if (whole) {
                n = len < capacity ? len : capacity;
                if (n > 0 && buffer != nullptr) std::memcpy(buffer, slot + kSlotHeader, n);
            }
            // A message of impossible length is dropped, so that the next one can be taken.
            Word(c->head).store(head + 1, std::memory_order_release);
            Word(c->space_seq).fetch_add(1);
            bool wake = Word(c->senders).load() != 0;
            Unlock();
            if (wake) FutexWake(&c->space_seq, 1);
            if (!whole) {
                Report("damaged message of " + std::to_string(len) + " bytes (at most " +
                       std::to_string(max_payload_) + "); dropped it");
                return Result::kDamaged;
            }
            if (type != nullptr) *type = t;
            if (length != nullptr) *length = buffer != nullptr ? n : 0;
            return Result::kOk;
        }
        if (!UnlockAndWait(deadline, &c->receivers, &c->data_seq)) return Result::kWouldBlock;
    }
}

}  // namespace host
