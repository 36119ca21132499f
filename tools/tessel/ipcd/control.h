// Whether an IPC server runs on the current host root, as `tessel ipcd status` tells it: one
// runs while some process holds the lock of its pid file, and that process is the server.
#pragma once

#include <sys/types.h>

#include <string>

namespace ipcd {

// Empty and *running, *pid filled in; else what prevents telling (permission denied, ...).
std::string ProbeServer(bool* running, pid_t* pid);

}  // namespace ipcd
