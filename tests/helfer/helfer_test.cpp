// Helpers over HTTP against MariaDB: registration desk, master data, the helpers of an incident.
#include <gtest/gtest.h>

#include "common/sysformat.h"
#include "support/einsatzenv.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::Fehler;
using test::Scalar;

namespace {

// Gives each test empty helper tables and a recorder for the telegrams sent while it runs. The
// tests read back the newest ID with MAX(ID), which works because they are the ones filling these
// tables.
class Helfer : public ::testing::Test {
protected:
    void SetUp() override {
        Env();
        test::TruncateTables({"helfer", "helfer_registrierung", "helfer_stammdaten"});
        // Emptied as the last step of the set-up, so that the comparisons with an exact list see
        // only what the test itself triggers.
        Telegramme.Clear();
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return Env().Action(action, f);
    }
    // The table name goes into the SQL text as given, and the count comes back as a string, which
    // is why the tests compare with "0" or std::to_string.
    static std::string Anzahl(const std::string& table) { return Scalar("SELECT COUNT(*) FROM " + table); }
    test::TTelegramRecorder Telegramme;
};

using TTelegramme = std::vector<std::string>;

} // namespace

TEST_F(Helfer, RegistrationLifecycle) {
    // An empty helferid creates a new registration. The birth date is typed without dots, and
    // 010190 has to arrive in the database as 1990-01-01.
    auto r = Post("helfer/savehelfer", {{"helferid", ""},
                                        {"name", "Meier"},
                                        {"VORNAME", "Anna"},
                                        {"gebdatum", "010190"},
                                        {"ORGANISATION", "DRK"},
                                        {"EINSATZMITTEL", "RTW 1"},
                                        {"BEGINN_ZEIT", "16.12.2026 08:00"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/html/helferregistrierung/helferregistrierung");
    // The later requests address the registration by this ID, so the status check above is an
    // ASSERT.
    const std::string id = Scalar("SELECT MAX(ID) FROM helfer_registrierung");
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', NAME, VORNAME, GEBDATUM, ORGANISATION, EINSATZMITTEL, BEGINN_ZEIT) "
               "FROM helfer_registrierung"),
        "Meier|Anna|1990-01-01|DRK|RTW 1|2026-12-16 08:00:00");
    // An edit keeps what it does not name.
    r = Post("helfer/savehelfer", {{"helferid", id}, {"name", "Meier"}, {"gebdatum", "1.2.1991"}});
    // The day comes first in the input: 1.2.1991 is stored as the first of February.
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', VORNAME, GEBDATUM) FROM helfer_registrierung"),
              "Anna|1991-02-01");
    // Discharging without an end time leaves it active; with one it ends it for good.
    r = Post("helfer/helferentlassen", {{"helferid", id}});
    // A discharge without ENDE_ZEIT still answers 200, so only the query that follows shows that
    // nothing was ended.
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM helfer_registrierung WHERE ENDE_ZEIT IS NULL"), "1");
    r = Post("helfer/helferentlassen", {{"helferid", id}, {"ENDE_ZEIT", "16.12.2026 18:00"}});
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(Scalar("SELECT CONCAT(ENDE_ZEIT) FROM helfer_registrierung"), "2026-12-16 18:00:00");
    // Once ENDE_ZEIT is set, the row can be neither discharged again nor edited. Both actions give
    // the same answer as for an unknown helper, with status 500.
    for (const char* action : {"helfer/helferentlassen", "helfer/savehelfer"}) {
        r = Post(action, {{"helferid", id}, {"ENDE_ZEIT", "16.12.2026 19:00"}});
        EXPECT_EQ(r.Status, 500) << action;
        EXPECT_EQ(Fehler(r), "Helfer nicht gefunden oder bereits entlassen.") << action;
    }
    // Creating, editing and discharging a registration sends no telegram, unlike the changes to an
    // incident's helpers in the tests below.
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

TEST_F(Helfer, MasterDataAndQuickAssignment) {
    // The year 57 is read as 1957 because it lies above the last two digits of the current year.
    // This request uses the real clock, so the expectation holds until 2057.
    auto r = Post("helfer/neuaufnahme", {{"name", "Schulz"},
                                         {"VORNAME", "Jan"},
                                         {"gebdatum", "311257"},
                                         {"BEMERKUNGEN", "Sprechfunker"},
                                         {"SPRACHEN", "Polnisch"}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "");
    const std::string person = Scalar("SELECT MAX(ID) FROM helfer_stammdaten");
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', NAME, VORNAME, GEBDATUM) FROM helfer_stammdaten"),
              "Schulz|Jan|1957-12-31");
    // The assignment copies the person from the master data into a new helfer row. BEMERKUNGEN
    // lands in the column BEMERKUNG and rufname in EM, so the field names of the request and the
    // columns differ.
    r = Post("einsatz/helferschnellerfassung",
             {{"helferid", person}, {"einsatznummer", "5"}, {"rufname", "GW 2"}, {"funktion", "Fahrer"}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    const std::string id = Scalar("SELECT MAX(ID) FROM helfer");
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', EINSATZNUMMER, NAME, VORNAME, GEBDATUM, BEMERKUNG, SPRACHEN, EM, "
                     "FUNKTION) FROM helfer"),
              "5|Schulz|Jan|1957-12-31|Sprechfunker|Polnisch|GW 2|Fahrer");
    // The last part is the ID of the new helfer row, not that of the person in the master data.
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|HELFER|5|" + id}));

    // Refusals of the quick assignment write nothing.
    struct TFall {
        test::TFormFields Felder;
        int Status;
        const char* Text;
    } faelle[] = {
        {{{"helferid", "x"}, {"einsatznummer", "5"}},
         400,
         "Ungültiger Aufruf: HelferID fehlt oder ist ungültig."},
        {{{"helferid", person}, {"einsatznummer", ""}},
         400,
         "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig."},
        {{{"helferid", person}, {"einsatznummer", "7"}},
         403,
         "Keine Berechtigung: Einsatz bereits abgeschlossen."},
        {{{"helferid", "99999"}, {"einsatznummer", "5"}},
         400,
         "Ungültiger Aufruf: Helfer wurde nicht gefunden und konnte nicht zugeordnet werden."},
        {{{"helferid", person}, {"einsatznummer", "5"}, {"rufname", std::string(31, 'R')}},
         400,
         "Ungültiger Aufruf: Text zu lang für rufname (höchstens 30 Zeichen)"},
        // the same person once per incident
        {{{"helferid", person}, {"einsatznummer", "5"}},
         400,
         "Ungültiger Aufruf: Der Helfer ist diesem Einsatz bereits zugeordnet."},
    };
    // Drops the telegram of the successful assignment, so that the check at the end speaks only
    // for the refusals.
    Telegramme.Clear();
    // The assignment made above has to stay in place, because the last case repeats it for the
    // same person and incident and must be refused as a duplicate.
    for (auto& f : faelle) {
        r = Post("einsatz/helferschnellerfassung", f.Felder);
        EXPECT_EQ(r.Status, f.Status) << f.Text;
        EXPECT_EQ(Fehler(r), f.Text);
    }
    // The one row is the assignment from before the loop.
    EXPECT_EQ(Anzahl("helfer"), "1");
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

// Follows one helper of incident 5 through creation, edit and deletion. The telegrams are checked
// once at the end, so their order counts as well as their number.
TEST_F(Helfer, IncidentHelperSaveAndDelete) {
    // "h" stands for today, so the stored date changes with the day of the run. The query compares
    // it with CURDATE() and yields 1 for a match instead of a fixed date.
    auto r = Post("einsatz/savehelfer", {{"einsatznummer", "5"},
                                         {"helferid", ""},
                                         {"name", "Kraus"},
                                         {"gebdatum", "h"},
                                         {"EM", "ELW 1"},
                                         {"BEGINN", "16.12.2026 07:30"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/html/helfereinsatz/helfereinsatz?einsatznummer=5");
    const std::string id = Scalar("SELECT MAX(ID) FROM helfer");
    // Read while the row still exists: the telegram of the deletion carries this value, and by the
    // time it is compared the row is gone.
    const std::string uid = Scalar("SELECT UNIQUE_ID FROM helfer");
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', NAME, EM, BEGINN, GEBDATUM = CURDATE()) FROM helfer"),
              "Kraus|ELW 1|2026-12-16 07:30:00|1");
    // The edit names neither name nor gebdatum. NAME keeps its value, but GEBDATUM becomes NULL,
    // so a caller who wants to keep the birth date has to send it again.
    r = Post("einsatz/savehelfer", {{"einsatznummer", "5"}, {"helferid", id}, {"FUNKTION", "Melder"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', NAME, FUNKTION, GEBDATUM IS NULL) FROM helfer"),
              "Kraus|Melder|1");
    // Another incident's helper is not found.
    r = Post("einsatz/savehelfer", {{"einsatznummer", "6"}, {"helferid", id}});
    // The ID exists, but under incident 5. The helper is looked up by incident and ID together, so
    // a request for incident 6 cannot change it.
    EXPECT_EQ(Fehler(r), "Helfer nicht gefunden oder bereits entlassen.");
    r = Post("einsatz/deletehelfer", {{"einsatznummer", "5"}, {"helferid", id}});
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(Anzahl("helfer"), "0");
    // Gone already: an empty answer and no telegram.
    r = Post("einsatz/deletehelfer", {{"einsatznummer", "5"}, {"helferid", id}});
    EXPECT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Body, "");
    // Three telegrams for creation, edit and deletion, and only the last has the UNIQUE_ID as an
    // extra part. The refused save for incident 6 and the repeated deletion add nothing.
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"EINSATZ|HELFER|5|" + id, "EINSATZ|HELFER|5|" + id,
                                                   "EINSATZ|HELFER|5|" + id + "|" + uid}));
}

// Each case breaks one rule, and no row or telegram may result from any of them. The birth dates
// 31.02.1990 and 12345 behave differently in NormalizeDateInput, where the first comes back
// unchanged and the second throws, yet here both must end in the same message. Other date fields
// quote the refused text instead.
TEST_F(Helfer, BadInputWritesNothing) {
    // One character more than the 100 that NAME may hold.
    const std::string lang(101, 'x');
    struct TFall {
        const char* Action;
        test::TFormFields Felder;
        int Status;
        std::string Text;
    } faelle[] = {
        {"einsatz/savehelfer",
         {{"einsatznummer", "5"}, {"name", "A"}, {"gebdatum", "31.02.1990"}},
         400,
         "Ungültiger Aufruf: Geburtsdatum ist kein gültiges Datum."},
        {"einsatz/savehelfer",
         {{"einsatznummer", "5"}, {"name", "A"}, {"gebdatum", "12345"}},
         400,
         "Ungültiger Aufruf: Geburtsdatum ist kein gültiges Datum."},
        {"helfer/savehelfer",
         {{"name", "A"}, {"gebdatum", "31.02.1990"}},
         400,
         "Ungültiger Aufruf: Geburtsdatum ist kein gültiges Datum."},
        {"helfer/neuaufnahme",
         {{"name", "A"}, {"gebdatum", "1,5"}},
         400,
         "Ungültiger Aufruf: Geburtsdatum ist kein gültiges Datum."},
        {"helfer/savehelfer",
         {{"name", "A"}, {"BEGINN_ZEIT", "morgen"}},
         400,
         "Ungültiger Aufruf: 'morgen' ist kein gültiges Datum und Uhrzeit"},
        {"einsatz/savehelfer",
         {{"einsatznummer", "5"}, {"name", "A"}, {"ENDE", "32.12.2026"}},
         400,
         "Ungültiger Aufruf: '32.12.2026' ist kein gültiges Datum und Uhrzeit"},
        {"helfer/savehelfer",
         {{"name", lang}},
         400,
         "Ungültiger Aufruf: Text zu lang für NAME (höchstens 100 Zeichen)"},
        {"helfer/neuaufnahme",
         {{"name", "A"}, {"PLZ", "12345678901"}},
         400,
         "Ungültiger Aufruf: Text zu lang für PLZ (höchstens 10 Zeichen)"},
        {"einsatz/savehelfer",
         {{"einsatznummer", "5"}, {"name", "A"}, {"EM", std::string(31, 'E')}},
         400,
         "Ungültiger Aufruf: Text zu lang für EM (höchstens 30 Zeichen)"},
        {"helfer/savehelfer",
         {{"helferid", "1x"}, {"name", "A"}},
         400,
         "Ungültiger Aufruf: HelferID fehlt oder ist ungültig."},
        {"einsatz/savehelfer",
         {{"einsatznummer", ""}, {"name", "A"}},
         400,
         "Ungültiger Aufruf: Einsatznummer fehlt."},
        {"einsatz/savehelfer",
         {{"einsatznummer", "fünf"}, {"name", "A"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"einsatz/savehelfer",
         {{"einsatznummer", "7"}, {"name", "A"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"einsatz/deletehelfer",
         {{"einsatznummer", "7"}, {"helferid", "1"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"einsatz/deletehelfer",
         {{"einsatznummer", "5"}, {"helferid", ""}},
         400,
         "Ungültiger Aufruf: Helfer-ID fehlt."},
        {"einsatz/savehelfer",
         {{"einsatznummer", "4711"}, {"name", "A"}},
         500,
         "Es konnte kein Einsatz mit der Einsatznummer 4711 gefunden werden"},
    };
    // The deletion in closed incident 7 names a helper that is not in the emptied table, yet 403
    // is expected: the incident is checked before the helper. The unknown incident 4711 gives 500,
    // and its message has no prefix for a bad request.
    for (auto& f : faelle) {
        auto r = Post(f.Action, f.Felder);
        EXPECT_EQ(r.Status, f.Status) << f.Action << " " << f.Text;
        EXPECT_EQ(Fehler(r), f.Text) << f.Action;
    }
    // All three tables are counted because the cases are spread over the actions that write to
    // them.
    EXPECT_EQ(Anzahl("helfer"), "0");
    EXPECT_EQ(Anzahl("helfer_registrierung"), "0");
    EXPECT_EQ(Anzahl("helfer_stammdaten"), "0");
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

// Runs each time field against each offset of kZukunftsFaelle. Only ENDE of an incident's helper
// counts as planned; the begin times and the end of a registration are recorded times with the
// narrow limit.
TEST_F(Helfer, RecordedTimesAtMostADayAheadPlannedOnesUpToTenYears) {
    // This registration is the target of the discharge case. It has no times of its own, so the
    // final query can tell whether a refused request wrote one.
    ASSERT_EQ(Post("helfer/savehelfer", {{"helferid", ""}, {"name", "Aktiv"}}).Status, 302);
    const std::string registriert = Scalar("SELECT MAX(ID) FROM helfer_registrierung");
    // Feld is both the name of the posted field and the start of the expected message. Geplant
    // selects which of the two refusal texts of an offset applies. Gespeichert may stay empty for
    // recorded times, because the final count of one registration requires that every offset is
    // refused for them.
    struct TFall {
        const char* Action;
        test::TFormFields Felder;
        const char* Feld;
        bool Geplant;
        const char* Gespeichert; // the field of the newest row of a planned time
    } faelle[] = {
        {"helfer/savehelfer", {{"helferid", ""}, {"name", "A"}}, "BEGINN_ZEIT", false, ""},
        {"helfer/savehelfer", {{"helferid", ""}, {"name", "A"}}, "ENDE_ZEIT", false, ""},
        {"helfer/helferentlassen", {{"helferid", registriert}}, "ENDE_ZEIT", false, ""},
        {"einsatz/savehelfer",
         {{"einsatznummer", "5"}, {"helferid", ""}, {"name", "A"}},
         "BEGINN",
         false,
         ""},
        {"einsatz/savehelfer",
         {{"einsatznummer", "5"}, {"helferid", ""}, {"name", "A"}},
         "ENDE",
         true,
         "SELECT CONCAT(ENDE) FROM helfer ORDER BY ID DESC LIMIT 1"},
    };
    int gespeichert = 0;
    for (const TFall& f : faelle)
        for (const auto& s : test::kZukunftsFaelle) {
            SCOPED_TRACE(std::string(f.Action) + " " + f.Feld + " +" + std::to_string(s.Tage));
            // The time is taken anew for each request, so the offset counts from the moment of
            // posting and not from the start of the test.
            const TDateTime zeit = IncDay(Now(), s.Tage);
            // A copy, because the same base fields serve every offset and would otherwise collect
            // one more time value with each round.
            test::TFormFields felder = f.Felder;
            // In these formats nn stands for the minutes, since mm is the month.
            felder.push_back({f.Feld, FormatDateTime("dd.mm.yyyy hh:nn", zeit)});
            auto r = Post(f.Action, felder);
            // The table holds the tail of the message, which is put behind the field name; an
            // empty tail means that the offset is accepted.
            const std::string refusal = f.Geplant ? s.Geplant : s.Erfasst;
            if (refusal.empty()) {
                EXPECT_EQ(r.Status, 302) << Fehler(r);
                // The request carries no seconds, so the stored value must end in :00 whatever the
                // clock showed.
                EXPECT_EQ(Scalar(f.Gespeichert), FormatDateTime("yyyy-mm-dd hh:nn", zeit) + ":00");
                ++gespeichert;
            } else {
                EXPECT_EQ(r.Status, 400);
                EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: " + std::string(f.Feld) + refusal);
            }
        }
    // Refusals write nothing: the registration is still active.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', COUNT(*), SUM(ENDE_ZEIT IS NULL), SUM(BEGINN_ZEIT IS NULL)) FROM "
                     "helfer_registrierung"),
              "1|1|1");
    // Each accepted planned time created one helper, so a row from a refused request would make
    // the counts differ.
    EXPECT_EQ(Anzahl("helfer"), std::to_string(gespeichert));
    // Pins the number of accepted offsets. Without it the test would also pass if every planned
    // time were expected to be refused and no value were ever compared.
    EXPECT_EQ(gespeichert, 3);
}
