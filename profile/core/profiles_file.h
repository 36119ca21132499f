// The profiles document as a file: read through the copy every process keeps, saved with its
// change counted. Below the opening of the document (profiles_document.h) and the upgrade.
//
// The parsed document is kept, one per process (the last one parsed), and used again while
// the file has not changed, so that an operation parses the document at most once and not
// at all while it stays the same. Every process keeps it, whether or not the profile lock's
// shared memory exists. "Not changed" is checked under the profile lock each time:
// - the file (the path's target) has the same device, inode, size, modification and
//   status-change times;
// - and, when this process has a view of the profile lock's shared memory, the change count
//   there, which every writer of the library counts up under the lock (SaveProfilesDocument),
//   is the one read when it was parsed.
// While the file's times are less than a second old, a later change within the same tick of
// the file system's clock could keep them: the file is then read again and its bytes compared
// with those parsed (which costs a read, not a parse) until its times are old enough. A kept
// document is shared by the readers of the process and never changed; an operation that
// changes the document works on its own copy (ProfilesDocument::read_only). Results derived
// from the kept document (a profile as read, the list) may be kept with it, and go with it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "profile/core/profile_dom.h"

namespace tsl {

// Seconds since 1970-01-01 UTC as the signed 32-bit decimal of a LastUpdate attribute.
int32_t ProfileTimeNow();

// A reading operation's looks at the document file (nestable per thread; the outermost one
// counts). Inside it, what the thread saw of a document file while it held the profile lock
// (its status, and that the kept document is the one the file holds) is used again for the
// rest of the same hold instead of being looked at again: one operation looks at the file
// once. Only operations that change nothing but through SaveProfilesDocument open one; a
// save forgets the looks.
class DocumentLookScope {
  public:
    DocumentLookScope();
    ~DocumentLookScope();
    DocumentLookScope(const DocumentLookScope&) = delete;
    DocumentLookScope& operator=(const DocumentLookScope&) = delete;

  private:
    friend struct DocumentLooks;
    bool outermost_ = false;
    uint64_t hold_ = 0;  // the lock hold of the look; 0: none
    std::string host_path_;
    int error_ = 0;  // errno of the look, 0 when the file's status was read
    struct stat status_ {};
    bool verified_ = false;  // the kept document is the one this look saw
};

// Whether a document file exists at `path` (a Windows path): true unless it or a directory
// above it is missing, as CheckFileExistence answers. Inside a DocumentLookScope and the lock,
// looked at once per hold.
bool ProfilesDocumentExists(const std::string& path);

// Loads the document at `path` (a Windows path) for reading: the kept document when the file
// has not changed since it was parsed, else a fresh parse (kept when it may be). The caller
// holds the profile lock, has initialised COM and does not change the document. The load's
// HRESULT and *loaded as Document::load gives them; a refused or unparsable file leaves an
// empty document with its reason in parseError().
HRESULT LoadSharedProfilesDocument(const std::string& path, Document& document, bool* loaded);

// For an operation that is about to change `document` (as LoadSharedProfilesDocument gave it)
// and save it: the kept document goes (the save would end it anyway), and true when nothing
// else holds `document` then, so that it may be changed without a copy.
bool TakeKeptDocument(const Document& document);

// A result derived from a kept document: a profile record as a read delivers it, the list.
struct DerivedResult {
    virtual ~DerivedResult() = default;
    // About how much memory it holds.
    virtual size_t bytes() const = 0;
};
// The result kept under `key` with `document`, when `document` is the kept document (as
// LoadSharedProfilesDocument gave it) and it is still kept; else null. A key names everything
// else the result depends on.
std::shared_ptr<const DerivedResult> FindDerivedResult(const Document& document,
                                                       const std::string& key);
// Keeps a result with `document` while it is the kept document (else does nothing). The
// results of one document are bounded in size: beyond the bound they start again.
void KeepDerivedResult(const Document& document, const std::string& key,
                       std::shared_ptr<const DerivedResult> result);

// Saves a profiles document (Document::save) and counts the change for every process that
// keeps a parsed copy. Every writer of a profiles document saves through here, under the lock.
HRESULT SaveProfilesDocument(const Document& document, const std::string& path);

}  // namespace tsl

namespace tsl::testing {
// How many times this process parsed a profiles document through the readers' loads.
uint64_t ProfilesDocumentParses();
// Forgets the kept document.
void ForgetProfilesDocument();
}  // namespace tsl::testing
