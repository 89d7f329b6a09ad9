// The report template language: the text functions as tables, the expansion against MariaDB.

#include <gtest/gtest.h>

#include "core/session.h"
#include "dokumente/reportvorlage.h"
#include "support/testdb.h"
#include "support/testutil.h"

namespace vyx::test {

namespace {

struct TTextCase {
    std::string Text, Start, End, Expected;
};

TEST(ReportText, ExtractBlock) {
    const TTextCase cases[] = {
        {"a{sql}x{/sql}b{/sql}", "{sql}", "{/sql}", "{sql}x{/sql}"},
        {"a{SQL}x{/Sql}b", "{sql}", "{/sql}", "{SQL}x{/Sql}"},
        {"a{sql}x", "{sql}", "{/sql}", "{sql}"}, // no end marker: length(end) - 1 characters
        {"äbcdefg", "{sql}", "{/sql}", "äbcde"}, // no markers: characters, not bytes
        {"{if}\"1\"==\"1\"{then}x{endif}", "{if}", "{endif}", "{if}\"1\"==\"1\"{then}x{endif}"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractBlock(c.Text, c.Start, c.End), c.Expected) << c.Text;
}

TEST(ReportText, TextBetween) {
    const TTextCase cases[] = {
        {"a{sql}x|y{/sql}b", "{sql}", "{/sql}", "x|y"},
        {"{SQL}x{/SQL}", "{sql}", "{/sql}", ""}, // case respected: capital markers give nothing
        {"ab{a}cd{b}ef{b}", "{a}", "{b}", "cd"},
        {"{a}cd", "{a}", "{b}", ""},
        {"xy}z{b}", "{a}", "{b}", "}z"}, // no start marker: from character length(start) - 1 on
    };
    for (const auto& c : cases) EXPECT_EQ(TextBetween(c.Text, c.Start, c.End), c.Expected) << c.Text;
}

TEST(ReportText, EscapeReportValue) {
    struct TCase {
        std::string Value;
        bool LineBreaks;
        std::string Expected;
    };
    const TCase cases[] = {
        {"a&b<c>\"d'", false, "a&amp;b&lt;c&gt;&quot;d&apos;"},
        {"1\n2\n\n3\n\n\n4", true, "1<br>2<br>3<br><br>4"}, // one pass: three in a row become two
        {"1\n2", false, "1\n2"},
        {"x{sql}y{/SQL}z{InnerSql}{/innersql}", false, "xyz"},
        {"{s{sql}ql}select 1{/sql}", false, "select 1"}, // no marker is left behind
        {"&lt;", false, "&amp;lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeReportValue(c.Value, c.LineBreaks), c.Expected) << c.Value;
}

TEST(ReportText, IfBlocks) {
    const std::pair<std::string, std::string> cases[] = {
        {"<{if}\"3\"==\"3\"{then}ja{endif}>", "<ja>"},
        {"<{if}\"3\"==\"4\"{then}ja{endif}>", "<>"},
        {"<{if}\"3\"==\"3\"{then}ja{endif}>", "<ja>"},
        {"<{if}\"3\">\"12\"{then}ja{endif}>", "<>"}, // numbers, not texts
        {"<{if}\"12\">\"3\"{then}ja{endif}>", "<ja>"},
        {"<{if}\"3\"<\"12\"{then}ja{endif}>", "<ja>"},
        {"<{if}\"3\"<>\"3 \"{then}ja{endif}>", "<ja>"},
        {"<{if}\"a\"<>\"a\"{then}ja{endif}>", "<>"},
        // found, but the comparison is empty: the block stays
        {"<{IF}\"a\"==\"a\"{THEN}ja{ENDIF}>", "<{IF}\"a\"==\"a\"{THEN}ja{ENDIF}>"},
        // a blank around the operator spoils the comparison: the block stays, later ones too
        {"{if}\"a\" == \"a\"{then}ja{endif}{if}\"1\"==\"1\"{then}x{endif}",
         "{if}\"a\" == \"a\"{then}ja{endif}{if}\"1\"==\"1\"{then}x{endif}"},
        // an operand that is no number ends the evaluation silently
        {"{if}\"1\"==\"1\"{then}A{endif}{if}\"x\">\"1\"{then}B{endif}{if}\"1\"==\"1\"{then}C{endif}",
         "A{if}\"x\">\"1\"{then}B{endif}{if}\"1\"==\"1\"{then}C{endif}"},
        {"{if}\"1\"==\"1\"{then}A{endif}-{if}\"1\"==\"2\"{then}B{endif}", "A-"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ExpandReportIfBlocks(in), out) << in;
}

TEST(ReportText, NobrBlocksAndHashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"{nobr}a<br>b<BR>c{/nobr}|{nobr}d<br>{/nobr}", "abc|d"},
        {"x{NOBR}a<br>b{/NOBR}y", "xy"}, // capitals lose the content entirely
        {"a###b######c", "abc"},
        {"{/nobr}{nobr}", "{/nobr}"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ExpandReportNobrBlocks(in), out) << in;
}

TEST(ReportText, EinsatznummerTag) {
    EXPECT_EQ(RewriteEinsatznummerTag("Nr. <%einsatznummer%> / <%EINSATZNUMMER%>"),
              "Nr. {$EINSATZNUMMER} / {$EINSATZNUMMER}");
}

// --- expansion against the database -------------------------------------------------------------------

class ReportExpansion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ExecScript(
            "DELETE FROM einsaetze WHERE EINSATZNUMMER BETWEEN 901 AND 909;"
            "INSERT INTO einsaetze (EINSATZNUMMER, ORT, ORTSTEIL) VALUES (901, 'Köln', 'Mitte'), "
            "(902, 'Bonn', 'Süd'), (903, 'x'' OR ''1''=''1', NULL), (904, '{sql}select 1{/sql}', NULL);");
    }
    std::string Expand(const std::string& text, std::vector<std::pair<std::string, std::string>> params = {},
                       const std::string& funktion = "ELW") {
        TRequestInfo request;
        for (auto& [k, v] : params) request.Params.Add(k, v);
        TSession session("s1", "127.0.0.1");
        session.SetValue("funktion", funktion);
        session.SetValue("benutzer", "Meier");
        auto conn = TestConnection();
        return ExpandReportTemplate(text, *conn, request, &session);
    }
};

TEST_F(ReportExpansion, TemplatesGiveTheirHtml) {
    struct TCase {
        std::string Template;
        std::vector<std::pair<std::string, std::string>> Params;
        std::string Expected;
    };
    const TCase cases[] = {
        {"<td>{sql}select ORT from einsaetze where EINSATZNUMMER={$nr}|%ort%{/sql}</td>",
         {{"NR", "901"}},
         "<td>Köln\r\n</td>"},
        // without a row template every value is a line of its own, followed by a blank
        {"{sql}select ORT, ORTSTEIL from einsaetze where EINSATZNUMMER='{$nr}'{/sql}",
         {{"nr", "902"}},
         "Bonn \r\nSüd \r\n"},
        // a quoted pattern with "%" on both sides binds the value wrapped in "%"
        {"{sql}select ORT from einsaetze where EINSATZNUMMER in (901, 902) and ORT like '%{$q}%' order by "
         "ORT|"
         "%ORT%;{/sql}",
         {{"q", "on"}},
         "Bonn;\r\n"},
        {"{sql}select ORT from einsaetze where EINSATZNUMMER in (901, 902) and ORT like '%{$q}%' order by "
         "ORT|"
         "%ORT%;{/sql}",
         {},
         "Bonn;\r\nKöln;\r\n"},
        // a request value never becomes SQL text
        {"{sql}select count(*) as N from einsaetze where ORT = '{$q}'|%N%{/sql}",
         {{"q", "x' OR '1'='1"}},
         "1\r\n"},
        // no SELECT at the first character: the fallback row
        {"{sql} select ORT from einsaetze|%FEHLER%-%ORT%{/sql}", {}, "Fehler-%ORT%\r\n"},
        {"{sql}delete from einsaetze{/sql}", {}, "Fehler \r\n"},
        // an SQL error leaves the block with an empty SQL, which yields the fallback row
        {"[{sql}select NIX from gibtsnicht|%NIX%/%fehler%{/sql}]", {}, "[%NIX%/Fehler\r\n]"},
        // inner blocks per row; the outer field is bound, never SQL text
        {"{sql}select EINSATZNUMMER as NR from einsaetze where EINSATZNUMMER in (901, 902) order by NR|"
         "%NR%:{innersql}select ORT from einsaetze where EINSATZNUMMER = '%NR%'|%ORT%{/innersql}{/sql}",
         {},
         "901:Köln\r\n\r\n902:Bonn\r\n\r\n"},
        {"{sql}select ORT from einsaetze where EINSATZNUMMER = 903|"
         "{innersql}select count(*) as N from einsaetze where ORT = '%ORT%'|%N%{/innersql}{/sql}",
         {},
         "0\r\n\r\n"},
        // a value holding block markers never starts a block
        {"{sql}select ORT from einsaetze where EINSATZNUMMER = 904|%ORT%{/sql}", {}, "select 1\r\n"},
        // the EINSATZNUMMER tag binds inside SQL and prints as a placeholder outside
        {"<%EINSATZNUMMER%>:{sql}select ORT from einsaetze where EINSATZNUMMER = "
         "<%einsatznummer%>|%ORT%{/sql}",
         {{"EINSATZNUMMER", "902"}},
         "{$EINSATZNUMMER}:Bonn\r\n"},
        // session values: printed outside SQL, bound inside
        {"{#funktion}/{ # benutzer }", {}, "ELW/Meier"},
        {"{sql}select count(*) as N from einsaetze where EINSATZNUMMER = 901 and '{#funktion}' = "
         "'ELW'|%N%{/sql}",
         {},
         "1\r\n"},
        // the later passes after the SQL blocks
        {"{sql}select 3 as A|{if}\"%A%\">\"2\"{then}groß{endif}{/sql}###", {}, "groß\r\n"},
        {"{nobr}{sql}select 'a\nb' as T|%T%{/sql}{/nobr}", {}, "ab\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.Template, c.Params), c.Expected) << c.Template;
}

TEST_F(ReportExpansion, SessionValuesInSqlAreBound) {
    EXPECT_EQ(Expand("{sql}select count(*) as N from einsaetze where ORT = '{#funktion}'|%N%{/sql}", {},
                     "x' OR '1'='1"),
              "1\r\n");
    EXPECT_EQ(Expand("{sql}select count(*) as N from einsaetze where ORT = '{#funktion}'|%N%{/sql}", {},
                     "{sql}select 1{/sql}"),
              "1\r\n");
}

TEST_F(ReportExpansion, BlocksThatNeverSettleEndAtOnce) {
    for (const char* t : {"{SQL}select 1{/SQL}", "{sql}select 1|{/sql}"})
        EXPECT_EQ(ErrorOf([&] { Expand(t); }), "Fehler in der Report-Syntax!") << t;
}

TEST_F(ReportExpansion, TemplatesNeverWrite) {
    auto conn = TestConnection();
    try {
        conn->ExecDirect("DROP FUNCTION IF EXISTS vyx_schreibt");
        conn->ExecDirect(
            "CREATE FUNCTION vyx_schreibt() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO optionen "
            "(NAME, WERT) VALUES ('VYX_REPORT_SCHREIBT', '1'); RETURN 1; END");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "keine Funktion anlegbar: " << e.what();
    }
    // the write fails: the block shows the fallback row
    EXPECT_EQ(Expand("[{sql}select vyx_schreibt() as X|%X%{/sql}]"), "[%X%\r\n]");
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM optionen WHERE NAME = 'VYX_REPORT_SCHREIBT'"), 0);
    conn->ExecDirect("DROP FUNCTION IF EXISTS vyx_schreibt");
}

} // namespace

} // namespace vyx::test
