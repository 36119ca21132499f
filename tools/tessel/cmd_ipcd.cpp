// `tessel ipcd`: runs the IPC server of a host root (tessel/ipcd/server.h), in the
// foreground or detached; `tessel ipcd stop` and `tessel ipcd status` control a running
// server (tessel/ipcd/control.h). This file handles the command's arguments.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tessel/command.h"
#include "tessel/ipcd/control.h"
#include "tessel/ipcd/metrics_http.h"
#include "tessel/ipcd/server.h"
#include "tessel/ipcd/server_log.h"

namespace {

using ipcd::Level;

int Status(const tessel::Args& args) {
    bool json = tessel::json_output();
    for (const auto& a : args) {
        if (a == "--json") {
            json = true;
        } else {
            return tessel::usage_error("ipcd", "status: unknown argument '" + a + "'");
        }
    }
    return ipcd::ReportStatus(json);
}

int Stop(const tessel::Args& args) {
    int timeout_s = 30;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout" && i + 1 < args.size()) {
            const std::string& t = args[++i];
            char* end = nullptr;
            long v = std::strtol(t.c_str(), &end, 10);
            if (t.empty() || *end != '\0' || v < 1 || v > 3600) {
                return tessel::usage_error("ipcd", "stop: --timeout takes 1 to 3600 seconds");
            }
            timeout_s = static_cast<int>(v);
        } else {
            return tessel::usage_error("ipcd", "stop: unknown argument '" + args[i] + "'");
        }
    }
    return ipcd::StopServer(timeout_s);
}

// The log file is opened by the command, so that a path that cannot be used is this command's
// failure: appended to, created 0640, never through a symbolic link. 0, or the exit status.
int OpenLogFile(const std::string& log_file, int* fd) {
    int log_fd = ::open(log_file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    struct stat st;
    if (log_fd < 0)
        return tessel::failure("ipcd: cannot open the log file " + log_file + ": " +
                               (errno == ELOOP ? std::string("a symbolic link; not following it")
                                               : std::string(std::strerror(errno))));
    if (::fstat(log_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(log_fd);
        return tessel::failure("ipcd: the log file " + log_file + " is not a regular file");
    }
    ::fcntl(log_fd, F_SETFL, O_WRONLY | O_APPEND);
    *fd = log_fd;
    return 0;
}

int Run(const tessel::Args& args) {
    if (!args.empty() && args[0] == "stop") return Stop({args.begin() + 1, args.end()});
    if (!args.empty() && args[0] == "status") return Status({args.begin() + 1, args.end()});
    bool daemon_mode = false;
    std::string metrics_listen;
    std::string log_file;
    Level level = Level::kInfo;
    if (const char* env = std::getenv("TSC_LOG_LEVEL"); env != nullptr && *env != '\0') {
        if (!ipcd::ParseLevel(env, &level)) {
            return tessel::usage_error("ipcd", std::string("TSC_LOG_LEVEL must be error, ") +
                                                   "warning, info or debug, not '" + env + "'");
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        if (a == "--daemon") {
            daemon_mode = true;
            continue;
        }
        if (a == "--metrics-listen" || a.rfind("--metrics-listen=", 0) == 0) {
            if (a == "--metrics-listen" && i + 1 >= args.size()) {
                return tessel::usage_error("ipcd", "--metrics-listen needs ADDRESS:PORT");
            }
            metrics_listen = a == "--metrics-listen" ? args[++i] : a.substr(17);
            sockaddr_storage address{};
            socklen_t length = 0;
            std::string error;
            if (!ipcd::ParseListenAddress(metrics_listen, &address, &length, &error)) {
                return tessel::usage_error("ipcd", "--metrics-listen: " + error);
            }
            continue;
        }
        if (a == "--log-file" && i + 1 < args.size()) {
            log_file = args[++i];
            continue;
        }
        if (a.rfind("--log-file=", 0) == 0) {
            log_file = a.substr(11);
            continue;
        }
        if (a == "--log-level" && i + 1 < args.size()) {
            value = args[++i];
        } else if (a.rfind("--log-level=", 0) == 0) {
            value = a.substr(12);
        } else {
            return tessel::usage_error("ipcd", "unknown argument '" + a + "'");
        }
        if (!ipcd::ParseLevel(value, &level)) {
            return tessel::usage_error("ipcd", "--log-level takes error, warning, info or debug");
        }
    }
    ipcd::SetLogLevel(level);
    int log_fd = -1;
    if (!log_file.empty()) {
        if (int status = OpenLogFile(log_file, &log_fd); status != 0) return status;
    }
    if (!daemon_mode) {
        if (log_fd >= 0) {
            ::dup2(log_fd, 2);
            ::close(log_fd);
        }
        return ipcd::RunServer(metrics_listen, -1);
    }
    return ipcd::RunDetached(metrics_listen, log_fd);
}

static tessel::Registrar registrar{
    {"ipcd", "run, stop or query the IPC server of the host root",
     "tessel ipcd [--daemon] [--log-level LEVEL] [--log-file FILE] [--metrics-listen "
     "ADDRESS:PORT]\n"
     "       tessel ipcd stop [--timeout SECONDS]\n"
     "       tessel ipcd status [--json]\n"
     "  Serves the identifier table, segments, queues and semaphores of $TSC_HOST_ROOT over\n"
     "  $TSC_HOST_ROOT/run/ipcd.sock; prints \"ready\" once it accepts clients. With --daemon it\n"
     "  detaches (pid file $TSC_HOST_ROOT/run/ipcd.pid). SIGTERM stops it and removes what it\n"
     "  created. It logs to standard error, one line per event (\"ipcd: LEVEL: message\");\n"
     "  LEVEL is error, warning, info (the default) or debug, also from TSC_LOG_LEVEL. A\n"
     "  detached server logs to FILE with --log-file (appended to, created 0640), else only\n"
     "  to the journal of a service manager that started it; it keeps no descriptor of its\n"
     "  caller's open.\n"
     "  --metrics-listen serves `tessel metrics` at http://ADDRESS:PORT/metrics (PORT alone:\n"
     "  127.0.0.1; [ADDRESS] for IPv6; port 0 takes a free one, logged); off unless given.\n"
     "  stop: sends SIGTERM to the running server and waits for it to end (30 s unless\n"
     "  --timeout); exit 0 also when none runs, 1 when it cannot be stopped.\n"
     "  status: prints the server's pid and exits 0 when one runs, 3 when none runs, 1 when\n"
     "  that cannot be told; --json prints {\"running\":true,\"pid\":N} or {\"running\":false}.",
     Run}};

}  // namespace
