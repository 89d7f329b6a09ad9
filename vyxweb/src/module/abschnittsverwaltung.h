#pragma once
// The organisation tree of the command post (table abschnittsverwaltung): operational sectors (EA),
// sub-sectors (UA) and the incidents, units, resources and damages filed under them; the incident
// command in three options.

#include <string>

#include "common/db.h"

namespace vyx {

class TSession;

// True when the session's admin level `stufe` (0 when it is no integer) is above 3.
bool IsAbschnittAdmin(const TSession* session);
// Closes the still open row with that ID, whatever its type (own connection).
void CloseAbschnittEntry(int id, const std::string& user);
// Files a unit under a node: closes its open EM entries, inserts the new one, sets the unit's
// ABSCHNITT_ID and announces it. Returns the new entry's ID, or "" for an empty call sign.
std::string AbschnittAssignEinsatzmittel(TDBConnection& conn, int parent, const std::string& rufname,
                                         const std::string& user);
// Inserts the option (VISIBLE 0) or updates only its value.
void SaveAbschnittOption(TDBConnection& conn, const std::string& name, const std::string& value);

} // namespace vyx
