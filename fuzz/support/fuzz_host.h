// A temporary host root for the fuzz targets, prepared once per process: TSC_HOST_ROOT points
// at it, `tessel host init` has made a typical installation in it, and it is removed at exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzzhost {

inline std::string& RootPath() {
    static std::string path;
    return path;
}

inline void RemoveRoot() {
    std::error_code ec;
    if (!RootPath().empty()) std::filesystem::remove_all(RootPath(), ec);
}

// Creates the host root; with `install` runs `tessel host init` in it. Exits on failure.
inline const std::string& PrepareRoot(bool install) {
    if (!RootPath().empty()) return RootPath();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsc-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    RootPath() = tmpl;
    setenv("TSC_HOST_ROOT", tmpl.c_str(), 1);
    unsetenv("SystemDrive");
    unsetenv("HOMEDRIVE");
    unsetenv("ProgramData");
    std::atexit(RemoveRoot);
    if (install) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = ::open("/dev/null", 1);
            if (null >= 0) dup2(null, 1);
            execl(TESSEL_BIN, TESSEL_BIN, "host", "init", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "tessel host init failed\n");
            std::exit(1);
        }
    }
    return RootPath();
}

// A path below the host root.
inline std::string At(const std::string& relative) { return RootPath() + "/" + relative; }

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return out.good();
}

}  // namespace fuzzhost
