// `tessel ipc ls` and `tessel ipc rm ID`: the objects of the IPC server's table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/message_queue.h"
#include "runtime/ipc_table.h"
#include "tessel/command.h"
#include "tsc_ipc.h"

namespace {

using namespace tsc::ipc;

struct KindName {
    int kind;
    const char* name;
};
constexpr KindName kKindNames[] = {{TSC_IPC_PROCESS, "process"},
                                   {TSC_IPC_QUEUE, "queue"},
                                   {TSC_IPC_SEMAPHORE, "semaphore"},
                                   {TSC_IPC_SEGMENT, "segment"}};

// A copy of the table taken under its lock, or an error message.
std::string CopyTable(std::vector<char>& copy) {
    std::unique_ptr<host::NamedMapping> table;
    std::unique_ptr<host::NamedMutex> lock;
    const DWORD opened = host::NamedMapping::Open(kTableName, table);
    const DWORD locked =
        opened == ERROR_SUCCESS ? host::NamedMutex::Open(kTableLockName, lock) : opened;
    if (opened == ERROR_ACCESS_DENIED || locked == ERROR_ACCESS_DENIED) {
        // The server may well run: this user cannot see its objects.
        std::string problem =
            tessel::permission_problem({host::KernelObjectPath(kTableName)}, false);
        return problem.empty() ? "permission denied on the IPC server's table" : problem;
    }
    if (opened != ERROR_SUCCESS || table->size() < kTableSize || locked != 0) {
        return "no IPC server runs on this host root";
    }
    DWORD w = lock->Wait(5000);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return "the IPC table lock is busy";
    copy.assign(static_cast<const char*>(table->data()),
                static_cast<const char*>(table->data()) + kTableSize);
    lock->Release();
    if (Load(copy.data(), kServerPidOffset) == 0) return "no IPC server runs on this host root";
    return "";
}

int List(const tessel::Args& args) {
    if (args.size() != 1) return tessel::usage_error("ipc", "ls takes no arguments");
    if (int rc = tessel::need_host_root(false)) return rc;
    std::vector<char> copy;
    std::string error = CopyTable(copy);
    if (!error.empty()) return tessel::failure(error);
    const char* regions = copy.data() + kRegionsOffset;
    // One entry per object in use; the text form prints its details as NAME=VALUE.
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();
    for (const auto& k : kKindNames) {
        const Region& r = *FindRegion(k.kind);
        for (uint32_t i = 0; i < r.slots; ++i) {
            if (IsFree(regions, r, i)) continue;
            uint32_t generation = Generation(regions, r, i);
            int32_t id = MakeId(r, i, generation);
            const char* record = regions + RecordOffset(r, i);
            nlohmann::ordered_json o = {
                {"kind", k.name}, {"id", id}, {"slot", i}, {"generation", generation}};
            if (k.kind == TSC_IPC_SEGMENT) {
                o["size"] = Load(record, 4);
            } else if (k.kind == TSC_IPC_PROCESS) {
                o["pid"] = Load(record, 0);
                o["name"] = std::string(record + 4, strnlen(record + 4, 2048));
            } else {
                o["creator"] = static_cast<int32_t>(Load(record, 0));
            }
            if (k.kind == TSC_IPC_QUEUE) {
                // The messages waiting, of the queue's depth (null when it cannot be opened).
                std::unique_ptr<host::MessageQueue> queue;
                bool open =
                    host::MessageQueue::Open(ObjectName(kQueuePrefix, id), queue) == ERROR_SUCCESS;
                o["in_use"] = open ? nlohmann::ordered_json(queue->in_use()) : nullptr;
                o["depth"] = open ? nlohmann::ordered_json(queue->depth()) : nullptr;
            }
            objects.push_back(std::move(o));
        }
    }
    if (tessel::json_output()) {
        tessel::print_json(objects);
        return 0;
    }
    std::printf("%-10s %10s %5s %10s %s\n", "KIND", "ID", "SLOT", "GENERATION", "DETAIL");
    for (const auto& o : objects) {
        std::string detail;
        if (o.contains("size")) {
            detail = "size=" + std::to_string(o["size"].get<uint32_t>());
        } else if (o.contains("pid")) {
            detail = "pid=" + std::to_string(o["pid"].get<uint32_t>()) + " " +
                     o["name"].get<std::string>();
        } else {
            detail = "creator=" + std::to_string(o["creator"].get<int32_t>());
        }
        if (o.contains("depth")) {
            detail += o["depth"].is_null()
                          ? std::string(" depth=?")
                          : " depth=" + o["in_use"].dump() + "/" + o["depth"].dump();
        }
        std::printf("%-10s %10d %5u %10u %s\n", o["kind"].get<std::string>().c_str(),
                    o["id"].get<int32_t>(), o["slot"].get<uint32_t>(),
                    o["generation"].get<uint32_t>(), detail.c_str());
    }
    return 0;
}

int Remove(const tessel::Args& args) {
    std::string id_text, kind_text;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--kind" && i + 1 < args.size()) {
            kind_text = args[++i];
        } else if (id_text.empty()) {
            id_text = args[i];
        } else {
            return tessel::usage_error("ipc", "unexpected argument '" + args[i] + "'");
        }
    }
    char* end = nullptr;
    long value = id_text.empty() ? -1 : std::strtol(id_text.c_str(), &end, 0);
    if (id_text.empty() || *end != '\0' || value < 100 || value > INT32_MAX) {
        return tessel::usage_error("ipc", "rm needs an identifier (a number of at least 100)");
    }
    int32_t id = static_cast<int32_t>(value);
    int kind = 0;
    if (!kind_text.empty()) {
        for (const auto& k : kKindNames)
            if (kind_text == k.name) kind = k.kind;
        if (kind == 0 || kind == TSC_IPC_PROCESS) {
            return tessel::usage_error("ipc", "--kind is queue, semaphore or segment");
        }
    }
    if (int rc = tessel::need_host_root(false)) return rc;
    std::vector<char> copy;
    std::string error = CopyTable(copy);
    if (!error.empty()) return tessel::failure(error);
    const char* regions = copy.data() + kRegionsOffset;
    if (kind == 0) {
        int matches = 0;
        for (int k : {TSC_IPC_QUEUE, TSC_IPC_SEMAPHORE, TSC_IPC_SEGMENT}) {
            if (ConvertId(regions, k, id, nullptr) == 0) {
                kind = k;
                ++matches;
            }
        }
        if (matches > 1) {
            return tessel::failure("identifier " + id_text +
                                   " is in use by several kinds; name one with --kind");
        }
    }
    if (kind == 0 || ConvertId(regions, kind, id, nullptr) != 0) {
        return tessel::failure("no queue, semaphore or segment has identifier " + id_text);
    }
    int rc = tsc_win_connect();
    if (rc != 0)
        return tessel::failure("cannot connect to the IPC server (code " + std::to_string(rc) +
                               ")");
    if (kind == TSC_IPC_QUEUE) {
        rc = tsc_deleteq(id);
    } else if (kind == TSC_IPC_SEMAPHORE) {
        rc = tsc_deletes(id);
    } else {
        rc = tsc_deletem(id);
    }
    tsc_win_disconnect();
    if (rc != 0)
        return tessel::failure("cannot remove " + id_text + " (code " + std::to_string(rc) + ")");
    return 0;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error("ipc", "missing subcommand");
    if (args[0] == "ls") return List(args);
    if (args[0] == "rm") return Remove(args);
    return tessel::usage_error("ipc", "unknown subcommand '" + args[0] + "'");
}

static tessel::Registrar registrar{
    {"ipc", "list or remove the objects of the IPC server",
     "tessel ipc ls [--json] | tessel ipc rm ID [--kind queue|semaphore|segment]\n"
     "  ls lists the table's objects in use (kind, identifier, slot, generation; the size of\n"
     "  segments; the messages waiting in queues, of their depth). rm deletes a queue,\n"
     "  semaphore or segment through the server.",
     Run}};

}  // namespace
