#include "platform/paths.h"

#include <cctype>

#include "platform/host.h"

namespace host {

namespace {
bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string slashes(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}
}  // namespace

std::string DriveDirectory(char letter) {
    return root() + "/drives/" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

std::string MapPath(const std::string& p) {
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
        (p.size() == 2 || is_sep(p[2])))
        return DriveDirectory(p[0]) + slashes(p.substr(2));
    if (p.size() >= 2 && p[0] == '\\' && is_sep(p[1])) {
        size_t i = 2;
        while (i < p.size() && is_sep(p[i])) ++i;
        return root() + "/unc/" + slashes(p.substr(i));
    }
    return slashes(p);
}

}  // namespace host
