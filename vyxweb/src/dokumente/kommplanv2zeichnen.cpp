// The communication plan's drawing with cairo and pango; symbols through librsvg.
#include "dokumente/kommplanv2.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "dokumente/pdfcanvas.h"
#include "lagekarte/tzgen.h"

namespace vyx {

namespace {

// Pango measure with one layout per size and weight.
class TPangoMeasure : public TKPTextMeasure {
public:
    // Measuring and drawing go through the same font objects, so a line that fits here is drawn
    // with the font it was measured in.
    int TextWidth(const std::string& text, int sizePt, bool bold) override {
        return Font(sizePt, bold).Width(text);
    }
    int LineHeight(int sizePt, bool bold) override { return Font(sizePt, bold).LineHeight(); }
    TPdfText& Font(int sizePt, bool bold) {
        // Made on first use and kept, because Layout asks for the same sizes over and over. Points
        // become canvas units by 4/3, so 9 pt gives 12.
        auto& f = FFonts[{sizePt, bold}];
        if (!f) f = std::make_unique<TPdfText>(FContext.Get(), kDefaultFontFamily, sizePt * 4.0 / 3.0, bold);
        return *f;
    }

private:
    // Declared before FFonts so that it is destroyed after the fonts built on it.
    TPangoContext FContext;
    std::map<std::pair<int, bool>, std::unique_ptr<TPdfText>> FFonts;
};

} // namespace

// Lets a caller run Layout without a canvas.
std::unique_ptr<TKPTextMeasure> NewPangoTextMeasure() {
    return std::make_unique<TPangoMeasure>();
}

// --- drawing ------------------------------------------------------------------------------------------

void TKommPlanV2::Line(double x1, double y1, double x2, double y2) {
    // Uses the colour and line width currently set. FCanvas is set only while Zeichne runs, so the
    // line helpers work only inside it.
    cairo_move_to(FCanvas, x1, y1);
    cairo_line_to(FCanvas, x2, y2);
    cairo_stroke(FCanvas);
}

void TKommPlanV2::LinkBoxes(const TKPNode& a, const TKPNode& b) {
    if (a.BoxRect.Empty() || b.BoxRect.Empty()) return;
    const TKPNode& l = a.BoxRect.Left <= b.BoxRect.Left ? a : b;
    const TKPNode& r = &l == &a ? b : a;
    // The higher of the two middles lies within both boxes, as they share their top edge: from top
    // 158 with heights 60 and 100 the middles are 188 and 208, and the line runs at 188.
    const int y = std::min((a.BoxRect.Top + a.BoxRect.Bottom) / 2, (b.BoxRect.Top + b.BoxRect.Bottom) / 2);
    Line(l.BoxRect.Right, y, r.BoxRect.Left, y);
}

void TKommPlanV2::DrawTreeLines(TKPNode& node, int depth) {
    if (node.Kinder.empty() || depth > int(FNodes.size())) return;
    const TKPRect& r = node.BoxRect;
    // Siblings share a row, so the first child's top stands for them all.
    int bus = r.Bottom + (node.Kinder.front()->BoxRect.Top - r.Bottom) / 2;
    if (&node == FRoot && FPlacedSide > 1) {
        // Two or more side boxes hang on a line of their own, computed in Zeichne by this same
        // formula; both must change together. With row 0 from 158 to 258 and a gap of 40 that line
        // is at 268, and a tree line at 278 moves down to 286 to stay apart from it.
        const int sideBus = FRowTop[0] + FRowH[0] + std::max(FGapY / 4, PU(10));
        if (bus < sideBus + PU(18))
            bus = std::min(sideBus + PU(18), node.Kinder.front()->BoxRect.Top - PU(6));
    }
    const int mid = (r.Left + r.Right) / 2;
    Line(mid, r.Bottom, mid, bus);
    // Starting at the parent's middle makes the cross line meet the parent's line whatever the
    // children's positions.
    int lo = mid, hi = mid;
    for (TKPNode* c : node.Kinder) {
        const int cm = (c->BoxRect.Left + c->BoxRect.Right) / 2;
        lo = std::min(lo, cm);
        hi = std::max(hi, cm);
    }
    // A lone child sits exactly below its parent, so there is nothing to join sideways.
    if (lo != hi) Line(lo, bus, hi, bus);
    for (TKPNode* c : node.Kinder) {
        const int cm = (c->BoxRect.Left + c->BoxRect.Right) / 2;
        Line(cm, bus, cm, c->BoxRect.Top);
        DrawTreeLines(*c, depth + 1);
    }
}

bool TZLesbar(const std::string& tz, bool tzv2025) {
    // Generator exceptions count as unreadable, so one bad symbol does not stop the loading.
    try {
        const std::string svg = TVYXTZGen(tzv2025).GetSVGfromString(tz);
        GError* err = nullptr;
        RsvgHandle* handle =
            rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &err);
        if (err) g_error_free(err);
        if (!handle) return false;
        double sw = 0, sh = 0;
        // The same size test as in DrawTZSymbol, which divides by these values; an SVG without a
        // pixel size counts as unreadable.
        const bool ok = rsvg_handle_get_intrinsic_size_in_pixels(handle, &sw, &sh) && sw > 0 && sh > 0;
        g_object_unref(handle);
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

bool DrawTZSymbol(cairo_t* cr, const std::string& tz, bool tzv2025, double x, double y, double w, double h,
                  double* drawnWidth, bool alignLeft) {
    if (Trim(tz).empty() || w <= 5 || h <= 5) return false;
    try {
        const std::string svg = TVYXTZGen(tzv2025).GetSVGfromString(tz);
        GError* err = nullptr;
        RsvgHandle* handle =
            rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &err);
        if (!handle) {
            if (err) g_error_free(err);
            return false;
        }
        double sw = 0, sh = 0;
        bool ok = rsvg_handle_get_intrinsic_size_in_pixels(handle, &sw, &sh) && sw > 0 && sh > 0;
        if (ok) {
            // The smaller ratio keeps the proportions: a symbol of 100 x 50 in a space of 60 x 42
            // is scaled by 0.6 to 60 x 30 and moved down by 6.
            const double f = std::min(w / sw, h / sh);
            RsvgRectangle vp{alignLeft ? x : x + (w - sw * f) / 2, y + (h - sh * f) / 2, sw * f, sh * f};
            // Written before rendering, so it can be set although the result is false; on the
            // earlier exits it stays untouched.
            if (drawnWidth) *drawnWidth = vp.width;
            // The save and restore keep the white source colour from reaching the caller's next
            // strokes.
            cairo_save(cr);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_rectangle(cr, vp.x, vp.y, vp.width, vp.height);
            cairo_fill(cr);
            ok = rsvg_handle_render_document(handle, cr, &vp, &err);
            if (err) g_error_free(err);
            cairo_restore(cr);
        }
        // The handle is released whether or not the size or the rendering succeeded.
        g_object_unref(handle);
        return ok;
    } catch (const std::exception&) {
        // A symbol that cannot be rendered is left out.
        return false;
    }
}

void TKommPlanV2::DrawSymbol(const std::string& tz, double x, double y, double w, double h) {
    // The result is ignored: the box has already set the symbol's width aside, so a failed symbol
    // leaves a gap and the text stays in its column.
    DrawTZSymbol(FCanvas, tz, FTZV2025, x, y, w, h, nullptr);
}

void TKommPlanV2::DrawBox(TKPTextMeasure& mm, const TKPNode& node) {
    // The measure passed in must be a TPangoMeasure, as the one made in Zeichne is; drawing needs
    // its fonts, which the base class does not offer.
    auto& m = static_cast<TPangoMeasure&>(mm);
    const TKPRect& r = node.BoxRect;
    if (r.Empty()) return;
    const int im = InnerMargin();
    const int innerW = r.Width() - 2 * im;
    cairo_set_source_rgb(FCanvas, 0, 0, 0);
    {
        const double rad = im / 2.0, l = r.Left, t = r.Top, rr = r.Right, b = r.Bottom;
        // Starts a fresh path, or cairo would draw a line from the current point to the first
        // corner.
        cairo_new_sub_path(FCanvas);
        cairo_arc(FCanvas, rr - rad, t + rad, rad, -M_PI / 2, 0);
        cairo_arc(FCanvas, rr - rad, b - rad, rad, 0, M_PI / 2);
        cairo_arc(FCanvas, l + rad, b - rad, rad, M_PI / 2, M_PI);
        cairo_arc(FCanvas, l + rad, t + rad, rad, M_PI, 3 * M_PI / 2);
        cairo_close_path(FCanvas);
        cairo_stroke(FCanvas);
    }
    // The width equals the one measured in Layout, so the symbol gets the size the head's height
    // was computed for.
    const int s = SymbolWidth(node, r.Width());
    int colL = r.Left + im, colR = r.Right - im, symBottom = r.Top;
    if (s > 0) {
        DrawSymbol(node.Taktzeichen, r.Left + im, r.Top + im + SymbolGap(), s, SymbolHeight());
        colL = r.Left + im + s + im;
        symBottom = r.Top + im + SymbolGap() + SymbolHeight();
    }
    if (colR - colL < 10) colR = colL + 10;
    cairo_set_source_rgb(FCanvas, 0, 0, 0);
    int y = r.Top + im;
    auto line = [&](const std::string& text, int size, bool bold) {
        TPdfText& f = m.Font(size, bold);
        // Lines starting below the symbol use the full width. With a margin of 7, a gap of 3 and a
        // symbol of 42 its lower edge is 52 below the top, so lines of 15 starting at 7, 22 and 37
        // are indented and the one at 52 is not.
        const bool beside = s > 0 && y < symBottom;
        const int l = beside ? colL : r.Left + im, rr = beside ? colR : r.Right - im;
        f.DrawInRect(FCanvas, l, y, rr, y + f.LineHeight(), ShortenText(m, text, rr - l, size, bold), false);
        y += f.LineHeight();
    };
    // MeasureBox adds up the same lines and fonts; a line added here needs its height there too.
    for (const auto& t : node.TitelZeilen) line(t, BoxFont(11), true);
    if (!Trim(node.Rufname).empty()) line(node.Rufname, BoxFont(9), false);
    if (!Trim(node.Leiter).empty()) line(node.Leiter, BoxFont(9), false);
    if (!Trim(node.Telefon).empty()) line("Tel. " + Trim(node.Telefon), BoxFont(9), false);
    int yk = r.Top + node.HKopf;
    if (node.HKanal > 0) {
        if (yk > r.Top && yk < r.Bottom) Line(r.Left, yk, r.Right, yk);
        TPdfText& f = m.Font(BoxFont(10), true);
        // The brackets are part of the shortened text, so a channel that is too long loses the
        // closing one to the dot.
        const std::string k = ShortenText(m, "<" + Trim(node.Kanal) + ">", innerW, BoxFont(10), true);
        f.DrawInRect(FCanvas, r.Left + im, yk, r.Right - im, yk + node.HKanal, k, true);
    }
    if (node.HEM > 0) {
        int ye = yk + node.HKanal;
        if (ye > r.Top && ye < r.Bottom) Line(r.Left, ye, r.Right, ye);
        ye += im;
        TPdfText& hb = m.Font(BoxFont(9), true);
        hb.DrawInRect(FCanvas, r.Left + im, ye, r.Right - im, ye + hb.LineHeight(), "Einsatzmittel", true);
        ye += hb.LineHeight();
        TPdfText& f = m.Font(BoxFont(9), false);
        const int n = int(node.EMittel.size());
        // Laden turns lists of more than ten names into counts by type, so the closing line counts
        // types: with 13 of them it says "+ 3 weitere".
        for (int i = 0; i < std::min(n, 10); ++i) {
            f.DrawInRect(FCanvas, r.Left + im, ye, r.Right - im, ye + f.LineHeight(), node.EMittel[i], true);
            ye += f.LineHeight();
        }
        if (n > 10)
            f.DrawInRect(FCanvas, r.Left + im, ye, r.Right - im, ye + f.LineHeight(),
                         "+ " + std::to_string(n - 10) + " weitere", true);
    }
}

// Laden must have returned true, since FRoot is used without a check. The header is drawn first,
// then Layout runs, and lines come before boxes.
void TKommPlanV2::Zeichne(cairo_t* ACanvas, int APageW, int APageH, const std::string& organisation) {
    FCanvas = ACanvas;
    FPageW = APageW;
    FPageH = APageH;
    // The frame and header already need PU, before Layout sets the same factor again.
    FPageFactor = APageW / 1122.0;
    if (!(FPageFactor > 0)) FPageFactor = 1;
    FScale = 1;
    TPangoMeasure m;
    cairo_t* cr = ACanvas;
    // Frame and header.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 2);
    auto rect = [&](double l, double t, double r, double b) {
        cairo_rectangle(cr, PU(l), PU(t), PU(r) - PU(l), PU(b) - PU(t));
        cairo_stroke(cr);
    };
    // For a positive page width W comes out as 1122 in any format: 2244 x 1587 gives 1122 x 793.5,
    // so the header positions below hold for larger pages too.
    const double W = APageW / FPageFactor, H = APageH / FPageFactor; // in page units of A4
    rect(50, 50, W - 50, H - 44);
    rect(50, 50, 250, 135);
    // The header boxes overlap by 2 units, so that neighbouring frames share one line of width 2.
    rect(248, 50, W - 252, 135);
    rect(W - 254, 50, W - 50, 135);
    cairo_set_line_width(cr, 1);
    const std::string logo = FindBelowNoCase(ProgramFolder(), "logo.png");
    bool logoDrawn = false;
    if (!logo.empty()) {
        cairo_surface_t* img = cairo_image_surface_create_from_png(logo.c_str());
        // Cairo returns a surface even when loading fails, so the status decides, and the surface
        // is destroyed in both cases. The organisation's text then takes the logo's place.
        if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
            cairo_set_source_surface(cr, img, PU(60), PU(57));
            cairo_paint(cr);
            logoDrawn = true;
        }
        cairo_surface_destroy(img);
        // The image was the paint source; without this the following drawing would use it.
        cairo_set_source_rgb(cr, 0, 0, 0);
    }
    if (!logoDrawn)
        m.Font(HeaderFont(9), false).DrawWrapped(cr, PU(60), PU(57), PU(244), PU(128), organisation);
    m.Font(HeaderFont(20), true).Draw(cr, PU(265), PU(56), "Kommunikationsplan");
    m.Font(HeaderFont(11), false)
        .DrawWrapped(cr, PU(265), PU(96), PU(W - 262), PU(130), "Einsatz: " + FHeader);
    const TDateTime now = Now();
    m.Font(HeaderFont(9), false)
        .Draw(cr, PU(W - 244), PU(114), "Stand: " + DateToStr(now) + " " + TimeToStr(now));
    {
        TPdfText& f = m.Font(HeaderFont(8), false);
        const std::string seite = "Seite 1 / 1";
        // Subtracting the text's width puts its end at the frame's right edge.
        f.DrawInRect(cr, PU(W - 200) + (PU(W - 50) - PU(W - 200) - f.Width(seite)), PU(H - 40), PU(W - 50),
                     PU(H - 20), seite, false);
    }

    Layout(m, APageW, APageH);

    const double lw = std::max(1, PU(1));
    cairo_set_line_width(cr, lw);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Lines go first so that the white ground of a symbol covers any line behind it.
    DrawTreeLines(*FRoot, 0);
    cairo_set_line_width(cr, lw);
    if (FLst && !FLst->BoxRect.Empty()) {
        LinkBoxes(*FLst, *FRoot);
        DrawBox(m, *FLst);
        cairo_set_line_width(cr, lw);
    }
    // One side box is joined straight to the command; several hang on a shared line below row 0.
    if (FPlacedSide == 1) {
        LinkBoxes(*FRoot, *FNebenEL[0]);
    } else if (FPlacedSide > 1) {
        const int sideBus = FRowTop[0] + FRowH[0] + std::max(FGapY / 4, PU(10));
        const TKPRect& r = FRoot->BoxRect;
        const int mid = (r.Left + r.Right) / 2;
        Line(mid, r.Bottom, mid, sideBus);
        const TKPRect& last = FNebenEL[FPlacedSide - 1]->BoxRect;
        const int lastMid = (last.Left + last.Right) / 2;
        // The side boxes stand to the right of the root, so a line from its middle to the last
        // box's middle passes below them all.
        Line(mid, sideBus, lastMid, sideBus);
        for (int i = 0; i < FPlacedSide; ++i) {
            const TKPRect& s = FNebenEL[i]->BoxRect;
            const int sMid = (s.Left + s.Right) / 2;
            Line(sMid, sideBus, sMid, s.Bottom);
        }
    }
    for (int i = 0; i < FPlacedSide; ++i) {
        DrawBox(m, *FNebenEL[i]);
        // Set again after each box, because the box is drawn on the same context and the next one
        // needs the plan's line width.
        cairo_set_line_width(cr, lw);
    }
    ForEachTreeBox(FRoot, [&](TKPNode& n) {
        DrawBox(m, n);
        cairo_set_line_width(cr, lw);
    });
    // The canvas belongs to the caller and may be gone after the return.
    FCanvas = nullptr;
}

} // namespace vyx
