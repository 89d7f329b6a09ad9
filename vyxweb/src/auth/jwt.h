#pragma once
// JSON Web Tokens (RFC 7519) signed with RSA: signing, splitting and the signature check on OpenSSL.
// Only RS256, RS384 and RS512 exist here; every other "alg" ("none", HMAC, EC) is refused before a key
// is used. Parsed keys are kept by their PEM text, so a key file read again costs no second parse.

#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// The three parts of a compact token, decoded.
struct TJwtParts {
    std::string SigningInput; // header "." payload, as sent
    std::string Header;       // JSON text
    std::string Payload;      // JSON text
    std::string Signature;    // bytes
    std::string Alg;          // the header's "alg"
};

// The algorithms of RSASSA-PKCS1-v1_5 (RFC 7518 section 3.3).
const std::vector<std::string>& RsaJwtAlgorithms();

// Splits and decodes a token; false with a German reason when it is no well-formed JWS.
bool SplitJwt(std::string_view token, TJwtParts& parts, std::string& reason);

// header and payload are JSON texts; alg one of RsaJwtAlgorithms(). Raises when the key is unreadable or
// no RSA key.
std::string SignJwt(std::string_view headerJson, std::string_view payloadJson,
                    const std::string& privateKeyPem, const std::string& alg = "RS256");

// Checks the token's signature with the public key (SPKI or PKCS #1 PEM, or a certificate). False with
// a German reason for a malformed token, an algorithm outside `allowedAlgs` (tested before the key is
// used) or a wrong signature; raises when the key cannot be read or is no RSA key.
bool VerifyJwt(std::string_view token, const std::string& publicKeyPem,
               const std::vector<std::string>& allowedAlgs, TJwtParts& parts, std::string& reason);

// The first characters of a token up to its last "." (the signature is never shown), empty without ".".
std::string JwtWithoutSignature(std::string_view token);

} // namespace vyx
