// Creating, opening for writing and replacing files without following symbolic links, with
// explicit modes whatever the umask. Every write of the library and its tools goes through
// these calls.
//
// All paths here are host paths, as MapPath gives them. Two zones:
//   - below the host root (the root itself included): no component below the root may be a
//     symbolic link (the call fails with ELOOP), a ".." component is refused (EACCES), and
//     what the call creates gets exactly the mode asked for (fchmod after creation, so the
//     umask does not count). The host root's directories carry the setgid bit, so that what
//     is created below them takes the host root's group: owner and group share the
//     installation, others get nothing.
//   - anywhere else (a host path the administrator named, "/tmp/x"): only the last component
//     must not be a symbolic link, and new files and directories get the mode less the umask,
//     as any program's would.
//
// Results are 0 or an errno value (never -1), so that each caller maps them to its own codes.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

// Directories of the host root: owner and group, setgid so that new entries take the group.
constexpr mode_t kHostDirMode = 02770;
// Files of the host root: readable and writable by owner and group.
constexpr mode_t kHostFileMode = 0660;

// True when the host path is the host root or lies below it (a lexical test; MapPath has
// already removed "." and ".." from mapped Windows paths).
bool IsBelowHostRoot(const std::string& host_path);

// Opens host_path with flags (O_NOFOLLOW and O_CLOEXEC are always added). A file that
// O_CREAT creates gets `mode` (see above). On success *fd holds the descriptor.
int SafeOpen(const std::string& host_path, int flags, mode_t mode, int* fd);

// Replaces the regular file host_path (or creates it) with bytes: a temporary file
// ".<name>.<pid>.<n>.tmp" in the same directory (O_CREAT|O_EXCL|O_NOFOLLOW), written,
// flushed to the disk and renamed over the target; the directory is flushed too. A new file
// gets kHostFileMode below the host root (0666 less the umask elsewhere); an existing one keeps its
// permissions and owner (below the host root less every bit for others). ELOOP when host_path is a
// symbolic link, EISDIR for a directory, EINVAL for any other non-regular file. On failure the
// target is untouched and the temporary file is gone.
int SafeReplace(const std::string& host_path, const std::string& bytes);

// Removes the temporary files that SafeReplace of host_path left when its writer died: the
// ".<name>.<pid>.<n>.tmp" beside it whose process no longer exists, not written for at least
// `quiet_seconds` (a file on storage that another machine also writes may belong to a writer
// there, whose process number means nothing here; its temporary file lives only for the
// moment of one write). Entries are removed, never followed; the directory is reached as
// SafeReplace reaches it. Answers how many were removed.
int RemoveDeadWritersTemps(const std::string& host_path, int quiet_seconds = 2);

// Writes all of bytes to fd (retrying short writes and interruptions); false with errno set.
bool WriteAll(int fd, const std::string& bytes);
// Creates one directory with `mode` (see above). EEXIST when anything is there already
// (below the host root ELOOP when that is a symbolic link).
int SafeMkdir(const std::string& host_path, mode_t mode = kHostDirMode);
// Creates host_path and every missing directory above it, each as SafeMkdir does. 0 when
// host_path is a directory at the end (made here or already there).
int SafeMkdirs(const std::string& host_path, mode_t mode = kHostDirMode);

}  // namespace host
