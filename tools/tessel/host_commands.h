// Further `tessel host` subcommands (beside init and reg, which cmd_host.cpp runs) register
// here from their own files: `static tessel::HostRegistrar r{{"hold", run}};`
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tessel/command.h"

namespace tessel {

struct HostSubcommand {
    std::string name;                     // the word after `tessel host`
    std::function<int(const Args&)> run;  // runs with the words after that name
};

struct HostRegistrar {
    explicit HostRegistrar(HostSubcommand c);
};

// Writes a backup of the host root's installation (as `tessel host backup` does) to a new file
// below $TSC_HOST_ROOT/backups named "<label>-<UTC time>.tar". Its path, or "" with `error`;
// "" and no error when there is no registry to keep. `documents`, when given, receives the
// host paths of the documents besides the registry (profiles document and its last good copy,
// snapshot list), whether they exist or not.
std::string keep_installation(const std::string& label, std::string& error,
                              std::vector<std::string>* documents = nullptr);

// When run as root on a host root owned by another account (the services' account), gives
// what root created below it (owned by uid 0) to that account and the host root's group,
// without following symbolic links, so that the services can go on using it.
void keep_host_root_owner();

}  // namespace tessel
