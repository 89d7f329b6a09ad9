/*
 * Serves the developer pages below "/dev" and hooks them into the route table.
 * RegisterDevelopPages adds a row whose test admits a request when developer mode is active and
 * the session is a developer's; the row then calls HandleDevelop, which picks the page by path.
 * The three HTML pages share Page for the frame and AnswerHTML for the response fields. Refusals
 * leave as exceptions for the caller to report.
 */
#include "core/pages/develop.h"

#include "core/session.h"

#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "core/pages/pageproducer.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {
// The body is taken by value and moved into the response, so a large page such as the log is not
// copied again here.
void AnswerHTML(TResponseInfo& response, std::string body) {
    response.ResponseNo = 200;
    response.ContentType = "text/html";
    response.CharSet = "utf-8";
    response.ContentText = std::move(body);
}

std::string Page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\r\n<html lang=\"de\">\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>" + title +
           "</title>\r\n</head>\r\n<body>\r\n" + body + "</body>\r\n</html>\r\n";
}

void Overview(TResponseInfo& response) {
    AnswerHTML(response,
               Page("Entwickler-Übersicht",
                    "<h1>Entwickler-Übersicht</h1>\r\n<ul>\r\n"
                    "<li><form method=\"post\" action=\"/dev/preprocessHTML\"><button type=\"submit\">HTML "
                    "Templates generieren</button></form></li>\r\n"
                    "<li><a href=\"/dev/dbInfo\">Datenbank Informationen</a></li>\r\n"
                    "<li><a href=\"/dev/log\">Logfile</a></li>\r\n"
                    "</ul>\r\n"));
}

// The LIKE filter keeps the server counters with "connect" in their name. Names and values are
// escaped before they enter the table, and with no rows the table still shows its header.
void DbInfo(TResponseInfo& response) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SHOW STATUS LIKE '%connect%';");
    q.Open();
    std::string rows;
    for (; !q.Eof(); q.Next())
        rows += "<tr><td>" + HTMLEscape(q.FieldByName("Variable_name").AsString()) + "</td><td>" +
                HTMLEscape(q.FieldByName("Value").AsString()) + "</td></tr>\r\n";
    AnswerHTML(response, Page("Datenbank Verbindungsinformationen",
                              "<h1>Datenbank Verbindungsinformationen</h1>\r\n<table border=\"1\">\r\n"
                              "<tr><th>Variable Name</th><th>Value</th></tr>\r\n" +
                                  rows + "</table>\r\n"));
}

void LogPage(TResponseInfo& response) {
    std::string path = ProgramFolder() + "vyxweb.log";
    std::string text;
    std::string bytes;
    // The whole file is read into memory on each call. It is decoded first and escaped afterwards,
    // so markup inside log lines shows as text; a file that is absent or can't be read gives the
    // notice instead.
    if (FileExists(path) && ReadFileBytes(path, bytes))
        text = HTMLEscape(DecodeTextBytes(bytes));
    else
        text = "Keine Log-Datei gefunden.";
    AnswerHTML(response, Page("Log Live Feed", "<h1>Logfile</h1>\r\n<pre>" + text + "</pre>\r\n"));
}
} // namespace

void HandleDevelop(TRequestInfo& request, TResponseInfo& response) {
    const std::string& path = request.Document;
    if (SameText(path, "/dev")) {
        Overview(response);
    } else if (SameText(path, "/dev/preprocessHTML")) {
        // a rebuild changes the served pages: never on a GET, which a link or a picture can cause
        if (!SameText(request.Command, "POST"))
            throw std::runtime_error("Ungültiger Aufruf: Falsche Request Methode");
        if (!vyxwebservice) throw std::runtime_error("Der Dienst läuft nicht.");
        // With false the run builds beside the served pages and swaps them in at the end, so
        // visitors keep the old pages meanwhile. A failure throws and skips the empty 200 answer
        // below.
        PreprocessTemplates(*vyxwebservice, false);
        response.ResponseNo = 200;
        response.ContentText.clear();
    } else if (SameText(path, "/dev/dbInfo")) {
        DbInfo(response);
    } else if (SameText(path, "/dev/log")) {
        LogPage(response);
    } else {
        throw std::runtime_error("Ungültiger Aufruf");
    }
}

void RegisterDevelopPages(Tvyxwebservice& service) {
    (void)service;
    // only a developer's session reaches the developer pages; for others the path is a page
    RegisterRoute(
        {"develop",
         [](const TRouteRequest& r) {
             // Options is tested before it is used, as it may be null. The path test is a mere
             // prefix: a developer's "/dev/xyz" comes here too, and HandleDevelop ends it with an
             // exception.
             return r.Options && r.Options->Develop.Active && StartsStr("/dev", r.Path) &&
                    IsDeveloperSession(r.Session);
         },
         [](TRequestInfo& request, TResponseInfo& response, TSession*) { HandleDevelop(request, response); },
         false});
}

} // namespace vyx
