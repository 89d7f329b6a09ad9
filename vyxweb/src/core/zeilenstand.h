#pragma once
// The version of a stored row (LASTCHANGE): every change of a versioned table moves it (a trigger per
// table, whichever path writes), a form carries the version it was built from (parameter "lastchange"),
// and a save over a newer change is refused with the name of who made it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TDBConnection;

// A versioned table: its key column and the row as a refusal names it ("Der Abschnitt").
struct TZeilenart {
    const char* Tabelle;
    const char* Schluessel;
    const char* Gegenstand;
};

inline constexpr TZeilenart kZeileEinsatz{"einsaetze", "EINSATZNUMMER", "Der Einsatz"};
inline constexpr TZeilenart kZeileAbschnitt{"einsatzabschnitte", "ID", "Der Abschnitt"};
inline constexpr TZeilenart kZeileAbschnittKnoten{"abschnittsverwaltung", "ID", "Der Abschnitt"};
inline constexpr TZeilenart kZeileSchaden{"ea_schaeden", "ID", "Der Schaden"};
inline constexpr TZeilenart kZeileRessource{"ressourcen_einsatz", "ID", "Die Ressource"};
inline constexpr TZeilenart kZeilePatient{"patienten", "ID", "Der Patient"};
inline constexpr TZeilenart kZeileEinsatzmittel{"einsatzmittel", "RUFNAME", "Das Einsatzmittel"};
inline constexpr TZeilenart kZeileLage{"lf_lagen", "ID", "Die Lage"};
inline constexpr TZeilenart kZeileKartenelement{"map_lagekarte", "ID", "Das Element der Lagekarte"};
inline constexpr TZeilenart kZeileChecklistenpunkt{"checklisten_inhalt", "ID", "Der Punkt der Checkliste"};
inline constexpr TZeilenart kZeileErinnerung{"erinnerungen", "ID", "Die Erinnerung"};
inline constexpr TZeilenart kZeileHelfer{"helfer", "ID", "Der Helfer"};
inline constexpr TZeilenart kZeileDrohnenmission{"drohnen_missionen", "ID", "Die Mission"};

// Every versioned table.
const std::vector<TZeilenart>& VersionierteTabellen();

// The SQL of a row's version as forms carry it: LASTCHANGE as text, empty while unset.
inline constexpr const char* kZeilenstandSQL = "IFNULL(CAST(LASTCHANGE AS CHAR), '')";

// When the request carries "lastchange" and the row changed since, raises 409 "<Gegenstand> wurde
// inzwischen von <LASTCHANGE_USER> geändert". The row is read FOR UPDATE: inside a transaction it stays
// locked until the write. A request without "lastchange" (API callers) is not checked.
void CheckZeilenstand(TDBConnection& conn, const TRequestInfo& request, const TZeilenart& art,
                      const std::string& schluessel);
void CheckZeilenstand(TDBConnection& conn, const TRequestInfo& request, const TZeilenart& art,
                      int64_t schluessel);

// Gives every versioned table its trigger <table>_version_bu: an update that changes any column (but the
// version, who changed it and a table's own columns that are no change of the row, such as a unit's
// reported position) sets LASTCHANGE to now, and always later than before, whatever the statement gave;
// an update of LASTCHANGE alone keeps the value it sets. Failures are logged.
void RenewVersionTriggers();

} // namespace vyx
