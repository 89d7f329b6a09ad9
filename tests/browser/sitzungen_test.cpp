// The session administration in headless Chromium: an administrator finds it in the menu, sees the own
// session and another user's, ends the other one after confirming, and that user's next request is logged
// out; a refused end stands beside its form; users below admin level 5 get no menu entry and the route
// refuses them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "auth/sessions.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "support/browsersuite.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

const char* const kSeite = "/html/verwaltung/sitzungen";

// The session tests over HTTP alone: the server without a browser; each test lists only its own sessions.
class SitzungenUeberHttp : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        TServerStart start;
        start.WithoutBrowser = true;
        if (StartServer(start)) Zeilen();
    }
    static void Zeilen() {
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        auto user = [](const char* name, int stufe) {
            return "('" + std::string(name) + "', '" + HashPassword(name, "geheim") + "', 1, " +
                   std::to_string(stufe) + ", 0)";
        };
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES " +
            user("Chef", 5) + ", " + user("Helfer", 0) + ", " + user("Vier", 4) +
            ";"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN) VALUES "
            "('ELW', '', NULL, 1), ('Stab', 'admin', NULL, 1)");
    }
    void SetUp() override {
        NeedServer();
        if (HasFatalFailure()) return;
        Vorbereiten();
    }
    static void Vorbereiten() {
        test::ExecScript("UPDATE benutzer SET ADMINRECHTE = 5 WHERE BENUTZERNAME = 'Chef'");
        for (auto& s : SessionList().Snapshot()) KillSession(s->SessionID());
    }
    // Whether a request with the session cookie is logged in (the start page, not the login form).
    bool LoggedIn(const std::string& cookie) {
        test::THttpClient http(Base);
        http.SetCookie("vyxweb-Session=" + cookie);
        test::THttpResult r = http.Get("/");
        EXPECT_EQ(r.Status, 200);
        const bool start = r.Body.find("Übersicht") != std::string::npos;
        const bool anmeldung = r.Body.find("id=\"anmeldung\"") != std::string::npos;
        EXPECT_NE(start, anmeldung) << r.Body.substr(0, 2000);
        return start;
    }
};

class BrowserSitzungen : public SitzungenUeberHttp {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        Zeilen();
        StartBrowsers();
    }
    void SetUp() override {
        NeedBrowser();
        if (IsSkipped() || HasFatalFailure()) return;
        Vorbereiten();
    }
    // Logs in over HTTP and hands the session to the browser.
    void LoginInBrowser(const std::string& benutzer, const std::string& funktion) {
        Driver->OpenWithSession(Base, test::Login(Base, benutzer, funktion));
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    }
    // The user names of the listed sessions, in list order.
    std::vector<std::string> Benutzer() {
        nlohmann::json r = Driver->Execute(
            "return [...document.querySelectorAll('#sitzungsliste tbody tr')].map(t => t.dataset.benutzer);");
        return r.get<std::vector<std::string>>();
    }
    bool WaitForBenutzer(const std::vector<std::string>& expected) {
        return Driver->WaitFor([&] { return Benutzer() == expected; });
    }
    // Clicks the end button in the row of the user and answers the dialog.
    void Beenden(const std::string& benutzer, bool bestaetigen) {
        Driver->Click("#sitzungsliste tr[data-benutzer='" + benutzer + "'] button[type=submit]");
        Driver->WaitForVisible("dialog.bestaetigung");
        EXPECT_EQ(Driver->Text("#bestaetigung-text"), "Sitzung von " + benutzer + " beenden?");
        Shot("sitzungen-bestaetigung");
        Driver->Click(bestaetigen ? "#bestaetigung-ja" : "#bestaetigung-nein");
        EXPECT_TRUE(Driver->WaitFor([&] { return !Driver->Find("dialog.bestaetigung"); }));
    }
};

} // namespace

TEST_F(BrowserSitzungen, AnAdministratorEndsTheSessionOfAnotherUser) {
    const std::string helfer = test::Login(Base, "Helfer", "ELW");
    ASSERT_TRUE(LoggedIn(helfer));
    LoginInBrowser("Chef", "Stab");
    // the entry stands in the menu and opens the page
    EXPECT_EQ(Driver->Text("#menue li.menue-gruppe:has(a[href='/html/verwaltung/sitzungen']) summary"),
              "Verwaltung");
    Driver->Click("#menue li.menue-gruppe:has(a[href='/html/verwaltung/sitzungen']) summary");
    Driver->Click(Driver->WaitForVisible("#menue a[href='/html/verwaltung/sitzungen']"));
    ASSERT_TRUE(Driver->WaitForPath(kSeite));
    EXPECT_EQ(Driver->Text("h1.seitentitel"), "Sitzungen");
    ASSERT_TRUE(WaitForBenutzer({"Helfer", "Chef"}) || WaitForBenutzer({"Chef", "Helfer"}))
        << testing::PrintToString(Benutzer());
    EXPECT_EQ(Driver->Text("#sitzungen-stand"), "2 Sitzungen");
    for (const std::string& b : {"Helfer", "Chef"}) {
        const std::string zeile = "#sitzungsliste tr[data-benutzer='" + b + "'] td";
        auto zellen = Driver->FindAll(zeile);
        ASSERT_EQ(zellen.size(), 4u) << b;
        EXPECT_EQ(Driver->Text(zellen[0]), b);
        EXPECT_FALSE(Driver->Text(zellen[1]).empty()) << b;
        EXPECT_TRUE(std::regex_match(Driver->Text(zellen[2]),
                                     std::regex("[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
            << Driver->Text(zellen[2]);
    }
    Shot("sitzungen-liste");
    // cancelled: the session stays
    Beenden("Helfer", false);
    EXPECT_EQ(Benutzer().size(), 2u);
    EXPECT_TRUE(LoggedIn(helfer));
    // confirmed: the list shows only the own session, and the other user is logged out
    Beenden("Helfer", true);
    ASSERT_TRUE(WaitForBenutzer({"Chef"})) << testing::PrintToString(Benutzer());
    EXPECT_EQ(Driver->Text("#sitzungen-stand"), "1 Sitzung");
    Shot("sitzungen-beendet");
    EXPECT_FALSE(LoggedIn(helfer));
    // a new login of that user shows up after a refresh
    const std::string wieder = test::Login(Base, "Helfer", "ELW");
    Driver->Click("#sitzungen-aktualisieren button[type=submit]");
    EXPECT_TRUE(WaitForBenutzer({"Chef", "Helfer"}) || WaitForBenutzer({"Helfer", "Chef"}))
        << testing::PrintToString(Benutzer());
    EXPECT_TRUE(LoggedIn(wieder));
}

TEST_F(BrowserSitzungen, ARefusedEndStandsBesideItsForm) {
    const std::string helfer = test::Login(Base, "Helfer", "ELW");
    LoginInBrowser("Chef", "Stab");
    Driver->Navigate(Base + kSeite);
    ASSERT_TRUE(Driver->WaitFor([&] { return Benutzer().size() >= 2; }));
    // the rights are taken away while the page is open
    test::ExecScript("UPDATE benutzer SET ADMINRECHTE = 4 WHERE BENUTZERNAME = 'Chef'");
    Beenden("Helfer", true);
    const std::string meldung = "#sitzungsliste tr[data-benutzer='Helfer'] form + .formular-meldung";
    ASSERT_TRUE(
        Driver->WaitForText(meldung, "Keine Berechtigung: Funktion nur für Administatoren verfügbar!"));
    EXPECT_EQ(Driver->Execute("return document.activeElement.matches(arguments[0]);", {meldung}), true);
    Shot("sitzungen-abgelehnt");
    EXPECT_TRUE(LoggedIn(helfer));
    // and the list is refused beside its own form
    Driver->Click("#sitzungen-aktualisieren button[type=submit]");
    EXPECT_TRUE(Driver->WaitForText("#sitzungen-aktualisieren + .formular-meldung",
                                    "Keine Berechtigung: Funktion nur für Administatoren verfügbar!"));
}

TEST_F(SitzungenUeberHttp, BelowAdminLevelFiveThereIsNoEntryAndTheRouteRefuses) {
    const std::string chef = test::Login(Base, "Chef", "Stab");
    struct TCase {
        std::string Benutzer, Funktion;
    };
    for (const TCase& c : std::vector<TCase>{{"Helfer", "ELW"}, {"Helfer", "Stab"}, {"Vier", "Stab"}}) {
        SCOPED_TRACE(c.Benutzer + " / " + c.Funktion);
        test::THttpClient http(Base);
        http.SetCookie("vyxweb-Session=" + test::Login(Base, c.Benutzer, c.Funktion));
        test::THttpResult start = http.Get("/");
        ASSERT_EQ(start.Status, 200);
        EXPECT_NE(start.Body.find("class=\"menue-punkt\""), std::string::npos);
        EXPECT_EQ(start.Body.find(kSeite), std::string::npos);
        test::THttpResult liste = http.Get("/session/list");
        EXPECT_EQ(liste.Status, 403);
        EXPECT_EQ(test::ErrorPageText(liste),
                  "Keine Berechtigung: Funktion nur für Administatoren verfügbar!");
        test::THttpResult ende =
            http.Post("/session/delete", test::FormBody({{"sessionid", "x"}}),
                      "application/x-www-form-urlencoded", {"X-Requested-With: XMLHttpRequest"});
        EXPECT_EQ(ende.Status, 403);
    }
    EXPECT_TRUE(LoggedIn(chef));
    // the administrator's own list is answered
    test::THttpClient http(Base);
    http.SetCookie("vyxweb-Session=" + chef);
    EXPECT_EQ(http.Get("/session/list").Status, 200);
}

// Below admin level five the page opened directly shows the refusal beside the list's form.
TEST_F(BrowserSitzungen, BelowAdminLevelFiveThePageShowsTheRefusalBesideItsForm) {
    LoginInBrowser("Helfer", "ELW");
    EXPECT_FALSE(Driver->Find("#menue a[href='/html/verwaltung/sitzungen']"));
    Driver->Navigate(Base + kSeite);
    EXPECT_TRUE(Driver->WaitForText("#sitzungen-aktualisieren + .formular-meldung",
                                    "Keine Berechtigung: Funktion nur für Administatoren verfügbar!"));
    EXPECT_TRUE(Benutzer().empty());
    Shot("sitzungen-keine-berechtigung");
}
