/*
 * Draws the communication plan of one incident as a landscape A4 PDF, with the command on top,
 * open sections below it and their subsections in the bottom row. ErzeugeKommPlan reads all data
 * first, passes the subsection counts to KommPlanPages to spread the sections over pages, and then
 * draws page by page through TPage. KommPlanSectionX and the drawing loop share a grid of five
 * columns, 200 units apart with centres from 160 to 960, so their numbers must change together.
 * The response receives the PDF only after the last page is finished.
 */
#include "dokumente/kommplan.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>

#include "auth/rechte.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "dokumente/kommplanv2.h"
#include "dokumente/pdfcanvas.h"

namespace vyx {

namespace {

// One row of the sections table. Count is filled only where the query delivers ANZAHL, and Kinder
// only for top-level sections, so the tree is one level deep.
struct TKPAbschnitt {
    std::string ID, Bezeichnung, Rufname, Kanal, EAL, Taktzeichen;
    int Count = 0;
    std::vector<TKPAbschnitt> Kinder;
};

std::string Field(TQuery& q, const char* name) {
    TField& f = q.FieldByName(name);
    return f.IsNull() ? std::string() : f.AsString();
}

std::string ChannelText(const std::string& k) {
    return k.empty() ? std::string() : "<" + k + ">";
}

std::string SectionName(const std::string& name) {
    std::string n = ReplaceFirstText(name, "Bereitstellungsraum", "BSR");
    // The replacement comes first so that the short form counts towards the 22 characters. A
    // longer name keeps 22 and gains a full stop, 23 in all.
    return Utf8Length(n) > 22 ? Utf8Copy(n, 22) + "." : n;
}

// The first "Bereitstellungsraum" in exactly this case as "BSR".
std::string ShortBSR(const std::string& name) {
    size_t p = name.find("Bereitstellungsraum");
    // 19 is the length of the searched word, so "Bereitstellungsraum Nord" becomes "BSR Nord".
    return p == std::string::npos ? name : name.substr(0, p) + "BSR" + name.substr(p + 19);
}

const char* const kLstSymbol =
    "<stelledach iconbig=\"stelledach_oben\" text_person=\"LtS\" fgcolor=\"#000000\" bgcolor=\"#ffff00\" "
    "fontsize=\"80\">";

// The page canvas of version 1: fonts in points on canvas units.
class TPage {
public:
    TPage(cairo_t* cr, PangoContext* ctx) : Cr(cr), FCtx(ctx) {}
    cairo_t* Cr;
    TPdfText& Font(int sizePt, bool bold) {
        auto& f = FFonts[{sizePt, bold}];
        // Undoes the page scale of 0.75: size 11 becomes 14.67 canvas units, which print as 11
        // points. Each size and weight is created once per TPage and kept for later calls.
        if (!f) f = std::make_unique<TPdfText>(FCtx, kDefaultFontFamily, sizePt * 4.0 / 3.0, bold);
        return *f;
    }
    void Text(int x, int y, const std::string& t, int size, bool bold) { Font(size, bold).Draw(Cr, x, y, t); }
    void Wrapped(int l, int t, int r, int b, const std::string& s, int size, bool bold) {
        Font(size, bold).DrawWrapped(Cr, l, t, r, b, s);
    }
    void Centred(int l, int t, int r, int b, const std::string& s, int size, bool bold) {
        Font(size, bold).DrawInRect(Cr, l, t, r, b, s, true);
    }
    void Rect(int l, int t, int r, int b) {
        cairo_rectangle(Cr, l, t, r - l, b - t);
        cairo_stroke(Cr);
    }
    // A bar: a rectangle 2 units wide or high drawn with the pen.
    void Bar(int l, int t, int r, int b) { Rect(l, t, r, b); }
    void Line(int x1, int y1, int x2, int y2) {
        cairo_move_to(Cr, x1, y1);
        cairo_line_to(Cr, x2, y2);
        cairo_stroke(Cr);
    }
    void Symbol(const std::string& tz, int x, int y, int centreWidth, int height, bool v2025) {
        // A centreWidth of 0 selects the other form of the call, with a width of four times the
        // height.
        if (centreWidth != 0)
            DrawTZSymbol(Cr, tz, v2025, x, y, centreWidth, height);
        else
            DrawTZSymbol(Cr, tz, v2025, x, y, height * 4, height, nullptr, true);
        // Sets the colour back to black, so that lines and texts after a symbol do not depend on
        // the colour it left behind.
        cairo_set_source_rgb(Cr, 0, 0, 0);
    }

private:
    PangoContext* FCtx;
    std::map<std::pair<int, bool>, std::unique_ptr<TPdfText>> FFonts;
};

} // namespace

// Tells whether the section after this one can still follow on the page, judged by this section's
// slot and the next one's subsections. The sum may reach 5 with at most one subsection, otherwise
// only 4: slot 4 with one fits, slot 1 with three fits, slot 2 with three does not. The last
// section has no successor and gives false.
bool KommPlanNextFits(int slot, const std::vector<int>& children, int section) {
    if (slot > 4 || section + 1 >= int(children.size())) return false;
    const int c = children[section + 1];
    if (c + slot > 5) return false;
    if (c > 1 && c + slot > 4) return false;
    return true;
}

// Gives the centre of a section's box. With a fitting successor it stands over its own columns:
// slot 1 with two subsections gives 460, midway between 360 and 560. Otherwise it goes to the
// right edge at 960, or to the middle at 560 if it starts the page. ErzeugeKommPlan tests for
// exactly 960 when it places the subsections.
int KommPlanSectionX(int slot, const std::vector<int>& children, int section) {
    const int c = children[section];
    if (KommPlanNextFits(slot, children, section))
        return c < 2 ? slot * 200 + 160 : slot * 200 + c * 100 + 60;
    return slot > 0 ? 960 : 560;
}

// Fills pages in the given order without leaving a section out. For the counts 0, 2, 3 the first
// page takes sections 0 and 1 at slots 0 and 1; the next free slot is 3, and 3 + 3 is not below 6,
// so section 2 opens a second page at slot 0. An empty list gives no pages.
std::vector<std::vector<TKommPlanSlot>> KommPlanPages(const std::vector<int>& children) {
    std::vector<std::vector<TKommPlanSlot>> pages;
    const int n = int(children.size());
    // A section without subsections still occupies one column for its own box.
    auto slots = [&](int i) { return std::max(1, children[i]); };
    int i = 0;
    while (i < n) {
        std::vector<TKommPlanSlot> page;
        if (KommPlanNextFits(0, children, i)) {
            page.push_back({i, 0});
            int slot = slots(i);
            ++i;
            // At most four more sections join the first, one for each remaining column.
            for (int k = 0; k < 4 && i < n && slot <= 4 && slot + children[i] < 6; ++k) {
                page.push_back({i, slot});
                slot += slots(i);
                ++i;
            }
        } else {
            page.push_back({i, 0});
            ++i;
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

void ErzeugeKommPlan(const std::string& einsatznummer, const std::string& organisation,
                     TResponseInfo& response) {
    const auto parsed = TryStrToInt(einsatznummer);
    // The next line dereferences the number, so Refuse must not return here.
    if (!parsed) Refuse("Ungültige Einsatznummer", 500, 3);
    const int nr = *parsed;
    auto conn = GetDBConnection();
    // The left join keeps the incident's row even without an open command section, whose fields
    // are then null and read as empty texts. If there are several, only the one with the lowest ID
    // is used.
    TQuery inc(*conn,
               "SELECT E.ORT, E.ORTSTEIL, E.STICHWORT_KLARTEXT, A.EAL, A.RUFNAME, A.KANAL, A.LST_NAME, "
               "A.LST_KANAL, A.TAKTZEICHEN FROM EINSAETZE E LEFT JOIN EINSATZABSCHNITTE A ON "
               "A.EINSATZNUMMER = E.EINSATZNUMMER AND A.EINSATZLEITUNG = '1' AND A.CLOSE_TIME IS NULL "
               "WHERE E.EINSATZNUMMER = :E ORDER BY A.ID");
    inc.ParamByName("E").SetInteger(nr);
    inc.Open();
    // An unknown incident is answered like an invalid number.
    if (inc.Eof()) Refuse("Ungültige Einsatznummer", 500, 3);
    // The keyword is cut to 25 characters first, so that a long one leaves room for the place
    // within the 75 of the whole line.
    const std::string header = Utf8Copy(Utf8Copy(Field(inc, "STICHWORT_KLARTEXT"), 25) + " - " +
                                            Field(inc, "ORT") + " " + Field(inc, "ORTSTEIL"),
                                        75);
    const std::string elName = Field(inc, "EAL"), elRuf = Field(inc, "RUFNAME"),
                      elKanal = Field(inc, "KANAL");
    const std::string lstName = Field(inc, "LST_NAME"), lstKanal = Field(inc, "LST_KANAL");
    const std::string elTZ = Field(inc, "TAKTZEICHEN");

    auto readSections = [&](const std::string& sql, const char* paramName, const std::string& value) {
        std::vector<TKPAbschnitt> list;
        TQuery q(*conn, sql);
        q.ParamByName("E").SetInteger(nr);
        if (paramName) q.ParamByName(paramName).SetString(value);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            TKPAbschnitt a;
            a.ID = Field(q, "ID");
            a.Bezeichnung = Field(q, "BEZEICHNUNG");
            a.Rufname = Field(q, "RUFNAME");
            a.Kanal = Field(q, "KANAL");
            a.EAL = Field(q, "EAL");
            a.Taktzeichen = Field(q, "TAKTZEICHEN");
            // Only the query for the top-level sections has this column; for the others the count
            // stays 0.
            if (q.FindField("ANZAHL")) a.Count = q.FieldByName("ANZAHL").AsInteger();
            list.push_back(std::move(a));
        }
        return list;
    };
    const std::string cols = "A.ID, A.BEZEICHNUNG, A.RUFNAME, A.KANAL, A.EAL, A.TAKTZEICHEN";
    auto side = readSections(
        "SELECT " + cols +
            " FROM EINSATZABSCHNITTE A WHERE A.EINSATZNUMMER = :E AND "
            "A.CLOSE_TIME IS NULL AND (A.PARENT IS NULL OR A.PARENT = -1) AND A.EINSATZLEITUNG = 2 "
            "ORDER BY A.BEZEICHNUNG",
        nullptr, "");
    // NULL needs its own test, because NULL NOT IN (1, 2) is not true in SQL and would drop
    // sections without a command mark. The values 1 and 2 are left out here, since the command and
    // the side commands are read separately.
    auto sections = readSections(
        "SELECT " + cols +
            ", (SELECT COUNT(*) FROM EINSATZABSCHNITTE C WHERE C.PARENT = A.ID AND C.CLOSE_TIME IS "
            "NULL) AS ANZAHL FROM EINSATZABSCHNITTE A WHERE A.EINSATZNUMMER = :E AND A.CLOSE_TIME IS NULL "
            "AND "
            "(A.PARENT IS NULL OR A.PARENT = -1) AND (A.EINSATZLEITUNG IS NULL OR A.EINSATZLEITUNG NOT IN "
            "(1, 2)) "
            "ORDER BY A.BEZEICHNUNG",
        nullptr, "");
    // Without an ordinary section the answer is a plain text, even if a command or side command
    // exists.
    if (sections.empty()) {
        response.ContentType = "text/plain";
        response.CharSet = "utf-8";
        response.ContentText = "Es wurden noch keine Abschnitte angelegt. Aus diesem Grund konnte kein "
                               "Kommunikationsverzeichnis erstellt werden.";
        return;
    }
    std::vector<int> children;
    for (auto& s : sections) {
        // The count saves a query for sections without subsections. The layout then relies on the
        // rows actually read, not on the count.
        if (s.Count > 0)
            s.Kinder = readSections("SELECT " + cols +
                                        " FROM EINSATZABSCHNITTE A WHERE A.EINSATZNUMMER = :E AND "
                                        "A.PARENT = :P AND A.CLOSE_TIME IS NULL ORDER BY A.BEZEICHNUNG",
                                    "P", s.ID);
        children.push_back(int(s.Kinder.size()));
    }
    const bool v2025 = vyxwebservice && vyxwebservice->bTZV2025;
    const auto pages = KommPlanPages(children);
    const int total = int(pages.size());
    const std::string logo = FindBelowNoCase(ProgramFolder(), "logo.png");
    // Taken once, so every page carries the same time.
    const TDateTime now = Now();

    std::string pdf;
    TPangoContext ctx;
    TPdfDocument doc(pdf, kA4HeightPt, kA4WidthPt);
    cairo_t* cr = doc.Cr();
    try {
        for (int p = 0; p < total; ++p) {
            cairo_save(cr);
            // Turns 96 units per inch into PDF points, which makes the sheet about 1122 by 793
            // units. The save and restore around each page keep the scale from building up; a
            // second page would otherwise be drawn at 0.5625.
            cairo_scale(cr, 0.75, 0.75);
            TPage pg(cr, ctx.Get());
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_set_line_width(cr, 2);
            bool logoDrawn = false;
            if (!logo.empty()) {
                cairo_surface_t* img = cairo_image_surface_create_from_png(logo.c_str());
                if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
                    cairo_set_source_surface(cr, img, 60, 57);
                    cairo_paint(cr);
                    logoDrawn = true;
                }
                // Cairo's source pattern holds its own reference to the image, so ours can be
                // released here. Setting black afterwards matters, as strokes and texts would
                // otherwise be painted with the logo.
                cairo_surface_destroy(img);
                cairo_set_source_rgb(cr, 0, 0, 0);
            }
            // The organisation's name takes the logo's place when the file is absent or cannot be
            // read as PNG.
            if (!logoDrawn) pg.Wrapped(60, 57, 244, 90, organisation, 9, false);
            pg.Rect(50, 50, 1070, 756);
            pg.Rect(50, 50, 250, 135);
            pg.Rect(248, 50, 870, 135);
            pg.Rect(868, 50, 1070, 135);
            pg.Text(265, 56, "Kommunikationsplan", 20, true);
            pg.Text(265, 100, "Einsatz: " + header, 11, false);
            pg.Text(880, 114, "Stand: " + DateToStr(now) + " " + TimeToStr(now), 9, false);
            pg.Text(1000, 732, "Seite " + std::to_string(p + 1) + " / " + std::to_string(total), 8, false);
            cairo_set_line_width(cr, 1);
            // The incident command.
            pg.Rect(435, 160, 685, 280);
            pg.Text(443, 165, "Einsatzleitung", 11, true);
            pg.Wrapped(443, 184, 580, 210, elName, 10, false);
            pg.Wrapped(443, 214, 570, 250, elRuf, 10, false);
            pg.Line(436, 256, 683, 256);
            pg.Centred(443, 257, 678, 280, ChannelText(elKanal), 10, true);
            pg.Symbol(elTZ, 596, 170, 0, 46, v2025);
            if (!lstName.empty()) {
                pg.Rect(80, 160, 310, 260);
                pg.Text(94, 165, "Leitstelle", 11, true);
                pg.Text(94, 186, lstName, 10, false);
                pg.Wrapped(94, 208, 244, 255, ChannelText(lstKanal), 9, true);
                pg.Symbol(kLstSymbol, 245, 175, 50, 58, v2025);
                pg.Bar(311, 209, 436, 211);
            }
            if (side.size() == 1) {
                const auto& s = side[0];
                pg.Rect(800, 160, 1040, 280);
                pg.Wrapped(810, 165, 920, 200, s.Bezeichnung, 11, true);
                pg.Wrapped(810, 205, 950, 220, s.EAL, 10, false);
                pg.Wrapped(810, 225, 950, 250, s.Rufname, 10, false);
                pg.Line(800, 256, 1038, 256);
                pg.Centred(810, 257, 1030, 280, ChannelText(s.Kanal), 10, true);
                pg.Symbol(s.Taktzeichen, 955, 170, 80, 44, v2025);
                pg.Bar(686, 209, 799, 211);
            } else if (side.size() >= 2) {
                if (side.size() > 2)
                    TryWriteLog("Kommunikationsplan: " + std::to_string(side.size() - 2) + " von " +
                                    std::to_string(side.size()) + " Nebeneinsatzleitungen nicht gezeichnet",
                                6);
                // The first side command by name stands at the far right and the second between it
                // and the incident command. The two bars below close the gaps from 870 to 900 and
                // from 685 to 720.
                const int lefts[2] = {900, 720};
                for (int k = 0; k < 2; ++k) {
                    const auto& s = side[k];
                    const int l = lefts[k], r = l + 150;
                    pg.Rect(l, 160, r, 280);
                    pg.Symbol(s.Taktzeichen, l + 38, 170, 80, 44, v2025);
                    pg.Text(l + 5, 220, ShortBSR(s.Bezeichnung), 10, true);
                    pg.Wrapped(l + 5, 237, r - 5, 250, s.Rufname, 9, false);
                    pg.Line(l, 256, r - 2, 256);
                    pg.Centred(l + 5, 257, r - 5, 280, ChannelText(s.Kanal), 10, true);
                }
                pg.Bar(871, 209, 899, 211);
                pg.Bar(686, 209, 719, 211);
            }
            // The stem from the command box down to the line at height 320, from which all
            // sections hang.
            pg.Bar(559, 280, 561, 321);
            auto channelSize = [](const std::string& t) {
                size_t n = Utf8Length(t);
                // The length includes the angle brackets: a channel of 19 characters counts as 21
                // and is set in size 8, one of 31 counts as 33 and gets size 7.
                return n > 32 ? 7 : n > 20 ? 8 : 10;
            };
            for (const auto& placed : pages[p]) {
                const auto& a = sections[placed.Section];
                const int s = placed.Slot, c = int(a.Kinder.size());
                const int x = KommPlanSectionX(s, children, placed.Section);
                // A section with subsections sits 100 units higher: its box ends at 520, which
                // leaves room for the connecting lines and the lower row from 560 to 730.
                const int y0 = c > 0 ? 350 : 450;
                pg.Rect(x - 90, y0, x + 90, y0 + 170);
                pg.Bar(x - 1, 319, x + 1, y0);
                // Each section draws its own stretch to the middle, and the overlapping stretches
                // form one line. At 560 the stem already meets it.
                if (x != 560) pg.Bar(std::min(x, 560), 319, std::max(x, 560), 321);
                pg.Text(x - 80, y0 + 80, SectionName(a.Bezeichnung), 11, true);
                pg.Text(x - 80, y0 + 101, a.Rufname, 10, false);
                pg.Text(x - 80, y0 + 118, a.EAL, 10, false);
                pg.Line(x - 89, y0 + 142, x + 88, y0 + 142);
                const std::string ch = ChannelText(a.Kanal);
                pg.Centred(x - 90, y0 + 146, x + 90, y0 + 170, ch, channelSize(ch), true);
                pg.Symbol(a.Taktzeichen, x - 40, y0 + 15, 80, 58, v2025);
                if (c == 0) continue;
                pg.Bar(x - 1, y0 + 170, x + 1, y0 + 190);
                // A section at the right edge has its subsections moved so that the last one ends
                // in the fifth column. Slot 1 with two subsections gives a shift of 2 and places
                // them at 760 and 960.
                const int shift = x == 960 ? 5 - s - c : 0;
                for (int k = 0; k < c; ++k) {
                    const auto& u = a.Kinder[k];
                    const int cx = (s + k + shift) * 200 + 160;
                    pg.Rect(cx - 90, 560, cx + 90, 730);
                    pg.Bar(cx - 1, 540, cx + 1, 560);
                    // Directly below the section there is no distance to bridge, so a short piece
                    // joins the two stems.
                    if (cx == x)
                        pg.Bar(x - 1, 539, x + 1, 541);
                    else
                        pg.Bar(std::min(cx, x), 539, std::max(cx, x), 541);
                    pg.Text(cx - 80, 640, SectionName(u.Bezeichnung), 11, true);
                    pg.Text(cx - 80, 661, u.Rufname, 10, false);
                    pg.Text(cx - 80, 678, u.EAL, 10, false);
                    pg.Line(cx - 89, 704, cx + 88, 704);
                    const std::string uch = ChannelText(u.Kanal);
                    pg.Centred(cx - 90, 706, cx + 90, 730, uch, channelSize(uch), true);
                    pg.Symbol(u.Taktzeichen, cx - 45, 570, 90, 58, v2025);
                }
            }
            cairo_restore(cr);
            doc.ShowPage();
        }
        // The document writes into the string pdf, so it has to be finished before that string is
        // moved into the response.
        doc.Finish();
    } catch (const std::exception& e) {
        // A plan that failed part-way is not sent.
        LogError(std::string("Fehler beim Erzeugen des Kommplans: ") + e.what());
        throw;
    }
    response.ContentType = "application/pdf";
    response.ContentText = std::move(pdf);
}

} // namespace vyx
