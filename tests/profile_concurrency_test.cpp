// Several processes on one profiles document: concurrent stores while others read and list,
// and a process killed while it holds the profile lock in the middle of a store.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "support/profile_host.h"
#include "support/profile_records.h"

namespace tsctest {
namespace {

// A forked child running `body`; its exit status is the body's result. The child reports
// progress with Say(), one line each, which the parent reads with ReadLine().
class Forked {
  public:
    explicit Forked(const std::function<int(int)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::_exit(body(fds[1]));
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~Forked() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    static void Say(int fd, const std::string& line) {
        std::string text = line + "\n";
        ssize_t n = ::write(fd, text.data(), text.size());
        (void)n;
    }
    bool ReadLine(std::string& line, int timeout_ms = 60000) {
        line.clear();
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            char chunk[256];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status, or 128 + signal.
    int Wait() {
        if (status_ >= 0) return status_;
        int st = 0;
        if (::waitpid(pid_, &st, 0) != pid_) return status_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    void Kill() { ::kill(pid_, SIGKILL); }
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string buffer_;
};

std::string Name(const std::string& prefix, int i, int k) {
    return prefix + std::to_string(i) + "_" + std::to_string(k);
}

class ProfileConcurrencyTest : public ProfileHost {
  protected:
    // The names in the document as GetListOfTSLProfiles reports them.
    std::set<std::string> Listed() {
        TSLProfileList list{};
        EXPECT_EQ(GetListOfTSLProfiles(&list), 0);
        std::set<std::string> names;
        for (int32_t i = 0; i < list.Count; ++i) names.insert(list.Entries[i].Name);
        FreeListOfTSLProfiles(&list);
        return names;
    }
};

TEST_F(ProfileConcurrencyTest, FourWritersAndTwoReadersLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kStores = 50;
    const std::string stop = host.at("stop");
    std::vector<std::unique_ptr<Forked>> writers, readers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(std::make_unique<Forked>([i](int) {
            ProfileRecord r;
            for (int k = 0; k < kStores; ++k) {
                FillProfile(r.get(), Name("W", i, k), "C:\\Data\\" + Name("W", i, k), 1);
                if (SetTSLProfile(r.get()) != 0) return 10;
            }
            return 0;
        }));
    }
    // Readers: the list never fails and never shrinks, and the file is always a whole
    // document, also when read without the lock.
    for (int j = 0; j < 2; ++j) {
        readers.push_back(std::make_unique<Forked>([&stop, this](int out) {
            long last = 0;
            int rounds = 0;
            for (bool more = true; more; ++rounds) {
                more = !file_exists(stop);
                TSLProfileList list{};
                if (GetListOfTSLProfiles(&list) != 0) return 20;
                if (list.Count < last) return 21;
                last = list.Count;
                FreeListOfTSLProfiles(&list);
                host::dom::Document doc;
                bool loaded = false;
                if (host::dom::CreateDocument(doc) != S_OK) return 22;
                doc.load(kDocPath, &loaded);
                if (!loaded) return 23;
                ::usleep(10000);  // leave the writers room
            }
            Forked::Say(out, std::to_string(rounds));
            return 0;
        }));
    }
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(writers[i]->Wait(), 0) << "writer " << i;
    write_file(stop, "");
    for (auto& r : readers) {
        std::string rounds;
        EXPECT_TRUE(r->ReadLine(rounds));
        EXPECT_EQ(r->Wait(), 0);
    }

    const std::set<std::string> names = Listed();
    for (int i = 0; i < kWriters; ++i)
        for (int k = 0; k < kStores; ++k)
            EXPECT_EQ(names.count(Name("W", i, k)), 1u) << Name("W", i, k);
    EXPECT_GE(names.size(), static_cast<size_t>(kWriters * kStores));
    EXPECT_EQ(Count(LoadDoc(), "//KestrelSystemProfile"), static_cast<long>(names.size()));
}

TEST_F(ProfileConcurrencyTest, AWriterKilledWhileHoldingTheLockLeavesALoadableDocument) {
    // The holder record, so that the dead holder's entry can be seen.
    ASSERT_EQ(CreateTSLProfileSharedMemory(), 0);
    std::set<std::string> stored;
    for (int round = 0; round < 3; ++round) {
        // The child takes the lock once around a stream of stores, so it holds the lock from
        // the first line on, whatever step of a store the kill meets.
        Forked writer([round](int out) {
            tsl::LockTSLProfile(tsl::kHolderSetTSLProfile);
            Forked::Say(out, "locked");
            ProfileRecord r;
            for (int k = 0;; ++k) {
                FillProfile(r.get(), Name("K", round, k), "C:\\Data\\" + Name("K", round, k), 1);
                if (SetTSLProfile(r.get()) != 0) return 10;
                Forked::Say(out, Name("K", round, k));
            }
        });
        std::string line;
        ASSERT_TRUE(writer.ReadLine(line));
        ASSERT_EQ(line, "locked");
        for (int n = 0; n <= round; ++n) {
            ASSERT_TRUE(writer.ReadLine(line));
            stored.insert(line);
        }
        writer.Kill();
        EXPECT_EQ(writer.Wait(), 128 + SIGKILL);

        uint32_t pid = 0, tid = 0, code = 0, previous = 0;
        EXPECT_EQ(GetTSLProfileLockInfo(&pid, &tid, &code, &previous), 0);
        EXPECT_NE(pid, 0u);  // the dead holder is still on record
        EXPECT_EQ(code == tsl::kHolderSetTSLProfile || previous == tsl::kHolderSetTSLProfile, true);

        // The document is whole, with every store the child finished.
        host::dom::Document doc = LoadDoc();
        for (const std::string& name : stored)
            EXPECT_EQ(Count(doc, "//KestrelSystemProfile[@Name='" + name + "']"), 1) << name;
        // The next operation takes the abandoned lock and proceeds.
        ProfileRecord r;
        FillProfile(r.get(), Name("After", round, 0), "C:\\Data\\" + Name("After", round, 0), 1);
        EXPECT_EQ(SetTSLProfile(r.get()), 0);
        stored.insert(Name("After", round, 0));
        EXPECT_EQ(GetTSLProfileLockInfo(&pid, &tid, &code, &previous), 0);
        EXPECT_EQ(pid, 0u);  // taken over and released again
        EXPECT_EQ(code, 0u);
    }
    const std::set<std::string> names = Listed();
    for (const std::string& name : stored) EXPECT_EQ(names.count(name), 1u) << name;
}

// What writers killed in the middle of a save leave beside the document (their temporary
// files) goes with the next store: a real writer killed while it writes, and planted files of
// a dead process. Files of live processes, a file written a moment ago, other names and what
// a link names stay.
TEST_F(ProfileConcurrencyTest, TemporaryFilesOfDeadWritersGoWithTheNextStore) {
    const std::string dir = DocFile().substr(0, DocFile().rfind('/'));
    auto temps = [&] {
        std::set<std::string> out;
        RunResult r = run_program({"ls", "-A", dir});
        size_t pos = 0;
        while (pos < r.out.size()) {
            size_t nl = r.out.find('\n', pos);
            if (nl == std::string::npos) nl = r.out.size();
            std::string n = r.out.substr(pos, nl - pos);
            if (n.rfind(".TSLProfiles.xml.", 0) == 0) out.insert(n);
            pos = nl + 1;
        }
        return out;
    };
    auto backdate = [](const std::string& path) {
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    ProfileRecord seed;
    FillProfile(seed.get(), "Seed", "C:\\Data\\Seed", 1);
    ASSERT_EQ(SetTSLProfile(seed.get()), 0);
    // A writer killed while it writes its temporary file (its own process number in the name,
    // as a store names it).
    Forked writer([&dir](int out) {
        const std::string name = dir + "/.TSLProfiles.xml." + std::to_string(::getpid()) + ".0.tmp";
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return 1;
        Forked::Say(out, "writing");
        for (;;) {
            if (::write(fd, "<KestrelSystemProfile/>", 23) < 0) return 2;
            ::usleep(1000);
        }
    });
    std::string line;
    ASSERT_TRUE(writer.ReadLine(line));
    ASSERT_EQ(line, "writing");
    writer.Kill();
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
    const std::set<std::string> left = temps();
    ASSERT_EQ(left.size(), 1u);
    // Planted: files of a process that is gone, of one that lives (this one's parent), a
    // dead one's file that was written a moment ago, a link named like a dead one's file,
    // and names that only look alike.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = ".TSLProfiles.xml." + std::to_string(gone) + ".";
    const std::string alive = ".TSLProfiles.xml." + std::to_string(::getppid()) + ".0.tmp";
    const std::string outside = host.at("outside.txt");
    write_file(outside, "keep me");
    for (const char* n : {"0.tmp", "17.tmp"}) write_file(dir + "/" + dead + n, "partial");
    write_file(dir + "/" + alive, "partial");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/" + dead + "3.tmp").c_str()), 0);
    const std::string others[] = {dead + "x.tmp", dead + "1.tmp.keep",
                                  ".Other.xml." + std::to_string(gone) + ".0.tmp"};
    for (const std::string& n : others) write_file(dir + "/" + n, "other");
    for (const std::string& n : temps()) backdate(dir + "/" + n);
    for (const std::string& n : others) backdate(dir + "/" + n);
    write_file(dir + "/" + dead + "9.tmp", "just written");

    ProfileRecord r;
    FillProfile(r.get(), "After", "C:\\Data\\After", 1);
    EXPECT_EQ(SetTSLProfile(r.get()), 0);
    const std::set<std::string> now = temps();
    for (const std::string& n : left) EXPECT_EQ(now.count(n), 0u) << n << " of a killed writer";
    EXPECT_EQ(now.count(dead + "0.tmp"), 0u);
    EXPECT_EQ(now.count(dead + "17.tmp"), 0u);
    EXPECT_EQ(now.count(dead + "3.tmp"), 0u);  // the link itself
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_EQ(now.count(alive), 1u);
    EXPECT_EQ(now.count(dead + "9.tmp"), 1u);  // too recent to tell
    EXPECT_TRUE(file_exists(dir + "/" + others[0]));
    EXPECT_TRUE(file_exists(dir + "/" + others[1]));
    EXPECT_TRUE(file_exists(dir + "/" + others[2]));
    EXPECT_EQ(Listed().count("After"), 1u);
}

}  // namespace
}  // namespace tsctest
