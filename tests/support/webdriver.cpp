/*
 * Drives a headless Chromium by sending JSON over HTTP to a chromedriver child process. Start
 * brings up the driver, waits until it reports ready and creates a session, whose id then prefixes
 * the path of every page command. Those commands go through SessionCall to Call, the one place
 * that turns answers into JSON values or TWebDriverError. The selector shorthands and the waits
 * are built on these commands and react to the error codes, so a changed code changes what is
 * retried. Quit undoes Start and may be called in any state.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/base64.h"
#include "common/fileutil.h"
#include "support/httpclient.h"

namespace vyx::test {

namespace {
using TClock = std::chrono::steady_clock;

// The JSON key under which the driver returns an element's id; ToElement rejects an answer without
// it.
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Whether a listening socket binds to the loopback address of the family on the port.
bool Binds(int family, int port) {
    // With port 0 the kernel chooses the port, so the result then tells only whether the family's
    // loopback address can be bound at all.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok;
    if (family == AF_INET6) {
        int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(uint16_t(port));
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Closing gives the port back at once. The answer is therefore a snapshot, and Start has to
    // cope with a port taken in the meantime.
    close(fd);
    return ok;
}

// A TCP port free a moment ago on 127.0.0.1 and on ::1 (the driver listens on both), taken below the
// kernel's range of ports for outgoing connections, so that no client's connection takes it before the
// driver binds it. FreeLoopbackPort() when none is found.
int FreeListenPort() {
    // Linux hands out 32768 to 60999 to outgoing connections unless configured otherwise.
    static std::mt19937 random(std::random_device{}());
    // without IPv6 on loopback only 127.0.0.1 counts
    static const bool ipv6 = Binds(AF_INET6, 0);
    // Both bounds are included, and 32000 stays below 32768, where the outgoing range begins.
    // After 200 misses the fallback port may come from anywhere.
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int i = 0; i < 200; ++i) {
        const int port = pick(random);
        if (Binds(AF_INET, port) && (!ipv6 || Binds(AF_INET6, port))) return port;
    }
    return FreeLoopbackPort();
}

// Percent-encodes one path segment byte by byte, so that an id or name containing "/" or "?"
// cannot change the request path. Example: "/" is 0x2F, whose halves 2 and 15 pick "2" and "F",
// giving "%2F". The unsigned type keeps bytes above 127 valid for isalnum and as table indexes.
std::string Escape(const std::string& segment) {
    std::string out;
    for (unsigned char c : segment) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
} // namespace

std::vector<std::string> HeadlessChromiumFlags(const std::string& profileDir) {
    return {"--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            "--user-data-dir=" + profileDir};
}

std::string UrlPath(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : url.find('/', start + 3);
    if (start == std::string::npos) return "/";
    size_t end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TWebDriver::TWebDriver(TWebDriverOptions options) : FOptions(std::move(options)) {}

// Quit catches what the session's DELETE request raises, so a dead driver does not throw out of
// the destructor at that point.
TWebDriver::~TWebDriver() {
    Quit();
}

bool TWebDriver::Available(const TWebDriverOptions& options) {
    return access(options.Driver.c_str(), X_OK) == 0 && access(options.Browser.c_str(), X_OK) == 0;
}

// The folder outlives Quit and is replaced only by the next Start, so the log can still be read
// after a failed start.
std::string TWebDriver::DriverLog() const {
    if (!FDir) return std::string();
    return FDir->Read("chromedriver.log");
}

bool TWebDriver::Start(std::string* error) {
    Quit();
    // The common way out of a failed start: the log goes into the message, and Quit leaves neither
    // session nor HTTP client behind, so Started() is false.
    auto fail = [&](const std::string& why) {
        if (error) *error = why + "\n" + DriverLog();
        Quit();
        return false;
    };
    // Assigning the new folder deletes that of an earlier start, which is why Quit has to stop the
    // old driver first.
    FDir = std::make_unique<TTempDir>("webdriver");
    // A port taken between the look-up and the driver's bind: try another one.
    for (int attempt = 0; attempt < 5 && !FHttp; ++attempt) {
        int port = FreeListenPort();
        if (port <= 0) return fail("kein freier Port");
        std::string why;
        // A driver that cannot be launched ends Start at once; only one that launches without
        // becoming ready gets another port.
        if (!FDriver.Start({FOptions.Driver, "--port=" + std::to_string(port), "--allowed-ips=127.0.0.1"},
                           FDir->File("chromedriver.log"), &why))
            return fail(why);
        auto http = std::make_unique<THttpClient>("http://127.0.0.1:" + std::to_string(port));
        // Each attempt has the full time-out. A driver that exits early, for instance because its
        // port was taken, ends the wait through Running().
        auto deadline = TClock::now() + std::chrono::milliseconds(FOptions.StartTimeoutMs);
        bool ready = false;
        while (!ready && FDriver.Running() && TClock::now() < deadline) {
            THttpOptions o;
            o.TimeoutMs = 2000;
            THttpResult r = http->Request("/status", o);
            if (r.Ok && r.Status == 200) {
                // Parsing without exceptions yields a discarded value for text that is not JSON.
                // is_object() is false for it, so polling simply goes on.
                auto j = nlohmann::json::parse(r.Body, nullptr, false);
                ready = j.is_object() && j["value"].value("ready", false);
            }
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // FHttp doubles as the success flag that ends the outer loop. Otherwise the driver is
        // stopped before the next attempt launches one through the same FDriver.
        if (ready)
            FHttp = std::move(http);
        else
            FDriver.Stop();
    }
    if (!FHttp) return fail("chromedriver meldet sich nicht");

    std::vector<std::string> args = HeadlessChromiumFlags(FDir->File("profil"));
    args.push_back("--disable-dev-shm-usage");
    args.push_back("--window-size=" + std::to_string(FOptions.Width) + "," + std::to_string(FOptions.Height));
    args.insert(args.end(), FOptions.ExtraArgs.begin(), FOptions.ExtraArgs.end());
    // With the "normal" strategy the driver answers a navigation only after the page's load event,
    // so Navigate returns with the page loaded.
    nlohmann::json caps = {{"capabilities",
                            {{"alwaysMatch",
                              {{"browserName", "chrome"},
                               {"pageLoadStrategy", "normal"},
                               {"goog:chromeOptions", {{"binary", FOptions.Browser}, {"args", args}}}}}}}};
    try {
        // Call is used directly because SessionCall needs the id this request is about to deliver.
        // Creating the session launches the browser, hence the long start time-out instead of the
        // default.
        nlohmann::json value = Call("POST", "/session", caps, FOptions.StartTimeoutMs);
        FSession = value.value("sessionId", "");
    } catch (const std::exception& e) {
        return fail(std::string("Sitzung nicht angelegt: ") + e.what());
    }
    if (FSession.empty()) return fail("Sitzung ohne Kennung");
    return true;
}

// The DELETE needs both session id and client, so they are cleared only after it, and the driver
// is stopped last. A second call finds no session and sends nothing.
void TWebDriver::Quit() {
    if (!FSession.empty() && FHttp) {
        try {
            Call("DELETE", "/session/" + FSession, nullptr, 10000);
        } catch (...) {
            // the driver's group is ended below in any case
        }
    }
    FSession.clear();
    FHttp.reset();
    FDriver.Stop();
}

// Raises with the code "not started", "transport" or "bad answer" for failures noticed here, and
// with the driver's own code for a status other than 200. WaitFor and RetryStale decide by these
// codes.
nlohmann::json TWebDriver::Call(const std::string& method, const std::string& path,
                                const nlohmann::json& body, long timeoutMs) {
    if (!FHttp) throw TWebDriverError("not started", "der WebDriver läuft nicht");
    THttpOptions o;
    o.Method = method;
    o.TimeoutMs = timeoutMs;
    if (method == "POST") {
        // The protocol expects a JSON object with every POST, so a null body is sent as "{}". For
        // other methods the body is ignored.
        o.Body = body.is_null() ? "{}" : body.dump();
        o.HasBody = true;
        o.Headers.push_back("Content-Type: application/json; charset=utf-8");
    }
    THttpResult r = FHttp->Request(path, o);
    if (!r.Ok) throw TWebDriverError("transport", method + " " + path + ": " + r.Error);
    auto j = nlohmann::json::parse(r.Body, nullptr, false);
    if (!j.is_object()) throw TWebDriverError("bad answer", method + " " + path + ": " + r.Body);
    // An answer without "value" counts as null, the same as a command that returns nothing.
    nlohmann::json value = j.contains("value") ? j["value"] : nlohmann::json();
    if (r.Status != 200) {
        std::string err = value.is_object() ? value.value("error", "unknown error") : "unknown error";
        std::string msg = value.is_object() ? value.value("message", "") : r.Body;
        // Driver messages can carry a long stack trace, so only the first 500 bytes are kept.
        throw TWebDriverError(err, method + " " + path + ": " + msg.substr(0, 500));
    }
    return value;
}

// Page commands run under Call's default limit of 30000 ms, navigation included.
nlohmann::json TWebDriver::SessionCall(const std::string& method, const std::string& path,
                                       const nlohmann::json& body) {
    if (FSession.empty()) throw TWebDriverError("no session", "keine Browsersitzung");
    return Call(method, "/session/" + FSession + path, body);
}

TElement TWebDriver::ToElement(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains(kElementKey))
        throw TWebDriverError("bad answer", "kein Element: " + value.dump());
    return TElement{value[kElementKey].get<std::string>()};
}

void TWebDriver::Navigate(const std::string& url) {
    SessionCall("POST", "/url", {{"url", url}});
}

std::string TWebDriver::CurrentUrl() {
    return SessionCall("GET", "/url").get<std::string>();
}

std::string TWebDriver::Title() {
    return SessionCall("GET", "/title").get<std::string>();
}

// Goes through the list query because no match is an empty list there, whereas the single query in
// Element makes the driver report an error.
std::optional<TElement> TWebDriver::Find(const std::string& css) {
    auto all = FindAll(css);
    if (all.empty()) return std::nullopt;
    return all.front();
}

TElement TWebDriver::Element(const std::string& css) {
    return ToElement(SessionCall("POST", "/element", {{"using", "css selector"}, {"value", css}}));
}

std::vector<TElement> TWebDriver::FindAll(const std::string& css) {
    nlohmann::json list = SessionCall("POST", "/elements", {{"using", "css selector"}, {"value", css}});
    std::vector<TElement> out;
    for (auto& v : list) out.push_back(ToElement(v));
    return out;
}

void TWebDriver::Click(const TElement& e) {
    SessionCall("POST", "/element/" + Escape(e.Id) + "/click", nlohmann::json::object());
}

void TWebDriver::Clear(const TElement& e) {
    SessionCall("POST", "/element/" + Escape(e.Id) + "/clear", nlohmann::json::object());
}

void TWebDriver::SendKeys(const TElement& e, const std::string& text) {
    SessionCall("POST", "/element/" + Escape(e.Id) + "/value", {{"text", text}});
}

std::string TWebDriver::Text(const TElement& e) {
    return SessionCall("GET", "/element/" + Escape(e.Id) + "/text").get<std::string>();
}

// JSON null means the attribute is absent, which differs from one that is present but empty. A
// value that is not a string is returned as its JSON text.
std::optional<std::string> TWebDriver::Attribute(const TElement& e, const std::string& name) {
    nlohmann::json v = SessionCall("GET", "/element/" + Escape(e.Id) + "/attribute/" + Escape(name));
    if (v.is_null()) return std::nullopt;
    return v.is_string() ? v.get<std::string>() : v.dump();
}

nlohmann::json TWebDriver::Property(const TElement& e, const std::string& name) {
    return SessionCall("GET", "/element/" + Escape(e.Id) + "/property/" + Escape(name));
}

bool TWebDriver::Displayed(const TElement& e) {
    nlohmann::json v = SessionCall("GET", "/element/" + Escape(e.Id) + "/displayed");
    return v.is_boolean() && v.get<bool>();
}

namespace {
// Runs the action again (at most three times) while the element it found is replaced under it.
template <class F> auto RetryStale(F action) -> decltype(action()) {
    // Attempts 0 and 1 swallow a stale reference, attempt 2 passes it on; any other error leaves
    // at once. The action must look up its element itself, or each retry would use the same dead
    // id.
    for (int attempt = 0;; ++attempt) {
        try {
            return action();
        } catch (const TWebDriverError& e) {
            if (e.Error() != "stale element reference" || attempt == 2) throw;
        }
    }
}
} // namespace

void TWebDriver::Click(const std::string& css) {
    RetryStale([&] { Click(Element(css)); });
}

bool TWebDriver::Displayed(const std::string& css) {
    return RetryStale([&] { return Displayed(Element(css)); });
}

// A replacement at any step starts again with finding and clearing, so text typed into the old
// element is not missing from the new one. A time-out while waiting is not retried.
void TWebDriver::Type(const std::string& css, const std::string& text) {
    RetryStale([&] {
        TElement e = WaitForVisible(css);
        Clear(e);
        SendKeys(e, text);
    });
}

// Lookup and reading happen in one script, so no element id is held that could become stale in
// between.
std::string TWebDriver::TextContent(const std::string& css) {
    nlohmann::json v =
        Execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                nlohmann::json::array({css}));
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The script is the body of a function: the entries of `args` arrive as arguments[0] and onward,
// and without a `return` the result is null.
nlohmann::json TWebDriver::Execute(const std::string& script, const nlohmann::json& args) {
    return SessionCall("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

nlohmann::json TWebDriver::Cdp(const std::string& command, const nlohmann::json& params) {
    return SessionCall("POST", "/goog/cdp/execute", {{"cmd", command}, {"params", params}});
}

// The condition is checked at least once, even with a time-out of 0, and once more after the last
// pause. With 120 ms and polls of 50 ms, quick checks fall at about 0, 50, 100 and 150 ms.
bool TWebDriver::WaitFor(const std::function<bool()>& condition, int timeoutMs, int pollMs) {
    auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        try {
            if (condition()) return true;
        } catch (const TWebDriverError& e) {
            // the page changed under the query (navigation, stale element): ask again
            if (e.Error() == "transport" || e.Error() == "no session" || e.Error() == "invalid session id")
                throw;
        }
        if (TClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// Takes the first displayed match and passes over hidden ones before it. An element that goes
// stale between the two queries ends only this poll, and the next one queries the list afresh.
TElement TWebDriver::WaitForVisible(const std::string& css, int timeoutMs) {
    TElement found;
    bool ok = WaitFor(
        [&] {
            for (auto& e : FindAll(css))
                if (Displayed(e)) {
                    found = e;
                    return true;
                }
            return false;
        },
        timeoutMs);
    if (!ok) throw TWebDriverError("timeout", "kein sichtbares Element \"" + css + "\" auf " + CurrentUrl());
    return found;
}

bool TWebDriver::WaitForPath(const std::string& path, int timeoutMs) {
    return WaitFor([&] { return UrlPath(CurrentUrl()) == path; }, timeoutMs);
}

// A script can set a cookie only for the origin of the page it runs in, so a stylesheet of the
// server is opened first, and the start page only once the cookie is in place. `base` must not end
// with "/".
void TWebDriver::OpenWithSession(const std::string& base, const std::string& sessionCookie) {
    DeleteAllCookies();
    Navigate(base + "/public/css/global/vyx.css");
    Execute("document.cookie = 'vyxweb-Session=' + arguments[0] + '; path=/';", {sessionCookie});
    Navigate(base + "/");
}

// The mark lives on the window object and vanishes with the page. Call this before the action that
// triggers the reload, since a mark set afterwards would sit on the new page and WaitForNewPage
// would time out.
void TWebDriver::MarkPage() {
    Execute("window.vyxTestAlteSeite = true;");
}

bool TWebDriver::WaitForNewPage(int timeoutMs) {
    // A missing mark alone is not enough, as a new page lacks it from the start; readyState makes
    // the wait last until loading is finished.
    return WaitFor(
        [&] {
            return Execute("return !window.vyxTestAlteSeite && document.readyState === 'complete';") == true;
        },
        timeoutMs);
}

// One matching element containing the text is enough. An empty `text` is found as soon as the
// selector matches anything.
bool TWebDriver::WaitForText(const std::string& css, const std::string& text, int timeoutMs) {
    return WaitFor(
        [&] {
            for (auto& e : FindAll(css))
                if (Text(e).find(text) != std::string::npos) return true;
            return false;
        },
        timeoutMs);
}

// The driver sends the picture as Base64 text, which is decoded here to the raw PNG bytes.
std::string TWebDriver::Screenshot() {
    nlohmann::json v = SessionCall("GET", "/screenshot");
    auto png = Base64Decode(v.get<std::string>());
    if (!png) throw TWebDriverError("bad answer", "Bildschirmfoto nicht lesbar");
    return *png;
}

// False means the file could not be written; a failed capture raises instead.
bool TWebDriver::SaveScreenshot(const std::string& path) {
    return WriteFileBytes(path, Screenshot());
}

// The command works on the cookies that belong to the page now shown.
void TWebDriver::DeleteAllCookies() {
    SessionCall("DELETE", "/cookie");
}

} // namespace vyx::test
