/*
 * Checks how signed tokens are issued, validated and accepted as a login, partly by calling the
 * route handlers directly and partly over HTTP. The fixture starts a server and refills the tables
 * before each of its tests, and creates a key pair for an outside signer whose tokens come from a
 * Python child process. Call turns an exception of a handler into text and status, so refusals can
 * be compared like answers. The session list, the clock and the server's options are shared by
 * both ways of calling, so a changed clock or option has to be set back before later steps rely on
 * it.
 */
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/extern.h"
#include "auth/jwt.h"
#include "auth/jwtroutes.h"
#include "auth/jwttoken.h"
#include "auth/sessions.h"
#include "auth/wschannels.h"
#include "common/base64.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/http/errorhandler.h"
#include "core/pages/pagerender.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using nlohmann::json;

namespace {
// The minting script of the outside signer (PyJWT), one process for the whole test run.
class TMinter {
public:
    // Closing FIn first gives the child end of input; waiting for it while the pipe is still open
    // could block for ever. FPid is tested because waitpid(-1) would wait for any child of the
    // process, not for none.
    ~TMinter() {
        if (FIn) fclose(FIn);
        if (FOut) fclose(FOut);
        if (FPid > 0) waitpid(FPid, nullptr, 0);
    }
    // Sends one request line and reads one answer line. The lock keeps a request and its answer
    // together when several threads mint. The child is started by the first call, and an empty
    // string means that it could not be started or gave no answer. The request must not contain a
    // line break.
    std::string Mint(const std::string& request) {
        std::lock_guard<std::mutex> l(FLock);
        if (!FIn && !Start()) return std::string();
        fputs((request + "\n").c_str(), FIn);
        // A stream on a pipe is buffered, so without the flush the child would not see the request
        // and getline would wait for an answer that cannot come.
        fflush(FIn);
        char* line = nullptr;
        size_t size = 0;
        std::string token;
        if (getline(&line, &size, FOut) > 0) token = line;
        // getline allocates the buffer itself because line starts as null, and it may have done so
        // even when it fails, so it is freed in both cases.
        free(line);
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        return token;
    }

private:
    // Connects two pipes to the child's stdin and stdout and runs the script with --serve. The
    // result is false when a pipe, the fork or a stream fails; a script that cannot be executed
    // shows up later, as a missing answer.
    bool Start() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
        std::string script = test::SourceDir() + "/tests/tokens/mint.py";
        FPid = fork();
        if (FPid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // The child must drop its own copy of the write end, or its stdin would stay open
            // after the parent has closed FIn and it would not see the end of input.
            close(toChild[1]);
            close(fromChild[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), "--serve", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and the stdio buffers
            // copied from the test process, which exit would run and flush a second time.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept fromChild[1] open, getline would wait
        // for ever after the child has died instead of reporting the end of the stream.
        close(toChild[0]);
        close(fromChild[1]);
        FIn = fdopen(toChild[1], "w");
        FOut = fdopen(fromChild[0], "r");
        return FPid > 0 && FIn && FOut;
    }
    std::mutex FLock;
    // Stays -1 until Start has forked; a failed fork sets it to -1 again, so the destructor then
    // has nothing to wait for.
    pid_t FPid = -1;
    FILE* FIn = nullptr;
    FILE* FOut = nullptr;
};

// Returns a token signed by the outside signer with the given algorithm and key file. The payload
// is passed as text, so a test can also have something signed that is not an object, such as
// [1,2]. The header is optional and must be valid JSON if given.
std::string Mint(const std::string& alg, const std::string& keyFile, const std::string& payload,
                 const std::string& header = "") {
    // Created at the first call and destroyed at the end of the process, so the Python start is
    // paid for once.
    static TMinter minter;
    // Four elements that are not name/value pairs become a JSON array. dump() writes it on one
    // line and escapes line breaks inside the strings, which is what the line by line exchange in
    // TMinter::Mint needs.
    json request = {alg, keyFile, payload, header.empty() ? json() : json::parse(header)};
    std::string token = minter.Mint(request.dump());
    // The function returns a value, so it cannot use an ASSERT. A failed signing is reported with
    // its payload and the test goes on with an empty token.
    EXPECT_FALSE(token.empty()) << payload;
    return token;
}

// Decodes one part of a token: index 0 is the header, 1 the payload, 2 the raw bytes of the
// signature. A missing part and one that cannot be decoded both give an empty string.
std::string Part(const std::string& token, int index) {
    auto parts = SplitString(token, '.');
    if (int(parts.size()) <= index) return std::string();
    return Base64UrlDecode(parts[size_t(index)]).value_or("");
}

// Reads the claims without checking the signature. An empty or broken payload makes json::parse
// throw, so a login that returned no token fails the calling test here.
json PayloadOf(const std::string& token) {
    return json::parse(Part(token, 1));
}

struct TOutcome {
    std::string Error; // empty: answered
    // The handler's own ResponseNo if it returned, otherwise the status that ClassifyError derives
    // from the exception.
    int Status = 0;
    TResponseInfo Response;
};

// Runs a handler without HTTP. The request is a copy, so the address filled in here does not reach
// the caller's object. What the handler had written into the response before it threw is kept,
// which lets the refusal tests check that neither content nor cookies were set.
TOutcome Call(const std::function<void(TRequestInfo&, TResponseInfo&, TSession*)>& handler,
              TRequestInfo request, TSession* session = nullptr) {
    TOutcome o;
    // External logins create their session under this address, and the tests look it up again with
    // the same one.
    if (request.RemoteIP.empty()) request.RemoteIP = "10.1.2.3";
    try {
        handler(request, o.Response, session);
        o.Status = o.Response.ResponseNo;
    } catch (const std::exception& e) {
        o.Error = e.what();
        int level = 0;
        // The level is an output that the call requires and the tests do not use.
        ClassifyError(e, level, o.Status);
    }
    return o;
}

// Builds the request as a handler gets it. The body is not parsed into Params, so a handler finds
// the fields in the body alone. An empty contentType leaves the header out.
TRequestInfo Post(const std::string& body, const std::string& path = "/jwt_api",
                  const std::string& contentType = "application/json") {
    TRequestInfo r;
    r.Command = "POST";
    r.Document = path;
    r.Body = body;
    if (!contentType.empty()) r.Headers.Add("Content-Type", contentType);
    return r;
}

// Counts the login records of one user with exactly this action text. Quotes in aktion are doubled
// because some texts contain them, such as Fehlerhafte Anmeldung mit Funktion 'ELW'. The user name
// goes in as it is and must not contain a quote.
int AuditRows(const std::string& benutzer, const std::string& aktion) {
    return test::CountRows("SELECT COUNT(*) AS N FROM user_logins WHERE benutzername = '" + benutzer +
                           "' AND aktion = '" + ReplaceAll(aktion, "'", "''") + "'");
}

// Handlers called directly and requests over HTTP reach the same running service, so a change to
// Server->Service().IniOptions takes effect for both.
class TokensTest : public ::testing::Test {
protected:
    void SetUp() override { StartServer(); }
    // Runs even when an ASSERT has ended the test early, so a clock provider set by that test does
    // not stay active for the next one.
    void TearDown() override {
        SessionList().Clear();
        Server.reset();
        SetUnixNowProvider(nullptr);
    }
    // Builds the complete starting state and can be called again within a test to act as a
    // restart. Sessions, options and table rows from before are then gone. An ASSERT leaves just
    // this function; when it was called from SetUp, gtest skips the test body.
    void StartServer() {
        SessionList().Clear();
        // The old server has to be gone before the new one is built. The assignment below alone
        // would construct the new one while the old one still exists.
        Server.reset();
        // The audience is part of the base settings because [JWT External] is switched off at the
        // start without one, as the last test of this document shows.
        Server = std::make_unique<test::TTestServer>(test::DefaultIni(
            "[API]\nAktiv=1\n[JWT External]\nAktiv=1\nAudience=vyxweb\n[Logging]\nDebug=1\n"));
        Server->Folder().Write("vyxapi.ini", ""); // the API needs its file
        // pairs of their own, so that the api and websocket keys differ; made once per process unless a
        // test asks for new ones
        ASSERT_TRUE(Server->Start([this](Tvyxwebservice& s) {
            // FreshKeys is copied into the lambda here, so changing it has no effect until
            // StartServer runs again.
            s.KeyPairGenerator = [fresh = FreshKeys](const std::string& folder, const std::string& prefix) {
                // Static, so the folder outlives the single server and later starts find the pairs
                // already made. The prefix is part of the file name, which keeps the pairs apart.
                static test::TTempDir cache("jwtkeys");
                // With fresh set, the pair in the cache is replaced as well, so later servers of
                // this process copy the new one.
                if (fresh || !FileExists(RSAKeyFileName(cache.Path(), prefix, "private")))
                    GenerateRSAKeyPair(cache.Path(), prefix, 2048);
                // Both halves are copied together; a public key from another pair would make the
                // server refuse its own tokens.
                for (const char* kind : {"private", "public"}) {
                    std::string data;
                    ReadFileBytes(RSAKeyFileName(cache.Path(), prefix, kind), data);
                    WriteFileBytes(RSAKeyFileName(folder, prefix, kind), data, 0600);
                }
            };
        }));
        // Rows of earlier tests would collide with the inserts below and spoil the counts of
        // AuditRows, which are compared with exactly 1.
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "einsaetze", "einsatz_freigabe"});
        // The user name is part of the hash input, here in its stored spelling. The tests log in
        // as "sync1" although the row says "Sync1", so a different case must not break the
        // password check.
        auto hash = [](const char* u, const char* p) { return HashPassword(u, p); };
        // Each user isolates one condition: Sync1 has a place and Sync2 none, NoApi lacks
        // API_USER, Cmd has just SYNC_COMMAND, and Linked and Off are found by OIDC_KENNUNG, Off
        // with VYXWEB 0. Of the operations, 4712 has ended and 4713 is released to another role,
        // so 4711 alone is left for "Stab".
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, API_USER, API_ORTSFELD, SYNC_COMMAND, "
            "OIDC_KENNUNG) VALUES "
            "('Sync1', '" +
            hash("Sync1", "geheim") + "', 0, 1, 'Nord', 0, NULL), ('Sync2', '" + hash("Sync2", "geheim") +
            "', 0, 1, NULL, 0, NULL), ('NoApi', '" + hash("NoApi", "geheim") +
            "', 1, 0, NULL, 0, NULL), ('Cmd', '" + hash("Cmd", "geheim") +
            "', 0, 0, 'Süd', 1, NULL), ('Meier', '" + hash("Meier", "geheim") +
            "', 1, 0, NULL, 0, NULL), ('Linked', NULL, 1, 0, NULL, 0, 'id-ok'), ('Off', NULL, 0, 0, NULL, 0, "
            "'id-off');"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN) VALUES "
            "('ELW', '', NULL, 1), ('Stab', 'abteilung', 'Stab', 0);"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Stab', 'meier');"
            "INSERT INTO einsaetze (EINSATZNUMMER, ENDE) VALUES (4711, NULL), (4712, '2020-01-01 00:00:00'), "
            "(4713, NULL);"
            "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (4711, 'Stab'), (4712, "
            "'Stab'), "
            "(4713, 'Andere');");
        // the page folders the template preprocessing would build
        for (const char* f :
             {"html/default/index.html", "html/abteilung/index.html", "html/NurElw/einsatz/ELW.html",
              "html/nurmap/Map/map.HTML", "html/leer/index.html"})
            Server->Folder().Write(f, "x");
        // The outside signer's private key. Tests sign with it, while validation under the name
        // jwt_external reads the public half, following the pattern of prefix and "_public.pem".
        ExtKey = Server->Folder().File("keys/jwt_external_private.pem");
        ASSERT_TRUE(test::RunCommand("openssl genrsa -out " + ExtKey +
                                     " 2048 2>/dev/null && openssl rsa -in " + ExtKey + " -pubout -out " +
                                     Server->Folder().File("keys/jwt_external_public.pem") + " 2>/dev/null"));
    }
    // Takes the port from the current server at each call, because StartServer replaces the
    // server.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    // Returns the token of an API login made through Call. The arguments are put into the JSON
    // unescaped, so they must not contain quotes or backslashes. A refusal is reported as a
    // failure and the content is returned regardless.
    std::string ApiLogin(const std::string& user, const std::string& pass = "geheim") {
        TOutcome o = Call(HandleJwtApi, Post("{\"action\":\"login\",\"username\":\"" + user +
                                             "\",\"password\":\"" + pass + "\"}"));
        EXPECT_EQ(o.Error, "");
        return o.Response.ContentText;
    }
    TSessionPtr Session(const std::string& benutzer, const std::string& level,
                        const std::string& abteilung = "") {
        return CreateLoginSession("127.0.0.1", benutzer, "ELW", level, abteilung, 0, true, "");
    }
    std::unique_ptr<test::TTestServer> Server;
    std::string ExtKey;
    // Must be set before StartServer to take effect. While false, the pairs from the cache are
    // used again, so tokens would survive a restart.
    bool FreshKeys = false;
};
} // namespace

TEST_F(TokensTest, ApiTokenOverHttpVerifiesWithOpenssl) {
    test::THttpClient client(Url());
    auto r = client.Post("/jwt_api", "{\"action\":\"login\",\"username\":\"sync1\",\"password\":\"geheim\"}",
                         "application/json");
    ASSERT_EQ(r.Status, 200) << r.Body;
    // This route answers with the bare token, whereas /jwt_command wraps it in JSON.
    const std::string token = r.Body;
    EXPECT_EQ(Part(token, 0), "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"api\"}");
    // the signature checked by an independent tool
    test::TTempDir dir;
    // The signature covers the encoded header and payload exactly as sent, including the dot
    // between them. Cutting at the last dot gives that text; openssl needs the signature itself as
    // decoded bytes.
    auto dot = token.rfind('.');
    dir.Write("input", token.substr(0, dot));
    dir.Write("sig", Base64UrlDecode(token.substr(dot + 1)).value_or(""));
    std::string out;
    EXPECT_TRUE(test::RunCommand("openssl dgst -sha256 -verify " +
                                     Server->Folder().File("keys/api_public.pem") + " -signature " +
                                     dir.File("sig") + " " + dir.File("input"),
                                 &out));
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    json p = PayloadOf(token);
    EXPECT_EQ(p["iss"], "VYXweb - API - Access");
    EXPECT_EQ(p["aud"], "vyxsync");
    EXPECT_EQ(p["sub"], "sync1");
    EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), 1800);
    EXPECT_TRUE(std::regex_match(p["jti"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(p["funktion"], "vyxsync");
    EXPECT_EQ(p["rolle"], "vyxsynconly------");
    EXPECT_EQ(p["scope"], "einsatz_sync");
    EXPECT_EQ(p["ort"], "Nord");
    // Sync2 has no API_ORTSFELD, and the claim then becomes "*" instead of being empty or left
    // out.
    EXPECT_EQ(PayloadOf(ApiLogin("Sync2"))["ort"], "*");
    // Both tokens may be issued within the same second, so the difference has to come from the id
    // and not from the time.
    EXPECT_NE(PayloadOf(ApiLogin("Sync2"))["jti"], PayloadOf(ApiLogin("Sync2"))["jti"]);
    std::string claims;
    EXPECT_TRUE(ValidateJwt(token, "api", claims));
    EXPECT_EQ(GetJwtClaim(claims, "scope"), "einsatz_sync");
    // The second argument picks the key file. The same token fails under "websocket" because that
    // pair is a different one.
    EXPECT_FALSE(ValidateJwt(token, "websocket", claims));
    // Searching for the signature is enough: the token cannot be used without it, and a logged
    // token would contain it.
    EXPECT_EQ(Server->LogText().find(token.substr(dot + 1)), std::string::npos);
}

TEST_F(TokensTest, ApiLoginRefusals) {
    const std::string ok = "{\"action\":\"login\",\"username\":\"sync1\",\"password\":\"geheim\"}";
    // A body that is no JSON, an array, a missing field and a number as user name all get the same
    // text. The length has a text of its own: the name from a to u has 21 letters against a limit
    // of 20. "noapi" has the right password and lacks just the permission.
    struct {
        TRequestInfo Request;
        const char* Error;
        int Status;
    } cases[] = {
        {Post(""), "Ungültiger Aufruf: Kein Post-Content vorhanden", 400},
        {Post("kein json"), "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("[1]"), "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("{\"username\":\"sync1\",\"password\":\"geheim\"}"),
         "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("{\"action\":\"logout\",\"username\":\"sync1\",\"password\":\"geheim\"}"),
         "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("{\"action\":\"login\",\"password\":\"geheim\"}"),
         "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("{\"action\":\"login\",\"username\":\"sync1\"}"),
         "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("{\"action\":\"login\",\"username\":7,\"password\":\"geheim\"}"),
         "Ungültiger Aufruf: Request-Body falsch strukturiert", 400},
        {Post("{\"action\":\"login\",\"username\":\"abcdefghijklmnopqrstu\",\"password\":\"x\"}"),
         "Ungültiger Aufruf: Text zu lang für username (höchstens 20 Zeichen)", 400},
        {Post("{\"action\":\"login\",\"username\":\"noapi\",\"password\":\"geheim\"}"),
         "Keine Berechtigung: Benutzer hat keine API-Berechtigung", 403},
        {Post("{\"action\":\"login\",\"username\":\"sync1\",\"password\":\"falsch\"}"),
         "Keine Berechtigung: Benutzername oder Passwort falsch", 403},
    };
    for (auto& c : cases) {
        TOutcome o = Call(HandleJwtApi, c.Request);
        EXPECT_EQ(o.Error, c.Error) << c.Request.Body;
        EXPECT_EQ(o.Status, c.Status) << c.Request.Body;
        EXPECT_TRUE(o.Response.ContentText.empty());
    }
    // The body is a valid login, so the method is the one possible reason for the 405.
    TRequestInfo get = Post(ok);
    get.Command = "GET";
    EXPECT_EQ(Call(HandleJwtApi, get).Status, 405);
    // One row for one wrong password: the malformed requests in the table that also name sync1 are
    // not recorded as failed logins.
    EXPECT_EQ(AuditRows("sync1", "Fehlerhafte Anmeldung bei JWT-API"), 1);

    // failures of the token route count toward the browser login's limit
    for (int i = 0; i < 4; ++i)
        Call(HandleJwtApi, Post("{\"action\":\"login\",\"username\":\"sync1\",\"password\":\"x\"}"));
    // One failure from the table and four from the loop make five, and now even the right password
    // is refused.
    TOutcome o = Call(HandleJwtApi, Post(ok));
    EXPECT_EQ(
        o.Error,
        "Keine Berechtigung: Zu viele fehlgeschlagene Anmeldeversuche. Bitte warten Sie einige Minuten.");
    EXPECT_EQ(o.Status, 403);

    // switched off, and without key file
    Server->Service().IniOptions.API.Aktiv = false;
    // The step uses sync2 because sync1 is blocked by now, which would hide the message expected
    // here.
    o = Call(HandleJwtApi, Post("{\"action\":\"login\",\"username\":\"sync2\",\"password\":\"geheim\"}"));
    EXPECT_EQ(o.Error, "API nicht aktiv!");
    EXPECT_EQ(o.Status, 500);
    Server->Service().IniOptions.API.Aktiv = true;
    // The server is already running, so the failing login shows that the key file is needed at
    // login time. From here on this test cannot get an API token.
    ASSERT_TRUE(DeleteFileIfExists(Server->Folder().File("keys/api_private.pem")));
    o = Call(HandleJwtApi, Post("{\"action\":\"login\",\"username\":\"sync2\",\"password\":\"geheim\"}"));
    EXPECT_EQ(o.Error, "Datei nicht gefunden: JWT-Key nicht vorhanden");
    EXPECT_EQ(o.Status, 404);

    // over HTTP: statuses, and no token or password in the log
    test::THttpClient client(Url());
    EXPECT_EQ(client.Get("/jwt_api").Status, 405);
    EXPECT_EQ(client.Post("/jwt_api", "", "application/json").Status, 400);
    // The status is 403 and not 404 although the key file is still missing, so the password is
    // judged before the key is read. The password is an unusual word, so a match in the log could
    // come from nothing else.
    EXPECT_EQ(client
                  .Post("/jwt_api",
                        "{\"action\":\"login\",\"username\":\"sync2\",\"password\":\"Geheimwort1\"}",
                        "application/json")
                  .Status,
              403);
    EXPECT_EQ(Server->LogText().find("Geheimwort1"), std::string::npos);
}

TEST_F(TokensTest, CommandSyncToken) {
    TOutcome o =
        Call(HandleJwtCommand,
             Post("{\"action\":\"login\",\"username\":\"cmd\",\"password\":\"geheim\"}", "/jwt_command"));
    ASSERT_EQ(o.Error, "");
    EXPECT_EQ(o.Response.ContentType, "application/json");
    json answer = json::parse(o.Response.ContentText);
    ASSERT_TRUE(answer.contains("token"));
    // The text is compared as a whole, including the blank after the colon, which a plain dump()
    // would not write.
    EXPECT_EQ(o.Response.ContentText, "{\"token\": \"" + answer["token"].get<std::string>() + "\"}");
    json p = PayloadOf(answer["token"]);
    EXPECT_EQ(p["iss"], "VYXweb - CommandSync - Access");
    EXPECT_EQ(p["aud"], "vyxsync");
    EXPECT_EQ(p["funktion"], "command_sync");
    EXPECT_EQ(p["rolle"], "command_sync");
    EXPECT_EQ(p["scope"], "command_sync");
    EXPECT_EQ(p["ort"], "Süd");
    // Command tokens are signed with the API key pair and therefore pass ValidateJwt under "api".
    // What sets them apart are claims such as scope and rolle.
    EXPECT_EQ(Part(answer["token"], 0), "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"api\"}");
    EXPECT_NE(Server->LogText().find("[JWT] Command-Sync JWT erstellt für: cmd"), std::string::npos);

    // sync1 has a right password and API permission, yet it is refused because SYNC_COMMAND is 0.
    // An unknown user gets the same text as a wrong password, so the answer does not tell whether
    // the name exists.
    struct {
        std::string Body;
        const char* Error;
        int Status;
    } cases[] = {
        {"", "Kein Post-Content vorhanden", 400},
        {"{kaputt", "Ungültiges JSON", 400},
        {"\"text\"", "Ungültiges JSON", 400},
        {"{\"action\":\"logout\",\"username\":\"cmd\",\"password\":\"geheim\"}",
         "action \"login\" erforderlich", 400},
        {"{\"username\":\"cmd\",\"password\":\"geheim\"}", "action \"login\" erforderlich", 400},
        {"{\"action\":\"login\",\"username\":\"cmd\"}", "username und password erforderlich", 400},
        {"{\"action\":\"login\",\"username\":\"sync1\",\"password\":\"geheim\"}",
         "Keine Berechtigung: Benutzer ist nicht als Command-Sync-System freigeschaltet", 403},
        {"{\"action\":\"login\",\"username\":\"niemand\",\"password\":\"geheim\"}",
         "Keine Berechtigung: Benutzername oder Passwort falsch", 403},
        {"{\"action\":\"login\",\"username\":\"cmd\",\"password\":\"falsch\"}",
         "Keine Berechtigung: Benutzername oder Passwort falsch", 403},
    };
    for (auto& c : cases) {
        o = Call(HandleJwtCommand, Post(c.Body, "/jwt_command"));
        EXPECT_EQ(o.Error, c.Error) << c.Body;
        EXPECT_EQ(o.Status, c.Status) << c.Body;
    }
    // Just the case with the password "falsch" counts; the malformed bodies naming cmd leave no
    // row.
    EXPECT_EQ(AuditRows("cmd", "Fehlerhafte Anmeldung bei Command-Sync"), 1);
    TRequestInfo get = Post("{}", "/jwt_command");
    get.Command = "GET";
    EXPECT_EQ(Call(HandleJwtCommand, get).Status, 405);

    test::THttpClient client(Url());
    auto r =
        client.Post("/jwt_command", "{\"action\":\"login\",\"username\":\"cmd\",\"password\":\"geheim\"}",
                    "application/json");
    EXPECT_EQ(r.Status, 200);
    // A JSON object starting with {" begins with "ey" in Base64, so this recognises a token
    // without knowing its content.
    EXPECT_NE(r.Body.find("{\"token\": \"ey"), std::string::npos);
    EXPECT_EQ(client.Post("/jwt_command", "{kaputt", "application/json").Status, 400);
}

TEST_F(TokensTest, WebSocketTokenChannels) {
    // These two channels are expected at each level below. Each entry ends with CRLF, the last one
    // too.
    const std::string base = "einsatzmittel/status\r\nllm/user/meier\r\n";
    struct {
        const char* Level;
        const char* Abteilung;
        const char* Einsatznummer;
        std::string Channels;
    } cases[] = {
        {"default", "", "", base + "einsatz/*\r\nvyx-telegramme\r\n"},
        {"DEFAULT", "", "", base + "einsatz/*\r\nvyx-telegramme\r\n"},
        {"abteilung", "Stab", "", base + "vyx-telegramme\r\neinsatz/4711\r\n"},
        {"abteilung", "Stab", "4711", base + "vyx-telegramme\r\neinsatz/4711\r\n"},
        {"abteilung", "Stab", "4712", base + "vyx-telegramme\r\n"},
        {"abteilung", "", "", base + "vyx-telegramme\r\n"},
        {"abschnitt", "", "", base + "vyx-telegramme\r\n"},
        {"nurelw", "", "", base + "einsatz/*\r\n"},
        {"NurMap", "", "", base + "vyx-telegramme\r\n"},
        {"leer", "", "", base},
    };
    for (auto& c : cases) {
        TSessionPtr s = Session("meier", c.Level, c.Abteilung);
        TRequestInfo r;
        r.Command = "GET";
        // Upper case here and lower case further down: the path is matched without regard to case.
        r.Document = "/JWT";
        // An empty number is left out of the request altogether, so the case tests a missing
        // parameter and not an empty one.
        if (*c.Einsatznummer) r.Params.Add("einsatznummer", c.Einsatznummer);
        TOutcome o = Call(HandleJwt, r, s.get());
        ASSERT_EQ(o.Error, "") << c.Level;
        EXPECT_EQ(o.Status, 200);
        json p = PayloadOf(o.Response.ContentText);
        EXPECT_EQ(p["channels"], c.Channels) << c.Level << "/" << c.Abteilung << "/" << c.Einsatznummer;
        EXPECT_EQ(p["iss"], "VYXweb - WebSocket - Access");
        EXPECT_EQ(p["aud"], "vyxweb");
        EXPECT_EQ(p["sub"], "meier");
        EXPECT_EQ(p["funktion"], "ELW");
        // The claim keeps the spelling of the session, so "DEFAULT" stays in capitals although it
        // gets the same channels as "default".
        EXPECT_EQ(p["rolle"], c.Level);
        EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), 300);
        EXPECT_EQ(Part(o.Response.ContentText, 0),
                  "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"websocket\"}");
    }
    std::string log = Server->LogText();
    EXPECT_NE(log.find("Benutzer meier hat Zugriff auf den Channel \"einsatz/*\" (ELW-HTML-Datei gefunden)"),
              std::string::npos);
    EXPECT_NE(log.find("Benutzer meier hat keine Berechtigung für WebSocket-Channels"), std::string::npos);
    EXPECT_NE(log.find("Erstelle WebSocket Access-Token für Benutzer meier, Funktion ELW, Userlevel default"),
              std::string::npos);

    // refusals
    TRequestInfo r;
    r.Command = "GET";
    r.Document = "/jwt";
    TOutcome o = Call(HandleJwt, r, nullptr);
    EXPECT_EQ(o.Error, "Keine Berechtigung: Session nicht aktiv oder abgelaufen");
    EXPECT_EQ(o.Status, 403);
    // A session still waiting for its second factor exists and has a user, but it must not get a
    // token.
    TSessionPtr pending = Session("meier", "2fa");
    EXPECT_EQ(Call(HandleJwt, r, pending.get()).Status, 403);
    TSessionPtr s = Session("meier", "default");
    // The session is valid, so the error comes from the extra path segment alone.
    r.Document = "/jwt/weiter";
    o = Call(HandleJwt, r, s.get());
    EXPECT_EQ(o.Error, "Ungültiger Aufruf: /jwt/weiter");
    EXPECT_EQ(o.Status, 400);
    r.Command = "HEAD";
    r.Document = "/jwt";
    EXPECT_EQ(Call(HandleJwt, r, s.get()).Status, 405);
    // A POST on /jwt needs no session. It carries out the same login as /jwt_api, which the scope
    // einsatz_sync shows.
    TRequestInfo post = Post("{\"action\":\"login\",\"username\":\"sync1\",\"password\":\"geheim\"}", "/jwt");
    o = Call(HandleJwt, post, nullptr);
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(PayloadOf(o.Response.ContentText)["scope"], "einsatz_sync");
    // The body still says "login"; the request parameter takes precedence and its unknown value is
    // refused.
    post.Params.Add("action", "x");
    EXPECT_EQ(Call(HandleJwt, post, nullptr).Error, "Ungültiger Aufruf: Unbekannte Action");
    EXPECT_EQ(Call(HandleJwt, Post("{}", "/jwt", "text/plain"), nullptr).Error,
              "Ungültiger Aufruf: Request-Body falsch strukturiert");
    EXPECT_EQ(Call(HandleJwt, Post("", "/jwt"), nullptr).Error,
              "Ungültiger Aufruf: Request-Body falsch strukturiert");
    // Called directly, because HandleJwt turns a missing session away with a text of its own.
    EXPECT_EQ(test::ErrorOf([] { GetWebSocketChannels(nullptr, ""); }), "Ungültige Session");

    // over HTTP with the session cookie
    test::THttpClient client(Url());
    EXPECT_EQ(client.Get("/jwt").Status, 403);
    client.SetCookie("vyxweb-Session=" + s->SessionID());
    auto answer = client.Get("/jwt?einsatznummer=4711");
    ASSERT_EQ(answer.Status, 200);
    std::string claims;
    EXPECT_TRUE(ValidateJwt(answer.Body, "websocket", claims));
    EXPECT_FALSE(ValidateJwt(answer.Body, "api", claims));
    // the token lives 5 minutes
    const int64_t iat = PayloadOf(answer.Body)["iat"];
    // The token ends at iat + 300 and still passes in that very second; one second later it is
    // refused.
    SetUnixNowProvider([iat] { return iat + 300; });
    EXPECT_TRUE(ValidateJwt(answer.Body, "websocket", claims));
    SetUnixNowProvider([iat] { return iat + 301; });
    EXPECT_FALSE(ValidateJwt(answer.Body, "websocket", claims));
    // The real clock returns before the next token is issued, whose own iat then starts the window
    // of 1800 seconds.
    SetUnixNowProvider(nullptr);
    const std::string api = ApiLogin("sync1");
    const int64_t apiIat = PayloadOf(api)["iat"];
    SetUnixNowProvider([apiIat] { return apiIat + 1800; });
    EXPECT_TRUE(ValidateJwt(api, "api", claims));
    SetUnixNowProvider([apiIat] { return apiIat + 1801; });
    EXPECT_FALSE(ValidateJwt(api, "api", claims));
}

TEST_F(TokensTest, ValidateJwtCases) {
    // The clock stands still at this value, so limits such as exp = now can be hit to the second
    // however long the signing takes.
    const int64_t now = 2000000000;
    SetUnixNowProvider([now] { return now; });
    // One case signs with HS256 and uses this file as the secret. A check that followed the
    // token's alg would compute the same value and accept it, so the algorithm has to be
    // restricted on the checking side.
    const std::string pub = Server->Folder().File("keys/jwt_external_public.pem");
    test::TTempDir dir;
    std::string otherKey = dir.File("other.pem"), ecKey = dir.File("ec.pem");
    ASSERT_TRUE(test::RunCommand("openssl genrsa -out " + otherKey + " 2048 2>/dev/null"));
    ASSERT_TRUE(
        test::RunCommand("openssl ecparam -name prime256v1 -genkey -noout -out " + ecKey + " 2>/dev/null"));
    // Builds a payload that is complete apart from the given expiry, so a refused case differs
    // from the valid one in a single point.
    auto exp = [](int64_t t) { return "{\"sub\":\"x\",\"exp\":" + std::to_string(t) + "}"; };
    // exp passes up to and including now, with no tolerance: now - 1 is refused. nbf may lie up to
    // 60 seconds ahead, so now + 60 passes and now + 61 does not. Text instead of a number is
    // refused for both, even where the value itself would fit. RS512 passes like RS256, while
    // ES256 and "none" do not.
    struct {
        const char* Name;
        std::string Token;
        bool Valid;
    } cases[] = {
        {"valid", Mint("RS256", ExtKey, exp(now + 60)), true},
        {"RS512", Mint("RS512", ExtKey, exp(now + 60)), true},
        {"exp = now", Mint("RS256", ExtKey, exp(now)), true},
        {"expired", Mint("RS256", ExtKey, exp(now - 1)), false},
        {"no exp", Mint("RS256", ExtKey, "{\"sub\":\"x\"}"), false},
        {"exp as text", Mint("RS256", ExtKey, "{\"sub\":\"x\",\"exp\":\"2100000000\"}"), false},
        {"HS256 with the public key", Mint("HS256", pub, exp(now + 60)), false},
        {"ES256", Mint("ES256", ecKey, exp(now + 60)), false},
        {"alg none", Base64UrlEncode("{\"alg\":\"none\"}") + "." + Base64UrlEncode(exp(now + 60)) + ".",
         false},
        {"another key", Mint("RS256", otherKey, exp(now + 60)), false},
        {"payload no object", Mint("RS256", ExtKey, "[1,2]"), false},
        {"garbage", "a.b.c", false},
        {"two parts", "abc.def", false},
        {"nbf within a minute",
         Mint("RS256", ExtKey,
              "{\"sub\":\"x\",\"exp\":" + std::to_string(now + 600) + ",\"nbf\":" + std::to_string(now + 60) +
                  "}"),
         true},
        {"nbf later",
         Mint("RS256", ExtKey,
              "{\"sub\":\"x\",\"exp\":" + std::to_string(now + 600) + ",\"nbf\":" + std::to_string(now + 61) +
                  "}"),
         false},
        {"nbf as text",
         Mint("RS256", ExtKey, "{\"sub\":\"x\",\"exp\":" + std::to_string(now + 600) + ",\"nbf\":\"1\"}"),
         false},
    };
    for (auto& c : cases) {
        std::string payload;
        EXPECT_EQ(ValidateJwt(c.Token, "jwt_external", payload), c.Valid) << c.Name;
        // The payload is handed out for a valid token and stays empty otherwise, so a caller
        // cannot take claims from a refused one by mistake.
        EXPECT_EQ(payload.empty(), !c.Valid) << c.Name;
    }
    // a cut or changed token
    std::string good = cases[0].Token;
    std::string payload;
    EXPECT_FALSE(ValidateJwt(good.substr(0, good.size() - 3), "jwt_external", payload));
    auto parts = SplitString(good, '.');
    // Header and signature are the original ones and just the expiry is moved to now + 9999. The
    // signature covers the payload, so it no longer fits.
    EXPECT_FALSE(ValidateJwt(parts[0] + "." + Base64UrlEncode(exp(now + 9999)) + "." + parts[2],
                             "jwt_external", payload));
    EXPECT_FALSE(ValidateJwt("", "jwt_external", payload));
    std::string log = Server->LogText();
    EXPECT_NE(log.find("JWT ist ungültig: Der Algorithmus \"HS256\" ist nicht zugelassen"),
              std::string::npos);
    EXPECT_NE(log.find("JWT ist abgelaufen"), std::string::npos);
    EXPECT_NE(log.find("Payload konnte nicht in JSON-Objekt umgewandelt werden"), std::string::npos);
    EXPECT_NE(log.find("Kein JWT vorhanden"), std::string::npos);
    EXPECT_EQ(log.find(parts[2]), std::string::npos);

    // missing and empty key files
    EXPECT_FALSE(ValidateJwt(good, "nichtda", payload));
    EXPECT_NE(Server->LogText().find("Datei nicht gefunden: JWT-Key nichtda nicht vorhanden"),
              std::string::npos);
    Server->Folder().Write("keys/leer_public.pem", "");
    EXPECT_EQ(test::ErrorOf([&] { ValidateJwt(good, "leer", payload); }), "Public-Key nicht vorhanden.");
    Server->Folder().Write("keys/kaputt_public.pem",
                           "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(test::ErrorOf([&] { ValidateJwt(good, "kaputt", payload); }),
              "JWT ungültig! Der öffentliche Schlüssel konnte nicht gelesen werden");
    // the outside signer's key as a certificate and in PKCS #1 form
    ASSERT_TRUE(test::RunCommand("openssl req -new -x509 -key " + ExtKey + " -subj /CN=x -days 2 -out " +
                                 Server->Folder().File("keys/cert_public.pem") + " 2>/dev/null"));
    EXPECT_TRUE(ValidateJwt(good, "cert", payload));
    ASSERT_TRUE(test::RunCommand("openssl rsa -in " + ExtKey + " -RSAPublicKey_out -out " +
                                 Server->Folder().File("keys/pkcs1_public.pem") + " 2>/dev/null"));
    EXPECT_TRUE(ValidateJwt(good, "pkcs1", payload));
    // The payload comes from the last successful validation just above.
    EXPECT_EQ(GetJwtClaim(payload, "sub"), "x");
    // A number is returned as decimal text. A missing claim and a payload that is no object both
    // give an empty string, so the caller cannot tell them from an empty claim.
    EXPECT_EQ(GetJwtClaim(payload, "exp"), std::to_string(now + 60));
    EXPECT_EQ(GetJwtClaim(payload, "fehlt"), "");
    EXPECT_EQ(GetJwtClaim("[1]", "sub"), "");
}

TEST_F(TokensTest, ExternJwtLogin) {
    // Read once for the whole test. Tokens get now + 120 as their expiry by default, so the steps
    // have to finish within two minutes.
    const int64_t now = UnixNow();
    // Fills in expiry, id and audience where the case does not set them. The new id matters most,
    // since a token is accepted only once and a repeated id would be refused as a replay.
    auto token = [&](json claims) {
        if (!claims.contains("exp")) claims["exp"] = now + 120;
        if (!claims.contains("jti")) claims["jti"] = NewTokenId();
        if (!claims.contains("aud")) claims["aud"] = "vyxweb";
        return Mint("RS256", ExtKey, claims.dump());
    };
    // Passes the token either in the Authorization header or as the parameter jwt. The scheme is
    // used for the header alone.
    auto ext = [](const std::string& t, bool header = true, const std::string& scheme = "Bearer ") {
        TRequestInfo r;
        r.Command = "GET";
        r.Document = "/jwt_ext";
        if (header)
            r.Headers.Add("Authorization", scheme + t);
        else
            r.Params.Add("jwt", t);
        return r;
    };
    // logged in by a header in any case and by the parameter
    for (bool header : {true, false}) {
        TOutcome o =
            Call(HandleJwtExt,
                 ext(token({{"sub", "Extern1"}, {"funktion", "ELW"}, {"rolle", "default"}, {"ort", "Nord"}}),
                     header, "bEaReR "));
        ASSERT_EQ(o.Error, "") << header;
        EXPECT_EQ(o.Status, 302);
        EXPECT_EQ(o.Response.Location, "/");
        ASSERT_EQ(o.Response.Cookies.size(), 1u);
        // The cookie's value is the session id. The lookup needs the address that Call filled in
        // for the login.
        TSessionPtr s = SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Value("benutzer"), "Extern1");
        EXPECT_EQ(s->Value("funktion"), "ELW");
        EXPECT_EQ(s->Value("userlevel"), "default");
        // The claim "ort" ends up as the department of the session.
        EXPECT_EQ(s->Value("abteilung"), "Nord");
        EXPECT_EQ(s->Value("ownpassword"), "0");
        // 1 stands for a completed login; a session still waiting for its second factor gives 0
        // further down.
        EXPECT_EQ(GetLoginState(s.get()), 1);
    }
    // department from the function, level in the folder's spelling, function cut to 24 characters
    {
        // The token has no "ort", so the department comes from the row of the function "Stab".
        // "ABTEILUNG" finds the page folder abteilung, and the session takes over that spelling.
        TOutcome o = Call(HandleJwtExt,
                          ext(token({{"sub", "Extern2"}, {"funktion", "Stab"}, {"rolle", "ABTEILUNG"}})));
        ASSERT_EQ(o.Error, "");
        TSessionPtr s = SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3");
        EXPECT_EQ(s->Value("userlevel"), "abteilung");
        EXPECT_EQ(s->Value("abteilung"), "Stab");
        o = Call(HandleJwtExt,
                 ext(token({{"sub", "Extern3"}, {"funktion", std::string(30, 'F')}, {"rolle", "leer"}})));
        ASSERT_EQ(o.Error, "");
        s = SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3");
        EXPECT_EQ(s->Value("funktion"), std::string(24, 'F'));
        // an outside name is text in pages
        o = Call(HandleJwtExt, ext(token({{"sub", "a{b%c<d"}, {"funktion", "ELW"}, {"rolle", "default"}})));
        ASSERT_EQ(o.Error, "");
        s = SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3");
        // The session keeps the name exactly as sent. It is changed on output: "{" and "%" become
        // character references, so the name cannot form a placeholder, and "<" is dropped.
        EXPECT_EQ(s->Value("benutzer"), "a{b%c<d");
        EXPECT_EQ(ReplaceSessionPlaceholders("[{#benutzer}]", s.get()), "[a&#123;b&#37;cd]");
    }

    // Replayed, cut, forged, expired and wrongly addressed tokens all get this one text; the exact
    // reason goes to the log alone.
    const std::string refused = "Keine Berechtigung: Anmeldeversuch über JWT fehlgeschlagen: Token ungültig";
    const std::string good = token({{"sub", "Extern4"}, {"funktion", "ELW"}, {"rolle", "default"}});
    auto parts = SplitString(good, '.');
    // Claims changed after signing: they are later put between the original header and the
    // original signature.
    json forgedClaims = PayloadOf(good);
    forgedClaims["sub"] = "admin";
    // This login must succeed and use up the token's id, because the case "replayed" sends the
    // same token again.
    ASSERT_EQ(Call(HandleJwtExt, ext(good)).Error, "");
    // Problems of the token itself end in the common text, while missing or unusable claims of a
    // valid token are named. A role counts only if pages exist for it, and 2fa, Info, uhs and
    // Betreuung cannot be chosen from outside. The path ../keys is refused although that folder
    // exists. nbf at now + 90 lies beyond the tolerance.
    struct {
        std::string Name;
        TRequestInfo Request;
        std::string Error;
        std::string Log; // a level-6 line
    } cases[] = {
        {"no token", ext("", false), "Keine Berechtigung: Kein JWT vorhanden", ""},
        {"replayed", ext(good), refused, "Anmeldung über JWT External abgelehnt: Das Token mit der Kennung"},
        {"cut", ext(good.substr(0, good.size() - 10)), refused, "Anmeldeversuch über JWT External: 10.1.2.3"},
        {"forged", ext(parts[0] + "." + Base64UrlEncode(forgedClaims.dump()) + "." + parts[2]), refused, ""},
        {"expired", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "default"}, {"exp", now - 5}})),
         refused, ""},
        {"not yet valid",
         ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "default"}, {"nbf", now + 90}})), refused,
         "(nbf)"},
        {"name missing", ext(token({{"funktion", "ELW"}, {"rolle", "default"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Benutzername oder Funktion "
         "fehlen",
         ""},
        {"function missing", ext(token({{"sub", "E"}, {"rolle", "default"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Benutzername oder Funktion "
         "fehlen",
         ""},
        {"name too long",
         ext(token({{"sub", std::string(21, 'n')}, {"funktion", "ELW"}, {"rolle", "default"}})),
         "Keine Berechtigung: Anmeldung nicht möglich.",
         "Anmeldung über JWT External abgelehnt: Der Benutzername aus dem Feld 'sub' ist 21 Zeichen lang, "
         "zulässig sind 20 (BENUTZER.BENUTZERNAME)."},
        {"no level", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", ""}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Es wurde kein Userlevel "
         "übermittelt",
         ""},
        {"level without pages", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "gibtsnicht"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Zur gewählten Funktion konnte "
         "kein "
         "Userlevel ermittelt werden",
         "Zum Userlevel 'gibtsnicht' gibt es keine Seiten"},
        {"level 2fa", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "2fa"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Zur gewählten Funktion konnte "
         "kein "
         "Userlevel ermittelt werden",
         ""},
        {"level info", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "Info"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Zur gewählten Funktion konnte "
         "kein "
         "Userlevel ermittelt werden",
         ""},
        {"level of a station", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "uhs"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Zur gewählten Funktion konnte "
         "kein Userlevel ermittelt werden",
         ""},
        {"level of a care station", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "Betreuung"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Zur gewählten Funktion konnte "
         "kein Userlevel ermittelt werden",
         ""},
        {"meant for another system",
         ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "default"}, {"aud", "anderes"}})), refused,
         "(aud, [JWT External] Audience)"},
        {"no audience",
         ext(Mint(
             "RS256", ExtKey,
             json({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "default"}, {"exp", now + 120}}).dump())),
         refused, ""},
        {"level path", ext(token({{"sub", "E"}, {"funktion", "ELW"}, {"rolle", "../keys"}})),
         "Keine Berechtigung: Anmeldeversuch über JWT External fehlgeschlagen: Zur gewählten Funktion konnte "
         "kein "
         "Userlevel ermittelt werden",
         ""},
    };
    for (auto& c : cases) {
        TOutcome o = Call(HandleJwtExt, c.Request);
        EXPECT_EQ(o.Error, c.Error) << c.Name;
        EXPECT_EQ(o.Status, 403) << c.Name;
        // A refused login must not leave a session cookie behind.
        EXPECT_TRUE(o.Response.Cookies.empty()) << c.Name;
        if (!c.Log.empty()) EXPECT_NE(Server->LogText().find(c.Log), std::string::npos) << c.Name;
    }
    // within the clock skew "nbf" passes
    EXPECT_EQ(Call(HandleJwtExt,
                   ext(token({{"sub", "E5"}, {"funktion", "ELW"}, {"rolle", "default"}, {"nbf", now + 30}})))
                  .Error,
              "");
    // a token without jti is accepted once by its hash
    json noJti = {
        {"sub", "E6"}, {"funktion", "ELW"}, {"rolle", "default"}, {"exp", now + 120}, {"aud", "vyxweb"}};
    // Signed once and sent twice, so both requests carry exactly the same text.
    std::string once = Mint("RS256", ExtKey, noJti.dump());
    EXPECT_EQ(Call(HandleJwtExt, ext(once)).Error, "");
    EXPECT_EQ(Call(HandleJwtExt, ext(once)).Error, refused);

    // settings: issuer and audience when set, RequireDBUser, switched off
    TJWTExternalOptions& opt = Server->Service().IniOptions.JWTExternal;
    // With an issuer set, a token without "iss" is refused although its audience fits.
    opt.Issuer = "https://signer";
    opt.Audience = "vyxweb";
    EXPECT_EQ(
        Call(HandleJwtExt, ext(token({{"sub", "E7"}, {"funktion", "ELW"}, {"rolle", "default"}}))).Error,
        refused);
    EXPECT_EQ(Call(HandleJwtExt, ext(token({{"sub", "E7"},
                                            {"funktion", "ELW"},
                                            {"rolle", "default"},
                                            {"iss", "https://signer"},
                                            {"aud", "x"}})))
                  .Error,
              refused);
    // The audience may be a list; one matching entry is enough.
    EXPECT_EQ(Call(HandleJwtExt, ext(token({{"sub", "E7"},
                                            {"funktion", "ELW"},
                                            {"rolle", "default"},
                                            {"iss", "https://signer"},
                                            {"aud", {"x", "vyxweb"}}})))
                  .Error,
              "");
    // The tokens that follow carry no "iss" and would fail for that reason if the issuer stayed
    // set.
    opt.Issuer.clear();
    // without an audience no token passes
    opt.Audience.clear();
    EXPECT_EQ(
        Call(HandleJwtExt, ext(token({{"sub", "E7"}, {"funktion", "ELW"}, {"rolle", "default"}}))).Error,
        refused);
    opt.Audience = "vyxweb";
    opt.RequireDBUser = true;
    TOutcome o =
        Call(HandleJwtExt, ext(token({{"sub", "Niemand"}, {"funktion", "ELW"}, {"rolle", "default"}})));
    EXPECT_EQ(o.Error, "Keine Berechtigung: Anmeldung nicht möglich.");
    // The attempt of an unknown user is recorded under the name from the token, together with the
    // function asked for.
    EXPECT_EQ(AuditRows("Niemand", "Fehlerhafte Anmeldung mit Funktion 'ELW'"), 1);
    EXPECT_NE(
        Server->LogText().find("Anmeldung über JWT External abgelehnt: Benutzer 'Niemand' ist nicht in der "
                               "Benutzerverwaltung angelegt"),
        std::string::npos);
    // Being a stored user is not enough: "Geheim" is not among the user's functions. The log shows
    // the stored spelling "Meier", not the one from the token.
    o = Call(HandleJwtExt, ext(token({{"sub", "meier"}, {"funktion", "Geheim"}, {"rolle", "default"}})));
    EXPECT_EQ(o.Error, "Keine Berechtigung: Für die gewählte Funktion besteht keine Berechtigung.");
    EXPECT_NE(Server->LogText().find("Benutzer 'Meier' darf sich nicht als Funktion 'Geheim' anmelden"),
              std::string::npos);
    // "Stab" is allowed through the row in lf_benutzer_funktionen. The session takes the stored
    // spelling, so "MEIER" does not count as a second user.
    o = Call(HandleJwtExt, ext(token({{"sub", "MEIER"}, {"funktion", "Stab"}, {"rolle", "abteilung"}})));
    ASSERT_EQ(o.Error, "");
    EXPECT_EQ(SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3")->Value("benutzer"), "Meier");
    opt.RequireDBUser = false;

    // a stored user's second factor is not skipped; a department or sector user keeps its level
    test::ExecScript(
        "DELETE FROM benutzer WHERE BENUTZERNAME IN ('Zweifach', 'Eingeschr');"
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, mfa_typ) VALUES ('Zweifach', 'x', 1, 1), "
        "('Eingeschr', 'x', 1, 0);"
        "DELETE FROM lf_funktionen WHERE FUNKTION IN ('Abschn7', 'Abt7');"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('Abschn7', "
        "'abschnitt', "
        "NULL, 0), ('Abt7', 'abteilung', 'Sued', 0);"
        "DELETE FROM lf_benutzer_funktionen WHERE BENUTZER = 'eingeschr';"
        "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('Abschn7', 'eingeschr'), ('Abt7', "
        "'eingeschr');");
    o = Call(HandleJwtExt, ext(token({{"sub", "zweifach"}, {"funktion", "ELW"}, {"rolle", "default"}})));
    ASSERT_EQ(o.Error, "");
    {
        TSessionPtr s = SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3");
        ASSERT_TRUE(s);
        // The role from the token is kept as the target, and the session waits at level 2fa until
        // the second factor is given. This holds although RequireDBUser is off again.
        EXPECT_EQ(s->Value("userlevel"), "2fa");
        EXPECT_EQ(s->Value("targetuserlevel"), "default");
        EXPECT_EQ(GetLoginState(s.get()), 0);
    }
    // The stored function decides and not the token. With Abt7, the role "default" and the place
    // "Nord" still give the level abteilung and the department "Sued". With Abschn7 the place is
    // dropped altogether. "Geheim" is not assigned to this user and is refused.
    struct {
        const char* Funktion;
        const char* Rolle;
        const char* Ort;
        const char* Level; // of the session; "" refused
        const char* Abteilung;
    } restricted[] = {
        {"Abschn7", "default", "", "abschnitt", ""},
        {"Abschn7", "abteilung", "Nord", "abschnitt", ""},
        {"Abt7", "default", "Nord", "abteilung", "Sued"},
        {"Abt7", "abteilung", "Nord", "abteilung", "Sued"},
        {"Geheim", "default", "", "", ""},
    };
    for (auto& c : restricted) {
        o = Call(
            HandleJwtExt,
            ext(token({{"sub", "Eingeschr"}, {"funktion", c.Funktion}, {"rolle", c.Rolle}, {"ort", c.Ort}})));
        if (!*c.Level) {
            EXPECT_EQ(o.Error, "Keine Berechtigung: Anmeldung nicht möglich. Bitte wenden Sie sich an Ihren "
                               "Administrator.")
                << c.Funktion;
            EXPECT_EQ(o.Status, 403);
            // A refusal sets no cookie, so reading Cookies[0] below would reach past the end.
            continue;
        }
        ASSERT_EQ(o.Error, "") << c.Funktion << " " << c.Rolle;
        TSessionPtr s = SessionList().Find(o.Response.Cookies[0].Value, "10.1.2.3");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Value("userlevel"), c.Level) << c.Funktion << " " << c.Rolle;
        EXPECT_EQ(s->Value("abteilung"), c.Abteilung) << c.Funktion << " " << c.Rolle;
    }
    opt.Active = false;
    EXPECT_EQ(
        Call(HandleJwtExt, ext(token({{"sub", "E8"}, {"funktion", "ELW"}, {"rolle", "default"}}))).Error,
        "Keine Berechtigung: JWT-Authentifizierung für externe Anfragen deaktiviert");
    opt.Active = true;

    // over HTTP: redirect with cookie, refusal 403, no token in the log
    test::THttpClient client(Url());
    std::string t = token({{"sub", "Web1"}, {"funktion", "ELW"}, {"rolle", "default"}});
    auto r = client.Get("/jwt_ext", {"Authorization: Bearer " + t});
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_NE(r.Header("set-cookie").find("vyxweb-Session="), std::string::npos);
    // in the address a token is refused before anything else; as a form field it logs in
    EXPECT_EQ(client.Get("/jwt_ext?jwt=" + t).Status, 400);
    // A new token is needed, because the first one is used up.
    std::string t2 = token({{"sub", "Web2"}, {"funktion", "ELW"}, {"rolle", "default"}});
    r = client.Post("/jwt_ext", "jwt=" + t2, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Status, 302);
    EXPECT_NE(r.Header("set-cookie").find("vyxweb-Session="), std::string::npos);
    // The replay check applies to the form field as well.
    EXPECT_EQ(client.Post("/jwt_ext", "jwt=" + t2, "application/x-www-form-urlencoded").Status, 403);
    EXPECT_EQ(Server->LogText().find(SplitString(t2, '.')[2]), std::string::npos);
    EXPECT_EQ(Server->LogText().find(SplitString(t, '.')[2]), std::string::npos);
    EXPECT_EQ(Server->LogText().find(t), std::string::npos);
    // the key file missing
    ASSERT_TRUE(DeleteFileIfExists(Server->Folder().File("keys/jwt_external_public.pem")));
    EXPECT_EQ(
        Call(HandleJwtExt, ext(token({{"sub", "E9"}, {"funktion", "ELW"}, {"rolle", "default"}}))).Error,
        refused);
}

TEST_F(TokensTest, ResolveExternUserOutcomes) {
    // Outcome 0 is a linked user, 1 the name from the claim, 2 a linked user without VYXWEB, 3 no
    // link although one is required, 4 no name, 5 a name that is too long. "ID-OK" does not find
    // "id-ok", so the id is compared with case. The last name has 21 characters but 22 bytes, and
    // characters are what counts.
    struct {
        const char* Id;
        const char* NameClaim;
        bool Require;
        int Outcome;
        const char* Benutzer; // empty: refused
        const char* Log;
    } cases[] = {
        {"id-ok", "irgendwer", false, 0, "Linked",
         "Anmeldung über OIDC: Kennung 'id-ok' (Feld 'sub') gehört zum Benutzer 'Linked' "
         "(BENUTZER.OIDC_KENNUNG)."},
        {"id-ok", "", true, 0, "Linked", ""},
        {"ID-OK", "neu", false, 1, "neu",
         "Anmeldung über OIDC: Zur Kennung 'ID-OK' (Feld 'sub') gehört kein Datenbankbenutzer, Benutzername "
         "'neu' aus "
         "dem Feld 'preferred_username'."},
        {"id-neu", "MEIER", false, 1, "",
         "Anmeldung über OIDC abgelehnt: Zur Kennung 'id-neu' (Feld 'sub') gehört kein Datenbankbenutzer, "
         "der "
         "Benutzername 'MEIER' aus dem Feld 'preferred_username' ist aber in der Benutzerverwaltung "
         "vergeben. Den "
         "Benutzer über BENUTZER.OIDC_KENNUNG verknüpfen."},
        {"id-off", "x", false, 2, "",
         "Anmeldung über OIDC abgelehnt: Der Benutzer 'Off' zur Kennung 'id-off' ist nicht für vyx:web "
         "freigegeben "
         "(Feld VYXWEB)."},
        {"id-neu", "x", true, 3, "",
         "Anmeldung über OIDC abgelehnt: Zur Kennung 'id-neu' (Feld 'sub') ist kein Benutzer in "
         "BENUTZER.OIDC_KENNUNG hinterlegt, RequireDBUser=1 verlangt aber einen."},
        {"id-neu", "", false, 4, "",
         "Anmeldung über OIDC abgelehnt: Zur Kennung 'id-neu' gehört kein Datenbankbenutzer, und das Token "
         "enthält "
         "keinen Wert im Feld 'preferred_username' (UsernameClaim)."},
        {"id-'neu", "abcdefghijklmnopqrstü", false, 5, "",
         "Anmeldung über OIDC abgelehnt: Der Benutzername aus dem Feld 'preferred_username' ist 21 Zeichen "
         "lang, "
         "zulässig sind 20 (BENUTZER.BENUTZERNAME). Gekürzt wird hier bewusst nicht: zwei verschiedene "
         "Identitäten "
         "des Anbieters fielen sonst auf denselben vyx:web-Benutzer zusammen."},
    };
    for (auto& c : cases) {
        std::string stored;
        bool enabled = false;
        bool found = FindUserByKennung(c.Id, stored, enabled);
        // The classification works on the lookup result alone. "MEIER" therefore gets outcome 1
        // here, and it is ResolveExternUser that refuses it, because a stored user already has
        // that name.
        EXPECT_EQ(ClassifyExternUser(found, enabled, c.Require, c.NameClaim), c.Outcome) << c.Id;
        std::string benutzer, source;
        std::string error = test::ErrorOf([&] {
            // The two field names do not affect the lookup; they appear in the log texts and, for
            // a name from the claim, in source.
            ResolveExternUser(c.Id, "sub", c.NameClaim, "preferred_username", c.Require, "OIDC", benutzer,
                              source);
        });
        if (*c.Benutzer) {
            EXPECT_EQ(error, "") << c.Id;
            EXPECT_EQ(benutzer, c.Benutzer);
            EXPECT_EQ(source, c.Outcome == 0 ? "BENUTZER.OIDC_KENNUNG" : "preferred_username");
        } else {
            // Each refused case shows the user this same text, while the log line checked below
            // states the reason.
            EXPECT_EQ(
                error,
                "Keine Berechtigung: Anmeldung nicht möglich. Bitte wenden Sie sich an Ihren Administrator.")
                << c.Id;
        }
        if (*c.Log) EXPECT_NE(Server->LogText().find(c.Log), std::string::npos) << c.Id;
    }
    // the name and level steps on their own
    std::string n = std::string(21, 'x'), f = std::string(30, 'f');
    // With true, a name of 21 characters is an error. With false, it is cut in place to 20 and the
    // function from 30 to 24, so the caller's strings change.
    EXPECT_EQ(CheckExternNames(n, f, true), TExternNameCheck::TooLong);
    EXPECT_EQ(CheckExternNames(n, f, false), TExternNameCheck::Ok);
    EXPECT_EQ(n, std::string(20, 'x'));
    EXPECT_EQ(f, std::string(24, 'f'));
    std::string empty, fn = "ELW";
    EXPECT_EQ(CheckExternNames(empty, fn, false), TExternNameCheck::Missing);
    TExternAnmeldungDaten d;
    std::string refusal;
    // Without a level there is nothing to choose, and the reason is returned through refusal.
    EXPECT_EQ(ChooseExternUserlevel(d, "", refusal), "");
    EXPECT_EQ(refusal, "Zur gewählten Funktion konnte kein Userlevel ermittelt werden");
    EXPECT_EQ(ChooseExternUserlevel(d, "default", refusal), "default");
    // Once the level has to come from the claim, the level passed in no longer helps: "default"
    // was accepted a line earlier and now gives an empty result with another reason.
    d.UserlevelQuelle = TExternUserlevelQuelle::euqAusClaim;
    EXPECT_EQ(ChooseExternUserlevel(d, "default", refusal), "");
    EXPECT_EQ(refusal, "Es wurde kein Userlevel übermittelt");
}

TEST_F(TokensTest, RestartRefusesEarlierTokens) {
    std::string api = ApiLogin("sync1");
    TSessionPtr s = Session("meier", "default");
    TRequestInfo r;
    r.Command = "GET";
    r.Document = "/jwt";
    std::string ws = Call(HandleJwt, r, s.get()).Response.ContentText;
    std::string cmd =
        json::parse(Call(HandleJwtCommand, Post("{\"action\":\"login\",\"username\":\"cmd\",\"password\":"
                                                "\"geheim\"}",
                                                "/jwt_command"))
                        .Response.ContentText)["token"];
    std::string payload;
    // The three tokens have to be valid before the restart; otherwise the refusals afterwards
    // would prove nothing.
    ASSERT_TRUE(ValidateJwt(api, "api", payload));
    ASSERT_TRUE(ValidateJwt(ws, "websocket", payload));
    ASSERT_TRUE(ValidateJwt(cmd, "api", payload));
    // Has to come before StartServer, which copies the flag. With the cached pairs the old tokens
    // would still pass.
    FreshKeys = true;
    StartServer();
    // None of the tokens has expired; they fail because their signatures do not match the new key
    // pairs.
    EXPECT_FALSE(ValidateJwt(api, "api", payload));
    EXPECT_FALSE(ValidateJwt(ws, "websocket", payload));
    EXPECT_FALSE(ValidateJwt(cmd, "api", payload));
    // A token issued after the restart passes, so the new pair itself works and just the earlier
    // tokens are lost.
    EXPECT_TRUE(ValidateJwt(ApiLogin("sync1"), "api", payload));
}

// Without an audience the outside login stays off, with a warning in the log.
TEST(ExternJwtSettings, NoAudienceKeepsTheLoginOff) {
    // Uses a server of its own and not the fixture, whose settings already contain an audience.
    test::TTestServer server(test::DefaultIni("[JWT External]\nAktiv=1\n"));
    ASSERT_TRUE(server.Start()) << server.LogText();
    // The file says Aktiv=1, yet the option is false once the server has started.
    EXPECT_FALSE(server.Service().IniOptions.JWTExternal.Active);
    EXPECT_NE(server.LogText().find("Warnung   | Warnung: [JWT External] Aktiv=1 ohne Audience."),
              std::string::npos)
        << server.LogText();
    TRequestInfo r;
    r.Command = "GET";
    r.Document = "/jwt_ext";
    // Not a real token. The answer still names the switched-off login, so that check comes before
    // the token is examined.
    r.Params.Add("jwt", "x.y.z");
    TResponseInfo response;
    EXPECT_EQ(test::ErrorOf([&] { HandleJwtExt(r, response, nullptr); }),
              "Keine Berechtigung: JWT-Authentifizierung für externe Anfragen deaktiviert");
}
