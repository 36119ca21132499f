// The environment table: building and completing it, and the process's client and server
// tables with the lock that guards their building.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tsc_runtime.h"

namespace tsc {

// Builds (reload 1: a basic table of three entries) or completes (reload 0) a table; server 1
// finds the installation root by the server's bitness. 0, or 1 on failure.
int LoadEnvTable(TSCEnvTable* table, int reload, int server);
// Appends the entries after the three basic ones.
void FillUpVarTable(TSCEnvTable* table, int legacy, const char* root, const char* version,
                    const char* group);

struct ProcessEnvTable {
    TSCEnvTable table{};
    // Set once the basic stage succeeded; written under the lock, read also without it.
    std::atomic<bool> primed{false};
    // Set once the table is complete and `index` describes it; cleared under the lock before
    // every rebuild.
    std::atomic<bool> complete{false};
    // Open-addressing hash of the complete table's names (folded case): entry numbers, -1 for
    // a free slot. Written under the lock before `complete` is set.
    static constexpr int kIndexSlots = 128;
    int8_t index[kIndexSlots];
};

// The two tables of the process.
ProcessEnvTable& ClientEnvTable();
ProcessEnvTable& ServerEnvTable();

// The environment lock: guards the building of both tables. It is re-entrant for the thread
// that holds it (as the critical section it stands for), because completing a table runs the
// profile frame, whose helpers may look variables up again.
std::recursive_mutex& EnvLock();

}  // namespace tsc
