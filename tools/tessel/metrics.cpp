/*
 * Builds a metrics scrape of the host root in the Prometheus text format or in OpenMetrics: the
 * IPC server, the group's task service, the profile lock and profiles, and the registry file.
 * Collect gathers families in a fixed order through the Add functions, then Render turns them into
 * text. The IPC part reads a private copy of the server's table without its lock, so a scrape
 * never waits on a client that keeps the lock. Each family is written with its HELP and TYPE lines
 * even when it has no sample. When the server's state cannot be probed, the whole scrape fails
 * with that reason rather than answering "down".
 */
#include "tessel/metrics.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/message_queue.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_lock.h"
#include "runtime/ipc_table.h"
#include "tessel/command.h"
#include "tessel/ipcd/control.h"
#include "tessel/ipcd/stats.h"
#include "tessel/ipcd/table_server.h"
#include "tsc_ipc.h"
#include "tsc_profile.h"

namespace tessel::metrics {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// kInfo is written as a gauge in the text format, which has no info type.
enum class Type { kGauge, kCounter, kInfo };

struct Sample {
    Labels labels;
    std::string value;
};

// One family. name is the family's name without the suffix its type adds: counters end in
// "_total" and info families in "_info" on every sample line.
struct Family {
    // Base name; Render adds "_total" or "_info" according to type.
    std::string name;
    Type type;
    std::string help;
    std::vector<Sample> samples;

    // Values are written as unsigned decimal text.
    void Add(uint64_t value, Labels labels = {}) {
        samples.push_back({std::move(labels), std::to_string(value)});
    }
};

// Label values are UTF-8 with backslash, double quote and line feed escaped; bytes that are
// not UTF-8 become '?'.
std::string EscapeLabel(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 110xxxxx means 2, 1110xxxx means 3, 11110xxx
        // means 4; a continuation byte or a byte of 0xF8 and up gives 0. For example, 0xC3 0xA9
        // has 0xC3 >> 5 == 6, so its length is 2, and 0xA9 & 0xC0 == 0x80 makes it valid.
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        }
        // A bad or truncated sequence becomes one '?' and only one byte is skipped, so each
        // following byte is judged on its own.
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string Render(const std::vector<Family>& families, Format format) {
    const bool om = format == Format::kOpenMetrics;
    std::string out;
    for (const Family& f : families) {
        const char* suffix = f.type == Type::kCounter ? "_total"
                             : f.type == Type::kInfo  ? "_info"
                                                      : "";
        // The text format names a family as its samples; OpenMetrics by its base name.
        std::string family_name = om ? f.name : f.name + suffix;
        const char* type = f.type == Type::kCounter ? "counter"
                           : f.type == Type::kInfo  ? (om ? "info" : "gauge")
                                                    : "gauge";
        out += "# HELP " + family_name + " " + f.help + "\n";
        out += "# TYPE " + family_name + " " + type + "\n";
        for (const Sample& s : f.samples) {
            out += f.name + suffix;
            if (!s.labels.empty()) {
                out += '{';
                for (size_t i = 0; i < s.labels.size(); ++i) {
                    if (i != 0) out += ',';
                    out += s.labels[i].first + "=\"" + EscapeLabel(s.labels[i].second) + "\"";
                }
                out += '}';
            }
            out += ' ' + s.value + '\n';
        }
    }
    // OpenMetrics requires this terminating line; the text format has none.
    if (om) out += "# EOF\n";
    return out;
}

// ---- the IPC server ----

// A copy of the table, read without its lock (so never waiting for it, and never holding the
// server up): every word is read once from the copy, which a process cutting the file short
// cannot take away. False when there is no table of a live server.
bool CopyTable(std::vector<char>& copy, std::string* error) {
    std::unique_ptr<host::NamedMapping> table;
    DWORD err = host::NamedMapping::Open(tsc::ipc::kTableName, table, false);
    // Only access denied fills error; with any other failure error is left as it was, and the
    // table counts as absent.
    if (err == ERROR_ACCESS_DENIED) {
        *error = tessel::permission_problem({host::KernelObjectPath(tsc::ipc::kTableName)}, false);
        if (error->empty()) *error = "permission denied on the IPC server's table";
    }
    if (err != ERROR_SUCCESS) return false;
    copy.assign(tsc::ipc::kTableSize, 0);
    size_t done = 0;
    // Reads from the file descriptor in a loop to survive short reads and EINTR; a read of 0 bytes
    // (a file shorter than kTableSize) or an error abandons the copy.
    while (done < copy.size()) {
        ssize_t n = ::pread(table->descriptor(), copy.data() + done, copy.size() - done,
                            static_cast<off_t>(host::NamedMapping::data_offset() + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // A file without the magic word at offset 0 is not taken for a table.
    return tsc::ipc::Load(copy.data(), 0) == tsc::ipc::kTableMagic;
}

struct KindName {
    int kind;
    const char* name;
};
// Their order is the order of the "kind" labels in the output.
constexpr KindName kObjectKinds[] = {
    {TSC_IPC_SEGMENT, "segment"}, {TSC_IPC_QUEUE, "queue"}, {TSC_IPC_SEMAPHORE, "semaphore"}};

// Empty, or why the server's state cannot be read (a "down" would be a wrong answer then).
std::string AddServer(std::vector<Family>& families) {
    bool running = false;
    pid_t pid = 0;
    std::string problem = ipcd::ProbeServer(&running, &pid);
    // Returning before adding any family makes Collect fail the whole scrape.
    if (!problem.empty()) return problem;
    Family up{"tessel_ipcd_up",
              Type::kGauge,
              "Whether the IPC server of the host root runs (1) or not (0).",
              {}};
    up.Add(running ? 1 : 0);
    families.push_back(std::move(up));

    ipcd::stats::Snapshot stats;
    bool have_stats = running && ipcd::stats::Read(pid, &stats);
    Family start{"tessel_ipcd_start_time_seconds",
                 Type::kGauge,
                 "When the running IPC server started, in seconds since 1970.",
                 {}};
    // Without stats the family is still written, only without a sample.
    if (have_stats) start.Add(stats.start_time);
    families.push_back(std::move(start));

    // The table counts only while it is the running server's.
    std::vector<char> table;
    // The table's server pid must equal the probed server's, so a table left by another server is
    // not counted. CopyTable may set problem on access denied, and that problem is then returned,
    // which fails the scrape.
    bool have_table =
        running && CopyTable(table, &problem) &&
        tsc::ipc::Load(table.data(), tsc::ipc::kServerPidOffset) == static_cast<uint32_t>(pid);
    // A null regions makes every slot loop below run zero times, so each kind reports 0 objects.
    const char* regions = have_table ? table.data() + tsc::ipc::kRegionsOffset : nullptr;

    Family objects{"tessel_ipc_objects",
                   Type::kGauge,
                   "Objects in the IPC server's identifier table, by kind.",
                   {}};
    Family slots{"tessel_ipc_slots",
                 Type::kGauge,
                 "Slots of the IPC server's identifier table (its capacity), by kind.",
                 {}};
    Family messages{"tessel_ipc_queue_messages",
                    Type::kGauge,
                    "Messages waiting in a message queue, by queue identifier.",
                    {}};
    Family depth{"tessel_ipc_queue_depth",
                 Type::kGauge,
                 "Messages a message queue holds at most, by queue identifier.",
                 {}};
    uint64_t memory = 0;
    for (const auto& k : kObjectKinds) {
        const tsc::ipc::Region& r = *tsc::ipc::FindRegion(k.kind);
        uint64_t count = 0;
        for (uint32_t i = 0; regions != nullptr && i < r.slots; ++i) {
            if (tsc::ipc::IsFree(regions, r, i)) continue;
            ++count;
            const char* record = regions + tsc::ipc::RecordOffset(r, i);
            if (k.kind == TSC_IPC_SEGMENT) {
                // The 32-bit word at offset 4 of a segment's record is added as that segment's
                // bytes.
                memory += tsc::ipc::Load(record, 4);
            } else if (k.kind == TSC_IPC_QUEUE) {
                // The identifier is rebuilt from region, slot and current generation; the queue's
                // object name is derived from it.
                int32_t id = tsc::ipc::MakeId(r, i, tsc::ipc::Generation(regions, r, i));
                uint32_t queue_depth = 0, waiting = 0;
                size_t bytes = 0;
                if (host::MessageQueue::Peek(tsc::ipc::ObjectName(tsc::ipc::kQueuePrefix, id),
                                             &queue_depth, &waiting, &bytes) != ERROR_SUCCESS) {
                    // The slot has already been counted in objects; only the queue's samples and
                    // memory are skipped.
                    continue;  // deleted meanwhile
                }
                Labels labels{{"id", std::to_string(id)}};
                messages.Add(waiting, labels);
                depth.Add(queue_depth, labels);
                memory += bytes;
            }
        }
        objects.Add(count, {{"kind", k.name}});
        slots.Add(r.slots, {{"kind", k.name}});
    }
    families.push_back(std::move(objects));
    families.push_back(std::move(slots));

    Family used{"tessel_ipc_memory_bytes",
                Type::kGauge,
                "Memory of the IPC server's segments and queues together, in bytes.",
                {}};
    used.Add(memory);
    families.push_back(std::move(used));
    Family limit{"tessel_ipc_memory_limit_bytes",
                 Type::kGauge,
                 "The IPC server's limit on the memory of its segments and queues, in bytes.",
                 {}};
    // Without stats, the limit is the one the settings give now, which may differ from what the
    // running server read at its start.
    limit.Add(have_stats ? stats.memory_limit : ipcd::ReadLimits().memory_max);
    families.push_back(std::move(limit));
    families.push_back(std::move(messages));
    families.push_back(std::move(depth));

    Family clients{
        "tessel_ipc_clients", Type::kGauge, "Processes connected to the IPC server.", {}};
    uint64_t connected = 0;
    const tsc::ipc::Region& processes = *tsc::ipc::FindRegion(TSC_IPC_PROCESS);
    for (uint32_t i = 0; regions != nullptr && i < processes.slots; ++i) {
        if (!tsc::ipc::IsFree(regions, processes, i)) ++connected;
    }
    clients.Add(connected);
    families.push_back(std::move(clients));

    Family requests{"tessel_ipc_requests",
                    Type::kCounter,
                    "Requests the running IPC server answered, by operation.",
                    {}};
    Family errors{"tessel_ipc_errors",
                  Type::kCounter,
                  "Requests the running IPC server refused, by error code.",
                  {}};
    Family reclaimed{"tessel_ipc_reclaimed",
                     Type::kCounter,
                     "Objects the running IPC server freed after the clients that made them died.",
                     {}};
    // When the server is not running, the three counter families are written without samples.
    if (have_stats) {
        for (int k = 0; k < ipcd::stats::kRequestKinds; ++k) {
            requests.Add(stats.requests[k], {{"op", ipcd::stats::RequestKindName(k)}});
        }
        for (int k = 0; k < ipcd::stats::kErrorKinds; ++k) {
            errors.Add(stats.errors[k], {{"code", ipcd::stats::ErrorKindName(k)}});
        }
        reclaimed.Add(stats.reclaimed);
    }
    families.push_back(std::move(requests));
    families.push_back(std::move(errors));
    families.push_back(std::move(reclaimed));
    // Normally empty here, unless CopyTable reported access denied.
    return problem;
}

// ---- the task service, the profile lock and the profiles, the registry ----

void AddTaskService(std::vector<Family>& families) {
    Family up{"tessel_task_service_up",
              Type::kGauge,
              "Whether the group's task service runs (1: running, paused or pending) or not (0).",
              {}};
    std::string version, group;
    // Without a group the family is written with no sample.
    if (tsl::VersionAndGroup(version, group) == 0 && !group.empty()) {
        bool running = false;
        host::SC_HANDLE manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager != nullptr) {
            std::string name = "OrbTskSrv" + group;
            host::SC_HANDLE service =
                host::OpenService(manager, name.c_str(), SERVICE_QUERY_STATUS);
            host::SERVICE_STATUS status{};
            if (service != nullptr && host::QueryServiceStatus(service, &status)) {
                // Any state other than stopped (running, paused, pending) counts as up.
                running = status.dwCurrentState != SERVICE_STOPPED;
            }
            if (service != nullptr) host::CloseServiceHandle(service);
            host::CloseServiceHandle(manager);
        }
        up.Add(running ? 1 : 0, {{"group", group}});
    }
    families.push_back(std::move(up));
}

// The process of a thread (its thread-group id), 0 when the thread is gone.
uint32_t ProcessOfThread(pid_t tid) {
    // Reads the "Tgid:" line of /proc/TID/status; a missing file or line gives 0.
    if (tid <= 0) return 0;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "re");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long pid = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "Tgid: %lu", &pid) == 1) break;
    }
    std::fclose(f);
    // A value beyond 32 bits also gives 0.
    return pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
}

// How long a scrape waits for the profile lock before it leaves the profiles out.
constexpr uint32_t kProfileLockWaitMs = 50;

void AddProfiles(std::vector<Family>& families) {
    // Who holds the lock at this moment, from the mutex itself; a thread that died holding it
    // holds nothing (the next locker takes the lock over).
    uint32_t holder_pid = ProcessOfThread(tsl::ProfileLockOwnerThread());
    Family lock{"tessel_profile_lock_held",
                Type::kGauge,
                "Whether a process holds the profile lock (1) or not (0).",
                {}};
    lock.Add(holder_pid != 0 ? 1 : 0);
    families.push_back(std::move(lock));
    Family holder{"tessel_profile_lock_holder_pid",
                  Type::kGauge,
                  "The process that holds the profile lock; 0 when none.",
                  {}};
    holder.Add(holder_pid);
    families.push_back(std::move(holder));

    Family count{"tessel_profiles", Type::kGauge, "Profiles in the profiles document.", {}};
    Family active{"tessel_active_profile", Type::kInfo, "The active profile, by name.", {}};
    // Listing takes the profile lock, which the library waits for without limit: the scrape
    // takes it first with a short wait, and leaves the profiles out when another process keeps
    // it longer (the listing then nests inside the lock held).
    if (tessel::host_root_problem(true).empty() &&
        tsl::LockTSLProfileWithin(tsl::kHolderGetListOfTSLProfiles, kProfileLockWaitMs) == 0) {
        TSLProfileList list{};
        if (GetListOfTSLProfiles(&list) == 0) {
            // A negative count is reported as 0.
            count.Add(static_cast<uint64_t>(list.Count < 0 ? 0 : list.Count));
            // The active name is taken only when the index lies within the list and entries exist.
            if (list.ActiveIndex >= 0 && list.ActiveIndex < list.Count && list.Entries != nullptr) {
                const char* name = list.Entries[list.ActiveIndex].Name;
                // strnlen bounds the name by its field size in case it is not terminated.
                active.Add(1, {{"name", std::string(name, strnlen(name, TSL_PROFILE_NAME_SIZE))}});
            }
        }
        // The list is zero-initialized, so it is freed even when listing failed; the lock is
        // released after it.
        FreeListOfTSLProfiles(&list);
        tsl::UnlockTSLProfile();
    }
    families.push_back(std::move(count));
    families.push_back(std::move(active));
}

void AddRegistry(std::vector<Family>& families) {
    Family size{"tessel_registry_bytes",
                Type::kGauge,
                "Size of the host's registry file, in bytes (0 when there is none).",
                {}};
    struct stat st;
    std::string path = host::RegHivePath();
    // A missing file, or anything other than a regular file (lstat does not follow a symlink),
    // reports 0.
    size.Add(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                 ? static_cast<uint64_t>(st.st_size)
                 : 0);
    families.push_back(std::move(size));
}

}  // namespace

const char* ContentType(Format format) {
    return format == Format::kOpenMetrics
               ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
               : "text/plain; version=0.0.4; charset=utf-8";
}

// The server part runs first: a non-empty error means no output at all. The other families follow
// in a fixed order.
std::string Collect(Format format, std::string* error) {
    std::vector<Family> families;
    *error = AddServer(families);
    if (!error->empty()) return "";
    AddTaskService(families);
    AddProfiles(families);
    AddRegistry(families);
    return Render(families, format);
}

}  // namespace tessel::metrics
