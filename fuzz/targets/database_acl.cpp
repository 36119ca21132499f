// The stored access-list bytes decoded into role rows, with the role store of a typical
// installation plus a few roles. Decoding must stay within the bytes and give well-formed rows.
#include "profile/core/database_acl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "profile/core/frame.h"
#include "support/fuzz_host.h"

// Registers two roles in the host registry once, before any input, so that decoded identifiers
// matching them can resolve to a role name. The import's error text is ignored.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    std::string error;
    host::RegImportText(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Security\\Roles\\"
        "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}]\n\"Name\"=\"Administrators\"\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Security\\Roles\\"
        "{11111111-2222-3333-4444-555555555555}]\n\"Name\"=\"Operators\"\n",
        "fuzz", error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tsl::ComScope com;
    TSLDatabaseACL acl;
    // Zeroing leaves Roles null and RoleCount 0, so freeing Roles at the end is valid even when
    // decoding fails without allocating.
    std::memset(&acl, 0, sizeof acl);
    acl.ACLLength = static_cast<uint32_t>(size);
    // An empty input still gets a one-byte buffer, so the decoder always sees a non-null pointer,
    // with ACLLength 0.
    acl.ACLBytes = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(acl.ACLBytes, data, size);
    TSLProfileStatus rc = tsl::GetTSLProfileDatabaseACL(&acl);
    if (rc == 0) {
        if (acl.RoleCount < 0 || (acl.RoleCount > 0 && acl.Roles == nullptr)) std::abort();
        // Rows are bounded by the bytes after the first four, one row per 32 bytes. For example,
        // 68 bytes allow at most (68-4)/32 = 2 rows, and fewer than 4 bytes allow none.
        if (static_cast<size_t>(acl.RoleCount) > (size < 4 ? 0 : (size - 4) / 32)) std::abort();
        for (int32_t i = 0; i < acl.RoleCount; ++i) {
            const TSLRoleRights& r = acl.Roles[i];
            if (strnlen(r.Name, sizeof r.Name) == sizeof r.Name) std::abort();
            // An identifier is exactly 38 characters: 32 hex digits, 4 hyphens and 2 braces.
            if (std::strlen(r.Identifier) != 38) std::abort();
        }
    }
    // The harness frees both buffers, its own ACLBytes and the decoder's Roles, with the C
    // allocator.
    std::free(acl.ACLBytes);
    std::free(acl.Roles);
    return 0;
}
