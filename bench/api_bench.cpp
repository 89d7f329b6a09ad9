// The API v1: one bus telegram to 1,000 registered API clients addressed by place (the release lookup,
// the marks and the log rows in the database, then the hand-over to each connection's send queue), as
// the time from the telegram until each client's notice is queued (median and 99th percentile over the
// clients); and /api/getstammdaten of a street table of 100,000 rows over HTTP.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/apipush.h"
#include "api/stammdaten.h"
#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"
#include "core/crypto.h"
#include "core/http/websocket.h"
#include "core/telegram.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"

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

// A client connection that notes when its notice was queued.
class TTimedConnection : public TWSConnection {
public:
    const std::string& GUID() const override { return FGuid; }
    const std::string& RemoteIP() const override { return FIP; }
    Clock::time_point Opened() const override { return FOpened; }
    void SendText(std::string) override { Arrived = Clock::now(); }
    void SendShared(std::shared_ptr<const std::string>) override { Arrived = Clock::now(); }
    void Close(int, const std::string&) override {}
    bool Closed() const override { return false; }
    bool Subscribe(const std::string&) override { return true; }
    bool IsSubscribed(const std::string&) const override { return false; }
    Clock::time_point Arrived{};

private:
    std::string FGuid = NewGuid();
    std::string FIP = "127.0.0.1";
    Clock::time_point FOpened = Clock::now();
};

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

void BM_StammdatenOf100000Streets(benchmark::State& state) {
    StartServer();
    test::ExecScript(
        "DELETE FROM strassen;"
        "INSERT INTO strassen (ORT, ORTSTEIL, STRASSE, PLZ, KOORDX, KOORDY) SELECT CONCAT('Ort ', seq "
        "% 100), CONCAT('Teil; ', seq % 7), CONCAT('Straße, ', seq), LPAD(seq % 99999, 5, '0'), "
        "7.1 + seq / 100000, 50.2 FROM seq_1_to_100000");
    const std::string token = test::ApiToken("einsatz_sync", "*", "bench");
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
