// The cluster-shared directory recorded in a profiles document, and the path of the profiles
// document (GetTSLProfileFilePath, exported): the local one below the data root, or the one in
// the cluster-shared directory that the local document records. The path sits here, above the
// installation roots, because finding the shared one opens the local document.
#pragma once

#include <cstdint>

#include "tsc_profile.h"

namespace tsl {

// The SharedDirectory attribute of the document at documentPath (in/out length: capacity /
// characters). A missing file gives 0 with an empty directory. Takes COM and the profile
// lock itself (holder 4); runs the version-1 upgrade first.
TSLProfileStatus GetSharedTSLDirectory(const char* documentPath, char* directory, uint32_t* length);

}  // namespace tsl
