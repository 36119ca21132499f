// The IPC server of a host root: one thread serves every client over a sequenced-packet
// socket; each request gets its reply at once.
//
// Its life: Start (the run directory, the pid file locked for the server's life, the
// descriptor limit, the stop signals, the table and its guards, the listening socket and the
// metrics endpoint), then the loop that accepts and serves clients until a stop signal, then
// Shutdown (every client dropped, everything the server created removed).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ipc_protocol.h"
#include "tessel/ipcd/metrics_http.h"
#include "tessel/ipcd/stats.h"
#include "tessel/ipcd/table_server.h"

namespace ipcd {

// Runs the server in this process until a stop signal; "ready" (or what prevents it) goes to
// ready_fd when given, else "ready" to standard output. metrics_listen: "ADDRESS:PORT" to
// serve metrics on over HTTP; empty: none. The exit status.
int RunServer(const std::string& metrics_listen, int ready_fd);

// Runs the server detached: the first child starts a session and forks the server, whose
// standard error is log_fd (when >= 0; it is closed here), else the journal's stream or
// /dev/null; the caller waits for the server's "ready" (printed) or its error. The exit status.
int RunDetached(const std::string& metrics_listen, int log_fd);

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

class Server {
  public:
    using Clock = std::chrono::steady_clock;

    int Run(int ready_fd);
    // "ADDRESS:PORT" to serve metrics on over HTTP; empty: none.
    std::string metrics_listen;

  private:
    // Setup, in this order; each returns empty or the failure, having released what it took.
    std::string Start();
    std::string PrepareRunDirectory();
    std::string LockPidFile();
    void RaiseDescriptorLimit();
    void BlockStopSignals();
    std::string OpenTable();
    void GuardSharedFiles();
    std::string Listen();
    std::string StartMetrics();
    // Tells the caller that the server accepts clients.
    void AnnounceReady();
    // Tells the caller (and the log) why the server does not start; returns 1.
    int Fail(const std::string& message);

    // The accept/serve loop until a stop signal or a failed poll.
    void Loop();
    bool TakeStopSignals();
    void ServeReady(const std::vector<pollfd>& fds);

    // Drops every client, then releases what Start took.
    void Shutdown();
    // Releases everything Start took (the socket, the watch, the metrics, the guards, the
    // table, the counters, the pid file, the spare and signal descriptors).
    void Release();

    // Clients.
    bool Serve(Connection& c);
    void Drop(size_t i);
    void AcceptClients();
    // Accepts one pending connection with the spare descriptor and closes it at once.
    bool RefuseOne();
    void NoteRefused();
    // Adds what the table reclaimed since the last call to the published counters.
    void PublishReclaimed() {
        uint64_t now = table_.stats().reclaimed_total;
        if (now != reclaimed_published_) stats::CountReclaimed(now - reclaimed_published_);
        reclaimed_published_ = now;
    }

    TableServer table_;
    MetricsEndpoint metrics_;
    std::vector<Connection> connections_;
    int ready_fd_ = -1;
    std::string root_;
    int fd_limit_ = 1024;
    gid_t root_gid_ = static_cast<gid_t>(-1);  // the group of the host root
    std::string pid_path_;
    int pid_fd_ = -1;  // the locked pid file
    int sig_fd_ = -1;
    int watch_fd_ = -1;
    std::string socket_path_;
    int listen_fd_ = -1;
    int spare_fd_ = -1;
    Clock::time_point accept_paused_until_{};
    unsigned refused_ = 0;  // connections refused since the last report
    Clock::time_point refusal_reported_{};
    bool refusing_ = false;
    uint64_t reclaimed_published_ = 0;
};

}  // namespace ipcd
