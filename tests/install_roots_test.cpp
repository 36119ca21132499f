// Installation roots, data root, version and group, server bitness and the document path,
// on a real registry file in a temporary host root.
#include "profile/core/install_roots.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/registry.h"
#include "support/host_root.h"
#include "tsc_profile.h"
#include "tsc_registry.h"

namespace {

// Fixture on a temporary host root. Each test starts with no drive or ProgramData variables, no
// remembered server bitness and a drive C: directory.
class InstallRoots : public tsctest::HostTest {
  protected:
    void SetUp() override {
        unsetenv("SystemDrive");
        unsetenv("HOMEDRIVE");
        unsetenv("ProgramData");
        // Bitness found by an earlier test would otherwise be used again here.
        tsl::ResetServerBitnessForTesting();
        tsctest::write_file(host.at("drives/c/.keep"), "");  // drive C: exists
    }
    // Imports .reg text after the standard header line; a failed import fails the test with the
    // importer's message.
    void Reg(const std::string& body) {
        std::string error;
        ASSERT_EQ(
            host::RegImportText("Windows Registry Editor Version 5.00\n\n" + body, "test", error),
            ERROR_SUCCESS)
            << error;
    }
    // Asks for the data root with a 2048-byte buffer and returns the len characters written on
    // success, else an empty string. rc_out receives the raw status.
    std::string DataRoot(int legacy = 0, int* rc_out = nullptr) {
        char buf[2048];
        uint32_t len = sizeof buf;
        int rc = tsl::GetTSLDataRootDirectory(legacy, buf, &len);
        if (rc_out) *rc_out = rc;
        return rc == 0 ? std::string(buf, len) : std::string();
    }
};

// Version 17.0 with one group, group7, marked LegacyPath=1. Later tests name the task service
// OrbTskSrvgroup7 after this group.
const char* kVersion =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel]\n\"Version\"=\"17.0\"\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group7]\n"
    "\"ORBIS_GROUP_NAME\"=\"group7\"\n\"LegacyPath\"=dword:00000001\n\n";

// Traces: D:\Apps is not on system drive C:, so the data root is D:\Apps\Tessel. C:\Program
// Files\Apps is on drive c: (case ignored), so the root moves to C:\ProgramData\Norvane\Tessel
// unless the legacy flag is consulted. A trailing backslash is dropped from KESTRELROOT64 but kept
// from KESTRELROOTDir64. An empty KESTRELROOT64 fails even when a Dir value exists.
TEST_F(InstallRoots, DataRootFollowsSystemDriveLegacyFlagAndTrailingBackslashes) {
    struct Case {
        const char* setup;  // the Setup key's values
        const char* system_drive;
        int consult_legacy;
        const char* expected;  // nullptr: failure
    } cases[] = {
        {"\"KESTRELROOT64\"=\"D:\\\\Apps\"", "C:", 0, "D:\\Apps\\Tessel"},
        {"\"KESTRELROOT64\"=\"C:\\\\Program Files\\\\Apps\"", "c:", 0,
         "C:\\ProgramData\\Norvane\\Tessel"},
        {"\"KESTRELROOT64\"=\"C:\\\\Program Files\\\\Apps\"", "C:", 1,
         "C:\\Program Files\\Apps\\Tessel"},
        {"\"KESTRELROOT64\"=\"E:\\\\Apps\\\\\"", "C:", 0, "E:\\Apps\\Tessel"},
        {"\"KESTRELROOTDir64\"=\"E:\\\\Apps\\\\\"", "C:", 0, "E:\\Apps\\\\Tessel"},
        {"\"KESTRELROOT64\"=\"\"\n\"KESTRELROOTDir64\"=\"E:\\\\Apps\"", "C:", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // Deleting the hive file gives each case an empty registry.
        std::remove(host::RegHivePath().c_str());
        Reg(std::string(kVersion) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Setup]\n" + c.setup +
            "\n");
        setenv("SystemDrive", c.system_drive, 1);
        int rc = 0;
        std::string root = DataRoot(c.consult_legacy, &rc);
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(root, c.expected);
        }
    }
}

TEST_F(InstallRoots, MissingSetupKeyAndSmallBuffers) {
    int rc = 0;
    DataRoot(0, &rc);
    EXPECT_EQ(rc, 1);  // the Setup key cannot be opened: passed through unchanged

    // With the Setup key present, the profile file is TSLProfiles.xml in the data root
    // D:\Apps\Tessel.
    Reg(std::string(kVersion) +
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Setup]\n\"KESTRELROOT64\"=\"D:\\\\Apps\"\n");
    const std::string expected = "D:\\Apps\\Tessel\\TSLProfiles.xml";
    char buf[64];
    uint32_t len = static_cast<uint32_t>(expected.size());  // no room for the terminator
    std::memset(buf, 'x', sizeof buf);
    // A buffer one byte short answers 14 and writes nothing; the 'x' fill is still in place.
    EXPECT_EQ(GetTSLProfileFilePath(0, buf, &len), 14);
    EXPECT_EQ(buf[0], 'x');
    len = static_cast<uint32_t>(expected.size() + 1);
    ASSERT_EQ(GetTSLProfileFilePath(0, buf, &len), 0);
    EXPECT_EQ(std::string(buf), expected);
    // On success len is the path's length without the terminator.
    EXPECT_EQ(len, expected.size());
    // A null buffer answers -2000.
    EXPECT_EQ(GetTSLProfileFilePath(0, nullptr, &len), -2000);
}

TEST_F(InstallRoots, VersionAndGroupDefaultsAndLookup) {
    char version[32], group[32];
    // Nothing in the registry: the defaults.
    ASSERT_EQ(GetTSLProfileTSLVersionAndGroupName(version, 32, group, 32), 0);
    EXPECT_STREQ(version, "17.0");
    EXPECT_STREQ(group, "group200");
    // On the same empty registry the version-only call answers -2231 instead of a default.
    EXPECT_EQ(GetTSLProfileTSLVersion(version), -2231);

    // Only "Default" and "SubSystems": group200; the first group with a name wins.
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel]\n\"Version\"=\"18.1\"\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\18.1\\Default]\n"
        "\"ORBIS_GROUP_NAME\"=\"nope\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\18.1\\SubSystems]\n");
    // Subkeys named Default and SubSystems are not taken as groups, even when Default carries a
    // group name.
    ASSERT_EQ(GetTSLProfileTSLVersionAndGroupName(version, 32, group, 32), 0);
    EXPECT_STREQ(version, "18.1");
    EXPECT_STREQ(group, "group200");
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\18.1\\b]\n\"ORBIS_GROUP_NAME\"="
        "\"second\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\18.1\\A]\n\"ORBIS_GROUP_NAME\"="
        "\"first\"\n");
    // Subkey A wins over b although it was imported second, so import order does not decide which
    // named group is taken.
    ASSERT_EQ(GetTSLProfileTSLVersionAndGroupName(version, 32, group, 32), 0);
    EXPECT_STREQ(group, "first");

    // Capacity 4 for "18.1": refused, nothing written.
    std::strcpy(version, "untouched");
    // "18.1" needs 5 bytes with its terminator, so capacity 4 is refused.
    EXPECT_EQ(GetTSLProfileTSLVersionAndGroupName(version, 4, group, 32), -2256);
    EXPECT_STREQ(version, "untouched");
}

// A file with an executable header of each kind.
void WriteExecutable(const std::string& path, bool elf, bool bits32) {
    // 128 zero bytes hold both header kinds.
    std::string bytes(128, '\0');
    if (elf) {
        bytes.replace(0, 4,
                      "\x7f"
                      "ELF");
        // Byte 4 of an ELF header is its class: 1 for 32-bit, 2 for 64-bit.
        bytes[4] = bits32 ? 1 : 2;
    } else {
        bytes.replace(0, 2, "MZ");
        // Offset 60 of the MZ header holds the PE header's offset; the machine field follows the
        // 4-byte PE signature at 68.
        bytes[60] = 64;  // header at 64
        bytes.replace(64, 4, std::string("PE\0\0", 4));
        uint16_t machine = bits32 ? 0x14C : 0x8664;
        std::memcpy(&bytes[68], &machine, 2);
    }
    tsctest::write_file(path, bytes);
}

// 0 for a 32-bit server image, 1 for 64-bit, -1 when the image cannot be read. One pair of quotes
// around the path is removed, but trailing arguments make the path unreadable. C:\x\tsk.exe is the
// file under drives/c/x in the host root.
TEST_F(InstallRoots, ServerBitnessFromTheTaskServiceExecutable) {
    struct Case {
        bool elf, bits32;
        const char* image_path;
        int expected;
    } cases[] = {
        {false, true, "\\\"C:\\\\x\\\\tsk.exe\\\"", 0},
        {false, false, "C:\\\\x\\\\tsk.exe", 1},
        {true, false, "C:\\\\x\\\\tsk.exe", 1},
        {true, true, "C:\\\\x\\\\tsk.exe", 0},
        {false, true, "\\\"C:\\\\x\\\\tsk.exe\\\" -service", -1},  // arguments are not split off
        {false, true, "C:\\\\x\\\\missing.exe", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image_path);
        // Reset per case so each image is examined again.
        tsl::ResetServerBitnessForTesting();
        WriteExecutable(host.at("drives/c/x/tsk.exe"), c.elf, c.bits32);
        Reg(std::string(kVersion) +
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OrbTskSrvgroup7]\n"
            "\"ImagePath\"=\"" +
            c.image_path + "\"\n");
        EXPECT_EQ(GetTSLServerBitness(), c.expected);
    }
}

TEST_F(InstallRoots, RootFollowsTheServerBitness) {
    WriteExecutable(host.at("drives/c/x/tsk.exe"), false, true);
    Reg(std::string(kVersion) +
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OrbTskSrvgroup7]\n"
        "\"ImagePath\"=\"C:\\\\x\\\\tsk.exe\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Setup]\n\"KESTRELROOT64\"=\"D:\\\\Default\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n"
        "\"KESTRELROOT\"=\"D:\\\\Root32\"\n\"KESTRELROOT64\"=\"D:\\\\Root64\"\n");
    // A 32-bit server takes KESTRELROOT from the Wow6432Node Setup key, not the native key or
    // KESTRELROOT64. D: is not the system drive, so the root is D:\Root32\Tessel.
    EXPECT_EQ(DataRoot(), "D:\\Root32\\Tessel");
    char vireo[64];
    uint32_t len = sizeof vireo;
    ASSERT_EQ(tsl::GetNorvaneVireoRootDirectory(vireo, &len), 0);
    // The interface server's root is built on the same 32-bit root.
    EXPECT_STREQ(vireo, "D:\\Root32\\Vireo");

    HKEY key = nullptr;
    // For a 32-bit server the key opened is the Wow6432Node one, which is why KESTRELROOT reads
    // D:\Root32.
    ASSERT_EQ(RegOpenKeyUsingTSLServerBitness(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Setup", 0,
                                              KEY_READ, &key),
              ERROR_SUCCESS);
    char value[64];
    DWORD cb = sizeof value;
    ASSERT_EQ(
        host::RegQueryValueEx(key, "KESTRELROOT", nullptr, reinterpret_cast<uint8_t*>(value), &cb),
        ERROR_SUCCESS);  // the 32-bit view
    EXPECT_STREQ(value, "D:\\Root32");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// The data root is asked for by every profile operation; a process that keeps the answer
// still follows each thing it came from: the registry, the system drive and the common
// application data directory named by the environment.
TEST_F(InstallRoots, RepeatedDataRootFollowsEveryChangeOfItsSources) {
    WriteExecutable(host.at("drives/c/x/tsk.exe"), true, false);  // a 64-bit server
    const std::string service =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OrbTskSrvgroup7]\n"
        "\"ImagePath\"=\"C:\\\\x\\\\tsk.exe\"\n\n";
    const std::string setup = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n";
    Reg(std::string(kVersion) + service + setup + "\"KESTRELROOT64\"=\"C:\\\\Apps\"\n");
    ASSERT_EQ(GetTSLServerBitness(), 1);
    // A 64-bit server reads KESTRELROOT64 from the Wow6432Node Setup key. With no drive variables,
    // C:\Apps counts as on the system drive, and with ProgramData unset the root lands in
    // C:\ProgramData.
    EXPECT_EQ(DataRoot(), "C:\\ProgramData\\Norvane\\Tessel");
    EXPECT_EQ(DataRoot(), "C:\\ProgramData\\Norvane\\Tessel");
    setenv("ProgramData", "C:\\Shared", 1);
    EXPECT_EQ(DataRoot(), "C:\\Shared\\Norvane\\Tessel");
    setenv("SystemDrive", "E:", 1);
    // With SystemDrive E:, C:\Apps is no longer on the system drive, so the installation root
    // itself is used.
    EXPECT_EQ(DataRoot(), "C:\\Apps\\Tessel");
    unsetenv("SystemDrive");
    setenv("HOMEDRIVE", "F:", 1);
    // With SystemDrive unset, HOMEDRIVE F: plays the same part.
    EXPECT_EQ(DataRoot(), "C:\\Apps\\Tessel");
    unsetenv("HOMEDRIVE");
    EXPECT_EQ(DataRoot(), "C:\\Shared\\Norvane\\Tessel");
    Reg(setup + "\"KESTRELROOT64\"=\"D:\\\\Other\"\n");
    EXPECT_EQ(DataRoot(), "D:\\Other\\Tessel");
    // Consulting the legacy flag changes nothing here, since D:\Other is off the system drive
    // either way.
    EXPECT_EQ(DataRoot(1), "D:\\Other\\Tessel");
    EXPECT_EQ(DataRoot(), "D:\\Other\\Tessel");
    Reg("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n");
    int rc = 0;
    DataRoot(0, &rc);
    EXPECT_EQ(rc, 1);  // the Setup key is gone: no answer is kept beyond it
    char path[2048];
    uint32_t len = sizeof path;
    // The profile file path passes the data root's status 1 through.
    EXPECT_EQ(GetTSLProfileFilePath(0, path, &len), 1);
}

// A missing file and a file in missing directories both read as absent; only the existing file
// reads as present.
TEST_F(InstallRoots, FileExistenceCountsOnlyMissingFilesAndDirectories) {
    tsctest::write_file(host.at("drives/c/present.txt"), "x");
    EXPECT_TRUE(tsl::CheckFileExistence("C:\\present.txt"));
    EXPECT_FALSE(tsl::CheckFileExistence("C:\\absent.txt"));
    EXPECT_FALSE(tsl::CheckFileExistence("C:\\no\\such\\dir\\file.txt"));
}

TEST_F(InstallRoots, ShellFoldersReportTheSizeNeeded) {
    setenv("ProgramData", "C:\\Data", 1);
    uint32_t size = 0;
    // A null buffer answers 14 and sets size to the bytes needed: 7 characters of C:\Data plus the
    // terminator, 8.
    EXPECT_EQ(TSCGetCommonAppDataPath(&size, nullptr), 14);
    EXPECT_EQ(size, std::strlen("C:\\Data") + 1);
    char buf[32];
    size = 7;  // one short
    EXPECT_EQ(TSCGetCommonAppDataPath(&size, buf), 14);
    size = sizeof buf;
    // Here size on success counts the terminator, unlike the profile file path's len.
    ASSERT_EQ(TSCGetCommonAppDataPath(&size, buf), 0);
    EXPECT_STREQ(buf, "C:\\Data");
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(tsctest::file_exists(host.at("drives/c/Data")));  // created when missing
}

}  // namespace
