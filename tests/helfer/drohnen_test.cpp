// Drone missions over HTTP: the state machine of mission and flight, concurrent starts.
#include <gtest/gtest.h>

#include <thread>

#include "support/einsatzenv.h"
#include "support/testdb.h"

using namespace vyx;
using test::Fehler;
using test::Scalar;

namespace {

class Drohnen : public ::testing::Test {
protected:
    void SetUp() override {
        Env();
        // Both tables must start empty, because the tests compare exact row counts and take the
        // first mission by lowest ID.
        test::TruncateTables({"drohnen_missionen", "drohnen_fluege"});
    }
    static test::TEinsatzEnv& Env() { return test::TEinsatzEnv::Get(test::TEinsatzEnvKind::DeveloperMode); }
    static test::THttpResult Post(const std::string& action, test::TFormFields f) {
        return Env().Action(action, f);
    }
};

// Expected for starting, landing and closing before there is a mission, and again for a start
// after the mission was closed.
const char* const kKeineMission = "Keine Berechtigung: Keine aktive Mission gefunden.";

} // namespace

// The rows form one sequence, not independent cases: each step meets the state left by the steps
// above it. Inserting or moving a row therefore changes the expected counts of those below. A
// second save while a mission is open edits it and leaves 1|0|0, but a save after closing opens a
// new one and gives 1|1|0.
TEST_F(Drohnen, StateMachine) {
    struct TSchritt {
        const char* Action;
        test::TFormFields Mehr;
        int Status;
        const char* Text;
        const char* Missionen; // open/closed missions and flights in the air afterwards
    } schritte[] = {
        {"drohnen/startflug", {}, 403, kKeineMission, "0|0|0"},
        {"drohnen/landeflug", {}, 403, kKeineMission, "0|0|0"},
        {"drohnen/closemission", {}, 403, kKeineMission, "0|0|0"},
        {"drohnen/savemission",
         {{"BEZEICHNUNG", "Erkundung"}, {"VLOS", "1"}, {"BVLOS", "ja"}},
         200,
         "",
         "1|0|0"},
        {"drohnen/savemission", {{"PILOT", "Kraus"}}, 200, "", "1|0|0"},
        {"drohnen/landeflug", {}, 403, "Keine Berechtigung: Kein aktiver Flug gefunden.", "1|0|0"},
        {"drohnen/startflug", {}, 200, "", "1|0|1"},
        {"drohnen/startflug", {}, 403, "Keine Berechtigung: Es ist bereits ein Flug aktiv.", "1|0|1"},
        {"drohnen/closemission", {}, 403, "Keine Berechtigung: Es ist noch ein Flug aktiv.", "1|0|1"},
        {"drohnen/landeflug", {}, 200, "", "1|0|0"},
        {"drohnen/startflug", {}, 200, "", "1|0|1"},
        {"drohnen/landeflug", {}, 200, "", "1|0|0"},
        {"drohnen/closemission", {}, 200, "", "0|1|0"},
        {"drohnen/startflug", {}, 403, kKeineMission, "0|1|0"},
        {"drohnen/savemission", {{"BEZEICHNUNG", "Zweite"}}, 200, "", "1|1|0"},
    };
    int n = 0;
    for (auto& s : schritte) {
        // Every step uses the same incident and call sign, so that all of them meet the same
        // mission; the step's own fields are appended to these two.
        test::TFormFields f{{"einsatznummer", "5"}, {"rufname", "Drohne 1"}};
        f.insert(f.end(), s.Mehr.begin(), s.Mehr.end());
        auto r = Post(s.Action, f);
        // Actions occur several times in the table, so the running number, starting at 1, is what
        // identifies a failed step.
        SCOPED_TRACE(std::to_string(++n) + " " + s.Action);
        EXPECT_EQ(r.Status, s.Status);
        EXPECT_EQ(Fehler(r), s.Text);
        if (s.Status == 200) {
            EXPECT_EQ(r.Body, "");
        }
        // SUM over an empty table is NULL, and CONCAT_WS skips NULL arguments. Without COALESCE
        // the first three steps would read "0" instead of "0|0|0".
        EXPECT_EQ(
            Scalar(
                "SELECT CONCAT_WS('|', COALESCE(SUM(CLOSE_TIME IS NULL), 0), COALESCE(SUM(CLOSE_TIME IS NOT "
                "NULL), 0), (SELECT COUNT(*) FROM drohnen_fluege WHERE ENDE_TIME IS NULL)) FROM "
                "drohnen_missionen"),
            s.Missionen);
    }
    // The second save edited the first mission: the flags follow each save, absent ones become 0.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('|', BEZEICHNUNG, PILOT, VLOS, BVLOS, EVLOS, ADD_USER, CLOSE_USER) FROM "
               "drohnen_missionen ORDER BY ID LIMIT 1"),
        "Erkundung|Kraus|0|0|0|Meier|Meier");
    // Two of the starts in the table succeeded; the refused ones left no flight row behind.
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM drohnen_fluege WHERE RUFNAME = 'Drohne 1' AND START_TIME IS NOT NULL"),
        "2");
}

// Incident 5 is open, 7 is closed and 4711 does not exist. The length cases are one character over
// the limit: 31 for 30, 101 for 100 and 65536 for 65535. An empty field and an absent one get the
// same refusal, as the two rufname cases of landeflug and closemission show.
TEST_F(Drohnen, Refusals) {
    struct TFall {
        const char* Action;
        test::TFormFields Felder;
        int Status;
        std::string Text;
    } faelle[] = {
        {"drohnen/savemission",
         {{"einsatznummer", ""}, {"rufname", "D"}},
         400,
         "Ungültiger Aufruf: Einsatznummer fehlt"},
        {"drohnen/savemission", {{"einsatznummer", "5"}}, 400, "Ungültiger Aufruf: Kein Rufname angegeben"},
        {"drohnen/startflug", {{"einsatznummer", "5"}}, 400, "Ungültiger Aufruf: Rufname fehlt"},
        {"drohnen/landeflug",
         {{"einsatznummer", "5"}, {"rufname", ""}},
         400,
         "Ungültiger Aufruf: Rufname fehlt"},
        {"drohnen/closemission", {{"einsatznummer", "5"}}, 400, "Ungültiger Aufruf: Rufname fehlt"},
        {"drohnen/savemission",
         {{"einsatznummer", "5x"}, {"rufname", "D"}},
         400,
         "Ungültiger Aufruf: Einsatznummer nicht korrekt"},
        {"drohnen/savemission",
         {{"einsatznummer", "4711"}, {"rufname", "D"}},
         500,
         "Es konnte kein Einsatz mit der Einsatznummer 4711 gefunden werden"},
        {"drohnen/savemission",
         {{"einsatznummer", "5"}, {"rufname", std::string(31, 'D')}},
         400,
         "Ungültiger Aufruf: Text zu lang für rufname (höchstens 30 Zeichen)"},
        {"drohnen/savemission",
         {{"einsatznummer", "5"}, {"rufname", "D"}, {"PILOT", std::string(101, 'p')}},
         400,
         "Ungültiger Aufruf: Text zu lang für PILOT (höchstens 100 Zeichen)"},
        {"drohnen/savemission",
         {{"einsatznummer", "5"}, {"rufname", "D"}, {"AUFTRAG", std::string(65536, 'a')}},
         400,
         "Ungültiger Aufruf: Text zu lang für AUFTRAG (höchstens 65535 Zeichen)"},
    };
    for (auto& f : faelle) {
        auto r = Post(f.Action, f.Felder);
        EXPECT_EQ(r.Status, f.Status) << f.Action << " " << f.Text;
        EXPECT_EQ(Fehler(r), f.Text);
    }
    // There is no mission at this point, yet the answer names the closed incident and not the
    // absent mission. The incident's state is therefore checked before the mission is looked up.
    for (const char* action :
         {"drohnen/savemission", "drohnen/startflug", "drohnen/landeflug", "drohnen/closemission"}) {
        auto r = Post(action, {{"einsatznummer", "7"}, {"rufname", "D"}});
        EXPECT_EQ(r.Status, 403) << action;
        EXPECT_EQ(Fehler(r), "Keine Berechtigung: Einsatz bereits geschlossen") << action;
    }
    // Covers both loops: no refused save, whatever the reason, may leave a mission behind.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM drohnen_missionen"), "0");
}

TEST_F(Drohnen, ConcurrentStartsGiveOneFlightAndOneMission) {
    constexpr int kParallel = 8;
    // Sends the same action from kParallel threads at once and returns how many got status 200.
    // Any other answer must be the refusal for a flight that is already active.
    auto parallel = [](const char* action) {
        // The vectors get their full size before the threads start, and each thread writes only to
        // its own index, so no lock is needed.
        std::vector<int> status(kParallel);
        std::vector<std::string> texte(kParallel);
        std::vector<std::thread> threads;
        for (int i = 0; i < kParallel; ++i)
            threads.emplace_back([&, i] {
                auto r = Post(action, {{"einsatznummer", "6"}, {"rufname", "Drohne 2"}});
                status[i] = r.Status;
                texte[i] = Fehler(r);
            });
        // The threads hold references to both vectors, so they must be finished before the results
        // are read and before the lambda returns.
        for (auto& t : threads) t.join();
        int ok = 0;
        for (int i = 0; i < kParallel; ++i) {
            if (status[i] == 200) {
                ++ok;
                continue;
            }
            EXPECT_EQ(status[i], 403);
            EXPECT_EQ(texte[i], "Keine Berechtigung: Es ist bereits ein Flug aktiv.");
        }
        return ok;
    };
    // All eight saves succeed, but only one may create the mission; the others have to find and
    // edit it. Two saves that both saw no mission would show up as a second row.
    EXPECT_EQ(parallel("drohnen/savemission"), kParallel);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM drohnen_missionen"), "1");
    for (int runde = 0; runde < 3; ++runde) {
        EXPECT_EQ(parallel("drohnen/startflug"), 1);
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM drohnen_fluege WHERE ENDE_TIME IS NULL"), "1");
        // Landing frees the drone for the next round. It is an ASSERT because a flight still in
        // the air would make every start of the next round fail.
        ASSERT_EQ(Post("drohnen/landeflug", {{"einsatznummer", "6"}, {"rufname", "Drohne 2"}}).Status, 200);
    }
    // One flight for each of the three rounds. Landed flights keep their rows, and the seven
    // losing starts of a round add none.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM drohnen_fluege"), "3");
}
