#include "profile/core/profile_log.h"

#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dom.h"
#include "platform/paths.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_lock.h"

namespace tsl {

std::atomic<int> TSLProfileLogLevel{-1};

namespace {

// The open log file; never closed by the library (it lives until the process ends).
std::atomic<FILE*> g_log_file{nullptr};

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
    FILE* f = std::fopen(host::MapPath(file).c_str(), "a+");
    if (f == nullptr) {
        TSLProfileLogLevel.store(0, std::memory_order_relaxed);
        return;
    }
    g_log_file.store(f, std::memory_order_release);
}

}  // namespace

void LoadTSLProfileLogConfig() {
    // From here on every log site sees level 0: the loader's own calls write nothing and
    // cannot re-enter it, and a second thread sees logging off instead of loading twice.
    TSLProfileLogLevel.store(0, std::memory_order_relaxed);
    g_log_file.store(nullptr, std::memory_order_release);
    char config[2048];
    uint32_t length = sizeof config;
    if (GetTSLProfileLogConfigPath(config, &length) != 0 || !CheckFileExistence(config)) return;
    ComScope com;
    if (!com.ok()) return;
    ProfileLockGuard lock(kHolderLoadTSLProfileLogConfig);
    try {
        LoadConfigLocked(config);
    } catch (...) {
        TSLProfileLogLevel.store(0, std::memory_order_relaxed);
        g_log_file.store(nullptr, std::memory_order_release);
    }
}

void WriteTSLProfileLog(const char* function, int site, const char* message, int code) {
    if (TSLProfileLogLevel.load(std::memory_order_relaxed) <= 0) return;
    FILE* f = g_log_file.load(std::memory_order_acquire);
    if (f == nullptr) return;
    try {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        time_t seconds = tv.tv_sec;
        char text[32] = {0};
        ctime_r(&seconds, text);  // "Www Mmm dd hh:mm:ss yyyy\n"
        char* nl = std::strchr(text, '\n');
        if (nl != nullptr) *nl = '\0';
        unsigned short millis = static_cast<unsigned short>(tv.tv_usec / 1000);
        std::fprintf(f, "%.15s.%3hu %s: ", text + 4, millis, text + 20);
        std::fflush(f);
        std::fprintf(f, "ProcessId %d/Thread %d - %s(%01d) - *%s* - code=%d\n",
                     static_cast<int>(LogProcessId()), static_cast<int>(CurrentThreadId()),
                     function ? function : "", site, message ? message : "", code);
        std::fflush(f);
    } catch (...) {
    }
}

TSLProfileStatus GetTSLProfileLogConfigPath(char* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return -2000;
    char dir[2048];
    uint32_t dir_len = sizeof dir;
    TSLProfileStatus rc = tsl::GetTSLDataRootDirectory(0, dir, &dir_len);
    if (rc != 0) return rc;
    std::string path = std::string(dir) + "\\TSLProfilesLog.xml";
    if (*length <= path.size()) return 14;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    *length = static_cast<uint32_t>(path.size());
    return 0;
}

}  // namespace tsl
