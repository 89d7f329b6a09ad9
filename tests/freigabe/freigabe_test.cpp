// Command sync of situation releases and staff functions: the engine with a master and a client context
// on the test database (function rows stamped relative to the database's clock), and the endpoints
// funktionen and lagefreigabe with two sync tokens over HTTP, the situation close of the browser side
// included.
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

#include "common/passwordhash.h"
#include "common/textutil.h"
#include "live/commandsync.h"
#include "live/commandwebsocket.h"
#include "live/synccontext.h"
#include "support/apitoken.h"
#include "support/fakesynccontext.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;
using nlohmann::json;

namespace {

std::string N(int n) {
    return std::to_string(n);
}

// The first column of the first row as text ("<keine Zeile>", "<NULL>").
std::string Scalar(const std::string& sql) {
    return test::Scalar(sql);
}

// The rows of a statement, columns joined by "/", rows by "; ".
std::string Rows(const std::string& sql) {
    // NULL is written out as a marker, so it can't be mistaken for an empty text in an expected
    // string. The row separator depends on the text gathered so far, not on a row count: a first
    // row whose joined text is empty would be followed by no "; ". A statement without rows gives
    // "", which the last check on the reports in the server tests uses as proof that the table is
    // empty.
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    std::string r;
    for (; !q.Eof(); q.Next()) {
        if (!r.empty()) r += "; ";
        for (size_t i = 0; i < q.FieldCount(); ++i) {
            if (i) r += "/";
            r += q.Field(i).IsNull() ? "<NULL>" : q.Field(i).AsString();
        }
    }
    return r;
}

// Inserts the situation and reads its ID back through the UUID, so each call in a test needs a
// UUID of its own. The values are joined into the SQL as they are, which only suits plain literals
// without quotes. If no row is found, the text from Scalar is no number and the result is 0. No
// release is created here, not even for addUser; tests that need one call Release.
int NewLage(const std::string& uuid, const std::string& addUser = "SYSA", int aktiv = 1,
            int allfunktions = 1) {
    test::ExecScript("INSERT INTO lf_lagen (UNIQUE_ID, NAME, AKTIV, ALLFUNKTIONS, ADD_USER) VALUES ('" +
                     uuid + "', 'Lage " + uuid + "', " + N(aktiv) + ", " + N(allfunktions) + ", '" + addUser +
                     "')");
    return StrToIntDef(Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = '" + uuid + "'"), 0);
}

// Columns not named here, such as EDIT_LAGE, CLOSE_LAGE and LASTCHANGE_USER, keep the defaults of
// the table. The arguments after the system are, in order, active, directed only and write, which
// is also the order Matrix prints them in.
void Release(int lage, const std::string& system, int aktiv, int nurGerichtete = 0, int schreiben = 0) {
    test::ExecScript(
        "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, SCHREIBEN) VALUES (" +
        N(lage) + ", '" + system + "', " + N(aktiv) + ", " + N(nurGerichtete) + ", " + N(schreiben) + ")");
}

// A report of a sync system, `alter` minutes old on the database's clock.
void Report(int lage, const std::string& system, const std::string& funktion, int aktiv, int alter = 0) {
    // Writes past the engine, so rows can exist that an incoming report may not create, for
    // instance one of a system without a release. The age is subtracted on the database server, so
    // a clock difference to the test machine plays no part.
    test::ExecScript("INSERT INTO lf_sync_funktionen (lage, syncsystem, lokale_funktion, aktiv, last_update) "
                     "VALUES (" +
                     N(lage) + ", '" + system + "', '" + funktion + "', " + N(aktiv) + ", NOW() - INTERVAL " +
                     N(alter) + " MINUTE)");
}

// The master's staff functions: occupied 4 minutes ago (Stab), 6 minutes ago (Funk), without a user
// (Leiter), hidden (Geheim), with no hiding flag (Offen).
void Funktionen() {
    // The ages lie on both sides of the five minutes after which a function no longer counts as
    // occupied: Stab at 4 gives AKTIV 1, Funk at 6 gives 0. Leiter gives 0 despite the fresh time,
    // because no user is entered. Stab has one minute in hand, so a test that expects it occupied
    // must get to its export within that time.
    test::ExecScript(
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, HIDE_IN_COMMAND, LAST_USER, LAST_ACTIVE) VALUES "
        "('Stab', 'default', 0, 'u1', NOW() - INTERVAL 4 MINUTE),"
        "('Funk', 'default', 0, 'u2', NOW() - INTERVAL 6 MINUTE),"
        "('Leiter', 'default', 0, NULL, NOW()),"
        "('Geheim', 'default', 1, 'u3', NOW()),"
        "('Offen', 'default', NULL, 'u4', NOW())");
}

// The table benutzer is left out on purpose of the callers: the Engine fixture replaces its sync
// users itself, and the server tests fill it once for the whole suite.
void Clear() {
    test::TruncateTables({"lf_lagen", "lf_sync_lage", "lf_sync_funktionen", "lf_sync_logger", "lf_funktionen",
                          "lf_funktionen_lage"});
}

// Gives each test a fresh engine in the master role on emptied tables. Tests that need a client
// build a second context and engine themselves; both roles then work on the same database, so rows
// written for one are seen by the other.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        Clear();
        // Clear does not touch benutzer, so the sync users of earlier tests are removed first.
        // SysB is spelled in mixed case so that tests can send "sysb" or "SYSB" and see which
        // spelling ends up stored.
        test::ExecScript("DELETE FROM benutzer WHERE SYNC_COMMAND = 1;"
                         "INSERT INTO benutzer (BENUTZERNAME, SYNC_COMMAND) VALUES ('SYSA', 1), ('SysB', 1), "
                         "('SYSC', 1)");
        Context = std::make_shared<test::TFakeSyncContext>(true);
        Sync = std::make_unique<TCommandSync>(Context);
    }
    void TearDown() override {
        // The engine is destroyed before the count is read, so Handed() has to be 0 after its
        // destructor has run. The client contexts are checked inside the tests, while their engine
        // still exists.
        Sync.reset();
        EXPECT_EQ(Context->Handed(), 0);
    }
    std::string Matrix(int lage) {
        return Rows(
            "SELECT SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, SCHREIBEN, LASTCHANGE_USER FROM lf_sync_lage "
            "WHERE LAGE = " +
            N(lage) + " ORDER BY SYNC_BENUTZER");
    }
    std::shared_ptr<test::TFakeSyncContext> Context;
    std::unique_ptr<TCommandSync> Sync;
};

// ---------------------------------------------------------------------------------------------------
// Releases

TEST_F(Engine, ReleasesByTheSystemThatBroughtTheSituation) {
    const int lage = NewLage("L-1", "SYSA");
    const std::string L = N(lage);
    // The command-kind columns of an existing row stay as they are.
    Release(lage, "SYSC", 0, 0, 1);
    // Only two of the seven entries count. "sysb" with "VOLL" becomes 1/0, and " Gerichtet"
    // becomes 1/1, so case and surrounding blanks of the scope don't matter. "sysa" is the sender
    // itself, FREMD is no sync user, 7 is no object, and the last two have no system name; all of
    // these are passed over without failing the record.
    const std::string record =
        R"({"LAGE_UUID":"L-1","FREIGABEN":[{"SYSTEM":"sysb","UMFANG":"VOLL"},{"SYSTEM":"SYSC","UMFANG":" Gerichtet"},
            {"SYSTEM":"sysa","UMFANG":"voll"},{"SYSTEM":"FREMD","UMFANG":"voll"},7,{"SYSTEM":"","UMFANG":"voll"},
            {"UMFANG":"keine"}]})";
    EXPECT_EQ(Sync->ProcessIncomingLageFreigabe(record, "SYSA"), 2);
    // Stored under the names the systems have here; the sender wrote them.
    EXPECT_EQ(Matrix(lage), "SysB/1/0/0/SYSA; SYSC/1/1/1/SYSA");
    EXPECT_TRUE(Context->Logged(
        "6 [CommandSync] Freigabe von SYSA fuer nicht freigeschaltetes System FREMD verworfen"));
    // The sender's own entry is dropped silently, unlike FREMD, which leaves a log line.
    EXPECT_FALSE(Context->Logged("System sysa"));
    EXPECT_TRUE(Context->Logged("6 [CommandSync] ProcessIncomingLageFreigabe von SYSA fuer Lage " + L +
                                ": 2 Freigabe(n) gesetzt"));
    // The engine call records no telegram even though a full release is among the entries. Through
    // the endpoint such a release does reach the system as a notice, see ReleasesThroughTheApi.
    EXPECT_TRUE(Context->Telegrams().empty());

    // "keine" withdraws; the bringer's name is compared without regard to case.
    EXPECT_EQ(Sync->ProcessIncomingLageFreigabe(
                  R"({"LAGE_UUID":"L-1","FREIGABEN":[{"SYSTEM":"SysB","UMFANG":"keine"}]})", "sysa"),
              1);
    // The record named SysB alone, and the row of SYSC is unchanged: a record alters the systems
    // it lists and does not replace the whole matrix. A withdrawn release keeps its row with AKTIV
    // 0, and the last changer is stored in the spelling the caller passed, here "sysa".
    EXPECT_EQ(Matrix(lage), "SysB/0/0/0/sysa; SYSC/1/1/1/SYSA");

    // Refused records write nothing.
    const std::string before = Matrix(lage);
    // These cases return 0 and leave a log line, in contrast to the exceptions tested further
    // down. Level is the number the fake context puts in front of the line: a missing FREIGABEN
    // array is only logged at 7, the others at 3.
    struct {
        std::string Json, Sender;
        int Level;
        std::string Log;
    } refused[] = {
        {R"({"LAGE_UUID":"L-1","FREIGABEN":[{"SYSTEM":"SYSC","UMFANG":"voll"}]})", "SysB", 3,
         "ProcessIncomingLageFreigabe: SysB hat die Lage " + L +
             " nicht eingebracht, Freigaben werden verworfen"},
        {R"([{"LAGE_UUID":"L-1"}])", "SYSA", 3,
         "ProcessIncomingLageFreigabe: einzelnes JSON-Objekt erwartet"},
        {"kaputt", "SYSA", 3, "ProcessIncomingLageFreigabe: einzelnes JSON-Objekt erwartet"},
        {R"({"LAGE_UUID":"L-9","FREIGABEN":[]})", "SYSA", 3,
         "ProcessIncomingLageFreigabe: Lage nicht gefunden (L-9)"},
        {R"({"FREIGABEN":[]})", "SYSA", 3, "ProcessIncomingLageFreigabe: Lage nicht gefunden ()"},
        {R"({"LAGE_UUID":"L-1","FREIGABEN":{"SYSTEM":"SYSC"}})", "SYSA", 7,
         "ProcessIncomingLageFreigabe: keine FREIGABEN im JSON"},
    };
    for (auto& c : refused) {
        EXPECT_EQ(Sync->ProcessIncomingLageFreigabe(c.Json, c.Sender), 0) << c.Json;
        EXPECT_TRUE(Context->Logged(N(c.Level) + " [CommandSync] " + c.Log)) << c.Log;
    }
    // A scope other than the three, or a name longer than its column, refuses the whole record.
    EXPECT_EQ(
        test::ErrorOf([&] {
            // SysB stands at 0 and comes first with a valid "voll". If entries were stored one by
            // one as they are read, SysB would be at 1 when SYSC fails; the comparison with the
            // matrix taken before shows that it is not.
            Sync->ProcessIncomingLageFreigabe(
                R"({"LAGE_UUID":"L-1","FREIGABEN":[{"SYSTEM":"SysB","UMFANG":"voll"},{"SYSTEM":"SYSC","UMFANG":"vol"}]})",
                "SYSA");
        }),
        "Ungültiger Aufruf: Unbekannter Freigabe-Umfang \"vol\" für SYSC");
    EXPECT_EQ(
        test::ErrorOf([&] {
            // A named system without UMFANG is an error with an empty scope, whereas an entry
            // without a system name was merely skipped in the first record.
            Sync->ProcessIncomingLageFreigabe(
                R"({"LAGE_UUID":"L-1","FREIGABEN":[{"SYSTEM":"SysB","UMFANG":"voll"},{"SYSTEM":"SysB"}]})",
                "SYSA");
        }),
        "Ungültiger Aufruf: Unbekannter Freigabe-Umfang \"\" für SysB");
    EXPECT_EQ(test::ErrorOf([&] {
                  // 101 characters are one more than the limit of 100. The name belongs to no sync
                  // user either, yet the result is the exception and not the log line for an
                  // unknown system.
                  Sync->ProcessIncomingLageFreigabe("{\"LAGE_UUID\":\"L-1\",\"FREIGABEN\":[{\"SYSTEM\":\"" +
                                                        std::string(101, 'S') + "\",\"UMFANG\":\"voll\"}]}",
                                                    "SYSA");
              }),
              "Ungültiger Aufruf: Text zu lang für SYSTEM (höchstens 100 Zeichen)");
    EXPECT_EQ(Matrix(lage), before);

    // Only the master takes releases.
    auto client = std::make_shared<test::TFakeSyncContext>(false);
    // The empty list would give 0 on a master too, so it is the log line that shows the refusal
    // because of the role.
    TCommandSync c(client);
    EXPECT_EQ(c.ProcessIncomingLageFreigabe(R"({"LAGE_UUID":"L-1","FREIGABEN":[]})", "SYSA"), 0);
    EXPECT_TRUE(
        client->Logged("3 [CommandSync] ProcessIncomingLageFreigabe ist nur auf dem Master vorgesehen"));
    EXPECT_EQ(Matrix(lage), before);
}

TEST_F(Engine, ClientExportsAndQueuesItsReleases) {
    // On a client installation: SysB is a sync-system user of its own database, CLIENTA its own name.
    auto client = std::make_shared<test::TFakeSyncContext>(false, "CLIENTA");
    TCommandSync c(client);
    const int lage = NewLage("C-1", "");
    Release(lage, "ZENTRALE", 1, 0);
    Release(lage, "NACHBAR", 0, 0);
    Release(lage, "SysB", 1, 0);
    Release(lage, "CLIENTA", 1, 0);
    // An active row leaves as "gerichtet" although NUR_GERICHTETE is 0 here, an inactive one as
    // "keine". Of the four rows two remain: SysB is a sync user of this database and CLIENTA is
    // the installation itself. The targets are sorted by name, since ZENTRALE was inserted before
    // NACHBAR.
    const std::string record =
        R"({"LAGE_UUID":"C-1","FREIGABEN":[{"SYSTEM":"NACHBAR","UMFANG":"keine"},{"SYSTEM":"ZENTRALE","UMFANG":"gerichtet"}]})";
    EXPECT_EQ(c.ExportLageFreigaben2JSON(lage), record);
    EXPECT_TRUE(
        client->Logged("7 [CommandSync] ExportLageFreigaben2JSON fuer Lage " + N(lage) + ": 2 Ziel(e)"));
    // Nothing to export is an empty string and not an empty JSON object. The same holds for a
    // situation without a UUID and for an ID that doesn't exist, as checked below.
    EXPECT_EQ(c.ExportLageFreigaben2JSON(0), "");
    // The UPDATE makes sure the UUID is NULL, whatever the insert leaves in the column.
    test::ExecScript("INSERT INTO lf_lagen (NAME) VALUES ('ohne'); UPDATE lf_lagen SET UNIQUE_ID = NULL "
                     "WHERE NAME = 'ohne'");
    const int ohne = StrToIntDef(Scalar("SELECT ID FROM lf_lagen WHERE NAME = 'ohne'"), 0);
    EXPECT_EQ(c.ExportLageFreigaben2JSON(ohne), "");
    EXPECT_EQ(c.ExportLageFreigaben2JSON(lage + 100), "");

    // Queued once per situation and interface: a second record replaces the pending one.
    EXPECT_EQ(c.QueueLageFreigabenForSync(lage, 3), 1);
    EXPECT_EQ(c.QueueLageFreigabenForSync(lage, 4), 1);
    test::ExecScript("UPDATE lf_sync_lage SET AKTIV = 1 WHERE SYNC_BENUTZER = 'NACHBAR'");
    EXPECT_EQ(c.QueueLageFreigabenForSync(lage, 3), 1);
    // Interface 3 was queued first but comes second here: its replaced record got a new, higher
    // ID. Interface 4 still holds the old text with NACHBAR at "keine", so the record is built
    // when it is queued and later changes of the matrix don't reach a waiting one.
    EXPECT_EQ(
        Rows("SELECT Typ, SchnittstellenID, Data FROM lf_sync_logger ORDER BY ID"),
        "lagefreigabe/4/" + record + "; lagefreigabe/3/" +
            R"({"LAGE_UUID":"C-1","FREIGABEN":[{"SYSTEM":"NACHBAR","UMFANG":"gerichtet"},{"SYSTEM":"ZENTRALE","UMFANG":"gerichtet"}]})");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_sync_logger WHERE Zeitstempel IS NULL"), "0");
    EXPECT_TRUE(client->Logged("6 [CommandSync] QueueLageFreigabenForSync: Freigaben fuer Lage " + N(lage) +
                               " gepuffert"));
    EXPECT_EQ(c.QueueLageFreigabenForSync(0, 3), 0);
    EXPECT_TRUE(client->Logged("7 [CommandSync] QueueLageFreigabenForSync: LageID ist 0, uebersprungen"));
    // The situation without a UUID exports as an empty string, so no row is written and the result
    // is 0. The count of 2 below confirms that neither this call nor the one with ID 0 added
    // anything.
    EXPECT_EQ(c.QueueLageFreigabenForSync(ohne, 3), 0);
    EXPECT_TRUE(client->Logged("7 [CommandSync] Keine Freigaben zum Queuen fuer Lage " + N(ohne)));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 2);
    EXPECT_EQ(client->Handed(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Staff functions

TEST_F(Engine, LocalFunctionsOfASituation) {
    Funktionen();
    const int alle = NewLage("F-1", "", 1, 1), liste = NewLage("F-2", "", 1, 0);
    // Each listed name tests something: "offen" and "stab" differ in case from lf_funktionen,
    // "Extra" has no row there, and "Geheim" is hidden there. Offen depends on being listed: its
    // hiding flag is NULL, and a situation with all functions that doesn't list it leaves it out,
    // as P-1 in the server tests shows.
    test::ExecScript("INSERT INTO lf_funktionen_lage (LAGE, FUNKTION) VALUES (" + N(alle) + ", 'offen'), (" +
                     N(alle) + ", 'stab'), (" + N(liste) + ", 'Funk'), (" + N(liste) + ", 'Extra'), (" +
                     N(liste) + ", 'Geheim')");
    // In F-2 Extra is exported with AKTIV 0, since there is no function row that could show a
    // user, while Geheim stays out although it is listed. In F-1 the names appear in the spelling
    // of lf_funktionen, sorted by name. An unknown situation and ID 0 give an empty array, not an
    // empty string as the release export does.
    struct {
        int Lage;
        std::string Json;
    } cases[] = {
        // All functions not hidden, and the listed ones; a name listed in another case only once.
        {alle,
         R"([{"LAGE_UUID":"F-1","FUNKTION":"Funk","AKTIV":0},{"LAGE_UUID":"F-1","FUNKTION":"Leiter","AKTIV":0},)"
         R"({"LAGE_UUID":"F-1","FUNKTION":"Offen","AKTIV":1},{"LAGE_UUID":"F-1","FUNKTION":"Stab","AKTIV":1}])"},
        {liste,
         R"([{"LAGE_UUID":"F-2","FUNKTION":"Extra","AKTIV":0},{"LAGE_UUID":"F-2","FUNKTION":"Funk","AKTIV":0}])"},
        {0, "[]"},
        {alle + 100, "[]"},
    };
    auto client = std::make_shared<test::TFakeSyncContext>(false);
    TCommandSync c(client);
    for (auto& t : cases) {
        // Client and master must give the same text; this export doesn't depend on the role.
        EXPECT_EQ(c.ExportLocalFunktionen2JSON(t.Lage), t.Json) << t.Lage;
        EXPECT_EQ(Sync->ExportLocalFunktionen2JSON(t.Lage), t.Json) << t.Lage;
    }
    EXPECT_TRUE(
        client->Logged("7 [CommandSync] ExportLocalFunktionen2JSON für Lage " + N(alle) + ": 4 Funktionen"));
    EXPECT_TRUE(
        client->Logged("7 [CommandSync] ExportLocalFunktionen2JSON: Lage nicht gefunden: " + N(alle + 100)));
    // The occupied test follows the database's clock.
    test::ExecScript(
        "UPDATE lf_funktionen SET LAST_ACTIVE = NOW() - INTERVAL 290 SECOND WHERE FUNKTION = 'Funk';"
        "UPDATE lf_funktionen SET LAST_ACTIVE = NOW() - INTERVAL 310 SECOND WHERE FUNKTION = 'Stab'");
    // The two ages lie ten seconds on either side of the five minutes. Funk at 290 seconds turns
    // from 0 to 1, Stab at 310 seconds from 1 to 0 compared with the table above. Ten seconds are
    // also all the time the test has before Funk would turn stale.
    EXPECT_EQ(
        c.ExportLocalFunktionen2JSON(liste),
        R"([{"LAGE_UUID":"F-2","FUNKTION":"Extra","AKTIV":0},{"LAGE_UUID":"F-2","FUNKTION":"Funk","AKTIV":1}])");
    EXPECT_NE(c.ExportLocalFunktionen2JSON(alle).find(R"("FUNKTION":"Stab","AKTIV":0)"), std::string::npos);
    EXPECT_EQ(client->Handed(), 0);
}

TEST_F(Engine, IncomingReports) {
    const int lage = NewLage("R-1");
    NewLage("R-2");
    // Five of the ten entries are stored: Stab, Funk, Kein, Viel and Null. The text "1" and the
    // number 7 become 1, "ja" and null become 0. A missing or null SYNCSYSTEM means the sender,
    // and "sysa" counts as the sender too. The entry for SYSC, the unknown UUID, the two with a
    // missing field and the bare string are skipped without stopping the rest.
    const std::string reports = R"([
        {"LAGE_UUID":"R-1","FUNKTION":"Stab","AKTIV":1},
        {"LAGE_UUID":"R-1","FUNKTION":"Funk","AKTIV":"1","SYNCSYSTEM":"sysa"},
        {"LAGE_UUID":"R-1","FUNKTION":"Fremd","AKTIV":1,"SYNCSYSTEM":"SYSC"},
        {"LAGE_UUID":"R-1","FUNKTION":"Kein","AKTIV":"ja"},
        {"LAGE_UUID":"R-1","FUNKTION":"Viel","AKTIV":7},
        {"LAGE_UUID":"R-1","FUNKTION":"Null","AKTIV":null,"SYNCSYSTEM":null},
        {"LAGE_UUID":"R-9","FUNKTION":"Stab","AKTIV":1},
        {"LAGE_UUID":"R-2","AKTIV":1},
        {"FUNKTION":"Stab"},
        "Stab"])";
    EXPECT_EQ(Sync->ProcessIncomingFunktionen(reports, "SYSA", ""), 5);
    // A system reports only its own functions; a report is occupied (1) or not (0).
    EXPECT_EQ(
        Rows("SELECT syncsystem, lokale_funktion, aktiv FROM lf_sync_funktionen ORDER BY lokale_funktion"),
        "SYSA/Funk/1; SYSA/Kein/0; SYSA/Null/0; SYSA/Stab/1; SYSA/Viel/1");
    // The entry for R-2 had no FUNKTION; it must not have left a row with an empty name.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_sync_funktionen WHERE lage <> " + N(lage)), "0");
    EXPECT_TRUE(
        Context->Logged("7 [CommandSync] ProcessIncomingFunktionen: Lage nicht gefunden für UUID R-9"));
    EXPECT_TRUE(Context->Logged("6 [CommandSync] ProcessIncomingFunktionen abgeschlossen: 5 Datensätze"));

    // A report again refreshes its row.
    test::ExecScript("UPDATE lf_sync_funktionen SET last_update = NOW() - INTERVAL 10 MINUTE");
    EXPECT_EQ(
        Sync->ProcessIncomingFunktionen(R"([{"LAGE_UUID":"R-1","FUNKTION":"STAB","AKTIV":0}])", "SYSA", ""),
        1);
    // "STAB" is the same function as "Stab": the row keeps its first spelling, takes the new AKTIV
    // and time, and the number of rows stays at five.
    EXPECT_EQ(Rows("SELECT lokale_funktion, aktiv, last_update > NOW() - INTERVAL 1 MINUTE FROM "
                   "lf_sync_funktionen WHERE lokale_funktion = 'Stab'"),
              "Stab/0/1");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_funktionen"), 5);

    // These inputs return 0 and throw nothing. An empty Log means that no message is checked for.
    // A single object is refused here, the reverse of the releases, where a single object is
    // required.
    struct {
        std::string Json;
        std::string Log;
    } nothing[] = {
        {"", ""},
        {"[]", ""},
        {"kaputt", "3 [CommandSync] Ungültiges JSON bei ProcessIncomingFunktionen"},
        {R"({"LAGE_UUID":"R-1","FUNKTION":"X"})",
         "3 [CommandSync] ProcessIncomingFunktionen: JSON-Array erwartet"},
    };
    for (auto& c : nothing) {
        EXPECT_EQ(Sync->ProcessIncomingFunktionen(c.Json, "SYSA", ""), 0) << c.Json;
        if (!c.Log.empty()) EXPECT_TRUE(Context->Logged(c.Log)) << c.Log;
    }
    // The valid entry "Neu" comes before the one that is too long. The count staying at five shows
    // that one bad name keeps the whole array from being stored.
    EXPECT_EQ(test::ErrorOf([&] {
                  Sync->ProcessIncomingFunktionen(
                      "[{\"LAGE_UUID\":\"R-1\",\"FUNKTION\":\"Neu\"},{\"LAGE_UUID\":\"R-1\","
                      "\"FUNKTION\":\"" +
                          std::string(101, 'f') + "\"}]",
                      "SYSA", "");
              }),
              "Ungültiger Aufruf: Text zu lang für FUNKTION (höchstens 100 Zeichen)");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_funktionen"), 5);

    // On a client: the master's functions under the name the client knows it by, the others' as sent.
    test::ExecScript("TRUNCATE lf_sync_funktionen");
    auto client = std::make_shared<test::TFakeSyncContext>(false);
    TCommandSync c(client);
    // The third argument is the local name of the master: "MASTER" becomes ZENTRALE, and an entry
    // without SYNCSYSTEM falls to the sender. SysB is kept although it is not the sender, which
    // the master would have dropped; a client has to accept it, as the master passes on the
    // reports of the other systems.
    EXPECT_EQ(
        c.ProcessIncomingFunktionen(R"([{"LAGE_UUID":"R-1","FUNKTION":"Stab","AKTIV":1,"SYNCSYSTEM":"MASTER"},
        {"LAGE_UUID":"R-1","FUNKTION":"Funk","AKTIV":0,"SYNCSYSTEM":"SysB"},
        {"LAGE_UUID":"R-1","FUNKTION":"Lage","AKTIV":1}])",
                                    "ZENTRALE", "ZENTRALE"),
        3);
    EXPECT_EQ(
        Rows("SELECT syncsystem, lokale_funktion, aktiv FROM lf_sync_funktionen ORDER BY lokale_funktion"),
        "SysB/Funk/0; ZENTRALE/Lage/1; ZENTRALE/Stab/1");
    EXPECT_EQ(client->Handed(), 0);
}

TEST_F(Engine, FunctionsHandedToEachSystem) {
    Funktionen();
    const int a = NewLage("A-1", "SYSA", 1, 1), b = NewLage("B-1", "SYSA", 1, 0),
              x = NewLage("X-1", "SYSA", 1, 1);
    // A has all functions and still lists Offen. That entry is what brings Offen into the export,
    // because its hiding flag is NULL, and it is also what remains of the master's functions once
    // A is closed below.
    test::ExecScript("INSERT INTO lf_funktionen_lage (LAGE, FUNKTION) VALUES (" + N(b) + ", 'Funk'), (" +
                     N(a) + ", 'Offen')");
    Release(a, "SYSA", 1);
    Release(a, "SysB", 1, 1);
    Release(a, "SYSC", 0);
    Release(b, "SYSA", 1);
    // X is released to nobody.
    Report(a, "SYSA", "Lagedienst", 1);
    // Einsatzleiter is fresh and Alt is past the limit. The reports Ohne of SYSC on A and
    // Versteckt of SysB on X have no active release behind them, so they must not show up with
    // anyone.
    Report(a, "SysB", "Einsatzleiter", 1);
    Report(a, "SysB", "Alt", 1, 6);
    Report(a, "SYSC", "Ohne", 1);
    Report(x, "SysB", "Versteckt", 1);

    const std::string masterA = R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Funk","AKTIV":0},)"
                                R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Leiter","AKTIV":0},)"
                                R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Offen","AKTIV":1},)"
                                R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Stab","AKTIV":1})";
    // A system never gets its own reports back, and its name is matched without regard to case.
    // SysB holds a directed release only and still gets all functions of A. The reports are
    // followed by the master's functions, sorted by function name before situation: for SYSA, Funk
    // of A-1 and B-1 come before Leiter of A-1.
    struct {
        std::string System;
        int Lage;
        std::string Json;
    } cases[] = {
        // The others' reports (a stale one inactive), then the master's own of the released situations.
        {"SysB", 0,
         R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"SYSA","FUNKTION":"Lagedienst","AKTIV":1},)" + masterA + "]"},
        {"sysb", a,
         R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"SYSA","FUNKTION":"Lagedienst","AKTIV":1},)" + masterA + "]"},
        {"SYSA", 0,
         R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"SysB","FUNKTION":"Alt","AKTIV":0},)"
         R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"SysB","FUNKTION":"Einsatzleiter","AKTIV":1},)"
         R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Funk","AKTIV":0},)"
         R"({"LAGE_UUID":"B-1","SYNCSYSTEM":"MASTER","FUNKTION":"Funk","AKTIV":0},)"
         R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Leiter","AKTIV":0},)"
         R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Offen","AKTIV":1},)"
         R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Stab","AKTIV":1}])"},
        {"SYSA", b, R"([{"LAGE_UUID":"B-1","SYNCSYSTEM":"MASTER","FUNKTION":"Funk","AKTIV":0}])"},
        // Without an active release: nothing, not even the master's functions.
        {"SYSC", 0, "[]"},
        {"SYSC", a, "[]"},
        {"SysB", b, "[]"},
        {"SYSA", x, "[]"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Sync->ExportAllFunktionen2JSON(c.System, c.Lage), c.Json) << c.System << c.Lage;
    EXPECT_TRUE(Context->Logged("7 [CommandSync] ExportAllFunktionen2JSON (excl. SYSC): fertig"));
    // The tidy-up: stale reports inactive, reports without an active release gone.
    EXPECT_EQ(Rows("SELECT syncsystem, lokale_funktion, aktiv FROM lf_sync_funktionen ORDER BY id"),
              "SYSA/Lagedienst/1; SysB/Einsatzleiter/1; SysB/Alt/0");

    // Closed: the master's functions of all-function situations go, the listed ones stay for the
    // situation asked for.
    test::ExecScript("UPDATE lf_lagen SET AKTIV = 0 WHERE ID = " + N(a));
    // Only the master's own part depends on the situation being open. The report of SYSA is still
    // handed on after A is closed, as its release remains active.
    EXPECT_EQ(Sync->ExportAllFunktionen2JSON("SysB", 0),
              R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"SYSA","FUNKTION":"Lagedienst","AKTIV":1}])");
    EXPECT_EQ(Sync->ExportAllFunktionen2JSON("SysB", a),
              R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"SYSA","FUNKTION":"Lagedienst","AKTIV":1},)"
              R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Offen","AKTIV":1}])");

    // A release withdrawn: the system's reports vanish at the next export.
    test::ExecScript("UPDATE lf_sync_lage SET AKTIV = 0 WHERE SYNC_BENUTZER = 'SYSA' AND LAGE = " + N(a));
    EXPECT_EQ(Sync->ExportAllFunktionen2JSON("SysB", a),
              R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"MASTER","FUNKTION":"Offen","AKTIV":1}])");
    // The report of SYSA is deleted and not just filtered out, so after a renewed release the
    // system has to report again before others see its function.
    EXPECT_EQ(Rows("SELECT syncsystem, lokale_funktion FROM lf_sync_funktionen ORDER BY id"),
              "SysB/Einsatzleiter; SysB/Alt");

    // On a client only the reports it keeps, no tidy-up.
    auto client = std::make_shared<test::TFakeSyncContext>(false);
    TCommandSync c(client);
    // This row would not survive on the master: it is ten minutes old and ZENTRALE has no release
    // on A. On the client it comes back with AKTIV 1 as stored, and no entry for MASTER is added.
    Report(a, "ZENTRALE", "Stab", 1, 10);
    test::ExecScript("INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV) VALUES (" + N(a) +
                     ", 'CLIENTA', 1)");
    EXPECT_EQ(c.ExportAllFunktionen2JSON("CLIENTA", 0),
              R"([{"LAGE_UUID":"A-1","SYNCSYSTEM":"SysB","FUNKTION":"Alt","AKTIV":0},)"
              R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"SysB","FUNKTION":"Einsatzleiter","AKTIV":1},)"
              R"({"LAGE_UUID":"A-1","SYNCSYSTEM":"ZENTRALE","FUNKTION":"Stab","AKTIV":1}])");
}

TEST_F(Engine, StaleReportsAndDeletion) {
    const int a = NewLage("S-1"), b = NewLage("S-2");
    Report(a, "SYSA", "Frisch", 1, 4);
    Report(a, "SYSA", "Alt", 1, 6);
    Report(b, "SYSA", "Alt", 1, 6);
    Report(a, "SysB", "Alt", 0, 6);
    // Three reports are older than the limit, but the one of SysB is inactive already and isn't
    // counted, hence two. The report that is four minutes old stays active.
    Sync->CleanupStaleSyncFunktionen();
    EXPECT_TRUE(
        Context->Logged("6 [CommandSync] CleanupStaleSyncFunktionen: 2 veraltete Einträge deaktiviert"));
    EXPECT_EQ(Rows("SELECT lage, syncsystem, lokale_funktion, aktiv FROM lf_sync_funktionen ORDER BY id"),
              N(a) + "/SYSA/Frisch/1; " + N(a) + "/SYSA/Alt/0; " + N(b) + "/SYSA/Alt/0; " + N(a) +
                  "/SysB/Alt/0");
    // The number of log lines serves as the measure: a run that changes nothing must log nothing.
    // The same base is used below, where the deletion for sysa adds one line and the one for SYSC,
    // which has no rows, adds none.
    const size_t lines = Context->Lines().size();
    Sync->CleanupStaleSyncFunktionen();
    EXPECT_EQ(Context->Lines().size(), lines);

    // The name matches without regard to case, and the log repeats it as passed. Both conditions
    // have to hold: the report of SYSA on the other situation and the one of SysB on this one
    // remain.
    Sync->DeleteSyncFunktionenForLage("sysa", a);
    EXPECT_TRUE(Context->Logged(
        "6 [CommandSync] DeleteSyncFunktionenForLage: 2 Einträge gelöscht für sysa / Lage " + N(a)));
    EXPECT_EQ(Rows("SELECT lage, syncsystem FROM lf_sync_funktionen ORDER BY id"),
              N(b) + "/SYSA; " + N(a) + "/SysB");
    Sync->DeleteSyncFunktionenForLage("SYSC", a);
    EXPECT_EQ(Context->Lines().size(), lines + 1);

    // Failures are logged and not passed on.
    test::ExecScript("RENAME TABLE lf_sync_funktionen TO lf_sync_funktionen_weg");
    Sync->CleanupStaleSyncFunktionen();
    Sync->DeleteSyncFunktionenForLage("SYSA", a);
    test::ExecScript("RENAME TABLE lf_sync_funktionen_weg TO lf_sync_funktionen");
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Fehler bei CleanupStaleSyncFunktionen: "));
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Fehler bei DeleteSyncFunktionenForLage: "));
}

// ---------------------------------------------------------------------------------------------------
// The endpoints with two sync tokens, and the situation close of the browser side

class Server : public ::testing::Test {
protected:
    // One server and one set of users serve all tests of the suite. The users are created here
    // with hashed passwords because the login endpoint needs them; the tokens kept by TokenOf rely
    // on these rows, so the setup of the single tests leaves benutzer alone.
    static void SetUpTestSuite() {
        Srv = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=1"));
        test::CopyPages(Srv->Folder());
        Srv->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
        ASSERT_TRUE(Srv->Start(test::UseCachedKeyPairs)) << Srv->LogText();
        test::TruncateTables({"benutzer", "user_logins", "lf_benutzer_funktionen"});
        std::string users;
        // Each tuple follows the column order of the INSERT below, so the three are sync users
        // without web access or admin rights. The hash takes the user name as well as the password
        // and is therefore made for each user separately.
        for (const char* u : {"SYSA", "SysB", "SYSC"})
            users += std::string(users.empty() ? "" : ", ") + "('" + u + "', '" + HashPassword(u, "geheim") +
                     "', 0, 0, 1, 0)";
        // Leiter is the opposite case: a web user with rights on situations but with SYNC_COMMAND
        // 0. The browser part logs in with this name, and the release test uses it as an existing
        // user that is still not a valid target.
        test::ExecScript("INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, SYNC_COMMAND, "
                         "API_USER) VALUES " +
                         users + ", ('Leiter', '" + HashPassword("Leiter", "geheim") +
                         "', 1, 4, 0, 0);"
                         "UPDATE benutzer SET LAGEADMIN = 1 WHERE BENUTZERNAME = 'Leiter'");
    }
    static void TearDownTestSuite() {
        delete Srv;
        Srv = nullptr;
    }
    void SetUp() override {
        Clear();
        test::TruncateTables({"lf_benutzer_funktionen"});
        Funktionen();
        // S1 is the function Leiter logs in with. As it is not hidden and has no user at this
        // point, it also appears with AKTIV 0 in the master's lists that the function test
        // expects.
        test::ExecScript(
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('S1', 'default', 0);"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('S1', 'Leiter')");
        // The server's log grows over the whole suite. Logged searches from this position on, so a
        // line from an earlier test can't satisfy a check.
        Mark = Srv->LogText().size();
    }
    static std::string Base() { return "http://127.0.0.1:" + N(Srv->Port()); }
    // Logs in on the first request for a user and keeps the token for the rest of the suite. An
    // empty token is not treated as a kept one, so the next call tries the login again. The
    // returned reference stays valid when other users are added, since a std::map doesn't move its
    // elements.
    static const std::string& TokenOf(const std::string& user) {
        static std::map<std::string, std::string> tokens;
        auto& t = tokens[user];
        if (t.empty()) {
            test::THttpClient http(Base());
            auto r = http.Post("/jwt_command",
                               "{\"action\":\"login\",\"username\":\"" + user + "\",\"password\":\"geheim\"}",
                               "application/json");
            EXPECT_EQ(r.Status, 200) << r.Body;
            t = json::parse(r.Body, nullptr, false).value("token", "");
        }
        return t;
    }
    static test::THttpResult Call(const std::string& method, const std::string& path,
                                  const std::string& token, const std::string& body = std::string()) {
        return test::JwtRequest(Base(), method, path, token, body);
    }
    bool Logged(const std::string& text) { return Srv->LogText().find(text, Mark) != std::string::npos; }
    // Compares the start only, so a charset after the type is allowed.
    static bool IsJson(const test::THttpResult& r) {
        return r.Header("content-type").rfind("application/json", 0) == 0;
    }
    static test::TTestServer* Srv;
    size_t Mark = 0;
};
test::TTestServer* Server::Srv = nullptr;

TEST_F(Server, ReleasesThroughTheApi) {
    const std::string a = TokenOf("SYSA"), b = TokenOf("SysB");
    // SYSA and SysB have a WebSocket open.
    test::TWSClient::TOptions o;
    // The options are reused for both connections. The header must be set before each client is
    // constructed, or both would connect as the same system.
    o.Headers["Authorization"] = "Bearer " + b;
    test::TWSClient wb(Srv->Port(), o);
    o.Headers["Authorization"] = "Bearer " + a;
    test::TWSClient wa(Srv->Port(), o);
    std::string text;
    // Each connection gets one message after connecting. It has to be read off here, otherwise the
    // notices compared below would be off by one.
    ASSERT_TRUE(wb.Receive(text));
    ASSERT_TRUE(wa.Receive(text));
    ASSERT_EQ(Call("POST", "/api/v2/command/lage", a, R"({"UNIQUE_ID":"E-1","NAME":"Hochwasser","AKTIV":1})")
                  .Status,
              200);
    const int lage = StrToIntDef(Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = 'E-1'"), 0);
    const std::string lageNotice = "{\"Typ\": \"LF\",\"Art\": \"LAGE\",\"LageID\": \"" + N(lage) + "\"}";
    // The bringer holds the situation and gets its notices.
    ASSERT_TRUE(wa.Receive(text));
    EXPECT_EQ(text, lageNotice);

    // "SYSB" is accepted for SysB and stored in the local spelling. Leiter exists as a user but is
    // no sync system, so two of the three entries are processed.
    auto r = Call(
        "POST", "/api/v2/command/lagefreigabe", a,
        R"({"LAGE_UUID":"E-1","FREIGABEN":[{"SYSTEM":"SYSB","UMFANG":"voll"},{"SYSTEM":"SYSC","UMFANG":"gerichtet"},{"SYSTEM":"Leiter","UMFANG":"voll"}]})");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 2}");
    EXPECT_TRUE(IsJson(r));
    EXPECT_TRUE(Logged("[APIv2Command] POST /lagefreigabe von User: SYSA"));
    EXPECT_TRUE(Logged("[APIv2Command] Lagefreigaben von SYSA: 2 gesetzt"));
    EXPECT_TRUE(
        Logged("[CommandSync] Freigabe von SYSA fuer nicht freigeschaltetes System Leiter verworfen"));
    const std::string matrix =
        "SELECT SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, LASTCHANGE_USER FROM lf_sync_lage "
        "ORDER BY SYNC_BENUTZER";
    // The row of SYSA did not come from this record: it was made when the situation was posted,
    // which is why MASTER stands as its last changer.
    EXPECT_EQ(Rows(matrix), "SYSA/1/0/MASTER; SysB/1/0/SYSA; SYSC/1/1/SYSA");
    // Released in full: SysB now sees the situation, and is told at once.
    EXPECT_EQ(json::parse(Call("GET", "/api/v2/command/lage", b).Body).size(), 1u);
    ASSERT_TRUE(wb.Receive(text));
    EXPECT_EQ(text, lageNotice);

    // The sender is the calling system, whatever the record says; SysB did not bring the situation in.
    r = Call(
        "POST", "/api/v2/command/lagefreigabe", b,
        R"({"LAGE_UUID":"E-1","ABSENDER_SYSTEM":"SYSA","FREIGABEN":[{"SYSTEM":"SYSC","UMFANG":"keine"}]})");
    EXPECT_EQ(r.Status, 200);
    // A refusal by the engine is not an HTTP error: the caller gets 200 with 0 processed, and the
    // reason is found in the log only.
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 0}");
    EXPECT_TRUE(Logged("[CommandSync] ProcessIncomingLageFreigabe: SysB hat die Lage " + N(lage) +
                       " nicht eingebracht, Freigaben werden verworfen"));

    r = Call(
        "POST", "/api/v2/command/lagefreigabe", a,
        R"({"LAGE_UUID":"E-1","FREIGABEN":[{"SYSTEM":"SysB","UMFANG":"keine"},{"SYSTEM":"SYSC","UMFANG":"VOLL"}]})");
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 2}");
    // SYSC goes from directed to full, so its second flag returns to 0, while SysB keeps its row
    // as inactive.
    EXPECT_EQ(Rows(matrix), "SYSA/1/0/MASTER; SysB/0/0/SYSA; SYSC/1/0/SYSA");

    // Only a missing body and an exception from the engine give 400. Broken JSON, an array, an
    // unknown situation and missing releases are answered with 200 and 0, like the refusal above.
    // The quotes around "halb" must arrive escaped, so that the error text remains valid JSON.
    struct {
        std::string Body;
        long Status;
        std::string Answer;
    } bad[] = {
        {"", 400, "{\"error\": \"Kein JSON-Body uebergeben\"}"},
        {R"({"LAGE_UUID":"E-1","FREIGABEN":[{"SYSTEM":"SysB","UMFANG":"voll"},{"SYSTEM":"SYSC","UMFANG":"halb"}]})",
         400, "{\"error\": \"Ungültiger Aufruf: Unbekannter Freigabe-Umfang \\\"halb\\\" für SYSC\"}"},
        {"kaputt", 200, "{\"success\": true, \"processed\": 0}"},
        {"[]", 200, "{\"success\": true, \"processed\": 0}"},
        {R"({"LAGE_UUID":"E-9","FREIGABEN":[]})", 200, "{\"success\": true, \"processed\": 0}"},
        {R"({"LAGE_UUID":"E-1"})", 200, "{\"success\": true, \"processed\": 0}"},
    };
    for (auto& c : bad) {
        r = Call("POST", "/api/v2/command/lagefreigabe", a, c.Body);
        EXPECT_EQ(r.Status, c.Status) << c.Body;
        EXPECT_EQ(r.Body, c.Answer) << c.Body;
        EXPECT_TRUE(IsJson(r)) << c.Body;
    }
    EXPECT_EQ(Rows(matrix), "SYSA/1/0/MASTER; SysB/0/0/SYSA; SYSC/1/0/SYSA");
    EXPECT_TRUE(Logged("[APIv2Command] Fehler bei POST /lagefreigabe: Ungültiger Aufruf: Unbekannter "
                       "Freigabe-Umfang \"halb\" für SYSC"));
    // Withdrawn or changed releases announce nothing: the next notice SysB gets is one sent now.
    NotifyDirectMessage("SysB");
    ASSERT_TRUE(wb.Receive(text));
    EXPECT_EQ(text, "{\"Typ\": \"LF\",\"Art\": \"DIRECTMSG\"}");
}

TEST_F(Server, FunctionsThroughTheApiAndTheSituationClose) {
    const std::string a = TokenOf("SYSA"), b = TokenOf("SysB"), c = TokenOf("SYSC");
    const int lage = NewLage("P-1", "SYSA", 1, 1), fremd = NewLage("P-2", "SYSC", 1, 1);
    // NewLage creates no releases, so even SYSA, which is entered as the one that added P-1, needs
    // its row. SysB has a directed release only, which is enough to push and to read functions.
    Release(lage, "SYSA", 1);
    Release(lage, "SysB", 1, 1);
    Release(fremd, "SYSC", 1);

    // Pushing needs a release on every situation named; unknown ones pass and are skipped.
    struct {
        // The second push shows that SYNCSYSTEM can't be used to report for another system: the
        // entry marked SYSA is dropped and only Funk counts. In the third one P-2 is not released
        // to SysB, and the valid entry for P-1 falls with it.
        std::string Token, Body;
        long Status;
        std::string Answer;
    } pushes[] = {
        {a, R"([{"LAGE_UUID":"P-1","FUNKTION":"Lagedienst","AKTIV":1},{"LAGE_UUID":"P-9","FUNKTION":"x"}])",
         200, "{\"success\": true, \"processed\": 1}"},
        {b, R"([{"LAGE_UUID":"P-1","FUNKTION":"Einsatzleiter","AKTIV":1,"SYNCSYSTEM":"SYSA"},
               {"LAGE_UUID":"P-1","FUNKTION":"Funk","AKTIV":"1"}])",
         200, "{\"success\": true, \"processed\": 1}"},
        {b,
         R"([{"LAGE_UUID":"P-1","FUNKTION":"Stab","AKTIV":1},{"LAGE_UUID":"P-2","FUNKTION":"Stab","AKTIV":1}])",
         403, "{\"error\": \"Kein Zugriff auf Lage P-2\"}"},
        {b, "", 400, "{\"error\": \"Kein JSON-Body übergeben\"}"},
        {b, R"({"LAGE_UUID":"P-1","FUNKTION":"Stab"})", 400,
         "{\"error\": \"Ungültiges JSON - Array erwartet\"}"},
        {b, "[kaputt", 400, "{\"error\": \"Ungültiges JSON - Array erwartet\"}"},
        {b, "[{\"LAGE_UUID\":\"P-1\",\"FUNKTION\":\"" + std::string(101, 'f') + "\"}]", 400,
         "{\"error\": \"Ungültiger Aufruf: Text zu lang für FUNKTION (höchstens 100 Zeichen)\"}"},
        {c, R"([{"LAGE_UUID":"P-2","FUNKTION":"Wache","AKTIV":1}])", 200,
         "{\"success\": true, \"processed\": 1}"},
    };
    for (auto& p : pushes) {
        auto r = Call("POST", "/api/v2/command/funktionen", p.Token, p.Body);
        EXPECT_EQ(r.Status, p.Status) << p.Body;
        EXPECT_EQ(r.Body, p.Answer) << p.Body;
    }
    EXPECT_TRUE(Logged("[APIv2Command] Funktionen-Push verweigert für SysB auf Lage P-2"));
    EXPECT_TRUE(Logged("[APIv2Command] Funktionen verarbeitet von SYSA: 1 Datensätze"));
    // Only the three pushes answered with 200 left rows, in the order they were sent. There is no
    // Stab of SysB, so the push refused with 403 stored nothing, not even its part for P-1.
    EXPECT_EQ(Rows("SELECT lage, syncsystem, lokale_funktion, aktiv FROM lf_sync_funktionen ORDER BY id"),
              N(lage) + "/SYSA/Lagedienst/1; " + N(lage) + "/SysB/Funk/1; " + N(fremd) + "/SYSC/Wache/1");

    // Each system gets the others' functions and the master's own of the situations released to it.
    const std::string master = R"({"LAGE_UUID":"P-1","SYNCSYSTEM":"MASTER","FUNKTION":"Funk","AKTIV":0},)"
                               R"({"LAGE_UUID":"P-1","SYNCSYSTEM":"MASTER","FUNKTION":"Leiter","AKTIV":0},)"
                               R"({"LAGE_UUID":"P-1","SYNCSYSTEM":"MASTER","FUNKTION":"S1","AKTIV":0},)"
                               R"({"LAGE_UUID":"P-1","SYNCSYSTEM":"MASTER","FUNKTION":"Stab","AKTIV":1})";
    auto r = Call("GET", "/api/v2/command/funktionen", b);
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(IsJson(r));
    EXPECT_EQ(r.Body, R"([{"LAGE_UUID":"P-1","SYNCSYSTEM":"SYSA","FUNKTION":"Lagedienst","AKTIV":1},)" +
                          master + "]");
    EXPECT_TRUE(Logged("[APIv2Command] GET /funktionen von User: SysB (lage_id=0)"));
    // Funk appears twice, once reported by SysB and once as the master's own; SYNCSYSTEM is what
    // tells them apart. The report of SYSA itself is left out.
    EXPECT_EQ(Call("GET", "/api/v2/command/funktionen?lage_id=" + N(lage), a).Body,
              R"([{"LAGE_UUID":"P-1","SYNCSYSTEM":"SysB","FUNKTION":"Funk","AKTIV":1},)" + master + "]");
    // Asking for a single situation without a release is refused, whereas the request without
    // lage_id just leaves such situations out.
    r = Call("GET", "/api/v2/command/funktionen?lage_id=" + N(fremd), a);
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, "{\"error\": \"Kein Zugriff auf Lage " + N(fremd) + "\"}");
    EXPECT_TRUE(Logged("[APIv2Command] Zugriff verweigert für SYSA auf Lage " + N(fremd)));
    // Text that is no number is an error and isn't read as 0, since 0 stands for all released
    // situations.
    r = Call("GET", "/api/v2/command/funktionen?lage_id=eins", a);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "{\"error\": \"Ungültiger Aufruf: lage_id ist keine Zahl\"}");
    EXPECT_EQ(Call("GET", "/api/v2/command/funktionen", c).Body,
              R"([{"LAGE_UUID":"P-2","SYNCSYSTEM":"MASTER","FUNKTION":"Funk","AKTIV":0},)"
              R"({"LAGE_UUID":"P-2","SYNCSYSTEM":"MASTER","FUNKTION":"Leiter","AKTIV":0},)"
              R"({"LAGE_UUID":"P-2","SYNCSYSTEM":"MASTER","FUNKTION":"S1","AKTIV":0},)"
              R"({"LAGE_UUID":"P-2","SYNCSYSTEM":"MASTER","FUNKTION":"Stab","AKTIV":1}])");

    // Closing the situation in the browser drops what the sync systems reported for it.
    test::THttpClient http(Base());
    const std::string cookie = test::Login(Base(), "Leiter", "S1");
    ASSERT_FALSE(cookie.empty());
    auto post = [&](const std::string& path, const std::string& body, const std::string& session) {
        return http.Post(path, body, "application/x-www-form-urlencoded",
                         {"Cookie: vyxweb-Session=" + session});
    };
    auto closed = post("/action/lage/closelage", "lageid=" + N(lage), cookie);
    ASSERT_EQ(closed.Status, 200) << closed.Body;
    // Both reports on P-1 are gone, whichever system sent them, and the one on P-2 is untouched.
    // The two log lines below show one deletion for each system.
    EXPECT_EQ(Rows("SELECT lage, syncsystem FROM lf_sync_funktionen ORDER BY id"), N(fremd) + "/SYSC");
    EXPECT_TRUE(
        Logged("[CommandSync] DeleteSyncFunktionenForLage: 1 Einträge gelöscht für SYSA / Lage " + N(lage)));
    EXPECT_TRUE(
        Logged("[CommandSync] DeleteSyncFunktionenForLage: 1 Einträge gelöscht für SysB / Lage " + N(lage)));

    // Closed by a sync system with the right to: the same.
    test::ExecScript("UPDATE lf_sync_lage SET EDIT_LAGE = 1, CLOSE_LAGE = 1 WHERE SYNC_BENUTZER = 'SYSC'");
    r = Call("POST", "/api/v2/command/lage", c, R"({"UNIQUE_ID":"P-2","NAME":"Wache","AKTIV":0})");
    EXPECT_EQ(r.Status, 200) << r.Body;
    // An empty text means no rows at all: the report Wache was the last one left, and it went
    // although SYSC itself closed the situation.
    EXPECT_EQ(Rows("SELECT lage, syncsystem FROM lf_sync_funktionen ORDER BY id"), "");
    EXPECT_TRUE(
        Logged("[CommandSync] DeleteSyncFunktionenForLage: 1 Einträge gelöscht für SYSC / Lage " + N(fremd)));
}

} // namespace
