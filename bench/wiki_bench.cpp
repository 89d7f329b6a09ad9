// The wiki markup: FormatWikiPage of a 200 KB page with 2,000 markers of every kind (headings, bold,
// italic, underline, list items, quotations, links to 100 pages, buttons, folder buttons, tables, images
// and file links), the page links looked up in the private database.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "module/wikimarkup.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
struct TBench {
    std::unique_ptr<test::TTestServer> Server;
    std::string Page;
    std::string OneLine; // the same page without line ends
};

std::string Filler(size_t n) {
    std::string s;
    while (s.size() < n) s += "Lagemeldung an die Einsatzleitung über Funk, ";
    s.resize(n);
    return s;
}

TBench& Bench() {
    static TBench b;
    if (b.Server) return b;
    b.Server = std::make_unique<test::TTestServer>();
    if (!b.Server->Start()) throw std::runtime_error("Server nicht gestartet:\n" + b.Server->LogText());
    test::TruncateTables({"wiki_eintraege"});
    test::ExecScript(
        "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) SELECT 'einsatz', CONCAT('seite', "
        "seq), 'Text' FROM seq_1_to_50");
    b.Server->Folder().Write("wiki/einsatz/merkblatt.pdf", "%PDF-1.4");
    const char* kinds[] = {"==Abschnitt %==",
                           "**fett %**",
                           "//kursiv %//",
                           "__unterstrichen %__",
                           "  * Punkt %",
                           ">> Zitat %",
                           "[[einsatz:seite%|Seite %]]",
                           "[[^einsatz:seite%|Knopf %]]",
                           "[(einsatz:ordner%|Ordner %--)]",
                           "---\r\n-|Zelle %||Zelle|-\r\n---",
                           "{{einsatz:bild%.png|r200}}",
                           "{{einsatz:merkblatt.pdf}}",
                           "=====Titel %=====",
                           "##Absatz %##",
                           "Zeile %\\\\"};
    const size_t nKinds = sizeof kinds / sizeof kinds[0];
    std::string page;
    for (int i = 0; i < 2000; ++i) {
        std::string marker = kinds[i % nKinds];
        // 100 different link targets, half of them existing pages
        for (size_t p = marker.find('%'); p != std::string::npos; p = marker.find('%', p + 1))
            marker.replace(p, 1, std::to_string(i % 100 + 1));
        page += marker + " " + Filler(100 - marker.size() % 100) + "\r\n";
    }
    b.Page = page;
    b.OneLine = page;
    for (size_t p = b.OneLine.find("\r\n"); p != std::string::npos; p = b.OneLine.find("\r\n", p))
        b.OneLine.replace(p, 2, "  ");
    return b;
}

void BM_FormatWikiPage(benchmark::State& state) {
    TBench& b = Bench();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string html = FormatWikiPage(b.Page, "einsatz:bench");
        bytes = html.size();
        benchmark::DoNotOptimize(html);
    }
    state.counters["page_kb"] = double(b.Page.size()) / 1024;
    state.counters["html_kb"] = double(bytes) / 1024;
}
BENCHMARK(BM_FormatWikiPage)->Unit(benchmark::kMillisecond);

// The worst case of the line-bound rules: every search after a replacement begins at the line's start.
void BM_FormatWikiPageOneLine(benchmark::State& state) {
    TBench& b = Bench();
    for (auto _ : state) benchmark::DoNotOptimize(FormatWikiPage(b.OneLine, "einsatz:bench"));
}
BENCHMARK(BM_FormatWikiPageOneLine)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
