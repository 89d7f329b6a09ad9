// Rendering per request: request and session placeholders, the admin level, and the order of the passes.
#include <gtest/gtest.h>

#include "core/pagerender.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/templatetags.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
class Render : public ::testing::Test {
protected:
    // The SQL tags and the user table lookup need a database connection, so it is registered once,
    // before the first test of the suite runs.
    static void SetUpTestSuite() { RegisterConnectionDefinition(test::TestDatabase()); }
    // The lookup is set through a free function and outlives the test. Left in place, the one
    // answering 4 for "Meier" would still be asked in AdminLevelFromTheUserTable, which expects
    // the level from the table.
    void TearDown() override { SetAdminRechteLookup(nullptr); }
    // Each call overwrites the same page file. Parameters are added in the order given, which the
    // test of two equal names relies on.
    std::string Page(const std::string& page, std::vector<TNameValue> params = {},
                     TSession* session = nullptr) {
        Home.Write("html/default/seite.html", page);
        TRequestInfo request;
        request.Command = "GET";
        for (auto& p : params) request.Params.Add(p.Name, p.Value);
        return RenderPage(Home.File("html/default/seite.html"), request, session);
    }
    test::TTestProgramFolder Home;
};
} // namespace

TEST_F(Render, RequestPlaceholders) {
    // "12a" becomes empty under einsatznummer and "abc" under abschnittid, while "-17" passes and
    // idee takes any text. Names match in any case and with blanks inside the braces. The value
    // a$1\2 must arrive unchanged, so it may not act as a regex replacement pattern.
    struct TCase {
        const char* Name;
        const char* Value;
        const char* Page;
        const char* Out;
    } cases[] = {
        {"einsatznummer", "12a", "[{$einsatznummer}]", "[]"},
        {"einsatznummer", "12", "[{$einsatznummer}]", "[12]"},
        {"Einsatznummer", "12", "[{ $einsatzNummer }|{$ einsatznummer}|{$einsatznummerX}]",
         "[12|12|{$einsatznummerX}]"},
        {"stichwort", "<b>\"x\"</b>", "<input value=\"{$stichwort}\">", "<input value=\"b&quot;x&quot;/b\">"},
        {"stichwort", "O'Neil", "{$stichwort}", "O&apos;Neil"},
        {"abschnittid", "abc", "[{$abschnittid}]", "[]"},
        {"abschnittID", "-17", "[{$abschnittid}]", "[-17]"},
        {"idee", "abc", "[{$idee}]", "[abc]"},
        {"x", "a$1\\2", "{$x}", "a$1\\2"},
        {"x", "y", "{#x} {x} {$y}", "{#x} {x} {$y}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Page(c.Page, {{c.Name, c.Value}}), c.Out) << c.Name << "=" << c.Value;
    // the first of two equal names wins
    EXPECT_EQ(Page("{$a}", {{"a", "1"}, {"A", "2"}}), "1");
    // an inserted value is not searched for placeholders again
    EXPECT_EQ(Page("{$a}|{$b}", {{"a", "{$b}"}, {"b", "x"}}), "{$b}|x");
}

TEST_F(Render, WithoutSessionPlaceholdersStayAndAdminLevelIsZero) {
    EXPECT_EQ(Page("{#benutzer}|{ADMINRECHTE}|{adminrechte}"), "{#benutzer}|0|{adminrechte}");
}

TEST_F(Render, SessionPlaceholdersAreSanitisedAndSeenAlikeByIfAndSql) {
    SetAdminRechteLookup([](const std::string& b) { return b == "Meier" ? 4 : 0; });
    TSession session("id", "127.0.0.1");
    session.SetValue("benutzer", "Meier");
    session.SetValue("lageID", "-1");
    session.SetValue("funktion", "<script>ELW 1</script>");
    std::string out = Page("{#benutzer}/{# LageId }/{#funktion}/{ADMINRECHTE}"
                           "<IF value1=\"{#benutzer}\" value2=\"Meier\" operator=\"=\">|if</IF>"
                           "<SQL query=\"SELECT :b AS B\" params=\"b={#benutzer}\">|%B%</SQL>",
                           {}, &session);
    // The IF compares Meier with Meier and the query binds the same value, so both see the
    // session's name. The CRLF ends the one result row.
    EXPECT_EQ(out, "Meier/-1/scriptELW 1/script/4|if|Meier\r\n");
}

TEST_F(Render, RequestValuesFeedSqlAndIf) {
    // 41 + 1 gives N = 42, and 42 > 10 leaves "gross" while the "le" block vanishes. This needs
    // %N% filled in before the IF is decided.
    std::string out = Page("<SQL query=\"SELECT :n + 1 AS N\" params=\"n={$n}\">"
                           "<IF value1=\"%N%\" value2=\"{$grenze}\" operator=\"gt\">gross</IF>"
                           "<IF value1=\"%N%\" value2=\"{$grenze}\" operator=\"le\">klein</IF></SQL>",
                           {{"n", "41"}, {"grenze", "10"}});
    EXPECT_EQ(out, "gross\r\n");
}

TEST_F(Render, AdminLevelFromTheUserTable) {
    test::ExecScript("CREATE TABLE IF NOT EXISTS benutzer (BENUTZERNAME VARCHAR(20) NOT NULL PRIMARY KEY, "
                     "ADMINRECHTE INT);\n"
                     "REPLACE INTO benutzer (BENUTZERNAME, ADMINRECHTE) VALUES ('Admin', 5);\n");
    TSession session("id", "127.0.0.1");
    session.SetValue("benutzer", "Admin");
    EXPECT_EQ(Page("{ADMINRECHTE}", {}, &session), "5");
    // The same session object now names a user without a row. The answer 0 shows that the level is
    // looked up again for each rendering.
    session.SetValue("benutzer", "Unbekannt");
    EXPECT_EQ(Page("{ADMINRECHTE}", {}, &session), "0");
}

TEST_F(Render, FileTagWithRequestValueStaysInItsFolder) {
    Home.Write("wiki/kat/a.pdf", "");
    Home.Write("keys/geheim.txt", "");
    SetFileTokenEncoder([](const std::string& p) { return "T"; });
    std::string page = "<FILE path=\"" + Home.File("wiki") + "/{$kategorie}\">%FILE_CAPTION%;</FILE>";
    EXPECT_EQ(Page(page, {{"kategorie", "kat"}}), "a.pdf;");
    // The value would lead from wiki to keys, where geheim.txt exists, so the empty output comes
    // from the refusal and not from an empty folder.
    EXPECT_EQ(Page(page, {{"kategorie", "../keys"}}), "");
    EXPECT_EQ(Page("<FILE path=\"{$pfad}\">%FILE_CAPTION%;</FILE>", {{"pfad", Home.File("keys")}}), "");
    // TearDown resets just the admin lookup, so the encoder has to be removed here.
    SetFileTokenEncoder(nullptr);
}

TEST(Placeholders, Helpers) {
    EXPECT_EQ(EscapeRegexReplacement("a\\b$c"), "a\\\\b\\$c");
    EXPECT_EQ(ReplacePlaceholders("{Name} {name} {$name}", {{"name", "<x>"}}, "", true), "x x {$name}");
    EXPECT_EQ(ReplacePlaceholders("{#name}", {{"name", "<x>"}}, "#", false), "<x>");
    // The name is trimmed and compared without case before the number rule applies; rufname has no
    // such rule.
    EXPECT_EQ(SanitisePlaceholderValue(" einsatzNummer ", "1x"), "");
    EXPECT_EQ(SanitisePlaceholderValue("rufname", "1x"), "1x");
}
