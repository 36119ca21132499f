// Conversion of version-1 profiles documents into the current format. Every operation that
// opens the profiles document runs the upgrade first, inside its lock; -2110 ("not version
// 1") is the normal answer and means nothing was done.
#pragma once

#include "profile/core/profile_dom.h"

namespace tsl {

// Converts the version-1 document at documentPath in place and saves it with one atomic
// save. 0: converted and saved; -2110: not a version-1 document (nothing done); any other
// value: failure, the file as it was. The caller holds the profile lock and has initialised
// COM.
TSLProfileStatus UpgradeXMLFromV1ToV2(const char* documentPath);
// The same; when the answer is -2110, *current receives the document as the check loaded it,
// so that a caller inside the same lock need not load the file a second time.
TSLProfileStatus UpgradeXMLFromV1ToV2(const char* documentPath, Document* current);

// Reads the Value of the element `path` selects from the old profile and makes
// <Location nameAttribute="nameValue" valueAttribute="value"/> in the new document (not
// appended). The failing step's HRESULT (negative or S_FALSE) or S_OK.
HRESULT UpgradeOneLocationNode(const char* path, const char* nameAttribute, const char* nameValue,
                               const char* valueAttribute, const Document& document,
                               const Node& oldProfile, Node* location);

}  // namespace tsl
