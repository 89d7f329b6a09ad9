/*
 * Checks an ID token against the provider's JWKS, which the caller passes in as text.
 * PruefeIDTokenAt runs the chain: split the token, check its header, pick the key, rebuild it as
 * PEM, verify the signature, then judge the claims. The order matters, because the payload may
 * only count once the signature holds. A failing step ends the chain with false and a German
 * message. An unknown kid is flagged separately through kidFehlt, so that the caller can tell it
 * from other failures and fetch the JWKS again.
 */
#include "auth/oidctoken.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "auth/oidc.h"
#include "common/base64.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"

namespace vyx {

using nlohmann::json;

namespace {
// Used for message texts only. The decision rests on RsaJwtAlgorithms, so a change there has to be
// repeated here by hand.
const char* const kAlgListe = "RS256, RS384, RS512";

// Compares exactly, so "rs256" is refused. PruefeSignatur passes the same list to VerifyJwt, which
// keeps the header check, the key choice and the verification in agreement.
bool AlgZugelassen(const std::string& alg) {
    const auto& a = RsaJwtAlgorithms();
    return std::find(a.begin(), a.end(), alg) != a.end();
}

std::string OhneLeer(const std::string& s) {
    return s.empty() ? std::string("(ohne)") : s;
}

// Names a key in messages by its descriptive fields, without the key material. A key without alg
// reads for example "kid=k1/kty=RSA/use=sig/alg=(ohne)".
std::string SchluesselText(const json& k) {
    return "kid=" + OhneLeer(JsonMemberText(k, "kid")) + "/kty=" + OhneLeer(JsonMemberText(k, "kty")) +
           "/use=" + OhneLeer(JsonMemberText(k, "use")) + "/alg=" + OhneLeer(JsonMemberText(k, "alg"));
}

std::string SchluesselListeText(const json& keys) {
    std::vector<std::string> parts;
    for (const json& k : keys)
        if (k.is_object()) parts.push_back(SchluesselText(k));
    return parts.empty() ? std::string("(keine auswertbaren Einträge)") : JoinStrings(parts, "; ");
}

// A member read as a number: a JSON integer, or a string holding a 64-bit decimal integer.
std::optional<int64_t> JsonMemberZahl(const json& o, const char* name) {
    // An empty result covers both a missing member and one that cannot be read as a number;
    // PruefeClaims refuses the token in either case for exp and iat.
    auto it = o.find(name);
    if (it == o.end()) return std::nullopt;
    if (it->is_number_integer()) {
        // A larger unsigned value would turn negative in the conversion below, and a far future
        // time would look long past.
        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
        return it->get<int64_t>();
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // Fractions are cut off, so 1700000000.5 gives 1700000000. The bounds stay just inside the
        // 64-bit range, because casting a double beyond it is undefined.
        if (d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
        return std::nullopt;
    }
    if (it->is_string()) {
        std::string s = it->get<std::string>();
        size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        // INT64_MAX has 19 digits, so anything longer cannot fit. A 19-digit text such as
        // "9999999999999999999" can still be too large; stoll then throws and the result is empty.
        if (i >= s.size() || s.size() - i > 19) return std::nullopt;
        // Needed because stoll alone would accept "12abc" as 12.
        for (size_t j = i; j < s.size(); ++j)
            if (s[j] < '0' || s[j] > '9') return std::nullopt;
        try {
            return std::stoll(s);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// DER pieces of the SubjectPublicKeyInfo.
std::string DerLaenge(size_t n) {
    // Below 128 the length is its own single byte. Above that, the first byte is 0x80 plus the
    // number of length bytes that follow, high byte first: 200 gives 81 C8, and 270 gives 82 01
    // 0E.
    if (n < 128) return std::string(1, char(n));
    if (n <= 255) return std::string("\x81") + char(n);
    if (n <= 65535) return std::string("\x82") + char(n >> 8) + char(n & 255);
    throw std::runtime_error("DER-Länge " + std::to_string(n) +
                             " wird nicht unterstützt (Schlüssel unrealistisch groß).");
}

// The length covers the finished content, so nested structures have to be built from the inside
// out.
std::string DerElement(char tag, const std::string& content) {
    return std::string(1, tag) + DerLaenge(content.size()) + content;
}

// DER integers are signed and must be as short as possible. Leading zero bytes are removed down to
// the last byte, then one is put back if the top bit is set, since the number would otherwise read
// as negative. So 00 00 C1 becomes 00 C1, while 01 00 01 stays as it is.
std::string DerZahl(std::string bytes) {
    size_t z = 0;
    while (z + 1 < bytes.size() && bytes[z] == 0) ++z;
    bytes.erase(0, z);
    if (bytes.empty()) throw std::runtime_error("Leerer Zahlenwert im Schlüssel.");
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return DerElement(0x02, bytes);
}
} // namespace

// Accepts the URL alphabet with or without trailing "=". The "+" and "/" of ordinary Base64 are
// refused, because they appear in the text only as replacements made here.
std::optional<std::string> Base64UrlDekodiere(std::string_view text) {
    std::string s(text);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return std::nullopt;
    }
    // Base64Decode gets the padding put back: "QQ" becomes "QQ==". A remainder of 1 cannot occur
    // in valid input, as one character carries 6 bits and a byte needs 8.
    switch (s.size() % 4) {
    case 1:
        return std::nullopt;
    case 2:
        s += "==";
        break;
    case 3:
        s += "=";
        break;
    default:
        break;
    }
    return Base64Decode(s);
}

// A missing member, null, an empty string and a non-object all give an empty text, so callers that
// must tell them apart have to look at the JSON themselves. Other types come back as JSON text:
// the number 5 gives "5".
std::string JsonMemberText(const json& o, const std::string& name) {
    if (!o.is_object()) return std::string();
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Falls back to the bare number when the time cannot be broken down into a date, so a message can
// be built for absurd claim values too. Zero gives "0 (1970-01-01 00:00:00 UTC)".
std::string OidcZeitText(int64_t t) {
    time_t tt = time_t(t);
    struct tm tm {};
    if (!gmtime_r(&tt, &tm)) return std::to_string(t);
    char buf[32];
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::to_string(t);
    return std::to_string(t) + " (" + buf + " UTC)";
}

// Longer values are cut to eight characters so that messages do not carry the whole nonce:
// "abcdefghij" is shown as "abcdefgh..." with length 10.
std::string OidcNonceText(const std::string& nonce) {
    if (nonce.empty()) return "(leer)";
    size_t len = Utf8Length(nonce);
    std::string shown = len > 8 ? Utf8Copy(nonce, 8) + "..." : nonce;
    return "\"" + shown + "\" (Länge " + std::to_string(len) + ")";
}

// Header and payload are returned decoded, the signature still in its Base64URL form. The three
// outputs are written only on success.
bool ZerlegeJWT(const std::string& token, std::string& header, std::string& payload, std::string& signature,
                std::string& message) {
    std::string t = Trim(token);
    if (t.empty()) {
        message = "Es wurde kein ID-Token übergeben.";
        return false;
    }
    // Exactly two dots guarantee that both find calls below succeed. An encrypted token in compact
    // form has four dots and is reported as having five sections.
    size_t dots = size_t(std::count(t.begin(), t.end(), '.'));
    if (dots != 2) {
        message = "Das ID-Token ist nicht wie ein JWT aufgebaut: erwartet werden drei durch Punkt getrennte "
                  "Abschnitte (Kopf.Nutzdaten.Signatur), vorhanden sind " +
                  std::to_string(dots + 1) + ".";
        return false;
    }
    size_t a = t.find('.'), b = t.find('.', a + 1);
    std::string h = t.substr(0, a), p = t.substr(a + 1, b - a - 1), s = t.substr(b + 1);
    if (h.empty() || p.empty() || s.empty()) {
        message = "Das ID-Token enthält einen leeren Abschnitt (Kopf, Nutzdaten oder Signatur).";
        return false;
    }
    auto hd = Base64UrlDekodiere(h);
    if (!hd) {
        message = "Der Kopf (Header) des ID-Tokens ist kein gültiges Base64URL.";
        return false;
    }
    auto pd = Base64UrlDekodiere(p);
    if (!pd) {
        message = "Die Nutzdaten (Payload) des ID-Tokens sind kein gültiges Base64URL.";
        return false;
    }
    header = *hd;
    payload = *pd;
    signature = s;
    return true;
}

// Reads alg and kid from the header before anything is verified, so both are only claims of the
// token at this point. An empty kid is no error here; WaehleJwksSchluessel deals with it. The mere
// presence of "crit" refuses the token, whatever its value.
bool PruefeKopf(const std::string& header, std::string& alg, std::string& kid, std::string& message) {
    json h = ParseJSONGuarded(header);
    if (!h.is_object()) {
        message = "Der Kopf (Header) des ID-Tokens ist kein gültiges JSON-Objekt.";
        return false;
    }
    alg = JsonMemberText(h, "alg");
    kid = JsonMemberText(h, "kid");
    if (alg.empty()) {
        message = "Der Kopf des ID-Tokens nennt kein Signaturverfahren (Feld \"alg\"). Ein Token ohne "
                  "Verfahrensangabe wird abgelehnt.";
        return false;
    }
    if (!AlgZugelassen(alg)) {
        message = "Das ID-Token gibt das Signaturverfahren \"" + alg +
                  "\" an. Zugelassen sind ausschließlich " + kAlgListe +
                  ". Insbesondere \"none\" und die HMAC-Verfahren (HS256/HS384/HS512) werden abgelehnt, weil "
                  "ein Angreifer sich damit ein gültiges Token selbst ausstellen könnte.";
        return false;
    }
    // Extensions that must be understood (RFC 7515 section 4.1.11): none is, so the token is refused.
    if (h.contains("crit")) {
        message = "Der Kopf des ID-Tokens verlangt mit \"crit\" die Beachtung von Erweiterungen, die dieser "
                  "Server nicht kennt. Das Token wird abgelehnt.";
        return false;
    }
    return true;
}

// With a kid, only the first key carrying it is considered, and there is no fallback to another.
// Without a kid, exactly one suitable key must exist. kidFehlt becomes true only when a kid was
// given and a non-empty key list lacks it; an unreadable or empty JWKS leaves it false.
bool WaehleJwksSchluessel(const std::string& jwks, const std::string& kid, std::string& pem,
                          std::string& keyAlg, std::string& message, bool& kidFehlt) {
    kidFehlt = false;
    if (Trim(jwks).empty()) {
        message = "Es liegt kein JWKS-Dokument des Anmeldedienstes vor (leerer Inhalt). Prüfen Sie, ob der "
                  "Endpunkt jwks_uri erreichbar ist.";
        return false;
    }
    json doc = ParseJSONGuarded(jwks);
    if (!doc.is_object()) {
        message = "Das JWKS-Dokument des Anmeldedienstes ist kein gültiges JSON-Objekt.";
        return false;
    }
    auto ks = doc.find("keys");
    if (ks == doc.end() || !ks->is_array()) {
        message = "Das JWKS-Dokument des Anmeldedienstes enthält keine Liste \"keys\".";
        return false;
    }
    if (ks->empty()) {
        message = "Das JWKS-Dokument des Anmeldedienstes enthält keine Schlüssel.";
        return false;
    }
    const json* chosen = nullptr;
    int suitable = 0;
    for (const json& k : *ks) {
        if (!k.is_object()) continue;
        if (!kid.empty()) {
            // The type is checked as well, so a key whose kid is the number 5 does not match the
            // token's kid "5", although JsonMemberText would render both alike.
            if (k.contains("kid") && k["kid"].is_string() && k["kid"].get<std::string>() == kid) {
                chosen = &k;
                break;
            }
            continue;
        }
        std::string use = JsonMemberText(k, "use"), alg = JsonMemberText(k, "alg");
        if (JsonMemberText(k, "kty") == "RSA" && (use.empty() || use == "sig") &&
            (alg.empty() || AlgZugelassen(alg))) {
            // Keeps the first suitable key but goes on counting, since two or more without a kid
            // are refused further down as ambiguous.
            if (++suitable == 1) chosen = &k;
        }
    }
    std::string all = SchluesselListeText(*ks);
    if (!chosen) {
        if (!kid.empty()) {
            kidFehlt = true;
            message =
                "Das JWKS des Anmeldedienstes enthält keinen Schlüssel mit der kid \"" + kid +
                "\". Vorhandene Schlüssel: " + all +
                ". Vermutlich hat der Anmeldedienst seine Schlüssel gewechselt - das JWKS muss dann erneut "
                "abgerufen werden.";
        } else {
            message = std::string("Das JWKS des Anmeldedienstes enthält keinen geeigneten Signaturschlüssel "
                                  "(erwartet: kty=RSA, use=sig oder ohne use, alg aus ") +
                      kAlgListe + "). Vorhandene Schlüssel: " + all + ".";
        }
        return false;
    }
    if (kid.empty() && suitable >= 2) {
        message = "Das JWKS enthält " + std::to_string(suitable) +
                  " gleichrangige Signaturschlüssel, das ID-Token nennt aber keine kid. Welcher Schlüssel "
                  "gemeint ist, lässt sich damit nicht bestimmen und wird bewusst nicht geraten. Vorhandene "
                  "Schlüssel: " +
                  all + ".";
        return false;
    }
    const json& k = *chosen;
    std::string desc = SchluesselText(k);
    std::string kty = JsonMemberText(k, "kty"), use = JsonMemberText(k, "use"),
                alg = JsonMemberText(k, "alg");
    std::string n = JsonMemberText(k, "n"), e = JsonMemberText(k, "e");
    // A key found by its kid has not been filtered in the loop, so type, use and algorithm have to
    // be checked here. For a key chosen without a kid these checks repeat what the loop already
    // required.
    if (kty != "RSA") {
        message = "Der Schlüssel " + desc + " ist vom Typ kty=\"" + OhneLeer(kty) +
                  "\". Für die Prüfung von ID-Tokens wird kty=\"RSA\" benötigt.";
        return false;
    }
    if (!use.empty() && use != "sig") {
        message = "Der Schlüssel " + desc + " ist mit use=\"" + use +
                  "\" als Verschlüsselungsschlüssel ausgewiesen und darf nicht zur Signaturprüfung verwendet "
                  "werden. Benötigt wird ein Schlüssel mit use=\"sig\".";
        return false;
    }
    if (!alg.empty() && !AlgZugelassen(alg)) {
        message = "Der Schlüssel " + desc + " ist für das Verfahren \"" + alg +
                  "\" ausgewiesen. Zugelassen sind ausschließlich " + kAlgListe +
                  "; HMAC-Verfahren und \"none\" werden abgelehnt, weil sich damit ein Token fälschen ließe.";
        return false;
    }
    if (n.empty() || e.empty()) {
        message = "Dem Schlüssel " + desc +
                  " fehlen Modulus (\"n\") oder Exponent (\"e\"); er lässt sich nicht verwenden.";
        return false;
    }
    auto nb = Base64UrlDekodiere(n);
    if (!nb) {
        message = "Der Modulus (\"n\") des Schlüssels " + desc + " ist kein gültiges Base64URL.";
        return false;
    }
    // Leading zero bytes do not count towards the key size: 257 bytes starting with one zero are
    // 256 * 8 = 2048 bits. The size is measured in whole bytes.
    size_t z = 0;
    while (z < nb->size() && (*nb)[z] == 0) ++z;
    int bits = int((nb->size() - z) * 8);
    if (bits < kOidcMinRsaBits) {
        message = "Der Signaturschlüssel " + desc + " ist nur " + std::to_string(bits) +
                  " Bit lang. Für die Anmeldung sind mindestens " + std::to_string(kOidcMinRsaBits) +
                  " Bit erforderlich; kürzere Schlüssel gelten als nicht mehr sicher.";
        return false;
    }
    if (!JwkZuPEM(n, e, pem, message)) return false;
    // May stay empty when the JWKS entry names no algorithm; PruefeIDTokenAt then skips its
    // comparison with the header.
    keyAlg = alg;
    return true;
}

// Rebuilds the public key from the modulus and exponent of a JWK, because VerifyJwt is given its
// key as PEM. The DER helpers throw on an empty number or an oversized length; the catch below
// turns that into a message, and pem is assigned only once the text is complete.
bool JwkZuPEM(const std::string& n, const std::string& e, std::string& pem, std::string& message) {
    if (Trim(n).empty()) {
        message = "Der Schlüssel aus dem JWKS enthält keinen Modulus (Feld \"n\").";
        return false;
    }
    if (Trim(e).empty()) {
        message = "Der Schlüssel aus dem JWKS enthält keinen Exponenten (Feld \"e\").";
        return false;
    }
    auto nb = Base64UrlDekodiere(Trim(n));
    if (!nb) {
        message = "Der Modulus (Feld \"n\") des Schlüssels ist kein gültiges Base64URL.";
        return false;
    }
    auto eb = Base64UrlDekodiere(Trim(e));
    if (!eb) {
        message = "Der Exponent (Feld \"e\") des Schlüssels ist kein gültiges Base64URL.";
        return false;
    }
    try {
        // For a 2048-bit modulus with its top bit set and exponent 01 00 01, the numbers take 261
        // and 5 bytes, this sequence 270, the bit string 275 and the whole structure 294.
        std::string rsaKey = DerElement(0x30, DerZahl(*nb) + DerZahl(*eb));
        // The zero byte in front is part of the bit string format and says that no bits of the
        // last byte are unused.
        std::string bitString = DerElement(0x03, std::string(1, '\0') + rsaKey);
        // The explicit length is needed because the constant ends in a zero byte, which a plain C
        // string constructor would drop.
        static const std::string algId("\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 15);
        std::string der = DerElement(0x30, algId + bitString);
        std::string b64 = Base64Encode(der);
        std::string out = "-----BEGIN PUBLIC KEY-----\r\n";
        // PEM lines hold 64 characters and the last may be shorter: 294 bytes give 392 characters,
        // so six full lines and one of 8.
        for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
        out += "-----END PUBLIC KEY-----\r\n";
        pem = std::move(out);
        return true;
    } catch (const std::exception& ex) {
        message =
            std::string("Der öffentliche Schlüssel aus dem JWKS konnte nicht in das PEM-Format umgewandelt "
                        "werden: ") +
            ex.what();
        return false;
    }
}

// Verifies the token as a whole, trimmed the same way as in ZerlegeJWT, so the signature covers
// the same text the claims are read from. An exception counts as a failed check and never as a
// pass.
bool PruefeSignatur(const std::string& token, const std::string& pem, std::string& message) {
    try {
        TJwtParts parts;
        std::string reason;
        if (VerifyJwt(Trim(token), pem, RsaJwtAlgorithms(), parts, reason)) return true;
        message =
            "Die Signatur des ID-Tokens ist ungültig. Das Token stammt nicht vom Anmeldedienst oder wurde "
            "nachträglich verändert.";
        if (!reason.empty()) message += " Meldung der Prüfung: " + reason;
        return false;
    } catch (const std::exception& ex) {
        message = std::string("Die Signatur des ID-Tokens konnte nicht geprüft werden: ") + ex.what() +
                  " Prüfen Sie, ob der Schlüssel aus dem JWKS des Anmeldedienstes lesbar ist.";
        return false;
    }
}

// Expects a payload whose signature has already been verified. Times are Unix seconds, and now
// comes from the caller. A negative clockSkew is treated as 0, and the first claim that fails
// decides the message.
bool PruefeClaims(const std::string& payload, const std::string& expectedIssuer, const std::string& clientId,
                  const std::string& expectedNonce, int clockSkew, int64_t now, std::string& message) {
    int64_t skew = clockSkew < 0 ? 0 : clockSkew;
    std::string skewText = std::to_string(skew);
    if (Trim(expectedIssuer).empty()) {
        message = "Für die Prüfung des ID-Tokens ist kein erwarteter Aussteller (Issuer) konfiguriert.";
        return false;
    }
    if (Trim(clientId).empty()) {
        message = "Für die Prüfung des ID-Tokens ist keine Client-ID konfiguriert.";
        return false;
    }
    json p = ParseJSONGuarded(payload);
    if (!p.is_object()) {
        message = "Die Nutzdaten (Payload) des ID-Tokens sind kein gültiges JSON-Objekt.";
        return false;
    }
    std::string iss = JsonMemberText(p, "iss");
    if (iss.empty()) {
        message = "Das ID-Token enthält keinen Aussteller (Claim \"iss\").";
        return false;
    }
    if (iss != expectedIssuer) {
        message = "Das ID-Token stammt nicht vom erwarteten Anmeldedienst. Erwartet: \"" + expectedIssuer +
                  "\", im Token: \"" + iss + "\".";
        return false;
    }
    auto aud = p.find("aud");
    if (aud == p.end() || aud->is_null()) {
        message = "Das ID-Token enthält keinen Empfänger (Claim \"aud\").";
        return false;
    }
    // A null azp counts as absent, so it cannot stand in for the proof demanded below when there
    // are several audiences.
    bool hasAzp = p.contains("azp") && !p["azp"].is_null();
    if (aud->is_array()) {
        if (aud->empty()) {
            message = "Das ID-Token enthält eine leere Empfängerliste (Claim \"aud\").";
            return false;
        }
        bool found = false;
        std::vector<std::string> others;
        for (const json& a : *aud) {
            std::string t = a.is_string() ? a.get<std::string>() : a.dump();
            if (t == clientId)
                found = true;
            else
                others.push_back("\"" + t + "\"");
        }
        if (!found) {
            message = "Das ID-Token ist nicht für diesen Server bestimmt. Erwartet wurde die Client-ID \"" +
                      clientId + "\" in der Empfängerliste (Claim \"aud\"), enthalten sind: " +
                      JoinStrings(others, ", ") + ".";
            return false;
        }
        // With client ID "app", the list ["app","api"] passes only if azp is present and, further
        // down, equals "app". A list holding just "app" needs no azp.
        if (!others.empty() && !hasAzp) {
            message = "Das ID-Token nennt neben der eigenen Client-ID \"" + clientId +
                      "\" weitere Empfänger (Claim \"aud\"): " + JoinStrings(others, ", ") +
                      ". Ohne den Claim \"azp\" ist nicht belegt, dass es diesem Client gilt.";
            return false;
        }
    } else {
        std::string t = JsonMemberText(p, "aud");
        if (t != clientId) {
            message = "Das ID-Token ist nicht für diesen Server bestimmt. Erwartet: Client-ID \"" + clientId +
                      "\", im Token (Claim \"aud\"): \"" + t + "\".";
            return false;
        }
    }
    // Applies to a single audience too: once azp is present it must name this client.
    if (hasAzp) {
        std::string azp = JsonMemberText(p, "azp");
        if (azp != clientId) {
            message = "Das ID-Token wurde für einen anderen Client ausgestellt. Erwartet: Client-ID \"" +
                      clientId + "\", im Token (Claim \"azp\"): \"" + azp + "\".";
            return false;
        }
    }
    auto exp = JsonMemberZahl(p, "exp");
    if (!exp) {
        message = "Das ID-Token enthält keinen auswertbaren Ablaufzeitpunkt (Claim \"exp\").";
        return false;
    }
    // The limit itself still passes: with exp 1000 and skew 60, a token is accepted at 1060 and
    // refused at 1061.
    if (now > *exp && now - *exp > skew) {
        message = "Das ID-Token ist abgelaufen. Ablauf (exp): " + OidcZeitText(*exp) +
                  ", aktuelle Zeit: " + OidcZeitText(now) + ", zugelassene Uhrenabweichung: " + skewText +
                  " Sekunden.";
        return false;
    }
    auto iat = JsonMemberZahl(p, "iat");
    if (!iat) {
        message = "Das ID-Token enthält keinen auswertbaren Ausstellungszeitpunkt (Claim \"iat\").";
        return false;
    }
    if (*iat > now && *iat - now > skew) {
        message = "Das ID-Token wurde angeblich in der Zukunft ausgestellt. Ausstellung (iat): " +
                  OidcZeitText(*iat) + ", aktuelle Zeit: " + OidcZeitText(now) +
                  ", zugelassene Uhrenabweichung: " + skewText +
                  " Sekunden. Prüfen Sie die Uhrzeit dieses Servers und des Anmeldedienstes.";
        return false;
    }
    // Limits the age independently of exp, so a token with a distant expiry is still refused once
    // it was issued too long ago. The skew is added on top of the maximum age.
    if (now > *iat && now - *iat > kOidcMaxTokenAge + skew) {
        message = "Das ID-Token ist zu alt. Ausstellung (iat): " + OidcZeitText(*iat) +
                  ", aktuelle Zeit: " + OidcZeitText(now) +
                  ", größtes zugelassenes Alter: " + std::to_string(kOidcMaxTokenAge) + " Sekunden.";
        return false;
    }
    // Optional, but once present it must be readable; a null nbf is refused rather than ignored.
    if (p.contains("nbf")) {
        auto nbf = JsonMemberZahl(p, "nbf");
        if (!nbf) {
            message = "Das ID-Token enthält einen nicht auswertbaren Gültigkeitsbeginn (Claim \"nbf\").";
            return false;
        }
        if (*nbf > now && *nbf - now > skew) {
            message = "Das ID-Token ist noch nicht gültig. Gültig ab (nbf): " + OidcZeitText(*nbf) +
                      ", aktuelle Zeit: " + OidcZeitText(now) + ", zugelassene Uhrenabweichung: " + skewText +
                      " Sekunden.";
            return false;
        }
    }
    // An empty expectedNonce skips this check, so a login that sent a nonce has to pass it in
    // here.
    if (!expectedNonce.empty()) {
        if (!p.contains("nonce") || p["nonce"].is_null()) {
            message = "Das ID-Token enthält keinen Wiedereinspielschutz (Claim \"nonce\"), obwohl beim "
                      "Anmeldestart einer vergeben wurde. Das Token wird abgelehnt.";
            return false;
        }
        std::string nonce = JsonMemberText(p, "nonce");
        if (!SicherGleich(expectedNonce, nonce)) {
            message =
                "Der Wiedereinspielschutz des ID-Tokens passt nicht zu dieser Anmeldung. Erwarteter nonce: " +
                OidcNonceText(expectedNonce) + ", im Token: " + OidcNonceText(nonce) + ".";
            return false;
        }
    }
    return true;
}

// Takes the time as a parameter, so the result depends on the arguments alone and not on the
// system clock. Missing configuration is reported before the token is taken apart.
bool PruefeIDTokenAt(const std::string& token, const std::string& expectedIssuer, const std::string& clientId,
                     const std::string& expectedNonce, const std::string& jwks, int clockSkew, int64_t now,
                     std::string& message, bool& kidFehlt) {
    kidFehlt = false;
    if (Trim(token).empty()) {
        message = "Es wurde kein ID-Token übergeben.";
        return false;
    }
    if (Trim(expectedIssuer).empty()) {
        message = "Für die Prüfung des ID-Tokens ist kein erwarteter Aussteller (Issuer) konfiguriert.";
        return false;
    }
    if (Trim(clientId).empty()) {
        message = "Für die Prüfung des ID-Tokens ist keine Client-ID konfiguriert.";
        return false;
    }
    std::string header, payload, signature, alg, kid, pem, keyAlg;
    if (!ZerlegeJWT(token, header, payload, signature, message)) return false;
    if (!PruefeKopf(header, alg, kid, message)) return false;
    if (!WaehleJwksSchluessel(jwks, kid, pem, keyAlg, message, kidFehlt)) return false;
    // Both names may be allowed and still differ: a key marked RS256 does not accept a token
    // signed with RS512. The comparison comes after the key choice because only then is the key's
    // own algorithm known.
    if (!keyAlg.empty() && keyAlg != alg) {
        message = "Das ID-Token ist mit \"" + alg + "\" signiert, der zugehörige Schlüssel (kid \"" + kid +
                  "\") ist im JWKS aber für \"" + keyAlg + "\" ausgewiesen. Das Token wird abgelehnt.";
        return false;
    }
    if (!PruefeSignatur(token, pem, message)) return false;
    return PruefeClaims(payload, expectedIssuer, clientId, expectedNonce, clockSkew, now, message);
}

// Supplies the current time; callers that need a fixed one use PruefeIDTokenAt.
bool PruefeIDToken(const std::string& token, const std::string& expectedIssuer, const std::string& clientId,
                   const std::string& expectedNonce, const std::string& jwks, int clockSkew,
                   std::string& message, bool& kidFehlt) {
    return PruefeIDTokenAt(token, expectedIssuer, clientId, expectedNonce, jwks, clockSkew, UnixNow(),
                           message, kidFehlt);
}

// Only decodes the payload and checks neither signature nor claims, so the token must have passed
// PruefeIDToken first. An unreadable token and a missing claim both give an empty text.
std::string LeseClaim(const std::string& token, const std::string& claim) {
    std::string header, payload, signature, message;
    if (!ZerlegeJWT(token, header, payload, signature, message)) return std::string();
    json p = ParseJSONGuarded(payload);
    return JsonMemberText(p, claim);
}

} // namespace vyx
