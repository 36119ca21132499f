// Connection to the IPC server, the library lock, requests and replies, the queue and
// semaphore handle caches, and the clean-up of both.
#include "runtime/ipc_client.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/lifetime.h"
#include "runtime/ipc_table.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

tsc_win_record tsc_win = {-1,      0,       nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, 0,       0};

namespace tsc::ipc {
namespace {

constexpr int kQueueCacheSize = 64;
// How long tsc_win_connect waits for the server to take the connection and answer the
// greeting, and how long a request waits for its reply (a live server answers at once).
constexpr int kConnectTimeoutMs = TSC_IPC_CONNECT_TIMEOUT_MS;
constexpr int kReplyTimeoutMs = TSC_IPC_REPLY_TIMEOUT_MS;
// Tables of earlier connections kept mapped (see State::old_tables).
constexpr size_t kRetiredTables = 4;

struct QueueEntry {
    int kind = 0;
    int32_t id = 0;
    host::MessageQueue* queue = nullptr;  // owned by the entry
    uint32_t use = 0;
    uint32_t hold = 0;
    bool stale = false;  // of an earlier connection: closed once released, never looked up
};

struct State {
    std::atomic<int> fd{-1};
    std::atomic<bool> broken{false};  // the channel failed; requests answer 3 until reconnected
    std::atomic<bool> forked{false};  // inherited through fork: the channel is the parent's
    std::unique_ptr<host::NamedMapping> table;
    std::unique_ptr<host::NamedMutex> table_lock;
    std::unique_ptr<host::NamedMutex> client_mutex;
    const void* regions = nullptr;
    int32_t client_id = -1;
    QueueEntry queues[kQueueCacheSize];
    int queue_count = 0;
    Attachment* attach = nullptr;
    // Tables and locks of the last few earlier connections of this process: a thread that
    // read the pointer just before a reconnection may still use them, so they stay mapped
    // until later reconnections push them out or the process disconnects.
    std::vector<std::unique_ptr<host::NamedMapping>> old_tables;
    std::vector<std::unique_ptr<host::NamedMutex>> old_locks;
};

void FreeStateAtUnload();

// Made on first use (also from static constructors of callers); lives until the process ends,
// or until the library is unloaded by dlclose.
State& state() {
    static State* s = (host::AtUnload(FreeStateAtUnload), new State());
    return *s;
}

pthread_mutex_t g_library_lock;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void AfterFork() { state().forked = true; }

void InitLibraryLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&g_library_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_atfork(nullptr, nullptr, AfterFork);
}

void CloseQueueEntry(QueueEntry& e) {
    delete e.queue;
    e.queue = nullptr;
}

// With the library lock held.
void CleanupLocked(bool force) {
    State& s = state();
    int32_t now = static_cast<int32_t>(::time(nullptr));
    if (!force && now - tsc_win.last_cleanup < 10) return;
    tsc_win.last_cleanup = now;

    std::stable_sort(s.queues, s.queues + s.queue_count,
                     [](const QueueEntry& a, const QueueEntry& b) { return a.use > b.use; });
    int kept = 0;
    for (int i = 0; i < s.queue_count; ++i) {
        QueueEntry& e = s.queues[i];
        if (e.stale && e.hold == 0) {
            CloseQueueEntry(e);
            continue;
        }
        if (e.use != 0) {
            e.use = 0;
        } else if (e.hold == 0) {
            CloseQueueEntry(e);
            continue;
        }
        s.queues[kept++] = e;
    }
    for (int i = kept; i < s.queue_count; ++i) s.queues[i] = QueueEntry{};
    s.queue_count = kept;

    CleanupSemaphoreCache(s.regions);
}

timeval Timeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// Opens the channel. Every wait is bounded: connecting (a server that does not take
// connections fills its backlog) by the send time-out, the greeting's reply by the receive
// time-out; the reply time-out replaces the latter once connected (SetReplyTimeout).
int Connect(State& s) {
    std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return 3;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return 9;
    timeval wait = Timeval(kConnectTimeoutMs);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return 3;
    }
    timeval snd{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    s.fd = fd;
    s.broken = false;
    s.forked = false;
    return 0;
}

void SetReplyTimeout(int fd) {
    timeval rcv = Timeval(kReplyTimeoutMs);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
}

// Leaves a connection whose channel is dead, for a new one: the attach list stays (the
// caller's views of segments stay valid), cached handles go (held queue handles once
// released), the table and its lock stay mapped until the disconnect.
void DropChannel(State& s) {
    int kept = 0;
    for (int i = 0; i < s.queue_count; ++i) {
        QueueEntry& e = s.queues[i];
        if (e.hold == 0) {
            CloseQueueEntry(e);
            continue;
        }
        e.stale = true;
        s.queues[kept++] = e;
    }
    for (int i = kept; i < s.queue_count; ++i) s.queues[i] = QueueEntry{};
    s.queue_count = kept;
    CloseSemaphoreCache();
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (s.client_mutex != nullptr && !s.forked) s.client_mutex->Release();
    s.client_mutex.reset();
    if (s.table_lock != nullptr) s.old_locks.push_back(std::move(s.table_lock));
    if (s.table != nullptr) s.old_tables.push_back(std::move(s.table));
    if (s.old_locks.size() > kRetiredTables) s.old_locks.erase(s.old_locks.begin());
    if (s.old_tables.size() > kRetiredTables) s.old_tables.erase(s.old_tables.begin());
    s.regions = nullptr;
    g_regions.store(nullptr);
    s.client_id = -1;
    tsc_win =
        tsc_win_record{-1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
}

void Teardown(State& s) {
    // Segments first, then queue handles, semaphore handles, the channel, the process's
    // mutex, the table lock and the table.
    for (Attachment* a = s.attach; a != nullptr;) {
        Attachment* next = a->next;
        host::UnmapView(a->view);
        delete static_cast<MappingHandle*>(a->mapping);
        delete a;
        a = next;
    }
    s.attach = nullptr;
    for (int i = 0; i < s.queue_count; ++i) {
        // A queue that another thread still sends to or waits on stays mapped (until the
        // process ends): that thread finds the connection gone and gives up.
        if (s.queues[i].hold == 0) CloseQueueEntry(s.queues[i]);
        s.queues[i] = QueueEntry{};
    }
    s.queue_count = 0;
    CloseSemaphoreCache();
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (s.client_mutex != nullptr && !s.forked) s.client_mutex->Release();
    s.client_mutex.reset();
    s.table_lock.reset();
    s.old_locks.clear();
    s.regions = nullptr;
    g_regions.store(nullptr);
    s.table.reset();
    s.old_tables.clear();
    s.client_id = -1;
    tsc_win =
        tsc_win_record{-1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
}

// At dlclose: the connection's descriptors, mutexes and mappings go with the library.
void FreeStateAtUnload() {
    State& s = state();
    if (s.fd >= 0 || tsc_win.connected) Teardown(s);
    delete &s;
}

}  // namespace

std::atomic<const void*> g_regions{nullptr};
int32_t ClientId() { return state().client_id; }
host::NamedMutex* TableLock() { return state().table_lock.get(); }
Attachment*& AttachList() { return state().attach; }

bool LockLibrary() {
    pthread_once(&g_once, InitLibraryLock);
    int rc = pthread_mutex_lock(&g_library_lock);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&g_library_lock);
        return true;
    }
    return rc == 0;
}

void UnlockLibrary() { pthread_mutex_unlock(&g_library_lock); }

bool ServerAlive() {
    State& s = state();
    if (s.fd < 0 || s.broken || s.forked) return false;
    pollfd p{s.fd, POLLRDHUP, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0) return errno == EINTR;
    return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0;
}

int Exchange(const Request& request, Reply* reply) {
    State& s = state();
    if (s.fd < 0 || s.broken || s.forked) return 3;
    uint8_t out[kMaxRequestSize];
    size_t n = EncodeRequest(request, out);
    for (;;) {
        ssize_t w = ::send(s.fd, out, n, MSG_NOSIGNAL);
        if (w == static_cast<ssize_t>(n)) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ServerAlive()) {
            // The server is busy: try again shortly, for as long as it lives.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        s.broken = true;
        return 3;
    }
    uint8_t in[kMaxMessage];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    for (;;) {
        iovec iov{in, sizeof in};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(s.fd, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Closed by the server, or no answer in time: replies could not be matched to
            // requests any more.
            s.broken = true;
            return 3;
        }
        // The server sends no descriptors; any that come are closed.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
        if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
            !DecodeReply(in, static_cast<size_t>(r), reply)) {
            return 3;
        }
        return 0;
    }
}

int Call(int32_t code, int32_t arg, int32_t* result) {
    if (tsc_win_setup() != 0) return 9;
    LibraryGuard guard;
    if (!guard.held()) return 5;
    Reply reply;
    int rc = Exchange(Request{code, state().client_id, arg}, &reply);
    if (rc != 0) return rc;
    *result = reply.first;
    return 0;
}

int AcquireQueueHandle(int kind, int32_t id, host::MessageQueue** queue) {
    State& s = state();
    if (kind != 3 && kind != 4) return 9;
    int readers = 0;
    for (int i = 0; i < s.queue_count; ++i) {
        QueueEntry& e = s.queues[i];
        if (e.kind == kind && e.id == id && !e.stale) {
            ++e.use;
            ++e.hold;
            *queue = e.queue;
            return 0;
        }
        if (e.kind == 3) ++readers;
    }
    if (readers >= 4) CleanupLocked(true);

    if (kind == 3) {
        // The server hands out read access.
        Reply reply;
        if (Exchange(Request{kOpenQueueRead, s.client_id, id}, &reply) != 0) return 3;
        if (reply.first != 0 || reply.second == -1) return 3;
    } else if (ConvertId(s.regions, TSC_IPC_QUEUE, id, nullptr) != 0) {
        return 3;
    }
    std::unique_ptr<host::MessageQueue> opened;
    if (host::MessageQueue::Open(ObjectName(kQueuePrefix, id), opened) != ERROR_SUCCESS) return 3;
    host::MessageQueue* handle = opened.get();

    if (s.queue_count == kQueueCacheSize) CleanupLocked(true);
    if (s.queue_count == kQueueCacheSize) {
        int victim = -1;
        for (int i = 0; i < s.queue_count; ++i) {
            if (s.queues[i].hold != 0) continue;
            if (victim < 0 || s.queues[i].use > s.queues[victim].use) victim = i;
        }
        if (victim < 0) return 9;
        CloseQueueEntry(s.queues[victim]);
        for (int i = victim; i + 1 < s.queue_count; ++i) s.queues[i] = s.queues[i + 1];
        --s.queue_count;
    }
    s.queues[s.queue_count++] = QueueEntry{kind, id, opened.release(), 1, 1};
    *queue = handle;
    return 0;
}

int ReleaseQueueHandle(int kind, int32_t id) {
    State& s = state();
    // The current connection's entry first, then one left by an earlier connection.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < s.queue_count; ++i) {
            QueueEntry& e = s.queues[i];
            if (e.kind != kind || e.id != id || e.stale != (pass == 1)) continue;
            if (e.hold < 1) return 9;
            --e.hold;
            if (e.stale && e.hold == 0) {
                CloseQueueEntry(e);
                for (int k = i; k + 1 < s.queue_count; ++k) s.queues[k] = s.queues[k + 1];
                s.queues[--s.queue_count] = QueueEntry{};
            }
            return 0;
        }
    }
    return 9;
}

std::vector<QueueCacheEntry> QueueCache() {
    LibraryGuard guard;
    std::vector<QueueCacheEntry> out;
    const State& s = state();
    for (int i = 0; i < s.queue_count; ++i) {
        const QueueEntry& e = s.queues[i];
        out.push_back({e.kind, e.id, e.use, e.hold});
    }
    return out;
}

}  // namespace tsc::ipc

using namespace tsc::ipc;

int tsc_win_connect(void) {
    if (tsc_win_setup() != 0) return 9;
    LibraryGuard guard;
    if (!guard.held()) return 9;
    State& s = state();
    if (tsc_win.connected && !s.forked) {
        if (!s.broken && ServerAlive()) return 0;
        // The server went away (or stopped answering): a new connection, to a new server if
        // one runs. Identifiers of the old one mean nothing to it.
        DropChannel(s);
    } else if (tsc_win.connected) {
        Teardown(s);
    }

    int rc = Connect(s);
    if (rc != 0) return rc;
    Reply reply;
    if (Exchange(Request{kHello, 0, 0}, &reply) != 0) {
        DropChannel(s);
        return 3;
    }
    if (reply.first < 0) {
        DropChannel(s);
        return -reply.first;
    }
    SetReplyTimeout(s.fd);
    s.client_id = reply.first;
    if (host::NamedMapping::Open(kTableName, s.table) != ERROR_SUCCESS ||
        s.table->size() < kTableSize || host::NamedMutex::Open(kTableLockName, s.table_lock) != 0) {
        DropChannel(s);
        return 3;
    }
    s.regions = static_cast<const char*>(s.table->data()) + kRegionsOffset;
    g_regions.store(s.regions);
    // The process's own mutex, held while it is connected.
    if (host::NamedMutex::Create(ObjectName(kClientMutexPrefix, s.client_id), s.client_mutex) ==
        ERROR_SUCCESS) {
        DWORD w = s.client_mutex->Wait(0);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) s.client_mutex.reset();
    }

    tsc_win.client_id = s.client_id;
    tsc_win.server_pid = reply.second;
    tsc_win.request_channel = reinterpret_cast<HANDLE>(static_cast<intptr_t>(s.fd));
    tsc_win.reply_channel = tsc_win.request_channel;
    tsc_win.library_lock = &g_library_lock;
    tsc_win.table_lock = s.table_lock.get();
    tsc_win.client_mutex = s.client_mutex.get();
    tsc_win.table_mapping = s.table.get();
    tsc_win.table_view = s.table->data();
    tsc_win.last_cleanup = static_cast<int32_t>(::time(nullptr));
    tsc_win.connected = 1;
    return 0;
}

void tsc_win_disconnect(void) {
    LibraryGuard guard;
    State& s = state();
    if (!tsc_win.connected && s.fd < 0 && s.attach == nullptr && s.queue_count == 0 &&
        s.old_tables.empty() && s.old_locks.empty()) {
        return;
    }
    Teardown(s);
}

int tsc_win_cleanup(int force) {
    LibraryGuard guard;
    if (guard.held()) CleanupLocked(force != 0);
    return 0;
}

SECURITY_ATTRIBUTES* tsc_win_security_attribute(SECURITY_ATTRIBUTES* attributes) {
    if (attributes == nullptr) return nullptr;
    auto* sd = static_cast<tsc_security_descriptor*>(std::malloc(sizeof(tsc_security_descriptor)));
    if (sd != nullptr) {
        sd->revision = 1;
        sd->mode = 0660;
    }
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->lpSecurityDescriptor = sd;
    attributes->bInheritHandle = 1;
    return attributes;
}

int tsc_win_security_object(HANDLE handle) {
    intptr_t fd = reinterpret_cast<intptr_t>(handle);
    if (fd < 0 || fd > INT32_MAX) return 1;
    return ::fchmod(static_cast<int>(fd), 0660) == 0 ? 0 : 1;
}

int tsc_kill(int32_t id) {
    if (tsc_win_setup() != 0) return -1;
    host::NamedMutex* lock = TableLock();
    if (lock == nullptr) return 5;
    DWORD w = lock->Wait(INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return 5;
    int valid = ConvertId(Regions(), TSC_IPC_PROCESS, id, nullptr);
    lock->Release();
    return valid == 0 ? 0 : 9;
}
