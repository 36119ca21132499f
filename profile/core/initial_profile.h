// The first profile of a machine: when no profiles document exists, the first operation that
// needs one builds it from what the installation holds (registry, directories, the group's
// network shares), with the single active profile "TSLProfile1".
#pragma once

#include <cstdint>
#include <string>

#include "profile/core/profile_dom.h"
#include "profile/core/profiles_document.h"

namespace tsl {

// Builds the initial document into `document` (any object; it is replaced). Not saved: the
// caller, holding the profile lock with COM initialised, saves it on success. After a
// failure the object may hold a partly built document, which the caller discards.
TSLProfileStatus CreateInitialActiveProfile(Document& document);

// 1 when the share exists on the machine and its local path fits `*length` (capacity) with
// its terminator: the path is copied and *length set to its length. 0 otherwise. `server`
// must be null (the local machine); a remote server is never reachable here and gives 0.
int GetSharePath(const char* server, const char* share, char* path, uint32_t* length);

// The group number of a group name "group<N>"; 200 when the name has no number or it is 0.
int GroupNumberFromName(const std::string& group);

// For the readers and the cluster operations that find no document at `path`: builds the
// initial document and saves it there. The build's failure code, or `saveFailure` when the
// save fails (no file is then written). Logged under `function` at sites site and site + 1.
TSLProfileStatus CreateInitialProfilesFile(const char* function, const std::string& path,
                                           TSLProfileStatus saveFailure, int site);

// Inside the lock: the document at path, created with the initial profile when the file is
// missing (saveFailure when it cannot be saved), converted when it is version 1, then loaded.
TSLProfileStatus OpenOrCreateProfilesDocument(const char* function, const std::string& path,
                                              TSLProfileStatus saveFailure,
                                              const DocumentCodes& codes, ProfilesDocument& doc);

}  // namespace tsl
