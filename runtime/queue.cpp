// Message queues: each is a POSIX message queue that the IPC server creates (and unlinks at
// once, so that it has no name and goes away with its last descriptor). Senders and receivers
// get descriptors handed over by the server and keep them in the queue handle cache. A
// message is the 32-bit type followed by the payload: at most 4096 bytes in all.
#include <errno.h>
#include <mqueue.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

namespace {

constexpr size_t kMessageSize = 4096;
static_assert(TSC_QUEUE_MAX_PAYLOAD + 4 == kMessageSize);

// How long a blocked receiver waits before it checks that its queue and the server are
// still there.
constexpr long kReceiveSliceMs = 200;

timespec Deadline(long ms) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool StillThere(int32_t id) {
    return ConvertId(Regions(), TSC_IPC_QUEUE, id, nullptr) == 0 && ServerAlive();
}

}  // namespace

int tsc_createq(int32_t* id) {
    if (tsc_win_setup() != 0) return 9;
    int32_t answer = 0;
    int rc = Call(kCreateQueue, 0, &answer);
    if (rc != 0) return rc;
    if (answer < 0) return -answer;
    if (id != nullptr) *id = answer;
    return 0;
}

int tsc_deleteq(int32_t id) {
    if (tsc_win_setup() != 0) return 9;
    int32_t answer = 0;
    int rc = Call(kDeleteQueue, id, &answer);
    if (rc != 0) return rc;
    return answer < 0 ? -answer : answer;
}

int tsc_sendq(int32_t id, int32_t type, const void* data, int32_t length) {
    if (tsc_win_setup() != 0) return 9;
    if (ConvertId(Regions(), TSC_IPC_QUEUE, id, nullptr) != 0) return 3;
    if (length < 0 || length > TSC_QUEUE_MAX_PAYLOAD || (length > 0 && data == nullptr)) return 3;
    char message[kMessageSize];
    uint32_t t = static_cast<uint32_t>(type);
    std::memcpy(message, &t, 4);  // little-endian
    if (length > 0) std::memcpy(message + 4, data, static_cast<size_t>(length));
    size_t size = 4 + static_cast<size_t>(length);

    if (!LockLibrary()) return 5;
    int fd = -1;
    if (AcquireQueueHandle(4, id, &fd) != 0) {
        UnlockLibrary();
        return 3;
    }
    int result = 0;
    for (;;) {
        // A deadline in the past: the message goes in at once or the queue is full.
        const timespec past{0, 0};
        if (mq_timedsend(fd, message, size, 0, &past) == 0) break;
        if (errno == EINTR) continue;
        if (errno != ETIMEDOUT) {
            result = 3;
            break;
        }
        // The queue is full: wait for a receiver without holding the library lock.
        UnlockLibrary();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool there = StillThere(id);
        if (!LockLibrary()) return 5;  // the handle stays held; the lock is gone
        if (!there) {
            result = 3;
            break;
        }
    }
    ReleaseQueueHandle(4, id);
    UnlockLibrary();
    return result;
}

int tsc_recvq(int32_t id, int32_t /*unused*/, int32_t* type, void* buffer, int32_t buffer_size,
              int32_t* length, int32_t no_wait, int32_t* received) {
    if (tsc_win_setup() != 0) return 9;
    if (ConvertId(Regions(), TSC_IPC_QUEUE, id, nullptr) != 0) return 3;
    if (!LockLibrary()) return 5;
    int fd = -1;
    int rc = AcquireQueueHandle(3, id, &fd);
    if (rc != 0) {
        UnlockLibrary();
        return rc;
    }
    if (no_wait) {
        mq_attr attr;
        if (mq_getattr(fd, &attr) != 0) {
            ReleaseQueueHandle(3, id);
            UnlockLibrary();
            return 3;
        }
        if (attr.mq_curmsgs == 0) {
            ReleaseQueueHandle(3, id);
            UnlockLibrary();
            if (received != nullptr) *received = 0;
            return 0;
        }
    }
    UnlockLibrary();

    char message[kMessageSize];
    ssize_t got = -1;
    bool nothing = false;
    for (bool first = true;; first = false) {
        // First without waiting; then in slices, between which the queue and the server are
        // checked.
        const timespec past{0, 0};
        timespec until = first || no_wait ? past : Deadline(kReceiveSliceMs);
        got = mq_timedreceive(fd, message, sizeof message, nullptr, &until);
        if (got >= 0) break;
        if (errno == EINTR) continue;
        if (errno == ETIMEDOUT && no_wait) {
            nothing = true;  // another receiver took the message first
            break;
        }
        if (errno == ETIMEDOUT && (first || StillThere(id))) continue;
        break;
    }

    if (LockLibrary()) {
        ReleaseQueueHandle(3, id);
        UnlockLibrary();
    }
    if (nothing) {
        if (received != nullptr) *received = 0;
        return 0;
    }
    if (got < 4) return 3;
    size_t n = static_cast<size_t>(got) - 4;
    size_t capacity = buffer_size > 0 ? static_cast<size_t>(buffer_size) : 0;
    if (n > capacity) n = capacity;  // the rest of the message is lost
    if (n > 0 && buffer != nullptr) std::memcpy(buffer, message + 4, n);
    uint32_t t;
    std::memcpy(&t, message, 4);
    if (type != nullptr) *type = static_cast<int32_t>(t);
    if (length != nullptr) *length = static_cast<int32_t>(buffer != nullptr ? n : 0);
    if (received != nullptr) *received = 1;
    return 0;
}
