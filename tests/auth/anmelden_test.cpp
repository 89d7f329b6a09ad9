/*
 * Exercises login, second factor, password change and logout by calling the handlers directly with
 * hand-made requests, against a test server's settings and tables that are refilled for each
 * LoginTest case. A successful login puts a session into the shared SessionList and its id into a
 * cookie; the later steps take that session and raise, replace or end it. The rows of user_logins
 * are both the log and the basis of the throttle, so failures left over from one step can refuse
 * the next. A test that needs other settings calls StartServer before it changes any row, because
 * that call fills the tables again.
 */
#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/anmelden.h"
#include "auth/benutzer.h"
#include "auth/rechte.h"
#include "auth/sessions.h"
#include "auth/totp.h"
#include "common/dpapi.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
// The output of a test tool, without its line end.
std::string Tool(const std::string& cmd) {
    // The exit status is not looked at. A tool that fails without output gives an empty string,
    // which std::stoi answers with an exception in the tests that turn the code into a number.
    std::string out;
    test::RunCommand(cmd, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Googletest builds a new object for every test, but the session list, the clock and the database
// outlive it. These must therefore be reset by hand.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override { StartServer(""); }
    void TearDown() override {
        SessionList().Clear();
        Server.reset();
        // The providers set by the tests capture a local variable by reference, and that variable
        // is gone once the test body has ended. The next test must not inherit such a clock.
        SetUnixNowProvider(nullptr);
    }
    // May be called again inside a test: it drops all sessions, replaces the server and puts the
    // tables back to the rows below. The ASSERT leaves only this function, so a failed start
    // within a test body does not stop that test by itself.
    void StartServer(const std::string& extraIni) {
        SessionList().Clear();
        Server.reset();
        Server = std::make_unique<test::TTestServer>(test::DefaultIni(extraIni));
        ASSERT_TRUE(Server->Start());
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "uhs",
                              "einsatzmittel", "optionen"});
        // The user name is part of the hash, so equal passwords still need a hash per user.
        auto hash = [](const char* u, const char* p) { return HashPassword(u, p); };
        // Each user differs in one point: Zweit has a second factor, Zwang must set one up, Reset
        // must change the password, Gesperrt lacks VYXWEB. The user stationlogin shares its name,
        // but not its password, with the login of points 3 and 4. A function with ALLGEMEIN 0
        // needs a row in lf_benutzer_funktionen, which Eigene has for meier and Geheim has for
        // nobody. Point 7 ended in 2020 and is no longer active.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ, FORCE_2FA, "
            "RESETPASSWORD) "
            "VALUES ('Meier', '" +
            hash("Meier", "geheim") +
            "', 1, 3, NULL, 0, '0'),"
            "('Zweit', '" +
            hash("Zweit", "geheim") +
            "', 1, 0, 1, 0, '0'),"
            "('Zwang', '" +
            hash("Zwang", "geheim") +
            "', 1, 0, 0, 1, '0'),"
            "('Reset', '" +
            hash("Reset", "geheim") +
            "', 1, 0, 0, 0, '1'),"
            "('Gesperrt', '" +
            hash("Gesperrt", "geheim") +
            "', 0, 0, 0, 0, '0'),"
            "('stationlogin', '" +
            hash("stationlogin", "anders") +
            "', 1, 5, 0, 0, '0');"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
            "('ELW', '', NULL, 1, NULL), ('Stab', 'abteilung', 'Stab', 1, '0'), ('Geheim', '', NULL, 0, "
            "'0'), "
            "('InfoF', 'Info', NULL, 1, '0'), ('Versteckt', '', NULL, 1, '1'), ('a@b', '', NULL, 1, '0'), "
            "('Eigene', 'einsatzleiter', NULL, 0, '0');"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Eigene', 'meier'), ('a@b', "
            "'meier');"
            "INSERT INTO uhs (ID, BEZEICHNUNG, LOGIN, PASSWORT, TYP, BEGINN, ENDE, UHS_ANSICHT) VALUES "
            "(7, 'UHS Alt', 'alt', 'pw', 0, '2020-01-01', '2020-01-02', 'a'),"
            "(3, 'Betreuung Süd', 'StationLogin', 'Stati0n!', 1, '2020-01-01', '2099-01-01', 'b'),"
            "(4, 'UHS Nord', 'StationLogin', 'Stati0n!', 0, '2020-01-01', '2099-01-01', 'liste');");
    }
    // Runs one login and returns its session, or null if it was refused. The caller tells the
    // reasons apart by error: it holds the message of the exception, and is emptied when Anmelden
    // returned normally.
    TSessionPtr Login(std::initializer_list<std::pair<const char*, const char*>> params,
                      std::string* error = nullptr, const char* method = "POST") {
        TRequestInfo req;
        req.Command = method;
        // The same address is used for the lookup at the end and by the tests that call Find
        // themselves.
        req.RemoteIP = "10.0.0.9";
        for (auto& [k, v] : params) req.Params.Add(k, v);
        TResponseInfo resp;
        try {
            Anmelden(req, resp, nullptr);
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            return nullptr;
        }
        if (error) error->clear();
        if (resp.Cookies.empty()) return nullptr;
        // The id comes from the first cookie. The returned pointer keeps the session object
        // readable even after the list has dropped it, which several tests rely on to compare old
        // and new ids.
        return SessionList().Find(resp.Cookies[0].Value, "10.0.0.9");
    }
    std::unique_ptr<test::TTestServer> Server;
};
} // namespace

TEST(PasswordHash, KnownValueAndNonAscii) {
    EXPECT_EQ(HashPassword("Meier", "geheim"),
              "b465f21248b44f1dadbfe8a6da9a00ea"); // md5sum of "q8#meier:geheim&%5"
    // Each character outside ASCII enters the hash as one question mark, not one per UTF-8 byte:
    // the two letters here take four bytes but give two marks.
    EXPECT_EQ(HashPassword("x", "Grüße"), HashPassword("x", "Gr??e"));
}

// One login per row, covering the order of user, password and function checks as well as the
// levels that a login can end in.
TEST_F(LoginTest, LoginOutcomes) {
    struct {
        const char* user;
        const char* pass;
        const char* funktion;
        const char* error;     // empty: logged in
        const char* userlevel; // of the session
        // The result of GetLoginState: 1 is fully logged in, 0 waits for the code of the second
        // factor, 2 must first set up the factor or change the password, and -1 means no session.
        int state;
    } cases[] = {
        {"meier", "geheim", "ELW", "", "default", 1},
        {"meier", "geheim", "Eigene", "", "einsatzleiter", 1},
        {"meier", "falsch", "ELW", "Keine Berechtigung: Benutzername oder Kennwort falsch", "", -1},
        {"meier", "geheim", "Geheim",
         "Keine Berechtigung: Benutzer hat keine Berechtigung für die gewählte Funktion.", "", -1},
        {"meier", "geheim", "InfoF",
         "Das Userlevel \"info\" ist reserviert und kann nicht einer Funktion zugewiesen werden. ", "", -1},
        {"meier", "geheim", "VYXInfo.exe", "", "info", 1},
        {"gesperrt", "geheim", "ELW", "Keine Berechtigung: Benutzername oder Kennwort falsch", "", -1},
        {"zweit", "geheim", "ELW", "", "2fa", 0},
        {"zwang", "geheim", "ELW", "", "force2fa", 2},
        {"reset", "geheim", "ELW", "", "resetpw", 2},
        {"meier", "geheim", "*UHS*7", "UHS oder Betreuungsstelle nicht gefunden oder nicht aktiv.", "", -1},
        {"STATIONLOGIN", "Stati0n!", "*BETREUUNG*3", "", "betreuung", 1},
        {"stationlogin", "stati0n!", "*BETREUUNG*3", "Keine Berechtigung: Benutzername oder Kennwort falsch",
         "", -1},
        {"meier", "geheim", "*BETREUUNG*3", "", "betreuung", 1},
        {"", "geheim", "ELW", "Ungültiger Aufruf: Kein Benutzername angegeben", "", -1},
        {"meier", "", "ELW", "Ungültiger Aufruf: Kein Passwort angegeben", "", -1},
        {"meier", "geheim", "", "Ungültiger Aufruf: Keine Funktion angegeben", "", -1},
    };
    for (auto& c : cases) {
        std::string error;
        TSessionPtr s = Login({{"benutzer", c.user}, {"passwort", c.pass}, {"funktion", c.funktion}}, &error);
        EXPECT_EQ(error, c.error) << c.user << "/" << c.funktion;
        // For a refused login s is null, and GetLoginState must answer -1 to that.
        EXPECT_EQ(GetLoginState(s.get()), c.state) << c.user << "/" << c.funktion;
        if (s) {
            EXPECT_EQ(s->Value("userlevel"), c.userlevel) << c.user;
        }
        // Every row starts without sessions and without logged failures. Otherwise the refusals
        // for meier would add up in user_logins and the throttle could hide the message a later
        // row expects.
        SessionList().Clear();
        test::ExecScript("DELETE FROM user_logins");
    }
}

TEST_F(LoginTest, SessionValuesOfTheLogins) {
    TSessionPtr s = Login({{"benutzer", "MEIER"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Value("benutzer"), "Meier"); // the stored spelling
    EXPECT_EQ(s->Value("ownpassword"), "1");
    EXPECT_EQ(s->Value("stufe"), "3");
    TSessionPtr station =
        Login({{"benutzer", "stationlogin"}, {"passwort", "Stati0n!"}, {"funktion", "*BETREUUNG*3"}});
    ASSERT_TRUE(station);
    EXPECT_EQ(station->Value("funktion"), "Betreuung Süd");
    EXPECT_EQ(station->Value("ownpassword"), "0");
    EXPECT_EQ(station->Value("stufe"), "0"); // not the admin level of the user "stationlogin"
    TSessionPtr z = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    // While the code is outstanding, userlevel holds 2fa and the level of the chosen function
    // waits in targetuserlevel. Auth2FA later makes it the real one.
    EXPECT_EQ(z->Value("targetuserlevel"), "default");
    EXPECT_EQ(z->Value("mfa_typ"), "1");
    // Three logins, three rows: the one still waiting for its second factor is logged as well.
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Anmeldung Funktion%'"), 3);
}

// The limit is reached by five failures in the table, whether or not a good login lies between
// them: four failures still let the right password in, the fifth locks the name.
TEST_F(LoginTest, ThrottleAfterFiveFailures) {
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(Login({{"benutzer", "meier"}, {"passwort", "x"}, {"funktion", "ELW"}}));
    EXPECT_TRUE(Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}}));
    EXPECT_FALSE(Login({{"benutzer", "meier"}, {"passwort", "x"}, {"funktion", "ELW"}}));
    std::string error;
    // The name is written differently here than in the failures, and still counts as the same
    // user.
    EXPECT_FALSE(Login({{"benutzer", "Meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}}, &error));
    EXPECT_EQ(
        error,
        "Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen fehlerhaften Logins "
        "in den letzten 5 Minuten abgelehnt.");
    // Still five, so the refused attempt with the right password was not logged as another
    // failure.
    EXPECT_EQ(
        test::CountRows(
            "SELECT COUNT(*) AS N FROM user_logins WHERE AKTION = 'Fehlerhafte Anmeldung mit Funktion ELW'"),
        5);
    // the failures lock the user name from every address
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE ADRESSE = '10.0.0.9' AND AKTION "
                              "LIKE 'Fehlerhafte%'"),
              5);
    {
        // Built by hand and not with Login, because that helper has a fixed address and this
        // request must come from another one.
        TRequestInfo req;
        req.Command = "POST";
        req.RemoteIP = "10.0.0.10";
        for (auto [k, v] : {std::pair{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}})
            req.Params.Add(k, v);
        TResponseInfo resp;
        EXPECT_EQ(test::ErrorOf([&] { Anmelden(req, resp, nullptr); }),
                  "Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen fehlerhaften "
                  "Logins in den letzten 5 Minuten abgelehnt.");
        EXPECT_TRUE(resp.Cookies.empty());
    }
    EXPECT_FALSE(Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}}));
    // failures older than five minutes no longer count
    test::ExecScript("UPDATE user_logins SET ADD_TIMESTAMP = DATE_SUB(NOW(), INTERVAL 6 MINUTE)");
    // Setting the rows back by six minutes takes the place of waiting, since the throttle goes by
    // their timestamps.
    EXPECT_TRUE(Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}}));
}

TEST_F(LoginTest, AnAddressWithManyFailuresIsRefusedBeforeItsAttemptsCount) {
    StartServer("[Session]\nFailedLoginsPerAddress=7");
    // Like Login but with a free choice of address; returns the message of the refusal, or an
    // empty string if the login went through.
    auto attempt = [](const char* user, const char* password, const char* from) {
        TRequestInfo req;
        req.Command = "POST";
        req.RemoteIP = from;
        for (auto [k, v] : {std::pair{"benutzer", user}, {"passwort", password}, {"funktion", "ELW"}})
            req.Params.Add(k, v);
        TResponseInfo resp;
        return test::ErrorOf([&] { Anmelden(req, resp, nullptr); });
    };
    // The two messages show which check refused: wrong means the password was compared, throttled
    // means the limit had already been reached.
    const std::string wrong = "Keine Berechtigung: Benutzername oder Kennwort falsch";
    const std::string throttled =
        "Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen "
        "fehlerhaften Logins in den letzten 5 Minuten abgelehnt.";
    // seven guesses from one address at several user names
    for (const char* user : {"zweit", "zwang", "reset", "zweit", "zwang", "reset", "zweit"})
        EXPECT_EQ(attempt(user, "rate", "10.0.0.20"), wrong) << user;
    // then the address is refused, even with the right password, and its attempts are not counted
    EXPECT_EQ(attempt("meier", "falsch", "10.0.0.20"), throttled);
    // The seven guesses are spread as 3 for zweit, 2 for zwang and 2 for reset. No name reaches
    // five, so only the limit of the address can be the cause here.
    EXPECT_EQ(attempt("meier", "geheim", "10.0.0.20"), throttled);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"), 7);
    // A refusal by address leaves no row under the name that was tried, so a crowded address
    // cannot lock meier out elsewhere.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE BENUTZERNAME = 'meier'"), 0);
    // the user names it guessed at stay open to other addresses (fewer than five failures each)
    EXPECT_EQ(attempt("meier", "geheim", "10.0.0.21"), "");
    EXPECT_EQ(attempt("Reset", "geheim", "10.0.0.21"), "");
    // after five minutes the address may try again
    test::ExecScript("UPDATE user_logins SET ADD_TIMESTAMP = DATE_SUB(NOW(), INTERVAL 6 MINUTE)");
    EXPECT_EQ(attempt("meier", "geheim", "10.0.0.20"), "");
}

TEST_F(LoginTest, DepartmentLimitAndKillSessions) {
    // The key is written stab while the department is Stab, so the setting is matched without
    // regard to case.
    StartServer("[Abteilungslimit]\nstab=2\n[Session]\nKillSessions=1");
    ASSERT_TRUE(Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "Stab"}}));
    // the same user again: the older session goes first, so the limit is not reached by it
    ASSERT_TRUE(Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "Stab"}}));
    EXPECT_EQ(SessionList().Count(), 1u);
    // This session still has to set up its second factor, yet it takes a place in the department.
    // With meier and zwang the limit of 2 is full, and the login of reset below is refused.
    ASSERT_TRUE(Login({{"benutzer", "zwang"}, {"passwort", "geheim"}, {"funktion", "Stab"}}));
    std::string error;
    EXPECT_FALSE(Login({{"benutzer", "reset"}, {"passwort", "geheim"}, {"funktion", "Stab"}}, &error));
    EXPECT_EQ(error, "Keine Berechtigung: Maximale Anzahl gleichzeitiger Anmeldungen für Abteilung \"Stab\" "
                     "erreicht (2).");
    // The refusal is logged under a text of its own, not as a failed login.
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION = 'Abgelehnte Anmeldung wegen "
                        "Abteilungslimit "
                        "mit Funktion Stab'"),
        1);
}

TEST_F(LoginTest, OnlySingleSignOn) {
    StartServer("[OIDC]\nAktiv=1\nAllowLocalLogin=0");
    std::string error;
    EXPECT_FALSE(Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}}, &error));
    EXPECT_EQ(
        error,
        "Keine Berechtigung: Die Anmeldung mit Benutzername und Kennwort ist auf diesem Server abgeschaltet. "
        "Bitte melden Sie sich über Single Sign-On an.");
    // The pre-check has to be closed too, with the same message; otherwise it would still tell
    // whether a password is right.
    TRequestInfo req;
    req.Params.Add("benutzer", "meier");
    req.Params.Add("passwort", "geheim");
    TResponseInfo resp;
    EXPECT_EQ(test::ErrorOf([&] { AnmeldenPruefen(req, resp); }), error);
}

// A login by GET answers with a redirect to the start page and sets the session cookie in the same
// response.
TEST_F(LoginTest, LoginByGetRedirects) {
    TRequestInfo req;
    req.Command = "GET";
    req.RemoteIP = "1.1.1.1";
    req.Params.Add("benutzer", "meier");
    req.Params.Add("passwort", "geheim");
    req.Params.Add("funktion", "ELW");
    TResponseInfo resp;
    Anmelden(req, resp, nullptr);
    EXPECT_EQ(resp.ResponseNo, 302);
    EXPECT_EQ(resp.Location, "/");
    ASSERT_EQ(resp.Cookies.size(), 1u);
}

TEST_F(LoginTest, PreCheckOffersTheFunctions) {
    // Leaves point 3 as the only one with the login StationLogin, so that the pre-check for it
    // finds a single choice.
    test::ExecScript("UPDATE uhs SET LOGIN='x' WHERE ID = 4");
    TRequestInfo req;
    req.RemoteIP = "1.1.1.1";
    req.Params.Add("benutzer", "meier");
    req.Params.Add("passwort", "geheim");
    TResponseInfo resp;
    AnmeldenPruefen(req, resp);
    EXPECT_EQ(resp.ContentType, "application/json");
    // Functions come first, sorted by name without regard to case, then the points. Geheim is
    // missing because meier has no right to it, Versteckt because it is hidden, and a@b is left
    // out although it is assigned to him. A user of vyx:web is offered the active points as well.
    EXPECT_EQ(resp.ContentText,
              "{\"funktionen\":[{\"wert\":\"Eigene\",\"bezeichnung\":\"Eigene\",\"art\":\"funktion\"},"
              "{\"wert\":\"ELW\",\"bezeichnung\":\"ELW\",\"art\":\"funktion\"},"
              "{\"wert\":\"InfoF\",\"bezeichnung\":\"InfoF\",\"art\":\"funktion\"},"
              "{\"wert\":\"Stab\",\"bezeichnung\":\"Stab\",\"art\":\"funktion\"},"
              "{\"wert\":\"*UHS*4\",\"art\":\"uhs\",\"bezeichnung\":\"UHS Nord\"},"
              "{\"wert\":\"*BETREUUNG*3\",\"art\":\"betreuung\",\"bezeichnung\":\"Betreuung S\\u00fcd\"}],"
              "\"status\":\"funktionswahl\"}");
    // the station's own login: only its points
    TRequestInfo st;
    st.Params.Add("benutzer", "stationlogin");
    st.Params.Add("passwort", "Stati0n!");
    TResponseInfo stResp;
    AnmeldenPruefen(st, stResp);
    EXPECT_EQ(stResp.ContentText, "{\"status\":\"angemeldet\"}"); // only the care station: logged in at once
    // The only session is the one of the station. The pre-check for meier left several choices
    // open and therefore created none.
    EXPECT_EQ(SessionList().Count(), 1u);
    // wrong for everything
    TRequestInfo bad;
    bad.Params.Add("benutzer", "meier");
    bad.Params.Add("passwort", "nein");
    TResponseInfo badResp;
    EXPECT_EQ(test::ErrorOf([&] { AnmeldenPruefen(bad, badResp); }),
              "Keine Berechtigung: Benutzername oder Kennwort falsch");
    // A failed pre-check is logged with its own text, which names no function because none has
    // been chosen yet.
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION = 'Fehlerhafte Anmeldung bei der "
                        "Vorprüfung'"),
        1);
}

// Goes through the rules for a new password in the order in which they apply, then through the
// sessions that a change ends. The name rule ignores case and accents, so xxMéierxx counts as
// holding meier.
TEST_F(LoginTest, LogoutAndPasswordChange) {
    TSessionPtr other = Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    TSessionPtr s = Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    // Without KillSessions two logins of one user live side by side, which the count after the
    // password changes depends on.
    ASSERT_TRUE(s && other);
    // Sends one change and returns the message of the refusal, or an empty string if the password
    // was changed.
    auto change = [&](TSession* session, const char* oldpw, const char* pw1, const char* pw2) {
        TRequestInfo req;
        req.Params.Add("oldpassword", oldpw);
        req.Params.Add("newpassword", pw1);
        req.Params.Add("newpassword2", pw2);
        TResponseInfo resp;
        return test::ErrorOf([&] { UserChangePassword(req, resp, session); });
    };
    EXPECT_EQ(change(s.get(), "geheim", "a1", "a2"), "Keine Berechtigung: Passwörter stimmen nicht überein!");
    // The word geheim has only six characters, but the answer is about the unchanged password, so
    // that comparison comes before the length check.
    EXPECT_EQ(change(s.get(), "geheim", "geheim", "geheim"),
              "Keine Berechtigung: Das alte und neue Passwort müssen unterschiedlich sein!");
    // The new password satisfies the length rule, so the wrong old one is the only thing left to
    // refuse.
    EXPECT_EQ(change(s.get(), "falsch", "neu1neu1", "neu1neu1"),
              "Keine Berechtigung: Das eingegebene Passwort ist nicht korrekt!");
    // at least 8 characters, counted as characters
    for (const char* tooShort : {"", "a", "sieben7", "äöüäöü1"})
        EXPECT_EQ(change(s.get(), "geheim", tooShort, tooShort),
                  "Keine Berechtigung: Das neue Passwort muss mindestens 8 Zeichen lang sein!")
            << tooShort;
    // nor one that holds the user name, however written
    for (const char* withName : {"meier2024!", "1MEIER2345", "xxMéierxx"})
        EXPECT_EQ(change(s.get(), "geheim", withName, withName),
                  "Keine Berechtigung: Das neue Passwort darf den Benutzernamen nicht enthalten!")
            << withName;
    // Exactly eight characters is the shortest length accepted. The refused äöüäöü1 above has 7
    // characters but 13 bytes, so counting bytes would have let it through.
    EXPECT_EQ(change(s.get(), "geheim", "achtacht", "achtacht"), "");
    EXPECT_EQ(change(s.get(), "achtacht", "achtacht", "achtacht"),
              "Keine Berechtigung: Das alte und neue Passwort müssen unterschiedlich sein!");
    EXPECT_EQ(change(s.get(), "achtacht", "geheim", "geheim"),
              "Keine Berechtigung: Das neue Passwort muss mindestens 8 Zeichen lang sein!");
    EXPECT_EQ(change(s.get(), "achtacht", "geheim00", "geheim00"), "");
    EXPECT_EQ(change(s.get(), "geheim00", "geheim00", "geheim00"),
              "Keine Berechtigung: Das alte und neue Passwort müssen unterschiedlich sein!");
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('REGEX_PASSWORD', '[0-9]')");
    // The pattern is read from the table at each change, so it applies without a restart. It only
    // has to be found somewhere: the single digit in mit1ziffer is enough.
    EXPECT_EQ(change(s.get(), "geheim00", "ohneziffer", "ohneziffer"),
              "Keine Berechtigung: Das Passwort entspricht nicht den Regeln!");
    EXPECT_EQ(change(s.get(), "geheim00", "mit1ziffer", "mit1ziffer"), "");
    EXPECT_EQ(SessionList().Count(), 1u); // the other session of the user ended
    EXPECT_EQ(SessionList().Snapshot()[0], s);
    std::string name = "meier";
    EXPECT_TRUE(CheckUserPassword(name, "mit1ziffer"));
    // a station login has no own password
    TSessionPtr station =
        Login({{"benutzer", "stationlogin"}, {"passwort", "Stati0n!"}, {"funktion", "*BETREUUNG*3"}});
    // The new password would be too short as well, but the kind of login is checked first.
    EXPECT_EQ(change(station.get(), "a", "b", "b"),
              "Keine Berechtigung: Diese Anmeldung verwaltet kein eigenes vyx:web-Passwort");
    TRequestInfo req;
    TResponseInfo resp;
    // The same rule as a question: it is answered with JSON and not with an exception, so the page
    // can ask beforehand.
    UserCanChangePassword(req, resp, station.get());
    EXPECT_EQ(resp.ContentText,
              "{\"allowed\":false,\"message\":\"Diese Anmeldung verwendet kein vyx:web-Passwort. Das "
              "Passwort wird bei Ihrem Anmeldedienst ge\\u00e4ndert.\"}");
    // a reset session ends with the change
    TSessionPtr r = Login({{"benutzer", "reset"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    EXPECT_EQ(change(r.get(), "geheim", "neu2neu2", "neu2neu2"), "");
    EXPECT_EQ(SessionList().Find(r->SessionID(), "10.0.0.9"), nullptr);
    TResponseInfo out;
    Abmelden(out, s.get());
    EXPECT_EQ(out.Location, "/");
    EXPECT_EQ(SessionList().Find(s->SessionID(), "10.0.0.9"), nullptr);
}

// Checks the codes against fixed vectors and against a second implementation, so that an error in
// Base32 or in the time step cannot cancel itself out.
TEST(TOTP, RFCVectorsAndOathtool) {
    const std::string secret = Base32Encode("12345678901234567890");
    EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    EXPECT_EQ(Base32::Decode(secret), "12345678901234567890");
    struct {
        int64_t t;
        // Codes are compared as numbers, so leading zeros vanish: 81804 stands for the six digits
        // 081804.
        int code;
    } vectors[] = {{59, 287082},       {1111111109, 81804},  {1111111111, 50471},
                   {1234567890, 5924}, {2000000000, 279037}, {20000000000, 353130}};
    for (auto& v : vectors) {
        // The counter is the number of whole 30-second steps, so t = 59 gives 59 / 30 = 1.
        EXPECT_EQ(TotpCode(secret, v.t / 30), v.code) << v.t;
        // The command tries the time as @seconds first and, if the tool refuses that, repeats the
        // call with a written-out date. The error output of the first try is dropped so that only
        // the code is read.
        std::string byTool =
            Tool("oathtool --totp -b " + secret + " --now '@" + std::to_string(v.t) +
                 "' 2>/dev/null || oathtool --totp -b " + secret + " --now \"$(date -u -d @" +
                 std::to_string(v.t) + " '+%Y-%m-%d %H:%M:%S UTC')\"");
        EXPECT_EQ(std::stoi(byTool), v.code) << v.t;
    }
    std::string fresh = GenerateTotpSecret();
    // 32 Base32 characters of 5 bits each make 160 bits, that is 20 bytes.
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST_F(LoginTest, SecondFactor) {
    const std::string secret = GenerateTotpSecret();
    SetMfaToken("Zweit", secret);
    auto conn = test::TestConnection();
    {
        // Reads the column directly, since GetMfaToken would return the secret already
        // unprotected.
        TQuery q(*conn, "SELECT mfa_token FROM benutzer WHERE BENUTZERNAME='Zweit'");
        q.Open();
        EXPECT_TRUE(IsDPAPIProtected(q.FieldByName("mfa_token").AsString())); // protected at rest
    }
    EXPECT_EQ(GetMfaToken("Zweit"), secret);
    // A multiple of 30, so the clock stands at the very start of a step and the offsets below move
    // it by whole steps.
    int64_t now = 1772366400;
    // The lambda refers to now, so changing the variable later moves the clock of the server code
    // too.
    SetUnixNowProvider([&] { return now; });
    // Takes the code from the external tool and not from TotpCode, so both sides cannot share one
    // mistake.
    auto codeAt = [&](int64_t t) {
        return Tool("oathtool --totp -b " + secret + " --now \"$(date -u -d @" + std::to_string(t) +
                    " '+%Y-%m-%d %H:%M:%S UTC')\"");
    };
    auto auth = [&](TSession* s, const std::string& code) {
        TRequestInfo req;
        req.Params.Add("totp", code);
        TResponseInfo resp;
        return test::ErrorOf([&] { Auth2FA(req, resp, s); });
    };
    TSessionPtr s = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    ASSERT_EQ(GetLoginState(s.get()), 0);
    EXPECT_EQ(auth(s.get(), ""), "Ungültiger Aufruf: TOTP fehlt");
    EXPECT_EQ(auth(s.get(), codeAt(now - 60)), "Keine Berechtigung: TOTP ungültig"); // two steps away
    EXPECT_EQ(auth(s.get(), codeAt(now + 30)), "");                                  // the next step
    EXPECT_EQ(s->Value("userlevel"), "default");
    // The old object is raised as well, although its id no longer leads to a session in the list.
    EXPECT_EQ(GetLoginState(s.get()), 1);
    // the login goes on under a new session id: the id known before the code opens nothing
    EXPECT_EQ(SessionList().Find(s->SessionID(), "10.0.0.9"), nullptr);
    {
        auto renewed = SessionList().Snapshot();
        ASSERT_EQ(renewed.size(), 1u);
        EXPECT_NE(renewed[0]->SessionID(), s->SessionID());
        EXPECT_EQ(renewed[0]->Value("benutzer"), s->Value("benutzer"));
        EXPECT_EQ(GetLoginState(renewed[0].get()), 1);
    }
    // the same code cannot be used again, nor an older step
    TSessionPtr t = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    EXPECT_EQ(auth(t.get(), codeAt(now + 30)), "Keine Berechtigung: TOTP ungültig");
    // The step of now was never used, but it is older than the accepted one, now + 30, and is
    // refused for that reason.
    EXPECT_EQ(auth(t.get(), codeAt(now)), "Keine Berechtigung: TOTP ungültig");
    // Moves one step past the last accepted one: the code for the start plus 30 seconds is spent,
    // the one for plus 60 is new.
    now += 60;
    std::string code = codeAt(now);
    EXPECT_EQ(auth(t.get(), std::to_string(std::stoi(code))), ""); // as a number, leading zeros dropped
    // no secret: no code passes
    test::ExecScript(
        "UPDATE benutzer SET mfa_token = NULL, mfa_last_step = NULL WHERE BENUTZERNAME = 'Zweit'");
    TSessionPtr u = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    // The code is computed from an empty secret on purpose. If a missing secret were treated as an
    // empty one, this code would pass.
    EXPECT_EQ(auth(u.get(), std::to_string(TotpCode("", now / 30))), "Keine Berechtigung: TOTP ungültig");
}

// Follows a user who is forced to have a second factor from the first login to the finished
// set-up: password again, secret stored, first code confirmed.
TEST_F(LoginTest, SetupOfTheSecondFactor) {
    int64_t now = 1772366400;
    SetUnixNowProvider([&] { return now; });
    TSessionPtr s = Login({{"benutzer", "zwang"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    ASSERT_EQ(s->Value("userlevel"), "force2fa");
    TRequestInfo v;
    v.Params.Add("password", "falsch");
    TResponseInfo vr;
    EXPECT_EQ(test::ErrorOf([&] { Verify2FA(v, vr, s.get()); }), "Keine Berechtigung: Passwort ungültig");
    // Set replaces the wrong password from the attempt before; the same request object is used
    // again.
    v.Params.Set("password", "geheim");
    Verify2FA(v, vr, s.get());
    EXPECT_EQ(vr.Location, "/html/2fa_setup");
    EXPECT_EQ(s->Value("2FA Setup"), "true");
    std::string secret = GenerateTotpSecret();
    SetMfaToken("Zwang", secret); // what the setup page does
    TRequestInfo req;
    req.Params.Add("totp", std::to_string(TotpCode(secret, now / 30)));
    TResponseInfo resp;
    Setup2FA(req, resp, s.get());
    // The confirmed code lifts the running session to the level of its function, so no new login
    // is needed.
    EXPECT_EQ(s->Value("userlevel"), "default");
    EXPECT_EQ(GetMfaTyp("zwang"), 1);
    // from now on the login asks for the code
    TSessionPtr again = Login({{"benutzer", "zwang"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    // State 0 and no longer 2: the user is asked for a code now instead of being sent to the
    // set-up.
    EXPECT_EQ(GetLoginState(again.get()), 0);
    TResponseInfo c;
    TRequestInfo e;
    TSessionPtr station =
        Login({{"benutzer", "stationlogin"}, {"passwort", "Stati0n!"}, {"funktion", "*BETREUUNG*3"}});
    // A point login has no user row of its own that could hold a secret, so the set-up is declined
    // with a reason.
    CanSetup2FA(e, c, station.get());
    EXPECT_EQ(c.ContentText,
              "{\"allowed\":false,\"message\":\"Diese Anmeldung verwendet kein vyx:web-Passwort. Ein "
              "zweiter Faktor l\\u00e4sst sich daf\\u00fcr nicht in vyx:web einrichten.\"}");
}

TEST_F(LoginTest, FirstAdministrator) {
    // The function table is emptied too, so the login below works only if CreateFirstAdmin also
    // creates the function Administration.
    test::TruncateTables({"benutzer", "lf_funktionen"});
    EXPECT_TRUE(CreateFirstAdmin("admin", "Start!2026", "Administration"));
    // Refused because a user exists by now; the count at the end confirms that no second
    // administrator was added.
    EXPECT_FALSE(CreateFirstAdmin("admin2", "x", "Administration"));
    EXPECT_TRUE(Login({{"benutzer", "admin"}, {"passwort", "Start!2026"}, {"funktion", "Administration"}}));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM benutzer WHERE ADMINRECHTE = 5 AND VYXWEB = 1"), 1);
}

TEST_F(LoginTest, APointLoginNeverHasTheRightsOfAUserOfTheSameName) {
    // "stationlogin" is also a user with admin level 5 and password "anders"
    StartServer("[Session]\nKillSessions=1");
    // Has to come after StartServer, which fills the user table again and would lose the change.
    test::ExecScript("UPDATE benutzer SET LAGEADMIN = 1 WHERE BENUTZERNAME = 'stationlogin'");
    TSessionPtr admin = Login({{"benutzer", "stationlogin"}, {"passwort", "anders"}, {"funktion", "ELW"}});
    ASSERT_TRUE(admin);
    EXPECT_EQ(SessionAdminRechte(admin.get()), 5);
    // Same name, but the password and the function of the point. From here on the login must be
    // treated as the point and not as the user.
    TSessionPtr point =
        Login({{"benutzer", "StationLogin"}, {"passwort", "Stati0n!"}, {"funktion", "*BETREUUNG*3"}});
    ASSERT_TRUE(point);
    EXPECT_EQ(SessionAdminRechte(point.get()), 0);
    // The user row has LAGEADMIN set, so this check would pass if it looked the rights up by name
    // alone.
    EXPECT_NE(test::ErrorOf([&] { CheckLageAdmin(point.get()); }), "");
    TRequestInfo list;
    list.Command = "GET";
    list.Document = "/session/list";
    TResponseInfo resp;
    EXPECT_EQ(test::ErrorOf([&] { HandleSession(list, resp, point.get()); }),
              "Keine Berechtigung: Funktion nur für Administatoren verfügbar!");
    // the point's login left the user's session alone (and the other way round)
    EXPECT_EQ(SessionList().Count(), 2u);
    // The new login of the user ends his own older session through KillSessions and spares the
    // point's, so two sessions remain: point and again.
    TSessionPtr again = Login({{"benutzer", "stationlogin"}, {"passwort", "anders"}, {"funktion", "ELW"}});
    auto left = SessionList().Snapshot();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(std::find(left.begin(), left.end(), point) != left.end());
    EXPECT_TRUE(std::find(left.begin(), left.end(), admin) == left.end());
}

TEST_F(LoginTest, LongPointLoginNamesAndPasswordRulesWithUmlauts) {
    // a point login longer than the 20 characters of LAST_USER
    test::ExecScript(
        "UPDATE uhs SET LOGIN = 'eine-sehr-lange-stationskennung' WHERE ID = 3;"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL) VALUES ('Betreuung Süd', 'betreuung');");
    // The added function row bears the name of the point, which gives the login a row in which to
    // record LAST_USER. The name must be cut to fit and must not make the login fail.
    TSessionPtr point = Login({{"benutzer", "eine-sehr-lange-stationskennung"},
                               {"passwort", "Stati0n!"},
                               {"funktion", "*BETREUUNG*3"}});
    ASSERT_TRUE(point);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_funktionen WHERE FUNKTION = 'Betreuung Süd' AND "
                              "LAST_USER = 'eine-sehr-lange-stat'"),
              1);
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('REGEX_PASSWORD', '[0-9]*[0-9]')");
    TSessionPtr s = Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    TRequestInfo req;
    req.Params.Add("oldpassword", "geheim");
    // Eight characters in 14 bytes, with digits separated by umlauts, so both the length rule and
    // the pattern have to cope with text outside ASCII.
    req.Params.Add("newpassword", "äöü1äöü1");
    req.Params.Add("newpassword2", "äöü1äöü1");
    TResponseInfo resp;
    EXPECT_EQ(test::ErrorOf([&] { UserChangePassword(req, resp, s.get()); }), "");
}

// With KillSessions a password alone ends no session: the older sessions go when the code is accepted.
TEST_F(LoginTest, APendingSecondFactorEndsNoSessionUntilTheCode) {
    // A limit of one session makes the test strict: the second login can succeed only if the
    // session it is going to replace is left out of the count.
    StartServer("[Session]\nKillSessions=1\n[Abteilungslimit]\nStab=1");
    const std::string secret = GenerateTotpSecret();
    SetMfaToken("Zweit", secret);
    int64_t now = 1772366400;
    SetUnixNowProvider([&] { return now; });
    auto auth = [&](TSession* s) {
        TRequestInfo req;
        req.Params.Add("totp", std::to_string(TotpCode(secret, now / 30)));
        TResponseInfo resp;
        return test::ErrorOf([&] { Auth2FA(req, resp, s); });
    };
    TSessionPtr a = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "Stab"}});
    ASSERT_TRUE(a);
    ASSERT_EQ(auth(a.get()), "");
    ASSERT_EQ(GetLoginState(a.get()), 1);
    // the login went on under a new id
    ASSERT_EQ(SessionList().Find(a->SessionID(), "10.0.0.9"), nullptr);
    ASSERT_EQ(SessionList().Count(), 1u);
    // The old pointer refers to the session that left the list, so the comparisons below need the
    // renewed one. Index 0 is certain because the count was just checked.
    a = SessionList().Snapshot()[0];
    // the password of the same user, without the code: A still works, and the limit of one session
    // of the department is not reached by the session the code would end
    TSessionPtr b = Login({{"benutzer", "ZWEIT"}, {"passwort", "geheim"}, {"funktion", "Stab"}});
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLoginState(b.get()), 0);
    // The waiting login has not touched the session that is in use.
    EXPECT_EQ(SessionList().Find(a->SessionID(), "10.0.0.9"), a);
    // The code of the current step was used by the first login, and a step is accepted only once,
    // so the clock moves on to the next.
    now += 30;
    EXPECT_EQ(auth(b.get()), "");
    EXPECT_EQ(GetLoginState(b.get()), 1);
    EXPECT_EQ(SessionList().Find(a->SessionID(), "10.0.0.9"), nullptr);
    // B goes on under a new id
    EXPECT_EQ(SessionList().Find(b->SessionID(), "10.0.0.9"), nullptr);
    ASSERT_EQ(SessionList().Count(), 1u);
    EXPECT_EQ(GetLoginState(SessionList().Snapshot()[0].get()), 1);
    // a login without second factor still ends the older sessions at once
    TSessionPtr m1 = Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    TSessionPtr m2 = Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    EXPECT_EQ(SessionList().Find(m1->SessionID(), "10.0.0.9"), nullptr);
    EXPECT_EQ(SessionList().Find(m2->SessionID(), "10.0.0.9"), m2);
}

// A stored secret must have at least 16 bytes before a code made from it is accepted, at login and
// at set-up alike. Secrets stored unprotected still work and are protected on first use.
TEST_F(LoginTest, ShortAndPlainStoredSecrets) {
    int64_t now = 1772366400;
    SetUnixNowProvider([&] { return now; });
    auto auth = [&](TSession* s, const std::string& secret) {
        TRequestInfo req;
        req.Params.Add("totp", std::to_string(TotpCode(secret, now / 30)));
        TResponseInfo resp;
        return test::ErrorOf([&] { Auth2FA(req, resp, s); });
    };
    // Returns the column as it is stored, to show whether it is protected.
    auto stored = [] {
        auto conn = test::TestConnection();
        TQuery q(*conn, "SELECT mfa_token FROM benutzer WHERE BENUTZERNAME='Zweit'");
        q.Open();
        return q.FieldByName("mfa_token").AsString();
    };
    // 10 and 15 bytes verify nothing, 16 do
    struct {
        const char* Bytes;
        bool Verifies;
    } cases[] = {{"0123456789", false}, {"0123456789abcde", false}, {"0123456789abcdef", true}};
    for (auto& c : cases) {
        const std::string secret = Base32Encode(c.Bytes);
        SetMfaToken("Zweit", secret);
        // The clock stands still in this test, so a step remembered from an earlier round would
        // refuse the code whatever the length of the secret.
        test::ExecScript("UPDATE benutzer SET mfa_last_step = NULL WHERE BENUTZERNAME = 'Zweit'");
        TSessionPtr s = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
        EXPECT_EQ(auth(s.get(), secret), c.Verifies ? "" : "Keine Berechtigung: TOTP ungültig") << c.Bytes;
        // Keeps the refused codes of one round from counting towards the throttle in the next.
        test::ExecScript("DELETE FROM user_logins");
    }
    // the setup refuses a short secret and leaves the factor off
    test::ExecScript("UPDATE benutzer SET mfa_typ = 0, mfa_last_step = NULL WHERE BENUTZERNAME = 'Zweit'");
    // Nine bytes, well below the 16 needed. The code sent afterwards is the right one for this
    // secret, so only its length can be the reason for the refusal.
    SetMfaToken("Zweit", Base32Encode("kurz-kurz"));
    TSessionPtr m = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    // With mfa_typ 0 no code is asked for, so the user is fully logged in and can call the set-up.
    ASSERT_EQ(GetLoginState(m.get()), 1);
    TRequestInfo req;
    req.Params.Add("totp", std::to_string(TotpCode(Base32Encode("kurz-kurz"), now / 30)));
    TResponseInfo resp;
    EXPECT_EQ(test::ErrorOf([&] { Setup2FA(req, resp, m.get()); }),
              "Ungültiger Aufruf: Der gespeicherte Schlüssel für den zweiten Faktor ist zu kurz. Bitte die "
              "Einrichtung neu beginnen.");
    EXPECT_EQ(GetMfaTyp("zweit"), 0);
    // an old row with the plain secret: the first accepted code stores it protected
    const std::string plain = GenerateTotpSecret();
    // Writes the token straight into the table, because SetMfaToken would protect it.
    test::ExecScript("UPDATE benutzer SET mfa_typ = 1, mfa_last_step = NULL, mfa_token = '" + plain +
                     "' WHERE BENUTZERNAME = 'Zweit'");
    TSessionPtr p = Login({{"benutzer", "zweit"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    EXPECT_EQ(auth(p.get(), plain), "");
    EXPECT_TRUE(IsDPAPIProtected(stored()));
    // Protecting the stored value must not change the secret, or the user's device would no longer
    // match.
    EXPECT_EQ(GetMfaToken("Zweit"), plain);
}

// A staff function named like an active collection point logs in as that function.
TEST_F(LoginTest, AFunctionNamedLikeAnActivePoint) {
    test::ExecScript(
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
        "('UHS Nord', 'einsatzleiter', NULL, 1, '0');"
        "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Betreuung Süd', 'meier');");
    struct {
        const char* Funktion;
        const char* Level; // or the error
    } cases[] = {
        {"UHS Nord", "einsatzleiter"}, // the function row, not the point's
        {"Betreuung Süd", "uhs"},      // only the point row
        {"Fehlt", "Kein Userlevel für Funktion 'Fehlt' gefunden."},
    };
    for (auto& c : cases) {
        // Takes either the level or the message of the exception, so one comparison covers both
        // kinds of row.
        std::string got;
        try {
            got = GetFunktionUserlevel(c.Funktion);
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.Level) << c.Funktion;
    }
    TSessionPtr s = Login({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "UHS Nord"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Value("userlevel"), "einsatzleiter");
    EXPECT_EQ(s->Value("funktion"), "UHS Nord");
    // The view setting belongs to logins at a point; its absence shows that nothing of the point
    // UHS Nord was applied.
    EXPECT_FALSE(s->HasValue("uhs_ansicht"));
}

// The pre-check compares a point's own password with regard to case.
TEST_F(LoginTest, PreCheckComparesPointPasswordsExactly) {
    // No user bears this name, so only the password of the points can succeed. The request writes
    // it as NurPunkt: case matters for the password, not for the name.
    test::ExecScript("UPDATE uhs SET LOGIN = 'nurpunkt' WHERE ID IN (3, 4)");
    struct {
        const char* Passwort;
        const char* Error;
    } cases[] = {
        {"stati0n!", "Keine Berechtigung: Benutzername oder Kennwort falsch"},
        {"STATI0N!", "Keine Berechtigung: Benutzername oder Kennwort falsch"},
        {"Stati0n!", ""},
    };
    for (auto& c : cases) {
        TRequestInfo req;
        req.Params.Add("benutzer", "NurPunkt");
        req.Params.Add("passwort", c.Passwort);
        TResponseInfo resp;
        EXPECT_EQ(test::ErrorOf([&] { AnmeldenPruefen(req, resp); }), c.Error) << c.Passwort;
        if (!*c.Error) {
            // Both points share the login, so a choice is offered instead of an immediate login.
            // Functions are missing from the list because no user account stands behind it.
            EXPECT_EQ(resp.ContentText,
                      "{\"funktionen\":[{\"wert\":\"*UHS*4\",\"art\":\"uhs\",\"bezeichnung\":\"UHS Nord\"},"
                      "{\"wert\":\"*BETREUUNG*3\",\"art\":\"betreuung\",\"bezeichnung\":\"Betreuung "
                      "S\\u00fcd\"}],\"status\":\"funktionswahl\"}");
        }
    }
}
