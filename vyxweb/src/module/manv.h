#pragma once
// Mass-casualty incidents: patients of an incident with triage category and history, the quick capture
// of casualty and resource counts per sector, and the hospital assignment through the IVENA interface
// program (a task row, then the interface's answer table polled).

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class TDBConnection;

// The symbol identifier of a triage class: the six fixed classes (exact case), else "VYXTZ_" and the
// Base64 of the ISO-8859-1 bytes of the MAP_TZ row of that name, else empty.
std::string MANVTriageSymbol(TDBConnection& conn, const std::string& klasse);
// The text as integer, 0 when it is none.
int StrToIntOrZero(std::string_view text);

// The damage and resource rows of one sector, read once for a quick capture: the first row (lowest ID) of
// each description, names compared as the database collation does.
struct TMANVZeile {
    int Id = 0;
    std::string UniqueId;
};
struct TMANVSektor {
    int Einsatznummer = 0;
    int Abschnitt = 0;
    // The incident of the sector as its row names it; empty when there is no such sector.
    std::string AbschnittEinsatz;
    std::map<std::string, TMANVZeile> Schaeden;   // by CollationKey(BESCHREIBUNG)
    std::map<std::string, TMANVZeile> Ressourcen; // by CollationKey(BEZEICHNUNG), TYP "Einsatzmittel"
    // New counts of existing rows (ID -> count, below 1 deletes), written by MANVSchreibeAnzahlen.
    std::map<int, int> SchadenAnzahl, RessourceAnzahl;
};
TMANVSektor MANVLeseSektor(TDBConnection& conn, int einsatznummer, int abschnitt);
// Deletes the rows whose count went below 1 and writes the other changed counts (ANZAHL and LASTCHANGE),
// one statement each per table.
void MANVSchreibeAnzahlen(TDBConnection& conn, TMANVSektor& sektor);

// One count of the quick capture on the caller's connection (inside its transaction): a new row is
// inserted at once, a change or a deletion (below 1) of an existing one noted for MANVSchreibeAnzahlen;
// the sector's rows are kept up to date. The telegrams to send
// after the commit are appended to `telegramme`.
void MANVUpsertSchaden(TDBConnection& conn, TMANVSektor& sektor, const std::string& beschreibung, int anzahl,
                       std::vector<std::string>& telegramme);
void MANVUpsertRessource(TDBConnection& conn, TMANVSektor& sektor, const std::string& bezeichnung, int anzahl,
                         std::vector<std::string>& telegramme);

// The wait between two reads of the IVENA answer (1000 ms); tests replace it. Empty restores sleeping.
using TIVENAWarten = std::function<void(std::chrono::milliseconds)>;
void SetIVENAWarten(TIVENAWarten warten);
// Reads of the answer table at most, and the wait between two of them.
inline constexpr int kIVENALesungen = 3;
inline constexpr std::chrono::milliseconds kIVENAWartezeit{1000};

// The actions of the group "manv/".
void RegisterMANV();
void RegisterIVENA();

} // namespace vyx
