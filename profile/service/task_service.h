// Start and stop of the group's task service "OrbTskSrv<group>" through the service control
// manager, and the start-at-boot value DISABLE_START_AT_BOOT.
#pragma once

#include <cstdint>

#include "tsc_profile.h"

namespace tsl {

// The retry and wait limits of the two service operations. The defaults bound a call to
// about 1 s of retries plus 6 s (start) or 30 s (stop) of waiting. Waits end at the event: the
// start returns once the program reports readiness (the manager waits for it), each poll of
// the stop returns as soon as the process has exited; no pause follows (settle_ms 0). Tests
// and `tessel service stop --timeout` change them.
struct TaskServiceTiming {
    int retry_limit = 10;       // failed attempts before giving up
    int retry_pause_ms = 100;   // between attempts
    int start_wait_limit = 60;  // polls while the service is still stopped
    int start_poll_ms = 100;
    int stop_wait_limit = 60;  // polls while the service is stop pending or running
    int stop_poll_ms = 500;    // the longest wait of one poll
    int settle_ms = 0;         // pause after the service reached the wanted state
};

// The process-wide limits in force (a test changes them before calling).
TaskServiceTiming& TaskServiceTimingSettings();

// Sets DISABLE_START_AT_BOOT (REG_DWORD 1) under SOFTWARE\Norvane\Tessel\<version>\<group>.
// 0, -2000 (null argument), -2325 (key cannot be opened), -2326 (value cannot be written).
TSLProfileStatus CreateDisableStartAtBoot(const char* version, const char* group);
// Deletes the value again. 0, -2000, -2327 (key), -2328 (value cannot be deleted, also when
// it does not exist).
TSLProfileStatus DeleteDisableStartAtBoot(const char* version, const char* group);

}  // namespace tsl
