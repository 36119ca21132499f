// Per-process set-up that every runtime call runs first. All it would prepare is initialised
// statically when the library loads, so it always succeeds; the inline form lets the hottest
// calls (semaphore lock and unlock) skip a function call for it.
#pragma once

namespace tsc {

inline int WinSetup() { return 0; }

}  // namespace tsc
