// The service control manager of the host.
//
// A service exists while the registry key SYSTEM\CurrentControlSet\Services\<name> exists. Its
// value ImagePath (REG_SZ or REG_EXPAND_SZ, taken literally) is the command line: the program
// path, in double quotes when it holds blanks, then the arguments, split by the usual rules
// (blanks separate words, double quotes group, \" is a literal quote). The line is never handed
// to a shell. The program path goes through the path mapping and must be a full path; it is
// run as it stands, never looked up in PATH. A "Start" value of 4 marks a disabled service.
//
// Starting runs the program detached: a session of its own, the standard streams on
// /dev/null, the working directory "/", and a small fixed environment (PATH, the same
// TSC_HOST_ROOT, TSC_SERVICE_NAME with the service's name, and TZ, LANG, LC_*, SystemDrive,
// HOMEDRIVE, ProgramData and the sanitizer settings when the caller has them). The arguments of
// StartService follow those of ImagePath.
//
// The program tells the manager that it is up by writing a byte to, or closing, the descriptor
// named by TSC_SERVICE_READY_FD. StartService returns once that has happened, the program has
// exited or stopped itself, or ServiceStartWaitMs() has passed (a program that knows nothing of
// the descriptor simply keeps it open).
//
// The running instance holds its record, $TSC_HOST_ROOT/run/services/<name>.pid, for its whole
// life: a write lock (fcntl) on the file, taken by the started process before it runs the
// program (its descriptor TSC_SERVICE_RECORD_FD stays open across the exec: a program that
// closes it, or replaces itself with another program, is seen as stopped) or, for a program
// started outside the manager (by a systemd unit), by the program itself (HoldServiceRecord).
// Every starter therefore sees the same instance, and a crash frees the record. The record's
// text names the process (process id, start time, and a stop mark once a stop was asked for).
// A process counts as the service only when the kernel names it as the lock's holder, the
// text names it with its start time, it runs the program of ImagePath (or the interpreter of
// that script), and it runs as the host root's owner or a member of the host root's group
// (root only when root owns the host root). Anything else is a stale or foreign record: the
// service counts as stopped, nothing is signalled, and LastServiceRecordProblem says why.
// States: running while the process lives, paused while it is stopped by a signal, stop
// pending after a stop request until it exits, stopped once it has exited. A service process
// that is a child of the calling process is reaped when its exit is seen.
//
// Started by root, the program runs as the owner of the host root, with the host root's group
// and no supplementary groups, never as root: ImagePath is the group's to choose. Only an
// installation that is root's alone (host root and registry.reg owned by root:root, writable
// by nobody else) runs its service as root; a host root owned by root whose group or others
// may write is refused (ERROR_ACCESS_DENIED, LastServiceStartFailure says how to run it).
//
// Failures return null or FALSE and set the thread's last error (host::GetLastError):
// ERROR_INVALID_HANDLE, ERROR_INVALID_NAME, ERROR_SERVICE_DOES_NOT_EXIST (1060),
// ERROR_SERVICE_ALREADY_RUNNING (1056), ERROR_SERVICE_NOT_ACTIVE (1062),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061: a stop is already pending, or a start while one is),
// ERROR_SERVICE_DISABLED (1058), ERROR_INVALID_SERVICE_CONTROL (1052), ERROR_PATH_NOT_FOUND
// (no usable ImagePath), ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED / ERROR_BAD_EXE_FORMAT (the
// program cannot be run). Access masks are accepted and not enforced.
#pragma once

#include <tsc_wintypes.h>

#include <string>
#include <vector>

#define SC_MANAGER_ALL_ACCESS 0xF003F
#define SERVICE_ALL_ACCESS 0xF01FF
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020

#define SERVICE_WIN32_OWN_PROCESS 0x10

#define SERVICE_STOPPED 1
#define SERVICE_START_PENDING 2
#define SERVICE_STOP_PENDING 3
#define SERVICE_RUNNING 4
#define SERVICE_CONTINUE_PENDING 5
#define SERVICE_PAUSE_PENDING 6
#define SERVICE_PAUSED 7

#define SERVICE_CONTROL_STOP 1
#define SERVICE_CONTROL_PAUSE 2
#define SERVICE_CONTROL_CONTINUE 3
#define SERVICE_CONTROL_INTERROGATE 4

#define SERVICE_ACCEPT_STOP 0x1
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x2

namespace host {

typedef struct SC_HANDLE__* SC_HANDLE;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

// machine: null or empty (this machine; any other name gives RPC_S_SERVER_UNAVAILABLE);
// database: null, empty or "ServicesActive" (else ERROR_DATABASE_DOES_NOT_EXIST).
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD access);
// The name compares without regard to case. Names that are empty, longer than 256 characters
// or hold '/' or '\' give ERROR_INVALID_NAME.
SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD access);
BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv);
// SERVICE_CONTROL_STOP sends SIGTERM (a paused service gets SIGCONT first, so it can act on it);
// PAUSE sends SIGSTOP, CONTINUE SIGCONT; INTERROGATE only reports. status (may be null) gets
// the state after the control.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL CloseServiceHandle(SC_HANDLE handle);

// The process id of the service's running instance, 0 when it does not run.
DWORD ServiceProcessId(SC_HANDLE service);

// Splits a command line into words by the rules above. False for an unbalanced quote.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words);

// The task-service program "tessel-tasksvc": the path that `tessel host init` records as the
// service's ImagePath. Looked for, in this order, beside the running program (a build tree,
// where both programs sit in one directory), in the program directory of an installation
// relative to the running program (<prefix>/<libexecdir>/tessel beside <prefix>/<bindir>), and
// relative to the loaded libtsc.so (<prefix>/<libexecdir>/tessel beside <prefix>/<libdir>).
// The first that exists wins; when none does, the installation path relative to the running
// program (where an installed `tessel` expects it), so that the error names it.
std::string TaskServiceProgram();

// Why the calling thread's last StartService could not run the service's program, naming
// the program ("cannot run /x/tessel-tasksvc: No such file or directory"), or "" when its last
// start did not fail that way.
const char* LastServiceStartFailure();

// Why the calling thread's last look at a service's record found it stale or held by a process
// that is not the service ("" when it did not).
const char* LastServiceRecordProblem();

// Sends SIGKILL to the running service (verified as above). ERROR_SERVICE_NOT_ACTIVE when it
// does not run.
BOOL KillService(SC_HANDLE service);

// Waits until the service has stopped (its process has exited), at most timeout_ms. FALSE with
// WAIT_TIMEOUT when it still runs at the end.
BOOL WaitServiceStopped(SC_HANDLE service, int timeout_ms);

// For a service program started outside the manager (a unit, by hand): takes the record of the
// service `name` for this process, as the manager's start does, and writes this process into
// it. A program the manager started finds its record's descriptor in TSC_SERVICE_RECORD_FD and
// keeps it. Returns the descriptor, which stays open for the process's life (closing any
// descriptor of the record drops the lock), or -1 with `error` set ("<name> already runs (pid
// N)" when another instance holds it). The service's own process must not look at its own
// service through this manager (QueryServiceStatus and the rest open and close the record, and
// a process that closes any descriptor of a file loses its locks on it).
int HoldServiceRecord(const std::string& name, std::string& error);

// How long StartService waits for the program's readiness (default 5000 ms).
int ServiceStartWaitMs();
void SetServiceStartWaitMs(int ms);

}  // namespace host
