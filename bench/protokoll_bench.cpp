// The text-template protocol engine: GenerateProtokoll for an incident with 500 journal rows (measures),
// the incident's own row and a count, as the standard tasks of kind -13 make it.
#include <benchmark/benchmark.h>

#include <string>

#include "dokumente/protokoll.h"
#include "support/testdb.h"

using namespace vyx;

namespace {
// Times how the report engine fills a text template from the database. Vorbereiten seeds one
// incident, its journal rows, the template and the definitions of its tags, and must run before
// the engine is asked for the report. The benchmark then generates the same report again and again
// over one connection and gives its size as a counter.
constexpr int kZeilen = 500;

// The flag keeps repeated calls of the benchmark function from truncating and filling the tables
// again.
void Vorbereiten() {
    static bool done = false;
    if (done) return;
    done = true;
    test::TruncateTables({"einsaetze", "massnahmen", "protokolle", "protokoll_tags"});
    // The template names three tags, and each has a row in protokoll_tags with its source and the
    // format of its fields. A tag renamed in one place must be renamed in the other.
    std::string sql =
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT, MELDUNG) VALUES (5, "
        "'Alarmiert', 'B3', 'Brand Lagerhalle');\n"
        "INSERT INTO protokolle (NAME, PROTOKOLL) VALUES ('Einsatzbericht', 'Einsatz "
        "<%EINSATZNUMMER%>\r\n<%KOPF%>\r\nMaßnahmen (<%ANZAHL%>):\r\n<%MASSNAHMEN%>');\n"
        "INSERT INTO protokoll_tags (TAG, `TABLE`, FELDER) VALUES "
        "('<%KOPF%>', 'EINSATZ', '<%STICHWORT|LENGTH=10%> <%MELDUNG|-%> <%STATUS%>'), "
        "('<%ANZAHL%>', 'SELECT COUNT(*) AS N FROM massnahmen WHERE EINSATZNUMMER = "
        "<%EINSATZNUMMER%>', '<%N%>'), "
        "('<%MASSNAHMEN%>', 'SELECT ID, ADD_TIME, ADD_USER, EINTRAG, INTERN FROM massnahmen WHERE "
        "EINSATZNUMMER = <%EINSATZNUMMER%> ORDER BY ID', "
        "'<%ID|FORMAT=0000%> <%ADD_TIME|FORMATDATE=dd.mm.yyyy hh:nn%> <%ADD_USER|LENGTH=20%> "
        "<%EINTRAG%> <%INTERN|intern|%>')";
    // The text so far has no closing semicolon, so this one starts with it.
    sql += ";\nINSERT INTO massnahmen (EINSATZNUMMER, ADD_USER, EINTRAG) VALUES ";
    for (int i = 0; i < kZeilen; ++i) {
        if (i) sql += ", ";
        sql += "(5, 'Disponent', 'Maßnahme Nummer " + std::to_string(i) + ": Wasserversorgung aufgebaut')";
    }
    test::ExecScript(sql);
}

void BM_GenerateProtokoll(benchmark::State& state) {
    Vorbereiten();
    auto conn = test::TestConnection();
    // Built from the connection, which is declared first and so outlives it; neither is part of
    // the measured time.
    TVYXReportEngineSimple engine(*conn);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = engine.GenerateProtokoll("Einsatzbericht", 5);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // The size of the last text, which shows whether two runs produced the same amount of output.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateProtokoll)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
