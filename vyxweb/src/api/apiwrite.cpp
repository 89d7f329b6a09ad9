/*
 * Runs the write requests of the API in two phases: a routine stores the body's records and notes
 * what it changed, then a callback announces these changes on the bus and to the WebSocket
 * clients. RunApiWriteRoute drives both phases for the unit routes too and turns exceptions into
 * the answer. The lists that connect the phases belong to the route function, which captures them
 * by reference in both callbacks. Sub-records share one route function, configured by a table, and
 * collect their client notices in TNotices to avoid duplicates.
 */
#include "api/apiwrite.h"

#include <cctype>
#include <functional>
#include <set>
#include <stdexcept>

#include "api/apinamen.h"
#include "api/apipush.h"
#include "api/apiroutes.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/optionen.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "live/incomingprocessing.h"
#include "live/incomingunits.h"

namespace vyx {

namespace {

// The notices of this file have the type "EINSATZ"; art names what changed, and value is the
// incident's number or the key of a sub-record.
std::string Notice(const char* art, const std::string& value, const TApiClaims& claims) {
    return ChangeNotificationJSON("EINSATZ", art, value, claims.Sub, "");
}

// Exactly "1" turns the option on; a missing option counts as "0".
bool RuMinEtb() {
    return GetOption("RUMINETB", "0") == "1";
}

// Stores incidents and then sends the telegrams before the client notices, both as the routine
// collected them.
void PostEinsaetze(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    std::vector<std::string> telegramme, meldungen;
    RunApiWriteRoute(
        "postEinsaetze", "[DEBUG] IncomingEinsatz wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingEinsatz(conn, body, telegramme, meldungen, IncomingContext(claims), 2, 2, "");
        },
        [&] {
            for (const std::string& t : telegramme) sendtelegramm(EndsStr("API", t) ? t + "_MASTER" : t);
            std::vector<TEinsatzNotice> notices;
            notices.reserve(meldungen.size());
            // The addressed incident is read back from the "Enr" field of the notice itself, so a
            // notice without this field would have no proper target.
            for (const std::string& m : meldungen) notices.push_back({m, GetJSONValue(m, "Enr")});
            // Handed over as one list, so the releases are handled in a single transaction and not
            // once per notice.
            SendApiTelegramsToEinsatz(notices);
        });
}

// Closes incidents and announces each one that the routine reported as closed, followed by the map
// layers that went with them.
void PostEinsatzAbschl(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) {
    std::vector<int64_t> geschlossen;
    std::vector<std::string> layer;
    RunApiWriteRoute(
        "postEinsatzAbschl", "[DEBUG] Einsatzabschluss wird verarbeitet", request, response,
        [&](TDBConnection& conn, const std::string& body) {
            IncomingEinsatzabschluss(conn, body, geschlossen, layer, IncomingContext(claims),
                                     ApiSwitch("EinsatzAbschlussRes"));
        },
        [&] {
            for (int64_t enr : geschlossen) {
                const std::string n = std::to_string(enr);
                sendtelegramm("EINSATZ|UPDATE|" + n + "|ABSCHL|API_MASTER");
                sendtelegramm("ALARM|AUFGABEN|ENDE|" + n + "|API_MASTER");
                // The clients get the closing notice first, and the release of the incident is
                // acknowledged after that. An exception in this loop ends it, and the remaining
                // incidents and layers are not announced.
                SendApiTelegramToEinsatz(Notice("ABSCHL", n, claims), n);
                QuittiereEinsatzFreigabe(n);
            }
            for (const std::string& id : layer) sendtelegramm("MAP|DELETE|LAYER|" + id + "|API_MASTER");
        });
}

// The notices of one request: a notice that went to an incident already is not sent again (a list of
// 10,000 feedback rows of one incident tells its clients once that its feedback changed). They wait and
// go together, before any telegram that API clients hear of and at the end.
class TNotices {
public:
    // Sends what still waits when an announcement is left early by an exception. After a normal
    // run the list is already empty and this does nothing.
    ~TNotices() { Flush(); }
    void ToEinsatz(const std::string& text, int64_t enr) {
        // The key joins incident number and text, so the same text may go to two incidents but
        // once to each. insert reports false for a known key, and the notice is dropped.
        if (FSent.insert(std::to_string(enr) + "\n" + text).second)
            FWaiting.push_back({text, std::to_string(enr)});
    }
    // A telegram without the API's own origin reaches the API clients too: it comes after the notices
    // before it.
    void Telegram(const std::string& telegram) {
        // "EINSATZ|VERLAUF|12" forces the waiting notices out first, while
        // "EINSATZ|VERLAUF|12|API_MASTER" lets them go on collecting.
        if (!EndsStr("|API_MASTER", telegram)) Flush();
        sendtelegramm(telegram);
    }
    void Flush() {
        if (FWaiting.empty()) return;
        std::vector<TEinsatzNotice> waiting;
        // The list is emptied before sending. If the sending throws, the later Flush of the
        // destructor finds nothing and does not send the same notices again.
        waiting.swap(FWaiting);
        SendApiTelegramsToEinsatz(waiting);
    }

private:
    // Not cleared by Flush, so the check for duplicates covers the whole request and not just the
    // notices now waiting.
    std::set<std::string> FSent;
    std::vector<TEinsatzNotice> FWaiting;
};

// The routes of the sub-records: routine, then per written record its telegrams and notice.
using TAnnounce = std::function<void(const TIncomingEntry&, const TApiClaims&, bool ruMinEtb, TNotices&)>;

// Runs one row of the sub-record table. entfernung chooses between removing and storing; both
// routines report the records they handled in entries, which drives the announcement. Entries
// reported before a failure are announced too.
void SubRecordRoute(const char* handler, const char* debug, TIncomingKind kind, bool entfernung,
                    TAnnounce announce, TRequestInfo& request, TResponseInfo& response,
                    const TApiClaims& claims) {
    std::vector<TIncomingEntry> entries;
    RunApiWriteRoute(
        handler, debug, request, response,
        [&](TDBConnection& conn, const std::string& body) {
            if (entfernung)
                IncomingEntfernung(conn, body, kind, entries, IncomingContext(claims));
            else
                UpsertIncomingEinsatzRecords(conn, body, kind, entries, IncomingContext(claims));
        },
        [&] {
            if (entries.empty()) return;
            // Read once per request and passed to each call, so a long list does not look the
            // option up for every record.
            const bool ruMinEtb = RuMinEtb();
            TNotices notices;
            for (const TIncomingEntry& e : entries) announce(e, claims, ruMinEtb, notices);
            // Sent explicitly and not left to the destructor, because an exception can reach
            // RunApiWriteRoute from here but could not leave a destructor.
            notices.Flush();
        });
}

std::string N(int64_t v) {
    return std::to_string(v);
}

struct TSubRoute {
    const char* Handler;
    const char* Debug;
    TIncomingKind Kind;
    // True for the del routes: the body then names records to remove, not records to store.
    bool Entfernung;
    TAnnounce Announce;
};

// Built on the first call and kept for the life of the program, which the registered handlers rely
// on. The notice value decides how far TNotices can merge: with the incident number, as for
// RUECKM, many rows give one notice per incident; with the record's id, as for PAT, each record
// gives its own.
const std::vector<TSubRoute>& SubRoutes() {
    static const std::vector<TSubRoute> routes = {
        {"postRueckmeldungen", "[DEBUG] IncomingRückmeldung wird verarbeitet", TIncomingKind::Rueckmeldung,
         false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool ruMinEtb, TNotices& notices) {
             notices.Telegram("EINSATZ|RUECKM|" + N(e.Einsatznummer) + "|API_MASTER");
             notices.ToEinsatz(Notice("RUECKM", N(e.Einsatznummer), c), e.Einsatznummer);
             // With the option on, feedback also changes the incident's log, so a second telegram
             // follows. It lacks the API origin and therefore flushes. For three rows of incident
             // 12, the first row sends its notice here; the other two add none, and their flush
             // finds an empty list.
             if (ruMinEtb) notices.Telegram("EINSATZ|VERLAUF|" + N(e.Einsatznummer));
         }},
        {"postEinsatzverlauf", "IncomingEinsatzverlauf wird verarbeitet", TIncomingKind::Einsatzverlauf,
         false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|VERLAUF|" + N(e.Einsatznummer) + "|API_MASTER");
             notices.ToEinsatz(Notice("VERLAUF", N(e.Einsatznummer), c), e.Einsatznummer);
         }},
        {"postEinsatzabschnitte", "IncomingEinsatzabschnitt wird verarbeitet",
         TIncomingKind::Einsatzabschnitt, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("UPDATE|ABSCHNITT|" + N(e.Id) + "|API_MASTER");
             // The value is the sector's id but the addressee is the incident, so clients are
             // selected by incident and told which sector changed.
             notices.ToEinsatz(Notice("ABSCHNITT", N(e.Id), c), e.Einsatznummer);
             notices.Telegram("EINSATZ|ABSCHNITTE|" + N(e.Einsatznummer) + "|API_MASTER");
         }},
        {"postMassnahmen", "IncomingMassnahme wird verarbeitet", TIncomingKind::Massnahme, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool ruMinEtb, TNotices& notices) {
             notices.Telegram("EINSATZ|MASSN|" + N(e.Einsatznummer) + "|API_MASTER");
             notices.ToEinsatz(Notice("MASSN", N(e.Einsatznummer), c), e.Einsatznummer);
             // Same rule as for feedback: the additional telegram goes out without the API origin,
             // after the notice it follows.
             if (ruMinEtb) notices.Telegram("EINSATZ|VERLAUF|" + N(e.Einsatznummer));
         }},
        {"postRessourcen", "IncomingRessource wird verarbeitet", TIncomingKind::Ressource, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|RESSOURCE|" + N(e.Einsatznummer) + "|" + N(e.Id) + "|API_MASTER");
             notices.ToEinsatz(Notice("RESSOURCE", N(e.Id), c), e.Einsatznummer);
         }},
        {"postSchaeden", "IncomingSchaden wird verarbeitet", TIncomingKind::Schaden, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("UPDATE|EA_SCHADEN|" + e.AbschnittId + "|" + N(e.Id) + "|" + e.UniqueId +
                              "|API_MASTER");
             notices.ToEinsatz(Notice("SCHADEN", N(e.Id), c), e.Einsatznummer);
         }},
        {"postPatienten", "IncomingPatient wird verarbeitet", TIncomingKind::Patient, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|PAT|" + N(e.Einsatznummer) + "|" + N(e.Id) + "|API_MASTER");
             notices.ToEinsatz(Notice("PAT", N(e.Id), c), e.Einsatznummer);
         }},
        {"postHelfer", "IncomingHelfer wird verarbeitet", TIncomingKind::Helfer, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|HELFER|" + N(e.Einsatznummer) + "|" + N(e.Id) + "|API_MASTER");
             notices.ToEinsatz(Notice("HELFER", N(e.Id), c), e.Einsatznummer);
         }},
        {"postFoto", "IncomingFoto wird verarbeitet", TIncomingKind::Foto, false,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|FOTO|" + N(e.Einsatznummer) + "|" + N(e.Id) + "|API_MASTER");
             // A photo also shows in the incident's log, hence the second telegram. It carries the
             // API origin, so it does not flush, and the notice names the incident and not the
             // photo.
             notices.Telegram("EINSATZ|VERLAUF|" + N(e.Einsatznummer) + "|API_MASTER");
             notices.ToEinsatz(Notice("FOTO", N(e.Einsatznummer), c), e.Einsatznummer);
         }},
        {"delSchaeden", "SchadenEntfernung wird verarbeitet", TIncomingKind::Schaden, true,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("UPDATE|EA_SCHADEN|" + e.AbschnittId + "|" + N(e.Id) + "|" + e.UniqueId +
                              "|API_MASTER");
             // Removal notices carry the UNIQUE_ID instead of the numeric id used when storing;
             // the same holds for the other del routes.
             notices.ToEinsatz(Notice("DELSCHADEN", e.UniqueId, c), e.Einsatznummer);
         }},
        {"delRessourcen", "RessourcenEntfernung wird verarbeitet", TIncomingKind::Ressource, true,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|RESSOURCE|" + N(e.Einsatznummer) + "|" + N(e.Id) + "|" + e.UniqueId +
                              "|API_MASTER");
             notices.ToEinsatz(Notice("DELRESSOURCE", e.UniqueId, c), e.Einsatznummer);
         }},
        {"delPatienten", "PatientenEntfernung wird verarbeitet", TIncomingKind::Patient, true,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|PAT|" + N(e.Einsatznummer) + "|" + e.UniqueId + "|API_MASTER");
             notices.ToEinsatz(Notice("DELPAT", e.UniqueId, c), e.Einsatznummer);
         }},
        {"delHelfer", "HelferEntfernung wird verarbeitet", TIncomingKind::Helfer, true,
         [](const TIncomingEntry& e, const TApiClaims& c, bool, TNotices& notices) {
             notices.Telegram("EINSATZ|HELFER|" + N(e.Einsatznummer) + "|" + N(e.Id) + "|" + e.UniqueId +
                              "|API_MASTER");
             notices.ToEinsatz(Notice("DELHELFER", e.UniqueId, c), e.Einsatznummer);
         }},
    };
    return routes;
}

} // namespace

namespace {
// The number of elements of a body that is a JSON array; -1 for any other text. Strings are skipped.
int64_t TopLevelElements(const std::string& body) {
    // Counts without parsing, so a large list can be refused before any real work.
    // [{"a":1},{"b":[2,3]}] gives 2: the comma between the objects stands at depth 1, the one in
    // the inner array at depth 3. The text is not validated; broken JSON still yields some number.
    size_t i = body.find_first_not_of(" \t\r\n");
    if (i == std::string::npos || body[i] != '[') return -1;
    int depth = 0;
    int64_t count = 0;
    bool empty = true;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '"') {
            // Skips to the closing quote so that commas and brackets inside strings do not count.
            // A backslash also skips the character after it, so an escaped quote does not end the
            // string.
            for (++i; i < body.size() && body[i] != '"'; ++i)
                if (body[i] == '\\') ++i;
            if (depth == 1) empty = false;
        } else if (c == '[' || c == '{') {
            if (depth == 1) empty = false;
            ++depth;
        } else if (c == ']' || c == '}') {
            // Stops at the bracket that closes the outer array; whatever follows it is not looked
            // at.
            if (--depth == 0) break;
        } else if (depth == 1 && c == ',') {
            ++count;
        } else if (depth == 1 && !std::isspace(static_cast<unsigned char>(c))) {
            empty = false;
        }
    }
    // Elements are separated by commas, so there is one more of them than commas. The empty flag
    // tells [] with 0 elements from [1] with 1, as neither holds a comma.
    return empty ? 0 : count + 1;
}

// A type of its own lets RunApiWriteRoute answer 413; a plain runtime_error would end as 500.
class ETooManyRecords : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
} // namespace

// Calls announce in every case, even if process threw or was never reached. Callbacks must
// therefore cope with empty or partly filled lists, or keep a flag of their own that says whether
// the processing finished.
void RunApiWriteRoute(const char* handler, const char* debug, TRequestInfo& request, TResponseInfo& response,
                      const std::function<void(TDBConnection&, const std::string&)>& process,
                      const std::function<void()>& announce) {
    // Empty means success from here on; the catch blocks fill it and adjust the code where 500
    // does not fit.
    std::string failure;
    int code = 500;
    // Holds the exception itself, since AnswerDatabaseUnreachable needs the object and not just
    // its text.
    std::exception_ptr unreachable;
    try {
        // An empty text switches the entry off; the pointer is dereferenced, so it must not be
        // null.
        if (*debug) ApiDebugLog(debug);
        const std::string body = ReadRequestBody(request);
        // One request is one bounded piece of work: a larger list is sent in several requests.
        if (TopLevelElements(body) > MaxApiRecords())
            throw ETooManyRecords("Ungültiger Aufruf: Zu viele Datensätze in einer Anfrage (höchstens " +
                                  std::to_string(MaxApiRecords()) +
                                  "); bitte die Daten auf mehrere Anfragen verteilen");
        // Taken after the size check and released at the end of this try block, so the
        // announcement does not hold on to it. A body that is no array counts as -1 and passes the
        // check.
        auto conn = GetDBConnection();
        process(*conn, body);
    } catch (const EIncomingForbidden& e) {
        // The specific types have to stand before std::exception, which would otherwise catch them
        // and leave the code at 500.
        failure = e.what();
        code = 403;
    } catch (const ETooManyRecords& e) {
        failure = e.what();
        code = 413;
    } catch (const TVYXError& e) {
        // A database that is there but busy (or away) is named as such, not as the caller's fault.
        failure = e.what();
        // Other response codes of this error type are not passed on; they stay 500.
        if (e.ResponseCode() == 503) code = 503;
    } catch (const std::exception& e) {
        failure = e.what();
        if (IsDatabaseUnreachableFailure(e)) unreachable = std::current_exception();
    }
    try {
        // The telegrams go at the pace of the incident server: a long list does not overfill the link.
        TTelegramPacing pacing;
        announce();
    } catch (const std::exception& e) {
        // The first failure wins, so an error while announcing does not hide why the processing
        // failed. After a successful processing it does become the answer, with code 500, although
        // the records were processed.
        if (failure.empty()) failure = e.what();
    }
    if (failure.empty()) {
        response.ResponseNo = 200;
        return;
    }
    if (unreachable) {
        try {
            // Rethrown because an exception_ptr gives access to its exception only through a
            // catch.
            std::rethrow_exception(unreachable);
        } catch (const std::exception& e) {
            AnswerDatabaseUnreachable(e, response);
            return;
        }
    }
    TryWriteLog(std::string("[") + handler + "] " + failure, 3);
    response.ResponseNo = code;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.ContentText = failure;
}

// The values are assigned by position: sub, place, name mode, separator. A changed field order in
// TIncomingContext has to be followed here.
TIncomingContext IncomingContext(const TApiClaims& claims) {
    return TIncomingContext{claims.Sub, claims.Ort, NameModus(), NameTrennzeichen()};
}

std::string ReadRequestBody(const TRequestInfo& request) {
    // Asked first so that the body is not measured and copied for a log entry that would not be
    // written. The limit counts characters, not bytes: 999 umlauts are still logged, 1000 letters
    // are replaced by the remark. The returned body is the same either way.
    if (ApiDebugLevel() == 1)
        ApiDebugLog(Utf8Length(request.Body) >= 1000
                        ? "Incoming JSON: (Daten zu lang für Darstellung im Logfile)"
                        : "Incoming JSON: " + request.Body);
    return request.Body;
}

void RegisterApiWriteRoutes() {
    RegisterApiRouteHandler("postEinsaetze", PostEinsaetze);
    RegisterApiUnitRoutes();
    RegisterApiRouteHandler("postEinsatzAbschl", PostEinsatzAbschl);
    // The handlers keep references to the rows, which is sound because SubRoutes returns its
    // static list and not a copy.
    for (const TSubRoute& r : SubRoutes())
        RegisterApiRouteHandler(r.Handler, [&r](TRequestInfo& rq, TResponseInfo& rs, const TApiClaims& c) {
            SubRecordRoute(r.Handler, r.Debug, r.Kind, r.Entfernung, r.Announce, rq, rs, c);
        });
    // Completes the routines for client messages; the other two are set in RegisterApiUnitRoutes.
    ApiIncomingRoutines().IncomingEinsatzQuittung = [](TDBConnection& conn, const std::string& benutzer,
                                                       const std::string& ort, int64_t enr) {
        return IncomingEinsatzQuittung(conn, benutzer, ort, enr);
    };
}

} // namespace vyx
