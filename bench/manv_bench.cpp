// A mass-casualty incident: manv/savemanvpatient and manv/savemanvschnellerfassung over 8 keep-alive
// connections (saves per second and the median), and how long a hospital assignment holds its worker
// when the fake IVENA interface answers at once, after 1.5 s, or never (real time, three reads at most).
// Run through bench/run.sh bench_manv (needs the private database).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/einsatzenv.h"
#include "support/fakeivena.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

const std::vector<std::string>& Headers() {
    static const std::vector<std::string> h{"Cookie: vyxweb-Session=" +
                                                TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Cookie(),
                                            "X-Requested-With: XMLHttpRequest"};
    return h;
}

void Median(benchmark::State& state, std::vector<double>& ms) {
    state.SetItemsProcessed(state.iterations());
    if (ms.empty()) return;
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    state.counters["median_ms"] = benchmark::Counter(ms[ms.size() / 2], benchmark::Counter::kAvgThreads);
}

double Millis(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Argument: saves per second of each connection (0: one after the other as fast as it goes). Paced, the
// connections take turns (evenly spread over the interval) and the wait lies outside the measured request.
class TTakt {
public:
    explicit TTakt(benchmark::State& state)
        : FAbstand(state.range(0) > 0 ? std::chrono::microseconds(1000000 / state.range(0))
                                      : std::chrono::microseconds(0)),
          FNaechster(std::chrono::steady_clock::now() + FAbstand * state.thread_index() / state.threads()) {}
    void Warten() {
        if (FAbstand.count() == 0) return;
        std::this_thread::sleep_until(FNaechster);
        FNaechster += FAbstand;
    }

private:
    std::chrono::microseconds FAbstand;
    std::chrono::steady_clock::time_point FNaechster;
};

// New patients of incident 5 (every fourth an edit of the connection's last one), with tags.
void BM_SaveMANVPatient(benchmark::State& state) {
    THttpClient http(TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Base());
    TTakt takt(state);
    std::vector<double> ms;
    std::string letzte;
    int n = 0;
    for (auto _ : state) {
        const bool edit = !letzte.empty() && n % 4 == 3;
        const std::string body =
            Form({{"einsatznummer", "5"},
                  {"patid", edit ? letzte : ""},
                  {"returnID", "1"},
                  {"NAME", "Patient " + std::to_string(n)},
                  {"VORNAME", "Erika"},
                  {"gebdatum", "010190"},
                  {"SICHTUNGSKATEGORIE", n % 3 == 0 ? "SK1" : "SK2"},
                  {"PATNUMMER", "T" + std::to_string(state.thread_index()) + "-" + std::to_string(n)},
                  {"ABSCHNITT_ID", std::to_string(1 + n % 4)},
                  {"TAG_NOTARZT", "Notarzt"},
                  {"TAG_KIND", "Kind"}});
        ++n;
        takt.Warten();
        auto start = std::chrono::steady_clock::now();
        auto r =
            http.Post("/action/manv/savemanvpatient", body, "application/x-www-form-urlencoded", Headers());
        ms.push_back(Millis(start));
        if (r.Status != 200) state.SkipWithError("Status nicht 200");
        if (!edit) letzte = r.Body;
    }
    Median(state, ms);
}
BENCHMARK(BM_SaveMANVPatient)
    ->Arg(0)
    ->Arg(25)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// Counts of five classes and two resources per capture, changed every time; every 20th capture one class
// falls to 0 (its row goes, and comes back with the next). Each connection reports for a sector of its own.
void BM_Schnellerfassung(benchmark::State& state) {
    THttpClient http(TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Base());
    TTakt takt(state);
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        const std::string body = Form({{"einsatznummer", "5"},
                                       {"abschnitt", std::to_string(100 + state.thread_index())},
                                       {"schaden_Patient ROT", std::to_string(1 + n % 7)},
                                       {"schaden_Patient GELB", std::to_string(n % 5 + 1)},
                                       {"schaden_Patient GRÜN", std::to_string(1 + n % 11)},
                                       {"schaden_Tote Person", std::to_string(n % 20 == 19 ? 0 : 1 + n % 3)},
                                       {"schaden_Betroffene Person", std::to_string(n)},
                                       {"ressource_RTW", std::to_string(1 + n % 4)},
                                       {"ressource_NEF", std::to_string(1 + n % 2)}});
        ++n;
        takt.Warten();
        auto start = std::chrono::steady_clock::now();
        auto r = http.Post("/action/manv/savemanvschnellerfassung", body, "application/x-www-form-urlencoded",
                           Headers());
        ms.push_back(Millis(start));
        if (r.Status != 200) state.SkipWithError("Status nicht 200");
    }
    Median(state, ms);
}
BENCHMARK(BM_Schnellerfassung)
    ->Arg(0)
    ->Arg(25)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// Argument: the interface's delay in ms (-1: it never answers).
void BM_IVENAZuweisung(benchmark::State& state) {
    const int delay = static_cast<int>(state.range(0));
    TruncateTables({"schnittstelle_def", "ivena_patienten", "aufgaben"});
    TFakeIvena ivena(std::chrono::milliseconds(delay < 0 ? 3600000 : delay));
    ivena.Start();
    THttpClient http(TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Base());
    for (auto _ : state) {
        state.PauseTiming();
        TruncateTables({"ivena_patienten"});
        state.ResumeTiming();
        auto r =
            http.Post("/action/manv/ivenamanvzuweisung", Form({{"einsatznummer", "5"}, {"patient_id", "1"}}),
                      "application/x-www-form-urlencoded", Headers());
        if (r.Status != (delay < 0 ? 500 : 200)) state.SkipWithError("unerwarteter Status");
    }
    ivena.Stop();
}
BENCHMARK(BM_IVENAZuweisung)
    ->Arg(0)
    ->Arg(1500)
    ->Arg(-1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void Vorbereiten() {
    TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode);
    TruncateTables({"patienten", "patientenverlauf", "ea_schaeden", "ressourcen_einsatz"});
    ExecScript(
        "INSERT INTO patienten (ID, EINSATZNUMMER, RMI, PAT_ALTER, BEH_PRIO) VALUES (1, 5, '321', '40', "
        "'1')");
}

} // namespace

// The server stops before the process ends (its static parts go away after main).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Vorbereiten();
    benchmark::RunSpecifiedBenchmarks();
    TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Stop();
    benchmark::Shutdown();
    return 0;
}
