/*
 * Checks that host::root() follows TSC_HOST_ROOT with trailing slashes trimmed, and falls back to
 * /var/lib/tessel when the variable is unset.
 */
#include "support/host_root.h"

#include <cstdlib>

#include "platform/host.h"

TEST(HostRoot, FollowsTheEnvironmentAndDefaults) {
    {
        tsctest::TempHostRoot root;
        EXPECT_EQ(host::root(), root.path());
    }
    unsetenv("TSC_HOST_ROOT");
    EXPECT_EQ(host::root(), "/var/lib/tessel");
    setenv("TSC_HOST_ROOT", "/tmp/x///", 1);
    EXPECT_EQ(host::root(), "/tmp/x");
}
