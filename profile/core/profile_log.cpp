/*
 * Keeps the process-wide log level and the open log file, and writes one timestamped line per call
 * while the level is above 0 and a file is set. Function names and messages are escaped before
 * writing, and any exception is swallowed so a log call never fails its caller.
 */
#include "profile/core/profile_log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace tsl {

std::atomic<int> TSLProfileLogLevel{-1};

namespace {

// The open log file; never closed by the library (it lives until the process ends).
std::atomic<FILE*> g_log_file{nullptr};

}  // namespace

void SetTSLProfileLogFile(FILE* file) { g_log_file.store(file, std::memory_order_release); }

void WriteTSLProfileLog(const char* function, int site, const char* message, int code) {
    // Both -1 (not read yet) and 0 (off) stop here; LogSite has already compared the site's
    // threshold.
    if (TSLProfileLogLevel.load(std::memory_order_relaxed) <= 0) return;
    FILE* f = g_log_file.load(std::memory_order_acquire);
    if (f == nullptr) return;
    try {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        time_t seconds = tv.tv_sec;
        char text[32] = {0};
        ctime_r(&seconds, text);  // "Www Mmm dd hh:mm:ss yyyy\n"
        char* nl = std::strchr(text, '\n');
        if (nl != nullptr) *nl = '\0';
        unsigned short millis = static_cast<unsigned short>(tv.tv_usec / 1000);
        // Offset 4 skips the weekday, 15 characters keep month, day and time, and offset 20 is the
        // year; milliseconds are space-padded to three places.
        std::fprintf(f, "%.15s.%3hu %s: ", text + 4, millis, text + 20);
        std::fflush(f);
        std::fprintf(f, "ProcessId %d/Thread %d - %s(%01d) - *%s* - code=%d\n",
                     static_cast<int>(LogProcessId()), static_cast<int>(CurrentThreadId()),
                     EscapeControlCharacters(function).c_str(), site,
                     EscapeControlCharacters(message).c_str(), code);
        std::fflush(f);
    } catch (...) {
    }
}

std::string EscapeControlCharacters(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* c = text; *c != '\0'; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (IsControlCharacter(u)) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            // For ESC (0x1b), u >> 4 is 1 and u & 15 is 11, giving \x1b.
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += *c;
        }
    }
    return out;
}

}  // namespace tsl
