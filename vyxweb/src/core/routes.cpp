#include "core/routes.h"

#include <array>
#include <mutex>
#include <stdexcept>

namespace vyx {

namespace {
std::mutex gLock;
// Indexed by row number; the last row decides the size.
std::array<TRouteHandler, size_t(TRoute::EinsatzFoto) + 1> gRoutes;
std::array<TNonBlockingTest, size_t(TRoute::EinsatzFoto) + 1> gNonBlocking;
TPageRenderer gRenderer;
TPagePlainTest gPlainTest;
} // namespace

void RegisterRoute(TRoute row, TRouteHandler handler) {
    std::lock_guard<std::mutex> l(gLock);
    gRoutes[size_t(row)] = std::move(handler);
}

const TRouteHandler* FindRoute(TRoute row) {
    const TRouteHandler& h = gRoutes[size_t(row)];
    return h ? &h : nullptr;
}

void ClearRoutes() {
    std::lock_guard<std::mutex> l(gLock);
    for (auto& h : gRoutes) h = nullptr;
    for (auto& t : gNonBlocking) t = nullptr;
}

void RegisterNonBlocking(TRoute row, TNonBlockingTest test) {
    std::lock_guard<std::mutex> l(gLock);
    gNonBlocking[size_t(row)] = std::move(test);
}

bool AnswersWithoutBlocking(TRoute row, const TRequestInfo& request) {
    const TNonBlockingTest& t = gNonBlocking[size_t(row)];
    return t && gRoutes[size_t(row)] && t(request);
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

bool PageRendersWithoutBlocking(const std::string& file) {
    return gPlainTest && gRenderer && gPlainTest(file);
}

} // namespace vyx
