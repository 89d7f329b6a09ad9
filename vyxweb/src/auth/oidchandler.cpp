/*
 * Runs the browser side of the OpenID Connect login, from the redirect to the provider to the
 * finished session. The start handler stores a login attempt, ties it to the browser with a cookie
 * and redirects; the callback handler checks the provider's answer and resolves the local user.
 * With one permitted function the session begins at once. With several, a pending choice goes into
 * a mutex-guarded map in memory and the same cookie now carries its token, which the last two
 * handlers use to list the functions and complete the login. Routes answer only while the login is
 * enabled, and a start step empties the stored state.
 */
#include "auth/oidchandler.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/anmelden.h"
#include "auth/extern.h"
#include "auth/oidc.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// One cookie name serves both phases: between start and callback it holds the login attempt's
// browser token, afterwards the token of the pending function choice. Setting the second replaces
// the first.
const char* const kCookie = "vyxweb-oidc";
const char* const kSsoFehlgeschlagen = "Keine Berechtigung: Die Anmeldung über Single Sign-On ist "
                                       "fehlgeschlagen. Bitte versuchen Sie es erneut. "
                                       "Scheitert sie wieder, wenden Sie sich an Ihren Administrator.";
const char* const kSsoAbgelaufen =
    "Keine Berechtigung: Die Anmeldung über Single Sign-On ist abgelaufen. Bitte melden Sie sich erneut an.";

// Falls back to default-constructed options while no service object exists, so callers can read
// settings without a null check. The result is a reference to the live options, not a copy.
const TOIDCOptions& Optionen() {
    static const TOIDCOptions none;
    return vyxwebservice ? vyxwebservice->IniOptions.OIDC : none;
}

// Doubles embedded apostrophes so that a value from outside cannot appear to end its own quotation
// in a log line: a'b becomes 'a''b'.
std::string Quoted(const std::string& s) {
    return "'" + ReplaceAll(s, "'", "''") + "'";
}

// Pending choices keyed by browser token. They exist only in this process, so a restart loses them
// and the users concerned must log in again. Lock has to be held for any access to Entries.
struct TChoices {
    std::mutex Lock;
    std::map<std::string, TOIDCFunktionswahl> Entries;
};
TChoices& Funktionswahlen() {
    static TChoices c;
    return c;
}

// The age limit is inclusive: a choice exactly kOidcChoiceLifeMs old still counts, one millisecond
// more does not. A missing creation time or one ahead of the clock counts as expired, so a bad
// timestamp cannot keep an entry alive.
bool ChoiceExpired(const TOIDCFunktionswahl& c, int64_t now) {
    return c.CreatedAt <= 0 || now < c.CreatedAt || now - c.CreatedAt > kOidcChoiceLifeMs;
}

// Shared lookup behind LeseFunktionswahl and NimmFunktionswahl. It walks the map and compares
// through SicherGleich instead of using the map's own find. An empty token is turned away first,
// because a request without the cookie has nothing to match. The result can be false although
// choice was filled, so callers must look at the return value before using it.
bool FindeFunktionswahl(const std::string& token, TOIDCFunktionswahl& choice, bool take) {
    if (Trim(token).empty()) return false;
    auto& c = Funktionswahlen();
    std::lock_guard<std::mutex> l(c.Lock);
    for (auto it = c.Entries.begin(); it != c.Entries.end(); ++it) {
        if (!SicherGleich(it->first, token)) continue;
        choice = it->second;
        // Copying and erasing happen under one lock, so of two simultaneous requests with the same
        // token only one gets the choice. The entry goes even if it turns out to be expired; a
        // mere read leaves an expired entry for the sweep in LegeFunktionswahlAb.
        if (take) c.Entries.erase(it);
        return !ChoiceExpired(choice, MonotonicMSec());
    }
    return false;
}

std::unique_ptr<IOIDCHttpClient> ErzeugeOidcClient() {
    const TOIDCOptions& o = Optionen();
    return std::make_unique<TOIDCHttpClient>(o.TLSVerify, o.TLSCABundle);
}

// Returns a discovery document ready for use or ends the login. The endpoints from the settings
// are applied to the local copy only after HoleDiscovery has succeeded, so configuring them does
// not replace a discovery that fails.
TOIDCDiscovery HoleOidcDiscovery(IOIDCHttpClient& client) {
    const TOIDCOptions& o = Optionen();
    TOIDCDiscovery d;
    std::string message;
    if (!HoleDiscovery(&client, o.DiscoveryURL, o.Issuer, d, message)) BrichOidcAnmeldungAb(message);
    UebernehmeEndpunkte(d, o.AuthorizationEndpoint, o.TokenEndpoint, o.UserinfoEndpoint, o.JwksURI);
    return d;
}

std::string HoleOidcRedirectURI() {
    const TOIDCOptions& o = Optionen();
    std::string message;
    std::string uri = ErmittleRedirectURI(o.PublicBaseURL, o.RedirectPath, message);
    if (uri.empty()) BrichOidcAnmeldungAb(message);
    return uri;
}

std::string FunktionenJson(const std::string& benutzer) {
    nlohmann::json list = nlohmann::json::array();
    GetLoginFunktionen(benutzer, list);
    return list.dump(-1, ' ', true);
}
} // namespace

void PruefeOidcAktiv() {
    if (!Optionen().Aktiv)
        Refuse("Keine Berechtigung: Die Anmeldung über OpenID Connect ist nicht aktiviert. Sie "
               "wird in der vyxweb.ini über [OIDC] Aktiv=1 eingeschaltet.");
}

// Splits the failure in two: the detailed reason goes to the log, the user gets only the general
// text. Callers continue with no return of their own after this call, so they depend on Refuse not
// coming back.
void BrichOidcAnmeldungAb(const std::string& message) {
    LogError("OIDC-Anmeldung abgebrochen: " + message);
    Refuse(kSsoFehlgeschlagen);
}

void SetzeOidcCookie(TResponseInfo& response, const std::string& value, int seconds) {
    TCookie c;
    c.Name = kCookie;
    c.Value = value;
    c.Path = "/";
    c.MaxAge = seconds;
    c.HttpOnly = true;
    // The provider sends the browser back by a top-level navigation from another site. Lax lets
    // the cookie travel with such a GET; Strict would hold it back and the callback could not find
    // its browser token.
    c.SameSite = "Lax";
    // Browsers do not accept a Secure cookie over plain HTTP, so the flag follows the
    // configuration: set when this server speaks TLS itself or a proxy in front of it does.
    c.Secure = vyxwebservice &&
               (vyxwebservice->IniOptions.HTTPServer.SSL || vyxwebservice->IniOptions.HTTPServer.SSLProxy);
    // Drops a cookie of this name set earlier in the same response. The callback may set and clear
    // it in turn, and only the last decision may reach the browser.
    for (auto it = response.Cookies.begin(); it != response.Cookies.end();)
        it = it->Name == kCookie ? response.Cookies.erase(it) : std::next(it);
    response.Cookies.push_back(std::move(c));
}

void LoescheOidcCookie(TResponseInfo& response) {
    // A Max-Age of 0 makes the browser discard the cookie at once. Name and path must equal those
    // used when setting it, which is why this goes through the same method.
    SetzeOidcCookie(response, std::string(), 0);
}

std::string LeseOidcCookie(const TRequestInfo& request) {
    return request.Cookie(kCookie);
}

// Stores a choice under its browser token, or returns false with a message meant for the log. The
// order matters: expired entries are swept first so that they count towards neither cap, then the
// sender's cap is checked, then the total. A sender already over its cap is thus refused before
// anyone else's entry is displaced.
bool LegeFunktionswahlAb(TOIDCFunktionswahl choice, std::string& message) {
    if (Trim(choice.BrowserToken).empty()) {
        message = "Interner Fehler: Eine OIDC-Funktionswahl ohne Browser-Merkmal kann nicht abgelegt werden.";
        return false;
    }
    if (Trim(choice.Benutzername).empty()) {
        message = "Interner Fehler: Eine OIDC-Funktionswahl ohne Benutzernamen kann nicht abgelegt werden.";
        return false;
    }
    int64_t now = MonotonicMSec();
    // Zero means "now"; a caller may also supply its own MonotonicMSec value.
    if (choice.CreatedAt == 0) choice.CreatedAt = now;
    bool dropped = false;
    {
        auto& c = Funktionswahlen();
        std::lock_guard<std::mutex> l(c.Lock);
        for (auto it = c.Entries.begin(); it != c.Entries.end();)
            it = ChoiceExpired(it->second, now) ? c.Entries.erase(it) : std::next(it);
        // One sender is refused at its own cap: the sender is the client, also behind a trusted proxy.
        size_t sameSender = 0;
        for (const auto& [token, pending] : c.Entries)
            if (SameText(pending.RemoteIP, choice.RemoteIP)) ++sameSender;
        // With a cap of 100, a sender's hundredth open choice is still stored and the next one
        // refused. Login attempts behave differently: there the sender's oldest gives way.
        if (sameSender >= kOidcMaxPerAddress) {
            message =
                "Von " + choice.RemoteIP + " sind bereits " + std::to_string(kOidcMaxPerAddress) +
                " Funktionswahlen gleichzeitig offen (Obergrenze je Absender). Weitere werden abgelehnt, "
                "bis die offenen abgeschlossen sind oder nach " +
                std::to_string(kOidcChoiceLifeMs / 60000) + " Minuten verfallen.";
            return false;
        }
        // At the cap of all senders the oldest choice gives way, so that a few senders lock nobody out.
        while (c.Entries.size() >= kOidcMaxTotal) {
            // The map is ordered by token, not by age, so the oldest entry has to be searched for.
            // With 1000 entries present one is removed, leaving 999, and the insertion below
            // brings the total back to 1000.
            c.Entries.erase(
                std::min_element(c.Entries.begin(), c.Entries.end(), [](const auto& x, const auto& y) {
                    return x.second.CreatedAt < y.second.CreatedAt;
                }));
            dropped = true;
        }
        c.Entries[choice.BrowserToken] = choice;
    }
    // Logged after the lock is released, so that writing the log does not hold up other logins.
    if (dropped)
        TryWriteLog(
            "OIDC-Anmeldung: Obergrenze offener Funktionswahlen (insgesamt) erreicht, die älteste wurde "
            "für eine von " +
                choice.RemoteIP + " verworfen.",
            6);
    return true;
}

bool LeseFunktionswahl(const std::string& token, TOIDCFunktionswahl& choice) {
    return FindeFunktionswahl(token, choice, false);
}

bool NimmFunktionswahl(const std::string& token, TOIDCFunktionswahl& choice) {
    return FindeFunktionswahl(token, choice, true);
}

void LeereFunktionswahlen() {
    auto& c = Funktionswahlen();
    std::lock_guard<std::mutex> l(c.Lock);
    c.Entries.clear();
}

// Common last step for both paths, the single function found in the callback and the one picked by
// the user. It hands the confirmed user to ExternAnmelden, which receives the response as well.
void MeldeExternAn(const std::string& benutzername, const std::string& quelle, const std::string& funktion,
                   TRequestInfo& request, TResponseInfo& response) {
    TExternAnmeldungDaten d;
    d.Benutzername = benutzername;
    d.Funktion = funktion;
    d.UserlevelQuelle = TExternUserlevelQuelle::euqAusFunktion;
    d.RequireDBUser = Optionen().RequireDBUser;
    // HandleOidcAnmelden passes on the function name as the request gave it, without comparing it
    // with the list offered. This flag asks ExternAnmelden to do the checking, so it must stay
    // set.
    d.FunktionPruefen = true;
    d.BenutzernameZuLangAblehnen = true;
    d.BenutzernameQuelle = quelle;
    d.BeendeVorherigeSession = true;
    d.QuelleBezeichnung = "OIDC";
    ExternAnmelden(d, request, response);
}

void HandleOidcStart(TRequestInfo& request, TResponseInfo& response, TSession*) {
    PruefeOidcAktiv();
    const TOIDCOptions& o = Optionen();
    std::string host = request.Header("Host");
    // An empty target means the host needs no change. Otherwise the login is moved to the public
    // address first, because the cookie set below names no domain and goes back only to the host
    // that set it, while the provider returns the browser to the redirect URI.
    std::string target = PruefeHost(o.PublicBaseURL, host, "/oidc/start");
    if (!target.empty()) {
        // The marker limits this to one redirect. If a server in front rewrites the Host header,
        // the comparison fails again on the second pass; without the marker the browser would
        // circle forever. The login then goes on and the mismatch is only logged.
        if (GetRequestParam("umgeleitet", request).empty()) {
            response.Redirect(target + "?umgeleitet=1");
            return;
        }
        LogInfo("OIDC-Anmeldung: Host " + Quoted(host) +
                " weicht auch nach der Umleitung von [OIDC] PublicBaseURL ab (vorgelagerter Server?).");
    }
    auto client = ErzeugeOidcClient();
    TOIDCDiscovery d = HoleOidcDiscovery(*client);
    std::string redirectURI = HoleOidcRedirectURI();
    TOIDCLoginAttempt a;
    // State and nonce travel in the URL to the provider. The browser token goes only into the
    // cookie and the code verifier stays in the stored attempt; the URL carries just the challenge
    // derived from it.
    a.State = ErzeugeZufallswert(32);
    a.Nonce = ErzeugeZufallswert(32);
    a.BrowserToken = ErzeugeZufallswert(32);
    a.CodeVerifier = ErzeugeZufallswert(32);
    a.CreatedAt = MonotonicMSec();
    a.RemoteIP = request.RemoteIP;
    std::string url = BaueAutorisierungsURL(d, o.ClientID, redirectURI, o.Scopes, a.State, a.Nonce,
                                            ErzeugeCodeChallenge(a.CodeVerifier));
    if (url.empty())
        BrichOidcAnmeldungAb("Das Discovery-Dokument des Providers enthält keinen authorization_endpoint. "
                             "Ersatzweise [OIDC] AuthorizationEndpoint setzen.");
    std::string message;
    // The attempt must be stored before the browser is sent off, since the callback looks it up by
    // state and browser token.
    if (!LegeAnmeldeversuchAb(a, message)) BrichOidcAnmeldungAb(message);
    // 600 seconds match kOidcAttemptLifeMs: 10 * 60 * 1000 ms is 600 s, so cookie and stored
    // attempt run out together.
    SetzeOidcCookie(response, a.BrowserToken, 600);
    LogInfo("OIDC-Anmeldung gestartet: " + request.RemoteIP);
    response.Redirect(url);
}

// Turns the provider's answer into a session or a pending choice. VerarbeiteCallback delivers the
// external identity, ResolveExternUser maps it to a local user, and the number of functions open
// to that user decides the rest: none refuses, one logs in directly, more lead to the selection.
void HandleOidcCallback(TRequestInfo& request, TResponseInfo& response, TSession*) {
    PruefeOidcAktiv();
    const TOIDCOptions& o = Optionen();
    std::string browserToken = LeseOidcCookie(request);
    auto client = ErzeugeOidcClient();
    TOIDCDiscovery d = HoleOidcDiscovery(*client);
    TOIDCCallbackDaten cb;
    // The claim names are also passed to ResolveExternUser below, so the defaults are settled once
    // here and both steps work with the same names.
    cb.MatchClaim = Trim(o.MatchClaim).empty() ? std::string("sub") : Trim(o.MatchClaim);
    cb.UsernameClaim =
        Trim(o.UsernameClaim).empty() ? std::string("preferred_username") : Trim(o.UsernameClaim);
    cb.RedirectURI = HoleOidcRedirectURI();
    cb.Code = GetRequestParam("code", request);
    cb.State = GetRequestParam("state", request);
    cb.Iss = GetRequestParam("iss", request);
    cb.Error = GetRequestParam("error", request);
    cb.ErrorDescription = GetRequestParam("error_description", request);
    cb.ClientID = o.ClientID;
    cb.ClientSecret = o.ClientSecret;
    cb.TokenAuthMethod = o.TokenAuthMethod;
    cb.ClockSkewSeconds = o.ClockSkewSeconds;
    cb.BrowserToken = browserToken;
    TOIDCIdentity identity;
    std::string message;
    if (!VerarbeiteCallback(client.get(), d, cb, identity, message)) {
        LoescheOidcCookie(response);
        LogInfo("OIDC-Anmeldung von " + request.RemoteIP + " abgelehnt: " + message);
        Refuse(kSsoFehlgeschlagen);
    }
    std::string benutzer, quelle;
    try {
        ResolveExternUser(identity.ExternalId, cb.MatchClaim, identity.Username, cb.UsernameClaim,
                          o.RequireDBUser, "OIDC", benutzer, quelle);
    } catch (...) {
        LoescheOidcCookie(response);
        throw;
    }
    nlohmann::json list = nlohmann::json::array();
    GetLoginFunktionen(benutzer, list);
    if (list.empty()) {
        LoescheOidcCookie(response);
        LogInfo("OIDC-Anmeldung von " + request.RemoteIP + " abgelehnt: Für den Benutzer " +
                Quoted(benutzer) + " ist keine Funktion freigegeben.");
        Refuse("Keine Berechtigung: Für diesen Benutzer ist keine Funktion freigegeben.");
    }
    if (list.size() == 1) {
        LoescheOidcCookie(response);
        MeldeExternAn(benutzer, quelle, list[0].value("wert", std::string()), request, response);
        response.Redirect("/");
        return;
    }
    TOIDCFunktionswahl choice;
    // A fresh token replaces the one from the start of the login, so the earlier cookie value does
    // not open the choice.
    choice.BrowserToken = ErzeugeZufallswert(32);
    choice.Benutzername = benutzer;
    choice.BenutzernameQuelle = quelle;
    choice.RemoteIP = request.RemoteIP;
    if (!LegeFunktionswahlAb(choice, message)) {
        LoescheOidcCookie(response);
        BrichOidcAnmeldungAb(message);
    }
    // The cookie lasts 300 seconds, while the stored entry has its own limit, kOidcChoiceLifeMs.
    // Whichever ends first ends the choice.
    SetzeOidcCookie(response, choice.BrowserToken, 300);
    LogInfo("OIDC-Anmeldung von " + request.RemoteIP + ": Identität " + Quoted(benutzer) + " bestätigt, " +
            std::to_string(list.size()) + " Funktionen zur Wahl.");
    response.Redirect("/?oidc=funktionswahl");
}

void HandleOidcFunktionen(TRequestInfo& request, TResponseInfo& response, TSession*) {
    PruefeOidcAktiv();
    TOIDCFunktionswahl choice;
    // Reads without taking, so the page can be reloaded while the choice is open. The functions
    // are fetched anew for the stored user on each call, not remembered from the callback.
    if (!LeseFunktionswahl(LeseOidcCookie(request), choice)) Refuse(kSsoAbgelaufen);
    response.ContentType = "application/json";
    response.ContentText =
        "{\"funktionen\":" + FunktionenJson(choice.Benutzername) + ",\"status\":\"funktionswahl\"}";
}

void HandleOidcAnmelden(TRequestInfo& request, TResponseInfo& response, TSession*) {
    PruefeOidcAktiv();
    // Only a POST completes the choice: a link from another site cannot pick the function.
    if (!SameText(request.Command, "POST"))
        throw std::runtime_error("Ungültige Request-Methode: /oidc/anmelden nur per POST");
    // Method and parameter are checked before the choice is taken, so a malformed call does not
    // use it up.
    std::string funktion = Trim(GetRequestParam("funktion", request));
    if (funktion.empty())
        Refuse("Ungültiger Aufruf: Der Aufruf von /oidc/anmelden enthält keinen Parameter \"funktion\".");
    TOIDCFunktionswahl choice;
    // From here on the choice is spent. If the login below fails, the user has to start again at
    // the provider.
    if (!NimmFunktionswahl(LeseOidcCookie(request), choice)) {
        LoescheOidcCookie(response);
        Refuse(kSsoAbgelaufen);
    }
    LoescheOidcCookie(response);
    MeldeExternAn(choice.Benutzername, choice.BenutzernameQuelle, funktion, request, response);
    response.ContentType = "application/json";
    response.ContentText = "{\"status\":\"angemeldet\"}";
}

void RegisterOidc(Tvyxwebservice& service) {
    // The rows answer only while single sign-on is switched on.
    auto aktiv = [](TRouteMatch match) {
        // The setting is read on each request, not at registration. With the login off, or without
        // options, the row does not match and the inner test is not run.
        return [match = std::move(match)](const TRouteRequest& r) {
            return r.Options && r.Options->OIDC.Aktiv && match(r);
        };
    };
    // The callback path is configurable through RedirectPath, so this row asks a predicate where
    // the others compare a fixed path.
    RegisterRoute({"oidc_callback", aktiv([](const TRouteRequest& r) {
                       return access::IsOidcCallbackPath(r.Request.Document);
                   }),
                   HandleOidcCallback, false});
    RegisterRoute({"oidc_start", aktiv(PathIs("/oidc/start")), HandleOidcStart, false});
    RegisterRoute({"oidc_funktionen", aktiv(PathIs("/oidc/funktionen")), HandleOidcFunktionen, false});
    // the sign-on with the chosen function changes the session: only from this server's pages
    RegisterRoute({"oidc_anmelden", aktiv(PathIs("/oidc/anmelden")), HandleOidcAnmelden, false, true});
    service.RegisterStartStep(10, "OIDC-Register", [](Tvyxwebservice& s) {
        // Both registers are emptied before the Aktiv test, so nothing is left over even when the
        // login is switched off. LeereOidcRegister does not cover the function choices, hence the
        // second call. The warnings that follow do not stop the server: the step returns true
        // either way.
        LeereOidcRegister();
        LeereFunktionswahlen();
        const TOIDCOptions& o = s.IniOptions.OIDC;
        if (!o.Aktiv) return true;
        if (!o.TLSVerify)
            WriteLog(
                "OIDC: [OIDC] TLSVerify=0 - die Zertifikate des Anmeldedienstes werden nicht geprüft. Diese "
                "Einstellung ist nur zur Fehlersuche gedacht.",
                3);
        if (SameText(ErmittleRedirectPfad(o.RedirectPath), "/oidc/start"))
            WriteLog("OIDC: [OIDC] RedirectPath zeigt auf /oidc/start. Die Rückmeldung des Anmeldedienstes "
                     "und der "
                     "Anmeldestart fallen damit zusammen, die Anmeldung über Single Sign-On kann so nicht "
                     "funktionieren.",
                     3);
        return true;
    });
}

} // namespace vyx
