// Public files, the page route without the authentication subsystem, and traversal attempts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/access.h"
#include "core/assethash.h"
#include "core/http/publicfiles.h"
#include "core/session.h"
#include "httptestenv.h"

using namespace vyx;

namespace {
// Fixture with one running server for the whole suite, in the same process as the tests: hooks and
// lookups set by a test act on the server directly. Files and links that a test adds to the
// server's folder stay there for the tests after it.
class PublicFiles : public ::testing::Test {
protected:
    // release() hands ownership from the returned smart pointer to the raw static, so
    // TearDownTestSuite has to delete it. If the start fails, Server stays null and SetUp reports
    // it.
    static void SetUpTestSuite() {
        Server = test::StartFixtureServer(test::HttpIni("", "[Logging]\nDebug=1\n")).release();
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    static test::TTestServer* Server;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
    // Server without a check of their own.
    void SetUp() override { ASSERT_TRUE(Server); }
    // Read from the running service at each call, so the expected tags follow its current value
    // instead of a constant.
    std::string Hash() const { return Server->Service().AssetHash; }
};
test::TTestServer* PublicFiles::Server = nullptr;
} // namespace

TEST_F(PublicFiles, ContentTypesCachingAndTags) {
    test::THttpClient http(test::BaseURL(*Server));
    // Sixteen characters is the length ComputeAssetHash gives. Without this check the tag
    // comparisons below would also pass with some other text in AssetHash.
    ASSERT_EQ(Hash().size(), 16u);
    EXPECT_NE(Server->LogText().find("Asset-Hash: " + Hash()), std::string::npos);
    auto r = http.Get("/public/js/app.js");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "console.log('app');\n");
    EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.Header("cache-control"), "max-age=31536000, public");
    EXPECT_EQ(r.Header("etag"), "\"" + Hash() + "\"");
    // Sent although this answer is uncompressed: app.js also has compressed variants, and a shared
    // cache must not hand the plain bytes to every client or the other way round. The image below
    // has none and carries no Vary.
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
    EXPECT_FALSE(r.HasHeader("content-encoding"));
    EXPECT_FALSE(r.HasHeader("server"));
    r = http.Get("/public/img/logo.png?v=abc");
    EXPECT_EQ(r.Header("content-type"), "image/png");
    // A version in the query changes the URL with the content, so the answer may be called
    // immutable.
    EXPECT_EQ(r.Header("cache-control"), "max-age=31536000, public, immutable");
    EXPECT_FALSE(r.HasHeader("vary"));
    EXPECT_EQ(r.Body.size(), 108u);
    // An empty "v" does not count as a version. In the next request "v" is empty as well, but
    // "version=3" is enough.
    EXPECT_EQ(http.Get("/public/img/logo.png?v=").Header("cache-control"), "max-age=31536000, public");
    EXPECT_EQ(http.Get("/public/img/logo.png?v=&version=3").Header("cache-control"),
              "max-age=31536000, public, immutable");
    // Looked up without regard to case.
    r = http.Get("/public/mixed/case.txt");
    EXPECT_EQ(r.Body, "gemischt");
    EXPECT_EQ(http.Get("/public/fehlt.js").Status, 404);
}

TEST_F(PublicFiles, PrecompressedVariants) {
    test::THttpClient http(test::BaseURL(*Server));
    struct {
        const char* Path;
        const char* AcceptEncoding;
        const char* Body;
        // Empty means that no Content-Encoding is expected.
        const char* Encoding;
        // What follows the hash inside the quotes of the tag.
        const char* TagSuffix;
    } cases[] = {
        {"/public/js/app.js", "gzip, br", "BROTLI-BYTES", "br", "-br"},
        {"/public/js/app.js", "br;q=0, gzip", "GZIP-BYTES", "gzip", "-gzip"},
        {"/public/js/app.js", "gzip;q=0, *", "BROTLI-BYTES", "br", "-br"},
        {"/public/js/app.js", "identity", "console.log('app');\n", "", ""},
        {"/public/css/site.css", "br", "body{color:#000}\n", "", ""},
        {"/public/css/site.css", "br, gzip", "GZ-CSS", "gzip", "-gzip"},
    };
    // Brotli wins over gzip whatever their order in the header: "gzip, br" gives br. A q of 0
    // rules a coding out, so "br;q=0, gzip" gives gzip, and in "gzip;q=0, *" the wildcard admits
    // br. site.css has only a gzip variant: "br" alone falls back to the plain file, "br, gzip" to
    // gzip.
    for (auto& c : cases) {
        auto r = http.Get(c.Path, {std::string("Accept-Encoding: ") + c.AcceptEncoding});
        EXPECT_EQ(r.Body, c.Body) << c.Path << " " << c.AcceptEncoding;
        EXPECT_EQ(r.Header("content-encoding"), c.Encoding);
        // Each variant needs its own tag, since the bytes differ. With a common tag a client
        // holding the gzip bytes could be told 304 for the plain file.
        EXPECT_EQ(r.Header("etag"), "\"" + Hash() + c.TagSuffix + "\"");
        EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
    }
    // A variant asked for directly: not found while its file exists.
    EXPECT_EQ(http.Get("/public/js/app.js.gz").Status, 404);
    // Here no plain "only.txt" stands beside the file, so the .gz is an ordinary file and goes out
    // as such, with the type for unknown extensions.
    auto r = http.Get("/public/data/only.txt.gz");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
}

TEST_F(PublicFiles, ConditionalRequestsAndHead) {
    test::THttpClient http(test::BaseURL(*Server));
    // The quotes are part of the tag and have to be sent along.
    std::string tag = "\"" + Hash() + "\"";
    // Four forms that must match: the tag itself, its weak form, a list with the tag in second
    // place, and "*", which stands for any existing tag.
    for (std::string inm : {tag, "W/" + tag, "\"alt\", " + tag, std::string("*")}) {
        auto r = http.Get("/public/css/site.css", {"If-None-Match: " + inm});
        EXPECT_EQ(r.Status, 304) << inm;
        EXPECT_EQ(r.Body, "");
    }
    // An outdated tag alone brings the full file again.
    EXPECT_EQ(http.Get("/public/css/site.css", {"If-None-Match: \"alt\""}).Status, 200);
    // The gzip variant has its own tag.
    EXPECT_EQ(http.Get("/public/css/site.css", {"If-None-Match: " + tag, "Accept-Encoding: gzip"}).Status,
              200);
    test::THttpOptions o;
    o.Method = "HEAD";
    auto r = http.Request("/public/page2k.html", o);
    EXPECT_EQ(r.Status, 200);
    // HEAD announces the length that a GET would deliver, here the 2048 bytes of the page, and not
    // the length of its own empty answer.
    EXPECT_EQ(r.Header("content-length"), "2048");
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    // The options object is used again with the same path, so the method and the body are the only
    // differences. The expected answer is 400, not 405.
    o.Method = "POST";
    o.HasBody = true;
    EXPECT_EQ(http.Request("/public/page2k.html", o).Status, 400);
}

TEST_F(PublicFiles, TraversalAttemptsAreNotFound) {
    // Neither link path contains "..", so a check of the path's text alone would let both through.
    // Only resolving the links shows that they leave the public folder. symlink() fails on an
    // existing name, so this body can run once per fixture folder.
    ASSERT_EQ(::symlink("/etc", Server->Folder().File("public/etc-link").c_str()), 0);
    ASSERT_EQ(::symlink(Server->Folder().File("vyxweb.ini").c_str(),
                        Server->Folder().File("public/ini-link").c_str()),
              0);
    // The same few targets in different spellings: plain and encoded dots, encoded slashes,
    // backslashes, the two links, a doubled slash, and "/publicfoo", which merely begins like the
    // public route.
    const char* paths[] = {
        "/public/../vyxweb.ini",
        "/public/%2e%2e/vyxweb.ini",
        "/public/..%2fvyxweb.ini",
        "/public/..%5cvyxweb.ini",
        "/public/js/../../keys/secret.pem",
        "/public/..\\keys\\secret.pem",
        "/public/etc-link/passwd",
        "/public/ini-link",
        "/public//etc/passwd",
        "/publicfoo/../vyxweb.ini",
        "/public/%2e%2e%2f%2e%2e%2fetc/passwd",
        "/public/js/%2E%2E/%2E%2E/vyxweb.ini",
    };
    for (const char* p : paths) {
        // The request is written to the socket byte for byte. An HTTP client that resolves ".."
        // before sending would turn most of these paths into harmless ones and the test would
        // prove nothing.
        test::TRawConnection c(Server->Port());
        c.Send(std::string("GET ") + p + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer = c.Receive(5000);
        // rfind with position 0 can only match at the start, so this is a "starts with" check and
        // does not search the whole answer.
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << p << ": " << answer.substr(0, 40);
        // A 404 could still carry a file's content in its body, so the answer is also searched for
        // texts of the targets, such as the "[Database]" section of the ini file or "root:" from
        // /etc/passwd.
        EXPECT_EQ(answer.find("GEHEIM"), std::string::npos) << p;
        EXPECT_EQ(answer.find("[Database]"), std::string::npos) << p;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << p;
    }
    // The page route without a session: only files directly in html, the rest redirects to "/".
    test::THttpClient http(test::BaseURL(*Server));
    auto r = http.Get("/html/../../vyxweb.ini");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Body.find("[Database]"), std::string::npos);
}

TEST_F(PublicFiles, PageRouteWithoutLogin) {
    test::THttpClient http(test::BaseURL(*Server));
    auto r = http.Get("/");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "<html>Anmeldung</html>");
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    // The login page must not be framed at all, whereas the redirect below allows framing by the
    // same origin.
    EXPECT_EQ(r.Header("x-frame-options"), "deny");
    r = http.Get("/html/sub/seite");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(r.Header("x-frame-options"), "SAMEORIGIN");
    // A browser follows a redirect of a script's request silently, and the script would receive
    // the login page as if it were its data. Such requests therefore get 403 with a readable
    // reason.
    r = http.Get("/html/sub/seite", {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(r.Status, 403);
    EXPECT_NE(r.Body.find("Keine Berechtigung: Session abgelaufen"), std::string::npos);
    EXPECT_EQ(http.Get("/html/#manual").Status, 302); // the fragment never reaches the server
    // Without a session a file token is refused with 400 and not redirected like a page.
    r = http.Get("/file/abc");
    EXPECT_EQ(r.Status, 400);
    test::THttpOptions o;
    o.Method = "POST";
    o.HasBody = true;
    EXPECT_EQ(http.Request("/", o).Status, 400);
}

TEST_F(PublicFiles, PageRouteWithSessions) {
    std::map<std::string, TSessionPtr> sessions;
    // Registers a session under its id. The "userlevel" value selects the folder below html from
    // which the pages come.
    auto make = [&](const std::string& id, const std::string& level) {
        auto s = std::make_shared<TSession>(id, "0.0.0.0");
        s->SetValue("userlevel", level);
        s->SetValue("benutzer", "tester");
        sessions[id] = s;
        return s;
    };
    // "d" and "D" are two entries, because the map compares its keys with regard to case.
    make("d", "default");
    make("D", "Default"); // levels are compared without regard to case
    make("zwei", "2fa");
    // Used as a folder name this level would lead out of html, so even an ordinary page must
    // answer 400.
    make("boese", "../x");
    // Replaces the lookup for the whole process and holds a reference to the local map, so it has
    // to be taken back before this test returns. An unknown id gives a null session.
    SetSessionLookup([&](const std::string& id, const std::string&) {
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    });
    std::string stored;
    // "t2" decodes to an existing file of a type that is not delivered; other tokens throw. The
    // two cases differ in status through their messages: "Ungültiger Aufruf" is a known phrase and
    // gives 400, "Ungültiger Dateityp" is not and gives 500.
    AccessHooks().DecodeFileToken = [&](const std::string& token) {
        if (token == "t2") return Server->Folder().File("keys/secret.pem");
        throw std::runtime_error("Ungültiger Aufruf: Dateipfad ungültig");
    };
    test::THttpClient http(test::BaseURL(*Server));
    struct {
        const char* Session;
        const char* Path;
        int Status;
        // The body for status 200, the Location header for 302, and not looked at for other
        // statuses.
        const char* BodyOrLocation;
    } cases[] = {
        {"d", "/", 200, "<html>Startseite default</html>"},
        {"d", "/html/einsatz/elw", 200, "<html>ELW</html>"},
        {"d", "/html/einsatz/fehlt", 404, ""},
        {"D", "/html/einsatz/elw", 200, "<html>ELW</html>"},
        {"d", "/htmlstart", 404, ""}, // only "/html/" is cut off: html/default/htmlstart.html
        {"d", "/API/x", 400, ""},
        {"d", "/html/2fa_setup", 302, "/html/2fa_password"},
        {"zwei", "/html/start", 302, "/html/2fa"},
        {"zwei", "/html/2fa", 200, "<html>Zweiter Faktor</html>"},
        {"boese", "/html/start", 400, ""},
        {"d", "/file/t2", 500, ""}, // "Ungültiger Dateityp"
        {"d", "/file/x", 400, ""},
    };
    // For session "d" the path "/html/einsatz/elw" loses "/html/" and becomes
    // html/default/einsatz/elw.html. Session "zwei" is sent to "/html/2fa" from other pages until
    // the second factor is given. "/html/2fa_setup" redirects because these sessions hold no "2FA
    // Setup" value.
    for (auto& c : cases) {
        http.SetCookie(std::string("vyxweb-Session=") + c.Session);
        auto r = http.Get(c.Path);
        EXPECT_EQ(r.Status, c.Status) << c.Session << " " << c.Path;
        if (c.Status == 200) {
            EXPECT_EQ(r.Body, c.BodyOrLocation);
        }
        if (c.Status == 302) {
            EXPECT_EQ(r.Header("location"), c.BodyOrLocation);
        }
    }
    // Now a file of a permitted type, and a hook that ignores the token: "/file/x", refused above,
    // succeeds.
    Server->Folder().Write("html/default/bericht.txt", "Bericht");
    AccessHooks().DecodeFileToken = [&](const std::string&) {
        return Server->Folder().File("html/default/bericht.txt");
    };
    http.SetCookie("vyxweb-Session=d");
    auto r = http.Get("/file/x");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "Bericht");
    // Without a charset, unlike the text files of the public route.
    EXPECT_EQ(r.Header("content-type"), "text/plain");
    EXPECT_EQ(r.Header("content-disposition"),
              "inline; filename=\"bericht.txt\"; filename*=UTF-8''bericht.txt");
    // The hooks and the lookup refer to locals of this test while the server keeps running for the
    // next ones; left in place they would dangle. The checks above are EXPECT and not ASSERT, so a
    // failure does not leave the test before this point.
    ResetAccessHooks();
    SetSessionLookup(nullptr);
}

TEST(PublicFilesDevelop, NoTagsAndNoCaching) {
    // A server of its own, because developer mode is set in the configuration at the start. The
    // smart pointer keeps it and ends it with the test.
    auto server = test::StartFixtureServer(test::HttpIni("", "[Develop]\nAktiv=1\n"));
    ASSERT_TRUE(server);
    test::THttpClient http(test::BaseURL(*server));
    // "*" matches any tag, so a 200 here shows that there is no tag to compare with.
    auto r = http.Get("/public/css/site.css", {"If-None-Match: *"});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_FALSE(r.HasHeader("etag"));
}

TEST(AssetHash, EmptyPublicFolderGivesTheFileVersion) {
    // the start always writes the status colours into public: an empty or missing folder is
    // a matter of the hash function itself
    test::TTestProgramFolder home;
    Tvyxwebservice service;
    RefreshAssetHash(service);
    EXPECT_EQ(service.AssetHash, service.Version);
    // Writing the file and removing it again leaves the subfolder "leer" behind: folders without
    // files count as empty too.
    home.Write("public/leer/x", "");
    ::unlink(home.File("public/leer/x").c_str());
    RefreshAssetHash(service);
    EXPECT_EQ(service.AssetHash, service.Version);
    // RefreshAssetHash sets both the field of the service and the value that the rest of the
    // process reads.
    EXPECT_EQ(CurrentAssetHash(), service.Version);
}

// Without a hash of the public folder the tag of a file still changes with the file: a changed file is
// never answered 304.
TEST(AssetHash, WithoutAHashTheTagFollowsSizeAndTime) {
    test::TTestProgramFolder home;
    Tvyxwebservice service;
    RefreshAssetHash(service); // empty folder: the file version
    // The rest of the test depends on the fallback, so it stops here if a real hash was found.
    ASSERT_TRUE(AssetHashIsFallback());
    // Written after the refresh: the file exists, but the process still works with the fallback
    // until the next RefreshAssetHash.
    home.Write("public/neu.js", "1");
    // Calls the handler directly, without server or socket. An empty argument leaves the header
    // out instead of sending it empty.
    auto get = [](const std::string& ifNoneMatch) {
        TRequestInfo req;
        req.Command = "GET";
        req.Document = "/public/neu.js";
        if (!ifNoneMatch.empty()) req.Headers.Add("If-None-Match", ifNoneMatch);
        TResponseInfo res;
        HandlePublicFile(req, res);
        return res;
    };
    TResponseInfo first = get("");
    EXPECT_EQ(first.ResponseNo, 200);
    ASSERT_NE(first.ETag, "");
    // The tag starts with the version and a dash; the part behind it comes from the file.
    EXPECT_EQ(first.ETag.rfind("\"" + service.Version + "-", 0), 0u) << first.ETag;
    EXPECT_EQ(get(first.ETag).ResponseNo, 304);
    // Two bytes instead of one: the size changes even if both writes fall into the same tick of
    // the file time.
    home.Write("public/neu.js", "22");
    TResponseInfo changed = get(first.ETag);
    EXPECT_NE(changed.ResponseNo, 304);
    EXPECT_NE(changed.ETag, first.ETag);
    // a real hash again: the tag is the hash alone
    RefreshAssetHash(service);
    EXPECT_FALSE(AssetHashIsFallback());
    EXPECT_EQ(get("").ETag, "\"" + service.AssetHash + "\"");
}

// Walks through the setup of the second factor, which is steered by the session value "2FA Setup"
// and by the type the hook reports for the user.
TEST_F(PublicFiles, SecondFactorPagesFollowTheSetupValue) {
    Server->Folder().Write("html/default/2fa_setup.html", "<html>Einrichtung</html>");
    Server->Folder().Write("html/default/2fa_done.html", "<html>Fertig</html>");
    auto s = std::make_shared<TSession>("m", "0.0.0.0");
    s->SetValue("userlevel", "default");
    s->SetValue("benutzer", "tester");
    s->SetValue("ownpassword", "1");
    SetSessionLookup([&](const std::string& id, const std::string&) { return id == "m" ? s : nullptr; });
    int mfa = 0;
    std::string stored;
    // Holds a reference to mfa, so each case changes the answer by assigning the variable, without
    // setting the hook anew.
    AccessHooks().GetMfaTyp = [&](const std::string&) { return mfa; };
    AccessHooks().GenerateTotpSecret = [] { return std::string("GEHEIMNIS"); };
    AccessHooks().SetMfaToken = [&](const std::string& user, const std::string& secret) {
        stored = user + ":" + secret;
    };
    test::THttpClient http(test::BaseURL(*Server));
    http.SetCookie("vyxweb-Session=m");
    struct {
        const char* Setup;
        int Mfa;
        const char* Path;
        int Status;
        const char* Result; // body or location
        // The session value after the request; the request itself may change it.
        const char* SetupAfter;
    } cases[] = {
        {"false", 0, "/html/2fa_setup", 302, "/html/2fa_password", "false"},
        {"true", 1, "/html/2fa_setup", 302, "/html/2fa_done", "true"},
        {"true", 0, "/html/2fa_setup", 200, "<html>Einrichtung</html>", "false"},
        {"true", 0, "/html/2fa_done", 302, "/html/2fa_password", "false"},
        {"false", 1, "/html/2fa_done", 302, "/html/2fa_password", "false"},
        {"true", 1, "/html/2fa_done", 200, "<html>Fertig</html>", "false"},
        {"true", 0, "/html/start", 200, "<html>Startseite default</html>", "false"},
    };
    // With "true" and type 1, 2fa_setup redirects to 2fa_done and keeps the value, since the next
    // page still needs it. Showing 2fa_done then sets it to "false", so a second call would lead
    // to the password page. With "true" and type 0, the setup page is shown and uses the value up.
    // An unrelated page such as start resets it as well.
    for (auto& c : cases) {
        // Set anew in each round, because the case before may have reset it.
        s->SetValue("2FA Setup", c.Setup);
        mfa = c.Mfa;
        auto r = http.Get(c.Path);
        EXPECT_EQ(r.Status, c.Status) << c.Path << " " << c.Setup << " " << c.Mfa;
        EXPECT_EQ(r.Status == 302 ? r.Header("location") : r.Body, c.Result) << c.Path;
        EXPECT_EQ(s->Value("2FA Setup"), c.SetupAfter) << c.Path;
    }
    // The generated secret was handed over for the name in the session's "benutzer" value.
    EXPECT_EQ(stored, "tester:GEHEIMNIS");
    ResetAccessHooks();
    SetSessionLookup(nullptr);
}
