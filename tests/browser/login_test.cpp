// The login in headless Chromium against the server running in this process: function choice, direct
// login, wrong password, throttle, forced password change, and the setup and use of a TOTP second factor.
// The browser is driven through chromedriver; TOTP codes come from oathtool at the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "auth/anmelden.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/browsersuite.h"
#include "support/process.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
const char* const kOathtool = "/usr/bin/oathtool";

const char* const kWrongPassword = "Keine Berechtigung: Benutzername oder Kennwort falsch";
const char* const kThrottled = "Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen "
                               "fehlerhaften Logins in den letzten 5 Minuten abgelehnt.";

std::string Scalar(const std::string& sql) {
    return test::ScalarText(sql, "<keine Zeile>", "");
}

// TOTP time steps at the real clock.
int64_t CurrentStep() {
    return int64_t(std::time(nullptr)) / 30;
}

// When less than 3 s are left in the current step, waits for the next one, so a code typed now is
// still current when it reaches the server.
void AvoidStepEnd() {
    int64_t now = int64_t(std::time(nullptr));
    if (30 - now % 30 < 3) std::this_thread::sleep_for(std::chrono::seconds(30 - now % 30));
}

// The code of the step from oathtool.
std::string OathCode(const std::string& secret, int64_t step) {
    test::TProgramResult r =
        test::RunProgram({kOathtool, "--totp", "--base32", "--now=@" + std::to_string(step * 30), secret});
    std::string code = r.Output.substr(0, r.Output.find_first_of("\r\n"));
    return r.ExitCode == 0 ? code : std::string();
}

class BrowserLogin : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (access(kOathtool, X_OK) != 0 || !StartServer()) return;
        SeedUsers();
        StartBrowsers();
    }

    static void SeedUsers() {
        test::TruncateTables(
            {"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs", "optionen"});
        auto user = [](const char* name, const char* password, const char* flags) {
            return std::string("('") + name + "', '" + HashPassword(name, password) + "', 1, 0, " + flags +
                   ")";
        };
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ, FORCE_2FA, "
            "RESETPASSWORD) VALUES " +
            user("Meier", "Lage#2024", "0, 0, '0'") + ", " + user("Einzel", "Lage#2024", "0, 0, '0'") + ", " +
            user("Rater", "Lage#2024", "0, 0, '0'") + ", " + user("Neuling", "Start#1", "0, 0, '1'") + ", " +
            user("Zwang", "Zwei#Fa1", "0, 1, '0'") +
            ";\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
            "('ELW 1', '', NULL, 1, '0'), ('Lagedienst', '', NULL, 0, '0');\n"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Lagedienst', 'Meier');");
    }

    void SetUp() override {
        if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
        if (access(kOathtool, X_OK) != 0) GTEST_SKIP() << "oathtool ist nicht installiert";
        NeedBrowser();
        if (HasFatalFailure()) return;
        // every flow starts without a session
        Driver->Navigate(Base + "/");
        Driver->DeleteAllCookies();
    }

    void Open(const std::string& path) { Driver->Navigate(Base + path); }

    // Fills the login form on a fresh login page and sends it.
    void SubmitLogin(const std::string& benutzer, const std::string& passwort) {
        Open("/");
        Driver->Type("#benutzer", benutzer);
        Driver->Type("#passwort", passwort);
        Driver->Click("#anmeldung button[type=submit]");
    }

    // The text of the page's message box once it is shown.
    std::string Message() {
        std::string text;
        Driver->WaitFor([&] {
            auto e = Driver->Find("#meldung");
            text = e && Driver->Displayed(*e) ? Driver->Text(*e) : std::string();
            return !text.empty();
        });
        return text;
    }

    // Until the message box shows exactly `text`; the text shown last otherwise.
    std::string MessageIs(const std::string& text) {
        std::string shown;
        Driver->WaitFor([&] {
            auto e = Driver->Find("#meldung");
            shown = e && Driver->Displayed(*e) ? Driver->Text(*e) : std::string();
            return shown == text;
        });
        return shown;
    }

    // Waits for the start page of a logged-in user and returns the shown user and function. The page
    // names the function, not the user level, and the footer shows no empty version field.
    std::pair<std::string, std::string> StartPage() {
        EXPECT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();
        EXPECT_EQ(test::UrlPath(Driver->CurrentUrl()), "/");
        EXPECT_FALSE(Driver->Find("#angabe-rolle"));
        std::string footer = Driver->Text(".fusszeile");
        EXPECT_EQ(footer.find("—"), std::string::npos) << footer;
        EXPECT_EQ(footer.find("Produktversion"), std::string::npos) << footer; // 0.0.0.0: not from a setup
        EXPECT_NE(footer.find("Programmversion"), std::string::npos) << footer;
        return {Driver->Text("#angabe-benutzer"), Driver->Text("#angabe-funktion")};
    }

    // Logs out through the button in the header band and waits for the login page.
    void Logout() {
        Driver->Click(".kopfleiste form.abmelden button");
        Driver->WaitForVisible("#anmeldung");
    }
};

} // namespace

TEST_F(BrowserLogin, SeveralFunctionsOfferTheChoice) {
    Open("/");
    EXPECT_EQ(Driver->Title(), "Anmeldung – vyx:web");
    Shot("anmelden");
    SubmitLogin("meier", "Lage#2024"); // the stored spelling is Meier
    Driver->WaitForVisible("#funktion");
    EXPECT_FALSE(Driver->Displayed(Driver->Element("#anmeldung")));
    EXPECT_EQ(Message(), "Bitte wählen Sie die Funktion, in der Sie arbeiten.");
    nlohmann::json options =
        Driver->Execute("return Array.from(document.querySelectorAll('#funktion option'), o => o.value);");
    EXPECT_EQ(options, nlohmann::json::array({"ELW 1", "Lagedienst"}));
    Shot("funktionswahl");
    Driver->Click("#funktion option[value='Lagedienst']");
    Driver->Click("#funktionswahl button[type=submit]");
    auto [benutzer, funktion] = StartPage();
    EXPECT_EQ(benutzer, "Meier");
    EXPECT_EQ(funktion, "Lagedienst");
    EXPECT_EQ(Driver->Title(), "Start – vyx:web");
    EXPECT_EQ(Driver->Text("#kennwort-link"), "Kennwort ändern");
    EXPECT_EQ(Driver->Text("#zweifaktor-link"), "Zweiten Faktor einrichten");
    Shot("start");

    Logout();
    Open("/html/start"); // without a session every page leads to the login
    EXPECT_TRUE(Driver->WaitForPath("/"));
    EXPECT_TRUE(Driver->Displayed(Driver->WaitForVisible("#anmeldung")));
}

TEST_F(BrowserLogin, OneFunctionLogsInDirectly) {
    SubmitLogin("Einzel", "Lage#2024");
    auto [benutzer, funktion] = StartPage();
    EXPECT_EQ(benutzer, "Einzel");
    EXPECT_EQ(funktion, "ELW 1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_logins WHERE BENUTZERNAME = 'Einzel' AND AKTION LIKE "
                     "'Fehlerhafte%'"),
              "0");
    Logout();
}

TEST_F(BrowserLogin, WrongPasswordShowsTheServersMessage) {
    SubmitLogin("Meier", "lage#2024");
    EXPECT_EQ(Message(), kWrongPassword);
    EXPECT_EQ(test::UrlPath(Driver->CurrentUrl()), "/");
    EXPECT_TRUE(Driver->Displayed(Driver->Element("#anmeldung")));
    EXPECT_FALSE(Driver->Displayed(Driver->Element("#funktionswahl")));
    // the password is selected for the next try
    EXPECT_EQ(Driver->Execute("return document.activeElement.id;"), "passwort");
    Shot("falsches-kennwort");
}

TEST_F(BrowserLogin, FiveFailuresThrottleEvenTheRightPassword) {
    for (int i = 1; i <= 5; ++i) {
        SubmitLogin("Rater", "falsch" + std::to_string(i));
        EXPECT_EQ(Message(), kWrongPassword) << i;
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_logins WHERE BENUTZERNAME = 'Rater' AND AKTION = "
                     "'Fehlerhafte Anmeldung bei der Vorprüfung'"),
              "5");
    SubmitLogin("Rater", "Lage#2024");
    EXPECT_EQ(Message(), kThrottled);
    Shot("gesperrt");
    Open("/html/start");
    EXPECT_TRUE(Driver->WaitForPath("/")) << "keine Sitzung nach der Sperre";
    // once the failures are older than five minutes the right password gets in again
    test::ExecScript("UPDATE user_logins SET ADD_TIMESTAMP = DATE_SUB(NOW(), INTERVAL 6 MINUTE) WHERE "
                     "BENUTZERNAME = 'Rater'");
    SubmitLogin("Rater", "Lage#2024");
    EXPECT_EQ(StartPage().first, "Rater");
    Logout();
}

TEST_F(BrowserLogin, ResetPasswordMustBeChangedFirst) {
    SubmitLogin("Neuling", "Start#1");
    ASSERT_TRUE(Driver->WaitForText("#titel", "Kennwort ändern"));
    EXPECT_EQ(Driver->Title(), "Kennwort ändern – vyx:web");
    Open("/html/start"); // the same page, whatever is asked for
    ASSERT_TRUE(Driver->WaitForText("#titel", "Kennwort ändern"));
    EXPECT_FALSE(Driver->Find("#angabe-benutzer"));
    Shot("kennwort-aendern");

    Driver->Type("#oldpassword", "Start#1");
    Driver->Type("#newpassword", "Neu#Kennwort2");
    Driver->Type("#newpassword2", "Neu#Kennwort2");
    Driver->Click("#kennwort-aendern button[type=submit]");
    EXPECT_EQ(Message(), "Das Kennwort wurde geändert. Bitte melden Sie sich mit dem neuen Kennwort an.");
    // the page returns to the login; the session was ended by the change
    Driver->WaitForVisible("#anmeldung");
    EXPECT_EQ(Scalar("SELECT RESETPASSWORD FROM benutzer WHERE BENUTZERNAME = 'Neuling'"), "0");

    SubmitLogin("Neuling", "Start#1");
    EXPECT_EQ(Message(), kWrongPassword);
    SubmitLogin("Neuling", "Neu#Kennwort2");
    EXPECT_EQ(StartPage().first, "Neuling");
    Logout();
}

TEST_F(BrowserLogin, ForcedSecondFactorIsSetUpAndThenAsked) {
    SubmitLogin("Zwang", "Zwei#Fa1");
    ASSERT_TRUE(Driver->WaitForText("#titel", "Zweiter Faktor erforderlich"));
    Shot("zweiter-faktor-erforderlich");
    Open("/html/2fa_setup"); // only after the password is confirmed
    EXPECT_TRUE(Driver->WaitForPath("/html/2fa_password"));
    Open("/");
    Driver->WaitForVisible("#einrichten");
    Driver->Click("#einrichten");
    ASSERT_TRUE(Driver->WaitForPath("/html/2fa_password"));

    Driver->Type("#password", "Zwei#Fa1");
    Driver->Click("#kennwort-bestaetigen button[type=submit]");
    ASSERT_TRUE(Driver->WaitForPath("/html/2fa_setup")) << Driver->CurrentUrl();
    std::string shown = Driver->Text(Driver->WaitForVisible("#geheimnis"));
    EXPECT_TRUE(std::regex_match(shown, std::regex("([A-Z2-7]{4} ){7}[A-Z2-7]{4}"))) << shown;
    std::string secret = std::regex_replace(shown, std::regex(" "), "");
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
    EXPECT_NE(Driver->Attribute(Driver->Element("#otpauth"), "href").value_or("").find("secret=" + secret),
              std::string::npos);
    // stored protected, not as the shown text
    std::string stored = Scalar("SELECT mfa_token FROM benutzer WHERE BENUTZERNAME = 'Zwang'");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(secret), std::string::npos);
    Shot("zweiter-faktor-einrichten");
    // a code too short: the page's own message, not the browser's
    Driver->Type("#totp", "12");
    Driver->Click("#code-einrichten button[type=submit]");
    EXPECT_EQ(MessageIs("Bitte den sechsstelligen Code eingeben."),
              "Bitte den sechsstelligen Code eingeben.");
    Shot("code-zu-kurz");

    AvoidStepEnd();
    int64_t setupStep = CurrentStep();
    std::string code = OathCode(secret, setupStep);
    ASSERT_EQ(code.size(), 6u) << code;
    Driver->Type("#totp", code);
    Driver->Click("#code-einrichten button[type=submit]");
    EXPECT_EQ(MessageIs("Der zweite Faktor ist eingerichtet. Sie werden weitergeleitet …"),
              "Der zweite Faktor ist eingerichtet. Sie werden weitergeleitet …");
    EXPECT_EQ(StartPage().first, "Zwang");
    EXPECT_FALSE(Driver->Find("#zweifaktor-link")); // set up: no longer offered
    EXPECT_TRUE(Driver->Find("#kennwort-link"));
    EXPECT_EQ(Scalar("SELECT mfa_typ FROM benutzer WHERE BENUTZERNAME = 'Zwang'"), "1");
    Logout();

    // from now on the password alone is not enough
    SubmitLogin("Zwang", "Zwei#Fa1");
    ASSERT_TRUE(Driver->WaitForPath("/html/2fa"));
    Driver->WaitForVisible("#code-pruefen");
    EXPECT_EQ(Driver->Title(), "Anmeldung bestätigen – vyx:web");
    Open("/html/start"); // every other page leads back to the code
    EXPECT_TRUE(Driver->WaitForPath("/html/2fa"));
    Driver->WaitForVisible("#code-pruefen");
    Driver->Click("#code-pruefen button[type=submit]"); // empty: the page's message
    EXPECT_EQ(MessageIs("Bitte den sechsstelligen Code eingeben."),
              "Bitte den sechsstelligen Code eingeben.");

    // a code of no step in the accepted window
    std::string wrong = "000000";
    for (int n = 0; n < 10; ++n) {
        wrong = std::string(6, char('0' + n));
        bool used = false;
        for (int64_t s = CurrentStep() - 2; s <= CurrentStep() + 2; ++s)
            used = used || OathCode(secret, s) == wrong;
        if (!used) break;
    }
    Driver->Type("#totp", wrong);
    Driver->Click("#code-pruefen button[type=submit]");
    EXPECT_EQ(MessageIs("Keine Berechtigung: TOTP ungültig"), "Keine Berechtigung: TOTP ungültig");
    Shot("code-falsch");

    // The setup's step is used up: type the code of a later step, which the server accepts while that
    // step is its current or next one.
    AvoidStepEnd();
    int64_t step = std::max(setupStep + 1, CurrentStep());
    Driver->Type("#totp", OathCode(secret, step));
    Driver->Click("#code-pruefen button[type=submit]");
    EXPECT_EQ(StartPage().first, "Zwang");
    EXPECT_FALSE(Driver->Find("#zweifaktor-link"));
    Shot("start-nach-code");
    Logout();
}

// The first administrator changes the password printed at set-up from the start page, and stays
// logged in.
TEST_F(BrowserLogin, TheFirstAdministratorChangesThePrintedPassword) {
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
    ASSERT_TRUE(CreateFirstAdmin("admin", "Gedruckt#1", "Einsatzleitung"));
    SubmitLogin("admin", "Gedruckt#1");
    auto [benutzer, funktion] = StartPage();
    EXPECT_EQ(benutzer, "admin");
    EXPECT_EQ(funktion, "Einsatzleitung");
    Driver->Click("#kennwort-link");
    ASSERT_TRUE(Driver->WaitForPath("/html/kennwort"));
    EXPECT_EQ(Driver->Title(), "Kennwort ändern – vyx:web");
    Driver->WaitForVisible("#kennwort-aendern");
    Shot("kennwort-selbst-aendern");
    Driver->Type("#oldpassword", "Falsch#1");
    Driver->Type("#newpassword", "Eigenes#Kennwort2");
    Driver->Type("#newpassword2", "Eigenes#Kennwort2");
    Driver->Click("#kennwort-aendern button[type=submit]");
    EXPECT_EQ(MessageIs("Keine Berechtigung: Das eingegebene Passwort ist nicht korrekt!"),
              "Keine Berechtigung: Das eingegebene Passwort ist nicht korrekt!");
    Driver->Type("#oldpassword", "Gedruckt#1");
    Driver->Click("#kennwort-aendern button[type=submit]");
    EXPECT_EQ(MessageIs("Das Kennwort wurde geändert. Sie werden zur Startseite weitergeleitet …"),
              "Das Kennwort wurde geändert. Sie werden zur Startseite weitergeleitet …");
    EXPECT_EQ(StartPage().first, "admin"); // the session goes on
    Logout();
    SubmitLogin("admin", "Gedruckt#1");
    EXPECT_EQ(Message(), kWrongPassword);
    SubmitLogin("admin", "Eigenes#Kennwort2");
    EXPECT_EQ(StartPage().first, "admin");
    Logout();
    SeedUsers();
}
