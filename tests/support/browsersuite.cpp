/*
 * Runs a test server and browser sessions for a whole suite and guards each test against a failed
 * start. The state is static: starting fills it, the checks before each test read it, and the
 * suite's teardown empties it. The server has to start before the browsers are of use, since its
 * address is what they open.
 */
#include "support/browsersuite.h"

#include <cstdlib>

#include "common/fileutil.h"
#include "support/pageserver.h"

namespace vyx::test {

const char* const kNoBrowser = "chromium oder chromedriver ist nicht installiert";

std::unique_ptr<TTestServer> TBrowserSuite::Server;
std::string TBrowserSuite::Base;
std::string TBrowserSuite::StartError;
std::string TBrowserSuite::DriverError;
TWebDriver* TBrowserSuite::Driver = nullptr;
std::vector<std::unique_ptr<TWebDriver>> TBrowserSuite::Browsers;

void SaveShot(TWebDriver& d, const std::string& name) {
    const char* dir = std::getenv("VYX_TEST_SCREENSHOTS");
    if (dir && *dir) d.SaveScreenshot(std::string(dir) + "/" + name + ".png");
}

// A page without the field #benutzer counts as logged in, whichever user holds the session. After
// submitting, either the choice of function or the start page may appear, so the wait accepts both
// and a second query decides whether to click.
bool LoginThroughForm(TWebDriver& d, const std::string& base, const std::string& user,
                      const std::string& password) {
    d.Navigate(base + "/");
    if (!d.Find("#benutzer")) return true;
    d.Type("#benutzer", user);
    d.Type("#passwort", password);
    d.Click("#anmeldung button[type=submit]");
    // With stations of other tests in the database the user may be offered a choice: the function, the
    // first entry, as a user would take it.
    const std::string gewaehlt = "document.querySelector('#funktionswahl:not([hidden])') !== null";
    const std::string seite = "document.querySelector('h1.seitentitel') !== null";
    d.WaitFor([&] { return d.Execute("return " + gewaehlt + " || " + seite + ";").get<bool>(); }, 20000);
    if (d.Execute("return " + gewaehlt + ";").get<bool>()) d.Click("#funktionswahl button[type=submit]");
    return d.WaitForText("h1.seitentitel", "Übersicht");
}

bool TBrowserSuite::StartServer(const std::string& ini) {
    TServerStart start;
    start.Ini = ini;
    return StartServer(start);
}

// A missing Chromium returns false with StartError untouched. Otherwise an empty Base is the sign
// of a failed start.
bool TBrowserSuite::StartServer(const TServerStart& start) {
    if (!start.WithoutBrowser && !TWebDriver::Available()) return false;
    Server = std::make_unique<TTestServer>(start.Ini);
    Base = StartWithPages(*Server, StartError, start.Configure, start.Leaflet);
    return !Base.empty();
}

// All or nothing: if the third of three sessions fails, the first two are ended too.
bool TBrowserSuite::StartBrowsers(size_t count, const TWebDriverOptions& options) {
    if (!TWebDriver::Available()) return false;
    for (size_t i = 0; i < count; ++i) {
        Browsers.push_back(std::make_unique<TWebDriver>(options));
        if (!Browsers.back()->Start(&DriverError)) {
            Browsers.clear();
            return false;
        }
    }
    Driver = Browsers.empty() ? nullptr : Browsers.front().get();
    return true;
}

// Driver points into Browsers, so it is cleared first. Emptying the texts keeps one suite's errors
// from failing the next in the same process.
void TBrowserSuite::TearDownTestSuite() {
    Driver = nullptr;
    Browsers.clear();
    Server.reset();
    Base.clear();
    StartError.clear();
    DriverError.clear();
}

void TBrowserSuite::NeedServer() {
    ASSERT_TRUE(StartError.empty()) << StartError;
    ASSERT_TRUE(Server) << "Server nicht gestartet";
}

void TBrowserSuite::NeedBrowser() {
    if (!TWebDriver::Available()) GTEST_SKIP() << kNoBrowser;
    // A fatal assertion leaves only the function it stands in; without this wrapper the check of
    // Driver would still run after NeedServer failed.
    ASSERT_NO_FATAL_FAILURE(NeedServer());
    ASSERT_TRUE(Driver) << DriverError;
}

void TBrowserSuite::TearDown() {
    if (!HasFailure() || !Driver) return;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string path =
        TempDirectory() + "/vyx-" + info->test_suite_name() + "-" + info->name() + ".png";
    // The test has already failed here, so ADD_FAILURE only attaches the path and address. An
    // exception while taking the shot is reported the same way.
    try {
        Driver->SaveScreenshot(path);
        ADD_FAILURE() << "Bildschirmfoto: " << path << "\nAdresse: " << Driver->CurrentUrl();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "kein Bildschirmfoto: " << e.what();
    }
}

size_t TBrowserSuite::LogCount(const std::string& text) {
    const std::string log = Server->LogText();
    size_t n = 0;
    // The search moves on by one character, so overlapping hits count: "aa" occurs twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

} // namespace vyx::test
