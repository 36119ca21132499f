/*
 * Reads the SharedDirectory attribute from a profiles document and builds the path of the profiles
 * document, either local or cluster-shared. GetSharedTSLDirectory holds a COM scope and the
 * profile lock for the whole read and opens the document read-only. GetTSLProfileFilePath derives
 * the local path from the data root. When asked, it replaces that path with the shared one that
 * the local document records.
 */
#include "profile/core/shared_directory.h"

#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/text_out.h"
#include "profile/core/frame.h"
#include "profile/core/install_roots.h"
#include "profile/core/profiles_document.h"

namespace tsl {

TSLProfileStatus GetSharedTSLDirectory(const char* documentPath, char* directory,
                                       uint32_t* length) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (documentPath == nullptr || directory == nullptr || length == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    // The output is emptied first, so the failure returns below hand back an empty string when the
    // buffer has at least one byte.
    if (*length > 0) directory[0] = '\0';
    // A missing document is not an error: the result is an empty directory with length 0.
    if (!ProfilesDocumentExists(documentPath)) {
        *length = 0;
        return 0;
    }
    TSLProfileStatus status = 0;
    {
        ComScope com;
        if (!com.ok()) {
            TSL_LOG(1, 3, "CoInitializeEx failed", static_cast<int>(com.result()));
            return -2048;
        }
        // The lock is declared after the COM scope, so it is released before COM is uninitialised
        // when the block ends.
        ProfileLockGuard lock(kHolderGetSharedTSLDirectory);
        if (lock.status() != 0) {
            TSL_LOG(1, 12, "Profile lock could not be taken", lock.status());
            TSL_LOG(1, 11, "END", 0);
            return lock.status();
        }
        // Any exception from opening or reading the document becomes -2288; the lock and COM are
        // still released on the way out.
        try {
            ProfilesDocument doc;
            doc.read_only = true;
            status =
                OpenProfilesDocument(__func__, documentPath, DocumentCodes{-2289, -2290, 4}, doc);
            if (status == 0)
                status = GetStringAttribute(doc.root, "SharedDirectory", directory, length);
        } catch (...) {
            TSL_LOG(1, 10, "CATCH", 0);
            status = -2288;
        }
    }
    TSL_LOG(1, 11, "END", 0);
    return status;
}

}  // namespace tsl

using namespace tsl;

extern "C" {

TSC_API TSLProfileStatus GetTSLProfileFilePath(int32_t useShared, char* buffer, uint32_t* length) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (buffer == nullptr || length == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    char dir[2048];
    uint32_t dir_len = sizeof dir;
    TSLProfileStatus rc = GetTSLDataRootDirectory(0, dir, &dir_len);
    if (rc != 0) {
        TSL_LOG(1, 3, "GetTSLDataRootDirectory failed", rc);
        return rc;
    }
    std::string path = std::string(dir) + "\\TSLProfiles.xml";
    // The caller's capacity is kept here because CopyOut rewrites *length.
    const uint32_t capacity = *length;
    // A local path that does not fit fails the call with 14, and the shared lookup is not tried.
    if (!host::CopyOut(path, buffer, length)) {
        TSL_LOG(1, 4, "buffer too small", static_cast<int>(path.size()));
        return 14;
    }
    if (useShared != 0) {
        // The profiles live in the cluster-shared directory when the local document records
        // one; any failure of that lookup leaves the local path standing.
        char shared[2048] = {0};
        uint32_t shared_len = sizeof shared;
        // Only a successful lookup with a non-empty directory replaces the path; shared_len counts
        // its characters, so a 12-character directory plus the fixed suffix forms the new path.
        if (GetSharedTSLDirectory(path.c_str(), shared, &shared_len) == 0 && shared_len > 0) {
            std::string shared_path =
                std::string(shared, shared_len) + "\\Norvane\\Tessel\\TSLProfiles.xml";
            // The shared path needs one byte more than it takes.
            uint32_t room = capacity >= 1 ? capacity - 1 : 0;
            // *length is updated only when the shared path fits in capacity minus one; the call
            // returns 0 either way.
            if (host::CopyOut(shared_path, buffer, &room)) *length = room;
        }
    }
    TSL_LOG(2, 6, "END", 0);
    return 0;
}

}  // extern "C"
