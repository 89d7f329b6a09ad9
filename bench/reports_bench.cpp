// Reports to PDF: a 2-page and a 600-row report through our litehtml renderer, alone and beside headless
// Chromium printing the same HTML in the same run (three interleaved rounds), and the communication plan
// of 40 sectors with 200 units. Every report's pages are checked: the page count, "Seite i / n" on page i,
// the table head on every page, every row once and in order. VYX_BENCH_PDFS=<folder> keeps the documents.
// The plan needs the private database: bench/run.sh bench_reports.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/fileutil.h"
#include "dokumente/html2pdf.h"
#include "dokumente/kommplanv2.h"
#include "peer.h"
#include "support/pdftext.h"
#include "support/process.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

// Pages of our renderer for the two reports (Liberation fonts at 12 px, 695 x 1000 per page).
constexpr int kPages45 = 2, kPages600 = 21;

// Builds the report that both renderers print. CheckPages relies on its wording: the heads "Nr."
// and "Benutzer" and the text "Lagemeldung <number>:" in each row, so a change here has to be made
// there too. The minutes are 10 + i % 50 and so stay between 10 and 59, two digits in every row.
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

// Does nothing unless the environment variable is set. The folder is used as given, and a later
// document of the same name goes to the same path.
void Keep(const std::string& name, const std::string& pdf) {
    if (const char* dir = std::getenv("VYX_BENCH_PDFS")) WriteFileBytes(std::string(dir) + "/" + name, pdf);
}

// The report's pages as expected, or why not.
std::string CheckPages(const std::string& pdf, int rows, int expected) {
    const auto texts = test::PdfPageTexts(pdf);
    const std::string n = std::to_string(texts.size());
    if (int(texts.size()) != expected) return n + " Seiten statt " + std::to_string(expected);
    // The number of the row expected next. It carries on from page to page, so the order is
    // checked across page breaks as well.
    size_t next = 1;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        if (t.find("Seite " + std::to_string(i + 1) + " / " + n) == std::string::npos)
            return "Seite " + std::to_string(i + 1) + " ohne ihre Nummer";
        if (t.find("Nr.") == std::string::npos || t.find("Benutzer") == std::string::npos)
            return "Seite " + std::to_string(i + 1) + " ohne Tabellenkopf";
        // The step of 12 is the length of "Lagemeldung " and moves to the row's number; next goes
        // up only after a row has matched.
        for (size_t at = 0; (at = t.find("Lagemeldung ", at)) != std::string::npos; ++next) {
            at += 12;
            // The colon is compared too, so that a longer number can't pass for a shorter one:
            // when row 1 is expected, "10:" gives "10" against "1:" and fails. A missing, repeated
            // or misplaced row is reported at the first mismatch.
            if (t.compare(at, std::to_string(next).size() + 1, std::to_string(next) + ":") != 0)
                return "Zeile " + std::to_string(next) + " fehlt auf Seite " + std::to_string(i + 1);
        }
    }
    // Catches rows missing at the end, which the loop can't notice. After 45 good rows next is 46.
    if (int(next) != rows + 1) return std::to_string(next - 1) + " Zeilen statt " + std::to_string(rows);
    return "";
}

// Turns a failed rendering into an exception, so callers can use the result without checking it.
std::string Ours(const std::string& html) {
    std::string pdf;
    if (!RenderHtmlToPdf(pdf, html, false)) throw std::runtime_error("Rendern fehlgeschlagen");
    return pdf;
}

// Only rendering is timed. The check of the pages runs once, after the loop, on the last document.
void Alone(benchmark::State& state, int rows, int expected) {
    const std::string html = Table(rows);
    std::string pdf = Ours(html); // the first document of a process also loads the fonts
    for (auto _ : state) {
        pdf = Ours(html);
        benchmark::DoNotOptimize(pdf);
    }
    // Kept before the check, so a document that fails it can still be looked at.
    Keep("bericht" + std::to_string(rows) + ".pdf", pdf);
    const std::string bad = CheckPages(pdf, rows, expected);
    if (!bad.empty()) state.SkipWithError(bad.c_str());
    state.counters["Seiten"] = double(test::PdfPages(pdf).size());
}

// Prints one HTML text with the installed Chromium as a separate process. The page, the browser
// profile and the PDF all lie in the object's own temporary folder, so Print must have succeeded
// before Pages has something to count.
class TChromium {
public:
    explicit TChromium(const std::string& html) : FDir("vyxchrome") { FDir.Write("bericht.html", html); }
    // Prints the HTML to PDF; false when chromium is missing or failed.
    bool Print() const {
        // The profile is placed in the temporary folder, apart from that of the user running the
        // benchmark. The browser's own header and footer are switched off.
        auto r = test::RunProgram({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                   "--no-pdf-header-footer", "--user-data-dir=" + FDir.File("profil"),
                                   "--print-to-pdf=" + FDir.File("bericht.pdf"),
                                   "file://" + FDir.File("bericht.html")},
                                  120000);
        return r.Started && r.ExitCode == 0;
    }
    // Gives 0 when the PDF can't be read.
    int Pages() const {
        std::string pdf;
        return ReadFileBytes(FDir.File("bericht.pdf"), pdf) ? int(test::PdfPages(pdf).size()) : 0;
    }

private:
    test::TTempDir FDir;
};

// Three interleaved rounds: our renderer (median of 5) and Chromium (one print each round).
void BesideChromium(benchmark::State& state, int rows, int expected) {
    using Clock = std::chrono::steady_clock;
    const std::string html = Table(rows);
    TChromium chromium(html);
    auto ms = [](Clock::time_point since) {
        return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    std::vector<double> ours, peer, ratio, loads;
    std::string pdf;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            // Read at the start of each round, so the counter reflects the load during the
            // comparison and not only at its end.
            loads.push_back(bench::LoadAverage1());
            std::vector<double> runs;
            // Five runs a round and their median, so that a single slow run doesn't distort the
            // round's figure.
            for (int i = 0; i < 5; ++i) {
                const auto t = Clock::now();
                pdf = Ours(html);
                runs.push_back(ms(t));
            }
            ours.push_back(bench::Median(runs));
            const auto t = Clock::now();
            if (!chromium.Print()) {
                // Without Chromium there is nothing to compare, so the function ends here without
                // the page check or any counters.
                state.SkipWithError("chromium nicht verfügbar");
                return;
            }
            peer.push_back(ms(t));
            // The peer's time over ours, so a value above 1 means that our renderer is faster: 500
            // ms against 20 ms gives 25. RunBesidePeer in peer.h divides the other way round.
            ratio.push_back(peer.back() / ours.back());
        }
        // Manual time is given in seconds, hence the division. The benchmark's own time is
        // therefore our renderer's median and leaves Chromium out.
        state.SetIterationTime(bench::Median(ours) / 1000.0);
    }
    const std::string bad = CheckPages(pdf, rows, expected);
    if (!bad.empty()) state.SkipWithError(bad.c_str());
    state.counters["Seiten"] = double(test::PdfPages(pdf).size());
    state.counters["chromium_Seiten"] = chromium.Pages();
    state.counters["ours_ms"] = bench::Median(ours);
    state.counters["chromium_ms"] = bench::Median(peer);
    // The median of the three ratios, which need not equal the ratio of the two medians above.
    state.counters["x_faster"] = bench::Median(ratio);
    state.counters["load_avg"] = bench::Median(loads);
}

// 45 rows are what fills the two pages expected here; changing the number of rows means changing
// kPages45 as well.
void BM_Report2Seiten(benchmark::State& state) {
    Alone(state, 45, kPages45);
}
void BM_Report600Zeilen(benchmark::State& state) {
    Alone(state, 600, kPages600);
}
void BM_Report2SeitenBesideChromium(benchmark::State& state) {
    BesideChromium(state, 45, kPages45);
}
void BM_Report600ZeilenBesideChromium(benchmark::State& state) {
    BesideChromium(state, 600, kPages600);
}

// Seeds its incident at every call and measures only the making of the plan. Everything belongs to
// incident 990001, and its rows are deleted first, so a repeated call starts from the same data.
void BM_KommPlanV2(benchmark::State& state) {
    auto conn = test::TestConnection();
    // Must be the same number as the one written out in the SQL texts below.
    const int e = 990001;
    test::ExecScript(
        "DELETE FROM einsatzabschnitte WHERE EINSATZNUMMER = 990001;"
        "DELETE FROM einsatzmittel WHERE EINSATZNUMMER = 990001;"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, EINSATZLEITUNG, KANAL, LST_NAME) "
        "VALUES (990000, 990001, 'EL', 1, 'Kanal 1', 'ILS');");
    for (int i = 0; i < 40; ++i) {
        // Gives a tree of three levels: sectors 0 to 7 hang under the command at 990000, and the
        // other 32 under those eight, four each. Sector 8 goes to 990100 and sector 39 to 990107.
        const int parent = i < 8 ? 990000 : 990100 + i % 8;
        test::ExecScript(
            "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, PARENT, KANAL, RUFNAME, "
            "EAL, TAKTZEICHEN) VALUES (" +
            std::to_string(990100 + i) + ", 990001, 'Abschnitt " + std::to_string(i) + "', " +
            std::to_string(parent) + ", 'Kanal " + std::to_string(i) + "', 'Florian " + std::to_string(i) +
            "', 'Leiter " + std::to_string(i) +
            "', '<stelledach iconbig=\"stelledach_oben\" text_person=\"EAL\"/>');");
    }
    // u % 40 deals the units out evenly, five to a sector. Every third one, starting with the
    // first, is an RTW and the rest are LF.
    for (int u = 0; u < 200; ++u)
        test::ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZNUMMER, ABSCHNITT, TYP) VALUES ('BM " +
                         std::to_string(u) + "', 990001, '" + std::to_string(990100 + u % 40) + "', '" +
                         (u % 3 ? "LF" : "RTW") + "');");
    TKommPlanAuftrag order;
    // A plain pointer; conn keeps ownership and has to live until the last plan is made.
    order.Connection = conn.get();
    order.Einsatz = std::to_string(e);
    order.Format = TKommPlanFormat::kpfA3;
    for (auto _ : state) {
        std::string pdf, message;
        // Any result other than 0 is a failure, with the reason in message.
        if (ErzeugeKommPlanV2PDF(order, pdf, message) != 0) state.SkipWithError(message.c_str());
        benchmark::DoNotOptimize(pdf);
    }
}

} // namespace

BENCHMARK(BM_Report2Seiten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report600Zeilen)->Unit(benchmark::kMillisecond);
// One iteration is enough, as BesideChromium does its own rounds inside it. UseManualTime is what
// makes the time set there count.
BENCHMARK(BM_Report2SeitenBesideChromium)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_Report600ZeilenBesideChromium)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_KommPlanV2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
