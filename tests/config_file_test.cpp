// Configuration files: finding a section and reading its tokens (separators, comments, quotes,
// escapes, headers), the failures of opening and the token length limit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/host_root.h"
#include "tsc_runtime.h"

namespace {

using tsctest::HostTest;

class ConfigTest : public HostTest {
  protected:
    // Both set-up and tear-down clear ORBTS_CONFIG, so a file pointed at by one test never reaches
    // the next one, and OpenFailures starts with the variable undefined.
    void SetUp() override { unsetenv("ORBTS_CONFIG"); }
    void TearDown() override { unsetenv("ORBTS_CONFIG"); }

    // Writes the file, points ORBTS_CONFIG at it, opens the section and collects its tokens.
    // Returns the result of opening.
    int Read(const std::string& text, const char* section, std::vector<std::string>& tokens) {
        // Every call writes the same path, so each table case replaces the file of the case before
        // it.
        const std::string file = host.at("config/tsc.cfg");
        tsctest::write_file(file, text);
        setenv("ORBTS_CONFIG", file.c_str(), 1);
        FILE* stream = nullptr;
        // A return of 0 means the stream stands at the first token of the section. The tests below
        // show -1 for a section that is not found and -2 for an undefined variable.
        int rc = tsc_config_open(&stream, section);
        // The buffer has the size the reader expects. The long-token case shows that a token comes
        // back cut to 255 characters.
        char token[TSC_CONFIG_TOKEN_SIZE];
        if (rc == 0) {
            // At most 99 tokens are collected: the 100th successful read makes the count reach 0
            // and is dropped. This bounds the loop if the reader never reports the end.
            int limit = 100;
            while (tsc_config_get(stream, token) == 0 && --limit > 0) tokens.push_back(token);
        }
        // Close runs even after a failed open. A null stream closes with -2 (as OpenFailures
        // shows), and an open one closes with 0.
        EXPECT_EQ(tsc_config_close(stream), stream ? 0 : -2);
        return rc;
    }
};

TEST_F(ConfigTest, SyntaxTable) {
    // At 300 characters the word is longer than a token can hold, so the case expects the first
    // 255 characters and then the next word.
    const std::string long_word(300, 'w');
    // Each case is the file text, the section asked for and the tokens expected in order. In "text
    // before a quote stays", pre"q r" becomes one token "preq r" because the quotes only stop
    // blanks from splitting it. In the NUL cases, a NUL where a token would start ends the
    // section, and a NUL right after "a" ends that token only.
    const struct {
        const char* what;
        std::string text;
        const char* section;
        std::vector<std::string> tokens;
    } cases[] = {
        {"words, blanks, hash comment, next header",
         "[net]\nport 8080 # the port\n[disk]\nsize 9\n",
         "net",
         {"port", "8080"}},
        {"section at the end of the file",
         "[disk]\nsize 9\n[net]\nport\t \t8080 # c\n",
         "net",
         {"port", "8080"}},
        {"quoted text keeps blanks, hash and comment openers",
         "[s]\n\"hello world # not /* a comment\" next\n",
         "s",
         {"hello world # not /* a comment", "next"}},
        {"quoted text spans lines", "[s]\n\"two\nlines\"\n", "s", {"two\nlines"}},
        {"escaped blank joins a word", "[s]\na\\ b c\n", "s", {"a b", "c"}},
        {"escapes of quote, hash, bracket, backslash",
         "[s]\n\\\"q \\#h \\[b \\\\s\n",
         "s",
         {"\"q", "#h", "[b", "\\s"}},
        {"escape inside quotes", "[s]\n\"say \\\"hi\\\"\"\n", "s", {"say \"hi\""}},
        {"text before a quote stays", "[s]\npre\"q r\"\n", "s", {"preq r"}},
        {"quoted text ends before a header", "[s]\n\"abc[t]\nz\n", "s", {"abc"}},
        {"block comment ends a token and spans lines",
         "[s]\na/*c d\ne*/b\nx/y\n",
         "s",
         {"a", "b", "x/y"}},
        {"comment-only lines and blank lines", "[s]\n# only\n\n   \n/* c */\nv\n", "s", {"v"}},
        {"header of another case is another section", "[Net]\nx\n[net]\ny\n", "net", {"y"}},
        {"escaped bracket is no header", "\\[s]\nx\n[s]\ny\n", "s", {"y"}},
        {"last token cut by the end of the file", "[s]\na b", "s", {"a"}},
        {"comment cut by the end of the file", "[s]\na # c", "s", {"a"}},
        {"quote cut by the end of the file", "[s]\na \"open", "s", {"a"}},
        {"block comment cut by the end of the file", "[s]\na /* open", "s", {"a"}},
        {"carriage returns of CR LF line ends", "[s]\r\na\r\nb c\r\n", "s", {"a", "b", "c"}},
        {"a lone carriage return is an ordinary character",
         "[s]\na \rb/\rc\n",
         "s",
         {"a", "\rb/\rc"}},
        {"long token cut to 255 characters",
         "[s]\n" + long_word + " next\n",
         "s",
         {std::string(255, 'w'), "next"}},
        {"NUL ends the section", std::string("[s]\na \0b\n", 9), "s", {"a"}},
        {"NUL ends a token", std::string("[s]\na\0b\n", 8), "s", {"a", "b"}},
        {"empty section", "[s]\n[t]\nx\n", "s", {}},
    };
    // Each case gets its own token vector, so a case that reads nothing is checked against an
    // empty list and not against the leftovers of the case before.
    for (const auto& c : cases) {
        std::vector<std::string> tokens;
        EXPECT_EQ(Read(c.text, c.section, tokens), 0) << c.what;
        EXPECT_EQ(tokens, c.tokens) << c.what;
    }
}

TEST_F(ConfigTest, MissingSectionsAndHeaders) {
    std::vector<std::string> tokens;
    // Headers are compared with case, so "[Net]" does not open "net" and the open fails with -1,
    // just as it does for an empty file.
    EXPECT_EQ(Read("[Net]\nx\n", "net", tokens), -1);
    EXPECT_EQ(Read("", "net", tokens), -1);
    // A header without "]" is compared as far as it goes.
    EXPECT_EQ(Read("x\n[net", "net", tokens), 0);
    // The vector is shared by these calls, but Read only adds tokens after a 0 return. The two -1
    // results added nothing, and the open header at the end of the file has no tokens after it.
    EXPECT_TRUE(tokens.empty());

    // Standard output is captured because a header that is too long is reported there.
    testing::internal::CaptureStdout();
    // The 251-character header fails the whole open with -1 even though a good "[net]" follows, so
    // the reader does not skip past it.
    EXPECT_EQ(Read("[" + std::string(251, 'h') + "]\n[net]\nx\n", "net", tokens), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in configuration file!  Unmatched ']'\n");
    // 250 characters are a header.
    const std::string name(250, 'h');
    // A 250-character name is both written as the header and asked for as the section, so 250 is
    // accepted and the limit lies between 250 and 251.
    EXPECT_EQ(Read("[" + name + "]\nx\n", name.c_str(), tokens), 0);
    EXPECT_EQ(tokens, std::vector<std::string>{"x"});
}

TEST_F(ConfigTest, OpenFailures) {
    // The pointer is preset to a non-null value that is never used, so that the checks after each
    // failed open show the open wrote nullptr back.
    FILE* stream = reinterpret_cast<FILE*>(1);
    testing::internal::CaptureStdout();
    // The open must fail with -2 when ORBTS_CONFIG is unset, which set-up ensures.
    EXPECT_EQ(tsc_config_open(&stream, "s"), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "config_open: ORBTS_CONFIG not defined\n");
    EXPECT_EQ(stream, nullptr);

    // A Windows-style path to a file that does not exist. The message shows it after the
    // backslashes were turned into forward slashes.
    setenv("ORBTS_CONFIG", "C:\\etc\\missing.cfg", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tsc_config_open(&stream, "s"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "config_open: Unable to open C:/etc/missing.cfg\n");
    EXPECT_EQ(stream, nullptr);

    char token[TSC_CONFIG_TOKEN_SIZE];
    // Null arguments each give their own result: -1 from get, -2 from close and -1 from open when
    // there is no place to store the stream.
    EXPECT_EQ(tsc_config_get(nullptr, token), -1);
    EXPECT_EQ(tsc_config_close(nullptr), -2);
    EXPECT_EQ(tsc_config_open(nullptr, "s"), -1);
}

TEST_F(ConfigTest, WindowsPathInTheVariable) {
    // The variable's backslashes become "/", and the drive is the host root's.
    tsctest::write_file(host.at("drives/c/etc/tsc.cfg"), "[s]\nv\n");
    setenv("ORBTS_CONFIG", "C:\\etc\\tsc.cfg", 1);
    FILE* stream = nullptr;
    ASSERT_EQ(tsc_config_open(&stream, "s"), 0);
    char token[TSC_CONFIG_TOKEN_SIZE];
    EXPECT_EQ(tsc_config_get(stream, token), 0);
    EXPECT_STREQ(token, "v");
    // After the only token of the section, the next read returns -1.
    EXPECT_EQ(tsc_config_get(stream, token), -1);
    EXPECT_EQ(tsc_config_close(stream), 0);
}

}  // namespace
