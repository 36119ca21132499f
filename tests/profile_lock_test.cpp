// The machine-wide profile lock and its holder record, with real processes.
#include "profile/core/profile_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/host_root.h"
#include "tsc_profile.h"

namespace {

struct Record {
    uint32_t pid = 0, tid = 0, code = 0, previous = 0;
    bool operator==(const Record&) const = default;
};

Record Info() {
    Record r;
    EXPECT_EQ(GetTSLProfileLockInfo(&r.pid, &r.tid, &r.code, &r.previous), 0);
    return r;
}

class ProfileLock : public tsctest::HostTest {};

TEST_F(ProfileLock, NestingIsRecordedAndUnwound) {
    ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t tid = tsl::CurrentThreadId();
    tsl::LockTSLProfile(5);
    EXPECT_EQ(Info(), (Record{pid, tid, 5, 0}));
    tsl::LockTSLProfile(1);
    EXPECT_EQ(Info(), (Record{pid, tid, 1, 5}));

    // A second process sees the same record through its own view.
    auto r = tsctest::run_tessel({"lock-info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("process " + std::to_string(pid)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("holder 1 IsWow64"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("previous 5 GetListOfTSLProfiles"), std::string::npos) << r.out;

    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), (Record{pid, tid, 5, 0}));
    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), Record{});
    r = tsctest::run_tessel({"lock-info"});
    EXPECT_EQ(r.out, "not held\n");
}

// However deep the nesting, an unlock shows the two codes of the level below it again: a
// holder whose operation nests two more locks is still on record when they are undone.
TEST_F(ProfileLock, DeepNestingUnwindsToEachLevelBelow) {
    ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t tid = tsl::CurrentThreadId();
    const uint32_t codes[] = {7, 6, 4, 1};
    for (uint32_t code : codes) tsl::LockTSLProfile(code);
    EXPECT_EQ(Info(), (Record{pid, tid, 1, 4}));
    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), (Record{pid, tid, 4, 6}));
    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), (Record{pid, tid, 6, 7}));
    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), (Record{pid, tid, 7, 0}));
    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), Record{});
}

TEST_F(ProfileLock, SharedMemoryCodes) {
    Record r{1, 1, 1, 1};
    EXPECT_EQ(GetTSLProfileLockInfo(&r.pid, nullptr, &r.code, &r.previous), -2000);
    EXPECT_EQ(r.pid, 1u);  // nothing written
    EXPECT_EQ(CloseTSLProfileSharedMemory(), -2381);
    EXPECT_EQ(OpenTSLProfileSharedMemory(), -2380);  // nobody created it
    ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    EXPECT_EQ(CreateTSLProfileSharedMemory(), -2373);
    EXPECT_EQ(OpenTSLProfileSharedMemory(), -2379);
    EXPECT_EQ(CloseTSLProfileSharedMemory(), 0);
    EXPECT_EQ(CloseTSLProfileSharedMemory(), -2381);
}

TEST_F(ProfileLock, WorksWithoutSharedMemoryAndRecordsNothing) {
    tsl::LockTSLProfile(7);
    EXPECT_EQ(Info(), Record{});
    tsl::UnlockTSLProfile();
}

TEST_F(ProfileLock, ExcludesOtherThreadsUntilFullyUnlocked) {
    tsl::LockTSLProfile(7);
    tsl::LockTSLProfile(7);
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        tsl::LockTSLProfile(8);
        acquired = true;
        tsl::UnlockTSLProfile();
    });
    tsl::UnlockTSLProfile();
    usleep(100 * 1000);
    EXPECT_FALSE(acquired.load());  // still held once
    tsl::UnlockTSLProfile();
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST_F(ProfileLock, AbandonedLockIsTakenOverAtOnce) {
    // This process keeps the record alive after the holder dies.
    ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The holder: takes the lock, reports, and waits to be killed.
        tsl::LockTSLProfile(7);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(Info().code, 7u);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    tsl::LockTSLProfile(8);  // proceeds at once: the mutex was abandoned
    EXPECT_EQ(Info(), (Record{static_cast<uint32_t>(getpid()), tsl::CurrentThreadId(), 8, 0}));
    tsl::UnlockTSLProfile();
    EXPECT_EQ(Info(), Record{});
}

}  // namespace
