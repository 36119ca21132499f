// The environment table and its lookups: the four layouts on a real host root, the rows and
// their order, completion and reload, precedence of the process environment, expansion,
// logical paths, the dump, the environment file and the buffer limits.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_readers.h"
#include "runtime/environment_table.h"
#include "support/host_root.h"
#include "tsc_profile.h"
#include "tsc_runtime.h"

namespace {

using tsctest::HostTest;

// The 64-bit root ends in a backslash while the 32-bit and common roots do not, so expected values
// add "Tessel\\..." to the first and "\\..." to the others.
constexpr const char* kRoot = "C:\\Program Files\\Norvane\\";
constexpr const char* kRoot32 = "C:\\Program Files (x86)\\Norvane";
constexpr const char* kCommon = "C:\\ProgramData";
// Registry keys the helpers write: the group key holds LegacyPath, the setup key holds the root
// values KESTRELROOT64 and KESTRELROOTDir64.
constexpr const char* kGroupKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200";
constexpr const char* kSetupKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Setup";

// Every variable of a complete table, in table order.
const std::vector<std::string> kRows = {
    "KESTRELROOT",
    "TESSEL_VERSION",
    "ORBIS_GROUP_NAME",
    "ORBIS",
    "ORBIS_GROUP_FOLDER_NAME",
    "ORBISCODE",
    "ORBISCOM",
    "ORBISETC",
    "ORBISTEMP",
    "tsh",
    "TESSEL_BASE",
    "TESSEL_HELP",
    "tsc",
    "TSCBASE",
    "COMPRESS_SOURCE",
    "ORBISLINKS",
    "ORBISDATABASES",
    "ORBISTABLEQUERY",
    "VIREODATAROOT",
    "VIREODATAROOTQ",
    "VIREOROOT",
    "VIREOROOTQ",
    "VIREOCODEDATA",
    "VIREOCODE",
    "VIREOIODATA",
    "VIREOCOM",
    "VIREODEF",
    "VIREOETC",
    "VIREOINC",
    "VIREOIO",
    "VIREOLIB",
    "VIREOLOG",
    "VIREOMGMT",
    "tse",
    "TSL_DATA_ROOT",
    "TSL_HISTORIAN_DATA_ROOT",
    "TSL_REPOSITORY_PATH",
    "TSL_REPOSITORY_DAT",
    "TSL_REPOSITORY_BACKUP",
    "TSL_LOGS_PATH",
    "QWIRL_LOGS_PATH",
    "QWIRL_SQL_PATH",
    "TSL_USER_SNP_RLD",
    "TSL_USER_PREFERENCE",
};

// Maps null to "(null)" so a missing value still compares as a string and a failure prints
// readably; building std::string from a null pointer is undefined.
std::string Str(const char* s) { return s != nullptr ? s : "(null)"; }

// False both when the path does not exist and when it names a file rather than a directory.
bool IsDirectory(const std::string& windows_path) {
    DWORD a = host::GetFileAttributes(windows_path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class EnvTest : public HostTest {
  protected:
    void SetUp() override {
        // Variables that pick the drive, the app-data folders or override table rows are cleared,
        // since values from the runner would change the expected layout.
        for (const char* v : {"SystemDrive", "HOMEDRIVE", "ProgramData", "APPDATA", "LOCALAPPDATA",
                              "ORBISCODE", "ORBISETC", "ORBTS_CONFIG"})
            unsetenv(v);
        // In-process caches are reset before init so a previous test's registry or active profile
        // cannot carry over into this one.
        tsl::ResetServerBitnessForTesting();
        tsl::testing::ResetActiveProfileCache();
        tsctest::RunResult r = tsctest::run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The current user's name appears in the per-user paths of the root and profile layouts.
        user_ = host::GetUserName();
        // Reloading leaves the client table holding only the basic rows read from this test's
        // registry, so each test sees first-lookup behaviour.
        tsc_reloadenv();
    }
    void TearDown() override { tsl::testing::ResetActiveProfileCache(); }

    // Prepends the header a registry text file needs and imports the text into the host registry,
    // failing with the importer's message.
    void Reg(const std::string& body) {
        std::string error;
        ASSERT_EQ(
            host::RegImportText("Windows Registry Editor Version 5.00\n\n" + body, "test", error),
            ERROR_SUCCESS)
            << error;
    }
    // Builds the dword as seven zeros plus the decimal digits, so only 0 to 9 give the eight hex
    // digits a .reg dword has; 1 gives dword:00000001.
    void SetLegacyPath(int value) {
        Reg(std::string("[") + kGroupKey + "]\n\"LegacyPath\"=dword:0000000" +
            std::to_string(value) + "\n");
    }
    void SetRoot(const std::string& root) {
        std::string escaped;
        // Backslashes are doubled because .reg strings escape them: D:\Apps is written as
        // "D:\\Apps".
        for (char c : root) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        Reg(std::string("[") + kSetupKey + "]\n\"KESTRELROOT64\"=\"" + escaped + "\"\n");
    }

    // A complete table of the caller's own, as a map from name to value.
    std::map<std::string, std::string> Table(int* count = nullptr, int* legacy = nullptr) {
        // The first load (argument 1) rebuilds from the registry and stops at the three basic
        // rows; the second (argument 0) completes the same table to all 44 rows.
        TSCEnvTable t{};
        EXPECT_EQ(tsc_loadenv(&t, 1), 0);
        EXPECT_EQ(t.count, 3);
        EXPECT_EQ(tsc_loadenv(&t, 0), 0);
        std::map<std::string, std::string> out;
        std::vector<std::string> names;
        for (int i = 0; i < t.count; ++i) {
            out[t.entries[i].name] = t.entries[i].value;
            names.push_back(t.entries[i].name);
        }
        // Order matters as well as content: the rows must come in exactly the order of kRows.
        EXPECT_EQ(names, kRows);
        // Capacity stays 64 though only 44 rows are used; the dump prints it as Table Size.
        EXPECT_EQ(t.capacity, 64);
        if (count) *count = t.count;
        if (legacy) *legacy = t.legacy;
        // The entries array belongs to the caller and is released with std::free once the map
        // holds its own copies of the strings.
        std::free(t.entries);
        return out;
    }

    std::string user_;
};

// ===== Layouts =====

TEST_F(EnvTest, CommonLayoutWithoutAProfile) {
    // The installation as initialised: LegacyPath 0, root on drive C:, no profiles document.
    int legacy = -1;
    // Only the legacy flag is fetched; the null count pointer is skipped by Table.
    auto t = Table(nullptr, &legacy);
    EXPECT_EQ(legacy, 0);
    const std::string R = kRoot, C = kCommon;
    // Roaming app-data folder of the current user on drive C:, where the per-user rows go in this
    // layout.
    const std::string U = std::string("C:\\Users\\") + user_ + "\\AppData\\Roaming";
    const std::map<std::string, std::string> expected = {
        {"KESTRELROOT", R},
        {"TESSEL_VERSION", "17.0"},
        {"ORBIS_GROUP_NAME", "group200"},
        {"ORBIS", R + "Tessel\\tsdb"},
        {"ORBIS_GROUP_FOLDER_NAME", C + "\\Norvane\\Tessel\\tsdb\\group200"},
        {"ORBISTEMP", C + "\\Norvane\\Tessel\\tsdb\\temp"},
        {"TESSEL_HELP", R + "\\TSLAdmin\\bin"},
        {"TSCBASE", R + "Tessel\\tsc"},
        {"COMPRESS_SOURCE", C + "\\Norvane\\Tessel\\tsdb\\group200\\sql"},
        {"ORBISTABLEQUERY", C + "\\Norvane\\Tessel\\tsdb\\sql\\table_query.dat"},
        {"VIREODATAROOT", std::string(kRoot32) + "\\Vireo"},
        {"VIREOROOTQ", std::string(kRoot32) + "\\Vireo"},  // no short names on this host
        {"VIREOCOM", std::string(kRoot32) + "\\Vireo\\Commands"},
        {"VIREOMGMT", std::string(kRoot32) + "\\Vireo\\management"},
        {"TSL_DATA_ROOT", C + "\\Norvane\\Tessel"},
        {"TSL_REPOSITORY_PATH", C + "\\Norvane\\Tessel\\tsc\\tsh\\arcs"},
        {"TSL_LOGS_PATH", C + "\\Norvane\\DiagnosticLogs\\Tessel"},
        {"QWIRL_LOGS_PATH", C + "\\Norvane\\DiagnosticLogs\\Tessel\\TSLQWIRL"},
        {"TSL_USER_SNP_RLD", U + "\\Norvane\\Tessel\\tsdb\\database"},
        {"TSL_USER_PREFERENCE", U + "\\Norvane\\Tessel\\tsdb\\preference"},
    };
    // operator[] on a missing name inserts an empty value, so an absent row fails against its
    // expected value instead of throwing.
    for (const auto& [name, value] : expected) EXPECT_EQ(t[name], value) << name;
    // These rows are only checked to be equal to one another, not against a literal.
    EXPECT_EQ(t["VIREODEF"], t["VIREOETC"]);
    EXPECT_EQ(t["tsc"], t["TSCBASE"]);
}

TEST_F(EnvTest, LegacyLayout) {
    // LegacyPath 1 moves the group, temp, log and repository rows under the install root instead
    // of the common data folder.
    SetLegacyPath(1);
    int legacy = -1;
    auto t = Table(nullptr, &legacy);
    EXPECT_EQ(legacy, 1);
    const std::string R = kRoot;
    const std::string U = std::string("C:\\Users\\") + user_ + "\\AppData\\Roaming";
    const std::map<std::string, std::string> expected = {
        {"ORBIS_GROUP_FOLDER_NAME", R + "Tessel\\tsdb\\group200"},
        {"ORBISTEMP", R + "Tessel\\tsdb\\temp"},
        {"COMPRESS_SOURCE", R + "Tessel\\tsdb\\group200\\sql"},
        {"ORBISLINKS", R + "Tessel\\tsdb\\sql\\links.dat"},
        {"TSL_DATA_ROOT", R + "Tessel"},
        {"TSL_HISTORIAN_DATA_ROOT", R + "Tessel\\tsc\\tsh"},
        {"TSL_REPOSITORY_BACKUP", R + "Tessel\\tsc\\tsh\\backups"},
        {"TSL_LOGS_PATH", R + "Tessel\\tsdb\\group200\\logs"},
        {"QWIRL_LOGS_PATH", R + "Tessel\\tsdb\\code\\logs\\TSLQWIRL"},
        {"QWIRL_SQL_PATH", R + "Tessel\\tsdb\\sql"},
        {"TSL_USER_SNP_RLD", R + "Tessel\\tsdb\\group200"},
        // The drive test alone: the root is on the system drive, so the common cell.
        {"TSL_USER_PREFERENCE", U + "\\Norvane\\Tessel\\tsdb\\preference"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(t[name], value) << name;
}

TEST_F(EnvTest, LegacyLayoutWhenTheFlagIsMissingAndRootOffTheSystemDrive) {
    // In .reg text "=-" deletes the value; with the flag absent and the root on D:, the table
    // still reports legacy 1.
    Reg(std::string("[") + kGroupKey + "]\n\"LegacyPath\"=-\n");
    SetRoot("D:\\Apps");
    int legacy = -1;
    auto t = Table(nullptr, &legacy);
    EXPECT_EQ(legacy, 1);
    EXPECT_EQ(t["TSL_USER_SNP_RLD"], "D:\\Apps\\Tessel\\tsdb\\group200");
    // Off the system drive the preference row goes under the root's users folder rather than the
    // roaming app-data folder.
    EXPECT_EQ(t["TSL_USER_PREFERENCE"], "D:\\Apps\\Tessel\\users\\" + user_ + "\\preference");
}

TEST_F(EnvTest, RootLayout) {
    // Root on D: with LegacyPath still 0 gives the root layout: data under the root and per-user
    // rows in a users folder beneath it.
    SetRoot("D:\\Apps");
    int legacy = -1;
    auto t = Table(nullptr, &legacy);
    EXPECT_EQ(legacy, 0);
    const std::string R = "D:\\Apps\\";
    const std::map<std::string, std::string> expected = {
        {"KESTRELROOT", R},
        {"ORBIS_GROUP_FOLDER_NAME", R + "Tessel\\tsdb\\group200"},
        {"ORBISTEMP", R + "Tessel\\tsdb\\temp"},
        {"TSL_DATA_ROOT", R + "Tessel"},
        {"TSL_REPOSITORY_DAT", R + "Tessel\\tsc\\tsh\\dat"},
        {"TSL_LOGS_PATH", R + "Tessel\\TSLDiagnosticLogs"},
        {"QWIRL_LOGS_PATH", R + "Tessel\\TSLDiagnosticLogs\\TSLQWIRL"},
        {"TSL_USER_SNP_RLD", R + "Tessel\\users\\" + user_ + "\\database"},
        {"TSL_USER_PREFERENCE", R + "Tessel\\users\\" + user_ + "\\preference"},
        // The 32-bit root is still read from its own key.
        {"VIREOROOT", std::string(kRoot32) + "\\Vireo"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(t[name], value) << name;
}

TEST_F(EnvTest, DriveTestIgnoresCaseAndFollowsSystemDrive) {
    // Lower-case c: still matches the root's C:, so the common data folder is used.
    setenv("SystemDrive", "c:", 1);
    EXPECT_EQ(Table()["TSL_DATA_ROOT"], std::string(kCommon) + "\\Norvane\\Tessel");
    // Another system drive puts the same root in the root layout; HOMEDRIVE is the fallback.
    setenv("SystemDrive", "E:", 1);
    EXPECT_EQ(Table()["TSL_DATA_ROOT"], std::string(kRoot) + "Tessel");
    unsetenv("SystemDrive");
    setenv("HOMEDRIVE", "E:", 1);
    EXPECT_EQ(Table()["TSL_DATA_ROOT"], std::string(kRoot) + "Tessel");
    unsetenv("HOMEDRIVE");
}

TEST_F(EnvTest, RootWithAndWithoutTrailingBackslash) {
    for (const char* root : {"D:\\Apps", "D:\\Apps\\"}) {
        // With or without its trailing backslash, the stored root reads back with exactly one.
        SetRoot(root);
        EXPECT_EQ(Table()["KESTRELROOT"], "D:\\Apps\\") << root;
    }
    // The alternative value is taken as it stands, and also ends in one backslash.
    Reg(std::string("[") + kSetupKey +
        "]\n\"KESTRELROOT64\"=-\n\"KESTRELROOTDir64\"=\"F:\\\\X\\\\\"\n");
    EXPECT_EQ(Table()["ORBIS"], "F:\\X\\Tessel\\tsdb");
}

TEST_F(EnvTest, ProfileLayoutFromTheActiveProfileMakesItsDirectories) {
    // Reading the profile the public way creates the document with the initial profile.
    TSLProfile profile{};
    // ActiveRequested 1 asks for the active profile; its strings are copied into std::string here
    // so they outlive FreeTSLProfile at the end.
    profile.ActiveRequested = 1;
    ASSERT_EQ(GetTSLProfile(&profile), 0);
    const std::string D = profile.TSLDataRoot;
    const std::string H = profile.TSLHistorianDataRoot;
    ASSERT_FALSE(D.empty());

    const std::string made[] = {"ORBISTEMP",        "TSL_REPOSITORY_PATH", "TSL_REPOSITORY_BACKUP",
                                "TSL_LOGS_PATH",    "QWIRL_LOGS_PATH",     "QWIRL_SQL_PATH",
                                "TSL_USER_SNP_RLD", "TSL_USER_PREFERENCE"};
    // Not there before the table is completed.
    EXPECT_FALSE(IsDirectory(D + "\\TSLDiagnosticLogs"));
    EXPECT_FALSE(IsDirectory(D + "\\users"));
    auto t = Table();
    const std::map<std::string, std::string> expected = {
        {"ORBIS", std::string(kRoot) + "Tessel\\tsdb"},
        {"ORBIS_GROUP_FOLDER_NAME", profile.TSLGroupFolder},
        {"ORBISTEMP", D + "\\tsdb\\temp"},
        {"COMPRESS_SOURCE", profile.QwirlCompressedSource},
        {"ORBISDATABASES", D + "\\tsdb\\sql\\databases.dat"},
        {"VIREODATAROOT", profile.VireoDataRoot},
        {"VIREOCODEDATA", std::string(profile.VireoDataRoot) + "\\code"},
        {"VIREOROOT", std::string(kRoot32) + "\\Vireo"},
        {"TSL_DATA_ROOT", D},
        {"TSL_HISTORIAN_DATA_ROOT", H},
        {"TSL_REPOSITORY_PATH", profile.TSLHistoryShare},
        {"TSL_REPOSITORY_DAT", profile.TSLRepositoryData},
        {"TSL_REPOSITORY_BACKUP", H + "\\backups"},
        {"TSL_LOGS_PATH", D + "\\TSLDiagnosticLogs"},
        {"QWIRL_LOGS_PATH", D + "\\TSLDiagnosticLogs\\TSLQWIRL"},
        {"QWIRL_SQL_PATH", D + "\\tsdb\\sql"},
        {"TSL_USER_SNP_RLD", D + "\\users\\" + user_ + "\\database"},
        {"TSL_USER_PREFERENCE", D + "\\users\\" + user_ + "\\preference"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(t[name], value) << name;
    // Every row listed in made must now name an existing directory.
    for (const std::string& name : made)
        EXPECT_TRUE(IsDirectory(t[name])) << name << "=" << t[name];
    // The profile's own directories were made too.
    EXPECT_TRUE(IsDirectory(profile.VireoDataRoot));
    FreeTSLProfile(&profile);
}

TEST_F(EnvTest, ReloadPicksUpANewlyActivatedProfile) {
    TSLProfile profile{};
    profile.ActiveRequested = 1;
    ASSERT_EQ(GetTSLProfile(&profile), 0);
    const std::string first_root = profile.TSLDataRoot;
    EXPECT_EQ(Str(tsc_getenv("TSL_DATA_ROOT")), first_root);

    // A second profile with its own data root, then made active.
    TSLProfile second = profile;
    std::snprintf(second.Name, sizeof second.Name, "Second");
    std::snprintf(second.TSLDataRoot, sizeof second.TSLDataRoot, "C:\\Second\\Tessel");
    second.ActiveRequested = 0;
    ASSERT_EQ(SetTSLProfile(&second), 0);
    ASSERT_EQ(SetActiveTSLProfile("Second"), 0);

    // Without a reload the complete table stays as it was.
    const char* before = tsc_getenv("TSL_DATA_ROOT");
    EXPECT_EQ(Str(before), first_root);
    tsc_reloadenv();
    // After the reload the client table holds only the three basic rows until a lookup needs more.
    EXPECT_EQ(tsc::ClientEnvTable().table.count, 3);  // basic until a lookup needs more
    // This non-basic lookup completes the table from the newly active profile and creates its log
    // directory.
    EXPECT_EQ(Str(tsc_getenv("TSL_DATA_ROOT")), "C:\\Second\\Tessel");
    EXPECT_EQ(Str(tsc_getenv("TSL_LOGS_PATH")), "C:\\Second\\Tessel\\TSLDiagnosticLogs");
    EXPECT_TRUE(IsDirectory("C:\\Second\\Tessel\\TSLDiagnosticLogs"));
    // A pointer handed out before the reload reads the row's new value, not freed memory.
    EXPECT_STREQ(before, "C:\\Second\\Tessel");
    FreeTSLProfile(&profile);
}

// ===== Lookups =====

TEST_F(EnvTest, BasicNamesLeaveTheTableBasicOthersCompleteIt) {
    // ORBIS_GROUP_NAME and TESSEL_VERSION are basic rows, so their lookups leave count at 3, while
    // ORBISCODE forces completion to 44.
    EXPECT_EQ(Str(tsc_getenv("orbis_group_name")), "group200");
    EXPECT_EQ(Str(tsc_getenv("TESSEL_VERSION")), "17.0");
    EXPECT_EQ(tsc::ClientEnvTable().table.count, 3);
    EXPECT_EQ(Str(tsc_getenv("orbiscode")), std::string(kRoot) + "Tessel\\tsdb\\code");
    EXPECT_EQ(tsc::ClientEnvTable().table.count, 44);
    // Every row is found by its name in any case, with the value tsc_findenv finds.
    for (const std::string& name : kRows) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // tsc_getenv must return the very pointer tsc_findenv finds in the client table, for
        // either case of the name, when no process variable overrides it.
        char* direct = tsc_findenv(&tsc::ClientEnvTable().table, name.c_str());
        ASSERT_NE(direct, nullptr) << name;
        EXPECT_EQ(tsc_getenv(name.c_str()), direct) << name;
        EXPECT_EQ(tsc_getenv(lower.c_str()), direct) << lower;
    }
    // Names must match whole: a prefix or a longer name finds nothing, nor does an empty or null
    // name.
    EXPECT_EQ(tsc_getenv("ORBISCOD"), nullptr);
    EXPECT_EQ(tsc_getenv("ORBISCODEX"), nullptr);
    EXPECT_EQ(tsc_getenv(""), nullptr);
    EXPECT_EQ(tsc_getenv("NO_SUCH_VARIABLE_ANYWHERE"), nullptr);
    EXPECT_EQ(tsc_getenv(nullptr), nullptr);
    // The server table is separate, with the same values on this host.
    EXPECT_EQ(tsc::ServerEnvTable().table.count, 0);
    EXPECT_EQ(Str(tsc_getenv_server("KESTRELROOT")), kRoot);
    EXPECT_EQ(Str(tsc_getenv_server("ORBISCODE")), std::string(kRoot) + "Tessel\\tsdb\\code");
}

TEST_F(EnvTest, FirstLookupsOnManyThreadsBuildTheTableOnce) {
    // The server table is fresh and the client table basic: the threads' first lookups race
    // to prime and complete them.
    std::vector<std::thread> threads;
    // Results are stored by thread index; odd threads ask for ORBISCODE and even ones for
    // TSL_LOGS_PATH, both rows outside the basic three.
    std::vector<const char*> client(8), server(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            client[i] = tsc_getenv(i % 2 ? "ORBISCODE" : "TSL_LOGS_PATH");
            server[i] = tsc_getenv_server("ORBISCODE");
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        // Table values are pointers into the one table, so equal pointers mean one build.
        EXPECT_EQ(client[i], tsc_getenv(i % 2 ? "ORBISCODE" : "TSL_LOGS_PATH")) << i;
        EXPECT_EQ(server[i], tsc_getenv_server("ORBISCODE")) << i;
    }
    EXPECT_EQ(Str(client[1]), std::string(kRoot) + "Tessel\\tsdb\\code");
    // Both tables end complete after the race.
    EXPECT_EQ(tsc::ClientEnvTable().table.count, 44);
    EXPECT_EQ(tsc::ServerEnvTable().table.count, 44);
}

// A child forked while another thread of its parent is inside a lookup (here: holds the
// environment lock) looks variables up as usual instead of waiting for a thread it does not
// have.
TEST_F(EnvTest, AChildForkedDuringAnotherThreadsLookupCanLookUp) {
    // This lookup builds and completes the client table before the holder takes the lock.
    ASSERT_NE(tsc_getenv("ORBISCODE"), nullptr);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        // The holder owns the recursive environment lock and sleeps in 5 ms steps until done is
        // set.
        std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held) std::this_thread::yield();
    // fork copies only the calling thread, so in the child the lock's owner does not exist.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);  // a child that hangs ends and fails the test
        const char* v = tsc_getenv("ORBISCODE");
        ::_exit(v != nullptr && std::string(v) == std::string(kRoot) + "Tessel\\tsdb\\code" ? 0
                                                                                            : 1);
    }
    int status = 0;
    // The lock is released only after waitpid returns, so the child's whole lookup runs while the
    // parent still holds it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    done = true;
    holder.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(EnvTest, ProcessEnvironmentTakesPrecedence) {
    const std::string table_value = Str(tsc_getenv("ORBISETC"));
    // A set process variable shadows the table row for client and server lookups in any case of
    // the name; unsetting it brings the table value back.
    setenv("ORBISETC", "/override/etc", 1);
    EXPECT_EQ(Str(tsc_getenv("ORBISETC")), "/override/etc");
    EXPECT_EQ(Str(tsc_getenv("orbisetc")), "/override/etc");  // names ignore case
    EXPECT_EQ(Str(tsc_getenv_server("ORBISETC")), "/override/etc");
    unsetenv("ORBISETC");
    EXPECT_EQ(Str(tsc_getenv("ORBISETC")), table_value);

    // Variables outside the table come from the process environment alone.
    setenv("TSC_ENV_TEST_ONLY", "x", 1);
    EXPECT_EQ(Str(tsc_getenv("TSC_ENV_TEST_ONLY")), "x");
    unsetenv("TSC_ENV_TEST_ONLY");
}

TEST_F(EnvTest, ResultBufferLimits) {
    // 1023 characters fit the result buffer; 1024 are refused, not cut.
    setenv("TSC_LONG", std::string(1023, 'v').c_str(), 1);
    // 1023 characters plus the terminator are the most the result buffer holds.
    EXPECT_EQ(Str(tsc_getenv("TSC_LONG")), std::string(1023, 'v'));
    setenv("TSC_LONG", std::string(1024, 'v').c_str(), 1);
    errno = 0;
    // errno is zeroed first so E2BIG is known to come from this call, which returns null rather
    // than a cut value.
    EXPECT_EQ(tsc_getenv("TSC_LONG"), nullptr);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(tsc_getenv_server("TSC_LONG"), nullptr);
    unsetenv("TSC_LONG");

    // A root so long that the rows would not fit leaves those rows out instead of cutting them.
    SetRoot("D:\\" + std::string(1000, 'r'));
    // A table of its own rather than Table(), which would fail on the rows that are left out.
    auto t = [] {
        TSCEnvTable own{};
        EXPECT_EQ(tsc_loadenv(&own, 1), 0);
        EXPECT_EQ(tsc_loadenv(&own, 0), 0);
        std::map<std::string, std::string> m;
        for (int i = 0; i < own.count; ++i) m[own.entries[i].name] = own.entries[i].value;
        std::free(own.entries);
        return m;
    }();
    EXPECT_EQ(t.count("ORBIS"), 1u);
    EXPECT_EQ(t.count("TSCBASE"), 1u);
    EXPECT_EQ(t.count("ORBISTABLEQUERY"), 0u);  // root layout: root + 33 characters
    EXPECT_EQ(t.count("tse"), 1u);
    for (const auto& [name, value] : t) EXPECT_LT(value.size(), 1024u) << name;

    SetRoot("D:\\" + std::string(1030, 'r'));
    TSCEnvTable own{};
    EXPECT_EQ(tsc_loadenv(&own, 1), 1);  // the root itself does not fit
    std::free(own.entries);
}

TEST_F(EnvTest, FindAndLoadOnACallersTable) {
    TSCEnvTable t{};
    // A zeroed table or a null one finds nothing, and loading into a null table returns 1.
    EXPECT_EQ(tsc_findenv(&t, "ORBIS"), nullptr);
    EXPECT_EQ(tsc_findenv(nullptr, "ORBIS"), nullptr);
    EXPECT_EQ(tsc_loadenv(nullptr, 1), 1);
    ASSERT_EQ(tsc_loadenv(&t, 1), 0);
    EXPECT_EQ(tsc_findenv(&t, "ORBIS"), nullptr);  // basic
    // Names match in any case even while the table is basic.
    EXPECT_EQ(Str(tsc_findenv(&t, "kestrelroot")), kRoot);
    EXPECT_EQ(tsc_findenv(&t, nullptr), nullptr);
    ASSERT_EQ(tsc_loadenv(&t, 0), 0);
    ASSERT_EQ(t.count, 44);
    char* orbis = tsc_findenv(&t, "Orbis");
    EXPECT_EQ(Str(orbis), std::string(kRoot) + "Tessel\\tsdb");
    // Completing a complete table changes nothing, even after the layout changed.
    SetLegacyPath(1);
    ASSERT_EQ(tsc_loadenv(&t, 0), 0);
    EXPECT_EQ(t.count, 44);
    // legacy stays 0 and the row pointer is the same, so the rows were not rebuilt.
    EXPECT_EQ(t.legacy, 0);
    EXPECT_EQ(tsc_findenv(&t, "Orbis"), orbis);
    // A reload reads the layout again.
    ASSERT_EQ(tsc_loadenv(&t, 1), 0);
    ASSERT_EQ(tsc_loadenv(&t, 0), 0);
    EXPECT_EQ(t.legacy, 1);
    std::free(t.entries);
}

TEST_F(EnvTest, ExpandReferences) {
    const std::string code = Str(tsc_getenv("ORBISCODE"));
    // Unknown names expand to the name itself, a lone % at the end is dropped, %% is an empty name
    // that expands to nothing, and a reference without its closing % still expands.
    const struct {
        const char* input;
        std::string output;
    } cases[] = {
        {"%ORBISCODE%\\x", code + "\\x"},
        {"%NOSUCH_NAME_X%", "NOSUCH_NAME_X"},
        {"a%", "a"},
        {"a%%b", "ab"},
        {"no references", "no references"},
        {"%tsc%/%TSCBASE%", Str(tsc_getenv("tsc")) + "/" + Str(tsc_getenv("TSCBASE"))},
        {"%ORBISCODE", code},  // the name runs to the end of the input
    };
    for (const auto& c : cases) {
        char out[4096];
        EXPECT_EQ(tsc_expand_var(c.input, out), 0) << c.input;
        EXPECT_EQ(std::string(out), c.output) << c.input;
        // The bounded form must agree with the unbounded one when the buffer is ample.
        char bounded[4096];
        EXPECT_EQ(tsc_expand_var_n(c.input, bounded, sizeof bounded), 0) << c.input;
        EXPECT_EQ(std::string(bounded), c.output) << c.input;
    }
    char out[8] = "junk";
    // Empty or null input, null output and a zero size each return 12.
    EXPECT_EQ(tsc_expand_var("", out), 12);
    EXPECT_EQ(tsc_expand_var(nullptr, out), 12);
    EXPECT_EQ(tsc_expand_var("x", nullptr), 12);
    EXPECT_EQ(tsc_expand_var_n("x", out, 0), 12);
    // Exactly fitting, one too long (the output is then empty, never half expanded).
    EXPECT_EQ(tsc_expand_var_n("1234567", out, sizeof out), 0);
    EXPECT_STREQ(out, "1234567");
    // Eight characters need nine bytes, so 14 is returned and out is emptied; the expanded
    // ORBISCODE is far longer than seven characters and gives the same result.
    EXPECT_EQ(tsc_expand_var_n("12345678", out, sizeof out), 14);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(tsc_expand_var_n("%ORBISCODE%", out, sizeof out), 14);
    EXPECT_STREQ(out, "");
}

TEST_F(EnvTest, LogicalPaths) {
    std::string etc = Str(tsc_getenv("ORBISETC"));
    // tsc_get_logical turns every backslash into a slash, so the expected prefix is converted the
    // same way.
    for (char& c : etc)
        if (c == '\\') c = '/';
    // An unknown name expands to nothing, a lone $ stays, a path without $ only has its slashes
    // turned, and an empty path stays empty.
    const struct {
        const char* path;
        std::string result;
    } cases[] = {
        {"$ORBISETC/x.cfg", etc + "/x.cfg"},
        {"$ORBISETC\\sub\\x.cfg", etc + "/sub/x.cfg"},
        {"$ORBISETC", etc},
        {"$NOSUCH_NAME_X/x.cfg", "/x.cfg"},
        {"$NOSUCH_NAME_X", ""},
        {"$", "$"},
        {"C:\\plain\\path", "C:/plain/path"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(tsc_get_logical(c.path)), c.result) << c.path;
    // Null input gives an empty string, not null.
    EXPECT_STREQ(tsc_get_logical(nullptr), "");

    // 255 characters fit; a longer result, or a longer name, gives "".
    const std::string fits = "/" + std::string(254, 'p');
    EXPECT_EQ(std::string(tsc_get_logical(fits.c_str())), fits);
    // errno is cleared so ENAMETOOLONG is known to come from the 256-character call.
    errno = 0;
    EXPECT_STREQ(tsc_get_logical((fits + "p").c_str()), "");
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Also empty when the expanded result or the 300-character name itself is too long.
    EXPECT_STREQ(tsc_get_logical(("$ORBISETC/" + std::string(250, 'p')).c_str()), "");
    EXPECT_STREQ(tsc_get_logical(("$" + std::string(300, 'N') + "/x").c_str()), "");
}

// ===== Dump =====

TEST_F(EnvTest, DumpListsTheCompleteTable) {
    // The dump prints to stdout, header first: count, capacity, LegacyPath and a blank line, then
    // the rows in table order.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tsc_dumpenv(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    std::string expected_head =
        "TSC Environments Table\nNumber of Environment Variables: 44\nTable Size: 64\n"
        "LegacyPath: 0\n\nKESTRELROOT=" +
        std::string(kRoot) + "\nTESSEL_VERSION=17.0\nORBIS_GROUP_NAME=group200\nORBIS=";
    EXPECT_EQ(out.substr(0, expected_head.size()), expected_head);
    EXPECT_NE(out.find("\nTSL_USER_PREFERENCE="), std::string::npos);

    testing::internal::CaptureStdout();
    // The server dump matches byte for byte on this host, where both tables hold the same values.
    EXPECT_EQ(tsc_dumpenv_server(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out);
}

TEST_F(EnvTest, DumpWithOrbiscodeOverriddenListsTheBasicEntriesOnly) {
    // With ORBISCODE in the process environment the dump stops at the three basic rows; the
    // variable is removed afterwards for later tests.
    setenv("ORBISCODE", "/elsewhere", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tsc_dumpenv(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TSC Environments Table\nNumber of Environment Variables: 3\nTable Size: 64\n"
              "LegacyPath: 0\n\nKESTRELROOT=" +
                  std::string(kRoot) + "\nTESSEL_VERSION=17.0\nORBIS_GROUP_NAME=group200\n");
    unsetenv("ORBISCODE");
}

TEST(EnvNoInstallation, NothingIsFoundAndTheDumpFails) {
    tsctest::TempHostRoot empty;  // no registry at all
    // Reloading drops any table built by earlier tests, so the empty root is read afresh: lookups
    // give null, both dumps return -1 and print nothing, and loading returns 1 with no rows.
    tsc_reloadenv();
    EXPECT_EQ(tsc_getenv("ORBIS"), nullptr);
    EXPECT_EQ(tsc_getenv("KESTRELROOT"), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tsc_dumpenv(), -1);
    EXPECT_EQ(tsc_dumpenv_server(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    TSCEnvTable t{};
    EXPECT_EQ(tsc_loadenv(&t, 1), 1);
    EXPECT_EQ(t.count, 0);
    std::free(t.entries);
}

// ===== Environment file =====

TEST_F(EnvTest, EnvironmentFileSetsAndRemovesVariables) {
    const std::string etc = Str(tsc_getenv("ORBISETC"));
    setenv("TSC_GONE", "present", 1);
    setenv("TSC_KEPT", "kept", 1);
    // 314 characters long; such a line is expected to be skipped whole.
    const std::string long_line = "TSC_LONG_LINE=" + std::string(300, 'l');
    // Comment, a line without =, a line without a name: all skipped; $ORBISETC expands as a
    // logical path, backslashes become slashes, an empty value removes the variable, and the last
    // line counts without a newline.
    tsctest::write_file(host.at("drives/c/Program Files/Norvane/Tessel/tsc/bin/tscenv"),
                        "# a comment\n"
                        "TSC_NO_EQUALS\n"
                        "=nameless\n"
                        "TSC_LOGICAL=$ORBISETC/x.cfg\n"
                        "TSC_PLAIN=C:\\a\\b\n"
                        "TSC_GONE=\n" +
                            long_line +
                            "\n"
                            "TSC_AFTER=1\n"
                            "TSC_LAST=no newline");
    // Reads the environment file and sets or removes the process variables it lists.
    tsc_win_putenv();
    std::string etc_slashes = etc;
    for (char& c : etc_slashes)
        if (c == '\\') c = '/';
    EXPECT_EQ(Str(getenv("TSC_LOGICAL")), etc_slashes + "/x.cfg");
    EXPECT_EQ(Str(getenv("TSC_PLAIN")), "C:/a/b");
    EXPECT_EQ(getenv("TSC_GONE"), nullptr);
    // TSC_KEPT is not in the file and is left alone.
    EXPECT_EQ(Str(getenv("TSC_KEPT")), "kept");
    EXPECT_EQ(getenv("TSC_NO_EQUALS"), nullptr);
    EXPECT_EQ(getenv("TSC_LONG_LINE"), nullptr);  // skipped whole, not split
    EXPECT_EQ(Str(getenv("TSC_AFTER")), "1");
    EXPECT_EQ(Str(getenv("TSC_LAST")), "no newline");
    // The variables are the process's own: a child sees them.
    tsctest::RunResult r = tsctest::run_program({"sh", "-c", "echo $TSC_AFTER"});
    EXPECT_EQ(r.out, "1\n");
}

TEST_F(EnvTest, EnvironmentFileMissingDoesNothing) {
    setenv("TSC_KEPT", "kept", 1);
    // With no environment file under this host root, the call leaves existing variables as they
    // are.
    tsc_win_putenv();
    EXPECT_EQ(Str(getenv("TSC_KEPT")), "kept");
}

}  // namespace
