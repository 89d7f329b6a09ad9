/*
 * Keeps two callbacks behind one lock, for the server to call and the WebSocket side to set; the
 * getter hands out a copy.
 */
#include "core/http/httpupgrade.h"

#include <mutex>

namespace vyx {

namespace {
std::mutex gLock;
TWebSocketUpgradeHandler gHandler;
std::function<void()> gShutdown;
} // namespace

void SetWebSocketUpgradeHandler(TWebSocketUpgradeHandler handler) {
    std::lock_guard<std::mutex> l(gLock);
    gHandler = std::move(handler);
}

TWebSocketUpgradeHandler GetWebSocketUpgradeHandler() {
    std::lock_guard<std::mutex> l(gLock);
    return gHandler;
}

void SetWebSocketShutdownHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> l(gLock);
    gShutdown = std::move(handler);
}

void RunWebSocketShutdownHandler() {
    std::function<void()> f;
    {
        // Copied under the lock and run outside it, so the handler may call these functions
        // without a deadlock.
        std::lock_guard<std::mutex> l(gLock);
        f = gShutdown;
    }
    if (f) f();
}

} // namespace vyx
