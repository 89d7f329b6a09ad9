// The route /report: templates from html/<userlevel>/ and from `protokolle`, rendered to PDF.

#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/fileutil.h"
#include "common/textutil.h"

#include "support/einsatzenv.h"
#include "support/pdftext.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

namespace {

TEinsatzEnv& Env() {
    return TEinsatzEnv::Get();
}

// Writes into the server's own folder and replaces a file of the same name. Each test writes the
// template it needs before its request, so it does not depend on another test having run.
void WriteTemplate(const std::string& name, const std::string& text) {
    Env().Server().Folder().Write("html/default/" + name, text);
}

// The default cookie is evaluated anew at each call, not once at start-up. An empty cookie stands
// for a request without a login.
THttpResult Report(const std::string& pathAndQuery, const std::string& cookie = Env().Meier()) {
    return Env().Get(pathAndQuery, cookie);
}

// VYX_TEST_PDFS=<folder> keeps the documents of these tests.
void Keep(const std::string& name, const std::string& pdf) {
    if (const char* dir = std::getenv("VYX_TEST_PDFS"))
        WriteFileBytes(std::string(dir) + "/" + name + ".pdf", pdf);
}

// Counts hits that do not overlap, since the search goes on behind each one: "aa" is found twice
// in "aaaa". The searched text must not be empty, or the position would not advance and the loop
// would not end.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// In an {sql} block the part before the bar is the query and the part after it is the text printed
// for each row, with %N% replaced by that row's column. {$anzahl} comes from the query string, so
// the request decides how many rows there are.
const std::string kList =
    "<html><body><h1>Liste</h1><table border=\"1\"><thead><tr><th>Kopfzeile</th></tr></thead>"
    "<tbody>{sql}select seq as N from seq_1_to_1000 where seq <= {$anzahl}|<tr><td>Zeile %N% von "
    "<%EINSATZNUMMER%></td></tr>{/sql}</tbody></table></body></html>";

} // namespace

TEST(ReportRoute, TemplateRowsFillPagesWithFooters) {
    WriteTemplate("liste.txt", kList);
    // The name is written with a capital while the file is liste.txt, so this also covers that the
    // lookup ignores case.
    auto r = Report("/report/Liste?anzahl=120&einsatznummer=7");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    // Compares only the beginning, so parameters after the type would be accepted.
    EXPECT_EQ(r.Header("content-type").rfind("application/pdf", 0), 0u);
    Keep("liste", r.Body);
    auto pages = PdfPages(r.Body);
    // At least two pages are needed, otherwise the repeated table head and the page count in the
    // footer would not be tested.
    ASSERT_GE(pages.size(), 2u);
    for (const auto& p : pages) {
        EXPECT_NEAR(p.Width, 595.28, 0.5);
        EXPECT_NEAR(p.Height, 841.89, 0.5);
    }
    auto texts = PdfPageTexts(r.Body);
    // The loop below uses one index for both lists and takes the total for the footer from pages.
    ASSERT_EQ(texts.size(), pages.size());
    const std::string n = std::to_string(pages.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_NE(texts[i].find("Seite " + std::to_string(i + 1) + " / " + n), std::string::npos) << i;
        EXPECT_NE(texts[i].find("Erstellt: "), std::string::npos) << i;
        // the table head repeats on every page of its table
        EXPECT_NE(texts[i].find("Kopfzeile"), std::string::npos) << i;
    }
    // every row once, on one page, never cut (the rewritten tag prints as its placeholder)
    const std::string all = PdfText(r.Body);
    // The " von " after the number keeps "Zeile 1" from also matching "Zeile 12", and the line
    // break at the end requires the row to be printed on one line. A count of 1 rules out both
    // lost and doubled rows.
    for (int k = 1; k <= 120; ++k)
        EXPECT_EQ(Count(all, "Zeile " + std::to_string(k) + " von {$EINSATZNUMMER}\n"), 1u) << k;
}

// A long table with rows of one to nine lines: every row once and in order, none cut by a page break, the
// head on top of every page, the same page count as ever (portrait and landscape).
TEST(ReportRoute, LongTablesKeepRowOrderPagesAndHeads) {
    // % and * have equal rank and go from left to right, so a row holds 1 + (seq % 9) * 4 words: 5
    // for row 1, 33 for row 8 and 1 for row 9. The rows thus differ in height, and page ends fall
    // at changing places in the cycle.
    WriteTemplate(
        "lang.txt",
        "<html><head><style>td, th { border: 1px solid black; padding: 2px } body { font-size: 12px }"
        "</style></head><body><h1>Langer Bericht</h1><table style=\"border-collapse: collapse; width: "
        "100%\"><thead><tr><th>Kopfnummer</th><th>Kopftext</th></tr></thead><tbody>{sql}select seq as "
        "N, REPEAT('Meldung ', 1 + seq % 9 * 4) as T from seq_1_to_1000 where seq <= 600|<tr><td>Z%N%"
        "</td><td>%T%</td></tr>{/sql}</tbody></table></body></html>");
    struct TCase {
        std::string Query;
        size_t Pages;
    };
    // The page counts are fixed numbers, so a change in row height, margins or break rules shows
    // up here even when all rows are still complete.
    for (const TCase& c : {TCase{"", 19}, TCase{"?quer=1", 26}}) {
        auto r = Report("/report/lang" + c.Query);
        ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
        Keep(c.Query.empty() ? "lang" : "lang-quer", r.Body);
        auto texts = PdfPageTexts(r.Body);
        ASSERT_EQ(texts.size(), c.Pages) << c.Query;
        const std::string n = std::to_string(texts.size());
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_NE(texts[i].find("Seite " + std::to_string(i + 1) + " / " + n), std::string::npos) << i;
        // per page from the top: the head, then whole rows (their id and all their words)
        std::vector<std::vector<TPdfWord>> pages(texts.size());
        // Page numbers of words start at 1, the index of the list at 0.
        for (const auto& w : PdfWords(r.Body))
            if (w.Page >= 1 && size_t(w.Page) <= pages.size()) pages[size_t(w.Page - 1)].push_back(w);
        // Declared outside the page loop, so the row number carries on from page to page and the
        // order is checked over the whole document.
        int next = 1;
        for (size_t p = 0; p < pages.size(); ++p) {
            auto& words = pages[p];
            // Sorted from top to bottom so that the head is met before the rows below it and
            // headBottom is set in time. The sort is stable, so words at the same height keep the
            // order they were delivered in.
            std::stable_sort(words.begin(), words.end(),
                             [](const TPdfWord& a, const TPdfWord& b) { return a.YMin < b.YMin; });
            double headBottom = -1;
            int heads = 0, meldungen = 0, expected = 0;
            for (const auto& w : words) {
                if (w.Text == "Kopfnummer") {
                    ++heads;
                    headBottom = w.YMax;
                } else if (w.Text == "Meldung") {
                    ++meldungen;
                    EXPECT_GT(w.YMin, headBottom) << "Seite " << p + 1;
                } else if (w.Text.size() > 1 && w.Text[0] == 'Z') {
                    EXPECT_EQ(w.Text, "Z" + std::to_string(next)) << "Seite " << p + 1;
                    EXPECT_GT(w.YMin, headBottom) << "Seite " << p + 1;
                    // The same formula as in the query, worked out from the row number. It has to
                    // run before next is raised, or it would describe the following row.
                    expected += 1 + next % 9 * 4;
                    ++next;
                }
            }
            // One head per page, no more and no less: a missing one would mean a page without
            // column titles.
            EXPECT_EQ(heads, 1) << "Seite " << p + 1;
            // If a row were split, its page would show fewer words than its id promises and the
            // next page would show more. Row 8, for example, must bring all its 33 words onto the
            // page where Z8 stands.
            EXPECT_EQ(meldungen, expected) << "Seite " << p + 1; // no row cut at the page's end
        }
        // After 600 rows the counter stands at 601, so rows missing at the end are noticed too.
        EXPECT_EQ(next, 601) << c.Query;
    }
}

// The head repeated on a later page is drawn whole: its top border stands above its text across the table.
TEST(ReportRoute, ARepeatedHeadKeepsItsTopBorder) {
    WriteTemplate(
        "kopfrand.txt",
        "<html><head><style>td, th { border: 1px solid black; padding: 2px } body { font-size: 12px }"
        "</style></head><body><table style=\"border-collapse: collapse; width: 100%\"><thead><tr>"
        "<th>Kopfnummer</th><th>Kopftext</th></tr></thead><tbody>{sql}select seq as N from "
        "seq_1_to_1000 where seq <= 120|<tr><td>Z%N%</td><td>Zeile</td></tr>{/sql}</tbody></table>"
        "</body></html>");
    auto r = Report("/report/kopfrand");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    Keep("kopfrand", r.Body);
    // Page 1 has the original head and page 2 the repeated one; both must pass the same test.
    for (int page : {1, 2}) {
        // Stays unassigned by the loop if the page has no such word; the assertion below catches
        // that before the position is used.
        TPdfWord head;
        for (const auto& w : PdfWords(r.Body))
            if (w.Page == page && w.Text == "Kopfnummer") head = w;
        ASSERT_EQ(head.Page, page);
        // The positions of words are used directly as pixel rows below, which needs one pixel per
        // point.
        const TPdfRaster pic = PdfPageRaster(r.Body, page);
        // the darkest row of the few points above the head's text: a line across most of the page
        int best = 0;
        // Looks only at the six rows above the text, and not above the top of the picture if the
        // head stands very high.
        for (int y = std::max(0, int(head.YMin) - 6); y < int(head.YMin); ++y) {
            int dark = 0;
            for (int x = 0; x < pic.Width; ++x) dark += pic.At(x, y) < 160;
            // Keeps the best single row instead of a sum, because only an unbroken run across one
            // row tells a border from scattered dark pixels.
            best = std::max(best, dark);
        }
        // More than half the page width in one row can only come from a line across the table, not
        // from letters or the short vertical borders.
        EXPECT_GT(best, pic.Width / 2) << "Seite " << page;
    }
}

// Breaks from two sources must both survive: the spellings <br>, <br/> and <BR /> in the template,
// and line feeds inside a database value, which plain HTML would show as blanks. CHAR(10 USING
// utf8mb4) yields the line feed as text and not as a binary string.
TEST(ReportRoute, LineBreaksOfTextAndValuesArePrinted) {
    // a multi-line value of the database, and breaks written in the template
    WriteTemplate(
        "zeilen.txt",
        "<p>eins<br>zwei<br/>drei<BR />vier</p><p>{sql}select CONCAT('Zeile 7', CHAR(10 USING utf8mb4), "
        "'zweite Zeile', CHAR(10 USING utf8mb4), 'dritte') as T|%T%{/sql}</p>");
    auto r = Report("/report/zeilen");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    Keep("zeilen", r.Body);
    const std::string text = PdfText(r.Body);
    EXPECT_NE(text.find("eins\nzwei\ndrei\nvier\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Zeile 7\nzweite Zeile\ndritte\n"), std::string::npos) << text;
}

// Each field of the row is a trap for a second round of replacement: BEFUND holds the name of
// another column, and NOTIZ holds a request placeholder. The latter is joined by CONCAT in the
// database, since written in one piece it would already be replaced in the query.
TEST(ReportRoute, ValuesHoldingPlaceholdersPrintAsText) {
    // values are put in once: a value that looks like a placeholder never takes another field's data
    WriteTemplate(
        "platzhalter.txt",
        "<p>{sql}select '%DIAGNOSE%' as BEFUND, 'Fraktur' as DIAGNOSE, CONCAT('{', '$geheim}') as NOTIZ, "
        "'C### {if}' as Z|B=%BEFUND% D=%DIAGNOSE% N=%NOTIZ% Z=%Z%"
        "{innersql}select 'innen' as INNEN|/I=%BEFUND%%INNEN%{/innersql}{/sql}</p>");
    // Gives geheim a real value, so a second replacement would become visible as XYZ.
    auto r = Report("/report/platzhalter?geheim=XYZ");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    const std::string text = PdfText(r.Body);
    // BEFUND prints its literal text both in the outer row and in the inner one, which can use the
    // fields of the row around it.
    EXPECT_NE(text.find("B=%DIAGNOSE% D=Fraktur N={$geheim} Z=C### {if}/I=%DIAGNOSE%innen"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("XYZ"), std::string::npos) << text;
}

TEST(ReportRoute, LandscapeByQuer) {
    WriteTemplate("kurz.txt", "<p>Kurzer Bericht</p>");
    // The name may carry the extension .txt; other tests ask for the template without it.
    auto r = Report("/report/kurz.txt?quer=1");
    ASSERT_EQ(r.Status, 200);
    auto pages = PdfPages(r.Body);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].Width, 841.89, 0.5);
    EXPECT_NEAR(pages[0].Height, 595.28, 0.5);
    EXPECT_NE(PdfText(r.Body).find("Kurzer Bericht"), std::string::npos);
}

TEST(ReportRoute, ForcedPageBreaks) {
    // The break is asked for by an inline style on the second paragraph, so two short lines must
    // end up on two pages.
    WriteTemplate("umbruch.txt", "<p>Erste Seite</p><p style=\"page-break-before: always\">Zweite Seite</p>");
    auto r = Report("/report/umbruch");
    ASSERT_EQ(r.Status, 200);
    auto texts = PdfPageTexts(r.Body);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("Erste Seite"), std::string::npos);
    EXPECT_NE(texts[1].find("Zweite Seite"), std::string::npos);
    EXPECT_NE(texts[1].find("Seite 2 / 2"), std::string::npos);
}

TEST(ReportRoute, DatabaseTemplates) {
    // Clears rows left by an earlier run first, so that each name exists once. The three rows
    // cover a template stored as landscape, one as portrait and one that is switched off for the
    // web.
    ExecScript("DELETE FROM protokolle WHERE NAME LIKE 'vyxtest%';"
               "INSERT INTO protokolle (NAME, TYP, SHOWINVYXWEB, QUER, PROTOKOLL) VALUES "
               "('vyxtest_quer', 'HTML', 1, 1, '<p>Quer {#funktion}</p>'), "
               "('vyxtest_hoch', 'HTML', 1, 0, '<p>Hoch</p>'), "
               "('vyxtest_versteckt', 'HTML', 0, 0, '<p>Nie</p>');");
    // Both the folder part and the name are written in another case than stored, and the template
    // must still be found. Landscape comes from the row here, as the request does not ask for it.
    auto q = Report("/report/VYX/VyxTest_Quer");
    ASSERT_EQ(q.Status, 200);
    ASSERT_EQ(PdfPages(q.Body).size(), 1u);
    EXPECT_NEAR(PdfPages(q.Body)[0].Width, 841.89, 0.5);
    // {#funktion} is a placeholder filled by the server and not by the request, which passes no
    // parameters.
    EXPECT_NE(PdfText(q.Body).find("Quer ELW"), std::string::npos);
    // QUER = 0 is still printed in landscape when the request asks for it
    auto h = Report("/report/vyx/vyxtest_hoch?quer=1");
    ASSERT_EQ(h.Status, 200);
    EXPECT_NEAR(PdfPages(h.Body)[0].Width, 841.89, 0.5);
    auto none = Report("/report/vyx/vyxtest_versteckt");
    // A template that is switched off answers like one that does not exist, with the same status
    // and the same log text.
    EXPECT_EQ(none.Status, 404);
    EXPECT_NE(Env().Server().LogText().find("Report vyxtest_versteckt nicht vorhanden!"), std::string::npos);
}

TEST(ReportRoute, BadRequestsAreRefused) {
    // This block has a query but no bar and no row text; the table below expects 500 for it.
    WriteTemplate("syntax.txt", "<p>{SQL}select 1{/SQL}</p>");
    const std::string outside = Env().Server().Folder().File("geheim.txt");
    // The target really exists outside the template folder, so the refusals below cannot come from
    // a missing file.
    Env().Server().Folder().Write("geheim.txt", "<p>geheim</p>");
    ::unlink(Env().Server().Folder().File("html/default/verweis.txt").c_str());
    // The link lies inside the template folder but points out of it. An existing name would make
    // symlink fail, hence the unlink before it, whose result does not matter when there was
    // nothing to remove.
    ASSERT_EQ(::symlink(outside.c_str(), Env().Server().Folder().File("html/default/verweis.txt").c_str()),
              0);
    struct TCase {
        std::string Path;
        long Status;
        std::string Text; // in the log
    };
    // Each case names the path, the status and a text that the log must contain. The two with
    // lageid use a template that exists, so that their refusal comes from the lageid. The last one
    // shows that the route's own name, unlike a template's, is sensitive to case.
    const TCase cases[] = {
        {"/report/gibtsnicht", 404, "Report gibtsnicht nicht vorhanden!"},
        {"/report/einsatz/../../../geheim", 400, "Ungültiger Name"},
        {"/report/verweis", 400, "Ungültiger Name"},
        {"/report/syntax", 500, "Fehler in der Report-Syntax!"},
        {"/report/kurz?lageid=abc", 400, "Ungültiger Aufruf: Lage-ID nicht korrekt"},
        {"/report/kurz?lageid=987654", 403, "Keine Berechtigung: Die Lage existiert nicht."},
        {"/REPORT/kurz", 500, "Report Handler wurde fälschlicherweise aufgerufen"},
    };
    WriteTemplate("kurz.txt", "<p>Kurzer Bericht</p>");
    for (const auto& c : cases) {
        auto r = Report(c.Path);
        EXPECT_EQ(r.Status, c.Status) << c.Path;
        // "%PDF" is the signature of a PDF, so its absence shows that no document was sent along
        // with the refusal.
        EXPECT_EQ(r.Body.find("%PDF"), std::string::npos) << c.Path;
        EXPECT_NE(Env().Server().LogText().find(c.Text), std::string::npos) << c.Path;
    }
    // user-facing texts reach the browser
    EXPECT_NE(Report("/report/syntax").Body.find("Fehler in der Report-Syntax!"), std::string::npos);
    // without a login: 403 and nothing else
    auto anon = Report("/report/kurz", "");
    EXPECT_EQ(anon.Status, 403);
    EXPECT_EQ(anon.Body.find("%PDF"), std::string::npos);
}

TEST(ReportRoute, PicturesOnlyFromTheirFolders) {
    // Makes a small but valid PNG, so the allowed sources refer to a picture that can really be
    // decoded.
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
    cairo_surface_write_to_png(img, Env().Server().Folder().File("public/bild.png").c_str());
    cairo_surface_destroy(img);
    const std::string png = Env().Server().Folder().Read("public/bild.png");
    // The same picture is also put directly into the server's folder. It exists there, so a
    // refusal of bild.png is about the folder and not about a missing file.
    Env().Server().Folder().Write("bild.png", png);
    Env().Server().Folder().Write("wiki/Seite/bild.png", png);
    // The first three sources are allowed: a relative path, the same with a leading slash, and a
    // wiki file, where the colon separates page and file and a query may follow. The other four
    // must be refused.
    WriteTemplate("bilder.txt", "<p>Bilder</p><img src=\"public/bild.png\"><img src=\"/public/bild.png\">"
                                "<img src=\"/wikifile/Seite:bild.png?v=2\">"
                                "<img src=\"bild.png\"><img src=\"http://127.0.0.1:1/x.png\">"
                                "<img src=\"public/../bild.png\"><img src=\"wikifile/../../bild.png\">");
    auto r = Report("/report/bilder");
    // A refused picture does not spoil the report; it is only logged, and the rest is printed with
    // status 200.
    ASSERT_EQ(r.Status, 200);
    Keep("bilder", r.Body);
    EXPECT_NE(PdfText(r.Body).find("Bilder"), std::string::npos);
    const std::string log = Env().Server().LogText();
    EXPECT_NE(log.find("Fehler bei Imagerequest. (Bild außerhalb der erlaubten Ordner: bild.png)"),
              std::string::npos);
    EXPECT_NE(
        log.find(
            "Fehler bei Imagerequest. (Bilder werden nicht aus dem Netz geladen: http://127.0.0.1:1/x.png)"),
        std::string::npos);
    // This path would lead to the existing bild.png, but it is refused for its ".." and gets
    // another message than a plain path outside the folders.
    EXPECT_NE(log.find("Fehler bei Imagerequest. (Ungültiger Pfad: public/../bild.png)"), std::string::npos);
    EXPECT_NE(log.find("Fehler bei Imagerequest. (Ungültiger Pfad: wikifile/../../bild.png)"),
              std::string::npos);
    // The allowed picture must not be reported as missing; this is the counterpart to the refusals
    // above.
    EXPECT_EQ(log.find("Fehler bei Imagerequest. (Datei nicht gefunden: public/bild.png)"),
              std::string::npos);
}

} // namespace vyx::test

namespace vyx::test {
namespace {
// The document's text without the page footers and line breaks: what the pages print, in order.
std::string PrintedText(const std::string& pdf) {
    std::string all;
    for (const std::string& page : PdfPageTexts(pdf))
        for (const std::string& line : SplitString(page, '\n')) {
            // Footer lines are recognised by how they begin, so a template checked with this
            // helper must not print lines of its own that start with these words.
            if (line.rfind("Seite ", 0) == 0 || line.rfind("Erstellt: ", 0) == 0) continue;
            all += line;
            // Lines stay separated here; the caller splits them again and decides how to join
            // them.
            all += '\n';
        }
    return all;
}
} // namespace

TEST(ReportRoute, WordsWiderThanTheirLineBreakAnywhere) {
    // an address of 327 characters in a paragraph and in a table cell, and a text of 65,535 bytes
    const std::string adresse = "https://karte.example/einsatz?" + std::string(297, 'q');
    // Guards the test data: 30 characters of address and 297 times q, the same as the REPEAT in
    // the template.
    ASSERT_EQ(adresse.size(), 327u);
    WriteTemplate("breit.txt",
                  "<p>Meldung: {sql}select REPEAT('q', 297) as Q|https://karte.example/einsatz?%Q%{/sql}</p>"
                  "<table border=\"1\"><tr><td>MELDUNG</td><td>{sql}select REPEAT('q', 297) as Q|"
                  "https://karte.example/einsatz?%Q%{/sql}</td></tr></table>"
                  "<p>{sql}select REPEAT('Ab', 32767) as L|%L%X{/sql}</p>");
    auto r = Report("/report/breit");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    Keep("breit", r.Body);
    // The paragraph, the cell beside its label (which stands at the cell's middle line) and the long
    // text, read line by line, are what was given.
    std::string lang;
    for (int i = 0; i < 32767; ++i) lang += "Ab";
    lang += "X";
    // 32767 pairs and the closing X make 2 * 32767 + 1 = 65535 bytes.
    EXPECT_EQ(lang.size(), 65535u);
    std::string gedruckt;
    // Joins the lines without a separator, as a break inside a long word adds no character. The
    // label shares a line with a piece of the address, so it is cut off after its 7 letters and
    // the blanks around the rest are removed. "Meldung: " is not affected, because the comparison
    // is exact in case.
    for (const std::string& line : SplitString(PrintedText(r.Body), '\n'))
        gedruckt += line.rfind("MELDUNG", 0) == 0 ? Trim(line.substr(7)) : line;
    // A plain truth check with a shortened message, so a failure prints at most 1000 bytes and not
    // both long texts.
    EXPECT_TRUE(gedruckt == "Meldung: " + adresse + adresse + lang) << gedruckt.substr(0, 1000);
    // Every line stays on the page: no word reaches past the right margin.
    for (const TPdfWord& w : PdfWords(r.Body)) EXPECT_LE(w.XMax, 595.3 - 30) << w.Text.substr(0, 40);
}

TEST(ReportRoute, CharactersTheDefaultFontsLackPrint) {
    // The two signs are four-byte UTF-8 sequences and so lie beyond the Basic Multilingual Plane.
    // They stand between ordinary words, so the switch to another font and back within a line is
    // covered as well.
    WriteTemplate("zeichen.txt", "<p>Fahrzeug \xF0\x9F\x9A\x92 Notenschl\xC3\xBC"
                                 "ssel \xF0\x9D\x84\x9E Ende</p>");
    auto r = Report("/report/zeichen");
    ASSERT_EQ(r.Status, 200) << r.Body.substr(0, 300);
    Keep("zeichen", r.Body);
    const std::string text = PdfText(r.Body);
    // Finding the text again shows that the characters can be extracted in order, but not that
    // they are drawn properly; for that the font name is looked up in the raw file.
    EXPECT_NE(text.find("Fahrzeug \xF0\x9F\x9A\x92 Notenschl\xC3\xBCssel \xF0\x9D\x84\x9E Ende"),
              std::string::npos)
        << text;
    // The two come from the font that has them (drawn, not as boxes of a font that lacks them).
    EXPECT_NE(r.Body.find("+Symbola"), std::string::npos);
}

} // namespace vyx::test
