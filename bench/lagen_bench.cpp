// Situation messages over HTTP: 4 situations with 50 concurrent senders each on kept-alive connections;
// messages per second in all, and whether the numbers stayed distinct per situation. Beside it the peer:
// the bare statements of one message (the checks, the numbering transaction, the insert, the count and
// number, the recipient, the durable commit) through the pool from as many threads as the server has
// workers, one message per transaction.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/db.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "peer.h"
#include "support/httpclient.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// 4 * 50 = 200 senders with 40 messages make 8,000 messages per run, 2,000 for each situation.
constexpr int kLagen = 4, kSenderProLage = 50, kProSender = 40;
// The server's request workers; the peer writes from as many threads.
constexpr int kWorkers = 64;

// Cookies[i] is logged in to the situation Lagen[i % kLagen]. The server is held here so that main
// can stop it.
struct TFixture {
    std::unique_ptr<test::TTestServer> Server;
    std::vector<int> Lagen;
    std::vector<std::string> Cookies; // one session per sender
};
TFixture gFixture;

// Returns the session value without name and attributes, or an empty string if the response sets
// no such cookie; 15 is the length of "vyxweb-Session=".
std::string Cookie(const test::THttpResult& r) {
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            return it->second.substr(15, it->second.find(';') - 15);
    return "";
}

TFixture& Running() {
    TFixture& f = gFixture;
    if (f.Server) return f;
    f.Server = std::make_unique<test::TTestServer>(
        test::DefaultIni("[HTTP-Server]\nWorkers=" + std::to_string(kWorkers) + "\n"));
    test::CopyPages(f.Server->Folder());
    if (!f.Server->Start()) throw std::runtime_error(f.Server->LogText());
    test::TruncateTables({"benutzer", "lf_funktionen", "lf_lagen", "lf_nachrichten", "lf_nachrichten_empf"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Bank', '" +
        HashPassword("Bank", "geheim") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);"
        "INSERT INTO lf_lagen (ID, NAME) VALUES (1, 'A'), (2, 'B'), (3, 'C'), (4, 'D')");
    // Must list the same ids as the insert above.
    f.Lagen = {1, 2, 3, 4};
    const std::string base = "http://127.0.0.1:" + std::to_string(f.Server->Port());
    // All senders use the same user but log in separately, so each gets a session of its own.
    // Senders 0, 4, 8 and so on take situation 1, senders 1, 5, 9 situation 2.
    for (int i = 0; i < kLagen * kSenderProLage; ++i) {
        test::THttpClient http(base);
        auto r = http.Post("/action/anmelden", "benutzer=Bank&passwort=geheim&funktion=ELW",
                           "application/x-www-form-urlencoded");
        std::string c = Cookie(r);
        // The send request names no situation, so it has to be selected for the session
        // beforehand.
        http.Post("/action/lage/selectlage", "lageid=" + std::to_string(f.Lagen[i % kLagen]),
                  "application/x-www-form-urlencoded", {"Cookie: vyxweb-Session=" + c});
        f.Cookies.push_back(c);
    }
    return f;
}

// One message as the peer writes it: the statements of a send, one transaction per message.
void PeerNachricht(TDBConnection& conn, int lage) {
    // The results are not used; these reads are here for their cost, as the checks of a send.
    for (const char* sql :
         {"SELECT AKTIV FROM LF_LAGEN WHERE ID = :ID", "SELECT ALLFUNKTIONS FROM LF_LAGEN WHERE ID = :ID"}) {
        TQuery q(conn, sql);
        q.ParamByName("ID").SetInteger(lage);
        q.Open();
    }
    {
        TQuery q(conn, "SELECT f.FUNKTION FROM LF_FUNKTIONEN f JOIN LF_LAGEN l ON l.ID = :LAGE WHERE "
                       "l.ALLFUNKTIONS = 1 AND IFNULL(f.HIDE_IN_COMMAND, 0) = 0");
        q.ParamByName("LAGE").SetInteger(lage);
        q.Open();
    }
    // Without SESSION this holds for the next transaction only, so it must stand directly before
    // TTransaction and be repeated per message. The level matters for the numbering: under
    // REPEATABLE READ the MAX(ID) read would fix the snapshot before the wait for the row lock,
    // and the later count would miss messages committed meanwhile.
    conn.ExecDirect("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
    TTransaction t(conn);
    {
        TQuery q(conn, "SELECT COALESCE(MAX(ID), 0) FROM lf_nachrichten");
        q.Open();
    }
    {
        // Locks the row of the situation until the commit. Writers to the same situation number
        // their messages one after the other, while other situations go on in parallel. Without
        // the lock two writers could count the same rows and take the same number.
        TQuery q(conn, "SELECT ID FROM LF_LAGEN WHERE ID = :ID FOR UPDATE");
        q.ParamByName("ID").SetInteger(lage);
        q.Open();
    }
    TQuery ins(conn,
               "INSERT INTO LF_NACHRICHTEN (ADD_USER, ADD_FUNKTION, LAGE, ALLGEMEIN, CHECKSUM, BETREFF, "
               "INHALT, AUFTRAG) VALUES ('Bank', 'Peer', :LAGE, 0, SHA2(CONCAT(CURRENT_TIMESTAMP, "
               ":CHECKSUM), 256), 'Lagemeldung', 'Pegel unverändert', 0) RETURNING ID");
    ins.ParamByName("LAGE").SetInteger(lage);
    ins.ParamByName("CHECKSUM").SetString("BankPegel");
    // RETURNING makes the insert deliver a row, so it is opened like a query. The id is needed for
    // the number and for the recipient.
    ins.Open();
    const int id = ins.Field(0).AsInteger();
    // The ids run across all situations, so the number is the position within one of them. If
    // situation 1 holds the ids 10 and 13 and the new message gets 17, the count is 3 and so is
    // its number.
    TQuery c(conn, "SELECT COUNT(ID) FROM LF_NACHRICHTEN WHERE LAGE = :LAGE AND ID <= :ID");
    c.ParamByName("LAGE").SetInteger(lage);
    c.ParamByName("ID").SetInteger(id);
    c.Open();
    TQuery u(conn, "UPDATE LF_NACHRICHTEN SET NUMMER = :NUMMER WHERE ID = :ID");
    u.ParamByName("NUMMER").SetInteger(c.Field(0).AsInteger());
    u.ParamByName("ID").SetInteger(id);
    u.ExecSQL();
    TQuery e(conn,
             "INSERT INTO LF_NACHRICHTEN_EMPF (LAGE, NACHRICHT, TYP, EMPFAENGER, STATUS) VALUES (:LAGE, "
             ":NACHRICHT, 'E', 'ELW', 'Ungelesen')");
    e.ParamByName("LAGE").SetInteger(lage);
    e.ParamByName("NACHRICHT").SetInteger(id);
    e.ExecSQL();
    // Makes the message durable and releases the lock on the situation; only now can the next
    // writer count.
    t.Commit();
}

void BM_NachrichtenSenden(benchmark::State& state) {
    TFixture& f = Running();
    const std::string base = "http://127.0.0.1:" + std::to_string(f.Server->Port());
    const std::string body = "betreff=Lagemeldung&inhalt=Pegel+unver%C3%A4ndert&empfaenger%5B%5D=ELW";
    const size_t proRun = f.Cookies.size() * kProSender;
    std::atomic<size_t> errors{0}, peerErrors{0};
    double doppelte = 0;
    bench::TPeerRun run;
    run.Runs = 1;
    // Every run starts with empty situations; the numbers of the run before are checked first.
    run.Prepare = [&] {
        // Rows minus distinct pairs of situation and number gives the duplicates: (1,1), (1,2),
        // (1,2) is 3 - 2 = 1. COUNT(DISTINCT) leaves out pairs with NULL, so a message without a
        // number is counted here too.
        doppelte +=
            test::CountRows("SELECT COUNT(*) - COUNT(DISTINCT LAGE, NUMMER) AS N FROM lf_nachrichten");
        test::TruncateTables({"lf_nachrichten", "lf_nachrichten_empf"});
    };
    // One thread and one connection per session, so all 200 senders are busy at the same time.
    run.Subject = [&] {
        std::vector<std::thread> threads;
        for (size_t s = 0; s < f.Cookies.size(); ++s)
            threads.emplace_back([&, s] {
                test::THttpClient http(base);
                for (int i = 0; i < kProSender; ++i) {
                    auto r = http.Post("/action/vyxcommand/neuenachricht/senden", body,
                                       "application/x-www-form-urlencoded",
                                       {"Cookie: vyxweb-Session=" + f.Cookies[s]});
                    if (r.Status != 200) ++errors;
                }
            });
        for (auto& t : threads) t.join();
    };
    run.Peer = [&] {
        // Hands out the message numbers. The atomic increment gives each one to a single thread,
        // and a thread ends when it draws proRun or more. A fast thread thus takes over work from
        // a slow one.
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w)
            threads.emplace_back([&] {
                for (size_t i; (i = next++) < proRun;) {
                    try {
                        auto conn = GetDBConnection();
                        // i % kLagen spreads the messages evenly over the situations, as the
                        // sessions do on the server's side.
                        PeerNachricht(*conn, f.Lagen[i % kLagen]);
                    } catch (const std::exception& e) {
                        // Only the thread that sees the old value 0 prints, so a broken setup
                        // gives one line and not thousands. The catch is also needed because an
                        // exception leaving a thread would end the process.
                        if (peerErrors++ == 0) fprintf(stderr, "Peer: %s\n", e.what());
                    }
                }
            });
        for (auto& t : threads) t.join();
    };
    bench::RunBesidePeer(state, run);
    // Prepare checks only what an earlier run left behind, so the rows of the last run are checked
    // here.
    doppelte += test::CountRows("SELECT COUNT(*) - COUNT(DISTINCT LAGE, NUMMER) AS N FROM lf_nachrichten");
    // RunBesidePeer has to run first, since both rates read the times it leaves in the counters.
    // 8,000 messages in 4,000 ms give 2,000 per second.
    state.counters["nachrichten_pro_s"] = proRun / (state.counters["subject_ms"] / 1000.0);
    state.counters["peer_pro_s"] = proRun / (state.counters["peer_ms"] / 1000.0);
    state.counters["fehler"] = double(errors);
    state.counters["peer_fehler"] = double(peerErrors);
    state.counters["doppelte_nummern"] = doppelte;
}
// With manual time the result is what is reported to the state, not the duration of the whole
// loop, which would mix server and peer.
BENCHMARK(BM_NachrichtenSenden)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = test::TestTempRoot();
    // Set before the benchmarks, because Running starts the server within them; an existing value
    // stays.
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    // Does nothing if no benchmark started the server.
    gFixture.Server.reset();
    benchmark::Shutdown();
    return 0;
}
