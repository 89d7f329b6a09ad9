// Direct messages of the command sync: GET /api/v2/command/nachricht_direkt of 1,000 copies buffered
// for one system (beside 1,000 or 20,000 for another) over HTTP, and the time from a POST
// /api/v2/command/nachricht of a direct message until the target's WebSocket client has read its DIRECTMSG
// notice (median and 99th percentile).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "auth/jwttoken.h"
#include "live/commandsync.h"
#include "live/synccontext.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/wsclient.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Times direct messages between command systems on one test server, which StartServer creates at
// first use and main deletes at the end. One benchmark fills the buffer through TCommandSync,
// without HTTP, and then fetches it repeatedly as SYS0. The other posts as SYSA while a WebSocket
// client signed in as SYS1 waits for the notice, and collects the latencies for the percentiles.
test::TTestServer* gServer = nullptr;

// Only the first call does the work. Sync users already in the table are deleted first, so that
// SYSA, SYS0, SYS1 and SYS2 are the ones left.
void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    gServer->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
    test::ExecScript("DELETE FROM benutzer WHERE SYNC_COMMAND = 1;"
                     "INSERT INTO benutzer (BENUTZERNAME, SYNC_COMMAND) VALUES ('SYSA', 1), ('SYS0', 1), "
                     "('SYS1', 1), ('SYS2', 1)");
}

// `n` direct messages from SYSA to `target`, queued through the engine.
void Queue(const std::string& target, int n, const std::string& prefix) {
    // The prefix keeps UNIQUE_ID distinct between calls: "B2-1000-" with i = 5 gives B2-1000-5.
    json records = json::array();
    for (int i = 0; i < n; ++i)
        records.push_back({{"UNIQUE_ID", prefix + std::to_string(i)},
                           {"BETREFF", "Lagemeldung " + std::to_string(i)},
                           {"INHALT", std::string(400, 'x')},
                           {"ADD_FUNKTION", "Einsatzleitung"},
                           {"VON", "EL"},
                           {"EMPFAENGER_LIST", json::array({{{"EMPFAENGER", target + ":Stab"}}})}});
    // The number returned must equal n; with fewer copies the benchmark would time a smaller
    // buffer than it claims, so it stops with an exception.
    TCommandSync sync(CreateMasterSyncContext());
    if (sync.ProcessIncomingDirectNachricht(records.dump(), "SYSA") != n)
        throw std::runtime_error("Direktnachrichten nicht gepuffert");
}

void BM_FetchDirekt1000(benchmark::State& state) {
    StartServer();
    // The function runs once for each argument, so the copies queued by the run before have to go
    // first.
    test::TruncateTables({"lf_sync_logger"});
    Queue("SYS0", 1000, "B0-");
    // Queues at most 1,000 messages per call, so the argument 20000 makes 20 calls. The minimum
    // cuts the last batch: 2500 would give 1000, 1000 and 500.
    for (int64_t done = 0; done < state.range(0); done += 1000)
        Queue("SYS2", int(std::min<int64_t>(1000, state.range(0) - done)),
              "B2-" + std::to_string(done) + "-");
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    const std::vector<std::string> headers = {"JWT: " + CreateCommandSyncToken("SYS0")};
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = http.Get("/api/v2/command/nachricht_direkt?ack_id=0", headers);
        // The texts of 400 characters alone come to 400,000 bytes, so a smaller body means that
        // copies are missing. The check is made on each pass, so it also relies on a fetch with
        // ack_id=0 leaving the copies in place.
        if (r.Status != 200 || r.Body.size() < 1000 * 400) {
            state.SkipWithError(
                ("Status " + std::to_string(r.Status) + ": " + r.Body.substr(0, 200)).c_str());
            break;
        }
        bytes = r.Body.size();
    }
    state.counters["bytes"] = double(bytes);
}
// The copies waiting for another system (never fetched) as argument.
BENCHMARK(BM_FetchDirekt1000)
    ->Arg(1000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void BM_DirectMsgNoticeAfterPost(benchmark::State& state) {
    StartServer();
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    test::TWSClient::TOptions o;
    o.Headers["Authorization"] = "Bearer " + CreateCommandSyncToken("SYS1");
    test::TWSClient ws(gServer->Port(), o);
    std::string text;
    // The first message on the socket is the greeting. It has to be read here, or the first timed
    // Receive would return it in place of the notice.
    if (!ws.Receive(text)) {
        state.SkipWithError("kein WELCOME");
        return;
    }
    test::THttpOptions post;
    post.Method = "POST";
    post.HasBody = true;
    post.Headers = {"JWT: " + CreateCommandSyncToken("SYSA"), "Content-Type: application/json"};
    std::vector<double> latencies;
    int i = 0;
    for (auto _ : state) {
        // Each pass gets its own UNIQUE_ID, N-1, N-2 and so on. The body is built before the clock
        // is read, so it adds nothing to the latency.
        post.Body = json{{"UNIQUE_ID", "N-" + std::to_string(++i)},
                         {"BETREFF", "Direkt"},
                         {"EMPFAENGER_LIST",
                          json::array({{{"EMPFAENGER", "SYS1:Stab"}}, {{"EMPFAENGER", "MASTER"}}})}}
                        .dump();
        auto start = Clock::now();
        auto r = http.Request("/api/v2/command/nachricht", post);
        // Receive starts only after the POST has been answered, so the latency covers at least the
        // whole POST, even if the notice came earlier.
        if (r.Status != 200 || !ws.Receive(text)) {
            state.SkipWithError(
                ("Status " + std::to_string(r.Status) + ": " + r.Body.substr(0, 200)).c_str());
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // With 300 samples the median is element 150 and the 99th percentile element 300 * 99 / 100 =
    // 297, counted from zero. If the first pass fails there is no element to read, so no counters
    // are set.
    if (!latencies.empty()) {
        state.counters["p50_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
}
BENCHMARK(BM_DirectMsgNoticeAfterPost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gServer;
    return 0;
}
