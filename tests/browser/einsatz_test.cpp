// An incident in headless Chromium with the shipped pages: created from the list, edited, given a journal
// entry and closed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {

std::string Scalar(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Eof() ? std::string("<keine Zeile>") : q.Field(0).AsString();
}

class BrowserEinsatz : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Server = std::make_unique<test::TTestServer>();
        Base = test::StartWithPages(*Server, StartError);
        if (Base.empty()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Lage', '" +
            HashPassword("Lage", "Lage#2024") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);");
        Driver = std::make_unique<test::TWebDriver>();
        if (!Driver->Start(&StartError)) Driver.reset();
    }
    static void TearDownTestSuite() {
        Driver.reset();
        Server.reset();
    }
    void SetUp() override {
        if (!test::TWebDriver::Available())
            GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
        ASSERT_TRUE(Driver) << StartError;
    }
    void TearDown() override {
        if (!HasFailure() || !Driver) return;
        std::string path = TempDirectory() + "/vyx-browser-einsatz.png";
        Driver->SaveScreenshot(path);
        ADD_FAILURE() << "Bildschirmfoto: " << path << "\nAdresse: " << Driver->CurrentUrl();
    }
    void Shot(const std::string& name) {
        const char* dir = std::getenv("VYX_TEST_SCREENSHOTS");
        if (dir && *dir) Driver->SaveScreenshot(std::string(dir) + "/" + name + ".png");
    }

    static std::unique_ptr<test::TTestServer> Server;
    static std::unique_ptr<test::TWebDriver> Driver;
    static std::string Base;
    static std::string StartError;
};

std::unique_ptr<test::TTestServer> BrowserEinsatz::Server;
std::unique_ptr<test::TWebDriver> BrowserEinsatz::Driver;
std::string BrowserEinsatz::Base;
std::string BrowserEinsatz::StartError;

} // namespace

TEST_F(BrowserEinsatz, CreateEditJournalAndClose) {
    Driver->Navigate(Base + "/");
    Driver->Type("#benutzer", "Lage");
    Driver->Type("#passwort", "Lage#2024");
    Driver->Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));

    Driver->Click("#zu-einsaetzen");
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/einsatzliste"));
    Driver->Click("#neuer-einsatz");
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/neu"));
    Driver->Type("#stichwort", "B 3");
    Driver->Type("#ort", "Musterstadt");
    Driver->Type("#strasse", "Hauptstraße");
    Shot("einsatz-neu");
    Driver->Click("#anlegen");
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/einsatzliste"));
    std::string enr = Scalar("SELECT MAX(EINSATZNUMMER) FROM einsaetze");
    EXPECT_EQ(
        Scalar(
            "SELECT CONCAT(STATUS, '/', STICHWORT, '/', STRASSE, '/', EROEFF_BENUTZER) FROM einsaetze WHERE "
            "EINSATZNUMMER = " +
            enr),
        "Erfasst/B 3/Hauptstraße/Lage");
    std::string row = "#einsatzliste tr[data-einsatznummer='" + enr + "']";
    Driver->WaitForVisible(row + " a");
    Shot("einsatzliste");

    Driver->Click(row + " a");
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    EXPECT_EQ(Driver->Text("#einsatzstatus"), "Erfasst");
    Driver->Type("#stichwort", "B 4");
    Driver->Click("#speichern");
    ASSERT_TRUE(Driver->WaitForText("#einsatz-bearbeiten-meldung", "Gespeichert."));
    EXPECT_EQ(Scalar("SELECT STICHWORT FROM einsaetze WHERE EINSATZNUMMER = " + enr), "B 4");
    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    Driver->WaitForVisible(row + " a");
    EXPECT_NE(Driver->Text(row).find("B 4"), std::string::npos);

    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=" + enr);
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    Driver->Type("#eintrag", "Erkundung läuft");
    Driver->Click("#eintragen");
    ASSERT_TRUE(Driver->WaitFor([&] {
        auto e = Driver->Find("#etb li");
        return e && Driver->Text(*e).find("Erkundung läuft") != std::string::npos;
    }));
    Shot("einsatz-seite");

    Driver->Click("#schliessen");
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/einsatzliste"));
    EXPECT_EQ(Scalar("SELECT CONCAT(STATUS, '/', ENDE_BENUTZER) FROM einsaetze WHERE EINSATZNUMMER = " + enr),
              "Geschlossen/Lage");
    EXPECT_FALSE(Driver->Find(row).has_value());

    // A closed incident refuses the journal: the page shows the server's message.
    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=" + enr);
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    Driver->Type("#eintrag", "zu spät");
    Driver->Click("#eintragen");
    ASSERT_TRUE(Driver->WaitFor([&] {
        auto e = Driver->Find("#etb-eintrag .meldung");
        return e && Driver->Displayed(*e);
    }));
    EXPECT_EQ(Driver->Text("#etb-eintrag .meldung"), "Keine Berechtigung: Einsatz bereits geschlossen");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzverlauf WHERE EINSATZNUMMER = " + enr), "1");
}

TEST_F(BrowserEinsatz, ImportFromTheListAndExportForm) {
    Driver->Navigate(Base + "/");
    if (Driver->Find("#benutzer")) {
        Driver->Type("#benutzer", "Lage");
        Driver->Type("#passwort", "Lage#2024");
        Driver->Click("#anmeldung button[type=submit]");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    }
    const std::string xml = TempDirectory() + "/vyx-browser-import.xml";
    const std::string txt = TempDirectory() + "/vyx-browser-import.txt";
    ASSERT_TRUE(WriteFileBytes(xml,
                               "<einsatzdaten><einsatzkopf><stichwort>Import B</stichwort><ort>Testort</ort>"
                               "</einsatzkopf></einsatzdaten>"));
    ASSERT_TRUE(WriteFileBytes(txt, "kein Einsatz"));

    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    Driver->SendKeys(Driver->WaitForVisible("#import-dateien"), xml);
    Driver->MarkPage();
    Driver->Click("#importieren");
    // The live list may show the import before the page reloads; the next upload goes to the new page.
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitFor([&] {
        auto e = Driver->Find("#einsatzliste");
        return e && Driver->Text(*e).find("Import B") != std::string::npos;
    }));
    std::string enr = Scalar("SELECT MAX(EINSATZNUMMER) FROM einsaetze");
    EXPECT_EQ(
        Scalar("SELECT CONCAT(STATUS, '/', STICHWORT, '/', ORT) FROM einsaetze WHERE EINSATZNUMMER = " + enr),
        "Erfasst/Import B/Testort");
    Shot("einsatz-import");

    Driver->SendKeys(Driver->WaitForVisible("#import-dateien"), txt);
    Driver->Click("#importieren");
    ASSERT_TRUE(Driver->WaitFor([&] {
        auto e = Driver->Find("#import-meldung");
        return e && Driver->Displayed(*e);
    }));
    EXPECT_EQ(Driver->Text("#import-meldung"), "Ungültige Dateiendung: .txt");
    EXPECT_EQ(Scalar("SELECT MAX(EINSATZNUMMER) FROM einsaetze"), enr);

    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=" + enr);
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    EXPECT_EQ(Driver->Attribute(Driver->Element("#einsatz-export"), "action").value_or(""), "/einsatzexport");
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#export-xml")));
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#export-ief")));
    DeleteFileIfExists(xml);
    DeleteFileIfExists(txt);
}
