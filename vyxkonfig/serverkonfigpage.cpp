#include "vyxkonfig/serverkonfigpage.h"

#include <stdexcept>

#include "common/inifile.h"
#include "common/vyxdatenbank.h"
#include "common/vyxserverkonfig.h"

namespace vyx {

void TServerKonfigSeite::Laden() {
    FGeladen = false;
    TVYXServerKonfig k;
    k.Dateiname = FFileName;
    k.LadeEinstellungen();
    TServerFelder f;
    f.ServerPort = k.TCPServer.ServerPort;
    f.LogLevel = k.Logging.LogLevel;
    f.DBServer = k.VYXDatenbank.ServerName;
    f.DBName = k.VYXDatenbank.DatabaseName;
    f.User = k.VYXDatenbank.Username;
    f.Passwort = k.VYXDatenbank.Password;
    FFelder = f;
    FGeladen = true;

    FDBFehler.clear();
    try {
        // The database accounts require TLS, as the web server's connection uses it.
        TVYXDatabaseConnectionInfo info = k.VYXDatenbank;
        info.SSLConnection = true;
        TVYXDatabase db;
        db.AssignKonfig(info);
        db.OpenDatabase();
        FDBVersion = db.GetOptionString("DBVERSION", "unbekannt - Fehler");
        db.CloseDatabase();
    } catch (const std::exception& e) {
        FDBFehler = std::string("Fehler beim Verbindungsversuch zur Datenbank: ") + e.what();
    }
}

void TServerKonfigSeite::Speichern(const TServerFelder& Felder) {
    if (!FGeladen)
        throw std::runtime_error(
            "Die Einstellungen wurden nicht geladen und werden daher nicht gespeichert.");
    if (Felder.ServerPort < 1 || Felder.ServerPort > 65535)
        throw std::runtime_error("Der Server-Port " + std::to_string(Felder.ServerPort) +
                                 " ist ungültig (erlaubt sind 1 bis 65535).");
    if (Felder.LogLevel < 0 || Felder.LogLevel > 9)
        throw std::runtime_error("Wert für Log-Level ausserhalb des erlaubten Bereichs");
    TIniFile ini(FFileName);
    ini.WriteInteger("Server", "Port", Felder.ServerPort);
    ini.WriteInteger("Logging", "Level", Felder.LogLevel);
    ini.WriteString("Datenbank", "Hostname", Felder.DBServer);
    ini.WriteString("Datenbank", "DBName", Felder.DBName);
    ini.WriteString("Datenbank", "Username", Felder.User);
    TVYXServerKonfig::WriteDatenbankPasswort(ini, Felder.Passwort);
    FFelder = Felder;
}

} // namespace vyx
