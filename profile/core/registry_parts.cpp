/*
 * Builds the registry-derived parts of a profile element: the database properties through
 * CreateAllDBProperties, and the registered tasks through a two-call read of GetAllTasksFromReg
 * followed by one CreateOneTask per task. Before each task is written, the number of children
 * under the tasks element is noted. If the write fails, the element is trimmed back to that
 * number, which removes the partial task element.
 */
#include "profile/core/registry_parts.h"

#include <cstdlib>

#include "profile/core/db_properties.h"
#include "profile/core/profile_log.h"
#include "profile/core/tasks.h"

namespace tsl {

TSLProfileStatus AddRegistryDatabaseProperties(const Document& document,
                                               const Node& propertiesElement) {
    return CreateAllDBProperties(document, propertiesElement);
}

namespace {

// The number of element children of a node.
long ChildCount(const Node& node) {
    // Counts every child that the sibling chain reaches; a failed get_nextSibling ends the count
    // early.
    long n = 0;
    Node child;
    if (node.get_firstChild(child) != S_OK) return 0;
    while (child) {
        ++n;
        Node next;
        if (child.get_nextSibling(next) != S_OK) break;
        child = next;
    }
    return n;
}

// Removes the children after the first `keep`.
void TrimChildren(const Node& node, long keep) {
    long n = 0;
    Node child;
    if (node.get_firstChild(child) != S_OK) return;
    while (child) {
        Node next;
        bool more = child.get_nextSibling(next) == S_OK;
        // The next sibling is taken before a child is removed, so the walk goes on past the
        // removed node.
        if (++n > keep) node.removeChild(child);
        if (!more) break;
        child = next;
    }
}

}  // namespace

RegistryTasksResult AddRegistryTasks(int fixSnapshot, const char* groupFolder,
                                     const Document& document, const Node& tasksElement) {
    RegistryTasksResult result;
    int32_t count = 0;
    // The first call passes no array and only sizes the list; -2073 is its too-small answer and is
    // expected here.
    TSLProfileStatus rc = GetAllTasksFromReg(&count, nullptr);
    if (rc != 0 && rc != -2073) {
        result.step = RegistryTasksStep::kList;
        result.status = rc;
        return result;
    }
    if (count < 0) count = 0;
    // Ten spare slots; if more than ten tasks appear between the two calls, the second call
    // returns -2073 and the result reports kList.
    int32_t capacity = count + 10;
    auto* tasks =
        static_cast<TSLTask*>(std::calloc(static_cast<size_t>(capacity), sizeof(TSLTask)));
    if (tasks == nullptr) {
        result.step = RegistryTasksStep::kAlloc;
        result.status = -2075;
        return result;
    }
    count = capacity;
    rc = GetAllTasksFromReg(&count, tasks);
    if (rc != 0) {
        std::free(tasks);
        result.step = RegistryTasksStep::kList;
        result.status = rc;
        return result;
    }
    for (int32_t i = 0; i < count; ++i) {
        // The child count before the attempt is where a failed task is trimmed back to.
        long before = ChildCount(tasksElement);
        rc = CreateOneTask(fixSnapshot, groupFolder, &tasks[i], document, tasksElement);
        if (rc == 0) {
            ++result.written;
        } else {
            TSL_LOG(1, 1, "CreateOneTask failed", rc);
            TrimChildren(tasksElement, before);
            ++result.failed_tasks;
            // Only the last failing task's status is kept; failed_tasks counts all of them.
            result.status = rc;
        }
    }
    std::free(tasks);
    return result;
}

}  // namespace tsl
