// The look at the process that holds a service's record: whether it is the service (the
// record names it with its start time, it runs the service's program, as the host root's owner
// or a member of its group), the state it is in, and signals that reach only that process.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/services_detail.h"

namespace host {
namespace svc {

// /proc/<pid>/stat is one line of a few hundred bytes.
constexpr size_t kMaxProcStatBytes = 4096;

bool proc_stat(pid_t pid, char& state, unsigned long long& start, unsigned long* flags) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    if (ReadSmallFile(path, kMaxProcStatBytes, text) != 0 || text.empty()) return false;
    // The command name in parentheses may hold blanks and parentheses: fields resume after
    // the last ')'.
    char* p = std::strrchr(text.data(), ')');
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

namespace {

// Trivially destructible: no thread-local destructor holds the library loaded.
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

// Whether the process is on its way out.
bool exiting(pid_t pid) {
    char state = 0;
    unsigned long long start = 0;
    unsigned long flags = 0;
    return proc_stat(pid, state, start, &flags) && (flags & kProcessExiting) != 0;
}

// Why the process that holds the record is not the service ("" when it is): the record must
// name it with its start time, it must run the service's program, and it must run as the host
// root's owner or as a member of the host root's group (never as root unless root owns the
// host root).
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

}  // namespace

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

}  // namespace svc

const char* LastServiceRecordProblem() { return svc::t_record_problem; }

}  // namespace host
