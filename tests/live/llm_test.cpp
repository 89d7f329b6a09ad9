// The language-model chat and tasks: request texts, validation, tasks and prompt commands, and a turn
// answered by a fake interface program through the incident server.
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/jwttoken.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "live/llm.h"
#include "support/fakeincidentserver.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;
using nlohmann::json;

namespace {

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    return test::FormBody(fields);
}

using test::SessionCookie;

// The interface program: takes the chat task rows of its interface, writes the model call of the turn
// and announces the answer through the incident server.
class TFakeLLMInterface {
public:
    // The thread starts in the constructor body, when FStop, FPeer and FAnst are already
    // initialised, so Run can read them from its first pass. FPeer is a reference, so the peer has
    // to outlive this object.
    TFakeLLMInterface(test::TFakeIncidentServer& peer, int anstId) : FPeer(peer), FAnst(anstId) {
        FThread = std::thread([this] { Run(); });
    }
    // Run looks at FStop between passes, so the join returns after the current pass and its 20 ms
    // pause. Destroying a std::thread that is still joinable would end the program.
    ~TFakeLLMInterface() {
        FStop = true;
        FThread.join();
    }
    // Number of tasks closed and announced so far; atomic because the worker thread counts while
    // the test thread may read.
    std::atomic<int> Answered{0};

private:
    // Polls for open tasks of this interface and handles each in a fixed order: write the answer
    // row, close the task, send the telegram. Whoever reads the database on the telegram then
    // finds the answer and the closed task. Announcing first would let a test read a turn whose
    // answer is not there yet.
    void Run() {
        while (!FStop) {
            // An exception ends this pass, not the thread; leaving the thread function with one
            // would end the program. Rows whose CLOSE_TIME is still NULL come up again in the next
            // pass.
            try {
                auto conn = GetDBConnection();
                TQuery q(*conn, "SELECT ID, WERT FROM aufgaben WHERE ANST_ID = :a AND CLOSE_TIME IS NULL");
                q.ParamByName("a") = FAnst;
                q.Open();
                for (; !q.Eof(); q.Next()) {
                    int id = q.Field(0).AsInteger();
                    json w = json::parse(q.Field(1).AsString());
                    bool chat = w["task_type"] == "chat";
                    // Tasks other than chat have no conversation here. Their telegram carries an
                    // empty field, as in UPDATE|LLM|ANTWORT||12|1|Schn_LLM for task 12, and their
                    // answer row is tied to them through AUFGABE_ID.
                    std::string conv = chat ? w["conversation_id"].get<std::string>() : "";
                    TQuery ins(*conn,
                               "INSERT INTO llm_anfragen (CONVERSATION_ID, TURN_NR, ITERATION, PROMPT, "
                               "ANTWORT, STATUS, AUFGABE_ID, STARTED_AT, FINISHED_AT) VALUES (:c, :t, :i, "
                               ":p, :a, 'ok', :id, NOW(), NOW())");
                    ins.ParamByName("c") = conv;
                    // A chat answer takes the turn number of its request and iteration 1. Another
                    // task's answer gets turn 0 and iteration 200, the same iteration
                    // StatusCommandsAndTasks uses for the answer row it inserts by hand.
                    ins.ParamByName("t") = chat ? w["turn_nr"].get<int>() : 0;
                    ins.ParamByName("i") = chat ? 1 : 200;
                    // The history comes first in the messages, so back() is the prompt of the
                    // current turn.
                    ins.ParamByName("p") = chat ? w["messages"].back()["content"].get<std::string>() : "";
                    // The chat answer repeats its prompt, so a test can tell which turn it belongs
                    // to: "Und jetzt?" gives "Antwort auf Und jetzt?". A task's answer is a JSON
                    // object whose zusammenfassung text the task list is expected to show as
                    // preview.
                    ins.ParamByName("a") =
                        chat ? "Antwort auf " + w["messages"].back()["content"].get<std::string>()
                             : R"({"zusammenfassung":"Alles ruhig"})";
                    ins.ParamByName("id") = id;
                    ins.ExecSQL();
                    // Setting CLOSE_TIME takes the row out of the query above, so the next pass
                    // does not answer it a second time.
                    TQuery done(*conn, "UPDATE aufgaben SET CLOSE_TIME = NOW(), RESULT = 1 WHERE ID = :id");
                    done.ParamByName("id") = id;
                    done.ExecSQL();
                    FPeer.SendTelegram("UPDATE|LLM|ANTWORT|" + conv + "|" + std::to_string(id) +
                                       "|1|Schn_LLM");
                    ++Answered;
                }
            } catch (const std::exception&) {
            }
            // The pause lies outside the try block, so a pass that failed waits too instead of
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    test::TFakeIncidentServer& FPeer;
    int FAnst;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The tests share one server, one peer and one database, filled once. A test that depends on exact
// rows clears the tables it needs first, as rows of earlier tests are still there.
class LLM : public ::testing::Test {
protected:
    // The peer comes first because the server's ini is built from its section, and the templates
    // and prompts are in the folder before the start. A failed ASSERT leaves this function, so the
    // tables are filled only behind a running server.
    static void SetUpTestSuite() {
        Peer = new test::TFakeIncidentServer();
        Peer->Echo = true;
        Server = new test::TTestServer(test::DefaultIni(Peer->IniSection()));
        Server->Folder().Write("templates/anmelden.html", "Anmeldung");
        Server->Folder().Write("templates/default/start.html", "Start");
        // The four prompts differ in their header: Lagebild has a complete one, ohne has none,
        // "mit punkt" has a file name with a blank, and offen starts a header without closing it.
        // Just the first is expected in the command list.
        Server->Folder().Write("prompts/Lagebild.md",
                               "---\ndescription: \"Lagebild erstellen\"\n---\n\nFasse zusammen.\n");
        Server->Folder().Write("prompts/ohne.md", "Nur Text\n");
        Server->Folder().Write("prompts/mit punkt.md", "---\ndescription: x\n---\n");
        Server->Folder().Write("prompts/offen.md", "---\ndescription: offen\n");
        ASSERT_TRUE(Server->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
            << Server->LogText();
        // Both users have the same password but separate hashes, because HashPassword also takes
        // the user name. Interfaces 7 and 8 differ where Schn_LLM has its underscore, which SQL
        // LIKE reads as any single character; the status test expects 7, although 8 has the larger
        // PRIO.
        test::ExecScript(
            "DELETE FROM benutzer; DELETE FROM lf_funktionen; DELETE FROM schnittstelle_def; DELETE FROM "
            "aufgaben;"
            "DELETE FROM llm_conversations; DELETE FROM llm_anfragen; DELETE FROM user_logins;"
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB) VALUES ('Meier', '" +
            HashPassword("Meier", "geheim") + "', 1), ('Kurz', '" + HashPassword("Kurz", "geheim") +
            "', 1);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('ELW', 'default', 1);"
            "INSERT INTO schnittstelle_def (ID, DATEINAME, STARTTYP, TYP, PRIO) VALUES (7, "
            "'C:\\\\Schn_LLM.exe', 1, "
            "2, 1), (8, 'SchnXLLM.exe', 1, 2, 9);");
    }
    // Reverse order of creation: the server was set up to talk to the peer, so it goes first.
    static void TearDownTestSuite() {
        delete Server;
        delete Peer;
    }
    static std::string Base() { return "http://127.0.0.1:" + std::to_string(Server->Port()); }
    // Logs in with the one function the suite defines and returns the session cookie for Action.
    // It uses EXPECT because gtest's ASSERT macros need a function that returns void.
    static std::string Login(const char* user) {
        test::THttpClient http(Base());
        auto r = http.Post("/action/anmelden",
                           Form({{"benutzer", user}, {"passwort", "geheim"}, {"funktion", "ELW"}}),
                           "application/x-www-form-urlencoded");
        EXPECT_EQ(r.Status, 200) << r.Body;
        return SessionCookie(r);
    }
    // Posts a form as the session of the cookie. Without a status pointer, a body that is no JSON
    // is a test failure; with one, the caller judges the HTTP status and the body may be anything.
    static json Action(const std::string& cookie, const std::string& name, const std::string& body = "",
                       long* status = nullptr) {
        test::THttpClient http(Base());
        auto r = http.Post("/action/" + name, body, "application/x-www-form-urlencoded",
                           {"Cookie: vyxweb-Session=" + cookie});
        if (status) *status = r.Status;
        json j = json::parse(r.Body, nullptr, false);
        if (j.is_discarded() && !status)
            ADD_FAILURE() << name << ": " << r.Status << " " << r.Body.substr(0, 300);
        // A body that is no JSON comes back as an empty object, on which a caller's ["data"]
        // yields null. Subscripting the discarded value itself would throw.
        return j.is_discarded() ? json::object() : j;
    }
    static test::TFakeIncidentServer* Peer;
    static test::TTestServer* Server;
};
test::TFakeIncidentServer* LLM::Peer = nullptr;
test::TTestServer* LLM::Server = nullptr;

// Compares whole texts, so the order of the keys, left-out fields and escaping count as much as
// the values.
TEST_F(LLM, RequestTexts) {
    // The context is filled by position, and its fields all take strings: a field moved in
    // TLLMContext would shift the values without a compile error. The expected text below shows
    // which value belongs where.
    TLLMContext ctx{"Meier", "ELW", "", "3", "", "/html/einsatz", "Einsatz"};
    std::vector<TLLMMessage> m{{"system", "Sys"}, {"user", "Wie viele \"Einsätze\"?\n"}};
    EXPECT_EQ(
        ChatRequestJSON(5, 1, "", ctx, m),
        R"({"task_type":"chat","conversation_id":"5","turn_nr":1,"userlevel":"default","session_context":)"
        R"({"benutzer":"Meier","funktion":"ELW","abteilung":"","lageid":"3","zusatzfunktionen":"",)"
        R"("page_path":"/html/einsatz","page_title":"Einsatz"},"messages":[{"role":"system","content":"Sys"},)"
        R"({"role":"user","content":"Wie viele \"Eins\u00e4tze\"?\n"}]})");
    // The conversation ID of a task is made of its type and incident number. The members of the
    // params object follow on the top level, with nested values kept as they are.
    EXPECT_EQ(
        TaskRequestJSON("zusammenfassung", 4711, R"({"lage_id":1,"tiefe":{"a":[1,2]}})"),
        R"({"task_type":"zusammenfassung","einsatznummer":4711,"conversation_id":"zusammenfassung:4711",)"
        R"("lage_id":1,"tiefe":{"a":[1,2]}})");
    // An incident number of -1 means none: its key is left out and the conversation ID is the type
    // alone. Empty params add nothing.
    EXPECT_EQ(TaskRequestJSON("x", -1, ""), R"({"task_type":"x","conversation_id":"x"})");

    // history: a turn without answer sends its prompt alone; the last answer of a turn counts
    test::ExecScript(
        "DELETE FROM llm_anfragen; INSERT INTO llm_anfragen (CONVERSATION_ID, TURN_NR, ITERATION, "
        "PROMPT, ANTWORT) VALUES ('9', 1, 1, 'Frage 1', ''), ('9', 1, 2, '', 'Antwort A'), "
        "('9', 1, 3, '', 'Antwort B'), ('9', 2, 1, 'Frage 2', NULL), ('10', 1, 1, 'fremd', 'x')");
    auto conn = GetDBConnection();
    // Turn 1 has three rows: the prompt stands in the first, and of the answers '', A and B the
    // last is taken. Turn 2 has a NULL answer, so two user messages follow each other. Frage 3 has
    // no row yet and comes from the argument; the row of conversation 10 must not appear.
    auto msgs = BaueLLMNachrichten(*conn, 9, "Sys", "Frage 3");
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& x : msgs) got.emplace_back(x.Role, x.Content);
    std::vector<std::pair<std::string, std::string>> want{{"system", "Sys"},
                                                          {"user", "Frage 1"},
                                                          {"assistant", "Antwort B"},
                                                          {"user", "Frage 2"},
                                                          {"user", "Frage 3"}};
    EXPECT_EQ(got, want);
    // The rows used made-up conversation numbers; left in place, they could pass for turns of a
    // conversation that a later test creates.
    test::ExecScript("DELETE FROM llm_anfragen");
}

TEST_F(LLM, RefusalsWriteNothing) {
    std::string meier = Login("Meier"), kurz = Login("Kurz");
    // A blank title is accepted for a new conversation and replaced by the default, while renaming
    // to a blank title is among the refusals below.
    json c = Action(meier, "llm/new", Form({{"titel", "  "}}));
    ASSERT_TRUE(c["success"]) << c.dump();
    EXPECT_EQ(c["data"]["titel"], "Neuer Chat");
    std::string id = std::to_string(c["data"]["id"].get<int>());
    // Counted before the refusals and compared after them, so a request that writes its task first
    // and is refused afterwards would show.
    int tasks = test::CountRows("SELECT COUNT(*) AS N FROM aufgaben");
    // The lengths lie one past their bound: 201 characters for a title of at most 200, 480 for a
    // task type of at most 479. "Chat" with a capital letter is refused like "chat", and brackets
    // nested 600 deep get the same error as a plain array.
    struct TCase {
        const char* Name;
        std::string Action, Body, Error;
    } cases[] = {
        {"no id", "llm/get", Form({{"id", "x"}}), "Ungueltige Konversations-ID."},
        {"empty message", "llm/send", Form({{"conversation_id", id}, {"text", "   "}}),
         "Nachricht darf nicht leer sein."},
        {"empty title", "llm/rename", Form({{"id", id}, {"titel", " "}}), "Titel darf nicht leer sein."},
        {"long title", "llm/rename", Form({{"id", id}, {"titel", std::string(201, 'x')}}),
         "Ungültiger Aufruf: Text zu lang für Titel (höchstens 200 Zeichen)"},
        {"no type", "llm/tasks/start", Form({{"task_type", ""}}), "Pflichtparameter \"task_type\" fehlt."},
        {"chat as task", "llm/tasks/start", Form({{"task_type", "Chat"}}),
         "task_type \"chat\" wird ueber das Chat-Widget gesendet, nicht ueber den Tasks-Endpoint."},
        {"long type", "llm/tasks/start", Form({{"task_type", std::string(480, 'x')}}),
         "Ungültiger Aufruf: Text zu lang für task_type (höchstens 479 Zeichen)"},
        {"params array", "llm/tasks/start", Form({{"task_type", "x"}, {"params", "[1]"}}),
         "\"params\" muss ein JSON-Objekt sein."},
        {"params deep", "llm/tasks/start",
         Form({{"task_type", "x"}, {"params", std::string(600, '[') + std::string(600, ']')}}),
         "\"params\" muss ein JSON-Objekt sein."},
        {"params override", "llm/tasks/start",
         Form({{"task_type", "x"}, {"params", R"({"einsatznummer":5})"}}),
         "\"params\" darf task_type, einsatznummer und conversation_id nicht enthalten."},
        {"list without target", "llm/tasks/list", "", "einsatznummer oder lage_id erforderlich."},
        {"task id", "llm/tasks/get", Form({{"aufgabe_id", "x"}}), "Ungueltige Aufgaben-ID."},
        {"command name", "llm/commands_get", Form({{"name", std::string(65, 'a')}}),
         "Ungültiger Command-Name."},
        {"command with dot", "llm/commands_get", Form({{"name", "mit punkt"}}), "Ungültiger Command-Name."},
        {"missing command", "llm/commands_get", Form({{"name", "fehlt"}}), "Command nicht gefunden."},
    };
    for (auto& tc : cases) {
        json r = Action(meier, tc.Action, tc.Body);
        EXPECT_EQ(r["success"], false) << tc.Name << r.dump();
        EXPECT_EQ(r["error"], tc.Error) << tc.Name;
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben"), tasks);
    // another user's conversation
    long status = 0;
    // The status pointer makes Action accept a body that is no JSON, since here the HTTP status is
    // what counts.
    Action(kurz, "llm/get", Form({{"id", id}}), &status);
    EXPECT_EQ(status, 403);
    Action(kurz, "llm/rename", Form({{"id", id}, {"titel", "Meins"}}), &status);
    EXPECT_EQ(status, 403);
    // Relies on Kurz having no conversation yet. The test that creates one is defined last, and
    // gtest runs the tests of a suite in the order of definition unless told to shuffle.
    EXPECT_EQ(Action(kurz, "llm/list")["data"].size(), 0u);
    // The title is unchanged, so the refused rename wrote nothing.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM llm_conversations WHERE TITEL = 'Neuer Chat'"), 1);
}

// No fake interface runs in this test, so the tasks keep the states that the SQL below gives them.
TEST_F(LLM, StatusCommandsAndTasks) {
    std::string meier = Login("Meier");
    json s = Action(meier, "llm/status");
    EXPECT_EQ(s["data"], json::parse(R"({"active":true,"anstId":7,"benutzer":"Meier"})"));
    json list = Action(meier, "llm/commands_list");
    // The name is the file name in lower case without its extension. The prompts without a usable
    // header or name are left out of the list, yet ohne and offen can still be fetched by name
    // below.
    EXPECT_EQ(list["data"], json::parse(R"([{"name":"lagebild","description":"Lagebild erstellen"}])"));
    EXPECT_EQ(Action(meier, "llm/commands_get", Form({{"name", "LAGEBILD"}}))["data"]["content"],
              "Fasse zusammen.");
    EXPECT_EQ(Action(meier, "llm/commands_get", Form({{"name", "ohne"}}))["data"]["content"], "Nur Text");
    // A header that is never closed counts as text: the whole file comes back, with CRLF line ends
    // and without the last line break.
    EXPECT_EQ(Action(meier, "llm/commands_get", Form({{"name", "offen"}}))["data"]["content"],
              "---\r\ndescription: offen");

    test::ExecScript("DELETE FROM aufgaben");
    json t1 = Action(meier, "llm/tasks/start", Form({{"task_type", "lage"}, {"params", R"({"lage_id":1})"}}));
    json t2 = Action(meier, "llm/tasks/start", Form({{"task_type", "einsatz"}, {"einsatznummer", "4711"}}));
    ASSERT_TRUE(t1["success"] && t2["success"]) << t1.dump() << t2.dump();
    EXPECT_EQ(t2["data"]["einsatznummer"], 4711);
    int id1 = t1["data"]["aufgabe_id"], id2 = t2["data"]["aufgabe_id"];
    // Sets the end states by hand: the incident's task gets a negative RESULT and stays open, the
    // other gets RESULT 0 and a CLOSE_TIME.
    test::ExecScript(
        "UPDATE aufgaben SET RESULT = -100 WHERE ID = " + std::to_string(id2) +
        "; UPDATE aufgaben SET RESULT = 0, CLOSE_TIME = NOW() WHERE ID = " + std::to_string(id1));
    test::ExecScript(
        "DELETE FROM LF_LAGEN; INSERT INTO LF_LAGEN (ID, NAME, ALLFUNKTIONS) VALUES (1, 'A', 1), "
        "(12, 'B', 1)");
    json byLage = Action(meier, "llm/tasks/list", Form({{"lage_id", "1"}}));
    ASSERT_EQ(byLage["data"].size(), 1u) << byLage.dump();
    // This task has RESULT 0 and a CLOSE_TIME. The list is expected to call it running and
    // tasks/get below to call it fertig, so the two actions derive the status differently.
    EXPECT_EQ(byLage["data"][0]["status"], "running");
    // Lage 12 exists but has no task; the task of Lage 1 must not be found for it although 12
    // begins with the same digit.
    EXPECT_EQ(Action(meier, "llm/tasks/list", Form({{"lage_id", "12"}}))["data"].size(), 0u);
    json byEinsatz = Action(meier, "llm/tasks/list", Form({{"einsatznummer", "4711"}}));
    ASSERT_EQ(byEinsatz["data"].size(), 1u);
    EXPECT_EQ(byEinsatz["data"][0]["status"], "fehler");
    EXPECT_EQ(Action(meier, "llm/tasks/get", Form({{"aufgabe_id", std::to_string(id1)}}))["data"]["status"],
              "fertig");
    // An ID without a task is answered with a status of its own rather than with an error.
    EXPECT_EQ(Action(meier, "llm/tasks/get", Form({{"aufgabe_id", "999999"}}))["data"]["status"],
              "unbekannt");
    test::ExecScript("INSERT INTO llm_anfragen (AUFGABE_ID, ITERATION, ANTWORT, STATUS) VALUES (" +
                     std::to_string(id2) + ", 200, 'kein json', 'fertig')");
    // An answer that is no JSON is still passed on: get returns it as antwort_raw, and the list
    // uses the plain text as its preview.
    json got = Action(meier, "llm/tasks/get", Form({{"aufgabe_id", std::to_string(id2)}}));
    EXPECT_EQ(got["data"]["antwort_raw"], "kein json");
    EXPECT_EQ(Action(meier, "llm/tasks/list", Form({{"einsatznummer", "4711"}}))["data"][0]["preview"],
              "kein json");
}

// A turn end to end: send, the interface answers, the notice reaches the user's channel, get shows it.
TEST_F(LLM, AnswerReachesTheUsersChannel) {
    // The interface announces its answers over the peer's connection to the server, so that link
    // has to stand first.
    ASSERT_TRUE(Peer->WaitForConnections(1));
    test::ExecScript("DELETE FROM aufgaben");
    std::string meier = Login("Meier");
    json c = Action(meier, "llm/new", Form({{"titel", "Lage"}}));
    int conv = c["data"]["id"];
    test::THttpClient http(Base());
    auto jwt = http.Get("/jwt", {"Cookie: vyxweb-Session=" + meier});
    test::TWSClient ws(Server->Port());
    ws.Send(json{{"type", "auth"}, {"AccessToken", jwt.Body}}.dump());
    std::string answer;
    // Takes the reply to the login off the queue; otherwise the next Receive would compare it with
    // the confirmation of the subscription.
    ASSERT_TRUE(ws.Receive(answer));
    // The channel has the user name in lower case, although the login is "Meier".
    ws.Send(R"({"type":"subscribe","channel":"llm/user/meier"})");
    ASSERT_TRUE(ws.Receive(answer));
    ASSERT_EQ(answer, R"({"type":"status","message":"Channel erfolgreich abonniert"})");

    // Answers the tasks of interface 7, the one llm/status reports. Declared after the client, it
    // is destroyed first, also when an ASSERT leaves the test early.
    TFakeLLMInterface program(*Peer, 7);
    json sent = Action(meier, "llm/send",
                       Form({{"conversation_id", std::to_string(conv)}, {"text", "Wie ist die Lage?"}}));
    ASSERT_TRUE(sent["success"]) << sent.dump();
    EXPECT_EQ(sent["data"]["turn_nr"], 1);
    ASSERT_TRUE(ws.Receive(answer, 10000));
    json notice = json::parse(answer);
    EXPECT_EQ(notice["type"], "llm_answer");
    EXPECT_EQ(notice["conversation_id"], std::to_string(conv));
    EXPECT_EQ(notice["aufgabe_id"], sent["data"]["aufgabe_id"]);
    EXPECT_EQ(notice["status"], 1);
    json turn = Action(meier, "llm/get", Form({{"id", std::to_string(conv)}}));
    // No waiting is needed here: the answer row was written before the telegram that caused the
    // notice.
    ASSERT_EQ(turn["data"].size(), 1u) << turn.dump();
    EXPECT_EQ(turn["data"][0]["antwort"], "Antwort auf Wie ist die Lage?");
    EXPECT_EQ(turn["data"][0]["tool_calls"], json::array());
    // the next send is the next turn, also before its answer came
    json second =
        Action(meier, "llm/send", Form({{"conversation_id", std::to_string(conv)}, {"text", "Und jetzt?"}}));
    EXPECT_EQ(second["data"]["turn_nr"], 2);
    // The telegram may reach the peer later than the HTTP answer reaches the test, so the check is
    // repeated until it holds or the wait runs out.
    EXPECT_TRUE(Peer->WaitFor([&] {
        for (auto& t : Peer->Telegrams())
            if (t == "ALARM|AUSLOESEN") return true;
        return false;
    }));
}

// A task's answer notice goes to the channel of the user who started it. Another user of the same
// incident lists the task with its result but gets no notice, and may not listen on the starter's
// channel; the first notice on that user's channel is the answer of its own turn.
TEST_F(LLM, ATasksAnswerReachesItsStarterOnly) {
    ASSERT_TRUE(Peer->WaitForConnections(1));
    test::ExecScript("DELETE FROM aufgaben");
    std::string meier = Login("Meier"), kurz = Login("Kurz");
    // Returns a client whose login reply is already read, so the next message it receives answers
    // the caller's own request.
    auto connect = [&](const std::string& cookie) {
        test::THttpClient http(Base());
        auto jwt = http.Get("/jwt", {"Cookie: vyxweb-Session=" + cookie});
        auto ws = std::make_unique<test::TWSClient>(Server->Port());
        ws->Send(json{{"type", "auth"}, {"AccessToken", jwt.Body}}.dump());
        std::string answer;
        EXPECT_TRUE(ws->Receive(answer));
        EXPECT_EQ(answer, R"({"type":"status","message":"Erfolgreich angemeldet"})");
        return ws;
    };
    auto subscribe = [](test::TWSClient& ws, const std::string& channel) {
        ws.Send(json{{"type", "subscribe"}, {"channel", channel}}.dump());
        std::string answer;
        EXPECT_TRUE(ws.Receive(answer)) << channel;
        return answer;
    };
    const std::string subscribed = R"({"type":"status","message":"Channel erfolgreich abonniert"})";
    auto meierWs = connect(meier), kurzWs = connect(kurz);
    ASSERT_EQ(subscribe(*meierWs, "llm/user/meier"), subscribed);
    // Kurz listens before the task starts, so a notice sent to the wrong channel would lie first
    // in this queue and be caught by the last check of the test.
    ASSERT_EQ(subscribe(*kurzWs, "llm/user/kurz"), subscribed);
    {
        // A connection of its own, because the refusal closes it while kurzWs must stay open for
        // the end of the test.
        auto listener = connect(kurz);
        listener->Send(R"({"type":"subscribe","channel":"llm/user/meier"})");
        ASSERT_TRUE(listener->WaitClosed());
        EXPECT_EQ(listener->CloseReason(),
                  "Keine Berechtigung: Der Channel llm/user/meier ist nicht freigegeben");
    }

    TFakeLLMInterface program(*Peer, 7);
    json task =
        Action(meier, "llm/tasks/start", Form({{"task_type", "zusammenfassung"}, {"einsatznummer", "4711"}}));
    ASSERT_TRUE(task["success"]) << task.dump();
    std::string answer;
    ASSERT_TRUE(meierWs->Receive(answer, 10000));
    json notice = json::parse(answer);
    EXPECT_EQ(notice["type"], "llm_answer");
    EXPECT_EQ(notice["aufgabe_id"], task["data"]["aufgabe_id"]);
    json list = Action(kurz, "llm/tasks/list", Form({{"einsatznummer", "4711"}}));
    ASSERT_EQ(list["data"].size(), 1u) << list.dump();
    EXPECT_EQ(list["data"][0]["add_user"], "Meier");
    EXPECT_EQ(list["data"][0]["status"], "fertig");
    // The preview is the zusammenfassung text taken out of the JSON answer, not the JSON itself.
    EXPECT_EQ(list["data"][0]["preview"], "Alles ruhig");

    json c = Action(kurz, "llm/new", Form({{"titel", "Eigene"}}));
    json sent =
        Action(kurz, "llm/send",
               Form({{"conversation_id", std::to_string(c["data"]["id"].get<int>())}, {"text", "Und?"}}));
    ASSERT_TRUE(sent["success"]) << sent.dump();
    ASSERT_TRUE(kurzWs->Receive(answer, 10000));
    // The message read here is the first since the subscription. Had the notice of Meier's task
    // come to this channel, its task ID would stand here instead.
    EXPECT_EQ(json::parse(answer)["aufgabe_id"], sent["data"]["aufgabe_id"]) << answer;
}

} // namespace
