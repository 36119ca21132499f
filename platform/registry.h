// The HKEY_LOCAL_MACHINE hive of the host: the file $TSC_HOST_ROOT/registry.reg in the
// registry export format, read through a process-wide cache and rewritten atomically under
// an exclusive lock. The functions answer with the platform's codes and byte counts.
//
// Reads and writes do not parse what they do not use. Beside the hive lies its key index,
// registry.idx (platform/reg_index.h): for one exact version of the file (device, inode, size,
// both times in nanoseconds) where each key's section starts. It is made only from text that
// parsed cleanly in full: by each writer after its save (under the writers' lock, with the
// platform's atomic replace), and by a reader that had to parse in full (best effort, only while
// no writer holds the lock, and only when the file is still the version it parsed).
//  - A reader looks at registry.reg once (one stat per operation, or per read scope). When the
//    index names that version, the process makes only the keys it walks through from the index
//    and reads a key's values with one pread of its section, which must start with exactly that
//    key's header and parse strictly on its own; anything else reads the file in full, never
//    answers from the index. A version whose times are younger than the file clock's
//    granularity is checked again by comparing the sections read so far.
//  - A writer holds the lock, reads the file, and when the index names that version (so it is
//    known to parse) builds its tree from the file's sections without parsing them: only the
//    keys the edit touches are parsed, the others are written back as they were. Without a
//    valid index it parses in full as before. Either way it writes the new index after the file.
//  - A file that does not parse never has a valid index: every read fails with ERROR_BADDB as
//    it always did. A reader racing a writer sees the old file with its old index, the new file
//    with the new one, or an index of another version, which it does not use.
//  - A process killed at any instruction leaves at most a temporary file of the hive or of the
//    index, which the next writer removes; a missing or stale index only costs a full parse.
#pragma once

#include <tsc_wintypes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

namespace regfile {
class Hive;
}

// The hive file is read only when it is a regular file (not a symbolic link, FIFO or device)
// of at most this many bytes; anything else is refused as a file that does not parse.
constexpr uint64_t kMaxHiveBytes = 64ull << 20;

// A missing key gives ERROR_FILE_NOT_FOUND. KEY_WOW64_32KEY maps SOFTWARE\X to
// SOFTWARE\Wow6432Node\X. A hive file that cannot be parsed (or is refused) gives
// ERROR_BADDB everywhere, with the message in RegLastParseError().
// Writes go through a temporary file ".registry.reg.<pid>.<n>.tmp" beside the hive (SafeReplace:
// mode 0660, the host root's group), flushed and renamed under an exclusive lock on
// "registry.reg.lock"; neither file is ever opened or replaced through a symbolic link
// (ERROR_ACCESS_DENIED, with the message in RegLastParseError()). A writer removes the
// temporary files of writers that are gone.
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
// "FILE:LINE: what"; or of the last hive, lock or temporary file that was refused.
std::string RegLastParseError();

// Full path of the hive file.
std::string RegHivePath();

// Applies registry text (with `[-KEY]` and `"name"=-` deletions) to the hive in one atomic
// rewrite. `label` names the text in error messages. ERROR_BADDB with `error` set when the
// text (or the hive) cannot be parsed; nothing is changed then.
LONG RegImportText(const std::string& text, const std::string& label, std::string& error);
// The same, but each line that cannot be parsed is skipped and reported in `skipped`
// ("LABEL:LINE: what") while every other line is applied, in one atomic rewrite. ERROR_BADDB
// only for text that is not registry text at all (no header) or a hive that cannot be parsed.
LONG RegImportTextLenient(const std::string& text, const std::string& label,
                          std::vector<std::string>& skipped, std::string& error);
// Replaces the whole hive with the registry text (parsed strictly), without reading the
// old file.
LONG RegReplaceText(const std::string& text, const std::string& label, std::string& error);
// The key (with the view of `sam`) and everything below it as registry text; an empty
// `key_path` exports the whole hive. key_path is relative to HKEY_LOCAL_MACHINE. With
// `export_form`, in the form the registry editor exports (regfile::WriteOptions::export_form).
LONG RegExportText(const std::string& key_path, std::string& out, bool export_form = false);
// The full path (relative to HKEY_LOCAL_MACHINE, names as stored) of an open key.
std::string RegKeyPath(HKEY key);

// A read scope of the calling thread (nestable; the outermost one counts): the first read in
// it checks the hive file, and every later read of the scope uses the version found then,
// without looking at the file again. One operation thus sees one version of the hive, and a
// file of many values is looked at once per operation rather than once per value. A write of
// the thread (which always works on the file as it is, under the writers' lock) and
// RegCheckAgain() end the pinned version: the next read checks the file again. Keep scopes to
// bounded operations: a scope that waits for another process's change never sees it.
class RegReadScope {
  public:
    RegReadScope();
    ~RegReadScope();
    RegReadScope(const RegReadScope&) = delete;
    RegReadScope& operator=(const RegReadScope&) = delete;

  private:
    friend struct RegScopeAccess;
    bool outermost_ = false;
    std::string file_;  // the hive file of the pinned version
    std::shared_ptr<const regfile::Hive> hive_;
    uint64_t generation_ = 0;
};
// The next read of the calling thread's scope checks the file again.
void RegCheckAgain();
// A number that changes whenever the hive seen by the calling thread's reads changes content
// (a new parse, a write): results derived from registry values may be kept under it. 0 when
// the hive cannot be read. Checks the file like a read (once per scope).
uint64_t RegGeneration();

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
