/*
 * Turns the open sections of an incident into a one-page PDF chart of who leads what and on which
 * channel. The route handler fills an order, ErzeugeKommPlanV2PDF loads the plan with Laden and
 * then calls Zeichne, which draws the header, runs Layout and draws lines and boxes. Laden must
 * have succeeded first, since Layout and the drawing follow FRoot and the tree it builds. Layout
 * leaves its result in shared members such as FScale, FBoxW, FRowTop and each node's BoxRect,
 * which the small measure helpers and the drawing methods read, so a change of FPageFactor or
 * FScale shifts what they return.
 */
#include "dokumente/kommplanv2.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "auth/rechte.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/requestparams.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "dokumente/pdfcanvas.h"
#include "lagekarte/tzgen.h"

namespace vyx {

namespace {

int RoundEven(double v) {
    return int(std::nearbyint(v));
}

// The three spellings of "top level". The comparison is exact, so Laden trims PARENT before it is
// tested here.
bool IsNoParent(const std::string& id) {
    return id.empty() || id == "-1" || id == "0";
}

// Fallback for the command box. Laden sets it when the section has no symbol, which includes one
// it has just cleared as unreadable.
const char* const kELSymbol =
    "VYXTZ_PGJlZmVobHNzdGVsbGUgYmdjb2xvcj0ieWVsbG93IiB0ZXh0PSJFTCIgZm9udHNpemU9IjY1Ii8+";
const char* const kLstSymbol =
    "<stelledach iconbig=\"stelledach_oben\" text_person=\"LtS\" fgcolor=\"#000000\" bgcolor=\"#ffff00\" "
    "fontsize=\"80\">";

// Pango measure with one layout per size and weight.
class TPangoMeasure : public TKPTextMeasure {
public:
    int TextWidth(const std::string& text, int sizePt, bool bold) override {
        return Font(sizePt, bold).Width(text);
    }
    int LineHeight(int sizePt, bool bold) override { return Font(sizePt, bold).LineHeight(); }
    // Fonts are made on first use and kept. The map owns them through pointers, so a returned
    // reference stays valid while further sizes are added. The factor 4/3 turns points into the
    // drawing's units: 9 pt becomes 12.
    TPdfText& Font(int sizePt, bool bold) {
        auto& f = FFonts[{sizePt, bold}];
        if (!f) f = std::make_unique<TPdfText>(FContext.Get(), kDefaultFontFamily, sizePt * 4.0 / 3.0, bold);
        return *f;
    }

private:
    // Must stay declared before FFonts: members are destroyed in reverse order, so the fonts go
    // before the context they were built with.
    TPangoContext FContext;
    std::map<std::pair<int, bool>, std::unique_ptr<TPdfText>> FFonts;
};

// Reads a NULL column as an empty string, so the loading code needs no separate NULL case.
std::string Field(TQuery& q, const char* name) {
    TField& f = q.FieldByName(name);
    return f.IsNull() ? std::string() : f.AsString();
}

} // namespace

std::unique_ptr<TKPTextMeasure> NewPangoTextMeasure() {
    return std::make_unique<TPangoMeasure>();
}

// The connection is only borrowed. It must be non-null and outlive Laden, which dereferences it
// unchecked.
TKommPlanV2::TKommPlanV2(TDBConnection* AConnection, bool ATZV2025) : FDB(AConnection), FTZV2025(ATZV2025) {}
TKommPlanV2::~TKommPlanV2() = default;

// --- measures -------------------------------------------------------------------------------------------

int TKommPlanV2::PU(double n) const {
    // Converts page units, of which the page is 1122 wide, to canvas units. On A2 the canvas is
    // 2245 wide, the factor about 2.001, and 215 units become 430.
    return RoundEven(n * FPageFactor);
}
int TKommPlanV2::BoxFont(int n) const {
    // The square root lets text shrink more slowly than the boxes. At FPageFactor 1 and FScale
    // 0.35 an 11 becomes 6.5, rounded to 7, while a 9 gives 5.3 and is held at 6.
    return std::max(6, RoundEven(n * FPageFactor * std::sqrt(FScale)));
}
int TKommPlanV2::HeaderFont(int n) const {
    // Leaves FScale out, so the header keeps its size however many sections the plan has.
    return std::max(6, RoundEven(n * FPageFactor));
}
int TKommPlanV2::InnerMargin() const {
    return std::max(2, RoundEven(PU(7) * FScale));
}
int TKommPlanV2::SymbolHeight() const {
    return RoundEven(PU(42) * FScale);
}
int TKommPlanV2::SymbolGap() const {
    return std::max(2, PU(3));
}
// Returns 0 when the box shows no symbol, and the text then gets the full width. At full scale on
// A4 a box of 215 gets min(77.4, 60) = 60; a box of 50 would get at most 18, which is under 20 and
// so becomes 0.
int TKommPlanV2::SymbolWidth(const TKPNode& node, int w) const {
    if (Trim(node.Taktzeichen).empty() || SymbolHeight() < 14) return 0;
    int s = RoundEven(std::min(w * 0.36, PU(60) * FScale));
    return s < PU(20) ? 0 : s;
}
// Keeps the command box at 180 units or more even when many slots make the section boxes narrow.
int TKommPlanV2::CommandWidth() const {
    return std::max(FBoxW, PU(180));
}
int TKommPlanV2::ColumnGap() const {
    return PU(26);
}
// Turns a slot position into the middle x of a box. With FTreeLeft 100, slots 200 wide and XPos 1
// the middle is 100 + 1.5 * 200 = 400.
int TKommPlanV2::Centre(const TKPNode& node) const {
    return RoundEven(FTreeLeft + (node.XPos + 0.5) * FSlotW);
}

// --- loading ----------------------------------------------------------------------------------------------

TKPNode* TKommPlanV2::AddNode() {
    // Nodes are held by pointer, so the raw pointers in FLookup, Kinder, FNebenEL, FRoot and FLst
    // survive growth of the vector. Clearing FNodes makes them dangle, which is why Laden resets
    // them together.
    FNodes.push_back(std::make_unique<TKPNode>());
    return FNodes.back().get();
}

// Reads the incident, builds the tree and assigns slots. ZeigeEinsatzmittel must be set before the
// call. The result is false for a blank number, for an incident without open sections, and when
// there is neither a section below the command nor a side command.
bool TKommPlanV2::Laden(const std::string& einsatz, const std::string& zeile2) {
    FNodes.clear();
    FLookup.clear();
    FNebenEL.clear();
    FRoot = FLst = nullptr;
    FLstName.clear();
    FLstKanal.clear();
    FHeader.clear();
    const std::string nr = Trim(einsatz);
    if (nr.empty()) return false;

    {
        TQuery q(*FDB, "SELECT ORT, ORTSTEIL, STICHWORT_KLARTEXT FROM EINSAETZE WHERE EINSATZNUMMER = :E");
        q.ParamByName("E").SetString(nr);
        q.Open();
        // The keyword is cut to 25 characters so that the place still shows: with the separator it
        // takes at most 28 of the 75.
        if (!q.Eof())
            FHeader = Utf8Copy(Utf8Copy(Field(q, "STICHWORT_KLARTEXT"), 25) + " - " + Field(q, "ORT") + " " +
                                   Field(q, "ORTSTEIL"),
                               75);
    }
    // A given second line replaces the whole header text and is not cut.
    if (!Trim(zeile2).empty()) FHeader = zeile2;

    {
        // The sort by name fixes the order of siblings from left to right, and also which section
        // becomes the root if several are marked as command.
        TQuery q(*FDB,
                 "SELECT ID, PARENT, BEZEICHNUNG, RUFNAME, KANAL, TELEFON, EAL, TAKTZEICHEN, EINSATZLEITUNG, "
                 "LST_NAME, LST_KANAL FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER = :E AND CLOSE_TIME IS NULL "
                 "ORDER BY BEZEICHNUNG");
        q.ParamByName("E").SetString(nr);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            TKPNode* n = AddNode();
            n->ID = Field(q, "ID");
            n->ParentID = Trim(Field(q, "PARENT"));
            n->Bezeichnung = Field(q, "BEZEICHNUNG");
            n->Rufname = Field(q, "RUFNAME");
            n->Kanal = Field(q, "KANAL");
            n->Telefon = Field(q, "TELEFON");
            n->Leiter = Field(q, "EAL");
            n->Taktzeichen = Field(q, "TAKTZEICHEN");
            // A symbol that cannot be drawn takes no room beside the name.
            if (!Trim(n->Taktzeichen).empty() && !TZLesbar(n->Taktzeichen, FTZV2025)) {
                LogError("Kommunikationsplan: Das taktische Zeichen des Abschnitts \"" + n->Bezeichnung +
                         "\" ist nicht lesbar: " + Utf8Copy(n->Taktzeichen, 200));
                n->Taktzeichen.clear();
            }
            const std::string el = Trim(Field(q, "EINSATZLEITUNG"));
            n->IstEL = el == "1";
            // A "2" counts as side command only at top level. With a parent set, the section stays
            // an ordinary box of the tree.
            if (el == "2" && IsNoParent(n->ParentID)) {
                n->NebenEL = true;
                FNebenEL.push_back(n);
            }
            // emplace keeps the first node if an ID occurs twice; later ones are still drawn but
            // cannot be found as parent or by their units.
            FLookup.emplace(n->ID, n);
            // Only the first section marked "1" becomes the root and supplies the dispatch
            // centre's name and channel. Further ones are placed in the tree like ordinary
            // sections.
            if (n->IstEL && !FRoot) {
                FRoot = n;
                n->Bezeichnung = "Einsatzleitung";
                FLstName = Field(q, "LST_NAME");
                FLstKanal = Field(q, "LST_KANAL");
            }
        }
    }
    // Must come before the substitute root is added, otherwise an incident without open sections
    // would no longer look empty.
    if (FNodes.empty()) return false;
    // Without a marked command a substitute box heads the tree. It has no ID and is not in
    // FLookup, so no unit can be assigned to it.
    if (!FRoot) {
        FRoot = AddNode();
        FRoot->Bezeichnung = "Einsatzleitung";
        FRoot->IstEL = true;
    }
    if (Trim(FRoot->Taktzeichen).empty()) FRoot->Taktzeichen = kELSymbol;
    if (!Trim(FLstName).empty()) {
        FLst = AddNode();
        // Keeps the dispatch centre out of the tree loop below. It is deliberately not added to
        // FNebenEL, whose boxes are placed to the right of the command.
        FLst->NebenEL = true;
        FLst->Bezeichnung = "Leitstelle";
        FLst->Leiter = FLstName;
        FLst->Kanal = FLstKanal;
        FLst->Taktzeichen = kLstSymbol;
    }

    if (ZeigeEinsatzmittel) {
        std::map<TKPNode*, int> counts;
        TQuery q(*FDB,
                 "SELECT RUFNAME, ABSCHNITT FROM EINSATZMITTEL WHERE EINSATZNUMMER = :E AND ABSCHNITT IS NOT "
                 "NULL ORDER BY RUFNAME");
        q.ParamByName("E").SetString(nr);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            const std::string a = Trim(Field(q, "ABSCHNITT"));
            if (a.empty() || a == "-1") continue;
            auto it = FLookup.find(a);
            // Units whose section is closed have no node here and are left out.
            if (it == FLookup.end()) continue;
            it->second->EMittel.push_back(Trim(Field(q, "RUFNAME")));
        }
        // Counts the units per section and type. The largest counts come first, so they are the
        // ones kept when a box lists only ten lines.
        TQuery t(
            *FDB,
            "SELECT ABSCHNITT, CASE WHEN TRIM(COALESCE(TYP, '')) = '' THEN 'ohne Typ' ELSE TRIM(TYP) END "
            "AS EMTYP, COUNT(*) AS ANZAHL FROM EINSATZMITTEL WHERE EINSATZNUMMER = :E AND ABSCHNITT IS "
            "NOT NULL GROUP BY ABSCHNITT, EMTYP ORDER BY ABSCHNITT, ANZAHL DESC, EMTYP");
        t.ParamByName("E").SetString(nr);
        t.Open();
        for (; !t.Eof(); t.Next()) {
            auto it = FLookup.find(Trim(Field(t, "ABSCHNITT")));
            if (it == FLookup.end()) continue;
            TKPNode* n = it->second;
            // Up to 10 units keep their names. With 12, say 7 of one type and 5 of another, the
            // first row clears the names and the list becomes two lines, "7x ..." and "5x ...".
            // The flag is needed because after the clearing the size no longer exceeds 10 when the
            // next row arrives.
            if (!n->EMNachTyp) {
                if (n->EMittel.size() <= 10) continue;
                n->EMNachTyp = true;
                n->EMittel.clear();
            }
            n->EMittel.push_back(Field(t, "ANZAHL") + "x " + Field(t, "EMTYP"));
        }
    }

    // The tree: every box but the root and the side boxes hangs under its parent.
    for (auto& up : FNodes) {
        TKPNode* n = up.get();
        if (n == FRoot || n->NebenEL) continue;
        // The root is the parent of last resort: for a section without parent, with an unknown or
        // closed one, with itself or a side command as parent, or within a loop.
        TKPNode* parent = FRoot;
        if (!IsNoParent(n->ParentID)) {
            auto it = FLookup.find(n->ParentID);
            TKPNode* p = it == FLookup.end() ? nullptr : it->second;
            if (p && p != n && !p->NebenEL) {
                bool loops = false;
                TKPNode* cur = p;
                // Climbs the stored parent IDs from p to see whether they lead back to n. If A and
                // B name each other, both go under the root. A section C below A never meets
                // itself, so the step limit ends its climb and C stays under A.
                for (size_t step = 0; step < FNodes.size(); ++step) {
                    if (cur == n) {
                        loops = true;
                        break;
                    }
                    if (IsNoParent(cur->ParentID)) break;
                    auto c = FLookup.find(cur->ParentID);
                    if (c == FLookup.end()) break;
                    cur = c->second;
                }
                // Compares the node reached by the last step, which the loop has moved to but not
                // yet tested.
                if (cur == n) loops = true;
                if (!loops) parent = p;
            }
        }
        parent->Kinder.push_back(n);
    }
    // LayoutSlots counts on from these values, so they must be zero before it starts at the root.
    FSlots = 0;
    FMaxEbene = 0;
    LayoutSlots(FRoot, 0, 0);
    FSlots = std::max(FSlots, 1);
    return !FRoot->Kinder.empty() || !FNebenEL.empty();
}

// Visits the children first: each leaf takes the next free slot and a parent sits midway between
// its first and last child. If A has three leaves and its sibling B is a leaf, the leaves get 0, 1
// and 2, A gets 1, B gets 3, the root 2, and FSlots ends at 4.
void TKommPlanV2::LayoutSlots(TKPNode* node, int ebene, int depth) {
    node->Ebene = ebene;
    FMaxEbene = std::max(FMaxEbene, ebene);
    if (node->Kinder.empty() || depth > int(FNodes.size())) {
        node->XPos = FSlots;
        ++FSlots;
        return;
    }
    for (TKPNode* c : node->Kinder) LayoutSlots(c, ebene + 1, depth + 1);
    node->XPos = (node->Kinder.front()->XPos + node->Kinder.back()->XPos) / 2;
}

// Visits a parent before its children. Side commands and the dispatch centre are not part of the
// tree, so callers treat them separately.
void TKommPlanV2::ForEachTreeBox(TKPNode* node, const std::function<void(TKPNode&)>& f, int depth) {
    f(*node);
    if (depth > int(FNodes.size())) return;
    for (TKPNode* c : node->Kinder) ForEachTreeBox(c, f, depth + 1);
}

// --- text rules ---------------------------------------------------------------------------------------

std::string TKommPlanV2::ShortenText(TKPTextMeasure& m, const std::string& text, int width, int sizePt,
                                     bool bold) {
    // Text that fits comes back unchanged, as does any text when the width is zero or less.
    // Otherwise characters go from the end until the rest plus a full stop fits: at 10 units per
    // character and width 60, "Abschnitt" becomes "Absch.". One character and the stop remain even
    // if that is still too wide.
    if (width <= 0 || m.TextWidth(text, sizePt, bold) <= width) return text;
    std::string t = text;
    while (Utf8Length(t) >= 2) {
        t = Utf8Copy(t, Utf8Length(t) - 1);
        if (m.TextWidth(t + ".", sizePt, bold) <= width) break;
    }
    return t + ".";
}

// Fills lines word by word. A word wider than the line gets a line of its own and is shortened at
// the end. Lines beyond maxLines are cut off and their number is added to *dropped, which may be
// null; the caller resets that counter.
std::vector<std::string> TKommPlanV2::WrapText(TKPTextMeasure& m, const std::string& text, int width,
                                               int maxLines, int sizePt, bool bold, int* dropped) {
    std::vector<std::string> lines;
    const std::string t = Trim(text);
    if (t.empty()) return lines;
    std::string line;
    for (const auto& w : SplitString(t, ' ')) {
        if (w.empty()) continue;
        const std::string candidate = line.empty() ? w : line + " " + w;
        if (!line.empty() && m.TextWidth(candidate, sizePt, bold) > width) {
            lines.push_back(line);
            line = w;
        } else {
            line = candidate;
        }
    }
    if (!line.empty()) lines.push_back(line);
    if (int(lines.size()) > maxLines) {
        if (dropped) *dropped += int(lines.size()) - maxLines;
        lines.resize(maxLines);
    }
    for (auto& l : lines) l = ShortenText(m, l, width, sizePt, bold);
    return lines;
}

// Stores the wrapped title and the heights of head, channel and unit list in the node. DrawBox
// relies on these values, so the conditions and fonts here must match the ones used there. A width
// of zero or less means FBoxW.
int TKommPlanV2::MeasureBox(TKPTextMeasure& m, TKPNode& node, int w) {
    if (w <= 0) w = FBoxW;
    node.BoxWidth = w;
    const int im = InnerMargin();
    const int s = SymbolWidth(node, w);
    // Takes off both margins and, with a symbol, its width and one more margin: 215 - 14 - 60 - 7
    // leaves 134 at full scale on A4.
    int textW = w - 2 * im - s - (s > 0 ? im : 0);
    textW = std::max(textW, PU(24));
    const std::string title = ReplaceAllText(node.Bezeichnung, "Bereitstellungsraum", "BSR");
    node.TitelZeilen = WrapText(m, title, textW, 2, BoxFont(11), true, &FDroppedTitleWords);
    int textH = int(node.TitelZeilen.size()) * m.LineHeight(BoxFont(11), true);
    for (const std::string* t : {&node.Rufname, &node.Leiter, &node.Telefon})
        if (!Trim(*t).empty()) textH += m.LineHeight(BoxFont(9), false);
    // Gives the head room for the symbol even when the text beside it is shorter: 42 + 2 * 3 = 48
    // at full scale on A4.
    const int symBlock = s > 0 ? SymbolHeight() + 2 * SymbolGap() : 0;
    node.HKopf = 2 * im + std::max(textH, symBlock);
    node.HKanal = Trim(node.Kanal).empty() ? 0 : 2 * im + m.LineHeight(BoxFont(10), true);
    const int n = int(node.EMittel.size());
    // One heading, up to ten entries and one line for the remainder: 10 entries take 10 lines, 12
    // entries take 11.
    node.HEM = n == 0 ? 0
                      : 2 * im + m.LineHeight(BoxFont(9), true) +
                            m.LineHeight(BoxFont(9), false) * (std::min(n, 10) + (n > 10 ? 1 : 0));
    int h = node.HKopf + node.HKanal + node.HEM;
    if (h < PU(46)) {
        // The missing height goes to the head, so channel and unit list stay at the bottom edge of
        // the box.
        node.HKopf += PU(46) - h;
        h = PU(46);
    }
    node.BoxHeight = h;
    return h;
}

// --- layout -------------------------------------------------------------------------------------------

void TKommPlanV2::Layout(TKPTextMeasure& m, int APageW, int APageH) {
    // Works in this order: slot and box widths, then heights with a shrinking scale, then row
    // positions, then the boxes beside the command. Each stage uses the results of the one before.
    // Only the text measure is needed, not a canvas.
    FPageW = APageW;
    FPageH = APageH;
    FPageFactor = APageW / 1122.0;
    if (!(FPageFactor > 0)) FPageFactor = 1;
    FScale = 1;
    FDroppedTitleWords = 0;
    FMarginL = PU(56);
    FTopY = PU(158);
    const int bottomReserve = PU(58);
    int areaL = FMarginL, areaR = FPageW - FMarginL;
    const int nSide = int(FNebenEL.size());
    // Both lambdas read FSlotW, FTreeLeft and FBoxW at the time of the call, so they are valid
    // only once a round below has set these.
    auto roomLeft = [&] { return Centre(*FRoot) - CommandWidth() / 2 - ColumnGap() - FMarginL; };
    auto roomRight = [&] {
        // Subtracts the right edge of the command box as it is placed later, middle - width / 2 +
        // width. Written this way it agrees for odd widths too: with 181 the edge lies 91 right of
        // the middle, not 90.
        return FPageW + CommandWidth() / 2 - FMarginL - Centre(*FRoot) - CommandWidth() - ColumnGap();
    };
    // Narrowing the tree area moves the command box and may change its width, so the room beside
    // it has to be computed again. The rounds end when both sides have enough room, when no more
    // may be taken, or after eight tries.
    for (int round = 0; round < 8; ++round) {
        const int areaW = areaR - areaL;
        // On A4 the area is 1010 wide. Three slots would get 336 each, are limited to 263 and take
        // 789 together; half of the rest, 110.5, goes to the left, so the tree starts at 166 and
        // the boxes are 215 wide.
        FSlotW = std::min(double(areaW) / FSlots, double(PU(215) + PU(48)));
        FTreeLeft = RoundEven(areaL + (areaW - FSlots * FSlotW) / 2);
        FBoxW = RoundEven(std::clamp(FSlotW - PU(16), double(PU(44)), double(PU(215))));
        const int needL = FLst ? PU(100) : 0;
        int shortL = std::max(0, needL - roomLeft());
        const int needR = nSide > 0 ? nSide * PU(100) + (nSide - 1) * ColumnGap() : 0;
        int shortR = std::max(0, needR - roomRight());
        if (shortL == 0 && shortR == 0) break;
        // At least a third of the width between the margins is kept for the tree, on A4 336 of
        // 1010, so the first round may take up to 674.
        const int allowed = areaW - (FPageW - 2 * FMarginL) / 3;
        if (allowed <= 0) break;
        if (shortL + shortR > allowed) {
            // Shares what is allowed in proportion to the need: for 300 on the left and 600 on the
            // right with 674 allowed, the right gets 449 and the left 225.
            shortR = shortR * allowed / (shortL + shortR);
            shortL = allowed - shortR;
        }
        areaL += shortL;
        areaR -= shortR;
    }
    // The scale follows the box width, so a box of 129 instead of 215 gives 0.6. The lower limit
    // of 0.35 also ends the shrinking loop below.
    FScale = std::max(0.35, std::min(1.0, double(FBoxW) / PU(215)));
    FLstW = CommandWidth();
    // The box is narrowed to the room left of the command, but not below 34 units. If even that is
    // too wide, the placement further down leaves it out.
    if (FLst && roomLeft() < FLstW) FLstW = std::max(roomLeft(), PU(34));
    FNebenELW = CommandWidth();
    if (nSide > 0) {
        const int share = (roomRight() - (nSide - 1) * ColumnGap()) / nSide;
        if (share < FNebenELW) FNebenELW = std::max(share, PU(34));
    }

    int rowGap = 0;
    FRowH.assign(FMaxEbene + 1, 0);
    FRowTop.assign(FMaxEbene + 1, 0);
    const int room = FPageH - bottomReserve - FTopY;
    int needed = 0;
    // Measures the boxes and lowers the scale by a tenth until the rows fit the page height. Only
    // heights, margins, symbols and fonts shrink, the box widths stay. From 1 the limit of 0.35 is
    // reached after ten reductions.
    while (true) {
        // Each pass wraps the titles again, so without the reset the count would add up over the
        // passes.
        FDroppedTitleWords = 0;
        std::fill(FRowH.begin(), FRowH.end(), 0);
        ForEachTreeBox(FRoot, [&](TKPNode& n) {
            int h = MeasureBox(m, n, &n == FRoot ? CommandWidth() : FBoxW);
            FRowH[n.Ebene] = std::max(FRowH[n.Ebene], h);
        });
        // The dispatch centre and the side commands share the top row with the command, so a tall
        // box among them pushes the next row down.
        if (FLst) FRowH[0] = std::max(FRowH[0], MeasureBox(m, *FLst, FLstW));
        for (TKPNode* s : FNebenEL) FRowH[0] = std::max(FRowH[0], MeasureBox(m, *s, FNebenELW));
        rowGap = std::max(PU(10), RoundEven(PU(30) * FScale));
        needed = FMaxEbene * rowGap;
        for (int h : FRowH) needed += h;
        if (needed <= room || FScale <= 0.35) break;
        FScale = std::max(0.35, FScale * 0.9);
    }
    if (needed > room)
        TryWriteLog("Kommunikationsplan: " + std::to_string(FNodes.size()) +
                        " Abschnitte passen bei kleinster "
                        "Skalierung nicht auf die Seite (" +
                        std::to_string(needed - room) + " zu hoch)",
                    6);
    // Spreads spare height over the gaps, up to 130 units each. On A4 with 300 spare, two gaps and
    // a gap of 30, 180 would result and 130 is used.
    if (FMaxEbene >= 1 && needed < room)
        rowGap = std::min(PU(130), rowGap + RoundEven(double(room - needed) / FMaxEbene));
    FGapY = rowGap;
    FRowTop[0] = FTopY;
    for (int e = 1; e <= FMaxEbene; ++e) FRowTop[e] = FRowTop[e - 1] + FRowH[e - 1] + FGapY;
    ForEachTreeBox(FRoot, [&](TKPNode& n) {
        n.BoxRect.Left = Centre(n) - n.BoxWidth / 2;
        n.BoxRect.Right = n.BoxRect.Left + n.BoxWidth;
        n.BoxRect.Top = FRowTop[n.Ebene];
        n.BoxRect.Bottom = n.BoxRect.Top + n.BoxHeight;
    });
    const TKPRect& root = FRoot->BoxRect;
    if (FLst) {
        // An empty rectangle marks a box as not placed; LinkBoxes and DrawBox skip it.
        FLst->BoxRect = TKPRect();
        const int lroom = root.Left - ColumnGap() - FMarginL;
        if (lroom >= FLstW) {
            FLst->BoxRect.Left = FMarginL + (lroom - FLstW) / 2;
            FLst->BoxRect.Right = FLst->BoxRect.Left + FLstW;
            FLst->BoxRect.Top = FRowTop[0];
            FLst->BoxRect.Bottom = FRowTop[0] + FLst->BoxHeight;
        } else {
            TryWriteLog("Kommunikationsplan: Leitstelle passt nicht links neben die Einsatzleitung", 6);
        }
    }
    for (TKPNode* s : FNebenEL) s->BoxRect = TKPRect();
    const int left = root.Right + ColumnGap(), right = FPageW - FMarginL;
    // Drops side commands from the end of the list until the rest fits between the command and the
    // right margin. The dropped ones keep their empty rectangle.
    int n = nSide;
    while (n > 0 && n * FNebenELW + (n - 1) * ColumnGap() > right - left) --n;
    const int group = n > 0 ? n * FNebenELW + (n - 1) * ColumnGap() : 0;
    for (int i = 0; i < n; ++i) {
        TKPNode* s = FNebenEL[i];
        s->BoxRect.Left = left + (right - left - group) / 2 + i * (FNebenELW + ColumnGap());
        s->BoxRect.Right = s->BoxRect.Left + FNebenELW;
        s->BoxRect.Top = FRowTop[0];
        s->BoxRect.Bottom = FRowTop[0] + s->BoxHeight;
    }
    // DrawTreeLines and Zeichne take the number of side commands to connect from here, not from
    // the size of FNebenEL.
    FPlacedSide = n;
    if (n < nSide)
        TryWriteLog("Kommunikationsplan: " + std::to_string(nSide - n) + " von " + std::to_string(nSide) +
                        " Nebeneinsatzleitungen passen nicht auf die Seite",
                    6);
    if (FDroppedTitleWords > 0)
        TryWriteLog("Kommunikationsplan: " + std::to_string(FDroppedTitleWords) +
                        " Titelzeilen gekürzt (mehr als zwei Zeilen)",
                    6);
}

// --- drawing ------------------------------------------------------------------------------------------

void TKommPlanV2::Line(double x1, double y1, double x2, double y2) {
    // Draws on FCanvas, which is set only while Zeichne runs.
    cairo_move_to(FCanvas, x1, y1);
    cairo_line_to(FCanvas, x2, y2);
    cairo_stroke(FCanvas);
}

void TKommPlanV2::LinkBoxes(const TKPNode& a, const TKPNode& b) {
    if (a.BoxRect.Empty() || b.BoxRect.Empty()) return;
    const TKPNode& l = a.BoxRect.Left <= b.BoxRect.Left ? a : b;
    const TKPNode& r = &l == &a ? b : a;
    // Takes the higher of the two middles, so that the line meets both boxes. With a common top of
    // 158 and heights of 100 and 60 the middles are 208 and 188, and the line runs at 188.
    const int y = std::min((a.BoxRect.Top + a.BoxRect.Bottom) / 2, (b.BoxRect.Top + b.BoxRect.Bottom) / 2);
    Line(l.BoxRect.Right, y, r.BoxRect.Left, y);
}

void TKommPlanV2::DrawTreeLines(TKPNode& node, int depth) {
    if (node.Kinder.empty() || depth > int(FNodes.size())) return;
    const TKPRect& r = node.BoxRect;
    // The horizontal connecting line lies halfway between the parent's bottom edge and the top of
    // the children's row.
    int bus = r.Bottom + (node.Kinder.front()->BoxRect.Top - r.Bottom) / 2;
    if (&node == FRoot && FPlacedSide > 1) {
        // Must be the same formula as in Zeichne. The tree's line is moved 18 units below the one
        // of the side commands so the two do not merge, but it stays at least 6 units above the
        // children.
        const int sideBus = FRowTop[0] + FRowH[0] + std::max(FGapY / 4, PU(10));
        if (bus < sideBus + PU(18))
            bus = std::min(sideBus + PU(18), node.Kinder.front()->BoxRect.Top - PU(6));
    }
    const int mid = (r.Left + r.Right) / 2;
    Line(mid, r.Bottom, mid, bus);
    // Starts at the parent's middle, so the horizontal line reaches the parent even when the
    // children lie to one side. With a single child straight below, lo equals hi and the line is
    // omitted.
    int lo = mid, hi = mid;
    for (TKPNode* c : node.Kinder) {
        const int cm = (c->BoxRect.Left + c->BoxRect.Right) / 2;
        lo = std::min(lo, cm);
        hi = std::max(hi, cm);
    }
    if (lo != hi) Line(lo, bus, hi, bus);
    for (TKPNode* c : node.Kinder) {
        const int cm = (c->BoxRect.Left + c->BoxRect.Right) / 2;
        Line(cm, bus, cm, c->BoxRect.Top);
        DrawTreeLines(*c, depth + 1);
    }
}

// Generates and parses the symbol without drawing it. The tests are the ones DrawTZSymbol makes
// before rendering, so Laden can clear a symbol that would otherwise reserve an empty space in its
// box.
bool TZLesbar(const std::string& tz, bool tzv2025) {
    try {
        const std::string svg = TVYXTZGen(tzv2025).GetSVGfromString(tz);
        GError* err = nullptr;
        RsvgHandle* handle =
            rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), gsize(svg.size()), &err);
        if (err) g_error_free(err);
        if (!handle) return false;
        double sw = 0, sh = 0;
        const bool ok = rsvg_handle_get_intrinsic_size_in_pixels(handle, &sw, &sh) && sw > 0 && sh > 0;
        g_object_unref(handle);
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

// Fits the symbol into the given rectangle and keeps its proportions. Returns false if nothing
// could be rendered, also for a blank text or a side of 5 or less. drawnWidth may be null and is
// written only once the size is known.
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
            // The tighter side decides: a 100 x 100 symbol in a 60 x 42 area is scaled by 0.42 to
            // 42 x 42 and, unless aligned left, moved 9 to the right.
            const double f = std::min(w / sw, h / sh);
            RsvgRectangle vp{alignLeft ? x : x + (w - sw * f) / 2, y + (h - sh * f) / 2, sw * f, sh * f};
            if (drawnWidth) *drawnWidth = vp.width;
            cairo_save(cr);
            // Puts a white ground under the symbol; the save and restore around it give the caller
            // back its own colour.
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_rectangle(cr, vp.x, vp.y, vp.width, vp.height);
            cairo_fill(cr);
            ok = rsvg_handle_render_document(handle, cr, &vp, &err);
            if (err) g_error_free(err);
            cairo_restore(cr);
        }
        g_object_unref(handle);
        return ok;
    } catch (const std::exception&) {
        // A symbol that cannot be rendered is left out.
        return false;
    }
}

void TKommPlanV2::DrawSymbol(const std::string& tz, double x, double y, double w, double h) {
    DrawTZSymbol(FCanvas, tz, FTZV2025, x, y, w, h, nullptr);
}

// The measure must be the Pango one, since the cast is unchecked and the fonts are needed for
// drawing. Layout must have run before, because the rectangle, title lines and part heights come
// from the node.
void TKommPlanV2::DrawBox(TKPTextMeasure& mm, const TKPNode& node) {
    auto& m = static_cast<TPangoMeasure&>(mm);
    const TKPRect& r = node.BoxRect;
    if (r.Empty()) return;
    const int im = InnerMargin();
    const int innerW = r.Width() - 2 * im;
    cairo_set_source_rgb(FCanvas, 0, 0, 0);
    {
        // Four arcs form the rounded corners, and cairo joins them with the straight edges.
        const double rad = im / 2.0, l = r.Left, t = r.Top, rr = r.Right, b = r.Bottom;
        cairo_new_sub_path(FCanvas);
        cairo_arc(FCanvas, rr - rad, t + rad, rad, -M_PI / 2, 0);
        cairo_arc(FCanvas, rr - rad, b - rad, rad, 0, M_PI / 2);
        cairo_arc(FCanvas, l + rad, b - rad, rad, M_PI / 2, M_PI);
        cairo_arc(FCanvas, l + rad, t + rad, rad, M_PI, 3 * M_PI / 2);
        cairo_close_path(FCanvas);
        cairo_stroke(FCanvas);
    }
    // The rectangle is as wide as the box was when measured, so this gives the same symbol width
    // the title was wrapped for.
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
        // Lines that start above the symbol's lower edge use the narrow column beside it, later
        // ones the full width of the box.
        const bool beside = s > 0 && y < symBottom;
        const int l = beside ? colL : r.Left + im, rr = beside ? colR : r.Right - im;
        f.DrawInRect(FCanvas, l, y, rr, y + f.LineHeight(), ShortenText(m, text, rr - l, size, bold), false);
        y += f.LineHeight();
    };
    for (const auto& t : node.TitelZeilen) line(t, BoxFont(11), true);
    if (!Trim(node.Rufname).empty()) line(node.Rufname, BoxFont(9), false);
    if (!Trim(node.Leiter).empty()) line(node.Leiter, BoxFont(9), false);
    if (!Trim(node.Telefon).empty()) line("Tel. " + Trim(node.Telefon), BoxFont(9), false);
    // Starts from the measured head height instead of y, so the channel also sits correctly when
    // the head was enlarged for the symbol or the minimum height.
    int yk = r.Top + node.HKopf;
    if (node.HKanal > 0) {
        if (yk > r.Top && yk < r.Bottom) Line(r.Left, yk, r.Right, yk);
        TPdfText& f = m.Font(BoxFont(10), true);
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
        for (int i = 0; i < std::min(n, 10); ++i) {
            f.DrawInRect(FCanvas, r.Left + im, ye, r.Right - im, ye + f.LineHeight(), node.EMittel[i], true);
            ye += f.LineHeight();
        }
        if (n > 10)
            f.DrawInRect(FCanvas, r.Left + im, ye, r.Right - im, ye + f.LineHeight(),
                         "+ " + std::to_string(n - 10) + " weitere", true);
    }
}

void TKommPlanV2::Zeichne(cairo_t* ACanvas, int APageW, int APageH, const std::string& organisation) {
    // The canvas is borrowed for this call and reset at the end. Page factor and scale are set
    // here already because the header is drawn before Layout runs.
    FCanvas = ACanvas;
    FPageW = APageW;
    FPageH = APageH;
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
    // Goes back to page units so that the header positions hold for each format: on A2, 2245
    // divided by the factor gives 1122 again.
    const double W = APageW / FPageFactor, H = APageH / FPageFactor; // in page units of A4
    rect(50, 50, W - 50, H - 44);
    rect(50, 50, 250, 135);
    rect(248, 50, W - 252, 135);
    rect(W - 254, 50, W - 50, 135);
    cairo_set_line_width(cr, 1);
    const std::string logo = FindBelowNoCase(ProgramFolder(), "logo.png");
    bool logoDrawn = false;
    if (!logo.empty()) {
        cairo_surface_t* img = cairo_image_surface_create_from_png(logo.c_str());
        // cairo returns a surface object even when the file cannot be read, so the status decides
        // and the surface is destroyed in both cases.
        if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
            cairo_set_source_surface(cr, img, PU(60), PU(57));
            cairo_paint(cr);
            logoDrawn = true;
        }
        cairo_surface_destroy(img);
        // The image was the drawing source, so black has to be set again for the text that
        // follows.
        cairo_set_source_rgb(cr, 0, 0, 0);
    }
    // The organisation's name takes the place of a logo that is absent or cannot be loaded.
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
        f.DrawInRect(cr, PU(W - 200) + (PU(W - 50) - PU(W - 200) - f.Width(seite)), PU(H - 40), PU(W - 50),
                     PU(H - 20), seite, false);
    }

    // Needs the same measure the boxes are drawn with, so that measured and drawn text widths
    // agree.
    Layout(m, APageW, APageH);

    const double lw = std::max(1, PU(1));
    cairo_set_line_width(cr, lw);
    cairo_set_source_rgb(cr, 0, 0, 0);
    DrawTreeLines(*FRoot, 0);
    cairo_set_line_width(cr, lw);
    if (FLst && !FLst->BoxRect.Empty()) {
        LinkBoxes(*FLst, *FRoot);
        DrawBox(m, *FLst);
        cairo_set_line_width(cr, lw);
    }
    // A single side command is joined by a straight line. With several, that line would run
    // through the nearer boxes, so they hang on a common line below the top row, each joined at
    // its bottom edge.
    if (FPlacedSide == 1) {
        LinkBoxes(*FRoot, *FNebenEL[0]);
    } else if (FPlacedSide > 1) {
        const int sideBus = FRowTop[0] + FRowH[0] + std::max(FGapY / 4, PU(10));
        const TKPRect& r = FRoot->BoxRect;
        const int mid = (r.Left + r.Right) / 2;
        Line(mid, r.Bottom, mid, sideBus);
        const TKPRect& last = FNebenEL[FPlacedSide - 1]->BoxRect;
        const int lastMid = (last.Left + last.Right) / 2;
        Line(mid, sideBus, lastMid, sideBus);
        for (int i = 0; i < FPlacedSide; ++i) {
            const TKPRect& s = FNebenEL[i]->BoxRect;
            const int sMid = (s.Left + s.Right) / 2;
            Line(sMid, sideBus, sMid, s.Bottom);
        }
    }
    for (int i = 0; i < FPlacedSide; ++i) {
        DrawBox(m, *FNebenEL[i]);
        cairo_set_line_width(cr, lw);
    }
    ForEachTreeBox(FRoot, [&](TKPNode& n) {
        DrawBox(m, n);
        cairo_set_line_width(cr, lw);
    });
    FCanvas = nullptr;
}

// --- order and route --------------------------------------------------------------------------------------

bool ParseKommPlanFormat(const std::string& text, TKommPlanFormat& format) {
    // An unknown or empty text returns false and leaves A4 in format; the route then chooses by
    // the number of sections.
    const std::string t = LowerCase(Trim(text));
    format = TKommPlanFormat::kpfA4;
    if (t == "a4") return true;
    if (t == "a3") {
        format = TKommPlanFormat::kpfA3;
        return true;
    }
    if (t == "a2") {
        format = TKommPlanFormat::kpfA2;
        return true;
    }
    return false;
}

TKommPlanFormat DefaultKommPlanFormat(int count) {
    return count >= 6 ? TKommPlanFormat::kpfA3 : TKommPlanFormat::kpfA4;
}

// Text that is neither a known yes nor a known no, including an empty one, gives the default.
bool ParseBoolParam(const std::string& text, bool def) {
    const std::string t = LowerCase(Trim(text));
    if (t == "1" || t == "true" || t == "ja") return true;
    if (t == "0" || t == "false" || t == "nein") return false;
    return def;
}

// Counts the open sections without the command itself. The NULL test is needed because in SQL a
// comparison of NULL with '1' is not true, and such rows would be missed.
int CountOpenSections(TDBConnection& connection, const std::string& einsatz) {
    if (Trim(einsatz).empty()) return 0;
    TQuery q(connection, "SELECT COUNT(*) AS ANZAHL FROM EINSATZABSCHNITTE WHERE EINSATZNUMMER = :E AND "
                         "CLOSE_TIME IS NULL AND (EINSATZLEITUNG IS NULL OR EINSATZLEITUNG <> '1')");
    q.ParamByName("E").SetString(Trim(einsatz));
    q.Open();
    return q.Eof() ? 0 : q.Field(0).AsInteger();
}

namespace {
void PagePoints(TKommPlanFormat format, double& wPt, double& hPt) {
    // Landscape, so the long side of the sheet is the width.
    wPt = kA4HeightPt;
    hPt = kA4WidthPt;
    if (format == TKommPlanFormat::kpfA3) {
        wPt = kA3HeightPt;
        hPt = kA3WidthPt;
    } else if (format == TKommPlanFormat::kpfA2) {
        wPt = 1684;
        hPt = 1191;
    }
}
} // namespace

void KommPlanPageSize(TKommPlanFormat format, int& width, int& height) {
    double wPt, hPt;
    PagePoints(format, wPt, hPt);
    // Converts points to 1/96 inch and cuts off the fraction: 1684 gives 2245 and 1191 gives 1588.
    width = int(wPt * 4 / 3);
    height = int(hPt * 4 / 3);
}

// Returns 0 on success, 1 without an incident number and 2 when Laden finds nothing to draw. In
// the failure cases only message is set and stream stays as it was.
int ErzeugeKommPlanV2PDF(const TKommPlanAuftrag& order, std::string& stream, std::string& message) {
    if (Trim(order.Einsatz).empty()) {
        message = "Kein Einsatz angegeben!";
        return 1;
    }
    TKommPlanV2 plan(order.Connection, order.TZV2025);
    plan.ZeigeEinsatzmittel = order.ZeigeEinsatzmittel;
    if (!plan.Laden(order.Einsatz, order.Zeile2)) {
        message = "Keine Abschnitte aktiv!";
        return 2;
    }
    int w = 0, h = 0;
    KommPlanPageSize(order.Format, w, h);
    if (w <= 0 || h <= 0) {
        w = 1122;
        h = 794;
    }
    double wPt, hPt;
    PagePoints(order.Format, wPt, hPt);
    std::string pdf;
    TPdfDocument doc(pdf, wPt, hPt);
    cairo_t* cr = doc.Cr();
    cairo_save(cr);
    // Undoes the 4/3 of KommPlanPageSize, so the plan is drawn in its own units on a page measured
    // in points: 2245 * 0.75 is 1683.75 of 1684.
    cairo_scale(cr, 0.75, 0.75);
    plan.Zeichne(cr, w, h, order.Organisation);
    cairo_restore(cr);
    doc.ShowPage();
    doc.Finish();
    // Appended only after Finish, when the document has been closed and its output is complete.
    stream += pdf;
    return 0;
}

void HandleKommPlanV2(TRequestInfo& request, TResponseInfo& response) {
    const auto nr = TryStrToInt(GetRequestParam("einsatznummer", request));
    // A number that is no integer is refused by an exception; a valid one that leads to no plan is
    // answered as text further down.
    if (!nr) throw TRefusal("Ungültiger Aufruf: Einsatznummer nicht korrekt");
    auto conn = GetDBConnection();
    TKommPlanAuftrag order;
    // conn stays in scope until the end of the handler, so the borrowed pointer is valid while the
    // plan loads.
    order.Connection = conn.get();
    order.Einsatz = std::to_string(*nr);
    order.Organisation = OrganisationName();
    if (!ParseKommPlanFormat(GetRequestParam("format", request), order.Format))
        order.Format = DefaultKommPlanFormat(CountOpenSections(*conn, order.Einsatz));
    // Units are shown unless the request clearly says no.
    order.ZeigeEinsatzmittel = ParseBoolParam(GetRequestParam("einsatzmittel", request), true);
    order.TZV2025 = vyxwebservice && vyxwebservice->bTZV2025;
    std::string pdf, message;
    const int result = ErzeugeKommPlanV2PDF(order, pdf, message);
    if (result == 0) {
        response.ContentType = "application/pdf";
        response.ContentText = std::move(pdf);
        return;
    }
    // Both a missing number and an incident with nothing to draw are answered with 404 and the
    // message as plain text.
    response.ResponseNo = (result == 1 || result == 2) ? 404 : 500;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.ContentText = message;
}

} // namespace vyx
