#include "profile/core/profiles_document.h"

#include <strings.h>

#include <ctime>

#include "profile/maintenance/upgrade.h"

namespace tsl {

int32_t ProfileTimeNow() { return static_cast<int32_t>(std::time(nullptr)); }

TSLProfileStatus UpgradeProfilesDocument(const char* function, const std::string& path, int site) {
    TSLProfileStatus rc = UpgradeXMLFromV1ToV2(path.c_str());
    if (rc == 0 || rc == -2110) return 0;
    LogSite(1, function, site, "UpgradeXMLFromV1ToV2 failed", rc);
    return rc;
}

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
    HRESULT hr = out.document.load(path, &loaded);
    if (DomFailed(hr) || !loaded) {
        LogSite(1, function, site + 2, "load failed", static_cast<int>(hr));
        out.failed = DocumentStep::kLoad;
        return codes.load;
    }
    hr = out.document.get_documentElement(out.root);
    if (DomFailed(hr) || !out.root) {
        LogSite(1, function, site + 3, "get_documentElement failed", static_cast<int>(hr));
        out.failed = DocumentStep::kElement;
        return codes.element;
    }
    char product[128];
    uint32_t length = sizeof product;
    rc = GetStringAttribute(out.root, "Product", product, &length);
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

TSLProfileStatus OpenProfilesDocument(const char* function, const std::string& path,
                                      const DocumentCodes& codes, ProfilesDocument& out) {
    out.failed = DocumentStep::kNone;
    TSLProfileStatus rc = UpgradeProfilesDocument(function, path, codes.first_site);
    if (rc != 0) {
        out.failed = DocumentStep::kUpgrade;
        return rc;
    }
    return LoadProfilesDocument(function, path, codes, out);
}

}  // namespace tsl
