#pragma once
// Handlers of the route table rows that subsystems register. The request entry tests the rows in
// their fixed order; a row without handler falls through like a switched-off row.

#include <functional>
#include <string>

#include "core/request.h"

namespace vyx {

class TSession;

using TRouteHandler = std::function<void(TRequestInfo&, TResponseInfo&, TSession*)>;

// Rows of the route table by number.
enum class TRoute : int {
    Html = 1,
    Action = 2,
    Public = 3,
    Session = 4,
    JwtExt = 5,
    JwtApi = 6,
    JwtCommand = 7,
    Jwt = 8,
    OidcCallback = 9,
    OidcStart = 10,
    OidcFunktionen = 11,
    OidcAnmelden = 12,
    Api = 13,
    UserSettings = 14,
    Json = 15,
    Favicon = 16,
    Develop = 17,
    Dashboard = 18,
    File = 19,
    Report = 20,
    TZ = 21,
    Lagekarte = 22,
    Tiles = 23,
    Wiki = 24,
    Custom = 25,
    EinsatzExport = 26,
    EinsatzFoto = 27,
};

// Registered before the server starts; read by the request threads afterwards.
void RegisterRoute(TRoute row, TRouteHandler handler);
const TRouteHandler* FindRoute(TRoute row);
void ClearRoutes();

// A row's handler may answer some requests without blocking (no database, no waiting): the test says
// which; the network thread answers those itself.
using TNonBlockingTest = std::function<bool(const TRequestInfo&)>;
void RegisterNonBlocking(TRoute row, TNonBlockingTest test);
// The row's test holds for the request (false without one).
bool AnswersWithoutBlocking(TRoute row, const TRequestInfo& request);

// The text of a template page (an absolute file under html) for a request; set by the templates.
using TPageRenderer = std::function<std::string(const std::string& file, const TRequestInfo&, TSession*)>;
void SetPageRenderer(TPageRenderer renderer);
// Renders through the registered renderer; without one raises "Datei nicht gefunden: " + file.
std::string RenderRegisteredPage(const std::string& file, const TRequestInfo& request, TSession* session);
// Whether the renderer makes the page of a file for a request without session without blocking (nothing
// in it to look up); set with the renderer, false without a test.
using TPagePlainTest = std::function<bool(const std::string& file)>;
void SetPagePlainTest(TPagePlainTest test);
bool PageRendersWithoutBlocking(const std::string& file);

} // namespace vyx
