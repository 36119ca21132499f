// `tessel service start [--disable-start-at-boot] | stop | status`: the group's task service.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/services.h"
#include "profile/core/install_roots.h"
#include "profile/service/task_service.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

// Starts, stops and reports the group's task service OrbTskSrv<group> through the host layer's
// service calls, after Run has checked the arguments and the host root. Start and the first step
// of stop go through the task-service library (TSLStartTaskService, TSLStopTaskService); stop then
// opens the service itself to wait for its exit within one shared deadline and, with --kill, to
// kill it. Status queries the service directly and maps its state to text or JSON and to an exit
// status. Failures are explained by a permission problem on the run directories when one exists,
// else by the library's or host layer's own message.
const char* kUsage =
    "tessel service start [--disable-start-at-boot]\n"
    "tessel service stop [--timeout SECONDS] [--kill]\n"
    "tessel service status [--json]\n"
    "\n"
    "start   starts the group's task service OrbTskSrv<group>; with --disable-start-at-boot\n"
    "        the DISABLE_START_AT_BOOT value is set first. Run by root, the service runs as\n"
    "        the owner of the host root (with the host root's group), never as root\n"
    "stop    stops it, waiting up to SECONDS (default 30) for it to exit; with --kill a\n"
    "        service still running then is killed (SIGKILL)\n"
    "status  prints its state: running (pid N), paused (pid N), stop pending (pid N) or\n"
    "        stopped; exits 0 while the service runs (or is paused or pending), 3 when it is\n"
    "        stopped, 1 when the state cannot be read. A record of the service that names\n"
    "        another process is reported and never signalled";

// One day; it also keeps seconds * 1000 in Stop well inside an int (86,400,000).
constexpr int kMaxStopSeconds = 86400;

// The service records live here; a user outside the host root's group cannot use them.
std::string ServiceProblem() {
    // The second argument asks for write access too, so a user who can read but not change these
    // directories is also told.
    return tessel::permission_problem({host::root() + "/run/services", host::root() + "/run"},
                                      true);
}

int Report(int32_t rc, const std::string& what) {
    // A status of 0 is success; any other status is reported, with a permission problem on the
    // record directories taking the place of `what` when one is found.
    if (rc == 0) return 0;
    const std::string problem = ServiceProblem();
    return tessel::library_failure(problem.empty() ? what : problem, rc);
}

// A stale or foreign record found by the last look: told, never acted on.
void ReportRecordProblem() {
    // An empty string means the last look found nothing to warn about.
    const char* problem = host::LastServiceRecordProblem();
    if (*problem != '\0') std::cerr << "tessel: warning: " << problem << "\n";
}

// The group's service, opened; nullptr with the failure reported.
struct Service {
    host::SC_HANDLE manager = nullptr;
    host::SC_HANDLE service = nullptr;
    // Each handle is closed only if it was opened, the service before its manager, so every early
    // return in Stop releases what it got.
    ~Service() {
        if (service != nullptr) host::CloseServiceHandle(service);
        if (manager != nullptr) host::CloseServiceHandle(manager);
    }
};

int Stop(int seconds, bool kill) {
    tsl::TaskServiceTiming& timing = tsl::TaskServiceTimingSettings();
    // The limit is counted in polls and rounded up, so the wait is never shorter than asked: 7 s
    // with a 300 ms poll gives (7000 + 299) / 300 = 24 polls, 7200 ms. With seconds 0 the
    // settings' own limit stays.
    if (seconds > 0)
        timing.stop_wait_limit = (seconds * 1000 + timing.stop_poll_ms - 1) / timing.stop_poll_ms;
    const int limit_ms = timing.stop_wait_limit * timing.stop_poll_ms;
    // The deadline starts before the library's stop call, so the time that call spends counts
    // against the same budget as the wait below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int32_t rc = TSLStopTaskService();
    ReportRecordProblem();
    // A status of -2309 goes on to the wait like success; only other failures end the command
    // here.
    if (rc != 0 && rc != -2309) return Report(rc, "cannot stop the task service");
    std::string version;
    std::string group;
    tsl::VersionAndGroup(version, group);
    const std::string name = "OrbTskSrv" + group;
    Service s;
    s.manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (s.manager != nullptr) s.service = host::OpenService(s.manager, name.c_str(), SERVICE_STOP);
    // When the service cannot be opened, a successful library stop still counts as done; after
    // -2309 it is a failure.
    if (s.service == nullptr) return rc == 0 ? 0 : tessel::failure("cannot open " + name);
    // A stop that was already pending answers at once: its exit is waited for here, within
    // the same time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is clamped at 0, so a library call that used up the whole budget still gets
    // one check rather than a negative wait.
    if (host::WaitServiceStopped(s.service, static_cast<int>(std::max<long long>(0, left.count()))))
        return 0;
    // The seconds shown are truncated, so 7200 ms reads as 7 s.
    const std::string within = " did not stop within " + std::to_string(limit_ms / 1000) + " s";
    if (!kill)
        return tessel::failure(name + within +
                               " (it is stop pending; `tessel service stop --kill` ends it)");
    std::cerr << "tessel: " << name << within << ": killing it\n";
    // A service that stopped on its own between the wait and the kill is not an error; the wait
    // below then confirms it.
    if (!host::KillService(s.service) && host::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        ReportRecordProblem();
        return tessel::failure("cannot kill " + name);
    }
    // A killed process is gone at once unless the kernel holds it (a blocked disk).
    if (!host::WaitServiceStopped(s.service, 10000))
        return tessel::failure(name + " still runs 10 s after it was killed");
    return 0;
}

int Status() {
    std::string version;
    std::string group;
    TSLProfileStatus rc = tsl::VersionAndGroup(version, group);
    if (rc != 0) return tessel::library_failure("cannot read the installation's group", rc);
    std::string name = "OrbTskSrv" + group;
    host::SC_HANDLE manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Unlike Stop, every failure here is reported, since the command's only job is to read the
    // state.
    if (manager == nullptr) return tessel::failure("cannot open the service control manager");
    host::SC_HANDLE service = host::OpenService(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        // The error is read before CloseServiceHandle can change it.
        DWORD error = host::GetLastError();
        host::CloseServiceHandle(manager);
        // A service that is not registered gets its own hint; any other open failure is explained
        // by a permission problem when one exists.
        if (error == ERROR_SERVICE_DOES_NOT_EXIST)
            return tessel::failure("no service " + name +
                                   " (is the group's task service "
                                   "registered? `tessel host init` registers it)");
        std::string problem = ServiceProblem();
        return tessel::failure(name + ": " +
                               (problem.empty() ? "cannot open the service" : problem));
    }
    host::SERVICE_STATUS status{};
    bool ok = host::QueryServiceStatus(service, &status);
    // The error and the record problem are captured right after the query and before the handles
    // close, so later calls cannot overwrite them; the pid is asked for only when the query
    // worked.
    DWORD error = host::GetLastError();
    const std::string problem_seen = host::LastServiceRecordProblem();
    DWORD pid = ok ? host::ServiceProcessId(service) : 0;
    host::CloseServiceHandle(service);
    host::CloseServiceHandle(manager);
    if (!ok) {
        std::string problem = ServiceProblem();
        // When the directories look usable but the query was still refused, the denial is blamed
        // on the services directory.
        if (problem.empty() && error == ERROR_ACCESS_DENIED)
            problem = "permission denied on " + host::root() + "/run/services";
        return tessel::failure(name + ": " +
                               (problem.empty() ? "cannot query the service" : problem));
    }
    std::string state;
    switch (status.dwCurrentState) {
        case SERVICE_STOPPED:
            state = "stopped";
            break;
        case SERVICE_START_PENDING:
            state = "start pending";
            break;
        case SERVICE_STOP_PENDING:
            state = "stop pending";
            break;
        case SERVICE_RUNNING:
            state = "running";
            break;
        case SERVICE_PAUSED:
            state = "paused";
            break;
        default:
            // A state without a name is shown by its number rather than dropped.
            state = "state " + std::to_string(status.dwCurrentState);
            break;
    }
    // The warning is printed only after the handles are closed, and never changes the exit status.
    if (!problem_seen.empty()) std::cerr << "tessel: warning: " << problem_seen << "\n";
    const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (tessel::json_output()) {
        nlohmann::ordered_json j = {{"service", name}, {"state", state}};
        // The pid is null in JSON when the service is stopped or no pid is known; the text form
        // leaves it out in the same cases.
        j["pid"] = !stopped && pid != 0 ? nlohmann::ordered_json(pid) : nlohmann::ordered_json();
        tessel::print_json(j);
    } else {
        std::cout << name << ": " << state;
        if (!stopped && pid != 0) std::cout << " (pid " << pid << ")";
        std::cout << "\n";
    }
    // Only SERVICE_STOPPED gives 3; start pending, unknown states and the rest give 0.
    return stopped ? tessel::kExitStopped : tessel::kExitOk;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error("service", "expected start, stop or status");
    const std::string& verb = args[0];
    if (verb == "start") {
        int32_t disable = 0;
        // Repeating --disable-start-at-boot is harmless; any other word is a usage error.
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--disable-start-at-boot") {
                disable = 1;
            } else {
                return tessel::usage_error("service", "unexpected argument '" + args[i] + "'");
            }
        }
        // The host root is checked only once the arguments are known to be right, so bad usage
        // exits 2 rather than 1.
        if (int rc = tessel::need_host_root()) return rc;
        int32_t rc = TSLStartTaskService(disable);
        // A program that cannot be run is named (a missing task-service program, say).
        const char* why = host::LastServiceStartFailure();
        std::string what = "cannot start the task service";
        // The start failure text is added only when the start failed and the host layer gave a
        // reason.
        if (rc != 0 && *why != '\0') what += std::string(" (") + why + ")";
        return Report(rc, what);
    }
    if (verb == "stop") {
        int seconds = 0;
        bool kill = false;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--kill") {
                kill = true;
            } else if (args[i] == "--timeout" && i + 1 < args.size()) {
                const std::string& v = args[++i];
                char* end = nullptr;
                long n = std::strtol(v.c_str(), &end, 10);
                // The whole word must be a number: "30s" leaves *end on 's', and a value too large
                // for long comes back as LONG_MAX, which the upper bound rejects.
                if (v.empty() || *end != '\0' || n < 1 || n > kMaxStopSeconds)
                    return tessel::usage_error(
                        "service", "--timeout takes whole seconds from 1 to " +
                                       std::to_string(kMaxStopSeconds) + ", not '" + v + "'");
                seconds = static_cast<int>(n);
            } else {
                return tessel::usage_error("service", "unexpected argument '" + args[i] + "'");
            }
        }
        if (int rc = tessel::need_host_root()) return rc;
        return Stop(seconds, kill);
    }
    if (verb == "status") {
        // Status takes no arguments; --json has already been removed from the words by main().
        if (args.size() != 1)
            return tessel::usage_error("service", "unexpected argument '" + args[1] + "'");
        if (int rc = tessel::need_host_root()) return rc;
        return Status();
    }
    return tessel::usage_error("service", "unknown action '" + verb + "'");
}

// Constructing this object at static-initialisation time adds the command to tessel's list.
const tessel::Registrar registrar{
    {"service", "start, stop or show the group's task service", kUsage, Run}};

}  // namespace
