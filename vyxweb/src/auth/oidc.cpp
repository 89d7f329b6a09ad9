/*
 * Carries out the server's part of an OpenID Connect login by authorization code with PKCE.
 * HoleDiscovery supplies the provider's endpoints, BaueAutorisierungsURL the address for the
 * browser, and LegeAnmeldeversuchAb keeps state, nonce and verifier until the browser returns.
 * VerarbeiteCallback then takes the attempt out, exchanges the code, checks the id_token against
 * the provider's keys and reads the identity from it. Discovery documents, open attempts and key
 * sets lie in three registers in memory, each with its own mutex, so a restart drops open logins.
 * Functions with a message parameter explain a false result there in German.
 */
#include "auth/oidc.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <vector>

#include "auth/oidctoken.h"
#include "common/base64.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/crypto.h"
#include "core/jsonhelper.h"
#include "core/logging.h"

namespace vyx {

using nlohmann::json;

namespace {
// Used in both directions: appended to the issuer to find the document, and cut off the document's
// address to derive the issuer.
const char* const kWellKnown = "/.well-known/openid-configuration";

// Takes off all closing slashes, not just one, so an address entered with or without them leads to
// the same result. A text of slashes alone becomes empty.
std::string OhneSchraegstriche(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A member of another type counts as missing, so an endpoint given as null or a number runs into
// the same messages as an absent one.
std::string JsonString(const json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries may be touched only while Lock is held. The key joins the discovery address and the
// expected issuer, see HoleDiscovery.
struct TDiscoveryCache {
    std::mutex Lock;
    std::map<std::string, TOIDCDiscovery> Entries;
};
// A static inside the function is created at first use, and the language guarantees that this
// happens once even when several threads arrive together.
TDiscoveryCache& DiscoveryCache() {
    static TDiscoveryCache c;
    return c;
}

// The logins begun but not finished, keyed by their state value. Lock guards each access; the
// entries hold the secrets that the callback needs and the browser does not get back.
struct TAttempts {
    std::mutex Lock;
    std::map<std::string, TOIDCLoginAttempt> Entries;
};
TAttempts& Anmeldeversuche() {
    static TAttempts a;
    return a;
}

// The time must come from MonotonicMSec like CreatedAt itself. A missing stamp or one ahead of now
// counts as expired, while an age of exactly kOidcAttemptLifeMs is still valid.
bool AttemptExpired(const TOIDCLoginAttempt& a, int64_t now) {
    return a.CreatedAt <= 0 || now < a.CreatedAt || now - a.CreatedAt > kOidcAttemptLifeMs;
}

// An entry can exist with an empty JwksJson, after the keys grew too old or when only a reload was
// asked for. The flag Neuladeversuch says whether the time of the last attempt was ever set, so
// that 0 need not serve as a marker.
struct TJwksEintrag {
    std::string JwksJson;
    int64_t GeladenAm = 0;
    int64_t LetzterNeuladeversuch = 0;
    bool Neuladeversuch = false;
};
// Kept outside the class, so all TOIDCJwksCache objects share one set of keys and one lock.
std::mutex gJwksLock;
std::map<std::string, TJwksEintrag> gJwks;
} // namespace

std::string Base64UrlKodiere(std::string_view bytes) {
    return Base64UrlEncode(bytes);
}

// Compares without stopping at the first difference, so the running time does not tell how many
// leading characters were right.
bool SicherGleich(std::string_view a, std::string_view b) {
    // Two empty texts are equal. This test must come first, because the loop below divides by the
    // length of b.
    if (a.empty() || b.empty()) return a.size() == b.size();
    // Starting with the difference in length makes unequal lengths fail whatever the loop finds: 3
    // and 2 characters give 1. The modulo in the loop only keeps the index inside a shorter b.
    size_t acc = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); ++i)
        acc |= size_t(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]));
    return acc == 0;
}

// Local login is closed only while the outside login is switched on, so turning that off brings
// the local one back whatever the second setting says.
bool IstNurSSO(bool aktiv, bool allowLocalLogin) {
    return aktiv && !allowLocalLogin;
}

// An address set by hand wins over the issuer. An issuer with a closing slash does not lead to a
// double one, and two blank settings give an empty text that LadeDiscovery reports.
std::string ErmittleDiscoveryURL(const std::string& discoveryURL, const std::string& issuer) {
    std::string d = Trim(discoveryURL);
    if (!d.empty()) return d;
    std::string i = Trim(issuer);
    if (!i.empty()) return OhneSchraegstriche(i) + kWellKnown;
    return std::string();
}

// The issuer that the document must name. A configured value is returned with its closing slash,
// since the comparison is exact; a value derived from the discovery address has lost the
// well-known part and its slashes.
std::string ErmittleErwartetenIssuer(const std::string& discoveryURL, const std::string& issuer) {
    std::string i = Trim(issuer);
    if (!i.empty()) return i;
    std::string d = Trim(discoveryURL);
    if (d.empty()) return std::string();
    size_t p = PosText(kWellKnown, d);
    if (p != std::string::npos) d = d.substr(0, p);
    return OhneSchraegstriche(d);
}

// Loads the document past the cache and checks it. The result is gathered in a local and handed
// over only after the last test, so a false result leaves an empty discovery and not a half-filled
// one.
bool LadeDiscovery(IOIDCHttpClient* client, const std::string& discoveryURL, const std::string& issuer,
                   TOIDCDiscovery& discovery, std::string& message) {
    discovery = TOIDCDiscovery();
    if (!client) {
        message =
            "Interner Fehler: Für den Abruf des OIDC-Discovery-Dokuments wurde kein HTTP-Client übergeben.";
        return false;
    }
    std::string url = ErmittleDiscoveryURL(discoveryURL, issuer);
    if (url.empty()) {
        message =
            "Die OIDC-Anmeldung ist unvollständig konfiguriert: In der vyxweb.ini muss unter [OIDC] "
            "entweder Issuer (z. B. Issuer=https://login.example.org/realms/vyx) oder DiscoveryURL gesetzt "
            "sein. Ohne einen der beiden Werte ist der Provider nicht auffindbar.";
        return false;
    }
    TOIDCHttpResponse r;
    // An exception from the client means that no answer came. An answer with a bad status is told
    // apart below, since the operator has to look elsewhere for its cause.
    try {
        r = client->Get(url);
    } catch (const std::exception& ex) {
        message = "Das OIDC-Discovery-Dokument konnte nicht abgerufen werden (" + url + "): " + ex.what();
        return false;
    }
    // Any 2xx status is accepted for this document, whereas the key set and the token answer need
    // exactly 200.
    if (r.StatusCode < 200 || r.StatusCode > 299) {
        message =
            "Der Provider hat das Discovery-Dokument mit HTTP " + std::to_string(r.StatusCode) +
            " beantwortet (" + url +
            "). Die Adresse in [OIDC] DiscoveryURL bzw. [OIDC] Issuer prüfen - sie muss sich im Browser "
            "als JSON öffnen lassen.";
        return false;
    }
    json doc = ParseJSONGuarded(r.Body);
    if (!doc.is_object()) {
        message =
            "Die Antwort auf " + url +
            " ist kein JSON-Objekt. Unter dieser Adresse muss das Discovery-Dokument des Providers liegen; "
            "eine HTML-Seite deutet auf eine falsche Adresse oder eine davorliegende Anmeldeseite hin.";
        return false;
    }
    // The endpoints for user info and end of session may stay empty; issuer, authorization, token
    // and key address are demanded below.
    TOIDCDiscovery d;
    d.Issuer = JsonString(doc, "issuer");
    d.AuthorizationEndpoint = JsonString(doc, "authorization_endpoint");
    d.TokenEndpoint = JsonString(doc, "token_endpoint");
    d.UserinfoEndpoint = JsonString(doc, "userinfo_endpoint");
    d.JwksURI = JsonString(doc, "jwks_uri");
    d.EndSessionEndpoint = JsonString(doc, "end_session_endpoint");
    std::string expected = ErmittleErwartetenIssuer(discoveryURL, issuer);
    if (d.Issuer.empty()) {
        message =
            "Das Discovery-Dokument unter " + url +
            " enthält kein Feld \"issuer\". Ohne dieses Feld lässt sich nicht prüfen, ob die Adresse zum "
            "konfigurierten Provider gehört.";
        return false;
    }
    // The comparison is exact down to a closing slash, as OpenID Connect demands for the issuer.
    // If the slash is the only difference, the message says so, because the two values are easily
    // read as equal.
    if (d.Issuer != expected) {
        std::string ending =
            OhneSchraegstriche(d.Issuer) == OhneSchraegstriche(expected)
                ? " - hier unterscheiden sich beide Werte nur im abschließenden Schrägstrich."
                : ".";
        message =
            "Der Provider meldet im Discovery-Dokument den Issuer \"" + d.Issuer +
            "\", erwartet wurde aber \"" + expected +
            "\". Aus Sicherheitsgründen abgebrochen. In [OIDC] Issuer muss genau der Wert stehen, den der "
            "Provider selbst meldet" +
            ending;
        return false;
    }
    if (d.AuthorizationEndpoint.empty()) {
        message =
            "Das Discovery-Dokument unter " + url +
            " enthält kein \"authorization_endpoint\". Der Provider ist damit für den Anmeldeablauf nicht "
            "verwendbar; ersatzweise lässt sich der Endpunkt in [OIDC] AuthorizationEndpoint von Hand "
            "eintragen.";
        return false;
    }
    if (d.TokenEndpoint.empty()) {
        message =
            "Das Discovery-Dokument unter " + url +
            " enthält kein \"token_endpoint\". Ohne diesen Endpunkt kann der Anmeldecode nicht eingelöst "
            "werden; ersatzweise lässt sich der Endpunkt in [OIDC] TokenEndpoint von Hand eintragen.";
        return false;
    }
    if (d.JwksURI.empty()) {
        message = "Das Discovery-Dokument unter " + url +
                  " enthält kein \"jwks_uri\". Ohne die öffentlichen Schlüssel des Providers lässt sich das "
                  "id_token nicht prüfen; ersatzweise lässt sich die Adresse in [OIDC] JwksURI von Hand "
                  "eintragen.";
        return false;
    }
    // Loaded is what HoleDiscovery and VerarbeiteCallback go by. The time is monotonic, so setting
    // the system clock does not change the age of the entry.
    d.Loaded = true;
    d.LoadedAt = MonotonicMSec();
    discovery = d;
    return true;
}

// Serves the document from memory while it is young enough and loads it otherwise. The lock is
// free during the request, so two threads may load at the same time and the later one stores its
// copy. Failures are not kept: the next login tries again.
bool HoleDiscovery(IOIDCHttpClient* client, const std::string& discoveryURL, const std::string& issuer,
                   TOIDCDiscovery& discovery, std::string& message) {
    // Both parts are needed in the key. A document accepted under one expected issuer must not be
    // handed out after the setting names another.
    std::string key = LowerCase(ErmittleDiscoveryURL(discoveryURL, issuer) + "|" +
                                ErmittleErwartetenIssuer(discoveryURL, issuer));
    auto& cache = DiscoveryCache();
    {
        std::lock_guard<std::mutex> l(cache.Lock);
        auto it = cache.Entries.find(key);
        if (it != cache.Entries.end()) {
            // A negative age is treated like an old entry and leads to a new load.
            int64_t age = MonotonicMSec() - it->second.LoadedAt;
            if (it->second.Loaded && age >= 0 && age < kOidcDiscoveryLifeMs) {
                discovery = it->second;
                return true;
            }
            // The old entry goes before the request, so a failed reload does not leave it behind
            // for the next caller.
            cache.Entries.erase(it);
        }
    }
    if (!LadeDiscovery(client, discoveryURL, issuer, discovery, message)) return false;
    std::lock_guard<std::mutex> l(cache.Lock);
    // Stored as the provider sent it. Addresses set by hand are put into the caller's copy by
    // UebernehmeEndpunkte and do not get into the cache.
    cache.Entries[key] = discovery;
    return true;
}

// Settings that are filled replace the provider's addresses and blank ones leave them. It has to
// run after the document was fetched, because loading resets the whole structure; issuer and
// Loaded stay untouched.
void UebernehmeEndpunkte(TOIDCDiscovery& discovery, const std::string& authorizationEndpoint,
                         const std::string& tokenEndpoint, const std::string& userinfoEndpoint,
                         const std::string& jwksURI) {
    if (!Trim(authorizationEndpoint).empty()) discovery.AuthorizationEndpoint = Trim(authorizationEndpoint);
    if (!Trim(tokenEndpoint).empty()) discovery.TokenEndpoint = Trim(tokenEndpoint);
    if (!Trim(userinfoEndpoint).empty()) discovery.UserinfoEndpoint = Trim(userinfoEndpoint);
    if (!Trim(jwksURI).empty()) discovery.JwksURI = Trim(jwksURI);
}

// The provider compares the redirect address character by character with the registered one.
// Taking off closing slashes therefore matters: the same setting with and without a slash must
// give the same address.
std::string ErmittleRedirectURI(const std::string& publicBaseURL, const std::string& redirectPath,
                                std::string& message) {
    std::string base = OhneSchraegstriche(Trim(publicBaseURL));
    if (base.empty()) {
        message =
            "Die OIDC-Anmeldung ist unvollständig konfiguriert: [OIDC] PublicBaseURL ist leer. Dort muss die "
            "von aussen erreichbare Adresse dieses vyx:web-Servers stehen, z. B. "
            "PublicBaseURL=https://vyxweb.example.org. Aus ihr und [OIDC] RedirectPath entsteht die "
            "Redirect-URI, die beim OIDC-Provider für diesen Client hinterlegt sein muss.";
        return std::string();
    }
    return base + ErmittleRedirectPfad(redirectPath);
}

// Returns the address to send the browser to when it came in under another host than the
// configured one, and an empty text when the host fits or cannot be compared.
std::string PruefeHost(const std::string& publicBaseURL, const std::string& host, const std::string& path) {
    std::string base = OhneSchraegstriche(Trim(publicBaseURL));
    // The search starts at position 1, so a base that has nothing before "://" counts as unusable
    // and no redirect is made.
    size_t sep = base.find("://", 1);
    if (base.empty() || sep == std::string::npos || Trim(host).empty()) return std::string();
    std::string scheme = base.substr(0, sep);
    // Only host and port are compared: "web:443/app" is cut down to "web:443".
    std::string authority = base.substr(sep + 3);
    size_t slash = authority.find('/');
    if (slash != std::string::npos) authority = authority.substr(0, slash);
    // The scheme's usual port is dropped on both sides, so under https "web:443" equals "web"
    // while "web:8443" stays as it is. The scheme comes from the setting for both, since a host
    // value carries none.
    auto norm = [&](const std::string& s) {
        std::string r = LowerCase(Trim(s));
        if (SameText(scheme, "https") && EndsStr(":443", r))
            r.erase(r.size() - 4);
        else if (SameText(scheme, "http") && EndsStr(":80", r))
            r.erase(r.size() - 3);
        return r;
    };
    // The base has lost its closing slash, so path has to begin with one.
    if (norm(authority) != norm(host)) return base + path;
    return std::string();
}

// count is the number of random bytes, not of characters. Base64url needs four characters for
// three bytes, so 32 bytes become 43 characters before any padding.
std::string ErzeugeZufallswert(int count) {
    return Base64UrlKodiere(RandomBytes(count));
}

// The hash runs over the verifier's text as sent later, not over the bytes it encodes, and the raw
// 32-byte digest is encoded, not its hex form. That is the S256 method named in
// BaueAutorisierungsURL; any change here makes the provider refuse the code exchange.
std::string ErzeugeCodeChallenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return Base64UrlKodiere(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Accepts commas and spaces as separators, drops repeats and keeps the first position of each
// scope: "profile,email profile" becomes "openid profile email". openid is put in front only when
// it is missing, since without it the provider sends no id_token.
std::string NormalisiereScopes(const std::string& scopes) {
    std::vector<std::string> list;
    for (const std::string& piece : SplitString(ReplaceAll(scopes, ",", " "), ' ')) {
        std::string p = Trim(piece);
        if (p.empty()) continue;
        bool seen = false;
        for (const auto& s : list) seen = seen || s == p;
        if (!seen) list.push_back(p);
    }
    bool hasOpenid = false;
    for (const auto& s : list) hasOpenid = hasOpenid || s == "openid";
    if (!hasOpenid) list.insert(list.begin(), "openid");
    return JoinStrings(list, " ");
}

// Sends the challenge and not the verifier; the verifier stays with the attempt until TauscheCode.
// An empty result means that the endpoint is unknown.
std::string BaueAutorisierungsURL(const TOIDCDiscovery& discovery, const std::string& clientId,
                                  const std::string& redirectURI, const std::string& scopes,
                                  const std::string& state, const std::string& nonce,
                                  const std::string& challenge) {
    std::string ep = Trim(discovery.AuthorizationEndpoint);
    if (ep.empty()) return std::string();
    // An endpoint that already carries a query is continued with "&". The endpoint goes in as it
    // is, the variable values are encoded.
    return ep + (ep.find('?') == std::string::npos ? "?" : "&") + "response_type=code" +
           "&client_id=" + UrlKodiere(clientId) + "&redirect_uri=" + UrlKodiere(redirectURI) +
           "&scope=" + UrlKodiere(NormalisiereScopes(scopes)) + "&state=" + UrlKodiere(state) +
           "&nonce=" + UrlKodiere(nonce) + "&code_challenge=" + UrlKodiere(challenge) +
           "&code_challenge_method=S256";
}

// Clearing, counting and storing happen under one lock; otherwise two logins arriving together
// could both pass the count and exceed the limits.
bool LegeAnmeldeversuchAb(TOIDCLoginAttempt attempt, std::string& message) {
    if (Trim(attempt.State).empty()) {
        message = "Interner Fehler: Ein OIDC-Anmeldeversuch ohne state kann nicht abgelegt werden.";
        return false;
    }
    int64_t now = MonotonicMSec();
    // A time already set is kept, so a caller that sets one must take it from MonotonicMSec as
    // well.
    if (attempt.CreatedAt == 0) attempt.CreatedAt = now;
    bool dropped = false;
    {
        auto& a = Anmeldeversuche();
        std::lock_guard<std::mutex> l(a.Lock);
        // Runs before the counting, so expired attempts use up nobody's share. erase returns the
        // next iterator, which keeps the loop valid after a removal.
        for (auto it = a.Entries.begin(); it != a.Entries.end();)
            it = AttemptExpired(it->second, now) ? a.Entries.erase(it) : std::next(it);
        // An attempt with the same state is replaced and must not count against its own sender.
        a.Entries.erase(attempt.State);
        // One sender is refused at its own cap: the sender is the client, also behind a trusted proxy.
        size_t sameSender = 0;
        for (const auto& [state, pending] : a.Entries)
            if (SameText(pending.RemoteIP, attempt.RemoteIP)) ++sameSender;
        // The new attempt is not yet in the register, so reaching the cap is already enough: a cap
        // of 3 would allow three open attempts and refuse the fourth.
        if (sameSender >= kOidcMaxPerAddress) {
            message =
                "Von " + attempt.RemoteIP + " sind bereits " + std::to_string(kOidcMaxPerAddress) +
                " Anmeldevorgänge gleichzeitig offen (Obergrenze je Absender). Weitere werden abgelehnt, "
                "bis die offenen abgeschlossen sind oder nach " +
                std::to_string(kOidcAttemptLifeMs / 60000) + " Minuten verfallen.";
            return false;
        }
        // At the cap of all senders the oldest attempt gives way, so that a few senders lock nobody out.
        while (a.Entries.size() >= kOidcMaxTotal) {
            // The register is ordered by state and not by time, so the oldest attempt has to be
            // searched through all entries. The loop ends below the cap, which leaves room for the
            // new entry.
            a.Entries.erase(
                std::min_element(a.Entries.begin(), a.Entries.end(), [](const auto& x, const auto& y) {
                    return x.second.CreatedAt < y.second.CreatedAt;
                }));
            dropped = true;
        }
        a.Entries[attempt.State] = attempt;
    }
    // Written after the lock is released, so that a slow log does not hold up other logins.
    if (dropped)
        TryWriteLog(
            "OIDC-Anmeldung: Obergrenze offener Anmeldevorgänge (insgesamt) erreicht, der älteste wurde "
            "für einen von " +
                attempt.RemoteIP + " verworfen.",
            6);
    return true;
}

// Hands an attempt out once. falscherBrowser separates a browser mismatch from an unknown or
// expired state, because the user gets a different message for each.
bool HoleAnmeldeversuch(const std::string& state, const std::string& browserToken, TOIDCLoginAttempt& attempt,
                        bool& falscherBrowser) {
    falscherBrowser = false;
    if (Trim(state).empty()) return false;
    auto& a = Anmeldeversuche();
    std::lock_guard<std::mutex> l(a.Lock);
    auto it = a.Entries.find(state);
    if (it == a.Entries.end()) return false;
    // Blank tokens are excluded before the comparison, since SicherGleich would call two empty
    // ones equal.
    bool match = !Trim(it->second.BrowserToken).empty() && !Trim(browserToken).empty() &&
                 SicherGleich(it->second.BrowserToken, browserToken);
    if (!match) {
        // The entry stays in the register on a mismatch, so the browser that began the login can
        // still finish it.
        falscherBrowser = true;
        return false;
    }
    attempt = it->second;
    // Removed before the age is looked at: a second callback with the same state finds nothing,
    // and an expired attempt is gone too. attempt is then filled although the result is false, so
    // callers must go by the result.
    a.Entries.erase(it);
    return !AttemptExpired(attempt, MonotonicMSec());
}

// Counts what lies in the register, including expired attempts that no new login has cleared out
// yet.
size_t AnmeldeversucheOffen() {
    auto& a = Anmeldeversuche();
    std::lock_guard<std::mutex> l(a.Lock);
    return a.Entries.size();
}

// Returns the stored key set of an address, or false when there is none or it is too old; the
// caller then loads it with LadeJwks.
bool TOIDCJwksCache::TryHoleJwks(const std::string& uri, std::string& jwks) {
    if (Trim(uri).empty()) return false;
    std::lock_guard<std::mutex> l(gJwksLock);
    auto it = gJwks.find(uri);
    if (it == gJwks.end() || it->second.JwksJson.empty()) return false;
    // A key the provider withdrew must not stay trusted for the life of the process.
    int64_t age = MonotonicMSec() - it->second.GeladenAm;
    if (age < 0 || age >= kOidcJwksLifeMs) {
        // Only the text is emptied. The entry also remembers the last reload, and erasing it would
        // lift the waiting time of DarfNeuLaden.
        it->second.JwksJson.clear();
        return false;
    }
    jwks = it->second.JwksJson;
    return true;
}

// Blank text is ignored, so a bad answer does not push out usable keys. Only keys and load time
// are written; the memory of the last reload stays.
void TOIDCJwksCache::SetzeJwks(const std::string& uri, const std::string& jwks) {
    if (Trim(uri).empty() || Trim(jwks).empty()) return;
    std::lock_guard<std::mutex> l(gJwksLock);
    TJwksEintrag& e = gJwks[uri];
    e.JwksJson = jwks;
    e.GeladenAm = MonotonicMSec();
}

// Limits how often an unknown key id may cause a new request. The answer true uses the permission
// up at once, whether the load then succeeds or not, so ask only when the load really follows.
bool TOIDCJwksCache::DarfNeuLaden(const std::string& uri) {
    if (Trim(uri).empty()) return false;
    std::lock_guard<std::mutex> l(gJwksLock);
    // Creates the entry for an address not seen before, so the waiting time also holds where no
    // keys were stored yet.
    TJwksEintrag& e = gJwks[uri];
    int64_t now = MonotonicMSec();
    if (e.Neuladeversuch) {
        int64_t d = now - e.LetzterNeuladeversuch;
        if (d < 0) d = -d;
        // Compared in whole seconds: with a limit of 60000 ms, a distance of 59999 counts as 59
        // and is refused, 60000 is allowed. The sign was dropped before, so a time that ran
        // backwards does not block for longer.
        if (d / 1000 < kOidcJwksReloadMs / 1000) return false;
    }
    e.LetzterNeuladeversuch = now;
    e.Neuladeversuch = true;
    return true;
}

// Also forgets the last reloads, so the next DarfNeuLaden for an address is granted immediately.
void TOIDCJwksCache::Zuruecksetzen() {
    std::lock_guard<std::mutex> l(gJwksLock);
    gJwks.clear();
}

TOIDCJwksCache& OIDCJwksCache() {
    static TOIDCJwksCache c;
    return c;
}

// Prepares text from outside for messages: letters, digits and a short list of signs stay,
// everything else turns into a space, so "a<b" becomes "a b". The length is limited to 200
// characters.
std::string BereinigeText(std::string_view text) {
    static const std::string allowed = " !()+,-./:;=?_@";
    std::string r;
    size_t chars = 0, i = 0;
    bool cut = false;
    while (i < text.size()) {
        // Reached only while input is left, so a text of exactly 200 characters is returned
        // without the dots.
        if (chars == 200) {
            cut = true;
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        // Counts a multi-byte character as one, so an umlaut becomes a single space and not two.
        // Bytes that cannot be decoded give 0 and are stepped over one by one; without that the
        // loop would not end.
        size_t n = c < 0x80 ? 1 : DecodeUtf8(text, i, cp);
        if (n == 0) n = 1;
        if (n == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       allowed.find(char(c)) != std::string::npos))
            r += char(c);
        else
            r += ' ';
        i += n;
        ++chars;
    }
    if (cut) r += "...";
    return Trim(r);
}

// The hints begin with a space because they are appended directly after a full stop. An unknown
// code gives an empty text and leaves the message complete.
std::string HinweisZuFehlercode(const std::string& code) {
    if (SameText(code, "invalid_grant"))
        return " Üblich sind dafür: der Code wurde bereits eingelöst oder ist abgelaufen, die redirect_uri "
               "weicht "
               "von der beim Provider hinterlegten ab, oder der code_verifier passt nicht zur Anmeldung "
               "([OIDC] "
               "PublicBaseURL und RedirectPath prüfen).";
    if (SameText(code, "invalid_client") || SameText(code, "unauthorized_client"))
        return " Der Provider hat die Zugangsdaten des Clients abgelehnt: [OIDC] ClientID und ClientSecret "
               "prüfen "
               "und sicherstellen, dass [OIDC] TokenAuthMethod zu der beim Provider eingestellten "
               "Client-Authentifizierung passt (client_secret_post oder client_secret_basic).";
    if (SameText(code, "invalid_request"))
        return " Der Provider hat die Anfrage als unvollständig zurückgewiesen; das deutet auf eine "
               "abweichende "
               "redirect_uri oder eine beim Provider nicht freigeschaltete Anmeldeart hin.";
    return std::string();
}

// Judges what the browser brought back, in this order: the provider's error, the state, the stored
// attempt, the issuer. Only when all have passed is attempt fit for use.
bool PruefeRueckmeldung(const std::string& state, const std::string& iss, const std::string& error,
                        const std::string& errorDescription, const std::string& browserToken,
                        const std::string& expectedIssuer, TOIDCLoginAttempt& attempt, std::string& message) {
    // Returns before the register is touched, so a reported error does not use up the attempt; it
    // stays until it expires.
    if (!Trim(error).empty()) {
        message =
            "Der OIDC-Provider hat die Anmeldung abgelehnt (Fehlercode \"" + BereinigeText(error) + "\")";
        std::string desc = BereinigeText(errorDescription);
        if (!desc.empty()) message += ": " + desc;
        message += ". Die Anmeldung wurde nicht durchgeführt." + HinweisZuFehlercode(Trim(error));
        return false;
    }
    if (Trim(state).empty()) {
        message =
            "Die Rückmeldung des OIDC-Providers enthält keinen Parameter \"state\" und lässt sich deshalb "
            "keinem Anmeldevorgang zuordnen. Die Anmeldung bitte neu starten. Tritt das dauerhaft auf, gibt "
            "der Provider den state nicht unverändert zurück.";
        return false;
    }
    bool falscherBrowser = false;
    // The attempt is consumed here, so a failure in any later step means a new login and not a
    // repeated callback.
    if (!HoleAnmeldeversuch(state, browserToken, attempt, falscherBrowser)) {
        if (falscherBrowser)
            message =
                "Die Anmeldung wurde nicht in dem Browser fortgesetzt, in dem sie begonnen wurde, und "
                "deshalb "
                "aus Sicherheitsgründen abgebrochen. Bitte im selben Browserfenster neu anmelden. Tritt das "
                "dort ebenfalls auf, blockiert der Browser die Cookies dieser Adresse.";
        else
            message =
                "Der Anmeldevorgang ist abgelaufen oder wurde bereits abgeschlossen. Bitte die Anmeldung neu "
                "starten. (Ein begonnener Anmeldevorgang ist " +
                std::to_string(kOidcAttemptMinutes) +
                " Minuten gültig und lässt sich nur ein einziges Mal abschließen.)";
        return false;
    }
    std::string i = Trim(iss);
    // Providers may leave iss out, so it is compared only when present, and then exactly. This
    // stops an answer of one provider from being exchanged at another.
    if (!i.empty() && i != Trim(expectedIssuer)) {
        message =
            "Die Rückmeldung stammt von einem anderen Anbieter als dem konfigurierten: gemeldet wurde \"" +
            BereinigeText(iss) + "\", erwartet war \"" + Trim(expectedIssuer) +
            "\" (Parameter iss nach RFC 9207). Aus Sicherheitsgründen abgebrochen. Prüfen, ob [OIDC] Issuer "
            "und [OIDC] DiscoveryURL auf denselben Provider zeigen.";
        return false;
    }
    return true;
}

// Exchanges the code for tokens. redirectURI must be the one sent in the authorization request,
// and codeVerifier the text whose hash was sent there, or the provider refuses the code.
bool TauscheCode(IOIDCHttpClient* client, const TOIDCDiscovery& discovery, const std::string& clientId,
                 const std::string& clientSecret, const std::string& redirectURI, const std::string& code,
                 const std::string& codeVerifier, const std::string& tokenAuthMethod,
                 TOIDCTokenResponse& response, std::string& message) {
    response = TOIDCTokenResponse();
    if (!client) {
        message = "Interner Fehler: Für den Token-Tausch wurde kein HTTP-Client übergeben.";
        return false;
    }
    std::string endpoint = Trim(discovery.TokenEndpoint);
    if (endpoint.empty()) {
        message = "Der Token-Endpunkt des Providers ist nicht bekannt. Das Discovery-Dokument muss ein "
                  "\"token_endpoint\" enthalten, ersatzweise ist [OIDC] TokenEndpoint zu setzen.";
        return false;
    }
    if (Trim(code).empty()) {
        message =
            "Die Rückmeldung des OIDC-Providers enthält keinen Autorisierungscode (Parameter \"code\"). Die "
            "Anmeldung bitte neu starten.";
        return false;
    }
    // A blank setting means client_secret_post. An unknown value is reported, not replaced, since
    // a wrong method would only come back as a vague refusal from the provider.
    std::string method = LowerCase(Trim(tokenAuthMethod));
    if (method.empty()) method = "client_secret_post";
    if (method != "client_secret_post" && method != "client_secret_basic") {
        message = "Unzulässiger Wert in [OIDC] TokenAuthMethod: \"" + tokenAuthMethod +
                  "\". Erlaubt sind nur \"client_secret_post\" (Standard, Zugangsdaten im Formular) und "
                  "\"client_secret_basic\" (Zugangsdaten im Authorization-Header). Der Wert muss zu der beim "
                  "Provider für diesen Client eingestellten Client-Authentifizierung passen.";
        return false;
    }
    std::vector<std::string> fields = {"grant_type=authorization_code", "code=" + code,
                                       "redirect_uri=" + redirectURI, "code_verifier=" + codeVerifier};
    std::string user, pass;
    if (method == "client_secret_post") {
        fields.push_back("client_id=" + clientId);
        // A client without a secret leaves the field out instead of sending it empty.
        if (!clientSecret.empty()) fields.push_back("client_secret=" + clientSecret);
    } else {
        // With the basic method the credentials go to PostForm apart from the form. For the other
        // method both stay empty.
        user = clientId;
        pass = clientSecret;
    }
    TOIDCHttpResponse r;
    try {
        r = client->PostForm(endpoint, fields, user, pass);
    } catch (const std::exception& ex) {
        message = std::string("Der Token-Endpunkt des OIDC-Providers ist nicht erreichbar: ") + ex.what();
        return false;
    }
    // Parsed before the status is looked at, because a refusal usually carries its error code as
    // JSON as well.
    json body = ParseJSONGuarded(r.Body);
    if (r.StatusCode == 200) {
        if (!body.is_object()) {
            message =
                "Die Antwort des Token-Endpunkts ist kein JSON-Objekt. Die Adresse in [OIDC] TokenEndpoint "
                "bzw. im Discovery-Dokument prüfen.";
            return false;
        }
        response.AccessToken = JsonMemberText(body, "access_token");
        response.IDToken = JsonMemberText(body, "id_token");
        response.TokenType = JsonMemberText(body, "token_type");
        // Some providers send the lifetime as a string, so "3600" and 3600 are both taken;
        // unreadable text gives 0.
        auto ex = body.find("expires_in");
        if (ex != body.end() && ex->is_number_integer())
            response.ExpiresIn = ex->get<int64_t>();
        else if (ex != body.end() && ex->is_string())
            response.ExpiresIn = StrToInt64Def(ex->get<std::string>(), 0);
        // The response is emptied again, so a caller does not go on with an access token whose
        // login has failed.
        if (response.IDToken.empty()) {
            response = TOIDCTokenResponse();
            message =
                "Die Antwort des Token-Endpunkts enthält kein \"id_token\". Ohne dieses Token ist keine "
                "Anmeldung möglich. Der Scope \"openid\" muss in [OIDC] Scopes stehen und beim Provider für "
                "diesen Client freigegeben sein.";
            return false;
        }
        return true;
    }
    // A refusal may also be an HTML page or empty, in which case only the status is reported.
    // Texts from the provider pass through BereinigeText before they enter the message.
    std::string error = body.is_object() ? JsonMemberText(body, "error") : std::string();
    std::string desc = body.is_object() ? JsonMemberText(body, "error_description") : std::string();
    message =
        "Der OIDC-Provider hat den Token-Tausch mit HTTP " + std::to_string(r.StatusCode) + " abgelehnt";
    if (!error.empty()) message += " (" + BereinigeText(error) + ")";
    if (!desc.empty()) message += ": " + BereinigeText(desc);
    message += "." + HinweisZuFehlercode(error);
    return false;
}

// Fetches the key set and stores it for later logins. The cache is not asked here, so the function
// also serves to replace keys that are too old.
bool LadeJwks(IOIDCHttpClient* client, const std::string& uri, std::string& jwks, std::string& message) {
    TOIDCHttpResponse r;
    try {
        // Thrown inside the try, so a missing client takes the same way to the message as a failed
        // connection.
        if (!client) throw std::runtime_error("kein HTTP-Client");
        r = client->Get(uri);
    } catch (const std::exception& ex) {
        message = "Die öffentlichen Schlüssel des OIDC-Providers konnten nicht abgerufen werden (" + uri +
                  "): " + ex.what();
        return false;
    }
    if (r.StatusCode == 200 && !Trim(r.Body).empty()) {
        OIDCJwksCache().SetzeJwks(uri, r.Body);
        jwks = r.Body;
        return true;
    }
    message = "Die öffentlichen Schlüssel des OIDC-Providers sind unter " + uri + " nicht abrufbar (HTTP " +
              std::to_string(r.StatusCode) + "). Ohne sie lässt sich das id_token nicht prüfen.";
    return false;
}

// Leads the callback from the browser's parameters to an identity. discovery must be loaded, with
// any addresses set by hand already applied. Each step uses what the one before has confirmed, so
// their order must stay.
bool VerarbeiteCallback(IOIDCHttpClient* client, const TOIDCDiscovery& discovery, const TOIDCCallbackDaten& d,
                        TOIDCIdentity& identity, std::string& message) {
    if (!client) {
        message =
            "Interner Fehler: Für die Verarbeitung des OIDC-Callbacks wurde kein HTTP-Client übergeben.";
        return false;
    }
    if (!discovery.Loaded) {
        message = "Interner Fehler: Das Discovery-Dokument des OIDC-Providers wurde vor der Verarbeitung des "
                  "Callbacks nicht geladen.";
        return false;
    }
    TOIDCLoginAttempt attempt;
    // The checked issuer is the one the document named, and the attempt supplies the verifier for
    // the exchange and the nonce for the token check.
    if (!PruefeRueckmeldung(d.State, d.Iss, d.Error, d.ErrorDescription, d.BrowserToken, discovery.Issuer,
                            attempt, message))
        return false;
    TOIDCTokenResponse tokens;
    if (!TauscheCode(client, discovery, d.ClientID, d.ClientSecret, d.RedirectURI, d.Code,
                     attempt.CodeVerifier, d.TokenAuthMethod, tokens, message))
        return false;
    std::string uri = Trim(discovery.JwksURI);
    if (uri.empty()) {
        message = "Die Adresse der öffentlichen Schlüssel des Providers (jwks_uri) ist nicht bekannt; ohne "
                  "sie lässt "
                  "sich das id_token nicht prüfen. Ersatzweise [OIDC] JwksURI setzen.";
        return false;
    }
    std::string jwks;
    // Remembers where the keys came from, since a second load makes sense only for keys out of the
    // cache.
    bool fromCache = OIDCJwksCache().TryHoleJwks(uri, jwks);
    if (!fromCache && !LadeJwks(client, uri, jwks, message)) return false;
    std::string check;
    bool kidFehlt = false;
    bool ok = PruefeIDToken(tokens.IDToken, discovery.Issuer, d.ClientID, attempt.Nonce, jwks,
                            d.ClockSkewSeconds, check, kidFehlt);
    // Covers a provider that changed its keys: the token names a new key id, the cached set has
    // only the old one, so the set is loaded once more and the token checked again. DarfNeuLaden
    // stands last because asking uses up the permission; other faults of the token do not trigger
    // a request.
    if (!ok && fromCache && kidFehlt && OIDCJwksCache().DarfNeuLaden(uri)) {
        if (!LadeJwks(client, uri, jwks, message)) return false;
        ok = PruefeIDToken(tokens.IDToken, discovery.Issuer, d.ClientID, attempt.Nonce, jwks,
                           d.ClockSkewSeconds, check, kidFehlt);
    }
    if (!ok) {
        message = "Das id_token des OIDC-Providers ist ungültig: " + check;
        return false;
    }
    // Claims are read only from here on, after PruefeIDToken has accepted the token. Without a
    // setting the user is matched by sub, which identifies a user within one provider.
    std::string matchClaim = Trim(d.MatchClaim).empty() ? std::string("sub") : Trim(d.MatchClaim);
    identity.ExternalId = Trim(LeseClaim(tokens.IDToken, matchClaim));
    if (identity.ExternalId.empty()) {
        message =
            "Das id_token enthält keinen Wert im Feld \"" + matchClaim +
            "\" ([OIDC] MatchClaim), über das der Benutzer zugeordnet wird. Entweder muss der Provider "
            "dieses "
            "Feld im id_token mitsenden (beim Client den passenden Scope bzw. Mapper ergänzen) oder [OIDC] "
            "MatchClaim auf ein vorhandenes Feld umgestellt werden, z. B. sub.";
        return false;
    }
    std::string nameClaim =
        Trim(d.UsernameClaim).empty() ? std::string("preferred_username") : Trim(d.UsernameClaim);
    // A missing user name is no error: the assignment rests on ExternalId, and Username may come
    // back empty.
    identity.Username = Trim(LeseClaim(tokens.IDToken, nameClaim));
    return true;
}

// Empties the three registers one after another and holds one lock at a time, so it cannot block
// against a thread that uses another register. Logins under way are lost and must be started
// again.
void LeereOidcRegister() {
    {
        auto& c = DiscoveryCache();
        std::lock_guard<std::mutex> l(c.Lock);
        c.Entries.clear();
    }
    {
        auto& a = Anmeldeversuche();
        std::lock_guard<std::mutex> l(a.Lock);
        a.Entries.clear();
    }
    OIDCJwksCache().Zuruecksetzen();
}

} // namespace vyx
