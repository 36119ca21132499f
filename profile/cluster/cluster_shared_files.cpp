/*
 * Finds, parses and carries out the list of files a cluster node shares. GetClusterSharedFilesXML
 * forms the list's path under the installation root. ReadClusterSharedFilesXML loads it through
 * the DOM wrapper inside RunProfileFrame and reads seven attributes per entry.
 * CopyAllClusterSharedFiles chains the two, resolves each entry's keywords against the caller's
 * "from" and "to" directory arrays, creates destination directories, and copies single files or
 * pattern matches by one copy rule through MyCopyFile. The entry table is local to each copy call.
 */
#include "profile/cluster/cluster_shared_files.h"

#include <strings.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "platform/files.h"
#include "platform/text_out.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_log.h"

namespace tsl {

namespace {

constexpr const char kListFileName[] = "ClusterSharedFiles.xml";

// The attributes of an entry in reading order, with the size of the buffer each is read into.
struct EntryAttribute {
    const char* name;
    // Buffer size including the terminator, so 128 allows 127 characters and 2048 allows 2047.
    uint32_t capacity;
    std::string ClusterSharedFileEntry::*field;  // null for ForceCopy
};
// The order sets ReadEntry's log sites: BaseSourceDir fails at site 12, and so on up to ForceCopy
// at 18.
const EntryAttribute kEntryAttributes[] = {
    {"BaseSourceDir", 128, &ClusterSharedFileEntry::baseSourceDir},
    {"RelativeSourceDir", 2048, &ClusterSharedFileEntry::sourceDir},
    {"SourceFile", 128, &ClusterSharedFileEntry::sourceFile},
    {"BaseSharedDir", 128, &ClusterSharedFileEntry::baseSharedDir},
    {"RelativeSharedDir", 2048, &ClusterSharedFileEntry::sharedDir},
    {"SharedFile", 128, &ClusterSharedFileEntry::sharedFile},
    {"ForceCopy", 2048, nullptr},
};

// Keywords by the index of the directory they select; index 1 is the empty keyword.
const char* const kKeywords[kClusterDirectoryCount] = {
    "KESTRELROOT",
    "",
    "TSL_DATA_ROOT",
    "COMPRESS_SOURCE",
    "VIREODATAROOT",
    "ORBIS_GROUP_FOLDER_NAME",
    "TSL_HISTORIAN_DATA_ROOT",
    "TSL_REPOSITORY_PATH",
    "TSL_REPOSITORY_DAT",
};

// Matches case-insensitively. An empty keyword matches only index 1, and an unknown one gives -1,
// which leaves the directory unresolved.
int KeywordIndex(const std::string& keyword) {
    for (int i = 0; i < kClusterDirectoryCount; ++i)
        if (strcasecmp(keyword.c_str(), kKeywords[i]) == 0) return i;
    return -1;
}

// Always joins with a backslash; an empty directory gives "\name".
std::string Join(const std::string& directory, const std::string& name) {
    return directory + "\\" + name;
}

// The platform's text for a system error code, as the system message table words it.
std::string SystemMessage(DWORD code) {
    // Codes not listed get a generic text, e.g. 1234 gives "System error 1234.".
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND:
            return "The system cannot find the path specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "Not enough memory resources are available to process this command.";
        case ERROR_SHARING_VIOLATION:
            return "The process cannot access the file because it is being used by another "
                   "process.";
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL:
            return "There is not enough space on the disk.";
        case ERROR_FILE_EXISTS:
            return "The file exists.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_INVALID_NAME:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_FILENAME_EXCED_RANGE:
            return "The filename or extension is too long.";
        default:
            return "System error " + std::to_string(code) + ".";
    }
}

using host::IsDirectory;

// Any path with attributes, a directory included, counts as existing.
bool Exists(const std::string& path) {
    return host::GetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The copy rule: nothing without a source; an existing destination only when forced.
// Returns false only when a copy was tried and failed.
bool CopyByRule(const std::string& source, const std::string& destination, int32_t forceCopy) {
    // A missing source counts as success, so the entry is not logged as a failed copy.
    if (!Exists(source)) return true;
    // Only a forceCopy of exactly 1 overwrites; ReadEntry sets only 0 or 1.
    if (Exists(destination) && forceCopy != 1) return true;
    return MyCopyFile(source.c_str(), destination.c_str()) != 0;
}

// Reads the seven attributes of one entry node (numbered from 1); false after logging the
// first attribute that cannot be read.
bool ReadEntry(const Node& node, int number, ClusterSharedFileEntry& entry) {
    // Advances once per attribute, so each attribute's failure is logged under its own site
    // number.
    int site = 12;
    for (const EntryAttribute& attribute : kEntryAttributes) {
        // A fresh buffer per attribute. length goes in as the capacity and comes out as the
        // characters read.
        std::unique_ptr<char[]> buffer(new char[attribute.capacity]);
        uint32_t length = attribute.capacity;
        std::string xpath = std::string("./@") + attribute.name;
        if (GetStringAttributeFromNode(node, xpath.c_str(), buffer.get(), &length) != 0) {
            char message[128];
            std::snprintf(message, sizeof message, "Cannot read attribute %s for file number %d.",
                          attribute.name, number);
            LogSite(1, "ReadClusterSharedFilesXML", site, message, 0);
            return false;
        }
        // Built from the returned length rather than a search for the terminator.
        std::string value(buffer.get(), length);
        if (attribute.field != nullptr)
            entry.*attribute.field = std::move(value);
        else
            entry.forceCopy = strcasecmp(value.c_str(), "NO") == 0 ? 0 : 1;
        ++site;
    }
    return true;
}

// Copies the matches of a pattern entry: plain files only (no directories, hidden or
// system files), under their own names.
void CopyPatternEntry(const ClusterSharedFileEntry& entry) {
    std::vector<host::FindData> matches;
    std::string pattern = Join(entry.sourceDir, entry.sourceFile);
    // A failing search copies nothing and logs nothing.
    if (host::FindFiles(pattern.c_str(), matches) != ERROR_SUCCESS) return;
    constexpr DWORD kSkipped = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | 0x4u;
    bool first = true;
    for (const host::FindData& match : matches) {
        // A match with any of the kSkipped bits set is passed over.
        if ((match.attributes & kSkipped) != 0) continue;
        std::string source = Join(entry.sourceDir, match.name);
        std::string destination = Join(entry.sharedDir, match.name);
        // A failed copy is logged and passed over; the other matches are still copied.
        if (!CopyByRule(source, destination, entry.forceCopy))
            TSL_LOG(1, first ? 6 : 7, "MyCopyFile failed", static_cast<int>(host::GetLastError()));
        // Cleared after the first match that is not skipped, so site 6 marks a failure of that
        // match only and later failures log site 7.
        first = false;
    }
}

}  // namespace

TSLProfileStatus GetClusterSharedFilesXML(char* path, uint32_t* length) {
    TSL_LOG(2, 1, "BEGIN", 0);
    // Null arguments give -2000 before the root is looked up.
    if (path == nullptr || length == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    char root[2048];
    uint32_t rootLength = sizeof root;
    // The root lookup's length comes back as characters, so the text is built from it below.
    int rc = GetNorvaneRootDirectory(root, &rootLength);
    if (rc != 0) {
        TSL_LOG(1, 3, "GetNorvaneRootDirectory failed", rc);
        return rc;
    }
    std::string full = std::string(root, rootLength) + "\\Tessel\\tsdb\\etc\\" + kListFileName;
    // The path is formed in a 2048-byte buffer: longer ones do not fit any caller either.
    if (full.size() >= kClusterDirectorySize || !host::CopyOut(full, path, length)) {
        // The logged value is the needed length. With kRefuse, CopyOut leaves `path` and *length
        // unchanged, and 14 is returned.
        TSL_LOG(1, 4, "buffer too small", static_cast<int>(full.size()));
        return 14;
    }
    TSL_LOG(2, 5, "END", 0);
    return 0;
}

TSLProfileStatus ReadClusterSharedFilesXML(const char* path, ClusterSharedFileTable& table) {
    // Cleared first so that a stale table never survives a call.
    table.clear();
    FrameSpec frame{"ReadClusterSharedFilesXML", kHolderReadClusterSharedFilesXML, -2362};
    // The null-path check is carried into the frame. The lambda ignores its string argument.
    frame.pointers_ok = path != nullptr;
    frame.needs_path = false;
    TSLProfileStatus status = RunProfileFrame(frame, [&](const std::string&) -> TSLProfileStatus {
        const char* fn = "ReadClusterSharedFilesXML";
        // A missing file is -2358, before any DOM work.
        if (!CheckFileExistence(path)) {
            std::string message = std::string("File ") + path + " does not exist.";
            LogSite(1, fn, 5, message.c_str(), 0);
            return -2358;
        }
        Document document;
        TSLProfileStatus rc = InitXMLDomDoc(document);
        if (rc != 0) {
            LogSite(1, fn, 6, "InitXMLDomDoc failed", rc);
            return rc;
        }
        bool loaded = false;
        HRESULT hr = document.load(path, &loaded);
        if (DomFailed(hr) || !loaded) {
            return StepFailed(fn, 7, "Cannot load XML file into document.", hr, -2359);
        }
        Node root;
        hr = document.get_documentElement(root);
        if (DomFailed(hr) || !root) {
            return StepFailed(fn, 8, "get_documentElement failed.", hr, -2360);
        }
        NodeList nodes;
        // An absolute path: only KestrelClusterSharedFile children of a KestrelClusterSharedFiles
        // root element are listed.
        hr = root.selectNodes("/KestrelClusterSharedFiles/KestrelClusterSharedFile", nodes);
        if (DomFailed(hr)) return StepFailed(fn, 9, "Cannot read the list of files.", hr, -2361);
        long count = 0;
        // A failing length query and an empty list both give -2361, the same code as an unreadable
        // list.
        if (DomFailed(nodes.get_length(&count)) || count <= 0) {
            return StepFailed(fn, 10, "Files list is empty.", 0, -2361);
        }
        try {
            // reserve can throw; a failed allocation becomes -2075 at site 19 instead of escaping
            // the frame.
            table.reserve(static_cast<size_t>(count));
        } catch (const std::bad_alloc&) {
            LogSite(1, fn, 19, "Cannot allocate internal table to store the list of files.", 0);
            return -2075;
        }
        // nextNode walks the list in order, so i only numbers the entries for messages. A node
        // that cannot be read is logged and skipped, not retried.
        for (long i = 1; i <= count; ++i) {
            Node node;
            if (nodes.nextNode(node) != S_OK || !node) {
                char message[64];
                std::snprintf(message, sizeof message, "Cannot read file number %ld.", i);
                LogSite(1, fn, 11, message, 0);
                continue;
            }
            ClusterSharedFileEntry entry;
            // An incomplete entry is dropped. The table can end up shorter than count, even empty,
            // and 0 is still returned.
            if (ReadEntry(node, static_cast<int>(i), entry)) table.push_back(std::move(entry));
        }
        return 0;
    });
    // On failure the caller never sees a partly filled table.
    if (status != 0) table.clear();
    return status;
}

void ResolveClusterSharedFile(const ClusterDirectories& from, const ClusterDirectories& to,
                              ClusterSharedFileEntry& entry) {
    int source = KeywordIndex(entry.baseSourceDir);
    // Index 1 and unknown keywords keep the relative source directory as it stands. E.g.
    // "TSL_DATA_ROOT" with "group200" becomes from.directory[2] + "\group200".
    if (source >= 0 && source != kClusterSharedDirectory)
        entry.sourceDir = Join(from.directory[source], entry.sourceDir);
    int shared = KeywordIndex(entry.baseSharedDir);
    // Unlike the source, index 1 is joined too: the empty keyword gives to.directory[1] + "\" +
    // the relative directory.
    if (shared >= 0) entry.sharedDir = Join(to.directory[shared], entry.sharedDir);
}

TSLProfileStatus CopyAllClusterSharedFiles(const ClusterDirectories* from,
                                           const ClusterDirectories* to) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (from == nullptr || to == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    char listPath[kClusterDirectorySize];
    // One less than the buffer, so the list path may have at most 2046 characters.
    uint32_t length = kClusterDirectorySize - 1;
    TSLProfileStatus rc = GetClusterSharedFilesXML(listPath, &length);
    if (rc != 0) {
        TSL_LOG(1, 3, "GetClusterSharedFilesXML failed", rc);
        return rc;
    }
    // The table belongs to this call alone, so concurrent copies never share entries.
    ClusterSharedFileTable table;
    rc = ReadClusterSharedFilesXML(listPath, table);
    if (rc != 0) {
        TSL_LOG(1, 4, "ReadClusterSharedFilesXML failed", rc);
        return rc;
    }
    // Every entry is resolved before any copying starts.
    for (ClusterSharedFileEntry& entry : table) ResolveClusterSharedFile(*from, *to, entry);
    for (const ClusterSharedFileEntry& entry : table) {
        // The creation's result is ignored; a directory that cannot be made shows up as failed
        // copies.
        if (!IsDirectory(entry.sharedDir)) host::SHCreateDirectoryEx(entry.sharedDir.c_str());
        // Only '*' makes an entry a pattern; a name with just '?' is copied as a plain file.
        if (entry.sourceFile.find('*') == std::string::npos) {
            if (!CopyByRule(Join(entry.sourceDir, entry.sourceFile),
                            Join(entry.sharedDir, entry.sharedFile), entry.forceCopy))
                TSL_LOG(1, 5, "MyCopyFile failed", static_cast<int>(host::GetLastError()));
        } else {
            CopyPatternEntry(entry);
        }
    }
    TSL_LOG(1, 8, "END", 0);
    return 0;
}

int MyCopyFile(const char* source, const char* destination) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (source == nullptr || destination == nullptr) {
        host::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD attributes = host::GetFileAttributes(destination);
    // A read-only destination could not be overwritten, so the flag is cleared first, keeping the
    // other attributes.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        host::SetFileAttributes(destination, attributes & ~FILE_ATTRIBUTE_READONLY);
    // The message is built only when level-2 logging is on, so quiet runs skip the string work.
    if (TSLProfileLogLevel.load(std::memory_order_relaxed) >= 2) {
        std::string message = std::string("Copy ") + source + " " + destination;
        TSL_LOG(2, 2, message.c_str(), 0);
    }
    bool copied = host::CopyFile(source, destination, false);
    if (!copied) {
        // The error is saved before logging and set again afterwards, so callers read the copy's
        // error and not one left by the log call.
        DWORD error = host::GetLastError();
        TSL_LOG(1, 3, SystemMessage(error).c_str(), static_cast<int>(error));
        host::SetLastError(error);
    }
    TSL_LOG(2, 4, "END", 0);
    return copied ? 1 : 0;
}

}  // namespace tsl
