// Files over descriptors: path forms, transfers and seeks, record locks between descriptors and
// between processes, the path helpers and the 4-byte identifier files.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "support/host_root.h"
#include "tsc_runtime.h"

namespace {

using tsctest::HostTest;

// The lock that a write lock over the whole range would meet on fd: F_UNLCK when none.
short ConflictingLock(int fd, short type) {
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0x7FFFFFFF;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0) << strerror(errno);
    return probe.l_type;
}

class FileTest : public HostTest {
  protected:
    void SetUp() override { tsctest::write_file(host.at("drives/c/data/file.bin"), "0123456789"); }
    const char* kBackslashed = "C:\\data\\file.bin";
    const char* kForward = "C:/data/file.bin";
};

TEST_F(FileTest, BackslashAndForwardSlashPathsOpenTheSameFile) {
    int a = tsc_openf(kBackslashed, O_RDWR, 0);
    int b = tsc_openf(kForward, O_RDONLY, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(tsc_lseekf(a, 0, SEEK_END), 10);
    ASSERT_EQ(tsc_writef(a, "AB", 2), 2);
    char buffer[16] = {0};
    ASSERT_EQ(tsc_readf(b, buffer, sizeof buffer), 12);
    EXPECT_STREQ(buffer, "0123456789AB");
    EXPECT_EQ(tsc_closef(a), 0);
    EXPECT_EQ(tsc_closef(b), 0);
    EXPECT_EQ(tsc_closef(b), -1);  // already closed
}

// Every form of a path opens the file it names: a rooted path with backslashes is the host
// path with slashes, while a drive or share path lands below its drive or share, also when it
// climbs with "..".
TEST_F(FileTest, EachPathFormOpensTheFileItNames) {
    tsctest::write_file(host.at("unc/srv/share/x.bin"), "share");
    std::string rooted = host.at("drives/c/data/file.bin");
    ASSERT_EQ(rooted[0], '/');
    std::string backslashed = rooted;
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    const struct {
        std::string path;
        std::string file;  // the host file it must open
    } cases[] = {
        {rooted, rooted},
        {backslashed, rooted},
        {"C:\\data\\file.bin", rooted},
        {"c:/data/file.bin", rooted},
        {"C:\\..\\..\\..\\data\\.\\file.bin", rooted},
        {"\\\\srv\\share\\x.bin", host.at("unc/srv/share/x.bin")},
        {"\\\\srv\\share\\..\\..\\..\\x.bin", host.at("unc/srv/share/x.bin")},
        {"\\/srv/share/x.bin", host.at("unc/srv/share/x.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat want {
        }, got{};
        ASSERT_EQ(stat(c.file.c_str(), &want), 0);
        int fd = tsc_openf(c.path.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(fstat(fd, &got), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(got.st_dev, want.st_dev);
        tsc_closef(fd);
    }
    // A write through the backslashed host path lands in the same file.
    int fd = tsc_openf(backslashed.c_str(), O_WRONLY | O_APPEND, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(tsc_writef(fd, "AB", 2), 2);
    tsc_closef(fd);
    EXPECT_EQ(tsctest::read_file(rooted), "0123456789AB");
    // A rooted path with backslashes is no longer a path on the system drive.
    tsctest::write_file(host.at("drives/c/only-on-c.bin"), "c");
    errno = 0;
    EXPECT_EQ(tsc_openf("\\only-on-c.bin", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileTest, OpenFailuresAndTheLengthLimit) {
    errno = 0;
    EXPECT_EQ(tsc_openf("C:\\data\\missing.bin", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tsc_openf(nullptr, O_RDONLY, 0), -1);

    // 255 characters are taken; 256 are refused before anything is opened or created.
    std::string name255 = "C:/data/" + std::string(255 - 8, 'n');
    int fd = tsc_openf(name255.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    tsc_closef(fd);
    std::string name256 = "C:/data/" + std::string(256 - 8, 'n');
    errno = 0;
    EXPECT_EQ(tsc_openf(name256.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(tsctest::file_exists(host.at("drives/c/data/" + std::string(248, 'n'))));
    EXPECT_TRUE(tsctest::file_exists(host.at("drives/c/data/" + std::string(247, 'n'))));
}

TEST_F(FileTest, SeeksAndBadDescriptors) {
    int fd = tsc_openf(kForward, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tsc_lseekf(fd, 4, SEEK_SET), 4);
    char c = 0;
    EXPECT_EQ(tsc_readf(fd, &c, 1), 1);
    EXPECT_EQ(c, '4');
    EXPECT_EQ(tsc_lseekf(fd, -1, SEEK_SET), -1);
    // Beyond 32 bits: the 64-bit seek answers, the 32-bit one refuses.
    const int64_t far = int64_t{3} << 30;
    EXPECT_EQ(tsc_lseek64(fd, far, SEEK_SET), far);
    errno = 0;
    EXPECT_EQ(tsc_lseekf(fd, 0, SEEK_CUR), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(tsc_readf(fd, &c, 1), 0);  // end of file
    tsc_closef(fd);

    EXPECT_EQ(tsc_readf(fd, &c, 1), -1);
    EXPECT_EQ(tsc_writef(fd, &c, 1), -1);
    EXPECT_EQ(tsc_lseek64(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(tsc_lockf_read(fd), 8);
    EXPECT_EQ(tsc_lockf_write(fd), 8);
    EXPECT_EQ(tsc_unlockf(fd), 8);
}

TEST_F(FileTest, WriteLockOnOneDescriptorHoldsOffAReadLockOnAnother) {
    int first = tsc_openf(kForward, O_RDWR, 0);
    int second = tsc_openf(kBackslashed, O_RDWR, 0);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(tsc_lockf_write(first), 0);
    // Same process, other descriptor: the lock conflicts.
    EXPECT_EQ(ConflictingLock(second, F_RDLCK), F_WRLCK);
    // The file position plays no part in the range.
    tsc_lseekf(second, 7, SEEK_SET);
    EXPECT_EQ(ConflictingLock(second, F_RDLCK), F_WRLCK);

    std::atomic<bool> granted{false};
    std::thread waiter([&] {
        EXPECT_EQ(tsc_lockf_read(second), 0);
        granted = true;
    });
    EXPECT_EQ(tsc_unlockf(first), 0);
    waiter.join();
    EXPECT_TRUE(granted);
    // Now the second holds a read lock: another read lock is compatible, a write lock is not.
    EXPECT_EQ(ConflictingLock(first, F_RDLCK), F_UNLCK);
    EXPECT_EQ(ConflictingLock(first, F_WRLCK), F_RDLCK);
    EXPECT_EQ(tsc_lockf_read(first), 0);
    EXPECT_EQ(tsc_unlockf(first), 0);
    EXPECT_EQ(tsc_unlockf(second), 0);
    EXPECT_EQ(ConflictingLock(first, F_WRLCK), F_UNLCK);
    tsc_closef(first);
    tsc_closef(second);
}

TEST_F(FileTest, ClosingAnotherDescriptorKeepsTheLock) {
    int holder = tsc_openf(kForward, O_RDWR, 0);
    int other = tsc_openf(kForward, O_RDONLY, 0);
    int probe = tsc_openf(kForward, O_RDONLY, 0);
    ASSERT_GE(holder, 0);
    ASSERT_GE(other, 0);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(tsc_lockf_write(holder), 0);
    tsc_closef(other);
    EXPECT_EQ(ConflictingLock(probe, F_RDLCK), F_WRLCK);
    tsc_closef(holder);  // closing the holder releases it
    EXPECT_EQ(ConflictingLock(probe, F_RDLCK), F_UNLCK);
    tsc_closef(probe);
}

TEST_F(FileTest, WriteLockOfAnotherProcessIsWaitedFor) {
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = tsc_openf(kForward, O_RDWR, 0);
        char c = tsc_lockf_write(fd) == 0 ? 'L' : 'E';
        (void)!write(from_child[1], &c, 1);
        (void)!read(to_child[0], &c, 1);  // until the parent says so
        tsc_writef(fd, "child", 5);
        tsc_unlockf(fd);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    int fd = tsc_openf(kBackslashed, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ConflictingLock(fd, F_RDLCK), F_WRLCK);
    std::thread release([&] { (void)!write(to_child[1], "x", 1); });
    // Waits until the child has written and unlocked.
    EXPECT_EQ(tsc_lockf_read(fd), 0);
    char buffer[6] = {0};
    EXPECT_EQ(tsc_readf(fd, buffer, 5), 5);
    EXPECT_STREQ(buffer, "child");
    release.join();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tsc_unlockf(fd);
    tsc_closef(fd);
    for (int p : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(p);
}

TEST_F(FileTest, EitherLockKindWhateverTheOpenMode) {
    const struct {
        int flags;
        bool exclusive;
    } cases[] = {{O_RDONLY, true}, {O_WRONLY, false}, {O_RDONLY, false}, {O_WRONLY, true}};
    int probe = tsc_openf(kForward, O_RDONLY, 0);
    ASSERT_GE(probe, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " exclusive " << c.exclusive);
        auto lock = [&](int fd) { return c.exclusive ? tsc_lockf_write(fd) : tsc_lockf_read(fd); };
        int fd = tsc_openf(kBackslashed, c.flags, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lock(fd), 0);
        EXPECT_EQ(ConflictingLock(probe, F_WRLCK), c.exclusive ? F_WRLCK : F_RDLCK);
        EXPECT_EQ(tsc_unlockf(fd), 0);
        EXPECT_EQ(ConflictingLock(probe, F_WRLCK), F_UNLCK);
        ASSERT_EQ(lock(fd), 0);
        EXPECT_EQ(tsc_closef(fd), 0);  // closing the handle releases its lock
        EXPECT_EQ(ConflictingLock(probe, F_WRLCK), F_UNLCK);
    }
    tsc_closef(probe);
}

// A transfer started on another thread; whether it is still waiting after a while.
std::future<int> Started(std::function<int()> transfer) {
    return std::async(std::launch::async, std::move(transfer));
}
bool StillWaiting(std::future<int>& transfer) {
    return transfer.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
}
bool Finishes(std::future<int>& transfer) {
    return transfer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST_F(FileTest, ALockKeepsOtherHandlesOutOfTheLibrarysTransfers) {
    // Exclusive: other handles neither read nor write; shared: they read but do not write.
    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        int holder = tsc_openf(kForward, O_RDWR, 0);
        int reader = tsc_openf(kBackslashed, O_RDONLY, 0);
        int writer = tsc_openf(kBackslashed, O_WRONLY, 0);
        ASSERT_GE(holder, 0);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(exclusive ? tsc_lockf_write(holder) : tsc_lockf_read(holder), 0);
        // The holder's own transfers go through.
        char own[2] = {0};
        EXPECT_EQ(tsc_readf(holder, own, 2), 2);
        if (exclusive) {
            EXPECT_EQ(tsc_writef(holder, "ab", 2), 2);
        }

        char buffer[11] = {0};
        auto read = Started([&] { return tsc_readf(reader, buffer, 10); });
        auto write = Started([&] { return tsc_writef(writer, "XY", 2); });
        EXPECT_TRUE(StillWaiting(write));
        if (exclusive) {
            EXPECT_TRUE(StillWaiting(read));
        } else {
            ASSERT_TRUE(Finishes(read));
            EXPECT_EQ(read.get(), 10);
            EXPECT_STREQ(buffer, "0123456789");
        }
        EXPECT_EQ(tsc_unlockf(holder), 0);
        ASSERT_TRUE(Finishes(write));
        EXPECT_EQ(write.get(), 2);
        if (exclusive) {
            ASSERT_TRUE(Finishes(read));
            EXPECT_EQ(read.get(), 10);
            // The writer may have gone first: either way the reader saw the holder's write.
            EXPECT_EQ(std::string(buffer + 2, 8), "ab456789");
        }
        for (int fd : {holder, reader, writer}) tsc_closef(fd);
        tsctest::write_file(host.at("drives/c/data/file.bin"), "0123456789");
    }
}

TEST_F(FileTest, AnotherProcesssLockIsWaitedForUntilItGoes) {
    enum class Release { kUnlock, kClose, kKill };
    const struct {
        bool exclusive;
        Release release;
    } cases[] = {{true, Release::kUnlock},
                 {true, Release::kClose},
                 {true, Release::kKill},
                 {false, Release::kUnlock}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "exclusive " << c.exclusive << " release " << static_cast<int>(c.release));
        int to_child[2], from_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            int fd = tsc_openf(kForward, O_RDONLY, 0);
            int locked = c.exclusive ? tsc_lockf_write(fd) : tsc_lockf_read(fd);
            char answer = fd >= 0 && locked == 0 ? 'L' : 'E';
            (void)!write(from_child[1], &answer, 1);
            char order = 0;
            (void)!read(to_child[0], &order, 1);
            if (order == 'u') tsc_unlockf(fd);
            if (order == 'c') tsc_closef(fd);
            (void)!read(to_child[0], &order, 1);  // until the parent closes the pipe
            _exit(0);
        }
        char answer = 0;
        ASSERT_EQ(read(from_child[0], &answer, 1), 1);
        ASSERT_EQ(answer, 'L');
        int reader = tsc_openf(kBackslashed, O_RDWR, 0);
        int writer = tsc_openf(kBackslashed, O_RDWR, 0);
        char buffer[4] = {0};
        auto read_back = Started([&] { return tsc_readf(reader, buffer, 3); });
        auto write = Started([&] { return tsc_writef(writer, "W", 1); });
        EXPECT_TRUE(StillWaiting(write));
        if (c.exclusive) {
            EXPECT_TRUE(StillWaiting(read_back));
        } else {
            ASSERT_TRUE(Finishes(read_back));  // a shared lock admits readers
        }
        switch (c.release) {
            case Release::kUnlock:
                (void)!::write(to_child[1], "u", 1);
                break;
            case Release::kClose:
                (void)!::write(to_child[1], "c", 1);
                break;
            case Release::kKill:
                kill(pid, SIGKILL);
                break;
        }
        ASSERT_TRUE(Finishes(write));
        EXPECT_EQ(write.get(), 1);
        ASSERT_TRUE(Finishes(read_back));
        EXPECT_EQ(read_back.get(), 3);
        for (int p : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(p);
        int status = 0;
        waitpid(pid, &status, 0);
        tsc_closef(reader);
        tsc_closef(writer);
    }
}

// Shared between the test and its racing processes.
struct RaceBoard {
    std::atomic<int> cursor{-1};
    std::atomic<int> stop{0};
    std::atomic<int> violations{0};
    std::atomic<int> competitor_transfers{0};
};

constexpr int kRecords = 2000;
constexpr int kRecordSize = 8;

// One process takes the exclusive lock over each record in turn, writes the record in two
// halves and reads it back before it unlocks; another process works on the same record without
// a lock, through the library's transfers. A lock taken between the other handle's check and
// its transfer would let a write land in the holder's record, or a read see half a record.
TEST_F(FileTest, RecordLocksHoldAgainstAnotherProcesssTransfers) {
    for (bool competitor_writes : {true, false}) {
        SCOPED_TRACE(competitor_writes ? "a writer races the holder" : "a reader races the holder");
        tsctest::write_file(host.at("drives/c/data/records.bin"),
                            std::string(kRecords * kRecordSize, '\0'));
        void* shared = mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        auto* board = new (shared) RaceBoard;

        pid_t competitor = fork();
        ASSERT_GE(competitor, 0);
        if (competitor == 0) {
            int fd = tsc_openf("C:\\data\\records.bin", O_RDWR, 0);
            if (fd < 0) _exit(2);
            while (board->stop.load() == 0) {
                int record = board->cursor.load();
                if (record < 0) {
                    sched_yield();
                    continue;
                }
                tsc_lseekf(fd, record * kRecordSize, SEEK_SET);
                if (competitor_writes) {
                    if (tsc_writef(fd, "WWWWWWWW", kRecordSize) != kRecordSize) _exit(3);
                } else {
                    char seen[kRecordSize];
                    if (tsc_readf(fd, seen, kRecordSize) != kRecordSize) _exit(3);
                    if (std::memcmp(seen, seen + kRecordSize / 2, kRecordSize / 2) != 0)
                        board->violations.fetch_add(1);
                }
                board->competitor_transfers.fetch_add(1);
            }
            _exit(0);
        }
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            int fd = tsc_openf("C:/data/records.bin", O_RDWR, 0);
            if (fd < 0) _exit(2);
            for (int record = 0; record < kRecords; ++record) {
                board->cursor.store(record);
                if (tsc_lockf_write(fd) != 0) _exit(4);
                char mine[kRecordSize + 1];
                std::snprintf(mine, sizeof mine, "%04d%04d", record % 10000, record % 10000);
                tsc_lseekf(fd, record * kRecordSize, SEEK_SET);
                if (tsc_writef(fd, mine, kRecordSize / 2) != kRecordSize / 2) _exit(5);
                sched_yield();
                if (tsc_writef(fd, mine + kRecordSize / 2, kRecordSize / 2) != kRecordSize / 2)
                    _exit(5);
                sched_yield();
                char back[kRecordSize];
                tsc_lseekf(fd, record * kRecordSize, SEEK_SET);
                if (tsc_readf(fd, back, kRecordSize) != kRecordSize) _exit(6);
                if (std::memcmp(back, mine, kRecordSize) != 0) board->violations.fetch_add(1);
                if (tsc_unlockf(fd) != 0) _exit(7);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        board->stop.store(1);
        ASSERT_EQ(waitpid(competitor, &status, 0), competitor);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(board->violations.load(), 0)
            << "of " << kRecords << " locked records, with " << board->competitor_transfers.load()
            << " transfers of the other process";
        munmap(shared, sizeof(RaceBoard));
    }
}

// A holder's lock goes with the holder: a child it forked (which shares its open files) does
// not keep it, nor does the child's exit take it from a living holder.
TEST_F(FileTest, AForkedChildDoesNotKeepItsParentsLock) {
    for (bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        int report[2], hold[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(hold), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            close(report[0]);
            close(hold[1]);
            int fd = tsc_openf(kForward, O_RDWR, 0);
            if (fd < 0 || (exclusive ? tsc_lockf_write(fd) : tsc_lockf_read(fd)) != 0) _exit(2);
            pid_t brief = fork();  // a child that ends at once leaves the lock in place
            if (brief == 0) _exit(0);
            int done = 0;
            if (brief < 0 || waitpid(brief, &done, 0) != brief) _exit(3);
            if (fork() == 0) {
                // The child reports once it runs: the lock is no longer its from then on.
                pid_t self = getpid();
                (void)!write(report[1], &self, sizeof self);
                char c;
                (void)!read(hold[0], &c, 1);  // until the test closes the pipe
                _exit(0);
            }
            char c;
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ASSERT_GT(child, 0);
        int probe = tsc_openf(kBackslashed, O_RDONLY, 0);
        ASSERT_GE(probe, 0);
        EXPECT_EQ(ConflictingLock(probe, F_WRLCK), exclusive ? F_WRLCK : F_RDLCK);

        kill(holder, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        EXPECT_EQ(kill(child, 0), 0);  // the child still runs, with the holder's files open
        EXPECT_EQ(ConflictingLock(probe, F_WRLCK), F_UNLCK);
        EXPECT_EQ(tsc_lockf_write(probe), 0);
        EXPECT_EQ(tsc_unlockf(probe), 0);
        tsc_closef(probe);
        kill(child, SIGKILL);
        for (int p : {report[0], hold[0], hold[1]}) close(p);
    }
}

TEST(FilePaths, ConvertAndBasename) {
    char out[64];
    tsc_win_convert_path("C:\\a\\b/c", out);
    EXPECT_STREQ(out, "C:/a/b/c");
    tsc_win_convert_path("", out);
    EXPECT_STREQ(out, "");
    tsc_win_convert_path(nullptr, out);  // nothing happens

    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"a/b/c.txt", "c.txt"},
        {"C:\\a\\b\\c.txt", "C:\\a\\b\\c.txt"},  // only "/" separates
        {"dir/", ""},
        {"plain", "plain"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(tsc_basename(c.path), c.base) << c.path;
    EXPECT_STREQ(tsc_basename(nullptr), "");

    // A last component longer than the buffer is cut to 255 characters.
    std::string long_name = "x/" + std::string(300, 'n');
    EXPECT_EQ(std::string(tsc_basename(long_name.c_str())), std::string(255, 'n'));
}

TEST_F(FileTest, IdentifierFilesHoldFourBytes) {
    const std::string path = "C:\\data\\queue.id";
    ASSERT_EQ(tsc_put_ipcid(path.c_str(), 100 + 3 * 512 + 7), 0);
    EXPECT_EQ(tsctest::read_file(host.at("drives/c/data/queue.id")).size(), 4u);
    int32_t id = 0;
    ASSERT_EQ(tsc_get_ipcid(path.c_str(), &id), 0);
    EXPECT_EQ(id, 100 + 3 * 512 + 7);
    // Rewriting truncates: a smaller value leaves no trace of the old one.
    ASSERT_EQ(tsc_put_ipcid(path.c_str(), -5), 0);
    ASSERT_EQ(tsc_get_ipcid(path.c_str(), &id), 0);
    EXPECT_EQ(id, -5);

    tsctest::write_file(host.at("drives/c/data/short.id"), "abc");
    id = 42;
    EXPECT_EQ(tsc_get_ipcid("C:/data/short.id", &id), 7);
    EXPECT_EQ(id, 42);  // untouched
    EXPECT_EQ(tsc_get_ipcid("C:/data/none.id", &id), 7);
    EXPECT_EQ(tsc_get_ipcid(path.c_str(), nullptr), 7);
    EXPECT_EQ(tsc_put_ipcid("C:/no/such/dir/x.id", 1), 7);
}

}  // namespace
