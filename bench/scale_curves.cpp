// Curves over the size of what the library reads: the profile operations at 10, 100, 1,000
// and 5,000 profiles, and the registry commands at 1,000 to 500,000 registry values. Each
// row gives the operation's median time, its floor (the raw work it cannot avoid, measured in
// the same run), the ratio of the two, and the growth exponent k of the operation over the
// sizes (least squares of log time over log size: 0 flat, 1 linear). The goals are checked
// at the largest size; a missed goal is printed as MISSED (the exit status stays 0: the curves
// inform, the ratio table of scripts/bench.sh judges).
//
// In-process operations run in this process, which never calls CreateTSLProfileSharedMemory
// except for the rows that say so. New-process rows spawn `tessel` against a floor process:
// this program run again with --floor, doing only the raw reads and writes. All times are CPU
// times (user + system; a child's as wait4 reports it), which a busy machine disturbs less
// than real time; waiting for the disk (fsync) counts on neither side.
//   scale_curves [--quick | --registry]  (--quick: fewer sizes and repetitions; --registry:
//                                         the registry curves alone, at every size)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tsc_profile.h"
#include "tsc_runtime.h"

extern char** environ;

namespace {

// Time is CPU time (user and system), so that a machine busy with other work does not count:
// this process's own for the operations it runs, a child's (from wait4) for a new process.
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_child_cpu = 0;  // the CPU time of the last process Spawn waited for

int g_reps = 5;

// The median over g_reps batches of the time of one call; a batch repeats a fast call until it
// lasts a few milliseconds.
double Median(const std::function<void()>& op) {
    double t0 = Now();
    op();
    double once = Now() - t0;
    int per_batch = once >= 2e-3 ? 1 : static_cast<int>(std::min(2000.0, 4e-3 / (once + 1e-9)));
    if (per_batch < 1) per_batch = 1;
    std::vector<double> times;
    for (int r = 0; r < g_reps; ++r) {
        double start = Now();
        for (int i = 0; i < per_batch; ++i) op();
        times.push_back((Now() - start) / per_batch);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs `argv` with TSC_HOST_ROOT set and output to /dev/null; false when it did not exit 0.
bool Spawn(const std::string& root, std::vector<std::string> args) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string env_root = "TSC_HOST_ROOT=" + root;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TSC_HOST_ROOT=", 14) != 0) envp.push_back(*e);
    envp.push_back(env_root.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0) {
    }
    g_child_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string g_self;
bool g_spawn_failed = false;

// The median CPU time of a new process running `args`.
double SpawnTime(const std::string& root, const std::vector<std::string>& args) {
    std::vector<double> times;
    for (int r = 0; r < g_reps; ++r) {
        if (!Spawn(root, args)) g_spawn_failed = true;
        times.push_back(g_child_cpu);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double Floor(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> full = {g_self, "--floor"};
    full.insert(full.end(), args.begin(), args.end());
    return SpawnTime(root, full);
}

// ---- the floors' raw work ----

bool ReadAll(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    fstat(fd, &st);
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    out.resize(done);
    return true;
}

// The bytes written to a temporary file beside `path`, flushed, renamed over it, the
// directory flushed: the least an atomic rewrite costs.
void SyncedRewrite(const std::string& path, const std::string& bytes) {
    std::string temp = path + ".floor.tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    fsync(fd);
    close(fd);
    rename(temp.c_str(), path.c_str());
    int dfd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// One parse of the profiles document and a walk over every profile's name and locations.
int ParseWalk(const std::string& doc_path) {
    pugi::xml_document doc;
    doc.load_file(doc_path.c_str());
    int n = 0;
    for (pugi::xml_node p : doc.document_element().children("KestrelSystemProfile")) {
        n += p.attribute("Name").value()[0] != 0;
        for (pugi::xml_node l : p.child("Locations").children("Location"))
            n += l.attribute("Value").value()[0] != 0;
    }
    return n;
}

void ParseSave(const std::string& doc_path) {
    pugi::xml_document doc;
    doc.load_file(doc_path.c_str(), pugi::parse_default | pugi::parse_declaration);
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override {
            text.append(static_cast<const char*>(data), size);
        }
    } writer;
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    SyncedRewrite(doc_path, writer.text);
}

// --floor KIND FILE...: the raw work of a new process, then exit.
int RunFloor(int argc, char** argv) {
    std::string kind = argc > 2 ? argv[2] : "";
    std::string a = argc > 3 ? argv[3] : "", b = argc > 4 ? argv[4] : "";
    std::string bytes;
    if (kind == "parse") return ParseWalk(a) >= 0 ? 0 : 1;
    if (kind == "parse-write") {
        ParseSave(a);
        return 0;
    }
    if (kind == "read") return ReadAll(a, bytes) ? 0 : 1;
    if (kind == "read-write") {
        if (!ReadAll(a, bytes)) return 1;
        SyncedRewrite(a, bytes);
        return 0;
    }
    if (kind == "read-parse") return ReadAll(a, bytes) && ParseWalk(b) >= 0 ? 0 : 1;
    return 2;
}

// --getenv: the first lookup of a table variable in a new process.
int RunGetenv() { return tsc_getenv("TSL_DATA_ROOT") != nullptr ? 0 : 1; }

// --store NAME: another process reads the profile NAME and stores it again.
int RunStore(const char* name) {
    TSLProfile p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.Name, sizeof p.Name, "%s", name);
    int rc = GetTSLProfile(&p);
    if (rc == 0) rc = SetTSLProfile(&p);
    FreeTSLProfile(&p);
    return rc == 0 ? 0 : 1;
}

// ---- host roots and documents ----

std::string MakeHostRoot() {
    char tmpl[] = "/tmp/tsc-curves-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return {};
    if (!Spawn(tmpl, {TESSEL_BIN, "host", "init"})) return {};
    return tmpl;
}

std::string ProfileXml(int i) {
    const std::string root = "C:\\Data\\P" + std::to_string(i);
    auto loc = [](const std::string& n, const std::string& v) {
        return "<Location Name=\"" + n + "\" Value=\"" + v + "\"/>";
    };
    std::string tasks;
    for (int t = 0; t < 3; ++t) {
        tasks += "<TSLTask Name=\"TSK_" + std::to_string(t) +
                 "\"><Attributes><Attribute Name=\"\\EXE\" Value=\"task" + std::to_string(t) +
                 ".exe\"/><Attribute Name=\"\\ORDER\" Value=\"" + std::to_string(t) +
                 "\"/></Attributes></TSLTask>";
    }
    return "<KestrelSystemProfile Name=\"P" + std::to_string(i) +
           "\" LastUpdate=\"100\"><Locations>" + loc("TSLDataRoot", root) +
           loc("TSLRepositoryData", root + "\\repo") +
           loc("QwirlCompressedSource", root + "\\sql") + loc("VireoDataRoot", root + "\\Vireo") +
           loc("TSLGroupFolder", root + "\\grp") + loc("TSLHistorianDataRoot", root + "\\hist") +
           loc("TSLHistoryShare", root + "\\arcs") +
           "</Locations><TSLDatabaseProperties>"
           "<TSLDatabaseProperty Name=\"MaximumPointCount\" Value=\"5000\"/>"
           "<TSLDatabaseProperty Name=\"TSLVersion\" Value=\"17.0\"/>"
           "</TSLDatabaseProperties><TSLTasks>" +
           tasks + "</TSLTasks></KestrelSystemProfile>";
}

bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

bool WriteProfiles(const std::string& doc_path, int count) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" "
        "SharedDirectory=\"\" CurrentProfile=\"P0\">";
    for (int i = 0; i < count; ++i) xml += ProfileXml(i);
    xml += "</KestrelSystemProfiles>\n";
    return WriteFile(doc_path, xml);
}

// ---- results ----

struct Row {
    Row(std::string n, std::string f) : name(std::move(n)), floor_name(std::move(f)) {}
    std::string name;
    std::string floor_name;
    std::vector<double> sizes, times, floors;
    // Goal at the largest size: ratio at most `ratio_goal` (0: none), or time at most
    // `time_goal` seconds (0: none), or time at most `growth_goal` times the smallest size's.
    double ratio_goal = 0, time_goal = 0, growth_goal = 0;
};

double Exponent(const Row& r) {
    size_t n = r.sizes.size();
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        double x = std::log(r.sizes[i]), y = std::log(std::max(r.times[i], 1e-9));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

std::string Human(double s) {
    char buf[32];
    if (s >= 1)
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    else if (s >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    return buf;
}

int g_missed = 0;

void Print(const Row& r, const char* unit) {
    std::printf("\n%s  (floor: %s)\n", r.name.c_str(), r.floor_name.c_str());
    std::printf("  %10s %12s %12s %8s\n", unit, "time", "floor", "ratio");
    for (size_t i = 0; i < r.sizes.size(); ++i) {
        std::printf("  %10.0f %12s %12s %8.2f\n", r.sizes[i], Human(r.times[i]).c_str(),
                    Human(r.floors[i]).c_str(), r.floors[i] > 0 ? r.times[i] / r.floors[i] : 0);
    }
    std::printf("  k = %.2f", Exponent(r));
    if (r.sizes.empty()) return;
    const double last = r.times.back(), ratio = r.floors.back() > 0 ? last / r.floors.back() : 0;
    bool ok = true;
    std::string goal;
    char buf[96];
    if (r.ratio_goal > 0) {
        std::snprintf(buf, sizeof buf, "ratio <= %.2f at %.0f", r.ratio_goal, r.sizes.back());
        goal = buf;
        ok = ratio <= r.ratio_goal;
    } else if (r.time_goal > 0) {
        std::snprintf(buf, sizeof buf, "<= %s at %.0f", Human(r.time_goal).c_str(), r.sizes.back());
        goal = buf;
        ok = last <= r.time_goal;
    } else if (r.growth_goal > 0) {
        std::snprintf(buf, sizeof buf, "<= %.2f x the time at %.0f (now %.2f x)", r.growth_goal,
                      r.sizes.front(), last / r.times.front());
        goal = buf;
        ok = last <= r.growth_goal * r.times.front();
    }
    if (!goal.empty()) {
        std::printf("   goal %s: %s", goal.c_str(), ok ? "ok" : "MISSED");
        if (!ok) ++g_missed;
    }
    std::printf("\n");
}

// ---- the profile curves ----

void ProfileCurves(const std::vector<int>& counts) {
    Row get{"GetTSLProfile by name, repeated, no shared memory", "stat + record copy"};
    Row get_shm{"GetTSLProfile by name, repeated, shared memory created", "stat + record copy"};
    Row list{"GetListOfTSLProfiles, repeated, no shared memory", "one parse + walk"};
    Row first{"GetTSLProfile after another process stored, no shared memory", "one parse + walk"};
    Row store{"SetTSLProfile of an existing profile", "one parse + synced save"};
    Row activate{"SetActiveTSLProfile", "one parse + synced save"};
    Row show{"new process: tessel profile show", "a process doing one parse"};
    Row plist{"new process: tessel profile list", "a process doing one parse"};
    Row pact{"new process: tessel profile activate", "a process: one parse + synced save"};
    Row genv{"new process: first tsc_getenv", "a process: read registry.reg + one parse"};
    get.time_goal = get_shm.time_goal = 20e-6;
    first.ratio_goal = show.ratio_goal = plist.ratio_goal = pact.ratio_goal = genv.ratio_goal = 1.5;

    std::string root = MakeHostRoot();
    if (root.empty()) {
        std::fprintf(stderr, "scale_curves: tessel host init failed\n");
        return;
    }
    setenv("TSC_HOST_ROOT", root.c_str(), 1);
    char path[2048];
    uint32_t length = sizeof path;
    if (GetTSLProfileFilePath(0, path, &length) != 0) return;
    const std::string doc = host::MapPath(path);
    const std::string reg = root + "/registry.reg";
    for (int count : counts) {
        if (!WriteProfiles(doc, count)) return;
        sleep(1);  // old enough to be trusted by its times alone
        std::string target = std::to_string(count / 2);
        target.insert(target.begin(), 'P');
        const double n = count;

        auto read_target = [&] {
            TSLProfile p;
            std::memset(&p, 0, sizeof p);
            std::snprintf(p.Name, sizeof p.Name, "%s", target.c_str());
            if (GetTSLProfile(&p) != 0) g_spawn_failed = true;
            FreeTSLProfile(&p);
        };
        // The floor of a repeated read: one stat and the copy of the record.
        TSLProfile model;
        std::memset(&model, 0, sizeof model);
        std::snprintf(model.Name, sizeof model.Name, "%s", target.c_str());
        GetTSLProfile(&model);
        const double stat_copy = Median([&] {
            struct stat st;
            stat(doc.c_str(), &st);
            TSLProfile copy;
            std::memcpy(&copy, &model, sizeof copy);
            copy.Tasks = static_cast<TSLTask*>(std::malloc(sizeof(TSLTask) * model.TaskCount));
            std::memcpy(copy.Tasks, model.Tasks, sizeof(TSLTask) * model.TaskCount);
            copy.DBProperties.ACL.ACLBytes = nullptr;
            copy.DBProperties.ACL.ACLLength = 0;
            FreeTSLProfile(&copy);
        });
        const double parse = Median([&] { ParseWalk(doc); });

        get.sizes.push_back(n);
        get.times.push_back(Median(read_target));
        get.floors.push_back(stat_copy);
        list.sizes.push_back(n);
        list.times.push_back(Median([&] {
            TSLProfileList l{};
            if (GetListOfTSLProfiles(&l) != 0) g_spawn_failed = true;
            FreeListOfTSLProfiles(&l);
        }));
        list.floors.push_back(parse);

        // Another process stores a profile; then this one reads. The writer is a process of
        // its own (as every real writer is), not a fork of this one: a fork would leave this
        // process's memory shared copy-on-write, and the read would pay a fault for each page
        // it writes, which no real writer causes.
        std::vector<double> after;
        for (int r = 0; r < g_reps; ++r) {
            if (!Spawn(root, {g_self, "--store", "P1"})) g_spawn_failed = true;
            double t0 = Now();
            read_target();
            after.push_back(Now() - t0);
        }
        std::sort(after.begin(), after.end());
        first.sizes.push_back(n);
        first.times.push_back(after[after.size() / 2]);
        first.floors.push_back(parse);

        const double parse_save = Median([&] { ParseSave(doc); });
        store.sizes.push_back(n);
        store.times.push_back(Median([&] {
            TSLProfile p;
            std::memcpy(&p, &model, sizeof p);
            p.ActiveRequested = 0;
            if (SetTSLProfile(&p) != 0) g_spawn_failed = true;
        }));
        store.floors.push_back(parse_save);
        int flip = 0;
        activate.sizes.push_back(n);
        activate.times.push_back(Median([&] {
            if (SetActiveTSLProfile((flip++ % 2) ? "P0" : "P1") != 0) g_spawn_failed = true;
        }));
        activate.floors.push_back(parse_save);
        SetActiveTSLProfile("P0");
        sleep(1);  // the document a second old again, as for the first rows

        if (CreateTSLProfileSharedMemory() == 0) {
            read_target();
            get_shm.sizes.push_back(n);
            get_shm.times.push_back(Median(read_target));
            get_shm.floors.push_back(stat_copy);
            CloseTSLProfileSharedMemory();
        }
        FreeTSLProfile(&model);

        const double process_parse = Floor(root, {"parse", doc});
        show.sizes.push_back(n);
        show.times.push_back(SpawnTime(root, {TESSEL_BIN, "profile", "show", target}));
        show.floors.push_back(process_parse);
        plist.sizes.push_back(n);
        plist.times.push_back(SpawnTime(root, {TESSEL_BIN, "profile", "list"}));
        plist.floors.push_back(process_parse);
        std::vector<double> acts;
        for (int r = 0; r < g_reps; ++r) {
            if (!Spawn(root, {TESSEL_BIN, "profile", "activate", (r % 2) ? "P0" : "P1"}))
                g_spawn_failed = true;
            acts.push_back(g_child_cpu);
        }
        std::sort(acts.begin(), acts.end());
        pact.sizes.push_back(n);
        pact.times.push_back(acts[acts.size() / 2]);
        pact.floors.push_back(Floor(root, {"parse-write", doc}));
        genv.sizes.push_back(n);
        genv.times.push_back(SpawnTime(root, {g_self, "--getenv"}));
        genv.floors.push_back(Floor(root, {"read-parse", reg, doc}));
    }
    std::filesystem::remove_all(root);
    for (const Row* r :
         {&get, &get_shm, &list, &first, &store, &activate, &show, &plist, &pact, &genv})
        Print(*r, "profiles");
}

// ---- the registry curves ----

void RegistryCurves(const std::vector<int>& counts) {
    Row query{"new process: tessel host reg query", "a process reading registry.reg"};
    Row set{"new process: tessel host reg set", "a process: read + synced rewrite"};
    Row import{"new process: tessel host reg import (one value)",
               "a process: read + synced rewrite"};
    Row plist{"new process: tessel profile list", "the same at the smallest size"};
    Row env{"new process: tessel env TSL_DATA_ROOT", "the same at the smallest size"};
    query.ratio_goal = 1.3;
    set.ratio_goal = 1.5;
    plist.growth_goal = env.growth_goal = 1.5;

    std::string root = MakeHostRoot();
    if (root.empty()) return;
    const std::string reg = root + "/registry.reg";
    std::string base;
    ReadAll(reg, base);
    const std::string small = root + "/one.reg";
    WriteFile(small,
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n"
              "\"Imported\"=dword:00000001\n");
    Spawn(root, {TESSEL_BIN, "profile", "list"});  // the profiles document exists
    for (int count : counts) {
        std::string text = base;
        text.reserve(base.size() + static_cast<size_t>(count) * 48);
        for (int k = 0; k * 100 < count; ++k) {
            text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scale\\Key" + std::to_string(k) + "]\n";
            for (int v = 0; v < 100 && k * 100 + v < count; ++v) {
                text += "\"Value" + std::to_string(v) + "\"=";
                if (v % 2 == 0)
                    text += "\"text value " + std::to_string(v) + "\"\n";
                else
                    text += "dword:" + std::to_string(10000000 + v) + "\n";
            }
        }
        if (!WriteFile(reg, text)) return;
        sleep(1);
        const double n = count;
        const double read = Floor(root, {"read", reg});
        const double rewrite = Floor(root, {"read-write", reg});
        query.sizes.push_back(n);
        query.times.push_back(SpawnTime(root, {TESSEL_BIN, "host", "reg", "query",
                                               "HKLM\\SOFTWARE\\Norvane\\Tessel", "Version"}));
        query.floors.push_back(read);
        std::vector<double> sets;
        for (int r = 0; r < g_reps; ++r) {
            if (!Spawn(root, {TESSEL_BIN, "host", "reg", "set", "HKLM\\SOFTWARE\\Bench", "Counter",
                              "dword", std::to_string(r + 1)}))
                g_spawn_failed = true;
            sets.push_back(g_child_cpu);
        }
        std::sort(sets.begin(), sets.end());
        set.sizes.push_back(n);
        set.times.push_back(sets[sets.size() / 2]);
        set.floors.push_back(rewrite);
        import.sizes.push_back(n);
        import.times.push_back(SpawnTime(root, {TESSEL_BIN, "host", "reg", "import", small}));
        import.floors.push_back(rewrite);
        sleep(1);
        plist.sizes.push_back(n);
        plist.times.push_back(SpawnTime(root, {TESSEL_BIN, "profile", "list"}));
        plist.floors.push_back(plist.times.front());
        env.sizes.push_back(n);
        env.times.push_back(SpawnTime(root, {TESSEL_BIN, "env", "TSL_DATA_ROOT"}));
        env.floors.push_back(env.times.front());
    }
    std::filesystem::remove_all(root);
    for (const Row* r : {&query, &set, &import, &plist, &env}) Print(*r, "values");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return RunFloor(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--getenv") == 0) return RunGetenv();
    if (argc > 2 && std::strcmp(argv[1], "--store") == 0) return RunStore(argv[2]);
    // As profile_bench: freed memory stays with the process, for both sides of each ratio.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    g_self.assign(self, static_cast<size_t>(n));
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // --registry: the registry curves alone, at every size.
    bool registry_only = argc > 1 && std::strcmp(argv[1], "--registry") == 0;
    g_reps = quick ? 3 : 5;
    std::printf("Curves (CPU time, median of %d; k = growth exponent over the sizes)\n", g_reps);
    if (!registry_only)
        ProfileCurves(quick ? std::vector<int>{10, 1000} : std::vector<int>{10, 100, 1000, 5000});
    RegistryCurves(quick ? std::vector<int>{1000, 100000}
                         : std::vector<int>{1000, 10000, 100000, 500000});
    if (g_spawn_failed) std::printf("\nscale_curves: some operation failed during the runs\n");
    std::printf("\n%d goal(s) missed\n", g_missed);
    return 0;
}
