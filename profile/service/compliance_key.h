// The compliance key: whether compliance mode is on, stored as 43 enciphered bytes so that
// the setting cannot be changed by editing a number.
//
// Layout: bytes 0..35 hold a fresh key text (a lower-case UUID) enciphered with the
// compliance password; bytes 36..42 hold the mode word "COMPLON" or "COMPOFF" enciphered
// with the key text as password. The cipher is RC4 with a 128-bit key equal to the MD5
// digest of the password bytes (no terminator); one keystream runs over the whole data.
//
// The compliance password is a setting: the REG_SZ value "ComplianceKeyPassword" of
// HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tessel. When the key or the value is missing, empty or
// unreadable, the installation default "7B3D91C4-E25A-4bfa-8317-52C0A9E4D61B" applies, which
// is what the installation's other tools use; keys made under one password only decode
// under the same password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsl {

inline constexpr std::size_t kComplianceKeySize = 43;
inline constexpr std::size_t kComplianceKeyTextSize = 36;
inline constexpr std::string_view kDefaultComplianceKeyPassword =
    "7B3D91C4-E25A-4bfa-8317-52C0A9E4D61B";

// The compliance password in effect (the registry setting, or the default).
std::string ComplianceKeyPassword();

// RC4 with the MD5 digest of the password as key. outputLength: in, the capacity of
// output; out, the bytes produced (always dataLength once the arguments are valid). 0, or
// -1 for null or empty data, a null or empty output, or a capacity below dataLength; on
// -1 after the argument checks the output holds the unprocessed data.
int EncryptWithPassword(const unsigned char* password, uint32_t passwordLength,
                        const unsigned char* data, uint32_t dataLength, unsigned char* output,
                        uint32_t* outputLength);
int DecryptWithPassword(const unsigned char* password, uint32_t passwordLength,
                        const unsigned char* data, uint32_t dataLength, unsigned char* output,
                        uint32_t* outputLength);

// Writes a fresh 36-character key text (lower-case UUID) and a terminator. 0, or -1 when
// text is null or capacity is below 37.
int MakeComplianceKeyText(char* text, uint32_t capacity);

// Strict hexadecimal decoding for stored key texts: an even number of digits 0-9, a-f,
// A-F, decoding to at most `capacity` bytes. 0 with *length the byte count, or -1 (odd
// length, a non-hex character, or too many bytes) with nothing written past `capacity`.
int HexToBytes(std::string_view hex, unsigned char* output, std::size_t capacity,
               std::size_t* length);

}  // namespace tsl
