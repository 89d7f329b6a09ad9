// Incoming unit data through the API: the status rules, positions, crew and sector with the place rule,
// withdrawal, dispatch with its standard tasks, the caller's map layer; routes over HTTP and status and
// position messages over the API WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"
#include "core/jsonhelper.h"
#include "live/incomingunits.h"
#include "modules.h"
#include "support/apitoken.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/insertid.h"
#include "support/scalar.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;

namespace {

// Written to vyxapi.ini in the server's folder before Start, so the settings are in place when the
// server comes up.
const char* kVyxApiIni = "[Empfangen]\nUHSPatienten=1\n[Allgemein]\nDispoToRueck=1\n";

// Builds the token for both transports: the HTTP test sends it in a JWT header, the WebSocket test
// as a Bearer value. The argument ort is the place the rule checks units against; "*" stands for
// no limit to one place.
std::string Token(const std::string& ort, const std::string& sub = "Leitstelle") {
    return test::ApiToken("einsatz_sync", ort, sub);
}

std::string Value(const std::string& sql) {
    return test::Scalar(sql);
}

int64_t Insert(const std::string& sql) {
    return test::InsertId(sql);
}

using TStrings = std::vector<std::string>;

// A standard-task engine of the test, asked while it lives.
class TTestAufgaben final : public TDispoAufgaben {
public:
    using TRun = std::function<void(TDBConnection&, TQuery&, const std::string&, const std::string&,
                                    TStrings&, bool&)>;
    // Registers itself as the process-wide engine. The destructor sets the engine to null rather
    // than back to an earlier one, so keep one instance at a time and let it outlive the dispatch
    // call.
    explicit TTestAufgaben(TRun run) : FRun(std::move(run)) { SetDispoAufgaben(this); }
    ~TTestAufgaben() override { SetDispoAufgaben(nullptr); }
    void Run(TDBConnection& conn, TQuery& rows, const std::string& einsatznummer, const std::string& rufname,
             TStrings& telegramme, bool& alarm) override {
        // Nothing is caught here: an exception from the test's function goes straight on to the
        // dispatch code, which FailingStandardTaskHidesNoDispatch relies on.
        FRun(conn, rows, einsatznummer, rufname, telegramme, alarm);
    }

private:
    TRun FRun;
};

// One server and one peer serve the whole suite, while tables, connection and engine are reset for
// each test. Most tests call the Incoming functions directly on Conn and compare the returned
// telegrams and the rows; the last two go through the running server.
class ApiEM : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The peer has to exist first because its IniSection becomes part of the server's ini.
        Peer = new test::TFakeIncidentServer();
        Server = new test::TTestServer(test::DefaultIni(Peer->IniSection() + "[API]\nAktiv=1\n"));
        Server->Folder().Write("vyxapi.ini", kVyxApiIni);
        ASSERT_TRUE(Server->Start()) << Server->LogText();
        // Holds the suite until the server has connected to the peer, so no test runs while that
        // connection is still being set up.
        ASSERT_TRUE(Peer->WaitForConnections(1));
    }
    static void TearDownTestSuite() {
        // Reverse order of the setup: the server goes first, as it holds a connection to the peer.
        delete Server;
        Server = nullptr;
        delete Peer;
        Peer = nullptr;
    }
    void SetUp() override {
        // The tables are shared by all tests of the suite, and many checks read a table without a
        // WHERE, so a leftover row would break them. Of optionen only the two named options are
        // removed; other rows stay.
        test::ExecScript("DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM einsatzmittel;"
                         "DELETE FROM em_einsaetze; DELETE FROM einsatzabschnitte; DELETE FROM history;"
                         "DELETE FROM aufgaben; DELETE FROM standard_aufgaben; DELETE FROM syslog_einsaetze;"
                         "DELETE FROM rueckmeldungen; DELETE FROM map_userlayer; DELETE FROM map_lagekarte;"
                         "DELETE FROM ereignisse; DELETE FROM patienten; DELETE FROM lf_lagen;"
                         "DELETE FROM optionen WHERE NAME IN ('UNTERDRSTATUS','NICHTEINSATZKLAR')");
        Conn = test::TestConnection();
        // Without an engine by default, a test that wants standard tasks has to install one
        // itself.
        SetDispoAufgaben(nullptr);
    }
    void TearDown() override {
        SetDispoAufgaben(nullptr);
        Conn.reset();
    }
    // Returns the generated id, which the tests use as EINSATZNUMMER. The JSON records name the
    // incident by uuid instead, so most tests need both values.
    int64_t Einsatz(const std::string& uuid, const std::string& status = "Alarmiert") {
        return Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS, EROEFF) VALUES ('" + uuid + "', '" + status +
                      "', NOW())");
    }
    // A unit on the incident with an active assignment.
    void Einheit(const std::string& ruf, int64_t enr, const std::string& status = "3",
                 const std::string& standort = "") {
        // An enr of 0 means no incident and becomes an unquoted SQL NULL in both incident columns.
        const std::string e = enr ? std::to_string(enr) : "NULL";
        // The fixed time and the crew of 2 and 5 are part of later expectations: Dispatch looks
        // for "2026-01-01 10:00:00/5" in the new assignment. Changing them here breaks those
        // checks.
        test::ExecScript("INSERT INTO einsatzmittel (RUFNAME, STATUS, ZEITSTEMPEL, EINSATZ, EINSATZNUMMER, "
                         "STANDORT, BESATZUNG_1, BESATZUNG_GES) VALUES ('" +
                         ruf + "', " + status + ", '2026-01-01 10:00:00', " + e + ", " + e + ", '" +
                         standort + "', 2, 5)");
        // AKTIV is not given, so the column default decides; the tests count on it being 1.
        if (enr)
            test::ExecScript("INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES ('" + ruf + "', " + e +
                             ")");
    }
    // Returns the telegrams of this one call in the order they were added, so tests can compare
    // the exact sequence. An empty list means that nothing is to be sent.
    TStrings Status(const std::string& ruf, const std::string& s) {
        TStrings t;
        IncomingEMStatus(*Conn, ruf, s, t);
        return t;
    }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }

    std::unique_ptr<TDBConnection> Conn;
    static test::TFakeIncidentServer* Peer;
    static test::TTestServer* Server;
};
test::TFakeIncidentServer* ApiEM::Peer = nullptr;
test::TTestServer* ApiEM::Server = nullptr;

// The status order with the default options, one status after the other on one assignment.
TEST_F(ApiEM, StatusTableWithDefaultOptions) {
    // Starts as Erfasst, unlike the helper's default Alarmiert. The first case expects an extra
    // EINSATZ|UPDATE telegram, which the WebSocket test does not get for the same status on an
    // incident that is already Alarmiert.
    const int64_t e = Einsatz("e1", "Erfasst");
    const std::string E = std::to_string(e);
    Einheit("R1", e, "2");
    // The cases form one chain: each starts from the rows the case before it left, so they can't
    // be reordered or run singly. Statuses 0, 5 and 9 send only the EM telegram and leave the unit
    // at 4. Status 1 clears EINSATZ but keeps EINSATZNUMMER and the active assignment; status 2
    // clears both and ends it.
    struct TCase {
        std::string S;
        std::string Column;                 // the step column set now (empty: none)
        std::string Einsatz, Nummer, Aktiv; // the unit's EINSATZ, EINSATZNUMMER, the row's AKTIV
        std::string Unit;                   // the unit's STATUS after
        TStrings Telegramme;
    } cases[] = {
        {"3",
         "STATUS1",
         E,
         E,
         "1",
         "3",
         {"UPDATE|EMITTEL|R1|BES|API", "EINSATZ|UPDATE|" + E + "|API", "EM|R1|3|API"}},
        {"4", "STATUS2", E, E, "1", "4", {"UPDATE|EMITTEL|R1|BES|API", "EM|R1|4|API"}},
        {"0", "", E, E, "1", "4", {"EM|R1|0|API"}},
        {"5", "", E, E, "1", "4", {"EM|R1|5|API"}},
        {"9", "", E, E, "1", "4", {"EM|R1|9|API"}},
        {"7", "STATUS3", E, E, "1", "7", {"UPDATE|EMITTEL|R1|BES|API", "EM|R1|7|API"}},
        {"8", "STATUS4", E, E, "1", "8", {"UPDATE|EMITTEL|R1|BES|API", "EM|R1|8|API"}},
        {"6", "", E, E, "1", "6", {"UPDATE|EMITTEL|R1|BES|API", "EM|R1|6|API"}},
        {"1", "STATUS5", "<NULL>", E, "1", "1", {"UPDATE|EMITTEL|R1|BES|API", "EM|R1|1|API"}},
        {"2",
         "STATUS6",
         "<NULL>",
         "<NULL>",
         "0",
         "2",
         {"UPDATE|EMITTEL|R1|BES|API", "EINSATZ|UPDATE|" + E + "|API", "EM|R1|2|API"}},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Status("R1", c.S), c.Telegramme) << c.S;
        EXPECT_EQ(Value("SELECT STATUS FROM einsatzmittel"), c.Unit) << c.S;
        EXPECT_EQ(Value("SELECT EINSATZ FROM einsatzmittel"), c.Einsatz) << c.S;
        EXPECT_EQ(Value("SELECT EINSATZNUMMER FROM einsatzmittel"), c.Nummer) << c.S;
        EXPECT_EQ(Value("SELECT AKTIV FROM em_einsaetze"), c.Aktiv) << c.S;
        if (!c.Column.empty()) {
            // The checksum covers the stored time, the status digit and the letter S. The digit is
            // the status sent, not the number of the column: status 7 fills STATUS3 and is hashed
            // with '7'. Text form and order in the CONCAT must match what the writing code hashes.
            EXPECT_EQ(Value("SELECT " + c.Column + " IS NOT NULL AND " + c.Column + "_MANUELL=0 AND " +
                            c.Column + "_CHECKSUM=SHA2(CONCAT(" + c.Column + ", '" + c.S +
                            "', 'S'), 256) FROM em_einsaetze"),
                      "1")
                << c.S;
        }
    }
    // Status 2 ended the only assignment on the incident, which closes it; the change is recorded
    // under the unit's call name, not under a user.
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze"), "Beendet");
    EXPECT_EQ(Value("SELECT LASTCHANGE_USER FROM einsaetze"), "R1");
    // The crew was 5 at the start, so the 0 shows that it is reset by the end of the chain.
    EXPECT_EQ(Value("SELECT BESATZUNG_GES FROM einsatzmittel"), "0");
    // Ten cases give ten rows: 0, 5 and 9 are logged too, although they don't change the unit's
    // status.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM history"), 10);
    EXPECT_EQ(Value("SELECT MELDUNG FROM history ORDER BY ID LIMIT 1"), "3 - Status 3");
}

TEST_F(ApiEM, StatusSkipsAndRepeats) {
    const int64_t e = Einsatz("e1");
    Einheit("R1", e, "3");
    // Not one digit: logged and ignored; an unknown unit: nothing.
    EXPECT_TRUE(Status("R1", "78").empty());
    // Empty input falls under the same rule as two digits: exactly one digit is accepted.
    EXPECT_TRUE(Status("R1", "").empty());
    EXPECT_TRUE(Status("NIEMAND", "3").empty());
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM history"), 0);
    // The call was made directly from the test, yet its message is found in the server's log text,
    // so both write to the same log.
    EXPECT_NE(Server->LogText().find("Status '78' von R1 ist ungültig"), std::string::npos);
    // Status 4 twice keeps the first time but writes a second history row.
    Status("R1", "4");
    // A time that differs clearly from now makes an overwrite visible: if the second status 4 set
    // STATUS2 again, the next check would fail.
    test::ExecScript("UPDATE em_einsaetze SET STATUS2='2026-01-01 09:00:00'");
    Status("R1", "4");
    EXPECT_EQ(Value("SELECT CAST(STATUS2 AS CHAR) FROM em_einsaetze"), "2026-01-01 09:00:00");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM history"), 2);
    // A suppressed change writes and sends nothing.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('UNTERDRSTATUS', '4-3')");
    // The option value pairs the old with the new status: the unit stands at 4, so '4-3' holds
    // back exactly this change to 3.
    EXPECT_TRUE(Status("R1", "3").empty());
    EXPECT_EQ(Value("SELECT STATUS FROM einsatzmittel"), "4");
    // Status 1 by the last unit keeps its assignment active: the incident stays open.
    Status("R1", "1");
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze"), "Alarmiert");
}

TEST_F(ApiEM, Positions) {
    Einheit("R1", 0);
    // One coordinate is a number and the other a text, and both are accepted. Zeit counts seconds
    // since 1970 in UTC: 1767268800 is 2026-01-01 12:00:00 UTC.
    EXPECT_EQ(IncomingEMPosition(*Conn, R"({"Rufname":"R1","KoordX":8.5,"KoordY":"50.25","Zeit":1767268800,
                                          "GPS_HEADING":90})"),
              "UPDATE|EMGEOPOS|R1|API");
    EXPECT_EQ(Value("SELECT CONCAT(KOORDX, '/', KOORDY, '/', GPS_HEADING) FROM einsatzmittel"),
              "8.5/50.25/90");
    // The expected UTC time is converted to the session's time zone before comparing, so the check
    // holds whatever zone the database runs in.
    EXPECT_EQ(Value("SELECT LASTGEOPOS = CONVERT_TZ(TIMESTAMP '2026-01-01 12:00:00', '+00:00', "
                    "@@session.time_zone) FROM einsatzmittel"),
              "1");
    // Missing time: now. Out of range or no number: refused, nothing written.
    IncomingEMPosition(*Conn, R"({"Rufname":"R1","KoordX":9,"KoordY":51})");
    // A difference below 60 seconds is accepted, because the exact moment of writing can't be
    // known.
    EXPECT_EQ(Value("SELECT TIMESTAMPDIFF(SECOND, LASTGEOPOS, NOW()) < 60 FROM einsatzmittel"), "1");
    // In turn: longitude above 180, latitude below -90, a text that is no number, and a missing
    // KoordX.
    for (const char* bad :
         {R"({"Rufname":"R1","KoordX":181,"KoordY":1})", R"({"Rufname":"R1","KoordX":1,"KoordY":-91})",
          R"({"Rufname":"R1","KoordX":"x","KoordY":1})", R"({"Rufname":"R1","KoordY":1})"}) {
        EXPECT_NE(test::ErrorOf([&] { IncomingEMPosition(*Conn, bad); }), "") << bad;
        // The 9 comes from the last accepted position. In the second case KoordX is 1 and valid by
        // itself, so a 9 here also rules out that only half of a bad pair is written.
        EXPECT_EQ(Value("SELECT KOORDX FROM einsatzmittel"), "9") << bad;
    }
}

TEST_F(ApiEM, CrewSectorAndPlaceRule) {
    const int64_t e = Einsatz("e1");
    const int64_t other = Einsatz("e2");
    const int64_t s = Insert("INSERT INTO einsatzabschnitte (UNIQUE_ID, EINSATZNUMMER) VALUES ('s1', " +
                             std::to_string(e) + ")");
    Insert("INSERT INTO einsatzabschnitte (UNIQUE_ID, EINSATZNUMMER) VALUES ('s2', " + std::to_string(other) +
           ")");
    Einheit("R1", e, "3", "Nord");
    Einheit("R2", 0, "2", "Süd");
    Einheit("R3", 0, "2", "");
    // The second value is the place for the rule and appears in the refusal text. It is in lower
    // case on purpose: R1 stands at "Nord" and must still count as the same place.
    const TIncomingContext nord{"Nord-Leitstelle", "nord", 0, "_"};
    TStrings ruf;
    // A crew member no integer, a missing member, a unit of another place: refused before anything is
    // written.
    struct TCase {
        std::string Json, Fehler;
    } refused[] = {
        {R"([{"RUFNAME":"R1","BESATZUNG_1":"x","BESATZUNG_2":0,"BESATZUNG_3":0,"BESATZUNG_PA":0,"BESATZUNG_GES":1}])",
         "'x' ist kein gültiger Integerwert (BESATZUNG_1)"},
        {R"([{"RUFNAME":"R1","BESATZUNG_1":1,"BESATZUNG_2":0,"BESATZUNG_3":0,"BESATZUNG_GES":1}])",
         "Feld BESATZUNG_PA fehlt"},
        {R"([{"RUFNAME":"R1","BESATZUNG_1":1,"BESATZUNG_2":0,"BESATZUNG_3":0,"BESATZUNG_PA":0,"BESATZUNG_GES":1},
            {"RUFNAME":"R2","BESATZUNG_1":1,"BESATZUNG_2":0,"BESATZUNG_3":0,"BESATZUNG_PA":0,"BESATZUNG_GES":1}])",
         "Keine Berechtigung: Das Einsatzmittel R2 gehört nicht zu nord"},
    };
    for (const TCase& c : refused) {
        EXPECT_EQ(test::ErrorOf([&] {
                      IncomingEinsatzmittelRecords(*Conn, c.Json, TIncomingUnitKind::Besatzung, ruf, nord);
                  }),
                  c.Fehler);
        // In the third case R1's record is fine and comes before the refused R2. Its crew must
        // still be the initial 2, which shows that the whole list is checked before the first
        // write.
        EXPECT_EQ(Value("SELECT BESATZUNG_1 FROM einsatzmittel WHERE RUFNAME='R1'"), "2");
    }
    // Own place (by collation), no place, released incident: written, crew copied to the active assignment;
    // members the kind does not carry are dropped.
    test::ExecScript("INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" +
                     std::to_string(e) + ", 'nord')");
    // Emptied so that the comparison below sees only the names added by the accepted call.
    ruf.clear();
    ASSERT_EQ(test::ErrorOf([&] {
                  IncomingEinsatzmittelRecords(
                      *Conn,
                      R"([{"RUFNAME":"R1","BESATZUNG_1":1,"BESATZUNG_2":2,"BESATZUNG_3":3,"BESATZUNG_PA":4,
                           "BESATZUNG_GES":7,"PERSONAL":"NULL","STATUS":1,"AUFTRAG":null},
                          {"RUFNAME":"R3","BESATZUNG_1":1,"BESATZUNG_2":0,"BESATZUNG_3":0,"BESATZUNG_PA":0,"BESATZUNG_GES":1}])",
                      TIncomingUnitKind::Besatzung, ruf, nord);
              }),
              "");
    EXPECT_EQ(ruf, (TStrings{"R1", "R3"}));
    // Gives 7/3/1: the new total crew, the status still at 3 although the record carried 1, and
    // PERSONAL as a real NULL rather than the text "NULL".
    EXPECT_EQ(
        Value("SELECT CONCAT(BESATZUNG_GES, '/', STATUS, '/', PERSONAL IS NULL) FROM einsatzmittel WHERE "
              "RUFNAME='R1'"),
        "7/3/1");
    // The five crew values 1, 2, 3, 4 and 7 are joined without a separator, hence "12347".
    EXPECT_EQ(Value("SELECT CONCAT(BESATZUNG_1, BESATZUNG_2, BESATZUNG_3, BESATZUNG_PA, BESATZUNG_GES) FROM "
                    "em_einsaetze WHERE RUFNAME='R1'"),
              "12347");
    // Sector: of the unit's incident set; of another incident skipped; not found NULL.
    ruf.clear();
    IncomingEinsatzmittelRecords(*Conn, R"([{"RUFNAME":"R1","ABSCHNITT_UNIQUE_ID":"s1","AUFTRAG":"Wasser"}])",
                                 TIncomingUnitKind::Abschnitt, ruf, nord);
    // The record names the sector by its UNIQUE_ID, while the unit stores the numeric id that the
    // insert returned.
    EXPECT_EQ(Value("SELECT CONCAT(ABSCHNITT, '/', AUFTRAG) FROM einsatzmittel WHERE RUFNAME='R1'"),
              std::to_string(s) + "/Wasser");
    IncomingEinsatzmittelRecords(*Conn, R"([{"RUFNAME":"R1","ABSCHNITT_UNIQUE_ID":"s2"}])",
                                 TIncomingUnitKind::Abschnitt, ruf, nord);
    // Sector s2 belongs to incident e2 and R1 is on e1, so the earlier value has to survive.
    EXPECT_EQ(Value("SELECT ABSCHNITT FROM einsatzmittel WHERE RUFNAME='R1'"), std::to_string(s));
    IncomingEinsatzmittelRecords(*Conn, R"([{"RUFNAME":"R1","ABSCHNITT_UNIQUE_ID":"gibtsnicht"}])",
                                 TIncomingUnitKind::Abschnitt, ruf, nord);
    EXPECT_EQ(Value("SELECT ABSCHNITT FROM einsatzmittel WHERE RUFNAME='R1'"), "<NULL>");
}

TEST_F(ApiEM, Withdrawal) {
    const int64_t e = Einsatz("e1");
    const std::string E = std::to_string(e);
    Einheit("R1", e);
    Einheit("R2", e);
    test::ExecScript("UPDATE em_einsaetze SET STATUS1=NOW() WHERE RUFNAME='R2';"
                     "INSERT INTO aufgaben (EINSATZNUMMER, RUFNAME) VALUES (" +
                     E + ", 'R1'), (999, 'R1')");
    TStrings ruf;
    // The third record has no RUFNAME and is passed over without an error, so ruf names two units.
    // The place "*" lets the call touch units of any place.
    IncomingEinsatzmittelEntzug(*Conn, R"([{"RUFNAME":"R1"},{"RUFNAME":"R2"},{"X":1}])", ruf, "*");
    EXPECT_EQ(ruf, (TStrings{"R1", "R2"}));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM einsatzmittel WHERE EINSATZ IS NULL AND EINSATZNUMMER IS NULL"),
              "2");
    // "R20" is R2 followed by AKTIV 0. R2 had a STATUS1 time, so its assignment is kept as
    // inactive; R1 had no step time and its row is gone.
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT(RUFNAME, AKTIV)) FROM em_einsaetze"), "R20");
    // Only R1's task on the incident it left is deleted; the task for incident 999 stays.
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(EINSATZNUMMER) FROM aufgaben"), "999");
}

// Dispatch with the server's own engine: the unit's standard task becomes a task of the incident.
TEST_F(ApiEM, DispatchRunsTheStandardTasks) {
    const int64_t e = Einsatz("es");
    const std::string E = std::to_string(e);
    Einheit("R1", 0, "2");
    // The empty IN_STATUS applies here to a unit in status 2; the task's NAME is what later
    // appears as TEXT in aufgaben.
    test::ExecScript(
        "INSERT INTO standard_aufgaben (RUFNAME, IN_STATUS, NAME) VALUES ('R1', '', 'Wasserversorgung')");
    // SetUp removed the engine, so the server's own one has to be installed again for this direct
    // call.
    SetDispoAufgaben(&EinsatzmittelAufgaben());
    TStrings t;
    ASSERT_EQ(test::ErrorOf([&] {
                  // The false after the context leaves out the RUECKM telegrams; the Dispatch test
                  // passes true and expects them.
                  IncomingDispoEM(*Conn, R"([{"RUFNAME":"R1","EINSATZ_UNIQUE_ID":"es"}])", t,
                                  {"Leitstelle", "*", 0, "_"}, false, "Funk", 2, "");
              }),
              "");
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT(EINSATZNUMMER, ':', RUFNAME, ':', TEXT)) FROM aufgaben"),
              E + ":R1:Wasserversorgung");
    // Looks for this one telegram only; its position and the others are not checked here.
    EXPECT_NE(std::find(t.begin(), t.end(), "EINSATZ|AUFGABEN|" + E), t.end());
}

// A failing standard task hides no dispatch: the telegrams of what was written, then the task's error.
TEST_F(ApiEM, FailingStandardTaskHidesNoDispatch) {
    const int64_t a = Einsatz("fa");
    const std::string A = std::to_string(a);
    Einheit("F1", 0, "3");
    Einheit("F2", 0, "3");
    test::ExecScript("INSERT INTO standard_aufgaben (RUFNAME, IN_STATUS) VALUES ('F1', ''), ('F2', '')");
    TTestAufgaben aufgaben(
        [&](TDBConnection&, TQuery&, const std::string& enr, const std::string& ruf, TStrings& t, bool&) {
            // Added before the throw, so F1's telegram must still reach the caller even though its
            // task fails.
            t.push_back("EINSATZ|AAO|" + enr + "|" + ruf);
            if (ruf == "F1") throw std::runtime_error("Protokoll \"fehlt\" konnte nicht gefunden werden.");
        });
    TStrings t;
    EXPECT_EQ(
        test::ErrorOf([&] {
            // The error comes out only after the whole list is done: F2 is dispatched as well, and
            // t, passed by reference, is filled although the call throws.
            IncomingDispoEM(
                *Conn,
                R"([{"RUFNAME":"F1","EINSATZ_UNIQUE_ID":"fa"},{"RUFNAME":"F2","EINSATZ_UNIQUE_ID":"fa"}])", t,
                {"Leitstelle-Nord-Ost-Kreis", "*", 0, "_"}, false, "Funk", 2, "");
        }),
        "Fehler beim Hinzufügen der EM-Aufgaben: Protokoll \"fehlt\" konnte nicht gefunden werden.");
    // Each unit gives the same four telegrams: the engine's own, the task telegram, then the
    // updates of the unit and of the incident. F1's group is complete despite its error.
    EXPECT_EQ(t,
              (TStrings{"EINSATZ|AAO|" + A + "|F1", "EINSATZ|AUFGABEN|" + A, "UPDATE|EMITTEL|F1|DISPO|API",
                        "EINSATZ|UPDATE|" + A + "|API", "EINSATZ|AAO|" + A + "|F2", "EINSATZ|AUFGABEN|" + A,
                        "UPDATE|EMITTEL|F2|DISPO|API", "EINSATZ|UPDATE|" + A + "|API"}));
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(RUFNAME ORDER BY RUFNAME) FROM einsatzmittel WHERE EINSATZ=" + A),
              "F1,F2");
}

// Dispatch with a fake standard-task runner.
TEST_F(ApiEM, Dispatch) {
    const int64_t a = Einsatz("ea");
    const int64_t b = Einsatz("eb");
    const std::string A = std::to_string(a), B = std::to_string(b);
    Einsatz("ez", "Geschlossen");
    Einheit("R1", a, "3"); // leaves A, the last one on it
    Einheit("R6", 0, "6"); // not ready
    Einheit("RB", b, "4"); // already assigned
    Einheit("R7", 0, "7"); // in the middle of the order: dispatched here
    // R1 now has no EINSATZ but still its EINSATZNUMMER and the active assignment, the state that
    // status 1 leaves behind. Dispatch must still treat it as a unit of A.
    test::ExecScript(
        "UPDATE einsatzmittel SET EINSATZ=NULL WHERE RUFNAME='R1';"
        "INSERT INTO standard_aufgaben (RUFNAME, IN_STATUS) VALUES ('R1', '34'), ('R1', ''), ('R7', '34')");
    std::vector<std::string> ran;
    TTestAufgaben aufgaben([&](TDBConnection&, TQuery& rows, const std::string& enr, const std::string& ruf,
                               TStrings& t, bool& alarm) {
        int n = 0;
        // Reads the query to its end without a first Next, so it relies on being handed the cursor
        // on the first row.
        for (; !rows.Eof(); rows.Next()) ++n;
        ran.push_back(ruf + ":" + enr + ":" + std::to_string(n));
        // The same telegram is added twice; the expected list holds it once, so dispatch has to
        // drop the duplicate.
        t.push_back("EINSATZ|AAO|" + enr);
        t.push_back("EINSATZ|AAO|" + enr);
        // Setting the flag is what produces ALARM|AUSLOESEN after the task telegrams.
        alarm = true;
    });
    TStrings t;
    ASSERT_EQ(test::ErrorOf([&] {
                  // Seven records, three dispatches. R1 moves to B, the unknown NEU is created,
                  // and R7 goes to B. Passed over without an error are R6 for its status, RB as it
                  // is already on B, R7 to the closed incident ez, and R7 without any incident.
                  IncomingDispoEM(
                      *Conn,
                      R"([{"RUFNAME":"R1","EINSATZ_UNIQUE_ID":"eb"},{"RUFNAME":"R6","EINSATZ_UNIQUE_ID":"eb"},
                                      {"RUFNAME":"RB","EINSATZ_UNIQUE_ID":"eb"},{"RUFNAME":"R7","EINSATZ_UNIQUE_ID":"ez"},
                                      {"RUFNAME":"NEU","EINSATZ_UNIQUE_ID":"eb"},{"RUFNAME":"R7","EINSATZ_UNIQUE_ID":"eb"},
                                      {"RUFNAME":"R7"}])",
                      t, {"Leitstelle-Nord-Ost-Kreis", "*", 0, "_"}, true, "Funk", 2, "");
              }),
              "");
    // R1 stands at 3, so both its rows, '34' and the empty one, match and the count is 2. R7
    // stands at 7, which '34' doesn't contain, and NEU has no rows, so the engine is not asked for
    // them.
    EXPECT_EQ(ran, (TStrings{"R1:" + B + ":2"}));
    // The update of A comes first because R1 leaves it before joining B. After that each
    // dispatched unit has its own block ending with RUECKM, in the order of the records.
    EXPECT_EQ(t, (TStrings{"EINSATZ|UPDATE|" + A + "|API", "EINSATZ|AAO|" + B, "EINSATZ|AUFGABEN|" + B,
                           "ALARM|AUSLOESEN", "UPDATE|EMITTEL|R1|DISPO|API", "EINSATZ|UPDATE|" + B + "|API",
                           "EINSATZ|RUECKM|" + B + "|API", "UPDATE|EMITTEL|NEU|DISPO|API",
                           "EINSATZ|UPDATE|" + B + "|API", "EINSATZ|RUECKM|" + B + "|API",
                           "UPDATE|EMITTEL|R7|DISPO|API", "EINSATZ|UPDATE|" + B + "|API",
                           "EINSATZ|RUECKM|" + B + "|API"}));
    // A lost its last active unit and is closed. The user name of 25 characters is stored cut to
    // its first 20.
    EXPECT_EQ(Value("SELECT CONCAT(STATUS, '/', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER=" + A),
              "Beendet/Leitstelle-Nord-Ost-");
    // A unit that was not in the table before is created by the dispatch and marked as foreign.
    EXPECT_EQ(Value("SELECT FREMDFAHRZEUG FROM einsatzmittel WHERE RUFNAME='NEU'"), "1");
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(RUFNAME ORDER BY RUFNAME) FROM einsatzmittel WHERE EINSATZ=" + B),
              "NEU,R1,R7,RB");
    // R1 arrived in status 3, so its ZEITSTEMPEL is carried over as STATUS1 of the new assignment,
    // together with the crew of 5.
    EXPECT_EQ(Value("SELECT CONCAT(STATUS1, '/', BESATZUNG_GES) FROM em_einsaetze WHERE RUFNAME='R1' AND "
                    "EINSATZNUMMER=" +
                    B),
              "2026-01-01 10:00:00/5");
    // R7 was dispatched in status 7, for which neither of the first two step times is filled in.
    EXPECT_EQ(Value("SELECT STATUS1 IS NULL AND STATUS2 IS NULL FROM em_einsaetze WHERE RUFNAME='R7'"), "1");
    EXPECT_EQ(Value("SELECT AKTIV FROM em_einsaetze WHERE RUFNAME='R1' AND EINSATZNUMMER=" + A), "0");
    EXPECT_EQ(Value("SELECT EINTRAG FROM syslog_einsaetze WHERE EINTRAG LIKE '%R1%'"), "EM <R1> zugeteilt");
    EXPECT_EQ(Value("SELECT MELDUNG FROM rueckmeldungen WHERE MELDUNG LIKE '%NEU%'"),
              "Einsatzmittel NEU wurde dem Einsatz zugeteilt");
    // One such history row for each unit really dispatched: R1, NEU and R7.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM history WHERE KANAL='#'"), 3);

    // A place other than "*": a unit of another place refuses the whole list before anything is written.
    test::ExecScript("UPDATE einsatzmittel SET STANDORT='Süd' WHERE RUFNAME='R6'");
    t.clear();
    EXPECT_EQ(
        test::ErrorOf([&] {
            // X1 is unknown and comes first, so it would be created just as NEU was if the records
            // were handled one by one before the check. The count of 0 below shows that this
            // doesn't happen.
            IncomingDispoEM(
                *Conn,
                R"([{"RUFNAME":"X1","EINSATZ_UNIQUE_ID":"ea"},{"RUFNAME":"R6","EINSATZ_UNIQUE_ID":"ea"}])", t,
                {"Nord", "Nord", 0, "_"}, false, "", 2, "");
        }),
        "Keine Berechtigung: Das Einsatzmittel R6 gehört nicht zu Nord");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM einsatzmittel WHERE RUFNAME='X1'"), "0");
}

TEST_F(ApiEM, LayerLifecycleAndLimit) {
    std::vector<int64_t> ids;
    IncomingLagekarte(*Conn, R"(<punkt x="1"/>)", "Nord", "API_MASTER", ids);
    ASSERT_EQ(ids.size(), 1u);
    const std::string L = std::to_string(ids[0]);
    // Layer name and ADD_USER carry the place in lower case, which is why "Nord", "NORD" and
    // "nord" end up on one layer.
    EXPECT_EQ(
        Value(
            "SELECT CONCAT(LAYERNAME, '|', LAGEKARTE, '|', ENABLED+0, '|', ADD_USER, '|', SYNC_SOURCE) FROM "
            "map_userlayer"),
        "Lagekarte_nord (VYXsync)|2|1|nord|API_MASTER");
    // The stored text is the fragment that was sent, wrapped in a vyxmap element.
    EXPECT_EQ(Value("SELECT DATEN FROM map_lagekarte"), R"(<vyxmap><punkt x="1"/></vyxmap>)");
    // NORD shares the layer; a hidden layer is shown again; the content is replaced.
    test::ExecScript("UPDATE map_userlayer SET ENABLED=0");
    ids.clear();
    // Empty content is valid and differs from "<>": the layer stays, with an empty vyxmap element.
    IncomingLagekarte(*Conn, "", "NORD", "API_MASTER", ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{std::stoll(L)}));
    EXPECT_EQ(Value("SELECT ENABLED+0 FROM map_userlayer"), "1");
    // GROUP_CONCAT would also show a second row, so this proves that the old content was replaced
    // and not added to.
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(DATEN) FROM map_lagekarte"), "<vyxmap></vyxmap>");
    // No XML, a DTD, over the limit: refused, the old content stays.
    const std::string big = "<a>" + std::string(kLagekarteMaxZeichen, 'x') + "</a>";
    // The last entry is the limit plus 7 characters for its tags, so it is well-formed and fails
    // on length alone.
    for (const std::string& bad : {std::string("<offen>"), std::string("text"),
                                   std::string("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"), big}) {
        ids.clear();
        EXPECT_NE(test::ErrorOf([&] { IncomingLagekarte(*Conn, bad, "nord", "API_MASTER", ids); }), "")
            << bad.substr(0, 30);
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(Value("SELECT GROUP_CONCAT(DATEN) FROM map_lagekarte"), "<vyxmap></vyxmap>");
    }
    // "<>" removes the layer; again, nothing.
    ids.clear();
    IncomingLagekarte(*Conn, "<>", "nord", "API_MASTER", ids);
    // The removed layer is still reported to the caller; only the repeated call, which finds
    // nothing, returns no id.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM map_userlayer"), 0);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM map_lagekarte"), 0);
    ids.clear();
    IncomingLagekarte(*Conn, "<>", "nord", "API_MASTER", ids);
    EXPECT_TRUE(ids.empty());
}

TEST_F(ApiEM, KeyedRecords) {
    Einsatz("e1");
    IncomingEreignis(*Conn, R"([{"UNIQUE_ID":"ev1","BEZEICHNUNG":"Fest"}])", {"Nord", "*", 0, "_"});
    IncomingEreignis(*Conn, R"([{"UNIQUE_ID":"ev1","BEZEICHNUNG":null}])", {"Nord", "*", 0, "_"});
    // "1/1" means one row with BEZEICHNUNG now NULL: the second record with the same UNIQUE_ID
    // updated the first, and an explicit null overwrote "Fest".
    EXPECT_EQ(Value("SELECT CONCAT(COUNT(*), '/', MAX(BEZEICHNUNG IS NULL)) FROM ereignisse"), "1/1");
    EXPECT_EQ(test::ErrorOf([&] { IncomingEreignis(*Conn, R"([{"BEZEICHNUNG":"x"}])", {}); }),
              "UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden");
    std::vector<int64_t> ids;
    IncomingUHSPatient(*Conn,
                       R"([{"UNIQUE_ID":"p1","EINSATZ_UNIQUE_ID":"e1","UHS_NAME":"A"},
                           {"UNIQUE_ID":"p2","EINSATZ_UNIQUE_ID":"keiner","UHS_NAME":"B"}])",
                       ids, {"Nord", "*", 0, "_"});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_GT(ids[0], 0);
    // The incident "keiner" doesn't exist, so no patient is written. A 0 takes its place in ids,
    // which keeps the result in step with the records sent.
    EXPECT_EQ(ids[1], 0);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM patienten"), 1);
}

TEST_F(ApiEM, RoutesOverHttp) {
    const int64_t b = Einsatz("eb");
    const std::string B = std::to_string(b);
    Einheit("R1", 0, "3", "Nord");
    Einheit("R2", 0, "3", "Süd");
    test::ExecScript("INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + B +
                     ", 'Nord')");
    // Created before the first request, so that no telegram of the dispatch is missed.
    test::TTelegramRecorder recorder;
    test::THttpClient http(Base());
    const std::vector<std::string> jwt = {"JWT: " + Token("Nord")};
    auto res =
        http.Post("/api/dispoem", R"([{"RUFNAME":"R1","EINSATZ_UNIQUE_ID":"eb"}])", "application/json", jwt);
    EXPECT_EQ(res.Status, 200) << res.Body;
    // RUECKM is the last telegram of a dispatch; waiting for it makes the full comparison below
    // independent of timing.
    ASSERT_TRUE(recorder.WaitFor("EINSATZ|RUECKM|" + B + "|API_MASTER"));
    // Telegrams caused over HTTP end in API_MASTER, those of the direct calls above in API.
    EXPECT_EQ(recorder.Telegrams(),
              (TStrings{"UPDATE|EMITTEL|R1|DISPO|API_MASTER", "EINSATZ|UPDATE|" + B + "|API_MASTER",
                        "EINSATZ|RUECKM|" + B + "|API_MASTER"}));
    // A unit of another place: 403, nothing written.
    res = http.Post(
        "/api/postembesatzung",
        R"([{"RUFNAME":"R2","BESATZUNG_1":1,"BESATZUNG_2":0,"BESATZUNG_3":0,"BESATZUNG_PA":0,"BESATZUNG_GES":1}])",
        "application/json", jwt);
    EXPECT_EQ(res.Status, 403);
    EXPECT_EQ(res.Body, "Keine Berechtigung: Das Einsatzmittel R2 gehört nicht zu Nord");
    // The 5 is the crew from Einheit; the refused record would have made it 1.
    EXPECT_EQ(Value("SELECT BESATZUNG_GES FROM einsatzmittel WHERE RUFNAME='R2'"), "5");
    res = http.Post("/api/postlagekarte", "<offen>", "application/json", jwt);
    // Content that is not well-formed is answered with 500, unlike the 403 of the place rule.
    EXPECT_EQ(res.Status, 500);
    res = http.Post("/api/postlagekarte", "<p/>", "application/json", jwt);
    EXPECT_EQ(res.Status, 200) << res.Body;
    ASSERT_TRUE(recorder.WaitFor("UPDATE|LAGEKARTE|API_MASTER"));
    res = http.Post("/api/postcmdextnachrichten", "[]", "application/json", jwt);
    EXPECT_EQ(res.Status, 501);
    EXPECT_EQ(res.Body, R"({"message": "postCMDExtNachrichten not implemented yet"})");
}

TEST_F(ApiEM, StatusAndPositionOverWebSocket) {
    const int64_t e = Einsatz("e1");
    Einheit("R1", e, "2", "Nord");
    Einheit("R2", 0, "2", "Süd");
    test::TTelegramRecorder recorder;
    test::TWSClient::TOptions o;
    o.Headers["Authorization"] = "Bearer " + Token("Nord");
    test::TWSClient nord(Server->Port(), o);
    test::TWSClient::TOptions o2;
    // The place "*" gives this client a view on all units, and its own subject sets it apart from
    // the sender.
    o2.Headers["Authorization"] = "Bearer " + Token("*", "Zentrale");
    test::TWSClient zentrale(Server->Port(), o2);
    std::string text;
    // Both clients get a message right after connecting. It has to be read off first, or the later
    // Receive calls would return it instead of the replies.
    ASSERT_TRUE(nord.Receive(text));
    ASSERT_TRUE(zentrale.Receive(text));
    // Refused for another place's unit: only the sender hears of it.
    nord.Send(R"({"Typ":"EM","Art":"STATUS","Rufname":"R2","Status":"3"})");
    ASSERT_TRUE(nord.Receive(text));
    EXPECT_EQ(nlohmann::json::parse(text).value("Typ", ""), "FEHLER") << text;
    nord.Send(R"({"Typ":"EM","Art":"STATUS","Rufname":"R1","Status":"78"})");
    ASSERT_TRUE(nord.Receive(text));
    // Over the WebSocket an invalid status is reported to the sender, whereas the direct call in
    // StatusSkipsAndRepeats returns just an empty list.
    EXPECT_EQ(nlohmann::json::parse(text).value("Typ", ""), "FEHLER") << text;
    nord.Send(R"({"Typ":"EM","Art":"STATUS","Rufname":"R1","Status":"3"})");
    ASSERT_TRUE(recorder.WaitFor("EM|R1|3|API_MASTER"));
    // The recorder has run since before the two refused messages, so the exact list also shows
    // that they sent no telegram.
    EXPECT_EQ(recorder.Telegrams(), (TStrings{"UPDATE|EMITTEL|R1|BES|API_MASTER", "EM|R1|3|API_MASTER"}));
    ASSERT_TRUE(zentrale.Receive(text));
    // The first message for this client after the greeting is R1's status. Messages arrive in
    // order, so the two errors before it were not sent here.
    EXPECT_EQ(text, R"({"Typ":"EM","Art":"STATUS","Rufname":"R1","Status":"3"})");
    EXPECT_EQ(Value("SELECT STATUS FROM einsatzmittel WHERE RUFNAME='R2'"), "2");
    nord.Send(R"({"Typ":"EM","Art":"POS","Rufname":"R1","KoordX":8,"KoordY":50})");
    // The server handles the message on its own time; the telegram is the sign that the position
    // can be read from the table.
    ASSERT_TRUE(recorder.WaitFor("UPDATE|EMGEOPOS|R1|API_MASTER"));
    EXPECT_EQ(Value("SELECT KOORDY FROM einsatzmittel WHERE RUFNAME='R1'"), "50");
}

} // namespace
