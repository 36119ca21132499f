// `tessel env`: the environment table of the installation as the server's processes see it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dom.h"
#include "runtime/environment_table.h"
#include "tessel/command.h"
#include "tsc_profile.h"
#include "tsc_runtime.h"

namespace {

constexpr const char* kUsage =
    "tessel env [NAME...] [--json]     values as a server process sees them\n"
    "                                         (no NAME: as tessel env dump --server)\n"
    "       tessel env dump [--server] [--json]  the client (or server) table\n"
    "       tessel env expand TEXT            TEXT with every %NAME% expanded\n"
    "       tessel env logical PATH           a $NAME/rest path translated\n"
    "\n"
    "A name of the process environment wins over the table. The table follows the active\n"
    "profile; when that profile cannot be read or its directories cannot be created, the\n"
    "values follow the installation's layout instead and a warning says so on standard\n"
    "error; when the profiles document is damaged or its shared disk is out of reach, the\n"
    "values are printed so and the command exits 1. expand keeps a %NAME% that is not defined as "
    "NAME (its percent signs dropped, no\n"
    "error); logical gives nothing for an undefined $NAME (an error).";

// Table values are Latin-1, and the JSON output needs UTF-8, so every value goes through this
// before print_json.
std::string Utf8(const char* text) { return host::dom::Latin1ToUtf8(text); }

// The table falls back to the installation's layout when the active profile or its
// directories are not usable: say so, once, before any value is printed. True when the
// values are the fallback's because the profiles are damaged or out of reach (a fault for
// the administrator to mend: the command then exits 1 after printing them).
bool WarnOnFallback() {
    // When the installation root itself has a problem, there is no profile to fall back from. The
    // function then neither warns nor marks the run as failed.
    if (!tessel::host_root_problem(true).empty()) return false;  // nothing to fall back from
    const std::string cause = tessel::profiles_problem();
    if (!cause.empty()) {
        // stdout is flushed before each stderr write so the warning appears ahead of any value
        // when both streams share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "tessel env: %s; the values follow the installation's layout instead\n",
                     cause.c_str());
        // Only this branch returns true, which makes the caller exit 1 after printing the values.
        return true;
    }
    // calloc zeroes every field, so only ActiveRequested is set before GetTSLProfile. The struct's
    // contents are released by FreeTSLProfile before the struct itself is freed.
    auto* profile = static_cast<TSLProfile*>(std::calloc(1, sizeof(TSLProfile)));
    if (profile == nullptr) return false;
    profile->ActiveRequested = 1;
    TSLProfileStatus rc = GetTSLProfile(profile);
    std::string warning;
    if (rc != 0) {
        warning = "the active profile cannot be read: " + tessel::library_message(rc) + " (" +
                  std::to_string(rc) + ")";
    } else {
        // Directory creation is tried only when the profile was read, because it needs the
        // profile's fields.
        rc = CreateAllDirectoriesForTSLProfile(profile);
        if (rc != 0)
            warning = std::string("the directories of the active profile '") + profile->Name +
                      "' cannot be created: " + tessel::library_message(rc) + " (" +
                      std::to_string(rc) + ")";
    }
    FreeTSLProfile(profile);
    std::free(profile);
    if (warning.empty()) return false;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "tessel env: warning: %s; the values follow the installation's layout instead\n",
                 warning.c_str());
    // An unreadable profile or uncreatable directories only warn. The values are still printed and
    // the exit status stays 0.
    return false;
}

int Values(const tessel::Args& names) {
    if (int rc = tessel::need_host_root(false)) return rc;
    // status starts at 1 for damaged profiles, and any undefined name below also sets it.
    int status = WarnOnFallback() ? 1 : 0;
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const std::string& name : names) {
        const char* value = tsc_getenv_server(name.c_str());
        // An undefined name does not stop the loop. Example: `tessel env A B` with only B defined
        // prints B's value, reports A on stderr and exits 1. In text output the lines then no
        // longer line up with the names.
        if (value == nullptr) {
            if (tessel::json_output()) {
                values[name] = nullptr;
            } else {
                const std::string problem = tessel::host_root_problem(true);
                std::fflush(stdout);
                std::fprintf(stderr, "tessel env: %s is not defined%s%s\n", name.c_str(),
                             problem.empty() ? "" : ": ", problem.c_str());
            }
            status = 1;
            continue;
        }
        if (tessel::json_output()) {
            values[name] = Utf8(value);
        } else {
            std::printf("%s\n", value);
        }
    }
    if (tessel::json_output()) tessel::print_json(values);
    std::fflush(stdout);
    return status;
}

int DumpJson(bool server) {
    // The lookup picks the server or client getter, and a null answer for ORBISCODE is taken as
    // the table not being available, reported as -1.
    char* (*lookup)(const char*) = server ? &tsc_getenv_server : &tsc_getenv;
    if (lookup("ORBISCODE") == nullptr) return -1;
    tsc::ProcessEnvTable& state = server ? tsc::ServerEnvTable() : tsc::ClientEnvTable();
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    int legacy = 0;
    {
        // The table is read under the environment lock so that count and entries come from one
        // consistent state.
        std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
        const TSCEnvTable& t = state.table;
        if (t.entries == nullptr) return -1;
        legacy = t.legacy;
        // The loop is bounded by both count and capacity, so a count above capacity cannot read
        // past the entries.
        for (int i = 0; i < t.count && i < t.capacity; ++i)
            entries[t.entries[i].name] = Utf8(t.entries[i].value);
    }
    tessel::print_json(
        {{"table", server ? "server" : "client"}, {"LegacyPath", legacy}, {"entries", entries}});
    return 0;
}

int Dump(const tessel::Args& args) {
    bool server = false;
    // Starts at 1 to skip the word "dump", and "--server" is the only word accepted after it.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--server")
            server = true;
        else
            return tessel::usage_error("env", "unknown word '" + args[i] + "'");
    }
    if (int rc = tessel::need_host_root(false)) return rc;
    const bool damaged = WarnOnFallback();
    // JSON is assembled here from the table, while text output comes from the library's own dump
    // functions.
    const int rc =
        tessel::json_output() ? DumpJson(server) : (server ? tsc_dumpenv_server() : tsc_dumpenv());
    if (rc != 0) {
        const std::string problem = tessel::host_root_problem(true);
        return tessel::failure("the environment table cannot be built: " +
                               (problem.empty() ? "no installation root" : problem));
    }
    // A damaged profile fails the run only after the whole table has been printed.
    return damaged ? 1 : 0;
}

int Expand(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("env", "expand takes one TEXT");
    if (int rc = tessel::need_host_root(false)) return rc;
    // The 64 KiB buffer is the limit quoted in the length error below.
    std::vector<char> out(64 * 1024);
    int rc = tsc_expand_var_n(args[1].c_str(), out.data(), out.size());
    // Return code 12 is reported as an empty-text usage error, and any other non-zero code as the
    // output being too long.
    if (rc == 12) return tessel::usage_error("env", "expand needs a non-empty TEXT");
    if (rc != 0) return tessel::failure("the expanded text is longer than 64 KiB");
    if (tessel::json_output()) {
        tessel::print_json({{"text", Utf8(out.data())}});
    } else {
        std::printf("%s\n", out.data());
    }
    return 0;
}

int Logical(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("env", "logical takes one PATH");
    if (int rc = tessel::need_host_root(false)) return rc;
    const char* result = tsc_get_logical(args[1].c_str());
    // An empty result counts as a failure only for a non-empty PATH. An empty PATH prints an empty
    // line and exits 0.
    if (*result == '\0' && !args[1].empty())
        return tessel::failure(
            "'" + args[1] + "' translates to nothing (undefined name, or 256 characters or more)");
    if (tessel::json_output()) {
        tessel::print_json({{"path", Utf8(result)}});
    } else {
        std::printf("%s\n", result);
    }
    return 0;
}

int Run(const tessel::Args& args) {
    // A bare `tessel env` behaves exactly like `tessel env dump --server`.
    if (args.empty()) return Dump({"dump", "--server"});
    if (args[0] == "dump") return Dump(args);
    if (args[0] == "expand") return Expand(args);
    if (args[0] == "logical") return Logical(args);
    // Any other first word is taken as a variable name, so a misspelled action is looked up rather
    // than rejected.
    return Values(args);
}

const tessel::Registrar registrar{
    {"env", "look up, expand and dump the environment table", kUsage, Run}};

}  // namespace
