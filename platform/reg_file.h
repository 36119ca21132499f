// The registry hive as a tree in memory, and its text form (the registry export format):
// parsing into a list of edits (so that `[-KEY]` and `"name"=-` can be applied on import)
// or straight into a tree (loading the hive file), and writing a tree or a subtree back as text.
#pragma once

#include <tsc_wintypes.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host::regfile {

// Orders names the way the registry enumerates them: without regard to case (upper-cased).
struct NameLess {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const;
};
bool NameEquals(const std::string& a, const std::string& b);

struct Value {
    std::string name;  // as written; "" is the default value
    DWORD type = REG_NONE;
    std::string data;    // the bytes as the 8-bit API returns them (REG_SZ with its terminator)
    uint64_t place = 0;  // set by ValueMap: the order in which the key's values were first set
};

// The values of one key: found and enumerated by name without regard to case, and also kept
// in the order they were first set, which is the order the text form writes them in (a value
// set again keeps its place; one deleted and set again goes last).
class ValueMap {
  public:
    using Map = std::map<std::string, Value, NameLess>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    iterator find(const std::string& name) { return map_.find(name); }
    const_iterator find(const std::string& name) const { return map_.find(name); }
    size_t erase(const std::string& name) { return map_.erase(name); }
    void clear() { map_.clear(); }
    // Adds the value, or replaces the one of its name (in any case) in its place.
    void Set(Value v);
    // The values in the order they were first set.
    std::vector<const Value*> InPlaceOrder() const;

  private:
    Map map_;
    uint64_t next_place_ = 0;
};

// The text a hive was loaded from, which the values of keys not yet looked at are parsed
// from on first use.
struct Source {
    std::string bytes;         // the file (or its UTF-8 form when it was UTF-16LE)
    bool unicode = true;       // "Windows Registry Editor Version 5.00" rather than REGEDIT4
    bool legacy_hex1 = false;  // hex(1) read as ParseOptions::legacy_hex1 says
    bool verbatim = false;     // its value lines mean the same in a file this code writes
    bool decoded = false;      // `bytes` is the UTF-8 form of a UTF-16LE file
};

struct Node {
    std::string name;  // as written
    std::map<std::string, std::unique_ptr<Node>, NameLess> children;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The values, parsed from the source text on first use (safe from several threads).
    ValueMap& values() {
        Materialize();
        return values_;
    }
    const ValueMap& values() const {
        Materialize();
        return values_;
    }
    // Drops the values, parsed or not.
    void ClearValues();

    // Filled by Load: the value lines of this key's sections, not parsed yet.
    std::vector<std::string_view> pending;
    const Source* source = nullptr;
    bool Lazy() const { return lazy_.load(std::memory_order_acquire); }
    void MarkLazy() { lazy_.store(true, std::memory_order_release); }

  private:
    void Materialize() const {
        if (lazy_.load(std::memory_order_acquire)) MaterializeSlow();
    }
    void MaterializeSlow() const;
    mutable ValueMap values_;
    mutable std::atomic<bool> lazy_{false};
};

// One edit of the hive, as a text file spells it. Paths are relative to HKEY_LOCAL_MACHINE,
// split into components.
struct Edit {
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind = kCreateKey;
    std::vector<std::string> path;
    Value value;  // kSetValue: the value; kDeleteValue: its name
    int line = 0;
};

// The first line of every file this code writes, and the older header that is read as well.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";
// The comment line that the hive file carries after its header: its hex(1) data is UTF-16LE.
// Hive files written before hex(1) followed the header kept it as 8-bit text; see ParseOptions.
constexpr char kHex1Marker[] = "; hex(1) data is UTF-16LE";

struct ParseOptions {
    // Skip each line that cannot be parsed (a value with its continuation lines) and report
    // it, instead of failing on the first one. A file without its header still fails.
    bool lenient = false;
    // For the host root's own hive file: when the file lacks kHex1Marker (written by an
    // earlier build), hex(1) data is UTF-16LE only when it has an even size and ends in a
    // UTF-16 terminator (00,00), and 8-bit text otherwise.
    bool legacy_hex1 = false;
};

// Parses registry text (UTF-8, UTF-8 with a byte-order mark, or UTF-16LE with its mark;
// LF, CRLF or CR line ends). `label` names the file in messages ("FILE:LINE: what"). An
// empty input is an empty list. Data of hex(1), hex(2) and hex(7) is UTF-16LE under the
// "Windows Registry Editor Version 5.00" header and 8-bit under REGEDIT4; it is stored as
// the 8-bit API returns it (UTF-8).
// Strict: false with `error` set on the first line that cannot be parsed.
// Lenient: every line that cannot be parsed is skipped and added to `skipped`
// ("FILE:LINE: what"); false (with `error`) only for a file that is not registry text.
bool Parse(const std::string& bytes, const std::string& label, std::vector<Edit>& edits,
           std::string& error, const ParseOptions& options = {},
           std::vector<std::string>* skipped = nullptr);

class Hive;
// Parses strictly into `hive` (which should be empty): the hive file's loader. Every line
// is checked, but only the keys are built: the values of a key are parsed from the kept
// text when they are first used.
bool Load(std::string bytes, const std::string& label, Hive& hive, std::string& error,
          const ParseOptions& options = {});

// Limits of the registry: a key name holds at most 255 characters, a path at most 512 levels,
// a value name at most 16383 characters.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxValueName = 16383;

// A value name the text form can hold: at most kMaxValueName characters, no line break.
bool ValidValueName(const std::string& name);

// Splits "A\B\C" into components; false for an empty component (trailing backslashes are
// ignored), a name longer than kMaxKeyName or holding a line break, or more than kMaxDepth
// levels.
bool SplitKeyPath(const std::string& path, std::vector<std::string>& out);
std::string JoinKeyPath(const std::vector<std::string>& path);

struct WriteOptions {
    bool marker = false;  // add kHex1Marker after the header (the hive file)
    // Keys whose values were never used are written as the value lines they were loaded
    // from (when those mean the same in the written file), without parsing them. For a
    // tree that no other thread reads.
    bool verbatim = false;
    // The form the registry editor exports: a blank line after the last key, and a REG_SZ
    // written as text up to its first NUL (what follows a NUL is not written; no bytes at all
    // are written as ""). Not for the hive file, which keeps every byte.
    bool export_form = false;
    // The size the whole hive's text is expected to have: reserved (and its pages given) at
    // once, for a tree whose text it does not keep itself.
    size_t expected_size = 0;
};

class Hive {
  public:
    Hive() = default;
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    Node& root() { return root_; }
    const Node& root() const { return root_; }
    const Node* Find(const std::vector<std::string>& path) const;
    Node* Find(const std::vector<std::string>& path);
    // Creates the key and its missing parents; `created` tells whether the key was new.
    Node* Create(const std::vector<std::string>& path, bool* created = nullptr);
    // Removes the key and everything below it; false when it does not exist.
    bool Remove(const std::vector<std::string>& path);
    void Apply(const Edit& e);
    // A deep copy.
    std::unique_ptr<Hive> Clone() const;
    // The file this hive was loaded from, byte for byte; null when it was built otherwise or
    // its text had to be decoded (UTF-16LE).
    const std::string* SourceFile() const {
        return source_ && !source_->decoded ? &source_->bytes : nullptr;
    }

    // The whole hive, or the subtree at `path` (which must exist), as registry text
    // (UTF-8, "Windows Registry Editor Version 5.00", LF line ends).
    std::string Write(const std::vector<std::string>& path = {},
                      const WriteOptions& options = {}) const;

  private:
    friend bool Load(std::string, const std::string&, Hive&, std::string&, const ParseOptions&);
    Node root_;
    std::unique_ptr<Source> source_;
};

// Text from Hive::Write in the form the platform's registry editor writes: UTF-16LE with a
// byte-order mark, CRLF line ends and a blank line after the last key.
std::string ToUtf16File(const std::string& text);

// UTF-8 <-> UTF-16LE that round-trips any byte string: bytes that are not valid UTF-8
// travel as lone low surrogates U+DC80..U+DCFF.
std::string Utf8ToUtf16le(const std::string& s);
std::string Utf16leToUtf8(const std::string& s);

}  // namespace host::regfile
