// The database access list: stored bytes in the security repository, decoded into role rows
// with rights given as indices of the rights table; role names from the security framework's
// role cache (HKLM\SOFTWARE\Norvane\Security\Roles).
//
// Stored form (little-endian): a 32-bit length word, then length / 32 entries of 32 bytes:
// [0,4) ignored, [4,20) role GUID, [20,24) entry word, [24,28) access mask, [28,32) ignored.
// 16 zero bytes are the empty list. Decoding never reads past the bytes held, whatever the
// length word says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tsc_profile.h"

namespace tsl {

struct RightsTableRow {
    uint32_t mask;
    const char* label;
};
// The 12 rights and the closing row of mask 0 ("None").
extern const RightsTableRow TSLRightsTable[13];

// The stored access list of the installation's security repository, in a block allocated
// with malloc (the caller frees it). An empty stored value gives 16 zero bytes. 0; -2000 null
// pointer; -2206 no version and group key; -2228 no "SecurityRepository"; -2233 no repository
// key; -2234 unreadable value; -2236 out of memory.
TSLProfileStatus GetDatabaseACLFromRegistry(const char* version, const char* group,
                                            uint32_t* length, unsigned char** bytes);

// Copies the right labels into 32-byte slots and stores their number (12). -2000 null.
TSLProfileStatus GetTSLProfileRightLabels(char (*labels)[TSL_RIGHT_LABEL_SIZE], uint32_t* count);

// Decodes acl->ACLBytes / acl->ACLLength into labels and role rows (Roles allocated with
// malloc, owned by the record). 0; -2000 null; -2230 no bytes; -2236 out of memory; the
// status of TSLProfileGetSentraAllRoles (the role table then stays allocated in the record).
TSLProfileStatus GetTSLProfileDatabaseACL(TSLDatabaseACL* acl);

// All roles of the security framework (name and identifier only), in a table allocated with
// malloc (the caller frees it, also after a failure). Runs on the caller's COM apartment.
// 0; -2000 null; -2239 component not created (framework not installed, or no COM on the
// thread); -2240 InitCache failed; -2241 GetAllRoles failed; -2242 answers that are no string
// arrays; -2243 negative or different counts; -2244 out of memory; -2245 element fetch
// failed; -2246 a name or identifier of 64 or more characters; -2238 unexpected error.
TSLProfileStatus TSLProfileGetSentraAllRoles(int32_t* count, TSLRoleRights** roles);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) of a 16-byte GUID in its structure
// layout (little-endian 32-bit, two 16-bit, eight bytes); `text` holds at least 39 bytes.
void FormatRoleGuid(const unsigned char* guid, char* text);

// Bit i set when every bit of row i's mask is present in `mask`.
void RightsToLabelBits(uint32_t mask, uint32_t* bits);

// ---- The security framework's role cache, as TSLProfileGetSentraAllRoles sees it ----

// One array answered by GetAllRoles: a one-dimensional array of strings with its bounds.
// Fetching an index that `elements` does not hold fails, like a failed element fetch.
struct RoleArray {
    bool stringArray = true;
    long lowerBound = 0;
    long upperBound = -1;
    std::vector<std::string> elements;
};

// The component: InitCache, GetAllRoles (names and identifiers, identifiers as braced GUID
// text) and a closing no-argument operation. HRESULTs as a COM object answers them.
class RoleCache {
  public:
    virtual ~RoleCache() = default;
    virtual HRESULT InitCache() = 0;
    virtual HRESULT GetAllRoles(RoleArray& names, RoleArray& identifiers) = 0;
    virtual HRESULT ReleaseCache() = 0;
};

// Creates the installed component: the role store HKLM\SOFTWARE\Norvane\Security\Roles (one
// subkey per role named by its identifier, value "Name" its name; a role without a name is
// not listed). Needs COM on the calling thread (CO_E_NOTINITIALIZED) and the store's key
// (REGDB_E_CLASSNOTREG when the framework is not installed).
HRESULT CreateRoleCache(std::unique_ptr<RoleCache>& cache);

}  // namespace tsl

namespace tsl::testing {

// Replaces the component that TSLProfileGetSentraAllRoles creates (null restores the
// installed one). For failure injection in tests only.
using RoleCacheFactory = HRESULT (*)(std::unique_ptr<RoleCache>& cache);
RoleCacheFactory SetRoleCacheFactory(RoleCacheFactory factory);

}  // namespace tsl::testing
