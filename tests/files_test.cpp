/*
 * Exercises the host layer's Windows-style file calls against a temporary host root, where drive
 * C: maps to the drives/c directory and a UNC path \\server\share maps to unc/server/share. Before
 * each test the fixture writes a small tree. Each test then calls host:: functions with backslash
 * paths. It checks the Windows error codes they return, often read back through GetLastError,
 * which is kept per thread, and it checks the files left on disk with POSIX stat, reads and
 * directory listings. Checks that depend on a permission being refused run only for a non-root
 * user, because root ignores mode bits. The last two tests cover SafeReplace, the one low-level
 * replace that the higher calls are checked against, together with its options for mode, owner,
 * times, exclusive creation and the sweep of stale temporary names.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/safe_files.h"
#include "platform/shell.h"
#include "support/host_root.h"

namespace {

// A host root with drive C: holding a few files.
class FilesTest : public tsctest::HostTest {
  protected:
    // Runs before each test. The empty .hidden file feeds the hidden-attribute and dot-name search
    // cases. The 200-character name has no dot, so it shows up in the *.* and * listings but fails
    // any pattern that needs an extension.
    void SetUp() override {
        tsctest::write_file(host.at("drives/c/file.txt"), "hello");
        tsctest::write_file(host.at("drives/c/d/a.xml"), "a");
        tsctest::write_file(host.at("drives/c/d/B.XML"), "bb");
        tsctest::write_file(host.at("drives/c/d/c.txt"), "ccc");
        tsctest::write_file(host.at("drives/c/d/.hidden"), "");
        tsctest::write_file(host.at("drives/c/d/" + std::string(200, 'a')), "");
    }
    // Root bypasses permission bits, so every expectation of ERROR_ACCESS_DENIED that comes from a
    // chmod or a 0555 directory is guarded by this being false.
    static bool root_user() { return geteuid() == 0; }
};

TEST_F(FilesTest, CreateDirectoryWithParentsAnswersEachCase) {
    // Only unc/srv/share is made here. The call itself must create a and b beneath it, while
    // \\nosrv has no server directory at all and must fail with PATH_NOT_FOUND.
    ASSERT_EQ(mkdir(host.at("unc").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(host.at("unc/srv").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(host.at("unc/srv/share").c_str(), 0777), 0);
    // Case order matters: the second and third entries depend on the first having created the
    // directory. The third shows that forward slashes and a trailing separator name the same path.
    // A regular file used as a parent gives PATH_NOT_FOUND, not FILE_EXISTS.
    struct Case {
        const char* path;
        int want;
    } cases[] = {
        {"C:\\new\\deep\\dir", ERROR_SUCCESS},
        {"C:\\new\\deep\\dir", ERROR_ALREADY_EXISTS},
        {"C:/new/deep/dir/", ERROR_ALREADY_EXISTS},
        {"C:\\file.txt", ERROR_FILE_EXISTS},
        {"C:\\file.txt\\sub", ERROR_PATH_NOT_FOUND},
        {"Q:\\x", ERROR_PATH_NOT_FOUND},  // no such drive
        {"relative\\x", ERROR_BAD_PATHNAME},
        {"", ERROR_BAD_PATHNAME},
        {"C:\\bad|name", ERROR_INVALID_NAME},
        {"C:\\a\\b:c", ERROR_INVALID_NAME},
        {"\\\\srv\\share\\a\\b", ERROR_SUCCESS},
        {"\\\\nosrv\\share\\a", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) EXPECT_EQ(host::SHCreateDirectoryEx(c.path), c.want) << c.path;
    EXPECT_TRUE(tsctest::file_exists(host.at("drives/c/new/deep/dir")));
    EXPECT_TRUE(tsctest::file_exists(host.at("unc/srv/share/a/b")));
    if (!root_user()) {
        // A 0555 directory can be looked through but takes no new entries, so creating x inside it
        // must report ACCESS_DENIED rather than a missing path.
        ASSERT_EQ(mkdir(host.at("drives/c/ro").c_str(), 0555), 0);
        EXPECT_EQ(host::SHCreateDirectoryEx("C:\\ro\\x"), ERROR_ACCESS_DENIED);
    }
}

TEST_F(FilesTest, OpenForCheckTellsAMissingFileFromAMissingDirectory) {
    EXPECT_EQ(host::OpenForCheck("C:\\file.txt"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(host::OpenForCheck("C:\\nofile.txt"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host::OpenForCheck("C:\\nodir\\file.txt"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A regular file used as a directory component counts as a missing directory, the same as a
    // parent that does not exist.
    EXPECT_EQ(host::OpenForCheck("C:\\file.txt\\x"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // Opening a directory for this check is refused with ACCESS_DENIED rather than treated as
    // success.
    EXPECT_EQ(host::OpenForCheck("C:\\d"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (!root_user()) {
        // Mode 0 takes away read permission, so the open itself fails even though the name exists.
        ASSERT_EQ(chmod(host.at("drives/c/file.txt").c_str(), 0), 0);
        EXPECT_EQ(host::OpenForCheck("C:\\file.txt"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(FilesTest, AttributesFollowPermissionsAndNames) {
    ASSERT_EQ(chmod(host.at("drives/c/d/c.txt").c_str(), 0444), 0);
    // A writable regular file reports ARCHIVE alone. A 0444 mode adds READONLY, a leading dot adds
    // HIDDEN, and a directory reports DIRECTORY only, with or without a trailing backslash.
    EXPECT_EQ(host::GetFileAttributes("C:\\file.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\c.txt"),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\.hidden"),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(host::GetFileAttributes("C:\\d"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\none"), INVALID_FILE_ATTRIBUTES);
    // After a failed lookup the last error separates a missing final name (FILE_NOT_FOUND) from a
    // missing parent directory (PATH_NOT_FOUND).
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host::GetFileAttributes("C:\\none\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The last error belongs to the thread.
    std::thread([] { EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)); }).join();
}

TEST_F(FilesTest, CopyReplacesWholeFilesAndRespectsItsFlags) {
    ASSERT_EQ(chmod(host.at("drives/c/file.txt").c_str(), 0640), 0);
    // utimensat takes access time then modification time. The modification time carries 123 ns, so
    // the check below sees whether sub-second precision survives the copy.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, host.at("drives/c/file.txt").c_str(), old_times, 0), 0);
    // The third argument is fail-if-exists. With a new target the copy succeeds and takes the
    // source's bytes, its 0640 mode and its modification time down to the nanosecond.
    ASSERT_TRUE(host::CopyFile("C:\\file.txt", "C:\\d\\copy.txt", true));
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/d/copy.txt")), "hello");
    struct stat st;
    ASSERT_EQ(stat(host.at("drives/c/d/copy.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    struct stat source;
    ASSERT_EQ(stat(host.at("drives/c/file.txt").c_str(), &source), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, source.st_mtim.tv_sec) << "the copy keeps the source's times";
    EXPECT_EQ(st.st_mtim.tv_nsec, source.st_mtim.tv_nsec);

    // With fail-if-exists set and the target present, the copy fails with FILE_EXISTS and the old
    // contents stay. With the flag cleared, the next copy overwrites them.
    EXPECT_FALSE(host::CopyFile("C:\\d\\c.txt", "C:\\d\\copy.txt", true));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/d/copy.txt")), "hello");
    ASSERT_TRUE(host::CopyFile("C:\\d\\c.txt", "C:\\d\\copy.txt", false));
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/d/copy.txt")), "ccc");

    // A 0444 target blocks even an overwriting copy, reported as ACCESS_DENIED. A missing source
    // and a missing target directory get distinct codes.
    ASSERT_EQ(chmod(host.at("drives/c/d/copy.txt").c_str(), 0444), 0);
    EXPECT_FALSE(host::CopyFile("C:\\file.txt", "C:\\d\\copy.txt", false));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(host::CopyFile("C:\\none.txt", "C:\\d\\x.txt", false));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(host::CopyFile("C:\\file.txt", "C:\\nodir\\x.txt", false));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    std::vector<host::FindData> found;
    // Both the *.tmp search and ls -A, which shows dot-names, must find no temporary file left
    // beside the copies.
    ASSERT_EQ(host::FindFiles("C:\\d\\*.tmp", found), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    auto listing = tsctest::run_program({"ls", "-A", host.at("drives/c/d")});
    EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << "no temporary file is left";
}

TEST_F(FilesTest, DeleteAndDirectoryCalls) {
    ASSERT_EQ(chmod(host.at("drives/c/d/c.txt").c_str(), 0444), 0);
    // In a writable directory, unlink alone would remove this file whatever its mode. The refusal
    // therefore comes from the file's own read-only state, and this check runs even as root.
    EXPECT_FALSE(host::DeleteFile("C:\\d\\c.txt"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // DeleteFile on a directory is refused with ACCESS_DENIED. Deleting an already deleted file
    // gives FILE_NOT_FOUND.
    EXPECT_FALSE(host::DeleteFile("C:\\d"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(host::DeleteFile("C:\\d\\a.xml"));
    EXPECT_FALSE(host::DeleteFile("C:\\d\\a.xml"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(host::CreateDirectory("C:\\e"));
    EXPECT_FALSE(host::CreateDirectory("C:\\e"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // CreateDirectory makes one level only, so a missing parent gives PATH_NOT_FOUND, unlike
    // SHCreateDirectoryEx above.
    EXPECT_FALSE(host::CreateDirectory("C:\\x\\y"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // d still holds files, so removal fails with DIR_NOT_EMPTY and nothing in it is lost.
    EXPECT_FALSE(host::RemoveDirectory("C:\\d"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(host::RemoveDirectory("C:\\e"));
}

TEST_F(FilesTest, FindMatchesWildcardsWithoutRegardToCase) {
    // Matching ignores case, but results come back in byte order. So .hidden (0x2E) leads,
    // uppercase B.XML precedes a.xml, and a.xml precedes the all-a name because '.' sorts below
    // 'a'.
    struct Case {
        const char* pattern;
        DWORD code;
        std::vector<std::string> names;
    } cases[] = {
        {"C:\\d\\*.xml", ERROR_SUCCESS, {"B.XML", "a.xml"}},
        {"C:\\d\\?.TXT", ERROR_SUCCESS, {"c.txt"}},
        {"C:\\d\\*.*",
         ERROR_SUCCESS,
         {".hidden", "B.XML", "a.xml", std::string(200, 'a'), "c.txt"}},
        {"C:\\d\\*", ERROR_SUCCESS, {".hidden", "B.XML", "a.xml", std::string(200, 'a'), "c.txt"}},
        {"C:\\d\\c.txt", ERROR_SUCCESS, {"c.txt"}},
        {"C:\\d\\*.doc", ERROR_FILE_NOT_FOUND, {}},
        {"C:\\nodir\\*", ERROR_PATH_NOT_FOUND, {}},
        {"C:\\d\\*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
         ERROR_FILE_NOT_FOUND,
         {}},
        {"C:\\d\\*A*.x?l", ERROR_SUCCESS, {"a.xml"}},
    };
    for (const auto& c : cases) {
        std::vector<host::FindData> found;
        EXPECT_EQ(host::FindFiles(c.pattern, found), c.code) << c.pattern;
        std::vector<std::string> names;
        for (const auto& f : found) names.push_back(f.name);
        EXPECT_EQ(names, c.names) << c.pattern;
    }
    std::vector<host::FindData> found;
    // At the drive root, byte order puts the directory d first, so found[1] is file.txt with the 5
    // bytes of "hello".
    ASSERT_EQ(host::FindFiles("C:\\*", found), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "d");
    EXPECT_EQ(found[0].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(found[1].size, 5u);
    // 2001-01-01 in file time: any file written now is later.
    const uint64_t y2001 = 126227808000000000ULL;
    EXPECT_GT(found[1].last_write, y2001);
    // The three outputs are file-time values in the same unit as the search results, so the write
    // time matches the listing exactly.
    uint64_t c = 0, a = 0, w = 0;
    ASSERT_TRUE(host::GetFileTimes("C:\\file.txt", &c, &a, &w));
    EXPECT_EQ(w, found[1].last_write);
    EXPECT_GT(c, y2001);
}

TEST_F(FilesTest, AtomicWritesReplaceTheWholeFile) {
    ASSERT_EQ(chmod(host.at("drives/c/file.txt").c_str(), 0600), 0);
    // The replaced file keeps its earlier 0600 mode, not a default one.
    ASSERT_TRUE(host::WriteFileAtomic("C:\\file.txt", "new contents"));
    std::string back;
    ASSERT_TRUE(host::ReadWholeFile("C:\\file.txt", back));
    EXPECT_EQ(back, "new contents");
    struct stat st;
    ASSERT_EQ(stat(host.at("drives/c/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the permissions stay";
    // A directory cannot be the target of an atomic write. A missing parent sets PATH_NOT_FOUND,
    // and reading a missing file sets FILE_NOT_FOUND.
    EXPECT_FALSE(host::WriteFileAtomic("C:\\d", "x"));
    EXPECT_FALSE(host::WriteFileAtomic("C:\\nodir\\f", "x"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(host::ReadWholeFile("C:\\none", back));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, ShellFoldersAreCreatedWhereTheEnvironmentSays) {
    // The folder variables are cleared so each path falls back to its default under C:. The
    // boolean asks for the folder to be created, and S_FALSE comes back for the call where it was
    // not asked.
    unsetenv("ProgramData");
    unsetenv("APPDATA");
    unsetenv("LOCALAPPDATA");
    std::string out;
    EXPECT_EQ(host::SHGetFolderPath(CSIDL_COMMON_APPDATA, true, out), S_OK);
    EXPECT_EQ(out, "C:\\ProgramData");
    EXPECT_TRUE(tsctest::file_exists(host.at("drives/c/ProgramData")));
    EXPECT_EQ(host::SHGetFolderPath(CSIDL_APPDATA, true, out), S_OK);
    EXPECT_EQ(out, "C:\\Users\\" + host::GetUserName() + "\\AppData\\Roaming");
    EXPECT_TRUE(tsctest::file_exists(host::MapPath(out)));
    EXPECT_EQ(host::SHGetFolderPath(CSIDL_LOCAL_APPDATA, false, out), S_FALSE);
    EXPECT_EQ(out, "C:\\Users\\" + host::GetUserName() + "\\AppData\\Local");

    // An environment path on a drive the host root lacks cannot be created, so the call returns
    // E_FAIL.
    setenv("ProgramData", "E:\\PD", 1);  // no drive E:
    EXPECT_EQ(host::SHGetFolderPath(CSIDL_COMMON_APPDATA, true, out), E_FAIL);
    unsetenv("ProgramData");
    // An unknown folder id is rejected with E_INVALIDARG.
    EXPECT_EQ(host::SHGetFolderPath(0x7777, true, out), E_INVALIDARG);
    EXPECT_FALSE(host::GetUserName().empty());
    // No short names are made: the path comes back unchanged, spaces included.
    EXPECT_EQ(host::GetShortPathName("C:\\Program Files\\x"), "C:\\Program Files\\x");
}

TEST_F(FilesTest, SharesResolveFromTheServerKey) {
    std::string out;
    // Before the import there is no share value at all, so the lookup gives NET_NAME_NOT_FOUND.
    EXPECT_EQ(host::NetShareGetPath("Data", out), static_cast<DWORD>(ERROR_NET_NAME_NOT_FOUND));
    std::string error;
    // The imported key holds one multi-string value, one plain string value and one value without
    // a path entry. The lookups below show that share names match without regard to case and that
    // only the path entry is returned.
    ASSERT_EQ(
        host::RegImportText(
            "Windows Registry Editor Version 5.00\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares]\n"
            "\"Data\"=hex(7):4d,00,61,00,78,00,3d,00,31,00,00,00,70,00,61,00,74,00,68,00,3d,"
            "00,44,00,3a,00,5c,00,53,00,00,00,00,00\n"
            "\"Plain\"=\"Path=E:\\\\P\"\n"
            "\"NoPath\"=\"Remark=x\"\n",
            "shares.reg", error),
        ERROR_SUCCESS)
        << error;
    EXPECT_EQ(host::NetShareGetPath("DATA", out), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(out, "D:\\S");
    EXPECT_EQ(host::NetShareGetPath("plain", out), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(out, "E:\\P");
    EXPECT_EQ(host::NetShareGetPath("Other", out), static_cast<DWORD>(ERROR_NET_NAME_NOT_FOUND));
    // A value with no path entry must not resolve successfully.
    EXPECT_NE(host::NetShareGetPath("NoPath", out), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace

namespace {

// lstat describes a symbolic link itself, not its target. On failure it records a test failure but
// still returns the zeroed struct.
struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// No ".<name>.<pid>.<n>.tmp" is left in dir.
void expect_no_temporary_file(const std::string& dir) {
    // ls -A includes dot-names, where leftover temporary files would appear.
    auto listing = tsctest::run_program({"ls", "-A", dir});
    EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << listing.out;
}

}  // namespace

// The one atomic replace of the platform: the mode a caller names is the file's whatever the
// umask (others shut out below the host root), in either zone; without one, an existing file
// keeps its mode.
TEST_F(FilesTest, ReplaceGivesTheModeAskedForWhateverTheUmask) {
    // mkdtemp fills in the XXXXXX in place, giving a fresh directory outside the host root for the
    // cases in the other zone.
    char outside_template[] = "/tmp/tsc-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(outside_template), nullptr);
    const std::string outside = outside_template;
    // Worked cases: below the host root, an asked 0647 gives 0640 because the others bits are
    // dropped, and an existing 0604 gives 0600 for the same reason. Outside it, the default under
    // umask 027 gives 0640, and a named 0644 holds even under umask 077.
    struct Case {
        const char* what;
        std::string path;
        mode_t umask;
        std::optional<mode_t> asked;
        mode_t existing;  // 0: no file before
        mode_t expected;
    } cases[] = {
        {"below, new, named mode", host.at("drives/c/m1"), 0, 0647, 0, 0640},
        {"below, new, named mode, strict umask", host.at("drives/c/m2"), 077, 0660, 0, 0660},
        {"below, new, default", host.at("drives/c/m3"), 0, std::nullopt, 0, 0660},
        {"below, existing, kept", host.at("drives/c/m4"), 0, std::nullopt, 0604, 0600},
        {"below, existing, named mode wins", host.at("drives/c/m5"), 0, 0440, 0660, 0440},
        {"outside, new, named mode", outside + "/m6", 0, 0646, 0, 0646},
        {"outside, new, named mode, strict umask", outside + "/m7", 077, 0644, 0, 0644},
        {"outside, new, default", outside + "/m8", 027, std::nullopt, 0, 0640},
        {"outside, existing, kept", outside + "/m9", 077, std::nullopt, 0604, 0604},
    };
    // umask is process-wide, so it is saved here and restored after the cases, which each set
    // their own.
    const mode_t saved = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.existing != 0) {
            tsctest::write_file(c.path, "old");
            ASSERT_EQ(::chmod(c.path.c_str(), c.existing), 0);
        }
        ::umask(c.umask);
        host::ReplaceOptions options;
        options.mode = c.asked;
        EXPECT_EQ(host::SafeReplace(c.path, "new", options), 0);
        EXPECT_EQ(tsctest::read_file(c.path), "new");
        // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so none
        // of them may appear unasked.
        EXPECT_EQ(status_of(c.path).st_mode & 07777, c.expected);
    }
    ::umask(saved);
    expect_no_temporary_file(host.at("drives/c"));
    expect_no_temporary_file(outside);
    tsctest::run_program({"rm", "-rf", outside});
}

// Who owns the new file: the old owner (kKeep), the writer (kWriter) or the writer with the
// directory's group (kDirectoryGroup); a replace that may not replace (exclusive) leaves an
// existing file alone; the times and status asked for are given; a link is never written
// through; the registry's older temporary names of dead writers are swept too.
TEST_F(FilesTest, ReplaceOptionsForOwnersTimesAndNewNamesOnly) {
    const std::string dir = host.at("drives/c/own");
    ASSERT_EQ(host::SafeMkdirs(dir), 0);
    const std::string file = dir + "/f";
    // Changing owners needs root, so only the owner cases depend on this. The exclusive, times,
    // link and sweep checks run for any user.
    if (root_user()) {
        using Owner = host::ReplaceOptions::Owner;
        // kKeep restores the other account's uid and gid. kWriter gives root with the directory's
        // own group. kDirectoryGroup gives root with the group that is set on the directory below.
        struct Case {
            Owner owner;
            uid_t uid;
            gid_t gid;
        } cases[] = {
            {Owner::kKeep, 65534, 65534},
            {Owner::kWriter, 0, status_of(dir).st_gid},
            {Owner::kDirectoryGroup, 0, 65534},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.owner));
            tsctest::write_file(file, "old");
            // Each case starts from a file owned by an account other than root, so a kept owner
            // differs visibly from the writer.
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            if (c.owner == Owner::kDirectoryGroup) {
                // Without the set-group-ID bit, only the explicit change gives the group.
                ASSERT_EQ(::chown(dir.c_str(), 0, 65534), 0);
                ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
            }
            host::ReplaceOptions options;
            options.owner = c.owner;
            ASSERT_EQ(host::SafeReplace(file, "new", options), 0);
            const struct stat st = status_of(file);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
        }
    }

    // Exclusive: an existing name is never replaced; a new one is made with its times, and the
    // status handed back is the file's.
    tsctest::write_file(file, "keep");
    host::ReplaceOptions exclusive;
    exclusive.exclusive = true;
    // The refusal is the return value EEXIST, and the existing contents stay untouched.
    EXPECT_EQ(host::SafeReplace(file, "lost", exclusive), EEXIST);
    EXPECT_EQ(tsctest::read_file(file), "keep");
    // The times are access then modification. Their different seconds and their nanoseconds 5 and
    // 7 make each one checkable on its own.
    const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
    struct stat written {};
    exclusive.times = times;
    exclusive.status = &written;
    const std::string fresh = dir + "/fresh";
    ASSERT_EQ(host::SafeReplace(fresh, "made", exclusive), 0);
    const struct stat st = status_of(fresh);  // before a read moves the access time
    EXPECT_EQ(tsctest::read_file(fresh), "made");
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    // The status handed back describes the file now at the name: the same inode, with a size of 4
    // for "made".
    EXPECT_EQ(written.st_ino, st.st_ino);
    EXPECT_EQ(written.st_size, 4);

    // A link in place of the target: refused whatever the options, and left as it is.
    const std::string victim = host.at("victim");
    tsctest::write_file(victim, "precious");
    const std::string link = dir + "/link";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // Both plain and exclusive replaces return ELOOP, even with a mode given, and leave the link
    // and its target as they were.
    for (bool excl : {false, true}) {
        host::ReplaceOptions options;
        options.exclusive = excl;
        options.mode = 0600;
        EXPECT_EQ(host::SafeReplace(link, "attack", options), ELOOP);
        EXPECT_TRUE(S_ISLNK(status_of(link).st_mode));
        EXPECT_EQ(tsctest::read_file(victim), "precious");
    }
    expect_no_temporary_file(dir);

    // Leftovers of dead writers, in both forms of name, go; a live writer's stays.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead_now = dir + "/.f." + std::to_string(gone) + ".3.tmp";
    const std::string dead_before = dir + "/.f." + std::to_string(gone) + ".tmp";
    // The test's parent process is alive, so the temporary name with its id must survive the
    // sweep.
    const std::string alive = dir + "/.f." + std::to_string(::getppid()) + ".tmp";
    for (const std::string& p : {dead_now, dead_before, alive}) tsctest::write_file(p, "part");
    // The return counts files removed: both dead names, one with a sequence number and one
    // without.
    EXPECT_EQ(host::RemoveDeadWritersTemps(file, 0), 2);
    EXPECT_FALSE(tsctest::file_exists(dead_now));
    EXPECT_FALSE(tsctest::file_exists(dead_before));
    EXPECT_TRUE(tsctest::file_exists(alive));
}
