/*
 * Serves the token endpoints: tokens handed out for a session or a password, and logins with a
 * token from an outside signer. The password endpoints read a JSON body, check name length,
 * throttle and password in that order, and only then create a token. The outside login first has
 * the signature validated, then checks the claims and records the token as used, and finally
 * passes the mapped claims to ExternAnmelden. Failures leave the handlers as exceptions, so a
 * response is filled only after the checks have passed. The replay guard is the state shared
 * between requests and has its own lock.
 */
#include "auth/jwtroutes.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <stdexcept>
#include <unordered_map>

#include "auth/benutzer.h"
#include "auth/extern.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
constexpr size_t kMaxBenutzername = 20; // BENUTZER.BENUTZERNAME
constexpr int64_t kClockSkew = 60;      // seconds an outside clock may be ahead ("nbf")
const char* kLabel = "JWT External";
const char* kTokenRefused = "Keine Berechtigung: Anmeldeversuch über JWT fehlgeschlagen: Token ungültig";

// Falls back to default options while no service object exists, so callers never have to test for
// null.
const TIniOptions& Options() {
    static const TIniOptions defaults;
    return vyxwebservice ? vyxwebservice->IniOptions : defaults;
}

// True only for a non-empty string member; a missing member, a number or "" all give false, so
// callers need no separate check for emptiness.
bool StringMember(const nlohmann::json& body, const char* name, std::string& value) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return false;
    value = it->get<std::string>();
    return !value.empty();
}

// A name of exactly 20 characters passes and one of 21 is refused. It runs before the name reaches
// the login checks.
void CheckNameLength(const std::string& benutzer) {
    if (Utf8Length(benutzer) > kMaxBenutzername) Refuse(TextZuLangMeldung("username", kMaxBenutzername));
}

// Throttle and password of a token login; a failure writes the audit row the browser login counts too.
void CheckSyncLogin(const TRequestInfo& request, const std::string& benutzer, const std::string& passwort,
                    const std::string& audit) {
    // The lock object has to live until the function ends, so that its scope covers the limit
    // check, the password check and the audit row. A refusal by the limit lies outside the try
    // block and writes no row here.
    TLoginLock attempt(benutzer);
    if (!BelowFailedLoginLimit(benutzer, request.RemoteIP))
        Refuse(
            "Keine Berechtigung: Zu viele fehlgeschlagene Anmeldeversuche. Bitte warten Sie einige Minuten.");
    try {
        CheckApiPassword(benutzer, passwort);
    } catch (const std::exception&) {
        // The row is written for whatever exception the password check raises, and the same
        // exception then goes on to the caller.
        LogUserLogin(benutzer, audit, request.RemoteIP);
        throw;
    }
}

bool IsJsonContentType(const std::string& contentType) {
    // Parameters after ";" are cut off, so "application/json; charset=utf-8" matches; without ";"
    // find gives npos and the whole text is compared.
    return SameText(Trim(contentType.substr(0, contentType.find(';'))), "application/json");
}

// Tokens of outside signers seen within their lifetime, by "jti" or by the token's hash.
class TReplayGuard {
public:
    // Returns true if the id may be used now and records it until exp. With exp 1000, a first call
    // at 990 is accepted, a second at 995 is refused, and one at 1001 is accepted again because
    // the entry has run out. Lookup and insertion share one lock, so of two simultaneous requests
    // with the same token only one gets through.
    bool Accept(const std::string& id, int64_t exp, int64_t now) {
        std::lock_guard<std::mutex> l(FLock);
        // Expired entries are removed at most once every 60 seconds, which bounds the map without
        // a full pass at each login.
        if (now >= FNextSweep) {
            for (auto it = FSeen.begin(); it != FSeen.end();)
                it = it->second < now ? FSeen.erase(it) : std::next(it);
            FNextSweep = now + 60;
        }
        auto [it, inserted] = FSeen.emplace(id, exp);
        if (inserted) return true;
        // emplace leaves an existing entry untouched, so the old expiry decides. An expired entry
        // that the sweep has not yet removed is reused with the new expiry.
        if (it->second >= now) return false;
        it->second = exp;
        return true;
    }

private:
    std::mutex FLock;
    std::unordered_map<std::string, int64_t> FSeen;
    int64_t FNextSweep = 0;
};

TReplayGuard& ReplayGuard() {
    static TReplayGuard guard;
    return guard;
}

std::string Sha256Hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    return HexEncode(std::string(reinterpret_cast<char*>(md), len));
}

int64_t IntegerClaim(const nlohmann::json& claims, const char* name, int64_t absent) {
    auto it = claims.find(name);
    if (it == claims.end()) return absent;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return int64_t(it->get<double>());
    return absent;
}

// The exact reason goes to the log only; the client gets the same text for every refused token and
// cannot tell which check failed.
[[noreturn]] void RefuseToken(const std::string& detail) {
    TryWriteLog("Anmeldung über " + std::string(kLabel) + " abgelehnt: " + detail, 6);
    Refuse(kTokenRefused);
}

// The checks of an outside token beyond its signature and expiry: issuer and audience when set, "nbf",
// and one use of each token.
void CheckExternClaims(const std::string& token, const std::string& payload) {
    // Expects the payload of a token whose signature has already been validated.
    const TJWTExternalOptions& o = Options().JWTExternal;
    nlohmann::json claims = nlohmann::json::parse(payload, nullptr, false);
    if (!claims.is_object()) RefuseToken("Die Nutzdaten des Tokens sind kein JSON-Objekt.");
    // The issuer is compared only when one is set, and then exactly, including upper and lower
    // case; only the setting is trimmed, not the claim.
    if (!Trim(o.Issuer).empty()) {
        auto iss = claims.find("iss");
        if (iss == claims.end() || !iss->is_string() || iss->get<std::string>() != Trim(o.Issuer))
            RefuseToken(
                "Der Aussteller des Tokens (iss) ist nicht der eingestellte ([JWT External] Issuer).");
    }
    // without an audience a token meant for another system would log in here
    if (Trim(o.Audience).empty()) RefuseToken("[JWT External] Audience ist nicht eingestellt.");
    {
        const std::string want = Trim(o.Audience);
        auto aud = claims.find("aud");
        // "aud" may be a single string or an array. With "vyx" set, both "vyx" and ["other",
        // "vyx"] match; array entries that are not strings are skipped, and a missing claim does
        // not match.
        bool match = false;
        if (aud != claims.end() && aud->is_string()) match = aud->get<std::string>() == want;
        if (aud != claims.end() && aud->is_array())
            for (auto& a : *aud) match = match || (a.is_string() && a.get<std::string>() == want);
        if (!match)
            RefuseToken("Das Token ist nicht für diesen Server ausgestellt (aud, [JWT External] Audience).");
    }
    const int64_t now = UnixNow();
    int64_t nbf = IntegerClaim(claims, "nbf", 0);
    // With now at 1000 a token valid from 1060 still passes, while 1061 is refused. A missing
    // claim counts as 0 and always passes.
    if (nbf > now + kClockSkew) RefuseToken("Das Token gilt erst ab " + std::to_string(nbf) + " (nbf).");
    std::string jti = GetJwtClaim(payload, "jti");
    // A token without "jti" is identified by the hash of its full text. The prefixes keep the two
    // kinds apart, so a "jti" that looks like a hash cannot collide with a real one.
    std::string id = jti.empty() ? "sha256:" + Sha256Hex(token) : "jti:" + jti;
    // This check comes last because it records the token: one refused by an earlier check must not
    // count as used.
    if (!ReplayGuard().Accept(id, IntegerClaim(claims, "exp", now), now))
        RefuseToken(jti.empty() ? std::string("Das Token wurde bereits verwendet.")
                                : "Das Token mit der Kennung " + jti + " (jti) wurde bereits verwendet.");
}

// A setting that is empty or only blanks selects the usual claim name.
std::string ClaimName(const std::string& setting, const char* fallback) {
    std::string name = Trim(setting);
    return name.empty() ? std::string(fallback) : name;
}
} // namespace

// The Authorization header takes precedence over the "jwt" parameter; 7 is the length of "Bearer
// ". If nothing follows the prefix the result is empty, and ExternJwtLogin refuses it.
std::string GetExternToken(const TRequestInfo& request) {
    std::string auth = request.Header("Authorization");
    if (StartsText("Bearer ", auth)) return auth.substr(7);
    return GetRequestParam("jwt", request.Params);
}

void ExternJwtLogin(const std::string& token, TRequestInfo& request, TResponseInfo& response) {
    if (token.empty()) Refuse("Keine Berechtigung: Kein JWT vorhanden");
    TryWriteLog("Anmeldeversuch über JWT External: " + request.RemoteIP + " (Token wird geprüft)", 6);
    std::string payload;
    bool valid = false;
    // An exception from the validation is logged and leaves valid at false, so an unreadable key
    // and a bad signature end in the same refusal for the client.
    try {
        valid = ValidateJwt(token, "jwt_external", payload);
    } catch (const std::exception& e) {
        TryWriteLog("Anmeldung über " + std::string(kLabel) + " abgelehnt: " + e.what(), 6);
    }
    if (!valid) Refuse(kTokenRefused);
    // Must run before any claim is used for the login, since the signature alone does not show
    // that the token is meant for this server.
    CheckExternClaims(token, payload);
    const TJWTExternalOptions& o = Options().JWTExternal;
    // Kept in a variable because the claim's name is needed twice: to read the user name and,
    // further down, to tell ExternAnmelden where it came from.
    const std::string fieldUsername = ClaimName(o.FieldUsername, "sub");
    TExternAnmeldungDaten data;
    data.Benutzername = GetJwtClaim(payload, fieldUsername);
    data.Funktion = GetJwtClaim(payload, ClaimName(o.FieldFunktion, "funktion"));
    data.UserlevelClaim = GetJwtClaim(payload, ClaimName(o.FieldUserlevel, "rolle"));
    data.Abteilung = GetJwtClaim(payload, ClaimName(o.FieldOrt, "ort"));
    // The level is taken from the token's own claim, not derived from the function, and the
    // function is not checked either.
    data.UserlevelQuelle = TExternUserlevelQuelle::euqAusClaim;
    data.RequireDBUser = o.RequireDBUser;
    data.FunktionPruefen = false;
    // Cutting a long outside name would merge two outside identities into one user.
    data.BenutzernameZuLangAblehnen = true;
    data.BenutzernameQuelle = fieldUsername;
    data.BeendeVorherigeSession = false;
    data.QuelleBezeichnung = kLabel;
    ExternAnmelden(std::move(data), request, response);
}

// GET turns an existing session into a websocket token; POST is a password login that needs no
// session and is passed on to HandleJwtApi.
void HandleJwt(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (SameText(request.Command, "GET")) {
        // The session may only be dereferenced further down after this check has passed.
        if (!IsLoggedIn(GetLoginState(session)))
            Refuse("Keine Berechtigung: Session nicht aktiv oder abgelaufen");
        // The route is registered by the start of the path, so longer paths can arrive here too;
        // only "/jwt" itself yields a token.
        if (!SameText(request.Document, "/jwt"))
            throw std::runtime_error("Ungültiger Aufruf: " + request.Document);
        response.ResponseNo = 200;
        response.ContentText =
            CreateWebSocketToken(*session, GetRequestParam("einsatznummer", request.Params));
        return;
    }
    if (SameText(request.Command, "POST")) {
        // The action belongs in the JSON body here, so one given as a request parameter is
        // refused.
        if (!GetRequestParam("action", request.Params).empty())
            throw std::runtime_error("Ungültiger Aufruf: Unbekannte Action");
        if (request.Body.empty() || !IsJsonContentType(request.ContentType()))
            throw std::runtime_error("Ungültiger Aufruf: Request-Body falsch strukturiert");
        HandleJwtApi(request, response, session);
        return;
    }
    throw std::runtime_error("Ungültige Request-Methode");
}

// Reached through its own route as well as from HandleJwt, so it repeats the method and body
// checks. The session is ignored: name and password alone decide.
void HandleJwtApi(TRequestInfo& request, TResponseInfo& response, TSession*) {
    if (!Options().API.Aktiv) throw std::runtime_error("API nicht aktiv!");
    if (!SameText(request.Command, "POST")) throw std::runtime_error("Ungültige Request-Methode");
    if (request.Body.empty()) throw std::runtime_error("Ungültiger Aufruf: Kein Post-Content vorhanden");
    const char* badBody = "Ungültiger Aufruf: Request-Body falsch strukturiert";
    // A parse error gives a discarded value instead of an exception, so broken JSON falls into the
    // is_object() refusal below.
    nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
    std::string action, benutzer, passwort;
    if (!body.is_object() || !body.contains("action")) Refuse(badBody);
    if (!StringMember(body, "action", action) || action != "login") Refuse(badBody);
    if (!StringMember(body, "username", benutzer) || !StringMember(body, "password", passwort))
        Refuse(badBody);
    CheckNameLength(benutzer);
    CheckSyncLogin(request, benutzer, passwort, "Fehlerhafte Anmeldung bei JWT-API");
    response.ResponseNo = 200;
    // The body is the bare token, unlike HandleJwtCommand, which wraps it in a JSON object.
    response.ContentText = CreateApiToken(benutzer);
}

// Same login as HandleJwtApi but with its own audit text and kind of token, and with status 400
// passed for malformed bodies.
void HandleJwtCommand(TRequestInfo& request, TResponseInfo& response, TSession*) {
    if (!Options().API.Aktiv) throw std::runtime_error("API nicht aktiv!");
    if (!SameText(request.Command, "POST")) throw std::runtime_error("Ungültige Request-Methode");
    if (request.Body.empty()) Refuse("Kein Post-Content vorhanden", 400);
    nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
    if (!body.is_object()) Refuse("Ungültiges JSON", 400);
    std::string action, benutzer, passwort;
    if (!StringMember(body, "action", action) || action != "login")
        Refuse("action \"login\" erforderlich", 400);
    if (!StringMember(body, "username", benutzer) || !StringMember(body, "password", passwort))
        Refuse("username und password erforderlich", 400);
    CheckNameLength(benutzer);
    CheckSyncLogin(request, benutzer, passwort, "Fehlerhafte Anmeldung bei Command-Sync");
    std::string token = CreateCommandSyncToken(benutzer);
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.ContentText = "{\"token\": \"" + token + "\"}";
    TryWriteLog("[JWT] Command-Sync JWT erstellt für: " + benutzer, 6);
}

void HandleJwtExt(TRequestInfo& request, TResponseInfo& response, TSession*) {
    if (!Options().JWTExternal.Active)
        Refuse("Keine Berechtigung: JWT-Authentifizierung für externe Anfragen deaktiviert");
    ExternJwtLogin(GetExternToken(request), request, response);
    // Reached only when the login did not throw, so a refused token never leads to the start page.
    response.Redirect("/");
}

void RegisterJwtRoutes(Tvyxwebservice&) {
    // "/jwt" is also the beginning of the other three paths, so it is registered last; in a search
    // that takes the first match it would otherwise catch their requests.
    RegisterRoute({"jwt_ext", PathStarts("/jwt_ext"), HandleJwtExt});
    RegisterRoute({"jwt_api", PathStarts("/jwt_api"), HandleJwtApi});
    RegisterRoute({"jwt_command", PathStarts("/jwt_command"), HandleJwtCommand, false});
    RegisterRoute({"jwt", PathStarts("/jwt"), HandleJwt});
}

} // namespace vyx
