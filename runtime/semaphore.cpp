// Semaphores: named mutexes that the IPC server creates; owned by the locking thread,
// re-entrant for it, handed on locked when their owner ends.
//
// The handle cache has one entry per slot of the semaphore region. Lookups read it without
// the library lock; entries change only under it. A thread announces the handle it is about
// to use (a per-thread slot, written with a plain store) and re-reads the entry; whoever
// takes a handle out of an entry makes every thread's stores visible with one process-wide
// barrier (membarrier) before it checks the announcements, and closes the handle only when
// nobody announces it (else later, at a clean-up). So lock and unlock pay no atomic
// read-modify-write of their own; without membarrier both sides use full fences.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/thread_ids.h"
#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "runtime/setup.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

using namespace tsc::ipc;

namespace {

constexpr uint32_t kSlots = 1024;
static_assert(kSemaphoreRegion.slots == kSlots);

struct Entry {
    std::atomic<int32_t> id{-1};
    std::atomic<host::NamedMutex*> mutex{nullptr};
};

Entry g_entries[kSlots];
std::vector<host::NamedMutex*>* g_retired = nullptr;  // guarded by the library lock

struct Hazard {
    std::atomic<host::NamedMutex*> mutex{nullptr};
    std::atomic<bool> active{true};
    Hazard* next = nullptr;
};

std::atomic<Hazard*> g_hazards{nullptr};
std::atomic<bool> g_membarrier{false};
pthread_once_t g_membarrier_once = PTHREAD_ONCE_INIT;
thread_local Hazard* t_hazard = nullptr;

// Hands the thread's slot on to later threads when the thread ends.
struct HazardOwner {
    Hazard* hazard = nullptr;
    ~HazardOwner() {
        if (hazard == nullptr) return;
        hazard->mutex.store(nullptr);
        hazard->active.store(false, std::memory_order_release);
        t_hazard = nullptr;  // a later call of this thread (an exit handler) takes a new slot
    }
};
thread_local HazardOwner t_hazard_owner;

void RegisterMembarrier() {
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
        g_membarrier.store(true);
    }
}

Hazard* NewHazard() {
    pthread_once(&g_membarrier_once, RegisterMembarrier);
    for (Hazard* h = g_hazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        bool expected = false;
        if (!h->active.load(std::memory_order_relaxed) &&
            h->active.compare_exchange_strong(expected, true)) {
            return h;
        }
    }
    auto* h = new Hazard();  // never freed: reused by later threads
    Hazard* head = g_hazards.load();
    do {
        h->next = head;
    } while (!g_hazards.compare_exchange_weak(head, h));
    return h;
}

__attribute__((noinline)) Hazard* FirstHazard() {
    Hazard* h = NewHazard();
    t_hazard = h;
    t_hazard_owner.hazard = h;
    return h;
}

inline Hazard* MyHazard() {
    Hazard* h = t_hazard;
    return __builtin_expect(h != nullptr, 1) ? h : FirstHazard();
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer models no fences: there the announcement and the re-reads of the entry are
// sequentially consistent instead, which orders them the same way.
constexpr std::memory_order kAnnounce = std::memory_order_seq_cst;
constexpr std::memory_order kRecheck = std::memory_order_seq_cst;
inline void ReaderFence() {}
void WriterFence() {}
#else
constexpr std::memory_order kAnnounce = std::memory_order_relaxed;
constexpr std::memory_order kRecheck = std::memory_order_acquire;

inline void ReaderFence() {
    if (g_membarrier.load(std::memory_order_relaxed)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void WriterFence() {
    pthread_once(&g_membarrier_once, RegisterMembarrier);
    if (g_membarrier.load() &&
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
        return;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
#endif

bool Announced(host::NamedMutex* m) {
    for (Hazard* h = g_hazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        if (h->mutex.load() == m) return true;
    }
    return false;
}

// Handles taken out of the cache while a thread of this process still owned their mutex (the
// semaphore was deleted, or went with the table of a server that was restarted): kept until
// the owner lets go with tsc_unlocks, so that the object does not stay for the life of the
// process. Guarded by the library lock.
struct Orphan {
    int32_t id;
    host::NamedMutex* mutex;
};
std::vector<Orphan>* g_orphans = nullptr;

pid_t ThisThread() { return host::ThisThreadId(); }

bool OwnedInThisProcess(host::NamedMutex* mutex) {
    pid_t owner = mutex->OwnerThread();
    return owner != 0 && ::syscall(SYS_tgkill, host::ThisProcessId(), owner, 0) == 0;
}

void Close(host::NamedMutex* mutex);

// With the library lock held: closes a handle taken out of the entry of id, at once when
// nobody announces it, else at a later clean-up; one that a thread of this process owns waits
// for its owner's unlock.
void Drop(host::NamedMutex* mutex, int32_t id) {
    if (mutex == nullptr) return;
    if (OwnedInThisProcess(mutex)) {
        if (g_orphans == nullptr) g_orphans = new std::vector<Orphan>();
        g_orphans->push_back(Orphan{id, mutex});
        return;
    }
    Close(mutex);
}

void Close(host::NamedMutex* mutex) {
    WriterFence();
    if (!Announced(mutex)) {
        delete mutex;
        return;
    }
    if (g_retired == nullptr) g_retired = new std::vector<host::NamedMutex*>();
    g_retired->push_back(mutex);
}

void FreeRetired() {
    if (g_retired == nullptr || g_retired->empty()) return;
    WriterFence();
    auto& r = *g_retired;
    for (size_t i = 0; i < r.size();) {
        if (Announced(r[i])) {
            ++i;
            continue;
        }
        delete r[i];
        r[i] = r.back();
        r.pop_back();
    }
}

// Not cached, or cached for another identifier: the entry gets the mutex of id, under the
// library lock. 0, or 5 when the lock is not taken or the mutex cannot be opened.
__attribute__((noinline)) int Replace(Entry& e, int32_t id) {
    LibraryGuard guard;
    if (!guard.held()) return 5;
    if (e.id.load() == id && e.mutex.load() != nullptr) return 0;  // another thread did it
    int32_t old = e.id.exchange(-1);
    Drop(e.mutex.exchange(nullptr), old);
    std::unique_ptr<host::NamedMutex> opened;
    if (host::NamedMutex::Open(ObjectName(kSemaphorePrefix, id), opened) != ERROR_SUCCESS) {
        return 5;
    }
    e.mutex.store(opened.release());
    e.id.store(id);
    return 0;
}

// The entry's mutex when the entry holds id's, announced by this thread; else null. The
// announcement is checked against the entry once more: either the thread that replaces the
// entry sees the announcement, or this one sees the replacement.
inline host::NamedMutex* Cached(Entry& e, int32_t id, Hazard* h) {
    host::NamedMutex* m = e.mutex.load(std::memory_order_acquire);
    if (m == nullptr || e.id.load(std::memory_order_acquire) != id) return nullptr;
    h->mutex.store(m, kAnnounce);
    ReaderFence();
    if (e.mutex.load(kRecheck) == m && e.id.load(kRecheck) == id) return m;
    h->mutex.store(nullptr, std::memory_order_release);
    return nullptr;
}

// The entry does not hold id's mutex yet (or lost it meanwhile): opens it into the entry
// under the library lock and announces it. Null when that fails.
__attribute__((noinline)) host::NamedMutex* Fill(Entry& e, int32_t id, Hazard* h) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (Replace(e, id) != 0) return nullptr;
        if (host::NamedMutex* m = Cached(e, id, h)) return m;
    }
    return nullptr;
}

// The semaphore's mutex, announced by this thread until the use ends.
class Use {
  public:
    ~Use() {
        if (hazard_ != nullptr) hazard_->mutex.store(nullptr, std::memory_order_release);
    }
    host::NamedMutex* mutex() const { return mutex_; }

    // 0, or 5 for an invalid identifier or a mutex that cannot be opened.
    int Find(int32_t id) {
        uint32_t index = 0;
        if (ConvertIdIn<kSlots>(Regions(), kSemaphoreRegion, id, &index) != 0) return 5;
        Entry& e = g_entries[index];
        Hazard* h = MyHazard();
        host::NamedMutex* m = Cached(e, id, h);
        if (__builtin_expect(m == nullptr, 0) && (m = Fill(e, id, h)) == nullptr) return 5;
        hazard_ = h;
        mutex_ = m;
        return 0;
    }

  private:
    Hazard* hazard_ = nullptr;
    host::NamedMutex* mutex_ = nullptr;
};

}  // namespace

namespace tsc::ipc {

void CleanupSemaphoreCache(const void* regions) {
    for (auto& e : g_entries) {
        int32_t id = e.id.load();
        if (id == -1 || ConvertIdIn<kSlots>(regions, kSemaphoreRegion, id, nullptr) == 0) {
            continue;
        }
        e.id.store(-1);
        Drop(e.mutex.exchange(nullptr), id);
    }
    FreeRetired();
}

void CloseSemaphoreCache() {
    for (auto& e : g_entries) {
        int32_t id = e.id.exchange(-1);
        Drop(e.mutex.exchange(nullptr), id);
    }
    FreeRetired();
}

}  // namespace tsc::ipc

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

namespace {

// How long a thread waits for a semaphore that another one holds before it checks that the
// semaphore and the server are still there.
constexpr DWORD kWaitSliceMs = 100;

// Waits for a semaphore that another thread holds, in slices between which the identifier is
// checked in the table and the connection to the server: a deleted semaphore, or one that went
// with the server, ends the wait with WAIT_FAILED.
__attribute__((noinline)) DWORD WaitHeld(host::NamedMutex* mutex, int32_t id) {
    for (;;) {
        if (ConvertIdIn<kSlots>(Regions(), kSemaphoreRegion, id, nullptr) != 0 || !ServerAlive()) {
            return WAIT_FAILED;
        }
        DWORD w = mutex->Wait(kWaitSliceMs);
        if (w != WAIT_TIMEOUT) return w;
    }
}

// The unlock of an identifier that is no longer valid: the calling thread lets go of the
// semaphore all the same when it holds it (through the cache entry that still has it, or a
// handle kept for its owner). Always 5.
__attribute__((noinline)) int UnlockGone(int32_t id) {
    if (id < 100) return 5;
    LibraryGuard guard;
    if (!guard.held()) return 5;
    const pid_t me = ThisThread();
    Entry& e = g_entries[static_cast<uint32_t>(id - 100) % kSlots];
    host::NamedMutex* cached = e.mutex.load();
    if (e.id.load() == id && cached != nullptr && cached->OwnerThread() == me) {
        cached->Release();
        return 5;
    }
    if (g_orphans == nullptr) return 5;
    auto& orphans = *g_orphans;
    for (size_t i = 0; i < orphans.size(); ++i) {
        if (orphans[i].id != id || orphans[i].mutex->OwnerThread() != me) continue;
        host::NamedMutex* m = orphans[i].mutex;
        m->Release();
        if (!OwnedInThisProcess(m)) {
            orphans.erase(orphans.begin() + static_cast<long>(i));
            Close(m);
        }
        break;
    }
    return 5;
}

}  // namespace

int tsc_locks(int32_t id) {
    if (tsc::WinSetup() != 0) return 9;
    Use use;
    if (use.Find(id) != 0) return 5;
    DWORD w = use.mutex()->TryWait();
    if (__builtin_expect(w == WAIT_TIMEOUT, 0)) w = WaitHeld(use.mutex(), id);
    return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED ? 0 : 5;
}

int tsc_unlocks(int32_t id) {
    if (tsc::WinSetup() != 0) return 9;
    Use use;
    if (__builtin_expect(use.Find(id) != 0, 0)) return UnlockGone(id);
    return use.mutex()->Release() ? 0 : 5;
}
