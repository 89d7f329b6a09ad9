/*
 * Turns an HTML string into an A4 PDF and resolves the pictures it names. RenderHtmlToPdf takes
 * the report lock and calls RenderPdf, which has litehtml lay the document out once as a single
 * tall strip, with THtmlContainer answering its questions about fonts and images. Collect then
 * reads from the finished layout what must not be cut, and PaginateLayout divides the strip into
 * page segments. Each segment is drawn by shifting and clipping the same document, while ShowRows
 * leaves out table rows that are off the page. Layout has to be final before Collect runs, and the
 * container needs its cairo context before drawing starts.
 */
#include "dokumente/html2pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <litehtml/litehtml.h>
// after litehtml.h, which they need
#include <litehtml/el_space.h>
#include <litehtml/el_table.h>
#include <litehtml/el_text.h>
#include <litehtml/table.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "common/base64.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/service.h"
#include "dokumente/pdfcanvas.h"

namespace vyx {

namespace {

// The default style sheet, after the CSS 2.1 default style sheet (appendix D), with what litehtml needs
// besides (row groups, u, s, cell padding; a line break is an inline box of its own, litehtml breaks the
// line at it only then).
const char* const kMasterCss = R"CSS(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset, h1, h2, h3, h4, h5, h6,
noframes, ol, p, ul, center, dir, hr, menu, pre { display: block }
li { display: list-item }
head, script, style, title, meta, link, base, noscript { display: none }
table { display: table; border-spacing: 2px; border-collapse: separate }
tr { display: table-row }
thead, tbody, tfoot { display: table-row-group; vertical-align: middle }
col { display: table-column }
colgroup { display: table-column-group }
td, th { display: table-cell; padding: 1px; vertical-align: inherit }
tr { vertical-align: inherit }
caption { display: table-caption; text-align: center }
th { font-weight: bold; text-align: center }
body { margin: 8px }
h1 { font-size: 2em; margin: .67em 0 }
h2 { font-size: 1.5em; margin: .75em 0 }
h3 { font-size: 1.17em; margin: .83em 0 }
h4, p, blockquote, ul, fieldset, form, ol, dl, dir, menu { margin: 1.12em 0 }
h5 { font-size: .83em; margin: 1.5em 0 }
h6 { font-size: .75em; margin: 1.67em 0 }
h1, h2, h3, h4, h5, h6, b, strong { font-weight: bold }
blockquote { margin-left: 40px; margin-right: 40px }
i, cite, em, var, address { font-style: italic }
pre, tt, code, kbd, samp { font-family: monospace }
pre { white-space: pre }
button, textarea, input, select, img, br { display: inline-block }
big { font-size: 1.17em }
small, sub, sup { font-size: .83em }
sub { vertical-align: sub }
sup { vertical-align: super }
s, strike, del { text-decoration: line-through }
u, ins { text-decoration: underline }
hr { border: 1px inset; margin: .5em 0 }
ol, ul, dir, menu, dd { margin-left: 40px }
ol { list-style-type: decimal }
ul { list-style-type: disc }
ol ul, ul ol, ul ul, ol ol { margin-top: 0; margin-bottom: 0 }
center { text-align: center }
table[border] { border-style: outset; border-color: #808080 }
table[border] td, table[border] th { border: 1px inset #808080 }
table[border="0"] td, table[border="0"] th { border-style: none }
a:link, a:visited { text-decoration: underline; color: #0000ee }
)CSS";

// Layout and canvas units are CSS pixels of 1/96 inch, while the PDF counts points of 1/72 inch.
// The portrait canvas width of 794 units becomes 595.5 points.
constexpr double kPtPerUnit = 72.0 / 96.0;

// Measures in canvas units, before the scaling by kPtPerUnit. The content's origin lies at 50, 50
// on the page, so LayoutW and PageH are the content area without its margins.
struct TGeometry {
    int LayoutW, PageH;   // handed to the layout
    int FooterH, FooterW; // footer references
    int CanvasW, CanvasH; // the page in canvas units
};

// Portrait content runs from 50 to 1050 down the page and the white footer band starts at FooterH
// - 50 = 1070; in landscape it ends at 690 and the band starts at 750. PageH must stay at or below
// FooterH - 100, or the band would paint over the last lines. FooterW only places the creation
// time, at FooterW - 230: 612 in portrait, 930 in landscape.
const TGeometry kPortrait{695, 1000, 1120, 842, 794, 1122};
const TGeometry kLandscape{985, 640, 800, 1160, 1122, 794};

// --- pictures -----------------------------------------------------------------------------------------

struct TSurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using TSurfacePtr = std::unique_ptr<cairo_surface_t, TSurfaceDeleter>;

// A picture's bytes as a cairo image surface (JPEG data kept for the PDF); null when unreadable.
TSurfacePtr DecodePicture(const std::string& data) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &err);
    // The loader has to be closed even after a failed write. An error already stored by the write
    // must not be overwritten, so the close gets the error pointer only when the write succeeded,
    // and the trailing "&& ok" keeps the first failure.
    ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
    if (err) g_error_free(err);
    // The pixbuf belongs to the loader, so the loader is released only after the last use of pb.
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pb) {
        g_object_unref(loader);
        return nullptr;
    }
    // Returns a new reference in either case: a turned picture, or the same pixbuf again when the
    // EXIF orientation asks for no turn. The pointer comparison further down relies on this.
    GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(pb);
    const int w = gdk_pixbuf_get_width(oriented), h = gdk_pixbuf_get_height(oriented);
    const int n = gdk_pixbuf_get_n_channels(oriented), stride = gdk_pixbuf_get_rowstride(oriented);
    const bool alpha = gdk_pixbuf_get_has_alpha(oriented);
    const guchar* src = gdk_pixbuf_read_pixels(oriented);
    cairo_surface_t* s = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    unsigned char* dst = cairo_image_surface_get_data(s);
    const int dstride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        const guchar* p = src + size_t(y) * stride;
        uint32_t* q = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstride);
        for (int x = 0; x < w; ++x, p += n) {
            // Cairo expects colours already multiplied by alpha, in one native 32-bit word per
            // pixel. A red of 200 at alpha 128 is stored as 200 * 128 / 255 = 100. Without an
            // alpha channel a pixel has three bytes, so p[3] must not be read for it and alpha
            // counts as 255.
            uint32_t a = alpha ? p[3] : 255;
            uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
            q[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    // Cairo must be told that the pixels were written behind its back, or it may go on using what
    // it had cached of the surface.
    cairo_surface_mark_dirty(s);
    const bool unturned = oriented == pb;
    g_object_unref(oriented);
    g_object_unref(loader);
    // The original JPEG bytes are attached so that the PDF can carry them as they are instead of
    // the decoded pixels. That is right only for a picture that was not turned, because the raw
    // bytes still hold the unturned one. FF D8 is the start marker of a JPEG.
    if (unturned && data.size() > 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
        static_cast<unsigned char>(data[1]) == 0xD8) {
        // Cairo keeps the pointer without copying the bytes, so they live in a string of their
        // own, which the callback deletes when the surface lets go of them.
        auto* copy = new std::string(data);
        cairo_surface_set_mime_data(
            s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()), copy->size(),
            [](void* p) { delete static_cast<std::string*>(p); }, copy);
    }
    return TSurfacePtr(s);
}

// --- the container ------------------------------------------------------------------------------------

// A word laid out once and drawn wherever it occurs.
struct TWordLayout {
    PangoLayout* Layout;
    double Baseline;
};

// One font as litehtml asked for it; its address is the handle litehtml passes back. Widths and
// Words are caches by text, valid because description and decoration do not change after
// create_font. The layouts in Words are owned references, which the container's destructor
// releases together with Desc.
struct TFont {
    PangoFontDescription* Desc = nullptr;
    litehtml::font_metrics Metrics;
    unsigned Decoration = 0;
    std::unordered_map<std::string, int> Widths;
    std::unordered_map<std::string, TWordLayout> Words;
};

// Beyond this many laid-out words in a document, further words are laid out at each drawing.
constexpr size_t kMaxWordLayouts = 50000;

// A table that leaves out the rows that draw nothing on the page being drawn (litehtml draws every row of
// a table for every page otherwise). The table's drawing is litehtml's, row by row, without those rows.
class TPagedTable : public litehtml::el_table {
public:
    using litehtml::el_table::el_table;
    // Rows to leave out for the segment being drawn, by address; ShowRows updates the set before
    // each drawing. The pointers are compared and never followed.
    std::unordered_set<const litehtml::element*> Hidden;

    // With nothing hidden, or without a grid, the inherited drawing runs. Otherwise the grid is
    // walked row by row: backgrounds of row and cell are drawn in the block phase only, the cells'
    // children in whichever phase was asked for. A hidden row costs one lookup instead of a
    // descent into its cells.
    void draw_children(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip,
                       litehtml::draw_flag flag, int zindex) override {
        const auto d = get_display();
        if (Hidden.empty() || !m_grid ||
            (d != litehtml::display_table && d != litehtml::display_inline_table)) {
            litehtml::el_table::draw_children(hdc, x, y, clip, flag, zindex);
            return;
        }
        const int px = m_pos.x + x, py = m_pos.y + y;
        for (int r = 0; r < m_grid->rows_count(); ++r) {
            const auto& row = m_grid->row(r).el_row;
            if (!row || Hidden.count(row.get())) continue;
            if (flag == litehtml::draw_block) row->draw_background(hdc, px, py, clip);
            for (int c = 0; c < m_grid->cols_count(); ++c) {
                litehtml::table_cell* cell = m_grid->cell(c, r);
                // Grid places covered by another cell's colspan or rowspan have no element of
                // their own.
                if (!cell || !cell->el) continue;
                if (flag == litehtml::draw_block) cell->el->draw(hdc, px, py, clip);
                cell->el->draw_children(hdc, px, py, clip, flag, zindex);
            }
        }
    }
};

// Translates a CSS font-family list into the comma-separated list Pango takes. Quotes are
// stripped, the three generic names become Liberation fonts, and Liberation Serif always closes
// the list as the last resort. For example, 'Foo', sans-serif becomes Foo,Liberation
// Sans,Liberation Serif; a null or empty list leaves just Liberation Serif.
std::string FamilyList(const char* faceName) {
    std::vector<std::string> out;
    for (auto& part : SplitString(faceName ? faceName : "", ',')) {
        std::string f = Trim(part);
        if (f.size() >= 2 && (f.front() == '"' || f.front() == '\'')) f = f.substr(1, f.size() - 2);
        f = Trim(f);
        if (f.empty()) continue;
        std::string l = LowerCase(f);
        if (l == "sans-serif")
            f = "Liberation Sans";
        else if (l == "serif")
            f = "Liberation Serif";
        else if (l == "monospace")
            f = "Liberation Mono";
        out.push_back(f);
    }
    out.push_back("Liberation Serif");
    return JoinStrings(out, ",");
}

// The callbacks through which litehtml measures and draws. Measuring works without a cairo context
// and uses FLayout; drawing goes to Cr, skips what lies outside Visible, and brackets its changes
// with save and restore so that clips and colours do not leak into the next call. Fonts, word
// layouts and pictures are kept for the container's lifetime, so the container must outlive the
// document that holds their handles.
class THtmlContainer : public litehtml::document_container {
public:
    THtmlContainer(PangoContext* ctx, const TGeometry& g)
        : FContext(ctx), FGeo(g), FLayout(pango_layout_new(ctx)) {}
    ~THtmlContainer() {
        g_object_unref(FLayout);
        for (auto& f : FFonts) {
            for (auto& w : f->Words) g_object_unref(w.second.Layout);
            pango_font_description_free(f->Desc);
        }
    }
    // Null during layout; RenderPdf sets it before the first page is drawn. The drawing callbacks
    // use it without a check.
    cairo_t* Cr = nullptr;
    // The part of the drawing coordinates that the current page shows.
    litehtml::position Visible;
    // Edges count as inside: a box that only touches the visible part is still drawn, and the
    // cairo clip decides what appears.
    bool Shows(const litehtml::position& p) const {
        return p.bottom() >= Visible.y && p.y <= Visible.bottom() && p.right() >= Visible.x &&
               p.x <= Visible.right();
    }

    litehtml::uint_ptr create_font(const litehtml::tchar_t* faceName, int size, int weight,
                                   litehtml::font_style italic, unsigned int decoration,
                                   litehtml::font_metrics* fm) override {
        auto f = std::make_unique<TFont>();
        f->Desc = pango_font_description_new();
        pango_font_description_set_family(f->Desc, FamilyList(faceName).c_str());
        // An absolute size is in device units, not points, so a 16 pixel font measures 16 layout
        // units whatever the context's resolution is. A size of zero is raised to 1.
        pango_font_description_set_absolute_size(f->Desc, double(std::max(size, 1)) * PANGO_SCALE);
        pango_font_description_set_weight(f->Desc, PangoWeight(std::clamp(weight, 100, 1000)));
        pango_font_description_set_style(f->Desc, italic == litehtml::fontStyleItalic ? PANGO_STYLE_ITALIC
                                                                                      : PANGO_STYLE_NORMAL);
        f->Decoration = decoration;
        PangoFontMetrics* m = pango_context_get_metrics(FContext, f->Desc, nullptr);
        // Pango measures in 1/PANGO_SCALE of a unit, litehtml in whole ones. Ascent and descent
        // are rounded separately and then added, so that the height is exactly their sum;
        // draw_text finds the baseline again by taking the descent off the bottom of the box.
        f->Metrics.ascent = int(std::lround(double(pango_font_metrics_get_ascent(m)) / PANGO_SCALE));
        f->Metrics.descent = int(std::lround(double(pango_font_metrics_get_descent(m)) / PANGO_SCALE));
        f->Metrics.height = f->Metrics.ascent + f->Metrics.descent;
        f->Metrics.x_height = std::max(1, f->Metrics.ascent / 2);
        // Spaces need drawing only when a line runs through or under them; otherwise an underlined
        // phrase would show gaps between its words.
        f->Metrics.draw_spaces = decoration != 0;
        pango_font_metrics_unref(m);
        if (fm) *fm = f->Metrics;
        FFonts.push_back(std::move(f));
        // The handle is the address of the TFont itself. It stays valid when FFonts grows, because
        // the vector moves the unique_ptrs and not the fonts they own.
        return reinterpret_cast<litehtml::uint_ptr>(FFonts.back().get());
    }
    void delete_font(litehtml::uint_ptr) override {} // freed with the container

    // Layout asks for the same words again and again, so each text is measured once per font. The
    // logical width is rounded to whole units: 10752 Pango units are 10.5 and give 11. FLayout is
    // shared between fonts, so description and attributes are set afresh before each measurement.
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) override {
        TFont* f = reinterpret_cast<TFont*>(hFont); // NOLINT(performance-no-int-to-ptr): litehtml's handle
        auto it = f->Widths.find(text);
        if (it != f->Widths.end()) return it->second;
        pango_layout_set_font_description(FLayout, f->Desc);
        pango_layout_set_attributes(FLayout, nullptr);
        pango_layout_set_text(FLayout, text, -1);
        PangoRectangle logical;
        pango_layout_get_extents(FLayout, nullptr, &logical);
        int w = int(std::lround(double(logical.width) / PANGO_SCALE));
        f->Widths.emplace(text, w);
        return w;
    }

    // Draws one text box. The Pango layout comes from the font's cache, or is built and cached
    // while fewer than kMaxWordLayouts exist; beyond that FLayout is refilled each time. Colour is
    // not part of the cached layout but set on the cairo context, so one layout serves the same
    // word in different colours.
    void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                   litehtml::web_color color, const litehtml::position& pos) override {
        TFont* f = reinterpret_cast<TFont*>(hFont); // NOLINT(performance-no-int-to-ptr): litehtml's handle
        if (!Shows(pos)) return;
        cairo_save(Cr);
        ApplyClip();
        auto it = f->Words.find(text);
        PangoLayout* layout = it != f->Words.end() ? it->second.Layout : nullptr;
        double baseline = layout ? it->second.Baseline : 0;
        const bool keep = !layout && FWordLayouts < kMaxWordLayouts;
        if (!layout) {
            layout = keep ? pango_layout_new(FContext) : FLayout;
            pango_layout_set_font_description(layout, f->Desc);
            PangoAttrList* attrs = nullptr;
            if (f->Decoration) {
                attrs = pango_attr_list_new();
                if (f->Decoration & litehtml::font_decoration_underline)
                    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
                if (f->Decoration & litehtml::font_decoration_linethrough)
                    pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
            }
            pango_layout_set_attributes(layout, attrs);
            if (attrs) pango_attr_list_unref(attrs);
            pango_layout_set_text(layout, text, -1);
            baseline = double(pango_layout_get_baseline(layout)) / PANGO_SCALE;
            if (keep) {
                f->Words.emplace(text, TWordLayout{layout, baseline});
                ++FWordLayouts;
            }
        }
        SetColor(color);
        // Pango draws from the top of the layout, litehtml gives the text's box. With a bottom at
        // 118, a descent of 4 and a layout baseline of 14.2, the text baseline lies at 114 and the
        // layout starts at 99.8. Words with different fallback fonts thus still share one
        // baseline.
        cairo_move_to(Cr, pos.x, pos.bottom() - f->Metrics.descent - baseline);
        pango_cairo_show_layout(Cr, layout);
        if (layout == FLayout) pango_layout_set_attributes(FLayout, nullptr);
        cairo_restore(Cr);
    }

    // The same 96 to 72 ratio as the page scale, the other way round: 12 points become 16 pixels.
    int pt_to_px(int pt) const override { return int(std::lround(pt * 96.0 / 72.0)); }
    int get_default_font_size() const override { return 16; }
    const litehtml::tchar_t* get_default_font_name() const override { return "Liberation Serif"; }

    void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
        cairo_save(Cr);
        ApplyClip();
        SetColor(marker.color);
        const auto& p = marker.pos;
        switch (marker.marker_type) {
        case litehtml::list_style_type_circle:
            cairo_new_path(Cr);
            // The radius is half a unit smaller than the box allows, so that the outer edge of the
            // 1 unit line stays inside: a box 8 wide gets radius 3.5 and the line reaches 4.
            cairo_arc(Cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0 - 0.5, 0, 2 * M_PI);
            cairo_set_line_width(Cr, 1);
            cairo_stroke(Cr);
            break;
        case litehtml::list_style_type_square:
            cairo_rectangle(Cr, p.x, p.y, p.width, p.height);
            cairo_fill(Cr);
            break;
        case litehtml::list_style_type_none:
            break;
        case litehtml::list_style_type_disc:
        default:
            cairo_new_path(Cr);
            cairo_arc(Cr, p.x + p.width / 2.0, p.y + p.height / 2.0, p.width / 2.0, 0, 2 * M_PI);
            cairo_fill(Cr);
            break;
        }
        cairo_restore(Cr);
    }

    // Each source is requested once. A failure is stored too, as a null surface, so a picture used
    // a hundred times is neither looked up nor logged again.
    void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) override {
        if (!src || FImages.count(src)) return;
        std::string data;
        TSurfacePtr s;
        if (htmlvImageRequest(src, data)) {
            s = DecodePicture(data);
            if (!s) TryWriteLog(std::string("Fehler bei Imagerequest. (Bild nicht lesbar: ") + src + ")", 3);
        }
        FImages.emplace(src, std::move(s));
    }

    // A picture that could not be loaded measures 0 by 0 and so has no size of its own in the
    // layout.
    void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) override {
        cairo_surface_t* s = Image(src);
        sz.width = s ? cairo_image_surface_get_width(s) : 0;
        sz.height = s ? cairo_image_surface_get_height(s) : 0;
    }

    void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
        if (!Shows(bg.clip_box)) return;
        cairo_save(Cr);
        ApplyClip();
        const auto& c = bg.clip_box;
        cairo_rectangle(Cr, c.x, c.y, c.width, c.height);
        cairo_clip(Cr);
        if (bg.color.alpha) {
            SetColor(bg.color);
            cairo_paint(Cr);
        }
        cairo_surface_t* img = bg.image.empty() ? nullptr : Image(bg.image.c_str());
        // The size is a divisor below, so a picture scaled to nothing is left out here.
        if (img && bg.image_size.width > 0 && bg.image_size.height > 0) {
            const double iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
            cairo_pattern_t* pat = cairo_pattern_create_for_surface(img);
            cairo_matrix_t m;
            // A pattern matrix maps page coordinates to picture pixels, the reverse of the usual
            // direction. A picture 200 pixels wide shown 100 wide gets the factor 2; the shift is
            // applied first, so a point 50 right of position_x reads pixel column 100.
            cairo_matrix_init_scale(&m, iw / bg.image_size.width, ih / bg.image_size.height);
            cairo_matrix_translate(&m, -bg.position_x, -bg.position_y);
            cairo_pattern_set_matrix(pat, &m);
            cairo_set_source(Cr, pat);
            switch (bg.repeat) {
            case litehtml::background_repeat_no_repeat:
                cairo_rectangle(Cr, bg.position_x, bg.position_y, bg.image_size.width, bg.image_size.height);
                cairo_fill(Cr);
                break;
            case litehtml::background_repeat_repeat_x:
                cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
                cairo_rectangle(Cr, c.x, bg.position_y, c.width, bg.image_size.height);
                cairo_fill(Cr);
                break;
            case litehtml::background_repeat_repeat_y:
                cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
                cairo_rectangle(Cr, bg.position_x, c.y, bg.image_size.width, c.height);
                cairo_fill(Cr);
                break;
            default:
                cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
                cairo_paint(Cr);
            }
            cairo_pattern_destroy(pat);
        }
        cairo_restore(Cr);
    }

    // Draws the four sides separately. Dotted and dashed sides are stroked along their middle; the
    // remaining visible styles, such as inset, outset or double, come out as plain filled bars in
    // the side's own colour.
    void draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& p,
                      bool) override {
        if (!Shows(p)) return;
        cairo_save(Cr);
        ApplyClip();
        auto side = [&](const litehtml::border& bd, double x, double y, double w, double h, bool horizontal) {
            // The comparison relies on litehtml's order of styles, in which none and hidden come
            // first.
            if (bd.width <= 0 || bd.style <= litehtml::border_style_hidden || !bd.color.alpha) return;
            SetColor(bd.color);
            if (bd.style == litehtml::border_style_dotted || bd.style == litehtml::border_style_dashed) {
                // A single dash length is used for strokes and gaps alike: a dashed side 2 wide
                // has strokes of 6 and gaps of 6, a dotted one 2 and 2.
                double dash = bd.style == litehtml::border_style_dotted ? bd.width : bd.width * 3.0;
                cairo_set_dash(Cr, &dash, 1, 0);
                cairo_set_line_width(Cr, bd.width);
                if (horizontal) {
                    cairo_move_to(Cr, x, y + h / 2);
                    cairo_line_to(Cr, x + w, y + h / 2);
                } else {
                    cairo_move_to(Cr, x + w / 2, y);
                    cairo_line_to(Cr, x + w / 2, y + h);
                }
                cairo_stroke(Cr);
                cairo_set_dash(Cr, nullptr, 0, 0);
            } else {
                cairo_rectangle(Cr, x, y, w, h);
                cairo_fill(Cr);
            }
        };
        side(b.top, p.x, p.y, p.width, b.top.width, true);
        side(b.bottom, p.x, p.bottom() - b.bottom.width, p.width, b.bottom.width, true);
        side(b.left, p.x, p.y, b.left.width, p.height, false);
        side(b.right, p.right() - b.right.width, p.y, b.right.width, p.height, false);
        cairo_restore(Cr);
    }

    void set_caption(const litehtml::tchar_t*) override {}
    void set_base_url(const litehtml::tchar_t*) override {}
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
    void set_cursor(const litehtml::tchar_t*) override {}
    // Upper and lower case replace the whole text through GLib, which handles umlauts and may
    // change the length. Capitalizing touches only the first character of the text passed in,
    // which may be several bytes long.
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
        gchar* r = nullptr;
        if (tt == litehtml::text_transform_uppercase)
            r = g_utf8_strup(text.c_str(), -1);
        else if (tt == litehtml::text_transform_lowercase)
            r = g_utf8_strdown(text.c_str(), -1);
        else if (tt == litehtml::text_transform_capitalize && !text.empty()) {
            const char* next = g_utf8_next_char(text.c_str());
            gchar* first = g_utf8_strup(text.c_str(), next - text.c_str());
            // The pointer next points into text itself; the new string is complete before the
            // assignment replaces the old one.
            text = std::string(first) + std::string(next);
            g_free(first);
        }
        if (r) {
            text = r;
            g_free(r);
        }
    }
    // The renderer never fetches anything: imported style sheets stay empty.
    void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}
    // Clips nest: litehtml pushes one for each box it enters and pops it on leaving. They are only
    // recorded here, and the drawing callbacks put them on the context through ApplyClip.
    void set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool, bool) override {
        FClips.push_back(pos);
    }
    void del_clip() override {
        if (!FClips.empty()) FClips.pop_back();
    }
    void get_client_rect(litehtml::position& client) const override {
        client = litehtml::position(0, 0, FGeo.LayoutW, FGeo.PageH);
    }
    std::shared_ptr<litehtml::element>
    create_element(const litehtml::tchar_t* tag, const litehtml::string_map&,
                   const std::shared_ptr<litehtml::document>& doc) override {
        // Tables get the class that can leave out rows; Collect's row facts find it again by a
        // dynamic_cast. A null result leaves the choice of class to litehtml.
        if (tag && SameText(tag, "table")) return std::make_shared<TPagedTable>(doc);
        return nullptr;
    }
    // The medium is print, so print rules in the document's style sheets apply and screen rules do
    // not. The resolution of 96 agrees with pt_to_px.
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_print;
        media.width = FGeo.LayoutW;
        media.height = FGeo.PageH;
        media.device_width = FGeo.CanvasW;
        media.device_height = FGeo.CanvasH;
        media.color = 8;
        media.monochrome = 0;
        media.color_index = 256;
        media.resolution = 96;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
        language = "de";
        culture = "DE";
    }

private:
    // The surface stays owned by FImages. Null means either not loaded or not readable, and
    // callers treat both alike.
    cairo_surface_t* Image(const char* src) {
        auto it = FImages.find(src);
        return it == FImages.end() ? nullptr : it->second.get();
    }
    void SetColor(const litehtml::web_color& c) {
        cairo_set_source_rgba(Cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
    }
    // Each cairo_clip narrows the previous one, so the result is the intersection of the whole
    // stack. It can only be widened again by cairo_restore, so callers must have saved the context
    // before.
    void ApplyClip() {
        for (const auto& c : FClips) {
            cairo_rectangle(Cr, c.x, c.y, c.width, c.height);
            cairo_clip(Cr);
        }
    }

    // Borrowed from the caller and not released here, so the Pango context must outlive the
    // container.
    PangoContext* FContext;
    TGeometry FGeo;
    PangoLayout* FLayout;
    std::vector<std::unique_ptr<TFont>> FFonts;
    // Counts the cached word layouts of all fonts together, not per font.
    size_t FWordLayouts = 0;
    std::map<std::string, TSurfacePtr> FImages;
    std::vector<litehtml::position> FClips;
};

// --- paging -------------------------------------------------------------------------------------------

struct TSpan {
    int Top, Bottom;
};

// A table's head and the place where the table ends: a page that starts between the two repeats
// the head.
struct TTableHead {
    TSpan Head;
    int TableBottom;
};

// A stretch of the strip, SrcTop to SrcBottom, and how far below the page's top margin it is
// drawn. A page has one for its body and, before that, one for a repeated table head.
struct TPageSegment {
    int SrcTop, SrcBottom, DestY;
};

// A table row's cell contents: left out of the drawing of pages the row is not on. A row whose cells
// (with their margins, borders and padding and the row's own) lie wholly off the page is left out of its
// table's drawing as well.
struct TRowContent {
    TSpan Span;
    std::vector<std::pair<litehtml::element::ptr, bool>> Children; // with their own skip state
    const litehtml::element* Row = nullptr;
    TPagedTable* Table = nullptr;
    TSpan Reach{0, 0};
};

// What paging needs to know of the finished layout, all in coordinates of the strip. Any new
// rendering of the document makes it stale.
struct TLayoutFacts {
    std::vector<TSpan> Keep; // never cut
    std::vector<TRowContent> Rows;
    std::vector<int> Forced; // page-break-before: always
    std::vector<TTableHead> Heads;
};

// The placement is the content box in document coordinates, so the padding is added on both sides.
// Borders stay outside.
TSpan PaddingBox(const litehtml::element::ptr& el) {
    litehtml::position p = el->get_placement();
    return {p.y - el->padding_top(), p.y + p.height + el->padding_bottom()};
}

// A row's extent is taken from its cells, from the highest top to the lowest bottom. Returns false
// for a row without cells or without height; span may then hold no useful value.
bool RowSpan(const litehtml::element::ptr& row, TSpan& span) {
    bool any = false;
    for (size_t i = 0; i < row->get_children_count(); ++i) {
        auto cell = row->get_child(int(i));
        if (cell->get_display() != litehtml::display_table_cell) continue;
        TSpan s = PaddingBox(cell);
        if (!any) span = s;
        span.Top = std::min(span.Top, s.Top);
        span.Bottom = std::max(span.Bottom, s.Bottom);
        any = true;
    }
    return any && span.Bottom > span.Top;
}

// The vertical extent of an element's margin box.
TSpan MarginBox(const litehtml::element::ptr& el) {
    litehtml::position p = el->get_placement();
    return {p.y - el->padding_top() - el->border_top() - el->margin_top(),
            p.y + p.height + el->padding_bottom() + el->border_bottom() + el->margin_bottom()};
}

// Records a row for ShowRows: the cells' children with the skip state they had, the area within
// which the row can draw anything, and the nearest enclosing TPagedTable. A cell with a rowspan
// counts with its full height, so its row is not hidden while the cell still reaches the page.
void AddRowContent(const litehtml::element::ptr& row, const TSpan& span, TLayoutFacts& facts) {
    TRowContent rc;
    rc.Span = span;
    rc.Row = row.get();
    // litehtml 0.6 gives a row no position of its own; its background is drawn in its cells' boxes.
    const int above = row->padding_top() + row->border_top(),
              below = row->padding_bottom() + row->border_bottom();
    bool any = false;
    for (size_t i = 0; i < row->get_children_count(); ++i) {
        auto cell = row->get_child(int(i));
        if (cell->get_display() != litehtml::display_table_cell) continue;
        const TSpan box = MarginBox(cell);
        rc.Reach = any ? TSpan{std::min(rc.Reach.Top, box.Top - above),
                               std::max(rc.Reach.Bottom, box.Bottom + below)}
                       : TSpan{box.Top - above, box.Bottom + below};
        any = true;
        for (size_t k = 0; k < cell->get_children_count(); ++k) {
            auto c = cell->get_child(int(k));
            rc.Children.emplace_back(c, c->skip());
        }
    }
    for (auto p = row->parent(); p; p = p->parent())
        if ((rc.Table = dynamic_cast<TPagedTable*>(p.get()))) break;
    facts.Rows.push_back(std::move(rc));
}

// Leaves out the contents of rows outside [top, bottom), and the rows that draw nothing there.
void ShowRows(TLayoutFacts& facts, int top, int bottom) {
    for (auto& r : facts.Rows) {
        const bool visible = r.Span.Bottom > top && r.Span.Top < bottom;
        // The element's own skip state is kept in the condition, so a child that litehtml had left
        // out is not brought to light when its row comes into view.
        for (auto& [el, own] : r.Children) el->skip(own || !visible);
        if (!r.Table) continue;
        // Wider than the test for the contents, with 2 units to spare, so that borders and
        // backgrounds at the page edge survive. For a page from 1000 to 2000, a row whose span
        // ends at 1000 loses its contents, but if its border reaches 1001 the row itself is still
        // drawn.
        const bool reaches = r.Reach.Bottom + 2 >= top && r.Reach.Top - 2 <= bottom;
        if (visible || reaches)
            r.Table->Hidden.erase(r.Row);
        else
            r.Table->Hidden.insert(r.Row);
    }
}

// Walks the laid-out tree and gathers forced breaks, spans that must stay whole, rows and table
// heads. It does not descend into table rows: a row is one unit, so breaks or tables nested in its
// cells do not count for paging.
void Collect(const litehtml::element::ptr& el, TLayoutFacts& facts) {
    if (!el || el->get_display() == litehtml::display_none) return;
    const char* tag = el->get_tagName();
    const char* pb = el->get_style_property("page-break-before", false, nullptr);
    if (pb && std::string(pb) == "always") {
        litehtml::position p = el->get_placement();
        // The break goes above the element's border and padding, so a frame is not separated from
        // its content; the top margin stays on the previous page.
        facts.Forced.push_back(p.y - el->padding_top() - el->border_top());
    }
    if (el->get_display() == litehtml::display_table_row) {
        TSpan s;
        if (RowSpan(el, s)) {
            facts.Keep.push_back(s);
            AddRowContent(el, s, facts);
        }
        return;
    }
    if (tag && SameText(tag, "thead")) {
        TSpan head{0, 0};
        bool any = false;
        for (size_t i = 0; i < el->get_children_count(); ++i) {
            auto row = el->get_child(int(i));
            TSpan s;
            if (!RowSpan(row, s)) continue;
            // the repeated head starts above its cells' top border, which lies outside their padding box
            int border = 0;
            for (size_t k = 0; k < row->get_children_count(); ++k)
                if (row->get_child(int(k))->get_display() == litehtml::display_table_cell)
                    border = std::max(border, row->get_child(int(k))->border_top());
            // Only the repeated strip includes the border. The span kept whole and the row's own
            // record go without it.
            const TSpan drawn{s.Top - border, s.Bottom};
            head = any ? TSpan{std::min(head.Top, drawn.Top), std::max(head.Bottom, drawn.Bottom)} : drawn;
            any = true;
            facts.Keep.push_back(s);
            AddRowContent(row, s, facts);
        }
        auto table = el->parent();
        if (any && table) {
            litehtml::position tp = table->get_placement();
            // Stored only when the head has at least one row with height, because head is still
            // zero otherwise.
            facts.Heads.push_back({head, tp.y + tp.height});
        }
        return;
    }
    const size_t n = el->get_children_count();
    if (n == 0) {
        litehtml::position p = el->get_placement();
        // An element without children, such as a line's word or a picture, must not be cut across;
        // with no height it cannot be.
        if (p.height > 0) facts.Keep.push_back({p.y, p.y + p.height});
        return;
    }
    for (size_t i = 0; i < n; ++i) Collect(el->get_child(int(i)), facts);
}

// Cuts the strip into pages from top to bottom, each starting where the last one ended. A forced
// break beats everything; otherwise the break moves up to avoid cutting a kept span. There is at
// least one page: a document of height 0 gives a single segment without height, which draws
// nothing, but the page still gets its footer.
std::vector<std::vector<TPageSegment>> PaginateLayout(const TLayoutFacts& facts, int docHeight, int pageH) {
    std::vector<std::vector<TPageSegment>> pages;
    int top = 0;
    while (true) {
        std::vector<TPageSegment> page;
        int repeat = 0;
        if (!pages.empty()) {
            // With a head from 100 to 140 and a page of 1000 that starts at 990 inside the table,
            // the head is drawn at 0, the body at 40, and the body has 960 left, up to 1950. Heads
            // of half a page or more are not repeated, so that room for the body remains.
            for (const auto& h : facts.Heads)
                if (top >= h.Head.Bottom && top < h.TableBottom && h.Head.Bottom - h.Head.Top < pageH / 2) {
                    page.push_back({h.Head.Top, h.Head.Bottom, 0});
                    repeat = h.Head.Bottom - h.Head.Top;
                }
        }
        const int avail = pageH - repeat;
        int brk = top + avail;
        bool forced = false;
        // Each hit lowers brk, so the first forced break on the page wins whatever the order of
        // the list. A break exactly at the top is passed over, as it was already carried out by
        // starting this page.
        for (int f : facts.Forced)
            if (f > top && f < std::min(brk, docHeight)) {
                brk = f;
                forced = true;
            }
        if (!forced && brk >= docHeight) {
            brk = std::max(docHeight, top);
        } else if (!forced) {
            // Up to the top of whatever the break would cut, until nothing is cut.
            for (bool moved = true; moved;) {
                moved = false;
                // Moving the break for one span can make it cut another. With spans 880 to 950 and
                // 900 to 1050, a break at 1000 moves to 900 and only the next pass takes it to
                // 880. Spans starting at or above the page's top are ignored: one from 200 to 1500
                // first moves to a page of its own, then is cut at 1200, since no break could keep
                // it whole.
                for (const auto& k : facts.Keep)
                    if (k.Top < brk && k.Bottom > brk && k.Top > top) {
                        brk = k.Top;
                        moved = true;
                    }
            }
            if (brk <= top) brk = top + avail; // taller than a page: cut
        }
        page.push_back({top, brk, repeat});
        pages.push_back(std::move(page));
        if (brk >= docHeight) break;
        top = brk;
    }
    return pages;
}

// --- words wider than their line ------------------------------------------------------------------------

// The width of the block a text box stands in (its nearest ancestor that is no inline box).
int BlockWidth(const litehtml::element::ptr& el) {
    // Climbs past inline boxes such as links or bold text, whose width follows their content and
    // says nothing about the room a line has. Stops at the root at the latest.
    litehtml::element::ptr p = el->parent();
    while (p && p->parent() && p->get_display() == litehtml::display_inline) p = p->parent();
    return p ? p->get_position().width : 0;
}

// A word (a text box of more than one character) wider than its block or reaching past the page, where
// lines may break.
bool IsOverwideWord(const litehtml::element::ptr& el, int pageWidth) {
    // In litehtml spaces are a kind of text element too, so they have to be excluded by name.
    if (!dynamic_cast<litehtml::el_text*>(el.get()) || dynamic_cast<litehtml::el_space*>(el.get()))
        return false;
    const litehtml::white_space ws = el->get_white_space();
    if (ws == litehtml::white_space_nowrap || ws == litehtml::white_space_pre) return false;
    const litehtml::position& pos = el->get_position();
    if (pos.width <= 0) return false;
    // Two cases: the word alone is wider than its block, or it fits the block but sticks out past
    // the page, for instance in a table that has grown too wide.
    const bool past = pos.width > BlockWidth(el) || el->get_placement().right() > pageWidth;
    if (!past) return false;
    litehtml::tstring text;
    el->get_text(text);
    return g_utf8_strlen(text.c_str(), -1) > 1;
}

// The word's characters as the user sees them (a letter with its marks, an emoji sequence).
std::vector<std::string> Graphemes(const std::string& text) {
    const glong n = g_utf8_strlen(text.c_str(), -1);
    // Pango wants one entry more than there are characters, for the position after the last one.
    std::vector<PangoLogAttr> attrs(size_t(n) + 1);
    pango_get_log_attrs(text.c_str(), int(text.size()), -1, pango_language_from_string("de"), attrs.data(),
                        int(attrs.size()));
    std::vector<std::string> out;
    const char* start = text.c_str();
    const char* p = start;
    for (glong i = 0; i < n; ++i) {
        // A character that is no cursor position belongs to the one before it. An e followed by a
        // combining accent and an x are three code points but give two pieces.
        if (i > 0 && attrs[size_t(i)].is_cursor_position) {
            out.emplace_back(start, p);
            start = p;
        }
        p = g_utf8_next_char(p);
    }
    out.emplace_back(start, p);
    return out;
}

// Words wider than their line break anywhere, as browsers do with "overflow-wrap: anywhere": such a word
// becomes one text box per character, so that the layout fills each line with it and goes on in the
// next; words that fit keep their one box. Returns whether a word was split.
bool BreakOverwideWords(const litehtml::element::ptr& el, int pageWidth,
                        const std::shared_ptr<litehtml::document>& doc) {
    bool split = false;
    // The children are copied first, because the element's own list is emptied and refilled below.
    std::vector<litehtml::element::ptr> kids;
    for (size_t i = 0; i < el->get_children_count(); ++i) kids.push_back(el->get_child(int(i)));
    std::vector<size_t> overwide;
    for (size_t i = 0; i < kids.size(); ++i) {
        if (IsOverwideWord(kids[i], pageWidth))
            overwide.push_back(i);
        else
            split = BreakOverwideWords(kids[i], pageWidth, doc) || split;
    }
    if (overwide.empty()) return split;
    // Children are only appended: the row of them is built anew with the pieces in the word's place.
    for (auto& k : kids) el->removeChild(k);
    size_t next = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
        if (next < overwide.size() && overwide[next] == i) {
            ++next;
            litehtml::tstring text;
            kids[i]->get_text(text);
            for (const std::string& g : Graphemes(text)) {
                auto piece = std::make_shared<litehtml::el_text>(g.c_str(), doc);
                // The piece inherits font and style from its parent, so it must be in the tree
                // before its styles are parsed.
                el->appendChild(piece);
                piece->parse_styles(false);
            }
            continue;
        }
        el->appendChild(kids[i]);
    }
    return true;
}

// Does the whole conversion and raises on failure. The PDF is built in a local string and appended
// to out only at the end, so out is unchanged when anything raises on the way. The order of the
// locals matters as well: the document is destroyed before the container it calls back, and the
// container before the Pango context.
void RenderPdf(std::string& out, const std::string& html, bool landscape) {
    const TGeometry& g = landscape ? kLandscape : kPortrait;
    TPangoContext ctx;
    THtmlContainer container(ctx.Get(), g);
    // The default style sheet, read once per thread.
    static thread_local std::unique_ptr<litehtml::context> lctx;
    if (!lctx) {
        lctx = std::make_unique<litehtml::context>();
        lctx->load_master_stylesheet(kMasterCss);
    }
    auto doc = litehtml::document::createFromUTF8(html.c_str(), &container, lctx.get());
    if (!doc) throw std::runtime_error("Das Dokument konnte nicht gelesen werden");
    doc->render(g.LayoutW);
    // Widths are known only after a first layout, so overwide words are found then; splitting them
    // changes the boxes, which calls for a second layout. Documents without such words are laid
    // out once.
    if (BreakOverwideWords(doc->root(), g.LayoutW, doc)) doc->render(g.LayoutW);
    TLayoutFacts facts;
    Collect(doc->root(), facts);
    // All pages are settled before the first is drawn, because the footer of page 1 already names
    // their total.
    const auto pages = PaginateLayout(facts, doc->height(), g.PageH);

    std::string pdf;
    // A4 turned on its side: landscape swaps the two measures.
    const double pw = (landscape ? kA4HeightPt : kA4WidthPt), ph = (landscape ? kA4WidthPt : kA4HeightPt);
    TPdfDocument pdfDoc(pdf, pw, ph);
    cairo_t* cr = pdfDoc.Cr();
    container.Cr = cr;
    const int n = int(pages.size());
    // Taken once, so that every page shows the same time even if drawing passes into the next
    // minute.
    const TDateTime now = Now();
    const std::string created = "Erstellt: " + DateToStr(now) + " " + FormatDateTime("hh:nn", now);
    for (int i = 0; i < n; ++i) {
        cairo_save(cr);
        cairo_scale(cr, kPtPerUnit, kPtPerUnit);
        // White paper first: the PDF surface then sees every later drawing inside what it has seen
        // (it keeps a region of them per page that costs as much as it has pieces).
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, 0, 0, g.CanvasW, g.CanvasH);
        cairo_fill(cr);
        for (const auto& seg : pages[i]) {
            const int h = seg.SrcBottom - seg.SrcTop;
            if (h <= 0) continue;
            cairo_save(cr);
            // Moves the origin to the segment's place inside the margins. Together with the offset
            // -SrcTop in the draw call, the strip's line SrcTop lands at 50 + DestY: a body from
            // 990 below a repeated head of 40 starts at 90.
            cairo_translate(cr, 50, 50 + seg.DestY);
            cairo_rectangle(cr, 0, 0, g.LayoutW, h);
            cairo_clip(cr);
            litehtml::position clip(0, 0, g.LayoutW, h);
            // Needed before each segment, not just once per page, since the repeated head and the
            // body show different rows.
            ShowRows(facts, seg.SrcTop, seg.SrcBottom);
            // In the shifted coordinates the segment always starts at 0, so the clip serves as the
            // visible part too.
            container.Visible = clip;
            doc->draw(reinterpret_cast<litehtml::uint_ptr>(cr), 0, -seg.SrcTop, &clip);
            cairo_restore(cr);
        }
        // The margins stay white: nothing of the content shows in the top margin or the footer band.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, 0, 0, 2000, 50);
        // The band is painted after the content and before the footer text, which would otherwise
        // vanish under it. The sizes of 2000 merely reach past the canvas in both formats.
        cairo_rectangle(cr, 0, g.FooterH - 50, 2000, 2000);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        TPdfText footer(ctx.Get(), kDefaultFontFamily, 12, false);
        footer.Draw(cr, 55, g.FooterH - 45, "Seite " + std::to_string(i + 1) + " / " + std::to_string(n));
        footer.Draw(cr, g.FooterW - 230, g.FooterH - 45, created);
        cairo_restore(cr);
        pdfDoc.ShowPage();
    }
    pdfDoc.Finish();
    out += pdf;
}

// Without a running service there is no mutex, and the lock returned holds nothing. The mutex is
// recursive, so a thread that already holds it for a report can render from there without blocking
// itself.
std::unique_lock<std::recursive_mutex> LockReports() {
    if (!vyxwebservice) return {};
    return std::unique_lock<std::recursive_mutex>(vyxwebservice->ReportMutex);
}

// Only a whole step of two dots counts; a name such as "a..b" passes. The path is split at forward
// slashes alone, so callers run SlashPath first.
bool HasParentStep(const std::string& path) {
    for (const auto& part : SplitString(path, '/'))
        if (part == "..") return true;
    return false;
}

// Logs the reason and returns false, so that a caller can refuse and leave in one statement.
bool ImageFailure(const std::string& reason) {
    TryWriteLog("Fehler bei Imagerequest. (" + reason + ")", 3);
    return false;
}

} // namespace

// Finds the bytes for a picture's source: embedded base64 data, a wiki file, or a file below the
// program folder. Network addresses are refused. The result is false with a log entry on each
// refusal, and picture is emptied at the start so that no earlier content remains.
bool htmlvImageRequest(const std::string& source, std::string& picture) {
    picture.clear();
    if (StartsText("data:", source)) {
        size_t comma = source.find(',');
        // Only the part before the comma is searched for the base64 mark; embedded data in another
        // encoding is refused.
        if (comma != std::string::npos && ContainsText(source.substr(0, comma), ";base64")) {
            if (auto bytes = Base64Decode(source.substr(comma + 1))) {
                picture = std::move(*bytes);
                return true;
            }
        }
        return ImageFailure("Ungültige Bilddaten");
    }
    if (source.find("://") != std::string::npos || StartsStr("//", source))
        return ImageFailure("Bilder werden nicht aus dem Netz geladen: " + source);
    const std::string P = ProgramFolder();
    std::string file;
    if (ContainsText(source, "wikifile")) {
        // For "/wikifile/Projekt:Bild.png?v=2" the query goes first, then the 9 characters of
        // "wikifile/", then the first colon becomes a path separator, and the leading slash is
        // dropped. What is looked up below the wiki folder is "Projekt/Bild.png".
        std::string s = source.substr(0, source.find('?'));
        size_t w = PosText("wikifile/", s);
        if (w != std::string::npos) s.erase(w, 9);
        size_t colon = s.find(':');
        if (colon != std::string::npos) s[colon] = '\\';
        s = SlashPath(s);
        if (HasParentStep(s)) return ImageFailure("Ungültiger Pfad: " + source);
        while (!s.empty() && s[0] == '/') s.erase(0, 1);
        const std::string wiki = WikiFolder();
        file = FindBelowNoCase(wiki, s);
        if (file.empty() || !LiesInside(file, wiki)) return ImageFailure("Datei nicht gefunden: " + source);
    } else {
        std::string s = SlashPath(source.substr(0, source.find('?')));
        if (HasParentStep(s)) return ImageFailure("Ungültiger Pfad: " + source);
        // The folder names are appended directly, so P has to end with a separator.
        const std::vector<std::string> bases{P + "public", P + "html", WikiFolder()};
        auto allowed = [&](const std::string& f) {
            for (const auto& b : bases)
                if (LiesInside(f, b)) return true;
            return false;
        };
        // A source starting with a slash may be a full path on disk or a path as the web server
        // sees it. The full path is taken only if the file exists in an allowed folder; otherwise
        // "/public/logo.png" is looked up as "public/logo.png" below the program folder.
        if (!s.empty() && s[0] == '/' && FileExists(s) && allowed(s)) {
            file = s;
        } else {
            while (!s.empty() && s[0] == '/') s.erase(0, 1);
            file = FindBelowNoCase(P, s);
            if (file.empty()) return ImageFailure("Datei nicht gefunden: " + source);
            // The search covers the whole program folder, so a hit still has to lie in one of the
            // allowed folders.
            if (!allowed(file)) return ImageFailure("Bild außerhalb der erlaubten Ordner: " + source);
        }
    }
    if (!ReadFileBytes(file, picture)) return ImageFailure("Datei nicht lesbar: " + source);
    return true;
}

// Holds the report lock for the whole rendering, so reports are rendered one at a time while the
// service exists. Exceptions from the rendering end here as a log entry and the result false;
// stream then still holds what it held before. On success the PDF is appended to it.
bool RenderHtmlToPdf(std::string& stream, const std::string& html, bool landscape) {
    auto lock = LockReports();
    try {
        RenderPdf(stream, html, landscape);
        return true;
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler HTML2PDF: ") + e.what(), 3);
    } catch (...) {
        TryWriteLog("Fehler HTML2PDF: unbekannter Fehler", 3);
    }
    return false;
}

} // namespace vyx
