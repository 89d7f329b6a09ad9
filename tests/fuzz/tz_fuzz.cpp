// Fuzz target of the symbol text reader and the SVG builder. The first byte chooses the rules and the
// form (plain text, identifier, route path); the rest is the symbol text. Every text either raises a
// runtime_error with a German message or gives a well-formed SVG.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <pugixml.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "lagekarte/tzgenerator.h"
#include "lagekarte/tztext.h"

using namespace vyx;

namespace {

void Check(bool ok, const char* what, const std::string& text) {
    if (ok) return;
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

// Only drawing elements, and no attribute that runs script or loads anything.
void CheckElements(const pugi::xml_node& n, const std::string& svg) {
    static const std::set<std::string> kElements = {"svg",  "line",     "rect",    "circle", "ellipse",
                                                    "path", "polyline", "polygon", "text"};
    for (pugi::xml_node c : n.children()) {
        if (c.type() != pugi::node_element) continue;
        Check(kElements.count(c.name()) == 1, "fremdes Element", svg);
        for (pugi::xml_attribute a : c.attributes()) {
            std::string name = a.name();
            for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            Check(name.rfind("on", 0) != 0 && name.find("href") == std::string::npos, "fremdes Attribut",
                  svg);
        }
        CheckElements(c, svg);
    }
}

void CheckWellFormed(const std::string& svg, pugi::xml_encoding encoding) {
    pugi::xml_document d;
    pugi::xml_parse_result r = d.load_buffer(svg.data(), svg.size(), pugi::parse_default, encoding);
    Check(bool(r), "SVG nicht wohlgeformt", svg);
    Check(std::string(d.document_element().name()) == "svg", "kein svg-Element", svg);
    Check(std::distance(d.children().begin(), d.children().end()) == 1, "mehr als ein Element", svg);
    CheckElements(d, svg);
    Check(svg.size() >= 2 && svg.compare(svg.size() - 2, 2, "\r\n") == 0, "SVG endet nicht mit CR LF", svg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const bool v2025 = mode & 1;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    // the free-shape filter lets exactly one basic shape through
    const std::string shape = SanitizeOwnSVG(input);
    if (!shape.empty()) {
        const std::string doc = "<" + shape + " />";
        pugi::xml_document d;
        Check(bool(d.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8)),
              "Filter ergibt kein Element", doc);
    }

    try {
        switch ((mode >> 1) % 3) {
        case 0: { // plain symbol text as the facade reads it
            TVyxTaktZeichen z(DecodeTZText(input), 100, v2025);
            const std::string& svg = z.getSVG();
            CheckWellFormed(svg, pugi::encoding_utf8);
            CheckWellFormed(SVGToLatin1(svg), pugi::encoding_latin1);
            break;
        }
        case 1: { // the same text as identifier
            TVyxTaktZeichen z(DecodeTZText(EncodeTZIdentifier(input)), 100, v2025);
            CheckWellFormed(z.getSVG(), pugi::encoding_utf8);
            break;
        }
        default: // a route path
            CheckWellFormed(TZPathToSVG(input, v2025), pugi::encoding_latin1);
            break;
        }
    } catch (const std::runtime_error& e) {
        Check(e.what()[0] != 0, "Fehler ohne Meldung", input);
    }
    return 0;
}
