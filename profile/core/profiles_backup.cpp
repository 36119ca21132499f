#include "profile/core/profiles_backup.h"

#include "platform/dom.h"
#include "platform/files.h"

namespace tsl {

std::string LastGoodCopyPath(const std::string& document_path) { return document_path + ".bak"; }

void KeepLastGoodCopy(const std::string& document_path) {
    std::string bytes, error;
    if (host::dom::ReadDocumentFile(document_path, bytes, error) != S_OK) return;
    // A copy that cannot be written leaves the previous one; `tessel` shows its date.
    host::WriteFileAtomic(LastGoodCopyPath(document_path).c_str(), bytes);
}

}  // namespace tsl
