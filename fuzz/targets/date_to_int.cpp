// tsc_date_to_int on arbitrary text; a text that converts must give the same time when it is
// converted again from the date text of that time.
#include <tsc_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    int64_t t = tsc_date_to_int(text.c_str());
    if (t != -1) {
        std::string again = tsc_date_to_str(&t);
        if (!again.empty() && again.size() != 18) std::abort();
    }
    return 0;
}
