/*
 * Builds VYXServer.ini text from the shared test database options; extra comes last, so bare keys
 * in it fall into the [Datenbank] section.
 */
#include "konfigtestutil.h"

#include "support/testdb.h"

namespace vyx::test {

std::string ServerIniForTestDB(const std::string& extra) {
    const TDatabaseOptions& o = TestDatabase();
    return "[Server]\nPort=2200\n[Logging]\nLevel=5\n[Datenbank]\nHostname=" + o.Hostname +
           "\nPort=" + std::to_string(o.Port) + "\nDBName=" + o.Database + "\nUsername=" + o.User +
           "\nPassword=" + o.Passwort + "\n" + extra;
}

} // namespace vyx::test
