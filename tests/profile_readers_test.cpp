// Reading profiles: the list, one profile by name or the active one, the cached active
// profile, the reduced read of the environment table and the name of the active profile; on
// a host root with a typical installation and hand-written documents.
#include "profile/core/profile_readers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/profile_host.h"

namespace {

using tsctest::ProfileHost;

// One profile element. Parts can be replaced: locations (the Location elements), properties
// (the TSLDatabaseProperty elements), tasks (the TSLTask elements) and the LastUpdate
// attribute text ("-" leaves it out).
struct P {
    std::string name;
    std::string locations;
    // The default property set that most tests read back. A test replaces the whole string to drop
    // or alter a property.
    std::string properties =
        "<TSLDatabaseProperty Name=\"DatabaseACL\" Value=\"0000000000000000\"/>"
        "<TSLDatabaseProperty Name=\"AutoStart\" Value=\"1\"/>"
        "<TSLDatabaseProperty Name=\"MaximumPointCount\" Value=\"5000\"/>";
    // One readable task, so a profile built from P reports TaskCount 1 unless a test appends more
    // elements.
    std::string tasks =
        "<TSLTask Name=\"TSK_ONE\"><Attributes><Attribute Name=\"\\EXE\" Value=\"one.exe\"/>"
        "<Attribute Name=\"order\" Value=\"1\"/></Attributes></TSLTask>";
    // Only "-" omits the attribute. An empty string or text such as "soon" is written as it
    // stands, which lets a test reach the bad-time errors.
    std::string last_update = "100";

    // Every location hangs below D:\<name>, so P("b") gives TSLDataRoot D:\b and TSLHistoryShare
    // D:\b\arcs, which are the values the list and read-by-name checks expect.
    explicit P(std::string n) : name(std::move(n)) {
        const std::string base = "D:\\" + name;
        locations = Loc("TSLDataRoot", base) + Loc("TSLRepositoryData", base + "\\dat") +
                    Loc("QwirlCompressedSource", base + "\\sql") +
                    Loc("VireoDataRoot", base + "\\Vireo") + Loc("TSLGroupFolder", base + "\\grp") +
                    Loc("TSLHistorianDataRoot", base + "\\tsh") +
                    Loc("TSLHistoryShare", base + "\\arcs");
    }
    // Builds one Location element with no escaping, so names and values must not contain quotes or
    // angle brackets.
    static std::string Loc(const std::string& n, const std::string& v) {
        return "<Location Name=\"" + n + "\" Value=\"" + v + "\"/>";
    }
    // The parts always come in the same order: Locations, TSLDatabaseProperties, TSLTasks. An
    // emptied part still writes its pair of tags, so "no tasks" means an empty TSLTasks element,
    // not a missing one.
    std::string Xml() const {
        std::string xml = "<KestrelSystemProfile Name=\"" + name + "\"";
        if (last_update != "-") xml += " LastUpdate=\"" + last_update + "\"";
        return xml + "><Locations>" + locations + "</Locations><TSLDatabaseProperties>" +
               properties + "</TSLDatabaseProperties><TSLTasks>" + tasks +
               "</TSLTasks></KestrelSystemProfile>";
    }
};

// Wraps the profiles in a version-2 root. current defaults to "A" to match the P("A") most tests
// put first, and an empty current leaves CurrentProfile out altogether.
std::string Doc(const std::vector<P>& profiles, const std::string& current = "A",
                const std::string& product = "TSL") {
    std::string xml = "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"" + product +
                      "\" Version=\"2\" SharedDirectory=\"\"";
    if (!current.empty()) xml += " CurrentProfile=\"" + current + "\"";
    xml += ">";
    for (const P& p : profiles) xml += p.Xml();
    return xml + "</KestrelSystemProfiles>\n";
}

// Keeps one TSLProfile that every read in a test reuses, together with ProfileHost's document
// helpers such as WriteDoc, ReadDoc and LoadDoc.
class ProfileReaders : public ProfileHost {
  protected:
    void SetUp() override {
        ProfileHost::SetUp();
        tsctest::write_file(host.at("drives/d/.keep"), "");  // drive D: exists
        // Zeroing here means every buffer pointer starts null, so TearDown's FreeTSLProfile is
        // harmless even when a test never reads.
        std::memset(&profile, 0, sizeof profile);
    }
    void TearDown() override {
        // Releases whatever buffers the last read in the test left in the record.
        FreeTSLProfile(&profile);
        ProfileHost::TearDown();
    }
    // Frees and zeroes the record before each read, so no buffer or field from an earlier read
    // carries over. strcpy is unbounded: the name must fit the 128 bytes before LastUpdate that
    // the layout pins fix. The read may overwrite active_requested, as FieldsOfAProfileReadByName
    // shows.
    TSLProfileStatus ByName(const char* name, int active_requested = 0) {
        FreeTSLProfile(&profile);
        std::memset(&profile, 0, sizeof profile);
        std::strcpy(profile.Name, name);
        profile.ActiveRequested = active_requested;
        return GetTSLProfile(&profile);
    }
    // An empty name together with ActiveRequested 1 asks for the profile that CurrentProfile
    // names.
    TSLProfileStatus Active() {
        FreeTSLProfile(&profile);
        std::memset(&profile, 0, sizeof profile);
        profile.ActiveRequested = 1;
        return GetTSLProfile(&profile);
    }
    TSLProfile profile;
};

// No document is written first, so every value comes from the host's typical installation: name
// TSLProfile1, 66000 points and three tasks from TSK_DBCLOCK to TSK_ALARM.
TEST_F(ProfileReaders, FirstActiveReadCreatesTheDocumentFromTheRegistry) {
    ASSERT_EQ(Active(), 0);
    EXPECT_TRUE(tsctest::file_exists(DocFile()));
    EXPECT_STREQ(profile.Name, "TSLProfile1");
    EXPECT_EQ(profile.ActiveRequested, 1);
    EXPECT_STREQ(profile.TSLDataRoot, kDataRoot);
    EXPECT_STREQ(profile.VireoDataRoot, "C:\\Program Files (x86)\\Norvane\\Vireo");
    EXPECT_EQ(profile.DBProperties.MaximumPointCount, 66000);
    EXPECT_EQ(profile.DBProperties.AutoStart, 1);
    EXPECT_GT(profile.DBProperties.ACL.ACLLength, 0u);
    EXPECT_EQ(profile.DBProperties.ACL.RoleCount, 0);  // roles only on request
    ASSERT_EQ(profile.TaskCount, 3);
    EXPECT_STREQ(profile.Tasks[0].Name, "TSK_DBCLOCK");
    EXPECT_STREQ(profile.Tasks[2].Name, "TSK_ALARM");
    // A document created by the read carries a positive LastUpdate.
    EXPECT_GT(profile.LastUpdate, 0);
}

TEST_F(ProfileReaders, ReadingWithRolesFillsTheRoleTable) {
    // There is no memset because SetUp already zeroed the record and freeing keeps it without
    // buffers, so only ActiveRequested needs setting.
    FreeTSLProfile(&profile);
    profile.ActiveRequested = 1;
    ASSERT_EQ(GetTSLProfileWithSentraRoles(&profile), 0);
    EXPECT_GT(profile.DBProperties.ACL.RoleCount, 0);
    ASSERT_NE(profile.DBProperties.ACL.Roles, nullptr);
    EXPECT_NE(profile.DBProperties.ACL.Roles[0].Name[0], '\0');
    EXPECT_EQ(profile.DBProperties.ACL.LabelCount, 12u);
}

TEST_F(ProfileReaders, VersionOneDocumentIsConvertedByTheFirstRead) {
    // Version 1 stores each location as its own element and lists no tasks. The converted profile
    // still reports three tasks after the active read below.
    WriteDoc(
        "<TSLSystemProfiles Version=\"1\" CurrentProfile=\"Old\"><TSLSystemProfile Name=\"Old\">"
        "<TSLRepositoryData Value=\"D:\\o\\dat\"/><QwirlCompressedSource Value=\"D:\\o\\sql\"/>"
        "<TSLGroupFolder Value=\"D:\\o\\grp\"/><TSLDataRoot Value=\"D:\\o\"/>"
        "<TSLHistorianDataRoot Value=\"D:\\o\\tsh\"/><TSLHistoryShare Value=\"D:\\o\\arcs\"/>"
        "</TSLSystemProfile></TSLSystemProfiles>");
    TSLProfileList list{};
    ASSERT_EQ(GetListOfTSLProfiles(&list), 0);
    ASSERT_EQ(list.Count, 1);
    EXPECT_EQ(list.ActiveIndex, 0);
    EXPECT_STREQ(list.Entries[0].TSLDataRoot, "D:\\o");
    FreeListOfTSLProfiles(&list);
    ASSERT_EQ(Active(), 0);
    EXPECT_STREQ(profile.Name, "Old");
    EXPECT_EQ(profile.TaskCount, 3);
}

TEST_F(ProfileReaders, List) {
    P no_tasks("NoTasks");
    no_tasks.tasks = "";
    // P("b") against CurrentProfile "B" makes index 2 active. The index is the profile's position
    // in document order.
    WriteDoc(Doc({P("A"), no_tasks, P("b")}, "B"));
    TSLProfileList list{};
    ASSERT_EQ(GetListOfTSLProfiles(&list), 0);
    ASSERT_EQ(list.Count, 3);
    EXPECT_STREQ(list.Entries[1].Name, "NoTasks");
    EXPECT_STREQ(list.Entries[2].TSLDataRoot, "D:\\b");
    EXPECT_EQ(list.ActiveIndex, 2);  // CurrentProfile compared without regard to case
    FreeListOfTSLProfiles(&list);

    // Each case gives the expected status, Count and ActiveIndex. An index of -1 means no entry is
    // active.
    struct Case {
        const char* what;
        std::string xml;
        TSLProfileStatus expected;
        int count;
        int active;
    } cases[] = {
        {"no CurrentProfile", Doc({P("A")}, ""), 0, 1, -1},
        {"CurrentProfile names no profile", Doc({P("A")}, "Z"), 0, 1, -1},
        {"no profiles", Doc({}, ""), 0, 0, -1},
        {"a profile without locations",
         Doc({P("A"),
              [] {
                  // The second profile, which has no locations, fails the whole list with -2178.
                  // Count 1 and index 0 still describe profile A, which was read before the
                  // failure.
                  P p("X");
                  p.locations = "";
                  return p;
              }()}),
         -2178, 1, 0},
        {"other product", Doc({P("A")}, "A", "Other"), -2051, 0, -1},
        {"not XML", "<KestrelSystemProfiles", -2056, 0, -1},
    };
    // One list is reused. FreeListOfTSLProfiles resets Count to 0 and ActiveIndex to -1, so each
    // case starts from that state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDoc(c.xml);
        EXPECT_EQ(GetListOfTSLProfiles(&list), c.expected);
        EXPECT_EQ(list.Count, c.count);
        EXPECT_EQ(list.ActiveIndex, c.active);
        FreeListOfTSLProfiles(&list);
    }
    // A null list is refused with -2000 before any document is touched.
    EXPECT_EQ(GetListOfTSLProfiles(nullptr), -2000);
}

TEST_F(ProfileReaders, ProfilesThatCannotBeRead) {
    // Each profile is broken in a single way, and each way has its own status code.
    P no_locations("NoLocations");
    no_locations.locations = "";
    P no_properties("NoProperties");
    no_properties.properties = "";
    P no_tasks("NoTasks");
    no_tasks.tasks = "";
    P bad_acl("BadAcl");
    // Only the ACL property is present, and its value is 15 characters against the default's 16.
    bad_acl.properties = "<TSLDatabaseProperty Name=\"DatabaseACL\" Value=\"000000000000000\"/>";
    P empty_time("EmptyTime");
    // An empty LastUpdate and a textual one both fail with -2095, whereas a missing LastUpdate
    // reads as 0 (see FieldsOfAProfileReadByName).
    empty_time.last_update = "";
    P text_time("TextTime");
    text_time.last_update = "soon";
    WriteDoc(Doc({P("A"), no_locations, no_properties, no_tasks, bad_acl, empty_time, text_time}));
    const std::pair<const char*, TSLProfileStatus> cases[] = {
        {"NoLocations", -2130}, {"NoProperties", -2214}, {"NoTasks", -2131}, {"BadAcl", -2230},
        {"EmptyTime", -2095},   {"TextTime", -2095},     {"Missing", -2129},
    };
    // The document is compared after the loop to show that a failed read writes nothing back.
    const std::string before = ReadDoc();
    for (const auto& [name, code] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ByName(name), code);
        // A failed read leaves the record without buffers.
        EXPECT_EQ(profile.Tasks, nullptr);
        EXPECT_EQ(profile.DBProperties.ACL.ACLBytes, nullptr);
        EXPECT_EQ(profile.DBProperties.ACL.Roles, nullptr);
    }
    EXPECT_EQ(ReadDoc(), before);

    // With CurrentProfile left out, the read by name fails with -2126 just as the active read
    // does, even though profile A exists.
    WriteDoc(Doc({P("A")}, ""));
    EXPECT_EQ(ByName("A"), -2126);
    EXPECT_EQ(Active(), -2126);
    // No profiles at all gives -2128, which differs from -2129 for a name that matches no profile.
    WriteDoc(Doc({}));
    EXPECT_EQ(ByName("A"), -2128);
    EXPECT_EQ(GetTSLProfile(nullptr), -2000);
    // ReadOneTSLProfile takes a context pointer first, here the fixture. A null in either argument
    // yields -2018, not GetTSLProfile's -2000.
    EXPECT_EQ(ReadOneTSLProfile(nullptr, &profile), -2018);
    EXPECT_EQ(ReadOneTSLProfile(this, nullptr), -2018);
}

TEST_F(ProfileReaders, FieldsOfAProfileReadByName) {
    P base("Base");
    base.last_update = "-";
    base.locations += P::Loc("TSLHistoryShare", "");  // a later location overwrites
    // The later TSLHistorianDataRoot replaces D:\Base\tsh. The empty TSLHistoryShare before it
    // reads back as that root plus \arcs, which gives H:\Hist\arcs.
    base.locations += P::Loc("TSLHistorianDataRoot", "H:\\Hist");
    // The property name is lower case and the count is "77abc": the read matches the name
    // regardless of case and keeps the leading digits, 77. ProcessPrioritySwitch is absent yet
    // reads 1.
    base.properties =
        "<TSLDatabaseProperty Name=\"DatabaseACL\" Value=\"0000000000000000\"/>"
        "<TSLDatabaseProperty Name=\"maximumpointcount\" Value=\"77abc\"/>"
        "<TSLDatabaseProperty Name=\"TSLSystemAccount\" Value=\"svc\"/>";
    // TSK_ONE, an element with no attributes, then TSK_ONE again: three elements, of which two are
    // counted.
    base.tasks += "<TSLTask Name=\"TSK_BROKEN\"/>" + P("x").tasks;
    WriteDoc(Doc({P("A"), base}, "Base"));

    // "BASE" finds "Base" because names are compared regardless of case.
    ASSERT_EQ(ByName("BASE"), 0);
    EXPECT_STREQ(profile.Name, "BASE");     // the caller's name stays
    EXPECT_EQ(profile.ActiveRequested, 1);  // it is the active one
    EXPECT_EQ(profile.LastUpdate, 0);       // missing LastUpdate
    EXPECT_STREQ(profile.TSLHistorianDataRoot, "H:\\Hist");
    EXPECT_STREQ(profile.TSLHistoryShare, "H:\\Hist\\arcs");
    EXPECT_EQ(profile.DBProperties.MaximumPointCount, 77);
    EXPECT_STREQ(profile.DBProperties.TSLSystemAccount, "svc");
    EXPECT_EQ(profile.DBProperties.ProcessPrioritySwitch, 1);
    ASSERT_EQ(profile.DBProperties.ACL.ACLLength, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(profile.DBProperties.ACL.ACLBytes[i], 0);
    EXPECT_EQ(profile.TaskCount, 2);  // the task that cannot be read is not counted
    EXPECT_STREQ(profile.Tasks[0].Name, "TSK_ONE");
    // The reserved fields stay empty after a read.
    EXPECT_EQ(profile.Reserved1[0], '\0');

    // "a" finds profile A, which is not the active one, so ActiveRequested reads 0 and LastUpdate
    // keeps P's default of 100.
    ASSERT_EQ(ByName("a"), 0);
    EXPECT_EQ(profile.ActiveRequested, 0);
    EXPECT_EQ(profile.LastUpdate, 100);
    EXPECT_STREQ(profile.TSLHistoryShare, "D:\\A\\arcs");
}

TEST_F(ProfileReaders, VireoDefinitionIsDerivedAndWrittenBackOnce) {
    P def("Def");
    def.locations =
        P::Loc("TSLDataRoot", "D:\\Def") + P::Loc("TSLRepositoryData", "D:\\Def\\d") +
        P::Loc("QwirlCompressedSource", "D:\\Def\\q") +
        P::Loc("VireoDefinition", "D:\\Vireo\\Def\\") + P::Loc("TSLGroupFolder", "D:\\Def\\g") +
        P::Loc("TSLHistorianDataRoot", "D:\\Def\\h") + P::Loc("TSLHistoryShare", "D:\\Def\\s");
    // What the read cannot take in stays in the document: a compliance key that does not
    // decode, a task that cannot be read, the time of the last store.
    const std::string bad_key(86, '0');
    // 86 characters together with the terminator fill the 87-byte System21CFR11Mode field. The
    // read reports ComplianceOn 0.
    def.properties += "<TSLDatabaseProperty Name=\"System21CFR11Mode\" Value=\"" + bad_key + "\"/>";
    def.tasks += "<TSLTask Name=\"TSK_BROKEN\"/>";
    WriteDoc(Doc({P("A"), def}));
    ASSERT_EQ(ByName("Def"), 0);
    EXPECT_STREQ(profile.VireoDataRoot, "D:\\Vireo");
    EXPECT_EQ(profile.DBProperties.ComplianceOn, 0);
    EXPECT_EQ(profile.TaskCount, 1);
    {
        // The write-back only adds the derived location: the undecodable key, both task elements,
        // LastUpdate, CurrentProfile and both profiles are left as they were.
        auto doc = LoadDoc();
        const std::string def_xpath = "//KestrelSystemProfile[@Name='Def']";
        EXPECT_EQ(
            Text(doc, def_xpath +
                          "/TSLDatabaseProperties/TSLDatabaseProperty[@Name='System21CFR11Mode']/"
                          "@Value"),
            bad_key);
        EXPECT_EQ(Count(doc, def_xpath + "/TSLTasks/TSLTask"), 2);
        EXPECT_EQ(Text(doc, def_xpath + "/@LastUpdate"), "100");
        EXPECT_EQ(Text(doc,
                       "//KestrelSystemProfile[@Name='Def']/Locations/"
                       "Location[@Name='VireoDataRoot']/@Value"),
                  "D:\\Vireo");
        EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@CurrentProfile"), "A");
        EXPECT_EQ(Count(doc, "//KestrelSystemProfile"), 2);
    }
    // The second read finds VireoDataRoot already stored, so the file must be byte-for-byte what
    // the first read wrote.
    const std::string written = ReadDoc();
    ASSERT_EQ(ByName("def"), 0);
    EXPECT_STREQ(profile.VireoDataRoot, "D:\\Vireo");
    EXPECT_EQ(ReadDoc(), written);  // found now: nothing written

    // A profile without any interface-server location gets the installation's default.
    P none("None");
    // There is no VireoDataRoot, no VireoDefinition and no TSLHistoryShare. The share is written
    // back as the historian root plus \arcs: D:\N\h becomes D:\N\h\arcs.
    none.locations = P::Loc("TSLDataRoot", "D:\\N") + P::Loc("TSLRepositoryData", "D:\\N\\d") +
                     P::Loc("QwirlCompressedSource", "D:\\N\\q") +
                     P::Loc("TSLGroupFolder", "D:\\N\\g") +
                     P::Loc("TSLHistorianDataRoot", "D:\\N\\h");
    WriteDoc(Doc({P("A"), none}));
    ASSERT_EQ(ByName("None"), 0);
    EXPECT_STREQ(profile.VireoDataRoot, "C:\\Program Files (x86)\\Norvane\\Vireo");
    auto doc = LoadDoc();
    EXPECT_EQ(Text(doc,
                   "//KestrelSystemProfile[@Name='None']/Locations/"
                   "Location[@Name='TSLHistoryShare']/@Value"),
              "D:\\N\\h\\arcs");
}

TEST_F(ProfileReaders, TheActiveProfileIsCachedForTheProcess) {
    WriteDoc(Doc({P("A"), P("B")}, "A"));
    ASSERT_EQ(Active(), 0);
    EXPECT_STREQ(profile.Name, "A");
    // Another profile becomes active and A changes: this process keeps its first answer.
    WriteDoc(Doc({P("B"), P("A2")}, "B"));
    ASSERT_EQ(Active(), 0);
    EXPECT_STREQ(profile.Name, "A");
    EXPECT_STREQ(profile.TSLDataRoot, "D:\\A");
    ASSERT_EQ(profile.TaskCount, 1);  // a deep copy of its own
    EXPECT_STREQ(profile.Tasks[0].Name, "TSK_ONE");
    // Reads by name and the reduced read are not cached.
    ASSERT_EQ(ByName("B"), 0);
    // B is CurrentProfile in the rewritten document, so the read by name reports it as active
    // although 0 was requested.
    EXPECT_EQ(profile.ActiveRequested, 1);
    TSLProfile internal{};
    internal.ActiveRequested = 1;
    // GetTSLProfileInternal bypasses the cache and reads the file, so it already sees B.
    ASSERT_EQ(tsl::GetTSLProfileInternal(&internal), 0);
    EXPECT_STREQ(internal.Name, "B");
    // Clearing the cache makes the next active read go back to the document.
    tsl::testing::ResetActiveProfileCache();
    ASSERT_EQ(Active(), 0);
    EXPECT_STREQ(profile.Name, "B");
}

TEST_F(ProfileReaders, AFailedFirstActiveReadIsTriedAgain) {
    WriteDoc(Doc({P("A")}, ""));
    // A failed first active read is not cached; the next call reads the document again.
    EXPECT_EQ(Active(), -2126);
    WriteDoc(Doc({P("A")}, "A"));
    ASSERT_EQ(Active(), 0);
    EXPECT_STREQ(profile.Name, "A");
}

TEST_F(ProfileReaders, ReducedRead) {
    TSLProfile internal{};
    internal.ActiveRequested = 1;
    // Unlike GetTSLProfile, the reduced read does not create a missing document; it fails with
    // -2124.
    EXPECT_EQ(tsl::GetTSLProfileInternal(&internal), -2124);
    EXPECT_FALSE(tsctest::file_exists(DocFile()));  // nothing is created

    P a("A");
    // There is an empty VireoDataRoot next to a VireoDefinition, and the TSLHistoryShare is empty.
    a.locations += P::Loc("VireoDataRoot", "") + P::Loc("VireoDefinition", "E:\\V\\def.xml");
    a.locations += P::Loc("TSLHistoryShare", "");
    a.tasks = "";  // not read here
    WriteDoc(Doc({a, P("B")}, "A"));
    const std::string before = ReadDoc();
    ASSERT_EQ(tsl::GetTSLProfileInternal(&internal), 0);
    EXPECT_STREQ(internal.Name, "A");
    EXPECT_STREQ(internal.VireoDataRoot, "");  // taken as it stands
    EXPECT_STREQ(internal.TSLHistoryShare, "D:\\A\\tsh\\arcs");
    EXPECT_EQ(internal.TaskCount, 0);
    EXPECT_EQ(internal.Tasks, nullptr);
    EXPECT_EQ(ReadDoc(), before);

    internal.ActiveRequested = 0;
    std::strcpy(internal.Name, "b");
    // Names are matched regardless of case here too. An unknown name gives -2129 and a null record
    // gives -2000.
    ASSERT_EQ(tsl::GetTSLProfileInternal(&internal), 0);
    EXPECT_STREQ(internal.TSLDataRoot, "D:\\B");
    EXPECT_EQ(internal.ActiveRequested, 0);
    std::strcpy(internal.Name, "C");
    EXPECT_EQ(tsl::GetTSLProfileInternal(&internal), -2129);
    EXPECT_EQ(tsl::GetTSLProfileInternal(nullptr), -2000);
}

TEST_F(ProfileReaders, NameOfTheActiveProfile) {
    WriteDoc(Doc({P("A"), P("TenLetters")}, "TenLetters"));
    char name[128];
    // A length of 5 is too small for "TenLetters". The call fails with -2047, ends the buffer
    // after four characters and leaves length at 5.
    uint32_t length = 5;
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(GetCurrentTSLProfile(this, name, &length), -2047);
    EXPECT_EQ(name[4], '\0');
    EXPECT_EQ(length, 5u);
    // 11 bytes hold the ten letters plus the terminator. On success, length comes back without the
    // terminator: 10.
    length = 11;
    ASSERT_EQ(GetCurrentTSLProfile(this, name, &length), 0);
    EXPECT_STREQ(name, "TenLetters");
    EXPECT_EQ(length, 10u);

    // CurrentProfile "Z" names no profile: -2046, with length 0 and an empty name. A zero length
    // gives the same code rather than a buffer error.
    WriteDoc(Doc({P("A")}, "Z"));
    length = sizeof name;
    EXPECT_EQ(GetCurrentTSLProfile(this, name, &length), -2046);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(name, "");
    length = 0;
    EXPECT_EQ(GetCurrentTSLProfile(this, name, &length), -2046);

    // A null in any argument yields -2040.
    EXPECT_EQ(GetCurrentTSLProfile(nullptr, name, &length), -2040);
    EXPECT_EQ(GetCurrentTSLProfile(this, nullptr, &length), -2040);
    EXPECT_EQ(GetCurrentTSLProfile(this, name, nullptr), -2040);
}

TEST_F(ProfileReaders, MakingAProfileActiveByName) {
    WriteDoc(Doc({P("A"), P("Second")}, "A"));
    ASSERT_EQ(SetCurrentTSLProfile(this, "Second"), 0);
    char name[128];
    uint32_t length = sizeof name;
    ASSERT_EQ(GetCurrentTSLProfile(this, name, &length), 0);
    EXPECT_STREQ(name, "Second");

    // A name longer than any profile's is refused whole, never cut down to another name.
    const std::string before = ReadDoc();
    // The long name begins with a real profile's name. A refusal (any nonzero status) together
    // with an unchanged file shows it was not truncated to "Second".
    const std::string long_name = "Second" + std::string(200, 'x');
    EXPECT_NE(SetCurrentTSLProfile(this, long_name.c_str()), 0);
    EXPECT_EQ(ReadDoc(), before);
    // A null context or a null name yields -2028.
    EXPECT_EQ(SetCurrentTSLProfile(nullptr, "A"), -2028);
    EXPECT_EQ(SetCurrentTSLProfile(this, nullptr), -2028);
}

TEST_F(ProfileReaders, ProcessesReadingAVersionOneDocumentAtOnceAllSeeItConverted) {
    // Four processes find a version-1 document and read it over and over: the first read
    // under the lock converts it, every read answers from a whole document.
    WriteDoc("<TSLSystemProfiles Version=\"1\" CurrentProfile=\"A\">" +
             std::string(
                 "<TSLSystemProfile Name=\"A\"><TSLRepositoryData Value=\"D:\\a\\d\"/>"
                 "<QwirlCompressedSource Value=\"D:\\a\\q\"/><TSLGroupFolder "
                 "Value=\"D:\\a\\g\"/><TSLDataRoot Value=\"D:\\a\"/><TSLHistorianDataRoot "
                 "Value=\"D:\\a\\h\"/><TSLHistoryShare Value=\"D:\\a\\s\"/></TSLSystemProfile>") +
             "<TSLSystemProfile Name=\"B\"><TSLRepositoryData Value=\"D:\\b\\d\"/>"
             "<QwirlCompressedSource Value=\"D:\\b\\q\"/><TSLGroupFolder Value=\"D:\\b\\g\"/>"
             "<TSLDataRoot Value=\"D:\\b\"/><TSLHistorianDataRoot Value=\"D:\\b\\h\"/>"
             "<TSLHistoryShare Value=\"D:\\b\\s\"/></TSLSystemProfile></TSLSystemProfiles>");
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        // Each child runs its own read loop. A failed fork stops the test before more children are
        // made.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            {
                // The inner block ends ComScope before _exit, which runs no destructors.
                tsl::ComScope com;
                for (int round = 0; round < 15; ++round) {
                    TSLProfileList list{};
                    // Every round must list both profiles with A active. Seeing that from the
                    // first round on means the child never sees a half-converted file.
                    if (GetListOfTSLProfiles(&list) != 0 || list.Count != 2 ||
                        list.ActiveIndex != 0) {
                        ++failures;
                    }
                    FreeListOfTSLProfiles(&list);
                    TSLProfile p{};
                    std::strcpy(p.Name, "B");
                    // The converted profile B must report three tasks on every round.
                    if (tsl::GetTSLProfileBaseOrShared(1, 0, &p) != 0 || p.TaskCount != 3)
                        ++failures;
                    FreeTSLProfile(&p);
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Streams the raw status when a child was killed or failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto doc = LoadDoc();
    // After all children finish, the file itself is version 2 and still has two profiles.
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Version"), "2");
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile"), 2);
}

TEST_F(ProfileReaders, ConcurrentFirstReadsCreateOneDocument) {
    // Eight threads find no document at once: the lock lets one create it, and every reader
    // sees the same single profile.
    std::vector<std::thread> threads;
    std::vector<int> results(8, -1);
    for (int i = 0; i < 8; ++i) {
        // i is captured by value and results by reference. Each thread writes only its own slot,
        // so no lock is needed.
        threads.emplace_back([i, &results] {
            tsl::ComScope com;
            TSLProfileList list{};
            TSLProfileStatus rc = GetListOfTSLProfiles(&list);
            // Success stores the count and failure stores the status code, so a failed thread
            // shows its code in the check below.
            results[i] = rc == 0 ? list.Count : rc;
            FreeListOfTSLProfiles(&list);
        });
    }
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 1);
    auto doc = LoadDoc();
    // Eight readers must have left exactly one profile in the document.
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile"), 1);
}

}  // namespace
