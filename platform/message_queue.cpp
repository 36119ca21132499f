#include "platform/message_queue.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "platform/files.h"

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
    pthread_mutex_t mutex;  // at 64
};

namespace {

constexpr uint32_t kMagic = 0x51435354;  // "TSCQ"
constexpr uint32_t kVersion = 1;
constexpr size_t kSlotsOffset = 256;
constexpr size_t kSlotHeader = 8;
static_assert(offsetof(Control, mutex) == 64);
static_assert(sizeof(Control) <= kSlotsOffset);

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
void FutexWait(uint32_t* word, uint32_t value, uint32_t ms) {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    ::syscall(SYS_futex, word, FUTEX_WAIT, value, &t, nullptr, 0);
}

uint64_t NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

size_t MessageQueue::MappingSize(uint32_t depth, uint32_t max_payload) {
    return kSlotsOffset + size_t{depth} * SlotSize(max_payload);
}

MessageQueue::MessageQueue(std::unique_ptr<NamedMapping> mapping)
    : mapping_(std::move(mapping)),
      control_(static_cast<Control*>(mapping_->data())),
      slots_(static_cast<char*>(mapping_->data()) + kSlotsOffset) {}

MessageQueue::~MessageQueue() = default;

DWORD MessageQueue::Create(const std::string& name, uint32_t depth, uint32_t max_payload,
                           std::unique_ptr<MessageQueue>& out) {
    if (depth == 0 || max_payload > (1u << 24)) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<NamedMapping> mapping;
    bool existed = false;
    DWORD err = NamedMapping::Create(name, MappingSize(depth, max_payload), mapping, &existed);
    if (err != ERROR_SUCCESS) return err;
    if (existed) return ERROR_ALREADY_EXISTS;
    // Nobody else can know the queue until its creator publishes its identifier.
    auto* c = static_cast<Control*>(mapping->data());
    err = InitSharedMutex(&c->mutex, false);
    if (err != ERROR_SUCCESS) return err;
    c->depth = depth;
    c->max_payload = max_payload;
    c->slot_size = static_cast<uint32_t>(SlotSize(max_payload));
    c->version = kVersion;
    Word(c->magic).store(kMagic, std::memory_order_release);
    out.reset(new MessageQueue(std::move(mapping)));
    return ERROR_SUCCESS;
}

DWORD MessageQueue::Open(const std::string& name, std::unique_ptr<MessageQueue>& out) {
    std::unique_ptr<NamedMapping> mapping;
    DWORD err = NamedMapping::Open(name, mapping);
    if (err != ERROR_SUCCESS) return err;
    if (mapping->size() < kSlotsOffset) return ERROR_INVALID_DATA;
    const auto* c = static_cast<const Control*>(mapping->data());
    if (Read(c->magic) != kMagic || c->version != kVersion || c->depth == 0 ||
        c->slot_size < SlotSize(c->max_payload) ||
        MappingSize(c->depth, c->max_payload) > mapping->size() ||
        kSlotsOffset + size_t{c->depth} * c->slot_size > mapping->size()) {
        return ERROR_INVALID_DATA;
    }
    out.reset(new MessageQueue(std::move(mapping)));
    return ERROR_SUCCESS;
}

DWORD MessageQueue::Peek(const std::string& name, uint32_t* depth, uint32_t* in_use,
                         size_t* mapping_size) {
    std::unique_ptr<NamedMapping> mapping;
    DWORD err = NamedMapping::Open(name, mapping, false);
    if (err != ERROR_SUCCESS) return err;
    // A copy: a file cut short gives a short read, never a fault; every field is read once.
    Control c{};
    constexpr size_t kWords = offsetof(Control, mutex);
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

bool MessageQueue::Lock() {
    int rc = pthread_mutex_lock(&control_->mutex);
    if (rc == EOWNERDEAD) {
        // The holder died: the ring is whole (see the header), so carry on.
        pthread_mutex_consistent(&control_->mutex);
        return true;
    }
    return rc == 0;
}

void MessageQueue::Unlock() { pthread_mutex_unlock(&control_->mutex); }

bool MessageQueue::UnlockAndWait(uint64_t deadline, uint32_t* waiters, uint32_t* seq) {
    uint64_t now = deadline == 0 ? 0 : NowMs();
    if (deadline == 0 || now >= deadline) {
        Unlock();
        return false;
    }
    Word(*waiters).fetch_add(1);
    uint32_t value = Word(*seq).load();
    Unlock();
    FutexWait(seq, value, static_cast<uint32_t>(deadline - now));
    Word(*waiters).fetch_sub(1);
    return true;
}

bool MessageQueue::deleted() const { return Read(control_->deleted) != 0; }
uint32_t MessageQueue::depth() const { return control_->depth; }
uint32_t MessageQueue::in_use() const {
    uint32_t n = Read(control_->tail) - Read(control_->head);
    return n > control_->depth ? control_->depth : n;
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
    if (length > c->max_payload) return Result::kTooLong;
    uint64_t deadline = timeout_ms == 0 ? 0 : NowMs() + timeout_ms;
    for (;;) {
        if (deleted()) return Result::kDeleted;
        if (!Lock()) return Result::kFailed;
        uint32_t head = Read(c->head), tail = Read(c->tail);
        if (tail - head < c->depth) {
            char* slot = slots_ + size_t{tail % c->depth} * c->slot_size;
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
    uint64_t deadline = timeout_ms == 0 ? 0 : NowMs() + timeout_ms;
    for (;;) {
        if (deleted()) return Result::kDeleted;
        if (!Lock()) return Result::kFailed;
        uint32_t head = Read(c->head), tail = Read(c->tail);
        if (tail != head) {
            const char* slot = slots_ + size_t{head % c->depth} * c->slot_size;
            uint32_t t, len;
            std::memcpy(&t, slot, 4);
            std::memcpy(&len, slot + 4, 4);
            if (len > c->max_payload) len = c->max_payload;  // never past the slot
            size_t n = len < capacity ? len : capacity;
            if (n > 0 && buffer != nullptr) std::memcpy(buffer, slot + kSlotHeader, n);
            Word(c->head).store(head + 1, std::memory_order_release);
            Word(c->space_seq).fetch_add(1);
            bool wake = Word(c->senders).load() != 0;
            Unlock();
            if (wake) FutexWake(&c->space_seq, 1);
            if (type != nullptr) *type = t;
            if (length != nullptr) *length = buffer != nullptr ? n : 0;
            return Result::kOk;
        }
        if (!UnlockAndWait(deadline, &c->receivers, &c->data_seq)) return Result::kWouldBlock;
    }
}

}  // namespace host
