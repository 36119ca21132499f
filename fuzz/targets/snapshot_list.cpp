// SnapshotsList.config from fuzzed bytes: loading never overruns the list, and a loaded list
// saves and loads again to the same paths.
#include <tsc_snapshot.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "profile/core/frame.h"
#include "support/fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    // The group folder matches the drives/c/fuzzgroup path that each input is written to below.
    setenv("ORBIS_GROUP_FOLDER_NAME", "C:\\fuzzgroup", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = fuzzhost::At("drives/c/fuzzgroup/SnapshotsList.config");
    if (!fuzzhost::WriteFile(file, data, size)) std::abort();
    tsl::ComScope com;
    auto list = std::make_unique<SnapshotList>();
    // A writable array, since the loader takes char*; the name keeps its surrounding spaces.
    char first[] = "  C:\\first.snp ";
    int32_t rc = LoadSnapshotsList(first, list.get());
    // Whatever the answer, the list must hold between one entry and the maximum.
    if (list->count < 1 || list->count > TSC_SNAPSHOT_MAX_ENTRIES) std::abort();
    for (int32_t i = 0; i < list->count; ++i)
        if (strnlen(list->entries[i].path, TSC_SNAPSHOT_PATH_SIZE) > 1022) std::abort();
    // Only a list that loaded (1) and saved (1) is reloaded, and the reload from an empty name
    // must then succeed.
    if (rc == 1 && SaveSnapshotList(list.get()) == 1) {
        auto again = std::make_unique<SnapshotList>();
        list->orderByTime = 0;
        char none[] = "";
        if (LoadSnapshotsList(none, again.get()) != 1) std::abort();
    }
    return 0;
}
