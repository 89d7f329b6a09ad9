/*
 * Converts map elements between a GeoJSON feature and the XML text they are stored as, in both
 * directions. GeoJSONToMapXML builds the XML by hand as a string, while GetElementJSON parses
 * stored text with pugixml and passes each child of the vyxmap root to ConvertXmlItemToJSON. Both
 * directions share one colour table and swap the axis order, since GeoJSON positions are longitude
 * first and the XML names lat and lon. Errors differ by direction: writing lets exceptions from
 * malformed geometry reach the caller, reading logs them and returns no value.
 */
#include "lagekarte/mapxml.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"

namespace vyx {

namespace {

using json = nlohmann::ordered_json;

// One named colour. Rgb holds red in the high byte, so skyblue 0xA6CAF0 is #a6caf0 on the web; the
// numeric "$" texts of the map format have the opposite byte order.
struct TColorEntry {
    const char* Name; // lower case, without "cl"
    uint32_t Rgb;
};

// Interface colours with fixed light-theme values; none and default give no web colour.
constexpr uint32_t kNoColor = 0xFFFFFFFFu;
// kNoColor lies above 0xFFFFFF, so it cannot be mistaken for a real 24-bit colour. The two entries
// carrying it are still valid names.
const TColorEntry kFixedColors[] = {
    {"moneygreen", 0xC0DCC0},
    {"skyblue", 0xA6CAF0},
    {"cream", 0xFFFBF0},
    {"medgray", 0xA0A0A4},
    {"scrollbar", 0xC8C8C8},
    {"background", 0x000000},
    {"activecaption", 0x99B4D1},
    {"inactivecaption", 0xBFCDDB},
    {"menu", 0xF0F0F0},
    {"window", 0xFFFFFF},
    {"windowframe", 0x646464},
    {"menutext", 0x000000},
    {"windowtext", 0x000000},
    {"captiontext", 0x000000},
    {"activeborder", 0xB4B4B4},
    {"inactiveborder", 0xF4F7FC},
    {"appworkspace", 0xABABAB},
    {"highlight", 0x0078D7},
    {"highlighttext", 0xFFFFFF},
    {"btnface", 0xF0F0F0},
    {"btnshadow", 0xA0A0A0},
    {"graytext", 0x6D6D6D},
    {"btntext", 0x000000},
    {"inactivecaptiontext", 0x000000},
    {"btnhighlight", 0xFFFFFF},
    {"3ddkshadow", 0x696969},
    {"3dlight", 0xE3E3E3},
    {"infotext", 0x000000},
    {"infobk", 0xFFFFE1},
    {"hotlight", 0x0066CC},
    {"gradientactivecaption", 0xB9D1EA},
    {"gradientinactivecaption", 0xD7E4F2},
    {"menuhighlight", 0x3399FF},
    {"menubar", 0xF0F0F0},
    {"none", kNoColor},
    {"default", kNoColor},
};
const TColorEntry kCssColors[] = {
#include "lagekarte/mapcolors.inc"
};

// Built once on first use, thread-safe as a function-local static, and read-only afterwards. Keys
// are lower case with "cl" in front, so lookups must use that form.
const std::unordered_map<std::string, uint32_t>& ColorTable() {
    static const auto table = [] {
        std::unordered_map<std::string, uint32_t> t;
        for (const auto& c : kFixedColors) t.emplace(std::string("cl") + c.Name, c.Rgb);
        // emplace leaves an existing key alone, so the order of these two loops decides which
        // value a name in both lists gets.
        for (const auto& c : kCssColors) t.emplace(std::string("cl") + c.Name, c.Rgb); // fixed ones win
        return t;
    }();
    return table;
}

// Ignores letter case but needs the "cl" prefix in the name. On a miss rgb stays untouched; a hit
// may deliver kNoColor, which callers wanting a web colour must test for.
bool LookupColor(std::string_view name, uint32_t& rgb) {
    auto& t = ColorTable();
    auto it = t.find(LowerCase(name));
    if (it == t.end()) return false;
    rgb = it->second;
    return true;
}

// The platform's integer text: optional sign, decimal, or hexadecimal after "$" or "0x".
bool ParseColorInt(std::string_view s, int64_t& v, bool allow0x) {
    if (s.empty()) return false;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (allow0x && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // At least one digit must follow the sign and prefix. Ten digits at most keep the sum far
    // inside int64_t: ten hex digits stay below 2 to the power of 40. Leading zeros count towards
    // the ten.
    if (i >= s.size() || s.size() - i > 10) return false;
    int64_t r = 0;
    for (; i < s.size(); ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        r = r * base + d;
    }
    v = neg ? -r : r;
    // Accepts the signed and the unsigned 32-bit range together, from -2147483648 to 4294967295. v
    // is already set when this test fails, so it counts only if the result is true.
    return v >= std::numeric_limits<int32_t>::min() && v <= 0xFFFFFFFFLL;
}

// A text is valid if it is a known "cl" name or an integer in decimal, "$" or "0x" form. The
// parsed values are dropped, because the caller stores the text itself.
bool IsValidColorText(std::string_view t) {
    uint32_t rgb;
    int64_t v;
    return LookupColor(t, rgb) || ParseColorInt(t, v, true);
}

// The mask limits the value to two digits, which with the terminating null fill the three bytes of
// the buffer.
std::string Hex2(unsigned v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// Writes blue first and red last, the byte order of the map format: 255, 128, 0 becomes $000080FF.
std::string MapColorOfRgb(unsigned r, unsigned g, unsigned b) {
    return "$00" + Hex2(b) + Hex2(g) + Hex2(r);
}

// "rgb(r, g, b)" and "rgba(r, g, b, a)": the three channels, alpha dropped.
bool ParseRgbFunction(std::string_view t, unsigned& r, unsigned& g, unsigned& b) {
    std::string low = LowerCase(t);
    size_t open = low.find('(');
    // The bracket test comes first and guarantees a non-empty text, which back() needs.
    if (open == std::string::npos || low.back() != ')') return false;
    std::string fn = Trim(low.substr(0, open));
    if (fn != "rgb" && fn != "rgba") return false;
    auto parts = SplitToList(low.substr(open + 1, low.size() - open - 2), ',');
    // The count must fit the name: rgb with four parts or rgba with three is refused. The fourth
    // part is counted but its content is not examined.
    if (parts.size() != (fn == "rgb" ? 3u : 4u)) return false;
    unsigned ch[3];
    for (int i = 0; i < 3; ++i) {
        std::string p = Trim(parts[i]);
        bool pct = !p.empty() && p.back() == '%';
        if (pct) p.pop_back();
        char* end = nullptr;
        double d = std::strtod(p.c_str(), &end);
        // The whole part must be a finite number, so "12px", an empty part and "inf" all reject
        // the colour.
        if (p.empty() || *end != '\0' || !std::isfinite(d)) return false;
        if (pct) d = d * 255.0 / 100.0;
        // Out-of-range channels are clamped, not refused: 300 gives 255 and -5 gives 0. A
        // percentage is scaled first, so 50% is 127.5 and rounds to 128.
        d = std::min(255.0, std::max(0.0, d));
        ch[i] = static_cast<unsigned>(std::nearbyint(d));
    }
    // The outputs are written once all three channels have parsed, so a failure leaves the
    // caller's variables unchanged.
    r = ch[0];
    g = ch[1];
    b = ch[2];
    return true;
}

// True for an empty text as well; the callers check the length beforehand.
bool IsHex(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Twelve fixed decimals, no exponent. A tiny negative value such as -1e-13 would print as a
// negative zero, which is replaced by the plain zero so that equal coordinates give equal text.
std::string FormatCoord(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.12f", v);
    std::string s = buf;
    if (s == "-0.000000000000") s = "0.000000000000";
    return s;
}

// Starts with a blank, so calls can be appended directly to the element name or to each other. The
// value is escaped here and must be passed in unescaped.
std::string Attr(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + EscapeMapXml(value) + "\"";
}

// A missing property and one of another type, such as null or a number, both give def. A string
// that is present but empty is returned as empty.
std::string Text(const json& props, const char* name, std::string_view def = {}) {
    auto it = props.find(name);
    if (it == props.end() || !it->is_string()) return std::string(def);
    return it->get<std::string>();
}

// Takes JSON integers only: 12 is used, whereas 12.0 or "12" yields def.
int64_t Integer(const json& props, const char* name, int64_t def) {
    auto it = props.find(name);
    if (it == props.end() || !it->is_number_integer()) return def;
    return it->get<int64_t>();
}

// position is a GeoJSON position, longitude at index 0 and latitude at index 1; further items such
// as a height are ignored. A shorter array or a non-numeric item throws, which GeoJSONToMapXML
// passes on.
std::string PointXml(const json& position) {
    double lon = position.at(0).get<double>();
    double lat = position.at(1).get<double>();
    return "<point lat=\"" + FormatCoord(lat) + "\" lon=\"" + FormatCoord(lon) + "\"/>";
}

// The same conversion as PointXml, for elements that carry their position in their own attributes
// instead of in a point child.
std::string LatLonAttrs(const json& position) {
    double lon = position.at(0).get<double>();
    double lat = position.at(1).get<double>();
    return " lat=\"" + FormatCoord(lat) + "\" lon=\"" + FormatCoord(lon) + "\"";
}

// from must not be empty, or the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains the search text is
        // not replaced again.
        pos += to.size();
    }
    return s;
}

int64_t AttrInt(const pugi::xml_attribute& a, int64_t def) {
    std::string t = Trim(a.value());
    if (t.empty()) return def;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number look bad.
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    // Trailing characters and overflow both give def: "12" is 12, while "12px" and "12.5" fall
    // back.
    if (*end != '\0' || errno != 0) return def;
    return v;
}

// Blanks and an XML declaration before the root are skipped; a text without "vyxmap" root is wrapped.
std::string PrepareStoredText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (text.compare(i, 5, "<?xml") == 0) {
        size_t end = text.find("?>", i);
        if (end != std::string_view::npos) {
            i = end + 2;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        }
    }
    std::string_view rest = text.substr(i);
    // The character after the name is checked as well, so that an element whose name merely begins
    // with vyxmap is not taken for the root. The size test keeps rest[7] in range.
    if (rest.size() > 7 && rest.compare(0, 7, "<vyxmap") == 0 &&
        (rest[7] == '>' || rest[7] == '/' || std::isspace(static_cast<unsigned char>(rest[7]))))
        return std::string(rest);
    return "<vyxmap>" + std::string(text) + "</vyxmap>";
}

} // namespace

std::string EscapeMapXml(std::string_view text) {
    return HTMLEscape(text);
}

// Turns a colour from the web client into one the map format knows. Hex and rgb forms become "$00"
// with blue, green, red; names get their "cl" prefix. Whatever is still not recognised ends as
// clred, the empty text included, so callers must handle "no colour" before the call.
std::string WebColorToMapColor(std::string_view color) {
    size_t b = 0, e = color.size();
    while (b < e && static_cast<unsigned char>(color[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(color[e - 1]) <= ' ') --e;
    std::string t(color.substr(b, e - b));
    if (t.size() == 7 && t[0] == '#' && IsHex(t.substr(1))) {
        // Swaps the pairs from red-green-blue to blue-green-red: #1A2B3C becomes $003C2B1A.
        t = "$00" + t.substr(5, 2) + t.substr(3, 2) + t.substr(1, 2);
    } else if (t.size() == 4 && t[0] == '#' && IsHex(t.substr(1))) {
        std::string full;
        // Runs backwards to get blue first and doubles each digit: #F80 becomes $000088FF.
        for (int i = 3; i >= 1; --i) full += std::string(2, t[i]);
        t = "$00" + full;
    } else {
        unsigned r, g, bl;
        if (ParseRgbFunction(t, r, g, bl)) return MapColorOfRgb(r, g, bl);
    }
    // Passes the converted hex forms as well as texts that already are map colours, such as a "cl"
    // name or a "$" number. They keep their spelling.
    if (IsValidColorText(t)) return t;
    // A bare name is tried with the prefix: skyblue becomes clskyblue. A text that already begins
    // with "cl" is not prefixed twice.
    std::string u = t.rfind("cl", 0) == 0 ? t : "cl" + t;
    if (IsValidColorText(u)) return u;
    return "clred";
}

// The way back from map colour to web colour. An empty result means that there is no web colour:
// the name is unknown, it is one of the kNoColor entries, or the number is malformed or outside 0
// to 0xFFFFFF.
std::string MapColorToWebColor(std::string_view color) {
    uint32_t rgb;
    if (color.rfind("cl", 0) == 0) {
        if (!LookupColor(color, rgb) || rgb == kNoColor) return std::string();
    } else {
        int64_t v;
        if (!ParseColorInt(color, v, false) || v < 0 || v > 0xFFFFFF) return std::string();
        uint32_t bgr = static_cast<uint32_t>(v);
        // Numbers hold red in the low byte, so the outer bytes change places: $000080FF gives
        // #ff8000. Values from the name table are in web order already and skip this step.
        rgb = ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06x", rgb & 0xFFFFFF);
    return buf;
}

std::string RemoveLineBreaks(std::string_view text) {
    std::string r;
    r.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') r += c;
    return r;
}

// Reads a number with a decimal point. Anything unreadable gives 0, which callers cannot tell from
// a real 0.
double StrToFloatDot(std::string_view text) {
    std::string t = Trim(text);
    if (t.empty()) return 0;
    // strtod alone would also take "inf", "nan" and hexadecimal notation; the character check
    // shuts these out first.
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E'))
            return 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return 0;
    return v;
}

std::string FormatMapCoord(double v) {
    return FormatCoord(v);
}

// Gives longitude, latitude in GeoJSON order. If either attribute is missing the array is empty,
// so callers get an array in both cases.
nlohmann::ordered_json XmlPointToCoordinates(const pugi::xml_node& node) {
    json a = json::array();
    auto lon = node.attribute("lon"), lat = node.attribute("lat");
    if (lon && lat) {
        a.push_back(StrToFloatDot(lon.value()));
        a.push_back(StrToFloatDot(lat.value()));
    }
    return a;
}

// Builds the stored text for one feature. An empty result means that the body is not a JSON object
// with properties and geometry objects, or that a polygon or line lacks its coordinates array. A
// missing geometry type or a malformed position throws. A geometry type without a branch below
// yields a vyxmap root without content. element is used for the log message alone.
std::string GeoJSONToMapXML(std::string_view body, std::string_view element) {
    json doc;
    if (!TryParseJSONOrdered(body, doc) || !doc.is_object()) return std::string();
    auto pit = doc.find("properties"), git = doc.find("geometry");
    if (pit == doc.end() || git == doc.end() || !pit->is_object() || !git->is_object()) return std::string();
    const json& props = *pit;
    const json& geom = *git;

    std::string draw = WebColorToMapColor(Text(props, "stroke", "clRed"));
    double strokewidth = 6;
    if (auto it = props.find("strokewidth"); it != props.end() && it->is_number())
        strokewidth = it->get<double>();
    // Bounds the value before the cast to int64_t, which is undefined for a double out of range.
    // Unusable widths fall back to the default 6.
    if (!std::isfinite(strokewidth) || std::fabs(strokewidth) > 1e9) strokewidth = 6;
    std::string penwidth = std::to_string(static_cast<int64_t>(std::nearbyint(strokewidth)));
    std::string fill = Text(props, "fill");
    // The fill stays empty when none is given, and optFill then omits the attribute.
    // WebColorToMapColor would turn the empty text into clred.
    if (!fill.empty()) fill = WebColorToMapColor(fill);
    std::string brush = Text(props, "brush");
    std::string description = Text(props, "description");
    // Line breaks are stored as the two characters backslash and n. The pair must be replaced
    // first, otherwise one Windows line break would count as two.
    description = ReplaceAll(description, "\r\n", "\\n");
    description = ReplaceAll(description, "\n", "\\n");
    description = ReplaceAll(description, "\r", "\\n");
    const std::string penmode = "pmmask";
    std::string subType = Text(props, "subType");

    std::string r = "<vyxmap>";
    std::string type = geom.at("type").get<std::string>();
    auto optFill = [&] { return fill.empty() ? std::string() : Attr("fill", fill); };
    auto optName = [&] { return description.empty() ? std::string() : Attr("name", description); };

    if (SameText(type, "Polygon")) {
        auto cit = geom.find("coordinates");
        if (cit == geom.end() || !cit->is_array()) return std::string();
        // at throws for an empty coordinates array, so a polygon without a ring fails here and is
        // not stored.
        const json& ring = cit->at(0);
        if (!ring.is_array()) throw std::runtime_error("Polygon ohne Koordinatenring");
        // The element text has no holes: only the outer ring is kept.
        if (cit->size() > 1)
            TryWriteLog("Lagekarten-Element" +
                            (element.empty() ? std::string() : " " + std::string(element)) +
                            (description.empty() ? std::string() : " \"" + description + "\"") + ": " +
                            std::to_string(cit->size() - 1) + (cit->size() == 2 ? " Loch" : " Löcher") +
                            " des Polygons verworfen, gespeichert wird nur der äußere Ring",
                        4);
        if (subType == "Rectangle") {
            // Without a position the extreme start values below would be written as corners.
            if (ring.empty()) throw std::runtime_error("Rechteck ohne Koordinaten");
            double minLat = std::numeric_limits<double>::max(), minLon = minLat;
            // lowest, not min: for double, min is the smallest positive number and would give a
            // wrong maximum for purely negative coordinates.
            double maxLat = std::numeric_limits<double>::lowest(), maxLon = maxLat;
            for (const auto& p : ring) {
                double lon = p.at(0).get<double>(), lat = p.at(1).get<double>();
                minLat = std::min(minLat, lat);
                maxLat = std::max(maxLat, lat);
                minLon = std::min(minLon, lon);
                maxLon = std::max(maxLon, lon);
            }
            r += "<rechteck" + Attr("draw", draw) + optFill() + optName() + Attr("penwidth", penwidth) +
                 Attr("brush", brush) + Attr("penmode", penmode) + ">";
            // Two corners are stored, the lower left and the upper right. A ring through 10/50,
            // 12/50, 12/51 and 10/51 (longitude/latitude) is reduced to 10/50 and 12/51, and
            // ConvertXmlItemToJSON rebuilds the five ring positions from them. Any other ring is
            // stored as its bounding box.
            r += PointXml(json::array({minLon, minLat})) + PointXml(json::array({maxLon, maxLat}));
            r += "</rechteck>";
        } else {
            r += "<polygon" + Attr("draw", draw) + Attr("penwidth", penwidth) + Attr("penmode", penmode) +
                 optFill() + optName() + ">";
            for (const auto& p : ring) r += PointXml(p);
            r += "</polygon>";
        }
    } else if (SameText(type, "LineString")) {
        auto cit = geom.find("coordinates");
        if (cit == geom.end() || !cit->is_array()) return std::string();
        bool arrow = false;
        if (auto it = props.find("isArrow"); it != props.end() && it->is_boolean()) arrow = it->get<bool>();
        // Lines with an arrow and lines without one get different element names. When read back
        // both become a LineString, and the arrow attribute alone decides isArrow.
        const char* name = arrow ? "linie" : "polyline";
        r += std::string("<") + name + Attr("draw", draw) + Attr("penwidth", penwidth) +
             Attr("penmode", penmode) + (arrow ? std::string(" arrow=\"true\"") : std::string()) + optName() +
             ">";
        for (const auto& p : *cit) r += PointXml(p);
        r += std::string("</") + name + ">";
    } else if (SameText(type, "Point")) {
        const json& pos = geom.at("coordinates");
        std::string iconPath = Text(props, "iconPath");
        auto rit = props.find("radius");
        // A point stands for several kinds of element, and the order of these tests decides: a
        // numeric radius makes a circle, then an icon path an image, then a description a text,
        // and last the subType a spread area. A circle with a description therefore stays a circle
        // and keeps the text as its name.
        if (rit != props.end() && rit->is_number()) {
            double radius = rit->get<double>();
            // The limit keeps the rounded radius inside int64_t. A bad radius is an error, unlike
            // a bad stroke width, which gets a default.
            if (!std::isfinite(radius) || std::fabs(radius) > 1e15)
                throw std::runtime_error("Radius ungültig");
            r += "<kreis" + Attr("draw", draw) + Attr("penwidth", penwidth) + Attr("penmode", penmode) +
                 optFill() + optName() + ">" + PointXml(pos) + "<radius value=\"" +
                 std::to_string(static_cast<int64_t>(std::round(radius))) + "\"/></kreis>";
        } else if (!iconPath.empty()) {
            r += "<image" + LatLonAttrs(pos) + " typ=\"TZ\"" + Attr("text", description) + ">" +
                 EscapeMapXml(iconPath) + "</image>";
        } else if (!description.empty()) {
            // The draw colour and pen of a text are constants; the feature's stroke and stroke
            // width are not stored for it.
            std::string fontcolor = WebColorToMapColor(Text(props, "fontcolor", "clBlack"));
            r += "<text draw=\"clWhite\" penwidth=\"5\" penmode=\"pmmask\"" + optFill() +
                 Attr("fontcolor", fontcolor) + Attr("font", Text(props, "font", "Arial")) +
                 Attr("fontsize", std::to_string(Integer(props, "fontsize", 12))) + LatLonAttrs(pos) + ">" +
                 EscapeMapXml(description) + "</text>";
        } else if (subType == "SimpleAusbreitung") {
            // Writes one area element from three properties whose names are prefix plus suffix,
            // for example gefahrQuellradius. ConvertXmlItemToJSON composes the same names, so a
            // change must be made in both places. A missing Keuleradius is written as -1, the
            // other two as 0.
            auto area = [&](const char* elem, const char* prefix) {
                std::string p = prefix;
                return std::string("<") + elem + " quellradius=\"" +
                       std::to_string(Integer(props, (p + "Quellradius").c_str(), 0)) + "\" keuleradius=\"" +
                       std::to_string(Integer(props, (p + "Keuleradius").c_str(), -1)) + "\" keulewinkel=\"" +
                       std::to_string(Integer(props, (p + "Keulewinkel").c_str(), 0)) + "\"/>";
            };
            r += "<ausbreitungSIMPLE>" + PointXml(pos) + "<wind richtung=\"" +
                 std::to_string(Integer(props, "windrichtung", -1)) + "\"/>" +
                 area("gefahrenbereich", "gefahr") + area("absperrbereich", "absperr") +
                 "</ausbreitungSIMPLE>";
        }
    }
    r += "</vyxmap>";
    return r;
}

// Converts one child of the vyxmap root into a feature. The element name selects the geometry type
// and the properties to read. No value is returned for an element name without a branch or after
// an exception, which is logged here.
std::optional<nlohmann::ordered_json> ConvertXmlItemToJSON(const pugi::xml_node& item,
                                                           std::string_view elementId) {
    try {
        json feature = json::object();
        feature["type"] = "Feature";
        json props = json::object();
        json geom = json::object();
        int64_t id;
        {
            std::string t(elementId);
            char* end = nullptr;
            errno = 0;
            long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
            // The id is set if the whole elementId is a decimal number that fits: "17" gives 17,
            // while an empty text or "a17" leaves the property out.
            if (!t.empty() && *end == '\0' && errno == 0) {
                id = v;
                props["id"] = id;
            }
        }
        std::string name = item.name();
        bool drawn = name == "linie" || name == "polyline" || name == "kreis" || name == "polygon" ||
                     name == "rechteck";
        // These two carry lat and lon in their own attributes; the shapes below take their
        // positions from child elements.
        if (name == "text" || name == "image") {
            geom["type"] = "Point";
            geom["coordinates"] = XmlPointToCoordinates(item);
        }
        if (drawn) {
            auto d = item.attribute("draw");
            // A missing attribute gives black, but one that is present without a web colour, such
            // as clnone, gives an empty text.
            props["stroke"] = d ? MapColorToWebColor(Trim(d.value())) : std::string("black");
            auto pw = item.attribute("penwidth");
            // Two different defaults: 1 if the attribute is missing, 2 if it is there but not an
            // integer.
            props["strokewidth"] = pw ? AttrInt(pw, 2) : 1;
            if (auto n = item.attribute("name")) props["description"] = n.value();
        }
        if (name == "text" || name == "kreis" || name == "polygon" || name == "rechteck") {
            auto f = item.attribute("fill");
            props["fill"] = f ? MapColorToWebColor(Trim(f.value())) : std::string("white");
        }
        if (name == "text") {
            props["subType"] = "Text";
            // Raw line breaks in the XML are removed before the stored backslash-n pairs become
            // real ones; the other way round, the restored breaks would be lost.
            props["description"] = ReplaceAll(RemoveLineBreaks(item.child_value()), "\\n", "\n");
            if (auto a = item.attribute("font")) props["font"] = a.value();
            if (auto a = item.attribute("fontsize")) props["fontsize"] = AttrInt(a, 12);
            if (auto a = item.attribute("fontcolor")) props["fontcolor"] = MapColorToWebColor(a.value());
        } else if (name == "image") {
            if (std::string(item.attribute("typ").value()) == "TZ") {
                props["subType"] = "TaktischesZeichen";
                props["iconPath"] = "/" + RemoveLineBreaks(item.child_value()) + ".svg";
                if (auto a = item.attribute("text")) {
                    std::string d = a.value();
                    d = ReplaceAll(d, "&quot;", "\"");
                    d = ReplaceAll(d, "&amp;", "&");
                    d = ReplaceAll(d, "&gt;", ">");
                    d = ReplaceAll(d, "&lt;", "<");
                    d = ReplaceAll(d, "&apos;", "'");
                    props["description"] = d;
                }
            }
        } else if (name == "linie" || name == "polyline") {
            geom["type"] = "LineString";
            json coords = json::array();
            // The text between the tags forms nodes too, and the type test keeps those from
            // becoming positions. Element names are not checked, so each child element counts as a
            // point.
            for (auto c : item.children())
                if (c.type() == pugi::node_element) coords.push_back(XmlPointToCoordinates(c));
            geom["coordinates"] = coords;
            props["isArrow"] = std::string(item.attribute("arrow").value()) == "true";
        } else if (name == "kreis") {
            geom["type"] = "Point";
            if (auto p = item.child("point")) geom["coordinates"] = XmlPointToCoordinates(p);
            if (auto rad = item.child("radius"))
                if (auto v = rad.attribute("value")) props["radius"] = StrToFloatDot(v.value());
        } else if (name == "rechteck") {
            geom["type"] = "Polygon";
            props["subType"] = "Rectangle";
            std::vector<pugi::xml_node> kids;
            for (auto c : item.children())
                if (c.type() == pugi::node_element) kids.push_back(c);
            // The corners are used if there are exactly two child elements and both have lon and
            // lat.
            if (kids.size() == 2 && kids[0].attribute("lon") && kids[0].attribute("lat") &&
                kids[1].attribute("lon") && kids[1].attribute("lat")) {
                double lon1 = StrToFloatDot(kids[0].attribute("lon").value());
                double lat1 = StrToFloatDot(kids[0].attribute("lat").value());
                double lon2 = StrToFloatDot(kids[1].attribute("lon").value());
                double lat2 = StrToFloatDot(kids[1].attribute("lat").value());
                // Walks from the first corner along its latitude and back to the start: 10/50 and
                // 12/51 give 10/50, 12/50, 12/51, 10/51, 10/50. With the corners in the order
                // GeoJSONToMapXML writes them, the ring runs counterclockwise.
                geom["coordinates"] = json::array({json::array(
                    {json::array({lon1, lat1}), json::array({lon2, lat1}), json::array({lon2, lat2}),
                     json::array({lon1, lat2}), json::array({lon1, lat1})})});
            }
        } else if (name == "polygon") {
            geom["type"] = "Polygon";
            json ring = json::array();
            for (auto c : item.children())
                if (c.type() == pugi::node_element) ring.push_back(XmlPointToCoordinates(c));
            // A GeoJSON ring is closed: its first position repeats at its end (RFC 7946).
            if (!ring.empty() && ring.front() != ring.back()) ring.push_back(ring.front());
            // The extra array level is required by GeoJSON, where polygon coordinates are a list
            // of rings.
            geom["coordinates"] = json::array({ring});
        } else if (name == "ausbreitungSIMPLE") {
            geom["type"] = "Point";
            props["subType"] = "SimpleAusbreitung";
            bool havePoint = false;
            for (auto c : item.children()) {
                std::string cn = c.name();
                // The first point wins; later ones are ignored.
                if (cn == "point" && !havePoint) {
                    geom["coordinates"] = XmlPointToCoordinates(c);
                    havePoint = true;
                } else if (cn == "wind") {
                    if (auto a = c.attribute("richtung")) props["windrichtung"] = AttrInt(a, 0);
                } else if (cn == "gefahrenbereich" || cn == "absperrbereich") {
                    std::string p = cn == "gefahrenbereich" ? "gefahr" : "absperr";
                    // Attributes that are absent leave their property out, so the client can tell
                    // them from a stored 0. Unreadable numbers become 0.
                    if (auto a = c.attribute("quellradius")) props[p + "Quellradius"] = AttrInt(a, 0);
                    if (auto a = c.attribute("keuleradius")) props[p + "Keuleradius"] = AttrInt(a, 0);
                    if (auto a = c.attribute("keulewinkel")) props[p + "Keulewinkel"] = AttrInt(a, 0);
                }
            }
        }
        // geom is filled by the branches above, so an empty one means that none of them knew the
        // element.
        if (geom.empty()) return std::nullopt;
        feature["properties"] = std::move(props);
        feature["geometry"] = std::move(geom);
        return feature;
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler in ConvertXmlItemToJSON: ") + e.what(), 3);
        return std::nullopt;
    }
}

// Reads a stored element. A single child gives a plain Feature, several give a FeatureCollection,
// so callers must handle both. Empty text, XML that does not parse, a wrong root and a root
// without child elements give no value.
std::optional<nlohmann::ordered_json> GetElementJSON(std::string_view text, std::string_view elementId) {
    try {
        if (text.empty()) return std::nullopt;
        std::string xml = PrepareStoredText(text);
        pugi::xml_document doc;
        // The encoding is fixed to UTF-8 instead of being detected. The nodes used below belong to
        // doc and are valid only as long as it exists.
        auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype,
                                   pugi::encoding_utf8);
        if (!res) {
            TryWriteLog(std::string("Fehler beim lesen des Lagekarten XML Elements: ") + res.description(),
                        3);
            return std::nullopt;
        }
        pugi::xml_node root = doc.document_element();
        if (!root || std::string(root.name()) != "vyxmap") {
            TryWriteLog(
                "Fehlerhaftes XML-Format in GetElementJSON: Root-Element fehlt oder ist nicht <vyxmap>", 3);
            return std::nullopt;
        }
        std::vector<pugi::xml_node> kids;
        for (auto c : root.children())
            if (c.type() == pugi::node_element) kids.push_back(c);
        if (kids.empty()) return std::nullopt;
        if (kids.size() == 1) return ConvertXmlItemToJSON(kids[0], elementId);
        try {
            json fc = json::object();
            fc["type"] = "FeatureCollection";
            json features = json::array();
            // Children that cannot be converted are left out without affecting the others, so the
            // list may be shorter than kids or even empty. All features receive the same
            // elementId.
            for (auto& k : kids)
                if (auto f = ConvertXmlItemToJSON(k, elementId)) features.push_back(std::move(*f));
            fc["features"] = std::move(features);
            return fc;
        } catch (const std::exception& e) {
            TryWriteLog(std::string("Fehler beim Konvertieren eines XML-Lagekarten-Elements in JSON: ") +
                            e.what(),
                        3);
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler in GetElementJSON: ") + e.what(), 3);
        return std::nullopt;
    }
}

} // namespace vyx
