// The situation map: one layer of 5,000 elements through /lagekarte/getlagekarte over keep-alive, and
// the conversion alone. Run through bench/run.sh bench_lagekarte (needs the private database).

#include <benchmark/benchmark.h>

#include <string>

#include "lagekarte/mapxml.h"
#include "support/einsatzenv.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {

// Adding i to a 12-digit number keeps the decimals at a fixed width: i = 7 gives latitude
// 50.100000000007. The text holds no single quote, so Layer can put it into an SQL literal as it
// is.
std::string ElementText(int i) {
    return "<vyxmap><kreis draw=\"$000080FF\" penwidth=\"6\" penmode=\"pmmask\" fill=\"clred\" "
           "name=\"Element " +
           std::to_string(i) + " über\"><point lat=\"50." + std::to_string(100000000000 + i) + "\" lon=\"8." +
           std::to_string(200000000000 + i) + "\"/><radius value=\"150\"/></kreis></vyxmap>";
}

// Creates the layer on the first call and returns its id as text; an empty string means it does
// not exist yet.
std::string& Layer() {
    static std::string layer;
    if (layer.empty()) {
        auto& env = TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode);
        TruncateTables({"map_userlayer", "map_lagekarte"});
        auto r = env.Action("lagekarte/createlagekartenlayer", {{"layername", "Bench"}});
        // The action answers with the id of the new layer, which goes unchanged into the SQL below
        // and into the request URL.
        layer = r.Body;
        std::string sql;
        for (int i = 0; i < 5000; ++i) {
            // The first row brings the INSERT head and the others a comma, so all 5,000 rows
            // travel in one statement.
            sql += (sql.empty() ? "INSERT INTO map_lagekarte (LAYERID, DATEN) VALUES " : ",");
            sql += "(" + layer + ", '" + ElementText(i) + "')";
        }
        ExecScript(sql);
    }
    return layer;
}

void BM_GetLagekarte5000(benchmark::State& state) {
    // Filling the table happens here, before the timed loop.
    std::string layer = Layer();
    auto& env = TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode);
    THttpClient http(env.Base());
    size_t bytes = 0;
    for (auto _ : state) {
        auto r =
            http.Get("/lagekarte/getlagekarte?layerid=" + layer, {"Cookie: vyxweb-Session=" + env.Cookie()});
        if (r.Status != 200) state.SkipWithError("Status nicht 200");
        // Keeps the size of the last answer, which shows how much data a measured request moves.
        bytes = r.Body.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetLagekarte5000)->Unit(benchmark::kMillisecond);

void BM_GetElementJSON(benchmark::State& state) {
    std::string text = ElementText(1);
    for (auto _ : state) benchmark::DoNotOptimize(GetElementJSON(text, "1"));
}
BENCHMARK(BM_GetElementJSON)->Unit(benchmark::kMicrosecond);

} // namespace

// The server stops before the process ends (its static parts go away after main).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    TEinsatzEnv::Get(TEinsatzEnvKind::DeveloperMode).Stop();
    benchmark::Shutdown();
    return 0;
}
