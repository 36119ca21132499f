// `tessel lock-info [--json]`: who holds the machine-wide profile lock.
#include <cstdio>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "profile/core/profile_lock.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

int Run(const tessel::Args& args) {
    if (!args.empty()) return tessel::usage_error("lock-info", "takes no arguments");
    if (int rc = tessel::need_host_root(false)) return rc;
    // The record is only visible through this process's own view of the shared memory.
    // No shared memory (-2380) means that no process uses the lock, unless this user cannot
    // see the kernel objects at all.
    TSLProfileStatus rc = OpenTSLProfileSharedMemory();
    // Where the kernel objects live is not safe to use: that sentence, not "not held".
    if (rc != 0 && !host::KernelObjectProblem().empty()) return tessel::failure("");
    std::string problem = tessel::permission_problem({host::KernelObjectDirectory()}, false);
    if (rc != 0 && !problem.empty()) return tessel::library_failure(problem, rc);
    uint32_t pid = 0, tid = 0, code = 0, previous = 0;
    rc = GetTSLProfileLockInfo(&pid, &tid, &code, &previous);
    if (rc != 0) return tessel::library_failure("cannot read the holder of the profile lock", rc);
    if (tessel::json_output()) {
        nlohmann::ordered_json j = {{"held", pid != 0}};
        if (pid != 0) {
            j["process"] = pid;
            j["thread"] = tid;
            j["holder"] = {{"code", code}, {"name", tsl::ProfileLockHolderName(code)}};
            j["previous"] = {{"code", previous},
                             {"name", previous ? tsl::ProfileLockHolderName(previous) : ""}};
        }
        tessel::print_json(j);
        return 0;
    }
    if (pid == 0) {
        std::printf("not held\n");
        return 0;
    }
    std::printf("process %u\nthread %u\nholder %u %s\nprevious %u %s\n", pid, tid, code,
                tsl::ProfileLockHolderName(code), previous,
                previous ? tsl::ProfileLockHolderName(previous) : "");
    return 0;
}

tessel::Registrar registrar{
    {"lock-info", "show the holder of the profile lock", "tessel lock-info [--json]", Run}};

}  // namespace
