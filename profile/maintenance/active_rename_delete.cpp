// Changing a stored profile without a new record: make it active, rename it, delete it; and
// deleting the whole profiles document.
//
// Each document operation loads the file afresh under the profile lock, edits it in memory
// and writes it back with one atomic save; a failure before the save leaves the file as it
// was. None of them creates a document. A null name is refused like an empty one.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/profiles_document.h"
#include "profile/maintenance/store_profile.h"

namespace tsl {
namespace {

constexpr const char* kProfilesPath = "/KestrelSystemProfiles/KestrelSystemProfile";

// Log sites after the frame's and the document opening's.
constexpr int kArgumentSite = kFirstBodySite + kDocumentSites;
constexpr int kMissingSite = kArgumentSite + 1;
constexpr int kBodySite = kArgumentSite + 2;

// An operation that refuses its arguments before it opens anything.
TSLProfileStatus Refuse(const char* function, const char* message, int code,
                        TSLProfileStatus status) {
    LogSite(1, function, 1, "BEGIN", 0);
    LogSite(1, function, kArgumentSite, message, code);
    LogSite(1, function, kFailedSite, "FAILED", status);
    LogSite(1, function, kEndSite, "END", 0);
    return status;
}

struct OperationCodes {
    TSLProfileStatus missing;  // the file does not exist
    DocumentCodes document;    // load, document element
    TSLProfileStatus list;     // the profiles cannot be selected
    TSLProfileStatus empty;    // no profile at all
};

struct OpenDocument {
    ProfilesDocument doc;
    std::string current;  // CurrentProfile; empty when it cannot be read
};

// The file as it is now (the existence test runs inside the lock, so the file cannot go
// away between the test and the load).
TSLProfileStatus OpenForChange(const char* function, const std::string& path,
                               const OperationCodes& codes, OpenDocument& out) {
    if (!CheckFileExistence(path.c_str())) {
        LogSite(1, function, kMissingSite, "CheckFileExistence failed", 0);
        return codes.missing;
    }
    TSLProfileStatus rc = OpenProfilesDocument(function, path, codes.document, out.doc);
    if (rc != 0) return rc;
    char current[TSL_PROFILE_NAME_SIZE] = {0};
    uint32_t length = sizeof current;
    if (GetStringAttribute(out.doc.root, "CurrentProfile", current, &length) != 0)
        current[0] = '\0';
    out.current = current;
    return 0;
}

struct NamedProfile {
    Node element;
    std::string name;
};

// The profile elements in document order with their names; elements that cannot be fetched
// or whose name cannot be read are left out.
TSLProfileStatus ListProfiles(const char* function, const Node& root, const OperationCodes& codes,
                              std::vector<NamedProfile>& out) {
    NodeList list;
    HRESULT hr = root.selectNodes(kProfilesPath, list);
    if (DomFailed(hr)) return StepFailed(function, kBodySite, "selectNodes failed", hr, codes.list);
    long count = 0;
    list.get_length(&count);
    if (count <= 0) {
        LogSite(1, function, kBodySite + 1, "get_length failed", 0);
        return codes.empty;
    }
    for (long i = 0; i < count; ++i) {
        Node element = list.item(i);
        if (!element) continue;
        char name[TSL_PROFILE_NAME_SIZE];
        uint32_t length = sizeof name;
        if (GetStringAttributeFromNode(element, "./@Name", name, &length) != 0) continue;
        out.push_back({element, name});
    }
    return 0;
}

TSLProfileStatus Save(const char* function, const Document& document, const std::string& path,
                      TSLProfileStatus code) {
    HRESULT hr = SaveProfilesDocument(document, path);
    if (DomFailed(hr)) return StepFailed(function, kBodySite + 9, "save failed", hr, code);
    return 0;
}

}  // namespace
}  // namespace tsl

using namespace tsl;

extern "C" TSC_API TSLProfileStatus SetActiveTSLProfile(const char* name) {
    const char* const function = "SetActiveTSLProfile";
    if (IsTSLRunning() == 1)
        return Refuse(function, "Cannot set active profile while TSL is up", 0, -2255);
    if (name == nullptr) return Refuse(function, "Invalid pointers", 0, -2099);
    const size_t length = std::strlen(name);
    if (length == 0) return Refuse(function, "Empty Profile Name", 0, -2099);
    if (length >= TSL_PROFILE_NAME_SIZE)
        return Refuse(function, "Invalid Profile Name", static_cast<int>(length), -2215);

    const OperationCodes codes{-2100, {-2100, -2154, kFirstBodySite}, -2155, -2156};
    const FrameSpec frame{function, kHolderSetActiveTSLProfile, -2101, true, -2000, true, 1};
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        OpenDocument open;
        TSLProfileStatus rc = OpenForChange(function, path, codes, open);
        if (rc != 0) return rc;
        if (strcasecmp(open.current.c_str(), name) == 0) return 0;
        std::vector<NamedProfile> profiles;
        rc = ListProfiles(function, open.doc.root, codes, profiles);
        if (rc != 0) return rc;
        bool found = false;
        for (const NamedProfile& p : profiles) {
            if (strcasecmp(p.name.c_str(), name) == 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            LogSite(1, function, kBodySite + 2, "Invalid profile", 0);
            return -2157;
        }
        HRESULT hr = open.doc.root.setAttribute("CurrentProfile", Variant(name));
        if (DomFailed(hr)) {
            return StepFailed(function, kBodySite + 3, "setAttribute failed", hr, -2158);
        }
        return Save(function, open.doc.document, path, -2159);
    });
}

extern "C" TSC_API TSLProfileStatus RenameTSLProfile(const char* oldName, const char* newName) {
    const char* const function = "RenameTSLProfile";
    if (oldName == nullptr || newName == nullptr)
        return Refuse(function, "Invalid pointers", 0, -2102);
    const size_t old_length = std::strlen(oldName);
    const size_t new_length = std::strlen(newName);
    if (old_length == 0 || new_length == 0)
        return Refuse(function, "Empty Profile Names", 0, -2102);
    if (old_length >= TSL_PROFILE_NAME_SIZE || new_length >= TSL_PROFILE_NAME_SIZE)
        return Refuse(function, "Invalid Profile Names", static_cast<int>(new_length), -2216);
    if (HasControlCharacter(newName))
        return Refuse(function, "Invalid Profile Names", static_cast<int>(new_length), -2216);

    const OperationCodes codes{-2103, {-2160, -2161, kFirstBodySite}, -2162, -2163};
    const FrameSpec frame{function, kHolderRenameTSLProfile, -2104, true, -2000, true, 1};
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        OpenDocument open;
        TSLProfileStatus rc = OpenForChange(function, path, codes, open);
        if (rc != 0) return rc;
        std::vector<NamedProfile> profiles;
        rc = ListProfiles(function, open.doc.root, codes, profiles);
        if (rc != 0) return rc;
        // The new name may belong to no profile at all, the renamed one included: a change of
        // letter case only is refused.
        Node target;
        for (const NamedProfile& p : profiles) {
            if (strcasecmp(p.name.c_str(), oldName) == 0) target = p.element;
            if (strcasecmp(p.name.c_str(), newName) == 0) {
                LogSite(1, function, kBodySite + 2, "Name already in use", 0);
                return -2164;
            }
        }
        if (!target) {
            LogSite(1, function, kBodySite + 3, "Invalid profile", 0);
            return -2165;
        }
        Node attribute;
        HRESULT hr = target.selectSingleNode("./@Name", attribute);
        if (DomFailed(hr) || !attribute) {
            return StepFailed(function, kBodySite + 4, "selectSingleNode failed", hr, -2166);
        }
        hr = attribute.put_nodeValue(Variant(newName));
        if (DomFailed(hr)) {
            return StepFailed(function, kBodySite + 5, "put_nodeValue failed", hr, -2166);
        }
        // CurrentProfile follows only when it names the profile in the same letter case.
        if (open.current == oldName) {
            hr = open.doc.root.setAttribute("CurrentProfile", Variant(newName));
            if (DomFailed(hr)) {
                return StepFailed(function, kBodySite + 6, "setAttribute failed", hr, -2167);
            }
        }
        return Save(function, open.doc.document, path, -2168);
    });
}

extern "C" TSC_API TSLProfileStatus DeleteTSLProfile(const char* name) {
    const char* const function = "DeleteTSLProfile";
    if (name == nullptr) return Refuse(function, "Invalid pointers", 0, -2105);
    const size_t length = std::strlen(name);
    if (length == 0) return Refuse(function, "Empty Profile Name", 0, -2105);
    if (length >= TSL_PROFILE_NAME_SIZE)
        return Refuse(function, "Invalid Profile Name", static_cast<int>(length), -2217);

    const OperationCodes codes{-2106, {-2169, -2170, kFirstBodySite}, -2172, -2173};
    const FrameSpec frame{function, kHolderDeleteTSLProfile, -2107, true, -2000, true, 1};
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        OpenDocument open;
        TSLProfileStatus rc = OpenForChange(function, path, codes, open);
        if (rc != 0) return rc;
        if (strcasecmp(open.current.c_str(), name) == 0) {
            LogSite(1, function, kBodySite + 2, "Deleting active profile", 0);
            return -2171;
        }
        std::vector<NamedProfile> profiles;
        rc = ListProfiles(function, open.doc.root, codes, profiles);
        if (rc != 0) return rc;
        for (const NamedProfile& p : profiles) {
            if (strcasecmp(p.name.c_str(), name) != 0) continue;
            HRESULT hr = open.doc.root.removeChild(p.element);
            if (DomFailed(hr)) {
                return StepFailed(function, kBodySite + 3, "removeChild failed", hr, -2176);
            }
            return Save(function, open.doc.document, path, -2175);
        }
        LogSite(1, function, kBodySite + 4, "Invalid profile", 0);
        return -2174;
    });
}

extern "C" TSC_API TSLProfileStatus DeleteTSLProfileFile(void) {
    TSL_LOG(1, 1, "BEGIN", 0);
    char path[2048];
    uint32_t length = sizeof path;
    TSLProfileStatus rc = GetTSLProfileFilePath(1, path, &length);
    if (rc != 0) {
        TSL_LOG(1, 2, "GetTSLProfileFilePath failed", rc);
        return rc;
    }
    if (CheckFileExistence(path)) {
        const DWORD attributes = host::GetFileAttributes(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
            host::SetFileAttributes(path, attributes & ~FILE_ATTRIBUTE_READONLY);
        if (!host::DeleteFile(path)) {
            TSL_LOG(1, 3, "DeleteFile failed", static_cast<int>(host::GetLastError()));
            return -2363;
        }
    }
    TSL_LOG(1, 4, "END", 0);
    return 0;
}

extern "C" TSC_API TSLProfileStatus SaveOneTSLProfile(void* /*context*/, TSLProfile* /*profile*/) {
    TSL_LOG(2, 1, "BEGIN", 0);
    TSL_LOG(2, 2, "END", 0);
    return -2177;
}
