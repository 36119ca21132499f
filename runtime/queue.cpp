// Message queues: each is a ring of messages in a named file mapping ("Global\TSC_QUEUE_<id>")
// that the IPC server creates and deletes (see platform/message_queue.h). Senders and receivers
// open it by name and keep it in the queue handle cache. A message is the 32-bit type and at
// most TSC_QUEUE_MAX_PAYLOAD bytes of payload: at most 4096 bytes in all. A ring found damaged
// (another process wrote into it) answers 3 for that send or receive, and its lock is never
// waited for without bound.
#include <cstring>

#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

namespace {

// How long a blocked sender or receiver waits before it checks that its queue and the server
// are still there.
constexpr uint32_t kWaitSliceMs = 100;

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

    if (!LockLibrary()) return 5;
    host::MessageQueue* queue = nullptr;
    if (AcquireQueueHandle(4, id, &queue) != 0) {
        UnlockLibrary();
        return 3;
    }
    using R = host::MessageQueue::Result;
    R r = queue->Put(static_cast<uint32_t>(type), data, static_cast<size_t>(length), 0);
    if (r == R::kWouldBlock || r == R::kBusy) {
        // The queue is full (or its lock is kept by a process that is stopped): wait without
        // holding the library lock (the held handle stays open), checking between slices that
        // the queue and the server are still there.
        UnlockLibrary();
        do {
            r = queue->Put(static_cast<uint32_t>(type), data, static_cast<size_t>(length),
                           kWaitSliceMs);
        } while ((r == R::kWouldBlock || r == R::kBusy) && StillThere(id));
        if (!LockLibrary()) return 5;  // the handle stays held; the lock is gone
    }
    ReleaseQueueHandle(4, id);
    UnlockLibrary();
    return r == R::kOk ? 0 : 3;
}

int tsc_recvq(int32_t id, int32_t /*unused*/, int32_t* type, void* buffer, int32_t buffer_size,
              int32_t* length, int32_t no_wait, int32_t* received) {
    if (tsc_win_setup() != 0) return 9;
    if (ConvertId(Regions(), TSC_IPC_QUEUE, id, nullptr) != 0) return 3;
    if (!LockLibrary()) return 5;
    host::MessageQueue* queue = nullptr;
    int rc = AcquireQueueHandle(3, id, &queue);
    if (rc != 0) {
        UnlockLibrary();
        return rc;
    }
    using R = host::MessageQueue::Result;
    size_t capacity = buffer_size > 0 ? static_cast<size_t>(buffer_size) : 0;
    uint32_t t = 0;
    size_t n = 0;
    // First without waiting, with the library lock held (the common case ends here).
    R r = queue->Take(&t, buffer, capacity, &n, 0);
    if ((r == R::kWouldBlock || r == R::kBusy) && !no_wait) {
        // Wait without the library lock, so that other threads can send, receive and create
        // meanwhile, in slices between which the queue and the server are checked.
        UnlockLibrary();
        do {
            r = queue->Take(&t, buffer, capacity, &n, kWaitSliceMs);
        } while ((r == R::kWouldBlock || r == R::kBusy) && StillThere(id));
        if (LockLibrary()) {
            ReleaseQueueHandle(3, id);
            UnlockLibrary();
        }
    } else {
        ReleaseQueueHandle(3, id);
        UnlockLibrary();
    }
    if (r == R::kWouldBlock && no_wait) {
        if (received != nullptr) *received = 0;
        return 0;
    }
    if (r == R::kBusy && no_wait) return 5;  // the lock stayed held (a stopped process)
    if (r != R::kOk) return 3;
    if (type != nullptr) *type = static_cast<int32_t>(t);
    if (length != nullptr) *length = static_cast<int32_t>(n);
    if (received != nullptr) *received = 1;
    return 0;
}
