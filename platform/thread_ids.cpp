#include "platform/thread_ids.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace host {
namespace {

std::atomic<pid_t> g_pid{0};
// The default TLS model: an initial-exec variable would put all of the library's thread-local
// storage into the static TLS block, which a library loaded with dlopen cannot count on.
thread_local pid_t t_tid = 0;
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
