// Situation messages over HTTP: 4 situations with 50 concurrent senders each on kept-alive connections;
// messages per second in all, and whether the numbers stayed distinct per situation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/passwordhash.h"
#include "support/httpclient.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

constexpr int kLagen = 4, kSenderProLage = 50, kProSender = 40;

struct TFixture {
    std::unique_ptr<test::TTestServer> Server;
    std::vector<int> Lagen;
    std::vector<std::string> Cookies; // one session per sender
};
TFixture gFixture;

std::string Cookie(const test::THttpResult& r) {
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            return it->second.substr(15, it->second.find(';') - 15);
    return "";
}

TFixture& Running() {
    TFixture& f = gFixture;
    if (f.Server) return f;
    f.Server = std::make_unique<test::TTestServer>(test::DefaultIni("[HTTP-Server]\nWorkers=64\n"));
    test::CopyPages(f.Server->Folder());
    if (!f.Server->Start()) throw std::runtime_error(f.Server->LogText());
    test::TruncateTables({"benutzer", "lf_funktionen", "lf_lagen", "lf_nachrichten", "lf_nachrichten_empf"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Bank', '" +
        HashPassword("Bank", "geheim") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);"
        "INSERT INTO lf_lagen (ID, NAME) VALUES (1, 'A'), (2, 'B'), (3, 'C'), (4, 'D')");
    f.Lagen = {1, 2, 3, 4};
    const std::string base = "http://127.0.0.1:" + std::to_string(f.Server->Port());
    for (int i = 0; i < kLagen * kSenderProLage; ++i) {
        test::THttpClient http(base);
        auto r = http.Post("/action/anmelden", "benutzer=Bank&passwort=geheim&funktion=ELW",
                           "application/x-www-form-urlencoded");
        std::string c = Cookie(r);
        http.Post("/action/lage/selectlage", "lageid=" + std::to_string(f.Lagen[i % kLagen]),
                  "application/x-www-form-urlencoded", {"Cookie: vyxweb-Session=" + c});
        f.Cookies.push_back(c);
    }
    return f;
}

void BM_NachrichtenSenden(benchmark::State& state) {
    TFixture& f = Running();
    const std::string base = "http://127.0.0.1:" + std::to_string(f.Server->Port());
    const std::string body = "betreff=Lagemeldung&inhalt=Pegel+unver%C3%A4ndert&empfaenger%5B%5D=ELW";
    double seconds = 0;
    size_t sent = 0, failed = 0;
    for (auto _ : state) {
        std::atomic<size_t> errors{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (size_t s = 0; s < f.Cookies.size(); ++s)
            threads.emplace_back([&, s] {
                test::THttpClient http(base);
                for (int i = 0; i < kProSender; ++i) {
                    auto r = http.Post("/action/vyxcommand/neuenachricht/senden", body,
                                       "application/x-www-form-urlencoded",
                                       {"Cookie: vyxweb-Session=" + f.Cookies[s]});
                    if (r.Status != 200) ++errors;
                }
            });
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sent += f.Cookies.size() * kProSender;
        failed += errors;
    }
    state.counters["nachrichten_pro_s"] = sent / seconds;
    state.counters["fehler"] = double(failed);
    // Numbers distinct per situation: count of rows equals count of distinct numbers.
    state.counters["doppelte_nummern"] =
        test::CountRows("SELECT COUNT(*) - COUNT(DISTINCT LAGE, NUMMER) AS N FROM lf_nachrichten");
}
BENCHMARK(BM_NachrichtenSenden)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = test::TestTempRoot();
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    gFixture.Server.reset();
    benchmark::Shutdown();
    return 0;
}
