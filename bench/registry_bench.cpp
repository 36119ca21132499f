// Registry reads against the cost the cache saves, in the same run:
//   open + query + close of one value (hive unchanged, served from the cache)
//   vs parsing the whole hive file once (what every query would cost without the cache);
//   one value write (lock, re-read, rewrite, flush, rename).
// Registry scale, through new `tessel` processes (real time from start to exit): reading one
// value and setting one value with a hive of 20,000 values in 200 keys (about 1 MB), against
// the same commands with the hive of `tessel host init`.
// The program makes its own host roots with `tessel host init`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/reg_file.h"
#include "platform/registry.h"

namespace {

struct HostRoot {
    std::string path;
    explicit HostRoot(bool large = false) {
        char tmpl[] = "/tmp/tsc-regbench-XXXXXX";
        path = mkdtemp(tmpl);
        std::string cmd = "TSC_HOST_ROOT=" + path + " " + TESSEL_BIN + " host init >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::abort();
        if (large) {
            std::string text = "Windows Registry Editor Version 5.00\n";
            for (int k = 0; k < 200; ++k) {
                text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scale\\Key" + std::to_string(k) + "]\n";
                for (int v = 0; v < 100; ++v) {
                    std::string name = "\"Value" + std::to_string(v) + "\"=";
                    if (v % 3 == 0)
                        text += name + "\"some text value number " + std::to_string(v) +
                                " of key " + std::to_string(k) + "\"\n";
                    else if (v % 3 == 1)
                        text += name + "dword:0000" + std::to_string(1000 + v) + "\n";
                    else
                        text += name + "hex:00,01,02,03,04,05,06,07,08,09,0a,0b\n";
                }
            }
            std::string file = path + "/scale.reg";
            FILE* f = std::fopen(file.c_str(), "w");
            if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
            std::fclose(f);
            cmd = "TSC_HOST_ROOT=" + path + " " + TESSEL_BIN + " host reg import " + file;
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
    }
    ~HostRoot() { std::filesystem::remove_all(path); }
};

HostRoot& root() {
    static HostRoot r;
    setenv("TSC_HOST_ROOT", r.path.c_str(), 1);
    return r;
}

HostRoot& large_root() {
    static HostRoot r(true);
    return r;
}

// Runs tessel with `args` in the host root and waits for it; its output goes to /dev/null.
void run_tessel(const std::string& host_root, std::vector<std::string> args) {
    std::string env_root = "TSC_HOST_ROOT=" + host_root;
    std::vector<char*> argv, envp;
    args.insert(args.begin(), TESSEL_BIN);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TSC_HOST_ROOT=", 14) != 0) envp.push_back(*e);
    envp.push_back(env_root.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, TESSEL_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// One process reading one value.
void TesselQuery(benchmark::State& state, HostRoot& r) {
    for (auto _ : state)
        run_tessel(r.path, {"host", "reg", "query", "HKLM\\SOFTWARE\\Norvane\\Tessel", "Version"});
}
void BM_TesselQuerySmallHive(benchmark::State& state) { TesselQuery(state, root()); }
void BM_TesselQueryLargeHive(benchmark::State& state) { TesselQuery(state, large_root()); }
BENCHMARK(BM_TesselQuerySmallHive)->UseRealTime();
BENCHMARK(BM_TesselQueryLargeHive)->UseRealTime();

// One process setting one value (a new value each time, so every run rewrites the file).
void TesselSet(benchmark::State& state, HostRoot& r) {
    unsigned n = 0;
    for (auto _ : state)
        run_tessel(r.path, {"host", "reg", "set", "HKLM\\SOFTWARE\\Norvane\\Tessel", "Counter",
                            "dword", std::to_string(++n)});
}
void BM_TesselSetSmallHive(benchmark::State& state) { TesselSet(state, root()); }
void BM_TesselSetLargeHive(benchmark::State& state) { TesselSet(state, large_root()); }
BENCHMARK(BM_TesselSetSmallHive)->UseRealTime();
BENCHMARK(BM_TesselSetLargeHive)->UseRealTime();

void BM_QueryCached(benchmark::State& state) {
    root();
    for (auto _ : state) {
        HKEY k;
        char buf[64];
        DWORD cb = sizeof buf;
        host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Tessel\\17.0\\group200", 0,
                           KEY_READ, &k);
        host::RegQueryValueEx(k, "ORBIS_GROUP_NAME", nullptr, reinterpret_cast<uint8_t*>(buf), &cb);
        host::RegCloseKey(k);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_QueryCached);

void BM_ParseWholeHive(benchmark::State& state) {
    root();
    std::string text;
    host::ReadWholeFile(host::RegHivePath().c_str(), text);
    for (auto _ : state) {
        std::vector<host::regfile::Edit> edits;
        std::string error;
        host::regfile::Parse(text, "registry.reg", edits, error);
        host::regfile::Hive hive;
        for (const auto& e : edits) hive.Apply(e);
        benchmark::DoNotOptimize(hive.root().children.size());
    }
}
BENCHMARK(BM_ParseWholeHive);

void BM_SetValue(benchmark::State& state) {
    root();
    HKEY k;
    host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", KEY_WRITE, &k, nullptr);
    uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        host::RegSetValueEx(k, "n", REG_DWORD, reinterpret_cast<const uint8_t*>(&n), 4);
    }
    host::RegCloseKey(k);
}
BENCHMARK(BM_SetValue);

}  // namespace

BENCHMARK_MAIN();
