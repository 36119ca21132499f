// Environment lookups against the C library's getenv, in the same run:
//   tsc_getenv of a table variable (not in the process environment: the whole process
//   environment is searched first, then the table);
//   tsc_getenv of a process-environment variable (copied to the result buffer);
//   getenv of a set variable.
// The program initialises its own host root in a temporary directory and completes the
// table before timing. At the end it prints the ratios of the CPU times to getenv's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tsc_runtime.h"

namespace {

bool InitHost() {
    char tmpl[] = "/tmp/tsc-envbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    setenv("TSC_HOST_ROOT", tmpl, 1);
    pid_t pid = fork();
    if (pid == 0) {
        execl(TESSEL_BIN, TESSEL_BIN, "host", "init", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TscGetenvTable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tsc_getenv("TSL_REPOSITORY_DAT"));
}
BENCHMARK(BM_TscGetenvTable);

void BM_TscGetenvProcess(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tsc_getenv("TSC_BENCH_VARIABLE"));
}
BENCHMARK(BM_TscGetenvProcess);

void BM_LibcGetenv(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(getenv("TSC_BENCH_VARIABLE"));
}
BENCHMARK(BM_LibcGetenv);

// Collects the per-iteration times to print the ratio after the run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const std::string name = r.benchmark_name();
            double t = r.GetAdjustedCPUTime();
            if (name == "BM_TscGetenvTable") table_ = t;
            if (name == "BM_TscGetenvProcess") process_ = t;
            if (name == "BM_LibcGetenv") libc_ = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        if (libc_ > 0)
            std::printf("CPU-time ratio table/getenv: %.2f   process/getenv: %.2f\n",
                        table_ / libc_, process_ / libc_);
    }

  private:
    double table_ = 0, process_ = 0, libc_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (!InitHost()) {
        std::fprintf(stderr, "env_bench: tessel host init failed\n");
        return 1;
    }
    setenv("TSC_BENCH_VARIABLE", "C:\\bench\\value", 1);
    if (tsc_getenv("TSL_REPOSITORY_DAT") == nullptr) {
        std::fprintf(stderr, "env_bench: the environment table cannot be completed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    std::filesystem::remove_all(getenv("TSC_HOST_ROOT"));
    return 0;
}
