// A C++ client of the installed library, linked through the imported target libtsc::tsc:
// reads the active profile and the installation version. TSC_HOST_ROOT names an initialised
// host root.
#include <cstdio>
#include <memory>

#include "tsc_profile.h"

int main() {
    auto profile = std::make_unique<TSLProfile>();
    profile->ActiveRequested = 1;
    TSLProfileStatus rc = GetTSLProfile(profile.get());
    if (rc != 0) {
        std::fprintf(stderr, "GetTSLProfile: %d\n", rc);
        return 1;
    }
    std::printf("c++ client: profile %s with %d task(s)\n", profile->Name, profile->TaskCount);
    FreeTSLProfile(profile.get());
    char version[64] = {};
    char group[256] = {};
    rc = GetTSLProfileTSLVersionAndGroupName(version, sizeof version, group, sizeof group);
    if (rc != 0) {
        std::fprintf(stderr, "GetTSLProfileTSLVersionAndGroupName: %d\n", rc);
        return 1;
    }
    std::printf("c++ client: version %s, group %s\n", version, group);
    return 0;
}
