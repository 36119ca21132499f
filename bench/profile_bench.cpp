// Profile operations against the one-parse floor, in the same run, on a document of 20
// profiles with 30 tasks each:
//   GetTSLProfile by name, GetListOfTSLProfiles, GetTSLProfileInternal (the active profile's
//   locations) and the first tsc_getenv of a table variable in a fresh table, each against
//   one pugixml parse of the same file plus the walk that reads the same data;
//   SetTSLProfile of an existing profile against one parse plus one atomic save;
//   the uncontended profile lock and unlock (shared memory created) against a raw
//   process-shared robust mutex lock and unlock plus the 16-byte record write.
// The floors are pugixml's own load_file and a walk over its nodes, nothing of the library.
// A process keeps the parsed document while the file stays the same, so the repeated reads
// measured here parse nothing: what they cost is the checks (the change count, one stat of
// the file), the lock, the path lookup and the walk through the DOM.
// The program initialises its own host root in a temporary directory. Ratios are taken by
// scripts/bench.sh (make bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <string>

#include "platform/paths.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profile_readers.h"
#include "profile/core/upgrade.h"
#include "tsc_com.h"
#include "tsc_profile.h"
#include "tsc_runtime.h"

namespace {

constexpr int kProfiles = 20;
constexpr int kTasks = 30;
constexpr const char* kTarget = "Bench10";  // the profile read and stored by name

std::string g_document;  // the profiles document's host path
std::string g_active;    // the active profile's name

bool InitHost() {
    char tmpl[] = "/tmp/tsc-profbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    setenv("TSC_HOST_ROOT", tmpl, 1);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        execl(TESSEL_BIN, TESSEL_BIN, "host", "init", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <size_t N>
void Copy(char (&field)[N], const char* text) {
    size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// Stores one profile made from the initial one: its own name and data root, 30 tasks.
bool StoreBenchProfile(const TSLProfile& initial, const char* name, int index) {
    TSLProfile p;
    std::memcpy(&p, &initial, sizeof p);
    p.DBProperties.ACL.Roles = nullptr;
    p.DBProperties.ACL.RoleCount = 0;
    p.DBProperties.ACL.ACLBytes = nullptr;
    p.DBProperties.ACL.ACLLength = 0;
    std::snprintf(p.Name, sizeof p.Name, "%s", name);
    p.ActiveRequested = 0;
    if (index > 0) {
        std::string root = std::string(initial.TSLDataRoot) + "\\b" + std::to_string(index);
        Copy(p.TSLDataRoot, root.c_str());
    }
    TSLTask tasks[kTasks];
    for (int t = 0; t < kTasks; ++t) {
        tasks[t] = initial.Tasks[t % initial.TaskCount];
        std::snprintf(tasks[t].Name, sizeof tasks[t].Name, "BenchTask%02d", t);
        tasks[t].Order = static_cast<int16_t>(t);
    }
    p.Tasks = tasks;
    p.TaskCount = kTasks;
    TSLProfileStatus rc = SetTSLProfile(&p);
    if (rc != 0) std::fprintf(stderr, "profile_bench: SetTSLProfile(%s) = %d\n", name, rc);
    return rc == 0;
}

bool BuildDocument() {
    if (CreateTSLProfileSharedMemory() != 0) return false;
    TSLProfile initial{};
    initial.ActiveRequested = 1;
    if (GetTSLProfile(&initial) != 0 || initial.TaskCount == 0) return false;
    g_active = initial.Name;
    bool ok = StoreBenchProfile(initial, initial.Name, 0);
    for (int i = 1; ok && i < kProfiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Bench%02d", i);
        ok = StoreBenchProfile(initial, name, i);
    }
    FreeTSLProfile(&initial);
    char path[2048];
    uint32_t length = sizeof path;
    if (!ok || GetTSLProfileFilePath(1, path, &length) != 0) return false;
    g_document = host::MapPath(path);
    return true;
}

// ---- the floors: one parse and the walk that reads the same data ----

pugi::xml_node FindProfile(const pugi::xml_document& doc, const char* name) {
    for (pugi::xml_node p : doc.document_element().children("KestrelSystemProfile")) {
        if (strcasecmp(p.attribute("Name").value(), name) == 0) return p;
    }
    return pugi::xml_node();
}

// Every attribute below the profile element copied into a record's fields (the locations and
// properties into a location field, each task's into its task): what a full read takes.
void WalkAttributes(pugi::xml_node node, TSLProfile* out, int& task) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (std::strcmp(c.name(), "TSLTask") == 0 && task + 1 < out->TaskCount) ++task;
        char* field = task >= 0 ? out->Tasks[task].Parameters : out->TSLDataRoot;
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            size_t n = strnlen(a.value(), TSL_TASK_TEXT_SIZE - 1);
            std::memcpy(field, a.value(), n);
            field[n] = '\0';
        }
        WalkAttributes(c, out, task);
    }
}

void ReadWholeProfile(pugi::xml_node profile, TSLProfile* out) {
    Copy(out->Name, profile.attribute("Name").value());
    out->LastUpdate = profile.attribute("LastUpdate").as_int();
    int task = -1;
    WalkAttributes(profile, out, task);
}

void ReadLocations(pugi::xml_node profile, TSLProfile* out) {
    for (pugi::xml_node l : profile.child("Locations").children("Location")) {
        const char* name = l.attribute("Name").value();
        const char* value = l.attribute("Value").value();
        if (strcasecmp(name, "TSLDataRoot") == 0)
            Copy(out->TSLDataRoot, value);
        else if (strcasecmp(name, "TSLRepositoryData") == 0)
            Copy(out->TSLRepositoryData, value);
        else if (strcasecmp(name, "QwirlCompressedSource") == 0)
            Copy(out->QwirlCompressedSource, value);
        else if (strcasecmp(name, "VireoDataRoot") == 0)
            Copy(out->VireoDataRoot, value);
        else if (strcasecmp(name, "TSLGroupFolder") == 0)
            Copy(out->TSLGroupFolder, value);
        else if (strcasecmp(name, "TSLHistorianDataRoot") == 0)
            Copy(out->TSLHistorianDataRoot, value);
        else if (strcasecmp(name, "TSLHistoryShare") == 0)
            Copy(out->TSLHistoryShare, value);
    }
}

void BM_FloorReadProfile(benchmark::State& state) {
    static TSLProfile record;
    static TSLTask tasks[kTasks];
    record.Tasks = tasks;
    record.TaskCount = kTasks;
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_file(g_document.c_str());
        ReadWholeProfile(FindProfile(doc, kTarget), &record);
        benchmark::DoNotOptimize(record.Tasks[kTasks - 1].Parameters[0]);
    }
}
BENCHMARK(BM_FloorReadProfile);

void BM_GetTSLProfileByName(benchmark::State& state) {
    static TSLProfile p;
    for (auto _ : state) {
        std::memset(&p, 0, sizeof p);
        std::snprintf(p.Name, sizeof p.Name, "%s", kTarget);
        if (GetTSLProfile(&p) != 0 || p.TaskCount != kTasks) {
            state.SkipWithError("GetTSLProfile failed");
            break;
        }
        FreeTSLProfile(&p);
    }
}
BENCHMARK(BM_GetTSLProfileByName);

void BM_FloorList(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_file(g_document.c_str());
        pugi::xml_node root = doc.document_element();
        const char* current = root.attribute("CurrentProfile").value();
        auto* entries =
            static_cast<TSLProfileListEntry*>(std::calloc(kProfiles, sizeof(TSLProfileListEntry)));
        int count = 0, active = -1;
        for (pugi::xml_node p : root.children("KestrelSystemProfile")) {
            if (count == kProfiles) break;
            for (pugi::xml_node l : p.child("Locations").children("Location")) {
                if (strcasecmp(l.attribute("Name").value(), "TSLDataRoot") == 0)
                    Copy(entries[count].TSLDataRoot, l.attribute("Value").value());
            }
            Copy(entries[count].Name, p.attribute("Name").value());
            if (strcasecmp(entries[count].Name, current) == 0) active = count;
            ++count;
        }
        benchmark::DoNotOptimize(active);
        std::free(entries);
    }
}
BENCHMARK(BM_FloorList);

void BM_GetListOfTSLProfiles(benchmark::State& state) {
    for (auto _ : state) {
        TSLProfileList list{};
        if (GetListOfTSLProfiles(&list) != 0 || list.Count != kProfiles) {
            state.SkipWithError("GetListOfTSLProfiles failed");
            break;
        }
        FreeListOfTSLProfiles(&list);
    }
}
BENCHMARK(BM_GetListOfTSLProfiles);

void BM_FloorActiveLocations(benchmark::State& state) {
    static TSLProfile record;
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_file(g_document.c_str());
        const char* current = doc.document_element().attribute("CurrentProfile").value();
        ReadLocations(FindProfile(doc, current), &record);
        benchmark::DoNotOptimize(record.TSLDataRoot[0]);
    }
}
BENCHMARK(BM_FloorActiveLocations);

void BM_GetTSLProfileInternal(benchmark::State& state) {
    static TSLProfile p;
    for (auto _ : state) {
        std::memset(&p, 0, sizeof p);
        p.ActiveRequested = 1;
        if (tsl::GetTSLProfileInternal(&p) != 0) {
            state.SkipWithError("GetTSLProfileInternal failed");
            break;
        }
    }
}
BENCHMARK(BM_GetTSLProfileInternal);

// A fresh table (only the three basic entries), then the first lookup of a table variable:
// it completes the table from the active profile.
void BM_TscGetenvFirstLookup(benchmark::State& state) {
    for (auto _ : state) {
        tsc_reloadenv();
        if (tsc_getenv("TSL_DATA_ROOT") == nullptr) {
            state.SkipWithError("tsc_getenv failed");
            break;
        }
    }
}
BENCHMARK(BM_TscGetenvFirstLookup);

// The atomic save the store needs at least: a temporary file written and flushed, renamed
// over the document, the directory flushed.
void AtomicSave(const pugi::xml_document& doc, const std::string& path) {
    std::string temp = path + ".floor.tmp";
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override {
            text.append(static_cast<const char*>(data), size);
        }
    } writer;
    doc.save(writer, "\t", pugi::format_indent, pugi::encoding_utf8);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, writer.text.data(), writer.text.size()) < 0) std::abort();
    fsync(fd);
    close(fd);
    rename(temp.c_str(), path.c_str());
    int dfd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

void BM_FloorStore(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_file(g_document.c_str(), pugi::parse_default | pugi::parse_declaration);
        AtomicSave(doc, g_document);
    }
}
BENCHMARK(BM_FloorStore);

void BM_SetTSLProfileExisting(benchmark::State& state) {
    static TSLProfile p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.Name, sizeof p.Name, "%s", kTarget);
    if (GetTSLProfile(&p) != 0) {
        state.SkipWithError("GetTSLProfile failed");
        return;
    }
    p.ActiveRequested = 0;
    for (auto _ : state) {
        if (SetTSLProfile(&p) != 0) {
            state.SkipWithError("SetTSLProfile failed");
            break;
        }
    }
    FreeTSLProfile(&p);
}
BENCHMARK(BM_SetTSLProfileExisting);

// ---- the steps every framed operation takes (breakdown, no target) ----

void BM_StepDocumentPathShared(benchmark::State& state) {
    for (auto _ : state) {
        char path[2048];
        uint32_t length = sizeof path;
        GetTSLProfileFilePath(1, path, &length);
    }
}
BENCHMARK(BM_StepDocumentPathShared);

void BM_StepUpgradeCheck(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    char path[2048];
    uint32_t length = sizeof path;
    GetTSLProfileFilePath(1, path, &length);
    for (auto _ : state) benchmark::DoNotOptimize(tsl::UpgradeXMLFromV1ToV2(path));
    CoUninitialize();
}
BENCHMARK(BM_StepUpgradeCheck);

void BM_StepDomLoad(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    char path[2048];
    uint32_t length = sizeof path;
    GetTSLProfileFilePath(1, path, &length);
    for (auto _ : state) {
        tsl::Document doc;
        tsl::InitXMLDomDoc(doc);
        bool loaded = false;
        doc.load(path, &loaded);
        benchmark::DoNotOptimize(loaded);
    }
    CoUninitialize();
}
BENCHMARK(BM_StepDomLoad);

// ---- the lock ----

void BM_FloorRobustMutexRecord(benchmark::State& state) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* m = static_cast<pthread_mutex_t*>(p);
    auto* record = reinterpret_cast<volatile tsl::TSLProfileLockInfo*>(static_cast<char*>(p) + 64);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    for (auto _ : state) {
        pthread_mutex_lock(m);
        record->PreviousHolderCode = 0;
        record->HolderProcessId = pid;
        record->HolderThreadId = tid;
        record->HolderCode = tsl::kHolderGetListOfTSLProfiles;
        record->HolderProcessId = 0;
        record->HolderThreadId = 0;
        record->HolderCode = 0;
        record->PreviousHolderCode = 0;
        pthread_mutex_unlock(m);
    }
    pthread_mutex_destroy(m);
    munmap(p, 4096);
}
BENCHMARK(BM_FloorRobustMutexRecord);

void BM_ProfileLockUnlock(benchmark::State& state) {
    for (auto _ : state) {
        tsl::LockTSLProfile(tsl::kHolderGetListOfTSLProfiles);
        tsl::UnlockTSLProfile();
    }
}
BENCHMARK(BM_ProfileLockUnlock);

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process: otherwise each parse of the 700 KB document may
    // hand its pages back and fault them in again, a cost that depends on what else happens
    // to be allocated at the top of the heap rather than on the work measured (on a virtual
    // machine it can exceed the parse itself). Both sides of every ratio run under it.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (!InitHost()) {
        std::fprintf(stderr, "profile_bench: tessel host init failed\n");
        return 1;
    }
    int rc = 0;
    if (!BuildDocument()) {
        std::fprintf(stderr, "profile_bench: the document of %d profiles cannot be built\n",
                     kProfiles);
        rc = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    // TSC_BENCH_KEEP_ROOT=1 keeps the host root for a look at the document afterwards.
    if (getenv("TSC_BENCH_KEEP_ROOT") == nullptr)
        std::filesystem::remove_all(getenv("TSC_HOST_ROOT"));
    else
        std::fprintf(stderr, "profile_bench: host root %s kept\n", getenv("TSC_HOST_ROOT"));
    return rc;
}
