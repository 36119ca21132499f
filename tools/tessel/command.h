// Subcommands of the `tessel` command register themselves here, one file each.
//
// Streams: standard output carries only the data a command was asked for; a command that only
// acts prints nothing when it succeeds. Every message goes to standard error. With --json
// (any position; main() removes the word) the data is one JSON document on standard output and
// an error is one JSON object on standard error.
//
// Exit status: 0 success, 1 failure, 2 bad usage; `service status` exits 3 for a stopped
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessel {

using Args = std::vector<std::string>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 3;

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
// Exit status 1: what went wrong in the administrator's terms, then the library's message and
// status code ("profile 'B' already exists: <message> (-2164)").
int library_failure(const std::string& what, int32_t code);
// Exit status 1 when the command knows the cause better than the library's message says:
// "tessel: CAUSE (status CODE)"; the library's message stays in the JSON error object.
int library_failure_cause(const std::string& cause, int32_t code);
// Words for an error number of the host layer's Windows-style calls ("permission denied"
// for 5), never the bare number alone.
std::string windows_error_text(uint32_t code);
// The library's message of a status code.
std::string library_message(int32_t code);
// True when any word is --help or -h.
bool wants_help(const Args& args);
// Prints the usage of a command (for --help); returns 0.
int print_usage(const std::string& command);

// True when the run was asked for JSON output (--json).
bool json_output();
// Writes one JSON document on standard output.
void print_json(const nlohmann::ordered_json& value);

// "" when the host root ($TSC_HOST_ROOT) exists and holds a registry this user can read;
// otherwise what is wrong: "no host root at PATH; create one with `tessel host init`" or
// "permission denied on PATH".
// Without `registry`, only the directory is checked (a missing registry is an empty one).
std::string host_root_problem(bool registry = true);
// 0 when host_root_problem() finds nothing; else the failure's exit status (1), reported.
// Commands call it once their arguments are known to be right.
int need_host_root(bool registry = true);
// "permission denied on PATH" for the first of `paths` (or its nearest existing parent
// directory) that the effective user cannot read (and, with `write`, change); else "".
std::string permission_problem(const std::vector<std::string>& paths, bool write);

// True for a path on a drive ("X:\\..." or "X:") or on a share ("\\\\server\\share...").
bool is_drive_or_share_path(const std::string& path);
// For a path on a drive or a share: "" when the drive (or share) exists on this host root,
// else what is missing ("drive D: does not exist"). "" for any other path.
std::string missing_drive(const std::string& path);

// "" when the profiles documents parse (or do not exist yet); else which file is damaged, where
// (line and column) and how to put back its last good copy.
std::string damaged_profiles_document();
// "" unless the installation's profiles live on a shared disk that this node does not see; then
// which disk, where it must be mounted and what to do.
std::string unreachable_shared_disk();
// True when the bytes of a document file parse; else false with the reason in *error.
bool parses(const std::string& bytes, std::string* error);
// The first of the two above that finds something, the shared disk first.
std::string profiles_problem();

}  // namespace tessel
