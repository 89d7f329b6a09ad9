/*
 * Answers the HTTP requests of the v1 interface and passes those of v2 on. RegisterApi, called
 * while the server is composed, fills the handler map and hooks up the start function, the timers,
 * the route and the socket callbacks. At service start initAPI reads the switches and limits into
 * globals that requests then only read. Each request goes through HandleApiRequest, which finds
 * and validates the token, checks right and scope, and then either calls the v2 handler or looks
 * up method and path in the route table, tests the row's switch and calls the handler registered
 * under the row's name.
 */
#include "api/api.h"

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "api/apinamen.h"
#include "api/apipush.h"
#include "api/apiread.h"
#include "api/apiwrite.h"
#include "api/stammdaten.h"
#include "auth/jwttoken.h"
#include "auth/syncrecht.h"
#include "common/apischalter.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/origin.h"
#include "core/routes.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "live/websocket.h"

namespace vyx {

namespace {

// The switches of vyxapi.ini (section, key, switch key, default), kept with the sync configuration program.
using TSwitchDef = TApiSchalterDef;
constexpr const auto& kSwitches = kApiSchalter;

// Which token claims a handler is given; HandleApiRequest leaves the others empty.
enum class TClaims { None, Ort, Sub, SubOrt };

// A row of the route table. Switch: a key of the switches, "" always on, "*StammDatenSync" the
// setting of vyxweb.ini.
struct TApiRoute {
    bool Post;
    // Has to be lower case, because the request path is lower-cased before the exact comparison.
    const char* Path;
    const char* Switch;
    // Key into Handlers(), matched with exact case, so it must be spelled as in the registration.
    const char* Handler;
    TClaims Claims;
};
// HandleApiRequest recognises this value by its address, not its text, so a row must use this
// constant and not an equal literal.
constexpr const char* kStammDatenSync = "*StammDatenSync";
// The first row with the request's method and path decides. A new endpoint needs a row here and a
// handler registered under the row's handler name; with only one of the two it answers like an
// unknown route.
const TApiRoute kRoutes[] = {
    {false, "/api/geteinsaetze", "SEinsatz", "getEinsaetze", TClaims::Ort},
    {false, "/api/getenrfromuuid", "SEinsatz", "getENRfromUUID", TClaims::Ort},
    {false, "/api/geteinsatzabschluss", "SEAbschl", "getEinsatzAbschl", TClaims::Ort},
    {false, "/api/getementz", "SEMDisp", "getEMEntz", TClaims::None},
    {false, "/api/getemabschnitt", "SEMBesEa", "getEMAbschn", TClaims::Ort},
    {false, "/api/getembesatzung", "SEMBesEa", "getEMBes", TClaims::Ort},
    {false, "/api/getembesea", "SEMBesEa", "getEMBesEa", TClaims::Ort},
    {false, "/api/getemdispo", "SEMDisp", "getEMDISPO", TClaims::Ort},
    {false, "/api/getrueckmeldungen", "SRueck", "getRueckmeldungen", TClaims::Ort},
    {false, "/api/geteinsatzverlauf", "SVerlauf", "getEinsatzverlauf", TClaims::Ort},
    {false, "/api/geteinsatzabschnitte", "SAbschn", "getEinsatzabschnitte", TClaims::Ort},
    {false, "/api/getmassnahmen", "SMass", "getMassnahmen", TClaims::Ort},
    {false, "/api/getressourcen", "SRess", "getRessourcen", TClaims::Ort},
    {false, "/api/getschaeden", "SScha", "getSchaeden", TClaims::Ort},
    {false, "/api/getpatienten", "SPat", "getPatienten", TClaims::Ort},
    {false, "/api/gethelfer", "SHelfer", "getHelfer", TClaims::Ort},
    {false, "/api/getereignisse", "SEreignisse", "getEreignisse", TClaims::None},
    {false, "/api/getstatusupdates", "SEMStatus", "getStatusUpdates", TClaims::None},
    {false, "/api/getdelupdates", "", "getDelUpdates", TClaims::Ort},
    {false, "/api/getlagekarte", "SLagekarte", "getLagekarte", TClaims::Sub},
    {false, "/api/getfotos", "SFoto", "getFotos", TClaims::Ort},
    {false, "/api/getstammdaten", kStammDatenSync, "getStammdaten", TClaims::None},
    {false, "/api/getendpoints", "", "getEndpoints", TClaims::None},
    {false, "/api/getlagen", "SLagen", "getLagen", TClaims::None},
    {false, "/api/getapiversion", "", "getApiVersion", TClaims::None},
    {false, "/api/getcmdnachrichten", "", "getCMDNachrichten", TClaims::None},
    {true, "/api/posteinsaetze", "REinsatz", "postEinsaetze", TClaims::SubOrt},
    {true, "/api/posteinsatzabschluss", "REAbschl", "postEinsatzAbschl", TClaims::SubOrt},
    {true, "/api/postrueckmeldungen", "RRueck", "postRueckmeldungen", TClaims::SubOrt},
    {true, "/api/posteinsatzverlauf", "RVerlauf", "postEinsatzverlauf", TClaims::SubOrt},
    {true, "/api/posteinsatzabschnitte", "RAbschn", "postEinsatzabschnitte", TClaims::SubOrt},
    {true, "/api/postmassnahmen", "RMass", "postMassnahmen", TClaims::SubOrt},
    {true, "/api/postressourcen", "RRess", "postRessourcen", TClaims::SubOrt},
    {true, "/api/delressourcen", "RRess", "delRessourcen", TClaims::SubOrt},
    {true, "/api/postschaeden", "RScha", "postSchaeden", TClaims::SubOrt},
    {true, "/api/delschaeden", "RScha", "delSchaeden", TClaims::SubOrt},
    {true, "/api/postpatienten", "RPat", "postPatienten", TClaims::SubOrt},
    {true, "/api/posthelfer", "RHelfer", "postHelfer", TClaims::SubOrt},
    {true, "/api/delpatienten", "RPat", "delPatienten", TClaims::SubOrt},
    {true, "/api/delhelfer", "RHelfer", "delHelfer", TClaims::SubOrt},
    {true, "/api/postereignisse", "REreignisse", "postEreignisse", TClaims::None},
    {true, "/api/dispoem", "REMDisp", "DispoEM", TClaims::SubOrt},
    {true, "/api/postementz", "REMDisp", "PostEMEntz", TClaims::SubOrt},
    {true, "/api/postemabschnitt", "REMBesEa", "PostEMAbschnitt", TClaims::SubOrt},
    {true, "/api/postembesatzung", "REMBesEa", "PostEMBesatzung", TClaims::SubOrt},
    {true, "/api/postembesea", "REMBesEa", "PostEMBesEa", TClaims::SubOrt},
    {true, "/api/postlagekarte", "RLagekarte", "postLagekarte", TClaims::Sub},
    {true, "/api/postfoto", "RFoto", "postFoto", TClaims::SubOrt},
    {true, "/api/postuhspatienten", "RUHSPat", "postUHSPatienten", TClaims::SubOrt},
    {true, "/api/postlagen", "RLagen", "postLagen", TClaims::Sub},
    {true, "/api/postcmdextnachrichten", "", "postCMDExtNachrichten", TClaims::None},
};

// Written by initAPI before the server accepts requests, read afterwards.
std::vector<std::pair<std::string, bool>> gSwitches;
// The same values as gSwitches, for lookup by key, while the vector keeps the order of the
// definition table for the endpoint list. Both must be filled together.
std::map<std::string, bool> gSwitchByKey;
std::string gRueckMeldeweg = "Sende-über-WDX3";
constexpr int64_t kDefaultMaxRecords = 5000;
int64_t gMaxRecords = kDefaultMaxRecords;
int gDebugLevel = 0;

// The map is built at the first call, so a registration finds it ready however early it comes,
// even from a static initialiser of another source file.
std::map<std::string, TApiRouteHandler>& Handlers() {
    static std::map<std::string, TApiRouteHandler> h;
    return h;
}
// Set by RegisterApi and not owned. While it is null, the v2 paths answer as unknown routes.
TApiV2* gV2 = nullptr;
// True while a clean-up thread runs, so that a timer tick during a long deletion does not start a
// second one.
std::atomic<bool> gCleanupRunning{false};

const char* kNoToken = "Keine Berechtigung für den Zugriff auf die API: Kein Token übergeben!";
const char* kBadToken = "Ungültiges Token oder keine Berechtigung für den Zugriff auf die API!";
const char* kNoEndpoint =
    "Der Befehl hat einen ungültigen Endpoint oder der Endpoint wurde vom Server deaktiviert.";

// One answer serves several cases: a path without a row, a row switched off and a row without a
// handler, so the client cannot tell them apart. The user is added to the log line for POST only.
void UnknownRoute(const TRequestInfo& request, TResponseInfo& response, bool post, const std::string& sub) {
    SetReasonAnswer(response, 405, kNoEndpoint);
    std::string line =
        std::string(post ? "[API] Ungültiger POST Request " : "[API] Ungültiger GET Request ") + "\"" +
        request.Document + "\" von IP-Adresse: " + request.RemoteIP;
    if (post) line += " (Benutzer: " + sub + ")";
    TryWriteLog(line, 7);
}

// Writes one JSON object with -1 for on and 0 for off, so SEinsatz switched on appears as
// "SEinsatz":-1. The names are not escaped and must therefore contain no quote or backslash.
void GetEndpoints(TRequestInfo&, TResponseInfo& response, const TApiClaims&) {
    std::string json = "{";
    for (size_t i = 0; i < gSwitches.size(); ++i) {
        if (i) json += ",";
        json += "\"" + gSwitches[i].first + "\":" + (gSwitches[i].second ? "-1" : "0");
    }
    response.ContentType = "application/json";
    response.ContentText = json + "}";
}

void GetApiVersion(TRequestInfo&, TResponseInfo& response, const TApiClaims&) {
    response.ContentType = "text/plain";
    response.ContentText = "1.6.1";
}

// Runs the deletion on a thread of its own, so the timer that calls it is not held up by a slow
// database. Errors end in the log on both levels, since an exception leaving the thread function
// would terminate the process.
void ApiLoggerCleanup() {
    bool expected = false;
    // Tests and sets the flag in one step; a separate test and store could let two callers
    // through.
    if (!gCleanupRunning.compare_exchange_strong(expected, true)) return;
    try {
        std::thread([] {
            try {
                uint64_t n = DeleteOldApiTelegramme();
                TryWriteLog("[API] api_telegramm_logger: " + std::to_string(n) +
                                " Einträge älter als 30 Tage gelöscht",
                            6);
            } catch (const std::exception& e) {
                TryWriteLog(std::string("[API] Fehler beim Löschen alter api_telegramm_logger-Einträge: ") +
                                e.what(),
                            3);
            }
            // Reached after success and after a caught error alike. If the flag stayed true, no
            // clean-up would run again until the process restarts.
            gCleanupRunning = false;
        }).detach();
    } catch (const std::exception& e) {
        // Creating the thread can itself throw, and then there is no thread that would reset the
        // flag.
        gCleanupRunning = false;
        TryWriteLog(std::string("[API] Fehler beim Löschen alter api_telegramm_logger-Einträge: ") + e.what(),
                    3);
    }
}

} // namespace

// A second registration under the same name replaces the first.
void RegisterApiRouteHandler(const std::string& handlerName, TApiRouteHandler handler) {
    Handlers()[handlerName] = std::move(handler);
}

// A key that is not in the table counts as off.
bool ApiSwitch(const std::string& key) {
    auto it = gSwitchByKey.find(key);
    return it != gSwitchByKey.end() && it->second;
}

const std::vector<std::pair<std::string, bool>>& ApiSwitches() {
    return gSwitches;
}

const std::string& RueckMeldeweg() {
    return gRueckMeldeweg;
}

int64_t MaxApiRecords() {
    return gMaxRecords;
}

int ApiDebugLevel() {
    return gDebugLevel;
}

// Writes at level 1 exactly; at 0, 2 or higher it stays silent.
void ApiDebugLog(const std::string& text) {
    if (gDebugLevel == 1) TryWriteLog(text, 7);
}

// Gives the reason both as the status text and as the body, so a client that shows only one of
// them still gets it.
void SetReasonAnswer(TResponseInfo& response, int status, const std::string& reason) {
    response.ResponseNo = status;
    response.ResponseText = reason;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.ContentText = reason;
}

// Runs through service.InitAPI at the start. The order matters on errors: settings, timers and the
// telegram receiver are set up before the first database access, so a database that fails leaves
// them working, and the exception is logged here instead of reaching the caller.
void initAPI(Tvyxwebservice& service) {
    const std::string file = FindAppPath("vyxapi.ini");
    if (file.empty()) {
        WriteLog(
            "API ist aktiviert, aber es konnte keine vyxapi.ini Datei eingelesen werden. Bitte Datei prüfen. "
            "Die API wurde deaktiviert!",
            3);
        // The route set up in RegisterApi asks for this flag before it takes a request.
        service.IniOptions.API.Aktiv = false;
        return;
    }
    try {
        // Everything collected by an earlier run is dropped first, because the loop below appends
        // to the vector and would otherwise list each switch twice.
        gSwitches.clear();
        gSwitchByKey.clear();
        ClearStammdatenFelder();
        ClearApiConnections();
        TIniFile ini(file);
        for (const TSwitchDef& s : kSwitches) {
            // The default holds when the key is missing or its text is no whole number. Otherwise
            // 0 means off and every other number on, so " -1 " is trimmed and switches on.
            bool value = s.Default;
            if (auto text = ini.ReadValue(s.Section, s.Key))
                if (auto n = TryStrToInt64(Trim(*text))) value = *n != 0;
            gSwitches.emplace_back(s.Switch, value);
            gSwitchByKey[s.Switch] = value;
        }
        gRueckMeldeweg = ini.ReadString("Allgemein", "RueckMeldeweg", "Sende-über-WDX3");
        gMaxRecords = kDefaultMaxRecords;
        // A missing, unreadable, zero or negative limit leaves the default of 5000 in force.
        if (auto text = ini.ReadValue("Allgemein", "MaxDatensaetze"))
            if (auto n = TryStrToInt64(Trim(*text)); n && *n > 0) gMaxRecords = *n;
        for (auto& [key, value] : gSwitches) TryWriteLog("[Konfig] " + key + (value ? ": 1" : ": 0"), 7);
        gDebugLevel = 0;
        if (auto text = ini.ReadValue("Debug", "Level"))
            if (auto n = TryStrToInt(Trim(*text))) gDebugLevel = *n;
        // The keep-alive and the daily clean-up of the notice log run whatever the database does.
        service.tmrKeepAlive->SetInterval(30000);
        service.tmrKeepAlive->SetEnabled(true);
        if (TServiceTimer* cleanup = service.FindTimer("tmrApiLoggerCleanup")) cleanup->SetEnabled(true);
        RegisterTelegramReceiver(TTelegramReceiverSlot::ApiV1, "HandleApiTelegram", HandleApiTelegram);
        {
            // The inner block gives the connection back before LoadStammdatenFelder runs.
            auto conn = GetDBConnection();
            LoadApiNameSettings();
            // Switching on creates the option row or updates it, which needs NAME to be a unique
            // key; switching off only updates, so no row appears where there was none.
            conn->ExecSQL(
                ApiSwitch("RLagekarte")
                    ? "INSERT INTO optionen SET NAME='WEB_API_KARTE_REC', WERT='1' ON DUPLICATE KEY "
                      "UPDATE WERT='1'"
                    : "UPDATE optionen SET Wert='0' WHERE NAME='WEB_API_KARTE_REC'");
            conn->ExecSQL(
                ApiSwitch("SLagekarte")
                    ? "INSERT INTO optionen SET NAME='WEB_API_KARTE_SEND', WERT='1' ON DUPLICATE KEY "
                      "UPDATE WERT='1'"
                    : "UPDATE optionen SET Wert='0' WHERE NAME='WEB_API_KARTE_SEND'");
            // Gives the releases of closed incidents that have no push time the current one; the
            // IS NULL condition keeps times already recorded.
            TQuery q(
                *conn,
                "UPDATE einsatz_freigabe ef INNER JOIN einsaetze e ON ef.EINSATZNUMMER = e.EINSATZNUMMER "
                "SET ef.PUSH_TIMESTAMP = NOW() WHERE e.`STATUS` = :status AND ef.PUSH_TIMESTAMP IS NULL");
            q.ParamByName("status").SetString("Geschlossen");
            q.ExecSQL();
        }
        if (service.IniOptions.API.StammDatenSync) LoadStammdatenFelder();
        WriteLog("API ist aktiv", 6);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("[ERROR] [initAPI] ") + e.what(), 3);
    }
}

// The order of the checks is part of the contract: claims are read only from a validated token,
// the origin and the rights come before any dispatch, and the route table is searched last. A
// missing token and a foreign origin are raised as exceptions for the caller to answer; the other
// refusals are written into the response here.
void HandleApiRequest(TRequestInfo& request, TResponseInfo& response) {
    const std::string path = LowerCase(request.Document);
    const TNameValue* cookie = nullptr;
    for (const TNameValue& c : request.Cookies)
        if (c.Name == "VYXweb - Access") {
            cookie = &c;
            break;
        }
    // The cookie wins over the JWT header. An empty cookie does not count as a missing token; it
    // goes to the validation like any other value.
    const std::string token = cookie ? cookie->Value : request.Header("JWT");
    if (!cookie && token.empty()) throw std::runtime_error(kNoToken);

    std::string payload;
    if (!ValidateJwt(token, "api", payload)) {
        SetReasonAnswer(response, 401, kBadToken);
        TryWriteLog(std::string("[API] ") + kBadToken, 7);
        return;
    }
    // Positional initialisation: the order sub, ort, scope has to follow the order of the struct's
    // fields.
    TApiClaims claims{GetJwtClaim(payload, "sub"), GetJwtClaim(payload, "ort"),
                      GetJwtClaim(payload, "scope")};

    // A cross-site page may make the browser send the cookie with a form; machine clients send neither
    // header. This holds for the command-sync routes as for the incident-sync ones.
    if (cookie && SameText(request.Command, "POST") && !FromOwnOrigin(request))
        throw std::runtime_error(
            "Keine Berechtigung für den Zugriff auf die API: Anfrage einer anderen Website");

    // A right taken away ends the token's use at once (within the short cache of the right).
    if (StartsText("/api/v2/", path) && SameText(claims.Scope, "command_sync") &&
        !HasSyncRight(claims.Sub, TSyncRight::CommandSync)) {
        // The v2 paths get their refusal as JSON, not as the plain text of SetReasonAnswer.
        response.ResponseNo = 401;
        response.ContentType = "application/json";
        response.CharSet = "utf-8";
        response.ContentText =
            "{\"error\": \"Keine Berechtigung: Benutzer ist nicht als Command-Sync-System freigeschaltet\"}";
        TryWriteLog("[APIv2] Token ohne Command-Sync-Recht abgewiesen: " + claims.Sub, 6);
        return;
    }
    // Looks the right up only for tokens of the v1 scope; a token with another scope is turned
    // away further down, except for the version query.
    if (!StartsText("/api/v2/", path) && SameText(claims.Scope, "einsatz_sync") &&
        !HasSyncRight(claims.Sub, TSyncRight::Api)) {
        SetReasonAnswer(response, 401, "Keine Berechtigung: Benutzer hat keine API-Berechtigung");
        TryWriteLog("[API] Token ohne API-Recht abgewiesen: " + claims.Sub, 6);
        return;
    }
    // The v2 handler receives all three claims, the scope included. The scope check and the route
    // table below belong to v1 alone.
    if (StartsText("/api/v2/", path)) {
        if (gV2)
            gV2->Handle(request, response, claims);
        else
            UnknownRoute(request, response, SameText(request.Command, "POST"), claims.Sub);
        return;
    }
    // The version query is open to every valid token, whatever its scope. For the other paths an
    // empty scope gives 401, asking for a new login, while a token made for something else gives
    // 403, since it is valid but does not fit.
    if (path != "/api/getapiversion" && !SameText(claims.Scope, "einsatz_sync")) {
        if (claims.Scope.empty()) {
            SetReasonAnswer(response, 401, "Token ohne Scope: Neuanmeldung erforderlich");
            TryWriteLog("[API] Token ohne Scope (Stand vor der API-Trennung), Neuanmeldung angefordert: " +
                            claims.Sub,
                        6);
        } else {
            response.ResponseNo = 403;
            response.ContentType = "application/json";
            response.ContentText = "{\"error\": \"Kein Einsatz-Sync-Token\"}";
            TryWriteLog("[API] Zugriff auf die API v1 verweigert, Scope " + claims.Scope + ": " + claims.Sub,
                        6);
        }
        return;
    }

    // Methods other than GET and POST return with the response as the caller prepared it.
    bool post;
    if (SameText(request.Command, "GET"))
        post = false;
    else if (SameText(request.Command, "POST"))
        post = true;
    else
        return;
    ApiDebugLog(post ? "[API] Eingehender Post!" : "[API] Eingehende Get-Request!");

    // Without a service object the master data export counts as switched off.
    const bool stammdaten = vyxwebservice && vyxwebservice->IniOptions.API.StammDatenSync;
    for (const TApiRoute& r : kRoutes) {
        if (r.Post != post || path != r.Path) continue;
        bool on;
        if (r.Switch == kStammDatenSync) {
            if (!stammdaten) {
                SetReasonAnswer(response, 405, "Der Stammdatenexport ist serverseitig deaktiviert.");
                TryWriteLog("[API] [Stammdatenexport] Zugriffsversuch, aber serverseitig deaktiviert", 6);
                return;
            }
            on = true;
        } else {
            // An empty switch name means that the row cannot be switched off.
            on = !*r.Switch || ApiSwitch(r.Switch);
        }
        // Leaving the loop leads to UnknownRoute, the same answer as for a path that is not in the
        // table.
        if (!on) break;
        auto h = Handlers().find(r.Handler);
        if (h == Handlers().end() || !h->second) break;
        // The handler sees only what its row names, and the scope is never passed on. For
        // /api/getlagekarte that is Sub filled and Ort empty.
        TApiClaims given;
        if (r.Claims == TClaims::Ort || r.Claims == TClaims::SubOrt) given.Ort = claims.Ort;
        if (r.Claims == TClaims::Sub || r.Claims == TClaims::SubOrt) given.Sub = claims.Sub;
        h->second(request, response, given);
        return;
    }
    UnknownRoute(request, response, post, claims.Sub);
}

// Only wires things up; no file or switch is read before initAPI runs. The address of v2 is kept,
// so the object has to live as long as requests are served.
void RegisterApi(Tvyxwebservice& service, TApiV2& v2) {
    gV2 = &v2;
    RegisterApiRead();
    RegisterApiRouteHandler("getEndpoints", GetEndpoints);
    RegisterApiRouteHandler("getApiVersion", GetApiVersion);
    // getStammdaten takes no claims, so the lambda adapts it to the handler signature.
    RegisterApiRouteHandler("getStammdaten", [](TRequestInfo& rq, TResponseInfo& rs, const TApiClaims&) {
        getStammdaten(rq, rs);
    });
    RegisterApiWriteRoutes();
    service.InitAPI = initAPI;
    // Sets only the action; initAPI sets the interval of 30000 ms and enables the timer.
    service.tmrKeepAlive->OnTimer = [] { BroadcastApiTelegram("2"); };
    // An existing timer of this name is reused, so a second registration adds none. A new one gets
    // 86400000 ms, one day, and starts disabled until initAPI finds it by the same name.
    TServiceTimer& cleanup = service.FindTimer("tmrApiLoggerCleanup")
                                 ? *service.FindTimer("tmrApiLoggerCleanup")
                                 : service.AddTimer("tmrApiLoggerCleanup", 24 * 60 * 60 * 1000, false);
    cleanup.OnTimer = ApiLoggerCleanup;
    // The session argument is ignored, because callers identify themselves with the token.
    RegisterRoute({"api",
                   [](const TRouteRequest& r) {
                       return r.Options && r.Options->API.Aktiv && StartsStr("/api", r.Path);
                   },
                   [](TRequestInfo& request, TResponseInfo& response, TSession*) {
                       HandleApiRequest(request, response);
                   },
                   false});
    // The socket code reaches the API connections through these function pointers and so needs no
    // direct call into the API.
    TMachineConnectionHooks& hooks = MachineConnectionHooks();
    hooks.AddApiConnection = AddApiConnection;
    hooks.GreetApiConnection = GreetApiConnection;
    hooks.HandleApiWebSocketData = HandleApiWebSocketData;
    hooks.RemoveApiConnection = RemoveApiConnection;
}

} // namespace vyx
