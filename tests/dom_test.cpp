/*
 * Tests the DOM wrapper with the operations a profiles document needs. They cover building, saving
 * and reloading a tree, XPath selection, tree edits that must be refused, conversion of Variant
 * values, 8-bit and UTF-16 text, failed loads and failed saves. Each test gets a fresh COM
 * apartment and an empty Document from the fixture, and fills it with Load or with create calls.
 * The file-level tests write under the host root from HostTest. The save-failure test works in a
 * directory under /tmp and forks children so that a lower uid or a file-size limit ends with the
 * child.
 */
#include "platform/dom.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/host_root.h"

namespace {

namespace fs = std::filesystem;
using namespace host::dom;

class Dom : public tsctest::HostTest {
  protected:
    // COM is initialized per test as multithreaded and released in TearDown. Every Document, Node
    // and Variant the test makes must be created after this call.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CreateDocument(doc), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // Both checks are needed: loadXML can return S_OK and still report a parse failure through ok.
    // The parse error text is streamed so a failing test shows why.
    void Load(const std::string& xml) {
        bool ok = false;
        ASSERT_EQ(doc.loadXML(xml, &ok), S_OK) << doc.parseError();
        ASSERT_TRUE(ok);
    }
    // Uses EXPECT rather than ASSERT so the check also works inside helpers and loops. A missing
    // attribute is still reported while the test keeps going.
    std::string Attr(const Node& n, const std::string& name) {
        Variant v;
        EXPECT_EQ(n.getAttribute(name, v), S_OK) << name;
        return v.bstrVal();
    }
    // Consumes the list through nextNode, so a second call on the same list returns nothing until
    // reset is called. Attribute nodes give their value and elements their Name attribute, so one
    // helper serves both kinds of selection.
    std::vector<std::string> Names(NodeList& list) {
        std::vector<std::string> out;
        Node n;
        while (list.nextNode(n) == S_OK) {
            Variant v;
            if (n.nodeType() == NODE_ATTRIBUTE) {
                n.get_nodeValue(v);
                out.push_back(v.bstrVal());
            } else {
                n.getAttribute("Name", v);
                out.push_back(v.bstrVal());
            }
        }
        return out;
    }
    // Files in a directory, sorted.
    static std::vector<std::string> Listing(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    Document doc;
};

// Profile B is current and has an empty LastUpdate, which the conversion test relies on. The
// indentation between elements is whitespace-only text, which the loader drops.
const char kProfiles[] =
    "<?xml version=\"1.0\"?>\n"
    "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" SharedDirectory=\"\" "
    "CurrentProfile=\"B\">\n"
    "  <KestrelSystemProfile Name=\"A\" LastUpdate=\"100\">\n"
    "    <Locations>\n"
    "      <Location Name=\"TSLDataRoot\" Value=\"C:\\Data\\A\"/>\n"
    "      <Location Name=\"TSLGroupFolder\" Value=\"C:\\Group\"/>\n"
    "    </Locations>\n"
    "  </KestrelSystemProfile>\n"
    "  <KestrelSystemProfile Name=\"B\" LastUpdate=\"\"/>\n"
    "</KestrelSystemProfiles>\n";

// The build order matters: the processing instruction is inserted before root, so root must
// already be the document element.
TEST_F(Dom, BuildsSavesAndReloadsADocument) {
    // The steps of a new, empty profiles document.
    Node root, pi, profile, locations, location;
    ASSERT_EQ(doc.createElement("KestrelSystemProfiles", root), S_OK);
    ASSERT_EQ(root.setAttribute("Product", "TSL"), S_OK);
    // An integer value is written as its decimal text, "2" here.
    ASSERT_EQ(root.setAttribute("Version", 2), S_OK);
    ASSERT_EQ(root.setAttribute("SharedDirectory", ""), S_OK);
    ASSERT_EQ(doc.putref_documentElement(root), S_OK);
    ASSERT_EQ(doc.createProcessingInstruction("xml", "version=\"1.0\"", pi), S_OK);
    ASSERT_EQ(doc.insertBefore(pi, root), S_OK);
    // One profile with one location, built before it is attached.
    ASSERT_EQ(doc.createElement("KestrelSystemProfile", profile), S_OK);
    ASSERT_EQ(profile.setAttribute("Name", "Main"), S_OK);
    ASSERT_EQ(doc.createElement("Locations", locations), S_OK);
    ASSERT_EQ(profile.appendChild(locations), S_OK);
    ASSERT_EQ(doc.createElement("Location", location), S_OK);
    ASSERT_EQ(location.setAttribute("Name", "TSLDataRoot"), S_OK);
    ASSERT_EQ(location.setAttribute("Value", "C:\\Data"), S_OK);
    ASSERT_EQ(locations.appendChild(location), S_OK);
    ASSERT_EQ(root.appendChild(profile), S_OK);
    // CurrentProfile is set after the profile is attached, yet it still saves last. Attributes
    // keep the order in which they were first set.
    ASSERT_EQ(root.setAttribute("CurrentProfile", "Main"), S_OK);

    const std::string path = "C:\\ProgramData\\Norvane\\TSLProfiles.xml";
    fs::create_directories(host.at("drives/c/ProgramData/Norvane"));
    ASSERT_EQ(doc.save(path), S_OK);
    const std::string text =
        tsctest::read_file(host.at("drives/c/ProgramData/Norvane/TSLProfiles.xml"));
    // The saved form has no indentation, only a newline after the declaration and one at the end.
    // The get_xml check below proves the reloaded document serializes to exactly these bytes.
    EXPECT_EQ(text,
              "<?xml version=\"1.0\"?>\n"
              "<KestrelSystemProfiles Product=\"TSL\" Version=\"2\" SharedDirectory=\"\" "
              "CurrentProfile=\"Main\">"
              "<KestrelSystemProfile Name=\"Main\">"
              "<Locations>"
              "<Location Name=\"TSLDataRoot\" Value=\"C:\\Data\"/>"
              "</Locations>"
              "</KestrelSystemProfile>"
              "</KestrelSystemProfiles>\n");

    Document again;
    ASSERT_EQ(CreateDocument(again), S_OK);
    bool ok = false;
    // load takes the same drive-letter path that save took, so both go through the same mapping
    // onto the host root.
    ASSERT_EQ(again.load(path, &ok), S_OK);
    ASSERT_TRUE(ok);
    Node element;
    ASSERT_EQ(again.documentElement(element), S_OK);
    Node value;
    ASSERT_EQ(element.selectSingleNode(
                  "/KestrelSystemProfiles/KestrelSystemProfile/Locations/Location/@Value", value),
              S_OK);
    Variant v;
    ASSERT_EQ(value.get_nodeValue(v), S_OK);
    EXPECT_EQ(v.bstrVal(), "C:\\Data");
    std::string xml;
    ASSERT_EQ(again.get_xml(xml), S_OK);
    EXPECT_EQ(xml, text);
}

TEST_F(Dom, SelectsNodesAndAttributes) {
    Load(kProfiles);
    Node root;
    ASSERT_EQ(doc.documentElement(root), S_OK);
    std::string name;
    root.nodeName(name);
    EXPECT_EQ(name, "KestrelSystemProfiles");

    NodeList profiles;
    ASSERT_EQ(root.selectNodes("/KestrelSystemProfiles/KestrelSystemProfile", profiles), S_OK);
    long count = 0;
    ASSERT_EQ(profiles.get_length(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Names(profiles), (std::vector<std::string>{"A", "B"}));
    Node end;
    // At the end of a list, nextNode reports S_FALSE and clears the out node rather than leaving
    // the last one in it.
    EXPECT_EQ(profiles.nextNode(end), S_FALSE);
    EXPECT_FALSE(end);
    // item returns a null node for any index outside 0..length-1, negative included.
    EXPECT_FALSE(profiles.item(2));
    EXPECT_FALSE(profiles.item(-1));
    ASSERT_TRUE(profiles.item(1));
    EXPECT_EQ(Attr(profiles.item(1), "Name"), "B");
    // Names used up the list, so without reset the count below would be 0.
    ASSERT_EQ(profiles.reset(), S_OK);
    EXPECT_EQ(Names(profiles).size(), 2u);

    // Relative paths from a profile; attributes by "./@X" and by a predicate.
    Node a = profiles.item(0);
    NodeList locations;
    ASSERT_EQ(a.selectNodes("./Locations/Location", locations), S_OK);
    EXPECT_EQ(Names(locations), (std::vector<std::string>{"TSLDataRoot", "TSLGroupFolder"}));
    NodeList values;
    ASSERT_EQ(a.selectNodes("./Locations/Location/@Value", values), S_OK);
    EXPECT_EQ(Names(values), (std::vector<std::string>{"C:\\Data\\A", "C:\\Group"}));

    Node attr;
    ASSERT_EQ(a.selectSingleNode("./@LastUpdate", attr), S_OK);
    EXPECT_EQ(attr.nodeType(), NODE_ATTRIBUTE);
    attr.nodeName(name);
    EXPECT_EQ(name, "LastUpdate");
    Node found;
    // A relative step from the document element finds its children, and the predicate picks B.
    ASSERT_EQ(root.selectSingleNode("KestrelSystemProfile[@Name='B']", found), S_OK);
    EXPECT_EQ(Attr(found, "LastUpdate"), "");
    // From an attribute, ".." is its element.
    ASSERT_EQ(attr.selectSingleNode("..", found), S_OK);
    // The == comparison is node identity: the parent of the attribute is the same node that a
    // stands for.
    EXPECT_TRUE(found == a);

    // Nothing found: S_FALSE and a null node for one node, an empty list for many.
    struct Miss {
        const char* xpath;
    };
    for (const char* xpath : {"./@Missing", "@Missing", "./Nothing", "/Other/KestrelSystemProfile",
                              "KestrelSystemProfile[@Name='C']"}) {
        // n starts non-null, as root, so the test shows that a miss clears the out node.
        Node n = root;
        EXPECT_EQ(a.selectSingleNode(xpath, n), S_FALSE) << xpath;
        EXPECT_FALSE(n) << xpath;
        NodeList list;
        EXPECT_EQ(a.selectNodes(xpath, list), S_OK) << xpath;
        ASSERT_EQ(list.get_length(&count), S_OK);
        EXPECT_EQ(count, 0) << xpath;
    }
    // Starting from a string shows that a miss overwrites the variant with VT_NULL rather than
    // leaving it as it was.
    Variant v = "x";
    EXPECT_EQ(a.getAttribute("Missing", v), S_FALSE);
    EXPECT_EQ(v.vt(), VT_NULL);

    // Expressions that are no node selection fail.
    for (const char* xpath : {"/KestrelSystemProfiles[", "count(/*)", "", "@"}) {
        NodeList list;
        Node n;
        EXPECT_EQ(root.selectNodes(xpath, list), E_FAIL) << xpath;
        EXPECT_EQ(root.selectSingleNode(xpath, n), E_FAIL) << xpath;
    }

    // Elements have no value; attributes take a new one.
    Variant value;
    // An element has no value, so the call reports S_FALSE with VT_NULL and writing one fails. An
    // attribute value is writable through the node and shows up through its element.
    EXPECT_EQ(a.get_nodeValue(value), S_FALSE);
    EXPECT_EQ(value.vt(), VT_NULL);
    EXPECT_EQ(a.put_nodeValue("x"), E_FAIL);
    ASSERT_EQ(attr.put_nodeValue("200"), S_OK);
    EXPECT_EQ(Attr(a, "LastUpdate"), "200");
    // getAttribute on an attribute node is a wrong-interface error, not a miss.
    EXPECT_EQ(attr.getAttribute("x", value), E_NOINTERFACE);
}

TEST_F(Dom, NodesOutsideTheTreeAreNeitherFoundNorSaved) {
    Load(kProfiles);
    Node root, fresh, removed;
    ASSERT_EQ(doc.documentElement(root), S_OK);
    // fresh is created but never attached, and A is detached. Neither may show up in selections
    // from the document or in its saved text.
    ASSERT_EQ(doc.createElement("KestrelSystemProfile", fresh), S_OK);
    ASSERT_EQ(fresh.setAttribute("Name", "New"), S_OK);
    ASSERT_EQ(root.selectSingleNode("KestrelSystemProfile[@Name='A']", removed), S_OK);
    ASSERT_EQ(root.removeChild(removed), S_OK);

    NodeList list;
    ASSERT_EQ(doc.selectNodes("//KestrelSystemProfile", list), S_OK);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"B"}));
    ASSERT_EQ(doc.selectNodes("/*", list), S_OK);
    long count = 0;
    list.get_length(&count);
    EXPECT_EQ(count, 1);
    Node element;
    ASSERT_EQ(doc.documentElement(element), S_OK);
    EXPECT_TRUE(element == root);
    // The removed node still works, with its own subtree.
    EXPECT_EQ(Attr(removed, "Name"), "A");
    ASSERT_EQ(removed.selectNodes("./Locations/Location", list), S_OK);
    EXPECT_EQ(Names(list).size(), 2u);
    Node parent;
    // The detached node has no parent, which is reported as S_FALSE.
    EXPECT_EQ(removed.get_parentNode(parent), S_FALSE);

    const std::string path = host.at("p.xml");
    ASSERT_EQ(doc.save(path), S_OK);
    std::string text = tsctest::read_file(path);
    EXPECT_EQ(text.find("New"), std::string::npos);
    EXPECT_EQ(text.find("Name=\"A\""), std::string::npos);

    // Put back, before B: found and saved again.
    Node b;
    ASSERT_EQ(root.selectSingleNode("KestrelSystemProfile", b), S_OK);
    // insertBefore with B as reference puts A back in front of it, and appendChild puts New last.
    // The saved offsets below check that order A, B, New.
    ASSERT_EQ(root.insertBefore(removed, b), S_OK);
    ASSERT_EQ(root.appendChild(fresh), S_OK);
    ASSERT_EQ(doc.selectNodes("//KestrelSystemProfile", list), S_OK);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"A", "B", "New"}));
    ASSERT_EQ(doc.save(path), S_OK);
    text = tsctest::read_file(path);
    EXPECT_LT(text.find("Name=\"A\""), text.find("Name=\"B\""));
    EXPECT_LT(text.find("Name=\"B\""), text.find("Name=\"New\""));
}

TEST_F(Dom, TreeChangesTheTreeDoesNotAllowFail) {
    Load(kProfiles);
    Node root, a, locations, other_root, element;
    ASSERT_EQ(doc.documentElement(root), S_OK);
    ASSERT_EQ(root.selectSingleNode("KestrelSystemProfile", a), S_OK);
    ASSERT_EQ(a.selectSingleNode("Locations", locations), S_OK);

    // Appending a node into its own descendant would make a cycle and is refused.
    EXPECT_EQ(locations.appendChild(a), E_FAIL);  // into its own descendant
    ASSERT_EQ(doc.createElement("Second", element), S_OK);
    EXPECT_EQ(doc.appendChild(element), E_FAIL);  // a document has one element
    Node attr;
    ASSERT_EQ(a.selectSingleNode("@Name", attr), S_OK);
    EXPECT_EQ(root.appendChild(attr), E_FAIL);
    EXPECT_EQ(attr.appendChild(element), E_FAIL);
    // removeChild and insertBefore need a direct child as their node or reference. A grandchild
    // gives E_INVALIDARG, unlike the structural E_FAIL errors above.
    EXPECT_EQ(root.removeChild(locations), E_INVALIDARG);  // a grandchild
    EXPECT_EQ(root.insertBefore(element, locations), E_INVALIDARG);

    Document other;
    ASSERT_EQ(CreateDocument(other), S_OK);
    ASSERT_EQ(other.createElement("Foreign", other_root), S_OK);
    // Nodes created by another Document cannot be attached here, either as a child or as the
    // document element.
    EXPECT_EQ(root.appendChild(other_root), E_INVALIDARG);
    EXPECT_EQ(doc.putref_documentElement(other_root), E_INVALIDARG);

    // Each string breaks the XML name rules: it is empty, starts with a digit or '-', or holds a
    // space, '<' or '"'. Element creation and attribute names reject all of them alike.
    for (const char* bad : {"", "1x", "a b", "a<b", "-x", "a\"b"}) {
        Node n;
        EXPECT_EQ(doc.createElement(bad, n), E_FAIL) << bad;
        EXPECT_FALSE(n);
        EXPECT_EQ(root.setAttribute(bad, "v"), E_FAIL) << bad;
    }
    Node pi;
    // The xml declaration needs a quoted version and takes no unknown pseudo-attribute. Data of
    // any instruction must not hold "?>", which would end it early.
    EXPECT_EQ(doc.createProcessingInstruction("xml", "version=1.0", pi), E_FAIL);
    EXPECT_EQ(doc.createProcessingInstruction("xml", "color=\"red\"", pi), E_FAIL);
    EXPECT_EQ(doc.createProcessingInstruction("app", "a ?> b", pi), E_FAIL);
    // A null Variant is no attribute value, so it gives E_INVALIDARG rather than an empty string.
    EXPECT_EQ(root.setAttribute("x", Variant::Null()), E_INVALIDARG);

    // A new document element replaces the old one, which leaves the tree.
    ASSERT_EQ(doc.putref_documentElement(element), S_OK);
    Node now;
    ASSERT_EQ(doc.documentElement(now), S_OK);
    EXPECT_TRUE(now == element);
    NodeList list;
    ASSERT_EQ(doc.selectNodes("//KestrelSystemProfile", list), S_OK);
    long count = -1;
    list.get_length(&count);
    EXPECT_EQ(count, 0);
}

// A default-constructed Document, Node or NodeList holds no object. Calling through it throws
// ComError with E_POINTER instead of returning an HRESULT, and so does passing a null node as an
// argument.
TEST_F(Dom, NullHandlesThrowPointerErrors) {
    auto expect_pointer_error = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const ComError& e) {
            EXPECT_EQ(e.Error(), E_POINTER);
        }
    };
    Node null_node;
    NodeList null_list;
    Document null_doc;
    Node out;
    Variant v;
    long n = 0;
    bool ok = false;
    expect_pointer_error([&] { null_node.selectSingleNode("./@Name", out); });
    expect_pointer_error([&] { null_node.getAttribute("Name", v); });
    expect_pointer_error([&] { null_node.get_nodeValue(v); });
    expect_pointer_error([&] { null_list.get_length(&n); });
    expect_pointer_error([&] { null_list.nextNode(out); });
    expect_pointer_error([&] { null_doc.load("/x.xml", &ok); });
    Node root;
    Load(kProfiles);
    ASSERT_EQ(doc.documentElement(root), S_OK);
    expect_pointer_error([&] { root.appendChild(null_node); });
}

TEST_F(Dom, VariantConversions) {
    // Each case either converts to the given VT_I4 value or throws the given HRESULT. A throw must
    // leave the variant as it was.
    struct Case {
        Variant from;
        int32_t i4;  // expected VT_I4 value when hr is S_OK
        HRESULT hr;  // S_OK or the HRESULT thrown
    };
    // The fractional cases show round-half-to-even: 2.5 goes to 2, 3.5 goes to 4 and 2.51 goes to
    // 3. Surrounding spaces are ignored, an empty variant converts to 0, and values outside the
    // int32 range overflow.
    const Case to_i4[] = {
        {Variant("42"), 42, S_OK},
        {Variant("  -7 "), -7, S_OK},
        {Variant("+2147483647"), 2147483647, S_OK},
        {Variant("-2147483648"), INT32_MIN, S_OK},
        {Variant("2.5"), 2, S_OK},
        {Variant("3.5"), 4, S_OK},
        {Variant("2.51"), 3, S_OK},
        {Variant(17), 17, S_OK},
        {Variant(), 0, S_OK},
        {Variant(""), 0, DISP_E_TYPEMISMATCH},
        {Variant("   "), 0, DISP_E_TYPEMISMATCH},
        {Variant("abc"), 0, DISP_E_TYPEMISMATCH},
        {Variant("12abc"), 0, DISP_E_TYPEMISMATCH},
        {Variant("-"), 0, DISP_E_TYPEMISMATCH},
        {Variant::Null(), 0, DISP_E_TYPEMISMATCH},
        {Variant("2147483648"), 0, DISP_E_OVERFLOW},
        {Variant("-2147483649"), 0, DISP_E_OVERFLOW},
        {Variant("99999999999999999999"), 0, DISP_E_OVERFLOW},
    };
    for (const auto& c : to_i4) {
        Variant v = c.from;
        SCOPED_TRACE(v.bstrVal());
        if (c.hr == S_OK) {
            v.ChangeType(VT_I4);
            EXPECT_EQ(v.vt(), VT_I4);
            EXPECT_EQ(v.lVal(), c.i4);
        } else {
            try {
                v.ChangeType(VT_I4);
                ADD_FAILURE() << "no exception";
            } catch (const ComError& e) {
                EXPECT_EQ(e.Error(), c.hr);
                // A failed conversion leaves the type and the text as they were, so callers may
                // retry or report the original value.
                EXPECT_EQ(v.vt(), c.from.vt());  // unchanged
                EXPECT_EQ(v.bstrVal(), c.from.bstrVal());
            }
        }
    }
    Variant v(-15);
    v.ChangeType(VT_BSTR);
    EXPECT_EQ(v.vt(), VT_BSTR);
    EXPECT_EQ(v.bstrVal(), "-15");
    Variant empty;
    empty.ChangeType(VT_BSTR);
    EXPECT_EQ(empty.bstrVal(), "");
    Variant null = Variant::Null();
    EXPECT_THROW(null.ChangeType(VT_BSTR), ComError);
    // The conversions shown go between integer and string. A VT_BOOL target throws.
    EXPECT_THROW(v.ChangeType(11 /* VT_BOOL */), ComError);

    // An unconvertible attribute, read the way the profile readers read LastUpdate.
    Load(kProfiles);
    Node b, last_update;
    ASSERT_EQ(doc.selectSingleNode("//KestrelSystemProfile[@Name='B']", b), S_OK);
    ASSERT_EQ(b.selectSingleNode("./@LastUpdate", last_update), S_OK);
    Variant value;
    ASSERT_EQ(last_update.get_nodeValue(value), S_OK);
    // B's LastUpdate is an empty string, and "" fails with a type mismatch. Reading it as a number
    // throws.
    EXPECT_THROW(value.ChangeType(VT_I4), ComError);
}

TEST_F(Dom, EightBitTextRoundTrips) {
    // From 0x20 to 0xFF this is 224 bytes, plus a tab, so 225 characters. Every one must survive a
    // save and a load unchanged.
    std::string all;  // every byte value a text may hold, except the control characters
    for (int c = 0x20; c <= 0xFF; ++c) all += static_cast<char>(c);
    all += "\t";
    Node root;
    ASSERT_EQ(doc.createElement("R\xE9sum\xE9", root), S_OK);
    ASSERT_EQ(root.setAttribute("Caf\xE9", all), S_OK);
    ASSERT_EQ(doc.putref_documentElement(root), S_OK);
    const std::string path = host.at("latin1.xml");
    ASSERT_EQ(doc.save(path), S_OK);
    const std::string text = tsctest::read_file(path);
    // Each byte of the 8-bit interface is written as the UTF-8 encoding of the code point of the
    // same value, in names as well as values. So 0xE9 takes two bytes in the file.
    EXPECT_NE(text.find("R\xC3\xA9sum\xC3\xA9 Caf\xC3\xA9=\""), std::string::npos) << text;

    bool ok = false;
    ASSERT_EQ(doc.load(path, &ok), S_OK);
    ASSERT_TRUE(ok);
    ASSERT_EQ(doc.documentElement(root), S_OK);
    std::string name;
    root.nodeName(name);
    EXPECT_EQ(name, "R\xE9sum\xE9");
    Variant v;
    ASSERT_EQ(root.getAttribute("Caf\xE9", v), S_OK);
    EXPECT_EQ(v.bstrVal(), all);
    Node attr;
    // Selection also accepts 8-bit names in the path.
    ASSERT_EQ(doc.selectSingleNode("/R\xE9sum\xE9/@Caf\xE9", attr), S_OK);

    // Characters beyond U+00FF read as '?', one character each.
    tsctest::write_file(path, "<r a=\"\xE2\x82\xAC\xC4\x80x\xC3\xBF\"/>");
    ASSERT_EQ(doc.load(path, &ok), S_OK);
    ASSERT_EQ(doc.documentElement(root), S_OK);
    EXPECT_EQ(Attr(root, "a"), "??x\xFF");
}

TEST_F(Dom, LoadsUtf16WithByteOrderMark) {
    const std::u16string xml =
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<r a=\"\u00e9\u20ac\">\r\n  "
        u"<c>t</c>\r\n</r>";
    for (bool big_endian : {false, true}) {
        // The byte order mark picks the byte order, and each UTF-16 code unit is written in that
        // order: high byte first for big-endian, low byte first otherwise.
        std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t ch : xml) {
            char lo = static_cast<char>(ch & 0xFF), hi = static_cast<char>(ch >> 8);
            bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
        }
        const std::string path = host.at("utf16.xml");
        tsctest::write_file(path, bytes);
        bool ok = false;
        ASSERT_EQ(doc.load(path, &ok), S_OK) << doc.parseError();
        ASSERT_TRUE(ok);
        Node root, c;
        ASSERT_EQ(doc.documentElement(root), S_OK);
        EXPECT_EQ(Attr(root, "a"), "\xE9?");
        // The CR LF and indentation between the tags are whitespace-only text and are dropped, so
        // <c> is the first child.
        ASSERT_EQ(root.get_firstChild(c), S_OK);  // no whitespace text before <c>
        std::string name;
        c.nodeName(name);
        EXPECT_EQ(name, "c");
        // Saved as UTF-8: the declaration no longer names UTF-16.
        ASSERT_EQ(doc.save(path), S_OK);
        const std::string text = tsctest::read_file(path);
        // Characters the 8-bit interface cannot show survive in the document itself.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<r a=\"\xC3\xA9\xE2\x82\xAC\">", 0), 0u)
            << text;
    }
}

TEST_F(Dom, WhitespaceOnlyTextIsDropped) {
    // Text that is only whitespace is dropped, while text with other characters keeps its spaces.
    // So a keeps " x ", b ends up empty, and root's text joins " x ", "y" and "z" into " x yz".
    Load("<r>\n  <a> x </a>\n  <b>\n  </b><c>y<d/>z</c>\n</r>");
    Node root, first, a;
    ASSERT_EQ(doc.documentElement(root), S_OK);
    ASSERT_EQ(root.get_firstChild(first), S_OK);
    EXPECT_EQ(first.nodeType(), NODE_ELEMENT);
    std::string text;
    ASSERT_EQ(root.selectSingleNode("a", a), S_OK);
    a.get_text(text);
    EXPECT_EQ(text, " x ");
    NodeList empty;
    ASSERT_EQ(root.selectNodes("b/node()", empty), S_OK);
    long n = -1;
    empty.get_length(&n);
    EXPECT_EQ(n, 0);
    root.get_text(text);
    EXPECT_EQ(text, " x yz");
}

TEST_F(Dom, LoadFailuresLeaveAnEmptyDocument) {
    const std::string dir = host.at("bad");
    fs::create_directories(dir);
    struct Case {
        const char* what;
        const char* file;     // nullptr: not created
        const char* content;  // written to the file
    };
    // Each case fails a different way: no file, bad nesting, no element, only a declaration, a DTD
    // with an entity, or a directory. All must give the same result.
    const Case cases[] = {
        {"missing file", "missing.xml", nullptr},
        {"malformed", "malformed.xml", "<r><a></r>"},
        {"no element", "empty.xml", ""},
        {"only a declaration", "decl.xml", "<?xml version=\"1.0\"?>"},
        {"document type", "dtd.xml", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>"},
        {"a directory", "sub", nullptr},
    };
    fs::create_directories(dir + "/sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loading a document first shows that a failed load also discards what was there before,
        // rather than keeping it.
        Load("<previous/>");
        if (c.content != nullptr) tsctest::write_file(dir + "/" + c.file, c.content);
        bool ok = true;
        EXPECT_EQ(doc.load(dir + "/" + c.file, &ok), S_FALSE);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(doc.parseError().empty());
        Node root;
        EXPECT_EQ(doc.documentElement(root), S_FALSE);
        EXPECT_EQ(doc.save(host.at("never.xml")), E_FAIL);  // nothing to save
    }
    EXPECT_FALSE(tsctest::file_exists(host.at("never.xml")));
}

// Runs body in a child process and returns its exit status.
int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    // The child returns from InChild through _exit, so its state changes never reach the test
    // process.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST_F(Dom, FailedSaveLeavesTheOldFile) {
    Load(kProfiles);
    // A work directory that an unprivileged user owns, outside the private host root.
    char tmpl[] = "/tmp/tsc-dom-save-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string work = tmpl;
    // mkdtemp creates the directory with mode 0700. 0755 lets the unprivileged user reach the
    // files inside it.
    chmod(work.c_str(), 0755);
    const std::string dir = work + "/data";
    const std::string path = dir + "/TSLProfiles.xml";
    const std::string old_text = "<KestrelSystemProfiles Old=\"1\"/>\n";
    fs::create_directories(dir);
    tsctest::write_file(path, old_text);
    const uid_t nobody = 65534;
    // Only root can give the files away. When the test runs unprivileged it already owns them, and
    // the modes set below restrict it directly.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }

    // 1. The directory takes no new file: the temporary file cannot be made.
    chmod(dir.c_str(), 0555);
    int status = InChild([&] {
        // As root, the child drops to the unprivileged uid so the 0555 directory actually stops
        // it. Code 10 separates a failed drop from a wrong save result.
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 10;
        return doc.save(path) == E_ACCESSDENIED ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tsctest::read_file(path), old_text);
    chmod(dir.c_str(), 0755);

    // 2. The disk fills up while writing (a file-size limit stands in for it).
    status = InChild([&] {
        // With SIGXFSZ ignored, a write past the 100-byte limit fails with an error instead of
        // killing the child. The save must map that failure to ERROR_DISK_FULL and keep the old
        // file.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        return doc.save(path) == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tsctest::read_file(path), old_text);

    // 3. A read-only file is not replaced; a directory neither.
    chmod(path.c_str(), 0444);
    EXPECT_EQ(doc.save(path), E_ACCESSDENIED);
    EXPECT_EQ(tsctest::read_file(path), old_text);
    EXPECT_EQ(doc.save(dir), E_ACCESSDENIED);
    chmod(path.c_str(), 0640);
    // None of the failed saves may leave a temporary file beside the document.
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"TSLProfiles.xml"});  // no leftovers

    // 4. A missing directory.
    EXPECT_EQ(doc.save(dir + "/none/x.xml"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));

    // Then a save that works replaces the file whole, keeping its permissions, and
    // refuses a symbolic link in place of the file, leaving the link and the file it names.
    ASSERT_EQ(doc.save(path), S_OK);
    EXPECT_EQ(tsctest::read_file(path).rfind("<?xml version=\"1.0\"?>\n<KestrelSystemProfiles", 0),
              0u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::string link = work + "/link.xml";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    const std::string saved = tsctest::read_file(path);
    Load("<Linked/>");
    // A symbolic link in place of the file is refused. Both the link and the file it points to
    // must stay as they were.
    EXPECT_EQ(doc.save(link), E_ACCESSDENIED);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(tsctest::read_file(path), saved);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"TSLProfiles.xml"});
    fs::remove_all(work);
}

}  // namespace
