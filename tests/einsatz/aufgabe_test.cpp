// The standard measures engine through its own interface on a pooled connection of the running server:
// every task kind with STANDARD_AUFGABEN fixtures, the filter, AUTOADD and ISSI rules, and DispoEM.
#include <gtest/gtest.h>

#include <thread>

#include "common/db.h"
#include "core/sqlcore.h"
#include "einsatz/vyxaufgabe.h"
#include "support/einsatzenv.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"

using namespace vyx;
using test::Scalar;

namespace {
using TTexte = std::vector<std::string>;

// The shell must never be asked to open anything.
class TFailingShell : public TShellPort {
public:
    // ADD_FAILURE records a non-fatal failure together with the path, so a test that opens
    // something still runs on and reports its remaining expectations.
    void Open(const std::string& path) override { ADD_FAILURE() << "Shell geöffnet: " << path; }
};

// Each test gets its own fixture object with one pooled connection, which the engines borrow by
// reference. The engines are locals of the test bodies, so they are gone before TearDown gives the
// connection up.
class StandardAufgaben : public ::testing::Test {
protected:
    // Builds one starting state for all tests. Incident 6 is the usual target, 8 and 9 have
    // statuses that refuse units, and the four units stand in statuses 3, 6, 7 and 1, so a test
    // picks its dispatch rule by picking the unit.
    void SetUp() override {
        test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Reset();
        test::TruncateTables({"em_einsaetze", "history", "optionen", "massnahmen", "aufgaben",
                              "standard_aufgaben", "erinnerungen", "lf_nachrichten", "lf_lagen",
                              "vyxc_einsaetze", "tetra_endgeraete", "protokolle", "protokoll_tags"});
        // INSERT IGNORE leaves an existing row 8 or 9 as it is, so a test that changes their
        // STATUS has to put it back. HLF 1 gets its non-primary terminal first, so a lookup that
        // takes the first row instead of PRIMAER = 1 yields 7654321 and fails the ISSI
        // expectations.
        test::ExecScript(
            "DELETE FROM einsatz_freigabe WHERE EINSATZNUMMER <> 5;\n"
            "UPDATE einsaetze SET STATUS = 'Alarmiert' WHERE EINSATZNUMMER = 5;\n"
            "UPDATE einsaetze SET STATUS = 'Erfasst', MELDUNG = 'Brand' WHERE EINSATZNUMMER = 6;\n"
            "INSERT IGNORE INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (8, 'Termin'), (9, 'Unwetter');\n"
            "INSERT INTO einsatzmittel (RUFNAME, STATUS, ZEITSTEMPEL, BESATZUNG_0, BESATZUNG_GES, PERSONAL) "
            "VALUES ('HLF 1', 3, '2026-01-02 03:04:05', 1, 9, 'Max'), ('RTW 1', 6, NOW(), 0, 2, NULL), "
            "('ELW 1', 7, '2026-01-02 03:04:05', 0, 3, NULL), ('DLK 1', 1, '2026-01-02 03:04:05', 0, 3, "
            "NULL);\n"
            "INSERT INTO tetra_endgeraete (ISSI, RUFNAME, PRIMAER) VALUES ('7654321', 'HLF 1', 0), "
            "('1234567', 'HLF 1', 1)");
        FConn = GetDBConnection();
    }
    // Assigning an empty handle lets go of the connection here instead of in the fixture's
    // destructor.
    void TearDown() override { FConn = TDBConnectionHandle(); }

    // One standard task of the unit; returns its ID.
    static int Aufgabe(const std::string& name, const std::string& anst, const std::string& daten,
                       const std::string& autoadd, const std::string& rufname = "HLF 1",
                       const std::string& inStatus = "NULL", const std::string& filter = "NULL") {
        // Only name and rufname are quoted here. The other arguments go into the statement as raw
        // SQL, so callers pass 'NULL' as a bare word or bring their own quotes, as in "'1'", and
        // must double any quote inside a filter.
        test::ExecScript("INSERT INTO standard_aufgaben (NAME, ANSTEUERUNG_ID, DATEN, AUTOADD, RUFNAME, "
                         "IN_STATUS, SQL_FILTER) VALUES ('" +
                         name + "', " + anst + ", " + daten + ", " + autoadd + ", '" + rufname + "', " +
                         inStatus + ", " + filter + ")");
        // The highest ID is the new row only as long as nothing else inserts into the table at the
        // same time, which holds because the tests add their tasks from one thread.
        return std::stoi(Scalar("SELECT MAX(ID) FROM standard_aufgaben"));
    }
    // DoAufgabe for one row of STANDARD_AUFGABEN.
    bool Do(TVYXAufgabe& engine, int id, const std::string& enr, const std::string& rufname) {
        // DoAufgabe reads the task from the current row of an open query, so the query must be
        // opened first and stay alive during the call.
        TQuery q(*FConn, "SELECT * FROM STANDARD_AUFGABEN WHERE ID = :id");
        q.ParamByName("id").SetInteger(id);
        q.Open();
        // The engine reports through this reference whether an alarm is to be triggered. Starting
        // at false makes a flag it never touches count as no alarm.
        bool alarm = false;
        engine.DoAufgabe(q, enr, rufname, alarm);
        return alarm;
    }
    // Flattens the table into one string, rows separated by ';' in order of insertion. CONCAT_WS
    // skips NULL arguments, so nullable columns become '-' to keep the fields in place; the outer
    // COALESCE turns the NULL that GROUP_CONCAT gives for an empty table into ''. The server's
    // group_concat_max_len cuts longer results.
    static std::string Aufgaben() {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', TEXT, COALESCE(RUFNAME, '-'), ALARM, "
            "COALESCE(ANST_ID, '-'), COALESCE(WERT, '-'), COALESCE(FREE, '-'), COALESCE(CLOSE_USER, "
            "'-'), COALESCE(RESULT, '-'), ADD_USER) ORDER BY ID SEPARATOR ';'), '') FROM aufgaben");
    }
    // The last field is the outcome of recomputing the checksum from the stored columns, 1 on a
    // match. That checks the time-dependent hash without a time in the expected text; a NULL
    // checksum would drop the field and fail the comparison as well.
    static std::string Massnahmen() {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', EINSATZNUMMER, ADD_USER, EINTRAG, "
            "CHECKSUM = SHA2(CONCAT(ADD_TIME, ADD_USER, 'VYX', EINTRAG), 256)) ORDER BY ID SEPARATOR "
            "';'), '') FROM massnahmen");
    }
    // Tests that use threads fetch further connections of their own instead of sharing this one.
    TDBConnectionHandle FConn;
    TFailingShell FShell;
};
} // namespace

TEST_F(StandardAufgaben, EveryKindWritesItsRowsAndCollectsItsTelegrams) {
    // The four situations cover both flags: 31 and 34 are active and standing, 32 is not standing,
    // 33 is not active. The two old messages make 3 the next number in 31, while 34 starts at 1.
    // <%KOPF%> resolves in two steps, first to <%MELDUNG%> and then to "Brand". The display option
    // starts at 99 to show that it gets overwritten.
    test::ExecScript(
        "INSERT INTO lf_lagen (ID, NAME, AKTIV, DAUERLAGE) VALUES (31, 'Dauer', 1, 1), (32, 'Offen', 1, 0), "
        "(33, 'Alt', 0, 1), (34, 'Dauer 2', 1, 1);\n"
        "INSERT INTO lf_nachrichten (LAGE, NUMMER, BETREFF) VALUES (31, 1, 'alt'), (31, 2, 'alt');\n"
        "INSERT INTO protokolle (NAME, PROTOKOLL) VALUES ('Lage', 'Einsatz <%EINSATZNUMMER%>: <%KOPF%>');\n"
        "INSERT INTO protokoll_tags (TAG, `TABLE`, FELDER) VALUES ('<%KOPF%>', 'EINSATZ', '<%MELDUNG%>');\n"
        "INSERT INTO optionen (NAME, WERT) VALUES ('EINSATZANZEIGE3', '99')");
    Aufgabe("Erinnerung", "-14", "'15'", "'1'");
    Aufgabe("Lagemeldung", "-13", "'Lage'", "'1'");
    Aufgabe("Freigabe", "-12", "'Stab Nord'", "'1'");
    // Differs from the role above only in case. The task still gets its row and its measure line,
    // but adds no second release and no second release telegram.
    Aufgabe("Freigabe doppelt", "-12", "'stab nord'", "'1'");
    Aufgabe("Patient", "-9", "NULL", "'1'");
    Aufgabe("Bearbeitung", "-8", "'Kreis'", "'1'");
    Aufgabe("Weitergabe", "-7", "'Kreis'", "'1'");
    // Four backslashes in the C++ source are two in the SQL text and one in the stored value.
    Aufgabe("Datei", "-6", "'C:\\\\Daten\\\\<%EINSATZNUMMER%>.txt'", "'1'");
    Aufgabe("Anzeige", "-2", "'3'", "'1'");
    Aufgabe("Nur Zeile", "-3", "'x'", "'1'");
    // A positive ANSTEUERUNG_ID is an alarm task. With two placeholders in the value, the expected
    // row "1234567,ISSI" shows that just the first is replaced.
    Aufgabe("Alarm", "5", "'ISSI,ISSI'", "'1'");
    // This task and the next must leave no trace: status 3 is not among the digits of IN_STATUS,
    // and RTW 1 is not the unit the run is for.
    Aufgabe("Nicht in Status 3", "-9", "NULL", "'1'", "HLF 1", "'1247'");
    Aufgabe("Anderes EM", "-9", "NULL", "'1'", "RTW 1");

    TVYXAufgabe engine(*FConn, "", &FShell);
    test::TTelegramRecorder recorder;
    // The status is handed in as an argument and matched against IN_STATUS. An empty return value
    // means success; errors come back as text.
    EXPECT_EQ(engine.RunEMAufgaben("HLF 1", "6", "3"), "");
    EXPECT_EQ(recorder.Count(), 0u) << "die Maschine sendet nichts selbst";

    // The tasks with negative kinds are closed at once by "Dispo" with result 1, while the alarm
    // row stays open without user or result. The file task keeps <%EINSATZNUMMER%> in its stored
    // value, because the path is expanded only when the task is carried out.
    EXPECT_EQ(Aufgaben(), "Erinnerung,HLF 1,1,-14,15,1,Dispo,1,EM-Dispo;"
                          "Lagemeldung,HLF 1,1,-13,Lage,1,Dispo,1,EM-Dispo;"
                          "Freigabe,HLF 1,1,-12,Stab Nord,1,Dispo,1,EM-Dispo;"
                          "Freigabe doppelt,HLF 1,1,-12,stab nord,1,Dispo,1,EM-Dispo;"
                          "Patient,HLF 1,1,-9,-,1,Dispo,1,EM-Dispo;"
                          "Bearbeitung,HLF 1,1,-8,Kreis,1,Dispo,1,EM-Dispo;"
                          "Weitergabe,HLF 1,1,-7,Kreis,1,Dispo,1,EM-Dispo;"
                          "Datei,HLF 1,1,-6,C:\\Daten\\<%EINSATZNUMMER%>.txt,1,Dispo,1,EM-Dispo;"
                          "Anzeige,HLF 1,1,-2,3,1,Dispo,1,EM-Dispo;"
                          "Nur Zeile,HLF 1,1,-3,x,1,Dispo,1,EM-Dispo;"
                          "Alarm,HLF 1,1,5,1234567,ISSI,1,-,-,EM-Dispo");
    // The ten closed tasks each give one "Ausgeführt" line, kinds -8 and -7 one more about the
    // transfer, which makes twelve. The alarm task writes none, since it is not yet carried out.
    EXPECT_EQ(Massnahmen(), "6,AAO-Thread,Ausgeführt: Erinnerung,1;6,AAO-Thread,Ausgeführt: Lagemeldung,1;"
                            "6,AAO-Thread,Ausgeführt: Freigabe,1;6,AAO-Thread,Ausgeführt: Freigabe doppelt,1;"
                            "6,AAO-Thread,Ausgeführt: Patient,1;6,AAO-Thread,Ausgeführt: Bearbeitung,1;"
                            "6,AAO-Thread,Einsatz zur Bearbeitung per VYXconnect an Kreis gesendet.,1;"
                            "6,AAO-Thread,Ausgeführt: Weitergabe,1;"
                            "6,AAO-Thread,Einsatz per VYXconnect an Kreis gesendet.,1;"
                            "6,AAO-Thread,Ausgeführt: Datei,1;6,AAO-Thread,Ausgeführt: Anzeige,1;"
                            "6,AAO-Thread,Ausgeführt: Nur Zeile,1");
    // -14: due in 15 minutes.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', ADD_USER, BETREFF, EINSATZNUMMER, TIMESTAMPDIFF(MINUTE, "
                     "ADD_TIMESTAMP, FAELLIGKEIT)) FROM erinnerungen"),
              "AAO-Thread|Erinnerung|6|15");
    // -13: the protocol as a numbered message to each open standing situation.
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', LAGE, NUMMER, BETREFF, INHALT, ADD_USER, ADD_FUNKTION) "
               "ORDER BY ID SEPARATOR ';') FROM lf_nachrichten WHERE BETREFF <> 'alt'"),
        "31|3|Einsatz #6|Einsatz 6: Brand|Einsatzserver|Einsatzserver;"
        "34|1|Einsatz #6|Einsatz 6: Brand|Einsatzserver|Einsatzserver");
    // -12: one release (the role compares as the database does), made by the engine's user.
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', BENUTZERROLLE, ADD_USER_EXTERNAL)) FROM einsatz_freigabe "
               "WHERE EINSATZNUMMER = 6"),
        "Stab Nord|AAO-Thread");
    // The release telegram carries the ID of the new row, so it is read back here instead of being
    // written into the expected list.
    const std::string freigabe = Scalar("SELECT ID FROM einsatz_freigabe WHERE EINSATZNUMMER = 6");
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(NAME) FROM patienten WHERE EINSATZNUMMER = 6"), "k.A.");
    // Both tasks name the same target and differ in TYP: kind -8 ran first and stored 3, kind -7
    // stored 2.
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', TARGET_USER, TYP) ORDER BY ID) FROM vyxc_einsaetze"),
              "Kreis|3,Kreis|2");
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', NAME, WERT, VISIBLE)) FROM optionen WHERE NAME LIKE "
                     "'EINSATZANZEIGE%'"),
              "EINSATZANZEIGE3|6|0");
    // -6: the expanded path is logged, nothing is opened.
    EXPECT_NE(test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode)
                  .Server()
                  .LogText()
                  .find("Standardaufgabe: Datei wird auf dem Server nicht geöffnet: C:\\Daten\\6.txt"),
              std::string::npos);
    // The order is part of the expectation: telegrams of the single tasks first, then the task
    // list update and the alarm trigger. Equal telegrams are kept once, so the two transfer lines
    // yield a single EINSATZ|MASSN|6.
    EXPECT_EQ(engine.Telegramme(),
              (TTexte{"UPDATE|LF|NEWMSG|31", "UPDATE|LF|NEWMSG|34", "EINSATZ|FREIGABE|6|" + freigabe,
                      "EINSATZ|PAT|6", "EINSATZ|MASSN|6", "EINSATZ|VYXC|6", "EINSATZ|VYXCNEW|6",
                      "UPDATE|ANZEIGE", "EINSATZ|AUFGABEN|6", "ALARM|AUSLOESEN"}));
}

TEST_F(StandardAufgaben, ManualAndAutomaticTasks) {
    struct TFall {
        std::string Autoadd, Rufname, Anst;
        std::string Zeile; // the AUFGABEN row: ALARM, FREE, CLOSE_USER
        bool Alarm;
    };
    // With a unit, AUTOADD 1 runs automatically and 2 does not; without a unit it is the reverse,
    // and 3 and 4 run too. An automatic row has FREE = 1. The alarm flag is true where such a row
    // has the positive kind 7, while the automatic kind -3 is closed by "Dispo" instead.
    const TFall faelle[] = {
        {"'1'", "HLF 1", "7", "1,1,-", true},     {"'2'", "HLF 1", "7", "1,-,-", false},
        {"'2'", "", "7", "1,1,-", true},          {"'3'", "", "-3", "1,1,Dispo", false},
        {"'4'", "", "-3", "1,1,Dispo", false},    {"'1'", "", "7", "1,-,-", false},
        {"NULL", "HLF 1", "-10", "0,-,-", false}, {"'5'", "HLF 1", "-5", "0,-,-", false},
        {"NULL", "HLF 1", "7", "1,-,-", false},
    };
    for (const auto& f : faelle) {
        // The queries below have no WHERE clause, so exactly one row may exist per case.
        test::TruncateTables({"aufgaben", "standard_aufgaben", "massnahmen"});
        int id = Aufgabe("T", f.Anst, "'ISSI'", f.Autoadd, f.Rufname);
        TVYXAufgabe engine(*FConn);
        EXPECT_EQ(Do(engine, id, "6", f.Rufname), f.Alarm) << f.Autoadd << "/" << f.Rufname << "/" << f.Anst;
        EXPECT_EQ(Scalar("SELECT CONCAT_WS(',', ALARM, COALESCE(FREE, '-'), COALESCE(CLOSE_USER, '-')) FROM "
                         "aufgaben"),
                  f.Zeile)
            << f.Autoadd << "/" << f.Rufname << "/" << f.Anst;
        // A manual task keeps its value as written; an automatic one has the ISSI replaced.
        const bool automatisch = f.Zeile.find(",1,") != std::string::npos;
        // ",1," is found only when the middle field FREE is 1: "1,1,-" contains it, "1,-,-" does
        // not, as its leading 1 has no comma before it. An automatic task without a unit has no
        // terminal to look up, so the placeholder becomes an empty string.
        EXPECT_EQ(Scalar("SELECT WERT FROM aufgaben"),
                  automatisch ? (f.Rufname.empty() ? "" : "1234567") : "ISSI");
    }
    // Without a primary terminal the first ISSI goes.
    test::TruncateTables({"aufgaben", "standard_aufgaben"});
    // ELW 1 has no terminal in the fixtures, so the first placeholder is replaced by nothing and
    // ",ISSI" remains.
    int id = Aufgabe("T", "7", "'ISSI,ISSI'", "'1'", "ELW 1");
    TVYXAufgabe engine(*FConn);
    EXPECT_TRUE(Do(engine, id, "6", "ELW 1"));
    EXPECT_EQ(Scalar("SELECT WERT FROM aufgaben"), ",ISSI");
    // DoAufgabe hands the alarm to its caller through the flag alone; the telegram ALARM|AUSLOESEN
    // appears in the list after a full RunEMAufgaben.
    EXPECT_TRUE(engine.Telegramme().empty());
}

TEST_F(StandardAufgaben, FilterRunsOnlyAsOneReadingSelect) {
    struct TFall {
        std::string Filter;
        bool Laeuft;
        bool Log3;
    };
    // A filter holds a task back only if it runs and finds no row. One that fails, is empty or is
    // rejected as no single SELECT lets the task through, and just the rejection is logged. A
    // trailing semicolon is accepted, and "into" or ";" inside a string literal does not count:
    // the last filter runs, finds no such MELDUNG and blocks the task.
    const TFall faelle[] = {
        {"'SELECT 1 FROM einsaetze WHERE EINSATZNUMMER = :EINSATZNUMMER AND STATUS = ''Erfasst'''", true,
         false},
        {"'SELECT 1 FROM einsaetze WHERE EINSATZNUMMER = :EINSATZNUMMER AND STATUS = ''Beendet'';'", false,
         false},
        {"'SELECT FROM WHERE'", true, false},
        {"'SELECT 1 FROM einsaetze'", true, false}, // no parameter: the error lets it pass
        {"''", true, false},
        {"'DELETE FROM einsaetze WHERE EINSATZNUMMER = :EINSATZNUMMER'", true, true},
        {"'SELECT 1; DELETE FROM einsaetze'", true, true},
        {"'SELECT * FROM einsaetze WHERE EINSATZNUMMER = :EINSATZNUMMER INTO OUTFILE ''/tmp/x'''", true,
         true},
        {"'  select 1 from einsaetze where einsatznummer = :EINSATZNUMMER and meldung = ''into; x'''", false,
         false},
    };
    for (const auto& f : faelle) {
        test::TruncateTables({"aufgaben", "standard_aufgaben"});
        // The log keeps growing over the cases, so its earlier length is used to look only at what
        // this case adds.
        const std::string vorher =
            test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Server().LogText();
        // AUTOADD 2 with a unit makes a manual task, which still writes its row, so the row count
        // alone tells whether the filter let it pass.
        int id = Aufgabe("F", "7", "NULL", "'2'", "HLF 1", "NULL", f.Filter);
        TVYXAufgabe engine(*FConn);
        Do(engine, id, "6", "HLF 1");
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben"), f.Laeuft ? "1" : "0") << f.Filter;
        const std::string log = test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode)
                                    .Server()
                                    .LogText()
                                    .substr(vorher.size());
        EXPECT_EQ(log.find("ist keine einzelne SELECT-Abfrage und wird nicht ausgeführt") !=
                      std::string::npos,
                  f.Log3)
            << f.Filter << "\n"
            << log;
    }
    // The two filters containing a DELETE were let through as tasks, so this row shows that their
    // SQL was not executed.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsaetze WHERE EINSATZNUMMER = 6"), "1");
    // The transaction the filter runs in refuses writes.
    {
        TTransaction t(*FConn, TTransaction::TMode::ReadOnly);
        EXPECT_THROW(FConn->ExecSQL("UPDATE einsaetze SET MELDUNG = 'x' WHERE EINSATZNUMMER = 6"), TDBError);
    }
    EXPECT_EQ(Scalar("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = 6"), "Brand");
    // A filter inside the creator's transaction runs on a connection of its own and leaves it open.
    test::TruncateTables({"aufgaben", "standard_aufgaben"});
    int id = Aufgabe("F", "7", "NULL", "'2'", "HLF 1", "NULL",
                     "'SELECT 1 FROM einsaetze WHERE EINSATZNUMMER = :EINSATZNUMMER'");
    {
        // In MySQL, starting a transaction on a connection that already has one commits the first
        // implicitly. A filter run on this same connection would therefore end the caller's
        // transaction.
        TTransaction t(*FConn);
        TVYXAufgabe engine(*FConn);
        Do(engine, id, "6", "HLF 1");
        EXPECT_TRUE(FConn->InTransaction());
        t.Commit();
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben"), "1");
}

TEST_F(StandardAufgaben, DispoEMRules) {
    struct TFall {
        std::string Rufname, Einsatz, Ergebnis;
    };
    // The first five cases use HLF 1, which is fit for dispatch, so the incident decides the
    // answer. The last three use the open incident 6, so the unit does.
    const TFall faelle[] = {
        {"HLF 1", "7", "Der Einsatz ist bereits abgeschlossen."},
        {"HLF 1", "9", "Einem geparkten Unwettereinsatz kann kein EM zugewiesen werden."},
        {"HLF 1", "8", "Einem nicht eröffneten Termineinsatz kann kein EM zugewiesen werden."},
        {"HLF 1", "77", "Einsatz \"77\" konnte nicht gefunden werden."},
        {"HLF 1", "x", "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"XYZ", "6", "Fahrzeug nicht im System gefunden!"},
        {"RTW 1", "6", "Das Einsatzmittel <RTW 1> ist nicht einsatzklar!"},
        {"ELW 1", "6", "Das Einsatzmittel <ELW 1> kann in diesem Status nicht zugeteilt werden!"},
    };
    for (const auto& f : faelle) {
        TVYXAufgabe engine(*FConn);
        EXPECT_EQ(engine.DispoEM(f.Rufname, f.Einsatz), f.Ergebnis);
        EXPECT_TRUE(engine.Telegramme().empty());
    }
    // A refused dispatch must leave neither an assignment nor a history line behind.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM em_einsaetze"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM history"), "0");

    // Status 3 copies the unit's time stamp into STATUS1; the origin goes onto the telegrams.
    TVYXAufgabe engine(*FConn, "API");
    EXPECT_EQ(engine.DispoEM("HLF 1", "6"), "");
    // The time stamp comes from the fixture, not from the clock, so it can be compared literally.
    // The crew figures 1, 9 and Max are copied from the unit into the assignment.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', EINSATZNUMMER, AKTIV, STATUS1, COALESCE(STATUS2, '-'), "
               "COALESCE(STATUS1_MANUELL, '-'), BESATZUNG_0, BESATZUNG_GES, PERSONAL) FROM em_einsaetze"),
        "6|1|2026-01-02 03:04:05|-|-|1|9|Max");
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', EINSATZ, EINSATZNUMMER, COALESCE(ABSCHNITT, '-')) FROM einsatzmittel "
               "WHERE RUFNAME = 'HLF 1'"),
        "6|6|-");
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', RUFNAME, MELDUNG, MELDUNG_KURZ, KANAL) FROM history"),
              "HLF 1|6 +|6|#");
    EXPECT_EQ(engine.Telegramme(), (TTexte{"UPDATE|EMITTEL|HLF 1|DISPO|API", "EINSATZ|UPDATE|6|API"}));
    // HLF 1 is still in status 3 and now belongs to incident 6, so it cannot be pulled away. In
    // status 1 the same move is allowed, as the next test shows.
    EXPECT_EQ(engine.DispoEM("HLF 1", "5"),
              "Das Einsatzmittel <HLF 1> ist bereits einem anderen Einsatz zugeteilt!");

    // Status 7 is dispatched when every status is allowed; status 1 sets no time.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('dispallstat', '1')");
    // The same unit was refused above for its status 7; the option dispallstat lifts that check.
    EXPECT_EQ(TVYXAufgabe(*FConn).DispoEM("ELW 1", "5"), "");
    EXPECT_EQ(TVYXAufgabe(*FConn).DispoEM("DLK 1", "5"), "");
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', RUFNAME, COALESCE(STATUS1, '-'), COALESCE(STATUS2, '-')) "
               "ORDER BY ID) FROM em_einsaetze WHERE EINSATZNUMMER = 5"),
        "ELW 1|-|-,DLK 1|-|-");
}

TEST_F(StandardAufgaben, DispoEMMovesTheUnitAndEndsTheOldIncident) {
    // HLF 1 left incident 5 (released by status 1): moving it to 6 ends 5.
    test::ExecScript("UPDATE einsatzmittel SET STATUS = 1, EINSATZNUMMER = 5 WHERE RUFNAME = 'HLF 1';\n"
                     "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, AKTIV) VALUES ('HLF 1', 5, 1)");
    TVYXAufgabe engine(*FConn);
    EXPECT_EQ(engine.DispoEM("HLF 1", "6"), "");
    // The old assignment stays as a row with AKTIV = 0 and a new one is added, so the history of
    // the unit is kept.
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', EINSATZNUMMER, AKTIV) ORDER BY ID) FROM em_einsaetze"),
        "5|0,6|1");
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 5"), "Beendet");
    // The ended incident is announced before the unit and its new incident.
    EXPECT_EQ(engine.Telegramme(),
              (TTexte{"EINSATZ|UPDATE|5", "UPDATE|EMITTEL|HLF 1|DISPO", "EINSATZ|UPDATE|6"}));
    // From an incident already ended nothing more is done to it; an appointment is never ended.
    for (const char* status : {"Beendet", "Termin"}) {
        // Status 1 is still set from above, so the unit may move. Rewriting its incident to 8
        // before each pass stages the departure anew, since the previous dispatch has changed it.
        test::ExecScript(
            std::string("UPDATE einsaetze SET STATUS = '") + status +
            "' WHERE EINSATZNUMMER = 8;\n"
            "UPDATE einsatzmittel SET EINSATZ = NULL, EINSATZNUMMER = 8 WHERE RUFNAME = 'HLF 1'");
        TVYXAufgabe e(*FConn);
        // Incident 5 was set to "Beendet" above and still accepts the unit on the first pass, so
        // this status is not the one DispoEM refuses as already closed.
        EXPECT_EQ(e.DispoEM("HLF 1", "5"), "");
        EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 8"), status);
        // No telegram for incident 8, because nothing about it was changed.
        EXPECT_EQ(e.Telegramme(), (TTexte{"UPDATE|EMITTEL|HLF 1|DISPO", "EINSATZ|UPDATE|5"}));
    }
    // SetUp does not overwrite an existing incident 8, and the rule tests rely on its being an
    // appointment.
    test::ExecScript("UPDATE einsaetze SET STATUS = 'Termin' WHERE EINSATZNUMMER = 8");
}

TEST_F(StandardAufgaben, ChainedDispatchAndErrors) {
    // HLF 1 brings ELW 1 (refused in status 7: only the measure line) and DLK 1 with its own task.
    Aufgabe("ELW nachalarmieren", "-15", "'ELW 1'", "'1'");
    Aufgabe("DLK nachalarmieren", "-15", "'DLK 1'", "'1'");
    Aufgabe("Erinnerung DLK", "-14", "'5'", "'1'", "DLK 1");
    // Closes a loop: HLF 1 brings DLK 1, which asks for HLF 1 again. HLF 1 is already on the
    // incident, so its tasks must not start a second time.
    Aufgabe("Zurück zum HLF", "-15", "'HLF 1'", "'1'", "DLK 1");
    TVYXAufgabe engine(*FConn, "", &FShell);
    EXPECT_EQ(engine.DispoEM("HLF 1", "6"), "");
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(RUFNAME ORDER BY RUFNAME) FROM einsatzmittel WHERE EINSATZ = 6"),
              "DLK 1,HLF 1");
    // The chain runs depth first: the tasks of DLK 1 directly follow the line that brought it.
    // Each task appears once, which shows that the loop ended.
    EXPECT_EQ(Massnahmen(), "6,AAO-Thread,Ausgeführt: ELW nachalarmieren,1;"
                            "6,AAO-Thread,Ausgeführt: DLK nachalarmieren,1;"
                            "6,AAO-Thread,Ausgeführt: Erinnerung DLK,1;"
                            "6,AAO-Thread,Ausgeführt: Zurück zum HLF,1");
    EXPECT_EQ(Scalar("SELECT BETREFF FROM erinnerungen"), "Erinnerung DLK");
    // The nested dispatch reports before the outer one. EINSATZ|UPDATE|6 is then already in the
    // list, so HLF 1 adds just its own unit telegram at the end.
    EXPECT_EQ(engine.Telegramme(), (TTexte{"EINSATZ|AUFGABEN|6", "UPDATE|EMITTEL|DLK 1|DISPO",
                                           "EINSATZ|UPDATE|6", "UPDATE|EMITTEL|HLF 1|DISPO"}));

    // A protocol that does not exist: the error text of the task run; the rows before it stay.
    test::TruncateTables({"standard_aufgaben", "massnahmen", "aufgaben"});
    // With an open standing situation present, the missing protocol is the one reason why no
    // message is written.
    test::ExecScript("INSERT INTO lf_lagen (ID, NAME, AKTIV, DAUERLAGE) VALUES (31, 'Dauer', 1, 1)");
    Aufgabe("Patient", "-9", "NULL", "'1'", "RTW 1");
    Aufgabe("Lagemeldung", "-13", "'Fehlt'", "'1'", "RTW 1");
    // In its fixture status 6 the unit would be refused before any task ran.
    test::ExecScript("UPDATE einsatzmittel SET STATUS = 3 WHERE RUFNAME = 'RTW 1'");
    TVYXAufgabe e(*FConn);
    // The text reports a failed task, not a refused dispatch: the unit is assigned all the same,
    // as its telegrams below show.
    EXPECT_EQ(e.DispoEM("RTW 1", "6"),
              "Fehler beim Hinzufügen der EM-Aufgaben: Report \"Fehlt\" konnte nicht gefunden werden.");
    // The failing task is counted too, since its row is written before it is carried out.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben"), "2");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_nachrichten"), "0");
    EXPECT_EQ(e.Telegramme(), (TTexte{"EINSATZ|PAT|6", "UPDATE|EMITTEL|RTW 1|DISPO", "EINSATZ|UPDATE|6"}));
    // Execute itself raises it to the caller.
    EXPECT_THROW(e.Execute("6", "Fehlt", "x", -13), std::runtime_error);
    // The value must be a number of minutes. The expected type matters: std::invalid_argument, as
    // thrown by std::stoi, is a logic_error and would not satisfy this check.
    EXPECT_THROW(e.Execute("6", "zehn", "x", -14), std::runtime_error);
}

TEST_F(StandardAufgaben, TwoDispatchesAtOnceGiveOneAssignment) {
    // In status 1 a unit may be moved on to another incident, so both dispatches could succeed.
    // Status 2 makes the later one fail on the existing assignment.
    test::ExecScript("UPDATE einsatzmittel SET STATUS = 2 WHERE RUFNAME = 'DLK 1'");
    std::string a, b;
    std::thread t([&] {
        auto conn = GetDBConnection();
        a = TVYXAufgabe(*conn).DispoEM("DLK 1", "5");
    });
    {
        auto conn = GetDBConnection();
        b = TVYXAufgabe(*conn).DispoEM("DLK 1", "6");
    }
    // The other thread writes a, so it may be read only after the join.
    t.join();
    // Which dispatch wins is left open; exactly one of the two must return the empty success text.
    EXPECT_EQ((a.empty() ? 1 : 0) + (b.empty() ? 1 : 0), 1) << a << " / " << b;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM em_einsaetze WHERE RUFNAME = 'DLK 1'"), "1");
}

TEST_F(StandardAufgaben, ProtocolMessagesAtOnceGetDistinctNumbers) {
    test::ExecScript("INSERT INTO lf_lagen (ID, NAME, AKTIV, DAUERLAGE) VALUES (31, 'Dauer', 1, 1);\n"
                     "INSERT INTO protokolle (NAME, PROTOKOLL) VALUES ('Kurz', 'Einsatz <%EINSATZNUMMER%>')");
    std::vector<std::thread> threads;
    // Four threads with five messages each give 20. Every thread takes its own connection, so the
    // numbering has to hold across connections and not just within one.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            auto conn = GetDBConnection();
            for (int n = 0; n < 5; ++n) TVYXAufgabe(*conn).Execute("6", "Kurz", "Lage", -13);
        });
    for (auto& t : threads) t.join();
    // 20 rows, 20 distinct numbers, lowest 1 and highest 20 together prove that no number is
    // doubled or skipped.
    EXPECT_EQ(
        Scalar("SELECT CONCAT(COUNT(*), '|', COUNT(DISTINCT NUMMER), '|', MIN(NUMMER), '|', MAX(NUMMER)) "
               "FROM lf_nachrichten WHERE LAGE = 31"),
        "20|20|1|20");
}
