#pragma once
// Registration of the incident operations: actions and what the core asks of them; and the incident
// services the other operations and modules use before and when they write.

#include <string>
#include <string_view>

namespace vyx {
class Tvyxwebservice;
class TSession;
class TDBConnection;
void RegisterEinsatz(Tvyxwebservice& service);

// STATUS of the incident; raises "Es konnte kein Einsatz mit der Einsatznummer %d gefunden werden".
std::string GetEinsatzStatus(int einsatznummer);
// True for status "Geschlossen" (any case); raises like GetEinsatzStatus.
bool IsEinsatzClosed(int einsatznummer);
// The refusal of a change to a closed incident, in the wording of the action that refuses it:
// "Keine Berechtigung: Einsatz bereits geschlossen" (403), "Einsatz bereits geschlossen" (403, the
// damages) or "Einsatz ist geschlossen" (500, patients and measures asked to check).
enum class TGeschlossenWortlaut { KeineBerechtigung, Schaden, Geprueft };
std::string EinsatzGeschlossenText(TGeschlossenWortlaut wortlaut = TGeschlossenWortlaut::KeineBerechtigung);
[[noreturn]] void
RefuseEinsatzGeschlossen(TGeschlossenWortlaut wortlaut = TGeschlossenWortlaut::KeineBerechtigung);
// Sets the incident to "Beendet" when no unit is active on it; raises on refusal. An incident in
// "Geschlossen", "Termin" or "Unwetter" stays as it is.
void EndEinsatz(int einsatznummer);
// EndEinsatz; false when it raised.
bool TryEndEinsatz(int einsatznummer) noexcept;
// The text with "," read as "." (no thousands separator); the default when it is no number.
double StrToFloatDefInvariant(std::string_view text, double def);
// Refuses a position off the globe: latitude (koordy) outside -90..90, longitude (koordx) outside -180..180.
void CheckGeoPosition(double koordx, double koordy);
// The user name as the change columns hold it (at most 20 characters).
std::string EinsatzUser(std::string_view benutzer);

// One sealed measure row and its telegrams; raises on refusal.
void InsertMassnahme(const std::string& einsatznummer, const std::string& eintrag, const std::string& user,
                     bool checkClosed, bool intern);
// One sealed feedback row (reporter cut to 30, way to 20 characters) and its telegrams.
void InsertRueckmeldung(const std::string& einsatznummer, const std::string& user,
                        const std::string& meldender, const std::string& meldeweg, const std::string& meldung,
                        bool intern);
// The same row on the caller's connection (inside its transaction), without checks and telegrams; the
// caller sends SendRueckmeldungTelegramme after its commit.
void InsertRueckmeldung(TDBConnection& conn, int einsatznummer, const std::string& user,
                        const std::string& meldender, const std::string& meldeweg, const std::string& meldung,
                        bool intern);
void SendRueckmeldungTelegramme(int einsatznummer);
// Queues one SDS to the radio terminal as an alarm task (code 49, or 51 for the other kind).
void InsertAlarmSDS(TDBConnection& conn, const std::string& issi, const std::string& text, int einsatznummer,
                    const std::string& user, bool otherKind, bool alarmTelegram);

} // namespace vyx
