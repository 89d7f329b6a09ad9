// Incoming sub-records of incidents: feedback, journal, measures and photos are only inserted; sectors,
// damages, resources, patients and helpers are inserted or updated; damages, resources, patients and
// helpers are deleted by UNIQUE_ID.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "common/base64.h"
#include "common/collation.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "einsatz/abschnitthierarchie.h"
#include "live/incomingprocessing.h"

namespace vyx {

namespace {

// One row tells the shared insert/update routine and the delete routine how to treat a kind. The
// rows in kKinds are filled by position, so a field added or moved here must be added or moved in
// each row as well, or values land in the wrong member.
struct TKindDef {
    TIncomingKind Kind;
    const char* Table;
    const char* Routine;      // for the log
    bool Updates;             // existing rows are updated
    const char* UserColumn;   // set by the name rule; null: none
    const char* SectorColumn; // null: the table has no sector
    bool SectorWithoutRef;    // without ABSCHNITT_UNIQUE_ID the sector becomes -1
    bool UniqueIdInTelegram;  // the UNIQUE_ID travels in the kind's telegram
};

// The order of the rows does not matter, since Kind() searches by the first member. A kind without
// a row makes each routine that looks it up throw before it touches the database.
const TKindDef kKinds[] = {
    {TIncomingKind::Rueckmeldung, "rueckmeldungen", "IncomingRueckmeldung", false, "ADD_USER", nullptr, false,
     false},
    {TIncomingKind::Einsatzabschnitt, "einsatzabschnitte", "IncomingEinsatzabschnitt", true,
     "LASTCHANGE_USER", nullptr, false, false},
    {TIncomingKind::Einsatzverlauf, "einsatzverlauf", "IncomingEinsatzverlauf", false, "ADD_USER", nullptr,
     false, false},
    {TIncomingKind::Massnahme, "massnahmen", "IncomingMassnahme", false, "ADD_USER", nullptr, false, false},
    {TIncomingKind::Foto, "einsatz_fotos", "IncomingFoto", false, "ADD_USER", nullptr, false, false},
    {TIncomingKind::Schaden, "ea_schaeden", "IncomingSchaden", true, nullptr, "EA_ID", false, true},
    {TIncomingKind::Ressource, "ressourcen_einsatz", "IncomingRessource", true, nullptr, "ABSCHNITT_ID", true,
     true},
    {TIncomingKind::Patient, "patienten", "IncomingPatient", true, nullptr, "ABSCHNITT_ID", true, true},
    {TIncomingKind::Helfer, "helfer", "IncomingHelfer", true, nullptr, nullptr, false, true},
};

// The returned reference points into the static table, so callers may keep it for as long as they
// like. A kind that has no row is a programming mistake and ends in a logic_error, not in a
// skipped list.
const TKindDef& Kind(TIncomingKind kind) {
    for (const TKindDef& k : kKinds)
        if (k.Kind == kind) return k;
    throw std::logic_error("unbekannte Art eingehender Daten");
}

// A missing field and a field holding SQL NULL both come back as an empty string. Where that
// difference matters, ask Has() as well.
std::string Text(const TIncomingRecord& r, const char* name) {
    auto it = r.find(name);
    return it == r.end() || !it->second ? std::string() : *it->second;
}

// True also for a field that is present with SQL NULL, because only the key is looked up.
bool Has(const TIncomingRecord& r, const char* name) {
    return r.find(name) != r.end();
}

// What one list learns about the incidents its records name.
struct TEinsatzInfo {
    // Stays 0 for an incident that is unknown, closed or not named by the record, which the caller
    // takes as the sign to skip.
    int64_t Einsatznummer = 0; // 0: no open incident
    bool Released = false;
};

// Remembers the answers for one list, found or not found, so a list with 300 records of one
// incident asks the database about it once. A status or release that changes while the list runs
// is therefore not noticed. The object keeps references to the connection and the context and must
// not outlive them.
class TEinsatzCache {
public:
    TEinsatzCache(TDBConnection& conn, const TIncomingContext& ctx) : FConn(conn), FCtx(ctx) {}
    // The key is the text of the incident reference, so records without that field share one entry
    // under the empty key. The reference handed out stays valid when later records add incidents,
    // because unordered_map does not move its elements when it grows.
    const TEinsatzInfo& Get(const TIncomingRecord& record) {
        const std::string uuid = Text(record, kEinsatzUniqueId);
        auto it = FKnown.find(uuid);
        if (it != FKnown.end()) return it->second;
        TEinsatzInfo info;
        int64_t enr = 0;
        // The release is only asked for an open incident. On failure info keeps its defaults,
        // number 0 and not released, and is cached like that.
        if (GetOpenEinsatzByUniqueId(FConn, record, enr)) {
            info.Einsatznummer = enr;
            info.Released = IsEinsatzReleasedToOrt(FConn, FCtx.Ort, enr, false);
        }
        return FKnown.emplace(uuid, info).first->second;
    }

private:
    TDBConnection& FConn;
    const TIncomingContext& FCtx;
    std::unordered_map<std::string, TEinsatzInfo> FKnown;
};

// The local ids of the list's UNIQUE_IDs, read in a few statements before the list is written and kept
// up to date with the rows it inserts (keys as the database's collation compares them).
class TUniqueIdIndex {
public:
    // Collects the non-empty UNIQUE_IDs of the list and reads the matching rows of the table. The
    // table name cannot be a bound parameter and is quoted instead, while the ids are bound. With
    // an empty list no statement is sent.
    TUniqueIdIndex(TDBConnection& conn, const char* table, const std::vector<TIncomingRecord>& records) {
        std::vector<std::string> ids;
        for (const TIncomingRecord& r : records) {
            std::string uuid = Text(r, "UNIQUE_ID");
            if (!uuid.empty()) ids.push_back(std::move(uuid));
        }
        // Limits the length of one IN list: 1200 ids are read with three statements of 500, 500
        // and 200 ids.
        constexpr size_t kChunk = 500;
        for (size_t from = 0; from < ids.size(); from += kChunk) {
            TIncomingStatement st;
            st.SQL =
                std::string("SELECT UNIQUE_ID, ID FROM ") + QuoteIdentifier(table) + " WHERE UNIQUE_ID IN (";
            // The comma goes before each id but the first of the chunk, so the list never starts
            // or ends with one. The loop's upper end also covers a last chunk that is not full.
            for (size_t i = from; i < std::min(ids.size(), from + kChunk); ++i)
                st.SQL += (i == from ? "" : ",") + st.AddParam(ids[i]);
            // Together with emplace below, which keeps the first entry of a key, the order makes
            // the row with the lowest ID win when two rows have the same collation key.
            st.SQL += ") ORDER BY ID";
            TQuery q(conn, st.SQL);
            st.Bind(q);
            q.Open();
            for (; !q.Eof(); q.Next()) {
                // Ids of 0 or less are left out, because Find() uses 0 for an unknown UNIQUE_ID.
                const int64_t id = q.Field(1).AsLargeInt();
                if (id > 0) FIds.emplace(CollationKey(q.Field(0).AsString()), id);
            }
        }
    }
    // Compares by collation key, as the stored keys were built, so two spellings the database
    // treats as equal find the same row. The result is 0 when the UNIQUE_ID is unknown.
    int64_t Find(const std::string& uuid) const {
        auto it = FIds.find(CollationKey(uuid));
        return it == FIds.end() ? 0 : it->second;
    }
    // True when the id was added (the key was not known yet).
    bool Add(const std::string& uuid, int64_t id) {
        // False for an id that is not positive and for a key that is already there; the first id
        // of a key is kept. The caller notes just the UNIQUE_IDs for which this was true, so that
        // undoing a group does not drop ids that were known before it.
        return id > 0 && FIds.emplace(CollationKey(uuid), id).second;
    }
    // Needed after a rollback: an id left behind would turn the next record with this UNIQUE_ID
    // into an UPDATE of a row that does not exist.
    void Forget(const std::string& uuid) { FIds.erase(CollationKey(uuid)); }

private:
    std::unordered_map<std::string, int64_t> FIds;
};

// The id of a sector of the incident (open sectors only when asked), 0 when none.
bool SectorInEinsatz(TDBConnection& conn, const std::string& id, int64_t enr, bool openOnly) {
    TQuery q(conn, openOnly
                       ? "SELECT id FROM einsatzabschnitte WHERE einsatznummer=:enr AND id=:absID AND "
                         "CLOSE_TIME IS NULL LIMIT 1"
                       : "SELECT id FROM einsatzabschnitte WHERE einsatznummer=:enr AND id=:absID LIMIT 1");
    q.ParamByName("enr").SetInteger(enr);
    q.ParamByName("absID").SetString(id);
    q.Open();
    return !q.Eof();
}

// True when the sector `parent` is the sector `id` or lies below it.
bool ParentMakesCycle(TDBConnection& conn, int64_t enr, int64_t id, int64_t parent) {
    if (parent == id) return true;
    TAbschnittKnotenListe liste;
    TQuery q(conn, "SELECT ID, PARENT, EINSATZLEITUNG FROM einsatzabschnitte WHERE EINSATZNUMMER=:enr");
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    // A sector without a parent enters the list with parent -1, the same value the upsert writes
    // for a parent it cannot find.
    for (; !q.Eof(); q.Next())
        liste.push_back({q.Field(0).AsInteger(), q.Field(1).IsNull() ? -1 : q.Field(1).AsInteger(),
                         q.Field(2).IsNull() ? 0 : q.Field(2).AsInteger()});
    return IsVorfahr(liste, static_cast<int>(id), static_cast<int>(parent));
}

} // namespace

const char* IncomingKindTable(TIncomingKind kind) {
    return Kind(kind).Table;
}

// Returns the local number of the row with this UNIQUE_ID, or 0 when there is no row, the number
// is NULL or it is not positive. Callers can therefore use 0 as "not found" without a second
// check. Just the first row of the result is read.
int64_t FindIdByUniqueId(TDBConnection& conn, const std::string& uniqueId, const std::string& table) {
    const std::string t = LowerCase(table);
    // Incidents are numbered by EINSATZNUMMER, the other tables by ID. The name is compared in
    // lower case, so "EINSAETZE" takes this path too.
    const bool einsaetze = t == "einsaetze";
    TQuery q(conn, einsaetze ? std::string("SELECT EINSATZNUMMER FROM einsaetze WHERE unique_id = :uid")
                             : "SELECT ID FROM " + QuoteIdentifier(t) + " WHERE UNIQUE_ID = :uid");
    q.ParamByName("uid").SetString(uniqueId);
    q.Open();
    if (q.Eof() || q.Field(0).IsNull()) return 0;
    const int64_t id = q.Field(0).AsLargeInt();
    return id > 0 ? id : 0;
}

// Appends one number for each element of the array, in the order of the list, so that the caller
// can match ids to elements by position. An array holding a known record, a bare number and an
// unknown record adds its id, 0 and 0. Text that is not an array adds nothing, and ids already in
// the vector stay.
void CollectIdsByUniqueId(TDBConnection& conn, const std::string& table, const std::string& json,
                          std::vector<int64_t>& ids) {
    const nlohmann::json list = ParseJSONGuarded(json);
    if (!list.is_array()) return;
    for (const nlohmann::json& element : list) {
        int64_t id = 0;
        if (element.is_object()) {
            auto uuid = element.find("UNIQUE_ID");
            if (uuid != element.end() && uuid->is_string())
                id = FindIdByUniqueId(conn, uuid->get<std::string>(), table);
        }
        ids.push_back(id);
    }
}

// Throws for a record that cannot be assigned, instead of calling it new. An ID may be missing,
// but if the field is there it must be an integer; its value plays no part in the search, which
// goes by UNIQUE_ID alone.
bool IsNewIncomingRecord(TDBConnection& conn, const TIncomingRecord& record, const std::string& table) {
    if (Has(record, "ID")) {
        const std::string id = Text(record, "ID");
        if (!TryStrToInt64(Trim(id)))
            throw std::runtime_error("'" + id + "' ist kein gültiger Integerwert (ID)");
    }
    const std::string uuid = Text(record, "UNIQUE_ID");
    if (uuid.empty())
        throw std::runtime_error("UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden");
    return FindIdByUniqueId(conn, uuid, table) == 0;
}

// Sets einsatznummer only when it returns true; on false the caller's value is left as it was. An
// incident that is unknown and one that is closed look the same to the caller.
bool GetOpenEinsatzByUniqueId(TDBConnection& conn, const TIncomingRecord& record, int64_t& einsatznummer) {
    if (!Has(record, kEinsatzUniqueId)) return false;
    const int64_t enr = FindIdByUniqueId(conn, Text(record, kEinsatzUniqueId), "einsaetze");
    if (enr == 0) return false;
    TQuery q(conn, "SELECT status FROM EINSAETZE WHERE einsatznummer=:enr");
    q.ParamByName("enr").SetInteger(enr);
    q.Open();
    // The incident may be gone between the two queries, so a missing row counts as not open.
    if (q.Eof() || IsEinsatzStatusClosed(q.Field(0).AsString())) return false;
    einsatznummer = enr;
    return true;
}

// Shared path of the kinds in kKinds. The list is parsed and its known UNIQUE_IDs are read first,
// then each record passes through the lambda `one`, which either writes a row and adds an entry,
// logs and skips, or throws. ForEachInCommitGroups drives the records, and its end-of-group
// callback brings logs, known ids and entries in line with what was really committed.
void UpsertIncomingEinsatzRecords(TDBConnection& conn, const std::string& json, TIncomingKind kind,
                                  std::vector<TIncomingEntry>& entries, const TIncomingContext& ctx) {
    const TKindDef& k = Kind(kind);
    const std::string log = std::string("[") + k.Routine + "] ";
    TIncomingList list = ParseIncomingRecords(conn, json, k.Table);
    // Without this column in the table no statement can compare change times, so the guard is left
    // off for the whole list.
    const bool hasLastChange = list.Column("LASTCHANGE") != nullptr;
    TEinsatzCache einsaetze(conn, ctx);
    TUniqueIdIndex known(conn, k.Table, list.Records);
    // A group's log lines wait for its commit; a group written again writes them once.
    std::vector<std::pair<std::string, int>> logs;
    bool grouped = false;
    // Reads `grouped` by reference at the time of the call, so the record callback at the end has
    // to set it before `one` runs.
    auto Log = [&](const std::string& text, int level) {
        if (grouped)
            logs.emplace_back(text, level);
        else
            TryWriteLog(text, level);
    };
    std::vector<std::string> added; // UNIQUE_IDs inserted in the current group
    // One record: its statement, and its entry when written.
    auto one = [&](TIncomingRecord& record) {
        if (record.empty()) return;
        // The incident is settled before the record's own fields are looked at. A faulty record of
        // a closed or unreleased incident is therefore skipped with a log line, while the same
        // fault in an open, released incident throws.
        const TEinsatzInfo& einsatz = einsaetze.Get(record);
        if (einsatz.Einsatznummer == 0) {
            Log(log + "Kein offener Einsatz zu " + Text(record, kEinsatzUniqueId) + ", Eintrag übersprungen",
                7);
            return;
        }
        const int64_t enr = einsatz.Einsatznummer;
        if (!einsatz.Released) {
            Log(log + "Einsatz " + std::to_string(enr) + " ist nicht für " + ctx.Ort +
                    " freigegeben, Eintrag übersprungen",
                6);
            return;
        }
        const std::string uuid = Text(record, "UNIQUE_ID");
        if (uuid.empty())
            throw std::runtime_error("UNIQUE_ID fehlt, daher kann der Eintrag nicht zugewiesen werden");
        const std::string id = Text(record, "ID");
        // The sender's ID must be a number although it is dropped further down and never reaches
        // the row.
        if (!TryStrToInt64(Trim(id)))
            throw std::runtime_error("'" + id + "' ist kein gültiger Integerwert (ID)");
        // For these kinds the UNIQUE_ID is later placed in a telegram, so one that does not pass
        // as a telegram field is skipped before anything is written under it.
        if (k.UniqueIdInTelegram && !IsTelegramFieldText(uuid)) {
            Log(log + "UNIQUE_ID mit unzulässigem Zeichen, Eintrag übersprungen: " + uuid, 6);
            return;
        }
        // The index also holds rows inserted earlier in this list. A second record with the same
        // UNIQUE_ID is therefore an update for the kinds that allow it, and a logged skip for the
        // others.
        const int64_t existing = known.Find(uuid);
        if (existing != 0 && !k.Updates) {
            Log(log + "UNIQUE_ID " + uuid + " existiert bereits, Eintrag übersprungen", 7);
            return;
        }
        // The row keeps its local ID; the sender's number belongs to another database.
        record.erase("ID");
        // The sender's own incident number never reaches the row: the local one does.
        record.erase("EINSATZNUMMER");

        // Sector.
        const bool hasSectorColumn = k.SectorColumn && list.Column(k.SectorColumn);
        if (hasSectorColumn) {
            const bool damage = kind == TIncomingKind::Schaden;
            // The reference by UNIQUE_ID goes before a sector number in the record. If it resolves
            // to sector 12, the column becomes "12"; if it resolves to nothing, it becomes "-1",
            // except for a damage, whose own sector number, if it has one, stays and is checked
            // below.
            if (Has(record, kAbschnittUniqueId)) {
                const int64_t sector =
                    FindIdByUniqueId(conn, Text(record, kAbschnittUniqueId), "einsatzabschnitte");
                record.erase(kAbschnittUniqueId);
                if (sector != 0)
                    record[k.SectorColumn] = std::to_string(sector);
                else if (!damage)
                    record[k.SectorColumn] = "-1";
            } else if (k.SectorWithoutRef) {
                // Overwrites a number the sender may have put here, since without a reference it
                // cannot be tied to a local sector.
                record[k.SectorColumn] = "-1";
            }
            auto sector = record.find(k.SectorColumn);
            // A missing value, SQL NULL and "-1" all mean no sector, so there is nothing to check
            // for them.
            if (sector != record.end() && sector->second && Trim(*sector->second) != "-1") {
                if (damage) {
                    // A damage belongs to an open sector of its incident, or to none.
                    if (!SectorInEinsatz(conn, *sector->second, enr, true)) {
                        // The message names the rejected sector, so it has to be built before the
                        // value is replaced.
                        Log(log + "Abschnitt " + *sector->second +
                                " ist kein offener Abschnitt von Einsatz " + std::to_string(enr) +
                                ", Schaden " + uuid + " ohne Abschnitt",
                            6);
                        sector->second = "-1";
                    }
                } else if (!SectorInEinsatz(conn, *sector->second, enr, false)) {
                    Log(log + "Abschnitt " + *sector->second + " gehört nicht zu Einsatz " +
                            std::to_string(enr) + ", Eintrag übersprungen",
                        6);
                    // Unlike a damage, a resource or patient naming a sector of another incident
                    // is not stored without a sector but skipped as a whole.
                    return;
                }
            }
        }
        // Also needed for kinds without a sector column: what is left in the record becomes the
        // SET list, and this reference is not a column.
        record.erase(kAbschnittUniqueId);

        // Parent sector.
        if (Has(record, kParentUniqueId)) {
            // A parent that is not known here is stored as -1. The reference is removed either
            // way, because it is no column of the table.
            if (list.Column("PARENT")) {
                const int64_t parent =
                    FindIdByUniqueId(conn, Text(record, kParentUniqueId), "einsatzabschnitte");
                record["PARENT"] = std::to_string(parent != 0 ? parent : -1);
            }
            record.erase(kParentUniqueId);
        }
        // A new sector has no row yet, so no other sector can hang below it and no cycle can
        // arise. For a stored one the check runs against its local id, after PARENT has been
        // translated to a local id above.
        if (kind == TIncomingKind::Einsatzabschnitt && existing != 0) {
            auto parent = TryStrToInt64(Trim(Text(record, "PARENT")));
            if (parent && *parent > 0 && ParentMakesCycle(conn, enr, existing, *parent)) {
                Log(log + "Abschnitt " + std::to_string(existing) + " kann nicht unter Abschnitt " +
                        std::to_string(*parent) + " liegen, Eintrag übersprungen",
                    6);
                return;
            }
        }
        // Removed only now, because the early messages above still read it.
        record.erase(kEinsatzUniqueId);

        if (k.UserColumn)
            if (auto name = ApplyNameRule(ctx, record, k.UserColumn)) record[k.UserColumn] = *name;

        // Holds the picture apart from the other fields, since it is written through FROM_BASE64
        // and not as a plain value.
        std::optional<std::string> jpg;
        // The picture travels as Base64 and is decoded by the database; a photo without one is not stored.
        if (kind == TIncomingKind::Foto) {
            std::optional<std::string> bytes;
            if (auto value = record.find("JPG"); value != record.end() && value->second)
                bytes = Base64Decode(*value->second);
            // Covers a missing JPG, SQL NULL, text that does not decode and a picture of zero
            // bytes with one check.
            if (!bytes || bytes->empty()) {
                Log(log + "Foto " + uuid + ": JPG fehlt oder ist kein gültiges Base64, Eintrag übersprungen",
                    3);
                return;
            }
            // The decoded bytes are encoded afresh, so FROM_BASE64 gets the output of Base64Encode
            // and not the sender's spelling. Taking JPG out of the record keeps the column from
            // being set twice in one statement.
            jpg = Base64Encode(*bytes);
            record.erase("JPG");
        }
        // Runs after references, numbers and user name have been replaced, so it measures the
        // values that will really be written.
        CheckIncomingTextLengths(list, record);

        TIncomingStatement st;
        // INSERT ... SET takes the same column list as UPDATE, so one list serves both. A photo
        // gives "INSERT INTO ... SET JPG=FROM_BASE64(:jpg)," followed by the other fields and the
        // incident number.
        st.SQL = std::string(existing ? "UPDATE " : "INSERT INTO ") + QuoteIdentifier(k.Table) + " SET ";
        if (jpg) st.SQL += "JPG=FROM_BASE64(:jpg),";
        AppendSetList(st, record);
        if (!record.empty()) st.SQL += ",";
        st.SQL += " EINSATZNUMMER=:enr";
        // A record without a change time, or with NULL, is written without the guard. The count()
        // has to come first, because operator[] would otherwise add an empty LASTCHANGE to the
        // record.
        const bool guarded = existing && hasLastChange && record.count("LASTCHANGE") && record["LASTCHANGE"];
        const char* guard = kLastChangeGuard;
        int64_t rowId = existing;
        if (existing) {
            // The incident in the condition keeps a record from changing a row that belongs to
            // another incident. The picture parameter needs no binding in this branch: photos do
            // not allow updates, so a known photo has already been skipped.
            st.SQL += " WHERE UNIQUE_ID=:uuid AND EINSATZNUMMER=:enr";
            if (guarded) st.SQL += guard;
            TQuery q(conn, st.SQL);
            st.Bind(q);
            q.ParamByName("enr").SetInteger(enr);
            q.ParamByName("uuid").SetString(uuid);
            // The parameter exists only when the guard was appended, so it is bound under the same
            // condition.
            if (guarded) q.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
            q.ExecSQL();
            // The same conditions are asked again as a SELECT. A hit means the row already held
            // these values, and it still gets its entry; no hit means the row was not open to this
            // change, and the record ends without an entry.
            if (q.RowsAffected() == 0) {
                // No affected row: unchanged values, or a row of another incident, or an older change.
                TQuery m(conn, std::string("SELECT ID FROM ") + QuoteIdentifier(k.Table) +
                                   " WHERE UNIQUE_ID=:uuid AND EINSATZNUMMER=:enr" + (guarded ? guard : ""));
                m.ParamByName("uuid").SetString(uuid);
                m.ParamByName("enr").SetInteger(enr);
                if (guarded) m.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
                m.Open();
                if (m.Eof()) {
                    Log(log + "Eintrag " + uuid + " von Einsatz " + std::to_string(enr) +
                            " nicht geändert (anderer Einsatz oder ältere Änderung)",
                        7);
                    return;
                }
            }
        } else {
            // A writer that stored the same UNIQUE_ID meanwhile leaves one row: it is updated as above
            // (within its incident, not over a newer change), or left as it is by the kinds that only
            // insert.
            const bool raceGuarded = hasLastChange && record.count("LASTCHANGE") && record["LASTCHANGE"];
            // Covers the gap between reading the index and this insert. Another writer's row is
            // changed only if its incident equals the one about to be inserted, and, with a change
            // time in the record, only if the guard lets it through.
            AppendUpsertClause(st, record, "UNIQUE_ID", k.Updates,
                               std::string("EINSATZNUMMER=VALUES(EINSATZNUMMER)") +
                                   (raceGuarded ? guard : ""));
            TQuery q(conn, st.SQL);
            st.Bind(q);
            q.ParamByName("enr").SetInteger(enr);
            if (jpg) q.ParamByName("jpg").SetString(*jpg);
            if (raceGuarded && k.Updates) q.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
            q.ExecSQL();
            rowId = static_cast<int64_t>(q.LastInsertId());
            // MySQL counts 1 for a new row, 2 for an existing row that was changed and 0 for one
            // left as it was. A count of 2 passes the branches below and gets an entry like a new
            // row, but is not noted in `added`, because a rollback does not remove that row.
            if (q.RowsAffected() == 1) {
                if (known.Add(uuid, rowId)) added.push_back(uuid);
            } else if (!k.Updates) {
                Log(log + "UNIQUE_ID " + uuid + " existiert bereits, Eintrag übersprungen", 7);
                return;
            } else if (q.RowsAffected() == 0) {
                // As after an UPDATE, a count of 0 can mean equal values or a refused change; only
                // the refused one leaves without an entry.
                TQuery m(conn, std::string("SELECT ID FROM ") + QuoteIdentifier(k.Table) +
                                   " WHERE UNIQUE_ID=:uuid AND EINSATZNUMMER=:enr" +
                                   (raceGuarded ? guard : ""));
                m.ParamByName("uuid").SetString(uuid);
                m.ParamByName("enr").SetInteger(enr);
                if (raceGuarded) m.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
                m.Open();
                if (m.Eof()) {
                    Log(log + "Eintrag " + uuid + " von Einsatz " + std::to_string(enr) +
                            " nicht geändert (anderer Einsatz oder ältere Änderung)",
                        7);
                    return;
                }
            }
        }
        TIncomingEntry entry;
        entry.Einsatznummer = enr;
        entry.Id = rowId;
        entry.UniqueId = uuid;
        // Read back from the row, because an update need not contain the sector field and the
        // entry has to name the sector that is now stored.
        if (hasSectorColumn) {
            TQuery q(conn, "SELECT " + QuoteIdentifier(k.SectorColumn) + " FROM " + QuoteIdentifier(k.Table) +
                               " WHERE ID=:id");
            q.ParamByName("id").SetInteger(rowId);
            q.Open();
            entry.AbschnittId = q.Eof() ? std::string() : q.Field(0).AsString();
        }
        entries.push_back(std::move(entry));
    };
    // Takes three callbacks: one writes a record, one closes a group, and one reports how many
    // entries exist so that a group's share can be cut off again.
    ForEachInCommitGroups(
        conn, list.Records,
        [&](TIncomingRecord& record, bool inGroup) {
            grouped = inGroup;
            one(record);
        },
        [&](bool committed, size_t entriesBefore) {
            // After a commit the held log lines go out. After a rollback the group's rows do not
            // exist, so their ids leave the index and entries shrinks to its old length: with 40
            // entries before the group and 43 now, the last three go. Both lists are emptied in
            // either case, so the next group starts clean.
            if (committed) {
                for (auto& [text, level] : logs) TryWriteLog(text, level);
            } else {
                for (const std::string& uuid : added) known.Forget(uuid);
                entries.resize(entriesBefore);
            }
            logs.clear();
            added.clear();
        },
        [&] { return entries.size(); });
}

// Gives each kind a function of its own with the same signature, which only adds the kind and
// passes on to the shared routine.
#define VYX_KIND_ROUTINE(name, kind)                                                                         \
    void name(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,            \
              const TIncomingContext& ctx) {                                                                 \
        UpsertIncomingEinsatzRecords(conn, json, TIncomingKind::kind, entries, ctx);                         \
    }
VYX_KIND_ROUTINE(IncomingRueckmeldung, Rueckmeldung)
VYX_KIND_ROUTINE(IncomingEinsatzabschnitt, Einsatzabschnitt)
VYX_KIND_ROUTINE(IncomingEinsatzverlauf, Einsatzverlauf)
VYX_KIND_ROUTINE(IncomingMassnahme, Massnahme)
VYX_KIND_ROUTINE(IncomingFoto, Foto)
VYX_KIND_ROUTINE(IncomingSchaden, Schaden)
VYX_KIND_ROUTINE(IncomingRessource, Ressource)
VYX_KIND_ROUTINE(IncomingPatient, Patient)
VYX_KIND_ROUTINE(IncomingHelfer, Helfer)
#undef VYX_KIND_ROUTINE

void IncomingEntfernung(TDBConnection& conn, const std::string& json, TIncomingKind kind,
                        std::vector<TIncomingEntry>& entries, const TIncomingContext& ctx) {
    // Deletes rows by UNIQUE_ID for four kinds. The record supplies nothing but that UNIQUE_ID:
    // incident, row id and sector come from the stored row, so the checks for open and released
    // apply to the incident the row really belongs to. No transaction is opened here, so rows
    // deleted before a later failure are not undone by this function.
    const TKindDef& k = Kind(kind);
    std::string select;
    switch (kind) {
    case TIncomingKind::Schaden:
        // The four columns are read by position below, so each variant must deliver incident, row
        // id, sector and UNIQUE_ID in this order. Helpers have no sector and return an empty text
        // in its place.
        select = "SELECT EINSATZNUMMER, ID, EA_ID, UNIQUE_ID FROM ea_schaeden WHERE UNIQUE_ID=:uuid";
        break;
    case TIncomingKind::Helfer:
        select = "SELECT EINSATZNUMMER, ID, '' AS ABSCHNITT_ID, UNIQUE_ID FROM helfer WHERE UNIQUE_ID=:uuid";
        break;
    case TIncomingKind::Ressource:
    case TIncomingKind::Patient:
        select = std::string("SELECT EINSATZNUMMER, ID, ABSCHNITT_ID, UNIQUE_ID FROM ") + k.Table +
                 " WHERE UNIQUE_ID=:uuid";
        break;
    default:
        // Feedback, sectors, journal, measures and photos end here before the list is even parsed.
        throw std::logic_error("Einträge dieser Art werden nicht entfernt");
    }
    const std::string log = std::string("[") + k.Routine + "] ";
    TIncomingList list = ParseIncomingRecords(conn, json, k.Table);
    for (const TIncomingRecord& record : list.Records) {
        const std::string uuid = Text(record, "UNIQUE_ID");
        // Without a UNIQUE_ID there is nothing to delete, so the record is passed over in silence,
        // whereas the insert routine throws for it.
        if (uuid.empty()) continue;
        if (!IsTelegramFieldText(uuid)) {
            TryWriteLog(log + "UNIQUE_ID mit unzulässigem Zeichen, Entfernung übersprungen: " + uuid, 6);
            continue;
        }
        TIncomingEntry entry;
        {
            // Has to be read before the DELETE, because the entry describes a row that is gone
            // afterwards.
            TQuery q(conn, select);
            q.ParamByName("uuid").SetString(uuid);
            q.Open();
            if (q.Eof()) continue;
            entry.Einsatznummer = q.Field(0).IsNull() ? 0 : q.Field(0).AsLargeInt();
            entry.Id = q.Field(1).AsLargeInt();
            entry.AbschnittId = q.Field(2).AsString();
            entry.UniqueId = q.Field(3).AsString();
        }
        {
            TQuery q(conn, "SELECT status FROM EINSAETZE WHERE einsatznummer=:enr");
            q.ParamByName("enr").SetInteger(entry.Einsatznummer);
            q.Open();
            // A row whose incident no longer exists is treated like one of a closed incident and
            // stays.
            if (q.Eof() || IsEinsatzStatusClosed(q.Field(0).AsString())) {
                TryWriteLog(log + "Einsatz " + std::to_string(entry.Einsatznummer) +
                                " ist nicht offen, Entfernung von " + uuid + " übersprungen",
                            6);
                continue;
            }
        }
        if (!IsEinsatzReleasedToOrt(conn, ctx.Ort, entry.Einsatznummer, false)) {
            TryWriteLog(log + "Einsatz " + std::to_string(entry.Einsatznummer) + " ist nicht für " + ctx.Ort +
                            " freigegeben, Entfernung übersprungen",
                        6);
            continue;
        }
        TQuery q(conn, "DELETE FROM " + QuoteIdentifier(k.Table) + " WHERE ID=:id");
        q.ParamByName("id").SetInteger(entry.Id);
        q.ExecSQL();
        // Another writer may have deleted the row since it was read. Then no entry is made, so the
        // caller does not report a removal that did not happen here.
        if (q.RowsAffected() == 0) continue;
        entries.push_back(std::move(entry));
    }
}

} // namespace vyx
