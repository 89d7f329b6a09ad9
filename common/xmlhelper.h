#pragma once
// Nodes found by a path of child element names, and their texts read with defaults.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace vyx {

using TXMLPath = std::vector<std::string>;

// An empty path gives `Node`; otherwise the first child of each name in turn. A missing child ends the
// walk with an empty node, or with `CreateMissing` is appended and the walk goes on.
pugi::xml_node XMLFindNode(pugi::xml_node Node, const TXMLPath& Path, bool CreateMissing);

// The found node's text; the default when there is none or it is empty.
std::string XMLReadString(pugi::xml_node Node, const TXMLPath& Path, std::string_view Default);
std::string XMLReadString(pugi::xml_node Node, const std::string& Name, std::string_view Default);
// The text as a whole number (decimal, or hexadecimal after "$" or "0x").
int32_t XMLReadInteger(pugi::xml_node Node, const TXMLPath& Path, int32_t Default);
int32_t XMLReadInteger(pugi::xml_node Node, const std::string& Name, int32_t Default);
// "1", "0", true or false in any letter case, or another number (not 0 is true).
bool XMLReadBoolean(pugi::xml_node Node, const TXMLPath& Path, bool Default);
bool XMLReadBoolean(pugi::xml_node Node, const std::string& Name, bool Default);

} // namespace vyx
