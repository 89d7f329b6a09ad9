/*
 * Takes a parsed HTTP request to the handler that answers it and finishes the answer's headers,
 * whatever the outcome. HandleHTTPRequest splits by method; for GET, POST and HEAD the session is
 * looked up from its cookie, RouteRequest checks access and runs the first matching row, and
 * exceptions become error answers. Security headers are added after that and connection headers
 * stripped last, so refusals and errors get the same treatment. Handlers refuse by throwing, and
 * the session pointer they get may be null. Registered rows come before the small core table kept
 * here.
 */
#include "core/http/router.h"

#include "core/access.h"

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/filemanagement.h"
#include "core/http/errorhandler.h"
#include "core/http/httprequest.h"
#include "core/http/httpserver.h"
#include "core/http/publicfiles.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/origin.h"
#include "core/requestfiles.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// Null while no service object exists; callers then use their own default, such as checking the
// session's address.
const TIniOptions* Options() {
    return vyxwebservice ? &vyxwebservice->IniOptions : nullptr;
}

bool HasControlChar(const std::string& s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

void LogRequest(const TRequestInfo& request) {
    const TIniOptions* o = Options();
    if (!o || !o->Logging.Requests) return;
    TryWriteLog(request.Command + " HTTP-Request: " + request.Document + " von " + request.RemoteIP +
                    " User-Agent: " + request.UserAgent(),
                7);
}

// The page a plain form (sent by the browser, not by a script) came from, when it is a page of this
// server: its path and query from the Referer of the same host, else false.
bool PlainFormOrigin(const TRequestInfo& request, std::string& target) {
    // Scripts are told apart by X-Requested-With and by content type; they get the usual error
    // answer instead of a page.
    if (!SameText(request.Command, "POST") || !StartsText("/action/", request.Document)) return false;
    if (request.Header("X-Requested-With") == "XMLHttpRequest") return false;
    const std::string type = request.ContentType();
    if (!ContainsText(type, "application/x-www-form-urlencoded") &&
        !ContainsText(type, "multipart/form-data"))
        return false;
    std::string referer = request.Header("Referer");
    size_t scheme = referer.find("://");
    if (scheme == std::string::npos) return false;
    size_t slash = referer.find('/', scheme + 3);
    std::string host =
        referer.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
    if (host.empty() || !SameText(host, request.Header("Host"))) return false;
    target = slash == std::string::npos ? std::string("/") : referer.substr(slash);
    size_t hash = target.find('#');
    if (hash != std::string::npos) target.erase(hash);
    std::string path = target.substr(0, target.find('?'));
    return path == "/" || StartsText("/html/", path);
}

// A refusal of a plain form answers with the page of the form and the refusal's text beside the form
// (after the form whose action is the refused one, else at the top of the content), focused on load.
bool AnswerRefusalWithPage(const TRefusal& refusal, TRequestInfo& request, TResponseInfo& response,
                           TSession* session) {
    // False means response is untouched and the caller reports the refusal in the usual way. It is
    // written only once the page has been rendered and a place for the text found.
    std::string target;
    if (!session || GetLoginState(session) <= 0 || !PlainFormOrigin(request, target)) return false;
    try {
        // A new GET with the user's headers and cookies: HandleHtmlPage takes no other method, and
        // the form's body is left behind so that its fields do not reach the page.
        TRequestInfo page;
        page.Command = "GET";
        page.Headers = request.Headers;
        page.Cookies = request.Cookies;
        page.RemoteIP = request.RemoteIP;
        page.Secure = request.Secure;
        SetRequestTarget(page, target);
        TResponseInfo answer;
        HandleHtmlPage(page, answer, session);
        // A redirect, for instance to a second-factor page, has no place for the message.
        if (answer.ResponseNo != 200 || answer.ContentText.empty()) return false;
        std::string& text = answer.ContentText;
        const std::string feld =
            "<p id=\"formular-meldung\" class=\"meldung fehler formular-meldung\" role=\"alert\" "
            "tabindex=\"-1\" autofocus>" +
            HTMLEscape(refusal.what()) + "</p>";
        size_t at = std::string::npos;
        // The action may stand in either kind of quotes. Only the first matching form counts, and
        // 7 is the length of "</form>". If its end is missing, at stays npos and the top of <main>
        // is used.
        for (const std::string& quote : {std::string("\""), std::string("'")}) {
            size_t a = PosText("action=" + quote + request.Document + quote, text);
            if (a == std::string::npos) continue;
            size_t end = PosText("</form>", text, a);
            if (end != std::string::npos) at = end + 7;
            break;
        }
        if (at == std::string::npos) {
            size_t main = PosText("<main", text);
            if (main != std::string::npos) main = text.find('>', main);
            if (main == std::string::npos) return false;
            at = main + 1;
        }
        text.insert(at, feld);
        TryWriteLog(std::string(refusal.what()) + " | Fehler bei HTTP Request: " + request.Command + " " +
                        URIWithoutQuery(request.URI),
                    refusal.LogLevel());
        int level = 6, status = 400;
        ClassifyError(refusal, level, status);
        response.ResponseNo = status;
        response.ContentType = "text/html";
        response.CharSet = "utf-8";
        response.Location.clear();
        response.ContentText = std::move(text);
        response.CacheControl = "no-store";
        return true;
    } catch (const std::exception&) {
        // Failing to build the page must not hide the refusal, which the caller still reports.
        return false;
    }
}
const char* const kSessionUnknownText =
    "Ihre Sitzung ist abgelaufen oder der Server wurde neu gestartet. Bitte melden Sie sich erneut an.";

// The note in the login page's message line (or at the top of its content).
void InsertPageNote(std::string& page, const std::string& note) {
    const std::string filled =
        "<p id=\"meldung\" class=\"meldung hinweis\" role=\"alert\">" + HTMLEscape(note) + "</p>";
    // The whole paragraph is replaced, including the 4 characters of "</p>", so the id does not
    // appear twice. A page with neither this line nor <main> is left as it is.
    size_t at = PosText("<p id=\"meldung\"", page);
    if (at != std::string::npos) {
        size_t end = PosText("</p>", page, at);
        if (end != std::string::npos) {
            page.replace(at, end + 4 - at, filled);
            return;
        }
    }
    size_t main = PosText("<main", page);
    if (main != std::string::npos) main = page.find('>', main);
    if (main != std::string::npos) page.insert(main + 1, filled);
}

// A session cookie the server does not know (the session expired, or the server started again since):
// a page leads to the login page, which says so and drops the cookie; a script's or a form's request
// is refused with the same text. False for other paths and for the login itself.
bool AnswerUnknownSession(TRequestInfo& request, TResponseInfo& response) {
    // True means response is filled, false that routing goes on without a session;
    // WebSocketHTTPServerCommandGet turns the throw at the end into an error answer. The login
    // actions are let through so that a stale cookie does not block logging in again.
    const std::string path = LowerCase(request.Document);
    const bool page = path == "/" || StartsStr("/html", path);
    const bool action =
        StartsStr("/action/", path) && path != "/action/anmelden" && path != "/action/anmelden/pruefen";
    if (!page && !action) return false;
    if (page && SameText(request.Command, "GET") && request.Header("X-Requested-With") != "XMLHttpRequest") {
        // The cookie is not dropped yet: the request for "/" must still bring it, or the note
        // would not be shown.
        if (path != "/") {
            response.Redirect("/");
            return true;
        }
        RouteRequest(request, response, nullptr);
        if (response.ResponseNo == 200) InsertPageNote(response.ContentText, kSessionUnknownText);
        TCookie c;
        c.Name = "vyxweb-Session";
        c.MaxAge = 0;
        const TIniOptions* o = Options();
        c.Secure = o && (o->HTTPServer.SSL || o->HTTPServer.SSLProxy);
        response.Cookies.push_back(std::move(c));
        response.CacheControl = "no-store";
        return true;
    }
    throw TRefusal(kSessionUnknownText, 403);
}
} // namespace

bool RequestHasSession(const TRequestInfo& request) {
    const std::string id = request.Cookie("vyxweb-Session");
    if (id.empty()) return false;
    const TIniOptions* o = Options();
    // Without options the address is checked. WebSocketHTTPServerCommandGet makes the same choice;
    // the two must agree, or a session found here could be unknown there.
    const bool checkIP = o ? o->Session.CheckIP : true;
    return LookupSession(id, checkIP ? request.RemoteIP : std::string("0.0.0.0")) != nullptr;
}

// True only where the answer is known not to wait for the database; in doubt it is false. A
// registered "public" or "html" row replaces the core's and its cost is unknown, so FindRoute must
// find none. With a session cookie /public/a.js?v=12 qualifies but ?v=12&id=3 does not, since a
// further parameter could make the access checks read the database.
bool CanAnswerOnNetworkThread(const TRequestInfo& request) {
    if (!SameText(request.Command, "GET") && !SameText(request.Command, "HEAD")) return false;
    if (QueryCarriesSecret(request.QueryString) || IsWebSocketUpgrade(request)) return false;
    // Public files: with a session too, as long as the access checks of the session need no database
    // (they read it only for an incident or a patient named in the query; a public file's query is
    // its version).
    if (StartsText("/public/", request.Document))
        return !FindRoute("public") &&
               (!request.Cookies.Has("vyxweb-Session") || request.QueryString.empty() ||
                (StartsStr("v=", request.QueryString) && request.QueryString.find('&') == std::string::npos));
    // The login page: without a session its file is found without the database (kept for a second),
    // and a page without request markup is its template as read.
    if (request.Document == "/" && SameText(request.Command, "GET") && request.QueryString.empty() &&
        request.Body.empty() && !request.Cookies.Has("vyxweb-Session") && !FindRoute("html")) {
        std::string file;
        if (!KeptPageFile(request, file)) {
            // request is const, so a new one with just method and path is resolved; a path found
            // by KeptPageFile spares this step.
            TRequestInfo probe;
            probe.Command = request.Command;
            probe.Document = request.Document;
            file = ResolveDocumentPath(probe, nullptr);
        }
        return !file.empty() && PageRendersWithoutBlocking(file);
    }
    // A tile: the session list is in memory, and without parameters the access checks read no
    // database; the route's own test says whether its answer needs none either.
    if (StartsText("/tiles", request.Document) && request.QueryString.empty() && request.Body.empty()) {
        const TIniOptions* o = Options();
        // An OIDC callback path is ruled out first, even if it begins like a tile's.
        if (o && o->OIDC.Aktiv && access::IsOidcCallbackPath(request.Document)) return false;
        return AnswersWithoutBlocking("tiles", request);
    }
    return false;
}

// POST and HEAD share GET's way, and a handler that does not take them refuses by itself. Other
// methods do not reach a route.
void HandleHTTPRequest(TRequestInfo& request, TResponseInfo& response) {
    WebSocketHTTPServerBeforeCommand(request, response);
    if (SameText(request.Command, "GET") || SameText(request.Command, "POST") ||
        SameText(request.Command, "HEAD"))
        WebSocketHTTPServerCommandGet(request, response);
    else
        WebSocketHTTPServerCommandOther(request, response);
}

// Answers 503 without routing or session lookup, yet with the same closing steps as a normal
// answer.
void AnswerBusy(TRequestInfo& request, TResponseInfo& response) {
    WebSocketHTTPServerBeforeCommand(request, response);
    TErrorHandler::Handle(TRefusal(HTTPServerBusyText, 503, 4), &request, &response);
    AddSecurityHeaders(request, response, nullptr);
    StripHTTP2Headers(request.HTTPMajor, response);
}

void WebSocketHTTPServerBeforeCommand(TRequestInfo& request, TResponseInfo& response) {
    response.CustomHeaders.Remove("Server");
}

void WebSocketHTTPServerCommandGet(TRequestInfo& request, TResponseInfo& response) {
    // Declared outside the try, since the catch blocks and the closing header steps use it too.
    TSessionPtr session;
    // A thread can serve many requests; a mark left by an earlier one must not affect this one.
    ClearDatabaseUnreachableOnThisThread();
    try {
        LogRequest(request);
        if (HasControlChar(request.Document)) {
            response.ResponseNo = 400;
            response.NoBody = true;
        } else if (QueryCarriesSecret(request.QueryString)) {
            // a password or token in the address reaches browser histories and proxy logs
            throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
        } else {
            std::string id = request.Cookie("vyxweb-Session");
            if (!id.empty()) {
                const TIniOptions* o = Options();
                bool checkIP = o ? o->Session.CheckIP : true;
                session = LookupSession(id, checkIP ? request.RemoteIP : std::string("0.0.0.0"));
            }
            if (IsWebSocketUpgrade(request))
                throw std::runtime_error(
                    "Ungültiger Aufruf: WebSocket-Verbindungen werden hier nicht angenommen");
            // Without a cookie, or with a known session, the request is routed. With an unknown
            // cookie AnswerUnknownSession goes first, and when it declines, as for /public or the
            // login, routing goes on with a null session.
            if (id.empty() || session || !AnswerUnknownSession(request, response))
                RouteRequest(request, response, session.get());
        }
    } catch (const TRefusal& e) {
        // Tried before the error handler because a plain form has no script to show an error; this
        // catch must stay ahead of the general one.
        if (!AnswerRefusalWithPage(e, request, response, session.get()))
            TErrorHandler::Handle(e, &request, &response, session.get());
    } catch (const std::exception& e) {
        TErrorHandler::Handle(e, &request, &response, session.get());
    } catch (...) {
        // Takes what is not a std::exception, so the two closing steps below still run.
        TErrorHandler::HandleUnknown(&request, &response);
    }
    // These two run after handlers and error handling, when the content type is final. Stripping
    // comes last, as a handler may have set such headers.
    AddSecurityHeaders(request, response, session.get());
    StripHTTP2Headers(request.HTTPMajor, response);
}

void WebSocketHTTPServerCommandOther(TRequestInfo& request, TResponseInfo& response) {
    try {
        LogRequest(request);
        HandleOptions(request.Command, response);
    } catch (const std::exception& e) {
        TErrorHandler::Handle(e, &request, &response);
    }
    AddSecurityHeaders(request, response, nullptr);
    StripHTTP2Headers(request.HTTPMajor, response);
}

void HandleOptions(const std::string& method, TResponseInfo& response) {
    // Set for both outcomes: a 405 must name the methods that are allowed.
    response.SetCustomHeader("Allow", "GET, HEAD, POST, OPTIONS");
    if (SameText(method, "OPTIONS")) {
        response.ResponseNo = 204;
        response.NoBody = true;
        return;
    }
    response.ResponseNo = 405;
    response.ContentType = "text/plain; charset=utf-8";
    response.ContentText = "Diese Methode wird nicht unterstützt. Erlaubt sind: GET, HEAD, POST, OPTIONS.";
}

// 31536000 seconds are 365 days, during which the browser refuses plain HTTP to this host; the
// header is therefore left out when neither TLS option is set.
void AddHSTSHeader(TRequestInfo& request, TResponseInfo& response) {
    const TIniOptions* o = Options();
    // Behind the TLS proxy the browser speaks TLS too.
    if (o && (o->HTTPServer.SSL || o->HTTPServer.SSLProxy))
        response.SetCustomHeader("Strict-Transport-Security", "max-age=31536000");
}

// There is no script-src or style-src, so default-src covers both: inline scripts and styles in
// pages do not run. Addresses with data: and blob: work for images only.
const char* const kPageContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'self'";

namespace {
// "application/problem+json; charset=utf-8" is cut at the semicolon and matches by its ending.
bool IsJSONType(const std::string& type) {
    std::string t = LowerCase(Trim(type.substr(0, type.find(';'))));
    return t == "application/json" || (StartsStr("application/", t) && EndsStr("+json", t));
}

// An answer without content type whose body is a JSON object or array is JSON.
bool IsUntypedJSON(const TResponseInfo& response) {
    // The text counts only when no other source provides the body. Testing the first character
    // spares ordinary text the full parse, and a bare number or string is not taken for JSON.
    if (!response.ContentType.empty() || !response.ContentFile.empty() || response.OpenedFile ||
        response.Stream || response.ContentShared)
        return false;
    const std::string& t = response.ContentText;
    size_t first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (t[first] != '{' && t[first] != '[')) return false;
    return nlohmann::json::accept(t);
}

bool IsHTMLAnswer(const TResponseInfo& response) {
    // A browser may guess HTML from a body without a type, so such an answer gets the page policy
    // as well.
    if (response.ContentType.empty())
        return !response.NoBody && (!response.ContentText.empty() || response.ContentShared ||
                                    !response.ContentFile.empty() || response.OpenedFile || response.Stream);
    return StartsText("text/html", Trim(response.ContentType));
}
} // namespace

// The untyped JSON step has to come first, because the type it sets leads into the JSON step after
// it. Referrer-Policy and Content-Security-Policy yield to a handler's own value, while
// Cache-Control is overwritten for a session's answers.
void AddSecurityHeaders(const TRequestInfo& request, TResponseInfo& response, const TSession* session) {
    const std::string& path = request.Document; // its prefixes compared without regard to case
    if (IsUntypedJSON(response)) response.ContentType = "application/json";
    if (IsJSONType(response.ContentType)) {
        if (!ContainsText(response.ContentType, "charset=")) response.CharSet = "utf-8";
        // machine peers of the API get their bytes as the handler made them
        if (!StartsText("/api", path) && response.ContentFile.empty() && !response.OpenedFile &&
            !response.Stream) {
            // Shared content is const and may be in use by other answers, so the escaped text is a
            // new string. The shared pointer is then dropped, or it would still stand beside the
            // escaped text as a second body.
            response.ContentText =
                HTMLSafeJSON(response.ContentShared ? *response.ContentShared : response.ContentText);
            response.ContentShared.reset();
        }
    }
    if (!response.CustomHeaders.Has("Referrer-Policy"))
        response.SetCustomHeader("Referrer-Policy", "same-origin");
    // what a logged-in session was shown stays out of the browser's cache (shared staff computers);
    // static files, map tiles and tactical symbols hold no incident data
    if (session && !StartsText("/public", path) && !StartsText("/tiles", path) &&
        !StartsText("/vyxtz_", path) && GetLoginState(session) >= 0)
        response.CacheControl = "no-store";
    if (IsHTMLAnswer(response) && !response.CustomHeaders.Has("Content-Security-Policy"))
        response.SetCustomHeader("Content-Security-Policy", kPageContentSecurityPolicy);
    // an SVG opened on its own runs no script of its text
    if (StartsText("image/svg+xml", Trim(response.ContentType)) &&
        !response.CustomHeaders.Has("Content-Security-Policy"))
        response.SetCustomHeader("Content-Security-Policy", "sandbox");
}

void StripHTTP2Headers(int httpMajorVersion, TResponseInfo& response) {
    // HTTP/2 forbids these connection-specific headers, and a client may treat an answer with them
    // as malformed.
    if (httpMajorVersion < 2) return;
    for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade"})
        response.CustomHeaders.Remove(name);
}

namespace {
// The core's own rows, for the names no room registered.
const TRouteRow* CoreRow(const std::string& name) {
    // Static, so the returned pointer stays valid after the call.
    static const TRouteRow rows[] = {
        {"html", PathStarts("/html"), HandleHtmlPage},
        {"public", PathStarts("/public"),
         [](TRequestInfo& request, TResponseInfo& response, TSession*) {
             HandlePublicFile(request, response);
         },
         false},
        {"favicon", PathStarts("/favicon.ico"),
         [](TRequestInfo&, TResponseInfo& response, TSession*) {
             response.Redirect("/public/img/favicon/favicon.ico");
         }},
        {"file", PathStarts("/file"), HandleFileDownload},
    };
    for (const TRouteRow& row : rows)
        if (row.Name == name) return &row;
    return nullptr;
}
} // namespace

const TRouteRow* RouteRowFor(const std::string& name) {
    if (const TRouteRow* row = FindRoute(name)) return row;
    return CoreRow(name);
}

void RouteRequest(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    AddHSTSHeader(request, response);
    // Runs before a route is chosen, so a refusal thrown here reaches no handler. Sessions at user
    // level "default" skip it.
    if (session && !SameText(session->Value(sessionkey::Userlevel), "default"))
        access::CheckRequestAccess(*session, request);
    const TIniOptions* o = Options();
    // Rows can match on the lower-case path, while handlers still see Document with its case as
    // sent.
    const std::string path = LowerCase(request.Document);
    const TRouteRequest route{request, path, session, o};
    // What a browser's session may change is changed only from this server's own pages.
    const bool changes = !SameText(request.Command, "GET") && !SameText(request.Command, "HEAD") &&
                         !SameText(request.Command, "OPTIONS");
    // The first match wins, so RouteOrder decides between prefixes that overlap. A place with no
    // registered row falls back to the core row of that name, and a name known to neither is
    // skipped.
    const std::vector<std::string>& order = RouteOrder();
    for (size_t place = 0; place < order.size(); ++place) {
        const TRouteRow* row = FindRouteAt(place);
        if (!row) row = CoreRow(order[place]);
        if (!row || !row->Match(route)) continue;
        // Comes before the handler, so nothing has changed yet when a foreign page's request is
        // refused. Rows that neither take the session nor ask for this check are exempt.
        if (changes && (row->WithSession || row->OwnOriginOnly)) CheckOwnOrigin(request);
        row->Handler(request, response, row->WithSession ? session : nullptr);
        return;
    }
    // The row is never null, as the core table has one for html. A path no row claims is thus
    // treated as a page.
    RouteRowFor("html")->Handler(request, response, session);
}

namespace {
// The page a path names, as the second-factor rules compare it: "." and ".." resolved, doubled "/"
// removed and ".html" dropped, the way the file is found.
std::string PageName(const std::string& path) {
    // "/html/a/../2fa.html" becomes "/html/2fa", so other spellings of a page meet the same rules.
    std::string p = NormalizePath(SlashPath(path));
    if (EndsText(".html", p)) p.resize(p.size() - 5);
    return p;
}
} // namespace

// The login state decides first: -1 gets only "/", 0 only /html/2fa, and above 0 the setup rules
// for the second factor apply. These finish before the file is looked up, since they may redirect
// or put a value in the session that the page shows.
void HandleHtmlPage(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "GET"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    const std::string& path = request.Document;
    if (SameText(path, "/html/#manual"))
        throw std::runtime_error("Ungültiger Aufruf: Zugriff auf /html/#manual nicht erlaubt");
    response.SetCustomHeader("X-Frame-Options", path == "/" ? "deny" : "SAMEORIGIN");
    int state = GetLoginState(session);
    if (state == -1) {
        if (path != "/") {
            // A script would follow a redirect unseen and take the login page for its data, so it
            // gets a refusal.
            if (request.Header("X-Requested-With") == "XMLHttpRequest")
                Refuse("Keine Berechtigung: Session abgelaufen");
            response.Redirect("/");
            return;
        }
    } else if (state == 0) {
        if (!SameText(PageName(path), "/html/2fa")) {
            response.Redirect("/html/2fa");
            return;
        }
    }
    const std::string page = PageName(path);
    bool showsSecret = false;
    if (state > 0 && session) {
        // A pass for one step of the setup: 2fa_setup and 2fa_done open only while it is "true",
        // and showing either of them, or another page, sets it back to "false". A reload of
        // 2fa_setup therefore leads to 2fa_password.
        const std::string setup = session->Value("2FA Setup");
        const std::string benutzer = session->Context().Benutzer;
        if (Is2faPageBlocked(page, HasOwnPassword(session))) {
            response.Redirect("/html/2fa_password");
            return;
        }
        if (SameText(page, "/html/2fa_setup")) {
            if (setup != "true") {
                response.Redirect("/html/2fa_password");
                return;
            }
            if (access::GetMfaTyp(benutzer) > 0) {
                // The pass stays "true" here, because 2fa_done asks for it.
                response.Redirect("/html/2fa_done");
                return;
            }
            // The secret is stored protected; the setup page shows it from the session.
            std::string secret = access::GenerateTotpSecret();
            access::SetMfaToken(benutzer, secret);
            // Must be in the session before RenderRegisteredPage runs, and is taken out right
            // after it.
            session->SetValue("2fa_secret", secret);
            session->SetValue("2FA Setup", "false");
            showsSecret = true;
        } else if (SameText(page, "/html/2fa_done")) {
            if (access::GetMfaTyp(benutzer) <= 0) {
                session->SetValue("2FA Setup", "false");
                response.Redirect("/html/2fa_password");
                return;
            }
            if (setup != "true") {
                response.Redirect("/html/2fa_password");
                return;
            }
            session->SetValue("2FA Setup", "false");
        } else {
            session->SetValue("2FA Setup", "false");
        }
    }
    std::string file = CheckedPageFile(request, session);
    std::string text = RenderRegisteredPage(file, request, session);
    // the secret is shown this once
    if (showsSecret) {
        session->RemoveValue("2fa_secret");
        response.CacheControl = "no-store"; // nor kept in the browser's cache
    }
    response.ResponseNo = 200;
    response.ContentType = "text/html";
    response.CharSet = "utf-8";
    response.ContentText = std::move(text);
}

// Gives the name in two forms; for "Plan ü.pdf" the second is Plan%20%C3%BC.pdf. The quoted form
// drops quotes, backslashes and control characters, which would end or break the header value.
std::string ContentDispositionInline(const std::string& path) {
    std::string name = ExtractFileName(SlashPath(path));
    std::string clean;
    for (unsigned char c : name)
        if (c >= 32 && c != 127 && c != '"' && c != '\\' && c != '/') clean += char(c);
    // RFC 6266: the name in UTF-8, percent-encoded, for clients that read it
    static const char* const hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "inline; filename=\"" + clean + "\"; filename*=UTF-8''" + encoded;
}

void HandleFileDownload(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "GET"))
        throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
    // Exactly 1 is asked for, so a login still waiting for its second factor (0) is refused.
    if (GetLoginState(session) != 1) throw std::runtime_error("Ungültiger Aufruf: Nutzer nicht angemeldet.");
    std::string file = ResolveDocumentPath(request, nullptr);
    CheckFileExists(file);
    // The table is also the list of what may be downloaded: another extension ends in an
    // exception.
    static const std::pair<const char*, const char*> types[] = {
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".jpg", "image/jpg"},
        {".jpeg", "image/jpg"},
        {".png", "image/PNG"},
        {".pdf", "application/pdf"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".txt", "text/plain"},
        {".csv", "text/plain"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    };
    std::string ext = LowerCase(ExtractFileExt(file));
    std::string type;
    for (auto& [e, t] : types)
        if (ext == e) type = t;
    if (type.empty()) throw std::runtime_error("Ungültiger Dateityp");
    response.ContentType = type;
    response.SetCustomHeader("Content-Disposition", ContentDispositionInline(file));
    // Text in valid UTF-8 goes out as ContentText. A file that cannot be read here, or is in
    // another encoding, falls through to ContentFile.
    if (StartsStr("text", type)) {
        std::string bytes;
        if (ReadFileBytes(file, bytes) && IsValidUtf8(bytes)) {
            response.ContentText = std::move(bytes);
            return;
        }
    }
    response.ContentFile = file;
}

} // namespace vyx
