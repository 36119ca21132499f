// The HKEY_LOCAL_MACHINE hive of the host: the file $TSC_HOST_ROOT/registry.reg in the
// registry export format, read through a process-wide cache and rewritten atomically under
// an exclusive lock. The functions answer with the platform's codes and byte counts.
#pragma once

#include <tsc_wintypes.h>

#include <string>

namespace host {

// A missing key gives ERROR_FILE_NOT_FOUND. KEY_WOW64_32KEY maps SOFTWARE\X to
// SOFTWARE\Wow6432Node\X. A hive file that cannot be parsed gives ERROR_BADDB everywhere,
// with the message in RegLastParseError().
LONG RegOpenKeyEx(HKEY parent, const char* subkey, DWORD options, REGSAM sam, HKEY* out);
// Creates the key and its missing parents. disposition (may be null): 1 created, 2 opened.
LONG RegCreateKeyEx(HKEY parent, const char* subkey, REGSAM sam, HKEY* out, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// name null or "" is the default value. data null: only the size and type. A buffer that is
// too small: ERROR_MORE_DATA with *cb the size needed. A REG_SZ's size counts its terminator.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, uint8_t* data, DWORD* cb);
LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const uint8_t* data, DWORD cb);
LONG RegDeleteValue(HKEY key, const char* name);
// Deletes the key and everything below it.
LONG RegDeleteKey(HKEY parent, const char* subkey);
// In/out *cch: buffer size in characters / characters written without the terminator.
// ERROR_NO_MORE_ITEMS past the end; names come in case-insensitive alphabetical order.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* cch);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* cch, DWORD* type, uint8_t* data,
                  DWORD* cb);
// Any pointer may be null. Lengths of names are in characters without the terminator.
LONG RegQueryInfoKey(HKEY key, DWORD* subkeys, DWORD* max_subkey_len, DWORD* values,
                     DWORD* max_value_name_len, DWORD* max_value_len);

// The message of the last hive file (or imported text) that failed to parse:
// "FILE:LINE: what".
std::string RegLastParseError();

// Full path of the hive file.
std::string RegHivePath();

// Applies registry text (with `[-KEY]` and `"name"=-` deletions) to the hive in one atomic
// rewrite. `label` names the text in error messages. ERROR_BADDB with `error` set when the
// text (or the hive) cannot be parsed; nothing is changed then.
LONG RegImportText(const std::string& text, const std::string& label, std::string& error);
// The key (with the view of `sam`) and everything below it as registry text; an empty
// `key_path` exports the whole hive. key_path is relative to HKEY_LOCAL_MACHINE.
LONG RegExportText(const std::string& key_path, std::string& out);
// The full path (relative to HKEY_LOCAL_MACHINE, names as stored) of an open key.
std::string RegKeyPath(HKEY key);

// Closes a key when the scope ends.
struct ScopedKey {
    HKEY key = nullptr;
    ScopedKey() = default;
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    ~ScopedKey() { Close(); }
    void Close() {
        if (key != nullptr) RegCloseKey(key);
        key = nullptr;
    }
};

// A value of any type read into a buffer of `capacity` bytes and taken as text up to its
// first NUL. ERROR_SUCCESS, or the registry's code (ERROR_MORE_DATA when it does not fit).
LONG RegReadText(HKEY key, const char* name, DWORD capacity, std::string& out);
// A value of any type read into a 4-byte buffer.
LONG RegReadNumber(HKEY key, const char* name, uint32_t* value);

}  // namespace host
