// The database access list: the stored bytes in the security repository, the rights table,
// role identifiers, decoding with bounds checks and role names from the security framework.
#include "profile/core/database_acl.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "profile/core/db_properties.h"
#include "profile/core/frame.h"
#include "support/host_root.h"
#include "support/registry_values.h"
#include "tsc_profile.h"

namespace {

// The group key names the security repository. The server key holds the stored access list as a
// value named after that repository. Each subkey of the roles key is a role identifier with a Name
// value.
const std::string kGroupKey = "SOFTWARE\\Norvane\\Tessel\\17.0\\group200";
const std::string kServerKey = "SOFTWARE\\Norvane\\Security\\Registry Security Server\\TesselDB";
const std::string kRolesKey = "SOFTWARE\\Norvane\\Security\\Roles";

using tsctest::CreateKey;
using tsctest::DeleteKey;
using tsctest::SetSz;
using tsctest::SetValue;

// Appends v low byte first. For example, 0x10080 becomes the bytes 80 00 01 00.
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The inputs of one stored entry: the decoder gives word back unchanged as EntryWord and turns
// mask into label bits.
struct Entry {
    const char* identifier;  // braced GUID text, upper case
    uint32_t word;
    uint32_t mask;
};

// The 16 bytes of a braced GUID text in the structure layout.
std::string GuidBytes(const std::string& text) {
    // The first three fields are stored low byte first and the last eight bytes in text order. For
    // kAdmins this gives 3d 2c 1a 6b 4f 0e 5b 4a 8c 6d 7e 8f 90 a1 b2 c3, the same array the
    // role-identifier test formats back into text.
    unsigned d1, d2, d3, b[8];
    // All 11 fields must match, or the test records a failure; a malformed identifier constant
    // therefore fails loudly.
    EXPECT_EQ(std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3,
                          &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]),
              11);
    std::string s;
    Put32(s, d1);
    s += static_cast<char>(d2 & 0xFF);
    s += static_cast<char>(d2 >> 8);
    s += static_cast<char>(d3 & 0xFF);
    s += static_cast<char>(d3 >> 8);
    for (unsigned x : b) s += static_cast<char>(x);
    return s;
}

// The layout is a 4-byte length word followed by 32-byte entries: 4 filler bytes, 16 identifier
// bytes, the word, the mask and 4 more filler bytes. By default the length word is 32 per entry;
// lengthWord replaces it so that the decoding tests can give a word that does not match the bytes.
std::string StoredACL(const std::vector<Entry>& entries, int64_t lengthWord = -1) {
    std::string s;
    Put32(s, lengthWord < 0 ? static_cast<uint32_t>(32 * entries.size())
                            : static_cast<uint32_t>(lengthWord));
    for (const Entry& e : entries) {
        // The 0xAA and 0xBB fillers are skipped by the decoder and must not appear in any decoded
        // field.
        Put32(s, 0xAAAAAAAA);
        s += GuidBytes(e.identifier);
        Put32(s, e.word);
        Put32(s, e.mask);
        Put32(s, 0xBBBBBBBB);
    }
    return s;
}

// Set-up gives kAdmins and kOperators a Name in the role store. kUnknown has no role key until
// RoleStoreAnswers adds one.
constexpr char kAdmins[] = "{6B1A2C3D-0E4F-4A5B-8C6D-7E8F90A1B2C3}";
constexpr char kOperators[] = "{1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9}";
constexpr char kUnknown[] = "{00000001-0002-0003-0405-060708090A0B}";

// An access-list record over a copy of the given bytes in exactly-sized memory, so that
// a read past them is caught.
struct ACLRecord {
    TSLDatabaseACL acl{};
    explicit ACLRecord(const std::string& bytes) {
        // The whole record is zeroed, so Roles is null and the counts are 0 until the decoder
        // fills them; the destructor can then free Roles either way.
        std::memset(&acl, 0, sizeof acl);
        acl.ACLLength = static_cast<uint32_t>(bytes.size());
        // An empty byte string still gets a one-byte block, so the "" case tests zero length with
        // a non-null pointer. The separate `none` record tests a null pointer.
        acl.ACLBytes = static_cast<unsigned char*>(std::malloc(bytes.size() ? bytes.size() : 1));
        std::memcpy(acl.ACLBytes, bytes.data(), bytes.size());
    }
    ~ACLRecord() {
        std::free(acl.ACLBytes);
        // The decoder leaves its role table in the record, and it is freed here together with the
        // copied bytes.
        std::free(acl.Roles);
    }
};

// A stand-in component answering as configured.
struct FakeAnswers {
    // Each HRESULT is returned by the matching step: create by MakeFake, init by InitCache and
    // roles by GetAllRoles. throws makes GetAllRoles throw instead, and released counts
    // ReleaseCache calls.
    HRESULT create = S_OK;
    HRESULT init = S_OK;
    HRESULT roles = S_OK;
    bool throws = false;
    tsl::RoleArray names;
    tsl::RoleArray identifiers;
    int released = 0;
};
// The answers are global because the factory is a plain function pointer and FakeCache is built
// without arguments.
FakeAnswers g_fake;

class FakeCache : public tsl::RoleCache {
  public:
    HRESULT InitCache() override { return g_fake.init; }
    // Copies the configured arrays to the caller before returning the configured result, so a
    // failing HRESULT still comes with arrays.
    HRESULT GetAllRoles(tsl::RoleArray& names, tsl::RoleArray& identifiers) override {
        if (g_fake.throws) throw std::runtime_error("component failed");
        names = g_fake.names;
        identifiers = g_fake.identifiers;
        return g_fake.roles;
    }
    HRESULT ReleaseCache() override {
        ++g_fake.released;
        return S_OK;
    }
};

// Installed through SetRoleCacheFactory. A failing create code is returned before any cache is
// made, which the "not created" case relies on.
HRESULT MakeFake(std::unique_ptr<tsl::RoleCache>& cache) {
    if (FAILED(g_fake.create)) return g_fake.create;
    cache = std::make_unique<FakeCache>();
    return S_OK;
}

// Builds a string array whose bounds run from lower to lower + n - 1. An empty list thus has an
// upper bound of lower - 1.
tsl::RoleArray Strings(std::vector<std::string> items, long lower = 0) {
    return tsl::RoleArray{true, lower, lower + static_cast<long>(items.size()) - 1, items};
}

class DatabaseACLTest : public tsctest::HostTest {
  protected:
    // Set-up gives each test an installation of version 17.0 with group200, its TesselDB
    // repository and two named roles.
    void SetUp() override {
        SetSz("SOFTWARE\\Norvane\\Tessel", "Version", "17.0");
        SetSz(kGroupKey, "ORBIS_GROUP_NAME", "group200");
        SetSz(kGroupKey, "SecurityRepository", "TesselDB");
        SetSz(kRolesKey + "\\" + kAdmins, "Name", "Administrators");
        SetSz(kRolesKey + "\\" + kOperators, "Name", "Operators");
    }
    // Resetting the factory puts the real role store back for later tests after
    // FrameworkAnswersAndTheirCodes has installed MakeFake.
    void TearDown() override { tsl::testing::SetRoleCacheFactory(nullptr); }

    std::string ReadStored(TSLProfileStatus expected = 0) {
        // The presets 99 and nullptr show whether the reader writes the length and leaves the
        // pointer null after a failure.
        uint32_t length = 99;
        unsigned char* bytes = nullptr;
        EXPECT_EQ(tsl::GetDatabaseACLFromRegistry("17.0", "group200", &length, &bytes), expected);
        std::string out = bytes ? std::string(reinterpret_cast<char*>(bytes), length) : "";
        if (expected != 0) {
            EXPECT_EQ(bytes, nullptr);
        }
        std::free(bytes);
        return out;
    }

    // COM stays initialised for each test of this fixture. ComponentNeedsComOnTheThread shows that
    // role lookups fail with -2239 without it.
    tsl::ComScope com;
};

// Some label bits need two mask bits together: 0x40 alone and 0x10000 alone give 0, while 0x10080
// gives bit 8 and 0x2040 gives bits 6 and 7.
TEST(RightsTableTest, LabelBitsOfAccessMasks) {
    struct Case {
        uint32_t mask;
        uint32_t bits;
    } cases[] = {
        {0x0, 0},
        {0x1, 1u << 0},
        {0x9, 1u << 0 | 1u << 1},
        {0x2, 1u << 2},
        {0x12, 1u << 2 | 1u << 3},
        {0x24, 1u << 4 | 1u << 5},
        {0x2000, 1u << 6},
        {0x2040, 1u << 6 | 1u << 7},
        {0x40, 0},
        {0x10080, 1u << 8},
        {0x10000, 0},
        {0x1100, 1u << 9 | 1u << 10},
        {0x40000, 1u << 11},
        {0xFFFFFFFF, 0xFFF},
    };
    for (const Case& c : cases) {
        // The preset 0xDEAD would leave stray bits in the result unless the call replaces the
        // whole value, so the 0x0 case also checks that it clears.
        uint32_t bits = 0xDEAD;
        tsl::RightsToLabelBits(c.mask, &bits);
        EXPECT_EQ(bits, c.bits) << std::hex << c.mask;
    }
}

TEST(RightsTableTest, LabelsAndRoleIdentifiers) {
    // The table is zeroed, so slot 12 stays empty unless the call writes past the 12 labels it
    // reports.
    char labels[TSL_RIGHT_LABEL_SLOTS][TSL_RIGHT_LABEL_SIZE] = {};
    uint32_t count = 0;
    ASSERT_EQ(tsl::GetTSLProfileRightLabels(labels, &count), 0);
    const char* expected[] = {"Read",
                              "Read All",
                              "Write",
                              "Write All",
                              "Create",
                              "Create All",
                              "Delete",
                              "Delete All",
                              "Admin",
                              "Change Security",
                              "Change All Security",
                              "Change DB Security"};
    ASSERT_EQ(count, 12u);
    for (uint32_t i = 0; i < count; ++i) EXPECT_STREQ(labels[i], expected[i]);
    EXPECT_STREQ(labels[12], "");
    // A null table or a null count fails with -2000.
    EXPECT_EQ(tsl::GetTSLProfileRightLabels(nullptr, &count), -2000);
    EXPECT_EQ(tsl::GetTSLProfileRightLabels(labels, nullptr), -2000);

    const unsigned char guid[16] = {0x3d, 0x2c, 0x1a, 0x6b, 0x4f, 0x0e, 0x5b, 0x4a,
                                    0x8c, 0x6d, 0x7e, 0x8f, 0x90, 0xa1, 0xb2, 0xc3};
    char text[TSL_ROLE_TEXT_SIZE];
    // The buffer is filled with 'x' so that a byte written past the 38 characters and the
    // terminator would show.
    std::memset(text, 'x', sizeof text);
    tsl::FormatRoleGuid(guid, text);
    EXPECT_STREQ(text, kAdmins);
    EXPECT_EQ(text[39], 'x');  // nothing written past the 38 characters and the terminator
}

TEST_F(DatabaseACLTest, StoredBytesFromTheSecurityRepository) {
    const std::string stored = StoredACL({{kAdmins, 1, 0x10080}});
    // The stored value is named after the repository that set-up writes in the group key.
    SetValue(kServerKey, "TesselDB", REG_BINARY, stored);
    EXPECT_EQ(ReadStored(), stored);

    SetValue(kServerKey, "TesselDB", REG_BINARY, "");
    // An empty stored value reads back as 16 zero bytes, the same bytes that
    // DecodingStaysWithinTheBytesHeld decodes as an empty list.
    EXPECT_EQ(ReadStored(), std::string(16, '\0'));

    // Failures in the order of the lookups.
    HKEY server = CreateKey(kServerKey);
    ASSERT_EQ(host::RegDeleteValue(server, "TesselDB"), ERROR_SUCCESS);
    host::RegCloseKey(server);
    ReadStored(-2234);
    DeleteKey(kServerKey);
    ReadStored(-2233);
    HKEY group = CreateKey(kGroupKey);
    ASSERT_EQ(host::RegDeleteValue(group, "SecurityRepository"), ERROR_SUCCESS);
    host::RegCloseKey(group);
    ReadStored(-2228);
    uint32_t length = 0;
    unsigned char* bytes = nullptr;
    // An unknown group fails with -2206, and a null length or a null byte pointer fails with
    // -2000.
    EXPECT_EQ(tsl::GetDatabaseACLFromRegistry("17.0", "nogroup", &length, &bytes), -2206);
    EXPECT_EQ(tsl::GetDatabaseACLFromRegistry("17.0", "group200", nullptr, &bytes), -2000);
    EXPECT_EQ(tsl::GetDatabaseACLFromRegistry("17.0", "group200", &length, nullptr), -2000);
}

TEST_F(DatabaseACLTest, RolesNamedFromTheRoleStore) {
    // The store's identifier in lower case still matches.
    DeleteKey(kRolesKey + "\\" + kOperators);
    // The Operators role is moved to a key whose identifier is written in lower case; it must
    // still be named, so the match ignores case.
    std::string lower = kOperators;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SetSz(kRolesKey + "\\" + lower, "Name", "Operators");

    // Three entries cover the cases: a named role with word 7, an identifier with no role key, and
    // a word of all ones with the combined mask 0x9 | 0x2.
    ACLRecord record(StoredACL(
        {{kAdmins, 7, 0x10080}, {kUnknown, 0, 0x1100}, {kOperators, 0xFFFFFFFF, 0x9 | 0x2}}));
    ASSERT_EQ(tsl::GetTSLProfileDatabaseACL(&record.acl), 0);
    // Decoding also fills the record's label table, not only its roles.
    EXPECT_EQ(record.acl.LabelCount, 12u);
    EXPECT_STREQ(record.acl.Labels[8], "Admin");
    ASSERT_EQ(record.acl.RoleCount, 3);
    const TSLRoleRights* r = record.acl.Roles;
    EXPECT_STREQ(r[0].Name, "Administrators");
    EXPECT_STREQ(r[0].Identifier, kAdmins);
    // Mask 0x10080 gives bit 8, as in the rights table.
    EXPECT_EQ(r[0].Rights, 1u << 8);
    EXPECT_EQ(r[0].EntryWord, 7u);
    EXPECT_STREQ(r[1].Name, kUnknown);  // unknown: named by its identifier, braces included
    EXPECT_STREQ(r[1].Identifier, kUnknown);
    EXPECT_EQ(r[1].Rights, 1u << 9 | 1u << 10);
    EXPECT_STREQ(r[2].Name, "Operators");
    // Mask 0xB gives bits 0 and 1 from 0x9 and bit 2 from 0x2.
    EXPECT_EQ(r[2].Rights, 1u << 0 | 1u << 1 | 1u << 2);
    EXPECT_EQ(r[2].EntryWord, 0xFFFFFFFFu);
}

TEST_F(DatabaseACLTest, DecodingStaysWithinTheBytesHeld) {
    // Two entries take 4 + 64 = 68 bytes.
    const std::string two = StoredACL({{kAdmins, 1, 0x1}, {kOperators, 2, 0x2}});
    // Only whole 32-byte entries within both the length word and the bytes held are decoded. Cut
    // at 56 bytes, the second entry is dropped. A length word of 40 covers one entry (40 / 32 =
    // 1). A length word of 0xFFFFFFFF over one entry still gives 1. Fewer than 4 bytes fail with
    // -2230, and a length word of 0x40 with no entries after it gives 0 roles.
    struct Case {
        std::string bytes;
        TSLProfileStatus status;
        int32_t roles;
    } cases[] = {
        {std::string(16, '\0'), 0, 0},                                     // the empty list
        {two, 0, 2},                                                       // exact
        {two.substr(0, 4 + 32 + 20), 0, 1},                                // a cut second entry
        {StoredACL({{kAdmins, 1, 0x1}}, 0xFFFFFFFF), 0, 1},                // length word too large
        {StoredACL({{kAdmins, 1, 0x1}, {kOperators, 2, 0x2}}, 40), 0, 1},  // word: one entry
        {two.substr(0, 3), -2230, 0},                                      // no whole length word
        {std::string("\x40\x00\x00\x00", 4), 0, 0},                        // word only
        {"", -2230, 0},
    };
    for (const Case& c : cases) {
        ACLRecord record(c.bytes);
        EXPECT_EQ(tsl::GetTSLProfileDatabaseACL(&record.acl), c.status) << c.bytes.size();
        EXPECT_EQ(record.acl.RoleCount, c.roles) << c.bytes.size();
    }
    // With a null byte pointer and zero length the record fails with -2230, like a held but empty
    // string; a null record fails with -2000.
    TSLDatabaseACL none{};
    EXPECT_EQ(tsl::GetTSLProfileDatabaseACL(&none), -2230);
    EXPECT_EQ(tsl::GetTSLProfileDatabaseACL(nullptr), -2000);
}

TEST_F(DatabaseACLTest, RoleStoreAnswers) {
    int32_t count = -1;
    TSLRoleRights* roles = nullptr;
    // The count is preset to -1 so the test shows the call writes it.
    ASSERT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), 0);
    ASSERT_EQ(count, 2);  // in enumeration order
    EXPECT_STREQ(roles[0].Identifier, kOperators);
    EXPECT_STREQ(roles[0].Name, "Operators");
    EXPECT_STREQ(roles[1].Identifier, kAdmins);
    std::free(roles);

    // A role name of 64 characters fails; the table stays for the caller to free.
    SetSz(kRolesKey + "\\" + kUnknown, "Name", std::string(64, 'n'));
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), -2246);
    // After the -2246 failure, count still reports all three roles and the table is allocated, so
    // the caller frees it.
    EXPECT_EQ(count, 3);
    EXPECT_NE(roles, nullptr);
    std::free(roles);
    // A 63-character name is accepted, so 63 is the longest role name.
    SetSz(kRolesKey + "\\" + kUnknown, "Name", std::string(63, 'n'));
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), 0);
    std::free(roles);

    // No role store: the framework is not installed.
    DeleteKey(kRolesKey);
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), -2239);
    // With no role store, both outputs are reset: count to 0 and the table to null.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(roles, nullptr);
    // A null count or a null table pointer fails with -2000.
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(nullptr, &roles), -2000);
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, nullptr), -2000);

    // A failing framework fails the decoding; the role table stays in the record.
    ACLRecord record(StoredACL({{kAdmins, 1, 0x1}}));
    EXPECT_EQ(tsl::GetTSLProfileDatabaseACL(&record.acl), -2239);
    // The record keeps the role table after the failure, and the ACLRecord destructor frees it.
    EXPECT_NE(record.acl.Roles, nullptr);
}

TEST(DatabaseACLNoComTest, ComponentNeedsComOnTheThread) {
    // A fresh host root with no COM scope yet; only kAdmins is named, so a successful call finds
    // exactly one role.
    tsctest::TempHostRoot root;
    SetSz(kRolesKey + "\\" + kAdmins, "Name", "Administrators");
    int32_t count = 0;
    TSLRoleRights* roles = nullptr;
    // Without COM on the thread the lookup fails with -2239, the same code as a missing role
    // store.
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), -2239);
    tsl::ComScope com;
    EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), 0);
    EXPECT_EQ(count, 1);
    std::free(roles);
}

TEST_F(DatabaseACLTest, FrameworkAnswersAndTheirCodes) {
    // From here on, every role lookup builds its cache through MakeFake. TearDown puts the real
    // one back.
    tsl::testing::SetRoleCacheFactory(&MakeFake);
    // Each case starts from two roles with lower bound 1. The good case expects "B" at roles[1],
    // so elements are taken by position counted from the lower bound.
    auto good = [] {
        g_fake = FakeAnswers{};
        g_fake.names = Strings({"A", "B"}, 1);
        g_fake.identifiers = Strings({"{1}", "{2}"}, 1);
    };
    // Each change is one fault in the answer. Names with lower bound 0 against identifiers with
    // lower bound 1, or an upper bound of -5, give -2243. A names array that is one element short
    // of its bounds gives -2245, and a 64-character identifier gives -2246; both still report
    // count 2. A throw gives -2238.
    struct Case {
        const char* what;
        void (*change)();
        TSLProfileStatus status;
        int32_t count;
    } cases[] = {
        {"good", [] {}, 0, 2},
        {"not created", [] { g_fake.create = REGDB_E_CLASSNOTREG; }, -2239, 0},
        {"init fails", [] { g_fake.init = E_FAIL; }, -2240, 0},
        {"init S_FALSE", [] { g_fake.init = S_FALSE; }, -2240, 0},
        {"roles fail", [] { g_fake.roles = E_FAIL; }, -2241, 0},
        {"no strings", [] { g_fake.identifiers.stringArray = false; }, -2242, 0},
        {"3 names, 2 ids",
         [] {
             g_fake.names = Strings({"A", "B", "C"});
         },
         -2243, 0},
        {"negative", [] { g_fake.names.upperBound = -5; }, -2243, 0},
        {"none",
         [] {
             g_fake.names = Strings({});
             g_fake.identifiers = Strings({});
         },
         0, 0},
        {"fetch fails", [] { g_fake.names.elements.pop_back(); }, -2245, 2},
        {"long id", [] { g_fake.identifiers.elements[1] = std::string(64, 'i'); }, -2246, 2},
        {"throws", [] { g_fake.throws = true; }, -2238, 0},
    };
    for (const Case& c : cases) {
        good();
        c.change();
        // The outputs are preset for every case, so a case that expects count 0 shows that the
        // call reset it.
        int32_t count = -1;
        TSLRoleRights* roles = nullptr;
        EXPECT_EQ(tsl::TSLProfileGetSentraAllRoles(&count, &roles), c.status) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        // ReleaseCache must have been called exactly once after a full success; good() clears the
        // counter before each case.
        if (c.status == 0 && c.count == 2) {
            EXPECT_STREQ(roles[1].Name, "B");
            EXPECT_STREQ(roles[1].Identifier, "{2}");
            EXPECT_EQ(g_fake.released, 1);
        }
        // Every case frees the table, including the failing ones that still returned one.
        std::free(roles);
    }
}

TEST_F(DatabaseACLTest, PropertyReadWithRolesFillsTheTable) {
    std::string hex;
    // The stored bytes are written as upper-case hex, the text form the DatabaseACL property is
    // read from.
    for (unsigned char b : StoredACL({{kOperators, 3, 0x2040}})) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    TSLDBProperties properties;
    std::memset(&properties, 0, sizeof properties);
    // With 1 as the fourth argument the role table is filled as well. Mask 0x2040 gives bits 6 and
    // 7.
    ASSERT_EQ(tsl::ApplyDBPropertyFromXML("DatabaseACL", hex.c_str(), 1, &properties), 0);
    ASSERT_EQ(properties.ACL.RoleCount, 1);
    EXPECT_STREQ(properties.ACL.Roles[0].Name, "Operators");
    EXPECT_EQ(properties.ACL.Roles[0].Rights, 1u << 6 | 1u << 7);
    // A second property replaces the first one's buffers.
    ASSERT_EQ(
        tsl::ApplyDBPropertyFromXML("DatabaseACL", std::string(32, '0').c_str(), 1, &properties),
        0);
    EXPECT_EQ(properties.ACL.RoleCount, 0);
    EXPECT_EQ(properties.ACL.ACLLength, 16u);
    tsl::FreeDBPropertiesBuffers(&properties);
}

TEST(DatabaseACLHostInitTest, TypicalInstallationDecodes) {
    tsctest::TempHostRoot root;
    // A typical installation is created by the command line's host init.
    ASSERT_EQ(tsctest::run_tessel({"host", "init"}).status, 0);
    tsl::ComScope com;
    TSLDBProperties properties;
    ASSERT_EQ(tsl::GetDBPropertiesFromRegistry(&properties), 0);
    ASSERT_EQ(tsl::GetTSLProfileDatabaseACL(&properties.ACL), 0);
    ASSERT_GE(properties.ACL.RoleCount, 1);
    for (int i = 0; i < properties.ACL.RoleCount; ++i)
        EXPECT_NE(properties.ACL.Roles[i].Name[0], '{') << properties.ACL.Roles[i].Identifier;
    tsl::FreeDBPropertiesBuffers(&properties);
}

}  // namespace
