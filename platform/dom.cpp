#include "platform/dom.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/dom_internal.h"
#include "platform/lifetime.h"

namespace host::dom {

namespace {

using detail::DocData;
using detail::EqualsIgnoreCase;
using detail::FromUtf8;
using detail::Utf8View;

// An XML name (UTF-8): no markup, quote, blank or control characters; not starting with a
// digit, '-' or '.'.
bool ValidName(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) continue;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

// ---- compiled XPath expressions, per thread ----

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr size_t kQueryCacheLimit = 256;

using QueryCache =
    std::unordered_map<std::string, std::unique_ptr<pugi::xpath_query>, TextHash, std::equal_to<>>;

// Each thread's cache hangs on a thread-specific key whose destructor frees it when the thread
// ends. Unlike a thread-local object with a destructor, the key neither holds the library
// loaded after dlclose nor frees the main thread's cache before the exit handlers run (which
// may still call the library). At dlclose the key is deleted and the calling thread's cache
// freed; caches of threads that are still running are left behind.
pthread_key_t g_query_key;
bool g_query_key_made = false;
pthread_once_t g_query_once = PTHREAD_ONCE_INIT;

void FreeQueryCache(void* cache) { delete static_cast<QueryCache*>(cache); }

void DeleteQueryKeyAtUnload() {
    if (!g_query_key_made) return;
    FreeQueryCache(pthread_getspecific(g_query_key));
    pthread_key_delete(g_query_key);
    g_query_key_made = false;
}

void MakeQueryKey() {
    g_query_key_made = pthread_key_create(&g_query_key, FreeQueryCache) == 0;
    if (g_query_key_made) host::AtUnload(DeleteQueryKeyAtUnload);
}

// The calling thread's cache; null when none can be made (the query is then not cached).
QueryCache* ThreadQueryCache() {
    pthread_once(&g_query_once, MakeQueryKey);
    if (!g_query_key_made) return nullptr;
    auto* cache = static_cast<QueryCache*>(pthread_getspecific(g_query_key));
    if (cache != nullptr) return cache;
    cache = new (std::nothrow) QueryCache();
    if (cache != nullptr && pthread_setspecific(g_query_key, cache) != 0) {
        delete cache;
        cache = nullptr;
    }
    return cache;
}

// The last query compiled without a cache, per thread (kept until the thread's next one).
thread_local pugi::xpath_query* t_last_query = nullptr;

const pugi::xpath_query* CompiledQuery(std::string_view xpath, HRESULT& hr) {
    QueryCache* cache = ThreadQueryCache();
    if (cache != nullptr) {
        auto it = cache->find(xpath);
        if (it != cache->end()) return it->second.get();
    }
    if (xpath.find('\0') != std::string_view::npos) {
        hr = E_INVALIDARG;
        return nullptr;
    }
    std::string utf8 = Latin1ToUtf8(xpath);
    std::unique_ptr<pugi::xpath_query> query;
    try {
        query = std::make_unique<pugi::xpath_query>(utf8.c_str());
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    } catch (const std::exception&) {
        hr = E_FAIL;  // a syntax error
        return nullptr;
    }
    if (!*query) {
        hr = E_FAIL;
        return nullptr;
    }
    if (cache == nullptr) {
        delete t_last_query;
        t_last_query = query.release();
        return t_last_query;
    }
    if (cache->size() >= kQueryCacheLimit) cache->clear();
    return cache->emplace(std::string(xpath), std::move(query)).first->second.get();
}

// "@Name" or "./@Name" with a plain ASCII name: answered without the XPath engine.
bool SimpleAttributePath(std::string_view x, std::string_view& name) {
    if (x.substr(0, 3) == "./@") {
        x.remove_prefix(3);
    } else if (x.substr(0, 1) == "@") {
        x.remove_prefix(1);
    } else {
        return false;
    }
    if (x.empty()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        char c = x[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
        if (!ok) return false;
    }
    name = x;
    return true;
}

pugi::xml_attribute FindAttribute(pugi::xml_node element, std::string_view utf8_name) {
    // pugixml's own lookup wants a terminated name: short names are copied to the stack.
    char name[128];
    if (utf8_name.size() < sizeof name) {
        std::memcpy(name, utf8_name.data(), utf8_name.size());
        name[utf8_name.size()] = '\0';
        return element.attribute(name);
    }
    return element.attribute(std::string(utf8_name).c_str());
}

// The child of the document node that holds n (n itself at the top), or none for the
// document node.
pugi::xml_node TopLevel(pugi::xml_node n) {
    if (!n || n.type() == pugi::node_document) return pugi::xml_node();
    for (pugi::xml_node p = n.parent(); p && p.type() != pugi::node_document; p = p.parent()) n = p;
    return n;
}

pugi::xml_node Owner(const pugi::xpath_node& xn) {
    return xn.attribute() ? xn.parent() : xn.node();
}

// Drops the nodes outside the tree, except those in the context's own detached subtree.
pugi::xpath_node_set WithoutParked(const DocData& d, const pugi::xpath_node_set& set,
                                   pugi::xml_node context) {
    pugi::xml_node home = TopLevel(context);
    std::vector<pugi::xpath_node> kept;
    kept.reserve(set.size());
    for (const auto& xn : set) {
        pugi::xml_node top = TopLevel(Owner(xn));
        if (!top || top == home || !d.IsParked(top)) kept.push_back(xn);
    }
    if (kept.empty()) return pugi::xpath_node_set();
    return pugi::xpath_node_set(kept.data(), kept.data() + kept.size(),
                                pugi::xpath_node_set::type_sorted);
}

std::string DeclarationData(pugi::xml_node decl) {
    std::string out;
    for (pugi::xml_attribute a = decl.first_attribute(); a; a = a.next_attribute()) {
        if (!out.empty()) out += ' ';
        out += a.name();
        out += "=\"";
        out += a.value();
        out += '"';
    }
    return out;
}

// Parses version="1.0" encoding='UTF-8' standalone="yes" into the declaration's attributes.
bool ParseDeclaration(std::string_view data, pugi::xml_node decl) {
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (true) {
        while (i < data.size() && blank(data[i])) ++i;
        if (i == data.size()) return true;
        size_t start = i;
        while (i < data.size() && !blank(data[i]) && data[i] != '=') ++i;
        std::string name(data.substr(start, i - start));
        if (name != "version" && name != "encoding" && name != "standalone") return false;
        while (i < data.size() && blank(data[i])) ++i;
        if (i == data.size() || data[i] != '=') return false;
        ++i;
        while (i < data.size() && blank(data[i])) ++i;
        if (i == data.size() || (data[i] != '"' && data[i] != '\'')) return false;
        char quote = data[i++];
        size_t end = data.find(quote, i);
        if (end == std::string_view::npos) return false;
        std::string value(data.substr(i, end - i));
        if (value.find_first_of("<&") != std::string::npos) return false;
        if (decl.attribute(name.c_str())) return false;
        decl.append_attribute(name.c_str()).set_value(value.c_str());
        i = end + 1;
        if (i < data.size() && !blank(data[i])) return false;
    }
}

void AppendText(pugi::xml_node n, std::string& out) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            out += c.value();
        } else if (c.type() == pugi::node_element) {
            AppendText(c, out);
        }
    }
}

}  // namespace

// ---- Node ----

bool Node::operator==(const Node& other) const {
    return doc_ == other.doc_ && node_ == other.node_ && attr_ == other.attr_;
}

pugi::xpath_node Node::Context() const {
    return attr_ ? pugi::xpath_node(attr_, node_) : pugi::xpath_node(node_);
}

DOMNodeType Node::nodeType() const {
    Check();
    if (attr_) return NODE_ATTRIBUTE;
    switch (node_.type()) {
        case pugi::node_document:
            return NODE_DOCUMENT;
        case pugi::node_element:
            return NODE_ELEMENT;
        case pugi::node_pcdata:
            return NODE_TEXT;
        case pugi::node_cdata:
            return NODE_CDATA_SECTION;
        case pugi::node_pi:
        case pugi::node_declaration:
            return NODE_PROCESSING_INSTRUCTION;
        case pugi::node_comment:
            return NODE_COMMENT;
        default:
            return NODE_INVALID;
    }
}

HRESULT Node::nodeName(std::string& name) const {
    Check();
    if (attr_) {
        name = FromUtf8(attr_.name());
        return S_OK;
    }
    switch (node_.type()) {
        case pugi::node_document:
            name = "#document";
            break;
        case pugi::node_pcdata:
            name = "#text";
            break;
        case pugi::node_cdata:
            name = "#cdata-section";
            break;
        case pugi::node_comment:
            name = "#comment";
            break;
        case pugi::node_declaration:
            name = "xml";
            break;
        default:
            name = FromUtf8(node_.name());
    }
    return S_OK;
}

HRESULT Node::get_nodeValue(Variant& value) const {
    Check();
    if (attr_) {
        value = Variant(FromUtf8(attr_.value()));
        return S_OK;
    }
    switch (node_.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi:
            value = Variant(FromUtf8(node_.value()));
            return S_OK;
        case pugi::node_declaration:
            value = Variant(DeclarationData(node_));
            return S_OK;
        default:
            value = Variant::Null();
            return S_FALSE;
    }
}

HRESULT Node::put_nodeValue(const Variant& value) const {
    Check();
    Variant text = value;
    text.ChangeType(VT_BSTR);
    std::string utf8 = Latin1ToUtf8(text.bstrVal());
    if (attr_) return attr_.set_value(utf8.c_str(), utf8.size()) ? S_OK : E_OUTOFMEMORY;
    switch (node_.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_comment:
        case pugi::node_pi:
            return node_.set_value(utf8.c_str(), utf8.size()) ? S_OK : E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

HRESULT Node::get_text(std::string& text) const {
    Check();
    if (attr_) {
        text = FromUtf8(attr_.value());
        return S_OK;
    }
    switch (node_.type()) {
        case pugi::node_element:
        case pugi::node_document: {
            std::string utf8;
            AppendText(node_, utf8);
            text = FromUtf8(utf8.c_str());
            return S_OK;
        }
        case pugi::node_declaration:
            text = DeclarationData(node_);
            return S_OK;
        default:
            text = FromUtf8(node_.value());
            return S_OK;
    }
}

HRESULT Node::selectNodes(std::string_view xpath, NodeList& list) const {
    Check();
    HRESULT hr = S_OK;
    const pugi::xpath_query* query = CompiledQuery(xpath, hr);
    if (query == nullptr) return hr;
    if (query->return_type() != pugi::xpath_type_node_set) return E_FAIL;
    try {
        pugi::xpath_node_set set = query->evaluate_node_set(Context());
        set.sort();
        if (!doc_->parked.empty()) set = WithoutParked(*doc_, set, node_);
        list.doc_ = doc_;
        list.set_ = std::move(set);
        list.next_ = 0;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT Node::selectSingleNode(std::string_view xpath, Node& node) const {
    Check();
    std::string_view simple;
    if (SimpleAttributePath(xpath, simple)) {
        pugi::xml_attribute a;
        if (!attr_ && node_.type() == pugi::node_element) a = FindAttribute(node_, simple);
        if (!a) {
            node = Node();
            return S_FALSE;
        }
        node = Node(doc_, node_, a);
        return S_OK;
    }
    HRESULT hr = S_OK;
    const pugi::xpath_query* query = CompiledQuery(xpath, hr);
    if (query == nullptr) return hr;
    if (query->return_type() != pugi::xpath_type_node_set) return E_FAIL;
    try {
        pugi::xpath_node found;
        if (doc_->parked.empty()) {
            found = query->evaluate_node(Context());
        } else {
            pugi::xpath_node_set set = query->evaluate_node_set(Context());
            set.sort();
            set = WithoutParked(*doc_, set, node_);
            if (!set.empty()) found = set.first();
        }
        if (!found) {
            node = Node();
            return S_FALSE;
        }
        node = Node(doc_, Owner(found), found.attribute());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT Node::getAttribute(std::string_view name, Variant& value) const {
    Check();
    if (attr_ || node_.type() != pugi::node_element) return E_NOINTERFACE;
    std::string buffer;
    pugi::xml_attribute a = FindAttribute(node_, Utf8View(name, buffer));
    if (!a) {
        value = Variant::Null();
        return S_FALSE;
    }
    value = Variant(FromUtf8(a.value()));
    return S_OK;
}

HRESULT Node::setAttribute(std::string_view name, const Variant& value) const {
    Check();
    if (attr_ || node_.type() != pugi::node_element) return E_NOINTERFACE;
    std::string text;
    switch (value.vt()) {
        case VT_BSTR:
            text = Latin1ToUtf8(value.bstrVal());
            break;
        case VT_I4:
            text = std::to_string(value.lVal());
            break;
        case VT_EMPTY:
            break;
        default:
            return E_INVALIDARG;
    }
    std::string buffer;
    std::string_view utf8_name = Utf8View(name, buffer);
    if (!ValidName(utf8_name)) return E_FAIL;
    pugi::xml_attribute a = FindAttribute(node_, utf8_name);
    if (!a) a = node_.append_attribute(std::string(utf8_name).c_str());
    if (!a || !a.set_value(text.c_str(), text.size())) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT Node::removeAttribute(std::string_view name) const {
    Check();
    if (attr_ || node_.type() != pugi::node_element) return E_NOINTERFACE;
    std::string buffer;
    pugi::xml_attribute a = FindAttribute(node_, Utf8View(name, buffer));
    if (a) node_.remove_attribute(a);
    return S_OK;
}

HRESULT Node::appendChild(const Node& child, Node* result) const {
    return insertBefore(child, Node(), result);
}

HRESULT Node::insertBefore(const Node& child, const Node& ref, Node* result) const {
    Check();
    child.Check();
    if (result != nullptr) *result = Node();
    if (child.doc_ != doc_ || (ref && ref.doc_ != doc_)) return E_INVALIDARG;
    if (attr_ || (node_.type() != pugi::node_element && node_.type() != pugi::node_document))
        return E_FAIL;
    if (child.attr_ || child.node_.type() == pugi::node_document) return E_FAIL;
    if (ref && (ref.attr_ || ref.node_.parent() != node_)) return E_INVALIDARG;
    if (ref && ref.node_ == child.node_) {
        if (result != nullptr) *result = child;
        return S_OK;
    }
    if (node_.type() == pugi::node_document) {
        if (child.node_.type() == pugi::node_element) {
            pugi::xml_node current = doc_->Element();
            if (current && current != child.node_) return E_FAIL;  // one document element
        }
    } else if (child.node_.type() == pugi::node_declaration) {
        return E_FAIL;
    }
    bool was_parked = child.node_.parent().type() == pugi::node_document && !doc_->parked.empty() &&
                      doc_->IsParked(child.node_);
    pugi::xml_node moved =
        ref ? node_.insert_move_before(child.node_, ref.node_) : node_.append_move(child.node_);
    if (!moved) return E_FAIL;  // into itself or one of its descendants
    if (was_parked) doc_->Unpark(moved);
    if (result != nullptr) *result = Node(doc_, moved);
    return S_OK;
}

HRESULT Node::removeChild(const Node& child, Node* result) const {
    Check();
    child.Check();
    if (result != nullptr) *result = Node();
    if (child.doc_ != doc_ || child.attr_ || attr_) return E_INVALIDARG;
    if (child.node_.parent() != node_) return E_INVALIDARG;
    if (node_.type() == pugi::node_document && doc_->IsParked(child.node_)) return E_INVALIDARG;
    pugi::xml_node moved = doc_->Park(child.node_);
    if (!moved) return E_FAIL;
    if (result != nullptr) *result = Node(doc_, moved);
    return S_OK;
}

HRESULT Node::get_parentNode(Node& parent) const {
    Check();
    pugi::xml_node p = attr_ ? pugi::xml_node() : node_.parent();
    if (p && p.type() == pugi::node_document && doc_->IsParked(node_)) p = pugi::xml_node();
    parent = p ? Node(doc_, p) : Node();
    return p ? S_OK : S_FALSE;
}

HRESULT Node::get_firstChild(Node& child) const {
    Check();
    pugi::xml_node c = attr_ ? pugi::xml_node() : node_.first_child();
    if (node_.type() == pugi::node_document) {
        while (c && doc_->IsParked(c)) c = c.next_sibling();
    }
    child = c ? Node(doc_, c) : Node();
    return c ? S_OK : S_FALSE;
}

HRESULT Node::get_nextSibling(Node& sibling) const {
    Check();
    pugi::xml_node s;
    bool top = !attr_ && node_.parent().type() == pugi::node_document;
    if (!attr_ && !(top && doc_->IsParked(node_))) {
        s = node_.next_sibling();
        if (top) {
            while (s && doc_->IsParked(s)) s = s.next_sibling();
        }
    }
    sibling = s ? Node(doc_, s) : Node();
    return s ? S_OK : S_FALSE;
}

// ---- NodeList ----

HRESULT NodeList::get_length(long* length) const {
    Check();
    if (length == nullptr) return E_POINTER;
    *length = static_cast<long>(set_.size());
    return S_OK;
}

HRESULT NodeList::nextNode(Node& node) {
    Check();
    if (next_ < 0 || static_cast<size_t>(next_) >= set_.size()) {
        node = Node();
        return S_FALSE;
    }
    const pugi::xpath_node& xn = set_[static_cast<size_t>(next_++)];
    node = Node(doc_, Owner(xn), xn.attribute());
    return S_OK;
}

HRESULT NodeList::reset() {
    Check();
    next_ = 0;
    return S_OK;
}

Node NodeList::item(long index) const {
    Check();
    if (index < 0 || static_cast<size_t>(index) >= set_.size()) return Node();
    const pugi::xpath_node& xn = set_[static_cast<size_t>(index)];
    return Node(doc_, Owner(xn), xn.attribute());
}

HRESULT NodeList::get_item(long index, Node& node) const {
    node = item(index);
    return node ? S_OK : S_FALSE;
}

// ---- Document ----

HRESULT CreateDocument(Document& document) {
    if (!host::ComInitialized()) return CO_E_NOTINITIALIZED;
    try {
        auto data = std::make_shared<DocData>();
        pugi::xml_node root = data->doc;
        document = Document();
        document.doc_ = std::move(data);
        document.node_ = root;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Document::clone(Document& copy) const {
    Check();
    try {
        auto fresh = std::make_shared<DocData>();
        fresh->doc.reset(doc_->doc);
        fresh->parse_error = doc_->parse_error;
        if (!doc_->parked.empty()) {
            // The copy keeps the document node's children in order: a parked node of the
            // original is parked at the same place in the copy.
            pugi::xml_node mine = fresh->doc.first_child();
            for (pugi::xml_node c = doc_->doc.first_child(); c && mine;
                 c = c.next_sibling(), mine = mine.next_sibling()) {
                if (doc_->IsParked(c)) fresh->parked.push_back(mine);
            }
        }
        pugi::xml_node root = fresh->doc;
        copy = Document();
        copy.doc_ = std::move(fresh);
        copy.node_ = root;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT Document::documentElement(Node& element) const {
    Check();
    pugi::xml_node e = doc_->Element();
    element = e ? Node(doc_, e) : Node();
    return e ? S_OK : S_FALSE;
}

HRESULT Document::putref_documentElement(const Node& element) const {
    Check();
    element.Check();
    if (element.doc_ != doc_) return E_INVALIDARG;
    if (element.attr_ || element.node_.type() != pugi::node_element) return E_INVALIDARG;
    pugi::xml_node current = doc_->Element();
    if (current == element.node_) return S_OK;
    bool was_parked =
        element.node_.parent().type() == pugi::node_document && doc_->IsParked(element.node_);
    pugi::xml_node moved = current ? doc_->doc.insert_move_before(element.node_, current)
                                   : doc_->doc.append_move(element.node_);
    if (!moved) return E_FAIL;
    if (was_parked) doc_->Unpark(moved);
    if (current) doc_->Park(current);
    return S_OK;
}

HRESULT Document::createElement(std::string_view name, Node& element) const {
    Check();
    element = Node();
    std::string utf8 = Latin1ToUtf8(name);
    if (!ValidName(utf8)) return E_FAIL;
    pugi::xml_node e = doc_->doc.append_child(pugi::node_element);
    if (!e) return E_OUTOFMEMORY;
    e.set_name(utf8.c_str());
    doc_->parked.push_back(e);
    element = Node(doc_, e);
    return S_OK;
}

HRESULT Document::createProcessingInstruction(std::string_view target, std::string_view data,
                                              Node& instruction) const {
    Check();
    instruction = Node();
    std::string name = Latin1ToUtf8(target);
    std::string value = Latin1ToUtf8(data);
    if (!ValidName(name) || value.find("?>") != std::string::npos) return E_FAIL;
    pugi::xml_node n;
    if (name == "xml") {
        n = doc_->doc.append_child(pugi::node_declaration);
        if (!n) return E_OUTOFMEMORY;
        if (!ParseDeclaration(value, n)) {
            doc_->doc.remove_child(n);
            return E_FAIL;
        }
    } else {
        if (EqualsIgnoreCase(name, "xml")) return E_FAIL;  // reserved
        n = doc_->doc.append_child(pugi::node_pi);
        if (!n) return E_OUTOFMEMORY;
        n.set_name(name.c_str());
        n.set_value(value.c_str());
    }
    doc_->parked.push_back(n);
    instruction = Node(doc_, n);
    return S_OK;
}

HRESULT Document::setProperty(std::string_view name, const Variant& value) const {
    Check();
    if (name == "SelectionLanguage") {
        return value.vt() == VT_BSTR && value.bstrVal() == "XPath" ? S_OK : E_NOTIMPL;
    }
    if (name == "ProhibitDTD") {
        Variant v = value;
        v.ChangeType(VT_I4);
        return v.lVal() != 0 ? S_OK : E_NOTIMPL;
    }
    if (name == "NewParser" || name == "SelectionNamespaces") {
        return name == "NewParser" || value.bstrVal().empty() ? S_OK : E_NOTIMPL;
    }
    return E_INVALIDARG;
}

HRESULT Document::put_validateOnParse(bool validate) const {
    Check();
    return validate ? E_NOTIMPL : S_OK;
}

HRESULT Document::put_resolveExternals(bool resolve) const {
    Check();
    return resolve ? E_NOTIMPL : S_OK;
}

HRESULT Document::put_async(bool async) const {
    Check();
    return async ? E_NOTIMPL : S_OK;
}

}  // namespace host::dom
