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

namespace {
// A sync layer with two elements in one row (as other systems write them) and two own layers.
const char* const kSyncDaten =
    "<vyxmap><text lat=\"50.11\" lon=\"8.69\">Sammelstelle</text>"
    "<text lat=\"50.09\" lon=\"8.71\">Zufahrt</text></vyxmap>";
} // namespace

// The map at 1280 x 800: the map fills the window beside its tools; without a tile source the page says
// how to configure one. Several layers are shown at once, each with its switch; a layer of another system
// is read-only and copied into an own layer; a line's arrow gets its head; a layer created in one browser
// appears in the other's list, and a deleted layer goes.
TEST(BrowserKarte, LayersSyncLayersArrowsAndTheWindow) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    for (const char* folder : {"templates", "public"})
        test::CopyTree(test::SourceDir() + "/" + folder, server.Folder().File(folder));
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    test::CopyTree("/usr/share/javascript/leaflet", server.Folder().File("public/leaflet"));
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); })) << server.LogText();
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                          "map_userlayer", "map_lagekarte", "map_src_maps"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Karte#2024") + "', 1, 0, 0), ('Zweiter', '" +
        HashPassword("Zweiter", "Karte#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED, LAGEKARTE, PRIO) VALUES "
        "(1, 'Lage Nord', 1, 1, 1), (2, 'Lage Süd', 1, 1, 2), (3, 'Kreis-Stab', 1, 2, 0);"
        "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (1, '<vyxmap><text lat=\"50.1\" lon=\"8.7\">"
        "Nord</text></vyxmap>'), (2, '<vyxmap><text lat=\"50.12\" lon=\"8.68\">Süd</text></vyxmap>'), "
        "(3, '" +
        std::string(kSyncDaten) + "')");
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    test::TWebDriverOptions fenster;
    fenster.Height = 800;
    test::TWebDriver eins(fenster), zwei(fenster);
    std::string error;
    ASSERT_TRUE(eins.Start(&error)) << error;
    ASSERT_TRUE(zwei.Start(&error)) << error;
    OpenMap(eins, base, "Lage");
    OpenMap(zwei, base, "Zweiter");

    // the window: the map begins above the fold and reaches near its bottom, the tools stand beside it
    auto rect = eins.Execute("const r = document.getElementById('lagekarte').getBoundingClientRect(); "
                             "return [r.top, r.bottom, r.left, window.innerHeight];");
    EXPECT_LT(rect[0].get<double>(), 200.0) << rect;
    EXPECT_GT(rect[1].get<double>(), rect[3].get<double>() - 120.0) << rect;
    EXPECT_LE(rect[1].get<double>(), rect[3].get<double>()) << rect;
    EXPECT_GT(rect[2].get<double>(), 250.0) << rect;
    EXPECT_TRUE(eins.Displayed(eins.Element("#keine-kacheln")));
    EXPECT_NE(eins.Text("#keine-kacheln").find("MAP_SRC_MAPS"), std::string::npos);

    // both own layers at once; the sync layer is listed, off, read-only
    ASSERT_TRUE(eins.WaitFor([&] { return Elements(eins) == 2; })) << Elements(eins);
    EXPECT_EQ(eins.FindAll("#ebenen-liste li.ebene-sync").size(), 1u);
    EXPECT_EQ(eins.FindAll("#ebene-id option").size(), 2u);
    eins.Click("#ebenen-liste input.ebene-sichtbar[value='3']");
    ASSERT_TRUE(eins.WaitFor([&] { return Elements(eins) == 4; }));
    eins.Click("#ebenen-liste input.ebene-sichtbar[value='1']");
    ASSERT_TRUE(eins.WaitFor([&] { return Elements(eins) == 3; }));
    eins.Click("#ebenen-liste input.ebene-sichtbar[value='1']");
    ASSERT_TRUE(eins.WaitFor([&] { return Elements(eins) == 4; }));

    // a line with an arrow on "Lage Süd": the other browser draws it with its head
    eins.Execute("document.getElementById('ebene-id').value = '2';");
    Tool(eins, "linie");
    eins.Click("#element-pfeil");
    ClickMap(eins, 0.2, 0.6);
    ClickMap(eins, 0.6, 0.4);
    eins.Click("#zeichnen-fertig");
    ASSERT_TRUE(zwei.WaitFor([&] { return zwei.FindAll("#lagekarte .pfeilspitze").size() == 1u; }));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM map_lagekarte WHERE LAYERID = 2"), "2");

    // the sync layer copied into an own layer, element by element
    eins.Click("#ebenen-liste li.ebene-sync .ebene-kopieren");
    ASSERT_TRUE(eins.WaitFor([&] { return eins.FindAll("#ebenen-liste li.ebene-eigen").size() == 3u; }));
    const std::string kopie = Scalar("SELECT LAYERID FROM map_userlayer WHERE LAYERNAME = 'Kreis-Stab (Kopie)'");
    EXPECT_EQ(Scalar("SELECT CONCAT(LAGEKARTE, '/', (SELECT COUNT(*) FROM map_lagekarte WHERE LAYERID = " + kopie +
                     ")) FROM map_userlayer WHERE LAYERID = " + kopie),
              "1/2");
    // ... and it appears in the other browser's list
    ASSERT_TRUE(zwei.WaitFor([&] { return zwei.FindAll("#ebenen-liste li.ebene-eigen").size() == 3u; }));

    // a layer created in the other browser appears here
    zwei.Type("#ebene-name", "Abschnitt West");
    zwei.Click("#ebene-anlegen");
    ASSERT_TRUE(eins.WaitFor([&] {
        return eins.TextContent("#ebenen-liste").find("Abschnitt West") != std::string::npos;
    }));
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        eins.SaveScreenshot(std::string(dir) + "/lagekarte-ebenen.png");

    // deleting a layer, confirmed in the dialog
    eins.Click("#ebenen-liste li[data-layer='1'] .ebene-loeschen");
    eins.Click("#bestaetigung-ja");
    ASSERT_TRUE(eins.WaitFor([&] { return !eins.Find("#ebenen-liste li[data-layer='1']"); }));
    EXPECT_EQ(Scalar("SELECT CONCAT(ENABLED, '/', DEL_USER) FROM map_userlayer WHERE LAYERID = 1"), "0/Lage");
}
