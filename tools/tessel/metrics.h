// The metrics of a host root, in the text format that monitoring systems scrape: what the IPC
// server's table, its pid file and counters, the profile lock, the profiles document, the task
// service and the registry file tell at this moment. Reading them changes nothing: the table
// and the counters are read as copies without any lock, and the profiles are listed only while
// nobody else holds the profile lock.
#pragma once

#include <string>

namespace tessel::metrics {

enum class Format {
    kText,         // the text exposition format, version 0.0.4
    kOpenMetrics,  // OpenMetrics 1.0.0
};

// The content type of a format, for HTTP.
const char* ContentType(Format format);

// The metrics of the current host root ($TSC_HOST_ROOT); empty with *error when the IPC
// server's state cannot be read (permission denied on its pid file or table, say).
std::string Collect(Format format, std::string* error);

}  // namespace tessel::metrics
