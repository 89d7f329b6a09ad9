// Units and vehicles through real HTTP against MariaDB: status rules over option rows, dispatch, edit,
// withdrawal and position.
#include <gtest/gtest.h>

#include <thread>

#include "common/dbrundgaenge.h"
#include "core/sqlcore.h"
#include "einsatz/einsatzmittel.h"
#include "support/einsatzenv.h"
#include "support/login.h"
#include "support/pushzeuge.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"

using namespace vyx;
using test::Scalar;

namespace {
using TTelegramme = std::vector<std::string>;

// Each test gets the same three units: HLF 1 in status 2, RTW 1 in status 6 and ELW 1 in status 4,
// none of them on an incident. The tests then compare whole rows as joined text, so a changed
// start value here shifts expectations in many of them.
class Einsatzmittel : public ::testing::Test {
protected:
    void SetUp() override {
        Env().Reset();
        // These tables are filled by the tests themselves. Options must go too, since a status
        // order or a forbidden change left by one test would alter the rules for the next.
        test::TruncateTables({"em_einsaetze", "history", "optionen", "massnahmen", "aufgaben"});
        // Incidents 5 and 6 are updated, not inserted, so their rows must exist already; INSERT
        // IGNORE lets 8 and 9 stay from an earlier test. The sectors are split on purpose: 201
        // belongs to incident 6 and 202 to incident 5, which gives the edit test a sector of the
        // wrong incident.
        test::ExecScript(
            "UPDATE einsaetze SET STATUS = 'Alarmiert', LASTCHANGE_USER = NULL WHERE EINSATZNUMMER = 5;\n"
            "UPDATE einsaetze SET STATUS = 'Erfasst', LASTCHANGE_USER = NULL WHERE EINSATZNUMMER = 6;\n"
            "INSERT IGNORE INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (8, 'termin'), (9, 'Unwetter');\n"
            "INSERT INTO einsatzmittel (RUFNAME, STATUS, ZEITSTEMPEL, BESATZUNG_0, BESATZUNG_GES, PERSONAL) "
            "VALUES ('HLF 1', 2, '2026-01-02 03:04:05', 1, 9, 'Max'), ('RTW 1', 6, NOW(), 0, 2, NULL), "
            "('ELW 1', 4, '2026-01-02 03:04:05', 0, 3, NULL);\n"
            "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (201, 6, 'Nord'), "
            "(202, 5, 'Fremd')");
        // The recorder is a member and so exists before SetUp() runs; clearing it last makes the
        // first expectation of a test see only telegrams of that test's own steps.
        Telegramme.Clear();
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return Env().Action(action, f);
    }
    static void Option(const std::string& name, const std::string& wert) {
        test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('" + name + "', '" + wert + "')");
    }
    // Posts a status change as the default user. EXPECT keeps the test going after a wrong answer,
    // and the error page's message is printed with it.
    static void Status(const std::string& rufname, const std::string& status, int erwartet = 200) {
        auto r = Post("einsatzmittel/setstatus", {{"rufname", rufname}, {"status", status}});
        EXPECT_EQ(r.Status, erwartet) << test::Fehler(r);
    }
    // ASSERT leaves only this helper, not the calling test, so a failed dispatch is reported and
    // the test goes on with its next line.
    static void Dispo(const std::string& rufname, int enr) {
        auto r = Post("einsatz/dispoeinsatzmittel",
                      {{"rufname", rufname}, {"einsatznummer", std::to_string(enr)}});
        ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    }
    // Joins the given SQL expressions of one unit with '|'. CONCAT_WS leaves out NULL values
    // without a gap, so a column that may be NULL has to be wrapped in COALESCE(..., 'null') by
    // the caller, or the values after it move up.
    static std::string Em(const std::string& cols, const std::string& rufname = "HLF 1") {
        return Scalar("SELECT CONCAT_WS('|', " + cols + ") FROM einsatzmittel WHERE RUFNAME = '" + rufname +
                      "'");
    }
    // Gives one entry per assignment in the order of creation: incident, active flag, whether
    // STATUS1, STATUS2 and STATUS6 are stamped, and the manual mark of STATUS1. "6,1,S1,-,-,1" is
    // an active assignment to incident 6 with the first status stamped by hand. STATUS5 is not
    // part of it. Without rows GROUP_CONCAT gives NULL, which the outer COALESCE turns into "".
    static std::string Zuordnungen(const std::string& rufname = "HLF 1") {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', EINSATZNUMMER, AKTIV, IF(STATUS1 IS NULL, '-', "
            "'S1'), "
            "IF(STATUS2 IS NULL, '-', 'S2'), IF(STATUS6 IS NULL, '-', 'S6'), COALESCE(STATUS1_MANUELL, '-')) "
            "ORDER BY ID SEPARATOR ';'), '') FROM em_einsaetze WHERE RUFNAME = '" +
            rufname + "'");
    }
    // Lists the history in order of creation, as "unit,message,short message,channel". The table
    // is emptied in SetUp(), so "" means that the test has written no entry so far.
    static std::string Historie() {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT_WS(',', RUFNAME, MELDUNG, MELDUNG_KURZ, KANAL) ORDER BY "
            "ID SEPARATOR ';'), '') FROM history");
    }
    test::TTelegramRecorder Telegramme;
};
} // namespace

// Follows one unit through a whole deployment under the default order, where 3 is first, 4 second,
// 1 fifth and 2 sixth. After each step the unit, its assignment, the incident and the telegrams
// are compared, as one status can change all of them.
TEST_F(Einsatzmittel, DispatchAndStatusOrder) {
    Dispo("HLF 1", 6);
    EXPECT_EQ(Em("EINSATZ, EINSATZNUMMER"), "6|6");
    // Status 2 stands at position 6 of the order: the dispatch copies its time stamp into STATUS2 only for
    // positions 1 and 2, so nothing is stamped here.
    EXPECT_EQ(Zuordnungen(), "6,1,-,-,-,-");
    EXPECT_EQ(Historie(), "HLF 1,6 +,6,#");
    EXPECT_EQ(Scalar("SELECT CONCAT(BENUTZER, '|', EINTRAG) FROM syslog_einsaetze"),
              "Meier|EM <HLF 1> zugeteilt");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EMITTEL|HLF 1|DISPO"}));
    Telegramme.Clear();

    Status("HLF 1", "3");
    // Status 3 is first in the order, so STATUS1 gets the stamp. The last 1 is the manual mark, as
    // a user set the status; incoming data leaves 0 there.
    EXPECT_EQ(Zuordnungen(), "6,1,S1,-,-,1");
    // The checksum covers the stamp, the status digit and 'S'. The database recomputes it from the
    // stored STATUS1, so both sides use the same text form of the time.
    EXPECT_EQ(Scalar("SELECT STATUS1_CHECKSUM = SHA2(CONCAT(STATUS1, '3', 'S'), 256) FROM em_einsaetze"),
              "1");
    EXPECT_EQ(Em("STATUS"), "3");
    // The first status moves the incident from 'Erfasst' to 'Alarmiert', and the call sign, not
    // the logged-in user, is entered as the one who changed it.
    EXPECT_EQ(Scalar("SELECT CONCAT(STATUS, '|', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER = 6"),
              "Alarmiert|HLF 1");
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"EINSATZ|UPDATE|6", "EM|HLF 1|3", "UPDATE|EMITTEL|HLF 1"}));
    Telegramme.Clear();

    // 5 is not in the order nor shown: history and telegrams only.
    Status("HLF 1", "5");
    EXPECT_EQ(Em("STATUS"), "3");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EM|HLF 1|5", "UPDATE|EMITTEL|HLF 1"}));

    // 1 (position 5) ends the deployment and keeps the incident number.
    Status("HLF 1", "1");
    // EINSATZ is emptied while EINSATZNUMMER stays 6, so the unit is free for a new dispatch but
    // still tied to its old incident. The crew of 9 is kept until the last status.
    EXPECT_EQ(Em("STATUS, COALESCE(EINSATZ, 'null'), EINSATZNUMMER, BESATZUNG_GES"), "1|null|6|9");
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 6"), "Alarmiert");
    Telegramme.Clear();

    // 2 (last) ends the assignment, clears the crew and ends the incident.
    Status("HLF 1", "2");
    EXPECT_EQ(Em("STATUS, COALESCE(EINSATZ, 'null'), COALESCE(EINSATZNUMMER, 'null'), BESATZUNG_GES"),
              "2|null|null|0");
    // The assignment is inactive now. S6 comes from status 2 at position 6, S1 is still the stamp
    // of status 3, and status 4 was never sent, so STATUS2 stays empty.
    EXPECT_EQ(Zuordnungen(), "6,0,S1,-,S6,1");
    // HLF 1 was the only unit of incident 6, so the end of its assignment ends the incident as
    // well.
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 6"), "Beendet");
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"EINSATZ|UPDATE|6", "EM|HLF 1|2", "UPDATE|EMITTEL|HLF 1"}));
    // Without a text option for the status, the history falls back to "Status" and the digit.
    EXPECT_EQ(Scalar("SELECT MELDUNG FROM history ORDER BY ID DESC LIMIT 1"), "2 - Status 2");
}

// The status change tells the browser push the unit's status and incident as it wrote them: the push
// then sends what the database gives afterwards, for every path of the change; at most five round trips
// to the database each.
TEST_F(Einsatzmittel, PushOfAStatusChangeAsTheDatabaseHasIt) {
    test::TPushZeuge zeuge;
    Dispo("HLF 1", 6);
    // Drops the push of the dispatch, so that only status changes are counted below.
    zeuge.Clear();
    uint64_t rundgaenge = 0;
    int aenderungen = 0, mitAngaben = 0;
    std::vector<std::string> abweichungen, nachrichten;
    // Makes one change and books its round trips, its messages and any deviation from the
    // database. The counter is read right before and after the post, which keeps the queries of
    // the checks and of the setup steps out of the sum.
    auto status = [&](const std::string& rufname, const std::string& s) {
        const uint64_t vorher = DBRoundTrips();
        Status(rufname, s);
        rundgaenge += DBRoundTrips() - vorher;
        ++aenderungen;
        // The entries have to be read before PruefeUndLeere(), which empties the list; otherwise
        // the messages would be missing from the comparison at the end.
        for (const auto& e : zeuge.Eintraege()) {
            mitAngaben += e.MitAngaben;
            nachrichten.push_back(e.Nachricht.Text + " " + e.Nachricht.Channels.front());
        }
        for (const std::string& a : zeuge.PruefeUndLeere()) abweichungen.push_back(a);
    };
    status("HLF 1", "3"); // alarms incident 6
    status("HLF 1", "5"); // not in the order: the unit keeps 3
    status("HLF 1", "4");
    status("HLF 1", "3"); // STATUS1 stamped already: only the unit's row changes
    status("HLF 1", "1"); // position 5 ends the deployment, the assignment stays
    // A second active assignment, already stamped at the last position, stays active after the last status.
    test::ExecScript("INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, STATUS6) VALUES ('HLF 1', 5, NOW())");
    status("HLF 1", "2");
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 6"), "Beendet");
    status("HLF 1", "2"); // without incident number
    status("ELW 1", "3"); // without assignment
    Option("DARGESTELLTESTATUS", "5");
    status("ELW 1", "7"); // not shown: the unit keeps 3
    EXPECT_EQ(Em("STATUS", "ELW 1"), "3");

    EXPECT_EQ(abweichungen, std::vector<std::string>{});
    // One push with the status details is expected per change, also for those that leave the
    // unit's row as it was.
    EXPECT_EQ(mitAngaben, aenderungen);
    EXPECT_EQ(nachrichten,
              (std::vector<std::string>{
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"3"} einsatz/6)",
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"3"} einsatz/6)",
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"4"} einsatz/6)",
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"3"} einsatz/6)",
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"1"} einsatz/6)",
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"2"} einsatz/5)",
                  R"({"type":"einsatzmittel","rufname":"HLF 1","status":"2"} einsatz/5)",
                  R"({"type":"einsatzmittel","rufname":"ELW 1","status":"3","deleted":true} einsatz/*)",
                  R"({"type":"einsatzmittel","rufname":"ELW 1","status":"3","deleted":true} einsatz/*)"}));
    // The limit is checked over the sum: nine changes may take 45 round trips together.
    EXPECT_LE(rundgaenge, 5u * aenderungen);
}

TEST_F(Einsatzmittel, StatusOptions) {
    // Each pair names a forbidden change, from-to. HLF 1 stands at 2, so "2-4" refuses its status
    // 4, while ELW 1 may go from 4 to 3 and back.
    Option("UNTERDRSTATUS", "2-4,6-3");
    Option("STATUS4KLARTEXT", "Am Einsatzort");
    Status("HLF 1", "4", 400);
    // A refused change leaves neither a new status nor a history entry.
    EXPECT_EQ(Em("STATUS"), "2");
    EXPECT_EQ(Historie(), "");
    Status("ELW 1", "3");
    Status("ELW 1", "4");
    EXPECT_EQ(Scalar("SELECT MELDUNG FROM history ORDER BY ID DESC LIMIT 1"), "4 - Am Einsatzort");
    // The value passes two checks with different messages: "x" is no number, while "10" is one but
    // lies outside the accepted values.
    auto r = Post("einsatzmittel/setstatus", {{"rufname", "HLF 1"}, {"status", "x"}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Statuswert nicht korrekt: x");
    r = Post("einsatzmittel/setstatus", {{"rufname", "HLF 1"}, {"status", "10"}});
    EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Ungültiger Statuswert: 10");
    r = Post("einsatzmittel/setstatus", {{"rufname", ""}, {"status", "3"}});
    EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Rufname nicht korrekt");
    r = Post("einsatzmittel/setstatus", {{"rufname", "XYZ"}, {"status", "3"}});
    EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Einsatzmittel nicht gefunden: XYZ");
    r = Post("einsatzmittel/setstatus", {{"rufname", "HLF 1"}, {"status", "4"}});
    EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Statuswechsel nicht erlaubt");
    // A status past position 6 of the order stamps no column.
    test::ExecScript("UPDATE optionen SET WERT = '3478129' WHERE NAME = 'UNTERDRSTATUS'");
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('STATUSREIHENFOLGE', '3478120')");
    Dispo("HLF 1", 5);
    // In the order 3478120 the status 0 is seventh. The dispatch stamped nothing either, since
    // status 2 is sixth, and so the assignment stays active and empty.
    Status("HLF 1", "0");
    EXPECT_EQ(Zuordnungen(), "5,1,-,-,-,-");
}

TEST_F(Einsatzmittel, DispatchRefusals) {
    struct TFall {
        std::string Rufname, Einsatznummer, Fehler;
        int Status;
    };
    // A malformed number is a bad request (400); a valid request that the state of the incident or
    // unit rules out is answered with 403. Incident 7 is closed, 8 and 9 have the kinds that take
    // no units, and RTW 1 is in status 6, which counts as not ready when no option says otherwise.
    const TFall faelle[] = {
        {"HLF 1", "x", "Ungültiger Aufruf: Einsatznummer nicht korrekt", 400},
        {"HLF 1", "7", "Keine Berechtigung: Einsatz bereits geschlossen", 403},
        {"HLF 1", "8", "Keine Berechtigung: Einem Termineinsatz kann kein Einsatzmittel zugeteilt werden",
         403},
        {"HLF 1", "9", "Keine Berechtigung: Einem Unwettereinsatz kann kein Einsatzmittel zugeteilt werden",
         403},
        {"XYZ", "5", "Keine Berechtigung: Einsatzmittel nicht gefunden", 403},
        {"RTW 1", "5", "Keine Berechtigung: Einsatzmittel nicht einsatzklar", 403},
    };
    for (const auto& f : faelle) {
        auto r =
            Post("einsatz/dispoeinsatzmittel", {{"rufname", f.Rufname}, {"einsatznummer", f.Einsatznummer}});
        EXPECT_EQ(r.Status, f.Status) << f.Fehler;
        EXPECT_EQ(test::Fehler(r), f.Fehler);
    }
    // None of the refusals may have left an assignment behind.
    EXPECT_EQ(Zuordnungen(), "");
    Dispo("HLF 1", 5);
    auto r = Post("einsatz/dispoeinsatzmittel", {{"rufname", "HLF 1"}, {"einsatznummer", "6"}});
    // The message ends with the incident that holds the unit, here 5, and not with the one asked
    // for.
    EXPECT_EQ(test::Fehler(r), "Keine Berechtigung: Einsatzmittel bereits einem Einsatz zugeteilt: 5");
    EXPECT_EQ(Zuordnungen(), "5,1,-,-,-,-");
    // The not-ready status compares as text: "06" names no status.
    Option("NICHTEINSATZKLAR", "06");
    Dispo("RTW 1", 5);
    EXPECT_EQ(Em("EINSATZ", "RTW 1"), "5");
}

TEST_F(Einsatzmittel, ForeignVehicleAndRedispatch) {
    // A call sign longer than its column is refused before the foreign vehicle is made.
    auto lang = Post("einsatz/dispoeinsatzmittel",
                     {{"rufname", std::string(31, 'X')}, {"einsatznummer", "6"}, {"fremdfahrzeug", "true"}});
    EXPECT_EQ(lang.Status, 400);
    EXPECT_EQ(test::Fehler(lang), "Ungültiger Aufruf: Text zu lang für rufname (höchstens 30 Zeichen)");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM einsatzmittel WHERE FREMDFAHRZEUG = 1"), "0");
    // The flag is accepted in capitals too. An overlong type is not refused like the call sign but
    // stored shortened, here to the 20 characters of "Löschgruppenfahrzeug", and an empty location
    // is stored as NULL.
    auto r = Post("einsatz/dispoeinsatzmittel", {{"rufname", "Fremd 1"},
                                                 {"einsatznummer", "6"},
                                                 {"fremdfahrzeug", "TRUE"},
                                                 {"typ", "Löschgruppenfahrzeug 20 KatS"},
                                                 {"standort", ""}});
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    EXPECT_EQ(Em("FREMDFAHRZEUG, TYP, COALESCE(STANDORT, 'null'), EINSATZ", "Fremd 1"),
              "1|Löschgruppenfahrzeug|null|6");
    // Released by status 1, the unit goes to another incident: the old assignment ends.
    Dispo("ELW 1", 6);
    Status("ELW 1", "1");
    // ELW 1 is in status 1 by now, which is fifth in the order, so the new assignment starts
    // without a stamp. The first dispatch found it in status 4 and therefore has S2.
    Dispo("ELW 1", 5);
    // Status 4 (position 2) at dispatch is copied into STATUS2.
    EXPECT_EQ(Zuordnungen("ELW 1"), "6,0,-,S2,-,-;5,1,-,-,-,-");
    // Two dispatches of one unit at once give one assignment.
    test::ExecScript(
        "UPDATE einsatzmittel SET STATUS = 2, EINSATZ = NULL, EINSATZNUMMER = NULL WHERE RUFNAME = 'HLF 1'");
    // Each thread writes its own result, and ok is read only after join(), so the two need no
    // lock.
    int ok = 0;
    std::thread a([&] {
        ok += Env()
                  .Action("einsatz/dispoeinsatzmittel", {{"rufname", "HLF 1"}, {"einsatznummer", "5"}})
                  .Status == 200;
    });
    int ok2 =
        Env().Action("einsatz/dispoeinsatzmittel", {{"rufname", "HLF 1"}, {"einsatznummer", "6"}}).Status ==
        200;
    a.join();
    // Either dispatch may win, so only the sum is fixed. HLF 1 had no assignment before in this
    // test, which makes the row count below the result of the race alone.
    EXPECT_EQ(ok + ok2, 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM em_einsaetze WHERE RUFNAME = 'HLF 1'"), "1");
}

TEST_F(Einsatzmittel, CloseAndDispatchCannotPassEachOther) {
    // a close and a dispatch at once: the unit never ends deployed on the closed incident
    for (int round = 0; round < 30; ++round) {
        // Each round needs an open incident and a free unit again, as the round before may have
        // closed the one and deployed the other. Many rounds are run because the timing decides
        // which request comes first.
        test::ExecScript("DELETE FROM einsaetze WHERE EINSATZNUMMER = 31;"
                         "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (31, 'Erfasst');"
                         "UPDATE einsatzmittel SET STATUS = 2, EINSATZ = NULL, EINSATZNUMMER = NULL WHERE "
                         "RUFNAME = 'HLF 1'");
        std::thread a([&] { Env().Action("einsatz/closeeinsatz", {{"einsatznummer", "31"}}); });
        // Neither answer is checked, since either request may rightly be refused, depending on
        // which one is first.
        Env().Action("einsatz/dispoeinsatzmittel", {{"rufname", "HLF 1"}, {"einsatznummer", "31"}});
        a.join();
        // rfind with position 0 matches only at the start of the text, so npos means that it does
        // not begin with "Geschlossen|31". "Geschlossen" alone is fine: the join found no unit and
        // CONCAT_WS left the NULL out. "Erfasst|31" is fine as well, with the unit on an incident
        // that is still open.
        EXPECT_EQ(
            Scalar("SELECT CONCAT_WS('|', e.STATUS, m.EINSATZ) FROM einsaetze e LEFT JOIN einsatzmittel m "
                   "ON m.EINSATZ = e.EINSATZNUMMER WHERE e.EINSATZNUMMER = 31")
                .rfind("Geschlossen|31", 0),
            std::string::npos)
            << round;
    }
    // The statements in SetUp() only update or add incidents, so the extra one is removed here.
    test::ExecScript("DELETE FROM einsaetze WHERE EINSATZNUMMER = 31");
}

TEST_F(Einsatzmittel, EditRemoveAndPosition) {
    Dispo("HLF 1", 6);
    // Status 1 empties EINSATZ but keeps the incident number 6. The edits below start from this
    // state, in which an accepted edit can put the unit back on its incident.
    Status("HLF 1", "1");
    Telegramme.Clear();
    // A sector of another incident is refused and changes nothing.
    auto r = Post("einsatzmittel/editeinsatzmittel", {{"rufname", "HLF 1"}, {"abschnitt", "202"}});
    EXPECT_NE(r.Status, 200);
    // Had the edit dispatched the unit before checking the sector, EINSATZ would be 6 here.
    EXPECT_EQ(Em("COALESCE(EINSATZ, 'null')"), "null");
    r = Post("einsatzmittel/editeinsatzmittel",
             {{"rufname", "HLF 1"}, {"abschnitt", "201"}, {"auftrag", "Wasser"}, {"besatzung_ges", "4"}});
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    // Naming a sector of incident 6 deployed the unit there again, which is why a DISPO telegram
    // comes before BESEA. BESATZUNG_0 was not sent and keeps its 1.
    EXPECT_EQ(Em("EINSATZ, ABSCHNITT, AUFTRAG, BESATZUNG_GES, BESATZUNG_0"), "6|201|Wasser|4|1");
    // The new crew is written to the active assignment too, not just to the unit.
    EXPECT_EQ(Scalar("SELECT BESATZUNG_GES FROM em_einsaetze WHERE AKTIV = 1"), "4");
    EXPECT_EQ(Telegramme.Telegrams(),
              (TTelegramme{"UPDATE|EMITTEL|HLF 1|DISPO", "UPDATE|EMITTEL|HLF 1|BESEA"}));
    r = Post("einsatzmittel/editeinsatzmittel", {{"rufname", "HLF 1"}, {"auftrag", ""}});
    // An empty field clears the column to NULL, whereas a field that is not sent leaves it
    // unchanged.
    EXPECT_EQ(Em("COALESCE(AUFTRAG, 'null')"), "null");
    for (const char* action : {"einsatzmittel/editeinsatzmittel", "einsatz/removeeinsatzmittel"}) {
        EXPECT_EQ(test::Fehler(Post(action, {{"rufname", ""}})), "Ungültiger Aufruf: Rufname nicht korrekt");
        EXPECT_EQ(test::Fehler(Post(action, {{"rufname", "XYZ"}})),
                  "Ungültiger Aufruf: Einsatzmittel nicht gefunden");
    }
    Telegramme.Clear();
    r = Post("einsatz/removeeinsatzmittel", {{"rufname", "HLF 1"}, {"grund", "Defekt"}});
    ASSERT_EQ(r.Status, 200) << test::Fehler(r);
    // Unlike status 1, a withdrawal also clears the incident number, so the unit has no tie to the
    // incident any more.
    EXPECT_EQ(Em("COALESCE(EINSATZ, 'null'), COALESCE(EINSATZNUMMER, 'null')"), "null|null");
    // The dispatch by the edit opened a second row, deleted unstamped; the first keeps its STATUS5.
    EXPECT_EQ(Zuordnungen(), "6,0,-,-,-,-");
    // The stamp comes from status 1 at position 5. It needs a query of its own because
    // Zuordnungen() does not show STATUS5.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM em_einsaetze WHERE RUFNAME = 'HLF 1' AND STATUS5 IS NOT NULL"),
              "1");
    // The reason given with the withdrawal ends up in the incident's list of measures, and the
    // first telegram below announces that entry.
    EXPECT_EQ(Scalar("SELECT EINTRAG FROM massnahmen"), "HLF 1 aus Einsatz entzogen. Grund: Defekt");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|MASSN|6", "UPDATE|EMITTEL|HLF 1|ENTZOGEN"}));
    r = Post("einsatz/removeeinsatzmittel", {{"rufname", "HLF 1"}});
    EXPECT_EQ(test::Fehler(r), "Ungültiger Aufruf: Einsatzmittel nicht in einem Einsatz gebucht");
    // Withdrawal right after dispatch deletes the assignment.
    test::ExecScript("UPDATE einsatzmittel SET STATUS = 2 WHERE RUFNAME = 'ELW 1'");
    // With status 2 the dispatch stamps nothing, so the withdrawal removes the row. In status 4
    // the assignment would have got STATUS2 at once.
    Dispo("ELW 1", 5);
    ASSERT_EQ(Post("einsatz/removeeinsatzmittel", {{"rufname", "ELW 1"}, {"grund", "x"}}).Status, 200);
    EXPECT_EQ(Zuordnungen("ELW 1"), "");

    Telegramme.Clear();
    // A decimal comma is accepted as well as a point; "7,5" is stored as 7.5. The user who set the
    // position is stored with it.
    ASSERT_EQ(
        Post("einsatzmittel/setempos", {{"rufname", "HLF 1"}, {"koordx", "7,5"}, {"koordy", "51.25"}}).Status,
        200);
    EXPECT_EQ(Em("KOORDX, KOORDY, LASTGEOUSER"), "7.5|51.25|Meier");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EMGEOPOS|HLF 1"}));
    // A position needs both values. With only koordx given, both columns are cleared, so no half
    // position stays behind.
    ASSERT_EQ(Post("einsatzmittel/setempos", {{"rufname", "HLF 1"}, {"koordx", "7"}}).Status, 200);
    EXPECT_EQ(Em("COALESCE(KOORDX, 'null'), COALESCE(KOORDY, 'null')"), "null|null");
    EXPECT_EQ(test::Fehler(Post("einsatzmittel/setempos", {{"rufname", ""}})),
              "Ungültiger Aufruf: Rufname nicht korrekt");
}

TEST_F(Einsatzmittel, IncomingDataRules) {
    // The rules of incoming API data: silent refusals, manual mark 0, the R-spelled option, the given
    // time, the deployment ended at the last but one position, telegrams collected with their origin.
    Option("DARGESTELLTERSTATUS", "1234678");
    // This option would show status 5 only. If incoming data read it, the status 3 expected
    // further down would not reach the unit.
    Option("DARGESTELLTESTATUS", "5");
    Option("UNTERDRSTATUS", "4-3");
    auto conn = GetDBConnection();
    const TEmStatusRegeln api = TEmStatusRegeln::IncomingData();
    TTelegramme t;
    // The refusals cover an unknown call sign, an empty one and the forbidden change of ELW 1 from
    // 4 to 3. None of them throws, collects a telegram or writes history, unlike the same refusals
    // over HTTP, which answer with an error page.
    SetEinsatzmittelStatus(*conn, "XYZ", 3, api, &t);
    SetEinsatzmittelStatus(*conn, "", 3, api, &t);
    SetEinsatzmittelStatus(*conn, "ELW 1", 3, api, &t);
    EXPECT_EQ(t, TTelegramme{});
    EXPECT_EQ(Historie(), "");

    Dispo("HLF 1", 6);
    Telegramme.Clear();
    TEmStatusRegeln mitZeit = api;
    // The given time must appear both as the STATUS1 stamp and as the unit's ZEITSTEMPEL, so the
    // clock of the test run plays no part.
    mitZeit.Zeit = EncodeDateTime(2026, 3, 4, 5, 6, 7);
    SetEinsatzmittelStatus(*conn, "HLF 1", 3, mitZeit, &t);
    // The unit's telegram comes first here, while a change by a user sends the incident's first.
    // The function hands them to the caller with "API" at the end, and the recorder stays empty.
    EXPECT_EQ(t, (TTelegramme{"UPDATE|EMITTEL|HLF 1|BES|API", "EINSATZ|UPDATE|6|API", "EM|HLF 1|3|API"}));
    EXPECT_TRUE(Telegramme.Telegrams().empty());
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', STATUS1, STATUS1_MANUELL, STATUS1_CHECKSUM = SHA2(CONCAT(STATUS1, "
               "'3', 'S'), 256)) FROM em_einsaetze"),
        "2026-03-04 05:06:07|0|1");
    EXPECT_EQ(Em("STATUS, ZEITSTEMPEL"), "3|2026-03-04 05:06:07");
    EXPECT_EQ(Scalar("SELECT CONCAT(STATUS, '|', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER = 6"),
              "Alarmiert|HLF 1");
    EXPECT_EQ(Scalar("SELECT KANAL FROM history ORDER BY ID DESC LIMIT 1"), "VYXsync");

    // Order 3418: 1 stands last but one. Incoming data ends the deployment there, the browser does not.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('STATUSREIHENFOLGE', '3418')");
    // Both fields are filled to show the difference: ending the deployment clears the sector and
    // leaves S6_GRUND alone.
    test::ExecScript("UPDATE einsatzmittel SET S6_GRUND = 'x', ABSCHNITT = '201' WHERE RUFNAME = 'HLF 1'");
    t.clear();
    SetEinsatzmittelStatus(*conn, "HLF 1", 1, api, &t);
    EXPECT_EQ(Em("COALESCE(EINSATZ, 'null'), EINSATZNUMMER, COALESCE(ABSCHNITT, 'null'), S6_GRUND"),
              "null|6|null|x");
    // The assignment remains active until the last status; 0 is the manual mark for a status that
    // no user set.
    EXPECT_EQ(Zuordnungen(), "6,1,S1,-,-,0");
    // The last status ends the assignment and the incident, with the call sign as changing user.
    SetEinsatzmittelStatus(*conn, "HLF 1", 8, api, &t);
    // Only the total crew goes to 0; BESATZUNG_0 keeps the 1 from SetUp().
    EXPECT_EQ(Em("COALESCE(EINSATZNUMMER, 'null'), BESATZUNG_0, BESATZUNG_GES"), "null|1|0");
    EXPECT_EQ(Scalar("SELECT CONCAT(STATUS, '|', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER = 6"),
              "Beendet|HLF 1");
    // The list holds both calls, as it was last cleared before status 1. The incident's telegram
    // appears once, since only status 8 changed the incident.
    EXPECT_EQ(t, (TTelegramme{"UPDATE|EMITTEL|HLF 1|BES|API", "EM|HLF 1|1|API",
                              "UPDATE|EMITTEL|HLF 1|BES|API", "EINSATZ|UPDATE|6|API", "EM|HLF 1|8|API"}));
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

TEST_F(Einsatzmittel, IncomingDispatchRules) {
    const TEmDispoRegeln api = TEmDispoRegeln::IncomingData();
    auto conn = GetDBConnection();
    TTelegramme t;
    // Refusals are silent and write nothing.
    EXPECT_FALSE(DispoEinsatzmittel(*conn, "RTW 1", 6, "API-Benutzer", api, &t));
    // Incident 7 is closed, 8 is of the kind 'termin' and 4711 has no row. The call before these
    // fails on the unit instead, as RTW 1 is in status 6.
    EXPECT_FALSE(DispoEinsatzmittel(*conn, "HLF 1", 7, "API-Benutzer", api, &t));
    EXPECT_FALSE(DispoEinsatzmittel(*conn, "HLF 1", 8, "API-Benutzer", api, &t));
    EXPECT_FALSE(DispoEinsatzmittel(*conn, "HLF 1", 4711, "API-Benutzer", api, &t));
    EXPECT_EQ(Zuordnungen("RTW 1") + Zuordnungen(), "");
    EXPECT_EQ(Historie(), "");

    // An unknown call sign becomes a foreign unit; the number alone goes into the history.
    EXPECT_TRUE(DispoEinsatzmittel(*conn, "Fremd 9", 6, "API-Benutzer", api, &t));
    EXPECT_EQ(Em("FREMDFAHRZEUG, EINSATZ, EINSATZNUMMER", "Fremd 9"), "1|6|6");
    EXPECT_EQ(Historie(), "Fremd 9,6,6,#");
    // The unit is already on incident 6, so a second dispatch is refused here too.
    EXPECT_FALSE(DispoEinsatzmittel(*conn, "Fremd 9", 5, "API-Benutzer", api, &t));

    // The status time by the fixed order, not the option; crew without BESATZUNG_0 and _PA.
    Option("STATUSREIHENFOLGE", "437812");
    // Puts ELW 1 in the state after a deployment: EINSATZ is NULL, but the number 5 and an active
    // assignment to it remain. The next dispatch has to end that assignment.
    test::ExecScript("UPDATE einsatzmittel SET BESATZUNG_PA = 2, EINSATZNUMMER = 5 WHERE RUFNAME = 'ELW 1';\n"
                     "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES ('ELW 1', 5)");
    EXPECT_TRUE(DispoEinsatzmittel(*conn, "ELW 1", 6, "API-Benutzer", api, &t));
    // In the option's order status 4 is first and would stamp STATUS1. S2 shows that the fixed
    // order was used, where it is second.
    EXPECT_EQ(Zuordnungen("ELW 1"), "5,0,-,-,-,-;6,1,-,S2,-,-");
    // The total crew of 3 is taken over from the unit, but its BESATZUNG_PA of 2 is not, and the
    // assignment has 0 there.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', BESATZUNG_0, BESATZUNG_GES, BESATZUNG_PA) FROM em_einsaetze WHERE "
               "RUFNAME = 'ELW 1' AND AKTIV = 1"),
        "0|3|0");
    // The incident the unit left has no active unit: ended by the API user.
    EXPECT_EQ(Scalar("SELECT CONCAT(STATUS, '|', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER = 5"),
              "Beendet|API-Benutzer");
    // The list was never cleared in this test, so the two successful dispatches added no telegram
    // of their own; only the ended incident is announced.
    EXPECT_EQ(t, (TTelegramme{"EINSATZ|UPDATE|5|API"}));
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

TEST_F(Einsatzmittel, BrowsersSeeTheRefusalsOutsideDeveloperMode) {
    // a user without admin rights: no developer view, the page shows only what is meant for the user
    const std::string cookie = Env().Login("Stabler", "ELW");
    // The first case leaves the call sign out altogether, which has to give the same message as an
    // empty one.
    struct {
        const char* Action;
        test::TFormFields Felder;
        int Status;
        const char* Text;
    } faelle[] = {
        {"einsatzmittel/setstatus", {{"status", "2"}}, 400, "Ungültiger Aufruf: Rufname nicht korrekt"},
        {"einsatzmittel/setstatus",
         {{"rufname", "HLF 1"}, {"status", "x"}},
         400,
         "Ungültiger Aufruf: Statuswert nicht korrekt: x"},
        {"einsatz/removeeinsatzmittel",
         {{"rufname", "XYZ"}},
         400,
         "Ungültiger Aufruf: Einsatzmittel nicht gefunden"},
        {"einsatz/removeeinsatzmittel",
         {{"rufname", "HLF 1"}},
         400,
         "Ungültiger Aufruf: Einsatzmittel nicht in einem Einsatz gebucht"},
        {"einsatz/dispoeinsatzmittel",
         {{"rufname", "HLF 1"}, {"einsatznummer", "abc"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"einsatz/dispoeinsatzmittel",
         {{"rufname", "RTW 1"}, {"einsatznummer", "6"}},
         403,
         "Keine Berechtigung: Einsatzmittel nicht einsatzklar"},
        {"einsatz/dispoeinsatzmittel",
         {{"rufname", "HLF 1"}, {"einsatznummer", "7"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
    };
    for (auto& f : faelle) {
        auto r = Env().Action(f.Action, f.Felder, cookie);
        EXPECT_EQ(r.Status, f.Status) << f.Action << " " << f.Text;
        // The text is compared as a whole, so additional output on the page's message would fail
        // the case too.
        EXPECT_EQ(test::ErrorPageText(r), f.Text) << f.Action;
    }
    // nothing was dispatched
    EXPECT_EQ(Zuordnungen("RTW 1"), "");
    EXPECT_EQ(Zuordnungen(), "");
}

TEST_F(Einsatzmittel, DepartmentsAndSectorsActOnlyOnUnitsOfTheirIncidents) {
    // the department has incident 5 released, the sector user's staff sector holds incident 5
    test::ExecScript(
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, VYXWEB_FUNKTION) VALUES (1, 'Bereich', "
        "'Nord', 'UA Nord');\n"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT) VALUES (2, 'Einsatz', '5', 1)");
    // HLF 1 goes to incident 6, which is out of reach for both functions, and ELW 1 to incident 5,
    // which both may work on.
    Dispo("HLF 1", 6);
    Dispo("ELW 1", 5);
    // The user is the same in both rounds; the function chosen at login decides which incidents
    // are within reach.
    for (const char* funktion : {"Stab", "UA Nord"}) {
        SCOPED_TRACE(funktion);
        const std::string cookie = Env().Login("Stabler", funktion);
        // Taken inside the loop, because the dispatches above and the allowed status change of the
        // previous round have written history already.
        const std::string vorher = Historie();
        for (auto [action, felder] : std::initializer_list<std::pair<const char*, test::TFormFields>>{
                 {"einsatzmittel/setstatus", {{"rufname", "HLF 1"}, {"status", "3"}}},
                 {"einsatzmittel/editeinsatzmittel", {{"rufname", "HLF 1"}, {"auftrag", "x"}}},
                 {"einsatz/removeeinsatzmittel", {{"rufname", "HLF 1"}, {"grund", "x"}}},
                 {"einsatzmittel/setempos", {{"rufname", "HLF 1"}, {"koordx", "1"}, {"koordy", "2"}}},
                 {"einsatz/dispoeinsatzmittel", {{"rufname", "RTW 1"}, {"einsatznummer", "6"}}}})
            EXPECT_EQ(Env().Action(action, felder, cookie).Status, 403) << action;
        // A 403 alone would not show that nothing was written before the refusal, so each field
        // the requests tried to change is compared as well.
        EXPECT_EQ(Em("STATUS, EINSATZ, COALESCE(AUFTRAG, 'null'), COALESCE(KOORDX, 'null')"),
                  "2|6|null|null");
        EXPECT_EQ(Historie(), vorher);
        // The counterpart on incident 5 proves that the function may act on units at all, and that
        // the refusals above depend on the incident.
        EXPECT_EQ(
            Env().Action("einsatzmittel/setstatus", {{"rufname", "ELW 1"}, {"status", "3"}}, cookie).Status,
            200);
        // Puts ELW 1 back to 4, so that the second round makes the same change from 4 to 3 as the
        // first.
        test::ExecScript("UPDATE einsatzmittel SET STATUS = 4 WHERE RUFNAME = 'ELW 1'");
    }
}
