// `tessel config FILE SECTION`: the tokens of one section of a configuration file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessel/command.h"
#include "tsc_runtime.h"

namespace {

int Run(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("config", "expected FILE and SECTION");
    // The file is found the way every server program finds it: through ORBTS_CONFIG.
    ::setenv("ORBTS_CONFIG", args[0].c_str(), 1);
    FILE* stream = nullptr;
    int rc = tsc_config_open(&stream, args[1].c_str());
    if (rc != 0) {
        const bool opened = stream != nullptr;
        tsc_config_close(stream);
        std::fflush(stdout);
        if (!opened) return tessel::failure("cannot open '" + args[0] + "'");
        return tessel::failure("no section [" + args[1] + "] in '" + args[0] + "'");
    }
    char token[TSC_CONFIG_TOKEN_SIZE];
    while (tsc_config_get(stream, token) == 0) std::printf("%s\n", token);
    std::fflush(stdout);
    tsc_config_close(stream);
    return 0;
}

const tessel::Registrar registrar{{"config", "print the tokens of a configuration file's section",
                                   "tessel config FILE SECTION", Run}};

}  // namespace
