#pragma once
// Interface definitions (SCHNITTSTELLE_DEF with their routes) on a connection made from VYXServer.ini,
// and the start of an interface program in its configuration mode.

#include <memory>
#include <string>
#include <vector>

#include "common/vyxdatenbank.h"
#include "common/vyxserverkonfig.h"

namespace vyx {

struct TSchnittstelle {
    int ID = -1;
    std::string Beschreibung;
    std::string Dateiname;
    std::string Starttyp; // "1" active
    std::string Konfig;
};

class TSchnittstellenDB {
public:
    // Reads VYXServer.ini and connects (once; later calls only read the file again). Raises the
    // settings' or the database's error.
    void Verbinden(const std::string& ServerIni);
    // The same with the settings already read.
    void Verbinden(const TVYXServerKonfig& Konfig);
    bool Verbunden() const { return FDb.Connected(); }
    TVYXDatabase& Datenbank() { return FDb; }

    std::vector<TSchnittstelle> Liste();
    TSchnittstelle Laden(int ID);
    int Einfuegen(const std::string& Beschreibung, const std::string& Dateiname, bool Aktiv);
    // With `KonfigGeaendert` the configuration text is written as well (lines ending in CR LF).
    void Aendern(int ID, const std::string& Beschreibung, const std::string& Dateiname, bool Aktiv,
                 bool KonfigGeaendert, const std::string& Konfig);
    // The routes first, then the definition.
    void Loeschen(int ID);
    void SetzeAktiv(int ID, bool Aktiv);

    // The arguments of the configuration mode, in the order the programs read them.
    std::vector<std::string> KonfigArgumente(const TSchnittstelle& S) const;

private:
    TVYXDatabase FDb;
    std::string FUser, FPasswort, FDatenbank;
};

// The text as lines each followed by CR LF; a last line break adds no empty line.
std::string KonfigMitZeilenenden(const std::string& Text);

// Empty when the program may be started: a regular file, executable, not writable by others (nor its
// folder). Else the German reason.
std::string PruefeSchnittstellenProgramm(const std::string& Dateiname);

} // namespace vyx
