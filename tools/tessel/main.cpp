// The `tessel` command: administration of a host root, the profiles, the environment and IPC.
#include <cstdio>
#include <iostream>
#include <map>

#include "tessel/command.h"

namespace tessel {
namespace {
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> table;
    return table;
}

void print_help() {
    std::cout << "usage: tessel COMMAND [ARGS...]\n\ncommands:\n";
    for (const auto& [name, c] : commands()) {
        std::printf("  %-12s %s\n", name.c_str(), c.summary.c_str());
    }
    std::cout << "\n`tessel COMMAND --help` describes one command.\n";
}
}  // namespace

Registrar::Registrar(Command c) { commands()[c.name] = std::move(c); }

int usage_error(const std::string& command, const std::string& message) {
    auto it = commands().find(command);
    std::cerr << "tessel " << command << ": " << message << "\n";
    if (it != commands().end()) std::cerr << "usage: " << it->second.usage << "\n";
    return 2;
}

int failure(const std::string& message) {
    std::cerr << "tessel: " << message << "\n";
    return 1;
}

bool wants_help(const Args& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

int print_usage(const std::string& command) {
    auto it = commands().find(command);
    if (it != commands().end()) std::cout << "usage: " << it->second.usage << "\n";
    return 0;
}

}  // namespace tessel

int main(int argc, char** argv) {
    using namespace tessel;
    if (argc < 2) {
        print_help();
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_help();
        return 0;
    }
    auto it = commands().find(name);
    if (it == commands().end()) {
        std::cerr << "tessel: unknown command '" << name << "'\n";
        print_help();
        return 2;
    }
    Args args(argv + 2, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return print_usage(name);
    try {
        return it->second.run(args);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}
