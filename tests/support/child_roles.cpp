/*
 * Lets a test program serve as its own child process. A ChildRoles object at namespace scope runs
 * a role when the process's arguments carry the role flag. SpawnSelf starts this program again
 * with that flag, and NextLine reads the lines the role reports.
 */
#include "support/child_roles.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tsctest {

std::vector<std::string> OwnArguments() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string a;
    while (std::getline(f, a, '\0')) args.push_back(a);
    return args;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void WaitForStdinToClose() {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

ChildRoles::ChildRoles(const char* flag, int (*role)(const std::vector<std::string>& args)) {
    auto args = OwnArguments();
    // The flag must be args[1] and at least one argument must follow it, so a plain run without
    // the flag goes on to the tests.
    if (args.size() >= 3 && args[1] == flag) {
        int rc = role(args);
        std::fflush(nullptr);
        // _exit skips static destructors and the rest of main, so buffered output is flushed just
        // before it.
        _exit(rc);
    }
}

std::unique_ptr<Child> SpawnSelf(const char* flag, std::vector<std::string> args) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    args.insert(args.begin(), {self, flag});
    return std::make_unique<Child>(args);
}

std::string NextLine(Child& child, int timeout_ms) {
    std::string line;
    if (!child.read_line(line, timeout_ms)) return "<nothing>";
    return line;
}

}  // namespace tsctest
