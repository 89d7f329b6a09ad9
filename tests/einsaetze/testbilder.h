#pragma once
// Test pictures: JPEGs of four coloured quadrants with EXIF data written by libexif, and PNGs with
// transparent parts.

#include <string>

namespace vyx::test {

struct TRgb {
    int R, G, B;
};

// Quadrants: top left red, top right green, bottom left blue, bottom right white.
TRgb QuadrantColour(int x, int y, int w, int h);
std::string MakeJpeg(int w, int h);
// The JPEG with an APP1 segment of EXIF data (orientation, and a GPS position unless lat is 0).
std::string WithExif(const std::string& jpeg, int orientation, double lat = 0, char latRef = 'N',
                     double lon = 0, char lonRef = 'E');
// A PNG of w x h: left half opaque red, right half transparent.
std::string MakePng(int w, int h);

} // namespace vyx::test
