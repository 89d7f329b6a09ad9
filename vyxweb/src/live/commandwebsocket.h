#pragma once
// The WebSocket connections of command-sync systems: their registry, the telegram receiver that turns
// situation telegrams into short notices, and the notices of new and directed messages. The notices
// carry no data; a system fetches the change through the API v2 command endpoints.

#include <memory>
#include <string>
#include <vector>

#include "core/http/websocket.h"

namespace vyx {

class Tvyxwebservice;

// One registered connection; never changed after it was created.
class TCommandWSConnection {
public:
    TCommandWSConnection(std::string ASystemID, std::string AGuid, std::string AUsername,
                         TWSConnectionPtr AConnection);
    // The token's "ort".
    const std::string SystemID;
    const std::string Guid;
    // The token's "sub": the sync system's name.
    const std::string Username;
    const TWSConnectionPtr Connection;
};
using TCommandWSConnectionPtr = std::shared_ptr<const TCommandWSConnection>;

// The notice texts.
std::string CommandSyncNotification(const std::string& Art, const std::string& LageID);
std::string DirectMessageNotification();

void CreateCommandWSRegistry();
// Stores the entry under its GUID (replacing one of the same GUID).
void AddCommandWSConnection(const std::string& AGuid, const std::string& ASystemID,
                            const std::string& AUsername, const TWSConnectionPtr& AConnection);
bool IsCommandWSConnection(const std::string& Guid);
void LogCommandWSMessage(const std::string& Guid, const std::string& Text);
// An unknown GUID is ignored silently.
void RemoveCommandWSConnection(const std::string& Guid);
// A snapshot of the registered entries.
std::vector<TCommandWSConnectionPtr> CommandWSConnectionList();

// The command-sync receiver of the telegram bus.
void HandleCommandSyncTelegram(const std::string& Telegramm);
// Sends Text to every system with access to the situation (full access when Full).
void NotifyLageSystems(int LageID, const std::string& Text, bool Full);
// The NEWMSG notice to the systems without full access that a message of the situation names as
// recipient: with the situation's id for a system with a directed release, else with LageID "0".
void NotifyDirectedRecipients(int LageID);
// The LAGE notice of the situation to every connection of the system (newly released to it).
void NotifyLageSystem(int LageID, const std::string& System);
// The DIRECTMSG notice to every connection of the system Target.
void NotifyDirectMessage(const std::string& Target);

// The hooks of the WebSocket events, start step 21 (registry, bus receiver).
void RegisterCommandWebSocket(Tvyxwebservice& service);

} // namespace vyx
