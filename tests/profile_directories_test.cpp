// Creating the directories a profile names, on real directories of a temporary host root.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/host_root.h"
#include "tsc_profile.h"

namespace {

// Each test gets a host root in which drives/d stands for the D: drive, so "D:\P" is made as
// drives/d/P; no other drive directory exists.
class ProfileDirectories : public tsctest::HostTest {
  protected:
    // The record is zeroed so every location field starts empty; a test sets only the fields it
    // needs.
    void SetUp() override {
        ::mkdir(host.at("drives").c_str(), 0755);
        ::mkdir(host.at("drives/d").c_str(), 0755);
        std::memset(&profile, 0, sizeof profile);
    }
    // stat follows links and fails on a missing path, so this is true only for an existing
    // directory, never for a plain file.
    bool IsDir(const std::string& relative) {
        struct stat st;
        return ::stat(host.at(relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // strncpy leaves the last byte alone, so the terminator comes from the zeroed record even when
    // the value fills the field.
    static void Set(char (&field)[TSL_PROFILE_LOCATION_SIZE], const char* value) {
        std::strncpy(field, value, sizeof field - 1);
    }
    TSLProfile profile;
};

// The Vireo root gets five fixed subdirectories (code, io, commands, etc, management), while every
// other location is made as named, parents included.
TEST_F(ProfileDirectories, CreatesEveryLocationWithItsParentsAndTheVireoSubdirectories) {
    Set(profile.TSLDataRoot, "D:\\P");
    Set(profile.TSLRepositoryData, "D:\\P\\tsc\\tsh\\dat");
    Set(profile.QwirlCompressedSource, "D:\\P\\tsdb\\g\\sql");
    Set(profile.VireoDataRoot, "D:\\V");
    Set(profile.TSLGroupFolder, "D:\\P\\tsdb\\g");
    Set(profile.TSLHistorianDataRoot, "D:\\P\\tsc\\tsh");
    Set(profile.TSLHistoryShare, "D:\\a\\b\\c");
    // "D:\P\tsc\tsh\dat" comes before its parent "D:\P\tsc\tsh", so the parents are made on the
    // way down and the later location already exists.
    ASSERT_EQ(CreateAllDirectoriesForTSLProfile(&profile), 0);
    for (const char* dir :
         {"drives/d/P", "drives/d/P/tsc/tsh/dat", "drives/d/P/tsdb/g/sql", "drives/d/P/tsdb/g",
          "drives/d/P/tsc/tsh", "drives/d/a/b/c", "drives/d/V/code", "drives/d/V/io",
          "drives/d/V/commands", "drives/d/V/etc", "drives/d/V/management"}) {
        EXPECT_TRUE(IsDir(dir)) << dir;
    }
    // Everything there already: nothing to do, still 0.
    EXPECT_EQ(CreateAllDirectoriesForTSLProfile(&profile), 0);
}

// With every field empty no location is made, not even the Vireo subdirectories, neither under the
// D drive nor at the host root itself.
TEST_F(ProfileDirectories, EmptyRecordTouchesNothing) {
    ASSERT_EQ(CreateAllDirectoriesForTSLProfile(&profile), 0);
    EXPECT_FALSE(IsDir("drives/d/code"));
    EXPECT_FALSE(IsDir("code"));
    EXPECT_EQ(CreateAllDirectoriesForTSLProfile(nullptr), -2049);
}

// V, V/code and V/etc exist beforehand; only io, commands and management are added, and the file
// inside code keeps its content.
TEST_F(ProfileDirectories, ExistingVireoRootGetsOnlyItsMissingSubdirectories) {
    for (const char* d : {"drives/d/V", "drives/d/V/code", "drives/d/V/etc"})
        ASSERT_EQ(::mkdir(host.at(d).c_str(), 0755), 0);
    tsctest::write_file(host.at("drives/d/V/code/keep"), "x");
    Set(profile.VireoDataRoot, "D:\\V");
    ASSERT_EQ(CreateAllDirectoriesForTSLProfile(&profile), 0);
    for (const char* sub : {"code", "io", "commands", "etc", "management"})
        EXPECT_TRUE(IsDir(std::string("drives/d/V/") + sub)) << sub;
    EXPECT_EQ(tsctest::read_file(host.at("drives/d/V/code/keep")), "x");
}

// Each case fails at the second location. The first location is made before the failure, the third
// and the Vireo root are never reached, and the existing file is never replaced.
TEST_F(ProfileDirectories, FirstLocationThatCannotBeMadeStopsTheWalk) {
    struct Case {
        const char* what;
        const char* repository;  // the second location
    } cases[] = {
        {"an existing file", "D:\\file"},
        {"a parent that is a file", "D:\\file\\below"},
        {"a drive that does not exist", "X:\\nowhere"},
    };
    tsctest::write_file(host.at("drives/d/file"), "data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is reset, but drives/d/first stays from the case before, so later cases also
        // show that an existing first location does not fail.
        std::memset(&profile, 0, sizeof profile);
        Set(profile.TSLDataRoot, "D:\\first");
        Set(profile.TSLRepositoryData, c.repository);
        Set(profile.QwirlCompressedSource, "D:\\after");
        Set(profile.VireoDataRoot, "D:\\vireo");
        EXPECT_EQ(CreateAllDirectoriesForTSLProfile(&profile), -2329);
        EXPECT_TRUE(IsDir("drives/d/first"));
        EXPECT_FALSE(IsDir("drives/d/after"));
        EXPECT_FALSE(IsDir("drives/d/vireo"));
        EXPECT_EQ(tsctest::read_file(host.at("drives/d/file")), "data");
    }
}

TEST_F(ProfileDirectories, UnterminatedLocationIsReadOnlyWithinItsField) {
    // 1024 characters and no terminator: the name is far too long to be made, and nothing
    // beyond the field is read.
    std::memcpy(profile.TSLDataRoot, "D:\\", 3);
    // The field holds "D:\" followed by 'n' up to its last byte, with no terminator anywhere in
    // it.
    std::memset(profile.TSLDataRoot + 3, 'n', sizeof profile.TSLDataRoot - 3);
    std::strcpy(profile.TSLRepositoryData, "D:\\next");
    // The first location fails, so the walk stops before the second one.
    EXPECT_EQ(CreateAllDirectoriesForTSLProfile(&profile), -2329);
    EXPECT_FALSE(IsDir("drives/d/next"));
}

}  // namespace
