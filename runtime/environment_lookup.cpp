// Lookups in the process environment and the environment tables, expansion of %NAME%
// references, logical paths ($NAME/rest), the table dump and the environment file.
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

// Names compare without regard to case, over ASCII letters (variable names are ASCII).
inline unsigned char Fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}

// True when the first n characters of entry are name's, without regard to case.
inline bool PrefixNoCase(const char* entry, const char* name, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (Fold(entry[i]) != Fold(name[i])) return false;
    return true;
}

inline bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (Fold(*a) != Fold(*b)) return false;
        if (*a == '\0') return true;
    }
}

// A variable of the process environment, found without regard to case (an exact match is
// preferred). Null when there is none.
const char* ProcessVariable(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0) return nullptr;
    // One comparison passes over most entries: OR-ing 0x20 maps both cases of a letter to the
    // lower case (other characters may collide; the full comparison below sorts them out).
    const unsigned char key = static_cast<unsigned char>(name[0]) | 0x20;
    const char* other_case = nullptr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* entry = *e;
        if ((static_cast<unsigned char>(entry[0]) | 0x20) != key) continue;
        if (Fold(entry[0]) != Fold(name[0])) continue;
        if (!PrefixNoCase(entry + 1, name + 1, n - 1) || entry[n] != '=') continue;
        if (std::memcmp(entry, name, n) == 0) return entry + n + 1;
        if (other_case == nullptr) other_case = entry + n + 1;
    }
    return other_case;
}

bool IsBasic(const char* name) {
    return EqualNoCase(name, "KESTRELROOT") || EqualNoCase(name, "TESSEL_VERSION") ||
           EqualNoCase(name, "ORBIS_GROUP_NAME");
}

// A cheap hash of a name without regard to case: its length and three of its characters.
uint32_t HashNoCase(const char* name) {
    const size_t n = std::strlen(name);
    if (n == 0) return 0;
    return static_cast<uint32_t>(n) * 131u + Fold(name[0]) * 31u + Fold(name[n - 1]) * 7u +
           Fold(name[n / 2]);
}

// Same name: exact spelling first (the usual case), then without regard to case.
inline bool SameName(const char* entry, const char* name) {
    return std::strcmp(entry, name) == 0 || EqualNoCase(entry, name);
}

// Indexes the complete table of the process (under the lock). The first entry of a name wins,
// as in tsc_findenv.
void BuildIndex(tsc::ProcessEnvTable& state) {
    std::memset(state.index, -1, sizeof state.index);
    const TSCEnvTable& t = state.table;
    const int count = t.count < t.capacity ? t.count : t.capacity;
    for (int i = 0; i < count && i < tsc::ProcessEnvTable::kIndexSlots / 2; ++i) {
        uint32_t slot = HashNoCase(t.entries[i].name);
        for (;; ++slot) {
            int8_t& s = state.index[slot % tsc::ProcessEnvTable::kIndexSlots];
            if (s < 0) {
                s = static_cast<int8_t>(i);
                break;
            }
            if (EqualNoCase(t.entries[s].name, t.entries[i].name)) break;
        }
    }
}

char* FindIndexed(tsc::ProcessEnvTable& state, const char* name) {
    const TSCEnvTable& t = state.table;
    for (uint32_t slot = HashNoCase(name);; ++slot) {
        int8_t s = state.index[slot % tsc::ProcessEnvTable::kIndexSlots];
        if (s < 0) return nullptr;
        if (SameName(t.entries[s].name, name)) return t.entries[s].value;
    }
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
    // Completing a complete table changes nothing, so the lock is skipped once the table is
    // known to be complete (the flag is cleared under the lock by every rebuild).
    if (!IsBasic(name) && !state.complete.load(std::memory_order_acquire)) {
        std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
        if (!state.complete.load(std::memory_order_relaxed) &&
            tsc::LoadEnvTable(&state.table, 0, server) == 0 && state.table.count > 3) {
            BuildIndex(state);
            state.complete.store(true, std::memory_order_release);
        }
    }
    if (state.complete.load(std::memory_order_acquire)) return FindIndexed(state, name);
    // A table that is not complete may be being completed by another thread: read it under
    // the lock.
    std::lock_guard<std::recursive_mutex> lock(tsc::EnvLock());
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
    const unsigned char first = Fold(name[0]);
    for (int i = 0; i < count; ++i) {
        const char* entry = table->entries[i].name;
        if (Fold(entry[0]) == first && EqualNoCase(entry, name)) return table->entries[i].value;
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
    state.complete.store(false);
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
