// The text-template protocol engine against typed fixture columns: placeholder options, nesting,
// bound tag values, the patient filter and the error texts.
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "dokumente/protokoll.h"
#include "support/einsatzenv.h"
#include "support/testdb.h"

using namespace vyx;

namespace {

// SetUp leaves the tag, template and patient tables empty and the value rows known. A test then
// adds its tags with Tag and its templates with Vorlage, and runs the engine on FConn.
class Protokoll : public ::testing::Test {
protected:
    void SetUp() override {
        test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode);
        test::TruncateTables({"protokolle", "protokoll_tags", "patienten"});
        // Row 1 is filled in every column, row 2 holds zero, false and a negative amount, row 3
        // holds NULL except for its name. The DELETE is needed because the table outlives a test
        // and the fixed IDs would collide. MELDUNG is set again since one test overwrites it.
        test::ExecScript(
            "CREATE TABLE IF NOT EXISTS protokoll_werte (ID INT NOT NULL, ZAHL INT NULL, BETRAG DOUBLE NULL, "
            "AKTIV TINYINT(1) NULL, ZEIT DATETIME NULL, NAME VARCHAR(50) NULL, PRIMARY KEY (ID));\n"
            "DELETE FROM protokoll_werte;\n"
            "INSERT INTO protokoll_werte VALUES (1, 1234, 2.6, 1, '2026-01-02 03:04:05', 'Müller'), "
            "(2, 0, -1.2, 0, NULL, NULL), (3, NULL, NULL, NULL, NULL, 'Schmidt-Rottluff');\n"
            "UPDATE einsaetze SET MELDUNG = 'Brand <%GEHEIM%> in Halle', STICHWORT = 'B3' WHERE "
            "EINSATZNUMMER = "
            "6");
        FConn = test::TestConnection();
    }
    // Parameter table holds a whole SELECT, or free text for a tag answered from the incident row.
    // Its column needs backquotes because TABLE is a reserved word.
    static void Tag(const std::string& tag, const std::string& table, const std::string& felder) {
        auto conn = test::TestConnection();
        TQuery q(*conn, "INSERT INTO protokoll_tags (TAG, `TABLE`, FELDER) VALUES (:t, :s, :f)");
        q.ParamByName("t").SetString(tag);
        q.ParamByName("s").SetString(table);
        q.ParamByName("f").SetString(felder);
        q.ExecSQL();
    }
    static void Vorlage(const std::string& name, const std::string& text) {
        auto conn = test::TestConnection();
        TQuery q(*conn, "INSERT INTO protokolle (NAME, PROTOKOLL) VALUES (:n, :p)");
        q.ParamByName("n").SetString(name);
        q.ParamByName("p").SetString(text);
        q.ExecSQL();
    }
    // One row of the fixture through a row template.
    std::string Zeile(int id, const std::string& felder) {
        // Emptied so that the tag W exists once, with the template of this call. A single row is
        // written without a line break, while several rows end with CR LF each.
        test::TruncateTables({"protokoll_tags"});
        Tag("<%W%>", "SELECT * FROM protokoll_werte WHERE ID = " + std::to_string(id), felder);
        return TVYXReportEngineSimple(*FConn).ReplaceTagsStd("<%W%>", 6);
    }
    std::unique_ptr<TDBConnection> FConn;
};

} // namespace

TEST_F(Protokoll, PlaceholderOptionsByColumnType) {
    struct TFall {
        int Id;
        std::string Felder, Ergebnis;
    };
    // An option without a key depends on the column type: on NAME and ZEIT it replaces NULL; on
    // ZAHL one alone leaves NULL empty, while two are the texts for non-zero and for zero or NULL.
    // BETRAG is rounded first: 2.6 becomes 3 and then 03, -1.2 becomes -1, which counts as Nein.
    // LENGTH pads or cuts by characters, not bytes: Müller has 6, so length 8 adds 2 spaces. A
    // closing marker before the first opening one leaves the whole text unexpanded.
    const TFall faelle[] = {
        // INT
        {1, "<%ZAHL%>", "1.234"},
        {1, "<%ZAHL|FORMAT=000000%>", "001234"},
        {3, "<%ZAHL%>|<%ZAHL|leer%>", "|"},
        {1, "<%ZAHL|ja|nein%>", "ja"},
        {2, "<%ZAHL|ja|nein%>", "nein"},
        {3, "<%ZAHL|ja|nein%>", "nein"},
        {1, "<%ZAHL|BOOL%>/<%ZAHL|BOOL|TRUE=an|FALSE=aus%>", "Ja/an"},
        // DOUBLE: the value rounded to an integer
        {1, "<%BETRAG%>", "03"}, // "0,0": at least two digits, grouped
        {2, "<%BETRAG|format=0.00%>", "-1,00"},
        {2, "<%BETRAG|bool%>", "Nein"},
        // TINYINT(1)
        {1, "<%AKTIV%>", "Ja"},
        {2, "<%AKTIV|TRUE=an|FALSE=aus%>", "aus"},
        {3, "<%AKTIV%>", "Nein"},
        // DATETIME
        {1, "<%ZEIT%>", "02.01.2026 03:04:05"},
        {1, "<%ZEIT|FORMATDATE=d.m.yy h:n%>", "2.1.26 3:4"},
        {2, "<%ZEIT|DEFAULT=offen%>/<%ZEIT|-%>/<%ZEIT%>", "offen/-/"},
        // VARCHAR
        {1, "<%NAME%>", "Müller"},
        {1, "[<%NAME|LENGTH=8%>]", "[Müller  ]"},
        {3, "[<%NAME|length=5%>]", "[Schmi]"},
        {2, "[<%NAME|k.A.%>]/[<%NAME|DEFAULT=k.A.|LENGTH=6%>]", "[k.A.]/[k.A.  ]"},
        {1, "Text %> ohne Anfang <%NAME%>", "Text %> ohne Anfang <%NAME%>"},
        {1, "<%NAME", "<%NAME"},
    };
    for (const auto& f : faelle) EXPECT_EQ(Zeile(f.Id, f.Felder), f.Ergebnis) << f.Felder;
}

TEST_F(Protokoll, RowsNestingAndIncidentRow) {
    Tag("<%ALLE%>", "SELECT * FROM protokoll_werte ORDER BY ID", "<%ID|FORMAT=0%>:<%NAME|-%>");
    Tag("<%KEINE%>", "SELECT * FROM protokoll_werte WHERE ID = 99", "<%ID%>");
    // The second argument is no SELECT: the placeholders take their values from the incident's
    // row. EINSATZNUMMER comes out as 06 here, while the marker used directly in the protocol text
    // gives 6.
    Tag("<%EINSATZ%>", "der Einsatz selbst", "<%EINSATZNUMMER%> <%STICHWORT%> <%MELDUNG%>");
    // Four levels below the protocol text: each tag's statement uses the next one.
    Tag("<%T1%>", "SELECT COUNT(*) + <%T2%> AS N FROM protokoll_werte", "<%N%>");
    Tag("<%T2%>", "SELECT COUNT(*) + <%T3%> AS N FROM protokoll_werte", "<%N%>");
    Tag("<%T3%>", "SELECT COUNT(*) + <%T4%> AS N FROM protokoll_werte", "<%N%>");
    // The chain resolves from the inside out: T4 gives 6, T3 adds the 3 fixture rows to make 9, T2
    // makes 12 and T1 makes 15, the last number of the expected text.
    Tag("<%T4%>", "SELECT <%EINSATZNUMMER%> AS N", "<%N%>");
    // One level more than T1, which still works on its own, so the depth limit lies between the
    // two.
    Tag("<%Z1%>", "SELECT <%T1%> AS N", "<%N%>");
    Tag("<%SELBST%>", "SELECT <%SELBST%> AS N", "<%N%>");
    Vorlage("Bericht", "Nr. <%einsatznummer%>\r\n<%ALLE%>|<%KEINE%>|<%EINSATZ%>|<%ALLE%>|<%T1%>");
    TVYXReportEngineSimple engine(*FConn);
    // The incident's text holds markers: it is written as it is, never expanded.
    EXPECT_EQ(engine.GenerateProtokoll("Bericht", 6),
              "Nr. 6\r\n1:Müller\r\n2:-\r\n3:Schmidt-Rottluff\r\n|--keine Daten vorhanden--|"
              "06 B3 Brand <%GEHEIM%> in Halle|1:Müller\r\n2:-\r\n3:Schmidt-Rottluff\r\n|15");
    struct TFehler {
        std::string Text, Meldung;
    };
    const TFehler fehler[] = {
        {"<%Z1%>", "Maximale Rekursionstiefe überschritten!"},
        {"<%SELBST%>", "Maximale Rekursionstiefe überschritten!"},
        {"vor <%FEHLT%> nach", "Tag \"<%FEHLT%>\" nicht gefunden"},
    };
    for (const auto& f : fehler) {
        try {
            engine.ReplaceTagsStd(f.Text, 6);
            ADD_FAILURE() << f.Text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), f.Meldung);
        }
    }
    try {
        engine.GenerateProtokoll("Gibt es nicht", 6);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Report \"Gibt es nicht\" konnte nicht gefunden werden.");
    }
    // The unary plus turns both lambdas into function pointers of one type, which the braced list
    // needs to deduce its element type. The text x holds no marker, so the incident is looked up
    // even if there is nothing to replace.
    for (auto call : {+[](TVYXReportEngineSimple& e) { e.GenerateProtokoll("Bericht", 4711); },
                      +[](TVYXReportEngineSimple& e) { e.ReplaceTagsStd("x", 4711); }}) {
        try {
            call(engine);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Einsatz \"4711\" konnte nicht gefunden werden.");
        }
    }
    EXPECT_THROW(Zeile(1, "<%GIBTSNICHT%>"), std::runtime_error);
    EXPECT_THROW(Zeile(1, "<%NAME|LENGTH=fünf%>"), std::runtime_error);
}

TEST_F(Protokoll, TagValuesInsideStatementsAreBound) {
    // The incident's report text goes into the statement as a value, inside and outside quotes.
    Tag("<%MELDUNG%>", "x", "<%MELDUNG%>");
    Tag("<%GLEICH%>", "SELECT COUNT(*) AS N FROM einsaetze WHERE MELDUNG = '<%MELDUNG%>'", "<%N%>");
    // Here the marker is just part of a literal. Because of the x and y around MELDUNG, the row
    // matches only if the percent signs on both sides still work as wildcards.
    Tag("<%TEIL%>",
        "SELECT COUNT(*) AS N FROM einsaetze WHERE CONCAT('x', MELDUNG, 'y') LIKE "
        "\"%<%MELDUNG%>%\" AND EINSATZNUMMER = <%EINSATZNUMMER%>",
        "<%N%>");
    Tag("<%OHNE%>", "SELECT <%MELDUNG%> AS M, 'it''s' AS Q", "<%M%>/<%Q%>");
    TVYXReportEngineSimple engine(*FConn);
    EXPECT_EQ(engine.ReplaceTagsStd("<%GLEICH%> <%TEIL%> <%OHNE%>", 6), "1 1 Brand <%GEHEIM%> in Halle/it's");
    // A value that would end the literal and add a condition stays a value.
    test::ExecScript("UPDATE einsaetze SET MELDUNG = 'x'' OR ''1''=''1' WHERE EINSATZNUMMER = 6");
    // Pasted in as text, the stored value would make the condition MELDUNG = 'x' OR '1'='1', true
    // for every row. AND binds tighter than OR, so the part after the marker adds no row, and a
    // count of 1 leaves just incident 6.
    test::ExecScript(
        "UPDATE protokoll_tags SET `TABLE` = 'SELECT COUNT(*) AS N FROM einsaetze WHERE MELDUNG = "
        "''<%MELDUNG%>'' OR MELDUNG IS NULL AND 1=0' WHERE TAG = '<%GLEICH%>'");
    EXPECT_EQ(engine.ReplaceTagsStd("<%GLEICH%>", 6), "1");
}

TEST_F(Protokoll, PatientsOfTheLastDay) {
    test::ExecScript(
        "INSERT INTO patienten (EINSATZNUMMER, NAME, ADDTIME) VALUES (6, 'Neu', NOW()), (6, 'Alt', "
        "NOW() - INTERVAL 2 DAY), (5, 'Anderer', NOW())");
    // The lower-case where must be found as well: the filter goes in there and drops Alt, who was
    // added two days ago. ALLEPAT has no WHERE and lists all three patients.
    Tag("<%PAT%>", "SELECT NAME FROM patienten where EINSATZNUMMER = <%EINSATZNUMMER%> ORDER BY NAME",
        "<%NAME%>");
    Tag("<%ALLEPAT%>", "SELECT NAME FROM patienten ORDER BY NAME", "<%NAME%>");
    Tag("<%UNTER%>",
        "SELECT (SELECT COUNT(*) FROM einsaetze WHERE EINSATZNUMMER = 6) AS N, COUNT(*) AS M FROM patienten "
        "WHERE EINSATZNUMMER = <%EINSATZNUMMER%>",
        "<%N%>/<%M%>");
    TVYXReportEngineSimple engine(*FConn);
    EXPECT_EQ(engine.ReplaceTagsStd("<%PAT%>", 6), "Neu");
    EXPECT_EQ(engine.ReplaceTagsStd("<%ALLEPAT%>", 6), "Alt\r\nAnderer\r\nNeu\r\n");
    // The first "where" is a sub-query's: the statement stays as it is, with a log line.
    const std::string vorher =
        test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server().LogText();
    // M is 2 because Alt is counted too; with the filter it would be 1.
    EXPECT_EQ(engine.ReplaceTagsStd("<%UNTER%>", 6), "1/2");
    EXPECT_NE(test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode)
                  .Server()
                  .LogText()
                  .substr(vorher.size())
                  .find("Patientenfilter nicht gesetzt"),
              std::string::npos);
}

TEST_F(Protokoll, SaveProtokollWritesTheFile) {
    Tag("<%EINSATZ%>", "-", "<%STICHWORT%>");
    Vorlage("Kurz", "Einsatz <%EINSATZNUMMER%>: <%EINSATZ%>");
    const std::string datei = test::TestTempRoot() + "/protokolle/neu/kurz.txt";
    TVYXReportEngineSimple(*FConn).SaveProtokoll("Kurz", datei, 6);
    std::string inhalt;
    ASSERT_TRUE(ReadFileBytes(datei, inhalt));
    EXPECT_EQ(inhalt, "Einsatz 6: B3\r\n");
    // A plain file takes the name that the next path needs as a folder, so creating the folder
    // fails.
    WriteFileBytes(test::TestTempRoot() + "/protokolle/datei", "x");
    try {
        TVYXReportEngineSimple(*FConn).SaveProtokoll("Kurz", test::TestTempRoot() + "/protokolle/datei/x.txt",
                                                     6);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Verzeichnis konnte nicht erstellt werden.");
    }
}
