// A casualty collection point's day in headless Chromium with the station's own login: admit a patient on
// the start page, open and discharge him, re-admit him from the list of discharges onto his new page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/sqlcore.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {
std::string Wert(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

class BrowserStationen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Server = std::make_unique<test::TTestServer>();
        Base = test::StartWithPages(*Server, StartError);
        if (Base.empty()) return;
        test::TruncateTables({"benutzer", "user_logins", "uhs", "patienten", "patientenverlauf"});
        test::ExecScript(
            "INSERT INTO uhs (BEZEICHNUNG, TYP, LOGIN, PASSWORT, BEGINN, ENDE) VALUES ('UHS Bühne', 0, "
            "'buehne', 'Sani#2024', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY)");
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

    static std::unique_ptr<test::TTestServer> Server;
    static std::unique_ptr<test::TWebDriver> Driver;
    static std::string Base;
    static std::string StartError;
};
std::unique_ptr<test::TTestServer> BrowserStationen::Server;
std::unique_ptr<test::TWebDriver> BrowserStationen::Driver;
std::string BrowserStationen::Base;
std::string BrowserStationen::StartError;
} // namespace

TEST_F(BrowserStationen, AdmitDischargeAndReadmit) {
    Driver->Navigate(Base + "/");
    Driver->Type("#benutzer", "buehne");
    Driver->Type("#passwort", "Sani#2024");
    Driver->Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#station-name", "UHS Bühne")) << Driver->CurrentUrl();

    Driver->Type("#n-eingang", "16.12.2026 10:15");
    Driver->Type("#n-name", "Becker");
    Driver->Type("#n-geb", "010190");
    Driver->Click("#patient-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitFor([&] { return Driver->FindAll("#patientenliste tbody tr").size() == 1; }));
    const std::string id = Wert("SELECT MAX(ID) FROM patienten");
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', NAME, GEBDATUM, UHS_NAME) FROM patienten"),
              "Becker|01.01.1990|UHS Bühne");

    Driver->Click("#patientenliste tbody tr a");
    ASSERT_TRUE(Driver->WaitForText("#patient-id", id));
    EXPECT_NE(Driver->TextContent("#verlauf"), "");
    Driver->Type("#e-zeit", "16.12.2026 11:00");
    Driver->Type("#e-verbleib", "nach Hause");
    Driver->Click("#patient-entlassen button[type=submit]");
    ASSERT_TRUE(Driver->WaitFor([&] { return Driver->FindAll("#entlassenliste tbody tr").size() == 1; }))
        << Driver->CurrentUrl();
    EXPECT_TRUE(Driver->FindAll("#patientenliste tbody tr").empty());
    EXPECT_EQ(Wert("SELECT UHS_VERBLEIB FROM patienten WHERE ID = " + id), "nach Hause");

    // The discharge lies in the past of the real clock: only a recent one is offered for re-admission.
    test::ExecScript("UPDATE patienten SET UHS_AUSGANG = NOW() - INTERVAL 1 HOUR WHERE ID = " + id);
    Driver->Navigate(Base + "/");
    Driver->Click("#entlassenliste form[action$='Wiederaufnahme'] button");
    ASSERT_TRUE(Driver->WaitFor([&] { return Wert("SELECT COUNT(*) FROM patienten") == "2"; }));
    const std::string neu = Wert("SELECT MAX(ID) FROM patienten");
    EXPECT_TRUE(Driver->WaitForText("#patient-id", neu)) << Driver->CurrentUrl();
    EXPECT_EQ(test::UrlPath(Driver->CurrentUrl()), "/html/uhs/patient_bearbeiten");
}

// Two stations side by side: a patient admitted at one and moved to the other appears on the other's
// screen without a reload; counts and places stand at the top; a discharge older than the station's
// 24-hour window offers no buttons.
TEST_F(BrowserStationen, MovedPatientAppearsOnTheOtherStationLive) {
    test::ExecScript(
        "DELETE FROM patienten; DELETE FROM patientenverlauf; DELETE FROM uhs WHERE BEZEICHNUNG = "
        "'UHS Nord'; INSERT INTO uhs (BEZEICHNUNG, TYP, LOGIN, PASSWORT, BEGINN, ENDE) VALUES "
        "('UHS Nord', 0, 'nord', 'Nord#2024', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY)");
    // two browsers of their own, one per station
    test::TWebDriver buehne, nord;
    ASSERT_TRUE(buehne.Start(&StartError)) << StartError;
    ASSERT_TRUE(nord.Start(&StartError)) << StartError;
    auto anmelden = [&](test::TWebDriver& d, const std::string& login, const std::string& kennwort,
                        const std::string& station) {
        d.DeleteAllCookies();
        d.Navigate(Base + "/");
        if (d.Find("#benutzer")) {
            d.Type("#benutzer", login);
            d.Type("#passwort", kennwort);
            d.Click("#anmeldung button[type=submit]");
        }
        ASSERT_TRUE(d.WaitForText("#station-name", station)) << d.CurrentUrl();
    };
    anmelden(buehne, "buehne", "Sani#2024", "UHS Bühne");
    anmelden(nord, "nord", "Nord#2024", "UHS Nord");
    EXPECT_TRUE(nord.FindAll("#patientenliste tbody tr").empty());

    // "jetzt" fills the admission time
    buehne.Click("#n-eingang-jetzt");
    EXPECT_EQ(buehne.Property(buehne.Element("#n-eingang"), "value").get<std::string>().size(), 16u);
    buehne.Type("#n-name", "Krause");
    buehne.Execute("document.getElementById('n-prio').value = 'II';");
    buehne.Type("#n-platz", "Liege 3");
    buehne.Click("#patient-neu button[type=submit]");
    ASSERT_TRUE(buehne.WaitFor([&] { return buehne.FindAll("#patientenliste tbody tr").size() == 1; }));
    EXPECT_EQ(buehne.Text("#station-zahlen td[data-kategorie='II']"), "1");
    EXPECT_EQ(buehne.Text("#station-plaetze"), "1");
    EXPECT_EQ(buehne.Text("#station-platzliste"), "Liege 3");
    const std::string id = Wert("SELECT MAX(ID) FROM patienten");

    // the edit shows the category in the same select; a move returns to the list
    buehne.Click("#patientenliste tbody tr a");
    ASSERT_TRUE(buehne.WaitForText("#patient-id", id));
    EXPECT_EQ(buehne.Property(buehne.Element("#p-prio"), "value"), "II");
    buehne.Execute("const s = document.getElementById('p-uhs'); s.value = 'UHS Nord';"
                   "s.dispatchEvent(new Event('change'));");
    buehne.Click("#patient-daten button[type=submit]");
    ASSERT_TRUE(buehne.WaitForPath("/"));
    ASSERT_TRUE(buehne.WaitForText("#station-name", "UHS Bühne"));
    EXPECT_TRUE(buehne.FindAll("#patientenliste tbody tr").empty());
    EXPECT_EQ(Wert("SELECT UHS_NAME FROM patienten WHERE ID = " + id), "UHS Nord");

    // the other station's screen follows without a reload
    ASSERT_TRUE(nord.WaitFor([&] { return nord.FindAll("#patientenliste tbody tr").size() == 1; }))
        << "Nord sieht den Patienten nicht";
    EXPECT_EQ(nord.Text("#station-aufgenommen"), "1");
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        nord.SaveScreenshot(std::string(dir) + "/uhs-nord-live.png");

    // a discharge outside the 24-hour window is listed without buttons
    test::ExecScript(
        "UPDATE patienten SET UHS_AUSGANG = NOW() - INTERVAL 30 HOUR, UHS_VERBLEIB = 'Heim' WHERE "
        "ID = " +
        id);
    nord.Navigate(Base + "/");
    ASSERT_TRUE(nord.WaitFor([&] { return nord.FindAll("#entlassenliste tbody tr").size() == 1; }));
    EXPECT_TRUE(nord.FindAll("#entlassenliste form").empty());
    EXPECT_EQ(nord.Text("#entlassenliste tbody tr.ausserhalb td:last-child"), "älter als 24 Stunden");
}
