// The registry's key index (registry.idx beside registry.reg): made by writers and by readers
// that parsed in full, used by readers to read only the keys they use and by writers to parse
// only the keys they change, and never trusted beyond what the file itself confirms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/reg_file.h"
#include "platform/reg_index.h"
#include "platform/registry.h"
#include "support/host_root.h"
#include "tsc_registry.h"

namespace {

namespace fs = std::filesystem;
using tsctest::HostTest;

std::string hive_file() { return host::RegHivePath(); }
std::string index_file() { return host::root() + "/registry.idx"; }

// A hive of `keys` keys of `values` values each, written by hand (not in the writer's form).
std::string hand_hive(int keys, int values) {
    std::string t = "Windows Registry Editor Version 5.00\n";
    for (int k = 0; k < keys; ++k) {
        t += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Key" + std::to_string(k) + "]\n";
        for (int v = 0; v < values; ++v)
            t += "\"Value" + std::to_string(v) + "\"=\"text " + std::to_string(k) + "." +
                 std::to_string(v) + "\"\n";
    }
    return t;
}

// Makes the hive in the writer's form, with its index, by a write of another process.
void writer_form(int keys, int values) {
    tsctest::write_file(hive_file(), hand_hive(keys, values));
    auto r =
        tsctest::run_tessel({"host", "reg", "set", "HKLM\\SOFTWARE\\Other", "Mark", "sz", "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(tsctest::file_exists(index_file()));
}

// The text of a REG_SZ value read through the API; "<code N>" when the read fails.
std::string read_sz(const std::string& key, const char* name) {
    HKEY k = nullptr;
    LONG r = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k);
    if (r != ERROR_SUCCESS) return "<code " + std::to_string(r) + ">";
    std::string out;
    r = host::RegReadText(k, name, 4096, out);
    host::RegCloseKey(k);
    return r == ERROR_SUCCESS ? out : "<code " + std::to_string(r) + ">";
}

host::regindex::Index current_index() {
    host::regindex::Index index;
    EXPECT_TRUE(host::regindex::ReadIndex(index_file(), index));
    return index;
}

// Replaces `from` by `to` in the hive file, in place (same inode).
void edit_in_place(const std::string& from, const std::string& to) {
    std::string text = tsctest::read_file(hive_file());
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    tsctest::write_file(hive_file(), text);
}

TEST_F(HostTest, ReadsThroughTheIndexReadOnlyTheKeysTheyUse) {
    writer_form(200, 50);
    const uint64_t size = fs::file_size(hive_file());
    // The index describes this very version, and every key of it.
    struct stat st;
    ASSERT_EQ(lstat(hive_file().c_str(), &st), 0);
    host::regindex::Index index = current_index();
    EXPECT_TRUE(index.id == host::regindex::IdentityOf(st));
    EXPECT_EQ(index.keys.size(), 203u);  // SOFTWARE, Big, its 200 keys and Other
    struct stat is;
    ASSERT_EQ(lstat(index_file().c_str(), &is), 0);
    EXPECT_EQ(is.st_mode & 07777, 0660u);

    const auto before = host::regindex::Counts();
    EXPECT_EQ(read_sz("SOFTWARE\\Big\\Key123", "Value7"), "text 123.7");
    EXPECT_EQ(read_sz("SOFTWARE\\Big\\Key0", "Value49"), "text 0.49");
    // Keys are found and enumerated from the index alone.
    HKEY big = nullptr;
    ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big", 0, KEY_READ, &big),
              ERROR_SUCCESS);
    DWORD subkeys = 0;
    ASSERT_EQ(host::RegQueryInfoKey(big, &subkeys, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 200u);
    char name[64];
    DWORD cch = sizeof name;
    ASSERT_EQ(host::RegEnumKeyEx(big, 0, name, &cch), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Key0");
    host::RegCloseKey(big);
    // (A version younger than the file clock's granularity is looked at again by each read:
    // the index may be opened more than once then, and sections read again.)
    const auto after = host::regindex::Counts();
    EXPECT_GE(after.opened - before.opened, 1u);
    EXPECT_GE(after.sections - before.sections, 3u);  // Key123, Key0 and Big
    EXPECT_LT(after.bytes - before.bytes, size / 20) << "of " << size;

    // Export of a subtree reads the keys below it, and gives what a full parse gives.
    std::string exported;
    ASSERT_EQ(host::RegExportText("SOFTWARE\\Big\\Key5", exported), ERROR_SUCCESS);
    EXPECT_NE(exported.find("\"Value49\"=\"text 5.49\""), std::string::npos) << exported;
}

TEST_F(HostTest, AWriteThroughTheIndexChangesOnlyItsKeyAndLeavesAMatchingIndex) {
    writer_form(100, 20);
    const std::string old_text = tsctest::read_file(hive_file());
    // This process has not read the hive: its write starts from the file and its index.
    HKEY k = nullptr;
    ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big\\Key42", 0, KEY_WRITE, &k),
              ERROR_SUCCESS);
    const char v[] = "changed";
    ASSERT_EQ(
        host::RegSetValueEx(k, "Value3", REG_SZ, reinterpret_cast<const uint8_t*>(v), sizeof v),
        ERROR_SUCCESS);
    ASSERT_EQ(host::RegSetValueEx(k, "New", REG_SZ, reinterpret_cast<const uint8_t*>(v), sizeof v),
              ERROR_SUCCESS);
    ASSERT_EQ(host::RegDeleteValue(k, "Value0"), ERROR_SUCCESS);
    host::RegCloseKey(k);
    ASSERT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big\\Key7"), ERROR_SUCCESS);
    HKEY made = nullptr;
    ASSERT_EQ(
        host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big\\Key42\\Sub", 0, &made, nullptr),
        ERROR_SUCCESS);
    host::RegCloseKey(made);

    // The new file is the old one with exactly these changes: the value keeps its place, the
    // new one goes last, the rest of the file is byte for byte what it was.
    std::string expected = old_text;
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("\"Value3\"=\"text 42.3\"\n", "\"Value3\"=\"changed\"\n");
    replace("\"Value0\"=\"text 42.0\"\n", "");
    replace("\"Value19\"=\"text 42.19\"\n",
            "\"Value19\"=\"text 42.19\"\n\"New\"=\"changed\"\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Key42\\Sub]\n");
    size_t k7 = expected.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Key7]\n");
    size_t k70 = expected.find("\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\Key70]\n");
    ASSERT_NE(k7, std::string::npos);
    expected.erase(k7, k70 - k7);
    EXPECT_EQ(tsctest::read_file(hive_file()), expected);

    // The index names the new version and each key's header where it is.
    struct stat st;
    ASSERT_EQ(lstat(hive_file().c_str(), &st), 0);
    host::regindex::Index index = current_index();
    EXPECT_TRUE(index.id == host::regindex::IdentityOf(st));
    std::vector<host::regindex::Entry> scanned;
    ASSERT_TRUE(host::regindex::Scan(expected, scanned));
    ASSERT_EQ(index.keys.size(), scanned.size());
    for (size_t i = 0; i < scanned.size(); ++i) {
        EXPECT_EQ(index.keys[i].offset, scanned[i].offset);
        EXPECT_EQ(index.keys[i].path, scanned[i].path);
    }
    // Another process reads the result.
    auto r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Big\\Key42", "Value3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("changed"), std::string::npos) << r.out;
}

// Changes made behind the writers' back: the index no longer matches, and the next read sees
// the file as it is.
TEST_F(HostTest, AnIndexOfAnotherVersionIsNotUsed) {
    struct Case {
        const char* what;
        std::string from, to;  // an edit in place; both empty: the times only
        bool put_time_back;
        std::string key, name, expect;
    };
    const std::vector<Case> cases = {
        {"longer value", "\"Value1\"=\"text 3.1\"", "\"Value1\"=\"longer text\"", false,
         "SOFTWARE\\Big\\Key3", "Value1", "longer text"},
        {"same size", "\"Value1\"=\"text 3.1\"", "\"Value1\"=\"TEXT 3.1\"", false,
         "SOFTWARE\\Big\\Key3", "Value1", "TEXT 3.1"},
        {"same size, time put back", "\"Value2\"=\"text 8.2\"", "\"Value2\"=\"tExt 8.2\"", true,
         "SOFTWARE\\Big\\Key8", "Value2", "tExt 8.2"},
        {"a key moved by an earlier line", "\"Value0\"=\"text 0.0\"\n", "", false,
         "SOFTWARE\\Big\\Key9", "Value4", "text 9.4"},
        {"touched", "", "", false, "SOFTWARE\\Big\\Key1", "Value1", "text 1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer_form(10, 5);
        struct stat old_st;
        ASSERT_EQ(lstat(hive_file().c_str(), &old_st), 0);
        if (c.from.empty()) {
            ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), nullptr, 0), 0);
        } else {
            edit_in_place(c.from, c.to);
        }
        if (c.put_time_back) {
            struct timespec t[2] = {old_st.st_atim, old_st.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), t, 0), 0);
        }
        const auto before = host::regindex::Counts();
        EXPECT_EQ(read_sz(c.key, c.name.c_str()), c.expect);
        EXPECT_EQ(host::regindex::Counts().opened, before.opened);
        // The reader that parsed in full left an index of the version it read.
        struct stat st;
        ASSERT_EQ(lstat(hive_file().c_str(), &st), 0);
        EXPECT_TRUE(current_index().id == host::regindex::IdentityOf(st));
    }
}

TEST_F(HostTest, ABrokenLineAnywhereFailsEveryReadAsWithoutAnIndex) {
    writer_form(20, 5);
    const std::string good_index = tsctest::read_file(index_file());
    edit_in_place("\"Value3\"=\"text 17.3\"", "\"Value3\"=bogus\"text\"");
    const std::string broken = tsctest::read_file(hive_file());
    int line = 1;
    for (char ch : broken.substr(0, broken.find("bogus"))) line += ch == '\n';
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HKEY k = nullptr;
        EXPECT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big\\Key2", 0, KEY_READ, &k),
                  ERROR_BADDB);
        EXPECT_NE(host::RegLastParseError().find(":" + std::to_string(line) + ": "),
                  std::string::npos)
            << host::RegLastParseError();
        // Another process fails the same way.
        auto r =
            tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Big\\Key2", "Value1"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(":" + std::to_string(line) + ": "), std::string::npos) << r.err;
    }
    // Nothing was rewritten, and no index was made of the broken version.
    EXPECT_EQ(tsctest::read_file(hive_file()), broken);
    EXPECT_EQ(tsctest::read_file(index_file()), good_index);
}

// An index that matches the file's identity but not its contents, or that is damaged, too
// large or not a regular file: reads still answer from the file.
TEST_F(HostTest, AForgedOrDamagedIndexFallsBackToTheFile) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& good)> forge;
    };
    auto shift_offsets = [](const std::string& good, long by) {
        host::regindex::Index index;
        EXPECT_TRUE(host::regindex::Decode(good, index));
        for (auto& e : index.keys)
            e.offset = static_cast<uint64_t>(static_cast<long>(e.offset) + by);
        return host::regindex::Encode(index);
    };
    auto swap_paths = [](const std::string& good) {
        host::regindex::Index index;
        EXPECT_TRUE(host::regindex::Decode(good, index));
        std::swap(index.keys[3].path, index.keys[4].path);
        return host::regindex::Encode(index);
    };
    auto drop_section = [](const std::string& good) {
        // Key3's section claims to run over Key4's as well.
        host::regindex::Index index;
        EXPECT_TRUE(host::regindex::Decode(good, index));
        for (size_t i = 0; i < index.keys.size(); ++i)
            if (index.keys[i].path == "SOFTWARE\\Big\\Key4") {
                index.keys.erase(index.keys.begin() + static_cast<long>(i));
                break;
            }
        return host::regindex::Encode(index);
    };
    const std::vector<Case> cases = {
        {"offsets moved by one", [&](const std::string& g) { return shift_offsets(g, 1); }},
        {"offsets moved back", [&](const std::string& g) { return shift_offsets(g, -1); }},
        {"paths swapped", swap_paths},
        {"a key left out", drop_section},
        {"truncated", [](const std::string& g) { return g.substr(0, g.size() / 2); }},
        {"no end line", [](const std::string& g) { return g.substr(0, g.size() - 4); }},
        {"garbage", [](const std::string&) { return std::string("\x01\x02 not an index\n"); }},
        {"oversized",
         [](const std::string& g) {
             return g + std::string(host::regindex::kMaxIndexBytes, '\n');
         }},
        {"offset past the end",
         [](const std::string& g) {
             host::regindex::Index index;
             EXPECT_TRUE(host::regindex::Decode(g, index));
             index.keys.back().offset = index.id.size + 10;
             return host::regindex::Encode(index);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer_form(10, 5);
        const std::string good = tsctest::read_file(index_file());
        tsctest::write_file(index_file(), c.forge(good));
        EXPECT_EQ(read_sz("SOFTWARE\\Big\\Key3", "Value2"), "text 3.2");
        EXPECT_EQ(read_sz("SOFTWARE\\Big\\Key4", "Value4"), "text 4.4");
        EXPECT_EQ(read_sz("SOFTWARE\\Big\\Key5", "Value0"), "text 5.0");
        // A writer in another process works from the file, and keeps every key.
        auto r = tsctest::run_tessel(
            {"host", "reg", "set", "HKLM\\SOFTWARE\\Big\\Key4", "W", "sz", "w"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Big\\Key3", "Value2"});
        EXPECT_NE(r.out.find("text 3.2"), std::string::npos) << r.out << r.err;
        const std::string text = tsctest::read_file(hive_file());
        for (int k = 0; k < 10; ++k)
            EXPECT_NE(text.find("\"Value4\"=\"text " + std::to_string(k) + ".4\""),
                      std::string::npos)
                << k;
    }
}

TEST_F(HostTest, ASymbolicLinkInPlaceOfTheIndexIsNeitherReadNorWrittenThrough) {
    writer_form(10, 5);
    // A sound index of the current version, outside the host root, reached through a link.
    const std::string target = host.path() + ".target.idx";
    tsctest::write_file(target, tsctest::read_file(index_file()));
    ASSERT_EQ(unlink(index_file().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), index_file().c_str()), 0);
    const std::string target_before = tsctest::read_file(target);

    const auto before = host::regindex::Counts();
    EXPECT_EQ(read_sz("SOFTWARE\\Big\\Key3", "Value2"), "text 3.2");
    EXPECT_EQ(host::regindex::Counts().opened, before.opened);
    HKEY k = nullptr;
    ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Big\\Key3", 0, KEY_WRITE, &k),
              ERROR_SUCCESS);
    const char v[] = "v";
    EXPECT_EQ(host::RegSetValueEx(k, "W", REG_SZ, reinterpret_cast<const uint8_t*>(v), sizeof v),
              ERROR_SUCCESS);
    host::RegCloseKey(k);
    auto r =
        tsctest::run_tessel({"host", "reg", "set", "HKLM\\SOFTWARE\\Big\\Key4", "W", "sz", "w"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Big\\Key3", "W"});
    EXPECT_EQ(r.status, 0) << r.err;

    struct stat st;
    ASSERT_EQ(lstat(index_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tsctest::read_file(target), target_before);
    // No temporary file of an index write is left behind.
    for (const auto& e : fs::directory_iterator(host.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    unlink(target.c_str());
}

// Writers in several processes, each changing its own value, while readers in other processes
// read through the index: nothing is lost and no read fails or answers wrongly.
TEST_F(HostTest, ConcurrentWritersAndIndexReadersInSeparateProcesses) {
    writer_form(300, 20);
    const int kWriters = 12, kSetsEach = 4, kReaders = 4;
    std::string script = "set -e\n";
    script += "w() { for j in $(seq 1 " + std::to_string(kSetsEach) +
              "); do \"" TESSEL_BIN
              "\" host reg set \"HKLM\\\\SOFTWARE\\\\Big\\\\Key$(( $1 * 7 ))\" \"w$1\" dword "
              "\"$j\"; done; }\n";
    script += "r() { for j in $(seq 1 10); do out=$(\"" TESSEL_BIN
              "\" host reg query 'HKLM\\SOFTWARE\\Big\\Key250' Value13); "
              "case \"$out\" in *'\"text 250.13\"'*) ;; *) echo \"bad read: $out\" >&2; "
              "exit 1;; esac; done; }\n";
    script += "pids=''\n";
    script +=
        "for i in $(seq 1 " + std::to_string(kWriters) + "); do w $i & pids=\"$pids $!\"; done\n";
    script +=
        "for i in $(seq 1 " + std::to_string(kReaders) + "); do r $i & pids=\"$pids $!\"; done\n";
    script += "for p in $pids; do wait $p; done\n";
    auto r = tsctest::run_program({"sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 1; i <= kWriters; ++i) {
        std::string key = "SOFTWARE\\Big\\Key" + std::to_string(i * 7);
        HKEY k = nullptr;
        ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k),
                  ERROR_SUCCESS);
        uint32_t n = 0;
        std::string name = "w" + std::to_string(i);
        EXPECT_EQ(host::RegReadNumber(k, name.c_str(), &n), ERROR_SUCCESS) << name;
        EXPECT_EQ(n, static_cast<uint32_t>(kSetsEach)) << name;
        host::RegCloseKey(k);
    }
    // The original values are all still there, and the index matches the last version.
    const std::string text = tsctest::read_file(hive_file());
    for (int k = 0; k < 300; ++k)
        EXPECT_NE(text.find("\"Value19\"=\"text " + std::to_string(k) + ".19\""), std::string::npos)
            << k;
    struct stat st;
    ASSERT_EQ(lstat(hive_file().c_str(), &st), 0);
    EXPECT_TRUE(current_index().id == host::regindex::IdentityOf(st));
    for (const auto& e : fs::directory_iterator(host.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
