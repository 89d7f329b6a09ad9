/*
 * Keeps a process-wide table of the sync systems' WebSocket connections and sends them short JSON
 * notices about situations and messages. Connection hooks fill and empty the table, while
 * telegrams from the bus enter through HandleCommandSyncTelegram, which chooses the notice and its
 * audience. The notice functions copy the table under the lock and then query and send without it,
 * so a slow database or socket does not hold up connects and disconnects. A failed send is logged
 * for that connection and the remaining ones are still served.
 */
#include "live/commandwebsocket.h"

#include <mutex>
#include <unordered_map>

#include "common/collation.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "live/commanddirekt.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/websocket.h"

namespace vyx {

namespace {

// Guards gRegistry and is held only for the map operation itself; logging, database work and
// sending happen after it is released.
std::mutex gLock;
std::unordered_map<std::string, TCommandWSConnectionPtr> gRegistry;

// An entry without a connection is skipped without an error.
void Send(const TCommandWSConnection& c, const std::string& text) {
    if (c.Connection) c.Connection->SendText(text);
}

// NotifyLageSystems also ends up here when its access test throws, so the entry does not always
// mean that the socket failed.
void LogSendError(const TCommandWSConnection& c, const std::exception& e) {
    TryWriteLog("[CommandWS] Fehler beim Senden an " + c.Guid + ": " + e.what(), 3);
}

} // namespace

TCommandWSConnection::TCommandWSConnection(std::string ASystemID, std::string AGuid, std::string AUsername,
                                           TWSConnectionPtr AConnection)
    : SystemID(std::move(ASystemID)), Guid(std::move(AGuid)), Username(std::move(AUsername)),
      Connection(std::move(AConnection)) {}

// "NEWMSG" and "42" give {"Typ":"LF","Art":"NEWMSG","LageID":"42"}; the id travels as text, not as
// a number.
std::string CommandSyncNotification(const std::string& Art, const std::string& LageID) {
    return "{" + JSONPairString("Typ", "LF") + "," + JSONPairString("Art", Art) + "," +
           JSONPairString("LageID", LageID) + "}";
}

std::string DirectMessageNotification() {
    return "{" + JSONPairString("Typ", "LF") + "," + JSONPairString("Art", "DIRECTMSG") + "}";
}

void CreateCommandWSRegistry() {
    std::lock_guard<std::mutex> l(gLock);
    gRegistry.clear();
}

void AddCommandWSConnection(const std::string& AGuid, const std::string& ASystemID,
                            const std::string& AUsername, const TWSConnectionPtr& AConnection) {
    // Built before the lock is taken, which keeps the locked section down to the map assignment.
    auto entry = std::make_shared<const TCommandWSConnection>(ASystemID, AGuid, AUsername, AConnection);
    {
        std::lock_guard<std::mutex> l(gLock);
        gRegistry[AGuid] = std::move(entry);
    }
    TryWriteLog("[CommandWS] Verbindung hergestellt: " + AUsername + " (System: " + ASystemID +
                    ", GUID: " + AGuid + ")",
                6);
}

bool IsCommandWSConnection(const std::string& Guid) {
    std::lock_guard<std::mutex> l(gLock);
    return gRegistry.count(Guid) > 0;
}

void LogCommandWSMessage(const std::string& Guid, const std::string& Text) {
    TryWriteLog("[CommandWS] Empfangen von " + Guid + ": " + Text, 7);
}

void RemoveCommandWSConnection(const std::string& Guid) {
    // Carries the result out of the locked block so that the log is written without the lock, and
    // only if an entry was really removed.
    bool known;
    {
        std::lock_guard<std::mutex> l(gLock);
        known = gRegistry.erase(Guid) > 0;
    }
    if (known) TryWriteLog("[CommandWS] Verbindung getrennt: " + Guid, 6);
}

std::vector<TCommandWSConnectionPtr> CommandWSConnectionList() {
    // Copies shared pointers, not connections. An entry removed while a caller is still walking
    // its list stays alive until that list is gone.
    std::vector<TCommandWSConnectionPtr> list;
    std::lock_guard<std::mutex> l(gLock);
    list.reserve(gRegistry.size());
    for (auto& [guid, entry] : gRegistry) list.push_back(entry);
    return list;
}

void HandleCommandSyncTelegram(const std::string& Telegramm) {
    try {
        // In "UPDATE|LF|NEWMSG|42|API_MASTER" field 3 is the situation and the last field the
        // origin. With only four fields the id itself is taken as the origin, here "42", and
        // passes the origin test.
        std::vector<std::string> f = SplitString(Telegramm, '|');
        if (f.size() < 4 || f[0] != "UPDATE" || f[1] != "LF") return;
        const std::string& origin = f.back();
        // Telegrams whose origin starts with "API_" produce no notices, with "API_MASTER" as the
        // one exception.
        if (origin.rfind("API_", 0) == 0 && origin != "API_MASTER") return;
        // Text that is not a number becomes 0 and is dropped like a real 0.
        int lage = StrToIntDef(f[3], 0);
        if (lage == 0) return;
        if (f[2] == "NEWMSG") {
            // The two calls serve separate groups: systems with full access get this notice, and
            // NotifyDirectedRecipients skips exactly those, so one connection is not notified
            // twice for one telegram.
            NotifyLageSystems(lage, CommandSyncNotification("NEWMSG", f[3]), true);
            NotifyDirectedRecipients(lage);
        } else if (f[2] == "LAGEN") {
            NotifyLageSystems(lage, CommandSyncNotification("LAGE", f[3]), false);
        }
    } catch (const std::exception& e) {
        // Exceptions end here, including those from the database tests of the notice functions,
        // and do not reach the bus.
        TryWriteLog("[CommandSync-Telegramm] (" + Telegramm + "): " + e.what(), 3);
    }
}

void NotifyLageSystems(int LageID, const std::string& Text, bool Full) {
    std::vector<TCommandWSConnectionPtr> list = CommandWSConnectionList();
    // Without connections no database connection is fetched.
    if (list.empty()) return;
    auto conn = GetDBConnection();
    for (const TCommandWSConnectionPtr& c : list) {
        // The try block lies inside the loop so that a failure for one system does not cost the
        // others their notice.
        try {
            bool access = Full ? HasLageFullAccess(*conn, c->Username, LageID)
                               : HasLageAccess(*conn, c->Username, LageID);
            if (access) {
                Send(*c, Text);
                TryWriteLog("[CommandWS] Gesendet an " + c->Username + " (" + c->SystemID + "): " + Text, 7);
            } else {
                TryWriteLog(
                    "[CommandWS] Kein Zugriff für " + c->Username + " auf Lage " + std::to_string(LageID), 7);
            }
        } catch (const std::exception& e) {
            LogSendError(*c, e);
        }
    }
}

void NotifyDirectedRecipients(int LageID) {
    std::vector<TCommandWSConnectionPtr> list = CommandWSConnectionList();
    if (list.empty()) return;
    // A system that may see the situation (a directed release) is told which one; others get "0".
    const std::string text = CommandSyncNotification("NEWMSG", "0"),
                      inLage = CommandSyncNotification("NEWMSG", std::to_string(LageID));
    auto conn = GetDBConnection();
    // One query object serves all connections; each round binds the name anew, and the query is
    // closed before the next round opens it.
    TQuery q(*conn, "SELECT 1 FROM lf_nachrichten_empf WHERE LAGE = :lage AND (EMPFAENGER = :user OR "
                    "EMPFAENGER LIKE :userpre) LIMIT 1");
    for (const TCommandWSConnectionPtr& c : list) {
        // A failure of the database test ends the run (the telegram receiver logs it).
        if (HasLageFullAccess(*conn, c->Username, LageID)) continue;
        q.ParamByName("lage").SetInteger(LageID);
        q.ParamByName("user").SetString(c->Username);
        q.ParamByName("userpre").SetString(LikePrefixPattern(c->Username));
        q.Open();
        bool named = !q.Eof();
        q.Close();
        if (!named) continue;
        const bool sees = HasLageAccess(*conn, c->Username, LageID);
        try {
            // With situation 42, a recipient that has access to it receives "42"; one that is
            // merely named in a message receives "0".
            Send(*c, sees ? inLage : text);
            TryWriteLog("[CommandWS] Gerichtete NEWMSG an " + c->Username + " (Lage " +
                            std::to_string(LageID) + ")",
                        7);
        } catch (const std::exception& e) {
            LogSendError(*c, e);
        }
    }
}

void NotifyLageSystem(int LageID, const std::string& System) {
    const std::string text = CommandSyncNotification("LAGE", std::to_string(LageID));
    for (const TCommandWSConnectionPtr& c : CommandWSConnectionList()) {
        // Selects by system name alone; access to the situation is not tested here. One system may
        // hold several connections, so the loop does not stop at the first match.
        if (!SameCollatedText(c->Username, System)) continue;
        try {
            Send(*c, text);
            TryWriteLog("[CommandWS] Gesendet an " + c->Username + " (" + c->SystemID + "): " + text, 7);
        } catch (const std::exception& e) {
            LogSendError(*c, e);
        }
    }
}

void NotifyDirectMessage(const std::string& Target) {
    // Built once, since the notice holds nothing specific to the target.
    const std::string text = DirectMessageNotification();
    for (const TCommandWSConnectionPtr& c : CommandWSConnectionList()) {
        if (!SameCollatedText(c->Username, Target)) continue;
        try {
            Send(*c, text);
            TryWriteLog("[CommandWS] DIRECTMSG an " + c->Username, 7);
        } catch (const std::exception& e) {
            LogSendError(*c, e);
        }
    }
}

void RegisterCommandWebSocket(Tvyxwebservice& service) {
    TMachineConnectionHooks& hooks = MachineConnectionHooks();
    // The hook supplies "ort" before "sub", matching system id and user name in
    // AddCommandWSConnection. Both are strings, so the compiler would not notice a swap.
    hooks.AddCommandWSConnection = [](const TWSConnectionPtr& c, const std::string& ort,
                                      const std::string& sub) {
        AddCommandWSConnection(c->GUID(), ort, sub, c);
    };
    hooks.LogCommandWSMessage = [](const TWSConnectionPtr& c, const std::string& text) {
        LogCommandWSMessage(c->GUID(), text);
    };
    hooks.RemoveCommandWSConnection = [](const std::string& guid) { RemoveCommandWSConnection(guid); };
    // The order matters: the registry and the record of handed-out direct messages are cleared
    // first, and the telegram receiver is registered last, so this step passes it no telegrams
    // before the state is reset.
    service.RegisterStartStep(21, "Command-Sync-Registry", [](Tvyxwebservice&) {
        CreateCommandWSRegistry();
        // A new start has handed no direct messages out: acknowledgements wait for the next fetch.
        ClearDirectHandedOut();
        // The cleanup runs only with the API switched on. Its failure is logged and does not stop
        // the start; the receiver is registered all the same.
        try {
            if (vyxwebservice && vyxwebservice->IniOptions.API.Aktiv) {
                // Falls back to 7 when the setting is not given.
                ExpireDirectCopies(CommandSyncSetting("DirektAblaufTage", 7));
                SweepCommandFiles();
            }
        } catch (const std::exception& e) {
            TryWriteLog(std::string("[CommandSync] Fehler beim Aufräumen des Puffers: ") + e.what(), 3);
        }
        RegisterTelegramReceiver(TTelegramReceiverSlot::CommandSync, "HandleCommandSyncTelegram",
                                 HandleCommandSyncTelegram);
        return true;
    });
}

} // namespace vyx
