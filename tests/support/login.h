#pragma once
// Logging in over HTTP for tests: form bodies, the session cookie of an answer, the login itself.

#include <string>
#include <utility>
#include <vector>

#include "support/httpclient.h"

namespace vyx::test {

// "name=value&..." with both URL-encoded.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);
// The value of the session cookie an answer sets, or "".
std::string SessionCookie(const THttpResult& r);
// POST /action/anmelden on the server at `base` ("http://127.0.0.1:PORT"), from `from` when given
// (such as 127.0.0.2); expects 200 and returns the session cookie.
std::string Login(const std::string& base, const std::string& user, const std::string& funktion,
                  const std::string& password = "geheim", const std::string& from = "");

// The message of the server's error page (the element "fehler-text"), entities decoded; "" when none.
std::string ErrorPageText(const THttpResult& r);

} // namespace vyx::test
