// The process-wide profile log: off unless TSLProfilesLog.xml in the data root names the
// calling executable with a level and a file.
//
// Every log site follows one two-step pattern: load the configuration on first use, then
// write when the level reaches the site's threshold. The writer itself does not compare
// levels; it refuses only when logging is off or no file is open.
//
// The writer sits at the bottom of the profile store and includes none of it. Reading the
// configuration needs the data root, the DOM and the profile lock, so the loader lives above
// them (profile_log_config.h) and hands the writer its level and file; this header only names
// the loader so that the first log site of a process can run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tsl {

// -1: configuration not read yet; 0: off; 1..3: increasingly detailed. Unsynchronised by
// design (relaxed atomics only keep the race well-defined).
extern std::atomic<int> TSLProfileLogLevel;

// Reads the configuration once per process (holding the profile lock, holder code 16).
// Defined with the configuration loader (profile_log_config.cpp).
void LoadTSLProfileLogConfig();

// The file the writer appends to; the loader sets it (nullptr: no file, nothing written).
// The file is never closed by the library: it lives until the process ends.
void SetTSLProfileLogFile(FILE* file);

// Writes one line: "<Mon dd hh:mm:ss>.<ms> <yyyy>: ProcessId %d/Thread %d - fn(site) - *msg* -
// code=%d". Control characters in the function name and the message (bytes below 0x20, 0x7f
// and 0x80-0x9f) are written as \xNN with two lower-case hex digits ("\x0a" for a newline),
// so that every line stays one line and carries no escape sequence.
//
// The configured LogFile must lie below the host root or the installation's log directory
// (/var/log/tessel), be reached through no symbolic link there, and be a regular file; any
// other file is refused and logging stays off (the refusal cannot be logged).
void WriteTSLProfileLog(const char* function, int site, const char* message, int code);

// The two-step pattern of a log site with threshold `level`.
inline void LogSite(int level, const char* function, int site, const char* message, int code) {
    int current = TSLProfileLogLevel.load(std::memory_order_relaxed);
    if (current == -1) {
        LoadTSLProfileLogConfig();
        current = TSLProfileLogLevel.load(std::memory_order_relaxed);
    }
    if (current >= level) WriteTSLProfileLog(function, site, message, code);
}

// A failed step: logs the site's line at level 1 and gives back the step's result, so that a
// failing step reads as one statement:
//     if (DomFailed(hr)) return StepFailed(function, 3, "selectNodes failed", hr, -2130);
template <typename Result>
inline Result StepFailed(const char* function, int site, const char* message, int code,
                         Result result) {
    LogSite(1, function, site, message, code);
    return result;
}

// A control character: below 0x20, DEL or an 8-bit C1 byte (0x80-0x9f).
inline bool IsControlCharacter(unsigned char u) { return u < 0x20 || (u >= 0x7f && u <= 0x9f); }

// `text` with each control character written as \xNN (two lower-case hex digits), so that it
// cannot start a line of its own or an escape sequence; "" for null. Log lines and names
// printed by the command go through it.
std::string EscapeControlCharacters(const char* text);

// The process id printed by log lines: 0 until the profile shared memory was created or
// opened in this process. It and the thread id are defined with the profile lock, whose
// records carry the same ids.
unsigned LogProcessId();
uint32_t CurrentThreadId();

}  // namespace tsl

// A log site in the current function: TSL_LOG(1, 3, "GetTSLProfileFilePath failed", rc).
#define TSL_LOG(level, site, message, code) \
    ::tsl::LogSite((level), __func__, (site), (message), (code))
// A failed step of the current function: logs like TSL_LOG at level 1 and is the step's
// result: if (DomFailed(hr)) return TSL_FAIL(3, "selectNodes failed", hr, -2130);
#define TSL_FAIL(site, message, code, result) \
    ::tsl::StepFailed(__func__, (site), (message), (code), (result))
