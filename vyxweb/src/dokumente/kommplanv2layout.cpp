// The communication plan's layout: the measures, the text rules and the boxes placed on the page.
#include "dokumente/kommplanv2.h"

#include <algorithm>
#include <cmath>

#include "common/textutil.h"
#include "core/logging.h"

namespace vyx {

namespace {

// Places the loaded boxes on the page: first the columns, then the row heights, then the
// rectangles. Layout narrows the tree until the command's neighbours have room, takes FScale from
// the box width and lowers it until the rows fit the height. The measures read FPageFactor and
// FScale on each call, so boxes must be measured again after a change and drawn with the final
// values. Laden must have set the root, slots and levels before. Rounding goes to the nearest
// integer, by default with halves to even: 2.5 gives 2, 3.5 gives 4.
int RoundEven(double v) {
    return int(std::nearbyint(v));
}

} // namespace

// --- measures -------------------------------------------------------------------------------------------

int TKommPlanV2::PU(double n) const {
    // Converts from a page 1122 units wide: at a width of 2244, PU(7) is 14.
    return RoundEven(n * FPageFactor);
}
int TKommPlanV2::BoxFont(int n) const {
    // The square root lets text shrink more slowly than the box. At page factor 1 and FScale 0.35,
    // size 11 becomes 7, and size 9 would be 5 but is held at 6.
    return std::max(6, RoundEven(n * FPageFactor * std::sqrt(FScale)));
}
int TKommPlanV2::HeaderFont(int n) const {
    // Leaves FScale out, so a crowded tree does not shrink the page header.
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
int TKommPlanV2::SymbolWidth(const TKPNode& node, int w) const {
    // Zero means no symbol, and the text then gets the full width. MeasureBox and DrawBox both ask
    // here with the same width, so they agree on the columns.
    if (Trim(node.Taktzeichen).empty() || SymbolHeight() < 14) return 0;
    int s = RoundEven(std::min(w * 0.36, PU(60) * FScale));
    // At page factor 1, a box 50 wide would get a symbol of 18, below the 20 required, and so gets
    // none.
    return s < PU(20) ? 0 : s;
}
int TKommPlanV2::CommandWidth() const {
    return std::max(FBoxW, PU(180));
}
int TKommPlanV2::ColumnGap() const {
    return PU(26);
}
int TKommPlanV2::Centre(const TKPNode& node) const {
    // XPos counts slots and may be fractional; the 0.5 leads to the slot's middle. With FTreeLeft
    // 56 and slots of 200, XPos 1.5 gives 456.
    return RoundEven(FTreeLeft + (node.XPos + 0.5) * FSlotW);
}

// Leaves take the next free slot from left to right, and a parent sits midway between its first
// and last child, so children must be placed first. If A has leaves in slots 0 and 1 and its
// sibling B is the leaf in slot 2, A gets 0.5 and their parent 1.25.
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

void TKommPlanV2::ForEachTreeBox(TKPNode* node, const std::function<void(TKPNode&)>& f, int depth) {
    f(*node);
    if (depth > int(FNodes.size())) return;
    for (TKPNode* c : node->Kinder) ForEachTreeBox(c, f, depth + 1);
}

// --- text rules ---------------------------------------------------------------------------------------

std::string TKommPlanV2::ShortenText(TKPTextMeasure& m, const std::string& text, int width, int sizePt,
                                     bool bold) {
    // A width of 0 or less means no limit here.
    if (width <= 0 || m.TextWidth(text, sizePt, bold) <= width) return text;
    std::string t = text;
    // At least one character and the dot remain, even if that is still too wide.
    while (Utf8Length(t) >= 2) {
        t = Utf8Copy(t, Utf8Length(t) - 1);
        if (m.TextWidth(t + ".", sizePt, bold) <= width) break;
    }
    return t + ".";
}

std::vector<std::string> TKommPlanV2::WrapText(TKPTextMeasure& m, const std::string& text, int width,
                                               int maxLines, int sizePt, bool bold, int* dropped) {
    std::vector<std::string> lines;
    const std::string t = Trim(text);
    if (t.empty()) return lines;
    std::string line;
    for (const auto& w : SplitString(t, ' ')) {
        if (w.empty()) continue;
        const std::string candidate = line.empty() ? w : line + " " + w;
        // Words are not split: one wider than the box gets a line of its own and is shortened at
        // the end.
        if (!line.empty() && m.TextWidth(candidate, sizePt, bold) > width) {
            lines.push_back(line);
            line = w;
        } else {
            line = candidate;
        }
    }
    if (!line.empty()) lines.push_back(line);
    if (int(lines.size()) > maxLines) {
        // Adds the number of lines cut off to the caller's count, so the caller must reset it.
        if (dropped) *dropped += int(lines.size()) - maxLines;
        lines.resize(maxLines);
    }
    for (auto& l : lines) l = ShortenText(m, l, width, sizePt, bold);
    return lines;
}

int TKommPlanV2::MeasureBox(TKPTextMeasure& m, TKPNode& node, int w) {
    if (w <= 0) w = FBoxW;
    node.BoxWidth = w;
    const int im = InnerMargin();
    const int s = SymbolWidth(node, w);
    // At scale and page factor 1 a box of 215 has margins of 7 and a symbol of 60, which leaves
    // 215 - 14 - 60 - 7 = 134 for text.
    int textW = w - 2 * im - s - (s > 0 ? im : 0);
    textW = std::max(textW, PU(24));
    const std::string title = ReplaceAllText(node.Bezeichnung, "Bereitstellungsraum", "BSR");
    node.TitelZeilen = WrapText(m, title, textW, 2, BoxFont(11), true, &FDroppedTitleWords);
    int textH = int(node.TitelZeilen.size()) * m.LineHeight(BoxFont(11), true);
    for (const std::string* t : {&node.Rufname, &node.Leiter, &node.Telefon})
        if (!Trim(*t).empty()) textH += m.LineHeight(BoxFont(9), false);
    const int symBlock = s > 0 ? SymbolHeight() + 2 * SymbolGap() : 0;
    node.HKopf = 2 * im + std::max(textH, symBlock);
    node.HKanal = Trim(node.Kanal).empty() ? 0 : 2 * im + m.LineHeight(BoxFont(10), true);
    const int n = int(node.EMittel.size());
    // One heading, at most ten entries and one line for the rest: 13 entries take 11 lines below
    // the heading. DrawBox prints the same number.
    node.HEM = n == 0 ? 0
                      : 2 * im + m.LineHeight(BoxFont(9), true) +
                            m.LineHeight(BoxFont(9), false) * (std::min(n, 10) + (n > 10 ? 1 : 0));
    int h = node.HKopf + node.HKanal + node.HEM;
    if (h < PU(46)) {
        // The head takes the extra height, because DrawBox finds the channel and unit parts by
        // adding up HKopf and HKanal from the top.
        node.HKopf += PU(46) - h;
        h = PU(46);
    }
    node.BoxHeight = h;
    return h;
}

// --- layout -------------------------------------------------------------------------------------------

void TKommPlanV2::Layout(TKPTextMeasure& m, int APageW, int APageH) {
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
    auto roomLeft = [&] { return Centre(*FRoot) - CommandWidth() / 2 - ColumnGap() - FMarginL; };
    // The space between the right margin and the command box's right edge, less one column gap.
    // Both lambdas follow the current round's slot and box widths.
    auto roomRight = [&] {
        return FPageW + CommandWidth() / 2 - FMarginL - Centre(*FRoot) - CommandWidth() - ColumnGap();
    };
    // Narrowing the area moves the command box and changes the room beside it, so the shortage is
    // worked out anew each round.
    for (int round = 0; round < 8; ++round) {
        const int areaW = areaR - areaL;
        // The cap keeps a few boxes together: an area of 1010 with 2 slots gives 263 per slot
        // instead of 505, and the tree is centred.
        FSlotW = std::min(double(areaW) / FSlots, double(PU(215) + PU(48)));
        FTreeLeft = RoundEven(areaL + (areaW - FSlots * FSlotW) / 2);
        FBoxW = RoundEven(std::clamp(FSlotW - PU(16), double(PU(44)), double(PU(215))));
        const int needL = FLst ? PU(100) : 0;
        int shortL = std::max(0, needL - roomLeft());
        const int needR = nSide > 0 ? nSide * PU(100) + (nSide - 1) * ColumnGap() : 0;
        int shortR = std::max(0, needR - roomRight());
        if (shortL == 0 && shortR == 0) break;
        // The tree keeps at least a third of the width between the margins. Shortages beyond that
        // are cut in proportion: 50 left and 150 right with 100 allowed become 25 and 75.
        const int allowed = areaW - (FPageW - 2 * FMarginL) / 3;
        if (allowed <= 0) break;
        if (shortL + shortR > allowed) {
            shortR = shortR * allowed / (shortL + shortR);
            shortL = allowed - shortR;
        }
        areaL += shortL;
        areaR -= shortR;
    }
    FScale = std::max(0.35, std::min(1.0, double(FBoxW) / PU(215)));
    FLstW = CommandWidth();
    // The floor can exceed the room; the placing below then leaves the box out.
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
    while (true) {
        // Each pass measures everything again, since smaller fonts change the wrapping; only the
        // last pass may count dropped lines.
        FDroppedTitleWords = 0;
        std::fill(FRowH.begin(), FRowH.end(), 0);
        ForEachTreeBox(FRoot, [&](TKPNode& n) {
            int h = MeasureBox(m, n, &n == FRoot ? CommandWidth() : FBoxW);
            FRowH[n.Ebene] = std::max(FRowH[n.Ebene], h);
        });
        // Dispatch and side boxes share row 0 with the root, so the first level starts below the
        // tallest of them.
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
    // Spare height widens the gaps up to a limit: 100 left over 2 levels adds 50 to each gap.
    // Without levels there is no gap to divide by.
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
        // An empty rectangle marks a box as not placed, and the drawing skips it.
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
    // Side boxes are dropped from the end of the list until the group fits: in a space of 250 with
    // boxes of 100 and gaps of 26, three need 352 and two need 226, so two stay, 12 in from the
    // left.
    const int left = root.Right + ColumnGap(), right = FPageW - FMarginL;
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
    // The drawing relies on exactly the first n entries of FNebenEL having a rectangle.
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

} // namespace vyx
