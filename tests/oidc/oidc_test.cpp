/*
 * Checks the OIDC login in layers: the helper functions and registers, the ID token checks, the
 * HTTPS client with discovery, and finally the whole login against a running server and a fake
 * provider. The provider is one instance behind Idp(), and its settings, the server's registers,
 * the session list and the replaceable clock are shared by the whole process. Each test therefore
 * has to set up what it relies on and put back what it changed. A login runs from /oidc/start
 * through the provider's authorization endpoint to the callback, which exchanges the code, checks
 * the token and then opens a session or offers a choice of functions.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "auth/oidc.h"
#include "auth/oidchandler.h"
#include "auth/oidchttp.h"
#include "auth/oidctoken.h"
#include "auth/sessions.h"
#include "common/base64.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/access.h"
#include "support/fakeidp.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using nlohmann::json;

namespace {

// Starts the provider at the first call and returns the same instance from then on; it is not
// deleted, so it stays usable until the process ends. EXPECT_TRUE is used because ASSERT_TRUE
// needs a function returning void.
test::TFakeIdp& Idp() {
    static test::TFakeIdp* idp = [] {
        auto* p = new test::TFakeIdp();
        EXPECT_TRUE(p->Start());
        return p;
    }();
    return *idp;
}

// ---- shared functions ----

TEST(OidcShared, DiscoveryUrlAndIssuer) {
    struct {
        const char *discovery, *issuer, *url, *expected;
    } cases[] = {
        {"", "https://idp.example/realms/a", "https://idp.example/realms/a/.well-known/openid-configuration",
         "https://idp.example/realms/a"},
        {"", " https://idp.example/a// ", "https://idp.example/a/.well-known/openid-configuration",
         "https://idp.example/a//"},
        {"https://idp.example/a//.WELL-KNOWN/openid-configuration", "",
         "https://idp.example/a//.WELL-KNOWN/openid-configuration", "https://idp.example/a"},
        {"https://idp.example/doc", "https://idp.example/", "https://idp.example/doc",
         "https://idp.example/"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErmittleDiscoveryURL(c.discovery, c.issuer), c.url) << c.discovery << "|" << c.issuer;
        EXPECT_EQ(ErmittleErwartetenIssuer(c.discovery, c.issuer), c.expected)
            << c.discovery << "|" << c.issuer;
    }
}

TEST(OidcShared, RedirectPathScopesHost) {
    EXPECT_EQ(ErmittleRedirectPfad("//sso/back//"), "/sso/back");
    EXPECT_EQ(ErmittleRedirectPfad(""), "/oidc/callback");
    EXPECT_EQ(ErmittleRedirectPfad("/"), "/oidc/callback");
    // Commas and blanks both separate, and duplicates are dropped. openid is put in front only if
    // it is missing, and the comparison respects case: "OpenID" does not count, so the result is
    // "openid OpenID", while " email , openid " keeps its order.
    struct {
        const char *in, *out;
    } scopes[] = {{"profile,email profile", "openid profile email"},
                  {"OpenID", "openid OpenID"},
                  {"", "openid"},
                  {" email , openid ", "email openid"}};
    for (const auto& s : scopes) EXPECT_EQ(NormalisiereScopes(s.in), s.out) << s.in;
    // An empty result means that no redirect is needed or possible. Case and the default port of
    // the scheme do not matter, so https on 443 and http on 80 match the bare host name. Port 8080
    // is a real difference and leads to the full address. A base without a scheme or a request
    // without a host gives nothing to compare and stays empty.
    struct {
        const char *base, *host, *out;
    } hosts[] = {
        {"https://VYX.Example.org:443/", "vyx.example.org", ""},
        {"https://vyx.example.org", "10.0.0.5", "https://vyx.example.org/oidc/start"},
        {"http://vyx.example.org:80", "VYX.example.org", ""},
        {"http://vyx.example.org:8080", "vyx.example.org", "http://vyx.example.org:8080/oidc/start"},
        {"vyx.example.org", "other", ""},
        {"https://vyx.example.org", "", ""},
    };
    for (const auto& h : hosts) EXPECT_EQ(PruefeHost(h.base, h.host, "/oidc/start"), h.out) << h.base;
    std::string msg;
    EXPECT_EQ(ErmittleRedirectURI("https://vyx.example.org/", "sso//", msg), "https://vyx.example.org/sso");
    // A base of blanks counts as empty: there is no address to return, and the reason is left in
    // msg. StartsStr takes the expected beginning first and the text to search second.
    EXPECT_EQ(ErmittleRedirectURI(" ", "", msg), "");
    EXPECT_TRUE(
        StartsStr("Die OIDC-Anmeldung ist unvollständig konfiguriert: [OIDC] PublicBaseURL ist leer.", msg));
}

TEST(OidcShared, AuthorizationUrlAndEncoding) {
    TOIDCDiscovery d;
    // Blanks around the endpoint are cut off. The scope passes through the same normalisation as
    // above, so "email" arrives as "openid%20email".
    d.AuthorizationEndpoint = " https://idp.example/auth ";
    EXPECT_EQ(BaueAutorisierungsURL(d, "c 1", "https://v/cb", "email", "s/t", "n+", "ch"),
              "https://idp.example/auth?response_type=code&client_id=c%201&redirect_uri=https%3A%2F%2Fv%2Fcb"
              "&scope=openid%20email&state=s%2Ft&nonce=n%2B&code_challenge=ch&code_challenge_method=S256");
    // An endpoint that already has a query is continued with "&"; a second "?" would make the
    // parameters part of the value of x.
    d.AuthorizationEndpoint = "https://idp.example/auth?x=1";
    EXPECT_TRUE(StartsStr("https://idp.example/auth?x=1&response_type=code",
                          BaueAutorisierungsURL(d, "c", "r", "", "s", "n", "c")));
    d.AuthorizationEndpoint = "";
    EXPECT_EQ(BaueAutorisierungsURL(d, "c", "r", "", "s", "n", "c"), "");
    // Encoding works on UTF-8 bytes, so ä becomes the two groups %C3%A4, and a blank becomes %20
    // instead of the plus sign of HTML forms.
    EXPECT_EQ(UrlKodiere("aZ09-._~ ä:%"), "aZ09-._~%20%C3%A4%3A%25");
    // The query is cut off because code and state would otherwise appear in messages and the log.
    EXPECT_EQ(MaskiereURL("https://a/b?code=1&state=2"), "https://a/b?...");
    EXPECT_EQ(MaskiereURL("https://a/b"), "https://a/b");
    // RFC 7636 appendix B
    EXPECT_EQ(ErzeugeCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 32 bytes are 256 bits; at 6 bits per Base64URL character that takes 43 characters without
    // padding. The flow test expects the same length from the choice cookie.
    EXPECT_EQ(ErzeugeZufallswert(32).size(), 43u);
    EXPECT_TRUE(SicherGleich("abc", "abc"));
    EXPECT_FALSE(SicherGleich("abc", "abd"));
    // The repeated text guards against a comparison that wraps around the shorter value: "abcabc"
    // would agree with "abc" at each position, so the length has to count too.
    EXPECT_FALSE(SicherGleich("abc", "abcabc"));
    EXPECT_FALSE(SicherGleich("", "a"));
    EXPECT_TRUE(SicherGleich("", ""));
    // Each character that is not allowed becomes one blank, also the two-byte ä, and then the ends
    // are trimmed. After the b that makes four blanks: for ">", "'", "ä" and the blank that was
    // there.
    EXPECT_EQ(BereinigeText(" a\"<b>'ä ok_!@ "), "a  b    ok_!@");
    // Text from outside is cut at 200 characters and marked with "...", so 250 characters give
    // 203.
    EXPECT_EQ(BereinigeText(std::string(250, 'x')), std::string(200, 'x') + "...");
    EXPECT_TRUE(IstNurSSO(true, false));
    EXPECT_FALSE(IstNurSSO(true, true));
    EXPECT_FALSE(IstNurSSO(false, false));
}

// A sender is refused at its cap, at the cap of all the oldest gives way; a wrong browser leaves the
// attempt pending; attempts expire.
TEST(OidcShared, PendingAttempts) {
    int64_t clock = 1000000;
    // The provider captures the local clock by reference, so it has to be removed before the test
    // ends; a later call would read a variable that no longer exists.
    SetMonotonicProvider([&] { return clock; });
    LeereOidcRegister();
    std::string msg;
    auto store = [&](const std::string& state, const std::string& ip) {
        TOIDCLoginAttempt a;
        a.State = state;
        a.BrowserToken = "b";
        a.RemoteIP = ip;
        // Each attempt gets its own time, which makes it certain which one is the oldest when the
        // total cap is reached.
        clock += 1;
        return LegeAnmeldeversuchAb(a, msg);
    };
    // s0 to s99 fill the cap of this one sender; the next one must be refused without pushing out
    // any of them.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store("s" + std::to_string(i), "10.0.0.1"));
    EXPECT_FALSE(store("s100", "10.0.0.1"));
    EXPECT_EQ(msg,
              "Von 10.0.0.1 sind bereits 100 Anmeldevorgänge gleichzeitig offen (Obergrenze je Absender). "
              "Weitere werden abgelehnt, bis die offenen abgeschlossen sind oder nach 10 Minuten verfallen.");
    EXPECT_EQ(AnmeldeversucheOffen(), 100u);
    TOIDCLoginAttempt got;
    bool wrong = false;
    EXPECT_FALSE(HoleAnmeldeversuch("s100", "b", got, wrong)); // refused, not stored
    EXPECT_TRUE(HoleAnmeldeversuch("s0", "b", got, wrong));    // the sender's pending ones stay
    // Fetching s0 used it up and left 99 attempts. Nine more senders with 100 each add 900, which
    // gives the 999 checked below, one short of the cap of all.
    for (int ip = 2; ip <= 10; ++ip)
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(
                store("t" + std::to_string(ip) + "_" + std::to_string(i), "10.0.0." + std::to_string(ip)));
    EXPECT_EQ(AnmeldeversucheOffen(), 999u);
    ASSERT_TRUE(store("u0", "10.0.1.1"));
    ASSERT_TRUE(store("u1", "10.0.1.1")); // over the cap of all: the oldest gives way
    EXPECT_EQ(AnmeldeversucheOffen(), 1000u);
    // s0 was already fetched, so s1 was the oldest and had to make room for u1.
    EXPECT_FALSE(HoleAnmeldeversuch("s1", "b", got, wrong));
    // The flag separates a state that is not known from one that is known but belongs to another
    // browser; callers can only give the right reason if it stays false here.
    EXPECT_FALSE(wrong);
    EXPECT_TRUE(HoleAnmeldeversuch("u1", "b", got, wrong));
    // s5 was stored with the token "b". The call with "x" reports the wrong browser and must not
    // consume the entry, as the next fetch with the right token proves.
    EXPECT_FALSE(HoleAnmeldeversuch("s5", "x", got, wrong));
    EXPECT_TRUE(wrong);
    EXPECT_TRUE(HoleAnmeldeversuch("s5", "b", got, wrong));
    EXPECT_FALSE(HoleAnmeldeversuch("s5", "b", got, wrong)); // used once
    // s6 was stored long before this moment and neither fetched nor pushed out, so age is the only
    // reason left for its absence. An expired attempt is reported like an unknown one, not as a
    // wrong browser.
    clock += kOidcAttemptLifeMs + 1;
    EXPECT_FALSE(HoleAnmeldeversuch("s6", "b", got, wrong));
    EXPECT_FALSE(wrong);
    // The state is the key under which an attempt is found again, so one without it is refused.
    TOIDCLoginAttempt empty;
    EXPECT_FALSE(LegeAnmeldeversuchAb(empty, msg));
    EXPECT_EQ(msg, "Interner Fehler: Ein OIDC-Anmeldeversuch ohne state kann nicht abgelegt werden.");
    // The register outlives the test; leftovers would count against the caps in later tests.
    LeereOidcRegister();
    SetMonotonicProvider(nullptr);
}

// Pending function choices: a sender is refused at its cap with the reason, other senders go on.
TEST(OidcShared, PendingChoicesPerSender) {
    // The choices live in a register of the whole process, so it is emptied before and after to
    // make the count of 100 start from zero.
    LeereFunktionswahlen();
    std::string msg;
    auto store = [&](int i, const std::string& ip) {
        TOIDCFunktionswahl c;
        c.BrowserToken = "t" + std::to_string(i);
        c.Benutzername = "benutzer";
        c.RemoteIP = ip;
        return LegeFunktionswahlAb(c, msg);
    };
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store(i, "192.0.2.7"));
    EXPECT_FALSE(store(100, "192.0.2.7"));
    EXPECT_EQ(msg,
              "Von 192.0.2.7 sind bereits 100 Funktionswahlen gleichzeitig offen (Obergrenze je Absender). "
              "Weitere werden abgelehnt, bis die offenen abgeschlossen sind oder nach 5 Minuten verfallen.");
    TOIDCFunktionswahl got;
    // Choices are found by their browser token. The refused t100 must not be readable, and t0 must
    // have survived the refusal.
    EXPECT_FALSE(LeseFunktionswahl("t100", got));
    EXPECT_TRUE(LeseFunktionswahl("t0", got));
    EXPECT_TRUE(store(101, "192.0.2.8"));
    LeereFunktionswahlen();
}

// Covers two separate times: how long a stored key set may be used, and how soon a new fetch may
// be tried. They run on a clock that the test moves by hand.
TEST(OidcShared, JwksCacheReloadAndExpiry) {
    int64_t clock = 5000000;
    SetMonotonicProvider([&] { return clock; });
    TOIDCJwksCache& c = OIDCJwksCache();
    c.Zuruecksetzen();
    std::string j;
    EXPECT_FALSE(c.TryHoleJwks("u", j));
    c.SetzeJwks("u", "{\"keys\":[]}");
    EXPECT_TRUE(c.TryHoleJwks("u", j));
    // Storing a key set does not start the waiting time; the first permission does. That is why
    // this call succeeds directly after SetzeJwks.
    EXPECT_TRUE(c.DarfNeuLaden("u"));
    // The wait is 60000 ms from the last permission: refused at 59999, granted at 60000. The
    // refused call in between does not move the start of the wait, or the next one would fail.
    clock += 59999;
    EXPECT_FALSE(c.DarfNeuLaden("u"));
    clock += 1;
    EXPECT_TRUE(c.DarfNeuLaden("u"));
    clock += kOidcJwksLifeMs;
    EXPECT_FALSE(c.TryHoleJwks("u", j)); // a day old: fetched again
    // An address made of blanks gets no permission at all.
    EXPECT_FALSE(c.DarfNeuLaden(" "));
    c.Zuruecksetzen();
    SetMonotonicProvider(nullptr);
}

// ---- the token table ----

const int64_t kNow = 1700000000;

// Builds claims that pass the checks as they are, so that a table row changes just the one claim
// it is about. extra is a JSON object whose values replace or add claims, remove names one claim
// to drop. The removal comes last and therefore wins over extra.
std::string Claims(const std::string& extra = "", const std::string& remove = "") {
    json c = {{"iss", "https://idp.example"},
              {"aud", "vyxweb"},
              {"sub", "id-1"},
              {"iat", kNow - 10},
              {"exp", kNow + 300},
              {"nonce", "nonce-1234567890"}};
    if (!extra.empty()) {
        json e = json::parse(extra);
        // Values are replaced as a whole; an object or array in extra is not merged with the one
        // already there.
        for (auto& [k, v] : e.items()) c[k] = v;
    }
    if (!remove.empty()) c.erase(remove);
    return c.dump();
}

// Puts ready JSON texts into the frame of a key set without parsing them, so each element has to
// be a complete JSON object. The order is kept.
std::string KeySet(std::initializer_list<std::string> jwks) {
    std::string s = "{\"keys\":[";
    bool first = true;
    for (const auto& k : jwks) {
        s += (first ? "" : ",") + k;
        first = false;
    }
    return s + "]}";
}

// Takes the public key of that name from the provider and changes its top-level fields. A null
// removes the field instead of storing null: {"kid":null} yields a key without kid.
std::string JwkWith(const std::string& name, const std::string& changes) {
    json k = json::parse(Idp().Jwk(name));
    json ch = json::parse(changes);
    for (auto& [key, v] : ch.items()) {
        if (v.is_null())
            k.erase(key);
        else
            k[key] = v;
    }
    return k.dump();
}

// Each row breaks at most one thing in an otherwise good token, so the start of the message tells
// which check stopped it. The order of the checks matters to the rows: those with several reasons
// to fail expect the earliest one.
TEST(OidcToken, Table) {
    std::string k1 = Idp().Jwk("k1"), k2 = Idp().Jwk("k2");
    // Without a kid the key has to be chosen by its other properties, which works only as long as
    // a single signing key remains.
    std::string k1NoKid = JwkWith("k1", "{\"kid\":null}"), k2NoKid = JwkWith("k2", "{\"kid\":null}");
    // A key marked for encryption must be passed over, so in the row with enc and k1NoKid just one
    // candidate is left and the token passes. Two signing keys without kid are refused instead of
    // being tried in turn.
    std::string enc = JwkWith("k2", "{\"kid\":null,\"use\":\"enc\"}");
    std::string small = Idp().Jwk("small");
    // It carries the kid of k1 so that the search finds it and the test reaches the check of the
    // key type.
    std::string ecKey = "{\"kid\":\"k1\",\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"AA\",\"y\":\"AA\"}";
    // The key that signs and the kid in the header are given separately. The row "wrong signature"
    // signs with "other" but names k1.
    auto tok = [](const std::string& alg, const std::string& key, const std::string& header,
                  const std::string& claims) { return Idp().Mint(alg, key, header, claims); };
    // Rows with an unsupported algorithm or a malformed token pass an empty key set. They still
    // expect the message about the token, which shows that its form and algorithm are judged
    // before the key set is read.
    struct TCase {
        std::string Name, Token, Jwks, Expect; // Expect: start of the message, empty: passes
        // Set only in the row with an unknown kid. PruefeIDTokenAt reports this case separately
        // from the other failures, where it must stay false.
        bool KidFehlt = false;
        // Equals the nonce in Claims, so the rows differ from it only through the token.
        std::string Nonce = "nonce-1234567890";
    };
    // The time rows sit on the edges of the 60 second tolerance. An exp of kNow - 59 passes and
    // kNow - 61 is expired; nbf passes at kNow + 60 and fails at kNow + 61. iat may be a day plus
    // the tolerance old: 86400 + 60 = 86460 seconds pass, 86461 do not. An exp given as a string
    // of digits is read like a number, whereas true is refused.
    std::vector<TCase> cases = {
        {"ok", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims()), KeySet({k1, k2}), ""},
        {"rs512", tok("RS512", "k1", "{\"kid\":\"k1\"}", Claims()), KeySet({JwkWith("k1", "{\"alg\":null}")}),
         ""},
        {"alg none", tok("none", "", "{\"kid\":\"k1\"}", Claims()), "",
         "Das ID-Token gibt das Signaturverfahren \"none\" an. Zugelassen sind ausschließlich RS256, RS384, "
         "RS512."},
        {"hs256", tok("HS256", "", "{\"kid\":\"k1\"}", Claims()), "",
         "Das ID-Token gibt das Signaturverfahren \"HS256\""},
        {"es256", tok("ES256", "", "{\"kid\":\"k1\"}", Claims()), "",
         "Das ID-Token gibt das Signaturverfahren \"ES256\""},
        {"crit", tok("RS256", "k1", "{\"kid\":\"k1\",\"crit\":[\"x\"],\"x\":1}", Claims()), KeySet({k1}),
         "Der Kopf des ID-Tokens verlangt mit \"crit\""},
        {"no kid, signing and enc key", tok("RS256", "k1", "", Claims()), KeySet({enc, k1NoKid}), ""},
        {"no kid, two keys", tok("RS256", "k1", "", Claims()), KeySet({k1NoKid, k2NoKid}),
         "Das JWKS enthält 2 gleichrangige Signaturschlüssel, das ID-Token nennt aber keine kid."},
        {"kid missing", tok("RS256", "k1", "{\"kid\":\"neu\"}", Claims()), KeySet({k1}),
         "Das JWKS des Anmeldedienstes enthält keinen Schlüssel mit der kid \"neu\". Vorhandene Schlüssel: "
         "kid=k1/kty=RSA/use=sig/alg=RS256.",
         true},
        {"kid names EC key", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims()), KeySet({ecKey}),
         "Der Schlüssel kid=k1/kty=EC/use=(ohne)/alg=(ohne) ist vom Typ kty=\"EC\"."},
        {"key of 2040 bits", tok("RS256", "small", "{\"kid\":\"small\"}", Claims()), KeySet({small}),
         "Der Signaturschlüssel kid=small/kty=RSA/use=sig/alg=RS256 ist nur 2040 Bit lang."},
        {"wrong signature", tok("RS256", "other", "{\"kid\":\"k1\"}", Claims()), KeySet({k1}),
         "Die Signatur des ID-Tokens ist ungültig."},
        {"key alg differs", tok("RS384", "k1", "{\"kid\":\"k1\"}", Claims()), KeySet({k1}),
         "Das ID-Token ist mit \"RS384\" signiert, der zugehörige Schlüssel (kid \"k1\") ist im JWKS aber "
         "für "
         "\"RS256\" ausgewiesen."},
        {"no keys", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims()), "{\"keys\":[]}",
         "Das JWKS-Dokument des Anmeldedienstes enthält keine Schlüssel."},
        {"key set no json", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims()), "[1",
         "Das JWKS-Dokument des Anmeldedienstes ist kein gültiges JSON-Objekt."},
        {"key set too deep", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims()),
         "{\"keys\":" + std::string(600, '[') + std::string(600, ']') + "}",
         "Das JWKS-Dokument des Anmeldedienstes ist kein gültiges JSON-Objekt."},
        {"wrong iss", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"iss\":\"https://idp.example/\"}")),
         KeySet({k1}),
         "Das ID-Token stammt nicht vom erwarteten Anmeldedienst. Erwartet: \"https://idp.example\", im "
         "Token: "
         "\"https://idp.example/\"."},
        {"aud other", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"aud\":\"fremd\"}")), KeySet({k1}),
         "Das ID-Token ist nicht für diesen Server bestimmt. Erwartet: Client-ID \"vyxweb\", im Token (Claim "
         "\"aud\"): \"fremd\"."},
        {"aud array only own", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"aud\":[\"vyxweb\"]}")),
         KeySet({k1}), ""},
        {"aud array needs azp",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"aud\":[\"vyxweb\",\"b\"]}")), KeySet({k1}),
         "Das ID-Token nennt neben der eigenen Client-ID \"vyxweb\" weitere Empfänger (Claim \"aud\"): "
         "\"b\"."},
        {"aud array with azp",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"aud\":[\"vyxweb\",\"b\"],\"azp\":\"vyxweb\"}")),
         KeySet({k1}), ""},
        {"aud array without own", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"aud\":[\"a\",7]}")),
         KeySet({k1}),
         "Das ID-Token ist nicht für diesen Server bestimmt. Erwartet wurde die Client-ID \"vyxweb\" in der "
         "Empfängerliste (Claim \"aud\"), enthalten sind: \"a\", \"7\"."},
        {"azp other", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"azp\":\"x\"}")), KeySet({k1}),
         "Das ID-Token wurde für einen anderen Client ausgestellt."},
        {"exp 59 s ago",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"exp\":" + std::to_string(kNow - 59) + "}")),
         KeySet({k1}), ""},
        {"exp 61 s ago",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"exp\":" + std::to_string(kNow - 61) + "}")),
         KeySet({k1}),
         "Das ID-Token ist abgelaufen. Ablauf (exp): 1699999939 (2023-11-14 22:12:19 UTC), aktuelle Zeit: "
         "1700000000 (2023-11-14 22:13:20 UTC), zugelassene Uhrenabweichung: 60 Sekunden."},
        {"exp as string",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"exp\":\"" + std::to_string(kNow + 5) + "\"}")),
         KeySet({k1}), ""},
        {"exp as bool", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"exp\":true}")), KeySet({k1}),
         "Das ID-Token enthält keinen auswertbaren Ablaufzeitpunkt (Claim \"exp\")."},
        {"iat oldest",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"iat\":" + std::to_string(kNow - 86460) + "}")),
         KeySet({k1}), ""},
        {"iat too old",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"iat\":" + std::to_string(kNow - 86461) + "}")),
         KeySet({k1}), "Das ID-Token ist zu alt."},
        {"iat future",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"iat\":" + std::to_string(kNow + 61) + "}")),
         KeySet({k1}), "Das ID-Token wurde angeblich in der Zukunft ausgestellt."},
        {"nbf edge",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"nbf\":" + std::to_string(kNow + 60) + "}")),
         KeySet({k1}), ""},
        {"nbf future",
         tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"nbf\":" + std::to_string(kNow + 61) + "}")),
         KeySet({k1}), "Das ID-Token ist noch nicht gültig."},
        {"nbf unreadable", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"nbf\":\"bald\"}")), KeySet({k1}),
         "Das ID-Token enthält einen nicht auswertbaren Gültigkeitsbeginn (Claim \"nbf\")."},
        {"nonce missing", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("", "nonce")), KeySet({k1}),
         "Das ID-Token enthält keinen Wiedereinspielschutz (Claim \"nonce\")"},
        {"nonce differs", tok("RS256", "k1", "{\"kid\":\"k1\"}", Claims("{\"nonce\":\"abc\"}")), KeySet({k1}),
         "Der Wiedereinspielschutz des ID-Tokens passt nicht zu dieser Anmeldung. Erwarteter nonce: "
         "\"nonce-12...\" "
         "(Länge 16), im Token: \"abc\" (Länge 3)."},
        {"two dots only", "a.b", "",
         "Das ID-Token ist nicht wie ein JWT aufgebaut: erwartet werden drei durch Punkt "
         "getrennte Abschnitte (Kopf.Nutzdaten.Signatur), vorhanden sind 2."},
        {"empty part", "a..c", "", "Das ID-Token enthält einen leeren Abschnitt"},
        {"bad header", "a*.b.c", "", "Der Kopf (Header) des ID-Tokens ist kein gültiges Base64URL."},
        {"empty", "  ", "", "Es wurde kein ID-Token übergeben."},
    };
    for (const auto& c : cases) {
        std::string msg;
        bool kidFehlt = false;
        // Tolerance and current time are passed in, so the edges in the table do not depend on
        // when the test runs.
        bool ok = PruefeIDTokenAt(c.Token, "https://idp.example", "vyxweb", c.Nonce, c.Jwks, 60, kNow, msg,
                                  kidFehlt);
        if (c.Expect.empty()) {
            EXPECT_TRUE(ok) << c.Name << ": " << msg;
        } else {
            EXPECT_FALSE(ok) << c.Name;
            // Only the beginning is compared; several messages go on with details that the table
            // leaves out.
            EXPECT_TRUE(StartsStr(c.Expect, msg)) << c.Name << ": " << msg;
        }
        // Checked for passing rows too, so the flag cannot be set by a token that was accepted.
        EXPECT_EQ(kidFehlt, c.KidFehlt) << c.Name;
    }
    // A claim that is not a string comes back as its JSON text: the number 5 as "5", an object in
    // compact form. This call gets no key set, so checking the token is a separate step done by
    // PruefeIDTokenAt.
    EXPECT_EQ(LeseClaim(tok("RS256", "k1", "", Claims("{\"n\":5,\"o\":{\"a\":1}}")), "n"), "5");
    EXPECT_EQ(LeseClaim(tok("RS256", "k1", "", Claims("{\"n\":5,\"o\":{\"a\":1}}")), "o"), "{\"a\":1}");
}

// Lets the openssl program read the converted key, so an error in the encoding shows up
// independently of the code that wrote it. The program has to be installed on the machine that
// runs the tests.
TEST(OidcToken, JwkToPemMatchesOpenssl) {
    json k = json::parse(Idp().Jwk("k1"));
    std::string pem, msg;
    ASSERT_TRUE(JwkZuPEM(k["n"], k["e"], pem, msg)) << msg;
    test::TTempDir dir("jwkpem");
    dir.Write("k.pem", pem);
    std::string out;
    ASSERT_TRUE(test::RunCommand("openssl pkey -pubin -in " + dir.File("k.pem") + " -noout -text", &out));
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
    EXPECT_FALSE(JwkZuPEM("", "AQAB", pem, msg));
    EXPECT_EQ(msg, "Der Schlüssel aus dem JWKS enthält keinen Modulus (Feld \"n\").");
    // The modulus is valid Base64URL here so that the check gets as far as the exponent; "*" does
    // not belong to that alphabet.
    EXPECT_FALSE(JwkZuPEM("AA", "A*", pem, msg));
    EXPECT_EQ(msg, "Der Exponent (Feld \"e\") des Schlüssels ist kein gültiges Base64URL.");
}

// ---- the HTTPS client ----

TEST(OidcHttp, SchemeRedirectsAndBasicHeader) {
    Idp().Reset();
    TOIDCHttpClient client(true, Idp().CAFile());
    try {
        // The scheme is judged before any connection, otherwise the message would speak of an
        // unreachable host. The query is masked in it: "?..." followed by the full stop of the
        // sentence.
        client.Get("http://127.0.0.1:1/x?code=geheim");
        FAIL();
    } catch (const EOIDCHttpError& e) {
        EXPECT_STREQ(e.what(),
                     "OIDC-Adresse ist kein HTTPS: http://127.0.0.1:1/x?.... Discovery-Dokument und die "
                     "Werte unter [OIDC] auf \"https://\" umstellen.");
    }
    // Three redirects are followed and the fourth is an error, which keeps a provider that
    // redirects in circles from holding the login.
    EXPECT_EQ(client.Get(Idp().Url("/redirect/3")).StatusCode, 200);
    EXPECT_THROW(client.Get(Idp().Url("/redirect/4")), EOIDCHttpError);
    // HTTPS is demanded for redirect targets as well, not only for the address the caller passed.
    EXPECT_THROW(client.Get(Idp().Url("/to_http")), EOIDCHttpError);
    // An error status is an ordinary result that the caller has to look at; exceptions are left
    // for requests that could not be carried out as allowed.
    EXPECT_EQ(TOIDCHttpClient(true, Idp().CAFile()).Get(Idp().Url("/NOPE")).StatusCode, 404);
    // A POST is not redirected: the 302 comes back as it is, so the form with code and secret does
    // not go to another address.
    EXPECT_EQ(client.PostForm(Idp().Url("/redirect/1"), {"a=b"}, "", "").StatusCode, 302);
    // Name and password are URL-encoded before Base64, as OAuth asks for. Without that, the colon
    // in "cl:ient" would split the pair at the wrong place. In the form, only the first "="
    // separates name and value, so "y=a=b&c" is sent as y=a%3Db%26c.
    TOIDCHttpResponse r = client.PostForm(Idp().Url("/echo"), {"x=1 2", "y=a=b&c"}, "cl:ient", "p%:w rt");
    json echo = json::parse(r.Body);
    EXPECT_EQ(echo["user"], "cl:ient");
    EXPECT_EQ(echo["password"], "p%:w rt");
    EXPECT_EQ(echo["authorization"], "Basic " + Base64Encode("cl%3Aient:p%25%3Aw%20rt"));
    EXPECT_EQ(echo["body"], "x=1%202&y=a%3Db%26c");
    EXPECT_EQ(echo["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(echo["accept"], "application/json");
    EXPECT_EQ(echo["user_agent"], "vyxweb");
    // With neither name nor password no Authorization header is sent, which the provider echoes as
    // an empty text.
    EXPECT_TRUE(json::parse(client.PostForm(Idp().Url("/echo"), {}, "", "").Body)["authorization"] == "");
    // without the provider's CA the certificate is refused; the CA file must exist
    try {
        TOIDCHttpClient(true, "").Get(Idp().Url("/redirect/0"));
        FAIL();
    } catch (const EOIDCHttpError& e) {
        EXPECT_TRUE(
            StartsStr("OIDC-Provider nicht erreichbar: " + Idp().Url("/redirect/0") + " - ", e.what()));
        EXPECT_NE(std::string(e.what()).find("(derzeit nicht gesetzt)"), std::string::npos) << e.what();
    }
    try {
        TOIDCHttpClient(true, "/nicht/da.pem").Get(Idp().Url("/redirect/0"));
        FAIL();
    } catch (const EOIDCHttpError& e) {
        EXPECT_TRUE(
            StartsStr("CA-Datei aus [OIDC] TLSCABundle nicht gefunden: \"/nicht/da.pem\".", e.what()));
    }
    // The same address works without any CA once checking is switched off, so the two failures
    // above came from the certificate settings and not from the connection.
    EXPECT_EQ(TOIDCHttpClient(false, "").Get(Idp().Url("/redirect/0")).StatusCode, 200);
}

TEST(OidcHttp, DiscoveryChecks) {
    Idp().Reset();
    // Drops a discovery document that an earlier test may have cached; otherwise the count of
    // fetches below would be 0.
    LeereOidcRegister();
    TOIDCHttpClient client(true, Idp().CAFile());
    TOIDCDiscovery d;
    std::string msg;
    EXPECT_TRUE(HoleDiscovery(&client, "", Idp().Url(), d, msg)) << msg;
    EXPECT_EQ(d.TokenEndpoint, Idp().Url("/token"));
    // HoleDiscovery answers from the cache if it can, whereas LadeDiscovery, used below, asks the
    // provider, so each changed answer takes effect.
    EXPECT_TRUE(HoleDiscovery(&client, "", Idp().Url(), d, msg));
    EXPECT_EQ(json::parse(Idp().Stats())["discovery"], 1); // cached
    // The trailing slash does no harm when the document address is built, so the document is
    // found. The issuer in it is compared exactly and differs, and the message has to point to the
    // slash, which is easy to overlook.
    EXPECT_FALSE(LadeDiscovery(&client, "", Idp().Url("/"), d, msg));
    EXPECT_TRUE(EndsStr("- hier unterscheiden sich beide Werte nur im abschließenden Schrägstrich.", msg))
        << msg;
    // The row with 600 nested arrays is well-formed JSON and is refused for its depth alone, with
    // a message that begins like the one for HTML.
    struct {
        std::string Set, Expect;
    } cases[] = {
        {"{\"discovery_status\":503}", "Der Provider hat das Discovery-Dokument mit HTTP 503 beantwortet ("},
        {"{\"discovery_body\":\"<html>\"}",
         "Die Antwort auf " + Idp().Url("/.well-known/openid-configuration") + " ist kein JSON-Objekt."},
        {"{\"discovery_body\":\"{\\\"a\\\":" + std::string(600, '[') + std::string(600, ']') + "}\"}",
         "Die Antwort auf "},
        {"{\"discovery_remove\":[\"jwks_uri\"]}", "Das Discovery-Dokument unter "},
        {"{\"issuer\":\"https://anders.example\"}",
         "Der Provider meldet im Discovery-Dokument den Issuer \"https://anders.example\""},
    };
    for (const auto& c : cases) {
        // Settings add up in the provider, so the previous row has to be cleared before the next
        // is applied.
        Idp().Reset();
        Idp().Set(c.Set);
        EXPECT_FALSE(LadeDiscovery(&client, "", Idp().Url(), d, msg)) << c.Set;
        EXPECT_TRUE(StartsStr(c.Expect, msg)) << msg;
        // d was filled by the successful calls above; a failed load must not leave it looking
        // usable.
        EXPECT_FALSE(d.Loaded);
    }
    Idp().Reset();
}

// ---- the flow against the fake provider ----

const char* kSecret = "S3hr:Geheim%42";

// Runs the login over real HTTP against one server for all tests of the class. Login plays the
// browser's part up to the callback, and the tests check status, cookies, sessions, log and what
// the provider received. Options changed on the shared server have to be set back by the test that
// changed them.
class OidcFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Idp() starts the provider if no test has done so yet; its address and CA file are needed
        // for the ini text. The redirect path differs from the default /oidc/callback, so the
        // tests show that the setting is followed.
        Server = new test::TTestServer(test::DefaultIni(
            "[OIDC]\nAktiv=1\nIssuer=" + Idp().Url() + "\nClientID=vyxweb\nClientSecret=" + kSecret +
            "\nTLSCABundle=" + Idp().CAFile() + "\nRedirectPath=/sso/zurueck\n"));
        ASSERT_TRUE(Server->Start());
        // The port is known only after Start, so the public address cannot be part of the ini
        // text.
        Server->Service().IniOptions.OIDC.PublicBaseURL =
            "http://127.0.0.1:" + std::to_string(Server->Port());
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        // The function 'Fremd' exists but is linked to nobody. It is there for the test that picks
        // a function which was not offered.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, VYXWEB, OIDC_KENNUNG) VALUES ('Eins', 1, 'id-eins'), "
            "('Drei', 1, 'id-drei'), ('Keine', 1, 'id-keine');"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN) VALUES ('ELW', '', NULL, "
            "0), "
            "('Stab', '', NULL, 0), ('Lage', '', NULL, 0), ('Fremd', '', NULL, 0);"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('ELW', 'eins'), ('ELW', "
            "'drei'), "
            "('Stab', 'drei'), ('Lage', 'drei');");
        Server->Folder().Write("html/default/index.html", "Startseite");
        // The placeholders let the refusal text of the server appear in the body, where the tests
        // look for it.
        Server->Folder().Write("html/error.htm",
                               "<html><body><h1>%ERROR_TITEL%</h1><p>%ERROR_BESCHREIBUNG%</p></body></html>");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        // Reset has to come before Set, or it would clear the secret that the provider is to
        // expect. The caches for discovery and keys are not emptied here; tests that count fetches
        // or change those documents do it themselves.
        Idp().Reset();
        Idp().Set(std::string("{\"client_secret\":\"") + kSecret + "\"}");
        SessionList().Clear();
        LeereFunktionswahlen();
    }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    static std::string CookieOf(const test::THttpResult& r, const std::string& name) {
        auto range = r.Headers.equal_range("set-cookie");
        for (auto it = range.first; it != range.second; ++it)
            if (StartsStr(name + "=", it->second)) {
                std::string v = it->second.substr(name.size() + 1);
                return v.substr(0, v.find(';'));
            }
        return "<none>";
    }
    static std::string PathOf(const std::string& url) {
        std::string p = url.substr(url.find('/', 8));
        return p;
    }
    struct TRun {
        test::THttpResult Start, Authorize, Callback;
        std::string OidcCookie, CallbackPath;
    };
    // /oidc/start, the provider's authorization endpoint for `sub`, and the callback (unless `callback` is
    // false).
    TRun Login(const std::string& sub, bool callback = true) {
        // Set changes only the keys it is given, so the client secret from SetUp stays. The claims
        // object is replaced as a whole, which matters to tests that set claims of their own.
        Idp().Set("{\"claims\":{\"sub\":\"" + sub + "\",\"preferred_username\":\"x\"}}");
        TRun run;
        // Server and provider get separate clients, so cookies of one do not reach the other; the
        // login cookie is handed on explicitly.
        test::THttpClient ours(Base());
        run.Start = ours.Get("/oidc/start");
        EXPECT_EQ(run.Start.Status, 302) << run.Start.Body;
        run.OidcCookie = CookieOf(run.Start, "vyxweb-oidc");
        std::string loc = run.Start.Header("location");
        EXPECT_TRUE(StartsStr(Idp().Url("/authorize?response_type=code&client_id=vyxweb&redirect_uri=" +
                                        UrlKodiere(Base() + "/sso/zurueck")),
                              loc))
            << loc;
        // The request goes to the provider directly, with the path and query that the server put
        // into its redirect.
        test::THttpClient idp(Idp().Url());
        run.Authorize = idp.Get(PathOf(loc));
        run.CallbackPath = PathOf(run.Authorize.Header("location"));
        if (callback) run.Callback = Callback(run.CallbackPath, run.OidcCookie);
        return run;
    }
    // Uses a fresh client that has just the given cookie. A test can thus repeat a callback or
    // play another browser by passing a different value.
    test::THttpResult Callback(const std::string& path, const std::string& cookie) {
        test::THttpClient ours(Base());
        ours.SetCookie("vyxweb-oidc=" + cookie);
        return ours.Get(path, {"X-Requested-With: XMLHttpRequest"});
    }
    static test::TTestServer* Server;
};
test::TTestServer* OidcFlow::Server = nullptr;

TEST_F(OidcFlow, OneFunctionLogsInAtOnce) {
    TRun run = Login("id-eins");
    EXPECT_EQ(run.Callback.Status, 302) << run.Callback.Body;
    EXPECT_EQ(run.Callback.Header("location"), "/");
    EXPECT_EQ(CookieOf(run.Callback, "vyxweb-oidc"), "");
    std::string sid = CookieOf(run.Callback, "vyxweb-Session");
    ASSERT_NE(sid, "<none>");
    auto sessions = SessionList().Snapshot();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->Value("benutzer"), "Eins");
    EXPECT_EQ(sessions[0]->Value("funktion"), "ELW");
    // The default way of authenticating puts the secret into the form; the next test covers the
    // header.
    json last = json::parse(Idp().Stats())["last_token_request"];
    EXPECT_EQ(last["form"]["client_secret"], kSecret);
    EXPECT_EQ(last["form"]["grant_type"], "authorization_code");
    // The log must not contain the secret even though it was just used in a request.
    EXPECT_EQ(Server->LogText().find(kSecret), std::string::npos);
    // the same callback again: the attempt is used up
    test::THttpResult again = Callback(run.CallbackPath, run.OidcCookie);
    EXPECT_EQ(again.Status, 403);
    EXPECT_NE(Server->LogText().find("Der Anmeldevorgang ist abgelaufen oder wurde bereits abgeschlossen."),
              std::string::npos);
}

TEST_F(OidcFlow, ThreeFunctionsChooseOne) {
    // The odd spelling shows that the method name is compared without regard to case.
    Server->Service().IniOptions.OIDC.TokenAuthMethod = "Client_Secret_Basic";
    TRun run = Login("id-drei");
    // Set back right after the login, before the first ASSERT, because a failing ASSERT leaves the
    // test and the next one would run with the wrong method.
    Server->Service().IniOptions.OIDC.TokenAuthMethod = "client_secret_post";
    EXPECT_EQ(run.Callback.Status, 302);
    EXPECT_EQ(run.Callback.Header("location"), "/?oidc=funktionswahl");
    json last = json::parse(Idp().Stats())["last_token_request"];
    // The secret contains characters that need encoding, so the expected header is built from its
    // encoded form.
    EXPECT_EQ(last["authorization"], "Basic " + Base64Encode("vyxweb:" + UrlKodiere(kSecret)));
    EXPECT_FALSE(last["form"].contains("client_secret"));
    std::string choice = CookieOf(run.Callback, "vyxweb-oidc");
    ASSERT_EQ(choice.size(), 43u);
    test::THttpClient ours(Base());
    ours.SetCookie("vyxweb-oidc=" + choice);
    test::THttpResult list = ours.Get("/oidc/funktionen");
    ASSERT_EQ(list.Status, 200) << list.Body;
    json l = json::parse(list.Body);
    EXPECT_EQ(l["status"], "funktionswahl");
    ASSERT_EQ(l["funktionen"].size(), 3u);
    EXPECT_EQ(l["funktionen"][0]["wert"], "ELW");
    // only by POST: a link cannot complete the choice
    test::THttpResult viaGet = ours.Get("/oidc/anmelden?funktion=Stab");
    EXPECT_EQ(viaGet.Status, 405);
    // An empty value counts as a missing parameter. The error must not consume the choice, since
    // the next request completes it with the same cookie.
    test::THttpResult noFunction =
        ours.Post("/oidc/anmelden", "funktion=", "application/x-www-form-urlencoded",
                  {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(noFunction.Status, 400);
    EXPECT_NE(
        noFunction.Body.find("Ungültiger Aufruf: Der Aufruf von /oidc/anmelden enthält keinen Parameter "
                             "&quot;funktion&quot;."),
        std::string::npos)
        << noFunction.Body;
    test::THttpResult done =
        ours.Post("/oidc/anmelden", "funktion=Stab", "application/x-www-form-urlencoded");
    EXPECT_EQ(done.Status, 200) << done.Body;
    EXPECT_EQ(done.Body, "{\"status\":\"angemeldet\"}");
    auto sessions = SessionList().Snapshot();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->Value("funktion"), "Stab");
    // The choice was consumed by the login before, so repeating the request must not open a second
    // session.
    test::THttpResult twice =
        ours.Post("/oidc/anmelden", "funktion=Stab", "application/x-www-form-urlencoded",
                  {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(twice.Status, 403);
    EXPECT_NE(twice.Body.find("Die Anmeldung über Single Sign-On ist abgelaufen."), std::string::npos)
        << twice.Body;
}

TEST_F(OidcFlow, FunctionNotOfferedAndChoiceExpiry) {
    TRun run = Login("id-drei");
    std::string choice = CookieOf(run.Callback, "vyxweb-oidc");
    test::THttpClient ours(Base());
    ours.SetCookie("vyxweb-oidc=" + choice);
    // The function exists in the database but was not in the list for this user, so the server has
    // to compare with what it offered. A wrong pick ends the choice, and the user has to start
    // again.
    test::THttpResult r = ours.Post("/oidc/anmelden", "funktion=Fremd", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Status, 403) << r.Body;
    EXPECT_EQ(SessionList().Count(), 0u);
    EXPECT_EQ(ours.Get("/oidc/funktionen").Status, 403); // used up all the same
    // a choice expires after five minutes
    int64_t clock = MonotonicMSec();
    run = Login("id-drei");
    choice = CookieOf(run.Callback, "vyxweb-oidc");
    // Replaced only after the login, so that the choice was stored with the real time and just the
    // requests after it see the later one.
    SetMonotonicProvider([&] { return clock + kOidcChoiceLifeMs + 1000; });
    test::THttpClient late(Base());
    late.SetCookie("vyxweb-oidc=" + choice);
    EXPECT_EQ(late.Get("/oidc/funktionen").Status, 403);
    SetMonotonicProvider(nullptr);
}

TEST_F(OidcFlow, UserWithoutFunctionIsRefused) {
    TRun run = Login("id-keine");
    EXPECT_EQ(run.Callback.Status, 403);
    EXPECT_NE(
        run.Callback.Body.find("Keine Berechtigung: Für diesen Benutzer ist keine Funktion freigegeben."),
        std::string::npos)
        << run.Callback.Body;
    EXPECT_EQ(SessionList().Count(), 0u);
}

// For each failure the browser gets the same general text, while the exact reason is found in the
// log. The rows need different orders of setting and login, depending on which step of the flow
// reads the setting.
TEST_F(OidcFlow, CallbackRefusals) {
    struct TCase {
        std::string Name, Set, Log;
        bool OtherBrowser = false;
    };
    std::vector<TCase> cases = {
        {"error",
         "{\"redirect_error\":{\"error\":\"access_denied\",\"error_description\":\"Nein \\\"<b>\\\"\"}}",
         "Der OIDC-Provider hat die Anmeldung abgelehnt (Fehlercode \"access_denied\"): Nein   b. Die "
         "Anmeldung "
         "wurde nicht durchgeführt."},
        {"other browser", "{}", "Die Anmeldung wurde nicht in dem Browser fortgesetzt", true},
        {"wrong iss", "{\"iss_param\":\"https://boese.example\"}",
         "Die Rückmeldung stammt von einem anderen Anbieter als dem konfigurierten: gemeldet wurde "
         "\"https://boese.example\""},
        {"token 201", "{\"token_status\":201}",
         "Der OIDC-Provider hat den Token-Tausch mit HTTP 201 abgelehnt."},
        {"no id_token", "{\"omit_id_token\":true}",
         "Die Antwort des Token-Endpunkts enthält kein \"id_token\"."},
        {"token no json", "{\"token_body\":\"[[[\"}",
         "Die Antwort des Token-Endpunkts ist kein JSON-Objekt."},
        {"wrong secret", "{\"client_secret\":\"anders\"}",
         "Der OIDC-Provider hat den Token-Tausch mit HTTP 401 abgelehnt (invalid_client): Client unbekannt. "
         "Der "
         "Provider hat die Zugangsdaten des Clients abgelehnt"},
        {"aud", "{\"claims\":{\"sub\":\"id-eins\",\"aud\":\"fremd\"}}",
         "Das id_token des OIDC-Providers ist ungültig: Das ID-Token ist nicht für diesen Server bestimmt."},
        {"no sub", "{\"claims_remove\":[\"sub\"]}", "Das id_token enthält keinen Wert im Feld \"sub\""},
        {"unusable key set", "{\"jwks_body\":\"{\\\"keys\\\":[{\\\"kty\\\":\\\"EC\\\"}]}\"}",
         "Das JWKS des Anmeldedienstes enthält keinen Schlüssel mit der kid \"k1\""},
    };
    for (const auto& c : cases) {
        Idp().Reset();
        Idp().Set(std::string("{\"client_secret\":\"") + kSecret + "\"}");
        // Without this the keys cached by an earlier row would be used, and the row with the
        // unusable key set would not have its document fetched.
        OIDCJwksCache().Zuruecksetzen();
        // This login runs with correct answers and stops before the callback. Settings applied
        // after it affect only the token exchange and the checks that follow.
        TRun run = Login("id-eins", false);
        Idp().Set(c.Set);
        // These two faults are part of the redirect that the provider sends back, so the login has
        // to run again after they are set.
        if (c.Name == "error" || c.Name == "wrong iss") run = Login("id-eins", false);
        if (c.Name == "aud" || c.Name == "no sub") {
            Idp().Set(c.Set);
            run = Login("id-eins", false);
            // Login has just replaced the claims with its own, so the row's claims are put in once
            // more before the callback fetches the token.
            Idp().Set(c.Set);
        }
        // A foreign value stands for a browser that did not start the login; the state in the path
        // is still valid.
        test::THttpResult r =
            Callback(run.CallbackPath, c.OtherBrowser ? std::string("fremd") : run.OidcCookie);
        EXPECT_EQ(r.Status, 403) << c.Name << " " << r.Body;
        EXPECT_NE(r.Body.find("Keine Berechtigung: Die Anmeldung über Single Sign-On ist fehlgeschlagen."),
                  std::string::npos)
            << c.Name << " " << r.Body;
        // The cookie is cleared on refusal too, so no stale attempt stays in the browser.
        EXPECT_EQ(CookieOf(r, "vyxweb-oidc"), "") << c.Name;
        EXPECT_NE(Server->LogText().find(c.Log), std::string::npos) << c.Name;
        EXPECT_EQ(SessionList().Count(), 0u) << c.Name;
        // The refusal must not consume the attempt. Otherwise anybody who gets hold of a callback
        // address could end somebody else's login.
        if (c.OtherBrowser) { // the right browser can still finish
            test::THttpResult right = Callback(run.CallbackPath, run.OidcCookie);
            EXPECT_EQ(right.Status, 302) << right.Body;
            // This login succeeded and opened a session, which would break the count of 0 in the
            // next row.
            SessionList().Clear();
        }
    }
    EXPECT_EQ(Server->LogText().find(kSecret), std::string::npos);
}

TEST_F(OidcFlow, MissingStateOrCodeAndUnknownState) {
    test::THttpClient ours(Base());
    struct {
        std::string Path, Log;
    } cases[] = {
        {"/sso/zurueck?code=abc", "enthält keinen Parameter \"state\""},
        {"/sso/zurueck?code=abc&state=unbekannt",
         "Der Anmeldevorgang ist abgelaufen oder wurde bereits abgeschlossen"},
    };
    for (const auto& c : cases) {
        test::THttpResult r = ours.Get(c.Path);
        EXPECT_EQ(r.Status, 403) << c.Path;
        EXPECT_NE(Server->LogText().find(c.Log), std::string::npos) << c.Path;
    }
    // Attempt, state and cookie are genuine here, so the missing code is the only thing left to
    // refuse.
    TRun run = Login("id-eins", false);
    // Removes the parameter with the "&" behind it: "?code=abc&state=s" becomes "?state=s".
    std::string path = std::regex_replace(run.CallbackPath, std::regex("code=[^&]*&?"), "");
    test::THttpResult r = Callback(path, run.OidcCookie);
    EXPECT_EQ(r.Status, 403);
    EXPECT_NE(Server->LogText().find("enthält keinen Autorisierungscode (Parameter \"code\")"),
              std::string::npos);
}

TEST_F(OidcFlow, RotatedKeyReloadsOncePerMinute) {
    int64_t clock = MonotonicMSec();
    // The clock stands still except where the test moves it, so the time between reloads does not
    // depend on how long the logins take.
    SetMonotonicProvider([&] { return clock; });
    // Starts without keys, so the first login must fetch them and the count begins at 1.
    OIDCJwksCache().Zuruecksetzen();
    EXPECT_EQ(Login("id-eins").Callback.Status, 302);
    SessionList().Clear();
    EXPECT_EQ(json::parse(Idp().Stats())["jwks"], 1);
    // The token now names a kid that the cached set lacks. The server fetches the set once more
    // and checks the token again within the same login.
    Idp().Set("{\"signing_key\":\"k2\",\"jwks_keys\":[\"k2\"]}");
    EXPECT_EQ(Login("id-eins").Callback.Status, 302); // reloaded once
    SessionList().Clear();
    EXPECT_EQ(json::parse(Idp().Stats())["jwks"], 2);
    // The keys change a second time. Only 30 seconds have passed since the reload, so the old set
    // stays and the login fails although the provider is in order. After another 31 seconds the
    // distance is 61 and the fetch is allowed.
    Idp().Set("{\"signing_key\":\"other\",\"jwks_keys\":[\"other\"]}");
    clock += 30000;
    EXPECT_EQ(Login("id-eins").Callback.Status, 403); // within 60 s: no second reload
    EXPECT_EQ(json::parse(Idp().Stats())["jwks"], 2);
    clock += 31000;
    EXPECT_EQ(Login("id-eins").Callback.Status, 302);
    EXPECT_EQ(json::parse(Idp().Stats())["jwks"], 3);
    SetMonotonicProvider(nullptr);
}

TEST_F(OidcFlow, StartRefusalsAndRoutes) {
    Idp().Set("{\"discovery_body\":\"kein json\"}");
    // A discovery document cached by an earlier test would let the start succeed, and the broken
    // one would not be asked for.
    LeereOidcRegister();
    test::THttpClient ours(Base());
    test::THttpResult r = ours.Get("/oidc/start");
    EXPECT_EQ(r.Status, 403);
    // The start failed before an attempt existed, so the browser must not get a cookie for it.
    EXPECT_EQ(CookieOf(r, "vyxweb-oidc"), "<none>");
    EXPECT_NE(Server->LogText().find("OIDC-Anmeldung abgebrochen: Die Antwort auf "), std::string::npos);
    Idp().Reset();
    // the start on another host name is sent to the public address once
    test::THttpResult other = ours.Get("/oidc/start", {"Host: 10.9.9.9"});
    EXPECT_EQ(other.Status, 302);
    // The parameter marks a request that was already redirected; a second mismatch can be
    // recognised and does not lead to an endless loop.
    EXPECT_EQ(other.Header("location"), Base() + "/oidc/start?umgeleitet=1");
    // password login is refused while only single sign-on is allowed
    Server->Service().IniOptions.OIDC.AllowLocalLogin = false;
    test::THttpResult local =
        ours.Post("/action/anmelden/pruefen", "benutzer=Eins&passwort=x", "application/x-www-form-urlencoded",
                  {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(local.Status, 403);
    EXPECT_NE(
        local.Body.find("Die Anmeldung mit Benutzername und Kennwort ist auf diesem Server abgeschaltet."),
        std::string::npos)
        << local.Body;
    Server->Service().IniOptions.OIDC.AllowLocalLogin = true;
    // switched off: none of the paths is routed here
    Server->Service().IniOptions.OIDC.Aktiv = false;
    EXPECT_EQ(ours.Get("/oidc/funktionen").Body.find("Single Sign-On"), std::string::npos);
    Server->Service().IniOptions.OIDC.Aktiv = true;
}

// Warnings at start; a RedirectPath of /oidc/start makes the start path the callback (its row comes first).
TEST(OidcStart, WarningsAndCallbackRowFirst) {
    Idp().Reset();
    // Needs a server of its own because the warnings are written at start from the ini text. The
    // path "//oidc/START/" shows that slashes and case are evened out before it is compared with
    // /oidc/start.
    test::TTestServer server(test::DefaultIni("[OIDC]\nAktiv=1\nIssuer=" + Idp().Url() +
                                              "\nClientID=c\nTLSVerify=0\nRedirectPath=//oidc/START/\n"));
    ASSERT_TRUE(server.Start());
    server.Service().IniOptions.OIDC.PublicBaseURL = "http://127.0.0.1:" + std::to_string(server.Port());
    std::string log = server.LogText();
    EXPECT_NE(
        log.find("OIDC: [OIDC] TLSVerify=0 - die Zertifikate des Anmeldedienstes werden nicht geprüft."),
        std::string::npos);
    EXPECT_NE(log.find("OIDC: [OIDC] RedirectPath zeigt auf /oidc/start."), std::string::npos);
    test::THttpClient c("http://127.0.0.1:" + std::to_string(server.Port()));
    // The callback answers here instead of the start: a start would redirect to the provider,
    // whereas the callback misses its state and refuses with 403.
    EXPECT_EQ(c.Get("/oidc/start").Status, 403);
    EXPECT_NE(server.LogText().find("enthält keinen Parameter \"state\""), std::string::npos)
        << server.LogText();
}

} // namespace
