#include "platform/kernel_objects.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "support/host_root.h"

namespace {

using host::NamedMapping;
using host::NamedMutex;

class KernelObjects : public tsctest::HostTest {};

// A forked child that runs body() and then waits to be killed; the parent learns through a
// pipe that the body has run.
class ForkedHolder {
  public:
    template <typename Body>
    explicit ForkedHolder(Body body) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            char ok = body() ? '1' : '0';
            if (write(fds[1], &ok, 1) != 1) _exit(3);
            for (;;) pause();
        }
        close(fds[1]);
        char c = 0;
        ready_ = read(fds[0], &c, 1) == 1 && c == '1';
        close(fds[0]);
    }
    ~ForkedHolder() {
        if (pid_ > 0) Kill();
    }
    bool ready() const { return ready_; }
    void Kill() {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(KernelObjects, MutexHeldByAKilledProcessIsAcquiredAndReportedAbandoned) {
    std::unique_ptr<NamedMutex> mine;
    ASSERT_EQ(NamedMutex::Create("Global\\TEST_MUTEX", mine), ERROR_SUCCESS);

    ForkedHolder child([] {
        std::unique_ptr<NamedMutex> theirs;
        if (NamedMutex::Open("Global\\TEST_MUTEX", theirs) != ERROR_SUCCESS) return false;
        bool ok = theirs->Wait() == WAIT_OBJECT_0;
        theirs.release();  // the child dies holding it
        return ok;
    });
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(mine->Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(mine->Wait(20), WAIT_TIMEOUT);

    child.Kill();
    EXPECT_EQ(mine->Wait(), WAIT_ABANDONED);
    // The parent owns it now, normally.
    EXPECT_TRUE(mine->Release());
    EXPECT_EQ(mine->Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(mine->Release());
}

TEST_F(KernelObjects, MutexIsReentrantAndReleasedOnlyByItsOwnerThread) {
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(NamedMutex::Create("Global\\REENTRANT", m), ERROR_SUCCESS);
    EXPECT_FALSE(m->Release());  // nobody owns it
    EXPECT_EQ(host::GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    ASSERT_EQ(m->Wait(), WAIT_OBJECT_0);
    ASSERT_EQ(m->Wait(), WAIT_OBJECT_0);  // again, without waiting

    DWORD other_wait = 0;
    bool other_release = true;
    std::thread([&] {
        other_release = m->Release();
        other_wait = m->Wait(0);
    }).join();
    EXPECT_FALSE(other_release);
    EXPECT_EQ(other_wait, WAIT_TIMEOUT);

    // The child of a fork is another process: it neither owns what this thread holds nor can
    // release it, although its only thread is a copy of this one.
    {
        ForkedHolder child([&] { return m->Wait(0) == WAIT_TIMEOUT && !m->Release(); });
        EXPECT_TRUE(child.ready());
    }

    // A second handle of the same process names the same mutex.
    std::unique_ptr<NamedMutex> second;
    ASSERT_EQ(NamedMutex::Open("Global\\REENTRANT", second), ERROR_SUCCESS);
    EXPECT_EQ(second->Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(second->Release());

    EXPECT_TRUE(m->Release());
    std::thread([&] { other_wait = m->Wait(0); }).join();
    EXPECT_EQ(other_wait, WAIT_TIMEOUT);  // still held once

    EXPECT_TRUE(m->Release());
    EXPECT_FALSE(m->Release());
    std::thread([&] {
        other_wait = m->Wait(0);
        other_release = m->Release();
    }).join();
    EXPECT_EQ(other_wait, WAIT_OBJECT_0);
    EXPECT_TRUE(other_release);
}

TEST_F(KernelObjects, ThreadThatEndsHoldingTheMutexAbandonsIt) {
    std::unique_ptr<NamedMutex> m;
    ASSERT_EQ(NamedMutex::Create("Local\\THREAD_EXIT", m), ERROR_SUCCESS);
    DWORD taken = WAIT_FAILED;
    std::thread([&] { taken = m->Wait(); }).join();
    ASSERT_EQ(taken, WAIT_OBJECT_0);
    EXPECT_EQ(m->Wait(), WAIT_ABANDONED);
    EXPECT_TRUE(m->Release());
    EXPECT_EQ(m->Wait(), WAIT_OBJECT_0);
    EXPECT_TRUE(m->Release());
}

// Ownership belongs to the thread, not to the handle it waited through.
TEST_F(KernelObjects, ClosingAHandleKeepsTheOwnersClaim) {
    std::unique_ptr<NamedMutex> main_handle;
    ASSERT_EQ(NamedMutex::Create("Global\\CLOSE_WHILE_OWNED", main_handle), ERROR_SUCCESS);
    {
        std::unique_ptr<NamedMutex> other;
        ASSERT_EQ(NamedMutex::Open("Global\\CLOSE_WHILE_OWNED", other), ERROR_SUCCESS);
        ASSERT_EQ(other->Wait(), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(main_handle->Release());  // still owned by this thread
    EXPECT_FALSE(main_handle->Release());

    // A thread that closes its handle and then ends while owning abandons the mutex.
    std::thread([] {
        std::unique_ptr<NamedMutex> h;
        if (NamedMutex::Open("Global\\CLOSE_WHILE_OWNED", h) != ERROR_SUCCESS) return;
        h->Wait();
    }).join();
    EXPECT_EQ(main_handle->Wait(), WAIT_ABANDONED);
    EXPECT_TRUE(main_handle->Release());
}

TEST_F(KernelObjects, ObjectsLiveWhileAHandleIsOpen) {
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(NamedMutex::Open("Global\\LIFETIME", m), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    bool existed = true;
    ASSERT_EQ(NamedMutex::Create("Global\\LIFETIME", m, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    std::unique_ptr<NamedMutex> again;
    ASSERT_EQ(NamedMutex::Create("Global\\LIFETIME", again, &existed), ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    const std::string file = host::KernelObjectPath("Global\\LIFETIME");
    EXPECT_TRUE(tsctest::file_exists(file));
    again.reset();
    EXPECT_TRUE(tsctest::file_exists(file));
    m.reset();
    EXPECT_FALSE(tsctest::file_exists(file));
    EXPECT_EQ(NamedMutex::Open("Global\\LIFETIME", m), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelObjects, NamesAreDistinctAndValidated) {
    std::unique_ptr<NamedMapping> global, local, unprefixed;
    ASSERT_EQ(NamedMapping::Create("Global\\X", 16, global), ERROR_SUCCESS);
    EXPECT_EQ(NamedMapping::Open("Local\\X", local), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(NamedMapping::Create("Local\\X", 16, local), ERROR_SUCCESS);
    static_cast<char*>(local->data())[0] = 'L';
    EXPECT_EQ(static_cast<char*>(global->data())[0], 0);
    // A name without a prefix is a Local name.
    ASSERT_EQ(NamedMapping::Open("X", unprefixed), ERROR_SUCCESS);
    EXPECT_EQ(static_cast<char*>(unprefixed->data())[0], 'L');

    // Names with separators and dots stay inside the object directory.
    std::unique_ptr<NamedMapping> odd;
    ASSERT_EQ(NamedMapping::Create("Global\\Tessel_1/Database/../Shm", 8, odd), ERROR_SUCCESS);
    const std::string path = host::KernelObjectPath("Global\\Tessel_1/Database/../Shm");
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), host::KernelObjectDirectory());
    EXPECT_TRUE(tsctest::file_exists(path));

    // Mutexes and mappings share one namespace.
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(NamedMutex::Create("Global\\X", m), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(NamedMutex::Open("Global\\X", m), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    struct Case {
        std::string name;
        DWORD error;
    };
    const Case bad[] = {{"", ERROR_INVALID_NAME},
                        {"Global\\", ERROR_INVALID_NAME},
                        {"Global\\a\\b", ERROR_INVALID_NAME},
                        {std::string("Global\\a\0b", 10), ERROR_INVALID_NAME},
                        {"Global\\" + std::string(200, '%'), ERROR_FILENAME_EXCED_RANGE}};
    for (const auto& c : bad) {
        std::unique_ptr<NamedMapping> x;
        EXPECT_EQ(NamedMapping::Create(c.name, 8, x), c.error) << c.name;
    }
}

TEST_F(KernelObjects, MappingIsSharedZeroFilledAndFixedInSize) {
    std::unique_ptr<NamedMapping> a, b;
    EXPECT_EQ(NamedMapping::Open("Global\\TSLPROFILE", a),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(NamedMapping::Create("Global\\TSLPROFILE", 0, a),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(NamedMapping::Create("Global\\TSLPROFILE", 64, a), ERROR_SUCCESS);
    ASSERT_EQ(a->size(), 64u);
    const char zeros[64] = {};
    EXPECT_EQ(std::memcmp(a->data(), zeros, 64), 0);

    ASSERT_EQ(NamedMapping::Open("Global\\TSLPROFILE", b), ERROR_SUCCESS);
    EXPECT_EQ(b->size(), 64u);
    std::memcpy(a->data(), "holder", 7);
    EXPECT_STREQ(static_cast<const char*>(b->data()), "holder");

    // An existing mapping is opened, never grown; asking for more than it has fails.
    std::unique_ptr<NamedMapping> c;
    bool existed = false;
    ASSERT_EQ(NamedMapping::Create("Global\\TSLPROFILE", 32, c, &existed), ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    EXPECT_EQ(c->size(), 64u);
    EXPECT_EQ(NamedMapping::Create("Global\\TSLPROFILE", 65, c),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(KernelObjects, MappingCreatedInAnotherProcessIsSeenHere) {
    ForkedHolder child([] {
        std::unique_ptr<NamedMapping> m;
        if (NamedMapping::Create("Global\\FROM_CHILD", 128, m) != ERROR_SUCCESS) return false;
        std::memcpy(m->data(), "child", 6);
        m.release();  // kept until the child is killed
        return true;
    });
    ASSERT_TRUE(child.ready());
    std::unique_ptr<NamedMapping> m;
    ASSERT_EQ(NamedMapping::Open("Global\\FROM_CHILD", m), ERROR_SUCCESS);
    EXPECT_EQ(m->size(), 128u);
    EXPECT_STREQ(static_cast<const char*>(m->data()), "child");
    m.reset();
    child.Kill();
    // Its last holder crashed: the object is gone, although its file was never removed; the
    // first lookup removes the file.
    const std::string file = host::KernelObjectPath("Global\\FROM_CHILD");
    EXPECT_TRUE(tsctest::file_exists(file));
    EXPECT_EQ(NamedMapping::Open("Global\\FROM_CHILD", m),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(tsctest::file_exists(file));
    // A new object under the name starts afresh.
    ASSERT_EQ(NamedMapping::Create("Global\\FROM_CHILD", 16, m), ERROR_SUCCESS);
    EXPECT_EQ(m->size(), 16u);
    EXPECT_EQ(static_cast<const char*>(m->data())[0], 0);
}

// A mapping whose name its creator keeps (the IPC server's segments): the other handles and
// their views keep the memory, not the name.
TEST_F(KernelObjects, TheNameOfACreatorKeptMappingIsItsCreators) {
    const std::string name = "Global\\KEPT";
    const std::string file = host::KernelObjectPath(name);
    std::unique_ptr<NamedMapping> creator, unmapped, mapped, other;
    bool existed = true;
    ASSERT_EQ(NamedMapping::CreateKeptByCreator(name, 4096, creator, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    EXPECT_EQ(creator->data(), nullptr);  // the creator only keeps it
    ASSERT_EQ(NamedMapping::Open(name, unmapped, false), ERROR_SUCCESS);
    ASSERT_EQ(NamedMapping::Open(name, mapped), ERROR_SUCCESS);
    EXPECT_EQ(unmapped->size(), 4096u);
    auto* data = static_cast<char*>(mapped->data());
    data[0] = 'k';
    // A second creator finds the name taken, and its handle does not end the object.
    ASSERT_EQ(NamedMapping::CreateKeptByCreator(name, 4096, other, &existed), ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    other.reset();
    ASSERT_EQ(NamedMapping::Open(name, other), ERROR_SUCCESS);
    EXPECT_EQ(static_cast<char*>(other->data())[0], 'k');
    other.reset();

    creator.reset();
    EXPECT_FALSE(tsctest::file_exists(file));
    EXPECT_EQ(NamedMapping::Open(name, other), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(data[0], 'k');  // the view still holds the memory
    data[1] = 'v';
    ASSERT_EQ(NamedMapping::CreateKeptByCreator(name, 4096, creator, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    ASSERT_EQ(NamedMapping::Open(name, other), ERROR_SUCCESS);
    EXPECT_EQ(static_cast<char*>(other->data())[0], 0);  // a new object
}

// A creator that dies leaves its name behind until a new creator of the name, or the clean-up
// of stale names, finds that nobody holds it.
TEST_F(KernelObjects, ANameADeadCreatorLeftIsCleanedUp) {
    const std::string name = "Global\\KEPT_BY_CHILD";
    for (bool by_clean_up : {false, true}) {
        SCOPED_TRACE(by_clean_up ? "clean-up" : "new creator");
        ForkedHolder child([&] {
            std::unique_ptr<NamedMapping> m;
            if (NamedMapping::CreateKeptByCreator(name, 64, m) != ERROR_SUCCESS) return false;
            m.release();  // held until the process ends
            return true;
        });
        ASSERT_TRUE(child.ready());
        const std::string file = host::KernelObjectPath(name);
        // An ordinary object beside it, held here: the clean-up leaves it alone.
        std::unique_ptr<NamedMapping> held, view, again;
        ASSERT_EQ(NamedMapping::Create("Global\\HELD", 8, held), ERROR_SUCCESS);
        ASSERT_EQ(NamedMapping::Open(name, view), ERROR_SUCCESS);
        static_cast<char*>(view->data())[0] = 'd';
        child.Kill();
        EXPECT_TRUE(tsctest::file_exists(file));
        bool existed = true;
        if (by_clean_up) {
            host::RemoveStaleObjects();
            EXPECT_FALSE(tsctest::file_exists(file));
            EXPECT_TRUE(tsctest::file_exists(host::KernelObjectPath("Global\\HELD")));
            EXPECT_EQ(NamedMapping::Open(name, again), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        } else {
            ASSERT_EQ(NamedMapping::CreateKeptByCreator(name, 64, again, &existed), ERROR_SUCCESS);
            EXPECT_FALSE(existed);
        }
        EXPECT_EQ(static_cast<char*>(view->data())[0], 'd');
    }
}

// The `tessel host hold` process holds a mapping: it is visible here while the holder runs,
// and gone once the holder is killed (SIGKILL: no clean-up) or has ended cleanly.
TEST_F(KernelObjects, MappingHeldByTesselHostHold) {
    const std::string name = "Global\\Tessel_200/Database/DatabaseSharedMemory";
    struct Ending {
        const char* what;
        int signal;  // 0: close the holder's standard input
    };
    for (Ending ending :
         {Ending{"SIGKILL", SIGKILL}, Ending{"SIGTERM", SIGTERM}, Ending{"stdin closed", 0}}) {
        SCOPED_TRACE(ending.what);
        tsctest::Child holder({TESSEL_BIN, "host", "hold", name, "256"});
        std::string line;
        ASSERT_TRUE(holder.read_line(line));
        ASSERT_EQ(line, "holding " + name);
        std::unique_ptr<NamedMapping> m;
        ASSERT_EQ(NamedMapping::Open(name, m), ERROR_SUCCESS);
        EXPECT_EQ(m->size(), 256u);
        static_cast<char*>(m->data())[0] = 1;
        m.reset();
        if (ending.signal != 0) {
            holder.kill_and_wait(ending.signal);
        } else {
            holder.close_stdin();
            EXPECT_EQ(holder.wait(), 0);
        }
        EXPECT_EQ(NamedMapping::Open(name, m), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

TEST_F(KernelObjects, TesselHostHoldRejectsBadArguments) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"host", "hold"},
                                                 {"host", "hold", "Global\\X", "0"},
                                                 {"host", "hold", "Global\\X", "12abc"},
                                                 {"host", "hold", "a", "1", "2"}}) {
        auto r = tsctest::run_tessel(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(KernelObjects, FilesAreSharedWithTheGroupOnly) {
    mode_t old = umask(0);  // the objects set their own modes, whatever the umask
    std::unique_ptr<NamedMutex> m;
    std::unique_ptr<NamedMapping> map;
    ASSERT_EQ(NamedMutex::Create("Global\\MODES", m), ERROR_SUCCESS);
    ASSERT_EQ(NamedMapping::Create("Global\\MODES_MAP", 8, map), ERROR_SUCCESS);
    umask(old);

    struct stat root_st;
    ASSERT_EQ(stat(host.path().c_str(), &root_st), 0);
    for (const std::string& path :
         {host::KernelObjectDirectory(), host::KernelObjectPath("Global\\MODES"),
          host::KernelObjectPath("Global\\MODES_MAP")}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07, 0u) << path << " is open to others";
        EXPECT_EQ(st.st_mode & 060, 060u) << path << " is not shared with the group";
        EXPECT_EQ(st.st_gid, root_st.st_gid) << path;
    }
}

// Creators, openers and closers racing on one name in several processes never see two
// different objects under it at the same time, and the object directory goes with the last
// object.
TEST_F(KernelObjects, RacingProcessesAgreeOnOneObjectPerName) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 1500;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kRounds && bad == 0; ++i) {
                std::unique_ptr<NamedMapping> a, b;
                if (NamedMapping::Create("Global\\RACE", 64, a) != ERROR_SUCCESS) {
                    bad = 1;
                    break;
                }
                DWORD rc = NamedMapping::Open("Global\\RACE", b);
                struct stat sa, sb;
                if (rc != ERROR_SUCCESS || fstat(a->descriptor(), &sa) != 0 ||
                    fstat(b->descriptor(), &sb) != 0 || sa.st_ino != sb.st_ino) {
                    bad = 2;  // the name led to another object while we held one
                }
            }
            _exit(bad);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    EXPECT_FALSE(tsctest::file_exists(host::KernelObjectPath("Global\\RACE")));
    // The directory stays with the host root, holding no object.
    for (const auto& entry : std::filesystem::directory_iterator(host::KernelObjectDirectory())) {
        EXPECT_EQ(entry.path().filename().string()[0], '.') << entry.path();
    }
}

// Runs body as another user (uid, gid, no supplementary groups) in a child; its exit code.
template <typename Body>
int AsUser(uid_t uid, gid_t gid, Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Members of the host root's group share the objects; anybody else can use none of them.
TEST_F(KernelObjects, OnlyTheHostRootsGroupSharesTheObjects) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    constexpr uid_t kUser = 4343;
    constexpr gid_t kGroup = 4242, kOtherGroup = 4444;
    ASSERT_EQ(chown(host.path().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(host.path().c_str(), 0755), 0);
    std::unique_ptr<NamedMapping> m;
    ASSERT_EQ(NamedMapping::Create("Global\\SHARED", 16, m), ERROR_SUCCESS);
    std::memcpy(m->data(), "mine", 5);
    // A member of the group reads and writes it.
    EXPECT_EQ(AsUser(kUser, kGroup,
                     [] {
                         std::unique_ptr<NamedMapping> theirs;
                         if (NamedMapping::Open("Global\\SHARED", theirs) != ERROR_SUCCESS) {
                             return 1;
                         }
                         if (std::strcmp(static_cast<char*>(theirs->data()), "mine") != 0) {
                             return 2;
                         }
                         std::memcpy(theirs->data(), "ours", 5);
                         return 0;
                     }),
              0);
    EXPECT_STREQ(static_cast<char*>(m->data()), "ours");
    // Anybody else gets nothing, by name or by path.
    const std::string file = host::KernelObjectPath("Global\\SHARED");
    EXPECT_EQ(AsUser(kUser, kOtherGroup,
                     [&] {
                         std::unique_ptr<NamedMapping> theirs;
                         if (NamedMapping::Open("Global\\SHARED", theirs) == ERROR_SUCCESS) {
                             return 1;
                         }
                         if (open(file.c_str(), O_RDONLY) >= 0) return 2;
                         std::unique_ptr<NamedMutex> mutex;
                         if (NamedMutex::Create("Global\\INTRUDER", mutex) == ERROR_SUCCESS) {
                             return 3;
                         }
                         return 0;
                     }),
              0);
}

constexpr uid_t kMember = 4343;
constexpr gid_t kGroup = 4242, kOtherGroup = 4444;

// The directory the old layout named after the host root's identity.
std::string OldDirectory(const std::string& root) {
    struct stat st {};
    stat(root.c_str(), &st);
    char buf[96];
    std::snprintf(buf, sizeof buf, "/dev/shm/tsc-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return buf;
}

// Another local user who gets to a name first gains nothing. The object directory's name
// cannot be guessed before it is made; once a recorded directory has gone (a reboot empties
// /dev/shm) and somebody else takes its name, the next process makes a new directory under a
// new name; the old layout's name means nothing any more.
TEST_F(KernelObjects, AnotherUserCannotTakeTheObjectsPlaceFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chown(host.path().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(host.path().c_str(), 02770), 0);
    char tmpl[] = "/tmp/tsc-target-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string target = tmpl;
    chmod(target.c_str(), 0777);
    enum Kind { kDirectory, kLink, kFile };
    struct Case {
        const char* what;
        bool old_name;
        Kind kind;
    };
    for (const Case& c : {Case{"old name: directory open to all", true, kDirectory},
                          Case{"old name: link", true, kLink},
                          Case{"recorded name: directory open to all", false, kDirectory},
                          Case{"recorded name: link", false, kLink},
                          Case{"recorded name: plain file", false, kFile}}) {
        SCOPED_TRACE(c.what);
        std::string squat = OldDirectory(host.path());
        if (!c.old_name) {
            std::unique_ptr<NamedMapping> first;
            ASSERT_EQ(NamedMapping::Create("Global\\FIRST", 8, first), ERROR_SUCCESS);
            first.reset();
            squat = host::KernelObjectDirectory();
            ASSERT_FALSE(squat.empty());
            std::filesystem::remove_all(squat);  // as a reboot does
        }
        ASSERT_EQ(AsUser(kMember, kOtherGroup,
                         [&] {
                             switch (c.kind) {
                                 case kDirectory:
                                     return mkdir(squat.c_str(), 0777) == 0 &&
                                                    chmod(squat.c_str(), 0777) == 0
                                                ? 0
                                                : 1;
                                 case kLink:
                                     return symlink(target.c_str(), squat.c_str()) == 0 ? 0 : 1;
                                 case kFile: {
                                     int fd = open(squat.c_str(), O_CREAT | O_WRONLY, 0666);
                                     return fd >= 0 && close(fd) == 0 ? 0 : 1;
                                 }
                             }
                             return 1;
                         }),
                  0);
        std::unique_ptr<NamedMapping> m;
        ASSERT_EQ(NamedMapping::Create("Global\\SQUAT", 8, m), ERROR_SUCCESS);
        EXPECT_NE(host::KernelObjectDirectory(), squat);
        EXPECT_TRUE(tsctest::file_exists(host::KernelObjectPath("Global\\SQUAT")));
        EXPECT_TRUE(std::filesystem::is_empty(target));
        struct stat st;
        ASSERT_EQ(lstat(squat.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kMember) << "the other user's file was changed";
        // A member of the group finds the object where the host root records it.
        EXPECT_EQ(
            AsUser(kMember, kGroup,
                   [] {
                       std::unique_ptr<NamedMapping> theirs;
                       return NamedMapping::Open("Global\\SQUAT", theirs) == ERROR_SUCCESS ? 0 : 1;
                   }),
            0);
        m.reset();
        std::filesystem::remove_all(squat);
    }
    std::filesystem::remove_all(target);
}

// A location that the host root's own users made unsafe fails every use with one sentence
// that names the path, what is wrong and the fix; the tessel command prints just that.
TEST_F(KernelObjects, AnUnsafeLocationFailsWithOneMessageNamingThePathAndTheFix) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(chown(host.path().c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(host.path().c_str(), 02770), 0);
    const std::string record = host::KernelObjectRecord();
    const std::string valid = "/dev/shm/tsc-" + std::string(32, 'a') + "\n";
    auto write_record = [&](const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
        tsctest::write_file(record, text);
        chown(record.c_str(), uid, gid);
        chmod(record.c_str(), mode);
    };
    std::string directory;  // the object directory made by the last case that made one
    struct Case {
        const char* what;
        std::function<std::string()> make;  // makes the fault; the path the message names
        const char* says;
        const char* fix;
    };
    const Case cases[] = {
        {"record is a symbolic link",
         [&] {
             tsctest::write_file(host.at("other-record"), valid);
             symlink(host.at("other-record").c_str(), record.c_str());
             return record;
         },
         "symbolic link", "rm "},
        {"record is a directory",
         [&] {
             mkdir(record.c_str(), 0770);
             return record;
         },
         "a directory", "rm "},
        {"record of another user and group",
         [&] {
             write_record(valid, kMember, kOtherGroup, 0640);
             return record;
         },
         "neither this user nor", "rm "},
        {"record open to other users",
         [&] {
             write_record(valid, kMember, kGroup, 0666);
             return record;
         },
         "open to other users", "chmod 0660"},
        {"record names no directory",
         [&] {
             write_record("/tmp\n", 0, kGroup, 0660);
             return record;
         },
         "does not name", "rm "},
        {"directory of the group open to others",
         [&] {
             std::unique_ptr<NamedMapping> first;
             EXPECT_EQ(NamedMapping::Create("Global\\FIRST", 8, first), ERROR_SUCCESS);
             first.reset();
             directory = host::KernelObjectDirectory();
             chown(directory.c_str(), kMember, kGroup);
             chmod(directory.c_str(), 02777);
             return directory;
         },
         "open to other users", "chmod 2770"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        std::unique_ptr<NamedMapping> m;
        EXPECT_EQ(NamedMapping::Create("Global\\X", 8, m), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        const std::string problem = host::KernelObjectProblem();
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.fix), std::string::npos) << problem;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"host", "hold", "Global\\X"},
              std::vector<std::string>{"lock-info"}}) {
            auto r = tsctest::run_tessel(args);
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_EQ(r.err, "tessel: " + problem + "\n") << args[0];
        }
        std::filesystem::remove_all(record);
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }
}

// A wait looks at the name of the mutex it takes once per NamedMutex::kNameCheckMs (taking a
// mutex makes no system call): waits after that time has passed (by the coarse clock, whose
// tick may be as long as 10 ms) look.
void PastNameCheck() { usleep(static_cast<useconds_t>(NamedMutex::kNameCheckMs + 15) * 1000); }

// The clean-up of a user's IPC objects at logout removes the files of a mutex while processes
// hold it. A wait that takes such a mutex after the next look at its name notices and moves to
// the mutex that now stands for the name (making it when there is none), so the processes that
// take it agree again.
TEST_F(KernelObjects, AMutexWhoseNameWasRemovedMovesToTheCurrentOne) {
    for (bool whole_directory : {false, true}) {
        SCOPED_TRACE(whole_directory ? "directory removed" : "file removed");
        const std::string name = "Global\\REMOVED_AT_LOGOUT";
        std::unique_ptr<NamedMutex> mine;
        ASSERT_EQ(NamedMutex::Create(name, mine), ERROR_SUCCESS);
        // Held by this thread while the name goes: taken again without moving.
        ASSERT_EQ(mine->Wait(0), WAIT_OBJECT_0);
        const std::string file = host::KernelObjectPath(name);
        if (whole_directory) {
            std::filesystem::remove_all(host::KernelObjectDirectory());
        } else {
            ASSERT_EQ(unlink(file.c_str()), 0);
        }
        EXPECT_EQ(mine->Wait(0), WAIT_OBJECT_0);
        EXPECT_TRUE(mine->Release());
        EXPECT_TRUE(mine->Release());

        // Another process makes a new mutex under the name and holds it: this handle's next
        // wait moves to it and finds it taken.
        ForkedHolder other([&] {
            std::unique_ptr<NamedMutex> theirs;
            bool existed = true;
            return NamedMutex::Create(name, theirs, &existed) == ERROR_SUCCESS && !existed &&
                   theirs->Wait(0) == WAIT_OBJECT_0 && (theirs.release(), true);
        });
        ASSERT_TRUE(other.ready());
        PastNameCheck();
        EXPECT_EQ(mine->Wait(0), WAIT_TIMEOUT);
        EXPECT_EQ(mine->Wait(50), WAIT_TIMEOUT);
        other.Kill();
        EXPECT_EQ(mine->Wait(), WAIT_ABANDONED);
        EXPECT_TRUE(mine->Release());

        // Nobody made a new one: the wait makes it, and it is the one others find.
        const std::string current = host::KernelObjectPath(name);
        ASSERT_EQ(unlink(current.c_str()), 0);
        PastNameCheck();
        ASSERT_EQ(mine->Wait(), WAIT_OBJECT_0);
        EXPECT_TRUE(tsctest::file_exists(host::KernelObjectPath(name)));
        ForkedHolder tries([&] {
            std::unique_ptr<NamedMutex> theirs;
            return NamedMutex::Open(name, theirs) == ERROR_SUCCESS &&
                   theirs->Wait(0) == WAIT_TIMEOUT;
        });
        EXPECT_TRUE(tries.ready());
        EXPECT_TRUE(mine->Release());
    }
}

// The object directory of a host root that is gone (or is another directory now) is removed
// by the next use of the library on the machine, unless a process still holds an object in it.
TEST_F(KernelObjects, TheDirectoryOfAGoneHostRootIsSweptWhenNothingInItIsHeld) {
    // Runs `tessel host hold` on a new host root until it has made its object, then ends it:
    // a use of the library; the host root's object directory.
    auto use = [](const std::string& root, bool keep, std::unique_ptr<tsctest::Child>* holder) {
        setenv("TSC_HOST_ROOT", root.c_str(), 1);
        auto child = std::make_unique<tsctest::Child>(
            std::vector<std::string>{TESSEL_BIN, "host", "hold", "Global\\SWEEP"});
        std::string line;
        EXPECT_TRUE(child->read_line(line)) << root;
        std::string dir = tsctest::kernel_object_directory(root);
        if (keep) {
            *holder = std::move(child);
        } else {
            child->close_stdin();
            EXPECT_EQ(child->wait(), 0);
        }
        return dir;
    };
    const std::string saved = host.path();
    auto new_root = [&](const std::string& name) {
        std::string path = host.at(name);
        std::filesystem::create_directory(path);
        return path;
    };
    struct Case {
        const char* what;
        bool recreate;  // the path comes back as another directory
        bool held;      // a process still holds an object in it
    };
    int n = 0;
    for (const Case& c :
         {Case{"host root removed", false, false}, Case{"host root replaced", true, false},
          Case{"object still held", false, true}}) {
        SCOPED_TRACE(c.what);
        const std::string gone = new_root("gone" + std::to_string(n));
        std::unique_ptr<tsctest::Child> holder;
        const std::string dir = use(gone, c.held, &holder);
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(std::filesystem::is_directory(dir));
        std::filesystem::remove_all(gone);
        if (c.recreate) std::filesystem::create_directory(gone);
        use(new_root("next" + std::to_string(n++)), false, nullptr);
        EXPECT_EQ(std::filesystem::exists(dir), c.held) << dir;
        if (c.held) {
            holder->kill_and_wait(SIGKILL);
            use(new_root("after" + std::to_string(n)), false, nullptr);
            EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
        }
    }
    // The live host roots' directories stay.
    EXPECT_TRUE(std::filesystem::exists(tsctest::kernel_object_directory(host.at("next0"))));
    for (const auto& entry : std::filesystem::directory_iterator(host.path())) {
        tsctest::remove_kernel_objects(entry.path().string());
    }
    setenv("TSC_HOST_ROOT", saved.c_str(), 1);
}

TEST_F(KernelObjects, MissingHostRootIsNoObject) {
    setenv("TSC_HOST_ROOT", host.at("nowhere").c_str(), 1);
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(NamedMutex::Open("Global\\M", m), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(NamedMutex::Create("Global\\M", m), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
