// Incident exchange over HTTP: XML and IEF export and import of an incident with 2,000 journal rows,
// 200 units and 50 sections; /json of 1,000 rows; /custom inserts over 8 kept-alive connections.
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

// Measures a test web server against a database filled with one large incident. The first
// benchmark to call Running starts the server, creates a user, fills the tables and logs in; later
// ones reuse the same gFixture with its base address and session cookie. The export benchmarks
// leave their last answer in the fixture, and the import benchmarks send that text back as an
// uploaded file. The other two read journal rows as JSON and insert notes from several threads.
// main stops the server once the benchmarks are done.
constexpr int kEnr = 500000, kJournal = 2000, kUnits = 200, kSections = 50;

// Server doubles as the mark that Running has already done its work. Xml and Ief stay empty until
// an export has been stored in them.
struct TFixture {
    std::unique_ptr<test::TTestServer> Server;
    std::string Base, Cookie, Xml, Ief;
};
TFixture gFixture;

// Several Set-Cookie headers may arrive, so each is tried, and an empty string is returned if none
// fits. The prefix is 15 characters long: in "vyxweb-Session=ab12; Path=/" the semicolon is at 19,
// so 19 - 15 = 4 characters, ab12, are taken. Without a semicolon the length becomes huge and
// substr stops at the end of the text.
std::string SessionCookie(const test::THttpResult& r) {
    auto range = r.Headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            return it->second.substr(15, it->second.find(';') - 15);
    return "";
}

// Collects the rows in multi-row INSERTs and sends them as one script. The comma goes before each
// row except the first, so no list ends with a stray one.
void Fill() {
    const std::string e = std::to_string(kEnr);
    std::string sql =
        "INSERT INTO einsaetze (EINSATZNUMMER, STATUS, EROEFF, STICHWORT, STICHWORT_KLARTEXT, MELDUNG, "
        "ORT, STRASSE, HAUSNUMMER, KOORDX, KOORDY) VALUES (" +
        e +
        ", 'Alarmiert', NOW(), 'B4', 'Großbrand Industrie', 'Lagerhalle brennt', 'Musterstadt', "
        "'Industriestraße', '1', 7.46, 51.51);\nINSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, "
        "BEZEICHNUNG, RUFNAME, EAL, KANAL, PARENT) VALUES ";
    for (int i = 1; i <= kSections; ++i) {
        // Sections 1 to 10 are top level with parent -1. The others hang below one of these ten:
        // 11 gets 50000002, 19 gets 50000010 and 20 gets 50000001, so the tree is two levels deep.
        int parent = i <= 10 ? -1 : kEnr * 100 + (i % 10) + 1;
        sql += std::string(i > 1 ? "," : "") + "(" + std::to_string(kEnr * 100 + i) + ", " + e +
               ", 'Abschnitt " + std::to_string(i) + "', 'Florian " + std::to_string(i) + "', 'Führer " +
               std::to_string(i) + "', 'TMO " + std::to_string(200 + i) + "', " + std::to_string(parent) +
               ")";
    }
    sql += ";\nINSERT INTO einsatzverlauf (EINSATZNUMMER, ADD_TIMESTAMP, ADD_USER, VERLAUFID, TYP, VON, AN, "
           "EINTRAG, "
           "CHECKSUM) VALUES ";
    // Row 1 is dated 1,999 seconds back and row 2,000 now, so the time rises with the number. The
    // angle brackets and the ampersand in the text have to be escaped in XML.
    for (int i = 1; i <= kJournal; ++i)
        sql += std::string(i > 1 ? "," : "") + "(" + e + ", NOW() - INTERVAL " +
               std::to_string(kJournal - i) + " SECOND, 'Meier', 'V" + std::to_string(i) +
               "', 'Eintrag', 'ELW', 'Florian 3', 'Lagemeldung Nr. " + std::to_string(i) +
               ": Brandbekämpfung läuft, <Atemschutz> & Wasserversorgung stehen', SHA2('" +
               std::to_string(i) + "', 256))";
    sql += ";\nINSERT INTO einsatzmittel (RUFNAME, STATUS, EINSATZ, EINSATZNUMMER, BESATZUNG_1, BESATZUNG_2, "
           "BESATZUNG_3, BESATZUNG_GES, ABSCHNITT, TYP) VALUES ";
    // The remainder plus one keeps the section within 1 to 50: unit 1 goes to section 2 and unit
    // 50 to section 1, so each section gets four units.
    for (int i = 1; i <= kUnits; ++i)
        sql += std::string(i > 1 ? "," : "") + "('BANK " + std::to_string(i) + "', 3, " + e + ", " + e +
               ", 1, 1, 4, 6, '" + std::to_string(kEnr * 100 + (i % kSections) + 1) + "', 'LF')";
    sql +=
        ";\nINSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, AKTIV, BESATZUNG_1, BESATZUNG_2, BESATZUNG_3, "
        "BESATZUNG_GES) VALUES ";
    for (int i = 1; i <= kUnits; ++i)
        sql += std::string(i > 1 ? "," : "") + "('BANK " + std::to_string(i) + "', " + e + ", 1, 1, 1, 4, 6)";
    test::ExecScript(sql + ";");
}

// Returns at once if the server exists, so the setup falls on the first caller, ahead of its timed
// loop. The order counts: pages and settings are written before Start, the port is read after it,
// and the user and the function ELW must be in the tables before the login.
TFixture& Running() {
    TFixture& f = gFixture;
    if (f.Server) return f;
    f.Server = std::make_unique<test::TTestServer>(test::DefaultIni("[HTTP-Server]\nWorkers=64\n"));
    test::CopyPages(f.Server->Folder());
    f.Server->Folder().Write("templates/default/bank.html", "{ACTION}custom/bank{/ACTION}");
    f.Server->Folder().Write(
        "templates/default/bank.sql",
        "SELECT ID, EINSATZNUMMER, ADD_TIMESTAMP, ADD_USER, TYP, EINTRAG FROM einsatzverlauf "
        "WHERE EINSATZNUMMER = :enr ORDER BY ID LIMIT 1000");
    // The section name is the last part of /custom/bank. The table and the columns named here have
    // to match the CREATE TABLE further down.
    f.Server->Folder().Write(
        "konfig/custom_endpoints.ini",
        "[bank]\ntable=bench_notizen\nfields=titel,text\nauto_timestamp_insert=angelegt\n"
        "auto_username_insert=angelegt_von\n");
    if (!f.Server->Start()) throw std::runtime_error(f.Server->LogText());
    test::TruncateTables({"benutzer", "lf_funktionen"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Bank', '" +
        HashPassword("Bank", "geheim") +
        "', 1, 0, 0);\nINSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', "
        "'default', 1);\nCREATE TABLE IF NOT EXISTS bench_notizen (ID INT AUTO_INCREMENT PRIMARY KEY, "
        "TITEL VARCHAR(50), TEXT TEXT, ANGELEGT DATETIME, ANGELEGT_VON VARCHAR(50));");
    Fill();
    f.Base = "http://127.0.0.1:" + std::to_string(f.Server->Port());
    test::THttpClient http(f.Base);
    f.Cookie = SessionCookie(http.Post("/action/anmelden", "benutzer=Bank&passwort=geheim&funktion=ELW",
                                       "application/x-www-form-urlencoded"));
    return f;
}

test::THttpResult Export(test::THttpClient& http, const std::string& format) {
    TFixture& f = Running();
    return http.Post("/einsatzexport", "einsatznummer=" + std::to_string(kEnr) + "&format=" + format,
                     "application/x-www-form-urlencoded", {"Cookie: vyxweb-Session=" + f.Cookie});
}

// The body of the last pass stays in the fixture as input for BM_Import. Bytes is the size of that
// one body, not a sum over the passes.
void BM_Export(benchmark::State& state, const std::string& format) {
    TFixture& f = Running();
    test::THttpClient http(f.Base);
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = Export(http, format);
        if (r.Status != 200) state.SkipWithError(r.Body.c_str());
        bytes = r.Body.size();
        (format == "xml" ? f.Xml : f.Ief) = r.Body;
    }
    state.counters["Bytes"] = double(bytes);
}

void BM_Import(benchmark::State& state, const std::string& format) {
    TFixture& f = Running();
    test::THttpClient http(f.Base);
    // With a benchmark filter the exports may not have run; the texts are then fetched here,
    // before the timed loop.
    if (f.Xml.empty()) f.Xml = Export(http, "xml").Body;
    if (f.Ief.empty()) f.Ief = Export(http, "ief").Body;
    const std::string boundary = "----vyxbank";
    // Built once, since each pass uploads the same bytes. The ief text travels under a .json file
    // name.
    const std::string body = test::MultipartBody(
        boundary,
        {{"dateien", format == "xml" ? "bank.xml" : "bank.json", format == "xml" ? f.Xml : f.Ief, true}});
    for (auto _ : state) {
        // The timer is stopped while the units are reset, so that only the upload counts.
        state.PauseTiming();
        // the units are free again, so that every import assigns them
        test::ExecScript("UPDATE einsatzmittel SET EINSATZ = NULL, EINSATZNUMMER = NULL WHERE RUFNAME LIKE "
                         "'BANK %' AND EINSATZNUMMER <> " +
                         std::to_string(kEnr) + ";");
        state.ResumeTiming();
        auto r = http.Post("/action/einsatzimport", body, "multipart/form-data; boundary=" + boundary,
                           {"Cookie: vyxweb-Session=" + f.Cookie});
        if (r.Status != 200) state.SkipWithError(r.Body.c_str());
    }
}

void BM_JsonExport1000(benchmark::State& state) {
    TFixture& f = Running();
    test::THttpClient http(f.Base);
    for (auto _ : state) {
        auto r = http.Get("/json/bank?enr=" + std::to_string(kEnr), {"Cookie: vyxweb-Session=" + f.Cookie});
        // 1,000 rows cannot fit into fewer than 1,000 bytes, so a shorter body counts as a failure
        // even with status 200.
        if (r.Status != 200 || r.Body.size() < 1000) state.SkipWithError(r.Body.c_str());
    }
}

// One pass is 8 * 250 = 2,000 requests. The rate comes from a separate clock that also covers
// starting and joining the threads: 2,000 requests in 0.5 seconds would give 4,000 per second.
void BM_CustomInsert8Connections(benchmark::State& state) {
    TFixture& f = Running();
    constexpr int kThreads = 8, kEach = 250;
    double seconds = 0;
    size_t done = 0;
    for (auto _ : state) {
        std::atomic<size_t> errors{0};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        // t is copied because the loop changes it while the threads run. The other captures are
        // references, which stay valid because the threads are joined before the pass ends.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                test::THttpClient http(f.Base);
                for (int i = 0; i < kEach; ++i) {
                    auto r = http.Post("/custom/bank",
                                       "titel=Notiz+" + std::to_string(t) + "-" + std::to_string(i) +
                                           "&text=Lagemeldung+von+Posten+" + std::to_string(t),
                                       "application/x-www-form-urlencoded",
                                       {"Cookie: vyxweb-Session=" + f.Cookie});
                    if (r.Status != 200) ++errors;
                }
            });
        for (auto& th : threads) th.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done += kThreads * kEach;
        if (errors) state.SkipWithError("Fehler bei /custom");
    }
    state.counters["Einfuegungen/s"] = double(done) / seconds;
}

// The exports are registered ahead of the imports, so a full run has both texts ready. Iterations
// fixes the number of passes, so the library does not repeat a function to find a suitable count.
BENCHMARK_CAPTURE(BM_Export, xml, std::string("xml"))->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Export, ief, std::string("ief"))->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_Import, xml, std::string("xml"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Import, ief, std::string("ief"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JsonExport1000)->Unit(benchmark::kMillisecond)->Iterations(50);
// The main thread mostly waits in join, so its CPU time would say little; UseRealTime reports the
// wall clock.
BENCHMARK(BM_CustomInsert8Connections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string root = test::TestTempRoot();
    // Has to be set before the benchmarks run, because the server is started inside them. A value
    // already in the environment is kept.
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    // The fixture is global; without this the server would only be stopped among the static
    // destructors, after main has returned.
    gFixture.Server.reset();
    benchmark::Shutdown();
    return 0;
}
