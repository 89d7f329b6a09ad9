// Two users on the situation map: what the one draws (a text, a line with an arrow, an area, a circle)
// appears on the other's map through the WebSocket without a reload, and a deleted element goes from both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "common/passwordhash.h"
#include "core/telegram.h"
#include "lagekarte/tztext.h"
#include "support/browsersuite.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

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
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs, true);
    ASSERT_FALSE(base.empty()) << error;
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
    test::TWebDriver zeichner, zuschauer;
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
    test::SaveShot(zuschauer, "lagekarte-zwei-nutzer");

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
const char* const kSyncDaten = "<vyxmap><text lat=\"50.11\" lon=\"8.69\">Sammelstelle</text>"
                               "<text lat=\"50.09\" lon=\"8.71\">Zufahrt</text></vyxmap>";
} // namespace

// The map at 1280 x 800: the map fills the window beside its tools; without a tile source the page says
// how to configure one. Several layers are shown at once, each with its switch; a layer of another system
// is read-only and copied into an own layer; a line's arrow gets its head; a layer created in one browser
// appears in the other's list, and a deleted layer goes.
TEST(BrowserKarte, LayersSyncLayersArrowsAndTheWindow) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs, true);
    ASSERT_FALSE(base.empty()) << error;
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
    test::TWebDriverOptions fenster;
    fenster.Height = 800;
    test::TWebDriver eins(fenster), zwei(fenster);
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
    const std::string kopie =
        Scalar("SELECT LAYERID FROM map_userlayer WHERE LAYERNAME = 'Kreis-Stab (Kopie)'");
    EXPECT_EQ(Scalar("SELECT CONCAT(LAGEKARTE, '/', (SELECT COUNT(*) FROM map_lagekarte WHERE LAYERID = " +
                     kopie + ")) FROM map_userlayer WHERE LAYERID = " + kopie),
              "1/2");
    // ... and it appears in the other browser's list
    ASSERT_TRUE(zwei.WaitFor([&] { return zwei.FindAll("#ebenen-liste li.ebene-eigen").size() == 3u; }));

    // a layer created in the other browser appears here
    zwei.Type("#ebene-name", "Abschnitt West");
    zwei.Click("#ebene-anlegen");
    ASSERT_TRUE(eins.WaitFor(
        [&] { return eins.TextContent("#ebenen-liste").find("Abschnitt West") != std::string::npos; }));
    test::SaveShot(eins, "lagekarte-ebenen");

    // deleting a layer, confirmed in the dialog: it leaves this list and, without a reload, the other
    // browser's list, its layer to draw on and its map (Nord; Süd and its line; the copy's two texts)
    ASSERT_TRUE(zwei.WaitFor([&] { return Elements(zwei) == 5; })) << Elements(zwei);
    eins.Click("#ebenen-liste li[data-layer='1'] .ebene-loeschen");
    eins.Click("#bestaetigung-ja");
    ASSERT_TRUE(eins.WaitFor([&] { return !eins.Find("#ebenen-liste li[data-layer='1']"); }));
    EXPECT_EQ(Scalar("SELECT CONCAT(ENABLED, '/', DEL_USER) FROM map_userlayer WHERE LAYERID = 1"), "0/Lage");
    ASSERT_TRUE(zwei.WaitFor([&] { return !zwei.Find("#ebenen-liste li[data-layer='1']"); }));
    EXPECT_FALSE(zwei.Find("#ebene-id option[value='1']"));
    EXPECT_TRUE(zwei.WaitFor([&] { return Elements(zwei) == 4; })) << Elements(zwei);
    EXPECT_EQ(zwei.TextContent("#lagekarte").find("Nord"), std::string::npos);

    // a layer another system removes (closing its incident through the API) leaves both lists
    test::ExecScript("UPDATE map_userlayer SET ENABLED = 0, DEL_TIMESTAMP = NOW() WHERE LAYERID = 3");
    sendtelegramm("MAP|DELETE|LAYER|3|API_MASTER");
    EXPECT_TRUE(eins.WaitFor([&] { return !eins.Find("#ebenen-liste li[data-layer='3']"); }));
    EXPECT_TRUE(zwei.WaitFor([&] { return !zwei.Find("#ebenen-liste li[data-layer='3']"); }));
}

namespace {
// The choice of an option as a user makes it: a click on it.
void Choose(test::TWebDriver& driver, const std::string& select, const std::string& value) {
    driver.Click(select + " option[value='" + value + "']");
}

bool Focused(test::TWebDriver& driver, const std::string& id) {
    return driver
        .Execute("return !!document.activeElement && document.activeElement.id === arguments[0]",
                 nlohmann::json::array({id}))
        .get<bool>();
}

// A symbol on the map that the symbol route drew.
size_t DrawnSymbols(test::TWebDriver& driver) {
    return driver
        .Execute("return [...document.querySelectorAll('#lagekarte .karte-symbol img')]"
                 ".filter((b) => b.complete && b.naturalWidth > 0).length")
        .get<size_t>();
}
} // namespace

// The tools for tactical symbols and spread areas: the symbol builder's choices make the symbol text,
// its picture is shown while choosing and on both maps once placed; a spread area with its wind draws its
// areas on both maps. A refusal of the server stands beside the tools. Then the snapshots: one is saved
// with a name, listed with its time, shown read-only in place of the current map, and left again.
TEST(BrowserKarte, SymbolsSpreadAreasAndSnapshots) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs, true);
    ASSERT_FALSE(base.empty()) << error;
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                          "map_userlayer", "map_lagekarte", "map_lagekartehist", "map_lagekartehistdata",
                          "map_src_maps"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Karte#2024") + "', 1, 0, 0), ('Zweiter', '" +
        HashPassword("Zweiter", "Karte#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED, LAGEKARTE, PRIO) VALUES "
        "(1, 'Lage Nord', 1, 1, 1), (2, 'Entwurf', 1, 1, 2)");
    test::TWebDriverOptions fenster;
    fenster.Height = 800;
    test::TWebDriver eins(fenster), zwei(fenster);
    ASSERT_TRUE(eins.Start(&error)) << error;
    ASSERT_TRUE(zwei.Start(&error)) << error;
    OpenMap(eins, base, "Lage");
    OpenMap(zwei, base, "Zweiter");
    ASSERT_TRUE(zwei.WaitFor([&] {
        return server.LogText().find("Channel abonniert: vyx-telegramme") != std::string::npos;
    })) << server.LogText();

    // the symbol builder: only its fields are shown, the preview follows the choices
    Tool(eins, "zeichen");
    EXPECT_TRUE(eins.Displayed(eins.Element("#tz-typ")));
    EXPECT_FALSE(eins.Displayed(eins.Element("#element-radius")));
    EXPECT_FALSE(eins.Displayed(eins.Element("#ab-wind")));
    Choose(eins, "#tz-typ", "fahrzeug");
    Choose(eins, "#tz-organisation", "#0000ff|#ffffff");
    Choose(eins, "#tz-einheitstyp", "zug");
    Choose(eins, "#tz-fztyp", "land");
    Choose(eins, "#tz-icon1", "fuehrung");
    Choose(eins, "#tz-textort", "text_fzg");
    eins.Type("#tz-text", "LF 20");
    eins.Type("#tz-funktion", "Zugführer");
    EXPECT_EQ(eins.Property(eins.Element("#tz-bgcolor"), "value"), "#0000ff");
    auto vorschau = [&](test::TWebDriver& d) {
        return d
            .Execute(
                "const b = document.getElementById('tz-vorschau'); "
                "return b.classList.contains('geladen') && b.naturalWidth > 0 ? b.getAttribute('src') : ''")
            .get<std::string>();
    };
    std::string pfad;
    ASSERT_TRUE(eins.WaitFor([&] {
        pfad = vorschau(eins);
        return !pfad.empty() && DecodeTZText(pfad.substr(1)).find("Zugführer") != std::string::npos;
    })) << pfad;
    const std::string symbolText = DecodeTZText(pfad.substr(1));
    for (const char* teil :
         {"<fahrzeug ", "bgcolor=\"#0000ff\"", "fgcolor=\"#ffffff\"", "einheitstyp=\"zug\"", "fztyp=\"land\"",
          "text_fzg=\"LF 20\"", "text_funktion=\"Zugführer\"", "iconbig=\"fuehrung\""})
        EXPECT_NE(symbolText.find(teil), std::string::npos) << teil << " in " << symbolText;
    // 170 wide, 124 + 25 (wheels) + 27 (unit size) high
    EXPECT_EQ(
        eins.Execute(
            "const b = document.getElementById('tz-vorschau'); return [b.naturalWidth, b.naturalHeight]"),
        nlohmann::json::array({170, 176}));
    test::SaveShot(eins, "lagekarte-zeichenbaukasten");

    // placed on the map: stored as an image element with the symbol identifier, drawn on both maps
    eins.Type("#element-text", "1. Zug");
    ClickMap(eins, 0.35, 0.4);
    ASSERT_TRUE(zwei.WaitFor([&] { return DrawnSymbols(zwei) == 1u; })) << server.LogText();
    EXPECT_TRUE(eins.WaitFor([&] { return DrawnSymbols(eins) == 1u; }));
    const std::string daten = Scalar("SELECT DATEN FROM map_lagekarte WHERE LAYERID = 1");
    EXPECT_NE(daten.find("typ=\"TZ\" text=\"1. Zug\">" + pfad.substr(1, pfad.size() - 5) + "</image>"),
              std::string::npos)
        << daten;

    // a second symbol: a danger with a damage mark, in colours of its own
    Choose(eins, "#tz-typ", "gefahr");
    Choose(eins, "#tz-organisation", "");
    Choose(eins, "#tz-schaden", "vollbrand");
    Choose(eins, "#tz-icon1", "");
    eins.Type("#tz-text", "");
    eins.Type("#tz-funktion", "");
    eins.Type("#element-text", "");
    ASSERT_TRUE(eins.WaitFor([&] {
        return DecodeTZText(vorschau(eins).substr(1)).find("schaden=\"vollbrand\"") != std::string::npos;
    }));
    ClickMap(eins, 0.5, 0.3);
    ASSERT_TRUE(zwei.WaitFor([&] { return DrawnSymbols(zwei) == 2u; }));

    // a spread area with wind from the west: the danger and cordon areas around the source and their
    // lobes to the east, on both maps
    Tool(eins, "ausbreitung");
    EXPECT_FALSE(eins.Displayed(eins.Element("#tz-typ")));
    eins.Type("#ab-wind", "270");
    ClickMap(eins, 0.6, 0.6);
    ASSERT_TRUE(zwei.WaitFor([&] { return Elements(zwei) == 3; })) << Elements(zwei);
    const std::string ausbreitung =
        Scalar("SELECT DATEN FROM map_lagekarte WHERE LAYERID = 1 AND DATEN LIKE '%ausbreitungSIMPLE%'");
    for (const char* teil : {"<wind richtung=\"270\"/>",
                             "<gefahrenbereich quellradius=\"50\" keuleradius=\"500\" keulewinkel=\"45\"/>",
                             "<absperrbereich quellradius=\"100\" keuleradius=\"1000\" keulewinkel=\"60\"/>"})
        EXPECT_NE(ausbreitung.find(teil), std::string::npos) << teil << " in " << ausbreitung;
    auto flaechen = [&](test::TWebDriver& d, const char* farbe) {
        return d
            .Execute(
                "return document.querySelectorAll('#lagekarte path[stroke=\"' + arguments[0] + '\"]').length",
                nlohmann::json::array({farbe}))
            .get<int>();
    };
    EXPECT_TRUE(
        zwei.WaitFor([&] { return flaechen(zwei, "#b03a2e") == 2 && flaechen(zwei, "#b9770e") == 2; }));
    // the lobe lies downwind: east of the source
    auto keule = zwei.Execute(R"(
        const k = [...document.querySelectorAll('#lagekarte path[stroke="#b03a2e"]')]
            .map((p) => p.getBoundingClientRect()).sort((a, b) => b.width - a.width)[0];
        const q = [...document.querySelectorAll('#lagekarte path[stroke="#7b241c"]')][0].getBoundingClientRect();
        return [k.left, k.right, q.left + q.width / 2];)");
    EXPECT_GT(keule[1].get<double>() - keule[2].get<double>(),
              3 * (keule[2].get<double>() - keule[0].get<double>()))
        << keule;
    test::SaveShot(zwei, "lagekarte-zeichen-und-ausbreitung");
    test::SaveShot(eins, "lagekarte-ausbreitung-werkzeug");

    // refusals beside the tools, focused: the page's own check and the server's text for a layer that
    // was removed meanwhile
    eins.Type("#ab-wind", "400");
    ClickMap(eins, 0.2, 0.2);
    ASSERT_TRUE(
        eins.WaitForText("#werkzeug-formular-meldung", "Die Windrichtung liegt zwischen 0 und 359 Grad."));
    EXPECT_TRUE(Focused(eins, "werkzeug-formular-meldung"));
    eins.Type("#ab-wind", "270");
    test::ExecScript("UPDATE map_userlayer SET ENABLED = 0 WHERE LAYERID = 2");
    eins.Execute("document.getElementById('ebene-id').value = '2';");
    ClickMap(eins, 0.2, 0.2);
    ASSERT_TRUE(eins.WaitForText("#werkzeug-formular-meldung",
                                 "LayerID existiert nicht oder fehlende Berechtigung!"));
    EXPECT_TRUE(Focused(eins, "werkzeug-formular-meldung"));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM map_lagekarte WHERE LAYERID = 2"), "0");
    eins.Execute("document.getElementById('ebene-id').value = '1';");

    // a snapshot with a name, listed with its time
    eins.Type("#historie-name", "Lage 21 Uhr");
    eins.Click("#historie-sichern");
    ASSERT_TRUE(eins.WaitForText("#historie-formular-meldung", "Stand gesichert."));
    ASSERT_TRUE(eins.WaitFor(
        [&] { return eins.TextContent("#historie-liste").find("Lage 21 Uhr – ") != std::string::npos; }));
    EXPECT_TRUE(std::regex_search(eins.TextContent("#historie-liste"),
                                  std::regex(R"(Lage 21 Uhr – \d\d\.\d\d\.\d{4} \d\d:\d\d \(Lage\))")))
        << eins.TextContent("#historie-liste");
    EXPECT_EQ(Scalar("SELECT CONCAT(beschreibung, '/', benutzer) FROM map_lagekartehist"),
              "Lage 21 Uhr/Lage");

    // the map goes on: a text drawn after the snapshot
    Tool(eins, "text");
    eins.Type("#element-text", "Später");
    ClickMap(eins, 0.7, 0.2);
    ASSERT_TRUE(eins.WaitFor([&] { return Elements(eins) == 4; }));

    // the other browser lists the snapshot when it comes to the list and shows it read-only
    zwei.Click("#historie-name");
    ASSERT_TRUE(zwei.WaitFor(
        [&] { return zwei.TextContent("#historie-liste").find("Lage 21 Uhr") != std::string::npos; }));
    zwei.Click("#historie-zeigen");
    ASSERT_TRUE(zwei.WaitFor([&] {
        return zwei.Execute("return document.getElementById('lagekarte').dataset.standElemente || ''")
                   .get<std::string>() == "3";
    }));
    EXPECT_TRUE(zwei.Displayed(zwei.Element("#historie-leiste")));
    EXPECT_NE(zwei.Text("#historie-titel").find("Gesicherter Stand „Lage 21 Uhr“ vom "), std::string::npos);
    EXPECT_NE(zwei.Text("#historie-titel").find("gesichert von Lage – nur lesen"), std::string::npos);
    EXPECT_TRUE(zwei.WaitFor([&] { return DrawnSymbols(zwei) == 2u; }));
    EXPECT_EQ(zwei.TextContent("#lagekarte").find("Später"), std::string::npos);
    EXPECT_EQ(zwei.Property(zwei.Element("#element-text"), "disabled"), true);
    ClickMap(zwei, 0.3, 0.7);
    EXPECT_TRUE(zwei.WaitForText("#werkzeug-formular-meldung", "Es wird ein gesicherter Stand gezeigt."));
    test::SaveShot(zwei, "lagekarte-gesicherter-stand");

    // back to the current map, which followed the change meanwhile
    zwei.Click("#historie-zurueck");
    EXPECT_TRUE(
        zwei.WaitFor([&] { return zwei.TextContent("#lagekarte").find("Später") != std::string::npos; }));
    EXPECT_FALSE(zwei.Displayed(zwei.Element("#historie-leiste")));
    EXPECT_EQ(zwei.Property(zwei.Element("#element-text"), "disabled"), false);
    EXPECT_EQ(Elements(zwei), 4);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM map_lagekarte"), "4");

    // a snapshot removed meanwhile: the server's refusal stands beside the snapshots' form
    // (the list read once more as the pointer comes to it, before the snapshot goes)
    zwei.Click("#historie-name");
    ASSERT_TRUE(zwei.WaitFor([&] {
        return zwei.Execute("return document.getElementById('historie-liste').dataset.offen")
                   .get<std::string>() == "0";
    }));
    test::ExecScript("DELETE FROM map_lagekartehist");
    zwei.Click("#historie-zeigen");
    ASSERT_TRUE(zwei.WaitForText("#historie-formular-meldung", "Der Stand existiert nicht."))
        << zwei.TextContent("#historie-formular-meldung");
    EXPECT_TRUE(Focused(zwei, "historie-formular-meldung"));
    EXPECT_FALSE(zwei.Displayed(zwei.Element("#historie-leiste")));
    // ... and the snapshot leaves the list
    EXPECT_TRUE(
        zwei.WaitFor([&] { return zwei.TextContent("#historie-liste") == "Noch kein Stand gesichert"; }));

    // symbols and spread areas are deleted like every element: both maps lose them
    Tool(zwei, "loeschen");
    zwei.Execute(R"(document.querySelector("#lagekarte .karte-symbol img")
        .dispatchEvent(new MouseEvent("click", { bubbles: true })))");
    ASSERT_TRUE(eins.WaitFor([&] { return Elements(eins) == 3 && DrawnSymbols(eins) == 1u; }))
        << Elements(eins);
    zwei.Execute(R"(document.querySelector('#lagekarte path[stroke="#7b241c"]')
        .dispatchEvent(new MouseEvent("click", { bubbles: true })))");
    EXPECT_TRUE(eins.WaitFor([&] { return Elements(eins) == 2; })) << Elements(eins);
    EXPECT_TRUE(zwei.WaitFor([&] { return Elements(zwei) == 2; })) << Elements(zwei);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM map_lagekarte WHERE DATEN LIKE '%ausbreitungSIMPLE%'"), "0");
}

namespace {
// One-pixel tiles of two colours (Leaflet scales them to the tile).
const std::string
    kKachelGruen("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00"
                 "\x00\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78"
                 "\x9c\x63\x38\x71\xe7\x04\x00\x04\xdc\x02\x6d\x23\x66\xc0\xca\x00\x00\x00\x00\x49\x45"
                 "\x4e\x44\xae\x42\x60\x82",
                 69);
const std::string
    kKachelBlau("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00"
                "\x00\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78"
                "\x9c\x63\x38\x71\xe2\x19\x00\x04\xd2\x02\x77\x39\xea\x2a\x58\x00\x00\x00\x00\x49\x45"
                "\x4e\x44\xae\x42\x60\x82",
                69);

// The tiles of the map's view that loaded from a source: {loaded, requested from elsewhere}.
std::pair<int, int> LoadedTiles(test::TWebDriver& driver, const std::string& source) {
    auto r = driver.Execute(R"(
        const b = [...document.querySelectorAll('#lagekarte img.leaflet-tile')];
        const eigen = (i) => i.getAttribute('src').startsWith('/tiles/map/' + arguments[0] + '/');
        return [b.filter((i) => eigen(i) && i.complete && i.naturalWidth > 0).length,
                b.filter((i) => !eigen(i)).length];)",
                            nlohmann::json::array({source}));
    return {r[0].get<int>(), r[1].get<int>()};
}
} // namespace

// The background-map switch offers the configured tile sources (not the disabled one) and draws the
// chosen one's tiles; without the hint that no source is configured.
TEST(BrowserKarte, BackgroundMapSwitch) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    // zoom 12 around the map's start (tile 2146/1387)
    for (int x = 2140; x <= 2153; ++x)
        for (int y = 1381; y <= 1394; ++y) {
            const std::string kachel = "/12/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
            server.Folder().Write("kacheln/stadt" + kachel, kKachelGruen);
            server.Folder().Write("kacheln/luft" + kachel, kKachelBlau);
        }
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs, true);
    ASSERT_FALSE(base.empty()) << error;
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                          "map_userlayer", "map_lagekarte", "map_src_maps"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Karte#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED, LAGEKARTE, PRIO) VALUES "
        "(1, 'Lage Nord', 1, 1, 1);"
        "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (1, '<vyxmap><text lat=\"50.1\" lon=\"8.7\">"
        "Nord</text></vyxmap>');"
        "INSERT INTO map_src_maps (ID, BEZEICHNUNG, CACHE_WEB, ENABLED_WEB) VALUES (5, 'Stadtplan', "
        "'kacheln/stadt', 1), (6, 'Luftbild', 'kacheln/luft', 1), (7, 'Abgeschaltet', 'kacheln/stadt', 0)");
    test::TWebDriverOptions fenster;
    fenster.Height = 800;
    test::TWebDriver driver(fenster);
    ASSERT_TRUE(driver.Start(&error)) << error;
    OpenMap(driver, base, "Lage");

    EXPECT_FALSE(driver.Displayed(driver.Element("#keine-kacheln")));
    EXPECT_TRUE(driver.Displayed(driver.Element("#hintergrund")));
    EXPECT_EQ(
        driver.Execute("return [...document.querySelectorAll('#hintergrund option')].map((o) => o.text)"),
        nlohmann::json::array({"Stadtplan", "Luftbild"}));
    ASSERT_TRUE(driver.WaitFor([&] { return LoadedTiles(driver, "5").first >= 4; }))
        << LoadedTiles(driver, "5").first;
    EXPECT_TRUE(driver.WaitFor([&] { return Elements(driver) == 1; }));

    // the switch: only the other source's tiles remain
    Choose(driver, "#hintergrund", "6");
    ASSERT_TRUE(driver.WaitFor([&] {
        auto [geladen, fremd] = LoadedTiles(driver, "6");
        return geladen >= 4 && fremd == 0;
    })) << LoadedTiles(driver, "6").first;
    EXPECT_EQ(Elements(driver), 1);
    test::SaveShot(driver, "lagekarte-hintergrund");
}

// The map page calls the server as the other pages do: a layer that cannot be read (the network gone, an
// answer that is no GeoJSON) is named beside the layers and leaves nothing unhandled; a refused action
// stands beside its form; the layer reads again once the server answers.
TEST(BrowserKarte, AFailedLayerLoadIsNamedBesideTheLayers) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    if (!std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js"))
        GTEST_SKIP() << "libjs-leaflet ist nicht installiert";
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs, true);
    ASSERT_FALSE(base.empty()) << error;
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen",
                          "map_userlayer", "map_lagekarte"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Lage', '" +
        HashPassword("Lage", "Karte#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, ALLGEMEIN) VALUES ('ELW 2', '', 1);"
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, ENABLED, LAGEKARTE, PRIO) VALUES "
        "(1, 'Lage Nord', 1, 1, 1);"
        "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (1, '<vyxmap><text lat=\"50.1\" lon=\"8.7\">"
        "Nord</text></vyxmap>')");
    test::TWebDriverOptions fenster;
    fenster.Height = 800;
    test::TWebDriver driver(fenster);
    ASSERT_TRUE(driver.Start(&error)) << error;
    OpenMap(driver, base, "Lage");
    ASSERT_TRUE(driver.WaitFor([&] { return Elements(driver) == 1; }));

    // the layer's reading fails as a lost network does, then answers with what is no GeoJSON
    driver.Execute(R"(
        window.unbehandelt = [];
        window.addEventListener("unhandledrejection", (e) => window.unbehandelt.push(String(e.reason)));
        window.echtesFetch = window.fetch;
        window.kartenAntwort = "netz";
        window.fetch = function (url, optionen) {
            if (String(url).includes("/lagekarte/getlagekarte") && window.kartenAntwort === "netz")
                return Promise.reject(new TypeError("Failed to fetch"));
            if (String(url).includes("/lagekarte/getlagekarte") && window.kartenAntwort === "kaputt")
                return Promise.resolve(new Response("{kein GeoJSON", { status: 200 }));
            return window.echtesFetch(url, optionen);
        };)");
    const std::string box = "#ebenen-liste input.ebene-sichtbar[value='1']";
    driver.Click(box);
    ASSERT_TRUE(driver.WaitFor([&] { return Elements(driver) == 0; }));
    driver.Click(box);
    EXPECT_TRUE(
        driver.WaitForText("#ebene-formular-meldung",
                           "Der Server ist nicht erreichbar. Bitte prüfen Sie die Netzwerkverbindung."));
    driver.Execute("window.kartenAntwort = 'kaputt';");
    driver.Click(box);
    driver.Click(box);
    EXPECT_TRUE(driver.WaitForText("#ebene-formular-meldung", "Die Ebene konnte nicht geladen werden."));
    EXPECT_EQ(Elements(driver), 0);
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        driver.SaveScreenshot(std::string(dir) + "/lagekarte-ebene-nicht-lesbar.png");

    // a refusal of the server beside its form: a layer whose name is too long
    // (set by script: the field itself takes no more than the column)
    driver.Execute("document.getElementById('ebene-name').value = 'N'.repeat(300);");
    driver.Click("#ebene-anlegen");
    EXPECT_TRUE(driver.WaitFor([&] {
        return driver.TextContent("#ebene-formular-meldung").find("Layername") != std::string::npos;
    })) << driver.TextContent("#ebene-formular-meldung");

    // the server answers again: the layer is read and the message goes
    driver.Execute("window.kartenAntwort = '';");
    driver.Click(box);
    driver.Click(box);
    EXPECT_TRUE(driver.WaitFor([&] { return Elements(driver) == 1; }));
    EXPECT_EQ(driver.Execute("return window.unbehandelt"), nlohmann::json::array());
}
