// `tessel host backup FILE` and `tessel host restore FILE`: the state of an installation in
// one archive, and back.
//
// The archive is a POSIX tar file (ustar), so that `tar tvf FILE` lists it and `tar xOf FILE
// registry.reg` shows one part. It holds at most these regular files, under these names and
// no others:
//   tessel-backup.json    what the archive holds and where each part belongs (always first)
//   registry.reg          the host root's registry
//   TSLProfiles.xml       the profiles document
//   SnapshotsList.config  the group's snapshot list
// The reader takes nothing else: a member of any other name or type (directory, link,
// device), a second member of the same name, a checksum that does not match or a part
// larger than its limit refuses the whole archive before anything is written. Member names
// are never used as paths; where a part goes is decided here, below the host root, and
// written with the host root's safe writers (no symbolic link followed, explicit modes).
#include <fcntl.h>
#include <ftw.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/safe_files.h"
#include "platform/services.h"
#include "profile/core/install_roots.h"
#include "profile/core/profile_log.h"
#include "profile/maintenance/store_profile.h"
#include "runtime/ipc_table.h"
#include "tessel/command.h"
#include "tessel/host_commands.h"
#include "tsc_profile.h"
#include "tsc_runtime.h"

#ifndef TESSEL_VERSION
// When the build does not define TESSEL_VERSION, the manifest's tessel_version is "0".
#define TESSEL_VERSION "0"
#endif

namespace tessel {
namespace {

// The only member names an archive may hold. ReadArchive compares each header's full name against
// these four.
constexpr const char kManifest[] = "tessel-backup.json";
constexpr const char kRegistry[] = "registry.reg";
constexpr const char kProfiles[] = "TSLProfiles.xml";
constexpr const char kSnapshots[] = "SnapshotsList.config";
// Written into every manifest. Restore accepts only this exact integer.
constexpr int kFormatVersion = 1;
// Limits: one part, and the whole archive.
constexpr size_t kMaxPart = 64u << 20;
// Room for four parts of the full size plus 64 KiB for headers and padding: 4 × 67,108,864 +
// 65,536 = 268,500,992 bytes. Restore refuses a larger file before parsing it.
constexpr size_t kMaxArchive = 4 * kMaxPart + 64 * 1024;

int Usage(const std::string& message) {
    // usage_error is already given "host", so a leading "host " is cut from the message. For
    // example, "host backup: needs FILE" becomes "backup: needs FILE".
    return usage_error("host", message.rfind("host ", 0) == 0 ? message.substr(5) : message);
}

// SHA-256 of the bytes, as 64 lowercase hex characters. Restore compares it as a string with the
// manifest entry, so case matters.
std::string Sha256(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// UTC time to the second with a Z suffix. It is used for the manifest's created field and for
// names in the backups directory.
std::string NowRfc3339() {
    std::time_t now = std::time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// ---- ustar ----

void Octal(char* field, size_t width, uint64_t value) {
    // width - 1 digits and a terminator.
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

// Appends one ustar member: a 512-byte header, then the data, then zero padding. The header holds
// the name, mode 0600, uid and gid 0, the size, the mtime, type '0' (regular file), magic "ustar"
// with its NUL, and version "00".
void AppendMember(std::string& archive, const std::string& name, const std::string& data,
                  std::time_t mtime) {
    char h[512] = {};
    std::memcpy(h, name.data(), name.size());  // names here are short and fixed
    Octal(h + 100, 8, 0600);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, data.size());
    Octal(h + 136, 12, static_cast<uint64_t>(mtime));
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // While the sum is taken, the checksum field counts as eight spaces, as ustar requires.
    // ReadArchive repeats the same rule.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // The checksum is written back as six octal digits and a NUL, which leaves the eighth byte the
    // space put there above.
    std::snprintf(h + 148, 8, "%06o", sum);  // six digits, NUL, and the space already there
    archive.append(h, sizeof h);
    archive += data;
    // Pads the data to a multiple of 512. A 1000-byte part gets 24 zero bytes; a 1024-byte part
    // gets none, because of the outer % 512.
    archive.append((512 - data.size() % 512) % 512, '\0');
}

// Accepts leading spaces, at least one octal digit, then only spaces or NULs up to width; anything
// else is false. Stopping once value >> 60 is non-zero keeps value * 8 + 7 below 2^64.
bool ParseOctal(const char* field, size_t width, uint64_t& value) {
    value = 0;
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value >> 60) return false;
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    for (; i < width; ++i)
        if (field[i] != ' ' && field[i] != '\0') return false;
    return digits > 0;
}

// Names a header's type flag for the refusal message. '0' and NUL never reach here. Any flag not
// listed, such as '7', is "not a regular file".
const char* MemberKind(char type) {
    switch (type) {
        case '1':
            return "a hard link";
        case '2':
            return "a symbolic link";
        case '3':
        case '4':
            return "a device";
        case '5':
            return "a directory";
        case '6':
            return "a FIFO";
        default:
            return "not a regular file";
    }
}

// The members of an archive, by name; false and `error` when it is not one this command
// wrote or could have written.
bool ReadArchive(const std::string& bytes, std::map<std::string, std::string>& members,
                 std::string& error) {
    const std::string allowed[] = {kManifest, kRegistry, kProfiles, kSnapshots};
    size_t at = 0;
    for (;;) {
        // Every pass needs a whole header. An archive that ends without an all-zero block
        // therefore fails here.
        if (at + 512 > bytes.size()) {
            error = "the archive ends inside a header (truncated?)";
            return false;
        }
        const char* h = bytes.data() + at;
        bool zero = true;
        for (size_t i = 0; i < 512 && zero; ++i) zero = h[i] == '\0';
        // Only the first zero block is looked at; whatever follows it is ignored.
        if (zero) break;  // the end-of-archive blocks
        uint64_t stored = 0, size = 0;
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        // The stored value must parse and equal the recomputed sum. The "%06o" form AppendMember
        // writes, with its NUL and space, parses.
        if (!ParseOctal(h + 148, 8, stored) || stored != sum) {
            error = "a header's checksum does not match at byte " + std::to_string(at) +
                    " (not a tar archive, or damaged)";
            return false;
        }
        // Only the five magic letters are compared, so both the POSIX "ustar\0" and the GNU "ustar
        // " spellings pass.
        if (std::memcmp(h + 257, "ustar", 5) != 0) {
            error = "not a POSIX tar archive (no ustar header at byte " + std::to_string(at) + ")";
            return false;
        }
        // The name field may fill all 100 bytes without a NUL, hence strnlen. A prefix field is
        // joined with "/", and no allowed name contains '/', so any prefixed member is refused.
        std::string name(h, strnlen(h, 100));
        std::string prefix(h + 345, strnlen(h + 345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
        // The escaped form appears only in messages; comparisons use the raw name.
        const std::string shown = tsl::EscapeControlCharacters(name.c_str());
        bool known = false;
        for (const auto& a : allowed) known = known || name == a;
        if (!known) {
            error = "the archive holds '" + shown + "', which is not part of a backup";
            return false;
        }
        // NUL is accepted as a regular file, as older tar writers mark them that way.
        if (h[156] != '0' && h[156] != '\0') {
            error = "'" + shown + "' in the archive is " + MemberKind(h[156]) +
                    "; a backup holds regular files only";
            return false;
        }
        if (!ParseOctal(h + 124, 12, size) || size > kMaxPart) {
            error = "'" + shown + "' in the archive is larger than " +
                    std::to_string(kMaxPart >> 20) + " MiB";
            return false;
        }
        // Duplicates are refused, not overwritten.
        if (members.count(name) != 0) {
            error = "'" + shown + "' is in the archive twice";
            return false;
        }
        at += 512;
        // Written as a subtraction so nothing can overflow; at ≤ bytes.size() holds because the
        // header check passed.
        if (size > bytes.size() - at) {
            error = "'" + shown + "' is cut short (truncated archive)";
            return false;
        }
        members[name] = bytes.substr(at, size);
        // Skips the data rounded up to whole blocks: size 1 → 512, size 512 → 512, size 0 → 0.
        at += (size + 511) / 512 * 512;
    }
    return true;
}

// ---- what a backup holds ----

struct Part {
    std::string name;          // member name
    std::string windows_path;  // where it lives ("" for the registry)
    // Where the part is read from on this host.
    std::string host_path;
};

// The local form (kind 0) of the profiles document path, or "" when the call fails. The buffer is
// read as a C string.
std::string ProfilesDocumentPath() {
    char path[2048];
    uint32_t length = sizeof path;
    if (GetTSLProfileFilePath(0, path, &length) != 0) return "";
    return path;
}

// The parts of the installation at hand; a part whose place cannot be told is left out.
std::vector<Part> CurrentParts() {
    std::vector<Part> parts;
    // The registry is always listed, and first; its Windows path is empty.
    parts.push_back({kRegistry, "", host::RegHivePath()});
    const std::string doc = ProfilesDocumentPath();
    if (!doc.empty()) parts.push_back({kProfiles, doc, host::MapPath(doc)});
    // The snapshot list lives in the group folder named by this server variable. When the variable
    // is unset or empty, the part is left out.
    const char* folder = tsc_getenv_server("ORBIS_GROUP_FOLDER_NAME");
    if (folder != nullptr && *folder != '\0') {
        const std::string list = std::string(folder) + "\\" + kSnapshots;
        parts.push_back({kSnapshots, list, host::MapPath(list)});
    }
    return parts;
}

// Builds the archive of the parts that exist. `present` counts them.
bool BuildArchive(std::string& archive, int& present, std::string& error) {
    // One timestamp for every member of the archive.
    const std::time_t now = std::time(nullptr);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    std::vector<std::pair<std::string, std::string>> data;
    present = 0;
    for (const Part& p : CurrentParts()) {
        std::string bytes;
        int e = host::ReadSmallFile(p.host_path, kMaxPart, bytes);
        // A part that does not exist is skipped. Any other read error fails the whole backup.
        if (e == ENOENT) continue;
        if (e != 0) {
            error = "cannot read " + p.host_path + ": " +
                    (e == EFBIG   ? std::string("larger than 64 MiB")
                     : e == ELOOP ? std::string("a symbolic link; not following it")
                                  : std::string(std::strerror(e)));
            return false;
        }
        nlohmann::ordered_json f = {
            {"name", p.name}, {"size", bytes.size()}, {"sha256", Sha256(bytes)}};
        // Empty Windows paths become JSON null. Restore records a path only when it is a string,
        // so the registry never gets a destination from the manifest.
        f["windows_path"] = p.windows_path.empty() ? nlohmann::ordered_json(nullptr)
                                                   : nlohmann::ordered_json(p.windows_path);
        files.push_back(f);
        data.emplace_back(p.name, std::move(bytes));
        ++present;
    }
    std::string version, group;
    // When the version and group cannot be read, both manifest fields are null.
    const bool known = tsl::VersionAndGroup(version, group) == 0;
    nlohmann::ordered_json manifest = {
        {"format", "tessel-backup"},
        {"format_version", kFormatVersion},
        {"created", NowRfc3339()},
        {"tessel_version", TESSEL_VERSION},
        {"host_root", host::root()},
        {"product_version", known ? nlohmann::ordered_json(version) : nullptr},
        {"group", known ? nlohmann::ordered_json(group) : nullptr},
        {"files", files}};
    archive.clear();
    // The manifest is the first member, indented by two spaces. Restore finds it by name, not by
    // position.
    AppendMember(archive, kManifest, manifest.dump(2) + "\n", now);
    for (const auto& [name, bytes] : data) AppendMember(archive, name, bytes, now);
    // Two zero blocks end the archive.
    archive.append(1024, '\0');
    return true;
}

// Writes `bytes` to `path` (a host path the administrator named) with mode 0600: a new
// temporary file beside it, then renamed over it. Never follows a symbolic link at `path`.
int WriteArchiveFile(const std::string& path, const std::string& bytes, bool force) {
    struct stat st;
    // lstat sees a symbolic link itself. Without force, anything already at the path answers
    // EEXIST. With force, only a regular file may be replaced: a link answers ELOOP, anything else
    // EINVAL.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!force) return EEXIST;
        if (!S_ISREG(st.st_mode)) return S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    }
    // The temporary name carries the pid. O_EXCL and O_NOFOLLOW make open fail rather than reuse
    // or follow an existing entry of that name.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int e = 0;
    // fchmod sets 0600 regardless of the umask. fsync puts the bytes on disk before the rename
    // makes them visible under path.
    if (::fchmod(fd, 0600) != 0 || !host::WriteAll(fd, bytes) || ::fsync(fd) != 0) e = errno;
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    // On any failure the temporary file is removed; on success it has become path.
    if (e != 0) ::unlink(tmp.c_str());
    return e;
}

int Backup(const Args& a) {
    bool force = false;
    std::string file;
    // Accepts --force and one FILE, in either order. A lone "-" counts as a file name.
    for (const auto& w : a) {
        if (w == "--force") {
            force = true;
        } else if (!w.empty() && w[0] == '-' && w != "-") {
            return Usage("host backup: unknown option '" + w + "'");
        } else if (file.empty()) {
            file = w;
        } else {
            return Usage("host backup: takes one FILE");
        }
    }
    if (file.empty()) return Usage("host backup: needs FILE");
    // need_host_root's non-zero code is returned as it is.
    if (int rc = need_host_root()) return rc;
    std::string archive, error;
    int present = 0;
    if (!BuildArchive(archive, present, error)) return failure("host backup: " + error);
    int e = WriteArchiveFile(file, archive, force);
    if (e == EEXIST) return failure("host backup: " + file + " exists; use --force to replace it");
    if (e != 0)
        return failure("host backup: cannot write " + file + ": " +
                       (e == ELOOP ? "a symbolic link; not following it" : std::strerror(e)));
    return 0;
}

// ---- restore ----

uid_t g_owner_uid = 0;
// The host root's owner, set by keep_host_root_owner before each nftw walk. GiveToOwner reads
// these globals because the nftw callback has no context argument.
gid_t g_owner_gid = 0;
// Declared here because keep_host_root_owner, defined after Restore, passes it to nftw.
int GiveToOwner(const char* path, const struct stat* st, int, struct FTW*);

// What runs on the host root that a restore would pull the ground from under; "" for none.
std::string RunningServer() {
    // The IPC server holds the lock of its pid file while it runs.
    const std::string pid_path = tsc::ipc::PidFilePath();
    int fd = ::open(pid_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        // A non-blocking shared lock that fails with EWOULDBLOCK means another process holds the
        // exclusive lock. A shared lock that was obtained is released at once.
        bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!held) ::flock(fd, LOCK_UN);
        ::close(fd);
        if (held) return "the IPC server runs (stop it with `tessel ipcd stop`)";
    }
    // Without a registry hive there is nothing installed, so nothing can run.
    if (::access(host::RegHivePath().c_str(), F_OK) != 0) return "";  // no installation yet
    // Only a result of exactly 1 counts as running.
    if (tsl::IsTSLRunning() == 1) return "the group's database server runs (stop it first)";
    std::string version, group;
    if (tsl::VersionAndGroup(version, group) != 0) return "";
    // The task service's name is OrbTskSrv followed by the group.
    const std::string name = "OrbTskSrv" + group;
    host::SC_HANDLE manager = host::OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // If the manager or the service cannot be opened, that counts as nothing running.
    if (manager == nullptr) return "";
    std::string answer;
    host::SC_HANDLE service = host::OpenService(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service != nullptr) {
        host::SERVICE_STATUS status{};
        // Any state other than stopped, a pending start or stop included, refuses the restore.
        if (host::QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED)
            answer = "the task service " + name + " runs (stop it with `tessel service stop`)";
        host::CloseServiceHandle(service);
    }
    host::CloseServiceHandle(manager);
    return answer;
}

// The host path of a part's Windows path, or "" when it would leave the host root.
std::string PlaceBelowRoot(const std::string& windows_path) {
    // Refuses an empty path or one longer than 1024 characters. The mapped path must lie below the
    // host root and not be the root itself. Restore uses this both to check the manifest before
    // writing and to find each target.
    if (windows_path.empty() || windows_path.size() > 1024) return "";
    const std::string mapped = host::MapPath(windows_path);
    if (mapped.empty() || !host::IsBelowHostRoot(mapped) || mapped == host::root()) return "";
    return mapped;
}

int MakeParent(const std::string& host_path) {
    // Creates the directory that holds host_path. A path with no slash, or one directly under "/",
    // needs none. For example, "/r/drives/c/x.xml" creates "/r/drives/c".
    const size_t slash = host_path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    return host::SafeMkdirs(host_path.substr(0, slash));
}

int Restore(const Args& a) {
    // Exactly one word is allowed. A word that starts with '-' and is longer than one character is
    // an option and is refused.
    if (a.size() != 1 || (a[0].size() > 1 && a[0][0] == '-'))
        return Usage(a.size() == 1 ? "host restore: unknown option '" + a[0] + "'"
                                   : "host restore: takes one FILE");
    const std::string& file = a[0];
    std::string bytes;
    // The whole archive is read into memory, capped at kMaxArchive.
    int e = host::ReadSmallFile(file, kMaxArchive, bytes);
    if (e != 0)
        return failure("host restore: cannot read " + file + ": " +
                       (e == EFBIG ? std::string("larger than any backup") : std::strerror(e)));
    std::map<std::string, std::string> members;
    std::string error;
    if (!ReadArchive(bytes, members, error))
        return failure("host restore: " + file + ": " + error + "; nothing restored");
    // Every refusal before the running check ends in "nothing restored", because no write has
    // happened yet.
    auto bad = [&](const std::string& what) {
        return failure("host restore: " + file + ": " + what + "; nothing restored");
    };
    if (members.count(kManifest) == 0) return bad("no " + std::string(kManifest));
    // Parsed without exceptions, so invalid JSON gives a discarded value instead of throwing.
    const auto manifest = nlohmann::json::parse(members[kManifest], nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() ||
        manifest.value("format", "") != "tessel-backup")
        return bad(std::string(kManifest) + " is not a backup's manifest");
    // format_version must be an integer equal to kFormatVersion.
    if (!manifest.contains("format_version") || !manifest["format_version"].is_number_integer() ||
        manifest["format_version"].get<int>() != kFormatVersion)
        return bad("a backup format this tessel does not know");
    if (!manifest.contains("files") || !manifest["files"].is_array()) return bad("no file list");
    std::map<std::string, std::string> where;  // member -> Windows path
    // Each entry needs string name and sha256 fields. Its member must exist and match its hash. A
    // destination is recorded only when windows_path is a string.
    for (const auto& f : manifest["files"]) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
            !f.contains("sha256") || !f["sha256"].is_string())
            return bad("a damaged file list");
        const std::string name = f["name"].get<std::string>();
        auto m = members.find(name);
        if (m == members.end()) return bad("'" + name + "' is listed but missing");
        if (Sha256(m->second) != f["sha256"].get<std::string>())
            return bad("'" + name + "' does not match its checksum (damaged)");
        if (f.contains("windows_path") && f["windows_path"].is_string())
            where[name] = f["windows_path"].get<std::string>();
    }
    // Every member other than the manifest and the registry must have a destination in the file
    // list.
    for (const auto& [name, data] : members)
        if (name != kManifest && where.count(name) == 0 && name != kRegistry)
            return bad("'" + name + "' is not in the file list");
    if (members.count(kRegistry) == 0) return bad("no registry");
    // Every destination is checked against the host root before anything is written. The registry
    // is skipped because it goes to the hive.
    for (const auto& [name, path] : where)
        if (name != kRegistry && PlaceBelowRoot(path).empty())
            return bad("'" + name + "' belongs at '" + path + "', outside the host root");

    const std::string running = RunningServer();
    if (!running.empty()) return failure("host restore: refused: " + running);

    // The host root and its drive, as `host init` makes them.
    const std::string root = host::root();
    // The root itself (""), /drives, /drives/c and /unc are created as `host init` makes them.
    for (const char* d : {"", "/drives", "/drives/c", "/unc"}) {
        int r = host::SafeMkdirs(root + d);
        if (r != 0)
            return failure("host restore: cannot create " + root + d + ": " + std::strerror(r));
    }
    // The state being replaced, kept as a backup of its own.
    const std::string kept = keep_installation("before-restore", error);
    // An empty result with no error means there was no installation to keep, and the restore goes
    // on. An empty result with an error stops it.
    if (kept.empty() && !error.empty())
        return failure("host restore: cannot keep the present state aside: " + error +
                       "; nothing restored");
    std::string reg_error;
    // The registry is written first, so ProfilesDocumentPath below reads the restored registry.
    // The label names the archive and the member.
    LONG lr = host::RegReplaceText(members[kRegistry], file + ":" + kRegistry, reg_error);
    if (lr != ERROR_SUCCESS)
        return failure(
            "host restore: the registry of " + file + " cannot be written: " +
            (reg_error.empty() ? windows_error_text(static_cast<uint32_t>(lr)) : reg_error) +
            (kept.empty() ? "" : "; the previous state is in " + kept));
    for (const char* name : {kProfiles, kSnapshots}) {
        if (members.count(name) == 0) continue;
        // The profiles document goes where the restored registry places it.
        std::string windows_path = where[name];
        if (std::string(name) == kProfiles) {
            const std::string now = ProfilesDocumentPath();
            // The profiles document goes where the restored registry puts it, as long as that
            // place lies below the host root. Otherwise the manifest's path is used.
            if (!now.empty() && !PlaceBelowRoot(now).empty()) windows_path = now;
        }
        // The result is never "" here: the manifest paths passed the check above, and the
        // registry's path is used only when it passed.
        const std::string path = PlaceBelowRoot(windows_path);
        // A failure to create the parent and a failure to write both stop the restore. The message
        // then points to the kept state.
        int r = MakeParent(path);
        if (r == 0) r = host::SafeReplace(path, members[name]);
        if (r != 0)
            return failure("host restore: cannot write " + path + ": " + std::strerror(r) +
                           (kept.empty() ? "" : "; the previous state is in " + kept));
    }
    // Without this, files written while running as root would stay owned by root.
    keep_host_root_owner();
    if (!kept.empty()) {
        // stdout is flushed first, so earlier output comes before this note.
        std::cout.flush();
        std::cerr << "tessel: the previous state is kept in " << kept << "\n";
    }
    return 0;
}

int GiveToOwner(const char* path, const struct stat* st, int, struct FTW*) {
    // Only root-owned entries change hands. lchown changes a link itself, not its target. Errors
    // are ignored, and 0 lets the walk continue.
    if (st->st_uid == 0) ::lchown(path, g_owner_uid, g_owner_gid);
    return 0;
}

// Registers the two subcommands under `host`.
const HostRegistrar backup_registrar{{"backup", Backup}};
const HostRegistrar restore_registrar{{"restore", Restore}};

}  // namespace

// When documents is given, it gets the host paths of every non-registry part, plus the profiles
// document's .bak path, even when nothing is installed. The current state is then archived into
// root/backups/label-stamp.tar. The result is "" with an empty error when no hive exists.
std::string keep_installation(const std::string& label, std::string& error,
                              std::vector<std::string>* documents) {
    error.clear();
    if (documents != nullptr) {
        for (const Part& p : CurrentParts()) {
            if (p.name == kRegistry) continue;
            documents->push_back(p.host_path);
            if (p.name == kProfiles) documents->push_back(p.host_path + ".bak");
        }
    }
    if (::access(host::RegHivePath().c_str(), F_OK) != 0) return "";
    std::string archive;
    int present = 0;
    if (!BuildArchive(archive, present, error)) return "";
    std::string stamp = NowRfc3339();
    // Colons are replaced by '-' so the timestamp can be used in a file name.
    for (char& c : stamp)
        if (c == ':') c = '-';
    const std::string dir = host::root() + "/backups";
    int r = host::SafeMkdirs(dir);
    std::string path = dir + "/" + label + "-" + stamp + ".tar";
    // Two in the same second get a number.
    for (int n = 2; r == 0 && (r = WriteArchiveFile(path, archive, false)) == EEXIST && n < 100;
         ++n)
        r = 0, path = dir + "/" + label + "-" + stamp + "-" + std::to_string(n) + ".tar";
    if (r != 0) {
        error = "cannot write " + path + ": " + std::strerror(r);
        return "";
    }
    return path;
}

void keep_host_root_owner() {
    // Only when running as effective root, and only when the host root is a directory owned by
    // someone else. Otherwise nothing changes.
    if (::geteuid() != 0) return;
    struct stat st;
    const std::string root = host::root();
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return;
    g_owner_uid = st.st_uid;
    g_owner_gid = st.st_gid;
    ::nftw(root.c_str(), GiveToOwner, 16, FTW_PHYS | FTW_MOUNT);
    // The kernel objects of this host root, when they live elsewhere.
    const std::string objects = host::KernelObjectDirectory();
    // The kernel-object directory gets its own walk only when it lies outside the root and is a
    // directory. A directory inside the root was already covered by the first walk, which stays on
    // one filesystem and follows no links.
    if (!objects.empty() && objects.rfind(root + "/", 0) != 0 &&
        ::lstat(objects.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        ::nftw(objects.c_str(), GiveToOwner, 16, FTW_PHYS | FTW_MOUNT);
}

}  // namespace tessel
