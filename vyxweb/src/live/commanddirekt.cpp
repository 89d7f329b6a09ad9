/*
 * Moves messages between sync systems through the buffer table lf_sync_logger. An incoming direct
 * message is stored as an external message when this system is addressed, and the master also
 * buffers one 'direkt' row per other target system. A target's fetch returns its rows, marks them
 * AUSGEGEBEN and notes the highest id in memory; a later fetch that acknowledges this id deletes
 * them. Copies left unfetched too long are dropped by ExpireDirectCopies. The queue methods fill
 * the same table with 'nachricht' and 'lage' rows, and queued messages are marked so that the next
 * run passes over them.
 */
#include "live/commanddirekt.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/collation.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"

namespace vyx {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace commandsyncintern;

namespace {

// The MySQL and MariaDB code for a violated unique key. Here it means that the row is already
// present, so it is handled as a repeat and not as a failure.
constexpr unsigned kDuplicateKey = 1062;

// Held by each function that touches gHandedOut, since requests may run on several threads.
std::mutex gHandedOutLock;
// Highest buffer id handed out per system. The map is empty after a restart, so acknowledgements
// have no effect until the system has fetched again.
std::unordered_map<std::string, int> gHandedOut; // by the system's collation key

// The system's name as the user table holds it; empty when it is no sync system.
std::string SyncSystemName(TDBConnection& conn, const std::string& name) {
    // The fixed order makes the result the same on each call should several rows match the name.
    TQuery q(conn, "SELECT BENUTZERNAME FROM benutzer WHERE SYNC_COMMAND = 1 AND BENUTZERNAME = :kennung "
                   "ORDER BY ID LIMIT 1");
    q.ParamByName("kennung").SetString(name);
    q.Open();
    return q.Eof() ? std::string() : q.Field(0).AsString();
}

// The system part of an address: the text before the first ":", or the whole address.
std::string SystemPart(const std::string& address) {
    // "ABC:S2" gives "ABC" and "ABC" stays as it is. Only the first colon counts, so "ABC:S2:x"
    // gives "ABC" too.
    size_t colon = address.find(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

// Appends one row to the buffer. The target of a direct copy is passed only inside the JSON text,
// as its ZIEL member; this insert names neither the ZIEL nor the AUSGEGEBEN column and leaves both
// to the table definition. Direct copies use 0 as their interface id.
void QueueRow(TDBConnection& conn, const char* typ, const std::string& data, int schnittstelle) {
    TQuery q(conn, "INSERT INTO lf_sync_logger (Typ, Data, Zeitstempel, SchnittstellenID) VALUES (:typ, "
                   ":data, :time, :schnittstellenid)");
    q.ParamByName("typ").SetString(typ);
    q.ParamByName("data").SetString(data);
    q.ParamByName("time").SetDateTime(Now());
    q.ParamByName("schnittstellenid").SetInteger(schnittstelle);
    q.ExecSQL();
}

bool AsciiOnly(const std::string& s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as below 0x80.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A buffered record with its buffer id as "_SYNCLOG_ID"; false when the text is no JSON object.
bool WithSyncLogID(const std::string& data, int id, std::string& out) {
    // Both positions are used again for the splice below, so blanks around the object are left out
    // of the result.
    const size_t first = data.find_first_not_of(" \t\r\n");
    const size_t last = data.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || data[first] != '{' || data[last] != '}') return false;
    // The nesting depth is tested first, so text nested too deeply is refused before the parser
    // works on it.
    if (!NestingWithinLimit(data) || !json::accept(data)) return false;
    const std::string member = "\"_SYNCLOG_ID\":" + std::to_string(id);
    if (AsciiOnly(data)) {
        // The engine's own text: the member goes in before the closing brace.
        const bool empty = data.find_first_not_of(" \t\r\n", first + 1) == last;
        // With id 7, {"a":1} becomes {"a":1,"_SYNCLOG_ID":7}. An empty object gets no comma, which
        // would make the result invalid JSON.
        out.append(data, first, last - first);
        if (!empty) out += ',';
        out += member;
        out += '}';
        return true;
    }
    // Text with other bytes is parsed and written anew by CommandSyncJSON. An id member already
    // present is removed first, so the new one stands last.
    ordered_json o;
    if (!TryParseJSONOrdered(data, o) || !o.is_object()) return false;
    o.erase("_SYNCLOG_ID");
    o["_SYNCLOG_ID"] = id;
    out += CommandSyncJSON(o);
    return true;
}

// Numbered parameters sys0, syspre0, sys1, ... for "the recipient is a target or one of its
// functions" on the column `column`.
std::string TargetCondition(const char* column, size_t count) {
    // Two targets on column X give (X = :sys0 OR X LIKE :syspre0 OR X = :sys1 OR X LIKE :syspre1).
    // A count of 0 would give "()", which is no valid SQL, so callers need at least one target.
    // The column name goes into the statement as it is and must be fixed text.
    std::string r = "(";
    for (size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (i) r += " OR ";
        r += std::string(column) + " = :sys" + n + " OR " + column + " LIKE :syspre" + n;
    }
    return r + ")";
}

// Counterpart of TargetCondition: it binds by position and so needs as many targets as the
// condition was built for.
void BindTargets(TQuery& q, const std::vector<std::string>& targets) {
    for (size_t i = 0; i < targets.size(); ++i) {
        q.ParamByName("sys" + std::to_string(i)).SetString(targets[i]);
        q.ParamByName("syspre" + std::to_string(i)).SetString(LikePrefixPattern(targets[i]));
    }
}

// ":id0, :id1, ..." for a list of ids.
std::string IdList(size_t count) {
    // Three ids give ":id0, :id1, :id2". An empty list gives empty text, which IN () does not
    // accept, so the caller has to leave before that.
    std::string r;
    for (size_t i = 0; i < count; ++i) r += (i ? ", :id" : ":id") + std::to_string(i);
    return r;
}

// Serves IdList and also the lists built by hand for chunks: the element at position N goes to
// parameter idN, counted from 0.
void BindIds(TQuery& q, const std::vector<int>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) q.ParamByName("id" + std::to_string(i)).SetInteger(ids[i]);
}

} // namespace

// Looks up without creating an entry. The collation key lets spellings that the collation holds
// equal share one entry, here and in NoteDirectHandedOut.
int DirectHandedOutID(const std::string& System) {
    std::lock_guard<std::mutex> l(gHandedOutLock);
    auto it = gHandedOut.find(CollationKey(System));
    return it == gHandedOut.end() ? 0 : it->second;
}

void NoteDirectHandedOut(const std::string& System, int ID) {
    std::lock_guard<std::mutex> l(gHandedOutLock);
    // The first access creates the entry with 0. The maximum keeps a smaller id from lowering the
    // mark: after 12, a note of 9 leaves 12.
    int& highest = gHandedOut[CollationKey(System)];
    highest = std::max(highest, ID);
}

// Copies already marked as handed out stay in the buffer and are sent again by the next fetch,
// which also sets the mark anew.
void ClearDirectHandedOut() {
    std::lock_guard<std::mutex> l(gHandedOutLock);
    gHandedOut.clear();
}

int ExpireDirectCopies(int days) {
    // With 0 days the limit would be the present moment, and every waiting copy would be dropped.
    if (days < 1) return 0;
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT ID, ZIEL, JSON_VALUE(Data, '$.UNIQUE_ID') FROM lf_sync_logger WHERE Typ = 'direkt' "
             "AND AUSGEGEBEN = 0 AND Zeitstempel < :grenze ORDER BY ID");
    // A difference of 1 is one day, so days = 7 takes the copies buffered more than seven days
    // ago.
    q.ParamByName("grenze").SetDateTime(Now() - days);
    q.Open();
    std::vector<int> ids;
    std::vector<std::string> lines;
    for (; !q.Eof(); q.Next()) {
        ids.push_back(q.Field(0).AsInteger());
        // The log text is made while reading, because the row and its UNIQUE_ID are gone after the
        // delete.
        lines.push_back("[CommandSync] Direktnachricht fuer " + q.Field(1).AsString() + " nach " +
                        std::to_string(days) + " Tagen ohne Abruf verworfen: " + q.Field(2).AsString());
    }
    q.Close();
    // Chunks of 200 keep the parameter list short: 450 ids are deleted as 200, 200 and 50.
    for (size_t from = 0; from < ids.size(); from += 200) {
        const std::vector<int> chunk(ids.begin() + from, ids.begin() + std::min(ids.size(), from + 200));
        std::string list;
        for (size_t i = 0; i < chunk.size(); ++i) list += (i ? ", :id" : ":id") + std::to_string(i);
        // AUSGEGEBEN is tested again, so a copy that a fetch has marked since the SELECT is not
        // deleted.
        TQuery d(*conn, "DELETE FROM lf_sync_logger WHERE AUSGEGEBEN = 0 AND ID IN (" + list + ")");
        BindIds(d, chunk);
        d.ExecSQL();
    }
    for (const std::string& line : lines) TryWriteLog(line, 5);
    return static_cast<int>(ids.size());
}

// ---- direct messages in ----

int TCommandSync::ProcessIncomingDirectNachricht(const std::string& JSON, const std::string& SenderSystem) {
    // The caller reads this set after the return. Clearing it before the first exit keeps targets
    // of an earlier call from being notified again.
    FDirectForwardTargets.clear();
    json j = ParseJSONGuarded(JSON);
    // Unreadable text counts as 0 records and does not throw. ApiV2PostNachricht therefore parses
    // the body itself beforehand to answer it with 400.
    if (j.is_discarded()) {
        Log(3, "Ungueltiges JSON bei ProcessIncomingDirectNachricht");
        return 0;
    }
    // The pointers refer into j, which must stay unchanged until the routing is done. Array
    // entries that are no objects are passed over.
    std::vector<const json*> records;
    if (j.is_array()) {
        for (const json& e : j)
            if (e.is_object()) records.push_back(&e);
    } else if (j.is_object()) {
        records.push_back(&j);
    } else {
        Log(3, "ProcessIncomingDirectNachricht: JSON ist weder Array noch Objekt");
    }
    // Every record is checked before anything is written.
    for (const json* r : records) CheckNachrichtRecord(*r);
    int n = 0;
    if (!records.empty()) {
        TConnectionScope conn(*FContext);
        for (const json* r : records)
            if (RouteDirectMessage(*conn, *r, SenderSystem)) ++n;
    }
    Log(6, "ProcessIncomingDirectNachricht abgeschlossen: " + std::to_string(n) + " Datensaetze von " +
               SenderSystem);
    return n;
}

// Splits the recipients of one record into this system and other sync systems, stores the message
// at most once here and queues one copy per other system. True when the message was newly stored
// here or a copy was queued or already waits; false without a recipient list or a usable address.
bool TCommandSync::RouteDirectMessage(TDBConnection& conn, const json& record,
                                      const std::string& SenderSystem) {
    const std::string uuid = TextMember(record, "UNIQUE_ID");
    const json* list = JSONMember(record, "EMPFAENGER_LIST");
    if (!list || !list->is_array()) {
        Log(7, "Direktnachricht ohne EMPFAENGER_LIST verworfen: " + uuid);
        return false;
    }
    bool addressed = false;
    std::string local;
    // The names as the user table holds them, one copy per system, in the order of the collation.
    std::map<std::string, std::string> targets;
    for (const json& entry : *list) {
        if (!entry.is_object()) continue;
        const std::string address = TextMember(entry, "EMPFAENGER");
        if (address.empty()) continue;
        if (IsOwnRecipient(address)) {
            addressed = true;
            // The first own address is kept for the AN column. Further own addresses add nothing,
            // since the message gets one local row.
            if (local.empty()) local = ToLocalRecipient(address);
            continue;
        }
        // Only the master forwards. The sender must be known, because it is written into each
        // copy, and an address with "@" is not taken as the name of a system.
        if (!FContext->IsMaster() || SenderSystem.empty() || address.find('@') != std::string::npos) continue;
        const std::string system = SystemPart(address);
        // A sender never receives a copy of its own message.
        if (SameCollatedText(system, SenderSystem)) continue;
        const std::string name = SyncSystemName(conn, system);
        if (name.empty()) {
            Log(6, "Direktnachricht: Zielsystem " + system + " ist kein Sync-System, Empfänger " + address +
                       " ignoriert (Nachricht: " + uuid + ")");
            continue;
        }
        // The first entry for a key stays, so "ABC:S2" and "ABC:S3" together give one copy for
        // ABC.
        targets.emplace(CollationKey(name), name);
    }

    bool delivered = false;
    // A message already stored here gives false, yet the copies below are still tried, so a retry
    // can reach targets that the first attempt missed.
    if (addressed && StoreExternalMessage(conn, record, SenderSystem, local)) delivered = true;
    if (targets.empty()) return delivered;

    // The copy: the record without ZIEL, _SYNCLOG_ID and ABSENDER_SYSTEM, then both set for the target.
    ordered_json copy(record);
    for (const char* m : {"ZIEL", "_SYNCLOG_ID", "ABSENDER_SYSTEM"}) copy.erase(m);
    std::string base = CommandSyncJSON(copy);
    // The record is written out once, and each target's members are added to the opened object.
    // {"BETREFF":"x"} from DEF to ABC becomes
    // {"BETREFF":"x","ZIEL":"ABC","ABSENDER_SYSTEM":"DEF"}. An empty record gets no comma before
    // ZIEL.
    base.pop_back();
    if (!copy.empty()) base += ',';
    const std::string sender = ",\"ABSENDER_SYSTEM\":" + JSONQuoteAscii(SenderSystem) + "}";
    for (const auto& [key, target] : targets) {
        try {
            QueueRow(conn, "direkt", base + "\"ZIEL\":" + JSONQuoteAscii(target) + sender, 0);
            Log(6, "Direktnachricht fuer " + target + " gepuffert: " + uuid);
        } catch (const TDBError& e) {
            // A copy of the same message still waits for the target (a sender's retry).
            if (e.Code() != kDuplicateKey) throw;
            Log(7, "Direktnachricht fuer " + target + " wartet bereits: " + uuid);
        }
        // Reached for a copy that was already waiting too, so a retry notifies the target once
        // more and counts as delivered.
        FDirectForwardTargets.insert(target);
        delivered = true;
    }
    return delivered;
}

// Stores the record as one row of lf_externe_nachrichten, with its attachments as files under
// command_files/extern in a folder named after the UNIQUE_ID. True only when this call made the
// row; false without a UNIQUE_ID or when the message is already there. A rollback takes back rows
// but no files, so files written by a failed attempt are deleted by hand.
bool TCommandSync::StoreExternalMessage(TDBConnection& conn, const json& record,
                                        const std::string& SenderSystem, const std::string& LocalRecipient) {
    const std::string uuid = TextMember(record, "UNIQUE_ID");
    if (uuid.empty()) return false;
    auto exists = [&] {
        Log(7, "Externe Nachricht existiert bereits: " + uuid);
        return false;
    };
    {
        // Spares a known message the reading of its attachments. Two requests can both pass this
        // test at the same time; the insert below settles that case.
        TQuery q(conn, "SELECT ID FROM lf_externe_nachrichten WHERE UNIQUE_ID = :uuid");
        q.ParamByName("uuid").SetString(uuid);
        q.Open();
        if (!q.Eof()) return exists();
    }
    // On the master the SenderSystem argument counts, whatever the record says. Elsewhere the
    // record's ABSENDER_SYSTEM is preferred when filled, since the master writes the original
    // sender there when it forwards.
    std::string sender = SenderSystem;
    if (!FContext->IsMaster() && !TextMember(record, "ABSENDER_SYSTEM").empty())
        sender = TextMember(record, "ABSENDER_SYSTEM");
    if (Utf8Length(sender) > 100) {
        Log(3, "Absender auf 100 Zeichen gekürzt: " + sender);
        sender = Utf8Copy(sender, 100);
    }

    std::vector<std::pair<std::string, std::string>> faults;
    std::vector<TAttachment> attachments;
    // The UNIQUE_ID becomes a folder name, so attachments are read only when it is fit for that.
    // Neither this nor a faulty attachment keeps the message itself from being stored.
    if (HasMember(record, "ANLAGEN") && FolderSafeID(uuid)) attachments = ReadAttachments(record, faults);
    for (auto& [name, fault] : faults) Log(3, "Fehler beim Speichern der Anlage " + name + ": " + fault);

    // Declared outside the transaction so that a repeated try and the catch blocks below can both
    // reach the paths.
    std::vector<std::string> written;
    bool vorhanden = false; // stored meanwhile by another writer
    try {
        RunWriteTransaction(conn, [&] {
            // The lambda can run more than once, and the result of an earlier try must not survive
            // into the next.
            vorhanden = false;
            // A try that lost a lock race wrote its files for nothing.
            for (const std::string& path : written) DeleteFileIfExists(path);
            written.clear();
            // On a clash of the unique key the update sets ID to its own value, so a second writer
            // of the same message gets no error and changes nothing.
            TQuery ins(
                conn,
                "INSERT INTO lf_externe_nachrichten (TYP, ADD_SOURCE, ABSENDER_KENNUNG, "
                "ABSENDER_KLARTEXT, BETREFF, INHALT, ART, UNIQUE_ID, BEZUG_UNIQUE_ID, VORRANG, VON, AN) "
                "VALUES (2, :addsource, :absender, :klartext, :betreff, :inhalt, :art, :uuid, :bezug, "
                ":vorrang, :von, :an) ON DUPLICATE KEY UPDATE ID = LAST_INSERT_ID(ID)");
            ins.ParamByName("addsource").SetString("VYXsync");
            ins.ParamByName("absender").SetString(sender);
            BindOptionalText(ins.ParamByName("klartext"), record, "ADD_FUNKTION");
            BindOptionalText(ins.ParamByName("betreff"), record, "BETREFF");
            BindOptionalText(ins.ParamByName("inhalt"), record, "INHALT");
            ins.ParamByName("art").SetString("VYXsync");
            ins.ParamByName("uuid").SetString(uuid);
            BindOptionalText(ins.ParamByName("bezug"), record, "BEZUG_UUID");
            BindOptionalText(ins.ParamByName("vorrang"), record, "VORRANG");
            BindOptionalText(ins.ParamByName("von"), record, "VON");
            // A resolved own address takes precedence over the record's AN text.
            if (!LocalRecipient.empty())
                ins.ParamByName("an").SetString(LocalRecipient);
            else
                BindOptionalText(ins.ParamByName("an"), record, "AN");
            // One affected row means a new message; another count is taken as the duplicate
            // branch.
            ins.ExecSQL();
            // Stored meanwhile by another writer of the same message: one row, written once.
            vorhanden = ins.RowsAffected() != 1;
            // Attachments are left to the writer whose insert made the row.
            if (vorhanden) return;
            const int id = static_cast<int>(ins.LastInsertId());

            if (!attachments.empty()) {
                const std::string base = ProgramFolder() + "command_files";
                const std::string folder = base + "/extern/" + uuid;
                TQuery a(conn,
                         "INSERT INTO lf_externe_nachrichten_anlagen (EXTERNE_NACHRICHT_ID, FILENAME, PFAD) "
                         "VALUES (:nachricht, :filename, :pfad)");
                for (const TAttachment& att : attachments) {
                    const std::string path = folder + "/" + att.Name;
                    try {
                        // The folder is created first and then has to prove to lie under
                        // command_files before a file is written into it.
                        ForceAttachmentFolder(folder);
                        if (!LiesInside(folder, base))
                            throw std::runtime_error("Ordner " + folder + " konnte nicht angelegt werden");
                        if (Utf8Length(path) > 1000)
                            throw std::runtime_error("Pfad zu lang (höchstens 1000 Zeichen)");
                        WriteAttachmentFile(path, att.Bytes);
                        // Noted before the row is inserted, so that the file is found and removed
                        // if the insert fails.
                        written.push_back(path);
                        a.ParamByName("nachricht").SetInteger(id);
                        a.ParamByName("filename").SetString(att.Name);
                        a.ParamByName("pfad").SetString(path);
                        a.ExecSQL();
                    } catch (const TDBError&) {
                        // A database error concerns the whole transaction and must leave the
                        // lambda, not pass as a fault of this one attachment.
                        throw;
                    } catch (const TRefusal&) {
                        throw; // a full disk: the whole message is refused, its files removed
                    } catch (const std::exception& ex) {
                        // Other faults cost only this attachment; the message and the remaining
                        // attachments are still stored.
                        Log(3, "Fehler beim Speichern der Anlage " + att.Name + ": " + ex.what());
                    }
                }
            }
        });
    } catch (const TDBError& e) {
        for (const std::string& path : written) DeleteFileIfExists(path);
        // Brought in by another request at the same time.
        if (e.Code() == kDuplicateKey) return exists();
        throw;
    } catch (...) {
        // After a failed transaction no row refers to these files, so they are removed before the
        // error goes on to the caller.
        for (const std::string& path : written) DeleteFileIfExists(path);
        throw;
    }
    if (vorhanden) return exists();
    Log(6, "Nachricht in externe Eingaenge uebernommen: " + uuid + " (von " + sender + ")");
    return true;
}

// ---- direct messages out ----

std::string TCommandSync::ExportDirectNachrichten2JSON(const std::string& User, int AckID) {
    // The order counts: acknowledged copies are deleted first and so stay out of the answer, the
    // rest is read and marked, and the highest id is noted last, once the marks are written.
    try {
        TConnectionScope conn(*FContext);
        if (AckID > 0) {
            // Only what this system was handed may be acknowledged.
            const int handed = DirectHandedOutID(User);
            // If 20 is acknowledged but 15 was the highest id handed out, only copies up to 15 are
            // deleted. Before the first fetch of a server run the limit is 0 and nothing is
            // deleted.
            const int ack = std::min(AckID, handed);
            if (ack < AckID)
                Log(6, "Bestaetigung von " + User + " auf die zuletzt ausgegebene ID " + std::to_string(ack) +
                           " begrenzt (AckID: " + std::to_string(AckID) + ")");
            if (ack > 0) {
                // A copy that committed after a higher one was fetched was not handed out yet: it stays.
                TQuery d(*conn, "DELETE FROM lf_sync_logger WHERE Typ = 'direkt' AND ZIEL = :user AND "
                                "ID <= :ack AND AUSGEGEBEN = 1");
                d.ParamByName("ack").SetInteger(ack);
                d.ParamByName("user").SetString(User);
                d.ExecSQL();
            }
        }
        // Copies handed out earlier but not acknowledged are read again, so an answer lost on its
        // way is repeated by the next fetch.
        TQuery q(*conn, "SELECT ID, Data, AUSGEGEBEN FROM lf_sync_logger WHERE Typ = 'direkt' AND ZIEL = "
                        ":user ORDER BY ID ASC");
        q.ParamByName("user").SetString(User);
        q.Open();
        std::string out = "[";
        int highest = 0;
        std::vector<int> fresh;
        for (; !q.Eof(); q.Next()) {
            const int id = q.Field(0).AsInteger();
            if (q.Field(1).IsNull()) continue;
            // The length before the comma, so that a refused record can be cut off together with
            // it. A length of 1 is the bare "[", where no comma belongs.
            const size_t before = out.size();
            if (before > 1) out += ',';
            // A refused row enters neither highest nor fresh. It stays unmarked in the buffer,
            // where ExpireDirectCopies can drop it later.
            if (!WithSyncLogID(q.Field(1).AsString(), id, out)) {
                out.resize(before);
                continue;
            }
            highest = std::max(highest, id);
            if (q.Field(2).AsInteger() == 0) fresh.push_back(id);
        }
        out += ']';
        q.Close();
        // Exactly the copies in this answer are marked as handed out.
        for (size_t from = 0; from < fresh.size(); from += 200) {
            const std::vector<int> chunk(fresh.begin() + from,
                                         fresh.begin() + std::min(fresh.size(), from + 200));
            std::string list;
            for (size_t i = 0; i < chunk.size(); ++i) list += (i ? ", :id" : ":id") + std::to_string(i);
            TQuery m(*conn, "UPDATE lf_sync_logger SET AUSGEGEBEN = 1 WHERE ID IN (" + list + ")");
            BindIds(m, chunk);
            m.ExecSQL();
        }
        if (highest > 0) NoteDirectHandedOut(User, highest);
        Log(7, "ExportDirectNachrichten2JSON fuer " + User + " (AckID: " + std::to_string(AckID) + ")");
        return out;
    } catch (const std::exception& e) {
        Fehler("ExportDirectNachrichten2JSON", e);
        throw;
    }
}

// Deletes by id alone, whatever the row's Typ and whether or not it was handed out. An unknown id
// changes nothing and is no error.
void TCommandSync::DeleteSyncLoggerEntry(int EntryID) {
    try {
        TConnectionScope conn(*FContext);
        TQuery q(*conn, "DELETE FROM lf_sync_logger WHERE ID = :id");
        q.ParamByName("id").SetInteger(EntryID);
        q.ExecSQL();
    } catch (const std::exception& e) {
        Fehler("DeleteSyncLoggerEntry", e);
        throw;
    }
}

// ---- the client's outbox ----

bool TCommandSync::HasRemoteFullRelease(TDBConnection& conn, int LageID) {
    // Finds an active, unrestricted release to a system that is no sync user in the local table.
    // SYNC_COMMAND is tested in the join because a test in WHERE would drop exactly the rows
    // without a match, which are the ones sought.
    TQuery q(conn, "SELECT sl.ID FROM lf_sync_lage sl LEFT JOIN benutzer b ON b.BENUTZERNAME = "
                   "sl.SYNC_BENUTZER AND b.SYNC_COMMAND = 1 WHERE sl.LAGE = :lage AND b.BENUTZERNAME IS NULL "
                   "AND sl.AKTIV = 1 AND sl.NUR_GERICHTETE = 0");
    q.ParamByName("lage").SetInteger(LageID);
    q.Open();
    return !q.Eof();
}

// For callers without a connection; QueueNachrichtForSync uses the overload above on the one it
// already holds.
bool TCommandSync::HasRemoteFullRelease(int LageID) {
    try {
        TConnectionScope conn(*FContext);
        return HasRemoteFullRelease(*conn, LageID);
    } catch (const std::exception& e) {
        Fehler("HasRemoteFullRelease", e);
        throw;
    }
}

// Buffers the unsent messages of a situation for an interface and returns their number. With a
// full release all messages with SYNC_STATUS 0 go out, and the message itself is marked. Without
// one only messages addressed to the given systems or their functions go out, and the mark is set
// per recipient.
int TCommandSync::QueueNachrichtForSync(int LageID, int SchnittstellenID, const std::string& MasterKennung,
                                        const std::vector<std::string>& WeitereSysteme) {
    if (LageID == 0) {
        Log(7, "QueueNachrichtForSync: LageID ist 0, uebersprungen");
        return 0;
    }
    TConnectionScope conn(*FContext);
    const bool full = HasRemoteFullRelease(*conn, LageID);
    std::vector<std::string> targets;
    // Names equal under the collation are kept once, in the spelling met first, and empty ones are
    // left out.
    auto add = [&](const std::string& name) {
        if (name.empty()) return;
        for (const std::string& t : targets)
            if (SameCollatedText(t, name)) return;
        targets.push_back(name);
    };
    add(MasterKennung);
    for (const std::string& s : WeitereSysteme) add(s);
    // Makes the parameter order independent of the order in which the systems were passed.
    std::sort(targets.begin(), targets.end());
    if (!full && targets.empty()) {
        Log(7, "Sync nicht erlaubt fuer Lage " + std::to_string(LageID) + " und keine Zielsysteme bekannt");
        return 0;
    }

    // The second form treats a recipient row whose SYNC_STATUS is NULL like 0, as not yet sent.
    std::string where = "n.LAGE = :lage";
    if (full)
        where += " AND n.SYNC_STATUS = 0";
    else
        where += " AND EXISTS (SELECT 1 FROM lf_nachrichten_empf e WHERE e.NACHRICHT = n.ID AND e.LAGE = "
                 ":lage AND " +
                 TargetCondition("e.EMPFAENGER", targets.size()) +
                 " AND (e.SYNC_STATUS = 0 OR e.SYNC_STATUS IS NULL))";
    // Goes to MessagesToJSON along with the condition text, whose parameters it fills. The target
    // parameters exist only in the form without a full release, so they are bound only there.
    auto bind = [&](TQuery& q) {
        q.ParamByName("lage").SetInteger(LageID);
        if (!full) BindTargets(q, targets);
    };
    TQuery rows(*conn, std::string(kMessageColumns) + where + " ORDER BY n.ID");
    bind(rows);
    rows.Open();
    const std::string text = MessagesToJSON(*conn, rows, where, bind);
    std::vector<int> ids;
    // Starts again at the first row, since MessagesToJSON was given the same query. These ids
    // limit the marking below.
    for (rows.First(); !rows.Eof(); rows.Next()) ids.push_back(rows.FieldByName("NACHRICHT_ID").AsInteger());
    if (ids.empty()) {
        Log(7, "Keine Nachrichten zum Queuen fuer Lage " + std::to_string(LageID));
        return 0;
    }
    // Parsed back so that each message becomes a buffer row of its own. This happens before the
    // transaction, so unreadable text leaves nothing queued or marked.
    ordered_json records;
    if (!TryParseJSONOrdered(text, records) || !records.is_array())
        throw std::runtime_error("Nachrichten der Lage " + std::to_string(LageID) + " nicht lesbar");

    // Queued and marked together, and only the messages queued here are marked: a message stored
    // meanwhile waits for the next run.
    RunWriteTransaction(*conn, [&] {
        for (const ordered_json& r : records)
            QueueRow(*conn, "nachricht", CommandSyncJSON(r), SchnittstellenID);
        if (full) {
            TQuery u(*conn,
                     "UPDATE lf_nachrichten SET SYNC_STATUS = 1 WHERE SYNC_STATUS = 0 AND LAGE = :lage_id "
                     "AND ID IN (" +
                         IdList(ids.size()) + ")");
            u.ParamByName("lage_id").SetInteger(LageID);
            BindIds(u, ids);
            u.ExecSQL();
        } else {
            // Only the rows of the given targets are marked. Other recipients of the same message
            // keep their status and remain due.
            TQuery u(*conn,
                     "UPDATE lf_nachrichten_empf SET SYNC_STATUS = 1 WHERE LAGE = :lage AND NACHRICHT IN (" +
                         IdList(ids.size()) + ") AND " + TargetCondition("EMPFAENGER", targets.size()) +
                         " AND (SYNC_STATUS = 0 OR SYNC_STATUS IS NULL)");
            u.ParamByName("lage").SetInteger(LageID);
            BindIds(u, ids);
            BindTargets(u, targets);
            u.ExecSQL();
        }
    });
    const int n = int(records.size());
    Log(6, "QueueNachrichtForSync: " + std::to_string(n) + " Nachrichten gepuffert fuer Lage " +
               std::to_string(LageID));
    return n;
}

// Buffers the exported situation as 'lage' rows, one per record, and returns their number. Nothing
// is marked as sent, so each call queues the situation anew. An empty or unreadable export gives
// 0, while exceptions are logged and passed on.
int TCommandSync::QueueLageForSync(int LageID, int SchnittstellenID) {
    try {
        if (LageID == 0) {
            Log(7, "QueueLageForSync: LageID ist 0, übersprungen");
            return 0;
        }
        ordered_json records;
        if (!TryParseJSONOrdered(ExportLagen2JSON(LageID, false), records) || !records.is_array() ||
            records.empty()) {
            Log(7, "Keine Lagen zum Queuen für LageID " + std::to_string(LageID));
            return 0;
        }
        TConnectionScope conn(*FContext);
        for (const ordered_json& r : records) QueueRow(*conn, "lage", CommandSyncJSON(r), SchnittstellenID);
        const int n = int(records.size());
        Log(6, "QueueLageForSync: " + std::to_string(n) + " Lagen gepuffert für LageID " +
                   std::to_string(LageID));
        return n;
    } catch (const std::exception& e) {
        Log(3, std::string("Fehler bei QueueLageForSync: ") + e.what());
        throw;
    }
}

} // namespace vyx
