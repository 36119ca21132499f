// The identifier table's encoding and the request/reply messages, on synthetic tables.
#include "runtime/ipc_table.h"

#include <cstring>
#include <vector>

#include "runtime/ipc_protocol.h"
#include "support/host_root.h"
#include "tsc_ipc.h"

using namespace tsc::ipc;

namespace {

// A zero-filled table of kTableSize bytes. regions() is the base that every region offset, Store
// call and tsc_win_* call in these tests is measured from.
struct Table {
    std::vector<char> bytes = std::vector<char>(kTableSize, 0);
    char* regions() { return bytes.data() + kRegionsOffset; }
    // Writes the slot's generation and, four bytes after it, its free flag (1 free, 0 used), so
    // each slot takes eight bytes.
    void Set(int kind, uint32_t index, uint32_t generation, bool free) {
        const Region& r = *FindRegion(kind);
        Store(regions(), SlotOffset(r, index), generation);
        Store(regions(), SlotOffset(r, index) + 4, free ? 1 : 0);
    }
    // A zero flag reads as a used slot of generation 0, so each test marks every slot of kinds 1,
    // 2, 5 and 6 free before setting the ones it needs.
    void AllFree() {
        for (int kind : {1, 2, 5, 6}) {
            const Region& r = *FindRegion(kind);
            for (uint32_t i = 0; i < r.slots; ++i) Set(kind, i, 0, true);
        }
    }
};

// Each region holds a hint word, then its slots of eight bytes each, then its records. For kind 1:
// hint 0, first slot 4, records 4 + 256 * 8 = 2052. For kind 2: 527364 + 4 + 512 * 8 = 531464.
TEST(IpcTable, RegionsSitWhereTheLayoutSays) {
    struct Case {
        int kind;
        uint32_t slots;
        size_t hint, records;
    } cases[] = {{1, 256, 0, 2052},
                 {2, 512, 527364, 531464},
                 {5, 1024, 543752, 551948},
                 {6, 256, 556044, 558096}};
    for (const auto& c : cases) {
        const Region* r = FindRegion(c.kind);
        ASSERT_NE(r, nullptr) << c.kind;
        EXPECT_EQ(r->slots, c.slots);
        EXPECT_EQ(r->hint, c.hint);
        EXPECT_EQ(SlotOffset(*r, 0), c.hint + 4);
        EXPECT_EQ(r->records, c.records);
    }
    EXPECT_EQ(FindRegion(3), nullptr);
    // The end of kind 6's 256 records is exactly kTableSize, so that region closes the table.
    EXPECT_EQ(kRegionsOffset + RecordOffset(*FindRegion(6), 256), kTableSize);
}

// An identifier is 100 + generation * slots + index. Queue slot 7 at generation 3 gives 100 + 1536
// + 7 = 1643, which decodes to index 7. Ids below 100, a stale generation, a free slot or an
// unknown kind all answer 1.
TEST(IpcTable, IdentifiersDecodeToSlotAndGeneration) {
    Table t;
    t.AllFree();
    t.Set(TSC_IPC_SEGMENT, 0, 0, false);
    t.Set(TSC_IPC_QUEUE, 7, 3, false);
    t.Set(TSC_IPC_SEMAPHORE, 1023, 2, false);
    struct Case {
        int kind;
        int32_t id;
        int result;
        int32_t index;
    } cases[] = {
        {TSC_IPC_SEGMENT, 100, 0, 0},
        {TSC_IPC_SEGMENT, 99, 1, -1},
        {TSC_IPC_SEGMENT, -5, 1, -1},
        {TSC_IPC_SEGMENT, 100 + 256, 1, -1},  // slot 0, generation 1: stale
        {TSC_IPC_SEGMENT, 101, 1, -1},        // free slot
        {TSC_IPC_QUEUE, 100 + 3 * 512 + 7, 0, 7},
        {TSC_IPC_QUEUE, 100 + 2 * 512 + 7, 1, -1},
        {TSC_IPC_QUEUE, 100, 1, -1},
        {TSC_IPC_SEMAPHORE, 100 + 2 * 1024 + 1023, 0, 1023},
        {3, 100, 1, -1},
        {0, 100, 1, -1},
    };
    for (const auto& c : cases) {
        // The index stays -1 whenever decoding fails, so every failing case expects -1.
        int32_t index = -1;
        EXPECT_EQ(tsc_win_convert_id(t.regions(), c.kind, c.id, &index), c.result)
            << "kind " << c.kind << " id " << c.id;
        EXPECT_EQ(index, c.index) << "kind " << c.kind << " id " << c.id;
    }
    // A null table with a null output pointer still answers 1.
    EXPECT_EQ(tsc_win_convert_id(nullptr, TSC_IPC_SEGMENT, 100, nullptr), 1);
    EXPECT_EQ(MakeId(*FindRegion(TSC_IPC_SEGMENT), 5, 2), 100 + 2 * 256 + 5);
}

// The search starts at the slot stored in the hint word and takes the first free slot at or after
// it, wrapping to slot 0.
TEST(IpcTable, FindIdSearchesFromTheHintAndWraps) {
    Table t;
    t.AllFree();
    const Region& r = *FindRegion(TSC_IPC_SEGMENT);
    for (uint32_t i = 0; i < r.slots; ++i) t.Set(TSC_IPC_SEGMENT, i, 0, false);
    t.Set(TSC_IPC_SEGMENT, 3, 0, true);
    t.Set(TSC_IPC_SEGMENT, 200, 0, true);
    int32_t index = -1;
    Store(t.regions(), r.hint, 100);
    EXPECT_EQ(tsc_win_find_id(t.regions(), TSC_IPC_SEGMENT, &index), 0);
    EXPECT_EQ(index, 200);
    Store(t.regions(), r.hint, 201);  // the last free slot's successor: wraps to the start
    EXPECT_EQ(tsc_win_find_id(t.regions(), TSC_IPC_SEGMENT, &index), 0);
    EXPECT_EQ(index, 3);
    // 5000 is at least the region's 256 slots, so the search starts at slot 0 and finds slot 3.
    Store(t.regions(), r.hint, 5000);  // out of range: from the start
    EXPECT_EQ(tsc_win_find_id(t.regions(), TSC_IPC_SEGMENT, &index), 0);
    EXPECT_EQ(index, 3);
    t.Set(TSC_IPC_SEGMENT, 3, 0, false);
    t.Set(TSC_IPC_SEGMENT, 200, 0, false);
    index = -1;
    // With no free slot the answer is 1 and the index is left as it was; an unknown kind also
    // answers 1.
    EXPECT_EQ(tsc_win_find_id(t.regions(), TSC_IPC_SEGMENT, &index), 1);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(tsc_win_find_id(t.regions(), 4, &index), 1);
}

// 420 is 0x1a4 and 100 is 0x64.
TEST(IpcTable, ObjectNamesUseLowerCaseHex) {
    EXPECT_EQ(ObjectName(kSegmentPrefix, 420), "Global\\TSC_SHM_1a4");
    EXPECT_EQ(ObjectName(kSemaphorePrefix, 100), "Global\\TSC_SEMAPHORE_64");
}

// Requests are little-endian 32-bit words: code, client and, for codes that take one, an argument.
// Code 1 is 8 bytes, codes 21 and 22 are 12. Bytes a4 01 give 420.
TEST(IpcProtocol, RequestsDecodeOnlyWithTheirExactSize) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        int32_t code, client, arg;
    } cases[] = {
        {{1, 0, 0, 0, 0x65, 0, 0, 0}, true, 1, 101, 0},
        {{22, 0, 0, 0, 0x65, 0, 0, 0, 0xa4, 1, 0, 0}, true, 22, 101, 420},
        {{21, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, true, 21, 1, -1},
        {{22, 0, 0, 0, 0x65, 0, 0, 0}, false, 0, 0, 0},             // a field short
        {{1, 0, 0, 0, 0x65, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0},  // a field too many
        {{7, 0, 0, 0, 0x65, 0, 0, 0}, false, 0, 0, 0},              // unknown code
        {{1, 0, 0}, false, 0, 0, 0},
        {{}, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Request r;
        EXPECT_EQ(DecodeRequest(c.bytes.data(), c.bytes.size(), &r), c.ok) << c.bytes.size();
        if (!c.ok) continue;
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.client, c.client);
        EXPECT_EQ(r.arg, c.arg);
        // Encoding a decoded request must give back the same bytes and their count.
        uint8_t again[kMaxRequestSize];
        ASSERT_EQ(EncodeRequest(r, again), c.bytes.size());
        EXPECT_EQ(std::memcmp(again, c.bytes.data(), c.bytes.size()), 0);
    }
}

// Decoding needs the full kReplySize bytes and the reply code at the start. One byte short fails,
// and so does a first byte of 100.
TEST(IpcProtocol, RepliesNeedTheReplyCodeAndEightBytes) {
    uint8_t buf[kReplySize];
    EncodeReply(Reply{-87, 7}, buf);
    Reply r;
    ASSERT_TRUE(DecodeReply(buf, sizeof buf, &r));
    EXPECT_EQ(r.first, -87);
    EXPECT_EQ(r.second, 7);
    EXPECT_FALSE(DecodeReply(buf, sizeof buf - 1, &r));
    buf[0] = 100;
    EXPECT_FALSE(DecodeReply(buf, sizeof buf, &r));
}

// The attribute fills the caller's structure, asks for inheritable handles and attaches a
// descriptor with mode 0660. The caller releases that descriptor with free. A null argument
// answers null, and a handle of -1 answers 1.
TEST(IpcSecurity, AttributesGrantOwnerAndGroupOnly) {
    SECURITY_ATTRIBUTES sa{};
    EXPECT_EQ(tsc_win_security_attribute(&sa), &sa);
    EXPECT_EQ(sa.nLength, sizeof sa);
    EXPECT_EQ(sa.bInheritHandle, 1);
    ASSERT_NE(sa.lpSecurityDescriptor, nullptr);
    EXPECT_EQ(static_cast<tsc_security_descriptor*>(sa.lpSecurityDescriptor)->mode, 0660u);
    free(sa.lpSecurityDescriptor);
    EXPECT_EQ(tsc_win_security_attribute(nullptr), nullptr);
    EXPECT_EQ(tsc_win_security_object(reinterpret_cast<HANDLE>(intptr_t{-1})), 1);
}

}  // namespace
