// The version-1 upgrade on a fuzzed document: any answer but 0 leaves the file byte for byte,
// and a converted document is version 2, which a second run leaves alone.
#include "profile/core/upgrade.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "profile/core/frame.h"
#include "profile/core/profile_lock.h"
#include "support/profile_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string before(reinterpret_cast<const char*>(data), size);
    if (!fuzzhost::WriteFile(fuzzhost::DocFile(), data, size)) std::abort();
    tsl::ComScope com;
    tsl::ProfileLockGuard lock(tsl::kHolderGetListOfTSLProfiles);
    TSLProfileStatus rc = tsl::UpgradeXMLFromV1ToV2(fuzzhost::kDocPath);
    std::string after = fuzzhost::ReadFile(fuzzhost::DocFile());
    if (rc != 0) {
        if (after != before) std::abort();  // a failed or skipped upgrade changes nothing
    } else {
        if (tsl::UpgradeXMLFromV1ToV2(fuzzhost::kDocPath) != -2110) std::abort();
        if (fuzzhost::ReadFile(fuzzhost::DocFile()) != after) std::abort();
    }
    return 0;
}
