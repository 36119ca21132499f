// The server's clients: accepting them (refusing those of other users, and those the
// descriptors left cannot serve), serving their requests, and dropping them.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ipc_protocol.h"
#include "tessel/ipcd/server.h"
#include "tessel/ipcd/server_log.h"
#include "tessel/ipcd/stats.h"
#include "tsc_ipc.h"

namespace ipcd {
namespace {

using tsc::ipc::Reply;
using tsc::ipc::Request;
using Clock = Server::Clock;

// Descriptors kept free for the work of requests (object files, lock files, /proc): a
// connection that would use one of them is refused at once.
constexpr int kReservedDescriptors = 16;
// How long accepting pauses when the system refuses descriptors even to refuse a connection.
constexpr int kAcceptPauseMs = 250;
// Refused connections are logged at most this often.
constexpr auto kRefusalReportInterval = std::chrono::seconds(10);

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

}  // namespace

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

bool Server::RefuseOne() {
    if (spare_fd_ < 0) return false;
    ::close(spare_fd_);
    spare_fd_ = -1;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    NoteRefused();
    return spare_fd_ >= 0;
}

void Server::AcceptClients() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && RefuseOne()) continue;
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
        if (Logs(Level::kDebug)) {
            Log(Level::kDebug, "client pid " + std::to_string(c.pid) + " connected");
        }
    }
}

void Server::Drop(size_t i) {
    const Connection& c = connections_[i];
    if (Logs(Level::kDebug)) {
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
        stats::CountRequest(code, reply.first);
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

}  // namespace ipcd
