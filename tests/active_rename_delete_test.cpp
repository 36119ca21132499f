// Making a profile active, renaming and deleting profiles, deleting the document file: the
// letter-case rules, the running-server guard, and failures that leave the file unchanged.
#include <sys/stat.h>

#include <string>

#include "support/profile_host.h"
#include "support/profile_records.h"

namespace tsctest {
namespace {

// A document with the active profile Alpha and two more.
const char* kDocument =
    "<?xml version=\"1.0\"?>\n"
    "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" SharedDirectory=\"\" "
    "CurrentProfile=\"Alpha\">"
    "<KestrelSystemProfile Name=\"Alpha\" LastUpdate=\"1\"><Locations>"
    "<Location Name=\"TSLDataRoot\" Value=\"C:\\A\"/></Locations></KestrelSystemProfile>"
    "<KestrelSystemProfile Name=\"Profile2\" LastUpdate=\"2\"><Locations>"
    "<Location Name=\"TSLDataRoot\" Value=\"C:\\P2\"/></Locations></KestrelSystemProfile>"
    "<KestrelSystemProfile Name=\"b\" LastUpdate=\"3\"><Locations>"
    "<Location Name=\"TSLDataRoot\" Value=\"C:\\B\"/></Locations></KestrelSystemProfile>"
    "</KestrelSystemProfiles>\n";

class ActiveRenameDeleteTest : public ProfileHost {
  protected:
    void SetUp() override {
        ProfileHost::SetUp();
        WriteDoc(kDocument);
    }
    std::string Current() { return Text(LoadDoc(), "/KestrelSystemProfiles/@CurrentProfile"); }
    std::string Names() {
        host::dom::Document doc = LoadDoc();
        host::dom::NodeList list;
        doc.selectNodes("//KestrelSystemProfile/@Name", list);
        std::string names;
        host::dom::Node node;
        while (list.nextNode(node) == S_OK) {
            std::string text;
            node.get_text(text);
            names += (names.empty() ? "" : ",") + text;
        }
        return names;
    }
    // The server's marker, held for the life of the returned child.
    std::unique_ptr<Child> HoldServer() {
        auto server = std::make_unique<Child>(
            std::vector<std::string>{TESSEL_BIN, "host", "hold", kServerMarker});
        std::string line;
        EXPECT_TRUE(server->read_line(line)) << "marker not held";
        return server;
    }
};

const std::string k127(127, 'x');
const std::string k128(128, 'x');

TEST_F(ActiveRenameDeleteTest, SetActive) {
    struct Case {
        std::string name;
        TSLProfileStatus expected;
        std::string current;  // CurrentProfile afterwards
        bool unchanged;       // the file is not rewritten
    };
    const Case cases[] = {
        {"", -2099, "Alpha", true},
        {k128, -2215, "Alpha", true},
        {"Nobody", -2157, "Alpha", true},
        {"ALPHA", 0, "Alpha", true},         // already active, in any case
        {"profile2", 0, "profile2", false},  // the caller's letter case is written
        {"PROFILE2", 0, "profile2", true},
        {"B", 0, "B", false},
    };
    for (const Case& c : cases) {
        const std::string before = ReadDoc();
        EXPECT_EQ(SetActiveTSLProfile(c.name.c_str()), c.expected) << c.name;
        EXPECT_EQ(Current(), c.current) << c.name;
        if (c.unchanged) {
            EXPECT_EQ(ReadDoc(), before) << c.name;
        }
    }
    EXPECT_EQ(SetActiveTSLProfile(nullptr), -2099);
    EXPECT_EQ(Names(), "Alpha,Profile2,b");
}

TEST_F(ActiveRenameDeleteTest, SetActiveIsRefusedWhileTheServerRunsBeforeTheNameIsLookedAt) {
    const std::string before = ReadDoc();
    {
        auto server = HoldServer();
        EXPECT_EQ(SetActiveTSLProfile("Profile2"), -2255);
        EXPECT_EQ(SetActiveTSLProfile(""), -2255);
        EXPECT_EQ(SetActiveTSLProfile("Alpha"), -2255);
        EXPECT_EQ(ReadDoc(), before);
        // Rename and delete of other profiles are allowed meanwhile.
        EXPECT_EQ(RenameTSLProfile("Alpha", "Main"), 0);
        EXPECT_EQ(DeleteTSLProfile("b"), 0);
    }
    EXPECT_EQ(Current(), "Main");
    EXPECT_EQ(SetActiveTSLProfile("Profile2"), 0);
}

TEST_F(ActiveRenameDeleteTest, Rename) {
    struct Case {
        std::string from, to;
        TSLProfileStatus expected;
    };
    const Case cases[] = {
        {"", "x", -2102},           {"x", "", -2102},          {k128, "x", -2216},
        {"Alpha", k128, -2216},     {"Alpha", "alpha", -2164},  // a change of letter case only
        {"Alpha", "B", -2164},  // the name of another profile in any case
        {"Nobody", "Fresh", -2165},
    };
    const std::string before = ReadDoc();
    for (const Case& c : cases) {
        EXPECT_EQ(RenameTSLProfile(c.from.c_str(), c.to.c_str()), c.expected)
            << c.from << " -> " << c.to;
        EXPECT_EQ(ReadDoc(), before) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(RenameTSLProfile(nullptr, "x"), -2102);

    // The active profile, named in the stored case of CurrentProfile: it follows.
    EXPECT_EQ(RenameTSLProfile("Alpha", "Main"), 0);
    EXPECT_EQ(Names(), "Main,Profile2,b");
    EXPECT_EQ(Current(), "Main");
    // Named in another case: the profile is renamed, CurrentProfile stays.
    EXPECT_EQ(RenameTSLProfile("MAIN", "First"), 0);
    EXPECT_EQ(Names(), "First,Profile2,b");
    EXPECT_EQ(Current(), "Main");
    // CurrentProfile now names no profile; making it active again still answers 0.
    EXPECT_EQ(SetActiveTSLProfile("main"), 0);
    EXPECT_EQ(RenameTSLProfile("profile2", k127.c_str()), 0);
    EXPECT_EQ(Names(), "First," + k127 + ",b");
}

TEST_F(ActiveRenameDeleteTest, Delete) {
    struct Case {
        std::string name;
        TSLProfileStatus expected;
    };
    const Case cases[] = {
        {"", -2105},      {k128, -2217},     {k127, -2174},  // accepted, but no such profile
        {"alpha", -2171}, {"Nobody", -2174},
    };
    const std::string before = ReadDoc();
    for (const Case& c : cases) {
        EXPECT_EQ(DeleteTSLProfile(c.name.c_str()), c.expected) << c.name;
        EXPECT_EQ(ReadDoc(), before) << c.name;
    }
    EXPECT_EQ(DeleteTSLProfile(nullptr), -2105);
    EXPECT_EQ(DeleteTSLProfile("PROFILE2"), 0);
    EXPECT_EQ(Names(), "Alpha,b");
    EXPECT_EQ(Current(), "Alpha");
}

TEST_F(ActiveRenameDeleteTest, WithoutADocumentNothingIsCreated) {
    ASSERT_EQ(::unlink(DocFile().c_str()), 0);
    EXPECT_EQ(SetActiveTSLProfile("Alpha"), -2100);
    EXPECT_EQ(RenameTSLProfile("Alpha", "Beta"), -2103);
    EXPECT_EQ(DeleteTSLProfile("b"), -2106);
    EXPECT_FALSE(file_exists(DocFile()));
    EXPECT_EQ(DeleteTSLProfileFile(), 0);
}

TEST_F(ActiveRenameDeleteTest, OpeningFailuresCarryEachOperationsCodes) {
    struct Doc {
        const char* what;
        std::string xml;
        TSLProfileStatus active, rename, remove;
    };
    const Doc docs[] = {
        {"another product",
         "<KestrelSystemProfiles Product=\"XYZ\" Version=\"2\" CurrentProfile=\"Alpha\">"
         "<KestrelSystemProfile Name=\"Alpha\"/><KestrelSystemProfile Name=\"b\"/>"
         "</KestrelSystemProfiles>",
         -2051, -2051, -2051},
        {"no profiles",
         "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" CurrentProfile=\"Alpha\"/>", 0,
         -2163, -2173},
        {"no version", "<KestrelSystemProfiles Product=\"TSL\" CurrentProfile=\"Alpha\"/>", -2058,
         -2058, -2058},
    };
    for (const Doc& d : docs) {
        WriteDoc(d.xml);
        EXPECT_EQ(SetActiveTSLProfile("alpha"), d.active) << d.what;
        EXPECT_EQ(RenameTSLProfile("b", "c"), d.rename) << d.what;
        EXPECT_EQ(DeleteTSLProfile("b"), d.remove) << d.what;
        EXPECT_EQ(ReadDoc(), d.xml) << d.what;
    }
    // An active profile that names none: activating another one finds an empty list.
    WriteDoc("<KestrelSystemProfiles Product=\"TSL\" Version=\"2\"/>");
    EXPECT_EQ(SetActiveTSLProfile("b"), -2156);
    // A document that cannot be saved (read-only file).
    WriteDoc(kDocument);
    ASSERT_EQ(::chmod(DocFile().c_str(), 0444), 0);
    EXPECT_EQ(SetActiveTSLProfile("b"), -2159);
    EXPECT_EQ(RenameTSLProfile("b", "c"), -2168);
    EXPECT_EQ(DeleteTSLProfile("b"), -2175);
    EXPECT_EQ(ReadDoc(), kDocument);
}

TEST_F(ActiveRenameDeleteTest, DeleteTheFileEvenWhenReadOnly) {
    ASSERT_EQ(::chmod(DocFile().c_str(), 0444), 0);
    EXPECT_EQ(DeleteTSLProfileFile(), 0);
    EXPECT_FALSE(file_exists(DocFile()));
    EXPECT_EQ(DeleteTSLProfileFile(), 0);
}

TEST_F(ActiveRenameDeleteTest, SaveOneIsDeprecated) {
    EXPECT_EQ(SaveOneTSLProfile(nullptr, nullptr), -2177);
    EXPECT_EQ(ReadDoc(), kDocument);
}

}  // namespace
}  // namespace tsctest
