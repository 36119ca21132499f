// Opening the profiles document inside the profile lock: the one way every framed operation
// gets at the document it reads or changes.
//
//   upgrade of a version-1 file (0 and -2110 go on) -> InitXMLDomDoc -> load ->
//   document element -> Product must be "TSL" (case ignored)
//
// The load and document-element failures carry the operation's own codes; the other steps
// return the failing call's code (the upgrade's, InitXMLDomDoc's, the attribute read's) or
// -2051 for another product. The step that failed is reported as well, so that an
// operation can tell its failures apart without repeating the sequence.
//
// Every failing step is logged at level 1 under the operation's name, at the log sites
// codes.first_site .. codes.first_site + kDocumentSites - 1; the operation numbers its own
// sites after them.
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

#include <memory>
#include <string>

#include "profile/core/frame.h"
#include "profile/core/profile_dom.h"

namespace tsl {

enum class DocumentStep {
    kNone,         // opened
    kUpgrade,      // UpgradeXMLFromV1ToV2 answered other than 0 or -2110
    kInit,         // InitXMLDomDoc failed
    kLoad,         // the file could not be loaded
    kElement,      // no document element
    kProductRead,  // the Product attribute could not be read
    kProduct,      // Product is not "TSL" (-2051)
};

struct DocumentCodes {
    TSLProfileStatus load;     // status when the load fails
    TSLProfileStatus element;  // status when there is no document element
    int first_site = kFirstBodySite;
};

// The number of log sites the opening steps use.
constexpr int kDocumentSites = 6;

struct ProfilesDocument {
    Document document;  // the loaded document
    Node root;          // its KestrelSystemProfiles element
    DocumentStep failed = DocumentStep::kNone;
    // Set before opening by a caller that only reads: it may then get the document kept for
    // the process, shared with other readers, which it must not change. Otherwise the
    // document is the caller's own.
    bool read_only = false;
};

// Upgrades a version-1 file in place, then loads it (the caller holds the profile lock and
// has initialised COM). A version-2 file is taken as the upgrade check loaded it, so it is
// read once. 0 and `out` filled, or the failing step's status.
TSLProfileStatus OpenProfilesDocument(const char* function, const std::string& path,
                                      const DocumentCodes& codes, ProfilesDocument& out);

// The same without the upgrade, for a file the caller has just written or upgraded.
TSLProfileStatus LoadProfilesDocument(const char* function, const std::string& path,
                                      const DocumentCodes& codes, ProfilesDocument& out);

// The upgrade step alone: 0 when the document is version 2 now (converted or already so),
// else the upgrade's failure, logged as "UpgradeXMLFromV1ToV2 failed" at `site`.
TSLProfileStatus UpgradeProfilesDocument(const char* function, const std::string& path, int site);

// Seconds since 1970-01-01 UTC as the signed 32-bit decimal of a LastUpdate attribute.
int32_t ProfileTimeNow();

// Loads the document at `path` (a Windows path) for reading: the kept document when the file
// has not changed since it was parsed, else a fresh parse (kept when it may be). The caller
// holds the profile lock, has initialised COM and does not change the document. The load's
// HRESULT and *loaded as Document::load gives them; a refused or unparsable file leaves an
// empty document with its reason in parseError().
HRESULT LoadSharedProfilesDocument(const std::string& path, Document& document, bool* loaded);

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
