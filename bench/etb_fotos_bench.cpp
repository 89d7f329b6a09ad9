// Incident operations: the photo pipeline on one core, and journal entries over HTTP with keep-alive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/passwordhash.h"
#include "common/textutil.h"
#include "dokumente/fotos.h"
#include "support/httpclient.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "testbilder.h"

using namespace vyx;

namespace {

// A 4000 x 3000 photo with EXIF orientation 6 and a GPS position: read, turned, scaled, encoded.
void BM_FotoPipeline(benchmark::State& state) {
    // Built once and kept, so making the large test picture does not count towards the measured
    // time.
    static const std::string photo = test::WithExif(test::MakeJpeg(4000, 3000), 6, 52.5, 'N', 13.25, 'E');
    for (auto _ : state) {
        TExifInfo info;
        std::string error;
        ReadExifInfo(photo, info, error);
        // The orientation comes from the ReadExifInfo call above, which therefore has to run
        // first.
        TJpegImage out =
            ProcessFoto(photo, false, ExifOrientationForFile("foto.jpg", info.Orientation), 2000);
        benchmark::DoNotOptimize(out.Data.data());
    }
}
BENCHMARK(BM_FotoPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

struct TServerFixture {
    std::unique_ptr<test::TTestServer> Server;
    std::string Cookie;
    int Enr = 0;
};

// Kept at namespace scope so that main can stop the server without starting one when only the
// photo benchmark ran.
TServerFixture gFixture;

// Starts the server on the first call only. The photo benchmark does not call this and so needs
// neither server nor login.
TServerFixture& Running() {
    TServerFixture& f = gFixture;
    if (f.Server) return f;
    f.Server = std::make_unique<test::TTestServer>();
    test::CopyPages(f.Server->Folder());
    if (!f.Server->Start()) throw std::runtime_error(f.Server->LogText());
    test::TruncateTables({"benutzer", "lf_funktionen", "einsatzverlauf"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Bank', '" +
        HashPassword("Bank", "geheim") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);"
        "INSERT INTO einsaetze (STATUS) VALUES ('Erfasst')");
    // The table einsaetze is not emptied here and the insert names no number, so the database
    // assigns one; the highest is the row just added.
    f.Enr = test::CountRows("SELECT MAX(EINSATZNUMMER) AS N FROM einsaetze");
    test::THttpClient http("http://127.0.0.1:" + std::to_string(f.Server->Port()));
    auto r = http.Post("/action/anmelden", "benutzer=Bank&passwort=geheim&funktion=ELW",
                       "application/x-www-form-urlencoded");
    // A response can carry several Set-Cookie headers, so all of them are searched for the
    // session.
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            f.Cookie = it->second.substr(15, it->second.find(';') - 15);
    return f;
}

// Journal entries from 8 clients on kept-alive connections; p99 of the request times in ms.
void BM_SaveEtbEintragHttp(benchmark::State& state) {
    TServerFixture& f = Running();
    // 8 clients with 500 requests make 4,000 entries per iteration, 12,000 over the three
    // iterations registered below.
    const int clients = 8, perClient = 500;
    const std::string base = "http://127.0.0.1:" + std::to_string(f.Server->Port());
    const std::string body =
        "einsatznummer=" + std::to_string(f.Enr) + "&typ=Lage&eintrag=Lage+unver%C3%A4ndert";
    std::vector<double> all;
    double seconds = 0;
    size_t failed = 0;
    for (auto _ : state) {
        // Sized before the threads start and not resized while they run. A thread appends only to
        // its own times[c], so no lock is needed.
        std::vector<std::vector<double>> times(clients);
        std::atomic<size_t> errors{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                test::THttpClient http(base);
                for (int i = 0; i < perClient; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    auto r =
                        http.Post("/action/einsatz/saveetbeintrag", body, "application/x-www-form-urlencoded",
                                  {"Cookie: vyxweb-Session=" + f.Cookie});
                    // A failed request is counted, but its time still goes into the percentiles.
                    if (r.Status != 200) ++errors;
                    times[c].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                            .count());
                }
            });
        // The times and the error count are complete only after every thread has been joined.
        for (auto& t : threads) t.join();
        // Wall time of the whole round, including the start and the end of the threads; the
        // request rate is computed from this and not from the sum of the single latencies.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
        failed += errors;
    }
    // The percentiles are read by position and need sorted times. With 12,000 values p50 is
    // element 6,000 and p99 is element 11,880.
    std::sort(all.begin(), all.end());
    state.counters["anfragen_pro_s"] = all.size() / seconds;
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
    state.counters["fehler"] = (double)failed;
}
BENCHMARK(BM_SaveEtbEintragHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = test::TestTempRoot();
    // Has to happen before the benchmarks run, since the server starts inside them. A path already
    // set in the environment is kept.
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    gFixture.Server.reset();
    benchmark::Shutdown();
    return 0;
}
