// Semaphores: named mutexes that the IPC server creates; owned by the locking thread,
// re-entrant for it, handed on locked when their owner ends.
#include "runtime/ipc_client.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

int tsc_creates(int32_t* id) {
    if (tsc_win_setup() != 0) return 9;
    int32_t answer = 0;
    int rc = Call(kCreateSemaphore, 0, &answer);
    if (rc != 0) return rc;
    if (answer < 0) return -answer;
    if (id != nullptr) *id = answer;
    return 0;
}

int tsc_deletes(int32_t id) {
    if (tsc_win_setup() != 0) return 9;
    int32_t answer = 0;
    int rc = Call(kDeleteSemaphore, id, &answer);
    if (rc != 0) return rc;
    return answer < 0 ? -answer : answer;
}

int tsc_locks(int32_t id) {
    if (tsc_win_setup() != 0) return 9;
    SemaphoreUse use;
    if (UseSemaphore(id, &use) != 0) return 5;
    DWORD w = use.mutex()->Wait(INFINITE);
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED ? 0 : 5;
}

int tsc_unlocks(int32_t id) {
    if (tsc_win_setup() != 0) return 9;
    SemaphoreUse use;
    if (UseSemaphore(id, &use) != 0) return 5;
    return use.mutex()->Release() ? 0 : 5;
}
