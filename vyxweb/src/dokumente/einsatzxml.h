#pragma once
// The XML document `einsatzdaten` of an incident: the incident row, its patients, measures, feedback,
// unit deployments, journal, open sections, damages and resources, one element per row and one child
// per column. The import creates a new incident with new ids, re-maps the section references, creates
// missing units as foreign vehicles and notes in a measure of the new incident what it could not take.

#include <string>
#include <vector>

#include "common/db.h"
#include "dokumente/xmlwerte.h"

namespace vyx {

// The document of an incident (an element without children for an unknown number); raises on a
// database failure, so that no incomplete document is handed out.
std::string ExportEinsatzXML(int einsatznummer);
std::string ExportEinsatzXML(TDBConnection& conn, int einsatznummer);
// The row elements of an opened query, or "" without rows; `dropped` counts the control characters left out.
std::string RowsToXML(TQuery& q, const std::string& elementName, size_t& dropped);

// Imports a document as a new incident in one transaction and sends its telegrams after the commit;
// returns the new number. Raises "Ungültiger Aufruf: Die Datei enthält keinen Einsatz" for a document
// without a usable `einsatzkopf`.
std::string ImportEinsatzXML(const std::string& text);
// The same on a given connection; the telegrams are appended to the list instead of being sent.
std::string ImportEinsatzXML(TDBConnection& conn, const std::string& text,
                             std::vector<std::string>& telegrams);

// True for the six detail elements (any case): patienten, massnahmen, ressourcen_einsatz, ea_schaeden,
// rueckmeldungen, einsatzverlauf.
bool IsXMLDetailTable(const std::string& name);

} // namespace vyx
