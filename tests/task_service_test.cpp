// The host's service control manager and the start and stop of the group's task service, with
// real service processes.
#include "profile/service/task_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "support/host_root.h"
#include "support/registry_values.h"
#include "tsc_profile.h"

namespace {

constexpr const char* kGroup = "grpA";
constexpr const char* kService = "OrbTskSrvgrpA";
constexpr const char* kGroupKey = "SOFTWARE\\Norvane\\Tessel\\17.0\\grpA";

std::string TaskServiceProgram() {
    std::string tessel = TESSEL_BIN;
    return tessel.substr(0, tessel.rfind('/')) + "/tessel-tasksvc";
}

using tsctest::SetDword;
using tsctest::SetSz;

// The start-at-boot value: -1 when it does not exist.
long long StartAtBootValue() {
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kGroupKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD value = 0;
    DWORD cb = sizeof value;
    DWORD type = 0;
    LONG rc = host::RegQueryValueEx(key, "DISABLE_START_AT_BOOT", &type,
                                    reinterpret_cast<uint8_t*>(&value), &cb);
    host::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return -1;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    return value;
}

bool ProcessExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Limits for waits on another process: generous, so that a loaded machine (and a service built
// with sanitizers) never runs into them; a wait ends as soon as its event happens. The start
// waits for the program's readiness up to a minute, a stop polls every 50 ms up to 60 s.
void GenerousServiceLimits() {
    tsl::TaskServiceTiming& t = tsl::TaskServiceTimingSettings();
    t.retry_pause_ms = 1;
    t.start_poll_ms = 1;
    t.stop_poll_ms = 50;
    t.stop_wait_limit = 1200;
    t.settle_ms = 0;
    host::SetServiceStartWaitMs(60000);
}

class ServiceTest : public tsctest::HostTest {
  protected:
    void SetUp() override {
        SetSz("SOFTWARE\\Norvane\\Tessel", "Version", "17.0");
        SetSz(kGroupKey, "ORBIS_GROUP_NAME", kGroup);
        GenerousServiceLimits();
    }

    void TearDown() override {
        // Nothing a test started may outlive it.
        for (const auto& name : names_) {
            pid_t pid = static_cast<pid_t>(Pid(name));
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    void Register(const std::string& image_path, const std::string& name = kService) {
        SetSz(std::string("SYSTEM\\CurrentControlSet\\Services\\") + name, "ImagePath", image_path);
        names_.push_back(name);
    }

    void RegisterTaskService() { Register("\"" + TaskServiceProgram() + "\""); }

    // Waits until the service reaches state, up to 60 s; the state it is in at the end.
    DWORD WaitForState(DWORD state, const std::string& name = kService) {
        for (int i = 0; i < 6000 && State(name) != state; ++i) ::usleep(10000);
        return State(name);
    }

    DWORD State(const std::string& name = kService) {
        host::SC_HANDLE m = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        host::SC_HANDLE s = host::OpenService(m, name.c_str(), SERVICE_ALL_ACCESS);
        host::SERVICE_STATUS status{};
        bool ok = s != nullptr && host::QueryServiceStatus(s, &status);
        if (s) host::CloseServiceHandle(s);
        host::CloseServiceHandle(m);
        return ok ? status.dwCurrentState : 0;
    }

    DWORD Pid(const std::string& name = kService) {
        host::SC_HANDLE m = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        host::SC_HANDLE s = host::OpenService(m, name.c_str(), SERVICE_ALL_ACCESS);
        DWORD pid = s ? host::ServiceProcessId(s) : 0;
        if (s) host::CloseServiceHandle(s);
        host::CloseServiceHandle(m);
        return pid;
    }

    std::string ServiceLog() {
        return tsctest::read_file(host.at(std::string("run/services/") + kService + ".log"));
    }

    std::vector<std::string> names_;
};

TEST_F(ServiceTest, StartsAndStopsTheProjectsTaskService) {
    RegisterTaskService();
    ASSERT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));

    ASSERT_EQ(TSLStartTaskService(0), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    pid_t pid = static_cast<pid_t>(Pid());
    ASSERT_TRUE(ProcessExists(pid));
    // The service reported readiness only after logging its start, under its own name.
    EXPECT_NE(ServiceLog().find(std::string(kService) + " pid " + std::to_string(pid) + " started"),
              std::string::npos)
        << ServiceLog();
    // Detached: a session of its own.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(StartAtBootValue(), -1);

    ASSERT_EQ(TSLStopTaskService(), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ProcessExists(pid));
    EXPECT_NE(ServiceLog().find("pid " + std::to_string(pid) + " stopped"), std::string::npos)
        << ServiceLog();
    EXPECT_FALSE(tsctest::file_exists(host.at(std::string("run/services/") + kService + ".pid")));
}

TEST_F(ServiceTest, AlreadyRunningAndNotRunningAnswerSuccess) {
    RegisterTaskService();
    EXPECT_EQ(TSLStopTaskService(), 0);  // not running

    ASSERT_EQ(TSLStartTaskService(0), 0);
    DWORD pid = Pid();
    EXPECT_EQ(TSLStartTaskService(0), 0);  // already running: the same process goes on
    EXPECT_EQ(Pid(), pid);

    ASSERT_EQ(TSLStopTaskService(), 0);
    EXPECT_EQ(TSLStopTaskService(), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(ServiceTest, ServiceThatEndsAtOnceHitsTheWaitLimit) {
    for (const char* image : {"/bin/true", "/bin/sh -c \"exit 3\""}) {
        SCOPED_TRACE(image);
        Register(image);
        EXPECT_EQ(TSLStartTaskService(0), -2315);
        EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    }
}

TEST_F(ServiceTest, PausedServiceIsAnUnexpectedState) {
    Register("/bin/sh -c \"kill -STOP $$\"");
    EXPECT_EQ(TSLStartTaskService(0), -2314);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_PAUSED));
    pid_t pid = static_cast<pid_t>(Pid());
    ASSERT_TRUE(ProcessExists(pid));
    // A paused service still stops.
    EXPECT_EQ(TSLStopTaskService(), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ProcessExists(pid));
}

TEST_F(ServiceTest, ServiceThatIgnoresTheStopControl) {
    // Closes the readiness descriptor, then runs on with SIGTERM ignored.
    Register("/bin/sh -c \"trap '' TERM; exec 3>&-; exec sleep 300\"");
    ASSERT_EQ(TSLStartTaskService(0), 0);
    // The service never stops: a short limit only shortens the test.
    tsl::TaskServiceTimingSettings().stop_wait_limit = 10;
    EXPECT_EQ(TSLStopTaskService(), -2309);  // stays stop pending past the wait limit
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(TSLStopTaskService(), 0);        // a stop is already pending
    EXPECT_EQ(TSLStartTaskService(0), -2313);  // cannot start until it has stopped
    EXPECT_NE(Pid(), 0u);
}

TEST_F(ServiceTest, StartAtBootValue) {
    struct Case {
        const char* what;
        bool group_key;
        const char* image;  // null: no service registered
        int32_t expected;
        long long value_after;
    };
    const Case cases[] = {
        {"service cannot be opened: value removed again", true, nullptr, -2311, -1},
        {"program cannot be run: value removed again", true, "/nonexistent/program", -2314, -1},
        {"group key missing: nothing started", false, "task service", -2325, -1},
        {"started: value stays", true, "task service", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registry per case.
        ASSERT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane"), ERROR_SUCCESS);
        host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services");
        SetSz("SOFTWARE\\Norvane\\Tessel", "Version", "17.0");
        if (c.group_key) {
            SetSz(kGroupKey, "ORBIS_GROUP_NAME", kGroup);
        } else {
            // The group is found, but its own key has gone.
            SetSz("SOFTWARE\\Norvane\\Tessel\\17.0\\other", "ORBIS_GROUP_NAME", kGroup);
        }
        if (c.image != nullptr) {
            std::string image = std::strcmp(c.image, "task service") == 0
                                    ? "\"" + TaskServiceProgram() + "\""
                                    : c.image;
            Register(image);
        }
        EXPECT_EQ(TSLStartTaskService(1), c.expected);
        EXPECT_EQ(StartAtBootValue(), c.value_after);
        if (c.expected != 0) {
            EXPECT_EQ(Pid(), 0u);
        }
        TearDown();
        names_.clear();
    }
}

TEST_F(ServiceTest, StartAtBootValueFunctions) {
    EXPECT_EQ(tsl::CreateDisableStartAtBoot(nullptr, kGroup), -2000);
    EXPECT_EQ(tsl::DeleteDisableStartAtBoot("17.0", nullptr), -2000);
    EXPECT_EQ(tsl::DeleteDisableStartAtBoot("17.0", kGroup), -2328);  // no value yet
    EXPECT_EQ(tsl::CreateDisableStartAtBoot("17.0", "nogroup"), -2325);
    EXPECT_EQ(tsl::DeleteDisableStartAtBoot("17.0", "nogroup"), -2327);
    EXPECT_EQ(tsl::CreateDisableStartAtBoot("17.0", kGroup), 0);
    EXPECT_EQ(StartAtBootValue(), 1);
    EXPECT_EQ(tsl::DeleteDisableStartAtBoot("17.0", kGroup), 0);
    EXPECT_EQ(StartAtBootValue(), -1);
}

TEST(CommandLine, SplitsLikeTheServiceManager) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"/usr/bin/prog", {"/usr/bin/prog"}},
        {"  \"C:\\Program Files\\Tessel\\svc.exe\" -a  b ",
         {"C:\\Program Files\\Tessel\\svc.exe", "-a", "b"}},
        {"C:\\bin\\svc.exe \"two words\" x\"y z\"w", {"C:\\bin\\svc.exe", "two words", "xy zw"}},
        {"p a\\\\b \\\"q\\\" \"r\"\"s\"", {"p", "a\\\\b", "\"q\"", "r\"s"}},
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},
        {"p $(rm -rf x) ; `y` | z", {"p", "$(rm", "-rf", "x)", ";", "`y`", "|", "z"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        ASSERT_TRUE(host::SplitCommandLine(c.line, words));
        EXPECT_EQ(words, c.words);
    }
    std::vector<std::string> words;
    for (const char* bad : {"\"C:\\unterminated", "p \"open", "\"a\"b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(host::SplitCommandLine(bad, words));
    }
}

TEST_F(ServiceTest, ServiceManagerErrors) {
    host::SC_HANDLE m = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(host::OpenSCManager("otherhost", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));

    for (const char* name : {"", "..", "a/b", "..\\..\\x", "NoSuchService"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(host::OpenService(m, name, SERVICE_ALL_ACCESS), nullptr);
        EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(name == std::string("NoSuchService")
                                                               ? ERROR_SERVICE_DOES_NOT_EXIST
                                                               : ERROR_INVALID_NAME));
    }

    Register("/nonexistent/program", "Missing");
    Register("", "Empty");
    Register("\"" + TaskServiceProgram() + "\"", "Disabled");
    SetDword("SYSTEM\\CurrentControlSet\\Services\\Disabled", "Start", 4);
    struct Case {
        const char* name;
        DWORD error;
    };
    for (const Case& c :
         {Case{"Missing", ERROR_FILE_NOT_FOUND}, Case{"Empty", ERROR_PATH_NOT_FOUND},
          Case{"Disabled", ERROR_SERVICE_DISABLED}}) {
        SCOPED_TRACE(c.name);
        host::SC_HANDLE s = host::OpenService(m, c.name, SERVICE_ALL_ACCESS);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(host::StartService(s, 0, nullptr));
        EXPECT_EQ(host::GetLastError(), c.error);
        // A program that cannot be run is named; the other failures name none.
        EXPECT_EQ(std::string(host::LastServiceStartFailure()),
                  c.error == ERROR_FILE_NOT_FOUND
                      ? "cannot run /nonexistent/program: No such file or directory"
                      : "");
        host::SERVICE_STATUS status{};
        EXPECT_FALSE(host::ControlService(s, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
        EXPECT_FALSE(host::ControlService(s, 99, &status));
        EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
        EXPECT_TRUE(host::CloseServiceHandle(s));
        EXPECT_FALSE(host::CloseServiceHandle(s));
        EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(host::StartService(m, 0, nullptr));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    host::CloseServiceHandle(m);
}

TEST_F(ServiceTest, OneRecordPerServiceWhateverTheCaseOfItsName) {
    RegisterTaskService();
    host::SC_HANDLE m = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    host::SC_HANDLE lower = host::OpenService(m, "orbtsksrvgrpa", SERVICE_ALL_ACCESS);
    ASSERT_NE(lower, nullptr);
    ASSERT_TRUE(host::StartService(lower, 0, nullptr));
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(host::StartService(lower, 0, nullptr));
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    // Pause and continue are signals the state follows.
    host::SERVICE_STATUS status{};
    ASSERT_TRUE(host::ControlService(lower, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(WaitForState(SERVICE_PAUSED), static_cast<DWORD>(SERVICE_PAUSED));
    ASSERT_TRUE(host::ControlService(lower, SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));

    ASSERT_TRUE(host::ControlService(lower, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(WaitForState(SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    host::CloseServiceHandle(lower);
    host::CloseServiceHandle(m);
}

TEST_F(ServiceTest, RecordOfAnotherProcessIsNotTheService) {
    RegisterTaskService();
    // A record naming a live process (this test) with another start time, as after the
    // service died and its process id was reused.
    tsctest::write_file(host.at(std::string("run/services/") + kService + ".pid"),
                        std::to_string(::getpid()) + " 1\n");
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(TSLStopTaskService(), 0);
    EXPECT_FALSE(tsctest::file_exists(host.at(std::string("run/services/") + kService + ".pid")));
    // Garbage in the record is no service either.
    tsctest::write_file(host.at(std::string("run/services/") + kService + ".pid"), "not a record");
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_EQ(TSLStartTaskService(0), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST(HostInitTaskService, TheInitialisedHostsServiceStartsAndStops) {
    tsctest::TempHostRoot host;
    // Whatever happens, the service does not outlive the test.
    struct Reaper {
        std::string record;
        ~Reaper() {
            long pid = std::atol(tsctest::read_file(record).c_str());
            if (pid > 1) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
            }
        }
    } reaper{host.at("run/services/OrbTskSrvgrpB.pid")};
    tsctest::RunResult r = tsctest::run_tessel({"host", "init", "--group", "grpB"});
    ASSERT_EQ(r.status, 0) << r.err;
    GenerousServiceLimits();

    ASSERT_EQ(TSLStartTaskService(1), 0);
    r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("OrbTskSrvgrpB: running (pid ", 0), 0u) << r.out;
    EXPECT_NE(tsctest::read_file(host.at("run/services/OrbTskSrvgrpB.log")).find("started"),
              std::string::npos);

    EXPECT_EQ(TSLStopTaskService(), 0);
    r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.out, "OrbTskSrvgrpB: stopped\n");
    EXPECT_NE(tsctest::read_file(host.at("run/services/OrbTskSrvgrpB.log")).find("stopped"),
              std::string::npos);
}

TEST_F(ServiceTest, ServiceCommand) {
    RegisterTaskService();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"service"},
                                               {"service", "restart"},
                                               {"service", "start", "--now"},
                                               {"service", "stop", "x"}}) {
        tsctest::RunResult r = tsctest::run_tessel(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
    // status exits 3 while the service is stopped, 0 while it runs; actions print nothing.
    tsctest::RunResult r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, std::string(kService) + ": stopped\n");
    r = tsctest::run_tessel({"service", "status", "--json"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out),
              (nlohmann::json{{"service", kService}, {"state", "stopped"}, {"pid", nullptr}}));

    r = tsctest::run_tessel({"service", "start", "--disable-start-at-boot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StartAtBootValue(), 1);
    r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(std::string(kService) + ": running (pid ", 0), 0u) << r.out;
    r = tsctest::run_tessel({"service", "status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json running = nlohmann::json::parse(r.out);
    EXPECT_EQ(running["state"], "running");
    EXPECT_GT(running["pid"].get<int>(), 0);

    r = tsctest::run_tessel({"service", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));

    // Failure: the message on standard error, non-zero exit.
    SetSz("SOFTWARE\\Norvane\\Tessel\\17.0\\grpA", "ORBIS_GROUP_NAME", "nogroup");
    r = tsctest::run_tessel({"service", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot start the task service: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(-2311)"), std::string::npos) << r.err;
}

}  // namespace
