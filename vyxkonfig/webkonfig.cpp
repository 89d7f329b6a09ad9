/*
 * Loads the web server's settings from vyxweb.ini into editable fields and writes them back.
 * Speichern builds on what Laden left behind: the loaded fields, the proxy setting and whether the
 * password could be decrypted; without a load it does nothing. The password is stored encrypted in
 * Passwort_enc, and a plain Passwort is converted during loading, so Laden can itself change the
 * file.
 */
#include "vyxkonfig/webkonfig.h"

#include <stdexcept>
#include <unistd.h>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/inifile.h"
#include "common/textutil.h"

namespace vyx {

void CheckPortText(const std::string& Text, const std::string& Feld) {
    // Ports stay text in the fields, so input that is no number gets this far; an empty text or
    // "abc" is refused just like "0" and "65536".
    auto v = TryStrToInt(Text);
    if (!v || *v < 1 || *v > 65535)
        throw std::runtime_error("Der Wert \"" + Text + "\" für " + Feld +
                                 " ist kein gültiger Port (eine Zahl von 1 bis 65535).");
}

std::string TVyxwebKonfig::Laden() {
    if (FFolder.empty())
        throw std::runtime_error("Der Programmordner des Dienstes vyxwebservice ist nicht bekannt: die Datei "
                                 "vyxweb.ini kann nicht gefunden werden.");
    std::string file = FileName();
    // A missing file is no error and yields the defaults. One that exists but cannot be read must
    // raise, or the defaults would look like its content and could be saved over it.
    if (PathExists(file) && ::access(file.c_str(), R_OK) != 0)
        throw std::runtime_error("Die Datei " + file + " kann nicht gelesen werden.");
    TIniFile ini(file);
    TVyxwebFelder f;
    f.DBHost = ini.ReadString("Database", "Hostname", "127.0.0.1");
    f.DBPort = ini.ReadString("Database", "Port", "3306");
    f.DBName = ini.ReadString("Database", "Database", "VYXdb");
    f.CACertificate = ini.ReadString("Database", "CACertificate", "");
    f.User = ini.ReadString("Database", "User", "root");
    std::string message;
    // Also true when no password is stored; only a failed decryption below turns it off.
    FPasswortGeladen = true;
    f.Passwort = ini.ReadString("Database", "Passwort", "");
    if (ini.ValueExists("Database", "Passwort_enc")) {
        try {
            f.Passwort = DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", ""));
            // Removed only once the encrypted value has been read; a failed decryption leaves both
            // keys in the file.
            if (ini.ValueExists("Database", "Passwort")) ini.DeleteKey("Database", "Passwort");
        } catch (const std::exception&) {
            // Also discards a plain password read above, so the field is empty and an unchanged
            // save keeps the stored keys.
            f.Passwort.clear();
            FPasswortGeladen = false;
            message = "Das gespeicherte Datenbankpasswort konnte nicht entschlüsselt werden:\n" +
                      KennwortFehlerText() +
                      "\n\nEs bleibt unverändert, bis Sie ein neues Passwort eintragen und speichern.";
        }
    } else if (!f.Passwort.empty()) {
        // Encrypting comes before deleting: if it raises, the plain password is still in the file.
        ini.WriteString("Database", "Passwort_enc", DPAPIProtect(f.Passwort, true));
        ini.DeleteKey("Database", "Passwort");
    }
    f.VYXHost = ini.ReadString("VYX-Server", "Host", "127.0.0.1");
    f.VYXPort = ini.ReadString("VYX-Server", "Port", "2200");
    f.HTTPPort = ini.ReadString("HTTP-Server", "Port", "443");
    // A missing key is off, as the web server reads it.
    f.SSL = ini.ReadBool("HTTP-Server", "SSL", false);
    // Has no field of its own; it is kept for the warning in Speichern and not written back.
    FSSLProxy = ini.ReadBool("HTTP-Server", "SSL-Proxy", false);
    FFelder = f;
    FGeladen = true;
    return message;
}

std::string TVyxwebKonfig::Speichern(const TVyxwebFelder& Felder) {
    if (!FGeladen) return std::string();
    // All three ports are checked before the file is opened, so a wrong one leaves it unchanged.
    CheckPortText(Felder.DBPort, "den Port der Datenbank");
    CheckPortText(Felder.VYXPort, "den Port des VYX-Servers");
    CheckPortText(Felder.HTTPPort, "den Port des Webservers");
    std::string warning;
    // Only a notice for the caller; the settings are saved all the same.
    if (!Felder.SSL && !FSSLProxy)
        warning = "Achtung: Für Ihre Installation von VYXweb ist keine SSL-Verschlüsselung aktiv!";
    TIniFile ini(FileName());
    ini.WriteString("Database", "Hostname", Felder.DBHost);
    // A port that is merely the default is not added: without the key the field shows "3306", and
    // saving it unchanged leaves the key out, while "3307" is written.
    if (Felder.DBPort != FFelder.DBPort || ini.ValueExists("Database", "Port"))
        ini.WriteString("Database", "Port", Felder.DBPort);
    ini.WriteString("Database", "Database", Felder.DBName);
    if (!Felder.CACertificate.empty() || ini.ValueExists("Database", "CACertificate"))
        ini.WriteString("Database", "CACertificate", Felder.CACertificate);
    ini.WriteString("Database", "User", Felder.User);
    // A new password replaces both keys with the encrypted one. An empty field deletes the stored
    // password if it could be read at loading, and otherwise leaves it alone.
    if (!Felder.Passwort.empty()) {
        ini.WriteString("Database", "Passwort_enc", DPAPIProtect(Felder.Passwort, true));
        ini.DeleteKey("Database", "Passwort");
    } else if (FPasswortGeladen) {
        ini.DeleteKey("Database", "Passwort_enc");
        ini.DeleteKey("Database", "Passwort");
    }
    ini.WriteString("VYX-Server", "Host", Felder.VYXHost);
    ini.WriteString("VYX-Server", "Port", Felder.VYXPort);
    ini.WriteString("HTTP-Server", "Port", Felder.HTTPPort);
    ini.WriteBool("HTTP-Server", "SSL", Felder.SSL);
    FFelder = Felder;
    // The stored password is now one entered here, so emptying the field in a later save deletes
    // it.
    if (!Felder.Passwort.empty()) FPasswortGeladen = true;
    return warning;
}

} // namespace vyx
