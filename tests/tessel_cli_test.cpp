// The `tessel` command as administrators and scripts meet it: what goes to which stream, the
// exit codes, JSON that parses, messages that name the object and the fix (a missing host
// root, a permission problem as a second user), the dispatcher's usage and help.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel_objects.h"
#include "support/host_root.h"

namespace {

using nlohmann::json;
using tsctest::HostTest;
using tsctest::run_program;
using tsctest::run_tessel;
using tsctest::RunResult;

using Words = std::vector<std::string>;

std::string Join(const Words& words) {
    std::string line;
    for (const auto& w : words) line += w + " ";
    return line;
}

// Sets TSC_HOST_ROOT for the life of the object.
class RootVariable {
  public:
    explicit RootVariable(const std::string& root) {
        const char* old = ::getenv("TSC_HOST_ROOT");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TSC_HOST_ROOT", root.c_str(), 1);
    }
    ~RootVariable() {
        if (had_)
            ::setenv("TSC_HOST_ROOT", old_.c_str(), 1);
        else
            ::unsetenv("TSC_HOST_ROOT");
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Every command that works on a host root says that there is none, and how to make one,
// instead of a library code; under --json the same error is one JSON object on stderr.
TEST_F(HostTest, MissingOrUninitialisedHostRoot) {
    const std::string missing = host.at("nowhere");
    const std::string fix = "; create one with `tessel host init`\n";
    struct Case {
        Words args;
        std::string root;
        std::string err;
    };
    const std::string no_root = "tessel: no host root at " + missing + fix;
    const std::string no_registry =
        "tessel: no host root at " + host.path() + " (no registry.reg)" + fix;
    const std::vector<Case> cases = {
        {{"profile", "list"}, missing, no_root},
        {{"profile", "show"}, missing, no_root},
        {{"profile", "rename", "A", "B"}, missing, no_root},
        {{"cluster", "disk"}, missing, no_root},
        {{"cluster", "active"}, missing, no_root},
        {{"lock-info"}, missing, no_root},
        {{"service", "status"}, missing, no_root},
        {{"ipc", "ls"}, missing, no_root},
        {{"snapshot", "list"}, missing, no_root},
        {{"env", "TSL_DATA_ROOT"}, missing, no_root},
        {{"host", "reg", "query", "HKLM\\SOFTWARE"}, missing, no_root},
        {{"profile", "list"}, host.path(), no_registry},
        {{"profile", "show"}, host.path(), no_registry},
        {{"cluster", "disk"}, host.path(), no_registry},
        {{"cluster", "active"}, host.path(), no_registry},
        {{"service", "status"}, host.path(), no_registry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args) + "on " + c.root);
        RootVariable root(c.root);
        RunResult r = run_tessel(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);

        Words with_json = c.args;
        with_json.push_back("--json");
        r = run_tessel(with_json);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const json j = json::parse(r.err, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.err;
        EXPECT_EQ(j["error"], c.err.substr(8, c.err.size() - 9));  // without "tessel: " and "\n"
        EXPECT_EQ(j["exit_status"], 1);
    }
    EXPECT_FALSE(tsctest::file_exists(missing));
    // Bad arguments are still usage errors, host root or not.
    RootVariable root(missing);
    EXPECT_EQ(run_tessel({"profile", "list", "extra"}).status, 2);
    EXPECT_EQ(run_tessel({"cluster", "start", "/some/linux/path"}).status, 2);
}

TEST(TesselDispatch, UsageHelpAndVersion) {
    struct Case {
        Words args;
        int status;
        std::string out;  // regular expression for all of stdout
        std::string err;  // regular expression for all of stderr
    };
    const std::vector<Case> cases = {
        {{}, 2, "", "usage: tessel COMMAND \\[ARGS...\\]; `tessel help` lists the commands\n"},
        {{"frobnicate"},
         2,
         "",
         "tessel: unknown command 'frobnicate'\nusage: tessel COMMAND \\[ARGS...\\]; `tessel "
         "help` lists the commands\n"},
        {{"help"}, 0, "usage: tessel COMMAND[^]*\n  profile +list, show[^]*Exit status:[^]*", ""},
        {{"--help"}, 0, "usage: tessel COMMAND[^]*", ""},
        {{"help", "profile"}, 0, "usage: tessel profile list \\[--json\\]\n[^]*", ""},
        {{"help", "env"}, 0, "usage: tessel env [^]*percent signs dropped[^]*", ""},
        {{"profile", "--help"}, 0, "usage: tessel profile list[^]*", ""},
        {{"help", "frobnicate"}, 2, "", "tessel: unknown command 'frobnicate'\n[^]*"},
        {{"--version"},
         0,
         "tessel [0-9]+\\.[0-9]+\\.[0-9]+\nlibtsc [0-9]+\\.[0-9]+\\.[0-9]+\n",
         ""},
        {{"--version", "--json"},
         0,
         "\\{\n  \"tessel\": \"[0-9.]+\",\n  \"libtsc\": \"[0-9.]+\"\n\\}\n",
         ""},
        {{"profile", "frob"}, 2, "", "tessel profile: unknown action 'frob'\nusage: [^]*"},
        {{"error", "x"}, 2, "", "tessel error: not a status code: 'x'\nusage: [^]*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        RunResult r = run_tessel(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }
    // A usage error under --json: one object with the usage text.
    RunResult r = run_tessel({"profile", "frob", "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const json j = json::parse(r.err, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.err;
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(j["error"], "tessel profile: unknown action 'frob'");
    EXPECT_NE(j["usage"].get<std::string>().find("tessel profile list"), std::string::npos);
    // A mistyped option is named with the one it resembles; the forms of the action alone.
    r = run_tessel({"host", "init", "--grop", "g", "--json"});
    EXPECT_EQ(r.status, 2);
    const json k = json::parse(r.err, nullptr, false);
    ASSERT_FALSE(k.is_discarded()) << r.err;
    EXPECT_EQ(k["hint"], "did you mean --group?");
    EXPECT_EQ(k["forms"], json::array({"tessel host init [--group NAME] [--version V] [--force]"}));
}

class TesselCli : public HostTest {
  protected:
    void SetUp() override {
        for (const char* v : {"SystemDrive", "HOMEDRIVE", "ProgramData", "ORBIS_GROUP_FOLDER_NAME"})
            ::unsetenv(v);
        RunResult r = run_tessel({"host", "init"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // an action prints nothing on success
        EXPECT_EQ(r.err, "");
    }
};

// Every command that reads or lists prints one JSON document under --json, and nothing on
// standard error when it succeeds.
TEST_F(TesselCli, JsonForEveryCommandThatReadsOrLists) {
    struct Case {
        Words args;
        int status;
        std::function<bool(const json&)> check;
    };
    const std::vector<Case> cases = {
        {{"profile", "list"},
         0,
         [](const json& j) {
             return j.is_array() && j.size() == 1 && j[0]["Name"] == "TSLProfile1" &&
                    j[0]["Active"] == true;
         }},
        {{"profile", "show"}, 0, [](const json& j) { return j["Name"] == "TSLProfile1"; }},
        {{"env", "TSL_DATA_ROOT", "TESSEL_VERSION"},
         0,
         [](const json& j) {
             return j == json{{"TSL_DATA_ROOT", "C:\\ProgramData\\Norvane\\Tessel"},
                              {"TESSEL_VERSION", "17.0"}};
         }},
        {{"env", "dump"},
         0,
         [](const json& j) {
             return j["table"] == "client" && j["entries"]["TESSEL_VERSION"] == "17.0";
         }},
        {{"env"}, 0, [](const json& j) { return j["table"] == "server"; }},
        {{"env", "expand", "%TESSEL_VERSION%/x"},
         0,
         [](const json& j) {
             return j == json{{"text", "17.0/x"}};
         }},
        {{"service", "status"},
         3,
         [](const json& j) {
             return j["service"] == "OrbTskSrvgroup200" && j["state"] == "stopped";
         }},
        {{"snapshot", "list"}, 0, [](const json& j) { return j["entries"] == json::array(); }},
        {{"cluster", "disk"},
         0,
         [](const json& j) {
             return j == json{{"disk", nullptr}};
         }},
        {{"cluster", "active"},
         0,
         [](const json& j) {
             return j == json{{"active", false}};
         }},
        {{"lock-info"},
         0,
         [](const json& j) {
             return j == json{{"held", false}};
         }},
        {{"host", "reg", "query", "HKLM\\SOFTWARE\\Norvane\\Tessel", "Version"},
         0,
         [](const json& j) {
             return j["key"] == "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tessel" &&
                    j["values"] ==
                        json::array({{{"name", "Version"}, {"type", "sz"}, {"data", "17.0"}}});
         }},
        {{"host", "reg", "export", "HKLM\\SOFTWARE\\Norvane\\Tessel\\17.0\\group200"},
         0,
         [](const json& j) {
             // Values come in the order they were set.
             const json audit = {
                 {"name", "AUDIT_TRAIL_GENERATION"}, {"type", "dword"}, {"data", 0}};
             return j.is_array() && j[0]["values"].size() > 3 &&
                    std::find(j[0]["values"].begin(), j[0]["values"].end(), audit) !=
                        j[0]["values"].end();
         }},
        {{"error", "-2000"},
         0,
         [](const json& j) {
             return j == json{{"code", -2000}, {"message", "Invalid input parameter pointers."}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        Words args = c.args;
        args.push_back("--json");
        RunResult r = run_tessel(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        const json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_TRUE(c.check(j)) << j.dump(2);
    }
    // The IPC table without a server: the error as JSON, nothing on stdout.
    RunResult r = run_tessel({"ipc", "ls", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(json::parse(r.err)["error"], "no IPC server runs on this host root");
}

// The environment table falls back to the installation's layout when the active profile's
// directories cannot be made: the value still comes, with a warning on stderr.
TEST_F(TesselCli, EnvWarnsWhenItFallsBack) {
    // A file where the profile needs its historian directory.
    tsctest::write_file(host.at("drives/c/ProgramData/Norvane/Tessel/tsc"), "in the way");
    RunResult r = run_tessel({"env", "TESSEL_VERSION"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "17.0\n");
    EXPECT_NE(r.err.find("tessel env: warning: the directories of the active profile "
                         "'TSLProfile1' cannot be created: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the values follow the installation's layout instead\n"),
              std::string::npos)
        << r.err;
    ::unlink(host.at("drives/c/ProgramData/Norvane/Tessel/tsc").c_str());
    r = run_tessel({"env", "TESSEL_VERSION"});
    EXPECT_EQ(r.err, "");
}

// As a user outside the host root's group: the problem is named as a permission problem on
// the path, not as a missing server or a bare error number.
TEST_F(TesselCli, PermissionProblemsAreNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as a second user";
    if (run_program({"setpriv", "--version"}).status != 0) GTEST_SKIP() << "no setpriv";
    ASSERT_EQ(::chmod(host.path().c_str(), 0755), 0);
    ASSERT_EQ(run_tessel({"profile", "list"}).status, 0);
    tsctest::Child server({TESSEL_BIN, "ipcd"});
    std::string line;
    ASSERT_TRUE(server.read_line(line, 30000));
    ASSERT_EQ(run_tessel({"service", "status"}).status, 3);  // makes the service records
    const Words as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             TESSEL_BIN};
    struct Case {
        Words args;
        std::string err;
    };
    // Each names the access it needs and the group that has it.
    auto needs = [](const std::string& path, const char* access) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        const struct group* g = ::getgrgid(st.st_gid);
        return path + " (" + access + " access needed: members of its group '" +
               (g != nullptr ? g->gr_name : std::to_string(st.st_gid)) + "' have it)";
    };
    const std::string objects = host::KernelObjectDirectory();
    const std::vector<Case> cases = {
        {{"service", "status"},
         "tessel: OrbTskSrvgroup200: permission denied on " +
             needs(host.at("run"), "read and write") + "\n"},
        // The record that names where the kernel objects live, readable by the group only.
        {{"ipc", "ls"}, "tessel: permission denied on " + host::KernelObjectRecord() + ", "},
        {{"lock-info"}, "tessel: permission denied on " + host::KernelObjectRecord() + ", "},
        // Reading profiles takes the profile lock, a kernel object of the group.
        {{"profile", "list"}, "tessel: permission denied on " + host::KernelObjectRecord() + ", "},
        {{"profile", "show", "TSLProfile1"},
         "tessel: permission denied on " + host::KernelObjectRecord() + ", "},
    };
    // A registry kept from other users is the first thing such a user meets.
    const std::string registry = host.at("registry.reg");
    ASSERT_EQ(::chmod(registry.c_str(), 0640), 0);
    Words argv = as_nobody;
    argv.insert(argv.end(), {"profile", "list"});
    RunResult denied = run_program(argv);
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.out, "");
    EXPECT_EQ(denied.err, "tessel: permission denied on " + registry + "\n");
    // With the registry readable, the problem is named further on.
    ASSERT_EQ(::chmod(registry.c_str(), 0644), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.args));
        argv = as_nobody;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("(error"), std::string::npos) << r.err;
    }
    server.kill_and_wait(SIGTERM);
}

// A detached IPC server keeps none of its caller's descriptors (a pipe it held would never
// see its end) and logs to the file it is given.
TEST_F(TesselCli, DaemonClosesInheritedDescriptorsAndLogsToItsFile) {
    const std::string log = host.at("ipcd.log");
    // Descriptor 7 is the pipe to `cat`: the shell line ends only when every holder closed it.
    RunResult r =
        run_program({"timeout", "120", "sh", "-c",
                     std::string(TESSEL_BIN) + " ipcd --daemon --log-file " + log + " 7>&1 | cat"});
    EXPECT_EQ(r.status, 0) << "124: the server kept the pipe open; " << r.err;
    EXPECT_EQ(r.out, "ready\n");
    r = run_tessel({"ipcd", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = tsctest::read_file(log);
    EXPECT_NE(text.find("ipcd: info: serving " + host.path()), std::string::npos) << text;
    EXPECT_NE(text.find("ipcd: info: stopped"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A log file that is a symbolic link is refused before anything starts.
    ASSERT_EQ(::symlink(log.c_str(), (log + ".link").c_str()), 0);
    r = run_tessel({"ipcd", "--daemon", "--log-file", log + ".link"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(run_tessel({"ipcd", "status"}).status, 3);
}

// The man page names every command, every action and every option that `tessel help` shows.
TEST(TesselDocs, ManPageCoversEveryCommandAndOption) {
    const std::string page = tsctest::read_file(TSC_SOURCE_DIR "/packaging/man/tessel.1.scd");
    ASSERT_FALSE(page.empty());
    std::string text;  // the page without its markup
    for (char c : page)
        if (c != '*' && c != '_') text += c;
    RunResult help = run_tessel({"help"});
    ASSERT_EQ(help.status, 0);
    std::istringstream lines(help.out.substr(help.out.find("commands:\n") + 10));
    int commands = 0;
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        ++commands;
        SCOPED_TRACE(command);
        const RunResult usage = run_tessel({"help", command});
        ASSERT_EQ(usage.status, 0);
        std::istringstream forms(usage.out);
        for (std::string form; std::getline(forms, form);) {
            const size_t at = form.find("tessel " + command);
            if (at == std::string::npos) continue;
            std::istringstream w(form.substr(at + 7 + command.size()));
            std::string action;
            // "tessel host reg set": every lower-case word before the arguments.
            std::string phrase = command;
            while (w >> action && !action.empty() &&
                   std::islower(static_cast<unsigned char>(action[0])) &&
                   action.find_first_of("|[") == std::string::npos)
                phrase += " " + action;
            EXPECT_NE(text.find(phrase), std::string::npos)
                << "'" << phrase << "' is not in the man page";
        }
        for (size_t o = usage.out.find("--"); o != std::string::npos;
             o = usage.out.find("--", o + 2)) {
            size_t end = o + 2;
            while (
                end < usage.out.size() &&
                (std::isalnum(static_cast<unsigned char>(usage.out[end])) || usage.out[end] == '-'))
                ++end;
            if (end == o + 2) continue;
            const std::string option = usage.out.substr(o, end - o);
            EXPECT_NE(text.find(option), std::string::npos) << option << " is not in the man page";
        }
    }
    EXPECT_GE(commands, 10);
}

}  // namespace
