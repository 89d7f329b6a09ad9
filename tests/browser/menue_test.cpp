// The menu of the shipped pages: each shipped user level sees the pages it may open and no other, every
// entry opens, and a refusal of a form stands beside that form (sent by script and sent plainly).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Opens a connection of its own for each query. No row and NULL both give "<keine>", while an
// empty text stays empty, so the three-way difference between them is not kept.
std::string Scalar(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Eof() || q.Field(0).IsNull() ? std::string("<keine>") : q.Field(0).AsString();
}

// The links of the page's menu, in order.
std::vector<std::string> MenueLinks(const std::string& page) {
    std::vector<std::string> links;
    // Cuts the menu out of the page first, so links elsewhere with the same class do not count. A
    // page without a menu gives an empty list. Without a closing tag, substr simply runs to the
    // end of the page.
    size_t nav = page.find("<nav class=\"menue\"");
    if (nav == std::string::npos) return links;
    size_t end = page.find("</nav>", nav);
    std::string menue = page.substr(nav, end - nav);
    // The class must stand directly before href, separated by one blank; a template that swaps the
    // two attributes would make the menu look empty. The address is taken as it stands in the
    // HTML, with no entities decoded.
    static const std::regex href("class=\"menue-punkt\" href=\"([^\"]+)\"");
    for (std::sregex_iterator it(menue.begin(), menue.end(), href), e; it != e; ++it)
        links.push_back((*it)[1].str());
    return links;
}

// The menu's tests over HTTP alone: the server without a browser.
class MenueUeberHttp : public test::TBrowserSuite {
protected:
    // The rows are written only when the server has started. BrowserMenue has its own version that
    // hides this one, since it needs the browser as well.
    static void SetUpTestSuite() {
        TServerStart start;
        start.WithoutBrowser = true;
        if (StartServer(start)) Zeilen();
    }
    // SetUpTestSuite returns quietly when the server does not start, so the question whether it is
    // there is asked before each test.
    void SetUp() override { NeedServer(); }
    // Shared by both fixtures. It gives one function for each user level, '' and admin, abteilung,
    // abschnitt, dashboard, and two users with admin level 0 and 5, so that a test can combine
    // level and admin rights freely. Tests with incidents of their own delete incident 7 first, so
    // no test may count on finding it.
    static void Zeilen() {
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "einsatzverlauf"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Menue', '" +
            HashPassword("Menue", "geheim") + "', 1, 0, 0), ('MenueChef', '" +
            HashPassword("MenueChef", "geheim") +
            "', 1, 5, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN) VALUES "
            "('ELW', '', NULL, 1), ('Stab', 'admin', NULL, 1), ('Abteilung', 'abteilung', 'A1', 1), "
            "('Abschnitt', 'abschnitt', NULL, 1), ('Anzeige', 'dashboard', NULL, 1);"
            "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT) VALUES "
            "(7, 'Alarmiert', 'B 2', 'Musterstadt')");
    }
};

class BrowserMenue : public MenueUeberHttp {
protected:
    // googletest calls the method of the fixture class itself, not that of its base as well. The
    // server start and Zeilen are therefore repeated here, this time without WithoutBrowser, and
    // the browser comes last.
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        Zeilen();
        StartBrowsers();
    }
    // Replaces the check of the base class, which is not called in addition.
    void SetUp() override { NeedBrowser(); }
    // Logs in over HTTP and hands the session to the browser.
    void LoginInBrowser(const std::string& funktion) {
        // The user is always "Menue" with admin level 0; only the function varies. The heading of
        // the start page shows that the server accepted the session. A failed ASSERT leaves just
        // this helper, not the test.
        Driver->OpenWithSession(Base, test::Login(Base, "Menue", funktion));
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    }
};

} // namespace

// For each level the test logs in, reads the menu from the start page, compares it with the lists
// of the case and then opens every link found there, including those the case does not name.
TEST_F(MenueUeberHttp, EachShippedLevelOpensEveryEntryOfItsMenu) {
    struct TCase {
        std::string Funktion;
        std::vector<std::string> Muss;  // entries the level has
        std::vector<std::string> Nicht; // entries the level may not open
        std::string Benutzer = "Menue"; // admin level 0; "MenueChef" has 5
    };
    // Muss is a minimum, not the full menu: "Stab" names two entries, and further ones are allowed
    // as long as they open. An entry that must be missing has to stand in Nicht.
    const std::vector<TCase> cases = {
        {"ELW",
         {"/html/einsatz/einsatzliste",
          "/html/einsatz/geschlossen",
          "/html/lage/lagen",
          "/html/lage/nachrichten",
          "/html/map/map",
          "/html/dashboards/dashboards",
          "/html/lage/erinnerungen",
          "/html/einsatz/auswahl?ziel=checklisten",
          "/html/abschnittsverwaltung/abschnittsverwaltung",
          "/html/lage/lagebild",
          "/html/lage/kurzlage",
          "/html/einsatz/auswahl?ziel=manv",
          "/html/uhs/uebersicht",
          "/html/helferregistrierung/helferregistrierung",
          "/html/unwetter/unwettereinsaetze",
          "/html/wachbuch/wachbuch",
          "/html/wacheinteilung/wacheinteilung",
          "/html/ereignisse/ereignisse",
          "/html/einsatz/auswahl?ziel=drohnen",
          "/wiki/show/start:index",
          "/html/kennwort",
          "/html/2fa_password"},
         {"/html/verwaltung/sitzungen"}},
        {"Stab", {"/html/einsatz/einsatzliste", "/html/kennwort"}, {"/html/verwaltung/sitzungen"}},
        // the session administration only for a user of admin level 5
        {"Stab",
         {"/html/einsatz/einsatzliste", "/html/kennwort", "/html/verwaltung/sitzungen"},
         {},
         "MenueChef"},
        {"Abteilung", {"/html/einsatz/einsatzliste"}, {}},
        {"Abschnitt", {"/html/einsatz/einsatzliste"}, {}},
        // the display level shows its dashboards and nothing else
        {"Anzeige", {}, {"/html/einsatz/einsatzliste", "/html/einsatz/neu", "/html/kennwort"}},
    };
    for (const TCase& c : cases) {
        // Names function and user in each failure message, since the same checks run for all
        // cases.
        SCOPED_TRACE(c.Funktion + " / " + c.Benutzer);
        test::THttpClient http(Base);
        // Each case gets a client and a session of its own, so nothing from the level before can
        // influence the menu.
        http.SetCookie("vyxweb-Session=" + test::Login(Base, c.Benutzer, c.Funktion));
        test::THttpResult start = http.Get("/");
        std::vector<std::string> links = MenueLinks(start.Body);
        std::set<std::string> seen(links.begin(), links.end());
        for (const std::string& m : c.Muss) EXPECT_TRUE(seen.count(m)) << m << " fehlt im Menü";
        for (const std::string& n : c.Nicht) EXPECT_FALSE(seen.count(n)) << n << " steht im Menü";
        // The set drops repeated links while the list keeps them: three links with two different
        // targets would give 2 against 3.
        EXPECT_EQ(seen.size(), links.size()) << "ein Eintrag steht doppelt im Menü";
        for (const std::string& link : links) {
            test::THttpResult page = http.Get(link);
            // The list compared further down keeps its order, so a page that shows the same
            // entries in another order fails too. For a level whose menu is empty this loop does
            // not run.
            EXPECT_EQ(page.Status, 200) << link << "\n" << test::ErrorPageText(page);
            // a page with its content, not the template's placeholder for it
            EXPECT_EQ(page.Body.find("{WIKI}"), std::string::npos) << link;
            // the page shows the same menu
            EXPECT_EQ(MenueLinks(page.Body), links) << link;
        }
    }
}

TEST_F(BrowserMenue, TheMenuOpensByClickAndByKeyboard) {
    LoginInBrowser("ELW");
    // The entry lies in a closed group, so the group is opened first and the link clicked once it
    // is visible.
    Driver->Click("#menue-gruppe-1");
    Driver->Click(Driver->WaitForVisible("#menue a[href='/html/einsatz/geschlossen']"));
    ASSERT_TRUE(Driver->WaitForPath("/html/einsatz/geschlossen"));
    // After the change of page the menu must mark the entry of the page now shown, not the one
    // that was open before.
    EXPECT_EQ(Driver->Attribute(Driver->Element("#menue a[aria-current='page']"), "href").value_or(""),
              "/html/einsatz/geschlossen");
    Driver->Click("#menue-gruppe-2");
    Driver->WaitForVisible("#menue a[href='/html/lage/lagen']");
    Shot("menue-lage");
    // at a tablet's width the page does not scroll sideways
    Driver->Execute("window.resizeTo(768, 1024);");
    Driver->Navigate(Base + "/html/einsatz/einsatzliste");
    Driver->WaitForVisible("#einsatz-suche");
    Shot("menue-einsatzliste");
    // Compares with the width the window really has and not with 768, so the check holds even if
    // the browser sets another size. A document wider than the window is what would make it scroll
    // sideways.
    EXPECT_LE(Driver->Execute("return document.documentElement.scrollWidth;").get<int>(),
              Driver->Execute("return window.innerWidth;").get<int>());
}

TEST_F(MenueUeberHttp, TheListsSearchFilterAndSort) {
    // Three incidents cover the lists: 11 opened at 10:00, 12 an hour later, and 13 closed with an
    // end time. Incident 7 from the shared rows is removed, as it would appear among the open
    // ones.
    test::ExecScript(
        "DELETE FROM einsaetze; INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, ORT, STRASSE, "
        "HAUSNUMMER, EROEFF, ENDE) VALUES "
        "(11, 'Alarmiert', 'B 2', 'Musterstadt', 'Hauptstraße', '4', '2026-01-01 10:00:00', NULL),"
        "(12, 'Erfasst', 'RD 1', 'Nebenort', 'Ringweg', '9', '2026-01-01 11:00:00', NULL),"
        "(13, 'Geschlossen', 'TH 1', 'Musterstadt', 'Bahnhofstraße', '1', '2026-01-01 09:00:00', "
        "'2026-01-01 12:00:00')");
    test::THttpClient http(Base);
    http.SetCookie("vyxweb-Session=" + test::Login(Base, "Menue", "ELW"));
    // Returns the incident numbers in the order of the table rows. A lambda with a return value
    // cannot hold an ASSERT, so a wrong status is reported with EXPECT and the body is read all
    // the same.
    auto rows = [&](const std::string& path) {
        test::THttpResult r = http.Get(path);
        EXPECT_EQ(r.Status, 200) << path << "\n" << test::ErrorPageText(r);
        std::vector<std::string> n;
        static const std::regex row("<tr data-einsatznummer=\"([0-9]+)\"");
        for (std::sregex_iterator it(r.Body.begin(), r.Body.end(), row), e; it != e; ++it)
            n.push_back((*it)[1].str());
        return n;
    };
    using V = std::vector<std::string>;
    const std::string liste = "/html/einsatz/einsatzliste";
    // Without parameters the newest comes first: 12 from 11:00, then 11 from 10:00; 13 is closed
    // and missing. The extra parentheses round V{...} are needed because the macro would otherwise
    // split its arguments at the comma.
    EXPECT_EQ(rows(liste), (V{"12", "11"}));
    EXPECT_EQ(rows(liste + "?suche=&status=&sortierung=alt"), (V{"11", "12"}));
    // One search field covers several columns: "12" hits the incident number, and "RD" in the next
    // check hits the keyword "RD 1".
    EXPECT_EQ(rows(liste + "?suche=12&status=&sortierung=neu"), (V{"12"}));
    EXPECT_EQ(rows(liste + "?suche=RD&status=&sortierung=neu"), (V{"12"}));
    // Decoded, the search is "Hauptstraße 4": %C3%9F is the ß in UTF-8 and the plus sign a blank.
    // The text spans street and house number, which are stored in two columns.
    EXPECT_EQ(rows(liste + "?suche=Hauptstra%C3%9Fe+4&status=&sortierung=neu"), (V{"11"}));
    EXPECT_EQ(rows(liste + "?suche=&status=Alarmiert&sortierung=neu"), (V{"11"}));
    EXPECT_EQ(rows("/html/einsatz/geschlossen"), (V{"13"}));
    EXPECT_EQ(rows("/html/einsatz/geschlossen?suche=Bahnhof&status=&sortierung=neu"), (V{"13"}));
    // "RD" matches incident 12, but that one is open. The empty result shows that a search does
    // not reach beyond its own list.
    EXPECT_EQ(rows("/html/einsatz/geschlossen?suche=RD&status=&sortierung=neu"), (V{}));
}

TEST_F(MenueUeberHttp, APlainFormGetsThePageWithTheRefusalBesideTheForm) {
    test::ExecScript("DELETE FROM einsaetze; INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES "
                     "(21, 'Alarmiert', 'B 2')");
    test::THttpClient http(Base);
    http.SetCookie("vyxweb-Session=" + test::Login(Base, "Menue", "ELW"));
    const std::string page = "/html/einsatz/einsatz?einsatznummer=21";
    // Sent without X-Requested-With, as a browser sends a plain form, and with the page of the
    // form as Referer. The answer must then be that page with the refusal in it, still under
    // status 400.
    test::THttpResult r =
        http.Post("/action/einsatz/saveetbeintrag",
                  test::FormBody({{"einsatznummer", "21"}, {"typ", "Eintrag"}, {"eintrag", ""}}),
                  "application/x-www-form-urlencoded", {"Referer: " + Base + page});
    EXPECT_EQ(r.Status, 400);
    size_t form = r.Body.find("action=\"/action/einsatz/saveetbeintrag\"");
    size_t text = r.Body.find("Ungültiger Aufruf: Eintrag darf nicht leer sein");
    // Both positions must be known to exist before they are compared: npos is the largest value,
    // so a missing text would pass as standing behind the form.
    ASSERT_NE(form, std::string::npos) << r.Body;
    ASSERT_NE(text, std::string::npos) << r.Body;
    EXPECT_LT(form, text);
    EXPECT_NE(r.Body.find("id=\"formular-meldung\""), std::string::npos);
    // Besides showing the refusal, the server must not have written the empty entry to the
    // incident's log.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzverlauf WHERE EINSATZNUMMER = 21"), "0");
    // sent by script, the answer is the error page with the text
    r = http.Post(
        "/action/einsatz/setstatus", test::FormBody({{"einsatznummer", "21"}, {"status", "Termin"}}),
        "application/x-www-form-urlencoded", {"Referer: " + Base + page, "X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(test::ErrorPageText(r), "Ungültiger Status!");
    // This request carries no Referer at all, so the error page must work without one. The x given
    // for koordx is not a number.
    r = http.Post("/action/einsatz/setpos", test::FormBody({{"einsatznummer", "21"}, {"koordx", "x"}}),
                  "application/x-www-form-urlencoded", {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(test::ErrorPageText(r), "Ungültiger Aufruf: Koordinaten nicht korrekt");
}

TEST_F(BrowserMenue, AScriptFormShowsTheRefusalBesideItselfFocused) {
    LoginInBrowser("ELW");
    Driver->Navigate(Base + "/html/lage/erinnerungen");
    Driver->Type("#er-betreff", "Lagemeldung");
    // The values are assigned by script and not typed. Subject, date and time are filled, so what
    // remains to be refused is the word "zwölf" given for the incident.
    Driver->Execute("document.getElementById('er-datum').value = '2026-12-24';"
                    "document.getElementById('er-uhrzeit').value = '10:00';"
                    "document.getElementById('er-einsatz').value = 'zwölf';");
    Driver->Click("#erinnerung-neu button[type=submit]");
    auto feld = Driver->WaitForVisible("#erinnerung-neu-meldung");
    // No exact wording is demanded, just a text that is not the general hint to the log file. The
    // focus must lie on the message itself and not stay on the button that was clicked.
    EXPECT_NE(Driver->Text(feld), "");
    EXPECT_EQ(Driver->Text(feld).find("Bitte prüfen Sie das Logfile"), std::string::npos);
    EXPECT_EQ(Driver->Execute("return document.activeElement.id;"), "erinnerung-neu-meldung");
    Shot("formular-ablehnung");
}

TEST_F(BrowserMenue, SectorManagementIsATreeWorkedOnByClicking) {
    // The test works on one table for sectors and for the incidents filed below them, told apart
    // by TYP. It is emptied so that the highest ID of type EA is the sector created here.
    test::ExecScript(
        "DELETE FROM abschnittsverwaltung; DELETE FROM einsaetze; INSERT INTO einsaetze (EINSATZNUMMER, "
        "STATUS, STICHWORT, ORT) VALUES (31, 'Alarmiert', 'B 3', 'Musterstadt')");
    LoginInBrowser("ELW");
    Driver->Navigate(Base + "/html/abschnittsverwaltung/abschnittsverwaltung");
    // a user without admin level sees no function field
    EXPECT_FALSE(Driver->Find("#ea-funktion").has_value());
    Driver->Type("#ea-name", "Nord");
    Driver->Click("#ea-neu button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "Nord"));
    // Read after the tree shows the new sector, when it is certain to be stored. The ID is needed
    // for the buttons in the tree and later as PARENT of the incident.
    std::string ea = Scalar("SELECT MAX(ID) FROM abschnittsverwaltung WHERE TYP = 'EA'");
    Driver->Click("#av-baum button[data-id='" + ea + "']");
    Driver->Type("#av-bezeichnung", "Nord-West");
    Driver->Type("#av-al_name", "Müller");
    Driver->Click("#av-gesperrt");
    Driver->Click("#av-bearbeiten button[type=submit]");
    // "Nord" is also part of the new name, so waiting for the longer "Nord-West" is what shows
    // that the change has arrived.
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "Nord-West"));
    // CONCAT gives NULL as soon as one part is NULL, and Scalar turns that into "<keine>", so a
    // name, leader or lock that was not saved fails the comparison. The trailing 1 is the lock
    // just set.
    EXPECT_EQ(
        Scalar(
            "SELECT CONCAT(BEZEICHNUNG, '/', AL_NAME, '/', GESPERRT) FROM abschnittsverwaltung WHERE ID = " +
            ea),
        "Nord-West/Müller/1");
    // file an incident by choosing the sector
    Driver->Click("#av-baum button[data-id='" + ea + "']");
    Driver->Type("#av-einsatznummer", "31");
    Driver->Click("#av-einsatz button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#av-baum", "31"));
    // A filed incident is a row of type "Einsatz" with its number as the name and the sector's ID
    // as PARENT. The lock set before does not prevent the filing.
    EXPECT_EQ(
        Scalar("SELECT PARENT FROM abschnittsverwaltung WHERE TYP = 'Einsatz' AND BEZEICHNUNG = '31' AND "
               "CLOSE_TIME IS NULL"),
        ea);
    // a locked sector is not unlocked by a user without admin level
    Driver->Click("#av-baum button[data-id='" + ea + "']");
    // The disabled box keeps the lock from being taken away in the form. Closing is then tried all
    // the same and confirmed in the dialog, and it must end in the refusal.
    EXPECT_EQ(Driver->Property(Driver->Element("#av-gesperrt"), "disabled"), true);
    Driver->Click("#av-schliessen button[type=submit]");
    Driver->Click(Driver->WaitForVisible("#bestaetigung-ja"));
    auto feld = Driver->WaitForVisible("#av-schliessen-meldung");
    EXPECT_EQ(Driver->Text(feld),
              "Der Abschnitt ist gesperrt und muss von einem Administrator entsperrt werden!");
    Shot("abschnittsverwaltung");
    // IS NULL gives 1 or 0 in SQL, so "1" means that the sector is still open after the refused
    // attempt.
    EXPECT_EQ(Scalar("SELECT CLOSE_TIME IS NULL FROM abschnittsverwaltung WHERE ID = " + ea), "1");
}

TEST_F(BrowserMenue, TheSectorPageEditsSectorsAndTakesResources) {
    // Sector 401 gets a fixed ID because the page builds the IDs of its forms and fields from it,
    // such as "ab-401-eal".
    test::ExecScript(
        "DELETE FROM einsaetze; DELETE FROM einsatzabschnitte; DELETE FROM ressourcen_einsatz;"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) VALUES (41, 'Alarmiert', 'B 4');"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, PARENT, EINSATZLEITUNG) VALUES "
        "(401, 41, 'Süd', -1, 0)");
    LoginInBrowser("ELW");
    Driver->Navigate(Base + "/html/einsatz/abschnitte?einsatznummer=41");
    Driver->Click(Driver->WaitForVisible("#abschnitt-baum li[data-id='401'] .abschnitt-bearbeiten"));
    Driver->Type("#ab-401-eal", "Schmidt");
    // Three blanks are not an empty field to a browser's check for mandatory input, so the refusal
    // shows that a name of blanks alone counts as empty.
    Driver->Type("#ab-401-bezeichnung", "   ");
    Driver->Click("#abschnitt-bearbeiten-401 button[type=submit]");
    EXPECT_EQ(Driver->Text(Driver->WaitForVisible("#abschnitt-bearbeiten-401-meldung")),
              "Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
    // Only the name is corrected and the coordinate added. The leader "Schmidt" is not typed again
    // but expected in the saved row, so the refused form must have kept its other entries.
    Driver->Type("#ab-401-bezeichnung", "Süd 1");
    Driver->Type("#ab-401-koordx", "8.5");
    Driver->Click("#abschnitt-bearbeiten-401 button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("#abschnitt-baum", "Leitung: Schmidt"));
    EXPECT_EQ(Scalar("SELECT CONCAT(BEZEICHNUNG, '/', EAL) FROM einsatzabschnitte WHERE ID = 401"),
              "Süd 1/Schmidt");
    // two captures of the same resource in one sector are merged
    for (int i = 0; i < 2; ++i) {
        // The sector is chosen on each turn, because the reload after a save builds the form anew.
        Driver->Execute("document.getElementById('ressource-abschnitt').value = '401';");
        Driver->Type("#ressource-bezeichnung", "Sandsäcke");
        Driver->Type("#ressource-typ", "Sack");
        Driver->Type("#ressource-anzahl", "5");
        // the second capture's list shows the resource already: its save is done with the reload
        Driver->MarkPage();
        Driver->Click("#ressource-neu button[type=submit]");
        // The mark has to be set before the click; set afterwards, it could land on the page
        // already reloaded, and the wait would never see a new one.
        ASSERT_TRUE(Driver->WaitForNewPage());
        ASSERT_TRUE(Driver->WaitForText("#ressourcen-liste", "Sandsäcke"));
    }
    // Two captures of 5 must leave one row with 10, hence "1/10". Separate rows would give "2/10",
    // and a second save that replaced the first "1/5".
    EXPECT_EQ(
        Scalar("SELECT CONCAT(COUNT(*), '/', SUM(ANZAHL)) FROM ressourcen_einsatz WHERE EINSATZNUMMER = 41"),
        "1/10");
    Shot("abschnitte-seite");
}

TEST_F(MenueUeberHttp, MessagesToTheOwnFunctionComeFirstAndUnreadOnesStandOut) {
    // Seen from ELW the three messages cover the cases: 1 is addressed to it and unread, 2 goes to
    // Stab and is unread there, 3 is addressed to it and already read.
    test::ExecScript("DELETE FROM lf_lagen; DELETE FROM lf_nachrichten; DELETE FROM lf_nachrichten_empf;"
                     "INSERT INTO lf_lagen (ID, NAME, AKTIV, ALLFUNKTIONS) VALUES (61, 'Sturm', 1, 1);"
                     "INSERT INTO lf_nachrichten (ID, LAGE, NUMMER, BETREFF, ADD_FUNKTION) VALUES "
                     "(601, 61, 1, 'An ELW', 'Stab'), (602, 61, 2, 'An Stab', 'ELW'), (603, 61, 3, 'Gelesen "
                     "an ELW', 'Stab');"
                     "INSERT INTO lf_nachrichten_empf (LAGE, NACHRICHT, TYP, EMPFAENGER, STATUS) VALUES "
                     "(61, 601, 'E', 'ELW', 'Ungelesen'), (61, 602, 'E', 'Stab', 'Ungelesen'), "
                     "(61, 603, 'E', 'ELW', 'Gelesen')");
    test::THttpClient http(Base);
    http.SetCookie("vyxweb-Session=" + test::Login(Base, "Menue", "ELW"));
    // The situation is chosen for the session, so this has to succeed before the message page is
    // fetched with the same client.
    ASSERT_EQ(http.Post("/action/lage/selectlage", "lageid=61", "application/x-www-form-urlencoded").Status,
              200);
    test::THttpResult r = http.Get("/html/lage/nachrichten");
    ASSERT_EQ(r.Status, 200) << test::ErrorPageText(r);
    std::vector<std::string> order;
    // Takes state and number from each list item, in that order, and they are put together the
    // other way round, as in "3:gelesen". The pattern expects a blank after the state class,
    // whether or not further classes follow.
    static const std::regex li("<li class=\"nachricht nachricht-([a-z]+) [^\"]*\" data-nummer=\"([0-9]+)\"");
    for (std::sregex_iterator it(r.Body.begin(), r.Body.end(), li), e; it != e; ++it)
        order.push_back((*it)[2].str() + ":" + (*it)[1].str());
    // Own messages come first, the higher number before the lower, so 3 precedes 1 although 1 is
    // unread. Message 2 follows last, and it counts as read here although Stab has not read it:
    // being unread matters only for the own function.
    EXPECT_EQ(order, (std::vector<std::string>{"3:gelesen", "1:ungelesen", "2:gelesen"}));
    // the recipients are the situation's functions
    EXPECT_NE(r.Body.find("<option value=\"Stab\">Stab</option>"), std::string::npos);
    // The attribute rows belongs to a text area, so its absence here, together with the option
    // above, shows that recipients are chosen from a list and not typed as free text.
    EXPECT_EQ(r.Body.find("id=\"nachricht-empfaenger\" name=\"empfaenger[]\" rows"), std::string::npos);
}
