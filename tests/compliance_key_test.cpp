// Compliance keys: compatibility with keys made by the installation's other tools, round
// trips, refusal of damaged keys, the password setting, hexadecimal decoding and the
// `tessel compliance` command.
#include "profile/service/compliance_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/registry.h"
#include "platform/text_out.h"
#include "support/host_root.h"
#include "tsc_profile.h"

namespace {

using tsctest::HostTest;

// Key text of the reference key: 36 characters, which together with a 7-character mode word make
// up the 43 bytes of a key.
constexpr char kVectorText[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Key made with the default password from kVectorText and the mode word for off.
constexpr char kVectorOffHex[] =
    "4ee5bdfce1d585a726828a8e5f939996993eb85b70cdbe83da841f4b2cc57ebc6f0f59feffbb85a4fd09fb";

// Decodes hex into a buffer half its length and expects success, so the input must be an even
// count of valid hex digits.
std::string FromHex(const std::string& hex) {
    std::string bytes(hex.size() / 2, '\0');
    std::size_t length = 0;
    EXPECT_EQ(
        tsl::HexToBytes(hex, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), &length),
        0);
    return bytes;
}

// Views text as the unsigned bytes the cipher functions take, without copying it.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// A key built from a chosen key text and (plain) mode word with the default password.
std::string BuildKey(const std::string& text, const std::string& word) {
    const std::string password(tsl::kDefaultComplianceKeyPassword);
    // Layout: the key text encrypted under the password, then the mode word encrypted with the
    // plain key text as its password. With the reference text and COMPOFF that is 36 + 7 = 43
    // bytes.
    std::string key(text.size() + word.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(key.data());
    // n and m go in as output capacities and come back as the lengths written.
    uint32_t n = static_cast<uint32_t>(text.size());
    EXPECT_EQ(tsl::EncryptWithPassword(U(password), static_cast<uint32_t>(password.size()), U(text),
                                       n, out, &n),
              0);
    uint32_t m = static_cast<uint32_t>(word.size());
    EXPECT_EQ(tsl::EncryptWithPassword(U(text), static_cast<uint32_t>(text.size()), U(word), m,
                                       out + text.size(), &m),
              0);
    return key;
}

// Imports registry text that sets ComplianceKeyPassword under the product's machine key; if the
// import fails, the test stops and shows the importer's error text.
void SetPassword(const std::string& value) {
    std::string error;
    ASSERT_EQ(host::RegImportText("Windows Registry Editor Version 5.00\n\n"
                                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel]\n"
                                  "\"ComplianceKeyPassword\"=\"" +
                                      value + "\"\n",
                                  "test", error),
              ERROR_SUCCESS)
        << error;
}

class ComplianceKey : public HostTest {};

TEST_F(ComplianceKey, DecodesAndReproducesTheReferenceKey) {
    // 86 hex digits give the 43 bytes a key must have.
    const std::string key = FromHex(kVectorOffHex);
    ASSERT_EQ(key.size(), tsl::kComplianceKeySize);
    int32_t on = 1;
    // on starts at 1, so a value the call left alone would fail the check for off.
    EXPECT_EQ(TSLDecryptComplianceKey(&on, U(key), 43), 0);
    EXPECT_EQ(on, 0);
    // Rebuilding from the same key text and word reproduces the reference hex exactly, so
    // encryption is deterministic for a given key text.
    EXPECT_EQ(host::BytesToHex(U(BuildKey(kVectorText, "COMPOFF")), 43), kVectorOffHex);
}

TEST_F(ComplianceKey, RoundTripsBothModesWithFreshKeys) {
    // Any nonzero mode, such as 7, decodes as on.
    for (int32_t mode : {1, 0, 7}) {
        SCOPED_TRACE(mode);
        unsigned char first[43], second[43];
        ASSERT_EQ(TSLEncryptComplianceKey(mode, first, sizeof first), 0);
        ASSERT_EQ(TSLEncryptComplianceKey(mode, second, sizeof second), 0);
        EXPECT_NE(std::memcmp(first, second, 43), 0) << "each key has its own key text";
        int32_t on = -1;
        EXPECT_EQ(TSLDecryptComplianceKey(&on, first, sizeof first), 0);
        EXPECT_EQ(on, mode != 0 ? 1 : 0);
    }
}

TEST_F(ComplianceKey, WritesTheTerminatorOnlyWhenThereIsRoom) {
    unsigned char buffer[50];
    std::memset(buffer, 0xAA, sizeof buffer);
    // With exactly 43 bytes of room, the byte after the key stays as it was. With 44, a zero
    // terminator follows the key and nothing beyond it is written.
    ASSERT_EQ(TSLEncryptComplianceKey(1, buffer, 43), 0);
    EXPECT_EQ(buffer[43], 0xAA);
    ASSERT_EQ(TSLEncryptComplianceKey(1, buffer, 44), 0);
    EXPECT_EQ(buffer[43], 0);
    EXPECT_EQ(buffer[44], 0xAA);
}

TEST_F(ComplianceKey, RefusesShortBuffersAndNullPointers) {
    unsigned char key[43];
    // A capacity below 43 or a null output fails with -1.
    EXPECT_EQ(TSLEncryptComplianceKey(1, key, 42), -1);
    EXPECT_EQ(TSLEncryptComplianceKey(1, nullptr, 43), -1);
    ASSERT_EQ(TSLEncryptComplianceKey(1, key, 43), 0);
    int32_t on = 1;
    // A failed decode still sets on to 0, so the caller never reads a stale mode.
    EXPECT_EQ(TSLDecryptComplianceKey(&on, key, 42), -1);
    EXPECT_EQ(on, 0);
    on = 1;
    EXPECT_EQ(TSLDecryptComplianceKey(&on, nullptr, 43), -1);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(TSLDecryptComplianceKey(nullptr, key, 43), -1);
}

TEST_F(ComplianceKey, DamagedKeysDecodeToOffWithFailure) {
    unsigned char good[43];
    ASSERT_EQ(TSLEncryptComplianceKey(1, good, sizeof good), 0);
    struct Case {
        const char* what;
        std::string key;
    };
    std::string zeros(43, '\0');
    std::string flippedWord(reinterpret_cast<char*>(good), 43);
    // Byte 40 lies in the mode word, which occupies bytes 36 to 42; byte 3 lies in the key text.
    flippedWord[40] ^= 0x01;
    std::string flippedText(reinterpret_cast<char*>(good), 43);
    flippedText[3] ^= 0x20;  // another key text gives another keystream for the word
    // The unknown word and the word cut short by a zero byte are encrypted correctly yet still
    // refused, so decoding checks the word itself and not only that it decrypts.
    const Case cases[] = {
        {"all zeros", zeros},
        {"damaged mode word", flippedWord},
        {"damaged key text", flippedText},
        {"unknown word", BuildKey(kVectorText, "COMPMAY")},
        {"word with a zero byte", BuildKey(kVectorText, std::string("COMPOF\0", 7))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t on = 1;
        // Every damaged key fails with -1 and reads as off.
        EXPECT_EQ(TSLDecryptComplianceKey(&on, U(c.key), 43), -1);
        EXPECT_EQ(on, 0);
    }
}

TEST_F(ComplianceKey, ModeWordsCompareWithoutCase) {
    // Lower-case and mixed-case spellings of both words are accepted.
    for (const auto& [word, expected] : {std::pair{"complon", 1}, {"CompOff", 0}}) {
        SCOPED_TRACE(word);
        const std::string key = BuildKey(kVectorText, word);
        int32_t on = -1;
        EXPECT_EQ(TSLDecryptComplianceKey(&on, U(key), 43), 0);
        EXPECT_EQ(on, expected);
    }
}

TEST_F(ComplianceKey, PasswordIsARegistrySetting) {
    // With no setting, the built-in default password is used.
    EXPECT_EQ(tsl::ComplianceKeyPassword(), tsl::kDefaultComplianceKeyPassword);
    SetPassword("site-specific secret");
    EXPECT_EQ(tsl::ComplianceKeyPassword(), "site-specific secret");

    const std::string reference = FromHex(kVectorOffHex);
    int32_t on = 1;
    EXPECT_EQ(TSLDecryptComplianceKey(&on, U(reference), 43), -1) << "made under another password";
    unsigned char key[43];
    ASSERT_EQ(TSLEncryptComplianceKey(1, key, sizeof key), 0);
    // Keys made after the change use the new password and decode under it.
    EXPECT_EQ(TSLDecryptComplianceKey(&on, key, sizeof key), 0);
    EXPECT_EQ(on, 1);

    SetPassword("");  // an empty setting falls back to the default
    // The reference key, made under the default, decodes to off again.
    EXPECT_EQ(TSLDecryptComplianceKey(&on, U(reference), 43), 0);
    EXPECT_EQ(on, 0);
}

TEST(ComplianceCipher, RefusesBadArgumentsAndKeepsTheData) {
    const unsigned char data[] = "COMPLON";
    unsigned char out[16];
    uint32_t length = 6;  // capacity below the data length
    // Each bad argument fails with -1: an output capacity of 6 below the data length of 7, null
    // data, zero data length, null output and null length.
    EXPECT_EQ(tsl::EncryptWithPassword(U("pw"), 2, data, 7, out, &length), -1);
    length = sizeof out;
    EXPECT_EQ(tsl::EncryptWithPassword(U("pw"), 2, nullptr, 7, out, &length), -1);
    EXPECT_EQ(tsl::EncryptWithPassword(U("pw"), 2, data, 0, out, &length), -1);
    EXPECT_EQ(tsl::EncryptWithPassword(U("pw"), 2, data, 7, nullptr, &length), -1);
    EXPECT_EQ(tsl::EncryptWithPassword(U("pw"), 2, data, 7, out, nullptr), -1);
    length = sizeof out;
    // On success, length becomes the data length: the cipher keeps the size, so 7 bytes in give 7
    // bytes out, and decrypting with the same password restores them.
    ASSERT_EQ(tsl::EncryptWithPassword(U("pw"), 2, data, 7, out, &length), 0);
    EXPECT_EQ(length, 7u);
    unsigned char back[7];
    uint32_t backLength = sizeof back;
    ASSERT_EQ(tsl::DecryptWithPassword(U("pw"), 2, out, 7, back, &backLength), 0);
    EXPECT_EQ(std::memcmp(back, data, 7), 0);
}

TEST(ComplianceKeyText, IsAFreshLowerCaseUuid) {
    char a[37], b[37];
    // A UUID needs 36 characters plus a terminator, so 36 bytes is too small and 37 is the
    // minimum.
    EXPECT_EQ(tsl::MakeComplianceKeyText(a, 36), -1);
    EXPECT_EQ(tsl::MakeComplianceKeyText(nullptr, 37), -1);
    ASSERT_EQ(tsl::MakeComplianceKeyText(a, sizeof a), 0);
    ASSERT_EQ(tsl::MakeComplianceKeyText(b, sizeof b), 0);
    // Only lower-case hex digits in the 8-4-4-4-12 grouping match.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_STRNE(a, b);
}

TEST(HexDigits, ConvertHexToByte) {
    // Digits are read in either case: 4f is 4×16+15 = 79, and A0 is 10×16 = 160.
    const std::pair<const char*, int> cases[] = {{"4f", 79}, {"4F", 79},  {"A0", 160},
                                                 {"00", 0},  {"ff", 255}, {"9a", 154}};
    for (const auto& [digits, value] : cases)
        EXPECT_EQ(TSLProfileConvertHexToByte(digits), value) << digits;
    // A null pointer yields 0 rather than an error.
    EXPECT_EQ(TSLProfileConvertHexToByte(nullptr), 0);
    // A terminator as the first digit ends the read: nothing after it is touched.
    const char lone[1] = {'\0'};
    (void)TSLProfileConvertHexToByte(lone);
}

TEST(HexDigits, StrictDecodingNeverWritesPastItsOutput) {
    struct Case {
        std::string hex;
        std::size_t capacity;
        int status;
        std::size_t length;
    };
    // A decode fails with -1 and length 0 on an odd count of digits, on a non-hex character such
    // as g, a space or a minus sign, or when there are more bytes than the capacity, as with three
    // bytes into two. An empty string succeeds with length 0.
    const Case cases[] = {
        {"0aFF", 2, 0, 2},  {"", 2, 0, 0},        {"0a0", 4, -1, 0}, {"0g", 4, -1, 0},
        {"0a 1", 4, -1, 0}, {"0a0b0c", 2, -1, 0}, {"-1", 4, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        unsigned char out[8];
        // Filling with 0xAA makes any write past the capacity visible.
        std::memset(out, 0xAA, sizeof out);
        std::size_t length = 99;
        EXPECT_EQ(tsl::HexToBytes(c.hex, out, c.capacity, &length), c.status);
        EXPECT_EQ(length, c.length);
        for (std::size_t i = c.capacity; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xAA) << i;
    }
    unsigned char out[2];
    // The length pointer may be null; the bytes are still written.
    ASSERT_EQ(tsl::HexToBytes("0aFF", out, 2, nullptr), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
}

TEST_F(ComplianceKey, Command) {
    for (const char* mode : {"on", "off"}) {
        SCOPED_TRACE(mode);
        // make prints the 43-byte key as 86 lower-case hex digits followed by a newline.
        const auto made = tsctest::run_tessel({"compliance", "make", mode});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_TRUE(std::regex_match(made.out, std::regex("[0-9a-f]{86}\n"))) << made.out;
        // read takes the digits without the newline and prints the mode back.
        const auto read = tsctest::run_tessel({"compliance", "read", made.out.substr(0, 86)});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, std::string(mode) + "\n");
    }
    const auto reference = tsctest::run_tessel({"compliance", "read", kVectorOffHex});
    EXPECT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(reference.out, "off\n");

    // A well-formed but invalid key exits with 1, prints nothing on standard output and explains
    // the failure on standard error.
    const auto corrupt = tsctest::run_tessel({"compliance", "read", std::string(86, '0')});
    EXPECT_EQ(corrupt.status, 1);
    EXPECT_EQ(corrupt.out, "");
    EXPECT_NE(corrupt.err, "");

    // Malformed input is a usage error with exit status 2: one digit short, one byte too many, a
    // non-hex character, or nothing at all.
    const std::string bad[] = {std::string(kVectorOffHex).substr(0, 85),
                               std::string(kVectorOffHex) + "00", std::string(85, '0') + "x", ""};
    for (const std::string& hex : bad) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(tsctest::run_tessel({"compliance", "read", hex}).status, 2);
    }
    // Under --json: an object, never bare hex.
    const auto made = tsctest::run_tessel({"compliance", "make", "on", "--json"});
    // Under --json, make gives an object whose key field can be fed straight back to read.
    ASSERT_EQ(made.status, 0) << made.err;
    const auto j = nlohmann::json::parse(made.out);
    EXPECT_EQ(j["on"], true);
    const auto read =
        tsctest::run_tessel({"compliance", "read", j["key"].get<std::string>(), "--json"});
    EXPECT_EQ(nlohmann::json::parse(read.out), nlohmann::json({{"on", true}}));
    // An unknown mode, or a missing subcommand or argument, is a usage error.
    EXPECT_EQ(tsctest::run_tessel({"compliance", "make", "maybe"}).status, 2);
    EXPECT_EQ(tsctest::run_tessel({"compliance"}).status, 2);
    EXPECT_EQ(tsctest::run_tessel({"compliance", "read"}).status, 2);
}

}  // namespace
