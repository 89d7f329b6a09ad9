// A casualty collection point's day in headless Chromium with the station's own login: admit a patient on
// the start page, open and discharge him, re-admit him from the list of discharges onto his new page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.h"
#include "common/sysformat.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
std::string Wert(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

class BrowserStationen : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "uhs", "patienten", "patientenverlauf"});
        test::ExecScript(
            "INSERT INTO uhs (BEZEICHNUNG, TYP, LOGIN, PASSWORT, BEGINN, ENDE) VALUES ('UHS Bühne', 0, "
            "'buehne', 'Sani#2024', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY)");
        StartBrowsers();
    }

    // Logs a station in on its own browser, up to its start page.
    static void StationAnmelden(test::TWebDriver& d, const std::string& login, const std::string& kennwort,
                                const std::string& station) {
        d.DeleteAllCookies();
        d.Navigate(Base + "/");
        if (d.Find("#benutzer")) {
            d.Type("#benutzer", login);
            d.Type("#passwort", kennwort);
            d.Click("#anmeldung button[type=submit]");
        }
        ASSERT_TRUE(d.WaitForText("#station-name", station)) << d.CurrentUrl();
    }
    // A second station "UHS Nord" beside "UHS Bühne", no patients; each station logged in on a browser
    // of its own.
    static void ZweiStationen(test::TWebDriver& buehne, test::TWebDriver& nord) {
        test::ExecScript(
            "DELETE FROM patienten; DELETE FROM patientenverlauf; DELETE FROM uhs WHERE BEZEICHNUNG = "
            "'UHS Nord'; INSERT INTO uhs (BEZEICHNUNG, TYP, LOGIN, PASSWORT, BEGINN, ENDE) VALUES "
            "('UHS Nord', 0, 'nord', 'Nord#2024', NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY)");
        ASSERT_TRUE(buehne.Start(&DriverError)) << DriverError;
        ASSERT_TRUE(nord.Start(&DriverError)) << DriverError;
        StationAnmelden(buehne, "buehne", "Sani#2024", "UHS Bühne");
        StationAnmelden(nord, "nord", "Nord#2024", "UHS Nord");
    }
};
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
    // The live list shows the patient before the page reloads; the patient is opened from the new page.
    Driver->MarkPage();
    Driver->Click("#patient-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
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
    test::TWebDriver buehne, nord;
    ASSERT_NO_FATAL_FAILURE(ZweiStationen(buehne, nord));
    EXPECT_TRUE(nord.FindAll("#patientenliste tbody tr").empty());

    // "jetzt" fills the admission time
    buehne.Click("#n-eingang-jetzt");
    EXPECT_EQ(buehne.Property(buehne.Element("#n-eingang"), "value").get<std::string>().size(), 16u);
    buehne.Type("#n-name", "Krause");
    buehne.Execute("document.getElementById('n-prio').value = 'II';");
    buehne.Type("#n-platz", "Liege 3");
    buehne.MarkPage();
    buehne.Click("#patient-neu button[type=submit]");
    ASSERT_TRUE(buehne.WaitForNewPage());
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
    test::SaveShot(nord, "uhs-nord-live");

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

namespace {
// In place of a new window: records what the page opens there and whether it closed it again.
const char* const kFensterAttrappe =
    "window.vyxFenster = null; window.open = function () { window.vyxFenster = { location: { href: '' }, "
    "geschlossen: false, close: function () { this.geschlossen = true; } }; return window.vyxFenster; };";
} // namespace

// A station opens the discharge protocol of its own patient from its list of discharges, in a new
// window; a minor case without protocol and another station's patient are refused beside the button.
TEST_F(BrowserStationen, DischargeProtocolOnlyForTheOwnStation) {
    const std::string ordner = Server->Folder().File("protokolle");
    ForceDirectories(ordner);
    Server->Folder().Write("vyxweb.ini",
                           Server->Folder().Read("vyxweb.ini") + "\n[UHS]\nProtokollpfad=" + ordner + "\n");
    test::TWebDriver buehne, nord;
    ASSERT_NO_FATAL_FAILURE(ZweiStationen(buehne, nord));

    buehne.Type("#n-eingang", FormatDateTime("dd.mm.yyyy hh:nn", IncHour(Now(), -1)));
    buehne.Type("#n-name", "Lehmann");
    buehne.MarkPage();
    buehne.Click("#patient-neu button[type=submit]");
    ASSERT_TRUE(buehne.WaitForNewPage());
    ASSERT_TRUE(buehne.WaitFor([&] { return buehne.FindAll("#patientenliste tbody tr").size() == 1; }));
    const std::string id = Wert("SELECT MAX(ID) FROM patienten");
    buehne.Click("#patientenliste tbody tr a");
    ASSERT_TRUE(buehne.WaitForText("#patient-id", id));
    buehne.Click("#e-zeit-jetzt");
    buehne.Type("#e-verbleib", "Krankenhaus");
    buehne.Click("#patient-entlassen button[type=submit]");
    ASSERT_TRUE(buehne.WaitFor([&] { return buehne.FindAll("#entlassenliste tbody tr").size() == 1; }));
    EXPECT_TRUE(FileExists(ordner + "/protokoll_" + id + ".pdf"));

    buehne.Click("#entlassenliste form[data-protokoll] button");
    // the new window shows the server's PDF in the browser's viewer, named by the file
    std::string titel;
    EXPECT_TRUE(buehne.WaitFor(
        [&] {
            const nlohmann::json ziele = buehne.Cdp("Target.getTargets");
            for (const auto& t : ziele["targetInfos"])
                if (t.value("type", "") == "page" &&
                    test::UrlPath(t.value("url", "")) == "/action/uhs/entlassungsprotokoll")
                    titel = t.value("title", "");
            return titel == "protokoll_" + id + ".pdf";
        },
        30000))
        << titel;
    EXPECT_TRUE(buehne.FindAll("#entlassenliste .formular-meldung:not([hidden])").empty());
    test::SaveShot(buehne, "uhs-protokoll");

    // a minor case is discharged without protocol
    nord.Type("#b-diagnose", "Pflaster");
    nord.Execute("window.vorDemSenden = true;");
    nord.Click("#bagatelle button[type=submit]");
    // the page is loaded anew after the save
    ASSERT_TRUE(nord.WaitFor([&] {
        return nord.Execute("return window.vorDemSenden === undefined;") == true &&
               nord.FindAll("#entlassenliste tbody tr").size() == 1;
    }));
    const std::string bagatelle = Wert("SELECT MAX(ID) FROM patienten");
    nord.Execute(kFensterAttrappe);
    nord.Click("#entlassenliste form[data-protokoll] button");
    const std::string meldung = "#entlassenliste .formular-meldung";
    EXPECT_TRUE(nord.WaitForText(meldung, "Für Patient " + bagatelle +
                                              " wurde kein Entlassungsprotokoll "
                                              "geschrieben"));
    EXPECT_EQ(nord.Execute("return window.vyxFenster.geschlossen;"), true);
    EXPECT_EQ(nord.Execute("return document.activeElement.classList.contains('formular-meldung');"), true);

    // the other station's patient, named in the form by hand, is refused
    nord.Execute("document.querySelector('#entlassenliste form[data-protokoll] input[name=patid]').value = "
                 "arguments[0];",
                 nlohmann::json::array({id}));
    nord.Click("#entlassenliste form[data-protokoll] button");
    EXPECT_TRUE(nord.WaitForText(meldung, "UHS nord hat keine Berechtigung für den Patienten " + id));
    test::SaveShot(nord, "uhs-protokoll-abgelehnt");
}
