// The mass-casualty page in headless Chromium: two sector leaders report counts for one sector from two
// browsers and keep each other's numbers; patients are triaged, edited and re-triaged in the page form,
// and the hospital assignment answers on the patient's row.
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
// Both fallback arguments are the same marker, so a query that finds no value shows up as
// "<keine>" in a failed comparison and is not taken for "0" or an empty text.
std::string Wert(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

// The fixture shares one server, one set of base rows and two browsers between its tests. The
// tables are emptied once for the suite, not before each test, so a test first deletes the rows it
// counts and sets the status of incident 5 back.
class BrowserMANV : public test::TBrowserSuite {
protected:
    // Order matters here: the server first, then the rows, then the browsers, since A and B can
    // only be fetched once StartBrowsers has run. If the server does not start, the method returns
    // early and both pointers stay null.
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "einsatzabschnitte", "ea_schaeden", "ressourcen_einsatz",
                              "patienten", "patientenverlauf", "schnittstelle_def", "ivena_patienten",
                              "aufgaben"});
        // Incident 5 and the sectors 11 and 12 get fixed numbers because the tests write them into
        // their selectors and SQL. The hash is made from user name and password together, so both
        // must match what Anmelden types.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Leiter', '" +
            HashPassword("Leiter", "Lage#2024") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) "
            "VALUES ('ELW 1', '', NULL, 1, '0');\n"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert');\n"
            "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (11, 5, "
            "'Abschnitt Nord'), (12, 5, 'Abschnitt Süd')");
        StartBrowsers(2);
        A = Browser(0);
        B = Browser(1);
    }

    // Ends on the page of incident 5, so calling it again also serves as a fresh load of that
    // page. An ASSERT in a helper leaves only the helper: the calling test goes on after a failed
    // login.
    static void Anmelden(test::TWebDriver& d) {
        ASSERT_TRUE(LoginThroughForm(d, "Leiter", "Lage#2024")) << d.CurrentUrl();
        d.Navigate(Base + "/html/manv/manveinsatz?einsatznummer=5");
        ASSERT_TRUE(d.WaitForText("h1.seitentitel", "MANV")) << d.CurrentUrl();
    }
    // The parameter form is the selector of the select field itself. Assigning value from a script
    // raises no event, so change is fired by hand. The event does not bubble: a listener
    // registered on a parent in the normal way would not hear it.
    static void Abschnitt(test::TWebDriver& d, const std::string& form, const std::string& id) {
        d.Execute("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                  "s.dispatchEvent(new Event('change'));",
                  nlohmann::json::array({form, id}));
    }
    // The shown count of a class in the sector's row ("" without a row).
    static std::string Zahl(test::TWebDriver& d, const std::string& abschnitt, const std::string& feld) {
        // The field name is compared in the script and not built into a selector, so names with
        // blanks or umlauts such as "schaden_Patient GRÜN" need no quoting. A missing row or cell
        // gives "", which lets a WaitFor poll before the row exists.
        auto r = d.Execute(
            "const z = document.querySelector(arguments[0]);"
            "if (!z) return '';"
            "const c = [...z.querySelectorAll('[data-feld]')].find(e => e.dataset.feld === arguments[1]);"
            "return c ? c.textContent.trim() : '';",
            nlohmann::json::array({abschnitt, feld}));
        return r.is_string() ? r.get<std::string>() : "";
    }
    // Sums over the rows of sector 11, so a count stored twice would show as too high a number. No
    // row at all gives "0", the same as a stored 0; whoever has to tell the two apart must count
    // rows.
    static std::string Schaden(const std::string& klasse) {
        return Wert(
            "SELECT IFNULL(SUM(ANZAHL), 0) FROM ea_schaeden WHERE EINSATZNUMMER = 5 AND EA_ID = 11 AND "
            "BESCHREIBUNG = '" +
            klasse + "'");
    }

    // Static, because SetUpTestSuite runs before there is a fixture object; null until the
    // browsers have been started.
    static inline test::TWebDriver* A = nullptr;
    static inline test::TWebDriver* B = nullptr;
};
} // namespace

// The steps build on one another: the numbers of sector 11 reported at the start are still
// expected after the last refusal.
TEST_F(BrowserMANV, TwoSectorLeadersKeepEachOthersCounts) {
    test::ExecScript("DELETE FROM ea_schaeden; DELETE FROM ressourcen_einsatz; UPDATE einsaetze SET STATUS = "
                     "'Alarmiert' WHERE EINSATZNUMMER = 5");
    Anmelden(*A);
    // B's page therefore knows nothing of A's 3 and 5. If its report sent the unfilled fields as
    // zeros, or the stale state of its page, A's counts would be lost.
    Anmelden(*B); // loaded before the first report

    Abschnitt(*A, "#s-abschnitt", "11");
    A->Type("#s-rot", "3");
    A->Type("#s-gelb", "5");
    A->Type("#s-rtw", "2");
    A->Click("#manv-schnell button[type=submit]");
    // Waiting for the 3 in the table fixes the order of the two reports: B sends only after A's
    // numbers have been booked and shown.
    ASSERT_TRUE(A->WaitFor(
        [&] { return Zahl(*A, "#manv-zahlen tr[data-abschnitt='11']", "schaden_Patient ROT") == "3"; }));

    // the second leader reports only green for the same sector
    Abschnitt(*B, "#s-abschnitt", "11");
    B->Type("#s-gruen", "7");
    B->Click("#manv-schnell button[type=submit]");
    ASSERT_TRUE(B->WaitFor(
        [&] { return Zahl(*B, "#manv-zahlen tr[data-abschnitt='11']", "schaden_Patient GRÜN") == "7"; }));
    // The database must hold both reports side by side: 3 and 5 from A, 7 from B. B's own table is
    // checked afterwards, because it has to show A's numbers although the page was loaded before
    // them.
    EXPECT_EQ(Schaden("Patient ROT"), "3");
    EXPECT_EQ(Schaden("Patient GELB"), "5");
    EXPECT_EQ(Schaden("Patient GRÜN"), "7");
    EXPECT_EQ(Wert("SELECT ANZAHL FROM ressourcen_einsatz WHERE ABSCHNITT_ID = 11 AND BEZEICHNUNG = 'RTW'"),
              "2");
    const std::string zeile = "#manv-zahlen tr[data-abschnitt='11']";
    EXPECT_EQ(Zahl(*B, zeile, "schaden_Patient ROT"), "3");
    EXPECT_EQ(Zahl(*B, zeile, "schaden_Patient GELB"), "5");
    EXPECT_EQ(Zahl(*B, zeile, "ressource_RTW"), "2");
    // the field shows what the sector reported so far
    Abschnitt(*B, "#s-abschnitt", "11");
    EXPECT_EQ(B->Attribute(B->Element("#s-rot"), "placeholder").value_or(""), "bisher 3");

    // another sector adds to the incident's totals
    Abschnitt(*B, "#s-abschnitt", "12");
    // Red in total is 3 from sector 11 plus 1 from sector 12, which makes 4. Green stays at 7,
    // since sector 12 reported none.
    B->Type("#s-rot", "1");
    B->Click("#manv-schnell button[type=submit]");
    ASSERT_TRUE(B->WaitFor([&] { return Zahl(*B, "#manv-zahlen-gesamt", "schaden_Patient ROT") == "4"; }));
    EXPECT_EQ(Zahl(*B, "#manv-zahlen-gesamt", "schaden_Patient GRÜN"), "7");
    Shot(*B, "manv-zahlen");

    // only an explicit 0 takes a count away
    Abschnitt(*A, "#s-abschnitt", "11");
    A->Type("#s-gelb", "0");
    A->Click("#manv-schnell button[type=submit]");
    ASSERT_TRUE(A->WaitFor([&] { return Zahl(*A, zeile, "schaden_Patient GELB") == "0"; }));
    // The page shows 0, but in the table the row itself has to be gone. Schaden would answer "0"
    // in both cases, so the rows are counted here.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM ea_schaeden WHERE EA_ID = 11 AND BESCHREIBUNG = 'Patient GELB'"),
              "0");
    EXPECT_EQ(Schaden("Patient ROT"), "3");

    // nothing filled: the page says so and sends nothing
    Abschnitt(*A, "#s-abschnitt", "11");
    A->Click("#manv-schnell button[type=submit]");
    EXPECT_TRUE(A->WaitForText("#manv-schnell-meldung", "Bitte mindestens eine Anzahl eintragen"));

    // the server's refusal stands beside the form
    test::ExecScript("UPDATE einsaetze SET STATUS = 'Geschlossen' WHERE EINSATZNUMMER = 5");
    // The incident was closed directly in the database, so the open page still offers its form and
    // the refusal has to come from the server. Sector 11 is still chosen from the step before; its
    // stored 3 must not turn into 9.
    A->Type("#s-rot", "9");
    A->Click("#manv-schnell button[type=submit]");
    EXPECT_TRUE(A->WaitForText("#manv-schnell-meldung", "Keine Berechtigung: Einsatz bereits geschlossen"));
    EXPECT_EQ(Schaden("Patient ROT"), "3");
    Shot(*A, "manv-schnell-abgelehnt");
    // The tests share incident 5, and a closed one would refuse their reports too.
    test::ExecScript("UPDATE einsaetze SET STATUS = 'Alarmiert' WHERE EINSATZNUMMER = 5");
}

TEST_F(BrowserMANV, PatientsAreTriagedEditedAndAssigned) {
    // ivena_manv is emptied as well, as the suite's truncation does not name it and the heading is
    // expected to show no linked ID.
    test::ExecScript("DELETE FROM patienten; DELETE FROM patientenverlauf; DELETE FROM schnittstelle_def; "
                     "DELETE FROM ivena_patienten; DELETE FROM ivena_manv");
    Anmelden(*A);
    EXPECT_EQ(A->Text("#manv-id"), "MANV-ID: –"); // no MANV-ID linked yet
    // a second leader has the page open: it follows the new patient without a reload
    Anmelden(*B);
    // A variable on window is lost with any reload. If it is still there after the new patient has
    // appeared, B's page has updated itself in place.
    B->Execute("window.vyxOhneNeuladen = true;");

    // the category has no preset: the form is not sent without one
    A->Type("#p-name", "Adler");
    A->Click("#manv-patient button[type=submit]");
    // The browser's own form check reports the empty mandatory field, and the count of 0 confirms
    // that no patient was stored.
    EXPECT_EQ(A->Property(A->Element("#p-kat"), "validity")["valueMissing"], true);
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten"), "0");

    A->Click("#p-kat option[value='SK2']");
    Abschnitt(*A, "#p-abschnitt", "11");
    A->Type("#p-rmi", "123");
    A->Type("#p-alter", "40");
    A->Type("#p-prio", "1");
    A->Click("#manv-patient input[name='TAG_KIND']");
    A->Click("#manv-patient button[type=submit]");
    ASSERT_TRUE(A->WaitFor([&] { return A->FindAll("#manvpatienten tbody tr").size() == 1; }));
    // The table was emptied at the start, so the highest ID is the patient just saved. The later
    // SQL and the assignment link are built with it.
    const std::string id = Wert("SELECT MAX(ID) FROM patienten");
    // The selector asks for the edit button inside the row, so a table row that holds no patient
    // would not be counted.
    EXPECT_TRUE(
        B->WaitFor([&] { return B->FindAll("#manvpatienten tbody tr .patient-bearbeiten").size() == 1; }));
    EXPECT_TRUE(B->WaitForText("#manv-kategorien-gesamt td[data-kategorie='SK2']", "1"));
    EXPECT_EQ(B->Execute("return window.vyxOhneNeuladen === true;"), true);
    // CONCAT_WS leaves out NULL values, so a missing column shortens the text: without a sector it
    // would read "Adler|SK2|Kind" and the comparison would fail. The ticked box TAG_KIND arrives
    // as "Kind" in TAGS.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', NAME, SICHTUNGSKATEGORIE, ABSCHNITT_ID, TAGS) FROM patienten"),
              "Adler|SK2|11|Kind");
    EXPECT_EQ(A->Text("#manv-kategorien tbody tr td[data-kategorie='SK2']"), "1");
    EXPECT_EQ(A->Text("#manv-kategorien-gesamt td[data-kategorie='SK2']"), "1");

    // edit and re-triage: the form is filled from the stored patient, only changes are written (a
    // neighbour's comment stays)
    test::ExecScript("UPDATE patienten SET KOMMENTAR = 'vom Nachbarn' WHERE ID = " + id);
    // Loads the page anew after the comment was written past it, so the form is filled from the
    // row as it is stored now.
    Anmelden(*A);
    A->Click("#manvpatienten tbody tr .patient-bearbeiten");
    ASSERT_TRUE(A->Displayed(A->Element("#manv-patient-bearbeitet")));
    EXPECT_EQ(A->Property(A->Element("#p-name"), "value"), "Adler");
    EXPECT_EQ(A->Property(A->Element("#manv-patient input[name='TAG_KIND']"), "checked"), true);
    A->Click("#p-kat option[value='SK1']");
    A->Type("#p-ziel", "Klinikum Mitte");
    A->Click("#manv-patient button[type=submit]");
    // Polls the database first; the page is waited for separately below. The query needs no WHERE
    // because there is just one patient.
    ASSERT_TRUE(A->WaitFor([&] { return Wert("SELECT SICHTUNGSKATEGORIE FROM patienten") == "SK1"; }));
    // Category and destination were changed in the form. Name, RMI, tag and the neighbour's
    // comment must come through the save unchanged, and the count below shows that the edit did
    // not add a second patient.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', NAME, ZIELORT, KOMMENTAR, RMI, TAGS) FROM patienten"),
              "Adler|Klinikum Mitte|vom Nachbarn|123|Kind");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten"), "1");
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf ORDER BY ID DESC LIMIT 1"),
              "Patientendaten mit Kategorie \"SK1\" gespeichert.");
    ASSERT_TRUE(A->WaitForText("#manvpatienten tbody tr .kategorie", "SK1"));
    EXPECT_EQ(A->Text("#manv-kategorien-gesamt td[data-kategorie='SK1']"), "1");
    // The same patient has moved from SK2 to SK1, so the old total must fall to 0 while the new
    // one rises to 1.
    EXPECT_EQ(A->Text("#manv-kategorien-gesamt td[data-kategorie='SK2']"), "0");

    // a birth date that is none is refused beside the form
    A->Click("#manvpatienten tbody tr .patient-bearbeiten");
    // Six digits are read as day, month and two-digit year: 31, 13 and 90 become 31.13.1990, and
    // there is no month 13.
    A->Type("#p-geb", "311390");
    A->Click("#manv-patient button[type=submit]");
    EXPECT_TRUE(
        A->WaitForText("#manv-patient-meldung", "Ungültiger Aufruf: '31.13.1990' ist kein gültiges Datum"));
    // An empty text means that the patient is there and has no birth date; without a patient, Wert
    // would give "<keine>".
    EXPECT_EQ(Wert("SELECT IFNULL(GEBDATUM, '') FROM patienten"), "");
    Shot(*A, "manv-patient-abgelehnt");

    // hospital assignment: the refusal and then the answer stand on the patient's row
    A->Click("#manvpatienten .ivena-form button");
    EXPECT_TRUE(A->WaitForText("#manvpatienten tbody tr",
                               "Ungültiger Aufruf: IVENA-Schnittstelle nicht vorhanden oder nicht aktiv"));
    test::ExecScript("INSERT INTO schnittstelle_def (DATEINAME, STARTTYP) VALUES ('Schn_IVENA.exe', 1);"
                     "INSERT INTO ivena_patienten (patient_id, url) VALUES (" +
                     id + ", 'https://ivena.example/zuweisung/" + id + "')");
    A->Click("#manvpatienten .ivena-form button");
    ASSERT_TRUE(A->WaitForText("#manvpatienten tbody tr .ivena-zuweisung", "Zuweisung öffnen"));
    EXPECT_EQ(A->Attribute(A->Element("#manvpatienten .ivena-zuweisung a"), "href").value_or(""),
              "https://ivena.example/zuweisung/" + id);
    Shot(*A, "manv-patienten");
}

// Counts and patients go only where a page shows them: a deleted sector is offered by no choice of the
// page, and what a page loaded before the deletion still sends to it is refused with the reason.
TEST_F(BrowserMANV, NothingIsBookedToADeletedSector) {
    // Sectors 13 and 14 have fixed IDs and are deleted before they are inserted, because a failed
    // ASSERT ends the test before its clean-up. 13 starts open; 14 has a CLOSE_TIME and so counts
    // as closed from the beginning.
    test::ExecScript("DELETE FROM ea_schaeden; DELETE FROM ressourcen_einsatz; DELETE FROM patienten; "
                     "UPDATE einsaetze SET STATUS = 'Alarmiert' WHERE EINSATZNUMMER = 5;"
                     "DELETE FROM einsatzabschnitte WHERE ID IN (13, 14);"
                     "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, CLOSE_TIME) VALUES "
                     "(13, 5, 'Abschnitt West', NULL), (14, 5, 'Abschnitt Alt', NOW())");
    Anmelden(*A);
    // Find answers at once with an optional, which makes it fit for checking that something is
    // absent. The page must have finished loading before, as Anmelden ensures by waiting for the
    // heading.
    const auto angeboten = [&](const std::string& auswahl, const std::string& id) {
        return A->Find(auswahl + " option[value='" + id + "']").has_value();
    };
    for (const char* auswahl : {"#s-abschnitt", "#p-abschnitt"}) {
        EXPECT_TRUE(angeboten(auswahl, "13")) << auswahl;
        EXPECT_FALSE(angeboten(auswahl, "14")) << auswahl;
    }

    // a colleague deletes "Abschnitt West" on the sector page while the capture page is open
    Anmelden(*B);
    B->Navigate(Base + "/html/einsatz/abschnitte?einsatznummer=5");
    B->Click(B->WaitForVisible("#abschnitt-baum li[data-id='13'] .abschnitt-bearbeiten"));
    B->Click(B->WaitForVisible("#abschnitt-bearbeiten-13 button[type=button]"));
    B->Click(B->WaitForVisible("#bestaetigung-ja"));
    // Deleting on the page keeps the row and fills CLOSE_TIME. Until then the query gives an empty
    // text, so the wait ends with the stored deletion and A's report is sure to come after it.
    ASSERT_TRUE(B->WaitFor(
        [&] { return !Wert("SELECT IFNULL(CLOSE_TIME, '') FROM einsatzabschnitte WHERE ID = 13").empty(); }));

    // A's page was built before the deletion and still has the option 13, so the choice succeeds
    // and the server has to refuse the report.
    Abschnitt(*A, "#s-abschnitt", "13");
    A->Type("#s-rot", "2");
    A->Type("#s-gelb", "3");
    A->Type("#s-gruen", "5");
    A->Click("#manv-schnell button[type=submit]");
    EXPECT_TRUE(A->WaitForText("#manv-schnell-meldung",
                               "Abschnitt 13 gehört nicht zum Einsatz 5 oder ist geschlossen"));
    Shot(*A, "manv-abschnitt-geschlossen");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM ea_schaeden"), "0");

    // every other way into a deleted or closed sector is refused the same way, and writes nothing
    struct TFall {
        const char* Aktion;
        nlohmann::json Daten;
    };
    // The cases use both sectors: 13, deleted through the page, and 14, closed from the start.
    // nlohmann turns a list of pairs that begin with a text into an object, which the lookup of
    // the sector field below relies on.
    const TFall faelle[] = {
        {"/action/manv/savemanvschnellerfassung",
         {{"einsatznummer", "5"}, {"abschnitt", "14"}, {"ressource_RTW", "1"}}},
        {"/action/manv/savemanvpatient",
         {{"einsatznummer", "5"}, {"patid", ""}, {"NAME", "Berg"}, {"ABSCHNITT_ID", "13"}}},
        {"/action/einsatz/savepatient", {{"einsatznummer", "5"}, {"NAME", "Berg"}, {"ABSCHNITT_ID", "14"}}},
        {"/action/einsatz/saveressource",
         {{"einsatznummer", "5"},
          {"abschnitt", "13"},
          {"bezeichnung", "Trage"},
          {"typ", "Material"},
          {"anzahl", "4"}}},
        {"/action/einsatz/saveschaden", {{"einsatznummer", "5"}, {"ea", "14"}, {"beschreibung", "Gas"}}},
    };
    for (const TFall& f : faelle) {
        // Runs in A's logged-in page and returns a promise, whose result arrives here as an array
        // of status and error text. The check for an array has to come before the access by index.
        auto antwort = A->Execute(
            "return vyx.sende(arguments[0], arguments[1]).then((a) => [a.status, vyx.fehlerText(a)]);",
            nlohmann::json::array({f.Aktion, f.Daten}));
        ASSERT_TRUE(antwort.is_array()) << f.Aktion;
        EXPECT_EQ(antwort[0], 403) << f.Aktion;
        // The actions name the sector differently: abschnitt, ea or ABSCHNITT_ID. The last branch
        // takes ABSCHNITT_ID for granted, so a new case must carry one of these three fields.
        const std::string id = f.Daten.contains("abschnitt") ? f.Daten["abschnitt"].get<std::string>()
                               : f.Daten.contains("ea")      ? f.Daten["ea"].get<std::string>()
                                                             : f.Daten["ABSCHNITT_ID"].get<std::string>();
        EXPECT_EQ(antwort[1], "Abschnitt " + id + " gehört nicht zum Einsatz 5 oder ist geschlossen")
            << f.Aktion;
    }
    // Counts cannot be negative, so a sum of 0 proves that all three tables are empty.
    EXPECT_EQ(Wert("SELECT (SELECT COUNT(*) FROM ea_schaeden) + (SELECT COUNT(*) FROM ressourcen_einsatz) + "
                   "(SELECT COUNT(*) FROM patienten)"),
              "0");

    // the page built after the deletion offers the sector no more
    A->Navigate(Base + "/html/manv/manveinsatz?einsatznummer=5");
    ASSERT_TRUE(A->WaitForText("h1.seitentitel", "MANV"));
    for (const char* auswahl : {"#s-abschnitt", "#p-abschnitt"})
        EXPECT_FALSE(angeboten(auswahl, "13")) << auswahl;
    test::ExecScript("DELETE FROM einsatzabschnitte WHERE ID IN (13, 14)");
}
