// REST API v1: tokens, scopes and the route table over HTTP; the addressing of notices by place; the
// notices made from bus telegrams; API clients over WebSocket end to end; the master-data export.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "api/api.h"
#include "api/apipush.h"
#include "api/apiread.h"
#include "api/stammdaten.h"
#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "auth/syncrecht.h"
#include "common/collation.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/jsonhelper.h"
#include "core/service.h"
#include "core/session.h"
#include "core/telegram.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/waituntil.h"
#include "support/wsclient.h"

using namespace vyx;

namespace {

using test::WaitUntil;

// A connection that records what is sent to it.
class TFakeConnection : public TWSConnection {
public:
    const std::string& GUID() const override { return FGuid; }
    const std::string& RemoteIP() const override { return FIP; }
    std::chrono::steady_clock::time_point Opened() const override { return FOpened; }
    // Shares FLock with Take, so a send from a server thread and the reading by the test do not
    // collide on FSent.
    void SendText(std::string text) override {
        std::lock_guard<std::mutex> l(FLock);
        FSent.push_back(std::move(text));
    }
    // Copies the shared text into the same list, so both ways of sending are recorded in one
    // order.
    void SendShared(std::shared_ptr<const std::string> text) override { SendText(*text); }
    // Sets the flag and nothing more: texts sent after a close are still recorded.
    void Close(int, const std::string&) override { FClosed = true; }
    bool Closed() const override { return FClosed; }
    // Topics are not modelled: subscribing succeeds, yet IsSubscribed stays false.
    bool Subscribe(const std::string&) override { return true; }
    bool IsSubscribed(const std::string&) const override { return false; }
    // Hands over the recorded texts and leaves an empty list, so each call shows what arrived
    // since the call before.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> l(FLock);
        return std::exchange(FSent, {});
    }

private:
    std::mutex FLock;
    std::vector<std::string> FSent;
    bool FClosed = false;
    std::string FGuid = NewGuid();
    std::string FIP = "127.0.0.1";
    std::chrono::steady_clock::time_point FOpened = std::chrono::steady_clock::now();
};

// Covers the states of a switch: set to 1, set to 0, not a number (Verlauf=kaputt) and not listed
// at all. Helfer is listed under [Senden] but not under [Empfangen], so the two directions can be
// told apart.
const char* kVyxApiIni = "[Empfangen]\nEinsaetze=1\nEMStatus=1\n[Senden]\nHelfer=1\nMassnahmen=0\n"
                         "Verlauf=kaputt\n[Debug]\nLevel=2\n";
// Section names are written in mixed case on purpose of the checks: the API lists them in lower
// case. [Kaputt] names a table that does not exist, [objekte] a column that does not exist, and
// [benutzer] lists secret columns that the export has to drop.
const char* kStammdatenIni =
    "[STRASSEN]\nFelder=ID,ORT,STRASSE,PLZ,KOORDX\n[benutzer]\n"
    "Felder=BENUTZERNAME,PASSWORT,mfa_token,mfa_last_step,OIDC_KENNUNG\n[Kaputt]\nFelder=ID\n"
    "[objekte]\nFelder=ID,GIBTSNICHT\n[optionen]\nFelder=NAME,WERT\n";

// A token signed with the named key.
std::string Sign(const nlohmann::ordered_json& payload, const std::string& key = "api") {
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key}};
    return SignJwt(header.dump(), payload.dump(), ReadPrivateKey(key));
}
// A negative lifetime gives a token that has already expired, as AccessTable uses it with -60.
std::string Token(const std::string& scope, const std::string& ort = "*", int64_t lifetime = 600) {
    return test::ApiToken(scope, ort, "Leitstelle", lifetime);
}

// Key pairs of their own per kind (made once per process), so that a WebSocket token is no API token.
void UseOwnKeyPairs(Tvyxwebservice& s) {
    // The pairs are generated into a folder that lives as long as the process and then copied into
    // each server's folder, because making 2048-bit RSA keys is slow. The prefix is part of the
    // file name, so each kind of token gets its own pair.
    s.KeyPairGenerator = [](const std::string& folder, const std::string& prefix) {
        static test::TTempDir cache("apikeys");
        // Looking for the private file is enough, as one GenerateRSAKeyPair call makes the pair.
        if (!FileExists(RSAKeyFileName(cache.Path(), prefix, "private")))
            GenerateRSAKeyPair(cache.Path(), prefix, 2048);
        for (const char* kind : {"private", "public"}) {
            std::string data;
            ReadFileBytes(RSAKeyFileName(cache.Path(), prefix, kind), data);
            // Mode 0600 lets the owner alone read and write the key files.
            WriteFileBytes(RSAKeyFileName(folder, prefix, kind), data, 0600);
        }
    };
}

// Puts "API_Master" into the fourth argument. Expectations that need another text there, such as
// the WELCOME message or the notice of a synchronised layer, call ChangeNotificationJSON directly.
std::string Notice(const char* typ, const char* art, const std::string& value, const char* status = "") {
    return ChangeNotificationJSON(typ, art, value, "API_Master", status);
}

class Api : public ::testing::Test {
protected:
    // One server and its database rows serve the whole suite, so a test that changes shared state
    // (user rights, route handlers, options) has to put it back itself.
    static void SetUpTestSuite() {
        Server =
            new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\nStammDatenSync=1\n[Logging]\nDebug=1"));
        // The ini files must lie in the folder before Start, which reads them. Without vyxapi.ini
        // the API would switch itself off, as the ApiOff test shows.
        Server->Folder().Write("vyxapi.ini", kVyxApiIni);
        Server->Folder().Write("stammdatensync.ini", kStammdatenIni);
        Server->Folder().Write("templates/anmelden.html", "Anmeldung");
        ASSERT_TRUE(Server->Start(UseOwnKeyPairs)) << Server->LogText();
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    // Empties the tables in which the tests count rows or expect fixed ids. The tables strassen,
    // benutzer and optionen are not among them; tests that fill those clean up or overwrite the
    // rows themselves.
    void SetUp() override {
        test::ExecScript(
            "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
            "DELETE FROM einsatzmittel; DELETE FROM einsatzabschnitte; DELETE FROM ressourcen_einsatz;"
            "DELETE FROM helfer; DELETE FROM map_userlayer; DELETE FROM ea_schaeden");
        // The list of API connections belongs to the process and outlives a test. A connection
        // left over would receive notices and falsify ApiConnectionCount.
        ClearApiConnections();
    }
    void TearDown() override { ClearApiConnections(); }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    // Static because GoogleTest builds a new fixture object for each test, while the server is
    // kept for all of them.
    static test::TTestServer* Server;
};
test::TTestServer* Api::Server = nullptr;

TEST_F(Api, StartUpReadsTheSwitchesAndArmsTheKeepAlive) {
    Server->Service().Invoke([] {});
    EXPECT_TRUE(Server->Service().tmrKeepAlive->Enabled());
    EXPECT_EQ(Server->Service().tmrKeepAlive->Interval(), 30000);
    // The R switches come from [Empfangen] and the S switches from [Senden]: Einsaetze=1 turns
    // REinsatz on, and Helfer=1 under [Senden] turns SHelfer on but leaves RHelfer at its default.
    EXPECT_TRUE(ApiSwitch("REinsatz"));
    EXPECT_FALSE(ApiSwitch("RHelfer")); // default 0
    EXPECT_TRUE(ApiSwitch("SHelfer"));  // set to 1
    // TelegramToNotice relies on this switch being off: its EINSATZ|MASSN telegram must give no
    // notice.
    EXPECT_FALSE(ApiSwitch("SMass"));   // set to 0
    EXPECT_TRUE(ApiSwitch("SVerlauf")); // not a number: the default
    // An unknown name counts as switched off and raises nothing.
    EXPECT_FALSE(ApiSwitch("Gibtsnicht"));
    // EndpointsListEverySwitch expects the same 41 entries in its JSON, so a new switch changes
    // both tests.
    EXPECT_EQ(ApiSwitches().size(), 41u);
    EXPECT_EQ(ApiDebugLevel(), 2);
    EXPECT_EQ(RueckMeldeweg(), "Sende-über-WDX3");
    std::string log = Server->LogText();
    EXPECT_NE(log.find("[Konfig] RHelfer: 0"), std::string::npos);
    EXPECT_NE(log.find("API ist aktiv"), std::string::npos);
    // Start-up also writes the state into the table optionen. WithoutVyxApiIni checks the
    // opposite, that no row with the value 1 is there.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM optionen WHERE NAME='WEB_API_AKTIV' AND WERT='1'"),
              1);
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM optionen WHERE NAME='WEB_API_KARTE_SEND' AND WERT='1'"),
        1);
}

// Token, scope and route over HTTP.
TEST_F(Api, AccessTable) {
    // The last argument of ApiToken moves the start of validity: with 120 the token is not valid
    // yet and gets 401, with -120 it is and gets 200. The two scopes with a blank differ from
    // valid ones by that blank alone and must not be accepted for them.
    const std::string ok = Token("einsatz_sync"), sync = Token("command_sync"), none = Token(""),
                      expired = Token("einsatz_sync", "*", -60),
                      later = test::ApiToken("einsatz_sync", "*", "Leitstelle", 600, 120),
                      begun = test::ApiToken("einsatz_sync", "*", "Leitstelle", 600, -120),
                      blank = Token("einsatz_sync "), blankSync = Token(" command_sync");
    TSession s("sid", "127.0.0.1");
    s.SetValue("benutzer", "Meier");
    // Signed with the WebSocket key pair. UseOwnKeyPairs gives each kind its own pair, so the API
    // must refuse this token with 401; with one pair for both, the case would prove nothing.
    const std::string websocket = CreateWebSocketToken(s, "");
    // The cases append the token. In the "empty cookie" case nothing follows, and the request is
    // still refused although the header holds a valid token: the cookie counts as soon as it is
    // present.
    const std::string cookie = "Cookie: VYXweb - Access=";
    // The token's user is a command-sync system too, so that command-sync requests reach the v2 router.
    test::ExecScript("UPDATE benutzer SET SYNC_COMMAND = 1 WHERE BENUTZERNAME = 'Leitstelle'");
    // The UPDATE goes straight to the database, past the cached rights, so an earlier answer for
    // this user could still be used without this call.
    ClearSyncRightCache();
    // The statuses tell which check stopped a request: 403 for no token, a wrong scope or a
    // cross-site POST with the cookie; 401 for an invalid token or one without scope; 405 for a
    // route that is unknown, switched off or without handler; 404 from the v2 router. The
    // cross-site check concerns the cookie, which a browser adds by itself; the same POST with the
    // token in the JWT header passes.
    struct TCase {
        const char* Name;
        std::string Method, Path;
        std::vector<std::string> Headers;
        long Status;
        std::string Body; // exact; empty: not compared
    } cases[] = {
        {"cookie only", "GET", "/api/getapiversion", {cookie + ok}, 200, "1.6.1"},
        {"header only", "GET", "/api/getapiversion", {"JWT: " + ok}, 200, "1.6.1"},
        {"both: the cookie wins", "GET", "/api/getapiversion", {cookie + ok, "JWT: kaputt"}, 200, "1.6.1"},
        {"both: a bad cookie",
         "GET",
         "/api/getapiversion",
         {cookie + "kaputt", "JWT: " + ok},
         401,
         "Ungültiges Token oder keine Berechtigung für den Zugriff auf die API!"},
        {"empty cookie",
         "GET",
         "/api/getapiversion",
         {cookie, "JWT: " + ok},
         401,
         "Ungültiges Token oder keine Berechtigung für den Zugriff auf die API!"},
        {"neither", "GET", "/api/getapiversion", {}, 403, ""},
        {"expired", "GET", "/api/getapiversion", {"JWT: " + expired}, 401, ""},
        {"not yet valid", "GET", "/api/geteinsaetze", {"JWT: " + later}, 401, ""},
        {"valid since", "GET", "/api/getapiversion", {"JWT: " + begun}, 200, "1.6.1"},
        {"scope with a blank", "GET", "/api/geteinsaetze", {"JWT: " + blank}, 403, ""},
        {"sync scope with a blank", "GET", "/api/v2/command/lage", {"JWT: " + blankSync}, 403, ""},
        {"websocket token", "GET", "/api/getapiversion", {"JWT: " + websocket}, 401, ""},
        {"no scope",
         "GET",
         "/api/getendpoints",
         {"JWT: " + none},
         401,
         "Token ohne Scope: Neuanmeldung erforderlich"},
        {"no scope, version", "GET", "/api/getapiversion", {"JWT: " + none}, 200, "1.6.1"},
        {"command_sync on v1",
         "GET",
         "/api/geteinsaetze",
         {"JWT: " + sync},
         403,
         "{\"error\": \"Kein Einsatz-Sync-Token\"}"},
        {"command_sync, version", "GET", "/api/getapiversion", {"JWT: " + sync}, 200, "1.6.1"},
        {"switched off",
         "POST",
         "/api/posthelfer",
         {"JWT: " + ok},
         405,
         "Der Befehl hat einen ungültigen Endpoint oder der Endpoint wurde vom Server deaktiviert."},
        {"unknown", "GET", "/api/gibtsnicht", {"JWT: " + ok}, 405, ""},
        {"GET of a POST route", "GET", "/api/posteinsaetze", {"JWT: " + ok}, 405, ""},
        {"handler missing", "GET", "/api/getereignisse", {"JWT: " + ok}, 405, ""},
        {"v2 through its router", "GET", "/api/v2/irgendwas", {"JWT: " + sync}, 404, ""},
        {"another case", "GET", "/API/GetEndpoints", {"JWT: " + ok}, 200, ""},
        {"cross-site POST with cookie",
         "POST",
         "/api/posteinsaetze",
         {cookie + ok, "Origin: http://fremd.example"},
         403,
         ""},
        {"cross-site fetch with cookie",
         "POST",
         "/api/posteinsaetze",
         {cookie + ok, "Sec-Fetch-Site: cross-site"},
         403,
         ""},
        {"cross-site command-sync POST with cookie",
         "POST",
         "/api/v2/lagen",
         {cookie + sync, "Origin: http://evil.example", "Sec-Fetch-Site: cross-site"},
         403,
         ""},
        {"cross-site command-sync POST by Origin",
         "POST",
         "/api/v2/lagen",
         {cookie + sync, "Origin: http://evil.example"},
         403,
         ""},
        {"same-site command-sync POST with cookie reaches the v2 router",
         "POST",
         "/api/v2/irgendwas",
         {cookie + sync, "Sec-Fetch-Site: same-origin"},
         404,
         ""},
        {"cross-site POST with header token", // reaches the route: an empty list writes nothing
         "POST",
         "/api/posteinsaetze",
         {"JWT: " + ok, "Origin: http://fremd.example"},
         200,
         ""},
        {"stammdaten without tabelle",
         "GET",
         "/api/getstammdaten",
         {"JWT: " + ok},
         400,
         "Es muss eine Tabelle übergeben werden"},
        {"stammdaten in capitals",
         "GET",
         "/api/getstammdaten?tabelle=STRASSEN",
         {"JWT: " + ok},
         400,
         "Die übergebene Tabelle kann nicht übermittelt werden"},
        {"stammdaten unknown",
         "GET",
         "/api/getstammdaten?tabelle=gibtsnicht",
         {"JWT: " + ok},
         400,
         "Die übergebene Tabelle kann nicht übermittelt werden"},
        {"stammdaten all",
         "GET",
         "/api/getstammdaten?tabelle=all",
         {"JWT: " + ok},
         200,
         "{\"Stammdaten\":[\"strassen\",\"benutzer\",\"kaputt\",\"objekte\",\"optionen\"]}"},
        {"stammdaten of a missing table",
         "GET",
         "/api/getstammdaten?tabelle=kaputt",
         {"JWT: " + ok},
         500,
         "Die Tabelle kaputt gibt es in der Datenbank nicht"},
        {"stammdaten of a missing column",
         "GET",
         "/api/getstammdaten?tabelle=objekte",
         {"JWT: " + ok},
         500,
         "Die Spalte \"GIBTSNICHT\" gibt es in der Tabelle objekte nicht"},
    };
    // A row whose handler is not registered answers like an unknown route.
    RegisterApiRouteHandler("getEreignisse", nullptr);
    test::THttpClient http(Base());
    for (const TCase& c : cases) {
        test::THttpOptions o;
        o.Method = c.Method;
        o.Headers = c.Headers;
        // Each POST carries a valid empty JSON list, so a refusal comes from the check under test
        // and not from a missing or broken body.
        if (c.Method == "POST") {
            o.Body = "[]";
            o.HasBody = true;
            o.Headers.push_back("Content-Type: application/json");
        }
        auto r = http.Request(c.Path, o);
        EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Body;
        if (!c.Body.empty()) {
            EXPECT_EQ(r.Body, c.Body) << c.Name;
        }
    }
    // Registers the read handlers again, since getEreignisse was taken out above and the later
    // tests use the same route table.
    RegisterApiRead();
    // Takes the right back and clears the cache once more, so that later tests meet the user
    // Leitstelle without command sync.
    test::ExecScript("UPDATE benutzer SET SYNC_COMMAND = 0 WHERE BENUTZERNAME = 'Leitstelle'");
    ClearSyncRightCache();
    // Read after all requests. The log covers the whole suite, so the checks look for lines that
    // must be present and do not count them.
    std::string log = Server->LogText();
    EXPECT_NE(log.find("[API] Ungültiger GET Request \"/api/gibtsnicht\" von IP-Adresse: 127.0.0.1"),
              std::string::npos);
    EXPECT_NE(log.find("[API] Ungültiger POST Request \"/api/posthelfer\" von IP-Adresse: 127.0.0.1 "
                       "(Benutzer: Leitstelle)"),
              std::string::npos);
    EXPECT_NE(log.find("[API] Zugriff auf die API v1 verweigert, Scope command_sync: Leitstelle"),
              std::string::npos);
    EXPECT_NE(log.find("Keine Berechtigung für den Zugriff auf die API: Kein Token übergeben!"),
              std::string::npos);
    EXPECT_EQ(log.find(ok), std::string::npos); // tokens never reach the log
}

TEST_F(Api, EndpointsListEverySwitch) {
    test::THttpClient http(Base());
    auto r = http.Get("/api/getendpoints", {"JWT: " + Token("einsatz_sync")});
    ASSERT_EQ(r.Status, 200);
    // rfind with position 0 is a "starts with" test, so a charset after the media type is allowed.
    EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u);
    // The JSON has to be compact: a single blank anywhere in the body fails the test.
    EXPECT_EQ(r.Body.find(' '), std::string::npos);
    // ordered_json keeps the order of the answer. The plain json type sorts its keys, and
    // DispoToRueck would then stand before REinsatz.
    auto j = nlohmann::ordered_json::parse(r.Body);
    ASSERT_EQ(j.size(), 41u);
    EXPECT_EQ(j.begin().key(), "REinsatz");
    // A switch that is on is sent as -1, one that is off as 0.
    EXPECT_EQ(j["REinsatz"], -1);
    EXPECT_EQ(j["RHelfer"], 0);
    EXPECT_EQ(j["DispoToRueck"], 0);
}

// The reason text stays in the HTTP/1.1 status line.
TEST_F(Api, ReasonTextInTheStatusLine) {
    // A raw connection shows the status line exactly as sent, including the reason text and its
    // umlaut bytes.
    test::TRawConnection raw(Server->Port());
    ASSERT_TRUE(raw.Connected());
    // Connection: close asks the server to end the connection after this answer, which gives the
    // reading a natural end.
    raw.Send(
        "GET /api/getapiversion HTTP/1.1\r\nHost: 127.0.0.1\r\nJWT: kaputt\r\nConnection: close\r\n\r\n");
    std::string answer = raw.Receive(5000);
    // The line break belongs to the expected text, so nothing may follow the reason in the status
    // line.
    EXPECT_EQ(
        answer.rfind("HTTP/1.1 401 Ungültiges Token oder keine Berechtigung für den Zugriff auf die API!\r\n",
                     0),
        0u)
        << answer;
}

// The CSV of a table, golden byte for byte; secret columns never leave.
TEST_F(Api, StammdatenCSV) {
    // The rows hold what could break the format: the separators ";" and "," inside a value, a line
    // break, quotes and NULL.
    test::ExecScript(
        "DELETE FROM strassen;"
        "INSERT INTO strassen (ID, ORT, STRASSE, PLZ, KOORDX) VALUES "
        "(1, 'Musterstadt', 'Haupt;str, 1', '12345', 7.5), "
        "(2, NULL, 'Zeile\\r\\n\"zwei\"', NULL, NULL);"
        "DELETE FROM benutzer;"
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, mfa_token) VALUES ('Meier', 'geheim', 'x')");
    test::THttpClient http(Base());
    // Made after benutzer was emptied. The user Leitstelle is nevertheless in the export below, so
    // the order of these two steps matters for the expected answer.
    const std::string jwt = "JWT: " + Token("einsatz_sync");
    auto r = http.Get("/api/getstammdaten?tabelle=strassen", {jwt});
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type").rfind("text/csv", 0), 0u);
    // Columns are separated by "," and rows by ";", with no line break between them. Inside a
    // value these characters become "#" and their decimal code: "Haupt;str, 1" is sent as
    // Haupt#59str#44 1, and CR LF as #13#10. A value with quotes is enclosed in quotes and its own
    // are doubled. NULL is written as (NULL).
    EXPECT_EQ(r.Body, "ID,ORT,STRASSE,PLZ,KOORDX;1,Musterstadt,Haupt#59str#44 1,12345,7.5;"
                      "2,(NULL),\"Zeile#13#10\"\"zwei\"\"\",(NULL),(NULL)");
    // Gives the secret column a value, so that a leak would show up in the answer.
    test::ExecScript("UPDATE benutzer SET mfa_last_step = 123456");
    r = http.Get("/api/getstammdaten?tabelle=benutzer", {jwt});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Of the five columns listed for benutzer in the ini file one is left: the password, both mfa
    // columns and OIDC_KENNUNG are dropped from the heading as well as from the rows.
    EXPECT_EQ(r.Body, "BENUTZERNAME;Leitstelle;Meier"); // the token's user and Meier
    // settings rows with passwords, secrets or tokens stay here, whatever the file names
    test::ExecScript(
        "DELETE FROM optionen WHERE NAME LIKE 'T46%';"
        "INSERT INTO optionen (NAME, WERT) VALUES ('T46_PROXY_PASSWORD', 'geheim1'), "
        "('T46_oidc_client_secret', 'geheim2'), ('T46_API_TOKEN', 'geheim3'), ('T46_FARBE', 'rot')");
    r = http.Get("/api/getstammdaten?tabelle=optionen", {jwt});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // The harmless row must still be there; otherwise an export that sends no options at all would
    // pass the checks below.
    EXPECT_NE(r.Body.find("T46_FARBE,rot"), std::string::npos) << r.Body;
    // Searches for the names as well as the values: the whole row has to be missing, not just its
    // value. The names are in upper and lower case, so the filter must ignore case.
    for (const char* secret : {"geheim1", "geheim2", "geheim3", "T46_PROXY", "T46_oidc", "T46_API"})
        EXPECT_EQ(r.Body.find(secret), std::string::npos) << secret << ": " << r.Body;
    // SetUp does not empty optionen or strassen, so the test removes its own rows.
    test::ExecScript("DELETE FROM optionen WHERE NAME LIKE 'T46%'");
    test::ExecScript("DELETE FROM strassen");
    r = http.Get("/api/getstammdaten?tabelle=strassen", {jwt});
    // An empty table gives the heading alone, without a trailing ";".
    EXPECT_EQ(r.Body, "ID,ORT,STRASSE,PLZ,KOORDX");
    // The column name decides, in any of these letter cases and even for a table that does not
    // exist. RUFNAME shows that ordinary columns pass.
    EXPECT_TRUE(IsSecretColumn("irgendwas", "API_Token"));
    EXPECT_TRUE(IsSecretColumn("uhs", "passwort"));
    EXPECT_TRUE(IsSecretColumn("benutzer", "mfa_last_step"));
    EXPECT_TRUE(IsSecretColumn("optionen", "CLIENT_SECRET"));
    EXPECT_FALSE(IsSecretColumn("einsatzmittel", "RUFNAME"));
}

// Who receives a notice: connections of the places A and B and one of all places.
TEST_F(Api, AddressingByPlace) {
    // Incident 10 is released to A and to "b" in lower case, 11 to nobody, 12 to A, B and Z. R1 is
    // stationed at A and assigned to incident 10; R2 is stationed at Öhringen and has no incident.
    test::ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, STICHWORT) VALUES (10, 'B2'), (11, 'TH1'), (12, 'B3');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (10, 'A'), (10, 'b'),"
        "(12, 'A'), (12, 'B'), (12, 'Z');"
        "INSERT INTO einsatzmittel (RUFNAME, STANDORT, EINSATZNUMMER) VALUES ('R1', 'A', 10),"
        "('R2', 'Öhringen', NULL)");
    auto a = std::make_shared<TFakeConnection>(), b = std::make_shared<TFakeConnection>(),
         all = std::make_shared<TFakeConnection>(), oe = std::make_shared<TFakeConnection>();
    // The third argument is the place, "*" standing for all places. OHRINGEN is written without
    // its umlaut to show that places are compared as the database compares them.
    AddApiConnection(a, "sa", "A");
    AddApiConnection(b, "sb", "B");
    AddApiConnection(all, "sall", "*");
    AddApiConnection(oe, "soe", "OHRINGEN");
    // Empties all four connections at once, so each comparison covers exactly the sends since the
    // last one, including those who must receive nothing.
    auto take = [&] {
        std::map<std::string, std::vector<std::string>> got;
        got["A"] = a->Take();
        got["B"] = b->Take();
        got["*"] = all->Take();
        got["Oe"] = oe->Take();
        return got;
    };
    using TGot = std::map<std::string, std::vector<std::string>>;

    SendApiTelegramToEinsatz("n10", "10");
    // A and B are reached through the releases, "b" matching B, and "*" receives it without a
    // release.
    EXPECT_EQ(take(), (TGot{{"A", {"n10"}}, {"B", {"n10"}}, {"*", {"n10"}}, {"Oe", {}}}));
    // Two rows for two releases: the delivery to the "*" connection is not logged here.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Telegramm='n10'"), 2);
    // Sending to an incident also stamps its releases as told, so PushPendingFreigaben below has
    // nothing left to do for incident 10.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_freigabe WHERE EINSATZNUMMER=10 AND "
                              "PUSH_TIMESTAMP IS NOT NULL"),
              2);

    SendApiTelegramToEinsatz("n11", "11");
    // Without a release the notice reaches the "*" connection alone and leaves no row in the log
    // table.
    EXPECT_EQ(take(), (TGot{{"A", {}}, {"B", {}}, {"*", {"n11"}}, {"Oe", {}}}));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Telegramm='n11'"), 0);

    SendApiTelegramToRole("r", "a");
    // A notice to a role is meant for that place alone; unlike incident notices it does not go to
    // "*".
    EXPECT_EQ(take(), (TGot{{"A", {"r"}}, {"B", {}}, {"*", {}}, {"Oe", {}}}));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Telegramm='r' AND "
                              "Benutzerrolle='a'"),
              1);

    SendApiTelegramToEinsatzmittel("em1", "R1");
    // B is not the station of R1 but receives the notice through incident 10, to which R1 is
    // assigned and which is released to B.
    EXPECT_EQ(take(), (TGot{{"A", {"em1"}}, {"B", {"em1"}}, {"*", {"em1"}}, {"Oe", {}}}));
    SendApiTelegramToEinsatzmittel("em2", "R2");
    // R2 has no incident, so its station alone decides: Öhringen matches the connection registered
    // as OHRINGEN.
    EXPECT_EQ(take(), (TGot{{"A", {}}, {"B", {}}, {"*", {"em2"}}, {"Oe", {"em2"}}}));

    // A broadcast is logged once under "*", with Typ and Art taken from its JSON. The bare "2" of
    // the keep-alive is sent as well but not logged.
    BroadcastApiTelegram("{\"Typ\":\"X\",\"Art\":\"Y\"}");
    BroadcastApiTelegram("2");
    auto got = take();
    for (auto& [who, texts] : got) EXPECT_EQ(texts.size(), 2u) << who;
    EXPECT_EQ(test::CountRows(
                  "SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Benutzerrolle='*' AND Typ='X' AND "
                  "Art='Y'"),
              1);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Telegramm='2'"), 0);

    // Pending releases of incident 12: A and B are told once; Z has no connection and stays pending.
    PushPendingFreigaben();
    const std::string neu = Notice("EINSATZ", "NEW", "12");
    // The "*" connection gets nothing here: pending releases are told to the places they name.
    EXPECT_EQ(take(), (TGot{{"A", {neu}}, {"B", {neu}}, {"*", {}}, {"Oe", {}}}));
    // The row left over is the release for Z, which had no connection. A and B are stamped, so the
    // second call sends them nothing.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_freigabe WHERE EINSATZNUMMER=12 AND "
                              "PUSH_TIMESTAMP IS NULL"),
              1);
    PushPendingFreigaben();
    EXPECT_EQ(take(), (TGot{{"A", {}}, {"B", {}}, {"*", {}}, {"Oe", {}}}));
    // Z connects later, in lower case, and the next run delivers the release that was still
    // waiting.
    auto z = std::make_shared<TFakeConnection>();
    AddApiConnection(z, "sz", "z");
    PushPendingFreigaben();
    EXPECT_EQ(z->Take(), std::vector<std::string>{neu});
    // Nothing is pending any more: the releases of incident 10 were stamped by the first notice,
    // those of incident 12 by the two runs that delivered them.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_freigabe WHERE PUSH_TIMESTAMP IS NULL"), 0);
}

TEST(Collation, AsTheDatabaseCompares) {
    // Accents and letter case do not count.
    EXPECT_TRUE(SameCollatedText("Öhringen", "OHRINGEN"));
    // "ß" equals a single "s", so the match is STRASE with one S, not STRASSE.
    EXPECT_TRUE(SameCollatedText("Straße", "STRASE"));
    // A blank at the end is ignored.
    EXPECT_TRUE(SameCollatedText("Wache 1 ", "wache 1"));
    EXPECT_FALSE(SameCollatedText("Wache 1", "Wache 2"));
    // "*" is an ordinary character in this comparison; that it stands for all places has to be
    // handled by the code that addresses the notices.
    EXPECT_FALSE(SameCollatedText("A", "*"));
}

// The notice of each telegram and who gets it, against rows in the database.
TEST_F(Api, TelegramToNotice) {
    // Incident 10 is released to A and incident 7 to B, so the receivers show which incident was
    // found. The ids 31, 41, 51 and 61 exist, while 39, 49, 59 and 69 in the telegrams do not and
    // stand for deleted rows.
    test::ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STICHWORT) VALUES (10, 'B2'), (7, 'RD');"
                     "INSERT INTO einsatz_freigabe (ID, EINSATZNUMMER, BENUTZERROLLE) VALUES (501, 10, 'A'), "
                     "(502, 7, 'B');"
                     "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (31, 10, 'Nord');"
                     "INSERT INTO ressourcen_einsatz (ID, EINSATZNUMMER, TYP) VALUES (41, 10, 'Pumpe');"
                     "INSERT INTO helfer (ID, EINSATZNUMMER, NAME) VALUES (51, 10, 'Huber');"
                     "INSERT INTO ea_schaeden (ID, EINSATZNUMMER, EA_ID) VALUES (61, 10, 31);"
                     "INSERT INTO map_userlayer (LAYERID, LAYERNAME, SYNC_SOURCE) VALUES (71, "
                     "'Lagekarte_Nord (VYXsync)', 'x'),"
                     "(72, 'Eigene Ebene', NULL)");
    auto a = std::make_shared<TFakeConnection>(), b = std::make_shared<TFakeConnection>(),
         all = std::make_shared<TFakeConnection>();
    AddApiConnection(a, "sa", "A");
    AddApiConnection(b, "sb", "B");
    AddApiConnection(all, "sall", "*");
    const std::string none;
    // For sections, resources, helpers and damages, an existing row gives a notice with its id. If
    // the row is gone, the identifier at the end of the telegram is sent in a DEL notice:
    // RESSOURCE|10|49|u49 becomes DELRESSOURCE with u49. Without such an identifier, as in
    // HELFER|10|59, there is no notice. PAT needs no patient row here: 12 alone gives PAT, 12 with
    // uuid-5 gives DELPAT, and 12 with Schn_IVENA stays PAT.
    struct TCase {
        std::string Telegram;
        std::string Notice; // empty: none
        std::string To;     // who of A, B, * gets it
    } cases[] = {
        {"EINSATZ|NEW|10", Notice("EINSATZ", "NEW", "10"), "A*"},
        {"EINSATZ|NEW|10|API_MASTER", none, ""},
        {"EINSATZ|NEW|10|API", Notice("EINSATZ", "NEW", "10"), "A*"},
        {"EINSATZ|UPDATE|10", Notice("EINSATZ", "UPDATE", "10"), "A*"},
        {"EINSATZ|UPDATE|10|ABSCHL", Notice("EINSATZ", "ABSCHL", "10"), "A*"},
        {"EINSATZ|RUECKM|7", Notice("EINSATZ", "RUECKM", "7"), "B*"},
        {"EINSATZ|FREIGABE|7|502", Notice("EINSATZ", "NEW", "7"), "B"},
        {"EINSATZ|VERLAUF|10", Notice("EINSATZ", "VERLAUF", "10"), "A*"},
        {"EINSATZ|MASSN|10", none, ""}, // switched off
        {"EINSATZ|RESSOURCE|10|41|u41", Notice("EINSATZ", "RESSOURCE", "41"), "A*"},
        {"EINSATZ|RESSOURCE|10|49|u49", Notice("EINSATZ", "DELRESSOURCE", "u49"), "A*"},
        {"EINSATZ|PAT|7|12", Notice("EINSATZ", "PAT", "12"), "B*"},
        {"EINSATZ|PAT|7|uuid-12", Notice("EINSATZ", "DELPAT", "uuid-12"), "B*"},
        {"EINSATZ|PAT|7|12|uuid-5", Notice("EINSATZ", "DELPAT", "uuid-5"), "B*"},
        {"EINSATZ|PAT|7|12|Schn_IVENA", Notice("EINSATZ", "PAT", "12"), "B*"},
        {"EINSATZ|HELFER|10|51", Notice("EINSATZ", "HELFER", "51"), "A*"},
        {"EINSATZ|HELFER|10|51|Schn_App", Notice("EINSATZ", "HELFER", "51"), "A*"},
        {"EINSATZ|HELFER|10|59|uuid-59", Notice("EINSATZ", "DELHELFER", "uuid-59"), "A*"},
        {"EINSATZ|HELFER|10|59", none, ""},
        {"EINSATZ|FOTO|10", Notice("EINSATZ", "FOTO", "10"), "A*"},
        {"UPDATE|EMITTEL|R1", none, ""},
        {"UPDATE|EMITTEL|R1|ENTZOGEN", Notice("EM", "ENTZOGEN", "R1"), "AB*"},
        {"UPDATE|ABSCHNITT|31", Notice("EINSATZ", "ABSCHNITT", "31"), "A*"},
        {"UPDATE|ABSCHNITT|39|uuid-39", Notice("EINSATZ", "DELABSCHNITT", "uuid-39"), "AB*"},
        {"UPDATE|ABSCHNITT|39", none, ""},
        {"UPDATE|EA_SCHADEN|31|61|u61", Notice("EINSATZ", "SCHADEN", "61"), "A*"},
        {"UPDATE|EA_SCHADEN|31|69|u69", Notice("EINSATZ", "DELSCHADEN", "u69"), "A*"},
        {"UPDATE|LAGEKARTE", Notice("LAGEKARTE", "LAYER", "0"), "AB*"},
        {"EM|R1|3", Notice("EM", "STATUS", "R1", "3"), "AB*"},
        {"MAP|UPDATE|LAYER|71", ChangeNotificationJSON("LAGEKARTE", "LAYER", "0", "Nord", ""), "AB*"},
        {"MAP|UPDATE|LAYER|72", Notice("LAGEKARTE", "LAYER", "0"), "AB*"},
        {"GIBTS|NICHT", none, ""},
    };
    // A deleted section (39) no longer leads to an incident, so its notice goes to everybody; a
    // deleted damage (69) is still addressed through its section 31 to incident 10 and so to A.
    // Layer 71 is a synchronised one: "Lagekarte_Nord (VYXsync)" is reduced to "Nord" for the
    // fourth argument, while layer 72 gives the general notice.
    for (const TCase& c : cases) {
        // Called directly and not over the bus, so the notices have been sent when it returns and
        // can be taken without waiting.
        HandleApiTelegram(c.Telegram);
        const std::vector<std::pair<char, TFakeConnection*>> who3 = {
            {'A', a.get()}, {'B', b.get()}, {'*', all.get()}};
        for (auto& [who, conn] : who3) {
            auto sent = conn->Take();
            // With "A*" the connections A and * must hold exactly this one notice, so a duplicate
            // fails too, and B must hold nothing.
            if (c.To.find(who) != std::string::npos)
                EXPECT_EQ(sent, std::vector<std::string>{c.Notice}) << c.Telegram << " to " << who;
            else
                EXPECT_TRUE(sent.empty())
                    << c.Telegram << " to " << who << ": " << (sent.empty() ? "" : sent[0]);
        }
    }
    // The close acknowledged the releases of incident 10; the FREIGABE notice leaves its release pending.
    EXPECT_EQ(test::CountRows(
                  "SELECT COUNT(*) AS N FROM einsatz_freigabe WHERE ID=501 AND PUSH_TIMESTAMP IS NOT NULL"),
              1);
    // A telegram that leads to no notice because its section is missing leaves this trace in the
    // log.
    EXPECT_NE(Server->LogText().find(
                  "[API-Telegramm] Abschnitt zu (UPDATE|ABSCHNITT|39) nicht aktiv, keine Meldung "
                  "gebildet"),
              std::string::npos);
}

// Two API clients of different places over WebSocket.
TEST_F(Api, ClientsOfTwoPlacesEndToEnd) {
    test::ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STICHWORT) VALUES (20, 'B2');"
                     "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (20, 'Nord')");
    // The place travels inside the token and is not sent separately. The clients are held by
    // pointer so that one can be disconnected later by releasing it.
    auto open = [&](const char* ort) {
        test::TWSClient::TOptions o;
        o.Headers["Authorization"] = "Bearer " + Token("einsatz_sync", ort);
        return std::make_unique<test::TWSClient>(Server->Port(), o);
    };
    auto nord = open("Nord");
    auto sued = open("Süd");
    std::string text;
    // The greeting comes first on each connection and must be read before the notices, since
    // Receive hands out the messages in order. It repeats the place from the token.
    ASSERT_TRUE(nord->Receive(text));
    EXPECT_EQ(text, ChangeNotificationJSON("WELCOME", "ROLLE", "Nord", "API_MASTER", ""));
    ASSERT_TRUE(sued->Receive(text));
    EXPECT_EQ(text, ChangeNotificationJSON("WELCOME", "ROLLE", "Süd", "API_MASTER", ""));
    // Waits until both clients are registered; a notice sent earlier could miss one of them.
    ASSERT_TRUE(WaitUntil([] { return ApiConnectionCount() == 2; }));

    // Bad messages are logged; the connection goes on.
    nord->Send("kein json");
    // Valid JSON with an unknown kind; its log line is what the test waits for below.
    nord->Send(R"({"Typ":"GIBTS","Art":"NICHT"})");
    // "|" separates the fields of a telegram, so this Rufname would shift them if it were put in
    // unchanged: EM|R1|X|3.
    nord->Send(R"({"Typ":"EM","Art":"STATUS","Rufname":"R1|X","Status":"3"})");

    // These two go over the bus, the whole way from telegram to client, and must arrive in this
    // order.
    sendtelegramm("EINSATZ|NEW|20");
    sendtelegramm("UPDATE|LAGEKARTE");
    ASSERT_TRUE(nord->Receive(text));
    EXPECT_EQ(text, Notice("EINSATZ", "NEW", "20"));
    ASSERT_TRUE(nord->Receive(text));
    EXPECT_EQ(text, Notice("LAGEKARTE", "LAYER", "0"));
    // The next text for Süd has to be the map notice. Had the incident wrongly been sent to it,
    // that would arrive first and the comparison would fail.
    ASSERT_TRUE(sued->Receive(text));
    EXPECT_EQ(text, Notice("LAGEKARTE", "LAYER", "0")); // the incident is not released to Süd
    // One row for Nord from the released incident; the map notice adds none under this place.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Benutzerrolle='Nord'"),
              1);

    // The keep-alive reaches every client.
    Server->Service().Invoke([] { Server->Service().tmrKeepAlive->OnTimer(); });
    // The handler of the timer was run by hand, so the test does not have to wait for its
    // interval.
    ASSERT_TRUE(nord->Receive(text));
    EXPECT_EQ(text, "2");
    ASSERT_TRUE(sued->Receive(text));
    EXPECT_EQ(text, "2");

    // The client's messages are handled in their order on a worker, apart from the notices above.
    const char* kIgnored = "[API] WS-Nachricht ohne bekannte Art ignoriert (Typ: GIBTS, Art: NICHT)";
    // The messages are handled on a worker, so the line may appear late. Once the second message
    // is logged, the first must be logged too, because they are handled in order.
    EXPECT_TRUE(WaitUntil([&] { return Server->LogText().find(kIgnored) != std::string::npos; }));
    std::string log = Server->LogText();
    EXPECT_NE(log.find("Fehler bei Empfang von WS-Daten: Keine gültige JSON-Nachricht"), std::string::npos);
    // Compares the positions in the log: the broken message was sent first and has to stand first.
    EXPECT_LT(log.find("Fehler bei Empfang von WS-Daten: Keine gültige JSON-Nachricht"), log.find(kIgnored));

    // Releasing the client ends its connection. The server notices this with some delay, hence the
    // wait; Nord stays registered.
    sued.reset();
    EXPECT_TRUE(WaitUntil([] { return ApiConnectionCount() == 1; }));
}

// The daily clean-up deletes what is older than 30 days.
TEST_F(Api, OldNoticesAreDeleted) {
    // The rows lie one day on either side of the limit of 30 days, so one of them must go and the
    // other must stay.
    test::ExecScript("INSERT INTO api_telegramm_logger (Telegramm, Benutzerrolle, ADD_TIMESTAMP) VALUES "
                     "('alt', '*', NOW() - INTERVAL 31 DAY), ('neu', '*', NOW() - INTERVAL 29 DAY)");
    EXPECT_EQ(DeleteOldApiTelegramme(), 1u);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger"), 1);
    // Shows that the clean-up timer is registered; the deletion itself was called directly above.
    EXPECT_NE(Server->Service().FindTimer("tmrApiLoggerCleanup"), nullptr);
}

// Without vyxapi.ini the API switches itself off and /api falls through to the later routes.
TEST(ApiOff, WithoutVyxApiIni) {
    // Uses a server of its own and not the fixture, because the missing file has to be missing at
    // start-up.
    test::TTestServer server(test::DefaultIni("[API]\nAktiv=1\n"));
    server.Folder().Write("templates/anmelden.html", "Anmeldung");
    // The start must succeed: a missing vyxapi.ini costs the API, not the whole server.
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    // The ini file says Aktiv=1, but the option in memory has been switched off.
    EXPECT_FALSE(server.Service().IniOptions.API.Aktiv);
    EXPECT_NE(
        server.LogText().find("API ist aktiviert, aber es konnte keine vyxapi.ini Datei eingelesen werden. "
                              "Bitte Datei prüfen. Die API wurde deaktiviert!"),
        std::string::npos);
    // Counts rows with the value 1, so a missing row passes as well as one with another value.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM optionen WHERE NAME='WEB_API_AKTIV' AND WERT='1'"),
              0);
    test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
    // With the API on, this broken token would be answered with 401. The redirect shows that no
    // API check took the request.
    auto r = http.Get("/api/getapiversion", {"JWT: kaputt"});
    EXPECT_EQ(r.Status, 302); // a page without session
}

// Without stammdatensync.ini the export is off.
TEST(ApiOff, WithoutStammdatenIni) {
    test::TTestServer server(test::DefaultIni("[API]\nAktiv=1\nStammDatenSync=1\n"));
    // This time vyxapi.ini is there, so the API stays on and the export alone is switched off.
    server.Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    EXPECT_TRUE(server.Service().IniOptions.API.Aktiv);
    EXPECT_FALSE(server.Service().IniOptions.API.StammDatenSync);
    test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));
    // The token and its scope are valid, and AccessTable gets 200 for the same request, so the 405
    // comes from the missing export file.
    auto r = http.Get("/api/getstammdaten?tabelle=all", {"JWT: " + Token("einsatz_sync")});
    EXPECT_EQ(r.Status, 405);
    EXPECT_EQ(r.Body, "Der Stammdatenexport ist serverseitig deaktiviert.");
    EXPECT_NE(
        server.LogText().find("[API] [Stammdatenexport] Zugriffsversuch, aber serverseitig deaktiviert"),
        std::string::npos);
}

} // namespace
