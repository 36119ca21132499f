// Storing a profile: the document it writes, the validation of the record, duplicate data
// roots, the running-server guard, and failures that must leave the file as it was.
#include "profile/maintenance/store_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "support/profile_host.h"
#include "support/profile_records.h"

namespace tsctest {
namespace {

class StoreProfileTest : public ProfileHost {
  protected:
    // Stores a fresh profile `name` with locations below base; its status.
    TSLProfileStatus Store(const std::string& name, const std::string& base, int active = 0) {
        ProfileRecord r;
        FillProfile(r.get(), name, base);
        r->ActiveRequested = active;
        return SetTSLProfile(r.get());
    }
    // The document is reloaded on every call, so each read reflects the latest store.
    std::string Attr(const std::string& xpath) { return Text(LoadDoc(), xpath); }
};

TEST_F(StoreProfileTest, FirstStoreCreatesTheDocumentWithJustThatProfile) {
    ASSERT_FALSE(file_exists(DocFile()));
    // The stamp is taken in whole seconds before the store, so LastUpdate, written during the
    // store, cannot be smaller.
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    ASSERT_EQ(Store("P1", "C:\\Data\\P1"), 0);
    host::dom::Document doc = LoadDoc();
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Product"), "TSL");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Version"), "2");
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@CurrentProfile"), "<none>");
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile"), 1);
    const long stamp = std::atol(Text(doc, "//KestrelSystemProfile/@LastUpdate").c_str());
    EXPECT_GE(stamp, before);
    // The seven locations in their fixed order.
    const char* order[] = {"TSLRepositoryData", "QwirlCompressedSource", "VireoDataRoot",
                           "TSLGroupFolder",    "TSLDataRoot",           "TSLHistorianDataRoot",
                           "TSLHistoryShare"};
    ASSERT_EQ(Count(doc, "//Location"), 7);
    // XPath positions start at 1, hence i + 1.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(Text(doc, "//Location[" + std::to_string(i + 1) + "]/@Name"), order[i]);
    EXPECT_EQ(Text(doc, "//Location[@Name='TSLDataRoot']/@Value"), "C:\\Data\\P1");
    // FillProfile's default record gives two tasks; the restore test below passes 3 and expects
    // three.
    EXPECT_EQ(Count(doc, "//TSLTasks/TSLTask"), 2);
    EXPECT_GE(Count(doc, "//TSLDatabaseProperties/TSLDatabaseProperty"), 1);
    // A new profile gets the clock task's snapshot in its own group folder.
    std::string xml = ReadDoc();
    EXPECT_NE(xml.find("C:\\Data\\P1\\group\\Tessel.snp"), std::string::npos) << xml;
    // The profile's directories were made, the interface server's subdirectories included.
    EXPECT_TRUE(file_exists(host.at("drives/c/Data/P1/tsc/tsh/arcs")));
    EXPECT_TRUE(file_exists(host.at("drives/c/Data/P1/Vireo/io")));
}

TEST_F(StoreProfileTest, ActiveRequestedWritesCurrentProfileInTheCallersCase) {
    ASSERT_EQ(Store("First", "C:\\Data\\A"), 0);
    ASSERT_EQ(Store("Second", "C:\\Data\\B", 1), 0);
    EXPECT_EQ(Attr("/KestrelSystemProfiles/@CurrentProfile"), "Second");
    // Making an existing profile active in another letter case writes that case.
    ASSERT_EQ(Store("FIRST", "C:\\Data\\A", 1), 0);
    EXPECT_EQ(Attr("/KestrelSystemProfiles/@CurrentProfile"), "FIRST");
    EXPECT_EQ(Attr("//KestrelSystemProfile[1]/@Name"), "First");
}

TEST_F(StoreProfileTest, RestoreKeepsTheStoredNameAndRebuildsTheThreeChildrenLast) {
    ASSERT_EQ(Store("Base", "C:\\Data\\Base"), 0);
    // Another writer's extra attribute and child element stay untouched.
    std::string xml = ReadDoc();
    // The XML text is edited directly to add an attribute and a Notes child ahead of Locations.
    // Afterwards Notes must come first, because the three rebuilt children are appended after
    // whatever else the element holds.
    const std::string open = "<KestrelSystemProfile Name=\"Base\"";
    size_t at = xml.find(open);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.insert(at + open.size(), " Extra=\"x\"");
    at = xml.find("<Locations>", at);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.insert(at, "<Notes Text=\"kept\"/>");
    WriteDoc(xml);

    ProfileRecord r;
    // The name and data root differ from the stored ones only in case, and three tasks are asked
    // for.
    FillProfile(r.get(), "BASE", "c:\\data\\base", 3);
    TSCTEST_SET(r->QwirlCompressedSource, "C:\\Data\\Base\\other");
    ASSERT_EQ(SetTSLProfile(r.get()), 0);

    host::dom::Document doc = LoadDoc();
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile"), 1);
    EXPECT_EQ(Text(doc, "//KestrelSystemProfile/@Name"), "Base");
    EXPECT_EQ(Text(doc, "//KestrelSystemProfile/@Extra"), "x");
    EXPECT_EQ(Text(doc, "//KestrelSystemProfile/Notes/@Text"), "kept");
    // Four children means the old Locations, TSLDatabaseProperties and TSLTasks were replaced, not
    // kept alongside the new ones.
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile/*"), 4);
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile/*[1][self::Notes]"), 1);
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile/*[2][self::Locations]"), 1);
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile/*[3][self::TSLDatabaseProperties]"), 1);
    EXPECT_EQ(Count(doc, "//KestrelSystemProfile/*[4][self::TSLTasks]"), 1);
    EXPECT_EQ(Count(doc, "//Location"), 7);
    EXPECT_EQ(Text(doc, "//Location[@Name='QwirlCompressedSource']/@Value"),
              "C:\\Data\\Base\\other");
    EXPECT_EQ(Count(doc, "//TSLTask"), 3);
    // The existing profile's clock task is written as given.
    EXPECT_NE(ReadDoc().find("C:\\old\\Tessel.snp"), std::string::npos);
}

// Record checks, before the file is looked at.
TEST_F(StoreProfileTest, ValidationRefusesIncompleteRecords) {
    ASSERT_EQ(Store("Kept", "C:\\Data\\Kept"), 0);
    // The snapshot taken after a successful store lets each refused case prove that the file
    // stayed byte for byte the same.
    const std::string before = ReadDoc();
    struct Case {
        const char* what;
        void (*change)(TSLProfile*);
        TSLProfileStatus expected;
    };
    // Each check has its own status: -2224 for a name that is missing or unterminated, -2139 for a
    // control character, -2225 for any location problem, -2227 for tasks, and -2230 for the access
    // list.
    const Case cases[] = {
        {"empty name", [](TSLProfile* p) { p->Name[0] = '\0'; }, -2224},
        {"unterminated name", [](TSLProfile* p) { std::memset(p->Name, 'n', sizeof p->Name); },
         -2224},
        {"control character in the name", [](TSLProfile* p) { std::strcpy(p->Name, "tab\there"); },
         -2139},
        {"empty data root", [](TSLProfile* p) { p->TSLDataRoot[0] = '\0'; }, -2225},
        {"empty vireo root", [](TSLProfile* p) { p->VireoDataRoot[0] = '\0'; }, -2225},
        {"unterminated location",
         [](TSLProfile* p) { std::memset(p->TSLGroupFolder, 'g', sizeof p->TSLGroupFolder); },
         -2225},
        {"no history share and no historian root",
         [](TSLProfile* p) { p->TSLHistoryShare[0] = p->TSLHistorianDataRoot[0] = '\0'; }, -2225},
        {"derived history share too long",
         [](TSLProfile* p) {
             p->TSLHistoryShare[0] = '\0';
             // The derived share is the historian root plus "\arcs": 1019 + 5 = 1024 characters,
             // which this case expects to be too long.
             std::memset(p->TSLHistorianDataRoot, 'h', 1019);
             p->TSLHistorianDataRoot[1019] = '\0';
         },
         -2225},
        {"task count 0", [](TSLProfile* p) { p->TaskCount = 0; }, -2227},
        {"negative task count", [](TSLProfile* p) { p->TaskCount = -1; }, -2227},
        {"no task array",
         [](TSLProfile* p) {
             // The array is released and nulled, which leaves a positive TaskCount with no tasks
             // to read.
             std::free(p->Tasks);
             p->Tasks = nullptr;
         },
         -2227},
        {"access list too short to read back",
         [](TSLProfile* p) {
             // Four zero bytes with a matching length make an access list that cannot be read
             // back.
             p->DBProperties.ACL.ACLBytes = static_cast<unsigned char*>(std::calloc(4, 1));
             p->DBProperties.ACL.ACLLength = 4;
         },
         -2230},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh, valid record, so only the one change made by that case
        // can cause the refusal.
        ProfileRecord r;
        FillProfile(r.get(), "New", "C:\\Data\\New");
        c.change(r.get());
        EXPECT_EQ(SetTSLProfile(r.get()), c.expected) << c.what;
        EXPECT_EQ(ReadDoc(), before) << c.what;
    }
    EXPECT_EQ(SetTSLProfile(nullptr), -2000);
}

TEST_F(StoreProfileTest, EmptyHistoryShareIsDerivedInTheCallersRecord) {
    ProfileRecord r;
    FillProfile(r.get(), "H", "C:\\Data\\H");
    TSCTEST_SET(r->TSLHistorianDataRoot, "C:\\h");
    r->TSLHistoryShare[0] = '\0';
    ASSERT_EQ(SetTSLProfile(r.get()), 0);
    // The derived share is written back into the caller's record as well as into the document.
    EXPECT_STREQ(r->TSLHistoryShare, "C:\\h\\arcs");
    EXPECT_EQ(Attr("//Location[@Name='TSLHistoryShare']/@Value"), "C:\\h\\arcs");

    // Also when the store then fails.
    FillProfile(r.get(), "H2", "C:\\Data\\H2");
    TSCTEST_SET(r->TSLHistorianDataRoot, "C:\\h2");
    r->TSLHistoryShare[0] = '\0';
    r->TaskCount = 0;
    // The share is still derived on this failing store, so derivation runs before the task count
    // check.
    EXPECT_EQ(SetTSLProfile(r.get()), -2227);
    EXPECT_STREQ(r->TSLHistoryShare, "C:\\h2\\arcs");

    // Neither set: a backslash and arcs.
    FillProfile(r.get(), "H3", "C:\\Data\\H3");
    // With both fields empty, derivation yields "\arcs" alone, and the validation then refuses the
    // record with -2225, as the table above also expects.
    r->TSLHistoryShare[0] = r->TSLHistorianDataRoot[0] = '\0';
    EXPECT_EQ(SetTSLProfile(r.get()), -2225);
    EXPECT_STREQ(r->TSLHistoryShare, "\\arcs");
}

TEST_F(StoreProfileTest, DuplicateDataRootsAreRefusedAndTheFileStaysByteForByte) {
    ASSERT_EQ(Store("One", "C:\\Data\\Shared"), 0);
    ASSERT_EQ(Store("Two", "C:\\Data\\Two"), 0);
    const std::string before = ReadDoc();
    // Data roots are compared without regard to case.
    EXPECT_EQ(Store("Three", "c:\\DATA\\shared"), -2275);
    EXPECT_EQ(Store("Two", "C:\\Data\\SHARED"), -2275);  // an existing profile, too
    EXPECT_EQ(ReadDoc(), before);
    // No sql directory was made, so the clash is found before any directories are created.
    EXPECT_FALSE(file_exists(host.at("drives/c/DATA/shared/sql")));
    // A profile is never compared with itself.
    EXPECT_EQ(Store("ONE", "C:\\Data\\Shared"), 0);

    // A stored profile whose data root cannot be read never clashes.
    std::string xml = ReadDoc();
    size_t at = xml.find("</KestrelSystemProfiles>");
    ASSERT_NE(at, std::string::npos) << xml;
    // The added profile has no Locations at all, so it has no data root that could be read.
    xml.insert(at, "<KestrelSystemProfile Name=\"Broken\"/>");
    WriteDoc(xml);
    EXPECT_EQ(Store("Four", "C:\\Data\\Four"), 0);
}

// Each failure has its own status: -2329 when directories cannot be made, -2051 for another
// product's document, -2056 for text that is not XML, and -2151 when the save fails. After every
// one the file must match what was there before.
TEST_F(StoreProfileTest, FailingStoresLeaveTheFileUnchanged) {
    ASSERT_EQ(Store("A", "C:\\Data\\A"), 0);
    const std::string before = ReadDoc();

    // A location that names an existing file: the directories cannot be made.
    write_file(host.at("drives/c/Blocked"), "file");
    ProfileRecord r;
    FillProfile(r.get(), "B", "C:\\Data\\B");
    TSCTEST_SET(r->QwirlCompressedSource, "C:\\Blocked");
    EXPECT_EQ(SetTSLProfile(r.get()), -2329);
    EXPECT_EQ(ReadDoc(), before);

    // The document of another product.
    std::string other = before;
    size_t at = other.find("Product=\"TSL\"");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of Product="TSL", the text being replaced.
    other.replace(at, 13, "Product=\"XYZ\"");
    WriteDoc(other);
    EXPECT_EQ(Store("C", "C:\\Data\\C"), -2051);
    EXPECT_EQ(ReadDoc(), other);

    // A file that is no XML.
    WriteDoc("<KestrelSystemProfiles");
    EXPECT_EQ(Store("C", "C:\\Data\\C"), -2056);  // the upgrade check cannot load it
    EXPECT_EQ(ReadDoc(), "<KestrelSystemProfiles");

    // A save that cannot replace the file (read-only).
    WriteDoc(before);
    // Mode 0444 makes the document read-only, so the final save cannot replace it.
    ASSERT_EQ(::chmod(DocFile().c_str(), 0444), 0);
    EXPECT_EQ(Store("D", "C:\\Data\\D"), -2151);
    EXPECT_EQ(ReadDoc(), before);
}

TEST_F(StoreProfileTest, TheActiveProfileIsGuardedWhileTheServerRuns) {
    ASSERT_EQ(Store("Live", "C:\\Data\\Live", 1), 0);
    ASSERT_EQ(Store("Spare", "C:\\Data\\Spare"), 0);
    EXPECT_EQ(CanIUpdateActiveTSLProfile(), 1);
    EXPECT_EQ(tsl::DatabaseServerMarkerName(), kServerMarker);
    {
        // The child runs `tessel host hold` on the server marker. The first line it prints shows
        // that the marker is held, and closing its stdin ends it and releases the marker.
        Child server({TESSEL_BIN, "host", "hold", kServerMarker});
        std::string line;
        ASSERT_TRUE(server.read_line(line)) << "marker not held";
        EXPECT_EQ(tsl::IsTSLRunning(), 1);
        EXPECT_EQ(CanIUpdateActiveTSLProfile(), 0);
        const std::string before = ReadDoc();
        // While the marker is held, -2254 is returned for a store that touches the active profile
        // in any case, or that would make a profile active, whether it exists or is new.
        EXPECT_EQ(Store("live", "C:\\Data\\Live"), -2254);       // the active one, any case
        EXPECT_EQ(Store("Spare", "C:\\Data\\Spare", 1), -2254);  // about to become active
        EXPECT_EQ(Store("New", "C:\\Data\\New", 1), -2254);
        EXPECT_EQ(ReadDoc(), before);
        EXPECT_EQ(Store("Spare", "C:\\Data\\Spare"), 0);  // any other profile may change
        server.close_stdin();
        server.wait();
    }
    EXPECT_EQ(CanIUpdateActiveTSLProfile(), 1);
    EXPECT_EQ(Store("Live", "C:\\Data\\Live"), 0);
}

TEST_F(StoreProfileTest, GroupIdComesFromTheGroupsKey) {
    char id[32] = "unchanged";
    ASSERT_EQ(tsl::GetTSLGroupId(id), 0);
    // With the group key present but no GroupId value, the id comes out as "200", the same number
    // as in the key name group200.
    EXPECT_STREQ(id, "200");  // no GroupId value
    Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200]\n\"GroupId\"=\"7\"\n");
    ASSERT_EQ(tsl::GetTSLGroupId(id), 0);
    EXPECT_STREQ(id, "7");
    // The marker name embeds the group id, so a different id moves which marker counts as the
    // running server.
    EXPECT_EQ(tsl::DatabaseServerMarkerName(), "Global\\Tessel_7/Database/DatabaseSharedMemory");
    {
        Child server(
            {TESSEL_BIN, "host", "hold", "Global\\Tessel_7/Database/DatabaseSharedMemory"});
        std::string line;
        ASSERT_TRUE(server.read_line(line));
        EXPECT_EQ(tsl::IsTSLRunning(), 1);
    }
    // A null buffer is refused with its own status, -2252.
    EXPECT_EQ(tsl::GetTSLGroupId(nullptr), -2252);

    // Without the group's key: -2253, the buffer untouched, and the test uses group id 200.
    ASSERT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Tessel\\17.0\\group200"),
              ERROR_SUCCESS);
    std::strcpy(id, "unchanged");
    EXPECT_EQ(tsl::GetTSLGroupId(id), -2253);
    EXPECT_STREQ(id, "unchanged");
    // After the failed lookup the marker name falls back to kServerMarker, the one built on group
    // id 200.
    EXPECT_EQ(tsl::DatabaseServerMarkerName(), kServerMarker);
}

TEST_F(StoreProfileTest, AVersionOneDocumentIsConvertedBeforeTheStore) {
    // A version 1 document has a TSLSystemProfiles root and one element for each location. The
    // store converts it to version 2 before doing anything else.
    WriteDoc(
        "<?xml version=\"1.0\"?>\n<TSLSystemProfiles Version=\"1\" CurrentProfile=\"Old\">"
        "<TSLSystemProfile Name=\"Old\">"
        "<TSLRepositoryData Value=\"C:\\Old\\dat\"/><QwirlCompressedSource Value=\"C:\\Old\\q\"/>"
        "<TSLGroupFolder Value=\"C:\\Old\\g\"/><TSLDataRoot Value=\"C:\\Old\"/>"
        "<TSLHistorianDataRoot Value=\"C:\\Old\\h\"/><TSLHistoryShare Value=\"C:\\Old\\s\"/>"
        "</TSLSystemProfile></TSLSystemProfiles>\n");
    // "c:\old" matches the converted profile's TSLDataRoot "C:\Old" without regard to case, so the
    // clash check runs on the converted document.
    EXPECT_EQ(Store("Clash", "c:\\old"), -2275);  // compared with the converted profile
    ASSERT_EQ(Store("New", "C:\\Data\\New"), 0);
    host::dom::Document doc = LoadDoc();
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@Version"), "2");
    // The conversion keeps CurrentProfile and the old profile's place, and the new profile is
    // appended after it.
    EXPECT_EQ(Text(doc, "/KestrelSystemProfiles/@CurrentProfile"), "Old");
    EXPECT_EQ(Text(doc, "//KestrelSystemProfile[1]/@Name"), "Old");
    EXPECT_EQ(Text(doc, "//KestrelSystemProfile[2]/@Name"), "New");
}

TEST_F(StoreProfileTest, StoreWithoutTheLockKeepsItsOwnChecks) {
    ProfileRecord r;
    FillProfile(r.get(), "X", "C:\\Data\\X");
    // The variant without the lock takes the document path explicitly, and a null path or a null
    // record each returns -2028.
    EXPECT_EQ(tsl::SetTSLProfileNoLock(nullptr, r.get()), -2028);
    EXPECT_EQ(tsl::SetTSLProfileNoLock(kDocPath, nullptr), -2028);
    EXPECT_EQ(tsl::SetTSLProfileNoLock(kDocPath, r.get()), 0);
    EXPECT_EQ(Count(LoadDoc(), "//KestrelSystemProfile"), 1);
}

}  // namespace
}  // namespace tsctest
