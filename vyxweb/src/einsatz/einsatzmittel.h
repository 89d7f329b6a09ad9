#pragma once
// Units and vehicles: one unit as loaded, the status change, the dispatch and the unit actions.

#include <string>

#include "common/sysformat.h"

namespace vyx {

struct TEinsatzmittel {
    std::string Rufname;
    int Status = 0;
    int Einsatz = 0;       // deployed on; 0 for none
    int Einsatznummer = 0; // assigned to; 0 for none
    TDateTime Zeitstempel{};
    int Besatzung_0 = 0, Besatzung_1 = 0, Besatzung_2 = 0, Besatzung_3 = 0, Besatzung_Ges = 0,
        Besatzung_PA = 0;
    std::string Abschnitt;
    std::string Personal;
    std::string Auftrag;
};

// Raises "Ungültiger Rufname." for an empty call sign, "Einsatzmittel nicht gefunden: %s" without a row.
TEinsatzmittel LoadEinsatzmittel(const std::string& rufname);
// LoadEinsatzmittel; false on any failure.
bool TryGetEinsatzmittel(const std::string& rufname, TEinsatzmittel& em);
// The incident number of the unit with that call sign; false when there is no such unit.
bool TryGetEinsatzmittel(const std::string& rufname, int& einsatznummer);
// A new foreign vehicle (type cut to 20, location to 100 characters); raises for an empty call sign.
TEinsatzmittel CreateFremdfahrzeug(const std::string& rufname, const std::string& typ,
                                   const std::string& standort);

// Where the status rules of the browser and of incoming API data differ.
struct TEmStatusRegeln {
    // Stamps of this change count as manual (`STATUSn_MANUELL` = 1).
    bool Manuell = true;
    // `Kanal` of the history row.
    std::string Kanal = "man.";
};

// The status change of a unit with the run-time options that rule it.
void SetEinsatzmittelStatus(const std::string& rufname, int status,
                            const TEmStatusRegeln& regeln = TEmStatusRegeln());
// The dispatch of a unit to an incident; raises the refusals before anything is written.
void DispoEinsatzmittel(const std::string& rufname, int einsatznummer, const std::string& benutzer);

// The position of a status digit in `STATUSREIHENFOLGE` (1-based, 0 when absent).
int StatusPosition(const std::string& reihenfolge, int status);

// The unit actions, registered by RegisterEinsatz.
void RegisterEinsatzmittel();

} // namespace vyx
