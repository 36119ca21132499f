// The cluster's shared files: the list's path, parsing of ClusterSharedFiles.xml, keyword
// resolution and the copy rule, on a host root with a typical installation.
#include "profile/cluster/cluster_shared_files.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/files.h"
#include "profile/core/profile_log.h"
#include "support/profile_host.h"

namespace {

using tsl::ClusterDirectories;
using tsl::ClusterSharedFileEntry;
using tsl::ClusterSharedFileTable;

// This is the Windows path that the library reports and reads. ListFile maps the same file under
// the host root's drives/c.
constexpr const char* kListPath =
    "C:\\Program Files\\Norvane\\Tessel\\tsdb\\etc\\ClusterSharedFiles.xml";

// All seven attributes are always written, even when empty, so an empty value here differs from a
// missing attribute, as in entry 5 of the incomplete-entries test.
std::string Entry(const std::string& baseSource, const std::string& sourceDir,
                  const std::string& sourceFile, const std::string& baseShared,
                  const std::string& sharedDir, const std::string& sharedFile,
                  const std::string& force) {
    return "<KestrelClusterSharedFile BaseSourceDir=\"" + baseSource + "\" RelativeSourceDir=\"" +
           sourceDir + "\" SourceFile=\"" + sourceFile + "\" BaseSharedDir=\"" + baseShared +
           "\" RelativeSharedDir=\"" + sharedDir + "\" SharedFile=\"" + sharedFile +
           "\" ForceCopy=\"" + force + "\"/>";
}

std::string List(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<KestrelClusterSharedFiles>" + entries +
           "</KestrelClusterSharedFiles>\n";
}

class ClusterSharedFiles : public tsctest::ProfileHost {
  protected:
    std::string ListFile() const {
        return host.at("drives/c/Program Files/Norvane/Tessel/tsdb/etc/ClusterSharedFiles.xml");
    }
    void WriteList(const std::string& xml) { tsctest::write_file(ListFile(), xml); }
    // C and S map a relative path with forward slashes onto the host root's drive C: and drive S:
    // directories.
    std::string C(const std::string& relative) const { return host.at("drives/c/" + relative); }
    std::string S(const std::string& relative) const { return host.at("drives/s/" + relative); }

    TSLProfileStatus Read(ClusterSharedFileTable& table) {
        return tsl::ReadClusterSharedFilesXML(kListPath, table);
    }

    // Every pair points at its own directory: from[i] C:\from<i>, to[i] S:\to<i>; from[1]
    // stays empty as the start of sharing leaves it.
    void Directories() {
        // The arrays are heap-allocated and zeroed, so any slot left unset reads as an empty
        // string.
        from = std::make_unique<ClusterDirectories>();
        to = std::make_unique<ClusterDirectories>();
        std::memset(from.get(), 0, sizeof(ClusterDirectories));
        std::memset(to.get(), 0, sizeof(ClusterDirectories));
        for (int i = 0; i < tsl::kClusterDirectoryCount; ++i) {
            // Because the shared slot of from stays empty, a source using the empty keyword
            // resolves to its bare relative path, as the keyword test shows.
            if (i != tsl::kClusterSharedDirectory)
                std::snprintf(from->directory[i], tsl::kClusterDirectorySize, "C:\\from%d", i);
            // Only the names are set here; none of the to<i> directories is created, so the copies
            // have to create them.
            std::snprintf(to->directory[i], tsl::kClusterDirectorySize, "S:\\to%d", i);
        }
        tsctest::write_file(S(".keep"), "");  // drive S: exists
    }
    TSLProfileStatus Copy() { return tsl::CopyAllClusterSharedFiles(from.get(), to.get()); }

    // Logging at level 1 into C:\logs\cluster.log for this test program.
    void EnableLog() {
        // The entry is keyed by this test program's name, with level 1 and a Windows log path that
        // C: maps to C("logs/cluster.log").
        tsctest::write_file(host.at("drives/c/ProgramData/Norvane/Tessel/TSLProfilesLog.xml"),
                            "<?xml version=\"1.0\"?>\n<TSLExes><TSLExe "
                            "Name=\"cluster_shared_files_test\" LogLevel=\"1\" "
                            "LogFile=\"C:\\logs\\cluster.log\"/></TSLExes>\n");
        // Creates the C:\logs directory so the log file can be written.
        tsctest::write_file(C("logs/.keep"), "");
        tsl::TSLProfileLogLevel = -1;
    }
    std::string Log() const { return tsctest::read_file(C("logs/cluster.log")); }

    // Both stay null until Directories runs, and Copy passes them unchecked, so every copy test
    // calls Directories first.
    std::unique_ptr<ClusterDirectories> from, to;
};

TEST_F(ClusterSharedFiles, ListPathIsUnderTheInstallationRootAndNeedsRoomForItsTerminator) {
    const std::string expected = kListPath;
    char buffer[2048];
    uint32_t length = sizeof buffer;
    // The length goes in as the buffer's capacity and comes back as the string's length without
    // its terminator.
    ASSERT_EQ(tsl::GetClusterSharedFilesXML(buffer, &length), 0);
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(length, expected.size());

    std::strcpy(buffer, "untouched");
    // A capacity equal to the string length leaves no room for the terminator: the call returns 14
    // and writes nothing to the buffer.
    length = static_cast<uint32_t>(expected.size());  // no room for the terminator
    EXPECT_EQ(tsl::GetClusterSharedFilesXML(buffer, &length), 14);
    EXPECT_STREQ(buffer, "untouched");
    length = static_cast<uint32_t>(expected.size() + 1);
    EXPECT_EQ(tsl::GetClusterSharedFilesXML(buffer, &length), 0);
    EXPECT_EQ(std::string(buffer), expected);

    // A null buffer or a null length pointer fails with -2000.
    EXPECT_EQ(tsl::GetClusterSharedFilesXML(nullptr, &length), -2000);
    EXPECT_EQ(tsl::GetClusterSharedFilesXML(buffer, nullptr), -2000);
}

TEST_F(ClusterSharedFiles, ReadsEveryAttributeAndTheForceCopyFlag) {
    // Keywords are stored exactly as written, with no case folding or resolving on read. For
    // ForceCopy, "no" gives 0, while "YES", "0" and an empty value all give 1.
    WriteList(List(Entry("TSL_DATA_ROOT", "group200", "a.cfg", "", "etc", "b.cfg", "no") +
                   Entry("kestrelroot", "x", "*.dat", "VIREODATAROOT", "y", "", "YES") +
                   Entry("", "C:\\abs", "c", "other", "S:\\abs", "d", "0") +
                   Entry("", "", "e", "", "", "f", "")));
    ClusterSharedFileTable table;
    ASSERT_EQ(Read(table), 0);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].baseSourceDir, "TSL_DATA_ROOT");
    EXPECT_EQ(table[0].sourceDir, "group200");
    EXPECT_EQ(table[0].sourceFile, "a.cfg");
    EXPECT_EQ(table[0].baseSharedDir, "");
    EXPECT_EQ(table[0].sharedDir, "etc");
    EXPECT_EQ(table[0].sharedFile, "b.cfg");
    EXPECT_EQ(table[1].baseSourceDir, "kestrelroot");
    EXPECT_EQ(table[1].sourceFile, "*.dat");
    // "NO" in any case is the only value that keeps an existing destination.
    EXPECT_EQ(table[0].forceCopy, 0);
    EXPECT_EQ(table[1].forceCopy, 1);
    EXPECT_EQ(table[2].forceCopy, 1);
    EXPECT_EQ(table[3].forceCopy, 1);
}

TEST_F(ClusterSharedFiles, IncompleteEntriesAreSkippedAndNamedInTheLog) {
    EnableLog();
    std::string entries;
    // Entry 5 has no SharedFile attribute; entries 1 to 4 and 6 are complete, and the
    // 128-character entry becomes number 7.
    for (int i = 1; i <= 6; ++i) {
        std::string name = "f" + std::to_string(i);
        entries += i == 5 ? "<KestrelClusterSharedFile BaseSourceDir=\"\" RelativeSourceDir=\"\" "
                            "SourceFile=\"f5\" BaseSharedDir=\"\" RelativeSharedDir=\"\" "
                            "ForceCopy=\"NO\"/>"
                          : Entry("", "", name, "", "", name, "NO");
    }
    // An attribute longer than its 127-character limit makes the entry unreadable as well.
    entries += Entry("", "", std::string(128, 'x'), "", "", "g", "NO");
    WriteList(List(entries));
    ClusterSharedFileTable table;
    ASSERT_EQ(Read(table), 0);
    // f6 sits at index 4, so skipped entries leave no gaps. The log's file numbers still count
    // every element from 1.
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[3].sourceFile, "f4");
    EXPECT_EQ(table[4].sourceFile, "f6");
    EXPECT_NE(Log().find("*Cannot read attribute SharedFile for file number 5.*"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find("*Cannot read attribute SourceFile for file number 7.*"),
              std::string::npos)
        << Log();
}

// A missing file gives -2358 and unparsable content gives -2359. A document with no
// KestrelClusterSharedFile children directly under a KestrelClusterSharedFiles root gives -2361.
TEST_F(ClusterSharedFiles, MalformedOrMissingListsFailWithTheirOwnStatus) {
    struct Case {
        const char* what;
        const char* content;  // nullptr: no file
        TSLProfileStatus status;
    } cases[] = {
        {"missing file", nullptr, -2358},
        {"not XML", "<KestrelClusterSharedFiles><KestrelClusterSharedFile", -2359},
        {"empty file", "", -2359},
        {"no entries", "<KestrelClusterSharedFiles/>", -2361},
        {"another root", "<Files><KestrelClusterSharedFile/></Files>", -2361},
        {"entries of another name",
         "<KestrelClusterSharedFiles><File/></KestrelClusterSharedFiles>", -2361},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(ListFile().c_str());
        if (c.content != nullptr) WriteList(c.content);
        // The table starts with two entries, so the emptiness check proves that a failed read
        // clears it.
        ClusterSharedFileTable table(2);  // a failed read leaves no entries behind
        EXPECT_EQ(Read(table), c.status);
        EXPECT_TRUE(table.empty());
    }
    ClusterSharedFileTable table;
    EXPECT_EQ(tsl::ReadClusterSharedFilesXML(nullptr, table), -2000);
    // A list whose entries are all unreadable parses to an empty table.
    WriteList(List("<KestrelClusterSharedFile SourceFile=\"x\"/>"));
    EXPECT_EQ(Read(table), 0);
    EXPECT_TRUE(table.empty());
}

// Keywords match regardless of case and select the directory pair by index 0 to 8. The empty
// keyword selects index 1. An unknown keyword leaves both relative paths as they are, and a known
// one joins the directory and the relative path with a backslash.
TEST_F(ClusterSharedFiles, KeywordsSelectTheirDirectoryPair) {
    Directories();
    struct Case {
        const char* keyword;
        const char* source;  // resolved source directory of relative "r"
        const char* shared;  // resolved shared directory of relative "r"
    } cases[] = {
        {"KESTRELROOT", "C:\\from0\\r", "S:\\to0\\r"},
        {"", "r", "S:\\to1\\r"},
        {"TSL_DATA_ROOT", "C:\\from2\\r", "S:\\to2\\r"},
        {"compress_source", "C:\\from3\\r", "S:\\to3\\r"},
        {"VireoDataRoot", "C:\\from4\\r", "S:\\to4\\r"},
        {"ORBIS_GROUP_FOLDER_NAME", "C:\\from5\\r", "S:\\to5\\r"},
        {"TSL_HISTORIAN_DATA_ROOT", "C:\\from6\\r", "S:\\to6\\r"},
        {"TSL_REPOSITORY_PATH", "C:\\from7\\r", "S:\\to7\\r"},
        {"TSL_REPOSITORY_DAT", "C:\\from8\\r", "S:\\to8\\r"},
        {"SOMETHING_ELSE", "r", "r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        ClusterSharedFileEntry entry;
        entry.baseSourceDir = entry.baseSharedDir = c.keyword;
        entry.sourceDir = entry.sharedDir = "r";
        // Rewrites sourceDir and sharedDir in place from the two base keywords. The base fields
        // themselves are left as the input.
        tsl::ResolveClusterSharedFile(*from, *to, entry);
        EXPECT_EQ(entry.sourceDir, c.source);
        EXPECT_EQ(entry.sharedDir, c.shared);
    }
}

TEST_F(ClusterSharedFiles, CopiesByTheCopyRule) {
    Directories();
    tsctest::write_file(C("from2/new.cfg"), "new source");
    tsctest::write_file(C("from2/keep.cfg"), "keep source");
    tsctest::write_file(S("to2/keep.cfg"), "keep destination");
    tsctest::write_file(C("from2/force.cfg"), "force source");
    tsctest::write_file(S("to2/force.cfg"), "force destination");
    ::chmod(S("to2/force.cfg").c_str(), 0444);  // read-only destinations are overwritten too
    tsctest::write_file(C("from5/etc.cfg"), "etc source");
    // new.cfg is unforced but has no destination yet, so it is copied under its SharedFile name.
    // keep.cfg is unforced and its destination exists, so it is kept. force.cfg has an empty
    // ForceCopy, which forces the copy. absent.cfg has no source and is passed over without
    // failing the copy.
    WriteList(
        List(Entry("TSL_DATA_ROOT", "", "new.cfg", "TSL_DATA_ROOT", "", "renamed.cfg", "NO") +
             Entry("TSL_DATA_ROOT", "", "keep.cfg", "TSL_DATA_ROOT", "", "keep.cfg", "no") +
             Entry("TSL_DATA_ROOT", "", "force.cfg", "TSL_DATA_ROOT", "", "force.cfg", "") +
             Entry("TSL_DATA_ROOT", "", "absent.cfg", "TSL_DATA_ROOT", "", "absent.cfg", "") +
             // An empty shared keyword puts the file below the shared directory itself,
             // creating the missing directories on the way.
             Entry("ORBIS_GROUP_FOLDER_NAME", "", "etc.cfg", "", "etc\\deep", "etc.cfg", "YES")));
    ASSERT_EQ(Copy(), 0);
    EXPECT_EQ(tsctest::read_file(S("to2/renamed.cfg")), "new source");
    EXPECT_EQ(tsctest::read_file(S("to2/keep.cfg")), "keep destination");
    EXPECT_EQ(tsctest::read_file(S("to2/force.cfg")), "force source");
    EXPECT_FALSE(tsctest::file_exists(S("to2/absent.cfg")));
    EXPECT_EQ(tsctest::read_file(S("to1/etc/deep/etc.cfg")), "etc source");

    // Run again: the unforced entry still keeps its (now existing) destination.
    tsctest::write_file(C("from2/new.cfg"), "changed source");
    ASSERT_EQ(Copy(), 0);
    EXPECT_EQ(tsctest::read_file(S("to2/renamed.cfg")), "new source");
}

TEST_F(ClusterSharedFiles, PatternsCopyPlainMatchesUnderTheirOwnNames) {
    Directories();
    tsctest::write_file(C("from3/0.snp"), "0");
    tsctest::write_file(C("from3/a.snp"), "a");
    tsctest::write_file(C("from3/B.SNP"), "b");
    tsctest::write_file(C("from3/c.snp"), "c");
    tsctest::write_file(C("from3/.hidden.snp"), "hidden");
    tsctest::write_file(C("from3/dir.snp/inner"), "directory");
    tsctest::write_file(C("from3/other.txt"), "other");
    // The destination of the first match cannot be written (a directory stands there): the
    // failure is passed over and the later matches are still copied.
    tsctest::write_file(S("to3/0.snp/blocker"), "");
    // The pattern matches B.SNP as well, so matching ignores case. Dot-files and directories are
    // not copied. Each match keeps its own name, and the SharedFile value "ignored" is not used.
    WriteList(List(Entry("COMPRESS_SOURCE", "", "*.snp", "COMPRESS_SOURCE", "", "ignored", "YES")));
    ASSERT_EQ(Copy(), 0);
    EXPECT_EQ(tsctest::read_file(S("to3/a.snp")), "a");
    EXPECT_EQ(tsctest::read_file(S("to3/B.SNP")), "b");
    EXPECT_EQ(tsctest::read_file(S("to3/c.snp")), "c");
    EXPECT_FALSE(tsctest::file_exists(S("to3/.hidden.snp")));
    EXPECT_FALSE(tsctest::file_exists(S("to3/dir.snp")));
    EXPECT_FALSE(tsctest::file_exists(S("to3/other.txt")));
    EXPECT_FALSE(tsctest::file_exists(S("to3/ignored")));
}

TEST_F(ClusterSharedFiles, CopyFailsOnlyForTheListItselfOrNullArrays) {
    Directories();
    // Directories has made drive S: exist but has not installed a list, so the copy reports the
    // list reader's status for a missing file.
    EXPECT_EQ(Copy(), -2358);  // no list installed
    WriteList("<KestrelClusterSharedFiles/>");
    EXPECT_EQ(Copy(), -2361);
    EXPECT_EQ(tsl::CopyAllClusterSharedFiles(nullptr, to.get()), -2000);
    EXPECT_EQ(tsl::CopyAllClusterSharedFiles(from.get(), nullptr), -2000);
}

TEST_F(ClusterSharedFiles, MyCopyFileOverwritesReadOnlyFilesAndReportsFailures) {
    tsctest::write_file(C("src.txt"), "fresh");
    tsctest::write_file(C("dst.txt"), "stale");
    ::chmod(C("dst.txt").c_str(), 0444);
    // The return follows the Win32 CopyFile convention: nonzero means success, even over a
    // read-only destination.
    EXPECT_NE(tsl::MyCopyFile("C:\\src.txt", "C:\\dst.txt"), 0);
    EXPECT_EQ(tsctest::read_file(C("dst.txt")), "fresh");

    // On failure it returns 0 and sets the last error, and the destination keeps its previous
    // content.
    EXPECT_EQ(tsl::MyCopyFile("C:\\missing.txt", "C:\\dst.txt"), 0);
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(tsctest::read_file(C("dst.txt")), "fresh");
}

}  // namespace
