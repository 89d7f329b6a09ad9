// Drone missions in headless Chromium: "Bearbeiten" fills the form from the stored mission, saving a
// changed remark keeps name, pilot, task and flight modes (and a pilot another user changed meanwhile);
// flights and closed missions are listed; a refusal stands beside its form with its own text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.h"
#include "common/passwordhash.h"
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

class BrowserDrohnen : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Flug', '" +
            HashPassword("Flug", "Flug#2024") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);");
        if (StartBrowsers()) LoginThroughForm(*Driver, "Flug", "Flug#2024");
    }
    void SetUp() override {
        TBrowserSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::TruncateTables({"drohnen_missionen", "drohnen_fluege"});
        test::ExecScript(
            "DELETE FROM einsaetze WHERE EINSATZNUMMER = 41;"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (41, 'Erfasst', 'Suche');"
            "INSERT INTO drohnen_missionen (EINSATZNUMMER, RUFNAME, ADD_USER, ADD_TIME, BEZEICHNUNG, "
            "PILOT, ASSISTANT, AUFTRAG, NUTZLAST, VLOS, BVLOS, EVLOS, BEMERKUNG) VALUES (41, 'Adler 1', "
            "'Flug', NOW(), 'Personensuche \"Wald\"', 'Kraus', 'Lenz', 'Zeile 1\nZeile 2', 'Wärmebild', "
            "1, 0, 1, 'alt')");
    }
    void Open() {
        Driver->Navigate(Base + "/html/drohnen/drohnen?einsatznummer=41");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Drohnen im Einsatz 41")) << Driver->CurrentUrl();
    }
    std::string Value(const std::string& css) {
        return Driver->Property(Driver->Element(css), "value").get<std::string>();
    }
    bool Checked(const std::string& css) {
        return Driver->Property(Driver->Element(css), "checked").get<bool>();
    }
};
} // namespace

TEST_F(BrowserDrohnen, EditKeepsTheFieldsNotChanged) {
    Open();
    Driver->Click("#missionen .mission-bearbeiten");
    EXPECT_EQ(Value("#d-ruf"), "Adler 1");
    EXPECT_EQ(Value("#d-bez"), "Personensuche \"Wald\"");
    EXPECT_EQ(Value("#d-pilot"), "Kraus");
    EXPECT_EQ(Value("#d-auftrag"), "Zeile 1\nZeile 2");
    EXPECT_TRUE(Checked("#d-vlos"));
    EXPECT_FALSE(Checked("#d-bvlos"));
    EXPECT_TRUE(Checked("#d-evlos"));
    Shot("drohnen-bearbeiten");

    // Another user changes the pilot while the form is open: the save from the older form is refused
    // beside it and writes nothing.
    test::ExecScript(
        "UPDATE drohnen_missionen SET PILOT = 'Neumann', LASTCHANGE_USER = 'Flug' WHERE RUFNAME = "
        "'Adler 1'");
    Driver->Type("#d-bem", "Akku 2 gewechselt");
    Driver->Click("#mission button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#mission-meldung", "Die Mission wurde inzwischen von Flug geändert"));
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', PILOT, BEMERKUNG) FROM drohnen_missionen"), "Neumann|alt");
    Shot("drohnen-veraltet");

    // Opened again, saving the remark keeps the other user's change.
    Open();
    Driver->Click("#missionen .mission-bearbeiten");
    EXPECT_EQ(Value("#d-pilot"), "Neumann");
    Driver->Type("#d-bem", "Akku 2 gewechselt");
    Driver->Click("#mission button[type=submit]");
    ASSERT_TRUE(Driver->WaitFor([&] {
        return Wert("SELECT BEMERKUNG FROM drohnen_missionen WHERE RUFNAME = 'Adler 1'") ==
               "Akku 2 gewechselt";
    }));
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', BEZEICHNUNG, PILOT, ASSISTANT, AUFTRAG, NUTZLAST, VLOS, BVLOS, EVLOS) "
             "FROM drohnen_missionen"),
        "Personensuche \"Wald\"|Neumann|Lenz|Zeile 1\nZeile 2|Wärmebild|1|0|1");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM drohnen_missionen"), "1");

    // A flight mode cleared in the form is written as cleared (after the page has reloaded).
    ASSERT_TRUE(Driver->WaitFor([&] {
        return Driver->Find("#missionen tr[data-bemerkung='Akku 2 gewechselt'][data-pilot='Neumann']")
            .has_value();
    }));
    Driver->Click("#missionen .mission-bearbeiten");
    EXPECT_EQ(Value("#d-pilot"), "Neumann");
    Driver->Click("#d-evlos");
    EXPECT_FALSE(Checked("#d-evlos"));
    // the next test opens the page while this one may still be reloading
    Driver->MarkPage();
    Driver->Click("#mission button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitFor([&] { return Wert("SELECT CONCAT(EVLOS) FROM drohnen_missionen") == "0"; }))
        << Wert("SELECT CONCAT_WS('|', RUFNAME, PILOT, VLOS, BVLOS, EVLOS, BEMERKUNG) FROM drohnen_missionen")
        << " " << Driver->TextContent("body");
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', PILOT, VLOS, BEMERKUNG) FROM drohnen_missionen"),
              "Neumann|1|Akku 2 gewechselt");
}

TEST_F(BrowserDrohnen, NewMissionFlightsAndClosedMissionsAreListed) {
    Open();
    // A call sign typed that names the open mission loads it instead of writing over it.
    Driver->Type("#d-ruf", "Adler 1");
    Driver->Execute("document.getElementById('d-ruf').dispatchEvent(new Event('change'));");
    EXPECT_EQ(Value("#d-pilot"), "Kraus");

    Driver->Click("#mission-neu");
    Driver->Type("#d-ruf", "Falke 2");
    Driver->Type("#d-bez", "Lageerkundung");
    Driver->Click("#d-bvlos");
    Driver->Click("#mission button[type=submit]");
    ASSERT_TRUE(Driver->WaitFor([&] { return Driver->FindAll("#missionen tbody tr").size() == 2; }));
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', BEZEICHNUNG, IFNULL(PILOT, '-'), VLOS, BVLOS, EVLOS) FROM "
                   "drohnen_missionen WHERE RUFNAME = 'Falke 2'"),
              "Lageerkundung|-|0|1|0");

    const std::string falke = "#missionen tr[data-rufname='Falke 2'] ";
    // "Start" only for a mission with no flight in the air, "Landung" only for one in the air
    EXPECT_TRUE(Driver->Find(falke + ".mission-start").has_value());
    EXPECT_FALSE(Driver->Find(falke + ".mission-landung").has_value());
    Driver->MarkPage();
    Driver->Click(falke + "form[action$='startflug'] button");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitFor([&] { return Driver->FindAll("#fluege tbody tr").size() == 1; }));
    EXPECT_NE(Driver->TextContent("#fluege tbody").find("in der Luft"), std::string::npos);
    EXPECT_FALSE(Driver->Find(falke + ".mission-start").has_value());
    EXPECT_TRUE(Driver->Find(falke + ".mission-landung").has_value());
    Shot("drohnen-in-der-luft");

    // Closing with the drone in the air is refused beside the button, with the text of the refusal.
    Driver->Click(falke + "form[action$='closemission'] button");
    ASSERT_TRUE(
        Driver->WaitForText(falke + ".formular-meldung", "Keine Berechtigung: Es ist noch ein Flug aktiv."));
    EXPECT_EQ(Driver->Execute("return document.activeElement.classList.contains('formular-meldung');"), true);
    Shot("drohnen-ablehnung");

    Driver->Click(falke + "form[action$='landeflug'] button");
    ASSERT_TRUE(Driver->WaitFor(
        [&] { return Driver->TextContent("#fluege tbody").find("min") != std::string::npos; }));
    Driver->Click(falke + "form[action$='closemission'] button");
    ASSERT_TRUE(
        Driver->WaitFor([&] { return Driver->FindAll("#missionen-geschlossen tbody tr").size() == 1; }));
    EXPECT_NE(Driver->TextContent("#missionen-geschlossen").find("Lageerkundung"), std::string::npos);
    EXPECT_NE(Driver->TextContent("#missionen-geschlossen").find("(Flug)"), std::string::npos);
    EXPECT_EQ(Driver->FindAll("#missionen tbody tr").size(), 1u);
    EXPECT_EQ(Driver->FindAll("#fluege tbody tr").size(), 1u);
    Shot("drohnen-liste");

    // An empty call sign reaches the server through a script and gets its own text.
    Driver->Click("#mission-neu");
    Driver->Execute("document.getElementById('d-ruf').removeAttribute('required');");
    Driver->Click("#mission button[type=submit]");
    EXPECT_TRUE(
        Driver->WaitForText("#mission + .formular-meldung", "Ungültiger Aufruf: Kein Rufname angegeben"));
}
