/*
 * Carries out DWORD-coded file calls on top of POSIX. Most calls first map their path with
 * MapPath, then use stat, open, read, rmdir and similar calls. Failures are recorded in a
 * per-thread last-error slot that GetLastError reads. errno values become codes through
 * ErrorFromErrno, except that error_for splits ENOENT into file-not-found or path-not-found
 * depending on whether the parent directory exists. File replacement goes through SafeReplace and
 * directory creation through SafeMkdir. The two small-read helpers at the end return errno values
 * directly.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/safe_files.h"

namespace host {

namespace {
// Each thread has its own last error. A call on one thread never changes what GetLastError reports
// on another, and success does not reset it.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// Returns false so that callers can record and report a failure in one statement.
bool fail(DWORD code) {
    t_last_error = code;
    return false;
}

// Adds a fixed offset to the seconds, then counts in 100-nanosecond ticks. Leftover nanoseconds
// below 100 are dropped: sec 0 with nsec 250 gives 11644473600 * 10^7 + 2.
uint64_t filetime(int64_t sec, int64_t nsec) {
    return static_cast<uint64_t>((sec + 11644473600LL) * 10000000LL + nsec / 100);
}

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". A trailing slash makes "/a/" give "/a",
// which is why callers strip trailing slashes first.
std::string parent_of(const std::string& p) {
    size_t s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    if (s == 0) return "/";
    return p.substr(0, s);
}

std::string base_of(const std::string& p) {
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means "file not found" only when the directory is there.
DWORD missing_code(const std::string& mapped) {
    std::string p = mapped;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return is_dir(parent_of(p)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The error for a call on mapped that failed with errno e.
DWORD error_for(int e, const std::string& mapped) {
    return e == ENOENT ? missing_code(mapped) : ErrorFromErrno(e);
}

// Directories get DIRECTORY and everything else gets ARCHIVE. READONLY is set only for
// non-directories with no write bit for anyone. HIDDEN marks dot-names other than "." and "..".
DWORD attributes_of(const std::string& name, const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode))
        a |= FILE_ATTRIBUTE_DIRECTORY;
    else
        a |= FILE_ATTRIBUTE_ARCHIVE;
    if (!S_ISDIR(st.st_mode) && (st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Any of the three output pointers may be null. The creation time uses the birth time only when
// statx reports it in its mask, and falls back to the modification time otherwise. statx follows
// symbolic links here.
void times_of(const std::string& p, const struct stat& st, uint64_t* c, uint64_t* a, uint64_t* w) {
    struct statx sx;
    bool birth =
        ::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
    if (c)
        *c = birth ? filetime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                   : filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (a) *a = filetime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    if (w) *w = filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Reads the whole file in 64 KiB chunks and retries reads interrupted by EINTR. A directory, or an
// fstat failure, is reported as ERROR_ACCESS_DENIED.
bool read_file(const std::string& p, std::string& out, struct stat* st_out) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return fail(error_for(e, p));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(ERROR_ACCESS_DENIED);
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(ErrorFromErrno(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (st_out) *st_out = st;
    return true;
}

// Both bytes are cast to unsigned char before toupper, which is undefined for negative values
// other than EOF. The comparison follows the current C locale.
bool same_char(char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
}

// '*' any run, '?' one character, the rest without regard to case. Linear backtracking: only
// the last '*' is ever resumed, so no pattern can take exponential time.
bool wild_match(const char* p, const char* s) {
    const char* star = nullptr;
    const char* resume = nullptr;
    // Example: "a*c" against "abbc". 'a' matches, then '*' records resume at the first 'b'. 'c'
    // fails on 'b', so the match retries with the star covering one more byte, until 'c' meets the
    // final 'c'.
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p && (*p == '?' || same_char(*p, *s))) {
            ++p;
            ++s;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == '\0';
}
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// ENOENT maps to ERROR_FILE_NOT_FOUND without checking the parent. Callers that know the path use
// error_for instead. Any unlisted errno gives ERROR_GEN_FAILURE.
DWORD ErrorFromErrno(int e) {
    switch (e) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case ELOOP:  // a symbolic link where none may be: refused
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_BAD_PATHNAME;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Goes through GetFileAttributes, so a missing path also sets the last error.
bool IsDirectory(const std::string& path) {
    DWORD attributes = GetFileAttributes(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DWORD GetFileAttributes(const char* path) {
    // The comma operator records the error, then yields INVALID_FILE_ATTRIBUTES.
    if (!path) return fail(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
    std::string p = MapPath(path);
    struct stat st;
    // stat follows symbolic links, so the attributes describe the target, while HIDDEN is judged
    // by the name as given.
    if (::stat(p.c_str(), &st) != 0) {
        int e = errno;
        fail(error_for(e, p));
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string q = p;
    while (q.size() > 1 && q.back() == '/') q.pop_back();
    return attributes_of(base_of(q), st);
}

// Only FILE_ATTRIBUTE_READONLY has an effect. Setting it clears every write bit, and clearing it
// adds only the owner's write bit: 0644 becomes 0444, and 0444 becomes 0644. Directories report
// success without any change.
bool SetFileAttributes(const char* path, DWORD attributes) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    std::string p = MapPath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        int e = errno;
        return fail(error_for(e, p));
    }
    if (S_ISDIR(st.st_mode)) return true;
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    // chmod is skipped when the mode would not change.
    if (mode != (st.st_mode & 07777) && ::chmod(p.c_str(), mode) != 0)
        return fail(ErrorFromErrno(errno));
    return true;
}

// Returns the code as well as storing it, and success leaves the last error untouched. O_NONBLOCK
// keeps the open of a FIFO from blocking. A directory counts as ERROR_ACCESS_DENIED.
DWORD OpenForCheck(const char* path) {
    if (!path || !*path) return t_last_error = ERROR_PATH_NOT_FOUND;
    std::string p = MapPath(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        return t_last_error = error_for(e, p);
    }
    struct stat st;
    bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) return t_last_error = ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The whole source is read into memory before the destination is examined. The destination is
// checked with lstat, so a link there is seen as a link.
bool CopyFile(const char* src, const char* dst, bool fail_if_exists) {
    if (!src || !dst) return fail(ERROR_INVALID_PARAMETER);
    std::string s = MapPath(src), d = MapPath(dst);
    std::string bytes;
    struct stat st;
    if (!read_file(s, bytes, &st)) return false;
    struct stat dst_st;
    if (::lstat(d.c_str(), &dst_st) == 0) {
        if (fail_if_exists) return fail(ERROR_FILE_EXISTS);
        // Never replace through (or over) a symbolic link.
        if (S_ISLNK(dst_st.st_mode) || S_ISDIR(dst_st.st_mode) || (dst_st.st_mode & 0222) == 0)
            return fail(ERROR_ACCESS_DENIED);
    }
    // The copy gets the source's permissions (below the host root less every bit for others)
    // and times, and is owned by the writer.
    ReplaceOptions options;
    // A source with no permission bits at all gets 0400.
    options.mode = (st.st_mode & 07777) ? (st.st_mode & 07777) : 0400;
    options.owner = ReplaceOptions::Owner::kWriter;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    options.times = times;
    options.exclusive = fail_if_exists;
    int e = SafeReplace(d, bytes, options);
    if (e == 0) return true;
    // EEXIST is reported as ERROR_FILE_EXISTS only when exclusive creation was asked for.
    // Otherwise it goes through ErrorFromErrno.
    if (e == EEXIST && fail_if_exists) return fail(ERROR_FILE_EXISTS);
    if (e == ENOENT) return fail(ERROR_PATH_NOT_FOUND);
    if (e == ELOOP || e == EISDIR || e == EINVAL) return fail(ERROR_ACCESS_DENIED);
    return fail(ErrorFromErrno(e));
}

// lstat means a symbolic link is removed itself, never its target. Its mode bits are not checked.
// Read-only regular files and directories are refused.
bool DeleteFile(const char* path) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    std::string p = MapPath(path);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        int e = errno;
        return fail(error_for(e, p));
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0))
        return fail(ERROR_ACCESS_DENIED);
    if (::unlink(p.c_str()) != 0) return fail(ErrorFromErrno(errno));
    return true;
}

// Creates a single level only, so a missing parent gives ERROR_PATH_NOT_FOUND.
bool CreateDirectory(const char* path) {
    if (!path || !*path) return fail(ERROR_PATH_NOT_FOUND);
    std::string p = MapPath(path);
    if (int e = SafeMkdir(p)) return fail(e == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e));
    return true;
}

// Returns the error code as an int and also stores it, and creates every missing level. Relative
// paths and reserved characters are rejected before any mapping takes place.
int SHCreateDirectoryEx(const char* path) {
    if (!path || !*path) return static_cast<int>(t_last_error = ERROR_BAD_PATHNAME);
    std::string w = path;
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    // Only full paths: a drive with a separator, a share, or a host path.
    size_t skip;
    bool drive = w.size() >= 3 && std::isalpha(static_cast<unsigned char>(w[0])) && w[1] == ':' &&
                 is_sep(w[2]);
    bool unc = w.size() >= 2 && w[0] == '\\' && is_sep(w[1]);
    if (drive)
        skip = 3;
    else if (unc)
        skip = 2;
    else if (w[0] == '/')
        skip = 1;
    else
        return static_cast<int>(t_last_error = ERROR_BAD_PATHNAME);
    for (size_t i = skip; i < w.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(w[i]);
        // The scan starts after the prefix, so the colon of "C:\" is allowed, but one in "C:\a:b"
        // gives ERROR_INVALID_NAME.
        if (c < 32 || std::strchr("<>:\"|?*", c))
            return static_cast<int>(t_last_error = ERROR_INVALID_NAME);
    }
    std::string p = MapPath(w);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // The drive (or the share) itself is never created here.
    std::string base;
    if (drive) {
        base = DriveDirectory(w[0]);
    } else if (unc) {
        // For a share, the base keeps the server and share components. With rest "srv/share/a/b",
        // a is 3 and b is 9, so the base is the mapped prefix plus "srv/share".
        std::string rest = p.substr(MapPath("\\\\").size());
        size_t a = rest.find('/');
        size_t b = a == std::string::npos ? std::string::npos : rest.find('/', a + 1);
        base = MapPath("\\\\") + rest.substr(0, b);
    } else {
        base = "/";
    }
    if (!is_dir(base)) return static_cast<int>(t_last_error = ERROR_PATH_NOT_FOUND);
    struct stat st;
    // A target that already exists is an error: ERROR_ALREADY_EXISTS for a directory,
    // ERROR_FILE_EXISTS otherwise.
    if (::stat(p.c_str(), &st) == 0)
        return static_cast<int>(t_last_error =
                                    S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    size_t pos = base.size();
    // Creates each prefix after the base in turn. With base "/" and p "/a/b", cur is "/a" and then
    // "/a/b". Empty components from doubled slashes end in '/' and are skipped.
    while (pos < p.size()) {
        size_t next = p.find('/', pos + 1);
        if (next == std::string::npos) next = p.size();
        std::string cur = p.substr(0, next);
        pos = next;
        if (cur.empty() || cur.back() == '/') continue;
        int e = SafeMkdir(cur);
        if (e == 0) continue;
        // An existing directory along the way is fine. An existing file in the middle of the path
        // gives ERROR_PATH_NOT_FOUND.
        if (e == EEXIST && is_dir(cur)) continue;
        DWORD code =
            (e == EEXIST || e == ENOTDIR || e == ENOENT) ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e);
        return static_cast<int>(t_last_error = code);
    }
    return ERROR_SUCCESS;
}

bool RemoveDirectory(const char* path) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    std::string p = MapPath(path);
    if (::rmdir(p.c_str()) != 0) {
        int e = errno;
        // ENOTDIR means the path names something other than a directory. A directory that is not
        // empty gives ERROR_DIR_NOT_EMPTY through ErrorFromErrno.
        return fail(e == ENOENT    ? missing_code(p)
                    : e == ENOTDIR ? ERROR_DIRECTORY_NAME_INVALID
                                   : ErrorFromErrno(e));
    }
    return true;
}

DWORD FindFiles(const char* pattern, std::vector<FindData>& out) {
    out.clear();
    if (!pattern || !*pattern) return t_last_error = ERROR_FILE_NOT_FOUND;
    std::string p = MapPath(pattern);
    std::string dir = parent_of(p), pat = base_of(p);
    if (pat.empty()) return t_last_error = ERROR_FILE_NOT_FOUND;
    // "*.*" becomes "*", so names without a dot also match.
    if (pat == "*.*") pat = "*";
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int e = errno;
        return t_last_error =
                   (e == ENOENT || e == ENOTDIR) ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e);
    }
    bool wild = pat.find_first_of("*?") != std::string::npos;
    while (struct dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        // A pattern without wildcards must equal the name byte for byte, case included.
        if (wild ? !wild_match(pat.c_str(), name.c_str()) : name != pat) continue;
        std::string full = dir + "/" + name;
        struct stat st;
        // Entries that vanish or fail stat between readdir and stat are skipped.
        if (::stat(full.c_str(), &st) != 0) continue;
        FindData f;
        f.name = name;
        f.attributes = attributes_of(name, st);
        f.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        times_of(full, st, &f.creation, &f.last_access, &f.last_write);
        out.push_back(std::move(f));
    }
    ::closedir(d);
    // readdir order is unspecified, so results are sorted bytewise by name. An empty result sets
    // ERROR_FILE_NOT_FOUND.
    std::sort(out.begin(), out.end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    if (out.empty()) return t_last_error = ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

bool GetFileTimes(const char* path, uint64_t* creation, uint64_t* access, uint64_t* write) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    std::string p = MapPath(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        int e = errno;
        return fail(error_for(e, p));
    }
    times_of(p, st, creation, access, write);
    return true;
}

bool WriteFileAtomic(const char* path, const std::string& bytes) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    std::string p = MapPath(path);
    // Uses the default ReplaceOptions, unlike CopyFile.
    int e = SafeReplace(p, bytes);
    if (e == ENOENT) return fail(ERROR_PATH_NOT_FOUND);
    if (e == EISDIR || e == EINVAL) return fail(ERROR_ACCESS_DENIED);
    if (e != 0) return fail(ErrorFromErrno(e));
    return true;
}

bool ReadWholeFile(const char* path, std::string& out) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    return read_file(MapPath(path), out, nullptr);
}

void PopulatePages(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, so only pages lying wholly inside the range are
    // prefaulted. With 4096-byte pages, p 0x1010 and n 0x3000 give 0x2000 to 0x4000, which is two
    // pages. The madvise result is ignored, and without the flag nothing happens.
    uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

bool CheckFileExistence(const char* path) {
    if (path == nullptr) return false;
    DWORD rc = OpenForCheck(path);
    // Anything except not-found counts as existing, including access denied and directories.
    return !(rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND);
}

// Returns an errno value and clears out on any error. Only regular files are read. The size is
// checked up front and enforced again while reading, in case the file grows. pread starts at
// offset 0 whatever the descriptor's position.
int ReadSmallFd(int fd, size_t limit, std::string& out) {
    out.clear();
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (static_cast<uint64_t>(st.st_size) > limit) return EFBIG;
    out.reserve(static_cast<size_t>(st.st_size));
    char piece[16384];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, piece, sizeof piece, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
            int e = n < 0 ? errno : EFBIG;
            out.clear();
            return e;
        }
        if (n == 0) return 0;
        out.append(piece, static_cast<size_t>(n));
        offset += n;
    }
}

int ReadSmallFile(const std::string& path, size_t limit, std::string& out) {
    out.clear();
    // The path is used as given, without MapPath. O_NOFOLLOW refuses a symbolic link as the last
    // component, and O_NONBLOCK keeps a FIFO from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    int e = ReadSmallFd(fd, limit, out);
    ::close(fd);
    return e;
}

}  // namespace host
