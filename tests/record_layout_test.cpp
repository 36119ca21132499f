// The exported records keep one fixed layout (natural alignment on x86-64): callers built
// against an earlier library must find every field where they expect it.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "tsc_profile.h"
#include "tsc_snapshot.h"

// Each pin is a compile-time assert whose message names "type.field", so a moved field is reported
// by name.
#define PIN(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// offsetof is only assured on standard-layout types. Trivially copyable also means a plain copy
// shares the buffer pointers, which is why the deep copy is tested separately.
static_assert(std::is_standard_layout_v<TSLProfile> && std::is_trivially_copyable_v<TSLProfile>);

// TSLRoleRights
static_assert(sizeof(TSLRoleRights) == 136 && alignof(TSLRoleRights) == 4);
// Name and Identifier each take 64 bytes. Rights and EntryWord take 4 each, which gives 136 in
// total.
PIN(TSLRoleRights, Name, 0);
PIN(TSLRoleRights, Identifier, 64);
PIN(TSLRoleRights, Rights, 128);
PIN(TSLRoleRights, EntryWord, 132);

// TSLDatabaseACL
static_assert(sizeof(TSLDatabaseACL) == 1056 && alignof(TSLDatabaseACL) == 8);
// Labels fills 1024 bytes as 32 labels of 32. The Roles pointer at 1032 and ACLBytes at 1048 both
// sit on 8-byte boundaries.
PIN(TSLDatabaseACL, Labels, 0);
PIN(TSLDatabaseACL, LabelCount, 1024);
PIN(TSLDatabaseACL, RoleCount, 1028);
PIN(TSLDatabaseACL, Roles, 1032);
PIN(TSLDatabaseACL, ACLLength, 1040);
PIN(TSLDatabaseACL, ACLBytes, 1048);

// TSLDBProperties
static_assert(sizeof(TSLDBProperties) == 1328 && alignof(TSLDBProperties) == 8);
PIN(TSLDBProperties, ACL, 0);
// The fields run on without padding: 1056 + 87 = 1143, then 1143 + 128 = 1271, then 1271 + 33 =
// 1304 for ComplianceOn.
PIN(TSLDBProperties, System21CFR11Mode, 1056);
PIN(TSLDBProperties, TSLSystemAccount, 1143);
PIN(TSLDBProperties, TSLVersion, 1271);
PIN(TSLDBProperties, ComplianceOn, 1304);
PIN(TSLDBProperties, System21CFR11EnableTime, 1308);
PIN(TSLDBProperties, MaximumPointCount, 1312);
PIN(TSLDBProperties, GroupNumber, 1316);
// From 1320 on, the fields are two bytes wide.
PIN(TSLDBProperties, Audit_Trail_Generation, 1320);
PIN(TSLDBProperties, AutoStart, 1322);
PIN(TSLDBProperties, ProcessPrioritySwitch, 1324);

// TSLTask
static_assert(sizeof(TSLTask) == 6688 && alignof(TSLTask) == 4);
// Name takes 128 bytes and six 1024-byte paths follow. At 6656 the 4-byte fields begin, and from
// 6668 the fields are two bytes wide.
PIN(TSLTask, Name, 0);
PIN(TSLTask, CurrentDirectory, 128);
PIN(TSLTask, ErrorFile, 1152);
PIN(TSLTask, Executable, 2176);
PIN(TSLTask, InputFile, 3200);
PIN(TSLTask, OutputFile, 4224);
PIN(TSLTask, Parameters, 5248);
PIN(TSLTask, SubSystem, 6272);
PIN(TSLTask, AffinityLabel, 6400);
PIN(TSLTask, PriorityLabel, 6528);
PIN(TSLTask, FirstRestart, 6656);
PIN(TSLTask, LastRestart, 6660);
PIN(TSLTask, RestartInterval, 6664);
PIN(TSLTask, AutoRestart, 6668);
PIN(TSLTask, External, 6670);
PIN(TSLTask, MaxRetries, 6672);
PIN(TSLTask, RetryCount, 6674);
PIN(TSLTask, SkipDuringStartup, 6676);
PIN(TSLTask, Order, 6678);
PIN(TSLTask, WaitForInitTime, 6680);
PIN(TSLTask, ProcessorAffinity, 6682);
PIN(TSLTask, ProcessPriority, 6684);

// TSLProfile
static_assert(sizeof(TSLProfile) == 9032 && alignof(TSLProfile) == 8);
// Name and a 4-byte LastUpdate come first, then seven 1024-byte paths end at 7300, followed by
// three 128-byte reserved fields. TaskCount sits at 7688 + 1328 = 9016.
PIN(TSLProfile, Name, 0);
PIN(TSLProfile, LastUpdate, 128);
PIN(TSLProfile, TSLDataRoot, 132);
PIN(TSLProfile, TSLRepositoryData, 1156);
PIN(TSLProfile, QwirlCompressedSource, 2180);
PIN(TSLProfile, VireoDataRoot, 3204);
PIN(TSLProfile, TSLGroupFolder, 4228);
PIN(TSLProfile, TSLHistorianDataRoot, 5252);
PIN(TSLProfile, TSLHistoryShare, 6276);
PIN(TSLProfile, Reserved1, 7300);
PIN(TSLProfile, Reserved2, 7428);
PIN(TSLProfile, Reserved3, 7556);
PIN(TSLProfile, ActiveRequested, 7684);
PIN(TSLProfile, DBProperties, 7688);
PIN(TSLProfile, TaskCount, 9016);
PIN(TSLProfile, Tasks, 9024);

// TSLProfileListEntry and TSLProfileList
static_assert(sizeof(TSLProfileListEntry) == 1152 && alignof(TSLProfileListEntry) == 1);
PIN(TSLProfileListEntry, Name, 0);
PIN(TSLProfileListEntry, TSLDataRoot, 128);
static_assert(sizeof(TSLProfileList) == 16 && alignof(TSLProfileList) == 8);
PIN(TSLProfileList, Count, 0);
PIN(TSLProfileList, ActiveIndex, 4);
PIN(TSLProfileList, Entries, 8);

// Snapshot list
static_assert(sizeof(SnapshotEntry) == 1040 && alignof(SnapshotEntry) == 8);
PIN(SnapshotEntry, path, 0);
PIN(SnapshotEntry, lastWrite, 1024);
PIN(SnapshotEntry, size, 1032);
static_assert(sizeof(SnapshotList) == 66576 && alignof(SnapshotList) == 8);
// 66560 bytes is room for 64 entries of 1040 bytes.
PIN(SnapshotList, entries, 0);
PIN(SnapshotList, count, 66560);
PIN(SnapshotList, orderByTime, 66564);
PIN(SnapshotList, ignoreFutureTime, 66568);

// Field widths that the offsets alone do not show.
static_assert(sizeof(TSLDatabaseACL::Labels) == 32 * 32);
static_assert(sizeof(TSLDBProperties::System21CFR11Mode) == 87);
static_assert(sizeof(TSLDBProperties::TSLVersion) == 33);
// Status codes are negative numbers, so the type must be signed and 4 bytes wide.
static_assert(sizeof(TSLProfileStatus) == 4 && std::is_signed_v<TSLProfileStatus>);

// The layout is fixed at compile time; this case only makes the pins visible to ctest.
TEST(RecordLayout, PinnedAtCompileTime) { SUCCEED(); }
