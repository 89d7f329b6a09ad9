/*
 * Posts the login form and cuts the session cookie out of the answer's headers; error pages are
 * read by plain text search. Cookie and message come back as "" when the answer has none.
 */
#include "support/login.h"

#include <gtest/gtest.h>

#include "common/textutil.h"

namespace vyx::test {

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (auto& [k, v] : fields) {
        if (!body.empty()) body += "&";
        body += URLEncode(k) + "=" + URLEncode(v);
    }
    return body;
}

std::string SessionCookie(const THttpResult& r) {
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string& c = it->second;
        // The prefix has 15 characters: in "vyxweb-Session=ab; Path=/" the ";" is at 17, so 2
        // characters are taken. Without a ";" the count stays huge and the rest is taken.
        if (c.rfind("vyxweb-Session=", 0) == 0) return c.substr(15, c.find(';') - 15);
    }
    return "";
}

std::string Login(const std::string& base, const std::string& user, const std::string& funktion,
                  const std::string& password, const std::string& from) {
    THttpClient http(base);
    THttpOptions o;
    o.Method = "POST";
    o.Body = FormBody({{"benutzer", user}, {"passwort", password}, {"funktion", funktion}});
    o.HasBody = true;
    o.Headers = {"Content-Type: application/x-www-form-urlencoded"};
    o.LocalAddress = from;
    auto r = http.Request("/action/anmelden", o);
    // Does not end the test: after another status the result is whatever cookie the answer set,
    // often "".
    EXPECT_EQ(r.Status, 200) << r.Body;
    return SessionCookie(r);
}

std::string ErrorPageText(const THttpResult& r) {
    size_t a = r.Body.find("<p id=\"fehler-text\"");
    if (a != std::string::npos) a = r.Body.find('>', a);
    if (a == std::string::npos) return "";
    ++a;
    std::string t = r.Body.substr(a, r.Body.find("</p>", a) - a);
    // "&amp;" comes last, so "&amp;lt;" ends as "&lt;" and not as "<".
    for (auto [from, to] : {std::pair{"&quot;", "\""},
                            {"&apos;", "'"},
                            {"&#39;", "'"},
                            {"&lt;", "<"},
                            {"&gt;", ">"},
                            {"&amp;", "&"}})
        t = ReplaceAll(t, from, to);
    return t;
}

} // namespace vyx::test
