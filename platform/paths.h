// The one mapping from the Windows-form paths the library forms to host paths:
//   X:\rest            -> $TSC_HOST_ROOT/drives/x/rest   (X: followed by a separator or the end)
//   \\server\share\rest -> $TSC_HOST_ROOT/unc/server/share/rest
//   /rest              -> /rest (a host path; '\' still separates)
//   anything else      -> relative to the current directory
// Both '\' and '/' separate components. No system call is made.
#pragma once

#include <string>

namespace host {

std::string MapPath(const std::string& windows_path);

// The host directory of drive X (lower-cased letter): $TSC_HOST_ROOT/drives/x.
std::string DriveDirectory(char letter);

}  // namespace host
