// The snapshot list file, against real files in a temporary host root.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host_root.h"
#include "tsc_com.h"
#include "tsc_snapshot.h"

namespace {

// The group folder as the library sees it; SetUp exports it as ORBIS_GROUP_FOLDER_NAME and creates
// the matching host directory under drives/c, so the list file can be saved there.
constexpr const char* kFolder = "C:\\ProgramData\\Norvane\\Tessel\\tsdb\\grpA";
constexpr uint64_t kEpoch = 116444736000000000ULL;  // 1970 in file time

// Converts Unix seconds to the file time the entries store, in 100 ns ticks counted from kEpoch;
// for example, 1000000000 seconds gives kEpoch + 10000000000000000.
uint64_t FileTimeOf(time_t seconds) {
    return kEpoch + static_cast<uint64_t>(seconds) * 10000000ULL;
}

// The list functions take a writable char*, and LoadSnapshotsList trims its first path in place,
// so each string is copied into a NUL-terminated buffer that lives until the call returns.
std::vector<char> Buf(const std::string& text) {
    std::vector<char> b(text.begin(), text.end());
    b.push_back('\0');
    return b;
}

class SnapshotListTest : public tsctest::HostTest {
  protected:
    // Order matters: the folder variable and the folder must exist before any save. COM is started
    // because load and save fail on a thread without it. The list is zeroed, so count and both
    // options start at 0.
    void SetUp() override {
        ::setenv("ORBIS_GROUP_FOLDER_NAME", kFolder, 1);
        // The group's folder, as the installation makes it.
        tsctest::write_file(host.at("drives/c/ProgramData/Norvane/Tessel/tsdb/grpA/.keep"), "");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        list_ = std::make_unique<SnapshotList>();
        std::memset(list_.get(), 0, sizeof *list_);
    }
    // Balances SetUp's CoInitializeEx; tests that drop COM start it again before they return, so
    // this call still has one to end.
    void TearDown() override {
        CoUninitialize();
        ::unsetenv("ORBIS_GROUP_FOLDER_NAME");
    }

    // The host file that LoadSnapshotsList reads and SaveSnapshotList writes, inside the group
    // folder.
    std::string ListFile() {
        return host.at("drives/c/ProgramData/Norvane/Tessel/tsdb/grpA/SnapshotsList.config");
    }

    // A snapshot file on drive D: with a size and a modification time; returns its path.
    std::string Snapshot(const std::string& name, size_t size, time_t mtime) {
        // Writes size bytes under drives/d and sets both access and modification time to mtime, so
        // the entry's lastWrite can be predicted with FileTimeOf.
        std::string host_path = host.at("drives/d/snaps/" + name);
        tsctest::write_file(host_path, std::string(size, 'x'));
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, host_path.c_str(), times, 0), 0);
        return "D:\\snaps\\" + name;
    }

    // A null first path is passed as nullptr, not as an empty string; the result is 1 on success
    // and 0 on failure.
    int32_t Load(const char* first = nullptr) {
        std::vector<char> b = Buf(first ? first : "");
        return LoadSnapshotsList(first ? b.data() : nullptr, list_.get());
    }

    // Reads only the first count entries, in the order the list holds them.
    std::vector<std::string> Paths() {
        std::vector<std::string> out;
        for (int i = 0; i < list_->count; ++i) out.emplace_back(list_->entries[i].path);
        return out;
    }

    void Add(const std::string& path) {
        std::vector<char> b = Buf(path);
        AddToSnapshotList(b.data(), list_.get());
    }

    std::unique_ptr<SnapshotList> list_;
};

// Runs all four combinations of the two options; each path holds characters XML must escape, a
// non-ASCII byte or inner blanks, and must come back unchanged.
TEST_F(SnapshotListTest, SaveThenLoadKeepsPathsAndOptions) {
    const std::vector<std::string> paths = {"D:\\snaps\\a&b<c>.db", "D:\\snaps\\quote\"'.db",
                                            "E:\\caf\xe9 snap.db",
                                            "D:\\snaps\\  inner  blanks .db"};
    for (int order : {1, 0}) {
        for (int ignore : {1, 0}) {
            SCOPED_TRACE("order " + std::to_string(order) + " ignore " + std::to_string(ignore));
            std::memset(list_.get(), 0, sizeof *list_);
            for (const auto& p : paths) Add(p);
            list_->orderByTime = order;
            list_->ignoreFutureTime = ignore;
            ASSERT_EQ(SaveSnapshotList(list_.get()), 1);

            std::string text = tsctest::read_file(ListFile());
            EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>", 0), 0u) << text;
            EXPECT_NE(text.find(std::string("OrderByTime=\"") + (order ? "TRUE" : "FALSE") + "\""),
                      std::string::npos);
            EXPECT_NE(
                text.find(std::string("IgnoreFutureTime=\"") + (ignore ? "TRUE" : "FALSE") + "\""),
                std::string::npos);

            // Filling with 0x5a rather than zero proves Load sets count and both options itself.
            std::memset(list_.get(), 0x5a, sizeof *list_);  // loading starts from nothing
            ASSERT_EQ(Load(), 1);
            EXPECT_EQ(list_->orderByTime, order);
            EXPECT_EQ(list_->ignoreFutureTime, ignore);
            // No file exists: every time is 0, so even ordering by time keeps the file order.
            EXPECT_EQ(Paths(), paths);
            for (int i = 0; i < list_->count; ++i) {
                EXPECT_EQ(list_->entries[i].lastWrite, 0u);
                EXPECT_EQ(list_->entries[i].size, 0u);
            }
        }
    }
}

// Only the value false, in any case and with no blanks, turns an option off; "no", "0", " FALSE"
// or a missing attribute leave it at 1.
TEST_F(SnapshotListTest, OptionsReadFromTheFile) {
    struct Case {
        const char* attributes;
        int order;
        int ignore;
    };
    const Case cases[] = {
        {"OrderByTime=\"false\" IgnoreFutureTime=\"FaLsE\"", 0, 0},
        {"OrderByTime=\"FALSE\"", 0, 1},
        {"IgnoreFutureTime=\"false\"", 1, 0},
        {"OrderByTime=\"no\" IgnoreFutureTime=\"0\"", 1, 1},
        {"OrderByTime=\" FALSE\"", 1, 1},
        {"", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        tsctest::write_file(ListFile(), std::string("<SnapshotsList ") + c.attributes +
                                            "><name>X:\\a</name></SnapshotsList>");
        ASSERT_EQ(Load(), 1);
        EXPECT_EQ(list_->orderByTime, c.order);
        EXPECT_EQ(list_->ignoreFutureTime, c.ignore);
        EXPECT_EQ(Paths(), std::vector<std::string>{"X:\\a"});
    }
}

// The trimmed first argument is listed first, then the file's names in order. Names compare
// without regard to case after trimming, so each second spelling is dropped, and both TWO.db lines
// duplicate the argument. The <other> element is ignored, which leaves two entries.
TEST_F(SnapshotListTest, DuplicatesInAnyCaseAppearOnce) {
    tsctest::write_file(
        ListFile(),
        "<?xml version=\"1.0\"?>\n<SnapshotsList OrderByTime=\"FALSE\">\n"
        "  <name>  C:\\Snaps\\One.db </name>\n  <name>c:\\SNAPS\\one.DB</name>\n"
        "  <name>D:\\two.db</name>\n  <name>d:\\TWO.db</name>\n  <other>D:\\three.db</other>\n"
        "</SnapshotsList>\n");
    std::vector<char> first = Buf("   d:\\Two.DB\t");
    ASSERT_EQ(LoadSnapshotsList(first.data(), list_.get()), 1);
    EXPECT_STREQ(first.data(), "d:\\Two.DB");  // trimmed in place
    EXPECT_EQ(Paths(), (std::vector<std::string>{"d:\\Two.DB", "C:\\Snaps\\One.db"}));
}

// With no OrderByTime attribute the list is ordered newest first. Entries whose file is missing
// have time 0 and come last; mid.db has size 0 but a real time.
TEST_F(SnapshotListTest, NewestFirstAndMissingFilesLast) {
    std::string old_snap = Snapshot("old.db", 10, 1000000000);
    std::string new_snap = Snapshot("new.db", 2345, 1700000000);
    std::string mid_snap = Snapshot("mid.db", 0, 1500000000);
    tsctest::write_file(ListFile(), "<SnapshotsList><name>D:\\snaps\\missing.db</name><name>" +
                                        old_snap + "</name><name>" + new_snap + "</name><name>" +
                                        mid_snap +
                                        "</name><name>D:\\snaps\\NEW.db</name></SnapshotsList>");
    ASSERT_EQ(Load(), 1);
    // Names keep the host's case: NEW.db is another (missing) file than new.db, but the same
    // entry of the list.
    ASSERT_EQ(Paths(),
              (std::vector<std::string>{new_snap, mid_snap, old_snap, "D:\\snaps\\missing.db"}));
    EXPECT_EQ(list_->entries[0].lastWrite, FileTimeOf(1700000000));
    EXPECT_EQ(list_->entries[0].size, 2345u);
    EXPECT_EQ(list_->entries[1].lastWrite, FileTimeOf(1500000000));
    EXPECT_EQ(list_->entries[1].size, 0u);
    EXPECT_EQ(list_->entries[2].size, 10u);
    EXPECT_EQ(list_->entries[3].lastWrite, 0u);
    EXPECT_EQ(list_->entries[3].size, 0u);

    // A case-different spelling of an existing file cannot be examined.
    std::memset(list_.get(), 0, sizeof *list_);
    Add("D:\\snaps\\NEW.db");
    // A wildcard name is looked up as written, and its entry also gets no time.
    Add("D:\\snaps\\*.db");
    Add("D:\\snaps");  // a directory: examined, size 0
    // Fills time and size for the entries already in the list, without reading the list file.
    LoadAttributesForSnapshots(list_.get());
    EXPECT_EQ(list_->entries[0].lastWrite, 0u);
    EXPECT_EQ(list_->entries[1].lastWrite, 0u);
    EXPECT_NE(list_->entries[2].lastWrite, 0u);
    EXPECT_EQ(list_->entries[2].size, 0u);
}

// Without a list file the load still succeeds: the first path is listed and examined, and both
// options default to 1. A second load with no first path replaces the earlier entries with none.
TEST_F(SnapshotListTest, WithoutAListFile) {
    std::string snap = Snapshot("only.db", 7, 1600000000);
    ASSERT_EQ(Load(snap.c_str()), 1);
    ASSERT_EQ(Paths(), std::vector<std::string>{snap});
    EXPECT_EQ(list_->entries[0].size, 7u);
    EXPECT_EQ(list_->orderByTime, 1);
    EXPECT_EQ(list_->ignoreFutureTime, 1);

    ASSERT_EQ(Load(), 1);
    EXPECT_EQ(list_->count, 0);
}

TEST_F(SnapshotListTest, FailuresKeepWhatWasAdded) {
    // Unknown group folder.
    ::unsetenv("ORBIS_GROUP_FOLDER_NAME");
    // Load returns 0 here, yet the first path it was given stays in the list.
    EXPECT_EQ(Load("D:\\first.db"), 0);
    EXPECT_EQ(Paths(), std::vector<std::string>{"D:\\first.db"});
    EXPECT_EQ(SaveSnapshotList(list_.get()), 0);
    // A folder path too long for the file path.
    ::setenv("ORBIS_GROUP_FOLDER_NAME", ("C:\\" + std::string(2040, 'f')).c_str(), 1);
    EXPECT_EQ(Load("D:\\first.db"), 0);
    EXPECT_EQ(SaveSnapshotList(list_.get()), 0);
    ::setenv("ORBIS_GROUP_FOLDER_NAME", kFolder, 1);

    // A group folder that does not exist: the save fails and creates nothing.
    ::setenv("ORBIS_GROUP_FOLDER_NAME", "C:\\no\\such\\folder", 1);
    EXPECT_EQ(SaveSnapshotList(list_.get()), 0);
    EXPECT_FALSE(tsctest::file_exists(host.at("drives/c/no")));
    ::setenv("ORBIS_GROUP_FOLDER_NAME", kFolder, 1);

    // Null arguments are tolerated: the loader and the saver return 0, and the other calls do
    // nothing.
    EXPECT_EQ(LoadSnapshotsList(nullptr, nullptr), 0);
    EXPECT_EQ(SaveSnapshotList(nullptr), 0);
    AddToSnapshotList(nullptr, list_.get());
    AddToSnapshotList(Buf("x").data(), nullptr);
    LoadAttributesForSnapshots(nullptr);

    // An unclosed element, text that is not XML, an empty file and a DTD that declares an entity
    // are each refused, and the first path still stays in the list.
    for (const char* bad : {"<SnapshotsList><name>a</name>", "not xml at all", "",
                            "<!DOCTYPE x [<!ENTITY e \"e\">]><SnapshotsList/>"}) {
        SCOPED_TRACE(bad);
        tsctest::write_file(ListFile(), bad);
        EXPECT_EQ(Load("D:\\first.db"), 0);
        EXPECT_EQ(Paths(), std::vector<std::string>{"D:\\first.db"});
    }

    // A thread without COM cannot use the document.
    tsctest::write_file(ListFile(), "<SnapshotsList><name>D:\\a.db</name></SnapshotsList>");
    // With COM ended, both calls fail, and the check below shows the file on disk kept its
    // contents.
    CoUninitialize();
    EXPECT_EQ(Load("D:\\first.db"), 0);
    EXPECT_EQ(SaveSnapshotList(list_.get()), 0);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(tsctest::read_file(ListFile()),
              "<SnapshotsList><name>D:\\a.db</name></SnapshotsList>");
}

TEST_F(SnapshotListTest, NeverMoreThanSixtyFourEntries) {
    // Adds beyond TSC_SNAPSHOT_MAX_ENTRIES are dropped, so entries 64 to 69 never appear.
    for (int i = 0; i < 70; ++i) Add("D:\\snap" + std::to_string(i) + ".db");
    EXPECT_EQ(list_->count, TSC_SNAPSHOT_MAX_ENTRIES);
    EXPECT_STREQ(list_->entries[63].path, "D:\\snap63.db");
    EXPECT_EQ(list_->orderByTime, 0);  // the fields after the entries are untouched
    EXPECT_EQ(list_->ignoreFutureTime, 0);

    list_->orderByTime = 0;
    ASSERT_EQ(SaveSnapshotList(list_.get()), 1);
    // A file with more names than fit: the first 64 in file order.
    std::string text = tsctest::read_file(ListFile());
    size_t end = text.rfind("</SnapshotsList>");
    ASSERT_NE(end, std::string::npos);
    // Puts two more names after the 64 saved ones; the load keeps the first 64 in file order and
    // drops these.
    text.insert(end, "<name>D:\\extra1.db</name><name>D:\\extra2.db</name>");
    tsctest::write_file(ListFile(), text);
    ASSERT_EQ(Load(), 1);
    EXPECT_EQ(list_->count, TSC_SNAPSHOT_MAX_ENTRIES);
    EXPECT_STREQ(list_->entries[0].path, "D:\\snap0.db");
    EXPECT_STREQ(list_->entries[63].path, "D:\\snap63.db");

    // A count a caller left out of range adds nothing and writes nowhere.
    for (int32_t count : {-5, 65, 100000}) {
        SCOPED_TRACE(count);
        list_->count = count;
        Add("D:\\new.db");
        EXPECT_EQ(list_->count, count);
    }
    // An out-of-range count is handled as the 64 stored entries, both by the attribute load and by
    // the save.
    list_->count = 100000;
    LoadAttributesForSnapshots(list_.get());
    EXPECT_EQ(SaveSnapshotList(list_.get()), 1);  // the 64 entries there are
}

TEST_F(SnapshotListTest, TooLongPathsAreRefused) {
    // 3 + 1019 = 1022 characters fit, with the terminator at index 1022; one character more is
    // refused.
    const std::string fits = "D:\\" + std::string(1019, 'p');  // 1022 characters
    const std::string too_long = fits + "q";                   // 1023
    // The two blanks on each side would make 1026 characters, but they are trimmed before the
    // length is checked, so the path is added.
    Add("  " + fits + "  ");                                   // trimmed first, then measured
    Add(too_long);
    Add("D:\\" + std::string(3000, 'r'));
    ASSERT_EQ(list_->count, 1);
    EXPECT_EQ(std::string(list_->entries[0].path), fits);
    EXPECT_EQ(list_->entries[0].path[1022], '\0');

    // Names that are too long in the file are skipped, the others read.
    tsctest::write_file(ListFile(), "<SnapshotsList><name>" + too_long + "</name><name>D:\\" +
                                        std::string(2100, 's') +
                                        "</name><name>D:\\ok.db</name><name>" + fits +
                                        "</name></SnapshotsList>");
    ASSERT_EQ(Load(), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"D:\\ok.db", fits}));
}

TEST_F(SnapshotListTest, EmptyAndBlankPaths) {
    // An empty path adds nothing, but a blank one passes the emptiness check before trimming and
    // is stored as "".
    Add("");
    EXPECT_EQ(list_->count, 0);
    Add(" \t ");  // tested before trimming: becomes "" and is added
    ASSERT_EQ(list_->count, 1);
    EXPECT_STREQ(list_->entries[0].path, "");
    Add("   ");  // the same path again
    EXPECT_EQ(list_->count, 1);
}

TEST_F(SnapshotListTest, UnwritablePathsAreLeftOutOfTheFile) {
    Add("D:\\good.db");
    // The control character cannot be written to the XML file, so this entry is left out while the
    // save still returns 1; the newline survives the round trip.
    Add("D:\\bad\x01.db");
    Add("D:\\line\nbreak.db");
    list_->orderByTime = 0;
    ASSERT_EQ(SaveSnapshotList(list_.get()), 1);
    ASSERT_EQ(Load(), 1);
    EXPECT_EQ(Paths(), (std::vector<std::string>{"D:\\good.db", "D:\\line\nbreak.db"}));
}

TEST_F(SnapshotListTest, SnapshotCommand) {
    // Each malformed command line exits with status 2.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"snapshot"},
                                               {"snapshot", "show"},
                                               {"snapshot", "add"},
                                               {"snapshot", "add", "a", "b"},
                                               {"snapshot", "add", "  "},
                                               {"snapshot", "list", "--first"},
                                               {"snapshot", "list", "x"}}) {
        tsctest::RunResult r = tsctest::run_tessel(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
    std::string snap = Snapshot("s1.db", 3, 1600000000);
    tsctest::RunResult r = tsctest::run_tessel({"snapshot", "add", snap});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The duplicate check comes before the existence check: this spelling names no host file, yet
    // the command only reports the listed spelling and exits 0.
    r = tsctest::run_tessel({"snapshot", "add", "d:\\SNAPS\\S1.DB"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessel snapshot: already listed: " + snap + "\n");
    // A file that is not there is refused and not listed.
    r = tsctest::run_tessel({"snapshot", "add", "D:\\SNAPS\\nothing.db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessel: no file D:\\SNAPS\\nothing.db\n");
    r = tsctest::run_tessel({"snapshot", "add", "D:\\" + std::string(1100, 'x')});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;

    // The --first path is shown for this run only: the JSON listing below holds just one entry. In
    // the text output a missing file shows "-" for its time and 0 for its size, and is sorted
    // last.
    r = tsctest::run_tessel({"snapshot", "list", "--first", "D:\\missing.db"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OrderByTime TRUE\nIgnoreFutureTime TRUE\n2020-09-13 12:26:40\t3\t" + snap +
                         "\n-\t0\tD:\\missing.db\n");
    r = tsctest::run_tessel({"snapshot", "list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["order_by_time"], true);
    EXPECT_EQ(j["ignore_future_time"], true);
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(j["entries"][0]["path"], snap);
    EXPECT_EQ(j["entries"][0]["size"], 3);
    EXPECT_EQ(j["entries"][0]["last_write"], "2020-09-13T12:26:40Z");

    ::unsetenv("ORBIS_GROUP_FOLDER_NAME");
    // Without the group folder variable the command exits with status 1 and explains why on
    // stderr.
    r = tsctest::run_tessel({"snapshot", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
}

}  // namespace
