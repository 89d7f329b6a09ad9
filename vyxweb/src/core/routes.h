#pragma once
// The route table: each room registers its rows (name, test, handler); one table of order holds the
// order in which the request entry tests them. A row nobody registered falls through like a
// switched-off row.

#include <functional>
#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;

using TRouteHandler = std::function<void(TRequestInfo&, TResponseInfo&, TSession*)>;

struct TIniOptions;

// What the test of a row sees: the request, its document path in lower case, the session (when the
// request has one) and the settings of the running server (null before it runs).
struct TRouteRequest {
    const TRequestInfo& Request;
    const std::string& Path;
    TSession* Session;
    const TIniOptions* Options;
};
using TRouteMatch = std::function<bool(const TRouteRequest&)>;
// A row's handler may answer some requests without blocking (no database, no waiting): the test says
// which; the network thread answers those itself.
using TNonBlockingTest = std::function<bool(const TRequestInfo&)>;

// A row of the route table, registered by the room that answers it.
struct TRouteRow {
    std::string Name; // its place in RouteOrder()
    TRouteMatch Match;
    TRouteHandler Handler;
    bool WithSession = true; // the handler gets the request's session
    // A change (neither GET, HEAD nor OPTIONS) is taken only from this server's own pages: always for a
    // row with session, and for a row without one when set.
    bool OwnOriginOnly = false;
    TNonBlockingTest NonBlocking{};
};
// The rows whose document path (lower case) begins with `prefix`, or is `path`.
TRouteMatch PathStarts(std::string prefix);
TRouteMatch PathIs(std::string path);

// The names of the rows in the order the request entry tests them; the first row that matches and is
// registered answers. The core answers "html", "public", "favicon" and "file" itself while no room
// registers them.
const std::vector<std::string>& RouteOrder();

// Registered before the server starts; read by the request threads afterwards. Raises for a name that is
// not in RouteOrder().
void RegisterRoute(TRouteRow row);
// The row registered under the name, or at that place of RouteOrder() (null without one).
const TRouteRow* FindRoute(const std::string& name);
const TRouteRow* FindRouteAt(size_t place);
// The registered rows in the order of the table.
std::vector<const TRouteRow*> RegisteredRoutes();
void ClearRoutes();

// The row's test holds for the request (false without one).
bool AnswersWithoutBlocking(const std::string& name, const TRequestInfo& request);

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
