/*
 * Serves the command-sync calls of the API v2 with JSON answers. HandleApiV2Request cuts the
 * command prefix off the lower-cased path; HandleCommandEndpoint checks scope, endpoint and method
 * and calls the handler registered for them. The handlers read their parameters and leave import
 * and export to TCommandSync, while exceptions from their try blocks go to EngineFailure, which
 * chooses status and text. The handler map is shared without a lock, so RegisterApiV2 has to fill
 * it before requests are served.
 */
#include "live/apiv2.h"
#include "live/apiv2answer.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "live/apiv2direkt.h"
#include "live/commandfreigabe.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/synccontext.h"

namespace vyx {

namespace {

const char* kCommandPrefix = "/api/v2/command/";
const char* kInternalFailure = "Interner Fehler bei der Verarbeitung der Anfrage";

// The endpoints with the methods they allow.
struct TEndpointRow {
    const char* Name;
    bool Get;
    bool Post;
};
// A name that is not in this table gives 404. A listed name gives 405 unless the method is allowed
// here and also has a registered handler.
const TEndpointRow kEndpoints[] = {
    {"lage", true, true},          {"nachricht", true, true},
    {"funktionen", true, true},    {"nachricht_direkt", true, false},
    {"lagefreigabe", false, true}, {"systeme", true, false},
};

// The key is the endpoint in lower case, a blank and the method in upper case, such as "lage
// POST". The map is created on first use, so it exists for whichever registration comes first.
std::map<std::string, TCommandEndpoint>& Handlers() {
    static std::map<std::string, TCommandEndpoint> h;
    return h;
}

} // namespace

std::string ErrorBody(const std::string& message) {
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8. With the default
    // handler dump would throw on them, and building an error answer would itself fail.
    return "{\"error\": " +
           nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

void Answer(TResponseInfo& response, int status, const std::string& body) {
    // The explicit copy is a temporary and so selects the overload that moves. Passing body itself
    // would call this function again without end.
    Answer(response, status, std::string(body));
}

void Answer(TResponseInfo& response, int status, std::string&& body) {
    response.ResponseNo = status;
    // Tested before the move below, after which body no longer has a dependable content. An empty
    // body leaves content type and charset as they were.
    if (!body.empty()) {
        response.ContentType = "application/json";
        response.CharSet = "utf-8";
    }
    response.ContentText = std::move(body);
}

void AnswerJSON(TResponseInfo& response, const std::string& body) {
    Answer(response, 200, body);
}

void AnswerJSON(TResponseInfo& response, std::string&& body) {
    Answer(response, 200, std::move(body));
}

void AnswerProcessed(TResponseInfo& response, int n) {
    AnswerJSON(response, "{\"success\": true, \"processed\": " + std::to_string(n) + "}");
}

// A query parameter as integer: absent or empty gives `def`; false for text that is no integer.
bool IntParam(const TRequestInfo& request, const char* name, int& value, int def) {
    std::string text;
    // Set before the first return, so the caller has a defined value in every case.
    value = def;
    // Blank text counts like an absent parameter: "lage_id=" gives the default, while
    // "lage_id=abc" returns false and the callers answer 400.
    if (!TryGetRequestParam(name, request.Params, text) || Trim(text).empty()) return true;
    auto n = TryStrToInt(Trim(text));
    if (!n) return false;
    value = *n;
    return true;
}

void BadParam(TResponseInfo& response, const char* name) {
    Answer(response, 400, ErrorBody(std::string("Ungültiger Aufruf: ") + name + " ist keine Zahl"));
}

// An engine failure: a refusal with its status and text, anything else 500 with a fixed text (the
// database's message stays in the log); and the log entry.
void EngineFailure(TResponseInfo& response, const TRequestInfo& request, const std::string& endpoint,
                   const std::exception& e) {
    const std::string message = e.what();
    // When this takes over the answer, nothing more is answered or logged here.
    if (AnswerDatabaseUnreachable(e, response, true)) return;
    auto refusal = dynamic_cast<const TRefusal*>(&e);
    // The order of the tests matters: a refusal without a positive code falls through to the text
    // test and, if that does not match either, to the fixed 500.
    if (refusal && refusal->ResponseCode() > 0)
        Answer(response, refusal->ResponseCode(), ErrorBody(message));
    else if (message.find("Ungültiger Aufruf") != std::string::npos)
        Answer(response, 400, ErrorBody(message));
    else
        Answer(response, 500, ErrorBody(kInternalFailure));
    TryWriteLog("[APIv2Command] Fehler bei " + UpperCase(request.Command) + " /" + endpoint + ": " + message,
                3);
}

// params is appended as it stands, so callers supply the leading blank and the brackets
// themselves.
void LogCall(const TRequestInfo& request, const std::string& endpoint, const std::string& User,
             const std::string& params) {
    TryWriteLog(
        "[APIv2Command] " + UpperCase(request.Command) + " /" + endpoint + " von User: " + User + params, 7);
}

std::string ReadRequestBodyUTF8(const TRequestInfo& request) {
    return request.Body;
}

void RegisterCommandEndpoint(const std::string& endpoint, const std::string& method,
                             TCommandEndpoint handler) {
    // Registering the same endpoint and method again replaces the earlier handler.
    Handlers()[LowerCase(endpoint) + " " + UpperCase(method)] = std::move(handler);
}

void HandleApiV2Request(TRequestInfo& request, TResponseInfo& response, const std::string& sub,
                        const std::string& ort, const std::string& scope) {
    const std::string path = LowerCase(request.Document);
    if (StartsText(kCommandPrefix, path)) {
        // The endpoint is what follows the prefix: "/API/v2/Command/Lage" hands on "lage". The
        // bare prefix hands on an empty name, which the dispatcher answers with 404.
        HandleCommandEndpoint(request, response, sub, ort, scope,
                              path.substr(std::string(kCommandPrefix).size()));
        return;
    }
    // Unlike the errors of the command endpoints, this one has no JSON body; its text goes into
    // ResponseText.
    response.ResponseNo = 404;
    response.ResponseText = "API v2 Endpoint nicht gefunden: " + path;
    response.ContentText.clear();
    TryWriteLog("[APIv2] Unbekannter Endpoint: " + path, 7);
}

void HandleCommandEndpoint(TRequestInfo& request, TResponseInfo& response, const std::string& sub,
                           const std::string&, const std::string& scope, const std::string& endpoint) {
    if (endpoint.empty()) return Answer(response, 404, ErrorBody("Kein Endpoint angegeben"));
    // Checked before the table is searched, so a token without the scope gets the same 403 for
    // known and unknown endpoints.
    if (!SameText(scope, "command_sync")) {
        Answer(response, 403, ErrorBody("Kein Command-Sync-Token"));
        TryWriteLog("[APIv2Command] Zugriff verweigert, Token ohne Scope command_sync: " + sub, 6);
        return;
    }
    for (const TEndpointRow& row : kEndpoints) {
        if (!SameText(endpoint, row.Name)) continue;
        const bool get = SameText(request.Command, "GET"), post = SameText(request.Command, "POST");
        // h stays at end() when the table does not allow the method, so that case and a missing
        // handler meet in the one test below. An empty function is caught there too, since calling
        // it would throw.
        auto h = Handlers().end();
        if ((get && row.Get) || (post && row.Post))
            h = Handlers().find(std::string(row.Name) + (get ? " GET" : " POST"));
        if (h == Handlers().end() || !h->second)
            return Answer(response, 405, ErrorBody("Methode nicht erlaubt"));
        h->second(request, response, sub);
        return;
    }
    Answer(response, 404, ErrorBody("Command Endpoint nicht gefunden: " + endpoint));
    TryWriteLog("[APIv2Command] Unbekannter Endpoint: " + endpoint, 7);
}

void ApiV2GetLage(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    int lage;
    // Checked before LogCall: a value that is no number is answered with 400 and leaves no call
    // entry in the log.
    if (!IntParam(request, "lage_id", lage)) return BadParam(response, "lage_id");
    LogCall(request, "lage", User, " (lage_id=" + std::to_string(lage) + ")");
    try {
        TCommandSync sync(CreateMasterSyncContext());
        AnswerJSON(response, sync.ExportLagenByAccess2JSON(User, lage));
    } catch (const std::exception& e) {
        EngineFailure(response, request, "lage", e);
    }
}

// Parses the body only to find the situation and decide on the rights; the engine then receives
// the body text itself. Whether the situation was open is noted before the import, because the
// import may change AKTIV and the clean-up afterwards needs the old state.
void ApiV2PostLage(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "lage", User);
    const std::string body = ReadRequestBodyUTF8(request);
    if (body.empty()) return Answer(response, 400, ErrorBody("Kein JSON-Body übergeben"));
    nlohmann::json record = ParseJSONGuarded(body);
    // Arrays are refused as well, since the rights check below looks at one UNIQUE_ID only.
    if (record.is_discarded() || !record.is_object())
        return Answer(response, 400, ErrorBody("Ungültiges JSON - einzelnes Objekt erwartet"));
    auto uuidIt = record.find("UNIQUE_ID");
    std::string uuid;
    // A value that is not a string is used in its JSON form, so the number 17 is looked up as
    // "17". Absent, null and "" all end in the 400 below.
    if (uuidIt != record.end() && !uuidIt->is_null())
        uuid = uuidIt->is_string() ? uuidIt->get<std::string>() : uuidIt->dump();
    if (uuid.empty()) return Answer(response, 400, ErrorBody("UNIQUE_ID fehlt"));
    try {
        int existing = 0;
        bool wasOpen = false;
        {
            // conn and q live only in this block and are gone before the engine starts with its
            // own context.
            auto conn = GetDBConnection();
            TQuery q(*conn, "SELECT ID, AKTIV FROM lf_lagen WHERE UNIQUE_ID = :uuid");
            q.ParamByName("uuid").SetString(uuid);
            q.Open();
            // For a UNIQUE_ID that is not in the table existing stays 0, which also skips the
            // clean-up after the import.
            if (!q.Eof()) {
                const int id = q.Field(0).AsInteger();
                existing = id;
                wasOpen = q.Field(1).AsInteger() == 1;
                bool allowed = HasLageCommandAccess(*conn, User, id, ckEditLage);
                // Closing an open situation needs the right to close besides the right to edit.
                auto aktiv = record.find("AKTIV");
                // Only a stored AKTIV of 1 can be closed. Any value sent other than the integer 1
                // or a text that trims to "1" counts as closing, so 0, "0", true and 1.0 need the
                // second right. An absent or null AKTIV needs the right to edit alone.
                if (allowed && q.Field(1).AsInteger() == 1 && aktiv != record.end() && !aktiv->is_null() &&
                    !(aktiv->is_number_integer() && aktiv->get<int64_t>() == 1) &&
                    !(aktiv->is_string() && Trim(aktiv->get<std::string>()) == "1"))
                    allowed = HasLageCommandAccess(*conn, User, id, ckCloseLage);
                if (!allowed) {
                    Answer(response, 403, ErrorBody("Kein Schreibzugriff auf Lage " + uuid));
                    TryWriteLog("[APIv2Command] Schreibzugriff verweigert für " + User + " auf Lage " + uuid,
                                6);
                    return;
                }
            }
        }
        TCommandSync sync(CreateMasterSyncContext());
        int n = sync.ProcessIncomingLage(body, User);
        if (existing > 0 && wasOpen) {
            // Closed by the sync system: the staff functions reported for it go, as on a close in the
            // browser.
            bool closed;
            {
                // Read back from the table, because what counts is the state the import stored,
                // not the AKTIV that was sent.
                auto conn = GetDBConnection();
                TQuery q(*conn, "SELECT AKTIV FROM lf_lagen WHERE ID = :id");
                q.ParamByName("id").SetInteger(existing);
                q.Open();
                // A row that no longer exists does not count as closed, so nothing is deleted for
                // it.
                closed = !q.Eof() && q.Field(0).AsInteger() != 1;
            }
            if (closed) DeleteSyncFunktionenOfLage(existing);
        }
        AnswerProcessed(response, n);
        TryWriteLog("[APIv2Command] Lage verarbeitet: " + std::to_string(n) + " Datensätze", 6);
    } catch (const std::exception& e) {
        EngineFailure(response, request, "lage", e);
    }
}

void ApiV2GetNachricht(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    int lage, last;
    if (!IntParam(request, "lage_id", lage)) return BadParam(response, "lage_id");
    if (!IntParam(request, "last_id", last)) return BadParam(response, "last_id");
    LogCall(request, "nachricht", User,
            " (lage_id=" + std::to_string(lage) + ", last_id=" + std::to_string(last) + ")");
    try {
        bool full = false;
        // Only a positive lage_id names a single situation, and access to it is checked before the
        // export.
        if (lage > 0) {
            auto conn = GetDBConnection();
            if (!HasLageAccess(*conn, User, lage)) {
                Answer(response, 403, ErrorBody("Kein Zugriff auf Lage " + std::to_string(lage)));
                TryWriteLog(
                    "[APIv2Command] Zugriff verweigert für " + User + " auf Lage " + std::to_string(lage), 6);
                return;
            }
            full = HasLageFullAccess(*conn, User, lage);
        }
        TCommandSync sync(CreateMasterSyncContext());
        // For one situation the user's name is handed on unless access is full, in which case the
        // argument is empty. A lage_id of 0 or below takes the export by user instead. last goes
        // to both.
        AnswerJSON(response, lage > 0
                                 ? sync.ExportNachrichtenByLage2JSON(lage, last, full ? std::string() : User)
                                 : sync.ExportNachrichtenForSyncUser2JSON(User, last));
    } catch (const std::exception& e) {
        EngineFailure(response, request, "nachricht", e);
    }
}

void ApiV2GetSysteme(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "systeme", User);
    try {
        auto conn = GetDBConnection();
        // Leaves the calling system out of its own list. Both sides of the comparison are
        // lower-cased, so a name spelled in other letter case still matches.
        TQuery q(*conn, "SELECT BENUTZERNAME FROM benutzer WHERE SYNC_COMMAND = 1 AND LOWER(BENUTZERNAME) <> "
                        ":requester ORDER BY BENUTZERNAME");
        q.ParamByName("requester").SetString(Utf8LowerCase(User));
        q.Open();
        // Created as an array explicitly: a default value would be null, and would stay null when
        // the query finds no row.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (; !q.Eof(); q.Next()) list.push_back(q.Field(0).AsString());
        AnswerJSON(response, CommandSyncJSON(list));
    } catch (const std::exception& e) {
        EngineFailure(response, request, "systeme", e);
    }
}

// Each pair registered here also has to be allowed in kEndpoints, otherwise the dispatcher never
// reaches its handler.
void RegisterApiV2() {
    RegisterCommandEndpoint("lage", "GET", ApiV2GetLage);
    RegisterCommandEndpoint("lage", "POST", ApiV2PostLage);
    RegisterCommandEndpoint("nachricht", "GET", ApiV2GetNachricht);
    RegisterCommandEndpoint("systeme", "GET", ApiV2GetSysteme);
    RegisterCommandEndpoint("nachricht", "POST", ApiV2PostNachricht);
    RegisterCommandEndpoint("nachricht_direkt", "GET", ApiV2GetNachrichtDirekt);
}

} // namespace vyx
