// The assistant of the start page in headless Chromium: a question goes out as a task row, an
// interface program (a thread here) answers, and the answer appears without reloading the page.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/passwordhash.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "support/pageserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/webdriver.h"

using namespace vyx;

namespace {

// The user "Leiter" and the language-model interface program (id 3), no conversations or tasks.
void ResetAssistantData() {
    test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen", "aufgaben",
                          "llm_conversations", "llm_anfragen", "schnittstelle_def"});
    test::ExecScript(
        "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES ('Leiter', '" +
        HashPassword("Leiter", "Lage#2024") +
        "', 1, 0, 0);"
        "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) VALUES "
        "('ELW 1', '', NULL, 1, '0');"
        "INSERT INTO schnittstelle_def (ID, DATEINAME, STARTTYP, TYP, PRIO) VALUES (3, 'Schn_LLM.exe', 1, 2, "
        "0)");
}

TEST(BrowserLLM, AQuestionGetsItsAnswer) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs);
    ASSERT_FALSE(base.empty()) << error;
    ResetAssistantData();

    // the interface program
    std::atomic<bool> stop{false};
    std::thread program([&] {
        while (!stop) {
            try {
                auto conn = GetDBConnection();
                TQuery q(*conn, "SELECT ID, WERT FROM aufgaben WHERE ANST_ID = 3 AND CLOSE_TIME IS NULL");
                q.Open();
                for (; !q.Eof(); q.Next()) {
                    auto w = nlohmann::json::parse(q.Field(1).AsString());
                    TQuery ins(
                        *conn,
                        "INSERT INTO llm_anfragen (CONVERSATION_ID, TURN_NR, ITERATION, PROMPT, ANTWORT, "
                        "AUFGABE_ID) VALUES (:c, :t, 1, :p, 'Zwei Fahrzeuge sind im Einsatz.', :id)");
                    ins.ParamByName("c") = w["conversation_id"].get<std::string>();
                    ins.ParamByName("t") = w["turn_nr"].get<int>();
                    ins.ParamByName("p") = w["messages"].back()["content"].get<std::string>();
                    ins.ParamByName("id") = q.Field(0).AsInteger();
                    ins.ExecSQL();
                    TQuery done(*conn, "UPDATE aufgaben SET CLOSE_TIME = NOW(), RESULT = 1 WHERE ID = :id");
                    done.ParamByName("id") = q.Field(0).AsInteger();
                    done.ExecSQL();
                    sendtelegramm("UPDATE|LLM|ANTWORT|" + w["conversation_id"].get<std::string>() + "|" +
                                  q.Field(0).AsString() + "|1|Schn_LLM");
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    test::TWebDriver driver;
    ASSERT_TRUE(driver.Start(&error)) << error;
    driver.Navigate(base + "/");
    driver.Type("#benutzer", "Leiter");
    driver.Type("#passwort", "Lage#2024");
    driver.Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(driver.WaitForText("h1.seitentitel", "Übersicht")) << driver.CurrentUrl();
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
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        driver.SaveScreenshot(std::string(dir) + "/assistent.png");
    stop = true;
    program.join();
}

// The panel: a failed turn shows its own error (not the answer before it), the open conversation survives
// a reload, rename and delete work from the panel, a prompt command fills the question.
TEST(BrowserLLM, TheNotifiedTurnItsErrorAndTheConversationList) {
    if (!test::TWebDriver::Available()) GTEST_SKIP() << "chromium oder chromedriver ist nicht installiert";
    test::TTestServer server(test::DefaultIni("[Logging]\nDebug=1"));
    server.Folder().Write("prompts/lage.md",
                          "---\ndescription: Lagebericht\n---\nFasse die Lage in drei Sätzen zusammen.\n");
    std::string error;
    const std::string base = test::StartWithPages(server, error, test::UseCachedKeyPairs);
    ASSERT_FALSE(base.empty()) << error;
    ResetAssistantData();

    // the interface program: a question holding "Fehler" fails with an error text
    std::atomic<bool> stop{false};
    std::thread program([&] {
        while (!stop) {
            try {
                auto conn = GetDBConnection();
                TQuery q(*conn, "SELECT ID, WERT FROM aufgaben WHERE ANST_ID = 3 AND CLOSE_TIME IS NULL");
                q.Open();
                for (; !q.Eof(); q.Next()) {
                    auto w = nlohmann::json::parse(q.Field(1).AsString());
                    const std::string frage = w["messages"].back()["content"].get<std::string>();
                    const bool fehler = frage.find("Fehler") != std::string::npos;
                    TQuery ins(*conn,
                               "INSERT INTO llm_anfragen (CONVERSATION_ID, TURN_NR, ITERATION, PROMPT, ANTWORT, "
                               "STATUS, FEHLER, AUFGABE_ID) VALUES (:c, :t, 1, :p, :a, :s, :f, :id)");
                    ins.ParamByName("c") = w["conversation_id"].get<std::string>();
                    ins.ParamByName("t") = w["turn_nr"].get<int>();
                    ins.ParamByName("p") = frage;
                    ins.ParamByName("a") = fehler ? std::string() : "Antwort auf: " + frage;
                    ins.ParamByName("s") = std::string(fehler ? "error" : "ok");
                    ins.ParamByName("f") = fehler ? std::string("Zeitüberschreitung beim Modell") : std::string();
                    ins.ParamByName("id") = q.Field(0).AsInteger();
                    ins.ExecSQL();
                    TQuery done(*conn, "UPDATE aufgaben SET CLOSE_TIME = NOW(), RESULT = :r WHERE ID = :id");
                    done.ParamByName("r") = fehler ? -99 : 1;
                    done.ParamByName("id") = q.Field(0).AsInteger();
                    done.ExecSQL();
                    sendtelegramm("UPDATE|LLM|ANTWORT|" + w["conversation_id"].get<std::string>() + "|" +
                                  q.Field(0).AsString() + "|" + (fehler ? "-99" : "1") + "|Schn_LLM");
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    test::TWebDriver driver;
    ASSERT_TRUE(driver.Start(&error)) << error;
    driver.Navigate(base + "/");
    driver.Type("#benutzer", "Leiter");
    driver.Type("#passwort", "Lage#2024");
    driver.Click("#anmeldung button[type=submit]");
    ASSERT_TRUE(driver.WaitForText("h1.seitentitel", "Übersicht")) << driver.CurrentUrl();
    driver.WaitForVisible("#assistent-text");
    EXPECT_TRUE(driver.WaitFor([&] {
        return server.LogText().find("Channel abonniert: llm/user/leiter") != std::string::npos;
    }));
    auto ask = [&](const std::string& text) {
        driver.Type("#assistent-text", text);
        driver.Click("#assistent-formular button[type=submit]");
    };
    auto count = [&](const std::string& css) { return driver.FindAll(css).size(); };

    ask("Wie ist die Lage?");
    ASSERT_TRUE(driver.WaitForText("#assistent-verlauf .assistent-antwort", "Antwort auf: Wie ist die Lage?"));
    ask("Bitte einen Fehler");
    ASSERT_TRUE(driver.WaitForText("#assistent-verlauf .assistent-fehler", "Zeitüberschreitung beim Modell"));
    EXPECT_EQ(count("#assistent-verlauf .assistent-antwort"), 1u);
    EXPECT_EQ(count("#assistent-verlauf .assistent-wartet"), 0u);
    ask("Und jetzt?");
    ASSERT_TRUE(driver.WaitForText("#assistent-verlauf .assistent-antwort:last-child", "Antwort auf: Und jetzt?"));

    // after a reload the conversation is open again, turn by turn
    driver.Navigate(base + "/");
    ASSERT_TRUE(driver.WaitFor([&] { return count("#assistent-verlauf p") == 6u; }))
        << driver.TextContent("#assistent-verlauf");
    EXPECT_EQ(driver.Text("#assistent-verlauf p:nth-child(4)"), "Zeitüberschreitung beim Modell");
    EXPECT_EQ(driver.Execute("return document.getElementById('assistent-unterhaltung').selectedOptions[0].text;"),
              "Wie ist die Lage?");

    // rename; an empty title is refused beside the form
    driver.Click("#assistent-umbenennen");
    driver.Type("#assistent-neuer-titel", " ");
    driver.Click("#assistent-titel-formular button[type=submit]");
    EXPECT_TRUE(driver.WaitForText("#assistent-titel-formular + .formular-meldung", "Titel darf nicht leer sein."));
    driver.Type("#assistent-neuer-titel", "Lagefragen");
    driver.Click("#assistent-titel-formular button[type=submit]");
    EXPECT_TRUE(driver.WaitFor([&] {
        return driver.Execute("return document.getElementById('assistent-unterhaltung').selectedOptions[0].text;") ==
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
    if (const char* dir = std::getenv("VYX_TEST_SCREENSHOTS"); dir && *dir)
        driver.SaveScreenshot(std::string(dir) + "/assistent-unterhaltungen.png");

    // delete, confirmed in the page's dialog
    driver.Click("#assistent-loeschen");
    driver.Click("#bestaetigung-ja");
    EXPECT_TRUE(driver.WaitFor([&] { return count("#assistent-unterhaltung option") == 1u; }));
    EXPECT_EQ(count("#assistent-verlauf p"), 0u);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM llm_conversations"), 0);
    stop = true;
    program.join();
}

} // namespace
