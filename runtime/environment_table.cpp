// The environment table: three basic entries from the registry, completed with the
// directories and data files of the installation from the active profile or, without one,
// from the installation's layout (legacy, common application data, or the root).
#include "runtime/environment_table.h"

#include <pthread.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/files.h"
#include "platform/lifetime.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_readers.h"
#include "tsc_profile.h"

namespace tsc {

namespace {

constexpr int kBasicCount = 3;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char small[TSC_ENV_VALUE_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // Longer than any entry can hold; formatted whole so that Append can refuse it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Appends an entry. Never writes past the capacity. A value that does not fit in the entry's
// 1024 bytes is not stored (a shortened path would name another file): the name is then
// simply not in the table.
void Append(TSCEnvTable* table, const char* name, const std::string& value) {
    if (table->entries == nullptr || table->count >= table->capacity) return;
    if (value.size() >= TSC_ENV_VALUE_SIZE) return;
    TSCEnvEntry& e = table->entries[table->count];
    std::snprintf(e.name, sizeof e.name, "%s", name);
    std::memcpy(e.value, value.c_str(), value.size() + 1);
    ++table->count;
}

std::string Location(const char (&field)[TSL_PROFILE_LOCATION_SIZE]) {
    return std::string(field, strnlen(field, sizeof field));
}

bool IsDirectory(const std::string& path) {
    DWORD attributes = host::GetFileAttributes(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory with its missing parents; the result is not examined.
void MakeDirectory(const std::string& path) {
    if (!path.empty() && !IsDirectory(path)) host::SHCreateDirectoryEx(path.c_str());
}

// The short (8.3) form, or the long form when there is none that fits.
std::string ShortForm(const std::string& path) {
    std::string s = host::GetShortPathName(path);
    return s.empty() || s.size() >= TSC_ENV_VALUE_SIZE ? path : s;
}

std::string ShellFolder(int32_t (*get)(uint32_t*, char*)) {
    char buffer[259] = {0};
    uint32_t size = sizeof buffer;
    return get(&size, buffer) == 0 ? std::string(buffer) : std::string();
}

// The active profile, read and with its directories in place.
bool ReadActiveProfile(TSLProfile* profile) {
    std::memset(profile, 0, sizeof *profile);
    profile->ActiveRequested = 1;
    if (tsl::GetTSLProfileInternal(profile) != 0) return false;
    return CreateAllDirectoriesForTSLProfile(profile) == 0;
}

enum class Layout { kProfile, kLegacy, kRoot, kCommon };

// What the entries after the basic ones are made of: the layout, the installation's roots and
// folders, and the active profile's locations. Each step appends its run of entries in the
// table's order.
class VarTableFiller {
  public:
    VarTableFiller(TSCEnvTable* table, const TSLProfile& p, bool have_profile, int legacy,
                   const char* root, const char* group)
        : table_(table), p_(p), R(root), G(group) {
        char drive[32];
        tsl::GetSystemDriveName(drive);
        on_system_drive_ = strncasecmp(R.c_str(), drive, std::strlen(drive)) == 0;
        layout_ = have_profile       ? Layout::kProfile
                  : legacy == 1      ? Layout::kLegacy
                  : on_system_drive_ ? Layout::kCommon
                                     : Layout::kRoot;
        C = ShellFolder(&TSCGetCommonAppDataPath);
        U = ShellFolder(&TSCGetUserAppDataPath);
        char buffer[1023] = {0};
        uint32_t length = sizeof buffer;
        K = tsl::GetNorvaneRootDirectory32Bit(buffer, &length) == 0 ? std::string(buffer) : R;
        D = Location(p.TSLDataRoot);
        H = Location(p.TSLHistorianDataRoot);
        r = R.c_str();
        g = G.c_str();
        c = C.c_str();
        u = U.c_str();
        d = D.c_str();
        h = H.c_str();
    }

    // The database's folders and data files.
    void AppendDatabaseEntries();
    // The interface server's folders.
    void AppendVireoEntries();
    // The data roots, the repository and the log folders.
    void AppendDataRootEntries();
    // The user's folders.
    void AppendUserEntries();

  private:
    // One value per layout; legacy and root share a cell unless given apart.
    std::string pick(const std::string& in_profile, const std::string& in_legacy,
                     const std::string& in_root, const std::string& in_common) const {
        switch (layout_) {
            case Layout::kProfile:
                return in_profile;
            case Layout::kLegacy:
                return in_legacy;
            case Layout::kRoot:
                return in_root;
            case Layout::kCommon:
                break;
        }
        return in_common;
    }
    void Append(const char* name, const std::string& value) { tsc::Append(table_, name, value); }
    // An entry whose directory the profile layout makes.
    void made(const char* name, const std::string& value) {
        Append(name, value);
        if (layout_ == Layout::kProfile) MakeDirectory(value);
    }
    // The user name, fetched only by the layouts whose templates use it.
    const char* N() {
        if (!have_user_) {
            user_ = host::GetUserName().substr(0, 127);
            have_user_ = true;
        }
        return user_.c_str();
    }

    TSCEnvTable* table_;
    const TSLProfile& p_;
    Layout layout_ = Layout::kRoot;
    bool on_system_drive_ = false;
    std::string user_;
    bool have_user_ = false;
    // Root, group, common and user application data, 32-bit root, data and historian roots.
    const std::string R, G;
    std::string C, U, K, D, H;
    const char* r = nullptr;
    const char* g = nullptr;
    const char* c = nullptr;
    const char* u = nullptr;
    const char* d = nullptr;
    const char* h = nullptr;
};

void VarTableFiller::AppendDatabaseEntries() {
    const TSLProfile& p = p_;
    Append("ORBIS", Format("%sTessel\\tsdb", r));
    {
        std::string l = Format("%sTessel\\tsdb\\%s", r, g);
        Append("ORBIS_GROUP_FOLDER_NAME", pick(Location(p.TSLGroupFolder), l, l,
                                               Format("%s\\Norvane\\Tessel\\tsdb\\%s", c, g)));
    }
    Append("ORBISCODE", Format("%sTessel\\tsdb\\code", r));
    Append("ORBISCOM", Format("%sTessel\\tsdb\\commands", r));
    Append("ORBISETC", Format("%sTessel\\tsdb\\etc", r));
    {
        std::string l = Format("%sTessel\\tsdb\\temp", r);
        made("ORBISTEMP",
             pick(Format("%s\\tsdb\\temp", d), l, l, Format("%s\\Norvane\\Tessel\\tsdb\\temp", c)));
    }
    Append("tsh", Format("%sTessel\\tsc\\tsh", r));
    Append("TESSEL_BASE", Format("%sTessel", r));
    Append("TESSEL_HELP", Format("%s\\TSLAdmin\\bin", r));
    Append("tsc", Format("%sTessel\\tsc", r));
    Append("TSCBASE", Format("%sTessel\\tsc", r));
    {
        std::string l = Format("%sTessel\\tsdb\\%s\\sql", r, g);
        Append("COMPRESS_SOURCE", pick(Location(p.QwirlCompressedSource), l, l,
                                       Format("%s\\Norvane\\Tessel\\tsdb\\%s\\sql", c, g)));
    }
    for (const auto& [name, file] :
         {std::pair{"ORBISLINKS", "links.dat"}, std::pair{"ORBISDATABASES", "databases.dat"},
          std::pair{"ORBISTABLEQUERY", "table_query.dat"}}) {
        std::string l = Format("%sTessel\\tsdb\\sql\\%s", r, file);
        Append(name, pick(Format("%s\\tsdb\\sql\\%s", d, file), l, l,
                          Format("%s\\Norvane\\Tessel\\tsdb\\sql\\%s", c, file)));
    }
}

void VarTableFiller::AppendVireoEntries() {
    const std::string vireo_root = Format("%s\\Vireo", K.c_str());
    const std::string vireo_data =
        layout_ == Layout::kProfile ? Location(p_.VireoDataRoot) : vireo_root;
    const std::string vireo_data_q = ShortForm(vireo_data);
    const std::string vireo_root_q = ShortForm(vireo_root);
    const char* v19 = vireo_data.c_str();
    const char* v20 = vireo_data_q.c_str();
    const char* v21 = vireo_root.c_str();
    const char* v22 = vireo_root_q.c_str();
    Append("VIREODATAROOT", vireo_data);
    Append("VIREODATAROOTQ", vireo_data_q);
    Append("VIREOROOT", vireo_root);
    Append("VIREOROOTQ", vireo_root_q);
    Append("VIREOCODEDATA", Format("%s\\code", v20));
    Append("VIREOCODE", Format("%s\\code", v22));
    Append("VIREOIODATA", Format("%s\\io", v20));
    Append("VIREOCOM", Format("%s\\Commands", v20));
    Append("VIREODEF", Format("%s\\etc", v19));
    Append("VIREOETC", Format("%s\\etc", v19));
    Append("VIREOINC", Format("%s\\include", v21));
    Append("VIREOIO", Format("%s\\io", v21));
    Append("VIREOLIB", Format("%s\\lib", v21));
    Append("VIREOLOG", Format("%s\\log", v21));
    Append("VIREOMGMT", Format("%s\\management", v19));
    Append("tse", Format("%sTessel\\tsc\\tse", r));
}

void VarTableFiller::AppendDataRootEntries() {
    const TSLProfile& p = p_;
    {
        std::string l = Format("%sTessel", r);
        Append("TSL_DATA_ROOT", pick(D, l, l, Format("%s\\Norvane\\Tessel", c)));
    }
    {
        std::string l = Format("%sTessel\\tsc\\tsh", r);
        Append("TSL_HISTORIAN_DATA_ROOT",
               pick(H, l, l, Format("%s\\Norvane\\Tessel\\tsc\\tsh", c)));
    }
    {
        std::string l = Format("%sTessel\\tsc\\tsh\\arcs", r);
        made("TSL_REPOSITORY_PATH", pick(Location(p.TSLHistoryShare), l, l,
                                         Format("%s\\Norvane\\Tessel\\tsc\\tsh\\arcs", c)));
    }
    {
        std::string l = Format("%sTessel\\tsc\\tsh\\dat", r);
        Append("TSL_REPOSITORY_DAT", pick(Location(p.TSLRepositoryData), l, l,
                                          Format("%s\\Norvane\\Tessel\\tsc\\tsh\\dat", c)));
    }
    {
        std::string l = Format("%sTessel\\tsc\\tsh\\backups", r);
        made("TSL_REPOSITORY_BACKUP", pick(Format("%s\\backups", h), l, l,
                                           Format("%s\\Norvane\\Tessel\\tsc\\tsh\\backups", c)));
    }
    made("TSL_LOGS_PATH",
         pick(Format("%s\\TSLDiagnosticLogs", d), Format("%sTessel\\tsdb\\%s\\logs", r, g),
              Format("%sTessel\\TSLDiagnosticLogs", r),
              Format("%s\\Norvane\\DiagnosticLogs\\Tessel", c)));
    made("QWIRL_LOGS_PATH", pick(Format("%s\\TSLDiagnosticLogs\\TSLQWIRL", d),
                                 Format("%sTessel\\tsdb\\code\\logs\\TSLQWIRL", r),
                                 Format("%sTessel\\TSLDiagnosticLogs\\TSLQWIRL", r),
                                 Format("%s\\Norvane\\DiagnosticLogs\\Tessel\\TSLQWIRL", c)));
    {
        std::string l = Format("%sTessel\\tsdb\\sql", r);
        made("QWIRL_SQL_PATH",
             pick(Format("%s\\tsdb\\sql", d), l, l, Format("%s\\Norvane\\Tessel\\tsdb\\sql", c)));
    }
}

void VarTableFiller::AppendUserEntries() {
    switch (layout_) {
        case Layout::kProfile:
            made("TSL_USER_SNP_RLD", Format("%s\\users\\%s\\database", d, N()));
            made("TSL_USER_PREFERENCE", Format("%s\\users\\%s\\preference", d, N()));
            break;
        case Layout::kLegacy:
            Append("TSL_USER_SNP_RLD", Format("%sTessel\\tsdb\\%s", r, g));
            // The LegacyPath flag plays no part here: only the drive of the root does.
            Append("TSL_USER_PREFERENCE", on_system_drive_
                                              ? Format("%s\\Norvane\\Tessel\\tsdb\\preference", u)
                                              : Format("%sTessel\\users\\%s\\preference", r, N()));
            break;
        case Layout::kRoot:
            Append("TSL_USER_SNP_RLD", Format("%sTessel\\users\\%s\\database", r, N()));
            Append("TSL_USER_PREFERENCE", Format("%sTessel\\users\\%s\\preference", r, N()));
            break;
        case Layout::kCommon:
            Append("TSL_USER_SNP_RLD", Format("%s\\Norvane\\Tessel\\tsdb\\database", u));
            Append("TSL_USER_PREFERENCE", Format("%s\\Norvane\\Tessel\\tsdb\\preference", u));
            break;
    }
}

}  // namespace

void FillUpVarTable(TSCEnvTable* table, int legacy, const char* root, const char* version,
                    const char* group) {
    (void)version;
    static TSLProfile empty_profile;  // zero-filled: the locations outside the profile layout
    TSLProfile profile{};
    const bool have_profile = ReadActiveProfile(&profile);
    {
        VarTableFiller filler(table, have_profile ? profile : empty_profile, have_profile, legacy,
                              root, group);
        filler.AppendDatabaseEntries();
        filler.AppendVireoEntries();
        filler.AppendDataRootEntries();
        filler.AppendUserEntries();
    }
    if (have_profile) FreeTSLProfile(&profile);

    if (table->count >= table->capacity) {
        std::printf("FillUpVarTable: Exceeded limit on environment variable table.\n");
        std::fflush(stdout);
        std::exit(-1);
    }
}

int LoadEnvTable(TSCEnvTable* table, int reload, int server) {
    if (table == nullptr) return 1;
    // One look at the registry file for the whole load, not one per value.
    host::RegReadScope registry;
    if (reload == 1 || table->entries == nullptr || table->count == 0) {
        table->count = 0;
        if (table->entries != nullptr && table->capacity == TSC_ENV_TABLE_SIZE) {
            // The same array is cleared and refilled rather than freed: a value pointer handed
            // out before the rebuild then reads the row's new value (or an empty one while
            // it is being rebuilt), never freed memory.
            std::memset(table->entries, 0, TSC_ENV_TABLE_SIZE * sizeof(TSCEnvEntry));
        } else {
            std::free(table->entries);
            table->entries =
                static_cast<TSCEnvEntry*>(std::calloc(TSC_ENV_TABLE_SIZE, sizeof(TSCEnvEntry)));
        }
        table->capacity = TSC_ENV_TABLE_SIZE;
        if (table->entries == nullptr) {
            table->capacity = 0;
            return 1;
        }
        char root[TSC_ENV_VALUE_SIZE] = {0};
        uint32_t length = sizeof root;
        int rc = server != 0 ? tsl::GetNorvaneRootDirectory(root, &length)
                             : tsl::GetNorvaneRootDirectoryDefault(root, &length);
        if (rc != 0) return 1;
        size_t n = strnlen(root, sizeof root);
        if (n == 0 || root[n - 1] != '\\') {
            // A root that leaves no room for its closing backslash is refused, not cut.
            if (n + 1 >= sizeof root) return 1;
            root[n++] = '\\';
            root[n] = '\0';
        }
        std::string version, group;
        if (tsl::VersionAndGroup(version, group) != 0) {
            version = "17.0";
            group = "group200";
        }
        Append(table, "KESTRELROOT", root);
        Append(table, "TESSEL_VERSION", version);
        Append(table, "ORBIS_GROUP_NAME", group);
        if (reload == 1) return 0;
    }
    if (table->entries == nullptr || table->count < kBasicCount) return 1;
    if (table->count > kBasicCount) return 0;
    table->legacy = tsl::ReadLegacyPath(table->entries[1].value, table->entries[2].value);
    FillUpVarTable(table, table->legacy, table->entries[0].value, table->entries[1].value,
                   table->entries[2].value);
    return 0;
}

namespace {

// Trivially destructible: the tables stay usable until the process ends. Their entries are
// freed only when the library is unloaded by dlclose.
ProcessEnvTable g_client_table;
ProcessEnvTable g_server_table;

void FreeTablesAtUnload() {
    for (ProcessEnvTable* t : {&g_client_table, &g_server_table}) {
        std::free(t->table.entries);
        t->table.entries = nullptr;
    }
}

ProcessEnvTable& Registered(ProcessEnvTable& table) {
    static const bool registered = (host::AtUnload(FreeTablesAtUnload), true);
    (void)registered;
    return table;
}

}  // namespace

ProcessEnvTable& ClientEnvTable() { return Registered(g_client_table); }

ProcessEnvTable& ServerEnvTable() { return Registered(g_server_table); }

// Constructed when the library is loaded (namespace-scope object with static storage), before
// any caller can look a variable up.
namespace {
std::recursive_mutex g_env_lock;

// A child forked while another thread of its parent held the lock would find it held by a
// thread that does not exist in the child and wait for it for good. The child gets a fresh
// lock instead, and tables that may have been half-built when the parent forked are built
// again (their storage is let go of, never freed: it may be in any state).
void EnvLockAfterFork() {
    if (g_env_lock.try_lock()) {
        g_env_lock.unlock();
        return;
    }
    new (&g_env_lock) std::recursive_mutex();
    for (ProcessEnvTable* t : {&g_client_table, &g_server_table}) {
        t->complete.store(false);
        t->primed.store(false);
        t->table = TSCEnvTable{};
    }
}

[[maybe_unused]] const bool g_env_lock_fork_handler =
    (pthread_atfork(nullptr, nullptr, EnvLockAfterFork), true);
}  // namespace

std::recursive_mutex& EnvLock() { return g_env_lock; }

}  // namespace tsc
