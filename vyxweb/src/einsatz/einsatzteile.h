#pragma once
// What the sector, resource, damage and patient actions of an incident share: the incident's number and
// open state, the session's user, text lengths against their columns, the incident log, coordinates.

#include <optional>
#include <string>
#include <string_view>

#include "common/db.h"
#include "core/request.h"
#include "core/sqlcore.h"

namespace vyx {

class TSession;

// The request's `einsatznummer` as integer; raises "Ungültiger Aufruf: Einsatznummer nicht korrekt".
int EinsatznummerParam(const TRequestInfo& request);
// True when the incident's status is "Geschlossen" (any case); raises for an unknown number.
bool EinsatzGeschlossen(int einsatznummer);
// Raises "Keine Berechtigung: Einsatz bereits geschlossen" for a closed incident.
void CheckEinsatzOffen(int einsatznummer);

// The session's `benutzer`, at most `maxZeichen` characters.
std::string SessionBenutzer(const TSession* session, size_t maxZeichen = 20);

// The column-length checks: SpaltenLaenge and CheckParamLaenge in core/sqlcore.h, CheckTextLaenge in
// common/textlaenge.h.

// One row of the incident log (`syslog_einsaetze`, typ 1).
void WriteEinsatzSyslog(TDBConnection& conn, const std::string& benutzer, int einsatznummer,
                        const std::string& eintrag);

// A coordinate the browser sends: "," or "." as decimal point; none when it is no finite number.
std::optional<double> StrToFloatInvariant(std::string_view text);

// A sector for a resource or a patient: -1 (none) or an open sector of the incident; else the
// TVYXError of the damages' sector check.
void CheckAbschnittOderOhne(TDBConnection& conn, int abschnittId, int einsatznummer);

// The actions on sectors, resources, damages and patients.
void RegisterEinsatzTeile();

} // namespace vyx
