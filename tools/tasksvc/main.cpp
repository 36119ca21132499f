// tessel-tasksvc: the group's task service.
//
// Usage: tessel-tasksvc [NAME]
//
// Runs until it is asked to stop. The service's name is NAME, else TSC_SERVICE_NAME (set by
// the service control manager), else "OrbTskSrv". It holds the service's record
// ($TSC_HOST_ROOT/run/services/<name>.pid) for its whole life, so that `tessel service`, the
// cluster agent and a systemd unit all see the one running instance: a second instance
// refuses to start (exit status 1). Start and stop are logged, one line each, to
// $TSC_HOST_ROOT/run/services/<name>.log. Once set up it tells the service control manager
// that it runs through the descriptor named by TSC_SERVICE_READY_FD. SIGTERM, SIGINT and
// SIGHUP end it with exit status 0. Options are refused (exit status 2), --help prints the
// usage.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host.h"
#include "platform/safe_files.h"
#include "platform/services.h"

namespace {

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

void log_line(const std::string& path, const std::string& name, const char* what) {
    int fd = -1;
    if (host::SafeOpen(path, O_WRONLY | O_CREAT | O_APPEND, host::kHostFileMode, &fd) != 0) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    char line[512];
    int len = std::snprintf(line, sizeof line, "%s %s pid %d %s\n", stamp, name.c_str(),
                            static_cast<int>(::getpid()), what);
    if (len > 0) {
        size_t n =
            static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
        ssize_t written = ::write(fd, line, n);
        (void)written;
    }
    ::close(fd);
}

// Tells the service control manager that the service is up, when it asked to be told.
void report_ready() {
    const char* text = std::getenv("TSC_SERVICE_READY_FD");
    if (text == nullptr) return;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || fd < 3 || fd > 1024) return;
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    ssize_t written = ::write(static_cast<int>(fd), "R", 1);
    (void)written;
    ::close(static_cast<int>(fd));
}

constexpr const char* kUsage =
    "usage: tessel-tasksvc [NAME]\n"
    "Runs the group's task service NAME (default: $TSC_SERVICE_NAME) until SIGTERM.\n"
    "Start it with `tessel service start` or its systemd unit, not by hand.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        if (argc == 2) std::fprintf(stderr, "tessel-tasksvc: unknown option '%s'\n", argv[1]);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (argc == 2) {
        name = argv[1];
    } else if (const char* env = std::getenv("TSC_SERVICE_NAME"); env != nullptr && *env) {
        name = env;
    } else {
        name = "OrbTskSrv";
    }
    if (!valid_name(name)) {
        std::fprintf(stderr, "tessel-tasksvc: not a service name: '%s'\n", name.c_str());
        return 2;
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string dir = host::root() + "/run/services";
    std::string log = dir + "/" + name + ".log";
    if (int e = host::SafeMkdirs(dir)) {
        std::fprintf(stderr, "tessel-tasksvc: cannot create %s: %s\n", dir.c_str(),
                     std::strerror(e));
        return 1;
    }
    std::string error;
    int record = host::HoldServiceRecord(name, error);
    if (record < 0) {
        std::fprintf(stderr, "tessel-tasksvc: %s\n", error.c_str());
        return 1;
    }
    log_line(log, name, "started");
    report_ready();

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    log_line(log, name, "stopped");
    // The record stays held until the process has ended: the exit closes it.
    (void)record;
    return 0;
}
