#pragma once
// What the incident server's settings page shows and saves of VYXServer.ini, and the database version.

#include <string>

#include "common/vyxdatenbank.h"

namespace vyx {

struct TServerFelder {
    int ServerPort = 2200;
    int LogLevel = 5;
    std::string DBServer;
    int DBPort = 3306;
    std::string DBName;
    std::string User;
    std::string Passwort;
    std::string CACertificate;
    bool operator==(const TServerFelder&) const = default;
};

// The connection the fields describe (always TLS; the CA file, when given, verifies the server).
TVYXDatabaseConnectionInfo VerbindungAus(const TServerFelder& Felder);
// The warning for a CA file that is not given or not there, else empty.
std::string CAWarnung(const std::string& CACertificate);
// Connects with the fields and reads the database version; raises the connection's error.
std::string VerbindungTesten(const TVYXDatabaseConnectionInfo& Info);

class TServerKonfigSeite {
public:
    void SetFileName(const std::string& FileName) { FFileName = FileName; }
    const std::string& FileName() const { return FFileName; }

    // Reads the file (its errors are raised and nothing changes), then asks the database for its version:
    // `DBVersion` gets the version, or `DBFehler` the message to show. A stored password this machine
    // cannot read loads the other fields; `Hinweis` then says so, and no connection is tried.
    void Laden();
    bool Geladen() const { return FGeladen; }
    const TServerFelder& Felder() const { return FFelder; }
    const std::string& DBVersion() const { return FDBVersion; }
    const std::string& DBFehler() const { return FDBFehler; }
    const std::string& Hinweis() const { return FHinweis; }
    bool KennwortNichtLesbar() const { return FKennwortNichtLesbar; }

    // Only after a successful load; the ports are checked before anything is written. An empty password
    // field keeps a stored password this machine cannot read.
    void Speichern(const TServerFelder& Felder);
    // True when saving `Felder` would change the file.
    bool Geaendert(const TServerFelder& Felder) const { return FGeladen && !(Felder == FFelder); }

private:
    std::string FFileName;
    TServerFelder FFelder;
    bool FGeladen = false;
    bool FKennwortNichtLesbar = false;
    std::string FDBVersion = "Unbekannt.";
    std::string FDBFehler;
    std::string FHinweis;
};

} // namespace vyx
