// Every operation that changes the profiles document, with a failure injected at each step of
// its write (a directory that cannot be written, a disk that fills at several points) and with
// a malformed document: the operation reports the failure, and the document stays byte for
// byte as it was, with no stray file beside it.
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "profile/cluster/cluster_sharing.h"
#include "profile/core/profile_lock.h"
#include "profile/core/upgrade.h"
#include "support/profile_host.h"
#include "support/profile_records.h"

namespace tsctest {
namespace {

namespace fs = std::filesystem;

// A version-1 document with two complete profiles, A active.
std::string V1Document() {
    auto profile = [](const std::string& name, const std::string& base) {
        std::string xml = "<TSLSystemProfile Name=\"" + name + "\">";
        const char* elements[][2] = {
            {"TSLRepositoryData", "\\dat"},    {"QwirlCompressedSource", "\\sql"},
            {"TSLGroupFolder", "\\grp"},       {"TSLDataRoot", ""},
            {"TSLHistorianDataRoot", "\\tsh"}, {"TSLHistoryShare", "\\arcs"}};
        for (auto& e : elements)
            xml += std::string("<") + e[0] + " Value=\"" + base + e[1] + "\"/>";
        return xml + "</TSLSystemProfile>";
    };
    return "<?xml version=\"1.0\"?>\n<TSLSystemProfiles Version=\"1\" CurrentProfile=\"A\">" +
           profile("A", "D:\\A") + profile("B", "E:\\B") + "</TSLSystemProfiles>\n";
}

// How the failure is injected into the child process that runs the operation.
enum class Fault {
    kNone,
    kReadOnlyDirectory,  // the document's directory and the file are read-only, and the
                         // process (root) loses the capabilities that override that
    kDiskFullAt0,        // a file-size limit: no byte can be written
    kDiskFullAt100,      // ... the write stops within the first lines
    kDiskFullAt1000,     // ... the write stops within the first profile
};

const char* FaultName(Fault f) {
    switch (f) {
        case Fault::kNone:
            return "none";
        case Fault::kReadOnlyDirectory:
            return "read-only directory";
        case Fault::kDiskFullAt0:
            return "disk full at 0 bytes";
        case Fault::kDiskFullAt100:
            return "disk full at 100 bytes";
        case Fault::kDiskFullAt1000:
            return "disk full at 1000 bytes";
    }
    return "?";
}

void DropFileCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(120);
    const uint32_t drop =
        (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data[0].effective &= ~drop;
    data[0].permitted &= ~drop;
    data[0].inheritable &= ~drop;
    if (syscall(SYS_capset, &header, data) != 0) _exit(121);
}

void LimitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
}

struct Operation {
    const char* name;
    bool version1;  // works on the version-1 document (else on the stored version-2 one)
    std::function<TSLProfileStatus()> run;
};

class DocumentFailures : public ProfileHost {
  protected:
    void SetUp() override {
        ProfileHost::SetUp();
        // The stored document: Alpha (active) and Beta, as the store writes them.
        ProfileRecord r;
        FillProfile(r.get(), "Alpha", "C:\\Data\\Alpha");
        r->ActiveRequested = 1;
        ASSERT_EQ(SetTSLProfile(r.get()), 0);
        FillProfile(r.get(), "Beta", "C:\\Data\\Beta");
        ASSERT_EQ(SetTSLProfile(r.get()), 0);
        stored_ = ReadDoc();
        ASSERT_FALSE(stored_.empty());
        // The registry values the capture reads.
        Reg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200]\n"
            "\"HistoryShare\"=\"C:\\\\Shares\\\\History\"\n");
    }
    void TearDown() override {
        chmod(Directory().c_str(), 0755);
        chmod(DocFile().c_str(), 0644);
    }

    std::string Directory() const { return fs::path(DocFile()).parent_path().string(); }
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(Directory())) names.insert(e.path().filename());
        return names;
    }

    // Runs the operation in a child with the fault injected; its status.
    TSLProfileStatus RunInChild(const Operation& op, Fault fault) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return 99999;
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            tsl::testing::ResetActiveProfileCache();
            switch (fault) {
                case Fault::kNone:
                    break;
                case Fault::kReadOnlyDirectory:
                    chmod(DocFile().c_str(), 0444);
                    chmod(Directory().c_str(), 0555);
                    DropFileCapabilities();
                    break;
                case Fault::kDiskFullAt0:
                    LimitFileSize(0);
                    break;
                case Fault::kDiskFullAt100:
                    LimitFileSize(100);
                    break;
                case Fault::kDiskFullAt1000:
                    LimitFileSize(1000);
                    break;
            }
            TSLProfileStatus rc = op.run();
            ssize_t n = write(pipefd[1], &rc, sizeof rc);
            _exit(n == sizeof rc ? 0 : 123);
        }
        close(pipefd[1]);
        TSLProfileStatus rc = 99999;
        ssize_t n = read(pipefd[0], &rc, sizeof rc);
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        chmod(Directory().c_str(), 0755);
        chmod(DocFile().c_str(), 0644);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child ended with status " << status;
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof rc));
        return rc;
    }

    std::vector<Operation> Operations() {
        auto store = [](const char* name, int active) {
            return [name, active]() {
                ProfileRecord r;
                FillProfile(r.get(), name, std::string("C:\\Data\\") + name, 3);
                r->ActiveRequested = active;
                return SetTSLProfile(r.get());
            };
        };
        return {
            {"store a new profile", false, store("Gamma", 0)},
            {"store over a profile and make it active", false, store("Beta", 1)},
            {"make a profile active", false, [] { return SetActiveTSLProfile("Beta"); }},
            {"rename a profile", false, [] { return RenameTSLProfile("Beta", "Delta"); }},
            {"delete a profile", false, [] { return DeleteTSLProfile("Beta"); }},
            {"capture the registry into the active profile", false,
             [] { return SaveRegistryInfoToActiveTSLProfile("C:\\Other\\History", "C:\\G"); }},
            {"set the shared directory", false,
             [] { return tsl::SetTSLSharedDirectory("S:\\Cluster"); }},
            {"upgrade a version-1 document", true,
             [] {
                 tsl::ComScope com;
                 tsl::ProfileLockGuard lock(tsl::kHolderGetListOfTSLProfiles);
                 return tsl::UpgradeXMLFromV1ToV2(kDocPath);
             }},
        };
    }

    std::string stored_;
};

TEST_F(DocumentFailures, AFailedWriteLeavesTheDocumentByteForByte) {
    const Fault faults[] = {Fault::kReadOnlyDirectory, Fault::kDiskFullAt0, Fault::kDiskFullAt100,
                            Fault::kDiskFullAt1000};
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        const std::string before = op.version1 ? V1Document() : stored_;
        // Without a fault the operation changes the document, so each fault hits a real write.
        WriteDoc(before);
        const std::set<std::string> listing = Listing();
        ASSERT_EQ(RunInChild(op, Fault::kNone), 0);
        ASSERT_NE(ReadDoc(), before);
        for (Fault fault : faults) {
            SCOPED_TRACE(FaultName(fault));
            WriteDoc(before);
            EXPECT_NE(RunInChild(op, fault), 0) << "a failed write reported as success";
            EXPECT_EQ(ReadDoc(), before);
            EXPECT_EQ(Listing(), listing) << "a file was left beside the document";
        }
    }
}

TEST_F(DocumentFailures, AMalformedDocumentIsRefusedAndKept) {
    const std::string malformed[] = {
        stored_.substr(0, stored_.size() / 2),  // cut in the middle
        "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\"",
        std::string("\x00\xff<\x01", 4),
        "<?xml version=\"1.0\"?>\n<KestrelSystemProfiles Product=\"TSL\" Version=\"2\">"
        "<KestrelSystemProfile Name=\"Alpha\"></KestrelSystemProfiles>\n",
    };
    for (const Operation& op : Operations()) {
        SCOPED_TRACE(op.name);
        for (const std::string& doc : malformed) {
            SCOPED_TRACE(doc.substr(0, 40));
            WriteDoc(doc);
            const std::set<std::string> listing = Listing();
            EXPECT_NE(RunInChild(op, Fault::kNone), 0);
            EXPECT_EQ(ReadDoc(), doc);
            EXPECT_EQ(Listing(), listing);
        }
    }
}

}  // namespace
}  // namespace tsctest
