// Reminders for an incident, a situation (one per function) or a function, and their acknowledgement.
#include <gtest/gtest.h>

#include "modulenv.h"
#include "support/login.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// The selected situation lives in the session of "admin", not in a table, so truncating doesn't
// reset it. SetUp and TearDown both set it to -1, no situation selected, so that no test passes
// its choice on.
class Erinnerungen : public ::testing::Test {
protected:
    void SetUp() override {
        TModulEnv::Get();
        TruncateTables({"erinnerungen", "lf_lagen", "lf_funktionen_lage", "einsaetze"});
        // lf_funktionen isn't truncated, since the tests need its other rows; deleting "Verborgen"
        // first keeps repeated runs of SetUp from adding it again. The situations cover three
        // cases: 1 is open to every function, 2 to Stab and ELW, 3 to none.
        ExecScript("DELETE FROM lf_funktionen WHERE FUNKTION = 'Verborgen';\n"
                   "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN, HIDE_IN_COMMAND) VALUES "
                   "('Verborgen', "
                   "'default', 0, 1);\n"
                   "INSERT INTO lf_lagen (ID, NAME, ALLFUNKTIONS) VALUES (1, 'Alle', 1), (2, 'Einige', 0), "
                   "(3, 'Leer', "
                   "0);\n"
                   "INSERT INTO lf_funktionen_lage (LAGE, FUNKTION) VALUES (2, 'Stab'), (2, 'ELW');\n"
                   "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert')");
        Env().SetSessionValue("admin", "lageid", "-1");
    }
    void TearDown() override { Env().SetSessionValue("admin", "lageid", "-1"); }
    static TModulEnv& Env() { return TModulEnv::Get(); }
    // Builds the fields of a valid reminder due in 2099, well in the future. The extra fields are
    // appended and replace nothing, so a name already among the defaults would be sent twice.
    static TFelder Neu(std::initializer_list<std::pair<std::string, std::string>> extra) {
        TFelder f = {{"BETREFF", "Lagemeldung"},
                     {"TEXT", "an die Leitstelle"},
                     {"datum", "2099-01-02"},
                     {"uhrzeit", "10:30"}};
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    }
    // Shows each reminder as incident|situation|function in order of ID, with "-" for NULL, for
    // example "-|2|ELW;-|2|Stab". CONCAT_WS skips NULL values, so without the inner IFNULL a
    // column would vanish and the others would move up.
    static std::string Zeilen() {
        return Wert(
            "SELECT IFNULL(GROUP_CONCAT(CONCAT_WS('|', IFNULL(EINSATZNUMMER, '-'), IFNULL(LAGE, '-'), "
            "IFNULL(FUNKTION, '-')) ORDER BY ID SEPARATOR ';'), '') FROM erinnerungen");
    }
};

TEST_F(Erinnerungen, TargetsOfANewReminder) {
    // An incident's reminder: no situation, no function, announced.
    auto t =
        Env().PostTelegrams("erinnerungen/saveerinnerung", Neu({{"einsatznummer", " 5 "}, {"typ", "alle"}}));
    std::string id = Wert("SELECT MAX(ID) FROM erinnerungen");
    // Exactly one telegram goes out, and it carries the ID of the new reminder.
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|ERINNERUNG|" + id});
    // The blanks around " 5 " are dropped. With an incident number the type "alle" has no effect:
    // one row is written, not one for each function.
    EXPECT_EQ(Zeilen(), "5|-|-");
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', ADD_USER, BETREFF, TEXT, FAELLIGKEIT) FROM erinnerungen"),
              "admin|Lagemeldung|an die Leitstelle|2099-01-02 10:30:00");

    // Lage is the situation selected in the session and Typ the target asked for. "alle" gives one
    // row per function, in upper or lower case; "eigene" gives one row for the user's own
    // function, ELW; an empty type gives one row without a function. With -1 selected the row has
    // no situation, and "alle" writes a single row.
    struct {
        const char* Lage;
        const char* Typ;
        const char* Zeilen;
    } cases[] = {
        {"1", "alle", "-|1|Abschnitt Nord;-|1|ELW;-|1|Lagedienst"}, // every function not hidden
        {"2", "ALLE", "-|2|ELW;-|2|Stab"},                          // the functions of the situation
        {"-1", "alle", "-|-|-"},                                    // no situation selected
        {"2", "eigene", "-|2|ELW"},
        {"-1", "eigene", "-|-|ELW"},
        {"2", "", "-|2|-"},
    };
    for (auto& c : cases) {
        // Emptied before each case, so that Zeilen shows just the rows of that case.
        TruncateTables({"erinnerungen"});
        Env().SetSessionValue("admin", "lageid", c.Lage);
        auto tg = Env().PostTelegrams("erinnerungen/saveerinnerung", Neu({{"typ", c.Typ}}));
        // Reminders without an incident number send no telegram when saved.
        EXPECT_TRUE(tg.empty()) << c.Lage << " " << c.Typ;
        EXPECT_EQ(Zeilen(), c.Zeilen) << c.Lage << " " << c.Typ;
    }
    // A message number of the situation.
    TruncateTables({"erinnerungen"});
    Env().SetSessionValue("admin", "lageid", "1");
    Env().PostTelegrams("erinnerungen/saveerinnerung", Neu({{"LF_NACHRICHTEN_NUMMER", "17"}}));
    EXPECT_EQ(Wert("SELECT CONCAT(LAGE, '/', LF_NACHRICHTEN_NUMMER) FROM erinnerungen"), "1/17");
}

TEST_F(Erinnerungen, ARemindersForEveryFunctionNeedsTheSituationsRight) {
    // Situation 3 has ALLFUNKTIONS 0 and no row in lf_funktionen_lage, so ELW has no right to it.
    Env().SetSessionValue("admin", "lageid", "3");
    auto r = Env().Post("erinnerungen/saveerinnerung", Neu({{"typ", "alle"}}));
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(ErrorPageText(r), "Keine Berechtigung: Die Funktion ELW ist für die Lage nicht freigegeben.");
    // No situation has the ID 99, and the refusal gives a different reason.
    Env().SetSessionValue("admin", "lageid", "99");
    r = Env().Post("erinnerungen/saveerinnerung", Neu({{"typ", "alle"}}));
    EXPECT_EQ(ErrorPageText(r), "Keine Berechtigung: Die Lage existiert nicht.");
    // One check for both requests: neither may leave a row behind.
    EXPECT_EQ(Zeilen(), "");
}

TEST_F(Erinnerungen, EditAndAcknowledge) {
    Env().PostTelegrams("erinnerungen/saveerinnerung", Neu({{"einsatznummer", "5"}}));
    std::string id = Wert("SELECT MAX(ID) FROM erinnerungen");
    // Sets the activation time by hand, as if the reminder had already come due, so that the edits
    // below can show whether it is kept or cleared.
    ExecScript("UPDATE erinnerungen SET AKTIVIERUNG_SERVER = '2020-01-01 00:00' WHERE ID = " + id);
    // Into the past: stays activated; the parameters absent keep their value.
    auto t =
        Env().PostTelegrams("erinnerungen/saveerinnerung",
                            {{"id", id}, {"BETREFF", "Neu"}, {"datum", "01.02.2001"}, {"uhrzeit", "08:00"}});
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|ERINNERUNG|" + id});
    // The date is also accepted in German notation, day first: 01.02.2001 is stored as 2001-02-01.
    // TEXT and the incident number weren't sent and stay as they were.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', BETREFF, TEXT, FAELLIGKEIT, AKTIVIERUNG_SERVER, EINSATZNUMMER) FROM "
             "erinnerungen"),
        "Neu|an die Leitstelle|2001-02-01 08:00:00|2020-01-01 00:00:00|5");
    // Into the future: pending again.
    Env().PostTelegrams("erinnerungen/saveerinnerung",
                        {{"id", id}, {"TEXT", ""}, {"datum", "2099-05-05"}, {"uhrzeit", "09:00"}});
    // A field sent empty does overwrite, unlike one left out: TEXT is now an empty string.
    // CONCAT_WS keeps empty strings, so the result starts with the separator.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', TEXT, FAELLIGKEIT, IFNULL(AKTIVIERUNG_SERVER, 'offen')) FROM "
                   "erinnerungen"),
              "|2099-05-05 09:00:00|offen");

    EXPECT_EQ(Env().PostTelegrams("erinnerungen/erinnerungquittieren", {{"id", id}}, "vier"),
              std::vector<std::string>{"UPDATE|ERINNERUNG|" + id});
    // IS NOT NULL yields 1, so the check covers that a time was stored without depending on the
    // clock.
    EXPECT_EQ(Wert("SELECT CONCAT(QUITTUNG_USER, '/', QUITTUNG_TIMESTAMP IS NOT NULL) FROM erinnerungen"),
              "vier/1");
    // The same message answers a second acknowledgement, an unknown ID, an edit after the
    // acknowledgement and an ID that is no number.
    const char* kFehler = "Ungültiger Aufruf: Erinnerung nicht gefunden oder bereits quittiert.";
    for (auto& f : std::vector<std::pair<std::string, TFelder>>{
             {"erinnerungquittieren", {{"id", id}}},
             {"erinnerungquittieren", {{"id", "4711"}}},
             {"saveerinnerung", {{"id", id}, {"datum", "2099-05-05"}, {"uhrzeit", "09:00"}}},
             {"saveerinnerung", {{"id", "x"}, {"datum", "2099-05-05"}, {"uhrzeit", "09:00"}}},
         }) {
        auto r = Env().Post("erinnerungen/" + f.first, f.second);
        EXPECT_EQ(r.Status, 400);
        EXPECT_EQ(ErrorPageText(r), kFehler);
    }
    // The repeated acknowledgement came from another user, yet the first one stays recorded.
    EXPECT_EQ(Wert("SELECT QUITTUNG_USER FROM erinnerungen"), "vier");
}

TEST_F(Erinnerungen, BadInputWritesNoRow) {
    // The cases cover an incident number with a trailing letter, no due date at all, a day the
    // calendar doesn't have, the hour 25 and a subject of 251 characters, one above the limit.
    // Date and time are joined with a blank in the message, but if both are absent it quotes an
    // empty text.
    struct {
        TFelder Felder;
        const char* Fehler;
    } cases[] = {
        {Neu({{"einsatznummer", "5a"}}), "Ungültiger Aufruf: Die Einsatznummer \"5a\" ist keine ganze Zahl."},
        {{{"BETREFF", "x"}}, "Ungültiger Aufruf: Die Fälligkeit \"\" ist kein gültiges Datum mit Uhrzeit."},
        {{{"BETREFF", "x"}, {"datum", "31.02.2030"}, {"uhrzeit", "10:00"}},
         "Ungültiger Aufruf: Die Fälligkeit \"31.02.2030 10:00\" ist kein gültiges Datum mit Uhrzeit."},
        {{{"BETREFF", "x"}, {"datum", "2030-01-01"}, {"uhrzeit", "25:00"}},
         "Ungültiger Aufruf: Die Fälligkeit \"2030-01-01 25:00\" ist kein gültiges Datum mit Uhrzeit."},
        {{{"BETREFF", std::string(251, 'b')}, {"datum", "2030-01-01"}, {"uhrzeit", "10:00"}},
         "Ungültiger Aufruf: Text zu lang für BETREFF (höchstens 250 Zeichen)"},
    };
    for (auto& c : cases) {
        auto r = Env().Post("erinnerungen/saveerinnerung", c.Felder, "drei");
        EXPECT_EQ(r.Status, 400) << c.Fehler;
        EXPECT_EQ(ErrorPageText(r), c.Fehler);
    }
    // The message number is tried with a situation selected, because it belongs to one. The
    // selection is made for "admin", so the request goes out as that user and not as "drei".
    Env().SetSessionValue("admin", "lageid", "1");
    auto r = Env().Post("erinnerungen/saveerinnerung", Neu({{"LF_NACHRICHTEN_NUMMER", "sieben"}}));
    EXPECT_EQ(ErrorPageText(r), "Ungültiger Aufruf: Die Nachrichtennummer \"sieben\" ist keine ganze Zahl.");
    auto q = Env().Post("erinnerungen/erinnerungquittieren", {});
    EXPECT_EQ(ErrorPageText(q), "Ungültiger Aufruf: Erinnerungs-ID fehlt.");
    // Covers the whole test: none of the refused requests may have written a row.
    EXPECT_EQ(Zeilen(), "");
}

} // namespace
