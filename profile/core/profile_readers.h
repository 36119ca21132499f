// Reading profiles from the profiles document: the internal readers behind the exported
// functions, used by the environment table and the cluster operations.
#pragma once

#include <cstdint>

#include "profile/core/profile_dom.h"
#include "tsc_profile.h"

namespace tsl {

// The framed full read (holder 6). useShared 1 reads the document in the cluster-shared
// directory when one is recorded; 0 always reads the local one. withRoles 1 fills the role
// table. The record is cleared first (its buffer pointers are set to null, not freed); a
// failed read leaves it without buffers.
TSLProfileStatus GetTSLProfileBaseOrShared(int useShared, int withRoles, TSLProfile* profile);

// The framed reduced read for the environment table (holder 12): locations only. A missing
// document is not created (-2124).
TSLProfileStatus GetTSLProfileInternal(TSLProfile* profile);

// One KestrelSystemProfile element into the record: LastUpdate, locations, database
// properties, tasks. *vireoRootMissing is 1 unless the element has a non-empty
// VireoDataRoot location. No lock, no COM set-up.
TSLProfileStatus GetOneTSLProfileNoLock(int withRoles, TSLProfile* profile, const Node& element,
                                        int* vireoRootMissing);

// Only the locations of one element (VireoDataRoot taken as it stands, even empty).
TSLProfileStatus GetOneTSLProfileInternalNoLock(TSLProfile* profile, const Node& element);

// The first step of every single-profile read (see the .cpp). Without `default_root` the
// installation's default VireoDataRoot is left for SetDefaultVireoRoot (a read fills it under
// the lock, where the registry is looked at anyway).
void ClearProfileRecord(TSLProfile* profile, bool default_root = true);
void SetDefaultVireoRoot(TSLProfile* profile);

}  // namespace tsl

namespace tsl::testing {

// Forgets the process's cached active profile (tests that use several host roots in one
// process).
void ResetActiveProfileCache();

}  // namespace tsl::testing
