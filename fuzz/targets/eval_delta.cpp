// tsc_eval_delta on arbitrary text: the result must be one of its three answers, and seconds
// are written only on success.
#include <tsc_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int32_t seconds = 0x5a5a5a5a;
    int rc = tsc_eval_delta(text.data(), &seconds);
    if (rc != 0 && rc != -1 && rc != -2) std::abort();
    if (rc != 0 && seconds != 0x5a5a5a5a) std::abort();
    return 0;
}
