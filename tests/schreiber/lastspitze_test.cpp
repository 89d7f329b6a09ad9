// Many writers at once over real HTTP against the real database: page users and API writers create
// incidents together; every acknowledged write is there once and no answer is an internal error.
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/dbretry.h"
#include "common/passwordhash.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

// One server serves the whole suite, and Base is the address that the logins and both kinds of
// writers use.
class Lastspitze : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Server = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n"));
        // The file has to lie in the server's folder before the start below, so that receiving
        // incidents is configured from the first request.
        Server->Folder().Write("vyxapi.ini", "[Empfangen]\nEinsaetze=1\n");
        std::string error;
        // An empty address means that the start failed; the reason is then in error.
        Base = test::StartWithPages(*Server, error);
        ASSERT_FALSE(Base.empty()) << error;
        // Clears both tables first, so the login below meets exactly one user and one function.
        test::ExecScript(
            "DELETE FROM benutzer; DELETE FROM lf_funktionen;"
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Meier', '" +
            HashPassword("Meier", "geheim") +
            "', 1, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', 'default', "
            "NULL, 1);");
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    static test::TTestServer* Server;
    static std::string Base;
};
test::TTestServer* Lastspitze::Server = nullptr;
std::string Lastspitze::Base;

// One request and its answer, kept by the writer thread and judged only after all threads have
// ended.
struct TAntwort {
    std::string Meldung; // what was written
    long Status = 0;
    std::string Body;
    // Only a page's answer carries the new incident number as its body, so only these are looked
    // up by it.
    bool Seite = false;
};

} // namespace

TEST_F(Lastspitze, PageUsersAndApiWritersCreateIncidentsAtOnce) {
    // Twelve writers with 30 requests each make 360 requests.
    constexpr int kSeiten = 8, kApi = 4, kJe = 30;
    std::vector<std::string> cookies;
    // The logins run one after another before the load starts; each page thread then has a session
    // of its own, though all belong to one user.
    for (int i = 0; i < kSeiten; ++i) cookies.push_back(test::Login(Base, "Meier", "ELW"));
    const std::string token = test::ApiToken("einsatz_sync", "*");
    // Sized before the threads start: each thread appends only to its own inner list, so no lock
    // is needed and the outer vector does not move.
    std::vector<std::vector<TAntwort>> antworten(kSeiten + kApi);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSeiten; ++t)
        threads.emplace_back([&, t] {
            test::THttpClient client(Base);
            client.SetCookie("vyxweb-Session=" + cookies[t]);
            for (int i = 0; i < kJe; ++i) {
                TAntwort a;
                // Unique for each request, such as "seite-3-17", so that counting rows by MELDUNG
                // finds this one write.
                a.Meldung = "seite-" + std::to_string(t) + "-" + std::to_string(i);
                a.Seite = true;
                auto r = client.Post("/action/einsatz/saveeinsatz",
                                     test::FormBody({{"einsatznummer", ""},
                                                     {"MELDUNG", a.Meldung},
                                                     {"ORT", "Nordstadt"},
                                                     {"STRASSE", "Hauptstraße"},
                                                     {"target", "einsatznummer"}}),
                                     "application/x-www-form-urlencoded");
                a.Status = r.Status;
                a.Body = r.Body;
                antworten[t].push_back(std::move(a));
            }
        });
    for (int t = 0; t < kApi; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJe; ++i) {
                TAntwort a;
                a.Meldung = "api-" + std::to_string(t) + "-" + std::to_string(i);
                // All API posts carry the same EINSATZNUMMER and differ in UNIQUE_ID; the check
                // below still expects a row for each acknowledged one.
                nlohmann::json list = nlohmann::json::array({{{"EINSATZNUMMER", 1},
                                                              {"UNIQUE_ID", a.Meldung},
                                                              {"MELDUNG", a.Meldung},
                                                              {"ORT", "Nordstadt"}}});
                auto r = test::JwtRequest(Base, "POST", "/api/posteinsaetze", token, list.dump());
                a.Status = r.Status;
                a.Body = r.Body;
                antworten[kSeiten + t].push_back(std::move(a));
            }
        });
    // The lists are read without a lock from here on, which is sound only once every writer has
    // ended.
    for (auto& th : threads) th.join();

    int ok = 0, busy = 0;
    for (auto& liste : antworten)
        for (auto& a : liste) {
            // An answer is a success or the German text of a busy database, never an internal error.
            if (a.Status != 200) {
                EXPECT_EQ(a.Status, 503) << a.Meldung << ": " << a.Body;
                EXPECT_NE(a.Body.find(DBBusyText), std::string::npos) << a.Meldung << ": " << a.Body;
                // A refused write must have left no row behind, otherwise sending it again would
                // create the incident twice.
                EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM einsaetze WHERE MELDUNG = '" + a.Meldung + "'"),
                          "0");
                ++busy;
                continue;
            }
            ++ok;
            // Every acknowledged write is there once.
            EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM einsaetze WHERE MELDUNG = '" + a.Meldung + "'"), "1")
                << a.Meldung;
            if (a.Seite) {
                // The number a page user got back must lead to that user's own text; a number
                // mixed up with a concurrent writer's would show here.
                EXPECT_EQ(test::Scalar("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + a.Body),
                          a.Meldung);
            }
        }
    // All 360 requests must have left an answer, so a thread that stopped early is noticed too.
    EXPECT_EQ(ok + busy, (kSeiten + kApi) * kJe);
    // More than 180 must succeed; without this bound a server that answers busy to everything
    // would pass.
    EXPECT_GT(ok, (kSeiten + kApi) * kJe / 2);
}
