#pragma once
// The API v1 WebSocket clients: their registry (by connection GUID, with user name and place), the four
// ways to send a notice, the notices made from bus telegrams, the pending releases, and the messages a
// client sends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/db.h"
#include "core/http/websocket.h"

namespace vyx {

// One registered API connection: the token's sub and ort ("*" for all places).
class TwsConnection {
public:
    TwsConnection(std::string ABenutzername, std::string ABenutzerrolle, TWSConnectionPtr AConnection);
    const std::string& Benutzername() const { return FBenutzername; }
    const std::string& Benutzerrolle() const { return FBenutzerrolle; }
    const std::string& Guid() const { return FGuid; }
    const TWSConnectionPtr& Connection() const { return FConnection; }
    // True when the place is one of the roles (compared as the database's collation does).
    bool checkZugriff(const std::vector<std::string>& Rollen) const;

private:
    std::string FBenutzername;
    std::string FBenutzerrolle;
    std::string FRolleKey;
    std::string FGuid;
    TWSConnectionPtr FConnection;
};

// The registry ApiConnections.
void AddApiConnection(const TWSConnectionPtr& connection, const std::string& sub, const std::string& ort);
void RemoveApiConnection(const std::string& guid);
void ClearApiConnections();
size_t ApiConnectionCount();
// A copy of the registry, taken under its lock.
std::vector<std::shared_ptr<const TwsConnection>> ApiConnectionList();
std::shared_ptr<const TwsConnection> FindApiConnection(const std::string& guid);
// The WELCOME notice with the connection's place.
void GreetApiConnection(const TWSConnectionPtr& connection);

void SendApiTelegramToRole(const std::string& Text, const std::string& Rolle);
void SendApiTelegramToEinsatz(const std::string& Text, const std::string& Einsatznummer);
// Notices to incidents, in order: each as SendApiTelegramToEinsatz sends it, the releases of all of them
// read, marked and logged in one transaction.
struct TEinsatzNotice {
    std::string Text;
    std::string Einsatznummer;
};
void SendApiTelegramsToEinsatz(const std::vector<TEinsatzNotice>& notices);
void SendApiTelegramToEinsatzmittel(const std::string& Text, const std::string& Rufname);
void BroadcastApiTelegram(const std::string& Text);

// Raises on failure.
void PushPendingFreigaben();
void QuittiereEinsatzFreigabe(const std::string& Einsatznummer);

// The first bus receiver (never raises).
void HandleApiTelegram(const std::string& Telegramm) noexcept;
// A message of a registered client.
void HandleApiWebSocketData(const TWSConnectionPtr& connection, const std::string& Text);

// The routines that store what a client sends (built with the incoming API data); empty: the message
// is not processed.
struct TApiIncomingRoutines {
    // Stores the status; the telegrams to put on the bus (ending in "|API"). `ort` is the client's place.
    std::function<std::vector<std::string>(TDBConnection&, const std::string& rufname,
                                           const std::string& status, const std::string& ort)>
        IncomingEMStatus;
    // Stores the position of the JSON object; the telegram to put on the bus.
    std::function<std::string(TDBConnection&, const std::string& json, const std::string& ort)>
        IncomingEMPosition;
    // Records the acknowledgement of an incident; true when done.
    std::function<bool(TDBConnection&, const std::string& benutzer, const std::string& ort, int64_t enr)>
        IncomingEinsatzQuittung;
};
TApiIncomingRoutines& ApiIncomingRoutines();

// Deletes rows of api_telegramm_logger older than 30 days; the number deleted.
uint64_t DeleteOldApiTelegramme();

} // namespace vyx
