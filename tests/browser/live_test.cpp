// An open incident page follows a change another user makes: the journal entry of the second user
// appears through the page's WebSocket without a reload.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/http/websocket.h"
#include "support/browsersuite.h"
#include "support/httpclient.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// A server with the two users and incident 12, and a browser logged in as "Lage".
void StartLoggedIn(test::TTestServer& server, test::TWebDriver& driver) {
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs);
    ASSERT_FALSE(base.empty()) << error;
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "einsaetze",
                          "einsatzverlauf"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Lage#2024") + "', 1, 0, 0), ('Zweiter', '" +
        HashPassword("Zweiter", "Lage#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (12, 'Alarmiert', 'B 2')");
    ASSERT_TRUE(driver.Start(&error)) << error;
    driver.Navigate(base + "/");
    driver.Type("#benutzer", "Lage");
    driver.Type("#passwort", "Lage#2024");
    driver.Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(driver.WaitForText("h1.seitentitel", "Übersicht")) << driver.CurrentUrl();
}

// The second user logged in over HTTP.
void LogInSecondUser(test::THttpClient& http) {
    auto login = http.Post("/action/anmelden", "benutzer=Zweiter&passwort=Lage%232024&funktion=ELW+2",
                           "application/x-www-form-urlencoded");
    ASSERT_EQ(login.Status, 200) << login.Body;
    auto range = login.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            http.SetCookie(it->second.substr(0, it->second.find(';')));
}

// A journal entry of incident 12 (the text form-encoded).
void WriteEntry(test::THttpClient& http, const std::string& encoded) {
    auto r = http.Post("/action/einsatz/saveetbeintrag", "einsatznummer=12&typ=Eintrag&eintrag=" + encoded,
                       "application/x-www-form-urlencoded");
    ASSERT_LT(r.Status, 400) << r.Body;
}

// The incident page's journal shows the text (within the driver's wait).
bool JournalShows(test::TWebDriver& driver, const std::string& text) {
    return driver.WaitFor([&] { return driver.Text("#etb").find(text) != std::string::npos; });
}

TEST(BrowserLive, AnOpenIncidentPageShowsAnotherUsersEntry) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    test::TWebDriver driver;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(server, driver));
    const std::string base = test::BaseUrl(server);
    driver.Navigate(base + "/html/einsatz/einsatz?einsatznummer=12");
    ASSERT_TRUE(driver.WaitFor([&] {
        return server.LogText().find("Channel abonniert: einsatz/12") != std::string::npos;
    })) << server.LogText();

    // the second user writes through HTTP
    test::THttpClient http(base);
    ASSERT_NO_FATAL_FAILURE(LogInSecondUser(http));
    ASSERT_NO_FATAL_FAILURE(WriteEntry(http, "Lage+unter+Kontrolle"));
    EXPECT_TRUE(JournalShows(driver, "Lage unter Kontrolle")) << driver.Text("#etb");
    test::SaveShot(driver, "einsatz-live");
}

// A broken connection is made again, and the page then fetches what it shows: an entry written while
// the page had no connection (its push reached nobody) appears all the same.
TEST(BrowserLive, APageThatHadToReconnectReloadsWhatItShows) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    test::TWebDriver driver;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(server, driver));
    const std::string base = test::BaseUrl(server);
    driver.Navigate(base + "/html/einsatz/einsatz?einsatznummer=12");
    const std::string subscribed = "Channel abonniert: einsatz/12";
    ASSERT_TRUE(driver.WaitFor([&] { return server.LogText().find(subscribed) != std::string::npos; }))
        << server.LogText();
    test::THttpClient http(base);
    ASSERT_NO_FATAL_FAILURE(LogInSecondUser(http));
    // the page's next token waits until the test lets it go: the gap lasts while the entry is written
    driver.Execute(R"(
        const holen = window.fetch;
        window.vyxTestFrei = null;
        const sperre = new Promise((frei) => { window.vyxTestFrei = frei; });
        window.fetch = function (url, optionen) {
            return String(url).startsWith('/jwt') ? sperre.then(() => holen(url, optionen)) : holen(url, optionen);
        };
    )");
    WSCloseAll(1001, "Test");
    ASSERT_TRUE(driver.WaitFor([] { return WSConnectionCount() == 0; }));
    ASSERT_NO_FATAL_FAILURE(WriteEntry(http, "In+der+L%C3%BCcke"));
    EXPECT_EQ(driver.Text("#etb").find("In der Lücke"), std::string::npos);
    driver.Execute("window.vyxTestFrei();");
    EXPECT_TRUE(JournalShows(driver, "In der Lücke")) << driver.Text("#etb");
    // subscribed again, and a push reaches the page as before
    size_t count = 0;
    const std::string log = server.LogText();
    for (size_t at = log.find(subscribed); at != std::string::npos; at = log.find(subscribed, at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
    ASSERT_NO_FATAL_FAILURE(WriteEntry(http, "Nach+der+L%C3%BCcke"));
    EXPECT_TRUE(JournalShows(driver, "Nach der Lücke")) << driver.Text("#etb");
    test::SaveShot(driver, "einsatz-nach-abbruch");
}

// Chromium takes per-message deflate: what it sends comes compressed and is understood, a long push
// arrives compressed and whole, a short one plain.
TEST(BrowserLive, TheBrowsersWebSocketTakesDeflate) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    test::TWebDriver driver;
    ASSERT_NO_FATAL_FAILURE(StartLoggedIn(server, driver));
    driver.Execute(R"(
        window.vyxTest = { texte: [], erweiterung: null };
        fetch('/jwt').then(r => r.text()).then(token => {
            const ws = new WebSocket('ws://' + location.host + '/ws');
            ws.onopen = () => {
                window.vyxTest.erweiterung = ws.extensions;
                ws.send(JSON.stringify({ type: 'auth', AccessToken: token }));
                ws.send(JSON.stringify({ type: 'subscribe', channel: 'einsatz/77' }));
            };
            ws.onmessage = (e) => window.vyxTest.texte.push(e.data);
        });
    )");
    auto received = [&] { return driver.Execute("return window.vyxTest.texte;"); };
    ASSERT_TRUE(driver.WaitFor([&] { return received().size() == 2; })) << received().dump();
    EXPECT_EQ(received()[1], R"({"type":"status","message":"Channel erfolgreich abonniert"})");
    const std::string ext = driver.Execute("return window.vyxTest.erweiterung;").get<std::string>();
    EXPECT_NE(ext.find("permessage-deflate"), std::string::npos) << ext;
    EXPECT_NE(ext.find("server_no_context_takeover"), std::string::npos) << ext;
    std::string lang = R"({"type":"etb","text":")";
    for (int i = 0; lang.size() < 4096; ++i)
        lang += "Meldung " + std::to_string(i) + ": Abschnitt Süd ohne Änderung. ";
    lang += "\"}";
    for (const std::string& text : {std::string(R"({"type":"etb"})"), lang, lang + " "}) {
        const size_t before = received().size();
        EXPECT_EQ(WSBroadcast("einsatz/77", text), 1u);
        ASSERT_TRUE(driver.WaitFor([&] { return received().size() == before + 1; })) << text.size();
        EXPECT_EQ(received()[before].get<std::string>(), text);
    }
}

} // namespace
