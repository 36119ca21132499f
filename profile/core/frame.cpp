/*
 * Pairs CoInitializeEx with CoUninitialize, releasing only when initialization succeeded, and also
 * accepts an apartment already set with another model.
 */
#include "profile/core/frame.h"

#include "tsc_com.h"

namespace tsl {

ComScope::ComScope() {
    hr_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ok_ = SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE;
    must_uninit_ = SUCCEEDED(hr_);
}

ComScope::~ComScope() {
    if (must_uninit_) CoUninitialize();
}

}  // namespace tsl
