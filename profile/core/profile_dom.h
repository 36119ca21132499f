// The small DOM operations that every reader and writer of the profiles document uses.
// They catch nothing: a failed value conversion or a call through a null node throws
// host::ComError up to the catch-all of the framed operation.
#pragma once

#include <cstdint>

#include "platform/dom.h"
#include "tsc_profile.h"

namespace tsl {

using host::dom::Document;
using host::dom::Node;
using host::dom::NodeList;
using host::dom::Variant;

// A DOM result counts as failed when it is negative or S_FALSE.
inline bool DomFailed(HRESULT hr) { return FAILED(hr) || hr == S_FALSE; }

// A new document with XPath selection, no validation, no external resources, synchronous.
TSLProfileStatus InitXMLDomDoc(Document& document);

// Attribute `name` of an element into buffer (in/out length: capacity / characters). A value
// that does not fit with its terminator fails and leaves the buffer alone.
TSLProfileStatus GetStringAttribute(const Node& element, const char* name, char* buffer,
                                    uint32_t* length);
// The value of the node an XPath selects from `node` ("./@Name").
TSLProfileStatus GetStringAttributeFromNode(const Node& node, const char* xpath, char* buffer,
                                            uint32_t* length);
// As above into a buffer allocated with malloc (the caller frees it).
TSLProfileStatus GetAllocatedStringAttributeFromNode(const Node& node, const char* xpath,
                                                     char** text, uint32_t* length);
TSLProfileStatus GetLongAttributeFromNode(const Node& node, const char* xpath, int32_t* value);
TSLProfileStatus SetStringAttributeFromNode(const Node& node, const char* xpath, const char* text);

// <elementName Name="name" Value="value"/> appended to parent; the failing step's HRESULT.
HRESULT CreateOneNameValueNode(const char* elementName, const char* name, const char* value,
                               const Document& document, const Node& parent);
// <Location a1="v1" a2="v2"/> appended to parent.
HRESULT CreateOneLocationNode(const char* attr1, const char* value1, const char* attr2,
                              const char* value2, const Document& document, const Node& parent,
                              Node* location);

// A new profiles document: root KestrelSystemProfiles (Product "TSL", Version 2, empty
// SharedDirectory) behind the xml processing instruction. Not saved here.
TSLProfileStatus CreateEmptyTSLProfileDoc(Document& document);

}  // namespace tsl
