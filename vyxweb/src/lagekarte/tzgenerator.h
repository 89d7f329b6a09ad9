#pragma once
// The tactical symbol: a symbol text (one XML element whose name is the symbol type and whose
// attributes carry everything else) read into its drawing area, colours and margins, and drawn as SVG
// with its frame, texts, marks and icons.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

namespace vyx {

namespace tz {
class TSvgOut;
}

class TVyxTaktZeichen {
public:
    // Reads the plain symbol text (UTF-8) with `size` as base height. Raises std::runtime_error with a
    // German message for a text that is no XML element and for a `width` or `fontsize` that is no
    // integer.
    TVyxTaktZeichen(std::string_view eigenschaften, int size, bool V2025);
    ~TVyxTaktZeichen();
    TVyxTaktZeichen(const TVyxTaktZeichen&) = delete;
    TVyxTaktZeichen& operator=(const TVyxTaktZeichen&) = delete;

    // Builds the SVG once and returns it: one element per line, every line ended by CR LF (UTF-8).
    // Raises for an `add_offset_top` or `add_offset_bottom` that is no integer.
    const std::string& getSVG();
    int32_t getHeight() const { return height; }
    int32_t getWidth() const { return width; }

    int32_t height = 0;
    int32_t width = 0;
    std::string typ;
    std::string fgcolor;   // escaped
    std::string bgcolor;   // escaped
    std::string textcolor; // escaped
    std::string font;      // escaped
    int32_t fontHeight = 0;
    int32_t offsetTop = 0;
    int32_t offsetBottom = 0;
    int32_t offsetX = 0;
    std::string svg;
    std::unique_ptr<pugi::xml_document> xml;
    bool FV2025 = false;
    // What the drawn texts ask of a renderer, set by getSVG: their characters, whether one that is not
    // empty follows fontHeight, and the largest size of those before scaling (fontHeight for them).
    size_t textChars = 0;
    bool textAtFontHeight = false;
    int64_t largestTextBase = 0;

private:
    void buildSVG();
    void drawFrame(tz::TSvgOut& o);
    void drawText(tz::TSvgOut& o, std::string_view name, std::string_view value);
    void drawFztyp(std::string_view value);
    void drawEinheitstyp(std::string_view value);
    void drawSchaden(std::string_view value);
    void drawIcon(std::string_view name);
    pugi::xml_node Root() const;

    bool FBuilt = false;
};

// The filter of the attribute `ownsvg`: one basic shape with its drawing attributes, or empty.
std::string SanitizeOwnSVG(std::string_view value);

// The colour rewrite of colour values: every "#000000" becomes "#000001", then every "#000" "#001".
std::string RewriteColour(std::string_view value);

} // namespace vyx
