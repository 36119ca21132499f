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
// The document file itself (the parsed copy every process keeps, the save that counts a
// change) is profiles_file.h, below the upgrade.
#pragma once

#include <memory>
#include <string>

#include "profile/core/frame.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profiles_file.h"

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

}  // namespace tsl
