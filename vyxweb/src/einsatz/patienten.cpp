/*
 * Saves and deletes the patients of an incident. Both entry points first resolve the incident and
 * refuse a closed one, then read the patient id, which only a save may leave out. A save runs in
 * one transaction: row version check, length checks against the opened dataset, the fixed and
 * custom fields, Post and Commit. Both end with an EINSATZ|PAT telegram, sent only once the
 * database work has succeeded; the one for a deletion also carries the row's UNIQUE_ID.
 */
#include "einsatz/patienten.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"

#include <optional>
#include <stdexcept>

#include "common/textutil.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"

namespace vyx {

namespace {
// Each entry is both a request parameter and a PATIENTEN column. The length check and the write
// loop share this list, so a name added here needs a column of the same name.
const char* const kPatientFelder[] = {"VORNAME",    "NAME",       "GEBDATUM",     "GESCHLECHT",
                                      "STRASSE",    "HAUSNUMMER", "PLZ",          "ORT",
                                      "ZIELORT",    "KOMMENTAR",  "RMI",          "PAT_ALTER",
                                      "BEH_PRIO",   "RMC",        "ABSCHNITT_ID", "SICHTUNGSKATEGORIE",
                                      "VERLETZUNG", "EM",         "PATNUMMER"};

// The incident of a patient request: empty is a refusal, a non-number the conversion error.
int PatientEinsatz(const TRequestInfo& request) {
    std::string text = GetRequestParam("einsatznummer", request);
    if (text.empty()) throw TRefusal("Ungültiger Aufruf: Einsatznummer nicht korrekt");
    auto enr = TryStrToInt(text);
    if (!enr) throw std::runtime_error("'" + text + "' ist kein gültiger Integerwert");
    // Refused here, before any patient row is read, so saving and deleting follow the same rule.
    if (EinsatzGeschlossen(*enr)) RefuseEinsatzGeschlossen(TGeschlossenWortlaut::Geprueft);
    return *enr;
}

// Nothing is returned only for an empty id that is not required, which a save takes as a new
// patient. With `required` an empty id fails the conversion and is refused, so the delete may
// dereference the result.
std::optional<int> PatientId(const TRequestInfo& request, bool required) {
    std::string text = GetRequestParam("id", request);
    if (text.empty() && !required) return std::nullopt;
    auto id = TryStrToInt(text);
    if (!id) throw TRefusal("Ungültiger Aufruf: PatientID nicht korrekt");
    return id;
}

// The texts of the request, custom fields included, against their columns before anything is written.
void CheckPatientTexte(const TRequestInfo& request, TQuery& q) {
    for (const char* f : kPatientFelder) CheckParamLaenge(request, f, q, f);
    CheckCustomFieldLaengen(request, q, "");
}
} // namespace

void EinsatzSavePatient(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = PatientEinsatz(request);
    std::optional<int> id = PatientId(request, false);
    std::string abschnittText = GetRequestParam("ABSCHNITT_ID", request);
    auto conn = GetDBConnection();
    if (!abschnittText.empty()) {
        auto abschnitt = TryStrToInt(abschnittText);
        if (!abschnitt) throw TRefusal("Ungültiger Aufruf: ABSCHNITT_ID muss numerisch sein");
        CheckAbschnittOderOhne(*conn, *abschnitt, enr);
    }
    TTransaction tx(*conn);
    if (id) CheckZeilenstand(*conn, request, kZeilePatient, *id);
    // A new patient is one INSERT with all its fields, so a refusal never leaves an empty row.
    TQuery q(*conn, id ? "SELECT * FROM PATIENTEN WHERE ID=:id AND einsatznummer=:enr"
                       : "SELECT * FROM PATIENTEN WHERE 1 = 0");
    if (id) {
        q.ParamByName("id").SetInteger(*id);
        q.ParamByName("enr").SetInteger(enr);
    }
    // Opened for a new patient as well: WHERE 1 = 0 returns no rows, but the dataset still
    // supplies the columns for the length check and for Append.
    q.Open();
    // The id must belong to the incident of the request; a patient of another incident counts as
    // not found.
    if (id && q.Eof())
        throw std::runtime_error("Es konnte kein Patient mit der ID " + GetRequestParam("id", request) +
                                 " gefunden werden");
    CheckPatientTexte(request, q);
    if (id) {
        q.Edit();
    } else {
        q.Append();
        q.FieldByName("EINSATZNUMMER").SetInteger(enr);
    }
    for (const char* f : kPatientFelder)
        SetFieldFromParam(request, q, f, std::string_view(f) == "ABSCHNITT_ID");
    q.FieldByName("LASTCHANGE_USER").SetString(SessionBenutzer(session));
    TryApplyCustomFields(request, q, "");
    q.Post();
    tx.Commit();
    // Only a new patient lacks the id here; it is read from the posted row because the telegram
    // needs it.
    if (!id) id = q.FieldByName("ID").AsInteger();
    sendtelegramm("EINSATZ|PAT|" + std::to_string(enr) + "|" + std::to_string(*id));
}

void EinsatzDeletePatient(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    (void)session;
    int enr = PatientEinsatz(request);
    int id = *PatientId(request, true);
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT UNIQUE_ID FROM PATIENTEN WHERE ID=:id AND einsatznummer=:enr");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    if (q.Eof())
        throw std::runtime_error("Es konnte kein Patient mit der ID " + GetRequestParam("id", request) +
                                 " gefunden werden");
    // Read before the DELETE, since the telegram names the row by it after it is gone.
    std::string uniqueId = q.FieldByName("UNIQUE_ID").AsString();
    TQuery d(*conn, "DELETE FROM PATIENTEN WHERE ID=:id AND einsatznummer=:enr");
    d.ParamByName("id").SetInteger(id);
    d.ParamByName("enr").SetInteger(enr);
    d.ExecSQL();
    sendtelegramm("EINSATZ|PAT|" + std::to_string(enr) + "|" + std::to_string(id) + "|" + uniqueId);
}

} // namespace vyx
