// The operational modules: a dashboard of 12 cards with one SQL tag each (through /dashboard over
// keep-alive, and the fragment alone on one connection), and the request check of a sector login
// against a tree of 2,000 entries.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "auth/rechte.h"
#include "common/passwordhash.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "einsatz/dashboard.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
// Times the rendering of a dashboard, once as a full HTTP request and once as a direct call, and
// the access check of a login bound to one sector. All three benchmarks get their data from
// Bench(), which on first use starts the server, fills the tables and logs in, and afterwards
// hands out the same object. The HTTP run needs the address and the cookie kept here, while the
// other two only need the seeded database. main resets the server once the runs are over.
struct TBench {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base, Cookie;
};

// A set Server marks the work as done, so later calls return at once. Once main has reset it,
// another call would build everything again.
TBench& Bench() {
    static TBench b;
    if (b.Server) return b;
    b.Server = std::make_unique<test::TTestServer>();
    b.Base = test::StartWithPages(*b.Server);
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "einsaetze", "abschnittsverwaltung",
                          "vyxweb_dashboards", "vyxweb_dashboard_elements", "vyxweb_dashboard_templates"});
    // The seq_1_to_N tables come from MariaDB's sequence engine and yield the numbers 1 to N. Each
    // card's query names its own number beside the requested incident, so for incident 5 card 5
    // finds one row and the other eleven find two.
    std::string sql =
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Stab', '" +
        HashPassword("Stab", "geheim") +
        "', 1, 5, 0);\n"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);\n"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, STICHWORT) SELECT seq, 'Alarmiert', "
        "CONCAT('B ', seq MOD 5) FROM seq_1_to_500;\n"
        "INSERT INTO vyxweb_dashboards (ID, BEZEICHNUNG, PROTECTED) VALUES (1, 'Lage', 0);\n"
        "INSERT INTO vyxweb_dashboard_templates (ID, TITLE, HEIGHT, WIDTH, EINSATZBEZUG, SHOWINFO, HTML) "
        "SELECT seq, CONCAT('Card ', seq), 1, 1, 1, 1, CONCAT('<ul><SQL query=\"SELECT EINSATZNUMMER, "
        "STICHWORT FROM einsaetze WHERE EINSATZNUMMER = :einsatznummer OR EINSATZNUMMER = ', seq, "
        "'\"><li>%EINSATZNUMMER% %STICHWORT%</li></SQL></ul>') FROM seq_1_to_12;\n"
        "INSERT INTO vyxweb_dashboard_elements (DASHBOARD_ID, TEMPLATE_ID, POS) SELECT 1, seq, seq FROM "
        "seq_1_to_12;\n"
        // 20 sectors of 4 sub-sectors with 20 incidents each: 1,700 rows, and 300 closed entries.
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT, VYXWEB_FUNKTION) SELECT seq, "
        "'EA', CONCAT('EA ', seq), -1, CONCAT('Abschnitt ', seq) FROM seq_1_to_20;\n"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT) SELECT 100 + seq, 'UA', "
        "CONCAT('UA ', seq), 1 + (seq - 1) DIV 4 FROM seq_1_to_80;\n"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT) SELECT 1000 + seq, 'Einsatz', "
        "seq, 101 + (seq - 1) DIV 20 FROM seq_1_to_1600;\n"
        "INSERT INTO abschnittsverwaltung (ID, TYP, BEZEICHNUNG, PARENT, CLOSE_TIME) SELECT 5000 + seq, "
        "'Einsatz', seq, 101, NOW() FROM seq_1_to_300";
    test::ExecScript(sql);
    // The login needs the user and function rows just inserted; an empty cookie means that it
    // failed, and the run stops there.
    b.Cookie = test::Login(b.Base, "Stab", "ELW");
    if (b.Cookie.empty()) throw std::runtime_error("Anmeldung fehlgeschlagen");
    return b;
}

// Each sample covers the whole request, with the session cookie sent along. The client is made
// before the loop so that its connection can be kept.
void BM_Dashboard12CardsHttp(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    for (auto _ : state) {
        auto r = http.Get("/dashboard?id=1&einsatznummer=5", {"Cookie: vyxweb-Session=" + b.Cookie});
        if (r.Status != 200) state.SkipWithError("Antwort nicht 200");
        benchmark::DoNotOptimize(r.Body);
    }
}
BENCHMARK(BM_Dashboard12CardsHttp)->Unit(benchmark::kMillisecond);

// Renders the same dashboard 1 for the same incident 5 as the HTTP benchmark, so the gap between
// the two figures is what the request around it costs. Bench() is called only for its data.
void BM_Dashboard12CardsFragment(benchmark::State& state) {
    Bench();
    auto conn = GetDBConnection();
    for (auto _ : state) benchmark::DoNotOptimize(DashboardFragment(*conn, 1, "5", true));
}
BENCHMARK(BM_Dashboard12CardsFragment)->Unit(benchmark::kMillisecond);

// The sector check of one request: an incident two levels below the login's node, and one it may not see.
void BM_AbschnittLoginCheck(benchmark::State& state) {
    Bench();
    TSession session("bench", "127.0.0.1");
    // The session is built directly, without a login. Its function is the text stored as
    // VYXWEB_FUNKTION of sector 10, which places it at that node of the tree.
    session.SetValue("userlevel", "abschnitt");
    session.SetValue("funktion", "Abschnitt 10");
    session.SetValue("benutzer", "Nord");
    // Incident 750 hangs under 101 + 749 DIV 20 = 138, which is sub-sector 38 and has the parent 1
    // + 37 DIV 4 = 10, the login's own sector. Incident 5 hangs under 101, whose parent is sector
    // 1.
    const std::string erlaubt = "750", verboten = "5";
    for (auto _ : state) {
        CheckAbschnittEinsatz(&session, erlaubt);
        // A refusal arrives as an exception, so the cost of throwing and catching it is part of
        // the figure. A normal return means that the check let the incident through, and the
        // benchmark reports an error.
        try {
            CheckAbschnittEinsatz(&session, verboten);
            state.SkipWithError("Einsatz 5 hätte verweigert werden müssen");
        } catch (const std::exception&) {
        }
    }
    // Each iteration makes two checks, one granted and one refused.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AbschnittLoginCheck)->Unit(benchmark::kMicrosecond);
} // namespace

// An unknown argument ends the program before Bench() has started a server or touched a table.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server stops before the process's static objects go.
    Bench().Server.reset();
    return 0;
}
