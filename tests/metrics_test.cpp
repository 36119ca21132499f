// `tessel metrics` and the IPC server's GET /metrics: the text parsed by the Prometheus client
// library's own parser (Debian's python3-prometheus-client, run with /usr/bin/python3), its
// values checked against a state the test makes, the HTTP endpoint fetched with curl and with
// raw requests it must refuse, the server's counters' block damaged by another process, and
// the dashboard and alert rules checked against the families.
//
// Every server runs as a real process whose standard error goes to a file of the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/message_queue.h"
#include "profile/core/profile_lock.h"
#include "support/host_root.h"
#include "tsc_ipc.h"

namespace {

using Clock = std::chrono::steady_clock;
using tsctest::run_program;
using tsctest::run_tessel;

// The parser script's output is read back by Parse, which takes each line as a key and a value
// split at its last space.
const std::string kParser = std::string(TSC_SOURCE_DIR) + "/tests/scripts/parse_metrics.py";
// Ends in a slash, so file names are appended directly.
const std::string kMonitoring = std::string(TSC_SOURCE_DIR) + "/packaging/monitoring/";

// Checks the condition before the first sleep, so a condition that already holds costs no wait.
// After that it polls every 20 ms and gives up once 20 seconds have passed since the first check.
template <typename Condition>
bool Eventually(Condition condition) {
    auto start = Clock::now();
    while (!condition()) {
        if (Clock::now() - start > std::chrono::seconds(20)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What the parser found: "NAME{LABELS}" -> value, and "# FAMILY" -> type.
struct Parsed {
    // Keys of unlabelled samples keep empty braces, as in "tessel_ipcd_up{}". A family's type line
    // is stored under "# " plus the family name. If the parser prints the same key twice, the
    // later line wins.
    std::map<std::string, std::string> samples;
    std::string text;  // the parser's output, for messages

    // Used to tell a sample that is left out from one with a value, since operator[] returns the
    // word "absent" for a missing key.
    bool has(const std::string& key) const { return samples.count(key) != 0; }
    // The value of a sample, or "absent".
    std::string operator[](const std::string& key) const {
        auto it = samples.find(key);
        return it == samples.end() ? "absent" : it->second;
    }
};

// Parses metrics text with the real parser; fails the test when it does not parse.
Parsed Parse(const std::string& text, bool openmetrics = false) {
    std::vector<std::string> argv{"/usr/bin/python3", kParser};
    if (openmetrics) argv.push_back("--openmetrics");
    tsctest::RunResult r = run_program(argv, text);
    // EXPECT rather than ASSERT, so a refused text still fails the test but the caller gets
    // whatever the parser printed.
    EXPECT_EQ(r.status, 0) << "the parser refused the text:\n" << r.err << "\n" << text;
    Parsed parsed;
    parsed.text = r.out;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        // A last line without a newline is still taken, because the end falls back to the size of
        // the output.
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        // Splits at the last space, so label values with spaces stay whole in the key. A line with
        // no space at all is skipped.
        size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        parsed.samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return parsed;
}

// Runs `tessel metrics` and insists on exit 0 with nothing on standard error before parsing the
// text.
Parsed Metrics(bool openmetrics = false) {
    std::vector<std::string> args{"metrics"};
    if (openmetrics) args.push_back("--openmetrics");
    tsctest::RunResult r = run_tessel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return Parse(r.out, openmetrics);
}

// A raw HTTP exchange: sends request (if any), then reads the answer until the server closes.
std::string RawHttp(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure it returns a sentinel text, which StatusLine passes through whole, so it can
    // never equal an expected status line.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // A 60-second receive limit makes recv fail instead of hanging if the server never closes. The
    // failed recv ends the read loop.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // An empty request sends nothing, which makes a client that connects and stays silent.
    if (!request.empty()) {
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

// With no CRLF in the answer, find returns npos and the whole answer comes back.
std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class MetricsTest : public tsctest::HostTest {
  protected:
    void SetUp() override {
        // Every test starts from a freshly initialised host.
        tsctest::RunResult r = run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override {
        // Drops this process's IPC connection before the server is terminated.
        tsc_win_disconnect();
        StopServer();
    }
    void StartServer(std::vector<std::string> args = {}) {
        // The shell gets the log path as $0 and the binary with its arguments as $@. It appends
        // standard error to the log and execs, so the child is the server process itself.
        std::vector<std::string> argv{"sh",       "-c",       "exec \"$@\" 2>>\"$0\"",
                                      log_path(), TESSEL_BIN, "ipcd"};
        argv.insert(argv.end(), args.begin(), args.end());
        server = std::make_unique<tsctest::Child>(argv);
        std::string line;
        // Nothing talks to the server until its first line on standard output is "ready".
        ASSERT_TRUE(server->read_line(line)) << Log();
        ASSERT_EQ(line, "ready") << Log();
    }
    void StopServer() {
        // Returns early when there is no server, so TearDown may call it after a test has stopped
        // the server itself.
        if (server == nullptr) return;
        // A server that does not exit with status 0 on SIGTERM fails the test.
        EXPECT_EQ(server->kill_and_wait(SIGTERM), 0) << Log();
        server.reset();
    }
    // The port of the metrics endpoint, from the server's log.
    int MetricsPort() {
        std::smatch m;
        std::string log = Log();
        static const std::regex pattern(
            "serving metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
        if (!std::regex_search(log, m, pattern)) return -1;
        return std::stoi(m[1]);
    }
    std::string log_path() const { return host.at("ipcd.log"); }
    std::string Log() const { return tsctest::read_file(log_path()); }

    std::unique_ptr<tsctest::Child> server;
};

// ---------- values against a known state ----------

TEST_F(MetricsTest, GaugesAndCountersTellTheStateTheTestMade) {
    // Taken before the server starts, so the reported start time must fall between this moment and
    // the scrape, give or take 5 seconds.
    const auto started = std::time(nullptr);
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    // Builds the known state: three 4096-byte segments and one queue holding two messages.
    int32_t segments[3] = {}, queue = 0;
    for (int32_t& m : segments) ASSERT_EQ(tsc_createm(&m, 4096), 0);
    ASSERT_EQ(tsc_createq(&queue), 0);
    ASSERT_EQ(tsc_sendq(queue, 1, "a", 1), 0);
    ASSERT_EQ(tsc_sendq(queue, 2, "bc", 2), 0);
    // A deletion of an unknown identifier is expected to count as one delete_semaphore request and
    // one "invalid" error.
    EXPECT_NE(tsc_deletes(987654), 0);  // refused: an identifier nobody has
    const std::string q = "{id=\"" + std::to_string(queue) + "\"}";

    Parsed p = Metrics();
    EXPECT_EQ(p["tessel_ipcd_up{}"], "1") << p.text;
    // A missing sample is turned into "0" so that stol does not throw and the range check below
    // fails with a message instead.
    long start_time = std::stol(p["tessel_ipcd_start_time_seconds{}"] == "absent"
                                    ? "0"
                                    : p["tessel_ipcd_start_time_seconds{}"]);
    EXPECT_GE(start_time, started - 5);
    EXPECT_LE(start_time, std::time(nullptr) + 5);
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"segment\"}"], "3") << p.text;
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"queue\"}"], "1");
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"semaphore\"}"], "0");
    EXPECT_EQ(p["tessel_ipc_slots{kind=\"segment\"}"], "256");
    EXPECT_EQ(p["tessel_ipc_slots{kind=\"queue\"}"], "512");
    EXPECT_EQ(p["tessel_ipc_slots{kind=\"semaphore\"}"], "1024");
    EXPECT_EQ(p["tessel_ipc_queue_messages" + q], "2") << p.text;
    EXPECT_EQ(p["tessel_ipc_queue_depth" + q], "64");
    // Worked example: the expected memory is 3 × 4096 = 12288 bytes of segments plus one queue
    // mapping of depth 64.
    const size_t queue_bytes = host::MessageQueue::MappingSize(64, TSC_QUEUE_MAX_PAYLOAD);
    EXPECT_EQ(p["tessel_ipc_memory_bytes{}"], std::to_string(3 * 4096 + queue_bytes));
    // 1024 << 20 is 1073741824 bytes.
    EXPECT_EQ(p["tessel_ipc_memory_limit_bytes{}"], std::to_string(1024ull << 20));
    EXPECT_EQ(p["tessel_ipc_clients{}"], "1");  // this process
    EXPECT_EQ(p["tessel_ipc_requests_total{op=\"hello\"}"], "1") << p.text;
    EXPECT_EQ(p["tessel_ipc_requests_total{op=\"create_segment\"}"], "3");
    EXPECT_EQ(p["tessel_ipc_requests_total{op=\"create_queue\"}"], "1");
    EXPECT_EQ(p["tessel_ipc_requests_total{op=\"delete_semaphore\"}"], "1");
    EXPECT_EQ(p["tessel_ipc_errors_total{code=\"invalid\"}"], "1");
    EXPECT_EQ(p["tessel_ipc_errors_total{code=\"out_of_memory\"}"], "0");
    EXPECT_EQ(p["tessel_ipc_reclaimed_total{}"], "0");
    EXPECT_EQ(p["tessel_task_service_up{group=\"group200\"}"], "0");
    EXPECT_EQ(p["tessel_profile_lock_held{}"], "0");
    EXPECT_EQ(p["tessel_profile_lock_holder_pid{}"], "0");
    EXPECT_EQ(p["tessel_profiles{}"], "1");
    EXPECT_EQ(p["tessel_active_profile_info{name=\"TSLProfile1\"}"], "1");
    struct stat st;
    // The registry gauge must equal the file's size on disk at the moment of the scrape.
    ASSERT_EQ(::stat(host.at("registry.reg").c_str(), &st), 0);
    EXPECT_EQ(p["tessel_registry_bytes{}"], std::to_string(st.st_size));
    // Families as the parser typed them.
    EXPECT_EQ(p["# tessel_ipc_requests"], "counter");
    EXPECT_EQ(p["# tessel_ipc_objects"], "gauge");

    // The same in OpenMetrics, parsed by its own parser.
    Parsed om = Metrics(true);
    EXPECT_EQ(om["tessel_ipc_objects{kind=\"segment\"}"], "3") << om.text;
    EXPECT_EQ(om["tessel_ipc_queue_messages" + q], "2");
    EXPECT_EQ(om["tessel_ipc_requests_total{op=\"create_segment\"}"], "3");
    EXPECT_EQ(om["tessel_active_profile_info{name=\"TSLProfile1\"}"], "1");
    // In OpenMetrics the profile family is typed "info".
    EXPECT_EQ(om["# tessel_active_profile"], "info");

    // A message taken and the segments deleted show at the next scrape.
    int32_t type = 0, length = 0, received = 0;
    char buf[16];
    // Takes one of the two messages, so the next scrape must show one left.
    ASSERT_EQ(tsc_recvq(queue, 0, &type, buf, sizeof buf, &length, 1, &received), 0);
    ASSERT_EQ(received, 1);
    for (int32_t m : segments) ASSERT_EQ(tsc_deletem(m), 0);
    p = Metrics();
    EXPECT_EQ(p["tessel_ipc_queue_messages" + q], "1");
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"segment\"}"], "0");
    // With the segments gone, only the queue's mapping is counted.
    EXPECT_EQ(p["tessel_ipc_memory_bytes{}"], std::to_string(queue_bytes));

    // The server stopped: down, an empty table, no counters (they go with the server).
    tsc_win_disconnect();
    StopServer();
    // With the server gone, the table gauges read zero. Per-queue samples and request counters
    // vanish. The profile count, read apart from the server, stays at 1.
    p = Metrics();
    EXPECT_EQ(p["tessel_ipcd_up{}"], "0") << p.text;
    EXPECT_FALSE(p.has("tessel_ipcd_start_time_seconds{}"));
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"queue\"}"], "0");
    EXPECT_EQ(p["tessel_ipc_clients{}"], "0");
    EXPECT_FALSE(p.has("tessel_ipc_queue_messages" + q));
    EXPECT_FALSE(p.has("tessel_ipc_requests_total{op=\"hello\"}"));
    EXPECT_EQ(p["tessel_profiles{}"], "1");
}

TEST_F(MetricsTest, AHeldProfileLockIsShownAndTheProfilesAreLeftOutInsteadOfWaitedFor) {
    // This process holds the profile lock, so the holder pid must be its own.
    ASSERT_EQ(tsl::LockTSLProfile(tsl::kHolderSetTSLProfile), 0);
    // The scrape must not wait for the lock, or the test would block here.
    Parsed p = Metrics();  // would never end if it waited for the lock
    EXPECT_EQ(p["tessel_profile_lock_held{}"], "1") << p.text;
    EXPECT_EQ(p["tessel_profile_lock_holder_pid{}"], std::to_string(::getpid()));
    EXPECT_FALSE(p.has("tessel_profiles{}"));
    EXPECT_EQ(p["# tessel_profiles"], "gauge");  // the family stays, without a sample
    tsl::UnlockTSLProfile();

    p = Metrics();
    EXPECT_EQ(p["tessel_profile_lock_held{}"], "0");
    EXPECT_EQ(p["tessel_profiles{}"], "1");
}

TEST_F(MetricsTest, TheCountersBlockIsRestoredWhenDamagedAndNeverTrustedByTheReader) {
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t s = 0;
    ASSERT_EQ(tsc_creates(&s), 0);
    // The block the server publishes its counters in, as a file that another process can open and
    // damage.
    const std::string path = host::KernelObjectPath("Global\\TSC_IPC_STATS");
    ASSERT_TRUE(tsctest::file_exists(path)) << path;
    // Offsets in the damages below are counted from the start of the mapping's data area.
    const off_t data = static_cast<off_t>(host::NamedMapping::data_offset());

    struct Damage {
        const char* what;
        std::function<void(int fd)> apply;
    };
    // The three damages are applied one after another to the same block. Each round checks that
    // the server repairs it before the next damage.
    const std::vector<Damage> damages = {
        {"cut short", [&](int fd) { ASSERT_EQ(::ftruncate(fd, data + 8), 0); }},
        {"another pid and huge counts",
         [&](int fd) {
             std::string junk(256, '\xff');
             ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), data), 256);
         }},
        {"emptied", [&](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }},
    };
    // Starts at 1 for the semaphore created above. Each round adds one create and one delete.
    int creates = 1, deletes = 0;
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        ASSERT_GE(fd, 0);
        d.apply(fd);
        ::close(fd);
        // The server goes on serving and counting (also into a block cut short)...
        int32_t more = 0;
        ASSERT_EQ(tsc_creates(&more), 0);
        ++creates;
        ASSERT_EQ(tsc_deletes(more), 0);
        ++deletes;
        // ...the reader never fails on the damage, and the server restores the block from its
        // own copy.
        EXPECT_TRUE(Eventually([&] {
            Parsed p = Metrics();
            return p["tessel_ipc_requests_total{op=\"hello\"}"] == "1" &&
                   p["tessel_ipc_requests_total{op=\"create_semaphore\"}"] ==
                       std::to_string(creates) &&
                   p["tessel_ipc_requests_total{op=\"delete_semaphore\"}"] ==
                       std::to_string(deletes) &&
                   p["tessel_ipc_errors_total{code=\"invalid\"}"] == "0";
        })) << Log();
    }
    // Signal 0 only checks that the server process still exists after all three damages.
    ASSERT_EQ(::kill(server->pid(), 0), 0);
}

TEST_F(MetricsTest, AQueueWhoseControlBlockWasOverwrittenIsLeftOutOrBounded) {
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t damaged = 0, full = 0;
    ASSERT_EQ(tsc_createq(&damaged), 0);
    ASSERT_EQ(tsc_createq(&full), 0);
    // The control block's name carries the queue identifier in hexadecimal.
    auto control = [](int32_t id) {
        char name[64];
        std::snprintf(name, sizeof name, "Global\\TSC_QUEUE_%x", static_cast<unsigned>(id));
        return host::KernelObjectPath(name);
    };
    const off_t data = static_cast<off_t>(host::NamedMapping::data_offset());
    // A depth far beyond the mapping: not a queue any more.
    int fd = ::open(control(damaged).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    uint32_t depth = 0xffffffffu;
    // Writes a depth of 0xffffffff 8 bytes into the data area of the first queue's control block.
    ASSERT_EQ(::pwrite(fd, &depth, 4, data + 8), 4);
    ::close(fd);
    // Head and tail apart by more than the depth: at most the depth is waiting.
    fd = ::open(control(full).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    // Puts head 0 and tail 0x7fffffff 24 bytes into the second queue's data area, far more apart
    // than its depth of 64.
    uint32_t head_tail[2] = {0, 0x7fffffffu};
    ASSERT_EQ(::pwrite(fd, head_tail, 8, data + 24), 8);
    ::close(fd);

    Parsed p = Metrics();
    // Both queues still count as objects. Only the damaged one's per-queue samples are left out.
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"queue\"}"], "2") << p.text;
    EXPECT_FALSE(p.has("tessel_ipc_queue_depth{id=\"" + std::to_string(damaged) + "\"}"));
    // The count of waiting messages is capped at the depth, 64, instead of 0x7fffffff.
    EXPECT_EQ(p["tessel_ipc_queue_messages{id=\"" + std::to_string(full) + "\"}"], "64");
    EXPECT_EQ(p["tessel_ipc_queue_depth{id=\"" + std::to_string(full) + "\"}"], "64");
}

TEST_F(MetricsTest, AUserWhoCannotSeeTheServerGetsAnErrorNotADownServer) {
    if (run_program({"setpriv", "--version"}).status != 0) GTEST_SKIP() << "no setpriv";
    // Lets the unprivileged user reach the host directory, so the error it gets comes from the
    // server's objects and not from the directory.
    ASSERT_EQ(::chmod(host.path().c_str(), 0755), 0);
    StartServer();
    tsctest::RunResult r = run_program(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TESSEL_BIN, "metrics"});
    // The user gets exit 1 with nothing on standard output, not a scrape reporting the server
    // down.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
}

// ---------- the HTTP endpoint ----------

TEST_F(MetricsTest, TheEndpointServesGetMetricsToARealClient) {
    StartServer({"--metrics-listen", "127.0.0.1:0"});
    int port = MetricsPort();
    ASSERT_GT(port, 0) << Log();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t m = 0;
    ASSERT_EQ(tsc_createm(&m, 100), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";

    // -D - writes the response headers to standard output ahead of the body. The two are then
    // split at the first blank line.
    tsctest::RunResult r = run_program({"curl", "-sS", "--max-time", "60", "-D", "-", url});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t body = r.out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << r.out;
    std::string head = r.out.substr(0, body);
    EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
              std::string::npos)
        << head;
    // Skips the four bytes of the blank line's CRLF pair.
    Parsed p = Parse(r.out.substr(body + 4));
    EXPECT_EQ(p["tessel_ipcd_up{}"], "1") << p.text;
    EXPECT_EQ(p["tessel_ipc_objects{kind=\"segment\"}"], "1");
    EXPECT_EQ(p["tessel_ipc_requests_total{op=\"create_segment\"}"], "1");

    // OpenMetrics when the client asks for it.
    r = run_program({"curl", "-sS", "--max-time", "60", "-D", "-", "-H",
                     "Accept: application/openmetrics-text; version=1.0.0", url});
    ASSERT_EQ(r.status, 0) << r.err;
    body = r.out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(r.out.substr(0, body).find("Content-Type: application/openmetrics-text"),
              std::string::npos);
    EXPECT_EQ(Parse(r.out.substr(body + 4), true)["tessel_ipcd_up{}"], "1");
}

TEST_F(MetricsTest, TheEndpointRefusesAnythingButGetMetrics) {
    StartServer({"--metrics-listen", "127.0.0.1:0"});
    int port = MetricsPort();
    ASSERT_GT(port, 0) << Log();
    struct Case {
        const char* what;
        std::string request;
        std::string status;
    };
    // Every refused request gets its own status line. A query string on /metrics is still served.
    const std::vector<Case> cases = {
        {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE", "DELETE /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"another path", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"a longer path", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"a file", "GET /../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a header without a colon", "GET /metrics HTTP/1.1\r\nbroken\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"HTTP/2", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"a request too long",
         "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"GET with a query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        std::string answer = RawHttp(port, c.request);
        EXPECT_EQ(StatusLine(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
        // Each 405 answer must also name GET as the one allowed method.
        if (c.status.find("405") != std::string::npos) {
            EXPECT_NE(answer.find("\r\nAllow: GET\r\n"), std::string::npos) << c.what;
        }
    }
    // curl's own POST, with a body.
    tsctest::RunResult r =
        run_program({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
                     "-d", "x=1", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
    EXPECT_EQ(r.out, "405") << r.err;
}

TEST_F(MetricsTest, ASilentHttpClientIsDroppedInTimeAndNeverHoldsUpTheIpcClients) {
    StartServer({"--metrics-listen", "127.0.0.1:0"});
    int port = MetricsPort();
    ASSERT_GT(port, 0) << Log();
    std::string answer;
    // This client sends nothing and waits, within RawHttp's 60-second limit, for the server to
    // answer and close.
    std::thread silent([&] { answer = RawHttp(port, ""); });
    // Meanwhile the IPC server answers its clients.
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t s = 0;
    EXPECT_EQ(tsc_creates(&s), 0);
    EXPECT_EQ(tsc_deletes(s), 0);
    silent.join();
    // The silent client is expected to get a 408 before it gives up.
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout");
    // And the next scrape is served.
    EXPECT_EQ(StatusLine(RawHttp(port, "GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(MetricsTest, MetricsListenTakesOnlyANumericAddressAndAPort) {
    // Every malformed address must exit with status 2, before any port is opened.
    for (const char* bad : {"", "abc", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                            "127.0.0.1:8x", "::1:80", "[::1]", "[::1]80", "[]:80", "[1.2.3.4]:80",
                            "example.org:80", "300.1.1.1:80"}) {
        tsctest::RunResult r = run_tessel({"ipcd", "--metrics-listen", bad});
        EXPECT_EQ(r.status, 2) << "'" << bad << "': " << r.err;
    }
    // The flag without a value is refused the same way.
    EXPECT_EQ(run_tessel({"ipcd", "--metrics-listen"}).status, 2);

    // A port in use: the server does not start, and leaves nothing behind.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 on loopback makes the kernel pick a free port. Listening on it keeps that
    // port taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    tsctest::RunResult r = run_tessel(
        {"ipcd", "--metrics-listen", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
    ::close(fd);
    // The server must fail with status 1, create no socket file and leave `ipcd status` reporting
    // 3.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot listen for metrics"), std::string::npos) << r.err;
    EXPECT_FALSE(tsctest::file_exists(host.at("run/ipcd.sock")));
    EXPECT_EQ(run_tessel({"ipcd", "status"}).status, 3);
}

// ---------- the dashboard and the alert rules ----------

TEST_F(MetricsTest, TheDashboardAndAlertRulesUseOnlyFamiliesThatExist) {
    StartServer();
    Parsed p = Metrics();
    std::set<std::string> names;
    for (const auto& [key, value] : p.samples) {
        // Family names come from the "# " type keys and from sample keys cut before the first
        // brace.
        names.insert(key.rfind("# ", 0) == 0 ? key.substr(2) : key.substr(0, key.find('{')));
    }
    // Type keys name counters without _total, while queries use the sample names, so these are
    // added by hand.
    names.insert("tessel_ipc_requests_total");  // counters also by their sample names
    names.insert("tessel_ipc_errors_total");
    names.insert("tessel_ipc_reclaimed_total");

    std::string dashboard = tsctest::read_file(kMonitoring + "tessel-dashboard.json");
    nlohmann::json json = nlohmann::json::parse(dashboard);  // throws when not JSON
    EXPECT_FALSE(json["panels"].empty());
    std::string rules = tsctest::read_file(kMonitoring + "tessel-alerts.yml");
    tsctest::RunResult yaml =
        run_program({"/usr/bin/python3", "-c",
                     "import sys, yaml\n"
                     "rules = yaml.safe_load(sys.stdin)['groups'][0]['rules']\n"
                     "print(' '.join(r['alert'] for r in rules))\n"},
                    rules);
    EXPECT_EQ(yaml.status, 0) << yaml.err;
    // The alert names must match exactly, in this order, with one newline.
    EXPECT_EQ(yaml.out, "TesselIpcTableNearlyFull TesselIpcServerDown TesselQueueFull\n");

    // Every tessel_ name in either file must be a family of the scrape. Bare "tessel_" and names
    // beginning with tessel_host are skipped.
    static const std::regex family("tessel_[a-z_]+");
    for (const std::string* text : {&dashboard, &rules}) {
        for (std::sregex_iterator it(text->begin(), text->end(), family), end; it != end; ++it) {
            std::string name = it->str();
            if (name == "tessel_" || name.rfind("tessel_host", 0) == 0) continue;
            EXPECT_TRUE(names.count(name)) << name << " is no family of `tessel metrics`";
        }
    }
}

TEST_F(MetricsTest, PromtoolAcceptsTheMetricsAndTheRules) {
    // Skipped where promtool is not installed.
    if (run_program({"sh", "-c", "command -v promtool"}).status != 0) {
        GTEST_SKIP() << "promtool is not installed";
    }
    StartServer();
    tsctest::RunResult m = run_tessel({"metrics"});
    ASSERT_EQ(m.status, 0);
    // Feeds the text format of `tessel metrics` to promtool's checker on standard input.
    tsctest::RunResult r = run_program({"promtool", "check", "metrics"}, m.out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run_program({"promtool", "check", "rules", kMonitoring + "tessel-alerts.yml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
