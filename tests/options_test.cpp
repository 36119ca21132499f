// tsc_getopt, tsc_wild_match and the process helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tsc_runtime.h"

namespace {

struct Step {
    int result;
    // Checked after every call, so a case also pins down when optarg keeps its old value.
    const char* arg;  // expected optarg after the call (nullptr: still null)
    int index;        // expected optind after the call
};

struct GetoptCase {
    const char* name;
    std::vector<std::string> args;  // without the program name
    const char* optstring;
    // A final -1 step checks that the end of the parse is reported.
    std::vector<Step> steps;  // the last step is the -1 at the end
};

void RunCase(const GetoptCase& c) {
    // argv points into this copy, so the copy must outlive every call below.
    std::vector<std::string> words = c.args;
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // A null entry ends the vector, as in a real argv. argc does not count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    // optind and optarg are global, so each case resets them before its first call.
    optind = 1;
    optarg = nullptr;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        const int r = tsc_getopt(argc, argv.data(), c.optstring);
        // Declared after the call, but it still labels every expectation that follows for this
        // step.
        SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(i + 1));
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(optind, s.index);
        if (s.arg == nullptr) {
            EXPECT_EQ(optarg, nullptr);
        } else {
            ASSERT_NE(optarg, nullptr);
            EXPECT_STREQ(optarg, s.arg);
        }
    }
}

TEST(Getopt, Table) {
    // Cases where this parser behaves differently from POSIX getopt include these. An operand
    // yields '?' and is skipped instead of stopping the parse. "--" is not an end marker. A
    // grouped word gives only its first letter unless that letter takes an argument.
    const GetoptCase cases[] = {
        {"argument in the next word, then an operand",
         {"-o", "out", "file"},
         "o:",
         {{'o', "out", 3}, {'?', "out", 4}, {-1, "out", 4}}},
        {"unknown letter", {"-x"}, "ab", {{'?', nullptr, 2}, {-1, nullptr, 2}}},
        {"missing argument at the end", {"-b"}, "b:", {{'?', nullptr, 2}, {-1, nullptr, 2}}},
        {"argument in the same word", {"-fname"}, "f:", {{'f', "name", 2}, {-1, "name", 2}}},
        {"only the second character counts", {"-ab"}, "ab", {{'a', nullptr, 2}, {-1, nullptr, 2}}},
        {"the rest of a grouped word is the argument",
         {"-ab"},
         "a:b",
         {{'a', "b", 2}, {-1, "b", 2}}},
        {"lone dash", {"-"}, "a", {{'?', nullptr, 2}, {-1, nullptr, 2}}},
        {"double dash is not an end marker",
         {"--", "-a"},
         "a",
         {{'?', nullptr, 2}, {'a', nullptr, 3}, {-1, nullptr, 3}}},
        {"operands do not stop the parse",
         {"file", "-a", "x"},
         "a",
         {{'?', nullptr, 2}, {'a', nullptr, 3}, {'?', nullptr, 4}, {-1, nullptr, 4}}},
        {"colon is never a letter", {"-:"}, "a:", {{'?', nullptr, 2}, {-1, nullptr, 2}}},
        {"optarg is kept between calls",
         {"-f", "v", "-a"},
         "f:a",
         {{'f', "v", 3}, {'a', "v", 4}, {-1, "v", 4}}},
        {"an option that looks like an argument is taken as one",
         {"-f", "-a"},
         "f:a",
         {{'f', "-a", 3}, {-1, "-a", 3}}},
        {"empty vector", {}, "a", {{-1, nullptr, 1}, {-1, nullptr, 1}}},
        {"eight-bit letter stays positive", {"-\xe9"}, "\xe9", {{0xe9, nullptr, 2}}},
    };
    for (const auto& c : cases) RunCase(c);
}

TEST(Getopt, OutOfRangeIndexOrVectorEndsTheParse) {
    char prog[] = "prog";
    char a[] = "-a";
    char* argv[] = {prog, a, nullptr};
    // An optind past argc ends the parse and is left unchanged.
    optind = 5;
    EXPECT_EQ(tsc_getopt(2, argv, "a"), -1);
    EXPECT_EQ(optind, 5);
    // A negative optind ends the parse as well.
    optind = -3;
    EXPECT_EQ(tsc_getopt(2, argv, "a"), -1);
    // argc larger than the vector: the null entry ends the parse instead of being read.
    optind = 2;
    EXPECT_EQ(tsc_getopt(4, argv, "a"), -1);
    // A null argument vector ends the parse.
    EXPECT_EQ(tsc_getopt(2, nullptr, "a"), -1);
    optind = 1;
    // A null option string does not end the parse. The option is reported as unknown.
    EXPECT_EQ(tsc_getopt(2, argv, nullptr), '?');
}

TEST(Getopt, SetUpAndProcessCallsDoNotRewindAParse) {
    char prog[] = "prog";
    char a[] = "-a";
    char b[] = "-b";
    char* argv[] = {prog, a, b, nullptr};
    optind = 1;
    EXPECT_EQ(tsc_getopt(3, argv, "ab"), 'a');
    // Called in the middle of a parse, these must leave optind at 2, so the next call returns 'b'.
    EXPECT_EQ(tsc_win_setup(), 0);
    EXPECT_EQ(tsc_getpid(), static_cast<int>(getpid()));
    EXPECT_EQ(optind, 2);
    EXPECT_EQ(tsc_getopt(3, argv, "ab"), 'b');
    EXPECT_EQ(tsc_getopt(3, argv, "ab"), -1);
}

// A match may end at the end of the text or before a blank. For example, "ab" matches "ab cd" but
// not "abc".
TEST(WildMatch, Table) {
    const struct {
        const char* pattern;
        const char* text;
        int match;
    } cases[] = {
        {"a*c", "abc", 1},
        {"a*c", "abc and more words", 1},
        {"a*c", "abd", 0},
        {"a*c", "ac", 1},
        {"a*c", "acbc", 1},  // the star has to take the first c
        {"*c", "cxc", 1},
        {"a*c", "ab c", 1},  // a star takes blanks
        {"a?c", "a c", 0},   // a question mark does not
        {"a?c", "abc", 1},
        {"a?c", "ac", 0},
        {"?", "", 0},
        {"*", "", 1},
        {"*", "anything at all", 1},
        {"", "", 1},
        {"", "x", 0},
        {"ab", "ab", 1},
        {"ab", "ab cd", 1},
        {"ab", "abc", 0},
        {"ab", "a", 0},
        {"AB", "ab", 0},  // case matters
        {"a**b", "axxb", 1},
        {"a*?", "a", 1},  // a '?' right after a star adds nothing
        {"a?*", "a", 0},  // before the star it still needs a character
        {"*.dat", "history.dat", 1},
        {"*.dat", "history.dat.bak", 0},
        {"*.dat", "history.dat.bak x.dat", 1},
        {"TSH_*_LOG", "TSH_PRIME_LOG", 1},
        {"TSH_*_LOG", "TSH_PRIME_LOGS", 0},
        {"*a*b*c", "xaxbxbxc", 1},
        {"*a*b*c", "xaxcxbx", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tsc_wild_match(c.pattern, c.text), c.match)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
    // A null pattern or a null text never matches.
    EXPECT_EQ(tsc_wild_match(nullptr, "a"), 0);
    EXPECT_EQ(tsc_wild_match("a", nullptr), 0);
}

TEST(Process, NapAndExitHandlerReturn) {
    // Zero, negative and larger values are all accepted. The exit handler returns instead of
    // ending the process, so SUCCEED is reached.
    tsc_nap(0);
    tsc_nap(-5);
    tsc_nap(999);
    tsc_nap(2500);
    tsc_exit_handler(3);
    SUCCEED();
}

}  // namespace
