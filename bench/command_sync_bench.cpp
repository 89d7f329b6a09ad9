// Command sync: GET /api/v2/command/nachricht of a situation with 10,000 messages over HTTP (each with
// two recipients, one in ten with an attachment of 2 KB), and the NEWMSG notice of one bus telegram to
// 50 registered sync systems, as the time from the telegram until each system's notice is queued
// (median and 99th percentile over the systems).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "peer.h"

#include "auth/jwttoken.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/http/websocket.h"
#include "core/sqlcore.h"
#include "live/commandsync.h"
#include "live/commandsyncintern.h"
#include "live/commandwebsocket.h"
#include "live/synccontext.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/timedconnection.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {

// Times how the messages of a situation reach other command systems: as an HTTP answer, as the
// bare export, as the export beside its plain queries, and as notices to registered connections.
// BM_GetNachricht10000 leaves its messages in the database, and the two export benchmarks find
// them again through the UNIQUE_ID BENCH-NR. They therefore have to run after it and before
// BM_NewMsgNoticeTo50Systems, whose call of Situation empties the tables; the registrations stand
// in that order.
test::TTestServer* gServer = nullptr;

// Each benchmark calls this, so any of them can come first under a filter; later calls return at
// once.
void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    gServer->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
}

// Gives the first column of the first row, or 0 if the query finds no row, so a missing situation
// shows up as id 0.
int Scalar(const std::string& sql) {
    auto conn = test::TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Eof() ? 0 : q.Field(0).AsInteger();
}

// A situation released in full to SYS0 ... SYS<n-1>; its id.
int Situation(const std::string& uuid, int systems) {
    test::TruncateTables(
        {"lf_lagen", "lf_nachrichten", "lf_nachrichten_empf", "lf_nachrichten_anlagen", "lf_sync_lage"});
    // The sync users are replaced along with the situation, so none from an earlier call with more
    // systems remains.
    test::ExecScript("DELETE FROM benutzer WHERE SYNC_COMMAND = 1;"
                     "INSERT INTO lf_lagen (UNIQUE_ID, NAME) VALUES ('" +
                     uuid + "', 'Bench')");
    int lage = Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = '" + uuid + "'");
    std::string users, releases;
    // Builds both value lists in one pass. For two systems and id 7 they become ('SYS0',
    // 1),('SYS1', 1) and (7, 'SYS0', 1, 1),(7, 'SYS1', 1, 1).
    for (int i = 0; i < systems; ++i) {
        const std::string name = "SYS" + std::to_string(i);
        users += std::string(i ? "," : "") + "('" + name + "', 1)";
        releases += std::string(i ? "," : "") + "(" + std::to_string(lage) + ", '" + name + "', 1, 1)";
    }
    test::ExecScript("INSERT INTO benutzer (BENUTZERNAME, SYNC_COMMAND) VALUES " + users +
                     ";INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, SCHREIBEN) VALUES " + releases);
    return lage;
}

void BM_GetNachricht10000(benchmark::State& state) {
    StartServer();
    const int lage = Situation("BENCH-NR", 1);
    const std::string L = std::to_string(lage);
    // The database generates the rows itself from MariaDB's sequence table seq_1_to_10000, so no
    // long value lists are sent. Message 1 has no BEZUG and each later one holds the number before
    // its own. INHALT is 20 times 12 characters, 240 in all. The two INSERTs from lf_nachrichten
    // then add one recipient each per message, 20,000 rows together.
    test::ExecScript(
        "INSERT INTO lf_nachrichten (LAGE, NUMMER, UNIQUE_ID, ADD_USER, ADD_FUNKTION, BETREFF, INHALT, VON, "
        "AN, "
        "BEZUG) SELECT " +
        L +
        ", seq, CONCAT('BN-', seq), 'meier', 'Stab', CONCAT('Meldung ', seq), REPEAT('Lage ruhig. ', 20), "
        "'Stab', 'Funk', IF(seq > 1, seq - 1, NULL) FROM seq_1_to_10000;"
        "INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER, TYP) SELECT ID, LAGE, 'Funk', 'E' "
        "FROM "
        "lf_nachrichten;"
        "INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER, TYP) SELECT ID, LAGE, 'SYS0:Stab', "
        "'I' "
        "FROM lf_nachrichten");
    // One file of 2,048 bytes serves all 1,000 attachment rows, those of messages 10, 20 and so on
    // up to 10000. Its folder is created before the file is written.
    const std::string file = gServer->Folder().File("command_files/bench.bin");
    ForceDirectories(ExtractFileDir(file));
    WriteFileBytes(file, std::string(2048, 'x'));
    test::ExecScript("INSERT INTO lf_nachrichten_anlagen (NACHRICHT, LAGE, FILENAME, PFAD) SELECT ID, LAGE, "
                     "'bench.bin', '" +
                     file + "' FROM lf_nachrichten WHERE NUMMER % 10 = 0");
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    // The token names SYS0, the one system to which this situation was released.
    const std::vector<std::string> headers = {"JWT: " + CreateCommandSyncToken("SYS0")};
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = http.Get("/api/v2/command/nachricht?lage_id=" + L, headers);
        if (r.Status != 200) {
            state.SkipWithError(
                ("Status " + std::to_string(r.Status) + ": " + r.Error + r.Body.substr(0, 200)).c_str());
            break;
        }
        bytes = r.Body.size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_GetNachricht10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same export without HTTP: the queries and the JSON alone (the data of the benchmark above).
void BM_ExportNachrichtenByLage10000(benchmark::State& state) {
    StartServer();
    const int lage = Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = 'BENCH-NR'");
    // Created once outside the loop, so that only the export itself is timed.
    TCommandSync sync(CreateMasterSyncContext());
    size_t bytes = 0;
    for (auto _ : state) bytes = sync.ExportNachrichtenByLage2JSON(lage, 0, "").size();
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ExportNachrichtenByLage10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The export beside its peer in the same run: the export's three queries alone through the pool (rows
// fetched, no JSON), the database's share of the answer.
void BM_ExportNachrichtenBesidePeer(benchmark::State& state) {
    StartServer();
    const int lage = Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = 'BENCH-NR'");
    TCommandSync sync(CreateMasterSyncContext());
    // Appended to all three queries, so each of them must know lf_nachrichten as n. With lastid 0
    // and the largest int as cutoff, the ID limits hold back no message of the situation.
    const std::string where = "(n.ID > :lastid AND n.LAGE = :lage) AND n.ID < :cutoff";
    // The first query has its beginning from kMessageColumns, which must end with WHERE for the
    // condition to fit behind it.
    const std::vector<std::string> queries = {
        std::string(commandsyncintern::kMessageColumns) + where + " ORDER BY n.ID",
        "SELECT r.NACHRICHT, r.EMPFAENGER, r.STATUS, r.TYP, r.GELESEN_TIME, r.GELESEN_USER, "
        "r.INPROGRESS_TIME, "
        "r.INPROGRESS_USER, r.ERLEDIGT_TIME, r.ERLEDIGT_USER FROM lf_nachrichten_empf r INNER JOIN "
        "lf_nachrichten n ON n.ID = r.NACHRICHT WHERE " +
            where + " ORDER BY r.NACHRICHT, r.ID",
        "SELECT r.NACHRICHT, r.FILENAME, r.PFAD FROM lf_nachrichten_anlagen r INNER JOIN lf_nachrichten n ON "
        "n.ID = r.NACHRICHT WHERE " +
            where + " ORDER BY r.NACHRICHT, r.ID"};
    size_t bytes = 0, rows = 0;
    bench::TPeerRun run;
    run.Subject = [&] { bytes = sync.ExportNachrichtenByLage2JSON(lage, 0, "").size(); };
    // rows is set back to 0 on each call, so the counter shows a single run: 10,000 messages,
    // 20,000 recipients and 1,000 attachments make 31,000.
    run.Peer = [&] {
        auto conn = GetDBConnection();
        rows = 0;
        for (const std::string& sql : queries) {
            TQuery q(*conn, sql);
            q.ParamByName("lastid").SetInteger(0);
            q.ParamByName("lage").SetInteger(lage);
            q.ParamByName("cutoff").SetInteger(std::numeric_limits<int>::max());
            q.Open();
            rows += q.RecordCount();
        }
    };
    // Both functions hold references to local variables here, so they must not be used after this
    // function returns.
    bench::RunBesidePeer(state, run);
    state.counters["bytes"] = double(bytes);
    state.counters["peer_rows"] = double(rows);
}
// With UseManualTime the library reports the time handed to it through the state instead of its
// own clock; the function above sets none itself and leaves that to RunBesidePeer.
BENCHMARK(BM_ExportNachrichtenBesidePeer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

using test::TTimedConnection;

void BM_NewMsgNoticeTo50Systems(benchmark::State& state) {
    StartServer();
    const int lage = Situation("BENCH-WS", 50);
    CreateCommandWSRegistry();
    std::vector<std::shared_ptr<TTimedConnection>> systems;
    for (int i = 0; i < 50; ++i) {
        auto c = std::make_shared<TTimedConnection>();
        AddCommandWSConnection(c->GUID(), "Ort", "SYS" + std::to_string(i), c);
        systems.push_back(c);
    }
    const std::string telegram = "UPDATE|LF|NEWMSG|" + std::to_string(lage);
    std::vector<double> latencies;
    for (auto _ : state) {
        // A default time point means that no notice has arrived. Without this reset, a system
        // skipped in this pass would keep its old time, which lies before start and would give a
        // negative latency.
        for (auto& c : systems) c->Arrived = {};
        auto start = Clock::now();
        // The telegram goes straight to the handler. Arrived is read as soon as the call returns,
        // so a notice queued later would not be counted.
        HandleCommandSyncTelegram(telegram);
        for (auto& c : systems)
            if (c->Arrived != Clock::time_point{})
                latencies.push_back(std::chrono::duration<double, std::milli>(c->Arrived - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // 200 passes with 50 notices each give 10,000 values, so p50 is element 5000 and p99 element
    // 9900. A system without a notice adds no value and leaves the percentiles unchanged in
    // appearance; only the average in notices shows it, by falling below 50.
    if (!latencies.empty()) {
        state.counters["p50_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        state.counters["notices"] = double(latencies.size()) / double(state.iterations());
    }
    CreateCommandWSRegistry();
}
BENCHMARK(BM_NewMsgNoticeTo50Systems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gServer;
    return 0;
}
