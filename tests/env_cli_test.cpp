// The `tessel env` and `tessel config` commands on an initialised host root.
#include <string>

#include "support/host_root.h"

namespace {

using tsctest::HostTest;
using tsctest::run_tessel;

// Install root the tests expect after host init; it ends in one backslash, so expected values
// append "Tessel\\..." directly.
constexpr const char* kRoot = "C:\\Program Files\\Norvane\\";

class EnvCliTest : public HostTest {
  protected:
    void SetUp() override {
        // Drive and override variables from the runner's environment would change layouts or
        // shadow table rows, so they are cleared before init.
        for (const char* v :
             {"SystemDrive", "HOMEDRIVE", "ProgramData", "ORBISETC", "ORBTS_CONFIG"})
            unsetenv(v);
        tsctest::RunResult r = run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(EnvCliTest, ValuesAsTheServerSeesThem) {
    auto r = run_tessel({"env", "ORBISCODE", "TESSEL_VERSION", "tsc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kRoot) + "Tessel\\tsdb\\code\n17.0\n" + kRoot + "Tessel\\tsc\n");

    // The process environment wins over the table, and names match in any case; the override is
    // removed at once so it cannot leak into the later checks.
    setenv("ORBISETC", "/override", 1);
    r = run_tessel({"env", "orbisetc"});
    unsetenv("ORBISETC");
    EXPECT_EQ(r.out, "/override\n");

    // An unknown name sets status 1 and is reported on stderr, while the known name after it is
    // still printed.
    r = run_tessel({"env", "NO_SUCH_NAME_X", "TESSEL_VERSION"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "17.0\n");
    EXPECT_NE(r.err.find("NO_SUCH_NAME_X is not defined"), std::string::npos) << r.err;
}

TEST_F(EnvCliTest, DumpExpandLogical) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"env", "dump"}, {"env", "dump", "--server"}, {"env"}}) {
        auto r = run_tessel(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // rfind with position 0 is a prefix test; 44 is the number of rows in a complete table.
        EXPECT_EQ(r.out.rfind("TSC Environments Table\nNumber of Environment Variables: 44\n", 0),
                  0u)
            << r.out;
        EXPECT_NE(r.out.find("\nTSL_DATA_ROOT=C:\\ProgramData\\Norvane\\Tessel\n"),
                  std::string::npos);
    }
    // An undefined reference expands to its own name, and logical turns the backslashes of the
    // result into slashes.
    auto r = run_tessel({"env", "expand", "%TESSEL_VERSION%-%NOSUCH%"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "17.0-NOSUCH\n");
    r = run_tessel({"env", "logical", "$ORBISETC\\x.cfg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "C:/Program Files/Norvane/Tessel/tsdb/etc/x.cfg\n");

    // Usage errors exit 2; a logical result of 301 characters is a failure, status 1, with nothing
    // printed.
    EXPECT_EQ(run_tessel({"env", "dump", "--bogus"}).status, 2);
    EXPECT_EQ(run_tessel({"env", "expand"}).status, 2);
    EXPECT_EQ(run_tessel({"env", "expand", ""}).status, 2);
    EXPECT_EQ(run_tessel({"env", "logical", "a", "b"}).status, 2);
    r = run_tessel({"env", "logical", "/" + std::string(300, 'p')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST(EnvCliNoInstallation, DumpFails) {
    tsctest::TempHostRoot empty;
    auto r = run_tessel({"env", "dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be built: no host root at " + empty.path()), std::string::npos)
        << r.err;
    EXPECT_EQ(run_tessel({"env", "ORBIS"}).status, 1);
}

TEST_F(EnvCliTest, ConfigSectionTokens) {
    const std::string file = host.at("etc/tsc.cfg");
    tsctest::write_file(file, "[net]\nport 8080 # the port\nname \"two words\"\n[disk]\nsize 9\n");
    auto r = run_tessel({"config", file, "net"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "port\n8080\nname\ntwo words\n");

    // Section names match case exactly, unlike environment names; a missing file is reported on
    // stdout.
    r = run_tessel({"config", file, "Net"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no section [Net]"), std::string::npos) << r.err;
    r = run_tessel({"config", host.at("etc/none.cfg"), "net"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("config_open: Unable to open"), std::string::npos);
    EXPECT_EQ(run_tessel({"config", file}).status, 2);
}

}  // namespace
