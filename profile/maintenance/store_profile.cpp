// Storing a profile: SetTSLProfile and the store that readers run under their own lock.
//
// The document is loaded afresh inside the profile lock, changed in memory only, and written
// back with one atomic save at the very end; a failure at any step (or a crash of the
// process) leaves the previous file whole.
//
// When the group's registry key cannot be opened, the running-server test uses the default
// group id "200", the same id a key without a GroupId value gives.
#include "profile/maintenance/store_profile.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "profile/core/db_properties.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/profiles_document.h"
#include "profile/core/tasks.h"

namespace tsl {

namespace {

// XPath from the document root that selects every stored profile element; the store walks them to
// find the profile to replace and to compare data roots.
constexpr const char* kProfilesPath = "/KestrelSystemProfiles/KestrelSystemProfile";
// Every step of the store is logged under this name, so its site numbers read as steps of
// SetTSLProfileNoLock whichever helper does the logging.
constexpr const char* kStoreFunction = "SetTSLProfileNoLock";

// True when a NUL lies within the first size bytes of a fixed field, so later string calls on it
// stay inside the field; a field filled to its last byte without a NUL counts as unterminated.
bool Terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

// Puts a freshly built child (Locations, TSLDatabaseProperties, TSLTasks) into the profile:
// appended to a new profile; in an existing one it replaces the first child of that name and
// goes after all other children.
TSLProfileStatus AttachChild(const Node& profile, bool created, const char* name, const Node& fresh,
                             TSLProfileStatus getCode, TSLProfileStatus removeCode,
                             TSLProfileStatus appendCode, int site) {
    // An existing profile must already hold the child: one lacking it fails with getCode rather
    // than gaining one, while a new profile has no child to remove.
    if (!created) {
        NodeList list;
        HRESULT hr = profile.selectNodes(name, list);
        long length = 0;
        if (DomFailed(hr) || DomFailed(list.get_length(&length)) || length <= 0) {
            return StepFailed(kStoreFunction, site, "selectNodes failed", hr, getCode);
        }
        // Only the first match is removed; any further children of the same name stay in place.
        Node old = list.item(0);
        if (!old) {
            LogSite(1, kStoreFunction, site, "selectNodes failed", 0);
            return getCode;
        }
        hr = profile.removeChild(old);
        if (DomFailed(hr)) {
            return StepFailed(kStoreFunction, site + 1, "removeChild failed", hr, removeCode);
        }
    }
    // The append follows the removal, so the fresh child lands after all remaining children;
    // attached for Locations, TSLDatabaseProperties and TSLTasks in turn, these three end up last
    // in that order. Sites run site, site+1, site+2, e.g. 21, 22, 23 for Locations.
    HRESULT hr = profile.appendChild(fresh);
    if (DomFailed(hr)) {
        return StepFailed(kStoreFunction, site + 2, "appendChild failed", hr, appendCode);
    }
    return 0;
}

TSLProfileStatus StoreProfile(const std::string& path, TSLProfile* profile) {
    // The document: the file as it is now, or a new empty one that only the save writes.
    ProfilesDocument doc;
    // An existing file is parsed with its current profiles; otherwise a new empty document is
    // built in memory, and nothing reaches disk until the save at the end.
    if (CheckFileExistence(path.c_str())) {
        DocumentCodes codes{-2096, -2134, kFirstBodySite};
        TSLProfileStatus rc = OpenProfilesDocument(kStoreFunction, path, codes, doc);
        if (rc != 0) return rc;
    } else {
        TSLProfileStatus rc = CreateEmptyTSLProfileDoc(doc.document);
        if (rc != 0) {
            LogSite(1, kStoreFunction, 11, "CreateEmptyTSLProfileDoc failed", rc);
            return rc;
        }
        HRESULT hr = doc.document.get_documentElement(doc.root);
        if (DomFailed(hr) || !doc.root) {
            return StepFailed(kStoreFunction, 12, "get_documentElement failed", hr, -2134);
        }
    }
    const Document& document = doc.document;
    const Node& root = doc.root;

    char current[TSL_PROFILE_NAME_SIZE] = {0};
    uint32_t current_len = sizeof current;
    // A document without a CurrentProfile attribute counts as having no active profile, so only
    // ActiveRequested can then trigger the running-server test.
    if (GetStringAttribute(root, "CurrentProfile", current, &current_len) != 0) current[0] = '\0';

    // The active profile, or one about to become active, must not change under a running
    // database server.
    if ((strcasecmp(current, profile->Name) == 0 || profile->ActiveRequested == 1) &&
        IsTSLRunning() == 1) {
        LogSite(1, kStoreFunction, 13, "Not allowed while TSL is up", -2254);
        return -2254;
    }

    NodeList list;
    HRESULT hr = root.selectNodes(kProfilesPath, list);
    if (DomFailed(hr)) return StepFailed(kStoreFunction, 14, "selectNodes failed", hr, -2136);
    long count = 0;
    list.get_length(&count);
    Node target;
    // One pass does two jobs: it takes the first profile whose Name matches case-insensitively as
    // the target, and checks every other profile's data root against the record's. The target
    // itself is skipped by the continue, so re-storing a profile with its own data root does not
    // collide. Until the target is found, a profile whose Name cannot be read is skipped whole.
    for (long i = 0; i < count; ++i) {
        Node element = list.item(i);
        if (!element) continue;
        if (!target) {
            char name[TSL_PROFILE_NAME_SIZE];
            uint32_t name_len = sizeof name;
            if (GetStringAttributeFromNode(element, "./@Name", name, &name_len) != 0) continue;
            if (strcasecmp(name, profile->Name) == 0) {
                target = element;
                continue;
            }
        }
        // No two profiles may share a data root.
        char data_root[TSL_PROFILE_LOCATION_SIZE] = {0};
        // An unreadable or empty data root never counts as a duplicate; the comparison ignores
        // letter case, so "D:\Data" and "d:\data" collide.
        if (GetTSLDataRoot(element, data_root, sizeof data_root) == 0 && data_root[0] != '\0' &&
            strcasecmp(data_root, profile->TSLDataRoot) == 0) {
            LogSite(1, kStoreFunction, 15, "Duplicate data root", -2275);
            return -2275;
        }
    }

    // No name match means a new profile element, appended after all existing ones.
    const bool created = !target;
    Node element = target;
    // One timestamp, taken once and written as LastUpdate on a new or an existing profile alike.
    const int32_t now = ProfileTimeNow();
    if (created) {
        hr = document.createElement("KestrelSystemProfile", element);
        if (DomFailed(hr)) return StepFailed(kStoreFunction, 16, "createElement failed", hr, -2138);
        hr = element.setAttribute("Name", Variant(profile->Name));
        if (DomFailed(hr)) return StepFailed(kStoreFunction, 17, "setAttribute failed", hr, -2139);
        hr = element.setAttribute("LastUpdate", Variant(now));
        if (DomFailed(hr)) return StepFailed(kStoreFunction, 18, "setAttribute failed", hr, -2320);
        hr = root.appendChild(element);
        if (DomFailed(hr)) return StepFailed(kStoreFunction, 19, "appendChild failed", hr, -2140);
    } else {
        hr = element.setAttribute("LastUpdate", Variant(now));
        if (DomFailed(hr)) return StepFailed(kStoreFunction, 18, "setAttribute failed", hr, -2320);
    }

    // Locations, always all seven in this order.
    Node locations;
    // The Locations element is attached to the profile before its rows are added, so the rows land
    // in the element the document already holds.
    hr = document.createElement("Locations", locations);
    if (DomFailed(hr)) return StepFailed(kStoreFunction, 20, "createElement failed", hr, -2141);
    TSLProfileStatus rc =
        AttachChild(element, created, "Locations", locations, -2218, -2219, -2142, 21);
    if (rc != 0) return rc;
    struct LocationRow {
        const char* name;
        const char* value;
        TSLProfileStatus code;
    };
    const LocationRow rows[] = {
        {"TSLRepositoryData", profile->TSLRepositoryData, -2143},
        {"QwirlCompressedSource", profile->QwirlCompressedSource, -2144},
        {"VireoDataRoot", profile->VireoDataRoot, -2357},
        {"TSLGroupFolder", profile->TSLGroupFolder, -2146},
        {"TSLDataRoot", profile->TSLDataRoot, -2147},
        {"TSLHistorianDataRoot", profile->TSLHistorianDataRoot, -2148},
        {"TSLHistoryShare", profile->TSLHistoryShare, -2352},
    };
    char group_folder[TSL_PROFILE_LOCATION_SIZE] = {0};
    // Each row gets its own log site, 24 for TSLRepositoryData up to 30 for TSLHistoryShare,
    // leaving 31 for the next step.
    int site = 24;
    for (const LocationRow& row : rows) {
        Node location;
        hr = CreateOneLocationNode("Name", row.name, "Value", row.value, document, locations,
                                   &location);
        if (DomFailed(hr)) {
            return StepFailed(kStoreFunction, site, "CreateOneLocationNode failed", hr, row.code);
        }
        // The code -2146 marks the TSLGroupFolder row; its value is read back from the created
        // node and later handed to every task, or left empty when the attribute cannot be read.
        if (row.code == -2146) {
            uint32_t len = sizeof group_folder;
            if (GetStringAttribute(location, "Value", group_folder, &len) != 0)
                group_folder[0] = '\0';
        }
        ++site;
    }

    Node properties;
    hr = document.createElement("TSLDatabaseProperties", properties);
    if (DomFailed(hr)) return StepFailed(kStoreFunction, 31, "createElement failed", hr, -2149);
    rc =
        AttachChild(element, created, "TSLDatabaseProperties", properties, -2220, -2221, -2149, 32);
    if (rc != 0) return rc;
    // Fills the freshly attached, empty TSLDatabaseProperties element from the record's
    // DBProperties.
    rc = CreateAllDBProperties2(&profile->DBProperties, document, properties);
    if (rc != 0) {
        LogSite(1, kStoreFunction, 35, "CreateAllDBProperties2 failed", rc);
        return rc;
    }

    Node tasks;
    hr = document.createElement("TSLTasks", tasks);
    if (DomFailed(hr)) return StepFailed(kStoreFunction, 36, "createElement failed", hr, -2150);
    rc = AttachChild(element, created, "TSLTasks", tasks, -2222, -2223, -2150, 37);
    if (rc != 0) return rc;
    // A null Tasks array writes no tasks; otherwise tasks are written in array order, and the
    // first failing one ends the store without a save.
    for (int32_t i = 0; profile->Tasks != nullptr && i < profile->TaskCount; ++i) {
        // The first argument tells CreateOneTask whether the profile element is new (1) or
        // existing (0).
        rc = CreateOneTask(created ? 1 : 0, group_folder, &profile->Tasks[i], document, tasks);
        if (rc != 0) {
            LogSite(1, kStoreFunction, 40, "CreateOneTask failed", rc);
            return rc;
        }
    }

    // CurrentProfile changes only when activation is requested; a store without it leaves the
    // active profile as it was, even when that is another profile.
    if (profile->ActiveRequested == 1) {
        hr = root.setAttribute("CurrentProfile", Variant(profile->Name));
        if (DomFailed(hr)) return StepFailed(kStoreFunction, 41, "setAttribute failed", hr, -2152);
    }

    // Directories are made before the save, so a failure here returns before the file is written.
    rc = CreateAllDirectoriesForTSLProfile(profile);
    if (rc != 0) {
        LogSite(1, kStoreFunction, 42, "CreateAllDirectoriesForTSLProfile failed", rc);
        return rc;
    }

    // The only write of the file; every earlier return leaves it as it was.
    hr = SaveProfilesDocument(document, path);
    if (DomFailed(hr)) return StepFailed(kStoreFunction, 43, "save failed", hr, -2151);
    return 0;
}

}  // namespace

// Scans up to the terminating NUL, so text must be terminated; empty text holds no control
// character. The cast keeps bytes of 0x80 and above non-negative for IsControlCharacter.
bool HasControlCharacter(const char* text) {
    for (const char* c = text; *c != '\0'; ++c)
        if (IsControlCharacter(static_cast<unsigned char>(*c))) return true;
    return false;
}

TSLProfileStatus ValidateOneTSLProfile(TSLProfile* profile) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (profile == nullptr) {
        TSL_LOG(1, 2, "Invalid Pointers", 0);
        return -2000;
    }
    // Termination is checked before any string call on the name, so the later scans and
    // comparisons stay inside the field.
    if (!Terminated(profile->Name, sizeof profile->Name) || profile->Name[0] == '\0') {
        TSL_LOG(1, 3, "Invalid Profile Name", 0);
        return -2224;
    }
    // A name with a control character is not empty: it is a name that cannot be set.
    if (HasControlCharacter(profile->Name)) {
        TSL_LOG(1, 3, "Invalid Profile Name: control character", 0);
        return -2139;
    }
    // The share is derived only from a terminated historian root, e.g. "D:\Hist" gives
    // "D:\Hist\arcs", 12 characters needing 13 bytes of the field.
    if (profile->TSLHistoryShare[0] == '\0' &&
        Terminated(profile->TSLHistorianDataRoot, sizeof profile->TSLHistorianDataRoot)) {
        // A derived share that does not fit its field is not written; the location then
        // counts as empty below.
        const std::string share = std::string(profile->TSLHistorianDataRoot) + "\\arcs";
        if (share.size() < sizeof profile->TSLHistoryShare)
            std::memcpy(profile->TSLHistoryShare, share.c_str(), share.size() + 1);
    }
    // Each location is checked against TSL_PROFILE_LOCATION_SIZE; the first empty or unterminated
    // one, in this order, gives -2225.
    const char* const locations[] = {profile->TSLDataRoot,           profile->TSLRepositoryData,
                                     profile->QwirlCompressedSource, profile->VireoDataRoot,
                                     profile->TSLGroupFolder,        profile->TSLHistorianDataRoot,
                                     profile->TSLHistoryShare};
    for (const char* location : locations) {
        if (!Terminated(location, TSL_PROFILE_LOCATION_SIZE) || location[0] == '\0') {
            TSL_LOG(1, 4, "Invalid Locations", 0);
            return -2225;
        }
    }
    // Checks run name, locations, tasks, access list, and the first failure is returned; a
    // negative count fails the same as zero.
    if (profile->TaskCount <= 0 || profile->Tasks == nullptr) {
        TSL_LOG(1, 5, "Invalid Tasks List", profile->TaskCount);
        return -2227;
    }
    // An access list shorter than 8 bytes would be stored, but the profile could never be
    // read back.
    const TSLDatabaseACL& acl = profile->DBProperties.ACL;
    // A null access list or a length of 0 means no access list and passes; only lengths 1 to 7
    // fail.
    if (acl.ACLBytes != nullptr && acl.ACLLength > 0 && acl.ACLLength < 8) {
        TSL_LOG(1, 6, "Invalid database security", static_cast<int>(acl.ACLLength));
        return -2230;
    }
    TSL_LOG(2, 7, "END", 0);
    return 0;
}

TSLProfileStatus SetTSLProfileNoLock(const char* documentPath, TSLProfile* profile) {
    TSL_LOG(1, 1, "BEGIN", 0);
    // Either pointer being null gives -2028, logged as BEGIN, FAILED and END like any other failed
    // store.
    if (documentPath == nullptr || profile == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        TSL_LOG(1, kFailedSite, "FAILED", -2028);
        TSL_LOG(1, kEndSite, "END", 0);
        return -2028;
    }
    TSLProfileStatus status;
    // Anything thrown while building the path string or storing becomes -2098, so no exception
    // leaves this function.
    try {
        status = StoreProfile(documentPath, profile);
    } catch (...) {
        TSL_LOG(1, kCatchSite, "CATCH", 0);
        status = -2098;
    }
    if (status != 0) TSL_LOG(1, kFailedSite, "FAILED", status);
    TSL_LOG(1, kEndSite, "END", 0);
    return status;
}

// With a group id of "200", atoi gives 200 and the name is
// "Global\Tessel_200/Database/DatabaseSharedMemory"; atoi also drops leading zeros, so "0200"
// names the same mapping.
std::string DatabaseServerMarkerName() {
    char id[32] = "200";
    GetTSLGroupId(id);
    char name[256];
    std::snprintf(name, sizeof name, "Global\\Tessel_%ld/Database/%s",
                  static_cast<long>(std::atoi(id)), "DatabaseSharedMemory");
    return name;
}

// The mapping is opened only to test that it exists; reset closes it at once, so this test keeps
// no reference to the server's mapping. A successful Open means running (1); any failure, a
// missing mapping included, means 0.
int32_t IsTSLRunning() {
    TSL_LOG(2, 1, "BEGIN", 0);
    std::unique_ptr<host::NamedMapping> marker;
    const int32_t running =
        host::NamedMapping::Open(DatabaseServerMarkerName(), marker) == ERROR_SUCCESS ? 1 : 0;
    marker.reset();
    TSL_LOG(2, 2, "END", running);
    return running;
}

TSLProfileStatus GetTSLGroupId(char* groupId) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (groupId == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2252;
    }
    char version[32] = {0};
    // An unreadable version falls back to "17.0" and an unknown group to "group200", so the key
    // path then ends in "\17.0\group200".
    if (GetTSLProfileTSLVersion(version) != 0) std::snprintf(version, sizeof version, "17.0");
    std::string group;
    LookupGroupName(version, group);
    if (group.empty()) group = "group200";
    const std::string key_name =
        std::string("SOFTWARE\\Norvane\\Tessel\\") + version + "\\" + group;
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        TSL_LOG(1, 3, "RegOpenKeyEx failed", -2253);
        return -2253;
    }
    char value[32] = {0};
    // A cb of 31 leaves the 32nd byte for the terminator; the returned size places the terminator,
    // capped at 31, e.g. when cb comes back as 4, value[4] is cleared.
    DWORD cb = 31;
    DWORD type = 0;
    if (host::RegQueryValueEx(key, "GroupId", &type, reinterpret_cast<uint8_t*>(value), &cb) ==
        ERROR_SUCCESS) {
        value[cb < 31 ? cb : 31] = '\0';
        std::memcpy(groupId, value, std::strlen(value) + 1);
    } else {
        // A key without a readable GroupId value yields "200" with its NUL, 4 bytes.
        std::memcpy(groupId, "200", 4);
    }
    // The key is closed on both branches before returning 0.
    host::RegCloseKey(key);
    TSL_LOG(2, 4, "END", 0);
    return 0;
}

}  // namespace tsl

using namespace tsl;

extern "C" TSC_API TSLProfileStatus SetTSLProfile(TSLProfile* profile) {
    // Validation runs before the frame, outside the lock, so a bad record is rejected without
    // touching the file; the BEGIN, failure and END lines are logged here by hand.
    TSLProfileStatus rc = ValidateOneTSLProfile(profile);
    if (rc != 0) {
        TSL_LOG(1, 1, "BEGIN", 0);
        TSL_LOG(1, kFirstBodySite, "ValidateOneTSLProfile failed", rc);
        TSL_LOG(1, kEndSite, "END", 0);
        return rc;
    }
    const FrameSpec frame{"SetTSLProfile", kHolderSetTSLProfile, -2098, true, -2000, true, 1};
    // The lambda receives the document path from RunProfileFrame and stores the caller's record;
    // ValidateOneTSLProfile may already have written a derived TSLHistoryShare into it.
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        return SetTSLProfileNoLock(path.c_str(), profile);
    });
}

extern "C" TSC_API int32_t CanIUpdateActiveTSLProfile(void) {
    TSL_LOG(1, 1, "BEGIN", 0);
    // Inverts IsTSLRunning: 1 when the server's marker is absent and the active profile may
    // change, 0 while it is present.
    const int32_t can = IsTSLRunning() == 1 ? 0 : 1;
    TSL_LOG(1, 2, "END", can);
    return can;
}
