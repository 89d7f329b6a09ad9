#pragma once
#include <string>
#include <string_view>

namespace vyx {

// "SELECT Wert FROM Optionen WHERE Name = :Name": the value when exactly one row comes back, else the
// default.
std::string GetOption(std::string_view name, std::string_view def);

} // namespace vyx
