#include "platform/services.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/lifetime.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/safe_files.h"

extern char** environ;

namespace host {
namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr int kReadyFd = 3;
constexpr int kExecErrorFd = 4;
constexpr int kRecordFd = 5;  // the service's record, locked by the running program
constexpr unsigned long kProcessExiting = 0x4;  // PF_EXITING in the flags of /proc/<pid>/stat

enum class Kind { Manager, Service };

struct Handle {
    Kind kind;
    std::string name;  // the service's name as the registry stores it
};

// Never destroyed at exit (see platform/lifetime.h): handles stay valid in exit handlers.
std::mutex g_handles_mu;
std::set<Handle*>* g_handles = nullptr;  // made by the first handle
std::atomic<int> g_start_wait_ms{5000};
// Trivially destructible: no thread-local destructor holds the library loaded.
thread_local char t_start_failure[512];

template <typename T>
T fail(DWORD code, T result) {
    SetLastError(code);
    return result;
}

Handle* lookup(SC_HANDLE h, Kind kind) {
    auto* p = reinterpret_cast<Handle*>(h);
    std::lock_guard<std::mutex> guard(g_handles_mu);
    if (p == nullptr || g_handles == nullptr || g_handles->count(p) == 0 || p->kind != kind)
        return nullptr;
    return p;
}

// At dlclose: the handles callers left open, and the set, go with the library.
void FreeHandlesAtUnload() {
    std::lock_guard<std::mutex> guard(g_handles_mu);
    if (g_handles == nullptr) return;
    for (Handle* h : *g_handles) delete h;
    delete g_handles;
    g_handles = nullptr;
}

SC_HANDLE make_handle(Kind kind, std::string name) {
    auto* p = new Handle{kind, std::move(name)};
    std::lock_guard<std::mutex> guard(g_handles_mu);
    if (g_handles == nullptr) {
        g_handles = new std::set<Handle*>();
        AtUnload(FreeHandlesAtUnload);
    }
    g_handles->insert(p);
    return reinterpret_cast<SC_HANDLE>(p);
}

std::string run_dir() { return root() + "/run/services"; }

// What /proc tells about a process: its state letter and its start time (clock ticks after
// boot). False when the process does not exist.
bool proc_stat(pid_t pid, char& state, unsigned long long& start, unsigned long* flags = nullptr) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name in parentheses may hold blanks and parentheses: fields resume after
    // the last ')'.
    char* p = std::strrchr(buf, ')');
    if (p == nullptr) return false;
    ++p;
    // Field 3 is the state, field 22 the start time.
    int field = 2;
    char* save = nullptr;
    for (char* tok = strtok_r(p, " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
        ++field;
        if (field == 3) state = tok[0];
        if (field == 9 && flags != nullptr) *flags = std::strtoul(tok, nullptr, 10);
        if (field == 22) {
            char* end = nullptr;
            start = std::strtoull(tok, &end, 10);
            return end != tok;
        }
    }
    return false;
}

struct Record {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool stop = false;
    // Set by current_state when a process holds the record's lock but is not the service:
    // nothing is signalled, and no second instance is started.
    bool foreign = false;
};

std::string record_path(const std::string& name) { return run_dir() + "/" + name + ".pid"; }

// The record's text: "<pid> <start time>", then " stop" once a stop was asked for.
bool read_record_fd(int fd, Record& rec) {
    char buf[128];
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf[n] = '\0';
    long pid = 0;
    unsigned long long start = 0;
    char mark[16] = {0};
    int got = std::sscanf(buf, "%ld %llu %15s", &pid, &start, mark);
    if (got < 2 || pid <= 1 || pid > 0x3fffffff) return false;
    rec.pid = static_cast<pid_t>(pid);
    rec.start = start;
    rec.stop = got == 3 && std::strcmp(mark, "stop") == 0;
    return true;
}

std::string record_text(const Record& rec) {
    char text[96];
    int len = std::snprintf(text, sizeof text, "%d %llu%s\n", static_cast<int>(rec.pid), rec.start,
                            rec.stop ? " stop" : "");
    return std::string(text, static_cast<size_t>(len));
}

// Rewrites the record in place through fd: the running service holds a lock on this very
// file, which a replaced file would not carry.
bool write_record_fd(int fd, const Record& rec) {
    const std::string text = record_text(rec);
    if (::ftruncate(fd, 0) != 0) return false;
    ssize_t n;
    do {
        n = ::pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

// Opens the record of a service: a regular file with one name (a FIFO would hang the caller, a
// second hard link would carry a root-run manager's writes elsewhere). 0 or an errno value.
int open_record(const std::string& path, int flags, int* fd) {
    int e = SafeOpen(path, flags | O_NONBLOCK, kHostFileMode, fd);
    if (e != 0) return e;
    struct stat st;
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(*fd);
        *fd = -1;
        return EINVAL;
    }
    return 0;
}

bool write_record(const std::string& name, const Record& rec) {
    int fd = -1;
    if (int e = open_record(record_path(name), O_WRONLY | O_CREAT, &fd)) {
        errno = e;
        return false;
    }
    bool ok = write_record_fd(fd, rec);
    int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

// The process that holds the write lock on the record (the running service), 0 when none
// does, -1 when the holder cannot be told (a lock that names no process).
pid_t lock_holder(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) != 0) return -1;
    if (fl.l_type == F_UNLCK) return 0;
    return fl.l_pid > 0 ? fl.l_pid : -1;
}

// Takes the write lock on the whole record for this process, without waiting.
bool take_record_lock(int fd) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// Serialises the changes of one service's record among all processes of the host root.
class ServiceLock {
  public:
    explicit ServiceLock(const std::string& name) {
        if (int e = SafeMkdirs(run_dir())) {
            error_ = ErrorFromErrno(e);
            return;
        }
        if (int e =
                SafeOpen(run_dir() + "/" + name + ".lock", O_RDWR | O_CREAT, kHostFileMode, &fd_)) {
            error_ = ErrorFromErrno(e);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = ErrorFromErrno(errno);
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~ServiceLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ServiceLock(const ServiceLock&) = delete;
    ServiceLock& operator=(const ServiceLock&) = delete;
    bool held() const { return fd_ >= 0; }
    DWORD error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

void fill_status(DWORD state, SERVICE_STATUS* status) {
    if (status == nullptr) return;
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = state;
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED)
        status->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
}

// Sends a signal to the recorded process, making sure through a process descriptor that the
// process id still names the recorded process when the signal goes out.
bool signal_service(const Record& rec, int sig) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, rec.pid, 0));
    if (pidfd < 0) {
        if (errno != ENOSYS) return false;
        return ::kill(rec.pid, sig) == 0;
    }
    char state = 0;
    unsigned long long start = 0;
    bool ok = proc_stat(rec.pid, state, start) && start == rec.start &&
              ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    ::close(pidfd);
    return ok;
}

bool valid_name(const char* name) {
    if (name == nullptr) return false;
    size_t len = std::strlen(name);
    if (len == 0 || len > 256) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
    }
    return true;
}

// The environment a service starts with.
std::vector<std::string> service_environment(const std::string& name) {
    std::vector<std::string> env;
    env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // The service starts in "/": a relative host root is made absolute first.
    std::string host_root = root();
    if (!host_root.empty() && host_root[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) host_root = std::string(cwd) + "/" + host_root;
    }
    env.push_back("TSC_HOST_ROOT=" + host_root);
    env.push_back("TSC_SERVICE_NAME=" + name);
    env.push_back("TSC_SERVICE_READY_FD=" + std::to_string(kReadyFd));
    env.push_back("TSC_SERVICE_RECORD_FD=" + std::to_string(kRecordFd));
    static const char* const kPassed[] = {
        "TZ",          "LANG",         "SystemDrive",   "HOMEDRIVE",
        "ProgramData", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        bool pass = key.rfind("LC_", 0) == 0;
        for (const char* k : kPassed) pass = pass || key == k;
        if (pass) env.push_back(entry);
    }
    return env;
}

// Reads ImagePath and turns it into the program and its arguments.
DWORD image_command(HKEY key, std::vector<std::string>& words) {
    DWORD type = 0;
    DWORD cb = 0;
    LONG rc = RegQueryValueEx(key, "ImagePath", &type, nullptr, &cb);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || cb == 0)
        return ERROR_PATH_NOT_FOUND;
    std::string data(cb, '\0');
    rc = RegQueryValueEx(key, "ImagePath", &type, reinterpret_cast<uint8_t*>(data.data()), &cb);
    if (rc != ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;
    data.resize(std::strlen(data.c_str()));
    if (!SplitCommandLine(data, words) || words.empty()) return ERROR_PATH_NOT_FOUND;
    words[0] = MapPath(words[0]);
    if (words[0].empty() || words[0][0] != '/') return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

DWORD start_disabled(HKEY key) {
    DWORD start = 0;
    DWORD cb = sizeof start;
    DWORD type = 0;
    if (RegQueryValueEx(key, "Start", &type, reinterpret_cast<uint8_t*>(&start), &cb) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && start == 4) {
        return ERROR_SERVICE_DISABLED;
    }
    return ERROR_SUCCESS;
}

// Trivially destructible, like t_start_failure.
thread_local char t_record_problem[512];

void set_record_problem(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_record_problem(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t_record_problem, sizeof t_record_problem, fmt, ap);
    va_end(ap);
}

// Real path of a program; the path itself when it cannot be resolved.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

// The programs a process of the service may run: the program of its ImagePath and, for a
// script, the interpreter named on its "#!" line. Empty when ImagePath cannot be read.
std::vector<std::string> service_programs(const std::string& name) {
    std::vector<std::string> programs;
    HKEY key = nullptr;
    std::string path = std::string(kServicesKey) + "\\" + name;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return programs;
    std::vector<std::string> words;
    DWORD err = image_command(key, words);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) return programs;
    programs.push_back(resolved(words[0]));
    int fd = ::open(words[0].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char head[256];
        ssize_t n = ::pread(fd, head, sizeof head - 1, 0);
        ::close(fd);
        if (n > 2 && head[0] == '#' && head[1] == '!') {
            head[n] = '\0';
            char* p = head + 2;
            while (*p == ' ' || *p == '\t') ++p;
            char* end = p;
            while (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n') ++end;
            if (end != p && *p == '/') programs.push_back(resolved(std::string(p, end)));
        }
    }
    return programs;
}

// What /proc tells about who a process runs as.
struct Credentials {
    uid_t ruid = 0;
    uid_t euid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool process_credentials(pid_t pid, Credentials& cred) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[4096];
    bool uid = false;
    bool gid = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long a = 0;
        unsigned long b = 0;
        if (std::sscanf(line, "Uid: %lu %lu", &a, &b) == 2) {
            cred.ruid = static_cast<uid_t>(a);
            cred.euid = static_cast<uid_t>(b);
            uid = true;
        } else if (std::sscanf(line, "Gid: %lu", &a) == 1) {
            cred.gid = static_cast<gid_t>(a);
            gid = true;
        } else if (std::strncmp(line, "Groups:", 7) == 0) {
            char* save = nullptr;
            for (char* tok = strtok_r(line + 7, " \t\n", &save); tok != nullptr;
                 tok = strtok_r(nullptr, " \t\n", &save)) {
                cred.groups.push_back(static_cast<gid_t>(std::strtoul(tok, nullptr, 10)));
            }
        }
    }
    std::fclose(f);
    return uid && gid;
}

// Why the process that holds the record is not the service ("" when it is): the record must
// name it with its start time, it must run the service's program, and it must run as the host
// root's owner or as a member of the host root's group (never as root unless root owns the
// host root).
bool exiting(pid_t pid) {
    char state = 0;
    unsigned long long start = 0;
    unsigned long flags = 0;
    return proc_stat(pid, state, start, &flags) && (flags & kProcessExiting) != 0;
}

std::string not_the_service(const std::string& name, pid_t holder, bool content_ok,
                            const Record& content, unsigned long long start) {
    char why[400];
    if (!content_ok || content.pid != holder) {
        std::snprintf(why, sizeof why, "the record names %s, not process %d that holds it",
                      content_ok ? ("process " + std::to_string(content.pid)).c_str() : "nothing",
                      static_cast<int>(holder));
        return why;
    }
    if (content.start != start) {
        std::snprintf(why, sizeof why, "process %d started at another time than recorded",
                      static_cast<int>(holder));
        return why;
    }
    std::vector<std::string> programs = service_programs(name);
    if (programs.empty()) return "the service's ImagePath cannot be read";
    char exe_link[64];
    std::snprintf(exe_link, sizeof exe_link, "/proc/%d/exe", static_cast<int>(holder));
    char exe[PATH_MAX];
    ssize_t n = ::readlink(exe_link, exe, sizeof exe - 1);
    if (n > 0) {
        std::string program(exe, static_cast<size_t>(n));
        // A program replaced on disk (an upgrade) is still the program it was.
        const std::string deleted = " (deleted)";
        if (program.size() > deleted.size() &&
            program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
            program.resize(program.size() - deleted.size());
        bool known = false;
        for (const std::string& p : programs) known = known || p == program;
        if (!known) {
            std::snprintf(why, sizeof why, "process %d runs %s, not the service's program %s",
                          static_cast<int>(holder), program.c_str(), programs[0].c_str());
            return why;
        }
    } else if (errno == EACCES || errno == EPERM) {
        // Another user's process: its name is what this caller can see of its program.
        std::string comm;
        char stat_path[64];
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/comm", static_cast<int>(holder));
        if (FILE* f = std::fopen(stat_path, "re")) {
            char buf[64] = {0};
            if (std::fgets(buf, sizeof buf, f) != nullptr) comm = buf;
            std::fclose(f);
        }
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        bool known = false;
        for (const std::string& p : programs) {
            std::string base = p.substr(p.rfind('/') + 1).substr(0, 15);
            known = known || base == comm;
        }
        if (!known) {
            std::snprintf(why, sizeof why, "process %d runs %s, not the service's program %s",
                          static_cast<int>(holder), comm.c_str(), programs[0].c_str());
            return why;
        }
    } else if (errno == ENOENT && exiting(holder)) {
        // The recorded process on its way out: its memory, and with it its program, is gone
        // a moment before its files (and so the record's lock).
    } else {
        std::snprintf(why, sizeof why, "the program of process %d cannot be read",
                      static_cast<int>(holder));
        return why;
    }
    Credentials cred;
    struct stat root_st;
    if (!process_credentials(holder, cred) || ::stat(root().c_str(), &root_st) != 0)
        return "the user of process " + std::to_string(holder) + " cannot be read";
    bool member = cred.gid == root_st.st_gid;
    for (gid_t g : cred.groups) member = member || g == root_st.st_gid;
    bool expected =
        cred.ruid == cred.euid && (cred.ruid == root_st.st_uid || (cred.ruid != 0 && member));
    if (!expected) {
        std::snprintf(why, sizeof why,
                      "process %d runs as user %lu, neither the host root's owner nor a member "
                      "of its group",
                      static_cast<int>(holder), static_cast<unsigned long>(cred.euid));
        return why;
    }
    return "";
}

// The state of the running instance (with the lock held). The running service holds a write
// lock on its record for its whole life, so a crash frees it: nobody holding it means
// stopped, whatever the record says; a stale record is removed (and an exited child of this
// process reaped). A holder that is not the service is reported (LastServiceRecordProblem)
// and treated as no service: nothing is signalled.
DWORD current_state(const std::string& name, Record& rec) {
    rec = Record{};
    t_record_problem[0] = '\0';
    int fd = -1;
    if (int e = open_record(record_path(name), O_RDONLY, &fd)) {
        if (e != ENOENT)
            set_record_problem("the record %s cannot be read (%s): not a service's record",
                               record_path(name).c_str(), std::strerror(e));
        return SERVICE_STOPPED;
    }
    Record content;
    bool content_ok = read_record_fd(fd, content);
    pid_t holder = lock_holder(fd);
    ::close(fd);
    char state = 0;
    unsigned long long start = 0;
    if (holder == 0) {
        unsigned long flags = 0;
        if (content_ok && proc_stat(content.pid, state, start, &flags) && start == content.start &&
            state != 'Z' && state != 'X' && (flags & kProcessExiting) != 0) {
            // The service is on its way out: it has closed its files (and so the record)
            // but is not yet a zombie. Wait for that briefly, so that it is reaped and not
            // taken for a stranger.
            for (int i = 0; i < 2000; ++i) {
                ::usleep(1000);
                if (!proc_stat(content.pid, state, start, &flags) || start != content.start ||
                    state == 'Z' || state == 'X')
                    break;
            }
        }
        if (content_ok && proc_stat(content.pid, state, start) && start == content.start) {
            if (state == 'Z' || state == 'X') {
                int status = 0;
                (void)::waitpid(content.pid, &status, WNOHANG);
            } else {
                set_record_problem(
                    "the record %s names process %d, which is not the service "
                    "(it holds no lock on the record); nothing signalled",
                    record_path(name).c_str(), static_cast<int>(content.pid));
            }
        }
        ::unlink(record_path(name).c_str());
        return SERVICE_STOPPED;
    }
    std::string why;
    if (holder < 0 || !proc_stat(holder, state, start)) {
        why = "its holder cannot be told";
    } else {
        why = not_the_service(name, holder, content_ok, content, start);
    }
    if (!why.empty()) {
        set_record_problem(
            "the record %s is held by a process that is not the service: %s; "
            "nothing signalled",
            record_path(name).c_str(), why.c_str());
        rec.foreign = true;
        return SERVICE_STOPPED;
    }
    rec = content;
    if (rec.stop) return SERVICE_STOP_PENDING;
    if (state == 'T' || state == 't') return SERVICE_PAUSED;
    return SERVICE_RUNNING;
}

DWORD exec_error(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        default:
            return ErrorFromErrno(err);
    }
}

// Who the started program runs as. A caller that is not root starts it as itself. Root
// starts it as the owner of the host root, with the host root's group and no supplementary
// groups (as the installation's account would run it): the program is named by ImagePath,
// which the host root's group may write, so root never runs it. Only an installation that is
// root's alone (host root and registry owned by root, group root, not writable by others)
// runs its service as root. A host root that root owns but its group may change is refused.
struct RunAs {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool service_account(const std::string& name, RunAs& run_as) {
    run_as = RunAs{};
    if (::geteuid() != 0) return true;
    struct stat st;
    if (::stat(root().c_str(), &st) != 0) {
        std::snprintf(t_start_failure, sizeof t_start_failure, "cannot read the host root %s: %s",
                      root().c_str(), std::strerror(errno));
        return false;
    }
    if (st.st_uid != 0) {
        run_as.change = true;
        run_as.uid = st.st_uid;
        run_as.gid = st.st_gid;
        return true;
    }
    struct stat reg;
    bool reg_ok = ::stat((root() + "/registry.reg").c_str(), &reg) != 0 ||
                  (reg.st_uid == 0 && reg.st_gid == 0 && (reg.st_mode & S_IWOTH) == 0);
    if (st.st_gid == 0 && (st.st_mode & S_IWOTH) == 0 && reg_ok) return true;
    std::snprintf(t_start_failure, sizeof t_start_failure,
                  "not starting %s as root: the host root %s belongs to root while its group "
                  "(gid %lu) or others may choose the program; give the host root to the "
                  "account that runs the installation (chown -R ACCOUNT %s) or start the "
                  "service as that account (runuser -u ACCOUNT -- tessel service start)",
                  name.c_str(), root().c_str(), static_cast<unsigned long>(st.st_gid),
                  root().c_str());
    return false;
}

// What the child reports through the error pipe when it cannot run the program.
enum ChildStage : int { kStageLock = 1, kStageAccount = 2, kStageExec = 3 };

[[noreturn]] void child_fails(int stage) {
    int msg[2] = {stage, errno};
    ssize_t ignored = ::write(kExecErrorFd, msg, sizeof msg);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until the program is executed. The
// child takes the lock on the service's record (record_fd) before it runs the program, so the
// running program holds it for its whole life, then becomes run_as.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, int ready_w,
                             int err_w, int record_fd, const RunAs& run_as) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
    }
    int ready = ::fcntl(ready_w, F_DUPFD, 10);
    int err = ::fcntl(err_w, F_DUPFD_CLOEXEC, 10);
    int record = ::fcntl(record_fd, F_DUPFD, 10);
    if (ready < 0 || err < 0 || record < 0 || ::dup2(ready, kReadyFd) < 0 ||
        ::dup2(err, kExecErrorFd) < 0 || ::dup2(record, kRecordFd) < 0) {
        ::_exit(127);
    }
    ::fcntl(kExecErrorFd, F_SETFD, FD_CLOEXEC);
    // Every other descriptor goes before the lock is taken: closing any descriptor of the
    // record would drop it again.
    ::close_range(kRecordFd + 1, ~0U, 0);
    if (!take_record_lock(kRecordFd)) child_fails(kStageLock);
    if (run_as.change) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_fails(kStageAccount);
        if (::syscall(SYS_setresgid, run_as.gid, run_as.gid, run_as.gid) != 0)
            child_fails(kStageAccount);
        if (::syscall(SYS_setresuid, run_as.uid, run_as.uid, run_as.uid) != 0)
            child_fails(kStageAccount);
    }
    if (::chdir("/") != 0) {
        // Not fatal: the program starts where the caller was.
    }
    ::execve(program, argv, envp);
    child_fails(kStageExec);
}

// Waits until the started program reports readiness, exits, stops itself, or the wait ends.
void wait_ready(pid_t pid, int ready_r) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_start_wait_ms.load());
    bool closed = false;
    for (;;) {
        if (!closed) {
            struct pollfd pfd = {ready_r, POLLIN, 0};
            int n = ::poll(&pfd, 1, 10);
            if (n < 0 && errno != EINTR) return;
            if (n > 0) {
                char byte;
                ssize_t got;
                do {
                    got = ::read(ready_r, &byte, 1);
                } while (got < 0 && errno == EINTR);
                if (got > 0) return;  // reported ready
                closed = true;        // the descriptor was closed: maybe by the exit
            }
        } else {
            ::usleep(1000);
        }
        char state = 0;
        unsigned long long start = 0;
        unsigned long flags = 0;
        if (!proc_stat(pid, state, start, &flags) || state == 'Z' || state == 'X' || state == 'T' ||
            state == 't') {
            return;
        }
        // A process closes its descriptors on the way out before it becomes a zombie: while
        // it is exiting, wait for the end, so that the caller's next look sees it stopped.
        if (closed && (flags & kProcessExiting) == 0) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

BOOL start_locked(const Handle& svc, DWORD argc, const char** args) {
    t_start_failure[0] = '\0';
    Record rec;
    DWORD state = current_state(svc.name, rec);
    if (rec.foreign) {
        std::snprintf(t_start_failure, sizeof t_start_failure, "%s", t_record_problem);
        return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    if (state == SERVICE_STOP_PENDING) return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
    if (state != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);

    HKEY key = nullptr;
    std::string path = std::string(kServicesKey) + "\\" + svc.name;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS)
        return fail(
            rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc),
            FALSE);
    std::vector<std::string> words;
    DWORD err = start_disabled(key);
    if (err == ERROR_SUCCESS) err = image_command(key, words);
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) return fail(err, FALSE);
    for (DWORD i = 0; i < argc; ++i) {
        if (args != nullptr && args[i] != nullptr) words.emplace_back(args[i]);
    }
    RunAs run_as;
    if (!service_account(svc.name, run_as)) return fail(ERROR_ACCESS_DENIED, FALSE);

    std::vector<std::string> env = service_environment(svc.name);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int record_fd = -1;
    if (int e = open_record(record_path(svc.name), O_RDWR | O_CREAT, &record_fd)) {
        std::snprintf(
            t_start_failure, sizeof t_start_failure, "cannot use the record %s: %s",
            record_path(svc.name).c_str(),
            e == EINVAL ? "not a regular file with one name (remove it)" : std::strerror(e));
        return fail(ErrorFromErrno(e), FALSE);
    }
    int ready[2];
    int exec_err[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        DWORD e = ErrorFromErrno(errno);
        ::close(record_fd);
        return fail(e, FALSE);
    }
    if (::pipe2(exec_err, O_CLOEXEC) != 0) {
        DWORD e = ErrorFromErrno(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(record_fd);
        return fail(e, FALSE);
    }
    pid_t pid = ::fork();
    if (pid == 0)
        exec_child(argv[0], argv.data(), envp.data(), ready[1], exec_err[1], record_fd, run_as);
    int fork_errno = errno;
    ::close(ready[1]);
    ::close(exec_err[1]);
    if (pid < 0) {
        ::close(ready[0]);
        ::close(exec_err[0]);
        ::close(record_fd);
        return fail(ErrorFromErrno(fork_errno), FALSE);
    }

    int msg[2] = {0, 0};
    ssize_t n;
    do {
        n = ::read(exec_err[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    ::close(exec_err[0]);
    if (n != 0) {
        ::close(ready[0]);
        ::close(record_fd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof msg)) return fail(ERROR_GEN_FAILURE, FALSE);
        switch (msg[0]) {
            case kStageLock:
                // Another starter's instance took the record first.
                return fail(ERROR_SERVICE_ALREADY_RUNNING, FALSE);
            case kStageAccount:
                std::snprintf(t_start_failure, sizeof t_start_failure,
                              "cannot run %s as user %lu, group %lu: %s", argv[0],
                              static_cast<unsigned long>(run_as.uid),
                              static_cast<unsigned long>(run_as.gid), std::strerror(msg[1]));
                return fail(ERROR_ACCESS_DENIED, FALSE);
            default:
                std::snprintf(t_start_failure, sizeof t_start_failure, "cannot run %s: %s", argv[0],
                              std::strerror(msg[1]));
                return fail(exec_error(msg[1]), FALSE);
        }
    }

    // The program runs and holds the record's lock: the record names it.
    char pstate = 0;
    Record started;
    started.pid = pid;
    bool recorded = proc_stat(pid, pstate, started.start) && write_record_fd(record_fd, started);
    int record_errno = errno;
    ::close(record_fd);
    if (!recorded) {
        // A service that cannot be recorded could never be stopped: take it down again.
        DWORD e = ErrorFromErrno(record_errno ? record_errno : EIO);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        return fail(e, FALSE);
    }
    wait_ready(pid, ready[0]);
    ::close(ready[0]);
    return TRUE;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The relative paths from the program and library directories of an installation to the
// task service's directory, set by the build from the installation directories.
#ifndef TSC_BINDIR_TO_TASKSVC
#define TSC_BINDIR_TO_TASKSVC "../libexec/tessel"
#endif
#ifndef TSC_LIBDIR_TO_TASKSVC
#define TSC_LIBDIR_TO_TASKSVC "../libexec/tessel"
#endif

std::string TaskServiceProgram() {
    constexpr const char* kProgram = "tessel-tasksvc";
    std::vector<std::string> candidates;
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir = directory_of(std::string(exe, static_cast<size_t>(n)));
        candidates.push_back(dir + "/" + kProgram);
        candidates.push_back(dir + "/" TSC_BINDIR_TO_TASKSVC "/" + kProgram);
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&TaskServiceProgram), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        candidates.push_back(directory_of(info.dli_fname) + "/" TSC_LIBDIR_TO_TASKSVC "/" +
                             kProgram);
    }
    for (const std::string& c : candidates) {
        if (executable_file(c)) return std::filesystem::path(c).lexically_normal().string();
    }
    if (candidates.size() >= 2) return std::filesystem::path(candidates[1]).lexically_normal();
    return std::string("/usr/libexec/tessel/") + kProgram;
}

const char* LastServiceStartFailure() { return t_start_failure; }

bool SplitCommandLine(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(line[i])) ++i;
    if (i == n) return true;
    // The program path: backslashes are path separators, never escapes.
    std::string program;
    if (line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return false;
        program = line.substr(i + 1, close - i - 1);
        i = close + 1;
        if (i < n && !blank(line[i])) return false;
    } else {
        while (i < n && !blank(line[i])) {
            if (line[i] == '"') return false;
            program += line[i++];
        }
    }
    words.push_back(program);
    // Arguments: 2k backslashes before a quote give k backslashes and the quote groups;
    // 2k+1 give k backslashes and a literal quote; "" inside quotes is a literal quote.
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i == n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    word.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(count, '\\');
                }
            } else if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += line[i++];
            }
        }
        if (quoted) return false;
        words.push_back(word);
    }
    return true;
}

int ServiceStartWaitMs() { return g_start_wait_ms.load(); }
void SetServiceStartWaitMs(int ms) { g_start_wait_ms.store(ms < 0 ? 0 : ms); }

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD /*access*/) {
    if (machine != nullptr && machine[0] != '\0')
        return fail(RPC_S_SERVER_UNAVAILABLE, static_cast<SC_HANDLE>(nullptr));
    if (database != nullptr && database[0] != '\0' && strcasecmp(database, "ServicesActive") != 0)
        return fail(ERROR_DATABASE_DOES_NOT_EXIST, static_cast<SC_HANDLE>(nullptr));
    return make_handle(Kind::Manager, "");
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD /*access*/) {
    if (lookup(manager, Kind::Manager) == nullptr)
        return fail(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
    if (!valid_name(name)) return fail(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
    HKEY key = nullptr;
    std::string path = std::string(kServicesKey) + "\\" + name;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        return fail(
            rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc),
            static_cast<SC_HANDLE>(nullptr));
    }
    std::string stored = RegKeyPath(key);
    RegCloseKey(key);
    size_t slash = stored.rfind('\\');
    if (slash != std::string::npos) stored = stored.substr(slash + 1);
    if (!valid_name(stored.c_str())) stored = name;
    return make_handle(Kind::Service, stored);
}

BOOL StartService(SC_HANDLE service, DWORD argc, const char** argv) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    return start_locked(*svc, argc, argv);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_INTERROGATE)
        return fail(ERROR_INVALID_SERVICE_CONTROL, FALSE);
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    Record rec;
    DWORD state = current_state(svc->name, rec);
    if (state == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    if (state == SERVICE_STOP_PENDING && control != SERVICE_CONTROL_INTERROGATE) {
        fill_status(state, status);
        return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
            rec.stop = true;
            if (!write_record(svc->name, rec)) return fail(ErrorFromErrno(errno), FALSE);
            // A paused service is continued before it is asked to stop, never after: a
            // SIGCONT that reaches a process already on its way out discards the stop that a
            // tracer attaching to it (a debugger, a sanitizer's exit check) waits for, and
            // the exit then hangs.
            if (state == SERVICE_PAUSED) signal_service(rec, SIGCONT);
            if (!signal_service(rec, SIGTERM)) {
                // The process went away between the look and the signal.
                state = current_state(svc->name, rec);
                fill_status(state, status);
                return TRUE;
            }
            state = SERVICE_STOP_PENDING;
            break;
        case SERVICE_CONTROL_PAUSE:
            signal_service(rec, SIGSTOP);
            state = current_state(svc->name, rec);
            break;
        case SERVICE_CONTROL_CONTINUE:
            signal_service(rec, SIGCONT);
            state = current_state(svc->name, rec);
            break;
        default:
            break;
    }
    fill_status(state, status);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (status == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    Record rec;
    fill_status(current_state(svc->name, rec), status);
    return TRUE;
}

DWORD ServiceProcessId(SC_HANDLE service) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return 0;
    ServiceLock lock(svc->name);
    if (!lock.held()) return 0;
    Record rec;
    if (current_state(svc->name, rec) == SERVICE_STOPPED) return 0;
    return static_cast<DWORD>(rec.pid);
}

BOOL KillService(SC_HANDLE service) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    Record rec;
    if (current_state(svc->name, rec) == SERVICE_STOPPED)
        return fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    if (!signal_service(rec, SIGKILL)) {
        // It went away between the look and the signal.
        current_state(svc->name, rec);
    }
    return TRUE;
}

BOOL WaitServiceStopped(SC_HANDLE service, int timeout_ms) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int pidfd = -1;
        {
            ServiceLock lock(svc->name);
            if (!lock.held()) return fail(lock.error(), FALSE);
            Record rec;
            if (current_state(svc->name, rec) == SERVICE_STOPPED) return TRUE;
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, rec.pid, 0));
            char state = 0;
            unsigned long long start = 0;
            if (pidfd >= 0 && !(proc_stat(rec.pid, state, start) && start == rec.start)) {
                // The id names another process already: the service has gone.
                ::close(pidfd);
                continue;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return fail(static_cast<DWORD>(WAIT_TIMEOUT), FALSE);
        }
        if (pidfd >= 0) {
            // Readable once the process has exited.
            struct pollfd pfd = {pidfd, POLLIN, 0};
            int n = ::poll(&pfd, 1, static_cast<int>(left));
            ::close(pidfd);
            if (n < 0 && errno != EINTR) return fail(ErrorFromErrno(errno), FALSE);
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left, 20) * 1000));
        }
    }
}

const char* LastServiceRecordProblem() { return t_record_problem; }

int HoldServiceRecord(const std::string& name, std::string& error) {
    error.clear();
    if (!valid_name(name.c_str())) {
        error = "not a service name: '" + name + "'";
        return -1;
    }
    const std::string path = record_path(name);
    // Started by the manager: the record's descriptor is already open and locked.
    if (const char* text = std::getenv("TSC_SERVICE_RECORD_FD"); text != nullptr) {
        char* end = nullptr;
        long fd = std::strtol(text, &end, 10);
        struct stat have;
        struct stat want;
        if (end != text && *end == '\0' && fd >= 3 && fd < 1024 &&
            ::fstat(static_cast<int>(fd), &have) == 0 && ::lstat(path.c_str(), &want) == 0 &&
            S_ISREG(have.st_mode) && have.st_dev == want.st_dev && have.st_ino == want.st_ino) {
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            // Taking the lock again changes nothing when this process holds it already, and
            // takes it when the record was left unlocked.
            if (take_record_lock(static_cast<int>(fd))) return static_cast<int>(fd);
        }
    }
    ServiceLock lock(name);
    if (!lock.held()) {
        error = "cannot lock " + run_dir() + "/" + name +
                ".lock: " + std::strerror(lock.error() == ERROR_ACCESS_DENIED ? EACCES : EIO);
        return -1;
    }
    int fd = -1;
    if (int e = open_record(path, O_RDWR | O_CREAT, &fd)) {
        error = "cannot open " + path + ": " + std::strerror(e);
        return -1;
    }
    if (!take_record_lock(fd)) {
        int e = errno;
        pid_t holder = lock_holder(fd);
        ::close(fd);
        if (e == EAGAIN || e == EACCES) {
            error = name + " already runs";
            if (holder > 0) error += " (pid " + std::to_string(holder) + ")";
        } else {
            error = "cannot lock " + path + ": " + std::strerror(e);
        }
        return -1;
    }
    Record rec;
    rec.pid = ::getpid();
    char state = 0;
    if (!proc_stat(rec.pid, state, rec.start) || !write_record_fd(fd, rec)) {
        error = "cannot write " + path + ": " + std::strerror(errno ? errno : EIO);
        ::close(fd);
        return -1;
    }
    return fd;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    auto* p = reinterpret_cast<Handle*>(handle);
    {
        std::lock_guard<std::mutex> guard(g_handles_mu);
        if (p == nullptr || g_handles == nullptr || g_handles->erase(p) == 0)
            return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    delete p;
    return TRUE;
}

}  // namespace host
