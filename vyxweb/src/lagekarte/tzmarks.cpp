// The mobility, unit-size and damage marks of a symbol.

#include "lagekarte/tzgenerator.h"
#include "lagekarte/tzsvg.h"

namespace vyx {

using tz::R;
using tz::TSvgOut;

namespace {

// Coordinates are whole SVG user units with y growing downwards. The stroke string goes out as
// given, so "none" is a valid argument and yields an element that paints nothing.
void Line(TSvgOut& o, int64_t x1, int64_t y1, int64_t x2, int64_t y2, std::string_view stroke, int64_t sw) {
    o.E("line")
        .A("x1", x1)
        .A("y1", y1)
        .A("x2", x2)
        .A("y2", y2)
        .A("stroke", stroke)
        .A("stroke-width", sw)
        .Close();
}

// Exact, case-sensitive byte comparison. Values with umlauts match only if the caller's text has
// the same encoding as these literals.
bool Is(std::string_view v, std::initializer_list<std::string_view> values) {
    for (auto x : values)
        if (v == x) return true;
    return false;
}

} // namespace

// The wheel cases add up: "land" gets two wheels, "gelände" adds a middle one, and "schiene" adds
// two inner ones. An unknown or empty value draws nothing.
void TVyxTaktZeichen::drawFztyp(std::string_view v) {
    TSvgOut o(svg);
    const int64_t W = width, H = height;
    // Radius 9 plus half of the 5-wide stroke gives an outer radius of 11.5, so a wheel's lowest
    // point is H - 2.5 and stays inside the symbol.
    auto wheel = [&](int64_t cx) {
        o.E("circle").A("cx", cx).A("cy", H - 14).A("r", 9).A("stroke", "#000001").A("stroke-width", 5);
        o.A("fill", "white").Close();
    };
    if (Is(v, {"land", "gelände", "schiene"})) {
        wheel(23);
        wheel(W - 23);
    }
    if (v == "gelände") wheel(R(W / 2.0));
    if (v == "schiene") {
        // Centres at 23 and 50 are 27 apart, which leaves a gap of 4 between outer edges. The
        // insets are fixed, so the inner wheels keep clear of one another only while W - 100 is at
        // least 23.
        wheel(50);
        wheel(W - 50);
    }
    if (v == "kette") {
        o.E("rect").A("x", 10).A("y", H - 25).A("width", W - 20).A("height", 19).A("stroke", "#000001");
        o.A("stroke-width", 3).A("fill", "white").Close();
    }
}

// Marks hang from the top edge around the centre column c and do not depend on the symbol's
// height. An unknown value draws nothing.
void TVyxTaktZeichen::drawEinheitstyp(std::string_view v) {
    TSvgOut o(svg);
    const int64_t c = R(width / 2.0);
    // The outer radius is 11.5 (10 plus half the stroke), so a dot at cy 12 starts at y 0.5. That
    // is also why "staffel" uses 12 and 35: the 23 between them makes the two dots just touch.
    auto dot = [&](int64_t x, int64_t cy) {
        o.E("circle").A("cx", x).A("cy", cy).A("r", 10).A("stroke", "#000001").A("stroke-width", 3);
        o.A("fill", "#000001").Close();
    };
    // x is the left edge, not the centre. A 6-wide bar is centred by passing c - 3, and the three
    // bars of "verband3" cover c - 12 to c + 12 with gaps of 3.
    auto bar = [&](int64_t x) {
        o.E("rect")
            .A("x", x)
            .A("y", 1)
            .A("stroke-width", 0)
            .A("fill", "#000001")
            .A("width", 6)
            .A("height", 20);
        o.Close();
    };
    if (v == "trupp") {
        dot(c, 12);
    } else if (v == "gruppe") {
        dot(c - 20, 12);
        dot(c + 20, 12);
    } else if (v == "zug") {
        dot(c, 12);
        dot(c - 40, 12);
        dot(c + 40, 12);
    } else if (v == "staffel") {
        dot(c, 12);
        dot(c, 35);
    } else if (v == "verband1") {
        bar(c - 3);
    } else if (v == "verband2") {
        bar(c - 5);
        bar(c + 5);
    } else if (v == "verband3") {
        bar(c - 12);
        bar(c - 3);
        bar(c + 6);
    }
}

// Most blocks are separate ifs rather than one chain, because a stronger state reuses the strokes
// of the weaker one and adds its own. Later elements paint over earlier ones, so block order
// matters where shapes overlap. Several marks use fixed coordinates laid out for a 100-unit square
// and do not scale with W and H.
void TVyxTaktZeichen::drawSchaden(std::string_view v) {
    TSvgOut o(svg);
    const int64_t W = width, H = height, T = offsetTop, B = offsetBottom;
    const int64_t I = H - T - B;
    const std::string& fg = fgcolor;
    const std::string& bg = bgcolor;

    if (Is(v, {"teilblockiert", "blockiert"})) {
        Line(o, 5, 0, 5, H, fg, 6);
        Line(o, 20, 0, 20, H, fg, 6);
    }
    // Adds to the two bars above, giving four at a spacing of 15.
    if (v == "blockiert") {
        Line(o, 35, 0, 35, H, fg, 6);
        Line(o, 50, 0, 50, H, fg, 6);
    }
    if (v == "gesperrt") {
        o.E("path").A("d", "M 28 1 L 28 100 M 28 50 L 4 30 M 28 50 L 53 30 M 28 50 L 53 70 M 28 50 L 4 70");
        o.A("fill", "none").A("stroke", fg).A("stroke-width", 6).Close();
    }
    if (v == "einbahnstrasse") {
        o.E("path").A("d", "M 3 0 L 3 100 M 15 10 L 15 90 M 14 10 L 25 24").A("fill", "none").A("stroke", fg);
        o.A("stroke-width", 6).Close();
    }
    if (v == "angeschlagen") {
        Line(o, 2, 2, W - 2, H - T - 2, fg, 6);
        Line(o, 2, H - T - 2, W - 2, 2, fg, 6);
    }
    // Draws two parallel falling lines and two parallel rising ones, leaving the corners free. q
    // is the inset along the sides, k the inset along the top and bottom. With W = H = 100 and q =
    // k = 25, the falling pair runs (25,2) to (98,75) and (2,25) to (75,98).
    auto zerstoert = [&](int64_t q, int64_t k) {
        Line(o, k, 2, W - 2, H - q, fg, 6);
        Line(o, 2, q, W - k, H - 2, fg, 6);
        Line(o, k, H - 2, W - 2, q, fg, 6);
        Line(o, 2, H - q, W - k, 2, fg, 6);
    };
    if (v == "teilzerstört") zerstoert(R(0.25 * H), 25);
    if (v == "zerstört") {
        // The larger insets push the pairs apart and make room for the two full diagonals that
        // follow, so three lines run each way.
        zerstoert(R(0.35 * H), 35);
        Line(o, 17, 17, W - 17, H - 17, fg, 6);
        Line(o, 17, H - 17, W - 17, 17, fg, 6);
    }
    // A right-angled triangle with its upright side at x2 and its tip at y 0. The calls below
    // accumulate to one, two or three flames; the third reaches x 111, so it needs a wider symbol
    // than the others.
    auto flame = [&](int64_t x1, int64_t x2) {
        o.E("path").Begin("d") << 'M' << x1 << ' ' << (H - 4) << " L" << x2 << ' ' << (H - 4) << " L" << x2
                               << " 0 Z";
        o.End().A("stroke", "red").A("fill", "white").A("stroke-width", 6).Close();
    };
    if (Is(v, {"entstehungsbrand", "fortentwickelterbrand", "vollbrand"})) flame(3, 37);
    if (Is(v, {"fortentwickelterbrand", "vollbrand"})) flame(40, 74);
    if (v == "vollbrand") flame(78, 111);
    if (v == "elektro") {
        const int64_t c = R(W / 2.0), s = T + 15;
        // Depth of the bolt's lower end, measured from s. With I = 126 the bolt drops to 28,
        // climbs back 9 to 19, then drops another 28 to 47, which is dv.
        const double dv = 2.0 * I / 4.5 - I / 14.0;
        // Tilts the base of the arrowhead. The same 0.273 shifts its tip sideways, which keeps the
        // tip at right angles to the base and close to the direction of the last leg (4.5/16,
        // about 0.281). Change both together.
        const double h = 0.273 * I / 32.0;
        o.E("path").Begin("d") << 'M';
        o.XY(c, s) << " L";
        o.XY(R(W / 2.0 - I / 16.0), R(I / 4.5) + s) << " L";
        o.XY(R(W / 2.0 + I / 16.0), R(I / 4.5 - I / 14.0) + s) << " L";
        o.XY(c, R(dv) + s);
        o.End().A("stroke", fg).A("fill", bg).A("stroke-width", 5).Close();
        o.E("polygon").Begin("points");
        o.P(R(W / 2.0 - I / 32.0), R(dv - h) + s) << ' ';
        o.P(R(W / 2.0 + I / 32.0), R(dv + h) + s) << ' ';
        o.P(R(W / 2.0 - 0.273 * I / 16.0), R(dv + I / 16.0) + s);
        o.End().A("stroke-width", 5).A("stroke", fg).A("fill", fg).A("stroke-linejoin", "miter").Close();
    }
    if (v == "wasser") {
        const int64_t x0 = R(0.33 * W), x1 = R(0.44 * W), x2 = R(0.55 * W), x3 = R(0.66 * W);
        // Two copies of one S-curve, the second lower by 0.12 of I. The first control point lies
        // below the ends and the second above, which makes the wave dip and then rise.
        for (double f : {0.03, 0.15}) {
            const int64_t e = R(f * I);
            o.E("path").Begin("d") << 'M' << x0 << ' ' << (R(0.2 * I) + T + e) << " C" << x1 << ' '
                                   << (R(0.4 * I) + T + e) << ' ' << x2 << ' ' << (T + e) << ' ' << x3 << ' '
                                   << (R(0.25 * I) + T + e);
            o.End().Begin("style") << "fill:none;stroke-width:5;stroke:" << fg << ';';
            o.End().Close();
        }
    }
    if (v == "gebiet_ueberschwemmt") {
        // Both ends share the height y, so neighbouring arcs meet. A quadratic curve reaches half
        // way to its control point: with I = 100, T = 10, g = 0.25 and gc = 0.15, the ends are at
        // 35, the control point at 25 and the crest at 30.
        auto arc = [&](double f1, double f2, double fc, double gc, double g) {
            const int64_t y = R(g * I) + T;
            o.E("path").Begin("d") << 'M' << R(f1 * W) << ' ' << y << " Q" << R(fc * W) << ' '
                                   << (R(gc * I) + T) << ' ' << R(f2 * W) << ' ' << y;
            o.End().A("stroke-width", 5).A("stroke", fg).A("fill", "none").Close();
        };
        // Centre of each wave as fractions of W and I, in a diamond. A wave spans k - 0.15 to k +
        // 0.15 as crest, trough, crest.
        static constexpr double kWaves[4][2] = {{0.5, 0.25}, {0.5, 0.75}, {0.25, 0.5}, {0.75, 0.5}};
        for (const auto& w : kWaves) {
            const double k = w[0], g = w[1];
            arc(k + 0.05, k + 0.15, k + 0.1, g - 0.1, g);
            arc(k - 0.05, k + 0.05, k, g + 0.1, g);
            arc(k - 0.05, k - 0.15, k - 0.1, g - 0.1, g);
        }
    }
    if (Is(v, {"tierverletzt", "tiertot"})) {
        o.E("path").Begin("d") << "M0 20 L15 20 L50 " << H << " L85 20 L100 20";
        o.End().A("stroke", fg).A("stroke-width", 4).A("fill", "none").Close();
        Line(o, 50, 5, 50, 65, fg, 5);
    }
    if (v == "tiertot") Line(o, 40, 20, 60, 20, fg, 5);
    if (Is(v, {"ptransport", "ptransportiert"})) {
        const bool done = v == "ptransportiert";
        const int64_t a = done ? 85 : 88;
        Line(o, 5, H - 10, 93, H - 10, fg, 4);
        o.E("polygon").Begin("points");
        o.P(93, H - 10) << ' ';
        o.P(a, H - 15) << ' ';
        o.P(a, H - 5);
        o.End().A("stroke-width", 4).A("stroke", fg).A("fill", fg).Close();
        // While transport is pending the end bar is still written, but with stroke "none" it stays
        // invisible.
        if (done)
            Line(o, 96, H - 20, 96, H, fg, 5);
        else
            Line(o, 96, H - 20, 96, H, "none", 6);
    }
    if (Is(v, {"personverletzt", "persontot"})) Line(o, 50, 8, 50, 92, fg, 4);
    if (v == "persontot") Line(o, 25, 30, 75, 30, fg, 4);
    if (Is(v, {"personverschüttet", "personverschüttet_verletzt"})) Line(o, 2, 2, 98, 2, fg, 4);
    if (v == "personverschüttet_verletzt") Line(o, 50, 5, 50, 95, fg, 4);
    if (v == "persongerettet") Line(o, 2, 98, 98, 98, fg, 4);
    if (v == "personvermisst") {
        Line(o, 2, 41, 41, 2, fg, 5);
        Line(o, 59, 98, 98, 59, fg, 5);
    }
    if (v == "personfuehrung") {
        // 25 above the middle of the area below T. The triangle points up only while m is greater
        // than T + 3, so H - T must exceed about 56. "personfachberater" repeats this formula, so
        // both marks sit at the same height.
        const int64_t m = R((H - T) / 2.0) + T - 25;
        o.E("path").Begin("d") << 'M' << R(W / 2.0) << ' ' << (T + 3) << " L" << (W - 25) << ' ' << m
                               << " L25 " << m;
        o.End().A("fill", fg).A("stroke-width", 0).Close();
    }
    if (v == "personfachberater") {
        const int64_t m = R((H - T) / 2.0) + T - 25;
        Line(o, 27, m, W - 27, m, fg, 5);
    }
    // The order must match the indexes chosen below. Adjacent literals join without a space, and
    // some breaks fall inside a number ("1." and "417" form 1.417). A lost comma would merge two
    // entries and leave index 2 past the end.
    static const char* kTendenz[] = {
        "M13.672,76.034l50.537-50.537-7.516-7.516,20.044-4.009-4.009,20.044-7.517-7.517L14.674,77.036l-1.002-"
        "1.002ZM85.749,4.96v80.788H4.96V4.96h80.789ZM84.331,6.377H6.377v77.954h77.954V6.377Z",
        "M4.96,4.96v80.788h80.789V4.96H4.96ZM84.331,84.331H6.377V6.377h77.954v77.954ZM59.528,46.063H14.173v-"
        "1."
        "417h45.354v-10.63l17.008,11.339-17.008,11.339v-10.63Z",
        "M4.96,4.96v80.788h80.789V4.96H4.96ZM84.331,84.331H6.377V6.377h77.954v77.954ZM64.21,65.212L13.672,14."
        "674l1.002-1.002,50.537,50.537,7.517-7.516,4.009,20.044-20.044-4.009,7.517-7.517Z"};
    int tendenz = v == "tendenz_steigend"         ? 0
                  : v == "tendenz_gleichbleibend" ? 1
                  : v == "tendenz_fallend"        ? 2
                                                  : -1;
    if (tendenz >= 0) {
        // White backing, written first so the arrow and frame paint over it. Its edges lie midway
        // through the frame's thickness: 5.669 is between 4.96 and 6.377.
        o.E("rect")
            .A("x", "5.669")
            .A("y", "5.669")
            .A("width", "79.371")
            .A("height", "79.371")
            .A("fill", "#fff");
        o.Close();
        o.E("path").A("d", kTendenz[tendenz]).A("stroke", "black").A("stroke-width", 2).Close();
    }

    // Forest and vegetation fires: a pair of flames and a line
    auto firePair = [&](int64_t a, int64_t b, int64_t c, int64_t d, int64_t top, int64_t bottom) {
        o.E("path").Begin("d") << 'M' << a << ' ' << top << " L" << b << ' ' << bottom << " L" << a << ' '
                               << bottom << " Z M" << c << ' ' << bottom << " L" << d << ' ' << top << " L"
                               << d << ' ' << bottom << " Z";
        o.End().A("stroke", "#FA321E").A("stroke-width", 3).A("fill", "white").Close();
    };
    // writeD runs while the d attribute is open, so it may stream path data but must not start an
    // element or attribute.
    auto blackPath = [&](auto&& writeD) {
        o.E("path").Begin("d");
        writeD();
        o.End().A("stroke", "#000001").A("stroke-width", 3).A("fill", "none").Close();
    };
    if (v == "bodenfeuer") {
        firePair(56, 42, 58, 72, T + 14, T + 44);
        blackPath([&] { o << "M 34 " << (T + 50) << " L 84 " << (T + 50); });
    } else if (v == "moorbrand") {
        firePair(56, 42, 58, 72, T + 27, T + 57);
        blackPath([&] { o << "M 40 " << (T + 18) << " L 80 " << (T + 18); });
    } else if (v == "wipfelfeuer") {
        firePair(52, 40, 54, 66, T + 6, T + 32);
        blackPath([&] { o << "M 73 " << (T + 10) << " L 73 " << (T + 60); });
    } else if (v == "brand_bergauf") {
        firePair(52, 40, 54, 66, T + 6, T + 32);
        blackPath([&] {
            // The path runs up the shaft to the tip at (83, T + 31), draws one barb, returns to
            // the tip and draws the other, so a single path is enough. "brand_bergab" does the
            // same from the opposite end.
            o << "M 56 " << (T + 58) << " L 83 " << (T + 31) << " L 83 " << (T + 42) << " L 83 " << (T + 31)
              << " L 72 " << (T + 31);
        });
    } else if (v == "brand_bergab") {
        firePair(52, 40, 54, 66, T + 6, T + 32);
        blackPath([&] {
            o << "M 83 " << (T + 31) << " L 56 " << (T + 58) << " L 56 " << (T + 47) << " L 56 " << (T + 58)
              << " L 67 " << (T + 58);
        });
    } else if (v == "spotfeuer") {
        // The circle comes first so its white fill does not hide the flame. Its radius scales with
        // H while the flame is fixed: the farthest corner is about 12.5 from the centre, inside
        // the radius of 20 at H = 100 but outside it at H = 50.
        const int64_t c = R(W / 2.0), m = R(H / 2.0) + T;
        o.E("circle")
            .A("cx", c)
            .A("cy", m - 10)
            .A("r", R(H / 5.0))
            .A("stroke", "#FA321E")
            .A("stroke-width", 3);
        o.A("fill", "white").Close();
        o.E("path").Begin("d") << 'M' << (c - 7) << ' ' << m << " L" << (c + 6) << ' ' << m << " L" << (c + 6)
                               << ' ' << (m - 21) << " Z";
        o.End().A("stroke", "#FA321E").A("stroke-width", 3).A("fill", "white").Close();
    }
}

} // namespace vyx
