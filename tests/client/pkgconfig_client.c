/* A C client built with `pkg-config --cflags --libs libtsc` against an installed prefix: it
 * links the library at build time, reads the profile list and one environment variable.
 * TSC_HOST_ROOT names an initialised host root. */
#include <stdio.h>
#include <string.h>

#include "tsc_profile.h"
#include "tsc_runtime.h"

int main(void) {
    TSLProfileList list;
    memset(&list, 0, sizeof list);
    TSLProfileStatus rc = GetListOfTSLProfiles(&list);
    if (rc != 0) {
        char message[512];
        uint32_t length = sizeof message;
        GetTSLProfileErrorMessage(rc, message, &length);
        fprintf(stderr, "GetListOfTSLProfiles: %s (%d)\n", message, rc);
        return 1;
    }
    printf("c client: %d profile(s), active %s\n", list.Count,
           list.ActiveIndex >= 0 ? list.Entries[list.ActiveIndex].Name : "(none)");
    FreeListOfTSLProfiles(&list);
    const char* group = tsc_getenv("ORBIS_GROUP_NAME");
    if (group == NULL) {
        fprintf(stderr, "tsc_getenv(ORBIS_GROUP_NAME) gave nothing\n");
        return 1;
    }
    printf("c client: ORBIS_GROUP_NAME=%s\n", group);
    return 0;
}
