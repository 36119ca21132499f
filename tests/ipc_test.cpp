// Segments, queues and semaphores between real processes, through a real IPC server.
//
// The second process is this test program run again with "--ipc-child ROLE ARGS..."; the role
// runs before the test framework starts and reports on standard output, one line per step.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "runtime/ipc_client.h"
#include "runtime/ipc_table.h"
#include "support/child_roles.h"
#include "support/host_root.h"
#include "tsc_ipc.h"

namespace {

using tsctest::Say;
using tsctest::WaitForStdinToClose;
std::string Next(tsctest::Child& child) { return tsctest::NextLine(child); }

// ---------- the child side ----------

int ChildRole(const std::vector<std::string>& a) {
    const std::string& role = a[2];
    int32_t id = a.size() > 3 ? std::atoi(a[3].c_str()) : 0;
    if (tsc_win_connect() != 0) {
        Say("no connection");
        return 1;
    }
    Say("connected " + std::to_string(tsc_win.client_id));
    if (role == "read-segment" || role == "write-segment") {
        void* p = nullptr;
        int rc = tsc_attachm(id, &p);
        Say("attach " + std::to_string(rc));
        if (rc != 0) return 1;
        if (role == "read-segment") {
            Say(std::string(static_cast<char*>(p)));
        } else {
            std::strcpy(static_cast<char*>(p), a[4].c_str());
        }
        Say("again " + std::to_string(tsc_attachm(id, &p)));
        Say("detach " + std::to_string(tsc_detachm(p)));
    } else if (role == "send") {
        int32_t type = std::atoi(a[4].c_str());
        for (size_t i = 5; i < a.size(); ++i) {
            int rc = tsc_sendq(id, type, a[i].data(), static_cast<int32_t>(a[i].size()));
            Say("sent " + std::to_string(rc));
        }
    } else if (role == "receive") {
        char buf[64];
        int32_t type = 0, length = 0, received = 0;
        Say("waiting");
        int rc = tsc_recvq(id, 0, &type, buf, sizeof buf, &length, 0, &received);
        Say("received " + std::to_string(rc) + " " + std::to_string(received));
    } else if (role == "lock") {
        Say("waiting");
        Say("locked " + std::to_string(tsc_locks(id)));
        if (a.size() > 4 && a[4] == "die") _exit(0);  // ends holding it
        WaitForStdinToClose();
        Say("unlocked " + std::to_string(tsc_unlocks(id)));
    } else if (role == "idle") {
        WaitForStdinToClose();
    } else if (role == "hold-deleted") {
        // Holds a queue (read and write handles) and a semaphore (locked) that it has deleted.
        int32_t q = 0, sem = 0, type = 0, length = 0, received = 0;
        char buf[8];
        bool ok = tsc_createq(&q) == 0 && tsc_creates(&sem) == 0 && tsc_sendq(q, 1, "x", 1) == 0 &&
                  tsc_recvq(q, 0, &type, buf, sizeof buf, &length, 1, &received) == 0 &&
                  tsc_locks(sem) == 0 && tsc_deleteq(q) == 0 && tsc_deletes(sem) == 0;
        Say(ok ? "held " + std::to_string(tsc_win.client_id) + " " + std::to_string(q) + " " +
                     std::to_string(sem)
               : std::string("failed"));
        WaitForStdinToClose();
    } else if (role == "hold-across-restart") {
        // Locks, and once told (standard input closed) unlocks, after a reconnection when
        // asked; then stays until killed.
        Say("locked " + std::to_string(tsc_locks(id)));
        WaitForStdinToClose();
        if (a[4] == "reconnect") Say("reconnect " + std::to_string(tsc_win_connect()));
        Say("unlocked " + std::to_string(tsc_unlocks(id)));
        for (;;) pause();
    }
    tsc_win_disconnect();
    return 0;
}

const tsctest::ChildRoles child_roles("--ipc-child", ChildRole);

std::unique_ptr<tsctest::Child> Spawn(std::vector<std::string> args) {
    auto child = tsctest::SpawnSelf("--ipc-child", std::move(args));
    std::string line;
    EXPECT_TRUE(child->read_line(line)) << "child did not start";
    EXPECT_EQ(line.rfind("connected ", 0), 0u) << line;
    return child;
}

// ---------- the parent side ----------

using Clock = std::chrono::steady_clock;

// Waits up to 20 s for a condition.
template <typename Condition>
bool Eventually(Condition condition) {
    auto start = Clock::now();
    while (!condition()) {
        if (Clock::now() - start > std::chrono::seconds(20)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The objects in the host root's object directory, sorted (none when it does not exist).
std::vector<std::string> ObjectFiles() {
    std::vector<std::string> files;
    std::string dir = host::KernelObjectDirectory();
    if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // Dot files are the directory's own records (its host root, the sweep's stamp).
            if (e->d_name[0] != '.') files.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + " ";
    return out;
}

std::string ObjectFile(const char* prefix, int32_t id) {
    return host::KernelObjectPath(tsc::ipc::ObjectName(prefix, id));
}

class IpcTest : public tsctest::HostTest {
  protected:
    void SetUp() override {
        StartServer();
        ASSERT_EQ(tsc_win_connect(), 0);
    }
    void TearDown() override {
        tsc_win_disconnect();
        StopServer();
    }
    void StartServer() {
        server = std::make_unique<tsctest::Child>(std::vector<std::string>{TESSEL_BIN, "ipcd"});
        std::string line;
        ASSERT_TRUE(server->read_line(line));
        ASSERT_EQ(line, "ready");
    }
    void StopServer() {
        if (server != nullptr) {
            EXPECT_EQ(server->kill_and_wait(SIGTERM), 0);
        }
        server.reset();
    }
    std::unique_ptr<tsctest::Child> server;
};

TEST_F(IpcTest, SegmentDataCrossesProcesses) {
    int32_t id = 0;
    ASSERT_EQ(tsc_createm(&id, 4096), 0);
    EXPECT_GE(id, 100);
    void* p = nullptr;
    ASSERT_EQ(tsc_attachm(id, &p), 0);
    std::strcpy(static_cast<char*>(p), "written by the parent");

    auto reader = Spawn({"read-segment", std::to_string(id)});
    EXPECT_EQ(Next(*reader), "attach 0");
    EXPECT_EQ(Next(*reader), "written by the parent");
    EXPECT_EQ(Next(*reader), "again 4");  // a second attach of one identifier
    EXPECT_EQ(Next(*reader), "detach 0");
    EXPECT_EQ(reader->wait(), 0);

    auto writer = Spawn({"write-segment", std::to_string(id), "answer of the child"});
    EXPECT_EQ(Next(*writer), "attach 0");
    EXPECT_EQ(writer->wait(), 0);
    EXPECT_STREQ(static_cast<char*>(p), "answer of the child");

    // Deleting keeps the views of attached processes; the identifier is gone.
    EXPECT_EQ(tsc_deletem(id), 0);
    EXPECT_STREQ(static_cast<char*>(p), "answer of the child");
    void* q = nullptr;
    EXPECT_EQ(tsc_attachm(id, &q), 4);
    EXPECT_EQ(tsc_deletem(id), TSC_IPC_E_INVALID);
    EXPECT_EQ(tsc_detachm(p), 0);
}

TEST_F(IpcTest, AttachListEdgeCases) {
    int32_t older = 0, newer = 0, dummy = 0;
    EXPECT_EQ(tsc_createm(&dummy, 0), 4);
    EXPECT_EQ(tsc_createm(&dummy, -5), 4);
    ASSERT_EQ(tsc_createm(&older, 100), 0);
    ASSERT_EQ(tsc_createm(&newer, 70000), 0);
    void *a = nullptr, *b = nullptr, *again = nullptr;
    ASSERT_EQ(tsc_attachm(older, &a), 0);
    ASSERT_EQ(tsc_attachm(newer, &b), 0);
    EXPECT_EQ(tsc_attachm(older, &again), 4);
    static_cast<char*>(b)[69999] = 'x';  // the whole segment is mapped
    int local = 0;
    EXPECT_EQ(tsc_detachm(&local), 4);
    EXPECT_EQ(tsc_detachm(nullptr), 4);
    EXPECT_EQ(tsc_detachm(a), 0);
    EXPECT_EQ(tsc_detachm(a), 4);
    EXPECT_EQ(static_cast<char*>(b)[69999], 'x');
    EXPECT_EQ(tsc_detachm(b), 0);
    EXPECT_EQ(tsc_attachm(99, &again), 4);
    EXPECT_EQ(tsc_deletem(older), 0);
    EXPECT_EQ(tsc_deletem(newer), 0);
}

TEST_F(IpcTest, StaleIdentifiersAreRejectedAfterTheSlotIsReused) {
    int32_t first = 0;
    ASSERT_EQ(tsc_createm(&first, 16), 0);
    ASSERT_EQ(tsc_deletem(first), 0);
    // The server's search moves on from the last slot it filled, so the first slot comes
    // round again after a full turn of the region.
    int32_t id = 0;
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(tsc_createm(&id, 16), 0);
        if ((id - 100) % 256 == (first - 100) % 256) break;
        ASSERT_EQ(tsc_deletem(id), 0);
    }
    ASSERT_EQ((id - 100) % 256, (first - 100) % 256);
    EXPECT_NE(id, first);
    void* p = nullptr;
    EXPECT_EQ(tsc_attachm(first, &p), 4);
    EXPECT_EQ(tsc_deletem(first), TSC_IPC_E_INVALID);
    ASSERT_EQ(tsc_attachm(id, &p), 0);
    EXPECT_EQ(tsc_detachm(p), 0);
    EXPECT_EQ(tsc_deletem(id), 0);

    // A semaphore whose slot is reused: the cached handle of the old one is replaced.
    int32_t sem = 0, reused = 0;
    ASSERT_EQ(tsc_creates(&sem), 0);
    ASSERT_EQ(tsc_locks(sem), 0);
    ASSERT_EQ(tsc_unlocks(sem), 0);
    ASSERT_EQ(tsc_deletes(sem), 0);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(tsc_creates(&reused), 0);
        if ((reused - 100) % 1024 == (sem - 100) % 1024) break;
        ASSERT_EQ(tsc_deletes(reused), 0);
    }
    ASSERT_EQ((reused - 100) % 1024, (sem - 100) % 1024);
    EXPECT_EQ(tsc_locks(sem), 5);
    EXPECT_EQ(tsc_locks(reused), 0);
    EXPECT_EQ(tsc_unlocks(reused), 0);
    EXPECT_EQ(tsc_deletes(reused), 0);
}

TEST_F(IpcTest, QueueMessagesFromAChildArriveWholeOrCut) {
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    auto sender = Spawn({"send", std::to_string(q), "7", hundred, hundred});
    EXPECT_EQ(Next(*sender), "sent 0");
    EXPECT_EQ(Next(*sender), "sent 0");
    EXPECT_EQ(sender->wait(), 0);

    char big[256];
    int32_t type = 0, length = 0, received = 0;
    ASSERT_EQ(tsc_recvq(q, 0, &type, big, sizeof big, &length, 0, &received), 0);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(type, 7);
    ASSERT_EQ(length, 100);
    EXPECT_EQ(std::string(big, 100), hundred);

    char small[10];
    ASSERT_EQ(tsc_recvq(q, 0, &type, small, sizeof small, &length, 1, &received), 0);
    EXPECT_EQ(received, 1);
    ASSERT_EQ(length, 10);
    EXPECT_EQ(std::string(small, 10), hundred.substr(0, 10));

    // Empty queue, no wait: nothing received, buffer untouched.
    std::memset(big, '#', sizeof big);
    received = 5;
    ASSERT_EQ(tsc_recvq(q, 0, &type, big, sizeof big, &length, 1, &received), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(big[0], '#');

    // An empty payload is a message too.
    ASSERT_EQ(tsc_sendq(q, -3, nullptr, 0), 0);
    ASSERT_EQ(tsc_recvq(q, 0, &type, big, sizeof big, &length, 1, &received), 0);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(type, -3);
    EXPECT_EQ(length, 0);

    // Sizes both ends agree on.
    std::vector<char> payload(TSC_QUEUE_MAX_PAYLOAD + 5, 'z');
    EXPECT_EQ(tsc_sendq(q, 1, payload.data(), TSC_QUEUE_MAX_PAYLOAD), 0);
    EXPECT_EQ(tsc_sendq(q, 1, payload.data(), TSC_QUEUE_MAX_PAYLOAD + 1), 3);
    EXPECT_EQ(tsc_sendq(q, 1, payload.data(), 4097), 3);
    EXPECT_EQ(tsc_sendq(q, 1, payload.data(), -1), 3);
    std::vector<char> whole(TSC_QUEUE_MAX_PAYLOAD);
    ASSERT_EQ(tsc_recvq(q, 0, &type, whole.data(), static_cast<int32_t>(whole.size()), &length, 0,
                        &received),
              0);
    EXPECT_EQ(length, TSC_QUEUE_MAX_PAYLOAD);

    ASSERT_EQ(tsc_deleteq(q), 0);
    EXPECT_EQ(tsc_sendq(q, 1, "x", 1), 3);
    EXPECT_EQ(tsc_recvq(q, 0, &type, big, sizeof big, &length, 1, &received), 3);
    EXPECT_EQ(tsc_deleteq(q), TSC_IPC_E_INVALID);
    EXPECT_EQ(tsc_sendq(99, 1, "x", 1), 3);
}

TEST_F(IpcTest, ReadHandlesUnusedBetweenCleanUpsAreClosed) {
    int32_t q[6];
    for (auto& id : q) ASSERT_EQ(tsc_createq(&id), 0);
    auto peek = [](int32_t id) {
        int32_t type, length, received = -1;
        char buf[4];
        EXPECT_EQ(tsc_recvq(id, 0, &type, buf, sizeof buf, &length, 1, &received), 0);
        EXPECT_EQ(received, 0);
    };
    auto cached = [] {
        std::vector<std::pair<int32_t, uint32_t>> v;  // identifier, use count
        for (const auto& e : tsc::ipc::QueueCache()) {
            EXPECT_EQ(e.kind, 3);
            EXPECT_EQ(e.hold, 0u);
            v.emplace_back(e.id, e.use);
        }
        return v;
    };
    for (int i = 0; i < 4; ++i) peek(q[i]);
    peek(q[0]);
    using V = std::vector<std::pair<int32_t, uint32_t>>;
    EXPECT_EQ(cached(), (V{{q[0], 2}, {q[1], 1}, {q[2], 1}, {q[3], 1}}));
    // A fifth read handle: the forced clean-up resets the use counts, nothing is closed.
    peek(q[4]);
    EXPECT_EQ(cached(), (V{{q[0], 0}, {q[1], 0}, {q[2], 0}, {q[3], 0}, {q[4], 1}}));
    peek(q[2]);
    // A sixth: the handles not used since the last clean-up go.
    peek(q[5]);
    EXPECT_EQ(cached(), (V{{q[2], 0}, {q[4], 0}, {q[5], 1}}));
    // Without force nothing happens within ten seconds of the last clean-up.
    EXPECT_EQ(tsc_win_cleanup(0), 0);
    EXPECT_EQ(cached(), (V{{q[2], 0}, {q[4], 0}, {q[5], 1}}));
    EXPECT_EQ(tsc_win_cleanup(1), 0);
    EXPECT_EQ(cached(), (V{{q[5], 0}}));
    for (auto id : q) EXPECT_EQ(tsc_deleteq(id), 0);
}

TEST_F(IpcTest, ViewsAtAnOffsetAndOfTheWholeMapping) {
    int32_t id = 0;
    ASSERT_EQ(tsc_createm(&id, 3 * 4096), 0);
    void* whole = nullptr;
    ASSERT_EQ(tsc_attachm(id, &whole), 0);
    for (int i = 0; i < 3 * 4096; ++i) static_cast<unsigned char*>(whole)[i] = i % 251;

    tsc::ipc::MappingHandle handle;
    std::string name = tsc::ipc::ObjectName(tsc::ipc::kSegmentPrefix, id);
    ASSERT_EQ(host::NamedMapping::Open(name, handle.mapping), ERROR_SUCCESS);
    auto* part =
        static_cast<unsigned char*>(TSLMapViewOfFileEx(&handle, FILE_MAP_READ, 0, 4096 + 10, 100));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part[0], (4096 + 10) % 251);
    EXPECT_EQ(part[99], (4096 + 109) % 251);
    auto* all =
        static_cast<unsigned char*>(TSLMapViewOfFileEx(&handle, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all[3 * 4096 - 1], (3 * 4096 - 1) % 251);
    all[4096 + 10] = 7;  // one object behind both views
    EXPECT_EQ(part[0], 7);
    EXPECT_EQ(TSLMapViewOfFileEx(&handle, FILE_MAP_READ, 0, 3 * 4096 - 10, 11),
              nullptr);  // past the end
    EXPECT_EQ(TSLMapViewOfFileEx(&handle, FILE_MAP_READ, 1, 0, 1), nullptr);
    EXPECT_EQ(TSLMapViewOfFileEx(&handle, 0, 0, 0, 0), nullptr);  // no access asked for
    EXPECT_EQ(TSLMapViewOfFileEx(nullptr, 0, 0, 0, 0), nullptr);
    for (const auto& v : handle.views) EXPECT_TRUE(host::UnmapView(v));
    EXPECT_EQ(tsc_detachm(whole), 0);
    EXPECT_EQ(tsc_deletem(id), 0);
}

TEST_F(IpcTest, ABlockedReceiverGivesUpWhenItsQueueIsDeleted) {
    int32_t q = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    auto receiver = Spawn({"receive", std::to_string(q)});
    EXPECT_EQ(Next(*receiver), "waiting");
    ASSERT_EQ(tsc_deleteq(q), 0);
    EXPECT_EQ(Next(*receiver), "received 3 0");
    EXPECT_EQ(receiver->wait(), 0);
}

TEST_F(IpcTest, ASemaphoreHeldByTheParentBlocksTheChild) {
    int32_t s = 0;
    ASSERT_EQ(tsc_creates(&s), 0);
    ASSERT_EQ(tsc_locks(s), 0);
    ASSERT_EQ(tsc_locks(s), 0);  // re-entrant for its owner
    auto child = Spawn({"lock", std::to_string(s)});
    EXPECT_EQ(Next(*child), "waiting");
    std::string line;
    EXPECT_FALSE(child->read_line(line, 300)) << line;  // still blocked
    ASSERT_EQ(tsc_unlocks(s), 0);
    EXPECT_FALSE(child->read_line(line, 300)) << line;  // held once more
    ASSERT_EQ(tsc_unlocks(s), 0);
    EXPECT_EQ(Next(*child), "locked 0");
    EXPECT_EQ(tsc_unlocks(s), 5);  // the child holds it now
    child->close_stdin();
    EXPECT_EQ(Next(*child), "unlocked 0");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(tsc_deletes(s), 0);
}

TEST_F(IpcTest, SemaphoreOwnershipAndDeletion) {
    int32_t s = 0;
    ASSERT_EQ(tsc_creates(&s), 0);
    EXPECT_EQ(tsc_unlocks(s), 5);  // not held by anyone
    ASSERT_EQ(tsc_locks(s), 0);
    int other_thread = -1;
    std::thread([&] { other_thread = tsc_unlocks(s); }).join();
    EXPECT_EQ(other_thread, 5);
    EXPECT_EQ(tsc_unlocks(s), 0);

    // A holder that dies hands the semaphore on, locked.
    auto dying = Spawn({"lock", std::to_string(s), "die"});
    EXPECT_EQ(Next(*dying), "waiting");
    EXPECT_EQ(Next(*dying), "locked 0");
    EXPECT_EQ(dying->wait(), 0);
    EXPECT_EQ(tsc_locks(s), 0);
    EXPECT_EQ(tsc_unlocks(s), 0);

    EXPECT_EQ(tsc_deletes(s), 0);
    EXPECT_EQ(tsc_locks(s), 5);
    EXPECT_EQ(tsc_unlocks(s), 5);
    EXPECT_EQ(tsc_deletes(s), TSC_IPC_E_INVALID);
    EXPECT_EQ(tsc_locks(99), 5);
}

TEST_F(IpcTest, AHandleInUseSurvivesItsReplacementInTheCache) {
    int32_t s = 0;
    ASSERT_EQ(tsc_creates(&s), 0);
    auto holder = Spawn({"lock", std::to_string(s)});
    EXPECT_EQ(Next(*holder), "waiting");
    EXPECT_EQ(Next(*holder), "locked 0");
    // A thread of ours waits on the cached handle of s ...
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = tsc_locks(s); });
    usleep(100000);
    // ... while s is deleted and its slot reused, which replaces the cached handle.
    ASSERT_EQ(tsc_deletes(s), 0);
    int32_t reused = 0;
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(tsc_creates(&reused), 0);
        if ((reused - 100) % 1024 == (s - 100) % 1024) break;
        ASSERT_EQ(tsc_deletes(reused), 0);
    }
    ASSERT_EQ(tsc_locks(reused), 0);
    ASSERT_EQ(tsc_unlocks(reused), 0);
    EXPECT_EQ(tsc_win_cleanup(1), 0);
    // The waiter gives up once s is deleted. The holder's unlock of the deleted identifier
    // answers 5 and lets go of the old semaphore, whose object then goes with the last handle.
    waiter.join();
    EXPECT_EQ(waited, 5);
    holder->close_stdin();
    EXPECT_EQ(Next(*holder), "unlocked 5");
    EXPECT_EQ(holder->wait(), 0);
    EXPECT_EQ(tsc_unlocks(s), 5);  // its identifier is gone
    EXPECT_EQ(tsc_win_cleanup(1), 0);
    EXPECT_FALSE(tsctest::file_exists(
        host::KernelObjectPath(tsc::ipc::ObjectName(tsc::ipc::kSemaphorePrefix, s))));
    EXPECT_EQ(tsc_deletes(reused), 0);
}

TEST_F(IpcTest, AForkedChildReconnectsBeforeUsingTheServer) {
    pid_t pid = fork();
    if (pid == 0) {
        int32_t id = 0;
        int code = 0;
        if (tsc_createm(&id, 8) != 3) code |= 1;  // the connection belongs to the parent
        if (tsc_win_connect() != 0) code |= 2;
        if (tsc_createm(&id, 8) != 0) code |= 4;
        if (tsc_deletem(id) != 0) code |= 8;
        tsc_win_disconnect();
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int32_t id = 0;
    EXPECT_EQ(tsc_createm(&id, 8), 0);  // the parent's connection is untouched
    EXPECT_EQ(tsc_deletem(id), 0);
}

TEST_F(IpcTest, ProcessesAreRegisteredWhileConnected) {
    EXPECT_EQ(tsc_kill(tsc_win.client_id), 0);
    EXPECT_EQ(tsc_kill(99), 9);
    auto child = Spawn({"idle"});
    // The child's identifier is the one after ours in the process region.
    int32_t other = tsc_win.client_id + 1;
    EXPECT_EQ(tsc_kill(other), 0);
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0);
    // The server frees the slot once it sees the connection close.
    int rc = 0;
    for (int i = 0; i < 6000 && (rc = tsc_kill(other)) == 0; ++i) usleep(10000);
    EXPECT_EQ(rc, 9);
}

TEST_F(IpcTest, KillingTheServerMakesClientsFailFast) {
    int32_t q = 0, s = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    ASSERT_EQ(tsc_creates(&s), 0);
    auto receiver = Spawn({"receive", std::to_string(q)});
    EXPECT_EQ(Next(*receiver), "waiting");
    EXPECT_EQ(server->kill_and_wait(SIGKILL), 128 + SIGKILL);
    server.reset();
    EXPECT_EQ(Next(*receiver), "received 3 0");
    EXPECT_EQ(receiver->wait(), 0);

    int32_t id = 0;
    EXPECT_EQ(tsc_createm(&id, 10), 3);
    EXPECT_EQ(tsc_createq(&id), 3);
    EXPECT_EQ(tsc_creates(&id), 3);
    EXPECT_EQ(tsc_deletes(s), 3);
    EXPECT_EQ(tsc_sendq(q, 1, "x", 1), 3);
    tsc_win_disconnect();
    EXPECT_EQ(tsc_win_connect(), 3);  // a stale socket file is left behind

    // A new server takes over the host root; identifiers of the old one are not valid.
    StartServer();
    ASSERT_EQ(tsc_win_connect(), 0);
    EXPECT_EQ(tsc_locks(s), 5);
    int32_t type, length, received;
    char buf[8];
    EXPECT_EQ(tsc_recvq(q, 0, &type, buf, sizeof buf, &length, 1, &received), 3);
}

TEST(IpcWithoutServer, EveryOperationAnswersAtOnce) {
    tsctest::TempHostRoot root;
    EXPECT_EQ(tsc_win_connect(), 3);
    int32_t id = 0, type, length, received;
    void* p = nullptr;
    char buf[8];
    EXPECT_EQ(tsc_createm(&id, 10), 3);
    EXPECT_EQ(tsc_createm(&id, 0), 4);
    EXPECT_EQ(tsc_attachm(100, &p), 4);
    EXPECT_EQ(tsc_detachm(buf), 4);
    EXPECT_EQ(tsc_deletem(100), 3);
    EXPECT_EQ(tsc_createq(&id), 3);
    EXPECT_EQ(tsc_sendq(100, 1, "x", 1), 3);
    EXPECT_EQ(tsc_recvq(100, 0, &type, buf, sizeof buf, &length, 0, &received), 3);
    EXPECT_EQ(tsc_creates(&id), 3);
    EXPECT_EQ(tsc_locks(100), 5);
    EXPECT_EQ(tsc_unlocks(100), 5);
    EXPECT_EQ(tsc_kill(100), 5);
    EXPECT_EQ(tsc_win_cleanup(1), 0);
    EXPECT_EQ(tsc_win.connected, 0);
    tsc_win_disconnect();
}

// ---------- the server itself ----------

int RawConnect() {
    std::string path = tsc::ipc::SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(IpcTest, TheServerSurvivesBadAndVanishingClients) {
    // Malformed requests are answered with an error; a request without the greeting too.
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    struct Case {
        std::vector<uint8_t> bytes;
    } cases[] = {{{1, 2, 3}},
                 {{21, 0, 0, 0, 1, 0, 0, 0}},
                 {std::vector<uint8_t>(300, 7)},
                 {{21, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0}}};
    for (const auto& c : cases) {
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0),
                  static_cast<ssize_t>(c.bytes.size()));
        uint8_t reply[64];
        ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 12);
        int32_t first;
        std::memcpy(&first, reply + 4, 4);
        EXPECT_EQ(first, -TSC_IPC_E_INVALID);
    }
    // A client that dies after its request, before the reply.
    uint8_t hello[8] = {90, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(fd, hello, sizeof hello, 0), 8);
    uint8_t create[8] = {11, 0, 0, 0, 0, 0, 0, 0};
    send(fd, create, sizeof create, 0);
    close(fd);
    int other = RawConnect();
    ASSERT_GE(other, 0);
    close(other);

    int32_t id = 0;
    EXPECT_EQ(tsc_creates(&id), 0);
    EXPECT_EQ(tsc_deletes(id), 0);
}

TEST_F(IpcTest, OneServerPerHostRootAndCleanStop) {
    auto second = tsctest::run_tessel({"ipcd"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already runs"), std::string::npos) << second.err;
    EXPECT_EQ(tsctest::run_tessel({"ipcd", "--bogus"}).status, 2);

    int32_t m = 0, s = 0, q = 0;
    ASSERT_EQ(tsc_createm(&m, 321), 0);
    ASSERT_EQ(tsc_creates(&s), 0);
    ASSERT_EQ(tsc_createq(&q), 0);
    auto ls = tsctest::run_tessel({"ipc", "ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("size=321"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("semaphore"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("queue"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("process"), std::string::npos) << ls.out;

    auto rm = tsctest::run_tessel({"ipc", "rm", std::to_string(m), "--kind", "segment"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    void* p = nullptr;
    EXPECT_EQ(tsc_attachm(m, &p), 4);
    EXPECT_EQ(tsctest::run_tessel({"ipc", "rm", std::to_string(m), "--kind", "segment"}).status, 1);
    EXPECT_EQ(tsctest::run_tessel({"ipc", "rm", "abc"}).status, 2);
    EXPECT_EQ(tsctest::run_tessel({"ipc", "frob"}).status, 2);

    tsc_win_disconnect();
    StopServer();
    EXPECT_FALSE(tsctest::file_exists(tsc::ipc::SocketPath()));
    EXPECT_FALSE(tsctest::file_exists(tsc::ipc::PidFilePath()));
    EXPECT_FALSE(tsctest::file_exists(host::KernelObjectPath(tsc::ipc::kTableName)));
    EXPECT_FALSE(tsctest::file_exists(
        host::KernelObjectPath(tsc::ipc::ObjectName(tsc::ipc::kSemaphorePrefix, s))));
    EXPECT_EQ(tsctest::run_tessel({"ipc", "ls"}).status, 1);
}

TEST(IpcDaemon, DetachesWithAPidFileAndStopsOnTerm) {
    tsctest::TempHostRoot root;
    auto start = tsctest::run_tessel({"ipcd", "--daemon"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out, "ready\n");
    std::string pid_text = tsctest::read_file(tsc::ipc::PidFilePath());
    int pid = std::atoi(pid_text.c_str());
    ASSERT_GT(pid, 1);
    ASSERT_EQ(tsc_win_connect(), 0);
    EXPECT_EQ(tsc_win.server_pid, pid);
    tsc_win_disconnect();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 6000 && kill(pid, 0) == 0; ++i) usleep(10000);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(tsctest::file_exists(tsc::ipc::PidFilePath()));
}

}  // namespace

namespace {

// What a client held when it ended, by a kill or normally, goes at once, not at the next
// server start: the queue and semaphore it had deleted but still held, and its process mutex.
TEST_F(IpcTest, WhatAnEndedClientAloneHeldGoesAtOnce) {
    const auto baseline = ObjectFiles();
    for (bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed" : "ended normally");
        auto child = Spawn({"hold-deleted"});
        std::istringstream held(Next(*child));
        std::string word;
        int32_t client = 0, q = 0, sem = 0;
        ASSERT_TRUE(held >> word >> client >> q >> sem);
        ASSERT_EQ(word, "held");
        EXPECT_TRUE(tsctest::file_exists(ObjectFile(tsc::ipc::kQueuePrefix, q)));
        EXPECT_TRUE(tsctest::file_exists(ObjectFile(tsc::ipc::kSemaphorePrefix, sem)));
        EXPECT_TRUE(tsctest::file_exists(ObjectFile(tsc::ipc::kClientMutexPrefix, client)));
        if (kill) {
            EXPECT_EQ(child->kill_and_wait(SIGKILL), 128 + SIGKILL);
        } else {
            child->close_stdin();
            EXPECT_EQ(child->wait(), 0);
        }
        EXPECT_TRUE(Eventually([&] { return ObjectFiles() == baseline; }))
            << "left: " << Join(ObjectFiles()) << "\nbaseline: " << Join(baseline);
    }
}

// A stopped server leaves nothing that no live process holds, also of a client killed just
// before; once this process lets go too, nothing at all.
TEST_F(IpcTest, AStoppedServerLeavesNothingThatNoLiveProcessHolds) {
    int32_t q = 0, sem = 0, m = 0;
    ASSERT_EQ(tsc_createq(&q), 0);
    ASSERT_EQ(tsc_creates(&sem), 0);
    ASSERT_EQ(tsc_createm(&m, 4096), 0);
    auto child = Spawn({"hold-deleted"});
    EXPECT_EQ(Next(*child).rfind("held ", 0), 0u);
    EXPECT_EQ(child->kill_and_wait(SIGKILL), 128 + SIGKILL);
    StopServer();
    // This process still holds the table, its lock and its process mutex.
    EXPECT_EQ(ObjectFiles().size(), 3u) << Join(ObjectFiles());
    tsc_win_disconnect();
    EXPECT_TRUE(ObjectFiles().empty()) << Join(ObjectFiles());
}

// A semaphore held across a server restart blocks nobody: a waiter answers 5 as soon as the
// server is gone, the holder's unlock answers 5 (its identifier went with the old table) and
// lets go of it, whether or not the holder reconnected first; the old semaphore's object goes
// once its holders have ended.
TEST_F(IpcTest, ASemaphoreHeldAcrossAServerRestartBlocksNobody) {
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "holder reconnects" : "holder stays on the old connection");
        int32_t sem = 0;
        ASSERT_EQ(tsc_creates(&sem), 0);
        const std::string name = tsc::ipc::ObjectName(tsc::ipc::kSemaphorePrefix, sem);
        auto holder =
            Spawn({"hold-across-restart", std::to_string(sem), reconnect ? "reconnect" : "stay"});
        EXPECT_EQ(Next(*holder), "locked 0");
        auto waiter = Spawn({"lock", std::to_string(sem)});
        EXPECT_EQ(Next(*waiter), "waiting");

        ASSERT_EQ(server->kill_and_wait(SIGKILL), 128 + SIGKILL);
        server.reset();
        auto killed = Clock::now();
        EXPECT_EQ(Next(*waiter), "locked 5");
        EXPECT_LT(Clock::now() - killed, std::chrono::seconds(10));
        StartServer();

        holder->close_stdin();
        if (reconnect) {
            EXPECT_EQ(Next(*holder), "reconnect 0");
        }
        EXPECT_EQ(Next(*holder), "unlocked 5");
        // The holder let go: the old mutex is free, or gone with its last handle.
        std::unique_ptr<host::NamedMutex> old;
        DWORD err = host::NamedMutex::Open(name, old);
        if (err == ERROR_SUCCESS) {
            EXPECT_EQ(old->Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
            old->Release();
            old.reset();
        } else {
            EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
        waiter->close_stdin();
        EXPECT_EQ(Next(*waiter), "unlocked 5");
        EXPECT_EQ(waiter->wait(), 0);
        EXPECT_EQ(holder->kill_and_wait(SIGKILL), 128 + SIGKILL);
        EXPECT_TRUE(Eventually([&] { return !tsctest::file_exists(host::KernelObjectPath(name)); }))
            << Join(ObjectFiles());
        ASSERT_EQ(tsc_win_connect(), 0);
    }
}

}  // namespace
