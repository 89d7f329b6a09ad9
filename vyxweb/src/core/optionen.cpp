#include "core/optionen.h"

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

} // namespace vyx
