#pragma once
// The hand-over of WebSocket upgrade requests (HTTP/1.1) to the WebSocket subsystem. The connection
// itself (stream, read buffer, parsed request) is a THttpUpgrade of core/httpstream.h, which only the
// WebSocket sources include. Until a handler is set, an upgrade is answered 400.

#include <functional>
#include <memory>

#include "core/request.h"

namespace vyx {

struct THttpUpgrade;

// Called on the connection's network thread with the connection and the request as our own object
// (headers, cookies, parameters, client address). It must not block: work that blocks goes to
// PostToHTTPWorkers. The handler owns the connection from then on.
using TWebSocketUpgradeHandler = std::function<void(std::shared_ptr<THttpUpgrade>, const TRequestInfo&)>;

void SetWebSocketUpgradeHandler(TWebSocketUpgradeHandler handler);
TWebSocketUpgradeHandler GetWebSocketUpgradeHandler();

// Called when the HTTP server stops, while its event loops still run: the WebSocket subsystem closes
// the connections it took over (they live on the server's loops, which end right after).
void SetWebSocketShutdownHandler(std::function<void()> handler);
void RunWebSocketShutdownHandler();

} // namespace vyx
