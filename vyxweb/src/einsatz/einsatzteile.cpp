/*
 * Supplies the checks and conversions that the actions on parts of an incident share, and
 * registers those actions by name. Request text is turned into numbers here, and unfit input ends
 * the action by an exception, so callers have no return code to test. Nothing is kept between
 * calls. The log row and the sector check use the caller's connection and can therefore belong to
 * its transaction.
 */
#include "einsatz/einsatzteile.h"

#include "einsatz/einsatz.h"

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/actions.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "einsatz/abschnitt.h"
#include "einsatz/patienten.h"
#include "einsatz/ressourcen.h"
#include "einsatz/schaeden.h"

namespace vyx {

// Tests the form alone: 0 is accepted, and whether the incident exists is not looked up here.
int EinsatznummerParam(const TRequestInfo& request) {
    auto enr = TryStrToInt(GetRequestParam("einsatznummer", request));
    if (!enr) throw TRefusal("Ungültiger Aufruf: Einsatznummer nicht korrekt");
    return *enr;
}

bool EinsatzGeschlossen(int einsatznummer) {
    return IsEinsatzClosed(einsatznummer);
}

void CheckEinsatzOffen(int einsatznummer) {
    if (EinsatzGeschlossen(einsatznummer)) throw TRefusal("Keine Berechtigung: Einsatz bereits geschlossen");
}

std::string SessionBenutzer(const TSession* session, size_t maxZeichen) {
    // Without a session the result is an empty string, so callers need no null test of their own.
    return session ? Utf8Copy(session->Value("benutzer"), maxZeichen) : std::string();
}

void WriteEinsatzSyslog(TDBConnection& conn, const std::string& benutzer, int einsatznummer,
                        const std::string& eintrag) {
    TQuery q(conn, "INSERT INTO syslog_einsaetze (benutzer, einsatznummer, typ, eintrag) VALUES (:benutzer, "
                   ":einsatznummer, 1, :eintrag)");
    // The name is cut here to 50 characters, so callers may pass it at full length; the entry
    // itself is bound as it is.
    q.ParamByName("benutzer").SetString(Utf8Copy(benutzer, 50));
    q.ParamByName("einsatznummer").SetInteger(einsatznummer);
    q.ParamByName("eintrag").SetString(eintrag);
    q.ExecSQL();
}

std::optional<double> StrToFloatInvariant(std::string_view text) {
    // "48,137" and "48.137" both give 48.137. The finite test rejects infinity and NaN, which
    // would spoil later calculations.
    auto v = TryStrToFloatDot(ReplaceAll(Trim(text), ",", "."));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

void CheckAbschnittOderOhne(TDBConnection& conn, int abschnittId, int einsatznummer) {
    if (abschnittId == -1) return;
    // 0 and negative numbers other than -1 are refused without asking the database.
    if (abschnittId <= 0) ThrowAbschnittNichtImEinsatz(abschnittId, einsatznummer);
    CheckAbschnittImEinsatz(conn, abschnittId, einsatznummer);
}

void RegisterEinsatzTeile() {
    RegisterAction("einsatz/createabschnitt", EinsatzCreateAbschnitt);
    RegisterAction("einsatz/createunterabschnitt", EinsatzCreateUnterabschnitt);
    RegisterAction("einsatz/createabschnittebyvorlage", EinsatzCreateAbschnitteByVorlage);
    RegisterAction("einsatz/saveeinsatzleitung", EinsatzSaveEinsatzleitung);
    RegisterAction("einsatz/editabschnitt", EinsatzEditAbschnitt);
    RegisterAction("einsatz/deleteabschnitt", EinsatzDeleteAbschnitt);
    RegisterAction("einsatz/setabschnittpos", EinsatzSetAbschnittPos);
    RegisterAction("einsatz/saveressource", EinsatzSaveRessource);
    RegisterAction("einsatz/saveschaden", EinsatzSaveSchaden);
    RegisterAction("einsatz/savepatient", EinsatzSavePatient);
    RegisterAction("einsatz/deletepatient", EinsatzDeletePatient);
}

} // namespace vyx
