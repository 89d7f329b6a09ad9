#pragma once
// Units and vehicles: one unit as loaded, the status change, the dispatch and the unit actions.

#include <functional>
#include <string>
#include <vector>

#include "common/sysformat.h"

namespace vyx {

class TDBConnection;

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

// Where the status rules of the browser and of incoming API data differ. The defaults are the browser's.
struct TEmStatusRegeln {
    // `STATUSn_MANUELL` of a stamp: 1, or 0 for incoming data.
    bool Manuell = true;
    // `Kanal` of the history row.
    std::string Kanal = "man.";
    // The option naming the statuses that are written into the unit's row.
    std::string DargestelltOption = "DARGESTELLTESTATUS";
    // An unknown unit or a refused change does nothing instead of raising.
    bool Still = false;
    // Clearing of the unit's row: false (browser) clears the deployment, order and sector from position 5
    // on; true (incoming data) clears only `S6_GRUND`/`S6_TIME` from position 5 on and the deployment at
    // the last but one and the last position; the crew then without `BESATZUNG_0`.
    bool EndeAbVorletzter = false;
    // Incoming data: "UPDATE|EMITTEL|<call sign>|BES" when the unit's row was written, not
    // "UPDATE|EMITTEL|<call sign>" at the end; the incident is alerted or ended on the given connection
    // with `LASTCHANGE_USER` = the call sign, its telegram collected like the others.
    bool Eingehend = false;
    // Appended to every telegram ("|API" for incoming data).
    std::string Herkunft;
    // Time of the status; 0 for the database's current time.
    TDateTime Zeit = 0;
    // Who changes the unit's row (`LASTCHANGE_USER`); empty leaves it.
    std::string Benutzer;
    // Checks the unit as read, before anything is written and before the status value is checked (the
    // caller's rights); raises to refuse. Not called for an unknown unit.
    std::function<void(const TEinsatzmittel&)> Pruefen;

    // The rules of status reports from incoming API data.
    static TEmStatusRegeln IncomingData();
};

// The status change of a unit with the run-time options that rule it: on a pooled connection, its
// telegrams sent at once.
void SetEinsatzmittelStatus(const std::string& rufname, int status,
                            const TEmStatusRegeln& regeln = TEmStatusRegeln());
// The same on the given connection; the telegrams go into `telegramme` (sent at once when it is null;
// an incident ended by the browser's rules sends its own through TryEndEinsatz).
void SetEinsatzmittelStatus(TDBConnection& conn, const std::string& rufname, int status,
                            const TEmStatusRegeln& regeln, std::vector<std::string>* telegramme);
// Where the dispatch of the browser and of incoming API data differ. The defaults are the browser's.
struct TEmDispoRegeln {
    // A refusal is no error: the dispatch returns false and writes nothing. An unknown call sign is first
    // added as a foreign unit.
    bool Still = false;
    // The crew copied into the assignment: all six counts (browser) or `BESATZUNG_1` to `_3` and
    // `BESATZUNG_GES` (incoming data); `PERSONAL` always.
    bool OhneBesatzung0UndPA = false;
    // The unit's time stamp goes into `STATUS1`/`STATUS2` by the fixed order "347812" instead of the
    // option `STATUSREIHENFOLGE`.
    bool FesteReihenfolge = false;
    // `Meldung` of the history row: the incident number followed by " +", or the number alone.
    bool HistoryOhnePlus = false;
    // Incoming data: an earlier incident that is not "Beendet" has the unit's other assignments
    // deactivated and is ended on the given connection when none is left active (`LASTCHANGE_USER` = the
    // user); "UPDATE|EMITTEL|<call sign>|DISPO" and "EINSATZ|UPDATE|<number>" are left to the caller,
    // which sends them after the unit's standard tasks.
    bool Eingehend = false;
    // Appended to every telegram ("|API" for incoming data).
    std::string Herkunft;

    // The rules of dispatches from incoming API data.
    static TEmDispoRegeln IncomingData();
};

// The dispatch of a unit to an incident on a pooled connection; raises the refusals before anything is
// written and sends its telegrams.
void DispoEinsatzmittel(const std::string& rufname, int einsatznummer, const std::string& benutzer);
// The same on the given connection; the telegrams go into `telegramme` (sent at once when it is null; an
// earlier incident ended by the browser's rules sends its own through TryEndEinsatz). False when a
// refusal was silent.
bool DispoEinsatzmittel(TDBConnection& conn, const std::string& rufname, int einsatznummer,
                        const std::string& benutzer, const TEmDispoRegeln& regeln,
                        std::vector<std::string>* telegramme);

// The position of a status digit in `STATUSREIHENFOLGE` (1-based, 0 when absent).
int StatusPosition(const std::string& reihenfolge, int status);

// The unit actions, registered by RegisterEinsatz.
void RegisterEinsatzmittel();

} // namespace vyx
