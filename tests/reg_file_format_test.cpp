// Registry files as administrators move them between machines: small fixture files
// (tests/fixtures/reg) imported with the values they must store, lenient and strict import,
// and round trips of awkward values through export and import in both encodings.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/reg_file.h"
#include "platform/registry.h"
#include "support/host_root.h"
#include "support/registry_values.h"

namespace {

using tsctest::HostTest;

std::string fixture(const std::string& name) {
    return tsctest::read_file(std::string(TSC_SOURCE_DIR) + "/tests/fixtures/reg/" + name);
}

std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s += static_cast<char>(x);
    return s;
}
std::string z(const char* s) { return std::string(s, std::strlen(s) + 1); }  // with its NUL

// A value as stored: its type and bytes; nullopt: the value must not exist.
struct Want {
    const char* name;
    std::optional<std::pair<DWORD, std::string>> value;
    const char* key = "SOFTWARE\\Fx";
};

std::optional<std::pair<DWORD, std::string>> stored(const std::string& key, const char* name) {
    HKEY k = nullptr;
    if (host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, cb = 0;
    std::optional<std::pair<DWORD, std::string>> out;
    if (host::RegQueryValueEx(k, name, &type, nullptr, &cb) == ERROR_SUCCESS) {
        std::string data(cb, '\0');
        EXPECT_EQ(
            host::RegQueryValueEx(k, name, &type, reinterpret_cast<uint8_t*>(data.data()), &cb),
            ERROR_SUCCESS);
        data.resize(cb);
        out = std::make_pair(type, data);
    }
    host::RegCloseKey(k);
    return out;
}

std::vector<int> line_numbers(const std::vector<std::string>& skipped, const std::string& label) {
    std::vector<int> out;
    for (const auto& s : skipped) {
        EXPECT_EQ(s.rfind(label + ":", 0), 0u) << s;
        out.push_back(std::atoi(s.c_str() + label.size() + 1));
    }
    return out;
}

struct Case {
    const char* file;
    std::vector<Want> values;  // under HKLM\SOFTWARE\Fx
    std::vector<int> skipped;  // line numbers reported and skipped by a lenient import
    bool refused;              // the whole file is refused
    Case(const char* f, std::vector<Want> v, std::vector<int> s = {}, bool r = false)
        : file(f), values(std::move(v)), skipped(std::move(s)), refused(r) {}
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // hex(1) follows the header: UTF-16LE under 5.00, 8-bit under REGEDIT4.
        {"hex1_unicode.reg",
         {{"s", {{REG_SZ, "Va\n\xc3\xa4" + std::string(1, '\0')}}},
          {"x", {{REG_EXPAND_SZ, z("%A%")}}}}},
        {"hex1_regedit4.reg",
         {{"s", {{REG_SZ, z("a\nb")}}}, {"m", {{REG_MULTI_SZ, b({'a', 0, 'b', 0, 0})}}}}},
        // Blank and ';' lines inside a continuation are skipped; the value goes on.
        {"continuation_blank_and_comments.reg",
         {{"b", {{REG_BINARY, b({1, 2, 3, 4})}}}, {"after", {{REG_DWORD, b({1, 0, 0, 0})}}}}},
        // Only ';' starts a comment inside a continuation: a '#' line breaks the list, and the
        // value goes with the '#' line (the rest of the list is then a line of its own).
        {"continuation_hash_line.reg",
         {{"semicolon", {{REG_MULTI_SZ, b({'L', 'i', 'n', 0, 0})}}},
          {"hash", std::nullopt},
          {"indented", std::nullopt},
          {"comment after the break", {{REG_BINARY, b({1, 2})}}},
          {"after", {{REG_DWORD, b({1, 0, 0, 0})}}}},
         {7, 9, 10, 12}},
        {"continuation_swallows_next_line.reg",
         {{"b", std::nullopt}, {"next", std::nullopt}, {"after", {{REG_DWORD, b({2, 0, 0, 0})}}}},
         {4}},
        // A ',' that starts the continuation, no ',' before the '\' (the value is refused at
        // once and the next line read as it stands), a line holding only '\': dropped.
        {"continuation_refused.reg",
         {{"comma", std::nullopt},
          {"nocomma", std::nullopt},
          {"lone", std::nullopt},
          {"ok", {{REG_DWORD, b({5, 0, 0, 0})}}}},
         {4, 5, 6, 7, 8, 10}},
        // A broken list takes the line that broke it (a key line excepted) and nothing more:
        // the lines after it are read anew, also after a list refused for its missing ','.
        {"continuation_broken.reg",
         {{"a", {{REG_EXPAND_SZ, z("Li")}}},
          {"nocomma", std::nullopt},
          {"next", {{REG_SZ, z("kept after a list without its comma")}}},
          {"comma", std::nullopt},
          {"swallowed", std::nullopt},
          {"kept", {{REG_SZ, z("read anew")}}},
          {"badbyte", std::nullopt},
          {"after bad byte", {{REG_SZ, z("kept")}}},
          {"dangling", std::nullopt},
          {"", {{REG_SZ, z("default after a dangling list")}}},
          {"nocomma2", std::nullopt},
          {"sub", {{REG_DWORD, b({1, 0, 0, 0})}}, "SOFTWARE\\Fx\\Sub"},
          {"brokenbykey", std::nullopt, "SOFTWARE\\Fx\\Sub"},
          {"other", std::nullopt, "SOFTWARE\\Fx\\Sub"},
          {"other", {{REG_DWORD, b({2, 0, 0, 0})}}, "SOFTWARE\\Fx\\Other"}},
         {5, 7, 10, 13, 16, 19}},
        // Bytes and separators as the registry editor reads them.
        {"hex_list_forms.reg",
         {{"stray after comma", {{REG_BINARY, b({1, 3})}}},
          {"stray after byte", std::nullopt},
          {"two backslashes", {{REG_BINARY, b({1, 2})}}},
          {"lone backslash line", std::nullopt},
          {"leading zeros", {{REG_BINARY, b({1, 0xff})}}},
          {"three digits", std::nullopt},
          {"blank before comma", std::nullopt},
          {"blank after comma", {{REG_BINARY, b({1, 2})}}},
          {"empty byte", std::nullopt},
          {"ok", {{REG_DWORD, b({5, 0, 0, 0})}}}},
         {6, 9, 12, 13, 15}},
        {"blank_before_header.reg", {{"a", std::nullopt}}, {}, true},
        {"comments_and_blanks.reg",
         {{"s", {{REG_SZ, z("x;y")}}},
          {"d", {{REG_DWORD, b({10, 0, 0, 0})}}},
          {"t", {{REG_DWORD, b({11, 0, 0, 0})}}},
          {"h", {{REG_BINARY, b({1, 2})}}},
          {"s2", std::nullopt}}},
        {"final_backslash.reg", {{"h", {{REG_BINARY, b({1, 2})}}}}},
        {"cr_only.reg", {{"a", {{REG_SZ, z("1")}}}, {"b", {{REG_BINARY, b({1, 2})}}}}},
        {"utf16_nonascii.reg",
         {{"s", {{REG_SZ, z("gr\xc3\xbc\xc3\x9f \xe2\x82\xac")}}},
          {"h", {{REG_SZ, "\xc3\xa4\n" + std::string(1, '\0')}}}}},
        // Wiping the whole hive is refused as deleting HKLM is; the rest applies.
        {"delete_whole_hive.reg", {{"a", {{REG_DWORD, b({1, 0, 0, 0})}}}}, {3}},
        {"bad_lines_skipped.reg",
         {{"a", {{REG_DWORD, b({1, 0, 0, 0})}}},
          {"b", std::nullopt},
          {"c", std::nullopt},
          {"d", {{REG_SZ, z("kept")}}}},
         {5, 6, 7, 9}},
    };
    return all;
}

TEST_F(HostTest, FixtureFilesImportTheValuesTheyStore) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.file);
        std::remove(host::RegHivePath().c_str());
        // The host's own keys survive a wipe attempt.
        tsctest::SetSz("SOFTWARE\\Keep", "k", "v");
        std::vector<std::string> skipped;
        std::string error;
        LONG r = host::RegImportTextLenient(fixture(c.file), c.file, skipped, error);
        if (c.refused) {
            EXPECT_EQ(r, ERROR_BADDB);
            EXPECT_EQ(error.rfind(std::string(c.file) + ":1: ", 0), 0u) << error;
        } else {
            EXPECT_EQ(r, ERROR_SUCCESS) << error;
            EXPECT_EQ(line_numbers(skipped, c.file), c.skipped);
        }
        for (const Want& w : c.values) {
            auto got = stored(w.key, w.name);
            EXPECT_EQ(got.has_value(), w.value.has_value()) << w.key << " " << w.name;
            if (got && w.value) {
                EXPECT_EQ(got->first, w.value->first) << w.name;
                EXPECT_EQ(got->second, w.value->second) << w.name;
            }
        }
        EXPECT_TRUE(stored("SOFTWARE\\Keep", "k").has_value());
    }
}

TEST_F(HostTest, StrictImportAppliesNothingUnlessEveryLineReads) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.file);
        std::remove(host::RegHivePath().c_str());
        std::string error;
        LONG r = host::RegImportText(fixture(c.file), c.file, error);
        if (c.refused || !c.skipped.empty()) {
            EXPECT_EQ(r, ERROR_BADDB);
            int first = c.refused ? 1 : c.skipped.front();
            EXPECT_EQ(error.rfind(std::string(c.file) + ":" + std::to_string(first) + ": ", 0), 0u)
                << error;
            EXPECT_FALSE(tsctest::file_exists(host::RegHivePath())) << "nothing written";
        } else {
            EXPECT_EQ(r, ERROR_SUCCESS) << error;
        }
    }
}

TEST_F(HostTest, TheCommandReportsEverySkippedLineOrWithStrictImportsNothing) {
    const std::string file =
        std::string(TSC_SOURCE_DIR) + "/tests/fixtures/reg/bad_lines_skipped.reg";
    auto r = tsctest::run_tessel({"host", "reg", "import", "--strict", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(file + ":5: "), std::string::npos) << r.err;
    EXPECT_FALSE(tsctest::file_exists(host::RegHivePath()));

    r = tsctest::run_tessel({"host", "reg", "import", file});
    EXPECT_EQ(r.status, 1);
    for (int line : {5, 6, 7, 9})
        EXPECT_NE(r.err.find(file + ":" + std::to_string(line) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("4 line(s) skipped"), std::string::npos) << r.err;
    EXPECT_EQ(stored("SOFTWARE\\Fx", "d"), std::make_pair(DWORD{REG_SZ}, z("kept")));

    // The host root's own file stays strict: a bad line is an error naming it.
    tsctest::write_file(host::RegHivePath(), fixture("bad_lines_skipped.reg"));
    r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\Fx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("registry.reg:5: "), std::string::npos) << r.err;
}

// Values that only survive when both encodings carry every byte.
std::vector<std::pair<std::string, std::pair<DWORD, std::string>>> awkward_values() {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += static_cast<char>((i * 7) & 0xFF);
    return {
        {"newline", {REG_SZ, z("line one\nline two\r\n")}},
        {"nul inside", {REG_SZ, std::string("a\0b\0", 4)}},
        {"no terminator", {REG_SZ, "abc"}},
        {"empty, no terminator", {REG_SZ, ""}},
        {"non-ascii", {REG_SZ, z("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80")}},
        {"not utf-8", {REG_SZ, z("a\xff\xfe")}},
        {"expand", {REG_EXPAND_SZ, z("%SystemRoot%\\\xc3\xa4")}},
        {"multi with empty entries", {REG_MULTI_SZ, std::string("a\0\0b\0\0", 6)}},
        {"multi of one empty string", {REG_MULTI_SZ, std::string("\0\0", 2)}},
        {"binary 3000", {REG_BINARY, big}},
        {"qword", {REG_QWORD, std::string(8, '\xff')}},
        {"Name \"quoted\" \\ \xc3\xa4", {REG_DWORD, b({1, 2, 3, 4})}},
    };
}

TEST_F(HostTest, AwkwardValuesRoundTripThroughExportAndImportInBothEncodings) {
    for (const auto& [name, v] : awkward_values())
        tsctest::SetValue("SOFTWARE\\Round", name.c_str(), v.first, v.second);
    for (bool utf16 : {false, true}) {
        SCOPED_TRACE(utf16 ? "utf16" : "utf8");
        std::vector<std::string> args = {"host", "reg", "export"};
        if (utf16) args.push_back("--utf16");
        args.push_back("HKLM\\SOFTWARE\\Round");
        auto r = tsctest::run_tessel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string& text = r.out;
        if (utf16) {
            ASSERT_EQ(text.compare(0, 2, "\xff\xfe"), 0);
            std::string crlf_end = host::regfile::Utf8ToUtf16le("\r\n\r\n");
            EXPECT_EQ(text.compare(text.size() - crlf_end.size(), crlf_end.size(), crlf_end), 0)
                << "a blank line after the last key";
            std::string utf8 = host::regfile::Utf16leToUtf8(text.substr(2));
            for (size_t i = 0; i < utf8.size(); ++i) {
                if (utf8[i] == '\n') {
                    EXPECT_EQ(utf8[i - 1], '\r') << "CRLF at " << i;
                }
            }
        } else {
            EXPECT_EQ(text.find('\r'), std::string::npos);
        }
        ASSERT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Round"), ERROR_SUCCESS);
        r = tsctest::run_tessel({"host", "reg", "import", "--strict", "-"}, text);
        ASSERT_EQ(r.status, 0) << r.err;
        for (auto [name, v] : awkward_values()) {
            // The two the registry editor's export changes: a string up to its first NUL, no
            // bytes at all as "" (read back as the empty string with its terminator).
            if (name == "nul inside") v.second = z("a");
            if (name == "empty, no terminator") v.second = z("");
            EXPECT_EQ(stored("SOFTWARE\\Round", name.c_str()), v) << name;
        }
    }
}

// Export writes what the registry editor writes: values in the order they were first set (a
// value set again keeps its place, one deleted and set again goes last), strings up to their
// first NUL, an empty string as "", a blank line after the last key. Enumeration stays
// alphabetical, and the hive file keeps every byte and the order across processes.
TEST_F(HostTest, ExportWritesValuesAsTheRegistryEditorDoes) {
    tsctest::SetSz("SOFTWARE\\Order", "zeta", "z");
    tsctest::SetDword("SOFTWARE\\Order", "alpha", 1);
    tsctest::SetValue("SOFTWARE\\Order", "empty", REG_SZ, "");
    tsctest::SetValue("SOFTWARE\\Order", "nul", REG_SZ, std::string("a\0b\0", 4));
    tsctest::SetValue("SOFTWARE\\Order", "", REG_SZ, z("default"));
    tsctest::SetSz("SOFTWARE\\Order", "ZETA", "z2");
    tsctest::DeleteValue("SOFTWARE\\Order", "alpha");
    tsctest::SetDword("SOFTWARE\\Order", "alpha", 2);
    tsctest::SetSz("SOFTWARE\\Order\\Sub", "b", "1");
    tsctest::SetSz("SOFTWARE\\Order\\Sub", "a", "2");
    const std::string want =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Order]\n"
        "\"ZETA\"=\"z2\"\n"
        "\"empty\"=\"\"\n"
        "\"nul\"=\"a\"\n"
        "@=\"default\"\n"
        "\"alpha\"=dword:00000002\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Order\\Sub]\n"
        "\"b\"=\"1\"\n"
        "\"a\"=\"2\"\n"
        "\n";
    auto r = tsctest::run_tessel({"host", "reg", "export", "HKLM\\SOFTWARE\\Order"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    r = tsctest::run_tessel({"host", "reg", "export", "--utf16", "HKLM\\SOFTWARE\\Order"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string crlf;
    for (char c : want) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(r.out, "\xff\xfe" + host::regfile::Utf8ToUtf16le(crlf));

    HKEY k = nullptr;
    ASSERT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Order", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[64];
        DWORD cch = sizeof name;
        if (host::RegEnumValue(k, i, name, &cch, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    host::RegCloseKey(k);
    EXPECT_EQ(names, (std::vector<std::string>{"", "alpha", "empty", "nul", "ZETA"}));
    EXPECT_EQ(stored("SOFTWARE\\Order", "nul"),
              std::make_pair(DWORD{REG_SZ}, std::string("a\0b\0", 4)));
    EXPECT_EQ(stored("SOFTWARE\\Order", "empty"), std::make_pair(DWORD{REG_SZ}, std::string()));
}

TEST_F(HostTest, StringsWithLineBreaksExportAsUtf16Hex1) {
    tsctest::SetValue("SOFTWARE\\S", "v", REG_SZ, z("a\nb"));
    auto r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\S", "v"});
    EXPECT_EQ(r.out, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\S]\n\"v\"=hex(1):61,00,0a,00,62,00,00,00\n");
}

// A hive file of an earlier build spelled hex(1) as 8-bit text under the 5.00 header. It
// reads as it was meant (UTF-16LE only for data ending in a UTF-16 terminator), and the next
// write turns the file into the current form.
TEST_F(HostTest, HiveFilesOfTheEarlierHex1FormReadAsTheyWereMeant) {
    tsctest::write_file(
        host::RegHivePath(),
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n"
        "\"eight\"=hex(1):61,0a,62,00\n"
        "\"nul\"=hex(1):61,00,62,00\n"
        "\"wide\"=hex(1):61,00,0a,00,00,00\n");
    auto check = [&] {
        EXPECT_EQ(stored("SOFTWARE\\Old", "eight"), std::make_pair(DWORD{REG_SZ}, z("a\nb")));
        EXPECT_EQ(stored("SOFTWARE\\Old", "nul"),
                  std::make_pair(DWORD{REG_SZ}, std::string("a\0b\0", 4)));
        EXPECT_EQ(stored("SOFTWARE\\Old", "wide"), std::make_pair(DWORD{REG_SZ}, z("a\n")));
    };
    check();
    tsctest::SetDword("SOFTWARE\\Other", "x", 1);
    std::string now = tsctest::read_file(host::RegHivePath());
    EXPECT_NE(now.find(host::regfile::kHex1Marker), std::string::npos);
    EXPECT_NE(now.find("\"eight\"=hex(1):61,00,0a,00,62,00,00,00"), std::string::npos) << now;
    check();
}

TEST_F(HostTest, SetTakesDecimalOrHexNumbersAndRefusesBadKeys) {
    struct Set {
        std::vector<std::string> args;  // KEY NAME TYPE DATA...
        int status;
        std::optional<std::pair<DWORD, std::string>> value;
    } sets[] = {
        {{"HKLM\\SOFTWARE\\N", "d", "dword", "0123"}, 0, {{REG_DWORD, b({123, 0, 0, 0})}}},
        {{"HKLM\\SOFTWARE\\N", "d", "dword", "0x1F"}, 0, {{REG_DWORD, b({31, 0, 0, 0})}}},
        {{"HKLM\\SOFTWARE\\N", "q", "qword", "-1"}, 0, {{REG_QWORD, std::string(8, '\xff')}}},
        {{"HKLM\\SOFTWARE\\N", "m", "multi_sz", ""}, 0, {{REG_MULTI_SZ, std::string(2, '\0')}}},
        {{"HKLM\\SOFTWARE\\N", "e", "dword", "0o17"}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\N", "e", "dword", "12 "}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\N", "e", "dword", "-1"}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\N", "e", "qword", "-9223372036854775809"}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\N", "e", "multi_sz", "a", ""}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\N\\", "t", "sz", "x"}, 0, {{REG_SZ, z("x")}}},  // one '\\' at the end
        {{"HKLM\\SOFTWARE\\N\\\\", "e", "sz", "x"}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\N", "odd", "binary", "DeAdBeEf0DD"},
         0,
         {{REG_BINARY, b({0x0d, 0xea, 0xdb, 0xee, 0xf0, 0xdd})}}},
        {{"HKLM\\SOFTWARE\\N", "one", "binary", "a"}, 0, {{REG_BINARY, b({0x0a})}}},
        {{"HKLM\\SOFTWARE\\N", "e", "binary", "0g"}, 2, std::nullopt},
        {{"HKLM\\", "e", "sz", "x"}, 2, std::nullopt},
        {{"HKLM", "e", "sz", "x"}, 2, std::nullopt},
        {{"HKLM\\SOFTWARE\\\\N", "e", "sz", "x"}, 2, std::nullopt},
    };
    for (const auto& s : sets) {
        std::vector<std::string> args = {"host", "reg", "set"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        auto r = tsctest::run_tessel(args);
        EXPECT_EQ(r.status, s.status) << s.args[0] << " " << s.args.back() << ": " << r.err;
        if (s.value) {
            EXPECT_EQ(stored("SOFTWARE\\N", s.args[1].c_str()), s.value) << s.args.back();
        }
    }
    EXPECT_FALSE(stored("SOFTWARE\\N", "e").has_value());

    // A key without a default value: "value not set", as the platform's tools say it.
    auto r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\N", "@"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(value not set)"), std::string::npos) << r.out;
    r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE\\N", "missing"});
    EXPECT_EQ(r.status, 1);

    // A value at the hive's root, left by an earlier build, can still be deleted.
    tsctest::write_file(host::RegHivePath(),
                        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n"
                        "\"junk\"=\"x\"\n");
    ASSERT_TRUE(stored("", "junk").has_value());
    r = tsctest::run_tessel({"host", "reg", "delete", "HKLM\\", "junk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(stored("", "junk").has_value());
}

}  // namespace

namespace {

// The hive file's loader checks the common value lines quickly and reads every other line
// in full: for lines on both sides of that border, loading accepts exactly what a strict
// parse accepts, and the values it gives when they are first used are the parsed ones.
TEST(RegFileLoad, LoadingAcceptsAndReadsExactlyWhatAStrictParseDoes) {
    namespace rf = host::regfile;
    const char* lines[] = {
        "\"a\"=\"text\"",
        "@=\"default\"",
        "\"a\"=\"\"",
        "\"\"=\"empty name\"",
        "\"a\"=\"x\\\"y\"",
        "\"a\"=\"x\\\\y\"",
        "\"a\\\"b\"=\"v\"",
        "\"a\"=\"x\"y\"",
        "\"a\"=\"x\" ;note",
        "\"a\"=\"x\" trailing",
        "\"a\"=\"unterminated",
        "\"a\" = \"spaced\"",
        "\"a\"=dword:0000002a",
        "\"a\"=dword:2a",
        "\"a\"=dword:",
        "\"a\"=dword:123456789",
        "\"a\"=dword:zz",
        "\"a\"=dword: 2a",
        "\"a\"=hex:",
        "\"a\"=hex:00,ff,1A",
        "\"a\"=hex:00,",
        "\"a\"=hex:0",
        "\"a\"=hex:000",
        "\"a\"=hex:00,,01",
        "\"a\"=hex:00, 01",
        "\"a\"=hex:g0",
        "\"a\"=hex(2):41,00,00,00",
        "\"a\"=hex(7):41,00,00,00,00,00",
        "\"a\"=hex(b):01,02",
        "\"a\"=hex(b):01,00,00,00,00,00,00,00",
        "\"a\"=hex():00",
        "\"a\"=hex(123456789):00",
        "\"a\"=hex(x):00",
        "\"a\"=hex(2)00",
        "\"a\"=hexa:00",
        "\"a\"=-",
        "\"a\"=bogus",
        "\"a\"=",
        "\"a\"",
        "@=dword:1",
        "\"a\"=hex:01,\\\n  02",
        "\"a\"=hex:01,\\,02\n  03",
        "\"a\"=hex:01,\\\n#x\n  02",
        "\"a\"=hex:01 ,02",
        "\"a\"=hex:001,0ff",
        "\"a\"=\"v\"\n\"a\"=-",
    };
    for (const char* line : lines) {
        for (const char* header : {"Windows Registry Editor Version 5.00", "REGEDIT4"}) {
            std::string text = std::string(header) + "\n\n[HKEY_LOCAL_MACHINE\\K]\n" + line + "\n";
            std::vector<rf::Edit> edits;
            std::string parse_error, load_error;
            bool parsed = rf::Parse(text, "t", edits, parse_error);
            rf::Hive loaded;
            bool ok = rf::Load(text, "t", loaded, load_error);
            EXPECT_EQ(ok, parsed) << header << " | " << line << " | " << parse_error << " | "
                                  << load_error;
            if (!ok || !parsed) {
                EXPECT_EQ(load_error, parse_error) << line;
                continue;
            }
            rf::Hive applied;
            for (const auto& e : edits) applied.Apply(e);
            EXPECT_EQ(loaded.Write(), applied.Write()) << header << " | " << line;
        }
    }
}

}  // namespace
