// The incident screen in headless Chromium as dispatchers use it: units dispatched from the free units,
// their status, crew, position and withdrawal; journal, measures, feedback, tasks and photos; status and
// position of the incident; two sessions on one incident that keep each other's changes, and a second
// session that follows changes live.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/base64.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

std::string Scalar(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Eof() ? std::string("<keine Zeile>") : q.Field(0).AsString();
}

// A report with both kinds of line break and an empty line, as the desktop programs store it.
const char* const kMeldung = "Zeile 1\r\nZeile 2\n\nZeile <4> & \"5\"";

// Counts the page's requests until their answer is read and the code awaiting it has run (a later task).
// A save is followed by a refresh of the page's lists and values, a live message by another one; the
// refresh replaces the inputs of the lists and resets a select set by script.
const char* const kAnfragenZaehlen = R"(
    window.vyxTestAnfragen = 0;
    (function () {
        const holen = window.fetch;
        window.fetch = function () {
            window.vyxTestAnfragen++;
            let offen = true, gelesen = false;
            const fertig = () => { if (offen) { offen = false; window.vyxTestAnfragen--; } };
            const spaeter = () => { setTimeout(fertig, 0); };
            return holen.apply(this, arguments).then((antwort) => {
                for (const name of ["text", "json", "blob", "arrayBuffer", "formData"]) {
                    const lesen = antwort[name].bind(antwort);
                    antwort[name] = () => { gelesen = true; return lesen().finally(spaeter); };
                }
                setTimeout(() => { if (!gelesen) fertig(); }, 0);
                return antwort;
            }, (fehler) => { spaeter(); throw fehler; });
        };
    })();)";

class BrowserEinsatzseite : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        TServerStart start;
        start.Ini = test::DefaultIni("[Logging]\nDebug=1");
        start.Configure = [](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); };
        start.Leaflet = true;
        if (!StartServer(start)) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
            HashPassword("Lage", "Lage#2024") + "', 1, 0, 0), ('Zweiter', '" +
            HashPassword("Zweiter", "Lage#2024") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);");
        if (!StartBrowsers(2)) return;
        First = Browser(0);
        Second = Browser(1);
        for (auto* d : {First, Second})
            d->Cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", kAnfragenZaehlen}});
        LoginThroughForm(*First, "Lage", "Lage#2024");
        LoginThroughForm(*Second, "Zweiter", "Lage#2024");
    }
    void SetUp() override {
        TBrowserSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::TruncateTables({"einsaetze", "einsatzverlauf", "massnahmen", "rueckmeldungen", "aufgaben",
                              "einsatz_fotos", "einsatzmittel", "em_einsaetze", "history",
                              "syslog_einsaetze"});
        test::ExecScript(
            std::string("INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT, STRASSE, "
                        "HAUSNUMMER, MELDUNG, KOORDX, KOORDY, LASTCHANGE, LASTCHANGE_USER) VALUES "
                        "(31, 'Erfasst', 'B 3', 'Musterstadt', 'Hauptstraße', '1', '") +
            kMeldung +
            "', 8.68, 50.11, '2026-01-01 10:00:00', 'Import');"
            "INSERT INTO einsatzmittel (RUFNAME, STATUS, TYP) VALUES ('LF 1', 2, 'LF 20'), "
            "('RTW 1', 1, 'RTW'), ('RTW 2', 6, 'RTW'), ('ELW 1', 2, 'ELW')");
    }
    static void Open(test::TWebDriver& d) {
        d.Navigate(Base + "/html/einsatz/einsatz?einsatznummer=31");
        d.WaitForText("#einsatznummer", "31");
    }
    static void Select(test::TWebDriver& d, const std::string& css, const std::string& value) {
        d.Execute("const s = document.querySelector(arguments[0]); s.value = arguments[1];", {css, value});
    }
    // Until the page's requests are answered and handled: the next input is not replaced by a refresh.
    static bool Ruhig(test::TWebDriver& d) {
        return d.WaitFor([&] { return d.Execute("return window.vyxTestAnfragen === 0;") == true; });
    }
    static bool Contains(test::TWebDriver& d, const std::string& css, const std::string& text) {
        return d.WaitFor([&] {
            auto e = d.Find(css);
            return e && d.TextContent(css).find(text) != std::string::npos;
        });
    }

    static inline test::TWebDriver* First = nullptr;
    static inline test::TWebDriver* Second = nullptr;
};

} // namespace

TEST_F(BrowserEinsatzseite, DispatchStatusCrewPositionAndWithdrawalOfAUnit) {
    auto& d = *First;
    Open(d);
    // the multi-line report is in a textarea with its line breaks, not as "<br>"
    EXPECT_EQ(d.Property(d.Element("#einsatz-meldung"), "value").get<std::string>(),
              "Zeile 1\nZeile 2\n\nZeile <4> & \"5\"");
    // free units: not the one in the status that cannot be dispatched; the search filters by type
    EXPECT_TRUE(d.Find("#em-frei li[data-rufname='RTW 1']").has_value());
    EXPECT_FALSE(d.Find("#em-frei li[data-rufname='RTW 2']").has_value());
    d.Type("#em-suche", "rtw");
    EXPECT_FALSE(d.Displayed("#em-frei li[data-rufname='LF 1']"));
    EXPECT_TRUE(d.Displayed("#em-frei li[data-rufname='RTW 1']"));
    d.Click("#em-frei li[data-rufname='RTW 1'] button");
    ASSERT_TRUE(d.WaitFor([&] { return d.Find("#einsatzmittel tr[data-rufname='RTW 1']").has_value(); }));
    ASSERT_TRUE(Ruhig(d));
    EXPECT_EQ(Scalar("SELECT CONCAT(EINSATZ, '/', EINSATZNUMMER) FROM einsatzmittel WHERE RUFNAME = 'RTW 1'"),
              "31/31");
    EXPECT_FALSE(d.Find("#em-frei li[data-rufname='RTW 1']").has_value());

    const std::string row = "#einsatzmittel tr[data-rufname='RTW 1']";
    d.Click(row + " summary");
    Select(d, row + " form.em-status select", "3");
    d.Click(row + " .em-status-setzen");
    ASSERT_TRUE(d.WaitFor([&] { return d.Find(row + " .em-status-3").has_value(); }));
    ASSERT_TRUE(Ruhig(d));
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsatzmittel WHERE RUFNAME = 'RTW 1'"), "3");
    // a unit's status alerts the incident; the page shows it without a reload
    EXPECT_TRUE(d.WaitForText("#einsatzstatus", "Alarmiert"));
    // the details of the unit stay open after the lists were fetched again
    EXPECT_TRUE(d.Displayed(row + " form.em-bearbeiten input[name=besatzung_ges]"));

    d.Type(row + " input[name=besatzung_ges]", "4");
    d.Type(row + " textarea[name=auftrag]", "Patient versorgen");
    d.Click(row + " .em-speichern");
    ASSERT_TRUE(d.WaitFor([&] {
        return Scalar(
                   "SELECT CONCAT(BESATZUNG_GES, '/', AUFTRAG) FROM einsatzmittel WHERE RUFNAME = 'RTW 1'") ==
               "4/Patient versorgen";
    }));
    ASSERT_TRUE(Ruhig(d));
    EXPECT_TRUE(Contains(d, row, "Patient versorgen"));

    d.Type(row + " form.em-position input[name=koordy]", "50.2");
    d.Type(row + " form.em-position input[name=koordx]", "8.7");
    d.Click(row + " .em-position-setzen");
    ASSERT_TRUE(d.WaitFor([&] {
        return Scalar(
                   "SELECT CONCAT(KOORDY, '/', KOORDX, '/', LASTGEOUSER) FROM einsatzmittel WHERE RUFNAME = "
                   "'RTW 1'") == "50.2/8.7/Lage";
    }));
    ASSERT_TRUE(Ruhig(d));
    Shot(d, "einsatzseite-einsatzmittel");

    d.Type(row + " form.em-entziehen input[name=grund]", "Fehlalarmierung");
    d.Click(row + " .em-entziehen-knopf");
    ASSERT_TRUE(d.WaitFor([&] { return !d.Find(row).has_value(); }));
    EXPECT_TRUE(Contains(d, "#massnahmen", "RTW 1 aus Einsatz entzogen. Grund: Fehlalarmierung"));
    EXPECT_EQ(Scalar("SELECT IFNULL(EINSATZ, 'frei') FROM einsatzmittel WHERE RUFNAME = 'RTW 1'"), "frei");

    // a foreign vehicle is created and dispatched in one step
    d.Click("details.fremdfahrzeug summary");
    d.Type("#ff-rufname", "Florian Nachbar 1");
    d.Type("#ff-typ", "HLF");
    d.Click("#fremdfahrzeug button[type=submit]");
    ASSERT_TRUE(
        d.WaitFor([&] { return d.Find("#einsatzmittel tr[data-rufname='Florian Nachbar 1']").has_value(); }));
    EXPECT_EQ(
        Scalar("SELECT CONCAT(FREMDFAHRZEUG, '/', TYP, '/', EINSATZ) FROM einsatzmittel WHERE RUFNAME = "
               "'Florian Nachbar 1'"),
        "1/HLF/31");
}

TEST_F(BrowserEinsatzseite, JournalMeasuresFeedbackTasksPhotosStatusAndPosition) {
    auto& d = *First;
    Open(d);
    // a backdated journal entry
    d.Type("#eintrag", "Erkundung abgeschlossen");
    d.Execute("document.getElementById('etb-nachtrag').value = '2026-01-01T09:30:15';");
    d.Click("#eintragen");
    ASSERT_TRUE(Contains(d, "#etb", "Erkundung abgeschlossen"));
    // the live journal can show the entry before the page's own save has emptied the form
    ASSERT_TRUE(Ruhig(d));
    EXPECT_EQ(Scalar("SELECT ADD_TIMESTAMP FROM einsatzverlauf WHERE EINSATZNUMMER = 31 AND EINTRAG = "
                     "'Erkundung abgeschlossen'"),
              Scalar("SELECT CAST('2026-01-01 09:30:15' AS DATETIME)"));
    EXPECT_EQ(d.Property(d.Element("#eintrag"), "value").get<std::string>(), "");
    // a backdate in the future is refused beside the form, nothing is written
    d.Type("#eintrag", "zu früh");
    d.Execute("document.getElementById('etb-nachtrag').value = '2099-01-01T09:30';");
    d.Click("#eintragen");
    ASSERT_TRUE(d.WaitFor([&] {
        auto e = d.Find("#etb-eintrag .meldung");
        return e && d.Displayed(*e);
    }));
    EXPECT_FALSE(d.Text("#etb-eintrag .meldung").empty());
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzverlauf WHERE EINTRAG = 'zu früh'"), "0");

    d.Type("#massnahme-eintrag", "Wasserversorgung aufgebaut");
    d.Click("#massnahme-speichern");
    ASSERT_TRUE(Contains(d, "#massnahmen", "Wasserversorgung aufgebaut"));
    EXPECT_EQ(Scalar("SELECT ADD_USER FROM massnahmen WHERE EINTRAG = 'Wasserversorgung aufgebaut'"), "Lage");

    d.Type("#rm-meldender", "Gruppenführer");
    d.Type("#rm-meldeweg", "Funk");
    d.Type("#rm-meldung", "Feuer aus");
    d.Click("#rueckmeldung-speichern");
    ASSERT_TRUE(Contains(d, "#rueckmeldungen", "Feuer aus"));
    EXPECT_EQ(Scalar("SELECT CONCAT(MELDENDER, '/', MELDEWEG) FROM rueckmeldungen WHERE EINSATZNUMMER = 31"),
              "Gruppenführer/Funk");

    d.Type("#aufgabe-text", "Drehleiter nachfordern");
    d.Click("#aufgabe-anlegen");
    ASSERT_TRUE(Contains(d, "#aufgaben", "Drehleiter nachfordern"));
    d.Click("#aufgaben .aufgabe-uebernehmen");
    ASSERT_TRUE(Contains(d, "#aufgaben", "in Bearbeitung bei Lage"));
    d.Click("#aufgaben .aufgabe-erledigen");
    ASSERT_TRUE(Contains(d, "#aufgaben", "erledigt von Lage"));
    EXPECT_EQ(
        Scalar(
            "SELECT CONCAT(FREE_USER, '/', CLOSE_USER, '/', RESULT) FROM aufgaben WHERE EINSATZNUMMER = 31"),
        "Lage/Lage/1");

    // two photos at once; the gallery shows time, user and position and loads the pictures
    auto png = Base64Decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    ASSERT_TRUE(png.has_value());
    const std::string a = TempDirectory() + "/vyx-foto-a.png", b = TempDirectory() + "/vyx-foto-b.png";
    ASSERT_TRUE(WriteFileBytes(a, *png));
    ASSERT_TRUE(WriteFileBytes(b, *png));
    d.SendKeys(d.Element("#foto-dateien"), a + "\n" + b);
    d.Click("#fotos-speichern");
    ASSERT_TRUE(d.WaitFor([&] { return d.FindAll("#fotos figure").size() == 2; }));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatz_fotos WHERE EINSATZNUMMER = 31 AND ADD_USER = 'Lage'"),
              "2");
    EXPECT_TRUE(Contains(d, "#fotos", "Lage"));
    EXPECT_TRUE(Contains(d, "#fotos", "50.11"));
    EXPECT_TRUE(d.WaitFor([&] {
        return d
            .Execute("return Array.from(document.querySelectorAll('#fotos img')).every(i => i.complete && "
                     "i.naturalWidth > 0);")
            .get<bool>();
    }));
    ASSERT_TRUE(Ruhig(d));

    // incident status and position
    Select(d, "#status-wahl", "Disponiert");
    d.Click("#status-speichern");
    ASSERT_TRUE(d.WaitForText("#einsatzstatus", "Disponiert"));
    ASSERT_TRUE(Ruhig(d));
    if (d.Execute("return !!window.L").get<bool>()) {
        // a click on the small map puts its point into the form
        d.Click("#einsatz-karte");
        EXPECT_NE(d.Property(d.Element("#koordy"), "value").get<std::string>(), "50.11");
    }
    d.Type("#koordy", "50.5");
    d.Type("#koordx", "8.25");
    d.Click("#position-speichern");
    ASSERT_TRUE(d.WaitFor([&] {
        return Scalar("SELECT CONCAT(KOORDY, '/', KOORDX, '/', KOORD_SOURCE) FROM einsaetze WHERE "
                      "EINSATZNUMMER = 31") == "50.5/8.25/Manuell in Karte";
    }));
    Shot(d, "einsatzseite");
    for (const char* link : {"#link-abschnitte", "#link-karte", "#link-checklisten", "#link-erinnerungen",
                             "#link-manv", "#link-kommplan"})
        EXPECT_NE(d.Attribute(d.Element(link), "href").value_or("").find("einsatznummer=31"),
                  std::string::npos)
            << link;
    DeleteFileIfExists(a);
    DeleteFileIfExists(b);
}

TEST_F(BrowserEinsatzseite, TwoSessionsKeepEachOthersChangesAndTheReport) {
    auto& a = *First;
    auto& b = *Second;
    Open(a);
    Open(b);
    // the second session changes the house number; its own edit waits
    b.Type("#hausnummer", "14");
    a.Type("#hausnummer", "12");
    a.Click("#speichern");
    ASSERT_TRUE(a.WaitForText("#einsatz-bearbeiten-meldung", "Gespeichert."));
    EXPECT_EQ(
        Scalar("SELECT CONCAT(HAUSNUMMER, '/', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER = 31"),
        "12/Lage");
    // the older page's save of the same field is refused and the page shows the newer value
    b.Click("#speichern");
    ASSERT_TRUE(
        b.WaitForText("#einsatz-bearbeiten-meldung", "Der Einsatz wurde inzwischen von Lage geändert"));
    EXPECT_TRUE(
        b.WaitFor([&] { return b.Property(b.Element("#hausnummer"), "value").get<std::string>() == "12"; }));
    Shot(b, "einsatzseite-geaendert");
    EXPECT_EQ(Scalar("SELECT HAUSNUMMER FROM einsaetze WHERE EINSATZNUMMER = 31"), "12");

    // the other session saves only the keyword: the house number stays
    b.Type("#stichwort", "B 4");
    b.Click("#speichern");
    ASSERT_TRUE(b.WaitFor([&] {
        auto e = b.Find("#einsatz-bearbeiten-meldung");
        return e && b.Displayed(*e) && !b.Text(*e).empty();
    }));
    if (b.Text("#einsatz-bearbeiten-meldung") != "Gespeichert.") {
        // the first page's save reached this page only afterwards: the keyword input stayed
        EXPECT_EQ(b.Property(b.Element("#stichwort"), "value").get<std::string>(), "B 4");
        b.Click("#speichern");
        ASSERT_TRUE(b.WaitForText("#einsatz-bearbeiten-meldung", "Gespeichert."));
    }
    EXPECT_EQ(Scalar("SELECT CONCAT(STICHWORT, '/', HAUSNUMMER, '/', LASTCHANGE_USER) FROM einsaetze WHERE "
                     "EINSATZNUMMER = 31"),
              "B 4/12/Zweiter");
    // the first page follows: keyword shown, its report untouched
    EXPECT_TRUE(
        a.WaitFor([&] { return a.Property(a.Element("#stichwort"), "value").get<std::string>() == "B 4"; }));
    for (int i = 0; i < 3; ++i) {
        a.Type("#ort", "Musterstadt " + std::to_string(i));
        a.Click("#speichern");
        ASSERT_TRUE(a.WaitFor([&] {
            return Scalar("SELECT ORT FROM einsaetze WHERE EINSATZNUMMER = 31") ==
                   "Musterstadt " + std::to_string(i);
        }));
        ASSERT_TRUE(a.WaitForText("#einsatz-bearbeiten-meldung", "Gespeichert."));
    }
    EXPECT_EQ(Scalar("SELECT HEX(MELDUNG) FROM einsaetze WHERE EINSATZNUMMER = 31"),
              Scalar(std::string("SELECT HEX('") + kMeldung + "')"));
    EXPECT_EQ(Scalar("SELECT HAUSNUMMER FROM einsaetze WHERE EINSATZNUMMER = 31"), "12");

    // an edited report is saved with the line breaks the user typed
    a.Execute("const t = document.getElementById('einsatz-meldung'); t.value = 'Neu 1\\nNeu 2';");
    a.Click("#speichern");
    ASSERT_TRUE(a.WaitFor([&] {
        return Scalar("SELECT HEX(MELDUNG) FROM einsaetze WHERE EINSATZNUMMER = 31") ==
               "4E657520310A4E65752032";
    }));
}

TEST_F(BrowserEinsatzseite, ASecondSessionFollowsChangesLive) {
    auto& a = *First;
    auto& b = *Second;
    test::ExecScript("UPDATE einsatzmittel SET EINSATZ = 31, EINSATZNUMMER = 31 WHERE RUFNAME = 'LF 1'");
    const size_t subscribed = LogCount("Channel abonniert: einsatz/31");
    Open(b);
    ASSERT_TRUE(b.WaitFor([&] { return LogCount("Channel abonniert: einsatz/31") > subscribed; }))
        << Server->LogText();
    Open(a);
    const std::string row = "#einsatzmittel tr[data-rufname='LF 1']";
    a.Click(row + " summary");
    Select(a, row + " form.em-status select", "4");
    a.Click(row + " .em-status-setzen");
    // unit status, incident status, then a measure, a task and its take-over, and a field of the incident
    EXPECT_TRUE(b.WaitFor([&] { return b.Find(row + " .em-status-4").has_value(); }));
    EXPECT_TRUE(b.WaitForText("#einsatzstatus", "Alarmiert"));
    a.Type("#massnahme-eintrag", "Riegelstellung");
    a.Click("#massnahme-speichern");
    EXPECT_TRUE(Contains(b, "#massnahmen", "Riegelstellung"));
    a.Type("#aufgabe-text", "Pressesprecher informieren");
    a.Click("#aufgabe-anlegen");
    EXPECT_TRUE(Contains(b, "#aufgaben", "Pressesprecher informieren"));
    // the other session takes the task over: the page of the task's creator follows the task's own
    // notice (no measure line is written for it)
    test::ExecScript("DELETE FROM optionen WHERE NAME = 'AUFGINREP';"
                     "INSERT INTO optionen (NAME, WERT) VALUES ('AUFGINREP', '0')");
    b.Click("#aufgaben .aufgabe-uebernehmen");
    EXPECT_TRUE(Contains(a, "#aufgaben", "in Bearbeitung bei Zweiter"));
    test::ExecScript("DELETE FROM optionen WHERE NAME = 'AUFGINREP'");
    a.Type("#objektname", "Lagerhalle Nord");
    a.Click("#speichern");
    EXPECT_TRUE(b.WaitFor([&] {
        return b.Property(b.Element("#objektname"), "value").get<std::string>() == "Lagerhalle Nord";
    }));
    Shot(b, "einsatzseite-live");

    // the incident list follows a new incident
    const size_t listening = LogCount("Channel abonniert: vyx-telegramme");
    b.Navigate(Base + "/html/einsatz/einsatzliste");
    ASSERT_TRUE(b.WaitFor([&] { return LogCount("Channel abonniert: vyx-telegramme") > listening; }));
    ASSERT_TRUE(b.WaitFor([&] { return b.Find("#einsatzliste tr[data-einsatznummer='31']").has_value(); }));
    a.Navigate(Base + "/html/einsatz/neu");
    a.Type("#stichwort", "TH 1");
    a.Click("#anlegen");
    // the new incident opens at once
    ASSERT_TRUE(a.WaitForPath("/html/einsatz/einsatz"));
    EXPECT_TRUE(a.WaitForText("#einsatznummer", Scalar("SELECT MAX(EINSATZNUMMER) FROM einsaetze")));
    EXPECT_TRUE(Contains(b, "#einsatzliste", "TH 1"));
}

TEST_F(BrowserEinsatzseite, ATaskTakesACommentAndAFunctionAndIsDeletedAfterConfirmation) {
    auto& a = *First;
    auto& b = *Second;
    const size_t subscribed = LogCount("Channel abonniert: einsatz/31");
    Open(b);
    ASSERT_TRUE(b.WaitFor([&] { return LogCount("Channel abonniert: einsatz/31") > subscribed; }))
        << Server->LogText();
    Open(a);
    a.Type("#aufgabe-text", "Wasser holen");
    a.Click("#aufgabe-anlegen");
    ASSERT_TRUE(Contains(a, "#aufgaben", "Wasser holen"));
    ASSERT_TRUE(Ruhig(a));
    const std::string id =
        Scalar("SELECT ID FROM aufgaben WHERE EINSATZNUMMER = 31 AND TEXT = 'Wasser holen'");
    const std::string task = "#aufgaben li[data-id='" + id + "']";
    const auto column = [&](const char* name) {
        return Scalar(std::string("SELECT IFNULL(") + name + ", '<NULL>') FROM aufgaben WHERE ID = " + id);
    };
    // the function field offers the staff functions
    EXPECT_TRUE(a.Find("#aufgabe-funktionen option[value='ELW 2']").has_value());

    // the comment is stored trimmed, shown in the list, and followed by the other session
    a.Click(task + " .aufgabe-details summary");
    a.Type(task + " textarea[name=kommentar]", "  Hydrant Ecke Schulstraße  ");
    a.Click(task + " .aufgabe-kommentar-speichern");
    ASSERT_TRUE(Contains(a, task + " .aufgabe-kommentar", "Kommentar: Hydrant Ecke Schulstraße"));
    EXPECT_EQ(column("WERT"), "Hydrant Ecke Schulstraße");
    EXPECT_TRUE(Contains(b, task + " .aufgabe-kommentar", "Kommentar: Hydrant Ecke Schulstraße"));
    ASSERT_TRUE(Ruhig(a));
    // the refreshed list keeps the task's form open and shows the stored comment in it
    EXPECT_EQ(a.Property(a.Element(task + " .aufgabe-details"), "open"), true);
    EXPECT_EQ(a.Property(a.Element(task + " textarea[name=kommentar]"), "value").get<std::string>(),
              "Hydrant Ecke Schulstraße");

    a.Type(task + " input[name=funktion]", "ELW 2");
    a.Click(task + " .aufgabe-funktion-speichern");
    ASSERT_TRUE(Contains(a, task + " .aufgabe-funktion", "Zuständig: ELW 2"));
    EXPECT_EQ(column("DATEN"), "ELW 2");
    EXPECT_TRUE(Contains(b, task + " .aufgabe-funktion", "Zuständig: ELW 2"));
    ASSERT_TRUE(Ruhig(a));
    EXPECT_EQ(a.Property(a.Element(task + " input[name=funktion]"), "value").get<std::string>(), "ELW 2");
    a.Execute("document.querySelector(arguments[0]).scrollIntoView();", {task});
    Shot(a, "einsatzseite-aufgabe");

    // a comment longer than its column is refused beside its form; the stored one stays
    a.Execute("document.querySelector(arguments[0]).value = 'x'.repeat(1001);",
              {task + " textarea[name=kommentar]"});
    a.Click(task + " .aufgabe-kommentar-speichern");
    const std::string refusal = task + " .aufgabe-kommentar-form .meldung";
    ASSERT_TRUE(a.WaitFor([&] {
        auto e = a.Find(refusal);
        return e && a.Displayed(*e);
    }));
    EXPECT_EQ(a.Text(refusal), "Ungültiger Aufruf: Der Kommentar ist zu lang (maximal 1000 Zeichen)");
    EXPECT_EQ(column("WERT"), "Hydrant Ecke Schulstraße");
    Shot(a, "einsatzseite-aufgaben");
    ASSERT_TRUE(Ruhig(a));

    // an emptied function is stored as NULL and no longer shown
    a.Type(task + " input[name=funktion]", "");
    a.Click(task + " .aufgabe-funktion-speichern");
    ASSERT_TRUE(a.WaitFor([&] { return column("DATEN") == "<NULL>"; }));
    ASSERT_TRUE(Ruhig(a));
    EXPECT_EQ(a.TextContent(task + " .aufgabe-funktion"), "");

    // deleting asks first; cancelled, the task stays
    a.Click(task + " .aufgabe-loeschen-knopf");
    a.WaitForVisible("#bestaetigung-ja");
    EXPECT_EQ(a.Text("#bestaetigung-text"), "Aufgabe „Wasser holen“ löschen?");
    Shot(a, "einsatzseite-aufgabe-loeschen");
    a.Click("#bestaetigung-nein");
    ASSERT_TRUE(a.WaitFor([&] { return !a.Find("dialog.bestaetigung").has_value(); }));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben WHERE ID = " + id), "1");
    a.Click(task + " .aufgabe-loeschen-knopf");
    a.WaitForVisible("#bestaetigung-ja");
    a.Click("#bestaetigung-ja");
    ASSERT_TRUE(a.WaitFor([&] { return !a.Find(task).has_value(); }));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben WHERE ID = " + id), "0");
    EXPECT_TRUE(Contains(a, "#massnahmen", "Gelöscht: Wasser holen"));
    EXPECT_TRUE(b.WaitFor([&] { return !b.Find(task).has_value(); }));
    ASSERT_TRUE(Ruhig(a));

    // a task another program deleted meanwhile: the refusal stands beside the delete button
    a.Type("#aufgabe-text", "Schläuche prüfen");
    a.Click("#aufgabe-anlegen");
    ASSERT_TRUE(Contains(a, "#aufgaben", "Schläuche prüfen"));
    ASSERT_TRUE(Ruhig(a));
    const std::string other =
        "#aufgaben li[data-id='" +
        Scalar("SELECT ID FROM aufgaben WHERE EINSATZNUMMER = 31 AND TEXT = 'Schläuche prüfen'") + "']";
    test::ExecScript("DELETE FROM aufgaben WHERE TEXT = 'Schläuche prüfen'");
    a.Click(other + " .aufgabe-loeschen-knopf");
    a.WaitForVisible("#bestaetigung-ja");
    a.Click("#bestaetigung-ja");
    const std::string gone = other + " .aufgabe-loeschen .meldung";
    ASSERT_TRUE(a.WaitFor([&] {
        auto e = a.Find(gone);
        return e && a.Displayed(*e);
    }));
    EXPECT_EQ(a.Text(gone), "Ungültiger Aufruf: Aufgabe nicht gefunden");
    ASSERT_TRUE(Ruhig(a));

    // the list is refreshed while the question is open: the refusal stands at the top of the page
    a.Type("#aufgabe-text", "Atemschutz sammeln");
    a.Click("#aufgabe-anlegen");
    ASSERT_TRUE(Contains(a, "#aufgaben", "Atemschutz sammeln"));
    ASSERT_TRUE(Ruhig(a));
    a.Click("#aufgaben li.aufgabe .aufgabe-loeschen-knopf");
    a.WaitForVisible("#bestaetigung-ja");
    test::ExecScript("DELETE FROM aufgaben WHERE TEXT = 'Atemschutz sammeln'");
    a.Execute("window.vyxEinsatz.aktualisieren(false);");
    ASSERT_TRUE(a.WaitFor(
        [&] { return a.TextContent("#aufgaben").find("Atemschutz sammeln") == std::string::npos; }));
    a.Click("#bestaetigung-ja");
    ASSERT_TRUE(a.WaitFor([&] { return a.Displayed("#seiten-meldung"); }));
    EXPECT_EQ(a.Text("#seiten-meldung"), "Ungültiger Aufruf: Aufgabe nicht gefunden");
}

// An administrator releases the incident to a department from its page; the releases it has stand on
// the page, and a colleague's open page lists a new one without a reload. A user who may not release
// sees the list but no form.
TEST_F(BrowserEinsatzseite, TheIncidentIsReleasedToADepartmentFromItsPage) {
    test::TruncateTables({"einsatz_freigabe"});
    test::ExecScript("DELETE FROM benutzer WHERE BENUTZERNAME = 'Leitstelle';"
                     "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
                     "('Leitstelle', '" +
                     HashPassword("Leitstelle", "Lage#2024") +
                     "', 1, 4, 0);"
                     "DELETE FROM lf_funktionen WHERE FUNKTION = 'Kreis Nord';"
                     "INSERT INTO lf_funktionen (FUNKTION, userlevel, ABTEILUNG, ALLGEMEIN, HIDE_ON_LOGIN) "
                     "VALUES ('Kreis Nord', 'abteilung', 'Kreis Nord', 0, 1);"
                     "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) VALUES "
                     "(31, 'Musterstadt', 1)");
    auto& colleague = *First;
    const size_t subscribed = LogCount("Channel abonniert: einsatz/31");
    Open(colleague);
    ASSERT_TRUE(colleague.WaitFor([&] { return LogCount("Channel abonniert: einsatz/31") > subscribed; }));
    EXPECT_TRUE(Contains(colleague, "#freigaben", "Musterstadt"));
    EXPECT_FALSE(colleague.Find("#freigabe-neu").has_value());

    test::TWebDriver admin;
    std::string error;
    ASSERT_TRUE(admin.Start(&error)) << error;
    admin.Cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", kAnfragenZaehlen}});
    LoginThroughForm(admin, "Leitstelle", "Lage#2024");
    Open(admin);
    EXPECT_TRUE(admin.Find("#freigabe-rollen option[value='Kreis Nord']").has_value());
    admin.Type("#freigabe-rolle", "Kreis Nord");
    admin.Click("#freigeben");
    ASSERT_TRUE(Contains(admin, "#freigaben", "Kreis Nord"));
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(BENUTZERROLLE ORDER BY BENUTZERROLLE) FROM einsatz_freigabe WHERE "
                     "EINSATZNUMMER = 31"),
              "Kreis Nord,Musterstadt");
    Shot(admin, "einsatz-freigabe");
    ASSERT_TRUE(Contains(colleague, "#freigaben", "Kreis Nord"));
    Shot(colleague, "einsatz-freigabe-kollege");

    // an empty role releases nothing
    admin.Execute("document.getElementById('freigabe-rolle').removeAttribute('required');");
    admin.Type("#freigabe-rolle", " ");
    admin.Click("#freigeben");
    ASSERT_TRUE(Ruhig(admin));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatz_freigabe WHERE EINSATZNUMMER = 31"), "2");
}
