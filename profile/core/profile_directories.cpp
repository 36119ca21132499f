// The directories a profile names, created before the profile is put to use.
//
// The seven location fields are visited in record order; every set one must exist as a
// directory (created with its missing parents), and the interface server's data root gets
// its five standard subdirectories. The first location that cannot be created stops the
// walk with -2329; the platform's code is only logged.
//
// A directory that another process creates between the check and the creation counts as
// created. A location field is read only up to its size, also when the caller left it
// without a terminator.
#include <cstring>
#include <string>

#include "platform/files.h"
#include "profile/core/profile_log.h"
#include "tsc_profile.h"

namespace tsl {

using host::IsDirectory;

namespace {

std::string Field(const char (&field)[TSL_PROFILE_LOCATION_SIZE]) {
    return std::string(field, strnlen(field, sizeof field));
}

// ERROR_SUCCESS, or the platform's failure; a directory that is there by now is success.
int MakeDirectory(const std::string& path) {
    int rc = host::SHCreateDirectoryEx(path.c_str());
    if (rc == ERROR_ALREADY_EXISTS && IsDirectory(path)) return ERROR_SUCCESS;
    return rc;
}

}  // namespace

}  // namespace tsl

using namespace tsl;

extern "C" TSC_API TSLProfileStatus CreateAllDirectoriesForTSLProfile(const TSLProfile* profile) {
    const char* const function = "CreateAllDirectoriesForTSLProfile";
    LogSite(1, function, 1, "BEGIN", 0);
    if (profile == nullptr) {
        LogSite(1, function, 2, "RETURN", 0);
        return -2049;
    }
    const std::string locations[] = {
        Field(profile->TSLDataRoot),           Field(profile->TSLRepositoryData),
        Field(profile->QwirlCompressedSource), Field(profile->VireoDataRoot),
        Field(profile->TSLGroupFolder),        Field(profile->TSLHistorianDataRoot),
        Field(profile->TSLHistoryShare),
    };
    constexpr int kVireo = 3;
    for (int i = 0; i < 7; ++i) {
        const std::string& path = locations[i];
        const int site = 3 + 3 * i;
        if (!path.empty()) {
            LogSite(3, function, site, path.c_str(), 0);
            if (!IsDirectory(path)) {
                LogSite(3, function, site + 1, path.c_str(), 0);
                int rc = MakeDirectory(path);
                if (rc != ERROR_SUCCESS) {
                    LogSite(1, function, site + 2, "RETURN", rc);
                    return -2329;
                }
            }
        }
        if (i == kVireo && !path.empty()) {
            for (const char* sub : {"code", "io", "commands", "etc", "management"}) {
                std::string dir = path + "\\" + sub;
                if (!IsDirectory(dir)) MakeDirectory(dir);
            }
        }
    }
    LogSite(1, function, 24, "END", 0);
    return 0;
}
