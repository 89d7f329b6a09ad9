// Two users on the situation map: what the one draws (a text, a line with an arrow, an area, a circle)
// appears on the other's map through the WebSocket without a reload, and a deleted element goes from both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/passwordhash.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {

std::string Scalar(const std::string& sql) {
    return test::ScalarText(sql, "<keine Zeile>", "");
}

// Logs a user in through the login page and opens the map.
void OpenMap(test::TWebDriver& driver, const std::string& base, const std::string& user) {
    driver.Navigate(base + "/");
    driver.Type("#benutzer", user);
    driver.Type("#passwort", "Karte#2024");
    driver.Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(driver.WaitForText("h1.seitentitel", "Übersicht")) << driver.CurrentUrl();
    driver.Navigate(base + "/html/map/map");
    ASSERT_TRUE(driver.WaitFor([&] {
        return driver.Execute("return !!window.L && !!document.querySelector('.leaflet-container')")
            .get<bool>();
    }));
}

// A click on the map at a share of its width and height, as Leaflet reads it.
void ClickMap(test::TWebDriver& driver, double x, double y) {
    driver.Execute(R"(
        const k = document.getElementById("lagekarte"), r = k.getBoundingClientRect();
        const opts = { bubbles: true, cancelable: true, view: window, button: 0,
                       clientX: r.left + r.width * arguments[0], clientY: r.top + r.height * arguments[1] };
        k.dispatchEvent(new MouseEvent("click", opts));)",
                   nlohmann::json::array({x, y}));
}

int Elements(test::TWebDriver& driver) {
    auto v = driver.Execute("return document.getElementById('lagekarte').dataset.elemente || '0'");
    return std::stoi(v.get<std::string>());
}

void Tool(test::TWebDriver& driver, const std::string& name) {
    driver.Click("input[name=werkzeug][value=" + name + "]");
}

TEST(BrowserKarte, TwoUsersSeeEachOthersDrawing) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    for (const char* folder : {"templates", "public"})
        test::CopyTree(test::SourceDir() + "/" + folder, server.Folder().File(folder));
    // Debian's Leaflet, copied as run.sh does
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    test::CopyTree("/usr/share/javascript/leaflet", server.Folder().File("public/leaflet"));
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                          "map_userlayer", "map_lagekarte"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Karte#2024") + "', 1, 0, 0), ('Zweiter', '" +
        HashPassword("Zweiter", "Karte#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED, LAGEKARTE, PRIO) VALUES "
        "(1, 'Lage Nord', 1, 1, 1)");
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    test::TWebDriver zeichner, zuschauer;
    std::string error;
    ASSERT_TRUE(zeichner.Start(&error)) << error;
    ASSERT_TRUE(zuschauer.Start(&error)) << error;
    OpenMap(zeichner, base, "Lage");
    OpenMap(zuschauer, base, "Zweiter");
    ASSERT_TRUE(zuschauer.WaitFor([&] {
        return server.LogText().find("Channel abonniert: vyx-telegramme") != std::string::npos;
    })) << server.LogText();

    // a text
    zeichner.Type("#element-text", "Bereitstellungsraum");
    ClickMap(zeichner, 0.3, 0.3);
    ASSERT_TRUE(zuschauer.WaitFor([&] { return Elements(zuschauer) == 1; })) << server.LogText();
    EXPECT_TRUE(zuschauer.WaitFor([&] {
        return zuschauer.TextContent("#lagekarte .karte-text").find("Bereitstellungsraum") !=
               std::string::npos;
    }));
    // a line with an arrow from three points
    zeichner.Type("#element-text", "");
    Tool(zeichner, "linie");
    zeichner.Click("#element-pfeil");
    ClickMap(zeichner, 0.2, 0.6);
    ClickMap(zeichner, 0.4, 0.7);
    ClickMap(zeichner, 0.6, 0.6);
    zeichner.Click("#zeichnen-fertig");
    ASSERT_TRUE(zuschauer.WaitFor([&] { return Elements(zuschauer) == 2; }));
    // an area and a circle
    Tool(zeichner, "flaeche");
    ClickMap(zeichner, 0.7, 0.2);
    ClickMap(zeichner, 0.9, 0.2);
    ClickMap(zeichner, 0.8, 0.4);
    zeichner.Click("#zeichnen-fertig");
    Tool(zeichner, "kreis");
    zeichner.Type("#element-radius", "250");
    ClickMap(zeichner, 0.5, 0.5);
    ASSERT_TRUE(zuschauer.WaitFor([&] { return Elements(zuschauer) == 4; }));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM map_lagekarte WHERE LAYERID = 1"), "4");
    EXPECT_NE(Scalar("SELECT GROUP_CONCAT(DATEN) FROM map_lagekarte").find("arrow=\"true\""),
              std::string::npos);
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        zuschauer.SaveScreenshot(std::string(dir) + "/lagekarte-zwei-nutzer.png");

    // the viewer deletes the circle: both maps lose it
    Tool(zuschauer, "loeschen");
    zuschauer.Execute(R"(document.querySelector("#lagekarte path.leaflet-interactive:last-of-type")
        .dispatchEvent(new MouseEvent("click", { bubbles: true })))");
    EXPECT_TRUE(zeichner.WaitFor([&] { return Elements(zeichner) == 3; })) << Elements(zeichner);
    EXPECT_TRUE(zuschauer.WaitFor([&] { return Elements(zuschauer) == 3; }));
}

} // namespace
