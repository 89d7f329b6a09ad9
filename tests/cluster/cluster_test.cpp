// The cluster on loopback (three Galera nodes, servers a and b behind the balancer, the telegram relay):
// logins through the balancer, live updates from one server to the other, numbers under writers on both
// servers, the loss of a node and of a server. The tests run in this order and share the cluster.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "clusterenv.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "live/wspush.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/wsclient.h"

using namespace vyx;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

const std::string kDatenbankWeg =
    "Die Datenbank ist zurzeit nicht erreichbar. Bitte versuchen Sie es gleich noch einmal.";

// A user's browser behind the balancer: the route cookie names its server, the session lives there.
struct TBrowser {
    std::string Route;
    std::string Session;
    std::string Cookies() const {
        std::string c;
        if (!Route.empty()) c = "vyxroute=" + Route;
        if (!Session.empty()) c += (c.empty() ? "" : "; ") + std::string("vyxweb-Session=") + Session;
        return c;
    }
};

std::string CookieValue(const test::THttpResult& r, const std::string& name) {
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind(name + "=", 0) == 0)
            return it->second.substr(name.size() + 1, it->second.find(';') - name.size() - 1);
    return "";
}

struct TAnswer {
    long Status = 0;
    std::string Body;
    std::string Route; // the server that answered
};

class Cluster : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Env = new test::TClusterEnv();
        std::string out;
        Ready = Env->Up(&out);
        ASSERT_TRUE(Ready) << out;
        auto node = Env->Node(1);
        for (const std::string& sql :
             {"INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, LAGEADMIN, mfa_typ) VALUES "
              "('Leiter', '" +
                  HashPassword("Leiter", "geheim") + "', 1, 5, 1, 0)",
              std::string("INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
                          "('S1', 'default', NULL, 1), ('Stab', 'abteilung', 'Stab', 1)"),
              std::string("INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('S1', 'Leiter')")})
            node->ExecDirect(sql);
        // The servers read without waiting for replication: the user is there on every node first.
        for (int n = 2; n <= 3; ++n)
            test::TClusterEnv::Scalar(*Env->Node(n), "SELECT COUNT(*) FROM lf_benutzer_funktionen");
    }
    static void TearDownTestSuite() {
        delete Env;
        Env = nullptr;
    }
    void SetUp() override {
        if (!Ready) GTEST_SKIP() << "Cluster nicht gestartet";
    }

    // A request through the balancer as the browser; the route the answer sets is kept.
    static TAnswer Post(TBrowser& b, const std::string& action, const TFields& fields) {
        test::THttpClient http(Env->Balancer());
        std::vector<std::string> headers;
        if (!b.Cookies().empty()) headers.push_back("Cookie: " + b.Cookies());
        auto r = http.Post("/action/" + action, test::FormBody(fields), "application/x-www-form-urlencoded",
                           headers);
        TAnswer a{r.Status, r.Ok ? r.Body : r.Error, CookieValue(r, "vyxroute")};
        if (!a.Route.empty()) b.Route = a.Route;
        return a;
    }
    static TAnswer Get(TBrowser& b, const std::string& path) {
        test::THttpClient http(Env->Balancer());
        auto r = http.Get(path, {"Cookie: " + b.Cookies()});
        TAnswer a{r.Status, r.Body, CookieValue(r, "vyxroute")};
        if (!a.Route.empty()) b.Route = a.Route;
        return a;
    }
    // Logs in through the balancer (to the browser's server when it has a route).
    static TBrowser Login(std::string route = "") {
        TBrowser b{route, ""};
        test::THttpClient http(Env->Balancer());
        std::vector<std::string> headers;
        if (!route.empty()) headers.push_back("Cookie: vyxroute=" + route);
        auto r =
            http.Post("/action/anmelden",
                      test::FormBody({{"benutzer", "Leiter"}, {"passwort", "geheim"}, {"funktion", "S1"}}),
                      "application/x-www-form-urlencoded", headers);
        EXPECT_EQ(r.Status, 200) << r.Body;
        b.Session = test::SessionCookie(r);
        b.Route = CookieValue(r, "vyxroute");
        return b;
    }
    // A browser logged in on server `route` (new visitors are spread over both servers).
    static TBrowser LoginOn(const std::string& route) {
        TBrowser b = Login(route);
        EXPECT_EQ(b.Route, route);
        return b;
    }

    // A new incident; its number, or 0 with the answer in `answer`.
    // A place releases the incident to that place (the release trigger).
    static int NewIncident(TBrowser& b, const std::string& meldung, TAnswer* answer = nullptr,
                           const std::string& ort = "") {
        TFields f = {{"stichwort", "B 2"}, {"meldung", meldung}, {"target", "einsatznummer"}};
        if (!ort.empty()) f.push_back({"ort", ort});
        TAnswer a = Post(b, "einsatz/saveeinsatz", f);
        if (answer) *answer = a;
        return a.Status == 200 ? StrToIntDef(Trim(a.Body), 0) : 0;
    }

    static std::string N(int n) { return std::to_string(n); }
    // The text an answer shows: the error page's message, or the body itself.
    static std::string Shown(const TAnswer& a) {
        test::THttpResult r;
        r.Body = a.Body;
        std::string t = test::ErrorPageText(r);
        return t.empty() ? a.Body.substr(0, 300) : t;
    }

    static std::set<int> WriteIncidentsConcurrently(const std::string& prefix, const std::string& ort);
    static std::string Numbers(const std::set<int>& numbers) {
        std::string list;
        for (int nr : numbers) list += (list.empty() ? "" : ",") + N(nr);
        return list.empty() ? "0" : list;
    }

    static test::TClusterEnv* Env;
    static bool Ready;
    // Every incident number a server acknowledged, over all tests.
    static std::mutex AckLock;
    static std::map<int, std::string> Acknowledged; // number -> its text
    static void Acknowledge(int number, const std::string& meldung) {
        std::lock_guard<std::mutex> l(AckLock);
        Acknowledged[number] = meldung;
    }
};
test::TClusterEnv* Cluster::Env = nullptr;
bool Cluster::Ready = false;
std::mutex Cluster::AckLock;
std::map<int, std::string> Cluster::Acknowledged;

} // namespace

// New visitors reach both servers; a logged-in user stays on the server that holds the login and works on.
TEST_F(Cluster, LoginThroughTheBalancerWorksOn) {
    std::set<std::string> routes;
    for (int i = 0; i < 8 && routes.size() < 2; ++i) {
        TBrowser b = Login();
        ASSERT_FALSE(b.Session.empty());
        ASSERT_TRUE(b.Route == "a" || b.Route == "b") << b.Route;
        routes.insert(b.Route);
        for (int k = 0; k < 3; ++k) {
            TAnswer jwt = Get(b, "/jwt");
            EXPECT_EQ(jwt.Status, 200) << jwt.Body;
            EXPECT_EQ(jwt.Route, b.Route);
        }
        int nr = NewIncident(b, "Anmeldung " + N(i));
        EXPECT_GT(nr, 0);
        Acknowledge(nr, "Anmeldung " + N(i));
    }
    EXPECT_EQ(routes, (std::set<std::string>{"a", "b"}));
}

// An incident made through server a reaches a browser's WebSocket on server b (through the relay).
TEST_F(Cluster, ChangeThroughOneServerReachesTheOther) {
    TBrowser onB = LoginOn("b");
    TAnswer jwt = Get(onB, "/jwt");
    ASSERT_EQ(jwt.Status, 200) << jwt.Body;
    test::TWSClient::TOptions o;
    o.Headers["Cookie"] = onB.Cookies();
    test::TWSClient ws(Env->BalancerPort(), o);
    std::string answer;
    ws.Send(nlohmann::json{{"type", "auth"}, {"AccessToken", jwt.Body}}.dump());
    ASSERT_TRUE(ws.Receive(answer, 15000));
    ASSERT_EQ(answer, R"({"type":"status","message":"Erfolgreich angemeldet"})");
    ws.Send(nlohmann::json{{"type", "subscribe"}, {"channel", "vyx-telegramme"}}.dump());
    ASSERT_TRUE(ws.Receive(answer, 15000));
    ASSERT_EQ(answer, R"({"type":"status","message":"Channel erfolgreich abonniert"})");

    TBrowser onA = LoginOn("a");
    int nr = NewIncident(onA, "Über Server a");
    ASSERT_GT(nr, 0);
    Acknowledge(nr, "Über Server a");
    const std::string expected = RawTelegramMessage("EINSATZ|NEW|" + N(nr));
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        if (!ws.Receive(answer, 150)) {
            if (ws.Closed()) break;
            continue;
        }
        seen = answer == expected;
    }
    EXPECT_TRUE(seen) << expected;
}

// Writers on both servers at once; `ort` releases each incident to that place. Returns the numbers
// acknowledged (every one checked to be stored once, under its text).
std::set<int> Cluster::WriteIncidentsConcurrently(const std::string& prefix, const std::string& ort) {
    constexpr int kWriters = 4, kEach = 10;
    std::vector<std::vector<std::pair<int, std::string>>> made(kWriters);
    std::vector<std::vector<std::string>> faults(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            TBrowser b = Login(w % 2 ? "b" : "a");
            for (int i = 0; i < kEach; ++i) {
                std::string text = prefix + " " + N(w) + "/" + N(i);
                TAnswer a;
                int nr = NewIncident(b, text, &a, ort);
                if (nr > 0)
                    made[w].push_back({nr, text});
                else
                    faults[w].push_back(text + ": " + N(a.Status) + " " + Shown(a));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<int> numbers;
    size_t count = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (auto& f : faults[w]) ADD_FAILURE() << f;
        for (auto& [nr, text] : made[w]) {
            numbers.insert(nr);
            Acknowledge(nr, text);
            ++count;
        }
    }
    EXPECT_EQ(count, size_t(kWriters * kEach));
    EXPECT_EQ(numbers.size(), count) << "eine Einsatznummer zweimal vergeben";
    auto node = Env->Node(3);
    EXPECT_EQ(test::TClusterEnv::Scalar(*node, "SELECT COUNT(*) FROM einsaetze WHERE MELDUNG LIKE '" +
                                                   prefix + " %'"),
              N(int(count)));
    EXPECT_EQ(test::TClusterEnv::Scalar(*node, "SELECT COUNT(*) FROM einsaetze WHERE EINSATZNUMMER IN (" +
                                                   Numbers(numbers) + ") AND MELDUNG LIKE '" + prefix +
                                                   " %'"),
              N(int(count)));
    return numbers;
}

TEST_F(Cluster, ConcurrentWritersKeepIncidentNumbers) {
    WriteIncidentsConcurrently("Schreiber", "");
}

// Incidents with a place get their release from the release trigger: one per incident, each under an id of
// its own and a place of its own in the commit order.
TEST_F(Cluster, ConcurrentWritersKeepReleaseNumbers) {
    std::set<int> numbers = WriteIncidentsConcurrently("Mit Ort", "Musterstadt");
    auto node = Env->Node(3);
    const std::string where = "BENUTZERROLLE = 'Musterstadt' AND EINSATZNUMMER IN (" + Numbers(numbers) + ")";
    EXPECT_EQ(test::TClusterEnv::Scalar(*node, "SELECT COUNT(*) FROM einsatz_freigabe WHERE " + where),
              N(int(numbers.size())));
    EXPECT_EQ(test::TClusterEnv::Scalar(
                  *node, "SELECT COUNT(DISTINCT EINSATZNUMMER) FROM einsatz_freigabe WHERE " + where),
              N(int(numbers.size())));
    EXPECT_EQ(
        test::TClusterEnv::Scalar(*node, "SELECT COUNT(DISTINCT ID) FROM einsatz_freigabe WHERE " + where),
        N(int(numbers.size())));
    // the place in the order releases were committed: one each, none twice
    EXPECT_EQ(
        test::TClusterEnv::Scalar(*node, "SELECT COUNT(DISTINCT FOLGE) FROM einsatz_freigabe WHERE " + where),
        N(int(numbers.size())));
}

// Messages of one situation written through both servers at once: each gets a number of its own, and
// the numbers run from 1 without a gap.
TEST_F(Cluster, ConcurrentWritersKeepMessageNumbers) {
    TBrowser leiter = LoginOn("a");
    TAnswer lage =
        Post(leiter, "lage/addlage", {{"name", "Hochwasser"}, {"ort", "Musterstadt"}, {"dauerlage", "0"}});
    ASSERT_EQ(lage.Status, 200) << lage.Body;
    auto node = Env->Node(2);
    const std::string lageId = test::TClusterEnv::Scalar(*node, "SELECT MAX(ID) FROM lf_lagen");
    constexpr int kWriters = 8, kEach = 12;
    std::vector<std::vector<std::string>> faults(kWriters);
    std::atomic<int> sent{0};
    std::mutex idsLock;
    std::vector<std::string> ids;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            TBrowser b = Login(w % 2 ? "b" : "a");
            TAnswer sel = Post(b, "lage/selectlage", {{"lageid", lageId}});
            if (sel.Status != 200) {
                faults[w].push_back("Lage wählen: " + N(sel.Status) + " " + Shown(sel));
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                TAnswer a = Post(b, "vyxcommand/neuenachricht/senden",
                                 {{"betreff", "Meldung " + N(w) + "/" + N(i)}, {"inhalt", "Pegel"}});
                if (a.Status == 200) {
                    ++sent;
                    std::lock_guard<std::mutex> l(idsLock);
                    ids.push_back(a.Body);
                } else
                    faults[w].push_back("Nachricht: " + N(a.Status) + " " + Shown(a));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& list : faults)
        for (auto& f : list) ADD_FAILURE() << f;
    EXPECT_EQ(sent, kWriters * kEach);
    // every message answered with its id is stored, on every node
    std::set<int> answered;
    for (const std::string& id : ids) {
        auto n = TryStrToInt(id);
        ASSERT_TRUE(n) << "keine Nachrichten-ID: " << id.substr(0, 200);
        answered.insert(*n);
    }
    EXPECT_EQ(answered.size(), ids.size()) << "eine ID zweimal geantwortet";
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(test::TClusterEnv::Scalar(*Env->Node(n),
                                            "SELECT COUNT(*) FROM lf_nachrichten WHERE LAGE = " + lageId +
                                                " AND ID IN (" + Numbers(answered) + ")"),
                  N(int(answered.size())))
            << "Knoten " << n;
    EXPECT_EQ(test::TClusterEnv::Scalar(*node, "SELECT COUNT(*) FROM lf_nachrichten WHERE LAGE = " + lageId),
              N(sent));
    EXPECT_EQ(test::TClusterEnv::Scalar(
                  *node, "SELECT COUNT(DISTINCT NUMMER) FROM lf_nachrichten WHERE LAGE = " + lageId),
              N(sent))
        << "eine Nachrichtennummer mehrfach vergeben";
    EXPECT_EQ(
        test::TClusterEnv::Scalar(
            *node, "SELECT CONCAT(MIN(NUMMER), '/', MAX(NUMMER)) FROM lf_nachrichten WHERE LAGE = " + lageId),
        "1/" + N(sent));
}

// Writers on both servers while a node goes away: each write is done once or refused with a German text,
// both servers go on answering, and the node that comes back catches up with what it missed.
TEST_F(Cluster, NodeLossKeepsTheServersAnswering) {
    struct TWrite {
        std::string Text;
        long Status = 0;
        int Number = 0;
        std::string Body;
        bool AfterLoss = false;
    };
    constexpr int kWriters = 2, kMaxWrites = 400;
    std::vector<std::vector<TWrite>> writes(kWriters);
    std::atomic<bool> lost{false}, stop{false};
    std::atomic<int> before[kWriters] = {0, 0}, after[kWriters] = {0, 0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            TBrowser b = Login(w ? "b" : "a");
            for (int i = 0; i < kMaxWrites && !stop; ++i) {
                TWrite x;
                x.AfterLoss = lost;
                x.Text = "Knotenausfall " + N(w) + "/" + N(i);
                TAnswer a;
                x.Number = NewIncident(b, x.Text, &a);
                x.Status = a.Status;
                x.Body = a.Body;
                if (x.Number > 0) ++(x.AfterLoss ? after[w] : before[w]);
                writes[w].push_back(std::move(x));
            }
        });
    }
    auto waitFor = [&](std::atomic<int>* counts) {
        for (int i = 0; i < 600 && !(counts[0] >= 3 && counts[1] >= 3); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    waitFor(before);
    std::string out;
    // node 1 is server a's first node
    EXPECT_TRUE(Env->Run({"kill-node", "1"}, &out)) << out;
    lost = true;
    waitFor(after);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GE(after[0], 3) << "Server a antwortet nach dem Ausfall nicht mehr";
    EXPECT_GE(after[1], 3) << "Server b antwortet nach dem Ausfall nicht mehr";

    auto node = Env->Node(2);
    for (auto& list : writes)
        for (auto& x : list) {
            std::string rows = test::TClusterEnv::Scalar(
                *node, "SELECT COUNT(*) FROM einsaetze WHERE MELDUNG = '" + x.Text + "'");
            if (x.Number > 0) {
                Acknowledge(x.Number, x.Text);
                EXPECT_EQ(rows, "1") << x.Text;
                EXPECT_EQ(test::TClusterEnv::Scalar(
                              *node, "SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + N(x.Number)),
                          x.Text);
            } else {
                // refused: at most done once, and said in German
                EXPECT_LE(StrToIntDef(rows, 0), 1) << x.Text;
                const std::string shown = Shown({x.Status, x.Body, ""});
                EXPECT_EQ(x.Status, 503) << x.Text << ": " << shown;
                EXPECT_EQ(shown, kDatenbankWeg) << x.Text;
            }
        }

    // the node comes back and catches up
    ASSERT_TRUE(Env->Run({"start-node", "1"}, &out)) << out;
    auto back = Env->Node(1);
    EXPECT_EQ(test::TClusterEnv::Scalar(*back, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                               "WHERE VARIABLE_NAME = 'WSREP_LOCAL_STATE_COMMENT'"),
              "Synced");
    std::string list;
    {
        std::lock_guard<std::mutex> l(AckLock);
        for (auto& [nr, text] : Acknowledged) list += (list.empty() ? "" : ",") + N(nr);
    }
    EXPECT_EQ(test::TClusterEnv::Scalar(*back, "SELECT COUNT(*) FROM einsaetze WHERE EINSATZNUMMER IN (" +
                                                   list + ")"),
              N(int(Acknowledged.size())));
    EXPECT_EQ(test::TClusterEnv::Scalar(*back, "SELECT COUNT(*) FROM einsaetze"),
              test::TClusterEnv::Scalar(*node, "SELECT COUNT(*) FROM einsaetze"));
}

// A node cut off from the others answers through its server with the German 503, for reads and writes,
// and serves again once it is back in the cluster.
TEST_F(Cluster, NodeOutsideThePrimaryComponentAnswers503) {
    TBrowser b = LoginOn("b");
    ASSERT_EQ(Get(b, "/html/einsatz/einsatzliste").Status, 200);
    std::string out;
    // server b works on node 2
    ASSERT_TRUE(Env->Run({"isolate-node", "2"}, &out)) << out;
    TAnswer write;
    int nr = NewIncident(b, "Abgetrennt", &write);
    TAnswer read = Get(b, "/html/einsatz/einsatzliste");
    ASSERT_TRUE(Env->Run({"join-node", "2"}, &out)) << out;
    EXPECT_EQ(nr, 0);
    EXPECT_EQ(write.Status, 503) << Shown(write);
    EXPECT_EQ(Shown(write), kDatenbankWeg);
    EXPECT_EQ(read.Status, 503) << Shown(read);
    EXPECT_EQ(Shown(read), kDatenbankWeg);
    EXPECT_EQ(test::TClusterEnv::Scalar(*Env->Node(3),
                                        "SELECT COUNT(*) FROM einsaetze WHERE MELDUNG = 'Abgetrennt'"),
              "0");
    // back in the cluster, it serves again
    TBrowser again = LoginOn("b");
    nr = NewIncident(again, "Wieder verbunden");
    EXPECT_GT(nr, 0);
    if (nr > 0) Acknowledge(nr, "Wieder verbunden");
}

// Server a goes away: its users reach server b through the balancer, log in again and find everything
// that was acknowledged to anyone.
TEST_F(Cluster, ServerLossSendsItsUsersToTheOther) {
    TBrowser user = LoginOn("a");
    int nr = NewIncident(user, "Vor dem Serverausfall");
    ASSERT_GT(nr, 0);
    Acknowledge(nr, "Vor dem Serverausfall");
    std::string out;
    ASSERT_TRUE(Env->Run({"kill-server", "a"}, &out)) << out;
    // the login lived on a: b does not know it
    TAnswer jwt = Get(user, "/jwt");
    EXPECT_EQ(user.Route, "b");
    EXPECT_NE(jwt.Status, 200) << jwt.Body;
    TBrowser again = Login(user.Route);
    EXPECT_EQ(again.Route, "b");
    EXPECT_EQ(Get(again, "/jwt").Status, 200);
    int next = NewIncident(again, "Nach dem Serverausfall");
    EXPECT_GT(next, 0);
    if (next > 0) Acknowledge(next, "Nach dem Serverausfall");
    // nothing acknowledged is lost, on any node
    for (int n = 1; n <= 3; ++n) {
        auto node = Env->Node(n);
        std::lock_guard<std::mutex> l(AckLock);
        for (auto& [number, text] : Acknowledged)
            EXPECT_EQ(test::TClusterEnv::Scalar(
                          *node, "SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + N(number)),
                      text)
                << "Knoten " << n << ", Einsatz " << number;
    }
}
