#pragma once
// The IEF document: one incident between command systems as one JSON text of version "0.2" with its
// basic data, journal, units and sections.

#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"

namespace vyx {

// The document of an incident (empty strings and zero numbers for an unknown number); writes nothing.
std::string IEFExport(TDBConnection& conn, int einsatznummer);

// Creates a new incident from a document in one transaction and appends its telegrams to the list
// ("EINSATZ|NEW|" + number, then "UPDATE|EMITTEL|" + call sign per unit); the caller sends them.
// Returns the new number. Raises "Ungültiger Aufruf: ..." for a document that is not UTF-8 or no JSON object.
std::string IEFImport(TDBConnection& conn, std::string_view document, std::vector<std::string>& telegrams);

} // namespace vyx
