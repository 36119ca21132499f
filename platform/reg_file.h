// The registry hive as a tree in memory, and its text form (the registry export format):
// parsing into a list of edits (so that `[-KEY]` and `"name"=-` can be applied on import)
// and writing a tree or a subtree back as text.
#pragma once

#include <tsc_wintypes.h>

#include <map>
#include <memory>
#include <string>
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
    std::string data;  // the bytes as the 8-bit API returns them (REG_SZ with its terminator)
};

struct Node {
    std::string name;  // as written
    std::map<std::string, std::unique_ptr<Node>, NameLess> children;
    std::map<std::string, Value, NameLess> values;
};

// One edit of the hive, as a text file spells it. Paths are relative to HKEY_LOCAL_MACHINE,
// split into components.
struct Edit {
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind = kCreateKey;
    std::vector<std::string> path;
    Value value;  // kSetValue: the value; kDeleteValue: its name
    int line = 0;
};

// Parses registry text (UTF-8, UTF-8 with a byte-order mark, or UTF-16LE with its mark).
// `label` names the file in error messages ("FILE:LINE: what"). An empty input is an
// empty list. Returns false with `error` set on the first line that cannot be parsed.
bool Parse(const std::string& bytes, const std::string& label, std::vector<Edit>& edits,
           std::string& error);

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

    // The whole hive, or the subtree at `path` (which must exist), as registry text
    // (UTF-8, "Windows Registry Editor Version 5.00").
    std::string Write(const std::vector<std::string>& path = {}) const;

  private:
    Node root_;
};

// UTF-8 <-> UTF-16LE that round-trips any byte string: bytes that are not valid UTF-8
// travel as lone low surrogates U+DC80..U+DCFF.
std::string Utf8ToUtf16le(const std::string& s);
std::string Utf16leToUtf8(const std::string& s);

}  // namespace host::regfile
