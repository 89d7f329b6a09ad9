/*
 * Reads settings from the table Optionen in three ways: one by name, several in one query, or as a
 * column inside another statement. In each, a name without exactly one row yields the caller's
 * default. OptionColumn and OptionValue belong together: the first builds the column, the second
 * reads it under the same alias.
 */
#include "core/optionen.h"

#include "common/collation.h"
#include "core/sqlcore.h"

namespace vyx {

std::string GetOption(std::string_view name, std::string_view def) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT Wert FROM Optionen WHERE Name = :Name");
    q.ParamByName("Name").SetString(name);
    q.Open();
    if (q.RecordCount() == 1) return q.FieldByName("Wert").AsString();
    return std::string(def);
}

std::vector<std::string>
GetOptions(TDBConnection& conn, const std::vector<std::pair<std::string, std::string>>& namesAndDefaults) {
    std::vector<std::string> values;
    if (namesAndDefaults.empty()) return values;
    std::string sql = "SELECT Name, Wert FROM Optionen WHERE Name IN (";
    // Three names give ":n0, :n1, :n2", bound by the same index below. The early return for no
    // names avoids "IN ()", which is not valid SQL.
    for (size_t i = 0; i < namesAndDefaults.size(); ++i) sql += (i ? ", :n" : ":n") + std::to_string(i);
    TQuery q(conn, sql + ")");
    for (size_t i = 0; i < namesAndDefaults.size(); ++i)
        q.ParamByName("n" + std::to_string(i)).SetString(namesAndDefaults[i].first);
    q.Open();
    for (const auto& [name, def] : namesAndDefaults) {
        // Names compare as the column's collation does; a name found twice counts as none.
        int found = 0;
        std::string value;
        // The rows need not come in the order of the names, so the result is walked from the start
        // again for each name.
        for (q.First(); !q.Eof(); q.Next()) {
            if (!SameCollatedText(q.Field(0).AsString(), name)) continue;
            ++found;
            value = q.Field(1).AsString();
        }
        values.push_back(found == 1 ? value : def);
    }
    return values;
}

std::string OptionColumn(const std::string& param, const std::string& alias) {
    // IFNULL turns a stored NULL into an empty text, so a NULL column means only that the count
    // was not one, and OptionValue can take it as the sign for the default.
    return "(SELECT IF(COUNT(*) = 1, IFNULL(MAX(Wert), ''), NULL) FROM Optionen WHERE Name = :" + param +
           ") AS " + alias;
}

std::string OptionValue(TQuery& q, const std::string& alias, std::string_view def) {
    TField& f = q.FieldByName(alias);
    return f.IsNull() ? std::string(def) : f.AsString();
}

} // namespace vyx
