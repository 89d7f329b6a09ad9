/*
 * Writes patient history rows, looks up active stations, and reads and checks the patient
 * parameters of a request. Request texts and system texts are treated differently: a request
 * parameter that does not fit its column is to be refused by the Check functions, which a handler
 * calls before it writes, while user, type and values are cut to their column during the insert.
 * The telegram functions announce a patient to the incidents found in the stored row.
 */
#include "module/patienten.h"

#include <stdexcept>

#include "common/db.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"
#include "module/datumseingabe.h"
#include "module/eingabezeit.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"

namespace vyx {

namespace {

// A text the system writes, cut to its column (logged when cut).
std::string AufSpalte(const std::string& text, std::string_view table, std::string_view column) {
    // A length of 0 means there is no character limit to apply, so the text passes unchanged. The
    // log names the column and the limit but not the text, which may hold patient data.
    size_t n = SpaltenLaenge(table, column);
    if (n == 0 || Utf8Length(text) <= n) return text;
    LogInfo("Text für " + std::string(table) + "." + std::string(column) + " auf " + std::to_string(n) +
            " Zeichen gekürzt");
    return Utf8Copy(text, n);
}

// An absent parameter passes, so callers may list optional ones. A column without a character
// length goes to CheckTextSpalten instead.
void CheckParamGegenSpalte(const TRequestInfo& request, std::string_view param, std::string_view table,
                           std::string_view column) {
    if (!request.Params.Has(param)) return;
    if (SpaltenLaenge(table, column) > 0)
        CheckParamLaenge(request, param, table, column);
    else
        helfermodul::CheckTextSpalten(request, {param});
}

// Returns the name as stored, not as asked for, since the database comparison may treat different
// spellings as equal. An empty result means not active; a row whose BEGINN or ENDE is NULL never
// matches, because BETWEEN is then not true.
std::string StationAktiv(const std::string& station, TDBConnection& conn, bool nurBetreuung) {
    TQuery q(conn, nurBetreuung ? "SELECT BEZEICHNUNG FROM UHS WHERE BEZEICHNUNG = :name AND TYP = 1 AND "
                                  "CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE LIMIT 1"
                                : "SELECT BEZEICHNUNG FROM UHS WHERE BEZEICHNUNG = :name AND "
                                  "CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE LIMIT 1");
    q.ParamByName("name").SetString(station);
    q.Open();
    return q.Eof() ? std::string() : q.Field(0).AsString();
}

} // namespace

void InsertPatientenverlauf(TDBConnection& conn, int patid, const std::string& benutzer,
                            const std::string& eintrag) {
    TQuery q(conn,
             "INSERT INTO PATIENTENVERLAUF (ADD_USER, PATID, EINTRAG) VALUES (:user, :patid, :eintrag)");
    q.ParamByName("user").SetString(AufSpalte(benutzer, "patientenverlauf", "ADD_USER"));
    q.ParamByName("patid").SetInteger(patid);
    q.ParamByName("eintrag").SetString(eintrag);
    q.ExecSQL();
}

// Only the user, TYP and the two values are cut here; EINTRAG goes to the database at full length,
// so its length has to be settled before the call.
void InsertPatientenverlauf(TDBConnection& conn, int patid, const std::string& benutzer,
                            const std::string& eintrag, const std::string& typ, const std::string& wert1,
                            const std::string& wert2) {
    TQuery q(conn, "INSERT INTO PATIENTENVERLAUF (ADD_USER, PATID, EINTRAG, TYP, WERT_1, WERT_2) VALUES "
                   "(:user, :patid, :eintrag, :typ, :wert1, :wert2)");
    q.ParamByName("user").SetString(AufSpalte(benutzer, "patientenverlauf", "ADD_USER"));
    q.ParamByName("patid").SetInteger(patid);
    q.ParamByName("eintrag").SetString(eintrag);
    q.ParamByName("typ").SetString(AufSpalte(typ, "patientenverlauf", "TYP"));
    q.ParamByName("wert1").SetString(AufSpalte(wert1, "patientenverlauf", "WERT_1"));
    q.ParamByName("wert2").SetString(AufSpalte(wert2, "patientenverlauf", "WERT_2"));
    q.ExecSQL();
}

// The names in typParams are matched by position: the first is checked against TYP, the second
// against WERT_1, the third against WERT_2. To check a value, the names before it must be given
// too.
void CheckPatientenverlaufParams(const TRequestInfo& request, std::string_view eintragParam,
                                 std::initializer_list<std::string_view> typParams) {
    CheckParamGegenSpalte(request, eintragParam, "patientenverlauf", "EINTRAG");
    static const char* const kSpalten[] = {"TYP", "WERT_1", "WERT_2"};
    size_t i = 0;
    for (std::string_view p : typParams) {
        // kSpalten has three entries; further names are ignored rather than read past its end.
        if (i >= 3) break;
        CheckParamGegenSpalte(request, p, "patientenverlauf", kSpalten[i++]);
    }
}

bool IsUHSActive(const std::string& station, TDBConnection& conn) {
    return !StationAktiv(station, conn, false).empty();
}

std::string ActiveUHSBezeichnung(const std::string& station, TDBConnection& conn) {
    return StationAktiv(station, conn, false);
}

bool IsBetreuungsstelleActive(const std::string& station, TDBConnection& conn) {
    return !StationAktiv(station, conn, true).empty();
}

std::string PatientenStation(const TSession* session) {
    return LoginContext(session).Funktion;
}

std::string PatientenBenutzer(const TSession* session) {
    return LoginContext(session).Benutzer;
}

// Turns the std::runtime_error of the conversion into a TRefusal, so that a mistyped date counts
// as a refused request; exceptions of other kinds pass through.
std::string GeburtsdatumParam(const TRequestInfo& request) {
    try {
        return NormalizeDateInput(GetRequestParam("gebdatum", request));
    } catch (const std::runtime_error& e) {
        throw TRefusal(std::string("Ungültiger Aufruf: ") + e.what());
    }
}

// A hyphen anywhere in the trimmed text selects the ISO reader, otherwise the server format is
// used. A value from 0 to below 1 whose text has neither dot nor hyphen is a bare time: "14:30"
// reads as about 0.604 and gets today's date added.
TDateTime DateTimeParamOrRaise(const TRequestInfo& request, std::string_view name) {
    const std::string text = Trim(GetRequestParam(name, request));
    auto v = text.find('-') == std::string::npos ? TryStrToDateTime(text) : TryISOStrToDateTime(text);
    if (!v || text.empty())
        throw TRefusal("Ungültiger Aufruf: '" + text + "' ist kein gültiges Datum und Uhrzeit");
    // A time alone is today at that time.
    if (text.find('.') == std::string::npos && text.find('-') == std::string::npos && *v >= 0 && *v < 1)
        *v += Date();
    // Has to follow the shift to today, otherwise a bare time would be checked as a day fraction
    // without its date.
    CheckEingabeZeitpunkt(*v, name);
    return *v;
}

int PatIdParamOrRaise(const TRequestInfo& request, const char* message) {
    return ModulIntParamOrRaise(request, "patid", message);
}

// Each name serves as both parameter and column, so only parameters named like their PATIENTEN
// column can be listed.
void CheckPatientenParamLaengen(const TRequestInfo& request, std::initializer_list<std::string_view> fields) {
    for (std::string_view f : fields) CheckParamGegenSpalte(request, f, "patienten", f);
}

void SendEinsatzPatTelegramm(int einsatznummer, int patid) {
    sendtelegramm("EINSATZ|PAT|" + std::to_string(einsatznummer) + "|" + std::to_string(patid));
}

// Reads the incidents from the row as it stands at the call: after a reassignment the previous
// incident gets no telegram from here. An unknown patient sends nothing, and if both columns hold
// the same number, that telegram goes out twice.
void SendPatientEinsatzTelegramme(TDBConnection& conn, int patid) {
    TQuery q(conn, "SELECT EINSATZNUMMER, UHS_ZUWEISUNGUNGSEINSATZ FROM PATIENTEN WHERE ID = :id");
    q.ParamByName("id").SetInteger(patid);
    q.Open();
    if (q.Eof()) return;
    for (const char* f : {"EINSATZNUMMER", "UHS_ZUWEISUNGUNGSEINSATZ"}) {
        TField& v = q.FieldByName(f);
        if (!v.IsNull()) SendEinsatzPatTelegramm(v.AsInteger(), patid);
    }
}

} // namespace vyx
