// Severe-weather triage in a storm: unwetter/savesichtung over 8 keep-alive connections, each on parked
// incidents of its own. Run through bench/run.sh bench_unwetter (needs the private database).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/einsatzenv.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Posts triage forms from eight threads at once and reports the median response time. Geparkt
// fills the incident numbers from kErster upwards, and each thread cycles through its own block of
// kJeVerbindung numbers, so no two connections write the same incident. Thread 0 uses 100000 to
// 100049, thread 7 uses 100350 to 100399.
constexpr int kErster = 100000;
constexpr int kJeVerbindung = 50;

void Geparkt() {
    TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode);
    // Clears what an earlier run left behind, so that the inserts below do not meet old rows.
    ExecScript("DELETE FROM einsaetze WHERE EINSATZNUMMER >= " + std::to_string(kErster));
    std::string sql;
    // The 8 must match the thread count of the benchmark; more threads would post to numbers that
    // were not inserted.
    for (int i = 0; i < 8 * kJeVerbindung; ++i) {
        // The first row brings the INSERT head, later ones a comma, so all 400 rows go out in one
        // statement.
        sql += sql.empty() ? "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, UWPRIO, VORDISPONIERT) VALUES "
                           : ",";
        sql += "(" + std::to_string(kErster + i) + ", 'Unwetter', 4, 'ELW')";
    }
    ExecScript(sql);
}

void BM_SaveSichtung(benchmark::State& state) {
    auto& env = TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode);
    THttpClient http(env.Base());
    const std::vector<std::string> headers{"Cookie: vyxweb-Session=" + env.Cookie(),
                                           "X-Requested-With: XMLHttpRequest"};
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        const int enr = kErster + state.thread_index() * kJeVerbindung + (n % kJeVerbindung);
        const std::string body = Form({{"einsatznummer", std::to_string(enr)},
                                       {"UWPRIO", std::to_string(4 + n % 2)},
                                       {"UWDAUER", "1 Stunde"},
                                       {"TAG_PUMPE", "Pumpe"},
                                       {"TAG_SAND", "Sandsäcke"},
                                       {"UWKOMMENTAR", "Keller unter Wasser"}});
        ++n;
        // The clock starts after the form is built, so only the request itself is timed.
        auto start = std::chrono::steady_clock::now();
        auto r =
            http.Post("/action/unwetter/savesichtung", body, "application/x-www-form-urlencoded", headers);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // A saved form is answered with a redirect; any other status marks the run as failed.
        if (r.Status != 302) state.SkipWithError("Status nicht 302");
    }
    state.SetItemsProcessed(state.iterations());
    if (!ms.empty()) {
        std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
        // Averages the eight threads' medians, which is not the median over all requests.
        state.counters["median_ms"] = benchmark::Counter(ms[ms.size() / 2], benchmark::Counter::kAvgThreads);
    }
}
BENCHMARK(BM_SaveSichtung)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

} // namespace

// The server stops before the process ends (its static parts go away after main).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Geparkt();
    benchmark::RunSpecifiedBenchmarks();
    TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Stop();
    benchmark::Shutdown();
    return 0;
}
