// Subcommands of the `tessel` command register themselves here, one file each.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tessel {

using Args = std::vector<std::string>;

struct Command {
    std::string name;     // first word after `tessel`, e.g. "host"
    std::string summary;  // one line for `tessel --help`
    std::string usage;    // full usage text for `tessel NAME --help`
    // Runs with the words after the command name; returns the exit status.
    std::function<int(const Args&)> run;
};

// Adds a command at static-initialisation time: `static tessel::Registrar r{{...}};`
struct Registrar {
    explicit Registrar(Command c);
};

// Exit status 2 with the command's usage line on standard error.
int usage_error(const std::string& command, const std::string& message);
// Exit status 1 with a one-line message on standard error.
int failure(const std::string& message);
// True when any word is --help or -h.
bool wants_help(const Args& args);
// Prints the usage of a command (for --help); returns 0.
int print_usage(const std::string& command);

}  // namespace tessel
