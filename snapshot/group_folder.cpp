#include "snapshot/group_folder.h"

#include <cstdlib>

// The environment table's lookup. Referenced weakly so that the snapshot list also works in a
// build without the environment table, where only the process environment is consulted; the
// default visibility keeps the lookup exported when it is there.
extern "C" __attribute__((weak, visibility("default"))) char* tsc_getenv(const char* name);

namespace snapshot {

std::string GroupFolder() {
    const char* value = nullptr;
    if (tsc_getenv != nullptr) {
        value = tsc_getenv("ORBIS_GROUP_FOLDER_NAME");
    } else {
        value = std::getenv("ORBIS_GROUP_FOLDER_NAME");
    }
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace snapshot
