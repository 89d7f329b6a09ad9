#pragma once
// A small WebDriver client for browser tests: starts chromedriver on a free loopback port, opens one
// headless Chromium session and drives it (navigate, find by CSS, type, click, read, wait, screenshot).
// Every call that fails raises TWebDriverError; the destructor ends the session and the driver.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/testenv.h"

namespace vyx::test {

class THttpClient;

class TWebDriverError : public std::runtime_error {
public:
    TWebDriverError(const std::string& error, const std::string& message)
        : std::runtime_error(error + ": " + message), FError(error) {}
    // The WebDriver error code ("no such element", "stale element reference", ...).
    const std::string& Error() const { return FError; }

private:
    std::string FError;
};

// An element of the current page, as the driver names it.
struct TElement {
    std::string Id;
};

struct TWebDriverOptions {
    std::string Driver = "/usr/bin/chromedriver";
    std::string Browser = "/usr/bin/chromium";
    int Width = 1280;
    int Height = 900;
    int StartTimeoutMs = 90000; // a busy machine (parallel shards) can take a minute to start Chromium
    std::vector<std::string> ExtraArgs; // further Chromium flags
};

class TWebDriver {
public:
    explicit TWebDriver(TWebDriverOptions options = TWebDriverOptions());
    ~TWebDriver();
    TWebDriver(const TWebDriver&) = delete;
    TWebDriver& operator=(const TWebDriver&) = delete;

    // True when driver and browser are installed.
    static bool Available(const TWebDriverOptions& options = TWebDriverOptions());
    // Starts the driver and the browser session; false with `error` set (and the driver's log).
    bool Start(std::string* error = nullptr);
    // Ends the session and stops the driver (also done by the destructor).
    void Quit();
    bool Started() const { return !FSession.empty(); }

    void Navigate(const std::string& url);
    std::string CurrentUrl();
    std::string Title();

    std::optional<TElement> Find(const std::string& css); // none when the page has no such element
    TElement Element(const std::string& css);             // raises when there is none
    std::vector<TElement> FindAll(const std::string& css);

    void Click(const TElement& e);
    void Clear(const TElement& e);
    void SendKeys(const TElement& e, const std::string& text);
    std::string Text(const TElement& e); // rendered text ("" while hidden)
    std::optional<std::string> Attribute(const TElement& e, const std::string& name);
    nlohmann::json Property(const TElement& e, const std::string& name);
    bool Displayed(const TElement& e);

    // Shorthands by CSS selector.
    // Found anew when the element was replaced in between (a list that follows changes live).
    void Click(const std::string& css);
    void Type(const std::string& css, const std::string& text); // clears, then types
    bool Displayed(const std::string& css);
    std::string Text(const std::string& css) { return Text(Element(css)); }
    // textContent of the element, also while hidden; "" when there is none.
    std::string TextContent(const std::string& css);

    nlohmann::json Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // A command of the Chrome DevTools protocol (through chromedriver), e.g. a script for every new page.
    nlohmann::json Cdp(const std::string& command, const nlohmann::json& params = nlohmann::json::object());

    // Polls `condition` until it holds or `timeoutMs` passes; a WebDriver error counts as not yet.
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000, int pollMs = 50);
    // The element once it is on the page and displayed; raises after the time-out.
    TElement WaitForVisible(const std::string& css, int timeoutMs = 10000);
    // Until the path of the current URL (without query) equals `path`; false after the time-out.
    bool WaitForPath(const std::string& path, int timeoutMs = 10000);
    // Until the displayed text of the element contains `text`; false after the time-out.
    bool WaitForText(const std::string& css, const std::string& text, int timeoutMs = 10000);
    // Hands a session made over HTTP to the browser (its cookie on the server's origin) and opens the
    // server's start page with it.
    void OpenWithSession(const std::string& base, const std::string& sessionCookie);
    // Marks the page now shown; WaitForNewPage waits until another page (a reload too) has replaced it
    // and is loaded. A list that follows changes live can show the change before its page reloads.
    void MarkPage();
    bool WaitForNewPage(int timeoutMs = 10000);

    std::string Screenshot(); // PNG bytes
    bool SaveScreenshot(const std::string& path);
    void DeleteAllCookies();

    // The driver's log (for failure messages).
    std::string DriverLog() const;

private:
    nlohmann::json Call(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr, long timeoutMs = 30000);
    nlohmann::json SessionCall(const std::string& method, const std::string& path,
                               const nlohmann::json& body = nullptr);
    static TElement ToElement(const nlohmann::json& value);

    TWebDriverOptions FOptions;
    std::unique_ptr<TTempDir> FDir; // profile and driver log
    TChildProcess FDriver;
    std::unique_ptr<THttpClient> FHttp;
    std::string FSession;
};

// The path of a URL ("http://h:1/a/b?x#y" gives "/a/b").
std::string UrlPath(const std::string& url);

// The flags of a headless Chromium on this machine (no sandbox as root, no network of its own) with a
// profile folder of its own.
std::vector<std::string> HeadlessChromiumFlags(const std::string& profileDir);

} // namespace vyx::test
