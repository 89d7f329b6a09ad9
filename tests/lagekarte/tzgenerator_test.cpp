// The symbol text, its drawing area and errors, the free-shape filter, the facade and its PNG pictures.

#include <algorithm>
#include <cairo.h>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <tuple>

#include "common/base64.h"
#include "lagekarte/tzgen.h"
#include "lagekarte/tzgenerator.h"
#include "lagekarte/tzsvg.h"
#include "lagekarte/tztext.h"
#include "tzcases.h"

using namespace vyx;

// Constructing the description is enough to settle size, margins, colours and font; no SVG is
// built here. Each row is checked against all of these values, so a change to one frame shows
// exactly which of them moved.
TEST(TZDescription, DrawingAreaColoursAndMargins) {
    struct TRow {
        const char* text;
        bool v2025;
        // The height is not always 100 plus the margins, which is why each is listed. A vehicle
        // with a mobility mark gives 100 + 24 + 25 = 149, but massnahme keeps 100 with a top
        // margin of 30, and stelledach has 115 with a margin of 20.
        int w, h, top, bottom, x;
        // These are the values as they will stand in the SVG, so they are already escaped: the
        // input a"b is expected as a&quot;b. Where a row sets no textcolor, the text colour equals
        // the foreground.
        const char *fg, *bg, *tc, *font;
        int fontHeight;
    };
    // Besides the plain frames, the rows cover a width that is ignored (einheit), used (kreis,
    // unknown elements) or empty (falls back to 100), a font size with a leading space, an open
    // element, and a second element after the first, which has no effect.
    const TRow rows[] = {
        {"<einheit/>", false, 170, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<kreis width=\"150\"/>", false, 150, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<einheit width=\"150\"/>", false, 170, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<kreis width=\"\"/>", false, 100, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<fahrzeug fztyp=\"irgendwas\"/>", false, 170, 149, 24, 25, 0, "#000001", "white", "#000001",
         "Arial", 55},
        {"<einheit einheitstyp=\"Zug\"/>", false, 170, 127, 27, 0, 0, "#000001", "white", "#000001", "Arial",
         55},
        {"<einheit einheitstyp=\"staffel\"/>", false, 170, 148, 48, 0, 0, "#000001", "white", "#000001",
         "Arial", 55},
        {"<einheit einheitstyp=\"kompanie\"/>", false, 170, 100, 0, 0, 0, "#000001", "white", "#000001",
         "Arial", 55},
        {"<einheit fgcolor=\"#000000\"/>", false, 170, 100, 0, 0, 0, "#001001", "white", "#001001", "Arial",
         55},
        {"<einheit fgcolor=\"black\"/>", false, 170, 100, 0, 0, 0, "black", "white", "black", "Arial", 55},
        {"<einheit bgcolor=\"#0000ff\"/>", false, 170, 100, 0, 0, 0, "#000001", "#0010ff", "#000001", "Arial",
         55},
        {"<einheit fgcolor='a\"b' font=\"X&amp;Y\" fontsize=\" 40\"/>", false, 170, 100, 0, 0, 0, "a&quot;b",
         "white", "a&quot;b", "X&amp;Y", 40},
        {"<befehlsstelle/>", false, 170, 120, 0, 20, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<befehlsstelle/>", true, 170, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<massnahme/>", false, 120, 100, 30, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<massnahme/>", true, 120, 100, 0, 15, 15, "#000001", "white", "#000001", "Arial", 55},
        {"<ereignis/>", false, 120, 100, -6, 15, 15, "#000001", "white", "#000001", "Arial", 55},
        {"<gefahr/>", false, 120, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<gefahr/>", true, 120, 100, 30, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<gebäude/>", false, 150, 115, 35, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<fahrzeug/>", false, 170, 124, 24, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<ellipse/>", false, 200, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<spontanhelfer/>", false, 120, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<iconBrand/>", false, 170, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<stelledach/>", false, 100, 115, 20, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<Einheit/>", false, 170, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<irgendwas width=\"37\"/>", false, 37, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<stelledach text=\"x\">", false, 100, 115, 20, 0, 0, "#000001", "white", "#000001", "Arial", 55},
        {"<einheit/><zweites/>", false, 170, 100, 0, 0, 0, "#000001", "white", "#000001", "Arial", 55},
    };
    for (const auto& r : rows) {
        // Several rows share a text and differ only in the rule set, so the trace names the rule
        // set too.
        SCOPED_TRACE(std::string(r.text) + (r.v2025 ? " (2025)" : ""));
        TVyxTaktZeichen z(r.text, 100, r.v2025);
        EXPECT_EQ(z.getWidth(), r.w);
        EXPECT_EQ(z.getHeight(), r.h);
        EXPECT_EQ(z.offsetTop, r.top);
        EXPECT_EQ(z.offsetBottom, r.bottom);
        EXPECT_EQ(z.offsetX, r.x);
        EXPECT_EQ(z.fgcolor, r.fg);
        EXPECT_EQ(z.bgcolor, r.bg);
        EXPECT_EQ(z.textcolor, r.tc);
        EXPECT_EQ(z.font, r.font);
        EXPECT_EQ(z.fontHeight, r.fontHeight);
    }
    TVyxTaktZeichen cp("<befehlsstelle text=\"x\"/>", 100, true);
    // The 2025 rules replace the type itself, not just the margins, so code that looks at typ
    // later sees an einheit.
    EXPECT_EQ(cp.typ, "einheit");
}

// The texts are compared literally, including the position, which counts from 0. In "<einheit
// text>" the reader expects "=" and finds ">" at index 13. For a text without any element the
// position is its length.
TEST(TZDescription, MalformedTextsRaiseGermanErrors) {
    struct TRow {
        const char* text;
        const char* message;
    };
    // The last three rows are well-formed elements whose numbers fail: a decimal comma, a word,
    // and a value beyond 32 bits. Their message quotes the value and gives no position.
    const TRow rows[] = {
        {"", "Ungültiges Taktisches Zeichen: kein Element gefunden (Position 0)"},
        {"   ", "Ungültiges Taktisches Zeichen: kein Element gefunden (Position 3)"},
        {"einheit", "Ungültiges Taktisches Zeichen: kein Element gefunden (Position 7)"},
        {"<einheit text>", "Ungültiges Taktisches Zeichen: fehlerhaftes Attribut (Position 13)"},
        {"<einheit text=\"a", "Ungültiges Taktisches Zeichen: fehlerhaftes Attribut (Position 15)"},
        {"<einheit></kreis>",
         "Ungültiges Taktisches Zeichen: End-Tag passt nicht zum Start-Tag (Position 11)"},
        {"<einheit></kr", "Ungültiges Taktisches Zeichen: End-Tag passt nicht zum Start-Tag (Position 11)"},
        {"<einheit>x</", "Ungültiges Taktisches Zeichen: End-Tag passt nicht zum Start-Tag (Position 11)"},
        {"<einheit <", "Ungültiges Taktisches Zeichen: fehlerhaftes Start-Tag (Position 9)"},
        {"<einheit width=\"1,5\"/>", "'1,5' ist kein gültiger Integerwert"},
        {"<einheit fontsize=\"gross\"/>", "'gross' ist kein gültiger Integerwert"},
        {"<einheit width=\"99999999999\"/>", "'99999999999' ist kein gültiger Integerwert"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        try {
            TVyxTaktZeichen z(r.text, 100, false);
            // Reached only if the constructor did not throw. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "kein Fehler";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // a margin that is no integer fails the build of the SVG
    TVyxTaktZeichen z("<einheit text=\"x\" add_offset_top=\"zehn\"/>", 100, false);
    // The object is created outside the try block on purpose: the constructor has to accept the
    // bad margin, and the error may appear only when the SVG is built.
    try {
        z.getSVG();
        ADD_FAILURE() << "kein Fehler";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'zehn' ist kein gültiger Integerwert");
    }
    // open elements at the end of the text are accepted
    for (const char* ok : {"<einheit text=\"x\">", "<einheit><a><b></b>", "<einheit>Text", "<einheit>\n",
                           "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><einheit/>"})
        EXPECT_NO_THROW(TVyxTaktZeichen(ok, 100, false)) << ok;
}

// Runs over the whole case table, so a case added there is checked here without further work. It
// also means that no text in the table may make the generator throw.
TEST(TZDescription, SVGIsWellFormedAndEndsEveryLineWithCRLF) {
    for (const auto& c : test::TZCases()) {
        SCOPED_TRACE(c.name);
        std::string svg = TVYXTZGen(c.v2025).GetSVGfromString(c.text);
        // Stops the case early, because with fewer than two characters the subtraction in the next
        // line would wrap around and substr would throw.
        ASSERT_GE(svg.size(), 2u);
        EXPECT_EQ(svg.substr(svg.size() - 2), "\r\n");
        // Visits each line feed, not just the last one, so a single line written with a bare "\n"
        // is found in the middle of the SVG.
        for (size_t p = svg.find('\n'); p != std::string::npos; p = svg.find('\n', p + 1))
            ASSERT_EQ(svg[p - 1], '\r');
        pugi::xml_document d;
        // the facade's text is UTF-8 whatever its header declares
        auto res = d.load_buffer(svg.data(), svg.size(), pugi::parse_default, pugi::encoding_utf8);
        EXPECT_TRUE(res) << res.description();
        EXPECT_STREQ(d.document_element().name(), "svg");
    }
}

// The filter takes the inside of a tag and returns it rebuilt: shape and attribute names in lower
// case, values escaped and in double quotes. An empty result means that nothing may be drawn.
TEST(TZOwnSvg, OneBasicShapeWithItsDrawingAttributes) {
    struct TRow {
        const char* in;
        const char* out;
    };
    // Unlisted attributes such as onclick or filter are dropped and reading goes on, but a value
    // without quotes or without a closing quote ends the reading. That is why x="1" y=2 width="3"
    // leaves x alone. A url() that does not point to "#..." is cut out while the rest of the value
    // stays; a style containing a backslash is dropped entirely.
    const TRow rows[] = {
        {"path d=\"M0 0\" onclick=\"x()\" stroke=\"red\"", "path d=\"M0 0\" stroke=\"red\""},
        {"  Polygon Points='1,2 3,4' FILL = \"a&b<\" />", "polygon points=\"1,2 3,4\" fill=\"a&amp;b&lt;\""},
        {"script src=\"x\"", ""},
        {"image href=\"x\"", ""},
        {"", ""},
        {"rect", "rect"},
        {"rect x=\"1\" y=\"2", "rect x=\"1\""},
        {"rect x=\"1\" y=2 width=\"3\"", "rect x=\"1\""},
        {"circle r=\"1\" style='fill:url(javascript:x)' transform=\"scale(2)\"",
         "circle r=\"1\" style=\"fill:\" transform=\"scale(2)\""},
        // references only to elements of the same document
        {"rect fill=\"url(#verlauf) red\" stroke='URL( \"#a\" )'",
         "rect fill=\"url(#verlauf) red\" stroke=\"URL( &quot;#a&quot; )\""},
        {"rect fill=\"url(http://x.example/a.svg#g) red\" stroke=\"Url(data:image/svg+xml,x)\"",
         "rect fill=\" red\" stroke=\"\""},
        {"path style=\"fill:url(//x.example/f);stroke:url(#s);opacity:url(file:///etc/passwd\"",
         "path style=\"fill:;stroke:url(#s);opacity:\""},
        {"path style=\"fill:u\\72l(http://x.example/f)\" d=\"M0 0\"", "path d=\"M0 0\""},
        {"rect fill=\"url(#a\"", "rect fill=\"\""},
        {"line x1='1' x1=\"2\" on\"load=\"3\"", "line x1=\"1\" x1=\"2\""},
        {"ellipse\trx=\"5\"\nry=\"6\"", "ellipse rx=\"5\" ry=\"6\""},
        {"polyline points=\"1 2\" stroke-dasharray=\"2\" filter=\"url(#f)\"",
         "polyline points=\"1 2\" stroke-dasharray=\"2\""},
    };
    for (const auto& r : rows) EXPECT_EQ(SanitizeOwnSVG(r.in), r.out) << r.in;
}

// A symbol may arrive as plain text or as an identifier, which is the prefix VYXTZ_ followed by
// the Base64 form of the text. Both have to lead to the identical SVG, so the plain form serves as
// the reference for the others.
TEST(TZText, IdentifierAndPlainFormAgree) {
    const std::string plain = "<einheit text=\"Zugführer\" einheitstyp=\"zug\" iconbig=\"rettung\"/>";
    // the identifier carries the text's ISO-8859-1 bytes
    const std::string id = "VYXTZ_" + Base64Encode("<einheit text=\"Zugf\xFChrer\" einheitstyp=\"zug\" "
                                                   "iconbig=\"rettung\"/>");
    EXPECT_EQ(EncodeTZIdentifier(plain), id);
    TVYXTZGen gen(false);
    const std::string svg = gen.GetSVGfromString(plain);
    // Checked first, because the comparisons below would also succeed if both forms lost the
    // umlaut in the same way.
    EXPECT_NE(svg.find(">Zugführer</text>"), std::string::npos);
    EXPECT_EQ(gen.GetSVGfromString(id), svg);
    // substr(6) cuts off the six characters of "VYXTZ_", so the same payload can be tried behind
    // other spellings of the prefix. Upper and lower case do not matter there, nor in the optional
    // ".svg" ending.
    EXPECT_EQ(gen.GetSVGfromString("vyxtz_" + id.substr(6)), svg);
    EXPECT_EQ(gen.GetSVGfromString("VyXtZ_" + id.substr(6) + ".SVG"), svg);
    EXPECT_EQ(gen.GetSVGfromString(id + ".svg"), svg);
    // a plain text that is not UTF-8 is read as Windows-1252
    EXPECT_EQ(
        gen.GetSVGfromString("<einheit text=\"Zugf\xFChrer\" einheitstyp=\"zug\" iconbig=\"rettung\"/>"),
        svg);
    // The characters after the prefix are not Base64, and this has to surface as an error rather
    // than as an empty symbol.
    EXPECT_THROW(gen.GetSVGfromString("VYXTZ_###"), std::runtime_error);
    // The prefix counts only at the very start; with a slash before it the call has to throw.
    EXPECT_THROW(gen.GetSVGfromString("/VYXTZ_" + id.substr(6)), std::runtime_error);
    // the 2025 rules of the facade
    EXPECT_NE(TVYXTZGen(true).GetSVGfromString("<befehlsstelle/>").find("height=\"100\""), std::string::npos);
    // The same element gives 120 here and 100 under the 2025 rules, which shows that the
    // constructor argument of the facade reaches the description.
    EXPECT_NE(gen.GetSVGfromString("<befehlsstelle/>").find("height=\"120\""), std::string::npos);
}

// German letters become references although ISO-8859-1 has them, while é and ÿ become single
// bytes. The comparison is literal, down to the lower-case f in the reference for ö.
TEST(TZText, SVGToLatin1) {
    EXPECT_EQ(SVGToLatin1("Ä ä ö Ö Ü ü ß"), "&#x00C4; &#x00E4; &#x00f6; &#x00D6; &#x00DC; &#x00FC; &#x00DF;");
    EXPECT_EQ(SVGToLatin1("é ÿ"), "\xE9 \xFF");
    // Characters above U+00FF have no ISO-8859-1 byte and turn into references. The emoji must
    // give one reference to its code point, not two for a surrogate pair.
    EXPECT_EQ(SVGToLatin1("€ → 😀"), "&#x20AC; &#x2192; &#x1F600;");
    // A byte that is not valid UTF-8 passes through unchanged. The literal is split in two because
    // "b" is a hex digit and would otherwise be read as part of the \xFF escape.
    EXPECT_EQ(SVGToLatin1("a\xFF"
                          "b"),
              "a\xFF"
              "b");
    EXPECT_EQ(Latin1ToUtf8("\xE4\xFC"), "äü");
}

namespace {

// The defaults stand for a failure: a size of 0 by 0 and no pixels if cairo could not decode the
// data, and colour type -1 if the PNG signature is missing.
struct TDecoded {
    int w = 0, h = 0;
    // Rows follow one another without padding, so pixel (x, y) sits at y * w + x. A value reads as
    // 0xAARRGGBB.
    std::vector<uint32_t> px;
    int colourType = -1;
};

TDecoded DecodePNG(const std::string& data) {
    TDecoded r;
    // The colour type is taken from the file itself, as the decoded surface no longer tells it. It
    // lies at offset 25: 8 bytes of signature, 4 of chunk length, 4 of chunk type, 4 each for
    // width and height, and 1 for the bit depth.
    if (data.size() > 25 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) r.colourType = uint8_t(data[25]);
    struct TReader {
        const std::string* d;
        size_t pos;
    } reader{&data, 0};
    // Cairo takes a plain function pointer, so the lambda captures nothing and gets its position
    // through the closure pointer.
    auto read = [](void* c, unsigned char* buf, unsigned len) -> cairo_status_t {
        auto* rd = static_cast<TReader*>(c);
        // Cairo expects exactly len bytes per call. A short read therefore has to be an error,
        // which makes truncated data fail to decode.
        if (rd->pos + len > rd->d->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(buf, rd->d->data() + rd->pos, len);
        rd->pos += len;
        return CAIRO_STATUS_SUCCESS;
    };
    // On failure cairo returns a surface in an error state, not a null pointer. That is why the
    // status is tested before any access and the surface is destroyed in both cases.
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read, &reader);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        r.w = cairo_image_surface_get_width(s);
        r.h = cairo_image_surface_get_height(s);
        // A row in memory may be longer than four bytes per pixel, so rows are addressed through
        // the stride and not through the width.
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x)
                r.px.push_back(
                    reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * stride)[x]);
    }
    cairo_surface_destroy(s);
    return r;
}

} // namespace

// The height is given and the width follows from the proportions of the SVG. The expected widths
// equal SVG width × height / SVG height, rounded, plus one: 170 × 64 / 100 = 108.8 gives 109 + 1 =
// 110, and 170 × 60 / 120 = 85 gives 86.
TEST(TZPng, SizesFollowTheSVGAndTheHeight) {
    struct TRow {
        const char* text;
        bool v2025;
        int height, w;
    };
    const TRow rows[] = {
        {"<einheit/>", false, 40, 69},
        {"<befehlsstelle/>", false, 60, 86},
        {"<befehlsstelle/>", true, 60, 103},
        {"<einheit text=\"x\"/>", false, 64, 110},
        {"<kreis/>", false, 64, 65},
        {"<ellipse/>", false, 1, 3},
        {"<fahrzeug fztyp=\"land\"/>", false, 64, 74},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        TPngImage png = TVYXTZGen(r.v2025).GetPNGfromString(r.text, r.height);
        EXPECT_EQ(png.Width(), r.w);
        EXPECT_EQ(png.Height(), r.height);
        // The size is checked a second time on the decoded data, because the numbers reported by
        // the image object could differ from what the file contains.
        TDecoded d = DecodePNG(png.Data());
        EXPECT_EQ(d.colourType, 6); // RGBA
        EXPECT_EQ(d.w, r.w);
        EXPECT_EQ(d.h, r.height);
    }
}

TEST(TZPng, DrawnOnWhite) {
    // a yellow circle: white outside, yellow inside, the ring dark
    TPngImage png = TVYXTZGen(false).GetPNGfromString("<kreis bgcolor=\"#ffff00\"/>", 100);
    TDecoded d = DecodePNG(png.Data());
    // An ASSERT, since the pixel positions below rely on this width. At height 100 the scale is 1,
    // so picture and SVG coordinates agree.
    ASSERT_EQ(d.w, 101);
    auto at = [&](int x, int y) { return d.px[size_t(y) * d.w + x]; };
    EXPECT_EQ(at(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(at(100, 99), 0xFFFFFFFFu);
    EXPECT_EQ(at(50, 50), 0xFFFFFF00u);
    // The ring shows the default foreground #000001, not pure black.
    EXPECT_EQ(at(50, 2), 0xFF000001u);
    for (uint32_t p : d.px) ASSERT_EQ(p >> 24, 0xFFu); // opaque everywhere
    // texts with German letters reach the picture (the renderer reads ISO-8859-1)
    TPngImage t1 = TVYXTZGen(false).GetPNGfromString("<einheit text=\"Ü\"/>", 64);
    TPngImage t2 = TVYXTZGen(false).GetPNGfromString("<einheit text=\"U\"/>", 64);
    // The two texts differ only in the dots, so equal pictures would mean that these were lost on
    // the way to the renderer.
    EXPECT_NE(t1.Data(), t2.Data());
}

// Covers each stage that can fail: reading the text, a height outside the permitted range, and a
// drawing area whose width gives no usable picture. The widths are valid integers, so the refusal
// comes when the picture is made and not when the text is read.
TEST(TZPng, ErrorsReachTheCaller) {
    TVYXTZGen gen(false);
    EXPECT_THROW(gen.GetPNGfromString("<einheit", 64), std::runtime_error);
    EXPECT_THROW(gen.GetPNGfromString("<einheit/>", 0), std::runtime_error);
    EXPECT_THROW(gen.GetPNGfromString("<einheit/>", 40000), std::runtime_error);
    // a drawing area far wider than any picture is refused instead of allocated
    EXPECT_THROW(gen.GetPNGfromString("<kreis width=\"100000000\"/>", 64), std::runtime_error);
    EXPECT_THROW(gen.GetPNGfromString("<kreis width=\"-50\"/>", 64), std::runtime_error);
    EXPECT_THROW(gen.GetPNGfromString("<kreis width=\"0\"/>", 64), std::runtime_error);
}

TEST(TZPng, TextsTheRendererCannotDrawAreRefused) {
    TVYXTZGen gen(false);
    // Turns the outcome into a string, so that refusals and successes can be compared in the same
    // way. "kein Fehler" stands for a picture that was drawn.
    auto message = [&](const std::string& text, int height = 64) {
        try {
            gen.GetPNGfromString(text, height);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("kein Fehler");
    };
    // a font size in the millions made the renderer abort the whole process; large sizes made every
    // later text of the process fail
    EXPECT_EQ(message("<einheit text=\"W\" fontsize=\"3000000\"/>"),
              "Schriftgröße zu groß für ein Bild: 3000000 (höchstens 10000)");
    // At a height of 10 this size would also exceed the pixel limit, with 100000 × 10 / 100 =
    // 10000. The expected message shows that the limit on the font size itself is tested first.
    EXPECT_EQ(message("<einheit text_rufname=\"W\" fontsize=\"100000\"/>", 10),
              "Schriftgröße zu groß für ein Bild: 100000 (höchstens 10000)");
    // The size in pixels is font size × picture height / SVG height: 2000 × 64 / 100 = 1280. The
    // font size alone would be within its limit of 10000.
    EXPECT_EQ(message("<einheit text=\"W\" fontsize=\"2000\"/>"),
              "Schrift zu groß für ein Bild von 64 Pixeln Höhe: 1280 Pixel (höchstens 1000)");
    // The default font size of 55 is enough to go over the limit if the picture is tall: 55 × 2000
    // / 100 = 1100.
    EXPECT_EQ(message("<einheit text=\"W\"/>", 2000),
              "Schrift zu groß für ein Bild von 2000 Pixeln Höhe: 1100 Pixel (höchstens 1000)");
    EXPECT_EQ(message("<kreis text_huge=\"W\"/>", 1200),
              "Schrift zu groß für ein Bild von 1200 Pixeln Höhe: 1044 Pixel (höchstens 1000)");
    // it matters only where a text is drawn in that size
    for (const char* ok : {"<einheit text=\"W\" fontsize=\"1500\"/>", "<einheit fontsize=\"2000000000\"/>",
                           "<einheit text=\"\" fontsize=\"2000000000\"/>",
                           "<marker marker_text=\"W\" fontsize=\"2000000000\"/>"})
        EXPECT_EQ(message(ok), "kein Fehler") << ok;
    // Just below the limit, as 55 × 1800 / 100 = 990.
    EXPECT_EQ(message("<einheit text=\"W\"/>", 1800), "kein Fehler");

    // laying out one long text takes time growing with the square of its length (16000 characters
    // took over a minute)
    const std::string longText(2001, 'W');
    EXPECT_EQ(message("<einheit text=\"" + longText + "\"/>"),
              "Texte zu lang für ein Bild: 2001 Zeichen (höchstens 2000)");
    // The lengths of the texts are added up, 1000 + 1001 = 2001, so splitting a long text over
    // several attributes does not get round the limit.
    EXPECT_EQ(message("<einheit text=\"" + longText.substr(0, 1000) + "\" text_funktion=\"" +
                      longText.substr(0, 1001) + "\"/>"),
              "Texte zu lang für ein Bild: 2001 Zeichen (höchstens 2000)");
    // Exactly 2000 characters are still accepted.
    EXPECT_EQ(message("<einheit text=\"" + std::string(2000, 'W') + "\"/>"), "kein Fehler");
    // texts drawn after all of these still come out
    EXPECT_EQ(message("<einheit text=\"Hallo\"/>"), "kein Fehler");
    // the SVG itself is drawn whatever its texts
    EXPECT_NO_THROW(gen.GetSVGfromString("<einheit text=\"" + longText + "\" fontsize=\"3000000\"/>"));
}

// round() of the formulas: halves to the even neighbour, as on the exact value of the product.
TEST(TZRounding, HalvesOfDecimalFactorsGoToTheEvenNeighbour) {
    struct TRow {
        double value;
        int64_t rounded;
    };
    // The factors are decimal fractions that a double cannot hold exactly. 0.35 * 170 comes out
    // slightly below 59.5 and would round to 59, yet 60 is expected, the even neighbour of the
    // exact product. The tolerance has to be small, because 59.4999 must still give 59. The last
    // row exceeds 32 bits.
    const TRow rows[] = {
        {0.7 * 85, 60},
        {0.35 * 170, 60},
        {0.3 * 85, 26},
        {0.7 * 75, 52},
        {0.05 * 170, 8},
        {0.1 * 85, 8},
        {0.9 * 85, 76},
        {0.81 * 50, 40},
        {62.5, 62},
        {57.5, 58},
        {0.5, 0},
        {1.5, 2},
        {-0.5, 0},
        {-1.5, -2},
        {-0.7 * 85, -60},
        {59.4999, 59},
        {59.5001, 60},
        {0.45 * 55, 25},
        {2 * 94 / 4.5, 42},
        {0.273 * 94 / 32, 1},
        {1e15 + 0.5, static_cast<int64_t>(1e15)},
    };
    // The comparison is exact, so moving a formula to another rounding function fails here before
    // it shifts coordinates in the golden files.
    for (const auto& r : rows) EXPECT_EQ(tz::R(r.value), r.rounded) << r.value;

    // through the symbols: 0.7 × 85 of the 2025 measure's text, 0.35 × 170 of the flooded area
    const std::string massnahme = TVYXTZGen(true).GetSVGfromString("<massnahme text=\"M\"/>");
    EXPECT_NE(massnahme.find("x=\"60\" y=\"60\""), std::string::npos) << massnahme;
    const std::string text = TVYXTZGen(false).GetSVGfromString("<einheit add_offset_top=\"15\" text=\"M\"/>");
    EXPECT_NE(text.find("x=\"85\" y=\"75\""), std::string::npos) << text;
    const std::string flood =
        TVYXTZGen(false).GetSVGfromString("<einheit schaden=\"gebiet_ueberschwemmt\"/>");
    // The 60 is 0.35 × 170 = 59.5 rounded to the even neighbour; rounding the bare double product
    // would write 59.
    EXPECT_NE(flood.find("Q68 15 60 25"), std::string::npos) << flood;
}

namespace {
// The box of the coordinates of the elements between two line numbers (x and y attributes, points
// and path numbers in pairs).
struct TBox {
    // The limits start inside out, so the first point sets all four of them. If no point was
    // added, x0 stays greater than x1, which lets the caller recognise an empty box.
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    void Add(double x, double y) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
};

std::vector<std::string> SvgLines(const std::string& svg) {
    std::vector<std::string> lines;
    size_t p = 0;
    // Only text ended by CRLF becomes a line; a remainder without it would be left out. This suits
    // the generated SVG, which ends each line that way, so "</svg>" is the last entry.
    for (size_t e; (e = svg.find("\r\n", p)) != std::string::npos; p = e + 2)
        lines.push_back(svg.substr(p, e - p));
    return lines;
}

double Attr(const std::string& line, const std::string& name) {
    // The leading space and the quote after "=" make the name match as a whole, so looking for x
    // finds neither rx nor x1. A missing attribute gives 0, the value SVG itself assumes for
    // coordinates.
    size_t p = line.find(" " + name + "=\"");
    return p == std::string::npos ? 0 : std::stod(line.substr(p + name.size() + 3));
}
} // namespace

// A tank engine with technical rescue and the fire-fighting jet: the two icons stay apart.
TEST(TZIcons, TechnicalRescueOfATankEngineLeavesTheJetFree) {
    // The tag is left open here so that each variant can add its own attributes before closing it.
    // With an identical frame, the SVGs differ just in the icon.
    const std::string base = "<fahrzeug text_fzg=\"\"";
    const auto frame = SvgLines(TVYXTZGen(false).GetSVGfromString(base + "/>"));
    const auto th = SvgLines(TVYXTZGen(false).GetSVGfromString(base + " iconbig=\"th-tlf\"/>"));
    const auto jet = SvgLines(TVYXTZGen(false).GetSVGfromString(base + " iconbig=\"brandbekaempfung\"/>"));
    // This is the index of "</svg>" in the SVG without an icon. It holds as long as icons are
    // appended after the frame; if the frame's own lines changed with the icon, lines of the frame
    // would be taken for the figure.
    const size_t first = frame.size() - 1; // the icon's lines stand before "</svg>"
    // the figure of th-tlf, widened by half its stroke (3)
    TBox box;
    // The condition i + 1 < size() leaves out the closing "</svg>" line.
    for (size_t i = first; i + 1 < th.size(); ++i) {
        const std::string& l = th[i];
        if (l.rfind("<line", 0) == 0) {
            box.Add(Attr(l, "x1"), Attr(l, "y1"));
            box.Add(Attr(l, "x2"), Attr(l, "y2"));
        } else if (l.rfind("<rect", 0) == 0) {
            box.Add(Attr(l, "x"), Attr(l, "y"));
            box.Add(Attr(l, "x") + Attr(l, "width"), Attr(l, "y") + Attr(l, "height"));
        } else if (l.rfind("<path", 0) == 0) {
            std::string d = l.substr(l.find("d=\"") + 3);
            d = d.substr(0, d.find('"'));
            std::vector<double> n;
            // Skips command letters and separators and collects the numbers. They are later taken
            // in pairs as absolute points, so a path with relative commands or with H, V or A
            // would need a different reading.
            for (size_t k = 0; k < d.size();) {
                if (std::isdigit(static_cast<unsigned char>(d[k])) || d[k] == '-') {
                    size_t used;
                    n.push_back(std::stod(d.substr(k), &used));
                    k += used;
                } else {
                    ++k;
                }
            }
            // An odd count would shift x and y against each other for the rest of the path, so it
            // ends the test.
            ASSERT_EQ(n.size() % 2, 0u) << l;
            // Control points of curves are included. A Bézier curve stays within the hull of its
            // points, so the box can become too large but not too small.
            for (size_t k = 0; k < n.size(); k += 2) box.Add(n[k], n[k + 1]);
        }
    }
    // Without this check an empty box would overlap nothing, and the test would pass although no
    // figure was found.
    ASSERT_LT(box.x0, box.x1) << "keine Figur";
    box.x0 -= 1.5, box.y0 -= 1.5, box.x1 += 1.5, box.y1 += 1.5;
    // every point of the jet's three lines, widened by half their stroke, lies outside the box
    size_t lines = 0;
    for (size_t i = first; i + 1 < jet.size(); ++i) {
        const std::string& l = jet[i];
        // Any other kind of element in the jet would not be measured correctly below, so the test
        // stops there.
        ASSERT_EQ(l.rfind("<line", 0), 0u) << l;
        ++lines;
        const double half = Attr(l, "stroke-width") / 2;
        const double x1 = Attr(l, "x1"), y1 = Attr(l, "y1"), x2 = Attr(l, "x2"), y2 = Attr(l, "y2");
        // Checks 201 points including both ends, because a line may cross the box while its end
        // points lie outside.
        for (int k = 0; k <= 200; ++k) {
            const double x = x1 + (x2 - x1) * k / 200, y = y1 + (y2 - y1) * k / 200;
            // Treats the stroke as a square of half its width around the point, which covers at
            // least the stroke itself. The comparisons are strict, so touching the box is still
            // allowed.
            const bool inside =
                x + half > box.x0 && x - half < box.x1 && y + half > box.y0 && y - half < box.y1;
            EXPECT_FALSE(inside) << l << " bei " << x << "," << y;
        }
    }
    // Makes sure that the loop really examined the jet; with no lines at all it would have passed
    // unnoticed.
    EXPECT_EQ(lines, 3u);
}

// The decontamination icon: two filled circles and six lines.
TEST(TZIcons, DecontaminationHasSixLines) {
    // The frame without an icon gives the index at which the icon's own lines begin, so lines
    // belonging to the frame are not counted.
    const auto frame = SvgLines(TVYXTZGen(false).GetSVGfromString("<einheit/>"));
    // The first entry spells out std::tuple, which fixes the element type for the other two. The
    // neighbouring icons are checked along with the decontamination one: two circles each, but 2,
    // 3 and 6 lines.
    for (const auto& [name, circles, lines] : {std::tuple{"gabc", 2, 2}, {"messen", 2, 3}, {"dekon", 2, 6}}) {
        const auto svg =
            SvgLines(TVYXTZGen(false).GetSVGfromString(std::string("<einheit iconbig=\"") + name + "\"/>"));
        int c = 0, l = 0;
        for (size_t i = frame.size() - 1; i + 1 < svg.size(); ++i) {
            // The comparison yields 0 or 1 and is added directly to the counter.
            c += svg[i].rfind("<circle", 0) == 0;
            l += svg[i].rfind("<line", 0) == 0;
        }
        EXPECT_EQ(c, circles) << name;
        EXPECT_EQ(l, lines) << name;
    }
}
