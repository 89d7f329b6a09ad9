// The API v1: one bus telegram to 1,000 registered API clients addressed by place (the release lookup,
// the marks and the log rows in the database, then the hand-over to each connection's send queue), as
// the time from the telegram until each client's notice is queued (median and 99th percentile over the
// clients); /api/getstammdaten of a street table of 100,000 rows over HTTP, and its memory: twelve
// exports at once and one of 1,000,000 rows.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/apipush.h"
#include "api/stammdaten.h"
#include "auth/jwttoken.h"
#include "core/crypto.h"
#include "core/http/websocket.h"
#include "core/service.h"
#include "core/telegram.h"
#include "peer.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/procstat.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/timedconnection.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {

test::TTestServer* gServer = nullptr;

void StartServer() {
    if (gServer) return;
    gServer =
        new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\nStammDatenSync=1\n[Logging]\nDebug=0\n"));
    gServer->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    gServer->Folder().Write("stammdatensync.ini",
                            "[STRASSEN]\nFelder=ID,ORT,ORTSTEIL,STRASSE,PLZ,KOORDX,KOORDY\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
}

using test::TTimedConnection;

// 1,000 clients of 100 places; the incident is released to 50 of them, so 500 clients and the 10 of
// "*" get the notice.
void BM_TelegramToApiClientsByPlace(benchmark::State& state) {
    StartServer();
    test::ExecScript("DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
                     "INSERT INTO einsaetze (EINSATZNUMMER, STICHWORT) VALUES (900, 'B2')");
    std::string releases;
    for (int i = 0; i < 50; ++i)
        releases += std::string(i ? "," : "") + "(900, 'Ort " + std::to_string(i) + "')";
    test::ExecScript("INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES " + releases);
    ClearApiConnections();
    std::vector<std::shared_ptr<TTimedConnection>> clients;
    for (int i = 0; i < 1000; ++i) {
        auto c = std::make_shared<TTimedConnection>();
        AddApiConnection(c, "sync" + std::to_string(i), i < 10 ? "*" : "Ort " + std::to_string(i % 100));
        clients.push_back(c);
    }
    std::vector<double> latencies;
    size_t reached = 0;
    for (auto _ : state) {
        for (auto& c : clients) c->Arrived = Clock::time_point{};
        auto start = Clock::now();
        HandleApiTelegram("EINSATZ|UPDATE|900");
        for (auto& c : clients)
            if (c->Arrived != Clock::time_point{}) {
                latencies.push_back(std::chrono::duration<double, std::milli>(c->Arrived - start).count());
                ++reached;
            }
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
    };
    state.counters["p50_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["clients_reached"] = double(reached) / double(state.iterations());
    ClearApiConnections();
}
BENCHMARK(BM_TelegramToApiClientsByPlace)->Unit(benchmark::kMillisecond)->Iterations(50);

void FillStreets(int rows) {
    test::ExecScript(
        "DELETE FROM strassen;"
        "INSERT INTO strassen (ORT, ORTSTEIL, STRASSE, PLZ, KOORDX, KOORDY) SELECT CONCAT('Ort ', seq "
        "% 100), CONCAT('Teil; ', seq % 7), CONCAT('Straße, ', seq), LPAD(seq % 99999, 5, '0'), "
        "7.1 + seq / 100000, 50.2 FROM seq_1_to_" +
        std::to_string(rows));
}

std::string StammdatenToken() {
    return test::ApiToken("einsatz_sync", "*", "bench", 3600);
}

// The export read by a client that keeps nothing; the bytes of the answer.
size_t DrainStammdaten(const std::string& token) {
    test::TRawConnection c(gServer->Port());
    if (!c.Send("GET /api/getstammdaten?tabelle=strassen HTTP/1.0\r\nJWT: " + token + "\r\n\r\n")) return 0;
    return c.Drain();
}

void BM_StammdatenOf100000Streets(benchmark::State& state) {
    StartServer();
    FillStreets(100000);
    const std::string token = StammdatenToken();
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = http.Get("/api/getstammdaten?tabelle=strassen", {"JWT: " + token});
        if (r.Status != 200) {
            state.SkipWithError(("Status " + std::to_string(r.Status) + ": " + r.Body).c_str());
            break;
        }
        bytes = r.Body.size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_StammdatenOf100000Streets)->Unit(benchmark::kMillisecond)->Iterations(5);

// Waits until the server's memory timer has given free memory back.
void AfterMemoryTimer() {
    std::this_thread::sleep_for(std::chrono::milliseconds(Tvyxwebservice::kMemoryTrimIntervalMs + 1500));
}

// Twelve exports of 100,000 streets at once, on as many workers: the resident memory before, at its
// peak and after the memory timer ran (server and client share the process).
void BM_TwelveStammdatenExportsMemory(benchmark::State& state) {
    StartServer();
    FillStreets(100000);
    const std::string token = StammdatenToken();
    DrainStammdaten(token); // the server's first export warms its caches
    size_t bytes = 0;
    for (auto _ : state) {
        AfterMemoryTimer();
        const double start = test::ResidentMB();
        test::PeakResidentKiB(true);
        std::vector<std::thread> clients;
        std::vector<size_t> got(12);
        for (size_t i = 0; i < got.size(); ++i)
            clients.emplace_back([&, i] { got[i] = DrainStammdaten(token); });
        for (auto& t : clients) t.join();
        const double peak = double(test::PeakResidentKiB(false)) / 1024.0;
        bytes = got[0];
        AfterMemoryTimer();
        const double after = test::ResidentMB();
        state.counters["rss_start_mb"] = start;
        state.counters["rss_peak_mb"] = peak;
        state.counters["rss_after_mb"] = after;
        state.counters["rss_growth_after_mb"] = after - start;
    }
    state.counters["bytes"] = double(bytes);
    state.counters["load_avg"] = bench::LoadAverage1();
}
BENCHMARK(BM_TwelveStammdatenExportsMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One export of 1,000,000 streets (about 60 MB of CSV): the growth of the process's peak memory.
void BM_Stammdaten1MStreetsPeak(benchmark::State& state) {
    StartServer();
    FillStreets(1000000);
    const std::string token = StammdatenToken();
    size_t bytes = 0;
    long growth = 0;
    for (auto _ : state) {
        const long before = test::PeakResidentKiB(true);
        bytes = DrainStammdaten(token);
        growth = std::max(growth, test::PeakResidentKiB(false) - before);
    }
    state.counters["bytes"] = double(bytes);
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
    state.counters["load_avg"] = bench::LoadAverage1();
    FillStreets(100000);
}
BENCHMARK(BM_Stammdaten1MStreetsPeak)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same table without HTTP: the query and the CSV alone.
void BM_ExportStammdaten2CSV(benchmark::State& state) {
    StartServer();
    auto conn = test::TestConnection();
    size_t bytes = 0;
    for (auto _ : state)
        bytes = ExportStammdaten2CSV(*conn, "strassen", "ID,ORT,ORTSTEIL,STRASSE,PLZ,KOORDX,KOORDY").size();
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ExportStammdaten2CSV)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server stops before the process's static objects go.
    delete gServer;
    gServer = nullptr;
    return 0;
}
