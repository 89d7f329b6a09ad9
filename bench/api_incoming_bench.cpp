// Incoming API data end to end over HTTP: /api/posteinsaetze with 1,000 new incidents in one body, and
// /api/postrueckmeldungen with 10,000 feedback rows of one incident in one body (parsing, the checks, the
// writes, the telegrams and the notices). Goals: 2 s and 5 s.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"
#include "live/incomingprocessing.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

test::TTestServer* gServer = nullptr;
std::string gToken;

void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    gServer->Folder().Write("vyxapi.ini", "[Empfangen]\nEinsaetze=1\nRueckmeldungen=1\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "api"}};
    nlohmann::ordered_json payload{
        {"sub", "bench"}, {"exp", UnixNow() + 3600}, {"scope", "einsatz_sync"}, {"ort", "Nord"}};
    gToken = SignJwt(header.dump(), payload.dump(), ReadPrivateKey("api"));
}

void Post(benchmark::State& state, const std::string& path, const std::string& body, const char* cleanup) {
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    for (auto _ : state) {
        state.PauseTiming();
        test::ExecScript(cleanup);
        state.ResumeTiming();
        auto r = http.Post(path, body, "application/json", {"JWT: " + gToken});
        if (r.Status != 200) {
            state.SkipWithError(("Status " + std::to_string(r.Status) + ": " + r.Body).c_str());
            break;
        }
    }
    state.counters["bytes"] = double(body.size());
}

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

void BM_PostEinsaetze1000(benchmark::State& state) {
    StartServer();
    Post(state, "/api/posteinsaetze", Einsaetze1000(),
         "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger");
}
BENCHMARK(BM_PostEinsaetze1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same 1,000 incidents written by the routine alone (no HTTP, no announcements).
void BM_IncomingEinsatz1000(benchmark::State& state) {
    StartServer();
    const std::string body = Einsaetze1000();
    auto conn = test::TestConnection();
    for (auto _ : state) {
        state.PauseTiming();
        test::ExecScript("DELETE FROM einsatz_freigabe; DELETE FROM einsaetze");
        state.ResumeTiming();
        std::vector<std::string> telegramme, meldungen;
        IncomingEinsatz(*conn, body, telegramme, meldungen, {"bench", "Nord", 0, "_"}, 2, 2, "");
        if (meldungen.size() != 1000) state.SkipWithError("nicht alle geschrieben");
    }
}
BENCHMARK(BM_IncomingEinsatz1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PostRueckmeldungen10000(benchmark::State& state) {
    StartServer();
    test::ExecScript(
        "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM api_telegramm_logger;"
        "INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, STATUS) VALUES (1, 'bench-r', 'Alarmiert');"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (1, 'Nord')");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i)
        list.push_back({{"ID", i + 1},
                        {"UNIQUE_ID", "bench-r-" + std::to_string(i)},
                        {"EINSATZ_UNIQUE_ID", "bench-r"},
                        {"MELDENDER", "Trupp " + std::to_string(i % 10)},
                        {"MELDEWEG", "Funk"},
                        {"MELDUNG", "Lage unverändert, weitere Kräfte nicht erforderlich"},
                        {"ADD_TIME", 1767268800 + i}});
    Post(state, "/api/postrueckmeldungen", list.dump(),
         "DELETE FROM rueckmeldungen; DELETE FROM api_telegramm_logger");
}
BENCHMARK(BM_PostRueckmeldungen10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same 10,000 feedback rows written by the routine alone (no HTTP, no announcements).
void BM_IncomingRueckmeldung10000(benchmark::State& state) {
    StartServer();
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i)
        list.push_back({{"ID", i + 1},
                        {"UNIQUE_ID", "bench-r-" + std::to_string(i)},
                        {"EINSATZ_UNIQUE_ID", "bench-r"},
                        {"MELDENDER", "Trupp " + std::to_string(i % 10)},
                        {"MELDEWEG", "Funk"},
                        {"MELDUNG", "Lage unverändert, weitere Kräfte nicht erforderlich"},
                        {"ADD_TIME", 1767268800 + i}});
    const std::string body = list.dump();
    auto conn = test::TestConnection();
    for (auto _ : state) {
        state.PauseTiming();
        test::ExecScript("DELETE FROM rueckmeldungen");
        state.ResumeTiming();
        std::vector<TIncomingEntry> entries;
        UpsertIncomingEinsatzRecords(*conn, body, TIncomingKind::Rueckmeldung, entries,
                                     {"bench", "Nord", 0, "_"});
        if (entries.size() != 10000) state.SkipWithError("nicht alle geschrieben");
    }
}
BENCHMARK(BM_IncomingRueckmeldung10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gServer;
    gServer = nullptr;
    return 0;
}
