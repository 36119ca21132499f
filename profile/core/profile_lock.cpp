#include "profile/core/profile_lock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel_objects.h"
#include "platform/lifetime.h"
#include "platform/registry.h"
#include "platform/thread_ids.h"
#include "profile/core/profile_log.h"

namespace tsl {
namespace {

constexpr const char* kMutexName = "Global\\TESSEL_TSLPROFILE_MUTEX";
constexpr const char* kSharedMemoryName = "Global\\TSLPROFILE";
constexpr size_t kSharedMemorySize = 64;

// Handles are created lazily by the first lock of the process and kept until unload. The
// atomics make the lazy creation safe between threads; the fast path is one load. The handles
// are heap objects owned through these pointers, which have no destructor: at exit they stay
// open (another thread may be inside a profile operation); an unload by dlclose closes them.
std::mutex g_init_mutex;
std::atomic<host::NamedMutex*> g_mutex{nullptr};
std::atomic<host::NamedMapping*> g_mapping{nullptr};
std::atomic<TSLProfileLockInfo*> g_view{nullptr};
// Nesting count: per process, changed only while the mutex is held.
int g_nesting = 0;
// The holder codes of the nested locks (the first kMaxNestedCodes levels), so that an unlock
// puts back both codes of the level below it, however deep the nesting.
constexpr int kMaxNestedCodes = 16;
uint32_t g_nested_codes[kMaxNestedCodes] = {};
uint32_t NestedCode(int level) {
    return level >= 0 && level < kMaxNestedCodes ? g_nested_codes[level] : 0;
}
std::atomic<unsigned> g_record_pid{0};
// Numbers the views of the shared memory this process has had (see ReadProfileChangeCount).
std::atomic<uint64_t> g_view_number{0};
// How deep the calling thread holds the lock through LockTSLProfile, and which of its holds
// this is (see ProfileLockHold).
thread_local int t_depth = 0;
thread_local uint64_t t_hold = 0;
thread_local uint64_t t_holds = 0;
constexpr size_t kChangeCountOffset = 16;
static_assert(kChangeCountOffset >= sizeof(TSLProfileLockInfo) &&
              kChangeCountOffset + sizeof(uint64_t) <= kSharedMemorySize);

volatile TSLProfileLockInfo* Record() { return g_view.load(std::memory_order_acquire); }

// At dlclose: the mutex handle, then the shared memory.
void CloseHandlesAtUnload() {
    CloseTSLProfileMutex();
    CloseTSLProfileSharedMemory();
}

// While no process has created the shared memory, a process that found none looks again at
// most once a second, not at every lock: the lock record is for monitoring, and without the
// change count the readers tell changes by the file alone.
std::atomic<int64_t> g_next_look_ns{0};
bool TimeToLookForSharedMemory() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    int64_t next = g_next_look_ns.load(std::memory_order_relaxed);
    if (now < next) return false;
    return g_next_look_ns.compare_exchange_strong(next, now + 1000000000,
                                                  std::memory_order_relaxed);
}

// Opens the mutex and the shared memory when this process has not yet; failures are
// retried by the next lock or unlock. `function` names the caller in the log. Returns the
// mutex's status (the shared memory is optional: without it nothing is recorded).
TSLProfileStatus EnsureHandles(const char* function) {
    TSLProfileStatus status = 0;
    if (g_mutex.load(std::memory_order_acquire) == nullptr) {
        LogSite(2, function, 2, "Calling InitializeTSLProfileMutex", 0);
        status = InitializeTSLProfileMutex();
    }
    if (g_mapping.load(std::memory_order_acquire) == nullptr && TimeToLookForSharedMemory()) {
        LogSite(2, function, 3, "Calling OpenTSLProfileSharedMemory", 0);
        OpenTSLProfileSharedMemory();
    }
    if (status == 0 && g_mutex.load(std::memory_order_acquire) == nullptr) status = -2251;
    return status;
}

}  // namespace

// Cached per thread and dropped in the child of a fork (see thread_ids.h).
uint32_t CurrentThreadId() { return static_cast<uint32_t>(host::ThisThreadId()); }

unsigned LogProcessId() { return g_record_pid.load(std::memory_order_relaxed); }

const char* ProfileLockHolderName(uint32_t code) {
    static const char* const names[] = {"",
                                        "IsWow64",
                                        "DisableWow64Redirection",
                                        "RevertWow64Redirection",
                                        "GetSharedTSLDirectory",
                                        "GetListOfTSLProfiles",
                                        "GetTSLProfileBaseOrShared",
                                        "SetTSLProfile",
                                        "SetActiveTSLProfile",
                                        "RenameTSLProfile",
                                        "DeleteTSLProfile",
                                        "SaveRegistryInfoToActiveTSLProfile",
                                        "GetTSLProfileInternal",
                                        "ReadClusterSharedFilesXML",
                                        "SetTSLSharedDirectory",
                                        "TSLGetSharedDisk",
                                        "LoadTSLProfileLogConfig"};
    return code < sizeof names / sizeof names[0] ? names[code] : "";
}

TSLProfileStatus InitializeTSLProfileMutex() {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (g_mutex.load(std::memory_order_relaxed) != nullptr) return 0;
    std::unique_ptr<host::NamedMutex> m;
    DWORD rc = host::NamedMutex::Open(kMutexName, m);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return -2251;
        // Kernel objects of this host are shared through the host root's group; no access
        // list to build, so the descriptor steps cannot fail here.
        if (host::NamedMutex::Create(kMutexName, m) != ERROR_SUCCESS) return -2250;
    }
    host::AtUnload(CloseHandlesAtUnload);
    g_mutex.store(m.release(), std::memory_order_release);
    return 0;
}

void CloseTSLProfileMutex() {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    delete g_mutex.exchange(nullptr, std::memory_order_acq_rel);
}

TSLProfileStatus LockTSLProfile(uint32_t holder) {
    TSL_LOG(2, 1, "BEGIN", static_cast<int>(holder));
    TSLProfileStatus status = 0;
    bool held = false;
    try {
        status = EnsureHandles(__func__);
        host::NamedMutex* m = g_mutex.load(std::memory_order_acquire);
        // An abandoned mutex counts as acquired; a failed wait holds nothing.
        if (status == 0 && m->Wait(INFINITE) == WAIT_FAILED) status = -2251;
        held = status == 0;
        if (held && t_depth++ == 0) {
            t_hold = ++t_holds;
            // What the registry said before the wait may have changed meanwhile: the reads
            // under the lock look at the hive file again. A nested lock waited for nothing.
            host::RegCheckAgain();
        }
        if (!held) {
            TSL_LOG(1, 7, "Profile lock could not be taken", status);
        } else if (volatile TSLProfileLockInfo* rec = Record()) {
            uint32_t pid = g_record_pid.load(std::memory_order_relaxed);
            uint32_t tid = CurrentThreadId();
            if (g_nesting != 0 && (rec->HolderProcessId != pid || rec->HolderThreadId != tid)) {
                g_nesting = 0;  // a stale count left by a holder that never unlocked
            }
            if (g_nesting > 0) {
                TSL_LOG(2, 4, "Nested Lock", static_cast<int>(rec->HolderCode));
                rec->PreviousHolderCode = rec->HolderCode;
            } else {
                rec->PreviousHolderCode = 0;
            }
            rec->HolderProcessId = pid;
            rec->HolderThreadId = tid;
            rec->HolderCode = holder;
            if (g_nesting < kMaxNestedCodes) g_nested_codes[g_nesting] = holder;
            ++g_nesting;
        }
    } catch (...) {
        TSL_LOG(2, 5, "Exception Occurred", 0);
        // Failing closed: only a lock that was taken is reported as taken.
        if (!held && status == 0) status = -2251;
    }
    TSL_LOG(2, 6, "END", 0);
    return status;
}

TSLProfileStatus LockTSLProfileWithin(uint32_t holder, uint32_t timeout_ms) {
    // The first log line of a process loads the log configuration under this lock, waiting for
    // it without limit: so the lock is taken first, without a log line, and the logged lock
    // then nests inside it.
    if (InitializeTSLProfileMutex() != 0) return -2251;
    host::NamedMutex* m = g_mutex.load(std::memory_order_acquire);
    if (m == nullptr) return -2251;
    DWORD w = m->Wait(timeout_ms);
    if (w == WAIT_TIMEOUT) return kProfileLockBusy;
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return -2251;
    TSLProfileStatus status = LockTSLProfile(holder);
    m->Release();  // the logged lock holds it now, when it could be taken
    return status;
}

uint64_t ProfileLockHold() { return t_hold; }

pid_t ProfileLockOwnerThread() {
    if (g_mutex.load(std::memory_order_acquire) == nullptr && InitializeTSLProfileMutex() != 0) {
        return 0;
    }
    host::NamedMutex* m = g_mutex.load(std::memory_order_acquire);
    return m == nullptr ? 0 : m->OwnerThread();
}

void UnlockTSLProfile() {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (t_depth > 0 && --t_depth == 0) t_hold = 0;
    try {
        EnsureHandles(__func__);
        if (volatile TSLProfileLockInfo* rec = Record()) {
            --g_nesting;
            if (g_nesting < 1) g_nesting = 0;
            if (g_nesting == 0) {
                rec->HolderProcessId = 0;
                rec->HolderThreadId = 0;
                rec->HolderCode = 0;
                rec->PreviousHolderCode = 0;
            } else if (g_nesting <= kMaxNestedCodes) {
                rec->HolderCode = NestedCode(g_nesting - 1);
                rec->PreviousHolderCode = NestedCode(g_nesting - 2);
            } else {
                rec->HolderCode = rec->PreviousHolderCode;
                rec->PreviousHolderCode = 0;
            }
        }
        if (host::NamedMutex* m = g_mutex.load(std::memory_order_acquire)) m->Release();
    } catch (...) {
        TSL_LOG(2, 4, "Exception Occurred", 0);
    }
    TSL_LOG(2, 5, "END", 0);
}

namespace {
// The change counter in the lock's shared memory; null while this process has no view of it.
uint64_t* ChangeCounter() {
    TSLProfileLockInfo* view = g_view.load(std::memory_order_acquire);
    if (view == nullptr) return nullptr;
    return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(view) + kChangeCountOffset);
}
}  // namespace

bool ReadProfileChangeCount(ProfileChangeCount* out) {
    uint64_t* count = ChangeCounter();
    if (count == nullptr) return false;
    out->view = g_view_number.load(std::memory_order_relaxed);
    out->count = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    return true;
}

void CountProfileDocumentChange() {
    // The writer holds the lock, which opened the view. Without one there is nothing to count
    // in, and this process keeps no parsed document either.
    if (uint64_t* count = ChangeCounter()) __atomic_fetch_add(count, 1, __ATOMIC_RELEASE);
}

}  // namespace tsl

using namespace tsl;

extern "C" {

TSC_API TSLProfileStatus CreateTSLProfileSharedMemory(void) {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (g_mapping.load(std::memory_order_relaxed) != nullptr) return -2373;
    std::unique_ptr<host::NamedMapping> m;
    if (host::NamedMapping::Create(kSharedMemoryName, kSharedMemorySize, m) != ERROR_SUCCESS) {
        return -2377;
    }
    auto* view = static_cast<TSLProfileLockInfo*>(m->data());
    if (view == nullptr) return -2378;
    std::memset(view, 0, sizeof *view);
    g_record_pid.store(static_cast<unsigned>(getpid()), std::memory_order_relaxed);
    host::AtUnload(CloseHandlesAtUnload);
    g_mapping.store(m.release(), std::memory_order_release);
    g_view_number.fetch_add(1, std::memory_order_relaxed);
    g_view.store(view, std::memory_order_release);
    return 0;
}

TSC_API TSLProfileStatus OpenTSLProfileSharedMemory(void) {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (g_mapping.load(std::memory_order_relaxed) != nullptr) return -2379;
    g_record_pid.store(static_cast<unsigned>(getpid()), std::memory_order_relaxed);
    std::unique_ptr<host::NamedMapping> m;
    if (host::NamedMapping::Open(kSharedMemoryName, m) != ERROR_SUCCESS) return -2380;
    auto* view = static_cast<TSLProfileLockInfo*>(m->data());
    host::AtUnload(CloseHandlesAtUnload);
    g_mapping.store(m.release(), std::memory_order_release);
    if (view == nullptr) return -2378;  // the handle stays; later locks record nothing
    g_view_number.fetch_add(1, std::memory_order_relaxed);
    g_view.store(view, std::memory_order_release);
    return 0;
}

TSC_API TSLProfileStatus CloseTSLProfileSharedMemory(void) {
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (g_view.load(std::memory_order_relaxed) == nullptr) return -2381;
    if (g_mapping.load(std::memory_order_relaxed) == nullptr) {
        g_view.store(nullptr, std::memory_order_release);
        return -2382;
    }
    g_view.store(nullptr, std::memory_order_release);
    delete g_mapping.exchange(nullptr, std::memory_order_acq_rel);
    return 0;
}

TSC_API TSLProfileStatus GetTSLProfileLockInfo(uint32_t* processId, uint32_t* threadId,
                                               uint32_t* holderCode, uint32_t* previousHolderCode) {
    if (processId == nullptr || threadId == nullptr || holderCode == nullptr ||
        previousHolderCode == nullptr) {
        return -2000;
    }
    *processId = *threadId = *holderCode = *previousHolderCode = 0;
    if (volatile TSLProfileLockInfo* rec = Record()) {
        *processId = rec->HolderProcessId;
        *threadId = rec->HolderThreadId;
        *holderCode = rec->HolderCode;
        *previousHolderCode = rec->PreviousHolderCode;
    }
    return 0;
}

}  // extern "C"
