// Text handed out of the library: copies into callers' buffers and hexadecimal forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace host {

// What CopyOut does with text that does not fit.
enum class Overflow {
    kRefuse,    // nothing is written
    kTruncate,  // the first *length - 1 characters and the terminator are written
};

// Copies text with its terminator into a buffer of *length bytes and sets *length to the
// characters copied (terminator excluded); true when the whole text was copied. Text that
// does not fit (it needs at least text.size() + 1 bytes) gives false, with nothing written
// (kRefuse) or cut to *length - 1 characters (kTruncate; a *length of 0 has no room even for
// the terminator, and buffer and *length are left alone). The only way text leaves the
// library into a caller's buffer.
inline bool CopyOut(const std::string& text, char* buffer, uint32_t* length,
                    Overflow overflow = Overflow::kRefuse) {
    if (text.size() < *length) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        *length = static_cast<uint32_t>(text.size());
        return true;
    }
    if (overflow == Overflow::kTruncate && *length > 0) {
        const uint32_t copied = *length - 1;
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
        *length = copied;
    }
    return false;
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
