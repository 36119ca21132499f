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
    if (local.empty() || local.size() >= *length) return 0;
    std::memcpy(path, local.c_str(), local.size() + 1);
    *length = static_cast<uint32_t>(local.size());
    return 1;
}

TSLProfileStatus CreateInitialActiveProfile(Document& document) {
    TSL_LOG(1, 1, "BEGIN", 0);
    std::string version, group;
    TSLProfileStatus rc = VersionAndGroup(version, group);
    if (rc != 0) {
        TSL_LOG(1, 2, "GetTSLProfileTSLVersionAndGroupName failed", rc);
        return rc;
    }
    const int number = GroupNumberFromName(group);
    TSLProfileStatus status = 0;
    try {
        rc = CreateEmptyTSLProfileDoc(document);
        if (rc != 0) {
            TSL_LOG(1, 3, "CreateEmptyTSLProfileDoc failed", rc);
            return rc;
        }
        Node root;
        HRESULT hr = document.get_documentElement(root);
        if (DomFailed(hr) || !root) {
            TSL_LOG(1, 4, "get_documentElement failed", hr);
            return -2181;
        }
        hr = root.setAttribute("CurrentProfile", Variant("TSLProfile1"));
        if (DomFailed(hr)) {
            TSL_LOG(1, 5, "setAttribute failed", hr);
            return -2180;
        }
        Node profile;
        hr = document.createElement("KestrelSystemProfile", profile);
        if (DomFailed(hr)) {
            TSL_LOG(1, 6, "createElement failed", hr);
            return -2182;
        }
        hr = profile.setAttribute("Name", Variant("TSLProfile1"));
        if (DomFailed(hr)) {
            TSL_LOG(1, 7, "setAttribute failed", hr);
            return -2183;
        }
        hr = profile.setAttribute("LastUpdate", Variant(ProfileTimeNow()));
        if (DomFailed(hr)) {
            TSL_LOG(1, 8, "setAttribute failed", hr);
            return -2316;
        }
        hr = root.appendChild(profile);
        if (DomFailed(hr)) {
            TSL_LOG(1, 9, "appendChild failed", hr);
            return -2184;
        }
        Node locations;
        hr = document.createElement("Locations", locations);
        if (DomFailed(hr)) {
            TSL_LOG(1, 10, "createElement failed", hr);
            return -2185;
        }
        hr = profile.appendChild(locations);
        if (DomFailed(hr)) {
            TSL_LOG(1, 11, "appendChild failed", hr);
            return -2186;
        }

        char data_root[2048] = {0};
        uint32_t data_len = 2047;
        rc = GetTSLDataRootDirectory(1, data_root, &data_len);
        if (rc != 0) {
            TSL_LOG(1, 12, "GetTSLDataRootDirectory failed", rc);
            return rc;
        }
        char root_dir[2048] = {0};
        uint32_t root_len = sizeof root_dir;
        rc = GetNorvaneRootDirectory(root_dir, &root_len);
        if (rc != 0) {
            TSL_LOG(1, 13, "GetNorvaneRootDirectory failed", rc);
            return rc;
        }
        // The interface server is a 32-bit installation: its root when known, else the
        // installation root found above.
        char root32[2048] = {0};
        uint32_t root32_len = sizeof root32;
        const char* vireo_base =
            GetNorvaneRootDirectory32Bit(root32, &root32_len) == 0 ? root32 : root_dir;

        const std::string d = data_root;
        char share_name[64];
        char shared[2048];
        uint32_t shared_len;

        std::snprintf(share_name, sizeof share_name, "TSLg%d", number);
        std::memset(shared, 0, sizeof shared);
        shared_len = sizeof shared;
        const std::string group_folder = GetSharePath(nullptr, share_name, shared, &shared_len)
                                             ? std::string(shared)
                                             : d + "\\tsdb\\" + group;
        std::snprintf(share_name, sizeof share_name, "TSLg%dHis", number);
        std::memset(shared, 0, sizeof shared);
        shared_len = sizeof shared;
        const std::string history_share = GetSharePath(nullptr, share_name, shared, &shared_len)
                                              ? std::string(shared)
                                              : d + "\\tsc\\tsh\\arcs";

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
            hr = CreateOneLocationNode("Name", row.name, "Value", row.value.c_str(), document,
                                       locations, nullptr);
            if (DomFailed(hr)) {
                TSL_LOG(1, site, row.label, hr);
                return row.code;
            }
            ++site;
        }

        Node properties;
        hr = document.createElement("TSLDatabaseProperties", properties);
        if (DomFailed(hr)) {
            TSL_LOG(1, 21, "createElement failed", hr);
            return -2193;
        }
        hr = profile.appendChild(properties);
        if (DomFailed(hr)) {
            TSL_LOG(1, 22, "appendChild failed", hr);
            return -2194;
        }
        rc = AddRegistryDatabaseProperties(document, properties);
        if (rc != 0) {
            TSL_LOG(1, 23, "CreateAllDBProperties failed", rc);
            return -2193;
        }
        Node tasks;
        hr = document.createElement("TSLTasks", tasks);
        if (DomFailed(hr)) {
            TSL_LOG(1, 24, "createElement failed", hr);
            return -2195;
        }
        hr = profile.appendChild(tasks);
        if (DomFailed(hr)) {
            TSL_LOG(1, 25, "appendChild failed", hr);
            return -2196;
        }
        RegistryTasksResult written = AddRegistryTasks(0, nullptr, document, tasks);
        if (written.step == RegistryTasksStep::kList) {
            TSL_LOG(1, 26, "GetAllTasksFromReg failed", written.status);
            return -2197;
        }
        if (written.step == RegistryTasksStep::kAlloc) {
            TSL_LOG(1, 27, "malloc failed", 0);
            return -2198;
        }
        if (written.failed_tasks != 0) {
            TSL_LOG(1, 28, "tasks left out", written.failed_tasks);
        }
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
    if (DomFailed(hr)) {
        LogSite(1, function, site + 1, "save failed", static_cast<int>(hr));
        return saveFailure;
    }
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
