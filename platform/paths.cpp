/*
 * Turns Windows-form paths into host paths: a drive, share or rooted path is split into components
 * on either separator and rebuilt below a fixed base directory, with "." and ".." resolved so the
 * result never leaves that base. Paths that cannot name a place give the empty string. Any other
 * path only has its backslashes turned into slashes.
 */
#include "platform/paths.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/host.h"

namespace host {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string slashes(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Runs of separators are skipped, so no empty component is ever produced: "C:\\a\\\\b" from index
// 2 gives {"a", "b"}.
std::vector<std::string> components(const std::string& s, size_t from) {
    std::vector<std::string> out;
    size_t i = from;
    while (i < s.size()) {
        while (i < s.size() && is_sep(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_sep(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// `base` followed by the normalised components of `rest`: "." dropped, ".." never above base.
std::string below(const std::string& base, const std::vector<std::string>& rest,
                  bool trailing_separator) {
    // Pointers into rest, so rest must outlive this loop; a ".." with nothing kept is dropped,
    // which keeps "C:\.." at drives/c.
    std::vector<const std::string*> kept;
    for (const std::string& c : rest) {
        if (c == ".") continue;
        if (c == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(&c);
    }
    std::string out = base;
    for (const std::string* c : kept) out += "/" + *c;
    if (trailing_separator) out += "/";
    return out;
}

// The letter of the current drive: %SystemDrive% when it names a drive, else C.
char system_drive() {
    const char* d = std::getenv("SystemDrive");
    if (d != nullptr && is_letter(d[0]) && d[1] == ':' && d[2] == '\0') return d[0];
    return 'C';
}
}  // namespace

std::string DriveDirectory(char letter) {
    return root() + "/drives/" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

namespace {
bool names_drive(const std::string& p) {
    return p.size() >= 2 && p[1] == ':' && (p.size() == 2 || is_sep(p[2]));
}
bool names_share(const std::string& p) { return p.size() >= 2 && p[0] == '\\' && is_sep(p[1]); }
}  // namespace

bool NamesDriveOrShare(const std::string& path) { return names_drive(path) || names_share(path); }

std::string MapPath(const std::string& p) {
    const bool trailing = !p.empty() && is_sep(p.back());
    if (names_drive(p)) {
        if (!is_letter(p[0])) return "";
        return below(DriveDirectory(p[0]), components(p, 2), trailing && p.size() > 2);
    }
    if (names_share(p)) {
        std::vector<std::string> parts = components(p, 2);
        std::string base = root() + "/unc";
        // Server and share form the base and are not normalised; "\\srv" alone gives unc/srv with
        // nothing left to append.
        size_t fixed = parts.size() < 2 ? parts.size() : 2;  // server and share
        for (size_t i = 0; i < fixed; ++i) {
            if (parts[i] == "." || parts[i] == "..") return "";
            base += "/" + parts[i];
        }
        // Only "\\" with no server gives the bare unc directory, with its separator.
        if (parts.empty()) return base + "/";
        // Server and share leave the list, so a later ".." can climb only as far as the share.
        parts.erase(parts.begin(), parts.begin() + static_cast<long>(fixed));
        return below(base, parts, trailing);
    }
    if (!p.empty() && p[0] == '\\') {
        return below(DriveDirectory(system_drive()), components(p, 1), trailing && p.size() > 1);
    }
    // No normalisation here: ".." in a relative or host path is passed on as it stands.
    return slashes(p);
}

bool IsSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name) {
        // Bytes of 0x80 and above pass, so UTF-8 names are accepted.
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':') return false;
    }
    return true;
}

}  // namespace host
