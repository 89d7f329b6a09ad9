// The records a sync system fetches: situations and messages with their recipients and attachments.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/base64.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/sqlcore.h"
#include "einsatz/lagen.h"
#include "einsatz/nachrichten.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"

namespace vyx {

using nlohmann::ordered_json;

namespace {

// In this pattern "mm" is the month and "nn" the minutes, so 5 March 2024, 14:07:09 becomes
// "05.03.2024 14:07:09". A pure date column goes through the same pattern.
std::string DateText(TDateTime dt) {
    return FormatDateTime("dd.mm.yyyy hh:nn:ss", dt);
}

// One record of a row: NULL as null, integers as numbers, Booleans, date-times in the regional form,
// everything else as text.
ordered_json RowRecord(TQuery& q) {
    // The ordered variant keeps members in the order they are added, so a record lists its columns
    // in the order of the SELECT.
    ordered_json o = ordered_json::object();
    for (size_t i = 0; i < q.FieldCount(); ++i) {
        TField& f = q.Field(i);
        // NULL is settled before the type is looked at, so the typed reads below only meet real
        // values.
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
    // Writes straight into the output instead of building a JSON tree. The type cases mirror those
    // of RowRecord; change both together, or the same column will look different in situations and
    // in messages.
    AppendJSONQuoteAscii(out, f.FieldName());
    out += ':';
    // This test comes before `text` is considered, so a NULL column stays null even when the
    // caller passes a replacement.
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

// Standard Base64 broken into lines of 76 characters by CR LF.
std::string Base64Lines(std::string_view bytes) {
    std::string flat = Base64Encode(bytes);
    std::string r;
    // Room for the text plus two characters per break. 200 characters give 200 / 76 = 2 breaks and
    // thus 204; an exact multiple such as 152 reserves one break more than it uses.
    r.reserve(flat.size() + flat.size() / 76 * 2);
    for (size_t i = 0; i < flat.size(); i += 76) {
        // The break goes in front of every line but the first, so the result has no trailing CR
        // LF. 100 bytes encode to 136 characters, written as lines of 76 and 60; empty input gives
        // an empty string.
        if (i) r += "\r\n";
        r.append(flat, i, 76);
    }
    return r;
}

} // namespace

using namespace commandsyncintern;

// ---- situations ----

std::string TCommandSync::ExportLagen2JSON(int id, bool nurAktive) {
    try {
        TConnectionScope conn(*FContext);
        // "WHERE 1=1" lets each optional condition be appended with AND. An id of 0 means no
        // restriction by id, and both conditions may apply together: an inactive situation asked
        // for by id with nurAktive set gives an empty list.
        std::string sql =
            "SELECT ID, NAME, ADD_TIME, ADD_USER, AKTIV, ALLFUNKTIONS, ORT, DAUERLAGE, UNIQUE_ID, "
            "LASTCHANGE FROM lf_lagen WHERE 1=1";
        if (nurAktive) sql += " AND AKTIV = 1";
        if (id != 0) sql += " AND ID = :ID";
        sql += " ORDER BY ID";
        TQuery q(*conn, sql);
        // Bound under the same test that added ":ID" to the text; the two tests must stay alike.
        if (id != 0) q.ParamByName("ID").SetInteger(id);
        q.Open();
        ordered_json list = ordered_json::array();
        for (; !q.Eof(); q.Next()) list.push_back(RowRecord(q));
        Log(7, "ExportLagen2JSON: " + std::to_string(list.size()) + " Datensätze");
        return CommandSyncJSON(list);
    } catch (const std::exception& e) {
        // Logged here and passed on, so the caller still has to deal with the failure.
        Fehler("ExportLagen2JSON", e);
        throw;
    }
}

std::string TCommandSync::ExportLagenByAccess2JSON(const std::string& User, int LageID) {
    try {
        TConnectionScope conn(*FContext);
        // The join limits the result to situations released to this user by an active lf_sync_lage
        // row. That condition holds for both forms of the call, with and without an id.
        std::string sql =
            "SELECT l.ID, l.NAME, l.ADD_TIME, l.ADD_USER, l.AKTIV, l.ALLFUNKTIONS, l.ORT, "
            "l.DAUERLAGE, l.UNIQUE_ID, l.LASTCHANGE FROM lf_lagen l INNER JOIN lf_sync_lage sl ON "
            "sl.LAGE = l.ID WHERE sl.SYNC_BENUTZER = :user AND sl.AKTIV = 1";
        // Without an id (below 1) only active situations are listed. With an id the situation's
        // own AKTIV is not tested, so a closed situation can still be fetched as long as its
        // release is active.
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

// ---- messages out ----

namespace {

// Ends the read-only transaction of a message snapshot.
class TTransactionEnd {
public:
    // Holds only a reference, so the connection must outlive this object.
    explicit TTransactionEnd(TDBConnection& conn) : FConn(conn) {}
    ~TTransactionEnd() {
        // The destructor also runs while another exception is unwinding the stack, where letting a
        // second one out would end the process. A failed commit is therefore swallowed.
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

// The text ends in "WHERE ", so a condition must always follow. The LEFT JOIN keeps messages whose
// situation row does not exist; their LAGE_UUID is null. If several messages of a situation share
// a number, the reference resolves to the one with the lowest id.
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

// Needs the messages under the alias "n" and two parameters: `:emp` for the exact name and
// `:emppre` for the LIKE pattern made from it. Whoever appends this text must bind both.
const char* kRecipientExists = "EXISTS (SELECT 1 FROM lf_nachrichten_empf e WHERE e.NACHRICHT = n.ID AND "
                               "(e.EMPFAENGER = :emp OR e.EMPFAENGER LIKE :emppre))";

} // namespace commandsyncintern

// Common path of the message exports. `where` is used in the main query and again in the recipient
// and attachment queries of MessagesToJSON, which join only "n"; a condition may therefore refer
// to "n" but not to "l". `bind` runs once per query and must set every parameter of `where` each
// time.
std::string TCommandSync::ExportNachrichten(const std::string& operation, std::string where,
                                            const std::function<void(TQuery&)>& bind,
                                            const std::string& logText, bool logErrors, bool byLastID) {
    try {
        TConnectionScope conn(*FContext);
        // Declared after `conn` so that it is destroyed first: the transaction ends while the
        // connection is still held, on success as well as on an exception.
        std::optional<TTransactionEnd> snapshot;
        std::function<void(TQuery&)> bindAll = bind;
        if (byLastID) {
            // The cutoff is exclusive: with LastID 100 and a cutoff of 120, ids 101 to 119 can be
            // returned. The parentheses put around the caller's condition keep an OR inside it
            // from escaping the limit.
            const int cutoff = StartMessageSnapshot(*conn);
            snapshot.emplace(*conn);
            where = "(" + where + ") AND n.ID < :cutoff";
            // `cutoff` is captured by value because it goes out of scope with this block, while
            // the function is called further down. `bind` is the caller's argument and outlives
            // both uses, so a reference is enough.
            bindAll = [&bind, cutoff](TQuery& q) {
                bind(q);
                q.ParamByName("cutoff").SetInteger(cutoff);
            };
        }
        TQuery q(*conn, std::string(kMessageColumns) + where + " ORDER BY n.ID");
        bindAll(q);
        q.Open();
        // Runs before `snapshot` ends, so with byLastID the recipients and attachments are read in
        // the same transaction as their messages. It gets the extended condition and binder, not
        // the caller's originals.
        std::string r = MessagesToJSON(*conn, q, where, bindAll);
        Log(7, logText + std::to_string(q.RecordCount()) +
                   (operation == "ExportNachrichtenForSyncUser2JSON" ? " Datensaetze" : " Datensätze"));
        return r;
    } catch (const std::exception& e) {
        // With logErrors off the exception passes through without an entry from here.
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
        // A new part begins when the id differs from the last one, so entries must arrive grouped
        // by message and in ascending id. Commas are set only within a part: two entries for
        // message 5 and one for 7 give "{..},{..}{..}", cut into "{..},{..}" and "{..}".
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
        // Must follow each Entry before the next one starts. Until then End does not cover the
        // entry being written, and Of would leave it out.
        FText += '}';
        FParts.back().End = FText.size();
    }
    // Binary search, which relies on the ascending ids. A message without entries gives an empty
    // view. The view points into FText and is valid only until the next Entry.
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
        // Offsets rather than views, because FText may move in memory while it grows. End lies one
        // past the closing brace.
        size_t Begin, End;
    };
    std::string FText;
    std::vector<TPart> FParts;
};

// About the length of a row written by AppendFieldJSON, names and separators included.
size_t RowJSONLength(TQuery& rows) {
    // Only an estimate for reserving memory; a wrong guess costs a reallocation, not correctness.
    // Each name gets 4 extra for its quotes, colon and comma, and text gets an eighth more for
    // escapes. An integer column LAGE counts 4 + 4 + 24 = 32.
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
    // An empty selection skips both extra queries and ends as "[]".
    if (!rows.IsEmpty()) {
        // Column 0 only assigns the row to its message and is not written out. The ORDER BY is
        // what TMessageParts depends on, with r.ID fixing the order within a message.
        TQuery e(conn, "SELECT r.NACHRICHT, r.EMPFAENGER, r.STATUS, r.TYP, r.GELESEN_TIME, r.GELESEN_USER, "
                       "r.INPROGRESS_TIME, r.INPROGRESS_USER, r.ERLEDIGT_TIME, r.ERLEDIGT_USER FROM "
                       "lf_nachrichten_empf r INNER JOIN lf_nachrichten n ON n.ID = r.NACHRICHT WHERE " +
                           where + " ORDER BY r.NACHRICHT, r.ID");
        bind(e);
        // These rows are read once from front to back, unlike `rows`, which is walked twice below.
        e.SetUnidirectional(true);
        e.Open();
        for (; !e.Eof(); e.Next()) {
            std::string& list = empf.Entry(e.Field(0).AsInteger());
            // A NULL recipient gives an empty string here merely as a placeholder; AppendFieldJSON
            // still writes null for it.
            const std::string master =
                e.Field(1).IsNull() ? std::string() : ToMasterRecipient(e.Field(1).AsString());
            AppendFieldJSON(list, e.Field(1), &master);
            for (size_t i = 2; i < e.FieldCount(); ++i) {
                list += ',';
                AppendFieldJSON(list, e.Field(i));
            }
            empf.Close();
        }
        // PFAD is read only to find the file on this machine; the record carries FILENAME and the
        // content.
        TQuery a(conn, "SELECT r.NACHRICHT, r.FILENAME, r.PFAD FROM lf_nachrichten_anlagen r INNER JOIN "
                       "lf_nachrichten n ON n.ID = r.NACHRICHT WHERE " +
                           where + " ORDER BY r.NACHRICHT, r.ID");
        bind(a);
        a.Open();
        for (; !a.Eof(); a.Next()) {
            std::string& list = anlagen.Entry(a.Field(0).AsInteger());
            AppendFieldJSON(list, a.Field(1));
            const std::string pfad = SlashPath(LocalAnlagenPath(a.Field(2).AsString()));
            // A missing file does not stop the export: the entry then has FILENAME but no
            // FILEDATA. A file that exists but cannot be read ends the same way, with a log entry
            // in addition.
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
        // A first pass over the rows adds up the expected length, 32 per message standing for the
        // fixed text around the two lists. Attachments can make the output large, and one
        // reservation avoids copying it repeatedly as it grows.
        for (rows.First(); !rows.Eof(); rows.Next()) size += RowJSONLength(rows) + 32;
        out.reserve(size);
    }
    TField& idField = rows.FieldByName("NACHRICHT_ID");
    for (rows.First(); !rows.Eof(); rows.Next()) {
        // More than the opening "[" means a message has already been written, so a comma is due.
        if (out.size() > 1) out += ',';
        out += '{';
        for (size_t i = 0; i < rows.FieldCount(); ++i) {
            if (i) out += ',';
            AppendFieldJSON(out, rows.Field(i));
        }
        const int id = idField.AsInteger();
        out += ",\"EMPFAENGER_LIST\":[";
        // An empty view adds nothing, which leaves a valid empty list "[]".
        out += empf.Of(id);
        out += "],\"ANLAGEN\":[";
        out += anlagen.Of(id);
        out += "]}";
    }
    out += ']';
    return out;
}

std::string TCommandSync::ExportNachrichten2JSON(const std::string& User) {
    // Takes messages whose recipient row for exactly this name is still open, with SYNC_STATUS 0
    // or NULL. The export itself changes no status; MarkNachrichtenSynced does that. Progress is
    // kept in that status rather than in a last id, so no cutoff is applied.
    return ExportNachrichten(
        "ExportNachrichten2JSON",
        "EXISTS (SELECT 1 FROM lf_nachrichten_empf e WHERE e.NACHRICHT = n.ID AND e.EMPFAENGER = :user AND "
        "(e.SYNC_STATUS = 0 OR e.SYNC_STATUS IS NULL))",
        [&](TQuery& q) { q.ParamByName("user").SetString(User); },
        "ExportNachrichten2JSON für " + User + ": ", true, false);
}

std::string TCommandSync::ExportNachrichtenByLage2JSON(int LageID, int LastID,
                                                       const std::string& NurFuerEmpfaenger) {
    // The optional conditions and the binder below test LageID and NurFuerEmpfaenger in the same
    // way; a condition added here needs its parameter there. A LageID of 0 or less spans all
    // situations.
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
    // Compares the recipient by equality only, without the prefix pattern that the export by
    // situation also accepts.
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
    // A message qualifies in one of two ways: its situation has an active release to the user with
    // NUR_GERICHTETE = 0, or the message names the user as recipient. The second way needs no
    // release. `:emp` occurs in both halves and is bound once by name. Errors are not logged here,
    // only passed on.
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
        // Uses the same test for open rows as ExportNachrichten2JSON, so rows marked here no
        // longer appear in its result. Repeating the call without new rows changes nothing.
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
