// Cluster sharing: the start moves the active profile onto the shared directory and copies
// the listed files, a failed start records nothing, the stop clears the directory, the
// queries about the shared disk and the active node, the running server's veto and the
// `tessel cluster` command; on a host root with a typical installation.
#include "profile/cluster/cluster_sharing.h"

#include <cstring>
#include <string>

#include "profile/core/profile_readers.h"
#include "profile/maintenance/store_profile.h"
#include "support/profile_host.h"

namespace {

using tsctest::read_file;
using tsctest::write_file;

constexpr const char* kShared = "S:\\Cluster";
constexpr const char* kSharedDocPath = "S:\\Cluster\\Norvane\\Tessel\\TSLProfiles.xml";

std::string MessageOf(TSLProfileStatus code) {
    char message[1024];
    uint32_t length = sizeof message;
    GetTSLProfileErrorMessage(code, message, &length);
    return message;
}

struct Outcome {
    TSLProfileStatus rc = 1;
    int32_t status = 1;
    std::string message;
    std::string directory;  // the caller's text after the call
};

class ClusterSharing : public tsctest::ProfileHost {
  protected:
    void SetUp() override {
        ProfileHost::SetUp();
        write_file(host.at("drives/s/.keep"), "");  // drive S: exists
    }

    Outcome Start(const std::string& directory) {
        Outcome out;
        char text[2048];
        std::snprintf(text, sizeof text, "%s", directory.c_str());
        char message[1024] = "";
        out.rc = TSLStartSharing(text, 0, &out.status, message);
        out.message = message;
        out.directory = text;
        return out;
    }
    Outcome Stop() {
        Outcome out;
        char message[1024] = "";
        out.rc = TSLStopSharing(&out.status, message, nullptr);
        out.message = message;
        return out;
    }
    std::string Disk(TSLProfileStatus* rc = nullptr) {
        char disk[1024] = "unchanged";
        int32_t status = 1;
        char message[1024] = "";
        TSLProfileStatus r = TSLGetSharedDisk(disk, &status, message, nullptr);
        EXPECT_EQ(status, r);
        EXPECT_EQ(message, MessageOf(r));
        if (rc != nullptr) *rc = r;
        return disk;
    }
    int32_t Active() {
        int32_t active = -1;
        EXPECT_EQ(AmITheActiveNode(&active), 0);
        return active;
    }

    // SharedDirectory of the local document ("<none>" without the attribute).
    std::string Recorded() { return Text(LoadDoc(), "/KestrelSystemProfiles/@SharedDirectory"); }
    std::string ProfilePath(int useShared) {
        char path[2048];
        uint32_t length = sizeof path;
        EXPECT_EQ(GetTSLProfileFilePath(useShared, path, &length), 0);
        return path;
    }
    host::dom::Document LoadAt(const std::string& path) {
        host::dom::Document doc;
        EXPECT_EQ(host::dom::CreateDocument(doc), S_OK);
        bool loaded = false;
        doc.load(path, &loaded);
        EXPECT_TRUE(loaded) << path << ": " << doc.parseError();
        return doc;
    }
    // The active profile as the local document holds it.
    void LocalActive(TSLProfile& profile) {
        std::memset(&profile, 0, sizeof profile);
        profile.ActiveRequested = 1;
        ASSERT_EQ(tsl::GetTSLProfileBaseOrShared(0, 0, &profile), 0);
    }
    // Host path of a Windows path on drive C: or S:.
    std::string HostPath(const std::string& windows) {
        std::string rest = windows.substr(3);
        for (char& c : rest)
            if (c == '\\') c = '/';
        return host.at(std::string("drives/") + (windows[0] == 'S' ? "s/" : "c/") + rest);
    }
    void WriteList(const std::string& entries) {
        write_file(host.at("drives/c/Program Files/Norvane/Tessel/tsdb/etc/ClusterSharedFiles.xml"),
                   "<?xml version=\"1.0\"?>\n<KestrelClusterSharedFiles>" + entries +
                       "</KestrelClusterSharedFiles>\n");
    }
};

TEST_F(ClusterSharing, StartMovesTheActiveProfileAndCopiesTheListedFiles) {
    TSLProfile before;
    LocalActive(before);
    const std::string name = before.Name;
    const std::string oldGroupFolder = before.TSLGroupFolder;
    FreeTSLProfile(&before);
    write_file(HostPath(oldGroupFolder + "\\SnapshotsList.config"), "snapshots");
    write_file(HostPath(oldGroupFolder + "\\a.cfg"), "a");
    write_file(HostPath(oldGroupFolder + "\\b.cfg"), "b");
    write_file(host.at("drives/c/Program Files/Norvane/Tessel/tsdb/etc/cluster.ini"), "ini");
    WriteList(
        "<KestrelClusterSharedFile BaseSourceDir=\"ORBIS_GROUP_FOLDER_NAME\" "
        "RelativeSourceDir=\"\" SourceFile=\"SnapshotsList.config\" "
        "BaseSharedDir=\"ORBIS_GROUP_FOLDER_NAME\" RelativeSharedDir=\"\" "
        "SharedFile=\"SnapshotsList.config\" ForceCopy=\"NO\"/>"
        "<KestrelClusterSharedFile BaseSourceDir=\"ORBIS_GROUP_FOLDER_NAME\" "
        "RelativeSourceDir=\"\" SourceFile=\"*.cfg\" BaseSharedDir=\"TSL_DATA_ROOT\" "
        "RelativeSharedDir=\"cfg\" SharedFile=\"\" ForceCopy=\"YES\"/>"
        "<KestrelClusterSharedFile BaseSourceDir=\"KESTRELROOT\" "
        "RelativeSourceDir=\"Tessel\\tsdb\\etc\" SourceFile=\"cluster.ini\" BaseSharedDir=\"\" "
        "RelativeSharedDir=\"etc\" SharedFile=\"cluster.ini\" ForceCopy=\"NO\"/>");

    Outcome out = Start("S:\\Cluster\\");
    ASSERT_EQ(out.rc, 0) << out.message;
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.message, MessageOf(0));
    EXPECT_EQ(out.directory, kShared);  // the trailing backslash is removed in place

    // The local document records the directory and the profile path leads to the shared one.
    EXPECT_EQ(Recorded(), kShared);
    EXPECT_EQ(ProfilePath(1), kSharedDocPath);
    EXPECT_EQ(ProfilePath(0), kDocPath);

    auto shared = LoadAt(kSharedDocPath);
    EXPECT_EQ(Text(shared, "/KestrelSystemProfiles/@CurrentProfile"), name);
    EXPECT_EQ(Count(shared, "/KestrelSystemProfiles/KestrelSystemProfile"), 1);
    const std::string profile = "/KestrelSystemProfiles/KestrelSystemProfile[@Name='" + name + "']";
    const char* expected[][2] = {
        {"TSLDataRoot", "S:\\Cluster\\Norvane\\Tessel"},
        {"TSLRepositoryData", "S:\\Cluster\\Norvane\\Tessel\\tsc\\tsh\\dat"},
        {"QwirlCompressedSource", "S:\\Cluster\\Norvane\\Tessel\\tsdb\\group200\\sql"},
        {"VireoDataRoot", "S:\\Cluster\\Norvane\\Vireo"},
        {"TSLGroupFolder", "S:\\Cluster\\Norvane\\Tessel\\tsdb\\group200"},
        {"TSLHistorianDataRoot", "S:\\Cluster\\Norvane\\Tessel\\tsc\\tsh"},
        {"TSLHistoryShare", "S:\\Cluster\\Norvane\\Tessel\\tsc\\tsh\\arcs"},
    };
    for (auto& location : expected) {
        EXPECT_EQ(Text(shared, profile + "/Locations/Location[@Name='" + location[0] + "']/@Value"),
                  location[1])
            << location[0];
    }
    // The clock task's snapshot argument points into the new group folder.
    const std::string clock = Text(shared, profile +
                                               "/TSLTasks/TSLTask[@Name='TSK_DBCLOCK']/Attributes/"
                                               "Attribute[@Name='\\PAR']/@Value");
    EXPECT_NE(clock.find("SNAPSHOT=\"S:\\Cluster\\Norvane\\Tessel\\tsdb\\group200\\Tessel.snp\""),
              std::string::npos)
        << clock;
    EXPECT_EQ(clock.find("ProgramData"), std::string::npos) << clock;

    // The listed files, by their keywords.
    EXPECT_EQ(
        read_file(host.at("drives/s/Cluster/Norvane/Tessel/tsdb/group200/SnapshotsList.config")),
        "snapshots");
    EXPECT_EQ(read_file(host.at("drives/s/Cluster/Norvane/Tessel/cfg/a.cfg")), "a");
    EXPECT_EQ(read_file(host.at("drives/s/Cluster/Norvane/Tessel/cfg/b.cfg")), "b");
    EXPECT_EQ(read_file(host.at("drives/s/Cluster/etc/cluster.ini")), "ini");

    // Reading through the shared path gives the moved profile.
    TSLProfile moved;
    std::memset(&moved, 0, sizeof moved);
    moved.ActiveRequested = 1;
    ASSERT_EQ(tsl::GetTSLProfileBaseOrShared(1, 0, &moved), 0);
    EXPECT_STREQ(moved.TSLDataRoot, "S:\\Cluster\\Norvane\\Tessel");
    FreeTSLProfile(&moved);

    EXPECT_EQ(Disk(), "S:");
    EXPECT_EQ(Active(), 1);
}

TEST_F(ClusterSharing, StopClearsTheDirectoryAndLeavesProfilesAndFiles) {
    ASSERT_EQ(Start(kShared).rc, 0);
    const std::string sharedDoc =
        read_file(host.at("drives/s/Cluster/Norvane/Tessel/TSLProfiles.xml"));
    ASSERT_FALSE(sharedDoc.empty());

    Outcome out = Stop();
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.message, MessageOf(0));
    EXPECT_EQ(Recorded(), "");
    EXPECT_EQ(ProfilePath(1), kDocPath);
    EXPECT_EQ(read_file(host.at("drives/s/Cluster/Norvane/Tessel/TSLProfiles.xml")), sharedDoc);
    EXPECT_EQ(Disk(), "");
    EXPECT_EQ(Active(), 0);
    // Stopping again is harmless.
    EXPECT_EQ(Stop().rc, 0);
}

TEST_F(ClusterSharing, AFailedStartLeavesTheInstallationUnshared) {
    // A shared document that cannot be loaded makes the store fail after the directory was
    // recorded and created.
    write_file(host.at("drives/s/Bad/Norvane/Tessel/TSLProfiles.xml"), "<KestrelSystemProfiles");
    // A file where the shared directory should be.
    write_file(host.at("drives/s/File"), "not a directory");
    struct Case {
        std::string directory;
        TSLProfileStatus status;
    } cases[] = {
        {"Q:\\Cluster", -2302},                    // no such drive
        {"S:\\File", -2302},                       // a file is in the way
        {"Cluster", -2302},                        // not a full path
        {"", -2302},                               // nothing at all
        {"S:\\" + std::string(1000, 'x'), -2302},  // locations would not fit their fields
        {"S:\\Bad", -2056},                        // the shared document cannot be loaded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory.substr(0, 20));
        Outcome out = Start(c.directory);
        EXPECT_EQ(out.rc, c.status);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.message, MessageOf(c.status));
        EXPECT_EQ(Recorded(), "");
        EXPECT_EQ(ProfilePath(1), kDocPath);
        EXPECT_EQ(Active(), 0);
    }
    EXPECT_EQ(read_file(host.at("drives/s/Bad/Norvane/Tessel/TSLProfiles.xml")),
              "<KestrelSystemProfiles");
    // The local document has the same profiles as before (only its attribute was touched).
    auto doc = LoadDoc();
    EXPECT_EQ(Count(doc, "/KestrelSystemProfiles/KestrelSystemProfile"), 1);
}

TEST_F(ClusterSharing, StartAndStopAreRefusedWhileTheServerRuns) {
    ASSERT_EQ(Start(kShared).rc, 0);
    const std::string recorded = ReadDoc();
    const std::string sharedDoc =
        read_file(host.at("drives/s/Cluster/Norvane/Tessel/TSLProfiles.xml"));
    {
        tsctest::Child server({TESSEL_BIN, "host", "hold", tsl::DatabaseServerMarkerName()});
        std::string line;
        ASSERT_TRUE(server.read_line(line)) << "the marker holder did not start";
        ASSERT_EQ(tsl::IsTSLRunning(), 1);

        Outcome stop = Stop();
        EXPECT_EQ(stop.rc, -2301);
        EXPECT_EQ(stop.status, -2301);
        EXPECT_EQ(stop.message, MessageOf(-2301));
        Outcome start = Start("S:\\Other");
        EXPECT_EQ(start.rc, -2301);
        EXPECT_EQ(tsl::SetTSLSharedDirectory(""), -2255);
        EXPECT_EQ(ReadDoc(), recorded);
        EXPECT_FALSE(tsctest::file_exists(host.at("drives/s/Other")));
        EXPECT_EQ(read_file(host.at("drives/s/Cluster/Norvane/Tessel/TSLProfiles.xml")), sharedDoc);
        // The queries still answer.
        EXPECT_EQ(Disk(), "S:");
        server.close_stdin();
        server.wait();
    }
    EXPECT_EQ(Stop().rc, 0);
    EXPECT_EQ(Recorded(), "");
}

TEST_F(ClusterSharing, SharedDiskAndActiveNodeFollowTheRecordedDirectory) {
    struct Case {
        const char* recorded;
        const char* existing;  // a directory made below the host root first, or ""
        const char* disk;
        int32_t active;
    } cases[] = {
        {"", "", "", 0},
        {"S:\\Cluster", "", "S:", 0},  // the shared disk is not visible here
        {"S:\\Cluster", "drives/s/Cluster/Norvane/Tessel", "S:", 1},
        // Only the shared directory's own data root counts, not one at the drive's root.
        {"S:\\Elsewhere", "drives/s/Norvane/Tessel", "S:", 0},
        {"\\\\server\\share", "unc/server/share/Norvane/Tessel", "", 0},  // no drive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        if (*c.existing) write_file(host.at(std::string(c.existing) + "/.keep"), "");
        ASSERT_EQ(tsl::SetTSLSharedDirectory(c.recorded), 0);
        EXPECT_EQ(Recorded(), c.recorded);
        EXPECT_EQ(Disk(), c.disk);
        EXPECT_EQ(Active(), c.active);
    }
}

TEST_F(ClusterSharing, AMissingLocalDocumentIsCreatedWithTheFirstProfile) {
    ASSERT_FALSE(tsctest::file_exists(DocFile()));
    EXPECT_EQ(Disk(), "");
    ASSERT_TRUE(tsctest::file_exists(DocFile()));
    EXPECT_EQ(Text(LoadDoc(), "/KestrelSystemProfiles/@CurrentProfile"), "TSLProfile1");

    ::unlink(DocFile().c_str());
    ASSERT_EQ(tsl::SetTSLSharedDirectory(kShared), 0);
    EXPECT_EQ(Recorded(), kShared);
    EXPECT_EQ(Count(LoadDoc(), "/KestrelSystemProfiles/KestrelSystemProfile"), 1);
}

TEST_F(ClusterSharing, UnreadableLocalDocumentsAndNullPointers) {
    struct Case {
        const char* what;
        const char* xml;
        TSLProfileStatus disk;  // TSLGetSharedDisk
        TSLProfileStatus set;   // SetTSLSharedDirectory
    } cases[] = {
        // The version-1 check loads the document first and reports its own failure.
        {"not XML", "<KestrelSystemProfiles", -2056, -2056},
        {"another product",
         "<KestrelSystemProfiles Product=\"X\" Version=\"2\" SharedDirectory=\"\"/>", -2051, -2051},
        {"no SharedDirectory", "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\"/>", -2300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDoc(c.xml);
        TSLProfileStatus rc = 0;
        EXPECT_EQ(Disk(&rc), "");
        EXPECT_EQ(rc, c.disk);
        int32_t active = -1;
        EXPECT_EQ(AmITheActiveNode(&active), c.disk);
        EXPECT_EQ(active, 0);
        EXPECT_EQ(tsl::SetTSLSharedDirectory("S:\\X"), c.set);
    }

    int32_t status = 1;
    char message[1024] = "";
    EXPECT_EQ(TSLStartSharing(nullptr, 0, &status, message), -2000);
    EXPECT_EQ(status, -2000);
    EXPECT_EQ(std::string(message), MessageOf(-2000));
    char directory[] = "S:\\Cluster";
    EXPECT_EQ(TSLStartSharing(directory, 0, nullptr, nullptr), -2000);
    EXPECT_EQ(TSLStopSharing(nullptr, nullptr, nullptr), -2000);
    char disk[32];
    EXPECT_EQ(TSLGetSharedDisk(nullptr, &status, message, nullptr), -2000);
    EXPECT_EQ(TSLGetSharedDisk(disk, nullptr, message, nullptr), -2000);
    EXPECT_EQ(AmITheActiveNode(nullptr), -2000);
    EXPECT_EQ(tsl::SetTSLSharedDirectory(nullptr), -2000);
}

TEST_F(ClusterSharing, Command) {
    // Standard output carries only the data asked for; actions print nothing on success.
    struct Step {
        std::vector<std::string> args;
        int exit;
        std::string out;  // the whole standard output
        std::string err;  // part of standard error ("" for none at all)
    } steps[] = {
        {{"cluster"}, 2, "", "usage:"},
        {{"cluster", "start"}, 2, "", "usage:"},
        {{"cluster", "start", ""}, 2, "", "usage:"},
        {{"cluster", "start", "S:\\A", "S:\\B"}, 2, "", "usage:"},
        {{"cluster", "start", "/some/linux/path"}, 2, "", "DIR must be a drive path"},
        {{"cluster", "start", "Cluster"}, 2, "", "DIR must be a drive path"},
        {{"cluster", "stop", "now"}, 2, "", "usage:"},
        {{"cluster", "bogus"}, 2, "", "usage:"},
        {{"cluster", "start", "Q:\\Cluster"}, 1, "", "drive Q: does not exist"},
        {{"cluster", "start", "\\\\nas\\none\\Cluster"},
         1,
         "",
         "share \\\\nas\\none does not exist"},
        {{"cluster", "disk"}, 0, "", ""},
        {{"cluster", "disk", "--json"}, 0, "{\n  \"disk\": null\n}\n", ""},
        {{"cluster", "start", "S:\\Cluster\\"}, 0, "", ""},
        {{"cluster", "disk"}, 0, "S:\n", ""},
        {{"cluster", "disk", "--json"}, 0, "{\n  \"disk\": \"S:\"\n}\n", ""},
        {{"cluster", "active"}, 0, "1\n", ""},
        {{"cluster", "active", "--json"}, 0, "{\n  \"active\": true\n}\n", ""},
        {{"cluster", "stop"}, 0, "", ""},
        {{"cluster", "active"}, 0, "0\n", ""},
    };
    for (const Step& s : steps) {
        std::string line;
        for (const auto& a : s.args) line += a + " ";
        SCOPED_TRACE(line);
        auto r = tsctest::run_tessel(s.args);
        EXPECT_EQ(r.status, s.exit) << r.err;
        EXPECT_EQ(r.out, s.out);
        if (s.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
        }
    }
    // Nothing was created outside the host root's drives.
    EXPECT_FALSE(tsctest::file_exists("/some/linux/path"));
    // A start the library refuses says what was asked, then the library's message and code.
    write_file(host.at("drives/s/Blocked"), "a file where a directory is needed");
    auto failed = tsctest::run_tessel({"cluster", "start", "S:\\Blocked\\Cluster"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("cannot start sharing on S:\\Blocked\\Cluster"), std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find(MessageOf(-2302) + " (-2302)"), std::string::npos) << failed.err;
}

}  // namespace
