// The machine-wide profile lock: every process that reads or changes the profiles document
// serialises on one named mutex. A 64-byte named mapping beside it records who holds the
// lock (process, thread, holder code and the enclosing holder's code), so that a monitoring
// tool can show what a waiting process waits for. The lock is re-entrant per thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "tsc_profile.h"

namespace tsl {

// Which operation holds the lock; recorded in the holder record.
enum ProfileLockHolder : uint32_t {
    kHolderIsWow64 = 1,
    kHolderDisableWow64Redirection = 2,
    kHolderRevertWow64Redirection = 3,
    kHolderGetSharedTSLDirectory = 4,
    kHolderGetListOfTSLProfiles = 5,
    kHolderGetTSLProfileBaseOrShared = 6,
    kHolderSetTSLProfile = 7,
    kHolderSetActiveTSLProfile = 8,
    kHolderRenameTSLProfile = 9,
    kHolderDeleteTSLProfile = 10,
    kHolderSaveRegistryInfoToActiveTSLProfile = 11,
    kHolderGetTSLProfileInternal = 12,
    kHolderReadClusterSharedFilesXML = 13,
    kHolderSetTSLSharedDirectory = 14,
    kHolderTSLGetSharedDisk = 15,
    kHolderLoadTSLProfileLogConfig = 16,
};

// Name of the operation that a holder code stands for ("" for an unknown code).
const char* ProfileLockHolderName(uint32_t code);

// Waits without time limit; a lock abandoned by a dead holder counts as acquired. The lock
// fails closed: when the mutex can be neither opened nor created (another kind of object holds
// its name, say) or the wait fails, nothing is held, "Profile lock could not be taken" is
// logged, and the mutex's error code comes back (-2251 "Failed to open the mutex.", -2250 when
// it could not be created); 0 when the lock is held. Only a holder may unlock.
TSLProfileStatus LockTSLProfile(uint32_t holder);
// The same, waiting at most timeout_ms: kProfileLockBusy (nothing held, nothing logged) when
// another thread kept the lock that long.
inline constexpr TSLProfileStatus kProfileLockBusy = 1;
TSLProfileStatus LockTSLProfileWithin(uint32_t holder, uint32_t timeout_ms);
// While the calling thread holds the lock (taken through LockTSLProfile), a number of this
// hold that no other hold of the thread had; 0 while it does not hold it. What the thread
// looked at under the lock stays true for the rest of the same hold, apart from its own
// changes.
uint64_t ProfileLockHold();

// The thread that holds the lock now (0 when none), for reports: it may change at once, and a
// thread that died holding it still shows until the next locker takes it over.
pid_t ProfileLockOwnerThread();
void UnlockTSLProfile();
TSLProfileStatus InitializeTSLProfileMutex();
// Closes this process's handle of the mutex (library unload).
void CloseTSLProfileMutex();

// The layout of the holder record at the start of the shared memory.
struct TSLProfileLockInfo {
    uint32_t HolderProcessId;
    uint32_t HolderThreadId;
    uint32_t HolderCode;
    uint32_t PreviousHolderCode;
};

// The change count of the profiles documents: eight bytes of the shared memory after the
// holder record (offset 16), counted up by every writer of a profiles document under the
// lock, so that a process that keeps a parsed document can tell that another process changed
// it. `view` numbers this process's views of the shared memory: a count is only comparable
// with one read through the same view.
struct ProfileChangeCount {
    uint64_t view = 0;
    uint64_t count = 0;
    bool operator==(const ProfileChangeCount&) const = default;
};
// False when this process has no view of the shared memory (nothing to compare then).
bool ReadProfileChangeCount(ProfileChangeCount* out);
void CountProfileDocumentChange();

// Scope guard for the profile lock. Callers check status(): a guard that did not get the lock
// holds nothing, and the work it guards must not run.
class ProfileLockGuard {
  public:
    explicit ProfileLockGuard(uint32_t holder) : status_(LockTSLProfile(holder)) {}
    ~ProfileLockGuard() {
        if (status_ == 0) UnlockTSLProfile();
    }
    ProfileLockGuard(const ProfileLockGuard&) = delete;
    ProfileLockGuard& operator=(const ProfileLockGuard&) = delete;
    // 0 while the lock is held; otherwise the code of the failed lock.
    TSLProfileStatus status() const { return status_; }

  private:
    TSLProfileStatus status_;
};

// The calling thread's operating-system id, cached per thread.
uint32_t CurrentThreadId();

}  // namespace tsl
