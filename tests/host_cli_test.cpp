/*
 * Drives the command-line program's host, reg, profile, snapshot and env commands end to end
 * against a temporary host root. It checks their exit codes, their standard output and error, and
 * the files they leave. Init must build a registry, folders and a share that both reg query and
 * the host library calls in this test process can see. Reg set, query, delete, import and export
 * are checked for each value type and for round trips, and usage errors must exit with 2 and write
 * nothing. Backup and restore are checked through a wiped root, crafted archives, a held server
 * name and the archives kept aside by restore and init --force.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "support/host_root.h"

namespace {

using tsctest::HostTest;
using tsctest::run_tessel;

TEST_F(HostTest, InitCreatesATypicalInstallationThatQueriesSee) {
    auto r = run_tessel({"host", "init"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tessel({"host", "reg", "query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The query of a whole key prints the key header, then one line per value in .reg text form,
    // and exits 0.
    EXPECT_EQ(r.out, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel]\n\"Version\"=\"17.0\"\n");

    // Each case queries one value and looks for a fragment of its line. The value name matches
    // without regard to case, so auto_start prints as AUTO_START. For some values only the type
    // and data part is checked.
    struct Case {
        const char* key;
        const char* value;
        const char* line;
    } cases[] = {
        {"HKLM\\SOFTWARE\\Norvane\\Setup", "KESTRELROOT64",
         "\"KESTRELROOT64\"=\"C:\\\\Program Files\\\\Norvane\"\n"},
        {"HKLM\\SOFTWARE\\Wow6432Node\\Norvane\\Setup", "KESTRELROOT", "\"KESTRELROOT\"="},
        {"HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200", "ORBIS_GROUP_NAME",
         "\"ORBIS_GROUP_NAME\"=\"group200\"\n"},
        {"HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200", "MAXIMUM_POINTCOUNT",
         "=dword:000101d0\n"},
        {"HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200", "auto_start",
         "\"AUTO_START\"=\"TRUE\"\n"},
        {"HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200", "LegacyPath", "=dword:00000000\n"},
        {"HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200\\RegisteredTasks\\TSK_DBCLOCK", "\\PAR",
         "SNAPSHOT=\\\"C:\\\\ProgramData\\\\Norvane\\\\Tessel\\\\group200\\\\Tessel.snp\\\""},
        {"HKLM\\SOFTWARE\\Norvane\\Security\\Registry Security Server\\TesselDB", "TesselDB",
         "=hex:40,00,00,00"},
    };
    for (const auto& c : cases) {
        r = run_tessel({"host", "reg", "query", c.key, c.value});
        ASSERT_EQ(r.status, 0) << c.key << " " << c.value << ": " << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }

    // The same installation through the library.
    std::string path;
    // The share made by init resolves through the same registry lookup that files_test covers.
    EXPECT_EQ(host::NetShareGetPath("TesselData", path), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(path, "C:\\ProgramData\\Norvane\\Tessel");
    EXPECT_EQ(host::GetFileAttributes("C:\\ProgramData\\Norvane\\Tessel\\group200"),
              FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(host::GetFileAttributes("C:\\Program Files\\Norvane"), FILE_ATTRIBUTE_DIRECTORY);
    HKEY k;
    // Opening Roles for reading must succeed, and the count filled in below must be 2.
    ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Security\\Roles", 0,
                                 KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD roles = 0;
    EXPECT_EQ(host::RegQueryInfoKey(k, &roles, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(roles, 2u);
    host::RegCloseKey(k);
    ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                                 "SYSTEM\\CurrentControlSet\\Services\\OrbTskSrvgroup200", 0,
                                 KEY_READ, &k),
              ERROR_SUCCESS);
    char image[1024];
    // cb passes the size of the buffer to the query.
    DWORD cb = sizeof image;
    ASSERT_EQ(
        host::RegQueryValueEx(k, "ImagePath", nullptr, reinterpret_cast<uint8_t*>(image), &cb),
        ERROR_SUCCESS);
    host::RegCloseKey(k);
    std::string bin = TESSEL_BIN;
    // The service's image path points to a helper binary in the same directory as the program
    // under test.
    EXPECT_EQ(std::string(image), bin.substr(0, bin.rfind('/')) + "/tessel-tasksvc");

    // A second init without --force exits 1 and names the flag in its error, keeping the existing
    // registry.
    r = run_tessel({"host", "init"});
    EXPECT_EQ(r.status, 1) << "an existing registry is kept";
    EXPECT_NE(r.err.find("--force"), std::string::npos);
    r = run_tessel({"host", "init", "--force", "--group", "group7", "--version", "18.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Norvane\\Tessel\\18.1\\group7",
                    "ORBIS_GROUP_NAME"});
    EXPECT_EQ(r.out,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\18.1\\group7]\n\"ORBIS_GROUP_NAME\"="
              "\"group7\"\n");
    r = run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0"});
    // After --force the previous version's key is gone, so querying it exits 1.
    EXPECT_EQ(r.status, 1) << "--force starts from an empty registry";
}

TEST_F(HostTest, RegSetQueryDeleteEveryType) {
    const std::string key = "HKLM\\SOFTWARE\\Cli";
    struct Case {
        std::vector<std::string> set;  // NAME TYPE DATA...
        std::string line;
    } cases[] = {
        {{"s", "sz", "a \"b\" \\c"}, "\"s\"=\"a \\\"b\\\" \\\\c\"\n"},
        {{"@", "sz", "dflt"}, "@=\"dflt\"\n"},
        {{"e", "expand_sz", "%X%"}, "\"e\"=hex(2):25,00,58,00,25,00,00,00\n"},
        {{"d", "dword", "0x101d0"}, "\"d\"=dword:000101d0\n"},
        {{"d2", "dword", "4294967295"}, "\"d2\"=dword:ffffffff\n"},
        {{"q", "qword", "1"}, "\"q\"=hex(b):01,00,00,00,00,00,00,00\n"},
        {{"b", "binary", "0a,1b,FF"}, "\"b\"=hex:0a,1b,ff\n"},
        {{"m", "multi_sz", "x", "yz"}, "\"m\"=hex(7):78,00,00,00,79,00,7a,00,00,00,00,00\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"host", "reg", "set", key};
        args.insert(args.end(), c.set.begin(), c.set.end());
        auto r = run_tessel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        r = run_tessel({"host", "reg", "query", key, c.set[0]});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Cli]\n" + c.line) << c.set[0];
    }
    // Deleting a value leaves its key. Deleting the key afterwards makes a query exit 1 with "no
    // such key".
    auto r = run_tessel({"host", "reg", "delete", key, "s"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tessel({"host", "reg", "query", key, "s"});
    EXPECT_EQ(r.status, 1);
    r = run_tessel({"host", "reg", "delete", key});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tessel({"host", "reg", "query", key});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no such key"), std::string::npos) << r.err;
}

TEST_F(HostTest, ImportAndExportRoundTrip) {
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp]\n"
        "\"a\"=\"1\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\Sub]\n\"b\"=dword:00000002\n";
    // The import name - reads the .reg text from standard input.
    auto r = run_tessel({"host", "reg", "import", "-"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
    // The key path is matched without regard to case. The export prints the full hive name and
    // keeps the keys in the order they were imported.
    r = run_tessel({"host", "reg", "export", "HKLM\\software\\imp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text + "\n");  // a blank line after the last key
    // In .reg syntax, a leading - on a key deletes that key and =- deletes a value, so the export
    // then shows Imp with no values or subkeys.
    tsctest::write_file(
        host.at("del.reg"),
        "Windows Registry Editor Version 5.00\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\Sub]\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp]\n\"a\"=-\n");
    r = run_tessel({"host", "reg", "import", host.at("del.reg")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tessel({"host", "reg", "export", "HKLM\\SOFTWARE\\Imp"});
    EXPECT_EQ(r.out,
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp]\n\n");

    tsctest::write_file(host.at("bad.reg"),
                        "Windows Registry Editor Version 5.00\n[HKLM\\X]\n\"v\"=dword:xyz\n");
    r = run_tessel({"host", "reg", "import", host.at("bad.reg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(host.at("bad.reg") + ":3:"), std::string::npos) << r.err;

    // A broken hive file is reported with its line by every command.
    tsctest::write_file(host::RegHivePath(),
                        "Windows Registry Editor Version 5.00\n[HKLM\\A]\n=oops\n");
    r = run_tessel({"host", "reg", "query", "HKLM\\A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("registry.reg:3:"), std::string::npos) << r.err;
}

TEST_F(HostTest, UsageErrorsExitWithTwo) {
    // Every entry must exit 2 with usage text: missing arguments, an extra argument, a hive other
    // than HKLM, dwords below 0 or above the 32-bit range, bad hex, an unknown type, and deleting
    // a bare hive.
    const std::vector<std::vector<std::string>> cases = {
        {"host"},
        {"host", "bogus"},
        {"host", "init", "--group"},
        {"host", "init", "extra"},
        {"host", "reg"},
        {"host", "reg", "query"},
        {"host", "reg", "query", "HKEY_CURRENT_USER\\X"},
        {"host", "reg", "set", "HKLM\\X", "v", "dword", "-1"},
        {"host", "reg", "set", "HKLM\\X", "v", "dword", "4294967296"},
        {"host", "reg", "set", "HKLM\\X", "v", "binary", "abg"},
        {"host", "reg", "set", "HKLM\\X", "v", "float", "1"},
        {"host", "reg", "set", "HKLM\\X", "v", "sz"},
        {"host", "reg", "delete", "HKLM"},
        {"host", "reg", "import"},
    };
    for (const auto& c : cases) {
        auto r = run_tessel(c);
        EXPECT_EQ(r.status, 2) << c.back();
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << c.back();
    }
    // --help prints to standard output and exits 0, and its type list includes multi_sz.
    for (const auto& c : std::vector<std::vector<std::string>>{{"host", "--help"},
                                                               {"host", "reg", "set", "--help"}}) {
        auto r = run_tessel(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("multi_sz"), std::string::npos);
    }
    // No case may have created the hive file.
    EXPECT_FALSE(tsctest::file_exists(host::RegHivePath())) << "usage errors write nothing";
}

// A backup taken, the host root wiped, the backup restored: the registry, the profiles and the
// snapshot list are as they were; a second restore keeps the state it replaces.
TEST_F(HostTest, BackupRestoresAWipedHostRoot) {
    ASSERT_EQ(run_tessel({"host", "init"}).status, 0);
    ASSERT_EQ(run_tessel({"host", "reg", "set", "HKLM\\SOFTWARE\\Kept", "v", "sz", "x"}).status, 0);
    auto r = run_tessel({"profile", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A snapshot file is made and registered so the snapshot list has an entry that must survive
    // the restore.
    const std::string snap = "C:\\ProgramData\\Norvane\\Tessel\\tsdb\\group200\\a.snp";
    tsctest::write_file(host.at("drives/c/ProgramData/Norvane/Tessel/tsdb/group200/a.snp"), "s");
    ASSERT_EQ(run_tessel({"snapshot", "add", snap}).status, 0);
    r = run_tessel({"profile", "show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A second profile is stored from the shown JSON under a new name, inactive, with a different
    // data root, so the profile list has a distinct entry to compare.
    auto profile = nlohmann::json::parse(r.out);
    profile["Name"] = "Night";
    profile["Active"] = false;
    profile["Locations"]["TSLDataRoot"] = "C:\\Night";
    r = run_tessel({"profile", "store", "-"}, profile.dump());
    ASSERT_EQ(r.status, 0) << r.err;
    // These printouts, taken before the backup, are the reference for the state after each
    // restore.
    const std::string registry = run_tessel({"host", "reg", "export"}).out;
    const std::string profiles = run_tessel({"profile", "list"}).out;
    const std::string snapshots = run_tessel({"snapshot", "list"}).out;
    ASSERT_NE(profiles.find("Night"), std::string::npos);

    const std::string archive = host.path() + ".backup.tar";
    r = run_tessel({"host", "backup", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a backup holds the access lists: owner only";
    r = run_tessel({"host", "backup", archive});
    EXPECT_EQ(r.status, 1) << "an existing file is kept without --force";
    r = tsctest::run_program({"tar", "tf", archive});
    // The archive holds exactly the manifest and three files, in this order.
    EXPECT_EQ(r.out, "tessel-backup.json\nregistry.reg\nTSLProfiles.xml\nSnapshotsList.config\n");

    // The whole host root is removed, snapshot file included, before the first restore.
    tsctest::run_program({"rm", "-rf", host.path()});
    r = run_tessel({"host", "restore", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_tessel({"host", "reg", "export"}).out, registry);
    EXPECT_EQ(run_tessel({"profile", "list"}).out, profiles);
    // The list, not the snapshot files (the database's data): the file is listed, now missing.
    r = run_tessel({"snapshot", "list"});
    // The snapshot printouts are compared only up to the listed file's details, which differ now
    // that its file is gone. The path itself must still be listed.
    EXPECT_EQ(r.out.substr(0, r.out.find("\n-\t0\t")), snapshots.substr(0, snapshots.find("\n20")));
    EXPECT_NE(r.out.find("\t" + snap + "\n"), std::string::npos) << r.out;

    // Over a changed state: the change is undone and kept aside as a backup of its own.
    ASSERT_EQ(run_tessel({"host", "reg", "set", "HKLM\\SOFTWARE\\Later", "v", "sz", "y"}).status,
              0);
    r = run_tessel({"host", "restore", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_tessel({"host", "reg", "export"}).out, registry);
    // Restoring over a changed state prints on standard error the path of a before-restore
    // archive, and that archive's registry.reg still holds the later key.
    const size_t at = r.err.find(host.path() + "/backups/before-restore-");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string kept = r.err.substr(at, r.err.find('\n', at) - at);
    r = tsctest::run_program({"tar", "xOf", kept, "registry.reg"});
    EXPECT_NE(r.out.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Later]"), std::string::npos);
    ::unlink(archive.c_str());
}

// Restore writes nothing from an archive it did not make, and nothing while a server runs.
TEST_F(HostTest, RestoreRefusesForeignArchivesAndRunningServers) {
    ASSERT_EQ(run_tessel({"host", "init"}).status, 0);
    const std::string archive = host.path() + ".backup.tar";
    ASSERT_EQ(run_tessel({"profile", "list"}).status, 0);
    ASSERT_EQ(run_tessel({"host", "backup", archive}).status, 0);
    const std::string registry = tsctest::read_file(host::RegHivePath());
    // The work directory holds the extracted backup plus a replaced registry under sub and a
    // symbolic link. Each case builds its crafted archive from these.
    const std::string work = host.path() + ".craft";
    tsctest::run_program({"mkdir", "-p", work + "/sub"});
    ASSERT_EQ(tsctest::run_program({"tar", "xf", archive, "-C", work}).status, 0);
    tsctest::write_file(work + "/sub/registry.reg", "Windows Registry Editor Version 5.00\n");
    ASSERT_EQ(::symlink("/etc/passwd", (work + "/link").c_str()), 0);
    // Each archive must be refused with its own message, and nothing may be restored: a member
    // under a subdirectory, a member renamed to climb out with ../, a link stored under a real
    // member name, a member whose content no longer matches the manifest, and one with no
    // manifest.
    struct Case {
        const char* what;
        std::vector<std::string> tar;  // tar arguments after -cf FILE -C work
        const char* error;
    } cases[] = {
        {"a path", {"tessel-backup.json", "sub/registry.reg"}, "not part of a backup"},
        {"a climb",
         {"tessel-backup.json", "--transform=s,^sub/,../,", "sub/registry.reg"},
         "not part of a backup"},
        {"a symbolic link",
         {"tessel-backup.json", "--transform=s,^link$,TSLProfiles.xml,", "link"},
         "symbolic link"},
        {"a changed part",
         {"tessel-backup.json", "--transform=s,^sub/,,", "sub/registry.reg", "TSLProfiles.xml"},
         "checksum"},
        {"no manifest", {"registry.reg", "TSLProfiles.xml"}, "no tessel-backup.json"},
    };
    const std::string crafted = work + ".tar";
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"tar", "--format=ustar", "-cf", crafted, "-C", work};
        argv.insert(argv.end(), c.tar.begin(), c.tar.end());
        auto made = tsctest::run_program(argv);
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.err;
        auto r = run_tessel({"host", "restore", crafted});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("nothing restored"), std::string::npos) << c.what << ": " << r.err;
        // The hive file must stay byte for byte as it was after each refusal.
        EXPECT_EQ(tsctest::read_file(host::RegHivePath()), registry) << c.what;
    }
    // 2048 bytes of x are not a tar archive, and restore exits 1.
    tsctest::write_file(crafted, std::string(2048, 'x'));
    EXPECT_EQ(run_tessel({"host", "restore", crafted}).status, 1);

    {
        // A child holding the database shared-memory name counts as a running server. Restore must
        // refuse while the child's scope lasts, and the same restore succeeds after it ends.
        tsctest::Child server(
            {TESSEL_BIN, "host", "hold", "Global\\Tessel_200/Database/DatabaseSharedMemory"});
        std::string line;
        // Waiting for the child's first line makes sure it is running before the restore is tried.
        ASSERT_TRUE(server.read_line(line));
        auto r = run_tessel({"host", "restore", archive});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("database server runs"), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_tessel({"host", "restore", archive}).status, 0);
    tsctest::run_program({"rm", "-rf", work, crafted, archive});
}

// `host init --force` replaces the whole installation (registry, profiles, snapshot list)
// after keeping it in a backup; as root on a host root of another account it keeps that
// account's ownership.
TEST_F(HostTest, InitForceResetsEverythingAfterABackupAndKeepsTheOwner) {
    ASSERT_EQ(run_tessel({"host", "init"}).status, 0);
    ASSERT_EQ(run_tessel({"profile", "list"}).status, 0);
    auto r = run_tessel({"host", "init", "--force", "--group", "group500"});
    ASSERT_EQ(r.status, 0) << r.err;
    // env prints each named value on its own line. After --force the group folder follows the new
    // group.
    r = run_tessel({"env", "ORBIS_GROUP_NAME", "ORBIS_GROUP_FOLDER_NAME"});
    EXPECT_EQ(r.out, "group500\nC:\\ProgramData\\Norvane\\Tessel\\tsdb\\group500\n") << r.err;
    r = run_tessel({"profile", "show", "--json"});
    EXPECT_NE(r.out.find("tsdb\\\\group500"), std::string::npos) << "profiles made anew";
    // The old installation came back from its backup.
    r = run_tessel({"host", "init", "--force"});
    const size_t at = r.err.find(host.path() + "/backups/before-init-");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string kept = r.err.substr(at, r.err.find(' ', at) - at);
    ASSERT_EQ(run_tessel({"host", "restore", kept}).status, 0);
    EXPECT_EQ(run_tessel({"env", "ORBIS_GROUP_NAME"}).out, "group500\n");

    if (::geteuid() != 0) GTEST_SKIP() << "ownership needs root";
    tsctest::run_program({"rm", "-rf", host.path()});
    // The host root is recreated setgid at 02770 and handed to a uid and gid other than root's.
    // Init run as root must then leave every path under it owned by that uid.
    ASSERT_EQ(::mkdir(host.path().c_str(), 02770), 0);
    ASSERT_EQ(::chown(host.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(run_tessel({"host", "init"}).status, 0);
    r = tsctest::run_program({"find", host.path(), "-not", "-uid", "65534"});
    EXPECT_EQ(r.out, "") << "left to root";
    // setpriv drops to that account with no extra groups, and the program must still read the
    // profiles init wrote.
    r = tsctest::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              TESSEL_BIN, "profile", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
