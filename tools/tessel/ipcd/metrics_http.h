// The IPC server's metrics endpoint: GET /metrics over HTTP, served by a thread of its own so
// that the server's clients never wait for a scrape.
//
// Each scrape runs `tessel metrics` (this program, /proc/self/exe) as a child process with a
// time limit, so that the metrics are exactly the command's and nothing the collection does
// (the profile lock, the library's state) touches the server process. One connection is
// served at a time, each within fixed bounds: the request (line and headers) at most 8 KiB,
// read within 5 s; the collection at most 10 s and 8 MiB; the answer written within 5 s; then
// the connection is closed.
//
// Answers: 200 for GET /metrics (OpenMetrics when the Accept header asks for
// application/openmetrics-text, else the text format 0.0.4); 404 for any other path; 405 (with
// Allow: GET) for another method on /metrics; 400 for a request that is not HTTP; 408 when the
// request does not arrive in time; 431 when it is too long; 505 for an HTTP version other than
// 1.0 and 1.1; 500 when the collection fails and 503 when it takes too long.
#pragma once

#include <sys/socket.h>

#include <string>
#include <thread>

namespace ipcd {

// "ADDRESS:PORT" (an IPv4 address, "[IPv6]" or "localhost"), ":PORT" or "PORT" (the loopback
// address 127.0.0.1). PORT 0 takes a free port. False with *error when malformed.
bool ParseListenAddress(const std::string& text, sockaddr_storage* address, socklen_t* length,
                        std::string* error);

class MetricsEndpoint {
  public:
    MetricsEndpoint() = default;
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on the address and starts serving; empty on success, else a message.
    std::string Start(const std::string& listen);
    // The address listened on, with the port taken ("127.0.0.1:9417", "[::1]:9417").
    const std::string& address() const { return address_; }
    // Stops the thread (a scrape under way is cut short) and closes the socket.
    void Stop();

  private:
    void Loop();
    void ServeOne(int fd);

    int listen_fd_ = -1;
    int wake_fd_ = -1;  // an eventfd: written to stop the thread
    std::thread thread_;
    std::string address_;
};

}  // namespace ipcd
