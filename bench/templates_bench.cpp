// Preprocessing a tree of a few hundred templates, and rendering one page per request.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/fileutil.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/pages/pageproducer.h"
#include "core/pages/pagerender.h"
#include "core/pages/templatetags.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
// Builds a template tree and measures two stages on it: preprocessing the whole tree into the html
// folder, and rendering a single page with and without SQL tags. Folder creates the tree once, and
// the later steps work inside it. The render benchmarks take their file paths from two globals
// that main fills after setting up the database. Three more benchmarks feed large generated texts
// straight to the tag and placeholder passes, without folder or database.
constexpr int kLevels = 10;
constexpr int kPagesPerLevel = 30;

// Returns n table rows, each with one session placeholder, so the size of a page and its number of
// replacements grow together.
std::string Filler(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<tr><td class=\"c\">Zeile " + std::to_string(i) +
             "</td><td>Einsatzabschnitt Nord</td><td>{#funktion}</td></tr>\n";
    return s;
}

// A program folder with 10 levels of 30 pages each, a layout, includes and a copy list.
test::TTestProgramFolder& Folder() {
    // Built on the first call and kept until the process ends; later calls return the same folder,
    // so pages can be added to it.
    static std::unique_ptr<test::TTestProgramFolder> home;
    if (home) return *home;
    home = std::make_unique<test::TTestProgramFolder>();
    home->Write(
        "templates/_layout/seite.html",
        "<!DOCTYPE html><html><head><title>{TITEL}</title><link rel=\"stylesheet\" "
        "href=\"/public/css/global/vyx.css?v={VERSION}\">{KOPF}</head><body>\n<header>{KOPFLEISTE}</header>\n"
        "<main>{CONTENT}</main>\n<footer>{PRODUKTVERSION} {APPVERSION}</footer>{SKRIPTE}</body></html>\n");
    home->Write("templates/_teile/navigation.html",
                "<nav>{ACTION}navigation/oeffnen{/ACTION}<a href=\"/html/start\">Start</a> " + Filler(10) +
                    "</nav>\n");
    home->Write("templates/_teile/tabelle.html", "<table>" + Filler(40) + "</table>\n");
    for (int l = 0; l < kLevels; ++l) {
        std::string level = "rolle" + std::to_string(l);
        for (int p = 0; p < kPagesPerLevel; ++p) {
            // Each page names a layout, fills its blocks (title, header, scripts), declares one
            // allowed and one denied action and includes both shared parts, so a single page
            // passes through many of the preprocessor's tags.
            std::string page =
                "{TEMPLATE}templates/_layout/seite.html{/TEMPLATE}"
                "{ACTION}seite" +
                std::to_string(p) + "/speichern{/ACTION}{NOACTION}seite" + std::to_string(p) +
                "/loeschen{/NOACTION}\n{TITEL}Seite " + std::to_string(p) +
                " {ROLLE}{/TITEL}\n{KOPFLEISTE}{INC}templates/_teile/navigation.html{/INC}{/KOPFLEISTE}\n"
                "<h1>Seite {ROLLE}</h1>\n{INC}templates/_teile/tabelle.html{/INC}\n" +
                Filler(30) + "{SKRIPTE}<script src=\"/public/js/x.js?v={VERSION}\"></script>{/SKRIPTE}\n";
            home->Write("templates/" + level + "/seite" + std::to_string(p) + ".html", page);
        }
        home->Write("templates/" + level + "/skript.js",
                    "var v = '{VERSION}';\n" + std::string(2000, ' ') + "\n");
        // 4096 bytes without any tag, standing for a binary file among the templates.
        home->Write("templates/" + level + "/logo.png", std::string(4096, '\x7f'));
    }
    home->Write("templates/_copy.txt", "templates\\rolle0=html\\kopie\n");
    return *home;
}

void BM_PreprocessTree(benchmark::State& state) {
    // Called for its effect alone: the relative paths below need the tree to exist.
    Folder();
    TPreprocessSettings settings{"1.0.0.0", "1.0.0.0", "0123456789abcdef", "/srv/wiki"};
    for (auto _ : state) {
        // Runs inside the timed loop, so every pass writes into an emptied folder and the time
        // includes the clearing.
        ClearFolder("html");
        // Fresh in each pass, so that the rights collected from the action tags do not pile up
        // over the iterations.
        TActionRights rights;
        TPageProducer producer(settings, rights);
        producer.ProcessCopyList();
        producer.ProcessTemplateFolder("templates", "html", false, "");
        // Folder writes nothing under "custom"; this pass has the same target as the one for
        // "templates" and comes after it.
        producer.ProcessTemplateFolder("custom", "html", false, "");
        benchmark::DoNotOptimize(rights.IniText());
    }
    // 300 pages, 20 scripts and images, and 32 for the copy of rolle0 (30 pages and two other
    // files) make 352. The item rate below counts the 300 pages only.
    state.counters["Vorlagen"] = double(kLevels * kPagesPerLevel + kLevels * 2 + kPagesPerLevel + 2);
    state.SetItemsProcessed(state.iterations() * (kLevels * kPagesPerLevel));
}
BENCHMARK(BM_PreprocessTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// IF NOT EXISTS and INSERT IGNORE let the script run again on a database that already holds the
// rows. The seq_1_to_n tables come from MariaDB's sequence engine. The 40 units share ten status
// values, four units each, and the 120 persons spread evenly, three per unit: persons 40, 80 and
// 120 belong to unit 1.
void SetupDatabase() {
    static bool done = false;
    if (done) return;
    done = true;
    RegisterConnectionDefinition(test::TestDatabase());
    test::ExecScript(
        "CREATE TABLE IF NOT EXISTS b_einheit (ID INT PRIMARY KEY, RUFNAME VARCHAR(20), STATUS INT);\n"
        "CREATE TABLE IF NOT EXISTS b_person (ID INT PRIMARY KEY, EINHEIT INT, NAME VARCHAR(40));\n"
        "INSERT IGNORE INTO b_einheit SELECT seq, CONCAT('Florian ', seq), seq MOD 10 FROM seq_1_to_40;\n"
        "INSERT IGNORE INTO b_person SELECT seq, seq MOD 40 + 1, CONCAT('Person ', seq) FROM "
        "seq_1_to_120;\n");
}

// A page as the page route renders it: placeholders, three SQL tags (one of them nested), IF tags.
std::string RenderedPageFile(bool withSql) {
    Folder();
    std::string page =
        "<!DOCTYPE html><html><body><h1>Lage {$einsatznummer} – {#benutzer}</h1>\n" + Filler(60);
    if (withSql) {
        // With status 6 from RenderLoop the outer query keeps 36 of the 40 units, and the nested
        // one depends on the ID of each row, so the number of rows drives the cost of this page.
        page +=
            "<table><SQL query=\"SELECT ID, RUFNAME, STATUS FROM b_einheit WHERE STATUS <> :s ORDER BY ID\" "
            "params=\"s={$status}\"><tr><td>%RUFNAME%</td><td>%STATUS%</td><td><innerSQL query=\"SELECT NAME "
            "FROM b_person WHERE EINHEIT = %ID% ORDER BY ID\">%NAME% </innerSQL></td>"
            "<td><innerif value1=\"%STATUS%\" value2=\"4\" operator=\"=\">vor "
            "Ort</innerif></td></tr></SQL></table>\n"
            "<select><SQL query=\"SELECT RUFNAME FROM b_einheit WHERE RUFNAME LIKE '%{$suche}%'\">"
            "<option>%RUFNAME%</option></SQL></select>\n";
    }
    // The session in RenderLoop has userlevel "default", so all 20 conditions hold and their
    // paragraphs stay in the page.
    for (int i = 0; i < 20; ++i)
        page += "<IF value1=\"{#userlevel}\" value2=\"default\" operator=\"=\"><p>Abschnitt " +
                std::to_string(i) + "</p></IF>\n";
    page += "</body></html>\n";
    std::string name = withSql ? "seiten/lage.html" : "seiten/statisch.html";
    Folder().Write(name, page);
    return Folder().File(name);
}

// main fills both before the benchmarks start; from then on the render threads only read them.
std::string gPageWithSql, gPageWithoutSql;

void RenderLoop(benchmark::State& state, bool withSql) {
    const std::string& file = withSql ? gPageWithSql : gPageWithoutSql;
    // Session and request are local, so each benchmark thread renders with its own.
    TSession session("bench", "127.0.0.1");
    session.SetValue("benutzer", "Meier");
    session.SetValue("funktion", "ELW 1");
    session.SetValue("userlevel", "default");
    TRequestInfo request;
    request.Command = "GET";
    request.Params.Add("einsatznummer", "4711");
    request.Params.Add("status", "6");
    request.Params.Add("suche", "Florian 1");
    size_t bytes = 0;
    for (auto _ : state) {
        std::string html = RenderPage(file, request, &session);
        bytes += html.size();
        benchmark::DoNotOptimize(html);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the rendered output, not the template; the library adds up the threads' values.
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_RenderPageWithSql(benchmark::State& state) {
    RenderLoop(state, true);
}
void BM_RenderPageWithoutSql(benchmark::State& state) {
    RenderLoop(state, false);
}
BENCHMARK(BM_RenderPageWithSql)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderPageWithoutSql)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Pages that made the passes quadratic: "inner" x 12000 + "if" as text, a value of "{#" x 30000, and a
// page of 40000 IF tags.
void BM_IfPassWithInnerIfText(benchmark::State& state) {
    // The 60000 characters of "inner" end in "if", so "innerif" does occur once, but as plain text
    // without an opening bracket. The condition 1 = 1 holds.
    std::string text = "<IF value1=\"1\" value2=\"1\" operator=\"=\"><p>";
    for (int i = 0; i < 12000; ++i) text += "inner";
    text += "if</p></IF>";
    for (auto _ : state) {
        // ProcessIfTags changes its argument, so each pass needs a fresh copy; the copying is part
        // of the measured time.
        std::string t = text;
        ProcessIfTags(t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_IfPassWithInnerIfText)->Unit(benchmark::kMicrosecond);

void BM_PlaceholdersInUnclosedBraces(benchmark::State& state) {
    std::string text = "<p>";
    // 30000 openings face a single closing brace, and only the placeholder at the very end is well
    // formed.
    for (int i = 0; i < 30000; ++i) text += "{#";
    text += "}</p>{#benutzer}";
    std::vector<TNameValue> values{{"benutzer", "Meier"}, {"funktion", "ELW 1"}};
    for (auto _ : state) benchmark::DoNotOptimize(ReplacePlaceholders(text, values, "#", true));
}
BENCHMARK(BM_PlaceholdersInUnclosedBraces)->Unit(benchmark::kMicrosecond);

void BM_IfPassManyTags(benchmark::State& state) {
    std::string page;
    // i % 3 equals 1 for 13333 of the 40000 rows, so the pass has to both keep and remove content.
    for (int i = 0; i < 40000; ++i)
        page += "<tr><td>" + std::to_string(i) + "</td><IF value1=\"" + std::to_string(i % 3) +
                "\" value2=\"1\" operator=\"=\"><td>eins</td></IF></tr>\n";
    for (auto _ : state) {
        std::string t = page;
        ProcessIfTags(t);
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}
BENCHMARK(BM_IfPassManyTags)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The tables and both page files must be ready before the run, since the render benchmarks do
    // not create them.
    SetupDatabase();
    gPageWithSql = RenderedPageFile(true);
    gPageWithoutSql = RenderedPageFile(false);
    benchmark::RunSpecifiedBenchmarks();
    DeactivateConnectionManager();
    return 0;
}
