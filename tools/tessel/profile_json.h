// The JSON form of a profile record that `tessel profile show --json` prints and
// `tessel profile store` reads, so that a profile can be copied, edited and stored again.
//
//   {"Name": "...", "Active": true, "LastUpdate": 0,
//    "Locations": {"TSLDataRoot": "...", ... the seven locations},
//    "DatabaseProperties": {"DatabaseACL": "<hex>", "System21CFR11Mode": "...",
//                           "AutoStart": 1, ..., "Roles": [...]},
//    "Tasks": [{"Name": "...", "Executable": "...", "Order": 10, ...}]}
//
// Keys are the record's field names. The library's text is 8-bit (Latin-1); the JSON is UTF-8,
// so text converts both ways and a character beyond U+00FF is refused on input. On input
// "LastUpdate", "ComplianceOn", "Roles", "LabelCount" and "Labels" are accepted and ignored
// (the library derives them); any other unknown key, a value of the wrong type, a number out
// of its field's range or a text too long for its field is an error that names the key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tsc_profile.h"

namespace tessel {

nlohmann::ordered_json ProfileToJson(const TSLProfile& profile, bool withRoles);

// Fills `profile` (cleared first) from the JSON form. The task array and the access-list
// bytes are allocated with malloc, so FreeTSLProfile releases them, also after a failure.
// False with a one-line reason on bad input.
bool ProfileFromJson(const nlohmann::json& json, TSLProfile* profile, std::string& error);

// UTF-8 text as Latin-1 (false for characters beyond U+00FF or bad UTF-8); the other way is
// host::dom::Latin1ToUtf8.
bool Utf8ToLatin1(const std::string& text, std::string& out);

}  // namespace tessel
