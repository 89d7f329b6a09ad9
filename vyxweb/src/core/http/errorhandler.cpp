/*
 * Turns an exception into a log line and an HTTP answer. Handle has ClassifyError pick log level
 * and status, then passes both to Answer with two texts, one for the log and one for the client.
 * Answer writes the log line first and stops there without a response. Otherwise the path of the
 * request decides the form: plain text or JSON for programs, the HTML error page for the rest.
 */
#include "core/http/errorhandler.h"

#include "core/access.h"

#include <nlohmann/json.hpp>

#include "common/textutil.h"
#include "core/http/errorpage.h"
#include "core/http/httprequest.h"
#include "core/logging.h"
#include "core/sqlcore.h"

namespace vyx {

const std::vector<TErrorCatalogueRow>& ErrorCatalogue() {
    // Built once and shared by all threads, so the rows must stay constant. The order counts: a
    // message holding two phrases gets the row that stands first.
    static const std::vector<TErrorCatalogueRow> rows = {
        {"Datei nicht gefunden", 6, 404},
        {"Ungültiger Aufruf", 6, 400},
        {"Zu viele fehlerhafte Login", 6, 403},
        {"Benutzername oder Kennwort falsch", 6, 403},
        {"Authentifizierung fehlgeschlagen", 6, 401},
        {"Keine Berechtigung", 6, 403},
        {"Ungültige Request-Methode", 3, 405},
    };
    return rows;
}

void ClassifyError(const std::exception& error, int& logLevel, int& responseCode) {
    // The outage itself is logged once by the database layer.
    if (IsDatabaseUnreachableFailure(error)) {
        // Tested before the exception's own values are looked at, so an outage gives 503 whatever
        // level and status the exception carries.
        logLevel = 7;
        responseCode = 503;
        return;
    }
    bool refusal = false;
    if (auto* v = dynamic_cast<const TVYXError*>(&error)) {
        logLevel = v->LogLevel();
        responseCode = v->ResponseCode();
        // Only a TRefusal without a status of its own goes on to the catalogue. It keeps its level
        // and takes just the status there: level 5, status 0 and a text with "Keine Berechtigung"
        // end as 5 and 403, not 6 and 403.
        if (responseCode > 0 || !dynamic_cast<const TRefusal*>(&error)) return;
        refusal = true;
    }
    // The phrases hold umlauts: compare with the UTF-8 aware lower case.
    std::string message = Utf8LowerCase(error.what());
    for (auto& row : ErrorCatalogue()) {
        if (message.find(Utf8LowerCase(row.Phrase)) != std::string::npos) {
            if (!refusal) logLevel = row.LogLevel;
            responseCode = row.ResponseCode;
            return;
        }
    }
    if (refusal) {
        // A refusal that no phrase matches counts as a bad request, not as a server error.
        responseCode = 400;
        return;
    }
    logLevel = 3;
    responseCode = 500;
}

namespace {
// The API and the token routes answer programs.
bool IsMachineClientPath(const std::string& document) {
    const std::string path = LowerCase(document);
    // "/api" itself and what lies below it match, "/apix" does not; upper case in the path makes
    // no difference.
    return path == "/api" || StartsStr("/api/", path) || StartsStr("/jwt_", path);
}

bool IsApiV2Path(const std::string& document) {
    return StartsStr("/api/v2/", LowerCase(document));
}

// Their routes answer their own failures with the message too.
void PlainAnswer(TResponseInfo& response, int status, const std::string& message) {
    // The title is not used here; ErrorPageTexts fills both, and the text serves when there is no
    // message.
    std::string title, text;
    ErrorPageTexts(status, title, text);
    response.ResponseNo = status;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    // The handler may have filled the response before it threw. Its file, stream, shared content,
    // encoding, ETag and redirect are dropped, so that none of them goes out with the error text.
    response.ContentFile.clear();
    response.OpenedFile.reset();
    response.Stream.reset();
    response.ContentShared.reset();
    response.ContentEncoding.clear();
    response.ETag.clear();
    response.Location.clear();
    response.NoBody = false;
    response.CustomHeaders.Remove("Content-Disposition");
    response.ContentText = message.empty() ? text : message;
}

// `message` goes to the log and `shown` to the client; they differ when the database is out of
// reach. Without `showDetails` the HTML page keeps the fixed text of the status.
void Answer(const std::string& message, int level, int status, const TRequestInfo* request,
            TResponseInfo* response, bool showDetails, const std::string& shown) {
    std::string line = message;
    if (response && request)
        line += " | Fehler bei HTTP Request: " + request->Command + " " + URIWithoutQuery(request->URI);
    if (line.empty()) line = "Unbekannter Fehler";
    // A level outside 0 to 9 is logged as 3.
    TryWriteLog(line, level < 0 || level > 9 ? 3 : level);
    if (!response) return;
    response->ResponseNo = status;
    if (request && IsMachineClientPath(request->Document)) {
        // Machine clients read the text itself, not a page; the command-sync API reads {"error": ...}.
        PlainAnswer(*response, status, shown);
        // a part that cannot be reached or a full server, in the form of the API's own errors
        if (IsApiV2Path(request->Document) && status == 503) {
            response->ContentType = "application/json";
            // Wraps the text PlainAnswer has just chosen, so an empty message still gives the
            // fixed text. Bytes that are not valid UTF-8 are replaced, since dump would otherwise
            // throw inside the error handling.
            response->ContentText = "{\"error\": " +
                                    nlohmann::json(response->ContentText)
                                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                    "}";
        }
        return;
    }
    response->ContentType = "text/html";
    response->CharSet = "utf-8";
    // Same clearing as in PlainAnswer: nothing the failed handler prepared may remain beside the
    // page.
    response->ContentFile.clear();
    response->OpenedFile.reset();
    response->Stream.reset();
    response->ContentShared.reset();
    response->ContentEncoding.clear();
    response->ETag.clear();
    response->Location.clear();
    response->NoBody = false;
    response->CustomHeaders.Remove("Content-Disposition");
    response->ContentText = BuildErrorPage(status, shown, showDetails);
}
} // namespace

void TErrorHandler::Handle(const std::exception& error, const TRequestInfo* request, TResponseInfo* response,
                           const TSession* session) {
    int level = 3, status = 500;
    ClassifyError(error, level, status);
    bool refusal = dynamic_cast<const TRefusal*>(&error) != nullptr;
    if (status == 503 && IsDatabaseUnreachableFailure(error)) {
        // The exception's text goes to the log only; the client reads the fixed outage text, which
        // the page shows to everyone because details are switched on.
        Answer(error.what(), level, status, request, response, true, kDatabaseUnreachableText);
        return;
    }
    Answer(error.what(), level, status, request, response, refusal || IsDeveloperSession(session),
           error.what());
}

void TErrorHandler::HandleUnknown(const TRequestInfo* request, TResponseInfo* response) {
    Answer("Unbekannter Fehler", 3, 500, request, response, false, "Unbekannter Fehler");
}

} // namespace vyx
