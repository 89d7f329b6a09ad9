/*
 * Turns JSON bodies sent by connected systems into writes on the incident tables: it creates,
 * updates and closes incidents and records a place's acknowledgement of them. ParseIncomingRecords
 * reduces a body to records holding known members, the name rule and the place check are applied
 * to them, and AppendSetList with Bind turns what is left into parameterised SQL. IncomingEinsatz
 * writes in groups and falls back to single records when a group fails, while
 * IncomingEinsatzabschluss walks its list record by record. Telegrams, notices, closed numbers and
 * layer ids are only collected in the caller's lists. SQL text has to be complete before a query
 * is made from it, and the generated parameters are bound separately from named ones such as :enr
 * and :lc.
 */
#include "live/incomingprocessing.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "common/siegel.h"
#include "common/textutil.h"
#include "core/freigabefolge.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/sqlcore.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace vyx {

namespace {

// In characters, not bytes; ApplyNameRule cuts each user name it builds to this width.
constexpr size_t kUserColumnWidth = 20;

// An absent member and a null one both give an empty text; where the difference to a sent empty
// text matters, HasValue is asked instead.
std::string Text(const TIncomingRecord& r, const char* name) {
    auto it = r.find(name);
    return it == r.end() || !it->second ? std::string() : *it->second;
}

// True for a sent empty text as well; only an absent or null member counts as having no value.
bool HasValue(const TIncomingRecord& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && it->second.has_value();
}

// The record's number member as integer, or the conversion error.
int64_t IntegerMember(const TIncomingRecord& r, const char* name) {
    // The untrimmed text is kept so that the error message quotes the value as it was sent.
    const std::string value = Text(r, name);
    auto n = TryStrToInt64(Trim(value));
    if (!n) throw std::runtime_error("'" + value + "' ist kein gültiger Integerwert (" + name + ")");
    return *n;
}

// The first row of a key lookup: number and status.
struct TMatch {
    bool Found = false;
    int64_t Einsatznummer = 0;
    std::string Status;
};

// The statement must select the number first and the status second, and take `param` as its only
// parameter. If several rows match, the first one the server returns decides.
TMatch MatchEinsatz(TDBConnection& conn, const char* sql, const char* param, const std::string& value) {
    TQuery q(conn, sql);
    q.ParamByName(param).SetString(value);
    q.Open();
    TMatch m;
    if (q.Eof()) return m;
    m.Found = true;
    m.Einsatznummer = q.Field(0).AsLargeInt();
    m.Status = q.Field(1).AsString();
    return m;
}

// A lost connection: worth another attempt on a new one (a lost lock race is tried again by
// RunWriteTransaction).
bool IsConnectionLostError(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == ER_CONNECTION_KILLED;
}

// Total tries for one record, the first included: after five failed tries with a pause each, the
// sixth failure is raised.
constexpr int kRecordAttempts = 6;

// The statement ends in RETURNING, so it yields a row and is opened like a SELECT; the new
// incident number comes from that row.
int64_t InsertEinsatz(TDBConnection& conn, const TIncomingStatement& st) {
    TQuery q(conn, st.SQL);
    st.Bind(q);
    q.Open();
    if (q.Eof()) throw std::runtime_error("kein Ergebnis");
    return q.Field(0).AsLargeInt();
}

std::string Notice(const char* art, int64_t enr, const TIncomingContext& ctx) {
    return ChangeNotificationJSON("EINSATZ", art, std::to_string(enr), ctx.Benutzer, "");
}

} // namespace

// Folds only a-z to upper case and compares bytes as unsigned, so UTF-8 bytes above 127 keep a
// fixed order. On equal beginnings the shorter name comes first: "id" and "ID" are equivalent, and
// "id" sorts before "ID_2". The maps rely on this being a consistent order.
bool TNoCaseLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

const TFieldDef* TIncomingList::Column(const std::string& name) const {
    auto it = Columns.find(name);
    return it == Columns.end() ? nullptr : &it->second;
}

// Works in three steps: an empty query supplies the field list, the body is converted against it,
// and the body is parsed a second time to find the nulls. Each standard exception on the way
// leaves as a runtime_error with the common prefix, so callers see no database error code from
// here.
TIncomingList ParseIncomingRecords(TDBConnection& conn, const std::string& json, const std::string& table) {
    try {
        // The incidents' own table is probed alone; for the others the join with einsaetze adds
        // the three reference names as fields, so that they pass the conversion like columns.
        const bool einsaetze = SameText(table, "einsaetze");
        // Only the field list of the probe matters.
        TQuery probe(conn, einsaetze ? std::string("SELECT * FROM einsaetze LIMIT 0")
                                     : "SELECT t.*, e.UNIQUE_ID AS EINSATZ_UNIQUE_ID, e.UNIQUE_ID AS "
                                       "PARENT_UNIQUE_ID, e.UNIQUE_ID AS ABSCHNITT_UNIQUE_ID FROM " +
                                           QuoteIdentifier(LowerCase(table)) + " t, einsaetze e LIMIT 0");
        probe.Open();
        TIncomingList list;
        std::map<std::string, std::string, TNoCaseLess> names; // any spelling to the field's own
        for (size_t i = 0; i < probe.FieldCount(); ++i) {
            const TFieldDef& def = probe.Field(i).Def();
            // Reference names go into `names` but not into Columns: they are accepted as members,
            // yet Column() returns null for them and no length is checked.
            const bool reference =
                !einsaetze && (SameText(def.Name, kEinsatzUniqueId) ||
                               SameText(def.Name, kAbschnittUniqueId) || SameText(def.Name, kParentUniqueId));
            names.emplace(def.Name, def.Name);
            if (!reference) list.Columns.emplace(def.Name, def);
        }
        std::vector<TStringDict> dicts;
        try {
            dicts = JSONArrayToDictList(json, probe);
        } catch (const nlohmann::json::parse_error& e) {
            // Only the byte position is passed on, for example "Fehler beim Verarbeiten einer
            // JSON: Kein gültiges JSON (Zeichen 17)" once the outer handler has added its prefix.
            throw std::runtime_error("Kein gültiges JSON (Zeichen " + std::to_string(e.byte) + ")");
        }
        // The members that were null, by element.
        const nlohmann::json parsed = ParseJSONGuarded(json);
        list.Records.reserve(dicts.size());
        for (size_t i = 0; i < dicts.size(); ++i) {
            TIncomingRecord record;
            // Elements are paired by index, which requires the dictionaries to be in the order of
            // the array.
            const nlohmann::json* element = parsed.is_array() && i < parsed.size() ? &parsed[i] : nullptr;
            for (auto& [key, value] : dicts[i]) {
                auto name = names.find(key);
                if (name == names.end()) continue; // a part of a longer name only
                TIncomingValue v = value;
                if (element && element->is_object())
                    for (auto member = element->begin(); member != element->end(); ++member)
                        if (SameText(member.key(), key) && member->is_null()) v.reset();
                // Members are stored under the column's own spelling, so "Status" and "STATUS"
                // arriving as two keys meet in one entry; the second emplace fails and the whole
                // body is refused instead of one value silently winning.
                if (!record.emplace(name->second, std::move(v)).second)
                    throw std::runtime_error("Doppelter Eintrag: " + key);
            }
            list.Records.push_back(std::move(record));
        }
        return list;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Fehler beim Verarbeiten einer JSON: ") + e.what());
    }
}

// The number comes from the count before the insertion: with two parameters present the new one is
// stored as "p3" and ":p3" is returned. Params must therefore only grow through this method, or
// names could repeat.
std::string TIncomingStatement::AddParam(TIncomingValue value) {
    Params.emplace_back("p" + std::to_string(Params.size() + 1), std::move(value));
    return ":" + Params.back().first;
}

// Clear() is what makes a JSON null an SQL NULL. Parameters written into the SQL by hand, such as
// :enr, are left to the caller.
void TIncomingStatement::Bind(TQuery& q) const {
    for (const auto& [name, value] : Params) {
        TParam& p = q.ParamByName(name);
        if (value)
            p.SetString(*value);
        else
            p.Clear();
    }
}

// Members follow the map's order, so a record with STATUS "Erfasst" and a null EXTERNAL_ID gives
// EXTERNAL_ID=:p1,STATUS=:p2 with the names quoted. An empty record appends nothing and would
// leave a SET without assignments, so callers must rule that out first.
void AppendSetList(TIncomingStatement& statement, const TIncomingRecord& record) {
    bool first = true;
    for (const auto& [name, value] : record) {
        if (!first) statement.SQL += ",";
        first = false;
        statement.SQL += QuoteIdentifier(name) + "=" + statement.AddParam(value);
    }
}

void AppendUpsertClause(TIncomingStatement& statement, const TIncomingRecord& record, const char* key,
                        bool updates, const std::string& condition) {
    // Passing the stored ID through LAST_INSERT_ID() makes the server report the existing row's id
    // after a duplicate, just as it reports a new id after an insert.
    statement.SQL += " ON DUPLICATE KEY UPDATE ID=LAST_INSERT_ID(ID)";
    if (!updates) return;
    // For a column X, an empty condition gives X=VALUES(X), and a condition C gives
    // X=IF(C,VALUES(X),X), which writes the stored value back when C does not hold.
    auto assign = [&](const std::string& name) {
        const std::string c = QuoteIdentifier(name);
        statement.SQL +=
            "," + c + "=" +
            (condition.empty() ? "VALUES(" + c + ")" : "IF(" + condition + ",VALUES(" + c + ")," + c + ")");
    };
    // The server evaluates these assignments from left to right. If LASTCHANGE were set in its
    // alphabetical place, the columns after it would test the condition against the new time.
    for (const auto& [name, value] : record)
        if (!SameText(name, key) && !SameText(name, "LASTCHANGE")) assign(name);
    if (record.count("LASTCHANGE")) assign("LASTCHANGE");
}

// Nulls, members without a column and columns of other types are passed over. It has to run after
// the name rule and the defaults, so that values set here are measured too.
void CheckIncomingTextLengths(const TIncomingList& list, const TIncomingRecord& record) {
    for (const auto& [name, value] : record) {
        if (!value) continue;
        const TFieldDef* def = list.Column(name);
        if (def && def->DataType == TFieldType::ftString) CheckTextLaenge(name, *value, def->Size);
    }
}

bool IsEinsatzReleasedToOrt(TDBConnection& conn, const std::string& ort, int64_t einsatznummer,
                            bool nurHauptort) {
    if (ort == "*") return true;
    if (ort.empty()) return false;
    // The main-place variant also asks for FREIGABE_HAUPTORT=1; the release row inserted for a new
    // incident carries 0 there and does not satisfy it.
    TQuery q(conn, nurHauptort
                       ? "SELECT ID FROM einsatz_freigabe WHERE EINSATZNUMMER=:enr AND "
                         "BENUTZERROLLE=:ort AND FREIGABE_HAUPTORT=1"
                       : "SELECT ID FROM einsatz_freigabe WHERE EINSATZNUMMER=:enr AND BENUTZERROLLE=:ort");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ParamByName("ort").SetString(ort);
    q.Open();
    return !q.Eof();
}

std::string GetOptionOnQuery(TDBConnection& conn, const std::string& name, const std::string& def) {
    TQuery q(conn, "SELECT WERT FROM OPTIONEN WHERE NAME =:bez");
    q.ParamByName("bez").SetString(name);
    q.Open();
    // A row that is not there and a row with an empty WERT are treated alike.
    const std::string value = q.Eof() ? std::string() : q.Field(0).AsString();
    return value.empty() ? def : value;
}

// Modes other than 1 and 2 act like 0. In mode 2 the user "Leitstelle", separator "-" and sent
// value "Fahrzeug12" make 21 characters, so the result is "Leitstelle-Fahrzeug1". The sent value
// must still be in the record, so call this before overwriting the column.
std::optional<std::string> ApplyNameRule(const TIncomingContext& ctx, const TIncomingRecord& record,
                                         const std::string& column) {
    if (ctx.Benutzer.empty() || ctx.NameModus == 1) return std::nullopt;
    if (ctx.NameModus == 2)
        return Utf8Copy(ctx.Benutzer + ctx.NameTrennzeichen + Text(record, column.c_str()), kUserColumnWidth);
    return Utf8Copy(ctx.Benutzer, kUserColumnWidth);
}

// "|" separates the fields of a telegram, so a value containing it would shift those after it.
// Bytes from 128 up pass, which lets UTF-8 umlauts through.
bool IsTelegramFieldText(const std::string& value) {
    for (unsigned char ch : value)
        if (ch == '|' || ch == 127 || (ch < 32 && ch != '\t')) return false;
    return true;
}

bool IsEinsatzStatusClosed(const std::string& status) {
    return SameText(status, "Geschlossen");
}

namespace {
// One incident record: create or update it and its release; the telegrams and notices of the record go
// into the lists, its log lines to `Log`. `creating` is set once the insert of a new incident is under
// way.
void IncomingEinsatzRecord(TDBConnection& conn, const TIncomingList& list, TIncomingRecord& record,
                           std::vector<std::string>& telegramme, std::vector<std::string>& meldungen,
                           const TIncomingContext& ctx, int startTriggerModus, int aaoTriggerModus,
                           const std::string& origin, std::optional<bool>& unwetter, bool& creating,
                           const TIncomingLog& Log) {
    // Closing goes through IncomingEinsatzabschluss with its own checks; here such a record
    // neither creates nor changes anything.
    if (IsEinsatzStatusClosed(Text(record, "STATUS"))) {
        Log("[IncomingEinsatz] Datensatz mit Status Geschlossen übersprungen", 7);
        return;
    }
    // Matching: a later key wins over an earlier one; a closed incident skips the record.
    TMatch byUuid, found;
    bool closed = false;
    // Looks one key up and lets its hit replace the previous one. If UNIQUE_ID finds incident 12
    // and EXTERNAL_ID finds 15, `found` ends as 15 while byUuid stays 12. `closed` is never reset,
    // so one closed hit stops the record even if another key finds an open incident.
    auto match = [&](const char* member, const char* sql, const char* param, TMatch* keep) {
        const std::string value = Text(record, member);
        if (value.empty()) return;
        TMatch m = MatchEinsatz(conn, sql, param, value);
        if (!m.Found) return;
        if (IsEinsatzStatusClosed(m.Status)) closed = true;
        found = m;
        if (keep) *keep = m;
    };
    match("UNIQUE_ID", "SELECT EINSATZNUMMER,STATUS FROM EINSAETZE WHERE UNIQUE_ID=:uuid", "uuid", &byUuid);
    // External and internal numbers count only among incidents opened in the current year, so a
    // number used again in a new year does not hit last year's incident.
    match("EXTERNAL_ID",
          "SELECT EINSATZNUMMER, STATUS FROM EINSAETZE WHERE EXTERNAL_ID=:externalID and EXTRACT(year "
          "from eroeff)=EXTRACT(year from current_date)",
          "externalID", nullptr);
    match("INTERNE_NUMMER",
          "SELECT EINSATZNUMMER, STATUS FROM EINSAETZE WHERE INTERNE_NUMMER=:interneNummer and "
          "EXTRACT(year from eroeff)=EXTRACT(year from current_date)",
          "interneNummer", nullptr);
    if (closed) {
        Log("[IncomingEinsatz] Einsatz " + std::to_string(found.Einsatznummer) +
                " ist geschlossen, Datensatz übersprungen",
            7);
        return;
    }

    // Called only for its check: a value that is no integer raises an error even though the number
    // itself is dropped.
    IntegerMember(record, "EINSATZNUMMER"); // the sender's own number, never written
    // Left in the record, it would enter the set list and overwrite or choose the local incident
    // number.
    record.erase("EINSATZNUMMER");
    // The entry is made even if the sender gave none; with mode 1 or without a user name the
    // record stays as sent.
    if (auto name = ApplyNameRule(ctx, record, "LASTCHANGE_USER")) record["LASTCHANGE_USER"] = *name;

    if (found.Found) {
        const int64_t enr = found.Einsatznummer;
        if (!IsEinsatzReleasedToOrt(conn, ctx.Ort, enr, false)) {
            Log("[IncomingEinsatz] Einsatz " + std::to_string(enr) + " ist nicht für " + ctx.Ort +
                    " freigegeben, Datensatz übersprungen",
                6);
            return;
        }
        // Another incident's identity is never given to this one.
        if (byUuid.Found && byUuid.Einsatznummer != enr) {
            Log("[IncomingEinsatz] UNIQUE_ID " + Text(record, "UNIQUE_ID") + " gehört zu Einsatz " +
                    std::to_string(byUuid.Einsatznummer) + ", für Einsatz " + std::to_string(enr) +
                    " nicht übernommen",
                3);
            record.erase("UNIQUE_ID");
        } else if (record.count("UNIQUE_ID") && Text(record, "UNIQUE_ID").empty()) {
            record.erase("UNIQUE_ID"); // an empty one would take the incident's identity away
        }
        // Opening and receipt data belong to the creation of the incident, and an update does not
        // replace them.
        for (const char* kept : {"EROEFF", "EROEFF_BENUTZER", "MELDUNGSEINGANG", "MELDUNGSEINGANG_BENUTZER"})
            record.erase(kept);
        // The erasures above can take the last member away, and a SET without assignments would be
        // invalid SQL.
        if (record.empty()) return;
        CheckIncomingTextLengths(list, record);
        TIncomingStatement st;
        st.SQL = "UPDATE einsaetze SET ";
        AppendSetList(st, record);
        st.SQL += " where Einsatznummer=:enr";
        // Without a LASTCHANGE value the update is unconditional. With one, a record from 12:00:00
        // still passes against a stored 12:00:29 (difference -29) and is refused against 12:00:30
        // (-30).
        const bool guarded = HasValue(record, "LASTCHANGE");
        if (guarded) st.SQL += kLastChangeGuard;
        TQuery q(conn, st.SQL);
        st.Bind(q);
        // :enr and :lc are not in Params, so Bind leaves them open and they are set here.
        q.ParamByName("enr").SetInteger(enr);
        if (guarded) q.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
        q.ExecSQL();
        if (q.RowsAffected() == 0 && guarded) {
            // Unchanged values also leave no affected row: only a refusal by the guard counts.
            TQuery g(conn,
                     std::string("SELECT 1 FROM einsaetze WHERE Einsatznummer=:enr") + kLastChangeGuard);
            g.ParamByName("enr").SetInteger(enr);
            g.ParamByName("lc").SetString(Text(record, "LASTCHANGE"));
            g.Open();
            // No row means the condition does not hold, and the record ends without telegram or
            // notice. A row means the values were already the same, and the update is announced
            // like any other.
            if (g.Eof()) {
                Log("[IncomingEinsatz] Einsatz " + std::to_string(enr) + ": ältere Änderung nicht übernommen",
                    7);
                return;
            }
        }
        telegramme.push_back("EINSATZ|UPDATE|" + std::to_string(enr) + "|API");
        meldungen.push_back(Notice("UPDATE", enr, ctx));
        return;
    }

    // A new incident.
    if (!HasValue(record, "STATUS")) record["STATUS"] = "Erfasst";
    // The option is read for the first new incident only; the caller keeps the answer for the rest
    // of the list.
    if (!unwetter) unwetter = GetOptionOnQuery(conn, "UNWETTERMODUS", "0") == "1";
    if (*unwetter && HasValue(record, "STICHWORT") && HasValue(record, "EINSATZART")) {
        TQuery q(conn, "Select stichworte.nounwetter from stichworte where einsatzart=:einsatzart AND "
                       "stichwort=:stichwort");
        q.ParamByName("einsatzart").SetString(Text(record, "EINSATZART"));
        q.ParamByName("stichwort").SetString(Text(record, "STICHWORT"));
        q.Open();
        // In storm mode only a keyword marked "1" is exempt. An unknown keyword also turns the
        // status to "Unwetter", replacing a sent one, and that holds back the ALARM telegrams
        // below.
        if (q.Eof() || q.Field(0).AsString() != "1") record["STATUS"] = "Unwetter";
    }
    // The rule is worked out from the sent EROEFF_BENUTZER, and both user columns receive the same
    // result; a sent MELDUNGSEINGANG_BENUTZER is overwritten.
    if (auto name = ApplyNameRule(ctx, record, "EROEFF_BENUTZER")) {
        record["EROEFF_BENUTZER"] = *name;
        record["MELDUNGSEINGANG_BENUTZER"] = *name;
    }
    CheckIncomingTextLengths(list, record);
    TIncomingStatement st;
    st.SQL = "INSERT INTO einsaetze SET ";
    AppendSetList(st, record);
    st.SQL += " RETURNING EINSATZNUMMER";
    // Set before the insert so that a failure there, or in the release that follows, is reported
    // as a failed creation.
    creating = true;
    const int64_t enr = InsertEinsatz(conn, st);
    const std::string n = std::to_string(enr);
    // With this row, later updates from the same place pass IsEinsatzReleasedToOrt.
    if (!ctx.Ort.empty()) {
        // On its unique key: a release that exists already (made by a trigger) stays as it is.
        TQuery q(conn, "INSERT INTO einsatz_freigabe (EINSATZNUMMER, BENUTZERROLLE, FREIGABE_HAUPTORT) "
                       "VALUES (:enr, :ort, 0) ON DUPLICATE KEY UPDATE EINSATZNUMMER = EINSATZNUMMER");
        q.ParamByName("enr").SetInteger(enr);
        q.ParamByName("ort").SetString(ctx.Ort);
        q.ExecSQL();
    }
    telegramme.push_back("EINSATZ|NEW|" + n + "|API");
    // Mode 2 triggers for any origin, mode 1 only for "API_Master", other values not at all. For
    // incident 42 with start mode 1, AAO mode 0 and origin "API_Master" the list gets
    // EINSATZ|NEW|42|API, ALARM|AUFGABEN|START|42 and ALARM|AUSLOESEN, in that order.
    if (Text(record, "STATUS") != "Unwetter") {
        if (startTriggerModus == 2 || (startTriggerModus == 1 && origin == "API_Master"))
            telegramme.push_back("ALARM|AUFGABEN|START|" + n);
        if (aaoTriggerModus == 2 || (aaoTriggerModus == 1 && origin == "API_Master"))
            telegramme.push_back("ALARM|AUFGABEN|AAO|" + n);
        telegramme.push_back("ALARM|AUSLOESEN");
    }
    meldungen.push_back(Notice("NEW", enr, ctx));
}
} // namespace

void IncomingEinsatz(TDBConnection& conn, const std::string& json, std::vector<std::string>& telegramme,
                     std::vector<std::string>& meldungen, const TIncomingContext& ctx, int startTriggerModus,
                     int aaoTriggerModus, const std::string& origin) {
    // Parsing comes before any write, so an invalid body changes nothing.
    TIncomingList list = ParseIncomingRecords(conn, json, "einsaetze");
    std::optional<bool> unwetter; // the option, read once per list when a new incident needs it
    // A lost connection is of no further use: the next attempt takes a new one from the pool.
    TDBConnectionHandle fresh;
    TDBConnection* c = &conn;
    // Has to run before each attempt. `fresh` owns the replacement and must outlive the use of
    // `c`; once switched, the remaining records use the new connection too, while the caller's own
    // connection object is not replaced.
    auto usable = [&] {
        if (c->Broken() && ConnectionManagerActive()) {
            fresh = GetDBConnection();
            c = fresh.get();
        }
    };
    const TIncomingLog direct = [](const std::string& text, int level) { TryWriteLog(text, level); };
    // One record on its own: the incident and its release are written together or not at all; a lost
    // lock race or a lost connection writes the whole record once more.
    auto single = [&](const TIncomingRecord& given) {
        if (given.empty()) return;
        for (int attempt = 1;; ++attempt) {
            // Collected per attempt and handed to the caller only after success, so a rolled-back
            // attempt announces nothing.
            std::vector<std::string> tel, mel;
            bool creating = false;
            // May run several times within one RunWriteTransaction, hence the fresh copy of the
            // record (the routine erases and sets members) and the cleared lists.
            auto write = [&] {
                TIncomingRecord record = given;
                tel.clear();
                mel.clear();
                creating = false;
                IncomingEinsatzRecord(*c, list, record, tel, mel, ctx, startTriggerModus, aaoTriggerModus,
                                      origin, unwetter, creating, direct);
            };
            try {
                usable();
                // Inside the caller's transaction the commit is the caller's affair, so neither a
                // transaction nor the release order is opened here.
                if (c->InTransaction()) {
                    write();
                } else {
                    // The release gets its id in the order the records are committed.
                    TFreigabeFolge folge(*c);
                    // `folge` is created before the transaction and destroyed after it, so it
                    // spans the commit.
                    RunWriteTransaction(*c, write);
                }
            } catch (const TDBError& e) {
                // Only a lost connection is repeated, and not inside the caller's transaction: its
                // earlier statements went with the connection, and writing this one record again
                // would not bring them back. Other exceptions leave at once and end the list.
                if (!IsConnectionLostError(e.Code()) || attempt == kRecordAttempts || c->InTransaction()) {
                    if (creating)
                        throw std::runtime_error(std::string("Fehler beim Anlegen eines neuen Einsatzes: ") +
                                                 e.what());
                    throw;
                }
                TryWriteLog(std::string(creating ? "[IncomingEinsatz] Neuer Einsatz nicht angelegt (Versuch "
                                                 : "[IncomingEinsatz] Einsatz nicht geschrieben (Versuch ") +
                                std::to_string(attempt) + "): " + e.what(),
                            6);
                // At most five pauses, so a record waits 1.25 seconds in total before its error is
                // raised.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                continue;
            }
            telegramme.insert(telegramme.end(), tel.begin(), tel.end());
            meldungen.insert(meldungen.end(), mel.begin(), mel.end());
            break;
        }
    };
    // Checked first, because the transaction state asked for next must be that of the connection
    // actually used.
    usable();
    if (c->InTransaction()) {
        for (const TIncomingRecord& given : list.Records) single(given);
        return;
    }
    // The records in groups, each group in one transaction under the lock of the release order; a group
    // in which anything fails is rolled back and written once more record by record.
    for (size_t from = 0; from < list.Records.size(); from += kRecordsPerCommit) {
        // 250 records give the ranges 0-99, 100-199 and 200-249; `end` is exclusive.
        const size_t end = std::min(list.Records.size(), from + kRecordsPerCommit);
        std::vector<std::string> tel, mel;
        std::vector<std::pair<std::string, int>> logs;
        // Log lines wait for the commit; written at once, those of a rolled-back group would
        // appear again when its records are repeated singly.
        const TIncomingLog buffered = [&](const std::string& text, int level) {
            logs.emplace_back(text, level);
        };
        bool committed = false;
        try {
            usable();
            // Lives only inside the try block, so it is gone before single() creates its own for
            // the same records.
            TFreigabeFolge folge(*c);
            RunWriteTransaction(*c, [&] {
                // The transaction body can be run again after a lost lock race, and results of the
                // earlier run must not be counted twice.
                tel.clear();
                mel.clear();
                logs.clear();
                for (size_t i = from; i < end; ++i) {
                    if (list.Records[i].empty()) continue;
                    TIncomingRecord record = list.Records[i];
                    // Not evaluated for a group: if the group fails, single() repeats the record
                    // and words the error itself.
                    bool creating = false;
                    IncomingEinsatzRecord(*c, list, record, tel, mel, ctx, startTriggerModus, aaoTriggerModus,
                                          origin, unwetter, creating, buffered);
                }
            });
            // Reached only after the commit. An exception of any kind leaves it false and is not
            // reported here; if its cause persists, the single pass meets it again and raises it
            // for the record concerned.
            committed = true;
        } catch (...) {
        }
        if (committed) {
            for (auto& [text, level] : logs) TryWriteLog(text, level);
            telegramme.insert(telegramme.end(), tel.begin(), tel.end());
            meldungen.insert(meldungen.end(), mel.begin(), mel.end());
            continue;
        }
        // An error raised here leaves the function: records before it stay written with their
        // telegrams in the lists, and later groups are not started.
        for (size_t i = from; i < end; ++i) single(list.Records[i]);
    }
}

// Finds incidents by UNIQUE_ID alone and opens no transaction itself. A record must pass all
// checks in turn: closing status, an incident still open, no units left, release to the place. A
// failed check skips this record and the list goes on.
void IncomingEinsatzabschluss(TDBConnection& conn, const std::string& json, std::vector<int64_t>& geschlossen,
                              std::vector<std::string>& layer, const TIncomingContext& ctx,
                              bool nurHauptort) {
    TIncomingList list = ParseIncomingRecords(conn, json, "einsaetze");
    for (TIncomingRecord& record : list.Records) {
        if (record.empty()) continue;
        const std::string uuid = Text(record, "UNIQUE_ID");
        if (uuid.empty()) continue;
        if (!IsEinsatzStatusClosed(Text(record, "STATUS"))) {
            TryWriteLog("[IncomingEinsatzabschluss] Abschluss von " + uuid +
                            " ohne Status Geschlossen übersprungen",
                        6);
            continue;
        }
        TMatch m = MatchEinsatz(conn, "SELECT EINSATZNUMMER,STATUS FROM EINSAETZE WHERE UNIQUE_ID=:uuid",
                                "uuid", uuid);
        // Unknown and already closed incidents are passed over without a log line, so sending the
        // same closure twice has no second effect.
        if (!m.Found || IsEinsatzStatusClosed(m.Status)) continue;
        const int64_t enr = m.Einsatznummer;
        {
            TQuery q(conn, "SELECT RUFNAME FROM EINSATZMITTEL WHERE EINSATZ =:enr");
            q.ParamByName("enr").SetInteger(enr);
            q.Open();
            // One remaining unit row is enough to keep the incident open.
            if (!q.Eof()) {
                TryWriteLog("[IncomingEinsatzabschluss] Einsatz " + std::to_string(enr) +
                                " hat noch Einsatzmittel, nicht geschlossen",
                            6);
                continue;
            }
        }
        if (!IsEinsatzReleasedToOrt(conn, ctx.Ort, enr, nurHauptort)) continue;
        // The sender's number must not reach the local row, and UNIQUE_ID has already served as
        // the key. STATUS is certain to remain, so the set list is not empty.
        record.erase("EINSATZNUMMER");
        record.erase("UNIQUE_ID");
        if (auto name = ApplyNameRule(ctx, record, "ENDE_BENUTZER")) record["ENDE_BENUTZER"] = *name;
        CheckIncomingTextLengths(list, record);
        {
            TIncomingStatement st;
            st.SQL = "UPDATE einsaetze SET ";
            AppendSetList(st, record);
            st.SQL += " where Einsatznummer=:enr";
            // There is no LASTCHANGE condition here: a closure applies however old the record is.
            TQuery q(conn, st.SQL);
            st.Bind(q);
            q.ParamByName("enr").SetInteger(enr);
            q.ExecSQL();
        }
        // Noted directly after the update, so the caller learns of the closed incident even if one
        // of the following statements raises an error.
        geschlossen.push_back(enr);
        for (const char* sql : {"UPDATE einsatz_freigabe SET push_timestamp = NOW() WHERE EINSATZNUMMER=:enr",
                                "UPDATE einsatzmittel SET EINSATZNUMMER = NULL WHERE EINSATZNUMMER=:enr",
                                "UPDATE em_einsaetze SET AKTIV=0 WHERE EINSATZNUMMER=:enr"}) {
            TQuery q(conn, sql);
            q.ParamByName("enr").SetInteger(enr);
            q.ExecSQL();
        }
        // The ids are read completely and the query ends with its block before the updates run on
        // the same connection.
        std::vector<std::string> layers;
        {
            TQuery q(conn, "SELECT LAYERID FROM map_userlayer WHERE EINSATZNUMMER=:enr AND ENABLED=1");
            q.ParamByName("enr").SetInteger(enr);
            q.Open();
            for (; !q.Eof(); q.Next()) layers.push_back(q.Field(0).AsString());
        }
        for (const std::string& id : layers) {
            TQuery q(
                conn,
                "UPDATE map_userlayer SET ENABLED=0, DEL_TIMESTAMP=CURRENT_TIMESTAMP(),DEL_USER=:deluser "
                "WHERE LAYERID=:layerid AND DEL_TIMESTAMP IS NULL");
            // Uses the name as it was written to the incident, after the name rule; without one,
            // DEL_USER gets an empty text. The DEL_TIMESTAMP condition keeps the time and user of
            // an earlier deletion.
            q.ParamByName("deluser").SetString(Text(record, "ENDE_BENUTZER"));
            q.ParamByName("layerid").SetString(id);
            q.ExecSQL();
            layer.push_back(id);
        }
    }
}

// The place is compared literally with BENUTZERROLLE, so "*" has no special meaning here, unlike
// in IsEinsatzReleasedToOrt. A repeated acknowledgement overwrites user and time and adds another
// feedback row.
bool IncomingEinsatzQuittung(TDBConnection& conn, const std::string& benutzer, const std::string& ort,
                             int64_t einsatznummer) {
    if (ort.empty()) return false;
    {
        TQuery q(conn, "SELECT ID FROM einsatz_freigabe WHERE BENUTZERROLLE=:ort AND einsatznummer=:enr");
        q.ParamByName("ort").SetString(ort);
        q.ParamByName("enr").SetInteger(einsatznummer);
        q.Open();
        // Checked before any write, so that no feedback row appears for an incident the place was
        // not given.
        if (q.Eof()) {
            TryWriteLog("[API] Quittung für Einsatz " + std::to_string(einsatznummer) +
                            " ohne Freigabe für " + ort + " verworfen",
                        6);
            return false;
        }
    }
    {
        TQuery q(conn,
                 "UPDATE einsatz_freigabe SET QUITTUNG_USER=:user, QUITTUNG_TIMESTAMP=CURRENT_TIMESTAMP() "
                 "WHERE BENUTZERROLLE=:ort AND einsatznummer=:enr");
        q.ParamByName("user").SetString(Utf8Copy(benutzer, 50));
        q.ParamByName("ort").SetString(ort);
        q.ParamByName("enr").SetInteger(einsatznummer);
        q.ExecSQL();
    }
    // Carries the full user name; only the separate user columns are cut, to 50 and 30 characters.
    const std::string meldung = "Der Einsatzeingang wurde von " + benutzer + " bestätigt!";
    TQuery q(conn,
             "INSERT INTO RUECKMELDUNGEN (EINSATZNUMMER, ADD_USER, MELDENDER, MELDEWEG, MELDUNG, CHECKSUM) "
             "VALUES (:enr, :user, :meldender, :meldeweg, :meldung, SHA2(CONCAT(CURRENT_TIMESTAMP, "
             ":checksum), 256))");
    q.ParamByName("enr").SetInteger(einsatznummer);
    q.ParamByName("user").SetString("API_Master");
    q.ParamByName("meldender").SetString(Utf8Copy(benutzer, 30));
    q.ParamByName("meldeweg").SetString(Utf8Copy("Sende-über-WDX3", 20));
    q.ParamByName("meldung").SetString(meldung);
    // The server puts its current time in front and hashes the whole. The text must be the same
    // `meldung` that is stored, and the order of sender, Siegelwort and text is part of the
    // result, so changing either gives a different checksum.
    q.ParamByName("checksum").SetString("API_Master" + std::string(ChecksumSiegelwort) + meldung);
    q.ExecSQL();
    return true;
}

} // namespace vyx
