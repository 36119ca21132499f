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

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <optional>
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

// How SafeReplace writes. The defaults are those of the two-argument form.
struct ReplaceOptions {
    // The file's permission bits. Unset: an existing file keeps its own, a new one gets
    // kHostFileMode below the host root (0666 less the umask elsewhere). Set: given whatever the
    // umask, in either zone. Below the host root every bit for others and the set-user-ID bit
    // are dropped either way.
    std::optional<mode_t> mode;
    enum class Owner {
        kKeep,            // an existing file's owner and group, as far as the writer may give them
        kWriter,          // the writer, with the group that the directory gives new files
        kDirectoryGroup,  // the writer, with the directory's own group when the writer may give it
    };
    Owner owner = Owner::kKeep;
    bool sync_file = true;       // the data reaches the disk before the rename
    bool sync_directory = true;  // the rename reaches the disk before the call returns
    // Never replace: EEXIST when the name exists already, also when it appears while the file
    // is written (the file is linked in place, which refuses an existing name).
    bool exclusive = false;
    // The access and modification times to give the file ([0] and [1]); null: the time of
    // the write.
    const struct timespec* times = nullptr;
    // Filled with the written file's status (as it is renamed into place) when not null.
    struct stat* status = nullptr;
};

// Replaces the regular file host_path (or creates it) with bytes: a temporary file
// ".<name>.<pid>.<n>.tmp" in the same directory (O_CREAT|O_EXCL|O_NOFOLLOW), written,
// flushed to the disk and renamed over the target; the directory is flushed too. A new file
// gets kHostFileMode below the host root (0666 less the umask elsewhere); an existing one keeps its
// permissions and owner (below the host root less every bit for others). ELOOP when host_path is a
// symbolic link, EISDIR for a directory, EINVAL for any other non-regular file. On failure the
// target is untouched and the temporary file is gone.
int SafeReplace(const std::string& host_path, const std::string& bytes);
// The same with the mode, owner, flushes and times of `options`.
int SafeReplace(const std::string& host_path, const std::string& bytes,
                const ReplaceOptions& options);

// Removes the temporary files that SafeReplace of host_path left when its writer died: the
// ".<name>.<pid>.<n>.tmp" (and ".<name>.<pid>.tmp", as writers of the registry hive named
// theirs before) beside it whose process no longer exists, not written for at least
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
