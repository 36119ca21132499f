/* Registry handles handed out by libtsc (RegOpenKeyUsingTSLServerBitness) are closed with
 * this function. */
#ifndef TSC_REGISTRY_H
#define TSC_REGISTRY_H

#include "tsc_export.h"
#include "tsc_wintypes.h"

TSC_EXTERN_C_BEGIN

TSC_API LONG RegCloseKey(HKEY key);

TSC_EXTERN_C_END

#endif
