// Master-data embeds and page includes against the test database.

#include <gtest/gtest.h>

#include "core/sqlcore.h"
#include "module/wikimarkup.h"
#include "support/testdb.h"
#include "wikienv.h"

namespace vyx::test {

namespace {

// Runs embeds and page includes against real tables, so that search, row templates and escaping
// are checked together with the database. The suite fills the tables once and its tests share the
// rows; a test that inserts contacts deletes them again. Convert sends a text through ConvertDB
// for one kind of embed, while other tests call FormatWikiPage or ExpandWikiIncludes to see what
// later steps make of the inserted text. Expected strings repeat seeded values to the letter, so a
// changed seed row changes them too.
class WikiEmbeds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WikiServer();
        // Emptied first, because the rows below use fixed IDs and the expected texts count on
        // exactly these hits.
        TruncateTables({"kontakte", "objekte", "einsatzmittel", "ausruestung", "wiki_eintraege"});
        // The rows carry the edge cases: contact 1 has a NULL phone, an empty fax and a two-line
        // remark, contact 2 has HTML characters and a remark that looks like a placeholder,
        // contact 3 is nearly all NULL. Two contacts share one function, so a search by function
        // gives two rows.
        ExecScript(
            "INSERT INTO kontakte (ID, NAME, FUNKTION, ADRESSE, TELEFON_1, TELEFON_2, TELEFON_MOBIL, FAX, "
            "EMAIL, "
            "BEMERKUNG) VALUES (1, 'Max Müller', 'Kreisbrandmeister', 'Hauptstr. 1', '0123', NULL, '0170', "
            "'', "
            "'max@example.org', 'Zeile 1\\r\\nZeile 2'), (2, 'Erika <Muster>', 'Kreisbrandmeister', 'A & B', "
            "NULL, NULL, NULL, NULL, NULL, '%NAME%'), (3, 'Hans Maier', 'Arzt', NULL, NULL, NULL, NULL, "
            "NULL, "
            "NULL, NULL);\n"
            "INSERT INTO objekte (ID, OBJEKT, OBJEKTTYP, ORT, ORTSTEIL, STRASSE, HAUSNUMMER, HINWEIS) VALUES "
            "(7, "
            "'Klinikum Nord', 'Krankenhaus', 'Beispielstadt', 'Nord', 'Ringstr.', '5', 'Zufahrt über Tor "
            "2');\n"
            "INSERT INTO einsatzmittel (RUFNAME, TYP, STANDORT, WACHE, ZUSATZ) VALUES ('Florian 1/44-1', "
            "'HLF', "
            "'Wache 1', 'Nord', 'Rettungssatz');\n"
            "INSERT INTO ausruestung (ID, BEZEICHNUNG, KATEGORIE, ANZAHL, EINHEIT, STANDORT, RUFNAME, "
            "BEMERKUNGEN) "
            "VALUES (1, 'Sandsäcke', 'Hochwasser', 500, 'Stück', 'Lager ', 'Florian 1/44-1', 'gefüllt');\n"
            "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('Kat', 'Seite', 'Inhalt "
            "**fett**'), "
            "('kat', 'selbst', 'A{eintrag}kat:selbst{/eintrag}'), ('kat', 'doppelt', "
            "'{eintrag}kat:doppelt{/eintrag}{eintrag}kat:doppelt{/eintrag}'), ('kat', 'innen', "
            "'[{eintrag}kat:seite{/eintrag}]')");
    }

    std::string Convert(const std::string& text, const char* tag) {
        // The qualification is needed: inside the fixture the bare name WikiEmbeds means the test
        // class, not the function that lists the embeds.
        for (const auto& e : vyx::WikiEmbeds())
            if (std::string(e.Tag) == tag) {
                auto conn = GetDBConnection();
                return ConvertDB(text, e.Tag, e.Table, e.SearchColumn, e.RowTemplate, *conn);
            }
        // Without this failure a mistyped tag would pass in the tests that expect an empty result.
        ADD_FAILURE() << tag;
        return {};
    }
};

// Default row of contact 1. "||" separates the five cells; the NULL second phone leaves the two
// adjacent <br>, the empty fax leaves the <br> before the mail link, and the CR LF of the remark
// has become <br> and LF.
const std::string kMaxRow =
    "-|[[/html/kontakte/kontakt?id=1|Max Müller]]<br><i>Kreisbrandmeister</i>||Hauptstr. "
    "1||0123<br><br>0170||<br><a href=\"mailto:max@example.org\">max@example.org</a>||Zeile "
    "1<br>\nZeile 2|-";

} // namespace

TEST_F(WikiEmbeds, ContactByPartOfTheName) {
    EXPECT_EQ(Convert("a{kontakt}%MÜLLER%{/kontakt}b", "kontakt"), "a" + kMaxRow + "b");
}

// The value is compared with the whole column, ignoring case: "müller" alone finds nobody and the
// embed vanishes, "max müller" finds contact 1.
TEST_F(WikiEmbeds, SearchValueWithoutWildcardsMustEqual) {
    EXPECT_EQ(Convert("a{kontakt}müller{/kontakt}b", "kontakt"), "ab");
    EXPECT_EQ(Convert("a{kontakt}max müller{/kontakt}b", "kontakt"), "a" + kMaxRow + "b");
}

// Text after the first "|" replaces the default row. It is filled once per hit and the results are
// joined without a separator; placeholder names ignore case, and a name that is no column, such as
// %NIX%, stays as written.
TEST_F(WikiEmbeds, CustomRowTemplateWithEscapedValues) {
    // values are escaped and never read as template ("%NAME%" in a remark stays as it is)
    EXPECT_EQ(
        Convert("{kontakte}kreisbrandmeister|%name%: %ADRESSE% %BEMERKUNG% %NIX%;{/kontakte}", "kontakte"),
        "Max Müller: Hauptstr. 1 Zeile 1<br>\nZeile 2 %NIX%;Erika &lt;Muster&gt;: A &amp; B %NAME% %NIX%;");
}

// One embed yields 350 remarks of just over 2000 characters, about 0.7 MB. Expanding the embed in
// each of them again would need about 350 times that, some 245 MB, so the size limit has to end
// the work. The line feed in the remark keeps the nested embeds on separate lines, as embeds
// sharing a line would count as one match.
TEST_F(WikiEmbeds, EmbedsInEmbeddedRowsStayBounded) {
    // 350 contacts whose remarks embed all of them again: the text stops short of 16 MB
    ExecScript(
        "INSERT INTO kontakte (ID, NAME, FUNKTION, BEMERKUNG) SELECT 1000 + seq, CONCAT('Masse ', seq), "
        "'Masse', CONCAT(REPEAT('x', 2000), '\n{kontakte}masse{/kontakte}') FROM seq_1_to_350");
    std::string r = Convert("{kontakte}masse|%BEMERKUNG%{/kontakte}", "kontakte");
    r = Convert(r, "kontakte");
    ExecScript("DELETE FROM kontakte WHERE ID > 1000");
    EXPECT_LE(r.size(), 16777215u);
    // The lower bound shows that the work stops near the limit instead of giving up at the start;
    // embeds not reached stay in the text as written.
    EXPECT_GT(r.size(), 8000000u);
    EXPECT_NE(r.find("{kontakte}masse{/kontakte}"), std::string::npos);
    EXPECT_NE(WikiServer().LogText().find("Einbettung von Stammdaten abgebrochen"), std::string::npos);
}

TEST_F(WikiEmbeds, CustomTemplateMayUseColumnsTheDefaultDoesNotShow) {
    EXPECT_EQ(Convert("{ausruestung}HOCH%|Nr. %ID%: %KATEGORIE%{/ausruestung}", "ausruestung"),
              "Nr. 1: Hochwasser");
}

// Pasted into the SQL text, these values would turn the condition true for all contacts and return
// rows. As bound parameters they are merely names that nobody has.
TEST_F(WikiEmbeds, SearchValueIsBound) {
    EXPECT_EQ(Convert("{kontakt}x' OR '1'='1{/kontakt}", "kontakt"), "");
    EXPECT_EQ(Convert("{kontakt}%') OR 1=1 -- {/kontakt}", "kontakt"), "");
}

TEST_F(WikiEmbeds, FailingEmbedGivesItsMessage) {
    auto conn = GetDBConnection();
    std::string r = ConvertDB("a {kontakt}x{/kontakt} b", "kontakt", "gibtsnicht", "NAME", "%NAME%", *conn);
    // The message replaces the whole text, including the "a " before the embed, hence the check at
    // position 0.
    EXPECT_EQ(r.rfind("Fehler bei Convert-DB: ", 0), 0u) << r;
    // a text without the tag asks nothing of the database
    EXPECT_EQ(ConvertDB("a b", "kontakt", "gibtsnicht", "NAME", "%NAME%", *conn), "a b");
}

// The match runs from the first opening tag to the last closing tag of the line. The search value
// ends at the first "|", so everything after "max müller|" becomes the row template, inner tags
// included. A line break between the embeds separates them.
TEST_F(WikiEmbeds, TwoEmbedsOnOneLineAreOneMatch) {
    EXPECT_EQ(Convert("{kontakt}max müller|A{/kontakt} x {kontakt}hans maier|B{/kontakt}", "kontakt"),
              "A{/kontakt} x {kontakt}hans maier|B");
    EXPECT_EQ(Convert("{kontakt}max müller|A{/kontakt}\n{kontakt}hans maier|B{/kontakt}", "kontakt"), "A\nB");
}

// The plural objekte searches by type and objekt by name, yet both give the same row.
TEST_F(WikiEmbeds, DefaultTemplatesOfEveryKind) {
    EXPECT_EQ(
        Convert("{objekte}krankenhaus{/objekte}", "objekte"),
        "-|[[/html/objekte/objekt?id=7|Klinikum Nord]]<br><i>Krankenhaus</i>||Ringstr. 5<br>Beispielstadt - "
        "Nord||Zufahrt über Tor 2|-");
    EXPECT_EQ(
        Convert("{objekt}klinikum%{/objekt}", "objekt"),
        "-|[[/html/objekte/objekt?id=7|Klinikum Nord]]<br><i>Krankenhaus</i>||Ringstr. 5<br>Beispielstadt - "
        "Nord||Zufahrt über Tor 2|-");
    EXPECT_EQ(Convert("{einsatzmittel}hlf{/einsatzmittel}", "einsatzmittel"),
              "-|Florian 1/44-1||HLF||Wache 1||Nord||Rettungssatz|-");
    // Amount and unit share a cell, as do place and call name; the place is seeded with a trailing
    // blank, and the cell still shows just one blank between the two.
    EXPECT_EQ(Convert("{ausruestung}hochwasser{/ausruestung}", "ausruestung"),
              "-|Sandsäcke||500 Stück||Lager Florian 1/44-1||gefüllt|-");
}

TEST_F(WikiEmbeds, EmbedsBecomeTableRowsOfThePage) {
    // a row that ends right before the closing "---" gives its "-" to it
    EXPECT_EQ(
        FormatWikiPage("---\n{einsatzmittel}hlf{/einsatzmittel}---", ""),
        "<table class=\"table border\"><tr><td>Florian 1/44-1</td><td>HLF</td><td>Wache 1</td><td>Nord</td>"
        "<td>Rettungssatz|</table>-");
    // The second embed finds nothing and leaves only the line break before it, which is enough to
    // keep the row's closing "|-" apart from the "---".
    EXPECT_EQ(
        FormatWikiPage("---\n{einsatzmittel}HLF{/einsatzmittel}\n{ausruestung}nichts{/ausruestung}---", ""),
        "<table class=\"table border\"><tr><td>Florian 1/44-1</td><td>HLF</td><td>Wache 1</td><td>Nord</td>"
        "<td>Rettungssatz</td></tr></table>");
    // NULL columns still produce their cells, so the columns of a table stay aligned whatever a
    // contact lacks.
    EXPECT_EQ(FormatWikiPage("---\n{kontakt}%maier{/kontakt}\n---", ""),
              "<table class=\"table border\"><tr><td><a href=\"/html/kontakte/kontakt?id=3\" >Hans "
              "Maier</a><br><i>Arzt</i></td><td></td><td>"
              "<br><br></td><td><br><a href=\"mailto:\"></a></td><td></td></tr></table>");
}

TEST_F(WikiEmbeds, IncludeOfAPage) {
    EXPECT_EQ(ExpandWikiIncludes("vor {eintrag}KAT:seite{/eintrag} nach"), "vor Inhalt **fett** nach");
    // includes inside included text are expanded by later passes
    EXPECT_EQ(ExpandWikiIncludes("{eintrag}kat:innen{/eintrag}"), "[Inhalt **fett**]");
}

// The tag ignores case as well, and the surviving "y" shows that two includes on one line are
// matched separately, unlike the embeds of ConvertDB.
TEST_F(WikiEmbeds, IncludeOfAMissingPageDisappearsEverywhere) {
    EXPECT_EQ(ExpandWikiIncludes("x{eintrag}kat:fehlt{/eintrag}y{EINTRAG}kat:fehlt{/eintrag}z"), "xyz");
}

// Each pass turns the block into "A" plus the same block, so the number of letters equals the
// number of passes, and the last block stays unexpanded.
TEST_F(WikiEmbeds, SelfIncludeStopsAfter76Passes) {
    const std::string block = "{eintrag}kat:selbst{/eintrag}";
    EXPECT_EQ(ExpandWikiIncludes(block), std::string(76, 'A') + block);
}

// Here the size limit acts long before the pass limit. The block has 30 characters and expands to
// two of itself: 19 doublings give 524288 blocks or 15728640 characters, and a twentieth would
// exceed 16777215.
TEST_F(WikiEmbeds, DoubleSelfIncludeStaysBounded) {
    std::string r = ExpandWikiIncludes("{eintrag}kat:doppelt{/eintrag}");
    EXPECT_LE(r.size(), 16777215u);
    EXPECT_GT(r.size(), 1000000u);
    EXPECT_NE(r.find("{eintrag}kat:doppelt{/eintrag}"), std::string::npos);
    EXPECT_NE(WikiServer().LogText().find("Einbindung von Wiki-Seiten abgebrochen"), std::string::npos);
}

TEST_F(WikiEmbeds, LinksAreCheckedAgainstThePages) {
    EXPECT_EQ(FormatWikiPage("[[kat:SEITE|da]] [[kat:weg|weg]]", ""),
              "<a href=\"/wiki/show/kat:SEITE\" >da</a> <a href=\"/wiki/show/kat:weg\" "
              "class=\"text-warning\">weg</a>");
}

// Each line of the second argument fills one :param in order. LF and CR LF both separate, and a
// trailing break adds no parameter; a third value has no place in the statement, so the call fails
// and returns an empty string.
TEST_F(WikiEmbeds, LookupWithAThirdLineFailsAndIsLogged) {
    const std::string sql = "SELECT ID FROM wiki_eintraege  WHERE LOWER(KATEGORIE) LIKE :param1 AND "
                            "LOWER(BEZEICHNUNG) LIKE :param2";
    EXPECT_EQ(GetSQLFieldByParams(sql, "kat\nseite"), GetSQLFieldByParams(sql, "KAT\r\nSEITE\r\n"));
    // Needed beside the comparison above, which two empty results would satisfy as well.
    EXPECT_FALSE(GetSQLFieldByParams(sql, "kat\nseite").empty());
    EXPECT_EQ(GetSQLFieldByParams(sql, "kat\nseite\ndrei"), "");
    EXPECT_NE(WikiServer().LogText().find("Fehler bei Get-SQL Field by Params. \"" + sql + ": "),
              std::string::npos);
}

// A value is text for the markup too: its table, link, button and emphasis markers stay characters,
// while a single "-" or "/" and the "//" of an address are written as they are.
TEST_F(WikiEmbeds, ValuesAreNoMarkup) {
    ExecScript("INSERT INTO kontakte (ID, NAME, FUNKTION, BEMERKUNG, EMAIL) VALUES (90, 'Markup', 'Test', "
               "'--- a|b [[x|y]] **f** {{k:b.png}} ==T== 1/2-3 https://x.de', 'a-b@x.de')");
    const std::string row = Convert("{kontakt}markup{/kontakt}", "kontakt");
    EXPECT_NE(row.find("&#45;&#45;&#45; a&#124;b &#91;&#91;x&#124;y&#93;&#93; &#42;&#42;f&#42;&#42; "
                       "&#123;&#123;k:b.png&#125;&#125; &#61;&#61;T&#61;&#61; 1/2-3 https://x.de|-"),
              std::string::npos)
        << row;
    // The same row goes through the whole page conversion, since a marker left unescaped would
    // only take effect in the later rules.
    const std::string page = FormatWikiPage("---\n{kontakt}markup{/kontakt}\n---", "");
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<img"), std::string::npos) << page;
    EXPECT_EQ(page.find("<h5>"), std::string::npos) << page;
    EXPECT_NE(page.find("mailto:a-b@x.de"), std::string::npos) << page;
    // A contact row has five cells; another count would mean that the "|" of the remark had split
    // one.
    size_t cells = 0;
    for (size_t p = page.find("<td>"); p != std::string::npos; p = page.find("<td>", p + 1)) ++cells;
    EXPECT_EQ(cells, 5u) << page;
    EXPECT_EQ(page.find("<table", page.find("</table>")), std::string::npos) << page;
    ExecScript("DELETE FROM kontakte WHERE ID = 90");
}

} // namespace vyx::test
