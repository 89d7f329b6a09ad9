// The symbol route through the whole server over loopback HTTP.

#include <gtest/gtest.h>

#include "common/base64.h"
#include "lagekarte/tzroute.h"
#include "support/httpclient.h"
#include "support/testenv.h"

using namespace vyx;

TEST(TZHttp, SymbolsOverHTTP) {
    test::TTestServer server;
    ASSERT_TRUE(server.Start());
    test::THttpClient http("http://127.0.0.1:" + std::to_string(server.Port()));

    // "Zugführer ?>ÿü" in ISO-8859-1: its Base64 holds "+" and "//"
    const std::string b64 = Base64Encode("<einheit text=\"Zugf\xFChrer ?>\xFF\xFC\" einheitstyp=\"zug\"/>");
    ASSERT_NE(b64.find("+//"), std::string::npos);
    const std::string expected = GetTZ("/VYXTZ_" + b64 + ".svg", false);
    ASSERT_NE(expected.find(">Zugf&#x00FC;hrer ?&gt;\xFF&#x00FC;</text>"), std::string::npos);

    for (const std::string& path : {"/VYXTZ_" + b64 + ".svg", "/vyxtz_" + b64 + ".SVG", "/vyxtz_" + b64}) {
        SCOPED_TRACE(path);
        test::THttpResult r = http.Get(path);
        ASSERT_TRUE(r.Ok) << r.Error;
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Header("content-type"), "image/svg+xml");
        // opened on its own, the picture runs no script of its text
        EXPECT_EQ(r.Header("content-security-policy"), "sandbox");
        EXPECT_EQ(r.Body, expected);
    }
    // a session cookie changes nothing
    http.SetCookie("vyxweb-Session=unbekannt");
    EXPECT_EQ(http.Get("/VYXTZ_" + b64 + ".svg").Body, expected);

    // a broken symbol: success with an empty body, and one log entry
    test::THttpResult bad = http.Get("/vyxtz_" + Base64Encode("<einheit width=\"x\"/>") + ".svg");
    EXPECT_EQ(bad.Status, 200);
    EXPECT_EQ(bad.Header("content-type"), "image/svg+xml");
    EXPECT_EQ(bad.Body, "");
    server.Stop();
    EXPECT_NE(server.LogText().find("FEHLER    | Fehler bei GetTZ: 'x' ist kein gültiger Integerwert"),
              std::string::npos);
}
