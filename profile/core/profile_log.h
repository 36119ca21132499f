// The process-wide profile log: off unless TSLProfilesLog.xml in the data root names the
// calling executable with a level and a file.
//
// Every log site follows one two-step pattern: load the configuration on first use, then
// write when the level reaches the site's threshold. The writer itself does not compare
// levels; it refuses only when logging is off or no file is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tsl {

// -1: configuration not read yet; 0: off; 1..3: increasingly detailed. Unsynchronised by
// design (relaxed atomics only keep the race well-defined).
extern std::atomic<int> TSLProfileLogLevel;

// Full path of TSLProfilesLog.xml in the data root directory; 14 when the buffer is too
// small (nothing written), -2000 for a null argument.
int32_t GetTSLProfileLogConfigPath(char* buffer, uint32_t* length);

// Reads the configuration once per process (holding the profile lock, holder code 16).
void LoadTSLProfileLogConfig();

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

// A control character: below 0x20, DEL or an 8-bit C1 byte (0x80-0x9f).
inline bool IsControlCharacter(unsigned char u) { return u < 0x20 || (u >= 0x7f && u <= 0x9f); }

// `text` with each control character written as \xNN (two lower-case hex digits), so that it
// cannot start a line of its own or an escape sequence; "" for null. Log lines and names
// printed by the command go through it.
std::string EscapeControlCharacters(const char* text);

// The process id printed by log lines: 0 until the profile shared memory was created or
// opened in this process.
unsigned LogProcessId();

}  // namespace tsl

// A log site in the current function: TSL_LOG(1, 3, "GetTSLProfileFilePath failed", rc).
#define TSL_LOG(level, site, message, code) \
    ::tsl::LogSite((level), __func__, (site), (message), (code))
