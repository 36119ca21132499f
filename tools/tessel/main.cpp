// The `tessel` command: administration of a host root, the profiles, the environment and IPC.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "tessel/command.h"
#include "tsc_profile.h"

#ifndef TESSEL_VERSION
// Without a build-time definition the command reports version "0", and the library's version falls
// back to the command's.
#define TESSEL_VERSION "0"
#endif
#ifndef TSC_LIBRARY_VERSION
#define TSC_LIBRARY_VERSION TESSEL_VERSION
#endif

namespace tessel {
namespace {

// Set once by main when --json appears anywhere on the command line, before any command runs;
// every output helper below reads it.
bool g_json = false;

// A function-local static, so Registrar objects in other files can fill it during static
// initialization whatever order it runs in; the map keeps names sorted, so help lists commands
// alphabetically.
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> table;
    return table;
}

// Names are padded to 12 columns; a longer name pushes its summary to the right rather than being
// cut.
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
    // The message may hold a word typed by the user; the replace handler turns bytes that are not
    // UTF-8 into replacement characters instead of making dump throw.
    if (g_json) {
        std::cerr << nlohmann::ordered_json{{"error", message},
                                            {"usage", "tessel COMMAND [ARGS...]"},
                                            {"exit_status", kExitUsage}}
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                  << "\n";
        return kExitUsage;
    }
    // An empty message (no command at all) prints only the usage line.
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

// ordered_json keeps "error" and "exit_status" first; each key of extra is appended after them,
// and a key of the same name would overwrite them.
void error_json(const std::string& message, int status, const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json j = {{"error", message}, {"exit_status", status}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    std::cerr << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

}  // namespace

// A later registration under the same name replaces the earlier one.
Registrar::Registrar(Command c) { commands()[c.name] = std::move(c); }

bool json_output() { return g_json; }

void print_json(const nlohmann::ordered_json& value) {
    // Text from the library is 8-bit; JSON output must stay valid whatever it holds.
    std::cout << value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

namespace {

// Filled by main before the command runs; Hint and UsageLines read it, so usage_error tailors its
// output only within a run started by main.
Args g_words;  // the words after the command's name

// Levenshtein distance kept in one row: diagonal carries the previous row's value at j-1. For
// example, "--jsno" against "--json" costs 2 (two substitutions), and "--jsn" costs 1 (one
// insertion).
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The options a usage text names ("--json", "--group"...), with the global ones.
std::vector<std::string> Options(const std::string& usage) {
    // Each "--" is extended over letters, digits and '-'; a bare "--" followed by a space adds
    // nothing. For example, "tessel ipc list [--group G]" yields "--group" after the two global
    // options.
    std::vector<std::string> options = {"--json", "--help"};
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < usage.size() &&
               (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-'))
            ++end;
        if (end > at + 2) options.push_back(usage.substr(at, end - at));
    }
    return options;
}

// "did you mean --json?" for a word of the command line that looks like a mistyped option.
std::string Hint(const std::string& usage) {
    // Only words that start with '-' and are not known options are looked at. The first such word
    // with a candidate within two edits wins; ties keep the earlier option (strict <), so the
    // global options come first.
    const std::vector<std::string> options = Options(usage);
    for (const std::string& word : g_words) {
        if (word.size() < 2 || word[0] != '-' || word == "-") continue;
        if (std::find(options.begin(), options.end(), word) != options.end()) continue;
        std::string best;
        size_t best_distance = 3;  // at most two edits away
        for (const std::string& o : options) {
            const size_t d = EditDistance(word, o);
            if (d < best_distance) {
                best = o;
                best_distance = d;
            }
        }
        if (!best.empty()) return "did you mean " + best + "?";
    }
    return "";
}

// The usage lines (the part before the first blank line, one form a line) that start with
// the subcommand words the command line gave; all of them when none does.
std::vector<std::string> UsageLines(const std::string& command, const std::string& usage) {
    // Reading stops at the first empty line, and a line of only spaces ends it too (the break
    // below).
    std::vector<std::string> lines;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line) && !line.empty();) {
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) break;
        line.erase(0, first);
        // A form starts with the command; other lines describe.
        if (line.rfind("tessel " + command, 0) == 0) lines.push_back(line);
    }
    // The longest run of leading non-option words that some lines share.
    std::vector<std::string> best = lines;
    // The prefix grows one word at a time while some form still matches. For example, with forms
    // "tessel ipc list" and "tessel ipc remove ID" and the words "remove 5", the prefix "tessel
    // ipc remove" keeps one form; "tessel ipc remove 5" matches none, so that one form is
    // returned.
    std::string prefix = "tessel " + command;
    for (const std::string& word : g_words) {
        if (word.empty() || word[0] == '-') break;
        prefix += " " + word;
        std::vector<std::string> matching;
        for (const std::string& l : lines)
            if (l == prefix || l.rfind(prefix + " ", 0) == 0) matching.push_back(l);
        if (matching.empty()) break;
        best = matching;
    }
    return best;
}

}  // namespace

// An unregistered command has an empty usage: no forms are shown, and hints come only from the
// global options.
int usage_error(const std::string& command, const std::string& message) {
    auto it = commands().find(command);
    const std::string usage = it != commands().end() ? it->second.usage : "";
    const std::string hint = Hint(usage);
    const std::vector<std::string> lines = UsageLines(command, usage);
    std::string first = "tessel " + command + ": " + message;
    if (!hint.empty()) first += "; " + hint;
    if (g_json) {
        nlohmann::ordered_json forms = nlohmann::ordered_json::array();
        for (const auto& l : lines) forms.push_back(l);
        nlohmann::ordered_json extra = {{"usage", usage}, {"forms", forms}};
        if (!hint.empty()) extra["hint"] = hint;
        error_json(first, kExitUsage, extra);
        return kExitUsage;
    }
    std::cerr << first << "\n";
    // Only the forms of the subcommand at hand; `tessel help COMMAND` has the rest.
    if (lines.size() <= 3 && !lines.empty()) {
        for (const auto& l : lines) std::cerr << "usage: " << l << "\n";
    } else {
        std::cerr << "usage: `tessel help " << command << "` lists its forms\n";
    }
    return kExitUsage;
}

int failure(const std::string& given) {
    // A kernel-object location that is not safe to use makes nearly every command fail: its
    // one sentence (the path, what is wrong, the fix) says more than the failure it caused.
    const std::string location = host::KernelObjectProblem();
    const std::string& message = location.empty() ? given : location;
    // Flushing first puts any partial output ahead of the error when both streams go to the same
    // terminal.
    std::cout.flush();
    if (g_json) {
        error_json(message, kExitFailure, nlohmann::ordered_json::object());
    } else {
        std::cerr << "tessel: " << message << "\n";
    }
    return kExitFailure;
}

std::string library_message(int32_t code) {
    // Codes the library passes on from its installation lookups, which have no message of
    // their own in the library's table ("unknown error = 1").
    switch (code) {
        case 1:
            return "The installation's registry key cannot be opened (no host root, or one "
                   "without an installation: `tessel host init` creates one).";
        case -1:
            return "The installation's registry key has no usable installation root value.";
        case 14:
            return "The buffer is too small for the path.";
        default:
            break;
    }
    // Any other code takes the library's own text; length goes in as the buffer's capacity.
    char message[2048];
    uint32_t length = sizeof message;
    GetTSLProfileErrorMessage(code, message, &length);
    return message;
}

// A kernel-object location problem outranks the library's code: failure("") reports that location
// sentence instead.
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

// Unlike library_failure, this skips the kernel-object check and shows the given cause with the
// numeric status; the library's text appears only in the JSON form.
int library_failure_cause(const std::string& cause, int32_t code) {
    const std::string text = library_message(code);
    std::cout.flush();
    if (g_json) {
        error_json(cause, kExitFailure, {{"code", code}, {"library_message", text}});
    } else {
        std::cerr << "tessel: " << cause << " (status " << code << ")\n";
    }
    return kExitFailure;
}

// Several codes share one sentence; any code not listed is shown by its number.
std::string windows_error_text(uint32_t code) {
    switch (code) {
        case 0:
            return "no error";
        case 2:
            return "no such file or key";
        case 3:
            return "no such directory";
        case 5:
            return "permission denied";
        case 8:
        case 14:
            return "out of memory";
        case 32:
        case 33:
            return "the file is in use";
        case 80:
        case 183:
            return "it exists already";
        case 87:
            return "an invalid argument";
        case 112:
            return "the disk is full";
        case 123:
            return "an invalid name";
        case 206:
            return "the name is too long";
        case 234:
            return "the data is larger than the buffer";
        case 1009:
            return "the registry file cannot be read (damaged)";
        case 1010:
            return "the registry key is invalid";
        case 1013:
            return "the registry cannot be written";
        case 1018:
            return "the registry key is being deleted";
        default:
            return "system error " + std::to_string(code);
    }
}

// Looks at every position, whereas main treats only a first argument of --help or -h as a help
// request.
bool wants_help(const Args& args) {
    for (const auto& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// Prints nothing for an unknown command and always returns success.
int print_usage(const std::string& command) {
    auto it = commands().find(command);
    if (it != commands().end()) std::cout << "usage: " << it->second.usage << "\n";
    return 0;
}

namespace {

// " (read and write access needed: members of its group 'G' have it)" when joining the
// path's group would give the access; else "".
std::string NeededAccess(const std::string& path, const struct stat& st, bool write) {
    (void)path;
    // Group read, plus group write when writing, plus group search for a directory. For example, a
    // directory of mode 0770 checked for writing needs 070 and has it, so joining the group is
    // suggested; with mode 0750 write is missing and nothing is suggested.
    const mode_t need = (write ? S_IRGRP | S_IWGRP : S_IRGRP) | (S_ISDIR(st.st_mode) ? S_IXGRP : 0);
    if ((st.st_mode & need) != need) return "";
    struct group* g = ::getgrgid(st.st_gid);
    // Falls back to the numeric group id when the group has no entry.
    const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
    return std::string(" (") + (write ? "read and write" : "read") +
           " access needed: members of its group '" + name + "' have it)";
}

}  // namespace

// Returns the first path that denies access, or "" when none does.
std::string permission_problem(const std::vector<std::string>& paths, bool write) {
    for (std::string path : paths) {
        // The path itself when it exists, else the directory that would receive it, or the
        // directory that hides it.
        struct stat st;
        // A missing path is cut back one component at a time: "/var/lib/tessel/x/y" is tried, then
        // "/var/lib/tessel/x", then "/var/lib/tessel". The walk stops before "/", so a missing
        // "/foo" is skipped.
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
        // Checks with the effective user and group ids; only EACCES counts, so other errors do not
        // report a problem.
        if (::euidaccess(path.c_str(), mode) != 0 && errno == EACCES)
            return "permission denied on " + path + NeededAccess(path, st, write);
    }
    return "";
}

// True for "C:" and "C:\dir", false for "C:dir". A share path needs a non-empty server name and a
// share name that does not begin with a separator: "\\srv\docs" is true, "\\\x" is false.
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
    // With no separator after the share name, share_end is npos and the share runs to the end. For
    // example, "\\srv\docs\a.txt" gives "\\srv\docs".
    size_t share_end = path.find_first_of("\\/", server_end + 1);
    const std::string share = path.substr(0, share_end);
    const std::string dir = host::MapPath(share);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "share " + share + " does not exist";
    return "";
}

// kExitOk when the host root is usable; otherwise the problem is reported through failure.
int need_host_root(bool registry) {
    const std::string problem = host_root_problem(registry);
    return problem.empty() ? kExitOk : failure(problem);
}

// Checks run in order: the root exists and can be reached, it is a directory, then either read
// access to the root or (with registry) that registry.reg opens for reading; write access is not
// checked here.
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
    // Version and help are checked before the command table, so no command can take these names.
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
    // Kept for usage_error's hints and forms.
    g_words = args;
    // Only a first argument of --help or -h is caught here; a later one is left to the command,
    // for example through wants_help.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return print_usage(name);
    try {
        int status = it->second.run(args);
        // Both the C++ stream and C stdio are flushed, since commands may write through either.
        std::cout.flush();
        std::fflush(stdout);
        return status;
    } catch (const std::exception& e) {
        // An exception from a command becomes an ordinary failure (exit status 1) carrying its
        // what() text.
        return failure(e.what());
    }
}
