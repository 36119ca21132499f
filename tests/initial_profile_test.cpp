// The first profile of a machine, built from the registry, the installation's directories and
// the group's network shares, on a host root with a typical installation.
#include "profile/core/initial_profile.h"

#include <string>

#include "support/profile_host.h"

namespace {

using tsctest::ProfileHost;

// Fixture over a ProfileHost root with a typical installation. It builds the active-profile
// document in memory, reads one location's value and registers a network share.
class InitialProfile : public ProfileHost {
  protected:
    // Builds the initial document in memory; its status.
    TSLProfileStatus Build(tsl::Document& doc) { return tsl::CreateInitialActiveProfile(doc); }
    // Reads the Value of the one profile's Location whose Name attribute equals name. The name is
    // pasted into the XPath as it is, inside single quotes.
    static std::string Location(const tsl::Document& doc, const std::string& name) {
        return Text(doc, "/KestrelSystemProfiles/KestrelSystemProfile/Locations/Location[@Name='" +
                             name + "']/@Value");
    }
    // Adds a value named name under the LanmanServer Shares key whose data is "Path=<path>". Each
    // backslash is doubled because .reg string data escapes it, so E:\grp is written as E:\\grp.
    void Share(const std::string& name, const std::string& path) {
        std::string escaped;
        for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        Reg("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares]\n\"" +
            name + "\"=\"Path=" + escaped + "\"\n");
    }
};

TEST_F(InitialProfile, OneActiveProfileFromTheRegistry) {
    tsl::Document doc;
    ASSERT_EQ(Build(doc), 0);
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Product"), "TSL");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Version"), "2");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@CurrentProfile"), "TSLProfile1");
    ASSERT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile"), 1);
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/KestrelSystemProfile/@Name"), "TSLProfile1");
    EXPECT_NE(Text(doc, "/KestrelSystemProfiles/KestrelSystemProfile/@LastUpdate"), "<none>");

    // The locations are expected in this document order; the loop below compares them position by
    // position.
    const std::string d = kDataRoot;
    const std::pair<const char*, std::string> expected[] = {
        {"TSLRepositoryData", d + "\\tsc\\tsh\\dat"},
        {"QwirlCompressedSource", d + "\\tsdb\\group200\\sql"},
        {"VireoDataRoot", "C:\\Program Files (x86)\\Norvane\\Vireo"},
        {"TSLGroupFolder", d + "\\tsdb\\group200"},
        {"TSLDataRoot", d},
        {"TSLHistorianDataRoot", d + "\\tsc\\tsh"},
        {"TSLHistoryShare", d + "\\tsc\\tsh\\arcs"},
    };
    const std::string locations = "/KestrelSystemProfiles/KestrelSystemProfile/Locations/Location";
    ASSERT_EQ(Count(doc, locations), 7);
    for (int i = 0; i < 7; ++i) {
        // XPath positions count from 1, so entry i of expected is Location[i + 1].
        const std::string at = locations + "[" + std::to_string(i + 1) + "]";
        EXPECT_EQ(Text(doc, at + "/@Name"), expected[i].first);
        EXPECT_EQ(Text(doc, at + "/@Value"), expected[i].second);
    }
    const std::string profile = "/KestrelSystemProfiles/KestrelSystemProfile";
    EXPECT_EQ(
        Text(doc, profile + "/TSLDatabaseProperties/TSLDatabaseProperty[@Name='MaximumPointCount']/"
                            "@Value"),
        "66000");
    // The registered tasks in start order, the clock task as registered.
    ASSERT_EQ(Count(doc, profile + "/TSLTasks/TSLTask"), 3);
    EXPECT_EQ(Text(doc, profile + "/TSLTasks/TSLTask[1]/@Name"), "TSK_DBCLOCK");
    EXPECT_EQ(Text(doc, profile + "/TSLTasks/TSLTask[2]/@Name"), "TSK_TSH_PRIME");
    EXPECT_EQ(Text(doc, profile + "/TSLTasks/TSLTask[3]/@Name"), "TSK_ALARM");
    // The attribute name is the literal \PAR; its value carries the group name and a snapshot path
    // under the group's ProgramData folder.
    EXPECT_EQ(
        Text(doc, profile + "/TSLTasks/TSLTask[1]/Attributes/Attribute[@Name='\\PAR']/@Value"),
        "-g group200 SNAPSHOT=\"C:\\ProgramData\\Norvane\\Tessel\\group200\\Tessel.snp\"");
}

// The group folder comes from share TSLg200 and the history share from TSLg200his. The lowercase
// spelling of the second name is still found, so share names are matched regardless of case.
TEST_F(InitialProfile, GroupSharesGiveTheGroupFolderAndTheHistoryShare) {
    Share("TSLg200", "E:\\grp");
    Share("tslg200his", "E:\\his");
    tsl::Document doc;
    ASSERT_EQ(Build(doc), 0);
    EXPECT_EQ(Location(doc, "TSLGroupFolder"), "E:\\grp");
    EXPECT_EQ(Location(doc, "TSLHistoryShare"), "E:\\his");
}

TEST_F(InitialProfile, NumberedGroupUsesItsOwnShares) {
    // Re-initializes the host root for group12, so group number 12 selects shares TSLg12 and
    // TSLg12his. The TSLg200 share is ignored, and with no TSLg12his the history share falls back
    // to the path under the data root.
    tsctest::RunResult r = tsctest::run_tessel({"host", "init", "--force", "--group", "group12"});
    ASSERT_EQ(r.status, 0) << r.err;
    Share("TSLg200", "E:\\wrong");
    Share("TSLg12", "E:\\g12");
    tsl::Document doc;
    ASSERT_EQ(Build(doc), 0);
    EXPECT_EQ(Location(doc, "TSLGroupFolder"), "E:\\g12");
    EXPECT_EQ(Location(doc, "TSLHistoryShare"), std::string(kDataRoot) + "\\tsc\\tsh\\arcs");
    EXPECT_EQ(Location(doc, "QwirlCompressedSource"),
              std::string(kDataRoot) + "\\tsdb\\group12\\sql");
}

TEST_F(InitialProfile, GroupNumbers) {
    // Trailing digits of a group name give its number. "group7x" gives 7, so digits are read up to
    // the first non-digit; no digits, a zero or an empty name give the default 200.
    const std::pair<const char*, int> cases[] = {{"group12", 12}, {"group200", 200},
                                                 {"group0", 200}, {"grp", 200},
                                                 {"group7x", 7},  {"", 200}};
    for (const auto& [name, number] : cases)
        EXPECT_EQ(tsl::GroupNumberFromName(name), number) << name;
}

TEST_F(InitialProfile, SharePaths) {
    Share("TSLg200", "E:\\grp");
    char path[16];
    uint32_t length = sizeof path;
    // On success it answers 1 and sets length to the path's length without the terminator:
    // "E:\grp" gives 6.
    EXPECT_EQ(tsl::GetSharePath(nullptr, "tslG200", path, &length), 1);
    EXPECT_EQ(std::string(path, length), "E:\\grp");
    length = 6;  // no room for the terminator
    // With length 6 the 6-character path plus its terminator does not fit, so the call answers 0.
    EXPECT_EQ(tsl::GetSharePath(nullptr, "TSLg200", path, &length), 0);
    length = sizeof path;
    EXPECT_EQ(tsl::GetSharePath(nullptr, "NoSuchShare", path, &length), 0);
    // A named host other than the local one answers 0, even for a share that exists.
    EXPECT_EQ(tsl::GetSharePath("otherhost", "TSLg200", path, &length), 0);
}

TEST_F(InitialProfile, RootDirectories) {
    // Without the 32-bit root the interface server's root is built on the installation root.
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n\"KESTRELROOT\"=-\n");
    tsl::Document doc;
    ASSERT_EQ(Build(doc), 0);
    EXPECT_EQ(Location(doc, "VireoDataRoot"), "C:\\Program Files\\Norvane\\Vireo");
    // Without the installation root nothing can be built, and the first read writes no file.
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n\"KESTRELROOT64\"=-\n");
    tsl::Document failed;
    // Without KESTRELROOT64 the build answers -1 and leaves the document empty.
    EXPECT_EQ(Build(failed), -1);
    TSLProfileList list{};
    // Listing fails with the same -1; freeing the zero-initialized list afterwards is still
    // expected to work.
    EXPECT_EQ(GetListOfTSLProfiles(&list), -1);
    FreeListOfTSLProfiles(&list);
    EXPECT_FALSE(tsctest::file_exists(DocFile()));
}

TEST_F(InitialProfile, RegisteredTasks) {
    const std::string tasks =
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200\\RegisteredTasks";
    // A task without its executable: the list cannot be read, nothing is built.
    Reg("[" + tasks + "\\TSK_ALARM]\n\"\\\\EXE\"=-\n");
    tsl::Document doc;
    EXPECT_EQ(Build(doc), -2197);
    // No registered task at all: an empty task list.
    Reg("[-" + tasks + "]\n\n[" + tasks + "]\n");
    ASSERT_EQ(Build(doc), 0);
    // The TSLTasks element is still written, with no children.
    EXPECT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile/TSLTasks"), 1);
    EXPECT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile/TSLTasks/TSLTask"), 0);
}

TEST_F(InitialProfile, FirstListCreatesAndSavesTheDocumentOnce) {
    // The first listing must create the document because no file exists yet.
    ASSERT_FALSE(tsctest::file_exists(DocFile()));
    TSLProfileList list{};
    ASSERT_EQ(GetListOfTSLProfiles(&list), 0);
    ASSERT_EQ(list.Count, 1);
    EXPECT_EQ(list.ActiveIndex, 0);
    EXPECT_STREQ(list.Entries[0].Name, "TSLProfile1");
    EXPECT_STREQ(list.Entries[0].TSLDataRoot, kDataRoot);
    FreeListOfTSLProfiles(&list);
    const std::string saved = ReadDoc();
    ASSERT_NE(saved.find("<?xml version=\"1.0\"?>"), std::string::npos);
    ASSERT_EQ(GetListOfTSLProfiles(&list), 0);
    EXPECT_EQ(list.Count, 1);
    FreeListOfTSLProfiles(&list);
    // The second listing reads the saved file and does not rewrite it: its bytes are unchanged.
    EXPECT_EQ(ReadDoc(), saved);
}

}  // namespace
