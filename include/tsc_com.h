/* COM apartment bookkeeping for the calling thread. Callers of the snapshot-list functions and
 * of the local-time functions initialise COM on their thread first; the profile functions do
 * it themselves and leave an apartment that the caller set up alone. */
#ifndef TSC_COM_H
#define TSC_COM_H

#include "tsc_export.h"
#include "tsc_wintypes.h"

TSC_EXTERN_C_BEGIN

/* S_OK the first time on a thread; S_FALSE when the thread is already in the same model (the
 * count goes up and needs one more CoUninitialize); RPC_E_CHANGED_MODE when it is in the other
 * model (nothing changes); E_INVALIDARG for a reserved pointer or an unknown flag. */
TSC_API HRESULT CoInitializeEx(void* reserved, DWORD model);
/* Balances one successful CoInitializeEx of the calling thread; without one it does nothing. */
TSC_API void CoUninitialize(void);

TSC_EXTERN_C_END

#endif
