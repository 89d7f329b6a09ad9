#pragma once
// Photo processing: uploaded photos become upright JPEGs of at most a given size (libjpeg-turbo,
// libpng, libexif). Every function returns a new image; the one passed in stays unchanged.

#include <string>
#include <string_view>

namespace vyx {

// A compressed JPEG with its size.
struct TJpegImage {
    std::string Data;
    int Width = 0;
    int Height = 0;
};

// What the EXIF data of a photo says: orientation (1 upright) and position in decimal degrees (0 when
// absent; southern and western hemispheres negative).
struct TExifInfo {
    int Orientation = 1;
    double Latitude = 0;
    double Longitude = 0;
};

// The largest picture accepted, by its header (100 megapixels).
constexpr long long MaxFotoPixel = 100000000;

// Reads a JPEG's header; raises "Ungültiger Aufruf: Bild konnte nicht gelesen werden (...)".
TJpegImage LoadJpeg(std::string data);
// A copy for orientations below 2 or above 8; else the turned picture at quality 95.
TJpegImage ApplyExifOrientation(const TJpegImage& image, int orientation);
// 1 for a ".png" name (any case), else the orientation.
int ExifOrientationForFile(std::string_view fileName, int orientation);
// A copy when the longer side is below the maximum; else scaled by maximum / longer side (sides cut to
// whole numbers) at quality 85.
TJpegImage ScaleJpeg(const TJpegImage& image, int maximum);
// The PNG drawn on white at quality 90.
TJpegImage PngToJpeg(std::string_view png);

// The EXIF data of a JPEG file; false with the reason when there is none to read (not a JPEG).
bool ReadExifInfo(std::string_view data, TExifInfo& info, std::string& error);
// Width and height from the header of a JPEG or PNG; false when it is neither.
bool ReadImageSize(std::string_view data, bool png, int& width, int& height);

// The upload's whole pipeline in one decode and one encode: the PNG on white or the JPEG, turned by
// the orientation and scaled to at most `maximum` on the longer side, with the geometry and qualities
// of ApplyExifOrientation and ScaleJpeg (PngToJpeg's for a PNG that needs neither). Refuses a picture
// above MaxFotoPixel ("Ungültiger Aufruf: Bild zu groß") before decoding.
TJpegImage ProcessFoto(std::string_view data, bool png, int orientation, int maximum);

} // namespace vyx
