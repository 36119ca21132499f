// The IPC server's life: setting up (run directory, pid file, descriptors, signals, table,
// socket, metrics), the loop that accepts and serves clients, and the shutdown.
#include "tessel/ipcd/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/safe_files.h"
#include "runtime/ipc_protocol.h"
#include "runtime/ipc_table.h"
#include "tessel/ipcd/guards.h"
#include "tessel/ipcd/server_log.h"
#include "tessel/ipcd/stats.h"

namespace ipcd {

// Builds the server on the stack and hands it the metrics address; the status is 0 after a stop
// signal or a failed poll, and 1 when Start fails.
int RunServer(const std::string& metrics_listen, int ready_fd) {
    Server server;
    server.metrics_listen = metrics_listen;
    return server.Run(ready_fd);
}

// "ready" goes out only after Start succeeds, so a caller waiting on ready_fd sees it only once
// the socket listens and the metrics endpoint, if any, serves; a failed Start skips Loop and
// Shutdown, because Start's steps release what they took.
int Server::Run(int ready_fd) {
    ready_fd_ = ready_fd;
    std::string error = Start();
    if (!error.empty()) return Fail(error);
    AnnounceReady();
    Loop();
    Shutdown();
    return 0;
}

// The message goes to ready_fd with a newline, so a caller waiting there reads the reason in place
// of "ready"; a failed write is ignored because the log still gets the message.
int Server::Fail(const std::string& message) {
    if (ready_fd_ >= 0) {
        std::string text = message + "\n";
        ssize_t ignored = ::write(ready_fd_, text.data(), text.size());
        (void)ignored;
    }
    Log(Level::kError, message);
    return 1;
}

// Closing ready_fd after "ready" gives its reader end-of-file, and -1 keeps a later Fail from
// writing there; without a descriptor stdout is flushed at once because it may be a pipe that the
// caller is reading.
void Server::AnnounceReady() {
    if (ready_fd_ >= 0) {
        ssize_t ignored = ::write(ready_fd_, "ready\n", 6);
        (void)ignored;
        ::close(ready_fd_);
        ready_fd_ = -1;
    } else {
        std::printf("ready\n");
        std::fflush(stdout);
    }
}

// ---- Setting up ----

std::string Server::Start() {
    // Taken first because PrepareRunDirectory reads the group of this root.
    root_ = host::root();
    std::string error = PrepareRunDirectory();
    if (error.empty()) error = LockPidFile();
    if (!error.empty()) return error;
    RaiseDescriptorLimit();
    BlockStopSignals();
    error = OpenTable();
    // Here only the pid file is undone, by hand rather than through Release, since Release would
    // also close the table.
    if (!error.empty()) {
        // A table that did not open is left as it is.
        ::unlink(pid_path_.c_str());
        ::close(pid_fd_);
        pid_fd_ = -1;
        return error;
    }
    GuardSharedFiles();
    error = Listen();
    if (!error.empty()) {
        // Release resets each descriptor to -1 once closed and skips those already at -1, so steps
        // not yet taken cost nothing here.
        Release();
        return error;
    }
    Log(Level::kInfo, "serving " + root_ + " on " + socket_path_ + " (pid " +
                          std::to_string(::getpid()) + ", up to " + std::to_string(fd_limit_) +
                          " descriptors)");
    // The metrics endpoint comes last; when it fails, the table, its guards and the listening
    // socket made before it are all released.
    error = StartMetrics();
    if (!error.empty()) {
        Release();
        return error;
    }
    return "";
}

// run/ is a real directory of the host root (never a link), 2770 with the host root's group,
// so that the socket made in it takes that group.
std::string Server::PrepareRunDirectory() {
    struct stat root_st;
    // When stat fails, root_gid_ stays -1 and the group of run/ is left alone.
    if (::stat(root_.c_str(), &root_st) == 0) root_gid_ = root_st.st_gid;
    std::string run_dir = tsc::ipc::RunDirectory();
    // A nonzero result is an errno value; ELOOP gets a hint because it means a link stands where
    // run/ should be.
    if (int e = host::SafeMkdirs(run_dir, host::kHostDirMode)) {
        return "cannot create " + run_dir + ": " + std::strerror(e) +
               (e == ELOOP ? " (a symbolic link is in its place: remove it)" : "");
    }
    // Reopened with O_NOFOLLOW and O_DIRECTORY so that fchown and fchmod act on the directory
    // itself; they are tried only when this user owns it, and their failures are ignored.
    if (int dir_fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        dir_fd >= 0) {
        struct stat st;
        if (::fstat(dir_fd, &st) == 0 && st.st_uid == ::geteuid()) {
            if (st.st_gid != root_gid_ && root_gid_ != static_cast<gid_t>(-1))
                (void)::fchown(dir_fd, static_cast<uid_t>(-1), root_gid_);
            // The 07777 mask keeps the setgid and sticky bits along with the permissions, dropping
            // the file-type bits, so that 2770 compares exactly.
            if ((st.st_mode & 07777) != host::kHostDirMode)
                (void)::fchmod(dir_fd, host::kHostDirMode);
        }
        ::close(dir_fd);
    }
    return "";
}

// One server per host root: the pid file is locked for the server's life.
std::string Server::LockPidFile() {
    pid_path_ = tsc::ipc::PidFilePath();
    int fd = -1;
    if (int e = host::SafeOpen(pid_path_, O_RDWR | O_CREAT, host::kHostFileMode, &fd))
        return "cannot open " + pid_path_ + ": " + std::strerror(e);
    // LOCK_NB makes a second server fail at once instead of waiting for the first to exit; it then
    // reads at most 31 bytes, which the zeroed buffer keeps terminated, and trims "1234\n" to
    // "1234".
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
        (void)got;
        ::close(fd);
        std::string pid(buf);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        return "an IPC server already runs on this host root (pid " + pid + ")";
    }
    ::fchmod(fd, 0660);
    std::string pid_text = std::to_string(::getpid()) + "\n";
    // Truncating first keeps a shorter pid from leaving digits of a longer old one: without it,
    // "987\n" over "12345\n" would read "987\n5\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid_text.data(), pid_text.size(), 0) !=
                                       static_cast<ssize_t>(pid_text.size())) {
        ::close(fd);
        return "cannot write " + pid_path_;
    }
    // The descriptor stays open because the flock lasts only as long as it does.
    pid_fd_ = fd;
    return "";
}

// Every descriptor the system allows this process: each client holds one.
void Server::RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            // The soft limit is raised toward the hard limit but capped at 1<<20 (1048576);
            // fd_limit_ reports the same capped value, or stays 1024 when getrlimit fails.
            raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        fd_limit_ = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    // Kept open for RefuseOne, which accepts one pending connection with this spare descriptor.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// SIGTERM, SIGINT and SIGHUP stop the server; they are read from a descriptor in the loop.
void Server::BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Blocking comes before signalfd so the signals queue on the descriptor instead of ending the
    // process; the metrics thread, started later, inherits this mask. With SIGPIPE ignored, a
    // write to a client that left fails with EPIPE instead of ending the process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    sig_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

std::string Server::OpenTable() { return table_.Open(); }

// The table and its lock survive another process cutting their files short; so do the
// counters for the metrics, without which the server runs on.
void Server::GuardSharedFiles() {
    char* data = static_cast<char*>(table_.TableData());
    // Neither a failed table guard nor a failed counter block stops the start: each only logs a
    // warning.
    std::string why = GuardObject(tsc::ipc::kTableName, data, table_.TableCopy(), data,
                                  tsc::ipc::kTableSize, true);
    if (why.empty()) {
        why = GuardObject(tsc::ipc::kTableLockName, nullptr, nullptr, nullptr, 0, false);
    }
    if (!why.empty()) Log(Level::kWarning, "the table is not guarded: " + why);
    std::string stats_error = stats::Open(::getpid(), table_.limits().memory_max);
    if (stats_error.empty()) {
        stats_error = GuardObject(stats::kStatsName, stats::SharedData(), stats::PrivateCopy(),
                                  stats::SharedData(), stats::kBlockSize, true);
    }
    if (!stats_error.empty()) Log(Level::kWarning, "no counters for the metrics: " + stats_error);
    InstallBusHandler();
    // Nonblocking so the loop can drain it; if inotify_init1 fails the -1 is still polled, and
    // poll ignores negative descriptors.
    watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    WatchGuards(watch_fd_);
}

std::string Server::Listen() {
    socket_path_ = tsc::ipc::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminator must fit in sun_path; the copy takes size()+1 bytes to include
    // the terminator.
    if (socket_path_.size() >= sizeof addr.sun_path) {
        return "the socket path is too long: " + socket_path_;
    }
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    // SOCK_SEQPACKET keeps each request a single packet. The old socket file is unlinked first
    // because bind fails on an existing path.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(socket_path_.c_str());  // left by a server that died; we hold the lock
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::fchmodat(AT_FDCWD, socket_path_.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(fd, 64) != 0) {
        std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return "cannot listen on " + socket_path_ + ": " + reason;
    }
    listen_fd_ = fd;
    return "";
}

std::string Server::StartMetrics() {
    // No address means no endpoint, which is not a failure.
    if (metrics_listen.empty()) return "";
    std::string error = metrics_.Start(metrics_listen);
    if (!error.empty()) return error;
    // address() holds the port actually bound, so a request for port 0 logs the port it received.
    Log(Level::kInfo, "serving metrics on http://" + metrics_.address() + "/metrics");
    return "";
}

// ---- Serving ----

void Server::Loop() {
    bool stop = false;
    std::vector<pollfd> fds;
    while (!stop) {
        auto now = Clock::now();
        bool paused = now < accept_paused_until_;
        int timeout = -1;
        if (paused) {
            // Rounded up so poll does not wake just before the pause ends and spin: 2.3 ms left
            // gives 3; a due reclaim shortens the wait, and -1 waits with no limit.
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(accept_paused_until_ - now).count());
        }
        if (int reclaim = table_.ReclaimDueInMs(); reclaim >= 0) {
            timeout = timeout < 0 ? reclaim : std::min(timeout, reclaim);
        }
        fds.clear();
        fds.push_back({sig_fd_, POLLIN, 0});
        // While accepts are paused the listening socket stays in the array with no events, so the
        // indices stay fixed (0 signals, 1 listen, 2 watch, 3 on clients) but pending connections
        // do not wake poll.
        fds.push_back({listen_fd_, static_cast<short>(paused ? 0 : POLLIN), 0});
        fds.push_back({watch_fd_, POLLIN, 0});
        for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            Log(Level::kError, std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        NewGuardRound();
        // A stop signal ends the loop only after this round finishes serving, accepting and
        // reclaiming.
        if (fds[0].revents != 0 && TakeStopSignals()) stop = true;
        ServeReady(fds);
        if (fds[2].revents != 0) {
            alignas(inotify_event) char events[4096];
            // Every queued event is drained and its content ignored: any change is enough to make
            // CheckGuards look again.
            while (::read(watch_fd_, events, sizeof events) > 0) {
            }
            CheckGuards();
        }
        if (TakeRepaired()) {
            Log(Level::kWarning,
                "a file of the IPC table was cut short while in use; restored it from the "
                "server's copy");
        }
        if (fds[1].revents & POLLIN) AcceptClients();
        // Reclaim runs every round, and PublishReclaimed then adds only the growth in the table's
        // total to the counters.
        table_.ReclaimIfDue();
        PublishReclaimed();
    }
}

// Whether a stop signal came; each is logged.
bool Server::TakeStopSignals() {
    bool stop = false;
    signalfd_siginfo info;
    // Reads until the nonblocking descriptor is empty, so each queued signal is logged and none
    // leaves it readable for the next poll.
    while (::read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Log(Level::kInfo, std::string("stopping on ") + ::strsignal(info.ssi_signo) + " from pid " +
                              std::to_string(info.ssi_pid));
        stop = true;
    }
    return stop;
}

// Serves the clients with something to read, and drops those that left.
void Server::ServeReady(const std::vector<pollfd>& fds) {
    // Clients in the order polled; dropping one shifts the rest, hence the walk by fd.
    constexpr size_t kFirstClient = 3;
    for (size_t k = kFirstClient; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        for (size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].fd != fds[k].fd) continue;
            // Without POLLIN (a hangup or error alone) the client is dropped unserved; with
            // POLLIN, Serve's answer decides whether it stays.
            bool keep = (fds[k].revents & POLLIN) != 0 ? Serve(connections_[i]) : false;
            if (!keep) Drop(i);
            break;
        }
    }
}

// ---- Shutting down ----

void Server::Shutdown() {
    while (!connections_.empty()) Drop(connections_.size() - 1);
    // Clients are dropped before the table they use is closed.
    Release();
    Log(Level::kInfo, "stopped");
}

void Server::Release() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
        listen_fd_ = -1;
    }
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = -1;
    metrics_.Stop();
    DropGuards();
    table_.Close();
    stats::Close();
    if (pid_fd_ >= 0) {
        ::unlink(pid_path_.c_str());
        ::close(pid_fd_);
        pid_fd_ = -1;
    }
    if (spare_fd_ >= 0) ::close(spare_fd_);
    spare_fd_ = -1;
    if (sig_fd_ >= 0) ::close(sig_fd_);
    sig_fd_ = -1;
}

}  // namespace ipcd
