#pragma once
// What the core needs of the units: the incident a call sign is on.

#include <string>

namespace vyx {

// The incident number of the unit with that call sign; false when there is no such unit.
bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer);

} // namespace vyx
