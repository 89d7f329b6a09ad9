// A session cookie the server does not know (it started again since the login): pages lead to the login
// page, which says why; scripts read the same text; the login itself still works.
#include <gtest/gtest.h>

#include "ausfallenv.h"
#include "auth/sessions.h"
#include "support/browsersuite.h"
#include "support/httpclient.h"
#include "support/login.h"

using namespace vyx;

namespace {
const std::string kHinweis =
    "Ihre Sitzung ist abgelaufen oder der Server wurde neu gestartet. Bitte melden Sie sich erneut an.";
class SessionAfterRestart : public test::TAusfallTest {
protected:
    // Signs Meier in, then the server ends and starts again: its sessions are gone. The old cookie.
    std::string CookieOfTheServerBefore() {
        StartServer();
        const std::string cookie = LoginMeier();
        EXPECT_FALSE(cookie.empty());
        Srv.reset();
        SessionList().Clear();
        StartServer();
        return cookie;
    }
};
} // namespace

TEST_F(SessionAfterRestart, AnUnknownSessionCookieLeadsToTheLoginPageWithTheReason) {
    const std::string cookie = CookieOfTheServerBefore();
    ASSERT_FALSE(cookie.empty());

    test::THttpClient http(Base());
    http.SetCookie("vyxweb-Session=" + cookie);
    auto page = http.Get("/html/start");
    EXPECT_EQ(page.Status, 302);
    EXPECT_EQ(page.Header("location"), "/");

    auto login = http.Get("/");
    EXPECT_EQ(login.Status, 200);
    EXPECT_NE(login.Body.find(kHinweis), std::string::npos) << login.Body;
    EXPECT_NE(login.Body.find("id=\"anmeldung\""), std::string::npos);
    EXPECT_NE(login.Header("set-cookie").find("vyxweb-Session=; Path=/; Max-Age=0"), std::string::npos)
        << login.Header("set-cookie");

    auto script = http.Post("/action/user/changepassword", test::FormBody({{"altes_passwort", "geheim"}}),
                            "application/x-www-form-urlencoded", {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(script.Status, 403);
    EXPECT_EQ(test::ErrorPageText(script), kHinweis);

    // without a cookie nothing changes; with the old one the login works
    test::THttpClient fresh(Base());
    auto plain = fresh.Get("/");
    EXPECT_EQ(plain.Status, 200);
    EXPECT_EQ(plain.Body.find(kHinweis), std::string::npos);
    auto again =
        http.Post("/action/anmelden",
                  test::FormBody({{"benutzer", "Meier"}, {"passwort", "geheim"}, {"funktion", "ELW"}}),
                  "application/x-www-form-urlencoded");
    EXPECT_EQ(again.Status, 200) << again.Body;
    EXPECT_FALSE(test::SessionCookie(again).empty());
}

// In the browser: the old cookie of a restarted server opens the login page with the note beside the
// form, and the login goes on from there.
TEST_F(SessionAfterRestart, TheBrowserShowsTheNoteOnTheLoginPage) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    const std::string cookie = CookieOfTheServerBefore();
    ASSERT_FALSE(cookie.empty());
    test::TWebDriver driver;
    std::string error;
    ASSERT_TRUE(driver.Start(&error)) << error;
    driver.OpenWithSession(Base(), cookie);
    ASSERT_TRUE(driver.WaitForText("#meldung", kHinweis));
    EXPECT_TRUE(driver.Displayed("#anmeldung"));
    test::SaveShot(driver, "anmeldung-sitzung-abgelaufen");
    driver.Type("#benutzer", "Meier");
    driver.Type("#passwort", "geheim");
    driver.MarkPage();
    driver.Click("#anmeldung button[type=submit]");
    // one function: the login goes straight on to the start page
    EXPECT_TRUE(
        driver.WaitFor([&] { return !driver.Find("#anmeldung") || !driver.Displayed("#anmeldung"); }));
}
