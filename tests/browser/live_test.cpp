// An open incident page follows a change another user makes: the journal entry of the second user
// appears through the page's WebSocket without a reload.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/passwordhash.h"
#include "common/textutil.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {

TEST(BrowserLive, AnOpenIncidentPageShowsAnotherUsersEntry) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    for (const char* folder : {"templates", "public"})
        test::CopyTree(test::SourceDir() + "/" + folder, server.Folder().File(folder));
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "einsaetze",
                          "einsatzverlauf"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Lage#2024") + "', 1, 0, 0), ('Zweiter', '" +
        HashPassword("Zweiter", "Lage#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (12, 'Alarmiert', 'B 2')");
    test::TWebDriver driver;
    std::string error;
    ASSERT_TRUE(driver.Start(&error)) << error;
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    driver.Navigate(base + "/");
    driver.Type("#benutzer", "Lage");
    driver.Type("#passwort", "Lage#2024");
    driver.Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(driver.WaitForText("h1.seitentitel", "Übersicht")) << driver.CurrentUrl();
    driver.Navigate(base + "/html/einsatz/einsatz?einsatznummer=12");
    ASSERT_TRUE(driver.WaitFor([&] {
        return server.LogText().find("Channel abonniert: einsatz/12") != std::string::npos;
    })) << server.LogText();

    // the second user writes through HTTP
    test::THttpClient http(base);
    auto login = http.Post("/action/anmelden", "benutzer=Zweiter&passwort=Lage%232024&funktion=ELW+2",
                           "application/x-www-form-urlencoded");
    ASSERT_EQ(login.Status, 200) << login.Body;
    std::string cookie;
    auto range = login.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0) cookie = it->second.substr(0, it->second.find(';'));
    http.SetCookie(cookie);
    auto r = http.Post("/action/einsatz/saveetbeintrag",
                       "einsatznummer=12&typ=Eintrag&eintrag=Lage+unter+Kontrolle",
                       "application/x-www-form-urlencoded");
    ASSERT_LT(r.Status, 400) << r.Body;
    EXPECT_TRUE(driver.WaitFor([&] {
        return driver.Text("#etb").find("Lage unter Kontrolle") != std::string::npos;
    })) << driver.Text("#etb");
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        driver.SaveScreenshot(std::string(dir) + "/einsatz-live.png");
}

} // namespace
