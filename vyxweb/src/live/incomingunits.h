#pragma once
// Incoming API data about units (crew, sector, status, position, withdrawal, dispatch), the keyed records
// (events, care-station patients, situations) and an API client's own map layer. Written on the caller's
// connection; nothing is sent from here: the routines fill the lists they are given.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/db.h"
#include "live/incomingprocessing.h"

namespace vyx {

// The kinds of a unit update: which members of a record are written.
enum class TIncomingUnitKind { Besatzung, Abschnitt, BesEa };

// A refusal for lack of rights (answered with 403).
struct EIncomingForbidden : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Raises EIncomingForbidden "Keine Berechtigung: ..." when the place may not report on the unit: a place
// other than "*" may report on a unit without home place, of its own place or whose incident is released to
// it.
void CheckEinsatzmittelOrt(TDBConnection& conn, const std::string& rufname, const std::string& ort);

// Crew and sector of units; the call signs of all list elements go into `rufnamen`.
void IncomingEinsatzmittelRecords(TDBConnection& conn, const std::string& json, TIncomingUnitKind kind,
                                  std::vector<std::string>& rufnamen, const TIncomingContext& ctx);
// The RUFNAME of every element of the JSON list, in list order (empty when absent).
void CollectRufnamen(const std::string& json, std::vector<std::string>& rufnamen);

// Events, care-station patients (their local ids), situations: inserted or updated by UNIQUE_ID.
void IncomingEreignis(TDBConnection& conn, const std::string& json, const TIncomingContext& ctx);
void IncomingUHSPatient(TDBConnection& conn, const std::string& json, std::vector<int64_t>& ids,
                        const TIncomingContext& ctx);
void IncomingLagen(TDBConnection& conn, const std::string& json, const TIncomingContext& ctx);

// A unit's status report; the telegrams end in "|API". A `zeit` of 0 stands for the database's time.
// A status that is not one digit is logged and ignored.
void IncomingEMStatus(TDBConnection& conn, const std::string& rufname, const std::string& status,
                      std::vector<std::string>& telegramme, TDateTime zeit = 0, const std::string& ort = "*");
// A position report (JSON object with KoordX, KoordY, Rufname, Zeit, GPS_HEADING); the telegram to send,
// empty without a call sign. Raises for a position out of range or a unit the place may not report.
std::string IncomingEMPosition(TDBConnection& conn, const std::string& json, const std::string& ort = "*");
// Withdraws units from their incidents; the withdrawn call signs.
void IncomingEinsatzmittelEntzug(TDBConnection& conn, const std::string& json,
                                 std::vector<std::string>& rufnamen, const std::string& ort);
// Whether the unit has no home place or its incident is released to the home place.
bool GetEinsatzmittelFreigabe(TDBConnection& conn, const std::string& rufname, std::string& einsatznummer,
                              std::string& standort);
bool IsEinsatzReleasedToRole(TDBConnection& conn, const std::string& einsatznummer, const std::string& rolle);

// The engine of the standard tasks of a dispatched unit, handed in by the composition when the live
// room registers (one TVYXAufgabe per call, DoAufgabe per row).
class TDispoAufgaben {
public:
    virtual ~TDispoAufgaben() = default;
    // `rows` is the open query on the unit's STANDARD_AUFGABEN rows, standing on the first; adds the
    // telegrams the engine collected and sets `alarm` when it queued an alarm.
    virtual void Run(TDBConnection& conn, TQuery& rows, const std::string& einsatznummer,
                     const std::string& rufname, std::vector<std::string>& telegramme, bool& alarm) = 0;
};
// The engine asked from now on (null: none, the tasks are left and a line logged at level 7). The object
// outlives its use.
void SetDispoAufgaben(TDispoAufgaben* aufgaben);

// Dispatches units to incidents; the telegrams in the order they arise.
void IncomingDispoEM(TDBConnection& conn, const std::string& json, std::vector<std::string>& telegramme,
                     const TIncomingContext& ctx, bool rueckmeldung, const std::string& meldeweg,
                     int triggerModus, const std::string& origin);

// Writes (or with "<>" removes) the user's own map layer; the layer id goes into `layer`.
void IncomingLagekarte(TDBConnection& conn, const std::string& elemente, const std::string& benutzer,
                       const std::string& source, std::vector<int64_t>& layer);
// The limit of a layer text.
inline constexpr size_t kLagekarteMaxZeichen = 2000000;

} // namespace vyx
