#pragma once
// Drawing PDF pages with cairo and pango: a PDF document written into memory, a pango context whose
// metrics match the PDF surface (no hinting), and text in a named font family. Lengths are canvas
// units of 1/96 inch unless a name says points.

#include <string>

// NOLINTBEGIN(bugprone-reserved-identifier): cairo's and Pango's names, declared to keep their headers out
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
// NOLINTEND(bugprone-reserved-identifier)

namespace vyx {

constexpr double kA4WidthPt = 595.2756;
constexpr double kA4HeightPt = 841.8898;
constexpr double kA3WidthPt = 841.8898;
constexpr double kA3HeightPt = 1190.5512;
constexpr const char* kDefaultFontFamily = "Liberation Sans";

// A pango context on this thread's cairo font map, hint metrics off.
class TPangoContext {
public:
    TPangoContext();
    ~TPangoContext();
    TPangoContext(const TPangoContext&) = delete;
    TPangoContext& operator=(const TPangoContext&) = delete;
    PangoContext* Get() const { return FContext; }

private:
    PangoContext* FContext;
};

// A PDF document whose bytes are appended to `out` by Finish. Pages are given in points.
class TPdfDocument {
public:
    TPdfDocument(std::string& out, double widthPt, double heightPt);
    ~TPdfDocument();
    TPdfDocument(const TPdfDocument&) = delete;
    TPdfDocument& operator=(const TPdfDocument&) = delete;
    cairo_t* Cr() const { return FCr; }
    // Ends the current page; the next one has the given size (points; 0 keeps the size).
    void ShowPage(double widthPt = 0, double heightPt = 0);
    // Writes the document; raises std::runtime_error when cairo failed on the way.
    void Finish();

private:
    std::string FBytes;
    std::string& FOut;
    cairo_surface_t* FSurface;
    cairo_t* FCr;
    bool FFinished = false;
};

// Text in one font: family, size in canvas units (a point size p is p * 4 / 3 units), bold or regular.
class TPdfText {
public:
    TPdfText(PangoContext* ctx, const std::string& family, double sizeUnits, bool bold);
    ~TPdfText();
    TPdfText(const TPdfText&) = delete;
    TPdfText& operator=(const TPdfText&) = delete;
    int Width(const std::string& text) const;
    // The line height (of "Wg").
    int LineHeight() const { return FLineHeight; }
    // One line, its top left at (x, y).
    void Draw(cairo_t* cr, double x, double y, const std::string& text) const;
    // One line clipped to the rectangle, left-aligned or centred both ways.
    void DrawInRect(cairo_t* cr, double l, double t, double r, double b, const std::string& text,
                    bool centred) const;
    // Word-wrapped into the rectangle (clipped at its bottom).
    void DrawWrapped(cairo_t* cr, double l, double t, double r, double b, const std::string& text) const;

private:
    PangoLayout* FLayout;
    int FLineHeight = 0;
};

} // namespace vyx
