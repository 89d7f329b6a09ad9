#pragma once
// The WebSocket connections of browsers, API v1 clients and command-sync systems: the service's events,
// which sort each connection into its kind, the browser protocol (auth, subscribe, keepalive) and the
// browser registries.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http/websocket.h"

namespace vyx {

class Tvyxwebservice;

// One authenticated browser connection.
class TWebSocketConnection {
public:
    TWebSocketConnection() = default;
    TWebSocketConnection(std::string AGUID, std::string AUsername, std::vector<std::string> AChannels,
                         TWSConnectionPtr AConnection, std::string ARolle = std::string());
    const std::string& GUID() const { return FGUID; }
    const std::string& Username() const { return FUsername; }
    const std::vector<std::string>& Channels() const { return FChannels; }
    const TWSConnectionPtr& Connection() const { return FConnection; }
    // The token's "rolle" (the session's user level).
    const std::string& Rolle() const { return FRolle; }

private:
    std::string FGUID;
    std::string FUsername;
    std::vector<std::string> FChannels;
    TWSConnectionPtr FConnection;
    std::string FRolle;
};

// Close codes on the wire: browser connections 4013 and 4401, machine connections 13 and 401.
constexpr int BrowserCloseProtocol = 4013;
constexpr int BrowserCloseUnauthorized = 4401;
constexpr int MachineCloseProtocol = 13;
constexpr int MachineCloseUnauthorized = 401;

// Connections not authenticated within this time (30 s) are closed by the sweep; tests shorten it.
void SetPendingConnectionTimeout(std::chrono::milliseconds timeout);

// What the API v1 and command-sync parts add to the events; each hook may stay empty.
struct TMachineConnectionHooks {
    // A Bearer connection whose scope is not "command_sync" (sub, ort of the token).
    std::function<void(const TWSConnectionPtr&, const std::string& sub, const std::string& ort)>
        AddApiConnection;
    std::function<void(const TWSConnectionPtr&)> GreetApiConnection;
    std::function<void(const TWSConnectionPtr&, const std::string& text)> HandleApiWebSocketData;
    std::function<void(const std::string& guid)> RemoveApiConnection;
    // A Bearer connection of scope "command_sync".
    std::function<void(const TWSConnectionPtr&, const std::string& ort, const std::string& sub)>
        AddCommandWSConnection;
    std::function<void(const TWSConnectionPtr&, const std::string& text)> LogCommandWSMessage;
    std::function<void(const std::string& guid)> RemoveCommandWSConnection;
};
TMachineConnectionHooks& MachineConnectionHooks();

enum class TWSKind { Browser, Api, CommandSync, Refused };
// The kind of an open connection (Refused when unknown or closed).
TWSKind WebSocketKind(const std::string& guid);

// Service events.
void WebSocketHTTPServerOpen(const TWSConnectionPtr& connection, const TRequestInfo& request);
void WebSocketHTTPServerMessage(const TWSConnectionPtr& connection, const std::string& text);
void WebSocketHTTPServerDisconnect(const TWSConnectionPtr& connection);

// The browser protocol.
void HandleWebSocketMessage(const TWSConnectionPtr& connection, const std::string& text);
// Closes every browser connection that has not authenticated within PendingConnectionSeconds.
void DisconnectUnauthenticatedConnections();

// Closes every connection whose token's "exp" is not after `nowUnix`, and the machine connections whose
// user no longer holds the right of its token (SYNC_COMMAND, API_USER).
void CloseExpiredConnections(int64_t nowUnix);

// The registries (step 21 empties them).
void ClearWebSocketRegistries();
size_t BrowserConnectionCount();
size_t PendingBrowserConnectionCount();
// The authenticated browser connections (a copy).
std::vector<std::shared_ptr<const TWebSocketConnection>> BrowserConnectionList();

// The raw channel of a connection that sees only released incidents: one internal channel per released
// incident, and one for telegrams that name no incident.
std::string FilteredRawChannel(const std::string& einsatznummer);

} // namespace vyx
