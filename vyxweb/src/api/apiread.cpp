/*
 * Turns GET requests into database reads and hands the result back as a JSON stream or as ready
 * text. Most routes are rows of a table that ReadKind interprets: the row says which parameters
 * are read and whether the caller needs a place. The routes that do not fit this pattern have
 * handlers of their own. A handler that reads data takes a pooled connection inside its try block,
 * and its failures end in FailAnswer, which discards the half-built response. RegisterApiRead ties
 * the handlers to their names and has to run before the server starts.
 */
#include "api/apiread.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "api/apiexport.h"
#include "api/apiroutes.h"
#include "common/collation.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

// An integer parameter: 0 when absent or empty, the conversion error when it is no integer.
int64_t IntParam(const TRequestInfo& request, const char* name) {
    // Absent and empty cannot be told apart from "0" by the result; a caller that needs the
    // difference has to look at the parameter itself, as ReadKind does for lastFreigabeFolge.
    const std::string text = request.Params.Value(name);
    if (text.empty()) return 0;
    auto v = TryStrToInt64(text); // the notice log's ids are BIGINT
    // The callers run this inside their try block, so this text reaches the client as the body of
    // a 500 answer.
    if (!v) throw std::runtime_error("'" + text + "' ist kein gültiger Integerwert");
    return *v;
}

// Called from the catch blocks of the handlers; logs the message under the handler's name and
// sends the same message to the client.
void FailAnswer(const char* handler, const std::string& message, TResponseInfo& response) {
    TryWriteLog(std::string("[") + handler + "] " + message, 3);
    // Starts from a fresh response, because the handler may already have set a content type, a
    // status or a stream before it failed.
    response = TResponseInfo();
    response.ResponseNo = 500;
    response.ContentType = "text/plain";
    response.CharSet = "UTF-8";
    response.ContentText = message;
}

// The verb comes with the argument, since it has to agree with the noun: "kann kein
// Einsatzverlauf" yields "... dadurch kann kein Einsatzverlauf ausgelesen werden."
std::string NoPlace(const char* what) {
    return std::string("Dem Benutzer ist kein Ort zugewiesen, dadurch ") + what + " ausgelesen werden.";
}

// The JSON read routes: one table row per route.
struct TReadRoute {
    // Serves twice: as the name under which the route is registered and as the tag of its log
    // entries.
    const char* Handler;
    TApiKind Kind;
    const char* NoPlace; // what cannot be read without a place; nullptr: no place needed
    // Which query parameters the route reads. A parameter whose flag is false is ignored even when
    // the client sends it, and its filter field keeps its default.
    bool Einsatznummer, LastID, ID, Rufname;
};

// The four flags are positional, in the order Einsatznummer, LastID, ID, Rufname; two of them
// swapped still compile. The registered handlers refer to these rows directly, so the table must
// keep static storage.
const TReadRoute kReadRoutes[] = {
    {"getEinsaetze", TApiKind::Einsaetze, "können keine Einsaetze", true, true, false, false},
    {"getEinsatzAbschl", TApiKind::EinsatzAbschluss, "können keine Einsaetze", true, true, false, false},
    {"getRueckmeldungen", TApiKind::Rueckmeldungen, "können keine Rückmeldungen", true, true, false, false},
    {"getEinsatzverlauf", TApiKind::Einsatzverlauf, "kann kein Einsatzverlauf", true, true, false, false},
    {"getEinsatzabschnitte", TApiKind::Einsatzabschnitte, "können keine Einsatzabschnitte", true, true, true,
     false},
    {"getMassnahmen", TApiKind::Massnahmen, "können keine Massnahmen", true, true, false, false},
    {"getRessourcen", TApiKind::Ressourcen, "können keine Ressourcen", true, true, true, false},
    {"getSchaeden", TApiKind::Schaeden, "können keine Schäden", true, true, true, false},
    {"getPatienten", TApiKind::Patienten, "können keine Patienten", true, true, true, false},
    {"getHelfer", TApiKind::Helfer, "koennen keine Helfer", true, true, true, false},
    {"getFotos", TApiKind::Fotos, "können keine Fotos", true, true, true, false},
    {"getEMEntz", TApiKind::EMEntz, nullptr, false, false, false, true},
    {"getEMAbschn", TApiKind::EMAbschnitt, nullptr, false, false, false, true},
    {"getEMBes", TApiKind::EMBesatzung, nullptr, false, false, false, true},
    {"getEMBesEa", TApiKind::EMBesEa, nullptr, true, false, false, true},
    {"getEMDISPO", TApiKind::EMDispo, nullptr, true, true, false, true},
    {"getEreignisse", TApiKind::Ereignisse, nullptr, false, true, false, false},
};

// The common pattern: one pooled connection for the whole answer (kept by the body until its last
// row), the place, the parameters, the rows written as they are read; a failure before the first row
// answers 500 with the message.
void ReadKind(const TReadRoute& r, TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    try {
        auto conn = GetDBConnection();
        // Rows with a null text accept a caller without a place; the filter then gets an empty
        // Ort.
        if (r.NoPlace && claims.Ort.empty()) throw std::runtime_error(NoPlace(r.NoPlace));
        TExportFilter f;
        if (r.Einsatznummer) f.Einsatznummer = IntParam(request, "einsatznummer");
        if (r.LastID) f.LastID = IntParam(request, "lastID");
        // Read for incidents alone. An absent or empty value leaves the filter field at its
        // default, while "0" sets it to 0 and "-5" is raised to 0.
        if (r.Kind == TApiKind::Einsaetze && !request.Params.Value("lastFreigabeFolge").empty())
            f.LastFreigabeFolge = std::max<int64_t>(0, IntParam(request, "lastFreigabeFolge"));
        if (r.ID) f.ID = IntParam(request, "ID");
        if (r.Rufname) f.Rufname = request.Params.Value("rufname");
        f.Ort = claims.Ort;
        f.SEinsatzStatus = ApiSwitch("SEinsatzStatus");
        // Taken before the connection moves into the export body, because conn can no longer be
        // used after the move and the lookup for a damage below still needs the connection.
        TDBConnection& c = *conn;
        auto body = OpenKindExport(std::move(conn), r.Kind, f);
        response.ResponseNo = 200;
        response.ContentType = "application/json";
        // Applies when a single damage was asked for by ID and the export has no row. The answer
        // is then a finished text, and the body is dropped instead of being streamed.
        if (r.Kind == TApiKind::Schaeden && f.ID != 0 && body->Empty()) {
            // A damage no longer exported (its incident closed): its UNIQUE_ID at least.
            response.ContentText = UniqueIdOnly2JSON(c, "ea_schaeden", f.ID);
            return;
        }
        // The response takes over the body and with it the connection, so both outlive this
        // function.
        response.Stream = std::move(body);
    } catch (const std::exception& e) {
        FailAnswer(r.Handler, e.what(), response);
    }
}

// Answers with the incident number as plain text, looked up within the caller's place. A missing
// uuid is no error but gives an empty text. The status is not set here, so the one the response
// came with stays.
void getENRfromUUID(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    try {
        auto conn = GetDBConnection();
        if (claims.Ort.empty()) throw std::runtime_error(NoPlace("können keine Einsatzinfos"));
        const std::string uuid = request.Params.Value("uuid");
        response.ContentType = "text/plain";
        response.CharSet = "UTF-8";
        response.ContentText = uuid.empty() ? std::string() : GetEnrFromUUID(*conn, uuid, claims.Ort);
    } catch (const std::exception& e) {
        FailAnswer("getENRfromUUID", e.what(), response);
    }
}

// Reads the notices of deleted sub-records after checking both numbers; the four switches tell the
// export which kinds of sub-records are turned on.
void getDelUpdates(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    ApiDebugLog("[DEBUG] Delete update");
    try {
        auto conn = GetDBConnection();
        const int64_t lastID = IntParam(request, "lastID");
        // The notice log has no incident column: the number is checked, not applied.
        IntParam(request, "einsatznummer");
        auto body = OpenDelUpdates(std::move(conn), ApiSwitch("SRess"), ApiSwitch("SScha"), ApiSwitch("SPat"),
                                   ApiSwitch("SHelfer"), claims.Ort, lastID);
        response.ResponseNo = 200;
        response.ContentType = "application/json";
        // A null body means there is nothing to stream; the client still gets a valid, empty JSON
        // array.
        if (body)
            response.Stream = std::move(body);
        else
            response.ContentText = "[]";
    } catch (const std::exception& e) {
        FailAnswer("getDelUpdates", e.what(), response);
    }
}

// The claims are not used: the answer depends on the parameters alone.
void getLagen(TRequestInfo& request, TResponseInfo& response, const TApiClaims&) {
    try {
        auto conn = GetDBConnection();
        const int64_t id = IntParam(request, "id");
        const std::string nur = request.Params.Value("nurAktive");
        // Absent, empty and "1" restrict the list to active ones; any other text, "0" as well as
        // "true", lifts the restriction.
        const bool nurAktive = nur.empty() || nur == "1";
        auto body = std::make_shared<TJSONArrayStream>(std::move(conn), ApiLagenQuery(id, nurAktive));
        response.ResponseNo = 200;
        response.ContentType = "application/json";
        response.Stream = std::move(body);
    } catch (const std::exception& e) {
        FailAnswer("getLagen", e.what(), response);
    }
}

// Line of a CSV list: quoted when it holds ";" or a double quote.
std::string CsvLine(const std::string& line) {
    // A comma does not cause quoting, because the whole comma-joined row is one element of the
    // list. So a;b becomes "a;b" in quotes, and a"b becomes "a""b" with the inner quote doubled.
    if (line.find_first_of(";\"") == std::string::npos) return line;
    return "\"" + ReplaceAll(line, "\"", "\"\"") + "\"";
}

// Builds one text in memory in which ";" separates the rows and "," the fields of a row.
void getStatusUpdates(TRequestInfo&, TResponseInfo& response, const TApiClaims&) {
    ApiDebugLog("Status update");
    try {
        auto conn = GetDBConnection();
        // Keeps the units whose time stamp is less than 24 hours old. A time stamp in the future
        // gives a negative difference and passes too; a NULL one drops out.
        TQuery q(
            *conn,
            "SELECT rufname, status, zeitstempel FROM einsatzmittel WHERE TIMEDIFF(NOW(), zeitstempel) < "
            "'24:00:00'");
        q.Open();
        // The column names come first, so the answer is never empty even when no unit qualifies.
        std::string text = CsvLine("rufname,status,zeitstempel");
        for (; !q.Eof(); q.Next())
            text += ";" + CsvLine(q.Field(0).AsString() + "," + q.Field(1).AsString() + "," +
                                  q.Field(2).AsString());
        response.ResponseNo = 200;
        response.ContentType = "application/json";
        response.ContentText = text;
        ApiDebugLog("Outgoing CSV: " + text);
    } catch (const std::exception& e) {
        FailAnswer("getStatusUpdates", e.what(), response);
    }
}

void getLagekarte(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    const std::string lageUser = request.Params.Value("lage_user");
    ApiDebugLog("Lagekarten update: " + request.URI);
    ApiDebugLog("Lagekarten user: " + lageUser);
    // Two names are let through: "API_Master" in exactly this spelling, and the caller's own sub,
    // compared as the database's collation does. A missing lage_user is an empty name and is
    // refused unless the sub equals it.
    try {
        // Another system's private layer is not for this caller.
        if (lageUser != "API_Master" && !SameCollatedText(lageUser, claims.Sub)) {
            const std::string message =
                "Keine Berechtigung: Die Lagekarte des Benutzers \"" + lageUser + "\" ist nicht abrufbar.";
            TryWriteLog("[getLagekarte] " + message, 3);
            // SetReasonAnswer puts the text into the status line and the body; the character set
            // is added afterwards because the message may hold umlauts from the requested name.
            SetReasonAnswer(response, 403, message);
            response.CharSet = "UTF-8";
            return;
        }
        // Taken after the permission check, so a refused request does not occupy a pooled
        // connection.
        auto conn = GetDBConnection();
        response.ResponseNo = 200;
        response.ContentType = "application/xml";
        response.CharSet = "UTF-8";
        response.ContentText = ExportLagekarte(*conn, "API_MASTER", lageUser);
    } catch (const std::exception& e) {
        FailAnswer("getLagekarte", e.what(), response);
    }
}

void getCMDNachrichten(TRequestInfo&, TResponseInfo& response, const TApiClaims&) {
    try {
        response.ResponseNo = 501;
        response.ContentType = "application/json";
        response.ContentText = "{\"message\": \"getCMDNachrichten not implemented yet\"}";
    } catch (const std::exception& e) {
        TryWriteLog(std::string("[getCMDNachrichten] ") + e.what(), 3);
        SetReasonAnswer(response, 500, "Interner Serverfehler beim Verarbeiten der CMD-Nachrichten");
    }
}

} // namespace

void RegisterApiRead() {
    // The lambda keeps a reference to the table row, not a copy. That holds because the row lives
    // as long as the program; iterating over a local copy of the table would leave the handlers
    // with dangling references.
    for (const TReadRoute& r : kReadRoutes)
        RegisterApiRouteHandler(r.Handler,
                                [&r](TRequestInfo& request, TResponseInfo& response,
                                     const TApiClaims& claims) { ReadKind(r, request, response, claims); });
    RegisterApiRouteHandler("getENRfromUUID", getENRfromUUID);
    RegisterApiRouteHandler("getDelUpdates", getDelUpdates);
    RegisterApiRouteHandler("getLagen", getLagen);
    RegisterApiRouteHandler("getStatusUpdates", getStatusUpdates);
    RegisterApiRouteHandler("getLagekarte", getLagekarte);
    RegisterApiRouteHandler("getCMDNachrichten", getCMDNachrichten);
}

} // namespace vyx
