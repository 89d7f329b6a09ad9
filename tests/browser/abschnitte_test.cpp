// A sector tree built in headless Chromium on the incident's sector page: a command sector, a sector and
// a sub-sector under it, and a refused second command sector whose message the page shows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {
std::string Scalar(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

class BrowserAbschnitte : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Server = std::make_unique<test::TTestServer>();
        Base = test::StartWithPages(*Server, StartError);
        if (Base.empty()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "einsatzabschnitte"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Leiter', '" +
            HashPassword("Leiter", "Lage#2024") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
            "('ELW 1', '', NULL, 1, '0');\n"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert')");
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

    size_t Eintraege() { return Driver->FindAll("#abschnitt-baum li").size(); }

    // Fills the form and waits for the reloaded page with one sector more.
    void Anlegen(const std::string& name, const std::string& parentName, const std::string& art) {
        size_t vorher = Eintraege();
        Driver->Type("#abschnitt-bezeichnung", name);
        if (!parentName.empty()) {
            Driver->Execute(
                "const s = document.getElementById('abschnitt-parent');"
                "s.value = [...s.options].find(o => o.textContent.trim() === arguments[0]).value;",
                nlohmann::json::array({parentName}));
        }
        Driver->Click("#abschnitt-art option[value='" + art + "']");
        Driver->Click("#abschnitt-neu button[type=submit]");
        EXPECT_TRUE(Driver->WaitFor([&] { return Eintraege() == vorher + 1; })) << name;
    }

    static std::unique_ptr<test::TTestServer> Server;
    static std::unique_ptr<test::TWebDriver> Driver;
    static std::string Base;
    static std::string StartError;
};

std::unique_ptr<test::TTestServer> BrowserAbschnitte::Server;
std::unique_ptr<test::TWebDriver> BrowserAbschnitte::Driver;
std::string BrowserAbschnitte::Base;
std::string BrowserAbschnitte::StartError;
} // namespace

TEST_F(BrowserAbschnitte, BuildASectorTreeWithACommandSector) {
    Driver->Navigate(Base + "/");
    Driver->Type("#benutzer", "Leiter");
    Driver->Type("#passwort", "Lage#2024");
    Driver->Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();

    Driver->Navigate(Base + "/html/einsatz/abschnitte?einsatznummer=5");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Einsatz 5"));
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#abschnitt-leer")));
    // the lists of resources, damages and patients show all their columns without scrolling their card
    for (const char* karte : {"#ressourcen", "#schaeden", "#patienten"})
        EXPECT_TRUE(Driver
                        ->Execute("const k = document.querySelector(arguments[0]);"
                                  "return k.scrollWidth <= k.clientWidth;",
                                  {karte})
                        .get<bool>())
            << karte;

    Anlegen("Einsatzleitung Nord", "", "1");
    Anlegen("Abschnitt Süd", "", "0");
    Anlegen("Süd 1", "Abschnitt Süd", "0");

    // the command first, the sub-sector inside its sector
    // each entry ends with its edit button
    EXPECT_EQ(Driver->Text("#abschnitt-baum > li:first-child"), "Einsatzleitung Nord (Einsatzleitung) Bearbeiten");
    EXPECT_EQ(Driver->Text("#abschnitt-baum > li.abschnitt-art-0 > .abschnitt-name"), "Abschnitt Süd");
    EXPECT_EQ(Driver->Text("#abschnitt-baum > li.abschnitt-art-0 > ul > li > .abschnitt-name"), "Süd 1");
    EXPECT_FALSE(Driver->Displayed(Driver->Element("#abschnitt-leer")));
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        Driver->SaveScreenshot(std::string(dir) + "/abschnitte.png");
    EXPECT_EQ(
        Scalar("SELECT einsatzleitung FROM einsatzabschnitte WHERE bezeichnung = 'Einsatzleitung Nord'"),
        "1");
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM einsatzabschnitte c JOIN einsatzabschnitte p ON c.parent = p.id WHERE "
               "c.bezeichnung = 'Süd 1' AND p.bezeichnung = 'Abschnitt Süd'"),
        "1");

    // a second command sector is refused and the page says why
    Driver->Type("#abschnitt-bezeichnung", "Noch eine Leitung");
    Driver->Click("#abschnitt-art option[value='1']");
    Driver->Click("#abschnitt-neu button[type=submit]");
    EXPECT_TRUE(Driver->WaitForText(
        "#abschnitt-meldung",
        "Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung festgelegt"));
    EXPECT_EQ(Eintraege(), 3u);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzabschnitte"), "3");
}
