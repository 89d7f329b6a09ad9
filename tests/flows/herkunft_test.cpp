// Requests that change something come from the server's own pages: a POST whose Origin (or Referer)
// names another site, or that the browser marks as cross-site or same-site, is refused before anything
// is written; programs that send neither header, and the pages themselves over HTTP, HTTPS and behind
// a proxy, keep working.
#include <gtest/gtest.h>

#include <memory>

#include "auth/sessions.h"
#include "common/passwordhash.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/nginxproxy.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Sends the same login and the same write with different headers and judges them by the rows they
// leave, because a refused login and a wrong password both answer 403. The first test goes through
// the header combinations on a plain server; the second repeats the main cases over TLS and
// through nginx. Both copy the pages before the start and seed the database after it. The constant
// is the text the error page must show, which tells this refusal from others.
const char* const kFremd =
    "Keine Berechtigung: Die Anfrage kam von einer fremden Seite und wurde nicht ausgeführt.";

// Empties the tables that the tests count in and creates one user and one function. In the second
// test one call serves both servers, as they share the database.
void Seed() {
    test::TruncateTables(
        {"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "erinnerungen"});
    test::ExecScript("INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE) VALUES ('Meier', '" +
                     HashPassword("Meier", "geheim") +
                     "', 1, 3);"
                     "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW', '', 1);");
}

// The base address carries scheme and port, so the same helper reaches the plain server, the TLS
// server and the proxy. It adds no Origin or Referer itself; what the caller passes is the whole
// difference between cases.
test::THttpResult Post(const std::string& base, const std::string& path, const std::string& body,
                       std::vector<std::string> headers, const std::string& cookie = "") {
    test::THttpClient http(base);
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    if (!cookie.empty()) headers.push_back("Cookie: vyxweb-Session=" + cookie);
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = body;
    o.HasBody = true;
    o.Headers = headers;
    return http.Request(path, o);
}

// The password is wrong on purpose. A request that gets through leaves one "Fehlerhafte" row, and
// a refused one leaves none.
const std::string kLogin = "benutzer=Meier&passwort=falsch&funktion=ELW";
const std::string kErinnerung = "BETREFF=Angriff&datum=01.01.2030&uhrzeit=12:00";

} // namespace

TEST(Herkunft, PostsFromAnotherOriginAreRefusedBeforeAnythingIsWritten) {
    test::TTestServer server;
    test::CopyPages(server.Folder());
    ASSERT_TRUE(server.Start());
    Seed();
    const std::string port = std::to_string(server.Port());
    const std::string base = "http://127.0.0.1:" + port;
    // With a valid session, a refused write can be put down to the headers and not to a missing
    // login.
    const std::string cookie = test::Login(base, "meier", "ELW");
    ASSERT_FALSE(cookie.empty());
    struct {
        std::vector<std::string> Headers;
        bool Refused;
    } cases[] = {
        {{"Origin: http://evil.example"}, true},
        {{"Origin: http://127.0.0.1:" + std::to_string(server.Port() + 1)}, true}, // another port
        {{"Origin: null"}, true},
        {{"Origin: http://127.0.0.1:" + port + ".evil.example"}, true},
        {{"Referer: http://127.0.0.2:" + port + "/html/angriff"}, true},
        {{"Sec-Fetch-Site: cross-site"}, true},
        {{"Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:" + port}, true},
        {{"Origin: http://127.0.0.1:" + port}, false},
        {{"Origin: HTTP://127.0.0.1:" + port, "Sec-Fetch-Site: same-origin"}, false},
        {{"Referer: http://127.0.0.1:" + port + "/html/lage/erinnerungen"}, false},
        {{}, false}, // a program, not a browser
    };
    for (const auto& c : cases) {
        const std::string what = c.Headers.empty() ? std::string("ohne") : c.Headers[0];
        // Starting each case with empty tables makes the expected counts exactly 0 or 1.
        test::ExecScript("DELETE FROM user_logins; DELETE FROM erinnerungen");
        auto login = Post(base, "/action/anmelden", kLogin, c.Headers);
        auto write = Post(base, "/action/erinnerungen/saveerinnerung", kErinnerung, c.Headers, cookie);
        if (c.Refused) {
            EXPECT_EQ(login.Status, 403) << what;
            EXPECT_EQ(write.Status, 403) << what;
            // The text is checked as well, since 403 could also come from missing rights.
            EXPECT_EQ(test::ErrorPageText(write), kFremd) << what << "\n" << write.Body.substr(0, 300);
            EXPECT_EQ(
                test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 0)
                << what;
            EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM erinnerungen"), 0) << what;
        } else {
            EXPECT_EQ(login.Status, 403) << what; // the wrong password, counted
            EXPECT_EQ(
                test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 1)
                << what;
            EXPECT_EQ(write.Status, 200) << what << "\n" << write.Body.substr(0, 300);
            EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM erinnerungen"), 1) << what;
        }
    }
    EXPECT_NE(server.LogText().find("Anfrage einer fremden Seite abgewiesen: POST /action/anmelden"),
              std::string::npos);
    SessionList().Clear();
}

// The own origin over the server's TLS and behind a proxy that passes the Host on.
TEST(Herkunft, TheOwnOriginOverTLSAndBehindAProxy) {
    test::TTestServer tls(test::DefaultIni("[HTTP-Server]\nSSL=1"));
    test::CopyPages(tls.Folder());
    ASSERT_TRUE(tls.Start());
    Seed();
    const std::string https = "https://127.0.0.1:" + std::to_string(tls.Port());
    test::ExecScript("DELETE FROM user_logins");
    // The 403 here is the wrong password. The row counted next proves that the request passed the
    // origin check.
    EXPECT_EQ(Post(https, "/action/anmelden", kLogin, {"Origin: " + https}).Status, 403);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 1);
    auto foreign = Post(https, "/action/anmelden", kLogin, {"Origin: https://127.0.0.1:1"});
    EXPECT_EQ(test::ErrorPageText(foreign), kFremd);
    // Still 1: the foreign request added no row.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 1);
    tls.Stop();

    test::TTestServer plain(test::DefaultIni("[HTTP-Server]\nTrustedProxies=127.0.0.1"));
    test::CopyPages(plain.Folder());
    ASSERT_TRUE(plain.Start());
    test::TNginxProxy nginx(plain.Port());
    std::string error;
    ASSERT_TRUE(nginx.Start(&error)) << error;
    // The row from the TLS part is still there and would spoil the count.
    test::ExecScript("DELETE FROM user_logins");
    // The Origin names the port of nginx, not that of the server behind it. It counts as the own
    // one because it is compared with the Host that the proxy passes on.
    EXPECT_EQ(Post(nginx.Base(), "/action/anmelden", kLogin, {"Origin: " + nginx.Base()}).Status, 403);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 1);
    auto right = Post(nginx.Base(), "/action/anmelden", "benutzer=Meier&passwort=geheim&funktion=ELW",
                      {"Origin: " + nginx.Base(), "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(right.Status, 200) << right.Body.substr(0, 300);
    // Here the server's real port is the foreign one: a browser that came through nginx would name
    // the address of nginx.
    auto foreign2 = Post(nginx.Base(), "/action/anmelden", kLogin,
                         {"Origin: http://127.0.0.1:" + std::to_string(plain.Port())});
    EXPECT_EQ(test::ErrorPageText(foreign2), kFremd);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 1);
    SessionList().Clear();
}
