/*
 * Walks an XML tree along element names and converts the text found there, giving the caller's
 * default instead of an error. The readers share one route: XMLFindNode without creating, then
 * NodeText, then the conversion. The overloads with a single name wrap it into a path of one step.
 */
#include "common/xmlhelper.h"

#include <optional>

#include "common/textutil.h"

namespace vyx {

pugi::xml_node XMLFindNode(pugi::xml_node Node, const TXMLPath& Path, bool CreateMissing) {
    pugi::xml_node current = Node;
    for (const std::string& name : Path) {
        // Catches an empty start node and an append_child that failed in the step before.
        if (!current) return {};
        pugi::xml_node next = current.first_child() ? current.child(name.c_str()) : pugi::xml_node();
        if (!next) {
            if (!CreateMissing) return {};
            next = current.append_child(name.c_str());
        }
        current = next;
    }
    return current;
}

namespace {
// The node's text, as an element with only text (or nothing) inside holds it.
std::optional<std::string> NodeText(pugi::xml_node node) {
    if (!node) return std::nullopt;
    // One child element is enough to refuse the text: <a>1<b/></a> reads as the default.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) return std::nullopt;
    std::string text;
    // Text and CDATA pieces are joined in document order, so 1<![CDATA[2]]> reads as "12".
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    return text;
}
} // namespace

std::string XMLReadString(pugi::xml_node Node, const TXMLPath& Path, std::string_view Default) {
    auto text = NodeText(XMLFindNode(Node, Path, false));
    if (!text || text->empty()) return std::string(Default);
    return *text;
}

std::string XMLReadString(pugi::xml_node Node, const std::string& Name, std::string_view Default) {
    return XMLReadString(Node, TXMLPath{Name}, Default);
}

int32_t XMLReadInteger(pugi::xml_node Node, const TXMLPath& Path, int32_t Default) {
    auto text = NodeText(XMLFindNode(Node, Path, false));
    if (!text) return Default;
    return TryStrToInt(*text).value_or(Default);
}

int32_t XMLReadInteger(pugi::xml_node Node, const std::string& Name, int32_t Default) {
    return XMLReadInteger(Node, TXMLPath{Name}, Default);
}

bool XMLReadBoolean(pugi::xml_node Node, const TXMLPath& Path, bool Default) {
    auto text = NodeText(XMLFindNode(Node, Path, false));
    if (!text) return Default;
    std::string t = Trim(*text);
    if (SameText(t, "true")) return true;
    if (SameText(t, "false")) return false;
    // Words are tried first, then numbers: 2 is true, 0 is false, and other text such as "maybe"
    // gives the default.
    if (auto v = TryStrToInt64(t)) return *v != 0;
    return Default;
}

bool XMLReadBoolean(pugi::xml_node Node, const std::string& Name, bool Default) {
    return XMLReadBoolean(Node, TXMLPath{Name}, Default);
}

} // namespace vyx
