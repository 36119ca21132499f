/*
 * Moves a TSLDBProperties record between the registry, <TSLDatabaseProperty> elements appended to
 * a document, and such elements read back from a profile. GetDBPropertiesFromRegistry clears the
 * record and then fills it in order: the key text and version from Get21CFR11ModeAndVersion, the
 * group from LookupGroupName, the access list from GetDatabaseACLFromRegistry, and the remaining
 * values through the field table. CreateAllDBProperties writes that record with WriteDBProperties
 * and then frees it. ReadDBPropertiesFromXML feeds each element to ApplyDBPropertyFromXML, which
 * adds to the record without clearing it. The access-list bytes and role table are heap buffers
 * owned by the record and released with FreeDBPropertiesBuffers.
 */
#include "profile/core/db_properties.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "profile/core/database_acl.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/record_fields.h"

namespace tsl {
namespace {

constexpr const char* kProductKey = "SOFTWARE\\Norvane\\Tessel";
constexpr DWORD kKeyBytes = TSL_COMPLIANCE_KEY_SIZE;  // 43
constexpr DWORD kVersionBytes = 32;                   // 31 characters and a terminator
// Read limit passed to RegReadText for every text or non-plain value under the version and group
// key, not only for the account.
constexpr DWORD kAccountBytes = 255;
// A System21CFR11Mode value is decrypted only when it has exactly this many digits.
constexpr size_t kKeyDigits = 2 * TSL_COMPLIANCE_KEY_SIZE;  // 86
// The shortest DatabaseACL accepted is 16 hex digits, which is 8 bytes.
constexpr size_t kMinACLDigits = 16;

using RegKey = host::ScopedKey;

// The leading decimal number of a text, with the C library's atoi rules.
int32_t LeadingNumber(const char* text) {
    // Truncating through uint32_t keeps the low 32 bits, so "4294967297" gives 1 and "-5" gives
    // -5. A text with no leading digits gives 0.
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoll(text, nullptr, 10)));
}

// A zero length gives true, so callers check the length before calling this.
bool AllHex(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

// The ten property elements of a record. Sites: malloc failure `first`, the properties
// first + 1 .. first + 10, END first + 11.
TSLProfileStatus WriteDBProperties(const TSLDBProperties& properties, const Document& document,
                                   const Node& parent, const char* function, int first) {
    const TSLDatabaseACL& acl = properties.ACL;
    // Both a nonzero length and a non-null pointer are needed; otherwise 32 zero digits are
    // written in place of the access list.
    const bool hasBytes = acl.ACLLength > 0 && acl.ACLBytes != nullptr;
    const size_t digits = hasBytes ? 2 * static_cast<size_t>(acl.ACLLength) : 32;
    // The extra byte holds the terminator: 8 bytes give 16 digits and a 17-byte buffer.
    char* hex = static_cast<char*>(std::malloc(digits + 1));
    if (hex == nullptr) {
        LogSite(1, function, first, "malloc failed", 0);
        return -2284;
    }
    if (hasBytes) {
        // Each snprintf writes two digits and a terminator, and the next pair overwrites that
        // terminator.
        for (uint32_t i = 0; i < acl.ACLLength; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", acl.ACLBytes[i]);
    } else {
        std::memset(hex, '0', digits);
    }
    hex[digits] = '\0';

    // Position 1 is the access list; the others follow the field table.
    HRESULT hr =
        CreateOneNameValueNode("TSLDatabaseProperty", "DatabaseACL", hex, document, parent);
    // The buffer is freed before the result is checked, so the early return below cannot leak it.
    std::free(hex);
    if (DomFailed(hr)) {
        return StepFailed(function, first + 1, "CreateOneNameValueNode failed", hr, -2229);
    }
    // The site of each property is first + position, so log sites follow document order. A failure
    // returns that field's own write_code.
    for (int position = 2; position <= kDBDocumentPositions; ++position) {
        const RecordField& f = *FieldAtDocumentPosition(kDBPropertyFields, position);
        const std::string value = FieldValueText(f, &properties);
        // kPositive tests the stored number rather than its text, so a field holding 0 or a
        // negative value is left out.
        const bool written = f.when == WriteWhen::kAlways ||
                             (f.when == WriteWhen::kNotEmpty && !value.empty()) ||
                             (f.when == WriteWhen::kPositive && LoadNumber(f, &properties) > 0);
        if (!written) continue;
        hr = CreateOneNameValueNode("TSLDatabaseProperty", f.attribute, value.c_str(), document,
                                    parent);
        if (DomFailed(hr)) {
            return StepFailed(function, first + position, "CreateOneNameValueNode failed", hr,
                              f.write_code);
        }
    }
    const int site = first + kDBDocumentPositions + 1;
    LogSite(1, function, site, "END", 0);
    return 0;
}

}  // namespace

// Nulling the pointers and zeroing the counts makes a second call harmless. It also lets
// ApplyDBPropertyFromXML release earlier buffers without freeing them twice.
void FreeDBPropertiesBuffers(TSLDBProperties* properties) {
    if (properties == nullptr) return;
    std::free(properties->ACL.ACLBytes);
    properties->ACL.ACLBytes = nullptr;
    properties->ACL.ACLLength = 0;
    std::free(properties->ACL.Roles);
    properties->ACL.Roles = nullptr;
    properties->ACL.RoleCount = 0;
    properties->ACL.LabelCount = 0;
}

TSLProfileStatus Get21CFR11ModeAndVersion(char* modeText, int32_t* modeTextLength, char* version) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (modeText == nullptr || modeTextLength == nullptr || version == nullptr) {
        TSL_LOG(1, 2, "Invalid Pointers", 0);
        return -2201;
    }
    const int32_t capacity = *modeTextLength;
    // The outputs are emptied before the registry is touched, so early failures leave empty texts.
    // A capacity of 0 or less leaves modeText untouched.
    if (capacity > 0) modeText[0] = '\0';
    version[0] = '\0';

    RegKey key;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key.key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 3, "RegOpenKeyEx failed", rc);
        return -2202;
    }
    // A stored value longer than kKeyBytes makes the query fail, and the function returns -2203
    // rather than cutting the value.
    unsigned char bytes[kKeyBytes] = {0};
    DWORD length = sizeof bytes;
    DWORD type = 0;
    rc = host::RegQueryValueEx(key.key, "SYSTEM_21CFR11_MODE", &type, bytes, &length);
    // A missing value gives length 0 and zero digits, so any capacity of 1 or more yields an empty
    // text.
    if (rc == ERROR_FILE_NOT_FOUND) {
        length = 0;
    } else if (rc != ERROR_SUCCESS) {
        key.Close();
        TSL_LOG(1, 4, "RegQueryValueEx failed", rc);
        return -2203;
    }
    const int32_t digits = static_cast<int32_t>(2 * length);
    // The capacity must also hold the terminator: a 43-byte key gives 86 digits and needs a
    // capacity of at least 87.
    if (capacity <= digits) {
        key.Close();
        TSL_LOG(1, 5, "Buffer is too small", digits);
        return -2204;
    }
    for (DWORD i = 0; i < length; ++i) std::snprintf(modeText + 2 * i, 3, "%02x", bytes[i]);
    modeText[digits] = '\0';
    *modeTextLength = digits;

    std::string text;
    // The version is read after modeText and *modeTextLength are already set. A version failure
    // therefore returns -2203 with the key text filled in.
    rc = host::RegReadText(key.key, "Version", kVersionBytes, text);
    if (rc != ERROR_SUCCESS) {
        key.Close();
        TSL_LOG(1, 6, "RegQueryValueEx failed", rc);
        return -2203;
    }
    key.Close();
    std::memcpy(version, text.c_str(), text.size() + 1);
    TSL_LOG(2, 7, "END", 0);
    return 0;
}

TSLProfileStatus GetDBPropertiesFromRegistry(TSLDBProperties* properties) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (properties == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2205;
    }
    // Because the record is cleared first, its pointers start null, so fail() can free them
    // however far the read got.
    std::memset(properties, 0, sizeof *properties);

    // The whole System21CFR11Mode array counts as capacity, so its size must exceed twice the
    // stored key length, or the call returns -2204.
    int32_t modeLength = sizeof properties->System21CFR11Mode;
    char version[kVersionBytes] = {0};
    TSLProfileStatus status =
        Get21CFR11ModeAndVersion(properties->System21CFR11Mode, &modeLength, version);
    if (status != 0) {
        TSL_LOG(1, 3, "Get21CFR11ModeAndVersion failed", status);
        return status;
    }
    // Formatting with %s through snprintf limits the copy to the size of TSLVersion.
    std::snprintf(properties->TSLVersion, sizeof properties->TSLVersion, "%s", version);

    std::string group;
    LookupGroupName(version, group);
    // A name not of the form group<number> gives 200: "group12" gives 12, while "group0" keeps 0.
    if (group.empty()) group = "group200";
    int number = 0;
    properties->GroupNumber = std::sscanf(group.c_str(), "group%d", &number) == 1 ? number : 200;

    // The access-list bytes are allocated into the record from here on, which is why later
    // failures go through fail().
    status = GetDatabaseACLFromRegistry(version, group.c_str(), &properties->ACL.ACLLength,
                                        &properties->ACL.ACLBytes);
    if (status != 0) {
        TSL_LOG(1, 4, "GetDatabaseACLFromRegistry failed", status);
        return status;
    }

    // From here on a failure releases the access-list bytes again, so that a failed read
    // leaves nothing allocated behind in the record.
    auto fail = [properties](TSLProfileStatus code) {
        FreeDBPropertiesBuffers(properties);
        return code;
    };

    // For example, version 5.1 and group200 give the product key followed by \5.1\group200.
    const std::string path = std::string(kProductKey) + "\\" + version + "\\" + group;
    RegKey key;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 5, "RegOpenKeyEx failed", rc);
        return fail(-2206);
    }

    // The values in the order of the field table: a value that does not exist gives its
    // default (a required one fails), any other failure ends the read.
    for (int position = 1; position <= kDBRegistryPositions; ++position) {
        const RecordField& f = *FieldAtRegistryPosition(kDBPropertyFields, position);
        std::string text;
        uint32_t number = 0;
        // Text fields, and numeric fields stored in a non-plain form such as kTrueIsOne, are read
        // as text. Only plain numbers use RegReadNumber.
        if (f.type == FieldType::kText || f.registry_form != ValueForm::kPlain) {
            rc = host::RegReadText(key.key, f.registry, kAccountBytes, text);
            // A text that does not fit the record's field is refused rather than cut off.
            if (rc == ERROR_SUCCESS && f.type == FieldType::kText && text.size() >= f.size)
                rc = ERROR_MORE_DATA;
        } else {
            rc = host::RegReadNumber(key.key, f.registry, &number);
        }
        // A missing optional value takes an empty text and f.fallback as its number. A missing
        // required value falls through to the failure path with that field's read_site and
        // read_code.
        if (rc == ERROR_FILE_NOT_FOUND && !f.required) {
            text.clear();
            number = static_cast<uint32_t>(f.fallback);
        } else if (rc != ERROR_SUCCESS) {
            key.Close();
            LogSite(1, "GetDBPropertiesFromRegistry", f.read_site, "RegQueryValueEx failed", rc);
            return fail(f.read_code);
        }
        // The copy of size()+1 bytes stays within the field because texts of f.size or more were
        // refused above. For kTrueIsOne fields, only "TRUE" in any case stores 1; every other
        // text, including the empty fallback, stores 0.
        if (f.type == FieldType::kText)
            std::memcpy(FieldText(f, properties), text.c_str(), text.size() + 1);
        else if (f.registry_form == ValueForm::kTrueIsOne)
            StoreNumber(f, properties, strcasecmp(text.c_str(), "TRUE") == 0 ? 1 : 0);
        else
            StoreNumber(f, properties, number);
    }

    key.Close();
    TSL_LOG(1, 12, "END", 0);
    return 0;
}

// The record lives on the stack and is freed after the write, whether or not the write succeeded.
// Sites start at 3 because 1 and 2 are this function's own.
TSLProfileStatus CreateAllDBProperties(const Document& document, const Node& propertiesElement) {
    TSL_LOG(1, 1, "BEGIN", 0);
    TSLDBProperties properties;
    TSLProfileStatus status = GetDBPropertiesFromRegistry(&properties);
    if (status != 0) {
        TSL_LOG(1, 2, "GetDBPropertiesFromRegistry failed", status);
        return status;
    }
    status = WriteDBProperties(properties, document, propertiesElement, "CreateAllDBProperties", 3);
    FreeDBPropertiesBuffers(&properties);
    return status;
}

TSLProfileStatus CreateAllDBProperties2(const TSLDBProperties* properties, const Document& document,
                                        const Node& propertiesElement) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (properties != nullptr) {
        return WriteDBProperties(*properties, document, propertiesElement, "CreateAllDBProperties2",
                                 2);
    }
    TSL_LOG(1, 14, "Invalid pointers", 0);
    return -2000;
}

TSLProfileStatus ApplyDBPropertyFromXML(const char* name, const char* value, int32_t withRoles,
                                        TSLDBProperties* properties) {
    if (name == nullptr || value == nullptr || properties == nullptr) {
        TSL_LOG(1, 1, "Invalid pointers", 0);
        return -2000;
    }
    // Texts that do not fit their field are passed over rather than cut off.
    if (strcasecmp(name, "DatabaseACL") == 0) {
        const size_t digits = std::strlen(value);
        // For example, 16 digits give 8 bytes. 15 digits, 17 digits or any non-hex character are
        // refused with -2230 before any memory is taken.
        if (digits < kMinACLDigits || digits % 2 != 0 || !AllHex(value, digits)) {
            TSL_LOG(1, 2, "Invalid database security", static_cast<int>(digits));
            return -2230;
        }
        auto* bytes = static_cast<unsigned char*>(std::malloc(digits / 2));
        if (bytes == nullptr) {
            TSL_LOG(1, 3, "malloc failed", 0);
            return -2285;
        }
        for (size_t i = 0; i < digits / 2; ++i)
            bytes[i] = TSLProfileConvertHexToByte(value + 2 * i);
        // A repeated property replaces what an earlier one left in the record.
        FreeDBPropertiesBuffers(properties);
        properties->ACL.ACLBytes = bytes;
        properties->ACL.ACLLength = static_cast<uint32_t>(digits / 2);
        // Roles are filled only after the new bytes are in the record. If GetTSLProfileDatabaseACL
        // fails, those bytes stay there and its status is returned.
        if (withRoles == 1) {
            TSLProfileStatus status = GetTSLProfileDatabaseACL(&properties->ACL);
            if (status != 0) {
                TSL_LOG(1, 4, "GetTSLProfileDatabaseACL failed", status);
                return status;
            }
        }
    } else if (strcasecmp(name, "System21CFR11Mode") == 0) {
        // Resetting ComplianceOn first means a wrong length, a non-hex digit or a failed
        // decryption all leave it 0.
        properties->ComplianceOn = 0;
        if (std::strlen(value) == kKeyDigits) {
            // The text is stored before it is checked and cleared again below if it fails. A value
            // of another length leaves the stored text unchanged.
            std::memcpy(properties->System21CFR11Mode, value, kKeyDigits + 1);
            unsigned char key[TSL_COMPLIANCE_KEY_SIZE];
            int32_t on = 0;
            bool ok = AllHex(value, kKeyDigits);
            if (ok) {
                for (size_t i = 0; i < sizeof key; ++i)
                    key[i] = TSLProfileConvertHexToByte(value + 2 * i);
                // Only a zero return counts as success, and only then does `on` become
                // ComplianceOn.
                ok = TSLDecryptComplianceKey(&on, key, sizeof key) == 0;
            }
            if (ok) {
                properties->ComplianceOn = on;
            } else {
                properties->System21CFR11Mode[0] = '\0';
            }
        }
    } else {
        // The first field whose attribute matches, ignoring case, takes the value. A name that
        // matches no field changes nothing and still returns 0.
        for (const RecordField& f : kDBPropertyFields) {
            if (strcasecmp(name, f.attribute) != 0) continue;
            if (f.type == FieldType::kText)
                StoreTextIfFits(f, properties, value);
            else
                StoreNumber(f, properties, LeadingNumber(value));
            break;
        }
    }
    return 0;
}

TSLProfileStatus ReadDBPropertiesFromXML(const Node& profileElement, int32_t withRoles,
                                         TSLDBProperties* properties) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (properties == nullptr || !profileElement) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    NodeList list;
    HRESULT hr = profileElement.selectNodes("TSLDatabaseProperties/TSLDatabaseProperty", list);
    if (DomFailed(hr)) return TSL_FAIL(3, "selectNodes failed", hr, -2214);
    long count = 0;
    hr = list.get_length(&count);
    // An empty list is treated like a failed length read, so a profile without any property
    // element returns -2214.
    if (DomFailed(hr) || count == 0) return TSL_FAIL(4, "get_length failed", hr, -2214);
    for (long i = 0; i < count; ++i) {
        Node node;
        // Unreadable items and attributes are skipped rather than failing the read, and the loop
        // goes on to the next element.
        if (DomFailed(list.get_item(i, node)) || !node) continue;
        char name[128];
        uint32_t nameLength = sizeof name;
        if (GetStringAttributeFromNode(node, "./@Name", name, &nameLength) != 0) continue;
        char* value = nullptr;
        uint32_t valueLength = 0;
        if (GetAllocatedStringAttributeFromNode(node, "./@Value", &value, &valueLength) != 0) {
            // value starts null, so this free is harmless whether or not the reader allocated
            // anything.
            std::free(value);
            continue;
        }
        TSLProfileStatus status = ApplyDBPropertyFromXML(name, value, withRoles, properties);
        std::free(value);
        // The first refused property ends the read, and properties applied before it stay in the
        // record.
        if (status != 0) {
            TSL_LOG(1, 5, "ApplyDBPropertyFromXML failed", status);
            return status;
        }
    }
    TSL_LOG(1, 6, "END", 0);
    return 0;
}

}  // namespace tsl
