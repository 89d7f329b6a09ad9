// Station duty over HTTP: events and their placement, the sealed log book, the duty roster.
#include <gtest/gtest.h>

#include "common/sysformat.h"
#include "common/textutil.h"
#include "support/einsatzenv.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::Fehler;
using test::Scalar;

namespace {

// Posts events, log book entries and roster values to the station duty actions and compares the
// stored rows, the answers and the telegrams. SetUp brings the tables to a known state before each
// test: events, log book and directories are emptied, the roster is overwritten in place, and one
// street and one object are entered for the placement lookup. The recorder is cleared last, so a
// test sees only telegrams from its own requests.
class Wachbetrieb : public ::testing::Test {
protected:
    void SetUp() override {
        Env();
        test::TruncateTables({"ereignisse", "wachbuch", "strassen", "objekte"});
        // The roster keeps its rows and is filled with "alt", so a later "alt" means that a save
        // did not touch the position.
        test::ExecScript("UPDATE wacheinteilung_aktuell SET WERT1 = 'alt', WERT2 = 'alt'");
        // The coordinates all differ, so a stored pair tells its source: 7.1 and 50.7 for the
        // first street row, 9 and 9 for its duplicate, 7.2 and 50.8 for the object.
        test::ExecScript(
            "INSERT INTO strassen (ORT, ORTSTEIL, STRASSE, KOORDX, KOORDY) VALUES ('Bonn', 'Mitte', 'Markt', "
            "7.1, "
            "50.7), ('Bonn', 'Mitte', 'Markt', 9, 9);\n"
            "INSERT INTO objekte (ORT, ORTSTEIL, STRASSE, OBJEKT, KOORDX, KOORDY) VALUES ('Bonn', 'Mitte', "
            "'Markt', 'Rathaus', 7.2, 50.8)");
        Telegramme.Clear();
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    static test::THttpResult Post(const std::string& action, const test::TFormFields& f) {
        return Env().Action(action, f);
    }
    test::TTelegramRecorder Telegramme;
};

using TTelegramme = std::vector<std::string>;

} // namespace

// Saves the same event with different objects and coordinates to show which source places it, then
// checks the stored times and one telegram per event.
TEST_F(Wachbetrieb, EventPlacementOrder) {
    // KOORDX decides whether sent coordinates count. KOORDY is "1,5" in every case, yet with an
    // empty KOORDX both values come from a directory. The decimal comma is converted, so "6,5" is
    // stored as 6.5.
    struct TFall {
        const char* Objekt;
        const char* Koordx;
        const char* Ergebnis;
    } faelle[] = {
        {"Rathaus", "", "7.2|50.8"},   // the object overrides the street
        {"Kirche", "", "7.1|50.7"},    // the street's first row alone
        {"Rathaus", "6,5", "6.5|1.5"}, // coordinates sent: neither directory
    };
    for (const TFall& f : faelle) {
        // The begin is sent in the German date form and the end in the ISO form; both must be
        // understood.
        auto r = Post("wachbetrieb/saveereignis", {{"id", ""},
                                                   {"BEZEICHNUNG", "Markt"},
                                                   {"ORT", "Bonn"},
                                                   {"ORTSTEIL", "Mitte"},
                                                   {"STRASSE", "Markt"},
                                                   {"OBJEKTNAME", f.Objekt},
                                                   {"KOORDX", f.Koordx},
                                                   {"KOORDY", "1,5"},
                                                   {"beginn_date", "16.12.2026"},
                                                   {"beginn_time", "08:00"},
                                                   {"ende_date", "2026-12-17"},
                                                   {"ende_time", "08:30"}});
        ASSERT_EQ(r.Status, 302) << Fehler(r);
        EXPECT_EQ(r.Header("location"), "/html/ereignisse/ereignisse");
        EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', KOORDX, KOORDY) FROM ereignisse ORDER BY ID DESC LIMIT 1"),
                  f.Ergebnis)
            << f.Objekt << " " << f.Koordx;
    }
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', BEGINN, ENDE, LASTUSER, LASTCHANGE IS NOT NULL) FROM ereignisse "
                     "ORDER BY ID LIMIT 1"),
              "2026-12-16 08:00:00|2026-12-17 08:30:00|Meier|1");
    // The IDs are expected to follow each other without a gap, in the order of the requests.
    const int id = std::stoi(Scalar("SELECT MIN(ID) FROM ereignisse"));
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|EREIGNIS|" + std::to_string(id),
                                                   "UPDATE|EREIGNIS|" + std::to_string(id + 1),
                                                   "UPDATE|EREIGNIS|" + std::to_string(id + 2)}));
}

// Checks the link filter twice: when an event is saved, and when the page shows links that were
// written straight into the table.
TEST_F(Wachbetrieb, InfoLinks) {
    // An accepted link starts with a scheme and "://" once outer blanks are cut. The scheme begins
    // with a letter and may then hold digits, plus, dot and hyphen, as in "ftp+x.1-y". Script and
    // data schemes are dropped in any case, and so is text before the link. A dropped link is
    // stored as an empty string and the request still succeeds.
    struct TFall {
        const char* Eingabe;
        const char* Gespeichert;
    } faelle[] = {
        {"https://wiki.example/ereignis", "https://wiki.example/ereignis"},
        {"  ftp+x.1-y://server/a  ", "ftp+x.1-y://server/a"},
        {"C:\\Ereignisse\\plan.pdf", ""},
        {"javascript://%0aalert(1)", ""},
        {"JavaScript://x", ""},
        {"DATA://text", ""},
        {"vbscript://x", ""},
        {"1http://x", ""},
        {"ht tp://x", ""},
        {"://x", ""},
        {"siehe https://x", ""},
    };
    // The row starts with a valid link, so an empty value later proves that the old link was
    // overwritten and not merely kept out.
    auto r = Post("wachbetrieb/saveereignis", {{"id", ""}, {"info_pfad", "https://vorher"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    const std::string id = Scalar("SELECT ID FROM ereignisse");
    for (const TFall& f : faelle) {
        // The ID makes this an update of the same row, which is why the queries here need no
        // WHERE.
        r = Post("wachbetrieb/saveereignis", {{"id", id}, {"info_pfad", f.Eingabe}});
        ASSERT_EQ(r.Status, 302) << Fehler(r);
        EXPECT_EQ(Scalar("SELECT INFO_PFAD FROM ereignisse"), f.Gespeichert) << f.Eingabe;
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ereignisse"), "1");
    // a link another program stored passes the same filter before the page links it
    test::ExecScript(
        "INSERT INTO ereignisse (BEZEICHNUNG, INFO_PFAD) VALUES ('Fremd 1', 'javascript:alert(1)'), "
        "('Fremd 2', ' JavaScript://%0aalert(2)'), ('Fremd 3', 'data://text'), "
        "('Gut', 'https://wiki.example/gut')");
    auto page = Env().Get("/html/ereignisse/ereignisse");
    ASSERT_EQ(page.Status, 200);
    // The body is lowered first, so a scheme in mixed case is found as well.
    EXPECT_EQ(LowerCase(page.Body).find("href=\"javascript"), std::string::npos);
    EXPECT_EQ(LowerCase(page.Body).find("href=\"data"), std::string::npos);
    EXPECT_NE(page.Body.find("href=\"https://wiki.example/gut\""), std::string::npos);
}

// Sends events that must be refused, and checks at the end that none of them left a row or a
// telegram.
TEST_F(Wachbetrieb, BadEventsLeaveNoRow) {
    // A well-formed but unknown ID answers 404, a malformed one 400. The link case has 8
    // characters of scheme plus 1000, so 1008 against a limit of 1000. The reversed period uses
    // two valid times on one day, so only their order can cause the refusal.
    struct TFall {
        test::TFormFields Felder;
        int Status;
        std::string Text;
    } faelle[] = {
        {{{"id", ""}, {"beginn_date", "31.02.2026"}, {"beginn_time", "08:00"}},
         400,
         "Ungültiger Aufruf: '31.02.2026 08:00' ist kein gültiges Datum und Uhrzeit"},
        {{{"id", ""}, {"ende_date", "16.12.2026"}, {"ende_time", "25:00"}},
         400,
         "Ungültiger Aufruf: '16.12.2026 25:00' ist kein gültiges Datum und Uhrzeit"},
        // before 2000, more than ten years ahead, or ending before it begins
        {{{"id", ""}, {"beginn_date", "31.12.1999"}, {"beginn_time", "08:00"}},
         400,
         "Ungültiger Aufruf: BEGINN liegt vor dem Jahr 2000"},
        {{{"id", ""}, {"ende_date", "01.01.2100"}, {"ende_time", "08:00"}},
         400,
         "Ungültiger Aufruf: ENDE liegt mehr als zehn Jahre in der Zukunft"},
        {{{"id", ""},
          {"beginn_date", "16.12.2026"},
          {"beginn_time", "10:00"},
          {"ende_date", "16.12.2026"},
          {"ende_time", "09:00"}},
         400,
         "Ungültiger Aufruf: Das Ende liegt vor dem Beginn"},
        {{{"id", "abc"}}, 400, "Ungültiger Aufruf: Ereignis-ID ist ungültig"},
        {{{"id", "999"}}, 404, "Datensatz nicht gefunden"},
        {{{"id", ""}, {"BEZEICHNUNG", std::string(201, 'b')}},
         400,
         "Ungültiger Aufruf: Text zu lang für BEZEICHNUNG (höchstens 200 Zeichen)"},
        {{{"id", ""}, {"info_pfad", "https://" + std::string(1000, 'i')}},
         400,
         "Ungültiger Aufruf: Text zu lang für info_pfad (höchstens 1000 Zeichen)"},
    };
    for (auto& f : faelle) {
        auto r = Post("wachbetrieb/saveereignis", f.Felder);
        EXPECT_EQ(r.Status, f.Status) << f.Text;
        EXPECT_EQ(Fehler(r), f.Text);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ereignisse"), "0");
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}

// Runs the shared table of future offsets against the begin and the end separately, so each field
// has to enforce the limit by itself.
TEST_F(Wachbetrieb, EventsArePlannedUpToTenYearsAhead) {
    int gespeichert = 0;
    for (const char* feld : {"BEGINN", "ENDE"})
        for (const auto& [tage, erfasst, refusal] : test::kZukunftsFaelle) {
            SCOPED_TRACE(std::string(feld) + " +" + std::to_string(tage));
            const TDateTime zeit = IncDay(Now(), tage);
            // The form fields use the lower-case column name, so BEGINN is sent as beginn_date and
            // beginn_time.
            const std::string name = LowerCase(feld);
            auto r = Post("wachbetrieb/saveereignis", {{"id", ""},
                                                       {name + "_date", FormatDateTime("dd.mm.yyyy", zeit)},
                                                       {name + "_time", FormatDateTime("hh:nn", zeit)}});
            // An empty refusal text marks an offset that must be saved; otherwise it is the rest
            // of the message after the field name.
            if (*refusal == 0) {
                EXPECT_EQ(r.Status, 302) << Fehler(r);
                // The form carries no seconds, so the stored time must end in ":00" whatever the
                // second of the current time.
                EXPECT_EQ(Scalar(std::string("SELECT CONCAT(") + feld +
                                 ") FROM ereignisse ORDER BY ID DESC LIMIT 1"),
                          FormatDateTime("yyyy-mm-dd hh:nn", zeit) + ":00");
                ++gespeichert;
            } else {
                EXPECT_EQ(r.Status, 400);
                EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: " + std::string(feld) + refusal);
            }
        }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ereignisse"), std::to_string(gespeichert));
    // The fixed number keeps the test from passing on an empty table: three accepted offsets for
    // each of the two fields.
    EXPECT_EQ(gespeichert, 6);
}

// Writes three entries, two of them identical and one empty, and recomputes their seals in SQL.
TEST_F(Wachbetrieb, LogBookIsSealed) {
    for (int i = 0; i < 2; ++i) {
        auto r = Post("wachbetrieb/savewachbuch", {{"eintrag", "Fahrzeughalle kontrolliert"}});
        ASSERT_EQ(r.Status, 302) << Fehler(r);
        EXPECT_EQ(r.Header("location"), "/html/wachbuch/wachbuch");
    }
    // An empty entry is accepted and sealed like the others.
    auto r = Post("wachbetrieb/savewachbuch", {{"eintrag", ""}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    // CONCAT gives NULL if one part is NULL, so the count of 3 also shows that the empty text was
    // stored as an empty string.
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM wachbuch WHERE CHECKSUM = SHA2(CONCAT(ADD_TIMESTAMP, BENUTZER, 'VYX', "
               "EINTRAG), 256) AND BENUTZER = 'Meier'"),
        "3");
    // The insert time is part of the seal: the same text sealed at another second differs.
    EXPECT_NE(
        Scalar("SELECT SHA2(CONCAT(ADD_TIMESTAMP + INTERVAL 1 SECOND, BENUTZER, 'VYX', EINTRAG), 256) FROM "
               "wachbuch LIMIT 1"),
        Scalar("SELECT CHECKSUM FROM wachbuch LIMIT 1"));
    EXPECT_EQ(Telegramme.Telegrams(), (TTelegramme{"UPDATE|WACHB", "UPDATE|WACHB", "UPDATE|WACHB"}));
    // A text the column would cut is refused: its seal would no longer match.
    r = Post("wachbetrieb/savewachbuch", {{"eintrag", std::string(65536, 'e')}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: Text zu lang für eintrag (höchstens 65535 Zeichen)");
    // The refused entry left no row, so the three earlier ones remain.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wachbuch"), "3");
}

// Sends one form that mixes valid, incomplete and out-of-range positions, then one with a value
// that is too long, and checks which roster rows changed.
TEST_F(Wachbetrieb, RosterRules) {
    // The number after the underscore is the position, and upper-case names count too. WERT1
    // decides whether a position is written: 7 has no second value and gets NULL there, while 9
    // sends only the second and stays as it was. Positions 0 and 201 are passed over without
    // failing the request.
    auto r = Post("wachbetrieb/savewacheinteilung", {{"wert1_1", "Meier"},
                                                     {"WERT2_1", "Fahrer"},
                                                     {"wert1_7", "Schulz"},
                                                     {"wert2_9", "nur zwei"},
                                                     {"wert1_200", "Letzter"},
                                                     {"wert2_200", ""},
                                                     {"wert1_201", "zu weit"},
                                                     {"wert1_0", "zu klein"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/html/wacheinteilung/wacheinteilung");
    // COALESCE makes NULL visible, which CONCAT_WS would skip. Position 2 was not sent and serves
    // as the comparison, and the sent empty value at 200 stays an empty string, not NULL.
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('=', POS, COALESCE(WERT1, 'NULL'), COALESCE(WERT2, 'NULL')) "
               "ORDER BY POS SEPARATOR ';') FROM wacheinteilung_aktuell WHERE POS IN (1, 2, 7, 9, 200)"),
        "1=Meier=Fahrer;2=alt=alt;7=Schulz=NULL;9=alt=alt;200=Letzter=");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wacheinteilung_aktuell"), "200");
    // Of the 200 rows only 1, 7 and 200 changed, which leaves 197.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wacheinteilung_aktuell WHERE WERT1 = 'alt'"), "197");
    // A value longer than its column refuses the whole request.
    r = Post("wachbetrieb/savewacheinteilung", {{"wert1_3", "neu"}, {"wert1_4", std::string(251, 'w')}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: Text zu lang für wert1_4 (höchstens 250 Zeichen)");
    // Position 3 had a valid value in the same request and is still "alt", so nothing is kept from
    // a refused form.
    EXPECT_EQ(Scalar("SELECT WERT1 FROM wacheinteilung_aktuell WHERE POS = 3"), "alt");
    // This covers the first, successful save as well: saving the roster sends no telegram.
    EXPECT_TRUE(Telegramme.Telegrams().empty());
}
