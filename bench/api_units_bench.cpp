// Incoming unit data: position messages of 100 API clients over the API WebSocket, each stored and relayed
// to all clients (latency from send to the relay at a listening client; goal p99 under 50 ms at 1,000
// messages per second in all), and the dispatch of 20 units with three standard tasks each (goal 200 ms).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "common/sysformat.h"
#include "live/incomingunits.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/wsclient.h"

using namespace vyx;

namespace {

test::TTestServer* gServer = nullptr;

// Signs a token of one hour with the private key "api", the same name that the header gives as
// kid. sub tells the clients apart, and ort "*" binds them to no single place. ordered_json keeps
// the members in the order written here.
std::string Token(const std::string& sub) {
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "api"}};
    nlohmann::ordered_json payload{
        {"sub", sub}, {"exp", UnixNow() + 3600}, {"scope", "einsatz_sync"}, {"ort", "*"}};
    return SignJwt(header.dump(), payload.dump(), ReadPrivateKey("api"));
}

void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    // Switches on the two kinds of incoming unit data measured here, positions and dispatch. It is
    // in the folder before Start.
    gServer->Folder().Write("vyxapi.ini", "[Empfangen]\nEMPos=1\nEMDisposition=1\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
}

void BM_PositionsOf100Clients(benchmark::State& state) {
    StartServer();
    test::ExecScript("DELETE FROM einsatzmittel");
    std::string values;
    // The std::string in the middle is needed: without it, two character pointers would be added,
    // which does not compile. The result reads ('B0'),('B1') and so on to ('B99').
    for (int i = 0; i < 100; ++i) values += (i ? "," : "") + std::string("('B") + std::to_string(i) + "')";
    test::ExecScript("INSERT INTO einsatzmittel (RUFNAME) VALUES " + values);
    std::vector<std::unique_ptr<test::TWSClient>> clients;
    for (int i = 0; i < 100; ++i) {
        test::TWSClient::TOptions o;
        // Each connection has its own subject, bench0 to bench99, so the server sees 100 different
        // clients.
        o.Headers["Authorization"] = "Bearer " + Token("bench" + std::to_string(i));
        clients.push_back(std::make_unique<test::TWSClient>(gServer->Port(), o));
        std::string welcome;
        // Takes the first message after connecting off the queue. Left there, the listener would
        // read it in place of the first relay, and each later latency would belong to the wrong
        // message.
        clients.back()->Receive(welcome);
    }
    // The listener is also a sender: messages 0, 100, 200 and so on are its own, and it waits for
    // the relay of these too.
    test::TWSClient& listener = *clients[0];
    std::vector<double> latencies;
    for (auto _ : state) {
        // 1,000 messages at 1,000 per second, spread over the clients.
        const auto start = std::chrono::steady_clock::now();
        for (int m = 0; m < 1000; ++m) {
            // Counted from the common start and not from the previous message, so delays don't add
            // up. If a relay took 3 ms, the next due times have already passed, sleep_until
            // returns at once and the loop catches up.
            const auto due = start + std::chrono::milliseconds(m);
            std::this_thread::sleep_until(due);
            // Taken after the sleep, so waiting for the due time is not part of the latency.
            const auto sent = std::chrono::steady_clock::now();
            const int c = m % 100;
            // Message 205 goes out on connection 5 and reports unit "B5", a name inserted above.
            clients[c]->Send(R"({"Typ":"EM","Art":"POS","Rufname":"B)" + std::to_string(c) +
                             R"(","KoordX":8.5,"KoordY":50.1,"Zeit":)" + std::to_string(UnixNow()) + "}");
            // The relay is awaited before the next send, so one message is under way at a time and
            // the text received belongs to it. After 5 seconds without one the benchmark gives up.
            std::string text;
            if (!listener.Receive(text, 5000)) {
                state.SkipWithError("keine Weitergabe");
                return;
            }
            latencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        }
    }
    std::sort(latencies.begin(), latencies.end());
    // With 1,000 values the indices are 500 and 990. Both formulas stay below the size for any
    // list that isn't empty.
    if (!latencies.empty()) {
        state.counters["p50_ms"] = latencies[latencies.size() / 2];
        state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    }
}
BENCHMARK(BM_PositionsOf100Clients)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Calls the dispatch routine directly, without a WebSocket or HTTP. All 20 units go to the one
// incident "bench-d" in a single body.
void BM_DispoEM20Units(benchmark::State& state) {
    StartServer();
    auto conn = test::TestConnection();
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
        list.push_back({{"RUFNAME", "D" + std::to_string(i)}, {"EINSATZ_UNIQUE_ID", "bench-d"}});
    const std::string body = list.dump();
    for (auto _ : state) {
        state.PauseTiming();
        // Units, incident and tasks are rebuilt outside the measured time, so each of the ten
        // iterations dispatches units that are not yet assigned.
        test::ExecScript("DELETE FROM einsaetze; DELETE FROM einsatzmittel; DELETE FROM em_einsaetze;"
                         "DELETE FROM standard_aufgaben; DELETE FROM history; DELETE FROM syslog_einsaetze;"
                         "INSERT INTO einsaetze (UNIQUE_ID, STATUS) VALUES ('bench-d', 'Alarmiert')");
        for (int i = 0; i < 20; ++i) {
            // The unit's name as a quoted SQL literal, such as 'D7'. The unit has status 3, and
            // its three tasks cover the cases of IN_STATUS: empty, equal to that status, and NULL.
            const std::string r = "'D" + std::to_string(i) + "'";
            test::ExecScript(
                "INSERT INTO einsatzmittel (RUFNAME, STATUS, ZEITSTEMPEL) VALUES (" + r +
                ", 3, NOW()); INSERT INTO standard_aufgaben (RUFNAME, NAME, IN_STATUS) VALUES (" + r +
                ", 'a', ''), (" + r + ", 'b', '3'), (" + r + ", 'c', NULL)");
        }
        state.ResumeTiming();
        std::vector<std::string> telegramme;
        IncomingDispoEM(*conn, body, telegramme, {"bench", "*", 0, "_"}, true, "Funk", 2, "");
        // 60 is 20 units times three tasks. It is a lower bound, so further telegrams don't count
        // as an error.
        if (telegramme.size() < 60) state.SkipWithError("nicht alle disponiert");
    }
}
BENCHMARK(BM_DispoEM20Units)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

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
