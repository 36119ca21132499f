// Registered tasks: the registry form under the version and group key, the TSLTask element
// form of the profiles document, and the rewrite of the clock task's snapshot argument.
//
// Registry: HKLM\SOFTWARE\Norvane\Tessel\<version>\<group>\RegisteredTasks\<task> with the
// values "\CWD", "\ERR", "\EXE" (required), "\INP", "\OUT", "\PAR", "SubSystem",
// "FirstRestart", "LastRestart", "RestartInterval", "AutoRestart", "external" (required),
// "MaxRetries", "RetryCount", "SkipDuringStartup" (required), "order" (required, decimal
// text), "WaitForInitTime", "ProcessorAffinity", "ProcessPriority". Only ever read.
//
// Document: <TSLTask Name="..."><Attributes><Attribute Name="\CWD" Value="..."/>... in a
// fixed order of 19 attributes. "\ERR" and "\OUT" are written empty when they hold the
// defaults "<task>.ERR" / "<task>.OUT", and read back as those defaults.
//
// Each field's registry value, attribute, default and codes are given once, in the field
// table of record_fields.h, which the readers and writers here follow.
#pragma once

#include <cstdint>

#include "profile/core/profile_dom.h"
#include "tsc_profile.h"

namespace tsl {

// Reads one registered task of `version` and `group` into `task`. Every field except Name is
// assigned (Name stays as the caller set it). 0; -2000 null pointer; -2074 no such task key;
// -2078 / -2083 / -2087 / -2090 when "\EXE" / "external" / "order" / "SkipDuringStartup"
// cannot be read.
TSLProfileStatus GetOneTaskFromReg(const char* version, const char* group, const char* name,
                                   TSLTask* task);

// All registered tasks of the installation's version and group, sorted by Order (tasks with
// equal Order keep the registry's enumeration order). *count: in, the capacity of `tasks` in
// records; out, the number of tasks. With a null `tasks` or a capacity below the number of
// tasks: -2073 with *count the number needed. -2000 null count; -2074 no task list key (count
// 0) or enumeration failure; -2075 out of memory; a task's read failure is returned as is
// (the count then keeps its entry value).
TSLProfileStatus GetAllTasksFromReg(int32_t* count, TSLTask* tasks);

// Appends <TSLTask> for `task` to `tasksElement`. With fixSnapshot 1, a non-null groupFolder
// and the task TSK_DBCLOCK, the task's Parameters are first rewritten in place with
// FixDBCLOCKParameter. 0; -2000 null task; -2330 .. -2351, -2369, -2370 for the failing
// element (elements appended before a failure stay in the document).
TSLProfileStatus CreateOneTask(int32_t fixSnapshot, const char* groupFolder, TSLTask* task,
                               const Document& document, const Node& tasksElement);

// Fills `task` (cleared first, ProcessPriority 1) from a <TSLTask> element. 0; -2000 for a
// null task or element; the status of the Name read; -2133 when the element has no
// Attribute elements.
TSLProfileStatus GetOneTaskFromXML(TSLTask* task, const Node& taskElement);

// Rewrites the 1024-byte `parameters` text in place so that its SNAPSHOT= argument names
// "<folder>\Tessel.snp" (quoted). A quoted previous argument is replaced where it stands and
// the arguments after it remain; an unquoted one is replaced with everything after it; none
// at all appends the argument. 0; -2000 null pointer; -2073 when the result does not fit in
// the 1024-byte field (the parameters are then left unchanged).
TSLProfileStatus FixDBCLOCKParameter(const char* folder, char* parameters);

// Display label of a processor affinity: "All Processors" for -1, else "CPU n".
void FormatAffinityLabel(int16_t affinity, char* label /* 128 bytes */);
// Priority label of 0..4 ("Low", "Normal", "High", "Very High", "Critical"); any other
// priority is first replaced by 1. Returns the priority used.
int16_t FormatPriorityLabel(int16_t priority, char* label /* 128 bytes */);

}  // namespace tsl
