// Capturing the registry into the active profile: its history share and group folder from the
// arguments, its database properties and its tasks from the registry, in one locked pass.
// The document is changed in memory and written with one atomic save at the end; every
// failure leaves the file as it was.
#include <strings.h>

#include <string>

#include "profile/core/db_properties.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/profiles_document.h"
#include "profile/core/registry_parts.h"

namespace tsl {
namespace {

// Log name shared by every site below and by the argument checks of
// SaveRegistryInfoToActiveTSLProfile.
constexpr const char* kFunction = "SaveRegistryInfoToActiveTSLProfile";
// Sites start after the kDocumentSites sites that OpenProfilesDocument uses from kFirstBodySite,
// so offsets 0 to 15 here never reuse its numbers.
constexpr int kSite = kFirstBodySite + kDocumentSites;

void Log(int offset, const char* message, int code) {
    LogSite(1, kFunction, kSite + offset, message, code);
}

// A failed step: logged like Log, and the step's result.
template <typename Result>
Result Failed(int offset, const char* message, int code, Result result) {
    return StepFailed(kFunction, kSite + offset, message, code, result);
}

// Replaces the profile's child `name` by a new empty element of the same name, appended as
// the profile's last child. 0 and `fresh`, or the step's code.
TSLProfileStatus ReplaceWithEmpty(const Document& document, const Node& profile, const char* name,
                                  TSLProfileStatus createCode, TSLProfileStatus getCode,
                                  TSLProfileStatus removeCode, Node& fresh) {
    // The new element is created before the old one is looked up, so a create failure leaves the
    // profile untouched; an append failure reports createCode as well.
    HRESULT hr = document.createElement(name, fresh);
    if (DomFailed(hr)) return Failed(10, "createElement failed", hr, createCode);
    Node old;
    hr = profile.selectSingleNode(name, old);
    // A profile lacking the child fails with getCode rather than gaining one.
    if (DomFailed(hr) || !old) return Failed(11, "selectSingleNode failed", hr, getCode);
    hr = profile.removeChild(old);
    if (DomFailed(hr)) return Failed(12, "removeChild failed", hr, removeCode);
    hr = profile.appendChild(fresh);
    if (DomFailed(hr)) return Failed(13, "appendChild failed", hr, createCode);
    return 0;
}

TSLProfileStatus Capture(const std::string& path, const std::string& historyShare,
                         const std::string& groupFolder) {
    // Unlike the store, the capture never creates the file: a missing file is -2257, the same code
    // given as the first document code below.
    if (!CheckFileExistence(path.c_str())) {
        Log(0, "CheckFileExistence failed", 0);
        return -2257;
    }
    ProfilesDocument doc;
    TSLProfileStatus rc =
        OpenProfilesDocument(kFunction, path, {-2257, -2259, kFirstBodySite}, doc);
    if (rc != 0) return rc;
    const Document& document = doc.document;

    char current[TSL_PROFILE_NAME_SIZE] = {0};
    uint32_t length = sizeof current;
    // A document without a CurrentProfile attribute has no active profile to capture into,
    // reported as -2260.
    rc = GetStringAttribute(doc.root, "CurrentProfile", current, &length);
    if (rc != 0) {
        Log(1, "GetStringAttribute failed", rc);
        return -2260;
    }

    NodeList profiles;
    HRESULT hr = doc.root.selectNodes("/KestrelSystemProfiles/KestrelSystemProfile", profiles);
    if (DomFailed(hr)) return Failed(2, "selectNodes failed", hr, -2261);
    long count = 0;
    if (DomFailed(profiles.get_length(&count)) || count <= 0) {
        return Failed(3, "get_length failed", 0, -2262);
    }
    Node profile;
    // Stops at the first profile whose Name matches CurrentProfile case-insensitively; profiles
    // with unreadable names are skipped.
    for (long i = 0; i < count && !profile; ++i) {
        Node element = profiles.item(i);
        if (!element) continue;
        char name[TSL_PROFILE_NAME_SIZE];
        uint32_t name_len = sizeof name;
        if (GetStringAttributeFromNode(element, "./@Name", name, &name_len) != 0) continue;
        if (strcasecmp(name, current) == 0) profile = element;
    }
    if (!profile) {
        Log(4, "Active profile not found", 0);
        return -2263;
    }

    // The two locations of the arguments; a value that differs only in letter case stays.
    NodeList locations;
    hr = profile.selectNodes("./Locations/Location", locations);
    long location_count = 0;
    if (DomFailed(hr) || DomFailed(locations.get_length(&location_count)) || location_count <= 0) {
        return Failed(5, "selectNodes failed", hr, -2130);
    }
    bool has_history_share = false;
    // Locations with an unreadable Name or Value are passed over; an empty argument never changes
    // a value.
    for (long i = 0; i < location_count; ++i) {
        Node location = locations.item(i);
        if (!location) continue;
        char name[TSL_PROFILE_NAME_SIZE];
        uint32_t name_len = sizeof name;
        char value[TSL_PROFILE_LOCATION_SIZE];
        uint32_t value_len = sizeof value;
        if (GetStringAttributeFromNode(location, "./@Name", name, &name_len) != 0 ||
            GetStringAttributeFromNode(location, "./@Value", value, &value_len) != 0)
            continue;
        if (strcasecmp(name, "TSLGroupFolder") == 0) {
            if (!groupFolder.empty() && strcasecmp(groupFolder.c_str(), value) != 0)
                SetStringAttributeFromNode(location, "./@Value", groupFolder.c_str());
        } else if (strcasecmp(name, "TSLHistoryShare") == 0) {
            has_history_share = true;
            if (!historyShare.empty() && strcasecmp(historyShare.c_str(), value) != 0)
                SetStringAttributeFromNode(location, "./@Value", historyShare.c_str());
        }
    }
    // A missing TSLHistoryShare location is added under Locations, while a missing TSLGroupFolder
    // is not; when Locations cannot be selected, the share is skipped without failing.
    if (!has_history_share && !historyShare.empty()) {
        Node parent;
        if (profile.selectSingleNode("./Locations", parent) == S_OK && parent) {
            CreateOneLocationNode("Name", "TSLHistoryShare", "Value", historyShare.c_str(),
                                  document, parent, nullptr);
        }
    }

    Node properties;
    rc = ReplaceWithEmpty(document, profile, "TSLDatabaseProperties", -2264, -2265, -2266,
                          properties);
    if (rc != 0) return rc;
    // Fills the new empty element; a failure returns before the save, so the file keeps its old
    // properties.
    rc = CreateAllDBProperties(document, properties);
    if (rc != 0) {
        Log(6, "CreateAllDBProperties failed", rc);
        return rc;
    }

    Node tasks;
    rc = ReplaceWithEmpty(document, profile, "TSLTasks", -2267, -2268, -2269, tasks);
    if (rc != 0) return rc;
    // Results are checked in order: the registry task list, the allocation, then per-task
    // failures; any of them ends the capture before the save.
    RegistryTasksResult written = AddRegistryTasks(0, nullptr, document, tasks);
    if (written.step == RegistryTasksStep::kList) {
        Log(7, "GetAllTasksFromReg failed", written.status);
        return -2270;
    }
    if (written.step == RegistryTasksStep::kAlloc) {
        Log(8, "malloc failed", 0);
        return -2271;
    }
    if (written.failed_tasks != 0) {
        Log(9, "CreateOneTask failed", written.status);
        return -2272;
    }

    // The single write of the file; every earlier return leaves it as it was.
    hr = SaveProfilesDocument(document, path);
    if (DomFailed(hr)) return Failed(14, "save failed", hr, -2273);
    return 0;
}

}  // namespace
}  // namespace tsl

using namespace tsl;

extern "C" TSC_API TSLProfileStatus SaveRegistryInfoToActiveTSLProfile(const char* historyShare,
                                                                       const char* groupFolder) {
    // A value too long for a location could be stored but never read back: it is passed
    // over like an empty one.
    auto argument = [](const char* text, const char* what) -> std::string {
        // A null argument is treated like an empty one, which leaves that location unchanged.
        if (text == nullptr) return "";
        std::string value = text;
        // A value must leave a byte for its terminator, so one of exactly
        // TSL_PROFILE_LOCATION_SIZE characters is already too long; the log carries its length.
        if (value.size() >= TSL_PROFILE_LOCATION_SIZE) {
            LogSite(1, kFunction, kSite + 15, what, static_cast<int>(value.size()));
            return "";
        }
        return value;
    };
    // Both arguments are copied into strings before the frame runs, so the lambda works on this
    // function's own copies.
    const std::string history = argument(historyShare, "history share too long");
    const std::string folder = argument(groupFolder, "group folder too long");
    const FrameSpec frame{
        kFunction, kHolderSaveRegistryInfoToActiveTSLProfile, -2258, true, -2000, true, 1};
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        return Capture(path, history, folder);
    });
}
