// Rendering per request: request and session placeholders, the admin level, and the order of the passes.
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "auth/rechte.h"

#include "core/pages/pageproducer.h"
#include "core/pages/pagerender.h"
#include "core/pages/templatetags.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "pages/templatetest.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "testrechte.h"

using namespace vyx;

namespace {
class Render : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterConnectionDefinition(test::TestDatabase()); }
    test::TTestTemplateRechte Rechte;
    std::string Page(const std::string& page, std::vector<TNameValue> params = {},
                     TSession* session = nullptr) {
        Home.Write("html/default/seite.html", page);
        return test::RenderGet(Home.File("html/default/seite.html"), params, session);
    }
    test::TTestProgramFolder Home;
};
} // namespace

TEST_F(Render, RequestPlaceholders) {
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
    EXPECT_EQ(Page("{$a}|{$b}", {{"a", "{$b}"}, {"b", "x"}}), "&#123;$b}|x");
}

TEST_F(Render, WithoutSessionPlaceholdersStayAndAdminLevelIsZero) {
    EXPECT_EQ(Page("{#benutzer}|{ADMINRECHTE}|{adminrechte}"), "{#benutzer}|0|{adminrechte}");
}

TEST_F(Render, SessionPlaceholdersAreSanitisedAndSeenAlikeByIfAndSql) {
    Rechte.Admin = [](const TSession* s) { return s->Value("benutzer") == "Meier" ? 4 : 0; };
    TSession session("id", "127.0.0.1");
    session.SetValue("benutzer", "Meier");
    session.SetValue("lageID", "-1");
    session.SetValue("funktion", "<script>ELW 1</script>");
    std::string out = Page("{#benutzer}/{# LageId }/{#funktion}/{ADMINRECHTE}"
                           "<IF value1=\"{#benutzer}\" value2=\"Meier\" operator=\"=\">|if</IF>"
                           "<SQL query=\"SELECT :b AS B\" params=\"b={#benutzer}\">|%B%</SQL>",
                           {}, &session);
    EXPECT_EQ(out, "Meier/-1/scriptELW 1/script/4|if|Meier\r\n");
}

TEST_F(Render, RequestValuesFeedSqlAndIf) {
    std::string out = Page("<SQL query=\"SELECT :n + 1 AS N\" params=\"n={$n}\">"
                           "<IF value1=\"%N%\" value2=\"{$grenze}\" operator=\"gt\">gross</IF>"
                           "<IF value1=\"%N%\" value2=\"{$grenze}\" operator=\"le\">klein</IF></SQL>",
                           {{"n", "41"}, {"grenze", "10"}});
    EXPECT_EQ(out, "gross\r\n");
}

TEST_F(Render, AdminLevelFromTheUserTable) {
    Rechte.Admin = SessionAdminRechte;
    test::ExecScript(
        "DELETE FROM benutzer; INSERT INTO benutzer (BENUTZERNAME, ADMINRECHTE) VALUES ('Admin', 5);");
    TSession session("id", "127.0.0.1");
    session.SetValue("benutzer", "Admin");
    EXPECT_EQ(Page("{ADMINRECHTE}", {}, &session), "5");
    session.SetValue("uhslogin", "1"); // a collection point's own login of the same name
    EXPECT_EQ(Page("{ADMINRECHTE}", {}, &session), "0");
    session.RemoveValue("uhslogin");
    session.SetValue("benutzer", "Unbekannt");
    EXPECT_EQ(Page("{ADMINRECHTE}", {}, &session), "0");
}

TEST_F(Render, FileTagWithRequestValueStaysInItsFolder) {
    Home.Write("wiki/kat/a.pdf", "");
    Home.Write("keys/geheim.txt", "");
    Rechte.Token = [](const std::string& p) { return "T"; };
    std::string page = "<FILE path=\"" + Home.File("wiki") + "/{$kategorie}\">%FILE_CAPTION%;</FILE>";
    EXPECT_EQ(Page(page, {{"kategorie", "kat"}}), "a.pdf;");
    EXPECT_EQ(Page(page, {{"kategorie", "../keys"}}), "");
    EXPECT_EQ(Page("<FILE path=\"{$pfad}\">%FILE_CAPTION%;</FILE>", {{"pfad", Home.File("keys")}}), "");
    Rechte.Token = nullptr;
}

// A value put into the page is never a placeholder again: "%" and "{" are written as references.
TEST_F(Render, ValuesAreNoPlaceholders) {
    TSession session("id", "127.0.0.1");
    session.SetValue("2fa_secret", "JBSWY3DPEHPK3PXP");
    session.SetValue("funktion", "{$q} 100%");
    struct TCase {
        const char* Page;
        const char* Value; // of the request parameter q
        const char* Out;
    } cases[] = {
        {"[{$q}]", "{#2fa_secret}", "[&#123;#2fa_secret}]"},
        {"[{$q}]", "{ADMINRECHTE}", "[&#123;ADMINRECHTE}]"},
        {"[{#funktion}]", "x", "[&#123;$q} 100&#37;]"},
        {"<SQL query=\"SELECT 'geheim' AS KENNWORT, 'x' AS NAME\">%NAME%:{$q}</SQL>", "%KENNWORT%",
         "x:&#37;KENNWORT&#37;\r\n"},
        // compared and bound as they were sent
        {"<IF value1=\"{$q}\" value2=\"50%\" operator=\"=\">gleich</IF>", "50%", "gleich"},
        {"<IF value1=\"{$q}\" value2=\"{a}\" operator=\"=\">gleich</IF>", "{a}", "gleich"},
        {"<SQL query=\"SELECT :v AS V, '{$q}' AS W\" params=\"v={$q}\">%V%|%W%</SQL>", "50% {x}",
         "50% {x}|50% {x}\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Page(c.Page, {{"q", c.Value}}, &session), c.Out) << c.Page;
}

// Links built from request values or row values are escaped page text.
TEST_F(Render, FileUrlsFromValuesAreEscaped) {
    struct TCase {
        const char* Value;
        const char* Out;
    } cases[] = {
        {"x\" onmouseover=\"alert(1)",
         "<a href=\"https://wiki.example/x&quot; onmouseover=&quot;alert(1)\">"},
        {"&lt;img src=x onerror=alert(1)&gt;",
         "<a href=\"https://wiki.example/&lt;img src=x onerror=alert(1)&gt;\">"},
        {"Seite 1", "<a href=\"https://wiki.example/Seite 1\">"},
    };
    for (const auto& c : cases) {
        std::string out = Page(
            "<FILE path=\"https://wiki.example/{$seite}\"><a href=\"%FILE_LINK%\">%FILE_CAPTION%</a></FILE>",
            {{"seite", c.Value}});
        EXPECT_EQ(out.substr(0, out.find('>') + 1), c.Out) << c.Value;
        EXPECT_EQ(out.find("<img"), std::string::npos) << out;
        EXPECT_EQ(out.find("\" onmouseover"), std::string::npos) << out;
    }
    // a row value in the path
    std::string out =
        Page("<SQL query=\"SELECT 'x&quot; onmouseover=&quot;alert(1)' AS NAME, '&lt;b&gt;' AS B\">"
             "<FILE path=\"https://wiki.example/%NAME%%B%\"><a href=\"%FILE_LINK%\">x</a></FILE>"
             "</SQL>");
    EXPECT_EQ(out, "<a href=\"https://wiki.example/x&quot; onmouseover=&quot;alert(1)&lt;b&gt;\">x</a>\r\n");
    // a path that is a value only is no folder of the template: nothing is linked
    EXPECT_EQ(Page("<SQL query=\"SELECT 'javascript://%0aalert(1)' AS L\"><FILE path=\"%L%\">[%FILE_LINK%]"
                   "</FILE></SQL>"),
              "\r\n");
    EXPECT_EQ(Page("<FILE path=\"{$l}\">[%FILE_LINK%]</FILE>", {{"l", "javascript://%0aalert(1)"}}), "");
}

// A path built from a row value stays in the folder the template wrote before it.
TEST_F(Render, FileTagWithRowValueStaysInItsFolder) {
    Home.Write("wiki/kat/unter/a.pdf", "");
    Home.Write("wiki/kat/b.pdf", "");
    Home.Write("keys/geheim.txt", "");
    Home.Write("html/default/c.txt", "");
    std::vector<std::string> encoded;
    Rechte.Token = [&](const std::string& p) {
        encoded.push_back(p);
        return "T";
    };
    struct TCase {
        std::string Path; // %NAME% is the row value
        std::string Name;
        std::string Out;
    } cases[] = {
        {Home.File("wiki/kat") + "/%NAME%", "unter", "a.pdf;\r\n"},
        {Home.File("wiki/kat") + "/%NAME%", "../../keys", "\r\n"},
        {Home.File("wiki/kat") + "/%NAME%", "unter/../../../keys", "\r\n"},
        {Home.File("wiki") + "/k%NAME%", "at", "b.pdf;\r\n"},
        {Home.File("wiki") + "/k%NAME%", "at/../../keys", "\r\n"},
        {"%NAME%", Home.File("keys"), "\r\n"},
        {Home.File("wiki/kat") + "/%NAME%/../../../keys", "unter", "\r\n"},
        // a path that is one value lists a folder inside the folders for file links, nothing elsewhere
        {"%NAME%", Home.File("wiki/kat"), "b.pdf;\r\n"},
        {"%NAME%", Home.File("wiki/kat/unter"), "a.pdf;\r\n"},
        {"%NAME%", Home.File("wiki/kat/../../keys"), "\r\n"},
        {"%NAME%", Home.File("html/default"), "\r\n"},
        {"%NAME%", "https://example.org/a.pdf", "\r\n"},
    };
    SetFileTagFolders({Home.File("wiki")});
    for (const auto& c : cases) {
        std::string out = Page("<SQL query=\"SELECT '" + c.Name + "' AS NAME\"><FILE path=\"" + c.Path +
                               "\">%FILE_CAPTION%;</FILE></SQL>");
        EXPECT_EQ(out, c.Out) << c.Path << " / " << c.Name;
    }
    for (const auto& p : encoded) EXPECT_EQ(p.find("keys"), std::string::npos) << p;
    Rechte.Token = nullptr;
    SetFileTagFolders({});
}

TEST(Placeholders, LongAndUnclosedPlaceholders) {
    std::string name(300, 'n');
    struct TCase {
        std::string Text;
        std::string Out;
    } cases[] = {
        {"{$a{$a}", "{$aA"},
        {"{$ a \r\n }", "A"},
        {"{$" + std::string(250, 'n') + "}", "N"},
        {"{$" + name + "}", "{$" + name + "}"},
        {"{$a", "{$a"},
    };
    std::vector<TNameValue> list{{"a", "A"}, {std::string(250, 'n'), "N"}, {name, "X"}};
    for (const auto& c : cases) EXPECT_EQ(ReplacePlaceholders(c.Text, list, "$", false), c.Out) << c.Text;
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "{#";
    many += "}";
    EXPECT_EQ(ReplacePlaceholders(many, {{"x", "y"}}, "#", true), many);
}

TEST(Placeholders, Helpers) {
    EXPECT_EQ(EscapeRegexReplacement("a\\b$c"), "a\\\\b\\$c");
    EXPECT_EQ(ReplacePlaceholders("{Name} {name} {$name}", {{"name", "<x>"}}, "", true), "x x {$name}");
    EXPECT_EQ(ReplacePlaceholders("{#name}", {{"name", "<x>"}}, "#", false), "<x>");
    EXPECT_EQ(SanitisePlaceholderValue(" einsatzNummer ", "1x"), "");
    EXPECT_EQ(SanitisePlaceholderValue("rufname", "1x"), "1x");
}

// The page text comes from a cache that follows the file: a rewrite of the same size, a file renamed
// over it, and a file that was just written are read again.
TEST_F(Render, TheTemplateCacheFollowsTheFile) {
    const std::string file = Home.File("html/default/cache.html");
    auto age = [&](const std::string& path, int seconds) {
        struct timespec t[2];
        ::clock_gettime(CLOCK_REALTIME, &t[0]);
        t[0].tv_sec -= seconds;
        t[1] = t[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    };
    Home.Write("html/default/cache.html", "eins");
    age(file, 60);
    EXPECT_EQ(*CachedTemplateText(file), "eins");
    EXPECT_EQ(CachedTemplateText(file), CachedTemplateText(file)); // from the cache
    Home.Write("html/default/cache.html", "zwei");
    EXPECT_EQ(*CachedTemplateText(file), "zwei"); // just written
    age(file, 30);
    EXPECT_EQ(*CachedTemplateText(file), "zwei");
    Home.Write("html/default/neu.html", "drei");
    age(Home.File("html/default/neu.html"), 30);
    ASSERT_EQ(::rename(Home.File("html/default/neu.html").c_str(), file.c_str()), 0);
    EXPECT_EQ(*CachedTemplateText(file), "drei"); // same size and time, another file
}

// A page without markup for the request comes as it is (the menu mark gone without a session); any tag
// of the request passes, an inner one too, is processed.
TEST_F(Render, PagesWithoutRequestMarkupComeAsTheyAre) {
    struct TCase {
        const char* Page;
        const char* Out;
    } cases[] = {
        {"<p>if file sql</p>", "<p>if file sql</p>"},
        {"<p>a</p><!--vyx:menue--><p>b</p>", "<p>a</p><p>b</p>"},
        {"<innerif value1=\"1\" value2=\"1\" operator=\"=\">x</innerif>", "x"},
        {"< IF value1=\"1\" value2=\"2\" operator=\"=\">x</ IF>y", "y"},
        {"<p>{ADMINRECHTE}</p>", "<p>0</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Page(c.Page), c.Out) << c.Page;
}

// The page is split once into literal text, placeholders and tag regions, and the rendering walks
// these: what it gives is what the passes over the whole text give, byte for byte. Markup that cannot
// be split safely leaves the page to the passes.
TEST_F(Render, ACompiledPageGivesTheBytesOfThePassesOverTheWholeText) {
    Rechte.Admin = [](const TSession*) { return 3; };
    TSession session("id", "127.0.0.1");
    session.SetValue("benutzer", "Meier");
    session.SetValue("funktion", "ELW {1} 100%");
    session.SetValue("userlevel", "default");
    session.SetValue("ownpassword", "1");
    TRequestInfo request;
    request.Command = "GET";
    for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"einsatznummer", "12"}, {"q", "<b>\"x\"</b>"}, {"Q", "zweiter"}, {"leer", ""}, {"p", "%B%"}})
        request.Params.Add(name, value);
    struct TCase {
        const char* Page;
        bool Compiled;
    } cases[] = {
        {"<h1>Kopf</h1><!--vyx:menue--><p>{$einsatznummer}|{ $Q }|{$fehlt}|{#benutzer}|{#funktion}|{#fehlt}"
         "|{ADMINRECHTE}|{adminrechte}|{ color: red; }|{x}</p>",
         true},
        {"a<IF value1=\"{#ownpassword}\" value2=\"1\" operator=\"=\">b<innerif value1=\"{#userlevel}\" "
         "value2=\"info\" operator=\"!=\">c<innerinnerif value1=\"1\" value2=\"1\" operator=\"=\">d"
         "</innerinnerif></innerif>e</IF>f<IF value1=\"1\" value2=\"2\" operator=\"=\">weg</IF>g{$q}h",
         true},
        {"<ul><SQL query=\"SELECT 'a<b' AS X UNION ALL SELECT :v\" params=\"v={$q}\"><li>%X%{$p}"
         "<IF value1=\"%X%\" value2=\"a&lt;b\" operator=\"=\">!</IF></li></SQL></ul>{ADMINRECHTE}"
         "<SQL query=\"SELECT {#benutzer} AS N\">%N%<innerSQL query=\"SELECT 2 AS "
         "M\">%M%%N%</innerSQL></SQL>",
         true},
        {"<p>{$einsatznummer}</p><SQL query=\"SELECT 1 AS A\">%A%<!--vyx:menue--></SQL>", true},
        // nested braces a value could complete: the passes over the whole text
        {"{{$q}}|{#{$q}}", false},
        // a tag left open, a closing tag outside any tag
        {"<IF value1=\"1\" value2=\"1\" operator=\"=\">a<IF value1=\"1\" value2=\"1\" "
         "operator=\"=\">b</IF></IF>",
         false},
        {"x</if>y{$q}", false},
        {"innerif <IF value1=\"1\" value2=\"1\" operator=\"=\">a<innerif value1=\"1\" value2=\"1\" "
         "operator=\"=\">b</innerif></IF>",
         false},
    };
    // the answer, or the error it raised
    auto answer = [](const std::function<std::string()>& render) {
        try {
            return render();
        } catch (const std::exception& e) {
            return std::string("Fehler: ") + e.what();
        }
    };
    for (const auto& c : cases) {
        auto compiled = CompilePage(c.Page);
        EXPECT_EQ(compiled != nullptr, c.Compiled) << c.Page;
        if (!compiled) continue;
        for (TSession* s : {&session, static_cast<TSession*>(nullptr)})
            EXPECT_EQ(answer([&] { return RenderCompiledPage(*compiled, request, s); }),
                      answer([&] { return RenderTemplateText(c.Page, request, s); }))
                << c.Page;
    }
    // the shipped start page is compiled: literal text with few regions
    const std::string start = ReadTemplateText(test::SourceDir() + "/templates/default/start.html");
    auto compiled = CompilePage(start);
    ASSERT_NE(compiled, nullptr);
    EXPECT_GE(compiled->Regions, 1u);
    EXPECT_EQ(RenderCompiledPage(*compiled, request, &session), RenderTemplateText(start, request, &session));
}
