// `tessel service start [--disable-start-at-boot] | stop | status`: the group's task service.
#include <cstdint>
#include <iostream>
#include <string>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/services.h"
#include "profile/core/install_roots.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

const char* kUsage =
    "tessel service start [--disable-start-at-boot]\n"
    "tessel service stop\n"
    "tessel service status [--json]\n"
    "\n"
    "start   starts the group's task service OrbTskSrv<group>; with --disable-start-at-boot\n"
    "        the DISABLE_START_AT_BOOT value is set first\n"
    "stop    stops it\n"
    "status  prints its state: running (pid N), paused (pid N), stop pending (pid N) or\n"
    "        stopped; exits 0 while the service runs (or is paused or pending), 3 when it is\n"
    "        stopped, 1 when the state cannot be read";

// The service records live here; a user outside the host root's group cannot use them.
std::string ServiceProblem() {
    return tessel::permission_problem({host::root() + "/run/services", host::root() + "/run"},
                                      true);
}

int Report(int32_t rc, const std::string& what) {
    if (rc == 0) return 0;
    const std::string problem = ServiceProblem();
    return tessel::library_failure(problem.empty() ? what : problem, rc);
}

int Status() {
    std::string version;
    std::string group;
    TSLProfileStatus rc = tsl::VersionAndGroup(version, group);
    if (rc != 0) return tessel::library_failure("cannot read the installation's group", rc);
    std::string name = "OrbTskSrv" + group;
    host::SC_HANDLE manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return tessel::failure("cannot open the service control manager");
    host::SC_HANDLE service = host::OpenService(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        DWORD error = host::GetLastError();
        host::CloseServiceHandle(manager);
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
    DWORD error = host::GetLastError();
    DWORD pid = ok ? host::ServiceProcessId(service) : 0;
    host::CloseServiceHandle(service);
    host::CloseServiceHandle(manager);
    if (!ok) {
        std::string problem = ServiceProblem();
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
            state = "state " + std::to_string(status.dwCurrentState);
            break;
    }
    const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (tessel::json_output()) {
        nlohmann::ordered_json j = {{"service", name}, {"state", state}};
        j["pid"] = !stopped && pid != 0 ? nlohmann::ordered_json(pid) : nlohmann::ordered_json();
        tessel::print_json(j);
    } else {
        std::cout << name << ": " << state;
        if (!stopped && pid != 0) std::cout << " (pid " << pid << ")";
        std::cout << "\n";
    }
    return stopped ? tessel::kExitStopped : tessel::kExitOk;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error("service", "expected start, stop or status");
    const std::string& verb = args[0];
    if (verb == "start") {
        int32_t disable = 0;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--disable-start-at-boot") {
                disable = 1;
            } else {
                return tessel::usage_error("service", "unexpected argument '" + args[i] + "'");
            }
        }
        if (int rc = tessel::need_host_root()) return rc;
        int32_t rc = TSLStartTaskService(disable);
        // A program that cannot be run is named (a missing task-service program, say).
        const char* why = host::LastServiceStartFailure();
        std::string what = "cannot start the task service";
        if (rc != 0 && *why != '\0') what += std::string(" (") + why + ")";
        return Report(rc, what);
    }
    if (verb == "stop" || verb == "status") {
        if (args.size() != 1)
            return tessel::usage_error("service", "unexpected argument '" + args[1] + "'");
        if (int rc = tessel::need_host_root()) return rc;
        return verb == "stop" ? Report(TSLStopTaskService(), "cannot stop the task service")
                              : Status();
    }
    return tessel::usage_error("service", "unknown action '" + verb + "'");
}

const tessel::Registrar registrar{
    {"service", "start, stop or show the group's task service", kUsage, Run}};

}  // namespace
