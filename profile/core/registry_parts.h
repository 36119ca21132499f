// The parts of a profile that come from the registry: the database properties and the
// registered tasks, written into a profile element of the document being built.
#pragma once

#include "profile/core/profile_dom.h"

namespace tsl {

// CreateAllDBProperties into `propertiesElement`; its status.
TSLProfileStatus AddRegistryDatabaseProperties(const Document& document,
                                               const Node& propertiesElement);

enum class RegistryTasksStep {
    kDone,   // the list was read; failed_tasks tells how many tasks could not be written
    kList,   // GetAllTasksFromReg failed (status holds its answer)
    kAlloc,  // the task array could not be allocated
};

struct RegistryTasksResult {
    RegistryTasksStep step = RegistryTasksStep::kDone;
    TSLProfileStatus status = 0;  // the list read's failure, or the last task failure
    int written = 0;
    int failed_tasks = 0;
};

// Every task registered for the installation's version and group, in start order, written
// with CreateOneTask(fixSnapshot, groupFolder, ...) under `tasksElement`. A task that cannot
// be written does not stop the others, and its incomplete element is removed again, so that
// the profile never holds a task that cannot be read back.
RegistryTasksResult AddRegistryTasks(int fixSnapshot, const char* groupFolder,
                                     const Document& document, const Node& tasksElement);

}  // namespace tsl
