/*
 * Tracks COM initialisation per thread: CoInitializeEx and CoUninitialize keep a nesting count and
 * the threading model of the first call, which ComInitialized reads, and ComError carries an
 * HRESULT with a formatted message.
 */
#include "platform/com.h"

#include <cstdio>

namespace host {
namespace {

// The calling thread's apartment: how many initialisations are outstanding, in which model.
struct Apartment {
    unsigned count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;

constexpr DWORD kModelMask = COINIT_APARTMENTTHREADED;
// COINIT_APARTMENTTHREADED, COINIT_DISABLE_OLE1DDE, COINIT_SPEED_OVER_MEMORY.
constexpr DWORD kKnownFlags = 0x2 | 0x4 | 0x8;

}  // namespace

bool ComInitialized() { return t_apartment.count > 0; }

ComError::ComError(HRESULT hr) : hr_(hr) {
    std::snprintf(text_, sizeof text_, "COM error 0x%08X", static_cast<unsigned>(hr));
}

}  // namespace host

extern "C" HRESULT CoInitializeEx(void* reserved, DWORD model) {
    if (reserved != nullptr || (model & ~host::kKnownFlags) != 0) return E_INVALIDARG;
    auto& a = host::t_apartment;
    DWORD wanted = model & host::kModelMask;
    if (a.count > 0) {
        // Only the apartment bit is compared, so later calls may differ in the other known flags
        // and still nest with S_FALSE.
        if (a.model != wanted) return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.count = 1;
    a.model = wanted;
    return S_OK;
}

extern "C" void CoUninitialize(void) {
    auto& a = host::t_apartment;
    if (a.count > 0) --a.count;
}
