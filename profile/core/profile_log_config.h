// The configuration of the profile log: TSLProfilesLog.xml in the data root directory,
// <TSLExes><TSLExe Name="x" LogLevel="n" LogFile="path"/>...</TSLExes>. The entry naming the
// calling executable sets the level and the file the writer (profile_log.h) appends to.
//
// LoadTSLProfileLogConfig, declared with the writer so that the first log site of a process
// can run it, is defined here, above the data root, the DOM and the profile lock it needs.
#pragma once

#include <cstdint>
#include <string>

#include "tsc_profile.h"

namespace tsl {

// Full path of TSLProfilesLog.xml in the data root directory, or the data root's failure
// (path unchanged).
TSLProfileStatus GetTSLProfileLogConfigPath(std::string& path);

}  // namespace tsl
