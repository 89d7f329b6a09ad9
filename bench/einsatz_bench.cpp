// Saving patients with five custom fields through /action/einsatz/savepatient over keep-alive, as the
// mass-casualty capture writes them: the latency of one request at a time, and a paced load of
// 500 requests per second over four connections with its percentiles.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/db.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pacedload.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
struct TBenchServer {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base;
    std::string Cookie;
};

TBenchServer& Bench() {
    static TBenchServer b;
    if (b.Server) return b;
    b.Server = std::make_unique<test::TTestServer>();
    b.Server->Folder().Write("CustomFields.ini",
                             "[action/einsatz/savepatient]\nLAND=land\nALLERGIEN=allergien\n"
                             "TAGS=tags\nKRANKENKASSE=kasse\nMASSNAHMEN=massnahmen\n");
    b.Base = test::StartWithPages(*b.Server);
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "einsaetze", "patienten"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Erfasser', '" +
        HashPassword("Erfasser", "geheim") +
        "', 1, 0, 0);\n"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', 'default', "
        "NULL, 1);\n"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert');\n"
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG) VALUES (101, 5, 'Patientenablage')");
    test::THttpClient http(b.Base);
    auto r = http.Post("/action/anmelden", "benutzer=Erfasser&passwort=geheim&funktion=ELW",
                       "application/x-www-form-urlencoded");
    b.Cookie = test::SessionCookie(r);
    if (b.Cookie.empty()) throw std::runtime_error("Anmeldung fehlgeschlagen: " + r.Body);
    return b;
}

std::string PatientBody(int n) {
    return "einsatznummer=5&ABSCHNITT_ID=101&NAME=Patient+" + std::to_string(n) +
           "&VORNAME=Erika&GESCHLECHT=w&PAT_ALTER=45&SICHTUNGSKATEGORIE=SK2&PATNUMMER=P" + std::to_string(n) +
           "&VERLETZUNG=Fraktur+Unterarm+links&land=Deutschland&allergien=Penicillin&tags=manv%2Cliegend"
           "&kasse=AOK&massnahmen=Schiene%2C+Zugang";
}

bool Save(test::THttpClient& http, const std::string& cookie, int n) {
    auto r = http.Post("/action/einsatz/savepatient", PatientBody(n), "application/x-www-form-urlencoded",
                       {"Cookie: vyxweb-Session=" + cookie});
    return r.Status == 200;
}

// Statements the database server ran so far (all connections).
double Anweisungen() {
    auto conn = test::TestConnection();
    TQuery q(*conn,
             "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'QUESTIONS'");
    q.Open();
    return q.Field(0).AsFloat();
}

// One request after the other on one keep-alive connection.
void BM_SavePatient(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    int n = 0, fehler = 0;
    double vorher = Anweisungen();
    for (auto _ : state)
        if (!Save(http, b.Cookie, ++n)) ++fehler;
    state.SetItemsProcessed(state.iterations());
    state.counters["Fehler"] = fehler;
    state.counters["SQL_je_Aufruf"] = (Anweisungen() - vorher - 1) / double(state.iterations());
}
BENCHMARK(BM_SavePatient)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The floor of the HTTP path: a small public file on the same kind of connection.
void BM_PublicFile(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    for (auto _ : state) benchmark::DoNotOptimize(http.Get("/public/js/global/vyx.js").Status);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicFile)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// A cheap action: the session, the rights check, the incident check and one UPDATE.
void BM_SetAbschnittPos(benchmark::State& state) {
    auto& b = Bench();
    test::THttpClient http(b.Base);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            http.Post("/action/einsatz/setabschnittpos", "einsatznummer=5&id=101&koordx=7.5&koordy=50.1",
                      "application/x-www-form-urlencoded", {"Cookie: vyxweb-Session=" + b.Cookie})
                .Status);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetAbschnittPos)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// 500 requests per second for `state.range(0)` seconds over `state.range(1)` connections; each latency is
// taken from the request's planned start, so a server that falls behind shows in the percentiles.
void BM_SavePatientPaced(benchmark::State& state) {
    auto& b = Bench();
    for (auto _ : state) {
        test::TPacedResult r =
            test::RunPaced({500, double(state.range(0)), int(state.range(1))}, [&](int t, int perThread) {
                auto http = std::make_shared<test::THttpClient>(b.Base);
                Save(*http, b.Cookie, -t); // opens the connection
                return std::function<bool(int)>(
                    [&b, http, t, perThread](int i) { return Save(*http, b.Cookie, t * perThread + i); });
            });
        state.counters["p50_ms"] = test::Percentile(r.LatenzMs, 0.50);
        state.counters["p90_ms"] = test::Percentile(r.LatenzMs, 0.90);
        state.counters["p99_ms"] = test::Percentile(r.LatenzMs, 0.99);
        state.counters["max_ms"] = test::Percentile(r.LatenzMs, 1.0);
        state.counters["pro_s"] = double(r.LatenzMs.size()) / r.Dauer;
        state.counters["Fehler"] = r.Fehler;
    }
}
BENCHMARK(BM_SavePatientPaced)
    ->Args({10, 4})
    ->Args({10, 16})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server stops before the process's static objects go.
    Bench().Server.reset();
    return 0;
}
