// Reading a whole small file: only regular files, never through a symbolic link, never
// blocking on a FIFO, within a size limit, to the end whatever size the file states.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "support/host_root.h"

namespace {

class SmallFileReadTest : public tsctest::HostTest {};

TEST_F(SmallFileReadTest, ReadsRegularFilesWithinTheLimitAndRefusesTheRest) {
    const std::string big(10000, 'x');  // more than one piece of the reader
    tsctest::write_file(host.at("empty"), "");
    tsctest::write_file(host.at("small"), "12 34 stop\n");
    tsctest::write_file(host.at("big"), big);
    ASSERT_EQ(::symlink(host.at("small").c_str(), host.at("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(host.at("fifo").c_str(), 0600), 0);  // no writer: an open read would block
    ASSERT_EQ(::mkdir(host.at("dir").c_str(), 0700), 0);
    struct Case {
        const char* name;
        size_t limit;
        int want;
        std::string text;
    } cases[] = {
        {"empty", 16, 0, ""},
        {"small", 64, 0, "12 34 stop\n"},
        {"small", 11, 0, "12 34 stop\n"},  // exactly the limit
        {"small", 10, EFBIG, ""},
        {"big", big.size(), 0, big},
        {"big", big.size() - 1, EFBIG, ""},
        {"link", 64, ELOOP, ""},
        {"fifo", 64, EINVAL, ""},
        {"dir", 64, EINVAL, ""},
        {"missing", 64, ENOENT, ""},
    };
    for (const auto& c : cases) {
        std::string out = "left over";
        EXPECT_EQ(host::ReadSmallFile(host.at(c.name), c.limit, out), c.want) << c.name;
        EXPECT_EQ(out, c.text) << c.name << " limit " << c.limit;
    }
}

TEST_F(SmallFileReadTest, ReadsFilesThatStateNoSizeToTheirEnd) {
    // /proc files state a size of 0: the reader goes by what the reads return.
    struct stat st;
    ASSERT_EQ(::stat("/proc/self/stat", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    std::string out;
    ASSERT_EQ(host::ReadSmallFile("/proc/self/stat", 4096, out), 0);
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d (", static_cast<int>(::getpid()));
    EXPECT_EQ(out.rfind(pid, 0), 0u) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "the whole line";
    EXPECT_EQ(host::ReadSmallFile("/proc/self/stat", 8, out), EFBIG);
}

TEST_F(SmallFileReadTest, ReadingThroughADescriptorLeavesItsOffsetAlone) {
    tsctest::write_file(host.at("record"), "4242 99\n");
    int fd = ::open(host.at("record").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    std::string out;
    EXPECT_EQ(host::ReadSmallFd(fd, 64, out), 0);
    EXPECT_EQ(out, "4242 99\n");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
    ::close(fd);
}

}  // namespace
