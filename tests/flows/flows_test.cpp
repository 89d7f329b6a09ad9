// Sessions, rights, the action dispatcher and the release of incidents through real HTTP.
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/sessions.h"
#include "auth/totp.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/sqlcore.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

using test::SessionCookie;

// Drives one real server over HTTP and checks status, headers, body, log text and database rows
// for logins, pages, actions and releases. The server, its templates and the seeded users are made
// once and shared by the tests of the suite, so a test that changes such rows must leave them
// usable for the next one. SetUp clears the session list and the recorded logins before each test.
// A test usually calls Login() for a cookie and hands it to Call(), which builds the request. The
// session list belongs to the test process, so tests can also look into it directly. The TLS test
// at the end starts its own server.
class Flows : public ::testing::Test {
protected:
    // The templates are written before Start(). Each page has its own text, so the start of a body
    // tells which template answered. The folder under templates matches the USERLEVEL of the
    // function used at login. The {ACTION} markers name actions the page uses, and the dispatcher
    // test expects rights that match them: "default" may call einsatz/saveetbeintrag, while
    // "abteilung", whose pages name just einsatz/addeinsatzfreigabe, gets 403 for it.
    static void SetUpTestSuite() {
        Server =
            new test::TTestServer(test::DefaultIni("[Session]\nCheckIP=1\n[Logging]\nDebug=1\nrequests=1"));
        auto& f = Server->Folder();
        f.Write("templates/error.htm",
                "<html><title>%ERROR_TITEL%</title><p id=\"fehler-text\">%ERROR_BESCHREIBUNG%</p></html>");
        f.Write("templates/anmelden.html", "Anmeldung");
        f.Write("templates/unten/seite.html", "Unterseite ohne Anmeldung");
        f.Write("templates/2fa/2fa.html", "Code eingeben");
        f.Write("templates/default/start.html",
                "Start {#benutzer}{ACTION}einsatz/addeinsatzfreigabe{/ACTION}"
                "{ACTION}einsatz/saveetbeintrag{/ACTION}{ACTION}einsatz/saveeinsatz{/ACTION}");
        f.Write("templates/default/einsatz/info.html", "Einsatz {$einsatznummer}");
        f.Write("templates/default/2fa_setup.html", "Geheimnis {#2fa_secret}{ACTION}2fa_verify{/ACTION}");
        f.Write("templates/default/2fa_password.html", "Kennwort bestätigen");
        f.Write("templates/abteilung/start.html",
                "Abteilung {#abteilung}{ACTION}einsatz/addeinsatzfreigabe{/ACTION}");
        f.Write("templates/abteilung/einsatz.html", "Einsatz der Abteilung {$einsatznummer}");
        f.Write("templates/uhs/patient.html", "Patient {$patid}");
        f.Write("templates/info/start.html", "Info{ACTION}einsatz/saveeinsatz{/ACTION}");
        f.Write("public/css/a.css", "a{}");
        f.Write("public/unten/b.css", "b{}");
        ASSERT_TRUE(Server->Start()) << Server->LogText();
        // The user name goes into the hash with the password. Its case makes no difference: here
        // "meier" is hashed for the row 'Meier', and the TLS test hashes "Sicher" and logs in as
        // "sicher".
        auto hash = [](const char* u) { return HashPassword(u, "geheim"); };
        // The rows are chosen as pairs around a limit. Admin has level 5 and may list sessions,
        // Vier has level 4 and may not. Zweit has mfa_typ 1, so a login with the right password
        // still waits for a code. Incident 5 is released to Stab and 6 is not. Patient 1 belongs
        // to UHS Nord, the station with ID 4, and patient 2 to another one.
        test::ExecScript(
            "DELETE FROM benutzer; DELETE FROM lf_funktionen; DELETE FROM einsatz_freigabe; DELETE FROM uhs;"
            "DELETE FROM patienten; DELETE FROM user_logins;"
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Admin', '" +
            hash("admin") + "', 1, 5, 0), ('Vier', '" + hash("vier") +
            "', 1, 4, 0),"
            "('Meier', '" +
            hash("meier") + "', 1, 0, 0), ('Zweit', '" + hash("zweit") +
            "', 1, 0, 1);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
            "('ELW', 'default', NULL, 1), ('Stab', 'abteilung', 'Stab', 1);"
            "INSERT INTO uhs (ID, BEZEICHNUNG, TYP, BEGINN, ENDE) VALUES (4, 'UHS Nord', 0, '2020-01-01', "
            "'2099-01-01');"
            "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (5, 'Stab');"
            "INSERT INTO patienten (ID, UHS_NAME) VALUES (1, 'UHS Nord'), (2, 'UHS Süd');");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    // Failed logins count towards the lock-out through user_logins, so rows left by one test could
    // block a login in the next. An empty session list lets tests expect exact numbers of
    // sessions.
    void SetUp() override {
        SessionList().Clear();
        test::ExecScript("DELETE FROM user_logins");
    }

    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }

    // Logs in over HTTP; returns the session cookie.
    static std::string Login(const char* user, const char* funktion, const std::string& from = "") {
        // The password is fixed, so this works for the seeded users because they all share it. The
        // optional last argument is the local address to send from.
        return test::Login(Base(), user, funktion, "geheim", from);
    }

    // Sends one request with a client of its own, which lets several threads call it at once. The
    // headers are taken by value because the form type and the cookie are added to the copy.
    static test::THttpResult Call(const std::string& method, const std::string& path,
                                  const std::string& cookie, const std::string& body = "",
                                  std::vector<std::string> headers = {}, const std::string& from = "") {
        test::THttpClient http(Base());
        test::THttpOptions o;
        o.Method = method;
        // A POST gets a body even when it is empty, so "POST without parameters" can be tested as
        // a proper form request. A GET without a body gets neither body nor content type.
        if (!body.empty() || method == "POST") {
            o.Body = body;
            o.HasBody = true;
            headers.push_back("Content-Type: application/x-www-form-urlencoded");
        }
        // An empty cookie sends no Cookie header at all, which is how the tests ask as a visitor
        // without a session.
        if (!cookie.empty()) headers.push_back("Cookie: vyxweb-Session=" + cookie);
        o.Headers = headers;
        o.LocalAddress = from;
        return http.Request(path, o);
    }

    static test::TTestServer* Server;
};
test::TTestServer* Flows::Server = nullptr;
} // namespace

// The login is built by hand here because the test needs the Set-Cookie header of the answer, not
// just the cookie value. The page then greets "Meier" although "meier" was typed, so the stored
// spelling is shown.
TEST_F(Flows, LoginCookieAndAddressBinding) {
    test::THttpClient http(Base());
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = test::FormBody({{"benutzer", "meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    o.HasBody = true;
    o.Headers = {"Content-Type: application/x-www-form-urlencoded"};
    auto r = http.Request("/action/anmelden", o);
    ASSERT_EQ(r.Status, 200);
    std::string header = r.Header("set-cookie");
    EXPECT_NE(header.find("HttpOnly"), std::string::npos) << header;
    EXPECT_NE(header.find("SameSite=Lax"), std::string::npos);
    EXPECT_NE(header.find("Path=/"), std::string::npos);
    EXPECT_EQ(header.find("Secure"), std::string::npos); // no TLS here
    std::string cookie = SessionCookie(r);
    ASSERT_EQ(cookie.size(), 128u);
    EXPECT_EQ(Call("GET", "/", cookie).Body, "Start Meier");
    // another address finds no session
    auto other = Call("GET", "/html/start", cookie, "", {}, "127.0.0.2");
    EXPECT_EQ(other.Status, 302);
    EXPECT_EQ(other.Header("location"), "/");
    // The same request marked as XMLHttpRequest gets 403 with a text instead of the redirect to
    // "/", so a script sees the failure rather than the login page.
    other = Call("GET", "/html/start", cookie, "", {"X-Requested-With: XMLHttpRequest"}, "127.0.0.2");
    EXPECT_EQ(other.Status, 403);
    // a cookie the server does not know for this address says why
    EXPECT_NE(other.Body.find("Ihre Sitzung ist abgelaufen oder der Server wurde neu gestartet."),
              std::string::npos)
        << other.Body;
    // a failing login is logged without its password
    auto bad = Call("POST", "/action/anmelden?benutzer=meier&funktion=ELW", "", "passwort=Falsch9x");
    EXPECT_EQ(bad.Status, 403);
    std::string log = Server->LogText();
    // The line break directly after the path is part of the search text: the request had
    // "?benutzer=meier&funktion=ELW" behind it, and the match proves that the query was left out
    // of the log.
    EXPECT_NE(
        log.find("Keine Berechtigung: Benutzername oder Kennwort falsch | Fehler bei HTTP Request: POST "
                 "/action/anmelden\r\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("Falsch9x"), std::string::npos);
    // logout ends the session
    EXPECT_EQ(Call("POST", "/action/abmelden", cookie).Status, 302);
    // The cookie is still sent after the logout, but it no longer leads to a session, so the
    // answer is the redirect that an unknown visitor gets.
    EXPECT_EQ(Call("GET", "/html/start", cookie).Header("location"), "/");
}

// A password or token in the address is refused before anything else; no session is made and the log
// writes the address without its query.
TEST_F(Flows, SecretsInTheQueryStringAreRefused) {
    // The spellings cover ways a parameter name can hide: ";" as separator, mixed case, and a
    // percent code, where "%70asswort" decodes to "passwort". The path does not matter, since a
    // style sheet is refused too. The last row is the counterpart: "passwortvergessen" merely
    // begins with the word, so the whole name must match and the file is served.
    struct {
        const char* Method;
        const char* Path;
        bool Refused;
    } cases[] = {
        {"GET", "/action/anmelden?benutzer=meier&passwort=QyQy1x&funktion=ELW", true},
        {"POST", "/action/anmelden?benutzer=meier;passwort=QyQy2x;funktion=ELW", true},
        {"POST", "/action/anmelden/pruefen?benutzer=meier&PassWort=QyQy3x", true},
        {"GET", "/html/start?JWT=QyQy4x", true},
        {"GET", "/public/css/a.css?x=1&%70asswort=QyQy5x", true},
        {"GET", "/jwt_ext?jwt=QyQy6x", true},
        {"GET", "/public/css/a.css?passwortvergessen=1", false},
    };
    for (auto& c : cases) {
        auto r = Call(c.Method, c.Path, "", c.Method == std::string("POST") ? "funktion=ELW" : "");
        EXPECT_EQ(r.Status, c.Refused ? 400 : 200) << c.Path;
        EXPECT_EQ(SessionCookie(r), "") << c.Path;
    }
    EXPECT_EQ(SessionList().Count(), 0u);
    std::string log = Server->LogText();
    // The refusals are logged with the same text as a wrong request method. Again the line break
    // after the path shows that the query is gone.
    EXPECT_NE(log.find("Ungültiger Aufruf: Falsche Request Methode | Fehler bei HTTP Request: GET "
                       "/action/anmelden\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Fehler bei HTTP Request: GET /html/start\r\n"), std::string::npos);
    // All the secrets in the table begin with "QyQy", so one search covers every row, whichever
    // spelling carried it.
    EXPECT_EQ(log.find("QyQy"), std::string::npos) << log;
    // No row means that the password was never judged: a refused address does not count towards
    // the lock-out either.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins"), 0);
}

// Fifty parallel wrong attempts for one name: exactly five are judged before the lock-out, on every path
// that checks a password or a code; then even the right one is refused.
TEST_F(Flows, TheFailedLoginLimitHoldsUnderParallelAttempts) {
    const std::string secret = GenerateTotpSecret();
    // Zweit needs a known secret so that the test can work out both right and wrong codes.
    SetMfaToken("Zweit", secret);
    // TOTP codes change every 30 seconds; this is the number of the current step.
    int64_t step = UnixNow() / 30;
    std::string wrongCode;
    // Finds a number that is not a valid code while the test runs. Six steps are compared, from
    // two before now to three after, so a clock that moves on or a tolerance for neighbouring
    // steps cannot make the wrong code right. Six codes can rule out at most six numbers, so the
    // search ends at 6 or earlier, mostly at 0.
    for (int n = 0; wrongCode.empty(); ++n) {
        bool used = false;
        for (int64_t t = step - 2; t <= step + 3; ++t) used = used || TotpCode(secret, t) == n;
        if (!used) wrongCode = std::to_string(n);
    }
    // Each row is one way to have a password or code checked, with a wrong and a right body. User
    // is null for the two paths that work without a session. Zweit's session is the one still
    // waiting for its code; the last two need a full session.
    struct {
        const char* Name;
        const char* User; // whose session sends the request, or none
        const char* Funktion;
        const char* Path;
        std::string Wrong, Right; // bodies
        const char* Message;      // of the lock-out
    } cases[] = {
        {"Anmeldung", nullptr, "", "/action/anmelden", "benutzer=Meier&passwort=falsch&funktion=ELW",
         "benutzer=Meier&passwort=geheim&funktion=ELW", "in den letzten 5 Minuten abgelehnt."},
        {"Vorprüfung", nullptr, "", "/action/anmelden/pruefen", "benutzer=meier&passwort=falsch",
         "benutzer=meier&passwort=geheim", "in den letzten 5 Minuten abgelehnt."},
        {"Code", "zweit", "ELW", "/action/2fa_auth", "totp=" + wrongCode,
         "totp=" + std::to_string(TotpCode(secret, step)), "in den letzten 5 Minuten abgelehnt."},
        {"Kennwortbestätigung", "meier", "ELW", "/action/2fa_verify", "password=falsch", "password=geheim",
         "in den letzten 5 Minuten abgelehnt."},
        {"Kennwortänderung", "meier", "ELW", "/action/user/changepassword",
         "oldpassword=falsch&newpassword=Neu1xNeu1x&newpassword2=Neu1xNeu1x",
         "oldpassword=geheim&newpassword=Neu1xNeu1x&newpassword2=Neu1xNeu1x",
         "in den letzten 5 Minuten abgelehnt."},
    };
    for (auto& c : cases) {
        // Both are emptied before the login below. Otherwise the lock-out left by the previous row
        // would refuse Login(), and the count of failed attempts would not start at zero.
        SessionList().Clear();
        test::ExecScript("DELETE FROM user_logins");
        std::string cookie = c.User ? Login(c.User, c.Funktion) : std::string();
        std::vector<std::thread> threads;
        // Fifty threads add to this counter, so it has to be atomic. They report through it and
        // leave the checks to the main thread.
        std::atomic<int> refused{0};
        for (int i = 0; i < 50; ++i)
            threads.emplace_back([&] {
                if (Call("POST", c.Path, cookie, c.Wrong).Status == 403) ++refused;
            });
        // The threads use cookie, refused and c by reference, so they must all be finished before
        // the counter is read and the loop goes on.
        for (auto& t : threads) t.join();
        // All fifty get 403, whether judged or locked out, so the status alone cannot show the
        // limit. The rows do: an attempt that was judged leaves a "Fehlerhafte" entry, one that
        // met the lock-out does not. If checking the limit and recording the failure could be
        // interleaved, more than five rows would appear.
        EXPECT_EQ(refused.load(), 50) << c.Name;
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE AKTION LIKE 'Fehlerhafte%'"),
                  5)
            << c.Name;
        // The right body must fail with the lock-out message, not just with 403. For the password
        // change this also means that Meier keeps "geheim", which the later tests log in with.
        auto right = Call("POST", c.Path, cookie, c.Right);
        EXPECT_EQ(right.Status, 403) << c.Name;
        EXPECT_NE(right.Body.find(c.Message), std::string::npos) << c.Name << ": " << right.Body;
    }
    test::ExecScript("DELETE FROM user_logins");
}

// Level 5 sees and ends sessions, level 4 gets the same 403 as a visitor without a session. The
// list shows handles, and SessionHandle() turns a cookie into its handle, so the test can tell
// which entry belongs to Vier.
TEST_F(Flows, SessionAdministration) {
    std::string admin = Login("admin", "ELW");
    std::string vier = Login("vier", "ELW");
    auto list = Call("GET", "/session/list", admin);
    ASSERT_EQ(list.Status, 200);
    EXPECT_EQ(list.Header("content-type").rfind("application/json", 0), 0u);
    auto arr = nlohmann::json::parse(list.Body);
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_EQ(list.Body.find(admin), std::string::npos); // handles, not ids
    std::string handle;
    for (auto& s : arr)
        if (s["Benutzername"] == "Vier") handle = s["SessionID"];
    EXPECT_EQ(handle, SessionHandle(vier));
    EXPECT_EQ(Call("GET", "/session/list", vier).Status, 403);
    EXPECT_EQ(Call("GET", "/session/list", "").Status, 403);
    // The three answers separate three mistakes: 405 for the wrong method, 400 for a missing
    // sessionid, and 200 once the handle is given.
    EXPECT_EQ(Call("GET", "/session/delete", admin).Status, 405);
    EXPECT_EQ(Call("POST", "/session/delete", admin, "").Status, 400);
    EXPECT_EQ(Call("POST", "/session/delete", admin, "sessionid=" + handle).Status, 200);
    EXPECT_EQ(Call("GET", "/html/start", vier).Status, 302); // ended
    EXPECT_EQ(Call("GET", "/session/irgendwas", admin).Status, 500);
}

// Meier holds three sessions at the same time, one per function, and each sees the pages of its
// own level. The function "*UHS*4" selects the station with ID 4 and leads to the templates under
// uhs.
TEST_F(Flows, PagesAndFilesByUserLevel) {
    std::string user = Login("meier", "ELW");
    std::string stab = Login("meier", "Stab");
    std::string uhs = Login("meier", "*UHS*4");
    std::string pending = Login("zweit", "ELW");
    // For "abteilung" the incident number is matched strictly: 5 is released, but "05" and a
    // doubled parameter "5" and "6" are refused, so a second value cannot slip past the check. For
    // "default" the number is not checked and "05" is shown as typed. A session that still waits
    // for its code is sent to /html/2fa from other pages. Paths with ".." end in 404.
    struct {
        const char* Path;
        std::string Cookie;
        long Status;
        const char* Body; // start of the body, or of the Location for a redirect
    } cases[] = {
        {"/", "", 200, "Anmeldung"},
        {"/html/anmelden", "", 302, "/"}, // without a session only "/" is served
        {"/html/unten/seite", "", 302, "/"},
        {"/public/css/a.css", "", 200, "a{}"},
        {"/public/unten/b.css", "", 200, "b{}"},
        {"/", user, 200, "Start Meier"},
        {"/html/start", user, 200, "Start Meier"},
        {"/html/einsatz/info?einsatznummer=05", user, 200, "Einsatz 05"}, // no check for "default"
        {"/html/nichtda", user, 404, ""},
        {"/html/start", stab, 200, "Abteilung Stab"},
        {"/html/einsatz?einsatznummer=5", stab, 200, "Einsatz der Abteilung 5"},
        {"/html/einsatz?einsatznummer=6", stab, 403, ""},
        {"/html/einsatz?einsatznummer=5&einsatznummer=6", stab, 403, ""},
        {"/html/einsatz?einsatznummer=05", stab, 403, ""},
        {"/html/patient?patid=1", uhs, 200, "Patient 1"},
        {"/html/patient?patid=2", uhs, 403, ""},
        {"/", pending, 302, "/html/2fa"},
        {"/html/start", pending, 302, "/html/2fa"},
        {"/html/2fa", pending, 200, "Code eingeben"},
        {"/public/css/a.css", pending, 200, "a{}"}, // the code page needs its style sheets
        {"/html/../vyxweb.ini", user, 404, ""},
        {"/public/../vyxweb.ini", "", 404, ""},
    };
    for (auto& c : cases) {
        auto r = Call("GET", c.Path, c.Cookie);
        EXPECT_EQ(r.Status, c.Status) << c.Path << " " << r.Body.substr(0, 200);
        // A redirect is judged by its target, other answers by their body.
        std::string got = r.Status == 302 ? r.Header("location") : r.Body;
        // rfind with position 0 tests whether the text starts with c.Body. An empty Body fits any
        // answer, so those rows check just the status.
        EXPECT_EQ(got.rfind(c.Body, 0), 0u) << c.Path << ": " << got.substr(0, 80);
    }
}

// The rows go through the stages of a call: method, session, state of the session, right of the
// user level, and handler. The expected status and log text show at which stage a request stopped.
TEST_F(Flows, DispatcherNamesStatesAndRights) {
    std::string user = Login("meier", "ELW");
    std::string stab = Login("meier", "Stab");
    std::string pending = Login("zweit", "ELW");
    std::vector<std::string> seen;
    // The handler notes what it receives, so the test can count calls that really got through. It
    // runs while the test waits for the answer, and the requests are sent one after another, so
    // seen needs no lock.
    RegisterAction("einsatz/saveetbeintrag", [&](TRequestInfo& r, TResponseInfo&, TSession*) {
        seen.push_back(r.Params.Value("text") + "|" + r.Params.Value("einsatznummer"));
    });
    RegisterAction("einsatz/saveeinsatz", nullptr); // a name of the table without a handler
    // A pending session and a missing handler give the same 400 text, while a missing right gives
    // 403 with the level and the action. Action names ignore case: "Einsatz/SaveEtbEintrag"
    // reaches the handler registered in lower case. A login with a session already present
    // redirects.
    struct {
        const char* Method;
        const char* Path;
        std::string Cookie;
        long Status;
        const char* Message; // in the log, or empty
    } cases[] = {
        {"GET", "/action/abmelden", user, 400, "Ungültiger Aufruf: Falsche Request Methode"},
        {"POST", "/action/einsatz/saveeinsatz", "", 403, "Keine Berechtigung: Benutzer ist nicht angemeldet"},
        {"POST", "/ACTION/x", user, 500, "Action Handler wurde fälschlicherweise aufgerufen"},
        {"POST", "/action/einsatz/saveeinsatz", pending, 400, "Ungültiger Aufruf \"einsatz/saveeinsatz\""},
        {"POST", "/action/lagekarte", user, 403,
         "Funktion \"default\" hat keine Berechtigung zum Ausführen von \"lagekarte\""},
        {"POST", "/action/einsatz/saveeinsatz", user, 400,
         "Ungültiger Aufruf \"einsatz/saveeinsatz\""}, // no handler
        {"POST", "/action/einsatz/saveetbeintrag", stab, 403,
         "Funktion \"abteilung\" hat keine Berechtigung zum Ausführen von \"einsatz/saveetbeintrag\""},
        {"POST", "/action/anmelden", user, 302, ""},
        {"POST", "/action/Einsatz/SaveEtbEintrag", user, 200, ""},
    };
    for (auto& c : cases) {
        auto r = Call(c.Method, c.Path, c.Cookie, c.Method == std::string("POST") ? "text=x" : "");
        EXPECT_EQ(r.Status, c.Status) << c.Method << " " << c.Path;
        if (*c.Message) {
            EXPECT_NE(Server->LogText().find(c.Message), std::string::npos) << c.Message;
        }
        // The handler sets nothing in the response, so this is the default type of an action's
        // answer.
        if (c.Status == 200) {
            EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        }
    }
    // a multipart form: its fields become parameters, then the request checks run again
    std::string body = test::MultipartBody(
        "GRENZE", {{"text", "", "Zeile 1\r\nZeile 2", false}, {"einsatznummer", "", "7", false}});
    auto r = Call("POST", "/action/einsatz/saveetbeintrag", user, body,
                  {"Content-Type: multipart/form-data; boundary=GRENZE"});
    EXPECT_EQ(r.Status, 200) << r.Body;
    // Two calls: the last row of the table and the multipart form. The refused request from the
    // department never reached the handler.
    ASSERT_EQ(seen.size(), 2u);
    // The line break inside the field survives, and the number arrives under its own name.
    EXPECT_EQ(seen[1], "Zeile 1\r\nZeile 2|7");
    // The handler holds a reference to seen, so it must not stay registered after this test.
    RegisterAction("einsatz/saveetbeintrag", nullptr); // the test's handler goes again
}

// The recorder exists before the first request so that no telegram is missed. The releases are set
// back to the single row for incident 5, because the department's rights below depend on it.
TEST_F(Flows, ReleaseOfIncidents) {
    test::TTelegramRecorder telegrams;
    test::ExecScript(
        "DELETE FROM einsatz_freigabe; INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) "
        "VALUES (5, 'Stab');");
    std::string admin = Login("admin", "ELW");
    std::string user = Login("meier", "ELW");
    std::string stab = Login("meier", "Stab");
    // Decoded, the ids are "12,13, x,12" and the role is " Wache Nord ". The entry "x" is passed
    // over without an error, and the role is stored without its outer blanks.
    auto r =
        Call("POST", "/action/einsatz/addeinsatzfreigabe", admin, "ids=12%2C13%2C+x%2C12&rolle=+Wache+Nord+");
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, "");
    auto conn = test::TestConnection();
    TQuery q(
        *conn,
        "SELECT ID, EINSATZNUMMER, BENUTZERROLLE FROM einsatz_freigabe WHERE BENUTZERROLLE = 'Wache Nord' "
        "ORDER BY EINSATZNUMMER");
    q.Open();
    // The doubled 12 adds no second row.
    ASSERT_EQ(q.RecordCount(), 2u);
    std::string id12 = q.FieldByName("ID").AsString();
    EXPECT_EQ(q.FieldByName("EINSATZNUMMER").AsInteger(), 12);
    q.Next();
    std::string id13 = q.FieldByName("ID").AsString();
    // Telegrams follow the list, not the rows: 12, 13 and 12 again, the last with the ID of the
    // row that already exists.
    EXPECT_EQ(telegrams.Telegrams(),
              (std::vector<std::string>{"EINSATZ|FREIGABE|12|" + id12, "EINSATZ|FREIGABE|13|" + id13,
                                        "EINSATZ|FREIGABE|12|" + id12}));
    telegrams.Clear();
    // an empty role releases nothing
    EXPECT_EQ(Call("POST", "/action/einsatz/addeinsatzfreigabe", admin, "ids=14&rolle=+").Status, 200);
    EXPECT_TRUE(telegrams.Telegrams().empty());
    // The three blanks are the one before the role, the role " " itself and the one after it, so
    // the log shows it untrimmed. The request still answers 200.
    EXPECT_NE(Server->LogText().find("Einsatz 14 konnte nicht für Benutzer   freigegeben werden!"),
              std::string::npos);
    // a staff user without admin level is refused, a department only for its incidents
    EXPECT_EQ(Call("POST", "/action/einsatz/addeinsatzfreigabe", user, "ids=12&rolle=X").Status, 403);
    EXPECT_EQ(Call("POST", "/action/einsatz/addeinsatzfreigabe", stab, "ids=5&rolle=Partner").Status, 200);
    EXPECT_EQ(Call("POST", "/action/einsatz/addeinsatzfreigabe", stab, "ids=6&rolle=Partner").Status, 403);
    // one incident of the list not released to the department: nothing is released
    telegrams.Clear();
    // Incident 5 alone would be allowed, as shown above. The whole list is checked before the
    // first write, so the refused 6 also keeps 5 from being released.
    EXPECT_EQ(Call("POST", "/action/einsatz/addeinsatzfreigabe", stab, "ids=5%2C6&rolle=Zweiter").Status,
              403);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_freigabe WHERE BENUTZERROLLE = 'Zweiter'"),
              0);
    EXPECT_TRUE(telegrams.Telegrams().empty());
}

// Confirming the password puts a new secret into the session and redirects to the setup page. The
// first view takes it out again, and later views lead back to the password page.
TEST_F(Flows, TheSetupPageShowsItsSecretOnceWhateverThePathLooksLike) {
    std::string user = Login("meier", "ELW");
    auto v = Call("POST", "/action/2fa_verify", user, "password=geheim");
    EXPECT_EQ(v.Status, 302);
    EXPECT_EQ(v.Header("location"), "/html/2fa_setup");
    auto page = Call("GET", "/html/2fa_setup", user);
    ASSERT_EQ(page.Status, 200);
    EXPECT_EQ(page.Body.rfind("Geheimnis ", 0), 0u);
    // The body is the fixed word plus 32 characters of secret, so the {ACTION} marker behind it
    // leaves nothing in the page.
    EXPECT_EQ(page.Body.size(), std::string("Geheimnis ").size() + 32);
    EXPECT_EQ(page.Header("cache-control"), "no-store");
    // These all name the same template, with extension, doubled slash, parent folder or capitals.
    // A rule that compared the raw path would miss them and serve the page without its check.
    for (const char* spelling : {"/html/2fa_setup", "/html/2fa_setup.html", "/html//2fa_setup",
                                 "/html/default/../2fa_setup", "/HTML/2FA_SETUP"}) {
        auto r = Call("GET", spelling, user);
        EXPECT_EQ(r.Status, 302) << spelling;
        EXPECT_EQ(r.Header("location"), "/html/2fa_password") << spelling;
    }
    EXPECT_FALSE(SessionList().Snapshot().empty());
    // SetUp emptied the list and this test logs in once, so the first entry is Meier's session.
    EXPECT_EQ(SessionList().Snapshot()[0]->Value("2fa_secret"), ""); // shown once, not kept
}

// Over TLS the session cookie carries "Secure".
TEST(FlowsTls, TheSessionCookieIsSecureWithSSL) {
    // This server is separate from the one in the fixture, and SetUp does not run for this test.
    // It therefore adds its own user.
    test::TTestServer server(test::DefaultIni("[HTTP-Server]\nSSL=1"));
    ASSERT_TRUE(server.Start()) << server.LogText();
    // Deleting the user first lets the test run again on the same database. The function may
    // already exist from the Flows tests, so its insert becomes an update in that case.
    test::ExecScript(
        "DELETE FROM benutzer WHERE BENUTZERNAME = 'Sicher';"
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Sicher', '" +
        HashPassword("Sicher", "geheim") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1) "
        "ON DUPLICATE KEY UPDATE ALLGEMEIN = 1;");
    test::THttpClient http("https://127.0.0.1:" + std::to_string(server.Port()));
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = test::FormBody({{"benutzer", "sicher"}, {"passwort", "geheim"}, {"funktion", "ELW"}});
    o.HasBody = true;
    o.Headers = {"Content-Type: application/x-www-form-urlencoded"};
    auto r = http.Request("/action/anmelden", o);
    ASSERT_EQ(r.Status, 200) << r.Error << r.Body;
    std::string header = r.Header("set-cookie");
    EXPECT_EQ(header.rfind("vyxweb-Session=", 0), 0u) << header;
    EXPECT_NE(header.find("; Secure"), std::string::npos) << header;
    // The session list outlives this server, so the session is removed here by hand.
    SessionList().Clear();
}
