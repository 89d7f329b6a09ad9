// The API v1 read routes over HTTP: /api/geteinsaetze of 10,000 incidents released to the caller's
// place, and /api/getfotos of 200 photos of 1 MB read by a client that keeps nothing; each with the
// growth of the process's peak memory during the request (server and client share the process); and polls
// with `lastID` that return 10 rows out of 49,500 incidents. The JSON routes stand beside their peer in the
// same run: the bare statement that gives the same rows, read through the pool.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "api/apiexport.h"
#include "core/sqlcore.h"
#include "peer.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"

using namespace vyx;

namespace {

test::TTestServer* gServer = nullptr;

void StartServer() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=0\n"));
    // Switches on the sending of incidents before the server starts; the routes measured here read
    // them.
    gServer->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
}

// Peak resident memory in KiB (VmHWM), after resetting it when `reset`.
long PeakKiB(bool reset) {
    // Writing 5 to clear_refs makes Linux set the peak back to the memory resident now, so the
    // value read next serves as the baseline. The stream is a temporary that closes at the end of
    // this statement, which puts the write before the reading of status.
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream in("/proc/self/status");
    std::string line;
    // For a line "VmHWM:   123456 kB", substr(6) drops the label, and stol skips the blanks and
    // stops before the unit: 123456. Without such a line the result is 0.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// An HTTP/1.0 GET whose answer is counted and dropped; the number of bytes.
size_t Drain(int port, const std::string& path, const std::string& token) {
    // A plain socket keeps the client's share of the memory small: this process also holds the
    // server, and an HTTP client that collected the photos would add their full size to the
    // measured growth.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection gives 0 bytes, not an exception.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    // HTTP/1.0 without keep-alive: the server closes the connection after the answer, and that
    // close is what ends the loop below.
    std::string req = "GET " + path + " HTTP/1.0\r\nJWT: " + token + "\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // One buffer of 64 KiB is overwritten again and again, so the client's memory does not grow
    // with the answer.
    char buf[65536];
    size_t total = 0;
    for (;;) {
        // 0 is the server's close and a negative value an error; both end the loop with the bytes
        // received so far. The count includes the response headers.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += size_t(n);
    }
    ::close(fd);
    return total;
}

// The columns of the incidents as the route reads them.
const char* kEinsatzSpalten =
    "e.EINSATZNUMMER, e.PRIORITAET, e.EROEFF, e.EROEFF_BENUTZER, e.EXTERNAL_ID, e.INTERNE_NUMMER, "
    "e.EINSATZART, e.STICHWORT, e.STICHWORT_KLARTEXT, e.SCHLAGWORT, e.MELDUNG, e.BEMERKUNG, e.ORT, "
    "e.ORTSTEIL, e.UNIQUE_ID, e.STRASSE, e.HAUSNUMMER, e.OBJEKTNAME, e.STATION, e.PLZ, e.KOORDX, e.KOORDY, "
    "e.UWPRIO, e.UWDAUER, e.UWTECHNIK, e.UWKOMMENTAR, e.MELDENDER, e.MELDEWEG_TELEFON, e.SONDERSIGNAL, "
    "e.ZORT, e.ZORTSTEIL, e.ZPLZ, e.ZSTRASSE, e.ZHAUSNUMMER, e.ZOBJEKTNAME, e.ZSTATION, e.LASTCHANGE, "
    "e.LASTCHANGE_USER, e.EXTERNAL_ID AS EXTERNAL_ID_1";

// Every row of a statement read through the pool; the number of rows.
size_t ReadRows(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& params) {
    // Taking the connection from the pool is part of the peer's time, as the function runs as a
    // whole inside it.
    auto conn = GetDBConnection();
    TQuery q(*conn, sql);
    // Values are bound as strings, ids such as lastID included.
    for (auto& [name, value] : params) q.ParamByName(name).SetString(value);
    // Set before Open. The loop moves forward and never returns to an earlier row, so none needs
    // to be kept.
    q.SetUnidirectional(true);
    q.Open();
    size_t n = 0;
    for (; !q.Eof(); q.Next()) {
        // Converts the fields to text and keeps the compiler from dropping the unused results.
        // Without this the peer would skip the work of reading the values.
        for (size_t i = 0; i < q.FieldCount(); ++i) benchmark::DoNotOptimize(q.Field(i).AsString());
        ++n;
    }
    return n;
}

// A GET that must answer 200 with a JSON array of `rows` objects (counted by a member every object has).
void GetRows(const std::string& path, const std::string& token, const char* member, size_t rows) {
    // Unlike Drain, this keeps the whole body in memory, so a memory figure taken around it
    // includes the client's copy.
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    auto r = http.Get(path, {"JWT: " + token});
    if (r.Status != 200)
        throw std::runtime_error(path + ": Status " + std::to_string(r.Status) + ": " + r.Body);
    size_t n = 0;
    // Counts the places where the member's name occurs. Callers pass it with its quotation marks,
    // so "MELDUNG" does not match inside a longer name. The name must occur once per object for
    // the count to equal the rows.
    for (size_t at = r.Body.find(member); at != std::string::npos; at = r.Body.find(member, at + 1)) ++n;
    // A wrong number of rows raises, so a route that answers quickly with too little is reported
    // as an error and not as a good time.
    if (n != rows)
        throw std::runtime_error(path + ": " + std::to_string(n) + " statt " + std::to_string(rows) +
                                 " Zeilen");
}

// Turns an exception from the measured code into this benchmark's error message, so that the
// remaining benchmarks still run. Statements after the call are carried out in either case.
void Fail(benchmark::State& state, const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_GetEinsaetze10000Released(benchmark::State& state) {
    StartServer();
    // Each incident is released to two places, which gives 20,000 releases, of which the caller's
    // token covers half. Route and peer therefore have to select by place and can't just return
    // the table.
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
    // Keeps the largest growth of all subject runs, as the subject may run more than once.
    long growth = 0;
    // Prepare is not set: both sides only read, so they can repeat on the same rows.
    bench::TPeerRun run;
    run.Subject = [&] {
        // The reset makes this the memory in use just before the request; the second reading,
        // without a reset, gives the highest point since then.
        long before = PeakKiB(true);
        GetRows("/api/geteinsaetze", token, "\"EINSATZNUMMER\"", 10000);
        growth = std::max(growth, PeakKiB(false) - before);
    };
    // The same rows as the route: released to the place, not closed, in the order of their
    // release. The place is bound as a parameter and the columns come from the shared list.
    run.Peer = [&] {
        ReadRows(std::string("SELECT ") + kEinsatzSpalten +
                     ", ef.ID AS FREIGABE_ID FROM einsatz_freigabe ef INNER JOIN einsaetze e ON "
                     "e.EINSATZNUMMER = ef.EINSATZNUMMER WHERE ef.BENUTZERROLLE = :ort AND "
                     "e.status<>'Geschlossen' ORDER BY ef.ID",
                 {{"ort", "Wache Nord"}});
    };
    // A wrong status or row count raised in GetRows passes through RunBesidePeer and ends up in
    // Fail.
    Fail(state, [&] { bench::RunBesidePeer(state, run); });
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
}
BENCHMARK(BM_GetEinsaetze10000Released)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_GetFotos200Of1MB(benchmark::State& state) {
    StartServer();
    // MD5 gives 32 hex digits, UNHEX makes 16 bytes of them, and 65,536 repeats give 1,048,576
    // bytes, so a photo is 1 MiB and the content differs from photo to photo. INSERT IGNORE keeps
    // incident 1 if an earlier benchmark left it; its releases are deleted first, so the new one
    // stands alone.
    test::ExecScript("DELETE FROM einsatz_fotos; DELETE FROM einsatz_freigabe WHERE EINSATZNUMMER = 1;"
                     "INSERT IGNORE INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (1, 'Alarmiert');"
                     "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE) VALUES (1, 'Wache Nord');"
                     "INSERT INTO einsatz_fotos (EINSATZNUMMER, FILENAME, JPG, ADD_TIMESTAMP) SELECT 1, "
                     "CONCAT('foto', seq, '.jpg'), REPEAT(UNHEX(MD5(seq)), 65536), NOW() FROM seq_1_to_200");
    const std::string token = test::ApiToken("einsatz_sync", "Wache Nord", "bench");
    size_t bytes = 0;
    long growth = 0;
    for (auto _ : state) {
        long before = PeakKiB(true);
        // Drain does not look at the status. The bytes counter shows whether the photos came:
        // about 200 MiB or more is expected, an error answer would be tiny.
        bytes = Drain(gServer->Port(), "/api/getfotos", token);
        growth = std::max(growth, PeakKiB(false) - before);
    }
    state.counters["bytes"] = double(bytes);
    state.counters["peak_growth_MiB"] = double(growth) / 1024.0;
}
BENCHMARK(BM_GetFotos200Of1MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same photos without HTTP: the statement and the JSON alone, read in pieces and dropped.
void BM_ExportFotosWithoutHttp(benchmark::State& state) {
    // Inserts nothing: it reads the photos that BM_GetFotos200Of1MB left, which is registered
    // before it. It deletes them at its end.
    StartServer();
    auto conn = GetDBConnection();
    TExportFilter f;
    // The filter's place takes the role of the token's place in the HTTP benchmark, so the same
    // photos are selected.
    f.Ort = "Wache Nord";
    std::vector<char> buf(65536);
    size_t bytes = 0;
    for (auto _ : state) {
        // A new stream per iteration, because one that has been read to its end gives nothing
        // more. Building the query is therefore part of the time.
        TJSONArrayStream stream(*conn, KindExportQuery(*conn, TApiKind::Fotos, f));
        // Set back so that the counter shows the bytes of one export, not the sum of three.
        bytes = 0;
        while (size_t n = stream.Read(buf.data(), buf.size())) bytes += n;
    }
    state.counters["bytes"] = double(bytes);
    test::ExecScript("DELETE FROM einsatz_fotos");
}
BENCHMARK(BM_ExportFotosWithoutHttp)->Unit(benchmark::kMillisecond)->Iterations(3);

// 49,500 incidents, the first 20,000 closed; each released to its place "Ort <n mod 50>" (by the
// trigger or here), every third also to "Wache Nord"; four feedback rows each.
void FillPollData() {
    // The poll benchmarks share this data and filling it is costly, so it happens once per
    // process. It holds as long as nothing changes these tables afterwards; the benchmarks above
    // that rewrite them are registered earlier and so run before the first call.
    static bool filled = false;
    if (filled) return;
    filled = true;
    // The feedback is spread by integer division: rows 1 to 4 belong to incident 1, rows 5 to 8 to
    // incident 2, and row 198,000 to 1 + 197,999 DIV 4 = 49,500. INSERT IGNORE passes over place
    // releases that already exist. ANALYZE TABLE renews the statistics after the bulk load, so
    // that the optimizer does not plan the polls with outdated row counts.
    test::ExecScript(
        "DELETE FROM einsatz_freigabe; DELETE FROM einsaetze; DELETE FROM rueckmeldungen;"
        "INSERT INTO einsaetze (EINSATZNUMMER, UNIQUE_ID, STATUS, PRIORITAET, EROEFF, EINSATZART, STICHWORT, "
        "MELDUNG, ORT, STRASSE, HAUSNUMMER, KOORDX, KOORDY, LASTCHANGE) SELECT seq, CONCAT('poll-', seq), "
        "IF(seq <= 20000, 'Geschlossen', 'Alarmiert'), 2, NOW(), 'Brand', 'B2', CONCAT('Rauch aus Gebäude ', "
        "seq), CONCAT('Ort ', seq % 50), 'Marktstraße', seq % 200, 8.2, 50.08, NOW() FROM seq_1_to_49500;"
        "INSERT IGNORE INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) SELECT seq, "
        "CONCAT('Ort ', seq % 50), 1 FROM seq_1_to_49500;"
        "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) SELECT seq, "
        "'Wache Nord', 0 FROM seq_1_to_49500 WHERE seq % 3 = 0;"
        "INSERT INTO rueckmeldungen (EINSATZNUMMER, UNIQUE_ID, MELDENDER, MELDEWEG, MELDUNG, ADD_TIME, "
        "ADD_USER) SELECT 1 + (seq - 1) DIV 4, CONCAT('poll-r-', seq), 'Trupp 1', 'Funk', 'Lage "
        "unverändert', "
        "NOW(), 'bench' FROM seq_1_to_198000;"
        "ANALYZE TABLE einsaetze, einsatz_freigabe, rueckmeldungen");
}

// The first field of the first row as text, ready for a URL or a parameter. The statement must
// return a row, as an empty result is not checked.
std::string Value(const std::string& sql) {
    auto conn = GetDBConnection();
    TQuery q(*conn, sql);
    q.Open();
    return q.Field(0).AsString();
}

// The incidents of a place after its tenth-last release to it.
void BM_PollEinsaetzeOfAPlace(benchmark::State& state) {
    StartServer();
    FillPollData();
    // OFFSET 10 passes over the ten newest releases and gives the eleventh. As the poll asks for
    // ids above this one, exactly those ten remain. They belong to the highest incident numbers,
    // which are open, so the status condition removes none.
    const std::string lastID = Value("SELECT ID FROM einsatz_freigabe WHERE BENUTZERROLLE = 'Wache Nord' "
                                     "ORDER BY ID DESC LIMIT 1 OFFSET 10");
    const std::string token = test::ApiToken("einsatz_sync", "Wache Nord", "bench");
    bench::TPeerRun run;
    run.Runs = 9;
    // The subject fails unless exactly ten incidents come back, which also proves that lastID took
    // effect.
    run.Subject = [&] { GetRows("/api/geteinsaetze?lastID=" + lastID, token, "\"EINSATZNUMMER\"", 10); };
    // The release id is compared with lastID, not the incident number: for a single place the poll
    // runs along the releases.
    run.Peer = [&] {
        ReadRows(std::string("SELECT ") + kEinsatzSpalten +
                     ", ef.ID AS FREIGABE_ID FROM einsatz_freigabe ef INNER JOIN einsaetze e ON "
                     "e.EINSATZNUMMER = ef.EINSATZNUMMER WHERE ef.BENUTZERROLLE = :ort AND ef.ID > :last AND "
                     "e.status<>'Geschlossen' ORDER BY ef.ID",
                 {{"ort", "Wache Nord"}, {"last", lastID}});
    };
    Fail(state, [&] { bench::RunBesidePeer(state, run); });
}
BENCHMARK(BM_PollEinsaetzeOfAPlace)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The incidents after the tenth-last for "*".
void BM_PollEinsaetzeOfAllPlaces(benchmark::State& state) {
    StartServer();
    FillPollData();
    const std::string token = test::ApiToken("einsatz_sync", "*", "bench");
    bench::TPeerRun run;
    run.Runs = 9;
    // For "*" lastID is an incident number, as the peer's condition shows. Above 49490 lie 49491
    // to 49500, ten incidents, all past the closed first 20,000.
    run.Subject = [&] { GetRows("/api/geteinsaetze?lastID=49490", token, "\"EINSATZNUMMER\"", 10); };
    run.Peer = [&] {
        // Without a place there is no join with the releases. An incident released to several
        // places would otherwise appear several times.
        ReadRows(std::string("SELECT ") + kEinsatzSpalten +
                     " FROM einsaetze e WHERE e.EINSATZNUMMER > :last AND e.status<>'Geschlossen' ORDER BY "
                     "e.EINSATZNUMMER",
                 {{"last", "49490"}});
    };
    Fail(state, [&] { bench::RunBesidePeer(state, run); });
}
BENCHMARK(BM_PollEinsaetzeOfAllPlaces)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Written for statements that name the feedback table d and the incident table e; both peers below
// do so.
const char* kRueckmeldungSpalten =
    "d.ID, d.UNIQUE_ID, d.MELDENDER, d.MELDEWEG, d.MELDUNG, d.ADD_TIME, d.ADD_USER, "
    "d.CHECKSUM, d.VYXCUSER, d.VYXCID, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID";

// The feedback of a place's incidents after the 40th-last row of all (the last ten incidents, of which
// every third is released to the place: 12 rows).
void BM_PollRueckmeldungenOfAPlace(benchmark::State& state) {
    StartServer();
    FillPollData();
    // The 40 newest rows are four each of incidents 49491 to 49500. Of these, 49491, 49494, 49497
    // and 49500 are divisible by 3 and so released to "Wache Nord": 4 times 4 gives the 12 rows.
    const std::string lastID = Value("SELECT ID FROM rueckmeldungen ORDER BY ID DESC LIMIT 1 OFFSET 40");
    const std::string token = test::ApiToken("einsatz_sync", "Wache Nord", "bench");
    // The expected number is counted in the database before the timing starts. The status need not
    // be tested here, because the incidents this far up are all open.
    const size_t rows =
        ReadRows("SELECT d.ID FROM rueckmeldungen d INNER JOIN einsatz_freigabe ef ON "
                 "ef.EINSATZNUMMER = d.EINSATZNUMMER AND ef.BENUTZERROLLE = 'Wache Nord' WHERE "
                 "d.ID > :last",
                 {{"last", lastID}});
    bench::TPeerRun run;
    run.Runs = 9;
    run.Subject = [&] { GetRows("/api/getrueckmeldungen?lastID=" + lastID, token, "\"MELDUNG\"", rows); };
    // Has the conditions that the count above leaves out, for closed incidents and internal rows.
    // IFNULL lets a row whose INTERN is not set count as not internal.
    run.Peer = [&] {
        ReadRows(
            std::string("SELECT ") + kRueckmeldungSpalten +
                " FROM rueckmeldungen d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER INNER "
                "JOIN einsatz_freigabe ef ON ef.EINSATZNUMMER = d.EINSATZNUMMER AND ef.BENUTZERROLLE = "
                ":ort WHERE d.ID > :last AND e.status<>'Geschlossen' AND IFNULL(d.INTERN, 0) = 0 ORDER BY "
                "d.ID",
            {{"ort", "Wache Nord"}, {"last", lastID}});
    };
    Fail(state, [&] { bench::RunBesidePeer(state, run); });
    // Shows how many rows the times refer to.
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_PollRueckmeldungenOfAPlace)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// All feedback of the open incidents released to a place (39,600 rows of 9,900 incidents).
void BM_GetRueckmeldungenOfAPlace(benchmark::State& state) {
    StartServer();
    FillPollData();
    const std::string token = test::ApiToken("einsatz_sync", "Wache Nord", "bench");
    // Here the status has to be tested: without a lastID the closed incidents among the first
    // 20,000 are in range too, and their feedback would make the expected number too high.
    const size_t rows =
        ReadRows("SELECT d.ID FROM rueckmeldungen d INNER JOIN einsaetze e ON e.EINSATZNUMMER = "
                 "d.EINSATZNUMMER INNER JOIN einsatz_freigabe ef ON ef.EINSATZNUMMER = "
                 "d.EINSATZNUMMER AND ef.BENUTZERROLLE = 'Wache Nord' WHERE "
                 "e.status<>'Geschlossen'",
                 {});
    bench::TPeerRun run;
    // Without lastID the route returns the whole stock, so this measures the transfer of many rows
    // where the polls above measure finding a few.
    run.Subject = [&] { GetRows("/api/getrueckmeldungen", token, "\"MELDUNG\"", rows); };
    run.Peer = [&] {
        ReadRows(
            std::string("SELECT ") + kRueckmeldungSpalten +
                " FROM rueckmeldungen d INNER JOIN einsaetze e ON e.EINSATZNUMMER = d.EINSATZNUMMER INNER "
                "JOIN einsatz_freigabe ef ON ef.EINSATZNUMMER = d.EINSATZNUMMER AND ef.BENUTZERROLLE = "
                ":ort WHERE e.status<>'Geschlossen' AND IFNULL(d.INTERN, 0) = 0 ORDER BY d.ID",
            {{"ort", "Wache Nord"}});
    };
    // If the route's rows differ from the number counted beforehand, the benchmark ends as an
    // error with both numbers in the text.
    Fail(state, [&] { bench::RunBesidePeer(state, run); });
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_GetRueckmeldungenOfAPlace)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Returns before a server exists, so there is nothing to clean up on this path.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // After the last benchmark and still inside main, so the server's end does not depend on the
    // order in which static objects are destroyed.
    delete gServer;
    gServer = nullptr;
    return 0;
}
