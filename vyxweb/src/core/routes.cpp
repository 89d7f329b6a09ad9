/*
 * Holds the route table as a vector of rows whose places are fixed by the name list of RouteOrder,
 * so registration order has no effect on matching order. A row counts as registered once it has a
 * handler; the lookups treat other places as absent. The setters take the lock, but the lookups do
 * not, so registration must be finished before request threads read. The page renderer and its
 * test for non-blocking pages are kept beside the table under the same rule.
 */
#include "core/routes.h"

#include <mutex>
#include <stdexcept>

#include "common/textutil.h"

namespace vyx {

namespace {
std::mutex gLock;
// Indexed by the place in RouteOrder(); sized once, so a reader never sees the vector move.
std::vector<TRouteRow>& Rows() {
    static std::vector<TRouteRow> rows(RouteOrder().size());
    return rows;
}
TPageRenderer gRenderer;
TPagePlainTest gPlainTest;

// An unknown name gives the size of the list, which RegisterRoute refuses and FindRouteAt turns
// into null.
size_t Place(const std::string& name) {
    const std::vector<std::string>& order = RouteOrder();
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == name) return i;
    return order.size();
}
} // namespace

const std::vector<std::string>& RouteOrder() {
    // The first matching row answers, so a name with a narrow test must stand before one whose
    // test also covers its paths. Rows() takes its size from this list, so a new name gets its
    // place by being added here.
    static const std::vector<std::string> order = {
        "html",
        "action",
        "public",
        "session",
        "jwt_ext",
        "jwt_api",
        "jwt_command",
        "jwt",
        "oidc_callback",
        "oidc_start",
        "oidc_funktionen",
        "oidc_anmelden",
        "api",
        "usersettings",
        "json",
        "favicon",
        "develop",
        "dashboard",
        "file",
        "report",
        "tz",
        "lagekarte",
        "tiles",
        "wiki",
        "custom",
        "einsatzexport",
        "einsatzfoto",
    };
    return order;
}

// The prefix has to be given in lower case, as the path is. It is compared as plain text: /api
// also matches /apidoc.
TRouteMatch PathStarts(std::string prefix) {
    return [prefix = std::move(prefix)](const TRouteRequest& r) { return StartsStr(prefix, r.Path); };
}

TRouteMatch PathIs(std::string path) {
    return [path = std::move(path)](const TRouteRequest& r) { return r.Path == path; };
}

void RegisterRoute(TRouteRow row) {
    const size_t place = Place(row.Name);
    if (place == RouteOrder().size()) throw std::logic_error("Unbekannte Route: " + row.Name);
    if (!row.Match || !row.Handler) throw std::logic_error("Route ohne Test oder Handler: " + row.Name);
    std::lock_guard<std::mutex> l(gLock);
    // Registering a name again replaces the earlier row.
    Rows()[place] = std::move(row);
}

const TRouteRow* FindRoute(const std::string& name) {
    return FindRouteAt(Place(name));
}

// The pointer leads into the table itself and stays valid, but ClearRoutes or a new registration
// changes the row behind it.
const TRouteRow* FindRouteAt(size_t place) {
    if (place >= RouteOrder().size()) return nullptr;
    const TRouteRow& row = Rows()[place];
    return row.Handler ? &row : nullptr;
}

std::vector<const TRouteRow*> RegisteredRoutes() {
    std::vector<const TRouteRow*> r;
    for (const TRouteRow& row : Rows())
        if (row.Handler) r.push_back(&row);
    return r;
}

void ClearRoutes() {
    std::lock_guard<std::mutex> l(gLock);
    for (TRouteRow& row : Rows()) row = TRouteRow();
}

bool AnswersWithoutBlocking(const std::string& name, const TRequestInfo& request) {
    const TRouteRow* row = FindRoute(name);
    return row && row->NonBlocking && row->NonBlocking(request);
}

void SetPageRenderer(TPageRenderer renderer) {
    std::lock_guard<std::mutex> l(gLock);
    gRenderer = std::move(renderer);
}

std::string RenderRegisteredPage(const std::string& file, const TRequestInfo& request, TSession* session) {
    if (!gRenderer) throw std::runtime_error("Datei nicht gefunden: " + file);
    return gRenderer(file, request, session);
}

void SetPagePlainTest(TPagePlainTest test) {
    std::lock_guard<std::mutex> l(gLock);
    gPlainTest = std::move(test);
}

// Without a renderer the answer is false even if a test is set, since RenderRegisteredPage could
// only raise.
bool PageRendersWithoutBlocking(const std::string& file) {
    return gPlainTest && gRenderer && gPlainTest(file);
}

} // namespace vyx
