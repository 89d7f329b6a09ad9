#pragma once
// Checks of an OpenID Connect ID token: the compact JWS split, its header, the signing key picked from the
// provider's key set and made a PEM key, the RSA signature and the claims with clock skew and maximum age.
// Nothing here raises: every refusal is false with one German message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vyx {

constexpr int kOidcMinRsaBits = 2048;
constexpr int64_t kOidcMaxTokenAge = 86400;

bool PruefeIDToken(const std::string& token, const std::string& expectedIssuer, const std::string& clientId,
                   const std::string& expectedNonce, const std::string& jwks, int clockSkew,
                   std::string& message, bool& kidFehlt);
// The same with "now" (seconds since 1970 UTC) given.
bool PruefeIDTokenAt(const std::string& token, const std::string& expectedIssuer, const std::string& clientId,
                     const std::string& expectedNonce, const std::string& jwks, int clockSkew, int64_t now,
                     std::string& message, bool& kidFehlt);

bool ZerlegeJWT(const std::string& token, std::string& header, std::string& payload, std::string& signature,
                std::string& message);
bool PruefeKopf(const std::string& header, std::string& alg, std::string& kid, std::string& message);
bool WaehleJwksSchluessel(const std::string& jwks, const std::string& kid, std::string& pem,
                          std::string& keyAlg, std::string& message, bool& kidFehlt);
bool JwkZuPEM(const std::string& n, const std::string& e, std::string& pem, std::string& message);
bool PruefeSignatur(const std::string& token, const std::string& pem, std::string& message);
bool PruefeClaims(const std::string& payload, const std::string& expectedIssuer, const std::string& clientId,
                  const std::string& expectedNonce, int clockSkew, int64_t now, std::string& message);
// One claim of the payload read as text; empty when the token cannot be split. Checks nothing.
std::string LeseClaim(const std::string& token, const std::string& claim);

std::optional<std::string> Base64UrlDekodiere(std::string_view text);
// A JSON member read as text (string as is, null or absent empty, other values as their JSON text).
std::string JsonMemberText(const nlohmann::json& object, const std::string& name);
// "%d (yyyy-mm-dd hh:nn:ss UTC)".
std::string OidcZeitText(int64_t t);
// "\"first 8...\" (Länge n)", "(leer)" for an empty nonce.
std::string OidcNonceText(const std::string& nonce);

} // namespace vyx
