/*
 * Finds the host root from the environment, and gives the fixed log directory.
 */
#include "platform/host.h"

#include <cstdlib>

namespace host {

std::string root() {
    const char* r = std::getenv("TSC_HOST_ROOT");
    if (r == nullptr || *r == '\0') return "/var/lib/tessel";
    // Trailing slashes are dropped but a lone "/" stays: "/srv/x//" becomes "/srv/x".
    std::string s(r);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

const char* InstallationLogDirectory() { return "/var/log/tessel"; }

}  // namespace host
