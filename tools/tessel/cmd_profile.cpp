// `tessel profile`: the administrators' view of the system profiles.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dom.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profile_log.h"
#include "profile/core/profiles_backup.h"
#include "profile/maintenance/store_profile.h"
#include "tessel/command.h"
#include "tessel/profile_json.h"
#include "tsc_profile.h"

namespace {

const char* kUsage =
    "tessel profile list [--json]\n"
    "tessel profile show [NAME] [--roles] [--json]\n"
    "tessel profile activate NAME\n"
    "tessel profile rename OLD NEW\n"
    "tessel profile delete NAME\n"
    "tessel profile store FILE.json\n"
    "tessel profile mkdirs [NAME]\n"
    "tessel profile capture [--history-share PATH] [--group-folder PATH]\n"
    "tessel profile restore-backup\n"
    "\n"
    "list      the profiles: '*' marks the active one, then the name and the data root\n"
    "          (the first use on a machine creates the first profile from the registry)\n"
    "show      one profile (the active one without NAME): locations, database properties\n"
    "          and tasks in start order; --roles adds the database roles; --json prints\n"
    "          the form that 'store' reads\n"
    "activate  makes NAME the active profile (refused while the database server runs)\n"
    "rename    renames a profile; delete removes one (never the active one)\n"
    "store     stores the profile of a JSON file ('-' reads standard input): a new name\n"
    "          adds a profile, an existing name replaces it; \"Active\": true makes it active\n"
    "mkdirs    creates the directories of a profile (the active one without NAME)\n"
    "capture   refreshes the active profile's database properties and tasks from the\n"
    "          registry, and optionally its history share and group folder";

const char* const kCommand = "profile";

// 1 when the profile exists, 0 when it does not, -1 when the list cannot be read.
int Exists(const std::string& name) {
    TSLProfileList list{};
    int found = GetListOfTSLProfiles(&list) == 0 ? 0 : -1;
    for (int32_t i = 0; found == 0 && i < list.Count; ++i)
        if (strcasecmp(list.Entries[i].Name, name.c_str()) == 0) found = 1;
    FreeListOfTSLProfiles(&list);
    return found;
}

// What the administrator can do about a failure the library reports without naming the
// object: a file or directory this user may not read or change.
std::string Diagnose() {
    char path[2048];
    uint32_t length = sizeof path;
    std::vector<std::string> paths;
    if (GetTSLProfileFilePath(0, path, &length) == 0) paths.push_back(host::MapPath(path));
    paths.push_back(host::KernelObjectDirectory());
    // The document (written by most operations) first, then the lock's kernel objects.
    return tessel::permission_problem(paths, true);
}

// Exit 1 with what went wrong (`what`, or a permission problem found on the way) and the
// library's message and code; exit 0 and nothing printed on success.
int Report(TSLProfileStatus status, std::string what = "") {
    if (status == 0) return 0;
    if (status == -2251 || status == -2250) {  // the mutex's codes
        // Every profile operation, a read too, takes the machine-wide lock: say what it needs.
        const std::string denied =
            tessel::permission_problem({host::KernelObjectDirectory()}, true);
        const std::string lock = "the profile lock could not be taken" +
                                 (denied.empty() ? "" : " (" + denied + ")") +
                                 "; nothing was changed";
        what = what.empty() ? lock : what + " (" + lock + ")";
    }
    // A damaged document or an unseen shared disk is the cause whatever the operation.
    const std::string cause = tessel::profiles_problem();
    if (!cause.empty()) what = cause;
    if (what.empty()) what = Diagnose();
    return tessel::library_failure(what, status);
}

std::string NoProfile(const std::string& name) {
    return "no profile '" + tsl::EscapeControlCharacters(name.c_str()) + "'";
}

// The refusal of a name that holds a control character (shown escaped), or "".
std::string ControlCharacterIn(const std::string& name, const char* which) {
    if (!tsl::HasControlCharacter(name.c_str())) return "";
    return std::string(which) + " '" + tsl::EscapeControlCharacters(name.c_str()) +
           "' holds a control character";
}

// "no profile 'NAME'" when the list shows that it does not exist, else "".
std::string IfMissing(const std::string& name) {
    return !name.empty() && Exists(name) == 0 ? NoProfile(name) : "";
}

// A profile record on the heap, released with FreeTSLProfile.
struct Record {
    Record() : p(static_cast<TSLProfile*>(std::calloc(1, sizeof(TSLProfile)))) {}
    ~Record() {
        FreeTSLProfile(p);
        std::free(p);
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    TSLProfile* p;
};

// Reads the named profile (the active one for an empty name).
TSLProfileStatus Read(const std::string& name, bool roles, TSLProfile* p) {
    if (name.empty()) {
        p->ActiveRequested = 1;
    } else {
        std::strncpy(p->Name, name.c_str(), sizeof p->Name - 1);
        p->ActiveRequested = 0;
    }
    TSLProfileStatus status = roles ? GetTSLProfileWithSentraRoles(p) : GetTSLProfile(p);
    if (status != 0 || name.empty()) return status;
    // A read by name keeps the name as asked; show the stored one.
    TSLProfileList list{};
    if (GetListOfTSLProfiles(&list) == 0) {
        for (int32_t i = 0; i < list.Count; ++i) {
            if (strcasecmp(list.Entries[i].Name, p->Name) == 0) {
                std::memcpy(p->Name, list.Entries[i].Name, sizeof p->Name);
                break;
            }
        }
    }
    FreeListOfTSLProfiles(&list);
    return 0;
}

bool CheckName(const std::string& name, std::string& error) {
    if (name.size() >= TSL_PROFILE_NAME_SIZE) {
        error = "a profile name has at most " + std::to_string(TSL_PROFILE_NAME_SIZE - 1) +
                " characters";
        return false;
    }
    return true;
}

int List(const tessel::Args& args) {
    if (args.size() != 1)
        return tessel::usage_error(kCommand, "list: unexpected argument '" + args[1] + "'");
    if (int rc = tessel::need_host_root()) return rc;
    TSLProfileList list{};
    TSLProfileStatus status = GetListOfTSLProfiles(&list);
    if (status != 0) {
        FreeListOfTSLProfiles(&list);
        return Report(status);
    }
    if (tessel::json_output()) {
        nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
        for (int32_t i = 0; i < list.Count; ++i) {
            profiles.push_back(
                {{"Name", host::dom::Latin1ToUtf8(list.Entries[i].Name)},
                 {"TSLDataRoot", host::dom::Latin1ToUtf8(list.Entries[i].TSLDataRoot)},
                 {"Active", i == list.ActiveIndex}});
        }
        FreeListOfTSLProfiles(&list);
        tessel::print_json(profiles);
        return 0;
    }
    size_t width = 4;
    for (int32_t i = 0; i < list.Count; ++i)
        width = std::max(width, tsl::EscapeControlCharacters(list.Entries[i].Name).size());
    std::printf("  %-*s  %s\n", static_cast<int>(width), "NAME", "DATA ROOT");
    for (int32_t i = 0; i < list.Count; ++i) {
        std::printf("%c %-*s  %s\n", i == list.ActiveIndex ? '*' : ' ', static_cast<int>(width),
                    // Escaped: a stored name cannot move the cursor or start an escape sequence.
                    tsl::EscapeControlCharacters(list.Entries[i].Name).c_str(),
                    tsl::EscapeControlCharacters(list.Entries[i].TSLDataRoot).c_str());
    }
    FreeListOfTSLProfiles(&list);
    return 0;
}

// A profile's locations by name, in the order the command shows them.
struct Location {
    const char* name;
    const char* value;
};
std::array<Location, 7> Locations(const TSLProfile& p) {
    return {{
        {"TSLDataRoot", p.TSLDataRoot},
        {"TSLRepositoryData", p.TSLRepositoryData},
        {"QwirlCompressedSource", p.QwirlCompressedSource},
        {"VireoDataRoot", p.VireoDataRoot},
        {"TSLGroupFolder", p.TSLGroupFolder},
        {"TSLHistorianDataRoot", p.TSLHistorianDataRoot},
        {"TSLHistoryShare", p.TSLHistoryShare},
    }};
}

std::string Time(int32_t seconds) {
    std::time_t t = seconds;
    struct tm tm;
    char text[64];
    if (seconds == 0 || gmtime_r(&t, &tm) == nullptr) return "-";
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

void PrintProfile(const TSLProfile& p, bool roles) {
    // Text is printed as the library holds it (8-bit), like every other output of the command.
    std::printf("Profile     %s%s\n", p.Name, p.ActiveRequested == 1 ? " (active)" : "");
    std::printf("LastUpdate  %s\n", Time(p.LastUpdate).c_str());
    const auto locations = Locations(p);
    std::printf("Locations\n");
    for (const auto& l : locations) std::printf("  %-24s %s\n", l.name, l.value);
    const TSLDBProperties& db = p.DBProperties;
    std::printf("Database properties\n");
    std::printf("  %-24s %u bytes\n", "DatabaseACL", db.ACL.ACLBytes ? db.ACL.ACLLength : 0u);
    std::printf("  %-24s %s\n", "System21CFR11Mode", db.System21CFR11Mode);
    std::printf("  %-24s %d\n", "ComplianceOn", db.ComplianceOn);
    std::printf("  %-24s %d\n", "System21CFR11EnableTime", db.System21CFR11EnableTime);
    std::printf("  %-24s %s\n", "TSLSystemAccount", db.TSLSystemAccount);
    std::printf("  %-24s %s\n", "TSLVersion", db.TSLVersion);
    std::printf("  %-24s %d\n", "MaximumPointCount", db.MaximumPointCount);
    std::printf("  %-24s %d\n", "GroupNumber", db.GroupNumber);
    std::printf("  %-24s %d\n", "Audit_Trail_Generation", db.Audit_Trail_Generation);
    std::printf("  %-24s %d\n", "AutoStart", db.AutoStart);
    std::printf("  %-24s %d\n", "ProcessPrioritySwitch", db.ProcessPrioritySwitch);
    if (roles) {
        std::printf("Roles\n");
        for (int32_t i = 0; db.ACL.Roles != nullptr && i < db.ACL.RoleCount; ++i) {
            const TSLRoleRights& r = db.ACL.Roles[i];
            std::printf("  %-24s %s rights=0x%08x\n", r.Name, r.Identifier, r.Rights);
        }
    }
    std::vector<const TSLTask*> tasks;
    for (int32_t i = 0; p.Tasks != nullptr && i < p.TaskCount; ++i) tasks.push_back(&p.Tasks[i]);
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const TSLTask* a, const TSLTask* b) { return a->Order < b->Order; });
    std::printf("Tasks in start order\n");
    std::printf("  %5s  %-20s %-14s %-10s %s\n", "ORDER", "NAME", "AFFINITY", "PRIORITY",
                "COMMAND");
    for (const TSLTask* t : tasks) {
        std::printf("  %5d  %-20s %-14s %-10s %s%s%s\n", t->Order, t->Name, t->AffinityLabel,
                    t->PriorityLabel, t->Executable, t->Parameters[0] ? " " : "", t->Parameters);
    }
}

int Show(const tessel::Args& args) {
    std::string name;
    bool roles = false;
    const bool json = tessel::json_output();
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--roles") {
            roles = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            return tessel::usage_error(kCommand, "unknown option '" + args[i] + "'");
        } else if (name.empty()) {
            name = args[i];
        } else {
            return tessel::usage_error(kCommand, "show takes at most one NAME");
        }
    }
    std::string error;
    if (!CheckName(name, error)) return tessel::usage_error(kCommand, error);
    if (int rc = tessel::need_host_root()) return rc;
    Record r;
    TSLProfileStatus status = Read(name, roles, r.p);
    if (status != 0) return Report(status, IfMissing(name));
    if (json) {
        std::cout << tessel::ProfileToJson(*r.p, roles).dump(2) << "\n";
    } else {
        PrintProfile(*r.p, roles);
    }
    return 0;
}

int Store(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error(kCommand, "store takes one FILE.json");
    if (int rc = tessel::need_host_root()) return rc;
    std::string text;
    if (args[1] == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(args[1], std::ios::binary);
        if (!in) return tessel::failure("cannot read " + args[1]);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return tessel::failure(args[1] + ": not valid JSON");
    Record r;
    std::string error;
    if (!tessel::ProfileFromJson(json, r.p, error)) return tessel::failure(args[1] + ": " + error);
    const std::string name = r.p->Name;
    const std::string control = ControlCharacterIn(name, "the profile name");
    return Report(SetTSLProfile(r.p), control.empty() ? "cannot store profile '" + name + "'"
                                                      : "cannot store the profile: " + control);
}

// Why a directory cannot be made at host path `path`: the first component in the way.
std::string Obstacle(const std::string& path) {
    std::string at = path;
    struct stat st;
    // The nearest existing component, and what it is.
    while (::lstat(at.c_str(), &st) != 0) {
        const size_t slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        at.erase(slash);
    }
    if (S_ISLNK(st.st_mode)) return at + " is a symbolic link; it is not followed";
    if (!S_ISDIR(st.st_mode)) return at + " is a file, not a directory";
    if (at != path && ::euidaccess(at.c_str(), W_OK | X_OK) != 0)
        return "permission denied on " + at;
    return "";
}

// The first location of a profile whose directory is missing and cannot be made, with the
// reason: "TSLHistorianDataRoot C:\...\tsh (/host/path): /host/... is a file, not a directory".
std::string UnmadeDirectory(const TSLProfile& p) {
    const auto locations = Locations(p);
    for (const auto& l : locations) {
        if (l.value[0] == '\0') continue;
        const std::string path = host::MapPath(l.value);
        struct stat st;
        if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
        std::string why = tessel::missing_drive(l.value);
        if (why.empty()) why = Obstacle(path);
        return std::string(l.name) + " " + l.value + " (" + path + ")" +
               (why.empty() ? "" : ": " + why);
    }
    return "";
}

int Mkdirs(const tessel::Args& args) {
    if (args.size() > 2) return tessel::usage_error(kCommand, "mkdirs takes at most one NAME");
    const std::string name = args.size() == 2 ? args[1] : "";
    std::string error;
    if (!CheckName(name, error)) return tessel::usage_error(kCommand, error);
    if (int rc = tessel::need_host_root()) return rc;
    Record r;
    TSLProfileStatus status = Read(name, false, r.p);
    if (status != 0) return Report(status, IfMissing(name));
    status = CreateAllDirectoriesForTSLProfile(r.p);
    if (status == 0) return 0;
    std::string what = std::string("cannot create the directories of profile '") + r.p->Name + "'";
    const std::string where = UnmadeDirectory(*r.p);
    return Report(status, where.empty() ? what : what + ": " + where);
}

int Capture(const tessel::Args& args) {
    std::string history, folder;
    for (size_t i = 1; i < args.size(); ++i) {
        if ((args[i] == "--history-share" || args[i] == "--group-folder") && i + 1 < args.size()) {
            (args[i] == "--history-share" ? history : folder) = args[i + 1];
            ++i;
        } else {
            return tessel::usage_error(kCommand, "unexpected argument '" + args[i] + "'");
        }
    }
    if (history.size() >= TSL_PROFILE_LOCATION_SIZE || folder.size() >= TSL_PROFILE_LOCATION_SIZE)
        return tessel::usage_error(
            kCommand,
            "a path has at most " + std::to_string(TSL_PROFILE_LOCATION_SIZE - 1) + " characters");
    // Both are recorded as they stand and used on every node: a drive or a share path, not
    // one relative to whichever directory a program happens to run in.
    for (const std::string* path : {&history, &folder}) {
        if (!path->empty() && !tessel::is_drive_or_share_path(*path))
            return tessel::usage_error(
                kCommand, std::string(path == &history ? "--history-share" : "--group-folder") +
                              " must be a drive path (C:\\dir) or a share path "
                              "(\\\\server\\share\\dir), not '" +
                              *path + "'");
    }
    if (int rc = tessel::need_host_root()) return rc;
    // A folder on a drive this machine does not have would be recorded and fail later.
    for (const std::string* path : {&history, &folder}) {
        std::string problem = tessel::missing_drive(*path);
        if (!problem.empty())
            return tessel::failure((path == &history ? "--history-share: " : "--group-folder: ") +
                                   problem);
    }
    return Report(SaveRegistryInfoToActiveTSLProfile(history.c_str(), folder.c_str()),
                  "cannot capture the registry into the active profile");
}

// Puts back the last good copy of a damaged profiles document; the damaged file is kept
// beside it as "<document>.damaged".
int RestoreBackup(const tessel::Args& args) {
    if (args.size() != 1) return tessel::usage_error(kCommand, "restore-backup takes no arguments");
    if (int rc = tessel::need_host_root()) return rc;
    std::string document;
    for (int32_t shared : {0, 1}) {
        char path[2048];
        uint32_t length = sizeof path;
        if (GetTSLProfileFilePath(shared, path, &length) != 0) continue;
        std::string bytes, error;
        if (host::dom::ReadDocumentFile(path, bytes, error) == S_OK &&
            tessel::parses(bytes, nullptr))
            continue;
        if (host::GetFileAttributes(path) == INVALID_FILE_ATTRIBUTES) continue;
        document = path;
        break;
    }
    if (document.empty())
        return tessel::failure("the profiles document is not damaged; nothing was changed");
    const std::string copy = tsl::LastGoodCopyPath(document);
    std::string good, error;
    if (host::dom::ReadDocumentFile(copy, good, error) != S_OK)
        return tessel::failure("no last good copy of " + host::MapPath(document) + " (" +
                               host::MapPath(copy) + ": " + error +
                               "); restore a backup with `tessel host restore FILE`");
    if (!tessel::parses(good, &error))
        return tessel::failure("the last good copy " + host::MapPath(copy) + " is damaged too (" +
                               error + "); restore a backup with `tessel host restore FILE`");
    if (tsl::LockTSLProfile(tsl::kHolderSetTSLProfile) != 0)
        return tessel::failure("the profile lock could not be taken; nothing was changed");
    std::string damaged;
    host::ReadWholeFile(document.c_str(), damaged);
    const bool kept = host::WriteFileAtomic((document + ".damaged").c_str(), damaged);
    const bool restored = kept && host::WriteFileAtomic(document.c_str(), good);
    if (restored) tsl::CountProfileDocumentChange();
    tsl::UnlockTSLProfile();
    if (!kept)
        return tessel::failure("cannot keep the damaged file as " + host::MapPath(document) +
                               ".damaged; nothing was changed");
    if (!restored) return tessel::failure("cannot write " + host::MapPath(document));
    std::cerr << "tessel: " << host::MapPath(document)
              << " is its last good copy again; the damaged file is " << host::MapPath(document)
              << ".damaged\n";
    return 0;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error(kCommand, "expected an action");
    const std::string& action = args[0];
    if (action == "list") return List(args);
    if (action == "show") return Show(args);
    if (action == "store") return Store(args);
    if (action == "mkdirs") return Mkdirs(args);
    if (action == "capture") return Capture(args);
    if (action == "restore-backup") return RestoreBackup(args);
    if (action == "activate") {
        if (args.size() != 2) return tessel::usage_error(kCommand, "activate takes one NAME");
        if (int rc = tessel::need_host_root()) return rc;
        TSLProfileStatus status = SetActiveTSLProfile(args[1].c_str());
        if (status == 0) return 0;  // nothing to explain: the document is not read again
        if (status == -2255) return Report(status, "the database server runs; stop it first");
        return Report(status, IfMissing(args[1]));
    }
    if (action == "rename") {
        if (args.size() != 3) return tessel::usage_error(kCommand, "rename takes OLD and NEW");
        if (int rc = tessel::need_host_root()) return rc;
        TSLProfileStatus status = RenameTSLProfile(args[1].c_str(), args[2].c_str());
        if (status == 0) return 0;
        std::string what = ControlCharacterIn(args[2], "the new name");
        if (what.empty() && Exists(args[1]) == 0)
            what = NoProfile(args[1]);
        else if (what.empty() && strcasecmp(args[1].c_str(), args[2].c_str()) != 0 &&
                 Exists(args[2]) == 1)
            // The library's text for this refusal speaks of a profile it cannot find.
            return tessel::library_failure_cause(
                "profile '" + args[2] + "' already exists; '" + args[1] + "' keeps its name",
                status);
        return Report(status, what);
    }
    if (action == "delete") {
        if (args.size() != 2) return tessel::usage_error(kCommand, "delete takes one NAME");
        if (int rc = tessel::need_host_root()) return rc;
        TSLProfileStatus status = DeleteTSLProfile(args[1].c_str());
        if (status == -2171)
            return Report(status, "profile '" + args[1] +
                                      "' is the active one; activate another profile first");
        return Report(status, status == 0 ? "" : IfMissing(args[1]));
    }
    return tessel::usage_error(kCommand, "unknown action '" + action + "'");
}

const tessel::Registrar registrar{
    {kCommand, "list, show, store, activate, rename or delete system profiles", kUsage, Run}};

}  // namespace
