// Reading profiles: the list, one profile (by name or the active one, with or without its
// roles), the active profile's name, and the reduced read of the environment table.
//
// The readers keep the document current: a missing document is created with the initial
// profile, a version-1 document is converted before it is read, and a profile that lacks its
// interface-server data root is written back once with the derived or default one. All of
// it happens inside the profile lock, so a reader never sees a document half written.
//
// Choices where the format leaves room:
// - The list's status does not depend on reads that were skipped: an unreadable profile
//   name or location is passed over and the list still answers 0.
// - The history share of a profile without one is derived as "<historian root>\arcs" only
//   when the historian root is set and the result fits the field; otherwise it stays empty
//   (an "\arcs" of no root would name a directory relative to whatever the current one is).
// - A profile without its interface-server root gets that location (and a derived history
//   share) written into its element; the rest of the stored profile is left exactly as it
//   is rather than stored again from the record, which could drop what the read could not
//   take in.
// - The cached active profile of GetTSLProfile is filled by the first successful read and
//   kept for the life of the process. Threads that race to fill it each read the document;
//   the first to finish installs its copy under a small process lock, the others discard
//   theirs, so no thread ever sees a half-written cache.
#include "profile/core/profile_readers.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lifetime.h"
#include "platform/registry.h"
#include "platform/text_out.h"
#include "profile/core/db_properties.h"
#include "profile/core/frame.h"
#include "profile/core/initial_profile.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_internal.h"
#include "profile/core/profiles_document.h"
#include "profile/core/tasks.h"

namespace tsl {
namespace {

constexpr const char* kProfilesPath = "/KestrelSystemProfiles/KestrelSystemProfile";

// A text field of a caller's record, read only up to its size.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "<historian root>\arcs" for an empty history share (see the notes above).
void DeriveHistoryShare(TSLProfile* profile) {
    if (profile->TSLHistoryShare[0] != '\0' || profile->TSLHistorianDataRoot[0] == '\0') return;
    std::string share = FieldText(profile->TSLHistorianDataRoot) + "\\arcs";
    if (share.size() < sizeof profile->TSLHistoryShare) SetField(profile->TSLHistoryShare, share);
}

// Walks the Location elements of a profile element. `full` selects the rules of the full
// read (VireoDataRoot only when non-empty, VireoDefinition derived) over those of the
// reduced read (VireoDataRoot as it stands, VireoDefinition ignored). -2130 when there is no
// location.
TSLProfileStatus ReadLocations(const char* function, TSLProfile* profile, const Node& element,
                               bool full, int* vireoRootMissing) {
    host::dom::NodeList locations;
    HRESULT hr = element.selectNodes("./Locations/Location", locations);
    if (DomFailed(hr)) return StepFailed(function, 3, "selectNodes failed", hr, -2130);
    long count = 0;
    hr = locations.get_length(&count);
    if (DomFailed(hr) || count <= 0) return StepFailed(function, 4, "get_length failed", hr, -2130);
    for (long i = 0; i < count; ++i) {
        Node location = locations.item(i);
        if (!location) continue;
        char name[128];
        uint32_t name_len = sizeof name;
        char value[1024];
        uint32_t value_len = sizeof value;
        if (GetStringAttributeFromNode(location, "./@Name", name, &name_len) != 0) continue;
        if (GetStringAttributeFromNode(location, "./@Value", value, &value_len) != 0) continue;
        if (strcasecmp(name, "VireoDataRoot") == 0) {
            if (!full) {
                SetField(profile->VireoDataRoot, value);
            } else if (value_len > 0) {
                SetField(profile->VireoDataRoot, value);
                if (vireoRootMissing != nullptr) *vireoRootMissing = 0;
            }
            continue;
        }
        if (strcasecmp(name, "VireoDefinition") == 0) {
            if (!full || value_len == 0) continue;
            std::string definition(value, value_len);
            if (definition.back() == '\\') definition.pop_back();
            size_t cut = definition.rfind('\\');
            if (cut != std::string::npos)
                SetField(profile->VireoDataRoot, definition.substr(0, cut));
            continue;
        }
        char* field = LocationField(profile, name);
        if (field != nullptr) std::memcpy(field, value, value_len + 1);
    }
    return 0;
}

// Reads CurrentProfile of the root (128 bytes). False when it cannot be read.
bool ReadCurrentProfile(const Node& root, std::string& current) {
    char buffer[128];
    uint32_t length = sizeof buffer;
    if (GetStringAttribute(root, "CurrentProfile", buffer, &length) != 0) return false;
    current.assign(buffer, length);
    return true;
}

// Finds the profile element named `name` (case ignored), and its index among the profile
// elements. The codes of the caller: no list, an empty list, no match.
TSLProfileStatus FindProfileElement(const char* function, const Node& root, const std::string& name,
                                    Node& found, int site, long* index = nullptr) {
    host::dom::NodeList profiles;
    HRESULT hr = root.selectNodes(kProfilesPath, profiles);
    if (DomFailed(hr)) return StepFailed(function, site, "selectNodes failed", hr, -2127);
    long count = 0;
    hr = profiles.get_length(&count);
    if (DomFailed(hr) || count <= 0) {
        return StepFailed(function, site + 1, "get_length failed", hr, -2128);
    }
    for (long i = 0; i < count; ++i) {
        Node element = profiles.item(i);
        if (!element) continue;
        char candidate[128];
        uint32_t length = sizeof candidate;
        if (GetStringAttributeFromNode(element, "./@Name", candidate, &length) != 0) continue;
        if (strcasecmp(candidate, name.c_str()) == 0) {
            found = element;
            if (index != nullptr) *index = i;
            return 0;
        }
    }
    LogSite(1, function, site + 2, "profile not found", 0);
    return -2129;
}

// Sets the Value of the profile element's Location `name` (the last one of that name, the
// one a read takes), or appends such a Location to its Locations.
bool PutLocation(const Document& document, const Node& element, const char* name,
                 const char* value) {
    host::dom::NodeList locations;
    long count = 0;
    if (DomFailed(element.selectNodes("./Locations/Location", locations)) ||
        DomFailed(locations.get_length(&count))) {
        return false;
    }
    Node last;
    for (long i = 0; i < count; ++i) {
        Node location = locations.item(i);
        char candidate[128];
        uint32_t length = sizeof candidate;
        if (location && GetStringAttributeFromNode(location, "./@Name", candidate, &length) == 0 &&
            strcasecmp(candidate, name) == 0) {
            last = location;
        }
    }
    if (last) return !DomFailed(last.setAttribute("Value", Variant(value)));
    Node parent;
    if (element.selectSingleNode("./Locations", parent) != S_OK || !parent) return false;
    return !DomFailed(
        CreateOneLocationNode("Name", name, "Value", value, document, parent, nullptr));
}

// Writes the interface-server root that a profile lacked (derived from its definition, or
// the installation's default), and the history share derived for it, into the document,
// still under the caller's lock, with one atomic save. Only these locations change: the rest
// of the profile stays exactly as stored (a compliance key the read could not decode, a task
// it could not read), so the write-back never loses anything. The read's result never
// depends on it. The read's document may be shared with other readers of the process: the
// change is made in a copy, to the profile element at the same place in it.
void WriteBack(const char* function, const std::string& path, const ProfilesDocument& doc,
               long index, const TSLProfile* profile, bool history_derived, int site) {
    if (profile->VireoDataRoot[0] == '\0') return;
    Document copy;
    HRESULT hr = doc.document.clone(copy);
    Node root, element;
    host::dom::NodeList profiles;
    bool ok = !DomFailed(hr) && copy.get_documentElement(root) == S_OK &&
              !DomFailed(root.selectNodes(kProfilesPath, profiles));
    if (ok) element = profiles.item(index);
    ok = ok && element && PutLocation(copy, element, "VireoDataRoot", profile->VireoDataRoot);
    if (ok && history_derived) {
        ok = PutLocation(copy, element, "TSLHistoryShare", profile->TSLHistoryShare);
    }
    hr = ok ? SaveProfilesDocument(copy, path) : E_FAIL;
    if (DomFailed(hr)) LogSite(1, function, site, "write-back failed", static_cast<int>(hr));
}

// ---- Results kept with the kept document ----
//
// A profile as a read delivered it, and the list, are kept with the document they were read
// from (FindDerivedResult), so that reading them again while the document and the registry
// stay the same copies a record instead of walking the document. Only what a read without
// side effects delivers is kept: a read that wrote a profile back, failed, or read roles is
// not; and while logging is on, every read walks the document, so that the log shows each
// step as it always does.

struct KeptProfile : DerivedResult {
    TSLProfile record{};
    int32_t active_requested = 0;  // the record's ActiveRequested after the read
    ~KeptProfile() override { FreeTSLProfile(&record); }
    size_t bytes() const override {
        return sizeof record + static_cast<size_t>(record.TaskCount) * sizeof(TSLTask) +
               record.DBProperties.ACL.ACLLength;
    }
};

struct KeptList : DerivedResult {
    std::vector<TSLProfileListEntry> entries;  // Count entries
    long allocated = 0;                        // how many entries the read allocated
    int32_t active = -1;
    size_t bytes() const override { return entries.size() * sizeof(TSLProfileListEntry); }
};

bool LoggingOn() { return TSLProfileLogLevel.load(std::memory_order_relaxed) > 0; }

// The key of a single-profile read: its kind, how the profile was asked for, and the version
// of the registry the record's defaults come from; empty when it cannot be kept.
std::string ProfileKey(const char* kind, const TSLProfile* profile) {
    std::string key = kind;
    if (profile->ActiveRequested == 1) {
        key += "|*";
    } else {
        key += profile->ActiveRequested == 0 ? "|0" : "|n";
        for (char c : FieldText(profile->Name))
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A registry that cannot be read has no version: nothing is kept under it.
    const uint64_t generation = host::RegGeneration();
    if (generation == 0) return std::string();
    key += '|';
    key += std::to_string(generation);
    return key;
}

// Delivers a kept record as the read would: the caller's name stays when it asked by name,
// and the right labels are the caller's (no read without roles touches them).
TSLProfileStatus DeliverKept(const KeptProfile& kept, TSLProfile* profile) {
    char name[sizeof profile->Name];
    std::memcpy(name, profile->Name, sizeof name);
    const bool by_name = profile->ActiveRequested != 1;
    char labels[sizeof profile->DBProperties.ACL.Labels];
    std::memcpy(labels, profile->DBProperties.ACL.Labels, sizeof labels);
    TSLProfileStatus rc = CopyProfileStructures(&kept.record, profile);
    std::memcpy(profile->DBProperties.ACL.Labels, labels, sizeof labels);
    if (by_name) std::memcpy(profile->Name, name, sizeof name);
    profile->ActiveRequested = kept.active_requested;
    return rc;
}

void KeepProfile(const Document& document, const std::string& key, const TSLProfile* profile) {
    try {
        auto kept = std::make_shared<KeptProfile>();
        if (CopyProfileStructures(profile, &kept->record) != 0) return;
        kept->active_requested = profile->ActiveRequested;
        KeepDerivedResult(document, key, std::move(kept));
    } catch (const std::bad_alloc&) {
        // Not kept: the next read walks the document again.
    }
}

// The process's cached active profile (see the notes above).
std::mutex g_cache_mutex;
bool g_cache_filled = false;
TSLProfile g_cache;

}  // namespace

void SetDefaultVireoRoot(TSLProfile* profile) {
    uint32_t vireo_len = TSL_PROFILE_LOCATION_SIZE;
    if (GetNorvaneVireoRootDirectory(profile->VireoDataRoot, &vireo_len) != 0) {
        profile->VireoDataRoot[0] = '\0';
    }
}

void ClearProfileRecord(TSLProfile* profile, bool default_root) {
    if (profile->ActiveRequested == 1) std::memset(profile->Name, 0, sizeof profile->Name);
    profile->LastUpdate = 0;
    char* locations[] = {profile->TSLDataRoot,           profile->TSLRepositoryData,
                         profile->QwirlCompressedSource, profile->VireoDataRoot,
                         profile->TSLGroupFolder,        profile->TSLHistorianDataRoot,
                         profile->TSLHistoryShare};
    for (char* field : locations) std::memset(field, 0, TSL_PROFILE_LOCATION_SIZE);
    if (default_root) SetDefaultVireoRoot(profile);
    std::memset(profile->Reserved1, 0, sizeof profile->Reserved1);
    std::memset(profile->Reserved2, 0, sizeof profile->Reserved2);
    std::memset(profile->Reserved3, 0, sizeof profile->Reserved3);
    TSLDBProperties& db = profile->DBProperties;
    db.ACL.ACLLength = 0;
    db.ACL.ACLBytes = nullptr;
    db.ACL.LabelCount = 0;
    db.ACL.RoleCount = 0;
    db.ACL.Roles = nullptr;
    std::memset(db.System21CFR11Mode, 0, sizeof db.System21CFR11Mode);
    std::memset(db.TSLSystemAccount, 0, sizeof db.TSLSystemAccount);
    std::memset(db.TSLVersion, 0, sizeof db.TSLVersion);
    db.ComplianceOn = 0;
    db.System21CFR11EnableTime = 0;
    db.MaximumPointCount = 0;
    db.GroupNumber = 0;
    db.Audit_Trail_Generation = 0;
    db.AutoStart = 0;
    db.ProcessPrioritySwitch = 1;
    profile->TaskCount = 0;
    profile->Tasks = nullptr;
}

TSLProfileStatus GetOneTSLProfileNoLock(int withRoles, TSLProfile* profile, const Node& element,
                                        int* vireoRootMissing) {
    TSL_LOG(1, 1, "BEGIN", 0);
    int missing = 1;
    int32_t last_update = 0;
    if (GetLongAttributeFromNode(element, "./@LastUpdate", &last_update) != 0) {
        last_update = 0;
        TSL_LOG(1, 2, "LastUpdate attribute is missing", 0);
    }
    profile->LastUpdate = last_update;

    TSLProfileStatus rc = ReadLocations(__func__, profile, element, true, &missing);
    if (vireoRootMissing != nullptr) *vireoRootMissing = missing;
    if (rc != 0) return rc;

    rc = ReadDBPropertiesFromXML(element, withRoles, &profile->DBProperties);
    if (rc != 0) {
        TSL_LOG(1, 5, "database properties failed", rc);
        return rc;
    }

    host::dom::NodeList tasks;
    HRESULT hr = element.selectNodes("./TSLTasks/TSLTask", tasks);
    if (DomFailed(hr)) return TSL_FAIL(6, "selectNodes failed", hr, -2131);
    long count = 0;
    hr = tasks.get_length(&count);
    if (DomFailed(hr) || count <= 0) return TSL_FAIL(7, "get_length failed", hr, -2131);
    auto* array = static_cast<TSLTask*>(std::calloc(static_cast<size_t>(count), sizeof(TSLTask)));
    if (array == nullptr) {
        TSL_LOG(1, 8, "malloc failed", 0);
        return -2132;
    }
    profile->Tasks = array;
    profile->TaskCount = 0;
    for (long i = 0; i < count; ++i) {
        Node task = tasks.item(i);
        if (!task) continue;
        if (GetOneTaskFromXML(&array[profile->TaskCount], task) == 0) ++profile->TaskCount;
    }
    TSL_LOG(1, 9, "END", 0);
    return 0;
}

TSLProfileStatus GetOneTSLProfileInternalNoLock(TSLProfile* profile, const Node& element) {
    return ReadLocations(__func__, profile, element, false, nullptr);
}

TSLProfileStatus GetTSLProfileBaseOrShared(int useShared, int withRoles, TSLProfile* profile) {
    const char* const function = "GetTSLProfileBaseOrShared";
    host::RegReadScope registry;
    DocumentLookScope looks;
    if (profile != nullptr) ClearProfileRecord(profile, false);
    FrameSpec frame{function, kHolderGetTSLProfileBaseOrShared, -2095, profile != nullptr};
    frame.use_shared = useShared;
    bool defaulted = false;
    TSLProfileStatus status = RunProfileFrame(frame, [&](const std::string& path) {
        SetDefaultVireoRoot(profile);
        defaulted = true;
        ProfilesDocument doc;
        doc.read_only = true;
        TSLProfileStatus rc =
            OpenOrCreateProfilesDocument(function, path, -2200, {-2124, -2125}, doc);
        if (rc != 0) return rc;
        std::string key = withRoles == 0 && !LoggingOn() ? ProfileKey("full", profile) : "";
        const bool keepable = !key.empty();
        if (keepable) {
            auto found = FindDerivedResult(doc.document, key);
            if (found) return DeliverKept(static_cast<const KeptProfile&>(*found), profile);
        }
        const int site = kFirstBodySite + kDocumentSites + 2;
        std::string current;
        if (!ReadCurrentProfile(doc.root, current)) {
            LogSite(1, function, site, "GetStringAttribute failed", -2126);
            return -2126;
        }
        if (profile->ActiveRequested == 1) {
            SetField(profile->Name, current);
        } else if (profile->ActiveRequested == 0 &&
                   strcasecmp(FieldText(profile->Name).c_str(), current.c_str()) == 0) {
            profile->ActiveRequested = 1;
        }
        Node element;
        long index = 0;
        rc = FindProfileElement(function, doc.root, FieldText(profile->Name), element, site + 1,
                                &index);
        if (rc != 0) return rc;
        int vireo_missing = 1;
        rc = GetOneTSLProfileNoLock(withRoles, profile, element, &vireo_missing);
        if (rc != 0) return rc;
        const bool history_missing = profile->TSLHistoryShare[0] == '\0';
        DeriveHistoryShare(profile);
        if (vireo_missing == 1) {
            WriteBack(function, path, doc, index, profile,
                      history_missing && profile->TSLHistoryShare[0] != '\0', site + 4);
        } else if (keepable) {
            KeepProfile(doc.document, key, profile);
        }
        return TSLProfileStatus{0};
    });
    if (profile != nullptr && !defaulted) SetDefaultVireoRoot(profile);
    if (status != 0 && profile != nullptr) FreeTSLProfile(profile);
    return status;
}

TSLProfileStatus GetTSLProfileInternal(TSLProfile* profile) {
    const char* const function = "GetTSLProfileInternal";
    host::RegReadScope registry;
    DocumentLookScope looks;
    if (profile != nullptr) ClearProfileRecord(profile, false);
    FrameSpec frame{function, kHolderGetTSLProfileInternal, -2095, profile != nullptr};
    frame.use_shared = 1;
    bool defaulted = false;
    TSLProfileStatus status = RunProfileFrame(frame, [&](const std::string& path) {
        SetDefaultVireoRoot(profile);
        defaulted = true;
        const int site = kFirstBodySite + kDocumentSites;
        if (!ProfilesDocumentExists(path)) {
            LogSite(1, function, site, "CheckFileExistence failed", -2124);
            return TSLProfileStatus{-2124};
        }
        ProfilesDocument doc;
        doc.read_only = true;
        TSLProfileStatus rc = OpenProfilesDocument(function, path, {-2124, -2125}, doc);
        if (rc != 0) return rc;
        std::string key = !LoggingOn() ? ProfileKey("reduced", profile) : "";
        const bool keepable = !key.empty();
        if (keepable) {
            auto found = FindDerivedResult(doc.document, key);
            if (found) return DeliverKept(static_cast<const KeptProfile&>(*found), profile);
        }
        std::string current;
        if (!ReadCurrentProfile(doc.root, current)) {
            LogSite(1, function, site + 1, "GetStringAttribute failed", -2126);
            return TSLProfileStatus{-2126};
        }
        if (profile->ActiveRequested == 1) SetField(profile->Name, current);
        Node element;
        rc = FindProfileElement(function, doc.root, FieldText(profile->Name), element, site + 2);
        if (rc != 0) return rc;
        rc = GetOneTSLProfileInternalNoLock(profile, element);
        if (rc != 0) return rc;
        DeriveHistoryShare(profile);
        if (keepable) KeepProfile(doc.document, key, profile);
        return TSLProfileStatus{0};
    });
    if (profile != nullptr && !defaulted) SetDefaultVireoRoot(profile);
    return status;
}

}  // namespace tsl

namespace tsl::testing {

void ResetActiveProfileCache() {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    if (g_cache_filled) FreeTSLProfile(&g_cache);
    std::memset(&g_cache, 0, sizeof g_cache);
    g_cache_filled = false;
}

}  // namespace tsl::testing

using namespace tsl;

extern "C" {

TSC_API TSLProfileStatus GetListOfTSLProfiles(TSLProfileList* list) {
    const char* const function = "GetListOfTSLProfiles";
    if (list != nullptr) {
        list->ActiveIndex = -1;
        list->Entries = nullptr;
        list->Count = 0;
    }
    DocumentLookScope looks;
    FrameSpec frame{function, kHolderGetListOfTSLProfiles, -2094, list != nullptr};
    frame.use_shared = 1;
    return RunProfileFrame(frame, [&](const std::string& path) {
        ProfilesDocument doc;
        doc.read_only = true;
        TSLProfileStatus rc =
            OpenOrCreateProfilesDocument(function, path, -2199, {-2108, -2109}, doc);
        if (rc != 0) return rc;
        if (auto found = FindDerivedResult(doc.document, "list")) {
            const auto& kept = static_cast<const KeptList&>(*found);
            auto* entries = static_cast<TSLProfileListEntry*>(
                std::calloc(static_cast<size_t>(kept.allocated), sizeof(TSLProfileListEntry)));
            if (entries == nullptr) {
                LogSite(1, function, kFirstBodySite + kDocumentSites + 3, "malloc failed", 0);
                return TSLProfileStatus{-2118};
            }
            if (!kept.entries.empty())
                std::memcpy(entries, kept.entries.data(),
                            kept.entries.size() * sizeof(TSLProfileListEntry));
            list->Entries = entries;
            list->Count = static_cast<int32_t>(kept.entries.size());
            list->ActiveIndex = kept.active;
            return TSLProfileStatus{0};
        }
        const int site = kFirstBodySite + kDocumentSites + 2;
        std::string current;
        ReadCurrentProfile(doc.root, current);  // unreadable: no active entry
        host::dom::NodeList profiles;
        HRESULT hr = doc.root.selectNodes(kProfilesPath, profiles);
        if (DomFailed(hr)) {
            return StepFailed(function, site, "selectNodes failed", hr, TSLProfileStatus{-2117});
        }
        long count = 0;
        hr = profiles.get_length(&count);
        if (DomFailed(hr) || count <= 0) return TSLProfileStatus{0};
        auto* entries = static_cast<TSLProfileListEntry*>(
            std::calloc(static_cast<size_t>(count), sizeof(TSLProfileListEntry)));
        if (entries == nullptr) {
            LogSite(1, function, site + 1, "malloc failed", 0);
            return TSLProfileStatus{-2118};
        }
        list->Entries = entries;
        for (long i = 0; i < count; ++i) {
            Node element = profiles.item(i);
            if (!element) continue;
            char name[128];
            uint32_t name_len = sizeof name;
            if (GetStringAttributeFromNode(element, "./@Name", name, &name_len) != 0) continue;
            TSLProfileListEntry& entry = entries[list->Count];
            host::dom::NodeList locations;
            hr = element.selectNodes("./Locations/Location", locations);
            long location_count = 0;
            if (!DomFailed(hr)) hr = locations.get_length(&location_count);
            if (DomFailed(hr) || location_count <= 0) {
                return StepFailed(function, site + 2, "no locations", static_cast<int>(i),
                                  TSLProfileStatus{-2178});
            }
            for (long j = 0; j < location_count; ++j) {
                Node location = locations.item(j);
                if (!location) continue;
                char lname[128];
                uint32_t lname_len = sizeof lname;
                char value[1024];
                uint32_t value_len = sizeof value;
                if (GetStringAttributeFromNode(location, "./@Name", lname, &lname_len) != 0)
                    continue;
                if (GetStringAttributeFromNode(location, "./@Value", value, &value_len) != 0)
                    continue;
                if (strcasecmp(lname, "TSLDataRoot") == 0) {
                    std::memcpy(entry.TSLDataRoot, value, value_len + 1);
                }
            }
            std::memcpy(entry.Name, name, name_len + 1);
            if (strcasecmp(name, current.c_str()) == 0 && !current.empty()) {
                list->ActiveIndex = list->Count;
            }
            ++list->Count;
        }
        // Kept from the second list of the same document on: a process that lists once (a
        // command) does not pay for a copy it never uses.
        try {
            if (FindDerivedResult(doc.document, "list?")) {
                auto kept = std::make_shared<KeptList>();
                kept->entries.assign(entries, entries + list->Count);
                kept->allocated = count;
                kept->active = list->ActiveIndex;
                KeepDerivedResult(doc.document, "list", std::move(kept));
            } else {
                KeepDerivedResult(doc.document, "list?", std::make_shared<KeptList>());
            }
        } catch (const std::bad_alloc&) {
            // Not kept: the next list reads the document again.
        }
        return TSLProfileStatus{0};
    });
}

TSC_API TSLProfileStatus GetTSLProfile(TSLProfile* profile) {
    const char* const function = "GetTSLProfile";
    host::RegReadScope registry;
    LogSite(1, function, 1, "BEGIN", 0);
    TSLProfileStatus status;
    if (profile == nullptr) {
        LogSite(1, function, 2, "Invalid pointers", 0);
        status = -2000;
    } else if (profile->ActiveRequested != 1) {
        status = GetTSLProfileBaseOrShared(1, 0, profile);
    } else {
        bool filled;
        {
            std::lock_guard<std::mutex> guard(g_cache_mutex);
            filled = g_cache_filled;
        }
        status = 0;
        if (!filled) {
            TSLProfile fresh;
            std::memset(&fresh, 0, sizeof fresh);
            fresh.ActiveRequested = 1;
            status = GetTSLProfileBaseOrShared(1, 0, &fresh);
            if (status != 0) {
                LogSite(1, function, 3, "GetTSLProfileBaseOrShared failed", status);
            } else {
                std::lock_guard<std::mutex> guard(g_cache_mutex);
                if (!g_cache_filled) {
                    g_cache = fresh;  // the cache takes over the buffers
                    g_cache_filled = true;
                    host::AtUnload(testing::ResetActiveProfileCache);  // frees them at dlclose
                } else {
                    FreeTSLProfile(&fresh);
                }
            }
        }
        if (status == 0) {
            std::lock_guard<std::mutex> guard(g_cache_mutex);
            status = CopyProfileStructures(&g_cache, profile);
        }
    }
    LogSite(1, function, 4, "END", status);
    return status;
}

TSC_API TSLProfileStatus GetTSLProfileWithSentraRoles(TSLProfile* profile) {
    const char* const function = "GetTSLProfile";
    LogSite(1, function, 1, "BEGIN", 0);
    TSLProfileStatus status = GetTSLProfileBaseOrShared(1, 1, profile);
    LogSite(1, function, 4, "END", status);
    return status;
}

TSC_API TSLProfileStatus ReadOneTSLProfile(void* context, TSLProfile* profile) {
    const char* const function = "ReadOneTSLProfile";
    LogSite(2, function, 1, "BEGIN", 0);
    if (context == nullptr || profile == nullptr) {
        LogSite(2, function, 2, "Invalid pointers", 0);
        return -2018;
    }
    TSLProfileStatus status = GetTSLProfile(profile);
    LogSite(2, function, 3, "END", status);
    return status;
}

TSC_API TSLProfileStatus GetCurrentTSLProfile(void* context, char* name, uint32_t* length) {
    const char* const function = "GetCurrentTSLProfile";
    LogSite(1, function, 1, "BEGIN", 0);
    if (context == nullptr || name == nullptr || length == nullptr) {
        LogSite(1, function, 2, "Invalid pointers", 0);
        return -2040;
    }
    TSLProfileList list{};
    TSLProfileStatus status = GetListOfTSLProfiles(&list);
    if (status != 0) {
        LogSite(1, function, 3, "GetListOfTSLProfiles failed", status);
        FreeListOfTSLProfiles(&list);
        return status;
    }
    if (list.ActiveIndex < 0 || list.ActiveIndex >= list.Count) {
        if (*length > 0) name[0] = '\0';
        *length = 0;
        FreeListOfTSLProfiles(&list);
        LogSite(1, function, 4, "No active profile", 0);
        return -2046;
    }
    const char* active = list.Entries[list.ActiveIndex].Name;
    const uint32_t active_len = static_cast<uint32_t>(strnlen(active, TSL_PROFILE_NAME_SIZE));
    if (host::CopyOut(std::string(active, active_len), name, length)) {
        FreeListOfTSLProfiles(&list);
        LogSite(1, function, 6, "END", 0);
        return 0;
    }
    if (*length > 0) name[*length - 1] = '\0';
    FreeListOfTSLProfiles(&list);
    LogSite(1, function, 5, "buffer too small", static_cast<int>(active_len));
    return -2047;
}

TSC_API TSLProfileStatus SetCurrentTSLProfile(void* context, const char* name) {
    const char* const function = "SetCurrentTSLProfile";
    LogSite(1, function, 1, "BEGIN", 0);
    if (context == nullptr || name == nullptr) {
        LogSite(1, function, 2, "Invalid pointers", 0);
        return -2028;
    }
    // A name too long for a profile is passed on whole, so that it is refused as unknown
    // rather than cut down to the name of another profile.
    TSLProfileStatus status = SetActiveTSLProfile(name);
    LogSite(1, function, 3, "END", status);
    return status;
}

}  // extern "C"
