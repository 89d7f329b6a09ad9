// The assistant of the start page in headless Chromium: a question goes out as a task row, an
// interface program (a thread here) answers, and the answer appears without reloading the page.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "support/browsersuite.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {

// One model call that the interface program writes for a task row.
struct TModelCall {
    int Turn = 1, Iteration = 1;
    std::string Prompt, Antwort, Status, Fehler;
    int Result = 1; // of the task row and the answer telegram
};

// The interface program (a thread): each open task row of interface 3 for which `answer` gives a call
// gets that call written, is closed with its result and announced through the telegram bus.
class TFakeInterface {
public:
    using TAnswer = std::function<std::optional<TModelCall>(const nlohmann::json& request)>;
    explicit TFakeInterface(TAnswer answer) : FAnswer(std::move(answer)) {
        FThread = std::thread([this] { Run(); });
    }
    ~TFakeInterface() {
        FStop = true;
        FThread.join();
    }

private:
    void Run() {
        while (!FStop) {
            try {
                auto conn = GetDBConnection();
                TQuery q(*conn, "SELECT ID, WERT FROM aufgaben WHERE ANST_ID = 3 AND CLOSE_TIME IS NULL");
                q.Open();
                for (; !q.Eof(); q.Next()) {
                    auto w = nlohmann::json::parse(q.Field(1).AsString());
                    auto call = FAnswer(w);
                    if (!call) continue;
                    const int id = q.Field(0).AsInteger();
                    const std::string conv = w["conversation_id"].get<std::string>();
                    TQuery ins(
                        *conn,
                        "INSERT INTO llm_anfragen (CONVERSATION_ID, TURN_NR, ITERATION, PROMPT, ANTWORT, "
                        "STATUS, FEHLER, STARTED_AT, FINISHED_AT, AUFGABE_ID) VALUES (:c, :t, :i, :p, :a, "
                        ":s, :f, NOW(), NOW(), :id)");
                    ins.ParamByName("c") = conv;
                    ins.ParamByName("t") = call->Turn;
                    ins.ParamByName("i") = call->Iteration;
                    ins.ParamByName("p") = call->Prompt;
                    ins.ParamByName("a") = call->Antwort;
                    ins.ParamByName("s") = call->Status;
                    ins.ParamByName("f") = call->Fehler;
                    ins.ParamByName("id") = id;
                    ins.ExecSQL();
                    TQuery done(*conn, "UPDATE aufgaben SET CLOSE_TIME = NOW(), RESULT = :r WHERE ID = :id");
                    done.ParamByName("r") = call->Result;
                    done.ParamByName("id") = id;
                    done.ExecSQL();
                    sendtelegramm("UPDATE|LLM|ANTWORT|" + conv + "|" + std::to_string(id) + "|" +
                                  std::to_string(call->Result) + "|Schn_LLM");
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    TAnswer FAnswer;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The question of a chat request: its last message.
// The chat's user "Leiter" (function "ELW 1") and the language-model interface, on emptied tables.
void SeedChat() {
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "aufgaben",
                          "llm_conversations", "llm_anfragen", "schnittstelle_def", "lf_lagen"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Leiter', '" +
        HashPassword("Leiter", "Lage#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
        "('ELW 1', '', NULL, 1, '0');"
        "INSERT INTO schnittstelle_def (ID, DATEINAME, STARTTYP, TYP, PRIO) VALUES (3, 'Schn_LLM.exe', 1, 2, "
        "0)");
}

// Logs "Leiter" in from the login page; false when the start page does not come.
bool LoginLeiter(test::TWebDriver& driver, const std::string& base) {
    driver.Navigate(base + "/");
    driver.Type("#benutzer", "Leiter");
    driver.Type("#passwort", "Lage#2024");
    driver.Click("#anmeldung button[type=submit]");
    return driver.WaitForText("h1.seitentitel", "Übersicht");
}

std::string Question(const nlohmann::json& w) {
    return w["messages"].back()["content"].get<std::string>();
}

TEST(BrowserLLM, AQuestionGetsItsAnswer) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs);
    ASSERT_FALSE(base.empty()) << error;
    SeedChat();

    TFakeInterface program([](const nlohmann::json& w) {
        TModelCall call;
        call.Turn = w["turn_nr"].get<int>();
        call.Prompt = Question(w);
        call.Antwort = "Zwei Fahrzeuge sind im Einsatz.";
        return std::optional<TModelCall>(call);
    });

    test::TWebDriver driver;
    ASSERT_TRUE(driver.Start(&error)) << error;
    ASSERT_TRUE(LoginLeiter(driver, base)) << driver.CurrentUrl();
    driver.WaitForVisible("#assistent-text");
    // the page's WebSocket has subscribed to the user's channel
    EXPECT_TRUE(driver.WaitFor([&] {
        return server.LogText().find("Channel abonniert: llm/user/leiter") != std::string::npos;
    })) << server.LogText();
    driver.Type("#assistent-text", "Wie viele Fahrzeuge sind im Einsatz?");
    driver.Click("#assistent-formular button[type=submit]");
    EXPECT_TRUE(
        driver.WaitForText("#assistent-verlauf .assistent-antwort", "Zwei Fahrzeuge sind im Einsatz."));
    EXPECT_EQ(driver.Text("#assistent-verlauf .assistent-frage"), "Wie viele Fahrzeuge sind im Einsatz?");
    test::SaveShot(driver, "assistent");
}

// The panel: a failed turn shows its own error (not the answer before it), the open conversation survives
// a reload, rename and delete work from the panel, a prompt command fills the question.
TEST(BrowserLLM, TheNotifiedTurnItsErrorAndTheConversationList) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    server.Folder().Write("prompts/lage.md",
                          "---\ndescription: Lagebericht\n---\nFasse die Lage in drei Sätzen zusammen.\n");
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs);
    ASSERT_FALSE(base.empty()) << error;
    SeedChat();

    // the interface program: a question holding "Fehler" fails with an error text
    TFakeInterface program([](const nlohmann::json& w) {
        TModelCall call;
        call.Turn = w["turn_nr"].get<int>();
        call.Prompt = Question(w);
        const bool fehler = call.Prompt.find("Fehler") != std::string::npos;
        call.Antwort = fehler ? std::string() : "Antwort auf: " + call.Prompt;
        call.Status = fehler ? "error" : "ok";
        call.Fehler = fehler ? "Zeitüberschreitung beim Modell" : "";
        call.Result = fehler ? -99 : 1;
        return std::optional<TModelCall>(call);
    });

    test::TWebDriver driver;
    ASSERT_TRUE(driver.Start(&error)) << error;
    ASSERT_TRUE(LoginLeiter(driver, base)) << driver.CurrentUrl();
    driver.WaitForVisible("#assistent-text");
    EXPECT_TRUE(driver.WaitFor(
        [&] { return server.LogText().find("Channel abonniert: llm/user/leiter") != std::string::npos; }));
    auto ask = [&](const std::string& text) {
        driver.Type("#assistent-text", text);
        driver.Click("#assistent-formular button[type=submit]");
    };
    auto count = [&](const std::string& css) { return driver.FindAll(css).size(); };

    ask("Wie ist die Lage?");
    ASSERT_TRUE(
        driver.WaitForText("#assistent-verlauf .assistent-antwort", "Antwort auf: Wie ist die Lage?"));
    ask("Bitte einen Fehler");
    ASSERT_TRUE(driver.WaitForText("#assistent-verlauf .assistent-fehler", "Zeitüberschreitung beim Modell"));
    EXPECT_EQ(count("#assistent-verlauf .assistent-antwort"), 1u);
    EXPECT_EQ(count("#assistent-verlauf .assistent-wartet"), 0u);
    ask("Und jetzt?");
    ASSERT_TRUE(
        driver.WaitForText("#assistent-verlauf .assistent-antwort:last-child", "Antwort auf: Und jetzt?"));

    // after a reload the conversation is open again, turn by turn
    driver.Navigate(base + "/");
    ASSERT_TRUE(driver.WaitFor([&] { return count("#assistent-verlauf p") == 6u; }))
        << driver.TextContent("#assistent-verlauf");
    EXPECT_EQ(driver.Text("#assistent-verlauf p:nth-child(4)"), "Zeitüberschreitung beim Modell");
    EXPECT_EQ(
        driver.Execute("return document.getElementById('assistent-unterhaltung').selectedOptions[0].text;"),
        "Wie ist die Lage?");

    // rename; an empty title is refused beside the form
    driver.Click("#assistent-umbenennen");
    driver.Type("#assistent-neuer-titel", " ");
    driver.Click("#assistent-titel-formular button[type=submit]");
    EXPECT_TRUE(
        driver.WaitForText("#assistent-titel-formular + .formular-meldung", "Titel darf nicht leer sein."));
    driver.Type("#assistent-neuer-titel", "Lagefragen");
    driver.Click("#assistent-titel-formular button[type=submit]");
    EXPECT_TRUE(driver.WaitFor([&] {
        return driver.Execute(
                   "return document.getElementById('assistent-unterhaltung').selectedOptions[0].text;") ==
               "Lagefragen";
    }));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM llm_conversations WHERE TITEL = 'Lagefragen'"), 1);

    // a prompt command fills the question
    driver.Execute("const s = document.getElementById('assistent-befehl'); s.value = 'lage'; "
                   "s.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(driver.WaitFor([&] {
        return driver.Property(driver.Element("#assistent-text"), "value") ==
               "Fasse die Lage in drei Sätzen zusammen.";
    }));
    test::SaveShot(driver, "assistent-unterhaltungen");

    // delete, confirmed in the page's dialog
    driver.Click("#assistent-loeschen");
    driver.Click("#bestaetigung-ja");
    EXPECT_TRUE(driver.WaitFor([&] { return count("#assistent-unterhaltung option") == 1u; }));
    EXPECT_EQ(count("#assistent-verlauf p"), 0u);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM llm_conversations"), 0);
}

// Tasks of the language model in the panel: started for an incident or a situation, listed with their
// state, the result shown (a summary, the whole JSON, or the error) and the list following the notices.
TEST(BrowserLLM, TasksAreStartedListedAndTheirResultsShown) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << test::kNoBrowser;
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs);
    ASSERT_FALSE(base.empty()) << error;
    SeedChat();
    test::ExecScript("INSERT INTO lf_lagen (ID, NAME, ALLFUNKTIONS, AKTIV) VALUES (2, 'Hochwasser', 1, 1)");

    // the interface program: a task of type "fehlt" fails, "text" answers plain text, others a summary;
    // an answer waits until the test releases it
    std::atomic<bool> release{false};
    TFakeInterface program([&](const nlohmann::json& w) -> std::optional<TModelCall> {
        if (!release) return std::nullopt;
        const std::string type = w["task_type"].get<std::string>();
        TModelCall call;
        call.Iteration = 200;
        if (type == "fehlt") {
            call.Status = "fehler";
            call.Fehler = "Keine Einsatzdaten gefunden";
            call.Result = -100;
        } else {
            call.Status = "fertig";
            call.Antwort =
                type == "text"
                    ? "Kein JSON, nur Text."
                    : nlohmann::json{{"zusammenfassung", "Drei Fahrzeuge vor Ort."}, {"anfrage", w}}.dump();
        }
        return call;
    });

    test::TWebDriverOptions fenster;
    fenster.Height = 1400; // the panel whole in the screenshot
    test::TWebDriver driver(fenster);
    ASSERT_TRUE(driver.Start(&error)) << error;
    ASSERT_TRUE(LoginLeiter(driver, base)) << driver.CurrentUrl();
    driver.WaitForVisible("#assistent-aufgaben");
    EXPECT_TRUE(driver.WaitFor(
        [&] { return server.LogText().find("Channel abonniert: llm/user/leiter") != std::string::npos; }));
    auto rows = [&] { return driver.FindAll("#assistent-aufgabenliste tbody tr").size(); };
    auto start = [&](const std::string& type, const std::string& params) {
        driver.Type("#assistent-aufgabe-typ", type);
        driver.Type("#assistent-aufgabe-params", params);
        driver.Click("#assistent-aufgaben-formular button[type=submit]");
    };

    // without a number nothing is started; an incident without tasks says so
    start("zusammenfassung", "");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgaben-formular + .formular-meldung",
                                   "Bitte geben Sie die Nummer des Einsatzes oder der Lage an."));
    driver.Type("#assistent-aufgaben-nummer", "4711");
    driver.Click("#assistent-aufgaben-anzeigen");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgaben-leer", "noch keine Aufgaben"));

    // the server's refusals stand beside the form and write nothing
    start("chat", "");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgaben-formular + .formular-meldung",
                                   "task_type \"chat\" wird ueber das Chat-Widget gesendet"));
    start("zusammenfassung", "[1, 2]");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgaben-formular + .formular-meldung",
                                   "\"params\" muss ein JSON-Objekt sein."));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben"), 0);

    // a task runs, then its answer arrives without a reload: list and opened result follow
    start("zusammenfassung", "{\"stunden\": 3}");
    ASSERT_TRUE(driver.WaitFor([&] { return rows() == 1u; }));
    EXPECT_EQ(driver.Text("#assistent-aufgabenliste tbody tr .aufgabe-status"), "läuft");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-zusammenfassung", "Das Ergebnis wird erstellt"));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM aufgaben WHERE EINSATZNUMMER = 4711 AND TEXT = "
                              "'LLM-Task zusammenfassung #4711'"),
              1);
    release = true;
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabenliste tbody tr .aufgabe-status", "fertig"));
    EXPECT_TRUE(
        driver.WaitForText("#assistent-aufgabenliste tbody tr .aufgabe-vorschau", "Drei Fahrzeuge vor Ort."));
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-zusammenfassung", "Drei Fahrzeuge vor Ort."));
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-antwort", "\"stunden\": 3"));

    // a failed task shows its error, a plain-text answer is shown as it is
    start("fehlt", "");
    EXPECT_TRUE(driver.WaitFor([&] { return rows() == 2u; }));
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-fehler", "Keine Einsatzdaten gefunden"));
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabenliste tbody tr:first-child .aufgabe-status",
                                   "fehlgeschlagen"));
    start("text", "");
    EXPECT_TRUE(driver.WaitFor([&] { return rows() == 3u; }));
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-antwort", "Kein JSON, nur Text."));
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir) {
        driver.Execute("document.getElementById('assistent').scrollIntoView();");
        driver.SaveScreenshot(std::string(dir) + "/assistent-aufgaben.png");
    }

    // an older task opened from the list
    driver.Click("#assistent-aufgabenliste tbody tr:last-child .aufgabe-oeffnen");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-art", "zusammenfassung"));
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabe-zusammenfassung", "Drei Fahrzeuge vor Ort."));

    // a situation's task carries the situation's number; the choice survives a reload
    driver.Execute("const s = document.getElementById('assistent-aufgaben-bezug'); s.value = 'lage';");
    driver.Type("#assistent-aufgaben-nummer", "2");
    driver.Click("#assistent-aufgaben-anzeigen");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgaben-leer", "noch keine Aufgaben"));
    start("lagebild", "");
    EXPECT_TRUE(driver.WaitForText("#assistent-aufgabenliste tbody tr .aufgabe-status", "fertig"));
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM aufgaben WHERE EINSATZNUMMER = -1 AND WERT = "
                        "'{\"task_type\":\"lagebild\",\"conversation_id\":\"lagebild\",\"lage_id\":2}'"),
        1);
    driver.Navigate(base + "/");
    ASSERT_TRUE(driver.WaitFor([&] { return rows() == 1u; }));
    EXPECT_EQ(driver.Property(driver.Element("#assistent-aufgaben-bezug"), "value"), "lage");
    EXPECT_EQ(driver.Text("#assistent-aufgabenliste tbody tr td:nth-child(2)"), "lagebild");
}

} // namespace
