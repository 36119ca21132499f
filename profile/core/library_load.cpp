// Library load and unload. Everything else is created lazily on first use; on unload the
// process's handle of the profile mutex is closed (the lock's shared memory stays open until
// CloseTSLProfileSharedMemory or the end of the process).
#include "profile/core/profile_lock.h"

namespace {

__attribute__((destructor)) void OnLibraryUnload() { tsl::CloseTSLProfileMutex(); }

}  // namespace
