// tsc_wild_match with pattern and text split at the first NUL byte of the input: always 0 or
// 1, a pattern of text without wildcards matches itself, and "*" matches anything.
#include <tsc_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find('\0');
    std::string pattern = in.substr(0, cut);
    std::string text = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    int r = tsc_wild_match(pattern.c_str(), text.c_str());
    if (r != 0 && r != 1) std::abort();
    if (tsc_wild_match("*", text.c_str()) != 1) std::abort();
    if (text.find_first_of("*?") == std::string::npos &&
        tsc_wild_match(text.c_str(), text.c_str()) != 1)
        std::abort();
    return 0;
}
