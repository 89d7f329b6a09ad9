/*
 * Decides whether a login with a restricted level may touch the objects a request names by id.
 * CheckActionObjekte looks the action up in a table, sends each id found there to
 * CheckObjektZugriff and then applies the extra rules for changes to the sector tree.
 * CheckObjektZugriff reads the object's incident, situation and function from the database and
 * passes them to the checks for those values; tree nodes take their own path through
 * CheckAbschnittsknoten. A refusal leaves as an exception and a plain return means allowed, so the
 * checks must run before the action changes anything.
 */
#include "auth/objektzugriff.h"

#include <stdexcept>
#include <vector>

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {

std::string Level(const TSession* s) {
    return LoginContext(s).Userlevel;
}

// The gate at the head of the three public checks: a level not named here passes them all without
// a query. A new level that is to be limited has to be added here first.
bool IsRestricted(const std::string& level) {
    return SameText(level, "abteilung") || SameText(level, "abschnitt") || IsStationLevel(level);
}

// The incident, situation and function of an object; every column may be NULL.
const char* ObjektSQL(TObjektArt art) {
    // CheckObjektZugriff reads the columns by position: 0 incident, 1 situation, 2 function. A
    // table without such a column supplies NULL in its place, which skips that check, so each new
    // query must keep all three in this order.
    switch (art) {
    case TObjektArt::Erinnerung:
        return "SELECT EINSATZNUMMER, LAGE, FUNKTION FROM erinnerungen WHERE ID = :id";
    case TObjektArt::Checkliste:
        return "SELECT EINSATZNUMMER, NULL AS LAGE, NULL AS FUNKTION FROM checklisten WHERE ID = :id";
    case TObjektArt::ChecklistenEintrag:
        // An entry has no incident of its own and takes the one of its list. Through the inner
        // join an entry without a list gives no row and is treated like an object that does not
        // exist.
        return "SELECT c.EINSATZNUMMER, NULL AS LAGE, NULL AS FUNKTION FROM checklisten_inhalt i JOIN "
               "checklisten c ON c.ID = i.CHECKLISTEN_ID WHERE i.ID = :id";
    case TObjektArt::Helfer:
        return "SELECT EINSATZNUMMER, NULL AS LAGE, NULL AS FUNKTION FROM helfer WHERE ID = :id";
    case TObjektArt::Patient:
        return "SELECT EINSATZNUMMER, NULL AS LAGE, NULL AS FUNKTION FROM patienten WHERE ID = :id";
    case TObjektArt::Aufgabe:
        // A task keeps its situation inside the JSON text of WERT. Text that is not JSON yields
        // NULL and so counts as a task without a situation.
        return "SELECT EINSATZNUMMER, IF(JSON_VALID(WERT), JSON_VALUE(WERT, '$.lage_id'), NULL) AS LAGE, "
               "NULL AS FUNKTION FROM aufgaben WHERE ID = :id";
    case TObjektArt::Abschnittsknoten:
        // Nodes have no query here and get nullptr. The caller has to branch off to
        // CheckAbschnittsknoten before it builds a query from the result.
        break;
    }
    return nullptr;
}

// The incident numbers filed at or below a node (its open entries; the node itself when it is one).
std::vector<std::string> EinsaetzeUnter(TDBConnection& conn, int id) {
    // Walks down from the node. The start row is taken even when it is closed, children only while
    // they are open, so whatever hangs below a closed child is not reached. UNION drops rows
    // already found, which ends the walk when parent links form a loop.
    TQuery q(conn, "WITH RECURSIVE unten (id, typ, bezeichnung) AS (\n"
                   "SELECT id, typ, bezeichnung FROM abschnittsverwaltung WHERE id = :id\n"
                   "UNION\n"
                   "SELECT c.id, c.typ, c.bezeichnung FROM unten u JOIN abschnittsverwaltung c ON c.parent = "
                   "u.id WHERE c.CLOSE_TIME IS NULL)\n"
                   "SELECT DISTINCT bezeichnung FROM unten WHERE typ = 'Einsatz'");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    std::vector<std::string> r;
    for (; !q.Eof(); q.Next()) r.push_back(q.Field(0).AsString());
    return r;
}

// Action stands in lower case because the path is lowered before the comparison. An action that
// names two objects has two rows, as saveressource has for id and parent. Without a row an action
// gets no check by id, so a new action that names an object needs one.
struct TObjektParam {
    const char* Action;
    const char* Param;
    TObjektArt Art;
};

// The actions that name an object by id, and the parameter that names it.
const TObjektParam kObjektParams[] = {
    {"abschnittsverwaltung/editea", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/closeea", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/editua", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/closeua", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/createua", "parent", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/addeinsatz", "parent", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/addeinsatzmittelauseinsatz", "parent", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/removeeinsatz", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/addem", "parent", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/removeem", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/saveressource", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/saveressource", "parent", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/closeressource", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/saveschaden", "id", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/saveschaden", "parent", TObjektArt::Abschnittsknoten},
    {"abschnittsverwaltung/closeschaden", "id", TObjektArt::Abschnittsknoten},
    {"erinnerungen/saveerinnerung", "id", TObjektArt::Erinnerung},
    {"erinnerungen/erinnerungquittieren", "id", TObjektArt::Erinnerung},
    {"checklisten/close", "id", TObjektArt::Checkliste},
    {"checklisten/setstatus", "id", TObjektArt::ChecklistenEintrag},
    {"checklisten/setkommentar", "id", TObjektArt::ChecklistenEintrag},
    {"einsatz/savehelfer", "helferid", TObjektArt::Helfer},
    {"einsatz/deletehelfer", "helferid", TObjektArt::Helfer},
    {"einsatz/savepatient", "id", TObjektArt::Patient},
    {"einsatz/deletepatient", "id", TObjektArt::Patient},
    {"manv/savemanvpatient", "patid", TObjektArt::Patient},
    {"manv/savepatientenverlauf", "patid", TObjektArt::Patient},
    {"manv/ivenamanvzuweisung", "patient_id", TObjektArt::Patient},
    {"uhs/entlassungstornieren", "patid", TObjektArt::Patient},
    {"betreuung/saveabwesenheit", "BETROFFENER_ID", TObjektArt::Patient},
    {"aufgaben/setstatus", "id", TObjektArt::Aufgabe},
    {"aufgaben/setkommentar", "id", TObjektArt::Aufgabe},
    {"aufgaben/setfunktion", "id", TObjektArt::Aufgabe},
    {"aufgaben/delete", "id", TObjektArt::Aufgabe},
    {"llm/tasks/get", "aufgabe_id", TObjektArt::Aufgabe},
};

// For a department: the node (or entry) and the open nodes above it carry no staff function. A
// function's part of the tree belongs to its sector leader.
void CheckAbteilungAenderung(TDBConnection& conn, int id) {
    // Walks up from the entry through open parents and stops at a closed one. If node 7 has no
    // function but its open parent 3 carries one, the query returns the function of 3 and the
    // change is refused. NULL and blanks both count as no function, and one hit is enough.
    TQuery q(conn, "WITH RECURSIVE oben (id, parent, vyxweb_funktion) AS (\n"
                   "SELECT id, parent, vyxweb_funktion FROM abschnittsverwaltung WHERE id = :id\n"
                   "UNION\n"
                   "SELECT p.id, p.parent, p.vyxweb_funktion FROM oben o\n"
                   "JOIN abschnittsverwaltung p ON p.id = o.parent WHERE p.CLOSE_TIME IS NULL)\n"
                   "SELECT vyxweb_funktion FROM oben WHERE TRIM(IFNULL(vyxweb_funktion, '')) <> '' LIMIT 1");
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (!q.Eof())
        throw TRefusal("Keine Berechtigung: Der Abschnitt gehört zur Funktion " + q.Field(0).AsString() +
                           " und kann von einer Abteilung nicht geändert werden.",
                       403);
}

// The open entry of an incident or a unit that a filing would close (0 when there is none).
int OffenerEintrag(TDBConnection& conn, const char* typ, const std::string& bezeichnung) {
    // With several open entries the one with the lowest ID is taken. The caller uses the result as
    // a condition, so 0 can stand for "none" only as long as no entry has the ID 0.
    TQuery q(conn, "SELECT ID FROM abschnittsverwaltung WHERE TYP = :typ AND BEZEICHNUNG = :bezeichnung AND "
                   "CLOSE_TIME IS NULL ORDER BY ID LIMIT 1");
    q.ParamByName("typ").SetString(typ);
    q.ParamByName("bezeichnung").SetString(bezeichnung);
    q.Open();
    return q.Eof() ? 0 : q.Field(0).AsInteger();
}

// One text for both refusals of a sector login: opening a top-level sector, and naming a parent
// that is not open.
const char* const kNurEigenerAbschnitt =
    "Keine Berechtigung: Ein Abschnitt legt neue Abschnitte nur unter seinem eigenen Abschnitt an.";

// What a department or a sector login may not change in the sector tree, beyond the nodes it may open.
void CheckAbschnittAenderung(const TSession* session, const std::string& action,
                             const TRequestInfo& request) {
    // Runs after the checks by id, so nodes named in the request have already been tested for
    // reach when these rules apply.
    if (!StartsStr("abschnittsverwaltung/", action)) return;
    const std::string level = Level(session);
    if (SameText(level, "abschnitt")) {
        // a sector login works below its own node: it opens no sector on the top level
        if (action == "abschnittsverwaltung/createea" || action == "abschnittsverwaltung/vorlageanwenden")
            throw TRefusal(kNurEigenerAbschnitt, 403);
        // nor below a node that does not exist (which would stand on the top level)
        auto conn = GetDBConnection();
        // The table is searched again for rows whose parameter is "parent", so an action that
        // creates below a node is covered as soon as it has its row there. The earlier check by id
        // lets an unknown node pass, which is why existence is tested here.
        for (const auto& o : kObjektParams) {
            if (action != o.Action || std::string(o.Param) != "parent") continue;
            const std::string value = Trim(GetUniqueParam(o.Param, request.Params));
            auto id = TryStrToInt(value);
            if (!id) continue;
            // A closed node gives no row either, so a sector login cannot file anything below a
            // sector that has been closed.
            TQuery e(*conn, "SELECT ID FROM abschnittsverwaltung WHERE ID = :id AND CLOSE_TIME IS NULL");
            e.ParamByName("id").SetInteger(*id);
            e.Open();
            if (e.Eof()) throw TRefusal(kNurEigenerAbschnitt, 403);
        }
        return;
    }
    if (!SameText(level, "abteilung")) return;
    auto conn = GetDBConnection();
    // Each node the action names is tested, so for saveressource both the entry itself and its new
    // parent must be free of a staff function up the tree.
    for (const auto& o : kObjektParams) {
        if (action != o.Action || o.Art != TObjektArt::Abschnittsknoten) continue;
        if (auto id = TryStrToInt(Trim(GetUniqueParam(o.Param, request.Params))))
            CheckAbteilungAenderung(*conn, *id);
    }
    // filing an incident or a unit elsewhere takes it out of its node
    const char* typ = nullptr;
    std::string name;
    if (action == "abschnittsverwaltung/addeinsatz") {
        typ = "Einsatz";
        // The detour through a number brings the text into plain decimal form before it is
        // compared with BEZEICHNUNG. Anything that is no number leaves the name empty and skips
        // the lookup.
        if (auto n = TryStrToInt(Trim(GetUniqueParam("einsatznummer", request.Params))))
            name = std::to_string(*n);
    } else if (action == "abschnittsverwaltung/addem") {
        typ = "EM";
        name = GetUniqueParam("rufname", request.Params);
    }
    // The walk starts at the existing entry itself, so a function on the entry counts as well as
    // one on the nodes above its present place. Without an open entry nothing is moved and there
    // is nothing to test.
    if (typ && !name.empty())
        if (int entry = OffenerEintrag(*conn, typ, name)) CheckAbteilungAenderung(*conn, entry);
}

} // namespace

// Tests in a fixed order: existence, station, the function for a sector login, then the incidents
// below. The station is turned away before the function query, so that query runs for sector
// logins alone.
void CheckAbschnittsknoten(const TSession* session, int id) {
    const std::string level = Level(session);
    if (!IsRestricted(level)) return;
    auto conn = GetDBConnection();
    {
        TQuery e(*conn, "SELECT ID FROM abschnittsverwaltung WHERE ID = :id");
        e.ParamByName("id").SetInteger(id);
        e.Open();
        // Comes before the station refusal, so even a station gets the handler's own answer for an
        // unknown id.
        if (e.Eof()) return;
    }
    if (IsStationLevel(level))
        Refuse("Keine Berechtigung: Die Station " + session->Context().Funktion +
               " hat keinen Zugriff auf die Abschnittsverwaltung");
    if (SameText(level, "abschnitt")) {
        // The node itself or one of the open nodes above it belongs to the function; UNION ends the
        // walk when the parent links form a loop.
        TQuery q(*conn, "WITH RECURSIVE oben (id, parent, vyxweb_funktion) AS (\n"
                        "SELECT id, parent, vyxweb_funktion FROM abschnittsverwaltung WHERE id = :id\n"
                        "UNION\n"
                        "SELECT p.id, p.parent, p.vyxweb_funktion FROM oben o\n"
                        "JOIN abschnittsverwaltung p ON p.id = o.parent WHERE p.CLOSE_TIME IS NULL)\n"
                        "SELECT id FROM oben WHERE vyxweb_funktion = :funktion LIMIT 1");
        q.ParamByName("id").SetInteger(id);
        q.ParamByName("funktion").SetString(session->Context().Funktion);
        q.Open();
        // No row means that neither the node nor an open node above it carries the function. A
        // closed node ends the way up, so a function found only above it does not help.
        if (q.Eof())
            throw std::runtime_error("Abschnitt " + session->Context().Benutzer +
                                     " hat keine Berechtigung für den Abschnitt " + std::to_string(id));
    }
    // An exception for one incident ends the loop, so the node opens only when its incidents pass
    // one and all. Names that are no number are skipped.
    for (const auto& enr : EinsaetzeUnter(*conn, id)) {
        auto n = TryStrToInt(enr);
        if (n) CheckAbteilungEinsatz(session, *n);
    }
}

// Checks one object in steps: nodes and station patients go to their own functions, the rest is
// judged by the three columns of ObjektSQL. A column that is NULL sets no limit.
void CheckObjektZugriff(const TSession* session, TObjektArt art, int id) {
    const std::string level = Level(session);
    if (!IsRestricted(level)) return;
    // Must stay ahead of the query below, since ObjektSQL has no text for a node and returns
    // nullptr.
    if (art == TObjektArt::Abschnittsknoten) return CheckAbschnittsknoten(session, id);
    // Patients are the one kind a station may reach, by its own check. The other kinds are refused
    // for a station further down, as soon as the row exists.
    if (art == TObjektArt::Patient && IsStationLevel(level)) return CheckUHSPatient(session, id);
    auto conn = GetDBConnection();
    TQuery q(*conn, ObjektSQL(art));
    q.ParamByName("id").SetInteger(id);
    q.Open();
    if (q.Eof()) return;
    if (IsStationLevel(level))
        Refuse("Keine Berechtigung: Die Station " + session->Context().Funktion +
               " hat keinen Zugriff auf dieses Objekt");
    TField& enr = q.Field(0);
    TField& lage = q.Field(1);
    TField& funktion = q.Field(2);
    // NULL and 0 both mean that the object belongs to no incident. Both checks are called whatever
    // the level is; the second takes the number as text.
    if (!enr.IsNull() && enr.AsInteger() > 0) {
        CheckAbteilungEinsatz(session, enr.AsInteger());
        CheckAbschnittEinsatz(session, std::to_string(enr.AsInteger()));
    }
    // For a task this value comes out of free JSON, so it may be text, blank or 0. Only a positive
    // number is taken as a situation.
    if (!lage.IsNull()) {
        auto l = TryStrToInt(Trim(lage.AsString()));
        if (l && *l > 0) CheckLageFunktion(session, *l);
    }
    // An empty function means that the object is tied to nobody. Otherwise it must equal the
    // function of the login, capitals aside.
    if (!funktion.IsNull() && !funktion.AsString().empty() &&
        !SameText(funktion.AsString(), session->Context().Funktion))
        Refuse("Keine Berechtigung: Das Objekt gehört der Funktion " + funktion.AsString());
}

// The entry point for a whole request. Paths outside /action/ and levels without limits return at
// once, before any database access.
void CheckActionObjekte(const TSession* session, const TRequestInfo& request) {
    if (!IsRestricted(Level(session))) return;
    // Lowered so that the spelling of the address makes no difference: /Action/Aufgaben/Delete is
    // checked like aufgaben/delete.
    const std::string path = Utf8LowerCase(request.Document);
    if (!StartsStr("/action/", path)) return;
    // 8 is the length of "/action/", so what remains has the form of the table's Action column.
    const std::string action = path.substr(8);
    for (const auto& o : kObjektParams) {
        // The loop goes on after a hit, because a second row may name another parameter:
        // saveressource with id 12 and parent 5 has both nodes checked.
        if (action != o.Action) continue;
        const std::string value = Trim(GetUniqueParam(o.Param, request.Params));
        // A value that is no number names no object; the handler refuses it.
        if (auto id = TryStrToInt(value)) CheckObjektZugriff(session, o.Art, *id);
    }
    // Last, because its rules for the parent build on nodes that have already passed the check by
    // id.
    CheckAbschnittAenderung(session, action, request);
}

} // namespace vyx
