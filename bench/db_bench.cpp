// Point selects through the pool, from one and from several threads.
#include <benchmark/benchmark.h>

#include "core/sqlcore.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// Times single-row selects by primary key, taking a pool connection anew for each query so that
// its cost counts too. Setup fills b_punkt with 10,000 rows, keeping those already there, and
// registers the database, which has to happen before the first GetDBConnection.
void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    test::ExecScript("CREATE TABLE IF NOT EXISTS b_punkt (ID INT PRIMARY KEY, NAME VARCHAR(50));"
                     "INSERT IGNORE INTO b_punkt SELECT seq, CONCAT('Name ', seq) FROM seq_1_to_10000;");
    RegisterConnectionDefinition(test::TestDatabase());
}

void BM_PointSelect(benchmark::State& state) {
    Setup();
    int i = 0;
    for (auto _ : state) {
        auto conn = GetDBConnection();
        TQuery q(*conn, "SELECT NAME FROM b_punkt WHERE ID = :id");
        // The ids run from 1 to 10000 and start over: i = 9999 gives 10000, i = 10000 gives 1.
        q.ParamByName("id").SetInteger(1 + (i++ % 10000));
        q.Open();
        benchmark::DoNotOptimize(q.FieldByName("NAME").AsString());
    }
    state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK(BM_PointSelect)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    DeactivateConnectionManager();
    return 0;
}
