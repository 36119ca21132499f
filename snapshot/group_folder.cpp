#include "snapshot/group_folder.h"

#include "tsc_runtime.h"

namespace snapshot {

std::string GroupFolder() {
    // The lookup's result buffer is overwritten by its next call: copy at once.
    const char* value = tsc_getenv("ORBIS_GROUP_FOLDER_NAME");
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace snapshot
