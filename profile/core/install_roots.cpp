/*
 * Finds where the installation and its data live, and which version and group it is. Registry
 * values under the Setup and product keys give the installation root, version and group. The task
 * service's executable gives the server's bitness, which picks the Setup value variant and the
 * registry view. GetTSLDataRootDirectory combines these with the system drive and the common
 * application data folder into the data root. The bitness is cached once known; version and group,
 * and the data root, are cached only for the registry generation and environment they were read
 * under, guarded by g_known_mutex and freed at unload.
 */
#include "profile/core/install_roots.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/dom.h"
#include "platform/files.h"
#include "platform/lifetime.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/text_out.h"
#include "profile/core/profile_dom.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profile_log.h"

namespace tsl {
namespace {

constexpr const char* kSetupKey = "SOFTWARE\\Norvane\\Setup";
constexpr const char* kSetupKey32 = "SOFTWARE\\Wow6432Node\\Norvane\\Setup";
constexpr const char* kProductKey = "SOFTWARE\\Norvane\\Tessel";

// Server bitness once found: -1 until an executable could be read, then 0 or 1 for the rest of the
// process unless ResetServerBitnessForTesting clears it.
std::atomic<int> g_server_bitness{-1};

using RegKey = host::ScopedKey;

// One root variant: open the key; the first value must be usable (at least one character
// and a terminator, below the capacity) and loses one trailing backslash; the second value
// is tried only when the first cannot be read, and is taken as it stands.
int ReadRootVariant(const char* key_path, const char* first, const char* second, char* buffer,
                    uint32_t* length) {
    // Returns -1 for missing pointers, 1 when the key cannot be opened, 0 with *length set on
    // success, and -1 when a value read is unusable; *length changes only on success.
    if (buffer == nullptr || length == nullptr) return -1;
    RegKey key;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key.key) != ERROR_SUCCESS) {
        return 1;
    }
    DWORD capacity = *length;
    DWORD type = 0;
    DWORD cb = capacity;
    LONG rc = host::RegQueryValueEx(key.key, first, &type, reinterpret_cast<uint8_t*>(buffer), &cb);
    if (rc == ERROR_SUCCESS) {
        // cb counts bytes with the stored terminator, so 2 means at least one character, and it
        // must stay below capacity so buffer[cb] can be written; a first value that reads but
        // fails this gives -1 without trying the second.
        if (cb >= 2 && cb < capacity) {
            buffer[cb] = '\0';
            size_t n = strnlen(buffer, cb);
            if (n > 0 && buffer[n - 1] == '\\') buffer[--n] = '\0';
            *length = static_cast<uint32_t>(n);
            return 0;
        }
        return -1;
    }
    // The failed read may have changed cb, so the full capacity is offered again; here an empty
    // value (cb of 0 or 1) is accepted.
    cb = capacity;
    rc = host::RegQueryValueEx(key.key, second, &type, reinterpret_cast<uint8_t*>(buffer), &cb);
    if (rc == ERROR_SUCCESS && cb < capacity) {
        buffer[cb] = '\0';
        *length = static_cast<uint32_t>(strnlen(buffer, cb));
        return 0;
    }
    return -1;
}

// A text value of at most `capacity` bytes (terminator included).
bool ReadString(HKEY key, const char* name, DWORD capacity, std::string& out) {
    return host::RegReadText(key, name, capacity, out) == ERROR_SUCCESS;
}

// Machine type of an executable: 0 for a 32-bit one, 1 for a 64-bit one, -1 when the file
// cannot be read. Both the PE header (offset at byte 60, machine 0x14C = 32-bit) and the ELF
// header (class 1 = 32-bit, 2 = 64-bit) are understood.
int ExecutableBitness(const std::string& windows_path) {
    // The path is first mapped to the host's file-system form; only the first 64 bytes are read
    // for the format check.
    int fd = ::open(host::MapPath(windows_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char head[64];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    int result = -1;
    // ELF: any class other than 1 counts as 64-bit.
    if (n >= 5 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        result = head[4] == 1 ? 0 : 1;
    } else if (n == static_cast<ssize_t>(sizeof head)) {
        int32_t offset;
        std::memcpy(&offset, head + 60, sizeof offset);
        uint16_t machine = 0;
        if (offset >= 0 && ::pread(fd, &machine, sizeof machine, static_cast<off_t>(offset) + 4) ==
                               static_cast<ssize_t>(sizeof machine)) {
            result = machine == 332 ? 0 : 1;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

// The next GetTSLServerBitness call reads the service's executable again.
void ResetServerBitnessForTesting() { g_server_bitness.store(-1); }

namespace {
// The last answer of VersionAndGroup, for the version of the registry it was read from: the
// readers ask for it several times in every operation.
struct KnownVersionAndGroup {
    // The generation of host::RegGeneration the pair was read under; only nonzero generations are
    // ever stored.
    uint64_t generation = 0;  // 0: none
    std::string version, group;
};
std::mutex g_known_mutex;
// Never destroyed at exit (exit handlers may still ask); freed when the library is unloaded.
KnownVersionAndGroup* g_known = new KnownVersionAndGroup();
}  // namespace

TSLProfileStatus VersionAndGroup(std::string& version, std::string& group) {
    // A generation of 0 turns the cache off for this call: nothing is looked up or kept.
    const uint64_t generation = host::RegGeneration();
    if (generation != 0) {
        std::lock_guard<std::mutex> guard(g_known_mutex);
        if (g_known != nullptr && g_known->generation == generation) {
            version = g_known->version;
            group = g_known->group;
            return 0;
        }
    }
    // 32-byte buffers: a version or group of 32 characters or more makes the reader fail with
    // -2256.
    char v[32] = {0};
    char g[32] = {0};
    TSLProfileStatus rc = GetTSLProfileTSLVersionAndGroupName(v, sizeof v, g, sizeof g);
    if (rc == 0) {
        version = v;
        group = g;
        // Kept only when the registry read is the one numbered before it.
        if (generation != 0 && host::RegGeneration() == generation) {
            std::lock_guard<std::mutex> guard(g_known_mutex);
            if (g_known != nullptr) {
                g_known->generation = generation;
                g_known->version = version;
                g_known->group = group;
            }
        }
    }
    return rc;
}

int GetNorvaneRootDirectory32Bit(char* buffer, uint32_t* length) {
    return ReadRootVariant(kSetupKey32, "KESTRELROOT", "KESTRELROOTDir", buffer, length);
}

int GetNorvaneRootDirectory64Bit(char* buffer, uint32_t* length) {
    return ReadRootVariant(kSetupKey32, "KESTRELROOT64", "KESTRELROOTDir64", buffer, length);
}

int GetNorvaneRootDirectoryDefault(char* buffer, uint32_t* length) {
    return ReadRootVariant(kSetupKey, "KESTRELROOT64", "KESTRELROOTDir64", buffer, length);
}

int GetNorvaneRootDirectory(char* buffer, uint32_t* length) {
    // An unknown bitness (-1) uses the default variant.
    switch (GetTSLServerBitness()) {
        case 0:
            return GetNorvaneRootDirectory32Bit(buffer, length);
        case 1:
            return GetNorvaneRootDirectory64Bit(buffer, length);
        default:
            return GetNorvaneRootDirectoryDefault(buffer, length);
    }
}

void GetSystemDriveName(char* buffer) {
    // An empty variable counts as unset; at most 31 characters are copied, so the 32-byte buffer
    // keeps its terminator.
    for (const char* name : {"SystemDrive", "HOMEDRIVE"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            std::snprintf(buffer, 32, "%.31s", v);
            return;
        }
    }
    std::snprintf(buffer, 32, "C:");
}

namespace {
// The last data root found without the legacy flag, with everything it came from: the
// version of the registry, the server's bitness and the environment it read. Guarded by
// g_known_mutex; freed with g_known.
struct KnownDataRoot {
    uint64_t generation = 0;  // 0: none
    // Entries with bitness -1 are never stored, since lookups and stores both require a known
    // bitness.
    int bitness = -1;
    std::string program_data, system_drive, home_drive;
    std::string path;
};
KnownDataRoot* g_known_root = new KnownDataRoot();
// Both kept answers go when the library is unloaded.
void FreeKnownAtUnload() {
    std::lock_guard<std::mutex> guard(g_known_mutex);
    delete g_known;
    g_known = nullptr;
    delete g_known_root;
    g_known_root = nullptr;
}
// Registers the unload hook during static initialisation; the flag itself is never read.
const bool g_known_freed_at_unload = (host::AtUnload(FreeKnownAtUnload), true);

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Everything the data root depends on besides the registry values themselves; getting the bitness
// may itself read the registry on first use.
KnownDataRoot DataRootKey() {
    KnownDataRoot key;
    key.generation = host::RegGeneration();
    key.bitness = GetTSLServerBitness();
    key.program_data = EnvText("ProgramData");
    key.system_drive = EnvText("SystemDrive");
    key.home_drive = EnvText("HOMEDRIVE");
    return key;
}

bool SameSource(const KnownDataRoot& a, const KnownDataRoot& b) {
    return a.generation == b.generation && a.bitness == b.bitness &&
           a.program_data == b.program_data && a.system_drive == b.system_drive &&
           a.home_drive == b.home_drive;
}
}  // namespace

TSLProfileStatus GetTSLDataRootDirectory(int consultLegacy, char* buffer, uint32_t* length) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (buffer == nullptr || length == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    // Without the legacy flag the answer is kept for the registry version and environment it
    // came from: an operation that asks again neither reads the registry nor looks at the
    // common application data directory again.
    KnownDataRoot key;
    // With consultLegacy 1 the cache is neither read nor filled, since the legacy flag is not part
    // of the key.
    if (consultLegacy != 1) {
        key = DataRootKey();
        std::string known;
        if (key.generation != 0 && key.bitness != -1) {
            std::lock_guard<std::mutex> guard(g_known_mutex);
            if (g_known_root != nullptr && SameSource(*g_known_root, key))
                known = g_known_root->path;
        }
        // A stored path always ends in a fixed suffix and so is never empty; empty here means no
        // usable entry.
        if (!known.empty()) {
            if (!host::CopyOut(known, buffer, length)) {
                TSL_LOG(1, 6, "buffer too small", static_cast<int>(known.size()));
                // 14 means the caller's capacity is too small for the path; the needed length is
                // logged.
                return 14;
            }
            TSL_LOG(2, 7, "END", 0);
            return 0;
        }
    }
    char root[2048] = {0};
    uint32_t root_len = sizeof root;
    // Failures of the root lookup (1 or -1) are returned as they are.
    int rc = GetNorvaneRootDirectory(root, &root_len);
    if (rc != 0) {
        TSL_LOG(1, 3, "GetNorvaneRootDirectory failed", rc);
        return rc;
    }
    std::string version, group;
    rc = VersionAndGroup(version, group);
    if (rc != 0) {
        TSL_LOG(1, 4, "GetTSLProfileTSLVersionAndGroupName failed", rc);
        return rc;
    }
    // Without the flag legacy is 0; with it, ReadLegacyPath gives 1 when the flag is missing, so
    // the root-based path is then taken.
    int legacy = consultLegacy == 1 ? ReadLegacyPath(version.c_str(), group.c_str()) : 0;
    char drive[32];
    GetSystemDriveName(drive);
    std::string path;
    size_t drive_len = std::strlen(drive);
    // The compare is case-insensitive and covers only the drive's length: with drive C: a root
    // c:\Apps goes under the common application data folder, while D:\Apps gives the root plus the
    // fixed suffix.
    if (legacy == 0 && strncasecmp(root, drive, drive_len) == 0) {
        char common[2048] = {0};
        // One byte below the zeroed buffer's size, so the text stays terminated.
        uint32_t size = 2047;
        int c = TSCGetCommonAppDataPath(&size, common);
        if (c != 0) {
            TSL_LOG(1, 5, "TSCGetCommonAppDataPath failed", c);
            return c;
        }
        path = std::string(common) + "\\Norvane\\Tessel";
    } else {
        path = std::string(root) + "\\Tessel";
    }
    // Kept only when the registry read is the one numbered before it.
    if (consultLegacy != 1 && key.generation != 0 && key.bitness != -1 &&
        SameSource(DataRootKey(), key)) {
        // DataRootKey is taken again: if the bitness or environment moved during the computation
        // too, the path is returned but not kept.
        std::lock_guard<std::mutex> guard(g_known_mutex);
        if (g_known_root != nullptr) {
            key.path = path;
            *g_known_root = std::move(key);
        }
    }
    if (!host::CopyOut(path, buffer, length)) {
        TSL_LOG(1, 6, "buffer too small", static_cast<int>(path.size()));
        return 14;
    }
    TSL_LOG(2, 7, "END", 0);
    return 0;
}

TSLProfileStatus GetNorvaneVireoRootDirectory(char* buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) {
        TSL_LOG(1, 1, "Invalid pointers", 0);
        return -2000;
    }
    // Cleared first, so a failed call leaves an empty string where there is room.
    if (*length > 0) buffer[0] = '\0';
    char root[2048] = {0};
    uint32_t root_len = sizeof root;
    // Always the 32-bit Setup variant, whatever the server's bitness.
    int rc = GetNorvaneRootDirectory32Bit(root, &root_len);
    if (rc != 0) {
        TSL_LOG(1, 2, "GetNorvaneRootDirectory32Bit failed", rc);
        return rc;
    }
    std::string path = std::string(root) + "\\Vireo";
    if (!host::CopyOut(path, buffer, length)) {
        TSL_LOG(1, 3, "buffer too small", static_cast<int>(path.size()));
        return 14;
    }
    return 0;
}

BOOL IsWow64() {
    ProfileLockGuard lock(kHolderIsWow64);
    return 0;
}

BOOL DisableWow64Redirection(void** oldValue) {
    ProfileLockGuard lock(kHolderDisableWow64Redirection);
    if (oldValue != nullptr) *oldValue = nullptr;
    return 0;
}

BOOL RevertWow64Redirection(void*) {
    ProfileLockGuard lock(kHolderRevertWow64Redirection);
    return 0;
}

void LookupGroupName(const char* version, std::string& out) {
    // out stays empty when the version key, its subkey count or an enumeration step fails; the
    // fallback group comes only when every subkey was looked at without a group value.
    out.clear();
    RegKey key;
    std::string path = std::string(kProductKey) + "\\" + (version ? version : "");
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.key) !=
        ERROR_SUCCESS) {
        return;
    }
    DWORD subkeys = 0;
    if (host::RegQueryInfoKey(key.key, &subkeys, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
        return;
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        char name[1024];
        // Reset each round, since the enumeration overwrites it with the name's length.
        DWORD cch = sizeof name;
        if (host::RegEnumKeyEx(key.key, i, name, &cch) != ERROR_SUCCESS) return;
        // These two subkeys are passed over; the first other subkey with a readable group value
        // wins, in enumeration order.
        if (strcasecmp(name, "Default") == 0 || strcasecmp(name, "SubSystems") == 0) continue;
        RegKey sub;
        if (host::RegOpenKeyEx(key.key, name, 0, KEY_READ, &sub.key) != ERROR_SUCCESS) continue;
        std::string value;
        if (ReadString(sub.key, "ORBIS_GROUP_NAME", 1024, value)) {
            out = value;
            return;
        }
    }
    out = "group200";
}

int ReadLegacyPath(const char* version, const char* group) {
    // Missing arguments, a missing key and a value that is not exactly four bytes all give 1;
    // otherwise the stored number is returned as it is, not only 0 or 1.
    if (version == nullptr || group == nullptr) return 1;
    char path[256];
    // A path beyond 255 characters is cut, and the cut path is what gets opened.
    std::snprintf(path, sizeof path, "%s\\%s\\%s", kProductKey, version, group);
    RegKey key;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key.key) != ERROR_SUCCESS) {
        return 1;
    }
    uint32_t value = 0;
    DWORD cb = sizeof value;
    DWORD type = 0;
    if (host::RegQueryValueEx(key.key, "LegacyPath", &type, reinterpret_cast<uint8_t*>(&value),
                              &cb) != ERROR_SUCCESS ||
        cb != sizeof value) {
        return 1;
    }
    return static_cast<int>(value);
}

TSLProfileStatus GetTSLDataRoot(const host::dom::Node& profile, char* buffer, uint32_t capacity) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (!profile || buffer == nullptr || capacity == 0) {
        TSL_LOG(1, 2, "Invalid pointers", 0);
        return -2000;
    }
    // Emptied first: a profile without a matching location still returns 0 with an empty string.
    buffer[0] = '\0';
    host::dom::NodeList locations;
    HRESULT hr = profile.selectNodes("./Locations/Location", locations);
    if (hr != S_OK) {
        TSL_LOG(1, 3, "selectNodes failed", hr);
        return -2274;
    }
    long count = 0;
    hr = locations.get_length(&count);
    // No Location children at all is the same failure as a failed selection.
    if (FAILED(hr) || count == 0) {
        TSL_LOG(1, 4, "get_length failed", hr);
        return -2274;
    }
    for (long i = 0; i < count; ++i) {
        host::dom::Node location = locations.item(i);
        char name[128];
        uint32_t name_len = sizeof name;
        char value[1024];
        uint32_t value_len = sizeof value;
        // A location whose name or value cannot be read into the fixed buffers is skipped, not
        // failed.
        if (GetStringAttributeFromNode(location, "./@Name", name, &name_len) != 0) continue;
        if (GetStringAttributeFromNode(location, "./@Value", value, &value_len) != 0) continue;
        // Case-insensitive name; the first match whose value fits capacity with its terminator
        // wins, and one too long is passed over for a later match.
        if (strcasecmp(name, "TSLDataRoot") == 0 && value_len < capacity) {
            std::memcpy(buffer, value, value_len + 1);
            break;
        }
    }
    TSL_LOG(1, 5, "END", 0);
    return 0;
}

}  // namespace tsl

using namespace tsl;

namespace {

// The three shell-folder functions: size in/out (out: length needed including the NUL).
int32_t ShellFolder(int csidl, uint32_t* size, char* buffer) {
    // -1 for a missing size or a failed lookup (size then 0), 0 when copied, 14 when buffer is
    // null or too small; in the last two cases *size is the length needed with NUL, e.g. 8 for
    // C:\Data, so a null buffer works as a size query.
    if (size == nullptr) return -1;
    std::string path;
    if (FAILED(host::SHGetFolderPath(csidl, true, path))) {
        *size = 0;
        if (buffer != nullptr) buffer[0] = '\0';
        return -1;
    }
    uint32_t needed = static_cast<uint32_t>(path.size()) + 1;
    uint32_t room = *size;
    if (buffer != nullptr && host::CopyOut(path, buffer, &room)) {
        *size = needed;
        return 0;
    }
    *size = needed;
    return 14;
}

}  // namespace

extern "C" {

TSC_API int32_t GetTSLServerBitness(void) {
    // Concurrent first calls may each read the executable; only a known answer is ever stored.
    int known = g_server_bitness.load(std::memory_order_relaxed);
    if (known != -1) return known;
    std::string version, group;
    // A failure anywhere gives -1 and is not remembered, so the next call tries again.
    if (VersionAndGroup(version, group) != 0) return -1;
    // The service key is named after the group, e.g. group200 gives a key ending in
    // OrbTskSrvgroup200.
    std::string key_path = "SYSTEM\\CurrentControlSet\\Services\\OrbTskSrv" + group;
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return -1;
    }
    std::string image;
    bool ok = ReadString(key, "ImagePath", 1023, image);
    host::RegCloseKey(key);
    if (!ok || image.empty()) return -1;
    // Quotes are removed only when they enclose the whole value.
    if (image.size() > 1 && image.front() == '"' && image.back() == '"') {
        image = image.substr(1, image.size() - 2);
    }
    void* old = nullptr;
    // IsWow64 answers 0 here, so redirection is never switched off and the revert never runs.
    bool redirected = IsWow64() != 0 && DisableWow64Redirection(&old) != 0;
    int bitness = ExecutableBitness(image);
    if (redirected) RevertWow64Redirection(old);
    if (bitness != -1) g_server_bitness.store(bitness, std::memory_order_relaxed);
    return bitness;
}

TSC_API LONG RegOpenKeyUsingTSLServerBitness(HKEY key, const char* subkey, DWORD options,
                                             REGSAM access, HKEY* result) {
    int bitness = GetTSLServerBitness();
    // An unknown bitness leaves access as given, so the default registry view is used.
    if (bitness == 1) access |= KEY_WOW64_64KEY;
    if (bitness == 0) access |= KEY_WOW64_32KEY;
    return host::RegOpenKeyEx(key, subkey, options, access, result);
}

TSC_API TSLProfileStatus GetTSLProfileTSLVersion(char* version) {
    if (version == nullptr) return -2000;
    // Emptied first; the caller's buffer must hold 31 bytes, the most Version is read with its
    // terminator.
    version[0] = '\0';
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return -2231;
    }
    std::string value;
    bool ok = ReadString(key, "Version", 31, value);
    host::RegCloseKey(key);
    if (!ok) return -2232;
    std::memcpy(version, value.c_str(), value.size() + 1);
    return 0;
}

TSC_API TSLProfileStatus GetTSLProfileTSLVersionAndGroupName(char* version,
                                                             uint32_t versionCapacity, char* group,
                                                             uint32_t groupCapacity) {
    if (version == nullptr || group == nullptr) return -2000;
    char v[32] = {0};
    // A missing key or value is no error here: the version falls back to 17.0, and the group is
    // looked up under that.
    if (GetTSLProfileTSLVersion(v) != 0) std::snprintf(v, sizeof v, "17.0");
    std::string g;
    LookupGroupName(v, g);
    if (g.empty()) g = "group200";
    size_t vlen = std::strlen(v);
    // Both must fit with their terminators, else -2256 and neither buffer is written: 17.0 needs a
    // versionCapacity of at least 5.
    if (vlen >= versionCapacity || g.size() >= groupCapacity) return -2256;
    std::memcpy(version, v, vlen + 1);
    std::memcpy(group, g.c_str(), g.size() + 1);
    return 0;
}

TSC_API int32_t TSCGetUserAppDataPath(uint32_t* size, char* buffer) {
    return ShellFolder(CSIDL_APPDATA, size, buffer);
}

TSC_API int32_t TSCGetCommonAppDataPath(uint32_t* size, char* buffer) {
    return ShellFolder(CSIDL_COMMON_APPDATA, size, buffer);
}

TSC_API int32_t TSCGetUserLocalAppDataPath(uint32_t* size, char* buffer) {
    return ShellFolder(CSIDL_LOCAL_APPDATA, size, buffer);
}

}  // extern "C"
