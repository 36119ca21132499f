// The host root: every piece of state of one emulated machine (registry, drives, kernel
// objects, the IPC server's socket) lives below this directory.
#pragma once

#include <string>

namespace host {

// $TSC_HOST_ROOT, or /var/lib/tessel when it is unset or empty. Read on every call, so a
// process (or a test) that changes the variable sees the new root at once.
std::string root();

// The installation's log directory, /var/log/tessel: besides the host root the only place
// where the library writes a log file that a configuration names.
const char* InstallationLogDirectory();

}  // namespace host
