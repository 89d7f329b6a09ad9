#pragma once
// The patient record (PATIENTEN) and its history (PATIENTENVERLAUF), shared by the collection points, the
// care stations and the mass-casualty capture; and the station table UHS.

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/sysformat.h"
#include "core/request.h"

namespace vyx {

class TDBConnection;
class TSession;

// One history row of a patient (ADD_USER, PATID, EINTRAG). The user is cut to its column (logged); a
// request text for `eintrag` is checked by the caller (CheckPatientenverlaufParam).
void InsertPatientenverlauf(TDBConnection& conn, int patid, const std::string& benutzer,
                            const std::string& eintrag);
// The same as a typed entry with two values (TYP, WERT_1, WERT_2).
void InsertPatientenverlauf(TDBConnection& conn, int patid, const std::string& benutzer,
                            const std::string& eintrag, const std::string& typ, const std::string& wert1,
                            const std::string& wert2);
// Refuses a request parameter too long for PATIENTENVERLAUF.EINTRAG (and TYP, WERT_1, WERT_2 when given).
void CheckPatientenverlaufParams(const TRequestInfo& request, std::string_view eintragParam,
                                 std::initializer_list<std::string_view> typParams = {});

// True when a station (UHS row, any type) of that name is active now (BEGINN <= now <= ENDE; names compare
// as the database collation does).
bool IsUHSActive(const std::string& station, TDBConnection& conn);
// The stored name (BEZEICHNUNG) of that active station, or empty when none is active.
std::string ActiveUHSBezeichnung(const std::string& station, TDBConnection& conn);
// True when a care station (TYP 1) of that name is active now.
bool IsBetreuungsstelleActive(const std::string& station, TDBConnection& conn);

// The station of a station login (session value funktion) and the writing user (benutzer).
std::string PatientenStation(const TSession* session);
std::string PatientenBenutzer(const TSession* session);

// The request's `gebdatum` through NormalizeDateInput; a text that is no date is refused with
// "Ungültiger Aufruf: " and the conversion error, before anything is written.
std::string GeburtsdatumParam(const TRequestInfo& request);
// A date-time parameter in the server's format ("dd.mm.yyyy hh:nn[:ss]"), or "yyyy-mm-dd hh:nn[:ss]";
// refused like GeburtsdatumParam when it does not read.
TDateTime DateTimeParamOrRaise(const TRequestInfo& request, std::string_view name);
// The patient id of `patid`; a text that is no integer is refused with `message`.
int PatIdParamOrRaise(const TRequestInfo& request, const char* message);

// Refuses every present parameter that is longer than the PATIENTEN column of the same name (VARCHAR by
// characters, TEXT by bytes), before anything is written.
void CheckPatientenParamLaengen(const TRequestInfo& request, std::initializer_list<std::string_view> fields);

// "EINSATZ|PAT|" + incident + "|" + patient id.
void SendEinsatzPatTelegramm(int einsatznummer, int patid);
// The telegram above for the patient's EINSATZNUMMER and then his UHS_ZUWEISUNGUNGSEINSATZ, each when set.
void SendPatientEinsatzTelegramme(TDBConnection& conn, int patid);

} // namespace vyx
