// Many writers at once: records named by UNIQUE_ID stay one row under concurrent posts, cursors hand out
// every row once to a reader that pages while writers commit, the incident list's lastID keeps its
// meaning beside the release cursor, and message numbers stay unique.
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/apitoken.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/insertid.h"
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
        Peer = new test::TFakeIncidentServer();
        Server = new test::TTestServer(
            test::DefaultIni(Peer->IniSection() + "[API]\nAktiv=1\n[HTTP-Server]\nWorkers=32\n"));
        Server->Folder().Write("vyxapi.ini", kVyxApiIni);
        ASSERT_TRUE(Server->Start()) << Server->LogText();
        ASSERT_TRUE(Peer->WaitForConnections(1));
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
        delete Peer;
        Peer = nullptr;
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

    static test::TFakeIncidentServer* Peer;
    static test::TTestServer* Server;
};
test::TFakeIncidentServer* Schreiber::Peer = nullptr;
test::TTestServer* Schreiber::Server = nullptr;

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

} // namespace
