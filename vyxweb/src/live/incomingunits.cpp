// Incoming unit data: crew and sector, status with the status order, position, withdrawal and dispatch;
// events, care-station patients and situations; an API client's own map layer.
#include "live/incomingunits.h"

#include <atomic>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/collation.h"
#include "common/siegel.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"

namespace vyx {

namespace {

// As in the other upsert code, a missing field and SQL NULL both give an empty string; Has() tells
// them apart.
std::string Text(const TIncomingRecord& r, const char* name) {
    auto it = r.find(name);
    return it == r.end() || !it->second ? std::string() : *it->second;
}

bool Has(const TIncomingRecord& r, const char* name) {
    return r.find(name) != r.end();
}

// A member whose value is the text NULL writes SQL NULL.
void NullTexts(TIncomingRecord& record) {
    // The field stays in the record and only loses its value, so the column is set to NULL rather
    // than left unchanged. The match is exact: "null" or " NULL" remains ordinary text.
    for (auto& [name, value] : record)
        if (value && *value == "NULL") value.reset();
}

// The two flags choose what IncomingEinsatzmittelRecords demands and writes, and a kind may have
// both.
struct TUnitKindDef {
    TIncomingUnitKind Kind;
    const char* Name;    // the kind's text and the user name of the name rule
    const char* Routine; // for the log
    // The five crew fields are then required, and they are copied to the unit's active incident
    // row too.
    bool Crew;
    // A record without a sector reference then clears the unit's sector; for a kind without this
    // flag it leaves the sector alone.
    bool Sector;
};

const TUnitKindDef kUnitKinds[] = {
    {TIncomingUnitKind::Besatzung, "BESATZUNG", "IncomingEinsatzmittelBesatzung", true, false},
    {TIncomingUnitKind::Abschnitt, "ABSCHNITT", "IncomingEinsatzmittelAbschnitt", false, true},
    {TIncomingUnitKind::BesEa, "BESEA", "IncomingEinsatzmittelBesEa", true, true},
};

// The order is tied to the parameter list of the crew statement in IncomingEinsatzmittelRecords,
// which pairs the two by index.
const char* const kCrew[] = {"BESATZUNG_1", "BESATZUNG_2", "BESATZUNG_3", "BESATZUNG_PA", "BESATZUNG_GES"};

// The data members a kind writes (those its export carries).
bool IsKindMember(const TUnitKindDef& k, const std::string& name) {
    // The order text is accepted for each kind, staff and crew fields only for a crew kind. The
    // prefix test also lets through BESATZUNG_ fields that are not among the five in kCrew; those
    // are optional.
    if (SameText(name, "AUFTRAG")) return true;
    if (k.Crew && (SameText(name, "PERSONAL") || StartsText("BESATZUNG_", name))) return true;
    return false;
}

// Set through SetDispoAufgaben and read by IncomingDispoEM. Atomic, so that setting it while a
// request runs is no data race. Null means standard tasks are logged as not run.
std::atomic<TDispoAufgaben*> gAufgaben{nullptr};

} // namespace

// Adds one name per element in list order and removes no duplicates. JSON that is not an array
// adds nothing.
void CollectRufnamen(const std::string& json, std::vector<std::string>& rufnamen) {
    const nlohmann::json list = ParseJSONGuarded(json);
    if (!list.is_array()) return;
    for (const nlohmann::json& element : list) rufnamen.push_back(FindJSONText(&element, "RUFNAME"));
}

// Looks for a release row of exactly this role; wider rules that IsEinsatzReleasedToOrt may know
// are not applied here.
bool IsEinsatzReleasedToRole(TDBConnection& conn, const std::string& einsatznummer,
                             const std::string& rolle) {
    TQuery q(conn, "SELECT ID from einsatz_freigabe where EINSATZNUMMER=:enr AND BENUTZERROLLE=:rolle");
    q.ParamByName("enr").SetString(einsatznummer);
    q.ParamByName("rolle").SetString(rolle);
    q.Open();
    return !q.Eof();
}

// Fills both output values in every case, also when the answer is false, and leaves them empty for
// an unknown unit. A unit without a location counts as free. A unit with a location needs an
// incident, and that incident must be released to the role named like the location.
bool GetEinsatzmittelFreigabe(TDBConnection& conn, const std::string& rufname, std::string& einsatznummer,
                              std::string& standort) {
    TQuery q(conn, "SELECT STANDORT, EINSATZNUMMER from einsatzmittel where RUFNAME=:rufname");
    q.ParamByName("rufname").SetString(rufname);
    q.Open();
    standort = q.Eof() ? std::string() : q.Field(0).AsString();
    einsatznummer = q.Eof() || q.Field(1).IsNull() ? std::string() : q.Field(1).AsString();
    if (standort.empty()) return true;
    return !einsatznummer.empty() && IsEinsatzReleasedToRole(conn, einsatznummer, standort);
}

// Returns quietly when the place may touch the unit and throws EIncomingForbidden otherwise, so a
// caller needs no result check but must call it before writing. A unit from elsewhere is still
// allowed while its current incident is released to the place. The place "*" is not limited at
// all.
void CheckEinsatzmittelOrt(TDBConnection& conn, const std::string& rufname, const std::string& ort) {
    if (ort == "*") return;
    TQuery q(conn, "SELECT STANDORT, EINSATZNUMMER FROM einsatzmittel WHERE RUFNAME=:rufname");
    q.ParamByName("rufname").SetString(rufname);
    q.Open();
    if (q.Eof()) return; // no unit: nothing of another place is touched
    const std::string standort = q.Field(0).AsString();
    // A unit without a location belongs to nobody in particular and passes. The names are compared
    // as the database's collation would, so differences it ignores do not lock a place out of its
    // own unit.
    if (standort.empty() || (!ort.empty() && SameCollatedText(standort, ort))) return;
    if (!q.Field(1).IsNull() && IsEinsatzReleasedToOrt(conn, ort, q.Field(1).AsLargeInt(), false)) return;
    throw EIncomingForbidden("Keine Berechtigung: Das Einsatzmittel " + rufname + " gehört nicht zu " +
                             (ort.empty() ? std::string("diesem Standort") : ort));
}

// Works in two passes over the list. The first checks places, fields, numbers and lengths and
// throws on a fault, so that a bad record refuses the list before a row has changed. The second
// writes record by record and only skips what cannot be applied. No transaction is opened here.
void IncomingEinsatzmittelRecords(TDBConnection& conn, const std::string& json, TIncomingUnitKind kind,
                                  std::vector<std::string>& rufnamen, const TIncomingContext& ctx) {
    const TUnitKindDef* k = nullptr;
    for (const TUnitKindDef& d : kUnitKinds)
        if (d.Kind == kind) k = &d;
    const std::string log = std::string("[") + k->Routine + "] ";
    TIncomingList list = ParseIncomingRecords(conn, json, "einsatzmittel");
    // Taken from the whole JSON at the start, so the names include units whose records are skipped
    // later.
    CollectRufnamen(json, rufnamen);

    // Everything that can refuse the list is checked before the first row is written.
    for (TIncomingRecord& record : list.Records) {
        NullTexts(record);
        const std::string ruf = Text(record, "RUFNAME");
        // A record without a name passes here and is skipped with a log line in the second pass.
        if (!ruf.empty()) CheckEinsatzmittelOrt(conn, ruf, ctx.Ort);
        // The loop has no increment of its own, because erase() already returns the next field.
        // The name is a reference into the field, so it must be logged before the field is erased.
        for (auto it = record.begin(); it != record.end();) {
            const std::string& name = it->first;
            // Names that are not on this list would otherwise become columns of the UPDATE. They
            // are dropped with a log line and do not refuse the record.
            if (SameText(name, "RUFNAME") || SameText(name, kAbschnittUniqueId) ||
                SameText(name, "LASTCHANGE") || SameText(name, "ADD_USER") || IsKindMember(*k, name)) {
                ++it;
                continue;
            }
            TryWriteLog(log + "Feld " + name + " wird nicht übernommen", 6);
            it = record.erase(it);
        }
        if (k->Crew)
            for (const char* c : kCrew) {
                // The field must be present but may be NULL, which later clears the column; a
                // value must be an integer. Checking this here also guarantees that the at() calls
                // of the second pass find their field.
                if (!Has(record, c)) throw std::runtime_error(std::string("Feld ") + c + " fehlt");
                const std::string v = Trim(Text(record, c));
                if (record.at(c) && !TryStrToInt64(v))
                    throw std::runtime_error("'" + v + "' ist kein gültiger Integerwert (" + c + ")");
            }
        // The length check gets a copy without the sector reference, which is no column of
        // einsatzmittel. The record itself still needs the reference in the second pass.
        TIncomingRecord probe = record;
        probe.erase(kAbschnittUniqueId);
        CheckIncomingTextLengths(list, probe);
    }

    for (TIncomingRecord& record : list.Records) {
        const std::string ruf = Text(record, "RUFNAME");
        // The name selects the row in the WHERE clause and must not appear in the SET list.
        record.erase("RUFNAME");
        if (ruf.empty()) {
            TryWriteLog(log + "Datensatz ohne RUFNAME übersprungen", 6);
            continue;
        }
        // There are three outcomes. A known sector is written if it belongs to the unit's
        // incident, and otherwise the record is skipped. An empty or unknown reference sets the
        // sector to NULL. Without any reference a sector kind also sets NULL, while a pure crew
        // kind leaves the stored sector alone.
        if (Has(record, kAbschnittUniqueId)) {
            const std::string uuid = Text(record, kAbschnittUniqueId);
            record.erase(kAbschnittUniqueId);
            const int64_t abs = uuid.empty() ? 0 : FindIdByUniqueId(conn, uuid, "einsatzabschnitte");
            if (abs > 0) {
                // The join runs over EINSATZ, the incident the unit is working on now, so a unit
                // without one gets no sector from here.
                TQuery q(conn,
                         "SELECT id FROM einsatzabschnitte ea inner JOIN einsatzmittel em ON "
                         "em.EINSATZ=ea.EINSATZNUMMER WHERE ea.id=:absID AND em.RUFNAME=:rufname LIMIT 1");
                q.ParamByName("absID").SetInteger(abs);
                q.ParamByName("rufname").SetString(ruf);
                q.Open();
                if (q.Eof()) {
                    TryWriteLog(log + "Abschnitt " + uuid + " gehört nicht zum Einsatz von " + ruf +
                                    ", Datensatz übersprungen",
                                6);
                    // Skips the crew data of the record as well, not just the sector.
                    continue;
                }
                record["ABSCHNITT"] = std::to_string(abs);
            } else {
                record["ABSCHNITT"] = std::nullopt;
            }
        } else if (k->Sector) {
            record["ABSCHNITT"] = std::nullopt;
        }
        if (Has(record, "ADD_USER")) {
            TIncomingContext named = ctx;
            named.Benutzer = k->Name;
            if (auto name = ApplyNameRule(named, record, "LASTCHANGE_USER"))
                record["LASTCHANGE_USER"] = *name;
            record.erase("ADD_USER");
        }
        // einsatzmittel has no LASTCHANGE: the guard does not apply.
        record.erase("LASTCHANGE");
        if (!record.empty()) {
            TIncomingStatement st;
            st.SQL = "UPDATE einsatzmittel SET ";
            TIncomingRecord set = record;
            set.erase("LASTCHANGE_USER"); // not a unit column
            // With nothing left to set, the statement would have an empty SET list and fail, so it
            // is not sent.
            if (!set.empty()) {
                AppendSetList(st, set);
                st.SQL += " where rufname=:rf";
                TQuery q(conn, st.SQL);
                st.Bind(q);
                q.ParamByName("rf").SetString(ruf);
                q.ExecSQL();
            }
        }
        // The crew is kept twice, on the unit and on its row for the current incident. Only rows
        // with AKTIV=1 follow, so the crew recorded for finished incidents keeps its old numbers.
        if (k->Crew) {
            TQuery q(conn, "UPDATE EM_EINSAETZE SET BESATZUNG_1=:bes1,BESATZUNG_2=:bes2,BESATZUNG_3=:bes3,"
                           "BESATZUNG_PA=:besPA,BESATZUNG_GES=:besGES WHERE RUFNAME =:ruf AND AKTIV=1");
            // Entry i belongs to kCrew[i]; changing the order in one list alone would store
            // numbers under the wrong crew column.
            const char* params[] = {"bes1", "bes2", "bes3", "besPA", "besGES"};
            for (int i = 0; i < 5; ++i) {
                // Trimmed in the same way as in the check of the first pass, so the text that was
                // tested is the text that is stored. SQL NULL is passed on as NULL and not as 0.
                const TIncomingValue& v = record.at(kCrew[i]);
                if (v)
                    q.ParamByName(params[i]).SetString(Trim(*v));
                else
                    q.ParamByName(params[i]).Clear();
            }
            q.ParamByName("ruf").SetString(ruf);
            q.ExecSQL();
        }
    }
}

namespace {

// The incident number of a stored patient (0 when it has none or the patient is unknown).
int64_t StoredEinsatz(TDBConnection& conn, const std::string& uuid) {
    TQuery q(conn, "SELECT EINSATZNUMMER FROM patienten WHERE unique_id=:id");
    q.ParamByName("id").SetString(uuid);
    q.Open();
    if (q.Eof() || q.Field(0).IsNull()) return 0;
    return q.Field(0).AsLargeInt();
}

// A stored situation may be changed by the client that created it, or by one it is released to for
// editing (and for closing, when the record closes it).
bool MayChangeLage(TDBConnection& conn, const TIncomingRecord& record, const std::string& uuid,
                   const std::string& sub) {
    // Answers for the stored situation, in the order unknown, own, released.
    TQuery q(conn, "SELECT ID, ADD_USER FROM lf_lagen WHERE unique_id=:id");
    q.ParamByName("id").SetString(uuid);
    q.Open();
    // Nothing is stored under this UNIQUE_ID, so there is no right to protect.
    if (q.Eof()) return true;
    // The creator is stored cut to 50 by UpsertKeyed, so the caller's name is cut in the same way;
    // a longer name would otherwise never match its own situation.
    if (!sub.empty() && SameText(q.FieldByName("ADD_USER").AsString(), Utf8Copy(sub, 50))) return true;
    // Setting AKTIV to 0 closes the situation and needs a further right.
    const bool schliesst = Has(record, "AKTIV") && Trim(Text(record, "AKTIV")) == "0";
    // With schliesst=0 the bracket is true and EDIT_LAGE is enough. With schliesst=1 the release
    // must also have CLOSE_LAGE=1.
    TQuery f(conn, "SELECT ID FROM lf_sync_lage WHERE LAGE=:lage AND SYNC_BENUTZER=:sub AND AKTIV=1 AND "
                   "EDIT_LAGE=1 AND (:schliesst=0 OR CLOSE_LAGE=1)");
    f.ParamByName("lage").SetInteger(q.FieldByName("ID").AsLargeInt());
    f.ParamByName("sub").SetString(sub);
    f.ParamByName("schliesst").SetInteger(schliesst ? 1 : 0);
    f.Open();
    // A caller without a name gets no access to a stored situation, even if a release row with an
    // empty user existed.
    return !sub.empty() && !f.Eof();
}

// Events, care-station patients and situations: insert or update by UNIQUE_ID.
void UpsertKeyed(TDBConnection& conn, const std::string& json, const char* table, const char* routine,
                 const TIncomingContext& ctx, bool needsEinsatz, std::vector<int64_t>* ids) {
    // The first loop checks UNIQUE_ID and text lengths for the whole list, so such a fault throws
    // before anything is written. The second loop decides record by record whether it is new,
    // applies the rights that go with the table, and writes or skips.
    TIncomingList list = ParseIncomingRecords(conn, json, table);
    for (TIncomingRecord& record : list.Records) {
        NullTexts(record);
        if (!Has(record, "UNIQUE_ID") || Text(record, "UNIQUE_ID").empty())
            throw std::runtime_error("UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden");
        // The three references are not columns of the table and would disturb the length check.
        // They are taken from a copy, because the second loop still needs the incident reference.
        TIncomingRecord probe = record;
        probe.erase(kEinsatzUniqueId);
        probe.erase(kAbschnittUniqueId);
        probe.erase(kParentUniqueId);
        CheckIncomingTextLengths(list, probe);
    }
    for (TIncomingRecord& record : list.Records) {
        // Asked for each record just before it is written, so the second of two records with the
        // same UNIQUE_ID sees the row of the first and updates it.
        const bool neu = IsNewIncomingRecord(conn, record, table);
        int64_t enr = 0;
        if (needsEinsatz) {
            if (!GetOpenEinsatzByUniqueId(conn, record, enr)) {
                TryWriteLog(std::string("[") + routine + "] Kein offener Einsatz für " +
                                Text(record, "UNIQUE_ID") + ", Datensatz übersprungen",
                            6);
                continue;
            }
            // The place writes only patients of incidents released to it, and never takes over a
            // patient of an incident that is not.
            if (!IsEinsatzReleasedToOrt(conn, ctx.Ort, enr, false)) {
                TryWriteLog(std::string("[") + routine + "] Einsatz " + std::to_string(enr) +
                                " ist nicht für " + ctx.Ort + " freigegeben, Datensatz übersprungen",
                            6);
                continue;
            }
            if (!neu) {
                // A patient can move from one incident to another, and then both count. If it is
                // stored under incident 12 and the record names 15, the place needs a release for
                // 15 above and for 12 here. A patient without an incident, or already in the right
                // one, needs no second check.
                const int64_t alt = StoredEinsatz(conn, Text(record, "UNIQUE_ID"));
                if (alt != 0 && alt != enr && !IsEinsatzReleasedToOrt(conn, ctx.Ort, alt, false)) {
                    TryWriteLog(std::string("[") + routine + "] Einsatz " + std::to_string(alt) +
                                    " ist nicht für " + ctx.Ort + " freigegeben, Datensatz übersprungen",
                                6);
                    continue;
                }
            }
            // Replaces an incident number sent with the record, which would be the sender's own
            // numbering.
            record["EINSATZNUMMER"] = std::to_string(enr);
        }
        // The table arrives as a char pointer; string_view makes this a comparison of the text and
        // not of two addresses.
        if (std::string_view(table) == "lf_lagen") {
            if (!neu && !MayChangeLage(conn, record, Text(record, "UNIQUE_ID"), ctx.Benutzer)) {
                TryWriteLog(std::string("[") + routine + "] Lage " + Text(record, "UNIQUE_ID") +
                                " ist nicht für " + ctx.Benutzer + " freigegeben, Datensatz übersprungen",
                            6);
                continue;
            }
        }
        // What is left in the record becomes the SET list, so the references have to be gone by
        // then.
        record.erase(kEinsatzUniqueId);
        record.erase(kAbschnittUniqueId);
        record.erase(kParentUniqueId);
        if (Has(record, "ADD_USER") && ctx.NameModus != 1 && list.Column("LASTCHANGE_USER"))
            if (auto name = ApplyNameRule(ctx, record, "LASTCHANGE_USER")) record["LASTCHANGE_USER"] = *name;
        // The creator of a situation is the caller, whatever the record names.
        if (std::string_view(table) == "lf_lagen") {
            // Cut to the same 50 as in MayChangeLage, which compares against it later. On an
            // update the field is removed, so a client with edit rights cannot take over the
            // situation as its creator.
            if (neu)
                record["ADD_USER"] = Utf8Copy(ctx.Benutzer, 50);
            else
                record.erase("ADD_USER");
        }
        record.erase("ID");
        const std::string uuid = Text(record, "UNIQUE_ID");
        // Protects a stored row from an older change. It applies only if the table has the column
        // and the record brings a value; otherwise the update is unconditional.
        const bool guarded = !neu && list.Column("LASTCHANGE") && Has(record, "LASTCHANGE") &&
                             record["LASTCHANGE"].has_value();
        TIncomingStatement st;
        st.SQL = std::string(neu ? "INSERT INTO " : "UPDATE ") + QuoteIdentifier(table) + " SET ";
        AppendSetList(st, record);
        // The same rule for a new record. As one needs a stored row and the other a new one, at
        // most one of the two flags is set and the guard enters the statement by one path only.
        const bool raceGuarded =
            neu && list.Column("LASTCHANGE") && Has(record, "LASTCHANGE") && record["LASTCHANGE"].has_value();
        if (!neu) {
            // The incident is not part of this condition, because a patient may change it; the
            // releases were checked above.
            st.SQL += " where unique_id=:id";
            if (guarded) st.SQL += kLastChangeGuard;
        } else {
            // A writer that stored the same UNIQUE_ID meanwhile leaves one row, updated as a stored one
            // would be by this caller: within its incident, a situation of the same creator, not over a
            // newer change.
            std::string condition = needsEinsatz ? "EINSATZNUMMER=VALUES(EINSATZNUMMER)"
                                    : std::string_view(table) == "lf_lagen" ? "ADD_USER=VALUES(ADD_USER)"
                                                                            : "1=1";
            if (raceGuarded) condition += kLastChangeGuard;
            // If the insert meets a row that appeared meanwhile, the condition decides whether
            // that row may be changed. "1=1" lets events be updated without a further rule.
            AppendUpsertClause(st, record, "UNIQUE_ID", true, condition);
        }
        TQuery q(conn, st.SQL);
        st.Bind(q);
        if (!neu) q.ParamByName("id").SetString(uuid);
        // Both variants use the same parameter name, so one binding serves the update and the
        // insert.
        if (guarded || raceGuarded) q.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
        q.ExecSQL();
    }
    // Looked up from the original JSON after the writing, so each element has a number at its own
    // position. A skipped record gives the id of a row that was already stored, or 0 if there is
    // none.
    if (ids) CollectIdsByUniqueId(conn, table, json, *ids);
}

} // namespace

// Events are not tied to an incident, so the open and release checks are off, and no ids are
// reported.
void IncomingEreignis(TDBConnection& conn, const std::string& json, const TIncomingContext& ctx) {
    UpsertKeyed(conn, json, "ereignisse", "IncomingEreignis", ctx, false, nullptr);
}

// The one caller that demands an open, released incident and gets the row ids back.
void IncomingUHSPatient(TDBConnection& conn, const std::string& json, std::vector<int64_t>& ids,
                        const TIncomingContext& ctx) {
    UpsertKeyed(conn, json, "patienten", "IncomingUHSPatient", ctx, true, &ids);
}

// Rights on situations come from MayChangeLage inside the shared routine and depend on
// ctx.Benutzer.
void IncomingLagen(TDBConnection& conn, const std::string& json, const TIncomingContext& ctx) {
    UpsertKeyed(conn, json, "lf_lagen", "IncomingLagen", ctx, false, nullptr);
}

// Carries one status report through the tables: history, the unit's row for its incident, the unit
// itself and finally the incident. The order matters, because the incident is judged by the unit
// rows changed just before. For each change a telegram is appended for the caller to send. No
// transaction is opened here.
void IncomingEMStatus(TDBConnection& conn, const std::string& rufname, const std::string& status,
                      std::vector<std::string>& telegramme, TDateTime zeit, const std::string& ort) {
    if (rufname.empty()) return;
    // Exactly one digit is let through. The code below relies on it, as it uses the first
    // character for its searches and builds an option name from the text.
    if (status.size() != 1 || status[0] < '0' || status[0] > '9') {
        TryWriteLog("[IncomingEMStatus] Status '" + status + "' von " + rufname +
                        " ist ungültig und wird ignoriert",
                    3);
        return;
    }
    std::string alt, enr;
    {
        TQuery q(conn, "SELECT STATUS,EINSATZNUMMER FROM EINSATZMITTEL WHERE RUFNAME=:rufname");
        q.ParamByName("rufname").SetString(rufname);
        q.Open();
        // A report for an unknown unit ends here without a trace: no history, no telegram, no
        // error.
        if (q.Eof()) return;
        alt = q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
        enr = q.Field(1).IsNull() ? std::string() : q.Field(1).AsString();
    }
    CheckEinsatzmittelOrt(conn, rufname, ort);
    const std::string unterdrueckt = GetOptionOnQuery(conn, "UNTERDRSTATUS", "");
    // The option lists changes to ignore as "old-new". If it contains "1-2", a change from 1 to 2
    // stops here, before history and telegrams.
    if (!unterdrueckt.empty() && unterdrueckt.find(alt + "-" + status) != std::string::npos) return;

    // The time of the report, fixed once for all rows.
    TDateTime time = zeit;
    // A time of 0 stands for "none given"; the database clock is used then, not that of this
    // process.
    if (time == 0) {
        TQuery q(conn, "SELECT NOW()");
        q.Open();
        time = q.Field(0).AsDateTime();
    }
    {
        // Without a text in the options the history shows, for status 3, "3 - Status 3".
        const std::string klartext =
            GetOptionOnQuery(conn, "STATUS" + status + "KLARTEXT", "Status " + status);
        TQuery q(conn, "INSERT INTO HISTORY (RUFNAME, MELDUNG, MELDUNG_KURZ, KANAL) VALUES (:ruf, :meldung, "
                       ":kurz, 'VYXsync')");
        q.ParamByName("ruf").SetString(rufname);
        q.ParamByName("meldung").SetString(Utf8Copy(status + " - " + klartext, 100));
        q.ParamByName("kurz").SetString(status);
        q.ExecSQL();
    }
    // The position in this option decides which time column a status fills. With the default
    // "347812", status 3 has p=1 and fills STATUS1, status 8 has p=4, and status 2 has p=6, which
    // is also the last. Status 6 is not in it, gets p=0 and fills no column.
    const std::string reihenfolge = GetOptionOnQuery(conn, "STATUSREIHENFOLGE", "347812");
    const size_t found = reihenfolge.find(status[0]);
    const size_t p = found == std::string::npos ? 0 : found + 1;
    const size_t last = reihenfolge.size();
    // Without a place in the order or without an incident there is no time column to fill.
    if (p > 0 && !enr.empty()) {
        const std::string col = "STATUS" + std::to_string(p);
        // MySQL works through the assignments from left to right, so the checksum is built from
        // the time set just before it; putting it first would make it use the old NULL. The
        // condition that the column is NULL keeps the first report of a status, and a repeated one
        // changes nothing. The last status of the order also ends the row with AKTIV=0.
        TQuery q(conn, "UPDATE EM_EINSAETZE SET " + col + "=:zeit, " + col + "_MANUELL=0, " + col +
                           "_CHECKSUM=SHA2(CONCAT(" + col + ", :status, :mark), 256)" +
                           (p == last ? ", AKTIV=0" : "") +
                           " WHERE RUFNAME=:ruf AND EINSATZNUMMER=:enr AND AKTIV=1 AND " + col + " IS NULL");
        q.ParamByName("zeit").SetDateTime(time);
        q.ParamByName("status").SetString(status);
        q.ParamByName("mark").SetString(std::string(StatusSiegelzeichen));
        q.ParamByName("ruf").SetString(rufname);
        q.ParamByName("enr").SetString(enr);
        q.ExecSQL();
    }
    const std::string dargestellt = GetOptionOnQuery(conn, "DARGESTELLTERSTATUS", "1234678");
    // A status outside this option leaves the unit's row and display as they are. With the default
    // that holds for 0, 5 and 9, which still appear in the history and in the last telegram.
    if (dargestellt.find(status[0]) != std::string::npos) {
        std::string sql = "UPDATE EINSATZMITTEL SET STATUS=:status, ZEITSTEMPEL=:zeit";
        // With the default order this is reached by status 1 (p=5) and status 2 (p=6).
        if (p >= 5) sql += ", S6_GRUND=NULL, S6_TIME=NULL";
        // The last status frees the unit completely. The one before it, status 1 by default,
        // clears EINSATZ but keeps EINSATZNUMMER, so a later report still finds its incident row,
        // while IncomingDispoEM already treats the unit as free to take.
        if (p > 0 && p == last) sql += ", EINSATZ=NULL, EINSATZNUMMER=NULL, ABSCHNITT=NULL, AUFTRAG=NULL";
        if (p > 0 && p + 1 == last) sql += ", EINSATZ=NULL, ABSCHNITT=NULL, AUFTRAG=NULL";
        // Resetting the crew at the last status is the default and is switched off by any option
        // value other than "1".
        if (p > 0 && p == last && GetOptionOnQuery(conn, "DELETE_BESATZUNG", "1") == "1")
            sql += ", BESATZUNG_1=0, BESATZUNG_2=0, BESATZUNG_3=0, BESATZUNG_GES=0, BESATZUNG_PA=0";
        TQuery q(conn, sql + " WHERE RUFNAME=:ruf");
        q.ParamByName("status").SetString(status);
        q.ParamByName("zeit").SetDateTime(time);
        q.ParamByName("ruf").SetString(rufname);
        q.ExecSQL();
        telegramme.push_back("UPDATE|EMITTEL|" + rufname + "|BES|API");
    }
    // Uses the number read at the start, since the update above may have cleared it on the unit.
    if (!enr.empty()) {
        TQuery q(conn, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER=:enr");
        q.ParamByName("enr").SetString(enr);
        q.Open();
        if (!q.Eof()) {
            const std::string es = q.Field(0).AsString();
            std::string neu;
            // The first report of a unit lifts a recorded or dispatched incident to "Alarmiert".
            // For an incident further on, this asks whether an active unit is left; as the
            // reporting unit has just lost AKTIV with the last status, the last one to finish ends
            // the incident.
            if (SameText(es, "Erfasst") || SameText(es, "Disponiert")) {
                neu = "Alarmiert";
            } else if (!SameText(es, "Beendet") && !IsEinsatzStatusClosed(es)) {
                TQuery a(conn,
                         "SELECT RUFNAME FROM EM_EINSAETZE WHERE AKTIV=1 AND EINSATZNUMMER=:einsatznummer");
                a.ParamByName("einsatznummer").SetString(enr);
                a.Open();
                if (a.Eof()) neu = "Beendet";
            }
            if (!neu.empty()) {
                TQuery u(
                    conn,
                    "UPDATE EINSAETZE SET STATUS=:status, LASTCHANGE_USER=:user WHERE EINSATZNUMMER=:enr");
                u.ParamByName("status").SetString(neu);
                // The unit itself is entered as the one who made the change.
                u.ParamByName("user").SetString(Utf8Copy(rufname, 20));
                u.ParamByName("enr").SetString(enr);
                u.ExecSQL();
                telegramme.push_back("EINSATZ|UPDATE|" + enr + "|API");
            }
        }
    }
    // Sent for each report that gets this far, also when the unit's row was not changed.
    telegramme.push_back("EM|" + rufname + "|" + status + "|API");
}

// Checks the whole message before it asks for rights or writes, and returns the telegram to send.
// An empty result means the message named no unit and nothing was written.
std::string IncomingEMPosition(TDBConnection& conn, const std::string& json, const std::string& ort) {
    const nlohmann::json msg = ParseJSONGuarded(json);
    if (!msg.is_object()) throw std::runtime_error("Ungültiger Aufruf: Position ist kein JSON-Objekt");
    const std::string ruf = FindJSONText(&msg, "Rufname");
    // Accepts a JSON number or a text holding one. A missing or null member gives no value when it
    // is optional and throws when it is required; a member of the wrong kind throws in both cases.
    auto number = [&](const char* name, bool required) -> std::optional<double> {
        auto it = msg.find(name);
        if (it == msg.end() || it->is_null()) {
            if (required) throw std::runtime_error(std::string("Ungültiger Aufruf: ") + name + " fehlt");
            return std::nullopt;
        }
        double v = 0;
        if (it->is_number()) {
            v = it->get<double>();
        } else if (it->is_string()) {
            const std::string s = Trim(it->get<std::string>());
            char* end = nullptr;
            v = std::strtod(s.c_str(), &end);
            // strtod stops at the first character it cannot use, so "12abc" leaves `end` at "a"
            // and is refused. Empty text needs its own test, because there `end` already points at
            // the terminator.
            if (s.empty() || *end)
                throw std::runtime_error(std::string("Ungültiger Aufruf: ") + name + " ist keine Zahl");
        } else {
            throw std::runtime_error(std::string("Ungültiger Aufruf: ") + name + " ist keine Zahl");
        }
        // strtod also reads "nan" and "inf". A NaN would slip through the range check below, since
        // each comparison with it is false.
        if (!std::isfinite(v))
            throw std::runtime_error(std::string("Ungültiger Aufruf: ") + name + " ist keine Zahl");
        return v;
    };
    // Reading through the optional needs no check, because a required member either has a value or
    // has thrown.
    const double kx = *number("KoordX", true), ky = *number("KoordY", true);
    // KOORDX is the longitude, KOORDY the latitude.
    if (kx < -180 || kx > 180 || ky < -90 || ky > 90)
        throw std::runtime_error("Ungültiger Aufruf: Position außerhalb des gültigen Bereichs");
    // Read before the test for an empty name, so a malformed heading or time is refused even when
    // no unit is named.
    const std::optional<double> heading = number("GPS_HEADING", false);
    const std::optional<double> zeit = number("Zeit", false);
    if (ruf.empty()) return std::string();
    CheckEinsatzmittelOrt(conn, ruf, ort);
    // Zeit counts Unix seconds. FROM_UNIXTIME turns them into the time zone of the session and
    // CONVERT_TZ back to UTC, so 86400 is stored as 1970-01-02 00:00:00 whatever the session uses.
    // Time and heading enter the statement only when sent, and their parameters are bound under
    // the same conditions.
    TQuery q(conn, std::string("UPDATE einsatzmittel SET KOORDX=:kx, KOORDY=:ky, LASTGEOPOS=") +
                       (zeit ? "CONVERT_TZ(FROM_UNIXTIME(:time), @@session.time_zone, '+00:00')" : "NOW()") +
                       (heading ? ", GPS_HEADING=:heading" : "") + " WHERE rufname=:rufname");
    std::ostringstream sx, sy;
    // The stream's default of six digits would turn 13.404954 into 13.405; 15 digits keep what a
    // double can hold reliably.
    sx.precision(15);
    sy.precision(15);
    sx << kx;
    sy << ky;
    q.ParamByName("kx").SetString(sx.str());
    q.ParamByName("ky").SetString(sy.str());
    // Fractions of a second are cut off, not rounded.
    if (zeit) q.ParamByName("time").SetInteger(static_cast<int64_t>(*zeit));
    if (heading) q.ParamByName("heading").SetFloat(*heading);
    q.ParamByName("rufname").SetString(ruf);
    q.ExecSQL();
    return "UPDATE|EMGEOPOS|" + ruf + "|API";
}

// Takes units off their incidents. Only units that were really withdrawn are added to rufnamen; an
// unknown unit, one without an incident and one whose incident is not released to the place are
// passed over. With an empty place the release is not asked for.
void IncomingEinsatzmittelEntzug(TDBConnection& conn, const std::string& json,
                                 std::vector<std::string>& rufnamen, const std::string& ort) {
    const nlohmann::json list = ParseJSONGuarded(json);
    if (!list.is_array()) throw std::runtime_error("Fehler beim Verarbeiten einer JSON: Keine Liste");
    for (const nlohmann::json& element : list) {
        // An element that is not an object is treated like one without a name and skipped.
        const std::string ruf = element.is_object() ? FindJSONText(&element, "RUFNAME") : std::string();
        if (ruf.empty()) continue;
        std::string enr;
        {
            TQuery q(conn, "SELECT EINSATZNUMMER FROM EINSATZMITTEL WHERE RUFNAME=:rufname");
            q.ParamByName("rufname").SetString(ruf);
            q.Open();
            if (q.Eof()) continue;
            enr = q.Field(0).IsNull() ? std::string() : q.Field(0).AsString();
        }
        // Without an incident there is nothing to withdraw from.
        if (enr.empty()) continue;
        // The number is kept as text; if it is not an integer, 0 is asked for instead.
        if (!ort.empty() && !IsEinsatzReleasedToOrt(conn, ort, StrToInt64Def(enr, 0), false)) {
            TryWriteLog("[IncomingEinsatzmittelEntzug] Einsatz " + enr + " ist nicht für " + ort +
                            " freigegeben, " + ruf + " übersprungen",
                        6);
            continue;
        }
        // The statements for one unit take effect together or not at all. Each unit has its own
        // transaction, so units done before a failure stay withdrawn.
        RunWriteTransaction(conn, [&] {
            auto exec = [&](const char* sql) {
                TQuery q(conn, sql);
                q.ParamByName("ruf").SetString(ruf);
                // The first statement below has no :enr, so the number is bound only where the
                // text asks for it.
                if (std::string(sql).find(":enr") != std::string::npos) q.ParamByName("enr").SetString(enr);
                q.ExecSQL();
            };
            exec("UPDATE EINSATZMITTEL SET EINSATZ=NULL, EINSATZNUMMER=NULL WHERE RUFNAME=:ruf");
            // Removes the assignment without a trace if the unit never reported a status for it.
            // This must come before the next statement: once AKTIV is 0, the condition AKTIV=1
            // would match nothing and the empty row would stay. Rows with at least one status time
            // are kept and only become inactive.
            exec("DELETE FROM EM_EINSAETZE WHERE RUFNAME=:ruf AND EINSATZNUMMER=:enr AND AKTIV=1 AND STATUS1 "
                 "IS "
                 "NULL "
                 "AND STATUS2 IS NULL AND STATUS3 IS NULL AND STATUS4 IS NULL AND STATUS5 IS NULL AND "
                 "STATUS6 IS "
                 "NULL");
            exec("UPDATE EM_EINSAETZE SET AKTIV=0 WHERE RUFNAME=:ruf AND EINSATZNUMMER=:enr");
            // Only the tasks of the incident the unit leaves.
            exec("DELETE FROM AUFGABEN WHERE RUFNAME=:ruf AND EINSATZNUMMER=:enr");
        });
        // Reached only after the transaction has gone through, so the caller does not announce a
        // withdrawal that was undone.
        rufnamen.push_back(ruf);
    }
}

// The pointer is stored but not owned. The object must live until it is replaced here, or null is
// set, and no running dispatch still uses it.
void SetDispoAufgaben(TDispoAufgaben* aufgaben) {
    gAufgaben.store(aufgaben);
}

// Assigns units to incidents in stages: read the list and check all places, take the unit in a
// short transaction, then write the incident row and logs, end the former incident, and run the
// standard tasks. Only the taking is guarded by the transaction opened here. A unit that cannot be
// taken is skipped without an error, and telegrams collect in the caller's vector.
void IncomingDispoEM(TDBConnection& conn, const std::string& json, std::vector<std::string>& telegramme,
                     const TIncomingContext& ctx, bool rueckmeldung, const std::string& meldeweg,
                     int triggerModus, const std::string& origin) {
    const char* log = "[IncomingDispoEM] ";
    const nlohmann::json list = ParseJSONGuarded(json);
    if (!list.is_array()) throw std::runtime_error("Fehler beim Verarbeiten einer JSON: Keine Liste");
    struct TDispo {
        std::string Ruf, Uuid;
    };
    std::vector<TDispo> records;
    for (const nlohmann::json& element : list) {
        if (!element.is_object()) continue;
        TDispo d{FindJSONText(&element, "RUFNAME"), FindJSONText(&element, kEinsatzUniqueId)};
        // A name that is too long throws while the list is being read, before any unit has been
        // assigned.
        CheckTextLaenge("RUFNAME", d.Ruf, 30);
        records.push_back(std::move(d));
    }
    // The place rule holds for the whole list before anything is written.
    for (const TDispo& d : records)
        if (!d.Ruf.empty()) CheckEinsatzmittelOrt(conn, d.Ruf, ctx.Ort);
    if (records.empty()) return;
    std::string aufgabenFehler;
    // Read once for the list. Without a row in the options, status 6 counts as not ready for duty.
    const std::string nichtKlar = [&] {
        TQuery q(conn, "SELECT WERT FROM OPTIONEN WHERE NAME=:name");
        q.ParamByName("name").SetString("NICHTEINSATZKLAR");
        q.Open();
        return q.Eof() ? std::string("6") : q.Field(0).AsString();
    }();

    for (const TDispo& d : records) {
        // A record lacking the unit or the incident, or naming an unknown or unreleased incident,
        // is left out and the others go on.
        if (d.Ruf.empty() || d.Uuid.empty()) continue;
        const int64_t enr = FindIdByUniqueId(conn, d.Uuid, "einsaetze");
        if (enr == 0) continue;
        if (!ctx.Ort.empty() && !IsEinsatzReleasedToOrt(conn, ctx.Ort, enr, false)) continue;
        const std::string n = std::to_string(enr);
        // The incident row stays locked until the unit is taken: a close waits for it, or it for the close.
        struct TGenommen {
            std::string Status, Frueher;
            bool HasZeit = false;
            TDateTime Zeit = 0;
            std::optional<std::string> Personal, B1, B2, B3, Bges;
        };
        // An empty result means the unit was not taken, and nothing further is written for the
        // record. Otherwise it carries the unit's state from before the change, which the later
        // steps need because the update overwrites part of it.
        const std::optional<TGenommen> genommen =
            RunWriteTransaction(conn, [&]() -> std::optional<TGenommen> {
                {
                    TQuery q(conn, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER =:enr FOR UPDATE");
                    q.ParamByName("enr").SetInteger(enr);
                    q.Open();
                    const std::string es = q.Eof() ? std::string() : q.Field(0).AsString();
                    if (IsEinsatzStatusClosed(es) || SameText(es, "Termin") || SameText(es, "Unwetter"))
                        return std::nullopt;
                }
                const char* select =
                    "SELECT STATUS,EINSATZ,EINSATZNUMMER,ZEITSTEMPEL,PERSONAL,BESATZUNG_1,BESATZUNG_2,"
                    "BESATZUNG_3,BESATZUNG_GES FROM EINSATZMITTEL WHERE RUFNAME =:rufname";
                TQuery u(conn, select);
                u.ParamByName("rufname").SetString(d.Ruf);
                u.Open();
                // A name that is not known yet is entered as an outside vehicle, and the same
                // query is opened again to read the values the database filled in. From there on
                // it is treated like any other unit.
                if (u.Eof()) {
                    TQuery ins(conn, "INSERT INTO EINSATZMITTEL (RUFNAME,FREMDFAHRZEUG) VALUES (:rufname,1)");
                    ins.ParamByName("rufname").SetString(d.Ruf);
                    ins.ExecSQL();
                    TryWriteLog(std::string(log) + "Fremdfahrzeug " + d.Ruf + " angelegt", 6);
                    u.Close();
                    u.Open();
                    if (u.Eof()) return std::nullopt;
                }
                TGenommen g;
                g.Status = u.Field(0).IsNull() ? std::string() : u.Field(0).AsString();
                // A unit that is not ready for duty, or that already works on an incident, is not
                // taken.
                if (g.Status == nichtKlar || !u.Field(1).IsNull()) return std::nullopt;
                // May still name an incident although EINSATZ is NULL: IncomingEMStatus leaves the
                // number in place at the status before the last. That former incident is wound up
                // further down.
                g.Frueher = u.Field(2).IsNull() ? std::string() : u.Field(2).AsString();
                g.HasZeit = !u.Field(3).IsNull();
                g.Zeit = g.HasZeit ? u.Field(3).AsDateTime() : 0;
                // The values are copied out here, because the query is closed before the update.
                // NULL stays distinct from empty text.
                auto value = [&](int i) -> std::optional<std::string> {
                    if (u.Field(i).IsNull()) return std::nullopt;
                    return u.Field(i).AsString();
                };
                g.Personal = value(4);
                g.B1 = value(5);
                g.B2 = value(6);
                g.B3 = value(7);
                g.Bges = value(8);
                u.Close();

                // Only a won conditional update goes on: two requests for the same unit dispatch it once.
                TQuery w(
                    conn,
                    "UPDATE EINSATZMITTEL SET EINSATZ=:enr, EINSATZNUMMER=:enr, ABSCHNITT=NULL, "
                    "AUFTRAG=NULL, VORDISPONIERT=NULL, ABSCHNITTZEITSTEMPEL=NOW() WHERE RUFNAME=:rufname "
                    "AND EINSATZ IS NULL");
                w.ParamByName("enr").SetInteger(enr);
                w.ParamByName("rufname").SetString(d.Ruf);
                w.ExecSQL();
                // Another request took the unit between the SELECT and this update, so this one
                // gives way.
                if (w.RowsAffected() == 0) return std::nullopt;
                return g;
            });
        if (!genommen) continue;
        const std::string& status = genommen->Status;
        const std::string& frueher = genommen->Frueher;
        const bool hasZeit = genommen->HasZeit;
        const TDateTime zeit = genommen->Zeit;
        const auto &personal = genommen->Personal, &b1 = genommen->B1, &b2 = genommen->B2, &b3 = genommen->B3,
                   &bges = genommen->Bges;
        // Keeps the id of the new row, so that closing the older rows does not hit it.
        int64_t neueZeile = 0;
        {
            // A unit already in status 3 or 4 gets that time into its new row at once: with status
            // 4 the statement gains ", STATUS2" and ", :zeit". Column and value are added under
            // the same condition, otherwise their counts would differ. In the default status order
            // 3 and 4 have these same two places.
            const std::string col = status == "3" ? "STATUS1" : status == "4" ? "STATUS2" : "";
            TQuery q(conn, "INSERT INTO EM_EINSAETZE (RUFNAME, EINSATZNUMMER, BESATZUNG_1, BESATZUNG_2, "
                           "BESATZUNG_3, BESATZUNG_GES, PERSONAL" +
                               (col.empty() || !hasZeit ? std::string() : ", " + col) +
                               ") VALUES (:ruf, :enr, :b1, :b2, :b3, :bges, :personal" +
                               (col.empty() || !hasZeit ? std::string() : ", :zeit") + ")");
            q.ParamByName("ruf").SetString(d.Ruf);
            q.ParamByName("enr").SetInteger(enr);
            auto set = [&](const char* name, const std::optional<std::string>& v) {
                // A crew value that is unknown on the unit stays NULL in the row and does not turn
                // into 0 or empty text.
                if (v)
                    q.ParamByName(name).SetString(*v);
                else
                    q.ParamByName(name).Clear();
            };
            set("b1", b1);
            set("b2", b2);
            set("b3", b3);
            set("bges", bges);
            set("personal", personal);
            if (!col.empty() && hasZeit) q.ParamByName("zeit").SetDateTime(zeit);
            q.ExecSQL();
            neueZeile = static_cast<int64_t>(q.LastInsertId());
        }
        {
            TQuery q(
                conn,
                "INSERT INTO HISTORY (RUFNAME, MELDUNG, MELDUNG_KURZ, KANAL) VALUES (:ruf, :enr, :enr, '#')");
            q.ParamByName("ruf").SetString(d.Ruf);
            q.ParamByName("enr").SetString(n);
            q.ExecSQL();
        }
        {
            TQuery q(conn,
                     "INSERT INTO SYSLOG_EINSAETZE (BENUTZER, EINSATZNUMMER, TYP, EINTRAG) VALUES (:user, "
                     ":enr, '1', :eintrag)");
            q.ParamByName("user").SetString(Utf8Copy(ctx.Benutzer, 50));
            q.ParamByName("enr").SetInteger(enr);
            q.ParamByName("eintrag").SetString("EM <" + d.Ruf + "> zugeteilt");
            q.ExecSQL();
        }
        if (!frueher.empty()) {
            TQuery s(conn, "SELECT STATUS FROM EINSAETZE WHERE EINSATZNUMMER=:enr");
            s.ParamByName("enr").SetString(frueher);
            s.Open();
            // A former incident that is already ended keeps its rows and status untouched.
            if (!s.Eof() && !SameText(s.Field(0).AsString(), "Beendet")) {
                s.Close();
                // Excluding the new row matters when a unit is sent back to the incident it just
                // came from: its old row is closed and the new one stays as it was inserted.
                TQuery a(
                    conn,
                    "UPDATE EM_EINSAETZE SET AKTIV=0 WHERE RUFNAME=:ruf AND EINSATZNUMMER=:enr AND ID<>:id");
                a.ParamByName("ruf").SetString(d.Ruf);
                a.ParamByName("enr").SetString(frueher);
                a.ParamByName("id").SetInteger(neueZeile);
                a.ExecSQL();
                TQuery c(conn, "SELECT ID FROM EM_EINSAETZE WHERE AKTIV=1 AND EINSATZNUMMER=:enr LIMIT 1");
                c.ParamByName("enr").SetString(frueher);
                c.Open();
                // Ends the former incident when its last active unit has gone. If it is the same
                // incident as the new one, it is not ended, as the unit has just been assigned to
                // it again.
                if (c.Eof() && frueher != n) {
                    TQuery b(conn, "UPDATE EINSAETZE SET STATUS='Beendet', LASTCHANGE_USER=:user WHERE "
                                   "EINSATZNUMMER=:enr");
                    b.ParamByName("user").SetString(Utf8Copy(ctx.Benutzer, 20));
                    b.ParamByName("enr").SetString(frueher);
                    b.ExecSQL();
                    telegramme.push_back("EINSATZ|UPDATE|" + frueher + "|API");
                }
            }
        }
        // Mode 2 runs the standard tasks for each dispatch, mode 1 only for calls from
        // "API_Master"; any other value runs none.
        if (triggerModus == 2 || (triggerModus == 1 && origin == "API_Master")) {
            // Picks the unit's tasks whose in_status contains the status the unit had before the
            // dispatch. NULL or an empty in_status applies to each status.
            TQuery rows(conn,
                        "SELECT * FROM STANDARD_AUFGABEN where (rufname=:rufname) and ((position(:status in "
                        "in_status) > 0) OR (in_status IS NULL) OR (in_status = ''))");
            rows.ParamByName("rufname").SetString(d.Ruf);
            rows.ParamByName("status").SetString(status);
            rows.Open();
            if (!rows.Eof()) {
                std::vector<std::string> collected;
                bool alarm = false;
                // Loaded once into a local pointer, so the test and the call use the same object
                // even if another one is set meanwhile.
                if (TDispoAufgaben* aufgaben = gAufgaben.load()) {
                    // A failing task hides nothing: what was written is announced, the list goes on, and
                    // the task's error is the result once the list is done.
                    try {
                        // Gets the opened query, and fills the telegrams and the alarm flag. Both
                        // outlive an exception, so what was collected up to then is still sent
                        // below.
                        aufgaben->Run(conn, rows, n, d.Ruf, collected, alarm);
                    } catch (const std::exception& e) {
                        const std::string text =
                            std::string("Fehler beim Hinzufügen der EM-Aufgaben: ") + e.what();
                        TryWriteLog(std::string(log) + d.Ruf + ", Einsatz " + n + ": " + text, 3);
                        // Only the first error is kept for the caller; later ones are found in the
                        // log.
                        if (aufgabenFehler.empty()) aufgabenFehler = text;
                    }
                } else
                    TryWriteLog(std::string(log) + "Standardaufgaben für " + d.Ruf +
                                    " nicht ausgeführt (keine AAO-Verarbeitung angebunden)",
                                7);
                std::set<std::string> seen;
                // Several tasks may announce the same thing. Each telegram is passed on once, in
                // the order of its first appearance: A, B, A becomes A, B.
                for (const std::string& t : collected)
                    if (seen.insert(t).second) telegramme.push_back(t);
                telegramme.push_back("EINSATZ|AUFGABEN|" + n);
                if (alarm) telegramme.push_back("ALARM|AUSLOESEN");
            }
        }
        telegramme.push_back("UPDATE|EMITTEL|" + d.Ruf + "|DISPO|API");
        telegramme.push_back("EINSATZ|UPDATE|" + n + "|API");
        // Adds a feedback entry to the incident only when the caller asks for it, and announces it
        // separately.
        if (rueckmeldung) {
            TQuery q(conn,
                     "INSERT INTO RUECKMELDUNGEN (EINSATZNUMMER, MELDENDER, MELDEWEG, MELDUNG, ADD_TIME, "
                     "ADD_USER) VALUES (:enr, :meldender, :meldeweg, :meldung, NOW(), :user);");
            q.ParamByName("enr").SetInteger(enr);
            q.ParamByName("meldender").SetString(ctx.Benutzer);
            q.ParamByName("meldeweg").SetString(meldeweg);
            q.ParamByName("meldung").SetString("Einsatzmittel " + d.Ruf + " wurde dem Einsatz zugeteilt");
            q.ParamByName("user").SetString(ctx.Benutzer);
            q.ExecSQL();
            telegramme.push_back("EINSATZ|RUECKM|" + n + "|API");
        }
    }
    // Thrown after the whole list, so the assignments stand and telegramme is already filled. A
    // caller that catches this still has to send them.
    if (!aufgabenFehler.empty()) throw std::runtime_error(aufgabenFehler);
}

// Replaces the map layer of one user with the given elements, or deletes it when elemente is "<>".
// The XML is checked and written anew before the database is touched. The id of the layer
// concerned is appended to `layer`, and nothing is appended when there was no layer to delete.
void IncomingLagekarte(TDBConnection& conn, const std::string& elemente, const std::string& benutzer,
                       const std::string& source, std::vector<int64_t>& layer) {
    // In lower case, so that "API1" and "api1" share one layer. The name built from it is the only
    // key by which the layer is found again.
    const std::string user = Utf8LowerCase(benutzer);
    const std::string name = "Lagekarte_" + user + " (VYXsync)";
    std::string daten;
    if (elemente != "<>") {
        // Checked before parsing, so an oversized text does not cost a parse.
        CheckTextLaenge("DATEN", elemente, kLagekarteMaxZeichen);
        pugi::xml_document doc;
        // The elements come without a common root, which an XML document needs.
        const std::string wrapped = "<vyxmap>" + elemente + "</vyxmap>";
        // No DTD, no entity expansion: parse_default without parse_doctype keeps them out.
        const pugi::xml_parse_result r = doc.load_buffer(
            wrapped.data(), wrapped.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
        // Text containing "</vyxmap><vyxmap>" would close the wrapper early and open a second one,
        // and each half would look correct by itself. Counting the top-level nodes catches that.
        if (!r || std::distance(doc.begin(), doc.end()) != 1)
            throw std::runtime_error(std::string("Ungültiger Aufruf: Die Lagekarte ist kein gültiges XML (") +
                                     (r ? "mehrere Wurzeln" : r.description()) + ")");
        // Loose text between the elements is refused. White space alone makes no node under
        // parse_default, so line breaks between elements do no harm.
        for (pugi::xml_node n : doc.first_child().children())
            if (n.type() != pugi::node_element)
                throw std::runtime_error("Ungültiger Aufruf: Die Lagekarte ist kein gültiges XML");
        std::ostringstream out;
        // What gets stored is the parsed tree written out without indentation, not the text as it
        // was sent.
        doc.first_child().print(out, "", pugi::format_raw, pugi::encoding_utf8);
        daten = out.str();
        // Without elements the printer writes the short form; the stored text then always has a
        // separate start and end tag.
        if (daten == "<vyxmap/>" || daten == "<vyxmap />") daten = "<vyxmap></vyxmap>";
        // The wrapper "<vyxmap></vyxmap>" has 8 + 9 = 17 characters, which do not count against
        // the limit. The length is measured again because writing out can lengthen the text, for
        // example when ">" becomes "&gt;".
        if (Utf8Length(daten) > kLagekarteMaxZeichen + 17)
            throw std::runtime_error(TextZuLangMeldung("DATEN", kLagekarteMaxZeichen));
    }
    int64_t id = 0;
    size_t count = 0;
    {
        TQuery q(conn,
                 "SELECT LAYERID,SYNC_SOURCE FROM MAP_USERLAYER WHERE LAYERNAME=:layerName ORDER BY LAYERID");
        q.ParamByName("layerName").SetString(name);
        q.Open();
        for (; !q.Eof(); q.Next()) {
            // If several layers have the name, the one with the lowest LAYERID is used, both for
            // deleting and for writing.
            if (count == 0) id = q.Field(0).AsLargeInt();
            ++count;
        }
    }
    if (elemente == "<>") {
        if (count == 0) return;
        // Layer and content go together, so no content is left behind without its layer.
        RunWriteTransaction(conn, [&] {
            TQuery a(conn, "DELETE FROM MAP_USERLAYER WHERE LAYERID=:layerid");
            a.ParamByName("layerid").SetInteger(id);
            a.ExecSQL();
            TQuery b(conn, "DELETE FROM MAP_LAGEKARTE WHERE LAYERID=:layerid");
            b.ParamByName("layerid").SetInteger(id);
            b.ExecSQL();
        });
        layer.push_back(id);
        return;
    }
    id = RunWriteTransaction(conn, [&] {
        int64_t layerId = id;
        if (count == 0) {
            // RETURNING makes the insert deliver a row with the new id, which is why it is opened
            // like a query and not just executed.
            TQuery q(conn, "INSERT INTO MAP_USERLAYER(LAYERNAME, LAGEKARTE, ENABLED, ADD_USER, SYNC_SOURCE) "
                           "VALUES(:layerName,2,1,:user,:source) RETURNING LAYERID");
            q.ParamByName("layerName").SetString(name);
            q.ParamByName("user").SetString(Utf8Copy(user, 50));
            q.ParamByName("source").SetString(source);
            q.Open();
            layerId = q.Field(0).AsLargeInt();
        } else if (count == 1) {
            // An existing layer is switched on again and takes the new source. With more than one
            // layer of the name this step is left out, and only the content of the first is
            // replaced.
            TQuery q(conn, "UPDATE map_userlayer SET enabled=1, SYNC_SOURCE=:source WHERE LAYERID=:id");
            q.ParamByName("source").SetString(source);
            q.ParamByName("id").SetInteger(layerId);
            q.ExecSQL();
        }
        // The old content is deleted and the new one inserted in the same transaction, so a reader
        // of committed data sees one or the other and the layer does not gather several contents.
        TQuery q(conn, "DELETE FROM MAP_LAGEKARTE WHERE LAYERID=:layerid");
        q.ParamByName("layerid").SetInteger(layerId);
        q.ExecSQL();
        TQuery i(conn, "INSERT INTO MAP_LAGEKARTE(DATEN, LAYERID) VALUES(:daten,:layerid)");
        i.ParamByName("daten").SetString(daten);
        i.ParamByName("layerid").SetInteger(layerId);
        i.ExecSQL();
        return layerId;
    });
    // Runs only once the transaction has succeeded, so a failed write announces no layer.
    layer.push_back(id);
}

} // namespace vyx
