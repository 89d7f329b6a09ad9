// The language-model chat on the server's side: llm/send of a conversation with 20 earlier turns over
// HTTP (keep-alive), and the time from an answer telegram to the notice on the user's channel.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/jwttoken.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/session.h"
#include "core/telegram.h"
#include "support/httpclient.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/wsclient.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {

// Measures two paths of the chat against one test server: an HTTP post that adds a turn to a long
// conversation, and a telegram that has to come out as a notice on a WebSocket. Setup builds the
// server, the seed rows and the login once, and the benchmarks share the results through the
// globals below, so each calls it before anything else. The post benchmark uses the session cookie
// taken at login, while the notice benchmark makes its own session and token. main deletes the
// server after the last run.
test::TTestServer* gServer = nullptr;
std::string gCookie;
int gConversation = 0;

// Only the first call does the work; gServer doubles as the flag that it has been done. The order
// matters: the server has to run before the HTTP login at the end, and the user must be in the
// table by then.
void Setup() {
    if (gServer) return;
    gServer = new test::TTestServer(test::DefaultIni());
    gServer->Folder().Write("templates/anmelden.html", "Anmeldung");
    gServer->Folder().Write("templates/default/start.html", "Start");
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Start");
    // Clears the tables first so that rows of an earlier run can't collide with the fixed IDs. The
    // password is stored as HashPassword gives it for the same name and password that the login
    // below posts.
    test::ExecScript(
        "DELETE FROM benutzer; DELETE FROM lf_funktionen; DELETE FROM schnittstelle_def; DELETE FROM "
        "aufgaben; DELETE FROM llm_conversations; DELETE FROM llm_anfragen;"
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB) VALUES ('Bench', '" +
        HashPassword("Bench", "geheim") +
        "', 1); INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);"
        "INSERT INTO schnittstelle_def (ID, DATEINAME, STARTTYP, TYP) VALUES (1, 'Schn_LLM.exe', 1, 2);"
        "INSERT INTO llm_conversations (ID, BENUTZER, TITEL) VALUES (1, 'Bench', 'Lage')");
    std::string rows;
    // Builds one multi-row INSERT; only the first row goes without a leading comma. Each answer is
    // 600 characters, so the 20 turns carry 12,000 characters of earlier answers.
    for (int t = 1; t <= 20; ++t)
        rows += std::string(rows.empty() ? "" : ",") + "('1', " + std::to_string(t) + ", 1, 'Frage " +
                std::to_string(t) + " zur Lage im Einsatzabschnitt Nord', '" + std::string(600, 'a') + "')";
    test::ExecScript(
        "INSERT INTO llm_anfragen (CONVERSATION_ID, TURN_NR, ITERATION, PROMPT, ANTWORT) VALUES " + rows);
    gConversation = 1;
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    auto r = http.Post("/action/anmelden", "benutzer=Bench&passwort=geheim&funktion=ELW",
                       "application/x-www-form-urlencoded");
    // A response can carry several Set-Cookie headers, so each is looked at and only the one with
    // the session's prefix is taken.
    auto range = r.Headers.equal_range("set-cookie");
    // The prefix is 15 characters long: in "vyxweb-Session=abc; Path=/" the semicolon is at 18,
    // and 18 - 15 = 3 characters give "abc". Without a semicolon the length becomes huge and
    // substr stops at the end of the string.
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.rfind("vyxweb-Session=", 0) == 0)
            gCookie = it->second.substr(15, it->second.find(';') - 15);
}

// The client lives outside the loop so that its connection can be reused and connecting isn't part
// of every sample.
void BM_LLMSendWith20Turns(benchmark::State& state) {
    Setup();
    test::THttpClient http("http://127.0.0.1:" + std::to_string(gServer->Port()));
    http.SetCookie("vyxweb-Session=" + gCookie);
    for (auto _ : state) {
        auto r = http.Post("/action/llm/send", "conversation_id=1&text=Wie+ist+die+Lage%3F",
                           "application/x-www-form-urlencoded");
        // Success is judged by the JSON text in the body, not by the HTTP status.
        if (r.Body.find("\"success\":true") == std::string::npos) state.SkipWithError(r.Body.c_str());
        // The clean-up runs with the clock stopped, so its SQL doesn't count towards the time of a
        // send.
        state.PauseTiming();
        test::ExecScript("DELETE FROM aufgaben"); // every send stays turn 21
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LLMSendWith20Turns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each setup message is followed by a Receive, so the subscription has been answered before the
// first telegram goes out and that answer can't be taken for a notice.
void BM_AnswerNoticeToChannel(benchmark::State& state) {
    Setup();
    // This session is filled by hand and serves only to make the token; the cookie from Setup
    // isn't used here.
    TSession s("b", "127.0.0.1");
    s.SetValue("benutzer", "Bench");
    s.SetValue("userlevel", "default");
    test::TWSClient ws(gServer->Port());
    ws.Send(nlohmann::json{{"type", "auth"}, {"AccessToken", CreateWebSocketToken(s, "")}}.dump());
    std::string answer;
    ws.Receive(answer);
    ws.Send(R"({"type":"subscribe","channel":"llm/user/bench"})");
    ws.Receive(answer);
    // The row's ID 77 and its user tie it to the telegram sent in the loop, which carries the same
    // 77. It is inserted once and serves all iterations.
    test::ExecScript(
        "DELETE FROM aufgaben; INSERT INTO aufgaben (ID, ADD_USER, ANST_ID) VALUES (77, 'Bench', 1)");
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        sendtelegramm("UPDATE|LLM|ANTWORT|1|77|1|Schn_LLM");
        if (!ws.Receive(answer, 5000)) state.SkipWithError("keine Meldung");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 500 samples the index is 500 * 99 / 100 = 495, which leaves four slower ones above it.
    // An empty list is skipped, as size() - 1 would wrap around.
    if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
// The fixed count gives the 99th percentile enough samples to mean something; real time is used
// because the thread mostly waits for the notice.
BENCHMARK(BM_AnswerNoticeToChannel)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// If a filter selects no benchmark, Setup never runs, gServer stays null and the delete does
// nothing.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete gServer; // stops the server before the process's statics go
    return 0;
}
