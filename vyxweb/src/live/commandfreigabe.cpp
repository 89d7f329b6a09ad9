/*
 * Lets sync systems fetch and push functions and release situations to each other through the
 * command API. Each handler checks its input, has a TCommandSync on the master context do the
 * work, answers with JSON or a count and turns exceptions into EngineFailure. Access to a named
 * situation is tested before functions are exported or stored. RegisterCommandFreigabe has to run
 * before the endpoints can be reached and before closing a situation clears its stored functions.
 */
#include "live/commandfreigabe.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "common/collation.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "einsatz/lagen.h"
#include "live/apiv2.h"
#include "live/apiv2answer.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"
#include "live/commandwebsocket.h"
#include "live/synccontext.h"

namespace vyx {

namespace {

// Sends the refusal but cannot end the request, so the caller has to return right after it.
void DenyLage(TResponseInfo& response, const std::string& User, int lage) {
    Answer(response, 403, ErrorBody("Kein Zugriff auf Lage " + std::to_string(lage)));
    TryWriteLog("[APIv2Command] Zugriff verweigert für " + User + " auf Lage " + std::to_string(lage), 6);
}

// LAGE_UUID of a record as text (absent or null gives empty).
std::string LageUuid(const nlohmann::json& record) {
    // An explicit null is sorted out here and counts like a missing member.
    auto it = record.find("LAGE_UUID");
    if (it == record.end() || it->is_null()) return std::string();
    return FindJSONText(&record, "LAGE_UUID");
}

} // namespace

void ApiV2GetFunktionen(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    int lage;
    if (!IntParam(request, "lage_id", lage)) return BadParam(response, "lage_id");
    LogCall(request, "funktionen", User, " (lage_id=" + std::to_string(lage) + ")");
    try {
        // Without lage_id the value is 0: there is no single situation to test, and the engine
        // gets the 0 together with the user.
        if (lage > 0) {
            auto conn = GetDBConnection();
            if (!HasLageAccess(*conn, User, lage)) return DenyLage(response, User, lage);
        }
        TCommandSync sync(CreateMasterSyncContext());
        AnswerJSON(response, sync.ExportAllFunktionen2JSON(User, lage));
    } catch (const std::exception& e) {
        EngineFailure(response, request, "funktionen", e);
    }
}

// Tests the whole list before the engine writes anything. One known situation without access
// refuses the entire push, so no part of it is stored.
void ApiV2PostFunktionen(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "funktionen", User);
    const std::string body = ReadRequestBodyUTF8(request);
    if (body.empty()) return Answer(response, 400, ErrorBody("Kein JSON-Body übergeben"));
    nlohmann::json list = ParseJSONGuarded(body);
    if (list.is_discarded() || !list.is_array())
        return Answer(response, 400, ErrorBody("Ungültiges JSON - Array erwartet"));
    try {
        {
            // Every situation named must be released to the system; unknown ones are left to the engine.
            auto conn = GetDBConnection();
            // Holds the UUIDs already tested. A push with 50 records for one situation then costs
            // one lookup, because insert reports false from the second record on.
            std::set<std::string> checked;
            for (const nlohmann::json& r : list) {
                if (!r.is_object()) continue;
                const std::string uuid = LageUuid(r);
                if (uuid.empty() || !checked.insert(uuid).second) continue;
                const int lage = GetLageIDByUUID(*conn, uuid);
                if (lage == 0 || HasLageAccess(*conn, User, lage)) continue;
                Answer(response, 403, ErrorBody("Kein Zugriff auf Lage " + uuid));
                TryWriteLog("[APIv2Command] Funktionen-Push verweigert für " + User + " auf Lage " + uuid, 6);
                return;
            }
        }
        TCommandSync sync(CreateMasterSyncContext());
        const int n = sync.ProcessIncomingFunktionen(body, User, std::string());
        AnswerProcessed(response, n);
        TryWriteLog("[APIv2Command] Funktionen verarbeitet von " + User + ": " + std::to_string(n) +
                        " Datensätze",
                    6);
    } catch (const std::exception& e) {
        EngineFailure(response, request, "funktionen", e);
    }
}

// Compares the active releases before and after the engine's work and notifies only the systems
// that were added. A body that is no JSON object leaves lage at 0 and still goes to the engine,
// but then nobody is notified from here.
void ApiV2PostLagefreigabe(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "lagefreigabe", User);
    const std::string body = ReadRequestBodyUTF8(request);
    if (body.empty()) return Answer(response, 400, ErrorBody("Kein JSON-Body uebergeben"));
    try {
        // The systems that see the situation before, so that the newly released ones are told at once.
        int lage = 0;
        std::vector<std::string> before;
        {
            nlohmann::json record = ParseJSONGuarded(body);
            auto conn = GetDBConnection();
            if (record.is_object())
                lage = GetLageIDByUUID(*conn, commandsyncintern::TextMember(record, "LAGE_UUID"));
            if (lage > 0) before = ActiveLageReleases(*conn, lage);
        }
        TCommandSync sync(CreateMasterSyncContext());
        const int n = sync.ProcessIncomingLageFreigabe(body, User);
        // Without a known situation or a release that was set there can be no new system, and the
        // second query is spared.
        if (lage > 0 && n > 0) {
            std::vector<std::string> after;
            {
                auto conn = GetDBConnection();
                after = ActiveLageReleases(*conn, lage);
            }
            // With A and B before and A, B and C after, only C is notified. Names are compared
            // under the collation, so another spelling of A does not count as new.
            for (const std::string& system : after) {
                bool known = false;
                for (const std::string& b : before) known = known || SameCollatedText(b, system);
                if (!known) NotifyLageSystem(lage, system);
            }
        }
        AnswerProcessed(response, n);
        TryWriteLog("[APIv2Command] Lagefreigaben von " + User + ": " + std::to_string(n) + " gesetzt", 6);
    } catch (const std::exception& e) {
        EngineFailure(response, request, "lagefreigabe", e);
    }
}

// Removes the functions that sync systems stored for a situation. It runs as the hook for closed
// situations, so an exception is logged and not passed on, and the closing is not interrupted by
// it.
void DeleteSyncFunktionenOfLage(int LageID) {
    try {
        std::vector<std::string> systems;
        {
            // The names are collected completely first, so that no query is open on the table
            // while the engine deletes from it.
            auto conn = GetDBConnection();
            TQuery q(*conn, "SELECT DISTINCT syncsystem FROM lf_sync_funktionen WHERE lage = :lage");
            q.ParamByName("lage").SetInteger(LageID);
            q.Open();
            for (; !q.Eof(); q.Next()) systems.push_back(q.Field(0).AsString());
        }
        if (systems.empty()) return;
        TCommandSync sync(CreateMasterSyncContext());
        for (const std::string& s : systems) sync.DeleteSyncFunktionenForLage(s, LageID);
    } catch (const std::exception& e) {
        TryWriteLog("[CommandSync] Fehler bei DeleteSyncFunktionenForLage: " + std::string(e.what()), 3);
    }
}

// The path "funktionen" is registered once per HTTP method, each with its own handler. The hook
// for released situations is NotifyLageSystem itself, the same call that ApiV2PostLagefreigabe
// makes for newly added systems.
void RegisterCommandFreigabe() {
    RegisterCommandEndpoint("funktionen", "GET", ApiV2GetFunktionen);
    RegisterCommandEndpoint("funktionen", "POST", ApiV2PostFunktionen);
    RegisterCommandEndpoint("lagefreigabe", "POST", ApiV2PostLagefreigabe);
    SetLageClosedHook(DeleteSyncFunktionenOfLage);
    SetLageReleasedHook(NotifyLageSystem);
}

} // namespace vyx
