// Test programs whose second process is the program itself, run again with "--FLAG ROLE
// ARGS...": the role runs before the test framework starts, reports on standard output one line
// per step, and the process exits with the role's status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/host_root.h"

namespace tsctest {

// The arguments this process was started with, argv[0] included.
std::vector<std::string> OwnArguments();
// One line on standard output, flushed at once (the parent reads it as it comes).
void Say(const std::string& line);
// Returns when the parent closes the child's standard input (or the parent goes).
void WaitForStdinToClose();

// Defined at namespace scope in a test program: when the program was started with `flag` as its
// first argument, runs `role` with all the arguments and exits with its status.
struct ChildRoles {
    ChildRoles(const char* flag, int (*role)(const std::vector<std::string>& args));
};

// This program run again as "--FLAG ARGS...".
std::unique_ptr<Child> SpawnSelf(const char* flag, std::vector<std::string> args);
// The child's next line, or "<nothing>" when none comes within the limit.
std::string NextLine(Child& child, int timeout_ms = 60000);

}  // namespace tsctest
