#pragma once
// What Sondar does with vyxweb.ini of its program folder, without widgets: the repairs at start, the login
// test with the stored credentials, and saving and testing what an administrator typed.

#include <memory>
#include <string>

#include "common/db.h"
#include "common/inifile.h"

namespace vyx {

// What the start found: working credentials, or the decryption error of a stored password, or why the
// login with the stored credentials failed.
struct TStartErgebnis {
    bool Angemeldet = false;
    std::string Fehler;
    std::string AnmeldeFehler;
};

class TSondar {
public:
    // `Folder`: the program folder, with trailing "/".
    explicit TSondar(const std::string& Folder);

    // Rewrites "localhost" hosts to 127.0.0.1, a database path ending in ".fdb" to VYXdb and an empty user to
    // root, and moves a plain password into Passwort_enc. Returns the stored password; raises the decryption
    // error of a Passwort_enc this machine cannot read (the other repairs are written by then).
    std::string Reparieren();

    // The repairs and the silent login test with the stored password (no window needed for either).
    TStartErgebnis Starten();

    // The database keys as now in the file (with the defaults for missing keys).
    std::string Host() const;
    std::string Datenbank() const;
    std::string Benutzer() const;
    std::string Port() const;
    std::string CACertificate() const;

    // Logs in as the file says with `Passwort`, over TLS with the file's port and CA certificate. False and
    // the driver's message on failure.
    bool Anmelden(const std::string& Passwort, std::string& Fehler);

    // Checks the fields (host and database must not be empty; an empty user becomes root; the port a
    // number 1..65535; a CA file given must exist), then writes them and the protected password. Nothing
    // is written when a check or the protection fails.
    void Speichern(const std::string& Host, const std::string& Datenbank, const std::string& Benutzer,
                   const std::string& Passwort, const std::string& Port, const std::string& CACertificate);

    TIniFile ini;
    std::unique_ptr<TDBConnection> con;
};

} // namespace vyx
