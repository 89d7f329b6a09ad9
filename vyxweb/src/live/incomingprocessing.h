#pragma once
// Incoming API data: JSON lists of records that connected systems send, written into the database on the
// caller's connection. The shared rules (records, set lists, the place check, the name rule, the guard
// against older changes), the incident routines and the sub-records of an incident. Nothing is sent from
// here: the routines fill the lists they are given (also up to a failure), and the caller announces them.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/db.h"

namespace vyx {

// Member names compare without regard to ASCII case (as column names do).
struct TNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
// A member's value; none for a JSON null (written as SQL NULL).
using TIncomingValue = std::optional<std::string>;
// One record: member name (spelt as the column) to value.
using TIncomingRecord = std::map<std::string, TIncomingValue, TNoCaseLess>;

// The records of a body and the columns of their table.
struct TIncomingList {
    std::vector<TIncomingRecord> Records;
    std::map<std::string, TFieldDef, TNoCaseLess> Columns;
    // The column, or null for a reference member or an unknown name.
    const TFieldDef* Column(const std::string& name) const;
};

// Who sends: the API client's user name (the token's sub), its place (the ort claim, "*" for all places;
// an empty place passes no place check), and the name settings of [Benutzer] in vyxapi.ini.
struct TIncomingContext {
    std::string Benutzer;
    std::string Ort;
    int NameModus = 0;
    std::string NameTrennzeichen;
};

// The reference members every table but the incidents' understands.
inline constexpr const char* kEinsatzUniqueId = "EINSATZ_UNIQUE_ID";
inline constexpr const char* kAbschnittUniqueId = "ABSCHNITT_UNIQUE_ID";
inline constexpr const char* kParentUniqueId = "PARENT_UNIQUE_ID";

// The body as records of the table: members that name a column of the table (or, for the other tables,
// a reference member) pass; date-time columns come as Unix seconds. Raises "Fehler beim Verarbeiten
// einer JSON: ..." for a body that is no array of objects, holds a member twice or cannot be probed.
TIncomingList ParseIncomingRecords(TDBConnection& conn, const std::string& json, const std::string& table);

// A statement's text and its parameters, named :p1, :p2, ... in the order they were added.
struct TIncomingStatement {
    std::string SQL;
    std::vector<std::pair<std::string, TIncomingValue>> Params;
    // ":pN" for a new parameter with this value.
    std::string AddParam(TIncomingValue value);
    // Binds the generated parameters to the query made from SQL.
    void Bind(TQuery& q) const;
};
// Appends one assignment per member ("`NAME`=:pN"), separated by commas.
void AppendSetList(TIncomingStatement& statement, const TIncomingRecord& record);
// Makes an INSERT an insert-or-update on the table's unique key: appends " ON DUPLICATE KEY UPDATE" with
// the stored row's id for LastInsertId, and every member but `key` taken over only where `condition` holds
// for the stored row (empty: always; none with `updates` false). LASTCHANGE is assigned last, so that a
// condition on it reads the stored value. Affected rows: 1 inserted, 2 updated, 0 stored row unchanged.
void AppendUpsertClause(TIncomingStatement& statement, const TIncomingRecord& record, const char* key,
                        bool updates, const std::string& condition);
// Raises "Ungültiger Aufruf: Text zu lang für <Feld> (höchstens N Zeichen)" for the first text member
// longer than its column.
void CheckIncomingTextLengths(const TIncomingList& list, const TIncomingRecord& record);

// True for "*", false for an empty place; else whether the incident is released to the place (to its
// main place when asked).
bool IsEinsatzReleasedToOrt(TDBConnection& conn, const std::string& ort, int64_t einsatznummer,
                            bool nurHauptort);
// WERT of the OPTIONEN row; the default when empty.
std::string GetOptionOnQuery(TDBConnection& conn, const std::string& name, const std::string& def);
// The value the user column gets by the name rule (mode 0 the user name, 2 user name, separator and
// the sent value; cut to 20 characters). None for mode 1 or without a user name: the column stays.
std::optional<std::string> ApplyNameRule(const TIncomingContext& ctx, const TIncomingRecord& record,
                                         const std::string& column);
// True when a value may travel in a telegram field: no "|" and no control character but tab.
bool IsTelegramFieldText(const std::string& value);
// True for "Geschlossen" in any case.
bool IsEinsatzStatusClosed(const std::string& status);

// Creates or updates incidents. Telegrams end in "|API" (the ALARM telegrams for the incident server
// excepted); notices are ready change notices (member Enr names the incident).
void IncomingEinsatz(TDBConnection& conn, const std::string& json, std::vector<std::string>& telegramme,
                     std::vector<std::string>& meldungen, const TIncomingContext& ctx, int startTriggerModus,
                     int aaoTriggerModus, const std::string& origin);
// Closes incidents: the closed numbers and the switched-off map layers.
void IncomingEinsatzabschluss(TDBConnection& conn, const std::string& json, std::vector<int64_t>& geschlossen,
                              std::vector<std::string>& layer, const TIncomingContext& ctx, bool nurHauptort);
// The place's acknowledgement of an incident's arrival with its feedback row; true when a release of
// the place was acknowledged (nothing is written otherwise).
bool IncomingEinsatzQuittung(TDBConnection& conn, const std::string& benutzer, const std::string& ort,
                             int64_t einsatznummer);

// One written (or deleted) sub-record.
struct TIncomingEntry {
    int64_t Einsatznummer = 0;
    int64_t Id = 0;          // the local row id
    std::string AbschnittId; // the sector column as written (EA_ID, ABSCHNITT_ID; empty without one)
    std::string UniqueId;
};

// Where a routine's log lines go.
using TIncomingLog = std::function<void(const std::string& text, int level)>;

// The records of a list are committed in groups of this many: one durable commit for a group instead of
// one for each statement.
inline constexpr size_t kRecordsPerCommit = 100;

// Runs `process(record, grouped)` on a copy of each record, in groups of kRecordsPerCommit records, each
// group in one transaction; after each group `finish(committed, sizeBefore)`, where `size()` gave the
// size of the caller's result before the group. A group in which anything fails is rolled back, the
// caller undoes what it noted of it, and its records are written once more one by one without a
// transaction (`grouped` false), as without groups: what comes before a failure stays written and the
// failure ends the list. A connection already in a transaction writes without groups.
template <typename FProcess, typename FFinish, typename FSize>
void ForEachInCommitGroups(TDBConnection& conn, const std::vector<TIncomingRecord>& records, FProcess process,
                           FFinish finish, FSize size) {
    if (conn.InTransaction()) {
        for (const TIncomingRecord& given : records) {
            TIncomingRecord record = given;
            process(record, false);
        }
        return;
    }
    for (size_t from = 0; from < records.size(); from += kRecordsPerCommit) {
        const size_t end = std::min(records.size(), from + kRecordsPerCommit);
        const auto before = size();
        bool committed = false;
        try {
            bool again = false;
            RunWriteTransaction(conn, [&] {
                // A try that lost a lock race: what the caller noted of it goes.
                if (again) finish(false, before);
                again = true;
                for (size_t i = from; i < end; ++i) {
                    TIncomingRecord record = records[i];
                    process(record, true);
                }
            });
            committed = true;
        } catch (...) {
        }
        finish(committed, before);
        if (committed) continue;
        for (size_t i = from; i < end; ++i) {
            TIncomingRecord record = records[i];
            process(record, false);
        }
    }
}

// The local id of the row with that UNIQUE_ID (the incident number for "einsaetze"); 0 when none.
int64_t FindIdByUniqueId(TDBConnection& conn, const std::string& uniqueId, const std::string& table);
// For every element of the JSON list, in list order and whether written or not, the local id of its
// UNIQUE_ID in the table (0 when none).
void CollectIdsByUniqueId(TDBConnection& conn, const std::string& table, const std::string& json,
                          std::vector<int64_t>& ids);
// True when no row of the table carries the record's UNIQUE_ID; raises "UNIQUE_ID fehlt, daher kann der
// Eintrag nicht zugewiesen werden" without one, and the conversion error for an ID that is no number.
bool IsNewIncomingRecord(TDBConnection& conn, const TIncomingRecord& record, const std::string& table);
// The condition of an update of a row with LASTCHANGE by a record that carries one (parameter :lc): the
// row changes unless the record is 30 seconds or more older; a stored NULL counts as older.
inline constexpr const char* kLastChangeGuard =
    " AND (LASTCHANGE IS NULL OR TIMESTAMPDIFF(SECOND, LASTCHANGE, :lc) > -30)";
// The open incident the record names by EINSATZ_UNIQUE_ID.
bool GetOpenEinsatzByUniqueId(TDBConnection& conn, const TIncomingRecord& record, int64_t& einsatznummer);

// The kinds of sub-records.
enum class TIncomingKind {
    Rueckmeldung,
    Einsatzabschnitt,
    Einsatzverlauf,
    Massnahme,
    Foto,
    Schaden,
    Ressource,
    Patient,
    Helfer
};
// The table of a kind.
const char* IncomingKindTable(TIncomingKind kind);
// Inserts (and, for the kinds that allow it, updates) the sub-records; one entry per written record.
void UpsertIncomingEinsatzRecords(TDBConnection& conn, const std::string& json, TIncomingKind kind,
                                  std::vector<TIncomingEntry>& entries, const TIncomingContext& ctx);
// The kind routines.
void IncomingRueckmeldung(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                          const TIncomingContext& ctx);
void IncomingEinsatzabschnitt(TDBConnection& conn, const std::string& json,
                              std::vector<TIncomingEntry>& entries, const TIncomingContext& ctx);
void IncomingEinsatzverlauf(TDBConnection& conn, const std::string& json,
                            std::vector<TIncomingEntry>& entries, const TIncomingContext& ctx);
void IncomingMassnahme(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                       const TIncomingContext& ctx);
void IncomingFoto(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                  const TIncomingContext& ctx);
void IncomingSchaden(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                     const TIncomingContext& ctx);
void IncomingRessource(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                       const TIncomingContext& ctx);
void IncomingPatient(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                     const TIncomingContext& ctx);
void IncomingHelfer(TDBConnection& conn, const std::string& json, std::vector<TIncomingEntry>& entries,
                    const TIncomingContext& ctx);
// Deletes sub-records by UNIQUE_ID (damages, resources, patients, helpers); one entry per deleted row.
void IncomingEntfernung(TDBConnection& conn, const std::string& json, TIncomingKind kind,
                        std::vector<TIncomingEntry>& entries, const TIncomingContext& ctx);

} // namespace vyx
