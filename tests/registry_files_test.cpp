// The files of the registry against a careless umask, planted links and special files,
// killed writers and a wipe of the whole hive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/reg_file.h"
#include "platform/registry.h"
#include "support/host_root.h"
#include "support/registry_values.h"

namespace {

using tsctest::HostTest;

std::string hive() { return host::RegHivePath(); }

// Uses lstat, so a planted link reports its own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits. If lstat fails, the zeroed stat makes the result 0
// after the expectation has failed.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Stores the four bytes of v in host byte order. It returns the first failing status, and the key
// is closed only when it was opened.
LONG set_dword(const char* key, const char* name, uint32_t v) {
    HKEY k = nullptr;
    LONG r = host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, KEY_WRITE, &k, nullptr);
    if (r != ERROR_SUCCESS) return r;
    r = host::RegSetValueEx(k, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4);
    host::RegCloseKey(k);
    return r;
}

// A pid that no process has: a child that has exited and been reaped.
pid_t gone_pid() {
    pid_t p = ::fork();
    // The child leaves with _exit, so it runs none of the parent's atexit handlers or stdio
    // flushes.
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

TEST_F(HostTest, RegistryFilesGetOwnerAndGroupModesWhateverTheUmask) {
    // With umask 0 nothing masks the requested modes, so the 0660 results show that the code sets
    // the modes itself. The old umask is restored at once so later steps run as before.
    mode_t old = ::umask(0);
    ASSERT_EQ(set_dword("SOFTWARE\\M", "v", 1), ERROR_SUCCESS);
    ::umask(old);
    EXPECT_EQ(mode_of(hive()), 0660u);
    EXPECT_EQ(mode_of(hive() + ".lock"), 0660u);

    // tessel host init --force under umask 000 as well.
    auto r = tsctest::run_program(
        {"sh", "-c", std::string("umask 000 && exec ") + TESSEL_BIN + " host init --force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(hive()), 0660u);
}

TEST_F(HostTest, LinksInPlaceOfTheHiveOrItsLockAreRefusedAndTheirTargetsUntouched) {
    // The target sits beside the host root, not inside it, so each planted link points out of the
    // registry's directory.
    const std::string outside = host.path() + "-outside";
    tsctest::write_file(outside, "precious\n");
    // Recorded so a chmod that followed the link would show up as a changed mode.
    const mode_t outside_mode = mode_of(outside);
    struct Plant {
        std::string link;  // planted as a link to `outside`
    } plants[] = {{hive()}, {hive() + ".lock"}};
    for (const auto& p : plants) {
        SCOPED_TRACE(p.link);
        // Both files are cleared on each pass, so exactly one link is in place per case.
        std::remove(hive().c_str());
        std::remove((hive() + ".lock").c_str());
        ASSERT_EQ(::symlink(outside.c_str(), p.link.c_str()), 0);
        LONG r = set_dword("SOFTWARE\\L", "v", 1);
        // Either refusal code is accepted; the message naming the link is what must match.
        EXPECT_TRUE(r == ERROR_ACCESS_DENIED || r == ERROR_BADDB) << r;
        EXPECT_NE(host::RegLastParseError().find("symbolic link"), std::string::npos)
            << host::RegLastParseError();
        EXPECT_EQ(tsctest::read_file(outside), "precious\n");
        EXPECT_EQ(mode_of(outside), outside_mode);
        struct stat st {};
        EXPECT_EQ(::lstat(p.link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    }
    // A link to a file that does not exist yet: nothing is created there.
    std::remove(hive().c_str());
    std::remove((hive() + ".lock").c_str());
    const std::string absent = host.path() + "-absent";
    // A dangling link at the lock's path: a create that followed it would make the absent file
    // appear.
    ASSERT_EQ(::symlink(absent.c_str(), (hive() + ".lock").c_str()), 0);
    EXPECT_NE(set_dword("SOFTWARE\\L", "v", 1), ERROR_SUCCESS);
    EXPECT_FALSE(tsctest::file_exists(absent));

    // The command line refuses the same way, with exit status 1 and the reason on stderr.
    auto r = tsctest::run_tessel({"host", "reg", "set", "HKLM\\SOFTWARE\\L", "v", "dword", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    std::remove(outside.c_str());
}

TEST_F(HostTest, SpecialFilesInPlaceOfTheHiveAreRefusedAtOnce) {
    auto started = std::chrono::steady_clock::now();
    struct Special {
        const char* what;
        std::function<void()> make;
    } specials[] = {
        {"fifo", [] { ASSERT_EQ(::mkfifo(hive().c_str(), 0660), 0); }},
        {"link to /dev/zero", [] { ASSERT_EQ(::symlink("/dev/zero", hive().c_str()), 0); }},
        {"larger than the limit",
         [] {
             // ftruncate makes the file one byte over the limit without writing any content, so
             // only its size can trigger the refusal.
             int fd = ::open(hive().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(host::kMaxHiveBytes + 1)), 0);
             ::close(fd);
         }},
    };
    for (const auto& s : specials) {
        SCOPED_TRACE(s.what);
        std::remove(hive().c_str());
        s.make();
        HKEY k = nullptr;
        // Even a plain read open must fail with ERROR_BADDB for each special file.
        EXPECT_EQ(host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_BADDB);
        EXPECT_NE(host::RegLastParseError().find("refused"), std::string::npos)
            << host::RegLastParseError();
        EXPECT_NE(set_dword("SOFTWARE\\S", "v", 1), ERROR_SUCCESS);
        auto r = tsctest::run_tessel({"host", "reg", "query", "HKLM\\SOFTWARE"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    }
    std::remove(hive().c_str());
    // Generous: a reader that blocked on the FIFO or read /dev/zero would never come back.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(HostTest, TheNextWriterRemovesTemporaryFilesOfWritersThatAreGone) {
    ASSERT_EQ(set_dword("SOFTWARE\\T", "v", 1), ERROR_SUCCESS);
    const std::string dir = host.path() + "/";
    // Temporary files are named .registry.reg.<pid>.tmp. This one carries a pid that was already
    // reaped, so its writer is known to be gone.
    const std::string dead = dir + ".registry.reg." + std::to_string(gone_pid()) + ".tmp";
    // The sleeping child keeps its pid alive while the next write runs.
    tsctest::Child alive({"sleep", "60"});
    const std::string live = dir + ".registry.reg." + std::to_string(alive.pid()) + ".tmp";
    // A name whose middle part is not a number is left alone.
    const std::string other = dir + ".registry.reg.notapid.tmp";
    for (const auto& f : {dead, live, other}) tsctest::write_file(f, "half a hive");
    ASSERT_EQ(set_dword("SOFTWARE\\T", "v", 2), ERROR_SUCCESS);
    EXPECT_FALSE(tsctest::file_exists(dead));
    EXPECT_TRUE(tsctest::file_exists(live)) << "its writer may still be running";
    EXPECT_TRUE(tsctest::file_exists(other));
}

// Writers killed at any moment leave the old or the new hive, never a broken one, and their
// leftovers go with the next write.
TEST_F(HostTest, WritersKilledAtAnyMomentLeaveAWholeHive) {
    // 50 keys of 100 values make the file large enough that a write takes long enough for kills to
    // land partway through it.
    std::string text = "Windows Registry Editor Version 5.00\n";
    for (int k = 0; k < 50; ++k) {
        text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Big\\K" + std::to_string(k) + "]\n";
        for (int v = 0; v < 100; ++v)
            text += "\"V" + std::to_string(v) + "\"=\"value " + std::to_string(v) + "\"\n";
    }
    tsctest::write_file(hive(), text);
    for (int i = 0; i < 20; ++i) {
        tsctest::Child w({TESSEL_BIN, "host", "reg", "set", "HKLM\\SOFTWARE\\Big\\K1", "n", "dword",
                          std::to_string(i)});
        ::usleep(static_cast<useconds_t>((i * 2371) % 30000));
        w.kill_and_wait(SIGKILL);
        std::string error;
        std::vector<host::regfile::Edit> edits;
        std::string now = tsctest::read_file(hive());
        // After every kill, whatever file is left must still pass a strict parse.
        ASSERT_TRUE(host::regfile::Parse(now, "registry.reg", edits, error)) << error;
    }
    // A write that completes must sweep away the killed writers' temporary files; grep -c then
    // prints 0.
    ASSERT_EQ(set_dword("SOFTWARE\\Big\\K2", "n", 1), ERROR_SUCCESS);
    auto r = tsctest::run_program(
        {"sh", "-c", "ls -a '" + host.path() + "' | grep -c '^\\.registry\\.reg\\..*\\.tmp$'"});
    EXPECT_EQ(r.out, "0\n") << "leftovers of killed writers are removed";
    // The last key still holds all 100 values, so no kill truncated the hive.
    HKEY k = tsctest::CreateKey("SOFTWARE\\Big\\K49");
    DWORD values = 0;
    EXPECT_EQ(host::RegQueryInfoKey(k, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(values, 100u);
    host::RegCloseKey(k);
}

TEST_F(HostTest, WipingTheWholeHiveIsRefusedAsDeletingItIs) {
    tsctest::SetSz("SOFTWARE\\Keep", "k", "v");
    const std::string before = tsctest::read_file(hive());
    // Three spellings: the full name, the short form, and lower case with a trailing backslash.
    for (const char* key : {"HKEY_LOCAL_MACHINE", "HKLM", "hkey_local_machine\\"}) {
        SCOPED_TRACE(key);
        std::string text = std::string("Windows Registry Editor Version 5.00\n\n[-") + key + "]\n";
        std::string error;
        EXPECT_EQ(host::RegImportText(text, "wipe.reg", error), ERROR_BADDB);
        EXPECT_NE(error.find("wipe.reg:3: "), std::string::npos) << error;
        auto r = tsctest::run_tessel({"host", "reg", "import", "-"}, text);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("whole HKEY_LOCAL_MACHINE"), std::string::npos) << r.err;
        // Neither the library call nor the command changed a byte of the hive.
        EXPECT_EQ(tsctest::read_file(hive()), before);
    }
    // Deleting the root key through the API is refused with ERROR_ACCESS_DENIED, the same refusal
    // the imports get.
    EXPECT_EQ(host::RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

}  // namespace
