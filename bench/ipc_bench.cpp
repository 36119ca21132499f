// IPC by identifiers against the raw primitives underneath, in the same run:
//   semaphore lock + unlock      vs a process-shared robust mutex;
//   queue send + receive, 64 B   vs mq_send + mq_receive;
//   segment create + delete      vs one request/reply on the same socket plus the raw create
//                                   and removal of the mapping.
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

#include "platform/kernel_objects.h"
#include "runtime/ipc_protocol.h"
#include "tsc_ipc.h"

namespace {

pid_t g_server = -1;

bool StartServer() {
    char tmpl[] = "/tmp/tsc-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    setenv("TSC_HOST_ROOT", tmpl, 1);
    int out[2];
    if (pipe(out) != 0) return false;
    g_server = fork();
    if (g_server == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(TESSEL_BIN, TESSEL_BIN, "ipcd", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buf[16] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    return n > 0 && std::strncmp(buf, "ready", 5) == 0 && tsc_win_connect() == 0;
}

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
        tsc_sendq(id, 1, data, sizeof data);
        tsc_recvq(id, 0, &type, buf, sizeof buf, &length, 0, &received);
    }
    tsc_deleteq(id);
}
BENCHMARK(BM_TscSendRecv64);

void BM_RawMqSendRecv64(benchmark::State& state) {
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 4096;
    std::string name = "/tsc-bench-" + std::to_string(getpid());
    mqd_t q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        state.SkipWithError("mq_open failed");
        return;
    }
    mq_unlink(name.c_str());
    char data[68] = {1, 2, 3};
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
BENCHMARK(BM_TscCreateDeleteSegment);

void BM_RawRequestAndMapping(benchmark::State& state) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(tsc_win.request_channel));
    // Deleting identifier 99 is refused at once by the server: one plain round trip.
    tsc::ipc::Request request{tsc::ipc::kDeleteSegment, tsc_win.client_id, 99};
    uint8_t out[tsc::ipc::kMaxRequestSize], in[tsc::ipc::kMaxMessage];
    size_t n = tsc::ipc::EncodeRequest(request, out);
    int i = 0;
    for (auto _ : state) {
        send(fd, out, n, MSG_NOSIGNAL);
        recv(fd, in, sizeof in, 0);
        std::unique_ptr<host::NamedMapping> mapping;
        host::NamedMapping::Create("Global\\TSC_BENCH_" + std::to_string(i++ % 64), 4096, mapping);
        mapping.reset();
    }
}
BENCHMARK(BM_RawRequestAndMapping);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!StartServer()) {
        std::fprintf(stderr, "ipc_bench: the IPC server did not start\n");
        StopServer();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopServer();
    return 0;
}
