// The command-sync engine's releases of situations and the staff functions the systems report.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/collation.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"

namespace vyx {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using commandsyncintern::TextMember;

// A function counts as occupied while someone worked in it during the last 5 minutes, on the
// database's clock.
const char* kBesetzt =
    "CASE WHEN f.LAST_USER IS NOT NULL AND f.LAST_USER <> '' AND f.LAST_ACTIVE IS NOT NULL "
    "AND f.LAST_ACTIVE > NOW() - INTERVAL 5 MINUTE THEN 1 ELSE 0 END";

// The functions of situations with their occupied state, one row per situation and function (names
// compared as the collation does, written as the function table has them), ordered by name: every function
// not hidden in the command view when the situation takes all functions, and the functions listed for it.
// Columns LAGE_UUID, FUNKTION, AKTIV; ":lage" when `single`, ":requesting_user" when `released` (only
// situations released to it).
std::string FunktionenSQL(bool single, bool allOpenOnly, bool listedOpenOnly, bool released) {
    // The first half: each situation that takes all functions is paired with every function not
    // hidden in the command view. The join has no condition between the two tables, so 3 such
    // situations and 10 visible functions give 30 rows.
    std::string all = std::string("SELECT l.ID AS LAGE, f.FUNKTION, ") + kBesetzt +
                      " AS AKTIV FROM lf_lagen l INNER JOIN lf_funktionen f ON f.HIDE_IN_COMMAND = 0 "
                      "WHERE l.ALLFUNKTIONS = 1";
    if (allOpenOnly) all += " AND l.AKTIV = 1";
    if (single) all += " AND l.ID = :lage";
    // The second half: the names listed for a situation. The LEFT JOIN keeps a listed name that
    // has no row in the function table; it is then written as listed, its HIDE_IN_COMMAND is NULL
    // and therefore let through, and its occupied state is 0.
    std::string listed = std::string("SELECT fl.LAGE, COALESCE(f.FUNKTION, fl.FUNKTION) AS FUNKTION, ") +
                         kBesetzt +
                         " AS AKTIV FROM lf_funktionen_lage fl INNER JOIN lf_lagen l ON l.ID = fl.LAGE "
                         "LEFT JOIN lf_funktionen f ON f.FUNKTION = fl.FUNKTION WHERE (f.HIDE_IN_COMMAND = 0 "
                         "OR f.HIDE_IN_COMMAND IS NULL)";
    if (listedOpenOnly) listed += " AND l.AKTIV = 1";
    if (single) listed += " AND fl.LAGE = :lage";
    // A function can come from both halves, as UNION ALL keeps duplicates. The grouping below
    // makes one row of them: MIN picks one spelling, and MAX reports it as occupied as soon as one
    // of the rows is.
    std::string sql = "SELECT l.UNIQUE_ID AS LAGE_UUID, g.FUNKTION, g.AKTIV FROM (SELECT x.LAGE, "
                      "MIN(x.FUNKTION) AS FUNKTION, MAX(x.AKTIV) AS AKTIV FROM (" +
                      all + " UNION ALL " + listed + ") x";
    // The release is tested on the inner rows, before the grouping, so functions of situations not
    // released to the requester do not reach the result.
    if (released)
        sql += " WHERE EXISTS (SELECT 1 FROM lf_sync_lage sl WHERE sl.LAGE = x.LAGE AND sl.SYNC_BENUTZER = "
               ":requesting_user AND sl.AKTIV = 1)";
    return sql +
           " GROUP BY x.LAGE, x.FUNKTION) g INNER JOIN lf_lagen l ON l.ID = g.LAGE ORDER BY g.FUNKTION, "
           "g.LAGE";
}

// A situation without a UNIQUE_ID is written with a JSON null, not with an empty text.
ordered_json UuidValue(TField& f) {
    return f.IsNull() ? ordered_json(nullptr) : ordered_json(f.AsString());
}

// The occupied flag of a report: a text that is no number counts 0; every positive number counts as
// occupied, so that the stale test (aktiv = 1) reaches every occupied row.
int AktivValue(const json& record) {
    // "1", " 3 " and the number 2 give 1; "0", "-1", an absent member and the JSON value true give
    // 0, the last because its text "true" is no number.
    auto n = TryStrToInt(Trim(TextMember(record, "AKTIV")));
    return n && *n > 0 ? 1 : 0;
}

// Switches rows off but does not delete them. ProcessIncomingFunktionen renews last_update with
// every report, so a function stays occupied only while its system keeps reporting it. The test on
// aktiv = 1 leaves rows alone that are already off.
const char* kStaleUpdate =
    "UPDATE lf_sync_funktionen SET aktiv = 0 WHERE aktiv = 1 AND last_update < DATE_SUB(NOW(), INTERVAL 5 "
    "MINUTE)";

} // namespace

// ---- releases ----

int TCommandSync::ProcessIncomingLageFreigabe(const std::string& JSON, const std::string& SenderSystem) {
    // Refused records (wrong installation, wrong JSON, unknown situation, foreign situation) are
    // logged and give 0, while an unknown scope or an overlong name raises. Callers therefore
    // can't tell a refusal from a record without usable entries by the result.
    if (!FContext->IsMaster()) {
        Log(3, "ProcessIncomingLageFreigabe ist nur auf dem Master vorgesehen");
        return 0;
    }
    json record = ParseJSONGuarded(JSON);
    if (record.is_discarded() || !record.is_object()) {
        Log(3, "ProcessIncomingLageFreigabe: einzelnes JSON-Objekt erwartet");
        return 0;
    }
    TConnectionScope conn(*FContext);
    const std::string uuid = TextMember(record, "LAGE_UUID");
    const int lage = GetLageIDByUUID(*conn, uuid);
    if (lage == 0) {
        Log(3, "ProcessIncomingLageFreigabe: Lage nicht gefunden (" + uuid + ")");
        return 0;
    }
    {
        // Only the system that brought the situation in, recorded in ADD_USER, may set its
        // releases; without this test a sync system could release another system's situation to
        // anyone.
        TQuery q(*conn, "SELECT 1 FROM lf_lagen WHERE ID = :id AND ADD_USER = :sender");
        q.ParamByName("id").SetInteger(lage);
        q.ParamByName("sender").SetString(SenderSystem);
        q.Open();
        if (q.Eof()) {
            Log(3, "ProcessIncomingLageFreigabe: " + SenderSystem + " hat die Lage " + std::to_string(lage) +
                       " nicht eingebracht, Freigaben werden verworfen");
            return 0;
        }
    }
    // A missing list changes nothing, and neither does an empty one. Systems the list does not
    // name keep the release they have; only an explicit "keine" withdraws it.
    auto freigaben = record.find("FREIGABEN");
    if (freigaben == record.end() || !freigaben->is_array()) {
        Log(7, "ProcessIncomingLageFreigabe: keine FREIGABEN im JSON");
        return 0;
    }

    // Every entry is checked before anything is written: an unknown scope would otherwise withdraw a
    // release.
    struct TEntry {
        // The scope becomes two flags: "voll" gives Aktiv 1 and NurGerichtete 0, "gerichtet" gives
        // 1 and 1, "keine" gives 0 and 0.
        std::string System;
        int Aktiv, NurGerichtete;
    };
    std::vector<TEntry> entries;
    for (const json& e : *freigaben) {
        if (!e.is_object()) continue;
        TEntry entry{Trim(TextMember(e, "SYSTEM")), 0, 0};
        // An entry for the sender itself is skipped, so a system can't change or withdraw its own
        // release with its record.
        if (entry.System.empty() || SameCollatedText(entry.System, SenderSystem)) continue;
        // Case and outer blanks don't matter, so " Voll " is taken as "voll". An absent UMFANG
        // gives an empty text, which is none of the three scopes and raises.
        const std::string umfang = LowerCase(Trim(TextMember(e, "UMFANG")));
        if (umfang == "voll")
            entry.Aktiv = 1;
        else if (umfang == "gerichtet")
            entry.Aktiv = entry.NurGerichtete = 1;
        else if (umfang != "keine")
            throw std::runtime_error("Ungültiger Aufruf: Unbekannter Freigabe-Umfang \"" + umfang +
                                     "\" für " + entry.System);
        // Raises while the entries are still being collected, so one overlong name keeps the whole
        // record from being written.
        CheckTextLaenge("SYSTEM", entry.System, 100);
        entries.push_back(std::move(entry));
    }

    int n = 0;
    RunWriteTransaction(*conn, [&] {
        // Set back at the start of the body, so that a repeated run would not add to the count of
        // an earlier one.
        n = 0;
        TQuery system(*conn,
                      "SELECT BENUTZERNAME FROM benutzer WHERE SYNC_COMMAND = 1 AND BENUTZERNAME = :kennung");
        // An existing release is updated in place, and "keine" leaves a row with AKTIV 0. The
        // columns of the command kinds, such as SCHREIBEN, are not named here, so an update leaves
        // those rights as they were.
        TQuery ins(*conn,
                   "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, LASTCHANGE_USER) "
                   "VALUES (:lage, :ziel, :aktiv, :nurgerichtete, :sender) ON DUPLICATE KEY UPDATE AKTIV = "
                   "VALUES(AKTIV), NUR_GERICHTETE = VALUES(NUR_GERICHTETE), LASTCHANGE_USER = "
                   "VALUES(LASTCHANGE_USER)");
        for (const TEntry& e : entries) {
            // The sync system under the name it has here.
            system.ParamByName("kennung").SetString(e.System);
            system.Open();
            const std::string ziel = system.Eof() ? std::string() : system.Field(0).AsString();
            system.Close();
            // A system that is not set up as a sync user here is skipped with a log entry. The
            // other entries are still written, and the returned count leaves the skipped one out.
            if (ziel.empty()) {
                Log(6, "Freigabe von " + SenderSystem + " fuer nicht freigeschaltetes System " + e.System +
                           " verworfen");
                continue;
            }
            // The row gets the name as read from benutzer, not as the sender spelled it, so the
            // release carries the same spelling as the user.
            ins.ParamByName("lage").SetInteger(lage);
            ins.ParamByName("ziel").SetString(ziel);
            ins.ParamByName("aktiv").SetInteger(e.Aktiv);
            ins.ParamByName("nurgerichtete").SetInteger(e.NurGerichtete);
            ins.ParamByName("sender").SetString(SenderSystem);
            ins.ExecSQL();
            ++n;
        }
    });
    Log(6, "ProcessIncomingLageFreigabe von " + SenderSystem + " fuer Lage " + std::to_string(lage) + ": " +
               std::to_string(n) + " Freigabe(n) gesetzt");
    return n;
}

std::string TCommandSync::ExportLageFreigaben2JSON(int LageID) {
    try {
        // An empty result means there is nothing to send: no situation id, no such situation, or
        // one without a UNIQUE_ID. A situation without matching releases still gives a record,
        // with an empty FREIGABEN list.
        if (LageID == 0) return std::string();
        TConnectionScope conn(*FContext);
        std::string uuid;
        {
            TQuery q(*conn, "SELECT UNIQUE_ID FROM lf_lagen WHERE ID = :id");
            q.ParamByName("id").SetInteger(LageID);
            q.Open();
            if (!q.Eof() && !q.Field(0).IsNull()) uuid = q.Field(0).AsString();
        }
        if (uuid.empty()) return std::string();
        // The LEFT JOIN with the test on NULL keeps just the released names that are no sync user
        // on this installation, which are the ones another system has to resolve. Withdrawn
        // releases are selected too, so that the receiver learns of the withdrawal through
        // "keine".
        TQuery q(*conn, "SELECT sl.SYNC_BENUTZER, sl.AKTIV FROM lf_sync_lage sl LEFT JOIN benutzer b ON "
                        "b.BENUTZERNAME = sl.SYNC_BENUTZER AND b.SYNC_COMMAND = 1 WHERE sl.LAGE = :lage AND "
                        "b.BENUTZERNAME IS NULL AND sl.SYNC_BENUTZER <> :eigene ORDER BY sl.SYNC_BENUTZER");
        q.ParamByName("lage").SetInteger(LageID);
        // This installation's own name is left out, as it needs no release to itself.
        q.ParamByName("eigene").SetString(FContext->GetSystemID());
        q.Open();
        ordered_json list = ordered_json::array();
        for (; !q.Eof(); q.Next())
            list.push_back(ordered_json{{"SYSTEM", q.Field(0).AsString()},
                                        {"UMFANG", q.Field(1).AsString() == "1" ? "gerichtet" : "keine"}});
        Log(7, "ExportLageFreigaben2JSON fuer Lage " + std::to_string(LageID) + ": " +
                   std::to_string(list.size()) + " Ziel(e)");
        return CommandSyncJSON(ordered_json{{"LAGE_UUID", uuid}, {"FREIGABEN", std::move(list)}});
    } catch (const std::exception& e) {
        Fehler("ExportLageFreigaben2JSON", e);
        throw;
    }
}

int TCommandSync::QueueLageFreigabenForSync(int LageID, int SchnittstellenID) {
    try {
        if (LageID == 0) {
            Log(7, "QueueLageFreigabenForSync: LageID ist 0, uebersprungen");
            return 0;
        }
        // The export takes and returns its own connection before this method asks for one, so the
        // two are not held at the same time. If it fails, the error is logged there and once more
        // here.
        const std::string data = ExportLageFreigaben2JSON(LageID);
        if (data.empty()) {
            Log(7, "Keine Freigaben zum Queuen fuer Lage " + std::to_string(LageID));
            return 0;
        }
        // The UNIQUE_ID is read back from the finished record, so the delete below looks for
        // exactly the value that the new row will carry.
        const std::string uuid = TextMember(json::parse(data), "LAGE_UUID");
        TConnectionScope conn(*FContext);
        // Delete and insert share a transaction: if the insert fails, the older pending record is
        // still in the queue.
        RunWriteTransaction(*conn, [&] {
            if (!uuid.empty()) {
                // A pending record of the same situation for the same interface is replaced.
                TQuery del(*conn,
                           "DELETE FROM lf_sync_logger WHERE Typ = 'lagefreigabe' AND SchnittstellenID = "
                           ":schnittstellenid AND JSON_VALUE(Data, '$.LAGE_UUID') = :lageuuid");
                // The interface is part of the condition, so records of the same situation that
                // wait for another interface stay queued.
                del.ParamByName("schnittstellenid").SetInteger(SchnittstellenID);
                del.ParamByName("lageuuid").SetString(uuid);
                del.ExecSQL();
            }
            TQuery ins(*conn, "INSERT INTO lf_sync_logger (Typ, Data, Zeitstempel, SchnittstellenID) VALUES "
                              "('lagefreigabe', :data, :time, :schnittstellenid)");
            ins.ParamByName("data").SetString(data);
            ins.ParamByName("time").SetDateTime(Now());
            ins.ParamByName("schnittstellenid").SetInteger(SchnittstellenID);
            ins.ExecSQL();
        });
        Log(6, "QueueLageFreigabenForSync: Freigaben fuer Lage " + std::to_string(LageID) + " gepuffert");
        // One record was queued, however many releases it lists; the early exits give 0.
        return 1;
    } catch (const std::exception& e) {
        Fehler("QueueLageFreigabenForSync", e);
        throw;
    }
}

// ---- staff functions ----

std::string TCommandSync::ExportLocalFunktionen2JSON(int LageID) {
    try {
        if (LageID == 0) return "[]";
        TConnectionScope conn(*FContext);
        {
            // This lookup only serves the log: an unknown situation and one without functions both
            // give "[]" to the caller.
            TQuery q(*conn, "SELECT ID FROM lf_lagen WHERE ID = :id");
            q.ParamByName("id").SetInteger(LageID);
            q.Open();
            if (q.Eof()) {
                Log(7, "ExportLocalFunktionen2JSON: Lage nicht gefunden: " + std::to_string(LageID));
                return "[]";
            }
        }
        // One situation, with neither half limited to open ones and no test of a release, so a
        // closed situation's functions are exported as well.
        TQuery q(*conn, FunktionenSQL(true, false, false, false));
        q.ParamByName("lage").SetInteger(LageID);
        q.Open();
        ordered_json list = ordered_json::array();
        for (; !q.Eof(); q.Next())
            list.push_back(ordered_json{{"LAGE_UUID", UuidValue(q.Field(0))},
                                        {"FUNKTION", q.Field(1).AsString()},
                                        {"AKTIV", q.Field(2).AsInteger()}});
        Log(7, "ExportLocalFunktionen2JSON für Lage " + std::to_string(LageID) + ": " +
                   std::to_string(list.size()) + " Funktionen");
        return CommandSyncJSON(list);
    } catch (const std::exception& e) {
        Fehler("ExportLocalFunktionen2JSON", e);
        throw;
    }
}

int TCommandSync::ProcessIncomingFunktionen(const std::string& JSON, const std::string& Syncsystem,
                                            const std::string& MasterKennung) {
    try {
        // The list is read completely into memory before a connection is taken. A text that is too
        // long therefore raises before the first row is written.
        if (JSON.empty() || JSON == "[]") return 0;
        json list = ParseJSONGuarded(JSON);
        if (list.is_discarded()) {
            Log(3, "Ungültiges JSON bei ProcessIncomingFunktionen");
            return 0;
        }
        if (!list.is_array()) {
            Log(3, "ProcessIncomingFunktionen: JSON-Array erwartet");
            return 0;
        }
        struct TReport {
            std::string Lage, Funktion, System;
            int Aktiv;
        };
        std::vector<TReport> reports;
        for (const json& r : list) {
            if (!r.is_object()) continue;
            TReport report{TextMember(r, "LAGE_UUID"), TextMember(r, "FUNKTION"), Syncsystem, AktivValue(r)};
            // A report that names no system, or names it null, belongs to the system passed in as
            // Syncsystem.
            if (auto s = r.find("SYNCSYSTEM"); s != r.end() && !s->is_null())
                report.System = TextMember(r, "SYNCSYSTEM");
            // The master writes its own functions under "MASTER". With a MasterKennung of
            // "ZENTRALE" they are stored under "ZENTRALE", and an empty MasterKennung leaves the
            // name as it is.
            if (!MasterKennung.empty() && SameCollatedText(report.System, "MASTER"))
                report.System = MasterKennung;
            if (FContext->IsMaster()) {
                // A system reports only its own functions, under its own name.
                if (!SameCollatedText(report.System, Syncsystem)) continue;
                // Takes the caller's spelling, so a report under "nord" from the system "NORD" is
                // stored as "NORD".
                report.System = Syncsystem;
            }
            // Without a situation, a function or a system there is no row to address, so the
            // report is dropped without a log entry.
            if (report.Lage.empty() || report.Funktion.empty() || report.System.empty()) continue;
            CheckTextLaenge("FUNKTION", report.Funktion, 100);
            CheckTextLaenge("SYNCSYSTEM", report.System, 100);
            reports.push_back(std::move(report));
        }
        TConnectionScope conn(*FContext);
        // One statement per report, without a transaction around them: the tidy-up of the exports
        // deletes over the whole table, and rows held across reports could deadlock with it.
        int n = 0;
        // last_update is renewed even when aktiv stays the same; this is what keeps a function
        // that is occupied for longer from being switched off as stale. The time comes from the
        // database, the same clock the stale test uses.
        TQuery ins(*conn,
                   "INSERT INTO lf_sync_funktionen (lage, syncsystem, lokale_funktion, aktiv, "
                   "last_update) VALUES (:lage, :sys, :funktion, :aktiv, CURRENT_TIMESTAMP) ON DUPLICATE "
                   "KEY UPDATE aktiv = VALUES(aktiv), last_update = CURRENT_TIMESTAMP");
        for (const TReport& r : reports) {
            // Looked up for each report, as one list may cover several situations. An unknown one
            // costs only its own reports.
            const int lage = GetLageIDByUUID(*conn, r.Lage);
            if (lage == 0) {
                Log(7, "ProcessIncomingFunktionen: Lage nicht gefunden für UUID " + r.Lage);
                continue;
            }
            ins.ParamByName("lage").SetInteger(lage);
            ins.ParamByName("sys").SetString(r.System);
            ins.ParamByName("funktion").SetString(r.Funktion);
            ins.ParamByName("aktiv").SetInteger(r.Aktiv);
            ins.ExecSQL();
            // Counts the statements run, so a function that is reported twice in one list counts
            // twice. If a statement fails, the reports before it stay stored, since no transaction
            // takes them back.
            ++n;
        }
        Log(6, "ProcessIncomingFunktionen abgeschlossen: " + std::to_string(n) + " Datensätze");
        return n;
    } catch (const std::exception& e) {
        Fehler("ProcessIncomingFunktionen", e);
        throw;
    }
}

std::string TCommandSync::ExportAllFunktionen2JSON(const std::string& ExcludeSyncsystem, int LageID) {
    try {
        TConnectionScope conn(*FContext);
        const bool master = FContext->IsMaster();
        // The master tidies up before it reads, so the list below shows neither an outdated
        // occupied state nor reports of systems whose release was withdrawn. A client skips both
        // steps and exports the table as it stands.
        if (master) {
            TQuery stale(*conn, kStaleUpdate);
            stale.ExecSQL();
            // Reports of systems without an active release on the situation are dropped.
            TQuery drop(*conn, "DELETE sf FROM lf_sync_funktionen sf WHERE NOT EXISTS (SELECT 1 FROM "
                               "lf_sync_lage sl WHERE sl.LAGE = sf.lage AND sl.SYNC_BENUTZER = sf.syncsystem "
                               "AND sl.AKTIV = 1)");
            drop.ExecSQL();
        }
        ordered_json list = ordered_json::array();
        {
            // ExcludeSyncsystem is at once the reader and the system left out. The join on its
            // active release limits the rows to situations it may see, and the last condition
            // keeps it from getting back its own reports.
            std::string sql = "SELECT sf.lage, sf.syncsystem, sf.lokale_funktion, sf.aktiv, l.UNIQUE_ID AS "
                              "LAGE_UUID FROM lf_sync_funktionen sf INNER JOIN lf_lagen l ON sf.lage = l.ID "
                              "INNER JOIN lf_sync_lage sl ON sl.LAGE = sf.lage AND sl.SYNC_BENUTZER = "
                              ":requesting_user AND sl.AKTIV = 1 WHERE sf.syncsystem <> :exclude";
            // 0 or a negative id means all situations released to the reader. The parameter is
            // bound further down under the same condition, because it exists only then.
            if (LageID > 0) sql += " AND sf.lage = :lage_id";
            sql += " ORDER BY sf.lage, sf.syncsystem, sf.lokale_funktion";
            TQuery q(*conn, sql);
            q.ParamByName("requesting_user").SetString(ExcludeSyncsystem);
            q.ParamByName("exclude").SetString(ExcludeSyncsystem);
            if (LageID > 0) q.ParamByName("lage_id").SetInteger(LageID);
            q.Open();
            for (; !q.Eof(); q.Next())
                list.push_back(ordered_json{{"LAGE_UUID", UuidValue(q.Field(4))},
                                            {"SYNCSYSTEM", q.Field(1).AsString()},
                                            {"FUNKTION", q.Field(2).AsString()},
                                            {"AKTIV", q.Field(3).AsInteger()}});
        }
        if (master) {
            // The master's own functions, of the situations released to the requesting system only.
            const bool single = LageID >= 1;
            // The master's functions are not stored as reports but worked out from the function
            // table on each call. For LageID 7 the flags are true, true, false, true: the listed
            // functions come even if the situation is closed, the all-functions half only while it
            // is open. For 0 they are false, true, true, true, which gives all open situations
            // released to the reader.
            TQuery q(*conn, FunktionenSQL(single, true, !single, true));
            if (single) q.ParamByName("lage").SetInteger(LageID);
            q.ParamByName("requesting_user").SetString(ExcludeSyncsystem);
            q.Open();
            // These rows follow those of the other systems and carry the fixed name "MASTER",
            // which ProcessIncomingFunktionen on the reading client replaces by the name it has
            // for the master.
            for (; !q.Eof(); q.Next())
                list.push_back(ordered_json{{"LAGE_UUID", UuidValue(q.Field(0))},
                                            {"SYNCSYSTEM", "MASTER"},
                                            {"FUNKTION", q.Field(1).AsString()},
                                            {"AKTIV", q.Field(2).AsInteger()}});
        }
        Log(7, "ExportAllFunktionen2JSON (excl. " + ExcludeSyncsystem + "): fertig");
        return CommandSyncJSON(list);
    } catch (const std::exception& e) {
        Fehler("ExportAllFunktionen2JSON", e);
        throw;
    }
}

void TCommandSync::CleanupStaleSyncFunktionen() {
    // Even a missing connection ends in the log, because the scope is opened inside the try block.
    // The caller learns nothing of a failure, unlike with the exports, which rethrow.
    try {
        TConnectionScope conn(*FContext);
        TQuery q(*conn, kStaleUpdate);
        q.ExecSQL();
        if (q.RowsAffected() > 0)
            Log(6, "CleanupStaleSyncFunktionen: " + std::to_string(q.RowsAffected()) +
                       " veraltete Einträge deaktiviert");
    } catch (const std::exception& e) {
        Fehler("CleanupStaleSyncFunktionen", e);
    }
}

void TCommandSync::DeleteSyncFunktionenForLage(const std::string& Syncsystem, int LageID) {
    try {
        TConnectionScope conn(*FContext);
        // Removes the rows of this one system in this one situation, whether occupied or not;
        // reports of other systems on it stay. As in the clean-up above, a failure is logged and
        // not passed on, so a caller going through several systems gets to the next one.
        TQuery q(*conn, "DELETE FROM lf_sync_funktionen WHERE syncsystem = :sys AND lage = :lage");
        q.ParamByName("sys").SetString(Syncsystem);
        q.ParamByName("lage").SetInteger(LageID);
        q.ExecSQL();
        if (q.RowsAffected() > 0)
            Log(6, "DeleteSyncFunktionenForLage: " + std::to_string(q.RowsAffected()) +
                       " Einträge gelöscht für " + Syncsystem + " / Lage " + std::to_string(LageID));
    } catch (const std::exception& e) {
        Fehler("DeleteSyncFunktionenForLage", e);
    }
}

} // namespace vyx
