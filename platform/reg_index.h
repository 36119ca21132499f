// The key index of the hive file: for one exact version of registry.reg (device, inode, size
// and both times in nanoseconds) where each key's section starts and the key's path. It lets a
// process that reads a few values read and parse only their keys' sections, and a writer skip
// the parse of every key it does not change.
//
// The index is kept beside the hive as "registry.idx" (the host root's file rules: replaced
// atomically, never opened through a symbolic link, refused when larger than its limits). It is
// only ever made from text that parsed cleanly in full (a hive the writer just wrote, or a file
// a reader parsed in full), so an index that matches the file's identity says that this version
// parses: a broken line anywhere leaves no valid index, and every read then parses in full and
// fails as before. Only files in the form the writer produces are indexed (its header and hex(1)
// marker first, each key line as "[HKEY_LOCAL_MACHINE\...]" at the start of a line that LF
// ends, no deletions); any other file is simply read in full. A key named twice is merged by a
// writer as a full parse merges it, and sends a reader to the full parse.
//
// Nothing in the index is trusted: offsets and lengths are checked against the file, and each
// section read through it must start with exactly its key's header at a line start, end where
// the next key's header starts, and parse on its own as that one key's values. Anything else
// makes the caller read the file in full.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/reg_file.h"

namespace host::regindex {

// The largest hive file that is read (the registry's own limit).
constexpr uint64_t kMaxHiveFileBytes = 64ull << 20;
// Limits of an index file that is read: its size and its number of keys.
constexpr uint64_t kMaxIndexBytes = 32ull << 20;
constexpr size_t kMaxIndexKeys = 1000000;

// One version of a file.
struct Identity {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
               ctime_ns == o.ctime_ns;
    }
};
Identity IdentityOf(const struct stat& st);

// A key's section: where its header line starts, and its path (names as stored, joined with
// '\'; "" for the hive's root key).
struct Entry {
    uint64_t offset = 0;
    std::string path;
};

struct Index {
    Identity id;
    std::vector<Entry> keys;  // in file order: offsets strictly increasing
};

// The key sections of hive text that parsed cleanly; false when the text is not in the form
// that is indexed.
bool Scan(std::string_view text, std::vector<Entry>& keys);

// The index file of a hive file ("registry.idx" beside it).
std::string IndexPath(const std::string& hive_file);

// Reads the index file: a regular file (no symbolic link) within the limits, in its form.
// False for anything else.
bool ReadIndex(const std::string& index_file, Index& out);
// Writes the index file atomically; 0 or an errno value.
int WriteIndex(const std::string& index_file, const Index& index);

// The text of an index, and an index from its text (checked for form and limits only).
std::string Encode(const Index& index);
bool Decode(std::string_view text, Index& out);

// A hive that parses each key's values only when they are used, from the text of a file whose
// index matched (a writer's base). `bytes` is the whole file, taken over on success. Null (with
// `bytes` left as it was) when the text is not in the indexed form.
std::shared_ptr<regfile::Hive> BuildFromText(std::string& bytes);

// A hive read through the index: its keys are made from the index as Find walks through them,
// and a key's values are read from the file (one pread of its section) when first asked for
// with EnsureValues. Such a hive is only read through Find, EnsureValues and EnsureTree. Null when
// the index is missing, does not match the file `hive_file` as it is now, or is not sound; `st`
// then tells nothing. On success `st` is the status of the version the hive reads.
std::shared_ptr<const regfile::Hive> OpenIndexed(const std::string& hive_file, struct stat& st);

// Makes the values of `node` (a node of `hive`) readable. Always true for a hive that was not
// opened through the index. False when the file no longer holds what the index says: the
// caller then reads the file in full.
bool EnsureValues(const std::shared_ptr<const regfile::Hive>& hive, const regfile::Node& node);
// The same for the node at `path` and every key below it.
bool EnsureTree(const std::shared_ptr<const regfile::Hive>& hive, const regfile::Node& node,
                const std::vector<std::string>& path);
// The node at `path` (null when there is none), with its subkeys: for a hive read through the
// index, the keys along the path are made from the index as they are walked through. `sound`
// false when the index is not sound (the caller reads the file in full).
const regfile::Node* Find(const std::shared_ptr<const regfile::Hive>& hive,
                          const std::vector<std::string>& path, bool& sound);
// True for a hive opened through the index (whose values may not all be read yet).
bool IsPartial(const std::shared_ptr<const regfile::Hive>& hive);
// For a hive opened through the index, whose file still has the identity it was opened with:
// true when every section read so far still holds the same bytes (a change in place within
// one tick of the file clock keeps the identity). False for any other hive.
bool StillSame(const std::shared_ptr<const regfile::Hive>& hive);

// After a reader parsed the hive file `hive_file` in full (`bytes` its text, `st` its status):
// writes the index when the file is in the indexed form and still that version, and no writer
// holds the writers' lock. Best effort: a process that cannot write the host root skips it.
void SaveAfterParse(const std::string& hive_file, std::string_view bytes, const struct stat& st);

// After a writer (holding the writers' lock) replaced the hive with `text`, whose status is now
// `st`: writes the index of that version, or removes a stale one when the text cannot be indexed.
void SaveAfterWrite(const std::string& hive_file, std::string_view text, const struct stat& st);

// What the reads through the index have done in this process (for tests): hives opened
// through it, key sections read and their bytes.
struct ReadCounts {
    uint64_t opened = 0;
    uint64_t sections = 0;
    uint64_t bytes = 0;
};
ReadCounts Counts();

}  // namespace host::regindex
