// Message queues in shared memory between real processes, through real IPC servers; the
// server's memory limits; mapping handles that are not handles.
//
// The second process is this test program run again with "--queue-child ROLE ARGS..."; the
// role runs before the test framework starts and reports on standard output, one line per step.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/kernel_objects.h"
#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "support/child_roles.h"
#include "support/host_root.h"
#include "support/registry_values.h"
#include "tsc_ipc.h"

namespace {

using tsctest::Say;
std::string Next(tsctest::Child& child) { return tsctest::NextLine(child); }

constexpr int kQueueSlots = 512;

// The messages of a producer and its consumer: both ends draw the same sequence.
struct Draw {
    uint64_t state;
    explicit Draw(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

struct Message {
    int32_t type;
    std::string payload;
};

Message MakeMessage(Draw& d) {
    Message m;
    m.type = static_cast<int32_t>(d.next());
    // Mostly small, now and then up to the largest payload.
    uint32_t size = d.next() % 8 == 0 ? d.next() % (TSC_QUEUE_MAX_PAYLOAD + 1) : d.next() % 200;
    m.payload.resize(size);
    for (auto& c : m.payload) c = static_cast<char>(d.next());
    return m;
}

// ---------- the child side ----------

int ChildRole(const std::vector<std::string>& a) {
    const std::string& role = a[2];
    int32_t id = a.size() > 3 ? std::atoi(a[3].c_str()) : 0;
    if (role == "hold-lock") {
        // Takes the queue's lock directly in its mapping and dies holding it.
        std::unique_ptr<host::NamedMapping> m;
        if (host::NamedMapping::Open(tsc::ipc::ObjectName(tsc::ipc::kQueuePrefix, id), m) !=
            ERROR_SUCCESS) {
            Say("no queue");
            return 1;
        }
        auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(m->data()) + 64);
        Say("locked " + std::to_string(pthread_mutex_lock(mutex)));
        for (;;) pause();
    }
    if (tsc_win_connect() != 0) {
        Say("no connection");
        return 1;
    }
    Say("connected");
    if (role == "fill") {
        // Creates queues until the server refuses, then uses the last one.
        int32_t q = 0, last = -1;
        int created = 0, rc = 0;
        while ((rc = tsc_createq(&q)) == 0) {
            last = q;
            ++created;
        }
        Say("created " + std::to_string(created) + " then " + std::to_string(rc));
        char buf[16] = {};
        int32_t type = 0, length = 0, received = 0;
        int sent = tsc_sendq(last, 42, "last queue", 10);
        int got = tsc_recvq(last, 0, &type, buf, sizeof buf, &length, 1, &received);
        bool ok = sent == 0 && got == 0 && received == 1 && type == 42 &&
                  std::string(buf, static_cast<size_t>(length)) == "last queue";
        // One message stays behind for the listing.
        Say(std::string(ok ? "used" : "failed") + " " + std::to_string(last) + " " +
            std::to_string(tsc_sendq(last, 1, "x", 1)));
    } else if (role == "produce") {
        Draw d(std::strtoull(a[5].c_str(), nullptr, 10));
        int count = std::atoi(a[4].c_str());
        int failures = 0;
        for (int i = 0; i < count; ++i) {
            Message m = MakeMessage(d);
            if (tsc_sendq(id, m.type, m.payload.data(), static_cast<int32_t>(m.payload.size())) !=
                0) {
                ++failures;
            }
        }
        Say("produced " + std::to_string(failures));
    } else if (role == "send-one") {
        Say("sending");
        Say("sent " + std::to_string(tsc_sendq(id, 5, "late", 4)));
    }
    tsc_win_disconnect();
    return 0;
}

const tsctest::ChildRoles child_roles("--queue-child", ChildRole);

std::unique_ptr<tsctest::Child> Spawn(std::vector<std::string> args, bool connects = true) {
    auto child = tsctest::SpawnSelf("--queue-child", std::move(args));
    if (connects) {
        std::string line;
        EXPECT_TRUE(child->read_line(line, 30000)) << "child did not start";
        EXPECT_EQ(line, "connected");
    }
    return child;
}

// A running IPC server of the current host root.
std::unique_ptr<tsctest::Child> StartServer() {
    auto server = std::make_unique<tsctest::Child>(std::vector<std::string>{TESSEL_BIN, "ipcd"});
    std::string line;
    EXPECT_TRUE(server->read_line(line, 30000));
    EXPECT_EQ(line, "ready");
    return server;
}

const std::string kSettings = "SOFTWARE\\Norvane\\Tessel";

class IpcQueues : public tsctest::HostTest {
  protected:
    // Starts the server (after any settings the test wrote) and connects.
    void Start() {
        server = StartServer();
        ASSERT_EQ(tsc_win_connect(), 0);
    }
    void TearDown() override {
        tsc_win_disconnect();
        if (server != nullptr) server->kill_and_wait(SIGTERM);
    }
    std::unique_ptr<tsctest::Child> server;
};

// ---------- tests ----------

// Every queue slot of a host root can be created, on two host roots at the same time, and
// the last one works; `tessel ipc ls` shows what waits in each.
TEST(IpcQueueSlots, EverySlotOfTwoHostRootsAtOnce) {
    tsctest::TempHostRoot second;
    tsctest::TempHostRoot first;  // the current host root from here on
    const std::string roots[2] = {first.path(), second.path()};
    std::unique_ptr<tsctest::Child> servers[2], fillers[2];
    for (int i = 0; i < 2; ++i) {
        setenv("TSC_HOST_ROOT", roots[i].c_str(), 1);
        servers[i] = StartServer();
    }
    for (int i = 0; i < 2; ++i) {
        setenv("TSC_HOST_ROOT", roots[i].c_str(), 1);
        fillers[i] = Spawn({"fill"});
    }
    std::string last[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(roots[i]);
        EXPECT_EQ(Next(*fillers[i]), "created " + std::to_string(kQueueSlots) + " then " +
                                         std::to_string(TSC_IPC_E_OUTOFMEMORY));
        std::string used = Next(*fillers[i]);
        EXPECT_EQ(used.rfind("used ", 0), 0u) << used;
        EXPECT_EQ(used.substr(used.size() - 2), " 0") << used;
        last[i] = used.substr(5, used.find(' ', 5) - 5);
        EXPECT_EQ(fillers[i]->wait(), 0);
    }
    for (int i = 0; i < 2; ++i) {
        setenv("TSC_HOST_ROOT", roots[i].c_str(), 1);
        auto ls = tsctest::run_tessel({"ipc", "ls"});
        ASSERT_EQ(ls.status, 0) << ls.err;
        size_t queues = 0;
        for (size_t at = 0; (at = ls.out.find("\nqueue ", at)) != std::string::npos; ++at) {
            ++queues;
        }
        EXPECT_EQ(queues, static_cast<size_t>(kQueueSlots));
        EXPECT_NE(ls.out.find("depth=0/64"), std::string::npos);
        // The message left in the last queue.
        size_t line = ls.out.find(" " + last[i] + " ");
        ASSERT_NE(line, std::string::npos) << last[i];
        EXPECT_NE(ls.out.substr(line, ls.out.find('\n', line) - line).find("depth=1/64"),
                  std::string::npos);
    }
    for (int i = 0; i < 2; ++i) {
        setenv("TSC_HOST_ROOT", roots[i].c_str(), 1);
        EXPECT_EQ(servers[i]->kill_and_wait(SIGTERM), 0);
    }
}

// Ten thousand messages of random types and sizes from another process, each whole and in
// order, through a queue that fills up now and then.
TEST_F(IpcQueues, ProducerAndConsumerExchangeTenThousandMessages) {
    Start();
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    constexpr int kCount = 10000;
    const uint64_t seed = static_cast<uint64_t>(getpid());
    auto producer =
        Spawn({"produce", std::to_string(q), std::to_string(kCount), std::to_string(seed)});
    Draw d(seed);
    std::vector<char> buffer(TSC_QUEUE_MAX_PAYLOAD);
    int wrong = 0;
    for (int i = 0; i < kCount; ++i) {
        Message want = MakeMessage(d);
        int32_t type = 0, length = -1, received = 0;
        // Now and then a look without waiting (which may find the queue empty).
        int32_t no_wait = i % 7 == 0 ? 1 : 0;
        int rc;
        do {
            rc = tsc_recvq(q, 12345, &type, buffer.data(), static_cast<int32_t>(buffer.size()),
                           &length, no_wait, &received);
        } while (rc == 0 && received == 0);
        ASSERT_EQ(rc, 0) << "message " << i;
        if (type != want.type || length != static_cast<int32_t>(want.payload.size()) ||
            std::memcmp(buffer.data(), want.payload.data(), want.payload.size()) != 0) {
            ADD_FAILURE() << "message " << i << " differs: type " << type << " length " << length
                          << ", expected type " << want.type << " length " << want.payload.size();
            if (++wrong > 5) break;
        }
    }
    EXPECT_EQ(Next(*producer), "produced 0");
    EXPECT_EQ(producer->wait(), 0);
    int32_t type, length, received = -1;
    EXPECT_EQ(tsc_recvq(q, 0, &type, buffer.data(), 16, &length, 1, &received), 0);
    EXPECT_EQ(received, 0);  // nothing more
    EXPECT_EQ(tsc_deleteq(q), 0);
}

// A process killed while it holds a queue's lock leaves the queue usable: the next locker
// (here a receiver that was waiting for the lock) carries on.
TEST_F(IpcQueues, AProcessKilledHoldingTheQueueLockLeavesItUsable) {
    Start();
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    ASSERT_EQ(tsc_sendq(q, 9, "before", 6), 0);
    auto holder = Spawn({"hold-lock", std::to_string(q)}, false);
    ASSERT_EQ(Next(*holder), "locked 0");

    std::atomic<int> rc{-1};
    int32_t type = 0, length = 0, received = 0;
    char buf[16] = {};
    std::thread receiver(
        [&] { rc = tsc_recvq(q, 0, &type, buf, sizeof buf, &length, 1, &received); });
    usleep(200000);
    EXPECT_EQ(rc.load(), -1);  // waits for the lock
    holder->kill_and_wait(SIGKILL);
    receiver.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "before");

    ASSERT_EQ(tsc_sendq(q, 10, "after", 5), 0);
    ASSERT_EQ(tsc_recvq(q, 0, &type, buf, sizeof buf, &length, 0, &received), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "after");
    EXPECT_EQ(tsc_deleteq(q), 0);
}

// The depth is a setting; a sender blocked on a full queue ends with 3 when the queue is
// deleted, and when the server goes away.
TEST_F(IpcQueues, ABlockedSenderEndsWhenTheQueueOrTheServerGoes) {
    tsctest::SetDword(kSettings, "IpcQueueDepth", 4);
    Start();
    for (bool kill_server : {false, true}) {
        SCOPED_TRACE(kill_server ? "server killed" : "queue deleted");
        int32_t q = 0;
        ASSERT_EQ(tsc_createq(&q), 0);
        for (int i = 0; i < 4; ++i) ASSERT_EQ(tsc_sendq(q, i, "m", 1), 0);
        auto sender = Spawn({"send-one", std::to_string(q)});
        EXPECT_EQ(Next(*sender), "sending");
        std::string line;
        EXPECT_FALSE(sender->read_line(line, 300)) << line;  // the queue is full
        if (kill_server) {
            EXPECT_EQ(server->kill_and_wait(SIGKILL), 128 + SIGKILL);
            server.reset();
        } else {
            ASSERT_EQ(tsc_deleteq(q), 0);
        }
        EXPECT_EQ(Next(*sender), "sent 3");
        EXPECT_EQ(sender->wait(), 0);
    }
}

// A segment and the memory of all segments and queues are limited by settings; the server
// refuses beyond them with TSC_IPC_E_OUTOFMEMORY and takes back what is deleted.
TEST_F(IpcQueues, SegmentsAndQueuesStayWithinTheMemoryLimits) {
    tsctest::SetDword(kSettings, "IpcSegmentMaxBytes", 1 << 20);
    tsctest::SetDword(kSettings, "IpcMemoryMaxMB", 2);
    tsctest::SetDword(kSettings, "IpcQueueDepth", 64);
    Start();
    int32_t a = 0, b = 0, c = 0, q = 0;
    EXPECT_EQ(tsc_createm(&a, 0x7fffffff), TSC_IPC_E_OUTOFMEMORY);
    EXPECT_EQ(tsc_createm(&a, (1 << 20) + 1), TSC_IPC_E_OUTOFMEMORY);
    ASSERT_EQ(tsc_createm(&a, 1 << 20), 0);
    ASSERT_EQ(tsc_createm(&b, 900 * 1024), 0);
    // About 260 KB for a queue of 64 messages: no room left.
    EXPECT_EQ(tsc_createq(&q), TSC_IPC_E_OUTOFMEMORY);
    EXPECT_EQ(tsc_createm(&c, 200 * 1024), TSC_IPC_E_OUTOFMEMORY);
    ASSERT_EQ(tsc_deletem(b), 0);
    ASSERT_EQ(tsc_createq(&q), 0);
    ASSERT_EQ(tsc_createm(&c, 200 * 1024), 0);
    void* p = nullptr;
    ASSERT_EQ(tsc_attachm(c, &p), 0);
    static_cast<char*>(p)[200 * 1024 - 1] = 1;  // the memory is there
    EXPECT_EQ(tsc_detachm(p), 0);
    EXPECT_EQ(tsc_deletem(a), 0);
    EXPECT_EQ(tsc_deletem(c), 0);
    EXPECT_EQ(tsc_deleteq(q), 0);
}

TEST_F(IpcQueues, TheDefaultLimitRefusesAHugeSegment) {
    Start();
    int32_t id = 0;
    EXPECT_EQ(tsc_createm(&id, 0x7fffffff), TSC_IPC_E_OUTOFMEMORY);
    ASSERT_EQ(tsc_createm(&id, 4096), 0);
    EXPECT_EQ(tsc_deletem(id), 0);
}

// Anything but a live mapping handle makes the view call fail with ERROR_INVALID_HANDLE.
TEST_F(IpcQueues, ABadMappingHandleIsRefused) {
    Start();
    int not_a_handle = 0;
    volatile uintptr_t gone = 0;  // the address of a handle that no longer exists
    {
        tsc::ipc::MappingHandle closed;
        gone = reinterpret_cast<uintptr_t>(&closed);
    }
    const auto freed = reinterpret_cast<HANDLE>(gone);
    for (HANDLE h : {reinterpret_cast<HANDLE>(-1), static_cast<HANDLE>(nullptr),
                     static_cast<HANDLE>(&not_a_handle), freed, reinterpret_cast<HANDLE>(0x10)}) {
        host::SetLastError(0);
        EXPECT_EQ(TSLMapViewOfFileEx(h, FILE_MAP_ALL_ACCESS, 0, 0, 4096), nullptr) << h;
        EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << h;
    }
    // A live handle still works.
    int32_t id = 0;
    ASSERT_EQ(tsc_createm(&id, 4096), 0);
    tsc::ipc::MappingHandle handle;
    std::string name = tsc::ipc::ObjectName(tsc::ipc::kSegmentPrefix, id);
    ASSERT_EQ(host::NamedMapping::Open(name, handle.mapping), ERROR_SUCCESS);
    void* view = TSLMapViewOfFileEx(&handle, FILE_MAP_ALL_ACCESS, 0, 0, 4096);
    ASSERT_NE(view, nullptr);
    for (const auto& v : handle.views) EXPECT_TRUE(host::UnmapView(v));
    EXPECT_EQ(tsc_deletem(id), 0);
}

}  // namespace
