// The snapshot list file SnapshotsList.config in the group's folder.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dom.h"
#include "platform/files.h"
#include "profile/core/install_roots.h"
#include "snapshot/group_folder.h"
#include "tsc_runtime.h"
#include "tsc_snapshot.h"

namespace {

constexpr const char* kFileName = "SnapshotsList.config";
constexpr size_t kMaxFilePath = 2047;
constexpr size_t kMaxEntryPath = TSC_SNAPSHOT_PATH_SIZE - 2;  // 1022 characters
// Name text of this length or more is skipped while loading. Shorter text longer than
// kMaxEntryPath is dropped later by AddToSnapshotList.
constexpr size_t kMaxNameText = 2048;

// Entries in use, whatever a caller left in count.
int used(const SnapshotList* list) {
    // Clamping keeps every loop inside entries, even when count is negative or above the maximum.
    return std::clamp<int>(list->count, 0, TSC_SNAPSHOT_MAX_ENTRIES);
}

// The length is bounded by the array, so a path without a terminator is never read past its end.
size_t entry_length(const SnapshotEntry& e) { return strnlen(e.path, sizeof e.path); }

// The list file's path; empty when the group folder is unknown or the path would be too long.
std::string list_path() {
    std::string folder = snapshot::GroupFolder();
    if (folder.empty()) return {};
    std::string path = folder + "\\" + kFileName;
    if (path.size() > kMaxFilePath) return {};
    return path;
}

// Control characters other than tab, line feed and carriage return cannot stand in an XML
// document: a path holding one would make the whole file unreadable.
bool representable(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

bool new_document(host::dom::Document& doc) {
    if (FAILED(host::dom::CreateDocument(doc))) return false;
    // XPath is needed for the queries below; loading is synchronous, with no validation and no
    // external resolution.
    return SUCCEEDED(doc.setProperty("SelectionLanguage", host::dom::Variant("XPath"))) &&
           SUCCEEDED(doc.put_async(false)) && SUCCEEDED(doc.put_validateOnParse(false)) &&
           SUCCEEDED(doc.put_resolveExternals(false));
}

bool is_false(const host::dom::Node& root, const char* attribute) {
    host::dom::Variant value;
    // A missing attribute or one that is not a string counts as not FALSE, so the TRUE default set
    // by load stays.
    if (root.getAttribute(attribute, value) != S_OK) return false;
    return value.vt() == host::dom::VT_BSTR && strcasecmp(value.bstrVal().c_str(), "FALSE") == 0;
}

int32_t load(char* first, SnapshotList* list) {
    // The list is reset before first is added, so first comes before any name from the file. A
    // file name equal to it in any letter case is then dropped as a duplicate.
    list->count = 0;
    list->orderByTime = 1;
    list->ignoreFutureTime = 1;
    if (first != nullptr && first[0] != '\0') {
        AddToSnapshotList(first, list);
        LoadAttributesForSnapshots(list);
    }
    std::string path = list_path();
    if (path.empty()) return 0;
    // A missing file is not a failure: 1 is returned with only first in the list.
    if (!host::CheckFileExistence(path.c_str())) return 1;

    host::dom::Document doc;
    if (!new_document(doc)) return 0;
    bool loaded = false;
    if (FAILED(doc.load(path, &loaded)) || !loaded) return 0;
    host::dom::Node root;
    if (doc.documentElement(root) != S_OK || !root) return 0;
    if (is_false(root, "OrderByTime")) list->orderByTime = 0;
    if (is_false(root, "IgnoreFutureTime")) list->ignoreFutureTime = 0;

    host::dom::NodeList names;
    if (FAILED(doc.selectNodes("/SnapshotsList/name", names))) return 0;
    long length = 0;
    if (FAILED(names.get_length(&length))) return 0;
    // An empty name list returns here, before the sort; first already had its attributes read
    // above.
    if (length == 0) return 1;
    for (long i = 0; i < length; ++i) {
        host::dom::Node node = names.item(i);
        std::string text;
        if (!node || FAILED(node.get_text(text))) continue;
        if (text.size() >= kMaxNameText) continue;
        // The text is copied into a writable buffer because AddToSnapshotList trims its argument
        // in place.
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        AddToSnapshotList(buffer.data(), list);
    }
    // This reads the attributes of every entry, first included, so the sort uses current times.
    LoadAttributesForSnapshots(list);
    if (list->orderByTime == 1 && list->count > 0) {
        // The stable sort puts the newest lastWrite first, and ties keep file order. Entries whose
        // file was not found have lastWrite 0 and go last, and first may move too.
        std::stable_sort(list->entries, list->entries + used(list),
                         [](const SnapshotEntry& a, const SnapshotEntry& b) {
                             return a.lastWrite > b.lastWrite;
                         });
    }
    return 1;
}

int32_t save(const SnapshotList* list) {
    std::string path = list_path();
    if (path.empty()) return 0;
    const int count = used(list);

    // The document starts from a skeleton with one name element per entry, each with a text
    // node that then takes the entry's path through the DOM (which does all escaping).
    std::string skeleton = "<SnapshotsList>";
    // The "-" placeholder gives each name element a text node, so the text() query below finds
    // exactly one per entry.
    for (int i = 0; i < count; ++i) skeleton += "<name>-</name>";
    skeleton += "</SnapshotsList>";
    host::dom::Document doc;
    if (!new_document(doc)) return 0;
    bool loaded = false;
    if (FAILED(doc.loadXML(skeleton, &loaded)) || !loaded) return 0;
    host::dom::Node root;
    if (doc.documentElement(root) != S_OK || !root) return 0;
    if (FAILED(root.setAttribute("OrderByTime", list->orderByTime == 1 ? "TRUE" : "FALSE")) ||
        FAILED(root.setAttribute("IgnoreFutureTime",
                                 list->ignoreFutureTime == 1 ? "TRUE" : "FALSE"))) {
        return 0;
    }
    host::dom::Node declaration;
    if (FAILED(doc.createProcessingInstruction("xml", "version=\"1.0\"", declaration)) ||
        FAILED(doc.insertBefore(declaration, root))) {
        return 0;
    }
    host::dom::NodeList texts;
    if (FAILED(root.selectNodes("name/text()", texts))) return 0;
    long length = 0;
    // The counts must match so that text node i belongs to entry i.
    if (FAILED(texts.get_length(&length)) || length != count) return 0;
    // An entry whose text cannot be set is left out; the others are still written.
    std::vector<host::dom::Node> failed;
    for (int i = 0; i < count; ++i) {
        host::dom::Node text = texts.item(i);
        const SnapshotEntry& e = list->entries[i];
        std::string value(e.path, entry_length(e));
        if (!text || !representable(value) ||
            FAILED(text.put_nodeValue(host::dom::Variant(value)))) {
            host::dom::Node element;
            if (text && text.get_parentNode(element) == S_OK) failed.push_back(element);
        }
    }
    // Elements are removed only after the loop, so the indexes used above keep matching the
    // entries. A failed element would otherwise be saved with its "-" placeholder.
    for (const host::dom::Node& element : failed) root.removeChild(element);
    if (FAILED(doc.save(path))) return 0;
    return 1;
}

}  // namespace

extern "C" {

TSC_API void AddToSnapshotList(char* path, SnapshotList* list) {
    // Rejected input is dropped without any signal: null, empty, duplicate, full list, or too
    // long.
    if (path == nullptr || list == nullptr || path[0] == '\0') return;
    // Trimming changes the caller's buffer, and the duplicate test runs on the trimmed text.
    tsc_trim_spaces(path);
    const int count = used(list);
    for (int i = 0; i < count; ++i) {
        const SnapshotEntry& e = list->entries[i];
        size_t len = entry_length(e);
        // Equal lengths together with strncasecmp make a whole-path match that ignores letter
        // case.
        if (std::strlen(path) == len && strncasecmp(e.path, path, len) == 0) return;
    }
    if (list->count < 0 || list->count >= TSC_SNAPSHOT_MAX_ENTRIES) return;
    size_t len = std::strlen(path);
    if (len > kMaxEntryPath) return;
    SnapshotEntry& e = list->entries[list->count];
    // Zeroing the whole field terminates the copied path and clears any earlier contents.
    std::memset(e.path, 0, sizeof e.path);
    std::memcpy(e.path, path, len);
    list->count += 1;
}

TSC_API void LoadAttributesForSnapshots(SnapshotList* list) {
    if (list == nullptr) return;
    const int count = used(list);
    for (int i = 0; i < count; ++i) {
        SnapshotEntry& e = list->entries[i];
        // The reset happens before the checks, so a skipped entry reports 0 for both values.
        e.lastWrite = 0;
        e.size = 0;
        std::string path(e.path, entry_length(e));
        // Wildcards cannot be part of a file name.
        if (path.empty() || path.find_first_of("*?") != std::string::npos) continue;
        std::vector<host::FindData> found;
        // The values are taken only when exactly one file matches.
        if (host::FindFiles(path.c_str(), found) != ERROR_SUCCESS || found.size() != 1) continue;
        e.lastWrite = found[0].last_write;
        e.size = found[0].size;
    }
}

TSC_API int32_t LoadSnapshotsList(char* first, SnapshotList* list) {
    if (list == nullptr) return 0;
    // Exceptions become 0 here so that none cross the C interface.
    try {
        return load(first, list);
    } catch (...) {
        return 0;
    }
}

TSC_API int32_t SaveSnapshotList(const SnapshotList* list) {
    if (list == nullptr) return 0;
    try {
        return save(list);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
