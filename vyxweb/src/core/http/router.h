#pragma once
// The request entry: path check, session lookup, the route table in its fixed order, the page and
// download routes, OPTIONS and other methods, HSTS and the HTTP/2 header strip.

#include <string>

#include "core/request.h"

namespace vyx {

class TSession;
struct TRouteRow;

// The HTTP layer hands every request here (on a worker thread).
void HandleHTTPRequest(TRequestInfo& request, TResponseInfo& response);

// A request the network thread may answer itself: GET or HEAD of a public file without a session
// cookie, so that no hook of another subsystem (session lookup, access checks) runs and nothing
// waits for the database; its answer (the file, 304, or an error page) needs only the file system.
// Also a tile without parameters whose route says it needs no database for it (its session is
// looked up in memory, and the access checks read no database for a request without parameters).
bool CanAnswerOnNetworkThread(const TRequestInfo& request);
// The request carries the cookie of a session the server knows (for the address it comes from).
bool RequestHasSession(const TRequestInfo& request);

// The answer when the worker pool holds as many waiting requests as it may (on the network thread):
// 503 with the German text, logged; the error page for the browser, the text for machine clients.
void AnswerBusy(TRequestInfo& request, TResponseInfo& response);

// GET, POST and HEAD.
void WebSocketHTTPServerCommandGet(TRequestInfo& request, TResponseInfo& response);
// Every other method.
void WebSocketHTTPServerCommandOther(TRequestInfo& request, TResponseInfo& response);
void WebSocketHTTPServerBeforeCommand(TRequestInfo& request, TResponseInfo& response);

void HandleOptions(const std::string& method, TResponseInfo& response);
void RouteRequest(TRequestInfo& request, TResponseInfo& response, TSession* session);
// The row of that name: the registered one, else the core's own ("html", "public", "favicon", "file").
const TRouteRow* RouteRowFor(const std::string& name);
void AddHSTSHeader(TRequestInfo& request, TResponseInfo& response);
void HandleHtmlPage(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleFileDownload(TRequestInfo& request, TResponseInfo& response, TSession* session);
void StripHTTP2Headers(int httpMajorVersion, TResponseInfo& response);
// Last for every answer: JSON typed as JSON (UTF-8, and HTML-safe outside the API), Referrer-Policy,
// no caching for a logged-in session, and the content security policy of the pages for HTML.
void AddSecurityHeaders(const TRequestInfo& request, TResponseInfo& response, const TSession* session);
// The content security policy of the shipped pages: the server's own scripts and styles only.
extern const char* const kPageContentSecurityPolicy;

// The value of Content-Disposition for a served file: no folder, quotes or control characters.
std::string ContentDispositionInline(const std::string& path);

} // namespace vyx
