// Compliance key: making and decoding the 43-byte key, and the hexadecimal helpers.
#include "profile/service/compliance_key.h"

#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <strings.h>
#include <uuid/uuid.h>

#include <cstring>
#include <vector>

#include "platform/hex.h"
#include "platform/registry.h"
#include "tsc_profile.h"

namespace tsl {
namespace {

// Both mode words are seven bytes long, so the enciphered word always fills bytes 36..42 and only
// its decoded content tells the modes apart. No terminator is enciphered.
constexpr char kModeOn[] = "COMPLON";
constexpr char kModeOff[] = "COMPOFF";
constexpr uint32_t kModeSize = 7;
constexpr DWORD kMaxPasswordBytes = 1024;

// Under RC4, encryption and decryption are the same operation, so both public wrappers land here.
// The data is first copied into output and then enciphered in place. The copy uses memmove, so
// output may overlap data. A rejected null password therefore leaves the plain copy behind.
int RunCipher(const unsigned char* password, uint32_t passwordLength, const unsigned char* data,
              uint32_t dataLength, unsigned char* output, uint32_t* outputLength) {
    if (data == nullptr || dataLength == 0 || output == nullptr || outputLength == nullptr ||
        *outputLength == 0 || *outputLength < dataLength) {
        return -1;
    }
    std::memmove(output, data, dataLength);
    *outputLength = dataLength;
    if (password == nullptr && passwordLength != 0) return -1;

    uint8_t digest[MD5_DIGEST_SIZE];
    md5_ctx hash;
    md5_init(&hash);
    md5_update(&hash, passwordLength, password);
    md5_digest(&hash, sizeof digest, digest);

    arcfour_ctx cipher;
    arcfour_set_key(&cipher, sizeof digest, digest);
    // RC4 is a stream: processing the data in one pass gives the same bytes as the 8-byte
    // chunks of the stored format, whose keystream runs on across chunks.
    arcfour_crypt(&cipher, dataLength, output, output);
    // The cipher state and the derived key are wiped before returning, so neither stays on the
    // stack.
    std::memset(&cipher, 0, sizeof cipher);
    std::memset(digest, 0, sizeof digest);
    return 0;
}

}  // namespace

// The setting is read on every call, so a changed registry value applies to the next key made or
// decoded. A failed open, a failed query or a type other than REG_SZ falls back to the default.
std::string ComplianceKeyPassword() {
    std::string password(kDefaultComplianceKeyPassword);
    HKEY key = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Tessel", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return password;
    }
    DWORD type = REG_NONE;
    std::vector<uint8_t> buffer(kMaxPasswordBytes + 1);
    // size is both input and output: first the capacity offered, then the bytes stored. For a
    // string that count includes its terminator, and the string built from it is cut at the first
    // NUL below.
    DWORD size = kMaxPasswordBytes;
    const LONG rc =
        host::RegQueryValueEx(key, "ComplianceKeyPassword", &type, buffer.data(), &size);
    host::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return password;
    std::string value(reinterpret_cast<const char*>(buffer.data()), size);
    value.resize(std::strlen(value.c_str()));  // drop the terminator and anything after it
    // An empty stored string keeps the default rather than becoming an empty password.
    if (!value.empty()) password = std::move(value);
    return password;
}

int EncryptWithPassword(const unsigned char* password, uint32_t passwordLength,
                        const unsigned char* data, uint32_t dataLength, unsigned char* output,
                        uint32_t* outputLength) {
    return RunCipher(password, passwordLength, data, dataLength, output, outputLength);
}

int DecryptWithPassword(const unsigned char* password, uint32_t passwordLength,
                        const unsigned char* data, uint32_t dataLength, unsigned char* output,
                        uint32_t* outputLength) {
    return RunCipher(password, passwordLength, data, dataLength, output, outputLength);
}

// The smallest accepted capacity is 37: the 36 characters of the UUID's canonical form plus the
// terminator.
int MakeComplianceKeyText(char* text, uint32_t capacity) {
    if (text == nullptr || capacity < kComplianceKeyTextSize + 1) return -1;
    uuid_t uuid;
    uuid_generate(uuid);
    char formatted[37];
    uuid_unparse_lower(uuid, formatted);
    std::memcpy(text, formatted, kComplianceKeyTextSize);
    text[kComplianceKeyTextSize] = '\0';
    return 0;
}

// Every character is checked before any byte is written, so on -1 the output is untouched and
// *length reads 0. For example, "0aFF" gives the bytes 0x0A and 0xFF with *length 2, and "0aF"
// fails on its odd length.
int HexToBytes(std::string_view hex, unsigned char* output, std::size_t capacity,
               std::size_t* length) {
    if (length != nullptr) *length = 0;
    if (hex.size() % 2 != 0 || hex.size() / 2 > capacity || (output == nullptr && !hex.empty()))
        return -1;
    for (char c : hex)
        if (host::HexDigit(c) < 0) return -1;
    for (std::size_t i = 0; i < hex.size() / 2; ++i)
        output[i] = static_cast<unsigned char>(host::HexDigit(hex[2 * i]) * 16 +
                                               host::HexDigit(hex[2 * i + 1]));
    if (length != nullptr) *length = hex.size() / 2;
    return 0;
}

}  // namespace tsl

extern "C" {

// A fresh key text is made on each call, so two keys for the same mode differ. The text enciphers
// the mode word, then the compliance password enciphers the text.
TSC_API int32_t TSLEncryptComplianceKey(int32_t on, unsigned char* key, uint32_t keyLength) {
    using namespace tsl;
    if (key == nullptr || keyLength < kComplianceKeySize) return -1;
    char text[kComplianceKeyTextSize + 1];
    const int made = MakeComplianceKeyText(text, sizeof text);
    if (made != 0) return made;
    const auto* textBytes = reinterpret_cast<const unsigned char*>(text);

    unsigned char word[kModeSize];
    uint32_t wordLength = sizeof word;
    const auto* mode = reinterpret_cast<const unsigned char*>(on != 0 ? kModeOn : kModeOff);
    if (EncryptWithPassword(textBytes, kComplianceKeyTextSize, mode, kModeSize, word,
                            &wordLength) != 0)
        return -1;

    const std::string password = ComplianceKeyPassword();
    unsigned char encryptedText[kComplianceKeyTextSize];
    uint32_t encryptedLength = sizeof encryptedText;
    if (EncryptWithPassword(reinterpret_cast<const unsigned char*>(password.data()),
                            static_cast<uint32_t>(password.size()), textBytes,
                            kComplianceKeyTextSize, encryptedText, &encryptedLength) != 0)
        return -1;

    std::memcpy(key, encryptedText, kComplianceKeyTextSize);
    std::memcpy(key + kComplianceKeyTextSize, word, kModeSize);
    // A 44th byte is zeroed only when the caller's buffer has room for it. A buffer of exactly 43
    // bytes gets no terminator.
    if (keyLength >= kComplianceKeySize + 1) key[kComplianceKeySize] = 0;
    return 0;
}

// Decoding reverses the encryption order. The compliance password recovers the key text from bytes
// 0..35, and that text then deciphers bytes 36..42. *on is cleared first, so every failure reports
// off. A key made under another password yields a wrong text, so its word matches neither mode.
TSC_API int32_t TSLDecryptComplianceKey(int32_t* on, const unsigned char* key, uint32_t keyLength) {
    using namespace tsl;
    if (on == nullptr) return -1;
    *on = 0;
    if (key == nullptr || keyLength < kComplianceKeySize) return -1;

    const std::string password = ComplianceKeyPassword();
    unsigned char text[kComplianceKeyTextSize];
    uint32_t textLength = sizeof text;
    if (DecryptWithPassword(reinterpret_cast<const unsigned char*>(password.data()),
                            static_cast<uint32_t>(password.size()), key, kComplianceKeyTextSize,
                            text, &textLength) != 0)
        return -1;

    char word[kModeSize + 1] = {};
    uint32_t wordLength = kModeSize;
    if (DecryptWithPassword(text, kComplianceKeyTextSize, key + kComplianceKeyTextSize, kModeSize,
                            reinterpret_cast<unsigned char*>(word), &wordLength) != 0)
        return -1;
    // The word is compared over its seven bytes exactly, so a zero byte inside it never
    // shortens the comparison.
    if (std::strlen(word) == kModeSize && strncasecmp(word, kModeOff, kModeSize) == 0) return 0;
    // Case is ignored, so a word decoding to "complon" also counts as on. Any other word returns
    // -1 with *on still 0.
    if (std::strlen(word) == kModeSize && strncasecmp(word, kModeOn, kModeSize) == 0) {
        *on = 1;
        return 0;
    }
    return -1;
}

TSC_API unsigned char TSLProfileConvertHexToByte(const char* digits) {
    if (digits == nullptr) return 0;
    // Upper-case each digit; below 'A' counts as a decimal digit, anything else as a letter.
    // Non-hex input gives a meaningless value; a terminator as the first digit stops the
    // read there, so the second byte is never read past the end of the text.
    auto value = [](char c) -> int {
        const int u = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : static_cast<unsigned char>(c);
        return u < 'A' ? u - '0' : u - 55;
    };
    // For example, "a5": 'a' becomes 'A', giving 65 - 55 = 10, and '5' gives 53 - 48 = 5. The
    // result is 16 * 10 + 5 = 165, that is 0xA5.
    const int high = value(digits[0]);
    const int low = digits[0] == '\0' ? 0 : value(digits[1]);
    return static_cast<unsigned char>((16 * high + low) & 0xFF);
}

}  // extern "C"
