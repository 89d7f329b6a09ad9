// Unit status changes through /action/einsatzmittel/setstatus over keep-alive: one request at a time, and
// a paced load of 1,000 changes per second over several connections with its percentiles. Each unit
// walks 3, 4, 7, 8 on a deployed assignment.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/passwordhash.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using TClock = std::chrono::steady_clock;

namespace {
constexpr int kEinheiten = 64;

struct TBenchServer {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base;
    std::string Cookie;
};

TBenchServer& Bench() {
    static TBenchServer b;
    if (b.Server) return b;
    b.Server = std::make_unique<test::TTestServer>();
    for (const char* folder : {"templates", "public"})
        test::CopyTree(test::SourceDir() + "/" + folder, b.Server->Folder().File(folder));
    if (!b.Server->Start()) throw std::runtime_error("Server nicht gestartet:\n" + b.Server->LogText());
    b.Base = "http://127.0.0.1:" + std::to_string(b.Server->Port());
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "einsaetze", "einsatzmittel",
                          "em_einsaetze", "history"});
    std::string sql = "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
                      "('Disponent', '" +
                      HashPassword("Disponent", "geheim") +
                      "', 1, 0, 0);\n"
                      "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', "
                      "'default', NULL, 1);\n"
                      "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert');\n";
    for (int i = 0; i < kEinheiten; ++i) {
        std::string r = "'EM " + std::to_string(i) + "'";
        sql += "INSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZ, EINSATZNUMMER) VALUES (" + r +
               ", 3, 5, 5);\nINSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES (" + r + ", 5);\n";
    }
    test::ExecScript(sql);
    test::THttpClient http(b.Base);
    auto r = http.Post("/action/anmelden", "benutzer=Disponent&passwort=geheim&funktion=ELW",
                       "application/x-www-form-urlencoded");
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            b.Cookie = it->second.substr(15, it->second.find(';') - 15);
    if (b.Cookie.empty()) throw std::runtime_error("Anmeldung fehlgeschlagen: " + r.Body);
    return b;
}

bool SetStatus(test::THttpClient& http, const std::string& cookie, int n) {
    static const char kStatus[] = {'3', '4', '7', '8'};
    std::string body = "rufname=EM+" + std::to_string((n / 4) % kEinheiten) + "&status=" + kStatus[n % 4];
    return http.Post("/action/einsatzmittel/setstatus", body, "application/x-www-form-urlencoded",
                     {"Cookie: vyxweb-Session=" + cookie})
               .Status == 200;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void BM_SetStatus(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    int n = 0, fehler = 0;
    for (auto _ : state)
        if (!SetStatus(http, b.Cookie, n++)) ++fehler;
    state.SetItemsProcessed(state.iterations());
    state.counters["Fehler"] = fehler;
}
BENCHMARK(BM_SetStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// 1,000 changes per second for `state.range(0)` seconds over `state.range(1)` connections; latencies from
// the planned start of each request.
void BM_SetStatusPaced(benchmark::State& state) {
    auto& b = Bench();
    const int kThreads = int(state.range(1));
    constexpr double kRate = 1000;
    const int perThread = int(kRate * double(state.range(0)) / kThreads);
    const auto abstand = std::chrono::duration<double>(kThreads / kRate);
    for (auto _ : state) {
        std::vector<std::vector<double>> latenz(kThreads);
        std::vector<int> fehler(kThreads, 0);
        auto start = TClock::now() + std::chrono::milliseconds(50);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                test::THttpClient http(b.Base);
                auto versatz = std::chrono::duration<double>(1.0 / kRate * t);
                for (int i = 0; i < perThread; ++i) {
                    auto geplant =
                        start + std::chrono::duration_cast<TClock::duration>(versatz + abstand * double(i));
                    std::this_thread::sleep_until(geplant);
                    if (!SetStatus(http, b.Cookie, (t * perThread + i) * 4 % (kEinheiten * 4) + i % 4))
                        ++fehler[t];
                    latenz[t].push_back(
                        std::chrono::duration<double, std::milli>(TClock::now() - geplant).count());
                }
            });
        for (auto& th : threads) th.join();
        double dauer = std::chrono::duration<double>(TClock::now() - start).count();
        std::vector<double> alle;
        int summeFehler = 0;
        for (int t = 0; t < kThreads; ++t) {
            alle.insert(alle.end(), latenz[t].begin(), latenz[t].end());
            summeFehler += fehler[t];
        }
        state.counters["p50_ms"] = Percentile(alle, 0.50);
        state.counters["p99_ms"] = Percentile(alle, 0.99);
        state.counters["pro_s"] = double(alle.size()) / dauer;
        state.counters["Fehler"] = summeFehler;
    }
}
BENCHMARK(BM_SetStatusPaced)->Args({5, 8})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench().Server.reset();
    return 0;
}
