// IPC by identifiers against the raw OS primitives that do the same job, in the same run:
//   semaphore lock + unlock        vs lock + unlock of a process-shared robust mutex;
//   queue send + receive, 64 B     vs mq_send + mq_receive;
//   segment create + delete, 4 KB  vs a SOCK_SEQPACKET round trip to a server thread plus
//                                     shm_open + ftruncate + close + shm_unlink on /dev/shm;
//   segment attach + detach, 1 MiB vs shm_open + mmap + munmap + close of a 1 MiB object on
//                                     /dev/shm.
// The program starts its own IPC server in a temporary host root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel_objects.h"
#include "runtime/ipc_protocol.h"
#include "tsc_ipc.h"

namespace {

// Process id of the forked IPC server: -1 until StartServer forks, 0 only inside the child before
// it execs. StopServer signals it only when it is positive.
pid_t g_server = -1;

// Makes a fresh host root and exports TSC_HOST_ROOT, so both the forked server and this process's
// tsc_win_connect resolve the same root. It then starts ipcd and blocks until the server writes to
// the pipe. It succeeds only if the first bytes read are "ready" and the connection then opens.
bool StartServer() {
    char tmpl[] = "/tmp/tsc-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    setenv("TSC_HOST_ROOT", tmpl, 1);
    int out[2];
    if (pipe(out) != 0) return false;
    g_server = fork();
    if (g_server == 0) {
        // The server's stdout becomes the pipe's write end, so its readiness line reaches the
        // parent's read below.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(TESSEL_BIN, TESSEL_BIN, "ipcd", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its own write end: if the child exits before writing (exec fails,
    // status 127), read then returns 0 instead of blocking forever.
    close(out[1]);
    char buf[16] = {};
    // At most 15 bytes are read, so the zeroed buffer always keeps a terminator.
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    return n > 0 && std::strncmp(buf, "ready", 5) == 0 && tsc_win_connect() == 0;
}

// Runs on both the failure path and normal exit: it disconnects first, then terminates and reaps
// the server, then deletes the temporary host root.
void StopServer() {
    tsc_win_disconnect();
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
    }
    const char* root = getenv("TSC_HOST_ROOT");
    if (root != nullptr) std::filesystem::remove_all(root);
}

// ---- semaphores ----

void BM_TscLockUnlock(benchmark::State& state) {
    // The semaphore is created once, outside the timed loop. Each iteration is one lock and one
    // unlock by identifier, with results unchecked.
    int32_t id = 0;
    if (tsc_creates(&id) != 0) {
        state.SkipWithError("tsc_creates failed");
        return;
    }
    for (auto _ : state) {
        tsc_locks(id);
        tsc_unlocks(id);
    }
    tsc_deletes(id);
}
BENCHMARK(BM_TscLockUnlock);

void BM_RawRobustMutex(benchmark::State& state) {
    // A shared anonymous page holds the mutex, so the process-shared and robust attributes match
    // how a cross-process lock would be placed.
    void* p = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* m = static_cast<pthread_mutex_t*>(p);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(m);
        pthread_mutex_unlock(m);
    }
    pthread_mutex_destroy(m);
    munmap(p, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_RawRobustMutex);

// The named mutex behind a semaphore, without the identifier lookup (for the breakdown).
void BM_NamedMutexWaitRelease(benchmark::State& state) {
    std::unique_ptr<host::NamedMutex> m;
    // A failed creation skips the benchmark. The unique_ptr releases the mutex object when the
    // function returns.
    if (host::NamedMutex::Create("Global\\TSC_BENCH_MUTEX", m) != ERROR_SUCCESS) {
        state.SkipWithError("NamedMutex::Create failed");
        return;
    }
    for (auto _ : state) {
        m->Wait(INFINITE);
        m->Release();
    }
}
BENCHMARK(BM_NamedMutexWaitRelease);

// ---- queues ----

void BM_TscSendRecv64(benchmark::State& state) {
    int32_t id = 0;
    if (tsc_createq(&id) != 0) {
        state.SkipWithError("tsc_createq failed");
        return;
    }
    char data[64] = {1, 2, 3};
    char buf[64];
    int32_t type, length, received;
    for (auto _ : state) {
        // Any failed send or receive, or a length other than the 64 bytes sent, marks the run as
        // an error and ends the loop.
        if (tsc_sendq(id, 1, data, sizeof data) != 0 ||
            tsc_recvq(id, 0, &type, buf, sizeof buf, &length, 0, &received) != 0 ||
            length != static_cast<int32_t>(sizeof data)) {
            state.SkipWithError("a message did not go through the queue");
            break;
        }
    }
    tsc_deleteq(id);
}
BENCHMARK(BM_TscSendRecv64);

void BM_RawMqSendRecv64(benchmark::State& state) {
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 4096;
    // The name includes the process id, and O_EXCL makes the open fail rather than reuse an
    // existing queue.
    std::string name = "/tsc-bench-" + std::to_string(getpid());
    mqd_t q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        state.SkipWithError("mq_open failed");
        return;
    }
    // The name is removed at once. The open descriptor stays usable, and the queue vanishes when
    // it is closed.
    mq_unlink(name.c_str());
    char data[68] = {1, 2, 3};
    // mq_receive rejects a buffer smaller than mq_msgsize, hence 4096 bytes.
    char buf[4096];
    for (auto _ : state) {
        mq_send(q, data, sizeof data, 0);
        mq_receive(q, buf, sizeof buf, nullptr);
    }
    mq_close(q);
}
BENCHMARK(BM_RawMqSendRecv64);

// ---- segments ----

void BM_TscCreateDeleteSegment(benchmark::State& state) {
    for (auto _ : state) {
        int32_t id = 0;
        tsc_createm(&id, 4096);
        tsc_deletem(id);
    }
}
// Real time, because the work happens in the server process and this process's CPU time would miss
// it.
BENCHMARK(BM_TscCreateDeleteSegment)->UseRealTime();

// The floor of a create and a delete: what a server thread does for each (one request and
// its reply over a sequenced-packet socket, and the making or removal of a shared-memory
// object), in the raw.
void BM_RawRoundTripAndShm(benchmark::State& state) {
    int sv[2];
    // Sequenced packets keep message boundaries, so each recv below returns exactly one request.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::string name = "/tsc-bench-seg-" + std::to_string(getpid());
    std::thread server([fd = sv[1], name] {
        char in[64];
        for (;;) {
            ssize_t n = recv(fd, in, sizeof in, 0);
            // Returns once the client end is closed, or on error, which lets the join below
            // finish.
            if (n <= 0) return;
            char out[12] = {};
            // Byte 1 creates and sizes a 4096-byte object. Any other byte unlinks it. out[0] set
            // to 1 flags a failed resize, and every request gets a 12-byte reply.
            if (in[0] == 1) {
                int m = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
                if (m >= 0) {
                    if (ftruncate(m, 4096) != 0) out[0] = 1;
                    close(m);
                }
            } else {
                shm_unlink(name.c_str());
            }
            send(fd, out, sizeof out, MSG_NOSIGNAL);
        }
    });
    char request[12] = {}, reply[64];
    for (auto _ : state) {
        request[0] = 1;  // create
        send(sv[0], request, sizeof request, MSG_NOSIGNAL);
        recv(sv[0], reply, sizeof reply, 0);
        request[0] = 2;  // delete
        send(sv[0], request, sizeof request, MSG_NOSIGNAL);
        recv(sv[0], reply, sizeof reply, 0);
    }
    // Closing the client end wakes the thread's recv with 0. sv[1] is closed only after the join,
    // since the thread still reads it.
    close(sv[0]);
    server.join();
    close(sv[1]);
}
BENCHMARK(BM_RawRoundTripAndShm)->UseRealTime();

void BM_TscAttachDetach1M(benchmark::State& state) {
    int32_t id = 0;
    // The 1 MiB segment is created once. Each iteration only attaches it to get an address and
    // then detaches that address.
    if (tsc_createm(&id, 1 << 20) != 0) {
        state.SkipWithError("tsc_createm failed");
        return;
    }
    for (auto _ : state) {
        void* p = nullptr;
        if (tsc_attachm(id, &p) != 0 || tsc_detachm(p) != 0) {
            state.SkipWithError("attach or detach failed");
            break;
        }
    }
    tsc_deletem(id);
}
BENCHMARK(BM_TscAttachDetach1M);

void BM_RawShmMapUnmap1M(benchmark::State& state) {
    std::string name = "/tsc-bench-map-" + std::to_string(getpid());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0 || ftruncate(fd, 1 << 20) != 0) {
        state.SkipWithError("shm_open failed");
        return;
    }
    // The object persists by name after this close. Every iteration reopens it by name, maps and
    // unmaps 1 MiB, and closes it again.
    close(fd);
    for (auto _ : state) {
        int m = shm_open(name.c_str(), O_RDWR, 0);
        void* p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
        benchmark::DoNotOptimize(p);
        munmap(p, 1 << 20);
        close(m);
    }
    shm_unlink(name.c_str());
}
BENCHMARK(BM_RawShmMapUnmap1M);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!StartServer()) {
        std::fprintf(stderr, "ipc_bench: the IPC server did not start\n");
        // Called even on failure, to disconnect, reap any started server and delete the temporary
        // host root.
        StopServer();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopServer();
    return 0;
}
