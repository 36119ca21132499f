// What the DOM does with documents that would cost too much: saves add no whitespace, so a
// document saved twice is byte-identical whatever its depth; documents beyond the size or
// depth limit and files that are not regular files are refused, at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/dom.h"
#include "support/host_root.h"

namespace {

using namespace host::dom;

class XmlLimits : public tsctest::HostTest {
  protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // Loads a host path; the load's result flag (the HRESULT must be S_OK or S_FALSE).
    static bool LoadFile(const std::string& path, std::string* error = nullptr) {
        Document doc;
        EXPECT_EQ(CreateDocument(doc), S_OK);
        bool ok = false;
        HRESULT hr = doc.load(path, &ok);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
        if (error != nullptr) *error = doc.parseError();
        return ok;
    }

    // Runs `body` in a child process and waits for it with a generous limit: false when the
    // child did not finish in time (it is killed then) or did not exit with 0.
    static bool FinishesInTime(const std::function<bool()>& body) {
        pid_t pid = fork();
        if (pid == 0) _exit(body() ? 0 : 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static std::string Nested(int depth) {
        std::string xml;
        for (int i = 0; i < depth; ++i) xml += "<e a=\"" + std::to_string(i) + "\">";
        xml += "text";
        for (int i = 0; i < depth; ++i) xml += "</e>";
        return xml;
    }
};

TEST_F(XmlLimits, SavingTwiceGivesTheSameBytesAndAddsNoWhitespace) {
    const std::string path = host.at("doc.xml");
    // Indented input with mixed content and a deep branch (the depth that is still allowed).
    const std::string deep = Nested(kMaxDocumentDepth - 1);
    tsctest::write_file(path,
                        "<?xml version=\"1.0\"?>\n<r>\n\t<a x=\"1\">\n\t\t<b/>\n\t</a>\n"
                        "\t<m>one<i>two</i> three</m>\n" +
                            deep + "\n</r>\n");
    Document doc;
    ASSERT_EQ(CreateDocument(doc), S_OK);
    bool ok = false;
    ASSERT_EQ(doc.load(path, &ok), S_OK) << doc.parseError();
    ASSERT_TRUE(ok);
    ASSERT_EQ(doc.save(path), S_OK);
    const std::string first = tsctest::read_file(path);
    EXPECT_EQ(first, "<?xml version=\"1.0\"?>\n<r><a x=\"1\"><b/></a><m>one<i>two</i> three</m>" +
                         deep + "</r>\n");
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(doc.load(path, &ok), S_OK);
        ASSERT_TRUE(ok);
        ASSERT_EQ(doc.save(path), S_OK);
        EXPECT_EQ(tsctest::read_file(path), first) << "round " << round;
    }
}

TEST_F(XmlLimits, DeeperThanTheLimitIsRefused) {
    struct Case {
        int depth;
        bool loads;
    };
    for (const Case& c :
         {Case{kMaxDocumentDepth, true}, Case{kMaxDocumentDepth + 1, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        const std::string xml = Nested(c.depth);
        Document doc;
        ASSERT_EQ(CreateDocument(doc), S_OK);
        bool ok = !c.loads;
        EXPECT_EQ(doc.loadXML(xml, &ok), c.loads ? S_OK : S_FALSE);
        EXPECT_EQ(ok, c.loads);
        const std::string path = host.at("deep.xml");
        tsctest::write_file(path, xml);
        std::string error;
        EXPECT_EQ(LoadFile(path, &error), c.loads);
        if (!c.loads) {
            EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error;
            Node root;
            EXPECT_EQ(doc.documentElement(root), S_FALSE);  // nothing of it is kept
        }
    }
}

TEST_F(XmlLimits, LargerThanTheLimitIsRefusedWithoutReadingIt) {
    const std::string path = host.at("big.xml");
    // A sparse file one byte beyond the default limit: refused on its size, at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDefaultMaxDocumentSize) + 1), 0);
    ::close(fd);
    ASSERT_EQ(MaxDocumentSize(), kDefaultMaxDocumentSize);
    EXPECT_TRUE(FinishesInTime([&] {
        std::string error;
        return !LoadFile(path, &error) && error.find("larger than the limit") != std::string::npos;
    }));
    Document doc;
    ASSERT_EQ(CreateDocument(doc), S_OK);
    bool ok = true;
    EXPECT_EQ(doc.loadXML(std::string(kDefaultMaxDocumentSize + 1, ' '), &ok), S_FALSE);
    EXPECT_FALSE(ok);
    EXPECT_NE(doc.parseError().find("larger than the limit"), std::string::npos);
}

TEST_F(XmlLimits, OnlyRegularFilesAreRead) {
    const std::string fifo = host.at("fifo.xml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string regular = host.at("regular.xml");
    tsctest::write_file(regular, "<r/>");
    const std::string dir = host.at("dir.xml");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string target;  // what the link names; the path itself when empty
        bool loads;
    };
    const Case cases[] = {
        {"fifo.xml", "", false},          {"zero.xml", "/dev/zero", false},
        {"null.xml", "/dev/null", false}, {"tofifo.xml", fifo, false},
        {"dir.xml", "", false},           {"toregular.xml", regular, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = host.at(c.name);
        if (!c.target.empty()) {
            ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
        }
        // A FIFO without a writer, or an endless device, would keep a reader forever.
        EXPECT_TRUE(FinishesInTime([&] { return LoadFile(path) == c.loads; }));
    }
}

}  // namespace
