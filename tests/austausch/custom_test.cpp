// /custom/<endpoint>: requests against configured endpoints, each with its answer and the rows it leaves.
#include <gtest/gtest.h>

#include "austausch.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {
// Spelling varies on purpose: blanks and mixed case in `fields`, "id" beside "ID", and [NurNeu],
// which is requested as both nurneu and NurNeu. With `update_allowed=nein` an update answers 403,
// whereas "false1" in [eigene] does not block one, so there Check_select decides. [leer] has no
// fields, [ohnetabelle] no table, [kaputt] a table name with a backtick, and [fremd] no right in
// the template that Env() writes.
const char* const kKonfig =
    "[notiz]\r\n"
    "table=test_notizen\r\n"
    "fields= titel , TEXT,anzahl\r\n"
    "ID_field=ID\r\n"
    "auto_timestamp_insert=ANGELEGT\r\n"
    "auto_timestamp_update=GEAENDERT\r\n"
    "auto_username_insert=ANGELEGT_VON\r\n"
    "auto_username_update=GEAENDERT_VON\r\n"
    "[NurNeu]\r\n"
    "table=test_notizen\r\n"
    "fields=titel\r\n"
    "ID_field=id\r\n"
    "update_allowed=nein\r\n"
    "[eigene]\r\n"
    "table=test_notizen\r\n"
    "fields=titel\r\n"
    "ID_field=ID\r\n"
    "update_allowed=false1\r\n"
    "Check_select=SELECT ID FROM test_notizen WHERE ID = :ID AND ANGELEGT_VON = :benutzer\r\n"
    "[leer]\r\n"
    "table=test_notizen\r\n"
    "[weiter]\r\n"
    "table=test_notizen\r\n"
    "fields=titel\r\n"
    "Redirect=/html/start\r\n"
    "[kaputt]\r\n"
    "table=test_notizen`; DROP TABLE test_notizen; --\r\n"
    "fields=titel\r\n"
    "[ohnetabelle]\r\n"
    "fields=titel\r\n"
    "[fremd]\r\n"
    "table=test_notizen\r\n"
    "fields=titel\r\n";

// Each test starts from the same configuration and two rows, one owned by Meier, who sends the
// requests, and one by Schulz. The ownership rule of [eigene] needs both.
class CustomEndpoint : public ::testing::Test {
protected:
    // TRUNCATE also resets the auto increment counter, so after the explicit ids 10 and 11 the
    // next insert gets 12, the number the expectations name. The configuration is written anew
    // because one test deletes it. The method can be repeated at will, which the loop in Requests
    // makes use of.
    void SetUp() override {
        Env().Server().Folder().Write("konfig/custom_endpoints.ini", kKonfig);
        ExecScript(
            "TRUNCATE TABLE test_notizen;"
            "INSERT INTO test_notizen (ID, TITEL, ANGELEGT_VON) VALUES (10, 'alt', 'Meier'), (11, 'fremd', "
            "'Schulz');");
    }
    // Folds the table into one string, ordered by ID. IFNULL is needed because CONCAT_WS drops
    // NULL values and would shift the columns; it also keeps NULL ("-") apart from an empty text.
    // Timestamps are reduced to 0 or 1, as their values change with each run.
    static std::string Rows() {
        return TEinsatzEnv::Scalar(
            "SELECT GROUP_CONCAT(CONCAT_WS('|', ID, IFNULL(TITEL, '-'), IFNULL(TEXT, '-'), "
            "IFNULL(ANZAHL, '-'), ANGELEGT IS NOT NULL, GEAENDERT IS NOT NULL, "
            "IFNULL(ANGELEGT_VON, '-'), IFNULL(GEAENDERT_VON, '-')) ORDER BY ID SEPARATOR "
            "' # ') FROM test_notizen");
    }
};

// The two rows of SetUp as Rows() prints them. Cases that insert append to it, refusals expect it
// unchanged, and updates spell out the whole string.
const std::string kStart = "10|alt|-|-|0|0|Meier|- # 11|fremd|-|-|0|0|Schulz|-";
} // namespace

// Accepted and refused requests run through one table. The second case shows the treatment of
// blanks: an ID of two spaces counts as an insert, an empty text stays empty and an empty number
// becomes NULL, hence "12|neu||-|1|0|Meier|-".
TEST_F(CustomEndpoint, Requests) {
    struct TCase {
        std::string Path;
        std::vector<std::pair<std::string, std::string>> Fields;
        long Status;
        std::string Text;  // the refusal as logged
        std::string After; // the rows afterwards (kStart plus what the request added)
    } cases[] = {
        {"/custom/notiz",
         {{"titel", "neu"}, {"text", "Inhalt"}, {"anzahl", "3"}},
         200,
         "",
         kStart + " # 12|neu|Inhalt|3|1|0|Meier|-"},
        {"/custom/notiz/weitere/teile",
         {{"titel", "neu"}, {"text", ""}, {"anzahl", ""}, {"ID", "  "}},
         200,
         "",
         kStart + " # 12|neu||-|1|0|Meier|-"},
        {"/custom/notiz",
         {{"ID", "10"}, {"titel", "geändert"}, {"text", "t"}, {"anzahl", "1"}},
         200,
         "",
         "10|geändert|t|1|0|1|Meier|Meier # 11|fremd|-|-|0|0|Schulz|-"},
        {"/custom/notiz",
         {{"titel", "x"}, {"text", "t"}, {"anzahl", "1"}, {"ANGELEGT_VON", "Chef"}},
         400,
         "Parameter ANGELEGT_VON ist nicht erlaubt",
         kStart},
        {"/custom/notiz",
         {{"titel", std::string(21, 'x')}, {"text", "t"}, {"anzahl", "1"}},
         400,
         "Ungültiger Aufruf: Text zu lang für titel (höchstens 20 Zeichen)",
         kStart},
        {"/custom/notiz", {{"titel", "x"}}, 400, "Ungültiger Aufruf: Parameter TEXT fehlt", kStart},
        {"/custom/nurneu",
         {{"id", "10"}, {"titel", "x"}},
         403,
         "Update ist für diesen Endpoint nicht erlaubt",
         kStart},
        {"/custom/NurNeu", {{"titel", "x"}}, 200, "", kStart + " # 12|x|-|-|0|0|-|-"},
        {"/custom/eigene", {{"ID", "11"}, {"titel", "x"}}, 403, "Update nicht erlaubt", kStart},
        {"/custom/eigene",
         {{"ID", "11"}, {"titel", "x"}, {"benutzer", "Schulz"}},
         400,
         "Parameter benutzer ist nicht erlaubt",
         kStart},
        {"/custom/eigene",
         {{"ID", "10"}, {"titel", "meins"}},
         200,
         "",
         "10|meins|-|-|0|0|Meier|- # 11|fremd|-|-|0|0|Schulz|-"},
        {"/custom/leer", {}, 400, "Keine Felder zum Anlegen angegeben", kStart},
        {"/custom/gibtsnicht", {}, 404, "Custom Endpoint nicht gefunden", kStart},
        {"/custom/", {}, 404, "Custom Endpoint nicht angegeben", kStart},
        {"/custom", {}, 404, "Custom Endpoint nicht angegeben", kStart},
        {"/custom/ohnetabelle", {{"titel", "x"}}, 500, "Konfiguration fehlerhaft: table fehlt", kStart},
        {"/custom/kaputt", {{"titel", "x"}}, 500, "", kStart},
        {"/custom/fremd",
         {{"titel", "x"}},
         403,
         "hat keine Berechtigung zum Ausführen von \"custom/fremd\"",
         kStart},
    };
    for (const auto& c : cases) {
        // The framework has run SetUp once for the whole test; calling it again for each case
        // undoes the previous case's rows, so every insert gets id 12 again.
        SetUp();
        auto r = Env().Post(c.Path, c.Fields, Env().Meier());
        EXPECT_EQ(r.Status, c.Status) << c.Path << " " << c.Fields.size() << "\n" << r.Body;
        if (!c.Text.empty()) EXPECT_TRUE(LogHas(c.Text)) << c.Text;
        // Checked after refusals too, which proves that a refused request left no row behind.
        EXPECT_EQ(Rows(), c.After) << c.Path << " " << c.Fields.size();
    }
}

// The steps share one table without a reset. Just the first inserts a row; the GET, the request
// without login and the one without a configuration must add nothing, as the final comparison
// shows.
TEST_F(CustomEndpoint, RedirectMethodLoginAndMissingFile) {
    auto r = Env().Post("/custom/weiter", {{"titel", "w"}}, Env().Meier());
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/html/start");
    auto get = Env().Get("/custom/notiz?titel=x&text=y&anzahl=1", Env().Meier());
    EXPECT_EQ(get.Status, 405);
    EXPECT_TRUE(LogHas("Ungültige Request-Methode: Custom Endpoints nur per POST"));
    auto anonym = Env().Post("/custom/notiz", {{"titel", "x"}, {"text", "y"}, {"anzahl", "1"}}, "");
    EXPECT_EQ(anonym.Status, 401);
    EXPECT_TRUE(LogHas("Benutzer nicht angemeldet"));
    // The file is removed while the server runs, and the next request already answers 404, so no
    // restart is needed for the change to count. SetUp restores it for the next test.
    std::remove(Env().Server().Folder().File("konfig/custom_endpoints.ini").c_str());
    auto none = Env().Post("/custom/notiz", {{"titel", "x"}, {"text", "y"}, {"anzahl", "1"}}, Env().Meier());
    EXPECT_EQ(none.Status, 404);
    EXPECT_TRUE(LogHas("Custom Endpoints nicht konfiguriert"));
    // [weiter] names no automatic columns, so both timestamps and both user names of row 12 stay
    // unset.
    EXPECT_EQ(Rows(), kStart + " # 12|w|-|-|0|0|-|-");
}
