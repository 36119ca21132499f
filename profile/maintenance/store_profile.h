// Storing a profile of the caller's making, and the test whether the group's database server
// runs (the active profile must not change while it does).
#pragma once

#include <cstdint>
#include <string>

#include "tsc_profile.h"

namespace tsl {

// Checks a record before a store: a name, seven locations (an empty TSLHistoryShare is first
// derived in the caller's record as "<TSLHistorianDataRoot>\arcs"), at least one task.
// Texts must be terminated inside their fields. 0; -2000 null record; -2224 empty or
// unterminated name; -2139 ("Cannot set the profile name") a name holding a control
// character; -2225 a location empty, unterminated, or a derived history share that
// does not fit its field; -2227 no tasks; -2230 an access list shorter than the 8 bytes a
// profile can be read back with.
TSLProfileStatus ValidateOneTSLProfile(TSLProfile* profile);

// True when text holds a control character (C0, DEL, or C1 in the records' 8-bit text), which
// would reach terminals and logs as an escape sequence: profile names never hold one.
bool HasControlCharacter(const char* text);

// The store itself, on the document at documentPath (created when the file does not exist).
// The caller holds the profile lock and has COM on the thread; the record must be valid.
// The file is written once, at the end, atomically; a failure leaves it as it was. Catches
// everything itself (-2098).
TSLProfileStatus SetTSLProfileNoLock(const char* documentPath, TSLProfile* profile);

// 1 while the group's database server keeps its marker mapping
// "Global\Tessel_<group id>/Database/DatabaseSharedMemory", else 0.
int32_t IsTSLRunning();

// The group id of the installation's version and group (value GroupId of the group's key,
// "200" when it cannot be read) into a 32-byte buffer. 0; -2252 null buffer; -2253 the
// group's key cannot be opened (buffer untouched).
TSLProfileStatus GetTSLGroupId(char* groupId);

// The name of the database server's marker mapping for the current installation.
std::string DatabaseServerMarkerName();

}  // namespace tsl
