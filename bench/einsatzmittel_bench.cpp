// Unit status changes through /action/einsatzmittel/setstatus over keep-alive: one request at a time, and
// a paced load of 1,000 changes per second over several connections with its percentiles. Each unit
// walks 3, 4, 7, 8 on a deployed assignment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/passwordhash.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pacedload.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
// Bench inserts the units "EM 0" to "EM 63", and SetStatus takes its unit number modulo this
// constant, so a request never names a unit that is not in the table.
constexpr int kEinheiten = 64;

struct TBenchServer {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base;
    std::string Cookie;
};

// The first call starts the server, fills the tables and logs in; later calls return the same
// object, so both benchmarks share one server and one session.
TBenchServer& Bench() {
    static TBenchServer b;
    if (b.Server) return b;
    b.Server = std::make_unique<test::TTestServer>();
    b.Base = test::StartWithPages(*b.Server);
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "einsaetze", "einsatzmittel",
                          "em_einsaetze", "history"});
    // The hash is made from the same name and password that the login below posts; if one side
    // changes, the other must follow or no session cookie comes back.
    std::string sql = "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
                      "('Disponent', '" +
                      HashPassword("Disponent", "geheim") +
                      "', 1, 0, 0);\n"
                      "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', "
                      "'default', NULL, 1);\n"
                      "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert');\n";
    // A unit starts in status 3 on incident 5 and has its matching row in em_einsaetze.
    for (int i = 0; i < kEinheiten; ++i) {
        std::string r = "'EM " + std::to_string(i) + "'";
        sql += "INSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZ, EINSATZNUMMER) VALUES (" + r +
               ", 3, 5, 5);\nINSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER) VALUES (" + r + ", 5);\n";
    }
    test::ExecScript(sql);
    test::THttpClient http(b.Base);
    auto r = http.Post("/action/anmelden", "benutzer=Disponent&passwort=geheim&funktion=ELW",
                       "application/x-www-form-urlencoded");
    b.Cookie = test::SessionCookie(r);
    if (b.Cookie.empty()) throw std::runtime_error("Anmeldung fehlgeschlagen: " + r.Body);
    return b;
}

// The running number n picks both unit and status: n / 4 is the unit and n % 4 the step. For n = 5
// that is EM 1 with status 4; n = 256 wraps round to EM 0 with status 3.
bool SetStatus(test::THttpClient& http, const std::string& cookie, int n) {
    static const char kStatus[] = {'3', '4', '7', '8'};
    std::string body = "rufname=EM+" + std::to_string((n / 4) % kEinheiten) + "&status=" + kStatus[n % 4];
    return http.Post("/action/einsatzmittel/setstatus", body, "application/x-www-form-urlencoded",
                     {"Cookie: vyxweb-Session=" + cookie})
               .Status == 200;
}

void BM_SetStatus(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    int n = 0, fehler = 0;
    for (auto _ : state)
        if (!SetStatus(http, b.Cookie, n++)) ++fehler;
    state.SetItemsProcessed(state.iterations());
    state.counters["Fehler"] = fehler;
}
BENCHMARK(BM_SetStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// 1,000 changes per second for `state.range(0)` seconds over `state.range(1)` connections; latencies from
// the planned start of each request.
void BM_SetStatusPaced(benchmark::State& state) {
    auto& b = Bench();
    for (auto _ : state) {
        test::TPacedResult r =
            test::RunPaced({1000, double(state.range(0)), int(state.range(1))}, [&](int t, int perThread) {
                // The returned std::function must be copyable and outlives this lambda, so it
                // shares ownership of the client and keeps its connection.
                auto http = std::make_shared<test::THttpClient>(b.Base);
                return std::function<bool(int)>([&b, http, t, perThread](int i) {
                    // The sum reduces to unit (t * perThread + i) % 64 and status step i % 4. With
                    // t = 1, perThread = 625 and i = 5: 630 * 4 % 256 = 216, plus 1 is 217, which
                    // SetStatus reads as EM 54 with status 4.
                    return SetStatus(*http, b.Cookie, (t * perThread + i) * 4 % (kEinheiten * 4) + i % 4);
                });
            });
        state.counters["p50_ms"] = test::Percentile(r.LatenzMs, 0.50);
        state.counters["p99_ms"] = test::Percentile(r.LatenzMs, 0.99);
        state.counters["pro_s"] = double(r.LatenzMs.size()) / r.Dauer;
        state.counters["Fehler"] = r.Fehler;
    }
}
// One iteration is already the whole load, 5 seconds over 8 connections or 5,000 planned requests,
// so the library must not repeat it to find a count.
BENCHMARK(BM_SetStatusPaced)->Args({5, 8})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the server while static objects still exist. Bench() must not be called after this, as
    // it would start a new server.
    Bench().Server.reset();
    return 0;
}
