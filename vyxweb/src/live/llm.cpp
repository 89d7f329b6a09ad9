/*
 * Serves the chat and task requests for a language model without calling the model here. A send or
 * a task start writes a row with the request as JSON into AUFGABEN and raises a telegram; answers
 * are later read from llm_anfragen and llm_tool_calls. When an answer telegram arrives, its owner
 * is looked up and notified over the WebSocket channel of that user. Turn numbers are derived from
 * both tables under a lock per conversation, so the format of the task rows' TEXT and WERT is read
 * back here and must stay in step with its readers. Prompt commands come from Markdown files in a
 * folder beside the program.
 */
#include "live/llm.h"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "auth/rechte.h"
#include "common/fileutil.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/http/websocket.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "live/wspush.h"

namespace vyx {

using ojson = nlohmann::ordered_json;

// Stands in when a conversation's own SYSTEM_PROMPT is empty; HandleLLMSend appends the page
// context to whichever of the two it uses.
const char* const DefaultLLMSystemPrompt =
    "Du bist ein Assistent fuer Mitarbeiter einer Einsatzleitung. Antworte knapp, sachlich, auf Deutsch. Bei "
    "Fragen zu Einsaetzen, Einsatzmitteln, Patienten, Lage oder Einsatztagebuch nutze die verfuegbaren Tools "
    "-- "
    "rate keine Zahlen. Wenn ein Tool Daten liefert, fasse sie in natuerlicher Sprache zusammen. Gib keine "
    "JSON-Rohdaten wieder.";

namespace {

// Counted in characters, not bytes; new and renamed conversations are refused above it rather than
// cut.
constexpr size_t kTitelLength = 200;
// the task row's TEXT (500) holds "LLM-Task ", the type and " #" with the incident number
constexpr size_t kTaskTypeLength = 500 - 9 - 12;

// Sends of one conversation take their turn numbers one at a time.
std::array<std::mutex, 64> gTurnLocks;
// Conversations whose ids are equal modulo 64 share a mutex, e.g. 5 and 69: they wait for each
// other needlessly but still number correctly. The cast keeps the index in range for a negative id
// too. The locks hold within this process, not across several.
std::mutex& TurnLock(int conversationId) {
    return gTurnLocks[size_t(conversationId) % gTurnLocks.size()];
}

// Bytes that are not valid UTF-8 become the replacement character instead of raising, so one badly
// encoded database text does not fail a whole answer. Members keep their insertion order, which
// the task queries rely on.
std::string Dump(const ojson& j) {
    // compact, every character outside printable ASCII as an escape
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Yields the text with its surrounding quotes and escapes, ready to be joined into hand-built JSON
// as in LLMFehler.
std::string Quote(const std::string& text) {
    return Dump(ojson(text));
}

// Errors go out with 200 as well; the client tells them apart by the "success" member. Refusals
// thrown as TRefusal do not pass through here.
void Reply(TResponseInfo& response, const std::string& body) {
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.ContentText = body;
}

// On a missing or non-numeric parameter `value` stays as it was: a caller that ignores the result
// must preset it, one that does not must return on false.
bool ParamInt(const TRequestInfo& request, const char* name, int& value) {
    auto v = TryStrToInt(Trim(GetRequestParam(name, request)));
    if (!v) return false;
    value = *v;
    return true;
}

// NULL becomes the number 0, so the client gets a number in these members and cannot tell a
// missing value from a zero.
ojson IntOrZero(TField& f) {
    return f.IsNull() ? 0 : f.AsLargeInt();
}

// The "task_type" of a request text: after its opening quote up to the next quote.
std::string TaskTypeOf(const std::string& wert) {
    // A plain text search instead of a parse: in {"task_type":"bericht","einsatznummer":12} it
    // finds the member name, then the colon, then the quote after it, and returns bericht. If the
    // colon is missing, the second search starts at npos and finds nothing, so the result is
    // empty.
    size_t at = wert.find("\"task_type\"");
    if (at == std::string::npos) return std::string();
    at = wert.find('"', wert.find(':', at));
    if (at == std::string::npos) return std::string();
    size_t end = wert.find('"', at + 1);
    return end == std::string::npos ? std::string() : wert.substr(at + 1, end - at - 1);
}

// Shared by chat and task requests. `einsatznummer` is -1 for a row without incident, which
// NextTurn and the task list query for. The telegram follows the insert, so a failing insert
// raises before anything is announced. User and text are cut to the given lengths, while `wert` is
// stored whole because cut JSON could not be read again.
int InsertTask(TDBConnection& conn, const std::string& benutzer, int anstId, int einsatznummer,
               const std::string& wert, const std::string& text) {
    TQuery q(conn,
             "INSERT INTO AUFGABEN (ADD_USER, ADD_TIME, ALARM, ANST_ID, FREE, EINSATZNUMMER, WERT, TEXT) "
             "VALUES (:user, NOW(), 1, :anst, 1, :enr, :wert, :text)");
    q.ParamByName("user") = Utf8Copy(benutzer, 50);
    q.ParamByName("anst") = anstId;
    q.ParamByName("enr") = einsatznummer;
    q.ParamByName("wert") = wert;
    q.ParamByName("text") = Utf8Copy(text, 500);
    q.ExecSQL();
    int id = int(q.LastInsertId());
    sendtelegramm("ALARM|AUSLOESEN");
    return id;
}

// Page context of the system prompt: only short values without line breaks or quotes, and a path of
// this server.
bool SafePageText(const std::string& s) {
    // An empty text passes. Quotes are barred because the title is put between quotes in the
    // system prompt, and line breaks because they could start a new paragraph there.
    return Utf8Length(s) <= 200 && s.find_first_of("\r\n\"") == std::string::npos;
}
// Stricter than the title: "/lage/12" passes, "/lage?id=12" fails at the question mark and is
// dropped as a whole, not shortened. The loop runs over unsigned char since isalnum is undefined
// for negative values.
bool SafePagePath(const std::string& s) {
    if (!SafePageText(s) || s.empty() || s[0] != '/') return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '/' || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

// Without an active interface the lookup gives -1, so the client sees active false together with
// anstId -1.
void HandleLLMStatus(TRequestInfo&, TResponseInfo& response, TSession* session) {
    auto conn = GetDBConnection();
    int anst = AktiveLLMSchnittstelle(*conn);
    ojson data;
    data["active"] = anst > 0;
    data["anstId"] = anst;
    data["benutzer"] = LoginContext(session).Benutzer;
    LLMErfolg(response, Dump(data));
}

// Sorted by the latest model call, or by the creation time for a conversation that has none yet.
// The id is cast because CONVERSATION_ID is handled as text: tasks put values such as "bericht:12"
// there.
void HandleLLMList(TRequestInfo&, TResponseInfo& response, TSession* session) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT c.ID, c.TITEL, c.ZEITSTEMPEL, (SELECT MAX(a.STARTED_AT) FROM llm_anfragen a WHERE "
             "a.CONVERSATION_ID = CAST(c.ID AS CHAR)) AS LAST_MSG FROM llm_conversations c WHERE "
             "c.BENUTZER = :benutzer ORDER BY COALESCE(LAST_MSG, c.ZEITSTEMPEL) DESC, c.ID DESC");
    q.ParamByName("benutzer") = LoginContext(session).Benutzer;
    q.Open();
    ojson list = ojson::array();
    for (; !q.Eof(); q.Next()) {
        ojson item;
        item["id"] = q.FieldByName("ID").AsLargeInt();
        item["titel"] = q.FieldByName("TITEL").AsString();
        item["zeitstempel"] = q.FieldByName("ZEITSTEMPEL").AsString();
        item["last_msg"] = q.FieldByName("LAST_MSG").AsString();
        list.push_back(std::move(item));
    }
    LLMErfolg(response, Dump(list));
}

void HandleLLMGet(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id;
    if (!ParamInt(request, "id", id)) return LLMFehler(response, "Ungueltige Konversations-ID.");
    auto conn = GetDBConnection();
    // Raises for a foreign or unknown conversation, so it has to come before the first read of its
    // contents.
    PruefeKonversationsBesitzer(*conn, id, LoginContext(session).Benutzer);
    TQuery q(*conn, "SELECT * FROM llm_anfragen WHERE CONVERSATION_ID = :id ORDER BY TURN_NR, ITERATION, ID");
    // Bound as text, since a numeric comparison would make the database convert every
    // CONVERSATION_ID to a number first.
    q.ParamByName("id") = std::to_string(id);
    q.Open();
    ojson rows = ojson::array();
    std::vector<int64_t> ids;
    for (; !q.Eof(); q.Next()) {
        ojson r;
        r["id"] = q.FieldByName("ID").AsLargeInt();
        r["turn_nr"] = IntOrZero(q.FieldByName("TURN_NR"));
        r["iteration"] = IntOrZero(q.FieldByName("ITERATION"));
        // The JSON names are the column names in lower case: "started_at" is read from STARTED_AT.
        // A name added here needs a column spelled the same way.
        for (const char* c :
             {"prompt", "antwort", "status", "finish_reason", "fehler", "started_at", "finished_at"})
            r[c] = q.FieldByName(UpperCase(c)).AsString();
        for (const char* c :
             {"aufgabe_id", "prompt_tokens", "completion_tokens", "total_tokens", "duration_ms"})
            r[c] = IntOrZero(q.FieldByName(UpperCase(c)));
        // Set for each row, so a model call without tool calls still shows an empty list instead
        // of a missing member.
        r["tool_calls"] = ojson::array();
        ids.push_back(q.FieldByName("ID").AsLargeInt());
        rows.push_back(std::move(r));
    }
    // Fetches the tool calls of all rows at once instead of one query per row; ids 4, 7 and 9
    // become the text "4,7,9" for FIND_IN_SET.
    if (!ids.empty()) {
        // one query over the rows' ids (integers of our own, joined as text)
        std::string list;
        for (int64_t i : ids) list += (list.empty() ? "" : ",") + std::to_string(i);
        TQuery t(*conn,
                 "SELECT * FROM llm_tool_calls WHERE FIND_IN_SET(ANFRAGE_ID, :ids) ORDER BY ANFRAGE_ID, ID");
        t.ParamByName("ids") = list;
        t.Open();
        // A new map entry starts as JSON null, and the first push_back turns it into an array.
        // Calls keep the order of the query within their group.
        std::map<int64_t, ojson> groups;
        for (; !t.Eof(); t.Next()) {
            ojson c;
            c["tool_name"] = t.FieldByName("TOOL_NAME").AsString();
            c["arguments_json"] = t.FieldByName("ARGUMENTS_JSON").AsString();
            c["result_json"] = t.FieldByName("RESULT_JSON").AsString();
            c["result_row_count"] = IntOrZero(t.FieldByName("RESULT_ROW_COUNT"));
            c["duration_ms"] = IntOrZero(t.FieldByName("DURATION_MS"));
            c["status"] = t.FieldByName("STATUS").AsString();
            c["fehler"] = t.FieldByName("FEHLER").AsString();
            groups[t.FieldByName("ANFRAGE_ID").AsLargeInt()].push_back(std::move(c));
        }
        for (auto& r : rows) {
            // The group can be moved out because a row id occurs once in the list, so no later row
            // asks for the same group.
            auto it = groups.find(r["id"].get<int64_t>());
            if (it != groups.end()) r["tool_calls"] = std::move(it->second);
        }
    }
    LLMErfolg(response, Dump(rows));
}

// A blank title is replaced here, whereas renaming refuses it. SYSTEM_PROMPT is not set by the
// insert, so what the column holds by default decides whether HandleLLMSend falls back to the
// built-in prompt.
void HandleLLMNew(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string titel = Trim(GetRequestParam("titel", request));
    if (titel.empty()) titel = "Neuer Chat";
    if (Utf8Length(titel) > kTitelLength)
        return LLMFehler(response, TextZuLangMeldung("Titel", kTitelLength));
    auto conn = GetDBConnection();
    TQuery q(*conn, "INSERT INTO llm_conversations (BENUTZER, TITEL) VALUES (:benutzer, :titel)");
    q.ParamByName("benutzer") = Utf8Copy(LoginContext(session).Benutzer, 20);
    q.ParamByName("titel") = titel;
    q.ExecSQL();
    ojson data;
    data["id"] = q.LastInsertId();
    data["titel"] = titel;
    LLMErfolg(response, Dump(data));
}

void HandleLLMRename(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id;
    if (!ParamInt(request, "id", id)) return LLMFehler(response, "Ungueltige Konversations-ID.");
    std::string titel = Trim(GetRequestParam("titel", request));
    if (titel.empty()) return LLMFehler(response, "Titel darf nicht leer sein.");
    if (Utf8Length(titel) > kTitelLength)
        return LLMFehler(response, TextZuLangMeldung("Titel", kTitelLength));
    auto conn = GetDBConnection();
    // Runs before the update because the UPDATE itself filters by id alone; a foreign conversation
    // ends here with an exception instead of an LLMFehler answer.
    PruefeKonversationsBesitzer(*conn, id, LoginContext(session).Benutzer);
    TQuery q(*conn, "UPDATE llm_conversations SET TITEL = :titel WHERE ID = :id");
    q.ParamByName("titel") = titel;
    q.ParamByName("id") = id;
    q.ExecSQL();
    LLMErfolg(response);
}

void HandleLLMDelete(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id;
    if (!ParamInt(request, "id", id)) return LLMFehler(response, "Ungueltige Konversations-ID.");
    auto conn = GetDBConnection();
    // The DELETE names just the id, so this check is what ties it to the owner.
    PruefeKonversationsBesitzer(*conn, id, LoginContext(session).Benutzer);
    TQuery q(*conn, "DELETE FROM llm_conversations WHERE ID = :id");
    q.ParamByName("id") = id;
    q.ExecSQL();
    LLMErfolg(response);
}

// The next turn: one above the highest of the conversation's model calls and of the chat task rows
// this server wrote for it.
int NextTurn(TDBConnection& conn, int conversationId) {
    // COALESCE turns "no rows" into 0, so the first turn of a conversation is 1.
    TQuery q(conn, "SELECT COALESCE(MAX(TURN_NR), 0) FROM llm_anfragen WHERE CONVERSATION_ID = :id");
    q.ParamByName("id") = std::to_string(conversationId);
    q.Open();
    int turn = q.Field(0).AsInteger();
    // Must match the text ErstelleChatAufgabe writes. For conversation 12 the prefix "LLM-Chat #12
    // Turn " has 18 characters, and from "LLM-Chat #12 Turn 4" the rest is 4. The closing " Turn "
    // keeps conversation 1 from matching rows of 12. Task rows count because a turn just sent may
    // have no model call yet: with 3 as the highest call and 4 as the highest task the next turn
    // is 5.
    std::string prefix = "LLM-Chat #" + std::to_string(conversationId) + " Turn ";
    TQuery t(conn, "SELECT TEXT FROM AUFGABEN WHERE EINSATZNUMMER = -1 AND LEFT(TEXT, :n) = :prefix");
    t.ParamByName("n") = int(prefix.size());
    t.ParamByName("prefix") = prefix;
    t.Open();
    for (; !t.Eof(); t.Next())
        if (auto n = TryStrToInt(t.Field(0).AsString().substr(prefix.size()))) turn = std::max(turn, *n);
    return turn + 1;
}

// Checks the input, then the owner, then the interface; after that it takes the turn lock, builds
// the system prompt and the history and queues the task. The client gets the task id and turn
// number at once, not the model's answer.
void HandleLLMSend(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string benutzer = LoginContext(session).Benutzer;
    std::string userlevel = LoginContext(session).Userlevel;
    if (userlevel.empty()) userlevel = "default";
    int conv;
    if (!ParamInt(request, "conversation_id", conv))
        return LLMFehler(response, "Ungueltige Konversations-ID.");
    std::string text = Trim(GetRequestParam("text", request));
    if (text.empty()) return LLMFehler(response, "Nachricht darf nicht leer sein.");
    // Filled by position, so this order must follow the member order of TLLMContext. The two page
    // values are still raw browser input here and are replaced below before the context is used.
    TLLMContext ctx{benutzer,
                    LoginContext(session).Funktion,
                    LoginContext(session).Abteilung,
                    LoginContext(session).LageId,
                    LoginContext(session).Zusatzfunktionen,
                    GetRequestParam("page_path", request),
                    GetRequestParam("page_title", request)};
    auto conn = GetDBConnection();
    PruefeKonversationsBesitzer(*conn, conv, benutzer);
    int anst = AktiveLLMSchnittstelle(*conn);
    if (anst <= 0) return LLMFehler(response, "Keine aktive LLM-Schnittstelle konfiguriert.");
    // Held until the handler returns. The turn counts as taken once its task row exists, so the
    // lock has to span NextTurn and ErstelleChatAufgabe; released earlier, two parallel sends
    // could both get turn 5.
    std::lock_guard<std::mutex> l(TurnLock(conv));
    int turn = NextTurn(*conn, conv);
    std::string prompt;
    {
        TQuery q(*conn, "SELECT SYSTEM_PROMPT FROM llm_conversations WHERE ID = :id");
        q.ParamByName("id") = conv;
        q.Open();
        prompt = q.Eof() ? std::string() : q.Field(0).AsString();
    }
    if (prompt.empty()) prompt = DefaultLLMSystemPrompt;
    // browser input in the system message: only what cannot break out of its sentence
    std::string title = SafePageText(ctx.PageTitle) ? ctx.PageTitle : std::string();
    std::string path = SafePagePath(ctx.PagePath) ? ctx.PagePath : std::string();
    // Written back so that the session_context of the task carries the same checked values as the
    // prompt, not the raw ones.
    ctx.PageTitle = title;
    ctx.PagePath = path;
    if (!path.empty() || !title.empty())
        prompt +=
            "\r\n\r\nAktueller Seitenkontext: Der Benutzer arbeitet gerade in der Ansicht \"" + title +
            "\" (URL-Pfad: " + path +
            "). Beziehe dich bei Fragen ohne expliziten Referenz automatisch auf diesen Kontext -- z.B. "
            "wenn der Pfad einen Einsatz, ein Einsatzmittel oder eine Lage identifiziert.";
    // The new text is handed over separately because the history is read from llm_anfragen, to
    // which this send has added nothing.
    auto messages = BaueLLMNachrichten(*conn, conv, prompt, text);
    int id = ErstelleChatAufgabe(*conn, benutzer, userlevel, anst, conv, turn, messages, ctx);
    ojson data;
    data["aufgabe_id"] = id;
    data["turn_nr"] = turn;
    LLMErfolg(response, Dump(data));
}

// ---- tasks -----------------------------------------------------------------------------------------

std::string TaskStatus(TField& result, TField& closeTime, bool forGet) {
    // NULL counts as 0, and results of -99 or below are errors for both callers. Otherwise the
    // single view goes by CLOSE_TIME and the list by RESULT being 1, so the callers must pass the
    // right flag.
    int r = result.IsNull() ? 0 : result.AsInteger();
    if (r <= -99) return "fehler";
    if (forGet) return closeTime.IsNull() ? "running" : "fertig";
    return r == 1 ? "fertig" : "running";
}

void HandleLLMTasksStart(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string type = Trim(GetRequestParam("task_type", request));
    if (type.empty()) return LLMFehler(response, "Pflichtparameter \"task_type\" fehlt.");
    if (Utf8Length(type) > kTaskTypeLength)
        return LLMFehler(response, TextZuLangMeldung("task_type", kTaskTypeLength));
    // Chats need a conversation, its owner check and a turn number, none of which this route
    // provides.
    if (SameText(type, "chat"))
        return LLMFehler(
            response,
            "task_type \"chat\" wird ueber das Chat-Widget gesendet, nicht ueber den Tasks-Endpoint.");
    // A missing or non-numeric value leaves -1, meaning a task without incident; 0 and negative
    // numbers are treated alike by ErstelleLLMAufgabe.
    int enr = -1;
    if (auto v = TryStrToInt(Trim(GetRequestParam("einsatznummer", request)))) enr = *v;
    std::string params = Trim(GetRequestParam("params", request));
    if (!params.empty()) {
        ojson p;
        if (!TryParseJSONOrdered(params, p) || !p.is_object())
            return LLMFehler(response, "\"params\" muss ein JSON-Objekt sein.");
        // TaskRequestJSON copies the parameters over the finished object, so a parameter of one of
        // these names would replace the value set by the server.
        for (const char* reserved : {"task_type", "einsatznummer", "conversation_id"})
            if (p.contains(reserved))
                return LLMFehler(
                    response,
                    "\"params\" darf task_type, einsatznummer und conversation_id nicht enthalten.");
    }
    auto conn = GetDBConnection();
    int anst = AktiveLLMSchnittstelle(*conn);
    if (anst <= 0) return LLMFehler(response, "Keine aktive LLM-Schnittstelle konfiguriert.");
    int id = ErstelleLLMAufgabe(*conn, LoginContext(session).Benutzer, type, anst, enr, params);
    ojson data;
    data["aufgabe_id"] = id;
    data["task_type"] = type;
    if (enr > 0) data["einsatznummer"] = enr;
    LLMErfolg(response, Dump(data));
}

void HandleLLMTasksList(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int enr = 0, lage = 0;
    // The results are ignored on purpose: what fails to parse leaves the preset 0, and the check
    // after both decides whether at least one usable number came.
    ParamInt(request, "einsatznummer", enr);
    ParamInt(request, "lage_id", lage);
    if (enr <= 0 && lage <= 0) return LLMFehler(response, "einsatznummer oder lage_id erforderlich.");
    if (enr <= 0) CheckLageFunktion(session, lage);
    std::string type = Trim(GetRequestParam("task_type", request));
    auto conn = GetDBConnection();
    int anst = AktiveLLMSchnittstelle(*conn);
    // The LIKE patterns need "task_type" as the very first member without spaces, which
    // TaskRequestJSON and ChatRequestJSON ensure by setting it first and dumping compactly. The
    // second pattern leaves out chats. A positive :enr selects by incident; 0 selects rows without
    // incident by the lage_id in their parameters.
    TQuery q(
        *conn,
        "SELECT ID, WERT, ADD_TIME, ADD_USER, RESULT, CLOSE_TIME FROM AUFGABEN WHERE ANST_ID = :anst AND "
        "WERT LIKE '{\"task_type\":%' AND WERT NOT LIKE '{\"task_type\":\"chat\"%' AND "
        "((:enr > 0 AND EINSATZNUMMER = :enr) OR (:enr <= 0 AND EINSATZNUMMER = -1 AND "
        "JSON_VALUE(WERT, '$.lage_id') = :lage)) ORDER BY ID DESC");
    q.ParamByName("anst") = anst;
    q.ParamByName("enr") = enr > 0 ? enr : 0;
    q.ParamByName("lage") = lage;
    q.Open();
    ojson list = ojson::array();
    for (; !q.Eof(); q.Next()) {
        std::string wert = q.FieldByName("WERT").AsString();
        std::string taskType = TaskTypeOf(wert);
        // Filtered after the query with an exact comparison; an empty filter lets each type
        // through.
        if (!type.empty() && taskType != type) continue;
        if (enr <= 0) {
            // the situation's number as a JSON number
            ojson w;
            // JSON_VALUE yields text, so the query also lets through a lage_id stored as the
            // string "7"; here the number 7 stays and the string is skipped.
            if (!TryParseJSONOrdered(wert, w) || !w.is_object() || !w.contains("lage_id") ||
                !w["lage_id"].is_number_integer() || w["lage_id"].get<int64_t>() != lage)
                continue;
        }
        int64_t id = q.FieldByName("ID").AsLargeInt();
        ojson item;
        item["aufgabe_id"] = id;
        item["task_type"] = taskType;
        item["add_time"] = q.FieldByName("ADD_TIME").AsString();
        item["add_user"] = q.FieldByName("ADD_USER").AsString();
        // An aggregate without GROUP BY gives one row even for a task without model calls, so the
        // fields are read without an Eof check. The start is the latest over all iterations; end
        // and answer come from the rows with ITERATION 200.
        TQuery a(*conn,
                 "SELECT MAX(STARTED_AT), (SELECT MAX(FINISHED_AT) FROM llm_anfragen WHERE AUFGABE_ID = :id "
                 "AND ITERATION = 200), (SELECT ANTWORT FROM llm_anfragen WHERE AUFGABE_ID = :id AND "
                 "ITERATION = 200 ORDER BY ID DESC LIMIT 1) FROM llm_anfragen WHERE AUFGABE_ID = :id");
        a.ParamByName("id") = id;
        a.Open();
        item["started_at"] = a.Field(0).AsString();
        item["finished_at"] = a.Field(1).AsString();
        item["status"] = TaskStatus(q.FieldByName("RESULT"), q.FieldByName("CLOSE_TIME"), false);
        std::string antwort = a.Field(2).AsString(), preview;
        ojson parsed;
        // An answer that is an object with a text "zusammenfassung" shows that summary; anything
        // else, including plain text, shows its first 240 characters.
        if (TryParseJSONOrdered(antwort, parsed) && parsed.is_object() &&
            parsed.contains("zusammenfassung") && parsed["zusammenfassung"].is_string())
            preview = parsed["zusammenfassung"].get<std::string>();
        else
            preview = Utf8Copy(antwort, 240);
        item["preview"] = preview;
        list.push_back(std::move(item));
    }
    LLMErfolg(response, Dump(list));
}

void HandleLLMTasksGet(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int id;
    if (!ParamInt(request, "aufgabe_id", id)) return LLMFehler(response, "Ungueltige Aufgaben-ID.");
    auto conn = GetDBConnection();
    int anst = AktiveLLMSchnittstelle(*conn);
    TQuery q(*conn, "SELECT * FROM AUFGABEN WHERE ID = :id AND ANST_ID = :anst");
    q.ParamByName("id") = id;
    q.ParamByName("anst") = anst;
    q.Open();
    ojson data;
    data["aufgabe_id"] = id;
    // Also reached for a task that belongs to an interface other than the active one, since the
    // query filters by ANST_ID. The client gets a success answer with this status, not an error.
    if (q.Eof()) {
        data["status"] = "unbekannt";
        data["antwort"] = nullptr;
        return LLMErfolg(response, Dump(data));
    }
    // the creator, or a user who may see the task's incident or situation
    std::string wert = q.FieldByName("WERT").AsString();
    if (!SameText(q.FieldByName("ADD_USER").AsString(), LoginContext(session).Benutzer)) {
        // NULL is read as -1 and so leads to the lage_id branch like any task without incident.
        int enr = q.FieldByName("EINSATZNUMMER").IsNull() ? -1 : q.FieldByName("EINSATZNUMMER").AsInteger();
        bool allowed = false;
        // The two checks report a refusal by raising, so `allowed` is set after them. Whatever
        // they raise ends in the same message below. A task with neither incident nor numeric
        // lage_id stays with its creator.
        try {
            if (enr > 0) {
                CheckAbteilungEinsatz(session, enr);
                allowed = true;
            } else {
                ojson w;
                if (TryParseJSONOrdered(wert, w) && w.is_object() && w.contains("lage_id") &&
                    w["lage_id"].is_number_integer()) {
                    CheckLageFunktion(session, int(w["lage_id"].get<int64_t>()));
                    allowed = true;
                }
            }
        } catch (const std::exception&) {
            allowed = false;
        }
        if (!allowed) throw TRefusal("Keine Berechtigung fuer diese Aufgabe.");
    }
    data["task_type"] = TaskTypeOf(wert);
    TQuery a(
        *conn,
        "SELECT * FROM llm_anfragen WHERE AUFGABE_ID = :id AND ITERATION = 200 ORDER BY ID DESC LIMIT 1");
    a.ParamByName("id") = id;
    a.Open();
    // No answer row yet: the state comes from the task row. Once there is one, its own STATUS is
    // reported instead, along with times and error text.
    if (a.Eof()) {
        data["status"] = TaskStatus(q.FieldByName("RESULT"), q.FieldByName("CLOSE_TIME"), true);
        data["antwort"] = nullptr;
        return LLMErfolg(response, Dump(data));
    }
    data["status"] = a.FieldByName("STATUS").AsString();
    data["started_at"] = a.FieldByName("STARTED_AT").AsString();
    data["finished_at"] = a.FieldByName("FINISHED_AT").AsString();
    data["fehler"] = a.FieldByName("FEHLER").AsString();
    std::string antwort = a.FieldByName("ANTWORT").AsString();
    ojson parsed;
    // The client has three cases to tell apart: "antwort" null for an empty answer, "antwort" as
    // parsed JSON, or "antwort_raw" as text when it does not parse.
    if (antwort.empty())
        data["antwort"] = nullptr;
    else if (TryParseJSONOrdered(antwort, parsed))
        data["antwort"] = std::move(parsed);
    else
        data["antwort_raw"] = antwort;
    LLMErfolg(response, Dump(data));
}

// Both command handlers treat an empty result as a missing folder.
std::string PromptsFolder() {
    return FindPathNoCase(ExcludeTrailingSlash(ProgramFolder()), "prompts");
}

// A missing folder gives an empty list, not an error. Files are skipped without notice when their
// name is not valid as a command or their header has no description: "Lage.md" with a description
// is listed as "lage".
void HandleLLMCommandsList(TRequestInfo&, TResponseInfo& response, TSession*) {
    ojson list = ojson::array();
    try {
        std::string folder = PromptsFolder();
        if (!folder.empty() && DirectoryExists(folder)) {
            for (auto& e : ListDirectory(folder)) {
                if (e.IsDir || !EndsText(".md", e.Name)) continue;
                std::string name = LowerCase(e.Name.substr(0, e.Name.size() - 3));
                if (!IstGueltigerCommandName(name)) continue;
                std::map<std::string, std::string> members;
                std::string body;
                LiesFrontMatter(ReadTextFile(folder + "/" + e.Name), members, body);
                std::string description = Trim(members["description"]);
                if (description.empty()) continue;
                ojson item;
                item["name"] = name;
                item["description"] = description;
                list.push_back(std::move(item));
            }
        }
    } catch (const std::exception& e) {
        return LLMFehler(response, std::string("Commands konnten nicht gelistet werden: ") + e.what());
    }
    LLMErfolg(response, Dump(list));
}

void HandleLLMCommandsGet(TRequestInfo& request, TResponseInfo& response, TSession*) {
    std::string name = LowerCase(Trim(GetRequestParam("name", request)));
    if (!IstGueltigerCommandName(name)) return LLMFehler(response, "Ungültiger Command-Name.");
    std::string folder = PromptsFolder();
    // The name was lowered for the check, so the file is searched without regard to case; "lage"
    // finds "Lage.md".
    std::string file = folder.empty() ? std::string() : FindPathNoCase(folder, name + ".md");
    if (file.empty() || !FileExists(file)) return LLMFehler(response, "Command nicht gefunden.");
    // The file found must lie in or below the prompts folder. The trailing slash on both sides
    // matters: without it a folder "prompts2" would pass as beginning with "prompts".
    if (!StartsText(IncludeTrailingSlash(folder), IncludeTrailingSlash(ExtractFilePath(file))))
        return LLMFehler(response, "Ungültiger Pfad.");
    std::string text;
    try {
        text = ReadTextFile(file);
    } catch (const std::exception& e) {
        return LLMFehler(response, std::string("Command konnte nicht gelesen werden: ") + e.what());
    }
    // A byte order mark would stand before the opening "---", so the header would not be
    // recognised and would end up in the content.
    if (StartsText("\xEF\xBB\xBF", text)) text.erase(0, 3);
    std::map<std::string, std::string> members;
    std::string body;
    LiesFrontMatter(text, members, body);
    ojson data;
    data["name"] = name;
    data["content"] = Trim(body);
    LLMErfolg(response, Dump(data));
}

} // namespace

// `valueJson` is inserted unchanged, so it must already be valid JSON; the handlers pass the
// result of Dump.
void LLMErfolg(TResponseInfo& response, const std::string& valueJson) {
    Reply(response, "{\"success\":true,\"data\":" + valueJson + "}");
}

// Takes plain text, which Quote escapes; a message holding quotes or an exception text keeps the
// answer valid JSON.
void LLMFehler(TResponseInfo& response, const std::string& message) {
    Reply(response, "{\"success\":false,\"error\":" + Quote(message) + "}");
}

// The highest PRIO wins and the lower ID breaks a tie. -1 means none; callers about to create a
// task must test for that, or the task would be stored for no interface.
int AktiveLLMSchnittstelle(TDBConnection& conn) {
    TQuery q(conn, "SELECT ID FROM schnittstelle_def WHERE TYP = 2 AND STARTTYP > 0 AND "
                   "INSTR(DATEINAME, 'Schn_LLM') > 0 ORDER BY PRIO DESC, ID LIMIT 1");
    q.Open();
    return q.Eof() ? -1 : q.Field(0).AsInteger();
}

// Returns silently for the owner and raises otherwise, so callers need no result check but must
// call it before touching the conversation. An unknown id carries its own code 500, unlike the
// refusal for a foreign one.
void PruefeKonversationsBesitzer(TDBConnection& conn, int conversationId, const std::string& benutzer) {
    TQuery q(conn, "SELECT BENUTZER FROM llm_conversations WHERE ID = :id");
    q.ParamByName("id") = conversationId;
    q.Open();
    if (q.Eof()) throw TRefusal("Konversation nicht gefunden.", 500);
    if (!SameText(q.Field(0).AsString(), benutzer))
        throw TRefusal("Keine Berechtigung fuer diese Konversation.");
}

// Builds system prompt, past turns and new text in that order. A turn may span several model
// calls: its prompt comes from the first row, its answer from the last row with text. Rows of turn
// 1 with prompt A and answers "", "B" give user A, assistant B.
std::vector<TLLMMessage> BaueLLMNachrichten(TDBConnection& conn, int conversationId,
                                            const std::string& systemPrompt, const std::string& text) {
    std::vector<TLLMMessage> messages{{"system", systemPrompt}};
    TQuery q(conn, "SELECT TURN_NR, PROMPT, ANTWORT FROM llm_anfragen WHERE CONVERSATION_ID = :id ORDER BY "
                   "TURN_NR, ITERATION, ID");
    q.ParamByName("id") = std::to_string(conversationId);
    q.Open();
    while (!q.Eof()) {
        int turn = q.Field(0).IsNull() ? 0 : q.Field(0).AsInteger();
        std::string prompt = q.Field(1).AsString(), answer;
        // Consumes all rows of the turn and is what advances the query for the outer loop. It
        // takes at least one step since the current row has the turn just read, so the `continue`
        // below cannot loop forever.
        for (; !q.Eof() && (q.Field(0).IsNull() ? 0 : q.Field(0).AsInteger()) == turn; q.Next())
            if (!q.Field(2).AsString().empty()) answer = q.Field(2).AsString();
        if (turn <= 0 || prompt.empty()) continue;
        messages.push_back({"user", prompt});
        // An unanswered turn keeps its question, so two user messages may follow each other in the
        // history.
        if (!answer.empty()) messages.push_back({"assistant", answer});
    }
    messages.push_back({"user", text});
    return messages;
}

// "task_type" must stay the first member, because the task list recognises chats by how the stored
// text begins. The conversation id is written as text, the turn as a number.
std::string ChatRequestJSON(int conversationId, int turn, const std::string& userlevel, const TLLMContext& c,
                            const std::vector<TLLMMessage>& messages) {
    ojson j;
    j["task_type"] = "chat";
    j["conversation_id"] = std::to_string(conversationId);
    j["turn_nr"] = turn;
    j["userlevel"] = userlevel.empty() ? "default" : userlevel;
    ojson ctx;
    ctx["benutzer"] = c.Benutzer;
    ctx["funktion"] = c.Funktion;
    ctx["abteilung"] = c.Abteilung;
    ctx["lageid"] = c.LageId;
    ctx["zusatzfunktionen"] = c.Zusatzfunktionen;
    ctx["page_path"] = c.PagePath;
    ctx["page_title"] = c.PageTitle;
    j["session_context"] = std::move(ctx);
    ojson list = ojson::array();
    for (auto& m : messages) {
        ojson o;
        o["role"] = m.Role;
        o["content"] = m.Content;
        list.push_back(std::move(o));
    }
    j["messages"] = std::move(list);
    return Dump(j);
}

// Conversation and turn go into the row's TEXT, which NextTurn parses to count turns not yet
// answered; changing the wording or the -1 here requires the same change there.
int ErstelleChatAufgabe(TDBConnection& conn, const std::string& benutzer, const std::string& userlevel,
                        int anstId, int conversationId, int turn, const std::vector<TLLMMessage>& messages,
                        const TLLMContext& context) {
    return InsertTask(conn, benutzer, anstId, -1,
                      ChatRequestJSON(conversationId, turn, userlevel, context, messages),
                      "LLM-Chat #" + std::to_string(conversationId) + " Turn " + std::to_string(turn));
}

// Type "bericht" with incident 12 gives conversation_id "bericht:12", without incident just
// "bericht", so repeated tasks of a kind on one incident share an id. Parameters become members of
// the top level, which is where the task list looks for lage_id.
std::string TaskRequestJSON(const std::string& taskType, int einsatznummer, const std::string& paramsJson) {
    ojson j;
    j["task_type"] = taskType;
    if (einsatznummer > 0) j["einsatznummer"] = einsatznummer;
    j["conversation_id"] =
        taskType + (einsatznummer > 0 ? ":" + std::to_string(einsatznummer) : std::string());
    ojson params;
    // Text that is not a JSON object is left out without an error; HandleLLMTasksStart refuses it
    // beforehand. An existing name is overwritten.
    if (!paramsJson.empty() && TryParseJSONOrdered(paramsJson, params) && params.is_object())
        for (auto& [k, v] : params.items()) j[k] = v;
    return Dump(j);
}

int ErstelleLLMAufgabe(TDBConnection& conn, const std::string& benutzer, const std::string& taskType,
                       int anstId, int einsatznummer, const std::string& paramsJson) {
    // The longest allowed type just fits: 9 characters of prefix, 479 of type, 2 for " #" and 10
    // digits make 500.
    std::string text =
        "LLM-Task " + taskType + (einsatznummer > 0 ? " #" + std::to_string(einsatznummer) : "");
    return InsertTask(conn, benutzer, anstId, einsatznummer > 0 ? einsatznummer : -1,
                      TaskRequestJSON(taskType, einsatznummer, paramsJson), text);
}

// Expects UPDATE, LLM, ANTWORT, conversation id, task id and status as the six leading fields;
// further ones are ignored. False means that the telegram was not of this kind, had unreadable
// numbers or no owner could be found, and nothing was sent.
bool HandleLLMTelegramm(const std::vector<std::string>& f) {
    if (f.size() < 6 || !SameText(f[0], "UPDATE") || !SameText(f[1], "LLM") || !SameText(f[2], "ANTWORT"))
        return false;
    auto task = TryStrToInt64(Trim(f[4]));
    auto status = TryStrToInt64(Trim(f[5]));
    if (!task || !status) return false;
    auto conn = GetDBConnection();
    std::string owner;
    {
        TQuery q(*conn, "SELECT ADD_USER FROM AUFGABEN WHERE ID = :id");
        q.ParamByName("id") = *task;
        q.Open();
        if (!q.Eof()) owner = q.Field(0).AsString();
    }
    // The task's creator comes first; the conversation's owner is the fallback when the task row
    // is missing or names nobody. A task id such as "bericht:12" in that field is not a number and
    // so has no fallback.
    if (owner.empty()) {
        if (auto conv = TryStrToInt(Trim(f[3]))) {
            TQuery q(*conn, "SELECT BENUTZER FROM llm_conversations WHERE ID = :id");
            q.ParamByName("id") = *conv;
            q.Open();
            if (!q.Eof()) owner = q.Field(0).AsString();
        }
    }
    if (owner.empty()) {
        LogError("HandleLLMTelegramm: kein Benutzer fuer aufgabe_id=" + f[4] + " / convId=" + f[3]);
        return false;
    }
    // Carries ids and status but not the answer, which the client has to fetch. The conversation
    // id is passed on as the text received, since it need not be numeric.
    ojson notice;
    notice["type"] = "llm_answer";
    notice["conversation_id"] = f[3];
    notice["aufgabe_id"] = *task;
    notice["status"] = *status;
    // channel names are lower case
    WSBroadcast(LowerCase("llm/user/" + owner), Dump(notice));
    return true;
}

// For the lines "---", "name: x", "---", "", "Hallo" the header closes at index 2, name becomes x,
// and the body starts at index 4 with "Hallo". Earlier contents of `members` are dropped in any
// case.
void LiesFrontMatter(const std::string& text, std::map<std::string, std::string>& members,
                     std::string& body) {
    members.clear();
    std::vector<std::string> lines = SplitString(ReplaceAll(text, "\r\n", "\n"), '\n');
    size_t close = 0;
    bool has = !lines.empty() && Trim(lines[0]) == "---";
    if (has) {
        close = 1;
        while (close < lines.size() && Trim(lines[close]) != "---") ++close;
        // An opening "---" without a closing one is no header: the whole text is then the body,
        // returned with its own line ends.
        has = close < lines.size();
    }
    if (!has) {
        body = text;
        return;
    }
    for (size_t i = 1; i < close; ++i) {
        // Split at the first colon, so "description: a: b" keeps "a: b" as its value. Lines
        // without a name before the colon are skipped.
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = LowerCase(Trim(lines[i].substr(0, colon)));
        std::string value = Trim(lines[i].substr(colon + 1));
        // Removes one pair of equal quotes. The length test keeps a value that is a single quote
        // character from being taken for a pair; a quoted empty value becomes empty and is skipped
        // below.
        if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (name.empty() || value.empty()) continue;
        // A name given twice keeps its last non-empty value.
        members[name] = value;
    }
    size_t start = close + 1;
    while (start < lines.size() && Trim(lines[start]).empty()) ++start;
    body.clear();
    // Line ends are put back as CRLF between lines whatever the file used, with none added after
    // the last.
    for (size_t i = start; i < lines.size(); ++i) {
        if (i > start) body += "\r\n";
        body += lines[i];
    }
}

// Upper case fails, so callers lower the name first. Dots and slashes are not allowed either,
// which keeps a name to a single file name once ".md" is added.
bool IstGueltigerCommandName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// The result of HandleLLMTelegramm is dropped here, so a telegram without an owner shows up in the
// log alone.
void RegisterLLM(Tvyxwebservice&) {
    RegisterAction("llm/status", HandleLLMStatus);
    RegisterAction("llm/list", HandleLLMList);
    RegisterAction("llm/get", HandleLLMGet);
    RegisterAction("llm/new", HandleLLMNew);
    RegisterAction("llm/send", HandleLLMSend);
    RegisterAction("llm/rename", HandleLLMRename);
    RegisterAction("llm/delete", HandleLLMDelete);
    RegisterAction("llm/tasks/start", HandleLLMTasksStart);
    RegisterAction("llm/tasks/list", HandleLLMTasksList);
    RegisterAction("llm/tasks/get", HandleLLMTasksGet);
    RegisterAction("llm/commands_list", HandleLLMCommandsList);
    RegisterAction("llm/commands_get", HandleLLMCommandsGet);
    SetLLMTelegramHandler([](const std::vector<std::string>& fields) { HandleLLMTelegramm(fields); });
}

} // namespace vyx
