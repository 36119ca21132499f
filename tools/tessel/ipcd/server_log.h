// The IPC server's log: one line per event on standard error, "ipcd: LEVEL: message", which
// the service manager's journal collects (with the journal's priority prefix when standard
// error is the journal's stream). Control characters in messages are escaped, so text that
// clients choose (process names) cannot forge lines.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ipcd {

enum class Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

namespace log_detail {
inline Level g_level = Level::kInfo;
inline int g_journal = -1;  // -1: not checked yet

// Whether standard error is the stream the journal gave this process (JOURNAL_STREAM holds
// its device and inode).
inline bool ToJournal() {
    if (g_journal >= 0) return g_journal != 0;
    g_journal = 0;
    const char* stream = ::getenv("JOURNAL_STREAM");
    struct stat st;
    if (stream == nullptr || ::fstat(2, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
        dev == static_cast<unsigned long long>(st.st_dev) &&
        ino == static_cast<unsigned long long>(st.st_ino)) {
        g_journal = 1;
    }
    return g_journal != 0;
}
}  // namespace log_detail

inline const char* LevelName(Level level) {
    switch (level) {
        case Level::kError:
            return "error";
        case Level::kWarning:
            return "warning";
        case Level::kInfo:
            return "info";
        case Level::kDebug:
            return "debug";
    }
    return "info";
}

// "error", "warning", "info" or "debug"; false for anything else.
inline bool ParseLevel(const std::string& text, Level* level) {
    for (Level l : {Level::kError, Level::kWarning, Level::kInfo, Level::kDebug}) {
        if (text == LevelName(l)) {
            *level = l;
            return true;
        }
    }
    return false;
}

inline void SetLogLevel(Level level) { log_detail::g_level = level; }
inline bool Logs(Level level) { return level <= log_detail::g_level; }

// Writes one line with a single write, so that lines of concurrent writers do not mix.
inline void Log(Level level, const std::string& message) {
    if (!Logs(level)) return;
    static const int kPriority[] = {3, 4, 6, 7};  // the journal's err, warning, info, debug
    std::string line;
    if (log_detail::ToJournal()) {
        line += '<';
        line += static_cast<char>('0' + kPriority[static_cast<int>(level)]);
        line += '>';
    }
    line += "ipcd: ";
    line += LevelName(level);
    line += ": ";
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            line += buf;
        } else {
            line += static_cast<char>(c);
        }
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace ipcd
