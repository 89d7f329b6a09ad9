#pragma once
// Date-times that users give for admissions, discharges, helper times and absences.

#include <string>
#include <string_view>

#include "common/db.h"
#include "common/sysformat.h"
#include "core/request.h"

namespace vyx {

inline constexpr const char* kEntlassungVorAufnahme =
    "Ungültiger Aufruf: Die Entlassung liegt vor der Aufnahme";

// Refuses a date-time before the year 2000 or more than one day ahead of now.
void CheckEingabeZeitpunkt(TDateTime value, std::string_view feld);
// helfermodul::SetDateFieldFromParam, then CheckEingabeZeitpunkt for a date-time field that got a value.
void SetEingabeZeitFromParam(const TRequestInfo& request, TQuery& q, std::string_view field);
// Refuses with `meldung` when both fields are set and the end lies before the beginning.
void CheckBeginnVorEnde(TQuery& q, std::string_view beginn, std::string_view ende,
                        const std::string& meldung);

} // namespace vyx
