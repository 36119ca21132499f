// Starting the IPC server detached from its caller.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tessel/command.h"
#include "tessel/ipcd/server.h"
#include "tessel/ipcd/server_log.h"

namespace ipcd {

// The first child starts a session and forks the server; the caller waits for its "ready"
// (or its error) before returning.
int RunDetached(const std::string& metrics_listen, int log_fd) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tessel::failure("pipe failed");
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) return tessel::failure("fork failed");
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::setsid();
        pid_t server_pid = ::fork();
        if (server_pid != 0) ::_exit(server_pid < 0 ? 1 : 0);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            // The log goes to the log file, else stays only where a service manager's journal
            // collects it.
            if (log_fd >= 0) {
                ::dup2(log_fd, 2);
            } else if (!log_detail::ToJournal()) {
                ::dup2(null_fd, 2);
            }
            if (null_fd > 2) ::close(null_fd);
        }
        // Nothing the caller left open stays open in the server (a pipe it holds would
        // never see its end): every descriptor but the standard ones and the ready pipe.
        const unsigned ready = static_cast<unsigned>(pipe_fds[1]);
        if (ready > 3) ::close_range(3, ready - 1, 0);
        ::close_range(ready + 1, ~0U, 0);
        ::_exit(RunServer(metrics_listen, pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
    if (log_fd >= 0) ::close(log_fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer != "ready") {
        return tessel::failure(answer.empty() ? "the IPC server did not start" : answer);
    }
    std::printf("ready\n");
    return 0;
}

}  // namespace ipcd
