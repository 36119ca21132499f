// File-system operations on Windows-form paths (mapped with MapPath), answering with the
// platform's codes. Each failing call sets the calling thread's last error.
#pragma once

#include <tsc_wintypes.h>

#include <cstdint>
#include <string>
#include <vector>

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u

namespace host {

DWORD GetLastError();
void SetLastError(DWORD code);
// The platform code for an errno value.
DWORD ErrorFromErrno(int err);

// Read-only: no write bit for anyone; hidden: the name begins with '.'; regular files carry
// ARCHIVE. INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributes(const char* path);
// True when the path names an existing directory.
bool IsDirectory(const std::string& path);
// Only FILE_ATTRIBUTE_READONLY has an effect on this host: set, it takes every write bit
// away; clear, it gives the owner the write bit back. Directories stay as they are. false
// and the last error when the path cannot be changed.
bool SetFileAttributes(const char* path, DWORD attributes);

// Opens an existing file for reading and closes it again. ERROR_FILE_NOT_FOUND: the
// directory exists but not the file; ERROR_PATH_NOT_FOUND: a parent is missing;
// ERROR_ACCESS_DENIED: no permission, or the path is a directory.
DWORD OpenForCheck(const char* path);

// Copies contents, permissions and the modification time. The target appears whole or not
// at all (temporary file + rename). A read-only target is not replaced (ERROR_ACCESS_DENIED);
// with fail_if_exists an existing target gives ERROR_FILE_EXISTS.
bool CopyFile(const char* src, const char* dst, bool fail_if_exists);
// A read-only file or a directory gives ERROR_ACCESS_DENIED.
bool DeleteFile(const char* path);
// One level: ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND.
bool CreateDirectory(const char* path);
// With parents. Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS (a directory is there),
// ERROR_FILE_EXISTS (a file is there), ERROR_PATH_NOT_FOUND (missing drive or share, or a
// parent that is a file), ERROR_BAD_PATHNAME (not a full path), ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME (a character Windows names cannot hold).
int SHCreateDirectoryEx(const char* path);
bool RemoveDirectory(const char* path);

struct FindData {
    std::string name;
    DWORD attributes = 0;
    uint64_t size = 0;
    uint64_t creation = 0, last_access = 0, last_write = 0;  // 100 ns since 1601
};
// Lists the entries matching `pattern`; '*' and '?' are allowed in the last component and
// match without regard to case ("*.*" matches every name). "." and ".." are not listed.
// Sorted by name. ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (nothing matches), ERROR_PATH_NOT_FOUND.
DWORD FindFiles(const char* pattern, std::vector<FindData>& out);
bool GetFileTimes(const char* path, uint64_t* creation, uint64_t* access, uint64_t* write);

// Temporary file in the same directory, flushed, then renamed over the target.
bool WriteFileAtomic(const char* path, const std::string& bytes);
bool ReadWholeFile(const char* path, std::string& out);

// Gives the whole pages inside [p, p + n) their memory at once (one system call) instead of
// one page fault per page at first touch: for a large buffer that is about to be filled. A
// hint only: nothing happens where the kernel does not support it.
void PopulatePages(void* p, size_t n);

// False only when the file or a directory on its path does not exist; a file that cannot be
// opened for another reason (held exclusively, access denied) counts as existing.
bool CheckFileExistence(const char* path);

// Reads a whole small file into `out`: a regular file (ELOOP for a symbolic link in its last
// component, EINVAL for anything not a regular file, so a FIFO or a device never blocks the
// caller), of at most `limit` bytes (EFBIG beyond), read to its end whatever its stated size
// (files of /proc state none). The path is used as it stands (no mapping). 0 or an errno
// value, leaving the thread's last error alone; `out` is empty on failure.
int ReadSmallFile(const std::string& path, size_t limit, std::string& out);
// The same through an open descriptor, from offset 0 (pread: its offset stays where it was).
int ReadSmallFd(int fd, size_t limit, std::string& out);

}  // namespace host
