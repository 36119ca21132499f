// Database properties: the compliance key and version reader, the registry reader with its
// defaults and failure codes, the group number, the property elements and their reading back.
#include "profile/core/db_properties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "profile/core/frame.h"
#include "profile/core/profile_dom.h"
#include "support/host_root.h"
#include "support/registry_values.h"
#include "tsc_profile.h"

namespace {

using tsl::Document;
using tsl::Node;
using tsl::NodeList;

const std::string kProductKey = "SOFTWARE\\Norvane\\Tessel";
// An 86-digit compliance key text that decodes as off in ReadingRulesOfSingleProperties. It is
// used as it stands.
constexpr char kOffKeyHex[] =
    "4ee5bdfce1d585a726828a8e5f939996993eb85b70cdbe83da841f4b2cc57ebc6f0f59feffbb85a4fd09fb";

using tsctest::CreateKey;
using tsctest::DeleteValue;
using tsctest::SetDword;
using tsctest::SetSz;
using tsctest::SetValue;

std::string Bytes(const unsigned char* data, size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
}

// A stored access list of one entry.
std::string OneEntryACL() {
    // Thirty-six bytes: the length word 32, then one entry whose identifier bytes 0x10 to 0x1F sit
    // at offsets 8 to 23 after the length word and the filler. Byte 28 is the low byte of the
    // mask, since the mask follows the identifier and the word.
    std::string acl(4 + 32, '\0');
    acl[0] = 32;
    for (int i = 0; i < 16; ++i) acl[8 + i] = static_cast<char>(0x10 + i);
    acl[28] = 0x01;  // access mask 0x1
    return acl;
}

// The registry of an installation with version 17.0 and the given group.
std::string Installation(const std::string& group = "group200") {
    // Removing the version key first means the group of an earlier call does not stay beside the
    // new one, which GroupNumberFromTheGroupName relies on.
    HKEY product = CreateKey(kProductKey);
    host::RegDeleteKey(product, "17.0");
    host::RegCloseKey(product);
    const std::string key = kProductKey + "\\17.0\\" + group;
    SetSz(kProductKey, "Version", "17.0");
    SetSz(key, "ORBIS_GROUP_NAME", group);
    // AUTO_START is written because a missing value fails the registry read with -2209.
    SetSz(key, "AUTO_START", "TRUE");
    SetSz(key, "SecurityRepository", "TesselDB");
    SetValue("SOFTWARE\\Norvane\\Security\\Registry Security Server\\TesselDB", "TesselDB",
             REG_BINARY, OneEntryACL());
    return key;
}

std::string ComplianceKey(int on) {
    unsigned char key[TSL_COMPLIANCE_KEY_SIZE];
    // Enciphers the on or off flag into a key of TSL_COMPLIANCE_KEY_SIZE bytes; the tests then
    // store it or turn it into hex text.
    EXPECT_EQ(TSLEncryptComplianceKey(on, key, sizeof key), 0);
    return Bytes(key, sizeof key);
}

// A record read from the registry; its buffers are released by the fixture.
class DBPropertiesTest : public tsctest::HostTest {
  protected:
    ~DBPropertiesTest() override {
        // The records freed here are those handed out by Fresh, including those whose read failed.
        for (TSLDBProperties* p : owned) tsl::FreeDBPropertiesBuffers(p);
    }

    // Each record is zeroed, with ProcessPrioritySwitch preset to 1, the value the defaults test
    // expects when the registry has no TSL_PROCESS_PRIORITY_SWITCH.
    TSLDBProperties* Fresh() {
        records.emplace_back();
        TSLDBProperties* p = &records.back();
        std::memset(p, 0, sizeof *p);
        p->ProcessPrioritySwitch = 1;
        owned.push_back(p);
        return p;
    }

    Node NewPropertiesElement() {
        // Each call starts a new empty document in the fixture's document, so only the latest
        // properties element is there to be written out and read back.
        EXPECT_EQ(tsl::CreateEmptyTSLProfileDoc(document), 0);
        Node root;
        EXPECT_EQ(document.documentElement(root), S_OK);
        Node profile, properties;
        EXPECT_EQ(document.createElement("KestrelSystemProfile", profile), S_OK);
        EXPECT_EQ(root.appendChild(profile), S_OK);
        EXPECT_EQ(document.createElement("TSLDatabaseProperties", properties), S_OK);
        EXPECT_EQ(profile.appendChild(properties), S_OK);
        return properties;
    }

    // The profile element after a save to text and a load.
    Node ReloadedProfile() {
        std::string xml;
        EXPECT_EQ(document.get_xml(xml), S_OK);
        Document copy;
        EXPECT_EQ(tsl::InitXMLDomDoc(copy), 0);
        bool loaded = false;
        // Reloading from the saved text means every check sees only what survives serialisation.
        EXPECT_EQ(copy.loadXML(xml, &loaded), S_OK);
        Node profile;
        EXPECT_EQ(copy.selectSingleNode("//KestrelSystemProfile", profile), S_OK);
        return profile;
    }

    // Name=Value pairs of the written properties, in document order.
    std::vector<std::string> Written() {
        NodeList list;
        EXPECT_EQ(ReloadedProfile().selectNodes("TSLDatabaseProperties/TSLDatabaseProperty", list),
                  S_OK);
        long n = 0;
        EXPECT_EQ(list.get_length(&n), S_OK);
        std::vector<std::string> out;
        for (long i = 0; i < n; ++i) {
            char name[128], value[1024];
            // The capacities are passed in and out by pointer, as the attribute reader expects.
            uint32_t a = sizeof name, b = sizeof value;
            EXPECT_EQ(tsl::GetStringAttributeFromNode(list.item(i), "./@Name", name, &a), 0);
            EXPECT_EQ(tsl::GetStringAttributeFromNode(list.item(i), "./@Value", value, &b), 0);
            out.push_back(std::string(name) + "=" + value);
        }
        return out;
    }

    tsl::ComScope com;
    Document document;
    std::deque<TSLDBProperties> records;  // stable addresses
    std::vector<TSLDBProperties*> owned;
};

TEST_F(DBPropertiesTest, ComplianceKeyTextAndVersion) {
    char text[128];
    char version[32];
    int32_t length = sizeof text;
    // With no product key the call fails with -2202 before reading anything.
    EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(text, &length, version), -2202);  // no product key

    Installation();
    // A capacity of 1 is enough when no key is stored: the text is empty and the returned length
    // is 0.
    length = 1;
    ASSERT_EQ(tsl::Get21CFR11ModeAndVersion(text, &length, version), 0);  // no key: empty
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(version, "17.0");

    SetValue(kProductKey, "SYSTEM_21CFR11_MODE", REG_BINARY, ComplianceKey(1));
    struct Case {
        int32_t capacity;
        TSLProfileStatus status;
    } cases[] = {{86, -2204}, {0, -2204}, {87, 0}, {128, 0}};
    for (const Case& c : cases) {
        length = c.capacity;
        EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(text, &length, version), c.status) << c.capacity;
        if (c.status == 0) {
            EXPECT_EQ(length, 86);
            EXPECT_EQ(std::strlen(text), 86u);
            EXPECT_EQ(std::string(text).find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }

    // A 44-byte key does not fit and fails with -2203.
    SetValue(kProductKey, "SYSTEM_21CFR11_MODE", REG_BINARY, std::string(44, 'k'));
    length = sizeof text;
    EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(text, &length, version), -2203);
    DeleteValue(kProductKey, "SYSTEM_21CFR11_MODE");
    // With the key gone, a missing Version fails with -2203 as well.
    DeleteValue(kProductKey, "Version");
    EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(text, &length, version), -2203);
    // A null text, length or version pointer fails with -2201.
    EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(nullptr, &length, version), -2201);
    EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(text, nullptr, version), -2201);
    EXPECT_EQ(tsl::Get21CFR11ModeAndVersion(text, &length, nullptr), -2201);
}

TEST_F(DBPropertiesTest, RegistryValuesAndDefaults) {
    const std::string key = Installation();
    TSLDBProperties* p = Fresh();
    ASSERT_EQ(tsl::GetDBPropertiesFromRegistry(p), 0);
    EXPECT_STREQ(p->System21CFR11Mode, "");
    EXPECT_STREQ(p->TSLVersion, "17.0");
    EXPECT_STREQ(p->TSLSystemAccount, "");
    EXPECT_EQ(p->ComplianceOn, 0);
    EXPECT_EQ(p->Audit_Trail_Generation, 0);
    EXPECT_EQ(p->System21CFR11EnableTime, 0);
    // 66000 is the point count when MAXIMUM_POINTCOUNT is not set, and GroupNumber 200 comes from
    // the name group200.
    EXPECT_EQ(p->MaximumPointCount, 66000);
    EXPECT_EQ(p->AutoStart, 1);
    EXPECT_EQ(p->ProcessPrioritySwitch, 1);
    EXPECT_EQ(p->GroupNumber, 200);
    // The access-list bytes are copied from the repository value, but labels and roles are not
    // decoded by this read.
    EXPECT_EQ(Bytes(p->ACL.ACLBytes, p->ACL.ACLLength), OneEntryACL());
    EXPECT_EQ(p->ACL.LabelCount, 0u);
    EXPECT_EQ(p->ACL.RoleCount, 0);

    // A stored 0x10002 reads back as 2, not as 0x10002.
    SetDword(key, "AUDIT_TRAIL_GENERATION", 0x10002);
    SetDword(key, "SYSTEM_21CFR11_ENABLE_TIME", 1700000000);
    SetDword(key, "MAXIMUM_POINTCOUNT", 5000);
    SetSz(key, "AUTO_START", "no");
    SetSz(key, "TESSEL_SYSTEM_ACCOUNT", "svc-tessel");
    SetDword(key, "TSL_PROCESS_PRIORITY_SWITCH", 0);
    // A 2-byte key is read as its four lower-case hex digits, "0aff".
    SetValue(kProductKey, "SYSTEM_21CFR11_MODE", REG_BINARY, std::string("\x0a\xff", 2));
    p = Fresh();
    ASSERT_EQ(tsl::GetDBPropertiesFromRegistry(p), 0);
    EXPECT_STREQ(p->System21CFR11Mode, "0aff");
    EXPECT_EQ(p->Audit_Trail_Generation, 2);
    EXPECT_EQ(p->System21CFR11EnableTime, 1700000000);
    EXPECT_EQ(p->MaximumPointCount, 5000);
    EXPECT_EQ(p->AutoStart, 0);
    EXPECT_STREQ(p->TSLSystemAccount, "svc-tessel");
    EXPECT_EQ(p->ProcessPrioritySwitch, 0);

    // "true" in lower case also gives 1, while "no" gives 0.
    SetSz(key, "AUTO_START", "true");
    p = Fresh();
    ASSERT_EQ(tsl::GetDBPropertiesFromRegistry(p), 0);
    EXPECT_EQ(p->AutoStart, 1);
}

TEST_F(DBPropertiesTest, FailureCodesOfTheRegistryRead) {
    const std::string key = Installation();
    // Eight bytes stored as REG_QWORD fail each 4-byte value with that value's own code, and no
    // access-list buffer is left behind.
    const std::string qword(8, '\x01');  // too long for the 4-byte buffer
    struct Case {
        const char* value;
        TSLProfileStatus code;
    } cases[] = {
        {"AUDIT_TRAIL_GENERATION", -2207},
        {"SYSTEM_21CFR11_ENABLE_TIME", -2208},
        {"MAXIMUM_POINTCOUNT", -2286},
        {"TSL_PROCESS_PRIORITY_SWITCH", -2371},
    };
    for (const Case& c : cases) {
        SetValue(key, c.value, REG_QWORD, qword);
        TSLDBProperties* p = Fresh();
        EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(p), c.code) << c.value;
        EXPECT_EQ(p->ACL.ACLBytes, nullptr);  // nothing left allocated after a failure
        DeleteValue(key, c.value);
    }

    // A 200-character account fails with -2367, while 127 characters are read whole.
    SetSz(key, "TESSEL_SYSTEM_ACCOUNT", std::string(200, 'a'));  // longer than the field
    EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(Fresh()), -2367);
    SetSz(key, "TESSEL_SYSTEM_ACCOUNT", std::string(127, 'a'));
    TSLDBProperties* p = Fresh();
    EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(p), 0);
    EXPECT_EQ(std::strlen(p->TSLSystemAccount), 127u);

    // A missing AUTO_START gives -2209, a missing repository name gives -2228 (the same code as
    // the access-list reader), and a null record gives -2205.
    DeleteValue(key, "AUTO_START");
    EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(Fresh()), -2209);
    SetSz(key, "AUTO_START", "TRUE");
    DeleteValue(key, "SecurityRepository");
    EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(Fresh()), -2228);
    EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(nullptr), -2205);

    SetValue(kProductKey, "SYSTEM_21CFR11_MODE", REG_BINARY, std::string(50, 'k'));
    EXPECT_EQ(tsl::GetDBPropertiesFromRegistry(Fresh()), -2203);
}

TEST_F(DBPropertiesTest, GroupNumberFromTheGroupName) {
    struct Case {
        const char* group;
        int32_t number;
    } cases[] = {{"group200", 200}, {"group7", 7}, {"Production", 200}, {"group", 200}};
    for (const Case& c : cases) {
        Installation(c.group);
        TSLDBProperties* p = Fresh();
        ASSERT_EQ(tsl::GetDBPropertiesFromRegistry(p), 0) << c.group;
        EXPECT_EQ(p->GroupNumber, c.number) << c.group;
    }
}

TEST_F(DBPropertiesTest, RegistryAndDocumentFormsRoundTrip) {
    const std::string key = Installation("group7");
    SetDword(key, "AUDIT_TRAIL_GENERATION", 1);
    SetDword(key, "SYSTEM_21CFR11_ENABLE_TIME", 1234567);
    SetSz(key, "TESSEL_SYSTEM_ACCOUNT", "svc");
    SetDword(key, "TSL_PROCESS_PRIORITY_SWITCH", 0);
    SetValue(kProductKey, "SYSTEM_21CFR11_MODE", REG_BINARY, ComplianceKey(1));

    TSLDBProperties* registry = Fresh();
    ASSERT_EQ(tsl::GetDBPropertiesFromRegistry(registry), 0);
    // CreateAllDBProperties reads the registry itself and writes ten properties in a fixed order.
    ASSERT_EQ(tsl::CreateAllDBProperties(document, NewPropertiesElement()), 0);
    const std::vector<std::string> written = Written();
    const std::vector<std::string> names = {"DatabaseACL",
                                            "AutoStart",
                                            "System21CFR11Mode",
                                            "Audit_Trail_Generation",
                                            "System21CFR11EnableTime",
                                            "MaximumPointCount",
                                            "TSLVersion",
                                            "TSLSystemAccount",
                                            "GroupNumber",
                                            "ProcessPrioritySwitch"};
    ASSERT_EQ(written.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(written[i].substr(0, written[i].find('=')), names[i]);
    // The access list is written as lower-case hex of the stored bytes. Traced from OneEntryACL:
    // the length word 20000000, the filler, identifier bytes 10 to 1f, the word 0 and mask
    // 01000000, then the last filler.
    EXPECT_EQ(written[0],
              "DatabaseACL=20000000"
              "00000000"
              "101112131415161718191a1b1c1d1e1f"
              "0000000001000000"
              "00000000");
    EXPECT_EQ(written[8], "GroupNumber=7");

    TSLDBProperties* back = Fresh();
    // With 0 as the flag, the roles are not decoded.
    ASSERT_EQ(tsl::ReadDBPropertiesFromXML(ReloadedProfile(), 0, back), 0);
    EXPECT_EQ(Bytes(back->ACL.ACLBytes, back->ACL.ACLLength),
              Bytes(registry->ACL.ACLBytes, registry->ACL.ACLLength));
    EXPECT_STREQ(back->System21CFR11Mode, registry->System21CFR11Mode);
    // ComplianceOn is not a written property; it comes back by decoding the compliance key text.
    EXPECT_EQ(back->ComplianceOn, 1);
    EXPECT_STREQ(back->TSLSystemAccount, "svc");
    EXPECT_STREQ(back->TSLVersion, "17.0");
    EXPECT_EQ(back->System21CFR11EnableTime, 1234567);
    // 66000 is the default, because this installation sets no MAXIMUM_POINTCOUNT.
    EXPECT_EQ(back->MaximumPointCount, 66000);
    EXPECT_EQ(back->GroupNumber, 7);
    EXPECT_EQ(back->Audit_Trail_Generation, 1);
    EXPECT_EQ(back->AutoStart, 1);
    EXPECT_EQ(back->ProcessPrioritySwitch, 0);

    // The caller's record is written as it stands and left unchanged.
    ASSERT_EQ(tsl::CreateAllDBProperties2(back, document, NewPropertiesElement()), 0);
    TSLDBProperties* again = Fresh();
    ASSERT_EQ(tsl::ReadDBPropertiesFromXML(ReloadedProfile(), 0, again), 0);
    EXPECT_EQ(Bytes(again->ACL.ACLBytes, again->ACL.ACLLength),
              Bytes(back->ACL.ACLBytes, back->ACL.ACLLength));
    EXPECT_EQ(again->ComplianceOn, 1);
}

TEST_F(DBPropertiesTest, OptionalPropertiesAndAnEmptyAccessList) {
    // The record is zeroed except for the fields set below, so its access-list bytes are null and
    // its texts are empty.
    TSLDBProperties* p = Fresh();
    p->AutoStart = 1;
    p->GroupNumber = 0;
    p->MaximumPointCount = -5;
    const TSLDBProperties before = *p;
    ASSERT_EQ(tsl::CreateAllDBProperties2(p, document, NewPropertiesElement()), 0);
    // Writing must not change the record; the byte copy compares every field.
    EXPECT_EQ(std::memcmp(&before, p, sizeof before), 0);
    // A null access list is written as 32 zero digits. The empty TSLVersion and TSLSystemAccount
    // and the GroupNumber of 0 are left out, while -5 and the empty compliance text are written as
    // they are.
    const std::vector<std::string> expected = {"DatabaseACL=00000000000000000000000000000000",
                                               "AutoStart=1",
                                               "System21CFR11Mode=",
                                               "Audit_Trail_Generation=0",
                                               "System21CFR11EnableTime=0",
                                               "MaximumPointCount=-5",
                                               "ProcessPrioritySwitch=1"};
    EXPECT_EQ(Written(), expected);

    TSLDBProperties* back = Fresh();
    ASSERT_EQ(tsl::ReadDBPropertiesFromXML(ReloadedProfile(), 0, back), 0);
    // The 32 zero digits read back as 16 zero bytes, not as the null list that was written.
    EXPECT_EQ(Bytes(back->ACL.ACLBytes, back->ACL.ACLLength), std::string(16, '\0'));
    EXPECT_EQ(back->ComplianceOn, 0);

    // A negative group number is left out as well, so the count stays 7.
    p->GroupNumber = -3;
    ASSERT_EQ(tsl::CreateAllDBProperties2(p, document, NewPropertiesElement()), 0);
    EXPECT_EQ(Written().size(), 7u);
    EXPECT_EQ(tsl::CreateAllDBProperties2(nullptr, document, NewPropertiesElement()), -2000);
}

TEST_F(DBPropertiesTest, ReadingRulesOfSingleProperties) {
    // The name matches in any case. Fewer than 16 digits, an odd count or a non-hex digit fail
    // with -2230 and leave ACLLength 0. Sixteen digits give 8 bytes, and 18 digits in mixed case
    // give 9.
    struct ACLCase {
        std::string digits;
        TSLProfileStatus status;
        size_t bytes;
    } acl_cases[] = {
        {"", -2230, 0},
        {std::string(15, '0'), -2230, 0},
        {std::string(14, '0'), -2230, 0},
        {std::string(17, '0'), -2230, 0},
        {"0123456789abcdeg", -2230, 0},
        {std::string(16, '0'), 0, 8},
        {"0123456789ABCDEFab", 0, 9},
    };
    for (const ACLCase& c : acl_cases) {
        TSLDBProperties* p = Fresh();
        EXPECT_EQ(tsl::ApplyDBPropertyFromXML("databaseacl", c.digits.c_str(), 0, p), c.status)
            << c.digits;
        EXPECT_EQ(p->ACL.ACLLength, c.bytes) << c.digits;
    }
    TSLDBProperties* p = Fresh();
    ASSERT_EQ(tsl::ApplyDBPropertyFromXML("DatabaseACL", "0123456789ABCDEFab", 0, p), 0);
    EXPECT_EQ(Bytes(p->ACL.ACLBytes, p->ACL.ACLLength),
              std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xab", 9));

    // The compliance key: kept and decoded at exactly 86 digits.
    std::string on_hex;
    // The key is turned into lower-case hex, the text form of the compliance property.
    for (unsigned char b : ComplianceKey(1)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        on_hex += two;
    }
    std::string damaged = kOffKeyHex;
    damaged[80] = damaged[80] == '0' ? '1' : '0';  // the enciphered mode word no longer reads
    struct KeyCase {
        std::string text;
        int32_t on;
        std::string kept;
    } key_cases[] = {
        {on_hex, 1, on_hex},
        {kOffKeyHex, 0, kOffKeyHex},
        {damaged, 0, ""},
        {std::string(kOffKeyHex).substr(0, 84), 0, ""},
        {std::string(86, 'z'), 0, ""},
    };
    for (const KeyCase& c : key_cases) {
        p = Fresh();
        p->ComplianceOn = 7;
        // The call returns 0 even when the key text is rejected.
        ASSERT_EQ(tsl::ApplyDBPropertyFromXML("SYSTEM21CFR11MODE", c.text.c_str(), 0, p), 0);
        EXPECT_EQ(p->ComplianceOn, c.on) << c.text;
        EXPECT_EQ(std::string(p->System21CFR11Mode), c.kept) << c.text;
    }

    // Numbers by their leading digits, texts copied, unknown names and overlong texts ignored.
    p = Fresh();
    EXPECT_EQ(tsl::ApplyDBPropertyFromXML("MaximumPointCount", "123xyz", 0, p), 0);
    // "abc" has no leading digits, so AutoStart becomes 0. The 200-character account is too long
    // and leaves the field empty, and the unknown name changes nothing.
    EXPECT_EQ(tsl::ApplyDBPropertyFromXML("autostart", "abc", 0, p), 0);
    EXPECT_EQ(tsl::ApplyDBPropertyFromXML("TSLVersion", "18.1", 0, p), 0);
    EXPECT_EQ(tsl::ApplyDBPropertyFromXML("TSLSystemAccount", std::string(200, 'a').c_str(), 0, p),
              0);
    EXPECT_EQ(tsl::ApplyDBPropertyFromXML("Whatever", "1", 0, p), 0);
    EXPECT_EQ(p->MaximumPointCount, 123);
    EXPECT_EQ(p->AutoStart, 0);
    EXPECT_STREQ(p->TSLVersion, "18.1");
    EXPECT_STREQ(p->TSLSystemAccount, "");
}

TEST_F(DBPropertiesTest, ProfileWithoutPropertiesCannotBeRead) {
    // The properties element is created without any property under it, which
    // ReadDBPropertiesFromXML refuses with -2214.
    NewPropertiesElement();
    EXPECT_EQ(tsl::ReadDBPropertiesFromXML(ReloadedProfile(), 0, Fresh()), -2214);
    EXPECT_EQ(tsl::ReadDBPropertiesFromXML(ReloadedProfile(), 0, nullptr), -2000);
}

TEST(DBPropertiesHostInitTest, TypicalInstallationWritesItsProperties) {
    tsctest::TempHostRoot root;
    ASSERT_EQ(tsctest::run_tessel({"host", "init"}).status, 0);
    tsl::ComScope com;
    Document document;
    ASSERT_EQ(tsl::CreateEmptyTSLProfileDoc(document), 0);
    Node rootElement;
    ASSERT_EQ(document.documentElement(rootElement), S_OK);
    // Given the root element, the ten properties are written directly under it, which is where the
    // selection below looks.
    EXPECT_EQ(tsl::CreateAllDBProperties(document, rootElement), 0);
    NodeList list;
    ASSERT_EQ(rootElement.selectNodes("TSLDatabaseProperty", list), S_OK);
    long n = 0;
    ASSERT_EQ(list.get_length(&n), S_OK);
    EXPECT_EQ(n, 10);
}

}  // namespace
