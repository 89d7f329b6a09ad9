// Volunteer helpers: the registration desk's list, master data of persons, and the helpers of an
// incident (quick assignment from the master data, save, delete).
#include <stdexcept>

#include "common/sysformat.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/requestparams.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"
#include "module/datumseingabe.h"
#include "module/eingabezeit.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"

namespace vyx {

namespace helfermodul {

// Lets callers treat a mistyped date as a refusal with a readable message instead of a general
// error. The text can come from the request or, like the birth date, from an earlier conversion.
void SetDateFieldFromString(const std::string& text, TQuery& q, std::string_view field) {
    try {
        SetFieldFromString(text, q, field, true);
    } catch (const TDBError&) {
        // Database errors pass on as they are. This handler has to stand before the one for
        // std::runtime_error, which would otherwise present a database error derived from it as a
        // wrong input.
        throw;
    } catch (const std::runtime_error& e) {
        throw TRefusal(std::string("Ungültiger Aufruf: ") + e.what());
    }
}

void SetDateFieldFromParam(const TRequestInfo& request, TQuery& q, std::string_view field) {
    // A parameter that was not sent leaves the field alone; one sent empty reaches the writer and
    // clears it.
    if (const TNameValue* p = request.Params.Find(field)) SetDateFieldFromString(p->Value, q, field);
}

void CheckParamLaengen(const TRequestInfo& request, std::string_view table,
                       std::initializer_list<std::string_view> params) {
    // Works only where parameter and column share a name; a pair with different names, such as
    // "rufname" and EM, needs its own CheckParamLaenge call.
    for (std::string_view p : params) CheckParamLaenge(request, p, table, p);
}

void CheckTextSpalten(const TRequestInfo& request, std::initializer_list<std::string_view> params) {
    // The limit is in bytes, not characters: in UTF-8 an umlaut takes two, so a text of fewer than
    // 65,535 characters can still be too long.
    for (std::string_view p : params)
        if (const TNameValue* v = request.Params.Find(p)) CheckTextBytes(p, v->Value, kTextSpalteBytes);
}

// HelferEntlassen and HelferDeleteEinsatzHelfer call this before their database work, so that
// their early returns already carry a complete answer.
void LeereAntwort(TResponseInfo& response) {
    response.ResponseNo = 200;
    response.ContentType = "text/plain";
    response.CharSet = "utf-8";
    response.ContentText.clear();
}

} // namespace helfermodul

using namespace helfermodul;

namespace {

const char* const kNichtGefunden = "Helfer nicht gefunden oder bereits entlassen.";
const char* const kHelferIdUngueltig = "Ungültiger Aufruf: HelferID fehlt oder ist ungültig.";
const char* const kEinsatznummerNichtKorrekt = "Ungültiger Aufruf: Einsatznummer nicht korrekt";
const char* const kEndeVorBeginn = "Ungültiger Aufruf: Das Ende liegt vor dem Beginn";

// The birth date in "dd.mm.yyyy" (or empty); a text that is no real date is refused before anything is
// written.
std::string GeburtsdatumParam(const TRequestInfo& request) {
    std::string datum;
    try {
        // Short forms such as "010190" are expanded here, and an empty or missing parameter stays
        // empty.
        datum = NormalizeDateInput(GetRequestParam("gebdatum", request));
    } catch (const std::exception&) {
        // No date, so the check below refuses it with the one message used for wrong birth dates.
        // It cannot be confused with a typed "-", which has already been turned into yesterday's
        // date.
        datum = "-";
    }
    // Needed even after a successful conversion, because texts with dots come back from it
    // unchecked: "31.02.1990" gets this far and is refused here.
    if (!datum.empty() && !TryStrToDate(datum))
        throw TRefusal("Ungültiger Aufruf: Geburtsdatum ist kein gültiges Datum.");
    return datum;
}

// The helper id of the request, or 0 when it is empty.
int HelferIdParam(const TRequestInfo& request) {
    // The callers take 0 as the sign for a new row. Text that is there but is no number is
    // refused, so a garbled id does not create a second helper.
    if (Trim(GetRequestParam("helferid", request)).empty()) return 0;
    return ModulIntParamOrRaise(request, "helferid", kHelferIdUngueltig);
}

// The incident of einsatz/savehelfer and einsatz/deletehelfer, open.
int OffenerEinsatz(const TRequestInfo& request) {
    // Tells a missing number from an unreadable one, then refuses a closed incident, all before
    // the caller touches a helper.
    if (GetRequestParam("einsatznummer", request).empty())
        throw TRefusal("Ungültiger Aufruf: Einsatznummer fehlt.");
    int enr = ModulIntParamOrRaise(request, "einsatznummer", kEinsatznummerNichtKorrekt);
    CheckEinsatzOffen(enr);
    return enr;
}

// Creates or edits an entry of the registration desk. All checks that need only the request come
// before the transaction. A new helper is first inserted with the name alone and then edited like
// an existing one, so both cases share the same field writers.
void HelferSaveRegistrierung(TRequestInfo& request, TResponseInfo& response, TSession*) {
    const std::string gebdatum = GeburtsdatumParam(request);
    const int given = HelferIdParam(request);
    CheckParamLaengen(request, "helfer_registrierung",
                      {"NAME", "VORNAME", "STRASSE", "HAUSNUMMER", "PLZ", "ORT", "GESCHLECHT",
                       "QUALIFIKATION", "TAKTQUALIFIKATION", "SONSTQUALIFIKATION", "ORGANISATION",
                       "EINSATZMITTEL", "FUNKTION", "HELFER_ID", "HELFERAUSWEIS_ID", "SPRACHEN",
                       "ERREICHBARKEIT"});
    CheckTextSpalten(request, {"BEMERKUNGEN"});
    auto conn = GetDBConnection();
    // Insert and edit belong in one transaction: the times are checked only during the edit, and a
    // refusal there must not leave behind a row that holds just a name.
    RunWriteTransaction(*conn, [&] {
        // Starts from `given` inside the body, so that a repeated run would insert anew instead of
        // looking for the id of a row that was rolled back.
        int id = given;
        if (id == 0) {
            TQuery ins(*conn, "INSERT INTO helfer_registrierung (NAME) VALUES (:name)");
            ins.ParamByName("name").SetString(GetRequestParam("name", request));
            ins.ExecSQL();
            id = static_cast<int>(ins.LastInsertId());
        }
        // Only helpers without an end can be edited; once ENDE_ZEIT is stored, a further save
        // finds no row. The row inserted above passes because its insert sets no end.
        TQuery q(*conn, "SELECT * FROM helfer_registrierung WHERE ID = :id AND ENDE_ZEIT IS NULL");
        q.ParamByName("id").SetInteger(id);
        q.Open();
        if (q.Eof()) throw TRefusal(kNichtGefunden, 500);
        q.Edit();
        for (const char* f :
             {"NAME", "VORNAME", "STRASSE", "HAUSNUMMER", "PLZ", "ORT", "GESCHLECHT", "QUALIFIKATION",
              "TAKTQUALIFIKATION", "SONSTQUALIFIKATION", "ORGANISATION", "EINSATZMITTEL", "FUNKTION"})
            SetFieldFromParam(request, q, f, false);
        SetEingabeZeitFromParam(request, q, "BEGINN_ZEIT");
        SetEingabeZeitFromParam(request, q, "ENDE_ZEIT");
        // Compares the fields as they will be stored, so a newly sent end is also measured against
        // a beginning saved earlier.
        CheckBeginnVorEnde(q, "BEGINN_ZEIT", "ENDE_ZEIT", kEndeVorBeginn);
        for (const char* f : {"HELFER_ID", "HELFERAUSWEIS_ID", "SPRACHEN", "BEMERKUNGEN", "ERREICHBARKEIT"})
            SetFieldFromParam(request, q, f, false);
        // Takes the converted text, not the raw parameter, which may still be a short form. It
        // runs on each save, so a request without "gebdatum" clears the stored birth date.
        SetDateFieldFromString(gebdatum, q, "GEBDATUM");
        TryApplyCustomFields(request, q, "");
        q.Post();
    });
    response.Redirect("/html/helferregistrierung/helferregistrierung");
}

// Ends a registration by writing ENDE_ZEIT. The helper must still be registered, so a second
// dismissal is refused and does not move the first end.
void HelferEntlassen(TRequestInfo& request, TResponseInfo& response, TSession*) {
    int id = ModulIntParamOrRaise(request, "helferid", kHelferIdUngueltig);
    LeereAntwort(response);
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT ID, ENDE_ZEIT FROM helfer_registrierung WHERE ID = :id AND ENDE_ZEIT IS NULL");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (q.Eof()) throw TRefusal(kNichtGefunden, 500);
    // Without an end time nothing is written, and the empty answer set above goes out.
    if (!request.Params.Has("ENDE_ZEIT")) return;
    q.Edit();
    SetEingabeZeitFromParam(request, q, "ENDE_ZEIT");
    q.Post();
}

// Adds a person to the master data. There is no id to pass, so each call creates a new row, and
// existing persons are not searched for. Insert and edit share a transaction for the same reason
// as in HelferSaveRegistrierung.
void HelferNeuaufnahme(TRequestInfo& request, TResponseInfo& response, TSession*) {
    const std::string gebdatum = GeburtsdatumParam(request);
    CheckParamLaengen(request, "helfer_stammdaten",
                      {"NAME", "VORNAME", "QUALIFIKATION", "ORGANISATION", "HELFER_ID", "TAKTQUALIFIKATION",
                       "SONSTQUALIFIKATION", "SPRACHEN", "STRASSE", "HAUSNUMMER", "ORT", "PLZ", "GESCHLECHT",
                       "HELFERAUSWEIS_ID"});
    CheckTextSpalten(request, {"BEMERKUNGEN"});
    auto conn = GetDBConnection();
    RunWriteTransaction(*conn, [&] {
        TQuery ins(*conn, "INSERT INTO helfer_stammdaten (NAME) VALUES (:name)");
        ins.ParamByName("name").SetString(GetRequestParam("name", request));
        ins.ExecSQL();
        TQuery q(*conn, "SELECT * FROM helfer_stammdaten WHERE ID = :id");
        // The row just inserted is opened by its id, so that the remaining columns go through the
        // common field writers with their conversions.
        q.ParamByName("id").SetInteger(static_cast<int64_t>(ins.LastInsertId()));
        q.Open();
        if (q.Eof()) throw TRefusal(kNichtGefunden, 500);
        q.Edit();
        SetFieldFromParam(request, q, "NAME", false);
        SetFieldFromParam(request, q, "VORNAME", false);
        SetDateFieldFromString(gebdatum, q, "GEBDATUM");
        for (const char* f : {"QUALIFIKATION", "ORGANISATION", "HELFER_ID", "TAKTQUALIFIKATION",
                              "SONSTQUALIFIKATION", "SPRACHEN", "BEMERKUNGEN", "STRASSE", "HAUSNUMMER", "ORT",
                              "PLZ", "GESCHLECHT", "HELFERAUSWEIS_ID"})
            SetFieldFromParam(request, q, f, false);
        TryApplyCustomFields(request, q, "");
        q.Post();
    });
    LeereAntwort(response);
}

// Assigns a person from the master data to an incident by copying the master row into `helfer`.
// The copy stands on its own: later changes to the master data do not reach the incident, and
// edits there do not reach the master data.
void HelferSchnellerfassung(TRequestInfo& request, TResponseInfo& response, TSession*) {
    int helferid = ModulIntParamOrRaise(request, "helferid", kHelferIdUngueltig);
    int enr = ModulIntParamOrRaise(request, "einsatznummer",
                                   "Ungültiger Aufruf: Einsatznummer fehlt oder ist ungültig.");
    if (IsEinsatzClosed(enr)) throw TRefusal("Keine Berechtigung: Einsatz bereits abgeschlossen.");
    CheckParamLaenge(request, "rufname", "helfer", "EM");
    CheckParamLaenge(request, "funktion", "helfer", "FUNKTION");
    auto conn = GetDBConnection();
    // The body returns the new id, and the telegram is sent only after the transaction has ended,
    // not from within it.
    const auto neu = RunWriteTransaction(*conn, [&] {
        {
            // The person's master row is locked while the incident's helpers are checked: a person is
            // assigned to an incident once (again after the end of the earlier assignment).
            TQuery s(*conn, "SELECT ID FROM helfer_stammdaten WHERE ID = :id FOR UPDATE");
            s.ParamByName("id").SetInteger(helferid);
            s.Open();
            // A person counts as assigned if the HELFER_ID is the same or if name, first name and
            // birth date all agree. Empty HELFER_IDs are left out, otherwise all helpers without
            // one would be taken for the same person. <=> treats two NULLs as equal, so two
            // entries of the same name without a birth date match as well. If the master row does
            // not exist, the join is empty and the insert below decides.
            TQuery d(
                *conn,
                "SELECT h.ID FROM helfer h JOIN helfer_stammdaten s ON s.ID = :id WHERE h.EINSATZNUMMER = "
                ":enr "
                "AND h.ENDE IS NULL AND ((IFNULL(s.HELFER_ID, '') <> '' AND h.HELFER_ID = s.HELFER_ID) OR "
                "(h.NAME <=> s.NAME AND h.VORNAME <=> s.VORNAME AND h.GEBDATUM <=> s.GEBDATUM)) LIMIT 1");
            d.ParamByName("id").SetInteger(helferid);
            d.ParamByName("enr").SetInteger(enr);
            d.Open();
            if (!d.Eof())
                throw TRefusal("Ungültiger Aufruf: Der Helfer ist diesem Einsatz bereits zugeordnet.");
        }
        // Two columns differ in name between the tables: BEMERKUNGEN of the master data fills
        // BEMERKUNG. EM and FUNKTION come from the request, as they belong to the assignment and
        // not to the person.
        TQuery q(
            *conn,
            "INSERT INTO helfer (EINSATZNUMMER, NAME, VORNAME, GEBDATUM, ORGANISATION, BEMERKUNG, "
            "GESCHLECHT, "
            "STRASSE, HAUSNUMMER, PLZ, ORT, QUALIFIKATION, TAKTQUALIFIKATION, SONSTQUALIFIKATION, HELFER_ID, "
            "HELFERAUSWEIS_ID, SPRACHEN, EM, FUNKTION) SELECT :enr, NAME, VORNAME, GEBDATUM, ORGANISATION, "
            "BEMERKUNGEN, GESCHLECHT, STRASSE, HAUSNUMMER, PLZ, ORT, QUALIFIKATION, TAKTQUALIFIKATION, "
            "SONSTQUALIFIKATION, HELFER_ID, HELFERAUSWEIS_ID, SPRACHEN, :em, :funktion FROM "
            "helfer_stammdaten "
            "WHERE ID = :id");
        q.ParamByName("enr").SetInteger(enr);
        q.ParamByName("em").SetString(GetRequestParam("rufname", request));
        q.ParamByName("funktion").SetString(GetRequestParam("funktion", request));
        q.ParamByName("id").SetInteger(helferid);
        q.ExecSQL();
        // The SELECT feeds the insert, so an unknown master id copies no row and shows up only
        // here.
        if (q.RowsAffected() == 0)
            throw TRefusal(
                "Ungültiger Aufruf: Helfer wurde nicht gefunden und konnte nicht zugeordnet werden.");
        return q.LastInsertId();
    });
    sendtelegramm("EINSATZ|HELFER|" + std::to_string(enr) + "|" + std::to_string(neu));
    LeereAntwort(response);
}

// Creates or edits a helper of an open incident. It follows HelferSaveRegistrierung: checks on the
// request, then insert if needed and edit in one transaction. In addition the row is tied to the
// incident, the changing user is recorded, and the change is announced by telegram before the
// redirect to the incident's list.
void HelferSaveEinsatzHelfer(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int enr = OffenerEinsatz(request);
    const std::string gebdatum = GeburtsdatumParam(request);
    const int given = HelferIdParam(request);
    CheckParamLaengen(request, "helfer",
                      {"NAME", "VORNAME", "STRASSE", "HAUSNUMMER", "PLZ", "ORT", "GESCHLECHT",
                       "QUALIFIKATION", "TAKTQUALIFIKATION", "SONSTQUALIFIKATION", "ORGANISATION", "EM",
                       "FUNKTION", "HELFER_ID", "HELFERAUSWEIS_ID", "SPRACHEN", "ERREICHBARKEIT"});
    CheckTextSpalten(request, {"BEMERKUNG"});
    auto conn = GetDBConnection();
    const int id = RunWriteTransaction(*conn, [&] {
        int id = given;
        // Comes before the insert, so it applies only to a helper that the request named and not
        // to one created in this run.
        if (id != 0) CheckZeilenstand(*conn, request, kZeileHelfer, id);
        if (id == 0) {
            TQuery ins(*conn, "INSERT INTO helfer (NAME, EINSATZNUMMER) VALUES (:name, :enr)");
            ins.ParamByName("name").SetString(GetRequestParam("name", request));
            ins.ParamByName("enr").SetInteger(enr);
            ins.ExecSQL();
            id = static_cast<int>(ins.LastInsertId());
        }
        // The incident is part of the condition, so the id of a helper from another incident is
        // not found, even though the incident named in the request is open.
        TQuery q(*conn, "SELECT * FROM helfer WHERE ID = :id AND EINSATZNUMMER = :enr");
        q.ParamByName("id").SetInteger(id);
        q.ParamByName("enr").SetInteger(enr);
        q.Open();
        if (q.Eof()) throw TRefusal(kNichtGefunden, 500);
        q.Edit();
        for (const char* f :
             {"NAME", "VORNAME", "STRASSE", "HAUSNUMMER", "PLZ", "ORT", "GESCHLECHT", "QUALIFIKATION",
              "TAKTQUALIFIKATION", "SONSTQUALIFIKATION", "ORGANISATION", "EM", "FUNKTION"})
            SetFieldFromParam(request, q, f, false);
        SetEingabeZeitFromParam(request, q, "BEGINN");
        // The end of the shift may be planned.
        SetPlanZeitFromParam(request, q, "ENDE");
        // Has to follow both setters, because it reads the values they have just put into the row.
        CheckBeginnVorEnde(q, "BEGINN", "ENDE", kEndeVorBeginn);
        for (const char* f : {"HELFER_ID", "HELFERAUSWEIS_ID", "SPRACHEN", "BEMERKUNG", "ERREICHBARKEIT"})
            SetFieldFromParam(request, q, f, false);
        SetDateFieldFromString(gebdatum, q, "GEBDATUM");
        q.FieldByName("LASTCHANGE_USER").SetString(SessionBenutzer(session));
        TryApplyCustomFields(request, q, "");
        q.Post();
        return id;
    });
    const std::string n = std::to_string(enr);
    sendtelegramm("EINSATZ|HELFER|" + n + "|" + std::to_string(id));
    response.Redirect("/html/helfereinsatz/helfereinsatz?einsatznummer=" + n);
}

// Removes a helper from an open incident. A helper that is already gone is no error: the action
// answers empty and sends no telegram, so a repeated click does no harm.
void HelferDeleteEinsatzHelfer(TRequestInfo& request, TResponseInfo& response, TSession*) {
    int enr = OffenerEinsatz(request);
    // HelferIdParam would return 0 for an empty id, which means a new row when saving; a delete
    // needs a real one and refuses instead.
    if (Trim(GetRequestParam("helferid", request)).empty())
        throw TRefusal("Ungültiger Aufruf: Helfer-ID fehlt.");
    int id = ModulIntParamOrRaise(request, "helferid", kHelferIdUngueltig);
    LeereAntwort(response);
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT UNIQUE_ID FROM helfer WHERE ID = :id AND EINSATZNUMMER = :enr");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    if (q.Eof()) return;
    // Read before the DELETE, because the telegram names the row by its UNIQUE_ID and the value is
    // gone afterwards.
    const std::string uid = q.FieldByName("UNIQUE_ID").AsString();
    TQuery del(*conn, "DELETE FROM helfer WHERE ID = :id AND EINSATZNUMMER = :enr");
    del.ParamByName("id").SetInteger(id);
    del.ParamByName("enr").SetInteger(enr);
    del.ExecSQL();
    // A concurrent delete of the same row announces it once.
    if (del.RowsAffected() == 0) return;
    sendtelegramm("EINSATZ|HELFER|" + std::to_string(enr) + "|" + std::to_string(id) + "|" + uid);
}

} // namespace

namespace helfermodul {
// Binds the action names to the handlers above. "helfer/..." works on the registration desk and
// the master data, "einsatz/..." on the helpers of an incident; the two save actions share the
// last part of their name, so the prefix decides which table is written.
void RegisterHelfer() {
    RegisterMenuePunkt({"Dienst", "Helferregistrierung", "helferregistrierung/helferregistrierung", ""});
    RegisterMenuePunkt(
        {"Dienst", "Helfer im Einsatz", "helfereinsatz/helfereinsatz", "einsatz/auswahl?ziel=helfer"});

    RegisterAction("helfer/savehelfer", HelferSaveRegistrierung);
    RegisterAction("helfer/helferentlassen", HelferEntlassen);
    RegisterAction("helfer/neuaufnahme", HelferNeuaufnahme);
    RegisterAction("einsatz/helferschnellerfassung", HelferSchnellerfassung);
    RegisterAction("einsatz/savehelfer", HelferSaveEinsatzHelfer);
    RegisterAction("einsatz/deletehelfer", HelferDeleteEinsatzHelfer);
}
} // namespace helfermodul

// Brings together the registration of the four modules; a further helper module becomes reachable
// by adding its call here.
void RegisterHelferModule(Tvyxwebservice&) {
    RegisterHelfer();
    RegisterUnwetter();
    RegisterWachbetrieb();
    RegisterDrohnen();
}

} // namespace vyx
