// Checklists of an incident: created from a template, their items worked through, closed.
#include <stdexcept>

#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatzteile.h"
#include "module/modulintern.h"

namespace vyx {

namespace {
// Creates checklists for an incident, records status and comment of their items, and closes them.
// Every handler first gets the incident from ChecklistenEinsatz, and those working on existing
// rows then make sure that the row belongs to it. A filled CLOSE_TIME marks a list as closed; from
// then on item changes and a further closing are refused. Items are copies of the template's
// entries, so working through them leaves the template alone.
const char* const kGeschlossen =
    "Keine Berechtigung: Die Checkliste ist bereits abgeschlossen und kann nicht mehr geändert werden.";
// Also used when the item or checklist does not exist, so the reply does not tell an unknown ID
// from one of another incident.
const char* const kAndererEinsatz = "Keine Berechtigung: Die Checkliste gehört nicht zu diesem Einsatz.";

// The incident of the request: required, an integer, and open.
int ChecklistenEinsatz(const TRequestInfo& request) {
    if (ModulParam(request, "einsatznummer").empty()) Refuse("Einsatznummer ist erforderlich.", 500, 3);
    int enr = EinsatznummerParam(request);
    CheckEinsatzOffen(enr);
    return enr;
}

// An unknown ID yields false, the same as an open list. CheckItemChangeable therefore establishes
// first that the list exists.
bool IsChecklisteClosed(TDBConnection& conn, int checklisteId) {
    TQuery q(conn, "SELECT CLOSE_TIME FROM checklisten WHERE ID = :id");
    q.ParamByName("id").SetInteger(checklisteId);
    q.Open();
    return !q.Eof() && !q.FieldByName("CLOSE_TIME").IsNull();
}

// The checklist of an item, which must belong to the incident; refuses a closed one.
void CheckItemChangeable(TDBConnection& conn, int itemId, int einsatznummer) {
    // The item row knows only its checklist, so the join is needed to get at the incident. An item
    // without a checklist finds no row and is refused like a foreign one.
    TQuery q(conn, "SELECT c.ID, c.EINSATZNUMMER FROM checklisten_inhalt i JOIN checklisten c ON c.ID = "
                   "i.CHECKLISTEN_ID WHERE i.ID = :id");
    q.ParamByName("id").SetInteger(itemId);
    q.Open();
    if (q.Eof() || q.FieldByName("EINSATZNUMMER").AsInteger() != einsatznummer) Refuse(kAndererEinsatz);
    if (IsChecklisteClosed(conn, q.FieldByName("ID").AsInteger())) Refuse(kGeschlossen);
}

// The parameter means an item when status or comment are set, but the checklist itself in
// ChecklistenClose.
int IdParam(const TRequestInfo& request) {
    return ModulIntParamOrRaise(request, "id", "Ungültiger Aufruf: ID nicht korrekt");
}

// Creates a checklist and answers with its ID as plain text. Without inhalt_id the list starts
// with no items; a value that is no integer is refused instead of being treated as missing.
void ChecklistenCreate(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int enr = ChecklistenEinsatz(request);
    std::string inhalt = ModulParam(request, "inhalt_id");
    std::optional<int> vorlage;
    if (!inhalt.empty()) {
        vorlage = TryStrToInt(inhalt);
        if (!vorlage) throw TRefusal("Ungültiger Aufruf: Vorlagen-ID nicht korrekt");
    }
    CheckParamLaenge(request, "bezeichnung", "checklisten", "BEZEICHNUNG");
    auto conn = GetDBConnection();
    // The checklist and its items together, or nothing.
    const int id = RunWriteTransaction(*conn, [&] {
        // RETURNING makes the insert deliver a row, which is why it is opened like a query and not
        // run with ExecSQL.
        TQuery q(*conn,
                 "INSERT INTO checklisten (EINSATZNUMMER, BEZEICHNUNG, ADD_USER) VALUES (:einsatznummer, "
                 ":bezeichnung, :user) RETURNING ID");
        q.ParamByName("einsatznummer").SetInteger(enr);
        q.ParamByName("bezeichnung").SetString(ModulParam(request, "bezeichnung"));
        q.ParamByName("user").SetString(SessionBenutzer(session, 50));
        q.Open();
        const int neu = q.FieldByName("ID").AsInteger();
        if (vorlage) {
            // Copies the template's entries in one statement, in the order of their IDs. Gaps are
            // filled on the way: an entry with an empty TYP and NUMMER NULL arrives with TYP '1'
            // and NUMMER -1. A template without entries adds nothing and is no error.
            TQuery items(
                *conn,
                "INSERT INTO checklisten_inhalt (CHECKLISTEN_ID, BEZEICHNUNG, TYP, LINK, NUMMER) SELECT "
                ":checklisten_id, TEXT, IF(TYP IS NULL OR TYP = '', '1', TYP), LINK, IFNULL(NUMMER, -1) "
                "FROM checklisten_eintraege WHERE CHECKLISTEN_ID = :inhalt_id ORDER BY ID");
            items.ParamByName("checklisten_id").SetInteger(neu);
            items.ParamByName("inhalt_id").SetInteger(*vorlage);
            items.ExecSQL();
        }
        return neu;
    });
    response.ResponseNo = 200;
    response.ContentText = std::to_string(id);
}

// Sets the status of one item, after checking that its list belongs to the incident and is open.
void ChecklistenSetStatus(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = ChecklistenEinsatz(request);
    int id = IdParam(request);
    CheckParamLaenge(request, "status", "checklisten_inhalt", "STATUS");
    auto conn = GetDBConnection();
    CheckItemChangeable(*conn, id, enr);
    // The row check and the update share one transaction; if the check throws, Commit is not
    // reached and the item stays as it was.
    TTransaction tx(*conn);
    CheckZeilenstand(*conn, request, kZeileChecklistenpunkt, id);
    // DONE_USER and DONE_TIME are written with every status, whatever its value, so they tell who
    // set the latest status and when.
    TQuery q(*conn, "UPDATE checklisten_inhalt SET STATUS = :status, DONE_USER = :user, DONE_TIME = "
                    "CURRENT_TIMESTAMP, LASTCHANGE_USER = :wer WHERE ID = :id");
    q.ParamByName("status").SetString(ModulParam(request, "status"));
    q.ParamByName("user").SetString(SessionBenutzer(session, 50));
    q.ParamByName("wer").SetString(SessionBenutzer(session));
    q.ParamByName("id").SetInteger(id);
    q.ExecSQL();
    tx.Commit();
}

// Follows the same steps as ChecklistenSetStatus but leaves STATUS, DONE_USER and DONE_TIME alone,
// so a comment does not change who dealt with the item.
void ChecklistenSetKommentar(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = ChecklistenEinsatz(request);
    int id = IdParam(request);
    auto conn = GetDBConnection();
    CheckItemChangeable(*conn, id, enr);
    TTransaction tx(*conn);
    CheckZeilenstand(*conn, request, kZeileChecklistenpunkt, id);
    TQuery q(*conn,
             "UPDATE checklisten_inhalt SET KOMMENTAR = :kommentar, LASTCHANGE_USER = :wer WHERE ID = :id");
    q.ParamByName("kommentar").SetString(ModulParam(request, "kommentar"));
    q.ParamByName("wer").SetString(SessionBenutzer(session));
    q.ParamByName("id").SetInteger(id);
    q.ExecSQL();
    tx.Commit();
}

// Closes the list for good as far as these handlers go: none of them clears CLOSE_TIME again.
void ChecklistenClose(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int enr = ChecklistenEinsatz(request);
    int id = IdParam(request);
    auto conn = GetDBConnection();
    TQuery c(*conn, "SELECT EINSATZNUMMER, CLOSE_TIME FROM checklisten WHERE ID = :id");
    c.ParamByName("id").SetInteger(id);
    c.Open();
    if (c.Eof() || c.FieldByName("EINSATZNUMMER").AsInteger() != enr) Refuse(kAndererEinsatz);
    if (!c.FieldByName("CLOSE_TIME").IsNull()) Refuse(kGeschlossen);
    // The condition on CLOSE_TIME is repeated because another request may close the list after the
    // query above. If two requests both saw it open, the first changes one row, the second none,
    // and the first user's name and time are kept.
    TQuery q(*conn,
             "UPDATE checklisten SET CLOSE_TIME = NOW(), CLOSE_USER = :user WHERE ID = :id AND CLOSE_TIME IS "
             "NULL");
    q.ParamByName("user").SetString(SessionBenutzer(session, 50));
    q.ParamByName("id").SetInteger(id);
    q.ExecSQL();
    // No changed row means that the list was closed in the meantime, so the user gets the same
    // refusal as for a list found closed.
    if (q.RowsAffected() == 0) Refuse(kGeschlossen);
}
} // namespace

// Adds the menu entry and ties the four action names to their handlers, which cannot be called by
// name from other source files.
void RegisterChecklisten() {
    RegisterMenuePunkt(
        {"Einsätze", "Checklisten", "einsatz/checklisten", "einsatz/auswahl?ziel=checklisten"});

    RegisterAction("checklisten/create", ChecklistenCreate);
    RegisterAction("checklisten/setstatus", ChecklistenSetStatus);
    RegisterAction("checklisten/setkommentar", ChecklistenSetKommentar);
    RegisterAction("checklisten/close", ChecklistenClose);
}

} // namespace vyx
