/*
 * Holds the one shared connection pool and the helpers that carry request texts into queries.
 * RegisterConnectionDefinition has to run before GetDBConnection; from there a caller gets a
 * pooled connection, builds a TQuery on it and fills fields or parameters from the request.
 * SetFieldFromString converts by field type, and the request variants look up the parameter and
 * check its length before they hand over to it. Failures that stem from an unreachable database
 * are told apart from others, so that a handler can answer them with 503.
 */
#include "core/sqlcore.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/textutil.h"
#include "core/logging.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// Ten below the pool maximum of 100 that RegisterConnectionDefinition sets by default: with 89
// connections in use a request still gets one, with 90 it is refused.
constexpr unsigned kSoftLimit = 90;
// Guards only the pointer gPool. Callers copy the shared_ptr under it and work on their copy
// unlocked, so a pool being replaced lives on until its last user lets go.
std::mutex gPoolLock;
std::shared_ptr<TDBPool> gPool;
} // namespace

void RegisterConnectionDefinition(const TDatabaseOptions& o, TDBPool::TOptions poolOptions) {
    TDBConfig c;
    c.Host = o.Hostname;
    c.Port = unsigned(o.Port);
    c.User = o.User;
    c.Password = o.Passwort;
    c.Database = o.Database;
    c.UseSSL = true;
    c.CACertificate = o.CACertificate;
    // Zero or a negative setting falls back to 30 seconds; a negative number cast to unsigned
    // would become an enormous timeout.
    c.ReadTimeoutSec = unsigned(o.ReadTimeout > 0 ? o.ReadTimeout : 30);
    c.WriteTimeoutSec = unsigned(o.WriteTimeout > 0 ? o.WriteTimeout : 30);
    // a server that accepts and then answers nothing holds the connect no longer than a read
    c.ConnectTimeoutSec = std::min(c.ConnectTimeoutSec, c.ReadTimeoutSec);
    // The duration is rounded to whole seconds: 1499 ms is logged as 1 s, 1500 ms as 2 s.
    SetDatabaseOutageHandler([](bool began, int64_t durationMs, const std::string& what) {
        if (began)
            TryWriteLog("Datenbank nicht erreichbar (" + what + ")", 3);
        else
            TryWriteLog("Datenbank wieder erreichbar nach " + std::to_string((durationMs + 500) / 1000) +
                            " s Ausfall",
                        3);
    });
    // 0 counts as not given.
    if (poolOptions.MaximumItems == 0) poolOptions.MaximumItems = 100;
    auto pool = TDBPool::Create(c, std::move(poolOptions));
    std::lock_guard<std::mutex> l(gPoolLock);
    gPool = pool;
}

void DeactivateConnectionManager() {
    std::shared_ptr<TDBPool> p;
    {
        // The pointer is taken out under the lock and the pool closed after it, so that other
        // threads asking for the pool meanwhile get null at once instead of waiting for CloseAll.
        std::lock_guard<std::mutex> l(gPoolLock);
        p.swap(gPool);
    }
    if (p) p->CloseAll();
}

bool ConnectionManagerActive() {
    std::lock_guard<std::mutex> l(gPoolLock);
    return gPool != nullptr;
}

std::shared_ptr<TDBPool> ConnectionPool() {
    std::lock_guard<std::mutex> l(gPoolLock);
    return gPool;
}

unsigned ActiveConnectionCount() {
    auto p = ConnectionPool();
    return p ? p->InUse() : 0;
}

// Raises without a pool, at the soft limit, and when Acquire fails, so the caller never has to
// test for a missing connection.
TDBConnectionHandle GetDBConnection() {
    auto pool = ConnectionPool();
    if (!pool) throw std::runtime_error("FDManager ist nicht aktiv!");
    unsigned count = pool->InUse();
    if (count >= kSoftLimit) {
        std::string msg = "Datenbankverbindungen erschöpft (" + std::to_string(count) + "/" +
                          std::to_string(kSoftLimit) + "). Anfrage abgelehnt.";
        TryWriteLog(msg, 3);
        throw std::runtime_error(msg);
    }
    try {
        return pool->Acquire();
    } catch (const std::exception& e) {
        // An outage is logged once by the database layer, not for each request.
        TryWriteLog(std::string("Fehler beim Erstellen einer Datenbankconnection: ") + e.what(),
                    IsDatabaseUnreachable(e) ? 7 : 3);
        throw;
    }
}

// The order decides: a refusal or a database error that is not itself an outage is ruled out
// first, and only for other exception types does the state noted for this thread count. That
// catches an outage a caller wrapped in a plain runtime_error.
bool IsDatabaseUnreachableFailure(const std::exception& e) {
    if (IsDatabaseUnreachable(e)) return true;
    if (dynamic_cast<const TRefusal*>(&e) || dynamic_cast<const TDBError*>(&e)) return false;
    return DatabaseUnreachableOnThisThread();
}

bool AnswerDatabaseUnreachable(const std::exception& e, TResponseInfo& response, bool json) {
    if (!IsDatabaseUnreachableFailure(e)) return false;
    TryWriteLog(std::string("Datenbank nicht erreichbar bei Anfrage: ") + e.what(), 7);
    // Starts from an empty response, so that nothing a handler had filled in before it failed is
    // mixed into the 503.
    response = TResponseInfo();
    response.ResponseNo = 503;
    response.CharSet = "utf-8";
    response.ContentType = json ? "application/json" : "text/plain";
    response.ContentText = DatabaseUnreachableBody(json);
    return true;
}

// The text is put between the JSON quotes without escaping, so the constant must not contain
// quotes, backslashes or control characters.
std::string DatabaseUnreachableBody(bool json) {
    if (!json) return kDatabaseUnreachableText;
    return "{\"error\": \"" + std::string(kDatabaseUnreachableText) + "\"}";
}

std::unique_ptr<TQuery> CreateQuery(TDBConnection& conn, std::string_view sql) {
    return std::make_unique<TQuery>(conn, sql);
}

void ExecSQLOnce(std::string_view sql) {
    // Declared before the query, so the query is destroyed first and the connection handle after
    // it.
    auto conn = GetDBConnection();
    TQuery q(*conn, sql);
    q.ExecSQL();
}

// Failing to get a connection also ends in false, since that happens inside ExecSQLOnce.
bool TryExecSQL(std::string_view sql) {
    try {
        ExecSQLOnce(sql);
        return true;
    } catch (const std::exception& e) {
        TryWriteLog("Fehler beim Ausführen von SQL: " + std::string(sql) + " - " + e.what(), 3);
        return false;
    }
}

namespace {
[[noreturn]] void DateError(const std::string& t, const char* what) {
    throw std::runtime_error("'" + t + "' ist kein gültiges " + what);
}

// "yyyy-mm-dd" optionally followed by a time in the regional format.
std::optional<TDateTime> IsoDateWithTime(const std::string& t) {
    // Splits at the first blank or "T" and adds the time as a fraction of a day: a time of 12:00
    // adds 0.5 to the date. An unreadable time makes the whole text invalid rather than being
    // dropped.
    std::string s = Trim(t);
    size_t blank = s.find_first_of(" T");
    auto d = TryISOStrToDateTime(s.substr(0, blank == std::string::npos ? s.size() : blank));
    if (!d) return std::nullopt;
    if (blank == std::string::npos) return d;
    std::string rest = Trim(s.substr(blank + 1));
    if (rest.empty()) return d;
    auto tm = TryStrToTime(rest);
    if (!tm) return std::nullopt;
    return *d + *tm;
}
} // namespace

// The comparison is made on texts and before the assignment, so another spelling of the same
// number, such as "007" over a stored 7, counts as a change. With `clear` an empty text clears a
// field of any type; without it numbers become 0 and booleans false, while date-time fields are
// cleared all the same.
bool SetFieldFromString(const std::string& text, TQuery& q, std::string_view fieldName, bool clear) {
    TField& f = q.FieldByName(fieldName);
    bool changed = f.AsString() != text;
    if (clear && text.empty()) {
        f.Clear();
        return changed;
    }
    switch (f.DataType()) {
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: {
        auto v = TryStrToInt(text);
        if (!v && !text.empty())
            TryWriteLog("Zahl \"" + text + "\" für Feld " + std::string(fieldName) +
                            " ist im Zahlenformat nicht lesbar, 0 wird verwendet.",
                        7);
        f.SetInteger(v.value_or(0));
        break;
    }
    case TFieldType::ftFloat:
    case TFieldType::ftSingle: {
        // The regional decimal comma, or a point as JSON, coordinates and browsers write numbers.
        auto v = TryStrToFloat(text);
        if (!v) v = TryStrToFloatDot(Trim(text));
        if (!v && !text.empty())
            TryWriteLog("Zahl \"" + text + "\" für Feld " + std::string(fieldName) +
                            " ist im Zahlenformat nicht lesbar, 0 wird verwendet.",
                        7);
        f.SetFloat(v.value_or(0));
        break;
    }
    case TFieldType::ftString:
        // A size of 0 means no known limit; the byte count then serves as the limit, which is
        // never below the number of characters, so nothing is cut.
        f.SetString(Utf8Copy(text, f.Size() ? f.Size() : text.size()));
        break;
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp: {
        if (text.empty()) {
            f.Clear();
            break;
        }
        // A hyphen anywhere marks the ISO form; all else is read in the regional format.
        auto v = text.find('-') == std::string::npos ? TryStrToDateTime(text) : IsoDateWithTime(text);
        if (!v) DateError(text, "Datum und Uhrzeit");
        // A time alone is today at that time, never a day of 1899.
        if (text.find('.') == std::string::npos && text.find('-') == std::string::npos && *v >= 0 && *v < 1)
            *v += Date();
        f.SetDateTime(*v);
        break;
    }
    case TFieldType::ftBoolean: {
        std::string t = Trim(text);
        if (SameText(t, "true"))
            f.SetBoolean(true);
        else if (auto n = TryStrToInt64(t))
            f.SetBoolean(*n != 0);
        else
            f.SetBoolean(false); // "false" and any other text
        break;
    }
    case TFieldType::ftDate: {
        auto v = text.find('-') == std::string::npos ? TryStrToDate(text) : TryISOStrToDateTime(Trim(text));
        if (!v) DateError(text, "Datum");
        f.SetDateTime(*v);
        break;
    }
    case TFieldType::ftTime: {
        auto v = TryStrToTime(text);
        if (!v) DateError(text, "Uhrzeit");
        f.SetDateTime(*v);
        break;
    }
    case TFieldType::ftFMTBcd: {
        // The parsed number serves only as a test. The text itself is stored with a decimal point,
        // "12,50" as "12.50", so that no digits are lost in a floating-point value.
        auto v = TryStrToFloat(text);
        if (!v) v = TryStrToFloatDot(Trim(text));
        if (v)
            f.SetString(ReplaceAll(Trim(text), ",", "."));
        else
            f.SetString(text);
        break;
    }
    default:
        f.SetString(text);
    }
    return changed;
}

bool SetFieldFromParam(const TRequestInfo& request, TQuery& q, std::string_view fieldName, bool clear) {
    const TNameValue* p = request.Params.Find(fieldName);
    // A missing parameter leaves the field untouched, unlike an empty one, which is assigned.
    if (!p) return false;
    // A request text longer than its column is refused, never cut.
    TField& f = q.FieldByName(fieldName);
    if (f.DataType() == TFieldType::ftString && f.Size() && Utf8Length(p->Value) > f.Size())
        throw TRefusal("Ungültiger Aufruf: Text zu lang für " + std::string(fieldName) + " (höchstens " +
                       std::to_string(f.Size()) + " Zeichen)");
    return SetFieldFromString(p->Value, q, fieldName, clear);
}

bool SetFieldFromParamChanged(bool& changed, const TRequestInfo& request, TQuery& q,
                              std::string_view fieldName, bool clear) {
    bool r = SetFieldFromParam(request, q, fieldName, clear);
    // Only ever set to true, so one flag can collect the result over a series of fields.
    if (r) changed = true;
    return r;
}

// Request names the query does not know are skipped, and query parameters missing from the request
// keep what they had.
void BindRequestParams(const TRequestInfo& request, TQuery& q) {
    for (auto& p : request.Params)
        if (TParam* prm = q.FindParam(p.Name)) prm->SetString(p.Value);
}

namespace {
// At most one of the two is set, by the column's type; both stay 0 for other types and for unknown
// columns.
struct TSpalte {
    size_t Zeichen = 0; // VARCHAR, CHAR
    size_t Bytes = 0;   // TEXT, MEDIUMTEXT, LONGTEXT
};

// The first call for a table loads all its columns, later ones are answered from the map, unknown
// columns included. A table altered while the process runs keeps its old lengths here. If the
// query raises, nothing is stored and the next call tries again.
TSpalte Spalte(std::string_view table, std::string_view column) {
    static std::mutex lock;
    static std::map<std::string, std::map<std::string, TSpalte>> tables;
    std::string key = LowerCase(table);
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = tables.find(key);
        if (it != tables.end()) {
            auto c = it->second.find(LowerCase(column));
            return c == it->second.end() ? TSpalte() : c->second;
        }
    }
    // Loaded without the lock, so a slow database does not hold up lookups of other tables. Two
    // threads may load the same table at once; the later result replaces the earlier.
    std::map<std::string, TSpalte> columns;
    {
        auto conn = GetDBConnection();
        // The table name is one of ours, never a request's.
        TQuery q(*conn, "SELECT * FROM " + QuoteIdentifier(key) + " WHERE 1 = 0");
        q.Open();
        for (const auto& def : q.FieldDefs()) {
            TSpalte& s = columns[LowerCase(def.Name)];
            if (def.DataType == TFieldType::ftString) s.Zeichen = def.Size;
            if (def.DataType == TFieldType::ftMemo) s.Bytes = def.Size;
        }
    }
    // Held through the lookup too, because another thread storing the same table would overwrite
    // the map `stored` refers to.
    std::lock_guard<std::mutex> g(lock);
    auto& stored = tables[key] = std::move(columns);
    auto c = stored.find(LowerCase(column));
    return c == stored.end() ? TSpalte() : c->second;
}
} // namespace

size_t SpaltenLaenge(std::string_view table, std::string_view column) {
    return Spalte(table, column).Zeichen;
}

void CheckParamLaenge(const TRequestInfo& request, std::string_view param, std::string_view table,
                      std::string_view column) {
    const TNameValue* p = request.Params.Find(param);
    if (!p) return;
    // Both checks follow, and the limit that does not fit the column's type is passed as 0.
    const TSpalte s = Spalte(table, column);
    CheckTextLaenge(param, p->Value, s.Zeichen);
    CheckTextBytes(param, p->Value, s.Bytes);
}

void CheckParamLaenge(const TRequestInfo& request, std::string_view param, TQuery& dataset,
                      std::string_view field) {
    const TNameValue* p = request.Params.Find(param);
    if (!p) return;
    // The limits come from the dataset's own fields, without the table cache; a field it does not
    // have is passed over without a check.
    TField* f = dataset.FindField(field);
    if (f && f->DataType() == TFieldType::ftString) CheckTextLaenge(param, p->Value, f->Size());
    if (f && f->DataType() == TFieldType::ftMemo) CheckTextBytes(param, p->Value, f->Size());
}

} // namespace vyx
