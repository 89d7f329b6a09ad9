/*
 * Collects cairo's PDF output in memory and lays out text for it with pango. TPangoContext
 * supplies the font settings, and TPdfText keeps one layout per font and draws it on the cairo
 * context handed out by TPdfDocument. The bytes stay in a private buffer until Finish passes them
 * on, so Finish belongs after the last drawing call. Measuring and drawing share one layout, so a
 * TPdfText must not be used by two threads at once.
 */
#include "dokumente/pdfcanvas.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <stdexcept>

namespace vyx {

namespace {
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}
} // namespace

TPangoContext::TPangoContext() {
    // The default font map is one per thread.
    FContext = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(FContext, fo);
    cairo_font_options_destroy(fo);
    // Otherwise pango rounds glyph positions to whole units, and the error adds up along a line.
    pango_context_set_round_glyph_positions(FContext, FALSE);
}

TPangoContext::~TPangoContext() {
    g_object_unref(FContext);
}

TPdfDocument::TPdfDocument(std::string& out, double widthPt, double heightPt) : FOut(out) {
    // cairo keeps the address of FBytes for its writes; it stays valid because the class can't be
    // copied.
    FSurface = cairo_pdf_surface_create_for_stream(AppendBytes, &FBytes, widthPt, heightPt);
    cairo_pdf_surface_set_metadata(FSurface, CAIRO_PDF_METADATA_CREATOR, "VYXweb");
    FCr = cairo_create(FSurface);
}

// Without a Finish, cairo may still write while the surface is destroyed. FBytes outlives this
// body, and FOut stays untouched.
TPdfDocument::~TPdfDocument() {
    cairo_destroy(FCr);
    cairo_surface_destroy(FSurface);
}

void TPdfDocument::ShowPage(double widthPt, double heightPt) {
    cairo_show_page(FCr);
    // cairo wants the size set before anything is drawn on a page, hence after show_page.
    if (widthPt > 0 && heightPt > 0) cairo_pdf_surface_set_size(FSurface, widthPt, heightPt);
}

void TPdfDocument::Finish() {
    if (FFinished) return;
    // Set before the work, so a second call neither finishes nor appends again.
    FFinished = true;
    // Finishing flushes the rest of the document into FBytes, so it precedes both the status
    // checks and the append.
    cairo_surface_finish(FSurface);
    cairo_status_t st = cairo_status(FCr);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(FSurface);
    if (st != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("PDF: ") + cairo_status_to_string(st));
    FOut += FBytes;
}

TPdfText::TPdfText(PangoContext* ctx, const std::string& family, double sizeUnits, bool bold)
    : FLayout(pango_layout_new(ctx)) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, family.c_str());
    // Pango counts in 1/1024 units: 16 units become 16384. The absolute size keeps the font map's
    // resolution out of it.
    pango_font_description_set_absolute_size(d, sizeUnits * PANGO_SCALE);
    pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(FLayout, d);
    pango_font_description_free(d);
    pango_layout_set_text(FLayout, "Wg", -1);
    PangoRectangle logical;
    pango_layout_get_extents(FLayout, nullptr, &logical);
    FLineHeight = int(std::lround(double(logical.height) / PANGO_SCALE));
}

TPdfText::~TPdfText() {
    g_object_unref(FLayout);
}

int TPdfText::Width(const std::string& text) const {
    // DrawWrapped uses the same layout; -1 turns wrapping off.
    pango_layout_set_width(FLayout, -1);
    pango_layout_set_text(FLayout, text.c_str(), -1);
    PangoRectangle logical;
    pango_layout_get_extents(FLayout, nullptr, &logical);
    return int(std::lround(double(logical.width) / PANGO_SCALE));
}

void TPdfText::Draw(cairo_t* cr, double x, double y, const std::string& text) const {
    pango_layout_set_width(FLayout, -1);
    pango_layout_set_text(FLayout, text.c_str(), -1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, FLayout);
}

void TPdfText::DrawInRect(cairo_t* cr, double l, double t, double r, double b, const std::string& text,
                          bool centred) const {
    if (r <= l || b <= t) return;
    cairo_save(cr);
    cairo_rectangle(cr, l, t, r - l, b - t);
    cairo_clip(cr);
    double x = l, y = t;
    // With l = 10, r = 110 and a text width of 40, x is 40. Text wider than the rectangle gets a
    // negative offset and is clipped on both sides.
    if (centred) {
        x = l + ((r - l) - Width(text)) / 2.0;
        y = t + ((b - t) - FLineHeight) / 2.0;
    }
    Draw(cr, x, y, text);
    cairo_restore(cr);
}

void TPdfText::DrawWrapped(cairo_t* cr, double l, double t, double r, double b,
                           const std::string& text) const {
    if (r <= l || b <= t) return;
    cairo_save(cr);
    cairo_rectangle(cr, l, t, r - l, b - t);
    cairo_clip(cr);
    pango_layout_set_width(FLayout, int((r - l) * PANGO_SCALE));
    // Breaks between words, and inside a word that is wider than the rectangle.
    pango_layout_set_wrap(FLayout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(FLayout, text.c_str(), -1);
    cairo_move_to(cr, l, t);
    pango_cairo_show_layout(cr, FLayout);
    pango_layout_set_width(FLayout, -1);
    cairo_restore(cr);
}

} // namespace vyx
