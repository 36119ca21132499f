// Test support: complete profile records to store, and the marker of a running database
// server.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tsc_profile.h"

namespace tsctest {

// A profile record on the heap (the record is large), released with FreeTSLProfile.
struct ProfileRecord {
    ProfileRecord() : p(static_cast<TSLProfile*>(std::calloc(1, sizeof(TSLProfile)))) {}
    ~ProfileRecord() {
        FreeTSLProfile(p);
        std::free(p);
    }
    ProfileRecord(const ProfileRecord&) = delete;
    ProfileRecord& operator=(const ProfileRecord&) = delete;
    TSLProfile* operator->() const { return p; }
    TSLProfile* get() const { return p; }
    TSLProfile* p;
};

inline void SetText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::strncpy(field, text.c_str(), size - 1);
}
#define TSCTEST_SET(field, text) ::tsctest::SetText((field), sizeof(field), (text))

// A valid profile named `name` whose seven locations lie below `base` (a Windows path such
// as C:\Data\P1), with `tasks` tasks T0, T1, ... (the first one the clock task).
inline void FillProfile(TSLProfile* p, const std::string& name, const std::string& base,
                        int tasks = 2) {
    FreeTSLProfile(p);
    std::memset(p, 0, sizeof *p);
    TSCTEST_SET(p->Name, name);
    TSCTEST_SET(p->TSLDataRoot, base);
    TSCTEST_SET(p->TSLRepositoryData, base + "\\tsc\\tsh\\dat");
    TSCTEST_SET(p->QwirlCompressedSource, base + "\\sql");
    TSCTEST_SET(p->VireoDataRoot, base + "\\Vireo");
    TSCTEST_SET(p->TSLGroupFolder, base + "\\group");
    TSCTEST_SET(p->TSLHistorianDataRoot, base + "\\tsc\\tsh");
    TSCTEST_SET(p->TSLHistoryShare, base + "\\tsc\\tsh\\arcs");
    p->DBProperties.AutoStart = 1;
    p->DBProperties.MaximumPointCount = 5000;
    p->DBProperties.ProcessPrioritySwitch = 1;
    TSCTEST_SET(p->DBProperties.TSLVersion, "17.0");
    p->TaskCount = tasks;
    p->Tasks = tasks > 0 ? static_cast<TSLTask*>(std::calloc(tasks, sizeof(TSLTask))) : nullptr;
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + std::string` for an
    // overlapping copy (-Wrestrict) and the build treats warnings as errors.
    auto numbered = [](const char* prefix, int i, const char* suffix) {
        std::string text(prefix);
        text += std::to_string(i);
        text += suffix;
        return text;
    };
    for (int i = 0; i < tasks; ++i) {
        TSLTask& t = p->Tasks[i];
        TSCTEST_SET(t.Name, i == 0 ? std::string("TSK_DBCLOCK") : numbered("T", i, ""));
        TSCTEST_SET(t.Executable, numbered("C:\\bin\\task", i, ".exe"));
        TSCTEST_SET(t.CurrentDirectory, base);
        TSCTEST_SET(t.Parameters, i == 0 ? "-g group200 SNAPSHOT=\"C:\\old\\Tessel.snp\"" : "-q");
        TSCTEST_SET(t.SubSystem, "Tessel");
        t.Order = static_cast<int16_t>(10 * (i + 1));
        t.ProcessorAffinity = -1;
        t.ProcessPriority = 1;
    }
}

// The database server's marker for the default group id of `tessel host init`.
constexpr const char* kServerMarker = "Global\\Tessel_200/Database/DatabaseSharedMemory";

}  // namespace tsctest
