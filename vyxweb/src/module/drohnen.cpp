// Drone missions: one open mission per incident and call sign, one flight in the air per mission.
#include <stdexcept>

#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"

namespace vyx {

using namespace helfermodul;

namespace {

const char* const kKeineMission = "Keine Berechtigung: Keine aktive Mission gefunden.";
const char* const kFlugAktiv = "Keine Berechtigung: Es ist bereits ein Flug aktiv.";
const char* const kNochFlugAktiv = "Keine Berechtigung: Es ist noch ein Flug aktiv.";
const char* const kKeinFlug = "Keine Berechtigung: Kein aktiver Flug gefunden.";

// The pair that identifies a mission as long as its CLOSE_TIME is NULL.
struct TDrohne {
    int Einsatznummer = 0;
    std::string Rufname;
};

// The common start: incident and call sign given, the incident not closed.
TDrohne DrohneParams(const TRequestInfo& request, const char* rufnameFehlt) {
    TDrohne d;
    // Both parameters are tested for presence before the number is parsed, so a missing one gets
    // its own message. The incident itself is checked last, once the request is known to be well
    // formed.
    if (GetRequestParam("einsatznummer", request).empty())
        throw TRefusal("Ungültiger Aufruf: Einsatznummer fehlt");
    d.Rufname = GetRequestParam("rufname", request);
    if (d.Rufname.empty()) throw TRefusal(rufnameFehlt);
    d.Einsatznummer =
        ModulIntParamOrRaise(request, "einsatznummer", "Ungültiger Aufruf: Einsatznummer nicht korrekt");
    CheckParamLaenge(request, "rufname", "drohnen_missionen", "RUFNAME");
    CheckEinsatzOffen(d.Einsatznummer);
    return d;
}

// The id of the open mission (the first, should there be several), or 0.
int64_t OffeneMission(TDBConnection& conn, const TDrohne& d) {
    TQuery q(conn, "SELECT ID FROM drohnen_missionen WHERE EINSATZNUMMER = :enr AND RUFNAME = :rufname AND "
                   "CLOSE_TIME IS NULL ORDER BY ID LIMIT 1");
    q.ParamByName("enr").SetInteger(d.Einsatznummer);
    q.ParamByName("rufname").SetString(d.Rufname);
    q.Open();
    return q.Eof() ? 0 : q.FieldByName("ID").AsLargeInt();
}

// A flight counts as in the air while its ENDE_TIME is NULL; landing sets that column.
bool FlugInDerLuft(TDBConnection& conn, int64_t mission) {
    TQuery q(conn, "SELECT ID FROM drohnen_fluege WHERE mission_ID = :mission AND ENDE_TIME IS NULL LIMIT 1");
    q.ParamByName("mission").SetInteger(mission);
    q.Open();
    return !q.Eof();
}

// Serves both opening and editing: a conditional insert makes sure that an open mission exists,
// then a transaction writes the form's fields into that row. The length checks come before the
// insert, so a text that is too long does not open a mission.
void DrohneSaveMission(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    TDrohne d = DrohneParams(request, "Ungültiger Aufruf: Kein Rufname angegeben");
    CheckParamLaengen(request, "drohnen_missionen", {"BEZEICHNUNG", "PILOT", "ASSISTANT", "NUTZLAST"});
    CheckTextSpalten(request, {"AUFTRAG", "BEMERKUNG"});
    auto conn = GetDBConnection();
    // Opens the mission unless one is open; a concurrent opener that loses the lock race runs again
    // and finds the winner's mission.
    bool neu = false;
    {
        TQuery ins(*conn, "INSERT INTO drohnen_missionen (EINSATZNUMMER, RUFNAME, ADD_USER, ADD_TIME) SELECT "
                          ":enr, :rufname, :user, NOW() FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM "
                          "drohnen_missionen WHERE EINSATZNUMMER = :enr AND RUFNAME = :rufname AND "
                          "CLOSE_TIME IS NULL)");
        ins.ParamByName("enr").SetInteger(d.Einsatznummer);
        ins.ParamByName("rufname").SetString(d.Rufname);
        ins.ParamByName("user").SetString(SessionBenutzer(session, 50));
        ins.ExecSQL();
        // One affected row means that this call opened the mission, none that one was open
        // already.
        neu = ins.RowsAffected() > 0;
    }
    // Looked up by incident and call sign, because the open mission may be an older row than the
    // one inserted above. If it was closed in the meantime the id is 0, and the SELECT below finds
    // no row for it.
    const int64_t id = OffeneMission(*conn, d);
    RunWriteTransaction(*conn, [&] {
        // Left out for a mission that this call has just inserted, since its sender cannot have
        // seen an earlier state of it.
        if (!neu) CheckZeilenstand(*conn, request, kZeileDrohnenmission, id);
        // The open state is tested again here: a mission closed since the lookup is refused
        // instead of being changed after its end.
        TQuery q(*conn,
                 "SELECT * FROM drohnen_missionen WHERE ID = :id AND EINSATZNUMMER = :enr AND CLOSE_TIME IS "
                 "NULL");
        q.ParamByName("id").SetInteger(id);
        q.ParamByName("enr").SetInteger(d.Einsatznummer);
        q.Open();
        if (q.Eof()) throw TRefusal("Keine Berechtigung: Mission bereits abgeschlossen oder nicht gefunden.");
        q.Edit();
        for (const char* f : {"BEZEICHNUNG", "PILOT", "ASSISTANT", "AUFTRAG", "NUTZLAST"})
            SetFieldFromParam(request, q, f, false);
        // The flags are written on each save: "1" stores 1, and anything else, a missing parameter
        // included, stores 0. Browsers do not send an unticked checkbox, so absence has to count
        // as off.
        for (const char* f : {"VLOS", "BVLOS", "EVLOS"})
            q.FieldByName(f).SetInteger(GetRequestParam(f, request) == "1" ? 1 : 0);
        SetFieldFromParam(request, q, "BEMERKUNG", false);
        q.FieldByName("LASTCHANGE_USER").SetString(SessionBenutzer(session));
        q.Post();
    });
    LeereAntwort(response);
}

// Starts a flight for the open mission of the incident and call sign. Without such a mission there
// is nothing to attach the flight to, so the action refuses instead of opening one.
void DrohneStartFlug(TRequestInfo& request, TResponseInfo& response, TSession*) {
    TDrohne d = DrohneParams(request, "Ungültiger Aufruf: Rufname fehlt");
    auto conn = GetDBConnection();
    const int64_t mission = OffeneMission(*conn, d);
    if (mission == 0) throw TRefusal(kKeineMission);
    // The insert itself decides: of two concurrent starts one finds the other's flight (the loser of
    // the deadlock InnoDB resolves between them runs again and finds it too).
    TQuery q(*conn, "INSERT INTO drohnen_fluege (mission_ID, START_TIME, RUFNAME) SELECT :mission, NOW(), "
                    ":rufname FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM drohnen_fluege WHERE mission_ID = "
                    ":mission AND ENDE_TIME IS NULL)");
    q.ParamByName("mission").SetInteger(mission);
    q.ParamByName("rufname").SetString(d.Rufname);
    q.ExecSQL();
    // No row inserted means that the NOT EXISTS condition failed, so the mission already has a
    // flight without an end.
    if (q.RowsAffected() == 0) throw TRefusal(kFlugAktiv);
    LeereAntwort(response);
}

// Lands in two steps: the newest flight without an end is looked up, then its end is set under the
// same condition.
void DrohneLandeFlug(TRequestInfo& request, TResponseInfo& response, TSession*) {
    TDrohne d = DrohneParams(request, "Ungültiger Aufruf: Rufname fehlt");
    auto conn = GetDBConnection();
    const int64_t mission = OffeneMission(*conn, d);
    if (mission == 0) throw TRefusal(kKeineMission);
    TQuery q(*conn,
             "SELECT ID FROM drohnen_fluege WHERE mission_ID = :mission AND ENDE_TIME IS NULL ORDER BY "
             "ID DESC LIMIT 1");
    q.ParamByName("mission").SetInteger(mission);
    q.Open();
    if (q.Eof()) throw TRefusal(kKeinFlug);
    // ENDE_TIME IS NULL is repeated because another request may land the flight after the SELECT.
    // The later UPDATE then changes no row and is refused, and the end time recorded first stays.
    TQuery u(*conn, "UPDATE drohnen_fluege SET ENDE_TIME = NOW() WHERE ID = :id AND ENDE_TIME IS NULL");
    u.ParamByName("id").SetInteger(q.FieldByName("ID").AsLargeInt());
    u.ExecSQL();
    if (u.RowsAffected() == 0) throw TRefusal(kKeinFlug);
    LeereAntwort(response);
}

void DrohneCloseMission(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    TDrohne d = DrohneParams(request, "Ungültiger Aufruf: Rufname fehlt");
    auto conn = GetDBConnection();
    const int64_t mission = OffeneMission(*conn, d);
    if (mission == 0) throw TRefusal(kKeineMission);
    // Gives the usual case its exact message early. It does not decide, since a flight can still
    // start before the UPDATE.
    if (FlugInDerLuft(*conn, mission)) throw TRefusal(kNochFlugAktiv);
    // Repeats both conditions in the statement that closes: the mission must still be open and
    // must have no flight in the air at that moment.
    TQuery q(*conn,
             "UPDATE drohnen_missionen SET CLOSE_USER = :user, CLOSE_TIME = NOW() WHERE ID = :id AND "
             "CLOSE_TIME IS NULL AND NOT EXISTS (SELECT 1 FROM drohnen_fluege WHERE mission_ID = :id AND "
             "ENDE_TIME IS NULL)");
    q.ParamByName("user").SetString(SessionBenutzer(session, 50));
    q.ParamByName("id").SetInteger(mission);
    q.ExecSQL();
    // Zero rows do not tell which condition failed, so the flights are read again: with one in the
    // air the message names the flight, otherwise the mission was closed by another request.
    if (q.RowsAffected() == 0) throw TRefusal(FlugInDerLuft(*conn, mission) ? kNochFlugAktiv : kKeineMission);
    LeereAntwort(response);
}

} // namespace

namespace helfermodul {
// The handlers live in the unnamed namespace and are reached through these registrations, so a new
// action needs its line here. Saving and closing record the session's user, while starting and
// landing leave the session unused.
void RegisterDrohnen() {
    RegisterMenuePunkt({"Einsätze", "Drohnen", "drohnen/drohnen", "einsatz/auswahl?ziel=drohnen"});

    RegisterAction("drohnen/savemission", DrohneSaveMission);
    RegisterAction("drohnen/startflug", DrohneStartFlug);
    RegisterAction("drohnen/landeflug", DrohneLandeFlug);
    RegisterAction("drohnen/closemission", DrohneCloseMission);
}
} // namespace helfermodul

} // namespace vyx
