/*
 * Reads registered tasks from the registry into TSLTask records, writes them into the profile
 * document and reads them back, and rewrites the clock task's snapshot parameter. Reading and
 * writing are both driven by kTaskFields: each loop walks positions 1..19 and handles a field by
 * its type and form, with the process priority and the two labels treated specially.
 * GetAllTasksFromReg enumerates the task subkeys, reads each one with GetOneTaskFromReg and
 * inserts it sorted by Order. CreateOneTask writes one TSLTask element with an Attributes list,
 * and GetOneTaskFromXML reverses that. The exported functions read the prime task's affinity and
 * priority.
 */
#include "profile/core/tasks.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/core/record_fields.h"
#include "tsc_runtime.h"

namespace tsl {
namespace {

constexpr const char* kClockTask = "TSK_DBCLOCK";
constexpr const char* kPrimeTask = "TSK_TSH_PRIME";
// Each registry text is read into a buffer this large before it is bounded by the field it goes
// to.
constexpr DWORD kTextValueSize = 1024;
constexpr size_t kEnumNameSize = 256;
// Enumerated names are copied into Name bounded at this many characters plus the terminator.
constexpr size_t kUsedNameLength = 126;
// The name list's capacity grows by this many entries at a time.
constexpr size_t kNameListStep = 300;

// Indexed by a priority of 0..4; FormatPriorityLabel keeps the index in that range.
const char* const TaskPriorityLabels[] = {"Low", "Normal", "High", "Very High", "Critical"};

// "SOFTWARE\Norvane\Tessel\<version>\<group>\RegisteredTasks"
std::string TasksKey(const char* version, const char* group) {
    return std::string("SOFTWARE\\Norvane\\Tessel\\") + version + "\\" + group +
           "\\RegisteredTasks";
}

using RegKey = host::ScopedKey;

// Copies at most capacity - 1 characters and terminates.
void CopyBounded(char* field, size_t capacity, const char* text) {
    // capacity must be at least 1, since capacity - 1 is the character limit; capacity 4 and
    // "ABCDEF" store "ABC".
    size_t n = strnlen(text, capacity - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// A text value read into a 1024-byte buffer, whatever its registry type, then bounded by
// the field it goes to. ERROR_SUCCESS or the registry's code.
LONG ReadText(HKEY key, const char* name, char* field, size_t capacity) {
    std::string text;
    LONG rc = host::RegReadText(key, name, kTextValueSize, text);
    // The field is written only on success; on failure it keeps its content and the caller decides
    // what to do.
    if (rc == ERROR_SUCCESS) CopyBounded(field, capacity, text.c_str());
    return rc;
}

// The leading decimal number of a text (optional blanks and sign, then digits); 0 without.
long long LeadingNumber(const char* text) { return std::strtoll(text, nullptr, 10); }

bool EqualsDefaultFile(const char* value, const char* task, const char* extension) {
    // Compares a value with "<task>.<extension>" without regard to case, so task T1 with extension
    // ERR matches "t1.err"; snprintf cuts an expected name longer than the buffer.
    char expected[TSL_TASK_SHORT_TEXT_SIZE + 8];
    std::snprintf(expected, sizeof expected, "%s.%s", task, extension);
    return strcasecmp(value, expected) == 0;
}

}  // namespace

void FormatAffinityLabel(int16_t affinity, char* label) {
    // -1 is labelled as all processors; any other value, including other negatives, is labelled as
    // "CPU n".
    if (affinity == -1) {
        std::snprintf(label, TSL_TASK_SHORT_TEXT_SIZE, "All Processors");
    } else {
        std::snprintf(label, TSL_TASK_SHORT_TEXT_SIZE, "CPU %1d", affinity);
    }
}

int16_t FormatPriorityLabel(int16_t priority, char* label) {
    // An out-of-range priority becomes 1 before the table lookup, and the value used is returned
    // so the caller stores the number that matches the label: 7 gives 1 and "Normal".
    if (priority < 0 || priority > 4) priority = 1;
    std::snprintf(label, TSL_TASK_SHORT_TEXT_SIZE, "%s", TaskPriorityLabels[priority]);
    return priority;
}

TSLProfileStatus GetOneTaskFromReg(const char* version, const char* group, const char* name,
                                   TSLTask* task) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (version == nullptr || group == nullptr || name == nullptr || task == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    const std::string path = TasksKey(version, group) + "\\" + name;
    RegKey key;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.key);
    if (rc != ERROR_SUCCESS) {
        TSL_LOG(1, 3, "RegOpenKeyEx failed", rc);
        // Any failure to open the task's key, including a missing key, is reported as -2074.
        return -2074;
    }

    // The values in the order of the field table; a missing optional value gives its default,
    // a missing required one fails the read.
    char text[kTextValueSize];
    // The lookup result is dereferenced unchecked, so every position from 1 to kTaskPositions must
    // belong to a field of kTaskFields that has a registry value.
    for (int position = 1; position <= kTaskPositions; ++position) {
        const RecordField& f = *FieldAtRegistryPosition(kTaskFields, position);
        if (f.offset == offsetof(TSLTask, ProcessPriority)) {
            // Out of range is judged on the stored number, before it is cut to 16 bits.
            uint32_t number = 0;
            int16_t priority = 1;
            // A priority that is missing or above 4 becomes 1, so a stored 5 and a stored
            // 0xFFFFFFFF both fall back.
            if (host::RegReadNumber(key.key, f.registry, &number) == ERROR_SUCCESS && number <= 4)
                priority = static_cast<int16_t>(number);
            task->ProcessPriority = FormatPriorityLabel(priority, task->PriorityLabel);
            continue;
        }
        // Text fields and text-encoded numbers are read as text. A text field is read straight
        // into its own bytes. A number is read into the scratch buffer `text` and decoded after
        // the error check.
        if (f.type == FieldType::kText || f.registry_form != ValueForm::kPlain) {
            const bool into_field = f.type == FieldType::kText;
            rc = into_field ? ReadText(key.key, f.registry, FieldText(f, task), f.size)
                            : ReadText(key.key, f.registry, text, sizeof text);
        } else {
            uint32_t number = 0;
            rc = host::RegReadNumber(key.key, f.registry, &number);
            // A missing optional number takes its fallback; a required one keeps what it held and
            // fails the read below.
            if (rc == ERROR_SUCCESS)
                StoreNumber(f, task, number);
            else if (!f.required)
                StoreNumber(f, task, f.fallback);
        }
        if (rc != ERROR_SUCCESS) {
            if (f.required) {
                key.Close();
                LogSite(1, "GetOneTaskFromReg", f.read_site, "RegQueryValueEx failed", rc);
                return f.read_code;
            }
            // A missing optional text is emptied rather than left with what the record held.
            if (f.type == FieldType::kText) FieldText(f, task)[0] = '\0';
            continue;
        }
        // Reached only after a successful read, so `text` holds this field's value: external
        // "false" stores 0 and "No" stores 1, while order " 12abc" stores 12.
        if (f.registry_form == ValueForm::kFalseIsZero)
            StoreNumber(f, task, strcasecmp(text, "FALSE") == 0 ? 0 : 1);
        else if (f.registry_form == ValueForm::kDecimalText)
            StoreNumber(f, task, LeadingNumber(text));
    }
    // The affinity was read at position 18; its label is derived once all values are in.
    FormatAffinityLabel(task->ProcessorAffinity, task->AffinityLabel);

    key.Close();
    TSL_LOG(1, 8, "END", 0);
    return 0;
}

TSLProfileStatus GetAllTasksFromReg(int32_t* count, TSLTask* tasks) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (count == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    char version[32] = {0};
    // Without a readable version a fixed default version is used, and an empty group name falls
    // back to a fixed group.
    if (GetTSLProfileTSLVersion(version) != 0) std::snprintf(version, sizeof version, "17.0");
    std::string group;
    LookupGroupName(version, group);
    if (group.empty()) group = "group200";

    const std::string path = TasksKey(version, group.c_str());
    RegKey key;
    LONG rc = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.key);
    if (rc != ERROR_SUCCESS) {
        *count = 0;
        TSL_LOG(1, 3, "RegOpenKeyEx failed", rc);
        return -2074;
    }

    // The subkey names, enumerated by index. A name too long for the enumeration buffer
    // (ERROR_MORE_DATA) cannot name a task and is passed over.
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[kEnumNameSize] = {0};
        DWORD cch = sizeof name;
        rc = host::RegEnumKeyEx(key.key, index, name, &cch);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) {
            *count = 0;
            key.Close();
            TSL_LOG(1, 6, "RegEnumKeyEx failed", rc);
            return -2074;
        }
        // Capacity grows in steps of kNameListStep so that an allocation failure can be caught and
        // reported as -2075; the log site tells whether the first step failed.
        if (names.size() == names.capacity()) {
            try {
                names.reserve(names.capacity() + kNameListStep);
            } catch (const std::bad_alloc&) {
                *count = 0;
                key.Close();
                TSL_LOG(1, names.empty() ? 4 : 5, "malloc failed", 0);
                return -2075;
            }
        }
        // The name is taken up to cch or its terminator, whichever comes first.
        names.emplace_back(name, strnlen(name, cch));
    }
    key.Close();

    const int32_t found = static_cast<int32_t>(names.size());
    // A size query and a too-small array both answer -2073 with the needed count, before any task
    // is read; AddRegistryTasks uses this answer in its first call.
    if (tasks == nullptr || *count < found) {
        *count = found;
        TSL_LOG(1, 7, "buffer too small", found);
        return -2073;
    }

    int32_t placed = 0;
    for (const std::string& name : names) {
        // Each task is read into a zeroed scratch record and placed only afterwards; on a failed
        // read *count is not updated and the array holds only the tasks placed so far.
        TSLTask scratch;
        std::memset(&scratch, 0, sizeof scratch);
        CopyBounded(scratch.Name, kUsedNameLength + 1, name.c_str());
        TSLProfileStatus status = GetOneTaskFromReg(version, group.c_str(), name.c_str(), &scratch);
        // One unreadable task fails the whole list.
        if (status != 0) {
            TSL_LOG(1, 8, "GetOneTaskFromReg failed", status);
            return status;
        }
        // Stable insertion: in front of the first placed task with a greater order.
        int32_t at = 0;
        while (at < placed && tasks[at].Order <= scratch.Order) ++at;
        // Equal orders keep enumeration order: with placed orders 1, 3, 3, a new 3 goes to index 3
        // and memmove shifts nothing.
        std::memmove(&tasks[at + 1], &tasks[at],
                     sizeof(TSLTask) * static_cast<size_t>(placed - at));
        tasks[at] = scratch;
        ++placed;
    }
    *count = placed;
    TSL_LOG(1, 9, "END", 0);
    return 0;
}

TSLProfileStatus CreateOneTask(int32_t fixSnapshot, const char* groupFolder, TSLTask* task,
                               const Document& document, const Node& tasksElement) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (task == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    Node taskElement;
    HRESULT hr = document.createElement("TSLTask", taskElement);
    // Each failure before the loop returns at once; any element already appended stays under
    // tasksElement, and AddRegistryTasks trims it.
    if (DomFailed(hr) || !taskElement) return TSL_FAIL(3, "createElement", hr, -2330);
    hr = taskElement.setAttribute("Name", Variant(task->Name));
    if (DomFailed(hr)) return TSL_FAIL(4, "setAttribute", hr, -2331);
    // The task element is appended before its attributes exist, so a later failure leaves a
    // partial element in the tree.
    hr = tasksElement.appendChild(taskElement);
    if (DomFailed(hr)) return TSL_FAIL(5, "appendChild", hr, -2332);
    Node attributes;
    hr = document.createElement("Attributes", attributes);
    if (DomFailed(hr) || !attributes) return TSL_FAIL(6, "createElement", hr, -2333);
    hr = taskElement.appendChild(attributes);
    if (DomFailed(hr)) return TSL_FAIL(7, "appendChild", hr, -2334);

    // One <Attribute Name=".." Value=".."/>; false (after logging) when it fails.
    auto add = [&](const char* name, const std::string& value, const char* logText, int site) {
        HRESULT result =
            CreateOneNameValueNode("Attribute", name, value.c_str(), document, attributes);
        if (DomFailed(result)) {
            return StepFailed("CreateOneTask", site, logText, static_cast<int>(result), false);
        }
        return true;
    };
    // Attributes are written in document-position order; every position from 1 to 19 must have a
    // field with an attribute, since the lookup is dereferenced unchecked.
    for (int position = 1; position <= kTaskPositions; ++position) {
        const RecordField& f = *FieldAtDocumentPosition(kTaskFields, position);
        // With fixSnapshot 1 and a group folder, the clock task's Parameters are rewritten in the
        // record itself before being written, so the caller's task changes too.
        if (f.offset == offsetof(TSLTask, Parameters) && fixSnapshot == 1 &&
            groupFolder != nullptr && strcasecmp(task->Name, kClockTask) == 0) {
            TSLProfileStatus status = FixDBCLOCKParameter(groupFolder, task->Parameters);
            if (status != 0) {
                TSL_LOG(1, 13, "FixDBCLOCKParameter failed", status);
                return status;
            }
        }
        std::string value = FieldValueText(f, task);
        if (f.document_form == ValueForm::kTrueFalse) {
            // A number is written as TRUE only when it is exactly 1; any other value gives FALSE.
            value = LoadNumber(f, task) == 1 ? "TRUE" : "FALSE";
        } else if (f.document_form == ValueForm::kDefaultFile &&
                   EqualsDefaultFile(value.c_str(), task->Name, f.attribute + 1)) {
            value.clear();
        }
        // The first failed attribute stops the task with that field's write code.
        if (!add(f.attribute, value, f.write_log, f.write_site)) return f.write_code;
    }
    TSL_LOG(1, 28, "END", 0);
    return 0;
}

TSLProfileStatus GetOneTaskFromXML(TSLTask* task, const Node& taskElement) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (task == nullptr || !taskElement) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    // The record starts zeroed with priority 1, so a missing attribute leaves 0, an empty text or
    // priority 1; PriorityLabel stays empty unless ProcessPriority is present.
    std::memset(task, 0, sizeof *task);
    task->ProcessPriority = 1;

    uint32_t length = sizeof task->Name;
    TSLProfileStatus status =
        GetStringAttributeFromNode(taskElement, "./@Name", task->Name, &length);
    if (status != 0) {
        TSL_LOG(1, 3, "GetStringAttributeFromNode failed", status);
        return status;
    }
    NodeList list;
    HRESULT hr = taskElement.selectNodes("./Attributes/Attribute", list);
    if (DomFailed(hr)) return TSL_FAIL(4, "selectNodes failed", hr, -2133);
    long count = 0;
    hr = list.get_length(&count);
    // An element with no Attribute children fails with -2133, just as a failed query does.
    if (DomFailed(hr) || count == 0) return TSL_FAIL(5, "get_length failed", hr, -2133);

    // A text attribute whose value does not fit its field is passed over like one that
    // cannot be read: the field keeps its default rather than a cut-off value.
    for (long i = 0; i < count; ++i) {
        Node node;
        // Unreadable entries, and below them unknown names, are skipped one by one without failing
        // the task.
        if (DomFailed(list.get_item(i, node)) || !node) continue;
        char name[128];
        char value[2048];
        uint32_t nameLength = sizeof name;
        uint32_t valueLength = sizeof value;
        if (GetStringAttributeFromNode(node, "./@Name", name, &nameLength) != 0) continue;
        if (GetStringAttributeFromNode(node, "./@Value", value, &valueLength) != 0) continue;

        const RecordField* field = nullptr;
        for (const RecordField& f : kTaskFields) {
            // Names match without regard to case, so "\cwd" sets CurrentDirectory.
            if (f.attribute != nullptr && strcasecmp(name, f.attribute) == 0) {
                field = &f;
                break;
            }
        }
        if (field == nullptr) continue;  // any other name is ignored
        const RecordField& f = *field;
        // Parsed once for every entry; text fields ignore the result.
        const long long number = LeadingNumber(value);
        // An empty ERR or OUT value becomes "<Name>.<extension>", bounded by the field; this
        // relies on Name having been read first.
        if (f.document_form == ValueForm::kDefaultFile && value[0] == '\0') {
            const std::string file = std::string(task->Name) + "." + (f.attribute + 1);
            std::snprintf(FieldText(f, task), f.size, "%s", file.c_str());
        } else if (f.type == FieldType::kText) {
            // A text that is too long is skipped, so the field keeps its zeroed content.
            StoreTextIfFits(f, task, value);
        } else if (f.document_form == ValueForm::kTrueFalse) {
            StoreNumber(f, task, strcasecmp(value, "TRUE") == 0 ? 1 : 0);
        } else if (f.offset == offsetof(TSLTask, ProcessPriority)) {
            // The range is checked on the parsed 64-bit value, so 65537 gives 1 rather than its
            // low 16 bits.
            int16_t priority = number < 0 || number > 4 ? 1 : static_cast<int16_t>(number);
            task->ProcessPriority = FormatPriorityLabel(priority, task->PriorityLabel);
        } else {
            // Other numbers keep only their low bits: 70000 in a 16-bit field stores 4464.
            StoreNumber(f, task, number);
            if (f.offset == offsetof(TSLTask, ProcessorAffinity))
                FormatAffinityLabel(task->ProcessorAffinity, task->AffinityLabel);
        }
    }
    TSL_LOG(1, 6, "END", 0);
    return 0;
}

TSLProfileStatus FixDBCLOCKParameter(const char* folder, char* parameters) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (folder == nullptr || parameters == nullptr) {
        TSL_LOG(1, 2, "Invalid Pointers", 0);
        return -2000;
    }
    const std::string snapshot = std::string("\"") + folder + "\\Tessel.snp\"";
    // At most TSL_TASK_TEXT_SIZE - 1 characters of the current parameters are used.
    std::string current(parameters, strnlen(parameters, TSL_TASK_TEXT_SIZE - 1));
    std::string result;
    // Without SNAPSHOT, the argument is appended. With it, the trimmed text before SNAPSHOT is
    // kept, along with the trimmed text after the first quoted value that follows it. So -a
    // SNAPSHOT="x" -b becomes -a SNAPSHOT="<folder>\Tessel.snp" -b.
    size_t at = current.find("SNAPSHOT");
    if (at == std::string::npos) {
        // Empty parameters give a result that starts with a space.
        result = current + " SNAPSHOT=" + snapshot;
    } else {
        std::string tail;
        // Without a quoted value after SNAPSHOT the tail stays empty, so everything after SNAPSHOT
        // is dropped.
        size_t open = current.find('"', at);
        if (open != std::string::npos) {
            size_t close = current.find('"', open + 1);
            if (close != std::string::npos) {
                std::vector<char> buffer(current.begin() + static_cast<long>(close) + 1,
                                         current.end());
                buffer.push_back('\0');
                tsc_trim_spaces(buffer.data());
                tail = buffer.data();
            }
        }
        std::vector<char> head(current.begin(), current.begin() + static_cast<long>(at));
        head.push_back('\0');
        tsc_trim_spaces(head.data());
        result = std::string(head.data()) + " SNAPSHOT=" + snapshot;
        if (!tail.empty()) result += " " + tail;
    }
    // The field holds 1023 characters: a longer result is refused, the parameters unchanged.
    if (result.size() < TSL_TASK_TEXT_SIZE) {
        std::memcpy(parameters, result.c_str(), result.size() + 1);
        TSL_LOG(3, 3, parameters, 0);
        TSL_LOG(1, 4, "END", 0);
        return 0;
    }
    TSL_LOG(1, 5, "parameters too long", static_cast<int>(result.size()));
    // The parameters keep what they held when the result does not fit.
    return -2073;
}

}  // namespace tsl

using namespace tsl;

extern "C" {

// Reads the prime task's affinity from the registry for the profile's version and group; on any
// failure *affinity stays -1.
TSC_API TSLProfileStatus GetTSHPrimeAffinity(int32_t* affinity) {
    if (affinity == nullptr) return -2000;
    *affinity = -1;
    char version[32] = {0};
    char group[32] = {0};
    TSLProfileStatus status =
        GetTSLProfileTSLVersionAndGroupName(version, sizeof version, group, sizeof group);
    if (status != 0) return status;
    TSLTask task;
    std::memset(&task, 0, sizeof task);
    std::snprintf(task.Name, sizeof task.Name, "%s", kPrimeTask);
    status = GetOneTaskFromReg(version, group, kPrimeTask, &task);
    if (status != 0) return status;
    *affinity = task.ProcessorAffinity;
    return 0;
}

// Same read as GetTSHPrimeAffinity, also handing out the priority, which GetOneTaskFromReg has
// already limited to 0..4; failures leave -1 and 1.
TSC_API TSLProfileStatus GetTSHPrimeAffinityPriority(int32_t* affinity, int32_t* priority) {
    if (affinity == nullptr || priority == nullptr) return -2000;
    *affinity = -1;
    *priority = 1;
    char version[32] = {0};
    char group[32] = {0};
    TSLProfileStatus status =
        GetTSLProfileTSLVersionAndGroupName(version, sizeof version, group, sizeof group);
    if (status != 0) return status;
    TSLTask task;
    std::memset(&task, 0, sizeof task);
    std::snprintf(task.Name, sizeof task.Name, "%s", kPrimeTask);
    status = GetOneTaskFromReg(version, group, kPrimeTask, &task);
    if (status != 0) return status;
    *affinity = task.ProcessorAffinity;
    *priority = task.ProcessPriority;
    return 0;
}

}  // extern "C"
