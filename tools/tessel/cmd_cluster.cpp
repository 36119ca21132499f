// `tessel cluster start DIR | stop | disk | active`: moving the installation onto a disk that
// the nodes of a cluster share, and the queries about it.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

const char* kUsage =
    "tessel cluster start DIR\n"
    "tessel cluster stop\n"
    "tessel cluster disk\n"
    "tessel cluster active\n"
    "\n"
    "start   records DIR (a full path, e.g. S:\\Cluster) as the shared directory, writes the\n"
    "        active profile to the profiles document there with its locations below DIR and\n"
    "        copies the files that ClusterSharedFiles.xml lists; a failed start records\n"
    "        nothing\n"
    "stop    clears the shared directory (profiles and files stay where they are)\n"
    "disk    prints the drive of the shared directory (e.g. S:), or nothing when there is none\n"
    "active  prints 1 when this node sees the shared directory's data root, else 0\n"
    "\n"
    "Each prints the library's status message; a failure exits with status 1. The group's\n"
    "server must not run for start and stop.";

// The library's status message for a status, written by the call into `message`.
int Report(TSLProfileStatus rc, const char* message) {
    std::string text = message;
    if (rc != 0) return tessel::failure(text + " (" + std::to_string(rc) + ")");
    std::cout << text << "\n";
    return 0;
}

std::string Message(TSLProfileStatus code) {
    char message[1024];
    uint32_t length = sizeof message;
    GetTSLProfileErrorMessage(code, message, &length);
    return message;
}

int Start(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error("cluster", "start takes one DIR");
    if (args[1].empty()) return tessel::usage_error("cluster", "empty DIR");
    std::vector<char> directory(args[1].begin(), args[1].end());
    directory.push_back('\0');
    int32_t status = 0;
    char message[1024] = "";
    TSLProfileStatus rc = TSLStartSharing(directory.data(), 0, &status, message);
    if (message[0] == '\0') return Report(rc, Message(rc).c_str());
    return Report(rc, message);
}

int Stop() {
    int32_t status = 0;
    char message[1024] = "";
    TSLProfileStatus rc = TSLStopSharing(&status, message, nullptr);
    if (message[0] == '\0') return Report(rc, Message(rc).c_str());
    return Report(rc, message);
}

int Disk() {
    char disk[1024] = "";
    int32_t status = 0;
    char message[1024] = "";
    TSLProfileStatus rc = TSLGetSharedDisk(disk, &status, message, nullptr);
    if (rc != 0) return Report(rc, message[0] != '\0' ? message : Message(rc).c_str());
    std::cout << disk << "\n";
    return Report(rc, message);
}

int Active() {
    int32_t active = 0;
    TSLProfileStatus rc = AmITheActiveNode(&active);
    if (rc != 0) return Report(rc, Message(rc).c_str());
    std::cout << active << "\n";
    return Report(rc, Message(rc).c_str());
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error("cluster", "expected start, stop, disk or active");
    const std::string& verb = args[0];
    if (verb == "start") return Start(args);
    if (verb != "stop" && verb != "disk" && verb != "active")
        return tessel::usage_error("cluster", "unknown action '" + verb + "'");
    if (args.size() != 1)
        return tessel::usage_error("cluster", "unexpected argument '" + args[1] + "'");
    if (verb == "stop") return Stop();
    if (verb == "disk") return Disk();
    return Active();
}

const tessel::Registrar registrar{
    {"cluster", "start or stop cluster sharing, show the shared disk and the active node", kUsage,
     Run}};

}  // namespace
