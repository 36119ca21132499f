/*
 * Gives each test a temporary host root, named by TSC_HOST_ROOT, and runs processes against it.
 * run_program runs a command to completion, feeding its input from a string and collecting its
 * output through temporary files. Child keeps a process running with pipes on both ends, so a test
 * can read it line by line, close its input and signal it. TempHostRoot's destructor removes the
 * root and the shared-memory directory that the root records.
 */
#include "support/host_root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tsctest {

TempHostRoot::TempHostRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tsc-host-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    setenv("TSC_HOST_ROOT", path_.c_str(), 1);
}

// Accepts only a first line of the form /dev/shm/tsc-NAME, with NAME non-empty and free of slashes
// (the prefix is 13 characters long), so the removal never reaches past one directory directly
// below /dev/shm. For example, /dev/shm/tsc-a/b yields an empty string.
std::string kernel_object_directory(const std::string& host_root) {
    std::ifstream record(host_root + "/kernel-objects");
    std::string objects;
    if (std::getline(record, objects) && objects.rfind("/dev/shm/tsc-", 0) == 0 &&
        objects.size() > 13 && objects.find('/', 13) == std::string::npos) {
        return objects;
    }
    return "";
}

void remove_kernel_objects(const std::string& host_root) {
    // The host root's kernel objects live outside it, in memory, in the directory that its
    // record names: what crashed holders left there goes with the host root.
    const std::string objects = kernel_object_directory(host_root);
    std::error_code ec;
    if (!objects.empty()) fs::remove_all(objects, ec);
}

TempHostRoot::~TempHostRoot() {
    std::error_code ec;
    remove_kernel_objects(path_);
    // Owner permissions are restored on the root and on every entry below it before removal, so
    // that read-only directories left by a test can still be emptied. Each call reports failure
    // through ec instead of throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
    unsetenv("TSC_HOST_ROOT");
}

// Turns a wait status into a shell-style code: the exit status as it is, 128 plus the signal when
// the process was killed (SIGKILL gives 137), and -1 otherwise.
static int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// The pointers borrow the buffers of argv's strings, so argv must outlive the result. The trailing
// null ends the list for execvp.
static std::vector<char*> make_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text) {
    // Output goes to temporary files so that large outputs never block the child.
    char out_name[] = "/tmp/tsc-out-XXXXXX";
    char err_name[] = "/tmp/tsc-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    int in_pipe[2];
    if (out_fd < 0 || err_fd < 0 || pipe(in_pipe) != 0)
        throw std::runtime_error("run_program setup");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close(in_pipe[0]);
        close(in_pipe[1]);
        auto v = make_argv(argv);
        execvp(v[0], v.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // SIGPIPE is ignored for the whole process, so a child that exits without reading its input
    // makes write fail instead of killing the test. The write's result is discarded.
    signal(SIGPIPE, SIG_IGN);
    if (!stdin_text.empty()) {
        ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
        (void)ignored;
    }
    close(in_pipe[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    RunResult r;
    r.status = decode_status(st);
    // The files share their offsets with the child's descriptors, so they are rewound before
    // reading what the child wrote.
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    r.out = drain(out_fd);
    r.err = drain(err_fd);
    close(out_fd);
    close(err_fd);
    unlink(out_name);
    unlink(err_name);
    return r;
}

RunResult run_tessel(const std::vector<std::string>& args, const std::string& stdin_text) {
    std::vector<std::string> argv{TESSEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, stdin_text);
}

Child::Child(const std::vector<std::string>& argv) {
    // Close-on-exec: later children (and the programs they run) must not keep this child's
    // standard input open, or closing it would not reach the child.
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        auto v = make_argv(argv);
        execvp(v[0], v.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
}

Child::~Child() {
    // A child that still runs is killed and reaped before its pipes close.
    if (pid_ > 0) kill_and_wait(SIGKILL);
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
}

// Lines already complete in buffer_ are returned before polling, so one read that brought several
// lines serves later calls, and a partial line stays buffered. The timeout applies to each poll,
// not to the whole call.
bool Child::read_line(std::string& line, int timeout_ms) {
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[1024];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void Child::close_stdin() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

int Child::kill_and_wait(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait();
}

// pid_ becomes -1, so a later wait or kill returns -1 without touching a process id that may have
// been reused.
int Child::wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return decode_status(st);
}

void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A file that cannot be opened yields no characters, so the result is empty.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path) { return fs::exists(path); }

}  // namespace tsctest
