#pragma once
// Access by object: an action that names its object by an id gets the check a request naming the
// object's incident, situation, function or station gets (levels "abteilung", "abschnitt", "uhs" and
// "betreuung"; no check for the others).

#include <string>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

enum class TObjektArt {
    Abschnittsknoten,   // abschnittsverwaltung.ID
    Erinnerung,         // erinnerungen.ID
    Checkliste,         // checklisten.ID
    ChecklistenEintrag, // checklisten_inhalt.ID
    Helfer,             // helfer.ID
    Patient,            // patienten.ID
    Aufgabe,            // aufgaben.ID
};

// Refuses (403) when the session may not reach the object; an object that does not exist passes (its
// handler reports it).
void CheckObjektZugriff(const TSession* session, TObjektArt art, int id);

// The objects the action of a request "/action/<name>" names by id, each checked as above.
void CheckActionObjekte(const TSession* session, const TRequestInfo& request);

// A sector-tree node may be opened: for "abschnitt" it hangs under an open node of the function (or is
// one), for "abteilung" every incident filed at or below it is released to the department.
void CheckAbschnittsknoten(const TSession* session, int id);

} // namespace vyx
