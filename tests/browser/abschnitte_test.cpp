// A sector tree built in headless Chromium on the incident's sector page: a command sector, a sector and
// a sub-sector under it, and a refused second command sector whose message the page shows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
// Hands ScalarText the marker "<keine>" for both of its last arguments. It differs from the
// results expected below. Values come back as text, so a count is compared with "3" and not with
// 3.
std::string Scalar(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

// Server, browsers and tables are prepared once for the suite, so the tests see each other's rows.
// They keep apart by using incidents 5, 6 and 7. A new test should take its own incident number
// and must not assume that tables are empty unless it clears them itself.
class BrowserAbschnitte : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        // When the server does not start, setup ends here: no table is emptied and no browser is
        // launched.
        if (!StartServer(test::DefaultIni("[Logging]\nDebug=1"))) return;
        // The first test expects exactly three sectors both on the page and in the whole table, so
        // rows left from an earlier run would break its counts.
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "einsatzabschnitte"});
        // The hash is made from user name and password together, so both must match what the tests
        // type into the login form. Incident 5 gets neither keyword nor place; incident 6, created
        // later, has both for the title check.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Leiter', '" +
            HashPassword("Leiter", "Lage#2024") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
            "('ELW 1', '', NULL, 1, '0');\n"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert')");
        StartBrowsers();
    }

    // The descendant selector counts entries at every depth, so a sub-sector adds one just like a
    // top-level sector does.
    size_t Eintraege() { return Driver->FindAll("#abschnitt-baum li").size(); }

    // Takes the browser as an argument so that a second one can sign in too. Both then work under
    // the same account, in separate browser sessions.
    static void Anmelden(test::TWebDriver& d) { LoginThroughForm(d, "Leiter", "Lage#2024"); }
    // Polls until the text is present, or absent when ja is false. The element itself must exist
    // in both cases: a page that has lost the whole tree does not pass as one from which a single
    // sector was deleted.
    static bool Enthaelt(test::TWebDriver& d, const std::string& css, const std::string& text,
                         bool ja = true) {
        return d.WaitFor([&] {
            auto e = d.Find(css);
            return e && (d.TextContent(css).find(text) != std::string::npos) == ja;
        });
    }

    // Fills the form and waits for the reloaded page with one sector more.
    void Anlegen(const std::string& name, const std::string& parentName, const std::string& art) {
        // Counted before the submit, because the wait at the end needs the old number to recognise
        // the new page.
        size_t vorher = Eintraege();
        Driver->Type("#abschnitt-bezeichnung", name);
        if (!parentName.empty()) {
            // Option values are not known to the test, so the parent is looked up by its trimmed
            // label. If no option has that label, find gives undefined and the script throws
            // instead of quietly creating a top-level sector.
            Driver->Execute(
                "const s = document.getElementById('abschnitt-parent');"
                "s.value = [...s.options].find(o => o.textContent.trim() === arguments[0]).value;",
                nlohmann::json::array({parentName}));
        }
        // "1" creates a command sector, "0" an ordinary one.
        Driver->Click("#abschnitt-art option[value='" + art + "']");
        Driver->Click("#abschnitt-neu button[type=submit]");
        // Waiting here also lets calls follow one another: the next call may need the sector just
        // created among its parent options.
        EXPECT_TRUE(Driver->WaitFor([&] { return Eintraege() == vorher + 1; })) << name;
    }
};

} // namespace

TEST_F(BrowserAbschnitte, BuildASectorTreeWithACommandSector) {
    Driver->Navigate(Base + "/");
    Driver->Type("#benutzer", "Leiter");
    Driver->Type("#passwort", "Lage#2024");
    Driver->Click("#anmeldung button[type=submit]");
    // The login must have finished before the next navigation, which could otherwise cut off the
    // form's submit.
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();

    Driver->Navigate(Base + "/html/einsatz/abschnitte?einsatznummer=5");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Einsatz 5"));
    // The hint for an empty tree shows as long as incident 5 has no sector; it is checked again,
    // hidden, once three exist.
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#abschnitt-leer")));
    // the lists of resources, damages and patients show all their columns without scrolling their card
    for (const char* karte : {"#ressourcen", "#schaeden", "#patienten"})
        EXPECT_TRUE(Driver
                        ->Execute("const k = document.querySelector(arguments[0]);"
                                  "return k.scrollWidth <= k.clientWidth;",
                                  {karte})
                        .get<bool>())
            << karte;

    // The order matters: "Abschnitt Süd" has to exist before "Süd 1" can choose it as parent.
    Anlegen("Einsatzleitung Nord", "", "1");
    Anlegen("Abschnitt Süd", "", "0");
    Anlegen("Süd 1", "Abschnitt Süd", "0");

    // the command first, the sub-sector inside its sector
    // each entry ends with its edit button
    EXPECT_EQ(Driver->Text("#abschnitt-baum > li:first-child"),
              "Einsatzleitung Nord (Einsatzleitung) Bearbeiten");
    // Reading only the name element leaves out the button text and the nested entries. The child
    // combinators in the next check prove that "Süd 1" sits in a list directly inside an ordinary
    // top-level sector.
    EXPECT_EQ(Driver->Text("#abschnitt-baum > li.abschnitt-art-0 > .abschnitt-name"), "Abschnitt Süd");
    EXPECT_EQ(Driver->Text("#abschnitt-baum > li.abschnitt-art-0 > ul > li > .abschnitt-name"), "Süd 1");
    EXPECT_FALSE(Driver->Displayed(Driver->Element("#abschnitt-leer")));
    test::SaveShot(*Driver, "abschnitte");
    EXPECT_EQ(
        Scalar("SELECT einsatzleitung FROM einsatzabschnitte WHERE bezeichnung = 'Einsatzleitung Nord'"),
        "1");
    // The join gives 1 only if the parent stored for "Süd 1" is the id of "Abschnitt Süd", not
    // merely if both rows exist.
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM einsatzabschnitte c JOIN einsatzabschnitte p ON c.parent = p.id WHERE "
               "c.bezeichnung = 'Süd 1' AND p.bezeichnung = 'Abschnitt Süd'"),
        "1");

    // a second command sector is refused and the page says why
    Driver->Type("#abschnitt-bezeichnung", "Noch eine Leitung");
    // Anlegen cannot be used for this attempt, since it expects the tree to grow by one entry.
    Driver->Click("#abschnitt-art option[value='1']");
    Driver->Click("#abschnitt-neu button[type=submit]");
    EXPECT_TRUE(Driver->WaitForText(
        "#abschnitt-meldung",
        "Keine Berechtigung: Für diesen Einsatz ist bereits ein Abschnitt als Einsatzleitung festgelegt"));
    EXPECT_EQ(Eintraege(), 3u);
    // The page might merely not show a stored row, so the table is counted as well. The count
    // covers all incidents and therefore relies on no other test having added sectors before.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzabschnitte"), "3");
}

// The sector page names its incident by keyword and place and links back to it; a colleague's open
// sector page follows new and deleted sectors, resources, damages and patients without a reload.
TEST_F(BrowserAbschnitte, TheSectorPageFollowsAColleaguesChangesLive) {
    // The ids 61 and 62 are fixed so that the scripts and selectors below can name them.
    // Resources, damages and patients are emptied here because the suite setup leaves them alone,
    // and "Trage" is later looked up by name alone.
    test::ExecScript(
        "DELETE FROM einsaetze WHERE EINSATZNUMMER = 6; DELETE FROM einsatzabschnitte WHERE "
        "EINSATZNUMMER = 6; DELETE FROM ressourcen_einsatz; DELETE FROM ea_schaeden; DELETE FROM "
        "patienten;"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT, STRASSE, HAUSNUMMER) VALUES "
        "(6, 'Alarmiert', 'TH 2', 'Musterdorf', 'Am Bach', '3');"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (61, 6, 'Abschnitt "
        "Ost'), (62, 6, 'Abschnitt Leer')");
    test::TWebDriver kollege;
    ASSERT_TRUE(kollege.Start(&DriverError)) << DriverError;
    Anmelden(*Driver);
    Anmelden(kollege);
    const std::string seite = Base + "/html/einsatz/abschnitte?einsatznummer=6";
    // The count is taken before the page opens, so that only a new subscription ends the wait.
    // Changes made before the colleague's page has subscribed might never reach it.
    const size_t abonniert = LogCount("Channel abonniert: einsatz/6");
    kollege.Navigate(seite);
    ASSERT_TRUE(kollege.WaitFor([&] { return LogCount("Channel abonniert: einsatz/6") > abonniert; }))
        << Server->LogText();
    EXPECT_NE(kollege.Text("h1.seitentitel").find("Einsatz 6 TH 2 Musterdorf Am Bach 3"), std::string::npos)
        << kollege.Text("h1.seitentitel");
    EXPECT_EQ(kollege.Text("#zum-einsatz"), "Zum Einsatz 6 TH 2 Musterdorf Am Bach 3");
    // A missing href becomes an empty string and fails the comparison with a readable message.
    EXPECT_EQ(test::UrlPath(kollege.Attribute(kollege.Element("#zum-einsatz"), "href").value_or("")),
              "/html/einsatz/einsatz");
    // A variable on window is lost with any page load. If it is still true at the end, every
    // change arrived in the same page.
    kollege.Execute("window.vyxTestAlteSeite = true;");

    Driver->Navigate(seite);
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "TH 2"));
    // a new sector
    Driver->Type("#abschnitt-bezeichnung", "Abschnitt West");
    Driver->Click("#abschnitt-neu button[type=submit]");
    ASSERT_TRUE(Enthaelt(kollege, "#abschnitt-baum", "Abschnitt West"));
    // The sector must also appear among the choices of the resource form, not just in the tree.
    ASSERT_TRUE(Enthaelt(kollege, "#ressource-abschnitt", "Abschnitt West"));
    // a resource, a damage and a patient in "Abschnitt Ost"
    ASSERT_TRUE(Driver->WaitForText("#abschnitt-baum", "Abschnitt West"));
    Driver->Execute("document.getElementById('ressource-abschnitt').value = '61';");
    Driver->Type("#ressource-bezeichnung", "Trage");
    Driver->Type("#ressource-typ", "Material");
    Driver->Click("#ressource-neu button[type=submit]");
    ASSERT_TRUE(Enthaelt(kollege, "#ressourcen-liste", "Trage"));
    // The acting browser waits for its own list as well, so the next form is filled only after the
    // previous submit has shown up there.
    ASSERT_TRUE(Driver->WaitForText("#ressourcen-liste", "Trage"));
    Driver->Execute("document.getElementById('schaden-abschnitt').value = '61';");
    Driver->Type("#schaden-beschreibung", "Gasaustritt");
    Driver->Click("#schaden-neu button[type=submit]");
    ASSERT_TRUE(Enthaelt(kollege, "#schaeden-liste", "Gasaustritt"));
    ASSERT_TRUE(Driver->WaitForText("#schaeden-liste", "Gasaustritt"));
    Driver->Type("#patient-name", "Berg");
    Driver->Execute("document.getElementById('patient-abschnitt').value = '61';");
    Driver->Click("#patient-neu button[type=submit]");
    ASSERT_TRUE(Enthaelt(kollege, "#patienten-liste", "Berg"));
    // a resource's count changed in its row
    ASSERT_TRUE(Driver->WaitForText("#patienten-liste", "Berg"));
    // The row's element id contains the database id, which is only known after the insert. The
    // prefix also confines the field and button selectors to this one row.
    const std::string trage =
        "#ressource-" + Scalar("SELECT id FROM ressourcen_einsatz WHERE bezeichnung = 'Trage'");
    Driver->Type(trage + " input[name=anzahl]", "7");
    Driver->Click(trage + " button[type=submit]");
    // An input's value is not part of its text content, so Enthaelt could not see it. While the
    // row is missing the script returns an empty string and the polling goes on.
    ASSERT_TRUE(kollege.WaitFor([&] {
        return kollege.Execute("const f = document.querySelector(arguments[0] + ' input[name=anzahl]');"
                               "return f ? f.value : '';",
                               {trage}) == "7";
    }));
    EXPECT_EQ(Scalar("SELECT anzahl FROM ressourcen_einsatz WHERE bezeichnung = 'Trage'"), "7");
    // a deleted sector leaves the tree and the choices
    ASSERT_TRUE(Driver->WaitForText("#patienten-liste", "Berg"));
    // Each click opens what the next one needs: the edit form, its delete button, then the
    // confirmation. Sector 62 is the one that was given no entries.
    Driver->Click(Driver->WaitForVisible("#abschnitt-baum li[data-id='62'] .abschnitt-bearbeiten"));
    Driver->Click(Driver->WaitForVisible("#abschnitt-bearbeiten-62 button[type=button]"));
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    ASSERT_TRUE(Enthaelt(kollege, "#abschnitt-baum", "Abschnitt Leer", false));
    // Checked without waiting: once the tree has dropped the sector, the choices must have dropped
    // it too.
    EXPECT_FALSE(kollege.Find("#schaden-abschnitt option[value='62']").has_value());
    EXPECT_FALSE(kollege.Find("#patient-abschnitt option[value='62']").has_value());
    // all of it without a reload of the colleague's page
    EXPECT_EQ(kollege.Execute("return window.vyxTestAlteSeite === true;"), true);
    Shot(kollege, "abschnitte-live");
}

// Sector management names an incident's entry by number, keyword and place, and takes resources,
// damages and all units of an incident under a sector.
TEST_F(BrowserAbschnitte, SectorManagementNamesIncidentsAndTakesResourcesDamagesAndUnits) {
    test::TruncateTables({"abschnittsverwaltung"});
    // Entry 72 stores just the incident number "7" as its name; keyword and place must come from
    // the incident row. Both units belong to incident 7, so taking over the incident should bring
    // in the two together.
    test::ExecScript(
        "DELETE FROM einsaetze WHERE EINSATZNUMMER = 7; DELETE FROM einsatzmittel;"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT) VALUES (7, 'Alarmiert', "
        "'B 2', 'Nordstadt');"
        "INSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZNUMMER, EINSATZ) VALUES ('LF 7', 3, 7, "
        "7), ('DLK 7', 4, 7, 7);"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT) VALUES (71, 'EA', 'Nord', "
        "-1), (72, 'Einsatz', '7', 71)");
    Anmelden(*Driver);
    Driver->Navigate(Base + "/html/abschnittsverwaltung/abschnittsverwaltung");
    const std::string einsatz = ".av-knoten[data-id='72']";
    ASSERT_TRUE(Driver->WaitForText(einsatz, "7 – B 2 Nordstadt"));

    // The selection does not survive a page load, so the sector is opened again before each form
    // in its panel is used.
    const auto nord = [&] {
        Driver->Click(Driver->WaitForVisible(".av-knoten[data-id='71']"));
        Driver->WaitForVisible("#av-panel");
    };
    nord();
    Driver->Type("#av-ressource-neu-bezeichnung", "Sandsäcke");
    Driver->Type("#av-ressource-neu-item_typ", "Stück");
    Driver->Type("#av-ressource-neu-item_anzahl", "200");
    // The mark has to be set before the click. Set afterwards, it could land on the new page, and
    // the wait would then miss the load.
    Driver->MarkPage();
    Driver->Click("#av-ressource-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "Sandsäcke (Ressource) · 200 Stück"));
    nord();
    Driver->Type("#av-schaden-neu-bezeichnung", "Keller");
    Driver->Type("#av-schaden-neu-item_typ", "Wasser");
    Driver->Type("#av-schaden-neu-item_anzahl", "3");
    // The ticked box is what adds "(fraglich)" to the entry's text.
    Driver->Click("#av-schaden-neu-item_fraglich");
    Driver->MarkPage();
    Driver->Click("#av-schaden-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "Keller (Schaden) · 3 Wasser (fraglich)"));
    nord();
    // One submit with the incident number is enough for both units to appear in the tree.
    Driver->Type("#av-einsatzmittel-einsatz-einsatznummer", "7");
    Driver->MarkPage();
    Driver->Click("#av-einsatzmittel-einsatz button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "DLK 7 (Einsatzmittel)"));
    EXPECT_TRUE(Driver->WaitForText("#av-baum", "LF 7 (Einsatzmittel)"));
    Shot(*Driver, "abschnittsverwaltung-einsatz");

    // a resource is edited and closed from its own entry
    const std::string r = Scalar("SELECT ID FROM abschnittsverwaltung WHERE TYP = 'R'");
    Driver->Click(Driver->WaitForVisible(".av-knoten[data-id='" + r + "']"));
    // Only the number is changed; the expected text shows that 150 replaces 200 and that the unit
    // "Stück" is kept.
    Driver->Type("#av-bearbeiten-item_anzahl", "150");
    Driver->MarkPage();
    Driver->Click("#av-bearbeiten button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "Sandsäcke (Ressource) · 150 Stück"));
    Driver->Click(Driver->WaitForVisible(".av-knoten[data-id='" + r + "']"));
    Driver->Click("#av-schliessen button[type=submit]");
    // The click on the close button only brings up the confirmation, so the page is marked now,
    // just before the click that loads a new one.
    Driver->MarkPage();
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    ASSERT_TRUE(Driver->WaitForNewPage());
    // The closing time differs from run to run, so the query reduces it to one of two fixed words.
    EXPECT_EQ(
        Scalar("SELECT IF(CLOSE_TIME IS NULL, 'offen', 'geschlossen') FROM abschnittsverwaltung WHERE ID = " +
               r),
        "geschlossen");
    // a sector that is closed meanwhile takes no resource
    nord();
    // Closed directly in the database after the panel was opened: the page still offers the form,
    // and the refusal has to come from the server.
    test::ExecScript("UPDATE abschnittsverwaltung SET CLOSE_TIME = NOW() WHERE ID = 71");
    Driver->Type("#av-ressource-neu-bezeichnung", "Pumpen");
    // No page mark here, because a refused submit keeps the page and writes its message beside the
    // form.
    Driver->Click("#av-ressource-neu button[type=submit]");
    EXPECT_TRUE(
        Driver->WaitForText("#av-ressource-neu-meldung",
                            "Ungültiger Aufruf: Abschnitt 71 nicht gefunden oder bereits geschlossen"));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM abschnittsverwaltung WHERE BEZEICHNUNG = 'Pumpen'"), "0");
}
