// The host's service control manager and the start and stop of the group's task service, with
// real service processes.
#include "profile/service/task_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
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
    Register("/bin/sh -c \"trap '' TERM; exec 3>&-; while :; do sleep 1; done\"");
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

// Starts a program as a systemd unit does (no service manager in between): its own process,
// TSC_HOST_ROOT and TSC_SERVICE_NAME in the environment, nothing else.
pid_t StartLikeTheUnit(const std::string& program, const std::vector<std::string>& args,
                       const std::string& err_file) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string root = std::string("TSC_HOST_ROOT=") + std::getenv("TSC_HOST_ROOT");
        std::string name = std::string("TSC_SERVICE_NAME=") + kService;
        char* envp[] = {root.data(), name.data(), nullptr};
        ::execve(program.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    return pid;
}

// Waits for a child's exit (up to 60 s); its exit status, or -1.
int WaitExit(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(10000);
    }
    return -1;
}

// The task service as its unit starts it, `tessel service` and the library's calls see one
// instance: status reports it, a start starts no second one, a second program refuses to run,
// and a stop ends it; a crash frees the record at once.
TEST_F(ServiceTest, TheUnitsInstanceIsTheOneEveryStarterSees) {
    RegisterTaskService();
    const std::string err = host.at("unit.err");
    pid_t unit = StartLikeTheUnit(TaskServiceProgram(), {kService}, err);
    ASSERT_GT(unit, 0);
    ASSERT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING))
        << tsctest::read_file(err);
    EXPECT_EQ(Pid(), static_cast<DWORD>(unit));
    tsctest::RunResult r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kService) + ": running (pid " + std::to_string(unit) + ")\n");

    // A start finds it running and starts nothing.
    EXPECT_EQ(TSLStartTaskService(0), 0);
    EXPECT_EQ(Pid(), static_cast<DWORD>(unit));
    // A second program of the same service refuses to run, whoever starts it.
    pid_t second = StartLikeTheUnit(TaskServiceProgram(), {kService}, host.at("second.err"));
    EXPECT_EQ(WaitExit(second), 1);
    EXPECT_NE(tsctest::read_file(host.at("second.err"))
                  .find(std::string(kService) + " already runs (pid " + std::to_string(unit) + ")"),
              std::string::npos)
        << tsctest::read_file(host.at("second.err"));
    EXPECT_EQ(Pid(), static_cast<DWORD>(unit));

    EXPECT_EQ(TSLStopTaskService(), 0);
    // Ended by the stop request (the library reaped its own child once it saw the exit).
    EXPECT_FALSE(ProcessExists(unit));
    EXPECT_NE(ServiceLog().find("pid " + std::to_string(unit) + " stopped"), std::string::npos)
        << ServiceLog();
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));

    // A crash: the record is free at once, and the next start runs.
    unit = StartLikeTheUnit(TaskServiceProgram(), {kService}, err);
    ASSERT_EQ(WaitForState(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    ::kill(unit, SIGKILL);
    EXPECT_EQ(WaitExit(unit), 128 + SIGKILL);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_EQ(TSLStartTaskService(0), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(Pid(), static_cast<DWORD>(unit));
}

TEST_F(ServiceTest, TheServiceProgramRefusesOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    for (const Case& c : std::vector<Case>{{{"--help"}, 0, "usage: tessel-tasksvc", ""},
                                           {{"-h"}, 0, "usage: tessel-tasksvc", ""},
                                           {{"--name=x"}, 2, "", "unknown option '--name=x'"},
                                           {{"-"}, 2, "", "usage: tessel-tasksvc"},
                                           {{"a", "b"}, 2, "", "usage: tessel-tasksvc"}}) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{TaskServiceProgram()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tsctest::RunResult r = tsctest::run_program(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // No service of an option's name was started or recorded.
    EXPECT_FALSE(tsctest::file_exists(host.at("run/services/--help.pid")));
    EXPECT_FALSE(tsctest::file_exists(host.at("run/services/--help.log")));
}

// A record that names another process (a root process, a process of another program that
// holds the record's lock) is reported and never signalled: status says stopped, a stop
// signals nothing, a start refuses to run beside a holder it cannot stop.
TEST_F(ServiceTest, ARecordNamingAnotherProcessIsNeverSignalled) {
    RegisterTaskService();
    const std::string record = host.at(std::string("run/services/") + kService + ".pid");
    auto start_time = [](pid_t pid) {
        std::string stat = tsctest::read_file("/proc/" + std::to_string(pid) + "/stat");
        std::string rest = stat.substr(stat.rfind(')') + 2);
        std::istringstream in(rest);
        std::string field;
        for (int i = 3; i <= 22; ++i) in >> field;
        return field;
    };
    auto alive = [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) == 0;
    };

    // A process of this (root) test, with its true start time: nobody holds the record.
    pid_t victim = ::fork();
    if (victim == 0) {
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(victim, 0);
    ASSERT_EQ(::mkdir(host.at("run").c_str(), 0770) == 0 || errno == EEXIST, true);
    ::mkdir(host.at("run/services").c_str(), 0770);
    tsctest::write_file(record, std::to_string(victim) + " " + start_time(victim) + "\n");
    tsctest::RunResult r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, std::string(kService) + ": stopped\n");
    EXPECT_NE(r.err.find("names process " + std::to_string(victim)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing signalled"), std::string::npos) << r.err;
    tsctest::write_file(record, std::to_string(victim) + " " + start_time(victim) + "\n");
    r = tsctest::run_tessel({"service", "stop", "--kill"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(alive(victim));

    // A process of another program that holds the record's lock and names itself in it.
    const std::string script = host.at("holder.py");
    tsctest::write_file(script,
                        "import fcntl, os, sys, time\n"
                        "f = open(sys.argv[1], 'r+')\n"
                        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                        "st = open('/proc/self/stat').read()\n"
                        "start = st[st.rindex(')') + 2:].split()[19]\n"
                        "f.truncate(0); f.write('%d %s\\n' % (os.getpid(), start)); f.flush()\n"
                        "print('held', flush=True)\n"
                        "time.sleep(300)\n");
    tsctest::write_file(record, "");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::dup2(out[1], 1);
        ::execl("/usr/bin/python3", "python3", script.c_str(), record.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string said;  // "held\n" once the lock is taken
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
    ::close(out[0]);
    ASSERT_EQ(said, "held\n");
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("is not the service"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not the service's program"), std::string::npos) << r.err;
    r = tsctest::run_tessel({"service", "stop", "--timeout", "1", "--kill"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(alive(holder));
    // No second instance beside it: the start says why.
    r = tsctest::run_tessel({"service", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not the service"), std::string::npos) << r.err;
    EXPECT_TRUE(alive(holder));

    // A FIFO in the record's place would hang a reader: it is no record.
    for (pid_t pid : {victim, holder}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_EQ(::unlink(record.c_str()), 0);
    ASSERT_EQ(::mkfifo(record.c_str(), 0660), 0);
    r = tsctest::run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
    r = tsctest::run_tessel({"service", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file with one name (remove it)"), std::string::npos)
        << r.err;
    ASSERT_EQ(::unlink(record.c_str()), 0);

    // With the holder gone, the record is stale: the service starts.
    ASSERT_EQ(TSLStartTaskService(0), 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

// `tessel service stop --timeout S --kill`: a service that ignores the stop request is killed
// once S seconds have passed; without --kill the command says how to end it.
TEST_F(ServiceTest, StopWithATimeoutKillsAServiceThatIgnoresIt) {
    Register("/bin/sh -c \"trap '' TERM; exec 3>&-; while :; do sleep 1; done\"");
    ASSERT_EQ(TSLStartTaskService(0), 0);
    pid_t pid = static_cast<pid_t>(Pid());
    ASSERT_GT(pid, 0);
    tsctest::RunResult r = tsctest::run_tessel({"service", "stop", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("did not stop within 1 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--kill"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TSLStartTaskService"), std::string::npos) << r.err;
    r = tsctest::run_tessel({"service", "stop", "--timeout", "1", "--kill"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"service", "stop", "--timeout"},
                                               {"service", "stop", "--timeout", "0"},
                                               {"service", "stop", "--timeout", "1.5"},
                                               {"service", "stop", "--timeout", "x"}}) {
        r = tsctest::run_tessel(bad);
        EXPECT_EQ(r.status, 2) << r.err;
    }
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
