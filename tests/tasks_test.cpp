// Registered tasks: the registry reader with its defaults and required values, the ordered
// list, the TSLTask element form and its round trip, the clock task's snapshot argument and
// the prime-task affinity queries.
#include "profile/core/tasks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "profile/core/frame.h"
#include "profile/core/profile_dom.h"
#include "profile/core/record_fields.h"
#include "support/host_root.h"
#include "support/registry_values.h"
#include "tsc_profile.h"

namespace {

using tsl::Document;
using tsl::Node;
using tsl::NodeList;

// The group's key under installation version 17.0. kTasksKey holds one subkey per registered task,
// named after the task, and each task's values sit directly in that subkey.
const std::string kGroupKey = "SOFTWARE\\Norvane\\Tessel\\17.0\\group200";
const std::string kTasksKey = kGroupKey + "\\RegisteredTasks";

using tsctest::DeleteValue;
using tsctest::SetDword;
using tsctest::SetSz;

// The installation's version and group, as an installer registers them.
void Installation() {
    // The version and group written here match kGroupKey and the arguments the tests pass to
    // GetOneTaskFromReg, so the readers land on the keys the helpers below fill.
    SetSz("SOFTWARE\\Norvane\\Tessel", "Version", "17.0");
    SetSz(kGroupKey, "ORBIS_GROUP_NAME", "group200");
}

// A task with only the four required values.
void MinimalTask(const std::string& name, const std::string& order) {
    const std::string key = kTasksKey + "\\" + name;
    // The literal "\\EXE" names a value called \EXE. The backslash is part of the value's name,
    // not a step into a subkey.
    SetSz(key, "\\EXE", "C:\\bin\\" + name + ".exe");
    SetSz(key, "external", "FALSE");
    SetSz(key, "order", order);
    // These four are the values whose absence makes GetOneTaskFromReg fail, each with its own
    // status code, as MissingRequiredValuesFailWithTheirCodes checks.
    SetDword(key, "SkipDuringStartup", 0);
}

// A task with every value set.
void FullTask(const std::string& name) {
    const std::string key = kTasksKey + "\\" + name;
    // MinimalTask runs first, so the later calls overwrite its "external" and SkipDuringStartup
    // values, while order stays "7".
    MinimalTask(name, "7");
    SetSz(key, "\\CWD", "C:\\work");
    SetSz(key, "\\ERR", name + ".ERR");
    SetSz(key, "\\INP", "in.txt");
    SetSz(key, "\\OUT", "custom.out");
    SetSz(key, "\\PAR", "-x 1");
    SetSz(key, "external", "TRUE");
    SetSz(key, "SubSystem", "Core");
    SetDword(key, "AutoRestart", 1);
    // 4000000000 is above INT32_MAX, so reading it back whole shows FirstRestart is kept unsigned.
    SetDword(key, "FirstRestart", 4000000000u);
    SetDword(key, "LastRestart", 5);
    SetDword(key, "RestartInterval", 60);
    SetDword(key, "MaxRetries", 3);
    SetDword(key, "RetryCount", 2);
    SetDword(key, "SkipDuringStartup", 1);
    SetDword(key, "WaitForInitTime", 0x12345);  // low 16 bits kept: 0x2345
    SetDword(key, "ProcessorAffinity", 0xFFFFFFFFu);
    SetDword(key, "ProcessPriority", 3);
}

// The record is filled with 0x5a bytes first, so a field the reader forgets to write shows as
// garbage rather than a lucky zero. Name is set before the call, so a later Name check alone does
// not prove the reader sets it.
TSLTask ReadTask(const std::string& name, TSLProfileStatus expected = 0) {
    TSLTask task;
    std::memset(&task, 0x5a, sizeof task);
    std::snprintf(task.Name, sizeof task.Name, "%s", name.c_str());
    EXPECT_EQ(tsl::GetOneTaskFromReg("17.0", "group200", name.c_str(), &task), expected);
    return task;
}

// Every field, texts up to their terminators.
void ExpectSameTask(const TSLTask& a, const TSLTask& b) {
    // The trace carries the task name, because the round-trip test calls this in a loop over two
    // tasks.
    SCOPED_TRACE(a.Name);
    EXPECT_STREQ(a.Name, b.Name);
    EXPECT_STREQ(a.CurrentDirectory, b.CurrentDirectory);
    EXPECT_STREQ(a.ErrorFile, b.ErrorFile);
    EXPECT_STREQ(a.Executable, b.Executable);
    EXPECT_STREQ(a.InputFile, b.InputFile);
    EXPECT_STREQ(a.OutputFile, b.OutputFile);
    EXPECT_STREQ(a.Parameters, b.Parameters);
    EXPECT_STREQ(a.SubSystem, b.SubSystem);
    EXPECT_STREQ(a.AffinityLabel, b.AffinityLabel);
    EXPECT_STREQ(a.PriorityLabel, b.PriorityLabel);
    EXPECT_EQ(a.FirstRestart, b.FirstRestart);
    EXPECT_EQ(a.LastRestart, b.LastRestart);
    EXPECT_EQ(a.RestartInterval, b.RestartInterval);
    EXPECT_EQ(a.AutoRestart, b.AutoRestart);
    EXPECT_EQ(a.External, b.External);
    EXPECT_EQ(a.MaxRetries, b.MaxRetries);
    EXPECT_EQ(a.RetryCount, b.RetryCount);
    EXPECT_EQ(a.SkipDuringStartup, b.SkipDuringStartup);
    EXPECT_EQ(a.Order, b.Order);
    EXPECT_EQ(a.WaitForInitTime, b.WaitForInitTime);
    EXPECT_EQ(a.ProcessorAffinity, b.ProcessorAffinity);
    EXPECT_EQ(a.ProcessPriority, b.ProcessPriority);
}

// Members are destroyed in reverse order of declaration, so document is released before com goes
// away.
class TasksTest : public tsctest::HostTest {
  protected:
    void SetUp() override { Installation(); }

    // A profiles document with one <TSLTasks> element to write into.
    Node NewTasksElement() {
        // Each call starts the document afresh. The loops depend on this because Reloaded takes
        // only the first TSLTask it finds.
        EXPECT_EQ(tsl::CreateEmptyTSLProfileDoc(document), 0);
        Node root;
        EXPECT_EQ(document.documentElement(root), S_OK);
        Node tasks;
        EXPECT_EQ(document.createElement("TSLTasks", tasks), S_OK);
        EXPECT_EQ(root.appendChild(tasks), S_OK);
        return tasks;
    }

    // The first TSLTask element after saving the document as text and loading it again.
    Node Reloaded(const char* path = "//TSLTask") {
        // Saving to text and parsing again checks what the text form keeps, not just the live
        // tree. A value held only in memory would be lost here.
        std::string xml;
        EXPECT_EQ(document.get_xml(xml), S_OK);
        Document copy;
        EXPECT_EQ(tsl::InitXMLDomDoc(copy), 0);
        bool loaded = false;
        EXPECT_EQ(copy.loadXML(xml, &loaded), S_OK);
        EXPECT_TRUE(loaded);
        Node node;
        EXPECT_EQ(copy.selectSingleNode(path, node), S_OK);
        return node;
    }

    tsl::ComScope com;
    Document document;
};

TEST_F(TasksTest, RegistryTaskWithEveryValue) {
    FullTask("TSK_FULL");
    TSLTask t = ReadTask("TSK_FULL");
    EXPECT_STREQ(t.Name, "TSK_FULL");
    EXPECT_STREQ(t.CurrentDirectory, "C:\\work");
    EXPECT_STREQ(t.ErrorFile, "TSK_FULL.ERR");
    EXPECT_STREQ(t.Executable, "C:\\bin\\TSK_FULL.exe");
    EXPECT_STREQ(t.InputFile, "in.txt");
    EXPECT_STREQ(t.OutputFile, "custom.out");
    EXPECT_STREQ(t.Parameters, "-x 1");
    EXPECT_STREQ(t.SubSystem, "Core");
    EXPECT_EQ(t.External, 1);
    EXPECT_EQ(t.AutoRestart, 1);
    EXPECT_EQ(t.FirstRestart, 4000000000u);
    EXPECT_EQ(t.LastRestart, 5u);
    EXPECT_EQ(t.RestartInterval, 60u);
    EXPECT_EQ(t.MaxRetries, 3);
    EXPECT_EQ(t.RetryCount, 2);
    EXPECT_EQ(t.SkipDuringStartup, 1);
    EXPECT_EQ(t.Order, 7);
    // 0x12345 keeps its low 16 bits, 0x2345.
    EXPECT_EQ(t.WaitForInitTime, 0x2345);
    // All 32 bits set reads back as the signed value -1.
    EXPECT_EQ(t.ProcessorAffinity, -1);
    EXPECT_STREQ(t.AffinityLabel, "All Processors");
    EXPECT_EQ(t.ProcessPriority, 3);
    EXPECT_STREQ(t.PriorityLabel, "Very High");
}

TEST_F(TasksTest, RegistryTaskWithOnlyRequiredValuesTakesDefaults) {
    // "12abc" reads as order 12: the leading digits are taken and the rest is ignored.
    MinimalTask("TSK_MIN", "12abc");
    TSLTask t = ReadTask("TSK_MIN");
    EXPECT_STREQ(t.CurrentDirectory, "");
    EXPECT_STREQ(t.ErrorFile, "");
    EXPECT_STREQ(t.OutputFile, "");
    EXPECT_STREQ(t.Parameters, "");
    EXPECT_STREQ(t.SubSystem, "");
    EXPECT_EQ(t.External, 0);
    EXPECT_EQ(t.Order, 12);
    EXPECT_EQ(t.AutoRestart, 0);
    EXPECT_EQ(t.FirstRestart, 0u);
    EXPECT_EQ(t.WaitForInitTime, 0);
    // An absent affinity defaults to 0, labelled "CPU 0". An absent priority defaults to 1,
    // "Normal".
    EXPECT_EQ(t.ProcessorAffinity, 0);
    EXPECT_STREQ(t.AffinityLabel, "CPU 0");
    EXPECT_EQ(t.ProcessPriority, 1);
    EXPECT_STREQ(t.PriorityLabel, "Normal");
}

// Across these cases and RegistryTaskWithEveryValue, priorities 0 to 4 label as Low, Normal, High,
// Very High and Critical. Out-of-range values fall back to 1, "Normal". 0x10002 does too, although
// its low 16 bits would be 2 ("High"), so the whole 32-bit value is range-checked.
TEST_F(TasksTest, LabelsOfAffinityAndPriority) {
    struct Case {
        uint32_t affinity, priority;
        int16_t wantPriority;
        const char* affinityLabel;
        const char* priorityLabel;
    } cases[] = {
        {3, 0, 0, "CPU 3", "Low"},
        {0xFFFFFFFFu, 4, 4, "All Processors", "Critical"},
        {12, 2, 2, "CPU 12", "High"},
        {1, 5, 1, "CPU 1", "Normal"},
        {0, 0xFFFFFFFFu, 1, "CPU 0", "Normal"},
        {0, 0x10002, 1, "CPU 0", "Normal"},
    };
    // The key is made once, and each pass overwrites the same two values before reading.
    MinimalTask("TSK_L", "1");
    for (const Case& c : cases) {
        SetDword(kTasksKey + "\\TSK_L", "ProcessorAffinity", c.affinity);
        SetDword(kTasksKey + "\\TSK_L", "ProcessPriority", c.priority);
        TSLTask t = ReadTask("TSK_L");
        EXPECT_STREQ(t.AffinityLabel, c.affinityLabel) << c.affinity;
        EXPECT_EQ(t.ProcessPriority, c.wantPriority) << c.priority;
        EXPECT_STREQ(t.PriorityLabel, c.priorityLabel) << c.priority;
    }
}

TEST_F(TasksTest, MissingRequiredValuesFailWithTheirCodes) {
    struct Case {
        const char* value;
        TSLProfileStatus code;
    } cases[] = {
        {"\\EXE", -2078}, {"external", -2083}, {"order", -2087}, {"SkipDuringStartup", -2090}};
    for (const Case& c : cases) {
        // MinimalTask rewrites all four values each pass, so only the value deleted in this pass
        // is missing.
        MinimalTask("TSK_R", "1");
        DeleteValue(kTasksKey + "\\TSK_R", c.value);
        ReadTask("TSK_R", c.code);
    }
    // A task without a key gives -2074. GetAllTasksFromReg and the prime-task query return the
    // same code when their key or task is absent.
    ReadTask("TSK_NOT_THERE", -2074);
    TSLTask t;
    // A null name or a null record is rejected with -2000 before any registry access matters.
    EXPECT_EQ(tsl::GetOneTaskFromReg("17.0", "group200", nullptr, &t), -2000);
    EXPECT_EQ(tsl::GetOneTaskFromReg("17.0", "group200", "TSK_R", nullptr), -2000);
}

// Only "FALSE", in any case, gives 0. Empty text, "NO" and "0" all count as external.
TEST_F(TasksTest, ExternalIsZeroOnlyForFalse) {
    struct Case {
        const char* text;
        int16_t external;
    } cases[] = {{"FALSE", 0}, {"false", 0}, {"TRUE", 1}, {"NO", 1}, {"", 1}, {"0", 1}};
    MinimalTask("TSK_E", "1");
    for (const Case& c : cases) {
        SetSz(kTasksKey + "\\TSK_E", "external", c.text);
        EXPECT_EQ(ReadTask("TSK_E").External, c.external) << '"' << c.text << '"';
    }
}

// The 600-character SubSystem is clipped to its field and keeps a terminator. The 1023-character
// \PAR is stored whole, so Parameters holds at least 1024 bytes.
TEST_F(TasksTest, OverlongRegistryTextIsBoundedByItsField) {
    MinimalTask("TSK_LONG", "1");
    SetSz(kTasksKey + "\\TSK_LONG", "SubSystem", std::string(600, 's'));
    SetSz(kTasksKey + "\\TSK_LONG", "\\PAR", std::string(1023, 'p'));
    TSLTask t = ReadTask("TSK_LONG");
    EXPECT_EQ(std::strlen(t.SubSystem), sizeof t.SubSystem - 1);
    EXPECT_EQ(std::strlen(t.Parameters), 1023u);
}

// Expected order: B(1), D(2), A(3), C(3). The sort by Order is stable, so A stays ahead of C as
// they were enumerated.
TEST_F(TasksTest, AllTasksSortedByOrderKeepingRegistryOrderForTies) {
    // Enumeration is alphabetical: A(3), B(1), C(3), D(2).
    MinimalTask("TSK_A", "3");
    MinimalTask("TSK_B", "1");
    MinimalTask("TSK_C", "3");
    MinimalTask("TSK_D", "2");

    int32_t count = 0;
    // A null array is a size query. It returns -2073 and sets count to the number of tasks.
    EXPECT_EQ(tsl::GetAllTasksFromReg(&count, nullptr), -2073);
    EXPECT_EQ(count, 4);
    std::vector<TSLTask> tasks(4);
    count = 0;
    EXPECT_EQ(tsl::GetAllTasksFromReg(&count, tasks.data()), -2073);
    EXPECT_EQ(count, 4);
    count = 3;
    // Three slots is one short of four. The call still reports 4, so a caller can size its array
    // from the failed call.
    EXPECT_EQ(tsl::GetAllTasksFromReg(&count, tasks.data()), -2073);
    EXPECT_EQ(count, 4);

    ASSERT_EQ(tsl::GetAllTasksFromReg(&count, tasks.data()), 0);
    ASSERT_EQ(count, 4);
    const char* names[] = {"TSK_B", "TSK_D", "TSK_A", "TSK_C"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(tasks[i].Name, names[i]) << i;

    // More room than tasks: only the tasks are counted.
    std::vector<TSLTask> more(10);
    // After a successful read, count holds the number of tasks written, not the room offered.
    count = 10;
    ASSERT_EQ(tsl::GetAllTasksFromReg(&count, more.data()), 0);
    EXPECT_EQ(count, 4);
}

TEST_F(TasksTest, AllTasksFailures) {
    int32_t count = 5;
    // With no RegisteredTasks key, count is reset to 0 even though it entered as 5.
    EXPECT_EQ(tsl::GetAllTasksFromReg(&count, nullptr), -2074);  // no RegisteredTasks key
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tsl::GetAllTasksFromReg(nullptr, nullptr), -2000);

    MinimalTask("TSK_A", "1");
    MinimalTask("TSK_B", "2");
    DeleteValue(kTasksKey + "\\TSK_B", "order");
    std::vector<TSLTask> tasks(2);
    count = 2;
    // One task with a missing required value fails the whole list with that task's code. Unlike
    // the size queries, count is not rewritten here.
    EXPECT_EQ(tsl::GetAllTasksFromReg(&count, tasks.data()), -2087);
    EXPECT_EQ(count, 2);  // keeps its entry value
}

TEST_F(TasksTest, RegistryAndDocumentFormsRoundTrip) {
    FullTask("TSK_FULL");
    MinimalTask("TSK_MIN", "2");
    for (const char* name : {"TSK_FULL", "TSK_MIN"}) {
        TSLTask original = ReadTask(name);
        Node tasks = NewTasksElement();
        // Flag 0 and a null folder, so Parameters are written as read.
        ASSERT_EQ(tsl::CreateOneTask(0, nullptr, &original, document, tasks), 0);
        TSLTask back;
        // An empty error or output file is written as an empty attribute and comes back as the
        // default name, as adjusted below.
        ASSERT_EQ(tsl::GetOneTaskFromXML(&back, Reloaded()), 0);
        // An empty error or output file reads back as the default name.
        if (original.ErrorFile[0] == '\0')
            std::snprintf(original.ErrorFile, sizeof original.ErrorFile, "%s.ERR", name);
        if (original.OutputFile[0] == '\0')
            std::snprintf(original.OutputFile, sizeof original.OutputFile, "%s.OUT", name);
        ExpectSameTask(original, back);
    }
}

TEST_F(TasksTest, DocumentFormHasTheFixedAttributeOrder) {
    TSLTask task;
    // Zeroed, so every field not set below is written as an empty text or 0.
    std::memset(&task, 0, sizeof task);
    std::snprintf(task.Name, sizeof task.Name, "TSK_A");
    std::snprintf(task.ErrorFile, sizeof task.ErrorFile, "TSK_A.err");  // the default, any case
    std::snprintf(task.OutputFile, sizeof task.OutputFile, "other.OUT");
    task.External = 1;
    task.FirstRestart = 4294967295u;
    task.ProcessorAffinity = -1;
    task.Order = -3;
    Node tasks = NewTasksElement();
    ASSERT_EQ(tsl::CreateOneTask(0, nullptr, &task, document, tasks), 0);

    NodeList list;
    ASSERT_EQ(Reloaded().selectNodes("./Attributes/Attribute", list), S_OK);
    // Nineteen attributes in a fixed order: the backslash names first, then the rest by name
    // ignoring case (hence "order" between MaxRetries and RestartInterval), then affinity and
    // priority last. No labels are written. \ERR is empty because "TSK_A.err" equals the default
    // name in another case; "other.OUT" is not the default and is kept.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"\\CWD", ""},
        {"\\ERR", ""},
        {"\\EXE", ""},
        {"\\INP", ""},
        {"\\OUT", "other.OUT"},
        {"\\PAR", ""},
        {"AutoRestart", "0"},
        {"External", "TRUE"},
        {"FirstRestart", "4294967295"},
        {"LastRestart", "0"},
        {"MaxRetries", "0"},
        {"order", "-3"},
        {"RestartInterval", "0"},
        {"RetryCount", "0"},
        {"SkipDuringStartup", "0"},
        {"SubSystem", ""},
        {"WaitForInitTime", "0"},
        {"ProcessorAffinity", "-1"},
        {"ProcessPriority", "0"},
    };
    long length = 0;
    ASSERT_EQ(list.get_length(&length), S_OK);
    ASSERT_EQ(length, static_cast<long>(expected.size()));
    for (long i = 0; i < length; ++i) {
        char name[128], value[2048];
        // n and v pass each buffer's size along with the buffer.
        uint32_t n = sizeof name, v = sizeof value;
        ASSERT_EQ(tsl::GetStringAttributeFromNode(list.item(i), "./@Name", name, &n), 0);
        ASSERT_EQ(tsl::GetStringAttributeFromNode(list.item(i), "./@Value", value, &v), 0);
        EXPECT_EQ(name, expected[static_cast<size_t>(i)].first) << i;
        EXPECT_EQ(value, expected[static_cast<size_t>(i)].second) << i;
    }

    TSLTask back;
    // On reading, the empty \ERR becomes "TSK_A.ERR" in upper case. AffinityLabel comes from the
    // ProcessorAffinity value -1, since no label attribute was written.
    ASSERT_EQ(tsl::GetOneTaskFromXML(&back, Reloaded()), 0);
    EXPECT_STREQ(back.ErrorFile, "TSK_A.ERR");
    EXPECT_STREQ(back.OutputFile, "other.OUT");
    EXPECT_EQ(back.ProcessorAffinity, -1);
    EXPECT_STREQ(back.AffinityLabel, "All Processors");
    EXPECT_EQ(back.FirstRestart, 4294967295u);
    EXPECT_EQ(back.Order, -3);
    EXPECT_EQ(back.External, 1);
}

TEST_F(TasksTest, ClockTaskSnapshotRewrites) {
    struct Case {
        const char* name;
        int fix;
        const char* folder;
        const char* before;
        const char* after;
    } cases[] = {
        {"TSK_DBCLOCK", 1, "C:\\G", "-a SNAPSHOT=\"C:\\old\\Tessel.snp\" -b",
         "-a SNAPSHOT=\"C:\\G\\Tessel.snp\" -b"},
        {"TSK_DBCLOCK", 1, "C:\\G", "-a", "-a SNAPSHOT=\"C:\\G\\Tessel.snp\""},
        {"tsk_dbclock", 1, "C:\\G", "-a SNAPSHOT=old.snp -b", "-a SNAPSHOT=\"C:\\G\\Tessel.snp\""},
        {"TSK_DBCLOCK", 1, "C:\\G", "  -a   SNAPSHOT=\"x\"   -b  -c ",
         "-a SNAPSHOT=\"C:\\G\\Tessel.snp\" -b  -c"},
        // Not the clock task, no flag or no folder: the parameters stay as they are.
        {"TSK_OTHER", 1, "C:\\G", "-a SNAPSHOT=old.snp", "-a SNAPSHOT=old.snp"},
        {"TSK_DBCLOCK", 0, "C:\\G", "-a SNAPSHOT=old.snp", "-a SNAPSHOT=old.snp"},
        {"TSK_DBCLOCK", 1, nullptr, "-a SNAPSHOT=old.snp", "-a SNAPSHOT=old.snp"},
    };
    for (const Case& c : cases) {
        TSLTask task;
        std::memset(&task, 0, sizeof task);
        std::snprintf(task.Name, sizeof task.Name, "%s", c.name);
        std::snprintf(task.Parameters, sizeof task.Parameters, "%s", c.before);
        Node tasks = NewTasksElement();
        // CreateOneTask rewrites the caller's record before writing the element, so both the
        // record and the reloaded attribute show the new text.
        ASSERT_EQ(tsl::CreateOneTask(c.fix, c.folder, &task, document, tasks), 0);
        EXPECT_STREQ(task.Parameters, c.after) << c.before;  // the caller's record changes too
        TSLTask back;
        ASSERT_EQ(tsl::GetOneTaskFromXML(&back, Reloaded()), 0);
        EXPECT_STREQ(back.Parameters, c.after) << c.before;
    }
}

TEST_F(TasksTest, SnapshotRewriteThatWouldOverflowIsRefused) {
    char parameters[TSL_TASK_TEXT_SIZE];
    std::string long_text(1000, 'x');
    std::snprintf(parameters, sizeof parameters, "%s", long_text.c_str());
    // The rewritten text would not fit the buffer. The call returns -2073 and leaves the 1000
    // characters as they were.
    EXPECT_EQ(tsl::FixDBCLOCKParameter("C:\\some\\group\\folder", parameters), -2073);
    EXPECT_EQ(parameters, long_text);
    EXPECT_EQ(tsl::FixDBCLOCKParameter(nullptr, parameters), -2000);
    EXPECT_EQ(tsl::FixDBCLOCKParameter("C:\\G", nullptr), -2000);

    TSLTask task;
    std::memset(&task, 0, sizeof task);
    std::snprintf(task.Name, sizeof task.Name, "TSK_DBCLOCK");
    std::snprintf(task.Parameters, sizeof task.Parameters, "%s", long_text.c_str());
    Node tasks = NewTasksElement();
    // CreateOneTask passes on the same -2073 when its own rewrite is refused.
    EXPECT_EQ(tsl::CreateOneTask(1, "C:\\some\\group\\folder", &task, document, tasks), -2073);
    EXPECT_EQ(tsl::CreateOneTask(0, nullptr, nullptr, document, tasks), -2000);
}

TEST_F(TasksTest, DocumentReaderEdgeCases) {
    struct Case {
        const char* xml;
        TSLProfileStatus status;
    } failing[] = {
        {"<TSLTask Name='T'><Attributes/></TSLTask>", -2133},
        {"<TSLTask Name='T'/>", -2133},
        {"<TSLTask><Attributes><Attribute Name='order' Value='1'/></Attributes></TSLTask>", -2119},
    };
    for (const Case& c : failing) {
        bool loaded = false;
        ASSERT_EQ(tsl::InitXMLDomDoc(document), 0);
        ASSERT_EQ(document.loadXML(c.xml, &loaded), S_OK);
        Node element;
        ASSERT_EQ(document.documentElement(element), S_OK);
        TSLTask task;
        EXPECT_EQ(tsl::GetOneTaskFromXML(&task, element), c.status) << c.xml;
    }

    // Labels come only from their attributes; unknown names and unreadable or overlong values
    // are passed over; names match without regard to case.
    const std::string xml =
        "<TSLTask Name='T'><Attributes>"
        "<Attribute Name='ORDER' Value='5 apples'/>"
        "<Attribute Name='external' Value='true'/>"
        "<Attribute Name='Unknown' Value='x'/>"
        "<Attribute Name='\\EXE'/>"
        "<Attribute Name='\\PAR' Value='" +
        std::string(1500, 'p') +
        "'/>"
        "<Attribute Name='\\CWD' Value='" +
        std::string(3000, 'c') +
        "'/>"
        "</Attributes></TSLTask>";
    bool loaded = false;
    ASSERT_EQ(tsl::InitXMLDomDoc(document), 0);
    ASSERT_EQ(document.loadXML(xml, &loaded), S_OK);
    Node element;
    ASSERT_EQ(document.documentElement(element), S_OK);
    TSLTask task;
    ASSERT_EQ(tsl::GetOneTaskFromXML(&task, element), 0);
    // "5 apples" reads as 5, as the registry reader does with "12abc". "true" counts as external.
    EXPECT_EQ(task.Order, 5);
    EXPECT_EQ(task.External, 1);
    EXPECT_STREQ(task.Executable, "");
    EXPECT_STREQ(task.Parameters, "");
    EXPECT_STREQ(task.CurrentDirectory, "");
    // With no ProcessorAffinity or ProcessPriority attributes, the values default to 0 and 1 and
    // both labels stay empty.
    EXPECT_EQ(task.ProcessorAffinity, 0);
    EXPECT_STREQ(task.AffinityLabel, "");
    EXPECT_EQ(task.ProcessPriority, 1);
    EXPECT_STREQ(task.PriorityLabel, "");
    EXPECT_EQ(tsl::GetOneTaskFromXML(nullptr, element), -2000);
    // A default-constructed Node is rejected like a null record.
    EXPECT_EQ(tsl::GetOneTaskFromXML(&task, Node()), -2000);
}

TEST_F(TasksTest, PrimeTaskAffinityAndPriority) {
    int32_t affinity = 0, priority = 0;
    // Even on failure both outputs are set, to affinity -1 and priority 1.
    EXPECT_EQ(GetTSHPrimeAffinityPriority(&affinity, &priority), -2074);  // no such task
    EXPECT_EQ(affinity, -1);
    EXPECT_EQ(priority, 1);

    MinimalTask("TSK_TSH_PRIME", "1");
    SetDword(kTasksKey + "\\TSK_TSH_PRIME", "ProcessorAffinity", 0xFFFEu);  // -2 in 16 bits
    SetDword(kTasksKey + "\\TSK_TSH_PRIME", "ProcessPriority", 4);
    EXPECT_EQ(GetTSHPrimeAffinity(&affinity), 0);
    EXPECT_EQ(affinity, -2);
    EXPECT_EQ(GetTSHPrimeAffinityPriority(&affinity, &priority), 0);
    EXPECT_EQ(affinity, -2);
    EXPECT_EQ(priority, 4);

    DeleteValue(kTasksKey + "\\TSK_TSH_PRIME", "\\EXE");
    affinity = 7;
    // A prime task that fails to read passes on the reader's code, here -2078 for the missing
    // \EXE, and resets affinity to -1 from 7.
    EXPECT_EQ(GetTSHPrimeAffinity(&affinity), -2078);
    EXPECT_EQ(affinity, -1);
    EXPECT_EQ(GetTSHPrimeAffinity(nullptr), -2000);
    // A null priority pointer is rejected even when the affinity pointer is valid.
    EXPECT_EQ(GetTSHPrimeAffinityPriority(&affinity, nullptr), -2000);
}

TEST(TasksHostInitTest, TypicalInstallationListsItsTasks) {
    tsctest::TempHostRoot root;
    // Uses a temporary host root filled by running host init, rather than the fixture's hand-set
    // values.
    ASSERT_EQ(tsctest::run_tessel({"host", "init"}).status, 0);
    int32_t count = 0;
    ASSERT_EQ(tsl::GetAllTasksFromReg(&count, nullptr), -2073);
    std::vector<TSLTask> tasks(static_cast<size_t>(count));
    ASSERT_EQ(tsl::GetAllTasksFromReg(&count, tasks.data()), 0);
    ASSERT_GE(count, 1);
    // Neighbouring tasks must be in non-decreasing Order. The prime query succeeding shows that
    // init registers the prime task.
    for (int i = 1; i < count; ++i) EXPECT_LE(tasks[i - 1].Order, tasks[i].Order);
    int32_t affinity = 0, priority = 0;
    EXPECT_EQ(GetTSHPrimeAffinityPriority(&affinity, &priority), 0);
}

// The field tables that the readers, the writers and the JSON form follow: each covers its
// record without a gap or an overlap, and every registry and document position names exactly
// one field, so that a field added to a record but not to its table (or given a taken
// position) is caught here rather than by a silently missing value.
// Checks the table's fields against each other and its positions; returns the bytes of the
// record its fields cover.
template <size_t N>
size_t ExpectFieldsAndPositions(const tsl::RecordField (&table)[N], int registryPositions,
                                int documentFirst, int documentPositions) {
    // next is the first byte after the previous field. covered sums the field sizes, so a gap
    // shows as covered falling short.
    size_t next = 0, covered = 0;
    for (const tsl::RecordField& f : table) {
        SCOPED_TRACE(f.name);
        EXPECT_GE(f.offset, next);  // in the record's order, without an overlap
        // Text fields keep their own size, kI16 is 2 bytes, and every other type is taken as 4. A
        // field of any other width fails the size check below.
        const size_t width = f.type == tsl::FieldType::kText  ? f.size
                             : f.type == tsl::FieldType::kI16 ? 2
                                                              : 4;
        EXPECT_EQ(f.size, width);
        next = f.offset + f.size;
        covered += f.size;
        // A null registry name or attribute means the field is not stored in that form, so it
        // takes no position there.
        if (f.registry != nullptr) {
            EXPECT_GE(f.registry_position, 1);
            EXPECT_LE(f.registry_position, registryPositions);
        }
        if (f.attribute != nullptr) {
            // Document writes and required reads each need a nonzero status code to report a
            // failure with.
            EXPECT_NE(f.write_code, 0);
        }
        if (f.required) {
            EXPECT_NE(f.read_code, 0);
        }
    }
    // Each registry position from 1 up to the count must belong to exactly one field. A second
    // field on a taken position counts 2; an unused position counts 0.
    for (int p = 1; p <= registryPositions; ++p) {
        int count = 0;
        for (const tsl::RecordField& f : table) count += f.registry && f.registry_position == p;
        EXPECT_EQ(count, 1) << "registry position " << p;
    }
    // Document positions start at documentFirst, which lets a table leave the earlier positions to
    // fields written elsewhere.
    for (int p = documentFirst; p <= documentPositions; ++p) {
        int count = 0;
        for (const tsl::RecordField& f : table) count += f.attribute && f.document_position == p;
        EXPECT_EQ(count, 1) << "document position " << p;
    }
    return covered;
}

TEST(RecordFieldsTest, TablesCoverTheirRecordsWithOneFieldPerPosition) {
    {
        SCOPED_TRACE("TSLTask");
        const size_t covered =
            ExpectFieldsAndPositions(tsl::kTaskFields, tsl::kTaskPositions, 1, tsl::kTaskPositions);
        // The fields cover all but fewer than alignof bytes of padding. With alignment 4 and a
        // 100-byte record, covered must be at least 97.
        EXPECT_GT(covered + alignof(TSLTask), sizeof(TSLTask));  // every member but padding
    }
    {
        // The access list (document position 1) and ComplianceOn are outside the table.
        SCOPED_TRACE("TSLDBProperties");
        const size_t covered = ExpectFieldsAndPositions(
            tsl::kDBPropertyFields, tsl::kDBRegistryPositions, 2, tsl::kDBDocumentPositions);
        // The access list and the int32_t ComplianceOn are added back before the same padding
        // check.
        EXPECT_GT(covered + sizeof(TSLDatabaseACL) + sizeof(int32_t) + alignof(TSLDBProperties),
                  sizeof(TSLDBProperties));
    }
}

}  // namespace
