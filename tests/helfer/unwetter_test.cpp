// Severe-weather triage over HTTP: the release of provisional assignments, open/end/park, feedback.
#include <gtest/gtest.h>

#include "support/einsatzenv.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"

using namespace vyx;
using test::Fehler;
using test::Scalar;

namespace {

// Runs the triage action against a shared environment and checks the incident row, the feedback
// row and the telegrams it leaves. The environment outlives a single test, so SetUp clears the
// feedback, the incidents from 100 up and the recorder, and each test parks the incidents it
// needs. Requests without a cookie of their own run as the default session, which the expectations
// show as user Meier with the function ELW.
class Unwetter : public ::testing::Test {
protected:
    void SetUp() override {
        Env();
        test::TruncateTables({"rueckmeldungen"});
        // Lower numbers stay, so tests must park their incidents at 100 or above.
        test::ExecScript("DELETE FROM einsaetze WHERE EINSATZNUMMER >= 100");
        Telegramme.Clear();
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    // A parked incident with a stored priority and provisional assignment.
    static void Geparkt(int enr, const std::string& prio, const std::string& vordisponiert) {
        // Both strings go into the statement as SQL text, so a caller writes the quotes itself:
        // "'ELW'" for a value, "NULL" for none.
        test::ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STATUS, UWPRIO, VORDISPONIERT) VALUES (" +
                         std::to_string(enr) + ", 'Unwetter', " + prio + ", " + vordisponiert + ")");
    }
    test::TTelegramRecorder Telegramme;
};

using TTelegramme = std::vector<std::string>;

} // namespace

TEST_F(Unwetter, ReleaseMatrixOfProvisionalAssignments) {
    // A second staff function of the same level.
    test::ExecScript(
        "INSERT IGNORE INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW "
        "2', 'default', NULL, 1)");
    // The second session differs from the default one in its function, which makes it the "fremd"
    // side of the matrix.
    const std::string stab = Env().Login("Stabler", "ELW 2");
    // The assignment is released only if the stored priority is 4 or 5, the caller has the
    // assigned function and the new priority is neither 4 nor 5. So 4 to 1 by ELW empties it,
    // while 4 to 5, or 4 to 1 by ELW 2, keeps "ELW". An empty new priority releases too, and a
    // stored 1 releases nothing.
    struct TFall {
        const char* Gespeichert;
        bool EigeneFunktion;
        const char* Neu;
        const char* Ergebnis;
    } faelle[] = {
        {"4", true, "1", ""},    {"4", true, "5", "ELW"},  {"4", true, "4", "ELW"},  {"4", false, "1", "ELW"},
        {"5", true, "0", ""},    {"5", true, "4", "ELW"},  {"5", false, "2", "ELW"}, {"1", true, "1", "ELW"},
        {"1", true, "5", "ELW"}, {"1", false, "3", "ELW"}, {"4", true, "", ""},
    };
    // Every case parks an incident of its own, 100 to 110 for the eleven rows, so no case sees the
    // result of another; 111 is left for the check after the loop.
    int enr = 100;
    for (const TFall& f : faelle) {
        SCOPED_TRACE(std::string(f.Gespeichert) + (f.EigeneFunktion ? " eigen " : " fremd ") + f.Neu);
        Geparkt(enr, f.Gespeichert, "'ELW'");
        auto r =
            Env().Action("unwetter/savesichtung", {{"einsatznummer", std::to_string(enr)}, {"UWPRIO", f.Neu}},
                         f.EigeneFunktion ? Env().Cookie() : stab);
        ASSERT_EQ(r.Status, 302) << Fehler(r);
        // A released assignment reads as an empty string, unlike the "<NULL>" expected below for
        // an incident that never had one.
        EXPECT_EQ(Scalar("SELECT VORDISPONIERT FROM einsaetze WHERE EINSATZNUMMER = " + std::to_string(enr)),
                  f.Ergebnis);
        ++enr;
    }
    // Without any assignment none is set.
    Geparkt(enr, "4", "NULL");
    auto r = Env().Action("unwetter/savesichtung", {{"einsatznummer", std::to_string(enr)}, {"UWPRIO", "1"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT VORDISPONIERT FROM einsaetze WHERE EINSATZNUMMER = " + std::to_string(enr)),
              "<NULL>");
}

// Follows incident 100 through two triages that leave it parked, its opening and a refused triage,
// then ends incident 101. The steps build on each other: the refusal needs the opened state, and
// the final count covers all the earlier feedback.
TEST_F(Unwetter, TriageParksOpensAndEnds) {
    Geparkt(100, "NULL", "NULL");
    // Two fields differ from accepted ones only in case: "tag_x" is left out of the equipment
    // list, and the status "erfasst" does not open the incident, which needs "Erfasst".
    auto r = Env().Action("unwetter/savesichtung", {{"einsatznummer", "100"},
                                                    {"UWPRIO", "2"},
                                                    {"UWDAUER", "2 Stunden"},
                                                    {"TAG_PUMPE", "Pumpe"},
                                                    {"tag_x", "klein"},
                                                    {"TAG_SAEGE", "Motorsäge"},
                                                    {"UWKOMMENTAR", "Keller voll"},
                                                    {"status", "erfasst"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/html/unwetter/unwettereinsaetze");
    // CONCAT_WS skips NULL, so a column that was not written would shorten the string and fail the
    // comparison.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', STATUS, UWPRIO, UWDAUER, UWTECHNIK, UWKOMMENTAR, UWUSER, "
                     "LASTCHANGE_USER, UWTIMESTAMP IS NOT NULL) FROM einsaetze WHERE EINSATZNUMMER = 100"),
              "Unwetter|2|2 Stunden|Pumpe, Motorsäge|Keller voll|Meier|Meier|1");
    // The feedback spells the priority out, here 2 as "Mittel", and joins the TAG_ values with a
    // comma, as UWTECHNIK does.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', ADD_USER, MELDENDER, MELDEWEG, MELDUNG, INTERN) FROM rueckmeldungen"),
        "Meier|ELW|VYXweb|Unwettereinsatz gesichtet ## Priorität: Mittel ## Erwartete Dauer: 2 Stunden ## "
        "Benötigte Ausrüstung: Pumpe, Motorsäge ## Kommentar: Keller voll|0");
    // The seal is recomputed from the stored columns, so the time that was hashed must be exactly
    // the one in ADD_TIME.
    EXPECT_EQ(Scalar("SELECT SHA2(CONCAT(ADD_TIME, ADD_USER, 'VYX', MELDUNG), 256) = CHECKSUM FROM "
                     "rueckmeldungen"),
              "1");
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|RUECKM|100", "EINSATZ|UPDATE|100"}));

    // Priority 7 is accepted but has no label. The headings stay in the text with nothing behind
    // them, also for the fields that were not sent.
    r = Env().Action("unwetter/savesichtung", {{"einsatznummer", "100"}, {"UWPRIO", "7"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT MELDUNG FROM rueckmeldungen ORDER BY ID DESC LIMIT 1"),
              "Unwettereinsatz gesichtet ## Priorität:  ## Erwartete Dauer:  ## Benötigte Ausrüstung:  ## "
              "Kommentar: ");
    // Opening replaces the detailed feedback with one fixed sentence, although a priority is sent
    // and stored.
    r = Env().Action("unwetter/savesichtung",
                     {{"einsatznummer", "100"}, {"UWPRIO", "1"}, {"status", "Erfasst"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 100"), "Erfasst");
    EXPECT_EQ(Scalar("SELECT MELDUNG FROM rueckmeldungen ORDER BY ID DESC LIMIT 1"),
              "Unwettereinsatz aus Sichtungsmodul eröffnet");
    // Once opened it is no longer triaged.
    Telegramme.Clear();
    // The recorder was emptied just before, so the check for no telegrams covers this refused call
    // alone.
    r = Env().Action("unwetter/savesichtung", {{"einsatznummer", "100"}, {"UWPRIO", "3"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Einsatz ist nicht im Status Unwetter und kann daher nicht gesichtet werden.");
    EXPECT_EQ(Scalar("SELECT UWPRIO FROM einsaetze WHERE EINSATZNUMMER = 100"), "1");
    EXPECT_TRUE(Telegramme.Telegrams().empty());

    Geparkt(101, "4", "NULL");
    // No priority is sent, so the stored 4 is overwritten with NULL while the incident ends.
    r = Env().Action("unwetter/savesichtung", {{"einsatznummer", "101"}, {"status", "Beendet"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', STATUS, UWPRIO IS NULL) FROM einsaetze WHERE EINSATZNUMMER = 101"),
        "Beendet|1");
    EXPECT_EQ(Scalar("SELECT MELDUNG FROM rueckmeldungen ORDER BY ID DESC LIMIT 1"),
              "Unwettereinsatz aus Sichtungsmodul auf \"Beendet\" gesetzt (Kein Einsatz erforderlich)");
    // Three rows come from incident 100 and one from 101; the refused call added none.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM rueckmeldungen"), "4");
}

// Sends requests that must be refused and then checks once, after all of them, that incident 100,
// the feedback table and the recorder are untouched.
TEST_F(Unwetter, BadInputWritesNothing) {
    Geparkt(100, "3", "NULL");
    // The length cases sit just over their limits. The two tags have 600 and 400 characters, which
    // fit into 1000 by themselves, but the ", " between them makes 1002, so the limit applies to
    // the joined text. A wrong incident status answers 500, not 400.
    struct TFall {
        test::TFormFields Felder;
        int Status;
        std::string Text;
    } faelle[] = {
        {{{"einsatznummer", "hundert"}}, 400, "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"einsatznummer", "100"}, {"UWPRIO", "hoch"}},
         400,
         "Ungültiger Aufruf: Priorität ist keine ganze Zahl"},
        {{{"einsatznummer", "100"}, {"UWDAUER", std::string(101, 'd')}},
         400,
         "Ungültiger Aufruf: Text zu lang für UWDAUER (höchstens 100 Zeichen)"},
        {{{"einsatznummer", "100"}, {"TAG_A", std::string(600, 'a')}, {"TAG_B", std::string(400, 'b')}},
         400,
         "Ungültiger Aufruf: Text zu lang für UWTECHNIK (höchstens 1000 Zeichen)"},
        {{{"einsatznummer", "100"}, {"UWKOMMENTAR", std::string(65536, 'k')}},
         400,
         "Ungültiger Aufruf: Text zu lang für UWKOMMENTAR (höchstens 65535 Zeichen)"},
        {{{"einsatznummer", "5"}, {"UWPRIO", "1"}},
         500,
         "Einsatz ist nicht im Status Unwetter und kann daher nicht gesichtet werden."},
    };
    for (auto& f : faelle) {
        auto r = Env().Action("unwetter/savesichtung", f.Felder);
        EXPECT_EQ(r.Status, f.Status) << f.Text;
        EXPECT_EQ(Fehler(r), f.Text);
    }
    // The priority is still the parked 3, and the empty timestamp shows that no triage was
    // recorded.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', UWPRIO, UWTIMESTAMP IS NULL) FROM einsaetze WHERE EINSATZNUMMER = 100"),
        "3|1");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM rueckmeldungen"), "0");
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}
