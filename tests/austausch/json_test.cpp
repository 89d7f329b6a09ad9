// /json/<name>: the rows of the user level's SQL file as a JSON array, as a table of requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "austausch.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {
// Both tests share one set of files and rows, because the set-up below runs once for the suite and
// not before each test. A test that changes a file or a row also changes what the other one sees.
class JsonExport : public ::testing::Test {
protected:
    // Each SQL file written here stands for one rule of the export, and Requests asks for it by
    // name. The folder html/default is the one the logged-in user of these tests is served from.
    static void SetUpTestSuite() {
        auto& folder = Env().Server().Folder();
        folder.Write("html/default/typen.sql", "SELECT * FROM test_typen ORDER BY ID");
        folder.Write("html/default/seite.sql",
                     "SELECT ID FROM test_notizen ORDER BY ID LIMIT :limit OFFSET :offset");
        // The file name has a capital S and the request a small one, so the lookup must ignore
        // case. The request passes benutzer=Chef, yet the row must show Meier: session values win
        // over parameters of the same name, and only titel comes from the request.
        folder.Write("html/default/Sitzung.sql",
                     "SELECT :benutzer AS benutzer, :funktion AS funktion, :titel AS titel");
        // The three leading bytes are the UTF-8 byte order mark, which must not upset the
        // statement. The query finds no row, which must give an empty array and not an empty body.
        folder.Write("html/default/leer.sql", "\xEF\xBB\xBFSELECT ID FROM test_notizen WHERE 1 = 0");
        folder.Write("html/default/loeschen.sql", "DELETE FROM test_notizen");
        // The first statement is harmless and the second one writes, so a look at the beginning of
        // the text would not be enough.
        folder.Write("html/default/zwei.sql", "SELECT 1; DELETE FROM test_notizen");
        folder.Write("html/geheim.sql", "SELECT 'geheim' AS x");
        // The link lies inside the permitted folder but its target lies outside, so a check of the
        // name alone would let it pass. create_symlink throws if the link already exists.
        std::filesystem::create_symlink(folder.File("html/geheim.sql"),
                                        folder.File("html/default/verweis.sql"));
        // Row 1 has a value where row 2 has null and the other way round, apart from ID and B, so
        // the other columns are seen both filled and null.
        ExecScript(
            "DELETE FROM test_typen; DELETE FROM test_notizen;"
            "INSERT INTO test_typen (ID, KLEIN, B, S, G, D, DEZ, T, DT, N) VALUES (1, 5, 1, 300, 9000000000, "
            "1.5, 12.50, 'a\"b', '2026-12-16 10:00:00', NULL), (2, NULL, 0, NULL, NULL, NULL, NULL, NULL, "
            "NULL, 7);"
            "INSERT INTO test_notizen (ID, TITEL) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
            "INSERT INTO stichworte (ID, EINSATZART, STICHWORT, STICHWORT_KLARTEXT, SONDERSIGNAL) VALUES "
            "(501, 'Brand', 'B1', 'Kleinbrand', 0);");
    }
};
} // namespace

// The bounds of limit are probed from both sides: 1 and 200 pass, 0 and 201 are refused.
TEST_F(JsonExport, Requests) {
    struct TCase {
        std::string Path;
        long Status;
        // If empty, only the status is checked, and for 200 the content type as well.
        std::string Body; // the JSON, or a text of the log for a refusal
    } cases[] = {
        {"/json/typen", 200,
         R"([{"ID":1,"KLEIN":"5","B":true,"S":300,"G":9000000000,"D":1.5,"DEZ":12.5,"T":"a\"b","DT":"16.12.2026 10:00:00","N":null},)"
         R"({"ID":2,"KLEIN":null,"B":false,"S":null,"G":null,"D":null,"DEZ":null,"T":null,"DT":null,"N":7}])"},
        {"/json/typen.sql", 200, ""},
        {"/json/seite?limit=2&offset=1", 200, R"([{"ID":2},{"ID":3}])"},
        {"/json/seite?limit=1&offset=0", 200, R"([{"ID":1}])"},
        {"/json/seite?limit=200&offset=0", 200, R"([{"ID":1},{"ID":2},{"ID":3}])"},
        {"/json/seite?limit=0&offset=0", 400,
         "Ungültiger Aufruf: limit muss zwischen 1 und 200 liegen, übergeben wurde 0"},
        {"/json/seite?limit=201&offset=0", 400,
         "Ungültiger Aufruf: limit muss zwischen 1 und 200 liegen, übergeben wurde 201"},
        {"/json/seite?LIMIT=zwei&offset=0", 400,
         "Ungültiger Aufruf: limit muss eine ganze Zahl sein, übergeben wurde \"zwei\""},
        {"/json/seite?limit=2&offset=-1", 400,
         "Ungültiger Aufruf: offset darf nicht negativ sein, übergeben wurde -1"},
        {"/json/seite?limit=2&offset=1.5", 400,
         "Ungültiger Aufruf: offset muss eine ganze Zahl sein, übergeben wurde \"1.5\""},
        {"/json/seite?limit=2", 500, ""},
        {"/json/sitzung?benutzer=Chef&titel=x", 200,
         R"([{"benutzer":"Meier","funktion":"ELW","titel":"x"}])"},
        {"/json/leer", 200, "[]"},
        {"/json/stichworte", 200,
         R"([{"ID":501,"STICHWORT":"B1","STICHWORT_KLARTEXT":"Kleinbrand","EINSATZART":"Brand","SONDERSIGNAL":0}])"},
        {"/json/gibtsnicht", 404, "Datei nicht gefunden: gibtsnicht"},
        {"/json/../geheim", 400, "Ungültiger Name"},
        {"/json/%2e%2e/geheim", 400, "Ungültiger Name"},
        {"/json/verweis", 400, "Ungültiger Name"},
        {"/json/typen?fremd=1", 500, ""},
        {"/json/loeschen", 500, "READ ONLY"},
        {"/json/zwei", 500, ""},
        {"/JSON/typen", 500, "JSON Export Handler wurde fälschlicherweise aufgerufen"},
    };
    for (const auto& c : cases) {
        auto r = Env().Get(c.Path, Env().Meier());
        EXPECT_EQ(r.Status, c.Status) << c.Path << "\n" << r.Body;
        if (c.Status == 200) {
            EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8") << c.Path;
            if (!c.Body.empty()) EXPECT_EQ(r.Body, c.Body) << c.Path;
        } else if (!c.Body.empty()) {
            EXPECT_TRUE(LogHas(c.Body)) << c.Path;
        }
    }
    // The three rows of the set-up are still there, so neither loeschen nor zwei deleted anything.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT COUNT(*) FROM test_notizen"), "3");
}

TEST_F(JsonExport, OnlyGetAndOnlyLoggedIn) {
    auto post = Env().Post("/json/typen", {}, Env().Meier());
    EXPECT_EQ(post.Status, 400);
    EXPECT_TRUE(LogHas("Ungültiger Aufruf: Falsche Request Methode"));
    // This client is separate from Env() and has not logged in, so it gets 403 and none of the
    // data.
    THttpClient http(Env().Base());
    auto anonym = http.Get("/json/typen");
    EXPECT_EQ(anonym.Status, 403);
    EXPECT_EQ(anonym.Body.find("\"ID\""), std::string::npos);
}
