/*
 * Repairs the database settings in vyxweb.ini, logs in with them and replaces them with checked
 * new ones. Starten passes the password returned by Reparieren on to Anmelden; the dialog calls
 * Speichern and then Anmelden. Host, user, database, port and certificate reach the login through
 * the shared `ini`, while the password travels as an argument. New values therefore have to be
 * saved before they can be tested.
 */
#include "tools/db-konfig/sondar.h"

#include <stdexcept>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "common/fremdkennwort.h"
#include "common/textutil.h"
#include "common/vyxwebdatenbank.h"

namespace vyx {

TSondar::TSondar(const std::string& Folder) : ini(Folder + "vyxweb.ini") {}

std::string TSondar::Reparieren() {
    if (SameText(ini.ReadString("VYX-Server", "Host", "127.0.0.1"), "localhost"))
        ini.WriteString("VYX-Server", "Host", "127.0.0.1");
    if (SameText(ini.ReadString("Database", "Hostname", "127.0.0.1"), "localhost"))
        ini.WriteString("Database", "Hostname", "127.0.0.1");
    if (EndsText(".fdb", ini.ReadString("Database", "Database", "VYXdb")))
        ini.WriteString("Database", "Database", "VYXdb");
    // A configured user stays; only an empty one becomes root.
    if (ini.ValueExists("Database", "User") && ini.ReadString("Database", "User", "").empty())
        ini.WriteString("Database", "User", "root");

    std::string passwort = ini.ReadString("Database", "Passwort", "");
    // The protected password wins over a plain one. The plain key is deleted only after decryption
    // has succeeded, so an error leaves both keys in the file.
    if (ini.ValueExists("Database", "Passwort_enc")) {
        auto klar = DPAPIUnprotectLokal(ini.ReadString("Database", "Passwort_enc", ""));
        if (!klar) throw std::runtime_error(KennwortFehlerText());
        passwort = *klar;
        if (ini.ValueExists("Database", "Passwort")) ini.DeleteKey("Database", "Passwort");
    } else if (!passwort.empty()) {
        // The protected value is written before the plain one is deleted; an exception while
        // protecting it leaves the plain password in place.
        ini.WriteString("Database", "Passwort_enc", DPAPIProtect(passwort, true));
        ini.DeleteKey("Database", "Passwort");
    }
    return passwort;
}

// Keeps two failures apart: Fehler means the repairs stopped and no login was tried, AnmeldeFehler
// means the login itself failed.
TStartErgebnis TSondar::Starten() {
    TStartErgebnis r;
    std::string passwort;
    try {
        passwort = Reparieren();
    } catch (const std::exception& e) {
        r.Fehler = e.what();
        return r;
    }
    r.Angemeldet = Anmelden(passwort, r.AnmeldeFehler);
    return r;
}

std::string TSondar::Host() const {
    return ini.ReadString("Database", "Hostname", "127.0.0.1");
}

std::string TSondar::Datenbank() const {
    return ini.ReadString("Database", "Database", "VYXdb");
}

std::string TSondar::Benutzer() const {
    return ini.ReadString("Database", "User", "root");
}

std::string TSondar::Port() const {
    return ini.ReadString("Database", "Port", "3306");
}

std::string TSondar::CACertificate() const {
    return ini.ReadString("Database", "CACertificate", "");
}

bool TSondar::Anmelden(const std::string& Passwort, std::string& Fehler) {
    // The former connection is dropped first, so after a failed attempt `con` is null and does not
    // still hold a login with older values.
    con.reset();
    try {
        con = TDBConnection::Connect(VyxwebDBConfig(ini, Passwort));
        return true;
    } catch (const std::exception& e) {
        Fehler = e.what();
        return false;
    }
}

void TSondar::Speichern(const std::string& Host, const std::string& Datenbank, const std::string& Benutzer,
                        const std::string& Passwort, const std::string& Port,
                        const std::string& CACertificate) {
    // The password is left out of the trimming, because blanks may be part of it.
    const std::string host = Trim(Host), datenbank = Trim(Datenbank), port = Trim(Port),
                      ca = Trim(CACertificate);
    std::string benutzer = Trim(Benutzer);
    if (host.empty()) throw std::invalid_argument("Bitte geben Sie den Host des Datenbankservers an.");
    if (datenbank.empty()) throw std::invalid_argument("Bitte geben Sie den Namen der Datenbank an.");
    auto nummer = TryStrToInt(port);
    // Text that is no number is rejected as well as 0 and 65536; 1 and 65535 pass.
    if (!nummer || *nummer < 1 || *nummer > 65535)
        throw std::invalid_argument("Der Port \"" + port +
                                    "\" ist ungültig: bitte geben Sie eine Zahl von 1 bis 65535 an.");
    if (!ca.empty() && !FileExists(ca))
        throw std::invalid_argument("Das CA-Zertifikat " + ca + " gibt es nicht.");
    if (benutzer.empty()) benutzer = "root";
    // Done before the first write, so that an exception here leaves the file unchanged.
    const std::string geschuetzt = DPAPIProtect(Passwort, true);
    ini.WriteString("Database", "Hostname", host);
    ini.WriteString("Database", "User", benutzer);
    ini.WriteString("Database", "Database", datenbank);
    // `this->` is needed because the parameter Port hides the method. Without a Port key, 3306
    // equals the default and adds nothing, while 3307 is written; an existing key is always
    // updated.
    if (port != this->Port() || ini.ValueExists("Database", "Port"))
        ini.WriteString("Database", "Port", port);
    // An empty path is written only over an existing key, which is how a certificate is removed
    // again.
    if (!ca.empty() || ini.ValueExists("Database", "CACertificate"))
        ini.WriteString("Database", "CACertificate", ca);
    ini.WriteString("Database", "Passwort_enc", geschuetzt);
    // Reparieren prefers Passwort_enc, so a plain password left beside it would only be an
    // outdated copy.
    if (ini.ValueExists("Database", "Passwort")) ini.DeleteKey("Database", "Passwort");
}

} // namespace vyx
