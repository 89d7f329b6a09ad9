#pragma once
// Tokens of the REST API v1 signed in the test with the running server's key pair "api".

#include <cstdint>
#include <string>

#include "support/httpclient.h"

namespace vyx::test {

// Claims iss, sub, exp (now + lifetime), scope (left out when empty), ort and, unless 0, nbf (now +
// notBefore). The user named by sub is given the API right in the test database first (made when
// missing), as the server checks it per request.
std::string ApiToken(const std::string& scope, const std::string& ort, const std::string& sub = "Leitstelle",
                     int64_t lifetime = 600, int64_t notBefore = 0);

// The user (made when missing) holds the API right; the server's cache of rights is emptied.
void GrantApiRight(const std::string& sub);

// A request to the server at `base` with `token` in the JWT header; a POST sends `body` as JSON.
THttpResult JwtRequest(const std::string& base, const std::string& method, const std::string& path,
                       const std::string& token, const std::string& body = std::string());

} // namespace vyx::test
