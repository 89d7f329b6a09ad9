#include "einsatz/einsatzmittel.h"

#include "core/sqlcore.h"

namespace vyx {

bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer) {
    einsatznummer = 0;
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT EINSATZNUMMER FROM EINSATZMITTEL WHERE RUFNAME = :rufname");
    q.ParamByName("rufname").SetString(rufname);
    q.Open();
    if (q.Eof()) return false;
    einsatznummer = q.FieldByName("EINSATZNUMMER").AsInteger();
    return true;
}

} // namespace vyx
