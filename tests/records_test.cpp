// Profile records: freeing is idempotent and copies never share buffers with their source,
// even when a copy fails half-way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "profile/core/profile_internal.h"
#include "tsc_profile.h"

namespace {

// calloc zero-fills, so every name in an array allocated here starts empty and every count starts
// at 0.
template <typename T>
T* AllocArray(int n) {
    return static_cast<T*>(std::calloc(static_cast<std::size_t>(n), sizeof(T)));
}

// A filled profile: 2 roles, 5 access-list bytes and 3 tasks, all owned by the record.
struct FilledProfile {
    TSLProfile p{};
    FilledProfile() {
        std::strcpy(p.Name, "Production");
        std::strcpy(p.TSLDataRoot, "C:\\ProgramData\\Norvane\\Tessel");
        p.LastUpdate = 1700000000;
        TSLDatabaseACL& acl = p.DBProperties.ACL;
        acl.LabelCount = 12;
        acl.RoleCount = 2;
        acl.Roles = AllocArray<TSLRoleRights>(2);
        std::strcpy(acl.Roles[0].Name, "Operators");
        acl.Roles[1].Rights = 0x5;
        acl.ACLLength = 5;
        acl.ACLBytes = AllocArray<unsigned char>(5);
        std::memcpy(acl.ACLBytes, "\x01\x02\x03\x04\x05", 5);
        p.TaskCount = 3;
        p.Tasks = AllocArray<TSLTask>(3);
        for (int i = 0; i < 3; ++i) {
            std::snprintf(p.Tasks[i].Name, sizeof p.Tasks[i].Name, "TSK_%d", i);
            p.Tasks[i].Order = static_cast<int16_t>(i);
        }
    }
    ~FilledProfile() { FreeTSLProfile(&p); }
};

// Failure injection: the Nth allocation of the record copy fails.
int g_fail_at = 0;
// Calls are counted from 1, so a g_fail_at of 0 never fails.
int g_calls = 0;
void* FailingAllocator(std::size_t size) {
    return ++g_calls == g_fail_at ? nullptr : std::malloc(size);
}

// Installs the failing allocator with a fresh count and restores the previous one when the scope
// ends.
struct AllocatorOverride {
    tsl::testing::RecordAllocator previous;
    explicit AllocatorOverride(int fail_at) {
        g_fail_at = fail_at;
        g_calls = 0;
        previous = tsl::testing::SetRecordAllocator(&FailingAllocator);
    }
    ~AllocatorOverride() { tsl::testing::SetRecordAllocator(previous); }
};

}  // namespace

TEST(FreeTSLProfile, ReleasesBuffersAndIsHarmlessTwice) {
    FreeTSLProfile(nullptr);
    FilledProfile f;
    // Afterwards the pointers are null and the counts are 0, while the fixed fields stay as they
    // were.
    FreeTSLProfile(&f.p);
    const TSLDatabaseACL& acl = f.p.DBProperties.ACL;
    EXPECT_EQ(acl.Roles, nullptr);
    EXPECT_EQ(acl.ACLBytes, nullptr);
    EXPECT_EQ(f.p.Tasks, nullptr);
    EXPECT_EQ(acl.RoleCount, 0);
    EXPECT_EQ(acl.LabelCount, 0u);
    EXPECT_EQ(acl.ACLLength, 0u);
    EXPECT_EQ(f.p.TaskCount, 0);
    EXPECT_STREQ(f.p.Name, "Production");  // the fixed fields stay
    FreeTSLProfile(&f.p);                  // again: nothing left to free
}

// Counts are zeroed even when no buffer was ever set.
TEST(FreeTSLProfile, RecordWithoutBuffersOnlyZeroesCounts) {
    TSLProfile p{};
    p.DBProperties.ACL.LabelCount = 12;
    p.DBProperties.ACL.RoleCount = 4;
    p.DBProperties.ACL.ACLLength = 9;
    p.TaskCount = 7;
    FreeTSLProfile(&p);
    EXPECT_EQ(p.DBProperties.ACL.LabelCount, 0u);
    EXPECT_EQ(p.DBProperties.ACL.RoleCount, 0);
    EXPECT_EQ(p.DBProperties.ACL.ACLLength, 0u);
    EXPECT_EQ(p.TaskCount, 0);
}

TEST(FreeListOfTSLProfiles, ResetsTheListAndIsHarmlessTwice) {
    FreeListOfTSLProfiles(nullptr);
    TSLProfileList list{};
    list.Count = 2;
    list.ActiveIndex = 1;
    list.Entries = AllocArray<TSLProfileListEntry>(2);
    // The second round frees an already empty list and must give the same reset state.
    for (int i = 0; i < 2; ++i) {
        FreeListOfTSLProfiles(&list);
        EXPECT_EQ(list.Count, 0);
        EXPECT_EQ(list.ActiveIndex, -1);
        EXPECT_EQ(list.Entries, nullptr);
    }
}

TEST(CopyProfileStructures, NullPointersAreRefused) {
    TSLProfile p{};
    EXPECT_EQ(tsl::CopyProfileStructures(nullptr, &p), -2000);
    EXPECT_EQ(tsl::CopyProfileStructures(&p, nullptr), -2000);
    // Copying a record onto itself is refused like a null pointer.
    EXPECT_EQ(tsl::CopyProfileStructures(&p, &p), -2000);
}

TEST(CopyProfileStructures, DeepCopyOwnsItsBuffers) {
    FilledProfile source;
    TSLProfile copy{};
    ASSERT_EQ(tsl::CopyProfileStructures(&source.p, &copy), 0);
    // The guard frees the copy even when an ASSERT below returns early.
    std::unique_ptr<TSLProfile, void (*)(TSLProfile*)> guard(&copy, &FreeTSLProfile);

    EXPECT_STREQ(copy.Name, "Production");
    EXPECT_EQ(copy.LastUpdate, 1700000000);
    ASSERT_EQ(copy.TaskCount, 3);
    ASSERT_NE(copy.Tasks, nullptr);
    EXPECT_NE(copy.Tasks, source.p.Tasks);
    EXPECT_EQ(std::memcmp(copy.Tasks, source.p.Tasks, 3 * sizeof(TSLTask)), 0);
    const TSLDatabaseACL& acl = copy.DBProperties.ACL;
    ASSERT_NE(acl.Roles, nullptr);
    EXPECT_NE(acl.Roles, source.p.DBProperties.ACL.Roles);
    EXPECT_STREQ(acl.Roles[0].Name, "Operators");
    EXPECT_EQ(acl.Roles[1].Rights, 0x5u);
    ASSERT_NE(acl.ACLBytes, nullptr);
    EXPECT_NE(acl.ACLBytes, source.p.DBProperties.ACL.ACLBytes);
    EXPECT_EQ(std::memcmp(acl.ACLBytes, "\x01\x02\x03\x04\x05", 5), 0);

    // Changing the copy leaves the source alone.
    std::strcpy(copy.Tasks[2].Name, "CHANGED");
    copy.DBProperties.ACL.ACLBytes[0] = 0xFF;
    std::strcpy(copy.DBProperties.ACL.Roles[0].Name, "Changed");
    EXPECT_STREQ(source.p.Tasks[2].Name, "TSK_2");
    EXPECT_EQ(source.p.DBProperties.ACL.ACLBytes[0], 0x01);
    EXPECT_STREQ(source.p.DBProperties.ACL.Roles[0].Name, "Operators");
}

TEST(CopyProfileStructures, PointerWithoutCountIsNotShared) {
    // A stale pointer next to a zero count must not reach the copy: freeing both records
    // would otherwise free one buffer twice.
    FilledProfile source;
    // The counts are set to 0, but the pointers to the source's buffers stay in place.
    source.p.TaskCount = 0;
    source.p.DBProperties.ACL.ACLLength = 0;
    source.p.DBProperties.ACL.RoleCount = 0;
    TSLProfile copy{};
    ASSERT_EQ(tsl::CopyProfileStructures(&source.p, &copy), 0);
    EXPECT_EQ(copy.Tasks, nullptr);
    EXPECT_EQ(copy.DBProperties.ACL.ACLBytes, nullptr);
    EXPECT_EQ(copy.DBProperties.ACL.Roles, nullptr);
    FreeTSLProfile(&copy);
}

TEST(CopyProfileStructures, FailedCopyLeavesADestinationSafeToFree) {
    struct Case {
        // Allocations happen in the order roles, access list, tasks. Each failure has its own
        // code, and whatever was copied before the failure stays in the destination.
        int fail_at;  // which allocation fails: roles, access list, tasks
        TSLProfileStatus code;
        bool roles_copied;
        bool acl_copied;
    };
    const Case cases[] = {
        {1, -2236, false, false}, {2, -2285, true, false}, {3, -2132, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        FilledProfile source;
        TSLProfile copy{};
        {
            // The override covers only the copy; FreeTSLProfile below runs with the previous
            // allocator restored.
            AllocatorOverride fail(c.fail_at);
            EXPECT_EQ(tsl::CopyProfileStructures(&source.p, &copy), c.code);
        }
        const TSLDatabaseACL& acl = copy.DBProperties.ACL;
        EXPECT_EQ(copy.Tasks, nullptr);
        EXPECT_EQ(copy.TaskCount, 0);
        EXPECT_EQ(acl.Roles != nullptr, c.roles_copied);
        // Whether the roles were copied or not, the destination never holds the source's pointer.
        EXPECT_NE(acl.Roles, source.p.DBProperties.ACL.Roles);
        EXPECT_EQ(acl.ACLBytes != nullptr, c.acl_copied);
        EXPECT_NE(acl.ACLBytes, source.p.DBProperties.ACL.ACLBytes);
        if (!c.acl_copied) {
            EXPECT_EQ(acl.ACLLength, 0u);
        }
        // Freeing the partial copy releases only its own buffers; the source stays intact
        // and is freed by its own destructor (AddressSanitizer reports any double free).
        FreeTSLProfile(&copy);
        EXPECT_STREQ(source.p.Tasks[0].Name, "TSK_0");
        EXPECT_EQ(source.p.DBProperties.ACL.ACLBytes[4], 0x05);
    }
}
