// Incoming API data: the routines on the database (matching, guard, name rules, storm mode, sub-records,
// deletions, bad input), and the write routes over HTTP with their telegrams and notices; the
// acknowledgement of an incident over the API WebSocket.
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/apipush.h"
#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/base64.h"
#include "common/sysformat.h"
#include "core/jsonhelper.h"
#include "core/telegram.h"
#include "live/incomingprocessing.h"
#include "live/incomingunits.h"
#include "support/apitoken.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/insertid.h"
#include "support/linkedserver.h"
#include "support/scalar.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;

namespace {

// Debug output is on here and in the server's own settings, since PostEinsaetzeOverHttp looks up
// debug lines in the server's log.
const char* kVyxApiIni = "[Empfangen]\nHelfer=1\n[Senden]\nHelfer=1\n[Debug]\nLevel=1\n";

// The place decides about releases; sub is the name that shows up as the origin of notices and, in
// the acknowledgement test, as the one who confirmed.
std::string Token(const std::string& ort, const std::string& sub = "Leitstelle") {
    return test::ApiToken("einsatz_sync", ort, sub);
}

// First value of a query as text. A NULL comes back as "<NULL>", which the tests rely on to tell
// it from an empty string or the word "null".
std::string Value(const std::string& sql) {
    return test::Scalar(sql);
}

// Returns the number the database gave the row, needed for telegrams and for rows in other tables
// that refer to it.
int64_t Insert(const std::string& sql) {
    return test::InsertId(sql);
}

// Some tests call the incoming routines directly on Conn, others go through the running server by
// HTTP or WebSocket; both work on the same database. The server runs for the direct calls too, and
// their log lines are read from its log.
class Eingang : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::StartOnIncidentServer(Peer, Server, "[API]\nAktiv=1\n[Logging]\nDebug=1\n",
                                    {{"vyxapi.ini", kVyxApiIni}});
    }
    static void TearDownTestSuite() {
        // The server is linked to Peer, so it has to end before Peer does.
        Server.reset();
        Peer.reset();
    }
    void SetUp() override {
        // Of the options just the two switches these tests set are removed, the others stay. A
        // storm mode left on would park the new incidents of later tests as "Unwetter", and
        // several checks read a table without a WHERE.
        test::ExecScript(
            "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
            "DELETE FROM einsatzmittel; DELETE FROM em_einsaetze; DELETE FROM einsatzabschnitte;"
            "DELETE FROM ressourcen_einsatz; DELETE FROM helfer; DELETE FROM map_userlayer;"
            "DELETE FROM ea_schaeden; DELETE FROM rueckmeldungen; DELETE FROM einsatzverlauf;"
            "DELETE FROM massnahmen; DELETE FROM einsatz_fotos; DELETE FROM patienten;"
            "DELETE FROM stichworte; DELETE FROM optionen WHERE NAME IN ('UNWETTERMODUS','RUMINETB')");
        Conn = test::TestConnection();
        Peer->ClearReceived();
    }
    void TearDown() override { Conn.reset(); }

    // The lists are filled by reference, so they keep what was written before a failure even when
    // the routine throws. Fehler holds the text of the exception and is empty on success.
    struct TResult {
        std::vector<std::string> Telegramme, Meldungen;
        std::string Fehler;
    };
    // Runs the incident routine in the way the tests need it: an exception becomes text in the
    // result. The default caller has the place "*", which passes every release check, and name
    // mode 0.
    TResult Einsatz(const std::string& json, const TIncomingContext& ctx = {"Leitstelle", "*", 0, "_"}) {
        TResult r;
        r.Fehler =
            test::ErrorOf([&] { IncomingEinsatz(*Conn, json, r.Telegramme, r.Meldungen, ctx, 2, 2, ""); });
        return r;
    }
    // Same idea for sub-records: the entries written before an exception stay in the list next to
    // its message.
    struct TSubResult {
        std::vector<TIncomingEntry> Entries;
        std::string Fehler;
    };
    // One entry point for both directions: entfernung picks the routine that deletes by UNIQUE_ID,
    // otherwise the records are inserted or updated. The default place "*" keeps the release check
    // out of tests that are about something else.
    TSubResult Sub(TIncomingKind kind, const std::string& json,
                   const TIncomingContext& ctx = {"Nord", "*", 0, "_"}, bool entfernung = false) {
        TSubResult r;
        r.Fehler = test::ErrorOf([&] {
            if (entfernung)
                IncomingEntfernung(*Conn, json, kind, r.Entries, ctx);
            else
                UpsertIncomingEinsatzRecords(*Conn, json, kind, r.Entries, ctx);
        });
        return r;
    }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }

    // Unlike the two servers below, the connection is opened for one test and closed after it, so
    // no session state passes from test to test.
    std::unique_ptr<TDBConnection> Conn;
    static inline std::unique_ptr<test::TFakeIncidentServer> Peer;
    static inline std::unique_ptr<test::TTestServer> Server;
};

TEST_F(Eingang, NewIncidentWithNameRuleReleaseAndTelegrams) {
    // 1767268800 is 2026-01-01 12:00:00 UTC, and the column must show the same clock time: no time
    // zone is added on the way in. MELDUNG is sent as a JSON null on purpose.
    auto r = Einsatz(R"([{"EINSATZNUMMER": 4711, "UNIQUE_ID": "u-1", "STICHWORT": "B2", "MELDUNG": null,
                          "EROEFF": 1767268800}])",
                     {"Leitstelle-Nord-Ost-Kreis", "Nord", 0, "_"});
    ASSERT_EQ(r.Fehler, "");
    // The sent EINSATZNUMMER is the sender's. The incident gets a number of this database, and the
    // telegrams and the notice must carry that one.
    const std::string n = Value("SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID='u-1'");
    EXPECT_NE(n, "4711");
    // Comparing whole lists fixes the order too: the incident is announced before its tasks are
    // started, and the alarm is set off last.
    EXPECT_EQ(r.Telegramme,
              (std::vector<std::string>{"EINSATZ|NEW|" + n + "|API", "ALARM|AUFGABEN|START|" + n,
                                        "ALARM|AUFGABEN|AAO|" + n, "ALARM|AUSLOESEN"}));
    EXPECT_EQ(r.Meldungen, (std::vector<std::string>{ChangeNotificationJSON(
                               "EINSATZ", "NEW", n, "Leitstelle-Nord-Ost-Kreis", "")}));
    // The caller's name has 25 characters and is cut to 20, which drops "Kreis" and leaves the
    // trailing hyphen. The notice above carries the full name.
    for (const char* col : {"EROEFF_BENUTZER", "MELDUNGSEINGANG_BENUTZER", "LASTCHANGE_USER"})
        EXPECT_EQ(Value(std::string("SELECT ") + col + " FROM einsaetze"), "Leitstelle-Nord-Ost-") << col;
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze"), "Erfasst");
    EXPECT_EQ(Value("SELECT MELDUNG FROM einsaetze"), "<NULL>"); // a JSON null, not the text "null"
    // Both sides are formatted by the database, so the comparison does not depend on how a
    // timestamp is turned into text.
    EXPECT_EQ(Value("SELECT EROEFF FROM einsaetze"), Value("SELECT TIMESTAMP '2026-01-01 12:00:00'"));
    // Released to the caller's place, but not as the main place.
    EXPECT_EQ(Value("SELECT CONCAT(BENUTZERROLLE, '/', FREIGABE_HAUPTORT) FROM einsatz_freigabe"), "Nord/0");
}

// The trigger's release to the incident's place stays the main place.
TEST_F(Eingang, TriggerReleaseIsKept) {
    // Here the record itself names Nord as its ORT, which also is the caller's place, so two
    // releases to the same place meet.
    auto r = Einsatz(R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "u-2", "ORT": "Nord"}])",
                     {"Leitstelle", "Nord", 0, "_"});
    ASSERT_EQ(r.Fehler, "");
    // A second row would show as a longer list and an overwritten one as "Nord/0"; both would fail
    // here.
    EXPECT_EQ(
        Value("SELECT GROUP_CONCAT(CONCAT(BENUTZERROLLE, '/', FREIGABE_HAUPTORT)) FROM einsatz_freigabe"),
        "Nord/1");
}

TEST_F(Eingang, MatchingOrderAndClosedIncidents) {
    // A can be found by its UNIQUE_ID alone.
    const int64_t a =
        Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS, EROEFF) VALUES ('ua', 'Alarmiert', NOW())");
    // B carries all three keys and so can be reached by INTERNE_NUMMER or EXTERNAL_ID while the
    // record names another UNIQUE_ID or none.
    const int64_t b = Insert("INSERT INTO einsaetze (UNIQUE_ID, INTERNE_NUMMER, EXTERNAL_ID, STATUS, EROEFF) "
                             "VALUES ('ub', 'I-7', 'X-7', "
                             "'Alarmiert', NOW())");
    // Open, but begun a year ago: its EXTERNAL_ID is too old to match.
    Insert("INSERT INTO einsaetze (UNIQUE_ID, EXTERNAL_ID, STATUS, EROEFF) VALUES ('ualt', 'X-ALT', "
           "'Alarmiert', "
           "NOW() - INTERVAL 1 YEAR)");
    // The status is in lower case here, and the incident still has to count as closed.
    Insert("INSERT INTO einsaetze (UNIQUE_ID, INTERNE_NUMMER, STATUS, EROEFF) VALUES ('uzu', 'I-ZU', "
           "'geschlossen', "
           "NOW())");
    // UNIQUE_ID finds A, INTERNE_NUMMER finds B: B is updated and keeps its own identity.
    auto r =
        Einsatz(R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "ua", "INTERNE_NUMMER": "I-7", "STICHWORT": "TH1"}])");
    ASSERT_EQ(r.Fehler, "");
    // The number in the telegram is B's, so INTERNE_NUMMER wins over UNIQUE_ID when the two
    // disagree.
    EXPECT_EQ(r.Telegramme, (std::vector<std::string>{"EINSATZ|UPDATE|" + std::to_string(b) + "|API"}));
    EXPECT_EQ(Value("SELECT CONCAT(UNIQUE_ID, '/', STICHWORT) FROM einsaetze WHERE EINSATZNUMMER=" +
                    std::to_string(b)),
              "ub/TH1");
    // A was found as well but must stay as it was.
    EXPECT_EQ(Value("SELECT IFNULL(STICHWORT, '-') FROM einsaetze WHERE EINSATZNUMMER=" + std::to_string(a)),
              "-");
    // The conflict is not an error for the sender; it is left as a line in the log that names the
    // incident owning the sent UNIQUE_ID.
    EXPECT_NE(Server->LogText().find("UNIQUE_ID ua gehört zu Einsatz " + std::to_string(a)),
              std::string::npos);

    // An empty or null UNIQUE_ID never takes an incident's identity away.
    for (const char* json : {R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "", "EXTERNAL_ID": "X-7"}])",
                             R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": null, "EXTERNAL_ID": "X-7"}])"}) {
        // EXTERNAL_ID leads to B in both cases, and "ub" has to survive an empty text as well as a
        // null.
        r = Einsatz(json);
        ASSERT_EQ(r.Fehler, "");
        EXPECT_EQ(r.Telegramme, (std::vector<std::string>{"EINSATZ|UPDATE|" + std::to_string(b) + "|API"}));
        EXPECT_EQ(Value("SELECT UNIQUE_ID FROM einsaetze WHERE EINSATZNUMMER=" + std::to_string(b)), "ub");
    }

    // An EXTERNAL_ID of last year matches nothing: a new incident.
    r = Einsatz(R"([{"EINSATZNUMMER": 2, "EXTERNAL_ID": "X-ALT"}])");
    ASSERT_EQ(r.Fehler, "");
    // Four telegrams are the mark of a new incident: NEW, START, AAO and AUSLOESEN. An update
    // sends one.
    ASSERT_EQ(r.Telegramme.size(), 4u);
    EXPECT_EQ(r.Telegramme[0].rfind("EINSATZ|NEW|", 0), 0u);
    // The old incident and the new one now both carry X-ALT.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze WHERE EXTERNAL_ID='X-ALT'"), 2);

    // A closed incident by any key skips the record, also when another key found an open one; so does a
    // record that would close.
    for (const char* json : {R"([{"EINSATZNUMMER": 3, "UNIQUE_ID": "ua", "INTERNE_NUMMER": "I-ZU"}])",
                             R"([{"EINSATZNUMMER": 3, "STATUS": "Geschlossen", "UNIQUE_ID": "ub"}])",
                             R"([{"EINSATZNUMMER": 3, "UNIQUE_ID": "uzu"}])"}) {
        // The first record finds A open and "uzu" closed, the second would close B through the
        // wrong route, the third finds the closed one directly. None of them is an error: the list
        // goes on and nothing is announced.
        r = Einsatz(json);
        EXPECT_EQ(r.Fehler, "") << json;
        EXPECT_TRUE(r.Telegramme.empty()) << json;
    }
    // Four rows inserted at the start and the one new incident for X-ALT; the three skipped
    // records added none.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 5);
}

// The guard against older changes: 30 seconds older change nothing, 29 do; a stored NULL counts as
// older. Only written rows are announced.
TEST_F(Eingang, GuardAgainstOlderChanges) {
    // The stored 12:00:00 is 1767268800. Thirty seconds less, 11:59:30, is refused and 11:59:31 is
    // still taken, so the tolerance is below 30 seconds. The last case sends a time an hour
    // earlier against a NULL.
    struct TCase {
        const char* Stored;
        int64_t Sent;
        bool Written;
    } cases[] = {
        {"'2026-01-01 12:00:00'", 1767268800 - 30, false},
        {"'2026-01-01 12:00:00'", 1767268800 - 29, true},
        {"'2026-01-01 12:00:00'", 1767268800 + 3600, true},
        {"NULL", 1767268800 - 3600, true},
    };
    for (const TCase& c : cases) {
        test::ExecScript("DELETE FROM einsaetze");
        // Stored is a piece of SQL with its own quotes, so that the same statement can also insert
        // a NULL.
        const int64_t enr =
            Insert(std::string("INSERT INTO einsaetze (UNIQUE_ID, STICHWORT, LASTCHANGE) VALUES "
                               "('ug', 'alt', ") +
                   c.Stored + ")");
        // The database's clock, taken before the call and as text, so it can be put into the
        // comparison of LASTCHANGE below.
        const std::string vorher = Value("SELECT CAST(NOW() AS CHAR)");
        auto r = Einsatz(R"([{"EINSATZNUMMER": 9, "UNIQUE_ID": "ug", "STICHWORT": "neu", "LASTCHANGE": )" +
                         std::to_string(c.Sent) + "}]");
        ASSERT_EQ(r.Fehler, "");
        EXPECT_EQ(Value("SELECT STICHWORT FROM einsaetze"), c.Written ? "neu" : "alt") << c.Stored << c.Sent;
        // A change that was refused must not be announced either, or other clients would reload an
        // unchanged incident.
        EXPECT_EQ(r.Telegramme.size(), c.Written ? 1u : 0u) << c.Stored << c.Sent;
        if (c.Written) {
            EXPECT_EQ(r.Telegramme[0], "EINSATZ|UPDATE|" + std::to_string(enr) + "|API");
            // the change gets this server's next version, not the sent one
            EXPECT_EQ(Value("SELECT LASTCHANGE >= '" + vorher + "' FROM einsaetze"), "1");
            // All sent times lie at fixed moments, so a column equal to the sent one would mean
            // that the sender's time had been taken over.
            EXPECT_NE(Value("SELECT DATE_FORMAT(LASTCHANGE, '%Y-%m-%d %H:%i:%s') FROM einsaetze"),
                      FormatDbDateTime(UnixToDateTime(c.Sent)));
        }
    }
}

// The mode decides whose name is stored: 0 the caller's, 1 the one sent in the record, 2 both,
// joined by the separator. With an empty separator "Nord" and "Meier" become "NordMeier".
TEST_F(Eingang, NameModes) {
    struct TCase {
        int Modus;
        const char* Sep;
        const char* Expected;
    } cases[] = {{0, "_", "Nord"}, {1, "_", "Meier"}, {2, "_", "Nord_Meier"}, {2, "", "NordMeier"}};
    for (const TCase& c : cases) {
        test::ExecScript("DELETE FROM einsaetze");
        auto r = Einsatz(R"([{"EINSATZNUMMER": 1, "LASTCHANGE_USER": "Meier", "EROEFF_BENUTZER": "Meier"}])",
                         {"Nord", "*", c.Modus, c.Sep});
        ASSERT_EQ(r.Fehler, "");
        // The same rule has to hold for the last change and for the opening, hence the two
        // columns.
        EXPECT_EQ(Value("SELECT LASTCHANGE_USER FROM einsaetze"), c.Expected) << c.Modus;
        EXPECT_EQ(Value("SELECT EROEFF_BENUTZER FROM einsaetze"), c.Expected) << c.Modus;
    }
}

// With the storm mode on, a new incident gets the status "Unwetter" instead of "Erfasst", unless
// its keyword is marked with NOUNWETTER.
TEST_F(Eingang, StormModeParksNewIncidents) {
    // "RD1" is exempt; "Baum" has no row in stichworte and therefore is parked.
    test::ExecScript("INSERT INTO optionen (NAME, WERT) VALUES ('UNWETTERMODUS', '1');"
                     "INSERT INTO stichworte (EINSATZART, STICHWORT, NOUNWETTER) VALUES ('RD', 'RD1', 1)");
    auto r = Einsatz(R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "s1", "EINSATZART": "TH", "STICHWORT": "Baum"},
                         {"EINSATZNUMMER": 2, "UNIQUE_ID": "s2", "EINSATZART": "RD", "STICHWORT": "RD1"}])");
    ASSERT_EQ(r.Fehler, "");
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze WHERE UNIQUE_ID='s1'"), "Unwetter");
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze WHERE UNIQUE_ID='s2'"), "Erfasst");
    const std::string s1 = Value("SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID='s1'");
    const std::string s2 = Value("SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID='s2'");
    // The parked s1 is announced but gets no START and no AAO. Both NEW telegrams come before the
    // tasks of s2, and the alarm is set off once for the whole list.
    EXPECT_EQ(r.Telegramme,
              (std::vector<std::string>{"EINSATZ|NEW|" + s1 + "|API", "EINSATZ|NEW|" + s2 + "|API",
                                        "ALARM|AUFGABEN|START|" + s2, "ALARM|AUFGABEN|AAO|" + s2,
                                        "ALARM|AUSLOESEN"}));
}

// Only column names pass, in any case; values never become SQL text.
TEST_F(Eingang, InjectionLikeMemberNames) {
    // A name has to match a whole column: "EINSATZ" is just the beginning of EINSATZNUMMER and is
    // dropped like the two names with SQL in them, without an error. "stichwort_klartext" matches
    // in spite of its case.
    auto r = Einsatz(R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "inj", "STATUS`='Geschlossen',`MELDUNG": "x",
                          "MELDUNG=1; DROP TABLE einsaetze; --": "y", "STICHWORT": "'); DROP TABLE einsaetze; --",
                          "EINSATZ": "nur ein Teil", "stichwort_klartext": "klein"}])");
    ASSERT_EQ(r.Fehler, "");
    // STATUS and MELDUNG are as if the odd members had not been sent, while the text in STICHWORT
    // is stored character for character.
    EXPECT_EQ(Value("SELECT CONCAT(STATUS, '/', STICHWORT, '/', IFNULL(MELDUNG, '-'), '/', "
                    "IFNULL(STICHWORT_KLARTEXT, '-')) FROM einsaetze"),
              "Erfasst/'); DROP TABLE einsaetze; --/-/klein");
}

// These bodies fail as a whole, unlike the records in PartWayFailures: the list is checked before
// the first write, so even a good first record followed by a 5 is not stored.
TEST_F(Eingang, BadBodiesWriteNothing) {
    // 600 arrays inside each other: correct JSON by its brackets, refused for its depth alone.
    std::string deep = std::string(600, '[') + std::string(600, ']');
    struct TCase {
        std::string Body, Message;
    } cases[] = {
        {"kein json", "Fehler beim Verarbeiten einer JSON: Kein gültiges JSON"},
        {R"([{"EINSATZNUMMER": 1, "STICHWORT": "a", "STICHWORT": "b"}])",
         "Fehler beim Verarbeiten einer JSON: Doppelter Eintrag: STICHWORT"},
        {R"({"EINSATZNUMMER": 1})", "Fehler beim Verarbeiten einer JSON: JSON-Array erwartet"},
        {R"([{"EINSATZNUMMER": 1}, 5])", "Fehler beim Verarbeiten einer JSON: JSON-Objekt erwartet"},
        {deep, "Fehler beim Verarbeiten einer JSON: JSON zu tief verschachtelt"},
    };
    for (const TCase& c : cases) {
        auto r = Einsatz(c.Body);
        // Just the beginning is compared, so that a message may go on with details from the
        // parser.
        EXPECT_EQ(r.Fehler.substr(0, c.Message.size()), c.Message) << r.Fehler;
        EXPECT_TRUE(r.Telegramme.empty());
    }
    // Counted once after all cases, since nothing may be left by any of them.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 0);
}

// A record that ends the list leaves the records before it written and in the lists.
TEST_F(Eingang, PartWayFailures) {
    // Each case stands in the middle of a list of three: the first record is good, the second
    // fails, the third is good but must never be reached.
    struct TCase {
        // A missing number, a number that is none, a text of 21 characters for a column of 20, and
        // a value that gets as far as the insert and is refused there.
        std::string Second, Message;
    } cases[] = {
        {R"({"UNIQUE_ID": "b"})", "'' ist kein gültiger Integerwert (EINSATZNUMMER)"},
        {R"({"EINSATZNUMMER": "x", "UNIQUE_ID": "b"})", "'x' ist kein gültiger Integerwert (EINSATZNUMMER)"},
        {R"({"EINSATZNUMMER": 2, "INTERNE_NUMMER": "123456789012345678901"})",
         "Ungültiger Aufruf: Text zu lang für INTERNE_NUMMER (höchstens 20 Zeichen)"},
        {R"({"EINSATZNUMMER": 2, "SONDERSIGNAL": "kein Integer"})",
         "Fehler beim Anlegen eines neuen Einsatzes: "},
    };
    for (const TCase& c : cases) {
        test::ExecScript("DELETE FROM einsaetze");
        auto r = Einsatz(R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "a"}, )" + c.Second +
                         R"(, {"EINSATZNUMMER": 3, "UNIQUE_ID": "c"}])");
        EXPECT_EQ(r.Fehler.substr(0, c.Message.size()), c.Message) << r.Fehler;
        // One row: the first record is kept and the third is not written.
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 1) << c.Second;
        // The notice of the first record has to survive the exception, since the caller announces
        // from this list.
        EXPECT_EQ(r.Meldungen.size(), 1u);
    }
    // Only deadlocks, lock waits and lost connections are tried again.
    EXPECT_EQ(Server->LogText().find("Neuer Einsatz nicht angelegt (Versuch"), std::string::npos);
}

// Lists longer than one commit group: what comes before the failing record stays written, with its
// entries, notices and releases, whether the failure is in the first, at the start of a later or deep
// in a later group; a skipped record's log line is written once.
TEST_F(Eingang, LongListsEndAtTheirFailure) {
    // The incident the feedback rows refer to; the clean-up in the loop leaves it out.
    Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    // Positions of the failing record in a list of 250: the very first, the two on either side of
    // the border after 100 records, and one far behind it with 19 good records still to come.
    const size_t failures[] = {0, 99, 100, 230};
    for (size_t failing : failures) {
        const std::string at = std::to_string(failing);
        // Rows of the previous pass would falsify the counts and turn inserts into updates, as the
        // ids repeat.
        test::ExecScript("DELETE FROM rueckmeldungen; DELETE FROM einsaetze WHERE UNIQUE_ID <> 'e1'; DELETE "
                         "FROM einsatz_freigabe");
        // Two lists are built side by side, one of feedback rows for the existing incident and one
        // of new incidents, both failing at the same index.
        std::string feedback = "[", incidents = "[";
        for (size_t i = 0; i < 250; ++i) {
            const std::string n = std::to_string(i), sep = i ? "," : "";
            // The text "x" where a number is expected ends the list here.
            if (i == failing) {
                feedback += sep + R"({"ID": "x", "UNIQUE_ID": "m)" + n + R"(", "EINSATZ_UNIQUE_ID": "e1"})";
                incidents += sep + R"({"EINSATZNUMMER": "x", "UNIQUE_ID": "n)" + n + R"("})";
            } else if (i + 1 == failing) {
                // Skipped: no such incident.
                feedback += sep + R"({"ID": 1, "UNIQUE_ID": "m)" + n + R"(", "EINSATZ_UNIQUE_ID": "fehlt-)" +
                            at + R"("})";
                // The incident list has no skipped record, so here the record before the failing
                // one is a normal one.
                incidents += sep + R"({"EINSATZNUMMER": 1, "UNIQUE_ID": "n)" + n + R"("})";
            } else {
                feedback += sep + R"({"ID": 1, "UNIQUE_ID": "m)" + n +
                            R"(", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "t"})";
                incidents += sep + R"({"EINSATZNUMMER": 1, "UNIQUE_ID": "n)" + n + R"("})";
            }
        }
        auto sub = Sub(TIncomingKind::Rueckmeldung, feedback + "]");
        EXPECT_EQ(sub.Fehler, "'x' ist kein gültiger Integerwert (ID)") << at;
        // With the failure at 100, the records 0 to 98 are written and 99 is skipped, which makes
        // 99. At 0 there is neither a written nor a skipped one.
        const size_t written = failing == 0 ? 0 : failing - 1;
        EXPECT_EQ(sub.Entries.size(), written) << at;
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM rueckmeldungen"), int(written)) << at;
        if (failing > 0) {
            // The log grows over all passes, so the unknown id contains the position; the comma at
            // the end keeps one position from matching the start of a longer one.
            const std::string log = Server->LogText(), line = "Kein offener Einsatz zu fehlt-" + at + ",";
            const size_t first = log.find(line);
            EXPECT_NE(first, std::string::npos) << at;
            // A second hit would mean that the records before the failure were gone through again
            // and logged twice.
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << at;
        }

        auto e = Einsatz(incidents + "]", {"Leitstelle", "Nord", 0, "_"});
        EXPECT_EQ(e.Fehler, "'x' ist kein gültiger Integerwert (EINSATZNUMMER)") << at;
        // Without the skipped record the number of notices, incidents and releases equals the
        // index of the failure: 100 for the failure at 100.
        EXPECT_EQ(e.Meldungen.size(), failing) << at;
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze WHERE UNIQUE_ID <> 'e1'"),
                  int(failing))
            << at;
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_freigabe WHERE BENUTZERROLLE = 'Nord'"),
                  int(failing))
            << at;
    }
}

// Updates need the release to the caller's place; "*" passes, an empty place passes nothing.
TEST_F(Eingang, PlaceCheckOfUpdates) {
    // The incident is released to Nord and to no other place.
    const int64_t enr = Insert("INSERT INTO einsaetze (UNIQUE_ID, STICHWORT) VALUES ('up', 'alt')");
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" +
                     std::to_string(enr) + ", 'Nord')");
    // "NORD" must match the release to "Nord", so the place is compared without regard to case. An
    // empty place is not the same as "*".
    struct TCase {
        const char* Ort;
        bool Written;
    } cases[] = {{"Süd", false}, {"", false}, {"NORD", true}, {"*", true}};
    for (const TCase& c : cases) {
        // Back to the old keyword, so that a case cannot pass on the change of the case before it.
        test::ExecScript("UPDATE einsaetze SET STICHWORT='alt'");
        auto r =
            Einsatz(R"([{"EINSATZNUMMER": 1, "UNIQUE_ID": "up", "STICHWORT": "neu"}])", {"L", c.Ort, 0, "_"});
        // An update that is not allowed is skipped and gives no error.
        ASSERT_EQ(r.Fehler, "");
        EXPECT_EQ(Value("SELECT STICHWORT FROM einsaetze"), c.Written ? "neu" : "alt") << c.Ort;
    }
}

// Incident za can be closed, zb cannot because a unit is still on it. The test also follows the
// rows hanging on za: its unit, the unit's history, the release and the map layer.
TEST_F(Eingang, Closing) {
    const int64_t a = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('za', 'Alarmiert')");
    const int64_t b = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('zb', 'Alarmiert')");
    const std::string A = std::to_string(a), B = std::to_string(b);
    // R1 has zb in both EINSATZ and EINSATZNUMMER and so blocks its closing. R2 has za in
    // EINSATZNUMMER alone, which does not block it.
    test::ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZ, EINSATZNUMMER) VALUES ('R1', " + B + ", " +
                     B + ");INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER) VALUES ('R2', " + A +
                     ");INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES ('R2', " + A +
                     ");INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + A +
                     ", 'Nord');INSERT INTO map_userlayer (LAYERNAME, EINSATZNUMMER) VALUES ('L1', " + A +
                     ")");
    // The database gives the layer its id; the routine has to return this id so that the layer's
    // removal can be announced.
    const std::string layer = Value("SELECT LAYERID FROM map_userlayer");
    std::vector<int64_t> closed;
    std::vector<std::string> layers;
    std::string err = test::ErrorOf([&] {
        // Four records for four ways: za is closed, zb is held by its unit, the second za has
        // another status than "Geschlossen", and the last one is unknown. The three that do not
        // apply are passed over without an error.
        IncomingEinsatzabschluss(*Conn,
                                 R"([{"UNIQUE_ID": "za", "STATUS": "Geschlossen", "ENDE": 1767268800},
                                     {"UNIQUE_ID": "zb", "STATUS": "Geschlossen"},
                                     {"UNIQUE_ID": "za", "STATUS": "Beendet"},
                                     {"UNIQUE_ID": "gibtsnicht", "STATUS": "Geschlossen"}])",
                                 closed, layers, {"Nord", "Nord", 0, "_"}, false);
    });
    ASSERT_EQ(err, "");
    // za is named twice in the list but is reported closed once.
    EXPECT_EQ(closed, (std::vector<int64_t>{a}));
    EXPECT_EQ(layers, (std::vector<std::string>{layer}));
    EXPECT_EQ(Value("SELECT CONCAT(STATUS, '/', ENDE_BENUTZER) FROM einsaetze WHERE EINSATZNUMMER=" + A),
              "Geschlossen/Nord");
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER=" + B), "Alarmiert"); // a unit is on it
    // The unit is free again, its history row is no longer active, and the release gets a push
    // time.
    EXPECT_EQ(Value("SELECT IFNULL(EINSATZNUMMER, '-') FROM einsatzmittel WHERE RUFNAME='R2'"), "-");
    EXPECT_EQ(Value("SELECT AKTIV FROM em_einsaetze"), "0");
    EXPECT_EQ(Value("SELECT PUSH_TIMESTAMP IS NOT NULL FROM einsatz_freigabe"), "1");
    // The layer is switched off and not deleted, with the caller's name as the one who removed it.
    EXPECT_EQ(Value("SELECT CONCAT(ENABLED, '/', DEL_USER) FROM map_userlayer"), "0/Nord");
    EXPECT_NE(Server->LogText().find("Abschluss von za ohne Status Geschlossen übersprungen"),
              std::string::npos);
}

// Feedback rows are inserted and never changed afterwards; damages and resources are updated when
// their UNIQUE_ID comes again.
TEST_F(Eingang, InsertOnlyAndUpsertKinds) {
    const int64_t e = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('ezu', 'Geschlossen')");
    // One of four is written: r2 belongs to a closed incident, r3 to an unknown one, and the last
    // repeats r1, whose stored text must stay.
    auto r = Sub(
        TIncomingKind::Rueckmeldung,
        R"([{"ID": 1, "UNIQUE_ID": "r1", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "Lage ruhig", "ADD_USER": "x",
                      "EINSATZNUMMER": 999999},
                     {"ID": 2, "UNIQUE_ID": "r2", "EINSATZ_UNIQUE_ID": "ezu", "MELDUNG": "zu"},
                     {"ID": 3, "UNIQUE_ID": "r3", "EINSATZ_UNIQUE_ID": "gibtsnicht", "MELDUNG": "weg"},
                     {"ID": 4, "UNIQUE_ID": "r1", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "geändert"}])");
    ASSERT_EQ(r.Fehler, "");
    ASSERT_EQ(r.Entries.size(), 1u);
    EXPECT_EQ(r.Entries[0].Einsatznummer, e);
    EXPECT_EQ(r.Entries[0].UniqueId, "r1");
    // ADD_USER is the caller's name and not the sent "x"; the incident number is the one found
    // through EINSATZ_UNIQUE_ID and not the sent 999999.
    EXPECT_EQ(Value("SELECT CONCAT(MELDUNG, '/', ADD_USER, '/', EINSATZNUMMER) FROM rueckmeldungen"),
              "Lage ruhig/Nord/" + std::to_string(e));

    // A damage is updated; its EA_ID must name an open sector of its incident.
    const int64_t ea = Insert("INSERT INTO einsatzabschnitte (EINSATZNUMMER, UNIQUE_ID) VALUES (" +
                              std::to_string(e) + ", 'a1')");
    // The first record names a sector that does not exist and is stored with -1, the second
    // updates the same damage and finds its sector by a1. The third is skipped: "|" separates the
    // fields of a telegram, and the UNIQUE_ID is one of those fields.
    r = Sub(
        TIncomingKind::Schaden,
        R"([{"ID": 1, "UNIQUE_ID": "d1", "EINSATZ_UNIQUE_ID": "e1", "BESCHREIBUNG": "Dach", "EA_ID": 99999},
                {"ID": 1, "UNIQUE_ID": "d1", "EINSATZ_UNIQUE_ID": "e1", "BESCHREIBUNG": "Keller",
                 "ABSCHNITT_UNIQUE_ID": "a1"},
                {"ID": 2, "UNIQUE_ID": "d|2", "EINSATZ_UNIQUE_ID": "e1", "BESCHREIBUNG": "x"}])");
    ASSERT_EQ(r.Fehler, "");
    ASSERT_EQ(r.Entries.size(), 2u);
    EXPECT_EQ(r.Entries[0].AbschnittId, "-1");
    EXPECT_EQ(r.Entries[1].AbschnittId, std::to_string(ea));
    // The same local id twice shows that the second record changed the row of the first.
    EXPECT_EQ(r.Entries[0].Id, r.Entries[1].Id);
    EXPECT_EQ(Value("SELECT CONCAT(COUNT(*), '/', MAX(BESCHREIBUNG)) FROM ea_schaeden"), "1/Keller");

    // Resources: without a sector reference -1; a sector of another incident skips the record.
    const int64_t other = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e2', 'Alarmiert')");
    Insert("INSERT INTO einsatzabschnitte (EINSATZNUMMER, UNIQUE_ID) VALUES (" + std::to_string(other) +
           ", 'a2')");
    // The sender's ABSCHNITT_ID 5 means nothing in this database and is not taken over. A
    // reference by UNIQUE_ID is looked up, and a2 belongs to e2, so res2 is left out instead of
    // being stored without its sector.
    r = Sub(TIncomingKind::Ressource,
            R"([{"ID": 1, "UNIQUE_ID": "res1", "EINSATZ_UNIQUE_ID": "e1", "ABSCHNITT_ID": 5, "ANZAHL": 3},
                {"ID": 2, "UNIQUE_ID": "res2", "EINSATZ_UNIQUE_ID": "e1", "ABSCHNITT_UNIQUE_ID": "a2"}])");
    ASSERT_EQ(r.Fehler, "");
    ASSERT_EQ(r.Entries.size(), 1u);
    EXPECT_EQ(Value("SELECT CONCAT(ABSCHNITT_ID, '/', ANZAHL) FROM ressourcen_einsatz"), "-1/3");

    // An update never reaches a row of another incident.
    r = Sub(TIncomingKind::Ressource,
            R"([{"ID": 1, "UNIQUE_ID": "res1", "EINSATZ_UNIQUE_ID": "e2", "ANZAHL": 7}])");
    ASSERT_EQ(r.Fehler, "");
    // No entry means no telegram and no notice for the record that was left out.
    EXPECT_TRUE(r.Entries.empty());
    EXPECT_EQ(Value("SELECT CONCAT(EINSATZNUMMER, '/', ANZAHL) FROM ressourcen_einsatz"),
              std::to_string(e) + "/3");

    // Known by its UNIQUE_ID means not new; res9 is in no row and is new.
    EXPECT_FALSE(IsNewIncomingRecord(*Conn, {{"UNIQUE_ID", "res1"}, {"ID", "1"}}, "ressourcen_einsatz"));
    EXPECT_TRUE(IsNewIncomingRecord(*Conn, {{"UNIQUE_ID", "res9"}}, "ressourcen_einsatz"));
    // Without a UNIQUE_ID the question cannot be answered, so it throws instead of guessing.
    EXPECT_EQ(test::ErrorOf([&] {
                  IsNewIncomingRecord(*Conn, {{"ID", "1"}}, "ressourcen_einsatz");
              }),
              "UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden");
    // The ID is checked as a number when it is present, even though the lookup goes by UNIQUE_ID.
    EXPECT_EQ(test::ErrorOf([&] {
                  IsNewIncomingRecord(*Conn, {{"ID", "x"}, {"UNIQUE_ID", "a"}}, "helfer");
              }),
              "'x' ist kein gültiger Integerwert (ID)");

    // The local ids of every element, written or not.
    std::vector<int64_t> ids;
    // The result has one place per element, so it can be read by position: res2 was never stored
    // and gives 0, res1 its id, an object without UNIQUE_ID and the bare 7 give 0 as well.
    CollectIdsByUniqueId(*Conn, "ressourcen_einsatz",
                         R"([{"UNIQUE_ID": "res2"}, {"UNIQUE_ID": "res1"}, {"ID": 3}, 7])", ids);
    EXPECT_EQ(ids, (std::vector<int64_t>{0, std::stoll(Value("SELECT ID FROM ressourcen_einsatz")), 0, 0}));
}

// Sectors form a tree through PARENT, which is sent as the UNIQUE_ID of the parent and stored as
// its local id, or as -1 for a sector at the top.
TEST_F(Eingang, SectorsParentsAndTheirResultList) {
    const int64_t e = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    // An unknown parent does not stop the record: s1 goes to the top. s2 finds s1 because s1
    // stands before it in the list and is already written.
    auto r = Sub(TIncomingKind::Einsatzabschnitt,
                 R"([{"ID": 1, "UNIQUE_ID": "s1", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "Nord",
                      "PARENT_UNIQUE_ID": "gibtsnicht"},
                     {"ID": 2, "UNIQUE_ID": "s2", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "Nord 1",
                      "PARENT_UNIQUE_ID": "s1"}])");
    ASSERT_EQ(r.Fehler, "");
    ASSERT_EQ(r.Entries.size(), 2u);
    // The local ids come from the result list, which is in the order of the written records.
    const int64_t s1 = r.Entries[0].Id, s2 = r.Entries[1].Id;
    EXPECT_EQ(r.Entries[0].Einsatznummer, e);
    EXPECT_EQ(Value("SELECT PARENT FROM einsatzabschnitte WHERE ID=" + std::to_string(s1)), "-1");
    EXPECT_EQ(Value("SELECT PARENT FROM einsatzabschnitte WHERE ID=" + std::to_string(s2)),
              std::to_string(s1));
    EXPECT_EQ(Value("SELECT LASTCHANGE_USER FROM einsatzabschnitte WHERE ID=" + std::to_string(s2)), "Nord");
    // A sector under itself or under its own sub-sector is skipped.
    r = Sub(TIncomingKind::Einsatzabschnitt,
            R"([{"ID": 1, "UNIQUE_ID": "s1", "EINSATZ_UNIQUE_ID": "e1", "PARENT_UNIQUE_ID": "s2"},
                {"ID": 1, "UNIQUE_ID": "s1", "EINSATZ_UNIQUE_ID": "e1", "PARENT_UNIQUE_ID": "s1"},
                {"ID": 2, "UNIQUE_ID": "s2", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "Nord A"}])");
    ASSERT_EQ(r.Fehler, "");
    // Just the renaming of s2 is left. Placing s1 under s2, which already is under s1, would close
    // a ring, and so would placing s1 under itself.
    ASSERT_EQ(r.Entries.size(), 1u);
    EXPECT_EQ(r.Entries[0].Id, s2);
    // The refused records must not have moved s1 either.
    EXPECT_EQ(Value("SELECT PARENT FROM einsatzabschnitte WHERE ID=" + std::to_string(s1)), "-1");
}

// A sub-record needs both a UNIQUE_ID and an ID, and its texts must fit their columns; if not, the
// list ends with a message for the sender. That differs from an unknown incident, which is
// skipped.
TEST_F(Eingang, MissingKeysEndTheList) {
    Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    struct TCase {
        // The long MELDENDER has 31 characters, one more than the column takes.
        std::string Second, Message;
    } cases[] = {
        {R"({"ID": 2, "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "b"})",
         "UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden"},
        {R"({"UNIQUE_ID": "m2", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "b"})",
         "'' ist kein gültiger Integerwert (ID)"},
        {R"({"ID": 2, "UNIQUE_ID": "m2", "EINSATZ_UNIQUE_ID": "e1", "MELDENDER": "1234567890123456789012345678901"})",
         "Ungültiger Aufruf: Text zu lang für MELDENDER (höchstens 30 Zeichen)"},
    };
    for (const TCase& c : cases) {
        test::ExecScript("DELETE FROM rueckmeldungen");
        auto r = Sub(TIncomingKind::Rueckmeldung,
                     R"([{"ID": 1, "UNIQUE_ID": "m1", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "a"}, )" +
                         c.Second + "]");
        EXPECT_EQ(r.Fehler, c.Message);
        // The record before the failure stays in the list and in the table, so its telegrams can
        // still be sent.
        EXPECT_EQ(r.Entries.size(), 1u);
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM rueckmeldungen"), 1);
    }
}

TEST_F(Eingang, PhotosArriveAsTheSameBytes) {
    Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    // A photo in outline: the JPEG start bytes, then a run in which i * 7 passes through all 256
    // byte values, since 7 is odd. Zero bytes, quotes and backslashes are among them, so any
    // handling as text would change the result.
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    for (int i = 0; i < 3000; ++i) jpeg += static_cast<char>(i * 7);
    jpeg += "\xFF\xD9";
    // One good photo and three that are skipped without ending the list: not Base64, null, and no
    // JPG at all.
    auto r = Sub(TIncomingKind::Foto,
                 R"([{"ID": 1, "UNIQUE_ID": "f1", "EINSATZ_UNIQUE_ID": "e1", "FILENAME": "a.jpg", "JPG": ")" +
                     Base64Encode(jpeg) +
                     R"("}, {"ID": 2, "UNIQUE_ID": "f2", "EINSATZ_UNIQUE_ID": "e1", "JPG": "kein*base64"},
                     {"ID": 3, "UNIQUE_ID": "f3", "EINSATZ_UNIQUE_ID": "e1", "JPG": null},
                     {"ID": 4, "UNIQUE_ID": "f4", "EINSATZ_UNIQUE_ID": "e1", "FILENAME": "ohne.jpg"}])");
    ASSERT_EQ(r.Fehler, "");
    ASSERT_EQ(r.Entries.size(), 1u);
    // The database breaks its Base64 text into lines, so the expected side goes through the same
    // function instead of being compared with Base64Encode directly.
    EXPECT_EQ(Value("SELECT TO_BASE64(JPG) FROM einsatz_fotos WHERE UNIQUE_ID='f1'"),
              Value("SELECT TO_BASE64(FROM_BASE64('" + Base64Encode(jpeg) + "'))"));
    // The hash looks at the stored bytes themselves and needs no WHERE because there is just one
    // photo.
    EXPECT_EQ(Value("SELECT SHA2(JPG, 256) FROM einsatz_fotos"),
              Value("SELECT SHA2(FROM_BASE64('" + Base64Encode(jpeg) + "'), 256)"));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatz_fotos"), 1);
    EXPECT_NE(
        Server->LogText().find("Foto f2: JPG fehlt oder ist kein gültiges Base64, Eintrag übersprungen"),
        std::string::npos);
}

// The same list is sent by two places: p1 of an open incident, pz of a closed one and an id that
// does not exist. What cannot be deleted is passed over without an error.
TEST_F(Eingang, Deletions) {
    const int64_t e = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    const int64_t z = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('ez', 'Geschlossen')");
    // The sector 4 is there to be found again in the result entry.
    const int64_t p1 =
        Insert("INSERT INTO patienten (UNIQUE_ID, EINSATZNUMMER, ABSCHNITT_ID) VALUES ('p1', " +
               std::to_string(e) + ", 4)");
    Insert("INSERT INTO patienten (UNIQUE_ID, EINSATZNUMMER) VALUES ('pz', " + std::to_string(z) + ")");
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" +
                     std::to_string(e) + ", 'Nord')");
    auto r = Sub(TIncomingKind::Patient,
                 R"([{"UNIQUE_ID": "p1"}, {"UNIQUE_ID": "pz"}, {"UNIQUE_ID": "gibtsnicht"}])",
                 {"Süd", "Süd", 0, "_"}, true);
    ASSERT_EQ(r.Fehler, "");
    EXPECT_TRUE(r.Entries.empty()); // not released to Süd
    r = Sub(TIncomingKind::Patient,
            R"([{"UNIQUE_ID": "p1"}, {"UNIQUE_ID": "pz"}, {"UNIQUE_ID": "gibtsnicht"}])",
            {"Nord", "Nord", 0, "_"}, true);
    ASSERT_EQ(r.Fehler, "");
    ASSERT_EQ(r.Entries.size(), 1u);
    // The entry is filled from the row before it goes: id, incident and sector are needed for the
    // telegram and can no longer be read afterwards.
    EXPECT_EQ(r.Entries[0].Id, p1);
    EXPECT_EQ(r.Entries[0].Einsatznummer, e);
    EXPECT_EQ(r.Entries[0].AbschnittId, "4");
    EXPECT_EQ(r.Entries[0].UniqueId, "p1");
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(UNIQUE_ID) FROM patienten"),
              "pz"); // a closed incident keeps its own
}

// The routes over HTTP: telegrams to the incident server, notices to the API clients of the place.
TEST_F(Eingang, PostEinsaetzeOverHttp) {
    test::TWSClient::TOptions o;
    o.Headers["Authorization"] = "Bearer " + Token("Nord");
    // Connected before the first request, so that the notice of the new incident reaches this
    // client.
    test::TWSClient nord(Server->Port(), o);
    std::string text;
    ASSERT_TRUE(nord.Receive(text)); // WELCOME
    test::THttpClient http(Base());
    auto res =
        http.Post("/api/posteinsaetze", R"([{"EINSATZNUMMER": 5, "UNIQUE_ID": "h1", "STICHWORT": "B1"}])",
                  "application/json", {"JWT: " + Token("Nord")});
    ASSERT_EQ(res.Status, 200) << res.Body;
    const std::string n = Value("SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID='h1'");
    // AUSLOESEN closes the series of a new incident, so once it is there the others are too.
    ASSERT_TRUE(Peer->WaitFor([&] {
        // A copy, so that begin() and end() belong to the same list while more telegrams may come
        // in.
        auto t = Peer->Telegrams();
        return std::find(t.begin(), t.end(), "ALARM|AUSLOESEN") != t.end();
    }));
    auto t = Peer->Telegrams();
    // Telegrams caused by earlier tests may still arrive; those with this incident's number are
    // kept, and AUSLOESEN, which carries no number.
    std::vector<std::string> mine;
    for (const std::string& x : t)
        if (x.find(n) != std::string::npos || x == "ALARM|AUSLOESEN") mine.push_back(x);
    // Through the route the telegram ends in API_MASTER, while the routine itself, called directly
    // above, leaves API.
    EXPECT_EQ(mine, (std::vector<std::string>{"EINSATZ|NEW|" + n + "|API_MASTER", "ALARM|AUFGABEN|START|" + n,
                                              "ALARM|AUFGABEN|AAO|" + n, "ALARM|AUSLOESEN"}));
    // The origin in the notice is the name in the token.
    ASSERT_TRUE(nord.Receive(text));
    EXPECT_EQ(text, ChangeNotificationJSON("EINSATZ", "NEW", n, "Leitstelle", ""));
    EXPECT_NE(Server->LogText().find("[DEBUG] IncomingEinsatz wird verarbeitet"), std::string::npos);
    // The body is logged as it came, before it is parsed.
    EXPECT_NE(Server->LogText().find("Incoming JSON: [{\"EINSATZNUMMER\": 5"), std::string::npos);

    // Bad input: 500 with the message, nothing stored; part-way: the first announced, then 500.
    res = http.Post("/api/posteinsaetze", "kein json", "application/json", {"JWT: " + Token("Nord")});
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(res.Body.rfind("Fehler beim Verarbeiten einer JSON: ", 0), 0u) << res.Body;
    EXPECT_EQ(res.Header("content-type").rfind("text/plain", 0), 0u) << res.Header("content-type");
    // h2 is complete and h3 has no EINSATZNUMMER, so the list ends after its first record.
    res = http.Post("/api/posteinsaetze", R"([{"EINSATZNUMMER": 6, "UNIQUE_ID": "h2"}, {"UNIQUE_ID": "h3"}])",
                    "application/json", {"JWT: " + Token("Nord")});
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(res.Body, "'' ist kein gültiger Integerwert (EINSATZNUMMER)");
    const std::string n2 = Value("SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID='h2'");
    // The very next message on the socket is the one for h2, so the body that was no JSON caused
    // no notice.
    ASSERT_TRUE(nord.Receive(text));
    EXPECT_EQ(text, ChangeNotificationJSON("EINSATZ", "NEW", n2, "Leitstelle", ""));
    EXPECT_NE(Server->LogText().find("[postEinsaetze] '' ist kein gültiger Integerwert (EINSATZNUMMER)"),
              std::string::npos);
    // h1 and h2; neither the bad body nor h3 left a row.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsaetze"), 2);
}

TEST_F(Eingang, SubRecordRoutesOverHttp) {
    const int64_t e = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    const std::string E = std::to_string(e);
    // With the option RUMINETB set, a feedback row is followed by a VERLAUF telegram, which the
    // expected list below contains.
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + E +
                     ", 'Nord');INSERT INTO optionen (NAME, WERT) VALUES ('RUMINETB', '1')");
    // Has to listen before the first request, since the list is compared from its first telegram
    // on.
    test::TTelegramRecorder recorder;
    test::THttpClient http(Base());
    const std::vector<std::string> jwt = {"JWT: " + Token("Nord")};
    // A failure is noted with path and answer but does not end the test, so the telegrams of the
    // other requests are still compared.
    auto post = [&](const char* path, const std::string& body) {
        auto res = http.Post(path, body, "application/json", jwt);
        EXPECT_EQ(res.Status, 200) << path << res.Body;
    };
    // Two feedback rows of one incident: two telegrams each, its clients get the notice once.
    post("/api/postrueckmeldungen",
         R"([{"ID": 1, "UNIQUE_ID": "r1", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "a"},
                                        {"ID": 2, "UNIQUE_ID": "r2", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "b"}])");
    post("/api/postschaeden",
         R"([{"ID": 1, "UNIQUE_ID": "d1", "EINSATZ_UNIQUE_ID": "e1", "BESCHREIBUNG": "b"}])");
    // Read before the damage is deleted: the telegram of the deletion names the local id too.
    const std::string d = Value("SELECT ID FROM ea_schaeden");
    post("/api/delschaeden", R"([{"UNIQUE_ID": "d1"}])");
    post("/api/posthelfer", R"([{"ID": 1, "UNIQUE_ID": "h1", "EINSATZ_UNIQUE_ID": "e1", "NAME": "Muster"}])");
    const std::string h = Value("SELECT ID FROM helfer");
    post("/api/delhelfer", R"([{"UNIQUE_ID": "h1"}])");
    // Writing and deleting a damage give the same telegram, so it stands there twice. For a helper
    // the deletion adds the UNIQUE_ID h1.
    std::vector<std::string> expected = {
        "EINSATZ|RUECKM|" + E + "|API_MASTER",           "EINSATZ|VERLAUF|" + E,
        "EINSATZ|RUECKM|" + E + "|API_MASTER",           "EINSATZ|VERLAUF|" + E,
        "UPDATE|EA_SCHADEN||" + d + "|d1|API_MASTER",    "UPDATE|EA_SCHADEN||" + d + "|d1|API_MASTER",
        "EINSATZ|HELFER|" + E + "|" + h + "|API_MASTER", "EINSATZ|HELFER|" + E + "|" + h + "|h1|API_MASTER"};
    // The telegrams keep their order, so with the last one there the list is complete.
    ASSERT_TRUE(recorder.WaitFor(expected.back()));
    std::vector<std::string> got;
    for (const std::string& t : recorder.Telegrams()) // echoes of earlier tests may still arrive
        if (t.rfind("EINSATZ|NEW|", 0) != 0 && t.rfind("ALARM|", 0) != 0) got.push_back(t);
    EXPECT_EQ(got, expected); // a damage without sector: an empty field
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Benutzerrolle='Nord' AND "
                              "Art='RUECKM'"),
              1);
    // The journal telegrams without origin reach the clients through the bus, each once; the bus
    // delivers them on its own thread, so their notices may be logged after the route's own.
    const char* kNordRows = "SELECT COUNT(*) AS N FROM api_telegramm_logger WHERE Benutzerrolle='Nord'";
    // Up to 200 * 50 ms, ten seconds. The seven rows are one RUECKM, two VERLAUF and one each for
    // writing and deleting the damage and the helper.
    for (int i = 0; i < 200 && test::CountRows(kNordRows) < 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(test::CountRows(kNordRows), 7);
    // After a deletion the notice names the UNIQUE_ID, as the clients cannot look up the local id
    // any more.
    EXPECT_EQ(
        Value("SELECT Telegramm FROM api_telegramm_logger WHERE Art='DELHELFER' ORDER BY ID DESC LIMIT 1"),
        ChangeNotificationJSON("EINSATZ", "DELHELFER", "h1", "Leitstelle", ""));

    // A list that ends part-way: the record before the failure is announced, then 500.
    recorder.Clear();
    auto res = http.Post("/api/postmassnahmen",
                         R"([{"ID": 1, "UNIQUE_ID": "m1", "EINSATZ_UNIQUE_ID": "e1", "EINTRAG": "a"},
                             {"ID": 2, "EINSATZ_UNIQUE_ID": "e1", "EINTRAG": "b"}])",
                         "application/json", jwt);
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(res.Body, "UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden");
    EXPECT_TRUE(recorder.WaitFor("EINSATZ|MASSN|" + E + "|API_MASTER"));
    // m1 is kept although the answer is 500; the sender must not take that status to mean that
    // nothing was stored.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM massnahmen"), 1);
    EXPECT_NE(Server->LogText().find(
                  "[postMassnahmen] UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden"),
              std::string::npos);
    EXPECT_NE(Server->LogText().find("IncomingMassnahme wird verarbeitet"), std::string::npos);
}

// Every other route: the telegrams per written record and the notice to the incident's clients.
TEST_F(Eingang, EveryRouteAnnouncesItsRecords) {
    const int64_t e = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    const std::string E = std::to_string(e);
    // Sector a0 is the parent of the new sector a1 and the place of the resource, so both
    // references can be resolved.
    const std::string S = std::to_string(
        Insert("INSERT INTO einsatzabschnitte (EINSATZNUMMER, UNIQUE_ID) VALUES (" + E + ", 'a0')"));
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + E +
                     ", 'Nord')");
    test::TTelegramRecorder recorder;
    test::THttpClient http(Base());
    // The highest id is that of the row written last; it is right as long as it is read directly
    // after the request.
    auto id = [](const char* table) { return Value(std::string("SELECT MAX(ID) FROM ") + table); };
    std::string resId; // the resource's id, read before it is deleted
    const std::string jpg = Base64Encode("\xFF\xD8\xFF\xE0 Bild \xFF\xD9");
    // One request with what it must announce. Telegrams and Notice are functions because they
    // contain ids that do not exist until the request has been answered.
    struct TCase {
        const char* Path;
        std::string Body;
        std::function<std::vector<std::string>()> Telegrams;
        std::function<std::string()> Notice;
    } cases[] = {
        {"/api/posteinsatzverlauf",
         R"([{"ID": 1, "UNIQUE_ID": "v1", "EINSATZ_UNIQUE_ID": "e1", "EINTRAG": "Lage"}])",
         [&] { return std::vector<std::string>{"EINSATZ|VERLAUF|" + E + "|API_MASTER"}; },
         [&] { return ChangeNotificationJSON("EINSATZ", "VERLAUF", E, "Leitstelle", ""); }},
        {"/api/postmassnahmen",
         R"([{"ID": 1, "UNIQUE_ID": "m1", "EINSATZ_UNIQUE_ID": "e1", "EINTRAG": "Sperren"}])",
         [&] { return std::vector<std::string>{"EINSATZ|MASSN|" + E + "|API_MASTER"}; },
         [&] { return ChangeNotificationJSON("EINSATZ", "MASSN", E, "Leitstelle", ""); }},
        {"/api/posteinsatzabschnitte",
         R"([{"ID": 1, "UNIQUE_ID": "a1", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "Süd", "PARENT_UNIQUE_ID": "a0"}])",
         [&] {
             return std::vector<std::string>{"UPDATE|ABSCHNITT|" + id("einsatzabschnitte") + "|API_MASTER",
                                             "EINSATZ|ABSCHNITTE|" + E + "|API_MASTER"};
         },
         [&] {
             return ChangeNotificationJSON("EINSATZ", "ABSCHNITT", id("einsatzabschnitte"), "Leitstelle", "");
         }},
        {"/api/postressourcen",
         R"([{"ID": 1, "UNIQUE_ID": "res1", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "Sand", "ABSCHNITT_UNIQUE_ID": "a0"}])",
         [&] {
             return std::vector<std::string>{"EINSATZ|RESSOURCE|" + E + "|" + id("ressourcen_einsatz") +
                                             "|API_MASTER"};
         },
         [&] {
             return ChangeNotificationJSON("EINSATZ", "RESSOURCE", id("ressourcen_einsatz"), "Leitstelle",
                                           "");
         }},
        {"/api/delressourcen", R"([{"UNIQUE_ID": "res1"}])",
         [&] {
             // The row is gone by now, so MAX(ID) would not give its id; the saved one is used.
             return std::vector<std::string>{"EINSATZ|RESSOURCE|" + E + "|" + resId + "|res1|API_MASTER"};
         },
         [&] { return ChangeNotificationJSON("EINSATZ", "DELRESSOURCE", "res1", "Leitstelle", ""); }},
        {"/api/postpatienten",
         R"([{"ID": 1, "UNIQUE_ID": "p1", "EINSATZ_UNIQUE_ID": "e1", "NAME": "Muster"}])",
         [&] { return std::vector<std::string>{"EINSATZ|PAT|" + E + "|" + id("patienten") + "|API_MASTER"}; },
         [&] { return ChangeNotificationJSON("EINSATZ", "PAT", id("patienten"), "Leitstelle", ""); }},
        {"/api/delpatienten", R"([{"UNIQUE_ID": "p1"}])",
         [&] { return std::vector<std::string>{"EINSATZ|PAT|" + E + "|p1|API_MASTER"}; },
         [&] { return ChangeNotificationJSON("EINSATZ", "DELPAT", "p1", "Leitstelle", ""); }},
        {"/api/postfoto",
         R"([{"ID": 1, "UNIQUE_ID": "f1", "EINSATZ_UNIQUE_ID": "e1", "FILENAME": "a.jpg", "JPG": ")" + jpg +
             R"("}])",
         [&] {
             // A photo is announced as a photo and as a change of the journal, in this order.
             return std::vector<std::string>{"EINSATZ|FOTO|" + E + "|" + id("einsatz_fotos") + "|API_MASTER",
                                             "EINSATZ|VERLAUF|" + E + "|API_MASTER"};
         },
         [&] { return ChangeNotificationJSON("EINSATZ", "FOTO", E, "Leitstelle", ""); }},
    };
    // The order of the cases matters: each deletion needs the row that the case before it has
    // written.
    for (const TCase& c : cases) {
        recorder.Clear();
        // Leaves the notices of this request alone in the table, so that the first row by ID below
        // belongs to it.
        test::ExecScript("DELETE FROM api_telegramm_logger");
        auto res = http.Post(c.Path, c.Body, "application/json", {"JWT: " + Token("Nord")});
        ASSERT_EQ(res.Status, 200) << c.Path << res.Body;
        // Called after the answer and not earlier, for the ids in it.
        const std::vector<std::string> expected = c.Telegrams();
        ASSERT_TRUE(recorder.WaitFor(expected.back())) << c.Path;
        std::vector<std::string> got;
        for (const std::string& t : recorder.Telegrams())
            if (t.rfind("EINSATZ|NEW|", 0) != 0 && t.rfind("ALARM|", 0) != 0) got.push_back(t);
        EXPECT_EQ(got, expected) << c.Path;
        EXPECT_EQ(
            Value(
                "SELECT Telegramm FROM api_telegramm_logger WHERE Benutzerrolle='Nord' ORDER BY ID LIMIT 1"),
            c.Notice())
            << c.Path;
        // Kept while the resource still exists, for the deletion that follows as the next case.
        if (std::string(c.Path) == "/api/postressourcen") resId = id("ressourcen_einsatz");
    }
    // PARENT holds the local id of a0, found by its UNIQUE_ID.
    EXPECT_EQ(Value("SELECT PARENT FROM einsatzabschnitte WHERE UNIQUE_ID='a1'"), S);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM ressourcen_einsatz"), 0);
    EXPECT_EQ(Value("SELECT JPG = FROM_BASE64('" + jpg + "') FROM einsatz_fotos"), "1");
}

// Closing over HTTP: main place only (the default of EinsatzAbschlussRes), telegrams, notices, layers.
TEST_F(Eingang, PostEinsatzAbschlussOverHttp) {
    const std::string A =
        std::to_string(Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('za', 'Alarmiert')"));
    const std::string B =
        std::to_string(Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('zb', 'Alarmiert')"));
    // Both incidents are released to Nord, but just za has it as its main place; the layer belongs
    // to za.
    test::ExecScript(
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) VALUES (" + A +
        ", 'Nord', 1), (" + B +
        ", 'Nord', 0);INSERT INTO map_userlayer (LAYERNAME, EINSATZNUMMER) VALUES "
        "('L', " +
        A + ")");
    const std::string layer = Value("SELECT LAYERID FROM map_userlayer");
    test::TTelegramRecorder recorder;
    test::THttpClient http(Base());
    auto res = http.Post(
        "/api/posteinsatzabschluss",
        R"([{"UNIQUE_ID": "za", "STATUS": "Geschlossen"}, {"UNIQUE_ID": "zb", "STATUS": "Geschlossen"}])",
        "application/json", {"JWT: " + Token("Nord")});
    ASSERT_EQ(res.Status, 200) << res.Body;
    // The closing itself, then the tasks at the end of the incident, then the layer that
    // disappears with it. zb must not be in the list at all.
    const std::vector<std::string> expected = {"EINSATZ|UPDATE|" + A + "|ABSCHL|API_MASTER",
                                               "ALARM|AUFGABEN|ENDE|" + A + "|API_MASTER",
                                               "MAP|DELETE|LAYER|" + layer + "|API_MASTER"};
    ASSERT_TRUE(recorder.WaitFor(expected.back()));
    // Telegrams without API_MASTER and late NEW telegrams of other tests are left out of the
    // comparison.
    std::vector<std::string> got;
    for (const std::string& t : recorder.Telegrams())
        if (t.find("API_MASTER") != std::string::npos && t.rfind("EINSATZ|NEW|", 0) != 0) got.push_back(t);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Value("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER=" + B),
              "Alarmiert"); // not its main place
    EXPECT_EQ(Value("SELECT Telegramm FROM api_telegramm_logger WHERE Art='ABSCHL'"),
              ChangeNotificationJSON("EINSATZ", "ABSCHL", A, "Leitstelle", ""));
}

// A client's acknowledgement writes the release's receipt and the feedback row.
TEST_F(Eingang, AcknowledgementOverWebSocket) {
    // e1 will be released to the client's place, e2 will not.
    const int64_t e = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    const int64_t other = Insert("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e2', 'Alarmiert')");
    const std::string E = std::to_string(e);
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (" + E +
                     ", 'Nord')");
    test::TTelegramRecorder recorder;
    test::TWSClient::TOptions o;
    // The name in the token differs from the place on purpose: the receipt and the feedback must
    // show the name.
    o.Headers["Authorization"] = "Bearer " + Token("Nord", "Wache Nord");
    test::TWSClient nord(Server->Port(), o);
    std::string text;
    ASSERT_TRUE(nord.Receive(text));
    // The acknowledgement for the incident that is not released goes first. It gets no answer to
    // wait for; its lack of effect shows when the second one has been handled.
    nord.Send(R"({"Typ":"EINSATZ","Art":"ACK","Enr":)" + std::to_string(other) + "}");
    nord.Send(R"({"Typ":"EINSATZ","Art":"ACK","Enr":)" + E + "}");
    ASSERT_TRUE(recorder.WaitFor("EINSATZ|RUECKM|" + E + "|API_MASTER"));
    // Exactly the two telegrams of e1. One for e2 would stand before them.
    EXPECT_EQ(recorder.Telegrams(),
              (std::vector<std::string>{"EINSATZ|ACK|" + E, "EINSATZ|RUECKM|" + E + "|API_MASTER"}));
    // There is one release row, so the receipt can be read without a WHERE: who confirmed, and
    // that a time was set.
    EXPECT_EQ(
        Value("SELECT CONCAT(QUITTUNG_USER, '/', QUITTUNG_TIMESTAMP IS NOT NULL) FROM einsatz_freigabe"),
        "Wache Nord/1");
    // The feedback is added in the name of the API, while the person reported and named in the
    // text is the one from the token. Without a WHERE it also relies on e2 having left no row.
    EXPECT_EQ(
        Value("SELECT CONCAT(EINSATZNUMMER, '|', ADD_USER, '|', MELDENDER, '|', MELDEWEG, '|', MELDUNG) FROM "
              "rueckmeldungen"),
        E + "|API_Master|Wache Nord|Sende-über-WDX3|Der Einsatzeingang wurde von Wache Nord bestätigt!");
    // The checksum covers the time, the user, a fixed text and the message in this order; the
    // database computes it again from the stored columns, so a time stored differently from the
    // one hashed would fail.
    EXPECT_EQ(Value("SELECT CHECKSUM = SHA2(CONCAT(ADD_TIME, 'API_Master', 'VYX', MELDUNG), 256) FROM "
                    "rueckmeldungen"),
              "1");
}

} // namespace

// A place writes care-station patients only of incidents released to it: a patient of another place's
// incident is neither overwritten nor moved into the caller's incident.
TEST_F(Eingang, StationPatientsOnlyOfReleasedIncidents) {
    // Incident 31 belongs to Nord and 32 to Süd, with fixed numbers because the log line below is
    // compared with the number in it.
    test::ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, STATUS) VALUES (31, 'e-31', 'Erfasst'), "
        "(32, 'e-32', 'Erfasst');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (31, 'Nord'), "
        "(32, 'Süd');"
        "INSERT INTO patienten (UNIQUE_ID, EINSATZNUMMER, NAME, UHS_NAME) VALUES "
        "('p-sued', 32, 'Süd', 'Halle Süd')");
    // Name and place are both Nord; the last call uses "*" instead.
    const TIncomingContext nord{"Nord", "Nord", 0, "_"};
    std::vector<int64_t> ids;
    // Into the other place's incident: skipped.
    IncomingUHSPatient(*Conn, R"([{"UNIQUE_ID": "p-neu", "EINSATZ_UNIQUE_ID": "e-32", "NAME": "X"}])", ids,
                       nord);
    EXPECT_EQ(Value("SELECT COUNT(*) FROM patienten WHERE UNIQUE_ID = 'p-neu'"), "0");
    // The other place's patient, moved into the own incident: skipped, unchanged.
    IncomingUHSPatient(*Conn, R"([{"UNIQUE_ID": "p-sued", "EINSATZ_UNIQUE_ID": "e-31", "NAME": "Nord"}])",
                       ids, nord);
    // Name and incident are both unchanged, so the record was left out as a whole. A release to
    // the target incident 31 is not enough: the incident the patient is stored under counts too.
    EXPECT_EQ(Value("SELECT CONCAT(NAME, '/', EINSATZNUMMER) FROM patienten WHERE UNIQUE_ID = 'p-sued'"),
              "Süd/32");
    EXPECT_NE(Server->LogText().find("[IncomingUHSPatient] Einsatz 32 ist nicht für Nord freigegeben, "
                                     "Datensatz übersprungen"),
              std::string::npos);
    // The own incident: written.
    IncomingUHSPatient(*Conn, R"([{"UNIQUE_ID": "p-nord", "EINSATZ_UNIQUE_ID": "e-31", "NAME": "N"}])", ids,
                       nord);
    // A release to the incident is enough to create a patient there.
    EXPECT_EQ(Value("SELECT EINSATZNUMMER FROM patienten WHERE UNIQUE_ID = 'p-nord'"), "31");
    // The place "*" writes every patient.
    IncomingUHSPatient(*Conn, R"([{"UNIQUE_ID": "p-sued", "EINSATZ_UNIQUE_ID": "e-32", "NAME": "Alle"}])",
                       ids, {"Leitstelle", "*", 0, "_"});
    // Incident 32 is still released to Süd alone, and "*" gets through all the same.
    EXPECT_EQ(Value("SELECT NAME FROM patienten WHERE UNIQUE_ID = 'p-sued'"), "Alle");
}

// A client changes or closes only the situations it created or that are released to it for that.
TEST_F(Eingang, SituationsOnlyOfTheCallersOwnOrReleased) {
    // Situation 41 was created by someone else and is not released. Situation 42 is released to
    // Nord with the right to edit but not to close.
    test::ExecScript(
        "DELETE FROM lf_lagen; DELETE FROM lf_sync_lage;"
        "INSERT INTO lf_lagen (ID, UNIQUE_ID, NAME, AKTIV, ADD_USER) VALUES (41, 'l-41', 'Zentral', "
        "1, 'elw'), (42, 'l-42', 'Freigegeben', 1, 'elw');"
        "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, EDIT_LAGE, CLOSE_LAGE) VALUES "
        "(42, 'Nord', 1, 1, 0)");
    // The place is empty here: for situations the caller's name decides, against ADD_USER and
    // SYNC_BENUTZER.
    const TIncomingContext nord{"Nord", "", 0, "_"};
    IncomingLagen(*Conn, R"([{"UNIQUE_ID": "l-41", "NAME": "Umbenannt", "AKTIV": 0}])", nord);
    // Neither the name nor AKTIV has changed, so the refusal covers the whole record.
    EXPECT_EQ(Value("SELECT CONCAT(NAME, '/', AKTIV) FROM lf_lagen WHERE ID = 41"), "Zentral/1");
    // Released for editing, not for closing.
    IncomingLagen(*Conn, R"([{"UNIQUE_ID": "l-42", "NAME": "Neu", "AKTIV": 0}])", nord);
    // One record asks for a new name and for closing. As closing is not allowed, the name is not
    // taken either, although editing alone would be.
    EXPECT_EQ(Value("SELECT CONCAT(NAME, '/', AKTIV) FROM lf_lagen WHERE ID = 42"), "Freigegeben/1");
    IncomingLagen(*Conn, R"([{"UNIQUE_ID": "l-42", "NAME": "Neu"}])", nord);
    // The same change without AKTIV goes through.
    EXPECT_EQ(Value("SELECT NAME FROM lf_lagen WHERE ID = 42"), "Neu");
    // Its own new situation, whatever creator it names, it may close later.
    IncomingLagen(*Conn, R"([{"UNIQUE_ID": "l-43", "NAME": "Eigene", "AKTIV": 1, "ADD_USER": "elw"}])", nord);
    // The creator is the caller and not the "elw" from the record; with the sent name Nord would
    // have lost the right to close its own situation.
    EXPECT_EQ(Value("SELECT ADD_USER FROM lf_lagen WHERE UNIQUE_ID = 'l-43'"), "Nord");
    IncomingLagen(*Conn, R"([{"UNIQUE_ID": "l-43", "AKTIV": 0}])", nord);
    // AKTIV 0 is accepted without any row in lf_sync_lage, since being the creator is enough.
    EXPECT_EQ(Value("SELECT AKTIV FROM lf_lagen WHERE UNIQUE_ID = 'l-43'"), "0");
    EXPECT_NE(Server->LogText().find("[IncomingLagen] Lage l-41 ist nicht für Nord freigegeben"),
              std::string::npos);
}
