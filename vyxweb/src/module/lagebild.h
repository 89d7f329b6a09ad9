#pragma once
// Manual entry of situation-picture values: a record per area, category, subcategory and type, with a
// severity derived from thresholds scaled by population or entered by hand.

#include <optional>
#include <string>
#include <string_view>

#include "common/sysformat.h"

namespace vyx {

struct TLagebildTyp {
    bool ManuellErlaubt = false;
    bool ManuellSeverity = false;
    double Schwelle[4] = {0, 0, 0, 0};
    bool SchwelleVorhanden[4] = {false, false, false, false};
    double FaktorEWZ = 0;
};

// "TEXT", "INT", "FLOAT" or "BOOL" (trimmed, upper case); "TEXT" for anything else.
std::string NormalizeWertTyp(std::string_view wertTyp);
// The trimmed text as integer limited to -1 .. 4; -1 when it is no integer.
int ClampSeverity(std::string_view text);
// The numeric value of a record: "BOOL" only "1" or "0", "INT" and "FLOAT" a decimal number with "." or
// ","; none for "TEXT" or an unreadable value.
std::optional<double> ParseNumericWert(std::string_view wert, std::string_view wertTyp);
// value × factor ÷ max(population, 3500); unchanged when factor or population is not above 0.
double ScaleByPopulation(double value, double factor, double population);
// -1 without thresholds; else the highest level whose threshold is reached (ascending or descending
// thresholds), 0 when none is.
int SeverityFromThresholds(double scaled, const TLagebildTyp& typ);
// "yyyy-mm-dd hh:nn" ("T" allowed between date and time); none when empty or unreadable.
std::optional<TDateTime> ParseEndTime(std::string_view text);
// 1 for "1", "TRUE" or "ON" (trimmed, any case), else 0.
int LagebildFlag(std::string_view text);

} // namespace vyx
