#pragma once
// Tokens of the REST API v1 signed in the test with the running server's key pair "api".

#include <cstdint>
#include <string>

namespace vyx::test {

// Claims iss, sub, exp (now + lifetime), scope (left out when empty) and ort.
std::string ApiToken(const std::string& scope, const std::string& ort, const std::string& sub = "Leitstelle",
                     int64_t lifetime = 600);

} // namespace vyx::test
