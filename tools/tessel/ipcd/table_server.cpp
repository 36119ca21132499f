/*
 * Runs the server's side of the shared IPC table: a named mapping holding regions of slots for
 * processes, queues, semaphores and segments, with a named mutex that clients share. The server is
 * the table's only writer. Every write goes through Put or Commit, which update both the private
 * copy_ and the mapping. Creating an object follows Reserve (find a free slot without the lock),
 * then creates the kernel object under that slot's identifier, then Commit (fill the record and
 * mark the slot used, under the lock). Open must succeed before Handle does anything, and Close
 * frees every used slot and drops the objects. Names still held by other processes wait in
 * leftovers_ until Reclaim finds them gone.
 */
#include "tessel/ipcd/table_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "runtime/ipc_table.h"
#include "tessel/ipcd/server_log.h"
#include "tsc_ipc.h"

using namespace tsc::ipc;

namespace ipcd {
namespace {

// The four regions that Open resets and Close frees, in this order.
constexpr int kKinds[] = {TSC_IPC_PROCESS, TSC_IPC_QUEUE, TSC_IPC_SEMAPHORE, TSC_IPC_SEGMENT};
// Attempts at a fresh identifier when an object of that name is still held by processes of
// an earlier server.
constexpr int kNameAttempts = 8;
// Upper bound for the configured queue depth; ReadLimits ignores anything larger.
constexpr uint32_t kMaxQueueDepth = 4096;
// Size of Commit's stack buffer; the assertion below guarantees that every region's record fits in
// it.
constexpr size_t kMaxRecordSize = 4096;
static_assert(kProcessRegion.record_size <= kMaxRecordSize &&
              kQueueRegion.record_size <= kMaxRecordSize &&
              kSemaphoreRegion.record_size <= kMaxRecordSize &&
              kSegmentRegion.record_size <= kMaxRecordSize);

// The reply's first field carries the negated code; Handle passes -1 as the second field for
// queue-open requests.
Reply Error(int32_t code, int32_t second = 0) { return Reply{-code, second}; }

// Names kept for a later look (see Reclaim); beyond this many the oldest stay for the next
// server start.
constexpr size_t kMaxLeftovers = 8192;
// The first look after a client left (its process may let go of its objects a moment after
// its connection), and the longest pause between looks while some names stay held.
constexpr std::chrono::milliseconds kFirstReclaim{20};
// After the first look, the pause doubles on each look: 20, 40, 80 … 1280 ms, then it stays at
// 2000 ms.
constexpr std::chrono::milliseconds kLongestReclaimInterval{2000};
// Looks when the server stops, and the pause between them.
constexpr int kStopReclaimAttempts = 5;
// Close therefore waits at most 4 × 20 = 80 ms between its looks.
constexpr std::chrono::milliseconds kStopReclaimPause{20};

// lstat does not follow a symbolic link, so a link counts as existing. A name with no path counts
// as absent.
bool ObjectExists(const std::string& name) {
    std::string path = host::KernelObjectPath(name);
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Opens and closes a named object: finding a name that nobody holds removes it, and so does
// closing the last handle.
void LookAt(const std::string& name, bool mutex) {
    // Open's result is ignored: only the side effect of opening and then dropping the handle at
    // scope end matters.
    if (mutex) {
        std::unique_ptr<host::NamedMutex> m;
        host::NamedMutex::Open(name, m);
    } else {
        std::unique_ptr<host::NamedMapping> m;
        host::NamedMapping::Open(name, m, false);
    }
}

// Processes, and any other kind, are labelled "object".
const char* KindName(int kind) {
    switch (kind) {
        case TSC_IPC_QUEUE:
            return "queue";
        case TSC_IPC_SEMAPHORE:
            return "semaphore";
        case TSC_IPC_SEGMENT:
            return "segment";
        default:
            return "object";
    }
}

// Gives an empty string when the file cannot be opened or is empty.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Creates a named object of the server; one left behind damaged (cut short, or smaller than
// the server needs) by an earlier run is replaced. Nobody may rely on the old one: the
// server resets the table anyway.
template <typename CreateFn>
DWORD CreateOrReplace(const char* name, CreateFn create) {
    DWORD err = create();
    // Only these two errors lead to a replacement; success and every other error are returned at
    // once.
    if (err != ERROR_INVALID_DATA && err != ERROR_INVALID_PARAMETER) return err;
    std::string path = host::KernelObjectPath(name);
    Log(Level::kWarning, std::string("the object ") + name + " left at " + path +
                             " is damaged or too small (error " + std::to_string(err) +
                             "); replacing it");
    // The damaged file is unlinked and creation is tried exactly once more. If there is no path,
    // or the unlink fails for a reason other than the file already being gone, the first error
    // stands.
    if (path.empty() || (::unlink(path.c_str()) != 0 && errno != ENOENT)) return err;
    return create();
}

// A REG_DWORD setting, or fallback.
uint32_t DwordSetting(HKEY key, const char* name, uint32_t fallback) {
    // A value of another type or another length falls back, as does a missing one.
    DWORD type = REG_NONE, value = 0, size = sizeof value;
    if (host::RegQueryValueEx(key, name, &type, reinterpret_cast<uint8_t*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return fallback;
    }
    return value;
}

}  // namespace

// Without the key, every limit keeps the Limits defaults. A depth outside 1..4096 is ignored, and
// 0 for either size keeps the default. IpcMemoryMaxMB is shifted into bytes as a 64-bit value: 64
// becomes 67108864.
Limits ReadLimits() {
    Limits limits;
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Tessel", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return limits;
    }
    uint32_t depth = DwordSetting(key, "IpcQueueDepth", limits.queue_depth);
    if (depth >= 1 && depth <= kMaxQueueDepth) limits.queue_depth = depth;
    uint32_t segment = DwordSetting(key, "IpcSegmentMaxBytes", 0);
    if (segment != 0) limits.segment_max = segment;
    uint32_t memory = DwordSetting(key, "IpcMemoryMaxMB", 0);
    if (memory != 0) limits.memory_max = uint64_t{memory} << 20;
    host::RegCloseKey(key);
    return limits;
}

TableServer::~TableServer() { Close(); }

// Requires table_ to be set.
void* TableServer::regions() const { return static_cast<char*>(table_->data()) + kRegionsOffset; }

void* TableServer::TableData() const { return table_ == nullptr ? nullptr : table_->data(); }

// copy_ first, then the mapping, so the private copy always holds what the server last wrote.
void TableServer::Put(size_t offset, uint32_t value) {
    std::memcpy(copy_.get() + offset, &value, 4);
    Store(table_->data(), offset, value);
}

std::string TableServer::LockHolder() const {
    // OwnerThread gives a thread id. Its Tgid line in /proc maps it to a process, whose comm file
    // gives the name. For example, thread 1234 of process 1200 becomes "process 1200 (name),
    // thread 1234".
    pid_t tid = lock_->OwnerThread();
    if (tid == 0) return "nobody any more";
    std::string pid;
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) {
            pid = line.substr(5);
            pid.erase(0, pid.find_first_not_of(" \t"));
            break;
        }
    }
    if (pid.empty()) return "thread " + std::to_string(tid) + " (gone, or of another namespace)";
    std::string text = "process " + pid + " (" + ReadFirstLine("/proc/" + pid + "/comm") + ")";
    if (pid != std::to_string(tid)) text += ", thread " + std::to_string(tid);
    return text;
}

bool TableServer::Lock() {
    // While the lock counts as stuck, the wait uses kStuckLockWaitMs instead of kLockWaitMs.
    DWORD w = lock_->Wait(lock_stuck_ ? kStuckLockWaitMs : kLockWaitMs);
    // An abandoned wait still gives this thread ownership, so it counts as success.
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        if (w == WAIT_ABANDONED) {
            Log(Level::kWarning, "a process ended holding the IPC table lock; the server took it");
        }
        // The first success after a stuck spell logs how long it lasted and how many requests
        // failed during it.
        if (lock_stuck_) {
            auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - stuck_since_);
            Log(Level::kInfo, "the IPC table lock is free again after " +
                                  std::to_string(held.count()) + " ms; " +
                                  std::to_string(stuck_failures_) + " requests failed meanwhile");
            lock_stuck_ = false;
        }
        return true;
    }
    // Only the first failure logs the holder; later failures are just counted until the lock comes
    // free.
    if (!lock_stuck_) {
        lock_stuck_ = true;
        stuck_since_ = std::chrono::steady_clock::now();
        stuck_failures_ = 0;
        Log(Level::kWarning, "the IPC table lock is held by " + LockHolder() + " for more than " +
                                 std::to_string(kLockWaitMs) +
                                 " ms; requests that change the table fail until it is released");
    }
    ++stuck_failures_;
    return false;
}

void TableServer::Unlock() { lock_->Release(); }

std::string TableServer::Open() {
    // The order matters: stale objects go first, then the table and the lock are created, the lock
    // is taken, the slots are reset, and only then are leftovers adopted.
    limits_ = ReadLimits();
    memory_used_ = 0;
    // Segment names of a server that died are its alone: nobody else holds them.
    host::RemoveStaleObjects();
    bool existed = false;
    DWORD err = CreateOrReplace(kTableName, [&] {
        // existed reports whether the table object was already there; the slot reset below depends
        // on it.
        return host::NamedMapping::Create(kTableName, kTableSize, table_, &existed);
    });
    if (err != ERROR_SUCCESS) {
        const std::string location = host::KernelObjectProblem();
        if (!location.empty()) return location;
        return "cannot create the IPC table (error " + std::to_string(err) + ")";
    }
    err = CreateOrReplace(kTableLockName,
                          [&] { return host::NamedMutex::Create(kTableLockName, lock_); });
    if (err != ERROR_SUCCESS) {
        table_.reset();
        return "cannot create the IPC table lock (error " + std::to_string(err) + ")";
    }
    // If the lock cannot be taken, both handles are dropped and the message names the holder.
    if (!Lock()) {
        std::string holder = LockHolder();
        lock_.reset();
        table_.reset();
        return "the IPC table lock is held by " + holder;
    }
    copy_.reset(new char[kTableSize]);
    // copy_ starts from the mapping's current bytes, so any field not rewritten below keeps the
    // same value in both.
    std::memcpy(copy_.get(), table_->data(), kTableSize);
    for (int kind : kKinds) {
        const Region& r = *FindRegion(kind);
        for (uint32_t i = 0; i < r.slots; ++i) {
            // In a table that already existed, each slot's generation moves on by one, so
            // identifiers from the earlier server stop matching; past MaxGeneration it wraps to 0.
            // A new table starts at 0. The flag at +4 is then set to 1, marking the slot free.
            uint32_t generation = existed ? Generation(regions(), r, i) + 1 : 0;
            if (generation > MaxGeneration(r)) generation = 0;
            Put(kRegionsOffset + SlotOffset(r, i), generation);
            Put(kRegionsOffset + SlotOffset(r, i) + 4, 1);
        }
        // The hint goes back to 0, so the next search for a free slot starts at slot 0.
        Put(kRegionsOffset + r.hint, 0);
    }
    // The header (magic at 0, version at 4, server pid, table size at 12) is written after the
    // slots.
    Put(0, kTableMagic);
    Put(4, 1);  // layout version
    Put(kServerPidOffset, static_cast<uint32_t>(::getpid()));
    Put(12, static_cast<uint32_t>(kTableSize));
    Unlock();
    // Queues, semaphores and client mutexes of an earlier server that processes still hold
    // go once their last holder has ended.
    AdoptLeftovers();
    return "";
}

void TableServer::Close() {
    // Does nothing if the table was never opened.
    if (table_ == nullptr) return;
    // If the lock cannot be taken, the slots are still freed and the pid cleared; only Unlock is
    // skipped.
    bool locked = Lock();
    for (int kind : kKinds) {
        const Region& r = *FindRegion(kind);
        for (uint32_t i = 0; i < r.slots; ++i) {
            // Moving a used slot on frees it and advances its generation, so no identifier the
            // server handed out stays valid.
            if (!IsFree(regions(), r, i)) MoveOn(kind, i);
        }
    }
    // A server pid of 0 in the header shows that no server is running.
    Put(kServerPidOffset, 0);
    if (locked) Unlock();
    // Blocked senders and receivers give up at once.
    for (auto& [id, queue] : queues_) queue->MarkDeleted();
    queues_.clear();
    memory_used_ = 0;
    semaphores_.clear();
    segments_.clear();
    processes_.clear();
    lock_.reset();
    table_.reset();
    copy_.reset();
    lock_stuck_ = false;
    // Nothing that no live process holds stays behind: the names of clients that just ended
    // (given a moment to let go), then whatever else nobody holds.
    for (int attempt = 0; attempt < kStopReclaimAttempts && !leftovers_.empty(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kStopReclaimPause);
        Reclaim();
    }
    leftovers_.clear();
    host::RemoveStaleObjects();
}

void TableServer::AdoptLeftovers() {
    // Scans the kernel object directory for queue, semaphore and client-mutex objects that an
    // earlier server left behind.
    std::string dir = host::KernelObjectDirectory();
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (d == nullptr) return;
    struct Kind {
        const char* prefix;
        bool mutex;
        std::string file;  // the prefix as it starts the object's file name
    } kinds[] = {
        {kQueuePrefix, false, ""}, {kSemaphorePrefix, true, ""}, {kClientMutexPrefix, true, ""}};
    for (Kind& k : kinds) {
        std::string path = host::KernelObjectPath(k.prefix);
        size_t slash = path.rfind('/');
        // Each prefix's file-name form is the last path component of its object path. If any
        // prefix has none, nothing is adopted.
        if (slash == std::string::npos || slash + 1 == path.size()) {
            ::closedir(d);
            return;
        }
        k.file = path.substr(slash + 1);
    }
    std::vector<Leftover> found;
    while (struct dirent* e = ::readdir(d)) {
        std::string file = e->d_name;
        for (const Kind& k : kinds) {
            // The file name must start with the prefix and be strictly longer than it.
            if (file.size() <= k.file.size() || file.compare(0, k.file.size(), k.file) != 0) {
                continue;
            }
            std::string id = file.substr(k.file.size());
            // Only a suffix of one to eight lowercase hexadecimal digits counts as an identifier.
            if (id.size() <= 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos) {
                found.push_back(Leftover{k.prefix + id, k.mutex});
            }
        }
    }
    ::closedir(d);
    // Names are added only after the directory is closed.
    for (Leftover& l : found) AddLeftover(std::move(l.name), l.mutex);
}

void TableServer::AddLeftover(std::string name, bool mutex) {
    // Past 8192 names, the oldest one (at the front) is dropped.
    if (leftovers_.size() >= kMaxLeftovers) leftovers_.erase(leftovers_.begin());
    leftovers_.push_back(Leftover{std::move(name), mutex});
    // Each new name restarts the schedule at 20 ms.
    reclaim_interval_ = kFirstReclaim;
    reclaim_at_ = std::chrono::steady_clock::now() + reclaim_interval_;
}

void TableServer::Reclaim() {
    // Compacts the list in place and keeps its order. For example, given [a, b, c], where a is
    // already gone, b vanishes after LookAt and c stays held, the list ends as [c] with kept = 1.
    size_t kept = 0;
    for (size_t i = 0; i < leftovers_.size(); ++i) {
        const Leftover& l = leftovers_[i];
        if (!ObjectExists(l.name)) continue;  // removed by its last holder or by a lookup
        LookAt(l.name, l.mutex);
        if (!ObjectExists(l.name)) {
            // Only names that this look made disappear are counted as reclaimed.
            ++stats_.reclaimed_total;
            if (Logs(Level::kDebug)) Log(Level::kDebug, "reclaimed " + l.name);
            continue;
        }
        if (kept != i) leftovers_[kept] = std::move(leftovers_[i]);
        ++kept;
    }
    leftovers_.resize(kept);
}

int TableServer::ReclaimDueInMs() const {
    // Returns -1 when nothing is waiting and 0 when a look is overdue. Otherwise the delay is
    // rounded up, so waiting that long reaches reclaim_at_.
    if (leftovers_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(reclaim_at_ -
                                                             std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void TableServer::ReclaimIfDue() {
    if (leftovers_.empty() || std::chrono::steady_clock::now() < reclaim_at_) return;
    Reclaim();
    // Each look that was due doubles the pause, up to 2000 ms.
    reclaim_interval_ = std::min(reclaim_interval_ * 2, kLongestReclaimInterval);
    reclaim_at_ = std::chrono::steady_clock::now() + reclaim_interval_;
}

void TableServer::MoveOn(int kind, uint32_t index) {
    const Region& r = *FindRegion(kind);
    uint32_t generation = Generation(regions(), r, index) + 1;
    // A generation past MaxGeneration wraps to 0.
    if (generation > MaxGeneration(r)) generation = 0;
    // Free first: a reader that sees the slot in use also sees its old generation.
    Put(kRegionsOffset + SlotOffset(r, index) + 4, 1);
    Put(kRegionsOffset + SlotOffset(r, index), generation);
}

bool TableServer::Reserve(int kind, Slot* slot) {
    // Only this thread writes the table, so the free slot stays free until Commit.
    uint32_t index = 0;
    // A nonzero result from FindFree means the region has no free slot.
    if (FindFree(regions(), kind, &index) != 0) return false;
    slot->index = index;
    // This is the generation the slot already has; MoveOn advanced it when the slot was last
    // freed.
    slot->generation = Generation(regions(), *FindRegion(kind), index);
    return true;
}

template <typename Fill>
bool TableServer::Commit(int kind, const Slot& slot, Fill fill) {
    // If the lock cannot be taken, the slot stays free and nothing is written.
    if (!Lock()) return false;
    const Region& r = *FindRegion(kind);
    // The record is zeroed, so any bytes fill leaves alone are 0 in both the copy and the table.
    char record[kMaxRecordSize] = {};
    fill(record);
    size_t at = kRegionsOffset + RecordOffset(r, slot.index);
    std::memcpy(copy_.get() + at, record, r.record_size);
    std::memcpy(static_cast<char*>(table_->data()) + at, record, r.record_size);
    // The generation is written before the flag marks the slot used, the reverse of MoveOn's
    // order.
    Put(kRegionsOffset + SlotOffset(r, slot.index), slot.generation);
    Put(kRegionsOffset + SlotOffset(r, slot.index) + 4, 0);
    // The hint points to the next slot, wrapping: index slots − 1 gives 0.
    Put(kRegionsOffset + r.hint, (slot.index + 1) % r.slots);
    Unlock();
    return true;
}

int32_t TableServer::AddProcess(pid_t pid) {
    Slot slot;
    if (!Reserve(TSC_IPC_PROCESS, &slot)) return -TSC_IPC_E_OUTOFMEMORY;
    int32_t id = MakeId(*FindRegion(TSC_IPC_PROCESS), slot.index, slot.generation);
    std::string name = ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
    // With its terminator, the process name takes at most 2048 bytes, starting at record offset 4.
    if (name.size() > 2047) name.resize(2047);
    bool ok = Commit(TSC_IPC_PROCESS, slot, [&](char* record) {
        uint32_t p = static_cast<uint32_t>(pid);
        std::memcpy(record, &p, 4);
        std::memcpy(record + 4, name.c_str(), name.size() + 1);
    });
    // A lock timeout leaves the process out of processes_, so later requests from it get creator
    // 0.
    if (!ok) return -TSC_IPC_E_TIMEOUT;
    processes_[id] = pid;
    return id;
}

void TableServer::RemoveProcess(int32_t id) {
    // An unknown identifier, or one already removed, is ignored.
    if (processes_.erase(id) == 0) return;
    // Its process mutex goes with the process (a killed one leaves the name behind).
    AddLeftover(ObjectName(kClientMutexPrefix, id), true);
    uint32_t index = 0;
    if (ConvertId(regions(), TSC_IPC_PROCESS, id, &index) != 0) return;
    // The slot is freed even if the lock cannot be taken.
    bool locked = Lock();
    MoveOn(TSC_IPC_PROCESS, index);
    if (locked) Unlock();
}

bool TableServer::UndoCreate(int32_t code, int32_t id) {
    // Only the three create codes map to a kind; any other code makes this return false.
    int kind = code == kCreateQueue       ? TSC_IPC_QUEUE
               : code == kCreateSemaphore ? TSC_IPC_SEMAPHORE
               : code == kCreateSegment   ? TSC_IPC_SEGMENT
                                          : 0;
    if (kind == 0 || table_ == nullptr) return false;
    // Undoes the create only while the identifier still matches the table and Delete succeeds.
    if (ConvertId(regions(), kind, id, nullptr) != 0 || Delete(kind, id) != 0) return false;
    ++stats_.reclaimed_total;
    Log(Level::kInfo, std::string("deleted ") + KindName(kind) + " " + std::to_string(id) +
                          ": its creator ended before it learnt the identifier");
    return true;
}

bool TableServer::Fits(uint64_t bytes) const {
    // Written as a subtraction so the test never overflows. For example, with a limit of 100, 60
    // bytes used and a request for 50: 60 <= 50 fails, so the request does not fit.
    return bytes <= limits_.memory_max && memory_used_ <= limits_.memory_max - bytes;
}

int32_t TableServer::CreateQueue(int32_t client, pid_t creator) {
    const Region& r = *FindRegion(TSC_IPC_QUEUE);
    // Every queue is counted at its full mapping size for the configured depth and the largest
    // payload.
    const uint64_t bytes =
        host::MessageQueue::MappingSize(limits_.queue_depth, TSC_QUEUE_MAX_PAYLOAD);
    // Each conflicting attempt moves the slot to its next generation, which gives a new identifier
    // and so a new object name, up to eight times.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        Slot slot;
        if (!Reserve(TSC_IPC_QUEUE, &slot) || !Fits(bytes)) return -TSC_IPC_E_OUTOFMEMORY;
        int32_t id = MakeId(r, slot.index, slot.generation);
        std::unique_ptr<host::MessageQueue> queue;
        DWORD err = host::MessageQueue::Create(ObjectName(kQueuePrefix, id), limits_.queue_depth,
                                               TSC_QUEUE_MAX_PAYLOAD, queue);
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_INVALID_PARAMETER) {
            // Still held by processes of an earlier server: take the next generation.
            MoveOn(TSC_IPC_QUEUE, slot.index);
            continue;
        }
        if (err != ERROR_SUCCESS) return -TSC_IPC_E_OUTOFMEMORY;
        bool ok = Commit(TSC_IPC_QUEUE, slot, [&](char* record) {
            uint32_t c = static_cast<uint32_t>(client), p = static_cast<uint32_t>(creator);
            // The handle field holds the identifier as an unsigned 32-bit value, widened to 64
            // bits.
            uint64_t handle = static_cast<uint64_t>(static_cast<uint32_t>(id));
            std::memcpy(record, &c, 4);
            std::memcpy(record + 4, &p, 4);
            std::memcpy(record + 16, &handle, 8);
        });
        if (!ok) return -TSC_IPC_E_TIMEOUT;
        // Memory is counted only once the slot is committed.
        memory_used_ += bytes;
        queues_[id] = std::move(queue);
        return id;
    }
    return -TSC_IPC_E_OUTOFMEMORY;
}

int32_t TableServer::CreateSemaphore(int32_t client) {
    const Region& r = *FindRegion(TSC_IPC_SEMAPHORE);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        Slot slot;
        if (!Reserve(TSC_IPC_SEMAPHORE, &slot)) return -TSC_IPC_E_OUTOFMEMORY;
        int32_t id = MakeId(r, slot.index, slot.generation);
        std::unique_ptr<host::NamedMutex> mutex;
        bool existed = false;
        DWORD err = host::NamedMutex::Create(ObjectName(kSemaphorePrefix, id), mutex, &existed);
        // Any creation failure is reported as out of memory. Semaphores add nothing to
        // memory_used_.
        if (err != ERROR_SUCCESS) return -TSC_IPC_E_OUTOFMEMORY;
        if (existed) {
            // Still held by processes of an earlier server: take the next generation.
            mutex.reset();
            MoveOn(TSC_IPC_SEMAPHORE, slot.index);
            continue;
        }
        bool ok = Commit(TSC_IPC_SEMAPHORE, slot, [&](char* record) {
            uint32_t c = static_cast<uint32_t>(client);
            std::memcpy(record, &c, 4);
        });
        if (!ok) return -TSC_IPC_E_TIMEOUT;
        semaphores_[id] = std::move(mutex);
        return id;
    }
    return -TSC_IPC_E_OUTOFMEMORY;
}

int32_t TableServer::CreateSegment(int32_t client, int32_t size) {
    // A size below 1 is invalid, and one above segment_max is out of memory; both are checked
    // before any slot is reserved.
    if (size < 1) return -TSC_IPC_E_INVALID;
    if (static_cast<uint64_t>(size) > limits_.segment_max) return -TSC_IPC_E_OUTOFMEMORY;
    const uint64_t bytes = static_cast<uint64_t>(size);
    const Region& r = *FindRegion(TSC_IPC_SEGMENT);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        Slot slot;
        if (!Reserve(TSC_IPC_SEGMENT, &slot) || !Fits(bytes)) return -TSC_IPC_E_OUTOFMEMORY;
        int32_t id = MakeId(r, slot.index, slot.generation);
        std::unique_ptr<host::NamedMapping> mapping;
        bool existed = false;
        // The server only keeps the segment alive: it never maps it. Its name is the
        // server's: it goes with the delete (or the server's end), while the views of the
        // processes that attached it keep its memory.
        DWORD err = host::NamedMapping::CreateKeptByCreator(
            ObjectName(kSegmentPrefix, id), static_cast<size_t>(size), mapping, &existed);
        // The name was already there, so the object this call got is not a new one.
        if (err == ERROR_SUCCESS && existed) {
            mapping.reset();
            MoveOn(TSC_IPC_SEGMENT, slot.index);
            continue;
        }
        if (err == ERROR_INVALID_PARAMETER) {  // an older, smaller object of that name
            MoveOn(TSC_IPC_SEGMENT, slot.index);
            continue;
        }
        if (err != ERROR_SUCCESS) return -TSC_IPC_E_OUTOFMEMORY;
        bool ok = Commit(TSC_IPC_SEGMENT, slot, [&](char* record) {
            uint32_t c = static_cast<uint32_t>(client), s = static_cast<uint32_t>(size);
            std::memcpy(record, &c, 4);
            std::memcpy(record + 4, &s, 4);
        });
        if (!ok) return -TSC_IPC_E_TIMEOUT;
        memory_used_ += bytes;
        segments_[id] = std::move(mapping);
        return id;
    }
    return -TSC_IPC_E_OUTOFMEMORY;
}

int32_t TableServer::Delete(int kind, int32_t id) {
    uint32_t index = 0;
    // ConvertId rejects an identifier whose generation no longer matches, so deleting the same
    // identifier twice gives invalid.
    if (ConvertId(regions(), kind, id, &index) != 0) return -TSC_IPC_E_INVALID;
    if (!Lock()) return -TSC_IPC_E_TIMEOUT;
    MoveOn(kind, index);
    Unlock();
    // The slot is free before the object goes, so no client finds an identifier whose
    // object is missing.
    if (kind == TSC_IPC_QUEUE) {
        auto it = queues_.find(id);
        if (it != queues_.end()) {
            // Blocked senders and receivers give up at once; handles still open keep the
            // memory until they are closed (a holder killed meanwhile leaves the name for
            // Reclaim).
            it->second->MarkDeleted();
            memory_used_ -= it->second->mapping_size();
            queues_.erase(it);
            std::string name = ObjectName(kQueuePrefix, id);
            // The queue's name is kept for Reclaim only while the object still exists.
            if (ObjectExists(name)) AddLeftover(std::move(name), false);
        }
    } else if (kind == TSC_IPC_SEMAPHORE) {
        if (semaphores_.erase(id) != 0) {
            std::string name = ObjectName(kSemaphorePrefix, id);
            if (ObjectExists(name)) AddLeftover(std::move(name), true);
        }
    } else if (kind == TSC_IPC_SEGMENT) {
        auto it = segments_.find(id);
        if (it != segments_.end()) {
            memory_used_ -= it->second->size();
            segments_.erase(it);
        }
    }
    // Succeeds even when the server's own maps no longer hold the object.
    return 0;
}

Reply TableServer::Handle(const Request& request, int32_t client) {
    bool handle_request = request.code == kOpenQueueRead || request.code == kOpenQueueWrite;
    // The client field inside the request must match the connection's client; queue-open requests
    // get -1 as their second field.
    if (table_ == nullptr || request.client != client) {
        return Error(TSC_IPC_E_INVALID, handle_request ? -1 : 0);
    }
    pid_t creator = 0;
    // A client that is not registered as a process gets creator 0.
    if (auto it = processes_.find(client); it != processes_.end()) creator = it->second;
    switch (request.code) {
        case kCreateQueue:
            return Reply{CreateQueue(client, creator), 0};
        case kDeleteQueue:
            return Reply{Delete(TSC_IPC_QUEUE, request.arg), 0};
        case kOpenQueueRead:
        case kOpenQueueWrite: {
            // The client opens the queue's mapping by name once the server has said yes.
            auto it = queues_.find(request.arg);
            // The queue must be both held by the server and current in the table.
            if (it == queues_.end() ||
                ConvertId(regions(), TSC_IPC_QUEUE, request.arg, nullptr) != 0) {
                return Error(TSC_IPC_E_INVALID, -1);
            }
            return Reply{0, 0};
        }
        case kCreateSemaphore:
            return Reply{CreateSemaphore(client), 0};
        case kDeleteSemaphore:
            return Reply{Delete(TSC_IPC_SEMAPHORE, request.arg), 0};
        case kCreateSegment:
            return Reply{CreateSegment(client, request.arg), 0};
        case kDeleteSegment:
            return Reply{Delete(TSC_IPC_SEGMENT, request.arg), 0};
        default:
            // Any code not handled here is invalid.
            return Error(TSC_IPC_E_INVALID);
    }
}

}  // namespace ipcd
