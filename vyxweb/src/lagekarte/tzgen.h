#pragma once
// The symbol generator's facade: a stored symbol (plain symbol text or identifier) as SVG text or as a
// PNG picture of a given height.

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

// A PNG picture: its size in pixels and the bytes of the PNG file (32 bits per pixel, alpha channel).
class TPngImage {
public:
    TPngImage() = default;
    TPngImage(int width, int height, std::string data)
        : FWidth(width), FHeight(height), FData(std::move(data)) {}
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    const std::string& Data() const { return FData; }
    bool Empty() const { return FData.empty(); }
    // Raises std::runtime_error when the file cannot be written.
    void SaveToFile(const std::string& fileName) const;

private:
    int FWidth = 0;
    int FHeight = 0;
    std::string FData;
};

class TVYXTZGen {
public:
    explicit TVYXTZGen(bool AFV2025) : FV2025(AFV2025) {}

    // The SVG text (UTF-8, lines ended by CR LF). Raises std::runtime_error for a symbol text or
    // identifier that cannot be read.
    std::string GetSVGfromString(std::string_view sTZ) const;
    // The symbol drawn on white, `AHeight` pixels high and as wide as the aspect ratio asks, plus one.
    TPngImage GetPNGfromString(std::string_view sTZ, int AHeight) const;

    bool FV2025;
};

// The SVG text drawn on white into a picture `height` pixels high (width: the SVG's width scaled, rounded,
// plus one), as PNG. Raises std::runtime_error for an SVG that cannot be read or a picture size out of
// range.
TPngImage RenderSVGToPNG(std::string_view svg, int height);

} // namespace vyx
