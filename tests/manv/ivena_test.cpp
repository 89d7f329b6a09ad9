// Hospital assignment through the IVENA interface over HTTP: the incident's MANV id, and the task row
// answered by the fake interface below and above the server's wait (time driven by the server's waits).
#include <gtest/gtest.h>

#include "auth/rechte.h"
#include "auth/sessions.h"
#include "module/manv.h"
#include "support/einsatzenv.h"
#include "support/fakeivena.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"

using namespace vyx;
using test::Fehler;
using test::Scalar;

namespace {

// Expected word for word from both actions, so changing the server's text breaks the comparison at
// two places in one test.
const char* const kKeineSchnittstelle =
    "Ungültiger Aufruf: IVENA-Schnittstelle nicht vorhanden oder nicht aktiv";
// One text stands for two outcomes: no answer by the last read, and an answer row whose link is
// empty.
const char* const kNichtZugewiesen = "Patient konnte nicht in IVENA zugewiesen werden";

class IVENA : public ::testing::Test {
protected:
    void SetUp() override {
        test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode);
        test::TruncateTables({"patienten", "ivena_manv", "ivena_patienten", "aufgaben", "schnittstelle_def"});
        // Each patient stands for one situation: 1 is complete and belongs to incident 5, 2
        // belongs to incident 6, 3 has no EINSATZNUMMER and is tied to 5 through the station
        // assignment, 4 lacks the RMI, 5 the age and 6 the priority, 7 lies in the closed incident
        // 7, and 8 is at another station than 3. The tests rely on these ids, so a changed row
        // changes which refusal is met.
        test::ExecScript(
            "INSERT INTO patienten (ID, EINSATZNUMMER, RMI, PAT_ALTER, BEH_PRIO, UHS_NAME, "
            "UHS_ZUWEISUNGUNGSEINSATZ) VALUES (1, 5, '321', '40', '1', NULL, NULL), (2, 6, '321', '40', '1', "
            "NULL, "
            "NULL), (3, NULL, '123', '7', '2', 'UHS Nord', 5), (4, 5, '', '40', '1', NULL, NULL), (5, 5, "
            "'321', NULL, "
            "'1', NULL, NULL), (6, 5, '321', '40', '', NULL, NULL), (7, 7, '321', '40', '1', NULL, NULL), "
            "(8, 5, '321', '40', '1', 'UHS Süd', NULL)");
    }
    // The hook set by Verbinden points into the fixture and into a local of the test, so it must
    // not stay set for the next test.
    void TearDown() override { SetIVENAWarten({}); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode).Action(action, f);
    }
    // The whole link table as one text, such as "5=B,6=A". GROUP_CONCAT gives NULL for an empty
    // table, which COALESCE turns into an empty text that can be compared.
    static std::string Links() {
        return Scalar(
            "SELECT COALESCE(GROUP_CONCAT(CONCAT(einsatznummer, '=', manv_id) ORDER BY einsatznummer), "
            "'') FROM ivena_manv");
    }
    // The server's waits drive the fake interface's time.
    void Verbinden(test::TFakeIvena& ivena) {
        // The hook keeps references to the fixture and to the fake, so the fake must live as long
        // as requests can still wait. Every wait is counted and then passed on as elapsed time,
        // which makes the delays exact and independent of the real clock.
        SetIVENAWarten([this, &ivena](std::chrono::milliseconds ms) {
            ++Wartezeiten;
            ivena.Tick(ms);
        });
    }
    int Wartezeiten = 0;
};

} // namespace

// The steps build on each other and their order matters. Giving an incident a new id replaces its
// old one, and an id moves to the incident that claims it last: after "5=C,6=A", linking 6 to C
// leaves just "6=C", so 5 loses its link.
TEST_F(IVENA, LinksAnIncidentToOneMANVId) {
    // SetUp leaves schnittstelle_def empty, and without an active interface the action answers
    // 400, so the fake must exist before the first request. Its time is not connected, as no
    // answer is awaited here.
    test::TFakeIvena ivena(std::chrono::milliseconds(0));
    struct {
        const char* Einsatz;
        const char* ManvId;
        const char* Danach;
    } schritte[] = {
        {"5", "A", "5=A"}, {"6", "A", "6=A"}, {"5", "B", "5=B,6=A"}, {"5", "C", "5=C,6=A"}, {"6", "C", "6=C"},
    };
    for (auto& s : schritte) {
        auto r = Post("manv/assignivenamanv", {{"einsatznummer", s.Einsatz}, {"manv_id", s.ManvId}});
        SCOPED_TRACE(std::string(s.Einsatz) + " " + s.ManvId);
        EXPECT_EQ(r.Status, 200) << Fehler(r);
        EXPECT_EQ(r.Body, "");
        EXPECT_EQ(Links(), s.Danach);
    }
    // A missing or malformed number is a 400, a well-formed number without an incident a 500, and
    // a closed incident a 403. The long id has 101 characters, one more than allowed.
    struct {
        test::TFormFields Felder;
        long Status;
        std::string Text;
    } faelle[] = {
        {{{"einsatznummer", "fünf"}, {"manv_id", "X"}},
         400,
         "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig"},
        {{{"manv_id", "X"}}, 400, "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig"},
        {{{"einsatznummer", "5"}, {"manv_id", ""}}, 400, "Ungültiger Aufruf: MANV-ID fehlt"},
        {{{"einsatznummer", "5"}, {"manv_id", std::string(101, 'm')}},
         400,
         "Ungültiger Aufruf: Text zu lang für manv_id (höchstens 100 Zeichen)"},
        {{{"einsatznummer", "7"}, {"manv_id", "X"}}, 403, "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", "99"}, {"manv_id", "X"}},
         500,
         "Es konnte kein Einsatz mit der Einsatznummer 99 gefunden werden"},
    };
    for (auto& f : faelle) {
        auto r = Post("manv/assignivenamanv", f.Felder);
        SCOPED_TRACE(f.Text);
        EXPECT_EQ(r.Status, f.Status);
        EXPECT_EQ(Fehler(r), f.Text);
        // "6=C" is what the last step above left behind; checking it after every case shows which
        // refusal would have written.
        EXPECT_EQ(Links(), "6=C");
    }
}

TEST_F(IVENA, WithoutAnActiveInterfaceBothActionsRefuse) {
    // Three states in a row: no interface at all, the IVENA interface with STARTTYP 0, and a
    // started interface that is not IVENA. The last statement changes the row inserted by the
    // second, so the order must stay.
    for (const char* sql :
         {"", "INSERT INTO schnittstelle_def (DATEINAME, STARTTYP) VALUES ('Schn_IVENA.exe', 0)",
          "UPDATE schnittstelle_def SET STARTTYP = 1, DATEINAME = 'Schn_ALARM.exe'"}) {
        if (*sql) test::ExecScript(sql);
        SCOPED_TRACE(sql);
        auto r = Post("manv/assignivenamanv", {{"einsatznummer", "5"}, {"manv_id", "A"}});
        EXPECT_EQ(r.Status, 400);
        EXPECT_EQ(Fehler(r), kKeineSchnittstelle);
        r = Post("manv/ivenamanvzuweisung", {{"einsatznummer", "5"}, {"patient_id", "1"}});
        EXPECT_EQ(r.Status, 400);
        EXPECT_EQ(Fehler(r), kKeineSchnittstelle);
    }
    EXPECT_EQ(Links(), "");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben"), "0");
}

// The interface answers after a delay counted in the server's waits of one second each: at most three
// reads, and no wait after the third.
TEST_F(IVENA, AssignmentAnsweredWithinTheWaitOrNot) {
    // With a delay of 1500 ms the reads at 0 and 1000 ms find nothing and the one at 2000 ms
    // succeeds, after two waits. 2000 and 2001 mark the limit: the third read still catches the
    // first and misses the second. Even a delay of 0 costs one wait, because the fake acts only
    // when a wait moves its time.
    struct {
        int VerzoegerungMs;
        long Status;
        const char* Text; // the body, or the failure
        int Wartezeiten;
    } faelle[] = {
        {0, 200, "https://ivena.test/zuweisung/1", 1},
        {1000, 200, "https://ivena.test/zuweisung/1", 1},
        {1500, 200, "https://ivena.test/zuweisung/1", 2},
        {2000, 200, "https://ivena.test/zuweisung/1", 2},
        {2001, 500, kNichtZugewiesen, 2},
        {5000, 500, kNichtZugewiesen, 2},
    };
    for (auto& f : faelle) {
        SCOPED_TRACE(f.VerzoegerungMs);
        // A link left by the previous case would end the poll at once, and an old task row would
        // spoil the single-row query below. The tables must be emptied before the new fake is set
        // up.
        test::TruncateTables({"ivena_patienten", "aufgaben", "schnittstelle_def"});
        test::TFakeIvena ivena(std::chrono::milliseconds(f.VerzoegerungMs));
        Verbinden(ivena);
        Wartezeiten = 0;
        test::TTelegramRecorder telegramme;
        auto r = Post("manv/ivenamanvzuweisung", {{"einsatznummer", "5"}, {"patient_id", "1"}});
        EXPECT_EQ(r.Status, f.Status);
        EXPECT_EQ(r.Status == 200 ? r.Body : Fehler(r), f.Text);
        EXPECT_EQ(Wartezeiten, f.Wartezeiten);
        EXPECT_EQ(ivena.Seen(), 1);
        // ANST_ID is compared inside the query, so a match shows as 1 whatever id the interface
        // got. WERT itself contains the separator: "3|1" is one value, ending in the patient's id.
        EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', EINSATZNUMMER, TEXT, ALARM, ANST_ID = " +
                         std::to_string(ivena.SchnittstellenId()) + ", WERT, ADD_USER, FREE) FROM aufgaben"),
                  "5|IVENA MANV Zuweisung|1|1|3|1|Meier|1");
        // The alarm goes out in the cases that time out as well, since the task is written before
        // the answer is known.
        EXPECT_EQ(telegramme.Telegrams(), (std::vector<std::string>{"ALARM|AUSLOESEN"}));
        // The fake ends with this round of the loop, so the hook that refers to it is taken away
        // first.
        SetIVENAWarten({});
    }
}

TEST_F(IVENA, AnEarlierAnswerEndsThePollAtOnce) {
    test::TFakeIvena ivena(std::chrono::milliseconds(0));
    Verbinden(ivena);
    // A link from an earlier request: answered at once, after a new task row.
    test::ExecScript(
        "INSERT INTO ivena_patienten (patient_id, url) VALUES (1, 'https://ivena.test/alt'), (2, '')");
    auto r = Post("manv/ivenamanvzuweisung", {{"einsatznummer", "5"}, {"patient_id", "1"}});
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "https://ivena.test/alt");
    // The link is found by the first read, before any wait. The task row is written nevertheless,
    // as the count below shows.
    EXPECT_EQ(Wartezeiten, 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben WHERE WERT = '3|1'"), "1");
    // A row with an empty link ends the poll too, as a failure.
    r = Post("manv/ivenamanvzuweisung", {{"einsatznummer", "6"}, {"patient_id", "2"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), kNichtZugewiesen);
    EXPECT_EQ(Wartezeiten, 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben WHERE WERT = '3|2'"), "1");
}

TEST_F(IVENA, RefusedAssignmentsWriteNoTask) {
    test::TFakeIvena ivena(std::chrono::milliseconds(0));
    Verbinden(ivena);
    // Patients 4, 5 and 6 each lack one required value, so each reaches its own message. Trailing
    // letters such as "1a" make a number invalid instead of being cut off.
    struct {
        const char* Patient;
        const char* Einsatz;
        long Status;
        const char* Text;
    } faelle[] = {
        {"", "5", 400, "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig"},
        {"1a", "5", 400, "Ungültiger Aufruf: Patienten-ID fehlt oder ist ungültig"},
        {"1", "", 400, "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig"},
        {"1", "5x", 400, "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig"},
        {"99", "5", 400, "Ungültiger Aufruf: Patient nicht gefunden"},
        {"2", "5", 400, "Ungültiger Aufruf: Patient nicht gefunden"}, // a patient of another incident
        {"4", "5", 400, "Ungültiger Aufruf: RMI des Patienten fehlt"},
        {"5", "5", 400, "Ungültiger Aufruf: Alter des Patienten fehlt"},
        {"6", "5", 400, "Ungültiger Aufruf: Behandlungspriorität des Patienten fehlt"},
        {"7", "7", 403, "Keine Berechtigung: Einsatz bereits geschlossen"},
    };
    for (auto& f : faelle) {
        auto r = Post("manv/ivenamanvzuweisung", {{"einsatznummer", f.Einsatz}, {"patient_id", f.Patient}});
        SCOPED_TRACE(f.Text);
        EXPECT_EQ(r.Status, f.Status);
        EXPECT_EQ(Fehler(r), f.Text);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben"), "0");
    EXPECT_EQ(Wartezeiten, 0);
    // A patient assigned to a station by the incident belongs to it as well.
    auto r = Post("manv/ivenamanvzuweisung", {{"einsatznummer", "5"}, {"patient_id", "3"}});
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "https://ivena.test/zuweisung/3");
}

// A station login asks only for its own patients.
TEST_F(IVENA, StationLoginOnlyForItsOwnPatients) {
    test::TFakeIvena ivena(std::chrono::milliseconds(0));
    Verbinden(ivena);
    auto& env = test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode);
    const std::string cookie = env.Login("Stabler", "ELW");
    // The session is changed directly on the server side: the login is an ordinary one and becomes
    // a station login through its level, with the station's name in "funktion".
    auto s = SessionList().Find(cookie, "127.0.0.1");
    ASSERT_TRUE(s);
    s->SetValue("userlevel", "uhs");
    s->SetValue("funktion", "UHS Nord");
    // The right is granted so that the refusal below comes from the patient check and not from a
    // missing right. It is taken back at the end, because it belongs to the level and not to this
    // session.
    SetActionRight("uhs", "manv/ivenamanvzuweisung", true);
    // Patient 8 is complete and in the right incident; what differs is the station, "UHS Süd"
    // instead of "UHS Nord".
    auto r = env.Action("manv/ivenamanvzuweisung", {{"einsatznummer", "5"}, {"patient_id", "8"}}, cookie);
    EXPECT_EQ(r.Status, 403);
    // (the page shows the message only to developers)
    EXPECT_NE(env.Server().LogText().find("UHS Stabler hat keine Berechtigung für den Patienten 8"),
              std::string::npos);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM aufgaben"), "0");
    // The same session and incident succeed with patient 3, whose UHS_NAME equals the session's
    // "funktion".
    r = env.Action("manv/ivenamanvzuweisung", {{"einsatznummer", "5"}, {"patient_id", "3"}}, cookie);
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "https://ivena.test/zuweisung/3");
    SetActionRight("uhs", "manv/ivenamanvzuweisung", false);
}
