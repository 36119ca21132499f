// Registry reads against the cost the cache saves, in the same run:
//   open + query + close of one value (hive unchanged, served from the cache)
//   vs parsing the whole hive file once (what every query would cost without the cache);
//   one value write (lock, re-read, rewrite, flush, rename).
// The program makes its own host root with `tessel host init`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/reg_file.h"
#include "platform/registry.h"

namespace {

struct HostRoot {
    std::string path;
    HostRoot() {
        char tmpl[] = "/tmp/tsc-regbench-XXXXXX";
        path = mkdtemp(tmpl);
        setenv("TSC_HOST_ROOT", path.c_str(), 1);
        std::string cmd = std::string(TESSEL_BIN) + " host init >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    ~HostRoot() { std::filesystem::remove_all(path); }
};

HostRoot& root() {
    static HostRoot r;
    return r;
}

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
