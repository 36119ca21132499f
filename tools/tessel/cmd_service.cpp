// `tessel service start [--disable-start-at-boot] | stop | status`: the group's task service.
#include <cstdint>
#include <iostream>
#include <string>

#include "platform/files.h"
#include "platform/services.h"
#include "profile/core/install_roots.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

const char* kUsage =
    "tessel service start [--disable-start-at-boot]\n"
    "tessel service stop\n"
    "tessel service status\n"
    "\n"
    "start   starts the group's task service OrbTskSrv<group>; with --disable-start-at-boot\n"
    "        the DISABLE_START_AT_BOOT value is set first\n"
    "stop    stops it\n"
    "status  prints its state: running (pid N), paused (pid N), stop pending (pid N) or stopped";

std::string Message(int32_t code) {
    char message[2048];
    uint32_t length = sizeof message;
    GetTSLProfileErrorMessage(code, message, &length);
    return message;
}

int Report(int32_t rc) {
    if (rc != 0) return tessel::failure(Message(rc) + " (" + std::to_string(rc) + ")");
    std::cout << Message(rc) << "\n";
    return 0;
}

int Status() {
    std::string version;
    std::string group;
    TSLProfileStatus rc = tsl::VersionAndGroup(version, group);
    if (rc != 0) return tessel::failure(Message(rc) + " (" + std::to_string(rc) + ")");
    std::string name = "OrbTskSrv" + group;
    host::SC_HANDLE manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        return tessel::failure("cannot open the service control manager (error " +
                               std::to_string(host::GetLastError()) + ")");
    }
    host::SC_HANDLE service = host::OpenService(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        DWORD error = host::GetLastError();
        host::CloseServiceHandle(manager);
        if (error == ERROR_SERVICE_DOES_NOT_EXIST)
            return tessel::failure(name + ": no such service");
        return tessel::failure(name + ": cannot open the service (error " + std::to_string(error) +
                               ")");
    }
    host::SERVICE_STATUS status{};
    bool ok = host::QueryServiceStatus(service, &status);
    DWORD error = host::GetLastError();
    DWORD pid = ok ? host::ServiceProcessId(service) : 0;
    host::CloseServiceHandle(service);
    host::CloseServiceHandle(manager);
    if (!ok)
        return tessel::failure(name + ": cannot query the service (error " + std::to_string(error) +
                               ")");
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
    std::cout << name << ": " << state;
    if (status.dwCurrentState != SERVICE_STOPPED && pid != 0) std::cout << " (pid " << pid << ")";
    std::cout << "\n";
    return 0;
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
        int32_t rc = TSLStartTaskService(disable);
        // A program that cannot be run is named (a missing task-service program, say).
        const char* why = host::LastServiceStartFailure();
        if (rc != 0 && *why != '\0') {
            return tessel::failure(Message(rc) + " (" + std::to_string(rc) + "): " + why);
        }
        return Report(rc);
    }
    if (verb == "stop" || verb == "status") {
        if (args.size() != 1)
            return tessel::usage_error("service", "unexpected argument '" + args[1] + "'");
        return verb == "stop" ? Report(TSLStopTaskService()) : Status();
    }
    return tessel::usage_error("service", "unknown action '" + verb + "'");
}

const tessel::Registrar registrar{
    {"service", "start, stop or show the group's task service", kUsage, Run}};

}  // namespace
