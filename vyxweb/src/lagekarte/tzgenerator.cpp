/*
 * Reads a symbol text and draws it as SVG. The constructor parses the XML, resolves colours and
 * font, and fixes the picture size with the margins above and below the frame; getSVG then runs
 * buildSVG once, which writes the header, the frame for the type, the marks and texts attribute by
 * attribute, and last the icons. These steps share the margins offsetTop and offsetBottom, which
 * can change between attributes, so document order counts. Drawing also gathers text sizes and
 * lengths that a caller can check before rendering. A shape supplied in the symbol passes an allow
 * list before it is written.
 */
#include "lagekarte/tzgenerator.h"

#include <algorithm>
#include <pugixml.hpp>
#include <stdexcept>

#include "common/textutil.h"
#include "lagekarte/tzsvg.h"

namespace vyx {

using tz::R;
using tz::TSvgOut;
using tz::Wrap32;

namespace tz {

// Copies unchanged stretches in one go: `run` marks the start of what is not yet written, and a
// replaced character first flushes everything before it. For "a&b" the "a" goes out, then the
// entity, and the closing flush adds "b".
void AppendXmlEscaped(std::string& out, std::string_view v) {
    const char* p = v.data();
    const char* e = p + v.size();
    const char* run = p;
    auto flush = [&](const char* upTo) {
        if (upTo > run) out.append(run, size_t(upTo - run));
    };
    while (p < e) {
        unsigned char c = static_cast<unsigned char>(*p);
        const char* rep = nullptr;
        size_t skip = 1;
        switch (c) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = "&quot;";
            break;
        case '\'':
            rep = "&apos;";
            break;
        case 0xEF:
            // U+FFFE and U+FFFF are no XML characters
            if (e - p >= 3 && static_cast<unsigned char>(p[1]) == 0xBF &&
                (static_cast<unsigned char>(p[2]) == 0xBE || static_cast<unsigned char>(p[2]) == 0xBF)) {
                rep = "";
                skip = 3;
            }
            break;
        default:
            // XML 1.0 forbids control characters below 0x20 apart from tab, line feed and carriage
            // return, and has no escape for them, so they are dropped.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') rep = "";
            break;
        }
        if (rep) {
            flush(p);
            out += rep;
            p += skip;
            run = p;
        } else {
            ++p;
        }
    }
    flush(p);
}

// A flat V of fixed size: the first five points run along its lower edge from left to right, the
// sixth is the notch on top. Around c = 50, m = 50 it spans x 10 to 90 and y 35 to 64, whatever
// the symbol's size.
void DrohnePolygon(TSvgOut& o, int64_t c, int64_t m, std::string_view fg) {
    o.E("polygon").Begin("points");
    o.P(c - 40, m - 15) << ' ';
    o.P(c - 37, m - 12) << ' ';
    o.P(c, m + 14) << ' ';
    o.P(c + 37, m - 12) << ' ';
    o.P(c + 40, m - 15) << ' ';
    o.P(c, m + 6) << ' ';
    o.End().A("stroke-width", 6).A("stroke", fg).A("fill", fg).Close();
}

// `bar` is the y of the crossbar at the foot of the mast. With W = 130, H = 100 and bar = 85 the
// mast stands at x 65 from y 35 to 85 and the crossbar reaches from 39 to 91.
void HubschrauberLines(TSvgOut& o, int64_t W, int64_t H, int64_t bar, std::string_view fg,
                       std::string_view bg) {
    o.E("line").A("x1", R(W / 2.0)).A("y1", R(0.35 * H)).A("x2", R(W / 2.0)).A("y2", bar);
    o.A("stroke", fg).A("stroke-width", 6).Close();
    o.E("line").A("x1", R(0.3 * W)).A("y1", bar).A("x2", R(0.7 * W)).A("y2", bar);
    o.A("stroke", fg).A("stroke-width", 6).Close();
    for (double f : {0.3, 0.7}) {
        o.E("ellipse").A("cx", R(f * W)).A("cy", R(0.35 * H)).A("rx", R(0.19 * W)).A("ry", R(W / 12.0));
        o.A("stroke", fg).A("fill", bg).A("stroke-width", 6).Close();
    }
}

std::string XmlEscape(std::string_view v) {
    std::string r;
    r.reserve(v.size() + 8);
    AppendXmlEscaped(r, v);
    return r;
}

} // namespace tz

namespace {

const char* XmlStatusText(pugi::xml_parse_status s) {
    switch (s) {
    case pugi::status_out_of_memory:
        return "zu wenig Speicher";
    case pugi::status_unrecognized_tag:
        return "unbekanntes Tag";
    case pugi::status_bad_pi:
        return "fehlerhafte Verarbeitungsanweisung";
    case pugi::status_bad_comment:
        return "fehlerhafter Kommentar";
    case pugi::status_bad_cdata:
        return "fehlerhafter CDATA-Abschnitt";
    case pugi::status_bad_doctype:
        return "fehlerhafte Dokumenttyp-Deklaration";
    case pugi::status_bad_pcdata:
        return "fehlerhafter Text";
    case pugi::status_bad_start_element:
        return "fehlerhaftes Start-Tag";
    case pugi::status_bad_attribute:
        return "fehlerhaftes Attribut";
    case pugi::status_bad_end_element:
        return "fehlerhaftes End-Tag";
    case pugi::status_end_element_mismatch:
        return "End-Tag passt nicht zum Start-Tag";
    case pugi::status_no_document_element:
        return "kein Element gefunden";
    default:
        return "Lesefehler";
    }
}

// An element left open at the end of the text is accepted (symbols are stored that way); a closing
// tag that breaks off at the end is not.
bool OpenAtEnd(std::string_view text, ptrdiff_t offset) {
    if (offset + 1 < ptrdiff_t(text.size())) return false;
    // Looks at the last '<': when a slash follows and no '>' comes after it, the closing tag broke
    // off and the text is refused.
    size_t lt = text.rfind('<');
    if (lt != std::string_view::npos && lt + 1 < text.size() && text[lt + 1] == '/' &&
        text.find('>', lt) == std::string_view::npos)
        return false;
    if (lt != std::string_view::npos && lt + 1 == text.size()) return false;
    return true;
}

int32_t ToInt(std::string_view v) {
    auto i = TryStrToInt(v);
    if (!i) throw std::runtime_error("'" + std::string(v) + "' ist kein gültiger Integerwert");
    return *i;
}

// Bytes outside A to Z stay as they are, so umlauts keep their case: "GEBÄUDE" becomes "gebÄude"
// and does not equal "gebäude".
std::string AsciiLower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return r;
}

} // namespace

// Replaces inside the whole text, so a complete ownsvg shape can be passed as well as one colour.
// The replacements run one after the other: "#000" becomes "#001", while "#000000" becomes
// "#000001" first and then, as that still begins with "#000", "#001001".
std::string RewriteColour(std::string_view value) {
    if (value.find("#000") == std::string_view::npos) return std::string(value);
    std::string r = ReplaceAll(value, "#000000", "#000001");
    return ReplaceAll(r, "#000", "#001");
}

// Sets the geometry in an order that counts: defaults and attributes, then the type rules, which
// may replace width, height and margins, then the marks, which enlarge that result. An "einheit"
// of size 100 with "staffel" and an fztyp ends 170 wide and 173 high with margins 48 and 25,
// leaving 100 for the frame.
TVyxTaktZeichen::TVyxTaktZeichen(std::string_view eigenschaften, int size, bool V2025)
    : xml(std::make_unique<pugi::xml_document>()), FV2025(V2025) {
    // Read the text; only the root element's name and attributes are used.
    pugi::xml_parse_result res = xml->load_buffer(eigenschaften.data(), eigenschaften.size(),
                                                  pugi::parse_default, pugi::encoding_utf8);
    // pugixml keeps the tree it has built up to an error, so an accepted open element still has
    // its name and attributes.
    if (!res && !(res.status == pugi::status_end_element_mismatch && OpenAtEnd(eigenschaften, res.offset)))
        throw std::runtime_error(std::string("Ungültiges Taktisches Zeichen: ") + XmlStatusText(res.status) +
                                 " (Position " + std::to_string(res.offset) + ")");
    pugi::xml_node root = xml->document_element();
    if (!root) throw std::runtime_error("Ungültiges Taktisches Zeichen: kein Element gefunden");

    // Under the 2025 rules a command post is a unit with the leadership icon.
    if (FV2025 && AsciiLower(root.name()) == "befehlsstelle") {
        // The document itself is changed, so later steps that look at the root find a plain unit.
        // The icon is put in front, which makes it the "iconbig" that a lookup by name finds first
        // even if the text brings its own.
        root.set_name("einheit");
        root.prepend_attribute("iconbig").set_value("fuehrung");
    }
    // Keeps the spelling of the text. The size rules below compare a lower-case copy, while
    // drawFrame compares typ as written; "iconBrand" is therefore matched as "iconbrand" here and
    // with its capital there.
    typ = root.name();

    height = size;
    offsetTop = offsetBottom = offsetX = 0;
    font = "Arial";

    pugi::xml_attribute a = root.attribute("width");
    if (a && *a.value()) {
        // The attribute is a percentage of the height: 120 at size 50 gives 60. An empty value
        // counts as absent, and many type rules replace the result.
        int64_t p = int64_t(ToInt(a.value())) * height;
        width = Wrap32(R(double(p) / 100));
    } else {
        width = height;
    }
    if ((a = root.attribute("font"))) font = tz::XmlEscape(a.value());
    a = root.attribute("bgcolor");
    bgcolor = a ? tz::XmlEscape(RewriteColour(a.value())) : "white";
    a = root.attribute("fgcolor");
    fgcolor = a ? tz::XmlEscape(RewriteColour(a.value())) : "#000001";
    a = root.attribute("textcolor");
    textcolor = a ? tz::XmlEscape(RewriteColour(a.value())) : fgcolor;
    a = root.attribute("fontsize");
    // The default is 55 at size 100. It uses the height before type rules and marks enlarge it, so
    // extra room does not enlarge the text.
    fontHeight = (a && *a.value()) ? ToInt(a.value()) : int32_t(R(height * 0.55));

    // Type rules
    const std::string t = AsciiLower(typ);
    // Holds the requested size; the rules below change `height` but go on calculating from H.
    const int64_t H = height;
    if (t == "einheit") { // NOLINT(bugprone-branch-clone): one rule per symbol type, alike or not
        width = Wrap32(R(1.7 * H));
    } else if (t == "null") {
        width = height;
    } else if (t == "befehlsstelle") {
        width = Wrap32(R(1.7 * H));
        height = Wrap32(H + 20);
        offsetBottom = 20;
    } else if (t == "massnahme") {
        width = Wrap32(R(1.2 * H));
        // The height stays, so the margins take their room from the text area: with 30 on top of
        // 100, 70 remain, and a plain text lands at 0.7 * 70 + 30 = 79.
        if (!FV2025) {
            offsetTop = 30;
        } else {
            offsetBottom = 15;
            offsetX = 15;
        }
    } else if (t == "ereignis") {
        width = Wrap32(R(1.2 * H));
        offsetTop = -6;
        offsetBottom = 15;
        offsetX = 15;
    } else if (t == "massnahme2") {
        width = Wrap32(R(1.2 * H));
        offsetTop = 30;
    } else if (t == "gefahr") {
        width = Wrap32(R(1.2 * H));
        if (FV2025) offsetTop = 30;
    } else if (t == "gebäude") {
        width = Wrap32(R(1.5 * H));
        height = Wrap32(H + 15);
        offsetTop = 35;
    } else if (t == "fahrzeug") {
        width = Wrap32(R(1.7 * H));
        height = Wrap32(H + 24);
        offsetTop = 24;
    } else if (t == "hubschrauber") {
        width = Wrap32(R(1.3 * H));
    } else if (t == "container") {
        width = Wrap32(R(1.7 * H));
        offsetTop = 10;
    } else if (t == "stelledach") {
        height = Wrap32(H + 15);
        offsetTop = 20;
    } else if (t == "ellipse") {
        width = Wrap32(2 * H);
    } else if (t == "iconbrand") {
        width = Wrap32(R(1.7 * H));
    } else if (t == "spontanhelfer") {
        width = Wrap32(int64_t(width) + 20);
    }

    // Room for the unit-size mark above the frame
    if ((a = root.attribute("einheitstyp")) && *a.value()) {
        // The margin is set, not added, so a type's own offsetTop is replaced, while the height
        // grows by the full amount. An unknown value reserves nothing.
        const std::string v = AsciiLower(a.value());
        if (v == "staffel") {
            offsetTop = 48;
            height = Wrap32(int64_t(height) + 48);
        } else if (v == "trupp" || v == "gruppe" || v == "zug" || v == "verband1" || v == "verband2" ||
                   v == "verband3") {
            offsetTop = 27;
            height = Wrap32(int64_t(height) + 27);
        }
    }
    // Room for the mobility mark below the frame
    if ((a = root.attribute("fztyp")) && *a.value()) {
        offsetBottom = 25;
        height = Wrap32(int64_t(height) + 25);
    }
}

TVyxTaktZeichen::~TVyxTaktZeichen() = default;

pugi::xml_node TVyxTaktZeichen::Root() const {
    return xml->document_element();
}

// Builds on the first call and returns the stored text afterwards. A second build would apply
// add_offset_top and add_offset_bottom again and count the texts twice. The reference points at
// the member, so it lives as long as the object.
const std::string& TVyxTaktZeichen::getSVG() {
    if (!FBuilt) {
        buildSVG();
        FBuilt = true;
    }
    return svg;
}

void TVyxTaktZeichen::buildSVG() {
    svg.clear();
    svg.reserve(1536);
    TSvgOut o(svg);

    // RewriteColour looks for "#000" and does not catch the name "black", so that is handled here
    // before anything is drawn.
    if (fgcolor == "black" || fgcolor == "#000000") fgcolor = "#000001";
    if (bgcolor == "black" || bgcolor == "#000000") bgcolor = "#000001";

    const int64_t W = width, H = height;
    o.Line("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
    o.Line("<!-- Version 1.1 // 01.07.2022 -->");
    o.Line("<!-- Erstellt mit VYX (TZ-Generator) -->");
    o << "<svg";
    o.A("width", W).A("height", H).A("version", "1.1").A("xmlns", "http://www.w3.org/2000/svg");
    o << ">\r\n";
    o.E("line").A("x1", 0).A("y1", 0).A("x2", W).A("y2", H).A("stroke", "none").A("stroke-width", 1);
    o.A("id", "polyfill").Close();

    // The frame uses the margins as the constructor left them; the add_offset attributes handled
    // below do not move it.
    drawFrame(o);

    // Attribute pass, in document order
    pugi::xml_node root = Root();
    // A changed margin acts on the attributes after it. On an "einheit" of height 100, an
    // add_offset_top of 10 before the text puts the text at 0.7 * 90 + 10 = 73 instead of 70;
    // placed behind the text, it does not move it.
    for (pugi::xml_attribute a : root.attributes()) {
        std::string_view name = a.name();
        std::string_view value = a.value();
        // The prefix also lets "textcolor" through; drawText returns without output for names it
        // does not know.
        if (name.size() >= 4 && (name.compare(0, 4, "text") == 0 || name == "marker_text")) {
            drawText(o, name, value);
        } else if (name == "fztyp") {
            drawFztyp(value);
        } else if (name == "einheitstyp") {
            drawEinheitstyp(value);
        } else if (name == "schaden") {
            drawSchaden(value);
        } else if (name == "add_offset_top") {
            offsetTop = Wrap32(int64_t(offsetTop) + ToInt(value));
        } else if (name == "add_offset_bottom") {
            offsetBottom = Wrap32(int64_t(offsetBottom) + ToInt(value));
        } else if (name == "ownsvg") {
            // The value is a shape without angle brackets; SanitizeOwnSVG returns it the same way,
            // or empty for an unknown element, and the brackets are added here.
            std::string shape = SanitizeOwnSVG(RewriteColour(value));
            if (!shape.empty()) {
                o << '<' << shape << " />\r\n";
            }
        }
    }

    // Icon pass
    for (pugi::xml_attribute a : root.attributes())
        if (std::string_view(a.name()) == "iconbig") drawIcon(a.value());

    o.Line("</svg>");
}

void TVyxTaktZeichen::drawText(TSvgOut& o, std::string_view name, std::string_view value) {
    const int64_t W = width, H = height, T = offsetTop, B = offsetBottom, F = fontHeight;
    const int64_t I = H - T - B;
    const char* anchor = "middle";
    int64_t x = 0, y = 0, size = 0;
    const std::string* fill = &textcolor;
    static const std::string kBlack = "#000001";
    const char* weight = "normal";
    bool scaled = true; // the size follows fontHeight; else `base` is its size before scaling
    int64_t base = 0;

    if (name == "text") {
        bool fuehrung = false;
        if (pugi::xml_attribute ic = Root().attribute("iconbig"))
            fuehrung = std::string_view(ic.value()) == "fuehrung";
        x = R(W / 2.0), y = R(0.7 * I) + T + (fuehrung ? 6 : 0), size = F;
    } else if (name == "text_huge") {
        // Sized from the full height, not from fontHeight: 87 at H = 100. For that reason it is
        // recorded under its own size.
        x = R(W / 2.0), y = R(0.81 * I) + T, size = R(0.87 * H);
        scaled = false, base = size;
    } else if (name == "text_person") {
        x = R(W / 2.0), y = R(0.58 * I) + T, size = R(0.4 * F);
    } else if (name == "text_stelle") {
        x = R(W / 2.0), y = R(0.61 * I) + T, size = R(0.52 * F);
    } else if (name == "text_high") {
        x = R(W / 2.0), y = R(0.6 * I) + T, size = F;
    } else if (name == "text_fzg") {
        x = R(W / 2.0), y = R(0.82 * I) + T, size = F;
    } else if (name == "text_traeger") {
        x = R(0.8 * W), y = R(0.9 * I) + T, size = R(0.4 * F);
    } else if (name == "text_funktion") {
        anchor = "start", x = R(0.05 * W), y = R(0.26 * I) + T, size = R(0.4 * F);
    } else if (name == "text_funktion_fzg") {
        anchor = "start", x = R(0.05 * W), y = R(0.46 * I) + T, size = R(0.4 * F);
    } else if (name == "text_dekon") {
        x = R(W / 2.0) + 2, y = R(0.9 * I) + T, size = R(0.45 * F);
    } else if (name == "text_tesi") {
        x = R(W / 2.0), y = R(0.3 * I) + T, size = R(0.45 * F);
    } else if (name == "text_wasserfz") {
        x = R(W / 2.0) + 2, y = R(0.82 * I) + T, size = R(0.5 * F);
    } else if (name == "text_rufname") {
        anchor = "left", x = R(0.05 * W), y = R(0.87 * I) + T, size = R(0.35 * F);
    } else if (name == "text_container") {
        anchor = "left", x = R(0.1 * W), y = R(0.87 * I) + T, size = R(0.35 * F);
    } else if (name == "text_gefahr_typ") {
        anchor = "left", size = 54, fill = &kBlack;
        scaled = false, base = size;
        if (FV2025)
            x = 1, y = T + 10;
        else
            x = R(0.04 * W), y = H - B;
    } else if (name == "text_gefahr") {
        x = R(0.5 * W), size = R(0.45 * F);
        // The upright 2025 triangle is wide at the bottom, the classic one at the top, so the text
        // sits at 0.74 or 0.34 of the inner height.
        y = FV2025 ? R(0.74 * I) + T : R(0.34 * I) + T;
    } else if (name == "marker_text") {
        // A single character is drawn larger and lower than several. The recorded base is 55 in
        // both cases, the greater of the two sizes.
        bool one = Utf8Length(value) <= 1;
        x = R(W / 2.0), y = one ? 54 : 48, size = one ? 55 : 34, weight = "bold";
        scaled = false, base = 55;
    } else {
        return; // another attribute beginning with "text"
    }
    // These totals feed the limits for pictures. A text scaled from fontHeight counts with the
    // full value even if drawn smaller: at 55, text_person has size 22 but enters as 55. An empty
    // value is written but sets no size.
    textChars += Utf8Length(value);
    if (!value.empty()) {
        textAtFontHeight = textAtFontHeight || scaled;
        largestTextBase = std::max(largestTextBase, scaled ? F : base);
    }
    o << ' ';
    o.E("text").A("text-anchor", anchor).A("x", x).A("y", y).A("font-family", font).A("font-size", size);
    o.A("font-weight", weight).A("fill", *fill) << '>';
    tz::AppendXmlEscaped(o.s, value);
    o << "</text>\r\n";
}

// Picks the frame by the exact spelling of typ; a type without a branch, such as "null", gets
// none. W and H include the margins. Literal path coordinates fit a symbol of size 100, while
// calculated ones follow the height.
void TVyxTaktZeichen::drawFrame(TSvgOut& o) {
    const int64_t W = width, H = height, T = offsetTop, B = offsetBottom;
    const int64_t I = H - T - B;
    const std::string &fg = fgcolor, &bg = bgcolor, &tc = textcolor;
    const std::string_view t = typ;

    auto kreis = [&](int64_t sw, const char* id) {
        o.E("circle").A("cx", R((H - T) / 2.0)).A("cy", R(H / 2.0) + T).A("r", R((H - T) / 2.0) - 3);
        o.A("stroke", fg).A("fill", bg).A("stroke-width", sw).A("id", id).Close();
    };
    // The bars of the rescue cross
    auto barV = [&](const char* id, int64_t sw, bool rxry) {
        o.E("rect").A("x", R(0.4 * H)).A("y", R(H / 8.0) + T + 3).A("width", R(H / 5.0));
        o.A("height", H - 6 - 2 * R(H / 8.0)).A("stroke", tc).A("fill", tc);
        if (rxry) o.A("rx", 0).A("ry", 0);
        o.A("stroke-width", sw).A("id", id).Close();
    };
    auto barH = [&](const char* id) {
        o.E("rect").A("x", R(H / 8.0) + 3).A("y", R(0.4 * H) + T).A("width", H - 6 - R(H / 4.0));
        o.A("height", R(H / 5.0)).A("stroke", tc).A("fill", tc).A("rx", 0).A("ry", 0);
        o.A("stroke-width", 1).A("id", id).Close();
    };
    auto diamond = [&](int64_t in, const std::string& stroke, int64_t sw, const char* id) {
        // The side corners lie halfway between the top margin and the lower edge. At 100 x 100
        // with in = 3 the corners are 50,3 then 97,50 then 50,97 and 3,50.
        int64_t M = R((H - T) / 2.0) + T;
        o.E("path").Begin("d") << 'M' << R(W / 2.0) << ' ' << (T + in) << " L" << (W - in) << ' ' << M << " L"
                               << R(W / 2.0) << ' ' << (H - in) << " L" << in << ' ' << M << " Z";
        o.End().A("stroke", stroke).A("fill", bg).A("stroke-width", sw).A("id", id).Close();
    };
    // The frame rectangle inset by `in` on each side, its top at T + top, up to its stroke.
    auto rect = [&](int64_t in, int64_t top, std::string_view stroke) {
        o.E("rect")
            .A("x", in)
            .A("y", T + top)
            .A("width", W - 2 * in)
            .A("height", I - 2 * in)
            .A("stroke", stroke);
    };
    // The inner circle runs against the direction of the outline, so the default fill rule leaves
    // it open as a hole.
    static const char* kMarker =
        "M50 100s37.5-35.5375 37.5-62.5A37.5 37.5 0 0 0 12.5 37.5c0 26.9625 37.5 62.5 "
        "37.5 62.5zm0-43.75a18.75 18.75 0 1 1 0-37.5 18.75 18.75 0 0 1 0 37.5z";

    if (t == "einheit") {
        rect(3, 3, "#000001");
        o.A("fill", bg).A("stroke-width", 7).A("id", "rechteck").Close();
    } else if (t == "befehlsstelle") {
        rect(3, 3, "#000001");
        o.A("fill", bg).A("stroke-width", 7).A("id", "befehlsstelle").Close();
        // The staff covers the full height, including the margin of 20 below the frame. The
        // constructor turns this type into "einheit" under the 2025 rules, so the branch serves
        // the classic ones.
        o.E("line")
            .A("x1", 3)
            .A("y1", 0)
            .A("x2", 3)
            .A("y2", H)
            .A("stroke", "#000001")
            .A("stroke-width", 8)
            .Close();
    } else if (t == "kreis") {
        kreis(5, "kreis");
    } else if (t == "massnahme2") {
        o.E("path").A("d", "M0 97 L60 3 L118 97 Z").A("stroke", "#000001").A("fill", bg).A("stroke-width", 7);
        o.A("id", "massnahme").Close();
    } else if (t == "gefahr") {
        if (FV2025) {
            o.E("path").A("d", "M3 97 L60 3 L117 97 Z").A("stroke", "#FA321E").A("fill", bg);
            o.A("stroke-width", 8).A("id", "massnahme2").Close();
        } else {
            o.E("line").A("x1", 0).A("y1", 0).A("x2", 120).A("y2", 100).A("stroke", "none");
            o.A("stroke-width", 1).Close();
            o.E("path").A("d", "M8 4 L60 97 L112 4 Z").A("stroke", "red").A("fill", bg).A("stroke-width", 7);
            o.Close();
        }
    } else if (t == "massnahme") {
        if (FV2025) {
            o.E("path").A("d", "M3 3 L60 97 L117 3 Z").A("stroke", fg).A("fill", bg).A("stroke-width", 8);
            o.Close();
        } else {
            o.E("path").A("d", "M3 97 L3 68  L60 3 L118 68 L118 97 Z").A("stroke", "#000001").A("fill", bg);
            o.A("stroke-width", 7).A("id", "massnahme2").Close();
        }
    } else if (t == "ereignis") {
        o.E("path").A("d", "M3 3 L60 97 L117 3").A("stroke", "#000001").A("stroke-width", 8);
        o.A("fill", "none").Close();
    } else if (t == "punkt") {
        o.E("path").A("d", "M3 3 L3 70 L28 97 L53 70 L53 3 Z").A("stroke", fg).A("fill", bg);
        o.A("stroke-width", 6).Close();
    } else if (t == "gebäude") {
        // The roof's foot at y 37 meets the wall, whose top is offsetTop + 2 = 37 with the margin
        // of 35.
        o.E("path").Begin("d") << "M1 37 L" << R(W / 2.0) << " 5 L" << (W - 1) << " 37";
        o.End().A("stroke-linejoin", "arcs").A("stroke", "#000001").A("fill", bg).A("stroke-width", 7);
        o.A("id", "gebaeude").Close();
        rect(3, 2, "#000001");
        o.A("fill", bg).A("stroke-width", 7).Close();
    } else if (t == "container") {
        o.E("circle").A("cx", 10).A("cy", R(H / 7.0) + T).A("r", 8).A("stroke", "#000001");
        o.A("stroke-width", 5).A("fill", "none").Close();
        o.E("path").Begin("d") << "M13 " << (H - B - 3) << " L" << (W - 3) << ' ' << (H - B - 3) << " L"
                               << (W - 3) << ' ' << (T + 3) << " Q" << R(W / 2.0 + 6.5) << ' ' << (T + 35)
                               << " 13 " << (T + 3) << " L13 " << (H - B - 1);
        o.End()
            .A("stroke", "#000001")
            .A("fill", bg)
            .A("stroke-width", 5)
            .A("stroke-linejoin", "miter")
            .Close();
    } else if (t == "fahrzeug") {
        // The top edge sags as a curve whose control point is at T + 35. With T = 24 the corners
        // are at y 27 and the curve's middle at (27 + 59) / 2 = 43.
        o.E("path").Begin("d") << "M3 " << (H - B - 3) << " L" << (W - 3) << ' ' << (H - B - 3) << " L"
                               << (W - 3) << ' ' << (T + 3) << " Q" << R(W / 2.0) << ' ' << (T + 35) << " 3 "
                               << (T + 3) << " Z";
        o.End().A("stroke", "#000001").A("fill", bg).A("stroke-width", 8).A("stroke-linejoin", "miter");
        o.A("id", "fahrzeug").Close();
    } else if (t == "hubschrauber") {
        HubschrauberLines(o, W, H, H - 15, fg, bg);
    } else if (t == "flugzeug") {
        o.E("line").A("x1", R(W / 2.0)).A("y1", R(0.35 * H)).A("x2", R(W / 2.0)).A("y2", R(0.65 * H));
        o.A("stroke", fg).A("stroke-width", 6).Close();
        for (double f : {0.25, 0.75}) {
            o.E("ellipse").A("cx", R(f * W)).A("cy", R(0.5 * H)).A("rx", R(0.22 * W)).A("ry", R(W / 10.0));
            o.A("stroke", fg).A("fill", bg).A("stroke-width", 6).Close();
        }
    } else if (t == "wasserfz") {
        // The arc runs from right to left through the bottom and gives a bowl; "luftfahrzeug" runs
        // from left to right over the top with the same radius and gives a dome.
        o.E("path").A("d", "M 97,50 A 47,47 0 0 1 3,50 L 3,45 L 97,45 Z").A("fill", bg).A("stroke", fg);
        o.A("stroke-width", 5).Close();
    } else if (t == "person") {
        diamond(3, fg, 6, "person");
    } else if (t == "persontransport") {
        diamond(10, "#000001", 5, "persontransport");
    } else if (t == "ellipse") {
        o.E("ellipse")
            .A("cx", R(W / 2.0))
            .A("cy", R(H / 2.0))
            .A("rx", R(W / 2.0) - 2)
            .A("ry", R(H / 2.0) - 2);
        o.A("stroke", fg).A("fill", bg).A("stroke-width", 5).A("id", "ellipse").Close();
    } else if (t == "stelledach") {
        o.E("circle")
            .A("cx", R(W / 2.0))
            .A("cy", R(H / 2.0) + 6)
            .A("r", R(W / 2.0) - 7)
            .A("stroke", "#000001");
        o.A("fill", bg).A("stroke-width", 8).Close();
        o.E("path").Begin("d") << "M2 32 L" << R(W / 2.0) << " 5 L" << (W - 2) << " 32";
        o.End().A("stroke", "#000001").A("fill", "none").A("stroke-width", 8).Close();
    } else if (t == "stelle") {
        o.E("circle")
            .A("cx", R(W / 2.0))
            .A("cy", R(H / 2.0) + 6)
            .A("r", R(W / 2.0) - 6)
            .A("stroke", "#000001");
        o.A("fill", bg).A("stroke-width", 8).Close();
    } else if (t == "iconBrand") {
        rect(5, 5, fg);
        o.A("fill", bg).A("stroke-width", 14).A("id", "iconBrand").Close();
    } else if (t == "iconKreis") {
        kreis(7, "iconKreis");
    } else if (t == "iconRettung") {
        rect(3, 3, fg);
        o.A("fill", bg).A("rx", 0).A("ry", 0).A("stroke-width", 7).A("id", "iconRettung").Close();
        // A non-empty text_huge takes the place of the cross.
        pugi::xml_attribute huge = Root().attribute("text_huge");
        if (!huge || !*huge.value()) {
            barV("iconRettung", 1, true);
            barH("iconRettung");
        }
    } else if (t == "iconRettungKreis") {
        kreis(7, "iconKreis");
        barV("iconBarV", 1, true);
        barH("iconBarH");
    } else if (t == "iconHaus") {
        o.E("line").A("x1", 0).A("y1", 0).A("x2", 120).A("y2", 100).A("stroke", "none").A("stroke-width", 1);
        o.Close();
        o.E("path").A("d", "M8 4 L60 97 L112 4 Z").A("stroke", fg).A("fill", fg).A("stroke-width", 9).Close();
        kreis(5, "iconKreis");
        barV("iconBarV", 7, false);
    } else if (t == "marker") {
        o.E("path").A("d", kMarker).A("fill", bg).Close();
    } else if (t == "markerfilled") {
        o.E("path").A("d", kMarker).A("fill", bg).Close();
        // Closes the hole of the marker: it lies around 50,37.5 with radius 18.75, so its farthest
        // point is 4.5 + 18.75 = 23.25 from this centre, within the radius of 24.
        o.E("circle").A("cx", 50).A("cy", 33).A("r", 24).A("fill", bg).Close();
    } else if (t == "point") {
        o.E("circle").A("cx", 50).A("cy", 50).A("r", 23).A("stroke", fg).A("stroke-width", 5).A("fill", bg);
        o.Close();
        o.E("circle").A("cx", 50).A("cy", 50).A("r", 11).A("stroke", fg).A("stroke-width", 0).A("fill", fg);
        o.Close();
    } else if (t == "flag") {
        o.E("polygon")
            .A("points", "50,0 98,25 50,50")
            .A("fill", bg)
            .A("stroke-width", 5)
            .A("stroke", fg)
            .Close();
        o.E("rect").A("x", 47).A("y", 1).A("width", 6).A("height", 100).A("fill", fg).Close();
    } else if (t == "pin") {
        o.E("circle").A("cx", 50).A("cy", 25).A("r", 22).A("fill", bg).A("stroke", fg).A("stroke-width", 4);
        o.Close();
        o.E("line")
            .A("x1", 50)
            .A("y1", 48)
            .A("x2", 50)
            .A("y2", 100)
            .A("stroke", fg)
            .A("stroke-width", 5)
            .Close();
    } else if (t == "luftfahrzeug") {
        o.E("path").A("d", "M 3,50 A 47,47 0 0 1 97,50 L 97,55 L 3,55 Z").A("fill", bg).A("stroke", fg);
        o.A("stroke-width", 5).Close();
    } else if (t == "drohne") {
        const int64_t c = R(W / 2.0), m = R(H / 2.0) + T;
        DrohnePolygon(o, c, m, fg);
    } else if (t == "spontanhelfer") {
        // Eight quarter arcs of radius 20 around 60,50, reaching from x 20 to 100 and y 10 to 90;
        // the constructor's extra 20 units of width put that centre in the middle of 120.
        o.E("path").A("d",
                      "M60,10 A20,20 0 0,1 80,30 A20,20 0 0,1 100,50 A20,20 0 0,1 80,70 A20,20 0 0,1 "
                      "60,90 A20,20 0 0,1 40,70 A20,20 0 0,1 20,50 A20,20 0 0,1 40,30 A20,20 0 0,1 60,10 Z");
        o.A("fill", bg).A("stroke", fg).A("stroke-width", 7).Close();
    }
}

namespace {
// The value without its url(…) references to anything but an element of the same document (url(#…)):
// a shape may fill with a gradient of the symbol, never load a resource from elsewhere.
std::string WithoutForeignUrls(std::string_view v) {
    // `last` marks the start of text not yet copied. A kept reference stays in that stretch; a
    // dropped one ends it and moves `last` behind itself. From "url(a.png) red" there remains "
    // red".
    std::string out;
    size_t last = 0;
    for (size_t p = 0; p + 4 <= v.size(); ++p) {
        if (AsciiLower(v.substr(p, 4)) != "url(") continue;
        size_t close = v.find(')', p + 4);
        // Without a closing bracket everything to the end of the value belongs to the reference
        // and is dropped.
        size_t end = close == std::string_view::npos ? v.size() : close + 1;
        size_t k = p + 4;
        while (k < end && (static_cast<unsigned char>(v[k]) <= 32 || v[k] == '"' || v[k] == '\'')) ++k;
        if (k < end && v[k] == '#' && close != std::string_view::npos) {
            p = end - 1;
            continue;
        }
        out.append(v.substr(last, p - last));
        last = end;
        p = end - 1;
    }
    out.append(v.substr(last));
    return out;
}
} // namespace

// Rebuilds the shape from parts it recognises instead of deleting from the input: the element name
// must be in kShapes, attributes not in kAttrs are skipped, and values are escaped anew because
// pugixml has already decoded them. From `Circle cx="50" onclick="x"` comes `circle cx="50"`.
std::string SanitizeOwnSVG(std::string_view value) {
    static constexpr std::string_view kShapes[] = {"path", "rect",     "circle", "ellipse",
                                                   "line", "polyline", "polygon"};
    static constexpr std::string_view kAttrs[] = {"d",
                                                  "x",
                                                  "y",
                                                  "x1",
                                                  "y1",
                                                  "x2",
                                                  "y2",
                                                  "cx",
                                                  "cy",
                                                  "r",
                                                  "rx",
                                                  "ry",
                                                  "width",
                                                  "height",
                                                  "points",
                                                  "fill",
                                                  "fill-opacity",
                                                  "fill-rule",
                                                  "opacity",
                                                  "transform",
                                                  "style",
                                                  "stroke",
                                                  "stroke-width",
                                                  "stroke-opacity",
                                                  "stroke-linecap",
                                                  "stroke-linejoin",
                                                  "stroke-dasharray",
                                                  "stroke-dashoffset",
                                                  "stroke-miterlimit"};
    // The cast keeps UTF-8 bytes above 127 from counting as white space where char is signed.
    auto isWhite = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    auto trim = [&](std::string_view s) {
        while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
        while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
        return s;
    };

    std::string_view rest = value;
    while (!rest.empty() && isWhite(rest.front())) rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && !isWhite(rest[n])) ++n;
    std::string name = AsciiLower(rest.substr(0, n));
    bool known = false;
    for (auto s : kShapes) known = known || name == s;
    if (!known) return std::string();
    std::string result = name;
    rest.remove_prefix(n);

    size_t eq;
    // Each round takes everything before the next '=' as the name, so stray words spoil it: in
    // `foo cx="1"` the name is "foo cx" and the attribute is dropped. A value without quotes or
    // without its closing quote ends the loop, keeping what was collected.
    while ((eq = rest.find('=')) != std::string_view::npos) {
        std::string attr = AsciiLower(trim(rest.substr(0, eq)));
        rest.remove_prefix(eq + 1);
        while (!rest.empty() && isWhite(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) break;
        char q = rest.front();
        size_t close = rest.find(q, 1);
        if (close == std::string_view::npos) break;
        std::string_view v = rest.substr(1, close - 1);
        // Consumed before the checks, so a skipped attribute does not leave its value in front of
        // the next name.
        rest.remove_prefix(close + 1);
        bool allowed = false;
        for (auto s : kAttrs) allowed = allowed || attr == s;
        if (!allowed) continue;
        // a CSS escape could spell a reference the filter does not see
        if (attr == "style" && v.find('\\') != std::string_view::npos) continue;
        result += ' ';
        result += attr;
        result += "=\"";
        // References are removed first, since the filter looks for raw quotes, which escaping
        // would turn into entities.
        tz::AppendXmlEscaped(result, WithoutForeignUrls(v));
        result += '"';
    }
    return result;
}

} // namespace vyx
