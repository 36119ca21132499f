// Library load and unload. Everything else is created lazily on first use and lives in heap
// objects that are never destroyed at exit (see platform/lifetime.h): a destructor at unload
// never touches memory another destructor may have unmapped.
//
// At load, an exit handler of the library is registered. The C library runs it at process
// exit before the unload functions of the loaded libraries, and at dlclose after them
// (__cxa_finalize of this library, called by the last of its unload functions). So when the
// unload function below sees the mark, the process is exiting and nothing is released; at
// dlclose the mark is not yet set and the units' unload hooks release their handles. Were the
// order ever the other way round, the hooks would only be skipped: a leak, never a crash.
#include <cstdlib>

#include "platform/lifetime.h"

namespace {

void OnProcessExit() { host::MarkProcessExiting(); }

__attribute__((constructor)) void OnLibraryLoad() { std::atexit(OnProcessExit); }

__attribute__((destructor)) void OnLibraryUnload() { host::RunUnloadHooks(); }

}  // namespace
