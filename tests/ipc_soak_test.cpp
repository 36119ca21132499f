// A bounded soak of the IPC server: client processes create, attach, send, receive and lock
// at random while they are killed in a loop, and the server is killed and restarted once. No
// data may be damaged, and nothing may pile up: the object directory is back to what the
// remaining processes hold once the clients end, the table is empty, and no temporary file is
// left.
//
// The clients are this test program run again with "--soak-child worker SEED SLOT"; each reports
// data errors on standard output as they happen ("data-error ..."), its client identifier
// after every connection ("client N"), and "done OPS" when it ends at the parent's request.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "runtime/ipc_table.h"
#include "support/child_roles.h"
#include "support/host_root.h"
#include "tsc_ipc.h"
#include "tsc_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using tsctest::Say;

// The scale of the soak: shorter, with fewer clients, under AddressSanitizer, whose processes
// start and run several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kWorkers = 3;
constexpr auto kDuration = std::chrono::seconds(20);
constexpr auto kKillEvery = std::chrono::milliseconds(700);
#else
constexpr int kWorkers = 5;
constexpr auto kDuration = std::chrono::seconds(30);
constexpr auto kKillEvery = std::chrono::milliseconds(300);
#endif

// The shared counter in the shared segment: the process that holds the shared semaphore,
// the count, and a check word that follows the count.
constexpr uint32_t kCheck = 2654435761u;

struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

uint8_t Pattern(uint32_t a, uint32_t b, size_t i) {
    return static_cast<uint8_t>((a * 31 + b * 17 + i * 7) ^ (i >> 8));
}

std::string IdFile(const char* what) {
    return std::string(std::getenv("TSC_HOST_ROOT")) + "/soak." + what;
}

// Whether a process runs (a zombie does not).
bool Running(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
           text[close + 2] != 'X';
}

// ---------- the client side ----------

// The objects in the table that a client created: (kind, identifier).
std::vector<std::pair<int, int32_t>> CreatedBy(int32_t client) {
    std::vector<std::pair<int, int32_t>> out;
    const void* regions = static_cast<const char*>(tsc_win.table_view) + tsc::ipc::kRegionsOffset;
    for (int kind : {TSC_IPC_QUEUE, TSC_IPC_SEMAPHORE, TSC_IPC_SEGMENT}) {
        const tsc::ipc::Region& r = *tsc::ipc::FindRegion(kind);
        for (uint32_t i = 0; i < r.slots; ++i) {
            if (tsc::ipc::IsFree(regions, r, i)) continue;
            uint32_t generation = tsc::ipc::Generation(regions, r, i);
            if (tsc::ipc::Load(regions, tsc::ipc::RecordOffset(r, i)) !=
                static_cast<uint32_t>(client)) {
                continue;
            }
            out.emplace_back(kind, tsc::ipc::MakeId(r, i, generation));
        }
    }
    return out;
}

class Worker {
  public:
    Worker(uint64_t seed, int slot) : rng_(seed), slot_(slot) {}

    int Run() {
        // Connected once at least, so that the slot's leftovers are cleaned up.
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (!connected_ && !Connect() && Clock::now() < give_up) {
        }
        while (!Told()) {
            if (!connected_ && !Connect()) continue;
            if (!Step()) Lost();
            ++ops_;
        }
        Finish();
        Say("done " + std::to_string(ops_));
        return 0;
    }

  private:
    // The parent closed standard input: time to end.
    bool Told() {
        pollfd p{0, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    bool Connect() {
        if (tsc_win_connect() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return false;
        }
        connected_ = true;
        Say("client " + std::to_string(tsc_win.client_id));
        Inherit();
        if (shared_ != nullptr) tsc_detachm(shared_);
        shared_ = nullptr;
        if (tsc_get_ipcid(IdFile("sem").c_str(), &sem_) != 0 ||
            tsc_get_ipcid(IdFile("seg").c_str(), &seg_) != 0 ||
            tsc_get_ipcid(IdFile("queue").c_str(), &queue_) != 0 ||
            tsc_attachm(seg_, &shared_) != 0) {
            shared_ = nullptr;  // the parent is making new ones: again later
        }
        return true;
    }

    // A client killed between a create and the matching delete leaves its object, as any
    // process may: the workers of one slot clean up after each other. The slot's file lists
    // the client identifiers whose objects are still to be deleted, each entry written at
    // once (a kill leaves the list whole).
    void Inherit() {
        std::string path = IdFile(("slot" + std::to_string(slot_)).c_str());
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        int32_t ids[64] = {};
        ssize_t got = ::pread(fd, ids, sizeof ids, 0);
        (void)got;
        const int32_t me = tsc_win.client_id;
        for (int i = 0; i < 64; ++i) {
            if (ids[i] == 0) {
                ids[i] = me;
                if (::pwrite(fd, &me, 4, static_cast<off_t>(i) * 4) != 4) DataError("slot file");
                break;
            }
        }
        for (int i = 0; i < 64; ++i) {
            if (ids[i] == 0 || ids[i] == me) continue;
            for (auto [kind, id] : CreatedBy(ids[i])) {
                if (kind == TSC_IPC_QUEUE) tsc_deleteq(id);
                if (kind == TSC_IPC_SEMAPHORE) tsc_deletes(id);
                if (kind == TSC_IPC_SEGMENT) tsc_deletem(id);
            }
            const int32_t none = 0;
            if (::pwrite(fd, &none, 4, static_cast<off_t>(i) * 4) != 4) DataError("slot file");
        }
        ::close(fd);
    }

    // An operation failed: the server may be gone; connect again before the next one.
    void Lost() {
        connected_ = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void DataError(const std::string& what) { Say("data-error " + what); }

    bool Step() {
        switch (rng_.next() % 6) {
            case 0:
                return Segment();
            case 1:
                return OwnQueue();
            case 2:
                return Semaphore();
            case 3:
                return HoldDeleted();
            case 4:
                return Counter();
            default:
                return SendShared();
        }
    }

    bool Segment() {
        int32_t id = 0;
        int32_t size = static_cast<int32_t>(1 + rng_.next() % 65536);
        if (tsc_createm(&id, size) != 0) return false;
        void* p = nullptr;
        bool ok = tsc_attachm(id, &p) == 0;
        if (ok) {
            auto* b = static_cast<uint8_t*>(p);
            for (int32_t i = 0; i < size; ++i) b[i] = Pattern(id, size, i);
            bool delete_first = rng_.next() % 2 == 0;  // the view outlives the delete
            if (delete_first) ok = tsc_deletem(id) == 0;
            for (int32_t i = 0; i < size; ++i) {
                if (b[i] != Pattern(id, size, i)) {
                    DataError("segment " + std::to_string(id) + " byte " + std::to_string(i));
                    break;
                }
            }
            if (tsc_detachm(p) != 0) DataError("detach");
            if (delete_first) return ok;
        }
        return tsc_deletem(id) == 0 && ok;
    }

    bool OwnQueue() {
        int32_t q = 0;
        if (tsc_createq(&q) != 0) return false;
        uint32_t n = 1 + rng_.next() % 8;
        std::vector<uint8_t> buf(TSC_QUEUE_MAX_PAYLOAD);
        for (uint32_t seq = 0; seq < n; ++seq) {
            size_t len = rng_.next() % 4 == 0 ? rng_.next() % (TSC_QUEUE_MAX_PAYLOAD + 1)
                                              : rng_.next() % 100;
            for (size_t i = 0; i < len; ++i) buf[i] = Pattern(q, seq, i);
            if (tsc_sendq(q, static_cast<int32_t>(seq), buf.data(), static_cast<int32_t>(len)) !=
                0) {
                tsc_deleteq(q);
                return false;
            }
        }
        for (uint32_t seq = 0; seq < n; ++seq) {
            int32_t type = -1, length = -1, received = 0;
            int rc = tsc_recvq(q, 0, &type, buf.data(), static_cast<int32_t>(buf.size()), &length,
                               1, &received);
            if (rc != 0) {
                tsc_deleteq(q);
                return false;
            }
            if (received != 1 || type != static_cast<int32_t>(seq)) {
                DataError("queue " + std::to_string(q) + " message " + std::to_string(seq) +
                          " missing or out of order");
                break;
            }
            for (int32_t i = 0; i < length; ++i) {
                if (buf[i] != Pattern(q, seq, i)) {
                    DataError("queue " + std::to_string(q) + " message " + std::to_string(seq));
                    break;
                }
            }
        }
        return tsc_deleteq(q) == 0;
    }

    bool Semaphore() {
        int32_t s = 0;
        if (tsc_creates(&s) != 0) return false;
        bool ok =
            tsc_locks(s) == 0 && tsc_locks(s) == 0 && tsc_unlocks(s) == 0 && tsc_unlocks(s) == 0;
        if (ok && tsc_unlocks(s) != 5) DataError("semaphore unlocked twice");
        return tsc_deletes(s) == 0 && ok;
    }

    // A queue and a semaphore in use, deleted: held until later (or until killed).
    bool HoldDeleted() {
        int32_t q = 0, s = 0;
        if (tsc_createq(&q) != 0) return false;
        if (tsc_creates(&s) != 0) {
            tsc_deleteq(q);
            return false;
        }
        bool ok = tsc_sendq(q, 1, "held", 4) == 0 && tsc_locks(s) == 0;
        ok = tsc_deleteq(q) == 0 && ok;
        ok = tsc_deletes(s) == 0 && ok;
        held_.push_back(s);
        if (held_.size() > 3) {
            tsc_unlocks(held_.front());  // 5: deleted, but let go
            held_.erase(held_.begin());
        }
        return ok;
    }

    // The shared counter under the shared semaphore.
    bool Counter() {
        if (shared_ == nullptr) return false;
        if (tsc_locks(sem_) != 0) return false;
        auto* w = static_cast<volatile uint32_t*>(shared_);
        const auto me = static_cast<uint32_t>(::getpid());
        uint32_t owner = w[0];
        if (owner != 0) {
            // The last holder was killed holding it: the semaphore is handed on as soon as
            // its thread has ended, a moment before the process is gone. A live holder would
            // go on writing.
            auto until = Clock::now() + std::chrono::seconds(10);
            while (Running(owner) && w[0] == owner && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (w[0] != owner || Running(owner)) {
                DataError("the shared semaphore is held by " + std::to_string(owner) + " as well");
            }
        } else if (w[2] != w[1] * kCheck) {
            DataError("the shared counter is torn");
        }
        w[0] = me;
        w[1] = w[1] + 1;
        std::this_thread::yield();
        w[2] = w[1] * kCheck;
        if (w[0] != me) DataError("the shared counter was changed by another holder");
        w[0] = 0;
        return tsc_unlocks(sem_) == 0;
    }

    bool SendShared() {
        uint8_t buf[512];
        const auto me = static_cast<uint32_t>(::getpid());
        size_t len = 8 + rng_.next() % (sizeof buf - 8);
        std::memcpy(buf, &me, 4);
        std::memcpy(buf + 4, &sent_, 4);
        for (size_t i = 8; i < len; ++i) buf[i] = Pattern(me, sent_, i);
        if (tsc_sendq(queue_, 7, buf, static_cast<int32_t>(len)) != 0) return false;
        ++sent_;
        return true;
    }

    void Finish() {
        for (int32_t s : held_) tsc_unlocks(s);
        held_.clear();
        if (shared_ != nullptr) tsc_detachm(shared_);
        shared_ = nullptr;
        tsc_win_disconnect();
    }

    Rng rng_;
    int slot_;
    bool connected_ = false;
    int32_t sem_ = -1, seg_ = -1, queue_ = -1;
    void* shared_ = nullptr;
    uint32_t sent_ = 0;
    std::vector<int32_t> held_;
    uint64_t ops_ = 0;
};

int ChildRole(const std::vector<std::string>& a) {
    if (a[2] != "worker") return 2;
    Worker w(std::strtoull(a[3].c_str(), nullptr, 10), std::atoi(a[4].c_str()));
    return w.Run();
}

const tsctest::ChildRoles child_roles("--soak-child", ChildRole);

// ---------- the parent side ----------

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto start = Clock::now();
    while (!condition()) {
        if (Clock::now() - start > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> ObjectFiles() {
    std::vector<std::string> files;
    std::string dir = host::KernelObjectDirectory();
    if (DIR* d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n  " + s;
    return out;
}

// The processes that hold the object files, from /proc/locks (for a failure's message).
std::string Holders() {
    std::string out;
    for (const auto& f : ObjectFiles()) {
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) continue;
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find(":" + std::to_string(st.st_ino) + " ") != std::string::npos) {
                out += "\n  " + f.substr(f.rfind('/') + 1) + ": " + line;
            }
        }
    }
    return out;
}

int InUse(int kind) {
    const void* regions = static_cast<const char*>(tsc_win.table_view) + tsc::ipc::kRegionsOffset;
    const tsc::ipc::Region& r = *tsc::ipc::FindRegion(kind);
    int n = 0;
    for (uint32_t i = 0; i < r.slots; ++i) n += tsc::ipc::IsFree(regions, r, i) ? 0 : 1;
    return n;
}

class Soak {
  public:
    explicit Soak(tsctest::TempHostRoot& host) : host_(host) {}

    void StartServer() {
        server_ = std::make_unique<tsctest::Child>(std::vector<std::string>{TESSEL_BIN, "ipcd"});
        std::string line;
        ASSERT_TRUE(server_->read_line(line));
        ASSERT_EQ(line, "ready");
        ASSERT_TRUE(Eventually([] { return tsc_win_connect() == 0; }));
    }
    void KillServer() {
        EXPECT_EQ(server_->kill_and_wait(SIGKILL), 128 + SIGKILL);
        server_.reset();
    }
    void StopServer() {
        if (server_ != nullptr) {
            EXPECT_EQ(server_->kill_and_wait(SIGTERM), 0);
        }
        server_.reset();
    }

    // The objects the workers share, and the files that name them.
    void MakeShared() {
        ASSERT_EQ(tsc_creates(&sem_), 0);
        ASSERT_EQ(tsc_createm(&seg_, 4096), 0);
        ASSERT_EQ(tsc_createq(&queue_), 0);
        ASSERT_EQ(tsc_put_ipcid(host_.at("soak.sem").c_str(), sem_), 0);
        ASSERT_EQ(tsc_put_ipcid(host_.at("soak.seg").c_str(), seg_), 0);
        ASSERT_EQ(tsc_put_ipcid(host_.at("soak.queue").c_str(), queue_), 0);
    }
    void DeleteShared() {
        EXPECT_EQ(tsc_deletes(sem_), 0);
        EXPECT_EQ(tsc_deletem(seg_), 0);
        EXPECT_EQ(tsc_deleteq(queue_), 0);
    }

    void Spawn(size_t slot) {
        workers_[slot].child = tsctest::SpawnSelf(
            "--soak-child", {"worker", std::to_string(++seeds_ * 7919), std::to_string(slot)});
        workers_[slot].client = -1;
    }
    void SpawnAll() {
        workers_.resize(kWorkers);
        for (size_t i = 0; i < workers_.size(); ++i) Spawn(i);
    }

    // Reads what the workers said so far, and takes the messages of the shared queue.
    void Look() {
        for (auto& w : workers_) {
            std::string line;
            while (w.child != nullptr && w.child->read_line(line, 0)) Note(w, line);
        }
        for (;;) {
            uint8_t buf[TSC_QUEUE_MAX_PAYLOAD];
            int32_t type = 0, length = 0, received = 0;
            if (tsc_recvq(queue_, 0, &type, buf, sizeof buf, &length, 1, &received) != 0 ||
                received == 0) {
                break;
            }
            uint32_t pid = 0, seq = 0;
            bool whole = type == 7 && length >= 8;
            if (whole) {
                std::memcpy(&pid, buf, 4);
                std::memcpy(&seq, buf + 4, 4);
                for (int32_t i = 8; i < length && whole; ++i) {
                    whole = buf[i] == Pattern(pid, seq, static_cast<size_t>(i));
                }
            }
            if (!whole) {
                ADD_FAILURE() << "a damaged message on the shared queue (type " << type
                              << ", length " << length << ")";
                continue;
            }
            auto last = last_seq_.find(pid);
            if (last != last_seq_.end() && seq <= last->second) {
                ADD_FAILURE() << "message " << seq << " of process " << pid << " after "
                              << last->second;
            }
            last_seq_[pid] = seq;
            ++messages_;
        }
    }

    // Kills one worker and waits until its process mutex is gone, then starts another.
    void KillOne(size_t slot) {
        Worker& w = workers_[slot];
        EXPECT_EQ(w.child->kill_and_wait(SIGKILL), 128 + SIGKILL);
        std::string line;
        while (w.child->read_line(line, 0)) Note(w, line);
        if (w.client >= 0 && server_alive_) {
            std::string mutex = host::KernelObjectPath(
                tsc::ipc::ObjectName(tsc::ipc::kClientMutexPrefix, w.client));
            EXPECT_TRUE(
                Eventually([&] { return !tsctest::file_exists(mutex); }, std::chrono::seconds(20)))
                << mutex << " stays after its process was killed";
        }
        ++kills_;
        Spawn(slot);
    }

    // Ends every worker at its request; each reports how much it did. The shared queue is
    // drained meanwhile, so that no sender stays blocked on it.
    void EndAll() {
        for (auto& w : workers_) w.child->close_stdin();
        std::vector<bool> done(workers_.size(), false);
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (std::count(done.begin(), done.end(), false) > 0 && Clock::now() < deadline) {
            for (size_t i = 0; i < workers_.size(); ++i) {
                std::string line;
                while (!done[i] && workers_[i].child->read_line(line, 0)) {
                    Note(workers_[i], line);
                    if (line.rfind("done ", 0) == 0) {
                        ops_ += std::strtoull(line.c_str() + 5, nullptr, 10);
                        done[i] = true;
                    }
                }
            }
            Look();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (size_t i = 0; i < workers_.size(); ++i) {
            EXPECT_TRUE(done[i]) << "worker " << i << " did not end when asked";
            EXPECT_EQ(done[i] ? workers_[i].child->wait() : -1, 0);
        }
        workers_.clear();
    }

    bool server_alive_ = true;
    unsigned kills_ = 0;
    uint64_t ops_ = 0;
    uint64_t messages_ = 0;
    std::vector<std::string> data_errors_;

  private:
    struct Worker {
        std::unique_ptr<tsctest::Child> child;
        int32_t client = -1;
    };
    void Note(Worker& w, const std::string& line) {
        if (line.rfind("client ", 0) == 0) w.client = std::atoi(line.c_str() + 7);
        if (line.rfind("data-error", 0) == 0) data_errors_.push_back(line);
    }

    tsctest::TempHostRoot& host_;
    std::unique_ptr<tsctest::Child> server_;
    std::vector<Worker> workers_;
    uint64_t seeds_ = static_cast<uint64_t>(::getpid());
    int32_t sem_ = -1, seg_ = -1, queue_ = -1;
    std::map<uint32_t, uint32_t> last_seq_;
};

TEST(IpcSoak, KilledClientsAndAServerRestartLeaveNoDamageAndNoResidue) {
    tsctest::TempHostRoot host;
    Soak soak(host);
    soak.StartServer();
    soak.MakeShared();
    soak.SpawnAll();

    const auto start = Clock::now();
    bool restarted = false;
    Rng rng(static_cast<uint64_t>(::getpid()));
    while (Clock::now() - start < kDuration) {
        auto next_kill = Clock::now() + kKillEvery;
        while (Clock::now() < next_kill) {
            soak.Look();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!restarted && Clock::now() - start > kDuration / 2) {
            // The server is killed and another one started: every client connects again and
            // the shared objects are made anew.
            soak.KillServer();
            soak.server_alive_ = false;
            soak.StartServer();
            soak.server_alive_ = true;
            soak.MakeShared();
            restarted = true;
            continue;
        }
        soak.KillOne(rng.next() % kWorkers);
    }
    soak.EndAll();
    soak.Look();
    EXPECT_TRUE(soak.data_errors_.empty()) << Join(soak.data_errors_);
    EXPECT_TRUE(restarted);
    EXPECT_GT(soak.kills_, 10u);
    EXPECT_GT(soak.ops_, 0u);
    EXPECT_GT(soak.messages_, 0u);

    // Once the clients have ended: only this process's objects in the table, and in the
    // object directory only what this process holds (the table, its lock, its mutex) and the
    // server's counters.
    soak.DeleteShared();
    tsc_win_cleanup(1);  // the first clean-up marks the queue handle unused, the second closes it
    tsc_win_cleanup(1);
    EXPECT_EQ(InUse(TSC_IPC_QUEUE), 0);
    EXPECT_EQ(InUse(TSC_IPC_SEMAPHORE), 0);
    EXPECT_EQ(InUse(TSC_IPC_SEGMENT), 0);
    EXPECT_EQ(InUse(TSC_IPC_PROCESS), 1);
    std::vector<std::string> expected{
        host::KernelObjectPath(tsc::ipc::kTableName),
        host::KernelObjectPath(tsc::ipc::kTableLockName),
        host::KernelObjectPath(
            tsc::ipc::ObjectName(tsc::ipc::kClientMutexPrefix, tsc_win.client_id)),
        host::KernelObjectPath("Global\\TSC_IPC_STATS"),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(Eventually([&] { return ObjectFiles() == expected; }, std::chrono::seconds(20)))
        << "left:" << Join(ObjectFiles()) << Holders();

    // No temporary file anywhere below the host root.
    std::vector<std::string> temporary;
    for (const auto& e : std::filesystem::recursive_directory_iterator(host.path())) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp") != std::string::npos) temporary.push_back(e.path().string());
    }
    EXPECT_TRUE(temporary.empty()) << Join(temporary);

    soak.StopServer();
    tsc_win_disconnect();
    EXPECT_TRUE(ObjectFiles().empty()) << Join(ObjectFiles());
}

}  // namespace
