// The parsed profiles document kept by a process: used again while the file stays the same
// (no parse at all), dropped as soon as another process stores or the file changes outside the
// library (in place with the same size, with its old time put back, or replaced by a rename),
// and never more than one document. Also the document limits as the readers report them.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "profile/core/profile_lock.h"
#include "profile/core/profiles_document.h"
#include "support/profile_host.h"
#include "support/profile_records.h"
#include "support/registry_values.h"

namespace {

using tsctest::ProfileHost;

std::string Profile(const std::string& name, const std::string& root) {
    auto loc = [](const std::string& n, const std::string& v) {
        return "<Location Name=\"" + n + "\" Value=\"" + v + "\"/>";
    };
    return "<KestrelSystemProfile Name=\"" + name + "\" LastUpdate=\"100\"><Locations>" +
           loc("TSLDataRoot", root) + loc("VireoDataRoot", root + "\\Vireo") +
           loc("TSLHistoryShare", root + "\\arcs") +
           "</Locations><TSLDatabaseProperties>"
           "<TSLDatabaseProperty Name=\"MaximumPointCount\" Value=\"5000\"/>"
           "</TSLDatabaseProperties><TSLTasks><TSLTask Name=\"TSK_ONE\"><Attributes>"
           "<Attribute Name=\"\\EXE\" Value=\"one.exe\"/></Attributes></TSLTask></TSLTasks>"
           "</KestrelSystemProfile>";
}

// A document of `count` profiles P0, P1, ... whose data roots end in `tag` (keep its length
// to keep the document's size).
std::string Doc(int count, const std::string& tag) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" "
        "SharedDirectory=\"\" CurrentProfile=\"P0\">";
    for (int i = 0; i < count; ++i) {
        xml += Profile("P" + std::to_string(i), "D:\\R" + std::to_string(i) + tag);
    }
    return xml + "</KestrelSystemProfiles>\n";
}

class ProfileCache : public ProfileHost {
  protected:
    void SetUp() override {
        ProfileHost::SetUp();
        tsctest::write_file(host.at("drives/d/.keep"), "");  // drive D: exists
        tsl::testing::ForgetProfilesDocument();
        ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    }
    void TearDown() override {
        CloseTSLProfileSharedMemory();
        tsl::testing::ForgetProfilesDocument();
    }

    // Writes the document and waits until its times are old enough for it to be kept.
    void WriteSettled(const std::string& xml) {
        WriteDoc(xml);
        Settle();
    }
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

    // What the list reports: "name=data root" per profile, the active one marked with '*'.
    static std::vector<std::string> List() {
        TSLProfileList list{};
        EXPECT_EQ(GetListOfTSLProfiles(&list), 0);
        std::vector<std::string> out;
        for (int32_t i = 0; i < list.Count; ++i) {
            out.push_back(std::string(i == list.ActiveIndex ? "*" : "") + list.Entries[i].Name +
                          "=" + list.Entries[i].TSLDataRoot);
        }
        FreeListOfTSLProfiles(&list);
        return out;
    }
    static std::string DataRootOf(const char* name) {
        TSLProfile p;
        std::memset(&p, 0, sizeof p);
        std::snprintf(p.Name, sizeof p.Name, "%s", name);
        EXPECT_EQ(GetTSLProfile(&p), 0);
        std::string root = p.TSLDataRoot;
        FreeTSLProfile(&p);
        return root;
    }
    static uint64_t Parses() { return tsl::testing::ProfilesDocumentParses(); }
};

TEST_F(ProfileCache, AnUnchangedDocumentIsParsedOnceAndThenNotAtAll) {
    WriteSettled(Doc(3, "a"));
    uint64_t before = Parses();
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");  // the path lookup, the version check, the read
    EXPECT_EQ(Parses() - before, 1u);
    before = Parses();
    EXPECT_EQ(List(), (std::vector<std::string>{"*P0=D:\\R0a", "P1=D:\\R1a", "P2=D:\\R2a"}));
    EXPECT_EQ(DataRootOf("P2"), "D:\\R2a");
    TSLProfile reduced;
    std::memset(&reduced, 0, sizeof reduced);
    reduced.ActiveRequested = 1;
    EXPECT_EQ(tsl::GetTSLProfileInternal(&reduced), 0);
    EXPECT_STREQ(reduced.TSLDataRoot, "D:\\R0a");
    EXPECT_EQ(Parses(), before);

    // A document written just now: a later change within the same tick of the file system's
    // clock would keep its times, so its bytes are compared as well; still no second parse.
    WriteDoc(Doc(3, "b"));
    before = Parses();
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1b");
    EXPECT_EQ(Parses() - before, 1u);
    EXPECT_EQ(DataRootOf("P2"), "D:\\R2b");
    EXPECT_EQ(Parses() - before, 1u);
    // Changed in place at once, same size, old times put back: seen.
    struct stat st;
    ASSERT_EQ(::stat(DocFile().c_str(), &st), 0);
    const std::string changed = Doc(3, "c");
    int fd = ::open(DocFile().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0),
              static_cast<ssize_t>(changed.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(DataRootOf("P2"), "D:\\R2c");
}

TEST_F(ProfileCache, ChangesOutsideTheLibraryAreSeen) {
    const std::string file = DocFile();
    struct Case {
        const char* name;
        std::function<void(const std::string& xml)> change;
    };
    const Case cases[] = {
        {"in place, same size",
         [&](const std::string& xml) {
             int fd = ::open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, xml.data(), xml.size(), 0), static_cast<ssize_t>(xml.size()));
             ::close(fd);
         }},
        {"in place, same size, old times put back",
         [&](const std::string& xml) {
             struct stat st;
             ASSERT_EQ(::stat(file.c_str(), &st), 0);
             int fd = ::open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, xml.data(), xml.size(), 0), static_cast<ssize_t>(xml.size()));
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         }},
        {"replaced by a rename",
         [&](const std::string& xml) {
             tsctest::write_file(file + ".new", xml);
             ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
         }},
    };
    char tag = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettled(Doc(2, std::string(1, tag)));
        const std::string old_root = std::string("D:\\R1") + tag;
        EXPECT_EQ(DataRootOf("P1"), old_root);
        const uint64_t kept = Parses();
        EXPECT_EQ(DataRootOf("P1"), old_root);
        ASSERT_EQ(Parses(), kept);  // served from the kept document
        ++tag;
        c.change(Doc(2, std::string(1, tag)));
        EXPECT_EQ(DataRootOf("P1"), std::string("D:\\R1") + tag);
        EXPECT_EQ(List(), (std::vector<std::string>{"*P0=D:\\R0" + std::string(1, tag),
                                                    "P1=D:\\R1" + std::string(1, tag)}));
        ++tag;
    }
}

TEST_F(ProfileCache, AnotherProcessStoreIsSeenAtOnce) {
    WriteSettled(Doc(2, "a"));
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");
    const uint64_t kept = Parses();
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");
    ASSERT_EQ(Parses(), kept);

    // Another process counts a change without touching the file: the count alone makes
    // this process parse again.
    pid_t pid = fork();
    if (pid == 0) {
        tsl::ProfileLockGuard lock(tsl::kHolderSetTSLProfile);
        tsl::CountProfileDocumentChange();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");
    EXPECT_EQ(Parses(), kept + 1);

    // Another process stores a profile: the next read shows it, as a fresh parse does.
    Settle();
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");
    pid = fork();
    if (pid == 0) {
        tsctest::ProfileRecord r;
        tsctest::FillProfile(r.get(), "P1", "D:\\Stored", 1);
        TSLProfileStatus rc = SetTSLProfile(r.get());
        if (rc != 0) std::fprintf(stderr, "SetTSLProfile: %d\n", rc);
        _exit(rc == 0 ? 0 : 2);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(DataRootOf("P1"), "D:\\Stored");
    EXPECT_EQ(List(), (std::vector<std::string>{"*P0=D:\\R0a", "P1=D:\\Stored"}));
}

// A process that never saw the profile lock's shared memory (an ordinary client) keeps the
// document too: one parse per change, none while it stays the same, and every change seen,
// by this process, another process or an editor.
TEST_F(ProfileCache, WithoutTheSharedMemoryEachChangeIsParsedOnce) {
    ASSERT_EQ(CloseTSLProfileSharedMemory(), 0);
    WriteSettled(Doc(3, "a"));
    uint64_t before = Parses();
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");
    EXPECT_EQ(Parses() - before, 1u);
    before = Parses();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(DataRootOf("P1"), "D:\\R1a");
        EXPECT_EQ(DataRootOf("p2"), "D:\\R2a");  // by name, case ignored
        EXPECT_EQ(List(), (std::vector<std::string>{"*P0=D:\\R0a", "P1=D:\\R1a", "P2=D:\\R2a"}));
    }
    EXPECT_EQ(Parses(), before);

    // In place, same size, old times put back.
    struct stat st;
    ASSERT_EQ(::stat(DocFile().c_str(), &st), 0);
    const std::string changed = Doc(3, "b");
    int fd = ::open(DocFile().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0),
              static_cast<ssize_t>(changed.size()));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1b");
    EXPECT_EQ(List(), (std::vector<std::string>{"*P0=D:\\R0b", "P1=D:\\R1b", "P2=D:\\R2b"}));

    // Another process (without the shared memory either) stores: seen with one parse.
    Settle();
    EXPECT_EQ(DataRootOf("P1"), "D:\\R1b");
    pid_t pid = fork();
    if (pid == 0) {
        tsctest::ProfileRecord r;
        tsctest::FillProfile(r.get(), "P1", "D:\\Other", 1);
        _exit(SetTSLProfile(r.get()) == 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    before = Parses();
    EXPECT_EQ(DataRootOf("P1"), "D:\\Other");
    EXPECT_EQ(Parses() - before, 1u);
    EXPECT_EQ(DataRootOf("P2"), "D:\\R2b");
    EXPECT_EQ(Parses() - before, 1u);

    // This process stores: its next read sees it.
    tsctest::ProfileRecord mine;
    tsctest::FillProfile(mine.get(), "P2", "D:\\Mine", 1);
    ASSERT_EQ(SetTSLProfile(mine.get()), 0);
    EXPECT_EQ(DataRootOf("P2"), "D:\\Mine");
    EXPECT_EQ(List(), (std::vector<std::string>{"*P0=D:\\R0b", "P1=D:\\Other", "P2=D:\\Mine"}));
}

TEST_F(ProfileCache, OneDocumentIsKeptAtMost) {
    // About 300 KB parsed: 40 rounds that each keep a new parse would hold 40 of them if the
    // old ones stayed.
    WriteSettled(Doc(600, "a"));
    EXPECT_EQ(DataRootOf("P599"), "D:\\R599a");
    const size_t start = mallinfo2().uordblks;
    for (int i = 0; i < 40; ++i) {
        {
            tsl::ProfileLockGuard lock(tsl::kHolderSetTSLProfile);
            tsl::CountProfileDocumentChange();
        }
        const uint64_t before = Parses();
        EXPECT_EQ(DataRootOf("P599"), "D:\\R599a");
        EXPECT_EQ(Parses(), before + 1);
    }
    const size_t end = mallinfo2().uordblks;
    EXPECT_LT(end, start + (size_t{4} << 20)) << start << " -> " << end;
}

// The document limits reach the readers as a load failure: the version check's (-2056), the
// first step that loads the document.
TEST_F(ProfileCache, DocumentsBeyondTheLimitsAreRefused) {
    std::string deep =
        "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\" "
        "Version=\"2\" SharedDirectory=\"\" CurrentProfile=\"P0\">";
    for (int i = 0; i < 300; ++i) deep += "<x>";
    for (int i = 0; i < 300; ++i) deep += "</x>";
    deep += "</KestrelSystemProfiles>\n";
    WriteDoc(deep);
    TSLProfileList list{};
    EXPECT_EQ(GetListOfTSLProfiles(&list), -2056);
    FreeListOfTSLProfiles(&list);

    // The size limit is a setting, read by each new process.
    tsctest::SetDword("SOFTWARE\\Norvane\\Tessel", "MaxXmlDocumentSize", 4096);
    WriteDoc(Doc(2, "a"));  // about 1.3 KB
    tsctest::RunResult r = tsctest::run_tessel({"profile", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    WriteDoc(Doc(12, "a"));  // about 5 KB
    r = tsctest::run_tessel({"profile", "list"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("-2056"), std::string::npos) << r.out << r.err;
}

}  // namespace
