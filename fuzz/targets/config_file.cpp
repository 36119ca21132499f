// Configuration files: the first line of the input names the section, the rest is the file.
// Opening and reading every token of the section never overruns the token buffer and ends.
#include <tsc_runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    setenv("ORBTS_CONFIG", fuzzhost::At("fuzz.cfg").c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // its messages
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string section = in.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    if (!fuzzhost::WriteFile(fuzzhost::At("fuzz.cfg"), body.data(), body.size())) std::abort();
    FILE* stream = nullptr;
    int rc = tsc_config_open(&stream, section.c_str());
    if (rc == 0) {
        if (stream == nullptr) std::abort();
        char token[TSC_CONFIG_TOKEN_SIZE + 16];
        for (size_t i = 0; i <= body.size(); ++i) {
            std::memset(token, 0x7f, sizeof token);
            if (tsc_config_get(stream, token) != 0) break;
            if (strnlen(token, TSC_CONFIG_TOKEN_SIZE) == TSC_CONFIG_TOKEN_SIZE) std::abort();
            if (token[TSC_CONFIG_TOKEN_SIZE] != 0x7f) std::abort();
        }
    }
    if (stream != nullptr) tsc_config_close(stream);
    return 0;
}
