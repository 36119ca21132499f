// The compliance key: arbitrary 43-byte (and other) keys through the decoder, the stored hex
// text through the strict hex decoder, and any password through the cipher's round trip.
#include "profile/service/compliance_key.h"

#include <tsc_profile.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text_out.h"
#include "support/fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> key(data, data + size);
    // Starts at 7, neither 0 nor 1, so a success that leaves it unset is caught below.
    int32_t on = 7;
    int32_t rc = TSLDecryptComplianceKey(&on, key.empty() ? nullptr : key.data(),
                                         static_cast<uint32_t>(key.size()));
    // Success must give 0 or 1, and the only failure code is -1.
    if (rc == 0 && on != 0 && on != 1) std::abort();
    if (rc != 0 && rc != -1) std::abort();

    std::string text(reinterpret_cast<const char*>(data), size);
    // One guard byte beyond kComplianceKeySize, set to 0xEE, shows whether HexToBytes writes past
    // the capacity it is given.
    unsigned char bytes[tsl::kComplianceKeySize + 1];
    std::memset(bytes, 0xEE, sizeof bytes);
    size_t length = 0;
    if (tsl::HexToBytes(text, bytes, tsl::kComplianceKeySize, &length) == 0) {
        if (length > tsl::kComplianceKeySize) std::abort();
        // Re-encoding the decoded bytes must give back the text's length: two hex digits per byte,
        // nothing skipped.
        if (host::BytesToHex(bytes, length).size() != text.size()) std::abort();
    }
    if (bytes[tsl::kComplianceKeySize] != 0xEE) std::abort();
    if (size >= 2) {
        // The first two input bytes as a terminated pair, digits or not; only that the call
        // returns matters.
        char digits[3] = {text[0], text[1], 0};
        (void)TSLProfileConvertHexToByte(digits);
    }

    if (size > 0) {
        std::vector<unsigned char> sealed(size), opened(size);
        uint32_t n = static_cast<uint32_t>(size);
        // The input is both the password and the plaintext; `n` carries the output capacity in,
        // which is the input's size.
        if (tsl::EncryptWithPassword(data, static_cast<uint32_t>(size), data,
                                     static_cast<uint32_t>(size), sealed.data(), &n) != 0)
            std::abort();
        n = static_cast<uint32_t>(size);
        if (tsl::DecryptWithPassword(data, static_cast<uint32_t>(size), sealed.data(),
                                     static_cast<uint32_t>(size), opened.data(), &n) != 0)
            std::abort();
        // Decrypting with the same password must give back the original bytes.
        if (std::memcmp(opened.data(), data, size) != 0) std::abort();
    }
    return 0;
}
