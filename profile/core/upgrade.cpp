// Conversion of a version-1 profiles document into the current format.
//
// A version-1 document (<TSLSystemProfiles Version="1" CurrentProfile="..."> with
// <TSLSystemProfile Name="..."> children holding one element per location, the path in its
// Value) becomes a fresh version-2 document in which every profile gets its seven locations,
// the registry's database properties and the registered tasks. The new document replaces
// the file with one atomic save; nothing is written before that, so a failure leaves the
// version-1 file as it was and the next operation tries again.
//
// Choices where the format leaves room:
// - A profile without a usable TSLHistoryShare element is converted without that location;
//   readers derive the history share from the historian data root. Any of the other five
//   copied locations missing abandons the rest of that profile (what was appended stays).
// - Per-profile failures (the group-folder read, the database properties, the task list, a
//   task that cannot be written) do not fail the upgrade once the converted file is saved:
//   the result is 0, since the next operation would see version 2 anyway and a one-time
//   failure would only confuse its caller. They are logged at level 1.
// - A task element left incomplete by a failed write is removed again, so the converted
//   profile never carries a task that cannot be read back.
// - The installation's 32-bit root (for the VireoDataRoot location) is looked up only when a
//   version-1 document is actually converted, so that an installation without that root can
//   still use its version-2 document.
#include "profile/core/upgrade.h"

#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/profiles_file.h"
#include "profile/core/registry_parts.h"

namespace tsl {
namespace {

// Converts one version-1 profile element. False when the profile was abandoned part way.
bool ConvertOneProfile(const Node& old_profile, const Document& doc, const Node& new_root,
                       const std::string& vireo_root, const std::string& current) {
    Node name_attr;
    if (DomFailed(old_profile.selectSingleNode("./@Name", name_attr)) || !name_attr) return false;
    Variant name_value;
    if (DomFailed(name_attr.get_nodeValue(name_value))) return false;
    name_value.ChangeType(host::dom::VT_BSTR);
    const std::string name = name_value.bstrVal();

    Node profile;
    if (DomFailed(doc.createElement("KestrelSystemProfile", profile))) return false;
    HRESULT hr_name = profile.setAttribute("Name", Variant(name));
    HRESULT hr_time = profile.setAttribute("LastUpdate", Variant(ProfileTimeNow()));
    if (FAILED(hr_name) || FAILED(hr_time)) return false;
    if (DomFailed(new_root.appendChild(profile))) return false;

    Node locations;
    if (DomFailed(doc.createElement("Locations", locations))) return false;
    if (DomFailed(profile.appendChild(locations))) return false;

    auto copy_location = [&](const char* element_name, Node* made) -> bool {
        std::string path = std::string("./") + element_name;
        Node location;
        if (DomFailed(UpgradeOneLocationNode(path.c_str(), "Name", element_name, "Value", doc,
                                             old_profile, &location))) {
            return false;
        }
        if (made != nullptr) *made = location;
        return !DomFailed(locations.appendChild(location));
    };

    if (!copy_location("TSLRepositoryData", nullptr)) return false;
    if (!copy_location("QwirlCompressedSource", nullptr)) return false;
    if (DomFailed(CreateOneLocationNode("Name", "VireoDataRoot", "Value",
                                        (vireo_root + "\\Vireo").c_str(), doc, locations,
                                        nullptr))) {
        return false;
    }
    Node group_location;
    if (!copy_location("TSLGroupFolder", &group_location)) return false;
    char group_folder[1024] = {0};
    uint32_t group_len = sizeof group_folder;
    bool ok = true;
    if (GetStringAttribute(group_location, "Value", group_folder, &group_len) != 0) {
        group_folder[0] = '\0';
        ok = false;
    }
    if (!copy_location("TSLDataRoot", nullptr)) return false;
    if (!copy_location("TSLHistorianDataRoot", nullptr)) return false;
    copy_location("TSLHistoryShare", nullptr);  // optional, see the notes above

    Node properties;
    if (DomFailed(doc.createElement("TSLDatabaseProperties", properties))) return false;
    if (DomFailed(profile.appendChild(properties))) return false;
    if (AddRegistryDatabaseProperties(doc, properties) != 0) return false;

    Node tasks;
    if (DomFailed(doc.createElement("TSLTasks", tasks))) return false;
    if (DomFailed(profile.appendChild(tasks))) return false;

    // The active profile keeps the registered clock task as it is; every other profile has
    // the clock task's snapshot argument pointed into its own group folder (when it names
    // one: an empty folder would point the snapshot at the root of no drive).
    const bool active = strcasecmp(name.c_str(), current.c_str()) == 0;
    const bool fix = !active && group_folder[0] != '\0';
    RegistryTasksResult written =
        AddRegistryTasks(fix ? 1 : 0, fix ? group_folder : nullptr, doc, tasks);
    if (written.step != RegistryTasksStep::kDone || written.failed_tasks != 0) ok = false;
    return ok;
}

}  // namespace

HRESULT UpgradeOneLocationNode(const char* path, const char* nameAttribute, const char* nameValue,
                               const char* valueAttribute, const Document& document,
                               const Node& oldProfile, Node* location) {
    TSL_LOG(2, 1, "BEGIN", 0);
    Node element;
    HRESULT hr = oldProfile.selectSingleNode(path, element);
    if (DomFailed(hr) || !element) {
        return TSL_FAIL(2, "Failed to get location", hr, DomFailed(hr) ? hr : S_FALSE);
    }
    Node value_attr;
    hr = element.selectSingleNode("./@Value", value_attr);
    if (DomFailed(hr) || !value_attr) {
        return TSL_FAIL(3, "Failed to get location", hr, DomFailed(hr) ? hr : S_FALSE);
    }
    Variant value;
    hr = value_attr.get_nodeValue(value);
    if (DomFailed(hr)) return TSL_FAIL(4, "Failed to get location", hr, hr);
    value.ChangeType(host::dom::VT_BSTR);
    Node made;
    hr = document.createElement("Location", made);
    if (DomFailed(hr) || !made) {
        return TSL_FAIL(5, "Failed to create location", hr, DomFailed(hr) ? hr : E_FAIL);
    }
    hr = made.setAttribute(nameAttribute, Variant(nameValue));
    if (!DomFailed(hr)) hr = made.setAttribute(valueAttribute, value);
    if (DomFailed(hr)) return TSL_FAIL(6, "Failed to create location", hr, hr);
    if (location != nullptr) *location = made;
    TSL_LOG(2, 7, "END", 0);
    return hr;
}

TSLProfileStatus UpgradeXMLFromV1ToV2(const char* documentPath) {
    return UpgradeXMLFromV1ToV2(documentPath, nullptr);
}

TSLProfileStatus UpgradeXMLFromV1ToV2(const char* documentPath, Document* current) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (documentPath == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2052;
    }
    std::string version, group;
    TSLProfileStatus rc = VersionAndGroup(version, group);
    if (rc != 0) {
        TSL_LOG(1, 3, "GetTSLProfileTSLVersionAndGroupName failed", rc);
        return rc;
    }
    TSLProfileStatus status = 0;
    try {
        Document old_doc;
        rc = InitXMLDomDoc(old_doc);
        if (rc != 0 || !old_doc) {
            TSL_LOG(1, 5, "InitXMLDomDoc failed", rc);
            return rc != 0 ? rc : -2001;
        }
        // Read only: the conversion builds a new document. A version-2 document is the one
        // kept for the process while its file stays the same.
        bool loaded = false;
        HRESULT hr = LoadSharedProfilesDocument(documentPath, old_doc, &loaded);
        if (DomFailed(hr) || !loaded) {
            TSL_LOG(1, 6, "load failed", hr);
            if (!old_doc.parseError().empty()) TSL_LOG(1, 6, old_doc.parseError().c_str(), 0);
            return -2056;
        }
        Node old_root;
        hr = old_doc.get_documentElement(old_root);
        if (DomFailed(hr) || !old_root) return TSL_FAIL(7, "get_documentElement failed", hr, -2057);
        Variant version_value;
        hr = old_root.getAttribute("Version", version_value);
        if (DomFailed(hr)) return TSL_FAIL(8, "getAttribute failed", hr, -2058);
        version_value.ChangeType(host::dom::VT_I4);  // not a number: the catch below
        if (version_value.lVal() != 1) {
            TSL_LOG(2, 9, "wrong version", version_value.lVal());
            if (current != nullptr) *current = old_doc;
            return -2110;
        }

        char root32[2048] = {0};
        uint32_t root32_len = sizeof root32;
        int root_rc = GetNorvaneRootDirectory32Bit(root32, &root32_len);
        if (root_rc != 0) {
            TSL_LOG(1, 4, "GetNorvaneRootDirectory32Bit failed", root_rc);
            return root_rc;
        }

        Document new_doc;
        rc = CreateEmptyTSLProfileDoc(new_doc);
        if (rc != 0) {
            TSL_LOG(1, 10, "CreateEmptyTSLProfileDoc failed", rc);
            return rc;
        }
        Node new_root;
        hr = new_doc.get_documentElement(new_root);
        if (DomFailed(hr) || !new_root) {
            return TSL_FAIL(11, "get_documentElement failed", hr, -2057);
        }
        Variant current;
        hr = old_root.getAttribute("CurrentProfile", current);
        if (DomFailed(hr)) return TSL_FAIL(12, "getAttribute failed", hr, -2069);
        current.ChangeType(host::dom::VT_BSTR);
        hr = new_root.setAttribute("CurrentProfile", current);
        if (DomFailed(hr)) return TSL_FAIL(13, "setAttribute failed", hr, -2070);
        host::dom::NodeList old_profiles;
        hr = old_root.selectNodes("/TSLSystemProfiles/TSLSystemProfile", old_profiles);
        if (DomFailed(hr)) return TSL_FAIL(14, "selectNodes failed", hr, -2071);
        long count = 0;
        hr = old_profiles.get_length(&count);
        if (DomFailed(hr)) return TSL_FAIL(15, "get_length failed", hr, -2072);
        for (long i = 0; i < count; ++i) {
            Node old_profile = old_profiles.item(i);
            if (!old_profile) continue;
            if (!ConvertOneProfile(old_profile, new_doc, new_root, root32, current.bstrVal())) {
                TSL_LOG(1, 16, "profile not fully converted", static_cast<int>(i));
            }
        }
        hr = SaveProfilesDocument(new_doc, documentPath);
        if (DomFailed(hr)) return TSL_FAIL(17, "save failed", hr, -2059);
    } catch (...) {
        TSL_LOG(1, 18, "CATCH", 0);
        status = -2065;
    }
    TSL_LOG(2, 19, "END", 0);
    return status;
}

}  // namespace tsl
