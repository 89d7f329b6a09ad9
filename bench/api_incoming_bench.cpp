// Incoming API data end to end over HTTP: /api/posteinsaetze with 1,000 new incidents in one body, and
// /api/postrueckmeldungen with 10,000 feedback rows of one incident in one body (parsing, the checks, the
// writes, the telegrams and the notices). Goals: 2 s and 5 s. Each beside its peer in the same run: the
// bare statements that write the same rows through the pool, with one durable commit per 100 records as
// the route makes.
#include <benchmark/benchmark.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/sqlcore.h"
#include "live/incomingprocessing.h"
#include "peer.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// Null until the first StartServer call. The benchmarks of this program share the one server, and
// main deletes it after the last of them.
test::TTestServer* gServer = nullptr;
// Set once by StartServer and sent by Post with its requests, so Post needs a finished StartServer
// call before it.
std::string gToken;

// The first call builds the server and the token; later calls return at once. That is why each
// benchmark can begin with it, whichever of them a command-line filter selects.
void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    // Written into the server's folder before Start. MaxDatensaetze is as large as the biggest
    // body posted here, the 10,000 feedback rows in one request.
    gServer->Folder().Write(
        "vyxapi.ini", "[Empfangen]\nEinsaetze=1\nRueckmeldungen=1\n[Allgemein]\nMaxDatensaetze=10000\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
    // The token's place "Nord" is also the ORT of the generated incidents and the role that the
    // peer releases them to, so route and peer deal with the same place.
    gToken = test::ApiToken("einsatz_sync", "Nord", "bench");
}

// One POST; raises on any answer but 200.
void Post(const std::string& path, const std::string& body) {
    // The client is created per call, so its set-up counts towards the subject's time.
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    test::THttpOptions o;
    o.Method = "POST";
    o.Body = body;
    o.HasBody = true;
    o.Headers = {"JWT: " + gToken, "Content-Type: application/json"};
    o.TimeoutMs = 300000; // far beyond the goal: a slow answer is measured, not cut off
    auto r = http.Request(path, o);
    // The answer's body goes into the exception text. Run catches it and shows it as the
    // benchmark's error, so a refused request can't pass as a fast one.
    if (r.Status != 200) throw std::runtime_error("Status " + std::to_string(r.Status) + ": " + r.Body);
}

// An exception from Prepare, Subject or Peer that leaves RunBesidePeer ends here as an error of
// this one benchmark. Uncaught, it would end the whole program and the benchmarks after it. The
// caller continues after Run in either case.
void Run(benchmark::State& state, const bench::TPeerRun& run) {
    try {
        bench::RunBesidePeer(state, run);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Builds distinct records: i = 999 gives EINSATZNUMMER 1000, UNIQUE_ID "bench-e-999" and an EROEFF
// 999 seconds after that of the first record. Route, bare statements and the direct routine call
// all take this same text.
std::string Einsaetze1000() {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i)
        list.push_back({{"EINSATZNUMMER", i + 1},
                        {"UNIQUE_ID", "bench-e-" + std::to_string(i)},
                        {"EXTERNAL_ID", "X-" + std::to_string(i)},
                        {"STICHWORT", "B2"},
                        {"EINSATZART", "Brand"},
                        {"ORT", "Nord"},
                        {"STRASSE", "Hauptstraße"},
                        {"HAUSNUMMER", std::to_string(i)},
                        {"MELDUNG", "Rauch aus Fenster"},
                        {"EROEFF", 1767268800 + i},
                        {"LASTCHANGE", 1767268800 + i}});
    return list.dump();
}

// The peer: the incidents and their releases, 100 incidents in a transaction, then the notices' log rows
// and marks in one.
void WriteEinsaetzeBare(const std::string& body) {
    // The connection and the parsing of the body fall within the peer's time, since Run measures
    // this function as a whole.
    auto conn = GetDBConnection();
    const nlohmann::json list = nlohmann::json::parse(body);
    // Holds the numbers the database assigned. Its size is also the count of records written so
    // far, which decides where a transaction ends.
    std::vector<int64_t> enrs;
    std::unique_ptr<TTransaction> group;
    for (const nlohmann::json& r : list) {
        // True at 0, 100, 200 and so on up to 900, so 1,000 records make ten transactions. The
        // running one is committed before the next begins on the same connection; the tenth has no
        // successor in the loop and is committed after it.
        if (enrs.size() % 100 == 0) {
            if (group) group->Commit();
            group = std::make_unique<TTransaction>(*conn);
        }
        // The record's own EINSATZNUMMER is not written. The database assigns one and RETURNING
        // hands it back in the same statement, which saves a second query for the number.
        TQuery q(*conn,
                 "INSERT INTO einsaetze SET UNIQUE_ID=:u, EXTERNAL_ID=:x, STICHWORT=:s, EINSATZART=:a, "
                 "ORT=:o, STRASSE=:st, HAUSNUMMER=:h, MELDUNG=:m, EROEFF=FROM_UNIXTIME(:e), "
                 "LASTCHANGE=FROM_UNIXTIME(:l), STATUS='Erfasst', EROEFF_BENUTZER='bench', "
                 "MELDUNGSEINGANG_BENUTZER='bench', LASTCHANGE_USER='bench' RETURNING EINSATZNUMMER");
        q.ParamByName("u").SetString(r["UNIQUE_ID"].get<std::string>());
        q.ParamByName("x").SetString(r["EXTERNAL_ID"].get<std::string>());
        q.ParamByName("s").SetString(r["STICHWORT"].get<std::string>());
        q.ParamByName("a").SetString(r["EINSATZART"].get<std::string>());
        q.ParamByName("o").SetString(r["ORT"].get<std::string>());
        q.ParamByName("st").SetString(r["STRASSE"].get<std::string>());
        q.ParamByName("h").SetString(r["HAUSNUMMER"].get<std::string>());
        q.ParamByName("m").SetString(r["MELDUNG"].get<std::string>());
        q.ParamByName("e").SetInteger(r["EROEFF"].get<int64_t>());
        q.ParamByName("l").SetInteger(r["LASTCHANGE"].get<int64_t>());
        // Open and not ExecSQL, because the INSERT returns a row through RETURNING.
        q.Open();
        enrs.push_back(q.Field(0).AsLargeInt());
        // If the incident already has its release to 'Nord', the update sets the number to itself
        // and the row stays as it is, where a plain INSERT would fail on the duplicate key.
        TQuery f(*conn,
                 "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) VALUES "
                 "(:enr, 'Nord', 0) ON DUPLICATE KEY UPDATE EINSATZNUMMER = EINSATZNUMMER");
        f.ParamByName("enr").SetInteger(enrs.back());
        f.ExecSQL();
    }
    // Commits the last group. With an empty list no group was ever created, hence the check.
    if (group) group->Commit();
    // Marks and log rows share one commit, so the peer makes eleven commits for 1,000 incidents:
    // ten for the records and this one.
    TTransaction tx(*conn);
    // Matches by the missing timestamp and not by the numbers in enrs, so it relies on Prepare
    // having emptied the table of older releases.
    TQuery mark(*conn, "UPDATE einsatz_freigabe SET push_timestamp = NOW() WHERE push_timestamp IS NULL");
    mark.ExecSQL();
    // One statement writes a log row per release. Incident 7 gives the text {"Typ":
    // "EINSATZ","Art": "NEW","Enr": "7","Benutzer": "bench"}. It reads the whole release table, so
    // leftovers of an earlier run would be logged again.
    TQuery log(*conn, "INSERT INTO api_telegramm_logger (Telegramm, Typ, Art, Benutzerrolle) SELECT "
                      "CONCAT('{\"Typ\": \"EINSATZ\",\"Art\": \"NEW\",\"Enr\": \"', EINSATZNUMMER, "
                      "'\",\"Benutzer\": \"bench\"}'), 'EINSATZ', 'NEW', BENUTZERROLLE FROM einsatz_freigabe "
                      "ORDER BY EINSATZNUMMER");
    log.ExecSQL();
    tx.Commit();
}

// Times the route against WriteEinsaetzeBare with the same body. The body is built before the run
// and captured by reference, so generating it is not measured.
void BM_PostEinsaetze1000(benchmark::State& state) {
    StartServer();
    const std::string body = Einsaetze1000();
    bench::TPeerRun run;
    // Both sides write the same UNIQUE_IDs, so the tables have to be emptied before the incidents
    // are written again.
    run.Prepare = [] {
        test::ExecScript(
            "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger");
    };
    run.Subject = [&] { Post("/api/posteinsaetze", body); };
    run.Peer = [&] { WriteEinsaetzeBare(body); };
    Run(state, run);
    // Looks at the table as the run left it: fewer than 1,000 rows means lost records, more means
    // rows that were not cleared.
    if (test::CountRows("SELECT COUNT(*) AS N FROM einsaetze") != 1000)
        state.SkipWithError("nicht alle geschrieben");
}
// With manual time the library reports what is set on the state during the run and not the length
// of the loop, which holds both sides.
BENCHMARK(BM_PostEinsaetze1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The same 1,000 incidents written by the routine alone (no HTTP, no announcements).
void BM_IncomingEinsatz1000(benchmark::State& state) {
    StartServer();
    const std::string body = Einsaetze1000();
    auto conn = test::TestConnection();
    // Calls the routine directly in this process, on one connection that serves all five
    // iterations.
    for (auto _ : state) {
        // The clearing is kept out of the time. Without it, the second iteration would meet the
        // UNIQUE_IDs of the first and no longer measure new incidents.
        state.PauseTiming();
        test::ExecScript("DELETE FROM einsatz_freigabe; DELETE FROM einsaetze");
        state.ResumeTiming();
        // Fresh vectors per iteration keep the check below correct: carried over, meldungen would
        // hold 2,000 entries after the second round.
        std::vector<std::string> telegramme, meldungen;
        IncomingEinsatz(*conn, body, telegramme, meldungen, {"bench", "Nord", 0, "_"}, 2, 2, "");
        if (meldungen.size() != 1000) state.SkipWithError("nicht alle geschrieben");
    }
}
BENCHMARK(BM_IncomingEinsatz1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// All rows name the one incident "bench-r", which must be in the database before they are written.
// The UNIQUE_IDs differ, while MELDENDER repeats through "Trupp 0" to "Trupp 9".
std::string Rueckmeldungen10000() {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i)
        list.push_back({{"ID", i + 1},
                        {"UNIQUE_ID", "bench-r-" + std::to_string(i)},
                        {"EINSATZ_UNIQUE_ID", "bench-r"},
                        {"MELDENDER", "Trupp " + std::to_string(i % 10)},
                        {"MELDEWEG", "Funk"},
                        {"MELDUNG", "Lage unverändert, weitere Kräfte nicht erforderlich"},
                        {"ADD_TIME", 1767268800 + i}});
    return list.dump();
}

// The peer: the incident's number, then the feedback rows, 100 in a transaction.
void WriteRueckmeldungenBare(const std::string& body) {
    auto conn = GetDBConnection();
    // Looked up once and reused for all rows. The incident must exist, because the first field is
    // read without a check for an empty result.
    TQuery e(*conn, "SELECT EINSATZNUMMER FROM einsaetze WHERE UNIQUE_ID = 'bench-r'");
    e.Open();
    const int64_t enr = e.Field(0).AsLargeInt();
    std::unique_ptr<TTransaction> group;
    size_t n = 0;
    for (const nlohmann::json& r : nlohmann::json::parse(body)) {
        // The old value of n is tested, so row 0 opens the first transaction and row 100 commits
        // it and opens the second: 100 transactions for 10,000 rows, the last committed after the
        // loop.
        if (n++ % 100 == 0) {
            if (group) group->Commit();
            group = std::make_unique<TTransaction>(*conn);
        }
        TQuery q(*conn, "INSERT INTO rueckmeldungen SET UNIQUE_ID=:u, MELDENDER=:m, MELDEWEG=:w, MELDUNG=:t, "
                        "ADD_TIME=FROM_UNIXTIME(:a), ADD_USER='bench', EINSATZNUMMER=:enr RETURNING ID");
        q.ParamByName("u").SetString(r["UNIQUE_ID"].get<std::string>());
        q.ParamByName("m").SetString(r["MELDENDER"].get<std::string>());
        q.ParamByName("w").SetString(r["MELDEWEG"].get<std::string>());
        q.ParamByName("t").SetString(r["MELDUNG"].get<std::string>());
        q.ParamByName("a").SetInteger(r["ADD_TIME"].get<int64_t>());
        q.ParamByName("enr").SetInteger(enr);
        // RETURNING ID makes this a statement with a result, hence Open. The id itself is not
        // used.
        q.Open();
    }
    if (group) group->Commit();
}

void BM_PostRueckmeldungen10000(benchmark::State& state) {
    StartServer();
    // The incident is written once and outside Prepare, which clears just the feedback and the
    // log. Both sides can therefore attach their rows to incident 1.
    test::ExecScript(
        "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
        "INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, STATUS) VALUES (1, 'bench-r', 'Alarmiert');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (1, 'Nord')");
    const std::string body = Rueckmeldungen10000();
    bench::TPeerRun run;
    run.Runs = 1;
    run.Prepare = [] { test::ExecScript("DELETE FROM rueckmeldungen; DELETE FROM api_telegramm_logger"); };
    run.Subject = [&] { Post("/api/postrueckmeldungen", body); };
    run.Peer = [&] { WriteRueckmeldungenBare(body); };
    Run(state, run);
    // Counts what is in the table at the end; the answer 200 alone does not show that all rows
    // were stored.
    if (test::CountRows("SELECT COUNT(*) AS N FROM rueckmeldungen") != 10000)
        state.SkipWithError("nicht alle geschrieben");
}
BENCHMARK(BM_PostRueckmeldungen10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The same 10,000 feedback rows written by the routine alone (no HTTP, no announcements).
void BM_IncomingRueckmeldung10000(benchmark::State& state) {
    // Creates no incident of its own. The "bench-r" that the rows name is the one left by
    // BM_PostRueckmeldungen10000, which is registered earlier and so runs first.
    StartServer();
    const std::string body = Rueckmeldungen10000();
    auto conn = test::TestConnection();
    for (auto _ : state) {
        // Emptied outside the measured time, so that the three iterations each insert the rows and
        // don't find them already there.
        state.PauseTiming();
        test::ExecScript("DELETE FROM rueckmeldungen");
        state.ResumeTiming();
        std::vector<TIncomingEntry> entries;
        UpsertIncomingEinsatzRecords(*conn, body, TIncomingKind::Rueckmeldung, entries,
                                     {"bench", "Nord", 0, "_"});
        // One entry per row is expected, counted in a vector that is new in each iteration.
        if (entries.size() != 10000) state.SkipWithError("nicht alle geschrieben");
    }
}
BENCHMARK(BM_IncomingRueckmeldung10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program here, before a benchmark has started the server.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the server while main is still running. If a filter matched no benchmark, the pointer
    // is null and delete does nothing.
    delete gServer;
    gServer = nullptr;
    return 0;
}
