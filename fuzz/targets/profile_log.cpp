// TSLProfilesLog.xml: the log configuration read from fuzzed bytes. Reading never fails
// loudly; the level afterwards is never "not read yet".
#include "profile/core/profile_log.h"

#include <cstdint>
#include <cstdlib>

#include "support/profile_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzhost::WriteFile(fuzzhost::At("drives/c/ProgramData/Norvane/Tessel/TSLProfilesLog.xml"),
                             data, size))
        std::abort();
    tsl::TSLProfileLogLevel = -1;  // as in a new process
    tsl::LoadTSLProfileLogConfig();
    if (tsl::TSLProfileLogLevel.load() < 0) std::abort();
    TSL_LOG(1, 1, "fuzz", 0);
    tsl::TSLProfileLogLevel = 0;
    return 0;
}
