// The one mapping from the Windows-form paths the library forms to host paths. Both '\' and
// '/' separate components. No system call is made.
//
//   X:\rest              -> $TSC_HOST_ROOT/drives/x/rest   (X one of A-Z or a-z, followed by a
//                           separator or the end; the letter is lower-cased)
//   \\server\share\rest  -> $TSC_HOST_ROOT/unc/server/share/rest
//   \rest                -> the system drive's X:\rest: a path rooted on the current drive, which
//                           is %SystemDrive% when that is a drive ("D:"), else C:
//   /rest                -> /rest, a host path used as it stands ('\' still separates)
//   anything else        -> relative to the current directory, as it stands ("C:file" too)
//
// Windows paths are normalised on the Windows side before they are mapped, as Windows
// resolves them: empty and "." components go, ".." takes back the component before it and
// never climbs above the drive ("C:\.." is "C:\") or the share ("\\srv\share\.." is
// "\\srv\share"). A mapped drive or share path thus always lands below drives/<letter> or
// unc/<server>/<share>. A separator at the end stays.
//
// A path that names no place cannot be mapped and gives the empty string, which every file
// call refuses: a drive "letter" other than A-Z ("1:\x", "[:"), or a share path whose server or
// share name is "." or "..".
#pragma once

#include <string>

namespace host {

std::string MapPath(const std::string& windows_path);

// True when the path names a drive or a share, the forms MapPath places below the host root:
// "X:" followed by a separator or the end (any character before the ':'), or "\\" followed by
// a separator.
bool NamesDriveOrShare(const std::string& path);

// The host directory of drive X (lower-cased letter): $TSC_HOST_ROOT/drives/x.
std::string DriveDirectory(char letter);

// True when `name` can be one component of a path: not empty, not "." or "..", at most 255
// bytes, and holding neither a separator ('\' or '/'), a ':', nor a control character. Names
// that become parts of paths (group names, service names) are checked with it.
bool IsSafePathComponent(const std::string& name);

}  // namespace host
