// Database properties: the registry values a TSLDBProperties record is read from, and the
// <TSLDatabaseProperty Name=".." Value=".."/> elements of a profile.
//
// Registry (HKLM, only read): SOFTWARE\Norvane\Tessel "SYSTEM_21CFR11_MODE" (at most 43 bytes)
// and "Version"; SOFTWARE\Norvane\Tessel\<version>\<group> "AUDIT_TRAIL_GENERATION",
// "SYSTEM_21CFR11_ENABLE_TIME", "MAXIMUM_POINTCOUNT" (default 66000), "AUTO_START" (required),
// "TESSEL_SYSTEM_ACCOUNT", "TSL_PROCESS_PRIORITY_SWITCH" (default 1) and the access list (see
// database_acl.h).
//
// Document order: DatabaseACL, AutoStart, System21CFR11Mode, Audit_Trail_Generation,
// System21CFR11EnableTime, MaximumPointCount, TSLVersion (when not empty), TSLSystemAccount
// (when not empty), GroupNumber (when above 0), ProcessPrioritySwitch.
//
// Each field's registry value, attribute, default and codes are given once, in the field
// table of record_fields.h, which the readers and writers here follow.
#pragma once

#include <cstdint>

#include "profile/core/profile_dom.h"
#include "tsc_profile.h"

namespace tsl {

// The stored compliance key as lowercase hex (modeText; *modeTextLength: in, capacity; out,
// digits) and the product version (room for 32 bytes). A missing key gives "". 0; -2201 null
// pointer; -2202 no product key; -2203 unreadable key (longer than 43 bytes included) or
// version; -2204 capacity not above twice the key length.
TSLProfileStatus Get21CFR11ModeAndVersion(char* modeText, int32_t* modeTextLength, char* version);

// Fills the record (cleared first) from the registry. The access-list bytes it allocates
// belong to the record (FreeTSLProfile, or FreeDBPropertiesBuffers). 0; -2205 null; the
// status of Get21CFR11ModeAndVersion or GetDatabaseACLFromRegistry; -2206 no version and
// group key; -2207, -2208, -2286, -2209 (also when "AUTO_START" is missing), -2367, -2371.
TSLProfileStatus GetDBPropertiesFromRegistry(TSLDBProperties* properties);

// Reads the registry and appends the property elements to propertiesElement. 0; the status of
// GetDBPropertiesFromRegistry; -2284 out of memory; -2229, -2210 .. -2213, -2287, -2364,
// -2366, -2365, -2372 for the failing element.
TSLProfileStatus CreateAllDBProperties(const Document& document, const Node& propertiesElement);

// As CreateAllDBProperties with the caller's record (not changed). -2000 for a null record.
TSLProfileStatus CreateAllDBProperties2(const TSLDBProperties* properties, const Document& document,
                                        const Node& propertiesElement);

// Applies one <TSLDatabaseProperty> of a profile to the record: names ignoring case (others
// ignored), numbers by their leading decimal digits, texts copied (bounded by their field).
// "DatabaseACL" must be an even number of at least 16 hexadecimal digits (else -2230); its
// bytes replace the record's access-list bytes (-2285 out of memory), and with withRoles 1
// the roles are filled with GetTSLProfileDatabaseACL (its failure returned). A
// "System21CFR11Mode" of exactly 86 digits is kept and decrypted into ComplianceOn (a key
// that does not decrypt clears the text); any other length gives ComplianceOn 0. -2000 for a
// null argument. An earlier access list and role table of the record are released first.
TSLProfileStatus ApplyDBPropertyFromXML(const char* name, const char* value, int32_t withRoles,
                                        TSLDBProperties* properties);

// All <TSLDatabaseProperty> elements under the profile element's TSLDatabaseProperties,
// applied in document order with ApplyDBPropertyFromXML; an unreadable property is skipped.
// The record is not cleared first. 0; -2000 null record; -2214 no property at all; the
// failure of ApplyDBPropertyFromXML.
TSLProfileStatus ReadDBPropertiesFromXML(const Node& profileElement, int32_t withRoles,
                                         TSLDBProperties* properties);

// Releases the role table and the access-list bytes of a record (pointers null, counts 0).
void FreeDBPropertiesBuffers(TSLDBProperties* properties);

}  // namespace tsl
