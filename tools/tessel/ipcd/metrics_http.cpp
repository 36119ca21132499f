/*
 * Serves metrics over HTTP from one background thread. Start parses the listen address, binds a
 * non-blocking listening socket, creates an eventfd and starts Loop; Stop writes to the eventfd,
 * joins the thread and closes both descriptors. Loop accepts one connection at a time, and
 * ServeOne reads and checks the request head within a time limit and, for GET /metrics, runs
 * `tessel metrics` in a child through Collect and returns its output. Each wait goes through
 * WaitFor, which also watches the eventfd, so Stop cuts short a slow client or collection instead
 * of waiting for its deadline. Connections are served one after another, so a slow client delays
 * the next.
 */
#include "tessel/ipcd/metrics_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tessel/ipcd/server_log.h"
#include "tessel/metrics.h"

// Passed to posix_spawn so the collecting child gets the server's environment.
extern char** environ;

namespace ipcd {
namespace {

using Clock = std::chrono::steady_clock;

// A request head that reaches this many bytes without its end is answered with 431.
constexpr size_t kMaxRequest = 8192;
// Time for the whole request head to arrive before 408.
constexpr auto kRequestTime = std::chrono::seconds(5);
// Time for the collection to finish before it is killed and 503 is answered.
constexpr auto kCollectTime = std::chrono::seconds(10);
// Collection output over 8 MiB is dropped and answered with 500.
constexpr size_t kMaxBody = 8u << 20;
constexpr auto kWriteTime = std::chrono::seconds(5);
// After the answer, what the client still sends is read and dropped for a moment, so that
// closing the connection does not reset it before the client has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
// At most this many bytes are drained after the answer, even within kDrainTime.
constexpr size_t kMaxDrain = 64 * 1024;

// 1 when fd is ready for events, 0 at the deadline, -1 when the endpoint is stopping or poll
// fails.
int WaitFor(int fd, short events, int wake_fd, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a deadline 0.3 ms away from becoming a zero timeout that would spin;
        // each poll waits at most one second before the time left is computed again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // The wake descriptor is checked first, so stopping wins when both are ready.
        if (fds[1].revents != 0) return -1;
        if (fds[0].revents != 0) return 1;
    }
}

bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Codes not listed here get the reason "Error".
const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// The characters HTTP allows in a token such as the method.
bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Runs `tessel metrics` and reads its output: 200 with *body, 500 when it fails, 503 when it
// takes too long, 0 when the endpoint is stopping.
int Collect(bool openmetrics, int wake_fd, std::string* body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 500;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input and error go to /dev/null and standard output to the pipe; dup2 clears
    // close-on-exec on descriptor 1, while the original pipe ends close in the child at exec.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);  // the server blocks its stop signals
    // With an empty mask and default dispositions the child can be stopped and killed normally
    // even though the server blocks its stop signals.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "tessel", arg1[] = "metrics", arg2[] = "--openmetrics";
    // Without --openmetrics the null in the third slot ends argv early.
    char* argv[] = {arg0, arg1, openmetrics ? arg2 : nullptr, nullptr};
    pid_t pid = 0;
    // /proc/self/exe runs the same program as the server.
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        Log(Level::kWarning,
            std::string("metrics: cannot run the collection: ") + std::strerror(rc));
        return 500;
    }
    int status = 200;
    auto deadline = Clock::now() + kCollectTime;
    char buf[16384];
    for (;;) {
        int w = WaitFor(pipe_fds[0], POLLIN, wake_fd, deadline);
        if (w <= 0) {
            // A deadline gives 503; a stop or poll failure gives 0, which ServeOne takes as
            // stopping.
            status = w == 0 ? 503 : 0;
            break;
        }
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // The size is checked before appending, so the body never goes over kMaxBody.
        if (body->size() + static_cast<size_t>(n) > kMaxBody) {
            status = 500;
            break;
        }
        body->append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    // The child is ours and not yet waited for, so its pid cannot name another process.
    if (status != 200) ::kill(pid, SIGKILL);
    int wstatus = 0;
    // The child is reaped in every case, also after SIGKILL, retrying on EINTR.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Output that was read in full still counts as a failure unless the child exited with status
    // 0.
    if (status == 200 && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) status = 500;
    if (status == 503) Log(Level::kWarning, "metrics: the collection took too long; stopped it");
    if (status == 500) Log(Level::kWarning, "metrics: the collection failed");
    return status;
}

}  // namespace

bool ParseListenAddress(const std::string& text, sockaddr_storage* address, socklen_t* length,
                        std::string* error) {
    std::string host, port;
    if (AllDigits(text)) {
        port = text;
    } else if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.empty()) {
            *error = "an empty IPv6 address";
            return false;
        }
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            *error = "'" + text + "' has no port (ADDRESS:PORT)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // rfind splits at the last colon, so an unbracketed IPv6 address would leave a colon in
        // host and is refused.
        if (host.find(':') != std::string::npos) {
            *error = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
    }
    // The five-digit limit comes before stoul so an overlong number cannot overflow; "65536"
    // passes it and is refused by value.
    if (!AllDigits(port) || port.size() > 5 || std::stoul(port) > 65535) {
        *error = "the port must be a number from 0 to 65535";
        return false;
    }
    const auto port_number = htons(static_cast<uint16_t>(std::stoul(port)));
    if (host.empty() || host == "localhost") host = "127.0.0.1";
    std::memset(address, 0, sizeof *address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    // An unbracketed host is read only as IPv4 and a bracketed one only as IPv6.
    if (text[0] != '[' && ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port_number;
        *length = sizeof *v4;
        return true;
    }
    if (text[0] == '[' && ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port_number;
        *length = sizeof *v6;
        return true;
    }
    *error = "'" + host + "' is not a numeric IP address";
    return false;
}

// Ends the thread and closes the descriptors when the endpoint goes.
MetricsEndpoint::~MetricsEndpoint() { Stop(); }

std::string MetricsEndpoint::Start(const std::string& listen) {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string error;
    if (!ParseListenAddress(listen, &address, &length, &error)) {
        return "--metrics-listen " + listen + ": " + error;
    }
    listen_fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (listen_fd_ >= 0) {
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // An IPv6 socket listens on IPv6 only, not on IPv4-mapped addresses too.
        if (address.ss_family == AF_INET6) {
            ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
    }
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        // errno is taken before Stop, whose close calls could change it.
        std::string why = std::strerror(errno);
        Stop();
        return "cannot listen for metrics on " + listen + ": " + why;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        char shown[INET6_ADDRSTRLEN + 16];
        std::snprintf(shown, sizeof shown, "[%s]:%u", text, unsigned{ntohs(v6->sin6_port)});
        address_ = shown;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        char shown[INET6_ADDRSTRLEN + 16];
        std::snprintf(shown, sizeof shown, "%s:%u", text, unsigned{ntohs(v4->sin_port)});
        address_ = shown;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        std::string why = std::strerror(errno);
        Stop();
        return "cannot serve metrics: " + why;
    }
    // The thread starts last, once both descriptors exist, so Loop never polls a closed
    // descriptor.
    thread_ = std::thread([this] { Loop(); });
    return "";
}

// Also used to undo a failed Start; a second call finds no thread to join and both descriptors at
// -1.
void MetricsEndpoint::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        // Makes the eventfd readable, which ends Loop's poll and any WaitFor in a request.
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
}

void MetricsEndpoint::Loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // No timeout: only a connection or a stop wakes the thread.
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            Log(Level::kError, std::string("metrics: poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: leave the connection waiting rather than spin on it.
                pollfd wake{wake_fd_, POLLIN, 0};
                // Only the wake descriptor is polled here, for 250 ms, so a stop still ends the
                // loop at once.
                if (::poll(&wake, 1, 250) > 0) return;
            }
            continue;
        }
        // The connection is closed after ServeOne whether or not an answer was sent.
        ServeOne(fd);
        ::close(fd);
    }
}

void MetricsEndpoint::ServeOne(int fd) {
    std::string request;
    int status = 0;
    auto deadline = Clock::now() + kRequestTime;
    size_t head_end = std::string::npos;
    char buf[2048];
    for (;;) {
        // Both CRLF CRLF and bare LF LF end the head.
        head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) head_end = request.find("\n\n");
        if (head_end != std::string::npos) break;
        if (request.size() >= kMaxRequest) {
            status = 431;
            break;
        }
        int w = WaitFor(fd, POLLIN, wake_fd_, deadline);
        // When stopping, the connection is closed without an answer.
        if (w < 0) return;
        if (w == 0) {
            status = 408;
            break;
        }
        // Each read is limited so the buffered request never exceeds kMaxRequest.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxRequest - request.size()), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;  // the client left
        request.append(buf, static_cast<size_t>(n));
    }

    bool openmetrics = false;
    if (status == 0) {
        std::vector<std::string> lines;
        size_t start = 0;
        // Splits the head at LF up to head_end and strips a trailing CR, so "GET /metrics
        // HTTP/1.1\r\nAccept: x\r\n\r\n" gives the lines "GET /metrics HTTP/1.1" and "Accept: x".
        while (start < head_end) {
            size_t end = request.find('\n', start);
            if (end == std::string::npos || end > head_end) end = head_end;
            std::string line = request.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            start = end + 1;
        }
        // METHOD SP TARGET SP VERSION
        const std::string& first = lines.empty() ? std::string() : lines[0];
        size_t sp1 = first.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
        std::string method = first.substr(0, sp1);
        std::string target = sp2 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
        // The version is all text after the second space, so a line with extra spaces fails
        // version_form and gets 400.
        std::string version = sp2 == std::string::npos ? "" : first.substr(sp2 + 1);
        bool method_ok = !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
            return IsTokenChar(static_cast<unsigned char>(c));
        });
        bool headers_ok = true;
        for (size_t i = 1; i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            if (colon == std::string::npos || colon == 0) {
                headers_ok = false;
                break;
            }
            // The header name is matched without regard to case and the value by substring, so
            // "ACCEPT: application/openmetrics-text; version=1.0.0" selects OpenMetrics.
            if (Lower(lines[i].substr(0, colon)) == "accept" &&
                Lower(lines[i].substr(colon + 1)).find("application/openmetrics-text") !=
                    std::string::npos) {
                openmetrics = true;
            }
        }
        bool version_form = version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 &&
                            std::isdigit(static_cast<unsigned char>(version[5])) &&
                            version[6] == '.' &&
                            std::isdigit(static_cast<unsigned char>(version[7]));
        // Checks run in order: malformed request 400, other version 505, other path 404 (a query
        // is ignored, so "/metrics?x=1" matches), other method 405.
        if (!method_ok || target.empty() || target.find(' ') != std::string::npos ||
            !version_form || !headers_ok) {
            status = 400;
        } else if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            status = 505;
        } else if (target.substr(0, target.find('?')) != "/metrics") {
            status = 404;
        } else if (method != "GET") {
            status = 405;
        } else {
            status = 200;
        }
    }

    std::string body;
    const char* type = "text/plain; charset=utf-8";
    if (status == 200) {
        auto format =
            openmetrics ? tessel::metrics::Format::kOpenMetrics : tessel::metrics::Format::kText;
        status = Collect(openmetrics, wake_fd_, &body);
        // 0 means the endpoint is stopping: no answer is sent.
        if (status == 0) return;
        if (status == 200) {
            type = tessel::metrics::ContentType(format);
        } else {
            body.clear();
        }
    }
    // Error answers carry their status as text, e.g. "404 Not Found\n".
    if (status != 200) body = std::to_string(status) + " " + Reason(status) + "\n";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                         "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (status == 405) answer += "Allow: GET\r\n";
    answer += "\r\n";
    answer += body;

    deadline = Clock::now() + kWriteTime;
    size_t done = 0;
    while (done < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On EAGAIN the send waits for room until kWriteTime; any other failure or a timeout
        // abandons the answer.
        if (n < 0 && errno == EAGAIN && WaitFor(fd, POLLOUT, wake_fd_, deadline) == 1) continue;
        return;
    }
    ::shutdown(fd, SHUT_WR);
    deadline = Clock::now() + kDrainTime;
    size_t drained = 0;
    // What the client still sends is read and dropped, for up to a second or 64 KiB, so that
    // closing does not reset the connection before the client has read the answer.
    while (drained < kMaxDrain && WaitFor(fd, POLLIN, wake_fd_, deadline) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

}  // namespace ipcd
