#include "live/live.h"

#include "common/sysformat.h"
#include "core/http/websocket.h"
#include "core/service.h"
#include "core/telegram.h"
#include "live/apiv2.h"
#include "live/commandfreigabe.h"
#include "live/commandwebsocket.h"
#include "live/incomingunits.h"
#include "live/llm.h"
#include "live/websocket.h"
#include "live/wspush.h"

namespace vyx {

void RegisterLive(Tvyxwebservice& service, TDispoAufgaben& aufgaben) {
    SetDispoAufgaben(&aufgaben);
    RegisterLLM(service);
    service.authtimer->OnTimer = [] { DisconnectUnauthenticatedConnections(); };
    // Tokens end on time and withdrawn rights within their cache: every second.
    service.AddTimer("tokentimer", 1000, true).OnTimer = [] { CloseExpiredConnections(UnixNow()); };
    service.RegisterStartStep(21, "WebSocket-Registries", [](Tvyxwebservice&) {
        ClearWebSocketRegistries();
        InstallWebSocketServer(
            TWSEvents{WebSocketHTTPServerOpen, WebSocketHTTPServerMessage, WebSocketHTTPServerDisconnect});
        RegisterTelegramReceiver(TTelegramReceiverSlot::Browser, "WebsocketHandler", WebsocketHandler);
        return true;
    });
    // After the browser registries: the command-sync registry and its bus receiver.
    RegisterCommandWebSocket(service);
    RegisterApiV2();
    RegisterCommandFreigabe();
}

} // namespace vyx
