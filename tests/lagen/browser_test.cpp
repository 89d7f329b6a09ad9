// Two users of different functions exchange a message with an attachment in headless Chromium and see
// each other's reading state; a situation administrator edits a situation and takes an incident out of it;
// tags are added to a message and removed from it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/sessions.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "support/browsersuite.h"
#include "support/einsatzenv.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::TEinsatzEnv;

namespace {

// Drives one browser that plays both users in turn: each login drops the cookies of the one
// before. Kurt has the function B1 and Lena B2. Every test gets a new situation and finds its rows
// by that ID, because the name "Deichbruch" repeats from test to test. Actions go through the
// pages, and results are checked both on the page and in the database.
class LagenBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running. TearDown still follows and then
        // resets a Driver that was never created, which does nothing.
        if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
        Env = &TEinsatzEnv::Get();
        // The users are deleted and created anew, so changes of an earlier test, such as LAGEADMIN
        // = 1 for Kurt, do not carry over. The functions are shared, and INSERT IGNORE leaves
        // existing ones as they are.
        test::ExecScript(
            "DELETE FROM benutzer WHERE BENUTZERNAME IN ('Kurt', 'Lena');"
            "DELETE FROM lf_benutzer_funktionen WHERE BENUTZER IN ('Kurt', 'Lena');"
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Kurt', '" +
            HashPassword("Kurt", "geheim") + "', 1, 0, 0), ('Lena', '" + HashPassword("Lena", "geheim") +
            "', 1, 0, 0);"
            "INSERT IGNORE INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('B1', "
            "'default', 0), ('B2', 'default', 0);"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('B1', 'Kurt'), ('B2', "
            "'Lena');"
            "INSERT INTO lf_lagen (NAME, ORT) VALUES ('Deichbruch', 'Elbufer')");
        // The row inserted last has the highest ID; this holds as long as nobody else adds
        // situations at the same time.
        Lage = TEinsatzEnv::Scalar("SELECT MAX(ID) FROM lf_lagen");
        Driver = std::make_unique<test::TWebDriver>();
        std::string error;
        ASSERT_TRUE(Driver->Start(&error)) << error;
    }
    void TearDown() override { Driver.reset(); }

    void Open(const std::string& path) { Driver->Navigate(Env->Base() + path); }
    void Shot(const std::string& name) { test::SaveShot(*Driver, name); }

    // Logs in through the login page in the function and opens the list of situations.
    void LoginToList(const std::string& user, const std::string& funktion) {
        // Ends the session of the previous user in this browser; without it the login page could
        // not be relied on to appear.
        Driver->DeleteAllCookies();
        Open("/");
        Driver->Type("#benutzer", user);
        Driver->Type("#passwort", "geheim");
        Driver->Click("#anmeldung button[type=submit]");
        Driver->WaitForVisible("#funktion");
        // The choice is set by script, with the value passed as an argument and not pasted into
        // the code, so it needs no quoting.
        Driver->Execute("document.getElementById('funktion').value = arguments[0];",
                        nlohmann::json::array({funktion}));
        Driver->Click("#funktionswahl button[type=submit]");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"))
            << Driver->CurrentUrl() << " " << Driver->TextContent("#meldung");
        Driver->Click("#zu-lagen");
        ASSERT_TRUE(Driver->WaitForPath("/html/lage/lagen"));
    }
    // Logs in and selects the situation.
    void LoginAndSelect(const std::string& user, const std::string& funktion) {
        // An ASSERT in a helper leaves only that helper; this wrapper stops here too when the
        // login has failed.
        ASSERT_NO_FATAL_FAILURE(LoginToList(user, funktion));
        Driver->Click("tr[data-lage=\"" + Lage + "\"] .lage-auswaehlen");
        ASSERT_TRUE(Driver->WaitForPath("/html/lage/nachrichten")) << Driver->CurrentUrl();
        ASSERT_TRUE(Driver->WaitForText("#lage-name", "Deichbruch"));
    }
    // The shown status of the recipient row of the message with that number.
    std::string Status(const std::string& nummer, const std::string& empfaenger) {
        return Driver->TextContent("li.nachricht[data-nummer=\"" + nummer + "\"] li[data-empfaenger=\"" +
                                   empfaenger + "\"] .empfaenger-status");
    }
    // Returns right after the click, without waiting for the message to be stored. The caller has
    // to wait until the new message shows its status before going on.
    void Send(const std::string& betreff, const std::string& an, const std::string& file = "") {
        Driver->Type("#nachricht-betreff", betreff);
        // the recipient is chosen from the situation's functions
        ASSERT_TRUE(Driver->Find("#nachricht-empfaenger option[value=\"" + an + "\"]").has_value());
        // Sets the state of every option and not just the wanted one, so recipients selected
        // before are cleared.
        Driver->Execute(
            "for (const o of document.getElementById('nachricht-empfaenger').options) o.selected = "
            "o.value === arguments[0];",
            nlohmann::json::array({an}));
        Driver->Type("#nachricht-inhalt", "Bitte bestätigen");
        // A file input cannot be filled by setting its value; sending the path as keys chooses the
        // file.
        if (!file.empty()) Driver->SendKeys(Driver->Element("#nachricht-anhang"), file);
        Driver->Click("#nachricht-absenden");
    }
    // Only clicks; callers wait with Status until "Gelesen" appears.
    void Read(const std::string& nummer) {
        Driver->Click("li.nachricht[data-nummer=\"" + nummer + "\"] .nachricht-gelesen");
    }

    TEinsatzEnv* Env = nullptr;
    std::unique_ptr<test::TWebDriver> Driver;
    std::string Lage;
};

} // namespace

TEST_F(LagenBrowser, TwoFunctionsExchangeAMessageWithAttachmentAndSeeTheReadingState) {
    test::TTempDir files("lagenbrowser");
    files.Write("Pegelstand.txt", "Pegel 7,40 m");

    LoginAndSelect("Kurt", "B1");
    Send("Lage: Pegel", "B2", files.File("Pegelstand.txt"));
    // Message numbers count within a situation, and this one is new, so the first message is 1 and
    // the answer below is 2.
    ASSERT_TRUE(Driver->WaitFor([&] { return Status("1", "B2") == "Ungelesen"; })) << Driver->DriverLog();
    // the attachment is listed once its upload is stored (after the message itself)
    EXPECT_TRUE(Driver->WaitForText("li.nachricht[data-nummer=\"1\"] a.anlage", "Pegelstand.txt"))
        << Driver->TextContent("li.nachricht[data-nummer=\"1\"]");

    // The other function reads it, opens the file and answers.
    LoginAndSelect("Lena", "B2");
    EXPECT_EQ(Driver->TextContent("li.nachricht[data-nummer=\"1\"] .nachricht-von"), "B1");
    // The link is read now and opened only after the answer is sent, because opening it leaves the
    // page with the messages.
    auto link = Driver->Attribute(Driver->Element("li.nachricht[data-nummer=\"1\"] a.anlage"), "href");
    ASSERT_TRUE(link);
    Read("1");
    ASSERT_TRUE(Driver->WaitFor([&] { return Status("1", "B2") == "Gelesen"; }));
    Send("Lage: Verstanden", "B1");
    ASSERT_TRUE(Driver->WaitFor([&] { return Status("2", "B1") == "Ungelesen"; }));
    Open(*link);
    EXPECT_TRUE(Driver->WaitFor(
        [&] { return Driver->TextContent("body").find("Pegel 7,40 m") != std::string::npos; }));

    // The sender sees the reading state and reads the answer; the other side sees that in turn.
    LoginAndSelect("Kurt", "B1");
    // No waiting is needed here: the state was stored before this login, so the freshly loaded
    // page has to show it at once.
    EXPECT_EQ(Status("1", "B2"), "Gelesen");
    Read("2");
    ASSERT_TRUE(Driver->WaitFor([&] { return Status("2", "B1") == "Gelesen"; }));
    LoginAndSelect("Lena", "B2");
    EXPECT_EQ(Status("2", "B1"), "Gelesen");
    // Ordered by ID, the recipient of the first message comes first: B2 read by Lena, then B1 read
    // by Kurt. This also shows that the user is recorded and not just the function.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(EMPFAENGER, '=', GELESEN_USER) ORDER BY ID) FROM "
                            "lf_nachrichten_empf WHERE LAGE = " +
                            Lage),
        "B2=Lena,B1=Kurt");
}

TEST_F(LagenBrowser, ASituationAdminEditsTheSituationAndRemovesAnIncidentOthersAreRefused) {
    int eins = TEinsatzEnv::NewEinsatz(), zwei = TEinsatzEnv::NewEinsatz();
    const std::string e1 = std::to_string(eins), e2 = std::to_string(zwei);
    // Kurt is situation administrator; the situation admits two functions and holds both incidents.
    test::ExecScript("UPDATE benutzer SET LAGEADMIN = 1 WHERE BENUTZERNAME = 'Kurt';"
                     "UPDATE einsaetze SET STICHWORT = 'H1', ORT = 'Elbdorf' WHERE EINSATZNUMMER = " +
                     e1 + ";" + "UPDATE lf_lagen SET ALLFUNKTIONS = 0 WHERE ID = " + Lage + ";" +
                     "INSERT INTO lf_funktionen_lage (LAGE, FUNKTION, AKTIV) VALUES (" + Lage +
                     ", 'B1', 1), (" + Lage + ", 'B2', 1);" +
                     "INSERT INTO lf_einsaetze (EINSATZNUMMER, LFID) VALUES (" + e1 + ", " + Lage + "), (" +
                     e2 + ", " + Lage + ")");
    const std::string row = "tr[data-lage=\"" + Lage + "\"] ";
    const std::string form = "#lage-bearbeiten-" + Lage;
    // Reads the property and not the attribute, since only the property follows what has been
    // typed or set by script.
    auto value = [&](const std::string& css) { return Driver->Property(Driver->Element(css), "value"); };

    // The form shows the stored values of the situation.
    ASSERT_NO_FATAL_FAILURE(LoginToList("Kurt", "B1"));
    EXPECT_EQ(Driver->Text(row + "li[data-einsatz=\"" + e1 + "\"] .lage-einsatz"), e1 + " H1 Elbdorf");
    // The form is on the page from the start but hidden until the details are opened by their
    // summary.
    EXPECT_FALSE(Driver->Displayed(form));
    // an open situation can be closed, not reopened
    EXPECT_TRUE(Driver->Displayed(row + ".lage-schliessen"));
    EXPECT_FALSE(Driver->Displayed(row + ".lage-oeffnen"));
    Driver->Click(row + ".lage-details summary");
    Driver->WaitForVisible(form);
    EXPECT_EQ(value(form + " [name=name]"), "Deichbruch");
    EXPECT_EQ(value(form + " [name=ort]"), "Elbufer");
    EXPECT_EQ(value(form + " [name=dauerlage]"), "0");
    // The text area holds one function per line, and saving reads it back in the same form.
    EXPECT_EQ(value(form + " textarea"), "B1\nB2");

    Driver->Type(form + " [name=name]", "Deichbruch Nord");
    Driver->Type(form + " [name=ort]", "Elbufer km 12");
    Driver->Execute("document.querySelector(arguments[0]).value = '1';",
                    nlohmann::json::array({form + " [name=dauerlage]"}));
    // The new list drops B2 and adds ELW, so one save covers a function kept, one removed and one
    // added.
    Driver->Type(form + " textarea", "B1\nELW");
    // The page has to be marked before the click: saving leads back to the same list, so the path
    // could not tell the new page from the old one.
    Driver->MarkPage();
    Driver->Click(form + " .lage-speichern");
    ASSERT_TRUE(Driver->WaitForNewPage()) << Driver->TextContent(form + "-meldung");
    // The first three values come from the form; ALLFUNKTIONS and AKTIV are not edited and must
    // keep 0 and 1.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT_WS('|', NAME, ORT, DAUERLAGE, ALLFUNKTIONS, AKTIV) FROM "
                                  "lf_lagen WHERE ID = " +
                                  Lage),
              "Deichbruch Nord|Elbufer km 12|1|0|1");
    // Only active rows count here, so the check holds whether B2 was deleted or merely switched
    // off.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(FUNKTION ORDER BY ID) FROM lf_funktionen_lage WHERE "
                                  "AKTIV = 1 AND LAGE = " +
                                  Lage),
              "B1,ELW");
    EXPECT_EQ(Driver->Text(row + ".lage-name"), "Deichbruch Nord");
    EXPECT_EQ(Driver->Text(row + ".lage-ort"), "Elbufer km 12");
    EXPECT_EQ(Driver->Text(row + ".lage-art"), "Dauerlage");
    EXPECT_EQ(value(form + " [name=dauerlage]"), "1");
    EXPECT_EQ(value(form + " textarea"), "B1\nELW");

    // Removing asks first; cancelled, the incident stays.
    const std::string entfernen = row + "li[data-einsatz=\"" + e1 + "\"] .einsatz-entfernen";
    Driver->Click(entfernen);
    EXPECT_EQ(Driver->Text(Driver->WaitForVisible("#bestaetigung-text")),
              "Einsatz " + e1 + " aus der Lage entfernen?");
    Driver->Click("#bestaetigung-nein");
    // Both incidents are still assigned after the cancelled question.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT COUNT(*) FROM lf_einsaetze WHERE LFID = " + Lage), "2");
    Driver->Click(entfernen);
    // Marked before the confirmation, since the click on "Ja" is what loads the new page.
    Driver->MarkPage();
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    ASSERT_TRUE(Driver->WaitForNewPage());
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(EINSATZNUMMER) FROM lf_einsaetze WHERE LFID = " + Lage), e2);
    // The newest entry in the history of the incident must name the user who removed it, not only
    // the action.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT_WS('|', ADD_USER, TYP, EINTRAG) FROM einsatzverlauf WHERE "
                                  "EINSATZNUMMER = " +
                                  e1 + " ORDER BY ID DESC LIMIT 1"),
              "Kurt|Einsatz aus Lage entfernt|Der Einsatz wurde aus der Lage entfernt");
    EXPECT_FALSE(Driver->Find(row + "li[data-einsatz=\"" + e1 + "\"]").has_value());
    EXPECT_TRUE(Driver->Find(row + "li[data-einsatz=\"" + e2 + "\"]").has_value());
    // The page was loaded anew after the removal, so the details have to be opened again before
    // the picture is taken.
    Driver->Click(row + ".lage-details summary");
    Driver->WaitForVisible(form);
    test::SaveShot(*Driver, "lagen-bearbeiten");

    // A user who is no situation administrator gets the refusal beside the form; nothing changes. (Her
    // function is admitted again: the list shows only the situations of the user's function.)
    test::ExecScript("DELETE FROM lf_funktionen_lage WHERE FUNKTION = 'B2' AND LAGE = " + Lage + ";" +
                     "INSERT INTO lf_funktionen_lage (LAGE, FUNKTION, AKTIV) VALUES (" + Lage + ", 'B2', 1)");
    ASSERT_NO_FATAL_FAILURE(LoginToList("Lena", "B2"));
    const std::string refusal =
        "Keine Berechtigung: Benutzer Lena hat keine Adminrechte für die Lageverwaltung";
    Driver->Click(row + ".lage-details summary");
    Driver->Type(form + " [name=name]", "Deich");
    // No page is marked here: a refusal keeps the page and shows its text in the message element
    // of the form.
    Driver->Click(form + " .lage-speichern");
    EXPECT_EQ(Driver->Text(Driver->WaitForVisible(form + "-meldung")), refusal);
    // Removal is tried with the second incident, the only one left. The question still appears for
    // Lena; the refusal follows after the confirmation and has a message element of its own.
    Driver->Click(row + "li[data-einsatz=\"" + e2 + "\"] .einsatz-entfernen");
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    EXPECT_EQ(Driver->Text(Driver->WaitForVisible("#einsatz-entfernen-" + e2 + "-meldung")), refusal);
    test::SaveShot(*Driver, "lagen-abgelehnt");
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT NAME FROM lf_lagen WHERE ID = " + Lage), "Deichbruch Nord");
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(EINSATZNUMMER) FROM lf_einsaetze WHERE LFID = " + Lage), e2);
    // A refused removal must leave no trace in the history either, so the second incident has no
    // entry at all.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT COUNT(*) FROM einsatzverlauf WHERE EINSATZNUMMER = " + e2), "0");
}

TEST_F(LagenBrowser, TagsAreAddedToAMessageAndRemovedFromIt) {
    // The message is written straight to the table, which spares a second login; number 1 is free
    // because the situation is new.
    test::ExecScript("INSERT INTO lf_nachrichten (LAGE, NUMMER, BETREFF, ADD_FUNKTION) VALUES (" + Lage +
                     ", 1, 'Lage: Pegel', 'B2')");
    LoginAndSelect("Kurt", "B1");
    const std::string nachricht = "li.nachricht[data-nummer=\"1\"]";
    // Reads the tags in page order from their data attributes, joined by commas; a message without
    // tags gives an empty string.
    auto tags = [&] {
        return Driver
            ->Execute("return [...document.querySelectorAll(arguments[0] + ' .nachricht-tag')].map(t => "
                      "t.dataset.tag).join(',');",
                      nlohmann::json::array({nachricht}))
            .get<std::string>();
    };
    auto add = [&](const std::string& tag) {
        Driver->Type(nachricht + " .nachricht-tag-neu input[name=tag]", tag);
        // Each tag submits the form and loads the page anew, so the mark is set for every call.
        // Waiting for the message afterwards lets the next step find its elements.
        Driver->MarkPage();
        Driver->Click(nachricht + " .nachricht-tag-neu button[type=submit]");
        ASSERT_TRUE(Driver->WaitForNewPage());
        Driver->WaitForVisible(nachricht);
    };
    EXPECT_EQ(tags(), "");
    // a tag given twice is kept once
    for (const std::string tag : {"Deich", "Pegel <hoch>", "Deich"}) add(tag);
    // The angle brackets come back unchanged, so the tag was treated as text and not as markup.
    EXPECT_EQ(tags(), "Deich,Pegel <hoch>");
    Driver->Execute("document.querySelector(arguments[0]).scrollIntoView();",
                    nlohmann::json::array({nachricht}));
    Shot("lagen-schlagworte");
    Driver->MarkPage();
    Driver->Click(nachricht + " .nachricht-tag[data-tag=\"Deich\"] .nachricht-tag-entfernen");
    ASSERT_TRUE(Driver->WaitForNewPage());
    Driver->WaitForVisible(nachricht);
    EXPECT_EQ(tags(), "Pegel <hoch>");
    // The removed tag is gone from the table and not just from the page; the remaining one names
    // the user who added it.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(TAG, '=', ADD_USER)) FROM lf_nachrichten_tags "
                                  "WHERE LAGE = " +
                                  Lage),
              "Pegel <hoch>=Kurt");
    // a refusal stands beside the form
    test::ExecScript("UPDATE lf_lagen SET AKTIV = 0 WHERE ID = " + Lage);
    Driver->Type(nachricht + " .nachricht-tag-neu input[name=tag]", "Sturm");
    Driver->Click(nachricht + " .nachricht-tag-neu button[type=submit]");
    // The selector takes the message element directly after the form, which ties the refusal to
    // this form and not to another one on the page.
    EXPECT_TRUE(Driver->WaitForText(nachricht + " .nachricht-tag-neu + .formular-meldung",
                                    "Keine Berechtigung: Die ausgewählte Lage ist nicht aktiv."));
    EXPECT_EQ(tags(), "Pegel <hoch>");
}
