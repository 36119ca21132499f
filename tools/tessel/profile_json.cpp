/*
 * Converts a profile record to its JSON form and back by walking tables of fields, each entry
 * giving a member's name, byte offset, size and kind, so one table serves both directions.
 * ProfileToJson copies each member out by its offset through FieldsToJson. ProfileFromJson clears
 * the record, then hands each nested object to FieldsFromJson, which matches keys against a table
 * and lets SetField check type, range and length before writing. A single error string stays empty
 * until the first failure, and that failure ends the conversion from JSON.
 */
#include "tessel/profile_json.h"

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/dom.h"
#include "platform/hex.h"
#include "platform/text_out.h"
#include "profile/core/record_fields.h"

namespace tessel {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The fields of a record, as the profile store describes them (profile/core/record_fields.h):
// the JSON key is the member's name.
using Kind = tsl::FieldType;
using Field = tsl::RecordField;

// Builds a text entry from a member: #f makes the member's own name the JSON key, and size is the
// whole buffer, terminator included.
#define TEXT_FIELD(T, f) \
    { .name = #f, .offset = offsetof(T, f), .size = sizeof(T::f), .type = Kind::kText }

// The seven location texts of the profile record, in the order they appear under "Locations".
const Field kLocationFields[] = {
    TEXT_FIELD(TSLProfile, TSLDataRoot),           TEXT_FIELD(TSLProfile, TSLRepositoryData),
    TEXT_FIELD(TSLProfile, QwirlCompressedSource), TEXT_FIELD(TSLProfile, VireoDataRoot),
    TEXT_FIELD(TSLProfile, TSLGroupFolder),        TEXT_FIELD(TSLProfile, TSLHistorianDataRoot),
    TEXT_FIELD(TSLProfile, TSLHistoryShare),
};

// Property and task fields come from the profile store's own tables, so both directions follow
// whatever entries those tables hold.
const auto& kPropertyFields = tsl::kDBPropertyFields;
const auto& kTaskFields = tsl::kTaskFields;

#undef TEXT_FIELD

// Reads at most size bytes and stops at the first NUL, so a buffer filled to its end without a
// terminator is read only up to its size; the bytes are then converted from Latin-1 to UTF-8.
std::string Text(const char* field, size_t size) {
    return host::dom::Latin1ToUtf8(std::string_view(field, strnlen(field, size)));
}

// Writes each field of the table under its name; N is deduced from the array, so the loop covers
// the whole table. Numbers are copied with memcpy, which makes no assumption about the alignment
// of the offset.
template <size_t N>
void FieldsToJson(const Field (&fields)[N], const void* record, OrderedJson& out) {
    const auto* base = static_cast<const unsigned char*>(record);
    for (const Field& f : fields) {
        const unsigned char* at = base + f.offset;
        switch (f.type) {
            case Kind::kText:
                out[f.name] = Text(reinterpret_cast<const char*>(at), f.size);
                break;
            case Kind::kI16: {
                int16_t v;
                std::memcpy(&v, at, sizeof v);
                out[f.name] = v;
                break;
            }
            case Kind::kI32: {
                int32_t v;
                std::memcpy(&v, at, sizeof v);
                out[f.name] = v;
                break;
            }
            case Kind::kU32: {
                uint32_t v;
                std::memcpy(&v, at, sizeof v);
                out[f.name] = v;
                break;
            }
        }
    }
}

// Checks one JSON value against a field and writes into the record only when every check passes,
// so a failure leaves the field untouched. The error names the full path, as in "Tasks[2].Order:
// expected a whole number".
bool SetField(const Field& f, const Json& value, void* record, const std::string& where,
              std::string& error) {
    unsigned char* at = static_cast<unsigned char*>(record) + f.offset;
    const std::string name = where + "." + f.name;
    if (f.type == Kind::kText) {
        if (!value.is_string()) {
            error = name + ": expected a text";
            return false;
        }
        std::string text;
        if (!Utf8ToLatin1(value.get<std::string>(), text)) {
            error = name + ": only characters up to U+00FF can be stored";
            return false;
        }
        // One byte is kept for the terminator: a 32-byte field takes at most 31 characters, each
        // one byte in Latin-1. An embedded NUL is refused too, since Text would stop reading
        // there.
        if (text.size() >= f.size || text.find('\0') != std::string::npos) {
            error = name + ": text longer than " + std::to_string(f.size - 1) + " characters";
            return false;
        }
        // Clearing the whole buffer first leaves no bytes of an earlier value after the new
        // terminator.
        std::memset(at, 0, f.size);
        std::memcpy(at, text.data(), text.size());
        return true;
    }
    if (!value.is_number_integer()) {
        error = name + ": expected a whole number";
        return false;
    }
    // Bounds of the field's integer kind; the default branch is kU32, whose low stays 0, since
    // text has returned above.
    int64_t low = 0, high = 0;
    switch (f.type) {
        case Kind::kI16:
            low = std::numeric_limits<int16_t>::min();
            high = std::numeric_limits<int16_t>::max();
            break;
        case Kind::kI32:
            low = std::numeric_limits<int32_t>::min();
            high = std::numeric_limits<int32_t>::max();
            break;
        default:
            high = std::numeric_limits<uint32_t>::max();
            break;
    }
    // nlohmann marks a parsed non-negative integer as unsigned, so it is compared as uint64_t and
    // a huge value is not wrapped. For kI16, 40000 fails with "out of range -32768 to 32767", and
    // -1 for kU32 fails against low 0.
    const bool in_range = value.is_number_unsigned()
                              ? value.get<uint64_t>() <= static_cast<uint64_t>(high)
                              : value.get<int64_t>() >= low && value.get<int64_t>() <= high;
    if (!in_range) {
        error = name + ": out of range " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    // Past the range check the value fits int64_t (an unsigned one is at most UINT32_MAX), so the
    // narrowing casts below keep it exactly.
    const int64_t v = value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>())
                                                 : value.get<int64_t>();
    if (f.type == Kind::kI16) {
        int16_t n = static_cast<int16_t>(v);
        std::memcpy(at, &n, sizeof n);
    } else if (f.type == Kind::kI32) {
        int32_t n = static_cast<int32_t>(v);
        std::memcpy(at, &n, sizeof n);
    } else {
        uint32_t n = static_cast<uint32_t>(v);
        std::memcpy(at, &n, sizeof n);
    }
    return true;
}

// Sets the fields named in `object` from the table; keys in `ignored` are passed over, and
// `special` handles the keys it knows (returns false for a key it does not know).
template <size_t N, class Special>
bool FieldsFromJson(const Json& object, const Field (&fields)[N], void* record,
                    const std::string& where, std::initializer_list<const char*> ignored,
                    Special&& special, std::string& error) {
    if (!object.is_object()) {
        error = where + ": expected an object";
        return false;
    }
    // Each key is looked up in the table first, then in ignored, then offered to special; a key
    // none of them claims ends the loop with an unknown-key error.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        bool done = false;
        for (const Field& f : fields) {
            if (key == f.name) {
                if (!SetField(f, it.value(), record, where, error)) return false;
                done = true;
                break;
            }
        }
        if (done) continue;
        for (const char* skip : ignored) {
            if (key == skip) done = true;
        }
        if (done) continue;
        // special returns true and sets done for a key it handled; when it returns false it may
        // have set error for a bad value, and that message wins over the unknown-key one. This
        // depends on error being empty on entry.
        if (special(key, it.value(), done) && done) continue;
        if (!error.empty()) return false;
        error = where + ": unknown key '" + key + "'";
        return false;
    }
    return true;
}

}  // namespace

// Keeps ASCII bytes as they are and takes two-byte sequences led by 0xC2 or 0xC3, which cover
// exactly U+0080 to U+00FF. The lead's low two bits and the follower's low six bits give the byte,
// so C3 A9 (é) gives 0xE9. Any other lead, a lead at the end of the text or a lead without a
// continuation byte returns false.
bool Utf8ToLatin1(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>(((c & 0x03) << 6) |
                                     (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// Builds the document in the key order shown in the header, which ordered_json keeps. Active is
// true only when ActiveRequested is exactly 1, and the access list goes out as hex, or "" when it
// has no bytes.
nlohmann::ordered_json ProfileToJson(const TSLProfile& profile, bool withRoles) {
    OrderedJson out;
    out["Name"] = Text(profile.Name, sizeof profile.Name);
    out["Active"] = profile.ActiveRequested == 1;
    out["LastUpdate"] = profile.LastUpdate;
    OrderedJson locations = OrderedJson::object();
    FieldsToJson(kLocationFields, &profile, locations);
    out["Locations"] = locations;

    const TSLDBProperties& db = profile.DBProperties;
    OrderedJson properties = OrderedJson::object();
    properties["DatabaseACL"] =
        db.ACL.ACLBytes != nullptr ? host::BytesToHex(db.ACL.ACLBytes, db.ACL.ACLLength) : "";
    FieldsToJson(kPropertyFields, &db, properties);
    properties["ComplianceOn"] = db.ComplianceOn;
    if (withRoles) {
        OrderedJson roles = OrderedJson::array();
        // The null check covers a record with no role array; a count of zero or less gives an
        // empty array.
        for (int32_t i = 0; db.ACL.Roles != nullptr && i < db.ACL.RoleCount; ++i) {
            const TSLRoleRights& r = db.ACL.Roles[i];
            OrderedJson role;
            role["Name"] = Text(r.Name, sizeof r.Name);
            role["Identifier"] = Text(r.Identifier, sizeof r.Identifier);
            role["Rights"] = r.Rights;
            role["EntryWord"] = r.EntryWord;
            roles.push_back(role);
        }
        properties["Roles"] = roles;
    }
    out["DatabaseProperties"] = properties;

    OrderedJson tasks = OrderedJson::array();
    // As with roles, a null array or a count of zero or less gives "Tasks": [].
    for (int32_t i = 0; profile.Tasks != nullptr && i < profile.TaskCount; ++i) {
        OrderedJson task = OrderedJson::object();
        FieldsToJson(kTaskFields, &profile.Tasks[i], task);
        tasks.push_back(task);
    }
    out["Tasks"] = tasks;
    return out;
}

// Handles each top-level key in turn and stops at the first bad one; any key may be missing,
// leaving its field zero.
bool ProfileFromJson(const nlohmann::json& json, TSLProfile* profile, std::string& error) {
    std::memset(profile, 0, sizeof *profile);
    // The one field given a non-zero default; it stays 1 when the document gives no value for it.
    profile->DBProperties.ProcessPrioritySwitch = 1;
    // FieldsFromJson tells a bad value from an unknown key by whether error is empty, so it must
    // start empty.
    error.clear();
    if (!json.is_object()) {
        error = "expected a JSON object";
        return false;
    }
    for (auto it = json.begin(); it != json.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        if (key == "Name") {
            // Name is a top-level text checked like any table field, so its errors read
            // "profile.Name: ...".
            const Field name{.name = "Name",
                             .offset = offsetof(TSLProfile, Name),
                             .size = sizeof profile->Name,
                             .type = Kind::kText};
            if (!SetField(name, value, profile, "profile", error)) return false;
        } else if (key == "Active") {
            if (value.is_boolean()) {
                profile->ActiveRequested = value.get<bool>() ? 1 : 0;
            } else {
                error = "profile.Active: expected true or false";
                return false;
            }
        } else if (key == "LastUpdate") {
            // Every store stamps its own time.
        } else if (key == "Locations") {
            // No special keys: anything outside the location table is reported as "Locations:
            // unknown key 'x'".
            auto none = [](const std::string&, const Json&, bool&) { return false; };
            if (!FieldsFromJson(value, kLocationFields, profile, "Locations", {}, none, error))
                return false;
        } else if (key == "DatabaseProperties") {
            TSLDBProperties& db = profile->DBProperties;
            // Handles DatabaseACL, which is outside the property table. Every digit is checked
            // before anything is freed, so a bad value leaves the old bytes in place. "0aff"
            // becomes the bytes 0A FF with length 2; "" leaves no bytes and length 0.
            auto acl = [&](const std::string& k, const Json& v, bool& done) {
                if (k != "DatabaseACL") return false;
                if (!v.is_string()) {
                    error = "DatabaseProperties.DatabaseACL: expected hexadecimal text";
                    return false;
                }
                const std::string hex = v.get<std::string>();
                if (hex.size() % 2 != 0) {
                    error = "DatabaseProperties.DatabaseACL: an odd number of digits";
                    return false;
                }
                for (char c : hex) {
                    if (host::HexDigit(c) < 0) {
                        error = "DatabaseProperties.DatabaseACL: not a hexadecimal digit";
                        return false;
                    }
                }
                // Releases the bytes of an earlier value before the new ones are stored.
                std::free(db.ACL.ACLBytes);
                db.ACL.ACLBytes = nullptr;
                db.ACL.ACLLength = 0;
                if (!hex.empty()) {
                    auto* bytes = static_cast<unsigned char*>(std::malloc(hex.size() / 2));
                    if (bytes == nullptr) {
                        error = "out of memory";
                        return false;
                    }
                    for (size_t i = 0; i < hex.size() / 2; ++i)
                        bytes[i] = static_cast<unsigned char>(host::HexDigit(hex[2 * i]) * 16 +
                                                              host::HexDigit(hex[2 * i + 1]));
                    db.ACL.ACLBytes = bytes;
                    db.ACL.ACLLength = static_cast<uint32_t>(hex.size() / 2);
                }
                done = true;
                return true;
            };
            // ProfileToJson writes ComplianceOn and Roles, so passing over them lets its output be
            // read back.
            if (!FieldsFromJson(value, kPropertyFields, &db, "DatabaseProperties",
                                {"ComplianceOn", "Roles", "LabelCount", "Labels"}, acl, error))
                return false;
        } else if (key == "Tasks") {
            if (!value.is_array()) {
                error = "Tasks: expected an array";
                return false;
            }
            // The cap also keeps the count within int32_t for TaskCount.
            if (value.size() > 4096) {
                error = "Tasks: more than 4096 tasks";
                return false;
            }
            if (!value.empty()) {
                // calloc zeroes every task, so fields a task object leaves out stay zero.
                // TaskCount is set at once, so the array is counted even if a later task fails.
                profile->Tasks = static_cast<TSLTask*>(std::calloc(value.size(), sizeof(TSLTask)));
                if (profile->Tasks == nullptr) {
                    error = "out of memory";
                    return false;
                }
                profile->TaskCount = static_cast<int32_t>(value.size());
            }
            for (size_t i = 0; i < value.size(); ++i) {
                auto none = [](const std::string&, const Json&, bool&) { return false; };
                // Each task's errors carry its index, as in "Tasks[3]: expected an object" for an
                // element that is not an object.
                if (!FieldsFromJson(value[i], kTaskFields, &profile->Tasks[i],
                                    "Tasks[" + std::to_string(i) + "]", {}, none, error))
                    return false;
            }
        } else {
            // Unlike the ignored property keys, an unknown top-level key is refused.
            error = "profile: unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

}  // namespace tessel
