// Many writers at once: records named by UNIQUE_ID stay one row under concurrent posts, cursors hand out
// every row once to a reader that pages while writers commit, the incident list's lastID keeps its
// meaning beside the release cursor, and message numbers stay unique.
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/apitoken.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/insertid.h"
#include "support/linkedserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

const char* kVyxApiIni = "[Empfangen]\nHelfer=1\nUHSPatienten=1\n[Senden]\nHelfer=1\n[Debug]\nLevel=1\n";

class Schreiber : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::StartOnIncidentServer(Peer, Server, "[API]\nAktiv=1\n[HTTP-Server]\nWorkers=32\n",
                                    {{"vyxapi.ini", kVyxApiIni}});
    }
    static void TearDownTestSuite() {
        Server.reset();
        Peer.reset();
    }
    void SetUp() override {
        test::ExecScript(
            "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
            "DELETE FROM einsatzabschnitte; DELETE FROM ressourcen_einsatz; DELETE FROM helfer;"
            "DELETE FROM ea_schaeden; DELETE FROM rueckmeldungen; DELETE FROM einsatzverlauf;"
            "DELETE FROM massnahmen; DELETE FROM einsatz_fotos; DELETE FROM patienten; DELETE FROM "
            "ereignisse;"
            "DELETE FROM lf_lagen; DELETE FROM lf_nachrichten");
    }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    static std::string Token(const std::string& ort) {
        return test::ApiToken("einsatz_sync", ort, "Leitstelle");
    }
    // `writers` threads that start together and each run `body(writer)`.
    static void AllAtOnce(int writers, const std::function<void(int)>& body) {
        std::latch start(writers);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                start.arrive_and_wait();
                body(w);
            });
        for (auto& t : threads) t.join();
    }

    // A POST as a peer sends it: a list that lost a lock race (500 with the database's deadlock text) is
    // sent again, a few times at most.
    static test::THttpResult Post(const std::string& path, const std::string& token,
                                  const std::string& body) {
        test::THttpResult res;
        for (int attempt = 0; attempt < 5; ++attempt) {
            res = test::JwtRequest(Base(), "POST", path, token, body);
            if (res.Status != 500 || res.Body.find("Deadlock") == std::string::npos) break;
        }
        return res;
    }

    static inline std::unique_ptr<test::TFakeIncidentServer> Peer;
    static inline std::unique_ptr<test::TTestServer> Server;
};

// Every write route that names its rows by UNIQUE_ID: the same record posted by several writers at the
// same instant is one row.
TEST_F(Schreiber, SameRecordPostedAtOnceIsOneRow) {
    const int64_t e = test::InsertId("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e1', 'Alarmiert')");
    struct TCase {
        const char* Path;
        const char* Table;
        const char* Record; // %U% the record's UNIQUE_ID
    };
    const TCase cases[] = {
        {"/api/postschaeden", "ea_schaeden",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "BESCHREIBUNG": "Patient ROT", "ANZAHL": 5})"},
        {"/api/postrueckmeldungen", "rueckmeldungen",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "MELDUNG": "Lage"})"},
        {"/api/posteinsatzverlauf", "einsatzverlauf",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "EINTRAG": "Eintrag"})"},
        {"/api/postmassnahmen", "massnahmen",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "EINTRAG": "Sperren"})"},
        {"/api/postressourcen", "ressourcen_einsatz",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "RTW", "ANZAHL": 2})"},
        {"/api/postpatienten", "patienten",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "NAME": "Muster"})"},
        {"/api/posthelfer", "helfer",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "NAME": "Hilf"})"},
        {"/api/posteinsatzabschnitte", "einsatzabschnitte",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "BEZEICHNUNG": "Nord"})"},
        {"/api/postuhspatienten", "patienten",
         R"({"ID": 1, "UNIQUE_ID": "%U%", "EINSATZ_UNIQUE_ID": "e1", "NAME": "Uhs"})"},
        {"/api/postereignisse", "ereignisse", R"({"ID": 1, "UNIQUE_ID": "%U%", "BEZEICHNUNG": "Fest"})"},
        {"/api/postlagen", "lf_lagen", R"({"ID": 1, "UNIQUE_ID": "%U%", "NAME": "Lage", "AKTIV": 1})"},
    };
    constexpr int kWriters = 6, kRecords = 4;
    const std::string token = Token("*");
    for (const TCase& c : cases) {
        std::atomic<int> failed{0};
        // Each writer posts the same records. (In the same order: lists that lock the same rows in
        // different orders can deadlock, which the retry of write transactions is for.)
        AllAtOnce(kWriters, [&](int) {
            std::string body = "[";
            for (int i = 0; i < kRecords; ++i) {
                const int r = i;
                std::string record = c.Record;
                record.replace(record.find("%U%"), 3, std::string(c.Table) + "-" + std::to_string(r));
                body += (i ? "," : "") + record;
            }
            body += "]";
            auto res = Post(c.Path, token, body);
            if (res.Status != 200 && ++failed == 1)
                ADD_FAILURE() << c.Path << ": " << res.Status << " " << res.Body;
        });
        EXPECT_EQ(failed.load(), 0) << c.Path;
        EXPECT_EQ(test::Scalar(std::string("SELECT COUNT(*) FROM ") + c.Table + " WHERE UNIQUE_ID LIKE '" +
                               c.Table + "-%'"),
                  std::to_string(kRecords))
            << c.Path;
        EXPECT_EQ(test::Scalar(std::string("SELECT COUNT(DISTINCT UNIQUE_ID) FROM ") + c.Table +
                               " WHERE UNIQUE_ID LIKE '" + c.Table + "-%'"),
                  std::to_string(kRecords))
            << c.Path;
    }
    // The mass-casualty total of the red patients: four damages of five each.
    EXPECT_EQ(test::Scalar("SELECT SUM(ANZAHL) FROM ea_schaeden WHERE BESCHREIBUNG = 'Patient ROT' AND "
                           "EINSATZNUMMER = " +
                           std::to_string(e)),
              "20");
}

// A hundred red patients in twenty damages of five, sent by two systems at once: the total is 100.
TEST_F(Schreiber, MassCasualtyTotalCountsEachDamageOnce) {
    const int64_t e = test::InsertId("INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('e2', 'Alarmiert')");
    const std::string token = Token("*");
    AllAtOnce(4, [&](int) {
        for (int round = 0; round < 5; ++round) {
            std::string body = "[";
            for (int i = 0; i < 4; ++i) {
                const int d = round * 4 + i;
                body += std::string(i ? "," : "") + R"({"ID": 1, "UNIQUE_ID": "rot-)" + std::to_string(d) +
                        R"(", "EINSATZ_UNIQUE_ID": "e2", "BESCHREIBUNG": "Patient ROT", "ANZAHL": 5})";
            }
            body += "]";
            EXPECT_EQ(Post("/api/postschaeden", token, body).Status, 200);
        }
    });
    EXPECT_EQ(test::Scalar("SELECT SUM(ANZAHL) FROM ea_schaeden WHERE EINSATZNUMMER = " + std::to_string(e)),
              "100");
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM ea_schaeden WHERE EINSATZNUMMER = " + std::to_string(e)),
              "20");
}

// A record that another writer stored meanwhile is updated within its own incident only, and not over a
// newer change.
TEST_F(Schreiber, RaceLoserUpdatesWithinItsIncidentOnly) {
    test::ExecScript(
        "INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('ea', 'Alarmiert'), ('eb', 'Alarmiert')");
    const std::string token = Token("*");
    AllAtOnce(2, [&](int w) {
        const std::string body = std::string(R"([{"ID": 1, "UNIQUE_ID": "dx", "EINSATZ_UNIQUE_ID": ")") +
                                 (w ? "eb" : "ea") + R"(", "BESCHREIBUNG": "b", "ANZAHL": )" +
                                 std::to_string(w + 1) + "}]";
        EXPECT_EQ(Post("/api/postschaeden", token, body).Status, 200);
    });
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM ea_schaeden WHERE UNIQUE_ID = 'dx'"), "1");
    // Whichever came first keeps its incident, and its count is its own.
    EXPECT_EQ(
        test::Scalar("SELECT (e.UNIQUE_ID = 'ea' AND d.ANZAHL = 1) OR (e.UNIQUE_ID = 'eb' AND d.ANZAHL = "
                     "2) FROM ea_schaeden d JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER"),
        "1");
}

// The ids of a JSON answer's objects, by member.
std::vector<int64_t> Ids(const std::string& body, const char* member) {
    std::vector<int64_t> ids;
    const nlohmann::json list = nlohmann::json::parse(body, nullptr, false);
    if (!list.is_array()) return ids;
    for (const auto& o : list)
        if (o.contains(member)) ids.push_back(o[member].get<int64_t>());
    return ids;
}

// Writers that hold their rows a while before the commit (as a list of the API or a page's transaction
// does) while a reader pages by the cursor: the reader gets every row exactly once.
TEST_F(Schreiber, PagingReaderSeesEveryRowOnceWhileWritersCommit) {
    test::ExecScript("INSERT INTO einsaetze (UNIQUE_ID, STATUS, ORT) VALUES ('ep', 'Alarmiert', 'Nord')");
    const std::string enr = test::Scalar("SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID = 'ep'");
    struct TCase {
        const char* Route;  // the reader's route, paged by lastID
        const char* Member; // the cursor member of its objects
        const char* Table;
        const char* Insert; // a row of the kind in the incident %E%
    };
    const TCase cases[] = {
        {"/api/getrueckmeldungen", "ID", "rueckmeldungen",
         "INSERT INTO rueckmeldungen (EINSATZNUMMER, MELDUNG) VALUES (%E%, 'x')"},
        {"/api/getschaeden", "ID", "ea_schaeden",
         "INSERT INTO ea_schaeden (EINSATZNUMMER, BESCHREIBUNG, ANZAHL) VALUES (%E%, 'x', 1)"},
        {"/api/getmassnahmen", "ID", "massnahmen",
         "INSERT INTO massnahmen (EINSATZNUMMER, EINTRAG) VALUES (%E%, 'x')"},
    };
    const std::string token = Token("Nord");
    for (const TCase& c : cases) {
        std::string insert = c.Insert;
        insert.replace(insert.find("%E%"), 3, enr);
        constexpr int kWriters = 4, kRows = 15;
        std::atomic<int> done{0};
        std::multiset<int64_t> seen;
        std::thread reader([&] {
            int64_t last = 0;
            // Bounded: the writers end, then one more read that finds nothing new.
            for (int round = 0; round < 5000; ++round) {
                const bool finished = done.load() == kWriters;
                auto res = test::JwtRequest(Base(), "GET",
                                            std::string(c.Route) + "?lastID=" + std::to_string(last), token);
                ASSERT_EQ(res.Status, 200) << res.Body;
                for (int64_t id : Ids(res.Body, c.Member)) {
                    seen.insert(id);
                    last = std::max(last, id);
                }
                if (finished) break;
            }
        });
        AllAtOnce(kWriters, [&](int w) {
            auto conn = test::TestConnection();
            for (int i = 0; i < kRows; ++i) {
                TTransaction t(*conn);
                conn->ExecSQL(insert);
                // The row's id is taken; a later writer may commit a higher one meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds((i + w) % 3 * 4));
                t.Commit();
            }
            ++done;
        });
        reader.join();
        const int rows = std::stoi(test::Scalar(std::string("SELECT COUNT(*) FROM ") + c.Table));
        EXPECT_EQ(rows, kWriters * kRows) << c.Route;
        EXPECT_EQ(seen.size(), static_cast<size_t>(rows)) << c.Route;
        EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size()) << c.Route;
    }
}

// Incidents made with a place, and incidents a unit of the place is dispatched to (the triggers release
// both), while a placed reader pages by the commit order of the releases: every incident is handed out
// exactly once.
TEST_F(Schreiber, ReleaseCursorHandsOutEveryTriggeredRelease) {
    constexpr int kWriters = 4, kIncidents = 16;
    test::ExecScript("DELETE FROM em_einsaetze; DELETE FROM einsatzmittel WHERE RUFNAME LIKE 'Folge %';"
                     "INSERT INTO einsatzmittel (RUFNAME, STANDORT) VALUES ('Folge 0', 'Nord'), ('Folge 1', "
                     "'Nord'), ('Folge 2', 'Nord'), ('Folge 3', 'Nord')");
    std::atomic<int> done{0};
    std::multiset<int64_t> seen;
    const std::string token = Token("Nord");
    std::thread reader([&] {
        int64_t last = 0;
        for (int round = 0; round < 5000; ++round) {
            const bool finished = done.load() == kWriters;
            auto res = test::JwtRequest(Base(), "GET",
                                        "/api/geteinsaetze?lastFreigabeFolge=" + std::to_string(last), token);
            ASSERT_EQ(res.Status, 200) << res.Body;
            const nlohmann::json list = nlohmann::json::parse(res.Body, nullptr, false);
            ASSERT_TRUE(list.is_array()) << res.Body;
            for (const auto& o : list) {
                ASSERT_TRUE(o.contains("FREIGABE_FOLGE")) << o.dump();
                seen.insert(o["EINSATZNUMMER"].get<int64_t>());
                last = std::max(last, o["FREIGABE_FOLGE"].get<int64_t>());
            }
            if (finished) break;
        }
    });
    AllAtOnce(kWriters, [&](int w) {
        auto conn = test::TestConnection();
        EXPECT_EQ(
            test::ErrorOf([&] {
                for (int i = 0; i < kIncidents; ++i) {
                    TTransaction t(*conn);
                    if (i % 2) {
                        conn->ExecSQL("INSERT INTO einsaetze (STATUS, ORT) VALUES ('Alarmiert', 'Nord')");
                    } else {
                        conn->ExecSQL("INSERT INTO einsaetze (STATUS) VALUES ('Alarmiert')");
                        conn->ExecSQL("INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES ('Folge " +
                                      std::to_string(w) + "', LAST_INSERT_ID())");
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds((i + w) % 3 * 4));
                    t.Commit();
                }
            }),
            "");
        ++done;
    });
    reader.join();
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM einsatz_freigabe WHERE BENUTZERROLLE = 'Nord'"),
              std::to_string(kWriters * kIncidents));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kIncidents));
    EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
}

// lastID of the incident list is the highest incident number received, also for a caller with a place;
// the order of the releases is paged by lastFreigabeFolge.
TEST_F(Schreiber, LastIdIsTheIncidentNumberAndReleasesHaveTheirOwnCursor) {
    test::ExecScript(
        "INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, STATUS) VALUES (64, 'n64', 'Alarmiert'), "
        "(65, 'n65', 'Alarmiert'), (66, 'n66', 'Alarmiert'), (50, 'n50', 'Alarmiert');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (64, 'Nord'), (65, 'Nord'), "
        "(66, 'Nord')");
    const std::string token = Token("Nord");
    auto numbers = [&](const std::string& query) {
        auto res = test::JwtRequest(Base(), "GET", "/api/geteinsaetze" + query, token);
        EXPECT_EQ(res.Status, 200) << res.Body;
        return Ids(res.Body, "EINSATZNUMMER");
    };
    EXPECT_EQ(numbers("?lastID=64"), (std::vector<int64_t>{65, 66}));
    EXPECT_EQ(numbers("?lastID=66"), (std::vector<int64_t>{}));
    // By the order of the releases: incident 50, released last, comes after the others.
    auto res = test::JwtRequest(Base(), "GET", "/api/geteinsaetze?lastFreigabeFolge=0", token);
    const std::vector<int64_t> folgen = Ids(res.Body, "FREIGABE_FOLGE");
    ASSERT_EQ(folgen.size(), 3u) << res.Body;
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (50, 'Nord')");
    EXPECT_EQ(numbers("?lastFreigabeFolge=" + std::to_string(folgen.back())), (std::vector<int64_t>{50}));
    EXPECT_EQ(numbers("?lastID=66"), (std::vector<int64_t>{}));
    EXPECT_EQ(numbers("?lastID=49"), (std::vector<int64_t>{50, 64, 65, 66}));
}

} // namespace
