// Time values, date formatting and parsing, delta times and the local-time component.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/com.h"
#include "tsc_runtime.h"

namespace {

// A POSIX TZ value with a zero offset and no daylight-saving rule, so local time equals UTC.
constexpr const char* kUtc = "UTC0";
// Eastern time with its daylight-saving rule (second Sunday of March to first of November).
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// tzset makes the C library reread TZ, so the next conversion in the same process already uses the
// new zone. Tests switch zones between cases within one run, so this matters.
void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Each test starts in UTC. TearDown destroys the local-time component, so one test's
// initialisation never carries over into the next test.
class TimeTest : public ::testing::Test {
  protected:
    void SetUp() override { SetZone(kUtc); }
    void TearDown() override { DestroyTSCLocalTime(); }
};

// ===== Arithmetic and comparisons =====

TEST_F(TimeTest, AddAndSubtractNormalise) {
    // Each case says that a op b must give result, with usec normalised into 0..999999. For
    // example, {5,0} - {7,250000} gives -2 s and -250000 us, which borrows to {-3, 750000}.
    // Likewise {10,0} + {-2,-500000} gives 8 s and -500000 us, which becomes {7, 500000}.
    const struct {
        tsc_time a;
        char op;
        tsc_time b;
        tsc_time result;
    } cases[] = {
        {{1, 600000}, '+', {0, 600000}, {2, 200000}},
        {{1, 200000}, '-', {0, 600000}, {0, 600000}},
        {{0, 0}, '-', {0, 1}, {-1, 999999}},
        {{5, 0}, '-', {7, 250000}, {-3, 750000}},
        {{1, 999999}, '+', {0, 1}, {2, 0}},
        {{0, 0}, '+', {0, 3500000}, {3, 500000}},  // unnormalised input
        {{10, 0}, '+', {-2, -500000}, {7, 500000}},
        {{0, 0}, '-', {0, 0}, {0, 0}},
        {{2147483647, 0}, '+', {1, 0}, {-2147483647 - 1, 0}},  // seconds wrap, no fault
    };
    // The sum or difference is written into the first operand, so a copy of c.a is changed and the
    // case stays intact for the message.
    for (const auto& c : cases) {
        tsc_time a = c.a;
        if (c.op == '+')
            tsc_time_add(&a, &c.b);
        else
            tsc_time_subtract(&a, &c.b);
        EXPECT_EQ(a.sec, c.result.sec)
            << c.a.sec << "." << c.a.usec << c.op << c.b.sec << "." << c.b.usec;
        EXPECT_EQ(a.usec, c.result.usec)
            << c.a.sec << "." << c.a.usec << c.op << c.b.sec << "." << c.b.usec;
    }
}

// The difference is a - b in seconds as a double: 5.25 - 3.75 = 1.5. The last two checks show that
// the operands are left unchanged.
TEST_F(TimeTest, DiffKeepsTheOperands) {
    const tsc_time a{5, 250000}, b{3, 750000};
    EXPECT_DOUBLE_EQ(tsc_time_diff(&a, &b), 1.5);
    EXPECT_DOUBLE_EQ(tsc_time_diff(&b, &a), -1.5);
    const tsc_time c{3, 0}, d{5, 500000};
    EXPECT_DOUBLE_EQ(tsc_time_diff(&c, &d), -2.5);
    EXPECT_EQ(a.sec, 5);
    EXPECT_EQ(a.usec, 250000);
}

// Each flag is the exact int the matching comparison returns, 1 or 0.
TEST_F(TimeTest, Comparisons) {
    const struct {
        tsc_time a, b;
        int eq, ne, lt, le, gt, ge;
    } cases[] = {
        {{1, 5}, {1, 5}, 1, 0, 0, 1, 0, 1},
        {{1, 4}, {1, 5}, 0, 1, 1, 1, 0, 0},
        {{2, 0}, {1, 999999}, 0, 1, 0, 0, 1, 1},
        {{-1, 999999}, {0, 0}, 0, 1, 1, 1, 0, 0},  // seconds compare as signed numbers
        {{0, 7}, {-5, 9}, 0, 1, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a.sec) + "." + std::to_string(c.a.usec) + " vs " +
                     std::to_string(c.b.sec) + "." + std::to_string(c.b.usec));
        EXPECT_EQ(tsc_time_eq(&c.a, &c.b), c.eq);
        EXPECT_EQ(tsc_time_ne(&c.a, &c.b), c.ne);
        EXPECT_EQ(tsc_time_lt(&c.a, &c.b), c.lt);
        EXPECT_EQ(tsc_time_le(&c.a, &c.b), c.le);
        EXPECT_EQ(tsc_time_gt(&c.a, &c.b), c.gt);
        EXPECT_EQ(tsc_time_ge(&c.a, &c.b), c.ge);
    }
}

// The reading must fall between two whole-second clocks taken around it. Its usec is a multiple of
// 1000, so it is at most 999000.
TEST_F(TimeTest, ClockReadings) {
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    tsc_time now{};
    tsc_get_time(&now);
    const int32_t after = tsc_timenow();
    EXPECT_GE(now.sec, before);
    EXPECT_LE(now.sec, after);
    EXPECT_GE(now.usec, 0);
    EXPECT_LE(now.usec, 999000);
    EXPECT_EQ(now.usec % 1000, 0);  // milliseconds only
}

// ===== Formatting =====

TEST_F(TimeTest, DateFormatsFollowTheZone) {
    // A null format selects tsc_date_to_str and its fixed "DD Mon YY HH:MM:SS" layout.
    const struct {
        const char* tz;
        int64_t t;
        const char* format;  // nullptr: tsc_date_to_str
        const char* text;
    } cases[] = {
        {kUtc, 0, nullptr, "01 Jan 70 00:00:00"},
        {kUtc, 1709643899, nullptr, "05 Mar 24 13:04:59"},
        {kUtc, 4102444800, "%Y-%m-%d", "2100-01-01"},  // beyond 32 bits
        {kUtc, -86400, "%Y-%m-%d", "1969-12-31"},
        {kEastern, 1719849600, "%H:%M %Z", "12:00 EDT"},
        {kEastern, 1705338000, "%H:%M %Z", "12:00 EST"},
        {kUtc, 0, "", ""},
        // 81 characters do not fit the 80 of the buffer; 80 do.
        {kUtc, 0,
         "%Y"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         ""},
        {kUtc, 0,
         "%Y"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "1970aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    // The zone is set for each case, since the cases mix UTC and Eastern. In the long-format
    // cases, "%Y" expands to four digits: with 77 'a's that makes 81 characters and the result is
    // "", while with 76 it makes 80 and the text comes through.
    for (const auto& c : cases) {
        SetZone(c.tz);
        const char* text = c.format ? tsc_date_to_fstr(&c.t, c.format) : tsc_date_to_str(&c.t);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << c.tz << " " << c.t;
    }
}

// All these formatters return the same static buffer, so the second call overwrites the first:
// first then reads b's text. A null time or a null format yields "".
TEST_F(TimeTest, DateFormatsShareOneBuffer) {
    const int64_t a = 0, b = 1709643899;
    char* first = tsc_date_to_str(&a);
    char* second = tsc_ctime(&b);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "05 Mar 24 13:04:59");
    EXPECT_EQ(tsc_date_to_fstr(&a, "%Y"), first);
    EXPECT_STREQ(tsc_date_to_str(nullptr), "");
    EXPECT_STREQ(tsc_date_to_fstr(&a, nullptr), "");
}

// ===== Parsing dates =====

TEST_F(TimeTest, DateToInt) {
    // A t of -1 marks text the parser refuses.
    const struct {
        const char* tz;
        const char* text;
        int64_t t;
    } cases[] = {
        {kUtc, "05 Mar 24 13:04:59", 1709643899},
        {kUtc, "05 MAR 24 13:04:59", 1709643899},
        {kUtc, "05 mar 24 13:04:59", 1709643899},
        {kUtc, "05-Mar-24/13.04.59", 1709643899},  // separators are not examined
        {kUtc, " 5 Mar 24 13:04:59 and more", 1709643899},
        {kUtc, "01 Jan 70 00:00:00", 0},
        {kUtc, "01 Jan 69 00:00:00", 3124224000},  // 69 is 2069
        {kUtc, "31 Dec 99 23:59:59", 946684799},
        {kEastern, "01 Jul 24 12:00:00", 1719849600},
        {kEastern, "15 Jan 24 12:00:00", 1705338000},
        // Refused: unknown months, short or missing text.
        {kUtc, "05 Xyz 24 13:04:59", -1},
        {kUtc, "05 Ma  24 13:04:59", -1},
        {kUtc, "05 Mar 24 13:04:5", -1},
        {kUtc, "", -1},
    };
    // The two-digit year 70 reads as 1970 and 99 as 1999, but 69 reads as 2069.
    for (const auto& c : cases) {
        SetZone(c.tz);
        EXPECT_EQ(tsc_date_to_int(c.text), c.t) << c.tz << " '" << c.text << "'";
    }
    EXPECT_EQ(tsc_date_to_int(nullptr), -1);
}

// Text made in Eastern time must parse back to the same second.
TEST_F(TimeTest, DateTextRoundTrips) {
    SetZone(kEastern);
    // 18000 is midnight of 1 January 1970 here; just before it the text says 69, i.e. 2069.
    for (int64_t t :
         {int64_t{18000}, int64_t{1709643899}, int64_t{1719849600}, int64_t{3124224000}}) {
        const std::string text = tsc_date_to_str(&t);
        EXPECT_EQ(tsc_date_to_int(text.c_str()), t) << text;
    }
    // One second before the Eastern epoch midnight prints as year 69. That text parses as 2069,
    // 3155777999, so times before 1970 do not round-trip.
    const int64_t before = 17999;
    EXPECT_STREQ(tsc_date_to_str(&before), "31 Dec 69 23:59:59");
    EXPECT_EQ(tsc_date_to_int("31 Dec 69 23:59:59"), 3155777999);
}

// ===== Delta times =====

TEST_F(TimeTest, EvalDelta) {
    // Result 0 means success, -2 means units out of the order D, H, M, S, and -1 means malformed
    // or too large. For example, "2d3h4m5s" is 172800 + 10800 + 240 + 5 = 183845. A leading sign
    // covers every field ("-1H30M" gives -5400), while a sign inside applies to its own field
    // ("1H-30M" gives 1800). 24855D is 2147472000, which fits in int32, but 24856D does not.
    const struct {
        const char* text;
        int result;
        int32_t seconds;
    } cases[] = {
        {"+1D", 0, 86400},
        {"1D", 0, 86400},
        {"1d", 0, 86400},
        {"-1H30M", 0, -5400},
        {"-10M30S", 0, -630},
        {"2D3H", 0, 183600},
        {"2d3h4m5s", 0, 183845},
        {"3H", 0, 10800},
        {"45S", 0, 45},
        {"", 0, 0},
        {" 1D 2H", 0, 93600},
        {"1H-30M", 0, 1800},
        {"24855D", 0, 2147472000},
        {"30S10M", -2, 0},
        {"1H1D", -2, 0},
        {"1M1H", -2, 0},
        {"5X", -1, 0},
        {"5", -1, 0},
        {"1D1D", -1, 0},
        {"D", -1, 0},
        {"1DH", -1, 0},
        {"+", -1, 0},
        {"-", -1, 0},
        {"1D ", -1, 0},
        {"5X1S", -1, 0},
        {"1.5H", -1, 0},
        {"24856D", -1, 0},  // beyond 32 bits
        {"99999999999S", -1, 0},
    };
    for (const auto& c : cases) {
        // The parser writes into the text, so it needs a writable copy rather than the literal.
        std::string text = c.text;
        // The sentinel shows that seconds is left untouched whenever the result is not 0.
        int32_t seconds = 12345;
        EXPECT_EQ(tsc_eval_delta(text.data(), &seconds), c.result) << "'" << c.text << "'";
        EXPECT_EQ(seconds, c.result == 0 ? c.seconds : 12345) << "'" << c.text << "'";
    }
    int32_t seconds = 0;
    EXPECT_EQ(tsc_eval_delta(nullptr, &seconds), -1);
    char text[] = "1D";
    EXPECT_EQ(tsc_eval_delta(text, nullptr), -1);
}

// Parsing puts a NUL where each unit letter stood: 'D' at index 1 and 'H' at index 3.
TEST_F(TimeTest, EvalDeltaEndsEachFieldInTheText) {
    char text[] = "2D3H";
    int32_t seconds = 0;
    ASSERT_EQ(tsc_eval_delta(text, &seconds), 0);
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(text[3], '\0');
}

// ===== The local-time component =====

TEST_F(TimeTest, LocalTimeComponentNeedsComToBeCreated) {
    // Without COM on this thread, initialisation returns 0. Every later call then returns null, 0
    // or "".
    EXPECT_EQ(InitTSCLocalTime(), 0);
    const int64_t t = 0;
    EXPECT_EQ(TSCLocalTime(&t), nullptr);
    struct tm tm {};
    EXPECT_EQ(TSCMkTime(&tm), 0);
    EXPECT_STREQ(tsc_date_to_fstr_DST(&t, "%Y"), "");
}

TEST_F(TimeTest, LocalTimeComponentConvertsBothWays) {
    // With COM initialised first, initialisation succeeds and returns 1.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(InitTSCLocalTime(), 1);
    SetZone(kEastern);

    const int64_t summer = 1719849600;  // 2024-07-01 12:00 EDT
    struct tm* tm = TSCLocalTime(&summer);
    ASSERT_NE(tm, nullptr);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 6 mean July 2024.
    EXPECT_EQ(tm->tm_year, 124);
    EXPECT_EQ(tm->tm_mon, 6);
    EXPECT_EQ(tm->tm_mday, 1);
    EXPECT_EQ(tm->tm_hour, 12);
    EXPECT_EQ(tm->tm_isdst, 1);
    EXPECT_EQ(TSCMkTime(tm), summer);

    // Only the low 32 bits of the argument count.
    const int64_t high = summer + (int64_t{1} << 32);
    ASSERT_NE(TSCLocalTime(&high), nullptr);
    EXPECT_EQ(tm->tm_hour, 12);

    EXPECT_STREQ(tsc_date_to_fstr_DST(&summer, "%d %b %y %H:%M:%S %Z"), "01 Jul 24 12:00:00 EDT");
    const int64_t zero = 0;
    // The DST formatter returns a different buffer from tsc_date_to_fstr.
    EXPECT_NE(tsc_date_to_fstr_DST(&summer, "%Y"), tsc_date_to_fstr(&zero, "%Y"));

    // A date in 2100 has no 32-bit seconds value, so the conversion gives -1.
    struct tm far {};
    far.tm_year = 200;  // 2100: beyond 32-bit seconds
    far.tm_mday = 1;
    far.tm_isdst = -1;
    EXPECT_EQ(TSCMkTime(&far), -1);

    EXPECT_EQ(TSCLocalTime(nullptr), nullptr);
    EXPECT_EQ(TSCMkTime(nullptr), 0);

    // After destruction, conversions fail again as they did before initialisation.
    DestroyTSCLocalTime();
    EXPECT_EQ(TSCLocalTime(&summer), nullptr);
    EXPECT_EQ(TSCMkTime(tm), 0);
    CoUninitialize();
}

// The component is initialised on this thread under the multithreaded model, then COM is released
// here. The worker threads below start with no COM of their own.
TEST_F(TimeTest, LocalTimeWorksOnThreadsOfEitherModelAndLeavesThemAsTheyWere) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(InitTSCLocalTime(), 1);
    CoUninitialize();

    for (DWORD model : {DWORD{COINIT_APARTMENTTHREADED}, DWORD{COINIT_MULTITHREADED}}) {
        // First the call works on a thread without COM and leaves COM uninitialised afterwards.
        // Then, with the thread's own COM in either model, CoUninitialize still ends COM, so the
        // call left the thread's state as it was.
        std::thread([model] {
            const int64_t t = 1709643899;
            // Without COM of its own the call sets it up for itself and undoes it.
            EXPECT_NE(TSCLocalTime(&t), nullptr);
            EXPECT_FALSE(host::ComInitialized());

            ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, model)));
            struct tm* tm = TSCLocalTime(&t);
            ASSERT_NE(tm, nullptr);
            // TZ is process-wide and SetUp chose UTC, so 1709643899 is 13:04:59 on this thread.
            EXPECT_EQ(tm->tm_hour, 13);
            EXPECT_EQ(TSCMkTime(tm), t);
            EXPECT_TRUE(host::ComInitialized());
            CoUninitialize();
            EXPECT_FALSE(host::ComInitialized());
        }).join();
    }
}

}  // namespace
