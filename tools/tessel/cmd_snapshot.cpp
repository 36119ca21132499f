// `tessel snapshot list [--first PATH] | add PATH`: the group's snapshot list.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/dom.h"
#include "platform/paths.h"
#include "tessel/command.h"
#include "tsc_com.h"
#include "tsc_runtime.h"
#include "tsc_snapshot.h"

namespace {

// Lists and extends the group's snapshot list file through the snapshot library, which is called
// inside a COM scope held for the command's life. List loads the list, optionally with a path to
// put first, and prints its two options and its entries as text or JSON, with times converted from
// Windows file times to UTC. Add trims and checks the path, refuses a path already listed in any
// case, checks that the mapped host file exists and is a regular file, then adds it and saves the
// list. Both actions only need the host root directory, not its registry.
const char* kUsage =
    "tessel snapshot list [--first PATH] [--json]\n"
    "tessel snapshot add PATH\n"
    "\n"
    "list  prints the options and the snapshot files of SnapshotsList.config in the group's\n"
    "      folder, one line each: last write time (UTC, '-' when the file cannot be examined),\n"
    "      size in bytes and path; --first puts PATH first\n"
    "add   adds PATH, an existing file, to the list file (a path already listed, in any\n"
    "      case, is not added twice; a note on standard error says so)";

// COM on this thread for the life of the command.
struct ComScope {
    // hr keeps the result so the destructor calls CoUninitialize only after an initialisation that
    // succeeded.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

std::string FileTime(uint64_t filetime) {
    // A zero time and any time before 1970 print as "-": 116444736000000000 + 10000000 is one
    // second after the epoch, "1970-01-01 00:00:01".
    if (filetime == 0) return "-";
    constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970, in 100 ns
    if (filetime < kEpochDifference) return "-";
    std::time_t seconds = static_cast<std::time_t>((filetime - kEpochDifference) / 10000000ULL);
    struct tm tm;
    if (gmtime_r(&seconds, &tm) == nullptr) return "-";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The same time in RFC 3339 form, UTC ("2020-09-13T12:26:40Z").
std::string Rfc3339(uint64_t filetime) {
    std::string text = FileTime(filetime);
    // Only a full 19-character time is reshaped; "-" comes back unchanged, and List turns it into
    // null instead.
    if (text.size() == 19) {
        text[10] = 'T';
        text += 'Z';
    }
    return text;
}

// The list is found through ORBIS_GROUP_FOLDER_NAME, from the process environment or the
// installation's registry.
int LoadFailure() {
    std::string problem = tessel::host_root_problem(true);
    // The host root problem is named only when the variable is not in the environment, since the
    // environment alone can locate the list.
    if (!problem.empty() && std::getenv("ORBIS_GROUP_FOLDER_NAME") == nullptr)
        return tessel::failure("cannot load the snapshot list: " + problem);
    return tessel::failure("cannot load the snapshot list (is ORBIS_GROUP_FOLDER_NAME known?)");
}

std::vector<char> Writable(const std::string& text) {
    // The library calls take a char pointer they may change, so the text is copied with a closing
    // NUL; an empty string gives a one-byte buffer.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

int List(const tessel::Args& args) {
    std::string first;
    bool have_first = false;
    for (size_t i = 1; i < args.size(); ++i) {
        // --first with no value after it falls through to the unexpected-argument error; a
        // repeated --first keeps the last one.
        if (args[i] == "--first" && i + 1 < args.size()) {
            first = args[++i];
            have_first = true;
        } else {
            return tessel::usage_error("snapshot", "unexpected argument '" + args[i] + "'");
        }
    }
    if (int rc = tessel::need_host_root(false)) return rc;
    ComScope com;
    auto list = std::make_unique<SnapshotList>();
    // The list is zeroed before loading, so a load that does not set every field leaves zeros, not
    // garbage.
    std::memset(list.get(), 0, sizeof *list);
    std::vector<char> buffer = Writable(first);
    // Only a return of 1 counts as loaded; without --first a null pointer is passed, not an empty
    // string.
    if (LoadSnapshotsList(have_first ? buffer.data() : nullptr, list.get()) != 1)
        return LoadFailure();
    if (tessel::json_output()) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        // The loop stops at the array size as well as at count, so a count out of range cannot
        // read past the entries.
        for (int i = 0; i < list->count && i < TSC_SNAPSHOT_MAX_ENTRIES; ++i) {
            const SnapshotEntry& e = list->entries[i];
            // Paths are converted from Latin-1 so the JSON document holds valid UTF-8; the text
            // form prints the raw bytes.
            entries.push_back({{"path", host::dom::Latin1ToUtf8(e.path)},
                               {"size", e.size},
                               {"last_write", FileTime(e.lastWrite) == "-"
                                                  ? nlohmann::ordered_json()
                                                  : nlohmann::ordered_json(Rfc3339(e.lastWrite))}});
        }
        tessel::print_json({{"order_by_time", list->orderByTime == 1},
                            {"ignore_future_time", list->ignoreFutureTime == 1},
                            {"entries", entries}});
        return 0;
    }
    std::cout << "OrderByTime " << (list->orderByTime == 1 ? "TRUE" : "FALSE") << "\n"
              << "IgnoreFutureTime " << (list->ignoreFutureTime == 1 ? "TRUE" : "FALSE") << "\n";
    for (int i = 0; i < list->count && i < TSC_SNAPSHOT_MAX_ENTRIES; ++i) {
        const SnapshotEntry& e = list->entries[i];
        std::cout << FileTime(e.lastWrite) << "\t" << e.size << "\t" << e.path << "\n";
    }
    return 0;
}

int Add(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("snapshot", "add takes one PATH");
    std::vector<char> path = Writable(args[1]);
    // Trimming comes before the empty check, so a path of only spaces is rejected as empty.
    tsc_trim_spaces(path.data());
    if (path[0] == '\0') return tessel::usage_error("snapshot", "empty path");
    if (int rc = tessel::need_host_root(false)) return rc;
    ComScope com;
    auto list = std::make_unique<SnapshotList>();
    std::memset(list.get(), 0, sizeof *list);
    if (LoadSnapshotsList(nullptr, list.get()) != 1) return LoadFailure();
    for (int i = 0; i < list->count && i < TSC_SNAPSHOT_MAX_ENTRIES; ++i) {
        // The comparison ignores case, and finding a duplicate is success (exit 0) with a note on
        // standard error.
        if (strcasecmp(list->entries[i].path, path.data()) == 0) {
            std::cerr << "tessel snapshot: already listed: " << list->entries[i].path << "\n";
            return 0;
        }
    }
    // Checked here so the message comes before the disk is examined; the limit leaves two bytes of
    // the path field unused.
    if (std::strlen(path.data()) > TSC_SNAPSHOT_PATH_SIZE - 2)
        return tessel::failure("path too long (at most " +
                               std::to_string(TSC_SNAPSHOT_PATH_SIZE - 2) + " characters)");
    // A snapshot that is not there would only fail later, when the server loads it.
    const std::string host_path = host::MapPath(path.data());
    struct stat st;
    if (::stat(host_path.c_str(), &st) != 0) {
        const int error = errno;
        // Only a denied search is reported as such; every other stat failure reads as a missing
        // file.
        if (error == EACCES) return tessel::failure("permission denied on " + host_path);
        return tessel::failure(std::string("no file ") + path.data());
    }
    // Directories and other non-regular files are refused.
    if (!S_ISREG(st.st_mode)) return tessel::failure(std::string(path.data()) + " is not a file");
    int32_t before = list->count;
    AddToSnapshotList(path.data(), list.get());
    // AddToSnapshotList returns nothing, so an unchanged count is taken as a refusal, and the
    // cause is inferred: a full list first, otherwise the path length.
    if (list->count == before) {
        if (list->count >= TSC_SNAPSHOT_MAX_ENTRIES)
            return tessel::failure("the snapshot list is full (" +
                                   std::to_string(TSC_SNAPSHOT_MAX_ENTRIES) + " entries)");
        return tessel::failure("path too long (at most " +
                               std::to_string(TSC_SNAPSHOT_PATH_SIZE - 2) + " characters)");
    }
    if (SaveSnapshotList(list.get()) != 1) return tessel::failure("cannot save the snapshot list");
    return 0;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error("snapshot", "expected list or add");
    // Each action gets the whole word list, verb included, so its own parsing starts at index 1.
    if (args[0] == "list") return List(args);
    if (args[0] == "add") return Add(args);
    return tessel::usage_error("snapshot", "unknown action '" + args[0] + "'");
}

const tessel::Registrar registrar{
    {"snapshot", "list or extend the group's snapshot list", kUsage, Run}};

}  // namespace
