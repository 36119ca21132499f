// Further `tessel host` subcommands (beside init and reg, which cmd_host.cpp runs) register
// here from their own files: `static tessel::HostRegistrar r{{"hold", run}};`
#pragma once

#include <functional>
#include <string>

#include "tessel/command.h"

namespace tessel {

struct HostSubcommand {
    std::string name;                     // the word after `tessel host`
    std::function<int(const Args&)> run;  // runs with the words after that name
};

struct HostRegistrar {
    explicit HostRegistrar(HostSubcommand c);
};

}  // namespace tessel
