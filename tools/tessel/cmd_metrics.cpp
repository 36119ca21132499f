// `tessel metrics [--openmetrics]`: the host root's metrics on standard output.
#include <cstdio>
#include <string>

#include "tessel/command.h"
#include "tessel/metrics.h"

namespace {

int Run(const tessel::Args& args) {
    auto format = tessel::metrics::Format::kText;
    for (const auto& a : args) {
        if (a == "--openmetrics") {
            format = tessel::metrics::Format::kOpenMetrics;
        } else {
            return tessel::usage_error("metrics", "unknown argument '" + a + "'");
        }
    }
    if (tessel::json_output()) return tessel::usage_error("metrics", "has no JSON form");
    if (int rc = tessel::need_host_root(false)) return rc;
    std::string error;
    std::string text = tessel::metrics::Collect(format, &error);
    if (!error.empty()) return tessel::failure("metrics: " + error);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return tessel::failure("metrics: cannot write the metrics");
    }
    return 0;
}

static tessel::Registrar registrar{
    {"metrics", "print the host root's metrics for a monitoring system",
     "tessel metrics [--openmetrics]\n"
     "  Prints the metrics of $TSC_HOST_ROOT in the text exposition format 0.0.4 (with\n"
     "  --openmetrics: OpenMetrics 1.0.0): the IPC server (up, start time, table fill by kind,\n"
     "  memory and its limit, queue depths, clients, request, error and reclaim counters), the\n"
     "  task service, the profile lock, the profiles and the registry file's size. It reads\n"
     "  without taking the IPC table lock; the profiles are left out while another process\n"
     "  keeps the profile lock longer than 50 ms. Exit 0 also when the IPC server is down\n"
     "  (tessel_ipcd_up 0); 1 when its state cannot be read (permission denied).",
     Run}};

}  // namespace
