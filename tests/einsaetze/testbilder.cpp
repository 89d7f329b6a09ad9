/*
 * Builds the pictures for the photo tests in memory: a JPEG with four coloured quarters, a half
 * transparent PNG, and a JPEG with EXIF data. MakeJpeg takes every pixel from QuadrantColour, so
 * tests can tell from a corner's colour how a picture was turned. WithExif puts a block built with
 * AddEntry and SetDegrees into a finished JPEG without encoding it again. The functions share no
 * state.
 */
#include "testbilder.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>

namespace vyx::test {

namespace {
// Adds an entry with a zeroed buffer of its own, for example 3 rationals of 8 bytes = 24 bytes.
// The content keeps its own reference, so the returned pointer stays valid after the unref as long
// as the ExifData lives.
ExifEntry* AddEntry(ExifContent* c, ExifTag tag, ExifFormat format, unsigned components) {
    ExifMem* mem = exif_mem_new_default();
    ExifEntry* e = exif_entry_new_mem(mem);
    e->size = exif_format_get_size(format) * components;
    e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, e->size));
    e->tag = tag;
    e->format = format;
    e->components = components;
    exif_content_add_entry(c, e);
    exif_mem_unref(mem);
    exif_entry_unref(e);
    return e;
}

// Splits degrees into degrees, minutes and hundredths of a second: 7.25 becomes 7/1, 15/1 and
// 0/100. The value must not be negative, as the parts are unsigned and the direction is a separate
// letter.
void SetDegrees(ExifEntry* e, double value) {
    int deg = (int)value;
    double minutes = (value - deg) * 60;
    int min = (int)minutes;
    unsigned sec100 = (unsigned)((minutes - min) * 60 * 100 + 0.5);
    ExifRational parts[3] = {{(ExifLong)deg, 1}, {(ExifLong)min, 1}, {sec100, 100}};
    for (int i = 0; i < 3; ++i) exif_set_rational(e->data + i * 8, EXIF_BYTE_ORDER_INTEL, parts[i]);
}

} // namespace

// With an odd size the middle column and row belong to the right and bottom: of 5 columns, 0 and 1
// are left.
TRgb QuadrantColour(int x, int y, int w, int h) {
    bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0};
    if (right && !bottom) return {0, 255, 0};
    if (!right) return {0, 0, 255};
    return {255, 255, 255};
}

std::string MakeJpeg(int w, int h) {
    std::vector<unsigned char> px((size_t)w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            TRgb c = QuadrantColour(x, y, w, h);
            unsigned char* p = &px[((size_t)y * w + x) * 3];
            p[0] = c.R, p[1] = c.G, p[2] = c.B;
        }
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With out set to null the library allocates the buffer, so it has to be released with tjFree
    // after copying.
    tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(t);
    return jpeg;
}

std::string WithExif(const std::string& jpeg, int orientation, double lat, char latRef, double lon,
                     char lonRef) {
    ExifData* ed = exif_data_new();
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
    ExifEntry* o = AddEntry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1);
    exif_set_short(o->data, EXIF_BYTE_ORDER_INTEL, (ExifShort)orientation);
    // A latitude of 0 means no GPS data at all; the longitude is then ignored.
    if (lat != 0) {
        ExifContent* gps = ed->ifd[EXIF_IFD_GPS];
        // Only the letter is written; the second byte stays zero and ends the string.
        AddEntry(gps, (ExifTag)EXIF_TAG_GPS_LATITUDE_REF, EXIF_FORMAT_ASCII, 2)->data[0] = latRef;
        SetDegrees(AddEntry(gps, (ExifTag)EXIF_TAG_GPS_LATITUDE, EXIF_FORMAT_RATIONAL, 3), lat);
        AddEntry(gps, (ExifTag)EXIF_TAG_GPS_LONGITUDE_REF, EXIF_FORMAT_ASCII, 2)->data[0] = lonRef;
        SetDegrees(AddEntry(gps, (ExifTag)EXIF_TAG_GPS_LONGITUDE, EXIF_FORMAT_RATIONAL, 3), lon);
    }
    unsigned char* buf = nullptr;
    unsigned len = 0;
    exif_data_save_data(ed, &buf, &len);
    exif_data_unref(ed);
    std::string app1 = "\xFF\xE1";
    // The segment length has two bytes, high byte first, and counts itself: 200 bytes of data give
    // 202. The sum therefore has to stay below 65536.
    app1 += (char)((len + 2) >> 8);
    app1 += (char)((len + 2) & 0xFF);
    app1.append(reinterpret_cast<char*>(buf), len);
    free(buf);
    // The segment goes directly behind the two bytes of the start marker.
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

std::string MakePng(int w, int h) {
    std::vector<unsigned char> px((size_t)w * h * 4, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 2; ++x) {
            unsigned char* p = &px[((size_t)y * w + x) * 4];
            p[0] = 255, p[3] = 255;
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Without a buffer this call only determines the size needed; the second call writes the
    // picture.
    png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
    out.resize(size);
    return out;
}

} // namespace vyx::test
