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
#include <chrono>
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

// Fields of a queue's mapping (see platform/message_queue.h).
constexpr size_t kMagicAt = 0, kVersionAt = 4, kDepthAt = 8, kMaxPayloadAt = 12, kSlotSizeAt = 16,
                 kHeadAt = 24, kTailAt = 28, kLockAt = 64, kSlotsAt = 256;
uint32_t* Field(void* data, size_t at) {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(data) + at);
}
uint32_t* LockWord(void* data) { return Field(data, kLockAt); }

// ---------- the child side ----------

int ChildRole(const std::vector<std::string>& a) {
    const std::string& role = a[2];
    int32_t id = a.size() > 3 ? std::atoi(a[3].c_str()) : 0;
    if (role == "hold-lock") {
        // Takes the queue's lock directly in its mapping (the lock word names the holding
        // thread) and keeps it until killed.
        std::unique_ptr<host::NamedMapping> m;
        if (host::NamedMapping::Open(tsc::ipc::ObjectName(tsc::ipc::kQueuePrefix, id), m) !=
            ERROR_SUCCESS) {
            Say("no queue");
            return 1;
        }
        std::atomic_ref<uint32_t> word(*LockWord(m->data()));
        uint32_t expected = 0;
        bool locked = word.compare_exchange_strong(expected, static_cast<uint32_t>(gettid()));
        Say(std::string("locked ") + (locked ? "0" : "busy"));
        for (;;) pause();
    }
    if (role == "use-fresh") {
        // A process that opens the queue for the first time: one send and one receive.
        if (tsc_win_connect() != 0) {
            Say("no connection");
            return 1;
        }
        char buf[64];
        int32_t type = 0, length = 0, received = 0;
        int sent = tsc_sendq(id, 1, "fresh", 5);
        int got = tsc_recvq(id, 0, &type, buf, sizeof buf, &length, 1, &received);
        Say("fresh " + std::to_string(sent) + " " + std::to_string(got));
        tsc_win_disconnect();
        return 0;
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

// The queue's lock is never waited for without bound: a holder that is stopped makes a
// receive without waiting answer 5 at once (a waiting one keeps waiting), and a lock word that
// names a thread that has ended (killed, collected or not yet), no thread at all, or the
// caller itself is taken over.
TEST_F(IpcQueues, TheQueueLockIsBoundedAndTakenOverFromThreadsThatAreGone) {
    Start();
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    std::unique_ptr<host::NamedMapping> mapping;
    ASSERT_EQ(host::NamedMapping::Open(tsc::ipc::ObjectName(tsc::ipc::kQueuePrefix, q), mapping),
              ERROR_SUCCESS);
    std::atomic_ref<uint32_t> word(*LockWord(mapping->data()));
    int sent = 0, taken = 0;
    auto send = [&] { ASSERT_EQ(tsc_sendq(q, ++sent, "m", 1), 0); };
    // Takes the next message without waiting; its type must be the next one sent.
    auto take_now = [&]() -> int {
        int32_t type = 0, length = 0, received = 0;
        char buf[8];
        int rc = tsc_recvq(q, 0, &type, buf, sizeof buf, &length, 1, &received);
        if (rc == 0 && received == 1) {
            EXPECT_EQ(type, ++taken);
        }
        return rc == 0 && received == 0 ? -1 : rc;
    };

    // A stopped holder: no-wait answers 5 promptly; a waiting receiver waits, and gets its
    // message once the holder is killed (its zombie not yet collected).
    send();
    auto holder = Spawn({"hold-lock", std::to_string(q)}, false);
    ASSERT_EQ(Next(*holder), "locked 0");
    ASSERT_EQ(::kill(holder->pid(), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(take_now(), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::atomic<int> rc{-1};
    int32_t type = 0, length = 0, received = 0;
    char buf[8];
    std::thread receiver(
        [&] { rc = tsc_recvq(q, 0, &type, buf, sizeof buf, &length, 0, &received); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(rc.load(), -1);  // still waiting
    ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
    receiver.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(type, ++taken);
    EXPECT_EQ(holder->wait(), 128 + SIGKILL);

    // A holder killed and collected.
    send();
    holder = Spawn({"hold-lock", std::to_string(q)}, false);
    ASSERT_EQ(Next(*holder), "locked 0");
    EXPECT_EQ(holder->kill_and_wait(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(take_now(), 0);

    // Forged words: no such thread (waiters bit set), and the calling thread itself.
    for (uint32_t forged : {0x3ffffff0u | 0x80000000u, static_cast<uint32_t>(gettid())}) {
        SCOPED_TRACE(forged);
        send();
        word.store(forged);
        EXPECT_EQ(take_now(), 0);
        EXPECT_EQ(word.load(), 0u);
    }
    EXPECT_EQ(take_now(), -1);  // nothing more
    EXPECT_EQ(tsc_deleteq(q), 0);
}

// A queue whose memory another process damaged gives clean errors, never a crash, a read past
// a slot or made-up messages, and goes on working. The layout (depth, slot size, largest
// payload) is copied when a process opens the queue: a handle already open keeps working,
// a process that opens it afterwards is refused (3).
TEST_F(IpcQueues, ADamagedQueueGivesCleanErrorsAndGoesOn) {
    Start();
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    std::unique_ptr<host::NamedMapping> mapping;
    ASSERT_EQ(host::NamedMapping::Open(tsc::ipc::ObjectName(tsc::ipc::kQueuePrefix, q), mapping),
              ERROR_SUCCESS);
    void* data = mapping->data();
    std::vector<char> buf(65536 + 64);
    int32_t type = 0, length = 0, received = 0;
    auto recv_now = [&] {
        received = -1;
        return tsc_recvq(q, 0, &type, buf.data(), static_cast<int32_t>(buf.size()), &length, 1,
                         &received);
    };
    // Opens the queue in this process (the handle stays cached).
    ASSERT_EQ(tsc_sendq(q, 1, "open", 4), 0);
    ASSERT_EQ(recv_now(), 0);

    struct Layout {
        const char* what;
        size_t at;
        uint32_t value;
    } layouts[] = {
        {"depth 0", kDepthAt, 0},
        {"depth huge", kDepthAt, 0xffffffffu},
        {"slot size 0", kSlotSizeAt, 0},
        {"slot size huge", kSlotSizeAt, 1u << 30},
        {"payload 65536", kMaxPayloadAt, 65536},
        {"magic", kMagicAt, 0},
        {"version", kVersionAt, 99},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        uint32_t kept = *Field(data, l.at);
        *Field(data, l.at) = l.value;
        // The open handle uses its copy of the layout.
        EXPECT_EQ(tsc_sendq(q, 2, "still", 5), 0);
        EXPECT_EQ(recv_now(), 0);
        EXPECT_EQ(received, 1);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(length)), "still");
        // A process that opens the queue now is refused.
        auto fresh = Spawn({"use-fresh", std::to_string(q)}, false);
        EXPECT_EQ(Next(*fresh), "fresh 3 3");
        EXPECT_EQ(fresh->wait(), 0);
        *Field(data, l.at) = kept;
    }

    // A message whose length is beyond the slot: 3, the message dropped, the next one taken.
    ASSERT_EQ(tsc_sendq(q, 3, "bad", 3), 0);
    ASSERT_EQ(tsc_sendq(q, 4, "good", 4), 0);
    uint32_t head = *Field(data, kHeadAt);
    uint32_t depth = 64, slot_size = *Field(data, kSlotSizeAt);
    *Field(data, kSlotsAt + (head % depth) * slot_size + 4) = 65536;
    EXPECT_EQ(recv_now(), 3);
    EXPECT_EQ(recv_now(), 0);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(length)), "good");

    // Head and tail out of range: 3 once, then an empty queue that works (no endless stream
    // of made-up messages).
    struct Ring {
        const char* what;
        uint32_t head_delta;
        uint32_t tail_delta;
        bool send;  // the damage is met by a send (else by a receive)
    } rings[] = {
        {"tail 2^30 ahead", 0, 1u << 30, false},
        {"head ahead of tail", 5, 0, false},
        {"tail 2^30 ahead, met by a send", 0, 1u << 30, true},
    };
    for (const Ring& r : rings) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(tsc_sendq(q, 5, "lost", 4), 0);
        *Field(data, kHeadAt) += r.head_delta;
        *Field(data, kTailAt) += r.tail_delta;
        if (r.send) {
            EXPECT_EQ(tsc_sendq(q, 6, "x", 1), 3);
        } else {
            EXPECT_EQ(recv_now(), 3);
        }
        EXPECT_EQ(recv_now(), 0);
        EXPECT_EQ(received, 0);
        EXPECT_EQ(tsc_sendq(q, 7, "after", 5), 0);
        EXPECT_EQ(recv_now(), 0);
        EXPECT_EQ(received, 1);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(length)), "after");
    }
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
