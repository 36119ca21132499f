// Text handed out of the library: copies into callers' buffers and hexadecimal forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace host {

// Copies text with its terminator into a buffer of *length bytes and sets *length to the
// characters copied (terminator excluded); false, with nothing written, when text does not
// fit (it needs at least text.size() + 1 bytes).
inline bool CopyOut(const std::string& text, char* buffer, uint32_t* length) {
    if (text.size() >= *length) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = static_cast<uint32_t>(text.size());
    return true;
}

// Lower-case hexadecimal text of the bytes, two digits per byte.
inline std::string BytesToHex(const unsigned char* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace host
