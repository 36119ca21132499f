// In-place string edits and the integer test.
#include <gtest/gtest.h>

#include <string>

#include "tsc_runtime.h"

namespace {

std::string Trimmed(std::string text) {
    // The text is edited in place. Because the std::string keeps its size, c_str() is used so the
    // result ends at the new terminator.
    tsc_trim_spaces(text.data());
    return text.c_str();
}

TEST(Strings, TrimSpaces) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"  abc", "abc"},
        {"abc  ", "abc"},
        {" \t a b \r\n", "a b"},
        {"   ", ""},
        {"\n", ""},
        {"x", "x"},
        {" \v\fx y\v", "x y"},
    };
    // Every listed whitespace character is trimmed, including \t \r \n \v and \f. Spaces between
    // words stay, and all-blank input ends up empty.
    for (const auto& c : cases) EXPECT_EQ(Trimmed(c.in), c.out) << "'" << c.in << "'";
    tsc_trim_spaces(nullptr);
}

TEST(Strings, TrimMovesTheTextAndTerminatesIt) {
    char text[] = "  ab  ";
    tsc_trim_spaces(text);
    EXPECT_STREQ(text, "ab");
    // The kept text is moved to the start of the array, and the terminator comes right after it.
    EXPECT_EQ(text[2], '\0');
}

TEST(Strings, CaseConversionInPlaceReturnsTheLength) {
    char lower[] = "Tessel_Data 17.0 \xc4";
    // The returned length counts every byte, the \xc4 included: 18.
    EXPECT_EQ(tsc_lowercase(lower), 18);
    EXPECT_STREQ(lower, "tessel_data 17.0 \xc4");  // bytes above 127 stay as they are (C locale)
    char upper[] = "tsl_data_root";
    EXPECT_EQ(tsc_uppercase(upper), 13);
    EXPECT_STREQ(upper, "TSL_DATA_ROOT");
    char empty[] = "";
    EXPECT_EQ(tsc_uppercase(empty), 0);
    EXPECT_EQ(tsc_lowercase(nullptr), 0);
    EXPECT_EQ(tsc_uppercase(nullptr), 0);
}

TEST(Strings, IsInt) {
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"0", 1},   {"1234567890", 1}, {"", 1},   {"-5", 0},  {"+5", 0},
        {"1.5", 0}, {" 1", 0},         {"1 ", 0}, {"12a", 0}, {"\xb2", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tsc_is_int(c.text), c.result) << "'" << c.text << "'";
    EXPECT_EQ(tsc_is_int(nullptr), 0);
}

}  // namespace
