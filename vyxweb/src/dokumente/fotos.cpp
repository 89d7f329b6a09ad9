/*
 * Turns uploaded JPEG and PNG pictures into upright JPEGs of limited size and reads orientation
 * and position from EXIF data. Pictures are decoded into tightly packed 24-bit bitmaps, then
 * turned, resized and encoded again, and a JPEG that needs none of this keeps its bytes. The size
 * in the header is checked against the pixel limit before pixel memory is taken. Pixel memory
 * comes from one pool shared by all threads and returns to it when a bitmap dies, so a fresh
 * buffer holds old data and must be written completely.
 */
#include "dokumente/fotos.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>

#include "common/textutil.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {

// Pixel buffers kept for the next picture: on a virtual machine the first touch of fresh memory costs
// more than the decoding. At most three buffers of at most 40 MiB stay.
class TBufferPool {
public:
    // With free buffers of 10, 30 and 20 MiB, a request for 15 MiB moves from 10 to 30 and ends at
    // 20. A request for 40 MiB gets the 30 MiB buffer, which is then enlarged.
    std::vector<uint8_t> Take(size_t size) {
        std::vector<uint8_t> buf;
        {
            std::lock_guard<std::mutex> l(FLock);
            // The smallest buffer that fits, else the largest.
            size_t best = FFree.size();
            // An index equal to the list's size means that nothing is chosen yet.
            for (size_t i = 0; i < FFree.size(); ++i) {
                if (best == FFree.size()) {
                    best = i;
                    continue;
                }
                bool fits = FFree[i].size() >= size, bestFits = FFree[best].size() >= size;
                if (fits ? (!bestFits || FFree[i].size() < FFree[best].size())
                         : (!bestFits && FFree[i].size() > FFree[best].size()))
                    best = i;
            }
            if (best < FFree.size()) {
                buf = std::move(FFree[best]);
                FFree.erase(FFree.begin() + best);
            }
        }
        // Runs after the lock is released, so a slow allocation does not hold up other threads. A
        // larger buffer is not shortened, and its old content is not cleared.
        if (buf.size() < size) buf.resize(size);
        return buf;
    }
    void Give(std::vector<uint8_t>&& buf) {
        // Moved-from pixels arrive here empty and must not take one of the three places. A refused
        // buffer stays with the caller and is freed there.
        if (buf.empty() || buf.size() > (40u << 20)) return;
        std::lock_guard<std::mutex> l(FLock);
        if (FFree.size() < 3) FFree.push_back(std::move(buf));
    }

private:
    std::mutex FLock;
    std::vector<std::vector<uint8_t>> FFree;
};

TBufferPool& Pool() {
    // Created on first use, which the language makes safe across threads.
    static TBufferPool pool;
    return pool;
}

// A pooled buffer of `size` bytes (the buffer behind it may be larger).
class TPixels {
public:
    TPixels() = default;
    // FSize keeps the requested size, because the vector behind it may be longer.
    explicit TPixels(size_t size) : FBuf(Pool().Take(size)), FSize(size) {}
    // The source is left empty, so its destructor gives nothing back and the buffer has one owner.
    TPixels(TPixels&& o) noexcept : FBuf(std::move(o.FBuf)), FSize(o.FSize) { o.FSize = 0; }
    TPixels& operator=(TPixels&& o) noexcept {
        if (this != &o) {
            // The old buffer goes back to the pool first; plain assignment would free it. The self
            // check above keeps an object from giving away its own pixels.
            Release();
            FBuf = std::move(o.FBuf);
            FSize = o.FSize;
            o.FSize = 0;
        }
        return *this;
    }
    ~TPixels() { Release(); }
    uint8_t* data() { return FBuf.data(); }
    const uint8_t* data() const { return FBuf.data(); }
    size_t size() const { return FSize; }

private:
    void Release() {
        Pool().Give(std::move(FBuf));
        FBuf.clear();
        FSize = 0;
    }
    std::vector<uint8_t> FBuf;
    size_t FSize = 0;
};

// 24-bit pixels, rows top to bottom.
struct TBitmap {
    int Width = 0;
    int Height = 0;
    // Width * Height * 3 bytes without padding at the row ends; the address calculations below
    // rely on this.
    TPixels Pixels;
};

[[noreturn]] void Unreadable(const std::string& why) {
    throw TRefusal("Ungültiger Aufruf: Bild konnte nicht gelesen werden (" + why + ")");
}

[[noreturn]] void TooLarge() {
    throw TRefusal("Ungültiger Aufruf: Bild zu groß");
}

// Owns one TurboJPEG handle for either compressing or decompressing. Copying is forbidden because
// both copies would destroy the same handle.
class TTurboHandle {
public:
    explicit TTurboHandle(bool compress) : FHandle(compress ? tjInitCompress() : tjInitDecompress()) {
        if (!FHandle) throw std::runtime_error("JPEG-Bibliothek nicht verfügbar");
    }
    ~TTurboHandle() { tjDestroy(FHandle); }
    TTurboHandle(const TTurboHandle&) = delete;
    TTurboHandle& operator=(const TTurboHandle&) = delete;
    tjhandle Get() const { return FHandle; }
    std::string Error() const { return tjGetErrorStr2(FHandle); }

private:
    tjhandle FHandle;
};

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads only the header, without decoding pixels, and raises for unreadable data or an empty
// picture.
void JpegHeader(std::string_view data, int& width, int& height) {
    TTurboHandle h(false);
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h.Get(), Bytes(data), data.size(), &width, &height, &subsamp, &colorspace) != 0)
        Unreadable(h.Error());
    if (width <= 0 || height <= 0) Unreadable("leeres Bild");
}

// Decodes with the smallest DCT scaling that still gives at least needW x needH.
TBitmap DecodeJpeg(std::string_view data, int needW, int needH) {
    int w = 0, h = 0;
    JpegHeader(data, w, h);
    // Multiplied in 64 bits, since the product of two int sides can overflow, and checked before
    // the pixel buffer is allocated.
    if ((long long)w * h > MaxFotoPixel) TooLarge();
    // A need of 0 asks for the full size.
    if (needW <= 0 || needH <= 0) needW = w, needH = h;
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    int bestW = w, bestH = h;
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor& f = factors[i];
        // The library also offers enlarging factors such as 2/1, which are of no use here.
        if (f.num > f.denom) continue;
        int sw = TJSCALED(w, f), sh = TJSCALED(h, f);
        // For 4000 x 3000 and a need of 1600 x 1200, 1/2 gives 2000 x 1500 and is taken, while 3/8
        // gives 1500 x 1125 and is too small. Without a match the full size stays.
        if (sw >= needW && sh >= needH && (long long)sw * sh < (long long)bestW * bestH) {
            bestW = sw;
            bestH = sh;
        }
    }
    TBitmap b;
    b.Width = bestW;
    b.Height = bestH;
    b.Pixels = TPixels((size_t)bestW * bestH * 3);
    TTurboHandle d(false);
    // A warning also returns non-zero but leaves a usable picture, so only other errors refuse it.
    // The pitch of 0 means rows without padding.
    if (tjDecompress2(d.Get(), Bytes(data), data.size(), b.Pixels.data(), bestW, 0, bestH, TJPF_RGB, 0) !=
            0 &&
        tjGetErrorCode(d.Get()) != TJERR_WARNING)
        Unreadable(d.Error());
    return b;
}

TBitmap DecodePng(std::string_view data) {
    png_image image;
    // libpng's simplified API expects a zeroed structure with the version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) Unreadable(image.message);
    if ((long long)image.width * image.height > MaxFotoPixel) {
        // The structure has no destructor, so it must be freed before TooLarge raises.
        png_image_free(&image);
        TooLarge();
    }
    // Must be set before the buffer is measured, since PNG_IMAGE_SIZE depends on the format: here
    // three bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    TBitmap b;
    b.Width = (int)image.width;
    b.Height = (int)image.height;
    b.Pixels = TPixels(PNG_IMAGE_SIZE(image));
    // Transparent parts show the white background.
    png_color white{255, 255, 255};
    if (!png_image_finish_read(&image, &white, b.Pixels.data(), 0, nullptr)) {
        // The message lies inside the structure, so it is copied before the structure is freed;
        // Unreadable does not return.
        std::string why = image.message;
        png_image_free(&image);
        Unreadable(why);
    }
    return b;
}

TJpegImage Encode(const TBitmap& b, int quality) {
    TTurboHandle h(true);
    // tjBufSize gives the largest size a JPEG of these dimensions can reach. TJFLAG_NOREALLOC then
    // keeps the library from replacing memory that belongs to the pool.
    TPixels out(tjBufSize(b.Width, b.Height, TJSAMP_420));
    unsigned char* buf = out.data();
    // Goes in as the capacity and comes back as the length of the JPEG, so only the used part is
    // copied below.
    unsigned long size = out.size();
    if (tjCompress2(h.Get(), b.Pixels.data(), b.Width, 0, b.Height, TJPF_RGB, &buf, &size, TJSAMP_420,
                    quality, TJFLAG_NOREALLOC) != 0)
        throw std::runtime_error("JPEG konnte nicht geschrieben werden: " + h.Error());
    TJpegImage j;
    j.Data.assign(reinterpret_cast<const char*>(buf), size);
    j.Width = b.Width;
    j.Height = b.Height;
    return j;
}

// Fills every target pixel from its source pixel by the orientation's table.
TBitmap Orient(const TBitmap& s, int orientation) {
    const int W = s.Width, H = s.Height;
    TBitmap t;
    // Orientations 5 to 8 exchange the axes, so width and height change places while the number of
    // bytes stays the same.
    bool swap = orientation >= 5;
    t.Width = swap ? H : W;
    t.Height = swap ? W : H;
    t.Pixels = TPixels(s.Pixels.size());
    const uint8_t* src = s.Pixels.data();
    uint8_t* dst = t.Pixels.data();
    for (int y = 0; y < t.Height; ++y) {
        // Source of (0, y) and the step to (x + 1, y), in pixels.
        long long sx0 = 0, sy0 = 0, dx = 0, dy = 0;
        switch (orientation) {
        case 2:
            sx0 = W - 1, sy0 = y, dx = -1;
            break;
        case 3:
            sx0 = W - 1, sy0 = H - 1 - y, dx = -1;
            break;
        case 4:
            sx0 = 0, sy0 = H - 1 - y, dx = 1;
            break;
        case 5:
            sx0 = y, sy0 = 0, dy = 1;
            break;
        // A quarter turn clockwise. For a 4 x 3 source the target is 3 x 4, and its first row
        // reads the source's first column upwards: (0,2), (0,1), (0,0).
        case 6:
            sx0 = y, sy0 = H - 1, dy = -1;
            break;
        case 7:
            sx0 = W - 1 - y, sy0 = H - 1, dy = -1;
            break;
        case 8:
            sx0 = W - 1 - y, sy0 = 0, dy = 1;
            break;
        default:
            sx0 = 0, sy0 = y, dx = 1;
            break;
        }
        // One step down in the source is W pixels, so orientation 6 with W = 4 moves by -12 bytes.
        long long step = (dy * W + dx) * 3;
        const uint8_t* p = src + (sy0 * W + sx0) * 3;
        uint8_t* q = dst + (size_t)y * t.Width * 3;
        for (int x = 0; x < t.Width; ++x, p += step, q += 3) {
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
        }
    }
    return t;
}

// Weights of the source pixels that cover each target pixel (area average along one axis).
struct TTap {
    // Index of the first source pixel; the weights belong to it and the pixels that follow.
    int First;
    std::vector<uint32_t> Weights; // sum 65536
};

// Works out the weights for one axis, so that Resize can use the same table for all rows or all
// columns. From 5 to 2 pixels, target 0 covers 0 to 2.5 and gets the shares 0.4, 0.4 and 0.2.
std::vector<TTap> Taps(int from, int to) {
    std::vector<TTap> taps(to);
    double scale = (double)from / to;
    for (int i = 0; i < to; ++i) {
        double a = i * scale, b = (i + 1) * scale;
        if (scale < 1) { // enlarging: linear between the two nearest pixels
            // Pixel centres are compared: from 2 to 4, target 1 lies at 0.25 and gets the weights
            // 49152 and 16384. The clamps hold targets outside the first and last centre to the
            // edge pixel.
            double c = (i + 0.5) * scale - 0.5;
            int f = std::clamp((int)std::floor(c), 0, from - 1);
            double frac = std::clamp(c - f, 0.0, 1.0);
            taps[i].First = f;
            uint32_t w1 = f + 1 < from ? (uint32_t)(frac * 65536) : 0;
            taps[i].Weights = {65536 - w1, w1};
            continue;
        }
        int f = (int)a;
        // A range that ends exactly on a pixel border leaves the next pixel out; the minimum
        // guards against rounding past the end.
        int l = std::min(from - 1, (int)std::ceil(b) - 1);
        taps[i].First = f;
        uint32_t sum = 0;
        for (int k = f; k <= l; ++k) {
            double cover = std::min<double>(k + 1, b) - std::max<double>(k, a);
            uint32_t w = (uint32_t)std::lround(cover / scale * 65536);
            taps[i].Weights.push_back(w);
            sum += w;
        }
        // Rounding can miss the total: 26214 + 26214 + 13107 is 65535, so the last weight becomes
        // 13108. Unsigned wrap-around makes this work for a sum above 65536 too. An exact total
        // keeps even areas at their brightness.
        if (!taps[i].Weights.empty()) taps[i].Weights.back() += 65536 - sum;
    }
    return taps;
}

// Scales in two passes, first along the rows and then along the columns, which needs far fewer
// products than weighting whole areas at once.
TBitmap Resize(TBitmap&& s, int tw, int th) {
    if (s.Width == tw && s.Height == th) return std::move(s);
    auto hx = Taps(s.Width, tw);
    auto vy = Taps(s.Height, th);
    // Horizontal pass into tw x s.Height.
    TPixels mid((size_t)tw * s.Height * 3);
    for (int y = 0; y < s.Height; ++y) {
        const uint8_t* row = s.Pixels.data() + (size_t)y * s.Width * 3;
        uint8_t* out = mid.data() + (size_t)y * tw * 3;
        for (int x = 0; x < tw; ++x) {
            const TTap& t = hx[x];
            uint32_t r = 0, g = 0, b = 0;
            for (size_t k = 0; k < t.Weights.size(); ++k) {
                // When enlarging, the last pixel has a second weight of 0 whose index would lie
                // beyond the row; the minimum keeps the read inside.
                const uint8_t* p = row + (size_t)(std::min(t.First + (int)k, s.Width - 1)) * 3;
                r += p[0] * t.Weights[k];
                g += p[1] * t.Weights[k];
                b += p[2] * t.Weights[k];
            }
            // Adding 32768 rounds to the nearest value. As the weights total 65536, the sum is at
            // most 255 * 65536, which fits 32 bits and cannot exceed 255 after the shift.
            out[size_t(x) * 3] = (uint8_t)((r + 32768) >> 16);
            out[size_t(x) * 3 + 1] = (uint8_t)((g + 32768) >> 16);
            out[size_t(x) * 3 + 2] = (uint8_t)((b + 32768) >> 16);
        }
    }
    TBitmap t;
    t.Width = tw;
    t.Height = th;
    t.Pixels = TPixels((size_t)tw * th * 3);
    // Sums for one target row; whole rows of the middle picture are added to it, each with its
    // weight.
    std::vector<uint32_t> acc((size_t)tw * 3);
    for (int y = 0; y < th; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const TTap& tap = vy[y];
        for (size_t k = 0; k < tap.Weights.size(); ++k) {
            const uint8_t* row = mid.data() + (size_t)std::min(tap.First + (int)k, s.Height - 1) * tw * 3;
            uint32_t w = tap.Weights[k];
            for (size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * w;
        }
        uint8_t* out = t.Pixels.data() + (size_t)y * tw * 3;
        for (size_t i = 0; i < acc.size(); ++i) out[i] = (uint8_t)((acc[i] + 32768) >> 16);
    }
    return t;
}

// Target size of ScaleJpeg for a picture of w x h.
bool ScaledSize(int w, int h, int maximum, int& tw, int& th) {
    int longer = w < h ? h : w;
    tw = w;
    th = h;
    // A longer side equal to the maximum counts as scaled with factor 1: the size stays, but the
    // callers encode the picture again.
    if (longer < maximum) return false;
    double factor = (double)maximum / longer;
    // Fractions are cut off, and a side never falls to 0: 4000 x 3 with a maximum of 1000 becomes
    // 1000 x 1.
    tw = std::max(1, (int)(w * factor));
    th = std::max(1, (int)(h * factor));
    return true;
}

bool IsPngData(std::string_view data) {
    // 24 bytes hold the signature, the chunk's length and name, and the two sizes at offsets 16
    // and 20, so ReadImageSize can read both after this check.
    return data.size() >= 24 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0 &&
           std::memcmp(data.data() + 12, "IHDR", 4) == 0;
}

uint32_t BigEndian32(const char* p) {
    // Without the unsigned view, bytes from 0x80 up could be read as negative and spoil the
    // result.
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t)u[0] << 24 | (uint32_t)u[1] << 16 | (uint32_t)u[2] << 8 | u[3];
}

// Degrees from up to three rationals (degrees, minutes, seconds); a missing part counts 0.
double GpsDegrees(ExifEntry* e, ExifByteOrder order) {
    if (!e || e->format != EXIF_FORMAT_RATIONAL || !e->data) return 0;
    double value = 0, unit = 1;
    // A rational takes 8 bytes, so the loop also stops when the entry holds less data than its
    // count promises.
    for (unsigned i = 0; i < e->components && i < 3 && (i + 1) * 8 <= e->size; ++i) {
        ExifRational r = exif_get_rational(e->data + size_t(i) * 8, order);
        // 48, 30 and 36 give 48 + 30/60 + 36/3600 = 48.51. A zero denominator is skipped, but the
        // unit still moves on, so the next part keeps its meaning.
        if (r.denominator != 0) value += (double)r.numerator / r.denominator / unit;
        unit *= 60;
    }
    return value;
}

bool RefIs(ExifEntry* e, char c) {
    return e && e->data && e->size > 0 &&
           (e->data[0] == (unsigned char)c || e->data[0] == (unsigned char)(c + 32));
}

} // namespace

TJpegImage LoadJpeg(std::string data) {
    TJpegImage j;
    // The header is read before the data is moved away; the bytes themselves stay unchanged.
    JpegHeader(data, j.Width, j.Height);
    j.Data = std::move(data);
    return j;
}

TJpegImage ApplyExifOrientation(const TJpegImage& image, int orientation) {
    // 1 and values outside the range need no turning and return the picture as it is, without a
    // loss from encoding again.
    if (orientation < 2 || orientation > 8) return image;
    TBitmap b = DecodeJpeg(image.Data, 0, 0);
    return Encode(Orient(b, orientation), 95);
}

int ExifOrientationForFile(std::string_view fileName, int orientation) {
    return EndsText(".png", fileName) ? 1 : orientation;
}

TJpegImage ScaleJpeg(const TJpegImage& image, int maximum) {
    int tw = 0, th = 0;
    if (!ScaledSize(image.Width, image.Height, maximum, tw, th)) return image;
    // The decoder already shrinks roughly and cheaply, never below the target; Resize then reaches
    // the exact size.
    TBitmap b = DecodeJpeg(image.Data, tw, th);
    return Encode(Resize(std::move(b), tw, th), 85);
}

TJpegImage PngToJpeg(std::string_view png) {
    return Encode(DecodePng(png), 90);
}

bool ReadImageSize(std::string_view data, bool png, int& width, int& height) {
    width = height = 0;
    if (png) {
        if (!IsPngData(data)) return false;
        // A value above INT32_MAX would not fit an int, so it is capped and can still fail the
        // pixel limit later.
        width = (int)std::min<uint32_t>(BigEndian32(data.data() + 16), INT32_MAX);
        height = (int)std::min<uint32_t>(BigEndian32(data.data() + 20), INT32_MAX);
        return width > 0 && height > 0;
    }
    TTurboHandle h(false);
    int subsamp = 0, colorspace = 0;
    // Unlike JpegHeader, unreadable data gives false here, so the caller chooses the answer.
    return tjDecompressHeader3(h.Get(), Bytes(data), data.size(), &width, &height, &subsamp, &colorspace) ==
               0 &&
           width > 0 && height > 0;
}

bool ReadExifInfo(std::string_view data, TExifInfo& info, std::string& error) {
    info = TExifInfo();
    if (data.size() < 4 || (unsigned char)data[0] != 0xFF || (unsigned char)data[1] != 0xD8) {
        error = "Keine JPEG-Datei";
        return false;
    }
    std::unique_ptr<ExifData, void (*)(ExifData*)> ed(
        exif_data_new_from_data(Bytes(data), (unsigned)data.size()), exif_data_unref);
    if (!ed) return true; // a JPEG without EXIF data: nothing is known
    ExifByteOrder order = exif_data_get_byte_order(ed.get());
    ExifEntry* o = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    // Type and length are checked before two bytes are read. The value is not limited to 1 to 8
    // here; the functions that turn pictures treat others as upright.
    if (o && o->format == EXIF_FORMAT_SHORT && o->components >= 1 && o->size >= 2)
        info.Orientation = exif_get_short(o->data, order);
    ExifContent* gps = ed->ifd[EXIF_IFD_GPS];
    // GPS tags have their own numbering outside the enum, hence the cast and the lookup in the GPS
    // directory. Missing entries give 0.
    info.Latitude = GpsDegrees(exif_content_get_entry(gps, (ExifTag)EXIF_TAG_GPS_LATITUDE), order);
    info.Longitude = GpsDegrees(exif_content_get_entry(gps, (ExifTag)EXIF_TAG_GPS_LONGITUDE), order);
    // EXIF stores the degrees without a sign and the hemisphere separately, so 33.5 with S becomes
    // -33.5.
    if (RefIs(exif_content_get_entry(gps, (ExifTag)EXIF_TAG_GPS_LATITUDE_REF), 'S'))
        info.Latitude = -info.Latitude;
    if (RefIs(exif_content_get_entry(gps, (ExifTag)EXIF_TAG_GPS_LONGITUDE_REF), 'W'))
        info.Longitude = -info.Longitude;
    return true;
}

// Does turning and scaling with one decoding and one encoding, so quality is lost only once.
TJpegImage ProcessFoto(std::string_view data, bool png, int orientation, int maximum) {
    int w = 0, h = 0;
    if (!ReadImageSize(data, png, w, h)) Unreadable(png ? "keine PNG-Datei" : "keine JPEG-Datei");
    if ((long long)w * h > MaxFotoPixel) TooLarge();
    const int o = orientation >= 2 && orientation <= 8 ? orientation : 1;
    const bool swap = o >= 5;
    int tw = 0, th = 0;
    // The target is measured on the upright picture: 4000 x 3000 with orientation 6 and a maximum
    // of 1000 gives 750 x 1000.
    const bool scale = ScaledSize(swap ? h : w, swap ? w : h, maximum, tw, th);
    if (!png && o == 1 && !scale) return LoadJpeg(std::string(data));
    // The decoder works before the turn, so its needs are swapped back: 1000 x 750 in the same
    // example.
    TBitmap b = png ? DecodePng(data) : DecodeJpeg(data, swap ? th : tw, swap ? tw : th);
    if (o != 1) b = Orient(b, o);
    // Comes after the turn because tw and th are upright sizes; it returns at once when the
    // decoder already hit them.
    b = Resize(std::move(b), tw, th);
    // Scaled pictures get 85, pictures that were only turned 95, and a PNG that was only converted
    // 90.
    return Encode(b, scale ? 85 : (o != 1 ? 95 : 90));
}

} // namespace vyx
