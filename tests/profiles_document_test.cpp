// Opening the profiles document inside the lock: every open reflects the file as it stands at
// that moment (another writer's edit between two opens is seen; a version-1 file is converted
// and the converted document is what the caller gets), and the document handed out is the
// caller's own, so that an edit to it reaches neither the file nor the next open.
#include "profile/core/profiles_document.h"

#include <string>

#include "profile/core/profile_lock.h"
#include "support/profile_host.h"

namespace {

using tsctest::ProfileHost;

std::string V2Doc(const std::string& current) {
    return "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" "
           "SharedDirectory=\"\" CurrentProfile=\"" +
           current + "\"><KestrelSystemProfile Name=\"" + current +
           "\" LastUpdate=\"5\"><Locations><Location Name=\"TSLDataRoot\" Value=\"D:\\" + current +
           "\"/></Locations></KestrelSystemProfile></KestrelSystemProfiles>\n";
}

std::string V1Doc(const std::string& current) {
    return "<?xml version=\"1.0\"?>\n<TSLSystemProfiles Version=\"1\" CurrentProfile=\"" + current +
           "\"><TSLSystemProfile Name=\"" + current +
           "\"><TSLRepositoryData Value=\"D:\\v1\\dat\"/><QwirlCompressedSource "
           "Value=\"D:\\v1\\sql\"/><TSLGroupFolder Value=\"D:\\v1\\grp\"/><TSLDataRoot "
           "Value=\"D:\\v1\"/><TSLHistorianDataRoot Value=\"D:\\v1\\tsh\"/><TSLHistoryShare "
           "Value=\"D:\\v1\\arcs\"/></TSLSystemProfile></TSLSystemProfiles>\n";
}

class ProfilesDocumentOpening : public ProfileHost {
  protected:
    // Opens the document under the lock; the root's name and CurrentProfile.
    void Open(std::string& root_name, std::string& current, tsl::ProfilesDocument& doc) {
        tsl::ProfileLockGuard lock(tsl::kHolderGetListOfTSLProfiles);
        ASSERT_EQ(tsl::OpenProfilesDocument("test", kDocPath, {-2108, -2109}, doc), 0);
        ASSERT_TRUE(doc.root);
        doc.root.get_nodeName(root_name);
        current = Text(doc.root, "@CurrentProfile");
    }
};

TEST_F(ProfilesDocumentOpening, EachOpenSeesTheFileAsItStandsThen) {
    struct Step {
        const char* what;
        std::string xml;  // written by another writer before the open
        const char* current;
    } steps[] = {
        {"version 2", V2Doc("P"), "P"},
        {"edited to another active profile", V2Doc("Q"), "Q"},
        {"replaced by a version-1 file", V1Doc("A"), "A"},
        {"version 2 again", V2Doc("P"), "P"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        WriteDoc(s.xml);
        tsl::ProfilesDocument doc;
        std::string root, current;
        Open(root, current, doc);
        EXPECT_EQ(root, "KestrelSystemProfiles");
        EXPECT_EQ(current, s.current);
        EXPECT_EQ(Count(doc.root, "KestrelSystemProfile/Locations/Location[@Name='TSLDataRoot']"),
                  1);
    }
    // The conversion was saved: the file itself is version 2 now.
    WriteDoc(V1Doc("B"));
    {
        tsl::ProfilesDocument doc;
        std::string root, current;
        Open(root, current, doc);
        EXPECT_EQ(current, "B");
    }
    host::dom::Document saved = LoadDoc();
    EXPECT_EQ(Text(saved, "/KestrelSystemProfiles/@Version"), "2");
    EXPECT_EQ(Text(saved, "/KestrelSystemProfiles/@CurrentProfile"), "B");
}

TEST_F(ProfilesDocumentOpening, AnEditedDocumentStaysWithItsHolder) {
    WriteDoc(V2Doc("P"));
    const std::string before = ReadDoc();
    {
        tsl::ProfilesDocument doc;
        std::string root, current;
        Open(root, current, doc);
        ASSERT_EQ(doc.root.setAttribute("CurrentProfile", host::dom::Variant("Edited")), S_OK);
    }
    EXPECT_EQ(ReadDoc(), before);
    tsl::ProfilesDocument doc;
    std::string root, current;
    Open(root, current, doc);
    EXPECT_EQ(current, "P");
}

}  // namespace
