// `tessel profile`: the JSON round trip show -> edit -> store, the library's messages and
// exit codes, refused JSON input that leaves the document unchanged, usage errors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/profile_host.h"
#include "support/profile_records.h"

namespace tsctest {
namespace {

using nlohmann::json;

// run_tessel runs each command on its own. ShowJson reads one profile as JSON, StoreJson stores
// JSON through a file, and List returns the text table.
class ProfileCliTest : public ProfileHost {
  protected:
    // With no name, show gives the active profile.
    json ShowJson(const std::string& name = "") {
        std::vector<std::string> args{"profile", "show", "--json"};
        if (!name.empty()) args.push_back(name);
        RunResult r = run_tessel(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Parsing without exceptions gives a discarded value on bad output, so the test fails and
        // prints the raw text instead of aborting.
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        return j;
    }
    RunResult StoreJson(const json& j) {
        // The same file is overwritten on every call. dump(2) writes indented JSON, while
        // RefusedJson stores the compact form.
        const std::string file = host.at("profile.json");
        write_file(file, j.dump(2));
        return run_tessel({"profile", "store", file});
    }
    // Only standard output is returned. Callers that need the status or errors call run_tessel
    // directly. On a fresh host the first list also creates the document.
    std::string List() { return run_tessel({"profile", "list"}).out; }
};

TEST_F(ProfileCliTest, ShowEditStoreRoundTrip) {
    // The first list creates the document with the initial profile.
    EXPECT_EQ(List(),
              "  NAME         DATA ROOT\n"
              "* TSLProfile1  C:\\ProgramData\\Norvane\\Tessel\n");
    json original = ShowJson();
    EXPECT_EQ(original["Name"], "TSLProfile1");
    EXPECT_EQ(original["Active"], true);
    // The later edits index Tasks[0] and Tasks[1], so this size check guards those lookups.
    ASSERT_EQ(original["Tasks"].size(), 3u);

    // A copy under another name (with a Latin-1 letter) and its own locations.
    json copy = original;
    // The JSON holds é as UTF-8, but the list prints the single byte 0xE9. Being one byte wide
    // keeps the NAME column aligned: six characters plus seven spaces match TSLProfile1 plus two.
    copy["Name"] = "Copie\u00e9";
    copy["Active"] = false;
    // Every location that starts with the default root moves under C:\Copy and keeps its tail. For
    // example, C:\ProgramData\Norvane\Tessel\tsc becomes C:\Copy\tsc. Other locations stay as they
    // are.
    for (auto& [key, value] : copy["Locations"].items()) {
        std::string v = value.get<std::string>();
        const std::string from = "C:\\ProgramData\\Norvane\\Tessel";
        if (v.rfind(from, 0) == 0) v.replace(0, from.size(), "C:\\Copy");
        value = v;
    }
    // Two edits that must survive the store: a task's start order and a numeric database property.
    copy["Tasks"][1]["Order"] = 5;
    copy["DatabaseProperties"]["MaximumPointCount"] = 1234;
    RunResult r = StoreJson(copy);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(List(),
              "  NAME         DATA ROOT\n"
              "* TSLProfile1  C:\\ProgramData\\Norvane\\Tessel\n"
              "  Copie\xe9       C:\\Copy\n");
    // Storing a new profile creates its directories under the new data root, mapped here on drive
    // c.
    EXPECT_TRUE(file_exists(host.at("drives/c/Copy/tsc/tsh/arcs")));

    // Only the ASCII letters are upper-cased here; the é byte goes through unchanged.
    json stored = ShowJson("COPIE\xe9");  // names are found ignoring case
    EXPECT_EQ(stored["Name"], copy["Name"]);
    EXPECT_EQ(stored["Locations"], copy["Locations"]);
    EXPECT_EQ(stored["DatabaseProperties"], copy["DatabaseProperties"]);
    EXPECT_EQ(stored["Tasks"][1]["Order"], 5);
    // A new profile's clock task takes its snapshot from the profile's own group folder.
    const std::string clock = stored["Tasks"][0]["Parameters"];
    // Parameters were left as copied from the original. The stored text must still name the copy's
    // own group folder under C:\Copy.
    EXPECT_NE(clock.find("C:\\Copy\\tsdb\\group200\\Tessel.snp"), std::string::npos) << clock;

    // Storing what show printed changes nothing but the time stamp.
    ASSERT_EQ(StoreJson(stored).status, 0);
    // Looked up with the name's original case. Only LastUpdate may differ, so it is copied over
    // before the whole objects are compared.
    json again = ShowJson("Copie\xe9");
    again["LastUpdate"] = stored["LastUpdate"];
    EXPECT_EQ(again, stored);

    // The text form lists the tasks in start order.
    r = run_tessel({"profile", "show", "Copie\xe9"});
    ASSERT_EQ(r.status, 0) << r.err;
    // In the text form, position stands for start order: TSK_TSH_PRIME must print before
    // TSK_DBCLOCK.
    const size_t prime = r.out.find("TSK_TSH_PRIME"), dbclock = r.out.find("TSK_DBCLOCK");
    ASSERT_NE(prime, std::string::npos) << r.out;
    EXPECT_LT(prime, dbclock) << r.out;
    // The property name is padded to a fixed column, and the edited value 1234 must appear.
    EXPECT_NE(r.out.find("MaximumPointCount        1234"), std::string::npos) << r.out;
}

TEST_F(ProfileCliTest, ActivateRenameDeleteReportTheLibrarysMessages) {
    List();
    json copy = ShowJson();
    copy["Name"] = "Second";
    copy["Active"] = false;
    copy["Locations"]["TSLDataRoot"] = "C:\\Second";
    ASSERT_EQ(StoreJson(copy).status, 0);

    // The same data root twice: the library refuses, the command says why.
    copy["Name"] = "Third";
    // Third reuses Second's data root C:\Second. The library refuses it with -2275, and the
    // command exits 1 after naming the profile.
    RunResult r = StoreJson(copy);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tessel: cannot store profile 'Third': Duplicate of the Tessel Root Folder is not "
              "allowed. (-2275)\n");

    // What went wrong in the administrator's terms, then the library's message and code;
    // nothing at all on success.
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The steps run in order and depend on each other. Second becomes active, so deleting it is
    // refused. TSLProfile1 is then renamed to Old, and since Old is not active, deleting it
    // succeeds.
    const Step steps[] = {
        {{"profile", "activate", "Nobody"},
         1,
         "tessel: no profile 'Nobody': Invalid profile in set active profile function. (-2157)\n"},
        {{"profile", "show", "Nobody"},
         1,
         "tessel: no profile 'Nobody': Cannot find the profile in get profile function. "
         "(-2129)\n"},
        {{"profile", "mkdirs", "Nobody"},
         1,
         "tessel: no profile 'Nobody': Cannot find the profile in get profile function. "
         "(-2129)\n"},
        {{"profile", "activate", "second"}, 0, ""},
        {{"profile", "delete", "SECOND"},
         1,
         "tessel: profile 'SECOND' is the active one; activate another profile first: Deleting "
         "active profile is not allowed. (-2171)\n"},
        {{"profile", "delete", "Nope"},
         1,
         "tessel: no profile 'Nope': Invalid profile in delete profile function. (-2174)\n"},
        // The library's text for this refusal ("Cannot find the profile") would contradict.
        {{"profile", "rename", "Second", "tslprofile1"},
         1,
         "tessel: profile 'tslprofile1' already exists; 'Second' keeps its name (status "
         "-2164)\n"},
        {{"profile", "rename", "Nope", "Other"},
         1,
         "tessel: no profile 'Nope': Invalid profile in rename profile function. (-2165)\n"},
        {{"profile", "rename", "TSLProfile1", "Old"}, 0, ""},
        {{"profile", "delete", "old"}, 0, ""},
    };
    // Success or failure, every step leaves standard output empty.
    for (const Step& s : steps) {
        r = run_tessel(s.args);
        EXPECT_EQ(r.status, s.status) << s.args[1];
        EXPECT_EQ(r.out, "") << s.args[1];
        EXPECT_EQ(r.err, s.err) << s.args[1];
    }
    // Only Second remains, active. The NAME column narrows to its six letters plus two spaces.
    EXPECT_EQ(List(),
              "  NAME    DATA ROOT\n"
              "* Second  C:\\Second\n");

    // While the database server runs the active profile stays.
    Child server({TESSEL_BIN, "host", "hold", kServerMarker});
    std::string line;
    // Blocks until the child prints its first line, so the activate below runs only once the
    // holder is up.
    ASSERT_TRUE(server.read_line(line));
    // Even the profile already active cannot be activated while the server runs.
    r = run_tessel({"profile", "activate", "Second"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tessel: the database server runs; stop it first: Not allowed while tessel is up in "
              "set active profile function. (-2255)\n");
}

TEST_F(ProfileCliTest, RefusedJsonLeavesTheDocumentUnchanged) {
    List();
    const json good = ShowJson();
    // The document's bytes before any refused store. Each case compares against them, so a refusal
    // must leave the contents byte for byte the same.
    const std::string before = ReadDoc();
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // part of the message
    };
    // Builds a valid new profile from the active one: another name, not active, and its own data
    // root so the duplicate-root check stays quiet. It then applies one change and returns compact
    // JSON.
    auto with = [&](const std::function<void(json&)>& change) {
        json j = good;
        j["Name"] = "Other";
        j["Active"] = false;
        j["Locations"]["TSLDataRoot"] = "C:\\Other";
        change(j);
        return j.dump();
    };
    // Limits meet their first value past the edge: a 128-character name against 127, a
    // 1024-character location against 1023, and order 40000. Only the last two messages carry
    // library codes; "00112233" has an even number of digits but is too short.
    const Case cases[] = {
        {"not JSON", "{\"Name\": ", "not valid JSON"},
        {"not an object", "[1, 2]", "expected a JSON object"},
        {"unknown key", with([](json& j) { j["Nmae"] = "x"; }), "unknown key 'Nmae'"},
        {"unknown location", with([](json& j) { j["Locations"]["DataRoot"] = "x"; }),
         "Locations: unknown key 'DataRoot'"},
        {"name too long", with([](json& j) { j["Name"] = std::string(128, 'n'); }),
         "longer than 127 characters"},
        {"location too long",
         with([](json& j) { j["Locations"]["TSLGroupFolder"] = std::string(1024, 'g'); }),
         "Locations.TSLGroupFolder: text longer than 1023"},
        {"character beyond Latin-1", with([](json& j) { j["Name"] = "\u20ac"; }),
         "only characters up to U+00FF"},
        {"order out of range", with([](json& j) { j["Tasks"][0]["Order"] = 40000; }),
         "Tasks[0].Order: out of range"},
        {"negative unsigned", with([](json& j) { j["Tasks"][0]["FirstRestart"] = -1; }),
         "Tasks[0].FirstRestart: out of range"},
        {"text for a number", with([](json& j) { j["DatabaseProperties"]["AutoStart"] = "1"; }),
         "DatabaseProperties.AutoStart: expected a whole number"},
        {"odd access list", with([](json& j) { j["DatabaseProperties"]["DatabaseACL"] = "abc"; }),
         "odd number of digits"},
        {"active as text", with([](json& j) { j["Active"] = "yes"; }), "expected true or false"},
        {"no tasks", with([](json& j) { j["Tasks"] = json::array(); }),
         "Tasks list is empty. (-2227)"},
        {"short access list",
         with([](json& j) { j["DatabaseProperties"]["DatabaseACL"] = "00112233"; }),
         "Invalid database security info. (-2230)"},
    };
    const std::string file = host.at("bad.json");
    for (const Case& c : cases) {
        write_file(file, c.text);
        RunResult r = run_tessel({"profile", "store", file});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
        // Checked after every case, so a refusal that wrote the document shows up under that
        // case's name.
        EXPECT_EQ(ReadDoc(), before) << c.what;
    }
    // A missing input file is a runtime failure (1), not a usage error (2).
    RunResult r = run_tessel({"profile", "store", host.at("missing.json")});
    EXPECT_EQ(r.status, 1);
    // Standard input works too.
    r = run_tessel({"profile", "store", "-"}, with([](json&) {}));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ProfileCliTest, MkdirsAndCapture) {
    List();
    const std::string arcs = host.at("drives/c/ProgramData/Norvane/Tessel/tsc/tsh/arcs");
    ASSERT_EQ(run_tessel({"profile", "mkdirs"}).status, 0);
    // rmdir succeeds only on an empty directory. The second mkdirs must quietly recreate just the
    // missing arcs directory.
    ASSERT_EQ(::rmdir(arcs.c_str()), 0);
    RunResult r = run_tessel({"profile", "mkdirs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(file_exists(arcs));
    r = run_tessel({"profile", "mkdirs", "Nobody"});
    EXPECT_EQ(r.status, 1);

    r = run_tessel(
        {"profile", "capture", "--history-share", "C:\\Hist", "--group-folder", "C:\\Group"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // A folder on a drive that does not exist is refused before anything is recorded.
    r = run_tessel({"profile", "capture", "--group-folder", "D:\\grp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessel: --group-folder: drive D: does not exist\n");
    // A UNC share that does not exist is refused in the same way.
    r = run_tessel({"profile", "capture", "--history-share", "\\\\nas\\hist"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessel: --history-share: share \\\\nas\\hist does not exist\n");
    json j = ShowJson();
    EXPECT_EQ(j["Locations"]["TSLHistoryShare"], "C:\\Hist");
    EXPECT_EQ(j["Locations"]["TSLGroupFolder"], "C:\\Group");

    // Roles come with --roles only.
    EXPECT_FALSE(j["DatabaseProperties"].contains("Roles"));
    // Roles are omitted unless --roles is given; with it, at least one role is listed.
    r = run_tessel({"profile", "show", "--roles", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    j = json::parse(r.out);
    EXPECT_GE(j["DatabaseProperties"]["Roles"].size(), 1u);
}

TEST_F(ProfileCliTest, UsageErrorsExitWithTwo) {
    // Each case is one wrong use: a missing or extra operand, an unknown action or option, a
    // 128-character name, or a 1024-character folder.
    const std::vector<std::vector<std::string>> cases = {
        {"profile"},
        {"profile", "frob"},
        {"profile", "list", "x"},
        {"profile", "show", "a", "b"},
        {"profile", "show", "--yaml"},
        {"profile", "show", std::string(128, 'n')},
        {"profile", "activate"},
        {"profile", "rename", "x"},
        {"profile", "delete"},
        {"profile", "store"},
        {"profile", "mkdirs", "a", "b"},
        {"profile", "capture", "--history-share"},
        {"profile", "capture", "--group-folder", std::string(1024, 'g')},
    };
    // One line that says what is wrong, then the usage of that action alone (or where to
    // find the forms), never the whole help text.
    for (const auto& args : cases) {
        RunResult r = run_tessel(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.err.rfind("tessel profile: ", 0), 0u) << r.err;
        // Without a newline, find returns npos and npos + 1 wraps to 0. Then second is the whole
        // text, and the usage check fails on it.
        const std::string second = r.err.substr(r.err.find('\n') + 1);
        EXPECT_EQ(second.rfind("usage: ", 0), 0u) << r.err;
        // At most two newlines: the error line and one usage line.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        // Bare "profile" has no action, and frob is not one, so neither can name an action's
        // usage.
        if (args.size() > 1 && args[1] != "frob") {
            EXPECT_NE(second.find("tessel profile " + args[1]), std::string::npos) << r.err;
        }
    }
    // A near-miss option gets a suggestion, and the whole two-line stderr is fixed.
    RunResult r = run_tessel({"profile", "list", "--jsn"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "tessel profile: list: unexpected argument '--jsn'; did you mean --json?\n"
              "usage: tessel profile list [--json]\n");
    // A relative folder would be read against whatever directory a program runs in.
    r = run_tessel({"profile", "capture", "--group-folder", "relative"});
    // A relative folder is a usage error (2), unlike a missing drive, which exits 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--group-folder must be a drive path"), std::string::npos) << r.err;
    // No command here got far enough to create the profiles document.
    EXPECT_FALSE(file_exists(DocFile()));
}

// A damaged document is named with the place the parse stopped, `env` does not pass it by,
// and the last good copy that every save keeps puts it back.
TEST_F(ProfileCliTest, DamagedDocumentIsLocatedAndItsLastGoodCopyRestored) {
    List();
    json copy = ShowJson();
    copy["Name"] = "Second";
    copy["Active"] = false;
    copy["Locations"]["TSLDataRoot"] = "C:\\Second";
    ASSERT_EQ(StoreJson(copy).status, 0);
    const std::string good = ReadDoc();
    // The store just saved, so .bak equals the current document.
    EXPECT_EQ(read_file(DocFile() + ".bak"), good) << "each save keeps a last good copy";
    struct stat st;
    ASSERT_EQ(::stat((DocFile() + ".bak").c_str(), &st), 0);
    // Masking off the file type leaves the permission bits, which must be exactly 0660.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // Unfinished XML with a broken attribute on its third line, where the reported location must
    // point.
    WriteDoc("<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\">\n  <Bad a=>\n");
    // env reads the document as well, so it fails with the same report instead of falling back.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"profile", "list"},
                                                 {"profile", "show", "Second"},
                                                 {"env", "ORBIS_GROUP_NAME"}}) {
        RunResult r = run_tessel(args);
        EXPECT_EQ(r.status, 1) << args[1] << ": no silent fallback";
        EXPECT_NE(r.err.find("the profiles document " + DocFile() + " is damaged: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(" at line 3, column "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("`tessel profile restore-backup` puts back its last good copy (" +
                             DocFile() + ".bak, saved "),
                  std::string::npos)
            << r.err;
    }
    RunResult r = run_tessel({"profile", "restore-backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadDoc(), good);
    // The damaged bytes are kept as .damaged, not discarded.
    EXPECT_NE(read_file(DocFile() + ".damaged").find("<Bad a=>"), std::string::npos);
    EXPECT_NE(List().find("Second"), std::string::npos);
    // With the document good again there is nothing to restore: status 1, and the file is
    // unchanged.
    r = run_tessel({"profile", "restore-backup"});
    EXPECT_EQ(r.status, 1) << "nothing to restore";
    EXPECT_EQ(ReadDoc(), good);

    // Without a last good copy the message names the backup to restore instead.
    ASSERT_EQ(::unlink((DocFile() + ".bak").c_str()), 0);
    WriteDoc("not xml");
    r = run_tessel({"profile", "list"});
    EXPECT_EQ(r.status, 1);
    // Without .bak, the damage message says there is no last good copy.
    EXPECT_NE(r.err.find("there is no last good copy"), std::string::npos) << r.err;
    r = run_tessel({"profile", "restore-backup"});
    EXPECT_EQ(r.status, 1);
    // The failing restore points to the host backup instead.
    EXPECT_NE(r.err.find("tessel host restore"), std::string::npos) << r.err;
}

// Failures that the library reports without a place get one: the shared disk this node does
// not see, the directory that cannot be made.
TEST_F(ProfileCliTest, FailuresNameTheDiskAndTheDirectory) {
    List();
    const std::string drive = host.at("drives/s");
    // S: maps to drives/s under the host root. Creating it lets cluster start put the profiles
    // there.
    ASSERT_EQ(::mkdir(drive.c_str(), 0770), 0);
    RunResult r = run_tessel({"cluster", "start", "S:\\Cluster"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Moving the directory away makes S: missing for later commands, as on a node that does not
    // see the shared disk.
    ASSERT_EQ(::rename(drive.c_str(), (drive + ".away").c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"profile", "list"}, {"profile", "show"}}) {
        r = run_tessel(args);
        EXPECT_EQ(r.status, 1);
        // Only the start of stderr is fixed: it names drive S:'s host path, and the library's
        // message follows.
        EXPECT_EQ(r.err.rfind("tessel: this node does not see the shared disk S:, where the "
                              "profiles live (drive S: does not exist): mount the shared disk "
                              "at " +
                                  drive + ", or run the command on the cluster's active node: ",
                              0),
                  0u)
            << r.err;
    }
    // Put back so that cluster stop can reach the shared disk. The drive is removed afterwards.
    ASSERT_EQ(::rename((drive + ".away").c_str(), drive.c_str()), 0);
    ASSERT_EQ(run_tessel({"cluster", "stop"}).status, 0);
    run_program({"rm", "-rf", drive});

    // A file where the historian's directory belongs.
    const std::string tsc = host.at("drives/c/ProgramData/Norvane/Tessel/tsc");
    run_program({"rm", "-rf", tsc});
    // A file in place of the tsc directory makes mkdirs fail on the first parent of tsh/dat.
    write_file(tsc, "in the way");
    r = run_tessel({"profile", "mkdirs"});
    EXPECT_EQ(r.status, 1);
    // The message names the location, its Windows path, its host path and the part in the way,
    // then the library's -2329.
    EXPECT_EQ(r.err,
              "tessel: cannot create the directories of profile 'TSLProfile1': TSLRepositoryData "
              "C:\\ProgramData\\Norvane\\Tessel\\tsc\\tsh\\dat (" +
                  tsc + "/tsh/dat): " + tsc +
                  " is a file, not a directory: Failed to create directories for the profile. "
                  "(-2329)\n");
    ::unlink(tsc.c_str());
}

}  // namespace
}  // namespace tsctest
