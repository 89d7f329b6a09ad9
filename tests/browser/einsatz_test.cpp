// An incident in headless Chromium with the shipped pages: created from the list, edited, given a journal
// entry and closed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Returns the first column of the first row as text, or "<keine Zeile>" when the query finds
// nothing, so a missing row shows up as a readable mismatch. A connection is opened for the call,
// apart from those of the server.
std::string Scalar(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Eof() ? std::string("<keine Zeile>") : q.Field(0).AsString();
}

// Takes incidents through the pages as a logged-in user and checks the stored row through Scalar
// after the page has reported the step done. Server, user and browser are set up once and shared
// by both tests. The table einsaetze is not emptied here, so rows may already exist: the tests
// take the highest EINSATZNUMMER right after creating an incident and use that number in their
// later queries and selectors. Nothing else may create incidents in between.
class BrowserEinsatz : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Lage', '" +
            HashPassword("Lage", "Lage#2024") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);");
        StartBrowsers();
    }
};

} // namespace

// Follows one incident from creation to closing; the steps build on each other, since the number
// read after creation is used to the end.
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
    Driver->Type("#schlagwort", "Wohnhaus");
    Driver->Type("#prioritaet", "2");
    Driver->Element("#sondersignal");
    // Setting the value by script fires no input or change event, so the form has to read the
    // field itself when it is sent.
    Driver->Execute("document.getElementById('sondersignal').value = '1';");
    Shot("einsatz-neu");
    // After "Einsatz anlegen" the new incident opens.
    Driver->Click("#anlegen");
    // The incident page opens after the row is written. Reading the highest number before this
    // wait could return an older incident.
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/einsatz"));
    std::string enr = Scalar("SELECT MAX(EINSATZNUMMER) FROM einsaetze");
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    // CONCAT_WS leaves out NULL values, which would hide an unset column. IFNULL makes it visible:
    // ORTSTEIL was not entered and must be stored as NULL, hence the "<NULL>" at the end.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('/', STATUS, STICHWORT, STRASSE, EROEFF_BENUTZER, SCHLAGWORT, PRIORITAET, "
               "SONDERSIGNAL, IFNULL(ORTSTEIL, '<NULL>')) FROM einsaetze WHERE EINSATZNUMMER = " +
               enr),
        "Erfasst/B 3/Hauptstraße/Lage/Wohnhaus/2/1/<NULL>");
    // the edit form shows and changes priority, special signal and keywords
    EXPECT_EQ(Driver->Property(Driver->Element("#prioritaet"), "value"), "2");
    EXPECT_EQ(Driver->Property(Driver->Element("#sondersignal"), "value"), "1");
    EXPECT_EQ(Driver->Property(Driver->Element("#schlagwort"), "value"), "Wohnhaus");
    Driver->Execute("document.getElementById('sondersignal').value = '0';");
    Driver->Type("#prioritaet", "1");
    Driver->Click("#speichern");
    ASSERT_TRUE(Driver->WaitForText("#einsatz-bearbeiten-meldung", "Gespeichert."));
    // The special signal goes from 1 to 0 and must be stored as 0, not dropped as empty; the
    // keyword was not touched and must survive the save.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', PRIORITAET, SONDERSIGNAL, SCHLAGWORT) FROM einsaetze WHERE "
                     "EINSATZNUMMER = " +
                     enr),
              "1/0/Wohnhaus");
    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    // The number in the selector ties the checks to this incident, whatever else the list shows.
    std::string row = "#einsatzliste tr[data-einsatznummer='" + enr + "']";
    Driver->WaitForVisible(row + " a");
    Shot("einsatzliste");

    Driver->Click(row + " a");
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    EXPECT_EQ(Driver->Text("#einsatzstatus"), "Erfasst");
    Driver->Type("#stichwort", "B 4");
    Driver->Click("#speichern");
    // The page was loaded anew through the list, so this message cannot be the one left from the
    // save before.
    ASSERT_TRUE(Driver->WaitForText("#einsatz-bearbeiten-meldung", "Gespeichert."));
    EXPECT_EQ(Scalar("SELECT STICHWORT FROM einsaetze WHERE EINSATZNUMMER = " + enr), "B 4");
    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    Driver->WaitForVisible(row + " a");
    EXPECT_NE(Driver->Text(row).find("B 4"), std::string::npos);

    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=" + enr);
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    Driver->Type("#eintrag", "Erkundung läuft");
    Driver->Click("#eintragen");
    // The entry appears some time after the click, so the lambda looks it up afresh on each try
    // and counts a list without entries as not yet done.
    ASSERT_TRUE(Driver->WaitFor([&] {
        auto e = Driver->Find("#etb li");
        return e && Driver->Text(*e).find("Erkundung läuft") != std::string::npos;
    }));
    Shot("einsatz-seite");

    // Closing asks first and names what closing does; "Abbrechen" keeps the incident open.
    Driver->Click("#schliessen");
    std::string frage = Driver->Text(Driver->WaitForVisible("#bestaetigung-text"));
    // Checks for parts of the question, not its full wording; the part that is missing is printed
    // on failure.
    for (const char* teil : {"geschlossenen Einsätze", "Erinnerungen", "Helfer", "Abschnittsverwaltung",
                             "Ebenen der Lagekarte", "keine Einträge"})
        EXPECT_NE(frage.find(teil), std::string::npos) << teil;
    EXPECT_EQ(Driver->Text("#bestaetigung-ja"), "Einsatz schließen");
    Shot("einsatz-schliessen-frage");
    Driver->Click("#bestaetigung-nein");
    // Waits until the dialog has left the page, so that the next click on "#bestaetigung-ja"
    // cannot meet the cancelled one.
    ASSERT_TRUE(Driver->WaitFor([&] { return !Driver->Find("#bestaetigung-text").has_value(); }));
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = " + enr), "Erfasst");
    EXPECT_EQ(test::UrlPath(Driver->CurrentUrl()), "/html/einsatz/einsatz");
    EXPECT_TRUE(Driver->Displayed("#einsatz-schliessen"));

    Driver->Click("#schliessen");
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/geschlossen"));
    // Unlike CONCAT_WS, CONCAT gives NULL if one part is NULL, so a closing without its user
    // cannot pass.
    EXPECT_EQ(Scalar("SELECT CONCAT(STATUS, '/', ENDE_BENUTZER) FROM einsaetze WHERE EINSATZNUMMER = " + enr),
              "Geschlossen/Lage");
    Driver->WaitForVisible(row + " a");
    Shot("einsatz-geschlossen-liste");
    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    // The search field shows that the list page has loaded. Without this wait the row would also
    // be absent from a page still loading, and the next check would prove nothing.
    Driver->WaitForVisible("#einsatz-suche");
    EXPECT_FALSE(Driver->Find(row).has_value());

    // A closed incident's page shows its data and journal but no form that changes it; the server still
    // refuses an entry sent anyway.
    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=" + enr);
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    EXPECT_EQ(Driver->Text("#einsatzstatus"), "Geschlossen");
    EXPECT_TRUE(Driver->Displayed("#einsatz-geschlossen"));
    EXPECT_NE(Driver->Text("#etb").find("Erkundung läuft"), std::string::npos);
    // Counts the forms that post to /action/. Others may stay, such as the export form with its
    // action "/einsatzexport"; a form without an action counts as an empty string.
    EXPECT_EQ(Driver->Execute("return [...document.querySelectorAll('#einsatz-seite form')].filter((f) => "
                              "(f.getAttribute('action') || '').startsWith('/action/')).length;"),
              0);
    EXPECT_FALSE(Driver->Find("#eintrag").has_value());
    EXPECT_FALSE(Driver->Find("#schliessen").has_value());
    Shot("einsatz-geschlossen");
    // Sends the entry with the page's own helper, past the missing form. The script returns a
    // promise for a pair of status and message, which is compared as one array.
    auto antwort = Driver->Execute("return vyx.sende('/action/einsatz/saveetbeintrag', {einsatznummer: "
                                   "arguments[0], typ: 'Eintrag', eintrag: 'zu spät'})"
                                   ".then((a) => [a.status, vyx.fehlerText(a)]);",
                                   nlohmann::json::array({enr}));
    EXPECT_EQ(antwort, nlohmann::json::array({403, "Keine Berechtigung: Einsatz bereits geschlossen"}));
    // The single row is "Erkundung läuft": the refused entry was not written, and closing added
    // none to this table.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzverlauf WHERE EINSATZNUMMER = " + enr), "1");
}

TEST_F(BrowserEinsatz, ImportFromTheListAndExportForm) {
    Driver->Navigate(Base + "/");
    // Logs in only if the form is shown, as the session of the test before may still be valid.
    if (Driver->Find("#benutzer")) {
        Driver->Type("#benutzer", "Lage");
        Driver->Type("#passwort", "Lage#2024");
        Driver->Click("#anmeldung button[type=submit]");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    }
    const std::string xml = TempDirectory() + "/vyx-browser-import.xml";
    const std::string txt = TempDirectory() + "/vyx-browser-import.txt";
    // The file gives no more than keyword and place; the status "Erfasst" checked below does not
    // come from it.
    ASSERT_TRUE(WriteFileBytes(xml,
                               "<einsatzdaten><einsatzkopf><stichwort>Import B</stichwort><ort>Testort</ort>"
                               "</einsatzkopf></einsatzdaten>"));
    ASSERT_TRUE(WriteFileBytes(txt, "kein Einsatz"));

    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    Driver->SendKeys(Driver->WaitForVisible("#import-dateien"), xml);
    // The mark has to be set before the click; set afterwards, it could land on the page already
    // reloaded, and the wait below would not see a new one.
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

    // No new page is awaited here: a refused file leaves the page standing and shows the message
    // on it.
    Driver->SendKeys(Driver->WaitForVisible("#import-dateien"), txt);
    Driver->Click("#importieren");
    ASSERT_TRUE(Driver->WaitFor([&] {
        auto e = Driver->Find("#import-meldung");
        return e && Driver->Displayed(*e);
    }));
    EXPECT_EQ(Driver->Text("#import-meldung"), "Ungültige Dateiendung: .txt");
    // The highest number is unchanged, so the refused file created no incident.
    EXPECT_EQ(Scalar("SELECT MAX(EINSATZNUMMER) FROM einsaetze"), enr);

    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=" + enr);
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", enr));
    // A missing attribute becomes an empty string and fails the comparison instead of being read
    // as a value.
    EXPECT_EQ(Driver->Attribute(Driver->Element("#einsatz-export"), "action").value_or(""), "/einsatzexport");
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#export-xml")));
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#export-ief")));
    DeleteFileIfExists(xml);
    DeleteFileIfExists(txt);
}
