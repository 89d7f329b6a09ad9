/*
 * Loads the server's settings from an ini file and writes them back. The constructor remembers the
 * file name and loads at once; loading fills a second record and replaces the object only when
 * every value has been read and checked. Loading can also change the file: a database password
 * found in clear text is normally stored again in protected form and its clear key deleted. Saving
 * uses the same helper for the password, and the same section and key names, so a key renamed on
 * one side must be renamed on the other.
 */
#include "common/vyxserverkonfig.h"

#include <optional>
#include <stdexcept>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/inifile.h"
#include "common/textutil.h"

namespace vyx {

namespace {
// Section names shared by loading and saving; changing one cuts off the values in existing files.
constexpr const char* kServer = "Server";
constexpr const char* kPfade = "Pfade";
constexpr const char* kLogging = "Logging";
constexpr const char* kDatenbank = "Datenbank";
constexpr const char* kSchnittstellen = "Schnittstellen";

// The range error names the file, the key and the value.
int32_t CheckLevel(int32_t level, const char* message, const std::string& file, const char* key) {
    // Both ends are allowed: 0 and 9 pass, -1 and 10 throw. A caller must therefore replace the -1
    // for "not set" beforehand.
    if (level < 0 || level > 9)
        throw std::out_of_range(std::string(message) + ": Datei " + file + ", Schlüssel [" + kLogging + "] " +
                                key + ", Wert " + std::to_string(level) + " (erlaubt sind 0 bis 9)");
    return level;
}
} // namespace

// Dateiname has to be set before the body runs, since LadeEinstellungen reads it.
// FremdesKennwortZulassen still has its initial value during this first load.
TVYXServerKonfig::TVYXServerKonfig(const std::string& DateinameKonfig) : Dateiname(DateinameKonfig) {
    LadeEinstellungen();
}

// LadeEinstellungen appends "tmp/" and "log/" directly, so the result must end with a separator.
std::string TVYXServerKonfig::ApplicationFolder() {
    return ExtractFilePath(ExecutablePath());
}

// Leaves the password under Password_enc only, for loading and saving alike.
void TVYXServerKonfig::WriteDatenbankPasswort(TIniFile& Ini, const std::string& Password) {
    // Written before the clear key goes, so an interrupted write loses no password.
    Ini.WriteString(kDatenbank, "Password_enc", DPAPIProtect(Password, true));
    Ini.DeleteKey(kDatenbank, "Password");
}

void TVYXServerKonfig::LadeEinstellungen() {
    if (Dateiname.empty()) throw std::runtime_error("Konfigurationsdatei nicht angegeben.");
    // The reads below carry fallback values; a missing file is refused here rather than answered
    // with them.
    if (!FileExists(Dateiname))
        throw std::runtime_error("Konfigurationsdatei " + Dateiname + " konnte nicht gefunden werden.");
    TIniFile ini(Dateiname);

    // Everything is read into a copy first: a failure leaves the records as they were.
    TVYXServerKonfig k;
    // The final assignment replaces the whole object, so the two members that do not come from the
    // file must be carried over, or a later save would have no file name.
    k.Dateiname = Dateiname;
    k.FremdesKennwortZulassen = FremdesKennwortZulassen;

    k.TCPServer.ServerPort = ini.ReadInteger(kServer, "Port", 2200);
    k.TCPServer.TimeoutAnmeldung = ini.ReadInteger(kServer, "TimeoutAnmeldung", 30);
    // The key is TimeLebenszeichen, unlike the member's name; SpeicherEinstellungen writes the
    // same spelling.
    k.TCPServer.TimeoutLebenszeichen = ini.ReadInteger(kServer, "TimeLebenszeichen", 60);
    k.TCPServer.TimeoutConnection = ini.ReadInteger(kServer, "TimeoutConnection", 130);
    k.TCPServer.DNSresolve = ini.ReadBool(kServer, "DNSresolve", false);

    // Taken from the program's location and not from the file; set first because the fallbacks for
    // Temp and Log are built on it.
    k.Pfade.Application = ApplicationFolder();
    k.Pfade.Temp = ini.ReadString(kPfade, "Temp", k.Pfade.Application + "tmp/");
    k.Pfade.Logging = ini.ReadString(kPfade, "Log", k.Pfade.Application + "log/");

    // Read and checked before the other two levels, which take it over when they have none of
    // their own.
    int32_t level = CheckLevel(ini.ReadInteger(kLogging, "Level", 5),
                               "Wert für Log-Level ausserhalb des erlaubten Bereichs", Dateiname, "Level");
    k.Logging.LogLevel = level;
    // -1, also the fallback for a missing key, means "same as Level": with Level 5, -1 gives 5 and
    // 3 stays 3, while -2 is out of range and throws.
    int32_t aao = ini.ReadInteger(kLogging, "AAOServer", -1);
    k.Logging.LogLevelAAOServer =
        CheckLevel(aao == -1 ? level : aao, "Wert für Log-Level AAOServer ausserhalb des erlaubten Bereichs",
                   Dateiname, "AAOServer");
    int32_t dispatcher = ini.ReadInteger(kLogging, "Dispatcher", -1);
    k.Logging.LogLevelDispatcher = CheckLevel(
        dispatcher == -1 ? level : dispatcher,
        "Wert für Log-Level Dispatcher ausserhalb des erlaubten Bereichs", Dateiname, "Dispatcher");

    TVYXDatabaseConnectionInfo& db = k.VYXDatenbank;
    db.ServerName = LowerCase(ini.ReadString(kDatenbank, "Hostname", "127.0.0.1"));
    // Local names are unified to one address, which the next save then writes as Hostname.
    if (db.IsLokal()) db.ServerName = "127.0.0.1";
    db.ServerPort = ini.ReadInteger(kDatenbank, "Port", 3306);
    db.DatabaseName = ini.ReadString(kDatenbank, "DBName", "VYXdb");
    db.Username = ini.ReadString(kDatenbank, "Username", "root");
    // With a CA file every connection verifies the database server's certificate.
    db.CACertificate = ini.ReadString(kDatenbank, "CACertificate", "");

    // Asks for the key and not for its content, so an empty clear key is removed as well when a
    // protected value is read.
    bool hasClear = ini.ValueExists(kDatenbank, "Password");
    db.Password = ini.ReadString(kDatenbank, "Password", "");
    // If both keys exist, a protected value that is not empty wins over the clear one.
    if (ini.ValueExists(kDatenbank, "Password_enc")) {
        std::string enc = ini.ReadString(kDatenbank, "Password_enc", "");
        // An empty protected value beside a clear password keeps the clear one.
        std::optional<std::string> clear = enc.empty() ? db.Password : DPAPIUnprotectLokal(enc);
        // No value means that the protected password could not be decrypted. Unless
        // FremdesKennwortZulassen is set, the load ends here with the object unchanged; otherwise
        // it goes on with an empty password and sets KennwortNichtLesbar.
        if (!clear) {
            if (!FremdesKennwortZulassen) throw std::runtime_error(KennwortFehlerText());
            // the stored value stays as it is until a new password is saved
            db.Password.clear();
            k.KennwortNichtLesbar = true;
        } else {
            db.Password = *clear;
            // Writes only if a clear key is there to remove, so loading a file that is already
            // converted does not rewrite the password.
            if (hasClear) WriteDatenbankPasswort(ini, db.Password);
        }
    } else if (!db.Password.empty() && ini.ReadBool(kDatenbank, "Encrypt_Password", true)) {
        // Converts a file that has only the clear password. Encrypt_Password=0 keeps it in clear
        // text on loading, and an empty password is not converted.
        WriteDatenbankPasswort(ini, db.Password);
    }

    k.ProxyServer.LoadIniFile(ini);

    k.Schnittstellen.Retries = ini.ReadInteger(kSchnittstellen, "SendeVersuche", 3);
    k.Schnittstellen.TimeoutForceDispatcher = ini.ReadInteger(kSchnittstellen, "TimeoutDispatcher", 60);
    k.Schnittstellen.EnableAlarmAnalog = ini.ReadBool(kSchnittstellen, "EnableAlarmAnalog", false);
    k.Schnittstellen.EnableAlarmPocsag = ini.ReadBool(kSchnittstellen, "EnableAlarmPOCSAG", false);
    k.Schnittstellen.EnableAlarmTetra = ini.ReadBool(kSchnittstellen, "EnableAlarmTETRA", false);
    k.Schnittstellen.EnableStatusquittungFMS =
        ini.ReadBool(kSchnittstellen, "EnableStatusquittungFMS", false);
    k.Schnittstellen.EnableStatusquittungTetra =
        ini.ReadBool(kSchnittstellen, "EnableStatusquittungTETRA", false);

    *this = std::move(k);
}

// Saves to the file that was loaded.
void TVYXServerKonfig::SpeicherEinstellungen() {
    if (Dateiname.empty()) throw std::runtime_error("Konfigurationsdatei nicht angegeben.");
    SpeicherEinstellungen(Dateiname);
}

// Writes to the given file without changing Dateiname, so later calls without a name still go to
// the remembered one.
void TVYXServerKonfig::SpeicherEinstellungen(const std::string& DateinameKonfig) {
    TIniFile ini(DateinameKonfig);
    ini.WriteInteger(kServer, "Port", TCPServer.ServerPort);
    ini.WriteInteger(kServer, "TimeoutAnmeldung", TCPServer.TimeoutAnmeldung);
    ini.WriteInteger(kServer, "TimeLebenszeichen", TCPServer.TimeoutLebenszeichen);
    ini.WriteInteger(kServer, "TimeoutConnection", TCPServer.TimeoutConnection);
    ini.WriteBool(kServer, "DNSresolve", TCPServer.DNSresolve);

    // Refreshed in memory only; the file never holds this path.
    Pfade.Application = ApplicationFolder();
    ini.WriteString(kPfade, "Temp", Pfade.Temp);
    ini.WriteString(kPfade, "Log", Pfade.Logging);

    ini.WriteInteger(kLogging, "Level", Logging.LogLevel);
    // Reverse of the rule in loading: a level equal to LogLevel is stored as -1 and so keeps
    // following it. With both at 5, raising Level in the file to 7 gives 7 here too.
    ini.WriteInteger(kLogging, "AAOServer",
                     Logging.LogLevelAAOServer == Logging.LogLevel ? -1 : Logging.LogLevelAAOServer);
    ini.WriteInteger(kLogging, "Dispatcher",
                     Logging.LogLevelDispatcher == Logging.LogLevel ? -1 : Logging.LogLevelDispatcher);

    ini.WriteString(kDatenbank, "Hostname", VYXDatenbank.ServerName);
    ini.WriteInteger(kDatenbank, "Port", VYXDatenbank.ServerPort);
    ini.WriteString(kDatenbank, "DBName", VYXDatenbank.DatabaseName);
    ini.WriteString(kDatenbank, "Username", VYXDatenbank.Username);
    // An existing key is overwritten even with an empty value, so that a removed CA file does not
    // come back on the next load; a file without the key does not gain an empty one.
    if (!VYXDatenbank.CACertificate.empty() || ini.ValueExists(kDatenbank, "CACertificate"))
        ini.WriteString(kDatenbank, "CACertificate", VYXDatenbank.CACertificate);
    WriteDatenbankPasswort(ini, VYXDatenbank.Password);

    ProxyServer.WriteIniFile(ini);

    // Key and member names differ here (SendeVersuche for Retries); they must match those read in
    // LadeEinstellungen.
    ini.WriteInteger(kSchnittstellen, "SendeVersuche", Schnittstellen.Retries);
    ini.WriteInteger(kSchnittstellen, "TimeoutDispatcher", Schnittstellen.TimeoutForceDispatcher);
    ini.WriteBool(kSchnittstellen, "EnableAlarmAnalog", Schnittstellen.EnableAlarmAnalog);
    ini.WriteBool(kSchnittstellen, "EnableAlarmPOCSAG", Schnittstellen.EnableAlarmPocsag);
    ini.WriteBool(kSchnittstellen, "EnableAlarmTETRA", Schnittstellen.EnableAlarmTetra);
    ini.WriteBool(kSchnittstellen, "EnableStatusquittungFMS", Schnittstellen.EnableStatusquittungFMS);
    ini.WriteBool(kSchnittstellen, "EnableStatusquittungTETRA", Schnittstellen.EnableStatusquittungTetra);
}

} // namespace vyx
