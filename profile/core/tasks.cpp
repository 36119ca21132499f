#include "profile/core/tasks.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "tsc_runtime.h"

namespace tsl {
namespace {

constexpr const char* kClockTask = "TSK_DBCLOCK";
constexpr const char* kPrimeTask = "TSK_TSH_PRIME";
constexpr DWORD kTextValueSize = 1024;
constexpr size_t kEnumNameSize = 256;
constexpr size_t kUsedNameLength = 126;
constexpr size_t kNameListStep = 300;

const char* const TaskPriorityLabels[] = {"Low", "Normal", "High", "Very High", "Critical"};

// "SOFTWARE\Norvane\Tessel\<version>\<group>\RegisteredTasks"
std::string TasksKey(const char* version, const char* group) {
    return std::string("SOFTWARE\\Norvane\\Tessel\\") + version + "\\" + group +
           "\\RegisteredTasks";
}

using RegKey = host::ScopedKey;

// Copies at most capacity - 1 characters and terminates.
void CopyBounded(char* field, size_t capacity, const char* text) {
    size_t n = strnlen(text, capacity - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// A text value read into a 1024-byte buffer, whatever its registry type, then bounded by
// the field it goes to. ERROR_SUCCESS or the registry's code.
LONG ReadText(HKEY key, const char* name, char* field, size_t capacity) {
    std::string text;
    LONG rc = host::RegReadText(key, name, kTextValueSize, text);
    if (rc == ERROR_SUCCESS) CopyBounded(field, capacity, text.c_str());
    return rc;
}

int16_t Low16(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// The leading decimal number of a text (optional blanks and sign, then digits); 0 without.
long long LeadingNumber(const char* text) { return std::strtoll(text, nullptr, 10); }

// The registry reader's optional number: the default when the value cannot be read.
int16_t OptionalShort(HKEY key, const char* name, int16_t fallback) {
    uint32_t value = 0;
    return host::RegReadNumber(key, name, &value) == ERROR_SUCCESS ? Low16(value) : fallback;
}

uint32_t OptionalLong(HKEY key, const char* name) {
    uint32_t value = 0;
    return host::RegReadNumber(key, name, &value) == ERROR_SUCCESS ? value : 0;
}

bool EqualsDefaultFile(const char* value, const char* task, const char* extension) {
    char expected[TSL_TASK_SHORT_TEXT_SIZE + 8];
    std::snprintf(expected, sizeof expected, "%s.%s", task, extension);
    return strcasecmp(value, expected) == 0;
}

}  // namespace

void FormatAffinityLabel(int16_t affinity, char* label) {
    if (affinity == -1) {
        std::snprintf(label, TSL_TASK_SHORT_TEXT_SIZE, "All Processors");
    } else {
        std::snprintf(label, TSL_TASK_SHORT_TEXT_SIZE, "CPU %1d", affinity);
    }
}

int16_t FormatPriorityLabel(int16_t priority, char* label) {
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
        return -2074;
    }

    if (ReadText(key.key, "\\CWD", task->CurrentDirectory, sizeof task->CurrentDirectory) != 0)
        task->CurrentDirectory[0] = '\0';
    if (ReadText(key.key, "\\ERR", task->ErrorFile, sizeof task->ErrorFile) != 0)
        task->ErrorFile[0] = '\0';
    rc = ReadText(key.key, "\\EXE", task->Executable, sizeof task->Executable);
    if (rc != ERROR_SUCCESS) {
        key.Close();
        TSL_LOG(1, 4, "RegQueryValueEx failed", rc);
        return -2078;
    }
    if (ReadText(key.key, "\\INP", task->InputFile, sizeof task->InputFile) != 0)
        task->InputFile[0] = '\0';
    if (ReadText(key.key, "\\OUT", task->OutputFile, sizeof task->OutputFile) != 0)
        task->OutputFile[0] = '\0';
    if (ReadText(key.key, "\\PAR", task->Parameters, sizeof task->Parameters) != 0)
        task->Parameters[0] = '\0';
    task->AutoRestart = OptionalShort(key.key, "AutoRestart", 0);

    char text[kTextValueSize];
    rc = ReadText(key.key, "external", text, sizeof text);
    if (rc != ERROR_SUCCESS) {
        key.Close();
        TSL_LOG(1, 5, "RegQueryValueEx failed", rc);
        return -2083;
    }
    task->External = strcasecmp(text, "FALSE") == 0 ? 0 : 1;

    task->FirstRestart = OptionalLong(key.key, "FirstRestart");
    task->LastRestart = OptionalLong(key.key, "LastRestart");
    task->MaxRetries = OptionalShort(key.key, "MaxRetries", 0);

    rc = ReadText(key.key, "order", text, sizeof text);
    if (rc != ERROR_SUCCESS) {
        key.Close();
        TSL_LOG(1, 6, "RegQueryValueEx failed", rc);
        return -2087;
    }
    task->Order = Low16(static_cast<uint32_t>(LeadingNumber(text)));

    task->RestartInterval = OptionalLong(key.key, "RestartInterval");
    task->RetryCount = OptionalShort(key.key, "RetryCount", 0);

    uint32_t number = 0;
    rc = host::RegReadNumber(key.key, "SkipDuringStartup", &number);
    if (rc != ERROR_SUCCESS) {
        key.Close();
        TSL_LOG(1, 7, "RegQueryValueEx failed", rc);
        return -2090;
    }
    task->SkipDuringStartup = Low16(number);

    if (ReadText(key.key, "SubSystem", task->SubSystem, sizeof task->SubSystem) != 0)
        task->SubSystem[0] = '\0';
    task->WaitForInitTime = OptionalShort(key.key, "WaitForInitTime", 0);

    task->ProcessorAffinity = OptionalShort(key.key, "ProcessorAffinity", 0);
    FormatAffinityLabel(task->ProcessorAffinity, task->AffinityLabel);

    // Out of range is judged on the stored number, before it is cut to 16 bits.
    int16_t priority = 1;
    if (host::RegReadNumber(key.key, "ProcessPriority", &number) == ERROR_SUCCESS && number <= 4)
        priority = static_cast<int16_t>(number);
    task->ProcessPriority = FormatPriorityLabel(priority, task->PriorityLabel);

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
        names.emplace_back(name, strnlen(name, cch));
    }
    key.Close();

    const int32_t found = static_cast<int32_t>(names.size());
    if (tasks == nullptr || *count < found) {
        *count = found;
        TSL_LOG(1, 7, "buffer too small", found);
        return -2073;
    }

    int32_t placed = 0;
    for (const std::string& name : names) {
        TSLTask scratch;
        std::memset(&scratch, 0, sizeof scratch);
        CopyBounded(scratch.Name, kUsedNameLength + 1, name.c_str());
        TSLProfileStatus status = GetOneTaskFromReg(version, group.c_str(), name.c_str(), &scratch);
        if (status != 0) {
            TSL_LOG(1, 8, "GetOneTaskFromReg failed", status);
            return status;
        }
        // Stable insertion: in front of the first placed task with a greater order.
        int32_t at = 0;
        while (at < placed && tasks[at].Order <= scratch.Order) ++at;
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
    if (DomFailed(hr) || !taskElement) {
        TSL_LOG(1, 3, "createElement", hr);
        return -2330;
    }
    hr = taskElement.setAttribute("Name", Variant(task->Name));
    if (DomFailed(hr)) {
        TSL_LOG(1, 4, "setAttribute", hr);
        return -2331;
    }
    hr = tasksElement.appendChild(taskElement);
    if (DomFailed(hr)) {
        TSL_LOG(1, 5, "appendChild", hr);
        return -2332;
    }
    Node attributes;
    hr = document.createElement("Attributes", attributes);
    if (DomFailed(hr) || !attributes) {
        TSL_LOG(1, 6, "createElement", hr);
        return -2333;
    }
    hr = taskElement.appendChild(attributes);
    if (DomFailed(hr)) {
        TSL_LOG(1, 7, "appendChild", hr);
        return -2334;
    }

    // One <Attribute Name=".." Value=".."/>; false (after logging) when it fails.
    auto add = [&](const char* name, const std::string& value, const char* logText, int site) {
        HRESULT result =
            CreateOneNameValueNode("Attribute", name, value.c_str(), document, attributes);
        if (DomFailed(result)) {
            LogSite(1, "CreateOneTask", site, logText, static_cast<int>(result));
            return false;
        }
        return true;
    };
    auto sdec = [](int value) { return std::to_string(value); };
    auto udec = [](uint32_t value) { return std::to_string(value); };

    if (!add("\\CWD", task->CurrentDirectory, "CWD", 8)) return -2335;
    std::string err = EqualsDefaultFile(task->ErrorFile, task->Name, "ERR") ? "" : task->ErrorFile;
    if (!add("\\ERR", err, "ERR", 9)) return -2336;
    if (!add("\\EXE", task->Executable, "EXE", 10)) return -2337;
    if (!add("\\INP", task->InputFile, "INP", 11)) return -2338;
    std::string out =
        EqualsDefaultFile(task->OutputFile, task->Name, "OUT") ? "" : task->OutputFile;
    if (!add("\\OUT", out, "OUT", 12)) return -2339;
    if (fixSnapshot == 1 && groupFolder != nullptr && strcasecmp(task->Name, kClockTask) == 0) {
        TSLProfileStatus status = FixDBCLOCKParameter(groupFolder, task->Parameters);
        if (status != 0) {
            TSL_LOG(1, 13, "FixDBCLOCKParameter failed", status);
            return status;
        }
    }
    if (!add("\\PAR", task->Parameters, "PAR", 14)) return -2340;
    if (!add("AutoRestart", sdec(task->AutoRestart), "AutoRestart", 15)) return -2341;
    if (!add("External", task->External == 1 ? "TRUE" : "FALSE", "External", 16)) return -2342;
    if (!add("FirstRestart", udec(task->FirstRestart), "FirstRestart", 17)) return -2343;
    if (!add("LastRestart", udec(task->LastRestart), "LastRestart", 18)) return -2344;
    if (!add("MaxRetries", sdec(task->MaxRetries), "MaxRetries", 19)) return -2345;
    if (!add("order", sdec(task->Order), "order", 20)) return -2346;
    if (!add("RestartInterval", udec(task->RestartInterval), "RestartInterval", 21)) return -2347;
    if (!add("RetryCount", sdec(task->RetryCount), "RetryCount", 22)) return -2348;
    if (!add("SkipDuringStartup", sdec(task->SkipDuringStartup), "SkipDuringStartup", 23))
        return -2349;
    if (!add("SubSystem", task->SubSystem, "Subsystem", 24)) return -2350;
    if (!add("WaitForInitTime", sdec(task->WaitForInitTime), "WaitForInitTime", 25)) return -2351;
    if (!add("ProcessorAffinity", sdec(task->ProcessorAffinity), "ProcessorAffinity", 26))
        return -2369;
    if (!add("ProcessPriority", sdec(task->ProcessPriority), "ProcessPriority", 27)) return -2370;
    TSL_LOG(1, 28, "END", 0);
    return 0;
}

TSLProfileStatus GetOneTaskFromXML(TSLTask* task, const Node& taskElement) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (task == nullptr || !taskElement) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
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
    if (DomFailed(hr)) {
        TSL_LOG(1, 4, "selectNodes failed", hr);
        return -2133;
    }
    long count = 0;
    hr = list.get_length(&count);
    if (DomFailed(hr) || count == 0) {
        TSL_LOG(1, 5, "get_length failed", hr);
        return -2133;
    }

    // A text attribute whose value does not fit its field is passed over like one that
    // cannot be read: the field keeps its default rather than a cut-off value.
    auto text = [](char* field, size_t capacity, const char* value) {
        if (std::strlen(value) < capacity) std::snprintf(field, capacity, "%s", value);
    };
    for (long i = 0; i < count; ++i) {
        Node node;
        if (DomFailed(list.get_item(i, node)) || !node) continue;
        char name[128];
        char value[2048];
        uint32_t nameLength = sizeof name;
        uint32_t valueLength = sizeof value;
        if (GetStringAttributeFromNode(node, "./@Name", name, &nameLength) != 0) continue;
        if (GetStringAttributeFromNode(node, "./@Value", value, &valueLength) != 0) continue;

        const long long number = LeadingNumber(value);
        const int16_t shortNumber = Low16(static_cast<uint32_t>(number));
        const uint32_t longNumber = static_cast<uint32_t>(number);
        if (strcasecmp(name, "\\CWD") == 0) {
            text(task->CurrentDirectory, sizeof task->CurrentDirectory, value);
        } else if (strcasecmp(name, "\\EXE") == 0) {
            text(task->Executable, sizeof task->Executable, value);
        } else if (strcasecmp(name, "\\INP") == 0) {
            text(task->InputFile, sizeof task->InputFile, value);
        } else if (strcasecmp(name, "\\PAR") == 0) {
            text(task->Parameters, sizeof task->Parameters, value);
        } else if (strcasecmp(name, "SubSystem") == 0) {
            text(task->SubSystem, sizeof task->SubSystem, value);
        } else if (strcasecmp(name, "\\ERR") == 0) {
            if (value[0] == '\0')
                std::snprintf(task->ErrorFile, sizeof task->ErrorFile, "%s.ERR", task->Name);
            else
                text(task->ErrorFile, sizeof task->ErrorFile, value);
        } else if (strcasecmp(name, "\\OUT") == 0) {
            if (value[0] == '\0')
                std::snprintf(task->OutputFile, sizeof task->OutputFile, "%s.OUT", task->Name);
            else
                text(task->OutputFile, sizeof task->OutputFile, value);
        } else if (strcasecmp(name, "external") == 0) {
            task->External = strcasecmp(value, "TRUE") == 0 ? 1 : 0;
        } else if (strcasecmp(name, "AutoRestart") == 0) {
            task->AutoRestart = shortNumber;
        } else if (strcasecmp(name, "FirstRestart") == 0) {
            task->FirstRestart = longNumber;
        } else if (strcasecmp(name, "LastRestart") == 0) {
            task->LastRestart = longNumber;
        } else if (strcasecmp(name, "MaxRetries") == 0) {
            task->MaxRetries = shortNumber;
        } else if (strcasecmp(name, "order") == 0) {
            task->Order = shortNumber;
        } else if (strcasecmp(name, "RestartInterval") == 0) {
            task->RestartInterval = longNumber;
        } else if (strcasecmp(name, "RetryCount") == 0) {
            task->RetryCount = shortNumber;
        } else if (strcasecmp(name, "SkipDuringStartup") == 0) {
            task->SkipDuringStartup = shortNumber;
        } else if (strcasecmp(name, "WaitForInitTime") == 0) {
            task->WaitForInitTime = shortNumber;
        } else if (strcasecmp(name, "ProcessorAffinity") == 0) {
            task->ProcessorAffinity = shortNumber;
            FormatAffinityLabel(task->ProcessorAffinity, task->AffinityLabel);
        } else if (strcasecmp(name, "ProcessPriority") == 0) {
            int16_t priority = number < 0 || number > 4 ? 1 : shortNumber;
            task->ProcessPriority = FormatPriorityLabel(priority, task->PriorityLabel);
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
    std::string current(parameters, strnlen(parameters, TSL_TASK_TEXT_SIZE - 1));
    std::string result;
    size_t at = current.find("SNAPSHOT");
    if (at == std::string::npos) {
        result = current + " SNAPSHOT=" + snapshot;
    } else {
        std::string tail;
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
    return -2073;
}

}  // namespace tsl

using namespace tsl;

extern "C" {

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
