// The API v1 read routes over HTTP: /api/geteinsaetze of 10,000 incidents released to the caller's
// place, and /api/getfotos of 200 photos of 1 MB read by a client that keeps nothing; each with the
// growth of the process's peak memory during the request (server and client share the process).
#include <benchmark/benchmark.h>
#include <stdexcept>
#include <string>

#include "api/apiexport.h"
#include "core/sqlcore.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/procstat.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

test::TTestServer* gServer = nullptr;

void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    gServer->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
}

// An HTTP/1.0 GET whose answer is counted and dropped; the number of bytes.
size_t Drain(int port, const std::string& path, const std::string& token) {
    test::TRawConnection c(port);
    if (!c.Send("GET " + path + " HTTP/1.0\r\nJWT: " + token + "\r\n\r\n")) return 0;
    return c.Drain();
}

void BM_GetEinsaetze10000Released(benchmark::State& state) {
    StartServer();
    test::ExecScript(
        "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze;"
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, PRIORITAET, EROEFF, EINSATZART, STICHWORT, MELDUNG, "
        "ORT, "
        "STRASSE, HAUSNUMMER, KOORDX, KOORDY, LASTCHANGE) SELECT seq, 'Alarmiert', 2, NOW(), 'Brand', 'B2', "
        "CONCAT('Rauch aus Gebäude ', seq), 'Wiesbaden', 'Marktstraße', seq % 200, 8.2 + seq / 100000, "
        "50.08, NOW() "
        "FROM seq_1_to_10000;"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) SELECT seq, 'Wache Nord' FROM "
        "seq_1_to_10000;"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) SELECT seq, 'Wache Süd' FROM "
        "seq_1_to_10000");
    const std::string token = test::ApiToken("einsatz_sync", "Wache Nord", "bench");
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    size_t bytes = 0;
    long growth = 0;
    for (auto _ : state) {
        long before = test::PeakResidentKiB(true);
        auto r = http.Get("/api/geteinsaetze", {"JWT: " + token});
        growth = std::max(growth, test::PeakResidentKiB(false) - before);
        if (r.Status != 200) {
            state.SkipWithError(("Status " + std::to_string(r.Status) + ": " + r.Body).c_str());
            break;
        }
        bytes = r.Body.size();
    }
    state.counters["bytes"] = double(bytes);
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
}
BENCHMARK(BM_GetEinsaetze10000Released)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_GetFotos200Of1MB(benchmark::State& state) {
    StartServer();
    test::ExecScript("DELETE FROM einsatz_fotos; DELETE FROM einsatz_freigabe WHERE EINSATZNUMMER = 1;"
                     "INSERT IGNORE INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (1, 'Alarmiert');"
                     "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (1, 'Wache Nord');"
                     "INSERT INTO einsatz_fotos (EINSATZNUMMER, FILENAME, JPG, ADD_TIMESTAMP) SELECT 1, "
                     "CONCAT('foto', seq, '.jpg'), REPEAT(UNHEX(MD5(seq)), 65536), NOW() FROM seq_1_to_200");
    const std::string token = test::ApiToken("einsatz_sync", "Wache Nord", "bench");
    size_t bytes = 0;
    long growth = 0;
    for (auto _ : state) {
        long before = test::PeakResidentKiB(true);
        bytes = Drain(gServer->Port(), "/api/getfotos", token);
        growth = std::max(growth, test::PeakResidentKiB(false) - before);
    }
    state.counters["bytes"] = double(bytes);
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
}
BENCHMARK(BM_GetFotos200Of1MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same photos without HTTP: the statement and the JSON alone, read in pieces and dropped.
void BM_ExportFotosWithoutHttp(benchmark::State& state) {
    StartServer();
    auto conn = GetDBConnection();
    TExportFilter f;
    f.Ort = "Wache Nord";
    std::vector<char> buf(65536);
    size_t bytes = 0;
    for (auto _ : state) {
        TJSONArrayStream stream(*conn, KindExportQuery(*conn, TApiKind::Fotos, f));
        bytes = 0;
        while (size_t n = stream.Read(buf.data(), buf.size())) bytes += n;
    }
    state.counters["bytes"] = double(bytes);
    test::ExecScript("DELETE FROM einsatz_fotos");
}
BENCHMARK(BM_ExportFotosWithoutHttp)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gServer;
    gServer = nullptr;
    return 0;
}
