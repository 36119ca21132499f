// What the pieces of the DOM share: the data behind a document's handles and the text
// conversions between the library's 8-bit strings and the document's UTF-8. The object model
// lives in dom.cpp; loading, saving and the file reads and writes in dom_io.cpp.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace host::dom::detail {

struct DocData {
    pugi::xml_document doc;
    // Nodes outside the tree (new or removed ones). They sit at the end of the document node's
    // children, where pugixml keeps every node of a document, and are skipped by the document
    // element, by selections from the tree and by save. Usually empty.
    std::vector<pugi::xml_node> parked;
    std::string parse_error;

    bool IsParked(pugi::xml_node top) const {
        for (const auto& p : parked)
            if (p == top) return true;
        return false;
    }
    void Unpark(pugi::xml_node n) {
        for (size_t i = 0; i < parked.size(); ++i) {
            if (parked[i] == n) {
                parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }
    // Moves a node out of the tree.
    pugi::xml_node Park(pugi::xml_node n) {
        pugi::xml_node moved = doc.append_move(n);
        if (moved) parked.push_back(moved);
        return moved;
    }
    pugi::xml_node Element() const {
        for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && (parked.empty() || !IsParked(c))) return c;
        }
        return pugi::xml_node();
    }
};

// UTF-8 to 8-bit text: characters beyond U+00FF become '?'; a byte that starts no valid
// sequence is taken as the 8-bit character it is.
std::string FromUtf8(const char* s);
// The UTF-8 form of an 8-bit name as a view: the input itself when it is ASCII.
std::string_view Utf8View(std::string_view latin1, std::string& buffer);
// ASCII letters compared without their case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace host::dom::detail
