// Reports to PDF: a 2-page and a 600-row report through our litehtml renderer beside headless Chromium
// printing the same HTML on the same machine, and the communication plan of 40 sectors with 200 units.
// The plan needs the private database: bench/run.sh bench_reports.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/db.h"
#include "dokumente/html2pdf.h"
#include "dokumente/kommplanv2.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

std::string Table(int rows) {
    std::string html = "<html><head><style>td { border: 1px solid black; padding: 2px } body { font-family: "
                       "Arial; font-size: 12px }</style></head><body><h1>Einsatzbericht</h1><table "
                       "style=\"border-collapse: collapse; width: 100%\"><thead><tr><th>Nr.</th><th>Zeit</th>"
                       "<th>Eintrag</th><th>Benutzer</th></tr></thead><tbody>";
    for (int i = 1; i <= rows; ++i)
        html += "<tr><td>" + std::to_string(i) + "</td><td>16.12.2026 06:" + std::to_string(10 + i % 50) +
                "</td><td>Lagemeldung " + std::to_string(i) +
                ": Einsatzabschnitt Nord meldet Rauchentwicklung, zweiter Trupp unter Atemschutz im Einsatz"
                "</td><td>Meier</td></tr>";
    return html + "</tbody></table></body></html>";
}

void Ours(benchmark::State& state, int rows) {
    const std::string html = Table(rows);
    int pages = 0;
    for (auto _ : state) {
        std::string pdf;
        if (!RenderHtmlToPdf(pdf, html, false)) state.SkipWithError("Rendern fehlgeschlagen");
        benchmark::DoNotOptimize(pdf);
        pages = 0;
        for (size_t p = pdf.find("/Type /Page\n"); p != std::string::npos;
             p = pdf.find("/Type /Page\n", p + 1))
            ++pages;
    }
    state.counters["Seiten"] = pages;
}

void Chromium(benchmark::State& state, int rows) {
    test::TTempDir dir("vyxchrome");
    dir.Write("bericht.html", Table(rows));
    for (auto _ : state) {
        auto r = test::RunProgram({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                   "--no-pdf-header-footer", "--user-data-dir=" + dir.File("profil"),
                                   "--print-to-pdf=" + dir.File("bericht.pdf"),
                                   "file://" + dir.File("bericht.html")},
                                  60000);
        if (!r.Started || r.ExitCode != 0) state.SkipWithError("chromium nicht verfügbar");
    }
}

void BM_Report2Seiten(benchmark::State& state) {
    Ours(state, 45);
}
void BM_Report600Zeilen(benchmark::State& state) {
    Ours(state, 600);
}
void BM_Chromium2Seiten(benchmark::State& state) {
    Chromium(state, 45);
}
void BM_Chromium600Zeilen(benchmark::State& state) {
    Chromium(state, 600);
}

void BM_KommPlanV2(benchmark::State& state) {
    auto conn = test::TestConnection();
    const int e = 990001;
    test::ExecScript(
        "DELETE FROM einsatzabschnitte WHERE EINSATZNUMMER = 990001;"
        "DELETE FROM einsatzmittel WHERE EINSATZNUMMER = 990001;"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, EINSATZLEITUNG, KANAL, LST_NAME) "
        "VALUES (990000, 990001, 'EL', 1, 'Kanal 1', 'ILS');");
    for (int i = 0; i < 40; ++i) {
        const int parent = i < 8 ? 990000 : 990100 + i % 8;
        test::ExecScript(
            "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, PARENT, KANAL, RUFNAME, "
            "EAL, TAKTZEICHEN) VALUES (" +
            std::to_string(990100 + i) + ", 990001, 'Abschnitt " + std::to_string(i) + "', " +
            std::to_string(parent) + ", 'Kanal " + std::to_string(i) + "', 'Florian " + std::to_string(i) +
            "', 'Leiter " + std::to_string(i) +
            "', '<stelledach iconbig=\"stelledach_oben\" text_person=\"EAL\"/>');");
    }
    for (int u = 0; u < 200; ++u)
        test::ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER, ABSCHNITT, TYP) VALUES ('BM " +
                         std::to_string(u) + "', 990001, '" + std::to_string(990100 + u % 40) + "', '" +
                         (u % 3 ? "LF" : "RTW") + "');");
    TKommPlanAuftrag order;
    order.Connection = conn.get();
    order.Einsatz = std::to_string(e);
    order.Format = TKommPlanFormat::kpfA3;
    for (auto _ : state) {
        std::string pdf, message;
        if (ErzeugeKommPlanV2PDF(order, pdf, message) != 0) state.SkipWithError(message.c_str());
        benchmark::DoNotOptimize(pdf);
    }
}

} // namespace

BENCHMARK(BM_Report2Seiten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report600Zeilen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chromium2Seiten)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Chromium600Zeilen)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KommPlanV2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
