// The profile call frame: every operation that opens the profiles document runs in it.
//
//   BEGIN -> pointer check -> COM for the thread -> profile lock -> document path ->
//   body (inside a catch-all) -> unlock -> COM released -> FAILED (when not 0) -> END
//
// The registry reads of one frame share one read scope (host::RegReadScope): the hive file is
// checked once, when the profile lock has been taken, not at every value.
//
// An exception inside the body is logged as "CATCH" and becomes the operation's own
// unexpected-error code; the lock is never left held. When the profile lock cannot be taken
// the body does not run and the operation returns the lock's code.
#pragma once

#include <string>

#include "platform/registry.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profile_log.h"
#include "tsc_profile.h"

namespace tsl {

struct FrameSpec {
    const char* function;         // name printed in the log lines
    uint32_t holder;              // profile lock holder code
    TSLProfileStatus unexpected;  // status after an exception in the body
    bool pointers_ok = true;      // false: log "Invalid pointers" and fail
    TSLProfileStatus invalid_pointers = -2000;
    bool needs_path = true;  // compute the document path first
    int use_shared = 0;      // first argument of GetTSLProfileFilePath
};

// Log sites of the frame: 1 BEGIN, 2 Invalid pointers, 3 path failure, 4 CoInitializeEx
// failure; a body numbers its own sites from kFirstBodySite; the closing sites come last.
constexpr int kFirstBodySite = 5;
constexpr int kLockFailedSite = 89;
constexpr int kCatchSite = 90;
constexpr int kFailedSite = 91;
constexpr int kEndSite = 92;

// COM for the calling thread for the length of a scope; an apartment of another model that
// the caller set up is accepted and left alone.
class ComScope {
  public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    // S_OK, S_FALSE or RPC_E_CHANGED_MODE count as usable.
    bool ok() const { return ok_; }
    long result() const { return hr_; }

  private:
    long hr_;
    bool ok_;
    bool must_uninit_;
};

// Runs `body(path)` in the frame and returns its status. `body` returns a TSLProfileStatus.
template <class Body>
TSLProfileStatus RunProfileFrame(const FrameSpec& frame, Body&& body) {
    // The registry is looked at once for the path and once more after the lock is taken.
    host::RegReadScope registry;
    LogSite(1, frame.function, 1, "BEGIN", 0);
    if (!frame.pointers_ok) {
        LogSite(1, frame.function, 2, "Invalid pointers", 0);
        LogSite(1, frame.function, kFailedSite, "FAILED", frame.invalid_pointers);
        LogSite(1, frame.function, kEndSite, "END", 0);
        return frame.invalid_pointers;
    }
    std::string path;
    TSLProfileStatus status = 0;
    {
        ComScope com;
        if (!com.ok()) {
            LogSite(1, frame.function, 4, "CoInitializeEx failed", static_cast<int>(com.result()));
            status = -2048;
        } else {
            ProfileLockGuard lock(frame.holder);
            if (lock.status() != 0) {
                // Fail closed: without the lock the body neither reads nor writes anything.
                LogSite(1, frame.function, kLockFailedSite, "Profile lock could not be taken",
                        lock.status());
                status = lock.status();
            } else {
                // The path is looked up under the lock: the registry and the local document it
                // comes from are then looked at once for the whole operation.
                if (frame.needs_path) {
                    char buffer[2048];
                    uint32_t length = sizeof buffer;
                    status = GetTSLProfileFilePath(frame.use_shared, buffer, &length);
                    if (status != 0) {
                        LogSite(1, frame.function, 3, "GetTSLProfileFilePath failed", status);
                    } else {
                        path.assign(buffer, length);
                    }
                }
                if (status == 0) {
                    try {
                        status = body(path);
                    } catch (...) {
                        LogSite(1, frame.function, kCatchSite, "CATCH", 0);
                        status = frame.unexpected;
                    }
                }
            }
        }
    }
    if (status != 0) LogSite(1, frame.function, kFailedSite, "FAILED", status);
    LogSite(1, frame.function, kEndSite, "END", 0);
    return status;
}

}  // namespace tsl
