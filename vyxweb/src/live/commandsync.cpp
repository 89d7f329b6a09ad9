#include "live/commandsync.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <unistd.h>
#include <unordered_map>

#include "common/base64.h"
#include "common/collation.h"
#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/jsonentities.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/service.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "einsatz/lagen.h"
#include "einsatz/nachrichten.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"

namespace vyx {

using nlohmann::json;
using nlohmann::ordered_json;

namespace commandsyncintern {

constexpr const char* kMaster = "MASTER";

// Member readers: a member holding null counts as absent.
const json* Member(const json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || it->is_null()) return nullptr;
    return &*it;
}

// A peer's text: the parser decoded its backslash sequences, the entities of "<" and ">" follow once.
std::string ValueText(const json& v) {
    return v.is_string() ? JSONUnescapeEntities(v.get_ref<const std::string&>())
                         : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Absent gives empty; an array gives its values joined by ", ".
std::string TextMember(const json& record, const char* name) {
    const json* v = Member(record, name);
    if (!v) return std::string();
    if (!v->is_array()) return ValueText(*v);
    std::string r;
    for (size_t i = 0; i < v->size(); ++i) {
        if (i) r += ", ";
        r += ValueText((*v)[i]);
    }
    return r;
}

bool HasMember(const json& record, const char* name) {
    return Member(record, name) != nullptr;
}

// Absent or not an integer gives -1.
int IntMember(const json& record, const char* name) {
    const json* v = Member(record, name);
    if (!v) return -1;
    int64_t n;
    if (v->is_number_integer())
        n = v->get<int64_t>();
    else if (v->is_string()) {
        auto p = TryStrToInt64(v->get<std::string>());
        if (!p) return -1;
        n = *p;
    } else {
        return -1;
    }
    return n < INT32_MIN || n > INT32_MAX ? -1 : int(n);
}

// An optional text column: absent gives NULL.
void BindOptionalText(TParam& p, const json& record, const char* name) {
    const json* v = Member(record, name);
    if (v)
        p.SetString(ValueText(*v));
    else
        p.Clear();
}

void CheckLength(const json& record, const char* name, size_t max) {
    if (const json* v = Member(record, name)) CheckTextLaenge(name, ValueText(*v), max);
}

std::string DateText(TDateTime dt) {
    return FormatDateTime("dd.mm.yyyy hh:nn:ss", dt);
}

// One record of a row: NULL as null, integers as numbers, Booleans, date-times in the regional form,
// everything else as text.
ordered_json RowRecord(TQuery& q) {
    ordered_json o = ordered_json::object();
    for (size_t i = 0; i < q.FieldCount(); ++i) {
        TField& f = q.Field(i);
        if (f.IsNull()) {
            o[f.FieldName()] = nullptr;
            continue;
        }
        TFieldType t = f.DataType();
        if (t == TFieldType::ftBoolean)
            o[f.FieldName()] = f.AsBoolean();
        else if (IsIntegerType(t))
            o[f.FieldName()] = f.AsLargeInt();
        else if (t == TFieldType::ftDateTime || t == TFieldType::ftTimeStamp || t == TFieldType::ftDate)
            o[f.FieldName()] = DateText(f.AsDateTime());
        else
            o[f.FieldName()] = f.AsString();
    }
    return o;
}

// One member of a row record written as text: the field's name and its value as RowRecord gives it
// (`text` in place of a text field's value when given).
void AppendFieldJSON(std::string& out, TField& f, const std::string* text = nullptr) {
    AppendJSONQuoteAscii(out, f.FieldName());
    out += ':';
    if (f.IsNull()) {
        out += "null";
        return;
    }
    TFieldType t = f.DataType();
    if (t == TFieldType::ftBoolean)
        out += f.AsBoolean() ? "true" : "false";
    else if (IsIntegerType(t))
        out += std::to_string(f.AsLargeInt());
    else if (t == TFieldType::ftDateTime || t == TFieldType::ftTimeStamp || t == TFieldType::ftDate)
        AppendJSONQuoteAscii(out, DateText(f.AsDateTime()));
    else if (text)
        AppendJSONQuoteAscii(out, *text);
    else if (f.Value().Kind() == TValue::TKind::Text)
        AppendJSONQuoteAscii(out, f.Value().S());
    else
        AppendJSONQuoteAscii(out, f.AsString());
}

void WriteJSON(const ordered_json& v, std::string& out) {
    switch (v.type()) {
    case ordered_json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += JSONQuoteAscii(it.key());
            out += ':';
            WriteJSON(it.value(), out);
        }
        out += '}';
        break;
    }
    case ordered_json::value_t::array: {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            WriteJSON(v[i], out);
        }
        out += ']';
        break;
    }
    case ordered_json::value_t::string:
        out += JSONQuoteAscii(v.get_ref<const std::string&>());
        break;
    default:
        out += v.dump();
    }
}

// Standard Base64 broken into lines of 76 characters by CR LF.
std::string Base64Lines(std::string_view bytes) {
    std::string flat = Base64Encode(bytes);
    std::string r;
    r.reserve(flat.size() + flat.size() / 76 * 2);
    for (size_t i = 0; i < flat.size(); i += 76) {
        if (i) r += "\r\n";
        r.append(flat, i, 76);
    }
    return r;
}

// Below command_files: the folder of attachments whose rows are not committed yet (no UNIQUE_ID that
// may name a folder begins with a dot).
const char* kStagingFolder = ".staging";

// Removes the folder and the empty folders in it.
void RemoveEmptyFolders(const std::string& folder) {
    for (const TDirEntry& e : ListDirectory(folder))
        if (e.IsDir) RemoveEmptyFolders(folder + "/" + e.Name);
    ::rmdir(folder.c_str());
}

// A UNIQUE_ID that may name a folder.
bool FolderSafeID(const std::string& id) {
    static const std::regex re("[A-Za-z0-9_-]{1,64}");
    return std::regex_match(id, re);
}

// The last path component of an attachment's name ("/" and "\" both separate).
std::string AttachmentName(const std::string& name) {
    size_t p = name.find_last_of("/\\");
    return p == std::string::npos ? name : name.substr(p + 1);
}

// Why an attachment name is not taken (empty when it is).
std::string AttachmentNameFault(const std::string& name) {
    if (name.size() > 255) return "Dateiname zu lang (höchstens 255 Bytes)";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return "Dateiname enthält Steuerzeichen";
    if (name == ".") return "Ungültiger Dateiname";
    return std::string();
}

// The attachments of a message record that are to be stored, decoded; raises for Base64 that does not
// decode. `faults` receives the names skipped for a bad name with the reason.
std::vector<TAttachment> ReadAttachments(const json& record,
                                         std::vector<std::pair<std::string, std::string>>& faults) {
    std::vector<TAttachment> list;
    const json* anlagen = Member(record, "ANLAGEN");
    if (!anlagen || !anlagen->is_array()) return list;
    for (const json& a : *anlagen) {
        if (!a.is_object()) throw std::runtime_error("Ungültiger Aufruf: Anlage ist kein Objekt");
        std::string name = AttachmentName(TextMember(a, "FILENAME"));
        std::string data = TextMember(a, "FILEDATA");
        if (name.empty() || name.find("..") != std::string::npos || data.empty()) continue;
        std::string fault = AttachmentNameFault(name);
        if (!fault.empty()) {
            faults.emplace_back(name, fault);
            continue;
        }
        auto bytes = Base64Decode(data);
        if (!bytes)
            throw std::runtime_error("Ungültiger Aufruf: Anlage " + name + " ist kein gültiges Base64");
        list.push_back(TAttachment{name, std::move(*bytes)});
    }
    return list;
}

void ForceAttachmentFolder(const std::string& folder) {
    std::string error;
    if (!ForceDirectories(folder, &error))
        RaiseWriteFailure("Ordner " + folder + " konnte nicht angelegt werden: " + error, errno);
}

void WriteAttachmentFile(const std::string& path, const std::string& bytes) {
    if (!WriteFileBytes(path, bytes))
        RaiseWriteFailure("Datei konnte nicht geschrieben werden: " + path, errno);
}

// The checks of a message record before anything is written.
void CheckNachrichtRecord(const json& record) {
    if (!record.is_object())
        throw std::runtime_error("Ungültiger Aufruf: Nachricht-Datensatz ist kein Objekt");
    CheckLength(record, "UNIQUE_ID", 64);
    CheckLength(record, "ADD_USER", 50);
    CheckLength(record, "ADD_FUNKTION", 250);
    CheckLength(record, "VORRANG", 50);
    CheckLength(record, "BETREFF", 500);
    CheckLength(record, "VON", 250);
    CheckLength(record, "AN", 1000);
    CheckLength(record, "INHALT", 16777215 / 4);
    CheckLength(record, "BEZUG_UUID", 64);
    const json* recipients = Member(record, "EMPFAENGER_LIST");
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
    const json* anlagen = Member(record, "ANLAGEN");
    const int maxAnlagen = CommandSyncSetting("MaxAnlagen", 100);
    if (anlagen && anlagen->is_array() && anlagen->size() > static_cast<size_t>(std::max(0, maxAnlagen)))
        throw TRefusal("Ungültiger Aufruf: Zu viele Anlagen (höchstens " + std::to_string(maxAnlagen) +
                           " je Nachricht)",
                       413);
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
    if (j.is_object()) {
        records = json::array({std::move(j)});
        return true;
    }
    if (!j.is_array()) {
        log(3, "JSON ist weder Array noch Objekt");
        return false;
    }
    records = std::move(j);
    return true;
}

} // namespace commandsyncintern

using namespace commandsyncintern;

int CommandSyncSetting(const char* key, int def) {
    Tvyxwebservice* service = vyxwebservice;
    if (!service || !service->IniFile) return def;
    return service->IniFile->ReadInteger("API", key, def);
}

std::string CommandSyncJSON(const ordered_json& value) {
    std::string out;
    WriteJSON(value, out);
    return out;
}

TCommandSync::TConnectionScope::TConnectionScope(IAPIHelperContext& context)
    : FContext(context), FConn(context.GetConnection()) {
    if (!FConn) throw std::runtime_error("Keine Datenbankverbindung");
}

TCommandSync::TConnectionScope::~TConnectionScope() {
    try {
        FContext.ReleaseConnection(FConn);
    } catch (...) {
    }
}

TCommandSync::TCommandSync(TAPIHelperContextPtr AContext) {
    if (!AContext) throw std::runtime_error("TCommandSync: Context darf nicht nil sein");
    FContext = std::move(AContext);
    if (FContext->IsMaster()) FOwnKennung = kMaster;
    FContext->Log(7, "[CommandSync] TCommandSync erstellt für System: " + FContext->GetSystemID());
}

TCommandSync::~TCommandSync() {
    try {
        FContext->Log(7, "[CommandSync] TCommandSync destroyed");
    } catch (...) {
    }
}

void TCommandSync::Log(int level, const std::string& text) {
    FContext->Log(level, "[CommandSync] " + text);
}

void TCommandSync::Fehler(const std::string& operation, const std::exception& e) {
    Log(3, "Fehler bei " + operation + ": " + e.what());
}

int TCommandSync::GetIDByUniqueID(TQuery& q, const char* table, const std::string& uuid, const char* column) {
    if (uuid.empty()) return 0;
    // Table and column are fixed by the calling code.
    q.SetSQL(std::string("SELECT ") + column + " FROM " + table + " WHERE UNIQUE_ID = :uuid");
    q.ParamByName("uuid").SetString(uuid);
    q.Open();
    int id = q.Eof() || q.Field(0).IsNull() ? 0 : q.Field(0).AsInteger();
    q.Close();
    return id;
}

// ---- addresses ----

bool TCommandSync::NamesSystem(const std::string& address, const std::string& name, std::string* rest) const {
    if (name.empty()) return false;
    size_t colon = address.find(':');
    if (colon == std::string::npos) {
        if (!SameCollatedText(address, name)) return false;
        if (rest) rest->clear();
        return true;
    }
    if (!SameCollatedText(std::string_view(address).substr(0, colon), name)) return false;
    if (rest) *rest = address.substr(colon + 1);
    return true;
}

std::string TCommandSync::ToLocalRecipient(const std::string& Source) const {
    if (Source.empty() || Source.find('@') != std::string::npos) return Source;
    std::string rest;
    const bool hasColon = Source.find(':') != std::string::npos;
    if (FContext->IsMaster()) {
        if (NamesSystem(Source, kMaster, &rest)) return rest;
        return Source;
    }
    if (!FOwnKennung.empty()) {
        if (NamesSystem(Source, FOwnKennung, &rest)) return rest;
    }
    if (!FMasterKennung.empty()) {
        if (NamesSystem(Source, kMaster, &rest))
            return rest.empty() && !hasColon ? FMasterKennung : FMasterKennung + ":" + rest;
        if (!hasColon) return FMasterKennung + ":" + Source;
    }
    return Source;
}

std::string TCommandSync::ToMasterRecipient(const std::string& Source) const {
    if (Source.empty() || Source.find('@') != std::string::npos || FContext->IsMaster()) return Source;
    if (FMasterKennung.empty()) return Source;
    std::string rest;
    if (NamesSystem(Source, FMasterKennung, &rest))
        return Source.find(':') == std::string::npos ? std::string(kMaster)
                                                     : std::string(kMaster) + ":" + rest;
    return Source;
}

bool TCommandSync::IsOwnRecipient(const std::string& Name) const {
    const std::string own = FContext->IsMaster() ? std::string(kMaster) : FOwnKennung;
    return NamesSystem(Name, own, nullptr);
}

bool TCommandSync::IsSyncSystem(TDBConnection& Connection, const std::string& Name) const {
    if (!FContext->IsMaster() || Name.empty()) return false;
    TQuery q(Connection, "SELECT 1 FROM benutzer WHERE SYNC_COMMAND = 1 AND BENUTZERNAME = :kennung");
    q.ParamByName("kennung").SetString(Name);
    q.Open();
    return !q.Eof();
}

// ---- situations ----

int TCommandSync::ProcessIncomingLage(const std::string& JSON, const std::string& User) {
    try {
        json records;
        if (!ParseRecords(JSON, "ProcessIncomingLage", records,
                          [&](int l, const std::string& t) { Log(l, t); }))
            return 0;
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
                id = static_cast<int>(ins.LastInsertId());
                inserted = ins.RowsAffected() == 1;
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
                upd.ParamByName("name").SetString(TextMember(r, "NAME"));
                upd.ParamByName("ort").SetString(TextMember(r, "ORT"));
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

std::string TCommandSync::ExportLagen2JSON(int id, bool nurAktive) {
    try {
        TConnectionScope conn(*FContext);
        std::string sql =
            "SELECT ID, NAME, ADD_TIME, ADD_USER, AKTIV, ALLFUNKTIONS, ORT, DAUERLAGE, UNIQUE_ID, "
            "LASTCHANGE FROM lf_lagen WHERE 1=1";
        if (nurAktive) sql += " AND AKTIV = 1";
        if (id != 0) sql += " AND ID = :ID";
        sql += " ORDER BY ID";
        TQuery q(*conn, sql);
        if (id != 0) q.ParamByName("ID").SetInteger(id);
        q.Open();
        ordered_json list = ordered_json::array();
        for (; !q.Eof(); q.Next()) list.push_back(RowRecord(q));
        Log(7, "ExportLagen2JSON: " + std::to_string(list.size()) + " Datensätze");
        return CommandSyncJSON(list);
    } catch (const std::exception& e) {
        Fehler("ExportLagen2JSON", e);
        throw;
    }
}

std::string TCommandSync::ExportLagenByAccess2JSON(const std::string& User, int LageID) {
    try {
        TConnectionScope conn(*FContext);
        std::string sql =
            "SELECT l.ID, l.NAME, l.ADD_TIME, l.ADD_USER, l.AKTIV, l.ALLFUNKTIONS, l.ORT, "
            "l.DAUERLAGE, l.UNIQUE_ID, l.LASTCHANGE FROM lf_lagen l INNER JOIN lf_sync_lage sl ON "
            "sl.LAGE = l.ID WHERE sl.SYNC_BENUTZER = :user AND sl.AKTIV = 1";
        sql += LageID < 1 ? " AND l.AKTIV = 1" : " AND l.ID = :lage_id";
        sql += " ORDER BY l.ID";
        TQuery q(*conn, sql);
        q.ParamByName("user").SetString(User);
        if (LageID >= 1) q.ParamByName("lage_id").SetInteger(LageID);
        q.Open();
        ordered_json list = ordered_json::array();
        for (; !q.Eof(); q.Next()) list.push_back(RowRecord(q));
        Log(7, "ExportLagenByAccess2JSON für " + User + ": " + std::to_string(list.size()) + " Datensätze");
        return CommandSyncJSON(list);
    } catch (const std::exception& e) {
        Fehler("ExportLagenByAccess2JSON", e);
        throw;
    }
}

// ---- messages in ----

namespace {

void SetDateParamFromJSON(TParam& p, const json& record, const char* member,
                          const std::function<void(int, const std::string&)>& log) {
    std::string text = Trim(TextMember(record, member));
    p.SetDataType(TFieldType::ftDateTime);
    p.Clear();
    if (text.empty() || text == "0") return;
    std::optional<TDateTime> dt = TryStrToDateTime(text);
    if (!dt) dt = TryISOStrToDateTime(text);
    if (dt && *dt > 0)
        p.SetDateTime(*dt);
    else
        log(3, "Datumswert nicht lesbar, Feld wird geleert (" + std::string(member) + " = " + text + ")");
}

} // namespace

int TCommandSync::ProcessIncomingNachricht(const std::string& JSON, const std::string& User) {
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
            if (GetIDByUniqueID(q, "lf_nachrichten", uuid, "ID") != 0) {
                Log(7, "Nachricht existiert bereits: " + uuid);
                continue;
            }
            const std::string lageUuid = TextMember(r, "LAGE_UUID");
            const int lage = GetIDByUniqueID(q, "lf_lagen", lageUuid, "ID");
            if (lage == 0) {
                if (RouteDirectMessage(*conn, r, User))
                    ++n;
                else
                    Log(7, "Nachricht ohne aufloesbare Lage verworfen (LAGE_UUID: " + lageUuid +
                               ", Nachricht: " + uuid + ")");
                continue;
            }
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
    if (HasMember(r, "ANLAGEN") && FolderSafeID(uuid)) attachments = ReadAttachments(r, faults);
    for (auto& [name, fault] : faults) Log(3, "Fehler beim Speichern der Anlage " + name + ": " + fault);

    // References resolve within the same situation only.
    auto nummer = [&](const char* member) -> std::optional<int> {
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

    std::vector<std::string> written;
    std::string staging;
    std::vector<std::pair<std::string, std::string>> moves; // staged file, its place
    bool vorhanden = false; // the message was stored meanwhile by another writer
    // The rows rolled back: their files go too.
    auto removeStaged = [&] {
        for (const std::string& path : written) DeleteFileIfExists(path);
        if (!staging.empty()) RemoveEmptyFolders(staging);
        written.clear();
        moves.clear();
        staging.clear();
    };
    try {
        RunWriteTransaction<TNummernTransaction>(conn, [&] {
            vorhanden = false;
            removeStaged(); // of a try that lost a lock race
            LockLageNummern(conn, lage);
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
            ins.ExecSQL();
            // Stored meanwhile by another writer of the same message: one row, written once.
            vorhanden = ins.RowsAffected() != 1;
            if (vorhanden) return;
            const int id = static_cast<int>(ins.LastInsertId());
            SetNachrichtNummer(conn, lage, id);

            if (const json* list = Member(r, "EMPFAENGER_LIST"); list && list->is_array()) {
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
                    std::string stored = local.empty() ? source : local;
                    // On the master, a plain name that is no sync system is a staff function of the sender.
                    if (FContext->IsMaster() && local == source &&
                        source.find_first_of(":@") == std::string::npos && !User.empty() &&
                        !IsSyncSystem(conn, source))
                        stored = User + ":" + source;
                    if (Utf8Length(stored) > 250) {
                        Log(3, "Empfänger auf 250 Zeichen gekürzt: " + stored);
                        stored = Utf8Copy(stored, 250);
                    }
                    e.ParamByName("nachricht").SetInteger(id);
                    e.ParamByName("lage").SetInteger(lage);
                    e.ParamByName("empfaenger").SetString(stored);
                    // Absent status and type take the column's defaults.
                    std::string status = TextMember(entry, "STATUS"), typ = TextMember(entry, "TYP");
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
                staging = base + "/" + kStagingFolder + "/" + NewGuid();
                const std::string stagedFolder = staging + "/" + uuid;
                ForceAttachmentFolder(stagedFolder);
                if (!LiesInside(stagedFolder, base) || !LiesInside(folder, base))
                    throw std::runtime_error("Ordner " + folder + " konnte nicht angelegt werden");
                TQuery a(conn, "INSERT INTO lf_nachrichten_anlagen (NACHRICHT, LAGE, FILENAME, PFAD) VALUES "
                               "(:nachricht, :lage, :filename, :pfad)");
                for (const TAttachment& att : attachments) {
                    const std::string path = folder + "/" + att.Name;
                    const std::string staged = stagedFolder + "/" + att.Name;
                    try {
                        if (Utf8Length(path) > 1000)
                            throw std::runtime_error("Pfad zu lang (höchstens 1000 Zeichen)");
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
                        throw;
                    } catch (const TRefusal&) {
                        throw; // a full disk: the whole message is refused, its files removed
                    } catch (const std::exception& ex) {
                        Log(3, "Fehler beim Speichern der Anlage " + att.Name + ": " + ex.what());
                    }
                }
            }
        });
    } catch (...) {
        removeStaged();
        throw;
    }
    if (vorhanden) {
        Log(7, "Nachricht existiert bereits: " + uuid);
        return;
    }
    // Committed: the files go to their place (what fails here is placed by the sweep at the next start).
    for (auto& [staged, path] : moves) {
        std::string error;
        if (!ForceDirectories(ExtractFileDir(path), &error) || !RenameFile(staged, path))
            Log(3, "Fehler beim Ablegen der Anlage " + path + ": " + error);
    }
    if (!staging.empty()) RemoveEmptyFolders(staging);
}

void SweepCommandFiles() {
    const std::string base = ProgramFolder() + "command_files";
    if (!DirectoryExists(base)) return;
    auto conn = GetDBConnection();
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
        for (const TDirEntry& u : ListDirectory(stagingBase + "/" + g.Name)) {
            if (!u.IsDir) continue;
            const std::string from = stagingBase + "/" + g.Name + "/" + u.Name;
            for (const TDirEntry& f : ListDirectory(from)) {
                if (f.IsDir) continue;
                const std::string to = base + "/" + u.Name + "/" + f.Name;
                if (FolderSafeID(u.Name) && stored(u.Name, f.Name) && !FileExists(to) &&
                    ForceDirectories(base + "/" + u.Name) && RenameFile(from + "/" + f.Name, to)) {
                    TryWriteLog("[CommandSync] Anlage nach Neustart abgelegt: " + to, 6);
                } else {
                    DeleteFileIfExists(from + "/" + f.Name);
                    TryWriteLog("[CommandSync] Verwaiste Anlage entfernt: " + from + "/" + f.Name, 6);
                }
            }
        }
        RemoveEmptyFolders(stagingBase + "/" + g.Name);
    }
    // Files of messages without a row, left by an earlier run.
    for (const TDirEntry& u : ListDirectory(base)) {
        if (!u.IsDir || !FolderSafeID(u.Name) || u.Name == "extern") continue;
        for (const TDirEntry& f : ListDirectory(base + "/" + u.Name)) {
            if (f.IsDir || stored(u.Name, f.Name)) continue;
            DeleteFileIfExists(base + "/" + u.Name + "/" + f.Name);
            TryWriteLog("[CommandSync] Verwaiste Anlage entfernt: " + base + "/" + u.Name + "/" + f.Name, 6);
        }
    }
}

// ---- messages out ----

namespace {

// Ends the read-only transaction of a message snapshot.
class TTransactionEnd {
public:
    explicit TTransactionEnd(TDBConnection& conn) : FConn(conn) {}
    ~TTransactionEnd() {
        try {
            FConn.Commit();
        } catch (...) {
        }
    }

private:
    TDBConnection& FConn;
};

} // namespace

namespace commandsyncintern {

const char* kMessageColumns =
    "SELECT n.ID AS NACHRICHT_ID, n.ADD_USER, n.ADD_FUNKTION, n.VORRANG, n.BETREFF, n.INHALT, n.VON, n.AN, "
    "n.UNIQUE_ID, n.LAGE, l.UNIQUE_ID AS LAGE_UUID, "
    // The message referred to by its number: ix_lf_nachrichten_lage (LAGE, NUMMER) keeps equal numbers in id
    // order; the index by id alone would be walked to the number.
    "(SELECT b.UNIQUE_ID FROM lf_nachrichten b USE INDEX (ix_lf_nachrichten_lage) WHERE b.LAGE = n.LAGE AND "
    "b.NUMMER = n.BEZUG ORDER BY b.ID LIMIT 1) AS BEZUG_UUID, "
    "(SELECT b.UNIQUE_ID FROM lf_nachrichten b USE INDEX (ix_lf_nachrichten_lage) WHERE b.LAGE = n.LAGE AND "
    "b.NUMMER = n.ERSTBEZUG ORDER BY b.ID LIMIT 1) AS ERSTBEZUG_UUID "
    "FROM lf_nachrichten n LEFT JOIN lf_lagen l ON l.ID = n.LAGE WHERE ";

const char* kRecipientExists = "EXISTS (SELECT 1 FROM lf_nachrichten_empf e WHERE e.NACHRICHT = n.ID AND "
                               "(e.EMPFAENGER = :emp OR e.EMPFAENGER LIKE :emppre))";

} // namespace commandsyncintern

std::string TCommandSync::ExportNachrichten(const std::string& operation, std::string where,
                                            const std::function<void(TQuery&)>& bind,
                                            const std::string& logText, bool logErrors, bool byLastID) {
    try {
        TConnectionScope conn(*FContext);
        std::optional<TTransactionEnd> snapshot;
        std::function<void(TQuery&)> bindAll = bind;
        if (byLastID) {
            const int cutoff = StartMessageSnapshot(*conn);
            snapshot.emplace(*conn);
            where = "(" + where + ") AND n.ID < :cutoff";
            bindAll = [&bind, cutoff](TQuery& q) {
                bind(q);
                q.ParamByName("cutoff").SetInteger(cutoff);
            };
        }
        TQuery q(*conn, std::string(kMessageColumns) + where + " ORDER BY n.ID");
        bindAll(q);
        q.Open();
        std::string r = MessagesToJSON(*conn, q, where, bindAll);
        Log(7, logText + std::to_string(q.RecordCount()) +
                   (operation == "ExportNachrichtenForSyncUser2JSON" ? " Datensaetze" : " Datensätze"));
        return r;
    } catch (const std::exception& e) {
        if (logErrors) Fehler(operation, e);
        throw;
    }
}

namespace {

// The recipient or attachment entries of messages, written as text into one buffer in the order of their
// query, which is by message id; each message's part found by its id.
class TMessageParts {
public:
    // Starts the next entry of message `id`.
    std::string& Entry(int id) {
        if (FParts.empty() || FParts.back().Id != id) {
            FParts.push_back({id, FText.size(), FText.size()});
            FText += '{';
        } else {
            FText += ",{";
        }
        return FText;
    }
    // Ends the entry begun last.
    void Close() {
        FText += '}';
        FParts.back().End = FText.size();
    }
    std::string_view Of(int id) const {
        auto it = std::lower_bound(FParts.begin(), FParts.end(), id,
                                   [](const TPart& p, int v) { return p.Id < v; });
        if (it == FParts.end() || it->Id != id) return {};
        return std::string_view(FText).substr(it->Begin, it->End - it->Begin);
    }
    size_t Size() const { return FText.size(); }

private:
    struct TPart {
        int Id;
        size_t Begin, End;
    };
    std::string FText;
    std::vector<TPart> FParts;
};

// About the length of a row written by AppendFieldJSON, names and separators included.
size_t RowJSONLength(TQuery& rows) {
    size_t n = 2;
    for (size_t i = 0; i < rows.FieldCount(); ++i) {
        TField& f = rows.Field(i);
        n += f.FieldName().size() + 4;
        if (!f.IsNull() && f.Value().Kind() == TValue::TKind::Text)
            n += f.Value().S().size() + f.Value().S().size() / 8 + 2;
        else
            n += 24;
    }
    return n;
}

} // namespace

std::string TCommandSync::MessagesToJSON(TDBConnection& conn, TQuery& rows, const std::string& where,
                                         const std::function<void(TQuery&)>& bind) {
    // Recipients and attachments of all the rows in one query each, by the rows' selection.
    TMessageParts empf, anlagen;
    if (!rows.IsEmpty()) {
        TQuery e(conn, "SELECT r.NACHRICHT, r.EMPFAENGER, r.STATUS, r.TYP, r.GELESEN_TIME, r.GELESEN_USER, "
                       "r.INPROGRESS_TIME, r.INPROGRESS_USER, r.ERLEDIGT_TIME, r.ERLEDIGT_USER FROM "
                       "lf_nachrichten_empf r INNER JOIN lf_nachrichten n ON n.ID = r.NACHRICHT WHERE " +
                           where + " ORDER BY r.NACHRICHT, r.ID");
        bind(e);
        e.SetUnidirectional(true);
        e.Open();
        for (; !e.Eof(); e.Next()) {
            std::string& list = empf.Entry(e.Field(0).AsInteger());
            const std::string master =
                e.Field(1).IsNull() ? std::string() : ToMasterRecipient(e.Field(1).AsString());
            AppendFieldJSON(list, e.Field(1), &master);
            for (size_t i = 2; i < e.FieldCount(); ++i) {
                list += ',';
                AppendFieldJSON(list, e.Field(i));
            }
            empf.Close();
        }
        TQuery a(conn, "SELECT r.NACHRICHT, r.FILENAME, r.PFAD FROM lf_nachrichten_anlagen r INNER JOIN "
                       "lf_nachrichten n ON n.ID = r.NACHRICHT WHERE " +
                           where + " ORDER BY r.NACHRICHT, r.ID");
        bind(a);
        a.Open();
        for (; !a.Eof(); a.Next()) {
            std::string& list = anlagen.Entry(a.Field(0).AsInteger());
            AppendFieldJSON(list, a.Field(1));
            const std::string pfad = SlashPath(LocalAnlagenPath(a.Field(2).AsString()));
            if (!pfad.empty() && FileExists(pfad)) {
                std::string bytes;
                if (ReadFileBytes(pfad, bytes)) {
                    list += ",\"FILEDATA\":";
                    AppendJSONQuoteAscii(list, Base64Lines(bytes));
                } else {
                    Log(3, "Fehler beim Laden der Anlage: " + pfad + " konnte nicht gelesen werden");
                }
            }
            anlagen.Close();
        }
    }
    std::string out = "[";
    {
        size_t size = empf.Size() + anlagen.Size() + 2;
        for (rows.First(); !rows.Eof(); rows.Next()) size += RowJSONLength(rows) + 32;
        out.reserve(size);
    }
    TField& idField = rows.FieldByName("NACHRICHT_ID");
    for (rows.First(); !rows.Eof(); rows.Next()) {
        if (out.size() > 1) out += ',';
        out += '{';
        for (size_t i = 0; i < rows.FieldCount(); ++i) {
            if (i) out += ',';
            AppendFieldJSON(out, rows.Field(i));
        }
        const int id = idField.AsInteger();
        out += ",\"EMPFAENGER_LIST\":[";
        out += empf.Of(id);
        out += "],\"ANLAGEN\":[";
        out += anlagen.Of(id);
        out += "]}";
    }
    out += ']';
    return out;
}

std::string TCommandSync::ExportNachrichten2JSON(const std::string& User) {
    return ExportNachrichten(
        "ExportNachrichten2JSON",
        "EXISTS (SELECT 1 FROM lf_nachrichten_empf e WHERE e.NACHRICHT = n.ID AND e.EMPFAENGER = :user AND "
        "(e.SYNC_STATUS = 0 OR e.SYNC_STATUS IS NULL))",
        [&](TQuery& q) { q.ParamByName("user").SetString(User); },
        "ExportNachrichten2JSON für " + User + ": ", true, false);
}

std::string TCommandSync::ExportNachrichtenByLage2JSON(int LageID, int LastID,
                                                       const std::string& NurFuerEmpfaenger) {
    std::string where = "n.ID > :lastid";
    if (LageID > 0) where += " AND n.LAGE = :lage";
    if (!NurFuerEmpfaenger.empty()) where += std::string(" AND ") + kRecipientExists;
    return ExportNachrichten(
        "ExportNachrichtenByLage2JSON", where,
        [&](TQuery& q) {
            q.ParamByName("lastid").SetInteger(LastID);
            if (LageID > 0) q.ParamByName("lage").SetInteger(LageID);
            if (!NurFuerEmpfaenger.empty()) {
                q.ParamByName("emp").SetString(NurFuerEmpfaenger);
                q.ParamByName("emppre").SetString(LikePrefixPattern(NurFuerEmpfaenger));
            }
        },
        "ExportNachrichtenByLage2JSON für Lage " + std::to_string(LageID) +
            " (LastID: " + std::to_string(LastID) + "): ",
        true, true);
}

std::string TCommandSync::ExportNachrichtenByEmpfaenger2JSON(const std::string& Empfaenger, int LastID) {
    return ExportNachrichten(
        "ExportNachrichtenByEmpfaenger2JSON",
        "n.ID > :lastid AND EXISTS (SELECT 1 FROM lf_nachrichten_empf e WHERE e.NACHRICHT = n.ID AND "
        "e.EMPFAENGER = :emp)",
        [&](TQuery& q) {
            q.ParamByName("lastid").SetInteger(LastID);
            q.ParamByName("emp").SetString(Empfaenger);
        },
        "ExportNachrichtenByEmpfaenger2JSON für " + Empfaenger + " (LastID: " + std::to_string(LastID) +
            "): ",
        true, true);
}

std::string TCommandSync::ExportNachrichtenForSyncUser2JSON(const std::string& User, int LastID) {
    return ExportNachrichten(
        "ExportNachrichtenForSyncUser2JSON",
        std::string("n.ID > :lastid AND (EXISTS (SELECT 1 FROM lf_sync_lage sl WHERE sl.LAGE = n.LAGE AND "
                    "sl.SYNC_BENUTZER = :emp AND sl.AKTIV = 1 AND sl.NUR_GERICHTETE = 0) OR ") +
            kRecipientExists + ")",
        [&](TQuery& q) {
            q.ParamByName("lastid").SetInteger(LastID);
            q.ParamByName("emp").SetString(User);
            q.ParamByName("emppre").SetString(LikePrefixPattern(User));
        },
        "ExportNachrichtenForSyncUser2JSON fuer " + User + " (LastID: " + std::to_string(LastID) + "): ",
        false, true);
}

void TCommandSync::MarkNachrichtenSynced(const std::string& User) {
    try {
        TConnectionScope conn(*FContext);
        TQuery q(*conn,
                 "UPDATE lf_nachrichten_empf SET SYNC_STATUS = 1 WHERE EMPFAENGER = :user AND (SYNC_STATUS = "
                 "0 OR SYNC_STATUS IS NULL)");
        q.ParamByName("user").SetString(User);
        q.ExecSQL();
        Log(7, "Nachrichten als synchronisiert markiert für: " + User);
    } catch (const std::exception& e) {
        Fehler("MarkNachrichtenSynced", e);
        throw;
    }
}

} // namespace vyx
