#include "profile/core/shared_directory.h"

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
    if (*length > 0) directory[0] = '\0';
    if (!CheckFileExistence(documentPath)) {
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
        ProfileLockGuard lock(kHolderGetSharedTSLDirectory);
        if (lock.status() != 0) {
            TSL_LOG(1, 12, "Profile lock could not be taken", lock.status());
            TSL_LOG(1, 11, "END", 0);
            return lock.status();
        }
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
