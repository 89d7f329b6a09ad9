// The severe-weather triage desk and the helper registration desk in headless Chromium: the triage form
// shows the report and keeps the stored triage, a refusal stands beside its form; a helper's begin time
// takes "jetzt", and a person already registered or assigned is named before a second row is written.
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
// The marker stands in for both fallback cases, so a missing value fails a comparison and, in the
// polling conditions below, simply counts as not there yet.
std::string Wert(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

// Server, browser and login are set up once and shared. Each test resets the tables it reads and
// opens its own page, so neither needs what the other left behind.
class BrowserSichtungHelfer : public ::testing::Test {
protected:
    // Prepares everything up to the finished login. Failures are only recorded: a null Driver
    // stands for a server or browser that did not start, a filled StartError with a live Driver
    // for a failed login.
    static void SetUpTestSuite() {
        if (!test::TWebDriver::Available()) return;
        Server = std::make_unique<test::TTestServer>();
        Base = test::StartWithPages(*Server, StartError);
        if (Base.empty()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "helfer", "helfer_registrierung"});
        // ADMINRECHTE is 0, so both desks are exercised by a user without admin rights. The hash
        // depends on name and password, which must match what is typed into the login form below.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Leiter', '" +
            HashPassword("Leiter", "Lage#2024") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) "
            "VALUES ('ELW 1', '', NULL, 1, '0');");
        Driver = std::make_unique<test::TWebDriver>();
        if (!Driver->Start(&StartError)) {
            Driver.reset();
            // The return is needed, since the login that follows uses Driver.
            return;
        }
        Driver->Navigate(Base + "/");
        Driver->Type("#benutzer", "Leiter");
        Driver->Type("#passwort", "Lage#2024");
        Driver->Click("#anmeldung button[type=submit]");
        if (!Driver->WaitForText("h1.seitentitel", "Übersicht")) StartError = "Anmeldung fehlgeschlagen";
    }
    static void TearDownTestSuite() {
        Driver.reset();
        Server.reset();
    }
    // The skip comes first because a missing browser also leaves Driver null. The second assertion
    // catches the failed login, where the browser runs but the pages would not be reachable.
    void SetUp() override {
        if (!test::TWebDriver::Available())
            GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
        ASSERT_TRUE(Driver) << StartError;
        ASSERT_TRUE(StartError.empty()) << StartError;
    }
    static void Bild(const std::string& name) {
        if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
            Driver->SaveScreenshot(std::string(dir) + "/" + name + ".png");
    }
    // Reads the live checked property, which follows the current state of the box. The comparison
    // is with a JSON true, so any other kind of value counts as not ticked.
    bool Angekreuzt(const std::string& css) {
        return Driver->Property(Driver->Element(css), "checked") == true;
    }

    static std::unique_ptr<test::TTestServer> Server;
    static std::unique_ptr<test::TWebDriver> Driver;
    static std::string Base;
    static std::string StartError;
};
std::unique_ptr<test::TTestServer> BrowserSichtungHelfer::Server;
std::unique_ptr<test::TWebDriver> BrowserSichtungHelfer::Driver;
std::string BrowserSichtungHelfer::Base;
std::string BrowserSichtungHelfer::StartError;
} // namespace

TEST_F(BrowserSichtungHelfer, TriageShowsTheReportAndKeepsTheStoredTriage) {
    // UWPRIO 2 is the level shown as "Mittel". UWTECHNIK holds the equipment as one
    // comma-separated text, which the form has to spread over its check boxes.
    test::ExecScript(
        "DELETE FROM einsaetze; INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT, MELDUNG, "
        "UWPRIO, UWDAUER, UWTECHNIK, UWKOMMENTAR) VALUES (7, 'Unwetter', 'TH Wasser', 'Au', 'Keller "
        "steht unter Wasser', 2, '2 Stunden', 'Pumpe, Sandsäcke', 'Zufahrt über Hof')");
    Driver->Navigate(Base + "/html/unwetter/unwettereinsaetze");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Unwettereinsätze"));
    // Ends with a space so that each appended selector is searched inside the card of incident 7.
    const std::string karte = "section[data-einsatz='7'] ";
    EXPECT_EQ(Driver->Text(karte + ".meldungstext"), "Keller steht unter Wasser");
    EXPECT_EQ(Driver->Text(karte + ".prio"), "Mittel");
    // nothing pre-dispatched: a dash, not an empty label
    EXPECT_EQ(Driver->Text(karte + ".sichtung-stand"),
              "Priorität: Mittel · Dauer: 2 Stunden · vordisponiert: –");
    // The select carries the stored number, while the card shows its label. A form that started
    // empty would overwrite the stored triage at the next save.
    EXPECT_EQ(Driver->Property(Driver->Element(karte + "select[name=UWPRIO]"), "value"), "2");
    EXPECT_EQ(Driver->Property(Driver->Element(karte + "input[name=UWDAUER]"), "value"), "2 Stunden");
    EXPECT_EQ(Driver->Property(Driver->Element(karte + "textarea[name=UWKOMMENTAR]"), "value"),
              "Zufahrt über Hof");
    // "Pumpe, Sandsäcke" must tick exactly these two of the three boxes looked at; the saw is not
    // in the text and stays clear.
    EXPECT_TRUE(Angekreuzt(karte + "input[name=TAG_PUMPE]"));
    EXPECT_TRUE(Angekreuzt(karte + "input[name=TAG_SAND]"));
    EXPECT_FALSE(Angekreuzt(karte + "input[name=TAG_SAEGE]"));
    // each box stands beside its label, on one line with it
    EXPECT_EQ(
        Driver->Execute("const b = document.querySelector(arguments[0]);"
                        "const r = b.getBoundingClientRect(), l = b.closest('label').getBoundingClientRect();"
                        "return r.width < 40 && l.height < 2.5 * r.height;",
                        nlohmann::json::array({karte + "input[name=TAG_PUMPE]"})),
        true);
    // the address without gaps; each field under its label, as wide as the form
    EXPECT_EQ(Driver->Text(karte + "h2"), "7 TH Wasser – Au");
    // The label is found through its for attribute, so it has to be tied to the text area and not
    // just stand near it. Its bottom edge may not lie below the field's top edge, and both fields
    // must have the same width.
    EXPECT_EQ(Driver->Execute(
                  "const f = document.querySelector(arguments[0] + 'form');"
                  "const t = f.querySelector('textarea[name=UWKOMMENTAR]');"
                  "const l = f.querySelector('label[for=\"' + t.id + '\"]');"
                  "return [l.textContent, l.getBoundingClientRect().bottom <= t.getBoundingClientRect().top,"
                  " t.getBoundingClientRect().width === f.querySelector('input[name=UWDAUER]')"
                  ".getBoundingClientRect().width];",
                  nlohmann::json::array({karte})),
              nlohmann::json::array({"Kommentar", true, true}));
    Bild("unwetter-sichtung");

    // a new comment only: the stored equipment and priority stay
    Driver->Type(karte + "textarea[name=UWKOMMENTAR]", "Zufahrt über Hof, Hund im Haus");
    Driver->MarkPage();
    Driver->Click(karte + "button[type=submit]");
    ASSERT_TRUE(Driver->WaitForNewPage());
    ASSERT_TRUE(Driver->WaitFor(
        [&] { return Wert("SELECT UWKOMMENTAR FROM einsaetze") == "Zufahrt über Hof, Hund im Haus"; }));
    // CONCAT_WS leaves out NULL values, so a field lost in saving would shorten the text and fail
    // the comparison. The status is included because saving a triage must not move the incident
    // on.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', UWPRIO, UWDAUER, UWTECHNIK, STATUS) FROM einsaetze"),
              "2|2 Stunden|Pumpe, Sandsäcke|Unwetter");

    // opened meanwhile by someone else: the refusal stands beside the form
    ASSERT_TRUE(Driver->WaitForText(karte + ".prio", "Mittel"));
    // Changed in the database behind the open page, which still shows the form for status
    // Unwetter. Only the check at saving can notice it.
    test::ExecScript("UPDATE einsaetze SET STATUS = 'Erfasst'");
    Driver->Click(karte + "button[type=submit]");
    // The message's id contains the incident number, so with several cards the refusal lands at
    // the right one.
    EXPECT_TRUE(
        Driver->WaitForText("#sichtung-7-meldung",
                            "Einsatz ist nicht im Status Unwetter und kann daher nicht gesichtet werden."));
    Bild("unwetter-abgelehnt");
}

TEST_F(BrowserSichtungHelfer, RegistrationNamesAPersonAlreadyRegisteredOrAssigned) {
    // Each kind of match has its own person: Anna Maier is only in the registrations, Peter Schulz
    // only among the helpers of incident 8.
    test::ExecScript(
        "DELETE FROM einsaetze; DELETE FROM helfer; DELETE FROM helfer_registrierung;"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (8, 'Alarmiert');"
        "INSERT INTO helfer (EINSATZNUMMER, NAME, VORNAME) VALUES (8, 'Schulz', 'Peter');"
        "INSERT INTO helfer_registrierung (NAME, VORNAME, ORGANISATION) VALUES ('Maier', 'Anna', 'DRK')");
    Driver->Navigate(Base + "/html/helferregistrierung/helferregistrierung");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Helferregistrierung"));

    // Typed in lower case against the stored "Maier", so the match must ignore case. The question
    // repeats the name as typed, hence "Anna maier".
    Driver->Type("#r-name", "maier");
    Driver->Type("#r-vorname", "Anna");
    Driver->Click("#r-beginn-jetzt");
    // A date of 10 characters, a separator and a time of 5 make 16; an untouched field would give
    // 0.
    EXPECT_EQ(Driver->Property(Driver->Element("#r-beginn"), "value").get<std::string>().size(), 16u);
    Driver->Click("#helfer-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#bestaetigung-text", "Anna maier ist bereits registriert (DRK)"));
    Bild("helfer-doppelt");
    Driver->Click("#bestaetigung-nein");
    // Declining writes nothing: the one row is the seeded registration. The form keeps its
    // entries, so the next click sends them again without typing.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM helfer_registrierung"), "1");

    Driver->Click("#helfer-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForVisible("#bestaetigung-ja").Id.size());
    Driver->Click("#bestaetigung-ja");
    ASSERT_TRUE(Driver->WaitFor([&] { return Wert("SELECT COUNT(*) FROM helfer_registrierung") == "2"; }));
    // The seeded row has no begin time, so the single hit is the new one, and the time set by the
    // button has been stored.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM helfer_registrierung WHERE BEGINN_ZEIT IS NOT NULL"), "1");

    // assigned to an open incident
    ASSERT_TRUE(Driver->WaitFor([&] { return Driver->FindAll("#helferliste tbody tr").size() == 2; }));
    // This name is not registered, so the question can only come from the assignment to incident
    // 8.
    Driver->Type("#r-name", "Schulz");
    Driver->Type("#r-vorname", "Peter");
    Driver->Click("#helfer-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#bestaetigung-text", "Peter Schulz ist dem Einsatz 8 zugeordnet"));
    // Declined on purpose, so that the count stays at 2 for the last check.
    Driver->Click("#bestaetigung-nein");

    // a birth date that is none: the server's refusal beside the form, nothing written
    Driver->Type("#r-name", "Neu");
    Driver->Type("#r-vorname", "Nina");
    // Nina Neu matches no stored person, so no question comes in between and the entry goes
    // straight to the date check.
    Driver->Type("#r-geb", "abc");
    Driver->Click("#helfer-neu button[type=submit]");
    EXPECT_TRUE(Driver->WaitForText("#helfer-neu-meldung", "kein gültiges Datum"));
    // The two rows are the seeded Anna Maier and her confirmed second entry; neither Schulz nor
    // Neu was added.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM helfer_registrierung"), "2");
}
