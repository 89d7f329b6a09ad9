#pragma once
// Date-times that users give: those recording what happened (admissions, discharges, a helper's start and
// the end of a registration) and those planning ahead (absences, the end of an incident helper's shift,
// events of the station duty).

#include <string>
#include <string_view>

#include "common/db.h"
#include "common/sysformat.h"
#include "core/request.h"

namespace vyx {

inline constexpr const char* kEntlassungVorAufnahme =
    "Ungültiger Aufruf: Die Entlassung liegt vor der Aufnahme";

// Refuses a recorded date-time before the year 2000 or more than one day ahead of now.
void CheckEingabeZeitpunkt(TDateTime value, std::string_view feld);
// Refuses a planned date-time before the year 2000 or more than ten years ahead of now (a typo).
void CheckPlanZeitpunkt(TDateTime value, std::string_view feld);
// helfermodul::SetDateFieldFromParam, then CheckEingabeZeitpunkt for a date-time field that got a value.
void SetEingabeZeitFromParam(const TRequestInfo& request, TQuery& q, std::string_view field);
// The same with CheckPlanZeitpunkt.
void SetPlanZeitFromParam(const TRequestInfo& request, TQuery& q, std::string_view field);
// Refuses with `meldung` when both fields are set and the end lies before the beginning.
void CheckBeginnVorEnde(TQuery& q, std::string_view beginn, std::string_view ende,
                        const std::string& meldung);

} // namespace vyx
