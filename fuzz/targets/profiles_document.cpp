// The profiles document from fuzzed bytes, through the readers and the store: the list, each
// listed profile (at most four), then storing the first profile read back and a new profile.
// A store that fails leaves the file byte for byte.
#include <tsc_profile.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "profile/core/profile_readers.h"
#include "support/profile_fuzz.h"

namespace {

struct Record {
    Record() : p(static_cast<TSLProfile*>(std::calloc(1, sizeof(TSLProfile)))) {}
    ~Record() {
        FreeTSLProfile(p);
        std::free(p);
    }
    TSLProfile* p;
};

void Set(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::strncpy(field, text.c_str(), size - 1);
}
#define SET(field, text) Set((field), sizeof(field), (text))

void Fill(TSLProfile* p) {
    const std::string base = "C:\\Data\\Fuzz";
    SET(p->Name, "FuzzNew");
    SET(p->TSLDataRoot, base);
    SET(p->TSLRepositoryData, base + "\\tsc\\tsh\\dat");
    SET(p->QwirlCompressedSource, base + "\\sql");
    SET(p->VireoDataRoot, base + "\\Vireo");
    SET(p->TSLGroupFolder, base + "\\group");
    SET(p->TSLHistorianDataRoot, base + "\\tsc\\tsh");
    SET(p->TSLHistoryShare, base + "\\tsc\\tsh\\arcs");
    p->DBProperties.MaximumPointCount = 5000;
    SET(p->DBProperties.TSLVersion, "17.0");
    p->TaskCount = 1;
    p->Tasks = static_cast<TSLTask*>(std::calloc(1, sizeof(TSLTask)));
    SET(p->Tasks[0].Name, "TSK_DBCLOCK");
    SET(p->Tasks[0].Executable, "C:\\bin\\clock.exe");
    SET(p->Tasks[0].Parameters, "-g group200");
    p->Tasks[0].ProcessorAffinity = -1;
}

// Stores the record; a failure must leave the document as it was.
void Store(TSLProfile* p) {
    const std::string before = fuzzhost::ReadFile(fuzzhost::DocFile());
    if (SetTSLProfile(p) != 0 && fuzzhost::ReadFile(fuzzhost::DocFile()) != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzhost::WriteFile(fuzzhost::DocFile(), data, size)) std::abort();
    tsl::testing::ResetActiveProfileCache();

    TSLProfileList list{};
    if (GetListOfTSLProfiles(&list) == 0) {
        if (list.Count < 0 || (list.Count > 0 && list.Entries == nullptr)) std::abort();
        if (list.ActiveIndex < -1 || list.ActiveIndex >= list.Count) std::abort();
        Record first;
        for (int32_t i = 0; i < list.Count && i < 4; ++i) {
            Record r;
            SET(r.p->Name, list.Entries[i].Name);
            if (GetTSLProfile(r.p) == 0) {
                if (r.p->TaskCount < 0 || (r.p->TaskCount > 0 && r.p->Tasks == nullptr))
                    std::abort();
                if (i == 0) std::swap(first.p, r.p);
            }
        }
        if (first.p->Name[0] != '\0') Store(first.p);
    }
    FreeListOfTSLProfiles(&list);  // also after a failure, which may leave entries
    Record fresh;
    Fill(fresh.p);
    Store(fresh.p);
    return 0;
}
