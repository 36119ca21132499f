#include "platform/thread_ids.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace host {
namespace {

std::atomic<pid_t> g_pid{0};
// initial-exec: a four-byte variable fits the static TLS reserve also when the library is
// loaded with dlopen, and its reads need no call into the dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local pid_t t_tid = 0;
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

// In the child of a fork: its process and its only thread have new ids.
void ForgetIds() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}

void WatchForks() {
    pthread_once(&g_fork_once, [] { pthread_atfork(nullptr, nullptr, ForgetIds); });
}

}  // namespace

pid_t ThisProcessId() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (__builtin_expect(pid != 0, 1)) return pid;
    WatchForks();
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

pid_t ThisThreadId() {
    pid_t tid = t_tid;
    if (__builtin_expect(tid != 0, 1)) return tid;
    WatchForks();
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    t_tid = tid;
    return tid;
}

}  // namespace host
