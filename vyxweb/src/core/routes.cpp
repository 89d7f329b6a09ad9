#include "core/routes.h"

#include <array>
#include <mutex>

namespace vyx {

namespace {
std::mutex gLock;
std::array<TRouteHandler, 27> gRoutes;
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
}

} // namespace vyx
