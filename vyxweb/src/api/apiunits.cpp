// The write routes of the REST API v1 for units (dispatch, withdrawal, crew, sector), events,
// care-station patients, situations and the caller's map layer, and the routines of a client's unit
// status and position messages.
#include <stdexcept>

#include "api/apipush.h"
#include "api/apiroutes.h"
#include "api/apiwrite.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "live/incomingunits.h"

namespace vyx {

namespace {

// Puts the caller's sub into the notice as well, so each notice made here names the API user whose
// request caused it.
std::string Notice(const char* typ, const char* art, const std::string& value, const TApiClaims& claims) {
    return ChangeNotificationJSON(typ, art, value, claims.Sub, "");
}

// Completes the origin at the end of a telegram: "X|API" goes out as "X|API_MASTER", while a
// telegram with another ending is sent unchanged.
void SendApiTelegramme(const std::vector<std::string>& telegramme) {
    for (const std::string& t : telegramme) sendtelegramm(EndsStr("API", t) ? t + "_MASTER" : t);
}

// Dispatches units in two steps, the write with its announcements and then the pending releases.
// The lists live out here because the processing callback fills them and the announcing callback
// reads them, even after the first one has thrown.
void DispoEM(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    std::vector<std::string> telegramme;
    std::string rufname;
    bool processed = false;
    RunApiWriteRoute(
        "DispoEM", "DispoEM wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            // Takes RUFNAME from the first element of the body. It is read before the dispatch, so
            // the name is known to the announcement even when the dispatch throws.
            rufname = GetJSONValue(body, "0.RUFNAME");
            // The start of the message is the sole sign by which a failed standard task is told
            // from a failed dispatch. Whoever rewords that message in IncomingDispoEM has to
            // change the comparison here too, or the notice to the unit is lost.
            try {
                IncomingDispoEM(conn, body, telegramme, IncomingContext(claims), ApiSwitch("DispoToRueck"),
                                RueckMeldeweg(), 2, "");
            } catch (const std::exception& e) {
                // A failed standard task comes after the dispatches: they are announced all the same.
                processed = StartsStr("Fehler beim Hinzufügen der EM-Aufgaben: ", e.what());
                // Passed on so that RunApiWriteRoute still answers with the failure; the flag
                // affects the announcement alone.
                throw;
            }
            processed = true;
        },
        [&] {
            // Sends whatever telegrams were collected, whether or not the routine finished; the
            // notice to the unit additionally needs the processed flag and a name.
            SendApiTelegramme(telegramme);
            if (processed && !rufname.empty())
                SendApiTelegramToEinsatzmittel(Notice("EM", "DISPO", rufname, claims), rufname);
        });
    // RunApiWriteRoute sets 200 exactly when neither the processing nor the announcement failed,
    // so releases are pushed after a complete success alone.
    if (response.ResponseNo != 200) return;
    // The dispatch stays answered with success: the client must not repeat it and its standard tasks.
    try {
        // Raises on failure, and nothing outside this function would turn that into the success
        // answer; hence the catch that just logs.
        PushPendingFreigaben();
    } catch (const std::exception& e) {
        TryWriteLog(std::string("[DispoEM] Freigaben nicht gemeldet: ") + e.what(), 3);
    }
}

// There is no completion flag here: units that the routine put into the list before a failure are
// still announced as withdrawn.
void PostEMEntz(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    std::vector<std::string> rufnamen;
    RunApiWriteRoute(
        "PostEMEntz", "[DEBUG] IncomingEinsatzmittelEntzug wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingEinsatzmittelEntzug(conn, body, rufnamen, claims.Ort);
        },
        [&] {
            for (const std::string& r : rufnamen) {
                // Each unit is announced twice, first on the bus and then to the API clients. The
                // notice is a broadcast here, whereas UnitRoute addresses the clients concerned
                // with the unit.
                sendtelegramm("UPDATE|EMITTEL|" + r + "|ENTZOGEN|API_MASTER");
                BroadcastApiTelegram(Notice("EM", "ENTZOGEN", r, claims));
            }
        });
}

// Shared by the routes for sector, crew and crew sector, which differ in the record kind and in
// two words: telegramArt goes into the bus telegram and noticeArt into the client notice. For the
// crew these are "BES" and "BESATZUNG", giving "UPDATE|EMITTEL|name|BES|API_MASTER".
void UnitRoute(const char* handler, const char* debug, TIncomingUnitKind kind, const char* telegramArt,
               const char* noticeArt, TRequestInfo& request, TResponseInfo& response,
               const TApiClaims& claims) {
    std::vector<std::string> rufnamen;
    bool done = false;
    RunApiWriteRoute(
        handler, debug, request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingEinsatzmittelRecords(conn, body, kind, rufnamen, IncomingContext(claims));
            // Reached when the routine returned normally. If it throws, the flag stays false and
            // nothing is announced, even if rufnamen already holds names.
            done = true;
        },
        [&] {
            // A list refused before writing announces nothing.
            if (!done) return;
            for (const std::string& r : rufnamen) {
                // The name becomes one field between "|" separators, so a text that cannot stand
                // as such a field is left out. Its notice is left out as well, and the loop goes
                // on with the next unit.
                if (r.empty() || !IsTelegramFieldText(r)) continue;
                sendtelegramm("UPDATE|EMITTEL|" + r + "|" + telegramArt + "|API_MASTER");
                SendApiTelegramToEinsatzmittel(Notice("EM", noticeArt, r, claims), r);
            }
        });
}

// One telegram covers the whole request, however many events it held, since the telegram names no
// single event. A failed request sends none.
void PostEreignisse(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    bool done = false;
    RunApiWriteRoute(
        "postEreignisse", "IncomingEreigniss wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingEreignis(conn, body, IncomingContext(claims));
            done = true;
        },
        [&] {
            if (done) sendtelegramm("UPDATE|EREIGNIS|API_MASTER");
        });
}

// Sends one telegram per patient id that the routine reported; ids collected before a failure are
// included.
void PostUHSPatienten(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    std::vector<int64_t> ids;
    RunApiWriteRoute(
        "postUHSPatienten", "IncomingUHSPatient wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingUHSPatient(conn, body, ids, IncomingContext(claims));
        },
        [&] {
            for (int64_t id : ids) sendtelegramm("UPDATE|PATUHS|" + std::to_string(id) + "|API_MASTER");
        });
}

// Stores the map data under the caller's sub and gets back the ids of the layers touched.
void PostLagekarte(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    std::vector<int64_t> layer;
    bool done = false;
    RunApiWriteRoute(
        "postLagekarte", "IncomingLagekarte wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingLagekarte(conn, body, claims.Sub, "API_MASTER", layer);
            done = true;
        },
        [&] {
            if (!done) return;
            // The single layers are announced first, then the map as a whole, and last the API
            // clients. Their notice carries the fixed value "0" instead of a layer id, so one
            // notice is enough for several layers.
            for (int64_t id : layer) sendtelegramm("MAP|UPDATE|LAYER|" + std::to_string(id) + "|API_MASTER");
            sendtelegramm("UPDATE|LAGEKARTE|API_MASTER");
            BroadcastApiTelegram(ChangeNotificationJSON("LAGEKARTE", "LAYER", "0", claims.Sub, ""));
        });
}

void PostLagen(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    // The empty debug text makes RunApiWriteRoute skip the debug entry, and the empty callback
    // means that stored situations are announced neither on the bus nor to clients. The answer is
    // still set by RunApiWriteRoute.
    RunApiWriteRoute(
        "postLagen", "", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingLagen(conn, body, IncomingContext(claims));
        },
        [] {});
}

void PostCMDExtNachrichten(TRequestInfo&, TResponseInfo& response, const TApiClaims&) {
    try {
        response.ResponseNo = 501;
        response.ContentType = "application/json";
        response.CharSet = "utf-8";
        response.ContentText = R"({"message": "postCMDExtNachrichten not implemented yet"})";
    } catch (const std::exception& e) {
        TryWriteLog(std::string("[postCMDExtNachrichten] ") + e.what(), 3);
        response.ResponseNo = 500;
        response.ContentType = "text/plain";
        response.ContentText = "Interner Serverfehler beim Verarbeiten der CMD-Ext-Nachrichten";
    }
}

} // namespace

// Called from RegisterApiWriteRoutes. Besides the routes it installs two of the routines that
// handle messages of WebSocket clients, so these messages are not processed until this has run.
void RegisterApiUnitRoutes() {
    RegisterApiRouteHandler("DispoEM", DispoEM);
    RegisterApiRouteHandler("PostEMEntz", PostEMEntz);
    // The three unit routes are thin wrappers that choose the constants for UnitRoute; they
    // capture nothing and so have no lifetime to watch.
    RegisterApiRouteHandler("PostEMAbschnitt", [](TRequestInfo& rq, TResponseInfo& rs, const TApiClaims& c) {
        UnitRoute("PostEMAbschnitt", "[DEBUG] IncomingEinsatzmittelAbschnitt wird verarbeitet",
                  TIncomingUnitKind::Abschnitt, "EA", "ABSCHNITT", rq, rs, c);
    });
    RegisterApiRouteHandler("PostEMBesatzung", [](TRequestInfo& rq, TResponseInfo& rs, const TApiClaims& c) {
        UnitRoute("PostEMBesatzung", "IncomingEinsatzmittelBesatzung wird verarbeitet",
                  TIncomingUnitKind::Besatzung, "BES", "BESATZUNG", rq, rs, c);
    });
    RegisterApiRouteHandler("PostEMBesEa", [](TRequestInfo& rq, TResponseInfo& rs, const TApiClaims& c) {
        UnitRoute("PostEMBesEa", "IncomingEinsatzmittelBesatzungAbschnitt wird verarbeitet",
                  TIncomingUnitKind::BesEa, "BESEA", "BESEA", rq, rs, c);
    });
    RegisterApiRouteHandler("postEreignisse", PostEreignisse);
    RegisterApiRouteHandler("postUHSPatienten", PostUHSPatienten);
    RegisterApiRouteHandler("postLagekarte", PostLagekarte);
    RegisterApiRouteHandler("postLagen", PostLagen);
    RegisterApiRouteHandler("postCMDExtNachrichten", PostCMDExtNachrichten);

    ApiIncomingRoutines().IncomingEMStatus = [](TDBConnection& conn, const std::string& rufname,
                                                const std::string& status, const std::string& ort) {
        // An ignored status is not relayed either: the sender alone hears of it.
        if (status.size() != 1 || status[0] < '0' || status[0] > '9')
            throw std::runtime_error("Ungültiger Aufruf: Status '" + status +
                                     "' ist keine Ziffer von 0 bis 9");
        // Collects the telegrams and returns them instead of sending them: putting them on the bus
        // is left to the caller of the routine.
        std::vector<std::string> telegramme;
        IncomingEMStatus(conn, rufname, status, telegramme, 0, ort);
        return telegramme;
    };
    ApiIncomingRoutines().IncomingEMPosition = [](TDBConnection& conn, const std::string& json,
                                                  const std::string& ort) {
        return IncomingEMPosition(conn, json, ort);
    };
}

} // namespace vyx
