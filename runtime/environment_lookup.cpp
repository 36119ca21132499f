// Lookups in the process environment and the environment tables, expansion of %NAME%
// references, logical paths ($NAME/rest), the table dump and the environment file.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "runtime/environment_table.h"
#include "tsc_runtime.h"

extern char** environ;

namespace {

constexpr size_t kResultSize = TSC_ENV_VALUE_SIZE;
constexpr size_t kLogicalSize = 256;
constexpr size_t kMaxReferenceName = 1023;
constexpr size_t kMaxEnvFileLine = 255;

// Per-thread result buffers: a caller's pointer stays valid until its own thread calls the
// same function again, whatever other threads do meanwhile.
thread_local char t_client_result[kResultSize];
thread_local char t_server_result[kResultSize];
thread_local char t_logical[kLogicalSize];

// A variable of the process environment, found without regard to case (an exact match is
// preferred). Null when there is none.
const char* ProcessVariable(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0) return nullptr;
    const int first = std::tolower(static_cast<unsigned char>(name[0]));
    const char* other_case = nullptr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* entry = *e;
        if (std::tolower(static_cast<unsigned char>(entry[0])) != first) continue;
        if (strncasecmp(entry, name, n) != 0 || entry[n] != '=') continue;
        if (std::strncmp(entry, name, n) == 0) return entry + n + 1;
        if (other_case == nullptr) other_case = entry + n + 1;
    }
    return other_case;
}

bool IsBasic(const char* name) {
    return strcasecmp(name, "KESTRELROOT") == 0 || strcasecmp(name, "TESSEL_VERSION") == 0 ||
           strcasecmp(name, "ORBIS_GROUP_NAME") == 0;
}

char* Lookup(tsc::ProcessEnvTable& state, int server, char* result, const char* name) {
    if (!state.primed.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
        if (!state.primed.load(std::memory_order_relaxed) &&
            tsc::LoadEnvTable(&state.table, 1, server) == 0) {
            state.primed.store(true, std::memory_order_release);
        }
    }
    result[0] = '\0';
    if (name == nullptr) return nullptr;
    if (const char* value = ProcessVariable(name)) {
        size_t n = std::strlen(value);
        if (n >= kResultSize) {
            errno = E2BIG;
            return nullptr;
        }
        std::memcpy(result, value, n + 1);
        return result;
    }
    if (!IsBasic(name)) {
        std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
        tsc::LoadEnvTable(&state.table, 0, server);
    }
    return tsc_findenv(&state.table, name);
}

int Dump(tsc::ProcessEnvTable& state, char* (*lookup)(const char*)) {
    lookup("ORBIS_GROUP_NAME");
    if (lookup("ORBISCODE") == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
    const TSCEnvTable& t = state.table;
    if (t.entries != nullptr && t.capacity != 0 && t.count != 0) {
        std::printf("TSC Environments Table\n");
        std::printf("Number of Environment Variables: %d\n", t.count);
        std::printf("Table Size: %d\n", t.capacity);
        std::printf("LegacyPath: %d\n\n", t.legacy);
        std::fflush(stdout);
        for (int i = 0; i < t.count && i < t.capacity; ++i) {
            std::printf("%s=%s\n", t.entries[i].name, t.entries[i].value);
        }
        std::fflush(stdout);
        return 0;
    }
    std::printf("tsc environments table is empty\n");
    std::fflush(stdout);
    return -1;
}

// Appends text to out (capacity bytes); false when it would not fit.
bool AppendBounded(char* out, size_t capacity, size_t& length, const char* text, size_t n) {
    if (n >= capacity - length) return false;
    std::memcpy(out + length, text, n);
    length += n;
    out[length] = '\0';
    return true;
}

}  // namespace

extern "C" {

char* tsc_getenv(const char* name) {
    return Lookup(tsc::ClientEnvTable(), 0, t_client_result, name);
}

char* tsc_getenv_server(const char* name) {
    return Lookup(tsc::ServerEnvTable(), 1, t_server_result, name);
}

char* tsc_findenv(TSCEnvTable* table, const char* name) {
    if (table == nullptr || table->entries == nullptr || name == nullptr) return nullptr;
    const int count = table->count < table->capacity ? table->count : table->capacity;
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(table->entries[i].name, name) == 0) return table->entries[i].value;
    }
    return nullptr;
}

int tsc_loadenv(TSCEnvTable* table, int16_t reload) {
    if (table == nullptr) return 1;
    return tsc::LoadEnvTable(table, reload == 1 ? 1 : 0, 0);
}

void tsc_reloadenv(void) {
    std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
    tsc::ProcessEnvTable& state = tsc::ClientEnvTable();
    if (tsc::LoadEnvTable(&state.table, 1, 0) == 0) state.primed.store(true);
}

int tsc_dumpenv(void) { return Dump(tsc::ClientEnvTable(), &tsc_getenv); }

int tsc_dumpenv_server(void) { return Dump(tsc::ServerEnvTable(), &tsc_getenv_server); }

int tsc_expand_var_n(const char* input, char* output, size_t capacity) {
    if (input == nullptr || output == nullptr || capacity == 0 || *input == '\0') return 12;
    output[0] = '\0';
    size_t length = 0;
    const char* p = input;
    while (*p != '\0') {
        if (*p != '%') {
            const char* run = std::strchr(p, '%');
            size_t n = run != nullptr ? static_cast<size_t>(run - p) : std::strlen(p);
            if (!AppendBounded(output, capacity, length, p, n)) {
                output[0] = '\0';
                return 14;
            }
            p += n;
            continue;
        }
        const char* start = p + 1;
        const char* end = std::strchr(start, '%');
        size_t n = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
        p = end != nullptr ? end + 1 : start + n;
        std::string name(start, n);
        const char* value = n <= kMaxReferenceName ? tsc_getenv(name.c_str()) : nullptr;
        const char* text = value != nullptr ? value : name.c_str();
        if (!AppendBounded(output, capacity, length, text, std::strlen(text))) {
            output[0] = '\0';
            return 14;
        }
    }
    return 0;
}

int tsc_expand_var(const char* input, char* output) {
    // The interface carries no capacity: the caller vouches that output holds the result.
    return tsc_expand_var_n(input, output, SIZE_MAX);
}

char* tsc_get_logical(const char* path) {
    t_logical[0] = '\0';
    if (path == nullptr) return t_logical;
    std::string result;
    if (path[0] != '$' || std::strlen(path) < 2) {
        result = path;
    } else {
        const char* separator = std::strchr(path, '/');
        if (separator == nullptr) separator = std::strchr(path, '\\');
        std::string name =
            separator != nullptr ? std::string(path + 1, separator) : std::string(path + 1);
        if (name.size() > kLogicalSize - 1) {
            errno = ENAMETOOLONG;
            return t_logical;
        }
        const char* value = tsc_getenv(name.c_str());
        result = value != nullptr ? value : "";
        if (separator != nullptr) result += separator;
    }
    if (result.size() >= kLogicalSize) {
        errno = ENAMETOOLONG;
        return t_logical;
    }
    tsc_win_convert_path(result.c_str(), t_logical);
    return t_logical;
}

void tsc_win_putenv(void) {
    const char* base = tsc_getenv("TSCBASE");
    if (base == nullptr) return;
    const std::string file = std::string(base) + "/bin/tscenv";
    FILE* f = std::fopen(host::MapPath(file).c_str(), "re");
    if (f == nullptr) return;
    char line[kMaxEnvFileLine + 2];
    bool skipping = false;  // inside a line too long to take
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        const bool complete = n > 0 && line[n - 1] == '\n';
        if (skipping || (!complete && !std::feof(f))) {
            // A line of more than 255 characters is skipped whole, never split into pieces.
            skipping = !complete;
            continue;
        }
        if (complete) line[--n] = '\0';
        if (line[0] == '#') continue;
        char* equals = std::strchr(line, '=');
        if (equals == nullptr || equals == line) continue;
        *equals = '\0';
        const char* value = equals + 1;
        if (*value == '\0') {
            ::unsetenv(line);
        } else {
            ::setenv(line, tsc_get_logical(value), 1);
        }
    }
    std::fclose(f);
}

}  // extern "C"
