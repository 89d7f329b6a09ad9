// The browser's unit actions: status, dispatch, edit of crew, sector and order, withdrawal, position.
#include <stdexcept>

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzmittel.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {
// Tests just for an empty value. Whether a unit of that name exists is left to the caller:
// EinsatzmittelParam refuses an unknown one, EinsatzmittelSetPos goes on without it.
std::string RufnameParam(const TRequestInfo& request) {
    std::string rufname = GetRequestParam("rufname", request);
    if (rufname.empty()) throw TRefusal("Ungültiger Aufruf: Rufname nicht korrekt");
    return rufname;
}

// The result is a snapshot taken at the time of the lookup. A handler that edits the row later has
// to read it again, as EinsatzmittelEdit does before it writes.
TEinsatzmittel EinsatzmittelParam(const TRequestInfo& request) {
    TEinsatzmittel em;
    if (!TryGetEinsatzmittel(RufnameParam(request), em))
        throw TRefusal("Ungültiger Aufruf: Einsatzmittel nicht gefunden");
    return em;
}

// Department and sector users act only on units of incidents they may see.
void CheckEinsatzRechte(const TSession* session, int einsatznummer) {
    // 0 stands for "no incident", so a unit that is not booked passes without either check.
    if (einsatznummer == 0) return;
    CheckAbteilungEinsatz(session, einsatznummer);
    CheckAbschnittEinsatz(session, std::to_string(einsatznummer));
}

// A unit carries two incident numbers that can differ, and the user must have the right to both.
// With Einsatz 0 and Einsatznummer 7 the first call checks 7 and the second returns at once; with
// 7 in both there is one check.
void CheckEinsatzmittelRechte(const TSession* session, const TEinsatzmittel& em) {
    CheckEinsatzRechte(session, em.Einsatznummer);
    if (em.Einsatz != em.Einsatznummer) CheckEinsatzRechte(session, em.Einsatz);
}

void EinsatzmittelSetStatus(TRequestInfo& request, TResponseInfo&, TSession* session) {
    const std::string rufname = RufnameParam(request);
    const std::string text = GetRequestParam("status", request);
    auto status = TryStrToInt(text);
    if (!status) throw TRefusal("Ungültiger Aufruf: Statuswert nicht korrekt: " + text);
    TEmStatusRegeln regeln;
    // The rights check is handed over as a callback because this handler never loads the unit
    // itself. The lambda holds the bare session pointer, so the rules must not be kept longer than
    // the session lives.
    regeln.Pruefen = [session](const TEinsatzmittel& em) { CheckEinsatzmittelRechte(session, em); };
    regeln.Benutzer = SessionBenutzer(session);
    SetEinsatzmittelStatus(rufname, *status, regeln);
}

// Checks the target incident first and then the incidents the unit is booked in now, so a user
// cannot draw a unit out of an incident closed to them. An unknown name gets a new row first if
// the request marks it as `fremdfahrzeug`.
void EinsatzmittelDispo(TRequestInfo& request, TResponseInfo&, TSession* session) {
    const std::string rufname = GetRequestParam("rufname", request);
    int enr = EinsatznummerParam(request);
    CheckEinsatzRechte(session, enr);
    TEinsatzmittel em;
    bool bekannt = TryGetEinsatzmittel(rufname, em);
    if (bekannt) {
        CheckEinsatzmittelRechte(session, em);
    } else if (SameText(GetRequestParam("fremdfahrzeug", request), "true")) {
        // The name is measured against its column before CreateFremdfahrzeug runs, so a name that
        // is too long is refused before anything is created.
        CheckParamLaenge(request, "rufname", "einsatzmittel", "rufname");
        CreateFremdfahrzeug(rufname, GetRequestParam("typ", request), GetRequestParam("standort", request));
    }
    DispoEinsatzmittel(rufname, enr, SessionBenutzer(session, 50));
}

// Validates the whole request before the first write, then updates two rows: the unit itself and,
// if there is one, its active booking in em_einsaetze. The crew figures go into both, so a new
// crew field has to be added to all three name lists here.
void EinsatzmittelEdit(TRequestInfo& request, TResponseInfo&, TSession* session) {
    TEinsatzmittel em = EinsatzmittelParam(request);
    CheckEinsatzmittelRechte(session, em);
    CheckParamLaenge(request, "auftrag", "einsatzmittel", "auftrag");
    CheckParamLaenge(request, "typ", "einsatzmittel", "typ");
    CheckParamLaenge(request, "standort", "einsatzmittel", "standort");
    // A crew value that is absent or empty passes; "3" passes and "drei" is refused.
    for (const char* p :
         {"besatzung_0", "besatzung_1", "besatzung_2", "besatzung_3", "besatzung_pa", "besatzung_ges"}) {
        std::string v;
        if (TryGetRequestParam(p, request.Params, v) && !v.empty() && !TryStrToInt(v))
            throw TRefusal(std::string("Ungültiger Aufruf: ") + p + " muss eine Zahl sein");
    }
    std::string abschnitt;
    const bool mitAbschnitt = TryGetRequestParam("abschnitt", request.Params, abschnitt);
    auto conn = GetDBConnection();
    // Has to come before the dispatch further down, which already writes: a refusal here then
    // leaves the unit as it was.
    CheckZeilenstand(*conn, request, kZeileEinsatzmittel, em.Rufname);
    if (mitAbschnitt && !abschnitt.empty() && abschnitt != "-1") {
        // The sector must be an open sector of the unit's incident.
        auto id = TryStrToInt(abschnitt);
        if (!id) throw TRefusal("Ungültiger Aufruf: AbschnittID nicht korrekt");
        // Einsatz takes precedence and Einsatznummer is the fallback: with Einsatz 0 and
        // Einsatznummer 7 the sector must belong to incident 7.
        int enr = em.Einsatz != 0 ? em.Einsatz : em.Einsatznummer;
        CheckAbschnittOderOhne(*conn, *id, enr);
        // A unit that has just the Einsatznummer is dispatched to that incident before it is given
        // one of its sectors.
        if (em.Einsatz == 0 && em.Einsatznummer != 0)
            DispoEinsatzmittel(em.Rufname, em.Einsatznummer, SessionBenutzer(session, 50));
    }
    // Read after the possible dispatch, so that the edit starts from the row as the dispatch left
    // it.
    TQuery q(*conn, "SELECT * FROM Einsatzmittel WHERE Rufname = :Rufname");
    q.ParamByName("Rufname").SetString(em.Rufname);
    q.Open();
    if (q.Eof()) throw TRefusal("Ungültiger Aufruf: Einsatzmittel nicht gefunden");
    const bool fremd = q.FieldByName("FREMDFAHRZEUG").AsInteger() == 1;
    q.Edit();
    for (const char* p :
         {"besatzung_0", "besatzung_1", "besatzung_2", "besatzung_3", "besatzung_pa", "besatzung_ges"})
        SetFieldFromParam(request, q, p, false);
    SetFieldFromParam(request, q, "abschnitt", true);
    SetFieldFromParam(request, q, "auftrag", true);
    // Type and location can be changed for units flagged FREMDFAHRZEUG; for others the two
    // parameters are ignored without an error, though their length has been checked above.
    if (fremd) {
        SetFieldFromParam(request, q, "typ", true);
        SetFieldFromParam(request, q, "standort", true);
    }
    q.FieldByName("LASTCHANGE_USER").SetString(SessionBenutzer(session));
    q.Post();
    TQuery a(*conn, "SELECT * FROM em_einsaetze WHERE Rufname = :Rufname AND aktiv = 1");
    a.ParamByName("Rufname").SetString(em.Rufname);
    a.Open();
    // A unit without an active booking is no error; then the crew figures stand in the unit's own
    // row alone.
    if (!a.Eof()) {
        a.Edit();
        for (const char* p :
             {"besatzung_0", "besatzung_1", "besatzung_2", "besatzung_3", "besatzung_pa", "besatzung_ges"})
            SetFieldFromParam(request, a, p, false);
        a.Post();
    }
    sendtelegramm("UPDATE|EMITTEL|" + em.Rufname + "|BESEA");
}

// Takes the unit out of its incident in a fixed order: clear the unit's row, drop or close its
// booking, delete its tasks, write the journal entry, and send the telegram last, when the data is
// in place.
void EinsatzmittelRemove(TRequestInfo& request, TResponseInfo&, TSession* session) {
    TEinsatzmittel em = EinsatzmittelParam(request);
    if (em.Einsatz == 0) throw TRefusal("Ungültiger Aufruf: Einsatzmittel nicht in einem Einsatz gebucht");
    CheckEinsatzmittelRechte(session, em);
    const int enr = em.Einsatznummer;
    // The complete journal sentence is built early because its full length counts, not that of the
    // reason. The fixed words take 30 characters, so with a Rufname of 10 a column of 255 would
    // leave 215 for the reason.
    const std::string eintrag =
        em.Rufname + " aus Einsatz entzogen. Grund: " + GetRequestParam("grund", request);
    // What the measure needs is checked first: a refusal leaves the unit as it was.
    if (IsEinsatzClosed(enr)) throw TRefusal("Einsatz ist geschlossen", 500);
    if (size_t n = SpaltenLaenge("massnahmen", "eintrag")) CheckTextLaenge("grund", eintrag, n);
    auto conn = GetDBConnection();
    TQuery u(*conn, "UPDATE EINSATZMITTEL SET EINSATZ=NULL, EINSATZNUMMER=NULL,ABSCHNITT=NULL,AUFTRAG=NULL, "
                    "LASTCHANGE_USER=:wer WHERE RUFNAME =:rufname");
    u.ParamByName("rufname").SetString(em.Rufname);
    u.ParamByName("wer").SetString(SessionBenutzer(session));
    u.ExecSQL();
    // A booking with none of the six status values set is deleted outright. This has to run before
    // the next update, because it looks for AKTIV=1 and would find nothing once the flag is
    // cleared.
    TQuery d(*conn, "DELETE FROM EM_EINSAETZE WHERE RUFNAME=:rufname AND EINSATZNUMMER=:enr AND AKTIV=1 AND "
                    "STATUS1 IS NULL AND STATUS2 IS NULL AND STATUS3 IS NULL AND STATUS4 IS NULL AND STATUS5 "
                    "IS NULL AND STATUS6 IS NULL");
    d.ParamByName("rufname").SetString(em.Rufname);
    d.ParamByName("enr").SetInteger(enr);
    d.ExecSQL();
    // Bookings that hold at least one status value are still there at this point; they are kept
    // and merely marked as no longer active.
    TQuery a(*conn, "UPDATE EM_EINSAETZE SET AKTIV = 0 WHERE RUFNAME=:rufname AND EINSATZNUMMER=:enr");
    a.ParamByName("rufname").SetString(em.Rufname);
    a.ParamByName("enr").SetInteger(enr);
    a.ExecSQL();
    TQuery t(*conn, "DELETE FROM AUFGABEN WHERE RUFNAME = :rufname AND EINSATZNUMMER= :enr");
    t.ParamByName("rufname").SetString(em.Rufname);
    t.ParamByName("enr").SetInteger(enr);
    t.ExecSQL();
    InsertMassnahme(std::to_string(enr), eintrag, SessionBenutzer(session, 50), true, false);
    sendtelegramm("UPDATE|EMITTEL|" + em.Rufname + "|ENTZOGEN");
}

void EinsatzmittelSetPos(TRequestInfo& request, TResponseInfo&, TSession* session) {
    const std::string rufname = RufnameParam(request);
    TEinsatzmittel em;
    // An unknown Rufname is not refused here; there is simply no incident whose rights could be
    // checked.
    if (TryGetEinsatzmittel(rufname, em)) CheckEinsatzmittelRechte(session, em);
    const std::string x = GetRequestParam("koordx", request);
    const std::string y = GetRequestParam("koordy", request);
    // A position counts when both halves are present. Text that is no number becomes 0 and goes
    // through the range check as 0.
    if (!x.empty() && !y.empty())
        CheckGeoPosition(StrToFloatDefInvariant(x, 0), StrToFloatDefInvariant(y, 0));
    auto conn = GetDBConnection();
    // Height, heading and speed are cleared together with the new position, since they were
    // measured at the previous one.
    TQuery u(*conn, "UPDATE einsatzmittel SET koordx = :KoordX, koordy = :KoordY, LASTGEOPOS = "
                    "CURRENT_TIMESTAMP(), LASTGEOUSER = :LastGeoUser, GPS_HEIGHT=NULL, GPS_HEADING=NULL, "
                    "GPS_SPEED=NULL WHERE Rufname = :Rufname");
    // With one half missing both coordinates are set to NULL, so no half position is stored. The
    // time and the user of the change are recorded in either case.
    if (!x.empty() && !y.empty()) {
        u.ParamByName("KoordX").SetFloat(StrToFloatDefInvariant(x, 0));
        u.ParamByName("KoordY").SetFloat(StrToFloatDefInvariant(y, 0));
    } else {
        u.ParamByName("KoordX").Clear();
        u.ParamByName("KoordY").Clear();
    }
    u.ParamByName("LastGeoUser").SetString(SessionBenutzer(session, 50));
    u.ParamByName("Rufname").SetString(rufname);
    u.ExecSQL();
    sendtelegramm("UPDATE|EMGEOPOS|" + rufname);
}
} // namespace

void RegisterEinsatzmittel() {
    RegisterAction("einsatzmittel/setstatus", EinsatzmittelSetStatus);
    RegisterAction("einsatz/dispoeinsatzmittel", EinsatzmittelDispo);
    RegisterAction("einsatzmittel/editeinsatzmittel", EinsatzmittelEdit);
    RegisterAction("einsatz/removeeinsatzmittel", EinsatzmittelRemove);
    RegisterAction("einsatzmittel/setempos", EinsatzmittelSetPos);
}

} // namespace vyx
