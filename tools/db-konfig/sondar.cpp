#include "tools/db-konfig/sondar.h"

#include <stdexcept>

#include "common/dpapi.h"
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
    if (ini.ValueExists("Database", "Passwort_enc")) {
        passwort = DPAPIUnprotect(ini.ReadString("Database", "Passwort_enc", ""));
        if (ini.ValueExists("Database", "Passwort")) ini.DeleteKey("Database", "Passwort");
    } else if (!passwort.empty()) {
        ini.WriteString("Database", "Passwort_enc", DPAPIProtect(passwort, true));
        ini.DeleteKey("Database", "Passwort");
    }
    return passwort;
}

TStartErgebnis TSondar::Starten() {
    TStartErgebnis r;
    std::string passwort;
    try {
        passwort = Reparieren();
    } catch (const std::exception& e) {
        r.Fehler = e.what();
        return r;
    }
    std::string fehler;
    r.Angemeldet = Anmelden(passwort, fehler);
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

bool TSondar::Anmelden(const std::string& Passwort, std::string& Fehler) {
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
                        const std::string& Passwort) {
    const std::string host = Trim(Host), datenbank = Trim(Datenbank);
    std::string benutzer = Trim(Benutzer);
    if (host.empty()) throw std::invalid_argument("Bitte geben Sie den Host des Datenbankservers an.");
    if (datenbank.empty()) throw std::invalid_argument("Bitte geben Sie den Namen der Datenbank an.");
    if (benutzer.empty()) benutzer = "root";
    const std::string geschuetzt = DPAPIProtect(Passwort, true);
    ini.WriteString("Database", "Hostname", host);
    ini.WriteString("Database", "User", benutzer);
    ini.WriteString("Database", "Database", datenbank);
    ini.WriteString("Database", "Passwort_enc", geschuetzt);
    if (ini.ValueExists("Database", "Passwort")) ini.DeleteKey("Database", "Passwort");
}

} // namespace vyx
