// `tessel ipcd`: the IPC server of a host root. One thread serves every client over a
// sequenced-packet socket; each request gets its reply at once. `tessel ipcd stop` and
// `tessel ipcd status` control a running server.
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
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/safe_files.h"
#include "runtime/ipc_protocol.h"
#include "runtime/ipc_table.h"
#include "tessel/command.h"
#include "tessel/ipcd/control.h"
#include "tessel/ipcd/metrics_http.h"
#include "tessel/ipcd/server_log.h"
#include "tessel/ipcd/stats.h"
#include "tessel/ipcd/table_server.h"
#include "tsc_ipc.h"

namespace {

using ipcd::Level;
using ipcd::Log;
using tsc::ipc::Reply;
using tsc::ipc::Request;
using Clock = std::chrono::steady_clock;

// Descriptors kept free for the work of requests (object files, lock files, /proc): a
// connection that would use one of them is refused at once.
constexpr int kReservedDescriptors = 16;
// How long accepting pauses when the system refuses descriptors even to refuse a connection.
constexpr int kAcceptPauseMs = 250;
// Refused connections are logged at most this often.
constexpr auto kRefusalReportInterval = std::chrono::seconds(10);

// ---- Mappings the server must not lose to a file cut short by another process ----
//
// A shared mapping whose file shrinks raises SIGBUS on the next access to the lost pages. For
// the table and its lock the handler grows the file back and copies what the mapping must
// hold (the server's copy), and the access goes on. A watch on the files repairs them as soon
// as they change, before a client trips over them.

struct Guard {
    char* start = nullptr;     // the mapping
    size_t length = 0;         // bytes of the mapping backed by the file
    int fd = -1;               // the mapped file
    off_t file_size = 0;       // the size the file keeps
    char* snapshot = nullptr;  // length bytes: the mapping as set up
    char* live = nullptr;      // part of the mapping restored from live_source instead
    const char* live_source = nullptr;
    size_t live_length = 0;
    bool compare = false;  // repair also when the contents differ (only the server writes)
    std::string path;
    int watch = -1;
};

constexpr int kMaxGuards = 3;  // the table, its lock and the counters' block
Guard g_guards[kMaxGuards];
volatile sig_atomic_t g_guard_count = 0;
volatile sig_atomic_t g_repaired = 0;       // the handler repaired a mapping
volatile sig_atomic_t g_repair_streak = 0;  // repairs since the main loop last looked

// Async-signal-safe: fstat, ftruncate and memcpy only.
bool Repair(const Guard& g) {
    struct stat st;
    if (::fstat(g.fd, &st) != 0) return false;
    if (st.st_size < g.file_size && ::ftruncate(g.fd, g.file_size) != 0) return false;
    std::memcpy(g.start, g.snapshot, g.length);
    if (g.live != nullptr) std::memcpy(g.live, g.live_source, g.live_length);
    return true;
}

void OnBusError(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    if (info->si_code > 0) {  // a fault, not a signal sent by a process
        for (int i = 0; i < g_guard_count; ++i) {
            const Guard& g = g_guards[i];
            if (at < g.start || at >= g.start + g.length) continue;
            if (g_repair_streak < 100 && Repair(g)) {
                g_repair_streak = g_repair_streak + 1;
                g_repaired = 1;
                return;  // the access is made again, now on restored memory
            }
            break;
        }
    }
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);  // delivered with the default action once the handler returns
}

// Finds the mapping of the named object's file in this process and guards it. inside, when
// given, is an address in it; live_source/live point at the part that the server keeps
// current elsewhere.
std::string GuardObject(const char* name, const void* inside, const char* live_source, void* live,
                        size_t live_length, bool compare) {
    if (g_guard_count >= kMaxGuards) return "too many guarded objects";
    std::string path = host::KernelObjectPath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return "cannot open " + path + ": " + why;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long long begin = 0, end = 0, offset = 0, inode = 0;
        unsigned major_dev = 0, minor_dev = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &begin, &end, perms, &offset,
                        &major_dev, &minor_dev, &inode) != 7) {
            continue;
        }
        if (inode != static_cast<unsigned long long>(st.st_ino) ||
            makedev(major_dev, minor_dev) != st.st_dev || perms[3] != 's') {
            continue;
        }
        char* start = reinterpret_cast<char*>(static_cast<uintptr_t>(begin));
        size_t length = static_cast<size_t>(end - begin);
        if (inside != nullptr && (inside < start || inside >= start + length)) continue;
        if (static_cast<unsigned long long>(st.st_size) < offset) continue;
        length = std::min<size_t>(length, static_cast<size_t>(st.st_size - offset));
        Guard& g = g_guards[g_guard_count];
        g.start = start;
        g.length = length;
        g.fd = fd;
        g.file_size = st.st_size;
        g.snapshot = new char[length];
        std::memcpy(g.snapshot, start, length);
        g.live = static_cast<char*>(live);
        g.live_source = live_source;
        g.live_length = live_length;
        g.compare = compare;
        g.path = path;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_guard_count = g_guard_count + 1;
        return "";
    }
    ::close(fd);
    return "no mapping of " + path + " in the server";
}

void InstallBusHandler() {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
}

void DropGuards() {
    int count = g_guard_count;
    g_guard_count = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (int i = 0; i < count; ++i) {
        Guard& g = g_guards[i];
        ::close(g.fd);
        delete[] g.snapshot;
        g = Guard{};
    }
}

// Repairs guarded files that shrank (or, for the table, whose contents differ from the
// server's copy); called from the main loop.
void CheckGuards() {
    for (int i = 0; i < g_guard_count; ++i) {
        const Guard& g = g_guards[i];
        struct stat st;
        if (::fstat(g.fd, &st) != 0) continue;
        bool damaged = st.st_size < g.file_size;
        if (!damaged && g.compare) {
            damaged =
                std::memcmp(g.start, g.snapshot, static_cast<size_t>(g.live - g.start)) != 0 ||
                std::memcmp(g.live, g.live_source, g.live_length) != 0;
        }
        if (!damaged) continue;
        if (Repair(g)) {
            Log(Level::kWarning, g.path + " was changed by another process (" +
                                     std::to_string(st.st_size) + " bytes); restored it");
        } else {
            Log(Level::kError, "cannot restore " + g.path + ": " + std::strerror(errno));
        }
    }
}

struct Connection {
    int fd = -1;
    pid_t pid = 0;
    int32_t client = -1;  // identifier in the process region once registered
    // The last reply when it gave the identifier of a new object: until the client sends its
    // next request it may not have read it (its requests wait for their replies).
    int32_t created_by = 0;  // the create request's code, 0 when none is pending
    int32_t created = -1;
    bool reply_lost = false;  // the reply could not be sent, or the client left it unread
};

// Whether a client that has gone left its last reply unread: the socket of a client that
// ends with data still queued for it reports ECONNRESET to our end (to the next receive, or
// else as the socket's error).
bool ReplyUnread(const Connection& c) {
    if (c.reply_lost) return true;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNRESET;
}

// Peers must run as the server's user, or belong to the group of the host root (as primary or
// supplementary group) or to the server's group: the group is the installation's trust
// boundary, as for the kernel objects.
bool PeerAllowed(int fd, gid_t root_gid, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    if (cred.uid == ::geteuid() || cred.gid == ::getegid() || cred.gid == root_gid) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            for (gid_t g : groups) {
                if (g == root_gid) return true;
            }
            return false;
        }
        if (errno != ERANGE) return false;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return false;
}

bool SendReply(int fd, const Reply& reply) {
    uint8_t out[tsc::ipc::kReplySize];
    tsc::ipc::EncodeReply(reply, out);
    for (;;) {
        ssize_t n = ::send(fd, out, sizeof out, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof out)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;  // a client that does not read its replies is dropped
    }
}

class Server {
  public:
    int Run(bool daemon_mode, int ready_fd);
    // "ADDRESS:PORT" to serve metrics on over HTTP; empty: none.
    std::string metrics_listen;

  private:
    bool Serve(Connection& c);
    void Drop(size_t i);
    void AcceptClients(int listen_fd);
    // Accepts one pending connection with the spare descriptor and closes it at once.
    bool RefuseOne(int listen_fd);
    void NoteRefused();
    // Adds what the table reclaimed since the last call to the published counters.
    void PublishReclaimed() {
        uint64_t now = table_.stats().reclaimed_total;
        if (now != reclaimed_published_) ipcd::stats::CountReclaimed(now - reclaimed_published_);
        reclaimed_published_ = now;
    }

    ipcd::TableServer table_;
    ipcd::MetricsEndpoint metrics_;
    std::vector<Connection> connections_;
    int fd_limit_ = 1024;
    gid_t root_gid_ = static_cast<gid_t>(-1);  // the group of the host root
    int spare_fd_ = -1;
    Clock::time_point accept_paused_until_{};
    unsigned refused_ = 0;  // connections refused since the last report
    Clock::time_point refusal_reported_{};
    bool refusing_ = false;
    uint64_t reclaimed_published_ = 0;
};

void Server::NoteRefused() {
    ++refused_;
    auto now = Clock::now();
    if (refusing_ && now - refusal_reported_ < kRefusalReportInterval) return;
    Log(Level::kWarning, "out of descriptors (limit " + std::to_string(fd_limit_) + ", " +
                             std::to_string(connections_.size()) + " clients): refused " +
                             std::to_string(refused_) + " connection(s); raise the limit " +
                             "(RLIMIT_NOFILE) for more clients");
    refusing_ = true;
    refusal_reported_ = now;
    refused_ = 0;
}

bool Server::RefuseOne(int listen_fd) {
    if (spare_fd_ < 0) return false;
    ::close(spare_fd_);
    spare_fd_ = -1;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    NoteRefused();
    return spare_fd_ >= 0;
}

void Server::AcceptClients(int listen_fd) {
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && RefuseOne(listen_fd)) continue;
            // Nothing to accept with: leave the pending clients waiting a moment rather than
            // wake up for them again at once.
            Log(Level::kWarning, std::string("cannot accept clients: ") + std::strerror(errno) +
                                     "; pausing for " + std::to_string(kAcceptPauseMs) + " ms");
            accept_paused_until_ = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
            return;
        }
        if (fd >= fd_limit_ - kReservedDescriptors) {
            ::close(fd);
            NoteRefused();
            continue;
        }
        Connection c;
        c.fd = fd;
        if (!PeerAllowed(fd, root_gid_, &c.pid)) {
            Log(Level::kWarning,
                "refused a client of another user (pid " + std::to_string(c.pid) + ")");
            ::close(fd);
            continue;
        }
        if (refusing_ && refused_ == 0) refusing_ = false;
        connections_.push_back(c);
        if (ipcd::Logs(Level::kDebug)) {
            Log(Level::kDebug, "client pid " + std::to_string(c.pid) + " connected");
        }
    }
}

void Server::Drop(size_t i) {
    const Connection& c = connections_[i];
    if (ipcd::Logs(Level::kDebug)) {
        Log(Level::kDebug, "client pid " + std::to_string(c.pid) + " left");
    }
    // An object whose identifier never reached its creator can never be used or deleted:
    // the table goes back to what it was before the create.
    if (c.created_by != 0 && ReplyUnread(c)) table_.UndoCreate(c.created_by, c.created);
    ::close(c.fd);
    if (c.client >= 0) table_.RemoveProcess(c.client);
    connections_.erase(connections_.begin() + static_cast<long>(i));
}

// False when the connection is to be dropped.
bool Server::Serve(Connection& c) {
    uint8_t in[tsc::ipc::kMaxMessage + 1];
    iovec iov{in, sizeof in};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == ECONNRESET) c.reply_lost = true;  // see ReplyUnread
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    c.created_by = 0;  // a new request: the last reply has been read
    // Clients send no descriptors; any that come are closed.
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h != nullptr; h = CMSG_NXTHDR(&msg, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < count; ++k) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + k * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
    Request request;
    bool valid = (msg.msg_flags & MSG_TRUNC) == 0 &&
                 tsc::ipc::DecodeRequest(in, static_cast<size_t>(n), &request);
    // Every answer is counted (by request code and error) for the metrics.
    auto answer = [&](int32_t code, const Reply& reply) {
        ipcd::stats::CountRequest(code, reply.first);
        return SendReply(c.fd, reply);
    };
    if (!valid) return answer(0, Reply{-TSC_IPC_E_INVALID, 0});
    if (request.code == tsc::ipc::kHello) {
        if (c.client >= 0) return answer(request.code, Reply{-TSC_IPC_E_INVALID, 0});
        int32_t id = table_.AddProcess(c.pid);
        if (id >= 0) c.client = id;
        return answer(request.code, Reply{id, static_cast<int32_t>(::getpid())}) && id >= 0;
    }
    if (c.client < 0) return answer(0, Reply{-TSC_IPC_E_INVALID, 0});
    Reply reply = table_.Handle(request, c.client);
    bool sent = answer(request.code, reply);
    bool create = request.code == tsc::ipc::kCreateQueue ||
                  request.code == tsc::ipc::kCreateSemaphore ||
                  request.code == tsc::ipc::kCreateSegment;
    if (create && reply.first >= 0) {
        c.created_by = request.code;
        c.created = reply.first;
        c.reply_lost = !sent;
    }
    return sent;
}

int Server::Run(bool daemon_mode, int ready_fd) {
    auto fail = [&](const std::string& message) {
        if (ready_fd >= 0) {
            std::string text = message + "\n";
            ssize_t ignored = ::write(ready_fd, text.data(), text.size());
            (void)ignored;
        }
        Log(Level::kError, message);
        return 1;
    };
    std::string root = host::root();
    struct stat root_st;
    if (::stat(root.c_str(), &root_st) == 0) root_gid_ = root_st.st_gid;
    // run/ is a real directory of the host root (never a link), 2770 with the host root's
    // group, so that the socket made in it takes that group.
    std::string run_dir = tsc::ipc::RunDirectory();
    if (int e = host::SafeMkdirs(run_dir, host::kHostDirMode)) {
        return fail("cannot create " + run_dir + ": " + std::strerror(e) +
                    (e == ELOOP ? " (a symbolic link is in its place: remove it)" : ""));
    }
    if (int dir_fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        dir_fd >= 0) {
        struct stat st;
        if (::fstat(dir_fd, &st) == 0 && st.st_uid == ::geteuid()) {
            if (st.st_gid != root_gid_ && root_gid_ != static_cast<gid_t>(-1))
                (void)::fchown(dir_fd, static_cast<uid_t>(-1), root_gid_);
            if ((st.st_mode & 07777) != host::kHostDirMode)
                (void)::fchmod(dir_fd, host::kHostDirMode);
        }
        ::close(dir_fd);
    }

    // One server per host root: the pid file is locked for the server's life.
    std::string pid_path = tsc::ipc::PidFilePath();
    int pid_fd = -1;
    if (int e = host::SafeOpen(pid_path, O_RDWR | O_CREAT, host::kHostFileMode, &pid_fd))
        return fail("cannot open " + pid_path + ": " + std::strerror(e));
    if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t got = ::pread(pid_fd, buf, sizeof buf - 1, 0);
        (void)got;
        ::close(pid_fd);
        std::string pid(buf);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        return fail("an IPC server already runs on this host root (pid " + pid + ")");
    }
    ::fchmod(pid_fd, 0660);
    std::string pid_text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(pid_fd, 0) != 0 || ::pwrite(pid_fd, pid_text.data(), pid_text.size(), 0) !=
                                           static_cast<ssize_t>(pid_text.size())) {
        ::close(pid_fd);
        return fail("cannot write " + pid_path);
    }

    // Every descriptor the system allows this process: each client holds one.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised = limit;
            raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        fd_limit_ = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int sig_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    std::string error = table_.Open();
    if (!error.empty()) {
        ::unlink(pid_path.c_str());
        ::close(pid_fd);
        return fail(error);
    }
    // The table and its lock survive another process cutting their files short.
    char* data = static_cast<char*>(table_.TableData());
    std::string why = GuardObject(tsc::ipc::kTableName, data, table_.TableCopy(), data,
                                  tsc::ipc::kTableSize, true);
    if (why.empty()) {
        why = GuardObject(tsc::ipc::kTableLockName, nullptr, nullptr, nullptr, 0, false);
    }
    if (!why.empty()) Log(Level::kWarning, "the table is not guarded: " + why);
    // The counters for the metrics, guarded the same way; without them the server runs on.
    std::string stats_error = ipcd::stats::Open(::getpid(), table_.limits().memory_max);
    if (stats_error.empty()) {
        stats_error = GuardObject(ipcd::stats::kStatsName, ipcd::stats::SharedData(),
                                  ipcd::stats::PrivateCopy(), ipcd::stats::SharedData(),
                                  ipcd::stats::kBlockSize, true);
    }
    if (!stats_error.empty()) Log(Level::kWarning, "no counters for the metrics: " + stats_error);
    InstallBusHandler();
    int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (int i = 0; watch_fd >= 0 && i < g_guard_count; ++i) {
        g_guards[i].watch = ::inotify_add_watch(watch_fd, g_guards[i].path.c_str(),
                                                IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW);
    }

    std::string socket_path = tsc::ipc::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto close_all = [&] {
        if (watch_fd >= 0) ::close(watch_fd);
        metrics_.Stop();
        DropGuards();
        table_.Close();
        ipcd::stats::Close();
        ::unlink(pid_path.c_str());
        ::close(pid_fd);
        if (spare_fd_ >= 0) ::close(spare_fd_);
        spare_fd_ = -1;
    };
    if (socket_path.size() >= sizeof addr.sun_path) {
        close_all();
        return fail("the socket path is too long: " + socket_path);
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(socket_path.c_str());  // left by a server that died; we hold the lock
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::fchmodat(AT_FDCWD, socket_path.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(listen_fd, 64) != 0) {
        std::string reason = std::strerror(errno);
        if (listen_fd >= 0) ::close(listen_fd);
        close_all();
        return fail("cannot listen on " + socket_path + ": " + reason);
    }

    Log(Level::kInfo, "serving " + root + " on " + socket_path + " (pid " +
                          std::to_string(::getpid()) + ", up to " + std::to_string(fd_limit_) +
                          " descriptors)");
    if (!metrics_listen.empty()) {
        std::string error = metrics_.Start(metrics_listen);
        if (!error.empty()) {
            ::close(listen_fd);
            ::unlink(socket_path.c_str());
            close_all();
            return fail(error);
        }
        Log(Level::kInfo, "serving metrics on http://" + metrics_.address() + "/metrics");
    }
    if (ready_fd >= 0) {
        ssize_t ignored = ::write(ready_fd, "ready\n", 6);
        (void)ignored;
        ::close(ready_fd);
    } else {
        std::printf("ready\n");
        std::fflush(stdout);
    }
    (void)daemon_mode;

    bool stop = false;
    std::vector<pollfd> fds;
    while (!stop) {
        auto now = Clock::now();
        bool paused = now < accept_paused_until_;
        int timeout = -1;
        if (paused) {
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(accept_paused_until_ - now).count());
        }
        if (int reclaim = table_.ReclaimDueInMs(); reclaim >= 0) {
            timeout = timeout < 0 ? reclaim : std::min(timeout, reclaim);
        }
        fds.clear();
        fds.push_back({sig_fd, POLLIN, 0});
        fds.push_back({listen_fd, static_cast<short>(paused ? 0 : POLLIN), 0});
        fds.push_back({watch_fd, POLLIN, 0});
        for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            Log(Level::kError, std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        g_repair_streak = 0;
        if (fds[0].revents != 0) {
            signalfd_siginfo info;
            while (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Log(Level::kInfo, std::string("stopping on ") + ::strsignal(info.ssi_signo) +
                                      " from pid " + std::to_string(info.ssi_pid));
                stop = true;
            }
        }
        // Clients in the order polled; dropping one shifts the rest, hence the walk by fd.
        constexpr size_t kFirstClient = 3;
        for (size_t k = kFirstClient; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            for (size_t i = 0; i < connections_.size(); ++i) {
                if (connections_[i].fd != fds[k].fd) continue;
                bool keep = (fds[k].revents & POLLIN) != 0 ? Serve(connections_[i]) : false;
                if (!keep) Drop(i);
                break;
            }
        }
        if (fds[2].revents != 0) {
            alignas(inotify_event) char events[4096];
            while (::read(watch_fd, events, sizeof events) > 0) {
            }
            CheckGuards();
        }
        if (g_repaired) {
            g_repaired = 0;
            Log(Level::kWarning,
                "a file of the IPC table was cut short while in use; restored it from the "
                "server's copy");
        }
        if (fds[1].revents & POLLIN) AcceptClients(listen_fd);
        table_.ReclaimIfDue();
        PublishReclaimed();
    }

    while (!connections_.empty()) Drop(connections_.size() - 1);
    ::close(listen_fd);
    ::unlink(socket_path.c_str());
    close_all();
    ::close(sig_fd);
    Log(Level::kInfo, "stopped");
    return 0;
}

// ---- `ipcd stop` and `ipcd status` ----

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

int Status(const tessel::Args& args) {
    bool json = tessel::json_output();
    for (const auto& a : args) {
        if (a == "--json") {
            json = true;
        } else {
            return tessel::usage_error("ipcd", "status: unknown argument '" + a + "'");
        }
    }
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
    // The log file is opened here, so that a path that cannot be used is this command's
    // failure: appended to, created 0640, never through a symbolic link.
    int log_fd = -1;
    if (!log_file.empty()) {
        log_fd = ::open(log_file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
        struct stat st;
        if (log_fd < 0)
            return tessel::failure("ipcd: cannot open the log file " + log_file + ": " +
                                   (errno == ELOOP
                                        ? std::string("a symbolic link; not following it")
                                        : std::string(std::strerror(errno))));
        if (::fstat(log_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(log_fd);
            return tessel::failure("ipcd: the log file " + log_file + " is not a regular file");
        }
        ::fcntl(log_fd, F_SETFL, O_WRONLY | O_APPEND);
    }
    if (!daemon_mode) {
        if (log_fd >= 0) {
            ::dup2(log_fd, 2);
            ::close(log_fd);
        }
        Server server;
        server.metrics_listen = metrics_listen;
        return server.Run(false, -1);
    }
    // Detach: the first child starts a session and forks the server; the caller waits for its
    // "ready" (or its error) before returning.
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
            } else if (!ipcd::log_detail::ToJournal()) {
                ::dup2(null_fd, 2);
            }
            if (null_fd > 2) ::close(null_fd);
        }
        // Nothing the caller left open stays open in the server (a pipe it holds would
        // never see its end): every descriptor but the standard ones and the ready pipe.
        const unsigned ready = static_cast<unsigned>(pipe_fds[1]);
        if (ready > 3) ::close_range(3, ready - 1, 0);
        ::close_range(ready + 1, ~0U, 0);
        Server server;
        server.metrics_listen = metrics_listen;
        ::_exit(server.Run(true, pipe_fds[1]));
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

namespace ipcd {

std::string ProbeServer(bool* running, pid_t* pid) {
    ServerState state;
    std::string error = Probe(&state);
    *running = error.empty() && state.running;
    *pid = *running ? state.pid : 0;
    return error;
}

}  // namespace ipcd
