// The records a sync system sends: situations, messages with their recipients and attachments.

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <unistd.h>

#include "common/base64.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "einsatz/lagen.h"
#include "live/commandsync.h"
#include "live/commandsyncintern.h"

namespace vyx {

using nlohmann::json;

namespace commandsyncintern {

// Below command_files: the folder of attachments whose rows are not committed yet (no UNIQUE_ID that
// may name a folder begins with a dot).
const char* kStagingFolder = ".staging";

// Removes the folder and the empty folders in it.
void RemoveEmptyFolders(const std::string& folder) {
    // Works depth first, so a folder is tried after its subfolders are gone. rmdir refuses a
    // folder that still holds something, which is what keeps files alive: one file left deep
    // inside keeps itself and the folders above it, and the ignored return value makes that a
    // normal outcome.
    for (const TDirEntry& e : ListDirectory(folder))
        if (e.IsDir) RemoveEmptyFolders(folder + "/" + e.Name);
    ::rmdir(folder.c_str());
}

// A UNIQUE_ID that may name a folder.
bool FolderSafeID(const std::string& id) {
    // regex_match must cover the whole string, so an empty ID, a dot, a slash or a 65th character
    // fails. Because a dot never passes, neither ".." nor the staging folder's own name can come
    // out of a UNIQUE_ID. The static expression is built once.
    static const std::regex re("[A-Za-z0-9_-]{1,64}");
    return std::regex_match(id, re);
}

// The last path component of an attachment's name ("/" and "\" both separate).
std::string AttachmentName(const std::string& name) {
    // "C:\tmp\plan.pdf" and "tmp/plan.pdf" both give "plan.pdf". A name that ends in a separator
    // gives an empty string, which ReadAttachments skips.
    size_t p = name.find_last_of("/\\");
    return p == std::string::npos ? name : name.substr(p + 1);
}

// Why an attachment name is not taken (empty when it is).
std::string AttachmentNameFault(const std::string& name) {
    // size() counts bytes, not characters: 128 times "ä" in UTF-8 is 256 bytes and is refused.
    if (name.size() > 255) return "Dateiname zu lang (höchstens 255 Bytes)";
    // The loop variable has to be unsigned. Where char is signed, the bytes of an umlaut would be
    // negative and would count as control characters below 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return "Dateiname enthält Steuerzeichen";
    // A lone dot means the folder itself. Names containing ".." don't get this far,
    // ReadAttachments drops them before it asks for a fault.
    if (name == ".") return "Ungültiger Dateiname";
    return std::string();
}

// The attachments of a message record that are to be stored, decoded; raises for Base64 that does not
// decode. `faults` receives the names skipped for a bad name with the reason.
std::vector<TAttachment> ReadAttachments(const json& record,
                                         std::vector<std::pair<std::string, std::string>>& faults) {
    std::vector<TAttachment> list;
    const json* anlagen = JSONMember(record, "ANLAGEN");
    // A missing or non-array ANLAGEN means no attachments and is no error, whereas an element of
    // the list that is not an object raises below.
    if (!anlagen || !anlagen->is_array()) return list;
    for (const json& a : *anlagen) {
        if (!a.is_object()) throw std::runtime_error("Ungültiger Aufruf: Anlage ist kein Objekt");
        std::string name = AttachmentName(TextMember(a, "FILENAME"));
        std::string data = TextMember(a, "FILEDATA");
        // These entries are passed over without a note in `faults`: no name left after the path is
        // cut off, ".." anywhere in the name (so "a..b.txt" as well), or no data.
        if (name.empty() || name.find("..") != std::string::npos || data.empty()) continue;
        std::string fault = AttachmentNameFault(name);
        if (!fault.empty()) {
            faults.emplace_back(name, fault);
            continue;
        }
        // Bad Base64 ends the call instead of skipping the entry. Since CheckNachrichtRecord runs
        // this function first, that happens before the message is written.
        auto bytes = Base64Decode(data);
        if (!bytes)
            throw std::runtime_error("Ungültiger Aufruf: Anlage " + name + " ist kein gültiges Base64");
        list.push_back(TAttachment{name, std::move(*bytes)});
    }
    return list;
}

// StoreNachricht calls this inside its transaction but outside the try block around the single
// file, so a failure here ends the whole message and not just one attachment.
void ForceAttachmentFolder(const std::string& folder) {
    std::string error;
    if (!ForceDirectories(folder, &error))
        RaiseWriteFailure("Ordner " + folder + " konnte nicht angelegt werden: " + error, errno);
}

// A failure here lands in the per-file catch clauses of StoreNachricht: a TRefusal ends the
// message, another standard exception costs this one attachment.
void WriteAttachmentFile(const std::string& path, const std::string& bytes) {
    if (!WriteFileBytes(path, bytes))
        RaiseWriteFailure("Datei konnte nicht geschrieben werden: " + path, errno);
}

// The checks of a message record before anything is written.
void CheckNachrichtRecord(const json& record) {
    // Must come first, as the member lookups below expect an object.
    if (!record.is_object())
        throw std::runtime_error("Ungültiger Aufruf: Nachricht-Datensatz ist kein Objekt");
    CheckLength(record, "UNIQUE_ID", 64);
    CheckLength(record, "ADD_USER", 50);
    CheckLength(record, "ADD_FUNKTION", 250);
    CheckLength(record, "VORRANG", 50);
    CheckLength(record, "BETREFF", 500);
    CheckLength(record, "VON", 250);
    CheckLength(record, "AN", 1000);
    // Integer division makes this limit 4194303.
    CheckLength(record, "INHALT", 16777215 / 4);
    CheckLength(record, "BEZUG_UUID", 64);
    // An absent recipient list is accepted, and the message is then stored without recipients. A
    // list of the wrong type is refused here, so StoreNachricht doesn't drop recipients silently.
    const json* recipients = JSONMember(record, "EMPFAENGER_LIST");
    if (recipients && !recipients->is_array())
        throw std::runtime_error("Ungültiger Aufruf: EMPFAENGER_LIST ist keine Liste");
    if (recipients)
        for (const json& e : *recipients) {
            if (!e.is_object()) throw std::runtime_error("Ungültiger Aufruf: Empfänger ist kein Objekt");
            CheckLength(e, "EMPFAENGER", 250);
            CheckLength(e, "STATUS", 50);
            CheckLength(e, "TYP", 1);
            CheckLength(e, "GELESEN_USER", 50);
            CheckLength(e, "INPROGRESS_USER", 50);
            CheckLength(e, "ERLEDIGT_USER", 50);
        }
    const json* anlagen = JSONMember(record, "ANLAGEN");
    // The limit itself is still allowed: with the default, 100 attachments pass and 101 are
    // refused. A negative setting is raised to 0 before the cast to size_t, where it would
    // otherwise turn into a huge number and lift the limit.
    const int maxAnlagen = CommandSyncSetting("MaxAnlagen", 100);
    if (anlagen && anlagen->is_array() && anlagen->size() > static_cast<size_t>(std::max(0, maxAnlagen)))
        throw TRefusal("Ungültiger Aufruf: Zu viele Anlagen (höchstens " + std::to_string(maxAnlagen) +
                           " je Nachricht)",
                       413);
    // A dry run whose result is thrown away. It makes an entry that is no object or doesn't decode
    // raise now, before the first write. The skipped names are not logged here, because
    // StoreNachricht reads the attachments again and logs them then.
    std::vector<std::pair<std::string, std::string>> faults;
    ReadAttachments(record, faults);
}

// The JSON text as records: an object is a list of one; false for anything else (logged).
bool ParseRecords(const std::string& text, const char* operation, json& records,
                  const std::function<void(int, const std::string&)>& log) {
    json j = ParseJSONGuarded(text);
    if (j.is_discarded()) {
        log(3, std::string("Ungültiges JSON bei ") + operation);
        return false;
    }
    // {"NAME":"x"} becomes [{"NAME":"x"}], so callers need just one loop over records. The
    // elements themselves are not checked here; each caller tests is_object() on its own.
    if (j.is_object()) {
        records = json::array({std::move(j)});
        return true;
    }
    // Valid JSON that is a bare value, such as 5 or "x", ends here.
    if (!j.is_array()) {
        log(3, "JSON ist weder Array noch Objekt");
        return false;
    }
    records = std::move(j);
    return true;
}

} // namespace commandsyncintern

using namespace commandsyncintern;

// ---- situations ----

int TCommandSync::ProcessIncomingLage(const std::string& JSON, const std::string& User) {
    // Unparsable text gives a return value of 0, while a record that breaks a rule raises, is
    // logged and is thrown on to the caller. The result counts the records inserted or updated,
    // not those skipped.
    try {
        json records;
        if (!ParseRecords(JSON, "ProcessIncomingLage", records,
                          [&](int l, const std::string& t) { Log(l, t); }))
            return 0;
        // A separate pass over the whole list before a connection is taken: a fault in the last
        // record must not leave the ones before it already written.
        for (const json& r : records) {
            if (!r.is_object()) throw std::runtime_error("Ungültiger Aufruf: Lage-Datensatz ist kein Objekt");
            CheckLength(r, "UNIQUE_ID", 64);
            CheckLength(r, "NAME", 200);
            CheckLength(r, "ORT", 150);
        }
        TConnectionScope conn(*FContext);
        int n = 0;
        for (const json& r : records) {
            const std::string uuid = TextMember(r, "UNIQUE_ID");
            if (uuid.empty()) {
                Log(3, "UNIQUE_ID fehlt in Lage-Datensatz");
                continue;
            }
            // Decides between insert and update. An id of 0 stands for "not stored yet", so
            // `inserted` is at first just an intention and is corrected after the INSERT has run.
            TQuery q(*conn, "SELECT ID FROM lf_lagen WHERE UNIQUE_ID = :uuid");
            q.ParamByName("uuid").SetString(uuid);
            q.Open();
            int id = q.Eof() ? 0 : q.Field(0).AsInteger();
            q.Close();
            bool inserted = id == 0;
            if (inserted) {
                // Insert or nothing on the key: a situation stored meanwhile under the same UNIQUE_ID is
                // updated below, when it is the same system's.
                TQuery ins(*conn,
                           "INSERT INTO lf_lagen (UNIQUE_ID, NAME, ADD_USER, AKTIV, ALLFUNKTIONS, ORT, "
                           "DAUERLAGE) VALUES (:uuid, :name, :adduser, :aktiv, :allfunktions, :ort, "
                           ":dauerlage) ON DUPLICATE KEY UPDATE ID = LAST_INSERT_ID(ID)");
                ins.ParamByName("uuid").SetString(uuid);
                ins.ParamByName("name").SetString(TextMember(r, "NAME"));
                ins.ParamByName("adduser").SetString(User);
                ins.ParamByName("aktiv").SetInteger(IntMember(r, "AKTIV"));
                ins.ParamByName("allfunktions").SetInteger(IntMember(r, "ALLFUNKTIONS"));
                ins.ParamByName("ort").SetString(TextMember(r, "ORT"));
                ins.ParamByName("dauerlage").SetInteger(IntMember(r, "DAUERLAGE"));
                ins.ExecSQL();
                // On a key hit the statement's LAST_INSERT_ID(ID) makes this return the id of the
                // row already there, so `id` is valid in both cases.
                id = static_cast<int>(ins.LastInsertId());
                // Relies on MySQL's count of affected rows: 1 for a new row, 0 when the key
                // existed and its ID was merely set to itself. From here on `inserted` tells what
                // really happened and steers the rights, the update and the callback below.
                inserted = ins.RowsAffected() == 1;
                // Reached when another writer stored the same UNIQUE_ID between the SELECT and the
                // INSERT. The master then compares the winner's ADD_USER with the caller. A row
                // that has vanished again in the meantime is skipped like a foreign one.
                if (!inserted && FContext->IsMaster()) {
                    TQuery owner(*conn, "SELECT ADD_USER FROM lf_lagen WHERE ID = :id");
                    owner.ParamByName("id").SetInteger(id);
                    owner.Open();
                    if (owner.Eof() || !SameText(owner.Field(0).AsString(), User)) {
                        Log(6, "Lage " + uuid +
                                   " wurde gleichzeitig von einem anderen System angelegt, "
                                   "Datensatz übersprungen");
                        continue;
                    }
                }
            }
            if (inserted) {
                // The system that brings a situation into the master holds it in full, with writing and
                // editing, before its LAGE notice goes out.
                if (FContext->IsMaster() && !User.empty()) {
                    // A relation that already exists for the key is lifted to the same rights
                    // instead of failing on the duplicate.
                    TQuery rel(
                        *conn,
                        "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, SCHREIBEN, "
                        "EDIT_LAGE, LASTCHANGE_USER) VALUES (:lage, :user, 1, 0, 1, 1, :master) ON "
                        "DUPLICATE KEY UPDATE AKTIV = 1, NUR_GERICHTETE = 0, SCHREIBEN = 1, EDIT_LAGE = 1, "
                        "LASTCHANGE_USER = VALUES(LASTCHANGE_USER)");
                    rel.ParamByName("lage").SetInteger(id);
                    rel.ParamByName("user").SetString(User);
                    rel.ParamByName("master").SetString(FContext->GetSystemID());
                    rel.ExecSQL();
                }
            } else {
                // An integer member that is absent keeps the stored value.
                TQuery upd(*conn, "UPDATE lf_lagen SET NAME = :name, AKTIV = COALESCE(:aktiv, AKTIV), "
                                  "ALLFUNKTIONS = COALESCE(:allfunktions, ALLFUNKTIONS), ORT = :ort, "
                                  "DAUERLAGE = COALESCE(:dauerlage, DAUERLAGE) WHERE ID = :id");
                // Name and place are bound straight from the record, without the COALESCE that
                // protects the integer columns.
                upd.ParamByName("name").SetString(TextMember(r, "NAME"));
                upd.ParamByName("ort").SetString(TextMember(r, "ORT"));
                // The parameter names are the member names in lower case, so a member added here
                // needs a matching placeholder in the statement. A cleared parameter is NULL and
                // lets COALESCE fall back to the column: with DAUERLAGE stored as 1, a record
                // without the member leaves 1, while an explicit 0 writes 0.
                for (const char* m : {"AKTIV", "ALLFUNKTIONS", "DAUERLAGE"}) {
                    TParam& p = upd.ParamByName(LowerCase(m));
                    if (HasMember(r, m))
                        p.SetInteger(IntMember(r, m));
                    else
                        p.Clear();
                }
                upd.ParamByName("id").SetInteger(id);
                upd.ExecSQL();
            }
            ++n;
            FContext->SendTelegramm("UPDATE|LF|LAGEN|" + std::to_string(id));
            // Limited to a row this call really inserted, on a system that is not the master. A
            // plain update, or an insert that lost the race, must not fetch the initial data
            // again.
            if (inserted && !FContext->IsMaster() && FOnNewLage) {
                Log(6, "Neue Lage erkannt (ID: " + std::to_string(id) + "), initiale Daten werden abgerufen");
                FOnNewLage(id);
            }
            Log(7, "Lage verarbeitet: " + uuid);
        }
        Log(6, "ProcessIncomingLage abgeschlossen: " + std::to_string(n) + " Datensätze");
        return n;
    } catch (const std::exception& e) {
        Fehler("ProcessIncomingLage", e);
        throw;
    }
}

// ---- messages in ----

namespace {

void SetDateParamFromJSON(TParam& p, const json& record, const char* member,
                          const std::function<void(int, const std::string&)>& log) {
    std::string text = Trim(TextMember(record, member));
    // Starts from an empty date parameter. Each early return and each unreadable value simply
    // leaves it that way, so the caller can reuse one query for several recipients without a date
    // from the previous one staying bound.
    p.SetDataType(TFieldType::ftDateTime);
    p.Clear();
    // Empty text and "0" both mean "no date" and are not worth a log entry.
    if (text.empty() || text == "0") return;
    std::optional<TDateTime> dt = TryStrToDateTime(text);
    if (!dt) dt = TryISOStrToDateTime(text);
    // A value that parses but is not above zero is handled like unreadable text: logged, and the
    // field stays empty. The recipient row is stored either way.
    if (dt && *dt > 0)
        p.SetDateTime(*dt);
    else
        log(3, "Datumswert nicht lesbar, Feld wird geleert (" + std::string(member) + " = " + text + ")");
}

} // namespace

int TCommandSync::ProcessIncomingNachricht(const std::string& JSON, const std::string& User) {
    // Emptied ahead of the parsing, so that a call that returns early or raises leaves no targets
    // from the call before it.
    FDirectForwardTargets.clear();
    try {
        json records;
        if (!ParseRecords(JSON, "ProcessIncomingNachricht", records,
                          [&](int l, const std::string& t) { Log(l, t); }))
            return 0;
        // Every record is checked before anything is written.
        for (const json& r : records) CheckNachrichtRecord(r);
        TConnectionScope conn(*FContext);
        int n = 0;
        for (const json& r : records) {
            const std::string uuid = TextMember(r, "UNIQUE_ID");
            if (uuid.empty()) {
                Log(3, "UNIQUE_ID fehlt in Nachricht-Datensatz");
                continue;
            }
            TQuery q(*conn);
            // A message that is already known is left as it is; the recipients and times in the
            // record are not merged into it. This is the cheap check for the usual repeat, while
            // two writers at the same moment are sorted out by the INSERT in StoreNachricht.
            if (GetIDByUniqueID(q, "lf_nachrichten", uuid, "ID") != 0) {
                Log(7, "Nachricht existiert bereits: " + uuid);
                continue;
            }
            const std::string lageUuid = TextMember(r, "LAGE_UUID");
            const int lage = GetIDByUniqueID(q, "lf_lagen", lageUuid, "ID");
            // Without a known situation the record may still be a direct message. It counts if
            // RouteDirectMessage takes it; otherwise it is logged and dropped, and the loop goes
            // on.
            if (lage == 0) {
                if (RouteDirectMessage(*conn, r, User))
                    ++n;
                else
                    Log(7, "Nachricht ohne aufloesbare Lage verworfen (LAGE_UUID: " + lageUuid +
                               ", Nachricht: " + uuid + ")");
                continue;
            }
            // Each message gets a transaction of its own in there. If a later record raises, the
            // earlier ones stay stored, and a repeated call passes over them by their UNIQUE_ID.
            StoreNachricht(*conn, r, lage, User);
            ++n;
            FContext->SendTelegramm("UPDATE|LF|NEWMSG|" + std::to_string(lage));
            Log(7, "Nachricht verarbeitet: " + uuid);
        }
        Log(6, "ProcessIncomingNachricht abgeschlossen: " + std::to_string(n) + " Datensätze");
        return n;
    } catch (const std::exception& e) {
        Fehler("ProcessIncomingNachricht", e);
        throw;
    }
}

void TCommandSync::StoreNachricht(TDBConnection& conn, const json& r, int lage, const std::string& User) {
    const std::string uuid = TextMember(r, "UNIQUE_ID");
    auto log = [&](int l, const std::string& t) { Log(l, t); };
    std::vector<std::pair<std::string, std::string>> faults;
    std::vector<TAttachment> attachments;
    // The UNIQUE_ID becomes a folder name below, so a message whose ID is unfit for that is stored
    // without its attachments. Decoding happens ahead of the transaction, so a repeated try
    // neither decodes nor logs the skipped names again.
    if (HasMember(r, "ANLAGEN") && FolderSafeID(uuid)) attachments = ReadAttachments(r, faults);
    for (auto& [name, fault] : faults) Log(3, "Fehler beim Speichern der Anlage " + name + ": " + fault);

    // References resolve within the same situation only.
    auto nummer = [&](const char* member) -> std::optional<int> {
        // Turns a UNIQUE_ID into the number the message carries within the situation, which is
        // what BEZUG and ERSTBEZUG store. If the referenced message has NUMMER 17, the result is
        // 17. An unknown message, one from another situation or one without a number yet gives
        // nullopt, which is stored as NULL.
        std::string ref = TextMember(r, member);
        if (ref.empty()) return std::nullopt;
        TQuery q(conn, "SELECT NUMMER FROM lf_nachrichten WHERE UNIQUE_ID = :uuid AND LAGE = :lage");
        q.ParamByName("uuid").SetString(ref);
        q.ParamByName("lage").SetInteger(lage);
        q.Open();
        if (q.Eof() || q.Field(0).IsNull() || q.Field(0).AsInteger() < 1) return std::nullopt;
        return q.Field(0).AsInteger();
    };
    const std::optional<int> bezug = nummer("BEZUG_UUID"), erstbezug = nummer("ERSTBEZUG_UUID");

    // These variables live outside the transaction's lambda because the code after it needs them:
    // the catch block to clean up, the final loop to move the files.
    std::vector<std::string> written;
    std::string staging;
    std::vector<std::pair<std::string, std::string>> moves; // staged file, its place
    bool vorhanden = false; // the message was stored meanwhile by another writer
    // The rows rolled back: their files go too.
    auto removeStaged = [&] {
        // Files go before folders, since RemoveEmptyFolders leaves a folder that still has
        // content. Clearing the lists afterwards makes a second call harmless; it runs at the
        // start of each try and again on failure.
        for (const std::string& path : written) DeleteFileIfExists(path);
        if (!staging.empty()) RemoveEmptyFolders(staging);
        written.clear();
        moves.clear();
        staging.clear();
    };
    try {
        // The lambda may run more than once. Whatever it changes outside itself has to be reset at
        // its top, otherwise a second try would carry over staged files and moves of the first.
        RunWriteTransaction<TNummernTransaction>(conn, [&] {
            vorhanden = false;
            removeStaged(); // of a try that lost a lock race
            TQuery ins(
                conn,
                "INSERT INTO lf_nachrichten (UNIQUE_ID, ADD_USER, ADD_FUNKTION, VORRANG, BETREFF, INHALT, "
                "BEZUG, VON, AN, ERSTBEZUG, LAGE, SYNC_STATUS) VALUES (:uuid, :adduser, :addfunktion, "
                ":vorrang, :betreff, :inhalt, :bezug, :von, :an, :erstbezug, :lage, 1) ON DUPLICATE KEY "
                "UPDATE ID = LAST_INSERT_ID(ID)");
            ins.ParamByName("uuid").SetString(uuid);
            // On the master the author is the calling system, whatever the record claims.
            if (FContext->IsMaster() && !User.empty())
                ins.ParamByName("adduser").SetString(User);
            else
                BindOptionalText(ins.ParamByName("adduser"), r, "ADD_USER");
            BindOptionalText(ins.ParamByName("addfunktion"), r, "ADD_FUNKTION");
            BindOptionalText(ins.ParamByName("vorrang"), r, "VORRANG");
            BindOptionalText(ins.ParamByName("betreff"), r, "BETREFF");
            BindOptionalText(ins.ParamByName("inhalt"), r, "INHALT");
            BindOptionalText(ins.ParamByName("von"), r, "VON");
            BindOptionalText(ins.ParamByName("an"), r, "AN");
            if (bezug)
                ins.ParamByName("bezug").SetInteger(*bezug);
            else
                ins.ParamByName("bezug").Clear();
            if (erstbezug)
                ins.ParamByName("erstbezug").SetInteger(*erstbezug);
            else
                ins.ParamByName("erstbezug").Clear();
            ins.ParamByName("lage").SetInteger(lage);
            // LAST_INSERT_ID(ID) turns a duplicate UNIQUE_ID into a harmless no-op instead of an
            // error, so the row count can tell the two cases apart.
            ins.ExecSQL();
            // Stored meanwhile by another writer of the same message: one row, written once.
            vorhanden = ins.RowsAffected() != 1;
            // Leaves before recipients, attachments and numbering, since the other writer's
            // message brings its own.
            if (vorhanden) return;
            const int id = static_cast<int>(ins.LastInsertId());

            if (const json* list = JSONMember(r, "EMPFAENGER_LIST"); list && list->is_array()) {
                TQuery e(
                    conn,
                    "INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER, STATUS, TYP, "
                    "GELESEN_TIME, "
                    "GELESEN_USER, INPROGRESS_TIME, INPROGRESS_USER, ERLEDIGT_TIME, ERLEDIGT_USER) VALUES "
                    "(:nachricht, :lage, :empfaenger, :status, :typ, :gelesen_time, :gelesen_user, "
                    ":inprogress_time, :inprogress_user, :erledigt_time, :erledigt_user)");
                for (const json& entry : *list) {
                    const std::string source = TextMember(entry, "EMPFAENGER");
                    const std::string local = ToLocalRecipient(source);
                    // An empty result of ToLocalRecipient means there is no local form, and the
                    // name is kept as sent. For the case below, take the caller "Nord" on the
                    // master: "S2", unchanged by ToLocalRecipient and no sync system, is stored as
                    // "Nord:S2". The lookup in IsSyncSystem stands last in the condition, so it
                    // runs just for names that pass the cheaper tests.
                    std::string stored = local.empty() ? source : local;
                    // On the master, a plain name that is no sync system is a staff function of the sender.
                    if (FContext->IsMaster() && local == source &&
                        source.find_first_of(":@") == std::string::npos && !User.empty() &&
                        !IsSyncSystem(conn, source))
                        stored = User + ":" + source;
                    // The length was checked on the name as sent, but the prefix can push it over:
                    // 248 characters plus "Nord:" make 253, and the last three are cut off.
                    if (Utf8Length(stored) > 250) {
                        Log(3, "Empfänger auf 250 Zeichen gekürzt: " + stored);
                        stored = Utf8Copy(stored, 250);
                    }
                    e.ParamByName("nachricht").SetInteger(id);
                    e.ParamByName("lage").SetInteger(lage);
                    e.ParamByName("empfaenger").SetString(stored);
                    // Absent status and type take the column's defaults.
                    std::string status = TextMember(entry, "STATUS"), typ = TextMember(entry, "TYP");
                    // HasMember separates absent from empty: a record that sends an empty STATUS
                    // or TYP gets the empty text stored, not the default.
                    e.ParamByName("status").SetString(HasMember(entry, "STATUS") ? status : "Ungelesen");
                    e.ParamByName("typ").SetString(HasMember(entry, "TYP") ? typ : "E");
                    SetDateParamFromJSON(e.ParamByName("gelesen_time"), entry, "GELESEN_TIME", log);
                    BindOptionalText(e.ParamByName("gelesen_user"), entry, "GELESEN_USER");
                    SetDateParamFromJSON(e.ParamByName("inprogress_time"), entry, "INPROGRESS_TIME", log);
                    BindOptionalText(e.ParamByName("inprogress_user"), entry, "INPROGRESS_USER");
                    SetDateParamFromJSON(e.ParamByName("erledigt_time"), entry, "ERLEDIGT_TIME", log);
                    BindOptionalText(e.ParamByName("erledigt_user"), entry, "ERLEDIGT_USER");
                    e.ExecSQL();
                }
            }

            if (!attachments.empty()) {
                // The files wait in a staging folder until their rows are committed.
                const std::string base = ProgramFolder() + "command_files";
                const std::string folder = base + "/" + uuid;
                // The layout is staging folder, fresh GUID, UNIQUE_ID, file. The GUID keeps
                // separate tries apart, and the UNIQUE_ID level lets SweepCommandFiles find out
                // later which message a leftover file belongs to.
                staging = base + "/" + kStagingFolder + "/" + NewGuid();
                const std::string stagedFolder = staging + "/" + uuid;
                ForceAttachmentFolder(stagedFolder);
                // Both the staged and the final folder must lie below command_files. Otherwise the
                // exception rolls back the whole message.
                if (!LiesInside(stagedFolder, base) || !LiesInside(folder, base))
                    throw std::runtime_error("Ordner " + folder + " konnte nicht angelegt werden");
                TQuery a(conn, "INSERT INTO lf_nachrichten_anlagen (NACHRICHT, LAGE, FILENAME, PFAD) VALUES "
                               "(:nachricht, :lage, :filename, :pfad)");
                for (const TAttachment& att : attachments) {
                    // The row stores the final path although the file still lies in staging, so
                    // nothing in the database has to change after the commit.
                    const std::string path = folder + "/" + att.Name;
                    const std::string staged = stagedFolder + "/" + att.Name;
                    try {
                        // Measures the final path, the one that goes into PFAD. The exception is
                        // caught a few lines below and costs this attachment, not the message.
                        if (Utf8Length(path) > 1000)
                            throw std::runtime_error("Pfad zu lang (höchstens 1000 Zeichen)");
                        // The file is written before its row is inserted, so a failed write leaves
                        // no row that points to a missing file.
                        WriteAttachmentFile(staged, att.Bytes);
                        written.push_back(staged);
                        moves.emplace_back(staged, path);
                        a.ParamByName("nachricht").SetInteger(id);
                        a.ParamByName("lage").SetInteger(lage);
                        a.ParamByName("filename").SetString(att.Name);
                        a.ParamByName("pfad").SetString(path);
                        a.ExecSQL();
                        Log(7, "Anlage gespeichert: " + att.Name);
                    } catch (const TDBError&) {
                        // This clause and the next must stand before the one for std::exception,
                        // which would otherwise swallow the error. A database error has to reach
                        // RunWriteTransaction so that a lost lock race can be tried again.
                        throw;
                    } catch (const TRefusal&) {
                        throw; // a full disk: the whole message is refused, its files removed
                    } catch (const std::exception& ex) {
                        Log(3, "Fehler beim Speichern der Anlage " + att.Name + ": " + ex.what());
                    }
                }
            }
            // Numbering is the last step and shares the transaction, so the message and its number
            // are committed or rolled back together.
            NummeriereNachrichten(conn, lage, {id});
        });
    } catch (...) {
        // Reached when the transaction has failed for good. With the rows gone, the staged files
        // have no owner left.
        removeStaged();
        throw;
    }
    // Nothing is staged in this case, because the lambda returned before it touched the
    // attachments.
    if (vorhanden) {
        Log(7, "Nachricht existiert bereits: " + uuid);
        return;
    }
    // Committed: the files go to their place (what fails here is placed by the sweep at the next start).
    for (auto& [staged, path] : moves) {
        // Failures are logged and not raised, since the message is already committed and the
        // caller must not take it for lost. A file that couldn't be moved stays in staging and
        // keeps its folder, as RemoveEmptyFolders spares folders with content.
        std::string error;
        if (!ForceDirectories(ExtractFileDir(path), &error) || !RenameFile(staged, path))
            Log(3, "Fehler beim Ablegen der Anlage " + path + ": " + error);
    }
    if (!staging.empty()) RemoveEmptyFolders(staging);
}

// Must not run while StoreNachricht is at work: a staged file whose transaction is still open has
// no visible row yet and would be removed as an orphan.
void SweepCommandFiles() {
    const std::string base = ProgramFolder() + "command_files";
    if (!DirectoryExists(base)) return;
    auto conn = GetDBConnection();
    // One query object serves both passes. The helper closes it after each lookup so that it can
    // be opened again with new parameters.
    TQuery q(*conn,
             "SELECT 1 FROM lf_nachrichten n INNER JOIN lf_nachrichten_anlagen a ON a.NACHRICHT = n.ID "
             "WHERE n.UNIQUE_ID = :uuid AND a.FILENAME = :name LIMIT 1");
    auto stored = [&](const std::string& uuid, const std::string& name) {
        q.ParamByName("uuid").SetString(uuid);
        q.ParamByName("name").SetString(name);
        q.Open();
        const bool found = !q.Eof();
        q.Close();
        return found;
    };
    // Staged files: placed when their row was committed, else removed.
    const std::string stagingBase = base + "/" + kStagingFolder;
    for (const TDirEntry& g : ListDirectory(stagingBase)) {
        if (!g.IsDir) continue;
        // Walks the layout StoreNachricht creates: `g` is the GUID folder of one try, `u` the
        // folder named after the message.
        for (const TDirEntry& u : ListDirectory(stagingBase + "/" + g.Name)) {
            if (!u.IsDir) continue;
            const std::string from = stagingBase + "/" + g.Name + "/" + u.Name;
            for (const TDirEntry& f : ListDirectory(from)) {
                if (f.IsDir) continue;
                const std::string to = base + "/" + u.Name + "/" + f.Name;
                // The order matters, because each test is run just if the ones before it held: the
                // ID is checked before the database is asked, and the folder is created last.
                // Example: plan.pdf staged under message abc moves to abc/plan.pdf if that row
                // exists and no such file is there yet. An existing file is not overwritten.
                if (FolderSafeID(u.Name) && stored(u.Name, f.Name) && !FileExists(to) &&
                    ForceDirectories(base + "/" + u.Name) && RenameFile(from + "/" + f.Name, to)) {
                    TryWriteLog("[CommandSync] Anlage nach Neustart abgelegt: " + to, 6);
                } else {
                    DeleteFileIfExists(from + "/" + f.Name);
                    TryWriteLog("[CommandSync] Verwaiste Anlage entfernt: " + from + "/" + f.Name, 6);
                }
            }
        }
        // By now the files of this try have been moved or deleted, so the empty folders can go.
        RemoveEmptyFolders(stagingBase + "/" + g.Name);
    }
    // Files of messages without a row, left by an earlier run.
    for (const TDirEntry& u : ListDirectory(base)) {
        // "extern" would pass as a UNIQUE_ID, so it has to be named to keep its files from being
        // deleted. The staging folder drops out by its dot.
        if (!u.IsDir || !FolderSafeID(u.Name) || u.Name == "extern") continue;
        for (const TDirEntry& f : ListDirectory(base + "/" + u.Name)) {
            // This pass comes second on purpose: files just placed from staging have a committed
            // row and are kept. Subfolders are left alone, and a message folder stays even when
            // its last file is removed.
            if (f.IsDir || stored(u.Name, f.Name)) continue;
            DeleteFileIfExists(base + "/" + u.Name + "/" + f.Name);
            TryWriteLog("[CommandSync] Verwaiste Anlage entfernt: " + base + "/" + u.Name + "/" + f.Name, 6);
        }
    }
}

} // namespace vyx
