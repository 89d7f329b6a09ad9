/*
 * Takes a websocket connection from its upgrade to its close, sorting it by the Authorization
 * header into machine connections with a bearer token and browsers that log in later by message.
 * Machine connections are checked at open, and their traffic goes to the functions in gHooks.
 * Browsers wait in gPending until an auth message moves them to gBrowser, after which they may
 * subscribe to channels and send keepalives. gKinds steers each later message and the disconnect.
 * The registries have separate mutexes, and no function here holds two of them at once. Two sweeps
 * close connections whose login time, token or right has run out.
 */
#include "live/websocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "auth/jwt.h"
#include "auth/jwttoken.h"
#include "auth/rechte.h"
#include "auth/syncrecht.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/service.h"

namespace vyx {

namespace {

// Holds the connection itself, so the expiry sweep can close it without asking another registry.
// Exp and User keep their defaults for refused connections.
struct TEntry {
    TWSKind Kind = TWSKind::Browser;
    TWSConnectionPtr Connection;
    // The token's "exp" (Unix seconds; 0 before a browser's auth) and "sub".
    int64_t Exp = 0;
    std::string User;
};

// Every open connection by GUID with its kind; the browser registries beside it.
std::mutex gKindLock;
// Entries leave only at disconnect or in ClearWebSocketRegistries, so a refused connection stays
// listed as Refused until it is gone.
std::unordered_map<std::string, TEntry> gKinds;

std::mutex gBrowserLock;
// Logged-in browsers only. The entries are shared and const, so a caller can go on reading one
// after the lock is released, even if a disconnect has erased it.
std::unordered_map<std::string, std::shared_ptr<const TWebSocketConnection>> gBrowser;

std::mutex gPendingLock;
// Browsers between upgrade and successful auth. The pointer gives the sweep both the opening time
// and the connection to close.
std::unordered_map<std::string, TWSConnectionPtr> gPending;

// Filled from outside through MachineConnectionHooks() and read without a lock, so the hooks
// belong in place before the first connection opens. An unset hook is skipped.
TMachineConnectionHooks gHooks;
const char* kTokenAbgelaufen = "Token abgelaufen";
const char* kRechtEntzogen = "Keine Berechtigung: Recht entzogen";
// Atomic because it is also read outside gPendingLock, when a connection's deadline is set.
std::atomic<int64_t> gPendingMs{30000};
// Under gPendingLock: pending connections per client address.
std::unordered_map<std::string, size_t> gPendingPerIP;

// Connections of one address waiting for their auth: an eighth of MaxConnectionsPerIP (at least 4).
size_t MaxPendingPerAddress() {
    // Without the service the fallback of 256 gives 32. A configured 100 gives 12 by integer
    // division, and 16 gives 2, which is raised to 4.
    const int perIP = vyxwebservice ? vyxwebservice->IniOptions.HTTPServer.MaxConnectionsPerIP : 256;
    return size_t(std::max(4, perIP / 8));
}

// Under gPendingLock.
void ErasePendingLocked(std::unordered_map<std::string, TWSConnectionPtr>::iterator it) {
    // The counter goes down first, because the address is read from the connection that the erase
    // releases. A counter reaching 0 is removed, so the map does not grow with every address ever
    // seen.
    auto ip = gPendingPerIP.find(it->second->RemoteIP());
    if (ip != gPendingPerIP.end() && --ip->second == 0) gPendingPerIP.erase(ip);
    gPending.erase(it);
}
// False when the GUID is not pending, as for a machine connection or a browser already logged in
// or swept. Callers can therefore use it without a check, and no address is counted down twice.
bool ErasePendingLocked(const std::string& guid) {
    auto it = gPending.find(guid);
    if (it == gPending.end()) return false;
    ErasePendingLocked(it);
    return true;
}

bool ApiAktiv() {
    return vyxwebservice && vyxwebservice->IniOptions.API.Aktiv;
}

// Replaces any earlier entry of the GUID. With exp 0 no expiry is set, which is the case for
// refused connections and for browsers before their auth.
void SetKind(const TWSConnectionPtr& c, TWSKind kind, int64_t exp = 0, const std::string& user = {}) {
    // Past its token's exp nothing more reaches the connection, whenever the sweep comes.
    if (exp > 0)
        c->SetExpiry(exp, kind == TWSKind::Browser ? BrowserCloseProtocol : MachineCloseProtocol,
                     kTokenAbgelaufen);
    std::lock_guard<std::mutex> l(gKindLock);
    gKinds[c->GUID()] = TEntry{kind, c, exp, user};
}

int64_t ExpClaim(const std::string& payload) {
    return StrToInt64Def(GetJwtClaim(payload, "exp"), 0);
}

// Null means the connection has not logged in as a browser.
std::shared_ptr<const TWebSocketConnection> FindBrowser(const std::string& guid) {
    std::lock_guard<std::mutex> l(gBrowserLock);
    auto it = gBrowser.find(guid);
    return it == gBrowser.end() ? nullptr : it->second;
}

// The ordered JSON type keeps the members as inserted, giving {"type":"status","message":"..."}.
std::string StatusMessage(const char* message) {
    nlohmann::ordered_json j;
    j["type"] = "status";
    j["message"] = message;
    return j.dump();
}

// Users whose raw channel shows only released incidents.
bool SeesReleasedOnly(const std::string& rolle) {
    return SameText(rolle, "abteilung") || SameText(rolle, "abschnitt");
}

// Checks the token, the API switch, the scope and the user's present right, in that order. Each
// failed check sets Refused before closing, so messages that still arrive are dropped.
void BearerOpen(const TWSConnectionPtr& c, const std::string& token) {
    try {
        std::string payload;
        bool valid = false;
        try {
            // A throw counts as an invalid token, so the client gets the same close reason as for
            // a failed validation and not the exception text from the outer catch.
            valid = ValidateJwt(token, "api", payload);
        } catch (const std::exception&) {
            valid = false;
        }
        if (!valid) {
            WriteLog("Websocket-Authentifizierung fehlgeschlagen: " + JwtWithoutSignature(token) + "...", 7);
            SetKind(c, TWSKind::Refused);
            c->Close(MachineCloseProtocol, "Ungültiges Token");
            return;
        }
        std::string sub = GetJwtClaim(payload, "sub"), funktion = GetJwtClaim(payload, "funktion"),
                    rolle = GetJwtClaim(payload, "rolle"), ort = GetJwtClaim(payload, "ort");
        WriteLog("Websocket-Authentifizierung erfolgreich: " + sub + " - " + funktion + " - " + rolle +
                     " - " + ort,
                 7);
        if (!ApiAktiv()) {
            WriteLog("API ist nicht aktiv, Websocket-Verbindung wird geschlossen.", 7);
            SetKind(c, TWSKind::Refused);
            c->Close(MachineCloseProtocol, "API ist nicht aktiv");
            return;
        }
        const std::string scope = GetJwtClaim(payload, "scope");
        const bool commandSync = SameText(scope, "command_sync");
        // only the two scopes the server issues open a connection
        if (!commandSync && !SameText(scope, "einsatz_sync")) {
            WriteLog("Websocket-Verbindung abgewiesen, unbekannter Scope \"" + scope + "\": " + sub, 6);
            SetKind(c, TWSKind::Refused);
            c->Close(MachineCloseProtocol, "Ungültiges Token");
            return;
        }
        // A token issued before its user lost the right opens nothing.
        if (!HasSyncRight(sub, commandSync ? TSyncRight::CommandSync : TSyncRight::Api)) {
            WriteLog("Websocket-Verbindung abgewiesen, Recht entzogen: " + sub, 6);
            SetKind(c, TWSKind::Refused);
            c->Close(MachineCloseProtocol, kRechtEntzogen);
            return;
        }
        if (!commandSync) {
            // The kind is set before the hook runs, so a disconnect from here on finds Api and
            // calls the matching remove hook.
            SetKind(c, TWSKind::Api, ExpClaim(payload), sub);
            if (gHooks.AddApiConnection) gHooks.AddApiConnection(c, sub, ort);
            c->Subscribe("common_api");
            WriteLog("Websocket-API-Verbindung von " + sub + " (" + c->GUID() + ") hergestellt.", 6);
            // Greeted last, when the connection is already registered and subscribed.
            if (gHooks.GreetApiConnection) gHooks.GreetApiConnection(c);
        } else {
            SetKind(c, TWSKind::CommandSync, ExpClaim(payload), sub);
            if (gHooks.AddCommandWSConnection) gHooks.AddCommandWSConnection(c, ort, sub);
            c->Subscribe("command_sync");
            WriteLog("Command-Sync-Verbindung von " + sub + " (" + c->GUID() + ") hergestellt.", 6);
            c->SendText(R"({"Typ":"WELCOME","Art":"COMMAND_SYNC"})");
            WriteLog("[CommandWS] WELCOME gesendet an " + c->GUID(), 7);
        }
    } catch (const std::exception& e) {
        // Also reached by throws from the rights check and the hooks; the exception text becomes
        // the close reason.
        SetKind(c, TWSKind::Refused);
        c->Close(MachineCloseProtocol, e.what());
        WriteLog(std::string("Fehler bei Authentifizierung beim Websocket: ") + e.what(), 3);
    }
}

// The browser protocol's answers to a failed message: log, close with the message as reason.
void FailBrowser(const TWSConnectionPtr& c, const std::string& message) {
    WriteLog("Websocketverbindung fehlgeschlagen: " + c->GUID() + " (" + message + ")", 3);
    c->Close(BrowserCloseProtocol, message);
}

} // namespace

TWebSocketConnection::TWebSocketConnection(std::string AGUID, std::string AUsername,
                                           std::vector<std::string> AChannels, TWSConnectionPtr AConnection,
                                           std::string ARolle)
    : FGUID(std::move(AGUID)), FUsername(std::move(AUsername)), FChannels(std::move(AChannels)),
      FConnection(std::move(AConnection)), FRolle(std::move(ARolle)) {}

TMachineConnectionHooks& MachineConnectionHooks() {
    return gHooks;
}

void SetPendingConnectionTimeout(std::chrono::milliseconds timeout) {
    // A new value applies to the next sweep, including connections already waiting, while
    // deadlines set at open keep the old one.
    gPendingMs = timeout.count();
}

TWSKind WebSocketKind(const std::string& guid) {
    std::lock_guard<std::mutex> l(gKindLock);
    auto it = gKinds.find(guid);
    // An unknown GUID reads as Refused, so a message for a connection that was never registered,
    // or is already removed, is ignored.
    return it == gKinds.end() ? TWSKind::Refused : it->second.Kind;
}

std::string FilteredRawChannel(const std::string& einsatznummer) {
    // An empty number gives "vyx-telegramme#ohne-einsatz" and "4711" gives
    // "vyx-telegramme#einsatz/4711". The part after "#" keeps these keys apart from the unfiltered
    // channel "vyx-telegramme".
    return einsatznummer.empty() ? "vyx-telegramme#ohne-einsatz" : "vyx-telegramme#einsatz/" + einsatznummer;
}

void WebSocketHTTPServerOpen(const TWSConnectionPtr& c, const TRequestInfo& request) {
    try {
        std::string authorization = Trim(request.Header("Authorization"));
        // "Bearer abc" gives type "Bearer" and data "abc". Without a space, find returns npos, so
        // the whole header becomes the type and data stays empty.
        std::string type = authorization.substr(0, authorization.find(' '));
        std::string data = authorization.size() > type.size() ? Trim(authorization.substr(type.size())) : "";
        // No header, or a Basic one, means a browser, which sends its token later in the auth
        // message.
        if (!type.empty() && !SameText(type, "Basic")) {
            WriteLog("Authentifizierung für Websocket: " + type, 7);
            if (type != "Bearer") {
                WriteLog("Unbekannte Authentifizierungsmethode: " + type, 7);
                SetKind(c, TWSKind::Refused);
                c->Close(MachineCloseUnauthorized, "Authentifizierung fehlgeschlagen");
                return;
            }
            BearerOpen(c, data);
            return;
        }
        // Browsers: pending from the upgrade until their auth message, each until its own deadline; an
        // address holds only a few of them.
        WriteLog("Verbindung mit WebSocket wird hergestellt. Warten auf Authentifizierung.", 7);
        SetKind(c, TWSKind::Browser);
        {
            std::lock_guard<std::mutex> l(gPendingLock);
            // A new address starts at 0 through operator[]. With a limit of 32, the 32nd waiting
            // connection is still accepted and the 33rd is closed. Check and increment share one
            // lock, so parallel upgrades cannot both take the last place.
            size_t& waiting = gPendingPerIP[c->RemoteIP()];
            if (waiting >= MaxPendingPerAddress()) {
                if (waiting == 0) gPendingPerIP.erase(c->RemoteIP());
                c->Close(BrowserCloseUnauthorized, "Zu viele Verbindungen ohne Anmeldung");
                return;
            }
            ++waiting;
            gPending[c->GUID()] = c;
        }
        // Counted from Opened(), the same base that DisconnectUnauthenticatedConnections uses, so
        // both agree on when the wait is over.
        c->SetDeadline(c->Opened() + std::chrono::milliseconds(gPendingMs.load()), BrowserCloseUnauthorized);
    } catch (const std::exception& e) {
        WriteLog(std::string("Fehler WebSocketHTTPServerConnect:") + e.what(), 3);
    }
}

void WebSocketHTTPServerMessage(const TWSConnectionPtr& c, const std::string& text) {
    try {
        switch (WebSocketKind(c->GUID())) {
        case TWSKind::CommandSync:
            if (gHooks.LogCommandWSMessage) gHooks.LogCommandWSMessage(c, text);
            return;
        case TWSKind::Api:
            if (ApiAktiv()) {
                if (gHooks.HandleApiWebSocketData) gHooks.HandleApiWebSocketData(c, text);
                return;
            }
            // With the API switched off, the text goes on to the browser handler, where subscribe
            // and keepalive fail for want of a browser login and close the connection.
            break;
        case TWSKind::Refused:
            return;
        case TWSKind::Browser:
            break;
        }
        HandleWebSocketMessage(c, text);
    } catch (const std::exception& e) {
        WriteLog(std::string("Fehler WebSocketHTTPServerMessage:") + e.what(), 3);
    }
}

void WebSocketHTTPServerDisconnect(const TWSConnectionPtr& c) {
    try {
        const std::string& guid = c->GUID();
        TWSKind kind;
        {
            // Reading and erasing the kind under one lock means a repeated disconnect finds
            // nothing, reads Refused and calls no remove hook again. The hooks run after the lock
            // is released, so they may use functions here that take it.
            std::lock_guard<std::mutex> l(gKindLock);
            auto it = gKinds.find(guid);
            kind = it == gKinds.end() ? TWSKind::Refused : it->second.Kind;
            if (it != gKinds.end()) gKinds.erase(it);
        }
        if (kind == TWSKind::Api && ApiAktiv() && gHooks.RemoveApiConnection)
            gHooks.RemoveApiConnection(guid);
        if (kind == TWSKind::CommandSync && gHooks.RemoveCommandWSConnection)
            gHooks.RemoveCommandWSConnection(guid);
        {
            // A browser is in this registry or still pending, depending on its login. Both erases
            // accept a missing GUID, so the kind need not be checked.
            std::lock_guard<std::mutex> l(gBrowserLock);
            gBrowser.erase(guid);
        }
        std::lock_guard<std::mutex> l(gPendingLock);
        ErasePendingLocked(guid);
    } catch (const std::exception& e) {
        WriteLog(std::string("Fehler WebSocketHTTPServerDisconnect:") + e.what(), 3);
    }
}

// Handles auth, subscribe and the keepalive ping, each a JSON object with a type. Failures are
// thrown, and the catch at the end passes their text to FailBrowser, so an error ends the
// connection instead of producing an answer.
void HandleWebSocketMessage(const TWSConnectionPtr& c, const std::string& text) {
    try {
        // With exceptions turned off, broken text gives a discarded value, so the message can be
        // logged before it is rejected.
        nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
        bool isObject = !msg.is_discarded() && msg.is_object();
        // On a non-const object, operator[] adds a null member when the type is missing. The
        // pointer is thus valid for an object, and a missing type ends as an empty typeText.
        const nlohmann::json* type = isObject ? &msg["type"] : nullptr;
        bool isAuth = type && type->is_string() && type->get<std::string>() == "auth";
        // An auth message carries the access token, so only the word auth goes to the log.
        WriteLog("WebSocket-Nachricht empfangen: Sender: " + c->GUID() +
                     ", Nachricht: " + (isAuth ? std::string("auth") : text),
                 7);
        if (!isObject) throw std::runtime_error("Ungültiges JSON");
        std::string typeText = type->is_string() ? type->get<std::string>() : std::string();
        // False for an absent or null member, leaving out unchanged. Other values than strings
        // arrive as JSON text, so the number 5 becomes "5".
        auto member = [&](const char* name, std::string& out) {
            auto it = msg.find(name);
            if (it == msg.end() || it->is_null()) return false;
            out = it->is_string() ? it->get<std::string>() : it->dump();
            return true;
        };

        if (typeText == "auth") {
            std::string token, payload;
            if (!member("AccessToken", token)) throw std::runtime_error("Fehlende Parameter");
            bool valid = false;
            try {
                valid = ValidateJwt(token, "websocket", payload);
            } catch (const std::exception&) {
                valid = false;
            }
            if (!valid) throw std::runtime_error("Ungültiges Token");
            std::vector<std::string> channels;
            // A claim of "Einsatz/12", an empty line and " Status " gives "einsatz/12" and
            // "status". Lower case is needed because subscribe also lowers the requested name.
            for (auto& line : SplitString(ReplaceAll(GetJwtClaim(payload, "channels"), "\r\n", "\n"), '\n')) {
                std::string name = LowerCase(Trim(line));
                if (!name.empty()) channels.push_back(std::move(name));
            }
            auto entry = std::make_shared<const TWebSocketConnection>(c->GUID(), GetJwtClaim(payload, "sub"),
                                                                      std::move(channels), c,
                                                                      GetJwtClaim(payload, "rolle"));
            {
                std::lock_guard<std::mutex> l(gBrowserLock);
                // emplace leaves an existing entry alone, so a second auth cannot exchange the
                // user or channels of a connection; it fails and closes it.
                if (!gBrowser.emplace(c->GUID(), entry).second)
                    throw std::runtime_error("Die Verbindung ist bereits angemeldet");
            }
            {
                std::lock_guard<std::mutex> l(gPendingLock);
                // Leaving the pending list also frees a waiting place for the client's address.
                ErasePendingLocked(c->GUID());
            }
            // Without this the login deadline set at open would still close the connection.
            c->ClearDeadline();
            {
                const int64_t exp = ExpClaim(payload);
                c->SetExpiry(exp, BrowserCloseProtocol, kTokenAbgelaufen);
                std::lock_guard<std::mutex> l(gKindLock);
                auto it = gKinds.find(c->GUID());
                // A disconnect may have removed the entry meanwhile. It is not created anew, since
                // nothing would remove it again.
                if (it != gKinds.end()) {
                    it->second.Exp = exp;
                    it->second.User = entry->Username();
                }
            }
            c->SendText(StatusMessage("Erfolgreich angemeldet"));
            return;
        }

        if (typeText == "subscribe") {
            auto entry = FindBrowser(c->GUID());
            if (!entry) throw std::runtime_error("Unauthorisierter Zugriff");
            std::string channel;
            if (!member("channel", channel)) throw std::runtime_error("Fehlende Parameter");
            channel = LowerCase(channel);
            // Users who see only released incidents get the raw telegrams through one channel per
            // released incident and one for telegrams that name none.
            bool filtered = channel == "vyx-telegramme" && SeesReleasedOnly(entry->Rolle());
            // Filtered users get the key for telegrams without an incident in place of the raw
            // channel. The same key tells the next line whether the subscription was already made.
            const std::string key = filtered ? FilteredRawChannel("") : channel;
            // A repeated subscribe is ignored without a second status message.
            if (c->IsSubscribed(key)) return;
            // Checked before subscribing, and with the name the client asked for, not the filtered
            // key.
            CheckChannelFreigabe(channel, entry->Channels());
            c->Subscribe(key);
            if (filtered)
                for (const std::string& released : entry->Channels())
                    if (StartsText("einsatz/", released) && released != "einsatz/*")
                        c->Subscribe(FilteredRawChannel(released.substr(8)));
            WriteLog("Channel abonniert: " + channel + " (" + c->GUID() + ")", 7);
            c->SendText(StatusMessage("Channel erfolgreich abonniert"));
            return;
        }

        // Only a keepalive with "ping" is left; an absent message stays empty and fails the test
        // below.
        std::string message;
        member("message", message);
        if (typeText != "keepalive" || message != "ping") throw std::runtime_error("Ungültiger Typ");
        if (!FindBrowser(c->GUID())) throw std::runtime_error("Unauthorisierter Zugriff");
        nlohmann::ordered_json pong;
        pong["type"] = "keepalive";
        pong["message"] = "pong";
        c->SendText(pong.dump());
    } catch (const std::exception& e) {
        FailBrowser(c, e.what());
    }
}

void DisconnectUnauthenticatedConnections() {
    auto now = std::chrono::steady_clock::now();
    std::vector<TWSConnectionPtr> expired;
    {
        std::lock_guard<std::mutex> l(gPendingLock);
        for (auto it = gPending.begin(); it != gPending.end();) {
            if (now - it->second->Opened() >= std::chrono::milliseconds(gPendingMs.load())) {
                expired.push_back(it->second);
                // The post-increment moves on before the erase, which invalidates only the
                // iterator of the erased element.
                ErasePendingLocked(it++);
            } else {
                ++it;
            }
        }
    }
    // Closing only posts to the connection's loop.
    for (auto& c : expired) c->Close(BrowserCloseUnauthorized, "");
}

// nowUnix is in seconds, like the token's exp. Candidates are copied under the lock and judged
// afterwards; their shared pointers keep a connection usable even if it disconnects in between.
void CloseExpiredConnections(int64_t nowUnix) {
    struct TDue {
        TWSConnectionPtr Connection;
        TWSKind Kind;
        bool Expired;
        std::string User;
    };
    std::vector<TDue> due;
    {
        std::lock_guard<std::mutex> l(gKindLock);
        for (auto& [guid, e] : gKinds) {
            if (e.Kind == TWSKind::Refused || !e.Connection || e.Connection->Closed()) continue;
            const bool machine = e.Kind == TWSKind::Api || e.Kind == TWSKind::CommandSync;
            if (e.Exp == 0 && !machine) continue; // a browser before its auth: the pending sweep's
            // An exp equal to nowUnix already counts as expired. Machine connections are collected
            // even with a current token, because their right is checked again below.
            due.push_back({e.Connection, e.Kind, e.Exp != 0 && e.Exp <= nowUnix, e.User});
        }
    }
    // The rights are read outside the lock (one cached read per user).
    for (auto& d : due) {
        if (d.Kind == TWSKind::Browser) {
            // Browsers are closed here only for an expired token; the sync rights concern machine
            // connections.
            if (!d.Expired) continue;
            WriteLog("Websocketverbindung geschlossen: " + d.Connection->GUID() + " (" + kTokenAbgelaufen +
                         ")",
                     6);
            d.Connection->Close(BrowserCloseProtocol, kTokenAbgelaufen);
            continue;
        }
        const char* reason = nullptr;
        try {
            if (d.Expired)
                reason = kTokenAbgelaufen;
            else if (!HasSyncRight(d.User, d.Kind == TWSKind::CommandSync ? TSyncRight::CommandSync
                                                                          : TSyncRight::Api))
                reason = kRechtEntzogen;
        } catch (const std::exception& e) {
            WriteLog(std::string("Fehler bei der Rechteprüfung der Websocket-Verbindungen: ") + e.what(), 3);
            // A failed rights lookup is not taken as a withdrawn right: the round stops and the
            // remaining connections are left as they are.
            return;
        }
        if (!reason) continue;
        WriteLog("Websocket-Verbindung von " + d.User + " (" + d.Connection->GUID() +
                     ") geschlossen: " + reason,
                 6);
        d.Connection->Close(MachineCloseProtocol, reason);
    }
}

// Empties the registries without closing a connection; messages arriving afterwards read as
// Refused and are ignored.
void ClearWebSocketRegistries() {
    {
        std::lock_guard<std::mutex> l(gKindLock);
        gKinds.clear();
    }
    {
        std::lock_guard<std::mutex> l(gBrowserLock);
        gBrowser.clear();
    }
    std::lock_guard<std::mutex> l(gPendingLock);
    gPending.clear();
    // Must be cleared together with gPending, or the old counts would keep using up the places of
    // their addresses.
    gPendingPerIP.clear();
}

size_t BrowserConnectionCount() {
    std::lock_guard<std::mutex> l(gBrowserLock);
    return gBrowser.size();
}

size_t PendingBrowserConnectionCount() {
    std::lock_guard<std::mutex> l(gPendingLock);
    return gPending.size();
}

// Returns a snapshot, so the caller can iterate and send without holding the lock. A connection in
// it may have closed since.
std::vector<std::shared_ptr<const TWebSocketConnection>> BrowserConnectionList() {
    std::vector<std::shared_ptr<const TWebSocketConnection>> list;
    std::lock_guard<std::mutex> l(gBrowserLock);
    list.reserve(gBrowser.size());
    for (auto& [guid, entry] : gBrowser) list.push_back(entry);
    return list;
}

} // namespace vyx
