// The last good copy of a profiles document: every successful save of the library copies the
// saved file to "<document>.bak" beside it, so that a document damaged later (a disk error, a
// hand edit, a copy cut short) can be put back to its last saved state.
#pragma once

#include <string>

namespace tsl {

// The Windows-form path of the last good copy of the document at `document_path`.
std::string LastGoodCopyPath(const std::string& document_path);

// Copies the document just saved at `document_path` to its last good copy (replaced
// atomically). A failure here leaves the previous copy and is not the save's failure.
void KeepLastGoodCopy(const std::string& document_path);

}  // namespace tsl
