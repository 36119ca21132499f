// The profile log: configuration by executable name, levels and the exact line format.
#include "profile/core/profile_log.h"

#include <errno.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "profile/core/profile_internal.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profile_log_config.h"
#include "support/host_root.h"
#include "tsc_profile.h"

namespace {

// Each test gets an initialised host and the Windows path of the log configuration file in
// config_.
class ProfileLog : public tsctest::HostTest {
  protected:
    void SetUp() override {
        auto r = tsctest::run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tsl::GetTSLProfileLogConfigPath(config_), 0);
    }
    // Writes TSLProfilesLog.xml naming `exe` with `level`, logging to C:\logs\profile.log.
    void Configure(const std::string& exe, const std::string& level) {
        // other.exe comes first and `exe` appears twice; the tests expect C:\second.log to stay
        // empty, so only the first matching entry counts.
        tsctest::write_file(
            Host(config_),
            "<?xml version=\"1.0\"?>\n<TSLExes>\n"
            "  <TSLExe Name=\"other.exe\" LogLevel=\"3\" LogFile=\"C:\\other.log\"/>\n"
            "  <TSLExe Name=\"" +
                exe + "\" LogLevel=\"" + level +
                "\" LogFile=\"C:\\logs\\profile.log\"/>\n"
                "  <TSLExe Name=\"" +
                exe +
                "\" LogLevel=\"3\" LogFile=\"C:\\second.log\"/>\n"
                "</TSLExes>\n");
        // Writing .keep creates the logs directory, so that the log file itself can be made there.
        tsctest::write_file(host.at("drives/c/logs/.keep"), "");
        tsl::TSLProfileLogLevel = -1;  // as in a new process: read the configuration again
    }
    // This drops the three-character "C:\" prefix and turns backslashes into slashes; for example
    // "C:\logs\profile.log" becomes drives/c/logs/profile.log under the host root.
    std::string Host(const std::string& windows) {
        std::string p = windows.substr(3);
        for (auto& ch : p)
            if (ch == '\\') ch = '/';
        return host.at("drives/c/" + p);
    }
    std::string Log() { return tsctest::read_file(host.at("drives/c/logs/profile.log")); }
    // Something that logs at level 1 (BEGIN/END) and takes the lock (level 2 lines).
    void Work() {
        TSLProfile p{};
        // FreeTSLProfile on a zeroed record writes the level 1 BEGIN line that the tests look for.
        FreeTSLProfile(&p);
        tsl::LockTSLProfile(5);
        tsl::LockTSLProfile(1);
        tsl::UnlockTSLProfile();
        tsl::UnlockTSLProfile();
    }
    std::string config_;
};

TEST_F(ProfileLog, LevelsSelectTheLines) {
    struct Case {
        const char* level;
        bool file_created, begin, lock_trace;
    } cases[] = {
        {"0", true, false, false}, {"-1", true, false, false}, {"1", true, true, false},
        {"2", true, true, true},   {"2abc", true, true, true}, {"x", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Each case needs a fresh process: the configuration is read once per process.
        pid_t child = fork();
        if (child == 0) {
            // program_invocation_short_name is this test binary's name without its directory, so
            // this entry matches the child process.
            Configure(program_invocation_short_name, c.level);
            CreateTSLProfileSharedMemory();  // the holder record makes nesting visible
            Work();
            // gtest failures inside the child become its exit status, which the parent checks.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int st = 0;
        waitpid(child, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        std::string log = Log();
        EXPECT_EQ(tsctest::file_exists(host.at("drives/c/logs/profile.log")), c.file_created);
        EXPECT_EQ(log.find("FreeTSLProfile(1) - *BEGIN*") != std::string::npos, c.begin) << log;
        EXPECT_EQ(log.find("*Nested Lock* - code=5") != std::string::npos, c.lock_trace) << log;
        EXPECT_EQ(tsctest::read_file(host.at("drives/c/second.log")), "");
        // The log is removed so the next case starts without one.
        std::remove(host.at("drives/c/logs/profile.log").c_str());
    }
}

TEST_F(ProfileLog, LineFormat) {
    std::string name = program_invocation_short_name;
    // The name is upper-cased and still matches, so the match ignores case.
    for (auto& ch : name) ch = static_cast<char>(toupper(ch));  // the name matches in any case
    Configure(name, "1");
    Work();
    std::istringstream lines(Log());
    std::string line;
    // "Mmm dd hh:mm:ss.mmm yyyy: ", milliseconds right-aligned and padded with blanks.
    const std::regex format(
        R"(^[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.(  [0-9]| [1-9][0-9]|[1-9][0-9]{2}) )"
        R"([0-9]{4}: ProcessId [0-9]+/Thread [0-9]+ - FreeTSLProfile\(1\) - \*BEGIN\* - code=0$)");
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(std::regex_match(line, format)) << line;
    EXPECT_NE(line.find("Thread " + std::to_string(tsl::CurrentThreadId())), std::string::npos);
}

TEST_F(ProfileLog, NoConfigurationOrNoMatchingNameMeansNoLog) {
    Work();  // no TSLProfilesLog.xml at all
    EXPECT_FALSE(tsctest::file_exists(host.at("drives/c/logs/profile.log")));
    // With no configuration the level settles at 0 and no log file is made.
    EXPECT_EQ(tsl::TSLProfileLogLevel.load(), 0);
}

TEST_F(ProfileLog, ANameWithAnExtensionDoesNotMatchOneWithout) {
    // The binary's name with ".exe" added is a different name, so nothing is logged.
    Configure(std::string(program_invocation_short_name) + ".exe", "3");
    Work();
    EXPECT_FALSE(tsctest::file_exists(host.at("drives/c/logs/profile.log")));
}

}  // namespace
