/*
 * Saves, corrects and closes manually entered situation values, each stored with a severity. A
 * save passes the parameter checks, then the user's right for the area, then the settings of the
 * value's type, which decide whether manual entry is allowed and whether the severity is entered
 * or computed. A computed severity takes the parsed number, scales it by the population of the
 * place and compares it with up to four thresholds. Stored values are not edited: a correction
 * closes the old record and inserts a new one in the same transaction. The handlers share no state
 * beyond the database.
 */
#include "module/lagebild.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/textutil.h"
#include "core/actions.h"
#include "core/menuepunkte.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "einsatz/einsatz.h"
#include "einsatz/einsatzteile.h"
#include "module/modulintern.h"

namespace vyx {

// Both ParseNumericWert and the insert go through here, so the stored type is the one the severity
// was computed with.
std::string NormalizeWertTyp(std::string_view wertTyp) {
    std::string t = UpperCase(Trim(wertTyp));
    for (const char* k : {"TEXT", "INT", "FLOAT", "BOOL"})
        if (t == k) return t;
    return "TEXT";
}

// "7" gives 4 and "-5" gives -1. Since unreadable text gives -1 as well, the result doesn't tell a
// missing severity from one entered as -1.
int ClampSeverity(std::string_view text) {
    auto v = TryStrToInt(Trim(text));
    if (!v) return -1;
    return std::clamp(*v, -1, 4);
}

std::optional<double> ParseNumericWert(std::string_view wert, std::string_view wertTyp) {
    std::string typ = NormalizeWertTyp(wertTyp);
    std::string t = Trim(wert);
    if (typ == "BOOL") {
        if (t == "1") return 1.0;
        if (t == "0") return 0.0;
        return std::nullopt;
    }
    if (typ != "INT" && typ != "FLOAT") return std::nullopt;
    // The comma is taken as a decimal point, so "12,5" reads as 12.5. "1.234,5" turns into
    // "1.234.5" and fails at its second point, while "1.234" is read as a little over one, not as
    // a thousand.
    t = ReplaceAll(t, ",", ".");
    // A decimal number: sign, digits, one point; no exponent, no thousands separator.
    size_t i = 0, digits = 0;
    bool point = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size(); ++i) {
        if (t[i] >= '0' && t[i] <= '9')
            ++digits;
        else if (t[i] == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    // Texts such as "-", "." or an empty one pass the loop without a digit and end here.
    if (digits == 0) return std::nullopt;
    auto v = TryStrToFloatDot(t);
    // The loop sets no limit on the number of digits, so a very long number may still exceed the
    // range of a double; such a value counts as unreadable.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

double ScaleByPopulation(double value, double factor, double population) {
    // A type without a factor and a place with unknown population both arrive here as 0, and the
    // thresholds are then compared with the raw value. Written as a negation, the test also
    // catches NaN.
    if (!(factor > 0) || !(population > 0)) return value;
    // With factor 100000, a value of 50 gives 250 for 20000 inhabitants. For 1000 inhabitants it
    // is divided by 3500 and gives about 1429 instead of 5000, so that small places don't reach
    // high levels through a few cases.
    return value * factor / std::max(population, 3500.0);
}

int SeverityFromThresholds(double scaled, const TLagebildTyp& typ) {
    // Thresholds may have gaps, so the direction is read from the first and the last one present,
    // not from fixed positions.
    int first = -1, last = -1;
    for (int i = 0; i < 4; ++i)
        if (typ.SchwelleVorhanden[i]) {
            if (first < 0) first = i;
            last = i;
        }
    if (first < 0) return -1;
    // A single threshold is compared with itself here and therefore counts as ascending.
    bool descending = typ.Schwelle[first] > typ.Schwelle[last];
    // Going from the highest level down makes the first hit the answer. With thresholds 10, 20,
    // none, 40 a value of 25 misses 40, skips the gap and reaches 20, so the level is 2. With the
    // descending 40, 30, 20, 10 a value of 15 misses 10 and reaches 20, which is level 3.
    for (int i = 3; i >= 0; --i) {
        if (!typ.SchwelleVorhanden[i]) continue;
        if (descending ? scaled <= typ.Schwelle[i] : scaled >= typ.Schwelle[i]) return i + 1;
    }
    return 0;
}

std::optional<TDateTime> ParseEndTime(std::string_view text) {
    std::string t = ReplaceAll(Trim(text), "T", " ");
    if (t.empty()) return std::nullopt;
    return TryISOStrToDateTime(t);
}

int LagebildFlag(std::string_view text) {
    std::string t = UpperCase(Trim(text));
    return t == "1" || t == "TRUE" || t == "ON" ? 1 : 0;
}

namespace {

// Without a session the answer is false, so the caller goes on to the check by function instead of
// skipping it.
bool IsDefaultLevel(const TSession* session) {
    return session && SameText(Trim(session->Context().Userlevel), "default");
}

// Refuses unless the user's function may enter data in the area. An empty LANDKREIS or GEMEINDE in
// a grant row stands for every district or every place; both columns have to match in the same
// row. Users of the default level need no grant.
void CheckErfassungsrecht(TDBConnection& conn, const TSession* session, const std::string& landkreis,
                          const std::string& ort) {
    if (IsDefaultLevel(session)) return;
    std::string funktion = LoginContext(session).Funktion;
    TQuery q(conn,
             "SELECT 1 FROM lf_funktionen_lagebereiche WHERE FUNKTION=:funktion AND RECHT_ERFASSEN=1 AND "
             "LANDKREIS IN ('', :landkreis) AND GEMEINDE IN ('', :ort) LIMIT 1");
    q.ParamByName("funktion").SetString(funktion);
    q.ParamByName("landkreis").SetString(landkreis);
    q.ParamByName("ort").SetString(ort);
    q.Open();
    if (q.Eof())
        Refuse("Keine Berechtigung: Die Funktion " + funktion + " darf im Landkreis \"" + landkreis +
                   "\", Ort \"" + ort + "\" keine Lagedaten erfassen",
               403);
}

// Without a matching row the result keeps its defaults. ManuellErlaubt is then false, so the save
// refuses an unknown type just like one closed to manual entry.
TLagebildTyp LoadLagebildTyp(TDBConnection& conn, const std::string& kategorie,
                             const std::string& subkategorie, const std::string& typ) {
    TQuery q(conn,
             "SELECT MANUELL_ERLAUBT, MANUELL_SEVERITY, AUTO_SEVERITY_1, AUTO_SEVERITY_2, AUTO_SEVERITY_3, "
             "AUTO_SEVERITY_4, AUTO_SEVERITY_FAKTOR_EWZ FROM lagebild_typen WHERE KATEGORIE=:kategorie AND "
             "SUBKATEGORIE=:subkategorie AND TYP=:typ LIMIT 1");
    q.ParamByName("kategorie").SetString(kategorie);
    q.ParamByName("subkategorie").SetString(subkategorie);
    q.ParamByName("typ").SetString(typ);
    q.Open();
    TLagebildTyp t;
    if (q.Eof()) return t;
    t.ManuellErlaubt = q.FieldByName("MANUELL_ERLAUBT").AsInteger() == 1;
    t.ManuellSeverity = q.FieldByName("MANUELL_SEVERITY").AsInteger() == 1;
    for (int i = 0; i < 4; ++i) {
        TField& f = q.FieldByName("AUTO_SEVERITY_" + std::to_string(i + 1));
        // Kept apart from the value because 0 is a valid threshold: NULL means the level is not
        // used, 0 means it is reached at 0.
        t.SchwelleVorhanden[i] = !f.IsNull();
        t.Schwelle[i] = f.IsNull() ? 0 : f.AsFloat();
    }
    TField& faktor = q.FieldByName("AUTO_SEVERITY_FAKTOR_EWZ");
    t.FaktorEWZ = faktor.IsNull() ? 0 : faktor.AsFloat();
    return t;
}

// Lets only an open, manually entered record through. The area is checked against the stored
// record and not against the request, so naming a permitted area in the form gives no access to a
// record elsewhere.
void CheckManuellerDatensatz(TDBConnection& conn, int id, const TSession* session) {
    std::string sql =
        "SELECT ID FROM lagebild_daten WHERE ID=:id AND MANUELLE_DATEN=1 AND CLOSE_TIME IS NULL";
    bool restricted = !IsDefaultLevel(session);
    // A record without ORT is treated as having an empty one, so only a grant whose GEMEINDE is
    // empty covers it.
    if (restricted)
        sql +=
            " AND EXISTS (SELECT 1 FROM lf_funktionen_lagebereiche fb WHERE fb.FUNKTION=:funktion AND "
            "fb.RECHT_ERFASSEN=1 AND fb.LANDKREIS IN ('', lagebild_daten.LANDKREIS) AND fb.GEMEINDE IN ('', "
            "IFNULL(lagebild_daten.ORT, '')))";
    TQuery q(conn, sql);
    q.ParamByName("id").SetInteger(id);
    // The parameter exists in the statement only when the condition above was added.
    if (restricted) q.ParamByName("funktion").SetString(LoginContext(session).Funktion);
    q.Open();
    if (q.Eof())
        Refuse("Keine Berechtigung: Datensatz existiert nicht, ist keine manuelle Erfassung, liegt in "
               "einem nicht "
               "freigegebenen Gebiet oder ist bereits geschlossen",
               403);
}

// The statement itself tests neither the right nor whether the record is still open; call
// CheckManuellerDatensatz first, as both callers do, or an earlier closing time and user would be
// overwritten.
void CloseLagebildDatensatz(TDBConnection& conn, int id, const std::string& benutzer) {
    TQuery q(conn, "UPDATE lagebild_daten SET CLOSE_TIME=CURRENT_TIMESTAMP, CLOSE_USER=:benutzer, "
                   "LASTCHANGE=CURRENT_TIMESTAMP, LASTCHANGE_USER=:benutzer WHERE ID=:id");
    q.ParamByName("benutzer").SetString(benutzer);
    q.ParamByName("id").SetInteger(id);
    q.ExecSQL();
}

// Gives 0 when the population can't be told, which makes ScaleByPopulation leave the value as it
// is. A place takes precedence over its district, whose number is used only when no place is
// given.
double GetEinwohnerzahl(TDBConnection& conn, const std::string& ort, const std::string& landkreis) {
    if (ort.empty() && landkreis.empty()) return 0;
    std::unique_ptr<TQuery> q;
    if (!ort.empty()) {
        q = CreateQuery(conn,
                        "SELECT mg.EINWOHNERZAHL FROM map_gemeinden mg JOIN map_landkreise ml ON "
                        "ml.ID=mg.LANDKREIS_ID WHERE mg.NAME=:ort AND (:landkreis='' OR ml.NAME=:landkreis) "
                        "LIMIT 2");
        q->ParamByName("ort").SetString(ort);
    } else {
        q = CreateQuery(conn, "SELECT EINWOHNERZAHL FROM map_landkreise WHERE NAME=:landkreis LIMIT 2");
    }
    q->ParamByName("landkreis").SetString(landkreis);
    q->Open();
    // LIMIT 2 is enough to notice an ambiguous name: a place name found in two districts, with no
    // district given, yields two rows and counts as unknown rather than picking one of them.
    if (q->RecordCount() != 1) return 0;
    TField& f = q->Field(0);
    return f.IsNull() ? 0 : f.AsFloat();
}

int ComputeSeverity(TDBConnection& conn, const TRequestInfo& request, const TLagebildTyp& typ) {
    // For such a type the entered severity counts alone, and thresholds and value play no part.
    if (typ.ManuellSeverity) return ClampSeverity(ModulParam(request, "SEVERITY"));
    auto wert = ParseNumericWert(ModulParam(request, "WERT"), ModulParam(request, "WERT_TYP"));
    // Text values and unreadable numbers get -1, the same as a type without thresholds, and the
    // record is still saved.
    if (!wert) return -1;
    double einwohner =
        GetEinwohnerzahl(conn, Trim(ModulParam(request, "ORT")), Trim(ModulParam(request, "LANDKREIS")));
    return SeverityFromThresholds(ScaleByPopulation(*wert, typ.FaktorEWZ, einwohner), typ);
}

// The record's ID parameter (trimmed): none when empty; raises when it is no integer.
std::optional<int> DatensatzId(const TRequestInfo& request) {
    std::string id = Trim(ModulParam(request, "ID"));
    if (id.empty()) return std::nullopt;
    auto v = TryStrToInt(id);
    // Text that is no integer must not pass for a missing ID, or a failed correction would be
    // saved as an additional record beside the old one.
    if (!v) throw std::runtime_error("Ungültiger Aufruf: ID nicht korrekt");
    return v;
}

// Checks run from cheap to costly: parameters first, then the right for the area, then the type,
// and only then the write. The answer carries the ID of the new record, which after a correction
// differs from the one sent.
void LagebildSaveManuelleDaten(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string kategorie = ModulParam(request, "KATEGORIE"),
                subkategorie = ModulParam(request, "SUBKATEGORIE"), typName = ModulParam(request, "TYP");
    // Trimming serves only this test; the type lookup and the insert use the texts as they came.
    if (Trim(kategorie).empty() || Trim(subkategorie).empty() || Trim(typName).empty())
        Refuse("Ungültiger Aufruf: Kategorie, Subkategorie und Typ sind erforderlich");
    auto korrektur = DatensatzId(request);
    for (const char* p : {"KATEGORIE", "SUBKATEGORIE", "TYP", "WERT", "WERT_EINHEIT", "WERT_BEZUGSWERT",
                          "BESCHREIBUNG", "ORT", "LANDKREIS"})
        CheckParamLaenge(request, p, "lagebild_daten", p);
    std::string benutzer = SessionBenutzer(session, 50);
    std::string ort = ModulParam(request, "ORT"), landkreis = ModulParam(request, "LANDKREIS");
    auto conn = GetDBConnection();
    // This covers the area the new record goes to. For a correction the old record's area is
    // checked separately in the transaction, so moving a value needs the right in both.
    CheckErfassungsrecht(*conn, session, landkreis, ort);
    TLagebildTyp typ = LoadLagebildTyp(*conn, kategorie, subkategorie, typName);
    if (!typ.ManuellErlaubt)
        Refuse("Keine Berechtigung: Für den Typ \"" + Trim(typName) +
                   "\" ist keine manuelle Erfassung vorgesehen",
               403);
    int severity = ComputeSeverity(*conn, request, typ);
    std::string koordX = Trim(ModulParam(request, "KOORDX")), koordY = Trim(ModulParam(request, "KOORDY"));
    auto endTime = ParseEndTime(ModulParam(request, "END_TIME"));
    // Coordinates count only as a pair. If one of them is missing, nothing is checked here and
    // both are stored as NULL below.
    if (!koordX.empty() && !koordY.empty())
        CheckGeoPosition(StrToFloatDefInvariant(koordX, 0), StrToFloatDefInvariant(koordY, 0));

    // A correction closes the old record and adds the new one together, or neither.
    const std::string id = RunWriteTransaction(*conn, [&] {
        if (korrektur) {
            // A record that was already closed or corrected is refused here, and the exception
            // also prevents the insert of its replacement.
            CheckManuellerDatensatz(*conn, *korrektur, session);
            CloseLagebildDatensatz(*conn, *korrektur, benutzer);
        }
        TQuery q(
            *conn,
            "INSERT INTO lagebild_daten (MANUELLE_DATEN, SOURCE, KATEGORIE, SUBKATEGORIE, TYP, WERT, "
            "WERT_TYP, "
            "WERT_EINHEIT, WERT_BEZUGSWERT, BESCHREIBUNG, AGGREGIERBAR, PUNKTUELL, SEVERITY, ORT, LANDKREIS, "
            "KOORDX, KOORDY, END_TIME, ADD_USER, LASTCHANGE, LASTCHANGE_USER) VALUES (1, :source, "
            ":kategorie, "
            ":subkategorie, :typ, :wert, :wert_typ, :wert_einheit, :wert_bezugswert, :beschreibung, "
            ":aggregierbar, :punktuell, :severity, :ort, :landkreis, :koordx, :koordy, :end_time, :benutzer, "
            "CURRENT_TIMESTAMP, :benutzer) RETURNING ID");
        q.ParamByName("source").SetString("Manuelle Erfassung");
        q.ParamByName("kategorie").SetString(kategorie);
        q.ParamByName("subkategorie").SetString(subkategorie);
        q.ParamByName("typ").SetString(typName);
        q.ParamByName("wert").SetString(ModulParam(request, "WERT"));
        q.ParamByName("wert_typ").SetString(NormalizeWertTyp(ModulParam(request, "WERT_TYP")));
        q.ParamByName("wert_einheit").SetString(ModulParam(request, "WERT_EINHEIT"));
        q.ParamByName("wert_bezugswert").SetString(ModulParam(request, "WERT_BEZUGSWERT"));
        q.ParamByName("beschreibung").SetString(ModulParam(request, "BESCHREIBUNG"));
        q.ParamByName("aggregierbar").SetInteger(LagebildFlag(ModulParam(request, "AGGREGIERBAR")));
        q.ParamByName("punktuell").SetInteger(LagebildFlag(ModulParam(request, "PUNKTUELL")));
        q.ParamByName("severity").SetInteger(severity);
        q.ParamByName("ort").SetString(ort);
        q.ParamByName("landkreis").SetString(landkreis);
        if (!koordX.empty() && !koordY.empty()) {
            q.ParamByName("koordx").SetFloat(StrToFloatDefInvariant(koordX, 0));
            q.ParamByName("koordy").SetFloat(StrToFloatDefInvariant(koordY, 0));
        } else {
            q.ParamByName("koordx").Clear();
            q.ParamByName("koordy").Clear();
        }
        if (endTime)
            q.ParamByName("end_time").SetDateTime(*endTime);
        else
            q.ParamByName("end_time").Clear();
        q.ParamByName("benutzer").SetString(benutzer);
        // Opened like a query rather than executed, because RETURNING hands back the new ID as a
        // result row.
        q.Open();
        return q.FieldByName("ID").AsString();
    });
    response.ResponseNo = 200;
    response.ContentType = "application/json; charset=utf-8";
    response.ContentText = "{\"success\":true,\"ID\":" + id + "}";
}

// Closes a record without a successor. Unlike in the save, the ID is mandatory here.
void LagebildCloseManuelleDaten(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    auto id = DatensatzId(request);
    if (!id) throw std::runtime_error("Ungültiger Aufruf: ID ist erforderlich");
    auto conn = GetDBConnection();
    CheckManuellerDatensatz(*conn, *id, session);
    CloseLagebildDatensatz(*conn, *id, SessionBenutzer(session, 50));
    response.ResponseNo = 200;
    response.ContentType = "application/json; charset=utf-8";
    response.ContentText = "{\"success\":true}";
}
} // namespace

void RegisterLagebild() {
    RegisterMenuePunkt({"Lage", "Lagebild", "lage/lagebild", ""});

    RegisterAction("lagebild/savemanuelledaten", LagebildSaveManuelleDaten);
    RegisterAction("lagebild/closemanuelledaten", LagebildCloseManuelleDaten);
}

} // namespace vyx
