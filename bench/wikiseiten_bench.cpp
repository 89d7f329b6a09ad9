// The wiki route: /wiki/show of a 20 KB page with 5 master-data embeds (contacts twice, objects, units
// and equipment, 10 rows each) and 100 page links over keep-alive, logged in, against the private
// database; and the same page with the links as plain text.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/passwordhash.h"
#include "module/wikimarkup.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
struct TBench {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base, Cookie;
    size_t PageBytes = 0;
    std::string Pages[2]; // without and with the page links
};

bool gStarted = false;

TBench& Bench() {
    static TBench b;
    if (gStarted) return b;
    gStarted = true;
    b.Server = std::make_unique<test::TTestServer>();
    b.Base = test::StartWithPages(*b.Server);
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "wiki_eintraege", "kontakte", "objekte",
                          "einsatzmittel", "ausruestung"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Stab', '" +
        HashPassword("Stab", "geheim") +
        "', 1, 5, 0);\n"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);\n"
        "INSERT INTO kontakte (NAME, FUNKTION, ADRESSE, TELEFON_1, EMAIL, BEMERKUNG) SELECT CONCAT('Kontakt "
        "', "
        "seq), IF(seq <= 10, 'Leitstelle', 'Bauhof'), 'Hauptstraße 1', '0123 456', 'lst@example.org', "
        "'rund um die Uhr' FROM seq_1_to_20;\n"
        "INSERT INTO objekte (OBJEKT, OBJEKTTYP, ORT, STRASSE, HAUSNUMMER, HINWEIS) SELECT CONCAT('Schule ', "
        "seq), 'Schule', 'Beispielstadt', 'Schulweg', seq, 'Zufahrt über Hof' FROM seq_1_to_10;\n"
        "INSERT INTO einsatzmittel (RUFNAME, TYP, STANDORT, WACHE, ZUSATZ) SELECT CONCAT('Florian 1/', seq), "
        "'LF', 'Wache 1', 'Wache 1', 'Atemschutz' FROM seq_1_to_10;\n"
        "INSERT INTO ausruestung (BEZEICHNUNG, KATEGORIE, ANZAHL, EINHEIT, STANDORT, BEMERKUNGEN) SELECT "
        "CONCAT('Tauchpumpe ', seq), 'Pumpen', 2, 'Stück', 'Lager', 'geprüft' FROM seq_1_to_10");
    // the page with 100 page links (one lookup each) and the same page with plain text in their place
    for (bool links : {true, false}) {
        std::string page = "=====Einsatzplan=====\r\n";
        const char* embeds[] = {"{kontakte}leitstelle{/kontakte}", "{kontakt}kontakt 1%{/kontakt}",
                                "{objekte}schule{/objekte}", "{einsatzmittel}lf{/einsatzmittel}",
                                "{ausruestung}pumpen{/ausruestung}"};
        for (const char* embed : embeds) {
            page += "====Liste====\r\n---\r\n" + std::string(embed) + "\r\n---\r\n";
            for (int i = 0; i < 20; ++i)
                page += std::string("Zeile mit **fett** und __unterstrichen__ und ") +
                        (links ? "[[einsatz:seite|Verweis]]" : "einem Verweis als Text") +
                        ", Lagemeldung an die Einsatzleitung\\\\\r\n";
        }
        while (page.size() < 20000) page += "  * Punkt der Checkliste mit //kursiv// markiertem Text\r\n";
        if (links) b.PageBytes = page.size();
        b.Pages[links ? 1 : 0] = page;
        auto conn = test::TestConnection();
        TQuery q(*conn, "INSERT INTO wiki_eintraege (KATEGORIE, BEZEICHNUNG, WIKI) VALUES ('bench', :b, :w)");
        q.ParamByName("b").SetString(links ? "seite" : "ohneverweise");
        q.ParamByName("w").SetString(page);
        q.ExecSQL();
    }
    b.Cookie = test::Login(b.Base, "Stab", "ELW");
    if (b.Cookie.empty()) throw std::runtime_error("Anmeldung fehlgeschlagen");
    return b;
}

void BM_WikiShow20KB5Embeds(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    const std::string path = state.range(0) ? "/wiki/show/bench:seite" : "/wiki/show/bench:ohneverweise";
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = http.Get(path, {"Cookie: vyxweb-Session=" + b.Cookie});
        if (r.Status != 200 || r.Body.find("Tauchpumpe 10") == std::string::npos)
            state.SkipWithError("Antwort nicht 200 oder ohne Einbettung");
        bytes = r.Body.size();
        benchmark::DoNotOptimize(r.Body);
    }
    state.counters["Seite_Bytes"] = double(b.PageBytes);
    state.counters["Antwort_Bytes"] = double(bytes);
}
// The markup alone (includes and rules) of the same pages, for the share of the route.
void BM_WikiMarkup20KB5Embeds(benchmark::State& state) {
    auto& b = Bench();
    const std::string& page = b.Pages[state.range(0) ? 1 : 0];
    for (auto _ : state) benchmark::DoNotOptimize(FormatWikiPage(ExpandWikiIncludes(page), "bench:seite"));
}
BENCHMARK(BM_WikiMarkup20KB5Embeds)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Argument: 1 with the 100 page links, 0 without them.
BENCHMARK(BM_WikiShow20KB5Embeds)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
} // namespace

// The server stops before the program's static objects go away.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (gStarted) Bench().Server.reset();
    benchmark::Shutdown();
    return 0;
}
