// Contact sheet of the symbol library: every icon in a frame, under the classic and the 2025 rules,
// written as one PNG so that a person can look at all of them at once.
//
//   tz_contactsheet OUT.png [--height PX] [--cols N] [--teil icons|rahmen|schaeden] [--nur NAME,NAME]

#include <cairo.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pango/pangocairo.h>
#include <string>
#include <vector>

#include "common/textutil.h"
#include "lagekarte/tzgen.h"

using namespace vyx;

namespace {

// The label is printed under the cell and is also what --nur compares with; the text is handed to
// the symbol generator unchanged.
struct TEntry {
    std::string label;
    std::string text; // plain symbol text
};

// Icon("brand", "kreis") gives <kreis iconbig="brand"/>. Nothing is escaped, so the arguments must
// not contain quotes or angle brackets.
std::string Icon(const std::string& icon, const std::string& typ, const std::string& extra = std::string()) {
    return "<" + typ + " iconbig=\"" + icon + "\"" + (extra.empty() ? "" : " " + extra) + "/>";
}

// Each icon appears once on the frame chosen by frameOf, labelled with its bare name. Further
// entries follow with labels such as "brand / kreis", so --nur brand selects only the first form
// and the others need their full label.
std::vector<TEntry> Icons() {
    static const char* kIcons[] = {"fuehrung",
                                   "logistik",
                                   "brandbekaempfung",
                                   "wasserfoerderung",
                                   "bergrettung",
                                   "krad",
                                   "brand",
                                   "tesi",
                                   "iuk",
                                   "rettunghoehe",
                                   "rettung",
                                   "rettungna",
                                   "rettungsdienst",
                                   "fzg_rettung",
                                   "fzg_rettungna",
                                   "fzg_rettungsdienst",
                                   "betreuung",
                                   "fzg_betreuung",
                                   "betreuungkreis",
                                   "th",
                                   "th-tlf",
                                   "schlauchwagen",
                                   "ablage",
                                   "sammelplatz",
                                   "krankenhaus",
                                   "unterkunft",
                                   "unterkunft_small",
                                   "sammelstelle",
                                   "verpflegung",
                                   "verpflegung_alleinstehend",
                                   "verpflegung_stelle",
                                   "tauchen",
                                   "wasserrettung",
                                   "wasserrettung_luft",
                                   "leiter_korb",
                                   "heben",
                                   "bergen",
                                   "raeumen",
                                   "suchhunde",
                                   "entschaerfen",
                                   "entschaerfen_small",
                                   "sprengen",
                                   "transport",
                                   "gabc",
                                   "messen",
                                   "dekon",
                                   "gabc-fzg",
                                   "messen-fzg",
                                   "stelle_oben",
                                   "stelledach_oben",
                                   "stelle_unten",
                                   "stelledach_unten",
                                   "bereitstellung",
                                   "hubschrauber",
                                   "leiten",
                                   "erkundung",
                                   "drohne",
                                   "drehfluegler",
                                   "flaechenfluegler",
                                   "winde",
                                   "sicherheit"};
    // Picks the element an icon is drawn on. The first match wins and everything not named gets
    // einheit: fzg_rettung goes to fahrzeug by its prefix, while sammelstelle, despite its ending,
    // stays on einheit. A new icon that needs another frame has to be entered here as well as in
    // the list.
    auto frameOf = [](const std::string& n) -> std::string {
        if (StartsStr("fzg_", n) || n == "th-tlf" || n == "gabc-fzg" || n == "messen-fzg") return "fahrzeug";
        if (n == "stelle_oben" || n == "stelle_unten" || n == "verpflegung_stelle") return "stelle";
        if (n == "stelledach_oben" || n == "stelledach_unten") return "stelledach";
        if (n == "betreuungkreis") return "kreis";
        if (n == "drehfluegler" || n == "flaechenfluegler" || n == "winde") return "luftfahrzeug";
        if (n == "bereitstellung" || n == "verpflegung_alleinstehend") return "null";
        return "einheit";
    };
    std::vector<TEntry> r;
    for (const char* n : kIcons) r.push_back({n, Icon(n, frameOf(n))});
    // the same icons on the frames that change them
    r.push_back({"fuehrung / fahrzeug", Icon("fuehrung", "fahrzeug")});
    r.push_back({"brand / kreis", Icon("brand", "kreis")});
    r.push_back({"brandbekaempfung / massnahme", Icon("brandbekaempfung", "massnahme")});
    r.push_back({"raeumen / massnahme", Icon("raeumen", "massnahme")});
    r.push_back({"drehfluegler / kreis", Icon("drehfluegler", "kreis")});
    r.push_back({"sicherheit / fahrzeug", Icon("sicherheit", "fahrzeug")});
    r.push_back({"wasserfoerderung / fahrzeug", Icon("wasserfoerderung", "fahrzeug")});
    // The attribute iconbig stands twice in this element, for two icons in one symbol. A strict
    // XML parser rejects a repeated attribute, so this text must not be sent through one.
    r.push_back({"th + brandbekaempfung", "<fahrzeug iconbig=\"brandbekaempfung\" iconbig=\"th-tlf\"/>"});
    r.push_back({"befehlsstelle", "<befehlsstelle text=\"TEL\"/>"});
    r.push_back({"stelledach LtS",
                 "<stelledach iconbig=\"stelledach_oben\" text_person=\"LtS\" fgcolor=\"#000000\" "
                 "bgcolor=\"#ffff00\" fontsize=\"80\">"});
    return r;
}

// Every type gets the same text, yellow background and danger letter, so the cells can be compared
// and show which frames make use of them. The labels contain umlauts and go to Pango, which
// expects UTF-8, so this source has to stay saved in that encoding.
std::vector<TEntry> Frames() {
    static const char* kTypes[] = {"einheit",
                                   "befehlsstelle",
                                   "kreis",
                                   "massnahme",
                                   "massnahme2",
                                   "gefahr",
                                   "ereignis",
                                   "punkt",
                                   "gebäude",
                                   "container",
                                   "fahrzeug",
                                   "hubschrauber",
                                   "flugzeug",
                                   "wasserfz",
                                   "person",
                                   "persontransport",
                                   "ellipse",
                                   "stelledach",
                                   "stelle",
                                   "iconBrand",
                                   "iconKreis",
                                   "iconRettung",
                                   "iconRettungKreis",
                                   "iconHaus",
                                   "marker",
                                   "markerfilled",
                                   "point",
                                   "flag",
                                   "pin",
                                   "luftfahrzeug",
                                   "drohne",
                                   "spontanhelfer"};
    std::vector<TEntry> r;
    for (const char* t : kTypes)
        r.push_back({t, std::string("<") + t + " text=\"Ab\" bgcolor=\"#ffff00\" text_gefahr_typ=\"G\" />"});
    // These entries vary one attribute on a fixed frame, so their labels name the attribute and
    // its value.
    r.push_back({"einheitstyp zug", "<einheit einheitstyp=\"zug\" text=\"1\"/>"});
    r.push_back({"einheitstyp staffel", "<einheit einheitstyp=\"staffel\"/>"});
    r.push_back({"einheitstyp verband3", "<einheit einheitstyp=\"verband3\"/>"});
    r.push_back({"fztyp gelände", "<fahrzeug fztyp=\"gelände\" text_fzg=\"LF\"/>"});
    r.push_back({"fztyp schiene", "<fahrzeug fztyp=\"schiene\"/>"});
    r.push_back({"fztyp kette", "<fahrzeug fztyp=\"kette\"/>"});
    r.push_back({"marker_text", "<markerfilled bgcolor=\"red\" marker_text=\"7\"/>"});
    return r;
}

// Each value is set as schaden on the element null, the one Icons also uses for bereitstellung.
// The value itself is the label.
std::vector<TEntry> Schaeden() {
    static const char* kValues[] = {"teilblockiert",
                                    "blockiert",
                                    "gesperrt",
                                    "einbahnstrasse",
                                    "angeschlagen",
                                    "teilzerstört",
                                    "zerstört",
                                    "entstehungsbrand",
                                    "fortentwickelterbrand",
                                    "vollbrand",
                                    "elektro",
                                    "wasser",
                                    "gebiet_ueberschwemmt",
                                    "tierverletzt",
                                    "tiertot",
                                    "ptransport",
                                    "ptransportiert",
                                    "personverletzt",
                                    "persontot",
                                    "personverschüttet",
                                    "personverschüttet_verletzt",
                                    "persongerettet",
                                    "personvermisst",
                                    "personfuehrung",
                                    "personfachberater",
                                    "tendenz_steigend",
                                    "tendenz_gleichbleibend",
                                    "tendenz_fallend",
                                    "bodenfeuer",
                                    "moorbrand",
                                    "wipfelfeuer",
                                    "brand_bergauf",
                                    "brand_bergab",
                                    "spotfeuer"};
    std::vector<TEntry> r;
    // The leading std::string is needed because two C string pointers cannot be joined with a
    // plus.
    for (const char* v : kValues) r.push_back({v, std::string("<null schaden=\"") + v + "\"/>"});
    return r;
}

// A read position over PNG bytes held elsewhere. It keeps only a pointer, so the string must
// outlive the reader, and one reader serves one pass, since pos only moves forward.
struct TPngReader {
    const std::string* data;
    size_t pos = 0;
    // Cairo takes a plain function pointer, hence static; the object arrives through closure.
    // Cairo calls this repeatedly for successive pieces until the image is decoded.
    static cairo_status_t Read(void* closure, unsigned char* buf, unsigned int len) {
        auto* self = static_cast<TPngReader*>(closure);
        // A request must be met in full: with 5 bytes left and 8 wanted, nothing is copied and the
        // read fails.
        if (self->pos + len > self->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(buf, self->data->data() + self->pos, len);
        self->pos += len;
        return CAIRO_STATUS_SUCCESS;
    }
};

} // namespace

// Reads the options, picks and filters the entries, derives the grid from the symbol height, draws
// each entry under both rule sets and writes the sheet. Returns 2 for a missing file name or
// unusable options, 1 if a symbol or the output file failed, otherwise 0.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: tz_contactsheet AUSGABE.png [--height PX] [--cols N] "
                             "[--teil icons|rahmen|schaeden] [--nur NAME,NAME]\n");
        return 2;
    }
    std::string out = argv[1], teil = "icons";
    int px = 72, cols = 5;
    std::vector<std::string> only;
    // Options are read in pairs of name and value. A last option without a value is passed over
    // and its default stays; an unknown name is skipped together with its value.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        // atoi gives 0 for text that is not a number, and the range check further down turns that
        // away for both height and columns.
        if (a == "--height")
            px = std::atoi(argv[i + 1]);
        else if (a == "--cols")
            cols = std::atoi(argv[i + 1]);
        else if (a == "--teil")
            teil = argv[i + 1];
        else if (a == "--nur")
            only = SplitString(argv[i + 1], ',');
    }
    // Any other value of --teil falls back to the icons.
    std::vector<TEntry> entries = teil == "rahmen" ? Frames() : teil == "schaeden" ? Schaeden() : Icons();
    if (!only.empty()) {
        std::vector<TEntry> f;
        // Entries form the outer loop, so the sheet keeps the order of the list and not that of
        // --nur. Labels must match exactly, and a name given twice shows its entry twice.
        for (auto& e : entries)
            for (auto& n : only)
                if (e.label == n) f.push_back(e);
        entries = f;
    }
    // Has to come before the layout: cols is a divisor below, and a filter that matched nothing
    // would leave a sheet without rows. The lower limit of 16 also keeps the padding at 2 pixels
    // or more.
    if (px < 16 || px > 400 || cols < 1 || entries.empty()) return 2;

    // All sizes follow from the height. With 72, pad is 12, symW 162, cellW 2 * 162 + 3 * 12 = 360
    // and cellH 72 + 18 + 24 = 114.
    const int pad = px / 6, label = 18;
    const int symW = px * 2 + px / 4; // room for the widest frames (ellipse 2 : 1)
    const int cellW = 2 * symW + 3 * pad, cellH = px + label + 2 * pad;
    // Rounds up so that a last row that is only partly filled still gets its space: 11 entries in
    // 5 columns give 15 / 5 = 3 rows.
    const int rows = int((entries.size() + cols - 1) / cols);
    // The extra label + pad in the height is the strip for the heading; the cell position below
    // adds the same amount. Three rows of 114 thus need 372 pixels. The deleters release the Cairo
    // objects on every way out of main.
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> sheet(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cols * cellW, rows * cellH + label + pad),
        cairo_surface_destroy);
    std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(sheet.get()), cairo_destroy);
    // A new ARGB32 surface is fully transparent, so the white ground has to be painted first.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());

    std::unique_ptr<PangoLayout, void (*)(gpointer)> layout(pango_cairo_create_layout(cr.get()),
                                                            g_object_unref);
    PangoFontDescription* fd = pango_font_description_from_string("DejaVu Sans 9");
    pango_layout_set_font_description(layout.get(), fd);
    // The layout has taken its own copy of the description, so this one can be freed at once.
    pango_font_description_free(fd);
    // Draws one line of text with its upper left corner at x, y. The colour is set on each call
    // because the drawing in between leaves a grey or a symbol image as the source. One layout is
    // reused for all texts.
    auto text = [&](double x, double y, const std::string& s) {
        cairo_set_source_rgb(cr.get(), 0.2, 0.2, 0.2);
        cairo_move_to(cr.get(), x, y);
        pango_layout_set_text(layout.get(), s.c_str(), -1);
        pango_cairo_show_layout(cr.get(), layout.get());
    };
    text(pad, 2, "links: klassische Regeln, rechts: Regeln 2025");

    int failures = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Upper left corner of the cell. With the default sizes, entry 7 lies in column 2 of row
        // 1: cx is 720 and cy is 114 + 30 = 144.
        const int cx = int(i % cols) * cellW, cy = int(i / cols) * cellH + label + pad;
        cairo_set_source_rgb(cr.get(), 0.85, 0.85, 0.85);
        // The half pixel puts a line of width 1 exactly on a pixel row or column instead of
        // blurring it over two, and the size less 1 keeps the border inside its own cell.
        cairo_rectangle(cr.get(), cx + 0.5, cy + 0.5, cellW - 1, cellH - 1);
        cairo_set_line_width(cr.get(), 1);
        cairo_stroke(cr.get());
        // Rule 0 is the classic set in the left half, rule 1 the 2025 set in the right half, as
        // the heading says.
        for (int rule = 0; rule < 2; ++rule) {
            // Caught for each drawing, so a symbol that cannot be made leaves its half empty while
            // all the others still appear.
            try {
                TPngImage png = TVYXTZGen(rule == 1).GetPNGfromString(entries[i].text, px);
                // The reader points into png, which therefore has to live until the surface is
                // created; Cairo decodes the whole stream within that call.
                TPngReader reader{&png.Data()};
                std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> img(
                    cairo_image_surface_create_from_png_stream(&TPngReader::Read, &reader),
                    cairo_surface_destroy);
                // Centres the image in its half. For a symbol 72 wide under rule 1 this is cx + 12
                // + 174 + 45, so cx + 231.
                const double x = cx + pad + rule * (symW + pad) + (symW - png.Width()) / 2.0;
                // The context holds its own reference to the surface, so img may be released at
                // the end of the block while still set as source.
                cairo_set_source_surface(cr.get(), img.get(), x, cy + pad);
                cairo_paint(cr.get());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", entries[i].label.c_str(), e.what());
                ++failures;
            }
        }
        // Stands 2 pixels below the symbol area and is drawn even when both drawings failed, so
        // that the gap can be named.
        text(cx + pad, cy + pad + px + 2, entries[i].label);
    }
    cairo_surface_flush(sheet.get());
    if (cairo_surface_write_to_png(sheet.get(), out.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s konnte nicht geschrieben werden\n", out.c_str());
        return 1;
    }
    // The sheet has been written by now even if symbols failed; the 1 lets a calling script notice
    // it.
    return failures ? 1 : 0;
}
