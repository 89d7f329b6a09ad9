/*
 * Turns the [Database] section of an ini file into connection settings; the password is looked up
 * by its own function and handed in by the caller.
 */
#include "common/vyxwebdatenbank.h"

#include "common/dpapi.h"
#include "common/inifile.h"

namespace vyx {

TDBConfig VyxwebDBConfig(const TIniFile& Ini, const std::string& Passwort) {
    TDBConfig c;
    c.Database = Ini.ReadString("Database", "Database", "VYXdb");
    c.Host = Ini.ReadString("Database", "Hostname", "127.0.0.1");
    c.User = Ini.ReadString("Database", "User", "root");
    c.Password = Passwort;
    const int32_t port = Ini.ReadInteger("Database", "Port", 3306);
    // Values outside 1 to 65535 fall back to 3306, so -1 is not wrapped into a huge unsigned port.
    c.Port = port > 0 && port <= 65535 ? unsigned(port) : 3306;
    c.CACertificate = Ini.ReadString("Database", "CACertificate", "");
    c.UseSSL = true;
    return c;
}

std::string VyxwebDBPasswort(const TIniFile& Ini) {
    if (Ini.ValueExists("Database", "Passwort_enc"))
        return DPAPIUnprotect(Ini.ReadString("Database", "Passwort_enc", ""));
    return Ini.ReadString("Database", "Passwort", "");
}

} // namespace vyx
