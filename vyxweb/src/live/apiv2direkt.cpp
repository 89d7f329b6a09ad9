/*
 * Takes in messages posted by sync systems and hands buffered direct messages back to them. A
 * posted record goes through a TCommandSync built on the master context, either into the situation
 * its LAGE_UUID names or, when that is unknown or not writable for the sender, along the direct
 * route. Targets collected on the direct route are notified once their copies are queued, and they
 * fetch them with the GET handler, which acknowledges earlier copies in the same call.
 */
#include "live/apiv2direkt.h"

#include <nlohmann/json.hpp>

#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "live/apiv2.h"
#include "live/apiv2answer.h"
#include "live/commanddirekt.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"
#include "live/commandwebsocket.h"
#include "live/synccontext.h"

namespace vyx {

void ApiV2PostNachricht(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    LogCall(request, "nachricht", User);
    const std::string body = ReadRequestBodyUTF8(request);
    if (body.empty()) return Answer(response, 400, ErrorBody("Kein JSON-Body übergeben"));
    nlohmann::json record = ParseJSONGuarded(body);
    if (record.is_discarded() || !record.is_object())
        return Answer(response, 400, ErrorBody("Ungültiges JSON - einzelnes Objekt erwartet"));
    try {
        int lage = 0;
        {
            // This connection ends with the block, so it is not held while the engine works on one
            // of its own.
            auto conn = GetDBConnection();
            lage = GetLageIDByUUID(*conn, commandsyncintern::TextMember(record, "LAGE_UUID"));
            // Without the right to write into the situation the message goes the direct way.
            if (lage > 0 && !HasLageCommandAccess(*conn, User, lage, ckSchreiben)) {
                TryWriteLog("[APIv2Command] Kein Schreibzugriff auf Lage " + std::to_string(lage) + " fuer " +
                                User + ", Nachricht wird gerichtet zugestellt",
                            6);
                lage = 0;
            }
        }
        TCommandSync sync(CreateMasterSyncContext());
        const int n = lage > 0 ? sync.ProcessIncomingNachricht(body, User)
                               : sync.ProcessIncomingDirectNachricht(body, User);
        // The notice goes out only after the engine has returned, so a target that fetches at once
        // finds its copy in the buffer.
        for (const std::string& target : sync.DirectForwardTargets()) NotifyDirectMessage(target);
        // The buffer does not grow for systems that stopped fetching.
        if (!sync.DirectForwardTargets().empty())
            ExpireDirectCopies(CommandSyncSetting("DirektAblaufTage", 7));
        AnswerProcessed(response, n);
        TryWriteLog("[APIv2Command] Nachricht verarbeitet für Lage " + std::to_string(lage) + ": " +
                        std::to_string(n),
                    6);
    } catch (const std::exception& e) {
        EngineFailure(response, request, "nachricht", e);
    }
}

void ApiV2GetNachrichtDirekt(TRequestInfo& request, TResponseInfo& response, const std::string& User) {
    int ack;
    // A missing ack_id becomes 0, which acknowledges nothing and only fetches.
    if (!IntParam(request, "ack_id", ack)) return BadParam(response, "ack_id");
    LogCall(request, "nachricht_direkt", User, " (ack_id=" + std::to_string(ack) + ")");
    try {
        TCommandSync sync(CreateMasterSyncContext());
        AnswerJSON(response, sync.ExportDirectNachrichten2JSON(User, ack));
    } catch (const std::exception& e) {
        EngineFailure(response, request, "nachricht_direkt", e);
    }
}

} // namespace vyx
