// The task record and the database properties, each described once: one entry per field with
// its place in the record, its registry value, its document attribute, its defaults and the
// codes and log sites reported when it cannot be read or written. The registry readers, the
// document readers and writers (tasks.cpp, db_properties.cpp) and the JSON form of the
// `tessel profile` command all follow these tables; a new field is one new entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tsc_profile.h"

namespace tsl {

// How the record stores a field.
enum class FieldType : uint8_t { kText, kI16, kI32, kU32 };

// How a value is spelled in the registry or the document.
enum class ValueForm : uint8_t {
    kPlain,        // text as it stands; numbers as 32-bit values (registry) or decimal text
    kDecimalText,  // registry text holding a decimal number (its leading number is taken)
    kFalseIsZero,  // registry text: "FALSE" (any case) gives 0, any other text 1
    kTrueIsOne,    // registry text: "TRUE" (any case) gives 1, any other text 0
    kTrueFalse,    // document text "TRUE" / "FALSE"; read back "TRUE" (any case) as 1, else 0
    kDefaultFile,  // document text, written empty for "<task name>.<attribute without \>" and
                   // read back as that name when empty
};

// When the document writer writes a field.
enum class WriteWhen : uint8_t { kAlways, kNotEmpty, kPositive };

struct RecordField {
    const char* name;  // the record's member, and the key of the JSON form
    size_t offset;
    size_t size;
    FieldType type;

    // Registry: the value read (nullptr: the field is not read from the record's key), its
    // place in the order of the reads (1 first), its form, and whether a value that cannot be
    // read fails the whole read with read_code, logged at read_site. An optional number that
    // is missing takes `fallback`; an optional text is empty.
    const char* registry = nullptr;
    int registry_position = 0;
    ValueForm registry_form = ValueForm::kPlain;
    bool required = false;
    int64_t fallback = 0;
    TSLProfileStatus read_code = 0;
    int read_site = 0;

    // Document: the Name of the field's element (nullptr: not written, and ignored when read),
    // its place in the written order (1 first), its form, when it is written, and the code,
    // log text and site of a failed write.
    const char* attribute = nullptr;
    int document_position = 0;
    ValueForm document_form = ValueForm::kPlain;
    WriteWhen when = WriteWhen::kAlways;
    TSLProfileStatus write_code = 0;
    const char* write_log = nullptr;
    int write_site = 0;
};

#define TSL_FIELD(Record, member, kind)                                                  \
    .name = #member, .offset = offsetof(Record, member), .size = sizeof(Record::member), \
    .type = FieldType::kind

// The task record, in the record's order. Registry reads and document attributes share one
// order (positions 1..19); the Name is the task key's name and the element's Name attribute,
// the labels are derived from the affinity and the priority.
inline constexpr RecordField kTaskFields[] = {
    {TSL_FIELD(TSLTask, Name, kText)},
    {TSL_FIELD(TSLTask, CurrentDirectory, kText), .registry = "\\CWD", .registry_position = 1,
     .attribute = "\\CWD", .document_position = 1, .write_code = -2335, .write_log = "CWD",
     .write_site = 8},
    {TSL_FIELD(TSLTask, ErrorFile, kText), .registry = "\\ERR", .registry_position = 2,
     .attribute = "\\ERR", .document_position = 2, .document_form = ValueForm::kDefaultFile,
     .write_code = -2336, .write_log = "ERR", .write_site = 9},
    {TSL_FIELD(TSLTask, Executable, kText), .registry = "\\EXE", .registry_position = 3,
     .required = true, .read_code = -2078, .read_site = 4, .attribute = "\\EXE",
     .document_position = 3, .write_code = -2337, .write_log = "EXE", .write_site = 10},
    {TSL_FIELD(TSLTask, InputFile, kText), .registry = "\\INP", .registry_position = 4,
     .attribute = "\\INP", .document_position = 4, .write_code = -2338, .write_log = "INP",
     .write_site = 11},
    {TSL_FIELD(TSLTask, OutputFile, kText), .registry = "\\OUT", .registry_position = 5,
     .attribute = "\\OUT", .document_position = 5, .document_form = ValueForm::kDefaultFile,
     .write_code = -2339, .write_log = "OUT", .write_site = 12},
    {TSL_FIELD(TSLTask, Parameters, kText), .registry = "\\PAR", .registry_position = 6,
     .attribute = "\\PAR", .document_position = 6, .write_code = -2340, .write_log = "PAR",
     .write_site = 14},
    {TSL_FIELD(TSLTask, SubSystem, kText), .registry = "SubSystem", .registry_position = 16,
     .attribute = "SubSystem", .document_position = 16, .write_code = -2350,
     .write_log = "Subsystem", .write_site = 24},
    {TSL_FIELD(TSLTask, AffinityLabel, kText)},
    {TSL_FIELD(TSLTask, PriorityLabel, kText)},
    {TSL_FIELD(TSLTask, FirstRestart, kU32), .registry = "FirstRestart", .registry_position = 9,
     .attribute = "FirstRestart", .document_position = 9, .write_code = -2343,
     .write_log = "FirstRestart", .write_site = 17},
    {TSL_FIELD(TSLTask, LastRestart, kU32), .registry = "LastRestart", .registry_position = 10,
     .attribute = "LastRestart", .document_position = 10, .write_code = -2344,
     .write_log = "LastRestart", .write_site = 18},
    {TSL_FIELD(TSLTask, RestartInterval, kU32), .registry = "RestartInterval",
     .registry_position = 13, .attribute = "RestartInterval", .document_position = 13,
     .write_code = -2347, .write_log = "RestartInterval", .write_site = 21},
    {TSL_FIELD(TSLTask, AutoRestart, kI16), .registry = "AutoRestart", .registry_position = 7,
     .attribute = "AutoRestart", .document_position = 7, .write_code = -2341,
     .write_log = "AutoRestart", .write_site = 15},
    {TSL_FIELD(TSLTask, External, kI16), .registry = "external", .registry_position = 8,
     .registry_form = ValueForm::kFalseIsZero, .required = true, .read_code = -2083, .read_site = 5,
     .attribute = "External", .document_position = 8, .document_form = ValueForm::kTrueFalse,
     .write_code = -2342, .write_log = "External", .write_site = 16},
    {TSL_FIELD(TSLTask, MaxRetries, kI16), .registry = "MaxRetries", .registry_position = 11,
     .attribute = "MaxRetries", .document_position = 11, .write_code = -2345,
     .write_log = "MaxRetries", .write_site = 19},
    {TSL_FIELD(TSLTask, RetryCount, kI16), .registry = "RetryCount", .registry_position = 14,
     .attribute = "RetryCount", .document_position = 14, .write_code = -2348,
     .write_log = "RetryCount", .write_site = 22},
    {TSL_FIELD(TSLTask, SkipDuringStartup, kI16), .registry = "SkipDuringStartup",
     .registry_position = 15, .required = true, .read_code = -2090, .read_site = 7,
     .attribute = "SkipDuringStartup", .document_position = 15, .write_code = -2349,
     .write_log = "SkipDuringStartup", .write_site = 23},
    {TSL_FIELD(TSLTask, Order, kI16), .registry = "order", .registry_position = 12,
     .registry_form = ValueForm::kDecimalText, .required = true, .read_code = -2087, .read_site = 6,
     .attribute = "order", .document_position = 12, .write_code = -2346, .write_log = "order",
     .write_site = 20},
    {TSL_FIELD(TSLTask, WaitForInitTime, kI16), .registry = "WaitForInitTime",
     .registry_position = 17, .attribute = "WaitForInitTime", .document_position = 17,
     .write_code = -2351, .write_log = "WaitForInitTime", .write_site = 25},
    // The affinity sets AffinityLabel; the priority, outside 0..4 replaced by 1, PriorityLabel.
    {TSL_FIELD(TSLTask, ProcessorAffinity, kI16), .registry = "ProcessorAffinity",
     .registry_position = 18, .attribute = "ProcessorAffinity", .document_position = 18,
     .write_code = -2369, .write_log = "ProcessorAffinity", .write_site = 26},
    {TSL_FIELD(TSLTask, ProcessPriority, kI16), .registry = "ProcessPriority",
     .registry_position = 19, .fallback = 1, .attribute = "ProcessPriority",
     .document_position = 19, .write_code = -2370, .write_log = "ProcessPriority",
     .write_site = 27},
};
inline constexpr int kTaskPositions = 19;

// The database properties, in the record's order (the access list and ComplianceOn are not
// fields of this table: the access list has its own text form, ComplianceOn is decoded from
// the compliance key). Registry reads come from the version and group key (positions 1..6);
// the compliance key and the version come from the product key, the group number from the
// group name. Document position 1 is the access list ("DatabaseACL"); write sites count from
// the writer's first site by position.
inline constexpr RecordField kDBPropertyFields[] = {
    {TSL_FIELD(TSLDBProperties, System21CFR11Mode, kText), .attribute = "System21CFR11Mode",
     .document_position = 3, .write_code = -2211},
    {TSL_FIELD(TSLDBProperties, TSLSystemAccount, kText), .registry = "TESSEL_SYSTEM_ACCOUNT",
     .registry_position = 5, .read_code = -2367, .read_site = 10, .attribute = "TSLSystemAccount",
     .document_position = 8, .when = WriteWhen::kNotEmpty, .write_code = -2366},
    {TSL_FIELD(TSLDBProperties, TSLVersion, kText), .attribute = "TSLVersion",
     .document_position = 7, .when = WriteWhen::kNotEmpty, .write_code = -2364},
    {TSL_FIELD(TSLDBProperties, System21CFR11EnableTime, kI32),
     .registry = "SYSTEM_21CFR11_ENABLE_TIME", .registry_position = 2, .read_code = -2208,
     .read_site = 7, .attribute = "System21CFR11EnableTime", .document_position = 5,
     .write_code = -2213},
    {TSL_FIELD(TSLDBProperties, MaximumPointCount, kI32), .registry = "MAXIMUM_POINTCOUNT",
     .registry_position = 3, .fallback = 66000, .read_code = -2286, .read_site = 8,
     .attribute = "MaximumPointCount", .document_position = 6, .write_code = -2287},
    {TSL_FIELD(TSLDBProperties, GroupNumber, kI32), .attribute = "GroupNumber",
     .document_position = 9, .when = WriteWhen::kPositive, .write_code = -2365},
    {TSL_FIELD(TSLDBProperties, Audit_Trail_Generation, kI16), .registry = "AUDIT_TRAIL_GENERATION",
     .registry_position = 1, .read_code = -2207, .read_site = 6,
     .attribute = "Audit_Trail_Generation", .document_position = 4, .write_code = -2212},
    {TSL_FIELD(TSLDBProperties, AutoStart, kI16), .registry = "AUTO_START", .registry_position = 4,
     .registry_form = ValueForm::kTrueIsOne, .required = true, .read_code = -2209, .read_site = 9,
     .attribute = "AutoStart", .document_position = 2, .write_code = -2210},
    {TSL_FIELD(TSLDBProperties, ProcessPrioritySwitch, kI16),
     .registry = "TSL_PROCESS_PRIORITY_SWITCH", .registry_position = 6, .fallback = 1,
     .read_code = -2371, .read_site = 11, .attribute = "ProcessPrioritySwitch",
     .document_position = 10, .write_code = -2372},
};
inline constexpr int kDBRegistryPositions = 6;
inline constexpr int kDBDocumentPositions = 10;

#undef TSL_FIELD

// The field of a table at a registry or document position; nullptr when none has it.
template <size_t N>
constexpr const RecordField* FieldAtRegistryPosition(const RecordField (&table)[N], int position) {
    for (const RecordField& f : table)
        if (f.registry != nullptr && f.registry_position == position) return &f;
    return nullptr;
}
template <size_t N>
constexpr const RecordField* FieldAtDocumentPosition(const RecordField (&table)[N], int position) {
    for (const RecordField& f : table)
        if (f.attribute != nullptr && f.document_position == position) return &f;
    return nullptr;
}

// The field of `record` (a pointer to the table's record type).
inline char* FieldText(const RecordField& f, void* record) {
    return static_cast<char*>(record) + f.offset;
}
inline const char* FieldText(const RecordField& f, const void* record) {
    return static_cast<const char*>(record) + f.offset;
}

// Stores a number in a numeric field the way 32-bit values are kept: 16-bit fields take the
// low 16 bits, 32-bit fields the low 32 bits.
inline void StoreNumber(const RecordField& f, void* record, int64_t value) {
    char* at = FieldText(f, record);
    const uint32_t low32 = static_cast<uint32_t>(value);
    if (f.type == FieldType::kI16) {
        const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(low32));
        std::memcpy(at, &v, sizeof v);
    } else if (f.type == FieldType::kI32) {
        const int32_t v = static_cast<int32_t>(low32);
        std::memcpy(at, &v, sizeof v);
    } else if (f.type == FieldType::kU32) {
        std::memcpy(at, &low32, sizeof low32);
    }
}

// A numeric field's value (0 for a text field).
inline int64_t LoadNumber(const RecordField& f, const void* record) {
    const char* at = FieldText(f, record);
    switch (f.type) {
        case FieldType::kI16: {
            int16_t v;
            std::memcpy(&v, at, sizeof v);
            return v;
        }
        case FieldType::kI32: {
            int32_t v;
            std::memcpy(&v, at, sizeof v);
            return v;
        }
        case FieldType::kU32: {
            uint32_t v;
            std::memcpy(&v, at, sizeof v);
            return v;
        }
        case FieldType::kText:
            break;
    }
    return 0;
}

// The field as document text: a text as it stands (up to its terminator or the field's end),
// a number in signed decimal (unsigned for the 32-bit unsigned fields).
inline std::string FieldValueText(const RecordField& f, const void* record) {
    if (f.type == FieldType::kText) {
        const char* at = FieldText(f, record);
        return std::string(at, strnlen(at, f.size));
    }
    return std::to_string(LoadNumber(f, record));
}

// Copies `value` into a text field when it fits with its terminator; a longer value is passed
// over (the field keeps what it held). True when copied.
inline bool StoreTextIfFits(const RecordField& f, void* record, const char* value) {
    const size_t length = std::strlen(value);
    if (length >= f.size) return false;
    std::memcpy(FieldText(f, record), value, length + 1);
    return true;
}

}  // namespace tsl
