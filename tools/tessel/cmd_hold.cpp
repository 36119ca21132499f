// `tessel host hold`: stands in for a server that keeps a named mapping open, such as the
// group's database server with its shared-memory marker.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/kernel_objects.h"
#include "tessel/host_commands.h"
#include "tessel/host_hold.h"

namespace tessel {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

bool ParseSize(const std::string& text, size_t& size) {
    if (text.empty() || text.size() > 12) return false;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    if (value == 0 || value > (size_t{1} << 32)) return false;
    size = value;
    return true;
}

}  // namespace

int host_hold(const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("host", "hold takes NAME [SIZE]");
    const std::string& name = args[0];
    size_t size = 4096;
    if (args.size() == 2 && !ParseSize(args[1], size)) {
        return usage_error("host", "hold: SIZE must be a byte count from 1 to 4294967296");
    }

    std::unique_ptr<host::NamedMapping> mapping;
    DWORD rc = host::NamedMapping::Open(name, mapping);
    if (rc == ERROR_FILE_NOT_FOUND) rc = host::NamedMapping::Create(name, size, mapping);
    if (rc != ERROR_SUCCESS) {
        return failure("cannot hold mapping " + name + ": " + windows_error_text(rc));
    }

    // Without SA_RESTART a signal interrupts the read below, so the mapping is closed (and
    // removed when this was its last holder) before the process ends.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    std::printf("holding %s\n", name.c_str());
    std::fflush(stdout);

    char buffer[256];
    while (!g_stop) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno != EINTR) break;
    }
    mapping.reset();
    return 0;
}

}  // namespace tessel

namespace {
const tessel::HostRegistrar kHold{{"hold", tessel::host_hold}};
}  // namespace
