// A small XML DOM over pugixml (XPath 1.0) with the operations and HRESULTs of the platform's
// DOM that the profile and snapshot code use.
//
// Results: S_OK; S_FALSE when a single-node selection finds nothing, an attribute is missing
// or a node has no value; a negative HRESULT on failure. A call through a null handle throws
// ComError(E_POINTER), and a failed Variant conversion throws ComError with the conversion's
// HRESULT, as the COM support layer does.
//
// Text: the library's strings are 8-bit (Latin-1). Names, values and XPath expressions are
// converted to the document's UTF-8 on the way in and back on the way out, so that every byte
// value round-trips; a character beyond U+00FF reads back as '?'. Lengths of the returned
// strings therefore count characters.
//
// Handles (Document, Node, NodeList) are cheap to copy and keep their document alive. New
// nodes (createElement, createProcessingInstruction) and removed nodes stay usable outside
// the tree: they are neither saved nor found by selections from the tree until inserted.
//
// Resource limits. load and loadXML refuse, like text that does not parse (S_FALSE, *loaded
// false, the reason in parseError()):
// - a document larger than the size limit: the REG_DWORD value "MaxXmlDocumentSize" (bytes)
//   of HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tessel, read once per process; when it is
//   missing, zero or unreadable, 64 MiB. The file is never read beyond the limit.
// - elements nested deeper than kMaxDocumentDepth (the document element is at depth 1).
// - anything but a regular file: a FIFO, a device, a socket or a directory is refused at
//   once, without reading from it and without waiting for a writer. A symbolic link to a
//   regular file is read (installations link documents to shared storage); one to anything
//   else is refused like the thing it names.
// save writes the tree as it is, adding no whitespace inside the document element (a line
// break follows the declaration and each top-level node), so saving a loaded document again
// gives the same bytes, whatever its depth.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "tsc_wintypes.h"

namespace host::dom {

using host::ComError;

inline constexpr size_t kDefaultMaxDocumentSize = size_t{64} << 20;
inline constexpr int kMaxDocumentDepth = 256;
// The size limit in effect (the setting, or the default).
size_t MaxDocumentSize();

// 8-bit (Latin-1) text as UTF-8, the form the parser and the files hold.
std::string Latin1ToUtf8(std::string_view latin1);

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;

enum DOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
};

// A value: empty, null, 8-bit text or a 32-bit integer.
class Variant {
  public:
    Variant() = default;
    Variant(const char* text) : vt_(VT_BSTR), str_(text == nullptr ? "" : text) {}
    Variant(std::string text) : vt_(VT_BSTR), str_(std::move(text)) {}
    Variant(std::string_view text) : vt_(VT_BSTR), str_(text) {}
    Variant(int32_t value) : vt_(VT_I4), i4_(value) {}
    static Variant Null();

    VARTYPE vt() const { return vt_; }
    // The text of a VT_BSTR value ("" for other types).
    const std::string& bstrVal() const { return str_; }
    // The value of a VT_I4 (0 for other types).
    int32_t lVal() const { return i4_; }

    // Changes the value in place to VT_BSTR, VT_I4, VT_EMPTY or VT_NULL. Throws ComError:
    // DISP_E_TYPEMISMATCH for text that is no number ("" and "abc" included) or a null value,
    // DISP_E_OVERFLOW for a number outside 32 bits, DISP_E_BADVARTYPE for other types. The
    // value is unchanged after a throw. Text converts like "  -12 ", and a fraction rounds
    // half to even ("2.5" is 2).
    void ChangeType(VARTYPE to);
    void Clear();

  private:
    VARTYPE vt_ = VT_EMPTY;
    int32_t i4_ = 0;
    std::string str_;
};

namespace detail {
struct DocData;
}

class NodeList;

// A node of a document: the document itself, an element, an attribute, a text, a processing
// instruction or a comment. A default-constructed handle is null.
class Node {
  public:
    Node() = default;

    explicit operator bool() const { return doc_ != nullptr; }
    bool isNull() const { return doc_ == nullptr; }
    // The same node of the same document.
    bool operator==(const Node& other) const;

    DOMNodeType nodeType() const;
    // Element, attribute or instruction name; "#text", "#comment", "#document" otherwise.
    HRESULT nodeName(std::string& name) const;
    HRESULT get_nodeName(std::string& name) const { return nodeName(name); }
    // Attributes, texts, comments and instructions: VT_BSTR, S_OK. Elements and documents
    // have no value: VT_NULL, S_FALSE.
    HRESULT get_nodeValue(Variant& value) const;
    // Text (or a value that converts to text). E_FAIL for elements and documents.
    HRESULT put_nodeValue(const Variant& value) const;
    // The text of all descendant texts (elements, documents) or the value.
    HRESULT get_text(std::string& text) const;

    // XPath 1.0 from this node. selectNodes answers S_OK with an empty list when nothing
    // matches; selectSingleNode answers S_FALSE and a null node. A bad expression: E_FAIL.
    HRESULT selectNodes(std::string_view xpath, NodeList& list) const;
    HRESULT selectSingleNode(std::string_view xpath, Node& node) const;

    // Element attributes. A missing attribute: S_FALSE and a VT_NULL value. setAttribute takes
    // text, an integer (written in decimal) or an empty value (""). On a node that is not an
    // element: E_NOINTERFACE.
    HRESULT getAttribute(std::string_view name, Variant& value) const;
    HRESULT setAttribute(std::string_view name, const Variant& value) const;
    HRESULT removeAttribute(std::string_view name) const;

    // Tree changes, on an element or the document. The child moves from wherever it is;
    // result (optional) receives it. insertBefore with a null ref appends. A document takes
    // one element only. E_INVALIDARG for a node of another document, a ref that is no child
    // of this node, or a removeChild of a node that is no child; E_FAIL for a change the tree
    // does not allow (a node into itself, an attribute or a document as a child).
    HRESULT appendChild(const Node& child, Node* result = nullptr) const;
    HRESULT insertBefore(const Node& child, const Node& ref, Node* result = nullptr) const;
    HRESULT removeChild(const Node& child, Node* result = nullptr) const;

    // S_FALSE and a null node when there is none.
    HRESULT get_parentNode(Node& parent) const;
    HRESULT get_firstChild(Node& child) const;
    HRESULT get_nextSibling(Node& sibling) const;

  protected:
    friend class Document;
    friend class NodeList;
    Node(std::shared_ptr<detail::DocData> doc, pugi::xml_node node,
         pugi::xml_attribute attr = pugi::xml_attribute())
        : doc_(std::move(doc)), node_(node), attr_(attr) {}
    void Check() const {
        if (doc_ == nullptr) throw ComError(E_POINTER);
    }
    pugi::xpath_node Context() const;

    std::shared_ptr<detail::DocData> doc_;
    // Handles into the tree; mutable because pugixml changes the tree through non-const
    // handle methods, and a const Node is a const handle, not a const node.
    mutable pugi::xml_node node_;       // the node; for an attribute, its element
    mutable pugi::xml_attribute attr_;  // set for attribute nodes only
};

// The result of selectNodes, in document order.
class NodeList {
  public:
    NodeList() = default;

    HRESULT get_length(long* length) const;
    // The next node and S_OK; at the end a null node and S_FALSE.
    HRESULT nextNode(Node& node);
    HRESULT reset();
    // Node i, or a null node when i is out of range.
    Node item(long index) const;
    HRESULT get_item(long index, Node& node) const;

  private:
    friend class Node;
    void Check() const {
        if (doc_ == nullptr) throw ComError(E_POINTER);
    }
    std::shared_ptr<detail::DocData> doc_;
    pugi::xpath_node_set set_;
    long next_ = 0;
};

// A document. Create it with CreateDocument (COM must be initialised on the thread).
class Document : public Node {
  public:
    Document() = default;

    // Loads a file (a Windows-form path, mapped to the host). UTF-8, UTF-16 with a byte-order
    // mark and declared encodings; whitespace-only text is dropped; a document type
    // declaration is refused. *loaded tells whether it worked: S_OK and true, or S_FALSE and
    // false with an empty document (reason in parseError()). This handle then refers to the
    // new content; nodes taken before (and copies of this handle) keep the old one.
    HRESULT load(std::string_view path, bool* loaded);
    // As load, parsing the bytes where they were read (no copy of them). When the file was
    // read, *read_status (optional) receives its status as the descriptor that read it saw it,
    // and `keep_bytes` (optional) is asked with that status whether it wants a copy of the
    // bytes (in *bytes) before they are parsed.
    HRESULT loadFile(std::string_view path, bool* loaded, struct stat* read_status,
                     bool (*keep_bytes)(const struct stat&, void*) = nullptr,
                     void* keep_context = nullptr, std::string* bytes = nullptr);
    // The same from 8-bit text.
    HRESULT loadXML(std::string_view xml, bool* loaded);
    // The same from the bytes of a file (as ReadDocumentFile gives them), as load parses them.
    HRESULT loadFileBytes(std::string_view bytes, bool* loaded);
    // Writes UTF-8, the document's own xml declaration first (its encoding dropped unless it
    // says UTF-8), then the tree. The file is replaced atomically (temporary file in the same
    // directory, flush, rename): a failure leaves the old file as it was. A file without write
    // permission or a directory: E_ACCESSDENIED; a document without an element: E_FAIL.
    HRESULT save(std::string_view path) const;
    // The document as 8-bit text, as save would write it.
    HRESULT get_xml(std::string& xml) const;
    const std::string& parseError() const;
    // A deep copy that shares no node with this document (nodes outside the tree included),
    // for a caller that changes a document others may be reading.
    HRESULT clone(Document& copy) const;
    // How many handles (documents and nodes, this one included) share this content: 1 when
    // nothing else can see a change made through this handle.
    long holders() const { return doc_.use_count(); }

    // S_FALSE and a null node when the document has no element.
    HRESULT documentElement(Node& element) const;
    HRESULT get_documentElement(Node& element) const { return documentElement(element); }
    // Makes element the document element, in place of the current one.
    HRESULT putref_documentElement(const Node& element) const;
    // New nodes outside the tree. An invalid name: E_FAIL. The target "xml" makes the xml
    // declaration, whose data holds version, encoding and standalone pseudo-attributes.
    HRESULT createElement(std::string_view name, Node& element) const;
    HRESULT createProcessingInstruction(std::string_view target, std::string_view data,
                                        Node& instruction) const;

    // Settings of the platform's DOM; the ones that matter here are fixed (XPath selection,
    // no validation, no external resources, synchronous loads), so they only accept those.
    HRESULT setProperty(std::string_view name, const Variant& value) const;
    HRESULT put_validateOnParse(bool validate) const;
    HRESULT put_resolveExternals(bool resolve) const;
    HRESULT put_async(bool async) const;

  private:
    friend HRESULT CreateDocument(Document& document);
    HRESULT Parse(void* data, size_t size, pugi::xml_encoding encoding, bool own, bool* loaded);
};

// A new empty document. CO_E_NOTINITIALIZED when the calling thread has not initialised COM.
HRESULT CreateDocument(Document& document);

// The bytes of the document file at `path` (a Windows-form path), read under the rules of load
// (a regular file within the size limit): S_OK with the bytes and, in *status when given, the
// file's status as the descriptor that read them saw it; S_FALSE with the reason in `error`;
// E_OUTOFMEMORY.
HRESULT ReadDocumentFile(std::string_view path, std::string& bytes, std::string& error,
                         struct stat* status = nullptr);

}  // namespace host::dom
