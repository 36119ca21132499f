/* Every public header compiles as C11 on its own terms and the records have the same layout
 * in C as in C++; the program links against the shared library only, so the declared
 * functions it references must be exported under their plain C names. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tsc_export.h"
#include "tsc_profile.h"
#include "tsc_snapshot.h"
#include "tsc_wintypes.h"
#if defined(__has_include)
#if __has_include("tsc_runtime.h")
#include "tsc_runtime.h"
#endif
#endif

_Static_assert(sizeof(TSLRoleRights) == 136, "TSLRoleRights");
_Static_assert(sizeof(TSLDatabaseACL) == 1056, "TSLDatabaseACL");
_Static_assert(offsetof(TSLDatabaseACL, Roles) == 1032, "TSLDatabaseACL.Roles");
_Static_assert(offsetof(TSLDatabaseACL, ACLBytes) == 1048, "TSLDatabaseACL.ACLBytes");
_Static_assert(sizeof(TSLDBProperties) == 1328, "TSLDBProperties");
_Static_assert(offsetof(TSLDBProperties, ComplianceOn) == 1304, "TSLDBProperties.ComplianceOn");
_Static_assert(offsetof(TSLDBProperties, ProcessPrioritySwitch) == 1324,
               "TSLDBProperties.ProcessPrioritySwitch");
_Static_assert(sizeof(TSLTask) == 6688, "TSLTask");
_Static_assert(offsetof(TSLTask, FirstRestart) == 6656, "TSLTask.FirstRestart");
_Static_assert(offsetof(TSLTask, ProcessPriority) == 6684, "TSLTask.ProcessPriority");
_Static_assert(sizeof(TSLProfile) == 9032, "TSLProfile");
_Static_assert(offsetof(TSLProfile, ActiveRequested) == 7684, "TSLProfile.ActiveRequested");
_Static_assert(offsetof(TSLProfile, DBProperties) == 7688, "TSLProfile.DBProperties");
_Static_assert(offsetof(TSLProfile, TaskCount) == 9016, "TSLProfile.TaskCount");
_Static_assert(offsetof(TSLProfile, Tasks) == 9024, "TSLProfile.Tasks");
_Static_assert(sizeof(TSLProfileListEntry) == 1152, "TSLProfileListEntry");
_Static_assert(sizeof(TSLProfileList) == 16, "TSLProfileList");
_Static_assert(offsetof(TSLProfileList, Entries) == 8, "TSLProfileList.Entries");
_Static_assert(sizeof(SnapshotEntry) == 1040, "SnapshotEntry");
_Static_assert(sizeof(SnapshotList) == 66576, "SnapshotList");
_Static_assert(offsetof(SnapshotList, count) == 66560, "SnapshotList.count");
_Static_assert(sizeof(TSLProfileStatus) == 4, "TSLProfileStatus");

int main(void) {
    /* The record functions accept null and empty records from C. */
    TSLProfile profile;
    TSLProfileList list;
    memset(&profile, 0, sizeof profile);
    memset(&list, 0, sizeof list);
    FreeTSLProfile(NULL);
    FreeTSLProfile(&profile);
    FreeListOfTSLProfiles(NULL);
    FreeListOfTSLProfiles(&list);
    if (list.ActiveIndex != -1 || list.Count != 0) {
        fprintf(stderr, "FreeListOfTSLProfiles did not reset the list\n");
        return 1;
    }
    /* A compliance key round trip through the shared library. */
    unsigned char key[TSL_COMPLIANCE_KEY_SIZE];
    int32_t on = -1;
    if (TSLEncryptComplianceKey(1, key, sizeof key) != 0 ||
        TSLDecryptComplianceKey(&on, key, sizeof key) != 0 || on != 1) {
        fprintf(stderr, "compliance key round trip failed\n");
        return 1;
    }
    if (TSLProfileConvertHexToByte("4f") != 79) {
        fprintf(stderr, "TSLProfileConvertHexToByte(4f) != 79\n");
        return 1;
    }
    puts("ok");
    return 0;
}
