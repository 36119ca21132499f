// The service control manager's handles and calls; the record, the look at its holder and
// the start are in service_record.cpp, service_process.cpp and service_start.cpp.
#include "platform/services.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/files.h"
#include "platform/lifetime.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/services_detail.h"

namespace host {
namespace svc {

// Accepts a name only if it can stand as one registry key segment: it must be non-null, 1 to 256
// bytes long (257 is refused), not "." or "..", and free of '/', '\' and control bytes below 0x20.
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

// Reads ImagePath in two calls, first for its type and byte size and then for the data. It splits
// the text into words and maps the program word. Every failure collapses to ERROR_PATH_NOT_FOUND,
// and `words` may be partly filled when that happens.
DWORD image_command(HKEY key, std::vector<std::string>& words) {
    DWORD type = 0;
    DWORD cb = 0;
    LONG rc = RegQueryValueEx(key, "ImagePath", &type, nullptr, &cb);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || cb == 0)
        return ERROR_PATH_NOT_FOUND;
    std::string data(cb, '\0');
    rc = RegQueryValueEx(key, "ImagePath", &type, reinterpret_cast<uint8_t*>(data.data()), &cb);
    if (rc != ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;
    // Cuts the text at its first NUL, so a stored terminator (for example cb 12 for an
    // 11-character line) or an embedded NUL ends the command line.
    data.resize(std::strlen(data.c_str()));
    if (!SplitCommandLine(data, words) || words.empty()) return ERROR_PATH_NOT_FOUND;
    // The mapping comes before the full-path check, so only the mapped result has to start with
    // '/'. A bare "svc" that maps to itself is refused.
    words[0] = MapPath(words[0]);
    if (words[0].empty() || words[0][0] != '/') return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

}  // namespace svc

using namespace svc;

namespace {

// Each lookup checks the kind as well, so passing a manager handle to a service call gives
// ERROR_INVALID_HANDLE.
enum class Kind { Manager, Service };

// An SC_HANDLE value is the address of one of these, allocated by make_handle and freed by
// CloseServiceHandle or at unload.
struct Handle {
    Kind kind;
    std::string name;  // the service's name as the registry stores it
};

// Never destroyed at exit (see platform/lifetime.h): handles stay valid in exit handlers.
std::mutex g_handles_mu;
// This is the set of live handles. lookup and CloseServiceHandle accept a pointer only if it is a
// member, so a closed or made-up value is refused before anything is read through it.
std::set<Handle*>* g_handles = nullptr;  // made by the first handle

// Because of short-circuit order, p->kind is read only after the set has confirmed p is a live
// handle. A null set, from before the first handle or after unload, fails every lookup.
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

// The Handle is allocated before the lock is taken. The set is created lazily, and the unload hook
// is registered each time the set is created.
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

// A null status is ignored. Zeroing leaves the exit codes, checkpoint and wait hint at 0. Controls
// are offered only while running or paused, so STOP_PENDING reports 0.
void fill_status(DWORD state, SERVICE_STATUS* status) {
    if (status == nullptr) return;
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = state;
    if (state == SERVICE_RUNNING || state == SERVICE_PAUSED)
        status->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
}

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/", and "x", which has no slash, gives ".".
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Requires a regular file that the calling process may execute. A directory with its x bit set
// does not count.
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
    // readlink does not add a terminator, so n alone bounds the copied path. One byte of the
    // buffer is kept spare.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir = directory_of(std::string(exe, static_cast<size_t>(n)));
        candidates.push_back(dir + "/" + kProgram);
        // The macro is a string literal, so it joins the literals beside it, for example dir +
        // "/../libexec/tessel/" + kProgram.
        candidates.push_back(dir + "/" TSC_BINDIR_TO_TASKSVC "/" + kProgram);
    }
    Dl_info info{};
    // Looks up the object containing this function, the loaded library. Only an absolute file name
    // is used.
    if (::dladdr(reinterpret_cast<void*>(&TaskServiceProgram), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        candidates.push_back(directory_of(info.dli_fname) + "/" TSC_LIBDIR_TO_TASKSVC "/" +
                             kProgram);
    }
    for (const std::string& c : candidates) {
        // lexically_normal folds "/opt/t/bin/../libexec/tessel/tessel-tasksvc" to
        // "/opt/t/libexec/tessel/tessel-tasksvc" without touching the file system.
        if (executable_file(c)) return std::filesystem::path(c).lexically_normal().string();
    }
    // Two candidates exist only when readlink succeeded, which pushes both, so candidates[1] is
    // the bindir-relative path. When only dladdr succeeded the size is 1 and the fixed path is
    // returned.
    if (candidates.size() >= 2) return std::filesystem::path(candidates[1]).lexically_normal();
    return std::string("/usr/libexec/tessel/") + kProgram;
}

// Clears `words` first. An empty or all-blank line returns true with no words. On false, `words`
// keeps whatever was pushed before the error.
bool SplitCommandLine(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(line[i])) ++i;
    if (i == n) return true;
    // The program path: backslashes are path separators, never escapes.
    std::string program;
    // A quoted program ends at the next quote, with backslashes kept as they are. The closing
    // quote must be followed by a blank or the end of the line, so `"/a b"c` is refused.
    if (line[i] == '"') {
        size_t close = line.find('"', i + 1);
        if (close == std::string::npos) return false;
        program = line.substr(i + 1, close - i - 1);
        i = close + 1;
        if (i < n && !blank(line[i])) return false;
    } else {
        while (i < n && !blank(line[i])) {
            // An unquoted program word may not contain a quote; `/a"b` is refused.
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
        // Inside quotes blanks are part of the word, so `"a b"c` yields the single word `a bc`.
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                // For `\\\"x` the count is 3, giving one backslash and a literal quote that is
                // consumed, so the word is `\"x`. For `\\"a b"` the count is 2, giving one
                // backslash; the quote is left in place to open the group, so the word is `\a b`.
                if (i < n && line[i] == '"') {
                    word.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are kept as written; `a\\b` stays
                    // `a\\b`.
                    word.append(count, '\\');
                }
            } else if (line[i] == '"') {
                // Inside quotes a doubled quote is a literal, so `"a""b"` yields `a"b`. Outside
                // quotes each quote only toggles grouping.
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
        // A word still inside quotes at the end of the line, as in `x "abc`, makes the whole line
        // invalid.
        if (quoted) return false;
        words.push_back(word);
    }
    return true;
}

// The access mask is ignored. A manager handle carries an empty name.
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
        // Only "key not found" is renamed, to ERROR_SERVICE_DOES_NOT_EXIST. Any other registry
        // error code is passed through unchanged.
        return fail(
            rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc),
            static_cast<SC_HANDLE>(nullptr));
    }
    // The handle takes the last backslash segment of the path RegKeyPath reports, not the caller's
    // spelling. It falls back to the caller's name when that segment would not be a valid name.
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
    // The per-name lock is held for the whole start, so other calls on the same service wait until
    // it finishes.
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    return start_locked(svc->name, argc, argv);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    Handle* svc = lookup(service, Kind::Service);
    if (svc == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    // Codes outside STOP..INTERROGATE (1 to 4) are refused before any lock is taken.
    if (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_INTERROGATE)
        return fail(ERROR_INVALID_SERVICE_CONTROL, FALSE);
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    Record rec;
    DWORD state = current_state(svc->name, rec);
    // A stopped service fails without filling `status`. A stop-pending one fills it and then fails
    // for anything but INTERROGATE.
    if (state == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE, FALSE);
    if (state == SERVICE_STOP_PENDING && control != SERVICE_CONTROL_INTERROGATE) {
        fill_status(state, status);
        return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, FALSE);
    }
    switch (control) {
        case SERVICE_CONTROL_STOP:
            // The stop mark is written before any signal. If the write fails, nothing is
            // signalled.
            rec.stop = true;
            if (!write_record(svc->name, rec)) return fail(ErrorFromErrno(errno), FALSE);
            // A paused service is continued before it is asked to stop, never after: a
            // SIGCONT that reaches a process already on its way out discards the stop that a
            // tracer attaching to it (a debugger, a sanitizer's exit check) waits for, and
            // the exit then hangs.
            if (state == SERVICE_PAUSED) signal_service(rec, SIGCONT);
            // A false result means the process went away, so the state is read again instead of
            // reporting STOP_PENDING.
            if (!signal_service(rec, SIGTERM)) {
                // The process went away between the look and the signal.
                state = current_state(svc->name, rec);
                fill_status(state, status);
                return TRUE;
            }
            state = SERVICE_STOP_PENDING;
            break;
        case SERVICE_CONTROL_PAUSE:
            // The signal's result is not checked. Reading the state again reports what the process
            // actually became. INTERROGATE falls to default and reports the state from the first
            // look.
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
    // A null status is refused here, although fill_status itself would tolerate it.
    if (status == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    ServiceLock lock(svc->name);
    if (!lock.held()) return fail(lock.error(), FALSE);
    Record rec;
    fill_status(current_state(svc->name, rec), status);
    return TRUE;
}

// Returns 0 for a bad handle, a lock failure or a stopped service, without setting the last error.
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
    // Returns TRUE even when the process was already gone. The second look is made only for its
    // effects, and its result is discarded.
    if (!signal_service(rec, SIGKILL)) {
        // It went away between the look and the signal.
        current_state(svc->name, rec);
    }
    return TRUE;
}

// Each round looks at the state under the lock and releases the lock before waiting. A negative
// timeout counts as 0, so the state is still checked once.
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
            // The pidfd is opened before the start time is compared. When the times match, the
            // descriptor refers to the service's process itself and not to a later reuse of its
            // id.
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
        // The deadline is checked only after a look, so a timeout of 0 returns TRUE for a service
        // that has already stopped.
        if (left <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return fail(static_cast<DWORD>(WAIT_TIMEOUT), FALSE);
        }
        if (pidfd >= 0) {
            // Readable once the process has exited.
            struct pollfd pfd = {pidfd, POLLIN, 0};
            // The poll result matters only as an error. A timeout or wake simply loops back to the
            // locked look, and EINTR is retried the same way.
            int n = ::poll(&pfd, 1, static_cast<int>(left));
            ::close(pidfd);
            if (n < 0 && errno != EINTR) return fail(ErrorFromErrno(errno), FALSE);
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left, 20) * 1000));
        }
    }
}

// The handle is removed from the set under the lock and deleted after it. A second close finds
// nothing to erase and gives ERROR_INVALID_HANDLE.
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
