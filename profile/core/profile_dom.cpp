/*
 * Wraps the DOM library for the profiles document. A document is set up for XPath selection,
 * synchronous loading and no validation or external resolution; a fresh one gets the
 * KestrelSystemProfiles root with Product, Version and SharedDirectory attributes and an xml
 * declaration in front. Readers select a node under a context node by XPath and copy its value as
 * text into a caller buffer, a malloc'd copy or a 32-bit integer; one writer replaces a selected
 * node's value, and builders append Name/Value and Location elements to a parent. Status functions
 * give a distinct negative code per failing step; the builders return the DOM's HRESULT.
 */
#include "profile/core/profile_dom.h"

#include <cstdlib>
#include <cstring>

#include "platform/text_out.h"
#include "profile/core/profile_log.h"

namespace tsl {

// Steps run in order and stop at the first failure, leaving later properties unset on the
// half-made document; any exception becomes -2066.
TSLProfileStatus InitXMLDomDoc(Document& document) {
    try {
        HRESULT hr = host::dom::CreateDocument(document);
        if (DomFailed(hr) || !document) return -2001;
        if (DomFailed(document.setProperty("SelectionLanguage", Variant("XPath")))) return -2002;
        if (DomFailed(document.put_validateOnParse(false))) return -2061;
        if (DomFailed(document.put_resolveExternals(false))) return -2062;
        if (DomFailed(document.put_async(false))) return -2063;
    } catch (...) {
        return -2066;
    }
    return 0;
}

TSLProfileStatus GetStringAttribute(const Node& element, const char* name, char* buffer,
                                    uint32_t* length) {
    Variant value;
    if (DomFailed(element.getAttribute(name, value))) return -2114;
    // Converted to text in place; a value still not text afterwards gives -2115.
    value.ChangeType(host::dom::VT_BSTR);
    if (value.vt() != host::dom::VT_BSTR) return -2115;
    // -2116 when the text does not fit the caller's in/out length.
    if (!host::CopyOut(value.bstrVal(), buffer, length)) return -2116;
    return 0;
}

namespace {

// Selects the node and reads its value as text; the codes of the caller's context.
TSLProfileStatus SelectedValue(const Node& node, const char* xpath, std::string& out) {
    Node selected;
    // A selection that finds nothing without failing leaves selected empty, which gives -2120.
    if (DomFailed(node.selectSingleNode(xpath, selected))) return -2119;
    Variant value;
    if (!selected || DomFailed(selected.get_nodeValue(value))) return -2120;
    value.ChangeType(host::dom::VT_BSTR);
    if (value.vt() != host::dom::VT_BSTR) return -2121;
    out = value.bstrVal();
    return 0;
}

}  // namespace

TSLProfileStatus GetStringAttributeFromNode(const Node& node, const char* xpath, char* buffer,
                                            uint32_t* length) {
    std::string text;
    TSLProfileStatus rc = SelectedValue(node, xpath, text);
    if (rc != 0) return rc;
    if (!host::CopyOut(text, buffer, length)) return -2122;
    return 0;
}

TSLProfileStatus GetAllocatedStringAttributeFromNode(const Node& node, const char* xpath,
                                                     char** text, uint32_t* length) {
    *text = nullptr;
    *length = 0;
    std::string value;
    TSLProfileStatus rc = SelectedValue(node, xpath, value);
    if (rc != 0) return rc;
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy == nullptr) return -2075;
    std::memcpy(copy, value.c_str(), value.size() + 1);
    *text = copy;
    *length = static_cast<uint32_t>(value.size());
    return 0;
}

TSLProfileStatus GetLongAttributeFromNode(const Node& node, const char* xpath, int32_t* value) {
    Node selected;
    if (DomFailed(node.selectSingleNode(xpath, selected))) return -2317;
    Variant v;
    if (!selected || DomFailed(selected.get_nodeValue(v))) return -2318;
    // A value that does not convert to a 32-bit integer gives -2319, and *value is left untouched.
    v.ChangeType(host::dom::VT_I4);
    if (v.vt() != host::dom::VT_I4) return -2319;
    *value = v.lVal();
    return 0;
}

TSLProfileStatus SetStringAttributeFromNode(const Node& node, const char* xpath, const char* text) {
    Node selected;
    if (DomFailed(node.selectSingleNode(xpath, selected))) return -2354;
    // A null text writes an empty value; the node must already exist, since nothing is created.
    if (!selected || DomFailed(selected.put_nodeValue(std::string_view(text ? text : ""))))
        return -2355;
    return 0;
}

HRESULT CreateOneNameValueNode(const char* elementName, const char* name, const char* value,
                               const Document& document, const Node& parent) {
    // The element is filled before it is appended, so a failure before appendChild leaves parent
    // unchanged; the first failing HRESULT is returned, else appendChild's.
    Node element;
    HRESULT hr = document.createElement(elementName, element);
    if (DomFailed(hr)) return hr;
    hr = element.setAttribute("Name", Variant(name));
    if (DomFailed(hr)) return hr;
    hr = element.setAttribute("Value", Variant(value));
    if (DomFailed(hr)) return hr;
    return parent.appendChild(element);
}

HRESULT CreateOneLocationNode(const char* attr1, const char* value1, const char* attr2,
                              const char* value2, const Document& document, const Node& parent,
                              Node* location) {
    TSL_LOG(1, 1, "BEGIN", 0);
    Node element;
    HRESULT hr = document.createElement("Location", element);
    // Each step runs only while the previous one succeeded; *location is set only once the element
    // is in the parent.
    if (!DomFailed(hr)) hr = element.setAttribute(attr1, Variant(value1));
    if (!DomFailed(hr)) hr = element.setAttribute(attr2, Variant(value2));
    if (!DomFailed(hr)) hr = parent.appendChild(element);
    if (DomFailed(hr)) return TSL_FAIL(2, "failed to create location", hr, hr);
    if (location != nullptr) *location = element;
    TSL_LOG(1, 3, "END", 0);
    return hr;
}

TSLProfileStatus CreateEmptyTSLProfileDoc(Document& document) {
    TSL_LOG(2, 1, "BEGIN", 0);
    try {
        TSLProfileStatus rc = InitXMLDomDoc(document);
        if (rc != 0) {
            TSL_LOG(1, 2, "InitXMLDomDoc failed", rc);
            return rc;
        }
        Node root;
        HRESULT hr = document.createElement("KestrelSystemProfiles", root);
        if (DomFailed(hr)) return TSL_FAIL(3, "createElement failed", hr, -2003);
        // Version is stored as the number 2, and SharedDirectory starts empty.
        const std::pair<const char*, Variant> attributes[] = {
            {"Product", Variant("TSL")}, {"Version", Variant(2)}, {"SharedDirectory", Variant("")}};
        for (const auto& [name, value] : attributes) {
            hr = root.setAttribute(name, value);
            if (DomFailed(hr)) return TSL_FAIL(4, "setAttribute failed", hr, -2004);
        }
        hr = document.putref_documentElement(root);
        if (DomFailed(hr)) return TSL_FAIL(5, "putref_documentElement failed", hr, -2005);
        Node instruction;
        hr = document.createProcessingInstruction("xml", "version=\"1.0\"", instruction);
        if (DomFailed(hr)) return TSL_FAIL(6, "createProcessingInstruction failed", hr, -2006);
        // Inserted after the root became the document element, so the declaration sits in front of
        // it as the document's first node.
        hr = document.insertBefore(instruction, root);
        if (DomFailed(hr)) return TSL_FAIL(7, "insertBefore failed", hr, -2060);
    } catch (...) {
        TSL_LOG(1, 8, "CATCH", 0);
        return -2067;
    }
    TSL_LOG(2, 9, "END", 0);
    return 0;
}

}  // namespace tsl
