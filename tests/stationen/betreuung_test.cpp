// Care stations over HTTP with the stations' own logins against MariaDB: admission and edit, discharge,
// absences and history entries, and the refusals for persons of other stations.
#include <gtest/gtest.h>

#include "common/sysformat.h"
#include "stationenv.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::Fehler;
using test::Wert;

namespace {

using TTelegramme = std::vector<std::string>;

// The tests share one station environment and start with empty person, history and absence tables.
// Requests go out under the login "halle" unless a test names another one.
class Betreuung : public ::testing::Test {
protected:
    void SetUp() override {
        Env();
        test::TruncateTables({"patienten", "patientenverlauf", "betreuungsstelle_abwesenheiten"});
        // Cleared so that a test compares only the telegrams of its own requests.
        Env().Telegramme().Clear();
    }
    // Takes back a clock that a test may have set, since other tests here compute their times from
    // Now().
    void TearDown() override { SetNowProvider({}); }
    static test::TStationEnv& Env() { return test::TStationEnv::Get(); }
    static test::THttpResult Post(const std::string& action, const test::TFelder& f,
                                  const std::string& who = "halle") {
        return Env().Post(action, f, who);
    }
    // Admits a person and returns the new ID. The empty patid asks for a new record, and the
    // highest ID is the right one because the tests post one request at a time. The status is
    // checked with EXPECT, as ASSERT cannot be used in a function that returns a value; after a
    // failed admission the caller therefore still goes on with whatever ID the query gave.
    static std::string Aufnahme(const test::TFelder& extra = {}, const std::string& who = "halle") {
        test::TFelder f = {{"patid", ""}, {"uhs_eingang", "16.12.2026 10:00"}};
        f.insert(f.end(), extra.begin(), extra.end());
        auto r = Post("betreuung/savebetrpatient", f, who);
        EXPECT_EQ(r.Status, 302) << Fehler(r);
        return Wert("SELECT MAX(ID) FROM patienten");
    }
    // The person's history as one text, oldest entry first, such as "halle: Tee getrunken", with "
    // | " between entries. GROUP_CONCAT gives NULL when there are no rows; IFNULL turns that into
    // an empty text.
    static std::string Verlauf(const std::string& id) {
        return Wert(
            "SELECT IFNULL(GROUP_CONCAT(CONCAT(ADD_USER, ': ', EINTRAG) ORDER BY ID SEPARATOR ' | '), '') "
            "FROM patientenverlauf WHERE PATID = " +
            id);
    }
    static TTelegramme Telegramme() { return Env().Telegramme().Telegrams(); }
};

} // namespace

TEST_F(Betreuung, AdmitEditAndDischarge) {
    test::UhrAmTestTag();
    const std::string id = Aufnahme({{"NAME", "Berg"},
                                     {"VORNAME", "Bea"},
                                     {"gebdatum", "311227"},
                                     {"FAMILIENZUORDNUNG", "Familie Berg"},
                                     {"ERNAEHRUNG", "vegetarisch"},
                                     {"ALLERGIEN", "Nüsse"},
                                     {"TAGS", "Kind, Hund"}});
    // The form named no station: UHS_PAT and UHS_NAME are filled in by the server. The two-digit
    // year of "311227" becomes 1927, not 2027, which would lie after the admission.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', UHS_PAT, UHS_NAME, UHS_EINGANG, NAME, VORNAME, GEBDATUM, "
                   "FAMILIENZUORDNUNG, "
                   "ERNAEHRUNG, ALLERGIEN, TAGS) FROM patienten WHERE ID = " +
                   id),
              "1|Betreuung Halle|2026-12-16 10:00:00|Berg|Bea|31.12.1927|Familie "
              "Berg|vegetarisch|Nüsse|Kind, Hund");
    // An admission alone writes no history entry.
    EXPECT_EQ(Verlauf(id), "");
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATBET|" + id + "|Betreuung Halle"});

    // An edit that sends only some fields: NAME is missing from the form and stays, while the
    // missing gebdatum leaves an empty birth date. IFNULL makes a NULL visible as "NULL", so the
    // trailing "|" proves an empty text.
    auto r = Post("betreuung/savebetrpatient", {{"patid", id}, {"KOMMENTAR", "schläft"}, {"ORT", "Hier"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', NAME, KOMMENTAR, ORT, IFNULL(GEBDATUM, 'NULL')) FROM patienten "
                   "WHERE ID = " +
                   id),
              "Berg|schläft|Hier|");

    // Drops the telegrams of the admission and the edit, so the comparison below sees the
    // discharge alone.
    Env().Telegramme().Clear();
    r = Post("betreuung/betrpatiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 18:00"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(Wert("SELECT CONCAT(UHS_AUSGANG) FROM patienten WHERE ID = " + id), "2026-12-16 18:00:00");
    EXPECT_EQ(Verlauf(id), "halle: Betroffenen entlassen (Zeit: 16.12.2026 18:00)");
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATBET|" + id + "|Betreuung Halle"});

    // The discharge closes the record: neither a second discharge time nor an edit is accepted
    // afterwards.
    r = Post("betreuung/betrpatiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 19:00"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Patient nicht gefunden oder bereits entlassen");
    r = Post("betreuung/savebetrpatient", {{"patid", id}, {"NAME", "X"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Kein Datensatz vorhanden / Patient bereits entlassen!");
}

TEST_F(Betreuung, RefusalsWriteNothing) {
    const std::string id = Aufnahme({{"NAME", "Berg"}});
    // The second person belongs to the other station, so "halle" can try to reach a foreign
    // record. Both persons stay for the whole test, hence the count of two below.
    const std::string fremd = Aufnahme({{"NAME", "Schule"}}, "schule");
    // One refused request with the expected answer. An empty Text means that only the status is
    // compared.
    struct TFall {
        const char* Wer;
        const char* Action;
        test::TFelder Felder;
        long Status;
        std::string Text;
    };
    // The cases run through missing and malformed times and IDs, texts of 501 characters against a
    // limit of 500, and persons of the other station. IDs of the two persons are filled in at run
    // time, so the table can only be built after the admissions.
    const TFall faelle[] = {
        {"halle",
         "betreuung/savebetrpatient",
         {{"patid", ""}},
         400,
         "Ungültiger Aufruf: '' ist kein gültiges Datum und Uhrzeit"},
        {"halle", "betreuung/savebetrpatient", {{"patid", id}, {"gebdatum", "0101"}}, 400, ""},
        {"halle",
         "betreuung/savebetrpatient",
         {{"patid", id}, {"ALLERGIEN", std::string(501, 'a')}},
         400,
         "Ungültiger Aufruf: Text zu lang für ALLERGIEN (höchstens 500 Zeichen)"},
        {"halle",
         "betreuung/savebetrpatient",
         {{"patid", "eins"}},
         403,
         "Keine Berechtigung: Der Parameter ist keine ganze Zahl"},
        {"halle",
         "betreuung/savebetrpatient",
         {{"patid", fremd}, {"NAME", "X"}},
         403,
         "UHS halle hat keine Berechtigung für den Patienten " + fremd},
        {"halle",
         "betreuung/betrpatiententlassen",
         {{"patid", id}},
         400,
         "Ungültiger Aufruf: Entlassungszeit fehlt"},
        {"halle",
         "betreuung/betrpatiententlassen",
         {{"patid", id}, {"UHS_AUSGANG", "nie"}},
         400,
         "Ungültiger Aufruf: 'nie' ist kein gültiges Datum und Uhrzeit"},
        {"halle",
         "betreuung/savebetroffenerverlauf",
         {{"patid", ""}, {"eintrag", "x"}},
         500,
         "Betroffener nicht gefunden"},
        {"halle",
         "betreuung/savebetroffenerverlauf",
         {{"patid", fremd}, {"eintrag", "x"}},
         403,
         "UHS halle hat keine Berechtigung für den Patienten " + fremd},
        {"halle",
         "betreuung/saveabwesenheit",
         {{"ABWESENHEIT_ID", ""}, {"BETROFFENER_ID", fremd}},
         403,
         "UHS halle hat keine Berechtigung für den Patienten " + fremd},
        {"halle",
         "betreuung/saveabwesenheit",
         {{"ABWESENHEIT_ID", ""}, {"BETROFFENER_ID", "x"}},
         400,
         "Ungültiger Aufruf: Betroffenen-ID fehlt oder ist ungültig"},
        {"halle",
         "betreuung/saveabwesenheit",
         {{"ABWESENHEIT_ID", ""}, {"BETROFFENER_ID", id}, {"BEMERKUNG", std::string(501, 'b')}},
         400,
         "Ungültiger Aufruf: Text zu lang für BEMERKUNG (höchstens 500 Zeichen)"},
        {"halle",
         "betreuung/saveabwesenheit",
         {{"ABWESENHEIT_ID", ""}, {"BETROFFENER_ID", id}, {"ABWESEND_VON", "morgen"}},
         400,
         ""},
        {"halle",
         "betreuung/deleteabwesenheit",
         {{"ABWESENHEIT_ID", "x"}},
         400,
         "Ungültiger Aufruf: Abwesenheits-ID fehlt oder ist ungültig"},
    };
    for (const TFall& f : faelle) {
        SCOPED_TRACE(std::string(f.Wer) + " " + f.Action + " " + f.Text);
        // Also removes the telegrams of the two admissions before the first case.
        Env().Telegramme().Clear();
        auto r = Post(f.Action, f.Felder, f.Wer);
        EXPECT_EQ(r.Status, f.Status) << Fehler(r);
        // rfind with position 0 matches only at the start of the text. "UHS halle hat keine
        // Berechtigung ..." is therefore checked as a refusal of rights by Verweigert, while
        // "Ungültiger Aufruf: ..." is compared with the error text of the answer.
        if (f.Text.rfind("UHS ", 0) == 0) {
            EXPECT_TRUE(test::Verweigert(r, f.Text));
        } else if (!f.Text.empty()) {
            EXPECT_EQ(Fehler(r), f.Text);
        }
        // Checked after each case and not once at the end, so that the trace names the request
        // that wrote something.
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten"), "2");
        // Shows the columns which the cases try to change: the name "X", a discharge time and the
        // overlong allergies.
        EXPECT_EQ(
            Wert("SELECT GROUP_CONCAT(CONCAT_WS('/', NAME, IFNULL(UHS_AUSGANG, '-'), IFNULL(ALLERGIEN, '-')) "
                 "ORDER BY ID) FROM patienten"),
            "Berg/-/-,Schule/-/-");
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM patientenverlauf"), "0");
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM betreuungsstelle_abwesenheiten"), "0");
        EXPECT_TRUE(Telegramme().empty());
    }
}

TEST_F(Betreuung, OnlyAnActiveCareStationSaves) {
    // The station of the login turned into a collection point, then ended.
    for (const char* aenderung : {"TYP = 0", "ENDE = NOW() - INTERVAL 1 HOUR"}) {
        SCOPED_TRACE(aenderung);
        // Changes the station row that all tests share, so it must be put back before the next
        // round.
        test::ExecScript(std::string("UPDATE uhs SET ") + aenderung + " WHERE LOGIN = 'halle'");
        auto r = Post("betreuung/savebetrpatient", {{"patid", ""}, {"uhs_eingang", "16.12.2026 10:00"}});
        // Restored straight after the request and before the checks. Both columns are set
        // whichever one was changed, and the end lies 30 days ahead, so that the station counts as
        // active again.
        test::ExecScript("UPDATE uhs SET TYP = 1, ENDE = NOW() + INTERVAL 30 DAY WHERE LOGIN = 'halle'");
        EXPECT_EQ(r.Status, 500);
        EXPECT_EQ(Fehler(r), "Betreuungsstelle nicht gefunden oder nicht aktiv");
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten"), "0");
    }
    // The counter-check: with the station restored the same admission works. "<NULL>" is what the
    // query for the highest ID would give on a table that is still empty.
    EXPECT_NE(Aufnahme(), "<NULL>");
}

TEST_F(Betreuung, Absences) {
    const std::string id = Aufnahme({{"NAME", "Berg"}});
    // A second person of the same station, needed below for an absence that is addressed with the
    // wrong person.
    const std::string anderer = Aufnahme({{"NAME", "Zweit"}});
    Env().Telegramme().Clear();
    // Von and Bis are sent as they stand; Gespeichert is the stored start and end, with "-" for an
    // open end, and Eintrag the history text that follows.
    struct TFall {
        const char* Von;
        const char* Bis;
        const char* Grund;
        const char* Gespeichert;
        const char* Eintrag;
    };
    // The history names the period only if both times are given as ISO texts, with "T" or a blank
    // between date and time. The last case has no end, so its entry gives just the reason. A new
    // absence is recorded as "bearbeitet" as well.
    const TFall faelle[] = {
        {"2026-12-16T10:00", "2026-12-16T12:30", "Arzttermin", "2026-12-16 10:00:00|2026-12-16 12:30:00",
         "Abwesenheit bearbeitet, Grund: Arzttermin, Zeit: 16.12.2026 10:00 - 16.12.2026 12:30"},
        {"2026-12-16 14:00:00", "2026-12-16 15:00:00", "Einkauf", "2026-12-16 14:00:00|2026-12-16 15:00:00",
         "Abwesenheit bearbeitet, Grund: Einkauf, Zeit: 16.12.2026 14:00 - 16.12.2026 15:00"},
        // German times are stored, but are no ISO 8601 texts: the entry names only the reason.
        {"16.12.2026 16:00", "16.12.2026 17:00", "Spaziergang", "2026-12-16 16:00:00|2026-12-16 17:00:00",
         "Abwesenheit bearbeitet, Grund: Spaziergang"},
        {"2026-12-16T18:00", "", "offen", "2026-12-16 18:00:00|-", "Abwesenheit bearbeitet, Grund: offen"},
    };
    for (const TFall& f : faelle) {
        SCOPED_TRACE(f.Grund);
        auto r = Post("betreuung/saveabwesenheit", {{"ABWESENHEIT_ID", ""},
                                                    {"BETROFFENER_ID", id},
                                                    {"ABWESEND_VON", f.Von},
                                                    {"ABWESEND_BIS", f.Bis},
                                                    {"BEMERKUNG", f.Grund}});
        ASSERT_EQ(r.Status, 200) << Fehler(r);
        EXPECT_EQ(r.Body, "");
        // The highest ID is the row just written, as the cases run one after another.
        EXPECT_EQ(Wert("SELECT CONCAT_WS('|', ABWESEND_VON, IFNULL(ABWESEND_BIS, '-')) FROM "
                       "betreuungsstelle_abwesenheiten ORDER BY ID DESC LIMIT 1"),
                  f.Gespeichert);
        EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf ORDER BY ID DESC LIMIT 1"), f.Eintrag);
    }
    // Unlike an admission or a discharge, none of the four absences sends a telegram.
    EXPECT_TRUE(Telegramme().empty());

    // Editing keeps the row; an absence of another person is not found.
    const std::string aid = Wert("SELECT MIN(ID) FROM betreuungsstelle_abwesenheiten");
    // The lowest ID is the first case, "Arzttermin". The edit sends no ABWESEND_VON, and the
    // stored start of 10:00 must survive that.
    auto r = Post("betreuung/saveabwesenheit",
                  {{"ABWESENHEIT_ID", aid}, {"BETROFFENER_ID", id}, {"BEMERKUNG", "Arzttermin verlängert"}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(
        Wert(
            "SELECT CONCAT_WS('|', BEMERKUNG, ABWESEND_VON) FROM betreuungsstelle_abwesenheiten WHERE ID = " +
            aid),
        "Arzttermin verlängert|2026-12-16 10:00:00");
    // Remembered to show that the refused request adds nothing to this person's history.
    const std::string verlauf = Verlauf(anderer);
    // Both persons belong to "halle", so the rights are not what stops this request: the absence
    // has to match the person named with it.
    r = Post("betreuung/saveabwesenheit",
             {{"ABWESENHEIT_ID", aid}, {"BETROFFENER_ID", anderer}, {"BEMERKUNG", "fremd"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Es wurde keine Abwesenheit gefunden.");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM betreuungsstelle_abwesenheiten WHERE BEMERKUNG = 'fremd'"), "0");
    EXPECT_EQ(Verlauf(anderer), verlauf);

    // Ending: once, then not found; another station's login is refused.
    r = Post("betreuung/deleteabwesenheit", {{"ABWESENHEIT_ID", aid}}, "schule");
    EXPECT_TRUE(test::Verweigert(r, "UHS schule hat keine Berechtigung für den Patienten " + id));
    r = Post("betreuung/deleteabwesenheit", {{"ABWESENHEIT_ID", aid}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "");
    // Ending an absence deletes its row; what remains is the history entry checked next.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM betreuungsstelle_abwesenheiten WHERE ID = " + aid), "0");
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf WHERE PATID = " + id + " ORDER BY ID DESC LIMIT 1"),
              "Abwesenheit beendet.");
    r = Post("betreuung/deleteabwesenheit", {{"ABWESENHEIT_ID", aid}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Abwesenheit nicht gefunden oder bereits gelöscht");

    // A discharged person's absences can still be recorded (within the access window).
    ASSERT_EQ(Post("betreuung/betrpatiententlassen",
                   {{"patid", id}, {"UHS_AUSGANG", FormatDateTime("dd.mm.yyyy hh:nn", Now())}})
                  .Status,
              302);
    // The discharge above is dated with Now() so that the person has only just left. The request
    // carries neither a start nor an end, and is still accepted.
    r = Post("betreuung/saveabwesenheit",
             {{"ABWESENHEIT_ID", ""}, {"BETROFFENER_ID", id}, {"BEMERKUNG", "danach"}});
    EXPECT_EQ(r.Status, 200) << Fehler(r);
}

// Sends times at several distances from now into four time fields and compares each answer with
// the shared table of future cases. Admission and discharge follow its rule for recorded times,
// both ends of an absence its rule for planned ones.
TEST_F(Betreuung, RecordedTimesAtMostADayAheadAbsencesUpToTenYears) {
    const std::string id = Aufnahme({{"NAME", "Berg"}});
    // The form sends times to the minute, so the stored seconds are expected to be zero.
    auto db = [](TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn", t) + ":00"; };
    // Taken once, so that the start sent in the last case and the one expected in Davor agree even
    // if the minute changes during the test.
    const TDateTime jetzt = Now();
    struct TFall {
        const char* Action;
        test::TFelder Felder;
        // The field that receives the time under test; Felder holds the rest of the form.
        const char* Feld;
        // Chooses which of the two expected texts of a future case applies.
        bool Geplant;
        // For ABWESEND_BIS this is the stored start and a "|". For ABWESEND_VON it stays empty,
        // because CONCAT_WS leaves out the NULL end together with its separator.
        std::string Davor; // the stored absence before the planned time
    };
    const TFall faelle[] = {
        {"betreuung/savebetrpatient", {{"patid", ""}, {"NAME", "Zukunft"}}, "uhs_eingang", false, ""},
        {"betreuung/betrpatiententlassen", {{"patid", id}}, "UHS_AUSGANG", false, ""},
        {"betreuung/saveabwesenheit",
         {{"ABWESENHEIT_ID", ""}, {"BETROFFENER_ID", id}},
         "ABWESEND_VON",
         true,
         ""},
        {"betreuung/saveabwesenheit",
         {{"ABWESENHEIT_ID", ""},
          {"BETROFFENER_ID", id},
          {"ABWESEND_VON", FormatDateTime("dd.mm.yyyy hh:nn", jetzt)}},
         "ABWESEND_BIS",
         true,
         db(jetzt) + "|"},
    };
    int gespeichert = 0;
    for (const TFall& f : faelle)
        for (const auto& s : test::kZukunftsFaelle) {
            SCOPED_TRACE(std::string(f.Feld) + " +" + std::to_string(s.Tage));
            // One value serves both the form and the expected row, so the two cannot fall into
            // different minutes.
            const TDateTime zeit = IncDay(Now(), s.Tage);
            test::TFelder felder = f.Felder;
            felder.push_back({f.Feld, FormatDateTime("dd.mm.yyyy hh:nn", zeit)});
            auto r = Post(f.Action, felder);
            // An empty text means that the time must be accepted.
            const std::string refusal = f.Geplant ? s.Geplant : s.Erfasst;
            if (refusal.empty()) {
                // This branch reads the absence table and expects 200, so it fits absences only;
                // an accepted admission or discharge would answer 302 and fail here.
                EXPECT_EQ(r.Status, 200) << Fehler(r);
                EXPECT_EQ(Wert("SELECT CONCAT_WS('|', ABWESEND_VON, ABWESEND_BIS) FROM "
                               "betreuungsstelle_abwesenheiten ORDER BY ID DESC LIMIT 1"),
                          f.Davor + db(zeit));
                ++gespeichert;
            } else {
                EXPECT_EQ(r.Status, 400);
                // The refusal begins with the name of the field, so a complaint about another
                // field of the form does not pass.
                EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: " + std::string(f.Feld) + refusal);
            }
        }
    // Refusals write nothing: one person, still admitted.
    EXPECT_EQ(Wert("SELECT GROUP_CONCAT(CONCAT_WS('/', NAME, IFNULL(UHS_AUSGANG, '-'))) FROM patienten"),
              "Berg/-");
    // Each accepted time made a row of its own, since every request sent an empty ABWESENHEIT_ID.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM betreuungsstelle_abwesenheiten"), std::to_string(gespeichert));
    // Three accepted distances for each of the two absence fields. The fixed number keeps the test
    // from passing when every time is refused; it has to follow a change of the shared cases.
    EXPECT_EQ(gespeichert, 6);
}

TEST_F(Betreuung, HistoryEntriesAndPages) {
    const std::string id = Aufnahme({{"NAME", "Verlaufsperson"}});
    auto r = Post("betreuung/savebetroffenerverlauf", {{"patid", id}, {"eintrag", "Tee getrunken"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(Verlauf(id), "halle: Tee getrunken");
    // An entry that is too long is refused as a whole, not cut: the history still holds just the
    // first one.
    r = Post("betreuung/savebetroffenerverlauf", {{"patid", id}, {"eintrag", std::string(70000, 'x')}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Verlauf(id), "halle: Tee getrunken");

    r = Env().Get("/", "halle");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(r.Body.find("Verlaufsperson"), std::string::npos);
    r = Env().Get("/html/betreuung/betroffener?patid=" + id, "halle");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(r.Body.find("Tee getrunken"), std::string::npos);
    r = Env().Get("/", "schule");
    // The status comes first, because an error page would not contain the name either.
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body.find("Verlaufsperson"), std::string::npos);
}

// The start page counts the absences running now: one planned for later does not make the person absent.
TEST_F(Betreuung, TheStartPageCountsOnlyAbsencesRunningNow) {
    const std::string id = Aufnahme({{"NAME", "Abwesenheitsperson"}});
    // Reads the person's absence count out of the start page's HTML. A missing row gives a text of
    // its own, so the comparison fails with a readable value. It is built as std::string because
    // all returns of the lambda must have the same type.
    auto absent = [&] {
        auto r = Env().Get("/", "halle");
        EXPECT_EQ(r.Status, 200) << r.Body;
        size_t row = r.Body.find("<tr data-patid=\"" + id + "\">");
        if (row == std::string::npos) return std::string("<keine Zeile>");
        size_t cell = row;
        // Each step moves past the next "<td>", whose length is 4, so after six steps cell stands
        // at the content of the sixth such cell. A column added before it, or a cell with
        // attributes, changes the number of steps.
        for (int i = 0; i < 6; ++i) cell = r.Body.find("<td>", cell) + 4;
        return r.Body.substr(cell, r.Body.find("</td>", cell) - cell);
    };
    EXPECT_EQ(absent(), "0");
    // The times come from the database's own NOW(), so the two days ahead do not depend on the
    // clock of the test process.
    test::ExecScript(
        "INSERT INTO betreuungsstelle_abwesenheiten (BETROFFENER_ID, ABWESEND_VON, ABWESEND_BIS) "
        "VALUES (" +
        id + ", NOW() + INTERVAL 2 DAY, NOW() + INTERVAL 3 DAY)");
    EXPECT_EQ(absent(), "0");
    // Adds one absence that began an hour ago and has no end, and one that ended yesterday.
    test::ExecScript(
        "INSERT INTO betreuungsstelle_abwesenheiten (BETROFFENER_ID, ABWESEND_VON, ABWESEND_BIS) "
        "VALUES (" +
        id + ", NOW() - INTERVAL 1 HOUR, NULL), (" + id +
        ", NOW() - INTERVAL 2 DAY, NOW() - INTERVAL 1 DAY)");
    // Of the three stored rows only the open one is running: an absence without an end counts from
    // its start on.
    EXPECT_EQ(absent(), "1");
}
