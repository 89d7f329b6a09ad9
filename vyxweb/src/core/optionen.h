#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx {

class TDBConnection;

// "SELECT Wert FROM Optionen WHERE Name = :Name": the value when exactly one row comes back, else the
// default.
std::string GetOption(std::string_view name, std::string_view def);
// Several options in one query on the given connection, each as GetOption reads it: the values in the
// order of the names (name, default).
std::vector<std::string> GetOptions(TDBConnection& conn,
                                    const std::vector<std::pair<std::string, std::string>>& namesAndDefaults);

} // namespace vyx
