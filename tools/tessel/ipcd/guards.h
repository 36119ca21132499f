// Mappings the server must not lose to a file cut short by another process.
//
// A shared mapping whose file shrinks raises SIGBUS on the next access to the lost pages. For
// the table, its lock and the counters' block the handler grows the file back and copies what
// the mapping must hold (the server's copy), and the access goes on. A watch on the files
// repairs them as soon as they change, before a client trips over them.
#pragma once

#include <cstddef>
#include <string>

namespace ipcd {

// Finds the mapping of the named object's file in this process and guards it. inside, when
// given, is an address in it; live_source/live point at the part that the server keeps
// current elsewhere; compare: repair also when the contents differ (only the server writes).
// Empty on success, else why the object is not guarded.
std::string GuardObject(const char* name, const void* inside, const char* live_source, void* live,
                        size_t live_length, bool compare);

// Installs the SIGBUS handler that repairs guarded mappings.
void InstallBusHandler();

// Watches every guarded file on the inotify descriptor watch_fd.
void WatchGuards(int watch_fd);

// Repairs guarded files that shrank (or, for those compared, whose contents differ from the
// server's copy); called from the main loop.
void CheckGuards();

// Called once per round of the main loop: the handler gives up on a mapping it had to repair
// too often within one round.
void NewGuardRound();

// Whether the handler repaired a mapping since the last call.
bool TakeRepaired();

// Forgets every guard, closing the guarded files.
void DropGuards();

}  // namespace ipcd
