/*
 * Starts the service against a real test database and compares what the start leaves behind: log
 * lines, option rows, system messages and triggers. The usual path is to seed tables with
 * ExecScript, write an ini, call Start() and then read the log text or query the tables. The tests
 * share tables such as optionen, benutzer and lf_funktionen, so a test clears or seeds the rows it
 * depends on before the server starts. Inner blocks limit the life of a server, so that one is
 * gone before the next starts with another ini or other rows. The last tests also call the trigger
 * and session code directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "auth/aktivitaet.h"
#include "auth/sessions.h"
#include "common/textutil.h"
#include "core/dbchecks.h"
#include "core/optionen.h"
#include "core/sqlcore.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using namespace std::chrono_literals;

namespace {} // namespace

TEST(DatabaseChecks, UnreachableDatabaseFailsTheStart) {
    TDatabaseOptions db = test::TestDatabase();
    // Nothing is expected to listen on port 1, so the connection is refused while the other
    // options stay those of the working test database.
    db.Port = 1;
    test::TTestServer server(test::DefaultIniFor(db));
    EXPECT_FALSE(server.Start());
    std::string log = server.LogText();
    // The first text stops at the colon because the rest is the driver's own message, which may
    // differ between systems. The second is the closing line that gives the reason for the failed
    // start.
    EXPECT_NE(log.find("FEHLER    | Fehler bei Datenbankverbindung: "), std::string::npos);
    EXPECT_NE(
        log.find("FEHLER    | VYXweb konnte nicht gestartet werden! (Prüfung der Verbindung zur Datenbank "
                 "fehlgeschlagen, VYXweb konnte nicht gestartet werden)"),
        std::string::npos);
}

TEST(DatabaseChecks, DatabaseWithoutTablesGoesOn) {
    test::TTestServer server(test::DefaultIniFor(test::ScratchDatabase("leer")));
    // The database check goes on; a later step that reads a table (the status colours of the
    // template preprocessing read optionen) may still end the start.
    server.Start();
    std::string log = server.LogText();
    EXPECT_NE(log.find("FEHLER    | Beim Prüfen der Datenbankversion ist ein Fehler aufgetreten."),
              std::string::npos);
    // The result of Start() is left open on purpose, so this missing text is what tells a passed
    // connection check from a failed one. The log is printed when the expectation breaks, to show
    // which step ended the start.
    EXPECT_EQ(log.find("Prüfung der Verbindung zur Datenbank fehlgeschlagen"), std::string::npos) << log;
}

TEST(DatabaseChecks, VersionCheck) {
    // Each case names the stored version and which of the two log lines it must cause. 2025.12.31
    // is too old, 2026.01.01 is just new enough, and a fourth part as in 2026.01.01.3 does no
    // harm. An empty text and "neu" cannot be read as a version: they give the error line, do not
    // count as outdated and still let the service start.
    struct {
        const char* version;
        bool outdated;
        bool error;
    } cases[] = {{"2025.12.31", true, false},
                 {"2026.01.01", false, false},
                 {"2026.01.01.3", false, false},
                 {"", false, true},
                 {"neu", false, true}};
    for (auto& c : cases) {
        // Emptying systemmeldungen in each round makes the count further down belong to this start
        // alone.
        test::ExecScript("UPDATE optionen SET WERT='" + std::string(c.version) +
                         "' WHERE NAME='DBVERSION';"
                         "DELETE FROM systemmeldungen;");
        // The recorder has to exist before the server, because the telegram is sent during
        // Start().
        test::TTelegramRecorder telegrams;
        test::TTestServer server;
        ASSERT_TRUE(server.Start()) << c.version;
        std::string log = server.LogText();
        // Both sides are bool, so the check works in both directions: for 2026.01.01 it proves
        // that the warning is absent, not merely that nothing was looked for.
        EXPECT_EQ(log.find("Die Datenbankversion ist gegenüber diesem vyx:web veraltet") != std::string::npos,
                  c.outdated)
            << c.version;
        EXPECT_EQ(log.find("Beim Prüfen der Datenbankversion ist ein Fehler aufgetreten.") !=
                      std::string::npos,
                  c.error)
            << c.version;
        // The error cases expect 0 here as well: an unreadable version is only logged and leaves
        // no system message of this kind.
        EXPECT_EQ(
            test::CountRows("SELECT COUNT(*) AS N FROM systemmeldungen WHERE ADD_USER='VYXweb' AND LEVEL=1"),
            c.outdated ? 1 : 0);
        if (c.outdated) {
            auto sent = telegrams.Telegrams();
            ASSERT_EQ(sent.size(), 1u); // no link: delivered locally
            // rfind with start position 0 can match only at the beginning, so 0 means "starts
            // with". What follows the second bar is left open.
            EXPECT_EQ(sent[0].rfind("UPDATE|SYSMESSAGE|", 0), 0u);
        }
    }
    // Puts back the version that the table above treats as current, since later tests start
    // servers on the same row.
    test::ExecScript("UPDATE optionen SET WERT='2026.01.01' WHERE NAME='DBVERSION'");
}

TEST(DatabaseChecks, RegionalFormatWarning) {
    test::ExecScript("DELETE FROM systemmeldungen");
    // The address from the ini must come back as the end of the warning, so the test also covers
    // the reading of this setting.
    test::TTestServer server(
        test::DefaultIni("[VYXweb]\nHilfeLaendereinstellungen=https://hilfe.example/region"));
    // The callback changes the service before its checks run. The afternoon time with "PM" stands
    // for a system not set to the German scheme, which would write 14:05:09.
    ASSERT_TRUE(server.Start(
        [](Tvyxwebservice& s) { s.SystemLongTime = [](TDateTime) { return std::string("2:05:09 PM"); }; }));
    EXPECT_NE(server.LogText().find(
                  "ACHTUNG: Das Regionsformat Ihres Windowssystems steht für den Systembenutzer noch "
                  "nicht auf dem deutschen Länderschema. Bitte stellen Sie dies entsprechend um. "
                  "Siehe dazu: https://hilfe.example/region"),
              std::string::npos);
    // The table was emptied at the top, so exactly 1 shows that the warning is stored, and stored
    // once per start.
    EXPECT_EQ(
        test::CountRows(
            "SELECT COUNT(*) AS N FROM systemmeldungen WHERE MELDUNG LIKE 'ACHTUNG: Das Regionsformat%'"),
        1);
}

TEST(DatabaseChecks, AFailingRegionalFormatCheckDoesNotFailTheStart) {
    test::TTestServer server;
    ASSERT_TRUE(server.Start([](Tvyxwebservice& s) {
        // The return type must be written out: a lambda whose body only throws is deduced as void
        // and would not fit a function that returns a string.
        s.SystemLongTime = [](TDateTime) -> std::string { throw std::runtime_error("Uhrzeit kaputt"); };
    }));
    std::string log = server.LogText();
    // The text of the exception has to reach the log, while the two checks below show that the
    // start carried on to its end.
    EXPECT_NE(log.find("FEHLER    | Fehler bei der Prüfung des Regionsformats: Uhrzeit kaputt"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VYXweb gestartet."), std::string::npos);
    EXPECT_EQ(log.find("VYXweb konnte nicht gestartet werden"), std::string::npos);
}

TEST(DatabaseChecks, OptionRows) {
    // WEB_API_AKTIV is seeded with the opposite of the expected value and VYXURL is removed, so
    // the start has to overwrite one row and create the other.
    test::ExecScript(
        "DELETE FROM vyxweb_optionen; DELETE FROM optionen WHERE NAME IN ('VYXURL','WEB_API_AKTIV');"
        "INSERT INTO optionen (NAME, WERT) VALUES ('WEB_API_AKTIV', '1');");
    {
        test::TTestServer server(test::DefaultIni("[OIDC]\nAktiv=1\nAllowLocalLogin=0\nButtonText=Über SSO\n"
                                                  "[VYXweb]\nLocalIP=10.1.2.3"));
        ASSERT_TRUE(server.Start());
        // The fallback "x" keeps a missing row apart from a stored "0".
        EXPECT_EQ(GetOption("WEB_API_AKTIV", "x"), "0");
        EXPECT_EQ(GetOption("VYXURL", ""),
                  "http://10.1.2.3:0"); // the configured port (0: chosen at activation)
        auto conn = test::TestConnection();
        TQuery q(*conn, "SELECT NAME, TYP, WERT FROM vyxweb_optionen ORDER BY NAME");
        q.Open();
        // Two rows result from the [OIDC] section. ORDER BY NAME fixes their order, so
        // WEB_OIDC_BUTTONTEXT is read before WEB_OIDC_NURSSO.
        ASSERT_EQ(q.RecordCount(), 2u);
        EXPECT_EQ(q.FieldByName("NAME").AsString(), "WEB_OIDC_BUTTONTEXT");
        EXPECT_EQ(q.FieldByName("WERT").AsString(), "Über SSO");
        q.Next();
        EXPECT_EQ(q.FieldByName("NAME").AsString(), "WEB_OIDC_NURSSO");
        // The value is the inverse of the setting: AllowLocalLogin=0 is stored as
        // WEB_OIDC_NURSSO=1.
        EXPECT_EQ(q.FieldByName("WERT").AsString(), "1");
    }
    {
        // The ini text given here has no [OIDC] section, and the rows written by the previous
        // start are still in the table. This start therefore has to remove them, which the count
        // of 0 below confirms.
        test::TTestServer server(
            test::DefaultIni("[HTTP-Server]\nPort=8443\nSSL-Proxy=1\nDomain=leitstelle.example\n"
                             "[VYXweb]\nLocalIP=10.1.2.3"));
        server.Folder().Write("ssl-proxy.exe", "#!/bin/sh\nexec sleep 30\n");
        ::chmod(server.Folder().File("ssl-proxy.exe").c_str(), 0755);
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(GetOption("VYXURL", ""), "https://leitstelle.example:8443"); // the port browsers reach
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM vyxweb_optionen"), 0);
    }
}

TEST(DatabaseChecks, ReleaseTriggers) {
    // Triggers left by an earlier start would falsify the counts, and old rows would show up in
    // the comparison of releases below.
    test::ExecScript(
        "DROP TRIGGER IF EXISTS EINSAETZE_FREIGABE_INSERT; DROP TRIGGER IF EXISTS EINSAETZE_FREIGABE_UPDATE;"
        "DROP TRIGGER IF EXISTS EINSAETZE_FREIGABE_EM;"
        "DELETE FROM lf_funktionen; DELETE FROM einsaetze; DELETE FROM einsatz_freigabe; "
        "DELETE FROM em_einsaetze; DELETE FROM einsatzmittel; DELETE FROM benutzer;");
    // Counts the release triggers of the current schema only, as the database server may hold
    // other schemas with triggers of the same names.
    auto triggers = [] {
        return test::CountRows(
            "SELECT COUNT(*) AS N FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
            "TRIGGER_NAME LIKE 'EINSAETZE_FREIGABE_%'");
    };
    {
        // no function of level "abteilung" and the API off: nothing happens
        test::TTestServer server;
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(triggers(), 0);
    }
    // an older body of the insert trigger (without LIMIT 1) is renewed
    test::ExecScript(
        "INSERT INTO lf_funktionen (FUNKTION, userlevel) VALUES ('Stab', 'abteilung');"
        "CREATE TRIGGER EINSAETZE_FREIGABE_INSERT AFTER INSERT ON einsaetze FOR EACH ROW BEGIN END;");
    {
        test::TTestServer server;
        ASSERT_TRUE(server.Start());
        // The count cannot tell a renewed body from the empty one created above. That proof comes
        // later: with an empty insert trigger, incident 1 would get no release at all.
        EXPECT_EQ(triggers(), 3);
    }
    // The rows cover the edge cases. The user "api" exists twice, so the lookup of the place field
    // must settle for one row. "web" has a place field but is no API user. Incidents 3 and 4 start
    // with an empty and a NULL place. RTW 2 has no station, and RTW 1 is dispatched twice to the
    // same incident.
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, API_USER, API_ORTSFELD) VALUES ('api', 1, 'B'), "
        "('api', 1, 'C'), ('web', 0, 'X');"
        "INSERT INTO einsaetze (EINSATZNUMMER, ORT, EROEFF_BENUTZER) VALUES (1, 'A', 'api'), "
        "(2, 'A', 'web'), (3, '', 'api'), (4, NULL, 'web');"
        "INSERT INTO einsatzmittel (RUFNAME, STANDORT) VALUES ('RTW 1', 'Wache Nord'), ('RTW 2', '');"
        "INSERT INTO em_einsaetze (EINSATZNUMMER, RUFNAME) VALUES (2, 'RTW 1'), (2, 'RTW 2'), "
        "(2, 'RTW 1');"
        "UPDATE einsaetze SET ORT = 'D' WHERE EINSATZNUMMER = 2;"
        "UPDATE einsaetze SET ORT = 'E' WHERE EINSATZNUMMER = 4;"
        // a move to a place released before: that one becomes the main place
        "UPDATE einsaetze SET ORT = 'Wache Nord' WHERE EINSATZNUMMER = 2;"
        // an API user without a place field releases to no empty role
        "INSERT INTO benutzer (BENUTZERNAME, API_USER, API_ORTSFELD) VALUES ('api2', 1, '');"
        "INSERT INTO einsaetze (EINSATZNUMMER, ORT, EROEFF_BENUTZER) VALUES (5, 'A', 'api2');");
    auto conn = test::TestConnection();
    TQuery q(*conn, "SELECT EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT FROM einsatz_freigabe ORDER BY "
                    "EINSATZNUMMER, BENUTZERROLLE");
    q.Open();
    std::vector<std::string> rows;
    // A NULL flag is written as "-", so it cannot pass for the 0 of a secondary place.
    for (; !q.Eof(); q.Next())
        rows.push_back(q.FieldByName("EINSATZNUMMER").AsString() + "/" +
                       q.FieldByName("BENUTZERROLLE").AsString() + "/" +
                       (q.FieldByName("FREIGABE_HAUPTORT").IsNull()
                            ? "-"
                            : q.FieldByName("FREIGABE_HAUPTORT").AsString()));
    // Incident 1 gets its place A as main place and B from the API user. Incident 2 begins with A,
    // gains Wache Nord through RTW 1, moves to D and then to Wache Nord, so the older places stay
    // with flag 0. Incident 3 has no place and gets no row, not even B. Incident 4 gets its first
    // release when the update sets E.
    EXPECT_EQ(rows, (std::vector<std::string>{"1/A/1", "1/B/0", "2/A/0", "2/D/0", "2/Wache Nord/1", "4/E/1",
                                              "5/A/1"}));
    {
        // switched off: dropped
        test::TTestServer server(test::DefaultIni("[API]\nTriggerEinsaetze=0\nTriggerEM=0"));
        // The function of level "abteilung" is still in the table, so the two ini switches alone
        // cause the removal.
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(triggers(), 0);
    }
}

namespace {
// Inserts one row with this UNIQUE_ID (NULL for none) into the table, every other column without a
// default given a value of its type; returns the stored UNIQUE_ID.
std::string InsertWithUniqueId(const std::string& table, const char* uid) {
    auto conn = test::TestConnection();
    // Picks the columns an INSERT cannot leave out: NOT NULL, without a default and not numbered
    // by the server. Reading them from the schema lets the helper work for any table in the list
    // without knowing its layout.
    TQuery cols(
        *conn,
        "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = :t AND IS_NULLABLE = 'NO' AND COLUMN_DEFAULT IS NULL AND EXTRA NOT LIKE "
        "'%auto_increment%' AND COLUMN_NAME <> 'UNIQUE_ID'");
    cols.ParamByName("t").SetString(table);
    cols.Open();
    // A null pointer becomes the literal NULL, while an empty text is bound as a parameter, so the
    // trigger gets to see both forms of "no id".
    std::string names = "UNIQUE_ID", values = uid ? ":uid" : "NULL";
    for (; !cols.Eof(); cols.Next()) {
        std::string type = LowerCase(cols.FieldByName("DATA_TYPE").AsString());
        // A name is added here and exactly one value in the branches below, which keeps both lists
        // in step.
        names += ", `" + cols.FieldByName("COLUMN_NAME").AsString() + "`";
        // The type name is searched for parts, so "int" also covers tinyint and bigint, and the
        // next branch takes datetime and timestamp. Whatever is left gets an empty text.
        if (type.find("int") != std::string::npos || type == "decimal" || type == "double" || type == "float")
            values += ", 0";
        else if (type.find("date") != std::string::npos || type.find("time") != std::string::npos)
            values += ", NOW()";
        else
            values += ", ''";
    }
    // RETURNING hands back the row as stored, after the BEFORE INSERT trigger has changed it. The
    // statement therefore yields a result set and is run with Open().
    TQuery ins(*conn,
               "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ") RETURNING UNIQUE_ID");
    // The placeholder is in the statement only when an id was given, so it is bound only then.
    if (uid) ins.ParamByName("uid").SetString(uid);
    ins.Open();
    return ins.FieldByName("UNIQUE_ID").AsString();
}

// Checks just the 8-4-4-4-12 shape, not the digits. The length is tested first, which keeps the
// four index accesses in range.
bool LooksLikeUuid(const std::string& s) {
    return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}
} // namespace

// Peers bring their own ids: every table with a UNIQUE_ID trigger keeps a text id and gives a row
// without one a UUID; an older trigger body is renewed by the start.
TEST(DatabaseChecks, UniqueIdTriggersKeepForeignIds) {
    // Pins the number of tables, because a list that lost an entry would otherwise just make the
    // loop below test less.
    ASSERT_EQ(UniqueIdTriggerTables().size(), 15u);
    std::vector<std::pair<std::string, std::string>> made; // table, UNIQUE_ID: removed at the end
    int n = 0;
    for (const std::string& table : UniqueIdTriggerTables()) {
        // The running number gives every table its own id, from ext-42-abc-1 to ext-42-abc-15.
        std::string foreign = "ext-42-abc-" + std::to_string(++n);
        made.push_back({table, InsertWithUniqueId(table, foreign.c_str())});
        EXPECT_EQ(made.back().second, foreign) << table;
        made.push_back({table, InsertWithUniqueId(table, "")});
        EXPECT_TRUE(LooksLikeUuid(made.back().second)) << table;
        made.push_back({table, InsertWithUniqueId(table, nullptr)});
        EXPECT_TRUE(LooksLikeUuid(made.back().second)) << table;
    }
    // Holds a reference to the list, so rows added after this point are deleted too. Locals are
    // destroyed in reverse order: the server goes first, then this clean-up, then the list it
    // reads. It also runs when an ASSERT leaves the test early.
    struct TCleanUp {
        std::vector<std::pair<std::string, std::string>>& Rows;
        ~TCleanUp() {
            for (auto& [table, uid] : Rows)
                test::ExecScript("DELETE FROM " + table + " WHERE UNIQUE_ID = '" + uid + "'");
        }
    } cleanUp{made};
    // the body of before: a UUID typed result that refuses other ids
    test::ExecScript("CREATE OR REPLACE TRIGGER einsaetze_uid_bi BEFORE INSERT ON einsaetze FOR EACH ROW "
                     "SET NEW.UNIQUE_ID = IFNULL(NULLIF(NEW.UNIQUE_ID, ''), UUID())");
    // Shows that the old body is really in force, so the successful insert after Start() can only
    // be due to the renewal.
    EXPECT_THROW(InsertWithUniqueId("einsaetze", "ext-42-alt"), std::exception);
    test::TTestServer server;
    ASSERT_TRUE(server.Start());
    made.push_back({"einsaetze", InsertWithUniqueId("einsaetze", "ext-42-neu")});
    EXPECT_EQ(made.back().second, "ext-42-neu");
    EXPECT_EQ(server.LogText().find("Fehler beim Erneuern der UNIQUE_ID-Trigger"), std::string::npos);
}

TEST(DatabaseChecks, SessionActivity) {
    // The ages of 301 and 200 seconds lie on either side of the time limit: "Alt" must end up
    // inactive with its user cleared, "Frisch" must keep both values.
    test::ExecScript("DELETE FROM lf_funktionen; DELETE FROM benutzer; DELETE FROM einsatzmittel;"
                     "INSERT INTO benutzer (BENUTZERNAME, VYXWEB) VALUES ('Meier', 1), ('Schulz', 1);"
                     "INSERT INTO lf_funktionen (FUNKTION) VALUES ('ELW'), ('A'), ('B'), ('Alt'), ('Frisch');"
                     "UPDATE lf_funktionen SET LAST_USER='x', USERACTIVE=1, "
                     "LAST_ACTIVE=DATE_SUB(NOW(), INTERVAL 301 SECOND) WHERE FUNKTION='Alt';"
                     "UPDATE lf_funktionen SET LAST_USER='y', USERACTIVE=1, "
                     "LAST_ACTIVE=DATE_SUB(NOW(), INTERVAL 200 SECOND) WHERE FUNKTION='Frisch';");
    test::TTestServer server;
    ASSERT_TRUE(server.Start());
    // The session list is shared by the whole process, so entries from elsewhere would be recorded
    // along with the two made here.
    SessionList().Clear();
    CreateLoginSession("1.1.1.1", "Meier", "ELW", "default", "", 0, true, "");
    // Both sessions hold ELW. The expected ELW=True:Schulz shows that the later one ends up in the
    // row.
    auto s = CreateLoginSession("1.1.1.2", "Schulz", "ELW", "default", "", 0, true, "");
    // The additional functions are one text separated by commas. A and B must each get their own
    // entry, with the blank after the comma ignored.
    s->SetValue("zusatzfunktionen", "A, B");
    // Wipes whatever the logins may have written for ELW, so its values below must come from
    // RecordFunktionActivity().
    test::ExecScript("UPDATE lf_funktionen SET LAST_USER=NULL, USERACTIVE=0 WHERE FUNKTION='ELW'");
    RecordFunktionActivity();
    auto conn = test::TestConnection();
    TQuery q(*conn, "SELECT FUNKTION, USERACTIVE, LAST_USER FROM lf_funktionen ORDER BY FUNKTION");
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next())
        rows.push_back(q.FieldByName("FUNKTION").AsString() + "=" + q.FieldByName("USERACTIVE").AsString() +
                       ":" + q.FieldByName("LAST_USER").AsString());
    // an incident whose release exists already, and a dispatch without incident number, are still stored
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (9, 'A'), (9, 'B');"
                     "INSERT INTO einsaetze (EINSATZNUMMER, ORT, EROEFF_BENUTZER) VALUES (9, 'A', 'api');"
                     "INSERT INTO em_einsaetze (EINSATZNUMMER, RUFNAME) VALUES (NULL, 'RTW 1');"
                     "DELETE FROM einsatz_freigabe WHERE EINSATZNUMMER = 9;");
    // The rows for number 9 were in einsatz_freigabe before the incident. A duplicate reported
    // from a trigger would have made the INSERT fail, and the count would be 0.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze WHERE EINSATZNUMMER = 9"), 1);
    EXPECT_EQ(rows, (std::vector<std::string>{"A=True:Schulz", "Alt=False:", "B=True:Schulz",
                                              "ELW=True:Schulz", "Frisch=True:y"}));

    // a tick while the thread runs starts nothing; the next one runs
    server.Service().FSessionTimerRunning = 1;
    // The flag set by hand plays the part of a running thread. That it is still 1 afterwards shows
    // that the skipped tick did not reset it.
    sessiontimerTimer(server.Service());
    EXPECT_EQ(server.Service().FSessionTimerRunning.load(), 1);
    // No real thread stands behind the flag, so nothing else would clear it for the next tick.
    server.Service().FSessionTimerRunning = 0;
    sessiontimerTimer(server.Service());
    // Waits at most 200 times 10 ms, about two seconds, and stops as soon as the thread has
    // cleared the flag.
    for (int i = 0; i < 200 && server.Service().FSessionTimerRunning.load(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.Service().FSessionTimerRunning.load(), 0);
    SessionList().Clear();
}
