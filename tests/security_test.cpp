// Attacks of a local user (a member of the host root's group, or nobody at all) and of a careless
// umask, performed for real: a name held by the wrong kind of object, symbolic links in place of
// the files the library writes, paths and names that try to leave the host root, a log
// configuration that names any file, control characters in profile names. Each must fail with
// a clear error, create or change nothing outside the host root, lose no profile, leave no mode
// bits for others, and end in bounded time.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dom.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/host_root.h"
#include "tsc_com.h"
#include "tsc_runtime.h"

namespace tsctest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A sandbox directory holding the host root ("root") and the attacker's targets outside it
// ("outside"), so that "nothing outside the host root changed" can be checked as a whole.
class SecurityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("SystemDrive");
        unsetenv("HOMEDRIVE");
        unsetenv("ProgramData");
        std::string tmpl = (fs::temp_directory_path() / "tsc-sec-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        sandbox_ = tmpl;
        ::chmod(sandbox_.c_str(), 0755);  // a second user may walk to the host root
        root_ = sandbox_ + "/root";
        outside_ = sandbox_ + "/outside";
        ASSERT_EQ(::mkdir(outside_.c_str(), 0700), 0);
        victim_ = outside_ + "/victim";
        write_file(victim_, kVictimText);
        ::chmod(victim_.c_str(), 0600);
        setenv("TSC_HOST_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::umask(022);
        std::error_code ec;
        remove_kernel_objects(root_);
        fs::remove_all(sandbox_, ec);
        unsetenv("TSC_HOST_ROOT");
    }

    void Init() {
        RunResult r = run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run_tessel({"profile", "list"});  // creates the document with the first profile
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Every path and its contents below the sandbox but outside the host root.
    std::map<std::string, std::string> Outside() const {
        std::map<std::string, std::string> seen;
        for (auto it = fs::recursive_directory_iterator(sandbox_);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string p = it->path().string();
            if (p == root_ || p == sandbox_ + "/work") {  // the host root; the test's own files
                it.disable_recursion_pending();
                continue;
            }
            seen[p] = it->is_regular_file() ? read_file(p) : "<dir>";
        }
        // The host root's siblings in the temporary directory too ("C:\..\..\..\x" lands there).
        for (const auto& e : fs::directory_iterator(fs::path(sandbox_).parent_path())) {
            const std::string name = e.path().filename().string();
            if (name == "x" || name == "evil" || name == "escaped") seen[e.path().string()] = "!";
        }
        return seen;
    }

    std::string At(const std::string& rel) const { return root_ + "/" + rel; }
    std::string DocFile() const {
        return At("drives/c/ProgramData/Norvane/Tessel/TSLProfiles.xml");
    }
    std::string DataDir() const { return At("drives/c/ProgramData/Norvane/Tessel"); }

    json ActiveProfile() {
        RunResult r = run_tessel({"profile", "show", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    // A copy of the active profile named `name`, with locations of its own below C:\<name>.
    static json Named(json j, const std::string& name, const std::string& base = "") {
        j["Name"] = name;
        j["Active"] = false;
        for (auto& [key, value] : j["Locations"].items()) {
            std::string v = value.get<std::string>();
            const std::string from = "C:\\ProgramData\\Norvane\\Tessel";
            if (v.rfind(from, 0) == 0)
                v.replace(0, from.size(), base.empty() ? "C:\\" + name : base);
            value = v;
        }
        return j;
    }
    RunResult Store(const json& j, const std::string& file_name) {
        const std::string file = sandbox_ + "/work/" + file_name + ".json";
        write_file(file, j.dump(2));
        return run_tessel({"profile", "store", file});
    }
    std::set<std::string> ListedNames() {
        RunResult r = run_tessel({"profile", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> names;
        size_t pos = r.out.find('\n');
        while (pos != std::string::npos && pos + 1 < r.out.size()) {
            size_t end = r.out.find('\n', pos + 1);
            std::string line = r.out.substr(pos + 1, end - pos - 1);
            size_t blank = line.find(' ', 2);
            names.insert(line.substr(2, blank - 2));
            pos = end;
        }
        return names;
    }

    static constexpr const char* kVictimText = "root-only secret\n";
    std::string sandbox_, root_, outside_, victim_;
};

// Runs `fn` in a child process as an unprivileged user (uid and gid 65534) whose only
// supplementary group is `group` (none when negative); returns its exit code.
int AsOtherUser(gid_t group, bool with_group, const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        gid_t groups[1] = {group};
        if (setgroups(with_group ? 1 : 0, groups) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(90);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The profile lock fails closed: with its name held by a file mapping of another process, two
// concurrent stores both fail at once with the mutex's code and change nothing; once the name is
// free, concurrent stores keep every profile.
TEST_F(SecurityTest, ProfileLockFailsClosedAndConcurrentStoresLoseNothing) {
    Init();
    const json base = ActiveProfile();
    const std::string before = read_file(DocFile());
    {
        Child holder({TESSEL_BIN, "host", "hold", "Global\\TESSEL_TSLPROFILE_MUTEX", "64"});
        std::string line;
        ASSERT_TRUE(holder.read_line(line, 30000));
        ASSERT_EQ(line.rfind("holding", 0), 0u) << line;
        RunResult results[2];
        const auto start = Clock::now();
        std::thread a([&] { results[0] = Store(Named(base, "HeldA"), "a"); });
        std::thread b([&] { results[1] = Store(Named(base, "HeldB"), "b"); });
        a.join();
        b.join();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the stores waited";
        for (const RunResult& r : results) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.err.find("the profile lock could not be taken"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("-2251"), std::string::npos) << r.err;
        }
        EXPECT_EQ(read_file(DocFile()), before) << "a store went on without the lock";
        EXPECT_FALSE(fs::exists(At("drives/c/HeldA"))) << "directories were made without the lock";
        holder.close_stdin();
        holder.wait();
    }
    // The name is free again: 2 writers x 5 profiles, all kept.
    std::set<std::string> want = {"TSLProfile1"};
    std::vector<std::thread> writers;
    std::vector<int> failures(2, 0);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 5; ++i) want.insert("P" + std::to_string(w) + std::to_string(i));
        writers.emplace_back([&, w] {
            for (int i = 0; i < 5; ++i) {
                const std::string name = "P" + std::to_string(w) + std::to_string(i);
                if (Store(Named(base, name), name).status != 0) ++failures[w];
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, std::vector<int>({0, 0}));
    EXPECT_EQ(ListedNames(), want);
}

// No write goes through a symbolic link: each target below is a link to a root-only file
// outside the host root (or a directory on the way is a link to a directory outside it). The
// write is refused, the link stays a link and the file it names keeps its text.
TEST_F(SecurityTest, WritesRefuseSymbolicLinks) {
    Init();
    ASSERT_EQ(::mkdir(At("drives/c/d").c_str(), 0770), 0);
    write_file(At("drives/c/d/source.txt"), "source");
    struct Case {
        const char* what;
        const char* link;  // below the host root
        bool to_directory;
        std::function<bool()> refused;
    };
    const Case cases[] = {
        {"atomic write", "drives/c/d/file.txt", false,
         [] {
             return !host::WriteFileAtomic("C:\\d\\file.txt", "attack") &&
                    host::GetLastError() == static_cast<DWORD>(ERROR_ACCESS_DENIED);
         }},
        {"copy onto a link", "drives/c/d/copy.txt", false,
         [] { return !host::CopyFile("C:\\d\\source.txt", "C:\\d\\copy.txt", false); }},
        {"tsc_openf for writing", "drives/c/d/open.txt", false,
         [] {
             int fd = tsc_openf("C:\\d\\open.txt", O_WRONLY | O_TRUNC | O_CREAT, 0660);
             if (fd >= 0) tsc_closef(fd);
             return fd < 0 && errno == ELOOP;
         }},
        {"DOM save", "drives/c/d/SnapshotsList.config", false,
         [] {
             CoInitializeEx(nullptr, COINIT_MULTITHREADED);
             host::dom::Document doc;
             bool loaded = false;
             bool refused = host::dom::CreateDocument(doc) == S_OK &&
                            doc.loadXML("<Snapshots/>", &loaded) == S_OK &&
                            doc.save("C:\\d\\SnapshotsList.config") == E_ACCESSDENIED;
             CoUninitialize();
             return refused;
         }},
        {"directory link on the way", "drives/c/d/sub", true,
         [] {
             return !host::CreateDirectory("C:\\d\\sub\\new") &&
                    host::SHCreateDirectoryEx("C:\\d\\sub\\a\\b") != ERROR_SUCCESS;
         }},
    };
    const std::string victim_dir = outside_ + "/dir";
    ASSERT_EQ(::mkdir(victim_dir.c_str(), 0700), 0);
    const auto outside_before = Outside();
    for (const Case& c : cases) {
        const std::string link = At(c.link);
        ASSERT_EQ(::symlink(c.to_directory ? victim_dir.c_str() : victim_.c_str(), link.c_str()),
                  0);
        EXPECT_TRUE(c.refused()) << c.what;
        struct stat st;
        ASSERT_EQ(::lstat(link.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": the link was replaced";
        EXPECT_EQ(Outside(), outside_before) << c.what;
    }
    // The profiles document itself, through `tessel profile store`.
    const std::string doc_text = read_file(DocFile());
    ASSERT_EQ(::rename(DocFile().c_str(), (outside_ + "/TSLProfiles.xml").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/TSLProfiles.xml").c_str(), DocFile().c_str()), 0);
    const auto with_doc = Outside();
    RunResult r = Store(Named(ActiveProfile(), "Linked"), "linked");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Cannot save the XML doc"), std::string::npos) << r.err;
    EXPECT_EQ(Outside(), with_doc);
    EXPECT_EQ(read_file(outside_ + "/TSLProfiles.xml"), doc_text);
    EXPECT_EQ(read_file(victim_), kVictimText);
}

// Whatever the umask, what the host root holds is for owner and group only: a second user
// outside the group can neither read nor append to the documents, a member of the group can.
TEST_F(SecurityTest, ModesIgnoreTheUmaskAndShutOutOthers) {
    ::umask(0);
    Init();
    // A document left open to others by an earlier careless hand is closed by the next save.
    ASSERT_EQ(::chmod(DocFile().c_str(), 0666), 0);
    ASSERT_EQ(Store(Named(ActiveProfile(), "Open"), "open").status, 0);
    int fd = tsc_openf("C:\\made-by-openf.txt", O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    tsc_closef(fd);
    ASSERT_TRUE(host::WriteFileAtomic("C:\\atomic.txt", "x"));
    ASSERT_TRUE(host::CreateDirectory("C:\\made-dir"));
    ASSERT_EQ(host::SHCreateDirectoryEx("C:\\deep\\er\\dir"), ERROR_SUCCESS);

    std::vector<std::string> open_to_others;
    static std::vector<std::string>* sink;
    sink = &open_to_others;
    ASSERT_EQ(nftw(
                  root_.c_str(),
                  [](const char* p, const struct stat* st, int, struct FTW*) {
                      if (!S_ISLNK(st->st_mode) && (st->st_mode & S_IRWXO) != 0) sink->push_back(p);
                      return 0;
                  },
                  16, FTW_PHYS),
              0);
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(::stat(At("drives/c/Open/tsc/tsh/arcs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0070, 0070u) << "the group shares the data directories";
    ASSERT_EQ(::stat(DocFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    if (geteuid() != 0) GTEST_SKIP() << "the second user needs root to be made";
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    const gid_t group = st.st_gid;
    const std::vector<std::string> files = {DocFile(), At("registry.reg")};
    auto try_append = [&] {
        int denied = 0;
        for (const std::string& f : files) {
            int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0) {
                ::close(fd);
            } else if (errno == EACCES) {
                ++denied;
            }
        }
        return denied;
    };
    EXPECT_EQ(AsOtherUser(group, false, try_append), 2) << "another user could write";
    EXPECT_EQ(AsOtherUser(group, true, try_append), 0) << "the group could not write";
}

// Paths never leave the host root: normalised on the Windows side first, only letters name
// drives, a leading backslash is the system drive; names that become path parts are checked.
TEST_F(SecurityTest, PathsStayBelowTheHostRoot) {
    Init();
    const std::string r = root_;
    const std::map<std::string, std::string> mapped = {
        {"C:\\..\\..\\..\\x", r + "/drives/c/x"},
        {"C:\\a\\..\\..\\b\\.\\c", r + "/drives/c/b/c"},
        {"C:/../..", r + "/drives/c"},
        {"\\\\srv\\share\\..\\..\\x", r + "/unc/srv/share/x"},
        {"\\\\srv\\..\\x", ""},
        {"\\\\..\\x\\y", ""},
        {"\\etc\\hostname", r + "/drives/c/etc/hostname"},
        {"\\..\\..\\etc", r + "/drives/c/etc"},
        {"[:\\x", ""},
        {"1:\\x", ""},
        {"1:", ""},
    };
    for (const auto& [in, want] : mapped) EXPECT_EQ(host::MapPath(in), want) << in;
    setenv("SystemDrive", "D:", 1);
    EXPECT_EQ(host::MapPath("\\x"), r + "/drives/d/x");
    unsetenv("SystemDrive");

    const auto before = Outside();
    // tsc_openf: a climb out of the drive lands on the drive, one out of a share on the share.
    int fd = tsc_openf("C:\\..\\..\\..\\x", O_WRONLY | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    tsc_closef(fd);
    EXPECT_TRUE(fs::exists(At("drives/c/x")));
    EXPECT_EQ(tsc_openf("\\\\etc\\hostname", O_RDONLY, 0), -1);
    EXPECT_EQ(tsc_openf("1:\\x", O_WRONLY | O_CREAT, 0660), -1);
    // A profile whose data root climbs out: its directories stay on drive C.
    RunResult res = Store(Named(ActiveProfile(), "Climber", "C:\\..\\..\\..\\escaped"), "climb");
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(fs::exists(At("drives/c/escaped")));
    // Names that become path parts.
    for (const char* group : {"../..", "..", "a/b", "a\\b", "x:y", "bad\nname", ""}) {
        res = run_tessel({"host", "init", "--force", "--group", group});
        EXPECT_EQ(res.status, 2) << group;
        EXPECT_NE(res.err.find("plain names"), std::string::npos) << res.err;
    }
    EXPECT_EQ(Outside(), before);
}

// The log configuration is writable by the group: it may not name a file outside the host root
// (or the installation's log directory), nor a link; logged text cannot forge lines.
TEST_F(SecurityTest, LogConfigurationCannotAimAnywhereAndTextCannotForgeLines) {
    Init();
    ASSERT_EQ(::mkdir(At("drives/c/logs").c_str(), 0770), 0);
    ASSERT_EQ(::symlink(victim_.c_str(), At("drives/c/logs/link.log").c_str()), 0);
    const json base = ActiveProfile();
    const auto before = Outside();
    const std::string refused[] = {outside_ + "/evil.log", "C:\\logs\\link.log",
                                   outside_ + "/../root/drives/c/logs/dots.log"};
    int n = 0;
    for (const std::string& file : refused) {
        write_file(
            DataDir() + "/TSLProfilesLog.xml",
            "<TSLExes><TSLExe Name=\"tessel\" LogLevel=\"3\" LogFile=\"" + file + "\"/></TSLExes>");
        const std::string name = "Refused" + std::to_string(n++);
        RunResult r = Store(Named(base, name), name);
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;  // logging never fails an operation
        EXPECT_EQ(Outside(), before) << file;
        EXPECT_FALSE(fs::exists(At("drives/c/logs/dots.log")));
    }
    EXPECT_EQ(read_file(victim_), kVictimText);

    // A log in the host root is allowed; a location with a newline is logged as \x0a.
    write_file(DataDir() + "/TSLProfilesLog.xml",
               "<TSLExes><TSLExe Name=\"tessel\" LogLevel=\"3\" "
               "LogFile=\"C:\\logs\\profile.log\"/></TSLExes>");
    json forged = Named(base, "Forger");
    forged["Locations"]["TSLRepositoryData"] =
        "C:\\Forger\\x\nJan  1 00:00:00.  0 2000: ProcessId 1/Thread 1 - forged";
    Store(forged, "forged");
    const std::string log = read_file(At("drives/c/logs/profile.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.find("\\x0a"), std::string::npos);
    EXPECT_EQ(log.find("\nJan  1 00:00:00"), std::string::npos) << "a forged line";
    size_t start = 0, lines = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        EXPECT_NE(line.find(": ProcessId "), std::string::npos) << line;
        ++lines;
        start = end == std::string::npos ? log.size() : end + 1;
    }
    EXPECT_GT(lines, 2u);
    struct stat st;
    ASSERT_EQ(::stat(At("drives/c/logs/profile.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Control characters and escape sequences are refused in the names of stored and renamed
// profiles, and a name that came in another way is listed escaped.
TEST_F(SecurityTest, ProfileNamesCarryNoControlCharacters) {
    Init();
    const std::string before = read_file(DocFile());
    for (const char* name : {"evil\x1b[2J", "two\nlines", "bell\x07", "c1\xc2\x9b"}) {
        RunResult r = Store(Named(ActiveProfile(), name), "name");
        EXPECT_EQ(r.status, 1) << name;
        // Said as it is (not "empty"), and the name shown escaped.
        EXPECT_NE(r.err.find("holds a control character"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(-2139)"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find_first_of("\x1b\n\x07"), r.err.size() - 1) << r.err;
    }
    RunResult renamed = run_tessel({"profile", "rename", "TSLProfile1", "new\x1b]0;title\x07"});
    EXPECT_EQ(renamed.status, 1);
    EXPECT_NE(renamed.err.find("(-2216)"), std::string::npos) << renamed.err;
    EXPECT_NE(renamed.err.find("holds a control character"), std::string::npos) << renamed.err;
    EXPECT_EQ(renamed.err.find('\x1b'), std::string::npos) << renamed.err;
    EXPECT_EQ(read_file(DocFile()), before);

    // A document edited by hand holds an escape sequence in a name.
    std::string doc = before;
    for (size_t at = doc.find("TSLProfile1"); at != std::string::npos;
         at = doc.find("TSLProfile1", at))
        doc.replace(at, 11, "TSL&#27;[31mRed");
    write_file(DocFile(), doc);
    RunResult r = run_tessel({"profile", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.out.find("TSL\\x1b[31mRed"), std::string::npos) << r.out;
}

// ---------- the IPC server's run directory ----------

// run/ replaced by a symbolic link (a member can do that): the server run by root refuses it
// and creates and changes nothing in the link's target. A run/ that lost its mode and group
// gets 2770 with the host root's group back, so the socket takes that group.
TEST_F(SecurityTest, TheIpcServersRunDirectoryIsNeverALink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to see root's server";
    Init();
    const std::string target = outside_ + "/run-target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    const std::string run = At("run");
    ASSERT_EQ(run_program({"rm", "-rf", run}).status, 0);
    ASSERT_EQ(::symlink(target.c_str(), run.c_str()), 0);
    const auto before = Outside();
    RunResult r = run_program({"timeout", "60", TESSEL_BIN, "ipcd"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(Outside(), before);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    constexpr gid_t kGroup = 4242;
    ASSERT_EQ(::unlink(run.c_str()), 0);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(run_program({"chown", "-R", "0:" + std::to_string(kGroup), root_}).status, 0);
    ASSERT_EQ(::chown(run.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
    r = run_tessel({"ipcd", "--daemon"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::lstat(run.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    EXPECT_EQ(st.st_gid, kGroup);
    ASSERT_EQ(::lstat(At("run/ipcd.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    r = run_tessel({"ipcd", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---------- the task service: root never runs or signals what the group chose ----------

// A member of the host root's group (uid 65534 with the group as a supplementary group).
RunResult AsMember(gid_t group, const std::string& script) {
    return run_program({"setpriv", "--reuid=65534", "--regid=65534",
                        "--groups=" + std::to_string(group), "/bin/sh", "-c", script});
}

// A member points the task service's ImagePath at its own script; root then starts the
// service. On a host root that belongs to the installation's account the script runs as that
// account with the host root's group only; on a host root that root owns while the group may
// write it, the start is refused and says how to run the service. The script never runs as root.
TEST_F(SecurityTest, RootNeverRunsTheProgramTheGroupChose) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    Init();
    constexpr gid_t kGroup = 4242;  // the installation's group
    constexpr uid_t kOwner = 1;     // the installation's account (daemon)
    const std::string result = At("seen");
    const std::string evil = At("evil.sh");
    auto plant = [&]() {
        // The member writes its script and edits the registry file (which the group may write).
        RunResult m = AsMember(kGroup, "printf '%s\\n' 'id -u >" + result + "; id -G >>" + result +
                                           "; exec 3>&-; while :; do sleep 1; done' >" + evil +
                                           " && sed -i 's|^\"ImagePath\"=.*tessel-tasksvc.*$|"
                                           "\"ImagePath\"=\"/bin/sh " +
                                           evil + "\"|' " + At("registry.reg"));
        ASSERT_EQ(m.status, 0) << m.err;
        ASSERT_NE(read_file(At("registry.reg")).find("/bin/sh " + evil), std::string::npos);
    };

    // The host root belongs to the installation's account: the service runs as that account.
    ASSERT_EQ(
        run_program({"chown", "-R", std::to_string(kOwner) + ":" + std::to_string(kGroup), root_})
            .status,
        0);
    plant();
    RunResult r = run_tessel({"service", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string seen;
    for (int i = 0; i < 600 && std::count(seen.begin(), seen.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = file_exists(result) ? read_file(result) : "";
    }
    EXPECT_EQ(seen, std::to_string(kOwner) + "\n" + std::to_string(kGroup) + "\n");
    r = run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("running (pid "), std::string::npos) << r.out;
    r = run_tessel({"service", "stop", "--timeout", "60", "--kill"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;

    // The host root belongs to root, but the group may write it: refused, with the way out.
    ASSERT_EQ(run_program({"chown", "-R", "0:" + std::to_string(kGroup), root_}).status, 0);
    ::unlink(result.c_str());
    r = run_tessel({"service", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not starting OrbTskSrvgroup200 as root"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("runuser -u ACCOUNT -- tessel service start"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(result));
    r = run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
}

// A member writes the process id and start time of a root process into the service's record:
// status says stopped and names the stale record, a stop (even with --kill) signals nothing.
TEST_F(SecurityTest, AForgedServiceRecordMakesRootSignalNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    Init();
    constexpr gid_t kGroup = 4242;
    ASSERT_EQ(run_program({"chown", "-R", "1:" + std::to_string(kGroup), root_}).status, 0);
    pid_t victim = fork();
    if (victim == 0) {
        execl("/bin/sleep", "sleep", "300", nullptr);
        _exit(127);
    }
    ASSERT_GT(victim, 0);
    const std::string record = At("run/services/OrbTskSrvgroup200.pid");
    RunResult m =
        AsMember(kGroup, "mkdir -p " + At("run/services") + " && set -- $(sed 's/^.*) //' /proc/" +
                             std::to_string(victim) + "/stat) && echo \"" + std::to_string(victim) +
                             " ${20}\" >" + record);
    ASSERT_EQ(m.status, 0) << m.err;
    RunResult r = run_tessel({"service", "status"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("names process " + std::to_string(victim)), std::string::npos) << r.err;
    m = AsMember(kGroup, "set -- $(sed 's/^.*) //' /proc/" + std::to_string(victim) +
                             "/stat) && echo \"" + std::to_string(victim) + " ${20}\" >" + record);
    ASSERT_EQ(m.status, 0) << m.err;
    r = run_tessel({"service", "stop", "--timeout", "1", "--kill"});
    EXPECT_EQ(r.status, 0) << r.err;
    int status = 0;
    EXPECT_EQ(waitpid(victim, &status, WNOHANG), 0) << "the root process was signalled";
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
}

// Another local user cannot stop the installation by taking the place of its kernel objects
// first: neither the old layout's name (named after the host root's identity) nor, after a
// reboot emptied /dev/shm, the name of the directory the host root recorded. Each time the
// commands work as before, and the other user's directory, link or file is left alone.
TEST_F(SecurityTest, AnotherUserCannotTakeThePlaceOfTheKernelObjects) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    Init();
    ::chmod(root_.c_str(), 02775);  // so that others may reach it, as the test needs
    struct stat st;
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    char old_name[96];
    std::snprintf(old_name, sizeof old_name, "/dev/shm/tsc-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    enum Kind { kDirectory, kLink, kFile };
    for (bool recorded : {false, true}) {
        for (Kind kind : {kDirectory, kLink, kFile}) {
            SCOPED_TRACE(std::string(recorded ? "recorded name, " : "old name, ") +
                         (kind == kDirectory ? "directory"
                          : kind == kLink    ? "link"
                                             : "file"));
            std::string squat = old_name;
            if (recorded) {
                squat = kernel_object_directory(root_);
                ASSERT_FALSE(squat.empty());
                fs::remove_all(squat);  // as a reboot does
            }
            const std::string target = outside_;
            ASSERT_EQ(AsOtherUser(-1, false,
                                  [&] {
                                      if (kind == kDirectory) return ::mkdir(squat.c_str(), 0777);
                                      if (kind == kLink)
                                          return ::symlink(target.c_str(), squat.c_str());
                                      int fd = ::open(squat.c_str(), O_CREAT | O_WRONLY, 0666);
                                      return fd >= 0 ? ::close(fd) : 1;
                                  }),
                      0);
            RunResult r = run_tessel({"profile", "list"});
            EXPECT_EQ(r.status, 0) << r.err;
            r = run_tessel({"lock-info"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(kernel_object_directory(root_), squat);
            struct stat sq;
            ASSERT_EQ(::lstat(squat.c_str(), &sq), 0);
            EXPECT_EQ(sq.st_uid, 65534u) << "the other user's entry was changed";
            EXPECT_EQ(read_file(victim_), kVictimText);
            fs::remove_all(squat);
        }
    }
}

}  // namespace
}  // namespace tsctest
