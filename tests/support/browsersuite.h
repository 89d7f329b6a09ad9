#pragma once
// The fixture of a browser suite: one server on a copy of the shipped pages and headless Chromium
// sessions that live as long as the suite. A suite derives from it and starts both in its own
// SetUpTestSuite, with its rows in between:
//
//     static void SetUpTestSuite() {
//         if (!StartServer()) return;
//         test::ExecScript("INSERT INTO benutzer ...");
//         StartBrowsers();
//     }
//
// Without Chromium every test is skipped; a server or browser that did not start fails each test with
// its error; a failing test leaves a shot of the first browser's page in the temporary folder.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/testenv.h"
#include "support/webdriver.h"

namespace vyx::test {

// The reason a browser test is skipped on a machine without the browser.
extern const char* const kNoBrowser;

// Keeps a shot of the page as $VYX_TEST_SCREENSHOTS/<name>.png when the variable names a folder (to look
// at the pages by eye).
void SaveShot(TWebDriver& d, const std::string& name);

// Logs `user` in through the login form when the page at `base` shows it (a browser keeps its session
// between tests) and waits for the start page; false when it did not come.
bool LoginThroughForm(TWebDriver& d, const std::string& base, const std::string& user,
                      const std::string& password);

class TBrowserSuite : public ::testing::Test {
protected:
    struct TServerStart {
        std::string Ini = DefaultIni();
        std::function<void(Tvyxwebservice&)> Configure; // after the subsystems registered
        bool Leaflet = false;                           // Debian's Leaflet as public/leaflet
        bool WithoutBrowser = false;                    // for suites with tests over HTTP alone
    };
    // Starts the server, unless Chromium is missing (and the suite needs it). False when it did not
    // start; StartError says why.
    static bool StartServer(const std::string& ini = DefaultIni());
    static bool StartServer(const TServerStart& start);
    // Starts `count` browser sessions (Driver is the first, Browser(i) each); false when Chromium is
    // missing or one did not start (then none is kept and DriverError says why).
    static bool StartBrowsers(size_t count = 1, const TWebDriverOptions& options = TWebDriverOptions());
    // The i-th browser session; nullptr when the browsers did not start.
    static TWebDriver* Browser(size_t i) { return i < Browsers.size() ? Browsers[i].get() : nullptr; }
    // Ends the browsers, then the server. A suite with its own calls this one last.
    static void TearDownTestSuite();

    void SetUp() override { NeedBrowser(); }
    void TearDown() override;
    // Skips without Chromium, fails when the server or the browsers did not start; callers return when
    // it did either (IsSkipped() || HasFatalFailure()).
    void NeedBrowser();
    // Fails when the server did not start (tests over HTTP alone).
    void NeedServer();

    static bool LoginThroughForm(TWebDriver& d, const std::string& user, const std::string& password) {
        return test::LoginThroughForm(d, Base, user, password);
    }
    static void Shot(const std::string& name) {
        if (Driver) SaveShot(*Driver, name);
    }
    static void Shot(TWebDriver& d, const std::string& name) { SaveShot(d, name); }
    // How often the server's log holds the text.
    static size_t LogCount(const std::string& text);

    static std::unique_ptr<TTestServer> Server;
    static std::string Base; // "http://127.0.0.1:<port>"
    static std::string StartError, DriverError;
    static TWebDriver* Driver; // the first browser session
    static std::vector<std::unique_ptr<TWebDriver>> Browsers;
};

} // namespace vyx::test
