#include "profile/cluster/cluster_sharing.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "profile/cluster/cluster_shared_files.h"
#include "profile/core/frame.h"
#include "profile/core/initial_profile.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_internal.h"
#include "profile/core/profile_readers.h"
#include "profile/core/profiles_document.h"
#include "profile/core/tasks.h"
#include "profile/maintenance/store_profile.h"

namespace tsl {

namespace {

// The size of the message buffers of the exported sharing functions.
constexpr uint32_t kMessageSize = 1024;
// The drive part of the shared directory that TSLGetSharedDisk hands out ("S:") is at most
// this many bytes with its terminator; a longer text before the first colon is no drive.
constexpr size_t kDiskSize = 32;

void WriteMessage(TSLProfileStatus status, char* message) {
    if (message == nullptr) return;
    uint32_t length = kMessageSize;
    GetTSLProfileErrorMessage(status, message, &length);
}

using host::IsDirectory;

// The seven locations of a shared profile.
const char* const kSharedLocations[] = {
    "TSLDataRoot",    "TSLRepositoryData",    "QwirlCompressedSource", "VireoDataRoot",
    "TSLGroupFolder", "TSLHistorianDataRoot", "TSLHistoryShare",
};

// The directory pairs of the copy, by the index that the list's keywords select.
const char* const kCopiedLocations[kClusterDirectoryCount] = {
    nullptr,  // the installation root on both sides
    nullptr,  // nothing / the shared directory
    "TSLDataRoot",
    "QwirlCompressedSource",
    "VireoDataRoot",
    "TSLGroupFolder",
    "TSLHistorianDataRoot",
    "TSLHistoryShare",
    "TSLRepositoryData",
};

void Put(char* field, size_t size, const std::string& text) {
    std::strncpy(field, text.c_str(), size - 1);
    field[size - 1] = '\0';
}

// The body of the start, after the shared directory was recorded. Its status.
TSLProfileStatus MoveActiveProfile(const char* function, const std::string& directory,
                                   const std::string& group, TSLProfile& profile) {
    if (!IsDirectory(directory)) {
        int rc = host::SHCreateDirectoryEx(directory.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) {
            LogSite(1, function, 6, "SHCreateDirectoryEx failed", rc);
            return -2302;
        }
    }
    // The active profile as the local document holds it.
    profile.ActiveRequested = 1;
    TSLProfileStatus rc = GetTSLProfileBaseOrShared(0, 0, &profile);
    if (rc != 0) {
        LogSite(1, function, 6, "GetTSLProfileBaseOrShared failed", rc);
        return rc;
    }
    auto from = std::make_unique<ClusterDirectories>();
    auto to = std::make_unique<ClusterDirectories>();
    std::memset(from.get(), 0, sizeof *from);
    std::memset(to.get(), 0, sizeof *to);
    for (int i = 0; i < kClusterDirectoryCount; ++i) {
        if (kCopiedLocations[i] == nullptr) continue;
        Put(from->directory[i], kClusterDirectorySize,
            LocationField(&profile, kCopiedLocations[i]));
    }
    for (const char* name : kSharedLocations)
        Put(LocationField(&profile, name), TSL_PROFILE_LOCATION_SIZE,
            SharedLocation(directory, group, name));
    for (int i = 0; i < kClusterDirectoryCount; ++i) {
        if (kCopiedLocations[i] == nullptr) continue;
        Put(to->directory[i], kClusterDirectorySize, LocationField(&profile, kCopiedLocations[i]));
    }
    // The clock task's snapshot argument follows the group folder onto the shared disk.
    for (int32_t i = 0; i < profile.TaskCount && profile.Tasks != nullptr; ++i) {
        TSLTask& task = profile.Tasks[i];
        if (strcasecmp(task.Name, "TSK_DBCLOCK") != 0) continue;
        rc = FixDBCLOCKParameter(profile.TSLGroupFolder, task.Parameters);
        if (rc != 0) {
            LogSite(1, function, 6, "FixDBCLOCKParameter failed", rc);
            return rc;
        }
    }
    // SharedDirectory is set already: the store writes the document on the shared disk.
    profile.ActiveRequested = 1;
    rc = SetTSLProfile(&profile);
    if (rc != 0) {
        LogSite(1, function, 6, "SetTSLProfile failed", rc);
        return rc;
    }
    char root[1024];
    uint32_t length = sizeof root;
    int rootStatus = GetNorvaneRootDirectoryDefault(root, &length);
    if (rootStatus != 0) {
        LogSite(1, function, 5, "GetNorvaneRootDirectory failed", rootStatus);
        return rootStatus;
    }
    Put(from->directory[kClusterInstallRoot], kClusterDirectorySize, std::string(root, length));
    Put(to->directory[kClusterInstallRoot], kClusterDirectorySize, std::string(root, length));
    Put(to->directory[kClusterSharedDirectory], kClusterDirectorySize, directory);
    // Files that cannot be copied do not undo the start; the copy logs them.
    CopyAllClusterSharedFiles(from.get(), to.get());
    return 0;
}

// Reads SharedDirectory of the local document into `directory` (the body of
// TSLGetSharedDisk).
TSLProfileStatus ReadSharedDirectory(std::string& directory) {
    directory.clear();
    const char* const function = "TSLGetSharedDisk";
    FrameSpec frame{function, kHolderTSLGetSharedDisk, -2296};
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        ProfilesDocument doc;
        TSLProfileStatus rc =
            OpenOrCreateProfilesDocument(function, path, -2297, {-2298, -2299}, doc);
        if (rc != 0) return rc;
        char buffer[2048];
        uint32_t length = sizeof buffer;
        rc = GetStringAttribute(doc.root, "SharedDirectory", buffer, &length);
        if (rc != 0) {
            LogSite(1, function, kFirstBodySite + kDocumentSites + 2, "GetStringAttribute failed",
                    rc);
            return -2300;
        }
        directory.assign(buffer, length);
        return 0;
    });
}

}  // namespace

std::string SharedLocation(const std::string& s, const std::string& g, const char* location) {
    if (strcasecmp(location, "TSLDataRoot") == 0) return s + "\\Norvane\\Tessel";
    if (strcasecmp(location, "TSLRepositoryData") == 0)
        return s + "\\Norvane\\Tessel\\tsc\\tsh\\dat";
    if (strcasecmp(location, "QwirlCompressedSource") == 0)
        return s + "\\Norvane\\Tessel\\tsdb\\" + g + "\\sql";
    if (strcasecmp(location, "VireoDataRoot") == 0) return s + "\\Norvane\\Vireo";
    if (strcasecmp(location, "TSLGroupFolder") == 0) return s + "\\Norvane\\Tessel\\tsdb\\" + g;
    if (strcasecmp(location, "TSLHistorianDataRoot") == 0) return s + "\\Norvane\\Tessel\\tsc\\tsh";
    if (strcasecmp(location, "TSLHistoryShare") == 0)
        return s + "\\Norvane\\Tessel\\tsc\\tsh\\arcs";
    return "";
}

TSLProfileStatus SetTSLSharedDirectory(const char* directory) {
    const char* const function = "SetTSLSharedDirectory";
    FrameSpec frame{function, kHolderSetTSLSharedDirectory, -2288, directory != nullptr};
    return RunProfileFrame(frame, [&](const std::string& path) -> TSLProfileStatus {
        const int site = kFirstBodySite + kDocumentSites + 2;
        // Tested under the lock, so that the answer holds for the whole change.
        if (IsTSLRunning() == 1) {
            LogSite(1, function, site, "Not allow while TSL is up", -2255);
            return -2255;
        }
        ProfilesDocument doc;
        TSLProfileStatus rc =
            OpenOrCreateProfilesDocument(function, path, -2291, {-2292, -2293}, doc);
        if (rc != 0) return rc;
        if (DomFailed(doc.root.setAttribute("SharedDirectory", Variant(directory)))) {
            return StepFailed(function, site + 1, "setAttribute failed", -2295, -2295);
        }
        HRESULT hr = SaveProfilesDocument(doc.document, path);
        if (DomFailed(hr)) return StepFailed(function, site + 2, "save failed", hr, -2294);
        return 0;
    });
}

TSLProfileStatus GetRecordedSharedDirectory(std::string& directory) {
    return ReadSharedDirectory(directory);
}

}  // namespace tsl

using namespace tsl;

// No exception leaves the exported functions: one that escapes the steps' own handlers
// (an allocation failure) ends the call with the operation's unexpected-error code.
TSC_API TSLProfileStatus TSLStartSharing(char* sharedDirectory, int32_t stop, int32_t* status,
                                         char* message) try {
    const char* const function = "TSLStartSharing";
    LogSite(1, function, 1, "BEGIN", 0);
    std::string version;
    std::string group;
    TSLProfileStatus rc = VersionAndGroup(version, group);
    if (rc != 0) {
        LogSite(1, function, 2, "GetTSLProfileTSLVersionAndGroupName failed", rc);
        return rc;
    }
    auto finish = [&](TSLProfileStatus result) {
        if (status != nullptr) *status = result;
        WriteMessage(result, message);
        if (result != 0) LogSite(1, function, 7, "FAILED", result);
        LogSite(1, function, 8, "END", 0);
        return result;
    };
    if (IsTSLRunning() == 1) {
        LogSite(1, function, 3, "Not allow while TSL is up", -2301);
        return finish(-2301);
    }
    if (sharedDirectory == nullptr || status == nullptr) {
        LogSite(1, function, 4, "Invalid pointers", 0);
        return finish(-2000);
    }
    size_t length = std::strlen(sharedDirectory);
    if (length > 0 && sharedDirectory[length - 1] == '\\') sharedDirectory[--length] = '\0';
    const std::string directory(sharedDirectory, length);
    if (stop != 1) {
        // Every shared location must fit its 1024-byte field: a cut-off location would put
        // the data somewhere else.
        for (const char* name : kSharedLocations) {
            if (SharedLocation(directory, group, name).size() >= TSL_PROFILE_LOCATION_SIZE) {
                LogSite(1, function, 6, "shared directory too long", static_cast<int>(length));
                return finish(-2302);
            }
        }
    }
    // The whole start holds the profile lock (it is re-entrant for this thread), so that no
    // other process works on the profiles between recording the directory and storing the
    // shared document, or sees a start that fails half-way.
    ProfileLockGuard lock(kHolderSetTSLSharedDirectory);
    if (lock.status() != 0) {
        LogSite(1, function, 9, "Profile lock could not be taken", lock.status());
        return finish(lock.status());
    }
    rc = SetTSLSharedDirectory(directory.c_str());
    if (rc != 0) {
        LogSite(1, function, 5, "SetTSLSharedDirectory failed", rc);
        return finish(rc);
    }
    if (stop == 1) return finish(0);
    TSLProfile profile;
    std::memset(&profile, 0, sizeof profile);
    try {
        rc = MoveActiveProfile(function, directory, group, profile);
    } catch (...) {
        LogSite(1, function, 90, "CATCH", 0);
        rc = -2303;
    }
    // A failed start leaves the installation unshared.
    if (rc != 0) SetTSLSharedDirectory("");
    FreeTSLProfile(&profile);
    return finish(rc);
} catch (...) {
    LogSite(1, "TSLStartSharing", 90, "CATCH", 0);
    if (status != nullptr) *status = -2303;
    WriteMessage(-2303, message);
    return -2303;
}

TSC_API TSLProfileStatus TSLStopSharing(int32_t* status, char* message, void* /*reserved*/) {
    LogSite(1, "TSLStopSharing", 1, "BEGIN", 0);
    char empty[1] = {'\0'};
    TSLProfileStatus rc = TSLStartSharing(empty, 1, status, message);
    LogSite(1, "TSLStopSharing", 2, "END", rc);
    return rc;
}

namespace {

// TSLGetSharedDisk with the whole shared directory for AmITheActiveNode.
TSLProfileStatus SharedDisk(char* disk, int32_t* status, char* message, std::string* directory) {
    const char* const function = "TSLGetSharedDisk";
    if (disk == nullptr || status == nullptr) {
        LogSite(1, function, 1, "BEGIN", 0);
        LogSite(1, function, 2, "Invalid pointers", 0);
        return -2000;
    }
    disk[0] = '\0';
    std::string shared;
    TSLProfileStatus rc = ReadSharedDirectory(shared);
    if (rc == 0) {
        size_t colon = shared.find(':');
        if (colon != std::string::npos && colon + 2 <= kDiskSize) {
            std::memcpy(disk, shared.c_str(), colon + 1);
            disk[colon + 1] = '\0';
        }
        if (directory != nullptr) *directory = shared;
    }
    *status = rc;
    WriteMessage(rc, message);
    return rc;
}

}  // namespace

TSC_API TSLProfileStatus TSLGetSharedDisk(char* disk, int32_t* status, char* message,
                                          void* /*reserved*/) try {
    return SharedDisk(disk, status, message, nullptr);
} catch (...) {
    if (status != nullptr) *status = -2296;
    WriteMessage(-2296, message);
    return -2296;
}

TSC_API TSLProfileStatus AmITheActiveNode(int32_t* active) try {
    const char* const function = "AmITheActiveNode";
    LogSite(1, function, 1, "BEGIN", 0);
    if (active == nullptr) {
        LogSite(1, function, 2, "Invalid Parameter", 0);
        return -2000;
    }
    *active = 0;
    char disk[kMessageSize];
    char message[kMessageSize];
    int32_t status = 0;
    std::string directory;
    TSLProfileStatus rc = SharedDisk(disk, &status, message, &directory);
    if (rc != 0 || status != 0) {
        LogSite(1, function, 3, "TSLGetSharedDisk failed ", rc != 0 ? rc : status);
        return rc != 0 ? rc : status;
    }
    // This node is the active one when it sees the shared directory's data root, which
    // lives on the shared disk only the active node has.
    if (disk[0] != '\0' && IsDirectory(directory + "\\Norvane\\Tessel")) *active = 1;
    LogSite(1, function, 4, "END", 0);
    return 0;
} catch (...) {
    return -2296;
}
