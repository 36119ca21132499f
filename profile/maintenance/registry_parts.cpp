// Placeholder until the registry import (tasks and database properties) is in the library:
// profiles are built without registry parts. Replaced by the real implementation.
#include "profile/maintenance/registry_parts.h"

namespace tsl {

TSLProfileStatus AddRegistryDatabaseProperties(const Document&, const Node&) { return 0; }

RegistryTasksResult AddRegistryTasks(int, const char*, const Document&, const Node&) {
    return RegistryTasksResult{};
}

}  // namespace tsl
