#include "tessel/ipcd/control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/host.h"
#include "runtime/ipc_protocol.h"
#include "runtime/ipc_table.h"
#include "tessel/command.h"

namespace ipcd {
namespace {

using Clock = std::chrono::steady_clock;

// A failure of `stop` or `status`: exit status 1, the message on standard error (as the
// command's JSON error object with --json).
int ControlFailure(const std::string& message) { return tessel::failure("ipcd: " + message); }

struct ServerState {
    bool running = false;
    pid_t pid = 0;
    dev_t dev = 0;  // the pid file, while a server holds it
    ino_t ino = 0;
};

// The process that holds the flock of the file dev/ino, from /proc/locks; 0 when none.
pid_t LockHolder(dev_t dev, ino_t ino) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, mode, access, id;
        long pid = 0;
        if (!(in >> number >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not a holder
        if (!(in >> mode >> access >> pid >> id) || kind != "FLOCK") continue;
        unsigned major_dev = 0, minor_dev = 0;
        unsigned long long inode = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major_dev, &minor_dev, &inode) != 3) continue;
        if (makedev(major_dev, minor_dev) == dev && inode == ino && pid > 0) {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

// Whether a server runs on the host root: one does while some process holds the lock of its
// pid file; that process is the server. Empty on success, else a message.
std::string Probe(ServerState* state) {
    *state = ServerState{};
    std::string root = host::root();
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (errno == EACCES) return "permission denied on " + root;
        return "no host root at " + root + "; create one with `tessel host init`";
    }
    std::string path = tsc::ipc::PidFilePath();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return "";  // never started, or stopped cleanly
        if (errno == EACCES) return "permission denied on " + path;
        if (errno == ELOOP) return path + " is a symbolic link; not following it";
        return "cannot open " + path + ": " + std::strerror(errno);
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return path + " is not a regular file";
    }
    char buf[32] = {};
    ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
    pid_t holder = LockHolder(st.st_dev, st.st_ino);
    if (holder == 0 && !std::ifstream("/proc/locks")) {
        // Without /proc/locks: a lock that cannot be shared means a server holds it.
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
        } else if (errno == EWOULDBLOCK && got > 0) {
            holder = static_cast<pid_t>(std::atol(buf));
        }
    }
    ::close(fd);
    if (holder <= 0) return "";  // a pid file left by a server that died
    state->running = true;
    state->pid = holder;
    state->dev = st.st_dev;
    state->ino = st.st_ino;
    return "";
}

}  // namespace

int ReportStatus(bool json) {
    ServerState state;
    std::string error = Probe(&state);
    if (!error.empty()) return ControlFailure(error);
    if (json) {
        if (state.running) {
            std::printf("{\"running\":true,\"pid\":%d}\n", static_cast<int>(state.pid));
        } else {
            std::printf("{\"running\":false}\n");
        }
    } else if (state.running) {
        std::printf("%d\n", static_cast<int>(state.pid));
    } else {
        std::cerr << "tessel: ipcd: no IPC server runs on " << host::root() << "\n";
    }
    return state.running ? 0 : 3;
}

int StopServer(int timeout_s) {
    ServerState state;
    std::string error = Probe(&state);
    if (!error.empty()) return ControlFailure(error);
    if (!state.running) {
        std::cerr << "tessel: ipcd: no IPC server runs on " << host::root()
                  << "; nothing to stop\n";
        return 0;
    }
    // A stopped server must run to end: it is continued before the stop signal, never after
    // (a SIGCONT reaching a process on its way out discards the stop a tracer attaching to it
    // waits for, and the exit hangs).
    ::kill(state.pid, SIGCONT);
    if (::kill(state.pid, SIGTERM) != 0) {
        if (errno == ESRCH) return 0;  // it ended meanwhile
        return ControlFailure("cannot signal the IPC server (pid " + std::to_string(state.pid) +
                              "): " + std::strerror(errno));
    }
    // The server is gone once it no longer holds its pid file.
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    bool have_locks = static_cast<bool>(std::ifstream("/proc/locks"));
    while (have_locks ? LockHolder(state.dev, state.ino) == state.pid : ::kill(state.pid, 0) == 0) {
        if (Clock::now() >= deadline) {
            return ControlFailure("the IPC server (pid " + std::to_string(state.pid) +
                                  ") did not stop within " + std::to_string(timeout_s) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

std::string ProbeServer(bool* running, pid_t* pid) {
    ServerState state;
    std::string error = Probe(&state);
    *running = error.empty() && state.running;
    *pid = *running ? state.pid : 0;
    return error;
}

}  // namespace ipcd
