// The schema upkeep of the database component on a scratch database of its own.
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/textutil.h"
#include "common/vyxdatenbank.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

using E = TDbSchemaErgebnis;

// Schema cuts this text at its semicolons, so no statement here may contain one, which rules out
// trigger bodies with BEGIN ... END. The two triggers give the comparison its two starting points:
// the body of trg_gleich matches what the steps expect, while trg_alt holds 'alt' and has to be
// renewed.
const char* const kIdentitaet =
    "CREATE TABLE OPTIONEN (ID INT AUTO_INCREMENT PRIMARY KEY, NAME VARCHAR(100) NOT NULL UNIQUE, WERT TEXT);"
    "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBNAME', 'VYX4MDB'), ('DBVERSION', '2026.1');"
    "CREATE TABLE t_da (ID INT AUTO_INCREMENT PRIMARY KEY, A VARCHAR(20), B VARCHAR(20));"
    "CREATE TRIGGER trg_gleich BEFORE INSERT ON t_da FOR EACH ROW SET NEW.B = CONCAT(NEW.A, ':x');"
    "CREATE TRIGGER trg_alt BEFORE UPDATE ON t_da FOR EACH ROW SET NEW.B = 'alt'";

// A scratch database filled by `sql` (statements separated by ";" outside quotes are not needed here).
TDatabaseOptions Schema(const std::string& suffix) {
    TDatabaseOptions o = test::ScratchDatabase(suffix);
    // The test connection settings are reused with only the database name exchanged, so the tables
    // and triggers are created by the regular test account.
    TDBConfig c = test::TestDBConfig();
    c.Database = o.Database;
    auto conn = TDBConnection::Connect(c);
    // One statement goes out per call. The Trim check drops blank pieces, such as the one a
    // semicolon at the very end of the text would leave.
    for (const std::string& s : SplitString(kIdentitaet, ';'))
        if (!Trim(s).empty()) conn->ExecDirect(s);
    return o;
}

// Turns the scratch options into the form TVYXDatabase takes. Reset has to come before the
// assignments, otherwise it could overwrite them.
TVYXDatabaseConnectionInfo Info(const TDatabaseOptions& o) {
    TVYXDatabaseConnectionInfo k;
    k.Reset();
    k.ServerName = o.Hostname;
    k.ServerPort = o.Port;
    k.DatabaseName = o.Database;
    k.Username = o.User;
    k.Password = o.Passwort;
    k.CACertificate = o.CACertificate;
    return k;
}

// Builds a table step. The object name and the expected body stay empty because the table name
// identifies the object. The text "Test " + t comes back in the messages after "Benoetigt fuer:".
// With fremd set, a missing table is only reported, even when the step carries a working DDL.
TDbSchemaSchritt Tabelle(const std::string& t, const std::string& ddl, bool fremd = false) {
    return {TDbObjektArt::doaTabelle, t, "", ddl, "Test " + t, fremd, ""};
}
// Builds a column step, never a foreign one. Its purpose text holds table and column, for example
// "Test t_da.NEU".
TDbSchemaSchritt Spalte(const std::string& t, const std::string& c, const std::string& ddl) {
    return {TDbObjektArt::doaSpalte, t, c, ddl, "Test " + t + "." + c, false, ""};
}
// The statement and the expected body are passed separately, so a test can let them disagree and
// then see which one had an effect. An empty rumpf switches the comparison off: an existing
// trigger then counts as present whatever it does.
TDbSchemaSchritt Trigger(const std::string& t, const std::string& name, const std::string& ddl,
                         const std::string& rumpf, bool fremd = false) {
    return {TDbObjektArt::doaTrigger, t, name, ddl, "Test " + name, fremd, rumpf};
}

// Reduces a report to its verdicts in step order, so one comparison covers the whole run and a
// failure prints the full sequence.
std::vector<E> Ergebnisse(const TDbSchemaBefund& b) {
    std::vector<E> r;
    for (auto& s : b.Schritte) r.push_back(s.Ergebnis);
    return r;
}

// The steps every test runs: present, missing, renewed and core objects.
std::vector<TDbSchemaSchritt> Schritte() {
    // The order is part of the contract: tests read entries 1, 5 and 7 by index, and the second
    // run below removes the last two. The DDL of trg_gleich would set NEW.B to 1, so a needless
    // renewal would show in the stored body.
    return {
        Tabelle("t_da", "CREATE TABLE t_da (ID INT)"),
        Tabelle("t_neu", "CREATE TABLE t_neu (ID INT AUTO_INCREMENT PRIMARY KEY, NAME VARCHAR(20))"),
        Spalte("t_da", "A", "ALTER TABLE t_da ADD COLUMN A VARCHAR(20)"),
        Spalte("t_da", "NEU", "ALTER TABLE t_da ADD COLUMN NEU INT NULL"),
        // differs from the body only in blanks and line breaks
        Trigger("t_da", "trg_gleich",
                "CREATE TRIGGER trg_gleich BEFORE INSERT ON t_da FOR EACH ROW SET NEW.B = 1",
                "SET  NEW.B =\r\n\tCONCAT(NEW.A, ':x')  "),
        Trigger("t_da", "trg_alt",
                "CREATE TRIGGER trg_alt BEFORE UPDATE ON t_da FOR EACH ROW SET NEW.B = CONCAT('neu', ':x')",
                "SET NEW.B = CONCAT('neu', ':x')"),
        Trigger("t_da", "trg_neu", "CREATE TRIGGER trg_neu AFTER INSERT ON t_da FOR EACH ROW SET @x = 1", ""),
        Tabelle("kern_da", "CREATE TABLE kern_da (ID INT)", true),
        Tabelle("t_da", "CREATE TABLE t_da (ID INT)", true),
    };
}

} // namespace

// Repairs the scratch database, runs again on the state the first run left behind, and ends with
// an empty list. The second part therefore depends on the first having created trg_neu.
TEST(SchemaUpkeep, CreatesRenewsAndReports) {
    TDatabaseOptions o = Schema("schema");
    TVYXDatabase db(Info(o), "");
    db.OpenDatabase();

    // The second argument is the check-only switch: false lets missing objects be created and
    // differing triggers be renewed.
    TDbSchemaBefund b = db.StelleSchemaSicher(Schritte(), false);
    // Verdicts stand at the position of their step. Entry 5 is trg_alt, whose stored 'alt' differs
    // from the expected body. Entry 7 is the missing core table, and entry 8 shows that a core
    // table which exists is simply present.
    EXPECT_EQ(Ergebnisse(b), (std::vector<E>{E::dseVorhanden, E::dseAngelegt, E::dseVorhanden, E::dseAngelegt,
                                             E::dseVorhanden, E::dseErneuert, E::dseAngelegt,
                                             E::dseFehltFremd, E::dseVorhanden}));
    EXPECT_FALSE(b.Erfolgreich); // the missing core table
    // The verdicts are checked against the database itself, as a report of dseAngelegt alone would
    // not prove that the object exists.
    EXPECT_TRUE(db.CheckTabelleExistiert("t_neu"));
    EXPECT_TRUE(db.CheckColumnExistiert("t_da", "NEU"));
    EXPECT_TRUE(db.CheckTriggerExistiert("trg_neu"));
    // The step for kern_da carries a valid CREATE statement, so its absence shows that the
    // statement was not run.
    EXPECT_FALSE(db.CheckTabelleExistiert("kern_da"));
    // the colon stayed literal; the renewed trigger has its new body
    EXPECT_EQ(db.TriggerRumpf("trg_alt"), "SET NEW.B = CONCAT('neu', ':x')");
    // The body from kIdentitaet is still in place, not the "NEW.B = 1" of the step's DDL, so a
    // difference in white space alone does not lead to a renewal.
    EXPECT_EQ(db.TriggerRumpf("trg_gleich"), "SET NEW.B = CONCAT(NEW.A, ':x')");
    // This includes the missing core table: it makes Erfolgreich false but leaves Fehlertext
    // empty, so callers cannot detect that case by the error text.
    for (auto& s : b.Schritte) EXPECT_TRUE(s.Fehlertext.empty()) << s.Meldung;

    const std::string fremd =
        "Tabelle kern_da fehlt in der Datenbank.\r\n"
        "Benoetigt fuer: Test kern_da\r\n"
        "Dieses Objekt gehoert zum VYX-Kern und wird von mehreren Produkten geteilt.\r\n"
        "Die Anwendung legt es deshalb NICHT selbst an - und es sollte auch nicht von\r\n"
        "Hand angelegt werden. Der richtige Weg ist das Datenbank-Update-Werkzeug\r\n"
        "(Tessvarn). Steht die Datenbank auf einem aelteren Stand, bringt das Update\r\n"
        "sie nach; fehlt das Objekt danach immer noch, ist die Datenbank nicht die,\r\n"
        "fuer die diese Anwendung gebaut wurde.";
    // The protocol is made of the step messages in order, joined by "\r\n" with none after the
    // last. A message may itself span several lines, as the one for kern_da does.
    EXPECT_EQ(b.Protokoll, "Tabelle t_da: bereits vorhanden.\r\n"
                           "Tabelle t_neu: fehlte und wurde angelegt.\r\n"
                           "Spalte t_da.A: bereits vorhanden.\r\n"
                           "Spalte t_da.NEU: fehlte und wurde angelegt.\r\n"
                           "Trigger trg_gleich auf t_da: bereits vorhanden.\r\n"
                           "Trigger trg_alt auf t_da: war vorhanden, wich aber vom erwarteten Stand ab und "
                           "wurde erneuert.\r\n"
                           "Trigger trg_neu auf t_da: fehlte und wurde angelegt.\r\n" +
                               fremd + "\r\nTabelle t_da: bereits vorhanden.");
    EXPECT_EQ(b.Schritte[7].Meldung, fremd);
    // Each result carries its step along, so a reader of the report needs no access to the list
    // that was passed in.
    EXPECT_EQ(b.Schritte[1].Schritt.Tabelle, "t_neu");

    // A second run finds everything (a trigger step without expected body is never renewed).
    std::vector<TDbSchemaSchritt> again = Schritte();
    // Both core steps go. Leaving kern_da in would keep Erfolgreich false in this run too.
    again.pop_back();
    again.pop_back();
    // The DDL sets @y while the stored trigger sets @x. With no expected body there is nothing to
    // compare, so the old body must survive.
    again.push_back(Trigger("t_da", "trg_neu",
                            "CREATE TRIGGER trg_neu AFTER INSERT ON t_da FOR EACH ROW SET @y = 2", ""));
    // a body that differs in letter case only is renewed
    again.push_back(Trigger("t_da", "trg_gleich",
                            "CREATE TRIGGER trg_gleich BEFORE INSERT ON t_da FOR EACH ROW SET NEW.B = "
                            "concat(NEW.A, ':x')",
                            "SET NEW.B = concat(NEW.A, ':x')"));
    // trg_gleich occurs twice, at entries 4 and 8. Entry 4 still finds CONCAT and is present;
    // entry 8 expects concat and renews it. In the reverse order entry 4 would be renewed as well.
    b = db.StelleSchemaSicher(again, false);
    // A renewal counts as success, as the last verdict of this run is dseErneuert.
    EXPECT_TRUE(b.Erfolgreich) << b.Protokoll;
    EXPECT_EQ(Ergebnisse(b), (std::vector<E>{E::dseVorhanden, E::dseVorhanden, E::dseVorhanden,
                                             E::dseVorhanden, E::dseVorhanden, E::dseVorhanden,
                                             E::dseVorhanden, E::dseVorhanden, E::dseErneuert}));
    EXPECT_EQ(db.TriggerRumpf("trg_neu"), "SET @x = 1");
    EXPECT_EQ(db.TriggerRumpf("trg_gleich"), "SET NEW.B = concat(NEW.A, ':x')");

    // Empty list: success, no verdicts, empty protocol.
    b = db.StelleSchemaSicher({}, false);
    EXPECT_TRUE(b.Erfolgreich);
    EXPECT_TRUE(b.Schritte.empty());
    EXPECT_EQ(b.Protokoll, "");
}

// Runs the same list with the check-only switch on. The entries that were created or renewed in
// the repairing run (1, 3, 5 and 6) must now be reported as dseFehltUngeprueft, while present and
// core objects keep their verdicts.
TEST(SchemaUpkeep, CheckOnlyChangesNothing) {
    TDatabaseOptions o = Schema("pruefen");
    TVYXDatabase db(Info(o), "");
    db.OpenDatabase();
    TDbSchemaBefund b = db.StelleSchemaSicher(Schritte(), true);
    EXPECT_FALSE(b.Erfolgreich);
    EXPECT_EQ(Ergebnisse(b), (std::vector<E>{E::dseVorhanden, E::dseFehltUngeprueft, E::dseVorhanden,
                                             E::dseFehltUngeprueft, E::dseVorhanden, E::dseFehltUngeprueft,
                                             E::dseFehltUngeprueft, E::dseFehltFremd, E::dseVorhanden}));
    EXPECT_FALSE(db.CheckTabelleExistiert("t_neu"));
    EXPECT_FALSE(db.CheckColumnExistiert("t_da", "NEU"));
    EXPECT_FALSE(db.CheckTriggerExistiert("trg_neu"));
    // The differing trigger still has its original body, so the comparison took place without a
    // renewal.
    EXPECT_EQ(db.TriggerRumpf("trg_alt"), "SET NEW.B = 'alt'");
    // a differing trigger is reported with the text of a missing object
    EXPECT_EQ(b.Schritte[5].Meldung,
              "Trigger trg_alt auf t_da fehlt und wurde NICHT angelegt, weil die automatische\r\n"
              "Schemapflege abgeschaltet ist.\r\n"
              "Benoetigt fuer: Test trg_alt\r\n"
              "Von Hand auszufuehren:\r\n"
              "  CREATE TRIGGER trg_alt BEFORE UPDATE ON t_da FOR EACH ROW SET NEW.B = CONCAT('neu', ':x')");
    // Three steps: exactly two separators between their texts.
    b = db.StelleSchemaSicher({Schritte()[0], Schritte()[1], Schritte()[2]}, true);
    // The middle message contains line breaks of its own. Taking it from the result keeps this
    // check to the joints between the messages.
    EXPECT_EQ(b.Protokoll, "Tabelle t_da: bereits vorhanden.\r\n" + b.Schritte[1].Meldung +
                               "\r\nSpalte t_da.A: bereits vorhanden.");
}

TEST(SchemaUpkeep, FailuresGoOnWithTheNextStep) {
    TDatabaseOptions o = Schema("fehler");
    TVYXDatabase db(Info(o), "");
    db.OpenDatabase();
    // The first step names a table that does not exist, the second has a syntax error (TABEL), and
    // the third is valid. The column counts as missing when its table is missing, so the ALTER is
    // attempted and the database supplies the error.
    TDbSchemaBefund b = db.StelleSchemaSicher({Spalte("t_fehlt", "X", "ALTER TABLE t_fehlt ADD COLUMN X INT"),
                                               Tabelle("t_syntax", "CREATE TABEL t_syntax (ID INT)"),
                                               Tabelle("t_danach", "CREATE TABLE t_danach (ID INT)")},
                                              false);
    EXPECT_EQ(Ergebnisse(b), (std::vector<E>{E::dseFehlgeschlagen, E::dseFehlgeschlagen, E::dseAngelegt}));
    EXPECT_FALSE(b.Erfolgreich);
    // Only the table name is looked for, because the wording belongs to the database server. The
    // full message below is then built around whatever text came back.
    EXPECT_NE(b.Schritte[0].Fehlertext.find("t_fehlt"), std::string::npos) << b.Schritte[0].Fehlertext;
    EXPECT_EQ(b.Schritte[0].Meldung,
              "Spalte t_fehlt.X fehlt und konnte NICHT angelegt werden.\r\n"
              "Benoetigt fuer: Test t_fehlt.X\r\n"
              "Meldung der Datenbank: " +
                  b.Schritte[0].Fehlertext +
                  "\r\n"
                  "Ausgefuehrtes Statement:\r\n"
                  "  ALTER TABLE t_fehlt ADD COLUMN X INT\r\n"
                  "Haeufigste Ursache sind fehlende Rechte (CREATE / ALTER / TRIGGER) fuer den\r\n"
                  "Datenbankbenutzer der Anwendung. Das Statement laesst sich auch von Hand ausfuehren.");
    // The table of the third step exists, so two failures before it did not end the run.
    EXPECT_TRUE(db.CheckTabelleExistiert("t_danach"));

    // Without a connection every step fails with the same text.
    TVYXDatabase offen(Info(o), "");
    // OpenDatabase was not called on this object. The upkeep does not throw in that state but
    // gives a verdict for each step, core steps included.
    b = offen.StelleSchemaSicher(Schritte(), false);
    // Without this check an empty result would pass the loop below unnoticed.
    ASSERT_EQ(b.Schritte.size(), Schritte().size());
    for (auto& s : b.Schritte) {
        EXPECT_EQ(s.Ergebnis, E::dseFehlgeschlagen);
        EXPECT_EQ(s.Fehlertext, "Datenbank nicht verbunden");
    }
    EXPECT_FALSE(b.Erfolgreich);
}

// A renewal that fails (here a column the table does not have) keeps the trigger as it was.
TEST(SchemaUpkeep, FailedRenewalKeepsTheTrigger) {
    TDatabaseOptions o = Schema("erneuern");
    TVYXDatabase db(Info(o), "");
    db.OpenDatabase();
    // The step holds a plain CREATE TRIGGER, while the message below quotes CREATE OR REPLACE
    // TRIGGER: for a renewal the statement is rewritten. Replacing in a single statement leaves
    // the old trigger in place when the new one is rejected; dropping it first would lose it.
    const std::string ddl = "CREATE TRIGGER trg_alt BEFORE UPDATE ON t_da FOR EACH ROW SET NEW.FEHLT = 1";
    TDbSchemaBefund b = db.StelleSchemaSicher({Trigger("t_da", "trg_alt", ddl, "SET NEW.FEHLT = 1")}, false);
    ASSERT_EQ(b.Schritte.size(), 1u);
    EXPECT_EQ(b.Schritte[0].Ergebnis, E::dseFehlgeschlagen);
    EXPECT_NE(b.Schritte[0].Fehlertext.find("FEHLT"), std::string::npos) << b.Schritte[0].Fehlertext;
    // A failed renewal uses the text of a failed creation, so it says "fehlt" although the trigger
    // exists. The quoted statement is the rewritten one that was really sent.
    EXPECT_EQ(
        b.Schritte[0].Meldung,
        "Trigger trg_alt auf t_da fehlt und konnte NICHT angelegt werden.\r\n"
        "Benoetigt fuer: Test trg_alt\r\n"
        "Meldung der Datenbank: " +
            b.Schritte[0].Fehlertext +
            "\r\n"
            "Ausgefuehrtes Statement:\r\n"
            "  CREATE OR REPLACE TRIGGER trg_alt BEFORE UPDATE ON t_da FOR EACH ROW SET NEW.FEHLT = 1\r\n"
            "Haeufigste Ursache sind fehlende Rechte (CREATE / ALTER / TRIGGER) fuer den\r\n"
            "Datenbankbenutzer der Anwendung. Das Statement laesst sich auch von Hand ausfuehren.");
    EXPECT_EQ(db.TriggerRumpf("trg_alt"), "SET NEW.B = 'alt'");
}

// A database user that may only read: every creation fails with the database's message and the protocol
// names the statement to run by hand.
TEST(SchemaUpkeep, RestrictedUserGetsTheStatementsToRunByHand) {
    const char* user = std::getenv("VYX_TEST_DB_RO_USER");
    const char* pw = std::getenv("VYX_TEST_DB_RO_PASSWORD");
    // An empty user name skips the test like a missing one, but an empty password is accepted as
    // long as the variable is set.
    if (!user || !*user || !pw) GTEST_SKIP() << "kein Testbenutzer mit Leserechten";
    TDatabaseOptions o = Schema("nurlesen");
    // The scratch database is set up by the regular account first. Only user and password are
    // exchanged for the connection under test, so this user needs read access to the scratch
    // database.
    TVYXDatabaseConnectionInfo k = Info(o);
    k.Username = user;
    k.Password = pw;
    TVYXDatabase db(k, "");
    db.OpenDatabase();
    TDbSchemaBefund b = db.StelleSchemaSicher(
        {Tabelle("t_da", "CREATE TABLE t_da (ID INT)"), Tabelle("t_neu", "CREATE TABLE t_neu (ID INT)"),
         Spalte("t_da", "NEU", "ALTER TABLE t_da ADD COLUMN NEU INT"),
         Trigger("t_da", "trg_neu", "CREATE TRIGGER trg_neu AFTER INSERT ON t_da FOR EACH ROW SET @x = 1",
                 "")},
        false);
    EXPECT_FALSE(b.Erfolgreich);
    // t_da is still recognised as present with read rights alone; only the steps that need a
    // statement fail.
    EXPECT_EQ(Ergebnisse(b), (std::vector<E>{E::dseVorhanden, E::dseFehlgeschlagen, E::dseFehlgeschlagen,
                                             E::dseFehlgeschlagen}));
    // Each step must fail on its own missing right: CREATE, ALTER and TRIGGER. Only this fragment
    // is compared, as the server adds further details to the message.
    EXPECT_NE(b.Schritte[1].Fehlertext.find("CREATE command denied"), std::string::npos)
        << b.Schritte[1].Fehlertext;
    EXPECT_NE(b.Schritte[2].Fehlertext.find("ALTER command denied"), std::string::npos)
        << b.Schritte[2].Fehlertext;
    EXPECT_NE(b.Schritte[3].Fehlertext.find("TRIGGER command denied"), std::string::npos)
        << b.Schritte[3].Fehlertext;
    EXPECT_EQ(b.Schritte[1].Meldung,
              "Tabelle t_neu fehlt und konnte NICHT angelegt werden.\r\n"
              "Benoetigt fuer: Test t_neu\r\n"
              "Meldung der Datenbank: " +
                  b.Schritte[1].Fehlertext +
                  "\r\n"
                  "Ausgefuehrtes Statement:\r\n"
                  "  CREATE TABLE t_neu (ID INT)\r\n"
                  "Haeufigste Ursache sind fehlende Rechte (CREATE / ALTER / TRIGGER) fuer den\r\n"
                  "Datenbankbenutzer der Anwendung. Das Statement laesst sich auch von Hand ausfuehren.");
    // The check uses the regular account because a user without the TRIGGER right does not see
    // triggers in the catalogue. Absence as seen by the restricted user would prove nothing.
    TVYXDatabase admin(Info(o), "");
    admin.OpenDatabase();
    EXPECT_FALSE(admin.CheckTabelleExistiert("t_neu"));
    EXPECT_FALSE(admin.CheckColumnExistiert("t_da", "NEU"));
    EXPECT_FALSE(admin.CheckTriggerExistiert("trg_neu"));
}

// The form in which trigger bodies are compared: each run of blanks, tabs and line breaks becomes
// one blank, and the ends are trimmed. A body of white space alone becomes empty.
TEST(SchemaUpkeep, NormalisedTriggerBodies) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"  \t\r\n", ""},
        {"SET  NEW.B =\r\n\t1 ", "SET NEW.B = 1"},
        {"\nBEGIN\n  SET @a = 1;\n\n  SET @b = 2;\nEND\n", "BEGIN SET @a = 1; SET @b = 2; END"},
        {"a", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalisiereTriggerRumpf(c.in), c.out) << c.in;
}
