// What the parts of the service control manager share: the service's record (its file, its
// lock, its text), the look at the process that holds it, and the start. Internal to
// services*.cpp.
#pragma once

#include <sys/types.h>
#include <tsc_wintypes.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"

namespace host::svc {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr int kReadyFd = 3;
constexpr int kExecErrorFd = 4;
constexpr int kRecordFd = 5;  // the service's record, locked by the running program
constexpr unsigned long kProcessExiting = 0x4;  // PF_EXITING in the flags of /proc/<pid>/stat

template <typename T>
T fail(DWORD code, T result) {
    SetLastError(code);
    return result;
}

// Whether a service name can name a record file: 1 to 256 characters, no '/', '\' or
// control character, not "." or "..".
bool valid_name(const char* name);

// Reads ImagePath of the open service key and turns it into the program and its arguments.
DWORD image_command(HKEY key, std::vector<std::string>& words);

// ---- The record (service_record.cpp) ----

struct Record {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool stop = false;
    // Set by current_state when a process holds the record's lock but is not the service:
    // nothing is signalled, and no second instance is started.
    bool foreign = false;
};

std::string run_dir();
std::string record_path(const std::string& name);
// The record's text: "<pid> <start time>", then " stop" once a stop was asked for.
bool read_record_fd(int fd, Record& rec);
// Rewrites the record in place through fd: the running service holds a lock on this very
// file, which a replaced file would not carry.
bool write_record_fd(int fd, const Record& rec);
// Opens the record of a service: a regular file with one name (a FIFO would hang the caller, a
// second hard link would carry a root-run manager's writes elsewhere). 0 or an errno value.
int open_record(const std::string& path, int flags, int* fd);
bool write_record(const std::string& name, const Record& rec);
// The process that holds the write lock on the record (the running service), 0 when none
// does, -1 when the holder cannot be told (a lock that names no process).
pid_t lock_holder(int fd);
// Takes the write lock on the whole record for this process, without waiting.
bool take_record_lock(int fd);

// Serialises the changes of one service's record among all processes of the host root.
class ServiceLock {
  public:
    explicit ServiceLock(const std::string& name);
    ~ServiceLock();
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;
    bool held() const { return fd_ >= 0; }
    DWORD error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

// ---- The process that holds the record (service_process.cpp) ----

// What /proc tells about a process: its state letter and its start time (clock ticks after
// boot). False when the process does not exist.
bool proc_stat(pid_t pid, char& state, unsigned long long& start, unsigned long* flags = nullptr);
// Sends a signal to the recorded process, making sure through a process descriptor that the
// process id still names the recorded process when the signal goes out.
bool signal_service(const Record& rec, int sig);
// The state of the running instance (with the service's lock held); see service_process.cpp.
DWORD current_state(const std::string& name, Record& rec);

// ---- Starting (service_start.cpp) ----

// Starts the service `name` (with its lock held).
BOOL start_locked(const std::string& name, DWORD argc, const char** args);

}  // namespace host::svc
