// The helpers of the static files, the error catalogue, the log masking and the upload names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "core/assethash.h"
#include "core/http/errorhandler.h"
#include "core/http/errorpage.h"
#include "core/http/httprequest.h"
#include "core/http/publicfiles.h"
#include "core/http/router.h"
#include "core/requestfiles.h"
#include "httptestenv.h"

using namespace vyx;

// The weights of an Accept-Encoding header, first for single items, then for the decision over a
// whole header.
TEST(PublicHelpers, QValueAndAcceptsEncoding) {
    EXPECT_DOUBLE_EQ(GetQValue("gzip"), 1);
    EXPECT_DOUBLE_EQ(GetQValue("gzip;q=0.5"), 0.5);
    EXPECT_DOUBLE_EQ(GetQValue("gzip; Q = 0"), 0);
    // A weight that is not a number counts as none given, so the coding stays accepted with 1.
    EXPECT_DOUBLE_EQ(GetQValue("gzip;q=abc"), 1);
    // Other parameters in front of q are skipped.
    EXPECT_DOUBLE_EQ(GetQValue("gzip;level=1;q=0.25"), 0.25);
    struct {
        const char* Header;
        const char* Coding;
        bool Accepted;
    } cases[] = {
        {"gzip, br", "br", true},    {"br;q=0, gzip", "br", false},  {"br;q=0, gzip", "gzip", true},
        {"gzip;q=0, *", "br", true}, {"gzip;q=0, *", "gzip", false}, {"*;q=0", "br", false},
        {"", "gzip", false},         {"  ", "gzip", false},          {"deflate", "gzip", false},
        {"GZIP", "gzip", true},      {", ,gzip", "gzip", true},      {"*;q=0.1, *;q=0", "br", false},
    };
    // An entry naming the coding beats the wildcard: in "gzip;q=0, *" gzip stays refused although
    // "*" would admit it, while br is accepted through "*". Empty items are skipped, and an empty
    // or blank header accepts nothing. "*;q=0.1, *;q=0" ends in a refusal.
    for (auto& c : cases)
        EXPECT_EQ(AcceptsEncoding(c.Header, c.Coding), c.Accepted) << c.Header << " " << c.Coding;
}

TEST(PublicHelpers, ETagsMimeTypesAndIfNoneMatch) {
    // Without a hash there is no tag at all, not a pair of empty quotes.
    EXPECT_EQ(MakeETag("", ceNone), "");
    EXPECT_EQ(MakeETag("abc", ceNone), "\"abc\"");
    // The suffix goes inside the quotes, as it is part of the tag.
    EXPECT_EQ(MakeETag("abc", ceBrotli), "\"abc-br\"");
    EXPECT_EQ(MakeETag("abc", ceGzip), "\"abc-gzip\"");
    EXPECT_TRUE(IfNoneMatchMatches("\"abc\"", "\"abc\""));
    EXPECT_TRUE(IfNoneMatchMatches("W/\"abc\"", "\"abc\""));
    EXPECT_TRUE(IfNoneMatchMatches("\"x\", \"abc\"", "\"abc\""));
    EXPECT_TRUE(IfNoneMatchMatches("*", "\"abc\""));
    // The comparison includes the quotes, so a bare word does not match.
    EXPECT_FALSE(IfNoneMatchMatches("abc", "\"abc\""));
    EXPECT_FALSE(IfNoneMatchMatches("", "\"abc\""));
    // "*" needs a tag to match. In developer mode, where files carry no tag, this keeps a 304 from
    // being sent.
    EXPECT_FALSE(IfNoneMatchMatches("*", ""));
    bool text = false;
    // Blanks around the extension and its case do not matter. The flag is written on every call,
    // in both directions: true here, false again for the font below.
    EXPECT_EQ(GetMimeType(" .JS ", text), "text/javascript");
    EXPECT_TRUE(text);
    EXPECT_EQ(GetMimeType(".woff2", text), "font/woff2");
    EXPECT_FALSE(text);
    EXPECT_EQ(GetMimeType(".exe", text), "application/octet-stream");
    // An image by its type, but text by its content, so the flag is set.
    EXPECT_EQ(GetMimeType(".svg", text), "image/svg+xml");
    EXPECT_TRUE(text);
    EXPECT_EQ(EncodingName(ceBrotli), "br");
    EXPECT_EQ(EncodingName(ceNone), "");
}

TEST(PublicHelpers, AssetHashMatchesOpenSSL) {
    test::TTempDir dir;
    // The names are chosen so that the orders differ: by bytes "B/c.js" would come first, without
    // regard to case the order is a.css, b/c.js, b/z.txt.
    dir.Write("b/Z.txt", "zwei");
    dir.Write("a.css", "eins");
    dir.Write("B/c.js", "drei");
    std::string hash = ComputeAssetHash(dir.Path());
    ASSERT_EQ(hash.size(), 16u);
    // The same digest by the openssl command: sorted paths without regard to case, lower-cased.
    std::string cmd =
        "cd " + dir.Path() +
        " && (printf 'a.css\\n'; cat a.css; printf 'b/c.js\\n'; cat B/c.js; printf 'b/z.txt\\n'; "
        "cat b/Z.txt) | openssl dgst -sha256 -r";
    std::string out;
    // For each file the lower-cased path, a line feed and the content go into the digest, so
    // renaming a file changes the hash as well as editing it.
    ASSERT_TRUE(test::RunCommand(cmd, &out));
    // With -r openssl prints the digest at the start of the line, so its first 16 characters can
    // be compared directly.
    EXPECT_EQ(hash, out.substr(0, 16));
    // A missing folder and an empty one both give an empty string and no error. RefreshAssetHash
    // puts the file version in its place.
    EXPECT_EQ(ComputeAssetHash(dir.Path() + "/fehlt"), "");
    test::TTempDir empty;
    EXPECT_EQ(ComputeAssetHash(empty.Path()), "");
}

TEST(ErrorCatalogue, PhrasesGiveLevelAndStatus) {
    struct {
        std::string Message;
        int Level;
        int Status;
    } cases[] = {
        {"Datei nicht gefunden: /x", 6, 404},
        {"Ungültiger Aufruf: Falsche Request Methode", 6, 400},
        {"etwas ungültiger aufruf klein", 6, 400},
        {"Zu viele fehlerhafte Login-Versuche", 6, 403},
        {"Benutzername oder Kennwort falsch", 6, 403},
        {"Authentifizierung fehlgeschlagen", 6, 401},
        {"Benutzer x hat Keine Berechtigung", 6, 403},
        {"Ungültige Request-Methode", 3, 405},
        {"Keine Berechtigung und Datei nicht gefunden", 6, 404},
        {"Irgendein Fehler", 3, 500},
        {"Ungültiger Dateityp", 3, 500},
    };
    // The phrase may stand anywhere in the message and in any case. If two occur, one takes
    // precedence: "Keine Berechtigung und Datei nicht gefunden" gives 404, not 403. A message
    // without a known phrase gets level 3 and status 500; "Ungültiger Dateityp" is one of these
    // despite its similar beginning.
    for (auto& c : cases) {
        // Fresh zeros in each round, so a value left from the case before cannot pass as a result.
        int level = 0, status = 0;
        ClassifyError(std::runtime_error(c.Message), level, status);
        EXPECT_EQ(level, c.Level) << c.Message;
        EXPECT_EQ(status, c.Status) << c.Message;
    }
    int level = 0, status = 0;
    // Expects the level and status the exception was built with.
    ClassifyError(TVYXError("Custom Endpoint nicht gefunden", 6, 404), level, status);
    EXPECT_EQ(level, 6);
    EXPECT_EQ(status, 404);
}

TEST(ErrorPage, UserFacingMessagesAreShownEscaped) {
    test::TTestProgramFolder folder;
    // The page is a template in the program folder; the end of this test removes it again.
    folder.Write("html/error.htm", test::FixtureErrorPage());
    // The third argument marks the message as meant for the user. Only then does it appear on the
    // page, and its markup is escaped.
    std::string page = BuildErrorPage(403, "Keine Berechtigung: <b>x</b>", true);
    EXPECT_NE(page.find("<title>403 - Keine Berechtigung</title>"), std::string::npos);
    EXPECT_NE(page.find("Keine Berechtigung: &lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    // the text alone decides nothing: without the refusal's type the page keeps its fixed text
    page = BuildErrorPage(403, "Keine Berechtigung: <b>x</b>");
    EXPECT_EQ(page.find("&lt;b&gt;"), std::string::npos);
    EXPECT_NE(page.find("nicht die erforderlichen Berechtigungen"), std::string::npos);
    page = BuildErrorPage(500, "geheimer interner Text");
    EXPECT_EQ(page.find("geheimer"), std::string::npos);
    EXPECT_NE(page.find("Es ist ein interner Serverfehler aufgetreten."), std::string::npos);
    // A status without a text of its own gets the general title.
    page = BuildErrorPage(418, "x");
    EXPECT_NE(page.find("<title>Fehler</title>"), std::string::npos);
    DeleteFileIfExists(folder.File("html/error.htm"));
    // Without the template the result is empty, and no exception is thrown.
    EXPECT_EQ(BuildErrorPage(404, "x"), "");
}

TEST(ErrorPage, RefusalsShowTheirTextOutsideDeveloperMode) {
    test::TTestProgramFolder folder;
    folder.Write("html/error.htm", test::FixtureErrorPage());
    // One request and one response serve all calls below. Each Handle must therefore replace
    // status and text completely; a remainder of the previous answer would show up in the checks.
    TRequestInfo request;
    request.Command = "POST";
    request.URI = "/action/x";
    TResponseInfo response;
    // A refusal without a status gets 400. The exception's type decides that the text is shown:
    // the same words in a runtime_error further down stay hidden.
    TErrorHandler::Handle(TRefusal("Eintrag darf nicht leer sein"), &request, &response);
    EXPECT_EQ(response.ResponseNo, 400);
    EXPECT_NE(response.ContentText.find("Eintrag darf nicht leer sein"), std::string::npos)
        << response.ContentText;
    TErrorHandler::Handle(TRefusal("Koordinaten <nicht> korrekt", 409), &request, &response);
    EXPECT_EQ(response.ResponseNo, 409);
    EXPECT_NE(response.ContentText.find("Koordinaten &lt;nicht&gt; korrekt"), std::string::npos);
    // an internal error keeps the fixed text
    TErrorHandler::Handle(std::runtime_error("Eintrag darf nicht leer sein"), &request, &response);
    EXPECT_EQ(response.ResponseNo, 500);
    EXPECT_EQ(response.ContentText.find("Eintrag darf"), std::string::npos);
    // an internal error keeps the fixed text whatever its words, and keeps the status of its category
    TErrorHandler::Handle(std::runtime_error("Keine Berechtigung: interner Zustand"), &request, &response);
    EXPECT_EQ(response.ResponseNo, 403);
    EXPECT_EQ(response.ContentText.find("interner Zustand"), std::string::npos);
    TErrorHandler::Handle(std::runtime_error("UHS nord: interner Zustand"), &request, &response);
    EXPECT_EQ(response.ResponseNo, 500);
    EXPECT_EQ(response.ContentText.find("interner Zustand"), std::string::npos);
    // the one refusal helper: its status, else its category's
    try {
        // Refuse throws. Catching by reference to std::exception keeps the real type, by which
        // Handle recognises a refusal; catching by value would cut it off. The status comes from
        // the phrase "Keine Berechtigung". If nothing were thrown, the 500 left from the call
        // before would fail the check.
        Refuse("Keine Berechtigung: Einsatz bereits geschlossen");
    } catch (const std::exception& e) {
        TErrorHandler::Handle(e, &request, &response);
    }
    EXPECT_EQ(response.ResponseNo, 403);
    EXPECT_NE(response.ContentText.find("Einsatz bereits geschlossen"), std::string::npos);
    try {
        // The text is shown even with status 500, because a refusal depends on its type and not on
        // its status.
        Refuse("LayerID ist leer!", 500, 3);
    } catch (const std::exception& e) {
        TErrorHandler::Handle(e, &request, &response);
    }
    EXPECT_EQ(response.ResponseNo, 500);
    EXPECT_NE(response.ContentText.find("LayerID ist leer!"), std::string::npos);
}

TEST(RequestLog, SecretParametersAreMasked) {
    EXPECT_EQ(MaskURI("/action/anmelden?benutzer=a&passwort=geheim&x=1"),
              "/action/anmelden?benutzer=a&passwort=***&x=1");
    // "state" is masked but "session_state" is not, so this name has to match as a whole.
    EXPECT_EQ(MaskURI("/oidc/callback?code=abc&state=xyz&session_state=s"),
              "/oidc/callback?code=***&state=***&session_state=s");
    // Some names are recognised as part of a longer one, such as "Kennwort_neu" or "clientSecret",
    // while "codex" is not taken for "code".
    EXPECT_EQ(MaskURI("/x?Kennwort_neu=1&access_token=t&clientSecret=s&totp=1&jwt=j&codex=c"),
              "/x?Kennwort_neu=***&access_token=***&clientSecret=***&totp=***&jwt=***&codex=c");
    EXPECT_EQ(MaskURI("/ohne"), "/ohne");
    TNameValueList p;
    p.Add("benutzer", "a");
    p.Add("PASSWORT", "geheim");
    EXPECT_EQ(MaskParamList(p), "benutzer=a&PASSWORT=***");
    // a list split at ";" is masked like one split at "&"
    EXPECT_EQ(MaskURI("/action/anmelden?benutzer=a;passwort=b;x=1"),
              "/action/anmelden?benutzer=a;passwort=***;x=1");
    EXPECT_EQ(MaskSecretParams("benutzer=a;passwort=b&totp=1"), "benutzer=a;passwort=***&totp=***");
    TNameValueList q;
    // The value itself contains something that looks like another parameter. Masking works on the
    // joined text, so the part behind the ";" is hidden too.
    q.Add("benutzer", "a;passwort=b");
    EXPECT_EQ(MaskParamList(q), "benutzer=a;passwort=***");
    EXPECT_EQ(URIWithoutQuery("/action/anmelden?benutzer=a&passwort=b"), "/action/anmelden");
    // Cut at the first "?" or "#", so a "?" inside the fragment does not matter.
    EXPECT_EQ(URIWithoutQuery("/html/start#x?y"), "/html/start");
    EXPECT_EQ(URIWithoutQuery("/ohne"), "/ohne");
    struct {
        const char* Query;
        bool Secret;
    } queries[] = {{"passwort=x", true},     {"a=1&PASSWORT=", true}, {"a=1;jwt=x", true},
                   {"%70asswort=x", true},   {"Jwt", true},           {"+passwort+=x", true},
                   {"passwortneu=x", false}, {"x=passwort", false},   {"", false},
                   {"newpassword=x", false}};
    // Stricter than the masking above: the whole name must match, so "passwortneu" is not secret
    // here. The name is decoded first, "%70asswort" giving "passwort", and blanks written as "+"
    // are cut off. A name without "=" or with an empty value still counts, whereas a secret word
    // as a value does not.
    for (auto& c : queries) EXPECT_EQ(QueryCarriesSecret(c.Query), c.Secret) << c.Query;
}

TEST(RequestTarget, PathQueryAndForm) {
    TRequestInfo r;
    // "+" means a blank only in the query: the path keeps "b+c" while "1+2" becomes "1 2".
    // QueryString stays undecoded.
    SetRequestTarget(r, "/html/a%20b+c?x=1+2&y=%C3%A4&z&=leer");
    EXPECT_EQ(r.Document, "/html/a b+c");
    EXPECT_EQ(r.QueryString, "x=1+2&y=%C3%A4&z&=leer");
    EXPECT_EQ(r.Params.Value("x"), "1 2");
    EXPECT_EQ(r.Params.Value("y"), "ä");
    EXPECT_TRUE(r.Params.Has("z"));
    r.Headers.Add("Cookie", "a=1; vyxweb-Session=\"abc\"");
    r.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
    r.Body = "f=eins&g=zwei+drei";
    // Reads the cookies and adds the fields of a form body to the parameters from the query.
    CompleteRequest(r);
    EXPECT_EQ(r.Cookie("vyxweb-Session"), "abc");
    EXPECT_EQ(r.Params.Value("g"), "zwei drei");

    // Items split at ";", blanks cut at both ends of the item, the name and the value; items without
    // "=" left out, a quoted value unquoted once, every Cookie header read.
    TRequestInfo c;
    // Traced: " a = 1 " gives a and 1; the empty item and "ohne" are dropped; b loses one pair of
    // quotes and keeps the inner pair; a tab before "=" leaves an empty name, which is kept;
    // "c=2=3" is split at its first "=".
    c.Headers.Add("Cookie", " a = 1 ;;  ohne ; b=\"\"x\"\" ;\t=leer; c=2=3 ");
    // A second header in lower case. A single quote is not a pair, so it stays in the value.
    c.Headers.Add("cookie", "d=\"");
    ParseRequestCookies(c);
    // A vector, so the comparison also covers the order of the cookies.
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& item : c.Cookies) got.emplace_back(item.Name, item.Value);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "1"}, {"b", "\"x\""}, {"", "leer"}, {"c", "2=3"}, {"d", "\""}}));
}

TEST(Uploads, SafeFileNames) {
    struct {
        const char* Name;
        const char* Result; // null: refused
    } cases[] = {
        {"x.txt", "x.txt"},
        {"C:/temp/x.txt", "x.txt"},
        {"a\\b\\c.pdf", "c.pdf"},
        {"dir/", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"a/..", nullptr},
        {"name.", nullptr},
        {"name ", nullptr},
        {"a:b", nullptr},
        {"a*b", nullptr},
        {"a?b", nullptr},
        {"a\"b", nullptr},
        {"a<b>", nullptr},
        {"a|b", nullptr},
        {"a\tb", nullptr},
        {"Ä ö.png", "Ä ö.png"},
    };
    // The name is what follows the last "/" or "\", so the colon in "C:/temp/x.txt" does no harm
    // while "a:b" is refused. Nothing is repaired: a trailing dot or blank, a control character or
    // an empty rest such as in "dir/" leads to a refusal.
    for (auto& c : cases) {
        if (c.Result) {
            EXPECT_EQ(SafeFileName(c.Name), c.Result);
        } else {
            try {
                SafeFileName(c.Name);
                // Reached only when no exception came, so that a name accepted by mistake fails
                // the test.
                ADD_FAILURE() << "angenommen: " << c.Name;
            } catch (const std::exception& e) {
                // The message quotes the name as it was passed in, for "a/.." the whole of it and
                // not just "..".
                EXPECT_EQ(std::string(e.what()), std::string("Ungültiger Dateiname: ") + c.Name);
            }
        }
    }
    // The length has to be given, because a string made from the literal alone would end at the
    // zero byte and be the valid name "a".
    EXPECT_THROW(SafeFileName(std::string("a\0b", 3)), std::runtime_error);
}

TEST(Uploads, ExtensionsAndTemporaryNames) {
    struct {
        const char* Name;
        const char* Folder;
        // The extension quoted in the message; an empty string stands for a name without one.
        const char* Error; // null: allowed
    } cases[] = {
        {"a.PDF", "anhang", nullptr},
        {"a.csv", "anhang", nullptr},
        {"a.gif", "fotos", ".gif"},
        {"a.jfif", "fotos", nullptr},
        {"a.json", "einsatzimport", nullptr},
        {"a.pdf", "Anhang", ".pdf"},
        {"ohne", "anhang", ""},
        {"a.tar.XML", "einsatzimport", nullptr},
    };
    // Each folder has its own list: .gif is refused for "fotos", .jfif is not. The case of the
    // extension does not matter, but that of the folder does, as "Anhang" refuses the .pdf that
    // "anhang" takes. Of "a.tar.XML" only the last extension counts.
    for (auto& c : cases) {
        if (!c.Error) {
            EXPECT_NO_THROW(CheckUploadExtension(c.Name, c.Folder)) << c.Name;
        } else {
            try {
                CheckUploadExtension(c.Name, c.Folder);
                ADD_FAILURE() << c.Name;
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Ungültige Dateiendung: ") + c.Error);
            }
        }
    }
    // Both uploads have the same bare name and must still get different files.
    std::string a = TempUploadFileName("C:/x/Bild.JPG"), b = TempUploadFileName("Bild.JPG");
    EXPECT_NE(a, b);
    EXPECT_EQ(ExtractFileName(a).substr(0, 14), "vyxweb-upload-");
    // The prefix of 14 characters, a varying part of 32, and ".JPG" with its 4, whose case is
    // kept.
    EXPECT_EQ(ExtractFileName(a).size(), 14u + 32u + 4u);
    EXPECT_EQ(ExtractFileExt(a), ".JPG");
    EXPECT_EQ(ExtractFileDir(a), TempDirectory());
    // made at once, empty, for this process's user alone
    struct stat st;
    // lstat does not follow links, so a symbolic link in place of the file would fail the check
    // for a regular file.
    ASSERT_EQ(::lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits besides the permissions, so none
    // of these may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    EXPECT_THROW(TempUploadFileName("dir/"), std::runtime_error);
}

TEST(Download, ContentDispositionKeepsOnlyTheBareName) {
    // The name is given twice: in quotes for simple clients, and percent-encoded as UTF-8, where
    // the blank becomes %20.
    EXPECT_EQ(ContentDispositionInline("/srv/a/Bericht 1.pdf"),
              "inline; filename=\"Bericht 1.pdf\"; filename*=UTF-8''Bericht%201.pdf");
    // Everything up to the last "/" or "\" is cut, leaving x"y, a line break and the rest. The
    // quoted form drops the quote and the line break, which would otherwise end the value or begin
    // a new header line. The encoded form keeps them as %22 and %0D%0A.
    EXPECT_EQ(ContentDispositionInline("/srv/a\\b\\x\"y\r\nSet-Cookie: z.txt"),
              "inline; filename=\"xySet-Cookie: z.txt\"; filename*=UTF-8''x%22y%0D%0ASet-Cookie%3A%20z.txt");
    // a name in UTF-8 keeps its letters in the encoded form
    EXPECT_EQ(ContentDispositionInline("/srv/Übersicht;1.pdf"),
              "inline; filename=\"Übersicht;1.pdf\"; filename*=UTF-8''%C3%9Cbersicht%3B1.pdf");
}
