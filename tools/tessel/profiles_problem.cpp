// What stops the profile commands before the library's message can say it: a profiles
// document that does not parse, or a shared disk that this node does not see.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dom.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "profile/core/profiles_backup.h"
#include "tessel/command.h"
#include "tsc_com.h"
#include "tsc_profile.h"

namespace tessel {
namespace {

// Asks the library for the local (0) or shared (1) document path, passing the buffer size as the
// length. Any failure gives "", which Damaged treats as nothing to report.
std::string DocumentPath(int32_t shared) {
    char path[2048];
    uint32_t length = sizeof path;
    if (GetTSLProfileFilePath(shared, path, &length) != 0) return "";
    return path;
}

// "line L, column C" of a byte offset in 8-bit or UTF-8 text; "" for UTF-16 text.
std::string Position(const std::string& bytes, size_t offset) {
    // A UTF-16 byte-order mark in either order means two bytes per character, so counting bytes
    // would give wrong columns, and no position is given.
    if (bytes.size() >= 2 &&
        ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff')))
        return "";
    if (offset > bytes.size()) offset = bytes.size();
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) {
            ++column;  // a character, not a UTF-8 continuation byte
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Gives "" when the document parses or is absent. Otherwise it gives one line naming the document,
// the reason and a way back, pointing at the last good copy when one exists as a regular file.
std::string Damaged(const std::string& windows_path) {
    if (windows_path.empty()) return "";
    const std::string host_path = host::MapPath(windows_path);
    std::string bytes, error;
    if (host::dom::ReadDocumentFile(windows_path, bytes, error) != S_OK) {
        struct stat st;
        if (::lstat(host_path.c_str(), &st) != 0) return "";  // missing: made on first use
        return host_path + " cannot be read: " + error;
    }
    const bool loaded = parses(bytes, &error);
    if (loaded) return "";
    std::string reason = error;
    // A parser reason ending in " at offset N" has N, read after that marker's 11 characters,
    // turned into a line and column, unless the text is UTF-16.
    const size_t at = reason.rfind(" at offset ");
    if (at != std::string::npos) {
        const std::string where =
            Position(bytes, std::strtoull(reason.c_str() + at + 11, nullptr, 10));
        if (!where.empty()) reason = reason.substr(0, at) + " at " + where;
    }
    std::string message = "the profiles document " + host_path + " is damaged: " + reason;
    const std::string copy = host::MapPath(tsl::LastGoodCopyPath(windows_path));
    struct stat st;
    if (::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        char when[32];
        struct tm tm;
        // The copy's modification time, in UTC, tells how old a restore would be.
        gmtime_r(&st.st_mtime, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        message += "; `tessel profile restore-backup` puts back its last good copy (" + copy +
                   ", saved " + when + ")";
    } else {
        message += "; there is no last good copy (" + copy +
                   "): restore a backup with `tessel host restore FILE`";
    }
    return message;
}

}  // namespace

// Sets error only when the bytes were loaded and failed to parse; a failure to create the document
// also returns false.
bool parses(const std::string& bytes, std::string* error) {
    // The DOM needs COM on the thread: this one's, for the check only.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool loaded = false;
    {
        // The document lives in this block, so it is released before COM is uninitialised on the
        // thread.
        host::dom::Document document;
        if (SUCCEEDED(host::dom::CreateDocument(document)) &&
            SUCCEEDED(document.loadFileBytes(bytes, &loaded)) && !loaded && error != nullptr)
            *error = document.parseError();
    }
    // Only a successful CoInitializeEx, S_FALSE included, is balanced with CoUninitialize.
    if (SUCCEEDED(com)) CoUninitialize();
    return loaded;
}

std::string damaged_profiles_document() {
    const std::string local = DocumentPath(0);
    std::string problem = Damaged(local);
    if (!problem.empty()) return problem;
    const std::string shared = DocumentPath(1);
    // When both paths are the same, the shared document is not checked twice.
    return shared == local ? "" : Damaged(shared);
}

std::string unreachable_shared_disk() {
    char disk[1024] = "";
    int32_t status = 0;
    char message[1024] = "";
    if (TSLGetSharedDisk(disk, &status, message, nullptr) != 0 || disk[0] == '\0') return "";
    const std::string d = disk;
    // A bare drive such as "S:" is given a trailing backslash so that its root is checked.
    const std::string missing = missing_drive(d.size() == 2 ? d + "\\" : d);
    if (missing.empty()) return "";
    std::string where;
    if (d.size() == 2 && d[1] == ':') {
        // A drive letter maps to a lowercased directory under the host root: "S:" gives
        // <root>/drives/s.
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
        where = host::root() + "/drives/" + std::string(1, letter);
    } else {
        where = host::MapPath(d);
    }
    return "this node does not see the shared disk " + d + ", where the profiles live (" + missing +
           "): mount the shared disk at " + where +
           ", or run the command on the cluster's active node";
}

std::string profiles_problem() {
    // The shared disk is checked first; the documents are checked only when the disk is seen.
    std::string problem = unreachable_shared_disk();
    return problem.empty() ? damaged_profiles_document() : problem;
}

}  // namespace tessel
