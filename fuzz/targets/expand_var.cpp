// Variable expansion and logical names on arbitrary text: tsc_expand_var_n at several output
// capacities (never writing past them), tsc_expand_var with room for any result, and
// tsc_get_logical within its 256-byte buffer.
#include <tsc_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    setenv("FUZZA", "alpha", 1);
    setenv("FUZZLONG", std::string(1000, 'L').c_str(), 1);
    setenv("FUZZSELF", "%FUZZSELF%", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t capacity : {size_t{1}, size_t{16}, size_t{256}, size_t{4096}}) {
        std::vector<char> out(capacity + 8, '\x7f');
        int rc = tsc_expand_var_n(text.c_str(), out.data(), capacity);
        if (rc != 0 && rc != 12 && rc != 14) std::abort();
        for (size_t i = capacity; i < out.size(); ++i)
            if (out[i] != '\x7f') std::abort();
        if (rc == 0 && std::memchr(out.data(), 0, capacity) == nullptr) std::abort();
    }
    if (size <= 512) {
        // Each reference of at least two characters grows to at most 1023.
        std::vector<char> out(1024 * (size + 1));
        (void)tsc_expand_var(text.c_str(), out.data());
    }
    const char* logical = tsc_get_logical(text.c_str());
    if (logical == nullptr || std::strlen(logical) >= 256) std::abort();
    return 0;
}
