// `tessel env`: the environment table of the installation as the server's processes see it.
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/command.h"
#include "tsc_runtime.h"

namespace {

constexpr const char* kUsage =
    "usage: tessel env [NAME...]          values as a server process sees them\n"
    "                                     (no NAME: as tessel env dump --server)\n"
    "       tessel env dump [--server]    the client (or server) table\n"
    "       tessel env expand TEXT        TEXT with every %NAME% expanded\n"
    "       tessel env logical PATH       a $NAME/rest path translated";

int Values(const tessel::Args& names) {
    int status = 0;
    for (const std::string& name : names) {
        const char* value = tsc_getenv_server(name.c_str());
        if (value == nullptr) {
            std::fflush(stdout);
            std::fprintf(stderr, "tessel env: %s is not defined\n", name.c_str());
            status = 1;
            continue;
        }
        std::printf("%s\n", value);
    }
    std::fflush(stdout);
    return status;
}

int Dump(const tessel::Args& args) {
    bool server = false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--server")
            server = true;
        else
            return tessel::usage_error("env", "unknown word '" + args[i] + "'");
    }
    if ((server ? tsc_dumpenv_server() : tsc_dumpenv()) != 0)
        return tessel::failure("the environment table cannot be built (no installation root?)");
    return 0;
}

int Expand(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("env", "expand takes one TEXT");
    std::vector<char> out(64 * 1024);
    int rc = tsc_expand_var_n(args[1].c_str(), out.data(), out.size());
    if (rc == 12) return tessel::usage_error("env", "expand needs a non-empty TEXT");
    if (rc != 0) return tessel::failure("the expanded text is longer than 64 KiB");
    std::printf("%s\n", out.data());
    return 0;
}

int Logical(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("env", "logical takes one PATH");
    const char* result = tsc_get_logical(args[1].c_str());
    if (*result == '\0' && !args[1].empty())
        return tessel::failure(
            "'" + args[1] + "' translates to nothing (undefined name, or 256 characters or more)");
    std::printf("%s\n", result);
    return 0;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return Dump({"dump", "--server"});
    if (args[0] == "dump") return Dump(args);
    if (args[0] == "expand") return Expand(args);
    if (args[0] == "logical") return Logical(args);
    return Values(args);
}

const tessel::Registrar registrar{
    {"env", "look up, expand and dump the environment table", kUsage, Run}};

}  // namespace
