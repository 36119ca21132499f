// `tessel lock-info`: who holds the machine-wide profile lock.
#include <cstdio>

#include "profile/core/profile_lock.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

int Run(const tessel::Args& args) {
    if (!args.empty()) return tessel::usage_error("lock-info", "takes no arguments");
    // The record is only visible through this process's own view of the shared memory.
    OpenTSLProfileSharedMemory();
    uint32_t pid = 0, tid = 0, code = 0, previous = 0;
    TSLProfileStatus rc = GetTSLProfileLockInfo(&pid, &tid, &code, &previous);
    if (rc != 0) return tessel::failure("GetTSLProfileLockInfo failed: " + std::to_string(rc));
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
    {"lock-info", "show the holder of the profile lock", "tessel lock-info", Run}};

}  // namespace
