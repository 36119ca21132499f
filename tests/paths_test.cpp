/*
 * Checks how host::MapPath turns Windows and POSIX inputs into host paths, then that a relative
 * result opens from the process's current directory. The HostTest fixture supplies the host root
 * that drive and UNC forms are placed under.
 */
#include "platform/paths.h"

#include <unistd.h>

#include "support/host_root.h"

namespace {
using tsctest::HostTest;

TEST_F(HostTest, WindowsPathsLandUnderTheHostRoot) {
    const std::string r = host.path();
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {"C:\\a\\b", r + "/drives/c/a/b"},
        {"C:/a/b", r + "/drives/c/a/b"},
        {"d:\\Mixed\\Case.TXT", r + "/drives/d/Mixed/Case.TXT"},
        {"C:", r + "/drives/c"},
        {"C:\\", r + "/drives/c/"},
        {"\\\\srv\\share\\x", r + "/unc/srv/share/x"},
        {"\\\\srv/share/x/y", r + "/unc/srv/share/x/y"},
        {"/tmp/x", "/tmp/x"},
        {"/tmp\\x\\y", "/tmp/x/y"},
        {"rel\\file.txt", "rel/file.txt"},
        {"C:file", "C:file"},  // drive-relative forms are not drive paths here
        {"", ""},
    };
    // Each failure is tagged with its input. Drive letters come out lower case and backslashes
    // become slashes. Inputs without a drive or UNC prefix stay outside the root.
    for (const auto& c : cases) EXPECT_EQ(host::MapPath(c.in), c.want) << c.in;
}

TEST_F(HostTest, RelativePathsResolveFromTheCurrentDirectory) {
    tsctest::write_file(host.at("work/f.txt"), "x");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(host.at("work").c_str()), 0);
    // access checks the mapped name against the directory just entered, not against the host root.
    EXPECT_EQ(access(host::MapPath("f.txt").c_str(), F_OK), 0);
    ASSERT_EQ(chdir(old), 0);
}

}  // namespace
