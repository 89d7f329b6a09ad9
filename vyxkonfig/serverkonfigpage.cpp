/*
 * Loads, checks and saves the settings in the server's ini file and tries out the database login
 * they describe. Laden has to succeed before Speichern writes; between the two, FGeladen and
 * FKennwortNichtLesbar carry whether the file was read and whether its password was. A database
 * that cannot be reached only leaves a message, so the settings can still be corrected and saved.
 */
#include "vyxkonfig/serverkonfigpage.h"

#include <stdexcept>

#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/inifile.h"
#include "common/vyxserverkonfig.h"

namespace vyx {

TVYXDatabaseConnectionInfo VerbindungAus(const TServerFelder& Felder) {
    TVYXDatabaseConnectionInfo info;
    info.Reset();
    info.ServerName = Felder.DBServer;
    info.ServerPort = Felder.DBPort;
    info.DatabaseName = Felder.DBName;
    info.Username = Felder.User;
    info.Password = Felder.Passwort;
    info.CACertificate = Felder.CACertificate;
    // The database accounts require TLS, as the web server's connection uses it.
    info.SSLConnection = true;
    return info;
}

std::string CAWarnung(const std::string& CACertificate) {
    if (CACertificate.empty())
        return "Achtung: Ohne CA-Zertifikat wird nicht geprüft, ob der Datenbankserver der richtige ist.";
    if (!FileExists(CACertificate)) return "Achtung: Das CA-Zertifikat " + CACertificate + " gibt es nicht.";
    return std::string();
}

// Works on a connection of its own and closes it again, so a test leaves none open.
std::string VerbindungTesten(const TVYXDatabaseConnectionInfo& Info) {
    TVYXDatabase db;
    db.AssignKonfig(Info);
    db.OpenDatabase();
    std::string version = db.GetOptionString("DBVERSION", "unbekannt - Fehler");
    db.CloseDatabase();
    return version;
}

void TServerKonfigSeite::Laden() {
    // Cleared first: when a reload raises, Speichern refuses to write even if an earlier load had
    // succeeded.
    FGeladen = false;
    TVYXServerKonfig k;
    k.Dateiname = FFileName;
    // Has to be set before LadeEinstellungen, so that a password from another machine does not
    // stop the other fields from loading.
    k.FremdesKennwortZulassen = true;
    k.LadeEinstellungen();
    TServerFelder f;
    f.ServerPort = k.TCPServer.ServerPort;
    f.LogLevel = k.Logging.LogLevel;
    f.DBServer = k.VYXDatenbank.ServerName;
    f.DBPort = k.VYXDatenbank.ServerPort;
    f.DBName = k.VYXDatenbank.DatabaseName;
    f.User = k.VYXDatenbank.Username;
    f.Passwort = k.VYXDatenbank.Password;
    f.CACertificate = k.VYXDatenbank.CACertificate;
    FFelder = f;
    FGeladen = true;
    FKennwortNichtLesbar = k.KennwortNichtLesbar;
    FHinweis = FKennwortNichtLesbar ? KennwortFehlerText() : std::string();

    FDBFehler.clear();
    if (FKennwortNichtLesbar) return;
    // The file is loaded by now, so a connection error is kept as text instead of being raised.
    // FDBVersion then keeps its former value; a filled FDBFehler tells that it is not current.
    try {
        FDBVersion = VerbindungTesten(VerbindungAus(f));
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
    if (Felder.DBPort < 1 || Felder.DBPort > 65535)
        throw std::runtime_error("Der Datenbank-Port " + std::to_string(Felder.DBPort) +
                                 " ist ungültig (erlaubt sind 1 bis 65535).");
    if (Felder.LogLevel < 0 || Felder.LogLevel > 9)
        throw std::runtime_error("Wert für Log-Level ausserhalb des erlaubten Bereichs");
    TIniFile ini(FFileName);
    ini.WriteInteger("Server", "Port", Felder.ServerPort);
    ini.WriteInteger("Logging", "Level", Felder.LogLevel);
    ini.WriteString("Datenbank", "Hostname", Felder.DBServer);
    ini.WriteInteger("Datenbank", "Port", Felder.DBPort);
    ini.WriteString("Datenbank", "DBName", Felder.DBName);
    ini.WriteString("Datenbank", "Username", Felder.User);
    // An empty path is written only over an existing key, so clearing the field takes effect while
    // a file without the key does not gain one.
    if (!Felder.CACertificate.empty() || ini.ValueExists("Datenbank", "CACertificate"))
        ini.WriteString("Datenbank", "CACertificate", Felder.CACertificate);
    // A password that was readable is written as entered, even when empty. An unreadable one is
    // replaced only by new text, which also ends the unreadable state and its hint.
    if (!FKennwortNichtLesbar || !Felder.Passwort.empty()) {
        TVYXServerKonfig::WriteDatenbankPasswort(ini, Felder.Passwort);
        FKennwortNichtLesbar = false;
        FHinweis.clear();
    }
    // Becomes the new basis for Geaendert, and is reached only when no write has raised.
    FFelder = Felder;
}

} // namespace vyx
