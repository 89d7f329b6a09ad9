// One overview refresh of the configuration program: one `systemctl show` for the ten product services,
// parsed (against the fake systemctl of the tests). Must stay far below the one-second refresh interval.
#include <benchmark/benchmark.h>

#include "support/fakesystemctl.h"
#include "vyxkonfig/overview.h"

static void BM_OverviewRefresh(benchmark::State& state) {
    vyx::test::TFakeSystemctl fake;
    for (const vyx::TProductService& s : vyx::ProductServices())
        fake.Install(s.Name, true, "/opt/" + std::string(s.Name));
    vyx::TServiceControl services(fake.Program());
    vyx::TServiceOverview overview(services);
    for (auto _ : state) {
        overview.Refresh();
        benchmark::DoNotOptimize(overview.Rows().size());
    }
}
BENCHMARK(BM_OverviewRefresh)->Unit(benchmark::kMillisecond);

static void BM_ParseSystemctlShow(benchmark::State& state) {
    std::string out;
    std::vector<std::string> names;
    for (const vyx::TProductService& s : vyx::ProductServices()) {
        names.push_back(s.Name);
        out += "Id=" + std::string(s.Name) +
               ".service\nLoadState=loaded\nActiveState=active\nWorkingDirectory=/opt/x\n"
               "ExecStart={ path=/opt/x/prog ; argv[]=/opt/x/prog --home /opt/x ; ignore_errors=no }\n\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(vyx::ParseSystemctlShow(out, names));
}
BENCHMARK(BM_ParseSystemctlShow)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
