// The profile call frame and the DOM helpers of the profiles document.
#include <cstring>
#include <stdexcept>

#include "platform/dom.h"
#include "profile/core/frame.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_lock.h"
#include "support/host_root.h"
#include "tsc_com.h"

namespace {

// Each test gets an initialised host and a holder record, so HolderCode can see the codes the
// frame stores.
class ProfileFrame : public tsctest::HostTest {
  protected:
    void SetUp() override {
        auto r = tsctest::run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    }
    // This is the holder code of the current lock owner, 0 when nobody holds the lock; the status
    // of the call is not checked.
    static uint32_t HolderCode() {
        uint32_t pid, tid, code, previous;
        GetTSLProfileLockInfo(&pid, &tid, &code, &previous);
        return code;
    }
};

TEST_F(ProfileFrame, BodyRunsUnderTheLockWithTheDocumentPath) {
    std::string seen;
    uint32_t code = 0;
    // The spec gives a name, the holder code used while the body runs (7 here) and a status code;
    // the body receives the document path and returns the frame's result.
    auto rc = tsl::RunProfileFrame({"Op", 7, -2098}, [&](const std::string& path) {
        seen = path;
        code = HolderCode();
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(HolderCode(), 0u);  // released
    // The path is in Windows form, with a backslash before the file name.
    EXPECT_NE(seen.find("\\TSLProfiles.xml"), std::string::npos) << seen;
}

TEST_F(ProfileFrame, ExceptionsBecomeTheUnexpectedCodeAndReleaseTheLock) {
    // A COM conversion failure inside the body comes back as the spec's third member, and the lock
    // is released all the same.
    auto rc = tsl::RunProfileFrame({"Op", 9, -2104}, [&](const std::string&) -> TSLProfileStatus {
        host::dom::Variant v("not a number");
        v.ChangeType(host::dom::VT_I4);  // throws like the COM support layer
        return 0;
    });
    EXPECT_EQ(rc, -2104);
    EXPECT_EQ(HolderCode(), 0u);
    // A thrown value of any type, here an int, is also turned into that status.
    rc = tsl::RunProfileFrame({"Op", 9, -2104},
                              [&](const std::string&) -> TSLProfileStatus { throw 42; });
    EXPECT_EQ(rc, -2104);
}

TEST_F(ProfileFrame, NullPointersFailBeforeAnythingElse) {
    bool ran = false;
    tsl::FrameSpec frame{"Op", 7, -2098};
    // With pointers_ok cleared, the frame returns -2000 and the body never runs.
    frame.pointers_ok = false;
    EXPECT_EQ(tsl::RunProfileFrame(frame, [&](const std::string&) { return ran = true, 0; }),
              -2000);
    EXPECT_FALSE(ran);
}

TEST_F(ProfileFrame, CallerApartmentIsAcceptedAndLeftAlone) {
    // The caller enters a single-threaded apartment first; the frame must not change or end it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(tsl::RunProfileFrame({"Op", 7, -2098}, [](const std::string&) { return 0; }), 0);
    // Still in the caller's apartment: initialising again in that model counts up.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Both successful CoInitializeEx calls (S_OK and S_FALSE) are balanced by one CoUninitialize
    // each.
    CoUninitialize();
    CoUninitialize();
}

class ProfileDom : public ::testing::Test {
  protected:
    // COM is initialised for each test with no flags, and no host root is set up.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, 0))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ProfileDom, EmptyDocumentHasTheRootAttributesAndNoProfiles) {
    tsl::Document doc;
    ASSERT_EQ(tsl::CreateEmptyTSLProfileDoc(doc), 0);
    std::string xml;
    ASSERT_EQ(doc.get_xml(xml), S_OK);
    EXPECT_NE(xml.find("<?xml version=\"1.0\"?>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" SharedDirectory=\"\""),
              std::string::npos)
        << xml;
    tsl::Node root;
    ASSERT_EQ(doc.documentElement(root), S_OK);
    char buf[128];
    uint32_t len = sizeof buf;
    // The empty document has no CurrentProfile attribute, so reading it gives -2114.
    EXPECT_EQ(tsl::GetStringAttribute(root, "CurrentProfile", buf, &len), -2114);
    tsl::NodeList list;
    ASSERT_EQ(root.selectNodes("/KestrelSystemProfiles/KestrelSystemProfile", list), S_OK);
    long n = -1;
    list.get_length(&n);
    EXPECT_EQ(n, 0);
}

TEST_F(ProfileDom, AttributeReadsRespectTheCapacity) {
    tsl::Document doc;
    ASSERT_EQ(tsl::InitXMLDomDoc(doc), 0);
    bool ok = false;
    ASSERT_EQ(doc.loadXML("<r><p Name=\"abcd\" LastUpdate=\"12\" Bad=\"\"/></r>", &ok), S_OK);
    tsl::Node p;
    ASSERT_EQ(doc.selectSingleNode("/r/p", p), S_OK);
    struct Case {
        uint32_t capacity;
        int rc;
    } cases[] = {{5, 0}, {4, -2122}, {1, -2122}};
    for (const auto& c : cases) {
        char buf[8];
        std::memset(buf, 'x', sizeof buf);
        uint32_t len = c.capacity;
        EXPECT_EQ(tsl::GetStringAttributeFromNode(p, "./@Name", buf, &len), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(buf, "abcd");
            EXPECT_EQ(len, 4u);
        } else {
            EXPECT_EQ(buf[0], 'x');  // never truncated, never written
        }
    }
    char buf[8];
    uint32_t len = sizeof buf;
    // A missing attribute gives -2119; GetStringAttribute takes a bare attribute name, not an
    // XPath.
    EXPECT_EQ(tsl::GetStringAttributeFromNode(p, "./@Missing", buf, &len), -2119);
    EXPECT_EQ(tsl::GetStringAttribute(p, "Name", buf, &len), 0);
    int32_t value = 0;
    EXPECT_EQ(tsl::GetLongAttributeFromNode(p, "./@LastUpdate", &value), 0);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(tsl::GetLongAttributeFromNode(p, "./@Missing", &value), -2317);
    // An empty value is no integer: the conversion throws to the frame's catch-all.
    EXPECT_THROW(tsl::GetLongAttributeFromNode(p, "./@Bad", &value), host::ComError);

    char* text = nullptr;
    uint32_t text_len = 0;
    // The copy is allocated for the caller, who releases it with free.
    ASSERT_EQ(tsl::GetAllocatedStringAttributeFromNode(p, "./@Name", &text, &text_len), 0);
    EXPECT_STREQ(text, "abcd");
    free(text);
    EXPECT_EQ(tsl::SetStringAttributeFromNode(p, "./@Name", "new"), 0);
    // Setting works only on an attribute that exists; a missing one gives -2354.
    EXPECT_EQ(tsl::SetStringAttributeFromNode(p, "./@Nope", "new"), -2354);
    len = sizeof buf;
    EXPECT_EQ(tsl::GetStringAttribute(p, "Name", buf, &len), 0);
    EXPECT_STREQ(buf, "new");
}

TEST(ProfileDomWithoutCom, DocumentCannotBeCreated) {
    tsl::Document doc;
    // Without COM initialised on this thread, creating the document fails with -2001.
    EXPECT_EQ(tsl::InitXMLDomDoc(doc), -2001);
}

}  // namespace
