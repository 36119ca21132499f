#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "support/host_root.h"

namespace {

// A host root with drive C: holding a few files.
class FilesTest : public tsctest::HostTest {
  protected:
    void SetUp() override {
        tsctest::write_file(host.at("drives/c/file.txt"), "hello");
        tsctest::write_file(host.at("drives/c/d/a.xml"), "a");
        tsctest::write_file(host.at("drives/c/d/B.XML"), "bb");
        tsctest::write_file(host.at("drives/c/d/c.txt"), "ccc");
        tsctest::write_file(host.at("drives/c/d/.hidden"), "");
        tsctest::write_file(host.at("drives/c/d/" + std::string(200, 'a')), "");
    }
    static bool root_user() { return geteuid() == 0; }
};

TEST_F(FilesTest, CreateDirectoryWithParentsAnswersEachCase) {
    ASSERT_EQ(mkdir(host.at("unc").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(host.at("unc/srv").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(host.at("unc/srv/share").c_str(), 0777), 0);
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
        ASSERT_EQ(mkdir(host.at("drives/c/ro").c_str(), 0555), 0);
        EXPECT_EQ(host::SHCreateDirectoryEx("C:\\ro\\x"), ERROR_ACCESS_DENIED);
    }
}

TEST_F(FilesTest, OpenForCheckTellsAMissingFileFromAMissingDirectory) {
    EXPECT_EQ(host::OpenForCheck("C:\\file.txt"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(host::OpenForCheck("C:\\nofile.txt"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host::OpenForCheck("C:\\nodir\\file.txt"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(host::OpenForCheck("C:\\file.txt\\x"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(host::OpenForCheck("C:\\d"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (!root_user()) {
        ASSERT_EQ(chmod(host.at("drives/c/file.txt").c_str(), 0), 0);
        EXPECT_EQ(host::OpenForCheck("C:\\file.txt"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(FilesTest, AttributesFollowPermissionsAndNames) {
    ASSERT_EQ(chmod(host.at("drives/c/d/c.txt").c_str(), 0444), 0);
    EXPECT_EQ(host::GetFileAttributes("C:\\file.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\c.txt"),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\.hidden"),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(host::GetFileAttributes("C:\\d"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(host::GetFileAttributes("C:\\d\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host::GetFileAttributes("C:\\none\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The last error belongs to the thread.
    std::thread([] { EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)); }).join();
}

TEST_F(FilesTest, CopyReplacesWholeFilesAndRespectsItsFlags) {
    ASSERT_EQ(chmod(host.at("drives/c/file.txt").c_str(), 0640), 0);
    ASSERT_TRUE(host::CopyFile("C:\\file.txt", "C:\\d\\copy.txt", true));
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/d/copy.txt")), "hello");
    struct stat st;
    ASSERT_EQ(stat(host.at("drives/c/d/copy.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_FALSE(host::CopyFile("C:\\d\\c.txt", "C:\\d\\copy.txt", true));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/d/copy.txt")), "hello");
    ASSERT_TRUE(host::CopyFile("C:\\d\\c.txt", "C:\\d\\copy.txt", false));
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/d/copy.txt")), "ccc");

    ASSERT_EQ(chmod(host.at("drives/c/d/copy.txt").c_str(), 0444), 0);
    EXPECT_FALSE(host::CopyFile("C:\\file.txt", "C:\\d\\copy.txt", false));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(host::CopyFile("C:\\none.txt", "C:\\d\\x.txt", false));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(host::CopyFile("C:\\file.txt", "C:\\nodir\\x.txt", false));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    std::vector<host::FindData> found;
    ASSERT_EQ(host::FindFiles("C:\\d\\*.tmp", found), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    auto listing = tsctest::run_program({"ls", "-A", host.at("drives/c/d")});
    EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << "no temporary file is left";
}

TEST_F(FilesTest, DeleteAndDirectoryCalls) {
    ASSERT_EQ(chmod(host.at("drives/c/d/c.txt").c_str(), 0444), 0);
    EXPECT_FALSE(host::DeleteFile("C:\\d\\c.txt"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(host::DeleteFile("C:\\d"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(host::DeleteFile("C:\\d\\a.xml"));
    EXPECT_FALSE(host::DeleteFile("C:\\d\\a.xml"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(host::CreateDirectory("C:\\e"));
    EXPECT_FALSE(host::CreateDirectory("C:\\e"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(host::CreateDirectory("C:\\x\\y"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(host::RemoveDirectory("C:\\d"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(host::RemoveDirectory("C:\\e"));
}

TEST_F(FilesTest, FindMatchesWildcardsWithoutRegardToCase) {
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
    ASSERT_EQ(host::FindFiles("C:\\*", found), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "d");
    EXPECT_EQ(found[0].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(found[1].size, 5u);
    // 2001-01-01 in file time: any file written now is later.
    const uint64_t y2001 = 126227808000000000ULL;
    EXPECT_GT(found[1].last_write, y2001);
    uint64_t c = 0, a = 0, w = 0;
    ASSERT_TRUE(host::GetFileTimes("C:\\file.txt", &c, &a, &w));
    EXPECT_EQ(w, found[1].last_write);
    EXPECT_GT(c, y2001);
}

TEST_F(FilesTest, AtomicWritesReplaceTheWholeFile) {
    ASSERT_EQ(chmod(host.at("drives/c/file.txt").c_str(), 0600), 0);
    ASSERT_TRUE(host::WriteFileAtomic("C:\\file.txt", "new contents"));
    std::string back;
    ASSERT_TRUE(host::ReadWholeFile("C:\\file.txt", back));
    EXPECT_EQ(back, "new contents");
    struct stat st;
    ASSERT_EQ(stat(host.at("drives/c/file.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the permissions stay";
    EXPECT_FALSE(host::WriteFileAtomic("C:\\d", "x"));
    EXPECT_FALSE(host::WriteFileAtomic("C:\\nodir\\f", "x"));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(host::ReadWholeFile("C:\\none", back));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesTest, ShellFoldersAreCreatedWhereTheEnvironmentSays) {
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

    setenv("ProgramData", "E:\\PD", 1);  // no drive E:
    EXPECT_EQ(host::SHGetFolderPath(CSIDL_COMMON_APPDATA, true, out), E_FAIL);
    unsetenv("ProgramData");
    EXPECT_EQ(host::SHGetFolderPath(0x7777, true, out), E_INVALIDARG);
    EXPECT_FALSE(host::GetUserName().empty());
    EXPECT_EQ(host::GetShortPathName("C:\\Program Files\\x"), "C:\\Program Files\\x");
}

TEST_F(FilesTest, SharesResolveFromTheServerKey) {
    std::string out;
    EXPECT_EQ(host::NetShareGetPath("Data", out), static_cast<DWORD>(ERROR_NET_NAME_NOT_FOUND));
    std::string error;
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
    EXPECT_NE(host::NetShareGetPath("NoPath", out), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
