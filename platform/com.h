// COM support inside the library: the calling thread's apartment and the exception that a
// failed value conversion or a call through a null interface raises.
#pragma once

#include <exception>

#include "tsc_com.h"
#include "tsc_wintypes.h"

namespace host {

// True while the calling thread has initialised COM (S_OK or S_FALSE not yet balanced).
bool ComInitialized();

// An HRESULT thrown as an exception, like the COM support layer's error.
class ComError : public std::exception {
  public:
    explicit ComError(HRESULT hr);
    HRESULT Error() const noexcept { return hr_; }
    const char* what() const noexcept override { return text_; }

  private:
    HRESULT hr_;
    char text_[48];
};

}  // namespace host
