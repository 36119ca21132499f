// Where the group's snapshot list lives.
#pragma once

#include <string>

namespace snapshot {

// The value of ORBIS_GROUP_FOLDER_NAME from the environment table (the process environment
// first); empty when it is undefined.
std::string GroupFolder();

}  // namespace snapshot
