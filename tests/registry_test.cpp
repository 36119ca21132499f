/*
 * Tests of the host registry, whose keys live in a text hive file in the .reg format: each test
 * writes that file by hand or builds keys through the API, then reads back through host:: calls
 * and checks data, types, byte counts and platform error codes. The small helpers open a key under
 * HKEY_LOCAL_MACHINE, read a value's raw bytes with a size call followed by a data call, and build
 * the terminated or byte-exact data the reads must return. The tests cover UTF-8 and UTF-16LE
 * hives, the writer's own rewritten form, malformed lines that must fail every read and write
 * without touching the file, case-blind lookup and ordering, the 32-bit view, deleted keys, import
 * and export, changes made by other writers, and concurrent writer processes.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/reg_file.h"
#include "support/host_root.h"
#include "tsc_registry.h"

namespace {

using tsctest::HostTest;

// Every read and write goes through this path, so a test sets up its hive simply by overwriting
// this file.
std::string hive_file() { return host::RegHivePath(); }

// A failed open is only a non-fatal expectation, so the caller goes on with whatever handle came
// back.
HKEY open(const char* path, REGSAM sam = KEY_READ) {
    HKEY k = nullptr;
    EXPECT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, sam, &k), ERROR_SUCCESS) << path;
    return k;
}

// The raw bytes and type of a value, read the two-call way.
std::string query(HKEY k, const char* name, DWORD* type = nullptr) {
    // The first call passes no buffer and only asks for the size, which comes back in cb.
    DWORD cb = 0;
    EXPECT_EQ(host::RegQueryValueEx(k, name, type, nullptr, &cb), ERROR_SUCCESS) << name;
    // Zero-filled buffer of exactly the reported size.
    std::string data(cb, '\0');
    EXPECT_EQ(host::RegQueryValueEx(k, name, type, reinterpret_cast<uint8_t*>(data.data()), &cb),
              ERROR_SUCCESS);
    // Trims to the count the second call wrote back, in case it is smaller than the first answer.
    data.resize(cb);
    return data;
}

// Keeps the terminating NUL, because a REG_SZ counts it: str("abc") is 4 bytes, as the query test
// below expects.
std::string str(const char* s) { return std::string(s, std::strlen(s) + 1); }
// Each int becomes one byte, so a list of hex values gives raw binary data.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

// Covers CRLF endings, a comment line, the default value "@", escaped backslashes and quotes, an
// empty string, a hex list continued with a backslash and an indented line, hex(n) typed values
// including the unknown type 0x100, an empty hex(0), and a value name that itself holds a
// backslash and a quote.
const char kAllTypes[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel]\r\n"
    "@=\"default value\"\r\n"
    "\"Version\"=\"17.0\"\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Norvane\\\\\"\r\n"
    "\"Quote\"=\"say \\\"hi\\\"\"\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"SYSTEM_21CFR11_MODE\"=hex:0a,1b,ff\r\n"
    "\"MAXIMUM_POINTCOUNT\"=dword:000101d0\r\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19\r\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\r\n"
    "\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n"
    "\"None\"=hex(0):\r\n"
    "\"Odd\"=hex(100):ab\r\n"
    "\"Name with \\\\ and \\\"\"=dword:00000007\r\n"
    "\"Umlaut\"=\"gr\xc3\xbc\xc3\x9f\"\r\n";

// One value as query() must return it: name, type and exact data bytes.
struct Expected {
    const char* name;
    DWORD type;
    std::string data;
};

std::vector<Expected> expected_values() {
    std::string longv;
    // 26 bytes 0 to 25: the 22 on the first "Long" line and the 4 on its continuation line.
    for (int i = 0; i < 26; ++i) longv += static_cast<char>(i);
    // A dword's eight hex digits are stored little-endian, so 000101d0 reads as d0 01 01 00; the
    // hex(2) and hex(7) bytes of a 5.00 file take two bytes a character and read back one byte a
    // character, as the strings below show.
    return {
        {"", REG_SZ, str("default value")},
        {"Version", REG_SZ, str("17.0")},
        {"Path", REG_SZ, str("C:\\Program Files\\Norvane\\")},
        {"Quote", REG_SZ, str("say \"hi\"")},
        {"Empty", REG_SZ, str("")},
        {"SYSTEM_21CFR11_MODE", REG_BINARY, bytes({0x0a, 0x1b, 0xff})},
        {"MAXIMUM_POINTCOUNT", REG_DWORD, bytes({0xd0, 0x01, 0x01, 0x00})},
        {"Long", REG_BINARY, longv},
        {"Expand", REG_EXPAND_SZ, str("%A%")},
        {"Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"Q", REG_QWORD, bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"None", REG_NONE, ""},
        {"Odd", 0x100, bytes({0xab})},
        {"Name with \\ and \"", REG_DWORD, bytes({7, 0, 0, 0})},
        {"Umlaut", REG_SZ, str("gr\xc3\xbc\xc3\x9f")},
    };
}

void expect_all_types() {
    HKEY k = open("SOFTWARE\\Norvane\\Tessel");
    for (const auto& e : expected_values()) {
        // Preset to a type no value here has, so a query that leaves the type untouched is caught.
        DWORD type = 99;
        EXPECT_EQ(query(k, e.name, &type), e.data) << e.name;
        EXPECT_EQ(type, e.type) << e.name;
    }
    host::RegCloseKey(k);
}

// FF FE is the UTF-16LE byte order mark, which marks the file as UTF-16 rather than UTF-8.
std::string utf16le_with_bom(const std::string& utf8) {
    return "\xff\xfe" + host::regfile::Utf8ToUtf16le(utf8);
}

TEST_F(HostTest, EveryValueTypeReadsFromUtf8AndUtf16FilesAndSurvivesARewrite) {
    tsctest::write_file(hive_file(), kAllTypes);
    expect_all_types();

    // A write rewrites the whole file in the writer's form; everything reads back the same,
    // and writing that form again changes nothing.
    HKEY k = open("SOFTWARE\\Norvane\\Tessel");
    // Size 2 is "x" with its terminator; the write makes the writer rewrite the whole hive.
    ASSERT_EQ(host::RegSetValueEx(k, "Added", REG_SZ, reinterpret_cast<const uint8_t*>("x"), 2),
              ERROR_SUCCESS);
    host::RegCloseKey(k);
    // After the rewrite, every value read from the writer's form must equal what the hand-written
    // form gave.
    expect_all_types();
    std::string written = tsctest::read_file(hive_file());
    // The writer wraps long hex lists with a backslash, a newline and a two-space indent.
    EXPECT_NE(written.find("\\\n  "), std::string::npos) << "long hex lists continue";
    std::string exported;
    // An empty path exports the whole tree, which makes it comparable with the whole hive file.
    ASSERT_EQ(host::RegExportText("", exported), ERROR_SUCCESS);
    // The hive file says after its header how it spells hex(1); exports do not.
    const std::string marker = std::string(host::regfile::kHex1Marker) + "\n";
    ASSERT_NE(written.find(marker), std::string::npos);
    // erase() returns the string itself, so the file minus its marker line is compared to the
    // export in one step.
    EXPECT_EQ(exported, written.erase(written.find(marker), marker.size()));

    // The same text as UTF-16LE must give the same values.
    tsctest::write_file(hive_file(), utf16le_with_bom(kAllTypes));
    expect_all_types();
}

TEST_F(HostTest, Regedit4FilesKeepEightBitStringLists) {
    // In a REGEDIT4 file hex(7) bytes are one per character, so these six bytes read back
    // unchanged, the same data the 5.00 file gave from twelve.
    tsctest::write_file(hive_file(),
                        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel]\n"
                        "\"Multi\"=hex(7):61,00,62,63,00,00\n");
    HKEY k = open("SOFTWARE\\Norvane\\Tessel");
    EXPECT_EQ(query(k, "Multi"), std::string("a\0bc\0\0", 6));
    host::RegCloseKey(k);
}

TEST_F(HostTest, BytesThatAreNotUtf8SurviveTheUtf16Form) {
    // A multi-string whose bytes are not valid UTF-8, ending in two NULs; it must come back byte
    // for byte after the value is stored.
    std::string odd = std::string("a\xff\xfe", 3) + std::string("\0\0", 2);
    HKEY k;
    ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", KEY_WRITE, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        host::RegSetValueEx(k, "M", REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(odd.data()),
                            static_cast<DWORD>(odd.size())),
        ERROR_SUCCESS);
    // Size 3 leaves out the terminator, and the data holds a newline.
    ASSERT_EQ(host::RegSetValueEx(k, "S", REG_SZ, reinterpret_cast<const uint8_t*>("a\nb"), 3),
              ERROR_SUCCESS);
    EXPECT_EQ(query(k, "M"), odd);
    EXPECT_EQ(query(k, "S"), "a\nb") << "a string without terminator is kept as it was set";
    host::RegCloseKey(k);
}

TEST_F(HostTest, MalformedLinesAreErrorsNamingFileAndLineAndAreNeverOverwritten) {
    struct Case {
        const char* text;
        int line;
    } cases[] = {
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n",
         3},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", 4},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:0g\n", 3},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:01,\\\n  zz\n",
         3},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A\n", 2},
        {"Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n", 2},
        {"Windows Registry Editor Version 5.00\n\"x\"=\"no key\"\n", 2},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\njunk\n", 3},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"bad \\n "
         "escape\"\n",
         3},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n\"q\"=hex(b):01,02\n", 3},
        {"not a registry file\n", 1},
    };
    const std::string long_key = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" +
                                 std::string(256, 'k') + "]\n";
    // Copied into a vector so the computed case can be added; long_key outlives the loop, so its
    // c_str() stays valid.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({long_key.c_str(), 3});
    for (const auto& c : all) {
        tsctest::write_file(hive_file(), c.text);
        HKEY k;
        // Open, create and delete all fail with ERROR_BADDB, so neither reads nor writes go on
        // from a hive that does not parse.
        EXPECT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &k), ERROR_BADDB)
            << c.text;
        // The message must begin "<hive path>:<line>: ".
        std::string want = hive_file() + ":" + std::to_string(c.line) + ": ";
        // rfind(want, 0) == 0 is a prefix test.
        EXPECT_EQ(host::RegLastParseError().rfind(want, 0), 0u)
            << c.text << " -> " << host::RegLastParseError();
        EXPECT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "B", KEY_WRITE, &k, nullptr),
                  ERROR_BADDB);
        EXPECT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "A"), ERROR_BADDB);
        EXPECT_EQ(tsctest::read_file(hive_file()), c.text) << "a broken hive is left as it is";
    }
}

TEST_F(HostTest, QueriesAnswerWithThePlatformCodesAndByteCounts) {
    tsctest::write_file(hive_file(),
                        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n"
                        "\"s\"=\"abc\"\n\"d\"=dword:00000005\n");
    HKEY k = open("SOFTWARE\\K");
    DWORD type = 0, cb = 0;
    // Asking for "S" finds "s": value names match without regard to case; 4 bytes are "abc" and
    // its NUL.
    EXPECT_EQ(host::RegQueryValueEx(k, "S", &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 4u) << "a REG_SZ counts its terminator";
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    uint8_t buf[8] = {};
    // A 3-byte buffer is too small: ERROR_MORE_DATA, with cb set to the 4 bytes needed.
    cb = 3;
    EXPECT_EQ(host::RegQueryValueEx(k, "s", nullptr, buf, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
    cb = sizeof buf;
    EXPECT_EQ(host::RegQueryValueEx(k, "s", nullptr, buf, &cb), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "abc");
    EXPECT_EQ(host::RegQueryValueEx(k, "missing", nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
    // A null name asks for the default value, which this key lacks.
    EXPECT_EQ(host::RegQueryValueEx(k, nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND)
        << "no default value";
    // A data buffer with no size pointer is refused.
    EXPECT_EQ(host::RegQueryValueEx(k, "s", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);

    char name[8];
    DWORD cch = sizeof name;
    // Only indices 0 and 1 exist for the two values.
    EXPECT_EQ(host::RegEnumValue(k, 2, name, &cch, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // A one-character buffer has no room for even a one-character name and its terminator.
    cch = 1;
    EXPECT_EQ(host::RegEnumValue(k, 0, name, &cch, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = sizeof name;
    // The name fits, but 2 bytes cannot hold the value at index 0, which needs 4.
    cb = 2;
    EXPECT_EQ(host::RegEnumValue(k, 0, name, &cch, &type, buf, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
    EXPECT_EQ(host::RegEnumKeyEx(k, 0, name, &cch), ERROR_NO_MORE_ITEMS);

    // Preset to 9 to prove the call writes 0 back.
    DWORD subkeys = 9, values = 0, max_name = 0, max_len = 0;
    EXPECT_EQ(host::RegQueryInfoKey(k, &subkeys, nullptr, &values, &max_name, &max_len),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 2u);
    // Names are counted without their terminator ("s" and "d" give 1); the longest data is 4
    // bytes, the string with its NUL and the dword alike.
    EXPECT_EQ(max_name, 1u);
    EXPECT_EQ(max_len, 4u);
    host::RegCloseKey(k);

    HKEY missing;
    EXPECT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    // The address of a local variable was never handed out as a key handle.
    EXPECT_EQ(host::RegCloseKey(reinterpret_cast<HKEY>(&missing)), ERROR_INVALID_HANDLE);
}

TEST_F(HostTest, KeysAndValuesEnumerateWithoutRegardToCase) {
    HKEY k;
    ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", KEY_WRITE, &k, nullptr),
              ERROR_SUCCESS);
    // Each name becomes both a subkey and a DWORD value of the same name, in mixed case.
    for (const char* n : {"beta", "Alpha", "_x", "Gamma", "alpha2"}) {
        HKEY c;
        ASSERT_EQ(host::RegCreateKeyEx(k, n, KEY_WRITE, &c, nullptr), ERROR_SUCCESS);
        host::RegCloseKey(c);
        ASSERT_EQ(
            host::RegSetValueEx(k, n, REG_DWORD, reinterpret_cast<const uint8_t*>("\0\0\0\0"), 4),
            ERROR_SUCCESS);
    }
    // Case-blind order; "_x" comes last, as it does when names are compared in upper case, because
    // '_' (0x5F) sorts above 'Z'.
    const std::vector<std::string> order = {"Alpha", "alpha2", "beta", "Gamma", "_x"};
    std::vector<std::string> keys, values;
    char name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        LONG r = host::RegEnumKeyEx(k, i, name, &cch);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        // The returned count is the name's length without its terminator.
        EXPECT_EQ(cch, std::strlen(name));
        keys.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        DWORD cch = sizeof name;
        LONG r = host::RegEnumValue(k, i, name, &cch, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        values.push_back(name);
    }
    EXPECT_EQ(keys, order);
    EXPECT_EQ(values, order);
    HKEY c;
    EXPECT_EQ(host::RegOpenKeyEx(k, "GAMMA", 0, KEY_READ, &c), ERROR_SUCCESS);
    // The path keeps the spelling the key was created with, not the one it was opened by.
    EXPECT_EQ(host::RegKeyPath(c), "SOFTWARE\\E\\Gamma");
    host::RegCloseKey(c);
    host::RegCloseKey(k);
}

TEST_F(HostTest, ThirtyTwoBitViewReadsTheWow6432NodeBranch) {
    tsctest::write_file(
        hive_file(),
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Setup]\n\"R\"=\"64\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Norvane\\Setup]\n\"R\"=\"32\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\X]\n\"R\"=\"sys\"\n");
    // The 32-bit view sends SOFTWARE to SOFTWARE\Wow6432Node, does not add that node again to a
    // path already inside it, whatever its case, and leaves SYSTEM alone.
    struct Case {
        REGSAM sam;
        const char* path;
        const char* want;
    } cases[] = {
        {KEY_READ, "SOFTWARE\\Norvane\\Setup", "64"},
        {KEY_READ | KEY_WOW64_64KEY, "SOFTWARE\\Norvane\\Setup", "64"},
        {KEY_READ | KEY_WOW64_32KEY, "SOFTWARE\\Norvane\\Setup", "32"},
        {KEY_READ | KEY_WOW64_32KEY, "software\\wow6432node\\Norvane\\Setup", "32"},
        {KEY_READ | KEY_WOW64_32KEY, "SYSTEM\\X", "sys"},
    };
    for (const auto& c : cases) {
        HKEY k = open(c.path, c.sam);
        EXPECT_EQ(query(k, "R"), str(c.want)) << c.path << " " << c.sam;
        host::RegCloseKey(k);
    }
}

TEST_F(HostTest, CreateDeleteAndHandlesOfDeletedKeys) {
    HKEY k;
    DWORD disp = 0;
    ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C", KEY_WRITE, &k, &disp),
              ERROR_SUCCESS);
    // Disposition 1 means a new key was created; 2, below, means an existing one was opened.
    EXPECT_EQ(disp, 1u);
    host::RegCloseKey(k);
    // The lower-case path names the same key.
    ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\a\\b\\c", KEY_WRITE, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, 2u);
    ASSERT_EQ(host::RegSetValueEx(k, "v", REG_SZ, reinterpret_cast<const uint8_t*>("1"), 2),
              ERROR_SUCCESS);
    // Deleting "V" removes "v"; a second delete finds nothing.
    EXPECT_EQ(host::RegDeleteValue(k, "V"), ERROR_SUCCESS);
    EXPECT_EQ(host::RegDeleteValue(k, "V"), ERROR_FILE_NOT_FOUND);

    // Deleting SOFTWARE\A takes its subtree with it, including B\C, which k still has open.
    EXPECT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_SUCCESS);
    EXPECT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_FILE_NOT_FOUND);
    HKEY gone;
    EXPECT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B", 0, KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
    DWORD cb = 0;
    // The handle to the deleted key answers ERROR_KEY_DELETED but can still be closed once; a
    // second close is an invalid handle.
    EXPECT_EQ(host::RegQueryValueEx(k, "v", nullptr, nullptr, &cb), ERROR_KEY_DELETED);
    EXPECT_EQ(host::RegSetValueEx(k, "v", REG_SZ, reinterpret_cast<const uint8_t*>("1"), 2),
              ERROR_KEY_DELETED);
    EXPECT_EQ(host::RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(host::RegCloseKey(k), ERROR_INVALID_HANDLE);

    // The registry's limits: 255 characters a key name, 512 levels.
    std::string deep;
    // 513 levels, one over the 512 allowed.
    for (int i = 0; i < 513; ++i) deep += "k\\";
    // A single 256-character name, one over the 255 allowed.
    EXPECT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::string(256, 'n').c_str(), KEY_WRITE, &k,
                                   nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, deep.c_str(), KEY_WRITE, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    // Names the text form could not hold are refused, so the file always parses again.
    EXPECT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\a\nb", KEY_WRITE, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    // Brackets and spaces inside a key name are allowed, unlike a newline.
    ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ok ] [x", KEY_WRITE, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        host::RegSetValueEx(k, "line\nbreak", REG_SZ, reinterpret_cast<const uint8_t*>("1"), 2),
        ERROR_INVALID_PARAMETER);
    // A quote, an equals sign and a backslash in a value name are escaped in the text and must
    // read back as set.
    EXPECT_EQ(host::RegSetValueEx(k, " \"=\\ ", REG_SZ, reinterpret_cast<const uint8_t*>("1"), 2),
              ERROR_SUCCESS);
    EXPECT_EQ(query(k, " \"=\\ "), str("1"));
    host::RegCloseKey(k);
    // Exactly 255 characters is still accepted.
    ASSERT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::string(255, 'n').c_str(), KEY_WRITE, &k,
                                   nullptr),
              ERROR_SUCCESS);
    host::RegCloseKey(k);
    // Closing the predefined root handle succeeds.
    EXPECT_EQ(::RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(HostTest, ImportAppliesDeletionsAndExportGivesASubtree) {
    tsctest::write_file(hive_file(),
                        "Windows Registry Editor Version 5.00\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n\"a\"=\"1\"\n\"b\"=\"2\"\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Drop\\Deep]\n\"c\"=\"3\"\n");
    std::string error;
    // "[-...]" deletes a key with its subtree, "\"a\"=-" deletes one value, and "HKLM" is taken as
    // a short form of the root.
    ASSERT_EQ(host::RegImportText("Windows Registry Editor Version 5.00\n"
                                  "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Drop]\n"
                                  "[HKLM\\SOFTWARE\\Keep]\n\"a\"=-\n\"n\"=dword:00000001\n",
                                  "in.reg", error),
              ERROR_SUCCESS)
        << error;
    std::string out;
    // The path matches without regard to case; the export spells keys as stored and ends lines
    // with "\n".
    ASSERT_EQ(host::RegExportText("software\\keep", out), ERROR_SUCCESS);
    EXPECT_EQ(out,
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
              "\"b\"=\"2\"\n\"n\"=dword:00000001\n");
    // Drop is gone along with its subkey Deep.
    EXPECT_EQ(host::RegExportText("SOFTWARE\\Drop", out), ERROR_FILE_NOT_FOUND);

    std::string before = tsctest::read_file(hive_file());
    EXPECT_EQ(host::RegImportText("Windows Registry Editor Version 5.00\n[HKLM\\X]\n\"a\"=\"1\"\n"
                                  "\"b\"=hex:1\n\"c\"=bogus\n",
                                  "in.reg", error),
              ERROR_BADDB);
    EXPECT_EQ(error.rfind("in.reg:5: ", 0), 0u) << error;
    // The whole import is refused: even its good lines before the bad one leave no trace in the
    // hive.
    EXPECT_EQ(tsctest::read_file(hive_file()), before) << "a bad import changes nothing";
}

TEST_F(HostTest, ReadersSeeChangesMadeByOtherWriters) {
    tsctest::write_file(hive_file(),
                        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
                        "\"v\"=\"one\"\n");
    HKEY k = open("SOFTWARE\\C");
    EXPECT_EQ(query(k, "v"), str("one"));
    // The second read may be served from the handle's cached copy; it must still agree.
    EXPECT_EQ(query(k, "v"), str("one"));
    // Same size, rewritten in place by someone else.
    tsctest::write_file(hive_file(),
                        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
                        "\"v\"=\"two\"\n");
    // A same-size rewrite with a different modification time, with the access time left alone
    // (UTIME_OMIT).
    struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), later, 0), 0);
    EXPECT_EQ(query(k, "v"), str("two"));
    // A change that keeps the inode, the size and even the time stamp (two writes within
    // one tick of the file clock) is still seen.
    struct stat st;
    ASSERT_EQ(stat(hive_file().c_str(), &st), 0);
    struct timespec now[2];
    clock_gettime(CLOCK_REALTIME, &now[1]);
    now[0] = now[1];
    // Setting the times to now without changing the contents must not change what is read.
    ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), now, 0), 0);
    EXPECT_EQ(query(k, "v"), str("two"));
    tsctest::write_file(hive_file(),
                        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
                        "\"v\"=\"two\"\n");
    // Same contents rewritten and stamped with the same "now", on the same inode.
    ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), now, 0), 0);
    struct stat st2;
    ASSERT_EQ(stat(hive_file().c_str(), &st2), 0);
    ASSERT_EQ(st2.st_ino, st.st_ino);
    EXPECT_EQ(query(k, "v"), str("two"));
    tsctest::write_file(hive_file(),
                        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
                        "\"v\"=\"2nd\"\n");
    // Different contents of the same size, same inode and same time stamp: the reader must still
    // notice the change.
    ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), now, 0), 0);
    EXPECT_EQ(query(k, "v"), str("2nd"));
    // A write by another process must reach the handle this process already holds.
    auto r = tsctest::run_tessel({"host", "reg", "set", "HKLM\\SOFTWARE\\C", "v", "sz", "three"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(query(k, "v"), str("three"));
    host::RegCloseKey(k);
}

// An administrator's edit in place, of the same size and with the file's old modification time
// put back, made after this process read (and cached) the hive: the next read sees it, and the
// reader's own next write keeps it instead of writing its stale tree back.
TEST_F(HostTest, AnEditInPlaceWithItsTimePutBackIsSeenAndKeptByTheNextWrite) {
    // Header and key line shared by every version of the hive in this test.
    const std::string head =
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n";
    // In place (same inode), same size, the old times put back with utimensat.
    auto edit_in_place = [&](const std::string& text) {
        // The times from before the edit, to be put back afterwards.
        struct stat st;
        ASSERT_EQ(stat(hive_file().c_str(), &st), 0);
        // Opened without O_TRUNC, so pwrite overwrites in place, keeping the inode.
        int fd = ::open(hive_file().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The new text must have the old size, so only the contents differ.
        ASSERT_EQ(st.st_size, static_cast<off_t>(text.size()));
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(fd);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        // Puts back the old access and modification times; the change time still moves, as
        // utimensat always updates it.
        ASSERT_EQ(utimensat(AT_FDCWD, hive_file().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        struct stat after;
        ASSERT_EQ(stat(hive_file().c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, st.st_ino);
        ASSERT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    };
    // Old enough (over a second) that the reader trusts its identity and times alone.
    auto settle = [] { usleep(1100 * 1000); };
    struct Case {
        const char* name;
        bool read_before_write;  // the edit is read first, or the write is the first to meet it
    };
    // Either a read meets the edit first, or the write is the first to meet it.
    for (const Case& c : {Case{"read, then write", true}, Case{"write at once", false}}) {
        SCOPED_TRACE(c.name);
        tsctest::write_file(hive_file(), head + "\"v\"=\"one\"\n");
        settle();
        HKEY k = open("SOFTWARE\\C");
        EXPECT_EQ(query(k, "v"), str("one"));
        EXPECT_EQ(query(k, "v"), str("one"));  // from the cache
        edit_in_place(head + "\"v\"=\"two\"\n");
        if (c.read_before_write) {
            // The cached "one" must give way to the edited file.
            EXPECT_EQ(query(k, "v"), str("two"));
        }
        const uint32_t n = 7;
        // The write must start from the edited file, not from a cached tree that still holds
        // "one".
        ASSERT_EQ(host::RegSetValueEx(k, "w", REG_DWORD, reinterpret_cast<const uint8_t*>(&n), 4),
                  ERROR_SUCCESS);
        // The edit and the write are both in effect after the write.
        EXPECT_EQ(query(k, "v"), str("two"));
        EXPECT_EQ(query(k, "w").size(), 4u);
        const std::string text = tsctest::read_file(hive_file());
        EXPECT_NE(text.find("\"v\"=\"two\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"w\"=dword:00000007"), std::string::npos) << text;
        // And the same once more after the reader's own write settled.
        settle();
        // After the sleep the reader's own write is old enough to be trusted on its identity and
        // times.
        EXPECT_EQ(query(k, "v"), str("two"));
        // "\"two\"" and "\"TWO\"" are both 5 characters, so the size holds; the offset comes from
        // text, which equals the current file.
        edit_in_place(tsctest::read_file(hive_file()).replace(text.find("\"two\""), 5, "\"TWO\""));
        EXPECT_EQ(query(k, "v"), str("TWO"));
        host::RegCloseKey(k);
    }
}

TEST_F(HostTest, ConcurrentWritersInSeparateProcessesKeepEveryValue) {
    // 24 background processes each set their own value on one key, and the shell waits for all of
    // them.
    const int kProcs = 24;
    std::string script = "for i in $(seq 1 " + std::to_string(kProcs) +
                         "); do \"" TESSEL_BIN
                         "\" host reg set 'HKLM\\SOFTWARE\\Race' \"v$i\" dword \"$i\" & done; wait";
    auto r = tsctest::run_program({"sh", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    HKEY k = open("SOFTWARE\\Race");
    DWORD values = 0;
    ASSERT_EQ(host::RegQueryInfoKey(k, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    // Exactly 24 values: no writer's change was lost to another's rewrite of the same hive.
    EXPECT_EQ(values, static_cast<DWORD>(kProcs));
    for (int i = 1; i <= kProcs; ++i) {
        std::string name = "v" + std::to_string(i);
        std::string d = query(k, name.c_str());
        uint32_t v = 0;
        // Each value is a 4-byte DWORD holding its process number.
        ASSERT_EQ(d.size(), 4u);
        std::memcpy(&v, d.data(), 4);
        EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
    host::RegCloseKey(k);
    // No temporary file is left beside the hive.
    auto listing = tsctest::run_program({"ls", "-A", host::root()});
    EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << listing.out;
}

}  // namespace
