// The shipped pages under the server's content security policy in headless Chromium: no page of the
// login and of the command post's level reports a violation, and a JSON answer with markup runs nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "support/browsersuite.h"
#include "support/nginxproxy.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Collects every violation of the policy from the first line of each page on.
const char* const kWatch =
    "window.__csp = [];"
    "document.addEventListener('securitypolicyviolation', function (e) {"
    "  window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || '') +"
    "                    ':' + e.lineNumber);"
    "}, true);";

class BrowserSicherheit : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                              "vyxweb_userlevel_settings"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Pruefer', '" +
            HashPassword("Pruefer", "Lage#2024") +
            "', 1, 5, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 3', '', 1);"
            "INSERT INTO vyxweb_userlevel_settings (USERLEVEL, MODUL, SETTING_KEY, SETTING_VALUE) "
            "VALUES ('default', 'karte', 'notiz', '<img src=x onerror=\"document.title=''XSS''\">');");
        if (StartBrowsers()) Driver->Cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", kWatch}});
    }

    // Opens the page and gives back the violations it reported while it loaded and ran its scripts.
    std::vector<std::string> Violations(const std::string& path) {
        Driver->Navigate(Base + path);
        Driver->WaitFor(
            [&] { return Driver->Execute("return document.readyState").get<std::string>() == "complete"; });
        // what the page's scripts load and insert after the load event
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::vector<std::string> found;
        nlohmann::json list = Driver->Execute("return window.__csp || ['Beobachter fehlt'];");
        for (auto& v : list) found.push_back(v.get<std::string>());
        return found;
    }
};

// The pages of the command post's level: every template of templates/default, by its address.
std::vector<std::string> DefaultPages() {
    namespace fs = std::filesystem;
    std::vector<std::string> pages;
    const fs::path root = test::SourceDir() + "/templates/default";
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().extension() != ".html") continue;
        std::string rel = fs::relative(e.path(), root).replace_extension("").generic_string();
        pages.push_back("/html/" + rel);
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

} // namespace

TEST_F(BrowserSicherheit, ShippedPagesReportNoPolicyViolation) {
    Driver->DeleteAllCookies();
    EXPECT_EQ(Violations("/"), std::vector<std::string>()) << "Anmeldeseite";
    Driver->Type("#benutzer", "Pruefer");
    Driver->Type("#passwort", "Lage#2024");
    Driver->Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht")) << Driver->CurrentUrl();
    Shot("sicherheit-start");
    std::vector<std::string> pages = DefaultPages();
    ASSERT_GT(pages.size(), 20u);
    pages.push_back("/");
    pages.push_back("/html/kennwort");
    pages.push_back("/html/2fa_password");
    for (const std::string& page : pages) {
        std::vector<std::string> v = Violations(page + "?einsatznummer=1");
        EXPECT_EQ(v, std::vector<std::string>()) << page;
    }
    // the start page still shows its status legend in colour from the style sheet
    Driver->Navigate(Base + "/");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    std::string colour =
        Driver
            ->Execute("return getComputedStyle(document.querySelector('.status-feld.status-1'))"
                      ".backgroundColor;")
            .get<std::string>();
    EXPECT_NE(colour, "rgba(0, 0, 0, 0)");
    EXPECT_EQ(Violations("/html/map/map"), std::vector<std::string>());
    EXPECT_GE(Driver->Execute("return document.getElementById('lagekarte').offsetHeight;").get<int>(), 400);
}

TEST_F(BrowserSicherheit, JSONWithMarkupRunsNothing) {
    Driver->Navigate(Base + "/");
    if (!Driver->Find("h1.seitentitel")) {
        Driver->Type("#benutzer", "Pruefer");
        Driver->Type("#passwort", "Lage#2024");
        Driver->Click("#anmeldung button[type=submit]");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    }
    Driver->Navigate(Base + "/json/usersettings?modul=karte&key=notiz");
    EXPECT_NE(Driver->Title(), "XSS");
    EXPECT_EQ(Driver->Execute("return document.querySelectorAll('img').length;").get<int>(), 0);
    std::string text = Driver->Execute("return document.body.innerText;").get<std::string>();
    EXPECT_NE(text.find("\\u003cimg"), std::string::npos) << text;
}

// A page of another origin (nginx on another loopback port: same site for the browser, which sends the
// Lax session cookie along) posts a form to the logged-in server: the server refuses it and writes
// nothing; the server's own forms keep working.
TEST_F(BrowserSicherheit, AFormPostedFromAnotherOriginWritesNothing) {
    test::ExecScript("DELETE FROM erinnerungen");
    Driver->Navigate(Base + "/");
    if (!Driver->Find("h1.seitentitel")) {
        Driver->Type("#benutzer", "Pruefer");
        Driver->Type("#passwort", "Lage#2024");
        Driver->Click("#anmeldung button[type=submit]");
        ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Übersicht"));
    }
    const std::string page =
        "<!doctype html><html><body><form id=\"f\" method=\"post\" action=\"" + Base +
        "/action/erinnerungen/saveerinnerung\"><input name=\"BETREFF\" value=\"Angriff\"><input "
        "name=\"datum\" value=\"01.01.2030\"><input name=\"uhrzeit\" value=\"12:00\"></form><script>"
        "document.getElementById(\"f\").submit();</script></body></html>";
    test::TNginxProxy other(Server->Port(),
                            "location = /angriff { default_type text/html; return 200 '" + page + "'; }");
    std::string error;
    ASSERT_TRUE(other.Start(&error)) << error;
    Driver->Navigate(other.Base() + "/angriff");
    ASSERT_TRUE(Driver->WaitFor([&] {
        return Driver->CurrentUrl().find("/action/erinnerungen") != std::string::npos;
    })) << Driver->CurrentUrl();
    ASSERT_TRUE(Driver->WaitFor(
        [&] { return Driver->Execute("return document.readyState").get<std::string>() == "complete"; }));
    Shot("sicherheit-fremde-seite");
    const std::string text = Driver->Execute("return document.body.innerText;").get<std::string>();
    EXPECT_NE(text.find("Die Anfrage kam von einer fremden Seite und wurde nicht ausgeführt."),
              std::string::npos)
        << text;
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM erinnerungen"), 0);
    // the reminders page's own form still saves
    Driver->Navigate(Base + "/html/lage/erinnerungen");
    ASSERT_TRUE(Driver->WaitForText("h1.seitentitel", "Erinnerungen"));
    const int before = test::CountRows("SELECT COUNT(*) AS N FROM erinnerungen");
    Driver->Type("#er-betreff", "Eigen");
    Driver->Execute("document.getElementById('er-datum').value = '2030-01-01';"
                    "document.getElementById('er-uhrzeit').value = '12:00';");
    Driver->MarkPage();
    Driver->Click("#erinnerung-neu button[type=submit]");
    EXPECT_TRUE(
        Driver->WaitFor([&] { return test::CountRows("SELECT COUNT(*) AS N FROM erinnerungen") > before; }));
    Driver->WaitForNewPage();
    Shot("sicherheit-eigenes-formular");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM erinnerungen"), before + 1);
}
