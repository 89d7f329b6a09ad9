// The icon library: the figures that the attribute `iconbig` places inside a symbol's frame.

#include <array>
#include <cmath>

#include "lagekarte/tzgenerator.h"
#include "lagekarte/tzsvg.h"

namespace vyx {

using tz::R;
using tz::TSvgOut;

namespace {

// Placement of a figure drawn in units of the inner height: u runs from the middle (0) to the left
// (-0.5) and right (0.5), v from the top (0) to the bottom (1) of the inner area.
struct TGrid {
    // The single scale s serves both directions, so a wide symbol does not stretch a figure. With
    // W 100, T 20 and I 60 the default grid has cx 50, y0 20 and s 60, and the point (-0.5, 1)
    // falls on x 20, y 80.
    double cx, y0, s;
    int64_t x(double u) const { return R(cx + u * s); }
    int64_t y(double v) const { return R(y0 + v * s); }
    // A length, not a position: no origin is added, so it suits widths, heights and radii.
    int64_t d(double len) const { return R(len * s); }
};

} // namespace

// Runs through independent tests instead of else branches, so a call meets its icon's test and
// also the rules that hang on the symbol type alone. A name that matches nothing draws no figure,
// yet those rules still change the margins. The offsets written here are members and keep their
// values after the return. The order of the tests matters: the margin rules for luftfahrzeug and
// for massnahme2025 act on the icons below them, not on those above.
void TVyxTaktZeichen::drawIcon(std::string_view name) {
    TSvgOut o(svg);
    const std::string& fg = fgcolor;
    const std::string& bg = bgcolor;
    const std::string_view t = typ;
    const bool massnahme2025 = FV2025 && t == "massnahme";

    // The current measures; margins changed by a rule are read again after it.
    int64_t W, H, T, B, X, I;
    auto measures = [&] {
        W = width, H = height, T = offsetTop, B = offsetBottom, X = offsetX;
        I = H - T - B;
    };
    // The locals have no value before this first call.
    measures();
    auto grid = [&](double scale = 1.0, double cxFraction = 0.5, double top = 0.0) {
        return TGrid{W * cxFraction, T + top * I, scale * I};
    };

    auto line = [&](int64_t x1, int64_t y1, int64_t x2, int64_t y2, int64_t sw) {
        o.E("line")
            .A("x1", x1)
            .A("y1", y1)
            .A("x2", x2)
            .A("y2", y2)
            .A("stroke", fg)
            .A("stroke-width", sw)
            .Close();
    };
    auto gline = [&](const TGrid& g, double u1, double v1, double u2, double v2, int64_t sw) {
        line(g.x(u1), g.y(v1), g.x(u2), g.y(v2), sw);
    };
    // Expects a path whose "d" attribute is still open: End finishes that attribute before the
    // drawing attributes are added.
    auto pathEnd = [&](const char* fill, int64_t sw) {
        o.End().A("stroke", fg).A("fill", fill).A("stroke-width", sw).Close();
    };
    // With cmd 0 no letter is written and the point continues the previous command, as the further
    // points of a C or Q need. No separator is written either; the caller adds the blank between
    // two points.
    auto MXY = [&](const TGrid& g, char cmd, double u, double v) -> TSvgOut& {
        if (cmd) o << cmd;
        return o << g.x(u) << ' ' << g.y(v);
    };

    // The cross of the rescue icons
    auto rettungCross = [&] {
        // The middle is measured in the inner area and then shifted by T, so unequal margins move
        // the cross with them. The horizontal bar also respects the side margin X; the vertical
        // one stays at half the width.
        const int64_t m = R(I / 2.0) + T;
        line(X + 1, m, W - X - 1, m, 4);
        line(R(W / 2.0), T + 1, R(W / 2.0), R(double(I)) + T - 1, 4);
    };
    auto rettungsdienstBar = [&] {
        // Stands at 80 percent of the width and spans the middle half of the inner height,
        // shortened by 2 at both ends.
        line(R(0.8 * W), R(0.75 * I) + T - 2, R(0.8 * W), R(0.25 * I) + T + 2, 4);
    };
    // Unlike rettungCross, the horizontal bar ignores X and runs over the full width, and the
    // vertical bar starts 21 below the top margin.
    auto fzgRettungCross = [&] {
        const int64_t m = R(I / 2.0) + T;
        line(0, m, W, m, 4);
        line(R(W / 2.0), T + 21, R(W / 2.0), R(double(I)) + T, 4);
    };

    // Technical rescue: a hydraulic spreader (two curved jaws above its body and two handles)
    auto th = [&](const TGrid& g, int64_t sw) {
        gline(g, -0.05, 0.62, -0.2, 0.9, sw);
        gline(g, 0.05, 0.62, 0.2, 0.9, sw);
        o.E("rect").A("x", g.x(-0.08)).A("y", g.y(0.48)).A("width", g.d(0.16)).A("height", g.d(0.14));
        o.A("stroke", fg).A("fill", "none").A("stroke-width", sw).Close();
        // The factor k mirrors the jaw: -1 gives the left one, 1 the right one. The two points
        // written with cmd 0 complete the three that the C command takes.
        for (double k : {-1.0, 1.0}) {
            o.E("path").Begin("d");
            MXY(g, 'M', 0.05 * k, 0.48) << ' ';
            MXY(g, 'C', 0.05 * k, 0.3) << ' ';
            MXY(g, 0, 0.2 * k, 0.3) << ' ';
            MXY(g, 0, 0.16 * k, 0.1);
            o.End().A("stroke", fg).Begin("style") << "stroke-width:" << sw << ";fill:none";
            o.End().Close();
        }
    };
    // Quarters: a bed with its pillow
    auto unterkunft = [&](const TGrid& g) {
        gline(g, -0.4, 0.3, -0.4, 0.82, 5);
        gline(g, -0.4, 0.66, 0.4, 0.66, 5);
        gline(g, 0.4, 0.5, 0.4, 0.82, 5);
        // A Q curve reaches halfway to its control point, so the top of the pillow lies at v 0.5
        // and not at 0.38.
        o.E("path").Begin("d");
        MXY(g, 'M', -0.35, 0.62) << ' ';
        MXY(g, 'Q', -0.24, 0.38) << ' ';
        MXY(g, 0, -0.1, 0.62);
        o.End().A("stroke", fg).A("fill", "none").A("stroke-width", 5).A("stroke-linejoin", "miter").Close();
    };
    // Catering: a bowl with a rim and steam
    auto verpflegung = [&](const TGrid& g, double rim, double half, double r, double steam) {
        // The parameters are the height of the rim, half the width of the bowl, the arc radius and
        // the length of the steam. The radius must exceed half the width, because the large-arc
        // flag then gives slightly more than a half circle, hanging below the rim. For 0.44, 0.3
        // and 0.32 the centre lies about 0.11 below the rim and the bowl ends near v 0.87, still
        // inside the area.
        o.E("path").Begin("d");
        MXY(g, 'M', -half - 0.08, rim) << ' ';
        MXY(g, 'L', half + 0.08, rim) << ' ';
        MXY(g, 'M', -half, rim) << " A" << g.d(r) << ' ' << g.d(r) << " 0 1 0 " << g.x(half) << ' '
                                << g.y(rim);
        for (double u : {-0.1, 0.1}) {
            o << ' ';
            MXY(g, 'M', u, rim - 0.08) << ' ';
            MXY(g, 'L', u, rim - 0.08 - steam);
        }
        pathEnd("none", 4);
    };
    // Chemical, biological, radiological and nuclear danger: a molecule (two atoms bound to one
    // centre); measuring adds the pointer between the bonds, decontamination the spray above it
    auto gabc = [&](bool pointer, bool spray, int64_t sw) {
        const TGrid g = grid();
        for (double k : {-1.0, 1.0}) {
            o.E("circle").A("cx", g.x(0.24 * k)).A("cy", g.y(0.34)).A("r", g.d(0.07)).A("stroke", fg);
            o.A("fill", fg).A("stroke-width", 1).Close();
        }
        gline(g, -0.24, 0.34, 0, 0.8, sw);
        gline(g, 0, 0.8, 0.24, 0.34, sw);
        if (pointer) gline(g, 0, 0.8, 0.1, 0.36, sw);
        // The factor 1.3 spreads the upper ends, so the spray fans out upwards: the outermost line
        // runs from u 0.195 at the top to 0.15 below.
        if (spray)
            for (double u : {-0.15, -0.05, 0.05, 0.15}) gline(g, u * 1.3, 0.06, u, 0.2, sw);
    };
    // The filled upper or lower cap of the circle of a station
    auto stelleCap = [&](int64_t inset, bool upper) {
        // The circle is centred on the whole height plus 6, not on the inner area, so the margins
        // play no part here.
        const int64_t cx = R(W / 2.0), cy = R(H / 2.0) + 6, r = R(W / 2.0) - inset;
        // The chord lies a third of the radius away from the centre, and a is half its length by
        // Pythagoras: r 45 and d 15 give the root of 1800, about 42.4. The max keeps the root from
        // a negative argument.
        const int64_t d = R(r / 3.0);
        const int64_t a = R(std::sqrt(std::max<double>(0.0, double(r) * r - double(d) * d)));
        const int64_t yc = upper ? cy - d : cy + d;
        // Both caps run from left to right, so the sweep flag alone decides whether the arc passes
        // over the top (1) or through the bottom (0). The large-arc flag stays 0 because a cap is
        // less than half the circle.
        o.E("path").Begin("d") << 'M' << (cx - a) << ' ' << yc << " A" << r << ' ' << r << " 0 0 "
                               << (upper ? 1 : 0) << ' ' << (cx + a) << ' ' << yc << " Z";
        o.End().A("stroke", fg).A("fill", fg).A("stroke-width", 7).A("stroke-linejoin", "miter").Close();
    };
    // Defusing: a bomb with its fuse cut through
    auto entschaerfen = [&](const TGrid& g, int64_t swBody, int64_t swCap) {
        o.E("circle").A("cx", g.x(-0.06)).A("cy", g.y(0.6)).A("r", g.d(0.22)).A("stroke", fg).A("fill", fg);
        o.A("stroke-width", swBody).Close();
        // Drawn after the body because the two circles almost touch: their centres are about 0.283
        // apart and the radii add up to 0.28, so this one paints over the edge of the body's
        // stroke.
        o.E("circle").A("cx", g.x(0.13)).A("cy", g.y(0.39)).A("r", g.d(0.06)).A("stroke", fg).A("fill", bg);
        o.A("stroke-width", swCap).Close();
        gline(g, 0.17, 0.35, 0.3, 0.18, 5);
        // Crosses the fuse near (0.25, 0.24); this stroke is the cut.
        gline(g, 0.16, 0.16, 0.34, 0.32, 5);
    };

    if (name == "fuehrung") {
        if (t == "fahrzeug") {
            // A band with a straight lower edge at T + 23 and a sagging upper edge. The control
            // point at T + 35 pulls the middle of the curve down to T + 19, which leaves 4 between
            // the edges there before the stroke widens the band. The colour is fixed and does not
            // follow fgcolor.
            o.E("path").Begin("d") << "M3 " << (T + 23) << " L" << (W - 3) << ' ' << (T + 23) << " L"
                                   << (W - 3) << ' ' << (T + 3) << " Q" << R(W / 2.0) << ' ' << (T + 35)
                                   << " 3 " << (T + 3) << " Z";
            o.End()
                .A("stroke", "#000001")
                .A("fill", "#000001")
                .A("stroke-width", 8)
                .A("stroke-linejoin", "miter");
            o.Close();
        } else {
            // A twenty-fifth of the height, but a result below 7 is replaced by 9, not by 7: H 200
            // gives 8, while H 150 gives 6 and therefore 9.
            const int64_t h = R(H / 25.0);
            o.E("rect")
                .A("x", 5)
                .A("y", T + 5)
                .A("width", W - 10)
                .A("height", h >= 7 ? h : 9)
                .A("stroke", fg);
            o.A("fill", fg).A("stroke-width", 5).A("id", "rechteck").Close();
        }
    }
    if (name == "logistik") {
        // The limits differ from those of fuehrung: a result below 6 becomes 8, so H 150 keeps its
        // 6 here. The bar is placed from below and ends 5 above the bottom margin.
        int64_t h = R(H / 25.0);
        if (h < 6) h = 8;
        o.E("rect").A("x", 5).A("y", H - B - h - 5).A("width", W - 10).A("height", h).A("stroke", fg);
        o.A("fill", fg).A("stroke-width", 5).A("id", "rechteck").Close();
    }
    if (name == "brandbekaempfung") {
        if (massnahme2025) {
            // These margins replace the symbol's own and must be read again before n and s are
            // worked out from them.
            offsetTop = 10, offsetBottom = 46, offsetX = 37;
            measures();
        }
        // The middle of the inner area plus 1, since T + (H - T - B) / 2 equals (H - B) / 2 + T /
        // 2. With H 100, T 10 and B 46 this is 27 + 5 + 1 = 33.
        const int64_t n = R((H - B) / 2.0) + R(T / 2.0) + 1;
        // The x where the two arms fork off towards the right-hand corners: 71 for W 100 and X 0.
        const int64_t s = R(0.7 * W) + 1 - X;
        line(X + 1, n, W - X, n, 6);
        line(s, n, W - X - 2, T + 2, 5);
        line(s, n, W - X - 2, H - B - 2, 5);
    }
    if (name == "wasserfoerderung") {
        // A water drop above a hose line
        offsetX = tz::Wrap32(R((W - 100) / 2.0));
        measures();
        auto gx = [&](int64_t u) { return X + u; };
        auto gy = [&](int64_t v) { return T + v; };
        o.E("path").Begin("d") << 'M' << gx(6) << ' ' << gy(84) << " C" << gx(30) << ' ' << gy(62) << ' '
                               << gx(58) << ' ' << gy(104) << ' ' << gx(94) << ' ' << gy(72);
        pathEnd("none", 4);
        // The large arc closes the drop underneath. Its chord is 30 and its radius 17, so the
        // centre lies 8 below the chord and the drop ends 63 below the top margin.
        o.E("path").Begin("d") << 'M' << gx(50) << ' ' << gy(10) << " L" << gx(35) << ' ' << gy(38)
                               << " A17 17 0 1 0 " << gx(65) << ' ' << gy(38) << " Z";
        pathEnd("none", 4);
    }
    if (name == "bergrettung") {
        if (FV2025) {
            // Built upwards from the bottom margin in fixed pixels: a triangle 40 high and,
            // standing on its tip, a diamond of 30, together 70. Black and white are fixed here
            // too, whatever the symbol's colours are.
            const int64_t c = R(W / 2.0), b = H - B;
            o.E("path").Begin("d") << 'M' << (c - 18) << ' ' << b << " L" << c << ' ' << (b - 40) << " L"
                                   << (c + 18) << ' ' << b << " Z";
            o.End().A("fill", "black").Close();
            o.E("path").Begin("d") << 'M' << c << ' ' << (b - 40) << " L" << (c - 15) << ' ' << (b - 55)
                                   << " L" << c << ' ' << (b - 70) << " L" << (c + 15) << ' ' << (b - 55)
                                   << " Z";
            o.End().A("stroke", "black").A("stroke-width", 4).A("fill", "white").Close();
        } else {
            // A mountain with its snow line
            const TGrid g = grid();
            for (double k : {-1.0, 1.0}) {
                o.E("path").Begin("d");
                MXY(g, 'M', 0.18 * k, 0.42) << ' ';
                MXY(g, 'C', 0.1 * k, 0.54) << ' ';
                MXY(g, 0, 0.05 * k, 0.54) << ' ';
                MXY(g, 0, 0, 0.45);
                pathEnd("none", 6);
            }
            gline(g, -0.46, 0.84, 0, 0.16, 6);
            gline(g, 0, 0.16, 0.46, 0.84, 6);
        }
    }
    if (name == "krad") {
        const int64_t k = R(W / 10.0);
        // Counts in tenths of the width, moved right by 1: W 100 gives 31, 41, 61 and 71 for the
        // curve. Its crest lies 9.75 below the top margin, about where the upright strokes begin.
        auto kn = [&](int64_t n) { return n * k + 1; };
        o.E("path").Begin("d") << 'M' << kn(3) << ' ' << (T + 36) << " C" << kn(4) << ' ' << (T + 1) << ' '
                               << kn(6) << ' ' << (T + 1) << ' ' << kn(7) << ' ' << (T + 36);
        o.End().A("stroke-width", 6).A("stroke", fg).A("fill", "none").Close();
        if (!FV2025) {
            line(R(W / 2.0) + 1, T + 7, R(W / 2.0) + 1, H - B - 4, 6);
            const int64_t y = R(I / 1.6) + T + 1;
            line(kn(4), y, kn(6), y, 6);
        } else {
            // Two uprights 12 apart take the place of the single upright with its crossbar; they
            // lie evenly around W / 2 + 1.
            line(R(W / 2.0) - 5, T + 10, R(W / 2.0) - 5, H - B - 4, 6);
            line(R(W / 2.0) + 7, T + 10, R(W / 2.0) + 7, H - B - 4, 6);
        }
    }
    if (name == "brand") {
        // Both branches only fill in the "d" attribute and must leave it open, because the shared
        // line after them ends it.
        o.E("path").Begin("d");
        if (t == "kreis") {
            // In a circle the flame scales with the width: W 120 gives a base of 20 and a height
            // of 30. In the other types the base is fixed at 25 and the height follows H - B.
            const int64_t k = R((H - B) / 2.0) + T;
            o << 'M' << R(W / 2.0 - W / 12.0) << ' ' << k << " L" << R(W / 2.0 + W / 12.0) << ' ' << k << " L"
              << R(W / 2.0 + W / 12.0) << ' ' << (R((H - B) / 2.0 - W / 4.0) + T) << " Z";
        } else {
            const int64_t j = R(0.75 * (H - B)) + T;
            o << 'M' << R(W / 2.0 - 15) << ' ' << j << " L" << R(W / 2.0 + 10) << ' ' << j << " L"
              << R(W / 2.0 + 10) << ' ' << (R(0.22 * (H - B)) + T) << " Z";
        }
        o.End().A("stroke", "#FA321E").A("fill", "white").A("stroke-width", 4).Close();
    }
    if (name == "tesi") {
        // Engineering and safety: an open-ended spanner
        const TGrid g = grid();
        gline(g, -0.3, 0.84, 0.06, 0.47, 5);
        // Holds control point and end point of the two jaws; both curves start where the handle
        // ends, at (0.06, 0.47).
        for (auto p : {std::array<double, 4>{-0.03, 0.22, 0.15, 0.13},
                       std::array<double, 4>{0.31, 0.56, 0.37, 0.33}}) {
            o.E("path").Begin("d");
            MXY(g, 'M', 0.06, 0.47) << ' ';
            MXY(g, 'Q', p[0], p[1]) << ' ';
            MXY(g, 0, p[2], p[3]);
            o.End()
                .A("stroke", fg)
                .A("fill", "none")
                .A("stroke-width", 5)
                .A("stroke-linejoin", "miter")
                .Close();
        }
    }
    if (name == "iuk") {
        const int64_t v = R(I / 5.0), e = R(W / 5.7);
        // The pairs after M carry no letter and count as line ends in SVG. The heights go through
        // 1, 3, 2 and 4 fifths of the inner area, which makes the flash: with T 10 and I 50 they
        // are 20, 40, 30 and 50.
        o.E("path").Begin("d") << 'M' << e << ' ' << (v + T) << ", " << R(W / 2.0) << ' ' << (3 * v + T)
                               << ", " << R(W / 2.0) << ' ' << (2 * v + T) << ", " << (W - e) << ' '
                               << (4 * v + T);
        // Without fill:none the renderer would fill the area between the points, as SVG fills a
        // path black by default.
        o.End().Begin("style") << "fill:none;stroke-width:7;stroke:" << fg << ';';
        o.End().A("stroke-linejoin", "miter").Close();
    }
    if (name == "rettunghoehe") {
        // Rescue from heights: a stretcher hanging from a tripod
        const TGrid g = grid();
        gline(g, 0, 0.14, 0, 0.5, 5);
        o.E("rect")
            .A("x", g.x(-0.2))
            .A("y", g.y(0.62))
            .A("width", g.d(0.4))
            .A("height", g.d(0.12))
            .A("stroke", fg);
        o.A("fill", "none").A("stroke-width", 5).Close();
        gline(g, 0, 0.5, -0.18, 0.62, 5);
        gline(g, 0, 0.5, 0.18, 0.62, 5);
        o.E("polyline").Begin("points");
        o.P(g.x(-0.44), g.y(0.88)) << ' ';
        o.P(g.x(0), g.y(0.12)) << ' ';
        o.P(g.x(0.44), g.y(0.88));
        o.End().A("stroke", fg).A("fill", "none").A("stroke-width", 5).Close();
    }
    // Depends on the type and not on the icon: from here on an aircraft symbol has these margins,
    // whatever it had before. With H 100 the inner area is the upper 55. The icons tested above
    // have already been drawn with the earlier margins.
    if (t == "luftfahrzeug") {
        offsetBottom = 45, offsetX = 9, offsetTop = 0;
        measures();
    }
    if (name == "rettung") rettungCross();
    if (name == "rettungna") {
        rettungCross();
        const int64_t y = R(0.75 * I) + T - 2;
        line(R(W / 2.0) - 13, y, R(W / 2.0) + 13, y, 4);
    }
    if (name == "rettungsdienst") {
        rettungCross();
        rettungsdienstBar();
    }
    if (name == "fzg_rettung") fzgRettungCross();
    if (name == "fzg_rettungna") {
        fzgRettungCross();
        const int64_t y = R(0.75 * I) + T - 2;
        // The right end is W minus the left one, so both sides stay equal after rounding too: W
        // 130 gives a bar from 50 to 80.
        line(R(W / 2.6), y, W - R(W / 2.6), y, 4);
    }
    if (name == "fzg_rettungsdienst") {
        fzgRettungCross();
        rettungsdienstBar();
    }
    if (name == "betreuung") {
        line(2, H - B, R(W / 2.0), T + 3, 4);
        line(R(W / 2.0), T + 3, W - 3, H - B, 4);
    }
    if (name == "fzg_betreuung") {
        // The same roof shape as betreuung, with its peak 20 lower and its feet 2 higher.
        line(2, H - B - 2, R(W / 2.0), T + 23, 4);
        line(R(W / 2.0), T + 23, W - 3, H - B - 2, 4);
    }
    if (name == "betreuungkreis") {
        // Here r is the x of the right foot, not a radius, and W - r is the left foot: W 103 gives
        // 89 and 14.
        const int64_t r = R(0.89 * (W - 3)), v = R(T + 0.75 * I);
        line(W - r, v, R(W / 2.0), T, 4);
        line(R(W / 2.0), T, r, v, 4);
    }
    if (name == "th") th(grid(), 5);
    // On a tank engine: small, left below the middle line, where the fire-fighting jet leaves room
    if (name == "th-tlf") th(grid(0.44, 0.3, 0.52), 3);
    if (name == "schlauchwagen") {
        // A hose laid in waves
        const TGrid g = grid();
        // Each wave starts where the last one ended, at u -0.45, -0.15 and 0.15. The control point
        // changes sides by turns, and the hose swings between v 0.36 and 0.64.
        for (int i = 0; i < 3; ++i) {
            const double u = -0.45 + 0.3 * i;
            o.E("path").Begin("d");
            MXY(g, 'M', u, 0.5) << ' ';
            MXY(g, 'Q', u + 0.15, i % 2 ? 0.78 : 0.22) << ' ';
            MXY(g, 0, u + 0.3, 0.5);
            pathEnd("none", 5);
        }
    }
    if (name == "ablage") {
        // Depot: two arrows setting down onto a base
        const TGrid g = grid();
        gline(g, -0.42, 0.74, 0.42, 0.74, 5);
        for (double u : {-0.2, 0.2}) {
            o.E("polygon").Begin("points");
            o.P(g.x(u - 0.09), g.y(0.36)) << ' ';
            o.P(g.x(u + 0.09), g.y(0.36)) << ' ';
            o.P(g.x(u), g.y(0.58));
            o.End().A("stroke", fg).A("stroke-width", 5).A("fill", fg).Close();
        }
    }
    if (name == "sammelplatz") {
        // Assembly point: three ways meeting in one point
        const TGrid g = grid();
        gline(g, -0.42, 0.22, 0, 0.74, 5);
        gline(g, 0, 0.16, 0, 0.74, 5);
        gline(g, 0.42, 0.22, 0, 0.74, 5);
    }
    if (name == "krankenhaus") {
        const int64_t y1 = R(I / 3.0) + T, y2 = R(2.0 * I / 3.0) + T;
        line(R(W / 4.0) + 1, y1, R(W / 4.0) + 1, y2, 5);
        line(W - R(W / 4.0) - 1, y1, W - R(W / 4.0) - 1, y2, 5);
    }
    if (name == "unterkunft") unterkunft(grid());
    if (name == "unterkunft_small") unterkunft(grid(0.6, 0.5, 0.2));
    if (name == "sammelstelle") {
        // Collecting point: a flag planted in the middle of a place
        const TGrid g = grid();
        gline(g, 0, 0.56, 0, 0.12, 5);
        o.E("polygon").Begin("points");
        o.P(g.x(0), g.y(0.12)) << ' ';
        o.P(g.x(0.26), g.y(0.2)) << ' ';
        o.P(g.x(0), g.y(0.28));
        o.End().A("stroke", fg).A("stroke-width", 5).A("fill", fg).Close();
        o.E("circle").A("cx", g.x(0)).A("cy", g.y(0.56)).A("r", g.d(0.3)).A("stroke", fg).A("fill", "none");
        o.A("stroke-width", 5).Close();
    }
    if (name == "verpflegung") verpflegung(grid(), 0.44, 0.3, 0.32, 0.16);
    if (name == "verpflegung_alleinstehend") verpflegung(grid(), 0.38, 0.38, 0.4, 0.2);
    if (name == "verpflegung_stelle") {
        const TGrid g = grid();
        o.E("path").Begin("d");
        // The arc runs from right to left here, the other way round than in verpflegung, so the
        // sweep flag must be 1 for the bowl to hang below the rim.
        MXY(g, 'M', -0.26, 0.36) << ' ';
        MXY(g, 'L', 0.26, 0.36) << " A" << g.d(0.28) << ' ' << g.d(0.28) << " 0 1 1 " << g.x(-0.26) << ' '
                                << g.y(0.36) << " Z";
        o.End().A("stroke", fg).A("fill", "none").A("stroke-width", 4).A("stroke-linejoin", "arcs").Close();
    }
    if (name == "tauchen" || name == "wasserrettung" || name == "wasserrettung_luft") {
        // Into the water: an arrow going down into two lines of waves
        const TGrid g = grid();
        // One stroke draws the whole arrow: down to the tip, out to the left barb, back to the tip
        // and out to the right, which is why the tip appears twice.
        o.E("polyline").Begin("points");
        o.P(g.x(0), g.y(0.12)) << ' ';
        o.P(g.x(0), g.y(0.5)) << ' ';
        o.P(g.x(-0.1), g.y(0.38)) << ' ';
        o.P(g.x(0), g.y(0.5)) << ' ';
        o.P(g.x(0.1), g.y(0.38));
        o.End().A("stroke", fg).A("stroke-width", 5).A("fill", "none").Close();
        for (double v : {0.64, 0.8})
            for (int i = 0; i < 3; ++i) {
                const double u = -0.36 + 0.24 * i;
                o.E("path").Begin("d");
                MXY(g, 'M', u, v) << ' ';
                MXY(g, 'Q', u + 0.12, v - 0.1) << ' ';
                MXY(g, 0, u + 0.24, v);
                pathEnd("none", 5);
            }
        // Adds a rotor of two triangles that meet at (0, 0.12), the upper end of the arrow.
        if (name == "wasserrettung_luft")
            for (double k : {-1.0, 1.0}) {
                o.E("path").Begin("d");
                MXY(g, 'M', 0.4 * k, 0.07) << ' ';
                MXY(g, 'L', 0, 0.12) << ' ';
                MXY(g, 'L', 0.4 * k, 0.17) << " Z";
                o.End().A("stroke", fg).A("fill", fg).A("stroke-width", 2).Close();
            }
    }
    if (name == "leiter_korb") {
        // Aerial ladder with its basket
        const TGrid g = grid();
        // The ladder ends at v 0.32, exactly the lower edge of the basket (0.14 + 0.18).
        gline(g, -0.4, 0.84, 0.14, 0.32, 5);
        o.E("rect")
            .A("x", g.x(0.1))
            .A("y", g.y(0.14))
            .A("width", g.d(0.26))
            .A("height", g.d(0.18))
            .A("stroke", fg);
        o.A("fill", "none").A("stroke-width", 5).Close();
    }
    if (name == "heben") {
        // Lifting: a hook on a rope below a beam
        const TGrid g = grid();
        gline(g, -0.3, 0.16, 0.3, 0.16, 5);
        gline(g, 0.1, 0.16, 0.1, 0.52, 5);
        // The hook is half an ellipse: its width of 20 is twice the radius 10, so the two numbers
        // must change together. These are pixels and do not scale with the grid.
        o.E("path").Begin("d") << 'M' << g.x(0.1) << ' ' << g.y(0.52) << " A10 15 0 0 1 " << (g.x(0.1) - 20)
                               << ' ' << g.y(0.52);
        pathEnd("none", 5);
    }
    if (name == "bergen") {
        // Recovering: upwards out of a pit
        const TGrid g = grid();
        const int64_t c = g.x(0), y = g.y(0.5);
        line(c - 22, g.y(0.4), c, g.y(0.14), 5);
        line(c, g.y(0.14), c + 22, g.y(0.4), 5);
        // Again half an ellipse in fixed pixels: 30 wide for the radius 15, and 20 deep.
        o.E("path").Begin("d") << 'M' << (c - 15) << ' ' << y << " A15 20 0 0 0 " << (c + 15) << ' ' << y;
        pathEnd("none", 5);
    }
    if (name == "raeumen") {
        // Clearing: a shovel
        TGrid g = grid();
        // Shifts the finished grid and not the margins, so the shovel moves up by 15 at unchanged
        // size.
        if (massnahme2025) g.y0 -= 15;
        gline(g, 0.32, 0.14, -0.02, 0.52, 5);
        o.E("path").Begin("d");
        MXY(g, 'M', -0.12, 0.43) << ' ';
        MXY(g, 'L', 0.08, 0.6) << ' ';
        MXY(g, 'L', -0.1, 0.84) << ' ';
        MXY(g, 'L', -0.3, 0.66) << " Z";
        pathEnd("none", 5);
    }
    if (name == "suchhunde") {
        // Search dogs: a dog seen from the side, its legs first
        const TGrid g = grid();
        gline(g, 0.13, 0.6, 0.13, 0.84, 5);
        gline(g, -0.23, 0.6, -0.23, 0.84, 5);
        // The outline starts at the tip of the tail and ends at the second point, the root of the
        // tail. It is not closed with Z, so the tail stays a single stroke.
        static constexpr double kDog[][2] = {{-0.38, 0.28}, {-0.28, 0.44}, {0.14, 0.44}, {0.2, 0.26},
                                             {0.27, 0.3},   {0.42, 0.36},  {0.38, 0.44}, {0.23, 0.46},
                                             {0.18, 0.6},   {-0.28, 0.6},  {-0.28, 0.44}};
        o.E("path").Begin("d");
        char cmd = 'M';
        for (const auto& p : kDog) {
            if (cmd == 'L') o << ' ';
            MXY(g, cmd, p[0], p[1]);
            cmd = 'L';
        }
        o.End().A("stroke", fg).A("fill", "none").A("stroke-width", 5).A("stroke-linejoin", "miter").Close();
    }
    if (name == "entschaerfen") entschaerfen(grid(), 5, 5);
    if (name == "entschaerfen_small") entschaerfen(grid(0.6, 0.5, 0.2), 4, 3);
    if (name == "sprengen") {
        // Blasting: a burst of eight rays, long and short by turns, with curved flanks
        const TGrid g = grid();
        static constexpr double k = 0.7071067811865476;
        static constexpr double kDir[8][2] = {{0, -1}, {k, -k}, {1, 0},  {k, k},
                                              {0, 1},  {-k, k}, {-1, 0}, {-k, -k}};
        // the point between two rays, at 22.5 degrees
        static constexpr double c1 = 0.9238795325112867, s1 = 0.3826834323650898;
        static constexpr double kMid[8][2] = {{s1, -c1}, {c1, -s1}, {c1, s1},   {s1, c1},
                                              {-s1, c1}, {-c1, s1}, {-c1, -s1}, {-s1, -c1}};
        o.E("path").Begin("d");
        // Goes clockwise from the top. Each pass writes the tip of a ray and then the notch after
        // it, at distance 0.2 from the centre. Even rays reach 0.44 and have flat flanks, odd ones
        // 0.3 with tighter flanks. The arc radii are pixels and do not grow with the symbol.
        for (int i = 0; i < 8; ++i) {
            const double r = i % 2 ? 0.3 : 0.44;
            const int radius = i % 2 ? 15 : 50;
            const int64_t x = g.x(r * kDir[i][0]), y = g.y(0.5 + r * kDir[i][1]);
            if (i == 0)
                o << 'M' << x << ' ' << y;
            else
                o << " A" << radius << ' ' << radius << " 0 0 0 " << x << ' ' << y;
            o << " A" << radius << ' ' << radius << " 0 0 0 " << g.x(0.2 * kMid[i][0]) << ' '
              << g.y(0.5 + 0.2 * kMid[i][1]);
        }
        // Leads from the last notch back to the first tip, whose v is 0.5 - 0.44 = 0.06; it must
        // change together with the long ray.
        o << " A50 50 0 0 0 " << g.x(0) << ' ' << g.y(0.06) << " Z";
        o.End().Begin("style") << "fill:" << fg << ";stroke-width:1;stroke:" << fg;
        o.End().Close();
    }
    if (name == "transport") {
        // An existing top margin grows by 10, which shrinks the wheel and moves it down by 5: with
        // H 100 and both margins 10, the centre goes from 50 to 55. Without a top margin nothing
        // changes.
        if (T > 0) {
            offsetTop = tz::Wrap32(int64_t(offsetTop) + 10);
            measures();
        }
        // The extra 2 in d brings the spokes out to the rim: I 100 gives d 23, so a spoke reaches
        // about 32.5 from the centre at a radius of 33.
        const int64_t c = R(W / 2.0), m = R(I / 2.0) + T, r = R(0.33 * I), d = R(0.21 * I) + 2;
        o.E("circle")
            .A("cx", c)
            .A("cy", m)
            .A("r", r)
            .A("stroke", fg)
            .A("fill", "none")
            .A("stroke-width", 5)
            .Close();
        line(c - d, m - d, c + d, R(0.71 * I) + T + 2, 5);
        line(c - d, m + d, c + d, m - d, 5);
    }
    // Replaces any side margin set above, for whatever icon was named. Of the figures below,
    // drehfluegler is the one that reads X; otherwise the value matters for what is drawn after
    // this method.
    if (massnahme2025) {
        offsetX = 8;
        measures();
    }
    if (name == "gabc") gabc(false, false, 4);
    if (name == "messen") gabc(true, false, 4);
    if (name == "dekon") gabc(false, true, 4);
    if (name == "gabc-fzg") gabc(false, false, 5);
    if (name == "messen-fzg") gabc(true, false, 5);
    if (name == "stelle_oben") stelleCap(6, true);
    if (name == "stelledach_oben") stelleCap(7, true);
    if (name == "stelle_unten") stelleCap(6, false);
    if (name == "stelledach_unten") stelleCap(7, false);
    if (name == "bereitstellung") {
        // Fixed coordinates: neither the size of the symbol nor its margins move or scale this
        // figure.
        o.E("path").A("d", "M20 30C40 44 60 44 80 30L80 70 20 70Z").A("stroke", fg).A("fill", "none");
        o.A("stroke-width", 4).A("stroke-linejoin", "miter").Close();
    }
    if (name == "hubschrauber") {
        HubschrauberLines(o, W, H, H - 20, fg, bg);
    }
    if (name == "leiten") {
        // With a bottom margin the flag moves up by 10. The top margin can become negative here: H
        // 100 and T 0 then place h at 40.
        if (B > 0) {
            offsetTop = tz::Wrap32(int64_t(offsetTop) - 10);
            measures();
        }
        const int64_t c = R(W / 2.0), h = R(H / 2.0) + T;
        o.E("rect").A("x", c - 22).A("y", h - 24).A("stroke-width", 4).A("stroke", fg).A("fill", bg);
        o.A("width", 44).A("height", 26).Close();
        // The staff runs along the left edge of the cloth, from 2 below its top to 24 below h.
        o.E("path").Begin("d") << 'M' << (c - 22) << ' ' << (h - 22) << " L" << (c - 22) << ' ' << (h + 24);
        o.End().A("stroke-width", 6).A("stroke", fg).Close();
    }
    if (name == "erkundung") {
        o.E("path").Begin("d") << "M2 " << (H - B - 2) << " L" << (W - 2) << ' ' << (T + B + 2);
        o.End().A("stroke-width", 5).A("stroke", fg).Close();
    }
    if (name == "drohne") {
        // Taking the bottom margin off the top one puts the centre at H / 2 + T - B: equal margins
        // cancel out, and a larger bottom margin lifts the drone. With H 100, T 0 and B 20 it sits
        // at 30.
        offsetTop = tz::Wrap32(int64_t(offsetTop) - offsetBottom);
        measures();
        const int64_t c = R(W / 2.0), m = R(H / 2.0) + T;
        DrohnePolygon(o, c, m, fg);
    }
    if (name == "drehfluegler") {
        if (t == "luftfahrzeug") {
            // Replaces the margins set for this type above, so the rotor lies in the area below 55
            // instead of the upper one.
            offsetTop = 55, offsetBottom = 0;
        } else if (t == "kreis") {
            offsetX = 12;
        }
        measures();
        const int64_t m = R(I / 2.0) + T;
        // Two triangles meet in the middle of the width, and X draws their outer ends inwards: W
        // 100 and X 12 give 22 and 78.
        o.E("polygon").Begin("points");
        o.P(R(0.1 * W) + X, m + 10) << ' ';
        o.P(R(0.5 * W), m) << ' ';
        o.P(R(0.1 * W) + X, m - 10);
        o.End().A("fill", fg).A("stroke-width", 2).A("stroke", fg).Close();
        o.E("polygon").Begin("points");
        o.P(R(0.9 * W) - X, m + 10) << ' ';
        o.P(R(0.5 * W), m) << ' ';
        o.P(R(0.9 * W) - X, m - 10);
        o.End().A("fill", fg).A("stroke-width", 2).A("stroke", fg).Close();
    }
    if (name == "flaechenfluegler") {
        if (t == "luftfahrzeug") {
            offsetTop = 55, offsetBottom = 0;
            measures();
        }
        // The two arc flags are written without a separator before the x, so 0025 reads as 0, 0
        // and 25. A radius of 1 is too small for the 20 between the ends; SVG then enlarges it to
        // 10, which gives a half circle bulging outwards. The x values are fixed and do not follow
        // W.
        o.E("path").Begin("d") << "M 25 " << (T + 10) << " A1 1 0 0025 " << (T + 30) << " L50 " << (T + 20)
                               << " Z";
        o.End().A("fill", fg).A("stroke-width", 2).A("stroke", fg).Close();
        o.E("path").Begin("d") << "M 75 " << (T + 30) << " A1 1 0 0075 " << (T + 10) << " L50 " << (T + 20)
                               << " Z";
        o.End().A("fill", fg).A("stroke-width", 2).A("stroke", fg).Close();
    }
    if (name == "winde") {
        o.E("path").A("d", "M70 49 76 43 70 37 64 43ZM70 36 70 13 76 22M70 13 64 22").A("stroke-width", 3);
        o.A("stroke", fg).A("fill", "none").Close();
    }
    if (name == "sicherheit") {
        if (t == "fahrzeug") {
            // Done before the grid is taken, so the shield starts 6 lower and also becomes
            // smaller, while the lower end of its area stays where it was.
            offsetTop = tz::Wrap32(int64_t(offsetTop) + 6);
            measures();
        }
        // Security: a shield
        const TGrid g = grid();
        // The right and left halves mirror each other around u 0, so a changed point needs its
        // counterpart changed too. The fill with bgcolor covers whatever was drawn beneath the
        // shield before.
        o.E("path").Begin("d");
        MXY(g, 'M', -0.28, 0.2) << ' ';
        MXY(g, 'C', -0.12, 0.22) << ' ';
        MXY(g, 0, -0.04, 0.16) << ' ';
        MXY(g, 0, 0, 0.1) << ' ';
        MXY(g, 'C', 0.04, 0.16) << ' ';
        MXY(g, 0, 0.12, 0.22) << ' ';
        MXY(g, 0, 0.28, 0.2) << ' ';
        MXY(g, 'L', 0.28, 0.5) << ' ';
        MXY(g, 'C', 0.28, 0.7) << ' ';
        MXY(g, 0, 0.12, 0.82) << ' ';
        MXY(g, 0, 0, 0.9) << ' ';
        MXY(g, 'C', -0.12, 0.82) << ' ';
        MXY(g, 0, -0.28, 0.7) << ' ';
        MXY(g, 0, -0.28, 0.5) << " Z";
        o.End().A("stroke", fg).A("fill", bg).A("stroke-width", 4).Close();
    }
}

} // namespace vyx
