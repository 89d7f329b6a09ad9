// Journal, measures, feedback and tasks over real HTTP: sealed rows, SDS copies, task states.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/siegel.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "einsatz/einsatz.h"
#include "einsatztestenv.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::TEinsatzEnv;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// Form fields, telegrams and SQL here are all joined from strings, so every incident number passes
// through this.
std::string N(int n) {
    return std::to_string(n);
}

// Rows whose checksum is the one recomputed from the stored time, user, word and text.
int SealedRows(const std::string& table, const std::string& timeColumn, const std::string& textColumn,
               int enr) {
    // The table and column names are pasted straight into the SQL, so pass literals only. CONCAT
    // turns NULL when one part is NULL, and a comparison with NULL is not true, so a row lacking
    // its time, user or text counts as unsealed. The order time, user, word, text is part of the
    // seal: another order gives another hash and a count of 0.
    return test::CountRows("SELECT COUNT(*) AS N FROM " + table + " WHERE EINSATZNUMMER = " + N(enr) +
                           " AND CHECKSUM = SHA2(CONCAT(" + timeColumn + ", ADD_USER, '" +
                           std::string(ChecksumSiegelwort) + "', " + textColumn + "), 256)");
}

// Gives each test one open and one closed incident and emptied tables. Requests go through Call,
// which sends them to the real server and collects the telegrams they set off; the effects are
// then read straight from the database.
class Verlauf : public ::testing::Test {
protected:
    // The tables are emptied before every test because many checks read or count a whole table
    // without a WHERE clause and would otherwise meet the rows of an earlier test.
    void SetUp() override {
        Env = &TEinsatzEnv::Get();
        test::TruncateTables({"einsatzverlauf", "massnahmen", "rueckmeldungen", "aufgaben",
                              "tetra_endgeraete", "optionen", "abschnittsverwaltung", "einsatz_freigabe"});
        // New incidents are made for each test, so their numbers differ between tests and have to
        // be built into the expected telegrams.
        Enr = TEinsatzEnv::NewEinsatz();
        // Serves the cases in which writing to a closed incident must be refused.
        Closed = TEinsatzEnv::NewEinsatz("Geschlossen");
    }
    // Posts one action and returns its result. An empty cookie means the session of Meier, which
    // is why that name is expected as ADD_USER in the rows. The telegrams replace the content of t
    // instead of being appended, so one vector can serve several calls in a row; without t they
    // are dropped.
    test::THttpResult Call(const std::string& action, TFields fields, std::vector<std::string>* t = nullptr,
                           const std::string& cookie = "") {
        test::THttpResult r;
        // The request has to run inside the function handed to Telegrams, as only what is
        // announced meanwhile is returned. The result leaves the lambda through the captured r.
        auto tt = Env->Telegrams(
            [&] { r = Env->Post("/action/" + action, fields, cookie.empty() ? Env->Meier() : cookie); });
        if (t) *t = tt;
        return r;
    }
    // Refusals are checked against the server's log, where the tests look for the message as a
    // part of the whole text.
    std::string Log() { return Env->Server().LogText(); }
    // Points to the environment shared by the tests; the fixture does not own it and must not
    // delete it.
    TEinsatzEnv* Env = nullptr;
    int Enr = 0, Closed = 0;
};

} // namespace

// Follows one entry from the form to the row: status, telegram, seal and the stored columns, then
// a second entry with a given time.
TEST_F(Verlauf, JournalEntryIsSealedAndAnnounced) {
    std::vector<std::string> t;
    auto r = Call("einsatz/saveetbeintrag",
                  {{"einsatznummer", N(Enr)},
                   {"typ", "Lage"},
                   {"von", "EL"},
                   {"an", "ELW"},
                   {"eintrag", "Erste Zeile\r\nzweite"},
                   {"intern", "1"}},
                  &t);
    EXPECT_EQ(r.Status, 200) << r.Body;
    // Success is told by the status alone; this action sends no text back.
    EXPECT_EQ(r.Body, "");
    // The whole list is compared, so an additional telegram fails the test just as a lacking one
    // does.
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|VERLAUF|" + N(Enr)});
    EXPECT_EQ(SealedRows("einsatzverlauf", "ADD_TIMESTAMP", "EINTRAG", Enr), 1);
    // No WHERE is needed while this is the only row. The line break inside the text must come back
    // as \r\n, unlike in the SDS copy and in tasks, where it is changed.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(ADD_USER, '/', TYP, '/', VON, '/', AN, '/', INTERN, '/', EINTRAG) "
                            "FROM einsatzverlauf"),
        "Meier/Lage/EL/ELW/1/Erste Zeile\r\nzweite");
    // "true" is not internal; a backdated entry keeps its time.
    r = Call("einsatz/saveetbeintrag", {{"einsatznummer", N(Enr)},
                                        {"typ", "Lage"},
                                        {"eintrag", "Nachtrag"},
                                        {"intern", "true"},
                                        {"zeitstempel", "2025-03-01 14:05:00"}});
    EXPECT_EQ(r.Status, 200);
    // The given time is stored to the second, and INTERN is 0 although "true" was sent: of the two
    // values tried here only "1" marks an entry as internal.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(ADD_TIMESTAMP, '/', INTERN) FROM einsatzverlauf WHERE EINTRAG = "
                            "'Nachtrag'"),
        "2025-03-01 14:05:00/0");
}

// Each case departs from a valid entry in one point, so the message shows which check refused it.
TEST_F(Verlauf, JournalRefusesBadInputAndWritesNothing) {
    // Written in the layout that the action accepts, so the refusal can only come from the time
    // itself. Two minutes ahead leave room for the seconds that pass before the request is
    // handled; a time only just ahead might already lie in the past by then.
    std::string future = FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinute(Now(), 2));
    struct TCase {
        TFields Fields;
        int Status;
        // Doubles as the text to look for in the log and as the label that names the failing case.
        std::string Message;
    } cases[] = {
        {{{"einsatznummer", "x"}, {"typ", "T"}, {"eintrag", "E"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {{{"einsatznummer", N(Enr)}, {"eintrag", "E"}}, 400, "Ungültiger Aufruf: Typ darf nicht leer sein"},
        {{{"einsatznummer", N(Enr)}, {"typ", "T"}}, 400, "Ungültiger Aufruf: Eintrag darf nicht leer sein"},
        {{{"einsatznummer", N(Enr)}, {"typ", "T"}, {"eintrag", " \r\n "}},
         400,
         "Ungültiger Aufruf: Eintrag darf nicht leer sein"},
        {{{"einsatznummer", N(Closed)}, {"typ", "T"}, {"eintrag", "E"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {{{"einsatznummer", N(Enr)}, {"typ", "T"}, {"eintrag", "E"}, {"zeitstempel", "2025-03-01"}},
         400,
         "Ungültiger Aufruf: Nachtrag-Zeitstempel nicht interpretierbar (\"2025-03-01\")"},
        {{{"einsatznummer", N(Enr)}, {"typ", "T"}, {"eintrag", "E"}, {"zeitstempel", "01.03.2025 14:05"}},
         400,
         "Ungültiger Aufruf: Nachtrag-Zeitstempel nicht interpretierbar (\"01.03.2025 14:05\")"},
        {{{"einsatznummer", N(Enr)}, {"typ", "T"}, {"eintrag", "E"}, {"zeitstempel", future}},
         400,
         "Ungültiger Aufruf: Nachtrag-Zeitstempel darf nicht in der Zukunft liegen"},
        {{{"einsatznummer", N(Enr)}, {"typ", "T"}, {"von", std::string(46, 'v')}, {"eintrag", "E"}},
         400,
         "Ungültiger Aufruf: Text zu lang für von (höchstens 45 Zeichen)"},
    };
    // The limits are tried one step beyond: 46 characters for von, where 45 are allowed. A date
    // without a time and the German notation are both refused as unreadable, and a text of blanks
    // and line breaks counts as empty.
    for (auto& c : cases) {
        std::vector<std::string> t;
        auto r = Call("einsatz/saveetbeintrag", c.Fields, &t);
        EXPECT_EQ(r.Status, c.Status) << c.Message;
        // A refused entry must not be announced, since nothing has changed.
        EXPECT_TRUE(t.empty()) << c.Message;
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
    }
    // One count after the loop covers all cases, because the table was empty at the start and no
    // case may add a row.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatzverlauf"), 0);
}

// An entry sent with a list of call signs is copied as an SDS task to those terminals that are
// marked as favourites.
TEST_F(Verlauf, SdsCopiesQueueAlarmTasksForFavouriteTerminals) {
    // Both terminals are named in the request, but only 2222 carries FAVORIT_SDS 1, so exactly one
    // task is expected.
    test::ExecScript(
        "INSERT INTO tetra_endgeraete (ISSI, RUFNAME, FAVORIT_SDS) VALUES ('1111', 'Florian 1', 0), "
        "('2222', 'Florian 2', 1)");
    std::vector<std::string> t;
    auto r = Call("einsatz/saveetbeintrag",
                  {{"einsatznummer", N(Enr)},
                   {"typ", "Befehl"},
                   {"eintrag", "Wasser|marsch\r\nsofort"},
                   {"sds", "Florian 1,Florian 2"}},
                  &t);
    EXPECT_EQ(r.Status, 200) << r.Body;
    // The order matters: the journal first, then the measure line written for terminal 2222, then
    // the two closing telegrams. The second call below has no favourite and shows the same list
    // without the first MASSN.
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|VERLAUF|" + N(Enr), "EINSATZ|MASSN|" + N(Enr),
                                           "ALARM|AUSLOESEN", "EINSATZ|MASSN|" + N(Enr)}));
    // WERT is itself a list divided by bars, so the bar in "Wasser|marsch" has to become a blank
    // or it would add a field. The line break \r\n is shortened to \n, and the entry's type is put
    // in front between asterisks.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT CONCAT(WERT, '/', TEXT, '/', ALARM, '/', ANST_ID, '/', FREE, '/', ADD_USER) "
                  "FROM aufgaben"),
              "49|-1|2222|*Befehl*: Wasser marsch\nsofort/SDS an 2222/1/-1/1/Meier");
    // The measure line names the terminal by its call sign, whereas the task addresses it by its
    // ISSI.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(EINTRAG, '/', INTERN) FROM massnahmen"),
              "ETB Eintrag per SDS an Florian 2/0");
    // The line added on the side is sealed in the same way as one entered by hand.
    EXPECT_EQ(SealedRows("massnahmen", "ADD_TIME", "EINTRAG", Enr), 1);

    // Without a favourite terminal the closing telegrams still go out.
    r = Call("einsatz/saveetbeintrag",
             {{"einsatznummer", N(Enr)}, {"typ", "Befehl"}, {"eintrag", "x"}, {"sds", "Florian 1"}}, &t);
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|VERLAUF|" + N(Enr), "ALARM|AUSLOESEN",
                                           "EINSATZ|MASSN|" + N(Enr)}));
}

// Covers saving, the option that adds a journal telegram, the cutting of long sender fields, and
// the refusals of both actions.
TEST_F(Verlauf, MeasuresAndFeedbackAreSealed) {
    std::vector<std::string> t;
    auto r = Call("einsatz/savemassnahme", {{"einsatznummer", N(Enr)}, {"eintrag", "Straße gesperrt"}}, &t);
    // Unlike the journal action, which answers 200, this one redirects.
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|MASSN|" + N(Enr)});
    // Set in the middle of the test so that both behaviours are seen: the measure before it
    // announced only MASSN, the next one announces VERLAUF as well. The option works from the next
    // request on, without a restart.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('RUMINETB', '1')");
    r = Call("einsatz/savemassnahme", {{"einsatznummer", N(Enr)}, {"eintrag", "Zweite"}, {"intern", "1"}},
             &t);
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|MASSN|" + N(Enr), "EINSATZ|VERLAUF|" + N(Enr)}));
    EXPECT_EQ(SealedRows("massnahmen", "ADD_TIME", "EINTRAG", Enr), 2);
    // Ordered by ID, so the first value belongs to the measure sent without the intern field.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(INTERN ORDER BY ID) FROM massnahmen"), "0,1");

    // The sender has 35 characters and the channel 25, both longer than what is kept.
    r = Call("einsatz/saverueckmeldung",
             {{"einsatznummer", N(Enr)},
              {"meldender", std::string(35, 'M')},
              {"meldeweg", std::string(25, 'W')},
              {"meldung", "Feuer aus"}},
             &t);
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|RUECKM|" + N(Enr), "EINSATZ|VERLAUF|" + N(Enr)}));
    EXPECT_EQ(SealedRows("rueckmeldungen", "ADD_TIME", "MELDUNG", Enr), 1);
    // Overlong values are cut here, 35 to 30 and 25 to 20, while the journal refuses an overlong
    // von.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(CHAR_LENGTH(MELDENDER), '/', CHAR_LENGTH(MELDEWEG)) FROM "
                                  "rueckmeldungen"),
              "30/20");

    // The action is part of each case because two actions share the loop. A closed incident
    // answers 500 in both, not 403 as in the journal.
    struct TCase {
        std::string Action;
        TFields Fields;
        int Status;
        std::string Message;
    } cases[] = {
        {"einsatz/savemassnahme",
         {{"einsatznummer", N(Closed)}, {"eintrag", "x"}},
         500,
         "Einsatz ist geschlossen"},
        {"einsatz/savemassnahme",
         {{"einsatznummer", N(Enr)}},
         400,
         "Ungültiger Aufruf: Eintrag darf nicht leer sein"},
        {"einsatz/savemassnahme",
         {{"einsatznummer", ""}, {"eintrag", "x"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"einsatz/saverueckmeldung",
         {{"einsatznummer", N(Closed)}, {"meldung", "x"}},
         500,
         "Einsatz ist geschlossen"},
        {"einsatz/saverueckmeldung",
         {{"einsatznummer", N(Enr)}, {"meldung", ""}},
         400,
         "Ungültiger Aufruf: Meldung darf nicht leer sein"},
    };
    // Three rows exist by now, two measures and one feedback, so the refusals are checked against
    // this sum and not against zero.
    int before =
        test::CountRows("SELECT COUNT(*) AS N FROM massnahmen") + test::CountRows("SELECT COUNT(*) AS N FROM "
                                                                                  "rueckmeldungen");
    for (auto& c : cases) {
        r = Call(c.Action, c.Fields, &t);
        EXPECT_EQ(r.Status, c.Status) << c.Message;
        EXPECT_TRUE(t.empty()) << c.Message;
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM massnahmen") +
                  test::CountRows("SELECT COUNT(*) AS N FROM rueckmeldungen"),
              before);
}

// Takes one task through its whole life and compares the measure lines at the end, when the task
// itself is already deleted.
TEST_F(Verlauf, TasksMoveThroughTheirStatesWithMeasureLines) {
    std::vector<std::string> t;
    auto r = Call("aufgaben/create", {{"einsatznummer", N(Enr)}, {"text", "Wasser\r\nholen"}}, &t);
    // Stops the test here on failure, as the body could not be parsed as the expected JSON.
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    auto j = nlohmann::json::parse(r.Body);
    EXPECT_EQ(j["success"], true);
    // The id must arrive as a JSON string; a number would make this conversion throw.
    std::string id = j["id"];
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|AUFGABEN|" + N(Enr)});
    // A line break in the text becomes a single blank. The -10 in ANST_ID marks the row as a task
    // these actions can find; the next test shows that a row with -1 is not found.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(TEXT, '/', ANST_ID, '/', AUFGABEN_ID, '/', ALARM, '/', ADD_USER) "
                            "FROM aufgaben WHERE ID = " +
                            id),
        "Wasser holen/-10/-1/0/Meier");
    // Creating a task writes no measure line, so the lines counted later stem from the changes
    // that follow.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM massnahmen"), 0);

    r = Call("aufgaben/setstatus", {{"id", id}, {"status", "bearbeitung"}}, &t);
    EXPECT_EQ(nlohmann::json::parse(r.Body), nlohmann::json({{"success", true}, {"id", id}}));
    // The measure line is announced before the task list.
    EXPECT_EQ(t, (std::vector<std::string>{"EINSATZ|MASSN|" + N(Enr), "EINSATZ|AUFGABEN|" + N(Enr)}));
    // Blanks around the status and capital letters are tolerated.
    r = Call("aufgaben/setstatus", {{"id", id}, {"status", " Erledigt "}});
    EXPECT_EQ(r.Status, 200);
    // Read after both steps: the user who took the task on is kept beside the one who closed it.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT CONCAT(FREE, '/', FREE_USER, '/', CLOSE_USER, '/', RESULT) FROM aufgaben"),
              "1/Meier/Meier/1");
    r = Call("aufgaben/setstatus", {{"id", id}, {"status", "offen"}});
    // Going back to open clears the five columns of taking on and closing to NULL, hence five
    // dashes, and sets RESULT to 0. IFNULL is needed because one NULL would turn the whole CONCAT
    // into NULL.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT CONCAT(IFNULL(FREE, '-'), IFNULL(FREE_TIME, '-'), IFNULL(FREE_USER, '-'), "
                  "IFNULL(CLOSE_TIME, '-'), IFNULL(CLOSE_USER, '-'), RESULT) FROM aufgaben"),
              "-----0");
    // 1000 characters are the longest comment accepted; the next test sends 1001.
    r = Call("aufgaben/setkommentar", {{"id", id}, {"kommentar", std::string(1000, 'k')}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CHAR_LENGTH(WERT) FROM aufgaben"), "1000");
    // A comment of blanks removes the old one: the column becomes NULL, which Scalar returns as
    // "<NULL>".
    r = Call("aufgaben/setkommentar", {{"id", id}, {"kommentar", "  "}});
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT WERT FROM aufgaben"), "<NULL>");
    // The function is trimmed and stored in DATEN. Only the task list is announced, as no measure
    // line is written.
    r = Call("aufgaben/setfunktion", {{"id", id}, {"funktion", " S4 "}}, &t);
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|AUFGABEN|" + N(Enr)});
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT DATEN FROM aufgaben"), "S4");
    r = Call("aufgaben/delete", {{"id", id}}, &t);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben"), 0);
    // Four lines for three status changes and the deletion; comment and function leave none. They
    // hold the text of the task, so they stay readable after its row is gone.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(EINTRAG ORDER BY ID SEPARATOR '|') FROM massnahmen"),
        "In Bearbeitung: Wasser holen|Erledigt: Wasser holen|Auf Offen zurückgesetzt: Wasser holen|Gelöscht: "
        "Wasser holen");
    EXPECT_EQ(SealedRows("massnahmen", "ADD_TIME", "EINTRAG", Enr), 4);

    // Without AUFGINREP "1" no measure line is written; a text is cut to 350 characters.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('AUFGINREP', '0')");
    r = Call("aufgaben/create", {{"einsatznummer", N(Enr)}, {"text", std::string(400, 'a')}});
    id = nlohmann::json::parse(r.Body)["id"];
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CHAR_LENGTH(TEXT) FROM aufgaben WHERE ID = " + id), "350");
    Call("aufgaben/setstatus", {{"id", id}, {"status", "erledigt"}});
    // Still the four lines from before, although this task was closed too. In the first half no
    // such option was set and the lines were written, so an absent option does not switch them
    // off.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM massnahmen"), 4);
}

TEST_F(Verlauf, TasksRefuseBadInputAndForeignIncidents) {
    auto conn = test::TestConnection();
    // Writes rows that the action would refuse or not produce, such as a task in a closed
    // incident. RETURNING makes the insert deliver a row, so it is opened like a query, and the
    // new ID comes back as text ready for a form field.
    auto insert = [&](int enr, int anst) {
        TQuery q(
            *conn,
            "INSERT INTO aufgaben (EINSATZNUMMER, TEXT, ANST_ID, AUFGABEN_ID, ALARM) VALUES (:e, 'T', :a, "
            "-1, 0) RETURNING ID");
        q.ParamByName("e").SetInteger(enr);
        q.ParamByName("a").SetInteger(anst);
        q.Open();
        return q.Field(0).AsString();
    };
    // Four rows, each for another refusal: an ordinary task, one in a closed incident, one with
    // ANST_ID -1 that the actions treat as not found, and one belonging to no incident.
    std::string open = insert(Enr, -10), closed = insert(Closed, -10), sds = insert(Enr, -1),
                none = insert(0, -10);
    struct TCase {
        std::string Action;
        TFields Fields;
        int Status;
        std::string Message;
    } cases[] = {
        {"aufgaben/create",
         {{"einsatznummer", N(Enr)}, {"text", " \r\n "}},
         400,
         "Ungültiger Aufruf: Die Aufgabe braucht einen Text"},
        {"aufgaben/create",
         {{"einsatznummer", "0"}, {"text", "x"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"aufgaben/create",
         {{"einsatznummer", N(Closed)}, {"text", "x"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"aufgaben/setstatus",
         {{"id", "abc"}, {"status", "offen"}},
         400,
         "Ungültiger Aufruf: Keine gültige Aufgaben-ID angegeben"},
        {"aufgaben/setstatus",
         {{"id", sds}, {"status", "offen"}},
         400,
         "Ungültiger Aufruf: Aufgabe nicht gefunden"},
        {"aufgaben/setstatus",
         {{"id", "999999"}, {"status", "offen"}},
         400,
         "Ungültiger Aufruf: Aufgabe nicht gefunden"},
        {"aufgaben/setstatus",
         {{"id", open}, {"status", "fertig"}},
         400,
         "Ungültiger Aufruf: Unbekannter Status"},
        {"aufgaben/setstatus",
         {{"id", closed}, {"status", "offen"}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"aufgaben/delete",
         {{"id", none}},
         403,
         "Keine Berechtigung: Aufgaben ohne Einsatzbezug werden nur in vyx:desk geführt"},
        {"aufgaben/setkommentar",
         {{"id", open}, {"kommentar", std::string(1001, 'k')}},
         400,
         "Ungültiger Aufruf: Der Kommentar ist zu lang (maximal 1000 Zeichen)"},
        {"aufgaben/setfunktion",
         {{"id", open}, {"funktion", std::string(201, 'f')}},
         400,
         "Ungültiger Aufruf: Der Funktionsname ist zu lang (maximal 200 Zeichen)"},
    };
    // A bad or unknown id answers 400, whereas a task that exists but may not be changed answers
    // 403. Comment and function are sent one character over their limits of 1000 and 200.
    for (auto& c : cases) {
        std::vector<std::string> t;
        auto r = Call(c.Action, c.Fields, &t);
        EXPECT_EQ(r.Status, c.Status) << c.Message;
        EXPECT_TRUE(t.empty()) << c.Message;
        EXPECT_NE(Log().find(c.Message), std::string::npos) << c.Message;
    }
    // The four rows inserted above: nothing was created and nothing deleted.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben"), 4);
    // Comment and function of the open task are still NULL, so the overlong texts were not stored
    // in a shortened form either.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT CONCAT(IFNULL(WERT, '-'), IFNULL(DATEN, '-')) FROM aufgaben WHERE ID = " + open),
              "--");

    // A department sees only the tasks of incidents released to it.
    std::vector<std::string> t;
    // The same request is sent twice with the session of the department; between the two only the
    // release row changes.
    auto r = Call("aufgaben/setstatus", {{"id", open}, {"status", "erledigt"}}, &t, Env->Abteilung());
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(t.empty());
    // The release names a role, not a user, and takes effect with the next request.
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + N(Enr) +
                     ", 'Stab')");
    r = Call("aufgaben/setstatus", {{"id", open}, {"status", "erledigt"}}, &t, Env->Abteilung());
    EXPECT_EQ(r.Status, 200) << r.Body;
}

// Calls the function directly, without a request, once with both flags off and once with both on.
TEST_F(Verlauf, InsertAlarmSdsWritesTheQueueRow) {
    auto conn = test::TestConnection();
    std::vector<std::string> t = Env->Telegrams([&] {
        InsertAlarmSDS(*conn, "1234567", "Lage stabil", Enr, "Meier", false, false);
        InsertAlarmSDS(*conn, "7654321", "a|b", Enr, "Meier", true, true);
    });
    // The two calls together announce a single telegram.
    EXPECT_EQ(t, std::vector<std::string>{"ALARM|AUSLOESEN"});
    // With both flags on, the leading number is 51 instead of 49. The bar in "a|b" becomes a
    // blank, since bars divide the fields of WERT.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(WERT, '/', TEXT) ORDER BY ID SEPARATOR ';') FROM "
                            "aufgaben"),
        "49|-1|1234567|Lage stabil/SDS an 1234567;51|-1|7654321|a b/SDS an 7654321");
}
