#pragma once
// What the incident server's settings page shows and saves of VYXServer.ini, and the database version.

#include <string>

namespace vyx {

struct TServerFelder {
    int ServerPort = 2200;
    int LogLevel = 5;
    std::string DBServer;
    std::string DBName;
    std::string User;
    std::string Passwort;
    bool operator==(const TServerFelder&) const = default;
};

class TServerKonfigSeite {
public:
    void SetFileName(const std::string& FileName) { FFileName = FileName; }
    const std::string& FileName() const { return FFileName; }

    // Reads the file (its errors are raised and nothing changes), then asks the database for its version:
    // `DBVersion` gets the version, or `DBFehler` the message to show.
    void Laden();
    bool Geladen() const { return FGeladen; }
    const TServerFelder& Felder() const { return FFelder; }
    const std::string& DBVersion() const { return FDBVersion; }
    const std::string& DBFehler() const { return FDBFehler; }

    // Only after a successful load; the port is checked before anything is written.
    void Speichern(const TServerFelder& Felder);

private:
    std::string FFileName;
    TServerFelder FFelder;
    bool FGeladen = false;
    std::string FDBVersion = "Unbekannt.";
    std::string FDBFehler;
};

} // namespace vyx
