#include "live/commandfreigabe.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "einsatz/lagen.h"
#include "live/apiv2.h"
#include "live/apiv2answer.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/synccontext.h"

namespace vyx {

namespace {

void DenyLage(TResponseInfo& response, const std::string& User, int lage) {
    Answer(response, 403, ErrorBody("Kein Zugriff auf Lage " + std::to_string(lage)), false);
    TryWriteLog("[APIv2Command] Zugriff verweigert für " + User + " auf Lage " + std::to_string(lage), 6);
}

// LAGE_UUID of a record as text (absent or null gives empty).
std::string LageUuid(const nlohmann::json& record) {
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

void ApiV2PostFunktionen(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "funktionen", User);
    const std::string body = ReadRequestBodyUTF8(request);
    if (body.empty()) return Answer(response, 400, ErrorBody("Kein JSON-Body übergeben"), false);
    nlohmann::json list = ParseJSONGuarded(body);
    if (list.is_discarded() || !list.is_array())
        return Answer(response, 400, ErrorBody("Ungültiges JSON - Array erwartet"), false);
    try {
        {
            // Every situation named must be released to the system; unknown ones are left to the engine.
            auto conn = GetDBConnection();
            std::set<std::string> checked;
            for (const nlohmann::json& r : list) {
                if (!r.is_object()) continue;
                const std::string uuid = LageUuid(r);
                if (uuid.empty() || !checked.insert(uuid).second) continue;
                const int lage = GetLageIDByUUID(*conn, uuid);
                if (lage == 0 || HasLageAccess(*conn, User, lage)) continue;
                Answer(response, 403, ErrorBody("Kein Zugriff auf Lage " + uuid), false);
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

void ApiV2PostLagefreigabe(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "lagefreigabe", User);
    const std::string body = ReadRequestBodyUTF8(request);
    if (body.empty()) return Answer(response, 400, ErrorBody("Kein JSON-Body uebergeben"), true);
    try {
        TCommandSync sync(CreateMasterSyncContext());
        const int n = sync.ProcessIncomingLageFreigabe(body, User);
        AnswerProcessed(response, n);
        TryWriteLog("[APIv2Command] Lagefreigaben von " + User + ": " + std::to_string(n) + " gesetzt", 6);
    } catch (const std::exception& e) {
        EngineFailure(response, request, "lagefreigabe", e);
        // The refusals of this endpoint carry the JSON content type.
        if (response.ResponseNo == 400) Answer(response, 400, response.ContentText, true);
    }
}

void DeleteSyncFunktionenOfLage(int LageID) {
    try {
        std::vector<std::string> systems;
        {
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

void RegisterCommandFreigabe() {
    RegisterCommandEndpoint("funktionen", "GET", ApiV2GetFunktionen);
    RegisterCommandEndpoint("funktionen", "POST", ApiV2PostFunktionen);
    RegisterCommandEndpoint("lagefreigabe", "POST", ApiV2PostLagefreigabe);
    SetLageClosedHook(DeleteSyncFunktionenOfLage);
}

} // namespace vyx
