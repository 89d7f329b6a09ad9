#pragma once
// The name rules of incoming API data: how a user column is filled from the client's user name
// ([Benutzer] NameModus and NameTrennzeichen of vyxapi.ini).

#include <string>

namespace vyx {

// Reads the section Benutzer of vyxapi.ini when the file exists (at the API start-up).
void LoadApiNameSettings();
// 0: the client's user name, 1: the column as sent, 2: user name, separator and the sent value.
int NameModus();
const std::string& NameTrennzeichen();

} // namespace vyx
