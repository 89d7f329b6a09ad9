#pragma once
// The communication plan (version 2): the incident's open sectors as a tree of boxes under the
// incident command, the dispatch centre on its left, side commands on its right, laid out on one
// landscape page (A4, A3 or A2) and drawn with cairo and pango; symbols through librsvg.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/db.h"
#include "core/request.h"

typedef struct _cairo cairo_t; // NOLINT(bugprone-reserved-identifier): cairo's own name, its header kept out

namespace vyx {

struct TKPRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool Empty() const { return Right <= Left || Bottom <= Top; }
};

struct TKPNode {
    std::string ID;
    std::string ParentID;
    std::string Bezeichnung;
    std::string Rufname;
    std::string Kanal;
    std::string Telefon;
    std::string Leiter;
    std::string Taktzeichen;
    bool IstEL = false;
    bool NebenEL = false;
    int Ebene = 0;
    double XPos = 0;
    TKPRect BoxRect;
    int BoxWidth = 0, BoxHeight = 0;
    int HKopf = 0, HKanal = 0, HEM = 0;
    std::vector<std::string> TitelZeilen;
    std::vector<std::string> EMittel;
    bool EMNachTyp = false;
    std::vector<TKPNode*> Kinder; // not owned
};

// Text widths and line heights of the plan's font at a size in points.
class TKPTextMeasure {
public:
    virtual ~TKPTextMeasure() = default;
    virtual int TextWidth(const std::string& text, int sizePt, bool bold) = 0;
    // The height of a line ("Wg").
    virtual int LineHeight(int sizePt, bool bold) = 0;
};

// The measure of the drawn PDF (pango).
std::unique_ptr<TKPTextMeasure> NewPangoTextMeasure();

class TKommPlanV2 {
public:
    TKommPlanV2(TDBConnection* AConnection, bool ATZV2025);
    ~TKommPlanV2();
    TKommPlanV2(const TKommPlanV2&) = delete;
    TKommPlanV2& operator=(const TKommPlanV2&) = delete;

    // Loads the plan of the incident; true when there is something to draw.
    bool Laden(const std::string& einsatz, const std::string& zeile2);
    // Lays the plan out on a page of the given size (canvas units).
    void Layout(TKPTextMeasure& measure, int APageW, int APageH);
    // Lays out and draws the whole page.
    void Zeichne(cairo_t* ACanvas, int APageW, int APageH, const std::string& organisation);

    // The wrapping and shortening rules with a measure (at the font given).
    static std::vector<std::string> WrapText(TKPTextMeasure& m, const std::string& text, int width,
                                             int maxLines, int sizePt, bool bold, int* dropped = nullptr);
    static std::string ShortenText(TKPTextMeasure& m, const std::string& text, int width, int sizePt,
                                   bool bold);

    TDBConnection* FDB;
    bool FTZV2025;
    std::vector<std::unique_ptr<TKPNode>> FNodes;
    std::map<std::string, TKPNode*> FLookup;
    TKPNode* FRoot = nullptr;
    TKPNode* FLst = nullptr;
    std::vector<TKPNode*> FNebenEL;
    std::string FLstName, FLstKanal, FHeader;
    int FSlots = 0, FMaxEbene = 0;
    cairo_t* FCanvas = nullptr;
    int FPageW = 0, FPageH = 0;
    double FPageFactor = 1, FScale = 1, FSlotW = 0;
    int FMarginL = 0, FTopY = 0, FBoxW = 0, FTreeLeft = 0, FLstW = 0, FNebenELW = 0, FGapY = 0;
    std::vector<int> FRowH, FRowTop;
    bool ZeigeEinsatzmittel = true;

    // Measures of the layout.
    int PU(double n) const;
    int BoxFont(int n) const;
    int HeaderFont(int n) const;
    int InnerMargin() const;
    int SymbolHeight() const;
    int SymbolGap() const;
    int SymbolWidth(const TKPNode& node, int w) const;
    int CommandWidth() const;
    int ColumnGap() const;
    int Centre(const TKPNode& node) const;
    // Measures a box at width w (0 or less: FBoxW); returns its height.
    int MeasureBox(TKPTextMeasure& m, TKPNode& node, int w);

private:
    TKPNode* AddNode();
    void LayoutSlots(TKPNode* node, int ebene, int depth);
    void ForEachTreeBox(TKPNode* node, const std::function<void(TKPNode&)>& f, int depth = 0);
    void DrawTreeLines(TKPNode& node, int depth);
    void DrawBox(TKPTextMeasure& m, const TKPNode& node);
    void DrawSymbol(const std::string& tz, double x, double y, double w, double h);
    void Line(double x1, double y1, double x2, double y2);
    void LinkBoxes(const TKPNode& a, const TKPNode& b);
    int FDroppedTitleWords = 0;
    int FPlacedSide = 0;
};

enum class TKommPlanFormat { kpfA4, kpfA3, kpfA2 };

struct TKommPlanAuftrag {
    TDBConnection* Connection = nullptr;
    std::string Einsatz;
    std::string Organisation;
    std::string Zeile2;
    TKommPlanFormat Format = TKommPlanFormat::kpfA4;
    bool ZeigeEinsatzmittel = true;
    bool TZV2025 = false;
};

// 0 with the PDF appended; 1 "Kein Einsatz angegeben!"; 2 "Keine Abschnitte aktiv!".
int ErzeugeKommPlanV2PDF(const TKommPlanAuftrag& order, std::string& stream, std::string& message);
void HandleKommPlanV2(TRequestInfo& request, TResponseInfo& response);
int CountOpenSections(TDBConnection& connection, const std::string& einsatz);
bool ParseKommPlanFormat(const std::string& text, TKommPlanFormat& format);
TKommPlanFormat DefaultKommPlanFormat(int count);
bool ParseBoolParam(const std::string& text, bool def);
// Whether a symbol text can be drawn.
bool TZLesbar(const std::string& tz, bool tzv2025);
// A tactical symbol drawn as SVG, as large as fits into the rectangle and centred in it, on white. False
// (nothing drawn) for a blank identifier, a rectangle of 5 or less, or a symbol that cannot be read.
bool DrawTZSymbol(cairo_t* cr, const std::string& tz, bool tzv2025, double x, double y, double w, double h,
                  double* drawnWidth = nullptr, bool alignLeft = false);
// The page of a format in canvas units (landscape).
void KommPlanPageSize(TKommPlanFormat format, int& width, int& height);

} // namespace vyx
