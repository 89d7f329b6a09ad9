/*
 * Prepares signed calls to the REST API for tests. A token is made in two stages: the user's right
 * is written to the test database, then the claims are signed with the key "api". The finished
 * string is passed on to the request helper, which sends it in a header named JWT.
 */
#include "support/apitoken.h"

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "auth/syncrecht.h"
#include "common/sysformat.h"
#include "core/sqlcore.h"
#include "support/testdb.h"

namespace vyx::test {

// Updating before inserting lets an existing user keep the password. Names match without regard to
// case, so "leitstelle" finds "Leitstelle" and adds no second row. The cache is cleared last, once
// the right is stored.
void GrantApiRight(const std::string& sub) {
    if (sub.empty()) return;
    auto conn = TestConnection();
    TQuery up(*conn, "UPDATE benutzer SET API_USER = 1 WHERE LOWER(BENUTZERNAME) = LOWER(:n)");
    up.ParamByName("n").SetString(sub);
    up.ExecSQL();
    TQuery n(*conn, "SELECT COUNT(*) FROM benutzer WHERE LOWER(BENUTZERNAME) = LOWER(:n)");
    n.ParamByName("n").SetString(sub);
    n.Open();
    if (n.Field(0).AsInteger() == 0) {
        TQuery ins(*conn, "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, API_USER) VALUES (:n, '', 1)");
        ins.ParamByName("n").SetString(sub);
        ins.ExecSQL();
    }
    ClearSyncRightCache();
}

std::string ApiToken(const std::string& scope, const std::string& ort, const std::string& sub,
                     int64_t lifetime, int64_t notBefore) {
    GrantApiRight(sub);
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "api"}};
    // A negative lifetime gives an expired token: -60 puts exp one minute in the past.
    nlohmann::ordered_json p{{"iss", "VYXweb - API - Access"}, {"sub", sub}, {"exp", UnixNow() + lifetime}};
    if (!scope.empty()) p["scope"] = scope;
    p["ort"] = ort;
    if (notBefore != 0) p["nbf"] = UnixNow() + notBefore;
    return SignJwt(header.dump(), p.dump(), ReadPrivateKey("api"));
}

THttpResult JwtRequest(const std::string& base, const std::string& method, const std::string& path,
                       const std::string& token, const std::string& body) {
    THttpClient http(base);
    THttpOptions o;
    o.Method = method;
    o.Headers = {"JWT: " + token};
    if (method == "POST") {
        o.Body = body;
        o.HasBody = true;
        o.Headers.push_back("Content-Type: application/json");
    }
    return http.Request(path, o);
}

} // namespace vyx::test
