// Control of the IPC server of the current host root from another process: whether one runs
// (one runs while some process holds the lock of its pid file, and that process is the
// server), and stopping it.
#pragma once

#include <sys/types.h>

#include <string>

namespace ipcd {

// Empty and *running, *pid filled in; else what prevents telling (permission denied, ...).
std::string ProbeServer(bool* running, pid_t* pid);

// `tessel ipcd status`: prints the server's pid (or {"running":...} when json) and returns 0
// when one runs, 3 when none runs, 1 (reported) when that cannot be told.
int ReportStatus(bool json);

// `tessel ipcd stop`: sends SIGTERM to the running server and waits up to timeout_s seconds
// for it to end. 0 also when none runs; 1 (reported) when it cannot be stopped.
int StopServer(int timeout_s);

}  // namespace ipcd
