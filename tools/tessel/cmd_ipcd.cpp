// `tessel ipcd`: the IPC server of a host root. One thread serves every client over a
// sequenced-packet socket; each request gets its reply at once.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "runtime/ipc_protocol.h"
#include "runtime/ipc_table.h"
#include "tessel/command.h"
#include "tessel/ipcd/table_server.h"
#include "tsc_ipc.h"

namespace {

using tsc::ipc::Reply;
using tsc::ipc::Request;

struct Connection {
    int fd = -1;
    pid_t pid = 0;
    int32_t client = -1;  // identifier in the process region once registered
};

// Peers must run as the server's user or with its group.
bool PeerAllowed(int fd, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *pid = cred.pid;
    return cred.uid == ::geteuid() || cred.gid == ::getegid();
}

bool SendReply(int fd, const Reply& reply, int pass_fd) {
    uint8_t out[tsc::ipc::kReplySize];
    tsc::ipc::EncodeReply(reply, out);
    iovec iov{out, sizeof out};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof out)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;  // a client that does not read its replies is dropped
    }
}

class Server {
  public:
    int Run(bool daemon_mode, int ready_fd);

  private:
    bool Serve(Connection& c);
    void Drop(size_t i);

    ipcd::TableServer table_;
    std::vector<Connection> connections_;
};

void Server::Drop(size_t i) {
    ::close(connections_[i].fd);
    if (connections_[i].client >= 0) table_.RemoveProcess(connections_[i].client);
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
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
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
    if (!valid) return SendReply(c.fd, Reply{-TSC_IPC_E_INVALID, 0}, -1);
    if (request.code == tsc::ipc::kHello) {
        if (c.client >= 0) return SendReply(c.fd, Reply{-TSC_IPC_E_INVALID, 0}, -1);
        int32_t id = table_.AddProcess(c.pid);
        if (id >= 0) c.client = id;
        return SendReply(c.fd, Reply{id, static_cast<int32_t>(::getpid())}, -1) && id >= 0;
    }
    if (c.client < 0) return SendReply(c.fd, Reply{-TSC_IPC_E_INVALID, 0}, -1);
    int pass_fd = -1;
    Reply reply = table_.Handle(request, c.client, &pass_fd);
    return SendReply(c.fd, reply, pass_fd);
}

int Server::Run(bool daemon_mode, int ready_fd) {
    auto fail = [&](const std::string& message) {
        if (ready_fd >= 0) {
            std::string text = message + "\n";
            ssize_t ignored = ::write(ready_fd, text.data(), text.size());
            (void)ignored;
        }
        return tessel::failure(message);
    };
    std::string root = host::root();
    std::string run_dir = tsc::ipc::RunDirectory();
    if (::mkdir(run_dir.c_str(), 0770) != 0 && errno != EEXIST) {
        return fail("cannot create " + run_dir + ": " + std::strerror(errno));
    }
    ::chmod(run_dir.c_str(), 0770);

    // One server per host root: the pid file is locked for the server's life.
    std::string pid_path = tsc::ipc::PidFilePath();
    int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (pid_fd < 0) return fail("cannot open " + pid_path + ": " + std::strerror(errno));
    if (::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t got = ::pread(pid_fd, buf, sizeof buf - 1, 0);
        (void)got;
        ::close(pid_fd);
        std::string pid(buf);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        return fail("an IPC server already runs on this host root (pid " + pid + ")");
    }
    std::string pid_text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(pid_fd, 0) != 0 || ::pwrite(pid_fd, pid_text.data(), pid_text.size(), 0) !=
                                           static_cast<ssize_t>(pid_text.size())) {
        ::close(pid_fd);
        return fail("cannot write " + pid_path);
    }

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

    std::string socket_path = tsc::ipc::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        table_.Close();
        ::unlink(pid_path.c_str());
        return fail("the socket path is too long: " + socket_path);
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink(socket_path.c_str());  // left by a server that died; we hold the lock
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socket_path.c_str(), 0660) != 0 || ::listen(listen_fd, 64) != 0) {
        std::string why = std::strerror(errno);
        if (listen_fd >= 0) ::close(listen_fd);
        table_.Close();
        ::unlink(pid_path.c_str());
        return fail("cannot listen on " + socket_path + ": " + why);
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
        fds.clear();
        fds.push_back({sig_fd, POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
        int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info;
            while (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                stop = true;
            }
        }
        // Clients in the order polled; dropping one shifts the rest, hence the walk by fd.
        for (size_t k = 2; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            for (size_t i = 0; i < connections_.size(); ++i) {
                if (connections_[i].fd != fds[k].fd) continue;
                bool keep = (fds[k].revents & POLLIN) != 0 ? Serve(connections_[i]) : false;
                if (!keep) Drop(i);
                break;
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                Connection c;
                c.fd = fd;
                if (!PeerAllowed(fd, &c.pid)) {
                    ::close(fd);
                    continue;
                }
                connections_.push_back(c);
            }
        }
    }

    while (!connections_.empty()) Drop(connections_.size() - 1);
    ::close(listen_fd);
    ::unlink(socket_path.c_str());
    table_.Close();
    ::unlink(pid_path.c_str());
    ::close(pid_fd);
    ::close(sig_fd);
    return 0;
}

int Run(const tessel::Args& args) {
    bool daemon_mode = false;
    for (const auto& a : args) {
        if (a == "--daemon") {
            daemon_mode = true;
        } else {
            return tessel::usage_error("ipcd", "unknown argument '" + a + "'");
        }
    }
    if (!daemon_mode) {
        Server server;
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
            ::dup2(null_fd, 2);
            if (null_fd > 2) ::close(null_fd);
        }
        Server server;
        ::_exit(server.Run(true, pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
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
    {"ipcd", "run the IPC server of the host root",
     "tessel ipcd [--daemon]\n"
     "  Serves the identifier table, segments, queues and semaphores of $TSC_HOST_ROOT over\n"
     "  $TSC_HOST_ROOT/run/ipcd.sock; prints \"ready\" once it accepts clients. With --daemon it\n"
     "  detaches (pid file $TSC_HOST_ROOT/run/ipcd.pid). SIGTERM stops it and removes what it\n"
     "  created.",
     Run}};

}  // namespace
