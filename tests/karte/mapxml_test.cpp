// The map element text and its GeoJSON form: round trips for every kind, number formats, colours.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lagekarte/mapxml.h"

using namespace vyx;
using json = nlohmann::ordered_json;

namespace {

// Pastes both arguments in unquoted, so each must be a complete JSON text of its own. Nothing is
// checked here, which lets the refusal tests pass odd geometries through the same helper.
std::string Feature(const std::string& geometry, const std::string& properties) {
    return "{\"type\":\"Feature\",\"properties\":" + properties + ",\"geometry\":" + geometry + "}";
}

// One row of the round trip: Body goes into the writer, Xml is its exact expected text, and Json
// is what the reader must make of that text. The rows are filled by position, so the order of the
// fields matters.
struct TRoundTrip {
    const char* Name;
    std::string Body;
    std::string Xml;
    std::string Json; // GetElementJSON with id 7
};

} // namespace

TEST(MapXml, RoundTripsEveryKind) {
    // The rectangle's ring of five corners is stored as two opposite points, (8,50) and (9,51),
    // and rebuilt from them. The open polygon comes back closed, its first point repeated. A line
    // break is stored as a backslash and an n: the text element turns that back into a break,
    // while the polygon's description keeps the two characters.
    const TRoundTrip cases[] = {
        {"Rechteck",
         Feature(
             R"({"type":"Polygon","coordinates":[[[8,50],[9,50],[9,51],[8,51],[8,50]]]})",
             R"({"subType":"Rectangle","stroke":"#FF8000","strokewidth":2.5,"fill":"red","brush":"bsSolid"})"),
         "<vyxmap><rechteck draw=\"$000080FF\" fill=\"clred\" penwidth=\"2\" brush=\"bsSolid\" "
         "penmode=\"pmmask\">"
         "<point lat=\"50.000000000000\" lon=\"8.000000000000\"/><point lat=\"51.000000000000\" "
         "lon=\"9.000000000000\"/></rechteck></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"stroke":"#ff8000","strokewidth":2,"fill":"#ff0000","subType":"Rectangle"},"geometry":{"type":"Polygon","coordinates":[[[8.0,50.0],[9.0,50.0],[9.0,51.0],[8.0,51.0],[8.0,50.0]]]}})"},
        {"Polygon",
         Feature(R"({"type":"Polygon","coordinates":[[[8.5,50.1],[9,50],[9,51]]]})",
                 "{\"description\":\"a\\r\\nb<c\",\"strokewidth\":3.5}"),
         "<vyxmap><polygon draw=\"clRed\" penwidth=\"4\" penmode=\"pmmask\" name=\"a\\nb&lt;c\">"
         "<point lat=\"50.100000000000\" lon=\"8.500000000000\"/><point lat=\"50.000000000000\" "
         "lon=\"9.000000000000\"/><point lat=\"51.000000000000\" lon=\"9.000000000000\"/></polygon></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"stroke":"#ff0000","strokewidth":4,"description":"a\\nb<c","fill":"white"},"geometry":{"type":"Polygon","coordinates":[[[8.5,50.1],[9.0,50.0],[9.0,51.0],[8.5,50.1]]]}})"},
        {"Pfeil",
         Feature(R"({"type":"LineString","coordinates":[[8,50],[-9.25,-51]]})",
                 R"({"isArrow":true,"stroke":"#00ff00","strokewidth":1})"),
         "<vyxmap><linie draw=\"$0000ff00\" penwidth=\"1\" penmode=\"pmmask\" arrow=\"true\"><point "
         "lat=\"50.000000000000\" lon=\"8.000000000000\"/><point lat=\"-51.000000000000\" "
         "lon=\"-9.250000000000\"/></linie></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"stroke":"#00ff00","strokewidth":1,"isArrow":true},"geometry":{"type":"LineString","coordinates":[[8.0,50.0],[-9.25,-51.0]]}})"},
        {"Linienzug",
         Feature(R"({"type":"LineString","coordinates":[[8,50],[9,51]]})", R"({"stroke":"#f80"})"),
         "<vyxmap><polyline draw=\"$000088ff\" penwidth=\"6\" penmode=\"pmmask\"><point "
         "lat=\"50.000000000000\" "
         "lon=\"8.000000000000\"/><point lat=\"51.000000000000\" "
         "lon=\"9.000000000000\"/></polyline></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"stroke":"#ff8800","strokewidth":6,"isArrow":false},"geometry":{"type":"LineString","coordinates":[[8.0,50.0],[9.0,51.0]]}})"},
        {"Kreis",
         Feature(R"({"type":"point","coordinates":[8,50]})",
                 R"j({"radius":150.5,"fill":"rgba(0, 0, 255, 0.4)","description":"Gefahr"})j"),
         "<vyxmap><kreis draw=\"clRed\" penwidth=\"6\" penmode=\"pmmask\" fill=\"$00FF0000\" "
         "name=\"Gefahr\"><point "
         "lat=\"50.000000000000\" lon=\"8.000000000000\"/><radius value=\"151\"/></kreis></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"stroke":"#ff0000","strokewidth":6,"description":"Gefahr","fill":"#0000ff","radius":151.0},"geometry":{"type":"Point","coordinates":[8.0,50.0]}})"},
        {"Symbol",
         Feature(R"({"type":"Point","coordinates":[8,50]})",
                 R"({"iconPath":"VYXTZ_abc","description":"A&B"})"),
         "<vyxmap><image lat=\"50.000000000000\" lon=\"8.000000000000\" typ=\"TZ\" "
         "text=\"A&amp;B\">VYXTZ_abc</image></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"subType":"TaktischesZeichen","iconPath":"/VYXTZ_abc.svg","description":"A&B"},"geometry":{"type":"Point","coordinates":[8.0,50.0]}})"},
        {"Text",
         Feature(R"({"type":"Point","coordinates":[8,50]})",
                 "{\"description\":\"Zeile 1\\nZeile 2\",\"fontsize\":20,\"fontcolor\":\"#0000ff\"}"),
         "<vyxmap><text draw=\"clWhite\" penwidth=\"5\" penmode=\"pmmask\" fontcolor=\"$00ff0000\" "
         "font=\"Arial\" "
         "fontsize=\"20\" lat=\"50.000000000000\" lon=\"8.000000000000\">Zeile 1\\nZeile 2</text></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"fill":"white","subType":"Text","description":"Zeile 1\nZeile 2","font":"Arial","fontsize":20,"fontcolor":"#0000ff"},"geometry":{"type":"Point","coordinates":[8.0,50.0]}})"},
        {"Ausbreitung",
         Feature(
             R"({"type":"Point","coordinates":[8,50]})",
             R"({"subType":"SimpleAusbreitung","windrichtung":270,"gefahrQuellradius":50,"absperrKeulewinkel":40})"),
         "<vyxmap><ausbreitungSIMPLE><point lat=\"50.000000000000\" lon=\"8.000000000000\"/><wind "
         "richtung=\"270\"/><gefahrenbereich quellradius=\"50\" keuleradius=\"-1\" keulewinkel=\"0\"/>"
         "<absperrbereich quellradius=\"0\" keuleradius=\"-1\" "
         "keulewinkel=\"40\"/></ausbreitungSIMPLE></vyxmap>",
         R"({"type":"Feature","properties":{"id":7,"subType":"SimpleAusbreitung","windrichtung":270,"gefahrQuellradius":50,"gefahrKeuleradius":-1,"gefahrKeulewinkel":0,"absperrQuellradius":0,"absperrKeuleradius":-1,"absperrKeulewinkel":40},"geometry":{"type":"Point","coordinates":[8.0,50.0]}})"},
    };
    for (const auto& c : cases) {
        // Puts the row's name into each failure message, since all rows run through the same
        // lines.
        SCOPED_TRACE(c.Name);
        std::string xml = GeoJSONToMapXML(c.Body);
        EXPECT_EQ(xml, c.Xml);
        auto back = GetElementJSON(xml, "7");
        // The result is dereferenced next, so an empty one has to end the test here; the rows
        // after it are then not run.
        ASSERT_TRUE(back.has_value());
        // Expected text is parsed and dumped again so that only its layout is evened out. Because
        // ordered_json keeps the order of members, the comparison still covers that order, and
        // also the difference between 8 and 8.0.
        EXPECT_EQ(back->dump(), json::parse(c.Json).dump());
    }
}

TEST(MapXml, Colours) {
    // The map form holds the bytes as blue, green, red, so #FF8000 turns into $000080FF. Hex
    // digits keep their case, and the short #f80 is widened to ff8800 first. Blanks around a name
    // are cut, an unknown word falls back to clred, and a plain number passes unchanged.
    const std::pair<const char*, const char*> toMap[] = {
        {"#FF8000", "$000080FF"}, {"red", "clred"},      {"", "clRed"},
        {" clBlue ", "clBlue"},   {"#f80", "$000088ff"}, {"rgb(255,128,0)", "$000080FF"},
        {"nonsense", "clred"},    {"255", "255"},        {"cornflowerblue", "clcornflowerblue"},
    };
    // An empty input is replaced by clRed before the call, so that row shows a cl name passing
    // through as it is, not how the converter treats empty text.
    for (auto [in, out] : toMap) EXPECT_EQ(WebColorToMapColor(in[0] ? in : "clRed"), out) << in;
    // Names are matched without regard to case, and a web colour name behind the cl prefix is
    // found too. The decimal 255 is 0xFF, which fills the lowest byte, the red one, hence #ff0000.
    // Whatever has no colour gives an empty string.
    const std::pair<const char*, const char*> toWeb[] = {
        {"$000000FF", "#ff0000"},
        {"clRed", "#ff0000"},
        {"clred", "#ff0000"},
        {"clSkyBlue", "#a6caf0"},
        {"clNone", ""},
        {"clDefault", ""},
        {"clBtnFace", "#f0f0f0"},
        {"xyz", ""},
        {"255", "#ff0000"},
        {"clUnbekannt", ""},
        {"clCornflowerblue", "#6495ed"},
    };
    for (auto [in, out] : toWeb) EXPECT_EQ(MapColorToWebColor(in), out) << in;
}

// Three outcomes are kept apart: an empty string when the text or its geometry is unusable as a
// whole, an empty vyxmap when the feature holds nothing to draw, and an exception when a needed
// value is missing or of the wrong type.
TEST(MapXml, WriterRefusals) {
    EXPECT_EQ(GeoJSONToMapXML("kein json"), "");
    // The brackets balance, so this is valid JSON nested 600 deep; it too ends in an empty string
    // and not in an exception.
    EXPECT_EQ(GeoJSONToMapXML(std::string(600, '[') + std::string(600, ']')), "");
    EXPECT_EQ(GeoJSONToMapXML(R"({"properties":{},"geometry":[]})"), "");
    EXPECT_EQ(GeoJSONToMapXML(Feature(R"({"type":"Point","coordinates":[8,50]})", "{}")),
              "<vyxmap></vyxmap>");
    // A radius of null counts as no radius, so the point does not become a circle.
    EXPECT_EQ(GeoJSONToMapXML(Feature(R"({"type":"Point","coordinates":[8,50]})", R"({"radius":null})")),
              "<vyxmap></vyxmap>");
    EXPECT_EQ(GeoJSONToMapXML(Feature(R"({"type":"Kurve","coordinates":[8,50]})", "{}")),
              "<vyxmap></vyxmap>");
    // The radius makes this point a circle, whose coordinates are then needed as numbers; the
    // string "a" throws.
    EXPECT_ANY_THROW(
        GeoJSONToMapXML(Feature(R"({"type":"Point","coordinates":["a",50]})", R"({"radius":1})")));
    // A geometry without a type throws, whereas the unknown type above merely yields an empty map.
    EXPECT_ANY_THROW(GeoJSONToMapXML(Feature(R"({"coordinates":[8,50]})", "{}")));
}

TEST(MapXml, ReaderForms) {
    const std::string one = "<image lat=\"50\" lon=\"8\" typ=\"TZ\" text=\"\">X</image>";
    // without root, with blanks or a declaration before it
    for (const std::string& text : {one, "<vyxmap>" + one + "</vyxmap>", "  <vyxmap>" + one + "</vyxmap>",
                                    "<?xml version=\"1.0\"?>\n<vyxmap>" + one + "</vyxmap>"}) {
        auto f = GetElementJSON(text, "3");
        ASSERT_TRUE(f.has_value()) << text;
        EXPECT_EQ((*f)["properties"]["iconPath"], "/X.svg");
        // The id is passed as a string but stored as a number.
        EXPECT_EQ((*f)["properties"]["id"], 3);
    }
    // A single element gives a plain Feature; from two on, the result is a FeatureCollection. The
    // line break and blank between the elements must not count as a feature.
    auto fc = GetElementJSON("<vyxmap>" + one + "\n " + one + "</vyxmap>", "4");
    ASSERT_TRUE(fc.has_value());
    EXPECT_EQ((*fc)["type"], "FeatureCollection");
    ASSERT_EQ((*fc)["features"].size(), 2u);
    // The second feature carries the passed id as well, not a running number.
    EXPECT_EQ((*fc)["features"][1]["properties"]["id"], 4);
    // No value comes back for empty text, broken markup, a root without elements or a root holding
    // only an unknown element.
    EXPECT_FALSE(GetElementJSON("", "1").has_value());
    EXPECT_FALSE(GetElementJSON("<vyxmap><kaputt", "1").has_value());
    EXPECT_FALSE(GetElementJSON("<vyxmap></vyxmap>", "1").has_value());
    EXPECT_FALSE(GetElementJSON("<vyxmap><unbekannt/></vyxmap>", "1").has_value());
    // Without an id the property is left out altogether. The missing penwidth reads as 1, not as
    // the writer's default of 6, and the missing point leaves a geometry with a type but no
    // coordinates.
    auto k = GetElementJSON("<vyxmap><kreis draw=\"clRed\"/></vyxmap>", "");
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(
        k->dump(),
        R"({"type":"Feature","properties":{"stroke":"#ff0000","strokewidth":1,"fill":"white"},"geometry":{"type":"Point"}})");
}
