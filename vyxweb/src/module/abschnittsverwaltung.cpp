/*
 * Keeps the tree of sectors in the table abschnittsverwaltung, whose rows are sectors (EA),
 * sub-sectors (UA), filed incidents (Einsatz), units (EM), resources (R) and damages (S), linked
 * by PARENT. Rows are not deleted but closed by setting CLOSE_TIME, and the editing handlers
 * accept open rows only. A handler reads and checks its parameters, writes, and then calls
 * Announce so that open views follow. Filing an incident or unit also copies the node into
 * ABSCHNITT_ID of its own table; FilingLock keeps these steps together.
 * RegisterAbschnittsverwaltung makes the handlers reachable as actions.
 */
#include "module/abschnittsverwaltung.h"

#include <functional>
#include <mutex>
#include <stdexcept>

#include "common/collation.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "core/zeilenstand.h"
#include "einsatz/einsatzteile.h"
#include "module/modulintern.h"

namespace vyx {

namespace {
const char* const kIdNichtKorrekt = "Ungültiger Aufruf: ID nicht korrekt";
const char* const kParentNichtKorrekt = "Ungültiger Aufruf: Parent-ID nicht korrekt";
const char* const kGesperrt = "Der Abschnitt ist gesperrt und muss von einem Administrator entsperrt werden!";
const char* const kEANichtGefunden = "Einsatzabschnitt nicht gefunden oder bereits geschlossen";
const char* const kUANichtGefunden = "Unterabschnitt nicht gefunden oder bereits geschlossen";
const char* const kRNichtGefunden = "Ressource nicht gefunden oder bereits geschlossen";
const char* const kSNichtGefunden = "Schaden nicht gefunden oder bereits geschlossen";
const char* const kFunktionNurAdmin =
    "Keine Berechtigung: Nur Administratoren dürfen die Funktion eines Abschnitts ändern.";

// Call this after the write, so that a receiver that reads the database again finds the new state.
// The key is the row's ID for EA, UA, R and S, but the incident number for EINSATZ and the unit's
// name for EM: UPDATE|ABSCHN|EA|7, UPDATE|ABSCHN|EINSATZ|12.
void Announce(const std::string& kind, const std::string& key) {
    sendtelegramm("UPDATE|ABSCHN|" + kind + "|" + key);
}

std::string User(const TSession* session) {
    return SessionBenutzer(session, 50);
}

// Each name serves as parameter and as column, so a parameter listed here must be spelled like its
// column in abschnittsverwaltung.
void CheckTexte(const TRequestInfo& request, std::initializer_list<const char*> params) {
    for (const char* p : params) CheckParamLaenge(request, p, "abschnittsverwaltung", p);
}

// Filing an incident or a unit closes its open entry and inserts the new one: one filing at a time, so
// that each keeps at most one open entry and the close and insert statements of two filings never meet
// in InnoDB's next-key locks (an incident and a unit filed at once deadlocked there).
std::mutex& FilingLock() {
    // A std::mutex cannot be taken twice by one thread: code that holds it must not call
    // AbschnittAssignEinsatzmittel, which takes it itself. CloseAbschnittEntry takes no lock and
    // may be called under it, as RemoveEntry does.
    static std::mutex lock;
    return lock;
}

// Inserts without looking for an open entry of the same name; the callers run CloseOpenEntries
// first, under FilingLock. RETURNING makes the INSERT yield a row, hence Open instead of ExecSQL.
int InsertEntry(TDBConnection& conn, const char* typ, const std::string& bezeichnung, int parent,
                const std::string& user) {
    TQuery q(conn, "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, ADD_USER, LASTCHANGE_USER, "
                   "UNIQUE_ID) VALUES (:typ, :bezeichnung, :parent, :user, :user, UUID()) RETURNING ID");
    q.ParamByName("typ").SetString(typ);
    q.ParamByName("bezeichnung").SetString(bezeichnung);
    q.ParamByName("parent").SetInteger(parent);
    q.ParamByName("user").SetString(user);
    q.Open();
    return q.FieldByName("ID").AsInteger();
}

// Matches by type and name, whatever the parent, so filing a unit elsewhere ends its old place and
// keeps that row as history. On a first filing no row matches, which is no error.
void CloseOpenEntries(TDBConnection& conn, const char* typ, const std::string& bezeichnung,
                      const std::string& user) {
    TQuery q(
        conn,
        "UPDATE abschnittsverwaltung SET CLOSE_TIME = NOW(), CLOSE_USER = :user, LASTCHANGE = NOW(), "
        "LASTCHANGE_USER = :user WHERE TYP = :typ AND BEZEICHNUNG = :bezeichnung AND CLOSE_TIME IS NULL");
    q.ParamByName("user").SetString(user);
    q.ParamByName("typ").SetString(typ);
    q.ParamByName("bezeichnung").SetString(bezeichnung);
    q.ExecSQL();
}

// The open row of that ID and type, opened for editing; raises `notFound` without one.
void OpenRow(TQuery& q, int id, const char* typ, const char* notFound) {
    // The query must have the placeholders of kOpenRowSQL. An ID that belongs to another type is
    // refused like a missing one, so the action for sub-sectors cannot change a sector. Afterwards
    // the query stands on the row, ready for field checks and for WriteParams.
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("typ").SetString(typ);
    q.Open();
    if (q.Eof()) Refuse(notFound, 500, 3);
}

// All columns are selected because WriteParams edits this result set, and the checks before it
// read GESPERRT and VYXWEB_FUNKTION from it.
const char* const kOpenRowSQL =
    "SELECT * FROM abschnittsverwaltung WHERE ID = :id AND TYP = :typ AND CLOSE_TIME IS NULL";

// Only an administrator gives a node another staff function; the unchanged value passes.
void CheckFunktionChange(const TRequestInfo& request, TQuery& q, const TSession* session) {
    // Runs between OpenRow and WriteParams: it needs the stored value, which WriteParams
    // overwrites. A form that sends the function back unchanged passes for everyone, and so does a
    // request without the parameter.
    const TNameValue* p = request.Params.Find("vyxweb_funktion");
    if (!p || IsAbschnittAdmin(session)) return;
    if (!SameCollatedText(q.FieldByName("VYXWEB_FUNKTION").AsString(), p->Value))
        throw TRefusal(kFunktionNurAdmin);
}

// Writes the present parameters into the columns of the same names.
void WriteParams(const TRequestInfo& request, TQuery& q, std::initializer_list<const char*> params,
                 const std::string& user) {
    // All lengths are checked before Edit, so a value that is too long is refused before a field
    // has been changed. Post does not end the transaction; the caller commits.
    for (const char* p : params) CheckParamLaenge(request, p, q, p);
    q.Edit();
    for (const char* p : params) SetFieldFromParam(request, q, p, false);
    q.FieldByName("LASTCHANGE_USER").SetString(user);
    q.Post();
}

// The common close for UA, R and S. The first query exists for the refusal, since
// CloseAbschnittEntry changes nothing, without complaint, when the ID is unknown or closed. The
// inner block ends the query before CloseAbschnittEntry gets its own connection.
void CloseTyped(TRequestInfo& request, TSession* session, const char* typ, const char* notFound,
                const char* kind) {
    int id = ModulIntParamOrRaise(request, "id", kIdNichtKorrekt);
    {
        auto conn = GetDBConnection();
        TQuery q(*conn, kOpenRowSQL);
        OpenRow(q, id, typ, notFound);
    }
    CloseAbschnittEntry(id, User(session));
    Announce(kind, std::to_string(id));
}

void SaveEinsatzleitung(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)session;
    auto conn = GetDBConnection();
    for (const char* name : {"ABSCHN_EREIGNIS", "ABSCHN_EL", "ABSCHN_KANAL"})
        SaveAbschnittOption(*conn, name, ModulParam(request, name));
    // These values live in the table optionen and not in a node, so the telegram carries -1
    // instead of a row's ID.
    Announce("EL", "-1");
    AnswerJSON(response, "{\"status\":\"ok\"}");
}

void CreateEA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string bezeichnung = ModulParam(request, "bezeichnung");
    // Trim serves the test only: a name of blanks is refused, while an accepted name is stored as
    // it was sent.
    if (Trim(bezeichnung).empty()) throw TRefusal("Bitte geben Sie einen Namen für den Abschnitt an!", 500);
    CheckTexte(request,
               {"bezeichnung", "taktzeichen", "al_rufname", "al_name", "al_kanal", "vyxweb_funktion"});
    // Only an administrator gives a new node a staff function.
    if (!Trim(ModulParam(request, "vyxweb_funktion")).empty() && !IsAbschnittAdmin(session))
        Refuse(kFunktionNurAdmin);
    std::string user = User(session);
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, TAKTZEICHEN, AL_RUFNAME, AL_NAME, "
        "AL_KANAL, VYXWEB_FUNKTION, ADD_USER, LASTCHANGE_USER, UNIQUE_ID) VALUES ('EA', :bezeichnung, -1, "
        ":taktzeichen, :al_rufname, :al_name, :al_kanal, :vyxweb_funktion, :user, :user, UUID()) "
        "RETURNING ID");
    // Parameter, placeholder and column share one name. A new text field therefore goes into this
    // list, the INSERT and the CheckTexte call above.
    for (const char* p :
         {"bezeichnung", "taktzeichen", "al_rufname", "al_name", "al_kanal", "vyxweb_funktion"})
        q.ParamByName(p).SetString(ModulParam(request, p));
    q.ParamByName("user").SetString(user);
    q.Open();
    std::string id = q.FieldByName("ID").AsString();
    Announce("EA", id);
    AnswerJSON(response, "{\"id\": " + id + "}");
}

// Check, read and write share one transaction. A refusal at any point leaves the function before
// Commit and before Announce, so no view is told of a change that did not happen.
void EditEA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int id = ModulIntParamOrRaise(request, "id", kIdNichtKorrekt);
    auto conn = GetDBConnection();
    TTransaction tx(*conn);
    CheckZeilenstand(*conn, request, kZeileAbschnittKnoten, id);
    TQuery q(*conn, kOpenRowSQL);
    OpenRow(q, id, "EA", kEANichtGefunden);
    // The lock test looks at the value that would be stored, however the parameter is written: every value
    // but 1 unlocks the sector (closing tests for 1).
    const TNameValue* gesperrt = request.Params.Find("gesperrt");
    // With a stored 1, a sent "0", "2" or "x" counts as unlocking and needs an administrator,
    // while "1" passes. A request without the parameter does not touch the lock, so the other
    // fields of a locked sector stay editable.
    if (gesperrt && q.FieldByName("GESPERRT").AsInteger() == 1 &&
        TryStrToInt(gesperrt->Value).value_or(0) != 1 && !IsAbschnittAdmin(session))
        Refuse(kGesperrt, 500, 3);
    CheckFunktionChange(request, q, session);
    WriteParams(
        request, q,
        {"bezeichnung", "al_rufname", "al_name", "al_kanal", "taktzeichen", "vyxweb_funktion", "gesperrt"},
        User(session));
    tx.Commit();
    Announce("EA", std::to_string(id));
}

// Does not use CloseTyped because the lock has to be read from the open row before closing: a
// locked sector is closed by an administrator only.
void CloseEA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int id = ModulIntParamOrRaise(request, "id", kIdNichtKorrekt);
    {
        auto conn = GetDBConnection();
        TQuery q(*conn, kOpenRowSQL);
        OpenRow(q, id, "EA", kEANichtGefunden);
        if (q.FieldByName("GESPERRT").AsInteger() == 1 && !IsAbschnittAdmin(session))
            Refuse(kGesperrt, 500, 3);
    }
    CloseAbschnittEntry(id, User(session));
    Announce("EA", std::to_string(id));
}

// The staff function is not among the inserted columns. A sub-sector gets one through EditUA,
// where CheckFunktionChange asks for an administrator.
void CreateUA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string bezeichnung = ModulParam(request, "bezeichnung");
    if (Trim(bezeichnung).empty()) throw TRefusal("Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
    int parent = ModulIntParamOrRaise(request, "parent", kParentNichtKorrekt);
    CheckTexte(request, {"bezeichnung", "taktzeichen", "al_rufname", "al_name", "al_kanal"});
    std::string user = User(session);
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, TAKTZEICHEN, AL_RUFNAME, AL_NAME, "
             "AL_KANAL, ADD_USER, LASTCHANGE_USER, UNIQUE_ID) VALUES ('UA', :bezeichnung, :parent, "
             ":taktzeichen, :al_rufname, :al_name, :al_kanal, :user, :user, UUID()) RETURNING ID");
    for (const char* p : {"bezeichnung", "taktzeichen", "al_rufname", "al_name", "al_kanal"})
        q.ParamByName(p).SetString(ModulParam(request, p));
    q.ParamByName("parent").SetInteger(parent);
    q.ParamByName("user").SetString(user);
    q.Open();
    std::string id = q.FieldByName("ID").AsString();
    Announce("UA", id);
    AnswerJSON(response, "{\"id\": " + id + "}");
}

// Unlike EditEA it does not list "gesperrt", so a lock value sent for a sub-sector is not written.
void EditUA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    int id = ModulIntParamOrRaise(request, "id", kIdNichtKorrekt);
    auto conn = GetDBConnection();
    TTransaction tx(*conn);
    CheckZeilenstand(*conn, request, kZeileAbschnittKnoten, id);
    TQuery q(*conn, kOpenRowSQL);
    OpenRow(q, id, "UA", kUANichtGefunden);
    CheckFunktionChange(request, q, session);
    WriteParams(request, q,
                {"bezeichnung", "al_rufname", "al_name", "al_kanal", "taktzeichen", "vyxweb_funktion"},
                User(session));
    tx.Commit();
    Announce("UA", std::to_string(id));
}

void CloseUA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    CloseTyped(request, session, "UA", kUANichtGefunden, "UA");
}

// The incident number of a filing: required and an integer, written in decimal (as the sector check of
// the "abschnitt" logins compares it).
int FilingEinsatznummer(const TRequestInfo& request) {
    // Tested first so that a missing number gets its own message before EinsatznummerParam parses
    // the value.
    if (ModulParam(request, "einsatznummer").empty())
        throw TRefusal("Ungültiger Aufruf: Einsatznummer darf nicht leer sein");
    return EinsatznummerParam(request);
}

void AddEinsatz(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int enr = FilingEinsatznummer(request);
    int parent = ModulIntParamOrRaise(request, "parent", kParentNichtKorrekt);
    // The name is made from the parsed integer, so one incident has one spelling. CloseOpenEntries
    // compares names as text and would not find an open "12" under "012".
    std::string nummer = std::to_string(enr), user = User(session);
    int id;
    {
        // Closing, inserting and setting ABSCHNITT_ID belong together: with another filing of the
        // same incident in between, the open entry and the incident's own row could name different
        // nodes. The telegram goes out after the lock is released.
        std::lock_guard<std::mutex> lock(FilingLock());
        auto conn = GetDBConnection();
        CloseOpenEntries(*conn, "Einsatz", nummer, user);
        id = InsertEntry(*conn, "Einsatz", nummer, parent, user);
        TQuery u(*conn, "UPDATE einsaetze SET ABSCHNITT_ID = :parent WHERE EINSATZNUMMER = :enr");
        u.ParamByName("parent").SetInteger(parent);
        u.ParamByName("enr").SetInteger(enr);
        u.ExecSQL();
    }
    Announce("EINSATZ", nummer);
    AnswerJSON(response, "{\"id\": " + std::to_string(id) + "}");
}

void AddEinsatzmittelAusEinsatz(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    int enr = FilingEinsatznummer(request);
    int parent = ModulIntParamOrRaise(request, "parent", kParentNichtKorrekt);
    std::string user = User(session);
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT RUFNAME FROM einsatzmittel WHERE EINSATZNUMMER = :enr ORDER BY RUFNAME");
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    int count = 0;
    for (; !q.Eof(); q.Next()) {
        // Takes and releases FilingLock for each unit and announces each one, so the lock must not
        // be held around this loop. Other filings can run between two units.
        AbschnittAssignEinsatzmittel(*conn, parent, q.FieldByName("RUFNAME").AsString(), user);
        ++count;
    }
    // An incident without units is no error and answers a count of 0.
    AnswerJSON(response, "{\"count\": " + std::to_string(count) + "}");
}

void AddEM(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string rufname = ModulParam(request, "rufname");
    // This test also protects the answer: AbschnittAssignEinsatzmittel returns an empty string for
    // an empty name, which would leave the JSON below without a value.
    if (Trim(rufname).empty()) throw TRefusal("Ungültiger Aufruf: Rufname darf nicht leer sein");
    int parent = ModulIntParamOrRaise(request, "parent", kParentNichtKorrekt);
    // Measured against the unit's own table, because the name is the key by which its row is found
    // there.
    CheckParamLaenge(request, "rufname", "einsatzmittel", "RUFNAME");
    auto conn = GetDBConnection();
    std::string id = AbschnittAssignEinsatzmittel(*conn, parent, rufname, User(session));
    AnswerJSON(response, "{\"id\": " + id + "}");
}

// Closes an Einsatz or EM entry; the incident's or unit's node is cleared only when the closed entry
// was its open one. Returns the entry's name ("" when there is no such entry).
std::string RemoveEntry(const TRequestInfo& request, TSession* session, const char* typ) {
    int id = ModulIntParamOrRaise(request, "id", kIdNichtKorrekt);
    auto conn = GetDBConnection();
    // Closed entries are read as well, so removing one a second time still returns its name and
    // the callers announce it.
    TQuery q(*conn, "SELECT BEZEICHNUNG, CLOSE_TIME FROM abschnittsverwaltung WHERE ID = :id AND TYP = :typ");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("typ").SetString(typ);
    q.Open();
    if (q.Eof()) return std::string();
    std::string name = q.FieldByName("BEZEICHNUNG").AsString();
    if (name.empty()) return name;
    bool open = q.FieldByName("CLOSE_TIME").IsNull();
    std::lock_guard<std::mutex> lock(FilingLock());
    CloseAbschnittEntry(id, User(session));
    // Example: a unit filed under node 5 and later under node 8 has a closed entry for 5 and an
    // open one for 8. Removing the old entry must not clear ABSCHNITT_ID, which now says 8.
    if (!open) return name;
    if (std::string(typ) == "Einsatz") {
        auto enr = TryStrToInt(name);
        // The entry's name is the incident number as text. If it does not parse, the entry is
        // closed all the same and no row of einsaetze is touched.
        if (enr) {
            TQuery u(*conn, "UPDATE einsaetze SET ABSCHNITT_ID = NULL WHERE EINSATZNUMMER = :enr");
            u.ParamByName("enr").SetInteger(*enr);
            u.ExecSQL();
        }
    } else {
        TQuery u(*conn, "UPDATE einsatzmittel SET ABSCHNITT_ID = NULL WHERE RUFNAME = :rufname");
        u.ParamByName("rufname").SetString(name);
        u.ExecSQL();
    }
    return name;
}

void RemoveEinsatz(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    // The telegram names the incident, as in AddEinsatz, and not the ID of the entry that was
    // removed.
    Announce("EINSATZ", RemoveEntry(request, session, "Einsatz"));
}

void RemoveEM(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    Announce("EM", RemoveEntry(request, session, "EM"));
}

// A resource or damage is filed only under an open sector or sub-sector, where the tree shows it.
void CheckOffenerAbschnitt(TDBConnection& conn, int parent) {
    // EA and UA are the two types accepted as parents; the ID of a filed incident, unit, resource
    // or damage is refused like one that does not exist.
    TQuery q(conn,
             "SELECT 1 FROM abschnittsverwaltung WHERE ID = :id AND TYP IN ('EA', 'UA') AND CLOSE_TIME IS "
             "NULL");
    q.ParamByName("id").SetInteger(parent);
    q.Open();
    if (q.Eof())
        throw TRefusal("Ungültiger Aufruf: Abschnitt " + std::to_string(parent) +
                       " nicht gefunden oder bereits geschlossen");
}

// Resources and damages: an integer id edits the open row, anything else creates one.
void SaveItem(TRequestInfo& request, TResponseInfo& response, TSession* session, bool schaden) {
    // The letter is both the row's TYP and the kind in the telegram. It also restricts OpenRow, so
    // SaveRessource cannot edit a damage nor SaveSchaden a resource.
    const char* typ = schaden ? "S" : "R";
    const char* notFound = schaden ? kSNichtGefunden : kRNichtGefunden;
    std::string user = User(session);
    auto id = ModulIntParam(request, "id");
    auto conn = GetDBConnection();
    if (id) {
        TTransaction tx(*conn);
        CheckZeilenstand(*conn, request, kZeileAbschnittKnoten, *id);
        TQuery q(*conn, kOpenRowSQL);
        OpenRow(q, *id, typ, notFound);
        // The parent is checked only when it is sent; without it the row stays where it is. The
        // check must come before WriteParams, which would store the new parent as given.
        if (request.Params.Find("parent")) {
            auto parent = ModulIntParam(request, "parent");
            if (!parent) throw TRefusal(kParentNichtKorrekt);
            CheckOffenerAbschnitt(*conn, *parent);
        }
        if (schaden)
            WriteParams(request, q,
                        {"bezeichnung", "item_typ", "item_anzahl", "parent", "item_fraglich", "taktzeichen"},
                        user);
        else
            WriteParams(request, q, {"bezeichnung", "item_typ", "item_anzahl", "parent"}, user);
        tx.Commit();
        Announce(typ, std::to_string(*id));
        // An edit sends no JSON of its own; the answer with an id belongs to the creating path.
        return;
    }
    std::string bezeichnung = ModulParam(request, "bezeichnung");
    if (Trim(bezeichnung).empty()) throw TRefusal("Ungültiger Aufruf: Bezeichnung darf nicht leer sein");
    int parent = ModulIntParamOrRaise(request, "parent", kParentNichtKorrekt);
    CheckTexte(request, {"bezeichnung", "item_typ", "taktzeichen"});
    CheckOffenerAbschnitt(*conn, parent);
    // A count that is missing or not a number becomes 1 for a damage and 0 for a resource: "abc"
    // is stored as 1 or 0 accordingly, "3" as 3 for both.
    int anzahl = StrToIntDef(ModulParam(request, "item_anzahl"), schaden ? 1 : 0);
    TQuery q(*conn,
             schaden ? "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, ITEM_TYP, ITEM_ANZAHL, "
                       "ITEM_FRAGLICH, TAKTZEICHEN, ADD_USER, LASTCHANGE_USER, UNIQUE_ID) VALUES ('S', "
                       ":bezeichnung, :parent, :item_typ, :item_anzahl, :item_fraglich, :taktzeichen, :user, "
                       ":user, UUID()) RETURNING ID"
                     : "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, ITEM_TYP, ITEM_ANZAHL, "
                       "ADD_USER, LASTCHANGE_USER, UNIQUE_ID) VALUES ('R', :bezeichnung, :parent, :item_typ, "
                       ":item_anzahl, :user, :user, UUID()) RETURNING ID");
    q.ParamByName("bezeichnung").SetString(bezeichnung);
    q.ParamByName("parent").SetInteger(parent);
    q.ParamByName("item_typ").SetString(ModulParam(request, "item_typ"));
    q.ParamByName("item_anzahl").SetInteger(anzahl);
    // These two placeholders occur only in the INSERT for damages, so they are set for that
    // statement alone.
    if (schaden) {
        q.ParamByName("item_fraglich").SetInteger(StrToIntDef(ModulParam(request, "item_fraglich"), 0));
        q.ParamByName("taktzeichen").SetString(ModulParam(request, "taktzeichen"));
    }
    q.ParamByName("user").SetString(user);
    q.Open();
    std::string newId = q.FieldByName("ID").AsString();
    Announce(typ, newId);
    AnswerJSON(response, "{\"id\": " + newId + "}");
}

void SaveRessource(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    SaveItem(request, response, session, false);
}

void SaveSchaden(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    SaveItem(request, response, session, true);
}

void CloseRessource(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    CloseTyped(request, session, "R", kRNichtGefunden, "R");
}

void CloseSchaden(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    CloseTyped(request, session, "S", kSNichtGefunden, "S");
}

// The INSERT ... SELECT of VorlageAnwenden hands back no IDs, so the new rows are found again by
// type, user and the template's names. An older open row of the same user and name is announced
// too. The condition on HAUPTABSCHNITT must match that of the INSERT it follows. Newest rows come
// first, at most 200.
void AnnounceAdded(TDBConnection& conn, const char* typ, const std::string& vorlage, bool haupt,
                   const std::string& user) {
    TQuery q(conn,
             std::string("SELECT ID FROM abschnittsverwaltung WHERE TYP = :typ AND CLOSE_TIME IS NULL AND "
                         "ADD_USER = :user AND BEZEICHNUNG IN (SELECT BEZEICHNUNG FROM standard_abschnitte "
                         "WHERE VORLAGE = :vorlage AND ") +
                 (haupt ? "(HAUPTABSCHNITT IS NULL OR HAUPTABSCHNITT = '')"
                        : "HAUPTABSCHNITT IS NOT NULL AND HAUPTABSCHNITT <> ''") +
                 ") ORDER BY ID DESC LIMIT 200");
    q.ParamByName("typ").SetString(typ);
    q.ParamByName("user").SetString(user);
    q.ParamByName("vorlage").SetString(vorlage);
    q.Open();
    for (; !q.Eof(); q.Next()) Announce(typ, q.FieldByName("ID").AsString());
}

// The order of the two passes matters: sub-sectors are attached to open sectors by name, so the
// template's main sectors must be in the table before the second INSERT runs.
void VorlageAnwenden(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)response;
    std::string vorlage = ModulParam(request, "vorlage");
    if (vorlage.empty()) throw TRefusal("Ungültiger Aufruf: Vorlage darf nicht leer sein");
    std::string user = User(session);
    auto conn = GetDBConnection();
    {
        // A template row without HAUPTABSCHNITT becomes a sector at the top level, PARENT -1.
        // IFNULL turns missing template values into empty texts.
        TQuery q(
            *conn,
            "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, AL_RUFNAME, AL_NAME, AL_KANAL, "
            "TAKTZEICHEN, ADD_USER, LASTCHANGE_USER, UNIQUE_ID) SELECT 'EA', IFNULL(BEZEICHNUNG, ''), -1, "
            "IFNULL(RUFNAME, ''), IFNULL(EAL, ''), IFNULL(KANAL, ''), IFNULL(TZ, ''), :user, :user, UUID() "
            "FROM standard_abschnitte WHERE VORLAGE = :vorlage AND (HAUPTABSCHNITT IS NULL OR "
            "HAUPTABSCHNITT = '') ORDER BY ID");
        q.ParamByName("user").SetString(user);
        q.ParamByName("vorlage").SetString(vorlage);
        q.ExecSQL();
    }
    AnnounceAdded(*conn, "EA", vorlage, true, user);
    {
        // The join takes every open sector of the fitting name, not just those added above. If the
        // template puts one sub-sector under "Nord" and two open sectors are called "Nord", both
        // get one. With :alle = 0 sectors that have a staff function drop out of the join; a
        // missing session counts as 1.
        TQuery q(
            *conn,
            "INSERT INTO abschnittsverwaltung (TYP, BEZEICHNUNG, PARENT, AL_RUFNAME, AL_NAME, AL_KANAL, "
            "TAKTZEICHEN, ADD_USER, LASTCHANGE_USER, UNIQUE_ID) SELECT 'UA', IFNULL(s.BEZEICHNUNG, ''), "
            "a.ID, IFNULL(s.RUFNAME, ''), IFNULL(s.EAL, ''), IFNULL(s.KANAL, ''), IFNULL(s.TZ, ''), :user, "
            ":user, UUID() FROM standard_abschnitte s JOIN abschnittsverwaltung a ON a.TYP = 'EA' AND "
            "a.CLOSE_TIME IS NULL AND a.BEZEICHNUNG = s.HAUPTABSCHNITT AND (:alle = 1 OR "
            "TRIM(IFNULL(a.VYXWEB_FUNKTION, '')) = '') WHERE s.VORLAGE = :vorlage AND "
            "s.HAUPTABSCHNITT IS NOT NULL AND s.HAUPTABSCHNITT <> '' ORDER BY s.ID, a.ID");
        // a department adds nothing below the sector of a staff function
        q.ParamByName("alle").SetInteger(session && SameText(session->Context().Userlevel, "abteilung") ? 0
                                                                                                        : 1);
        q.ParamByName("user").SetString(user);
        q.ParamByName("vorlage").SetString(vorlage);
        q.ExecSQL();
    }
    AnnounceAdded(*conn, "UA", vorlage, false, user);
}
} // namespace

bool IsAbschnittAdmin(const TSession* session) {
    return IsAdminSession(session);
}

// Closes this one row and leaves nodes below it and ABSCHNITT_ID alone; RemoveEntry clears the
// latter itself. The test on CLOSE_TIME keeps the first closing time and user when it is called
// again. It uses its own connection, so it is not part of a transaction the caller has open.
void CloseAbschnittEntry(int id, const std::string& user) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "UPDATE abschnittsverwaltung SET CLOSE_TIME = NOW(), LASTCHANGE = NOW(), CLOSE_USER = :user, "
             "LASTCHANGE_USER = :user WHERE ID = :id AND CLOSE_TIME IS NULL");
    q.ParamByName("user").SetString(Utf8Copy(user, 50));
    q.ParamByName("id").SetInteger(id);
    q.ExecSQL();
}

// Moves a unit: filed under node 5 and called with 8, it closes the entry for 5, inserts one for 8
// and sets the unit's ABSCHNITT_ID to 8. It takes FilingLock itself and announces the unit after
// releasing it. An empty name changes nothing and returns an empty string instead of an ID.
std::string AbschnittAssignEinsatzmittel(TDBConnection& conn, int parent, const std::string& rufname,
                                         const std::string& user) {
    if (rufname.empty()) return std::string();
    std::string u = Utf8Copy(user, 50);
    int id;
    {
        std::lock_guard<std::mutex> lock(FilingLock());
        CloseOpenEntries(conn, "EM", rufname, u);
        id = InsertEntry(conn, "EM", rufname, parent, u);
        TQuery q(conn, "UPDATE einsatzmittel SET ABSCHNITT_ID = :parent WHERE RUFNAME = :rufname");
        q.ParamByName("parent").SetInteger(parent);
        q.ParamByName("rufname").SetString(rufname);
        q.ExecSQL();
    }
    Announce("EM", rufname);
    return std::to_string(id);
}

// Relies on a unique key over NAME to turn a second INSERT into an update. VISIBLE is set to 0
// only when the row is created; an existing row keeps its value.
void SaveAbschnittOption(TDBConnection& conn, const std::string& name, const std::string& value) {
    TQuery q(conn,
             "INSERT INTO optionen (NAME, WERT, VISIBLE) VALUES (:name, :wert, 0) ON DUPLICATE KEY UPDATE "
             "WERT = VALUES(WERT)");
    q.ParamByName("name").SetString(name);
    q.ParamByName("wert").SetString(value);
    q.ExecSQL();
}

void RegisterAbschnittsverwaltung() {
    RegisterMenuePunkt({"Einsätze", "Abschnittsverwaltung", "abschnittsverwaltung/abschnittsverwaltung", ""});

    const struct {
        const char* Name;
        TActionHandler Handler;
    } actions[] = {
        {"saveeinsatzleitung", SaveEinsatzleitung},
        {"createea", CreateEA},
        {"editea", EditEA},
        {"closeea", CloseEA},
        {"createua", CreateUA},
        {"editua", EditUA},
        {"closeua", CloseUA},
        {"addeinsatz", AddEinsatz},
        {"addeinsatzmittelauseinsatz", AddEinsatzmittelAusEinsatz},
        {"removeeinsatz", RemoveEinsatz},
        {"addem", AddEM},
        {"removeem", RemoveEM},
        {"saveressource", SaveRessource},
        {"closeressource", CloseRessource},
        {"saveschaden", SaveSchaden},
        {"closeschaden", CloseSchaden},
        {"vorlageanwenden", VorlageAnwenden},
    };
    // The prefix makes the full action name, for example "abschnittsverwaltung/createea". A
    // handler missing from the table above is not registered.
    for (const auto& a : actions) RegisterAction(std::string("abschnittsverwaltung/") + a.Name, a.Handler);
}

} // namespace vyx
