// Capturing the registry into the active profile: the two locations from the arguments, the
// database properties and tasks from the registry, and failures that leave the file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/profile_host.h"

namespace tsctest {
namespace {

// The active profile Main (stale properties and tasks) and another profile Other.
std::string Document(const std::string& mainBody, const std::string& current = "Main",
                     const std::string& product = "TSL") {
    // The other profile comes first and carries AutoStart 9, so a save that touched the first
    // profile it met would show up in the last check of the first test. The active profile is
    // stored as "main" while CurrentProfile defaults to "Main", so the successful saves rely on
    // the name being matched without regard to case.
    return "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"" + product +
           "\" Version=\"2\" SharedDirectory=\"\" CurrentProfile=\"" + current +
           "\"><KestrelSystemProfile Name=\"Other\" LastUpdate=\"1\"><Locations>"
           "<Location Name=\"TSLGroupFolder\" Value=\"C:\\O\\g\"/></Locations>"
           "<TSLDatabaseProperties><TSLDatabaseProperty Name=\"AutoStart\" Value=\"9\"/>"
           "</TSLDatabaseProperties><TSLTasks/></KestrelSystemProfile>"
           "<KestrelSystemProfile Name=\"main\" LastUpdate=\"2\">" +
           mainBody + "</KestrelSystemProfile></KestrelSystemProfiles>\n";
}

// The history share is stored as \\srv\Hist; the second test passes \\SRV\hist, which differs from
// it only in case.
const std::string kLocations =
    "<Locations><Location Name=\"TSLGroupFolder\" Value=\"C:\\G\"/>"
    "<Location Name=\"TSLHistoryShare\" Value=\"\\\\srv\\Hist\"/></Locations>";
// AutoStart 9 is expected to become 1 after a save, and Stale to disappear, so a merge that kept
// old properties would fail.
const std::string kProperties =
    "<TSLDatabaseProperties><TSLDatabaseProperty Name=\"AutoStart\" Value=\"9\"/>"
    "<TSLDatabaseProperty Name=\"Stale\" Value=\"1\"/></TSLDatabaseProperties>";
// The one stale task, OLD, is expected to be replaced by the three registered tasks.
const std::string kTasks = "<TSLTasks><TSLTask Name=\"OLD\"/></TSLTasks>";

class CaptureRegistryTest : public ProfileHost {
  protected:
    // Reloads the file on every call and narrows the XPath to the profile named 'main', so each
    // assertion sees what the last save wrote.
    std::string Main(const std::string& xpath) {
        return Text(LoadDoc(), "//KestrelSystemProfile[@Name='main']" + xpath);
    }
    long MainCount(const std::string& xpath) {
        return Count(LoadDoc(), "//KestrelSystemProfile[@Name='main']" + xpath);
    }
};

TEST_F(CaptureRegistryTest, RefreshesPropertiesAndTasksOfTheActiveProfileOnly) {
    WriteDoc(Document(kLocations + kProperties + kTasks));
    // A null history share and an empty group folder both count as "no new value", so both
    // locations keep their stored values.
    ASSERT_EQ(SaveRegistryInfoToActiveTSLProfile(nullptr, ""), 0);
    // Locations untouched.
    EXPECT_EQ(Main("//Location[@Name='TSLGroupFolder']/@Value"), "C:\\G");
    EXPECT_EQ(Main("//Location[@Name='TSLHistoryShare']/@Value"), "\\\\srv\\Hist");
    // The registry's properties replace the old ones.
    EXPECT_EQ(MainCount("/TSLDatabaseProperties/TSLDatabaseProperty[@Name='Stale']"), 0);
    // MaximumPointCount is absent from kProperties, so this value can only have come from the
    // registry.
    EXPECT_EQ(Main("//TSLDatabaseProperty[@Name='MaximumPointCount']/@Value"), "66000");
    EXPECT_EQ(Main("//TSLDatabaseProperty[@Name='AutoStart']/@Value"), "1");
    // The registered tasks, in start order; the two children are now the last ones.
    ASSERT_EQ(MainCount("/TSLTasks/TSLTask"), 3);
    EXPECT_EQ(Main("/TSLTasks/TSLTask[1]/@Name"), "TSK_DBCLOCK");
    EXPECT_EQ(Main("/TSLTasks/TSLTask[2]/@Name"), "TSK_TSH_PRIME");
    EXPECT_EQ(Main("/TSLTasks/TSLTask[3]/@Name"), "TSK_ALARM");
    // Positions 2 and 3 hold only if the rebuilt elements follow Locations, with the properties
    // before the tasks.
    EXPECT_EQ(MainCount("/*[3][self::TSLTasks]"), 1);
    EXPECT_EQ(MainCount("/*[2][self::TSLDatabaseProperties]"), 1);
    // The other profile is left alone.
    EXPECT_EQ(Text(LoadDoc(), "//KestrelSystemProfile[@Name='Other']//TSLDatabaseProperty/@Value"),
              "9");
}

TEST_F(CaptureRegistryTest, ArgumentsRewriteTheTwoLocationsUnlessEqualIgnoringCase) {
    WriteDoc(Document(kLocations + kProperties + kTasks));
    // The first argument is the history share and the second is the group folder. The share is
    // equal ignoring case, so its stored spelling stays; the folder differs, so it is rewritten.
    ASSERT_EQ(SaveRegistryInfoToActiveTSLProfile("\\\\SRV\\hist", "D:\\NewGroup"), 0);
    EXPECT_EQ(Main("//Location[@Name='TSLHistoryShare']/@Value"), "\\\\srv\\Hist");
    EXPECT_EQ(Main("//Location[@Name='TSLGroupFolder']/@Value"), "D:\\NewGroup");
    // A null group folder keeps D:\NewGroup. The count of two shows that a changed share replaces
    // its Location rather than adding another.
    ASSERT_EQ(SaveRegistryInfoToActiveTSLProfile("\\\\other\\h", nullptr), 0);
    EXPECT_EQ(Main("//Location[@Name='TSLHistoryShare']/@Value"), "\\\\other\\h");
    EXPECT_EQ(MainCount("//Location"), 2);

    // A profile without a history share gets one.
    WriteDoc(Document("<Locations><Location Name=\"TSLGroupFolder\" Value=\"C:\\G\"/></Locations>" +
                      kProperties + kTasks));
    // The missing history share is appended after the existing Location; the empty group folder
    // keeps C:\G.
    ASSERT_EQ(SaveRegistryInfoToActiveTSLProfile("H:\\arcs", ""), 0);
    EXPECT_EQ(Main("/Locations/Location[2]/@Name"), "TSLHistoryShare");
    EXPECT_EQ(Main("/Locations/Location[2]/@Value"), "H:\\arcs");

    // A value that a reader could not take back is passed over.
    const std::string long_path(1024, 'p');
    // Both 1024-character values are dropped, yet the call still returns 0 and the values from the
    // previous save remain.
    ASSERT_EQ(SaveRegistryInfoToActiveTSLProfile(long_path.c_str(), long_path.c_str()), 0);
    EXPECT_EQ(Main("//Location[@Name='TSLGroupFolder']/@Value"), "C:\\G");
    EXPECT_EQ(Main("//Location[@Name='TSLHistoryShare']/@Value"), "H:\\arcs");
}

TEST_F(CaptureRegistryTest, FailuresLeaveTheFileUnchanged) {
    struct Case {
        const char* what;
        std::string xml;
        TSLProfileStatus expected;
    };
    // Each case breaks one thing in an otherwise valid document. The byte-for-byte comparison
    // afterwards means that a failing save must not rewrite the file at all.
    const Case cases[] = {
        {"no properties element", Document(kLocations + kTasks), -2265},
        {"no tasks element", Document(kLocations + kProperties), -2268},
        {"no location", Document("<Locations/>" + kProperties + kTasks), -2130},
        {"no such active profile", Document(kLocations + kProperties + kTasks, "Gone"), -2263},
        {"another product", Document(kLocations + kProperties + kTasks, "Main", "XYZ"), -2051},
        {"no active profile",
         "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\"><KestrelSystemProfile "
         "Name=\"A\"/></KestrelSystemProfiles>",
         -2260},
        {"no profiles",
         "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" CurrentProfile=\"A\"/>", -2262},
    };
    for (const Case& c : cases) {
        WriteDoc(c.xml);
        EXPECT_EQ(SaveRegistryInfoToActiveTSLProfile("X:\\h", "X:\\g"), c.expected) << c.what;
        EXPECT_EQ(ReadDoc(), c.xml) << c.what;
    }

    // No registered tasks in the registry.
    const std::string xml = Document(kLocations + kProperties + kTasks);
    WriteDoc(xml);
    // With the RegisteredTasks key gone, the registry has no tasks and the save fails with -2270
    // before it writes anything.
    ASSERT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE,
                                 "SOFTWARE\\Norvane\\Tessel\\17.0\\group200\\RegisteredTasks"),
              ERROR_SUCCESS);
    EXPECT_EQ(SaveRegistryInfoToActiveTSLProfile("X:\\h", "X:\\g"), -2270);
    EXPECT_EQ(ReadDoc(), xml);

    // A document that cannot be replaced.
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200\\RegisteredTasks\\T]\n"
        "\"\\\\EXE\"=\"t.exe\"\n\"external\"=\"FALSE\"\n\"order\"=\"1\"\n"
        "\"SkipDuringStartup\"=dword:00000000\n");
    // The Reg call above restores one registered task, so this save gets past the task check and
    // fails only when replacing the read-only file, with -2273.
    ASSERT_EQ(::chmod(DocFile().c_str(), 0444), 0);
    EXPECT_EQ(SaveRegistryInfoToActiveTSLProfile("X:\\h", "X:\\g"), -2273);
    EXPECT_EQ(ReadDoc(), xml);

    // No document at all: nothing is created.
    ASSERT_EQ(::unlink(DocFile().c_str()), 0);
    // Once the document is deleted, the save reports -2257 and the existence check shows it does
    // not create a new file.
    EXPECT_EQ(SaveRegistryInfoToActiveTSLProfile("X:\\h", "X:\\g"), -2257);
    EXPECT_FALSE(file_exists(DocFile()));
}

}  // namespace
}  // namespace tsctest
