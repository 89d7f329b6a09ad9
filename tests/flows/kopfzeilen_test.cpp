// The headers of a safe web application on every answer, JSON typed and HTML-safe, wiki attachments that
// cannot run in the server's origin, prefixes of any case, and folded header lines, over real HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/sessions.h"
#include "common/passwordhash.h"
#include "core/http/router.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// The tests share one running server, one seeded database and one login, and send only requests
// that leave the seeded rows as they are. Parsed answers come through THttpClient, while Raw sends
// exact bytes, for checks that depend on how a path or a header line is written. A test that ended
// the session or changed the seed would disturb the tests after it.
class Kopfzeilen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Server = new test::TTestServer(test::DefaultIni("[Logging]\nDebug=1"));
        auto& f = Server->Folder();
        f.Write("templates/error.htm",
                "<html><title>%ERROR_TITEL%</title><p id=\"fehler-text\">%ERROR_BESCHREIBUNG%</p></html>");
        f.Write("templates/anmelden.html", "Anmeldung");
        f.Write("templates/default/start.html", "Start {#benutzer}");
        f.Write("templates/default/wiki/wiki.html", "<div class=\"wiki-seite\">{WIKI}</div>");
        f.Write("public/css/a.css", "a{}");
        // The picture holds just the letters PNG, which is no valid image, so the type image/png
        // expected later has to come from the file name.
        f.Write("wiki/start/bild.png", "PNG");
        f.Write("wiki/start/plan.pdf", "%PDF-1.4");
        f.Write("wiki/start/notiz.txt", "Notiz");
        // This page, the drawing and the script below hold code that a browser could run in the
        // server's origin if they were served under their own types.
        f.Write("wiki/start/seite.html", "<script>alert(1)</script>");
        f.Write("wiki/start/zeichen.svg",
                "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
        f.Write("wiki/start/skript.js", "alert(1)");
        ASSERT_TRUE(Server->Start()) << Server->LogText();
        // The row stores the name as 'Kopf' while the hash is made with 'kopf', and Cookie logs in
        // as "Kopf"; the three must keep matching the way the login forms its hash. The setting
        // value contains <, > and & on purpose, as the JSON test looks for these characters.
        test::ExecScript(
            "DELETE FROM benutzer; DELETE FROM lf_funktionen; DELETE FROM user_logins;"
            "DELETE FROM vyxweb_userlevel_settings;"
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Kopf', '" +
            HashPassword("kopf", "geheim") +
            "', 1, 1, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
            "('ELW', 'default', NULL, 1);"
            "INSERT INTO vyxweb_userlevel_settings (USERLEVEL, MODUL, SETTING_KEY, SETTING_VALUE) "
            "VALUES ('default', 'karte', 'notiz', '<img src=x onerror=alert(1)> & mehr');");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on to use a
    // null server.
    void SetUp() override { ASSERT_TRUE(Server); }

    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    // Logs in at the first call and keeps the value in a function static, so later calls reuse the
    // same session. What it returns is a whole header line without a line end; a raw request has
    // to add the \r\n itself.
    static std::string Cookie() {
        static std::string cookie = test::Login(Base(), "Kopf", "ELW");
        return "Cookie: vyxweb-Session=" + cookie;
    }
    // The raw answer to the bytes of one request.
    static std::string Raw(const std::string& bytes) {
        // Each request passed to Raw carries Connection: close, which asks the server to end the
        // connection once the answer is sent.
        test::TRawConnection raw(Server->Port());
        EXPECT_TRUE(raw.Connected());
        raw.Send(bytes);
        return raw.Receive(5000);
    }
    static test::TTestServer* Server;
};
test::TTestServer* Kopfzeilen::Server = nullptr;

} // namespace

// Each row is one request with its expected status and headers. The two headers against sniffing
// and for the referrer are expected in all rows, whereas no-store is tied to content of the
// session: a public file requested with the cookie stays cacheable, and so does the refused PUT.
TEST_F(Kopfzeilen, EveryAnswerIsNotSniffedAndSessionPagesAreNotCached) {
    ASSERT_FALSE(Cookie().empty());
    test::THttpClient http(Base());
    struct {
        const char* Name;
        std::string Method, Path;
        bool WithSession;
        long Status;
        bool NoStore; // Cache-Control: no-store
        bool Policy;  // the content security policy of the pages
    } cases[] = {
        {"login page", "GET", "/", false, 200, false, true},
        {"page of a session", "GET", "/html/start", true, 200, true, true},
        {"error page of a session", "GET", "/html/gibtsnicht", true, 404, true, true},
        {"error page without session", "GET", "/file/kaputt", false, 400, false, true},
        {"public file of a session", "GET", "/public/css/a.css", true, 200, false, false},
        {"public file", "GET", "/public/css/a.css", false, 200, false, false},
        {"JSON of a session", "GET", "/json/usersettings?modul=karte&key=notiz", true, 200, true, false},
        {"OPTIONS", "OPTIONS", "/", false, 204, false, false},
        {"other method", "PUT", "/html/start", true, 405, false, false},
    };
    for (auto& c : cases) {
        test::THttpOptions o;
        o.Method = c.Method;
        if (c.WithSession) o.Headers.push_back(Cookie());
        auto r = http.Request(c.Path, o);
        EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.Name;
        EXPECT_EQ(r.Header("referrer-policy"), "same-origin") << c.Name;
        if (c.NoStore) {
            EXPECT_EQ(r.Header("cache-control"), "no-store") << c.Name;
        } else {
            // Other cache directives may be present here, just not no-store.
            EXPECT_EQ(r.Header("cache-control").find("no-store"), std::string::npos) << c.Name;
        }
        if (c.Policy) {
            EXPECT_EQ(r.Header("content-security-policy"), kPageContentSecurityPolicy) << c.Name;
        } else {
            EXPECT_FALSE(r.HasHeader("content-security-policy")) << c.Name;
        }
    }
    // The table takes its expected value from the constant, so this pins how the constant itself
    // begins. rfind with position 0 can match at the start only, which makes a result of 0 mean
    // "begins with".
    EXPECT_EQ(std::string(kPageContentSecurityPolicy).rfind("default-src 'self';", 0), 0u);
    // the answers of the connection layer itself
    std::string refused = Raw("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"); // no Host
    // HTTP/1.1 demands a Host field, hence the 400. The search below runs over the raw bytes, so
    // it also fixes the spelling of the header name and its line end.
    EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
    EXPECT_NE(refused.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << refused;
}

// Looks at one answer in two ways: the raw body must hold no markup character, and the parsed
// value must still equal the seeded one.
TEST_F(Kopfzeilen, JSONIsTypedAndCannotBeReadAsMarkup) {
    test::THttpClient http(Base());
    auto r = http.Get("/json/usersettings?modul=karte&key=notiz", {Cookie()});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Body.find_first_of("<>&"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find("\\u003cimg src=x onerror=alert(1)\\u003e \\u0026 mehr"), std::string::npos)
        << r.Body;
    // Parsing turns the escapes back, which shows that the escaping changes the transport and not
    // the data.
    EXPECT_EQ(nlohmann::json::parse(r.Body)["value"], "<img src=x onerror=alert(1)> & mehr");
    // a refusal in JSON too
    r = http.Get("/json/usersettings?modul=karte&key=notiz");
    // Without a cookie the same path is refused, and a script that asked for JSON must not receive
    // an HTML error page.
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
}

// A path such as start:bild.png names the file wiki/start/bild.png from the setup. Types outside
// the shown group lose their own type and become a download.
TEST_F(Kopfzeilen, WikiFilesShowOnlyPicturesPdfAndText) {
    test::THttpClient http(Base());
    struct {
        const char* File;
        const char* Type;
        bool Attachment;
    } cases[] = {
        {"bild.png", "image/png", false},
        {"plan.pdf", "application/pdf", false},
        {"notiz.txt", "text/plain; charset=utf-8", false},
        {"seite.html", "application/octet-stream", true},
        {"zeichen.svg", "application/octet-stream", true},
        {"skript.js", "application/octet-stream", true},
    };
    for (auto& c : cases) {
        auto r = http.Get(std::string("/wiki/file/start:") + c.File, {Cookie()});
        ASSERT_EQ(r.Status, 200) << c.File << ": " << r.Body;
        EXPECT_EQ(r.Header("content-type"), c.Type) << c.File;
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.File;
        if (c.Attachment) {
            EXPECT_EQ(r.Header("content-disposition"), std::string("attachment; filename=\"") + c.File + "\"")
                << c.File;
            // A bare sandbox policy gives the document an opaque origin and blocks its scripts,
            // even where a browser displays it in spite of the attachment header.
            EXPECT_EQ(r.Header("content-security-policy"), "sandbox") << c.File;
        } else {
            EXPECT_FALSE(r.HasHeader("content-disposition")) << c.File;
            EXPECT_FALSE(r.HasHeader("content-security-policy")) << c.File;
        }
    }
}

// The requests go out as raw bytes because a client library may resolve ".." or otherwise tidy the
// path before sending. Rows that differ only in the case of the prefix must get the same status.
TEST_F(Kopfzeilen, PrefixesOfAnyCaseAnswerAlike) {
    const std::string session = Cookie();
    struct {
        const char* Path;
        bool WithSession;
        const char* Status;
    } cases[] = {
        {"/public/../vyxweb.ini", false, "404"},    {"/PUBLIC/../vyxweb.ini", false, "404"},
        {"/Public/../vyxweb.ini", false, "404"},    {"/PUBLIC/css/a.css", false, "200"},
        {"/PUBLIC/../vyxweb.ini", true, "404"},     {"/html/../vyxweb.ini", true, "404"},
        {"/HTML/../vyxweb.ini", true, "404"},       {"/HTML/start", true, "200"},
        {"/PUBLIC/../../etc/passwd", false, "404"},
    };
    for (auto& c : cases) {
        std::string answer =
            Raw(std::string("GET ") + c.Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                (c.WithSession ? session + "\r\n" : std::string()) + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.Status, 0), 0u) << c.Path << ":\n" << answer;
        // Checked apart from the status, so that configuration text in the body of an error answer
        // would be noticed too.
        EXPECT_EQ(answer.find("[Database]"), std::string::npos) << c.Path;
    }
}

// The plain row is the control: it differs from the folded ones only in the continuation line, so
// their 400 comes from the fold. In the last row the headers end at the first blank line and the
// body is \r, \n, blank and x, exactly the 4 bytes of Content-Length; a check that ran on into the
// body would refuse it wrongly.
TEST_F(Kopfzeilen, FoldedHeaderLinesAreRefused) {
    struct {
        const char* Name;
        std::string Request;
        const char* Status;
    } cases[] = {
        {"plain",
         "GET /public/css/a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Eins: a\r\nConnection: close\r\n\r\n",
         "200"},
        {"folded with a blank",
         "GET /public/css/a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Eins: a\r\n b\r\nConnection: close\r\n\r\n",
         "400"},
        {"folded with a tab",
         "GET /public/css/a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Eins: a\r\n\tb\r\nConnection: close\r\n\r\n",
         "400"},
        {"blank before the first field",
         "GET /public/css/a.css HTTP/1.1\r\n Host: 127.0.0.1\r\nConnection: close\r\n\r\n", "400"},
        {"blank in the body is no fold",
         "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n\r\n x",
         "204"},
    };
    for (auto& c : cases) {
        std::string answer = Raw(c.Request);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.Status, 0), 0u) << c.Name << ":\n" << answer;
    }
    // a folded line sent in pieces
    test::TRawConnection raw(Server->Port());
    ASSERT_TRUE(raw.Connected());
    // The first piece ends right after a complete header line, so only the next bytes reveal that
    // the line goes on. The refusal must not depend on both arriving in one read.
    raw.Send("GET /public/css/a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Eins: a\r\n");
    raw.Send(" b\r\n\r\n");
    // This request does not ask for the connection to be closed, so the blank line after the
    // answer's headers is given as the end to wait for.
    std::string answer = raw.Receive(5000, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}
