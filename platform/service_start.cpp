// Starting a service: its program run detached (a session of its own, a small fixed
// environment, the record's lock taken before the program runs, as the host root's owner when
// started by root), and the wait for its readiness.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/services_detail.h"

extern char** environ;

namespace host {
namespace svc {
namespace {

std::atomic<int> g_start_wait_ms{5000};
// Trivially destructible: no thread-local destructor holds the library loaded.
thread_local char t_start_failure[512];

// The environment a service starts with.
std::vector<std::string> service_environment(const std::string& name) {
    std::vector<std::string> env;
    env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // The service starts in "/": a relative host root is made absolute first.
    std::string host_root = root();
    if (!host_root.empty() && host_root[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) host_root = std::string(cwd) + "/" + host_root;
    }
    env.push_back("TSC_HOST_ROOT=" + host_root);
    env.push_back("TSC_SERVICE_NAME=" + name);
    env.push_back("TSC_SERVICE_READY_FD=" + std::to_string(kReadyFd));
    env.push_back("TSC_SERVICE_RECORD_FD=" + std::to_string(kRecordFd));
    static const char* const kPassed[] = {
        "TZ",          "LANG",         "SystemDrive",   "HOMEDRIVE",
        "ProgramData", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        bool pass = key.rfind("LC_", 0) == 0;
        for (const char* k : kPassed) pass = pass || key == k;
        if (pass) env.push_back(entry);
    }
    return env;
}

DWORD start_disabled(HKEY key) {
    DWORD start = 0;
    DWORD cb = sizeof start;
    DWORD type = 0;
    if (RegQueryValueEx(key, "Start", &type, reinterpret_cast<uint8_t*>(&start), &cb) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && start == 4) {
        return ERROR_SERVICE_DISABLED;
    }
    return ERROR_SUCCESS;
}

DWORD exec_error(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        default:
            return ErrorFromErrno(err);
    }
}

// Who the started program runs as. A caller that is not root starts it as itself. Root
// starts it as the owner of the host root, with the host root's group and no supplementary
// groups (as the installation's account would run it): the program is named by ImagePath,
// which the host root's group may write, so root never runs it. Only an installation that is
// root's alone (host root and registry owned by root, group root, not writable by others)
// runs its service as root. A host root that root owns but its group may change is refused.
struct RunAs {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool service_account(const std::string& name, RunAs& run_as) {
    run_as = RunAs{};
    if (::geteuid() != 0) return true;
    struct stat st;
    if (::stat(root().c_str(), &st) != 0) {
        std::snprintf(t_start_failure, sizeof t_start_failure, "cannot read the host root %s: %s",
                      root().c_str(), std::strerror(errno));
        return false;
    }
    if (st.st_uid != 0) {
        run_as.change = true;
        run_as.uid = st.st_uid;
        run_as.gid = st.st_gid;
        return true;
    }
    struct stat reg;
    bool reg_ok = ::stat((root() + "/registry.reg").c_str(), &reg) != 0 ||
                  (reg.st_uid == 0 && reg.st_gid == 0 && (reg.st_mode & S_IWOTH) == 0);
    if (st.st_gid == 0 && (st.st_mode & S_IWOTH) == 0 && reg_ok) return true;
    std::snprintf(t_start_failure, sizeof t_start_failure,
                  "not starting %s as root: the host root %s belongs to root while its group "
                  "(gid %lu) or others may choose the program; give the host root to the "
                  "account that runs the installation (chown -R ACCOUNT %s) or start the "
                  "service as that account (runuser -u ACCOUNT -- tessel service start)",
                  name.c_str(), root().c_str(), static_cast<unsigned long>(st.st_gid),
                  root().c_str());
    return false;
}

// What the child reports through the error pipe when it cannot run the program.
enum ChildStage : int { kStageLock = 1, kStageAccount = 2, kStageExec = 3 };

[[noreturn]] void child_fails(int stage) {
    int msg[2] = {stage, errno};
    ssize_t ignored = ::write(kExecErrorFd, msg, sizeof msg);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until the program is executed. The
// child takes the lock on the service's record (record_fd) before it runs the program, so the
// running program holds it for its whole life, then becomes run_as.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int ready_w,
                             int err_w, int record_fd, const RunAs& run_as) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
    }
    int ready = ::fcntl(ready_w, F_DUPFD, 10);
    int err = ::fcntl(err_w, F_DUPFD_CLOEXEC, 10);
    int record = ::fcntl(record_fd, F_DUPFD, 10);
    if (ready < 0 || err < 0 || record < 0 || ::dup2(ready, kReadyFd) < 0 ||
        ::dup2(err, kExecErrorFd) < 0 || ::dup2(record, kRecordFd) < 0) {
        ::_exit(127);
    }
    ::fcntl(kExecErrorFd, F_SETFD, FD_CLOEXEC);
    // Every other descriptor goes before the lock is taken: closing any descriptor of the
    // record would drop it again.
    ::close_range(kRecordFd + 1, ~0U, 0);
    if (!take_record_lock(kRecordFd)) child_fails(kStageLock);
    if (run_as.change) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fails(kStageAccount);
        if (::syscall(SYS_setresgid, run_as.gid, run_as.gid, run_as.gid) != 0)
            child_fails(kStageAccount);
        if (::syscall(SYS_setresuid, run_as.uid, run_as.uid, run_as.uid) != 0)
            child_fails(kStageAccount);
    }
    if (::chdir("/") != 0) {
        // Not fatal: the program starts where the caller was.
    }
    ::execve(program, argv, envp);
    child_fails(kStageExec);
}

// Waits until the started program reports readiness, exits, stops itself, or the wait ends.
void wait_ready(pid_t pid, int ready_r) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_start_wait_ms.load());
    bool closed = false;
    for (;;) {
        if (!closed) {
            struct pollfd pfd = {ready_r, POLLIN, 0};
            int n = ::poll(&pfd, 1, 10);
            if (n < 0 && errno != EINTR) return;
            if (n > 0) {
                char byte;
                ssize_t got;
                do {
                    got = ::read(ready_r, &byte, 1);
                } while (got < 0 && errno == EINTR);
                if (got > 0) return;  // reported ready
                closed = true;        // the descriptor was closed: maybe by the exit
            }
        } else {
            ::usleep(1000);
        }
        char state = 0;
        unsigned long long start = 0;
        unsigned long flags = 0;
        if (!proc_stat(pid, state, start, &flags) || state == 'Z' || state == 'X' || state == 'T' ||
            state == 't') {
            return;
        }
        // A process closes its descriptors on the way out before it becomes a zombie: while
        // it is exiting, wait for the end, so that the caller's next look sees it stopped.
        if (closed && (flags & kProcessExiting) == 0) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

// The command line of an enabled service: its ImagePath, then the arguments of the start.
DWORD service_command(const std::string& name, DWORD argc, const char** args,
                      std::vector<std::string>& words) {
    HKEY key = nullptr;
    std::string path = std::string(kServicesKey) + "\\" + name;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS)
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc);
    DWORD err = start_disabled(key);
    if (err == ERROR_SUCCESS) err = image_command(key, words);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) return err;
    for (DWORD i = 0; i < argc; ++i) {
        if (args != nullptr && args[i] != nullptr) words.emplace_back(args[i]);
    }
    return ERROR_SUCCESS;
}

// The child could not run the program (it wrote `msg`, whole when `whole`): reaps it and
// reports why.
BOOL child_failed(pid_t pid, const int msg[2], bool whole, const char* program,
                  const RunAs& run_as) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!whole) return fail(ERROR_GEN_FAILURE, FALSE);
    switch (msg[0]) {
        case kStageLock:
            // Another starter's instance took the record first.
            return fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
        case kStageAccount:
            std::snprintf(t_start_failure, sizeof t_start_failure,
                          "cannot run %s as user %lu, group %lu: %s", program,
                          static_cast<unsigned long>(run_as.uid),
                          static_cast<unsigned long>(run_as.gid), std::strerror(msg[1]));
            return fail(ERROR_ACCESS_DENIED, FALSE);
        default:
            std::snprintf(t_start_failure, sizeof t_start_failure, "cannot run %s: %s", program,
                          std::strerror(msg[1]));
            return fail(exec_error(msg[1]), FALSE);
    }
}

}  // namespace

BOOL start_locked(const std::string& name, DWORD argc, const char** args) {
    t_start_failure[0] = '\0';
    Record rec;
    DWORD state = current_state(name, rec);
    if (rec.foreign) {
        std::snprintf(t_start_failure, sizeof t_start_failure, "%s", LastServiceRecordProblem());
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (state == SERVICE_STOP_PENDING) return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
    if (state != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);

    std::vector<std::string> words;
    if (DWORD err = service_command(name, argc, args, words); err != ERROR_SUCCESS)
        return fail(err, FALSE);
    RunAs run_as;
    if (!service_account(name, run_as)) return fail(ERROR_ACCESS_DENIED, FALSE);

    std::vector<std::string> env = service_environment(name);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int record_fd = -1;
    if (int e = open_record(record_path(name), O_RDWR | O_CREAT, &record_fd)) {
        std::snprintf(
            t_start_failure, sizeof t_start_failure, "cannot use the record %s: %s",
            record_path(name).c_str(),
            e == EINVAL ? "not a regular file with one name (remove it)" : std::strerror(e));
        return fail(ErrorFromErrno(e), FALSE);
    }
    int ready[2];
    int exec_err[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        DWORD e = ErrorFromErrno(errno);
        ::close(record_fd);
        return fail(e, FALSE);
    }
    if (::pipe2(exec_err, O_CLOEXEC) != 0) {
        DWORD e = ErrorFromErrno(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(record_fd);
        return fail(e, FALSE);
    }
    pid_t pid = ::fork();
    if (pid == 0)
        exec_child(argv[0], argv.data(), envp.data(), ready[1], exec_err[1], record_fd, run_as);
    int fork_errno = errno;
    ::close(ready[1]);
    ::close(exec_err[1]);
    if (pid < 0) {
        ::close(ready[0]);
        ::close(exec_err[0]);
        ::close(record_fd);
        return fail(ErrorFromErrno(fork_errno), FALSE);
    }

    int msg[2] = {0, 0};
    ssize_t n;
    do {
        n = ::read(exec_err[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    ::close(exec_err[0]);
    if (n != 0) {
        ::close(ready[0]);
        ::close(record_fd);
        return child_failed(pid, msg, n == static_cast<ssize_t>(sizeof msg), argv[0], run_as);
    }

    // The program runs and holds the record's lock: the record names it.
    char pstate = 0;
    Record started;
    started.pid = pid;
    bool recorded = proc_stat(pid, pstate, started.start) && write_record_fd(record_fd, started);
    int record_errno = errno;
    ::close(record_fd);
    if (!recorded) {
        // A service that cannot be recorded could never be stopped: take it down again.
        DWORD e = ErrorFromErrno(record_errno ? record_errno : EIO);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        return fail(e, FALSE);
    }
    wait_ready(pid, ready[0]);
    ::close(ready[0]);
    return TRUE;
}

}  // namespace svc

using namespace svc;

const char* LastServiceStartFailure() { return t_start_failure; }

int ServiceStartWaitMs() { return g_start_wait_ms.load(); }
void SetServiceStartWaitMs(int ms) { g_start_wait_ms.store(ms < 0 ? 0 : ms); }

}  // namespace host
