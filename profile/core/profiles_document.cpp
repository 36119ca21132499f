#include "profile/core/profiles_document.h"

#include <strings.h>

#include "platform/dom.h"
#include "profile/core/profiles_file.h"
#include "profile/core/upgrade.h"

namespace tsl {

TSLProfileStatus UpgradeProfilesDocument(const char* function, const std::string& path, int site) {
    TSLProfileStatus rc = UpgradeXMLFromV1ToV2(path.c_str());
    if (rc == 0 || rc == -2110) return 0;
    LogSite(1, function, site, "UpgradeXMLFromV1ToV2 failed", rc);
    return rc;
}

namespace {

// The steps after the load: the document element and its Product.
TSLProfileStatus CheckProfilesDocument(const char* function, const DocumentCodes& codes,
                                       ProfilesDocument& out) {
    const int site = codes.first_site;
    HRESULT hr = out.document.get_documentElement(out.root);
    if (DomFailed(hr) || !out.root) {
        LogSite(1, function, site + 3, "get_documentElement failed", static_cast<int>(hr));
        out.failed = DocumentStep::kElement;
        return codes.element;
    }
    char product[128];
    uint32_t length = sizeof product;
    TSLProfileStatus rc = GetStringAttribute(out.root, "Product", product, &length);
    if (rc != 0) {
        LogSite(1, function, site + 4, "GetStringAttribute failed", rc);
        out.failed = DocumentStep::kProductRead;
        return rc;
    }
    if (strcasecmp(product, "TSL") != 0) {
        LogSite(1, function, site + 5, "wrong product", -2051);
        out.failed = DocumentStep::kProduct;
        return -2051;
    }
    return 0;
}

}  // namespace

TSLProfileStatus LoadProfilesDocument(const char* function, const std::string& path,
                                      const DocumentCodes& codes, ProfilesDocument& out) {
    const int site = codes.first_site;
    out.failed = DocumentStep::kNone;
    out.root = Node();
    TSLProfileStatus rc = InitXMLDomDoc(out.document);
    if (rc != 0 || !out.document) {
        LogSite(1, function, site + 1, "InitXMLDomDoc failed", rc);
        out.failed = DocumentStep::kInit;
        return rc != 0 ? rc : -2001;
    }
    bool loaded = false;
    HRESULT hr = out.read_only ? LoadSharedProfilesDocument(path, out.document, &loaded)
                               : out.document.load(path, &loaded);
    if (DomFailed(hr) || !loaded) {
        LogSite(1, function, site + 2, "load failed", static_cast<int>(hr));
        if (!out.document.parseError().empty()) {
            LogSite(1, function, site + 2, out.document.parseError().c_str(), 0);
        }
        out.failed = DocumentStep::kLoad;
        return codes.load;
    }
    return CheckProfilesDocument(function, codes, out);
}

TSLProfileStatus OpenProfilesDocument(const char* function, const std::string& path,
                                      const DocumentCodes& codes, ProfilesDocument& out) {
    out.failed = DocumentStep::kNone;
    out.root = Node();
    // A version-2 document (-2110) comes back as the check loaded it, inside the same lock:
    // it is the file's content now, so it is used instead of loading the file again. A
    // converted one (0) is loaded as it was saved.
    Document current;
    TSLProfileStatus rc = UpgradeXMLFromV1ToV2(path.c_str(), &current);
    if (rc == -2110 && current) {
        // The check's document may be the one kept for the process: a caller that changes
        // the document gets its own copy.
        HRESULT hr = S_OK;
        if (!out.read_only && !TakeKeptDocument(current)) {
            Document own;
            hr = current.clone(own);
            current = own;
        }
        if (DomFailed(hr)) {
            LogSite(1, function, codes.first_site + 2, "load failed", static_cast<int>(hr));
            out.failed = DocumentStep::kLoad;
            return codes.load;
        }
        out.document = current;
        return CheckProfilesDocument(function, codes, out);
    }
    if (rc != 0 && rc != -2110) {
        LogSite(1, function, codes.first_site, "UpgradeXMLFromV1ToV2 failed", rc);
        out.failed = DocumentStep::kUpgrade;
        return rc;
    }
    return LoadProfilesDocument(function, path, codes, out);
}

}  // namespace tsl
