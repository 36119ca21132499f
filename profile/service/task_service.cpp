// Start and stop of the group's task service, with bounded retries and waits.
#include "profile/service/task_service.h"

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"

namespace tsl {
namespace {

// This is the only value name the two registry helpers write or delete; the key path around it
// comes from flag_key.
constexpr const char* kFlagValue = "DISABLE_START_AT_BOOT";

// The log sites of the two exported operations carry the exported names.
#define START_LOG(site, message, code) LogSite(1, "TSLStartTaskService", (site), (message), (code))
// Each site number marks one step of one operation, and start and stop number their sites
// separately. So a logged name plus site identifies the failing step.
#define STOP_LOG(site, message, code) LogSite(1, "TSLStopTaskService", (site), (message), (code))

// Zero or negative pauses return at once, which is how the default settle_ms of 0 skips the
// settling pause entirely.
void pause_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// For example, version "8.1" and group "G1" give SOFTWARE\Norvane\Tessel\8.1\G1.
std::string flag_key(const char* version, const char* group) {
    return std::string("SOFTWARE\\Norvane\\Tessel\\") + version + "\\" + group;
}

// The manager and service handles of one call, closed on every path.
struct ServiceHandles {
    // Copying is deleted so that two owners cannot close the same handles. close() nulls both
    // handles after closing them, so an explicit close before logging and the later destructor
    // never close a handle twice. The service handle is closed before its manager.
    host::SC_HANDLE manager = nullptr;
    host::SC_HANDLE service = nullptr;
    ServiceHandles() = default;
    ServiceHandles(const ServiceHandles&) = delete;
    ServiceHandles& operator=(const ServiceHandles&) = delete;
    ~ServiceHandles() { close(); }
    void close() {
        if (service != nullptr) host::CloseServiceHandle(service);
        if (manager != nullptr) host::CloseServiceHandle(manager);
        service = nullptr;
        manager = nullptr;
    }
};

// On failure, state is left unchanged and the error stays available to the caller through
// GetLastError.
bool query_state(host::SC_HANDLE service, DWORD& state) {
    host::SERVICE_STATUS status{};
    if (!host::QueryServiceStatus(service, &status)) return false;
    state = status.dwCurrentState;
    return true;
}

// Removes the start-at-boot value when this call wrote it; the code to log with the failure
// that follows (the system error when nothing had to be undone).
int undo_flag(bool written, const std::string& version, const std::string& group, DWORD error) {
    // When this call wrote the value, the logged code becomes the deletion status (0 once the
    // value is removed) instead of the system error. The caller still returns its own fixed
    // failure code.
    if (!written) return static_cast<int>(error);
    return DeleteDisableStartAtBoot(version.c_str(), group.c_str());
}

// The start-at-boot value is written before the service is touched. Every later failure except an
// unexpected wait state removes it again through undo_flag. Once StartService succeeds, the value
// stays. Service failures return -2310..-2315, while earlier failures pass on VersionAndGroup's or
// CreateDisableStartAtBoot's status.
TSLProfileStatus start_service(int32_t disableStartAtBoot) {
    // The limits are copied once, so changing the settings during the call has no effect on it.
    const TaskServiceTiming timing = TaskServiceTimingSettings();
    START_LOG(1, "BEGIN", 0);
    std::string version;
    std::string group;
    TSLProfileStatus rc = VersionAndGroup(version, group);
    if (rc != 0) {
        START_LOG(2, "GetTSLProfileTSLVersionAndGroupName failed", rc);
        return rc;
    }
    bool flag = false;
    if (disableStartAtBoot == 1) {
        rc = CreateDisableStartAtBoot(version.c_str(), group.c_str());
        if (rc != 0) {
            START_LOG(3, "CreateDisableStartAtBoot failed", rc);
            return rc;
        }
        flag = true;
    }

    ServiceHandles h;
    h.manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h.manager == nullptr) {
        int code = undo_flag(flag, version, group, host::GetLastError());
        START_LOG(4, "OpenSCManager failed", code);
        return -2310;
    }
    std::string name = "OrbTskSrv" + group;
    h.service = host::OpenService(h.manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (h.service == nullptr) {
        int code = undo_flag(flag, version, group, host::GetLastError());
        h.close();
        START_LOG(5, "OpenService failed", code);
        return -2311;
    }

    // One counter covers both request timeouts and refused controls, so a mix of the two counts
    // toward the same retry_limit. With the defaults the tenth failure gives up without pausing,
    // so there are at most nine 100 ms pauses, about 0.9 s.
    int failures = 0;
    for (;;) {
        if (host::StartService(h.service, 0, nullptr)) break;
        DWORD error = host::GetLastError();
        // Already running counts as success. This return skips the END log and keeps any value
        // written, and the destructor closes the handles.
        if (error == ERROR_SERVICE_ALREADY_RUNNING) return 0;
        if (error == ERROR_SERVICE_REQUEST_TIMEOUT) {
            if (++failures >= timing.retry_limit) {
                h.close();
                int code = undo_flag(flag, version, group, error);
                START_LOG(8, "max retries", code);
                return -2313;
            }
            pause_ms(timing.retry_pause_ms);
            continue;
        }
        if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            DWORD state = 0;
            if (!query_state(h.service, state)) {
                DWORD query_error = host::GetLastError();
                h.close();
                int code = undo_flag(flag, version, group, query_error);
                START_LOG(6, "QueryServiceStatus failed", code);
                return -2312;
            }
            // A start that is refused while the service is already running or starting also counts
            // as success, with the same early return.
            if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) return 0;
            if (++failures >= timing.retry_limit) {
                h.close();
                int code = undo_flag(flag, version, group, error);
                START_LOG(7, "max retries", code);
                return -2313;
            }
            pause_ms(timing.retry_pause_ms);
            continue;
        }
        h.close();
        int code = undo_flag(flag, version, group, error);
        START_LOG(9, "Unexpected", code);
        return -2314;
    }

    // Started: the value stays, whatever the wait finds.
    int polls = 0;
    // The wait polls only while the service still reports stopped. With the defaults, the 60th
    // stopped poll gives -2315 after 59 pauses of 100 ms, about 5.9 s. Running or start pending
    // ends the wait successfully after settle_ms.
    for (;;) {
        DWORD state = 0;
        if (!query_state(h.service, state)) {
            START_LOG(10, "QueryServiceStatus failed", static_cast<int>(host::GetLastError()));
            rc = -2312;
            break;
        }
        if (state == SERVICE_STOPPED) {
            if (++polls >= timing.start_wait_limit) {
                START_LOG(11, "max wait", polls);
                rc = -2315;
                break;
            }
            pause_ms(timing.start_poll_ms);
            continue;
        }
        if (state == SERVICE_RUNNING || state == SERVICE_START_PENDING) {
            pause_ms(timing.settle_ms);
            rc = 0;
            break;
        }
        // Any other state, such as stop pending, ends the wait with -2314 and logs the state
        // number in place of an error code.
        START_LOG(12, "Unexpected", static_cast<int>(state));
        rc = -2314;
        break;
    }
    h.close();
    START_LOG(13, "END", 0);
    return rc;
}

// This mirrors start_service without any registry value. Failures map to -2304..-2309, and a
// service that is not active, already stopped or stopping counts as a successful stop.
TSLProfileStatus stop_service() {
    const TaskServiceTiming timing = TaskServiceTimingSettings();
    STOP_LOG(1, "BEGIN", 0);
    std::string version;
    std::string group;
    TSLProfileStatus rc = VersionAndGroup(version, group);
    if (rc != 0) {
        STOP_LOG(2, "GetTSLProfileTSLVersionAndGroupName failed", rc);
        return rc;
    }
    ServiceHandles h;
    h.manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h.manager == nullptr) {
        STOP_LOG(3, "OpenSCManager failed", static_cast<int>(host::GetLastError()));
        return -2304;
    }
    std::string name = "OrbTskSrv" + group;
    h.service = host::OpenService(h.manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (h.service == nullptr) {
        DWORD error = host::GetLastError();
        h.close();
        STOP_LOG(4, "OpenService failed", static_cast<int>(error));
        return -2305;
    }

    // The retry bound matches start: at most nine pauses of retry_pause_ms before -2307.
    int failures = 0;
    for (;;) {
        host::SERVICE_STATUS status{};
        if (host::ControlService(h.service, SERVICE_CONTROL_STOP, &status)) break;
        DWORD error = host::GetLastError();
        if (error == ERROR_SERVICE_NOT_ACTIVE) return 0;
        if (error == ERROR_SERVICE_REQUEST_TIMEOUT) {
            if (++failures >= timing.retry_limit) {
                h.close();
                STOP_LOG(7, "Max Retries reach", static_cast<int>(error));
                return -2307;
            }
            pause_ms(timing.retry_pause_ms);
            continue;
        }
        if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            DWORD state = 0;
            if (!query_state(h.service, state)) {
                DWORD query_error = host::GetLastError();
                h.close();
                STOP_LOG(5, "QueryServiceStatus failed", static_cast<int>(query_error));
                return -2306;
            }
            if (state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING) return 0;
            if (++failures >= timing.retry_limit) {
                h.close();
                STOP_LOG(6, "Max Retries reach", static_cast<int>(error));
                return -2307;
            }
            pause_ms(timing.retry_pause_ms);
            continue;
        }
        h.close();
        STOP_LOG(8, "Unexpected", static_cast<int>(error));
        return -2308;
    }

    int polls = 0;
    for (;;) {
        DWORD state = 0;
        if (!query_state(h.service, state)) {
            STOP_LOG(9, "QueryServiceStatus failed", static_cast<int>(host::GetLastError()));
            rc = -2306;
            break;
        }
        // Running and stop pending both keep the wait going. With the defaults, 60 polls of at
        // most 500 ms each bound it near 30 s before -2309.
        if (state == SERVICE_STOP_PENDING || state == SERVICE_RUNNING) {
            if (++polls >= timing.stop_wait_limit) {
                STOP_LOG(10, "Max waits", polls);
                rc = -2309;
                break;
            }
            // Each poll waits for the exit itself and ends as soon as the process is gone.
            (void)host::WaitServiceStopped(h.service, timing.stop_poll_ms);
            continue;
        }
        if (state == SERVICE_STOPPED) {
            pause_ms(timing.settle_ms);
            rc = 0;
            break;
        }
        STOP_LOG(11, "Unexpected", static_cast<int>(state));
        rc = -2308;
        break;
    }
    h.close();
    STOP_LOG(12, "END", 0);
    return rc;
}

}  // namespace

// A function-local static, created on first use, so every call returns the same object. The
// service functions copy it when they start. Writes to it are not synchronized, so it is changed
// between calls, not during one.
TaskServiceTiming& TaskServiceTimingSettings() {
    static TaskServiceTiming timing;
    return timing;
}

// The key is opened, not created, so a missing version or group key gives -2325. The value is a
// 4-byte REG_DWORD 1, which replaces any earlier value of that name.
TSLProfileStatus CreateDisableStartAtBoot(const char* version, const char* group) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (version == nullptr || group == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    HKEY key = nullptr;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, flag_key(version, group).c_str(), 0,
                                 KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 3, "RegOpenKeyEx failed", rc);
        return -2325;
    }
    DWORD one = 1;
    rc = host::RegSetValueEx(key, kFlagValue, REG_DWORD, reinterpret_cast<const uint8_t*>(&one),
                             sizeof one);
    host::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 4, "RegSetValueEx failed", rc);
        return -2326;
    }
    TSL_LOG(1, 5, "END", 0);
    return 0;
}

// An absent value makes the delete fail with -2328. This is why undo_flag calls this only after
// its own write succeeded.
TSLProfileStatus DeleteDisableStartAtBoot(const char* version, const char* group) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (version == nullptr || group == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    HKEY key = nullptr;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, flag_key(version, group).c_str(), 0,
                                 KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 3, "RegOpenKeyEx failed", rc);
        return -2327;
    }
    rc = host::RegDeleteValue(key, kFlagValue);
    host::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 4, "RegDeleteValue failed", rc);
        return -2328;
    }
    TSL_LOG(1, 5, "END", 0);
    return 0;
}

}  // namespace tsl

extern "C" {

// Exceptions, such as a failed string allocation, are caught here so that none crosses the C
// interface. They map to -2314, the same code as an unexpected start failure.
TSC_API TSLProfileStatus TSLStartTaskService(int32_t disableStartAtBoot) {
    try {
        return tsl::start_service(disableStartAtBoot);
    } catch (...) {
        return -2314;
    }
}

// As with start, any exception stops here and becomes -2308, the unexpected-stop code.
TSC_API TSLProfileStatus TSLStopTaskService(void) {
    try {
        return tsl::stop_service();
    } catch (...) {
        return -2308;
    }
}

}  // extern "C"
