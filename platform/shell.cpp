#include "platform/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/reg_file.h"
#include "platform/registry.h"

namespace host {

namespace {
// An unset variable and an empty one both give "", so callers treat them alike and fall back to
// their default.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

std::string GetUserName() {
    uid_t uid = ::geteuid();
    // Scratch space for the strings getpwuid_r fills in. When the lookup fails or finds no entry,
    // the numeric uid is returned as text instead, e.g. uid 1000 gives "1000".
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
        return res->pw_name;
    return std::to_string(uid);
}

std::string GetShortPathName(const std::string& path) { return path; }

HRESULT SHGetFolderPath(int csidl, bool create, std::string& out) {
    out.clear();
    std::string path;
    switch (csidl) {
        case CSIDL_COMMON_APPDATA:
            path = env("ProgramData");
            if (path.empty()) path = "C:\\ProgramData";
            break;
        case CSIDL_APPDATA:
            path = env("APPDATA");
            if (path.empty()) path = "C:\\Users\\" + GetUserName() + "\\AppData\\Roaming";
            break;
        case CSIDL_LOCAL_APPDATA:
            path = env("LOCALAPPDATA");
            if (path.empty()) path = "C:\\Users\\" + GetUserName() + "\\AppData\\Local";
            break;
        default:
            return E_INVALIDARG;
    }
    // Only a directory counts as present; a missing path is S_FALSE without `create`.
    DWORD attr = GetFileAttributes(path.c_str());
    bool present = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
    if (!present) {
        if (!create) {
            out = path;
            return S_FALSE;
        }
        int r = SHCreateDirectoryEx(path.c_str());
        // ERROR_ALREADY_EXISTS counts as success, so a folder that appears between the check and
        // the creation still gives S_OK.
        if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS) return E_FAIL;
    }
    out = path;
    return S_OK;
}

DWORD NetShareGetPath(const char* share, std::string& local_path) {
    local_path.clear();
    if (!share || !*share) return ERROR_INVALID_PARAMETER;
    HKEY key;
    LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                          "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0, KEY_READ,
                          &key);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_NET_NAME_NOT_FOUND;
    if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
    DWORD type = 0, cb = 0;
    // The first query passes no buffer and only learns the size into cb. The second runs only for
    // a non-empty value. An empty value leaves `data` empty, and the scan below ends in
    // ERROR_INVALID_DATA.
    r = RegQueryValueEx(key, share, &type, nullptr, &cb);
    std::string data(cb, '\0');
    if (r == ERROR_SUCCESS && cb)
        r = RegQueryValueEx(key, share, &type, reinterpret_cast<uint8_t*>(data.data()), &cb);
    // The key is closed before either result is checked, so every path after a successful open
    // releases it.
    RegCloseKey(key);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_NET_NAME_NOT_FOUND;
    if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
    if (type != REG_MULTI_SZ && type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        std::string entry = data.substr(start, end - start);
        // The first entry whose first five characters match "Path=" under regfile::NameEquals
        // wins, and the rest is returned as it stands, e.g. "Path=D:\Data" gives "D:\Data". A
        // REG_SZ value is one entry. Empty entries from trailing terminators match nothing.
        if (entry.size() >= 5 && regfile::NameEquals(entry.substr(0, 5), "Path=")) {
            local_path = entry.substr(5);
            return ERROR_SUCCESS;
        }
        start = end + 1;
    }
    return ERROR_INVALID_DATA;
}

}  // namespace host
