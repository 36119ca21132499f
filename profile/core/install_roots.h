// Installation roots, server bitness, product version and group, data root directory and the
// path of the profiles document.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "tsc_profile.h"
#include "tsc_wintypes.h"

namespace host::dom {
class Node;
}

namespace tsl {

// Installation root by server bitness: 0, 1 (the Setup key cannot be opened) or -1 (no
// usable value). Buffers: in/out length (in: capacity; out: characters, terminator excluded).
int GetNorvaneRootDirectory(char* buffer, uint32_t* length);
int GetNorvaneRootDirectory32Bit(char* buffer, uint32_t* length);
int GetNorvaneRootDirectory64Bit(char* buffer, uint32_t* length);
int GetNorvaneRootDirectoryDefault(char* buffer, uint32_t* length);

TSLProfileStatus GetTSLDataRootDirectory(int consultLegacy, char* buffer, uint32_t* length);
TSLProfileStatus GetNorvaneVireoRootDirectory(char* buffer, uint32_t* length);
// The TSLDataRoot location of one profile element ("" when it has none).
TSLProfileStatus GetTSLDataRoot(const host::dom::Node& profile, char* buffer, uint32_t capacity);

// "SystemDrive", else "HOMEDRIVE", else "C:"; buffer of at least 32 bytes.
void GetSystemDriveName(char* buffer);
// The file check lives in platform/files; the profile store names it unqualified.
using host::CheckFileExistence;

// File-system redirection of 32-bit processes does not exist on this host: these answer 0
// (entry point not available), taking the profile lock as the callers expect.
BOOL IsWow64();
BOOL DisableWow64Redirection(void** oldValue);
BOOL RevertWow64Redirection(void* oldValue);

// Group name of the installation for a version; never empty ("group200" by default).
void LookupGroupName(const char* version, std::string& out);
// Legacy-layout flag of a version and group: 1 when anything is missing.
int ReadLegacyPath(const char* version, const char* group);

// Version and group with 32-byte buffers, as the registry readers use them.
TSLProfileStatus VersionAndGroup(std::string& version, std::string& group);

// Forgets the cached server bitness (tests that rewrite the task service's executable).
void ResetServerBitnessForTesting();

}  // namespace tsl
