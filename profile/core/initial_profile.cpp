// The initial profiles document.
//
// Task failures: a registered task that cannot be written is logged and left out (its
// incomplete element removed); the document is still built and the operation succeeds. A
// single broken task registration must not keep a machine from ever getting its profiles
// document, and the task list can be refreshed from the registry later (capture). Failing
// to read the task list at all is still a failure (-2197), as is running out of memory.
#include "profile/core/initial_profile.h"

#include <cstdio>
#include <cstring>

#include "platform/shell.h"
#include "platform/text_out.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/profiles_document.h"
#include "profile/core/registry_parts.h"

namespace tsl {

int GroupNumberFromName(const std::string& group) {
    int number = 0;
    if (std::sscanf(group.c_str(), "group%d", &number) != 1 || number == 0) number = 200;
    return number;
}

int GetSharePath(const char* server, const char* share, char* path, uint32_t* length) {
    if (server != nullptr || share == nullptr || path == nullptr || length == nullptr) return 0;
    std::string local;
    if (host::NetShareGetPath(share, local) != ERROR_SUCCESS) return 0;
    return !local.empty() && host::CopyOut(local, path, length) ? 1 : 0;
}

namespace {

// The steps below log under the name of the operation they belong to.
constexpr const char* kFunction = "CreateInitialActiveProfile";

TSLProfileStatus Failed(int site, const char* message, int code, TSLProfileStatus result) {
    return StepFailed(kFunction, site, message, code, result);
}

// The document element naming the active profile, and the profile's element with its empty
// Locations element.
TSLProfileStatus AddProfileElement(Document& document, Node& profile, Node& locations) {
    TSLProfileStatus rc = CreateEmptyTSLProfileDoc(document);
    if (rc != 0) return Failed(3, "CreateEmptyTSLProfileDoc failed", rc, rc);
    Node root;
    HRESULT hr = document.get_documentElement(root);
    if (DomFailed(hr) || !root) return Failed(4, "get_documentElement failed", hr, -2181);
    hr = root.setAttribute("CurrentProfile", Variant("TSLProfile1"));
    if (DomFailed(hr)) return Failed(5, "setAttribute failed", hr, -2180);
    hr = document.createElement("KestrelSystemProfile", profile);
    if (DomFailed(hr)) return Failed(6, "createElement failed", hr, -2182);
    hr = profile.setAttribute("Name", Variant("TSLProfile1"));
    if (DomFailed(hr)) return Failed(7, "setAttribute failed", hr, -2183);
    hr = profile.setAttribute("LastUpdate", Variant(ProfileTimeNow()));
    if (DomFailed(hr)) return Failed(8, "setAttribute failed", hr, -2316);
    hr = root.appendChild(profile);
    if (DomFailed(hr)) return Failed(9, "appendChild failed", hr, -2184);
    hr = document.createElement("Locations", locations);
    if (DomFailed(hr)) return Failed(10, "createElement failed", hr, -2185);
    hr = profile.appendChild(locations);
    if (DomFailed(hr)) return Failed(11, "appendChild failed", hr, -2186);
    return 0;
}

// The local path of the machine's share "TSLg<number><suffix>", or `fallback` without one.
std::string ShareOr(int number, const char* suffix, const std::string& fallback) {
    char share_name[64];
    std::snprintf(share_name, sizeof share_name, "TSLg%d%s", number, suffix);
    char shared[2048] = {0};
    uint32_t shared_len = sizeof shared;
    return GetSharePath(nullptr, share_name, shared, &shared_len) ? std::string(shared) : fallback;
}

// The seven locations, derived from the installation's data root, its roots and the group's
// shares.
TSLProfileStatus AddInitialLocations(Document& document, const Node& locations,
                                     const std::string& group, int number) {
    char data_root[2048] = {0};
    uint32_t data_len = 2047;
    TSLProfileStatus rc = GetTSLDataRootDirectory(1, data_root, &data_len);
    if (rc != 0) return Failed(12, "GetTSLDataRootDirectory failed", rc, rc);
    char root_dir[2048] = {0};
    uint32_t root_len = sizeof root_dir;
    rc = GetNorvaneRootDirectory(root_dir, &root_len);
    if (rc != 0) return Failed(13, "GetNorvaneRootDirectory failed", rc, rc);
    // The interface server is a 32-bit installation: its root when known, else the
    // installation root found above.
    char root32[2048] = {0};
    uint32_t root32_len = sizeof root32;
    const char* vireo_base =
        GetNorvaneRootDirectory32Bit(root32, &root32_len) == 0 ? root32 : root_dir;

    const std::string d = data_root;
    const std::string group_folder = ShareOr(number, "", d + "\\tsdb\\" + group);
    const std::string history_share = ShareOr(number, "His", d + "\\tsc\\tsh\\arcs");

    struct LocationRow {
        const char* name;
        std::string value;
        const char* label;
        TSLProfileStatus code;
    };
    const LocationRow rows[] = {
        {"TSLRepositoryData", d + "\\tsc\\tsh\\dat", "Repository", -2187},
        {"QwirlCompressedSource", d + "\\tsdb\\" + group + "\\sql", "Qwirl Compressed Source",
         -2188},
        {"VireoDataRoot", std::string(vireo_base) + "\\Vireo", "Vireo Data Root", -2356},
        {"TSLGroupFolder", group_folder, "TSL Group Folder", -2190},
        {"TSLDataRoot", d, "TSL Data Root", -2191},
        {"TSLHistorianDataRoot", d + "\\tsc\\tsh", "Historian Data Root", -2192},
        {"TSLHistoryShare", history_share, "Historian Data Root", -2353},
    };
    int site = 14;
    for (const LocationRow& row : rows) {
        HRESULT hr = CreateOneLocationNode("Name", row.name, "Value", row.value.c_str(), document,
                                           locations, nullptr);
        if (DomFailed(hr)) return Failed(site, row.label, hr, row.code);
        ++site;
    }
    return 0;
}

// The database properties and the tasks, both from the registry. A task that cannot be
// written is left out (logged); failing to read the task list is a failure.
TSLProfileStatus AddInitialPropertiesAndTasks(Document& document, const Node& profile) {
    Node properties;
    HRESULT hr = document.createElement("TSLDatabaseProperties", properties);
    if (DomFailed(hr)) return Failed(21, "createElement failed", hr, -2193);
    hr = profile.appendChild(properties);
    if (DomFailed(hr)) return Failed(22, "appendChild failed", hr, -2194);
    TSLProfileStatus rc = AddRegistryDatabaseProperties(document, properties);
    if (rc != 0) return Failed(23, "CreateAllDBProperties failed", rc, -2193);
    Node tasks;
    hr = document.createElement("TSLTasks", tasks);
    if (DomFailed(hr)) return Failed(24, "createElement failed", hr, -2195);
    hr = profile.appendChild(tasks);
    if (DomFailed(hr)) return Failed(25, "appendChild failed", hr, -2196);
    RegistryTasksResult written = AddRegistryTasks(0, nullptr, document, tasks);
    if (written.step == RegistryTasksStep::kList) {
        return Failed(26, "GetAllTasksFromReg failed", written.status, -2197);
    }
    if (written.step == RegistryTasksStep::kAlloc) return Failed(27, "malloc failed", 0, -2198);
    if (written.failed_tasks != 0) {
        LogSite(1, kFunction, 28, "tasks left out", written.failed_tasks);
    }
    return 0;
}

}  // namespace

TSLProfileStatus CreateInitialActiveProfile(Document& document) {
    TSL_LOG(1, 1, "BEGIN", 0);
    std::string version, group;
    TSLProfileStatus rc = VersionAndGroup(version, group);
    if (rc != 0) return TSL_FAIL(2, "GetTSLProfileTSLVersionAndGroupName failed", rc, rc);
    const int number = GroupNumberFromName(group);
    TSLProfileStatus status = 0;
    try {
        Node profile;
        Node locations;
        rc = AddProfileElement(document, profile, locations);
        if (rc != 0) return rc;
        rc = AddInitialLocations(document, locations, group, number);
        if (rc != 0) return rc;
        rc = AddInitialPropertiesAndTasks(document, profile);
        if (rc != 0) return rc;
    } catch (...) {
        TSL_LOG(1, 29, "CATCH", 0);
        status = -2179;
    }
    TSL_LOG(1, 30, "END", 0);
    return status;
}

TSLProfileStatus CreateInitialProfilesFile(const char* function, const std::string& path,
                                           TSLProfileStatus saveFailure, int site) {
    Document document;
    TSLProfileStatus rc = CreateInitialActiveProfile(document);
    if (rc != 0) {
        LogSite(1, function, site, "CreateInitialActiveProfile failed", rc);
        return rc;
    }
    HRESULT hr = SaveProfilesDocument(document, path);
    if (DomFailed(hr)) return StepFailed(function, site + 1, "save failed", hr, saveFailure);
    return 0;
}

TSLProfileStatus OpenOrCreateProfilesDocument(const char* function, const std::string& path,
                                              TSLProfileStatus saveFailure,
                                              const DocumentCodes& codes, ProfilesDocument& doc) {
    if (!ProfilesDocumentExists(path)) {
        TSLProfileStatus rc = CreateInitialProfilesFile(function, path, saveFailure,
                                                        codes.first_site + kDocumentSites);
        if (rc != 0) return rc;
        return LoadProfilesDocument(function, path, codes, doc);
    }
    return OpenProfilesDocument(function, path, codes, doc);
}

}  // namespace tsl
