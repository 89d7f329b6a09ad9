// Pages that can only fail say so first, and the small things of the pages: the messages page asks for
// a situation, an incident goes to a situation chosen by name, a position off the globe and an empty
// attachment are refused beside their form, units and journal stand on the incident page's first screen
// at 1280 × 800, and unit statuses have colours of their own without colour options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {
// Both fallback arguments carry the same marker. It equals no count or value that the tests here
// expect, so a query that yields nothing shows up as a plain mismatch.
std::string Wert(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

// One server and one browser serve the whole suite, and the login lives on in the browser between
// tests. Each test therefore deletes the rows it depends on before inserting its own, and the
// incident tests use separate numbers (81, 82, 83), so they don't rely on the order they run in.
class BrowserSeiten : public ::testing::Test {
protected:
    // Nothing is reported from here. Every early return or failed start leaves Driver null, with
    // the reason in StartError where there is one, and SetUp turns that into a skip or a failure
    // for each test.
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Server = std::make_unique<test::TTestServer>();
        Base = test::StartWithPages(*Server, StartError);
        if (Base.empty()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        // The hash is made from the user name and the password together, so the name in the row,
        // both arguments here and what SetUp types must stay the same. ADMINRECHTE is 1 because
        // the settings test expects the menu entry for admins.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ, LAGEADMIN) VALUES "
            "('Lage', '" +
            HashPassword("Lage", "Lage#2024") +
            "', 1, 1, 0, 1);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);");
        test::TWebDriverOptions optionen;
        // The first-screen test measures against this window and checks that its inner width
        // really is 1280, so a change here must be carried over there.
        optionen.Width = 1280;
        optionen.Height = 800;
        Driver = std::make_unique<test::TWebDriver>(optionen);
        // A browser that did not start is dropped, so that a non-null Driver means a usable one.
        if (!Driver->Start(&StartError)) Driver.reset();
    }
    // The browser goes first, while the server it has pages open from still runs. Resetting a null
    // pointer does nothing, so this also holds after an early return in SetUpTestSuite.
    static void TearDownTestSuite() {
        Driver.reset();
        Server.reset();
    }
    void SetUp() override {
        // This check has to precede the assertion: without a browser Driver is null as well, and
        // the test would fail instead of being skipped.
        if (!test::TWebDriver::Available())
            GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
        ASSERT_TRUE(Driver) << StartError;
        Driver->Navigate(Base + "/");
        // The login form only appears when no session exists, so the first test logs in and later
        // ones normally go straight on. The same step logs in again if a session was lost.
        if (Driver->Find("#benutzer")) {
            Driver->Type("#benutzer", "Lage");
            Driver->Type("#passwort", "Lage#2024");
            Driver->Click("#anmeldung button[type=submit]");
            // Waiting for the start page's heading makes sure the login is complete before the
            // test navigates elsewhere.
            ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
        }
    }
    // Runs its body only for a failed test with a live browser. The ADD_FAILURE changes no result,
    // it just attaches the picture's path and the current address. The file name is fixed, so a
    // later failure overwrites the picture of an earlier one.
    void TearDown() override {
        if (!HasFailure() || !Driver) return;
        std::string path = TempDirectory() + "/vyx-browser-seiten.png";
        Driver->SaveScreenshot(path);
        ADD_FAILURE() << "Bildschirmfoto: " << path << "\nAdresse: " << Driver->CurrentUrl();
    }
    // Pictures are optional: with the variable unset or empty nothing is written. The directory
    // has to be given without the file name, which is added here with its ending.
    void Bild(const std::string& name) {
        if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
            Driver->SaveScreenshot(std::string(dir) + "/" + name + ".png");
    }
    // Assigning value by script fires no change event, so this suits forms that read the selection
    // on submit. A value without a matching option leaves the select empty, which is why tests
    // check the option or its text first.
    void Waehle(const std::string& css, const std::string& wert) {
        Driver->Execute("document.querySelector(arguments[0]).value = arguments[1];", {css, wert});
    }
    // Refusals appear some time after the click, so the text is waited for and not read at once.
    bool Meldung(const std::string& css, const std::string& text) { return Driver->WaitForText(css, text); }

    // Static because GoogleTest builds a new fixture object for every test, while server and
    // browser must outlast them all.
    static std::unique_ptr<test::TTestServer> Server;
    static std::unique_ptr<test::TWebDriver> Driver;
    static std::string Base;
    // Filled by the server's start or by the browser's start, whichever failed, and printed by the
    // assertion in SetUp.
    static std::string StartError;
};

std::unique_ptr<test::TTestServer> BrowserSeiten::Server;
std::unique_ptr<test::TWebDriver> BrowserSeiten::Driver;
std::string BrowserSeiten::Base;
std::string BrowserSeiten::StartError;
} // namespace

// Without a chosen situation the messages page asks for one instead of offering a send form that can
// only fail; after the choice it sends, and attachments go to existing messages, never empty ones.
TEST_F(BrowserSeiten, TheMessagesPageAsksForASituationFirst) {
    // Situation 71 is active and 72 is not, so only 71 may be offered. The message has ID 701 but
    // NUMMER 1: the page is addressed by the number, the stored attachment by the ID.
    test::ExecScript(
        "DELETE FROM lf_lagen; DELETE FROM lf_nachrichten; DELETE FROM lf_nachrichten_empf; "
        "DELETE FROM lf_nachrichten_anlagen;"
        "INSERT INTO lf_lagen (ID, NAME, ORT, AKTIV, ALLFUNKTIONS) VALUES (71, 'Hochwasser', "
        "'Flussdorf', 1, 1), (72, 'Alt', 'Irgendwo', 0, 1);"
        "INSERT INTO lf_nachrichten (ID, LAGE, NUMMER, BETREFF, ADD_FUNKTION) VALUES (701, 71, 1, "
        "'Pegel', 'Stab')");
    Driver->Navigate(Base + "/html/lage/nachrichten");
    ASSERT_TRUE(Driver->WaitForText("#waehlen-titel", "Bitte zuerst eine Lage wählen"));
    // Find looks at the page as it is now, so a check for absence only means something after the
    // wait above has shown that the page is there.
    EXPECT_FALSE(Driver->Find("#nachricht-senden").has_value());
    EXPECT_TRUE(Driver->Find("#lage-auswahl-wahl option[value='71']").has_value());
    EXPECT_FALSE(Driver->Find("#lage-auswahl-wahl option[value='72']").has_value());
    Bild("nachrichten-ohne-lage");
    Waehle("#lage-auswahl-wahl", "71");
    // The mark is set before the click. Set afterwards, it could land on the page that the click
    // has already loaded, and WaitForNewPage could not tell the two apart.
    Driver->MarkPage();
    Driver->Click("#lage-auswahl-knopf");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitForText("#lage-name", "Hochwasser"));
    EXPECT_FALSE(Driver->Find("#lage-waehlen").has_value());
    EXPECT_TRUE(Driver->Displayed("#nachricht-senden"));

    const std::string leer = TempDirectory() + "/leer.txt";
    const std::string voll = TempDirectory() + "/pegel.txt";
    ASSERT_TRUE(WriteFileBytes(leer, ""));
    ASSERT_TRUE(WriteFileBytes(voll, "Pegel 7,20 m"));
    // an empty file is refused beside the form of the message, and nothing is stored
    const std::string anhang = ".nachricht[data-nummer='1'] .nachricht-anhang-neu";
    Driver->SendKeys(Driver->Element(anhang + " input[type=file]"), leer);
    Driver->Click(anhang + " button[type=submit]");
    // The plus sign selects the element directly after the form, so this also checks that the
    // message stands beside the form it belongs to.
    EXPECT_TRUE(
        Meldung(anhang + " + .formular-meldung", "Ungültiger Aufruf: Der Anhang \"leer.txt\" ist leer"));
    Bild("nachricht-anhang-leer");
    // Counted only after the refusal is visible. The table was emptied at the start, so 0 means
    // that this attempt stored nothing.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM lf_nachrichten_anlagen"), "0");
    // the server refuses it too, when a script sends it anyway
    auto antwort = Driver->Execute(
        "const d = new FormData(); d.append('nachricht', '701');"
        "d.append('anhang', new Blob([]), 'leer.txt');"
        "return fetch('/action/vyxcommand/savenachrichtanhang', {method: 'POST', body: d, credentials: "
        "'same-origin', headers: {'X-Requested-With': 'XMLHttpRequest'}}).then(async (a) => [a.status, "
        "vyx.fehlerText({status: a.status, text: await a.text()})]);");
    // The direct fetch goes past the page's own check, so the 400 comes from the server. Its text
    // has to match the page's wording exactly, so both places must be changed together.
    EXPECT_EQ(antwort, nlohmann::json::array({400, "Ungültiger Aufruf: Der Anhang \"leer.txt\" ist leer"}));
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM lf_nachrichten_anlagen"), "0");
    // a file with content is added to the existing message
    Driver->MarkPage();
    Driver->SendKeys(Driver->Element(anhang + " input[type=file]"), voll);
    Driver->Click(anhang + " button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    // The form was found by message number 1, the row must hold message ID 701. A query on the
    // whole table is enough, since the empty file left no row behind.
    EXPECT_EQ(Wert("SELECT CONCAT(NACHRICHT, '/', FILENAME) FROM lf_nachrichten_anlagen"), "701/pegel.txt");
    // a new message with an empty attachment is not sent at all
    Driver->Type("#nachricht-betreff", "Mit leerem Anhang");
    Driver->SendKeys(Driver->Element("#nachricht-anhang"), leer);
    Driver->Click("#nachricht-absenden");
    EXPECT_TRUE(Meldung("#nachricht-senden + .formular-meldung",
                        "Ungültiger Aufruf: Der Anhang \"leer.txt\" ist leer"));
    // The one message is the seeded 701. Had the new one been stored without its attachment, the
    // count would be 2.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM lf_nachrichten"), "1");
    DeleteFileIfExists(leer);
    DeleteFileIfExists(voll);
}

// An incident is assigned to a situation chosen by its name.
TEST_F(BrowserSeiten, AnIncidentGoesToASituationChosenByName) {
    // Only incident 81 is removed from einsaetze, while the situations are cleared completely so
    // that the list holds just 73 and 74.
    test::ExecScript(
        "DELETE FROM lf_lagen; DELETE FROM lf_einsaetze; DELETE FROM einsaetze WHERE EINSATZNUMMER = "
        "81;"
        "INSERT INTO lf_lagen (ID, NAME, ORT, AKTIV, ALLFUNKTIONS) VALUES (73, 'Sturm', 'Kreis', 1, "
        "1), (74, 'Vorbei', 'Kreis', 0, 1);"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (81, 'Erfasst', 'TH 1')");
    Driver->Navigate(Base + "/html/lage/lagen");
    // The entry is built from name, place and ID: 'Sturm', 'Kreis' and 73 give "Sturm (Kreis, Nr.
    // 73)". The number keeps situations of the same name apart.
    ASSERT_TRUE(Driver->WaitForText("#zuordnen-lage", "Sturm (Kreis, Nr. 73)"));
    // The DOM gives tag names of HTML elements in capitals. A SELECT here means the situation is
    // picked from a list and not typed as a number.
    EXPECT_EQ(Driver->Property(Driver->Element("#zuordnen-lage"), "tagName"), "SELECT");
    // Situation 74 has AKTIV 0 and must not be offered as a target.
    EXPECT_FALSE(Driver->Find("#zuordnen-lage option[value='74']").has_value());
    Waehle("#zuordnen-lage", "73");
    Driver->Type("#zuordnen-einsatz", "81");
    Driver->MarkPage();
    Driver->Click("#einsatz-zuordnen button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    // LFID holds the ID of the situation, not its name, so choosing "Sturm" for incident 81 must
    // give 73/81.
    EXPECT_EQ(Wert("SELECT CONCAT(LFID, '/', EINSATZNUMMER) FROM lf_einsaetze"), "73/81");
    Bild("lage-zuordnen");
}

// The incident page at 1280 × 800: units and journal on the first screen, each unit status in a colour
// of its own, and a position off the globe refused beside the form.
TEST_F(BrowserSeiten, TheIncidentPageAtItsFirstScreen) {
    // Deleting every option named STATUS…FARBE leaves only the built-in colours to be measured.
    // The six units have the statuses 3, 4, 7 and 8 on the incident and 1 and 2 without one, which
    // are the six looked up below.
    test::ExecScript(
        "DELETE FROM einsaetze WHERE EINSATZNUMMER = 82; DELETE FROM einsatzmittel;"
        "DELETE FROM optionen WHERE NAME LIKE 'STATUS%FARBE';"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT, KOORDX, KOORDY) VALUES (82, "
        "'Alarmiert', 'B 3', 'Musterstadt', 8.68, 50.11);"
        "INSERT INTO einsatzmittel (RUFNAME, STATUS, TYP, EINSATZ, EINSATZNUMMER) VALUES "
        "('LF 1', 3, 'LF', 82, 82), ('LF 2', 4, 'LF', 82, 82), ('RTW 1', 7, 'RTW', 82, 82), "
        "('RTW 2', 8, 'RTW', 82, 82), ('ELW 1', 1, 'ELW', NULL, NULL), ('ELW 2', 2, 'ELW', NULL, "
        "NULL)");
    Driver->Navigate(Base + "/html/einsatz/einsatz?einsatznummer=82");
    ASSERT_TRUE(Driver->WaitForText("#einsatznummer", "82"));
    // Guards the measurements that follow: with another inner width the layout could wrap
    // differently and the result would say nothing about 1280 pixels.
    EXPECT_EQ(Driver->Execute("return window.innerWidth;"), 1280);
    // An element counts as visible when its top and bottom both lie inside the window without
    // scrolling. querySelector takes the first match, so of the units only the first table row has
    // to fit.
    for (const char* teil : {"#em-titel", "#einsatzmittel tbody tr", "#etb-titel", "#eintrag"})
        EXPECT_EQ(Driver->Execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                  "return r.bottom <= window.innerHeight && r.top >= 0;",
                                  {teil}),
                  true)
            << teil;
    Bild("einsatz-erster-blick");
    // A set keeps equal colours once, so six statuses give six entries only if no two share a
    // colour. Computed colours come in one notation, so the same colour written in two ways still
    // counts as one.
    std::set<std::string> farben;
    for (const char* status : {"1", "2", "3", "4", "7", "8"})
        farben.insert(
            Driver
                ->Execute("return getComputedStyle(document.querySelector('.status-feld.em-status-' + "
                          "arguments[0])).backgroundColor;",
                          {status})
                .get<std::string>());
    EXPECT_EQ(farben.size(), 6u);

    // The values are text because they are typed into the form, which lets one case use a decimal
    // comma.
    struct TFall {
        const char* Breite;
        const char* Laenge;
        const char* Text;
    };
    // Each case breaks one limit and keeps the other value valid: 91 is above 90, "-90,5" is below
    // -90 once its comma is read as a decimal point, and 180.01 is just above 180.
    for (const TFall& f :
         {TFall{"91", "8.7", "Ungültiger Aufruf: Die Breite (Latitude) muss zwischen -90 und 90 liegen"},
          TFall{"-90,5", "8.7", "Ungültiger Aufruf: Die Breite (Latitude) muss zwischen -90 und 90 liegen"},
          TFall{"50.1", "180.01",
                "Ungültiger Aufruf: Die Länge (Longitude) muss zwischen -180 und 180 liegen"}}) {
        // KOORDY is the latitude and KOORDX the longitude; swapping them would make 91 a valid
        // longitude and the first case would no longer be refused.
        Driver->Type("#koordy", f.Breite);
        Driver->Type("#koordx", f.Laenge);
        Driver->Click("#position-speichern");
        EXPECT_TRUE(Meldung("#position-setzen .meldung", f.Text)) << f.Breite << " " << f.Laenge;
    }
    Bild("einsatz-position-abgelehnt");
    // Still the seeded position, latitude first, so none of the three refused attempts reached the
    // row.
    EXPECT_EQ(Wert("SELECT CONCAT(KOORDY, ' ', KOORDX) FROM einsaetze WHERE EINSATZNUMMER = 82"),
              "50.11 8.68");
    // a unit's position and a sector's position are held to the same range
    auto antwort = Driver->Execute(
        "return Promise.all([vyx.sende('/action/einsatzmittel/setempos', {rufname: 'LF 1', koordx: '8', "
        "koordy: "
        "'95'}), vyx.sende('/action/einsatz/setabschnittpos', {einsatznummer: '82', id: '1', koordx: '-181', "
        "koordy: '50'})]).then((l) => l.map((a) => vyx.fehlerText(a)));");
    // The first request has only its latitude out of range (95), the second only its longitude
    // (-181). Promise.all keeps the order of the requests whichever answer arrives first, so the
    // array can be compared as a whole.
    EXPECT_EQ(antwort, nlohmann::json::array(
                           {"Ungültiger Aufruf: Die Breite (Latitude) muss zwischen -90 und 90 liegen",
                            "Ungültiger Aufruf: Die Länge (Longitude) muss zwischen -180 und 180 liegen"}));
}

// Checklist templates are offered by their name (a template without one by its number and first item),
// and the chosen one gives the new checklist its items.
TEST_F(BrowserSeiten, ChecklistTemplatesAreOfferedByName) {
    // Items belong to a template through CHECKLISTEN_ID: template 5 has two items and a name,
    // template 6 has one item and no row in checklisten_vorlagen.
    test::ExecScript(
        "DELETE FROM checklisten; DELETE FROM checklisten_inhalt; DELETE FROM checklisten_eintraege; "
        "DELETE FROM checklisten_vorlagen; DELETE FROM einsaetze WHERE EINSATZNUMMER = 83;"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (83, 'Alarmiert');"
        "INSERT INTO checklisten_eintraege (CHECKLISTEN_ID, TEXT, TYP, NUMMER) VALUES "
        "(5, 'Menschenrettung', '1', 1), (5, 'Brandbekämpfung', '1', 2), (6, 'Deich sichten', '1', 1);"
        "INSERT INTO checklisten_vorlagen (ID, BEZEICHNUNG) VALUES (5, 'Brand im Gebäude')");
    Driver->Navigate(Base + "/html/einsatz/checklisten?einsatznummer=83");
    ASSERT_TRUE(Driver->WaitForText("#cl-vorlage", "Brand im Gebäude"));
    EXPECT_EQ(Driver->Text("#cl-vorlage option[value='5']"), "Brand im Gebäude (2 Punkte)");
    // Without a name the label falls back to the number and the first item. The count also takes
    // the singular here, "1 Punkt" against "2 Punkte" above.
    EXPECT_EQ(Driver->Text("#cl-vorlage option[value='6']"), "Vorlage 6 – Deich sichten … (1 Punkt)");
    Waehle("#cl-vorlage", "5");
    Driver->Type("#cl-name", "Brand Halle");
    Driver->MarkPage();
    Driver->Click("#checkliste-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    // The join finds the new checklist by incident and typed name. Two items mean that those of
    // template 5 were copied; template 6 would have given one.
    EXPECT_EQ(
        Wert("SELECT COUNT(*) FROM checklisten_inhalt i JOIN checklisten c ON c.ID = i.CHECKLISTEN_ID WHERE "
             "c.EINSATZNUMMER = 83 AND c.BEZEICHNUNG = 'Brand Halle'"),
        "2");
    Bild("checklisten-vorlagen");
}

// The settings of the own user level: listed, added, changed and deleted from their page in the menu.
TEST_F(BrowserSeiten, TheSettingsOfTheUserLevelAreKeptOnTheirPage) {
    // The seeded row belongs to the level 'abteilung' while the logged-in user has 'default', so
    // it must stay hidden and survive everything done below.
    test::ExecScript(
        "DELETE FROM vyxweb_userlevel_settings;"
        "INSERT INTO vyxweb_userlevel_settings (USERLEVEL, MODUL, SETTING_KEY, SETTING_VALUE) VALUES "
        "('abteilung', 'karte', 'zoom', '9')");
    // the menu offers the page to a user with admin rights
    Driver->Navigate(Base + "/");
    EXPECT_TRUE(Driver->Find(".menue a[href='/html/verwaltung/einstellungen']").has_value());
    Driver->Navigate(Base + "/html/verwaltung/einstellungen");
    ASSERT_TRUE(Driver->WaitForText("#einstellungen-stufe", "default"));
    // another level's settings are not shown
    EXPECT_FALSE(Driver->Find("#einstellungen tr[data-modul='karte']").has_value());
    Driver->Type("#einstellung-modul", "einsatzliste");
    Driver->Type("#einstellung-key", "spalten");
    Driver->Type("#einstellung-wert", "nummer,ort");
    Driver->MarkPage();
    Driver->Click("#einstellung-speichern");
    ASSERT_TRUE(Driver->WaitForNewPage());
    // The trailing space is part of the selector: whatever is appended is looked up inside this
    // row and not on the row itself.
    const std::string zeile = "#einstellungen tr[data-modul='einsatzliste'][data-key='spalten'] ";
    Driver->WaitForVisible(zeile + ".einstellung-aendern");
    EXPECT_EQ(Driver->Property(Driver->Element(zeile + "input[name=value]"), "value"), "nummer,ort");
    Driver->Type(zeile + "input[name=value]", "nummer");
    Driver->MarkPage();
    Driver->Click(zeile + ".einstellung-aendern button");
    ASSERT_TRUE(Driver->WaitForNewPage());
    // The test never enters a level, so 'default' must have come from the user. "nummer" in place
    // of "nummer,ort" shows that the change replaced the first value.
    EXPECT_EQ(
        Wert("SELECT CONCAT(USERLEVEL, '/', SETTING_VALUE) FROM vyxweb_userlevel_settings WHERE MODUL = "
             "'einsatzliste'"),
        "default/nummer");
    // a key that is none is refused beside the form and nothing is stored
    Driver->Type("#einstellung-modul", "karte");
    // The space makes the key invalid, while module and value are acceptable, so the refusal can
    // only be about the key.
    Driver->Type("#einstellung-key", "mit leerzeichen");
    Driver->Type("#einstellung-wert", "1");
    Driver->Click("#einstellung-speichern");
    Driver->WaitForVisible("#einstellung-neu + .formular-meldung");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM vyxweb_userlevel_settings WHERE SETTING_KEY = 'mit leerzeichen'"),
              "0");
    Bild("einstellungen");
    Driver->Click(zeile + ".einstellung-loeschen button");
    // The delete button only opens the confirmation on the same page. The page is marked now
    // because the new one loads after the click on yes.
    Driver->MarkPage();
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    ASSERT_TRUE(Driver->WaitForNewPage());
    // The row left over is the one of 'abteilung': the deletion took only the user's own setting,
    // and the refused key added none.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM vyxweb_userlevel_settings"), "1");
}
