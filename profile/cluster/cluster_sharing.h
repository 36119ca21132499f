// Cluster sharing: moving an installation onto a disk that the nodes of a cluster share.
//
// The local profiles document records the shared directory in its root attribute
// SharedDirectory; while it is set, the profile file path leads to the profiles document on
// the shared disk. The start of sharing writes the active profile there with locations under
// the shared directory and copies the files the list of shared files names; stopping clears
// the attribute. The exported functions are declared in tsc_profile.h.
#pragma once

#include <string>

#include "tsc_profile.h"

namespace tsl {

// Writes SharedDirectory of the local profiles document (created with the initial profile
// when it does not exist), holding the profile lock (holder 14). An empty text stops
// sharing. 0; -2255 while the group's server runs; -2000; -2291 the new document cannot be
// saved; -2292 / -2293 load / document element; -2051 another product; -2295 / -2294 the
// attribute / the save; -2288 unexpected error; or the failing step's status.
TSLProfileStatus SetTSLSharedDirectory(const char* directory);

// The shared directory the local document records ("" when not shared), holding the profile
// lock (holder 15). The status of TSLGetSharedDisk.
TSLProfileStatus GetRecordedSharedDirectory(std::string& directory);

// The location a shared profile gets below the shared directory S for group G, by location
// name ("TSLDataRoot", ...); "" for another name.
std::string SharedLocation(const std::string& sharedDirectory, const std::string& group,
                           const char* location);

}  // namespace tsl
