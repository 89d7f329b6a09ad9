// The situation picture: the severity rules as pure tables, and recording, correcting and closing
// through HTTP with the rights by function, district and place.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "module/lagebild.h"
#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Builds a type with the given thresholds in order; nullopt marks a level without one. Such a
// level also gets the value 0, so the flag, not the number, tells whether a threshold exists. The
// list must not be longer than the arrays in TLagebildTyp; the tests pass four values or none.
TLagebildTyp Schwellen(std::initializer_list<std::optional<double>> werte) {
    TLagebildTyp t;
    int i = 0;
    for (auto& w : werte) {
        t.SchwelleVorhanden[i] = w.has_value();
        t.Schwelle[i] = w.value_or(0);
        ++i;
    }
    return t;
}

TEST(LagebildRegeln, SeverityFromThresholds) {
    // The order of the thresholds decides the direction. Rising, 25 reaches 20 but not 30 and
    // gives 2; falling, 15 is below 20 but not yet at 10 and gives 3. A value equal to a threshold
    // has reached it: 40 gives 4 in the first type and 1 in the second.
    const auto auf = Schwellen({10, 20, 30, 40}), ab = Schwellen({40, 30, 20, 10});
    // Levels keep their number when others are absent: with thresholds just for 2 and 4, the value
    // 20 gives 2 and not 1. Without any threshold the result is -1, meaning unknown, which differs
    // from 0 for a value that reaches none.
    const auto luecke = Schwellen({std::nullopt, 10, std::nullopt, 30}), keine = Schwellen({});
    struct {
        const TLagebildTyp* Typ;
        double Wert;
        int Stufe;
    } cases[] = {
        {&auf, 25, 2},    {&auf, 5, 0},    {&auf, 40, 4},    {&auf, 10, 1},     {&auf, 1e9, 4},
        {&ab, 15, 3},     {&ab, 50, 0},    {&ab, 10, 4},     {&ab, 40, 1},      {&ab, -5, 4},
        {&luecke, 20, 2}, {&luecke, 5, 0}, {&luecke, 30, 4}, {&keine, 100, -1},
    };
    for (auto& c : cases) EXPECT_EQ(SeverityFromThresholds(c.Wert, *c.Typ), c.Stufe) << c.Wert;
}

// The result is value × factor ÷ inhabitants, for example 10 × 1000 ÷ 20000 = 0.5. Without a
// usable factor or population the value passes through unchanged.
TEST(LagebildRegeln, ScaleByPopulation) {
    struct {
        double Wert, Faktor, Einwohner, Ergebnis;
    } cases[] = {
        {7, 100000, 1000, 7 * 100000 / 3500.0}, // below 3500 counts as 3500
        {7, 100000, 3500, 200},
        {10, 1000, 20000, 0.5},
        {10, 0, 20000, 10},  // no factor
        {10, -1, 20000, 10}, // factor not above 0
        {10, 1000, 0, 10},   // no population (unknown or ambiguous place)
    };
    // The comparison allows for rounding in the last binary digits, as the results come from
    // divisions.
    for (auto& c : cases) EXPECT_DOUBLE_EQ(ScaleByPopulation(c.Wert, c.Faktor, c.Einwohner), c.Ergebnis);
}

TEST(LagebildRegeln, ValuesFlagsAndTimes) {
    // Blanks and case don't matter, and a type that isn't known becomes TEXT, which has no numeric
    // value.
    EXPECT_EQ(NormalizeWertTyp(" bool "), "BOOL");
    EXPECT_EQ(NormalizeWertTyp("Float"), "FLOAT");
    EXPECT_EQ(NormalizeWertTyp("DATUM"), "TEXT");
    EXPECT_EQ(NormalizeWertTyp(""), "TEXT");
    // Comma and point both serve as the decimal sign, but "1.000,5" with a thousands separator and
    // "1e3" with an exponent are no numbers. INT doesn't round: "12.5" stays 12.5. For BOOL the
    // text "TRUE" gives no number, although LagebildFlag below accepts "true".
    struct {
        const char* Wert;
        const char* Typ;
        std::optional<double> Zahl;
    } werte[] = {
        {"1", "bool", 1.0},
        {"0", "BOOL", 0.0},
        {"TRUE", "bool", std::nullopt},
        {" 1 ", "BOOL", 1.0},
        {"12,5", "FLOAT", 12.5},
        {"12.5", "int", 12.5},
        {"-3", "INT", -3.0},
        {"1.000,5", "FLOAT", std::nullopt},
        {"1e3", "FLOAT", std::nullopt},
        {"abc", "INT", std::nullopt},
        {"", "INT", std::nullopt},
        {"12", "TEXT", std::nullopt},
    };
    for (auto& w : werte) EXPECT_EQ(ParseNumericWert(w.Wert, w.Typ), w.Zahl) << w.Wert << " " << w.Typ;
    // Numbers outside the range move to its nearer end, so 7 becomes 4 and -5 becomes -1; text
    // that is no number becomes -1 as well.
    for (auto [text, stufe] : {std::pair{"7", 4}, {"-5", -1}, {"2", 2}, {" 3 ", 3}, {"x", -1}, {"", -1}})
        EXPECT_EQ(ClampSeverity(text), stufe) << text;
    for (auto [text, flag] : {std::pair{"1", 1}, {" true ", 1}, {"On", 1}, {"0", 0}, {"ja", 0}, {"", 0}})
        EXPECT_EQ(LagebildFlag(text), flag) << text;
    // Both the "T" of a browser's date field and a blank may separate date and time. The German
    // notation is refused here, unlike for the due date of a reminder.
    EXPECT_EQ(ParseEndTime("2026-03-01T12:30"), ParseEndTime("2026-03-01 12:30"));
    EXPECT_EQ(ParseEndTime("2026-03-01 12:30"), EncodeDateTime(2026, 3, 1, 12, 30));
    EXPECT_FALSE(ParseEndTime("01.03.2026 12:30"));
    EXPECT_FALSE(ParseEndTime(" "));
}

// The tests share a small set of types, districts and rights, built anew for each of them. Records
// go in through Speichern, which returns the new ID, and are then read back from the table.
class Lagebild : public ::testing::Test {
protected:
    void SetUp() override {
        TModulEnv::Get();
        TruncateTables({"lagebild_typen", "lagebild_daten", "lf_funktionen_lagebereiche", "map_gemeinden",
                        "map_landkreise"});
        // "Dorf" exists in both districts, so the name alone doesn't identify a place. The
        // function Lagedienst has a row for each district, but RECHT_ERFASSEN is 1 just for Kreis
        // X. Of the types, "Lage" takes its severity from the user and "Automatisch" can't be
        // recorded by hand.
        ExecScript(
            "INSERT INTO lagebild_typen (KATEGORIE, SUBKATEGORIE, TYP, MANUELL_ERLAUBT, MANUELL_SEVERITY, "
            "AUTO_SEVERITY_1, AUTO_SEVERITY_2, AUTO_SEVERITY_3, AUTO_SEVERITY_4, AUTO_SEVERITY_FAKTOR_EWZ) "
            "VALUES ('Wasser', 'Pegel', 'Stand', 1, 0, 10, 20, 30, 40, NULL), "
            "('Wasser', 'Pegel', 'Einsätze', 1, 0, 1, 2, 3, 4, 100000), "
            "('Strom', 'Netz', 'Lage', 1, 1, NULL, NULL, NULL, NULL, NULL), "
            "('Strom', 'Netz', 'Automatisch', 0, 0, 1, 2, 3, 4, NULL);\n"
            "INSERT INTO map_landkreise (ID, NAME, EINWOHNERZAHL) VALUES (1, 'Kreis X', 200000), "
            "(2, 'Kreis Y', 50000);\n"
            "INSERT INTO map_gemeinden (NAME, EINWOHNERZAHL, LANDKREIS_ID) VALUES ('Dorf', 1000, 1), "
            "('Stadt', 50000, 1), ('Dorf', 2000, 2);\n"
            "INSERT INTO lf_funktionen_lagebereiche (FUNKTION, RECHT_ERFASSEN, LANDKREIS, GEMEINDE) VALUES "
            "('Lagedienst', 1, 'Kreis X', ''), ('Lagedienst', 0, 'Kreis Y', '')");
    }
    static TModulEnv& Env() { return TModulEnv::Get(); }
    // The first letter of typ chooses the category and the rest is the type: "WStand" gives
    // Wasser, Pegel, Stand, and "SLage" gives Strom, Netz, Lage. The order of the fields matters,
    // since a test changes WERT_TYP by its index. This name hides the SQL helper Wert inside the
    // class, which is why that one is written vyx::test::Wert here.
    static TFelder Wert(const char* typ, const char* wert, const char* ort = "", const char* kreis = "") {
        return {{"KATEGORIE", typ[0] == 'S' ? "Strom" : "Wasser"},
                {"SUBKATEGORIE", typ[0] == 'S' ? "Netz" : "Pegel"},
                {"TYP", typ + 1},
                {"WERT", wert},
                {"WERT_TYP", "float"},
                {"ORT", ort},
                {"LANDKREIS", kreis}};
    }
    // Saves a record and returns its ID from the JSON answer, or 0 if the answer has no ID. The
    // checks are EXPECT because ASSERT can't be used in a function that returns a value.
    static int Speichern(const TFelder& f, const std::string& who = "admin") {
        auto r = Env().Post("lagebild/savemanuelledaten", f, who);
        EXPECT_EQ(r.Status, 200) << r.Body;
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
        return nlohmann::json::parse(r.Body, nullptr, false).value("ID", 0);
    }
    static std::string Stufe(int id) {
        return vyx::test::Wert("SELECT SEVERITY FROM lagebild_daten WHERE ID = " + std::to_string(id));
    }
};

TEST_F(Lagebild, SeverityFromTheValueScaledByPopulation) {
    EXPECT_EQ(Stufe(Speichern(Wert("WStand", "25"))), "2");
    EXPECT_EQ(Stufe(Speichern(Wert("WStand", "5"))), "0");
    EXPECT_EQ(Stufe(Speichern(Wert("WStand", "abc"))), "-1");
    // 1 × 100000 ÷ 3500 = 28.6: a place of 1000 inhabitants counts as 3500.
    EXPECT_EQ(Stufe(Speichern(Wert("WEinsätze", "0,1", "Dorf", "Kreis X"))), "2");
    // The same place name in two districts without a district: not scaled.
    EXPECT_EQ(Stufe(Speichern(Wert("WEinsätze", "3", "Dorf"))), "3");
    // A district alone: 3 × 100000 ÷ 200000 = 1.5.
    EXPECT_EQ(Stufe(Speichern(Wert("WEinsätze", "3", "", "Kreis X"))), "1");
    // Entered by hand, limited to -1 .. 4.
    auto hand = Wert("SLage", "");
    // The type "Lage" has MANUELL_SEVERITY 1, so the level comes from this field and not from the
    // value.
    hand.push_back({"SEVERITY", "7"});
    EXPECT_EQ(Stufe(Speichern(hand)), "4");
    // The last field is the SEVERITY appended above; text in place of a number gives -1.
    hand.back().second = "viel";
    EXPECT_EQ(Stufe(Speichern(hand)), "-1");
    // The stored columns.
    auto f = Wert("WStand", "TRUE");
    // Index 4 is WERT_TYP in the list built by Wert.
    f[4].second = "Bool";
    for (auto p : {std::pair<std::string, std::string>{"AGGREGIERBAR", "TRUE"},
                   {"PUNKTUELL", "nein"},
                   {"KOORDX", "8,5"},
                   {"END_TIME", "2026-05-01T08:15"}})
        f.push_back(p);
    int id = Speichern(f);
    // The type is stored in its normalized form, BOOL, while the value keeps its spelling TRUE; as
    // that is no number, the severity is -1. "nein" becomes 0. KOORDX was sent without KOORDY, and
    // both end up NULL. IFNULL keeps them visible, because CONCAT_WS would skip them.
    EXPECT_EQ(vyx::test::Wert(
                  "SELECT CONCAT_WS('|', MANUELLE_DATEN, SOURCE, WERT, WERT_TYP, AGGREGIERBAR, PUNKTUELL, "
                  "SEVERITY, IFNULL(KOORDX, 'NULL'), IFNULL(KOORDY, 'NULL'), END_TIME, ADD_USER, "
                  "LASTCHANGE_USER) FROM lagebild_daten WHERE ID = " +
                  std::to_string(id)),
              "1|Manuelle Erfassung|TRUE|BOOL|1|0|-1|NULL|NULL|2026-05-01 08:15:00|admin|admin");
}

TEST_F(Lagebild, RightsByFunctionDistrictAndPlace) {
    // Level "default" records everywhere; the function only in its district.
    EXPECT_GT(Speichern(Wert("WStand", "1", "Anderswo", "Kreis Z")), 0);
    // The right for Kreis X has an empty GEMEINDE and so covers a named place in that district as
    // well as the district without a place.
    EXPECT_GT(Speichern(Wert("WStand", "1", "Stadt", "Kreis X"), "lagedienst"), 0);
    EXPECT_GT(Speichern(Wert("WStand", "1", "", "Kreis X"), "lagedienst"), 0);
    // Kreis Y is refused although the function has a row for it, because that row doesn't grant
    // recording. An empty district matches none of its rights. A type closed to manual entry and
    // one that doesn't exist get the same message.
    struct {
        TFelder Felder;
        const char* Fehler;
    } refused[] = {
        {Wert("WStand", "1", "Dorf", "Kreis Y"), "Keine Berechtigung: Die Funktion Lagedienst darf im "
                                                 "Landkreis \"Kreis Y\", Ort \"Dorf\" keine Lagedaten "
                                                 "erfassen"},
        {Wert("WStand", "1", "", ""), "Keine Berechtigung: Die Funktion Lagedienst darf im Landkreis \"\", "
                                      "Ort \"\" keine Lagedaten erfassen"},
        {Wert("SAutomatisch", "1", "", "Kreis X"),
         "Keine Berechtigung: Für den Typ \"Automatisch\" ist keine manuelle Erfassung vorgesehen"},
        {Wert("WUnbekannt", "1", "", "Kreis X"),
         "Keine Berechtigung: Für den Typ \"Unbekannt\" ist keine manuelle Erfassung vorgesehen"},
    };
    // Counted after the permitted records above, so the later comparison concerns just the refused
    // ones.
    std::string before = vyx::test::Wert("SELECT COUNT(*) FROM lagebild_daten");
    for (auto& c : refused) {
        auto r = Env().Post("lagebild/savemanuelledaten", c.Felder, "lagedienst");
        EXPECT_EQ(r.Status, 403);
        EXPECT_EQ(ErrorPageText(r), c.Fehler);
    }
    EXPECT_EQ(vyx::test::Wert("SELECT COUNT(*) FROM lagebild_daten"), before);
    std::string log = Env().Server().LogText();
    size_t at = log.find("Keine Berechtigung: Die Funktion Lagedienst darf");
    // Must stop the test here: with at equal to npos the substr below would start far outside the
    // text and throw.
    ASSERT_NE(at, std::string::npos);
    // logged at level 6
    EXPECT_EQ(log.substr(at - 12, 12), "Info      | ");
}

TEST_F(Lagebild, CorrectionsCloseTheOldRecordAndAddANewOne) {
    int alt = Speichern(Wert("WStand", "12", "Stadt", "Kreis X"), "lagedienst");
    auto f = Wert("WStand", "35", "Stadt", "Kreis X");
    // An ID among the fields turns saving into a correction of that record.
    f.push_back({"ID", std::to_string(alt)});
    int neu = Speichern(f, "lagedienst");
    EXPECT_NE(neu, alt);
    EXPECT_EQ(
        vyx::test::Wert("SELECT CONCAT(CLOSE_USER, '/', LASTCHANGE_USER) FROM lagebild_daten WHERE ID = " +
                        std::to_string(alt)),
        "lagedienst/lagedienst");
    // The severity is computed anew from the corrected value: 35 reaches 30 but not 40.
    EXPECT_EQ(Stufe(neu), "3");
    // Correcting a closed record, a record outside the function's areas or one that is not manual: 403,
    // nothing changes.
    int fremd = Speichern(Wert("WStand", "1", "Dorf", "Kreis Y"));
    // Lies in the permitted district, so the only reason left to refuse it is MANUELLE_DATEN 0.
    ExecScript(
        "INSERT INTO lagebild_daten (ID, MANUELLE_DATEN, LANDKREIS, ORT) VALUES (900, 0, 'Kreis X', '')");
    const char* kFehler =
        "Keine Berechtigung: Datensatz existiert nicht, ist keine manuelle Erfassung, liegt in "
        "einem nicht freigegebenen Gebiet oder ist bereits geschlossen";
    // Holds the number of records and how many of them are open, so that both an added row and a
    // wrongly closed one would show.
    std::string before =
        vyx::test::Wert("SELECT CONCAT(COUNT(*), '/', SUM(CLOSE_TIME IS NULL)) FROM lagebild_daten");
    // In order: already closed, in the other district, not entered by hand, and not existing.
    for (int id : {alt, fremd, 900, 12345}) {
        // The new values name a permitted place, so the refusal must come from the old record.
        // Otherwise a user could move a record out of a foreign district by correcting it.
        auto g = Wert("WStand", "1", "Stadt", "Kreis X");
        g.push_back({"ID", std::to_string(id)});
        auto r = Env().Post("lagebild/savemanuelledaten", g, "lagedienst");
        EXPECT_EQ(r.Status, 403) << id;
        EXPECT_EQ(ErrorPageText(r), kFehler);
        // Closing follows the same rules as correcting.
        auto c = Env().Post("lagebild/closemanuelledaten", {{"ID", std::to_string(id)}}, "lagedienst");
        EXPECT_EQ(c.Status, 403) << id;
    }
    EXPECT_EQ(vyx::test::Wert("SELECT CONCAT(COUNT(*), '/', SUM(CLOSE_TIME IS NULL)) FROM lagebild_daten"),
              before);
    // The administrator's level may close the record of the other district.
    auto c = Env().Post("lagebild/closemanuelledaten", {{"ID", std::to_string(fremd)}});
    EXPECT_EQ(c.Status, 200);
    EXPECT_EQ(c.Body, "{\"success\":true}");
    EXPECT_EQ(vyx::test::Wert("SELECT CLOSE_USER FROM lagebild_daten WHERE ID = " + std::to_string(fremd)),
              "admin");
}

// A correction whose insert fails leaves the old record open.
TEST_F(Lagebild, AFailedCorrectionLeavesTheOldRecordOpen) {
    // Saved before the trigger exists, so there is an open record to correct.
    int alt = Speichern(Wert("WStand", "12"));
    // The trigger sets SEVERITY to NULL for the value "kaputt", which makes just this insert fail
    // in the database, after the input has passed the checks of the request.
    ExecScript(
        "CREATE OR REPLACE TRIGGER lagebild_daten_test_bi BEFORE INSERT ON lagebild_daten FOR EACH ROW "
        "SET NEW.SEVERITY = IF(NEW.WERT = 'kaputt', NULL, NEW.SEVERITY)");
    auto f = Wert("WStand", "kaputt");
    f.push_back({"ID", std::to_string(alt)});
    auto r = Env().Post("lagebild/savemanuelledaten", f);
    // Dropped before the results are checked, so that the trigger doesn't stay in the database for
    // other tests.
    ExecScript("DROP TRIGGER lagebild_daten_test_bi");
    EXPECT_EQ(r.Status, 500);
    // Closing the old record and adding the new one take effect together or not at all; otherwise
    // a failed insert would leave the place without an open record.
    EXPECT_EQ(
        vyx::test::Wert("SELECT CLOSE_TIME IS NULL FROM lagebild_daten WHERE ID = " + std::to_string(alt)),
        "1");
    EXPECT_EQ(vyx::test::Wert("SELECT COUNT(*) FROM lagebild_daten"), "1");
}

// A subcategory of blanks counts as empty, and "7a" is refused as a whole instead of being read as
// 7. The long texts are one character above their limits of 150 and 50.
TEST_F(Lagebild, BadInput) {
    struct {
        const char* Action;
        TFelder Felder;
        int Status;
        const char* Fehler;
    } cases[] = {
        {"savemanuelledaten",
         {{"KATEGORIE", "Wasser"}, {"SUBKATEGORIE", " "}, {"TYP", "Stand"}},
         400,
         "Ungültiger Aufruf: Kategorie, Subkategorie und Typ sind erforderlich"},
        {"savemanuelledaten",
         {{"KATEGORIE", "Wasser"}, {"SUBKATEGORIE", "Pegel"}, {"TYP", "Stand"}, {"ID", "7a"}},
         400,
         "Ungültiger Aufruf: ID nicht korrekt"},
        {"savemanuelledaten",
         {{"KATEGORIE", "Wasser"},
          {"SUBKATEGORIE", "Pegel"},
          {"TYP", "Stand"},
          {"ORT", std::string(151, 'o')}},
         400,
         "Ungültiger Aufruf: Text zu lang für ORT (höchstens 150 Zeichen)"},
        {"savemanuelledaten",
         {{"KATEGORIE", "Wasser"},
          {"SUBKATEGORIE", "Pegel"},
          {"TYP", "Stand"},
          {"WERT_EINHEIT", std::string(51, 'e')}},
         400,
         "Ungültiger Aufruf: Text zu lang für WERT_EINHEIT (höchstens 50 Zeichen)"},
        {"closemanuelledaten", {{"ID", " "}}, 400, "Ungültiger Aufruf: ID ist erforderlich"},
        {"closemanuelledaten", {{"ID", "x"}}, 400, "Ungültiger Aufruf: ID nicht korrekt"},
    };
    for (auto& c : cases) {
        auto r = Env().Post("lagebild/" + std::string(c.Action), c.Felder);
        EXPECT_EQ(r.Status, c.Status) << c.Fehler;
        EXPECT_EQ(ErrorPageText(r), c.Fehler);
    }
    // The table is empty after SetUp, so 0 shows that none of the requests stored anything.
    EXPECT_EQ(vyx::test::Wert("SELECT COUNT(*) FROM lagebild_daten"), "0");
}

} // namespace
