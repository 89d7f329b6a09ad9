#include "support/apitoken.h"

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"

namespace vyx::test {

std::string ApiToken(const std::string& scope, const std::string& ort, const std::string& sub,
                     int64_t lifetime) {
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "api"}};
    nlohmann::ordered_json p{{"iss", "VYXweb - API - Access"}, {"sub", sub}, {"exp", UnixNow() + lifetime}};
    if (!scope.empty()) p["scope"] = scope;
    p["ort"] = ort;
    return SignJwt(header.dump(), p.dump(), ReadPrivateKey("api"));
}

} // namespace vyx::test
