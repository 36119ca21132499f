// The IPC server under stress and abuse, and its control commands: a server out of
// descriptors, restarted, stopped by a signal, starved of its table lock or handed a table file
// cut short; `tessel ipcd stop` and `tessel ipcd status`; the log on standard error.
//
// Every server runs as a real process whose standard error goes to a file of the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "runtime/ipc_protocol.h"
#include "runtime/ipc_table.h"
#include "support/host_root.h"
#include "tsc_ipc.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits up to 20 s for a condition.
template <typename Condition>
bool Eventually(Condition condition) {
    auto start = Clock::now();
    while (!condition()) {
        if (SecondsSince(start) > 20) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// CPU time (user + system) of a process, in clock ticks.
long CpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// Whether a process runs (a zombie does not).
bool Running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A client speaking the protocol itself, without the library (and without mapping the table).
class RawClient {
  public:
    // Connects without waiting: false when the server's backlog is full or nobody listens.
    bool Connect() {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = tsc::ipc::SocketPath();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    void Send(int32_t code, int32_t arg = 0) {
        tsc::ipc::Request request{code, code == tsc::ipc::kHello ? 0 : client_, arg};
        uint8_t out[tsc::ipc::kMaxRequestSize];
        size_t n = tsc::ipc::EncodeRequest(request, out);
        ASSERT_EQ(::send(fd_, out, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    }
    // The reply's first field; INT32_MIN when none came within 20 s.
    int32_t Receive() {
        uint8_t in[64];
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = ::recv(fd_, in, sizeof in, 0);
            tsc::ipc::Reply reply;
            if (n > 0 && tsc::ipc::DecodeReply(in, static_cast<size_t>(n), &reply)) {
                return reply.first;
            }
            if (n >= 0 || errno != EAGAIN) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return INT32_MIN;
    }
    int32_t Call(int32_t code, int32_t arg = 0) {
        Send(code, arg);
        return Receive();
    }
    bool Hello() {
        client_ = Call(tsc::ipc::kHello);
        return client_ >= 100;
    }
    // Waits up to 20 s until a reply is there to read, without reading it.
    bool ReplyWaiting() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 20000) == 1;
    }

  private:
    int fd_ = -1;
    int32_t client_ = -1;
};

class IpcdTest : public tsctest::HostTest {
  protected:
    void TearDown() override {
        tsc_win_disconnect();
        StopServer();
    }
    // Starts `tessel ipcd ARGS` behind the given command prefix (such as prlimit), with
    // standard error going to the log file.
    void StartServer(std::vector<std::string> prefix = {}, std::vector<std::string> args = {}) {
        std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>>\"$0\"", log_path()};
        argv.insert(argv.end(), prefix.begin(), prefix.end());
        argv.push_back(TESSEL_BIN);
        argv.push_back("ipcd");
        argv.insert(argv.end(), args.begin(), args.end());
        server = std::make_unique<tsctest::Child>(argv);
        std::string line;
        ASSERT_TRUE(server->read_line(line)) << Log();
        ASSERT_EQ(line, "ready") << Log();
    }
    void StopServer() {
        if (server == nullptr) return;
        ::kill(server->pid(), SIGCONT);
        EXPECT_EQ(server->kill_and_wait(SIGTERM), 0) << Log();
        server.reset();
    }
    std::string log_path() const { return host.at("ipcd.log"); }
    std::string Log() const { return tsctest::read_file(log_path()); }
    bool Logged(const std::string& text) const {
        return Eventually([&] { return Log().find(text) != std::string::npos; });
    }

    std::unique_ptr<tsctest::Child> server;
};

// ---------- descriptors, restarts, stopped servers, the table lock ----------

TEST_F(IpcdTest, OutOfDescriptorsTheServerRefusesNewClientsAndServesTheOthers) {
    StartServer({"prlimit", "--nofile=64:64", "--"});
    ASSERT_EQ(tsc_win_connect(), 0);

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 100; ++i) {
        auto c = std::make_unique<RawClient>();
        for (int attempt = 0; attempt < 50 && !c->Connect(); ++attempt) {
            c = std::make_unique<RawClient>();  // backlog full: give the server a moment
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        idle.push_back(std::move(c));
    }
    EXPECT_TRUE(Logged("ipcd: warning: out of descriptors (limit 64")) << Log();

    // Idle while the refused clients are gone and the others say nothing: well under half of
    // one core over two seconds (a server spinning on its listening socket uses all of it).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = CpuTicks(server->pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long used = CpuTicks(server->pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK)) << "ticks used in 2 s: " << used;

    // The connected client is still served, objects included.
    int32_t s = 0, q = 0;
    EXPECT_EQ(tsc_creates(&s), 0);
    EXPECT_EQ(tsc_createq(&q), 0);
    EXPECT_EQ(tsc_deletes(s), 0);
    EXPECT_EQ(tsc_deleteq(q), 0);

    // Once the idle clients leave, new ones get in again.
    idle.clear();
    EXPECT_TRUE(Eventually([] {
        RawClient c;
        return c.Connect() && c.Hello();
    }));
}

TEST_F(IpcdTest, ConnectAfterARestartGivesAWorkingConnection) {
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t m = 0, s = 0;
    ASSERT_EQ(tsc_createm(&m, 64), 0);
    void* p = nullptr;
    ASSERT_EQ(tsc_attachm(m, &p), 0);
    std::strcpy(static_cast<char*>(p), "kept");
    ASSERT_EQ(tsc_creates(&s), 0);

    StopServer();
    EXPECT_EQ(tsc_creates(&s), 3);
    EXPECT_EQ(tsc_win_connect(), 3);  // nobody there yet
    EXPECT_EQ(tsc_win.connected, 0);

    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    EXPECT_EQ(tsc_win.server_pid, server->pid());
    EXPECT_EQ(tsc_kill(tsc_win.client_id), 0);
    int32_t s2 = 0, q = 0;
    EXPECT_EQ(tsc_creates(&s2), 0);
    EXPECT_EQ(tsc_locks(s2), 0);
    EXPECT_EQ(tsc_unlocks(s2), 0);
    EXPECT_EQ(tsc_createq(&q), 0);
    EXPECT_EQ(tsc_sendq(q, 7, "x", 1), 0);
    // The segment attached before stays mapped until detached.
    EXPECT_STREQ(static_cast<char*>(p), "kept");
    EXPECT_EQ(tsc_detachm(p), 0);

    // A second restart, without any failed call in between.
    StopServer();
    StartServer();
    EXPECT_TRUE(Eventually([] { return tsc_win_connect() == 0 && tsc_creates(nullptr) == 0; }));
}

// A segment's name is the server's: it goes with the delete, or with the next server when the
// server was killed, while the views of attached processes keep the memory.
TEST_F(IpcdTest, SegmentNamesGoWithTheDeleteOrWithAKilledServer) {
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t deleted = 0, orphaned = 0;
    ASSERT_EQ(tsc_createm(&deleted, 4096), 0);
    ASSERT_EQ(tsc_createm(&orphaned, 4096), 0);
    void* p = nullptr;
    void* q = nullptr;
    ASSERT_EQ(tsc_attachm(deleted, &p), 0);
    ASSERT_EQ(tsc_attachm(orphaned, &q), 0);
    std::strcpy(static_cast<char*>(p), "deleted");
    std::strcpy(static_cast<char*>(q), "orphaned");
    auto file = [](int32_t id) {
        return host::KernelObjectPath(tsc::ipc::ObjectName(tsc::ipc::kSegmentPrefix, id));
    };
    ASSERT_TRUE(tsctest::file_exists(file(deleted)));

    EXPECT_EQ(tsc_deletem(deleted), 0);
    EXPECT_FALSE(tsctest::file_exists(file(deleted)));
    EXPECT_STREQ(static_cast<char*>(p), "deleted");

    ASSERT_EQ(server->kill_and_wait(SIGKILL), 128 + SIGKILL);
    server.reset();
    EXPECT_TRUE(tsctest::file_exists(file(orphaned)));  // nobody was there to remove it
    StartServer();
    EXPECT_FALSE(tsctest::file_exists(file(orphaned)));
    EXPECT_STREQ(static_cast<char*>(q), "orphaned");
    EXPECT_EQ(tsc_detachm(p), 0);
    EXPECT_EQ(tsc_detachm(q), 0);
}

TEST_F(IpcdTest, AStoppedServerMakesConnectAndRequestsFailInBoundedTime) {
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);

    auto start = Clock::now();
    int32_t id = 0;
    EXPECT_EQ(tsc_creates(&id), 3);
    EXPECT_LT(SecondsSince(start), 30);

    start = Clock::now();
    EXPECT_EQ(tsc_win_connect(), 3);
    EXPECT_LT(SecondsSince(start), 25);  // the greeting's wait is bounded

    ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
    EXPECT_TRUE(Eventually([] { return tsc_win_connect() == 0; }));
    EXPECT_EQ(tsc_creates(&id), 0);
}

TEST_F(IpcdTest, AClientKeepingTheTableLockDoesNotStallTheServer) {
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);

    std::unique_ptr<host::NamedMutex> lock;
    ASSERT_EQ(host::NamedMutex::Open(tsc::ipc::kTableLockName, lock), 0u);
    ASSERT_EQ(lock->Wait(0), WAIT_OBJECT_0);

    // Requests that change the table fail with the server's time-out code; after the first
    // wait each is answered at once (unbounded, 20 requests took 100 s).
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        int32_t s = 0;
        EXPECT_EQ(tsc_creates(&s), TSC_IPC_E_TIMEOUT);
    }
    EXPECT_LT(SecondsSince(start), 10);
    // Requests that need no lock are served as usual.
    EXPECT_EQ(tsc_sendq(q, 1, "y", 1), 0);
    EXPECT_TRUE(
        Logged("ipcd: warning: the IPC table lock is held by process " + std::to_string(getpid())))
        << Log();

    ASSERT_TRUE(lock->Release());
    int32_t s = 0;
    EXPECT_TRUE(Eventually([&] { return tsc_creates(&s) == 0; }));
    EXPECT_TRUE(Logged("ipcd: info: the IPC table lock is free again")) << Log();
}

// Slots of a region in use, as the table shows them to this (connected) process.
int InUse(int kind) {
    const void* regions = static_cast<const char*>(tsc_win.table_view) + tsc::ipc::kRegionsOffset;
    const tsc::ipc::Region& r = *tsc::ipc::FindRegion(kind);
    int n = 0;
    for (uint32_t i = 0; i < r.slots; ++i) n += tsc::ipc::IsFree(regions, r, i) ? 0 : 1;
    return n;
}

// A client that ends before it reads the reply to its create (killed while it waits) leaves
// nothing: the object is deleted and the table is as before. One that read its reply keeps
// its object.
TEST_F(IpcdTest, AnObjectWhoseCreatorNeverReadItsIdentifierIsDeleted) {
    StartServer({}, {"--log-level", "debug"});
    ASSERT_EQ(tsc_win_connect(), 0);
    auto busy = [] {
        return std::vector<int>{InUse(TSC_IPC_QUEUE), InUse(TSC_IPC_SEMAPHORE),
                                InUse(TSC_IPC_SEGMENT)};
    };
    const auto before = busy();
    const std::string directory = host::KernelObjectDirectory();
    auto objects = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(directory)) n += e.exists();
        return n;
    };
    const size_t files = objects();
    struct Case {
        const char* what;
        int32_t code;
        int32_t arg;
        bool reply_sent;  // the server has answered before the client goes
    } cases[] = {
        {"queue", tsc::ipc::kCreateQueue, 0, true},
        {"semaphore", tsc::ipc::kCreateSemaphore, 0, true},
        {"segment", tsc::ipc::kCreateSegment, 4096, true},
        {"queue, client gone first", tsc::ipc::kCreateQueue, 0, false},
        {"segment, client gone first", tsc::ipc::kCreateSegment, 4096, false},
    };
    auto count = [&](const std::string& text) {
        std::string log = Log();
        int n = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::string undone_line = "its creator ended before it learnt the identifier";
    const std::string left_line = "client pid " + std::to_string(getpid()) + " left";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int undone = count(undone_line);
        {
            RawClient client;
            ASSERT_TRUE(client.Connect());
            ASSERT_TRUE(client.Hello());
            client.Send(c.code, c.arg);
            // Either the reply waits unread, or the server finds the client gone when it
            // answers.
            if (c.reply_sent) {
                ASSERT_TRUE(client.ReplyWaiting());
            }
        }
        EXPECT_TRUE(Eventually([&] { return count(undone_line) == undone + 1; })) << Log();
        EXPECT_TRUE(Eventually([&] { return busy() == before && objects() == files; })) << Log();
    }
    // A client that read its reply keeps the object, also when it ends at once.
    const int left = count(left_line);
    int32_t kept = 0;
    {
        RawClient client;
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(client.Hello());
        kept = client.Call(tsc::ipc::kCreateSemaphore);
        ASSERT_GE(kept, 100);
    }
    EXPECT_TRUE(Eventually([&] { return count(left_line) == left + 1; })) << Log();
    const int undone = count(undone_line);
    EXPECT_EQ(tsc_locks(kept), 0);
    EXPECT_EQ(tsc_unlocks(kept), 0);
    EXPECT_EQ(tsc_deletes(kept), 0);
    EXPECT_EQ(count(undone_line), undone);
}

// ---------- table files cut short ----------

TEST_F(IpcdTest, TableFilesCutShortAreRestored) {
    StartServer();
    RawClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Hello());
    int32_t first = client.Call(tsc::ipc::kCreateSemaphore);
    ASSERT_GE(first, 100);
    std::string table = host::KernelObjectPath(tsc::ipc::kTableName);
    std::string lock = host::KernelObjectPath(tsc::ipc::kTableLockName);
    struct stat st;
    ASSERT_EQ(stat(table.c_str(), &st), 0);
    const off_t table_size = st.st_size;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    const off_t lock_size = st.st_size;

    struct Case {
        const char* what;
        std::string path;
        off_t cut_to;
        off_t full;
        bool while_stopped;  // the server finds out by touching the lost pages
    } cases[] = {
        {"table cut while serving", table, 0, table_size, false},
        {"table cut while stopped", table, 100, table_size, true},
        {"lock cut while stopped", lock, 0, lock_size, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.while_stopped) {
            ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
        }
        ASSERT_EQ(truncate(c.path.c_str(), c.cut_to), 0);
        if (c.while_stopped) {
            client.Send(tsc::ipc::kCreateSemaphore);
            ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
            EXPECT_GE(client.Receive(), 100) << Log();
        }
        EXPECT_TRUE(Eventually([&] {
            struct stat now;
            return stat(c.path.c_str(), &now) == 0 && now.st_size == c.full;
        }));
        EXPECT_TRUE(Running(server->pid())) << Log();
        EXPECT_GE(client.Call(tsc::ipc::kCreateSemaphore), 100);
    }
    EXPECT_TRUE(Logged("restored")) << Log();

    // The table is whole again for every process: the first semaphore is still listed.
    auto ls = tsctest::run_tessel({"ipc", "ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    bool listed = false;
    std::istringstream lines(ls.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, id;
        words >> kind >> id;
        listed = listed || (kind == "semaphore" && id == std::to_string(first));
    }
    EXPECT_TRUE(listed) << ls.out;
    ASSERT_EQ(tsc_win_connect(), 0);
    EXPECT_EQ(tsc_locks(first), 0);
    EXPECT_EQ(tsc_unlocks(first), 0);
}

TEST_F(IpcdTest, ADamagedTableLeftByAnEarlierServerIsReplaced) {
    StartServer();
    // Somebody keeps the table when the server dies, and the file is cut short meanwhile.
    tsctest::Child holder({TESSEL_BIN, "host", "hold", tsc::ipc::kTableName});
    std::string line;
    ASSERT_TRUE(holder.read_line(line));
    ASSERT_EQ(server->kill_and_wait(SIGKILL), 128 + SIGKILL);
    server.reset();
    ASSERT_EQ(truncate(host::KernelObjectPath(tsc::ipc::kTableName).c_str(), 10), 0);

    StartServer();
    EXPECT_TRUE(Logged("is damaged or too small")) << Log();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t s = 0;
    EXPECT_EQ(tsc_creates(&s), 0);
    EXPECT_EQ(holder.kill_and_wait(SIGTERM), 0);
}

// ---------- the group is the trust boundary ----------

TEST_F(IpcdTest, AnyMemberOfTheHostRootsGroupMayDelete) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(chmod(host.path().c_str(), 0770), 0);
    struct stat st;
    ASSERT_EQ(stat(host.path().c_str(), &st), 0);
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    int32_t mine = 0, kept = 0;
    ASSERT_EQ(tsc_creates(&mine), 0);
    ASSERT_EQ(tsc_creates(&kept), 0);

    auto as_nobody = [&](const std::string& groups, int32_t id) {
        return tsctest::run_program({"setpriv", "--reuid=65534", "--regid=65534", groups,
                                     TESSEL_BIN, "ipc", "rm", std::to_string(id), "--kind",
                                     "semaphore"});
    };
    // A member through a supplementary group.
    auto member = as_nobody("--groups=" + std::to_string(st.st_gid), mine);
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_EQ(tsc_locks(mine), 5);
    // Somebody outside the group.
    auto outsider = as_nobody("--clear-groups", kept);
    EXPECT_EQ(outsider.status, 1) << outsider.err;
    EXPECT_EQ(tsc_locks(kept), 0);
    EXPECT_EQ(tsc_unlocks(kept), 0);
}

// ---------- stop, status and the log ----------

TEST_F(IpcdTest, StopAndStatusFollowTheServiceConventions) {
    auto status = tsctest::run_tessel({"ipcd", "status"});
    EXPECT_EQ(status.status, 3) << status.err;
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "status", "--json"}).out, "{\"running\":false}\n");

    auto start = tsctest::run_tessel({"ipcd", "--daemon"});
    ASSERT_EQ(start.status, 0) << start.err;
    int pid = std::atoi(tsctest::read_file(tsc::ipc::PidFilePath()).c_str());
    ASSERT_GT(pid, 1);
    status = tsctest::run_tessel({"ipcd", "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, std::to_string(pid) + "\n");
    status = tsctest::run_tessel({"ipcd", "status", "--json"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "{\"running\":true,\"pid\":" + std::to_string(pid) + "}\n");

    auto stop = tsctest::run_tessel({"ipcd", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(Eventually([&] { return !Running(pid); }));
    EXPECT_FALSE(tsctest::file_exists(tsc::ipc::PidFilePath()));
    stop = tsctest::run_tessel({"ipcd", "stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_NE(stop.err.find("no IPC server runs"), std::string::npos) << stop.err;
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "status"}).status, 3);

    // A pid file that names some other process: neither running nor to be stopped.
    tsctest::Child other({"sleep", "60"});
    tsctest::write_file(tsc::ipc::PidFilePath(), std::to_string(other.pid()) + "\n");
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "status"}).status, 3);
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "stop"}).status, 0);
    EXPECT_TRUE(Running(other.pid()));

    // A stopped (SIGSTOP) server still stops.
    StartServer();
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    stop = tsctest::run_tessel({"ipcd", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(server->wait(), 0);
    server.reset();
    EXPECT_TRUE(Logged("ipcd: info: stopping on")) << Log();

    // Failures: exit 1 with the reason, as JSON under --json; usage errors exit 2.
    setenv("TSC_HOST_ROOT", host.at("missing").c_str(), 1);
    status = tsctest::run_tessel({"ipcd", "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.err.find("no host root at"), std::string::npos) << status.err;
    status = tsctest::run_tessel({"ipcd", "status", "--json"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err.rfind("{\"error\":\"ipcd: no host root at ", 0), 0u) << status.err;
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "stop"}).status, 1);
    setenv("TSC_HOST_ROOT", host.path().c_str(), 1);
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(host.path().c_str(), 0700), 0);
        auto denied = tsctest::run_program({"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", TESSEL_BIN, "ipcd", "status"});
        EXPECT_EQ(denied.status, 1);
        EXPECT_NE(denied.err.find("permission denied"), std::string::npos) << denied.err;
    }
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "status", "--bogus"}).status, 2);
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "stop", "--timeout", "0"}).status, 2);
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "--log-level", "loud"}).status, 2);
}

TEST_F(IpcdTest, TheLogHasLevels) {
    struct Case {
        std::vector<std::string> args;
        const char* env;
        bool info;
        bool debug;
    } cases[] = {
        {{}, nullptr, true, false},
        {{"--log-level", "debug"}, nullptr, true, true},
        {{}, "warning", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "args");
        unlink(log_path().c_str());
        if (c.env != nullptr) setenv("TSC_LOG_LEVEL", c.env, 1);
        StartServer({}, c.args);
        unsetenv("TSC_LOG_LEVEL");
        ASSERT_EQ(tsc_win_connect(), 0);
        tsc_win_disconnect();
        StopServer();
        std::string log = Log();
        EXPECT_EQ(log.find("ipcd: info: serving ") != std::string::npos, c.info) << log;
        EXPECT_EQ(log.find("ipcd: debug: client pid ") != std::string::npos, c.debug) << log;
        for (std::istringstream lines(log); std::getline(lines, log);) {
            EXPECT_EQ(log.rfind("ipcd: ", 0), 0u) << log;
        }
    }
}

}  // namespace
