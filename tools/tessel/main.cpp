// The `tessel` command: administration of a host root, the profiles, the environment and IPC.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "tessel/command.h"
#include "tsc_profile.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0"
#endif
#ifndef TSC_LIBRARY_VERSION
#define TSC_LIBRARY_VERSION TESSEL_VERSION
#endif

namespace tessel {
namespace {

bool g_json = false;

std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> table;
    return table;
}

void print_help() {
    std::cout << "usage: tessel COMMAND [ARGS...] [--json]\n"
                 "       tessel help COMMAND | tessel --version\n\ncommands:\n";
    for (const auto& [name, c] : commands()) {
        std::printf("  %-12s %s\n", name.c_str(), c.summary.c_str());
    }
    std::cout << "\n`tessel help COMMAND` describes one command. --json prints the data of a\n"
                 "command that reads or lists as JSON, and errors as JSON on standard error.\n"
                 "Exit status: 0 success, 1 failure, 2 bad usage; `service status` exits 3\n"
                 "when the service is stopped. TSC_HOST_ROOT names the host root (default\n"
                 "/var/lib/tessel).\n";
}

// A short usage on standard error: no command, or an unknown one.
int short_usage(const std::string& message) {
    if (g_json) {
        std::cerr << nlohmann::ordered_json{{"error", message},
                                            {"usage", "tessel COMMAND [ARGS...]"},
                                            {"exit_status", kExitUsage}}
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << "\n";
        return kExitUsage;
    }
    if (!message.empty()) std::cerr << "tessel: " << message << "\n";
    std::cerr << "usage: tessel COMMAND [ARGS...]; `tessel help` lists the commands\n";
    return kExitUsage;
}

int print_version() {
    if (g_json) {
        print_json({{"tessel", TESSEL_VERSION}, {"libtsc", TSC_LIBRARY_VERSION}});
    } else {
        std::cout << "tessel " << TESSEL_VERSION << "\nlibtsc " << TSC_LIBRARY_VERSION << "\n";
    }
    return kExitOk;
}

void error_json(const std::string& message, int status, const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json j = {{"error", message}, {"exit_status", status}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    std::cerr << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

}  // namespace

Registrar::Registrar(Command c) { commands()[c.name] = std::move(c); }

bool json_output() { return g_json; }

void print_json(const nlohmann::ordered_json& value) {
    // Text from the library is 8-bit; JSON output must stay valid whatever it holds.
    std::cout << value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

int usage_error(const std::string& command, const std::string& message) {
    auto it = commands().find(command);
    if (g_json) {
        error_json("tessel " + command + ": " + message, kExitUsage,
                   {{"usage", it != commands().end() ? it->second.usage : ""}});
        return kExitUsage;
    }
    std::cerr << "tessel " << command << ": " << message << "\n";
    if (it != commands().end()) std::cerr << "usage: " << it->second.usage << "\n";
    return kExitUsage;
}

int failure(const std::string& given) {
    // A kernel-object location that is not safe to use makes nearly every command fail: its
    // one sentence (the path, what is wrong, the fix) says more than the failure it caused.
    const std::string location = host::KernelObjectProblem();
    const std::string& message = location.empty() ? given : location;
    std::cout.flush();
    if (g_json) {
        error_json(message, kExitFailure, nlohmann::ordered_json::object());
    } else {
        std::cerr << "tessel: " << message << "\n";
    }
    return kExitFailure;
}

std::string library_message(int32_t code) {
    char message[2048];
    uint32_t length = sizeof message;
    GetTSLProfileErrorMessage(code, message, &length);
    return message;
}

int library_failure(const std::string& what, int32_t code) {
    if (!host::KernelObjectProblem().empty()) return failure("");
    const std::string text = library_message(code);
    std::cout.flush();
    if (g_json) {
        error_json(what.empty() ? text : what, kExitFailure,
                   {{"code", code}, {"library_message", text}});
    } else {
        std::cerr << "tessel: " << (what.empty() ? "" : what + ": ") << text << " (" << code
                  << ")\n";
    }
    return kExitFailure;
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

std::string permission_problem(const std::vector<std::string>& paths, bool write) {
    for (std::string path : paths) {
        // The path itself when it exists, else the directory that would receive it, or the
        // directory that hides it.
        struct stat st;
        bool exists = ::lstat(path.c_str(), &st) == 0;
        while (!exists) {
            size_t slash = path.rfind('/');
            if (slash == std::string::npos || slash == 0) break;
            path.erase(slash);
            exists = ::lstat(path.c_str(), &st) == 0;
        }
        if (!exists) continue;
        int mode = R_OK | (write ? W_OK : 0);
        if (S_ISDIR(st.st_mode)) mode |= X_OK;
        if (::euidaccess(path.c_str(), mode) != 0 && errno == EACCES)
            return "permission denied on " + path;
    }
    return "";
}

bool is_drive_or_share_path(const std::string& path) {
    auto sep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return path.size() == 2 || sep(path[2]);
    if (path.size() > 2 && sep(path[0]) && sep(path[1])) {
        size_t server_end = path.find_first_of("\\/", 2);
        return server_end != std::string::npos && server_end > 2 && server_end + 1 < path.size() &&
               !sep(path[server_end + 1]);
    }
    return false;
}

std::string missing_drive(const std::string& path) {
    if (!is_drive_or_share_path(path)) return "";
    struct stat st;
    if (path[1] == ':') {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        const std::string dir = host::DriveDirectory(letter);
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::string("drive ") + letter + ": does not exist";
        return "";
    }
    // \\server\share: the share's directory below the host root.
    size_t server_end = path.find_first_of("\\/", 2);
    size_t share_end = path.find_first_of("\\/", server_end + 1);
    const std::string share = path.substr(0, share_end);
    const std::string dir = host::MapPath(share);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "share " + share + " does not exist";
    return "";
}

int need_host_root(bool registry) {
    const std::string problem = host_root_problem(registry);
    return problem.empty() ? kExitOk : failure(problem);
}

std::string host_root_problem(bool registry) {
    const std::string root = host::root();
    const std::string create = "; create one with `tessel host init`";
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
        if (errno == EACCES) return "permission denied on " + root;
        return "no host root at " + root + create;
    }
    if (!S_ISDIR(st.st_mode)) return "no host root at " + root + " (not a directory)";
    if (!registry) return permission_problem({root}, false);
    const std::string file = root + "/registry.reg";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES) return "permission denied on " + file;
        return "no host root at " + root + " (no registry.reg)" + create;
    }
    ::close(fd);
    return "";
}

}  // namespace tessel

int main(int argc, char** argv) {
    using namespace tessel;
    Args words(argv + 1, argv + argc);
    // --json applies to the whole run, wherever it stands.
    auto json_word = std::find(words.begin(), words.end(), "--json");
    if (json_word != words.end()) {
        g_json = true;
        words.erase(std::remove(words.begin(), words.end(), "--json"), words.end());
    }
    if (words.empty()) return short_usage("");
    std::string name = words[0];
    if (name == "--version" || name == "-V" || name == "version") return print_version();
    if (name == "--help" || name == "-h" || name == "help") {
        if (words.size() == 1) {
            print_help();
            return kExitOk;
        }
        if (commands().count(words[1]) == 0)
            return short_usage("unknown command '" + words[1] + "'");
        return print_usage(words[1]);
    }
    auto it = commands().find(name);
    if (it == commands().end()) return short_usage("unknown command '" + name + "'");
    Args args(words.begin() + 1, words.end());
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return print_usage(name);
    try {
        int status = it->second.run(args);
        std::cout.flush();
        std::fflush(stdout);
        return status;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}
