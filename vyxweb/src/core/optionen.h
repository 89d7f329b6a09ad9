#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx {

class TDBConnection;
class TQuery;

// "SELECT Wert FROM Optionen WHERE Name = :Name": the value when exactly one row comes back, else the
// default.
std::string GetOption(std::string_view name, std::string_view def);
// Several options in one query on the given connection, each as GetOption reads it: the values in the
// order of the names (name, default).
std::vector<std::string> GetOptions(TDBConnection& conn,
                                    const std::vector<std::pair<std::string, std::string>>& namesAndDefaults);

// A select expression that reads one option within another statement, as GetOption reads it: the value
// when exactly one row has the name given in the parameter `param`, else NULL; named `alias`.
std::string OptionColumn(const std::string& param, const std::string& alias);
// The value of such a column in the query's current row, or the default.
std::string OptionValue(TQuery& q, const std::string& alias, std::string_view def);

} // namespace vyx
