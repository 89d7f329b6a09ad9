// The request entry over real sockets: route order, methods, path checks, the error catalogue,
// body limits, keep-alive and multipart bodies.
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "common/textutil.h"
#include "core/access.h"
#include "core/http/httpserver.h"
#include "core/http/router.h"
#include "core/http/websocket.h"
#include "core/requestfiles.h"
#include "core/routes.h"
#include "core/session.h"
#include "core/vyxerror.h"
#include "httptestenv.h"
#include "support/pageserver.h"

using namespace vyx;

namespace {

// The row of that name (as its room registered it) answers through `handler`.
void Answer(const std::string& name, TRouteHandler handler) {
    // The registered row is copied and then changed in its handler alone, so its other settings
    // stay as they were. A missing name ends this helper through the ASSERT, but not the test that
    // called it; the test goes on with the row unanswered.
    const TRouteRow* registered = RouteRowFor(name);
    ASSERT_TRUE(registered) << name;
    TRouteRow row = *registered;
    row.Handler = std::move(handler);
    // Registering a row under a name that is already in the table puts the new handler in its
    // place. The tests rely on this: they start the server first and set their handlers
    // afterwards, as Answer needs the row to exist.
    RegisterRoute(std::move(row));
}

// Every row answers with its number (its place in the table of order, from 1) and whether it got the
// session.
void RegisterRecorders() {
    // The expected "row N" texts in the tests are positions in this list. A row inserted in the
    // middle moves the number of the rows behind it, and the tables of the tests have to move
    // along.
    const std::vector<std::string>& order = RouteOrder();
    for (size_t i = 0; i < order.size(); ++i) {
        const int row = int(i) + 1;
        // The number is captured by value because the handler runs long after the loop has ended.
        // A text of "row 3" without the suffix means that the handler got a null session.
        Answer(order[i], [row](TRequestInfo&, TResponseInfo& res, TSession* s) {
            res.ContentType = "text/plain";
            res.ContentText = "row " + std::to_string(row) + (s ? " session" : "");
        });
    }
}

// Both sessions are statics, made once by the lambda that is called on the spot, and shared by the
// tests that install them. A value that a handler stored in one of them would still be there in
// the next test.
void InstallSessions() {
    static auto session = [] {
        auto s = std::make_shared<TSession>("s1", "0.0.0.0");
        s->SetValue("userlevel", "default");
        return s;
    }();
    // an administrator (admin level 4) for the developer pages
    static auto developer = [] {
        auto s = std::make_shared<TSession>("dev", "0.0.0.0");
        s->SetValue("userlevel", "default");
        s->SetValue("stufe", "4");
        return s;
    }();
    // An id other than "s1" and "dev" gives null, which makes the request one without session. The
    // lambda needs no capture since the sessions are static; the second argument is ignored.
    SetSessionLookup([](const std::string& id, const std::string&) {
        return id == "s1" ? session : id == "dev" ? developer : nullptr;
    });
}

class RouteTable : public ::testing::Test {
protected:
    // The route table and the session lookup are global, so both are reset for the next test. This
    // runs after the test body has returned, when the server held in a local variable of the test
    // is gone.
    void TearDown() override {
        ClearRoutes();
        SetSessionLookup(nullptr);
    }
};

} // namespace

// The server runs here with the OIDC, API and developer sections left out of the settings. That is
// why /oidc/start, /oidc/callback, /api/x and /dev/x end at row 1, the same row that takes paths
// no other row wants, such as /irgendwas.
TEST_F(RouteTable, PathsReachTheirRowsInOrder) {
    auto server = test::StartFixtureServer();
    ASSERT_TRUE(server);
    RegisterRecorders();
    InstallSessions();
    test::THttpClient http(test::BaseURL(*server));
    http.SetCookie("vyxweb-Session=s1");
    // Order matters where one path begins like another: /jwt_ext, /jwt_api and /jwt_command meet
    // rows 5 to 7 before row 8, which takes whatever else begins with /jwt, even /jwtx. In the
    // same way /json/usersettings is caught by row 14 before row 15. Row 27 compares the whole
    // path, so /einsatzfotos falls to row 1. Rows 3 and 7 answer without the session although the
    // cookie is sent.
    struct {
        const char* Path;
        const char* Body;
    } cases[] = {
        {"/html/x", "row 1 session"},
        {"/HTML/x", "row 1 session"},
        {"/htmlfoo", "row 1 session"},
        {"/action/einsatz/x", "row 2 session"},
        {"/public/js/app.js", "row 3"},
        {"/session", "row 4 session"},
        {"/jwt_ext/x", "row 5 session"},
        {"/jwt_api", "row 6 session"},
        {"/jwt_command", "row 7"},
        {"/jwt", "row 8 session"},
        {"/jwtx", "row 8 session"},
        {"/oidc/start", "row 1 session"},
        {"/oidc/callback", "row 1 session"},
        {"/api/x", "row 1 session"},
        {"/json/usersettings", "row 14 session"},
        {"/json/x", "row 15 session"},
        {"/favicon.ico", "row 16 session"},
        {"/dev/x", "row 1 session"},
        {"/dashboard/1", "row 18 session"},
        {"/file/abc", "row 19 session"},
        {"/report/kommplan", "row 20 session"},
        {"/vyxtz_abc", "row 21 session"},
        {"/lagekarte/x", "row 22 session"},
        {"/tiles/map", "row 23 session"},
        {"/wiki/show", "row 24 session"},
        {"/custom/x", "row 25 session"},
        {"/einsatzexport", "row 26 session"},
        {"/einsatzfoto", "row 27 session"},
        {"/einsatzfotos", "row 1 session"},
        {"/irgendwas", "row 1 session"},
        {"/", "row 1 session"},
    };
    // One client serves the whole table, so the cookie set above goes with each request and a
    // missing " session" is the row's doing, not the client's.
    for (auto& c : cases) {
        auto r = http.Get(c.Path);
        EXPECT_EQ(r.Body, c.Body) << c.Path;
    }
}

TEST_F(RouteTable, SwitchedRowsAndRowsWithoutHandlerFallThrough) {
    auto server = test::StartFixtureServer(
        test::HttpIni("", "[OIDC]\nAktiv=1\nRedirectPath=/sso/rueck/\n[API]\nAktiv=1\n[Develop]\nAktiv=1\n"),
        [](test::TTestProgramFolder& f) { f.Write("vyxapi.ini", ""); }); // the API needs its file
    ASSERT_TRUE(server);
    // No session lookup is installed yet, so the first table expects bare row numbers.
    // InstallSessions follows later, when the developer pages need it.
    RegisterRecorders();
    test::THttpClient http(test::BaseURL(*server));
    // The configured path /sso/rueck/ also matches as /SSO/rueck, in other case and without the
    // last slash. With the way back moved there, /oidc/callback is left to row 1. /oidc/anmelden
    // must match to its end: one more letter gives row 1. /dev/preprocessHTML gives row 1 because
    // the request has no session.
    struct {
        const char* Path;
        const char* Body;
    } on[] = {
        {"/SSO/rueck", "row 9"},        {"/oidc/callback", "row 1"},      {"/oidc/start", "row 10"},
        {"/OIDC/Funktionen", "row 11"}, {"/oidc/anmelden", "row 12"},     {"/oidc/anmeldenx", "row 1"},
        {"/api/v1/x", "row 13"},        {"/dev/preprocessHTML", "row 1"},
    };
    for (auto& c : on) EXPECT_EQ(http.Get(c.Path).Body, c.Body) << c.Path;
    // the developer pages only for an administrator's session; others get the page route
    InstallSessions();
    // The cookie is given per request instead of being stored in the client, so that two different
    // sessions can follow each other on the same client.
    EXPECT_EQ(http.Get("/dev/preprocessHTML", {"Cookie: vyxweb-Session=dev"}).Body, "row 17");
    EXPECT_EQ(http.Get("/dev/preprocessHTML", {"Cookie: vyxweb-Session=s1"}).Body, "row 1 session");
    // A row without handler is passed over.
    TRouteRow json = *RouteRowFor("json");
    ClearRoutes();
    json.Handler = [](TRequestInfo&, TResponseInfo& res, TSession*) { res.ContentText = "json"; };
    RegisterRoute(json);
    // In the full table this path belongs to row 14, which stands before the "json" row. Now that
    // row 14 has no handler the request moves on to the next row that fits and has one.
    EXPECT_EQ(http.Get("/json/usersettings").Body, "json");
    EXPECT_EQ(http.Get("/dashboard").Status, 302); // to the page route: no session, redirect to "/"
    // The icon is redirected straight to its file under /public, unlike /dashboard, which has just
    // ended at the page route's redirect to "/".
    auto r = http.Get("/favicon.ico");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/public/img/favicon/favicon.ico");
}

// No handler is replaced in this test. What it sees are the answers of the request entry itself
// and of the routes as the program registers them.
TEST_F(RouteTable, MethodsOptionsAndControlCharacters) {
    auto server = test::StartFixtureServer();
    ASSERT_TRUE(server);
    test::THttpClient http(test::BaseURL(*server));
    test::THttpOptions o;
    // OPTIONS is answered with 204 and an empty body even for a path that names nothing; only the
    // Allow header carries information.
    o.Method = "OPTIONS";
    auto r = http.Request("/irgendwo", o);
    EXPECT_EQ(r.Status, 204);
    EXPECT_EQ(r.Header("allow"), "GET, HEAD, POST, OPTIONS");
    EXPECT_EQ(r.Body, "");
    // The refusal comes in plain text, and its sentence lists the same four methods as the Allow
    // header. A change to the list has to reach both.
    for (const char* m : {"PUT", "DELETE", "PATCH"}) {
        o.Method = m;
        r = http.Request("/html/start", o);
        EXPECT_EQ(r.Status, 405) << m;
        EXPECT_EQ(r.Header("allow"), "GET, HEAD, POST, OPTIONS");
        EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Body, "Diese Methode wird nicht unterstützt. Erlaubt sind: GET, HEAD, POST, OPTIONS.");
    }
    // HEAD is on the Allow list and so passes the method check, yet this page path answers it with
    // 400, not 405.
    o.Method = "HEAD";
    r = http.Request("/html/start", o);
    EXPECT_EQ(r.Status, 400);
    EXPECT_FALSE(r.HasHeader("server"));
    // Control characters in the decoded path: 400 without a page.
    for (const char* code : {"%00", "%01", "%09", "%0A", "%0d", "%1F", "%7F"}) {
        test::TRawConnection c(server->Port());
        ASSERT_TRUE(c.Connected());
        c.Send(std::string("GET /html/a") + code + "b HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = c.Receive(5000, "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << code << ": " << answer;
        // A length of zero shows that the answer has no error page behind its header.
        EXPECT_NE(answer.find("Content-Length: 0"), std::string::npos) << code;
    }
    // %20 decodes to a space, the first character after the refused range. The path gets past the
    // check and reaches the page route, which redirects for lack of a session.
    EXPECT_EQ(http.Get("/html/a%20b").Status, 302);
    // A WebSocket upgrade without a WebSocket handler (the live updates install one at start).
    UninstallWebSocketServer();
    // The handshake fields are complete, so that the 400 can be put down to the handler taken away
    // above and not to a malformed upgrade.
    r = http.Get("/ws", {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
    EXPECT_EQ(r.Status, 400);
    // Plain HTTP: no HSTS.
    EXPECT_FALSE(http.Get("/public/js/app.js").HasHeader("strict-transport-security"));
}

TEST_F(RouteTable, CatalogueMessagesGiveStatusLevelAndPage) {
    auto server = test::StartFixtureServer();
    ASSERT_TRUE(server);
    // The handler turns the query into one of three kinds of error. "status" is looked at first
    // and wins over "refusal"; with neither, the message is thrown as an ordinary runtime error,
    // which is an internal error to the server.
    Answer("dashboard", [](TRequestInfo& req, TResponseInfo&, TSession*) {
        std::string msg = req.Params.Value("msg");
        if (req.Params.Has("status")) throw TVYXError(msg, 6, std::stoi(req.Params.Value("status")));
        // Refuse does not come back: if it returned, the line below would throw the same words as
        // an internal error and the text would not be shown on the page.
        if (req.Params.Has("refusal")) Refuse(msg);
        throw std::runtime_error(msg);
    });
    test::THttpClient http(test::BaseURL(*server));
    // Without a status of its own the error gets one from its words: "etwas ungültiger aufruf"
    // gives 400 although the phrase is in small letters and not at the start. The level is padded
    // to nine characters, as it stands in the log. 401 and 405 have the plain title "Fehler", and
    // 405 and 500 are the ones logged as FEHLER.
    struct {
        std::string Message;
        std::string Status; // TVYXError with this status when set
        int Expected;
        const char* Level;
        const char* Title;
        bool Shown; // raised as a refusal: the type, not the words, shows the text
    } cases[] = {
        {"Datei nicht gefunden: /x/y", "", 404, "Info     ", "404 - Seite nicht gefunden", false},
        {"Ungültiger Aufruf: Falsche Request Methode", "", 400, "Info     ", "400 - Bad Request", false},
        {"etwas ungültiger aufruf", "", 400, "Info     ", "400 - Bad Request", false},
        {"Zu viele fehlerhafte Login-Versuche", "", 403, "Info     ", "403 - Keine Berechtigung", false},
        {"Benutzername oder Kennwort falsch", "", 403, "Info     ", "403 - Keine Berechtigung", true},
        {"Authentifizierung fehlgeschlagen", "", 401, "Info     ", "Fehler", false},
        {"Keine Berechtigung: Session abgelaufen", "", 403, "Info     ", "403 - Keine Berechtigung", true},
        {"Ungültige Request-Methode", "", 405, "FEHLER   ", "Fehler", false},
        {"Etwas ganz anderes", "", 500, "FEHLER   ", "500 - Interner Serverfehler", false},
        {"Custom Endpoint nicht gefunden", "404", 404, "Info     ", "404 - Seite nicht gefunden", false},
        {"Keine Berechtigung: <script>x</script>", "", 403, "Info     ", "403 - Keine Berechtigung", true},
        {"Ungültiger Aufruf: Text zu lang für Name", "", 400, "Info     ", "400 - Bad Request", true},
        {"LayerID ist leer!", "", 400, "Info     ", "400 - Bad Request", true},
    };
    // an internal error keeps the fixed text whatever its words
    for (const char* intern : {"Keine Berechtigung: interner Zustand", "UHS nord: interner Zustand"}) {
        auto r = http.Get("/dashboard?msg=" + URLEncode(intern));
        EXPECT_EQ(r.Body.find("interner Zustand"), std::string::npos) << intern;
        EXPECT_NE(r.Body.find("<title>"), std::string::npos) << intern;
    }
    for (auto& c : cases) {
        // The extra kennwort parameter goes with each case so that the check at the end can prove
        // that no query value got into the log. The message is encoded because it holds spaces,
        // umlauts and angle brackets.
        std::string path = "/dashboard?msg=" + URLEncode(c.Message) + "&kennwort=geheim";
        if (!c.Status.empty()) path += "&status=" + c.Status;
        if (c.Shown) path += "&refusal=1";
        auto r = http.Get(path);
        EXPECT_EQ(r.Status, c.Expected) << c.Message;
        EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(r.Body.find(std::string("<title>") + c.Title + "</title>"), std::string::npos) << r.Body;
        // The page is searched for the escaped form, the only one in which the text may appear.
        // For the message with a script tag this finds &lt;script&gt;, while the check below makes
        // sure that no raw tag is there.
        bool shown = r.Body.find(HTMLEscape(c.Message)) != std::string::npos;
        EXPECT_EQ(shown, c.Shown) << c.Message;
        EXPECT_EQ(r.Body.find("<script>"), std::string::npos);
        std::string log = server->LogText();
        // The expected line ends in a line break right after /dashboard. A path logged with its
        // query would not match.
        std::string line =
            std::string(c.Level) + " | " + c.Message + " | Fehler bei HTTP Request: GET /dashboard\r\n";
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // the query string is not logged; a password in it is refused before the route
    auto refused = http.Get("/dashboard?msg=x&passwort=geheim2");
    EXPECT_EQ(refused.Status, 400);
    std::string log = server->LogText();
    EXPECT_NE(
        log.find("Ungültiger Aufruf: Falsche Request Methode | Fehler bei HTTP Request: GET /dashboard\r\n"),
        std::string::npos);
    // This one search covers both values, since "geheim2" contains "geheim".
    EXPECT_EQ(log.find("geheim"), std::string::npos);
    EXPECT_EQ(log.find("/dashboard?"), std::string::npos);
}

// Two things have to come together for the full text: the developer setting and an administrator's
// session. The message holds angle brackets to show that it is escaped for the administrator as
// well.
TEST_F(RouteTable, DeveloperModeShowsEveryMessageToAdministrators) {
    auto server = test::StartFixtureServer(test::HttpIni("", "[Develop]\nAktiv=1\n"));
    ASSERT_TRUE(server);
    Answer("dashboard",
           [](TRequestInfo&, TResponseInfo&, TSession*) { throw std::runtime_error("Interner <Fehler>"); });
    InstallSessions();
    test::THttpClient http(test::BaseURL(*server));
    auto r = http.Get("/dashboard", {"Cookie: vyxweb-Session=dev"});
    EXPECT_EQ(r.Status, 500);
    EXPECT_NE(r.Body.find("Interner &lt;Fehler&gt;"), std::string::npos);
    // everybody else sees the fixed text
    for (const char* cookie : {"Cookie: vyxweb-Session=s1", "X-Kein: Cookie"}) {
        r = http.Get("/dashboard", {cookie});
        EXPECT_EQ(r.Status, 500);
        EXPECT_EQ(r.Body.find("&lt;Fehler&gt;"), std::string::npos) << cookie;
    }
}

TEST_F(RouteTable, BodyLimitKeepAliveAndRequestLog) {
    // MaxBodyMB=1 means 1048576 bytes. The test sends exactly that many, then one more, then too
    // many in chunks, and last four times the limit in one go.
    auto server =
        test::StartFixtureServer(test::HttpIni("MaxBodyMB=1\n", "[Logging]\nrequests=1\nDebug=1\n"));
    ASSERT_TRUE(server);
    // The answer shows the size of the body as received and one decoded form field, so a single
    // text tells whether both arrived.
    Answer("custom", [](TRequestInfo& req, TResponseInfo& res, TSession*) {
        res.ContentText = std::to_string(req.Body.size()) + ":" + req.Params.Value("feld");
    });
    test::THttpClient http(test::BaseURL(*server));
    auto r = http.Post("/custom/x", "feld=wert+1", "application/x-www-form-urlencoded");
    // The size counts the 11 bytes as sent, with the plus sign; in the decoded field the plus has
    // become a space.
    EXPECT_EQ(r.Body, "11:wert 1");
    // A body of exactly the limit is still accepted. As text/plain it is not taken apart into
    // fields, so nothing follows the colon.
    r = http.Post("/custom/x", std::string(1 << 20, 'a'), "text/plain");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "1048576:");
    // The second request on the same connection.
    r = http.Get("/custom/y");
    // Zero new connections means that the client could go on with the one it had: a body at the
    // limit does not cost the connection.
    EXPECT_EQ(r.NewConnections, 0);
    // Larger than the limit: 413 before the body is sent.
    test::TRawConnection c(server->Port());
    // The declared length is one byte over the limit and no body follows. An answer can come only
    // if the server decides from the header.
    c.Send("POST /custom/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
    std::string answer = c.Receive(5000, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_TRUE(c.WaitClosed(5000));
    // Chunked past the limit.
    test::TRawConnection d(server->Port());
    // Chunked requests name no total, so the limit can be noticed only while reading. The first
    // 600000 bytes fit, the second chunk brings the sum to 1200000.
    std::string chunk(600000, 'b');
    char size[32];
    // Chunk sizes are written in hexadecimal: 600000 becomes 927c0.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    d.Send("POST /custom/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    d.Send(size + chunk + "\r\n");
    d.Send(size + chunk + "\r\n0\r\n\r\n");
    answer = d.Receive(5000, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 100);
    // A client that sends the refused body all the same, as most do, can send it and then read the
    // answer: what still arrives is dropped before the server closes, the connection is not reset.
    test::TRawConnection e(server->Port());
    // Closing a socket with unread bytes makes TCP send a reset, and the client may then lose an
    // answer it has not read yet. Both the full Send and the 413 read afterwards depend on the
    // server taking in the rest first.
    EXPECT_TRUE(e.Send("POST /custom/x HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" +
                       std::string(4 << 20, 'e')));
    answer = e.Receive(5000, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 100);
    std::string log = server->LogText();
    EXPECT_NE(log.find("GET HTTP-Request: /custom/y von 127.0.0.1 User-Agent: "), std::string::npos);
}

TEST_F(RouteTable, MultipartBodies) {
    auto server = test::StartFixtureServer();
    ASSERT_TRUE(server);
    // Files are written as name=size and fields as name:value, files first. In the first case the
    // field is sent before the file, yet the expected text begins with a.txt=3.
    Answer("custom", [](TRequestInfo& req, TResponseInfo& res, TSession*) {
        std::vector<std::string> files, names;
        ParseMultipartUpload(req, files, names);
        std::string out;
        for (size_t i = 0; i < files.size(); ++i)
            out += names[i] + "=" + std::to_string(files[i].size()) + ";";
        for (auto& p : req.Params) out += p.Name + ":" + p.Value + ";";
        res.ContentText = out;
    });
    test::THttpClient http(test::BaseURL(*server));
    using P = test::TMultipartPart;
    // 20 MB are 20 * 1024 * 1024 = 20971520 bytes: a file of that size passes and one more byte is
    // refused. The limit is for the file, so the whole body, larger by its part headers, has to
    // get past the general body limit as well.
    struct {
        const char* Name;
        std::string ContentType;
        std::vector<P> Parts;
        int Status;
        std::string Body; // or the log text of a refusal
    } cases[] = {
        {"Datei und Feld",
         "multipart/form-data; boundary=XyZ",
         {{"text", "", "Hallo Welt"}, {"f", "a.txt", "123"}},
         200,
         "a.txt=3;text:Hallo Welt;"},
        {"Boundary in Anführungszeichen",
         "multipart/form-data; boundary=\"q b\"",
         {{"f", "b.pdf", "xy"}},
         200,
         "b.pdf=2;"},
        {"Boundary mit Zusatz",
         "multipart/form-data; boundary=B1; charset=utf-8",
         {{"x", "", "1"}},
         200,
         "x:1;"},
        {"Zeilenumbrüche bleiben",
         "multipart/form-data; boundary=B",
         {{"bem", "", "Zeile 1\r\nZeile 2"}},
         200,
         "bem:Zeile 1\r\nZeile 2;"},
        {"leerer Dateiname ist ein Feld",
         "multipart/form-data; boundary=B",
         {{"datei", "", "", true}},
         200,
         "datei:;"},
        {"Dateiname URL-kodiert",
         "multipart/form-data; boundary=B",
         {{"f", "a%20b%C3%A4.txt", "z"}},
         200,
         "a bä.txt=1;"},
        {"genau 20 MB",
         "multipart/form-data; boundary=B",
         {{"f", "gross.bin", std::string(20971520, 'g')}},
         200,
         "gross.bin=20971520;"},
        {"ein Byte zu viel",
         "multipart/form-data; boundary=B",
         {{"f", "zu gross.bin", std::string(20971521, 'g')}},
         400,
         "Ungültiger Aufruf: Datei zu gross.bin zu groß. Maximale Größe: 20 MB"},
        {"ohne Boundary",
         "multipart/form-data",
         {{"x", "", "1"}},
         400,
         "Ungültiger Aufruf: multipart/form-data ohne Boundary"},
        {"kein multipart", "text/plain", {{"x", "", "1"}}, 400, "Ungültiger Aufruf: Keine Datei hochgeladen"},
    };
    for (auto& c : cases) {
        // The body is built with the bare boundary that the server should read out of the header:
        // without the quotes for "q b", and without the charset behind B1. If the two differ, no
        // part is found.
        std::string boundary = "B";
        if (c.ContentType.find("XyZ") != std::string::npos) boundary = "XyZ";
        if (c.ContentType.find("\"q b\"") != std::string::npos) boundary = "q b";
        if (c.ContentType.find("B1") != std::string::npos) boundary = "B1";
        auto r = http.Post("/custom/up", test::MultipartBody(boundary, c.Parts), c.ContentType);
        EXPECT_EQ(r.Status, c.Status) << c.Name;
        // Refusals are checked in the log. It grows over the cases, but the three expected texts
        // differ, so an earlier case cannot satisfy a later one.
        if (c.Status == 200)
            EXPECT_EQ(r.Body, c.Body) << c.Name;
        else
            EXPECT_NE(server->LogText().find(c.Body), std::string::npos) << c.Name;
    }
    // A cut body loses nothing silently.
    std::string cut = test::MultipartBody("B", {{"f", "a.txt", "123456"}});
    // The last twelve bytes hold the closing delimiter and the tail of the content. The client
    // sends the shortened body with a matching length, so only the multipart parser can notice the
    // loss.
    cut.resize(cut.size() - 12);
    EXPECT_EQ(http.Post("/custom/up", cut, "multipart/form-data; boundary=B").Status, 400);
}

TEST_F(RouteTable, BeyondTheBoundOfWaitingRequestsAHandlerRequestIsRefusedAtOnce) {
    // One worker, held by a handler; one request may wait for it.
    auto server = test::StartFixtureServer(test::HttpIni("Workers=1\nMaxWaiting=1\n"));
    ASSERT_TRUE(server);
    std::mutex lock;
    std::condition_variable changed;
    int held = 0, written = 0;
    bool release = false;
    // Requests to /custom/warten hold the worker until release is set; other paths only count as
    // written, which tells later how many of the posts really ran. The handler uses locals of the
    // test by reference, so the clients have to be joined before the test ends.
    Answer("custom", [&](TRequestInfo& req, TResponseInfo& res, TSession*) {
        std::unique_lock<std::mutex> l(lock);
        if (req.Document == "/custom/warten") {
            ++held;
            changed.notify_all();
            // The wait gives the mutex back, so the test can take it and read the counters while
            // the worker is held.
            changed.wait(l, [&] { return release; });
        } else {
            ++written;
        }
        res.ContentText = "ok";
    });
    const std::string base = test::BaseURL(*server);
    std::vector<std::thread> clients;
    // The vector has its full size before the threads start. Each thread writes its own element,
    // and both are read only after the join.
    std::vector<long> statuses(2, 0);
    clients.emplace_back([&] { statuses[0] = test::THttpClient(base).Get("/custom/warten").Status; });
    {
        std::unique_lock<std::mutex> l(lock);
        // The worker must be taken before the second client starts. Otherwise its post could run
        // at once and nothing would wait.
        ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(30), [&] { return held == 1; }));
    }
    clients.emplace_back(
        [&] { statuses[1] = test::THttpClient(base).Post("/custom/schreiben", "a=1", "text/plain").Status; });
    // A waiting request has not reached the handler, so the condition variable cannot report it.
    // The count of waiting requests is polled instead, for at most 30 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (HTTPWorkersWaiting() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(HTTPWorkersWaiting(), 1u);

    test::THttpClient http(base);
    // With the worker held and the one waiting place taken, this post would hang until the release
    // if it were queued. That it returns here at all shows the refusal came at once.
    auto r = http.Post("/custom/schreiben", "a=2", "text/plain");
    EXPECT_EQ(r.Status, 503);
    EXPECT_NE(r.Body.find("Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal."),
              std::string::npos)
        << r.Body;
    EXPECT_NE(r.Body.find("503 - Dienst nicht verfügbar"), std::string::npos) << r.Body;
    // The page route needs a worker too and is refused under the same bound.
    EXPECT_EQ(http.Get("/html/start").Status, 503);
    // public files are answered without the workers
    r = http.Get("/public/css/site.css");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "body{color:#000}\n");
    {
        std::lock_guard<std::mutex> l(lock);
        // Neither the waiting post nor the refused one has run so far.
        EXPECT_EQ(written, 0);
        release = true;
    }
    changed.notify_all();
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, (std::vector<long>{200, 200}));
    {
        std::lock_guard<std::mutex> l(lock);
        // Exactly one post has run, the one that waited. The refused one was dropped and not kept
        // for later.
        EXPECT_EQ(written, 1);
    }
    std::string log = server->LogText();
    EXPECT_NE(log.find("Der Server ist ausgelastet. Bitte versuchen Sie es gleich noch einmal. | Fehler bei "
                       "HTTP Request: POST /custom/schreiben"),
              std::string::npos)
        << log;
    // With the worker free again the same post is accepted, so the refusal leaves no lasting state
    // behind.
    EXPECT_EQ(http.Post("/custom/schreiben", "a=3", "text/plain").Status, 200);
}

// The login page of a request without session is answered by the network loop once its page file is
// checked: a login stays possible while every worker is held.
TEST_F(RouteTable, TheLoginPageIsAnsweredWhileTheWorkerIsHeld) {
    auto server = test::StartFixtureServer(test::HttpIni("Workers=1\n"),
                                           [](test::TTestProgramFolder& f) { test::CopyPages(f); });
    ASSERT_TRUE(server);
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;
    bool release = false;
    Answer("custom", [&](TRequestInfo&, TResponseInfo& res, TSession*) {
        std::unique_lock<std::mutex> l(lock);
        ++held;
        changed.notify_all();
        changed.wait(l, [&] { return release; });
        res.ContentText = "ok";
    });
    const std::string base = test::BaseURL(*server);
    bool shown = false;
    // The checked file is kept for a second: a try whose hold took longer is made again.
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        {
            // The handler of the round before has ended, as its thread was joined. Without the
            // reset its release would let the new holder through at once.
            std::lock_guard<std::mutex> l(lock);
            held = 0;
            release = false;
        }
        // This first request has the page file checked and gives the body to compare with. It must
        // come before the worker is taken, since the check itself may need one.
        auto warm = test::THttpClient(base).Get("/");
        ASSERT_EQ(warm.Status, 200);
        const auto checked = std::chrono::steady_clock::now();
        std::thread holder([&] { test::THttpClient(base).Get("/custom/warten"); });
        bool isHeld;
        {
            std::unique_lock<std::mutex> l(lock);
            isHeld = changed.wait_for(l, std::chrono::seconds(30), [&] { return held == 1; });
        }
        EXPECT_TRUE(isHeld);
        std::future<test::THttpResult> page;
        // 700 ms leave a margin below the second for which the checked file is kept. If taking the
        // worker lasted longer, the page is not asked for, shown stays false and the loop tries
        // again.
        if (isHeld && std::chrono::steady_clock::now() - checked < std::chrono::milliseconds(700)) {
            // The request runs on a thread of its own so that a page that wrongly waits for the
            // worker shows up as a time-out after 20 seconds and does not block the test.
            page = std::async(std::launch::async, [&] { return test::THttpClient(base).Get("/"); });
            shown = page.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            EXPECT_TRUE(shown) << "die Anmeldeseite wartet auf den Worker";
        }
        {
            std::lock_guard<std::mutex> l(lock);
            // The release comes in any case, also when the page did not arrive: the holder could
            // not be joined otherwise, and a page stuck behind it would not finish.
            release = true;
        }
        changed.notify_all();
        holder.join();
        // The future is empty when the page was not asked for in this round. get() waits for the
        // answer, so it may only come after the release.
        if (page.valid()) {
            auto r = page.get();
            EXPECT_EQ(r.Status, 200) << r.Error << server->LogText();
            EXPECT_NE(r.Body.find("id=\"anmeldung\""), std::string::npos);
            EXPECT_EQ(r.Body, warm.Body);
            // A page that had to wait is a real failure and is not tried again. The same goes
            // below for a worker that was not taken within 30 seconds.
            if (!shown) break;
        }
        if (!isHeld) break;
    }
    EXPECT_TRUE(shown);
}
