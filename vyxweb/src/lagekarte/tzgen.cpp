/*
 * Turns a stored symbol into SVG text or a PNG picture. A request builds a TVyxTaktZeichen from
 * the decoded text at base size 100 and lets it draw its SVG; for a picture the text limits are
 * then checked, the SVG is converted to Latin-1, drawn by librsvg on a cairo surface and packed as
 * PNG with zlib. The limits rest on values the symbol gathers while drawing, so getSVG has to run
 * before CheckPngTexts. Failures found here are raised as std::runtime_error, and small owner
 * types release the C library objects on those paths too.
 */
#include "lagekarte/tzgen.h"

#include <cairo.h>
#include <cstdio>
#include <librsvg/rsvg.h>
#include <memory>
#include <stdexcept>
#include <zlib.h>

#include "lagekarte/tzgenerator.h"
#include "lagekarte/tzsvg.h"
#include "lagekarte/tztext.h"

namespace vyx {

namespace {

struct TGErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct TGObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct TCairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct TSurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// Largest picture side cairo can make, and a bound on the pixels of one picture (256 MB).
constexpr int kMaxSide = 32767;
// This bound also keeps the raw image of EncodePNG, 4 bytes a pixel plus one per row, below 2^32,
// so its length fits the 32-bit uInt counters of zlib.
constexpr int64_t kMaxPixels = 64LL * 1024 * 1024;

void PutBE32(std::string& out, uint32_t v) {
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}

// The length counts the data alone, while the checksum covers type and data; hence `start` is
// taken after the length is written. `type` must have at least four characters.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBE32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.append(type, 4);
    out += data;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), uInt(out.size() - start));
    PutBE32(out, uint32_t(crc));
}

// PNG of an image surface: 8-bit RGBA, not interlaced, each row filtered with "Sub".
std::string EncodePNG(cairo_surface_t* surface) {
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* px = cairo_image_surface_get_data(surface);

    // One filter byte leads each row: 171 x 100 pixels take 100 * (171 * 4 + 1) = 68500 bytes.
    std::string raw;
    raw.resize(size_t(h) * (size_t(w) * 4 + 1));
    unsigned char* r = reinterpret_cast<unsigned char*>(raw.data());
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(px + size_t(y) * stride);
        unsigned char* out = r + size_t(y) * (size_t(w) * 4 + 1);
        *out++ = 1; // Sub
        // The pixel left of a row's first one counts as zero, so every row starts afresh.
        unsigned char prev[4] = {0, 0, 0, 0};
        for (int x = 0; x < w; ++x) {
            // cairo keeps premultiplied ARGB in native byte order
            const uint32_t p = row[x];
            const unsigned a = p >> 24;
            unsigned rr = (p >> 16) & 0xFF, gg = (p >> 8) & 0xFF, bb = p & 0xFF;
            // PNG wants plain colour values, so the alpha factor is divided out, rounded by a / 2:
            // 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Alpha 0 would divide by zero, and
            // 255 changes nothing.
            if (a != 0 && a != 255) {
                rr = (rr * 255 + a / 2) / a;
                gg = (gg * 255 + a / 2) / a;
                bb = (bb * 255 + a / 2) / a;
            }
            const unsigned char c[4] = {static_cast<unsigned char>(rr), static_cast<unsigned char>(gg),
                                        static_cast<unsigned char>(bb), static_cast<unsigned char>(a)};
            // Differences wrap modulo 256, which the decoder undoes: 250 followed by 4 is stored
            // as 10.
            for (int k = 0; k < 4; ++k) {
                *out++ = static_cast<unsigned char>(c[k] - prev[k]);
                prev[k] = c[k];
            }
        }
    }

    // Symbols are large flat areas: run-length deflate is fast and small for them.
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 6, Z_RLE) != Z_OK)
        throw std::runtime_error("PNG konnte nicht komprimiert werden");
    std::string z;
    // deflateBound leaves room for the whole stream, so one deflate call has to finish it; a
    // result other than Z_STREAM_END is a failure.
    z.resize(deflateBound(&zs, uLong(raw.size())));
    zs.next_in = reinterpret_cast<Bytef*>(raw.data());
    zs.avail_in = uInt(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(z.data());
    zs.avail_out = uInt(z.size());
    const int rc = deflate(&zs, Z_FINISH);
    z.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("PNG konnte nicht komprimiert werden");

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    PutBE32(ihdr, uint32_t(w));
    PutBE32(ihdr, uint32_t(h));
    ihdr += char(8); // bit depth
    ihdr += char(6); // RGBA
    // Compression method, filter method and interlace mode: 0 stands for deflate, the standard
    // filters and no interlacing.
    ihdr += char(0);
    ihdr += char(0);
    ihdr += char(0);
    PutChunk(png, "IHDR", ihdr);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", std::string());
    return png;
}

// What the font engine of the renderer can draw. Large font sizes make it fail for every later text of
// the process (in the millions it aborts the process), and laying out one text costs time that grows
// with the square of its length.
constexpr int32_t kMaxPngFontSize = 10000;
constexpr int64_t kMaxPngFontPixels = 1000;
constexpr size_t kMaxPngTextChars = 2000;

// Refuses a symbol whose texts the renderer cannot draw `height` pixels high safely and in bounded time.
void CheckPngTexts(const TVyxTaktZeichen& zeichen, int height) {
    // fontHeight matters just when some non-empty text is drawn with it; a huge value on a symbol
    // with fixed-size texts passes.
    if (zeichen.textAtFontHeight && zeichen.fontHeight > kMaxPngFontSize)
        throw std::runtime_error("Schriftgröße zu groß für ein Bild: " + std::to_string(zeichen.fontHeight) +
                                 " (höchstens " + std::to_string(kMaxPngFontSize) + ")");
    if (zeichen.textChars > kMaxPngTextChars)
        throw std::runtime_error("Texte zu lang für ein Bild: " + std::to_string(zeichen.textChars) +
                                 " Zeichen (höchstens " + std::to_string(kMaxPngTextChars) + ")");
    if (zeichen.height > 0) {
        // Converts from symbol units to picture pixels: base 55 in a symbol 100 high, drawn 400
        // high, gives 220. The product is taken in double, so it cannot overflow an integer.
        const int64_t pixels = tz::R(double(zeichen.largestTextBase) * height / zeichen.height);
        if (pixels > kMaxPngFontPixels)
            throw std::runtime_error("Schrift zu groß für ein Bild von " + std::to_string(height) +
                                     " Pixeln Höhe: " + std::to_string(pixels) + " Pixel (höchstens " +
                                     std::to_string(kMaxPngFontPixels) + ")");
    }
}

} // namespace

void TPngImage::SaveToFile(const std::string& fileName) const {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(fileName.c_str(), "wb"), &std::fclose);
    if (!f || std::fwrite(FData.data(), 1, FData.size(), f.get()) != FData.size())
        throw std::runtime_error("Datei konnte nicht geschrieben werden: " + fileName);
}

TPngImage RenderSVGToPNG(std::string_view svg, int height) {
    if (height < 1 || height > kMaxSide)
        throw std::runtime_error("Ungültige Bildhöhe: " + std::to_string(height));
    GError* err = nullptr;
    std::unique_ptr<RsvgHandle, TGObjectUnref> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &err));
    // Takes over the message now, so it is freed after the exception text has copied it.
    std::unique_ptr<GError, TGErrorFree> errOwner(err);
    if (!handle)
        throw std::runtime_error(std::string("SVG konnte nicht gelesen werden: ") +
                                 (err ? err->message : ""));
    gdouble sw = 0, sh = 0;
    // Written as !(x > 0) so that NaN is refused too.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &sw, &sh) || !(sw > 0) || !(sh > 0))
        throw std::runtime_error("Das SVG hat keine gültige Größe");

    const double scale = height / sh;
    // An SVG of 170 x 100 at height 200 has scale 2 and becomes 341 wide.
    const int64_t w = tz::R(sw * scale) + 1;
    if (w < 1 || w > kMaxSide || w * height > kMaxPixels)
        throw std::runtime_error("Das Bild wäre zu groß: " + std::to_string(w) + " x " +
                                 std::to_string(height));

    std::unique_ptr<cairo_surface_t, TSurfaceDestroy> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("Bild konnte nicht angelegt werden");
    {
        // The context ends with this block, before the pixels are read.
        std::unique_ptr<cairo_t, TCairoDestroy> cr(cairo_create(surface.get()));
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        // the symbol keeps its aspect ratio, centred in the one pixel wider picture
        const double dw = sw * scale;
        RsvgRectangle viewport{(double(w) - dw) / 2, 0, dw, double(height)};
        if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &err)) {
            errOwner.reset(err);
            throw std::runtime_error(std::string("SVG konnte nicht gezeichnet werden: ") +
                                     (err ? err->message : ""));
        }
    }
    // Completes pending drawing, since EncodePNG reads the pixel memory directly.
    cairo_surface_flush(surface.get());
    return TPngImage(int(w), height, EncodePNG(surface.get()));
}

std::string TVYXTZGen::GetSVGfromString(std::string_view sTZ) const {
    TVyxTaktZeichen zeichen(DecodeTZText(sTZ), 100, FV2025);
    zeichen.getSVG();
    return std::move(zeichen.svg);
}

TPngImage TVYXTZGen::GetPNGfromString(std::string_view sTZ, int AHeight) const {
    TVyxTaktZeichen zeichen(DecodeTZText(sTZ), 100, FV2025);
    const std::string& svg = zeichen.getSVG();
    CheckPngTexts(zeichen, AHeight);
    // The SVG declares ISO-8859-1: the renderer gets it in that encoding.
    return RenderSVGToPNG(SVGToLatin1(svg), AHeight);
}

} // namespace vyx
