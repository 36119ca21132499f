// GetTSLProfileErrorMessage: the message table and the copy-out rule; `tessel error`.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "support/host_root.h"
#include "tsc_profile.h"

namespace {

struct Copied {
    std::string text;
    uint32_t length;
};

// Calls with a buffer of `capacity` (at least 1) bytes followed by guard bytes, and checks
// that the text is terminated and nothing past the terminator was written.
Copied Message(int32_t code, uint32_t capacity = 2048) {
    // Sixteen guard bytes filled with '#' follow the usable capacity, so any write beyond the
    // terminator shows up in the scan below.
    std::string buffer(capacity + 16, '#');
    // The length is passed both ways: the buffer capacity goes in, and the number of characters
    // copied, not counting the terminator, is expected back.
    uint32_t length = capacity;
    GetTSLProfileErrorMessage(code, buffer.data(), &length);
    // The copy-out rule leaves room for the terminator, so at most capacity - 1 characters are
    // reported; for example, a capacity of 2048 allows 2047.
    EXPECT_LT(length, capacity) << "code " << code;
    EXPECT_EQ(buffer[length], '\0') << "code " << code;
    // The scan runs from just past the terminator to the end of the guard bytes. It stops at the
    // first stray byte, so each code reports at most one failure.
    for (std::size_t i = length + 1; i < buffer.size(); ++i)
        if (buffer[i] != '#') {
            ADD_FAILURE() << "byte " << i << " written past the message of code " << code;
            break;
        }
    // The min keeps the string inside the buffer even when the length check above has failed and
    // the test continues.
    return {std::string(buffer.data(), std::min<std::size_t>(length, capacity)), length};
}

// The fallback text embeds the code in decimal with its sign. For example, -2153 gives "unknown
// error = -2153".
std::string Unknown(int32_t code) { return "unknown error = " + std::to_string(code); }

TEST(StatusMessages, EveryCodeInTheRangeButOneHasItsOwnMessage) {
    int with_message = 0;
    // The range holds 384 codes. Only -2153 falls back to the unknown text, which is why 383 are
    // expected to have their own message.
    for (int32_t code = -2383; code <= -2000; ++code) {
        const Copied m = Message(code);
        ASSERT_FALSE(m.text.empty()) << code;
        if (m.text == Unknown(code)) {
            EXPECT_EQ(code, -2153);
        } else {
            ++with_message;
            // Table messages end with a period, while the unknown fallback ends in a digit, which
            // is how the two kinds are told apart here.
            EXPECT_EQ(m.text.back(), '.') << code;
            EXPECT_EQ(m.length, m.text.size());
        }
    }
    EXPECT_EQ(with_message, 383);
}

// The cases cover both ends of the range and the neighbours of the -2153 gap. Codes -2315 and
// -2309 show that two codes may share one text, and code 0, outside the range, still has its own
// message.
TEST(StatusMessages, ExactTextsAtBothEndsAndInTheMiddle) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {-2383, "Cannot unmap the TSLProfile shared-memory."},
        {-2382, "The TSLProfile shared-memory is not yet open."},
        {-2315, "TSLStartTaskService function has hit the max number of waits."},
        {-2309, "TSLStartTaskService function has hit the max number of waits."},
        {-2300, "Failed to get the shared directory attribute in TSLGetShared function."},
        {-2250, "Failed to create the mutex in InitializeTSLProfileMutex function."},
        {-2200, "Failed to save the XML doc get profile function."},
        {-2154, "Failed to get the document element in set active profile function."},
        {-2152, "Cannot set the profile in set profile function."},
        {-2100, "The XML TSL profile file does not exist in set active profile function."},
        {-2050, "Invalid XML version."},
        {-2001, "Failed to create the XML DOM object."},
        {-2000, "Invalid input parameter pointers."},
        {0, "No error."},
    };
    for (const auto& c : cases) {
        const Copied m = Message(c.code);
        EXPECT_EQ(m.text, c.text) << c.code;
        EXPECT_EQ(m.length, std::strlen(c.text)) << c.code;
    }
}

TEST(StatusMessages, CodesWithoutAnEntryAreUnknown) {
    // These are positive codes, codes just outside the range on either side, the gap inside it,
    // and the int32 extremes, whose decimal text includes a minus sign for INT_MIN.
    for (int32_t code : {1, 14, -1, -1999, -2384, -2153, INT_MAX, INT_MIN}) {
        EXPECT_EQ(Message(code).text, Unknown(code)) << code;
    }
}

// With capacity n, min(strlen, n - 1) characters are copied and then terminated. For example,
// capacity 10 gives the 9 characters "Invalid i", and capacity 1 leaves room only for the
// terminator.
TEST(StatusMessages, CopyOutTruncatesToLengthMinusOne) {
    const std::string full = "Invalid input parameter pointers.";  // 33 characters
    const struct {
        uint32_t capacity;
        std::string text;
        uint32_t length;
    } cases[] = {
        {100, full, 33},
        {34, full, 33},  // one more than the message: the whole message fits
        {33, full.substr(0, 32), 32},
        {10, full.substr(0, 9), 9},
        {2, "I", 1},
        {1, "", 0},
    };
    for (const auto& c : cases) {
        const Copied m = Message(-2000, c.capacity);
        EXPECT_EQ(m.text, c.text) << "capacity " << c.capacity;
        EXPECT_EQ(m.length, c.length) << "capacity " << c.capacity;
    }
    // The unknown-code text follows the same rule.
    const Copied m = Message(-2153, 8);
    EXPECT_EQ(m.text, "unknown");
    EXPECT_EQ(m.length, 7u);
}

// A length of zero leaves no room even for the terminator, so the call writes nothing and reports
// zero.
TEST(StatusMessages, LengthZeroIsRefusedWithoutWriting) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = 0;
    GetTSLProfileErrorMessage(-2000, buffer, &length);
    EXPECT_EQ(length, 0u);
    for (char c : buffer) EXPECT_EQ(c, '#');
}

// Each null argument leaves the other argument as it was: the length stays 10 and the buffer keeps
// "abc".
TEST(StatusMessages, NullPointersAreIgnored) {
    uint32_t length = 10;
    GetTSLProfileErrorMessage(-2000, nullptr, &length);
    EXPECT_EQ(length, 10u);
    char buffer[4] = "abc";
    GetTSLProfileErrorMessage(-2000, buffer, nullptr);
    EXPECT_STREQ(buffer, "abc");
}

TEST(TesselError, PrintsTheMessage) {
    // run_tessel runs the command-line tool with these arguments and captures its exit status,
    // standard output and standard error.
    const auto known = tsctest::run_tessel({"error", "-2000"});
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_EQ(known.out, "Invalid input parameter pointers.\n");

    // Codes the library returns without a message of its own get the command's text; a number
    // that is no status code is a failure.
    struct Case {
        const char* code;
        int status;
        const char* out;
        const char* err;
    } const cases[] = {
        {"0", 0, "No error.\n", ""},
        {"-2164", 0, "Cannot find the profile in rename profile function.\n", ""},
        {"1", 0,
         "The installation's registry key cannot be opened (no host root, or one without an "
         "installation: `tessel host init` creates one).\n",
         ""},
        {"-1", 0, "The installation's registry key has no usable installation root value.\n", ""},
        {"14", 0, "The buffer is too small for the path.\n", ""},
        {"-2153", 1, "", "tessel: no status code -2153 (unknown error = -2153)\n"},
        {"5", 1, "", "tessel: no status code 5 (unknown error = 5)\n"},
    };
    // Known codes exit 0 and print only to standard output. Codes that the library leaves unknown
    // and the command does not cover exit 1 and print nothing there. Their error line quotes the
    // library's fallback text.
    for (const Case& c : cases) {
        const auto r = tsctest::run_tessel({"error", c.code});
        EXPECT_EQ(r.status, c.status) << c.code;
        EXPECT_EQ(r.out, c.out) << c.code;
        EXPECT_EQ(r.err, c.err) << c.code;
    }
    // With --json the tool prints an object holding the numeric code and the message, indented by
    // two spaces.
    const auto json = tsctest::run_tessel({"error", "--json", "-2000"});
    EXPECT_EQ(json.out,
              "{\n  \"code\": -2000,\n  \"message\": \"Invalid input parameter pointers.\"\n}\n");
}

TEST(TesselError, RefusesBadArguments) {
    // The bad argument lists are: no code, non-numeric text, trailing garbage, an extra argument,
    // a number beyond the int32 range, and an empty string. Each must exit 2 with only an error
    // message.
    for (const auto& args : std::vector<std::vector<std::string>>{{"error"},
                                                                  {"error", "abc"},
                                                                  {"error", "-20x"},
                                                                  {"error", "1", "2"},
                                                                  {"error", "99999999999"},
                                                                  {"error", ""}}) {
        const auto r = tsctest::run_tessel(args);
        EXPECT_EQ(r.status, 2) << args.size() << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
