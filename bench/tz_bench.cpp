// Tactical symbols per second: symbol text to SVG (plain text, identifier, route path) and to a
// 64-pixel PNG, over the mixed table of the golden tests (frames, texts, marks, damages, icons).

#include <benchmark/benchmark.h>

#include "lagekarte/tzgen.h"
#include "lagekarte/tzgenerator.h"
#include "lagekarte/tztext.h"
#include "tzcases.h"

using namespace vyx;

namespace {

struct TTable {
    std::vector<std::string> plain, ids, paths, svgs;
    std::vector<bool> v2025;
    TTable() {
        for (const auto& c : test::TZCases()) {
            plain.push_back(c.text);
            ids.push_back(EncodeTZIdentifier(c.text));
            paths.push_back("/" + ids.back() + ".svg");
            svgs.push_back(SVGToLatin1(TVYXTZGen(c.v2025).GetSVGfromString(c.text)));
            v2025.push_back(c.v2025);
        }
    }
};

const TTable& Table() {
    static const TTable t;
    return t;
}

void BM_SVGfromPlainText(benchmark::State& state) {
    const TTable& t = Table();
    const TVYXTZGen gen[2] = {TVYXTZGen(false), TVYXTZGen(true)};
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        std::string svg = gen[t.v2025[i]].GetSVGfromString(t.plain[i]);
        bytes += svg.size();
        benchmark::DoNotOptimize(svg);
        if (++i == t.plain.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_SVGfromPlainText);

void BM_SVGfromIdentifier(benchmark::State& state) {
    const TTable& t = Table();
    const TVYXTZGen gen[2] = {TVYXTZGen(false), TVYXTZGen(true)};
    size_t i = 0;
    for (auto _ : state) {
        std::string svg = gen[t.v2025[i]].GetSVGfromString(t.ids[i]);
        benchmark::DoNotOptimize(svg);
        if (++i == t.ids.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SVGfromIdentifier);

// What the symbol route does per request: path to SVG in ISO-8859-1.
void BM_RoutePathToSVG(benchmark::State& state) {
    const TTable& t = Table();
    size_t i = 0;
    for (auto _ : state) {
        std::string svg = TZPathToSVG(t.paths[i], t.v2025[i]);
        benchmark::DoNotOptimize(svg);
        if (++i == t.paths.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutePathToSVG);

void BM_PNG64fromPlainText(benchmark::State& state) {
    const TTable& t = Table();
    const TVYXTZGen gen[2] = {TVYXTZGen(false), TVYXTZGen(true)};
    size_t i = 0;
    for (auto _ : state) {
        TPngImage png = gen[t.v2025[i]].GetPNGfromString(t.plain[i], 64);
        benchmark::DoNotOptimize(png);
        if (++i == t.plain.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PNG64fromPlainText)->Unit(benchmark::kMicrosecond);

// The renderer alone (librsvg and cairo, with the PNG writer), from the finished SVG.
void BM_PNG64RenderOnly(benchmark::State& state) {
    const TTable& t = Table();
    size_t i = 0;
    for (auto _ : state) {
        TPngImage png = RenderSVGToPNG(t.svgs[i], 64);
        benchmark::DoNotOptimize(png);
        if (++i == t.svgs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PNG64RenderOnly)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
