// Unit status changes through /action/einsatzmittel/setstatus over keep-alive: one request at a time, and
// a paced load of 1,000 changes per second over several connections with its percentiles, beside its
// peer: the bare statements of a status change through the pool, paced alike (three interleaved rounds).
// Each unit walks 3, 4, 7, 8 on a deployed assignment; the database round trips per change are counted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/dbrundgaenge.h"
#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "peer.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pacedload.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
constexpr int kEinheiten = 64;

struct TBenchServer {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base;
    std::string Cookie;
};

TBenchServer& Bench() {
    static TBenchServer b;
    if (b.Server) return b;
    b.Server = std::make_unique<test::TTestServer>();
    b.Base = test::StartWithPages(*b.Server);
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "einsaetze", "einsatzmittel",
                          "em_einsaetze", "history"});
    std::string sql = "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
                      "('Disponent', '" +
                      HashPassword("Disponent", "geheim") +
                      "', 1, 0, 0);\n"
                      "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES ('ELW', "
                      "'default', NULL, 1);\n"
                      "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (5, 'Alarmiert');\n";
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
    const uint64_t vorher = DBRoundTrips();
    for (auto _ : state)
        if (!SetStatus(http, b.Cookie, n++)) ++fehler;
    state.SetItemsProcessed(state.iterations());
    state.counters["Fehler"] = fehler;
    state.counters["rundgaenge"] = double(DBRoundTrips() - vorher) / double(state.iterations());
}
BENCHMARK(BM_SetStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The statements a status change of the walk makes (the unit with its options, incident and
// assignments; history; stamp and unit), on a pooled connection without HTTP, session or telegrams.
bool SetStatusBare(int n) {
    static const char kStatus[] = {'3', '4', '7', '8'};
    const std::string rufname = "EM " + std::to_string((n / 4) % kEinheiten);
    const std::string d(1, kStatus[n % 4]);
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "SELECT em.*, e.STATUS AS VYX_EINSATZSTATUS, (SELECT GROUP_CONCAT(CONCAT(IFNULL(z.EINSATZNUMMER, "
        "''), ':', z.STATUS1 IS NULL, z.STATUS2 IS NULL, z.STATUS3 IS NULL, z.STATUS4 IS NULL, z.STATUS5 IS "
        "NULL, z.STATUS6 IS NULL) ORDER BY z.ID DESC SEPARATOR ';') FROM EM_EINSAETZE z WHERE z.RUFNAME = "
        ":Rufname AND z.AKTIV = 1) AS VYX_ZUORDNUNGEN, (SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) "
        "FROM Optionen WHERE Name = :o0) AS O0, (SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) FROM "
        "Optionen WHERE Name = :o1) AS O1, (SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) FROM "
        "Optionen WHERE Name = :o2) AS O2, (SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) FROM "
        "Optionen WHERE Name = :o3) AS O3, (SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) FROM "
        "Optionen WHERE Name = :o4) AS O4, (SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) FROM "
        "Optionen WHERE Name = :o5) AS O5 FROM Einsatzmittel em LEFT JOIN EINSAETZE e ON e.EINSATZNUMMER = "
        "em.EINSATZNUMMER WHERE em.Rufname = :Rufname");
    q.ParamByName("Rufname").SetString(rufname);
    const char* optionen[] = {"UNTERDRSTATUS",      "STATUSREIHENFOLGE", "KLARTEXT",
                              "DARGESTELLTESTATUS", "DELETE_BESATZUNG",  "EINSATZENDESTAT1"};
    for (int i = 0; i < 6; ++i) q.ParamByName("o" + std::to_string(i)).SetString(optionen[i]);
    q.Open();
    if (q.Eof()) return false;
    TQuery h(*conn, "INSERT INTO History (Rufname, Meldung, Meldung_Kurz, Kanal) VALUES (:Rufname, :Meldung, "
                    ":Meldung_Kurz, :Kanal)");
    h.ParamByName("Rufname").SetString(rufname);
    h.ParamByName("Meldung").SetString(d + " - Status " + d);
    h.ParamByName("Meldung_Kurz").SetString(d);
    h.ParamByName("Kanal").SetString("man.");
    h.ExecSQL();
    const std::string col = "a.STATUS" + std::to_string(n % 4 + 1);
    TQuery u(*conn,
             "UPDATE Einsatzmittel em LEFT JOIN EM_EINSAETZE a ON a.RUFNAME = :Rufname AND a.AKTIV = 1 AND " +
                 col + " IS NULL SET " + col + " = CURRENT_TIMESTAMP, " + col +
                 "_MANUELL = :Manuell, a.AKTIV = :Aktiv, " + col +
                 "_CHECKSUM = SHA2(CONCAT(CURRENT_TIMESTAMP, :Digit, :Mark), 256), em.Status = :Status, "
                 "em.Zeitstempel = CURRENT_TIMESTAMP WHERE em.Rufname = :Rufname");
    u.ParamByName("Manuell").SetInteger(1);
    u.ParamByName("Aktiv").SetInteger(1);
    u.ParamByName("Digit").SetString(d);
    u.ParamByName("Mark").SetString("S");
    u.ParamByName("Status").SetInteger(d[0] - '0');
    u.ParamByName("Rufname").SetString(rufname);
    u.ExecSQL();
    return true;
}

// 1,000 changes per second for `state.range(0)` seconds over `state.range(1)` connections, latencies from
// the planned start of each request; three rounds of the server and its peer one after the other.
void BM_SetStatusPaced(benchmark::State& state) {
    auto& b = Bench();
    const test::TPacedLoad last{1000, double(state.range(0)), int(state.range(1))};
    auto index = [](int t, int perThread, int i) {
        return (t * perThread + i) * 4 % (kEinheiten * 4) + i % 4;
    };
    std::vector<double> p50, p99, peer50, peer99, ratio, proS, rundgaenge;
    int fehler = 0;
    for (auto _ : state) {
        for (int runde = 0; runde < 3; ++runde) {
            const uint64_t vorher = DBRoundTrips();
            test::TPacedResult r = test::RunPaced(last, [&](int t, int perThread) {
                auto http = std::make_shared<test::THttpClient>(b.Base);
                return std::function<bool(int)>([&b, http, t, perThread, index](int i) {
                    return SetStatus(*http, b.Cookie, index(t, perThread, i));
                });
            });
            rundgaenge.push_back(double(DBRoundTrips() - vorher) / double(r.LatenzMs.size()));
            test::TPacedResult peer = test::RunPaced(last, [&](int t, int perThread) {
                return std::function<bool(int)>(
                    [t, perThread, index](int i) { return SetStatusBare(index(t, perThread, i)); });
            });
            p50.push_back(test::Percentile(r.LatenzMs, 0.50));
            p99.push_back(test::Percentile(r.LatenzMs, 0.99));
            peer50.push_back(test::Percentile(peer.LatenzMs, 0.50));
            peer99.push_back(test::Percentile(peer.LatenzMs, 0.99));
            ratio.push_back(peer99.back() > 0 ? p99.back() / peer99.back() : 0);
            proS.push_back(double(r.LatenzMs.size()) / r.Dauer);
            fehler += r.Fehler + peer.Fehler;
        }
    }
    state.counters["p50_ms"] = bench::Median(p50);
    state.counters["p99_ms"] = bench::Median(p99);
    state.counters["peer_p50_ms"] = bench::Median(peer50);
    state.counters["peer_p99_ms"] = bench::Median(peer99);
    state.counters["ratio_p99"] = bench::Median(ratio);
    state.counters["pro_s"] = bench::Median(proS);
    state.counters["rundgaenge"] = bench::Median(rundgaenge);
    state.counters["Fehler"] = fehler;
    state.counters["load1"] = bench::LoadAverage1();
}
BENCHMARK(BM_SetStatusPaced)->Args({5, 8})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench().Server.reset();
    return 0;
}
