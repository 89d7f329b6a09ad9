#pragma once
// The map element text (root "vyxmap") and its GeoJSON form: the writer for posted Features, the reader
// for stored texts, and the colour, number and escape helpers both use.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pugi {
class xml_node;
}

namespace vyx {

std::string EscapeMapXml(std::string_view text);
// Browser colour ("#rrggbb", "#rgb", rgb(), rgba(), a name) to the map colour form; unusable gives "clred".
std::string WebColorToMapColor(std::string_view color);
// Map colour form to "#rrggbb"; empty for anything unusable, clNone and clDefault.
std::string MapColorToWebColor(std::string_view color);
std::string RemoveLineBreaks(std::string_view text);
// Decimal text with "." as separator; 0 when it does not parse.
double StrToFloatDot(std::string_view text);
// A coordinate as the element text writes it: "." as separator, exactly 12 decimals.
std::string FormatMapCoord(double v);
// [lon, lat] of a node with both attributes, else an empty array.
nlohmann::ordered_json XmlPointToCoordinates(const pugi::xml_node& node);

// One posted Feature to one element text; "" for no object or missing properties/geometry,
// "<vyxmap></vyxmap>" for nothing to draw. Raises on malformed positions or a geometry without type.
// A polygon's holes are dropped with a log line naming `element` (e.g. "12 in Layer 5").
std::string GeoJSONToMapXML(std::string_view body, std::string_view element = {});
// A stored text to a Feature (one element) or FeatureCollection (several); nothing on failure (logged).
std::optional<nlohmann::ordered_json> GetElementJSON(std::string_view text, std::string_view elementId);
std::optional<nlohmann::ordered_json> ConvertXmlItemToJSON(const pugi::xml_node& item,
                                                           std::string_view elementId);

} // namespace vyx
