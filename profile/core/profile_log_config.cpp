#include "profile/core/profile_log_config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dom.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profile_log.h"

namespace tsl {

namespace {

// The process's executable file name: the part of its module path after the last separator.
std::string ProcessFileName() {
    char path[1024];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

// True when `path` lies below `dir` (both absolute host paths) and, resolved, stays there.
bool Inside(const std::string& path, const std::string& dir) {
    if (path.compare(0, dir.size() + 1, dir + "/") != 0) return false;
    const std::string parent = path.substr(0, path.rfind('/'));
    char* real_parent = ::realpath(parent.c_str(), nullptr);
    char* real_dir = ::realpath(dir.c_str(), nullptr);
    bool inside = real_parent != nullptr && real_dir != nullptr &&
                  (std::strcmp(real_parent, real_dir) == 0 ||
                   std::string(real_parent).rfind(std::string(real_dir) + "/", 0) == 0);
    std::free(real_parent);
    std::free(real_dir);
    return inside;
}

// Opens the configured log file for appending. The file must lie below the host root or the
// installation's log directory, be reached through no symbolic link below them and be a
// regular file; anything else is refused (nullptr) and logging stays off. A new file is made
// readable and writable by owner and group only.
FILE* OpenLogFile(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
        path.size() < 3 || path.compare(path.size() - 3, 3, "/..") == 0)
        return nullptr;
    if (!host::IsBelowHostRoot(path) && !Inside(path, host::InstallationLogDirectory()))
        return nullptr;
    int fd = -1;
    if (host::SafeOpen(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, host::kHostFileMode, &fd) !=
        0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd, F_SETFL, O_RDWR | O_APPEND) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "a+");
    if (f == nullptr) ::close(fd);
    return f;
}

void LoadConfigLocked(const char* config) {
    // The configuration: <TSLExes><TSLExe Name="x" LogLevel="n" LogFile="path"/>...</TSLExes>
    host::dom::Document doc;
    if (InitXMLDomDoc(doc) != 0) return;
    bool loaded = false;
    if (doc.load(config, &loaded) != S_OK || !loaded) return;
    host::dom::Node root;
    if (doc.get_documentElement(root) != S_OK) return;
    host::dom::NodeList nodes;
    if (root.selectNodes("/TSLExes/TSLExe", nodes) != S_OK) return;
    long count = 0;
    if (FAILED(nodes.get_length(&count))) return;
    const std::string self = ProcessFileName();
    host::dom::Node match;
    for (long i = 0; i < count; ++i) {
        host::dom::Node node;
        if (nodes.nextNode(node) != S_OK || !node) return;
        char name[1024];
        uint32_t name_len = sizeof name;
        if (GetStringAttributeFromNode(node, "./@Name", name, &name_len) != 0) continue;
        if (strcasecmp(name, self.c_str()) == 0) {
            match = node;
            break;
        }
    }
    if (!match) return;
    char level[1024];
    uint32_t level_len = sizeof level;
    if (GetStringAttributeFromNode(match, "./@LogLevel", level, &level_len) != 0) return;
    // A negative level turns logging off like 0; it is kept at 0 so that it is never taken
    // for "not read yet" (-1), which would re-read the configuration at every log site.
    TSLProfileLogLevel.store(std::max(0, std::atoi(level)), std::memory_order_relaxed);
    char file[1024];
    uint32_t file_len = sizeof file;
    if (GetStringAttributeFromNode(match, "./@LogFile", file, &file_len) != 0) {
        TSLProfileLogLevel.store(0, std::memory_order_relaxed);
        return;
    }
    FILE* f = OpenLogFile(host::MapPath(file));
    if (f == nullptr) {
        TSLProfileLogLevel.store(0, std::memory_order_relaxed);
        return;
    }
    SetTSLProfileLogFile(f);
}

}  // namespace

void LoadTSLProfileLogConfig() {
    // From here on every log site sees level 0: the loader's own calls write nothing and
    // cannot re-enter it, and a second thread sees logging off instead of loading twice.
    TSLProfileLogLevel.store(0, std::memory_order_relaxed);
    SetTSLProfileLogFile(nullptr);
    // A path the loader's 2048-byte buffer could not hold leaves logging off, as it always did.
    std::string config;
    if (GetTSLProfileLogConfigPath(config) != 0 || config.size() >= 2048 ||
        !host::CheckFileExistence(config.c_str())) {
        return;
    }
    ComScope com;
    if (!com.ok()) return;
    ProfileLockGuard lock(kHolderLoadTSLProfileLogConfig);
    if (lock.status() != 0) return;  // logging stays off
    try {
        LoadConfigLocked(config.c_str());
    } catch (...) {
        TSLProfileLogLevel.store(0, std::memory_order_relaxed);
        SetTSLProfileLogFile(nullptr);
    }
}

TSLProfileStatus GetTSLProfileLogConfigPath(std::string& path) {
    char dir[2048];
    uint32_t dir_len = sizeof dir;
    TSLProfileStatus rc = tsl::GetTSLDataRootDirectory(0, dir, &dir_len);
    if (rc != 0) return rc;
    path = std::string(dir) + "\\TSLProfilesLog.xml";
    return 0;
}

}  // namespace tsl
