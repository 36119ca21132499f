// Conversion of version-1 profiles documents, opening the document inside the lock, and the
// shared-directory lookup with the shared form of the document path; on a host root with a
// typical installation.
#include "profile/core/upgrade.h"

#include <string>

#include "profile/core/profile_lock.h"
#include "profile/core/profiles_document.h"
#include "profile/core/shared_directory.h"
#include "support/profile_host.h"

namespace {

using tsctest::ProfileHost;

// Builds one version-1 profile element. The Name attribute is written only when name is non-empty.
// Each of the six location elements gets Value = base + its suffix, except the element whose name
// equals omit. Example: V1Profile("A", "D:\\A") writes TSLDataRoot Value="D:\A" and TSLGroupFolder
// Value="D:\A\grp". The default omit "" matches no element name, so all six are written.
std::string V1Profile(const std::string& name, const std::string& base,
                      const std::string& omit = "") {
    std::string xml = "<TSLSystemProfile" + (name.empty() ? "" : " Name=\"" + name + "\"") + ">";
    // Pairs of element name and path suffix, in the order they are written. TSLDataRoot's suffix
    // is empty, so its value is base itself.
    const char* elements[][2] = {
        {"TSLRepositoryData", "\\dat"},    {"QwirlCompressedSource", "\\sql"},
        {"TSLGroupFolder", "\\grp"},       {"TSLDataRoot", ""},
        {"TSLHistorianDataRoot", "\\tsh"}, {"TSLHistoryShare", "\\arcs"}};
    for (auto& e : elements) {
        if (omit == e[0]) continue;
        xml += std::string("<") + e[0] + " Value=\"" + base + e[1] + "\"/>";
    }
    return xml + "</TSLSystemProfile>";
}

// Wraps the profiles in a TSLSystemProfiles root with an XML declaration and a trailing newline.
// root_attributes replaces the whole attribute list, so a caller that passes its own can leave out
// Version or CurrentProfile.
std::string V1Doc(const std::string& profiles,
                  const std::string& root_attributes = "Version=\"1\" CurrentProfile=\"A\"") {
    return "<?xml version=\"1.0\"?>\n<TSLSystemProfiles " + root_attributes + ">" + profiles +
           "</TSLSystemProfiles>\n";
}

// A minimal version-2 document with one profile. It is used where the upgrade must refuse and the
// file must stay unchanged.
const char* kV2Doc =
    "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" "
    "SharedDirectory=\"\" CurrentProfile=\"P\"><KestrelSystemProfile Name=\"P\" "
    "LastUpdate=\"5\"><Locations><Location Name=\"TSLDataRoot\" Value=\"D:\\P\"/></Locations>"
    "</KestrelSystemProfile></KestrelSystemProfiles>\n";

// Runs the upgrade on the host's profiles document and builds the XPath expressions that the
// checks on the converted document use.
class Upgrade : public ProfileHost {
  protected:
    // Takes the profile lock under the list-profiles holder for the length of the upgrade. The
    // guard releases it when Run returns.
    TSLProfileStatus Run() {
        tsl::ProfileLockGuard lock(tsl::kHolderGetListOfTSLProfiles);
        return tsl::UpgradeXMLFromV1ToV2(kDocPath);
    }
    // XPath of one converted profile, selected by its Name attribute. A name containing a quote
    // would break the expression, so the tests use plain letters.
    static std::string Profile(const std::string& name) {
        return "/KestrelSystemProfiles/KestrelSystemProfile[@Name='" + name + "']";
    }
    // XPath of the \PAR attribute value of a profile's TSK_DBCLOCK task, which is the clock task's
    // parameter string.
    static std::string ClockParameters(const std::string& profile) {
        return Profile(profile) +
               "/TSLTasks/TSLTask[@Name='TSK_DBCLOCK']/Attributes/Attribute[@Name='\\PAR']/@Value";
    }
};

TEST_F(Upgrade, ConvertsTwoProfilesWithRegistryPartsAndRewritesOnlyTheInactiveClockTask) {
    WriteDoc(V1Doc(V1Profile("A", "D:\\A") + V1Profile("B", "E:\\B")));
    // 0 means the document was converted and saved.
    ASSERT_EQ(Run(), 0);

    auto doc = LoadDoc();
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Product"), "TSL");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Version"), "2");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@SharedDirectory"), "");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@CurrentProfile"), "A");
    EXPECT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile"), 2);
    // The version-1 root element must be gone after conversion, not kept beside the new one.
    EXPECT_EQ(Count(doc, "/TSLSystemProfiles"), 0);

    // Expected order of the seven converted locations: the six version-1 ones, with one added
    // location third, after QwirlCompressedSource.
    const char* order[] = {"TSLRepositoryData", "QwirlCompressedSource", "VireoDataRoot",
                           "TSLGroupFolder",    "TSLDataRoot",           "TSLHistorianDataRoot",
                           "TSLHistoryShare"};
    // Each literal becomes a std::string copy, so name == "A" compares strings, not pointers.
    for (const std::string name : {"A", "B"}) {
        SCOPED_TRACE(name);
        const std::string base = name == "A" ? "D:\\A" : "E:\\B";
        // If the count is wrong, ASSERT ends the test here, so the index loop below never looks
        // for a position that is absent.
        ASSERT_EQ(Count(doc, Profile(name) + "/Locations/Location"), 7);
        for (int i = 0; i < 7; ++i) {
            // XPath positions start at 1, hence i + 1.
            EXPECT_EQ(Text(doc, Profile(name) + "/Locations/Location[" + std::to_string(i + 1) +
                                    "]/@Name"),
                      order[i]);
        }
        EXPECT_EQ(Text(doc, Profile(name) + "/Locations/Location[@Name='TSLGroupFolder']/@Value"),
                  base + "\\grp");
        // The added location has the same fixed value in both profiles, whatever base is.
        EXPECT_EQ(Text(doc, Profile(name) + "/Locations/Location[@Name='VireoDataRoot']/@Value"),
                  "C:\\Program Files (x86)\\Norvane\\Vireo");
        // Only the presence of LastUpdate is checked, because its value differs from run to run.
        EXPECT_NE(Text(doc, Profile(name) + "/@LastUpdate"), "<none>");
        EXPECT_GT(Count(doc, Profile(name) + "/TSLDatabaseProperties/TSLDatabaseProperty"), 0);
        // Every converted profile that has a data root gets exactly three tasks.
        EXPECT_EQ(Count(doc, Profile(name) + "/TSLTasks/TSLTask"), 3);
    }
    // The active profile keeps the registered clock task; B's points into B's group folder.
    EXPECT_EQ(Text(doc, ClockParameters("A")),
              "-g group200 SNAPSHOT=\"C:\\ProgramData\\Norvane\\Tessel\\group200\\Tessel.snp\"");
    EXPECT_NE(Text(doc, ClockParameters("B")).find("SNAPSHOT=\"E:\\B\\grp\\Tessel.snp\""),
              std::string::npos)
        << Text(doc, ClockParameters("B"));

    // Converted once: the next run finds version 2 and leaves the file alone.
    const std::string converted = ReadDoc();
    // The second run sees Version 2 and answers -2110, the same code as the "version 2" case of
    // the refusal test.
    EXPECT_EQ(Run(), -2110);
    EXPECT_EQ(ReadDoc(), converted);
}

// Each case is written, upgraded and read back byte for byte, so no refusal path may rewrite the
// file. A missing Version answers -2058. A non-numeric or empty Version answers -2065. A missing
// CurrentProfile answers -2069. Unparsable input and a document without an element both answer
// -2056.
TEST_F(Upgrade, DocumentsThatAreNotConvertedStayByteForByte) {
    struct Case {
        const char* what;
        std::string xml;
        TSLProfileStatus expected;
    } cases[] = {
        {"version 2", kV2Doc, -2110},
        {"no Version", V1Doc(V1Profile("A", "D:\\A"), "CurrentProfile=\"A\""), -2058},
        {"Version not a number", V1Doc(V1Profile("A", "D:\\A"), "Version=\"one\""), -2065},
        {"empty Version", V1Doc(V1Profile("A", "D:\\A"), "Version=\"\""), -2065},
        {"no CurrentProfile", V1Doc(V1Profile("A", "D:\\A"), "Version=\"1\""), -2069},
        {"not XML", "<TSLSystemProfiles Version=\"1\"", -2056},
        {"no element", "<?xml version=\"1.0\"?>\n", -2056},
    };
    // Every case reuses the one document path; WriteDoc replaces the previous case's content.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDoc(c.xml);
        EXPECT_EQ(Run(), c.expected);
        EXPECT_EQ(ReadDoc(), c.xml);
    }
}

TEST_F(Upgrade, IncompleteVersionOneProfiles) {
    // B has no name (left out), C no TSLDataRoot (four locations, nothing after), D no
    // history share (converted without it), and the root is correctly named.
    WriteDoc(V1Doc(V1Profile("A", "D:\\A") + V1Profile("", "D:\\B") +
                   V1Profile("C", "D:\\C", "TSLDataRoot") +
                   V1Profile("D", "D:\\D", "TSLHistoryShare")));
    // A document with an unnamed profile and two incomplete profiles still converts and answers 0.
    ASSERT_EQ(Run(), 0);
    auto doc = LoadDoc();
    EXPECT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile"), 3);
    EXPECT_EQ(Count(doc, Profile("A") + "/Locations/Location"), 7);

    // C's list ends at TSLGroupFolder, the fourth entry: conversion stops at the missing
    // TSLDataRoot. The properties and tasks elements are then not written at all.
    EXPECT_EQ(Count(doc, Profile("C") + "/Locations/Location"), 4);
    EXPECT_EQ(Text(doc, Profile("C") + "/Locations/Location[4]/@Name"), "TSLGroupFolder");
    EXPECT_EQ(Count(doc, Profile("C") + "/TSLDatabaseProperties"), 0);
    EXPECT_EQ(Count(doc, Profile("C") + "/TSLTasks"), 0);

    // D loses only its history-share location. Its database properties and its three tasks are
    // still written.
    EXPECT_EQ(Count(doc, Profile("D") + "/Locations/Location"), 6);
    EXPECT_EQ(Count(doc, Profile("D") + "/Locations/Location[@Name='TSLHistoryShare']"), 0);
    EXPECT_GT(Count(doc, Profile("D") + "/TSLDatabaseProperties/TSLDatabaseProperty"), 0);
    EXPECT_EQ(Count(doc, Profile("D") + "/TSLTasks/TSLTask"), 3);
}

TEST_F(Upgrade, InactiveProfileWithoutGroupFolderKeepsTheRegisteredClockTask) {
    // Profile E is inactive because CurrentProfile names A.
    std::string e = V1Profile("E", "D:\\E");
    const std::string folder = "<TSLGroupFolder Value=\"D:\\E\\grp\"/>";
    // Puts an empty group folder in place of E's. The find succeeds because V1Profile writes
    // exactly this text.
    e.replace(e.find(folder), folder.size(), "<TSLGroupFolder Value=\"\"/>");
    WriteDoc(V1Doc(V1Profile("A", "D:\\A") + e));
    ASSERT_EQ(Run(), 0);
    auto doc = LoadDoc();
    // With no group folder, the inactive profile keeps the registered clock parameters instead of
    // a snapshot path under its folder.
    EXPECT_EQ(Text(doc, ClockParameters("E")),
              "-g group200 SNAPSHOT=\"C:\\ProgramData\\Norvane\\Tessel\\group200\\Tessel.snp\"");
}

// The root carries the expected attributes but has another name. The upgrade still answers 0 and
// keeps CurrentProfile, but finds no profiles, because it looks for them only under the
// TSLSystemProfiles root.
TEST_F(Upgrade, OtherRootNameGivesADocumentWithoutProfiles) {
    WriteDoc("<?xml version=\"1.0\"?>\n<Profiles Version=\"1\" CurrentProfile=\"A\">" +
             V1Profile("A", "D:\\A") + "</Profiles>\n");
    ASSERT_EQ(Run(), 0);
    auto doc = LoadDoc();
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@CurrentProfile"), "A");
    EXPECT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile"), 0);
}

TEST_F(Upgrade, RegistryFailuresOfOneProfileDoNotFailTheSavedConversion) {
    // A registered task without its executable: the task list cannot be read, so the profiles
    // are converted without tasks, and the upgrade still answers 0 once the file is saved.
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200\\RegisteredTasks\\"
        "TSK_ALARM]\n\"\\\\EXE\"=-\n");
    WriteDoc(V1Doc(V1Profile("A", "D:\\A")));
    EXPECT_EQ(Run(), 0);
    auto doc = LoadDoc();
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Version"), "2");
    EXPECT_EQ(Count(doc, Profile("A") + "/Locations/Location"), 7);
    // The TSLTasks element is still written, but empty.
    EXPECT_EQ(Count(doc, Profile("A") + "/TSLTasks"), 1);
    EXPECT_EQ(Count(doc, Profile("A") + "/TSLTasks/TSLTask"), 0);
}

TEST_F(Upgrade, MissingThirtyTwoBitRootFailsOnlyAConversion) {
    // Deletes the KESTRELROOT value under the 32-bit registry view.
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n\"KESTRELROOT\"=-\n");
    WriteDoc(kV2Doc);
    // A version-2 document is refused before that root is needed, so the code is unchanged.
    EXPECT_EQ(Run(), -2110);
    const std::string v1 = V1Doc(V1Profile("A", "D:\\A"));
    WriteDoc(v1);
    // Converting a version-1 document needs the deleted root. It answers -1 and leaves the file
    // untouched.
    EXPECT_EQ(Run(), -1);
    EXPECT_EQ(ReadDoc(), v1);
}

// A null path is refused with -2052 even without the lock.
TEST_F(Upgrade, NullPath) { EXPECT_EQ(tsl::UpgradeXMLFromV1ToV2(nullptr), -2052); }

// Opening the document for an operation: each failing step and the operation's codes.
TEST_F(Upgrade, OpeningTheDocumentReportsTheFailingStep) {
    using tsl::DocumentStep;
    struct Case {
        const char* what;
        std::string xml;  // "" leaves no file
        TSLProfileStatus expected;
        // The step that failed, as recorded in doc.failed; kNone on success.
        DocumentStep step;
    } cases[] = {
        {"version 2", kV2Doc, 0, DocumentStep::kNone},
        {"version 1", V1Doc(V1Profile("A", "D:\\A")), 0, DocumentStep::kNone},
        {"upgrade refuses", V1Doc("", "Version=\"1\""), -2069, DocumentStep::kUpgrade},
        {"missing file", "", -2056, DocumentStep::kUpgrade},
        {"other product", "<KestrelSystemProfiles Product=\"Other\" Version=\"2\"/>", -2051,
         DocumentStep::kProduct},
        {"product in other case", "<KestrelSystemProfiles Product=\"tsl\" Version=\"2\"/>", 0,
         DocumentStep::kNone},
        {"no product", "<KestrelSystemProfiles Version=\"2\"/>", -2114, DocumentStep::kProductRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the file first, so a case with empty xml runs with no document. std::remove on an
        // absent file only returns an error, which is ignored.
        std::remove(DocFile().c_str());
        if (!c.xml.empty()) WriteDoc(c.xml);
        // Opening runs under the lock of a different holder than Run uses.
        tsl::ProfileLockGuard lock(tsl::kHolderSetActiveTSLProfile);
        tsl::ProfilesDocument doc;
        // {-2100, -2154} are the operation's own codes. Through the upgrade step, a missing file
        // answers the upgrade's -2056, not the operation's load code. The Product attribute
        // matches case-insensitively ("tsl" opens). A missing Product answers -2114 at
        // kProductRead.
        EXPECT_EQ(tsl::OpenProfilesDocument("test", kDocPath, {-2100, -2154}, doc), c.expected);
        EXPECT_EQ(doc.failed, c.step);
        if (c.expected == 0) {
            // The root is expected only when opening succeeded.
            EXPECT_TRUE(doc.root);
        }
    }
    // Without the upgrade the operation's own load code answers.
    std::remove(DocFile().c_str());
    tsl::ProfilesDocument doc;
    // A direct load of a missing file answers the first of the operation's codes.
    EXPECT_EQ(tsl::LoadProfilesDocument("test", kDocPath, {-2100, -2154}, doc), -2100);
    EXPECT_EQ(doc.failed, DocumentStep::kLoad);
}

TEST_F(Upgrade, SharedDirectoryAndTheSharedDocumentPath) {
    char dir[2048];
    // len is in and out: the buffer's capacity goes in, and the directory's length comes out.
    uint32_t len = sizeof dir;
    // No document: an empty directory, and both forms of the path are local.
    ASSERT_EQ(tsl::GetSharedTSLDirectory(kDocPath, dir, &len), 0);
    // With no document, the call still succeeds and reports a zero length.
    EXPECT_EQ(len, 0u);
    char path[2048];
    uint32_t path_len = sizeof path;
    // Kind 1 asks for the shared form of the path. Without a shared directory it falls back to the
    // local kDocPath.
    ASSERT_EQ(GetTSLProfileFilePath(1, path, &path_len), 0);
    // path_len comes back as the length without a terminator, since the string built from it must
    // equal kDocPath exactly.
    EXPECT_EQ(std::string(path, path_len), kDocPath);

    WriteDoc(
        "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" "
        "SharedDirectory=\"S:\\ClusterDisk\\Volume1\"/>");
    len = sizeof dir;
    ASSERT_EQ(tsl::GetSharedTSLDirectory(kDocPath, dir, &len), 0);
    EXPECT_EQ(std::string(dir, len), "S:\\ClusterDisk\\Volume1");

    // The shared form is the shared directory followed by a fixed subpath that ends in
    // TSLProfiles.xml.
    const std::string shared = "S:\\ClusterDisk\\Volume1\\Norvane\\Tessel\\TSLProfiles.xml";
    path_len = static_cast<uint32_t>(shared.size()) + 2;  // the smallest capacity that takes it
    ASSERT_EQ(GetTSLProfileFilePath(1, path, &path_len), 0);
    EXPECT_EQ(std::string(path, path_len), shared);
    path_len = static_cast<uint32_t>(shared.size()) + 1;  // one short: the local path stands
    ASSERT_EQ(GetTSLProfileFilePath(1, path, &path_len), 0);
    EXPECT_EQ(std::string(path, path_len), kDocPath);
    path_len = sizeof path;
    // Kind 0 gives the local path even when a shared directory is set.
    ASSERT_EQ(GetTSLProfileFilePath(0, path, &path_len), 0);
    EXPECT_EQ(std::string(path, path_len), kDocPath);

    // A directory that does not fit the caller's capacity is a read failure.
    len = 5;
    EXPECT_EQ(tsl::GetSharedTSLDirectory(kDocPath, dir, &len), -2116);
    // A document that cannot be used: its failure, and the path falls back to the local one.
    WriteDoc("<KestrelSystemProfiles Product=\"X\" Version=\"2\" SharedDirectory=\"S:\\C\"/>");
    len = sizeof dir;
    EXPECT_EQ(tsl::GetSharedTSLDirectory(kDocPath, dir, &len), -2051);
    path_len = sizeof path;
    ASSERT_EQ(GetTSLProfileFilePath(1, path, &path_len), 0);
    EXPECT_EQ(std::string(path, path_len), kDocPath);
    WriteDoc("not xml");
    len = sizeof dir;
    // Unparsable content answers -2056; a null path answers -2000 before any file is read.
    EXPECT_EQ(tsl::GetSharedTSLDirectory(kDocPath, dir, &len), -2056);
    EXPECT_EQ(tsl::GetSharedTSLDirectory(nullptr, dir, &len), -2000);
}

}  // namespace
