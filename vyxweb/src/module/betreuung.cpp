// Care stations: admit, edit and discharge the persons cared for, their absences and history entries.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "auth/rechte.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "module/eingabezeit.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"
#include "module/patienten.h"
#include "module/stationen.h"

namespace vyx {

namespace {

// Handles the write requests of a care station. A person is a PATIENTEN row tied to the station by
// UHS_NAME, and counts as admitted while UHS_AUSGANG is NULL. The handlers check the request's
// parameters first, then do their database work; all but the plain history entry run it in
// RunWriteTransaction, whose body may run more than once. Discharge and both absence handlers
// write their history entry in that same transaction, so the entry stands or falls with the
// change. Saving and discharging a person announce it by telegram once the transaction is through.
const char* const kPatIdUngueltig = "Ungültiger Aufruf: Patienten-ID ungültig";

// The fields of an admission or edit, in the order they are written (GEBDATUM between them).
const char* const kPersonFelder[] = {
    "NAME", "VORNAME",      "GESCHLECHT",      "STRASSE",         "HAUSNUMMER", "PLZ",       "ORT",
    "LAND", "KRANKENKASSE", "VERSICHERTEN_ID", "KRANKENKASSE_ID", "KOMMENTAR",  "MASSNAHMEN"};
// Each name is both request parameter and column. BetreuungSavePatient loops over the list twice,
// first for the length checks and then for writing, so a name added here gets both.
const char* const kBetreuungFelder[] = {"TAGS", "FAMILIENZUORDNUNG", "ERNAEHRUNG", "ALLERGIEN"};

// A blank ID gives nullopt, while a filled but invalid one is refused. The difference matters when
// saving: nullopt there means a new admission, so a garbled ID must not pass for a missing one.
std::optional<int> OptionalPatId(const TRequestInfo& request) {
    if (Trim(GetRequestParam("patid", request)).empty()) return std::nullopt;
    return PatIdParamOrRaise(request, kPatIdUngueltig);
}

// Callers send this after RunWriteTransaction has returned, so a refused change is not announced
// and a repeated try does not announce twice. For person 17 at station Nord the text is
// "UPDATE|PATBET|17|Nord".
void SendPatBet(int id, const std::string& station) {
    sendtelegramm("UPDATE|PATBET|" + std::to_string(id) + "|" + station);
}

// An ISO 8601 date-time ("yyyy-mm-ddThh:nn[:ss[.zzz]]", "Z" or an offset "+hh:mm", "-hhmm", "+hh"); a
// text with an offset is given in UTC.
std::optional<TDateTime> TryISO8601(const std::string& text) {
    std::string s = Trim(text);
    int offsetMin = 0;
    const size_t t = s.find_first_of("T ");
    if (t != std::string::npos) {
        // Only a sign behind the "T" or blank starts an offset; the hyphens of the date stand
        // before it. A text without a time part is therefore never searched for one.
        const size_t sign = s.find_last_of("+-");
        if (sign != std::string::npos && sign > t) {
            std::string off = s.substr(sign + 1);
            off.erase(std::remove(off.begin(), off.end(), ':'), off.end());
            if (off.size() != 2 && off.size() != 4) return std::nullopt;
            // The digits are checked before std::stoi, which would throw on letters and accept a
            // leading blank.
            for (char c : off)
                if (c < '0' || c > '9') return std::nullopt;
            const int h = std::stoi(off.substr(0, 2));
            const int m = off.size() == 4 ? std::stoi(off.substr(2, 2)) : 0;
            if (h > 23 || m > 59) return std::nullopt;
            // "2024-05-01T14:30+02:00" leaves "0200", so h is 2, m is 0 and offsetMin is 120; the
            // result is 12:30. With "-0330" offsetMin is -210, and subtracting it adds three and a
            // half hours.
            offsetMin = (h * 60 + m) * (s[sign] == '-' ? -1 : 1);
            // The offset is cut off so that the parser below sees only the local date and time.
            s.erase(sign);
        }
    }
    auto v = TryISOStrToDateTime(s);
    if (!v) return std::nullopt;
    return offsetMin ? IncMinute(*v, -offsetMin) : *v;
}

// Admits a person when no ID is given, otherwise edits the admitted one. Both ways meet in the
// same SELECT and field loops: an admission first inserts a bare row, which is then filled like an
// edited one.
void BetreuungSavePatient(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const std::string gebdatum = GeburtsdatumParam(request);
    const std::string station = PatientenStation(session);
    std::optional<int> patid = OptionalPatId(request);
    for (const char* f : kPersonFelder) CheckPatientenParamLaengen(request, {f});
    for (const char* f : kBetreuungFelder) CheckPatientenParamLaengen(request, {f});
    CheckTextLaenge("gebdatum", gebdatum, SpaltenLaenge("patienten", "GEBDATUM"));

    auto conn = GetDBConnection();
    if (!IsBetreuungsstelleActive(station, *conn))
        throw TRefusal("Betreuungsstelle nicht gefunden oder nicht aktiv", 500);
    // The admission time is read for a new person only; an edit leaves UHS_EINGANG as it is.
    std::optional<TDateTime> eingang;
    if (!patid) eingang = DateTimeParamOrRaise(request, "uhs_eingang");

    // The lambda overwrites patid with the inserted ID. Without this copy a second try would take
    // that ID for an existing person, although its row went with the failed try.
    const std::optional<int> given = patid;
    RunWriteTransaction(*conn, [&] {
        patid = given; // a new row again on a further try
        if (!patid) {
            TQuery ins(
                *conn,
                "INSERT INTO PATIENTEN (UHS_PAT, UHS_EINGANG, UHS_NAME) VALUES (1, :eingang, :station)");
            ins.ParamByName("eingang").SetDateTime(*eingang);
            ins.ParamByName("station").SetString(station);
            ins.ExecSQL();
            patid = static_cast<int>(ins.LastInsertId());
        } else {
            CheckZeilenstand(*conn, request, kZeilePatient, *patid);
        }
        // Station and open stay are part of the condition, so the ID of a discharged person or of
        // another station finds no row and is refused. FOR UPDATE holds the row until the
        // transaction ends.
        TQuery q(*conn, "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_AUSGANG IS NULL AND UHS_NAME = "
                        ":station FOR UPDATE");
        q.ParamByName("id").SetInteger(*patid);
        q.ParamByName("station").SetString(station);
        q.Open();
        if (q.Eof()) throw TRefusal("Kein Datensatz vorhanden / Patient bereits entlassen!", 500);
        q.Edit();
        for (const char* f : kPersonFelder) SetFieldFromParam(request, q, f, false);
        SetFieldFromString(gebdatum, q, "GEBDATUM", false);
        for (const char* f : kBetreuungFelder) SetFieldFromParam(request, q, f, false);
        q.FieldByName("LASTCHANGE_USER").SetString(Utf8Copy(PatientenBenutzer(session), 20));
        q.Post();
    });
    SendPatBet(*patid, station);
    response.Redirect("/");
}

// Ends a stay by setting UHS_AUSGANG. A missing ID is not refused at once but together with an
// unknown one, after the query.
void BetreuungPatientEntlassen(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::optional<int> patid = OptionalPatId(request);
    const std::string station = PatientenStation(session);
    const std::string ausgang = GetRequestParam("UHS_AUSGANG", request);
    // Without a time the person would stay admitted while the history told of a discharge.
    if (Trim(ausgang).empty()) throw TRefusal("Ungültiger Aufruf: Entlassungszeit fehlt");
    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        // The row is locked and must still be open. Of two simultaneous discharges the second
        // waits, then finds no row and is refused, so the history gets one entry.
        TQuery q(*conn, "SELECT * FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS "
                        "NULL FOR UPDATE");
        q.ParamByName("id").SetInteger(patid.value_or(0));
        q.ParamByName("station").SetString(station);
        q.Open();
        if (!patid || q.Eof()) throw TRefusal("Patient nicht gefunden oder bereits entlassen", 500);
        q.Edit();
        SetEingabeZeitFromParam(request, q, "UHS_AUSGANG");
        // Runs after the new time is in the field and before Post, so a discharge earlier than the
        // admission is refused before it is written.
        CheckBeginnVorEnde(q, "UHS_EINGANG", "UHS_AUSGANG", kEntlassungVorAufnahme);
        q.Post();
        InsertPatientenverlauf(*conn, *patid, PatientenBenutzer(session),
                               "Betroffenen entlassen (Zeit: " + ausgang + ")");
    });
    SendPatBet(*patid, station);
    response.Redirect("/");
}

// Creates an absence or edits the one named by ABWESENHEIT_ID. As in BetreuungSavePatient, a new
// row is inserted bare and then takes the path of an edit; a refusal further down undoes the
// insert with the transaction.
void BetreuungSaveAbwesenheit(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const int betroffener = ModulIntParamOrRaise(request, "BETROFFENER_ID",
                                                 "Ungültiger Aufruf: Betroffenen-ID fehlt oder ist ungültig");
    std::optional<int> id;
    if (!Trim(GetRequestParam("ABWESENHEIT_ID", request)).empty())
        id = ModulIntParamOrRaise(request, "ABWESENHEIT_ID", "Ungültiger Aufruf: Abwesenheits-ID ungültig");
    CheckParamLaenge(request, "BEMERKUNG", "betreuungsstelle_abwesenheiten", "BEMERKUNG");
    // The person must be one of the login's station, as for `patid`.
    CheckUHSPatient(session, betroffener);

    auto conn = GetDBConnection();
    const std::optional<int> given = id;
    RunWriteTransaction(*conn, [&] {
        id = given; // a new row again on a further try
        if (!id) {
            TQuery ins(*conn,
                       "INSERT INTO betreuungsstelle_abwesenheiten (BETROFFENER_ID) VALUES (:betroffener)");
            ins.ParamByName("betroffener").SetInteger(betroffener);
            ins.ExecSQL();
            id = static_cast<int>(ins.LastInsertId());
        }
        // Only the person was checked against the station, not the absence. Matching
        // BETROFFENER_ID as well stops an ID from reaching another person's absence.
        TQuery q(
            *conn,
            "SELECT * FROM betreuungsstelle_abwesenheiten WHERE ID = :id AND BETROFFENER_ID = :betroffener");
        q.ParamByName("id").SetInteger(*id);
        q.ParamByName("betroffener").SetInteger(betroffener);
        q.Open();
        if (q.Eof()) throw TRefusal("Es wurde keine Abwesenheit gefunden.", 500);
        q.Edit();
        // An absence may be entered ahead; ending it is its deletion.
        SetPlanZeitFromParam(request, q, "ABWESEND_VON");
        SetPlanZeitFromParam(request, q, "ABWESEND_BIS");
        CheckBeginnVorEnde(q, "ABWESEND_VON", "ABWESEND_BIS",
                           "Ungültiger Aufruf: Die Abwesenheit endet vor ihrem Beginn");
        SetFieldFromParam(request, q, "BEMERKUNG", false);
        q.Post();

        std::string text = "Abwesenheit bearbeitet, Grund: " + GetRequestParam("BEMERKUNG", request);
        // The period is added to the history text only if both times can be parsed; otherwise the
        // entry carries the reason alone. In the format "nn" stands for minutes, as "mm" is the
        // month.
        auto von = TryISO8601(GetRequestParam("ABWESEND_VON", request));
        auto bis = TryISO8601(GetRequestParam("ABWESEND_BIS", request));
        if (von && bis)
            text += ", Zeit: " + FormatDateTime("dd.mm.yyyy hh:nn", *von) + " - " +
                    FormatDateTime("dd.mm.yyyy hh:nn", *bis);
        InsertPatientenverlauf(*conn, betroffener, PatientenBenutzer(session), text);
    });
    helfermodul::LeereAntwort(response);
}

// The request names only the absence, so the person is taken from the row and then checked against
// the login's station before anything is deleted.
void BetreuungDeleteAbwesenheit(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    const int id = ModulIntParamOrRaise(request, "ABWESENHEIT_ID",
                                        "Ungültiger Aufruf: Abwesenheits-ID fehlt oder ist ungültig");
    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        // The lock makes a second, simultaneous deletion wait and then find nothing, so the end of
        // the absence is recorded once.
        TQuery q(*conn,
                 "SELECT BETROFFENER_ID FROM betreuungsstelle_abwesenheiten WHERE ID = :id FOR UPDATE");
        q.ParamByName("id").SetInteger(id);
        q.Open();
        if (q.Eof()) throw TRefusal("Abwesenheit nicht gefunden oder bereits gelöscht", 500);
        const int betroffener = q.FieldByName("BETROFFENER_ID").AsInteger();
        CheckUHSPatient(session, betroffener);
        TQuery del(*conn, "DELETE FROM betreuungsstelle_abwesenheiten WHERE ID = :id");
        del.ParamByName("id").SetInteger(id);
        del.ExecSQL();
        InsertPatientenverlauf(*conn, betroffener, PatientenBenutzer(session), "Abwesenheit beendet.");
    });
    helfermodul::LeereAntwort(response);
}

// Adds a free-text entry for a person still admitted at the login's station. One insert is the
// only write, so there is no transaction around it.
void BetreuungSaveBetroffenerVerlauf(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::optional<int> patid = OptionalPatId(request);
    CheckPatientenverlaufParams(request, "eintrag");
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT ID FROM PATIENTEN WHERE ID = :id AND UHS_NAME = :station AND UHS_AUSGANG IS NULL");
    // 0 merely fills the parameter when the ID is missing; the test of patid below refuses that
    // case whatever the query finds.
    q.ParamByName("id").SetInteger(patid.value_or(0));
    q.ParamByName("station").SetString(PatientenStation(session));
    q.Open();
    if (!patid || q.Eof()) throw TRefusal("Betroffener nicht gefunden", 500);
    InsertPatientenverlauf(*conn, *patid, PatientenBenutzer(session), GetRequestParam("eintrag", request));
    response.Redirect("/");
}

} // namespace

// The handlers have internal linkage, so this registration is the way to reach them; it has to run
// before their actions can be served.
void RegisterBetreuung() {
    RegisterAction("betreuung/savebetrpatient", BetreuungSavePatient);
    RegisterAction("betreuung/betrpatiententlassen", BetreuungPatientEntlassen);
    RegisterAction("betreuung/saveabwesenheit", BetreuungSaveAbwesenheit);
    RegisterAction("betreuung/deleteabwesenheit", BetreuungDeleteAbwesenheit);
    RegisterAction("betreuung/savebetroffenerverlauf", BetreuungSaveBetroffenerVerlauf);
}

} // namespace vyx
