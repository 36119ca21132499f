// `tessel cluster start DIR | stop | disk | active`: moving the installation onto a disk that
// the nodes of a cluster share, and the queries about it.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/kernel_objects.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

const char* kUsage =
    "tessel cluster start DIR\n"
    "tessel cluster stop\n"
    "tessel cluster disk [--json]\n"
    "tessel cluster active [--json]\n"
    "\n"
    "start   records DIR (a drive or share path, e.g. S:\\Cluster or \\\\server\\share\\dir)\n"
    "        as the shared directory, writes the active profile to the profiles document\n"
    "        there with its locations below DIR and copies the files that\n"
    "        ClusterSharedFiles.xml lists; a failed start records nothing\n"
    "stop    clears the shared directory (profiles and files stay where they are)\n"
    "disk    prints the drive of the shared directory (e.g. S:), or nothing when there is none\n"
    "active  prints 1 when this node sees the shared directory's data root, else 0\n"
    "\n"
    "start and stop print nothing on success; a failure prints the library's message and\n"
    "exits with status 1. The group's server must not run for start and stop.";

// The library's message is in `message` when the call wrote one, else the code's.
int Fail(const std::string& what, TSLProfileStatus rc, const char* message) {
    std::string problem = tessel::permission_problem({host::KernelObjectDirectory()}, true);
    std::string head = problem.empty() ? what : problem;
    // A message of the call's own (a step that failed) comes before the code's.
    if (message[0] != '\0' && message != tessel::library_message(rc))
        head += ": " + std::string(message);
    return tessel::library_failure(head, rc);
}

int Start(const tessel::Args& args) {
    // args[0] is "start", so exactly one DIR means a size of 2.
    if (args.size() != 2) return tessel::usage_error("cluster", "start takes one DIR");
    if (args[1].empty()) return tessel::usage_error("cluster", "empty DIR");
    // Every syntax check comes before any environment check. A malformed DIR is therefore reported
    // as a usage error even on a host without an installation root.
    if (!tessel::is_drive_or_share_path(args[1]))
        return tessel::usage_error("cluster",
                                   "DIR must be a drive path (S:\\Cluster) or a share "
                                   "path (\\\\server\\share\\dir), not '" +
                                       args[1] + "'");
    if (int rc = tessel::need_host_root()) return rc;
    // A non-empty answer names why DIR's drive or share is unavailable, and it stops the start
    // before the library is called.
    const std::string missing = tessel::missing_drive(args[1]);
    if (!missing.empty()) return tessel::failure(args[1] + ": " + missing);
    // Copies DIR into a writable NUL-terminated buffer, because TSLStartSharing takes a non-const
    // `char*`.
    std::vector<char> directory(args[1].begin(), args[1].end());
    directory.push_back('\0');
    int32_t status = 0;
    // Starting empty lets Fail tell "the call wrote no message" from a step's own text.
    char message[1024] = "";
    TSLProfileStatus rc = TSLStartSharing(directory.data(), 0, &status, message);
    if (rc != 0) return Fail("cannot start sharing on " + args[1], rc, message);
    return 0;
}

int Stop() {
    int32_t status = 0;
    char message[1024] = "";
    TSLProfileStatus rc = TSLStopSharing(&status, message, nullptr);
    if (rc != 0) return Fail("cannot stop sharing", rc, message);
    return 0;
}

int Disk() {
    char disk[1024] = "";
    int32_t status = 0;
    char message[1024] = "";
    TSLProfileStatus rc = TSLGetSharedDisk(disk, &status, message, nullptr);
    if (rc != 0) return Fail("cannot read the shared disk", rc, message);
    if (tessel::json_output()) {
        // An empty disk becomes JSON null, while text output prints no line at all for it.
        tessel::print_json({{"disk", disk[0] != '\0' ? nlohmann::ordered_json(disk)
                                                     : nlohmann::ordered_json(nullptr)}});
    } else if (disk[0] != '\0') {
        std::cout << disk << "\n";
    }
    return 0;
}

int Active() {
    int32_t active = 0;
    TSLProfileStatus rc = AmITheActiveNode(&active);
    // Passing "" means Fail reports only the code's own text, since this call has no message
    // buffer.
    if (rc != 0) return Fail("cannot tell whether this node is the active one", rc, "");
    if (tessel::json_output()) {
        tessel::print_json({{"active", active != 0}});
    } else {
        // Text output prints the raw integer, while JSON reduces any non-zero value to true.
        std::cout << active << "\n";
    }
    return 0;
}

int Run(const tessel::Args& args) {
    // "start" is dispatched before the one-word check because it alone takes DIR, and Start does
    // its own host-root check after its own syntax checks.
    if (args.empty()) return tessel::usage_error("cluster", "expected start, stop, disk or active");
    const std::string& verb = args[0];
    if (verb == "start") return Start(args);
    if (verb != "stop" && verb != "disk" && verb != "active")
        return tessel::usage_error("cluster", "unknown action '" + verb + "'");
    if (args.size() != 1)
        return tessel::usage_error("cluster", "unexpected argument '" + args[1] + "'");
    // Shared by stop, disk and active, and placed after argument checks so usage errors win.
    if (int rc = tessel::need_host_root()) return rc;
    if (verb == "stop") return Stop();
    if (verb == "disk") return Disk();
    return Active();
}

// Registers the command under "cluster" during static initialisation, with kUsage as its help
// text.
const tessel::Registrar registrar{
    {"cluster", "start or stop cluster sharing, show the shared disk and the active node", kUsage,
     Run}};

}  // namespace
