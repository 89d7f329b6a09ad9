// The preprocessing at service start with the shipped templates, its log lines and failures, the
// developer rebuild, and the shipped pages rendered.
#include <cstdio>
#include <gtest/gtest.h>

#include "core/assethash.h"
#include "core/http/errorpage.h"
#include "core/http/publicfiles.h"

#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/passwordhash.h"
#include "core/pages/develop.h"
#include "core/pages/pageproducer.h"
#include "core/pages/pagerender.h"
#include "core/pages/templatetags.h"
#include "core/regex.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "pages/templatetest.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// Each test starts its own server on its own program folder. What a start has to find, such as
// templates, old pages or rights, is therefore written between creating the server and calling
// Start.
class Start : public ::testing::Test {
protected:
    // The hash every page carries: the one the asset-hash refresh of the run set.
    static std::string Hash(test::TTestServer& server) { return server.Service().AssetHash; }

    // A server whose program folder holds the shipped templates and public files.
    static void Ship(test::TTestServer& server) { test::CopyPages(server.Folder()); }

    // Renders the preprocessed file directly, without a request over HTTP. The page route with its
    // login and rights is not involved, so a page of one level can be rendered with a session of
    // another.
    static std::string Render(test::TTestServer& server, const std::string& page, TSession* session,
                              std::vector<TNameValue> params = {}) {
        return test::RenderGet(server.Folder().File("html/" + page), params, session);
    }

    // Nothing of the template language is left in a served page.
    static void ExpectFinished(const std::string& page, const std::string& text, const std::string& hash) {
        // Ignoring case makes {version} count as a leftover just like {VERSION}. Style rules and
        // scripts pass because the brace pattern allows nothing but letters and underscores up to
        // the closing brace. Placeholders in percent signs are not covered, so error.htm may keep
        // its own.
        static const TRegex leftover(
            R"(\{[A-Z][A-Z_]*\}|\{\s*[$#]|<\s*/?\s*(?:PRE)?SQL\b|<\s*/?\s*(?:inner)*IF\b|<\s*/?\s*FILE\b)",
            roIgnoreCase);
        auto m = leftover.Match(text);
        // On a failure the message shows up to 60 characters from the match on, enough to find the
        // tag in the page.
        EXPECT_FALSE(m.has_value()) << page << ": " << (m ? text.substr(m->Pos, 60) : "");
        // The closing quotation mark is part of the search, so the hash has to be the complete end
        // of the address.
        EXPECT_NE(text.find("?v=" + hash + "\""), std::string::npos) << page;
    }
};
} // namespace

TEST_F(Start, ShippedTemplatesArePreprocessedAtStart) {
    // The line about the emptied folder is a debug line, so the test has to switch the debug log
    // on.
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    Ship(server);
    // A page and a rights section from an earlier run, neither of which has a template. Both must
    // be gone after the start.
    server.Folder().Write("html/alt/veraltet.html", "alt");
    server.Folder().Write("rechte/actions.dat", "[alt]\nx=1\n");
    ASSERT_TRUE(server.Start()) << server.LogText();
    std::string log = server.LogText();
    size_t geleert = log.find("| Debug     | Ordner \"html\" geleert");
    EXPECT_NE(geleert, std::string::npos) << log;
    // The position in the log stands for the order in time: the folder is emptied before the
    // service reports that it is running.
    EXPECT_LT(geleert, log.find("VYXweb gestartet."));

    for (const char* page :
         {"anmelden.html", "error.htm", "2fa/2fa.html", "default/start.html", "default/2fa_password.html",
          "default/2fa_setup.html", "default/2fa_done.html", "force2fa/start.html",
          "force2fa/2fa_password.html", "force2fa/2fa_setup.html", "force2fa/2fa_done.html",
          "resetpw/start.html", "admin/start.html", "abteilung/start.html", "uhs/2fa_setup.html",
          "info/start.html", "default/kennwort.html", "admin/kennwort.html", "info/kennwort.html"})
        EXPECT_TRUE(FileExists(server.Folder().File(std::string("html/") + page))) << page;
    // html/alt is the page left from before. The names with an underscore are sources for other
    // pages and must not become pages themselves. The last two are pages their level does not get.
    // PathExists is used because the list mixes folders and files.
    for (const char* absent : {"html/alt", "html/_layout", "html/_zweifaktor", "html/_kennwort",
                               "html/_copy.txt", "html/info/2fa_setup.html", "html/resetpw/kennwort.html"})
        EXPECT_FALSE(PathExists(server.Folder().File(absent))) << absent;
    EXPECT_TRUE(FileExists(server.Folder().File("public/css/global/statusfarben.css")));

    // Read only after the start, since the start writes this file anew from the templates.
    TIniFile actions(server.Folder().File("rechte/actions.dat"));
    EXPECT_FALSE(actions.SectionExists("alt"));
    for (const char* level : {"force2fa", "default", "admin", "abteilung", "uhs"}) {
        // The default false makes a missing key fail the test just like a key set to 0.
        EXPECT_TRUE(actions.ReadBool(level, "2fa_verify", false)) << level;
        EXPECT_TRUE(actions.ReadBool(level, "2fa_setup", false)) << level;
        EXPECT_TRUE(actions.ReadBool(level, "2fa_cansetup", false)) << level;
    }
    // The resetpw level has no kennwort.html, yet it needs this right: its start page is itself
    // the form for the new password.
    EXPECT_TRUE(actions.ReadBool("resetpw", "user/changepassword", false));
    EXPECT_TRUE(actions.ReadBool("resetpw", "user/canchangepassword", false));
    // Matches the missing html/info/2fa_setup.html: a level without the page does not get the
    // right either. Because of the default, a missing key and a 0 both satisfy this.
    EXPECT_FALSE(actions.ReadBool("info", "2fa_setup", false));
    for (const char* level : {"default", "admin", "abteilung", "abschnitt", "uhs", "betreuung", "info"})
        EXPECT_TRUE(actions.ReadBool(level, "user/changepassword", false)) << level;

    // The placeholders in percent signs must survive preprocessing. BuildErrorPage fills them for
    // each error, as the text for 404 in AFailingRebuildKeepsThePages shows.
    std::string error = server.Folder().Read("html/error.htm");
    EXPECT_NE(error.find("<h1 id=\"fehler-titel\">%ERROR_TITEL%</h1>"), std::string::npos) << error;
    EXPECT_NE(error.find("<p id=\"fehler-text\" class=\"fehler-text\">%ERROR_BESCHREIBUNG%</p>"),
              std::string::npos);
    EXPECT_NE(error.find("<title>%ERROR_TITEL% – vyx:web</title>"), std::string::npos);
    ExpectFinished("error.htm", error, Hash(server));
}

TEST_F(Start, ShippedPagesRender) {
    test::TTestServer server;
    Ship(server);
    ASSERT_TRUE(server.Start()) << server.LogText();

    // Rendered without a session, because nobody is logged in yet when this page is served.
    std::string login = Render(server, "anmelden.html", nullptr);
    ExpectFinished("anmelden.html", login, Hash(server));
    for (const char* part : {"<form id=\"anmeldung\"", "name=\"benutzer\"", "name=\"passwort\"",
                             "type=\"password\"", "<select id=\"funktion\" name=\"funktion\"",
                             "/public/js/global/anmelden.js?v=", "<title>Anmeldung – vyx:web</title>"})
        EXPECT_NE(login.find(part), std::string::npos) << part;
    EXPECT_EQ(login.find("/oidc/start"), std::string::npos); // single sign-on is off

    // The table is emptied first so that Meier is the only user, and the name has to match the
    // session value benutzer below.
    test::ExecScript(
        "DELETE FROM benutzer; INSERT INTO benutzer (BENUTZERNAME, ADMINRECHTE) VALUES ('Meier', 1);");
    TSession session("s", "127.0.0.1");
    session.SetValue("benutzer", "Meier");
    // The angle brackets test the handling of session values in page text: they are removed, so
    // the page shows "ELW 1 Führung".
    session.SetValue("funktion", "ELW 1 <Führung>");
    session.SetValue("userlevel", "default");
    session.SetValue("ownpassword", "1");
    session.SetValue("lastmessage", "15.12.2026 10:00:00");
    session.SetValue("2fa_secret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"); // set by the page route
    std::string start = Render(server, "default/start.html", &session);
    ExpectFinished("default/start.html", start, Hash(server));
    EXPECT_NE(start.find("<dd id=\"angabe-benutzer\">Meier</dd>"), std::string::npos) << start;
    EXPECT_NE(start.find("<dd id=\"angabe-funktion\">ELW 1 Führung</dd>"), std::string::npos);
    EXPECT_EQ(start.find("angabe-rolle"), std::string::npos); // the function names the session, not the level
    // The link to set up the second factor appears because the session has an own password and no
    // mfa_typ. The steps below change these values one at a time.
    EXPECT_NE(start.find("href=\"/html/2fa_password\""), std::string::npos);
    EXPECT_NE(start.find("<a id=\"kennwort-link\" class=\"knopf knopf-hell\" href=\"/html/kennwort\">"),
              std::string::npos);
    // the product version 0.0.0.0 is no version of a setup: the style sheet leaves the field out
    EXPECT_NE(start.find("<span class=\"produktversion\" data-version=\"&mdash;\">"), std::string::npos);
    EXPECT_NE(start.find("Programmversion "), std::string::npos);
    EXPECT_NE(start.find("<form class=\"abmelden\" method=\"post\" action=\"/action/abmelden\">"),
              std::string::npos);
    EXPECT_NE(Render(server, "admin/start.html", &session).find("href=\"/html/kennwort\""),
              std::string::npos);
    session.SetValue("mfa_typ", "1"); // the factor is set up: no longer offered
    std::string withFactor = Render(server, "default/start.html", &session);
    ExpectFinished("default/start.html", withFactor, Hash(server));
    EXPECT_EQ(withFactor.find("href=\"/html/2fa_password\""), std::string::npos);
    EXPECT_NE(withFactor.find("href=\"/html/kennwort\""), std::string::npos);
    // The factor is taken away again so that it cannot be the reason why the link is missing in
    // the next page. There the info level has to be the cause.
    session.RemoveValue("mfa_typ");
    session.SetValue("userlevel", "info");
    std::string info = Render(server, "info/start.html", &session);
    EXPECT_EQ(info.find("angabe-rolle"), std::string::npos);
    EXPECT_EQ(info.find("href=\"/html/2fa_password\""), std::string::npos);
    EXPECT_NE(info.find("href=\"/html/kennwort\""), std::string::npos);
    session.SetValue("ownpassword", "0"); // no own password: neither is offered
    std::string foreign = Render(server, "default/start.html", &session);
    EXPECT_EQ(foreign.find("href=\"/html/kennwort\""), std::string::npos);
    EXPECT_EQ(foreign.find("href=\"/html/2fa_password\""), std::string::npos);
    // Put back to 1 because the remaining pages are rendered with the same session.
    session.SetValue("ownpassword", "1");
    std::string change = Render(server, "default/kennwort.html", &session);
    ExpectFinished("default/kennwort.html", change, Hash(server));
    EXPECT_NE(change.find("<form id=\"kennwort-aendern\" class=\"formular\" method=\"post\" "
                          "action=\"/action/user/changepassword\" data-weiter=\"start\" novalidate>"),
              std::string::npos)
        << change;

    // The page shows the value of 2fa_secret from the session. It was set by hand above because
    // this test renders files without the route.
    std::string setup = Render(server, "force2fa/2fa_setup.html", &session);
    ExpectFinished("force2fa/2fa_setup.html", setup, Hash(server));
    EXPECT_NE(
        setup.find("<code id=\"geheimnis\" class=\"geheimnis\">JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI</code>"),
        std::string::npos)
        << setup;
    // the script builds the app link from the account and the shown secret
    EXPECT_NE(setup.find("<a id=\"otpauth\" class=\"otpauth\" data-konto=\"Meier\" href=\"#\" hidden>"),
              std::string::npos);
    // For these pages it is enough that no template tag is left and the hash is in place. Two of
    // them are looked at more closely afterwards.
    for (const char* page : {"2fa/2fa.html", "force2fa/start.html", "force2fa/2fa_password.html",
                             "uhs/kennwort.html", "force2fa/2fa_done.html", "resetpw/start.html"})
        ExpectFinished(page, Render(server, page, &session), Hash(server));
    std::string code = Render(server, "2fa/2fa.html", &session);
    EXPECT_NE(code.find("name=\"totp\""), std::string::npos);
    EXPECT_NE(code.find("action=\"/action/2fa_auth\""), std::string::npos);
    // The names of these fields are what the form sends, so renaming one in the template needs the
    // same change where the request is read.
    std::string pw = Render(server, "resetpw/start.html", &session);
    for (const char* field : {"name=\"oldpassword\"", "name=\"newpassword\"", "name=\"newpassword2\""})
        EXPECT_NE(pw.find(field), std::string::npos) << field;
}

TEST_F(Start, SingleSignOnOptionsShapeTheLoginPage) {
    // the start writes the option rows of single sign-on before the templates are preprocessed
    test::TTestServer server(
        test::DefaultIni("[OIDC]\nAktiv=1\nButtonText=Mit <Dienst> anmelden\nAllowLocalLogin=0"));
    Ship(server);
    ASSERT_TRUE(server.Start()) << server.LogText();
    // Reads the file as the start wrote it and does not render it, which shows that the options
    // are already fixed in the page at preprocessing. The button text is escaped here, not
    // stripped like a session value, so <Dienst> stays readable.
    std::string login = server.Folder().Read("html/anmelden.html");
    EXPECT_NE(
        login.find(
            "<a class=\"knopf knopf-hell knopf-voll\" href=\"/oidc/start\">Mit &lt;Dienst&gt; anmelden</a>"),
        std::string::npos)
        << login;
    // the form is hidden by a style sheet of the server, not an inline style
    EXPECT_NE(login.find("<link rel=\"stylesheet\" href=\"/public/css/global/nursso.css?v="),
              std::string::npos)
        << login;
    // The option rows are in the database and outlive this server and its folder. They are removed
    // so that later tests, such as the one that expects no /oidc/start on the login page, do not
    // find them.
    server.Stop();
    test::ExecScript(
        "DELETE FROM vyxweb_optionen WHERE NAME IN ('WEB_OIDC_BUTTONTEXT', 'WEB_OIDC_NURSSO');\n");
}

TEST_F(Start, BrokenTemplateKeepsTheServerFromStarting) {
    test::TTestServer server;
    // The file templates/_a.html is not created here. The expected message therefore also shows
    // that the number of TEMPLATE tags is checked before the named file is read.
    server.Folder().Write("templates/default/x.html",
                          "{TEMPLATE}templates/_a.html{/TEMPLATE}{TEMPLATE}templates/_a.html{/TEMPLATE}");
    // Start reports the failure by its return value, and the reason with the name of the template
    // goes to the log.
    EXPECT_FALSE(server.Start());
    EXPECT_NE(server.LogText().find(
                  "FEHLER    | VYXweb konnte nicht gestartet werden! (Fehler beim Prozessieren der "
                  "Datei \"templates/default/x.html\": Mehrere Template Tags vorhanden.)"),
              std::string::npos)
        << server.LogText();
}

TEST_F(Start, DeveloperPages) {
    test::TTestServer server(test::DefaultIni("[Develop]\nAktiv=1"));
    // The ACTION tag leaves no text in the page but an entry in actions.dat, and VERSION becomes
    // the asset hash. That is why the page is later compared with "a " and the hash.
    server.Folder().Write("templates/default/a.html", "{ACTION}x/y{/ACTION}a {VERSION}");
    ASSERT_TRUE(server.Start()) << server.LogText();
    // Calls the handler directly instead of over HTTP, so an error arrives here as an exception
    // and not as an error page.
    auto call = [](const std::string& path, const char* method = "GET") {
        TRequestInfo request;
        request.Command = method;
        request.Document = path;
        TResponseInfo response;
        HandleDevelop(request, response);
        return response;
    };
    TResponseInfo overview = call("/dev");
    EXPECT_EQ(overview.ContentType, "text/html");
    EXPECT_EQ(overview.CharSet, "utf-8");
    EXPECT_NE(overview.ContentText.find("<title>Entwickler-Übersicht</title>"), std::string::npos);
    // The rebuild is offered as a POST form, not as a link, because the handler refuses a GET.
    EXPECT_NE(overview.ContentText.find("<form method=\"post\" action=\"/dev/preprocessHTML\"><button "
                                        "type=\"submit\">HTML Templates generieren</button></form>"),
              std::string::npos)
        << overview.ContentText;

    // the rebuild: html and actions.dat anew, files.dat untouched
    server.Folder().Write("rechte/files.dat", "/tmp/x.pdf\r\n");
    // Takes back the action that a.html grants. After the rebuild both files are read for the same
    // level, and actions.dat holds x/y=0.
    server.Folder().Write("templates/default/b.html", "{NOACTION}x/y{/NOACTION}b");
    // With the page deleted, finding it again after the POST proves that it was built anew and not
    // just left in place.
    DeleteFileIfExists(server.Folder().File("html/default/a.html"));
    // a GET (a link, a picture of another page) rebuilds nothing
    try {
        call("/dev/preprocessHTML");
        ADD_FAILURE() << "GET angenommen";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Ungültiger Aufruf: Falsche Request Methode");
    }
    // The template b.html exists already, so its missing page shows that the refused GET stopped
    // before any building.
    EXPECT_FALSE(PathExists(server.Folder().File("html/default/b.html")));
    TResponseInfo rebuild = call("/dev/preprocessHTML", "POST");
    EXPECT_EQ(rebuild.ResponseNo, 200);
    EXPECT_EQ(rebuild.ContentText, "");
    EXPECT_EQ(server.Folder().Read("html/default/a.html"), "a " + Hash(server));
    EXPECT_EQ(server.Folder().Read("html/default/b.html"), "b");
    // Compares the whole file: one section named after the template folder, CRLF line ends and an
    // empty line after the section.
    EXPECT_EQ(server.Folder().Read("rechte/actions.dat"), "[default]\r\nx/y=0\r\n\r\n");
    EXPECT_EQ(server.Folder().Read("rechte/files.dat"), "/tmp/x.pdf\r\n");

    TResponseInfo db = call("/dev/dbInfo");
    EXPECT_NE(db.ContentText.find("<table border=\"1\">"), std::string::npos);
    EXPECT_NE(db.ContentText.find("<tr><th>Variable Name</th><th>Value</th></tr>"), std::string::npos);
    // Connections is a status variable of the MySQL server, so finding it shows that real rows
    // were put into the table.
    EXPECT_NE(db.ContentText.find("<td>Connections</td>"), std::string::npos) << db.ContentText;

    // Written in capitals on purpose: the developer paths match in any case.
    TResponseInfo log = call("/DEV/LOG");
    EXPECT_NE(log.ContentText.find("<title>Log Live Feed</title>"), std::string::npos);
    EXPECT_NE(log.ContentText.find("VYXweb gestartet."), std::string::npos);
    // Without a log file the page has to answer with a notice instead of failing.
    DeleteFileIfExists(server.Folder().File("vyxweb.log"));
    EXPECT_NE(call("/dev/log").ContentText.find("<pre>Keine Log-Datei gefunden.</pre>"), std::string::npos);

    EXPECT_THROW(call("/dev/x"), std::runtime_error);
}

TEST_F(Start, TooDeepIncludesKeepTheServerFromStarting) {
    test::TTestServer server;
    server.Folder().Write("templates/default/a.html", "{INC}templates/_t/1.html{/INC}");
    // Each file includes the next one. Counting a.html as level 1, _t/1.html is level 2 and
    // _t/64.html is level 65, the first beyond the limit, and so the one named in the message. The
    // chain goes on to 100, so its missing end at 101 is never reached and cannot cause a
    // different error.
    for (int i = 1; i <= 100; ++i)
        server.Folder().Write("templates/_t/" + std::to_string(i) + ".html",
                              "{INC}templates/_t/" + std::to_string(i + 1) + ".html{/INC}");
    EXPECT_FALSE(server.Start());
    EXPECT_NE(
        server.LogText().find("FEHLER    | VYXweb konnte nicht gestartet werden! (Fehler beim Prozessieren "
                              "der Datei \"templates/default/a.html\": Einbindungen tiefer als 64 "
                              "Ebenen verschachtelt (bei \"templates/_t/64.html\"))"),
        std::string::npos)
        << server.LogText();
}

// A developer rebuild that fails, at any point, leaves the served pages and the rights as they were.
TEST_F(Start, AFailingRebuildKeepsThePages) {
    test::TTestServer server(test::DefaultIni("[Develop]\nAktiv=1"));
    test::TTestProgramFolder& home = server.Folder();
    home.Write("templates/error.htm", "Fehlerseite %ERROR_TITEL%");
    home.Write("templates/default/a.html", "{ACTION}x/y{/ACTION}alt");
    home.Write("templates/default/b.html", "b");
    ASSERT_TRUE(server.Start()) << server.LogText();
    // Taken after the first successful start. Every failed rebuild below is compared with these
    // rights and this list of files.
    std::string actions = home.Read("rechte/actions.dat");
    std::vector<std::string> pages = test::ListTree(home.File("html"));
    // Does not catch anything, so the caller sees the exception of a failed rebuild.
    auto rebuild = [] {
        TRequestInfo request;
        request.Command = "POST";
        request.Document = "/dev/preprocessHTML";
        TResponseInfo response;
        HandleDevelop(request, response);
    };
    // ListTree is compared as a list of what the folder contains, which shows pages that were
    // added or lost. The contents are therefore compared one by one. The two .neu paths must be
    // gone as well, so that a failed build leaves no half-finished files behind.
    auto expectOld = [&](const std::string& why) {
        EXPECT_EQ(test::ListTree(home.File("html")), pages) << why;
        EXPECT_EQ(home.Read("html/default/a.html"), "alt") << why;
        EXPECT_EQ(home.Read("html/default/b.html"), "b") << why;
        EXPECT_EQ(home.Read("html/error.htm"), "Fehlerseite %ERROR_TITEL%") << why;
        EXPECT_EQ(home.Read("rechte/actions.dat"), actions) << why;
        EXPECT_FALSE(PathExists(home.File("html.neu"))) << why;
        EXPECT_FALSE(PathExists(home.File("rechte/actions.dat.neu"))) << why;
    };
    // halfway: a.html and the copy list done, then a broken file
    home.Write("templates/default/a.html", "{NOACTION}x/y{/NOACTION}neu");
    // Would add html/kopie/b.html, which the list of files in expectOld would reveal.
    home.Write("templates/_copy.txt", "templates/default/b.html=html/kopie/b.html\r\n");
    home.Write("templates/default/z.html", "{INC}templates/_fehlt.html{/INC}");
    EXPECT_THROW(rebuild(), std::runtime_error);
    expectOld("fehlende Einbindung");
    // a chain too deep
    DeleteFileIfExists(home.File("templates/default/z.html"));
    home.Write("templates/default/z.html", "{INC}templates/_t/1.html{/INC}");
    // 70 files are enough to pass the limit of 64 levels before the missing file 71 is reached.
    for (int i = 1; i <= 70; ++i)
        home.Write("templates/_t/" + std::to_string(i) + ".html",
                   "{INC}templates/_t/" + std::to_string(i + 1) + ".html{/INC}");
    // A try block instead of EXPECT_THROW, because the text has to be checked: it must name the
    // template being processed and the include at which the limit was passed.
    try {
        rebuild();
        ADD_FAILURE() << "keine Ausnahme";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Fehler beim Prozessieren der Datei \"templates/default/z.html\": "
                                         "Einbindungen tiefer als 64 Ebenen verschachtelt (bei "
                                         "\"templates/_t/64.html\")");
    }
    expectOld("zu tiefe Einbindung");
    // the error page is still built from the old error.htm
    EXPECT_EQ(BuildErrorPage(404, ""), "Fehlerseite 404 - Seite nicht gefunden");

    // once it succeeds, pages and rights are the new ones and nothing of the build is left
    DeleteFileIfExists(home.File("templates/default/z.html"));
    // Needs z.html to be gone, but the new a.html and the copy list from above are still there and
    // take effect only now.
    rebuild();
    EXPECT_EQ(home.Read("html/default/a.html"), "neu");
    // A page made through the copy list ends with a CRLF, while html/default/b.html made from the
    // same template is just "b".
    EXPECT_EQ(home.Read("html/kopie/b.html"), "b\r\n");
    EXPECT_EQ(home.Read("rechte/actions.dat"), "[default]\r\nx/y=0\r\n\r\n");
    EXPECT_FALSE(PathExists(home.File("html.neu")));
    EXPECT_FALSE(PathExists(home.File("rechte/actions.dat.neu")));

    // the rebuilt tree is the one a start builds, whatever the case of the pages it replaces
    ASSERT_EQ(::rename(home.File("templates/default").c_str(), home.File("templates/Default").c_str()), 0);
    // The template folder is now called Default. The old pages still lie in html/default, so the
    // rebuild must replace the tree as a whole instead of writing over single files.
    rebuild();
    EXPECT_EQ(home.Read("html/Default/a.html"), "neu");
    // On a file system that distinguishes case, a leftover html/default would be a second folder
    // beside html/Default with outdated pages.
    EXPECT_FALSE(DirectoryExists(home.File("html/default")));
}

// A FILE path that is one row value lists folders inside the wiki folder, which the start names.
TEST_F(Start, FileLinksOfOneValueListInsideTheWikiFolder) {
    test::TTestServer server;
    server.Folder().Write("templates/default/a.html", "a");
    // Two folders with one file each, one inside the wiki folder and one beside it. Only their
    // position differs, so it alone decides what is listed.
    server.Folder().Write("wiki/kat/a.pdf", "");
    server.Folder().Write("geheim/b.pdf", "");
    ASSERT_TRUE(server.Start()) << server.LogText();
    // The first pair is spelled out so that the compiler can deduce the element type of the list;
    // the second is converted to it. The folder geheim still gives "\r\n", because the SQL row
    // itself is printed with its line end and only the FILE tag inside it yields nothing.
    for (const auto& [folder, rows] : {std::pair{"wiki/kat", "a.pdf;\r\n"}, {"geheim", "\r\n"}}) {
        // Written straight into html after the start, so the page is not preprocessed. The query
        // returns the complete path as one value, and the FILE tag uses it as its path.
        server.Folder().Write("html/default/liste.html", "<SQL query=\"SELECT '" +
                                                             server.Folder().File(folder) +
                                                             "' AS PFAD\"><FILE path=\"%PFAD%\">"
                                                             "%FILE_CAPTION%;</FILE></SQL>");
        EXPECT_EQ(Render(server, "default/liste.html", nullptr), rows) << folder;
    }
    // The folder list is shared by the whole process and was set by the start of this server. It
    // is cleared so that later tests do not work with the folder of a server that is gone.
    SetFileTagFolders({});
}

TEST_F(Start, AssetHashIsRefreshedBetweenStyleSheetAndTemplates) {
    test::TTestServer server;
    // The page consists of nothing but the tag, so the finished file has to be equal to the hash.
    server.Folder().Write("templates/default/a.html", "{VERSION}");
    server.Folder().Write("html/alt.html", "alt");
    ASSERT_TRUE(server.Start()) << server.LogText();
    // the hash covers the status-colour style sheet written before it, and the pages carry it
    std::string hash = ComputeAssetHash(server.Folder().File("public"));
    EXPECT_EQ(server.Service().AssetHash, hash);
    EXPECT_EQ(server.Folder().Read("html/default/a.html"), hash);
    EXPECT_FALSE(FileExists(server.Folder().File("html/alt.html")));
}

// The page route keeps the files it checked, and the menu the pages it found, for a while: a rebuild
// is seen at once, and so is a page that went missing.
TEST_F(Start, ARebuildAndAMissingPageAreSeenAtOnce) {
    test::TTestServer server;
    test::TTestProgramFolder& home = server.Folder();
    // The comment marks the place of the menu. It is replaced on each request, not at
    // preprocessing, so the start page can change without a change of its template.
    home.Write("templates/default/start.html", "<!--vyx:menue-->start");
    home.Write("templates/default/a.html", "a");
    ASSERT_TRUE(server.Start()) << server.LogText();
    // Emptied so that the one user and the one function inserted below are the only ones the login
    // can find.
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Seiten', '" +
        HashPassword("Seiten", "geheim") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN) VALUES ('ELW', '', NULL, 1)");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    test::THttpClient http(base);
    // The pages are behind the login, so the session from Login is sent as a cookie with each
    // request.
    http.SetCookie("vyxweb-Session=" + test::Login(base, "Seiten", "ELW"));
    // Joins status and body in one string. For anything but 200 the body is left out, so the
    // wording of the error page does not matter here.
    auto page = [&](const std::string& path) {
        test::THttpResult r = http.Get(path);
        return std::to_string(r.Status) + " " + (r.Status == 200 ? r.Body : std::string());
    };
    // The second round is answered while the results of the first may still be kept. It covers a
    // page that was found, one that was not, and a menu without entries.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(page("/html/a"), "200 a");
        EXPECT_EQ(page("/html/lage/lagen"), "404 ");
        EXPECT_EQ(page("/"), "200 start"); // no page of the menu is there
    }
    home.Write("templates/default/lage/lagen.html", "lagen");
    home.Write("templates/default/a.html", "a2");
    // Rebuilds directly in the running server, without the developer page. What the route and the
    // menu have kept must be dropped by this call, since nothing else happens before the next
    // requests.
    PreprocessTemplates(server.Service(), false);
    // The same path was answered with 404 twice just before, so a kept "not found" would show up
    // here.
    EXPECT_EQ(page("/html/lage/lagen"), "200 lagen");
    EXPECT_EQ(page("/html/a"), "200 a2");
    // The start page itself is unchanged; only the menu in it has to pick up the new page.
    std::string start = page("/");
    EXPECT_NE(start.find("href=\"/html/lage/lagen\""), std::string::npos) << start;
    // Deletes the finished page without a rebuild, so no cache is dropped on purpose. The route
    // has to notice by itself that the file it served a moment ago is missing.
    ASSERT_TRUE(DeleteFileIfExists(home.File("html/default/a.html")));
    EXPECT_EQ(page("/html/a"), "404 ");
}
