/*
 * Reads a group's stored database access list from the registry and decodes it into role rows
 * whose names come from the security framework's role cache. GetDatabaseACLFromRegistry follows
 * the group key's "SecurityRepository" value to a value of that same name under the security
 * server key and returns the raw bytes. GetTSLProfileDatabaseACL copies the right labels, decodes
 * each whole 32-byte entry into GUID text and right bits, then replaces each identifier with a
 * name from TSLProfileGetSentraAllRoles. That function builds its role cache through the test
 * factory held in g_factory when one is set, else through CreateRoleCache, and then calls
 * InitCache, GetAllRoles and ReleaseCache in that order.
 */
#include "profile/core/database_acl.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com.h"
#include "platform/registry.h"
#include "profile/core/profile_log.h"

namespace tsl {

// A row's position is its bit number in RightsToLabelBits, and the closing mask-0 row ends every
// loop over the table. The "All" masks contain their base right, so a mask of 0x9 sets both bit 0
// (Read) and bit 1 (Read All).
const RightsTableRow TSLRightsTable[13] = {
    {0x1, "Read"},
    {0x9, "Read All"},
    {0x2, "Write"},
    {0x12, "Write All"},
    {0x4, "Create"},
    {0x24, "Create All"},
    {0x2000, "Delete"},
    {0x2040, "Delete All"},
    {0x10080, "Admin"},
    {0x1000, "Change Security"},
    {0x1100, "Change All Security"},
    {0x40000, "Change DB Security"},
    {0, "None"},
};

namespace {

constexpr const char* kRoleStoreKey = "SOFTWARE\\Norvane\\Security\\Roles";
// The buffer below is one byte larger than this, so a value that fills all 64 bytes still gets a
// terminator.
constexpr DWORD kRepositoryBytes = 64;  // at most 63 characters and a terminator
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kEmptyListSize = 16;
// Only a guard for the loops: they stop at the mask-0 row, index 12, before reaching this cap.
constexpr size_t kMaxTableRows = 32;
// A name or identifier must be shorter than this for the copy with its terminator to fit the
// record's field.
constexpr size_t kRoleTextLimit = TSL_ROLE_TEXT_SIZE;  // names and identifiers stay below 64

using RegKey = host::ScopedKey;

// Little-endian: the bytes 20 00 00 00 give 32.
uint32_t ReadWord(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The installed role cache over the registry's role store.
class RegistryRoleCache : public RoleCache {
  public:
    // Rebuilds both lists from scratch, keeping them index-aligned. A role subkey that cannot be
    // opened, or that has no "Name" or an empty one, is skipped. Any other enumeration error
    // returns at once and leaves the lists partly filled.
    HRESULT InitCache() override {
        names_.clear();
        identifiers_.clear();
        RegKey store;
        LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRoleStoreKey, 0, KEY_READ, &store.key);
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
        for (DWORD index = 0;; ++index) {
            char identifier[256];
            DWORD cch = sizeof identifier;
            rc = host::RegEnumKeyEx(store.key, index, identifier, &cch);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
            RegKey role;
            if (host::RegOpenKeyEx(store.key, identifier, 0, KEY_READ, &role.key) != ERROR_SUCCESS)
                continue;
            DWORD type = 0;
            DWORD cb = 0;
            if (host::RegQueryValueEx(role.key, "Name", &type, nullptr, &cb) != ERROR_SUCCESS ||
                cb == 0)
                continue;
            // The extra byte guarantees a terminator; strnlen below drops any terminator the
            // stored value carries.
            std::string name(cb + 1, '\0');
            if (host::RegQueryValueEx(role.key, "Name", &type,
                                      reinterpret_cast<uint8_t*>(name.data()),
                                      &cb) != ERROR_SUCCESS)
                continue;
            name.resize(strnlen(name.data(), cb));
            if (name.empty()) continue;
            names_.push_back(name);
            identifiers_.emplace_back(identifier, strnlen(identifier, cch));
        }
        return S_OK;
    }

    HRESULT GetAllRoles(RoleArray& names, RoleArray& identifiers) override {
        // The upper bound is size - 1, so an empty cache answers -1 and the caller computes a
        // count of 0.
        names = RoleArray{true, 0, static_cast<long>(names_.size()) - 1, names_};
        identifiers = RoleArray{true, 0, static_cast<long>(identifiers_.size()) - 1, identifiers_};
        return S_OK;
    }

    HRESULT ReleaseCache() override {
        names_.clear();
        identifiers_.clear();
        return S_OK;
    }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> identifiers_;
};

// Null means the installed registry cache is used. The variable is atomic so a test can swap the
// factory while other threads read it.
std::atomic<testing::RoleCacheFactory> g_factory{nullptr};

// Element `index` of a role array (index counted from the lower bound).
bool FetchElement(const RoleArray& array, long index, std::string& out) {
    // The caller passes 0-based positions, so `elements` is indexed directly; an index outside it
    // fails like a failed element fetch.
    if (index < 0 || static_cast<size_t>(index) >= array.elements.size()) return false;
    out = array.elements[static_cast<size_t>(index)];
    return true;
}

}  // namespace

// Only checks COM and the store key's presence; the roles themselves are read later by InitCache.
HRESULT CreateRoleCache(std::unique_ptr<RoleCache>& cache) {
    cache.reset();
    if (!host::ComInitialized()) return CO_E_NOTINITIALIZED;
    RegKey store;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kRoleStoreKey, 0, KEY_READ, &store.key) !=
        ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    cache = std::make_unique<RegistryRoleCache>();
    return S_OK;
}

namespace testing {
RoleCacheFactory SetRoleCacheFactory(RoleCacheFactory factory) {
    // Returns the previous factory so a test can restore it afterwards.
    return g_factory.exchange(factory);
}
}  // namespace testing

void FormatRoleGuid(const unsigned char* guid, char* text) {
    if (guid == nullptr || text == nullptr) return;
    // The first three fields are little-endian and the last eight bytes print in stored order. For
    // example, bytes 01 00 00 00 start the text "{00000001-"; the 38 characters plus a terminator
    // need the 39 bytes.
    const uint32_t data1 = ReadWord(guid);
    const unsigned data2 = static_cast<unsigned>(guid[4] | guid[5] << 8);
    const unsigned data3 = static_cast<unsigned>(guid[6] | guid[7] << 8);
    std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2,
                  data3, guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14],
                  guid[15]);
}

// Example: mask 0x2040 fully contains Delete (row 6) and Delete All (row 7), so bits becomes 0xC0.
void RightsToLabelBits(uint32_t mask, uint32_t* bits) {
    if (bits == nullptr) return;
    uint32_t result = 0;
    for (size_t i = 0; i < kMaxTableRows && TSLRightsTable[i].mask != 0; ++i) {
        if ((mask & TSLRightsTable[i].mask) == TSLRightsTable[i].mask) result |= 1u << i;
    }
    *bits = result;
}

TSLProfileStatus GetDatabaseACLFromRegistry(const char* version, const char* group,
                                            uint32_t* length, unsigned char** bytes) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (version == nullptr || group == nullptr || length == nullptr || bytes == nullptr) {
        TSL_LOG(1, 2, "Invalid Pointers", 0);
        return -2000;
    }
    *length = 0;
    *bytes = nullptr;

    // First lookup: the group's key names the repository, and the repository's key then holds a
    // value named after the repository itself.
    std::string path = std::string("SOFTWARE\\Norvane\\Tessel\\") + version + "\\" + group;
    RegKey key;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 3, "RegOpenKeyEx failed", rc);
        return -2206;
    }
    char repository[kRepositoryBytes + 1] = {0};
    DWORD cb = kRepositoryBytes;
    DWORD type = 0;
    rc = host::RegQueryValueEx(key.key, "SecurityRepository", &type,
                               reinterpret_cast<uint8_t*>(repository), &cb);
    key.Close();
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 4, "RegQueryValueEx failed", rc);
        return -2228;
    }
    // cb is the number of bytes written, clamped so the terminator never lands beyond index 64.
    repository[cb < kRepositoryBytes ? cb : kRepositoryBytes] = '\0';

    path = std::string("SOFTWARE\\Norvane\\Security\\Registry Security Server\\") + repository;
    rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 5, "RegOpenKeyEx failed", rc);
        return -2233;
    }
    DWORD size = 0;
    // Size query with no buffer; ERROR_MORE_DATA also counts as a size answer.
    rc = host::RegQueryValueEx(key.key, repository, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        key.Close();
        TSL_LOG(1, 6, "RegQueryValueEx failed", rc);
        return -2234;
    }
    // An empty value is handed out as 16 zero bytes, whose zero length word decodes to no roles.
    if (size == 0) {
        auto* empty = static_cast<unsigned char*>(std::calloc(kEmptyListSize, 1));
        if (empty == nullptr) {
            key.Close();
            TSL_LOG(1, 8, "malloc failed", 0);
            return -2236;
        }
        key.Close();
        *bytes = empty;
        *length = kEmptyListSize;
        TSL_LOG(1, 11, "END", 0);
        return 0;
    }
    auto* block = static_cast<unsigned char*>(std::calloc(size, 1));
    if (block == nullptr) {
        key.Close();
        TSL_LOG(1, 9, "malloc failed", 0);
        return -2236;
    }
    DWORD read = size;
    rc = host::RegQueryValueEx(key.key, repository, &type, block, &read);
    if (rc != ERROR_SUCCESS) {
        std::free(block);
        key.Close();
        TSL_LOG(1, 10, "RegQueryValueEx failed", rc);
        return -2234;
    }
    key.Close();
    *bytes = block;
    *length = read;
    TSL_LOG(1, 11, "END", 0);
    return 0;
}

TSLProfileStatus GetTSLProfileRightLabels(char (*labels)[TSL_RIGHT_LABEL_SIZE], uint32_t* count) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (labels == nullptr || count == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    uint32_t n = 0;
    // Stops at the closing row, so count becomes 12.
    for (; n < kMaxTableRows && TSLRightsTable[n].mask != 0; ++n)
        std::snprintf(labels[n], TSL_RIGHT_LABEL_SIZE, "%s", TSLRightsTable[n].label);
    *count = n;
    TSL_LOG(2, 3, "END", 0);
    return 0;
}

TSLProfileStatus GetTSLProfileDatabaseACL(TSLDatabaseACL* acl) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (acl == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    // Reset first, so every early return leaves a record with no roles.
    acl->LabelCount = 0;
    acl->RoleCount = 0;
    acl->Roles = nullptr;
    // The bytes must at least hold the length word.
    if (acl->ACLBytes == nullptr || acl->ACLLength < kHeaderSize) {
        TSL_LOG(1, 3, "Invalid ACL", static_cast<int>(acl->ACLLength));
        return -2230;
    }
    TSLProfileStatus status = GetTSLProfileRightLabels(acl->Labels, &acl->LabelCount);
    if (status != 0) {
        TSL_LOG(1, 4, "GetTSLProfileRightLabels failed", status);
        return status;
    }
    // The length word may claim more entries than the bytes hold: only whole entries that
    // are really there are decoded.
    const uint32_t claimed = ReadWord(acl->ACLBytes) / kEntrySize;
    const uint32_t held = (acl->ACLLength - kHeaderSize) / kEntrySize;
    const uint32_t roles = claimed < held ? claimed : held;
    if (claimed > held)
        TSL_LOG(1, 5, "ACL shorter than its length word", static_cast<int>(claimed));
    if (roles == 0) {
        TSL_LOG(3, 6, "Empty ACL", 0);
        return 0;
    }
    auto* table = static_cast<TSLRoleRights*>(std::calloc(roles, sizeof(TSLRoleRights)));
    if (table == nullptr) {
        TSL_LOG(1, 7, "malloc failed", 0);
        return -2236;
    }
    // The table is attached before the role lookup, so if that lookup fails the record keeps the
    // zeroed table with RoleCount set.
    acl->Roles = table;
    acl->RoleCount = static_cast<int32_t>(roles);

    int32_t known = 0;
    TSLRoleRights* framework = nullptr;
    status = TSLProfileGetSentraAllRoles(&known, &framework);
    if (status != 0) {
        std::free(framework);
        TSL_LOG(1, 8, "TSLProfileGetSentraAllRoles failed", status);
        return status;
    }
    for (uint32_t i = 0; i < roles; ++i) {
        const unsigned char* entry = acl->ACLBytes + kHeaderSize + i * kEntrySize;
        TSLRoleRights& row = table[i];
        // Offsets follow the stored entry layout: GUID at 4, entry word at 20, access mask at 24.
        row.EntryWord = ReadWord(entry + 20);
        FormatRoleGuid(entry + 4, row.Identifier);
        RightsToLabelBits(ReadWord(entry + 24), &row.Rights);
        // The identifier text is the fallback name; a case-insensitive identifier match overrides
        // it, and with duplicates the last match wins.
        std::memcpy(row.Name, row.Identifier, sizeof row.Name);
        for (int32_t k = 0; k < known; ++k) {
            if (strcasecmp(framework[k].Identifier, row.Identifier) == 0)
                std::memcpy(row.Name, framework[k].Name, sizeof row.Name);
        }
    }
    std::free(framework);
    TSL_LOG(1, 9, "END", 0);
    return 0;
}

TSLProfileStatus TSLProfileGetSentraAllRoles(int32_t* count, TSLRoleRights** roles) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (count == nullptr || roles == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    *count = 0;
    *roles = nullptr;
    try {
        std::unique_ptr<RoleCache> cache;
        testing::RoleCacheFactory factory = g_factory.load();
        HRESULT hr = factory != nullptr ? factory(cache) : CreateRoleCache(cache);
        if (FAILED(hr) || !cache) {
            TSL_LOG(1, 3, "CoCreateInstance failed", hr);
            return -2239;
        }
        hr = cache->InitCache();
        // S_FALSE is also treated as a failed initialisation.
        if (FAILED(hr) || hr == S_FALSE) {
            TSL_LOG(1, 4, "InitCache failed", hr);
            return -2240;
        }
        RoleArray names;
        RoleArray identifiers;
        hr = cache->GetAllRoles(names, identifiers);
        if (FAILED(hr)) {
            TSL_LOG(1, 5, "GetAllRoles failed", hr);
            return -2241;
        }
        if (!names.stringArray || !identifiers.stringArray) {
            TSL_LOG(1, 6, "mis-matched variant types", 0);
            return -2242;
        }
        const long nameCount = names.upperBound - names.lowerBound + 1;
        const long idCount = identifiers.upperBound - identifiers.lowerBound + 1;
        // Both empty: the framework knows no roles, which is no failure.
        if (nameCount != 0 || idCount != 0) {
            if (nameCount < 0 || idCount < 0 || nameCount != idCount) {
                TSL_LOG(1, 7, "invalid variant sizes", static_cast<int>(nameCount));
                return -2243;
            }
            auto* table = static_cast<TSLRoleRights*>(
                std::calloc(static_cast<size_t>(nameCount), sizeof(TSLRoleRights)));
            if (table == nullptr) {
                TSL_LOG(1, 8, "malloc failed", 0);
                return -2244;
            }
            *roles = table;
            *count = static_cast<int32_t>(nameCount);
            for (long i = 0; i < nameCount; ++i) {
                std::string name;
                std::string identifier;
                if (!FetchElement(names, i, name) || !FetchElement(identifiers, i, identifier)) {
                    TSL_LOG(1, 9, "SafeArrayGetElement failed", static_cast<int>(i));
                    return -2245;
                }
                if (name.size() >= kRoleTextLimit || identifier.size() >= kRoleTextLimit) {
                    TSL_LOG(1, 10, "Invalid length", static_cast<int>(i));
                    return -2246;
                }
                std::memcpy(table[i].Name, name.c_str(), name.size() + 1);
                std::memcpy(table[i].Identifier, identifier.c_str(), identifier.size() + 1);
            }
        }
        // The arrays are emptied before ReleaseCache; the result of ReleaseCache is not checked.
        names = RoleArray{};
        identifiers = RoleArray{};
        cache->ReleaseCache();
    } catch (...) {
        TSL_LOG(1, 12, "CATCH", 0);
        return -2238;
    }
    TSL_LOG(2, 11, "END", 0);
    return 0;
}

}  // namespace tsl
