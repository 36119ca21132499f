// Test support: a temporary host root per test and helpers to run the `tessel` command.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tsctest {

// Creates a fresh host root in a temporary directory, points TSC_HOST_ROOT at it for the
// life of the object and removes it afterwards.
class TempHostRoot {
  public:
    TempHostRoot();
    ~TempHostRoot();
    TempHostRoot(const TempHostRoot&) = delete;
    TempHostRoot& operator=(const TempHostRoot&) = delete;

    const std::string& path() const { return path_; }
    // A path below the host root.
    std::string at(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// The kernel-object directory that a host root records (empty when it records none), and its
// removal with everything in it (what a test leaves in /dev/shm).
std::string kernel_object_directory(const std::string& host_root);
void remove_kernel_objects(const std::string& host_root);

// Result of a finished child process.
struct RunResult {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the tessel command built with the tests, with the current environment.
RunResult run_tessel(const std::vector<std::string>& args, const std::string& stdin_text = "");
// Runs any program (argv[0] is looked up in PATH).
RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// A child process that keeps running until stopped; standard output is read line by line.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // Reads one line of the child's standard output (without the newline); false at EOF or
    // after timeout_ms milliseconds (a generous default: the child may start slowly on a
    // loaded machine).
    bool read_line(std::string& line, int timeout_ms = 60000);
    // Closes the child's standard input.
    void close_stdin();
    // Sends a signal and waits; returns the wait status decoded like RunResult::status.
    int kill_and_wait(int sig);
    int wait();

  private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
};

// Writes a whole file (creating parent directories).
void write_file(const std::string& path, const std::string& text);
// Reads a whole file; empty when missing.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A test fixture with its own host root.
class HostTest : public ::testing::Test {
  protected:
    TempHostRoot host;
};

}  // namespace tsctest
