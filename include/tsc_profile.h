/* System profiles: the records exchanged with callers and the exported profile functions.
 *
 * Every profile function returns a TSLProfileStatus: 0 on success, -2383 .. -2000 for the
 * library's own failures (GetTSLProfileErrorMessage renders each), 14 from the path builders
 * for a buffer that is too small, 1 and -1 passed on from the installation-root readers.
 *
 * Buffers are 8-bit text with an in/out length: in, the capacity in bytes; out, the
 * characters written without the terminator.
 *
 * Records are plain C structures with natural alignment; their layout is part of the
 * exported interface (tests/record_layout_test.cpp pins every size and offset). Callers
 * allocate the outer records; the library allocates the arrays inside them, which
 * FreeTSLProfile and FreeListOfTSLProfiles release. */
#ifndef TSC_PROFILE_H
#define TSC_PROFILE_H

#include <stdint.h>

#include "tsc_export.h"
#include "tsc_wintypes.h"

/* ===== Status ===== */

typedef int32_t TSLProfileStatus;

/* ===== Records ===== */

#define TSL_PROFILE_NAME_SIZE 128
#define TSL_PROFILE_LOCATION_SIZE 1024
#define TSL_PROFILE_RESERVED_SIZE 128
#define TSL_RIGHT_LABEL_SLOTS 32
#define TSL_RIGHT_LABEL_SIZE 32
#define TSL_ROLE_TEXT_SIZE 64
#define TSL_COMPLIANCE_KEY_SIZE 43
#define TSL_COMPLIANCE_KEY_HEX_SIZE 87 /* 86 lowercase hex digits and the terminator */
#define TSL_TASK_SHORT_TEXT_SIZE 128
#define TSL_TASK_TEXT_SIZE 1024

/* One role row of the database access list. */
typedef struct TSLRoleRights {
    char Name[TSL_ROLE_TEXT_SIZE];       /* role name; the identifier when the role is unknown */
    char Identifier[TSL_ROLE_TEXT_SIZE]; /* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case */
    uint32_t Rights;                     /* bit i: the role holds right i of the rights table */
    uint32_t EntryWord;                  /* the entry word of the stored entry */
} TSLRoleRights;

/* The access-list part at the start of TSLDBProperties. Roles and ACLBytes are allocated
 * by the library (C allocator) and released by FreeTSLProfile. */
typedef struct TSLDatabaseACL {
    char Labels[TSL_RIGHT_LABEL_SLOTS][TSL_RIGHT_LABEL_SIZE]; /* right labels */
    uint32_t LabelCount;                                      /* number of labels */
    int32_t RoleCount;                                        /* rows in Roles */
    TSLRoleRights* Roles;                                     /* RoleCount rows, or null */
    uint32_t ACLLength;                                       /* bytes in ACLBytes */
    unsigned char* ACLBytes;                                  /* the stored access list, or null */
} TSLDatabaseACL;

/* The database properties of a profile. */
typedef struct TSLDBProperties {
    TSLDatabaseACL ACL;
    char System21CFR11Mode[TSL_COMPLIANCE_KEY_HEX_SIZE]; /* compliance key, lowercase hex, or "" */
    char TSLSystemAccount[128];                          /* account the server runs under, or "" */
    char TSLVersion[33];                                 /* product version, e.g. "17.0" */
    int32_t ComplianceOn;                                /* decoded from the key: 1 on, 0 off */
    int32_t System21CFR11EnableTime;                     /* time compliance mode was switched on */
    int32_t MaximumPointCount;
    int32_t GroupNumber; /* the number of the group, from the group name */
    int16_t Audit_Trail_Generation;
    int16_t AutoStart; /* 1 start at boot, 0 not */
    int16_t ProcessPrioritySwitch;
} TSLDBProperties;

/* One task of a profile. Text fields are NUL-terminated. */
typedef struct TSLTask {
    char Name[TSL_TASK_SHORT_TEXT_SIZE];
    char CurrentDirectory[TSL_TASK_TEXT_SIZE];
    char ErrorFile[TSL_TASK_TEXT_SIZE];
    char Executable[TSL_TASK_TEXT_SIZE];
    char InputFile[TSL_TASK_TEXT_SIZE];
    char OutputFile[TSL_TASK_TEXT_SIZE];
    char Parameters[TSL_TASK_TEXT_SIZE];
    char SubSystem[TSL_TASK_SHORT_TEXT_SIZE];
    char AffinityLabel[TSL_TASK_SHORT_TEXT_SIZE]; /* display text of ProcessorAffinity */
    char PriorityLabel[TSL_TASK_SHORT_TEXT_SIZE]; /* display text of ProcessPriority */
    uint32_t FirstRestart;
    uint32_t LastRestart;
    uint32_t RestartInterval;
    int16_t AutoRestart;
    int16_t External; /* 1 or 0 */
    int16_t MaxRetries;
    int16_t RetryCount;
    int16_t SkipDuringStartup;
    int16_t Order; /* start order, ascending */
    int16_t WaitForInitTime;
    int16_t ProcessorAffinity; /* -1 all processors, n >= 0 processor n */
    int16_t ProcessPriority;   /* 0..4, index into the priority labels */
} TSLTask;

/* One system profile. The role table, the access-list bytes and Tasks belong to the record
 * once the library filled it: release them with FreeTSLProfile, and never free two plain
 * copies of one filled record. */
typedef struct TSLProfile {
    char Name[TSL_PROFILE_NAME_SIZE];
    int32_t LastUpdate; /* seconds since 1970 of the last store; 0 when unknown */
    char TSLDataRoot[TSL_PROFILE_LOCATION_SIZE];
    char TSLRepositoryData[TSL_PROFILE_LOCATION_SIZE];
    char QwirlCompressedSource[TSL_PROFILE_LOCATION_SIZE];
    char VireoDataRoot[TSL_PROFILE_LOCATION_SIZE];
    char TSLGroupFolder[TSL_PROFILE_LOCATION_SIZE];
    char TSLHistorianDataRoot[TSL_PROFILE_LOCATION_SIZE];
    char TSLHistoryShare[TSL_PROFILE_LOCATION_SIZE];
    char Reserved1[TSL_PROFILE_RESERVED_SIZE]; /* cleared by every read, otherwise unused */
    char Reserved2[TSL_PROFILE_RESERVED_SIZE];
    char Reserved3[TSL_PROFILE_RESERVED_SIZE];
    int32_t ActiveRequested; /* in: 1 = read the active profile, else the one named by Name */
    TSLDBProperties DBProperties;
    int32_t TaskCount;
    TSLTask* Tasks; /* TaskCount entries, allocated by the library */
} TSLProfile;

typedef struct TSLProfileListEntry {
    char Name[TSL_PROFILE_NAME_SIZE];
    char TSLDataRoot[TSL_PROFILE_LOCATION_SIZE]; /* empty when the profile has none */
} TSLProfileListEntry;

typedef struct TSLProfileList {
    int32_t Count;
    int32_t ActiveIndex;          /* entry named by the document's CurrentProfile, or -1 */
    TSLProfileListEntry* Entries; /* Count entries, allocated by the library */
} TSLProfileList;

TSC_EXTERN_C_BEGIN

/* ===== Profile lock and its holder record ===== */

TSC_API TSLProfileStatus CreateTSLProfileSharedMemory(void);
TSC_API TSLProfileStatus OpenTSLProfileSharedMemory(void);
TSC_API TSLProfileStatus CloseTSLProfileSharedMemory(void);
TSC_API TSLProfileStatus GetTSLProfileLockInfo(uint32_t* processId, uint32_t* threadId,
                                               uint32_t* holderCode, uint32_t* previousHolderCode);

/* ===== Records ===== */

TSC_API void FreeTSLProfile(TSLProfile* profile);
TSC_API void FreeListOfTSLProfiles(TSLProfileList* list);

/* ===== Installation roots, version, group and the profile file path ===== */

TSC_API int32_t GetTSLServerBitness(void); /* -1 unknown, 0 32-bit, 1 64-bit */
TSC_API LONG RegOpenKeyUsingTSLServerBitness(HKEY key, const char* subkey, DWORD options,
                                             REGSAM access, HKEY* result);
TSC_API TSLProfileStatus GetTSLProfileFilePath(int32_t useShared, char* buffer, uint32_t* length);
TSC_API TSLProfileStatus GetTSLProfileTSLVersion(char* version /* at least 32 bytes */);
TSC_API TSLProfileStatus GetTSLProfileTSLVersionAndGroupName(char* version,
                                                             uint32_t versionCapacity, char* group,
                                                             uint32_t groupCapacity);
/* Shell folders. size: in, the buffer size; out, the length needed including the NUL.
 * Result 0, 14 (buffer too small) or -1 (folder unavailable). */
TSC_API int32_t TSCGetUserAppDataPath(uint32_t* size, char* buffer);
TSC_API int32_t TSCGetCommonAppDataPath(uint32_t* size, char* buffer);
TSC_API int32_t TSCGetUserLocalAppDataPath(uint32_t* size, char* buffer);

/* ===== Reading profiles ===== */

TSC_API TSLProfileStatus GetListOfTSLProfiles(TSLProfileList* list);
TSC_API TSLProfileStatus GetTSLProfile(TSLProfile* profile);
TSC_API TSLProfileStatus GetTSLProfileWithSentraRoles(TSLProfile* profile);
/* context: any non-null pointer; it is only tested for null. */
TSC_API TSLProfileStatus ReadOneTSLProfile(void* context, TSLProfile* profile);
TSC_API TSLProfileStatus GetCurrentTSLProfile(void* context, char* name, uint32_t* length);
TSC_API TSLProfileStatus SetCurrentTSLProfile(void* context, const char* name);

/* ===== Profile directories ===== */

TSC_API TSLProfileStatus CreateAllDirectoriesForTSLProfile(const TSLProfile* profile);

/* ===== Status messages ===== */

/* Neither pointer is tested; length must be at least 1. */
TSC_API void GetTSLProfileErrorMessage(int32_t code, char* buffer, uint32_t* length);

/* ===== Storing a profile ===== */

TSC_API TSLProfileStatus SetTSLProfile(TSLProfile* profile);
TSC_API int32_t CanIUpdateActiveTSLProfile(void);

/* ===== Active profile, rename and delete ===== */

TSC_API TSLProfileStatus SetActiveTSLProfile(const char* name);
TSC_API TSLProfileStatus RenameTSLProfile(const char* oldName, const char* newName);
TSC_API TSLProfileStatus DeleteTSLProfile(const char* name);
TSC_API TSLProfileStatus DeleteTSLProfileFile(void);
/* Deprecated: the arguments are not used; always answers -2177 (use SetTSLProfile). */
TSC_API TSLProfileStatus SaveOneTSLProfile(void* context, TSLProfile* profile);

/* ===== Task definitions ===== */

TSC_API TSLProfileStatus GetTSHPrimeAffinity(int32_t* affinity);
TSC_API TSLProfileStatus GetTSHPrimeAffinityPriority(int32_t* affinity, int32_t* priority);

/* ===== Capturing the registry into the active profile ===== */

/* An empty or null text leaves that location alone. */
TSC_API TSLProfileStatus SaveRegistryInfoToActiveTSLProfile(const char* historyShare,
                                                            const char* groupFolder);

/* ===== Task service control ===== */

TSC_API TSLProfileStatus TSLStartTaskService(int32_t disableStartAtBoot);
TSC_API TSLProfileStatus TSLStopTaskService(void);

/* ===== Compliance key ===== */

/* Make a 43-byte key for on (non-zero) or off; a zero byte follows when keyLength >= 44.
 * 0 or -1. */
TSC_API int32_t TSLEncryptComplianceKey(int32_t on, unsigned char* key, uint32_t keyLength);
/* Decode a 43-byte key into *on (1 or 0); a key that does not decode gives 0 and -1. */
TSC_API int32_t TSLDecryptComplianceKey(int32_t* on, const unsigned char* key, uint32_t keyLength);
/* The byte value of two hexadecimal digits. */
TSC_API unsigned char TSLProfileConvertHexToByte(const char* digits);

/* ===== Cluster sharing ===== */

/* message: a buffer of 1024 bytes that receives the status's message. A trailing backslash
 * of sharedDirectory is removed in place. disk (TSLGetSharedDisk): at least 32 bytes; it
 * receives the drive of the shared directory ("S:") or stays empty (no drive, not shared).
 * AmITheActiveNode: *active 1 when this node sees the shared directory's data root. */
TSC_API TSLProfileStatus TSLStartSharing(char* sharedDirectory, int32_t stop, int32_t* status,
                                         char* message);
TSC_API TSLProfileStatus TSLStopSharing(int32_t* status, char* message, void* reserved);
TSC_API TSLProfileStatus TSLGetSharedDisk(char* disk, int32_t* status, char* message,
                                          void* reserved);
TSC_API TSLProfileStatus AmITheActiveNode(int32_t* active);

TSC_EXTERN_C_END

#endif
