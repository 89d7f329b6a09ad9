// The map actions, the map route and the history snapshot against the running server.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/sysformat.h"
#include "lagekarte/lagekarteactions.h"
#include "lagekarte/mapxml.h"
#include "support/einsatzenv.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using namespace vyx::test;

namespace {

const char* const kKreis =
    R"({"type":"Feature","properties":{"radius":100,"description":"Gefahr \u00fcber"},"geometry":{"type":"Point","coordinates":[8,50]}})";

// The tests share one environment, and SetUp empties just the four map tables. A test that changes
// options, incidents, units or files in the program folder has to undo that itself.
class Lagekarte : public testing::Test {
protected:
    // Empty tables at the start make the row counts in the tests absolute numbers.
    void SetUp() override {
        Env().Server();
        TruncateTables({"map_userlayer", "map_lagekarte", "map_lagekartehist", "map_lagekartehistdata"});
    }
    static TEinsatzEnv& Env() { return TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    // The layer and element IDs travel in the query, the GeoJSON as the raw body. An empty cookie
    // means the environment's default session; another one runs the same call as a different user.
    THttpResult SaveElement(const std::string& query, const std::string& body,
                            const std::string& cookie = std::string()) {
        THttpClient http(Env().Base());
        return http.Post("/action/lagekarte/savelagekartenelement?" + query, body, "application/json",
                         {"Cookie: vyxweb-Session=" + (cookie.empty() ? Env().Cookie() : cookie),
                          "X-Requested-With: XMLHttpRequest"});
    }
    // Returns the response body, which is the new LAYERID as plain text and goes straight into SQL
    // and URLs. The status is checked with EXPECT because ASSERT needs a function that returns
    // void.
    std::string CreateLayer(const std::string& name, const std::string& enr = std::string()) {
        TFormFields f{{"layername", name}};
        // The field is left out, not sent empty, when there is no incident; the layer is then
        // stored with EINSATZNUMMER -1.
        if (!enr.empty()) f.push_back({"einsatznummer", enr});
        auto r = Env().Action("lagekarte/createlagekartenlayer", f);
        EXPECT_EQ(r.Status, 200) << r.Body;
        return r.Body;
    }
};

} // namespace

TEST_F(Lagekarte, LayerAndElementLifecycleWithTelegrams) {
    // The recorder has to exist before the first action, or the CREATE telegram could pass unseen.
    TTelegramRecorder rec;
    std::string layer = CreateLayer("Lage Nord");
    EXPECT_TRUE(rec.WaitFor("MAP|CREATE|LAYER|" + layer));
    // CONCAT folds three columns into one value: -1 for no incident, priority 0 by default, and
    // the user of the session as creator.
    EXPECT_EQ(Scalar("SELECT CONCAT(EINSATZNUMMER,'/',PRIO,'/',ADD_USER) FROM map_userlayer WHERE LAYERID=" +
                     layer),
              "-1/0/Meier");

    auto r = SaveElement("layerID=" + layer, kKreis);
    ASSERT_EQ(r.Status, 200) << r.Body;
    // rfind with position 0 tests the start of the text, so a charset after the media type is
    // allowed.
    EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u);
    int id = nlohmann::json::parse(r.Body)["ElementId"].get<int>();
    // Saving an element is announced as an update of its layer; the telegram carries the layer's
    // ID, not the element's.
    EXPECT_TRUE(rec.WaitFor("MAP|UPDATE|LAYER|" + layer));

    // the layer as GeoJSON, umlauts as \u escapes
    auto g = Env().Get("/lagekarte/GetLagekarte?layerid=" + layer);
    ASSERT_EQ(g.Status, 200) << g.Body;
    EXPECT_NE(g.Body.find("\\u00fc"), std::string::npos) << g.Body;
    auto fc = nlohmann::json::parse(g.Body);
    ASSERT_EQ(fc["features"].size(), 1u);
    // The database ID is handed out as a property, which is what the replace and delete calls
    // below need as elementID.
    EXPECT_EQ(fc["features"][0]["properties"]["id"], id);
    EXPECT_EQ(fc["features"][0]["properties"]["radius"], 100.0);

    // replace silently
    rec.Clear();
    // With elementID the existing row is overwritten, radius 100 becoming 5. silent=1 suppresses
    // the telegram, and the recorder was cleared before so that the count of 0 speaks for this
    // call alone.
    r = SaveElement(
        "layerID=" + layer + "&elementID=" + std::to_string(id) + "&silent=1",
        R"({"type":"Feature","properties":{"radius":5},"geometry":{"type":"Point","coordinates":[8,50]}})");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(Scalar("SELECT DATEN FROM map_lagekarte WHERE ID=" + std::to_string(id)).find("value=\"5\""),
              std::string::npos);
    EXPECT_EQ(rec.Count(), 0u);

    // delete the element, then the layer
    r = Env().Action("lagekarte/deletemapelement", {{"layerID", layer}, {"elementID", std::to_string(id)}});
    EXPECT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte"), 0);
    // Deleting a layer keeps its row: ENABLED goes to 0 and DEL_USER records who did it. The
    // answer is the layer's ID.
    r = Env().Action("lagekarte/deletelagekartenlayer", {{"layerid", layer}});
    EXPECT_EQ(r.Body, layer);
    EXPECT_EQ(Scalar("SELECT CONCAT(ENABLED,'/',DEL_USER) FROM map_userlayer WHERE LAYERID=" + layer),
              "0/Meier");
    // A disabled layer counts as missing, so the second deletion is refused although the row is
    // still there.
    r = Env().Action("lagekarte/deletelagekartenlayer", {{"layerid", layer}});
    EXPECT_EQ(Fehler(r), "Layer existiert nicht oder fehlende Berechtigung!");
}

TEST_F(Lagekarte, RefusalsChangeNothing) {
    std::string layer = CreateLayer("Lage");
    // LAGEKARTE 2 marks a sync layer. Saving into it is refused with the same text as for a layer
    // that does not exist.
    ExecScript("INSERT INTO map_userlayer (LAYERID, LAYERNAME, LAGEKARTE) VALUES (900, 'Sync', 2)");
    // Each row has one fault. The 600 nested arrays are well-formed JSON and still refused, a
    // point without a radius has no usable form, and "1%20OR%201" must be rejected as a whole
    // instead of being cut down to 1.
    struct TCase {
        std::string Query, Body, Fehler;
    } cases[] = {
        {"", kKreis, "LayerID ist leer!"},
        {"layerID=900", kKreis, "LayerID existiert nicht oder fehlende Berechtigung!"},
        {"layerID=abc", kKreis, "LayerID existiert nicht oder fehlende Berechtigung!"},
        {"layerID=" + layer, "kein json", "Lagekarten-Element ist leer oder ungültig!"},
        {"layerID=" + layer, std::string(600, '[') + std::string(600, ']'),
         "Lagekarten-Element ist leer oder ungültig!"},
        {"layerID=" + layer,
         R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[8,50]}})",
         "Lagekarten-Element ist leer oder ungültig!"},
        {"layerID=" + layer,
         R"({"type":"Feature","properties":{"radius":1},"geometry":{"type":"Point","coordinates":["x"]}})",
         "Lagekarten-Element ist leer oder ungültig!"},
        {"layerID=" + layer + "&elementID=1%20OR%201", kKreis, "Ungültiger Aufruf: ElementID ist ungültig!"},
    };
    for (auto& c : cases) {
        // The body is cut to 40 characters because the nested case is 1200 characters long.
        SCOPED_TRACE(c.Query + " " + c.Body.substr(0, 40));
        auto r = SaveElement(c.Query, c.Body);
        EXPECT_NE(r.Status, 200);
        EXPECT_EQ(Fehler(r), c.Fehler);
    }
    // The loop accepts any status other than 200; for a malformed elementID it has to be 400.
    EXPECT_EQ(SaveElement("layerID=" + layer + "&elementID=x", kKreis).Status, 400);
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte"), 0);

    // 201 characters are one more than the limit of 200.
    auto r = Env().Action("lagekarte/createlagekartenlayer", {{"layername", std::string(201, 'x')}});
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: Text zu lang für Layername (höchstens 200 Zeichen)");
    // "5 x" starts with a number but must not be read as incident 5.
    r = Env().Action("lagekarte/createlagekartenlayer", {{"layername", "a"}, {"einsatznummer", "5 x"}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Einsatznummer ist ungültig!");
    r = Env().Action("lagekarte/createlagekartenlayer", {{"layername", ""}});
    EXPECT_EQ(Fehler(r), "Layername ist leer!");
    // An unreadable priority is no reason to refuse: the layer is created with priority 0.
    r = Env().Action("lagekarte/createlagekartenlayer", {{"layername", "P"}, {"prio", "abc"}});
    EXPECT_EQ(Scalar("SELECT PRIO FROM map_userlayer WHERE LAYERID=" + r.Body), "0");
    r = Env().Action("lagekarte/deletemapelement", {{"layerID", layer}});
    EXPECT_EQ(Fehler(r), "LayerID oder ElementID ist leer!");
    // The three rows are "Lage", the inserted sync layer 900 and "P". The refused creations left
    // nothing behind.
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_userlayer"), 3);
}

// The restricted user may see incident 5 and layers without an incident, but not incident 6.
TEST_F(Lagekarte, IncidentRightsOfRestrictedLevels) {
    std::string frei = CreateLayer("Einsatz 5", "5");
    std::string gesperrt = CreateLayer("Einsatz 6", "6");
    std::string allgemein = CreateLayer("Allgemein");
    // The default user may write to incident 6. This is the one row that must still be alone after
    // the refused save below.
    ASSERT_EQ(SaveElement("layerID=" + gesperrt, kKreis).Status, 200);
    // The level's own map page opens the map for its users; the end of the test takes it away
    // again.
    Env().Server().Folder().Write("html/abteilung/map/map.html", "x");
    std::string stab = Env().Login("Stabler", "Stab");
    THttpClient http(Env().Base());
    auto get = [&](const std::string& layer) {
        return http.Get("/lagekarte/getlagekarte?layerid=" + layer, {"Cookie: vyxweb-Session=" + stab});
    };
    EXPECT_EQ(get(frei).Status, 200);
    EXPECT_EQ(get(allgemein).Status, 200);
    EXPECT_EQ(get(gesperrt).Status, 403);
    // Writing is refused just like reading, with 403, and the row count stays at 1.
    auto r = SaveElement("layerID=" + gesperrt, kKreis, stab);
    EXPECT_EQ(r.Status, 403) << r.Body;
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte"), 1);
    // Without the page even the layer that gave 200 before is refused. The removal also cleans the
    // shared program folder for later tests.
    std::filesystem::remove_all(Env().Server().Folder().File("html/abteilung/map"));
    EXPECT_EQ(get(frei).Status, 403);
}

TEST_F(Lagekarte, RouteAnswers) {
    std::string layer = CreateLayer("Lage");
    // Three rows: an empty one, one with broken XML and one with two images. The first two are
    // skipped without failing the request.
    ExecScript("INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (" + layer + ", ''), (" + layer +
               ", '<vyxmap><kaputt'), (" + layer +
               ", '<vyxmap><image lat=\"1\" lon=\"2\" typ=\"TZ\">A</image><image lat=\"3\" lon=\"4\" "
               "typ=\"TZ\">B</image></vyxmap>')");
    auto r = Env().Get("/lagekarte/getlagekarte?layerid=" + layer);
    ASSERT_EQ(r.Status, 200);
    auto fc = nlohmann::json::parse(r.Body);
    // Just the third row counts. It holds two images, so its entry is a nested FeatureCollection
    // and not a single Feature.
    ASSERT_EQ(fc["features"].size(), 1u);
    EXPECT_EQ(fc["features"][0]["type"], "FeatureCollection");
    // A missing layerid yields an empty body, not an error object.
    EXPECT_EQ(Env().Get("/lagekarte/getlagekarte").Body, "");
    r = Env().Get("/lagekarte/other");
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf \"other\"");
    // A client without a session cookie gets 403 even for an existing layer.
    THttpClient anon(Env().Base());
    EXPECT_EQ(anon.Get("/lagekarte/getlagekarte?layerid=" + layer).Status, 403);
}

TEST_F(Lagekarte, CopySyncLayerSplitsInOneTransaction) {
    // Layer 500 has one row with three elements, including a numeric entity and a bare "&". Layer
    // 501 has a good row followed by one with the wrong root, so its copy fails only after there
    // was something to copy.
    ExecScript("INSERT INTO map_userlayer (LAYERID, LAYERNAME, LAGEKARTE) VALUES (500, 'Sync', 2), (501, "
               "'Kaputt', 2);"
               "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (500, '<vyxmap><image lat=\"1\" lon=\"2\" "
               "typ=\"TZ\">A &amp; B &#228;</image><image lat=\"3\" lon=\"4\" typ=\"TZ\">C & D</image><text "
               "lat=\"1\" "
               "lon=\"1\">T</text></vyxmap>'), (501, '<vyxmap><text lat=\"1\" lon=\"1\">T</text></vyxmap>'), "
               "(501, '<anders/>')");
    // Blanks count as an empty name, and 0 is no valid incident number. A malformed ID and an
    // unknown one get different texts.
    const std::pair<TFormFields, std::string> refusals[] = {
        {{{"layername", "x"}}, "LayerID ist leer!"},
        {{{"layerid", "500"}, {"layername", "  "}}, "Layername ist leer!"},
        {{{"layerid", "500"}, {"layername", "x"}, {"einsatznummer", "0"}}, "Einsatznummer ist ungültig!"},
        {{{"layerid", "500"}, {"layername", "x"}, {"einsatznummer", "x"}}, "Einsatznummer ist ungültig!"},
        {{{"layerid", "abc"}, {"layername", "x"}}, "LayerID ist ungültig!"},
        {{{"layerid", "77"}, {"layername", "x"}}, "Layer existiert nicht oder ist kein VYX-Sync-Layer."},
    };
    for (auto& [fields, text] : refusals) {
        auto r = Env().Action("lagekarte/copysynclayer", fields);
        EXPECT_EQ(r.Status, 400);
        // This action answers its refusals as plain text, so the body is compared directly and not
        // through Fehler.
        EXPECT_EQ(r.Body, text);
    }
    TTelegramRecorder rec;
    // The blanks around the name are there to be trimmed: "Kopie" is what must be stored.
    auto r = Env().Action("lagekarte/copysynclayer", {{"layerid", "500"}, {"layername", " Kopie "}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    int neu = nlohmann::json::parse(r.Body)["LayerID"].get<int>();
    EXPECT_TRUE(rec.WaitFor("MAP|UPDATE|LAYER|" + std::to_string(neu)));
    // The single source row is split into one row per element: two images and one text make 3.
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte WHERE LAYERID=" + std::to_string(neu)), 3);
    // Each copied element gets its own vyxmap root. The escaped ampersand stays escaped, while
    // &#228; becomes the UTF-8 bytes C3 A4.
    EXPECT_NE(Scalar("SELECT DATEN FROM map_lagekarte WHERE LAYERID=" + std::to_string(neu) +
                     " ORDER BY ID LIMIT 1")
                  .find("A &amp; B \xC3\xA4</image>\n</vyxmap>"),
              std::string::npos);
    // LIMIT 1,1 skips one row and takes the second. Its bare "&" has been turned into &amp;, so
    // the stored copy is well-formed.
    EXPECT_NE(Scalar("SELECT DATEN FROM map_lagekarte WHERE LAYERID=" + std::to_string(neu) +
                     " ORDER BY ID LIMIT 1,1")
                  .find(">C &amp; D<"),
              std::string::npos);
    EXPECT_EQ(Scalar("SELECT LAYERNAME FROM map_userlayer WHERE LAYERID=" + std::to_string(neu)), "Kopie");
    // The source layer keeps its one unsplit row.
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte WHERE LAYERID=500"), 1);

    // a row without vyxmap root rolls the whole copy back
    int layersBefore = CountRows("SELECT COUNT(*) AS N FROM map_userlayer");
    // The first row of 501 could be copied, so an unchanged layer count shows that the new layer
    // was rolled back too.
    r = Env().Action("lagekarte/copysynclayer", {{"layerid", "501"}, {"layername", "Kopie 2"}});
    EXPECT_NE(r.Status, 200);
    EXPECT_EQ(Fehler(r), "XML-Datenfehler: Knoten \"/vyxmap\" konnte nicht gefunden werden.");
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_userlayer"), layersBefore);
    // One row of layer 500, two of 501 and three of the successful copy make 6.
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte"), 6);
}

TEST_F(Lagekarte, SaveHistorie) {
    // Day, hour and minute, month, year: the 14th at 16:30 in December 2026 gives 14 1630 dec 26
    // without blanks.
    EXPECT_EQ(DateTimeGroup(EncodeDateTime(2026, 12, 14, 16, 30)), "141630dec26");
    std::string layer = CreateLayer("Lage");
    std::string leer = CreateLayer("Leer");
    // Only the option for units is set, so sectors must stay out of the snapshot. The long text
    // checks that the joined data is not cut off.
    ExecScript("INSERT INTO map_userlayer (LAYERID, LAYERNAME, LAGEKARTE) VALUES (600, 'Sync', 2);"
               "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (" +
               layer + ", '<vyxmap><text lat=\"1\" lon=\"1\">A</text></vyxmap>'), (" + layer +
               ", '<vyxmap><text lat=\"2\" lon=\"2\">" + std::string(3000, 'B') +
               "</text></vyxmap>'), (600, '<vyxmap/>');"
               "DELETE FROM optionen WHERE NAME IN ('MAP_EM_HISTORIE','MAP_EA_HISTORIE');"
               "INSERT INTO optionen (NAME, WERT) VALUES ('MAP_EM_HISTORIE','1')");
    auto r = Env().Action("lagekarte/savehistorie", {});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // No name was sent, so the description is generated and starts with these seven characters.
    EXPECT_EQ(Scalar("SELECT LEFT(beschreibung, 7) FROM map_lagekartehist"), "Stand: ");
    EXPECT_EQ(Scalar("SELECT benutzer FROM map_lagekartehist"), "Meier");
    // One row is for the layer with elements, the other is the pseudo layer -5 checked below. The
    // empty layer and the sync layer 600 leave no row.
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekartehistdata"), 2);
    std::string daten = Scalar("SELECT daten FROM map_lagekartehistdata WHERE layerid=" + layer);
    // The elements are joined without a separator and without their roots: 30 characters for the
    // first, 29 around the second and 3000 of text, 3059 in all.
    EXPECT_EQ(daten.size(),
              std::string("<text lat=\"1\" lon=\"1\">A</text><text lat=\"2\" lon=\"2\"></text>").size() +
                  3000);
    EXPECT_EQ(daten.find("vyxmap"), std::string::npos);
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekartehistdata WHERE layerid=-5"), 1);
    (void)leer;
}

TEST_F(Lagekarte, HistoriePseudoLayersKeepPositions) {
    // SetUp does not touch these tables, so rows left by an aborted run are deleted first. KOORDX
    // is the longitude and KOORDY the latitude.
    ExecScript("DELETE FROM einsatzmittel WHERE RUFNAME = 'HIST 1';"
               "DELETE FROM einsatzabschnitte WHERE EINSATZNUMMER = 77001;"
               "DELETE FROM einsaetze WHERE EINSATZNUMMER = 77001;"
               "INSERT INTO einsatzmittel (RUFNAME, KOORDX, KOORDY) VALUES ('HIST 1', 11.5, 48.123456789);"
               "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (77001, 'Erfasst');"
               "INSERT INTO einsatzabschnitte (EINSATZNUMMER, BEZEICHNUNG, KOORDX, KOORDY) VALUES "
               "(77001, 'Hist Nord', -7.25, 50.000000000125);"
               "DELETE FROM optionen WHERE NAME IN ('MAP_EM_HISTORIE','MAP_EA_HISTORIE');"
               "INSERT INTO optionen (NAME, WERT) VALUES ('MAP_EM_HISTORIE','1'), ('MAP_EA_HISTORIE','1')");
    auto r = Env().Action("lagekarte/savehistorie", {{"name", "Positionen"}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Layer -5 holds the units and -8 the sectors; both options are set, so both rows exist.
    const std::string einheiten = Scalar("SELECT daten FROM map_lagekartehistdata WHERE layerid=-5");
    const std::string abschnitte = Scalar("SELECT daten FROM map_lagekartehistdata WHERE layerid=-8");
    // Positions are written with twelve decimals, latitude first: 48.123456789 becomes
    // 48.123456789000.
    const std::string unit =
        "<image lat=\"48.123456789000\" lon=\"11.500000000000\" text=\"HIST 1\" typ=\"TZ\">";
    // The last digits of 50.000000000125 need all twelve decimals; the negative longitude checks
    // that the sign survives.
    const std::string sector =
        "<image lat=\"50.000000000125\" lon=\"-7.250000000000\" text=\"Hist Nord\" typ=\"TZ\">";
    // ASSERT is needed here because the position found is used for cutting below.
    ASSERT_NE(einheiten.find(unit), std::string::npos) << einheiten;
    ASSERT_NE(abschnitte.find(sector), std::string::npos) << abschnitte;
    // read back by the map's own reader, the position is the stored one
    const size_t end = einheiten.find("</image>", einheiten.find(unit));
    // A snapshot is stored without a root, so one is put around the element before it is read. The
    // 8 is the length of the closing image tag.
    auto f = GetElementJSON(
        "<vyxmap>" + einheiten.substr(einheiten.find(unit), end + 8 - einheiten.find(unit)) + "</vyxmap>",
        "");
    ASSERT_TRUE(f.has_value());
    // GeoJSON puts the longitude first, the reverse of the attribute order in the XML.
    EXPECT_DOUBLE_EQ((*f)["geometry"]["coordinates"][0].get<double>(), 11.5);
    EXPECT_DOUBLE_EQ((*f)["geometry"]["coordinates"][1].get<double>(), 48.123456789);
    // The order of the other tests must not matter, so the rows and options in the tables that
    // SetUp leaves alone are removed again.
    ExecScript("DELETE FROM einsatzmittel WHERE RUFNAME = 'HIST 1';"
               "DELETE FROM einsatzabschnitte WHERE EINSATZNUMMER = 77001;"
               "DELETE FROM einsaetze WHERE EINSATZNUMMER = 77001;"
               "DELETE FROM optionen WHERE NAME IN ('MAP_EM_HISTORIE','MAP_EA_HISTORIE')");
}

// The saved snapshots, newest first with their time, and one read back as the map draws it; the levels
// that see released incidents only get neither the layers of other incidents nor units and sectors.
TEST_F(Lagekarte, HistorieListedAndShown) {
    std::string frei = CreateLayer("Einsatz 5", "5");
    std::string gesperrt = CreateLayer("Einsatz 6", "6");
    // Layer "Einsatz 5" gets two elements and "Einsatz 6" one, which decides between a collection
    // and a single feature below. Without the options no pseudo layers are saved.
    ExecScript(
        "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (" + frei +
        ", '<vyxmap><text lat=\"50\" lon=\"8\">Brücke</text></vyxmap>'), (" + frei +
        ", '<vyxmap><kreis draw=\"clred\" penwidth=\"2\" penmode=\"pmmask\"><point lat=\"50\" lon=\"8\"/>"
        "<radius value=\"100\"/></kreis></vyxmap>'), (" +
        gesperrt +
        ", '<vyxmap><text lat=\"51\" lon=\"9\">Geheim</text></vyxmap>');"
        "DELETE FROM optionen WHERE NAME IN ('MAP_EM_HISTORIE','MAP_EA_HISTORIE')");
    // The named snapshot is saved first, so it has to come second in the list.
    ASSERT_EQ(Env().Action("lagekarte/savehistorie", {{"name", "Lage 22 Uhr"}}).Status, 200);
    ASSERT_EQ(Env().Action("lagekarte/savehistorie", {}).Status, 200);

    auto r = Env().Get("/lagekarte/historien");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u);
    auto liste = nlohmann::json::parse(r.Body);
    ASSERT_EQ(liste.size(), 2u) << r.Body;
    EXPECT_EQ(liste[0]["beschreibung"].get<std::string>().rfind("Stand: ", 0), 0u);
    EXPECT_EQ(liste[1]["beschreibung"], "Lage 22 Uhr");
    EXPECT_EQ(liste[1]["benutzer"], "Meier");
    // The listed time ends at the minute, and both snapshots may share it; the IDs show the order.
    EXPECT_GT(liste[0]["id"].get<int>(), liste[1]["id"].get<int>());
    EXPECT_TRUE(
        std::regex_match(liste[1]["zeit"].get<std::string>(), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)")))
        << liste[1]["zeit"];

    const std::string id = std::to_string(liste[1]["id"].get<int>());
    // Upper and lower case in the route name do not matter: the refusals below use gethistorie for
    // the same call.
    r = Env().Get("/lagekarte/GetHistorie?histid=" + id);
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(r.Body.find("Br\\u00fccke"), std::string::npos) << r.Body;
    auto stand = nlohmann::json::parse(r.Body);
    EXPECT_EQ(stand["type"], "FeatureCollection");
    EXPECT_EQ(stand["beschreibung"], "Lage 22 Uhr");
    EXPECT_EQ(stand["zeit"], liste[1]["zeit"]);
    // one entry per layer: a collection for the layer of two elements
    ASSERT_EQ(stand["features"].size(), 2u) << r.Body;
    // The entries follow the layers. Index 0 is the collection of "Einsatz 5", whose second
    // element is the circle; index 1 is the lone text of "Einsatz 6".
    EXPECT_EQ(stand["features"][0]["type"], "FeatureCollection");
    EXPECT_EQ(stand["features"][0]["features"][1]["properties"]["radius"], 100.0);
    EXPECT_EQ(stand["features"][1]["properties"]["description"], "Geheim");

    // refusals: no number, no such snapshot
    r = Env().Get("/lagekarte/gethistorie?histid=abc");
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: Der Stand ist ungültig!");
    r = Env().Get("/lagekarte/gethistorie?histid=999999");
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(Fehler(r), "Der Stand existiert nicht.");

    // a department sees its released incident's layer only, not the units' positions
    ExecScript("INSERT INTO map_lagekartehistdata (histid, layerid, daten) VALUES (" + id +
               ", -5, '<image lat=\"1\" lon=\"2\" text=\"FL 1\" typ=\"TZ\">VYXTZ_PGVpbmhlaXQ+</image>')");
    Env().Server().Folder().Write("html/abteilung/map/map.html", "x");
    std::string stab = Env().Login("Stabler", "Stab");
    THttpClient http(Env().Base());
    r = http.Get("/lagekarte/gethistorie?histid=" + id, {"Cookie: vyxweb-Session=" + stab});
    ASSERT_EQ(r.Status, 200) << r.Body;
    stand = nlohmann::json::parse(r.Body);
    // Of the three rows for incident 5, incident 6 and the units, just the first is left for this
    // user.
    ASSERT_EQ(stand["features"].size(), 1u) << r.Body;
    EXPECT_EQ(stand["features"][0]["features"][0]["properties"]["description"], "Br\u00fccke");
    // The list itself is open to the restricted level; the filtering happens when a snapshot is
    // read.
    EXPECT_EQ(http.Get("/lagekarte/historien", {"Cookie: vyxweb-Session=" + stab}).Status, 200);
    std::filesystem::remove_all(Env().Server().Folder().File("html/abteilung/map"));
    THttpClient anon(Env().Base());
    EXPECT_EQ(anon.Get("/lagekarte/historien").Status, 403);
}

TEST_F(Lagekarte, GeoJSONRingsClosedHolesDroppedBadInputRefused) {
    std::string layer = CreateLayer("Ringe");
    // a polygon with a hole: the outer ring is stored as sent, the hole is dropped and logged
    auto r = SaveElement(
        "layerID=" + layer,
        R"({"type":"Feature","properties":{"description":"Sperrzone"},"geometry":{"type":"Polygon",)"
        R"("coordinates":[[[8,50],[9,50],[9,51],[8,50]],[[8.2,50.2],[8.3,50.2],[8.3,50.3],[8.2,50.2]]]}})");
    ASSERT_EQ(r.Status, 200) << r.Body;
    const std::string id = std::to_string(nlohmann::json::parse(r.Body)["ElementId"].get<int>());
    const std::string daten = Scalar("SELECT DATEN FROM map_lagekarte WHERE ID=" + id);
    // Coordinates are stored with twelve decimals, so 8.2 from the hole would appear in exactly
    // this form.
    EXPECT_EQ(daten.find("8.200000000000"), std::string::npos) << daten;
    size_t points = 0;
    // Counts the stored points. "<point" does not match "<polygon", so the enclosing tag is not
    // counted.
    for (size_t p = daten.find("<point"); p != std::string::npos; p = daten.find("<point", p + 1)) ++points;
    EXPECT_EQ(points, 4u) << daten;
    const std::string log = Env().Server().LogText();
    EXPECT_NE(log.find("Lagekarten-Element (neu) in Layer " + layer +
                       " \"Sperrzone\": 1 Loch des Polygons verworfen, gespeichert wird nur der äußere Ring"),
              std::string::npos);

    // every ring of the answer is closed: the peer's closed ring, an open stored one and a rectangle
    ExecScript("INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES (" + layer +
               ", '<vyxmap><polygon draw=\"clRed\"><point lat=\"1\" lon=\"2\"/><point lat=\"3\" lon=\"4\"/>"
               "<point lat=\"5\" lon=\"6\"/></polygon></vyxmap>'), (" +
               layer +
               ", '<vyxmap><rechteck draw=\"clRed\"><point lat=\"1\" lon=\"2\"/><point lat=\"3\" "
               "lon=\"4\"/></rechteck></vyxmap>')");
    auto g = Env().Get("/lagekarte/getlagekarte?layerid=" + layer);
    ASSERT_EQ(g.Status, 200);
    auto fc = nlohmann::json::parse(g.Body);
    ASSERT_EQ(fc["features"].size(), 3u) << g.Body;
    // The sent ring stays at 4 and gets no second closing point, the open one grows from 3 to 4,
    // and the rectangle becomes four corners plus the closing point.
    const size_t sizes[] = {4, 4, 5};
    for (size_t i = 0; i < 3; ++i) {
        const auto& ring = fc["features"][i]["geometry"]["coordinates"][0];
        EXPECT_EQ(ring.size(), sizes[i]) << g.Body;
        EXPECT_EQ(ring.front(), ring.back()) << g.Body;
    }

    // unusable GeoJSON: 400 with the German text, nothing written
    const int before = CountRows("SELECT COUNT(*) AS N FROM map_lagekarte");
    // In order: no JSON, a geometry without a type, a coordinate that is text, a polygon without
    // rings, and a line whose position has a single number.
    const std::string bad[] = {
        "kein json",
        R"({"type":"Feature","properties":{},"geometry":{"coordinates":[8,50]}})",
        R"({"type":"Feature","properties":{"radius":1},"geometry":{"type":"Point","coordinates":["x"]}})",
        R"({"type":"Feature","properties":{},"geometry":{"type":"Polygon","coordinates":[]}})",
        R"({"type":"Feature","properties":{},"geometry":{"type":"LineString","coordinates":[[1]]}})",
    };
    for (const auto& body : bad) {
        auto b = SaveElement("layerID=" + layer, body);
        EXPECT_EQ(b.Status, 400) << body;
        EXPECT_EQ(Fehler(b), "Lagekarten-Element ist leer oder ungültig!") << body;
    }
    // The count was taken after the three good rows, so an equal number means that none of the bad
    // bodies was written.
    EXPECT_EQ(CountRows("SELECT COUNT(*) AS N FROM map_lagekarte"), before);
}
