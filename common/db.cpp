/*
 * Wraps the MySQL client library in pooled connections, parameterised queries, editable result
 * sets and scoped transactions. A query turns named parameters into placeholders, takes a prepared
 * statement from its connection's cache, binds, executes, and then either buffers the rows or
 * keeps a reader that fetches them one at a time. Field objects read and write through the query's
 * current row, and posting an edit builds SQL from the column metadata. Connections carry a broken
 * flag and a transaction flag, by which the pool decides on release whether to roll back, keep or
 * drop them.
 */
#include "common/db.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "common/textutil.h"

namespace vyx {

namespace {
// The server ended the connection (also by KILL, or under TLS): it is of no further use.
bool IsConnectionLost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == ER_CONNECTION_KILLED ||
           code == CR_SSL_CONNECTION_ERROR;
}
} // namespace

namespace {

// At this size a connection drops its idle statements. It is a threshold rather than a hard cap,
// because statements in use stay in the cache.
constexpr size_t kStmtCacheMax = 128;

// The global object sets up the client library during static initialisation. Otherwise the first
// mysql_init would do it, and that first call must not race with another thread's.
struct TMysqlLibInit {
    TMysqlLibInit() { mysql_library_init(0, nullptr, nullptr); }
} gMysqlLibInit;

struct TThreadInit {
    TThreadInit() { mysql_thread_init(); }
    ~TThreadInit() { mysql_thread_end(); }
};
// The thread_local object is built on a thread's first call and destroyed when the thread ends,
// which pairs init and end once per thread. Later calls cost next to nothing, so entry points
// simply call it first.
void EnsureThreadInit() {
    thread_local TThreadInit init;
}

bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits a day number into the fields of the wanted kind; the memset leaves fields that the kind
// does not use at zero. As a time, 1.5 becomes 36 hours: 12 from the fraction and 24 from the
// whole day.
MYSQL_TIME ToMysqlTime(TDateTime dt, enum_mysql_timestamp_type kind) {
    MYSQL_TIME t;
    std::memset(&t, 0, sizeof t);
    TDateParts p = DecodeDateTime(dt);
    if (kind == MYSQL_TIMESTAMP_TIME) {
        // time of day; whole days (a duration) add to the hours
        double days = std::floor(std::fabs(dt));
        t.hour = unsigned(p.Hour + days * 24);
    } else {
        t.year = unsigned(p.Year);
        t.month = unsigned(p.Month);
        t.day = unsigned(p.Day);
        t.hour = unsigned(p.Hour);
    }
    t.minute = unsigned(p.Minute);
    t.second = unsigned(p.Second);
    // MYSQL_TIME counts microseconds, so 250 ms become 250000.
    t.second_part = (unsigned long)(p.MSec) * 1000;
    t.time_type = kind;
    return t;
}

// Reverse of ToMysqlTime. Hours of a TIME value can exceed 23, so they are added as a fraction of
// days instead of going through EncodeTime: 36:00:00 gives 1.5. The sign is applied to the
// finished sum.
TDateTime FromMysqlTime(const MYSQL_TIME& t) {
    if (t.time_type == MYSQL_TIMESTAMP_TIME) {
        double v =
            EncodeTime(0, int(t.minute), int(t.second), int(t.second_part / 1000)) + double(t.hour) / 24.0;
        return t.neg ? -v : v;
    }
    // An all-zero date leaves just the time of day, so 0000-00-00 00:00:00 becomes 0.
    if (t.year == 0 && t.month == 0 && t.day == 0) {
        return EncodeTime(int(t.hour), int(t.minute), int(t.second), int(t.second_part / 1000));
    }
    // MySQL can store dates with an unknown month or day. These count as 1, so 2024-00-00 is read
    // as 2024-01-01; a combination that still is no valid date yields 0.
    auto v = TryEncodeDateTime(int(t.year), int(t.month ? t.month : 1), int(t.day ? t.day : 1), int(t.hour),
                               int(t.minute), int(t.second), int(t.second_part / 1000));
    return v ? *v : 0.0;
}

// Chooses the field type that later decides how a cell is fetched, converted and shown. TINYINT of
// display width 1 counts as a Boolean, wider ones as numbers.
TFieldType MapType(const MYSQL_FIELD& f) {
    // 63 is the number of MySQL's binary character set. The protocol uses the same type codes for
    // TEXT and BLOB, and for CHAR and BINARY, so this number alone tells them apart.
    bool isBinary = f.charsetnr == 63;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
        return f.length == 1 ? TFieldType::ftBoolean : TFieldType::ftShortint;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
        return TFieldType::ftSmallint;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
        // Tested before the sign, so an unsigned auto-increment column is ftAutoInc too; MakeDef
        // records its sign separately.
        if (f.flags & AUTO_INCREMENT_FLAG) return TFieldType::ftAutoInc;
        return (f.flags & UNSIGNED_FLAG) ? TFieldType::ftLongWord : TFieldType::ftInteger;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_BIT:
        return TFieldType::ftLargeint;
    case MYSQL_TYPE_FLOAT:
        return TFieldType::ftSingle;
    case MYSQL_TYPE_DOUBLE:
        return TFieldType::ftFloat;
    // This type is in none of the integer, float or temporal groups, so decimals travel as text
    // and lose no digits to a double.
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
        return TFieldType::ftFMTBcd;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return TFieldType::ftDate;
    case MYSQL_TYPE_TIME:
        return TFieldType::ftTime;
    case MYSQL_TYPE_DATETIME:
        return TFieldType::ftDateTime;
    case MYSQL_TYPE_TIMESTAMP:
        return TFieldType::ftTimeStamp;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_GEOMETRY:
        return isBinary ? TFieldType::ftBlob : TFieldType::ftMemo;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
        return isBinary ? TFieldType::ftBlob : TFieldType::ftString;
    default:
        return TFieldType::ftString;
    }
}

// Copies the column metadata into strings of its own, because the library's field array goes away
// with the result. Name is the alias used in the query, OrgName the real column; computed columns
// have no original table, by which the editing code recognises them.
TFieldDef MakeDef(const MYSQL_FIELD& f) {
    TFieldDef d;
    d.Name.assign(f.name, f.name_length);
    d.OrgName.assign(f.org_name ? f.org_name : "", f.org_name ? f.org_name_length : 0);
    d.Table.assign(f.table ? f.table : "", f.table ? f.table_length : 0);
    d.OrgTable.assign(f.org_table ? f.org_table : "", f.org_table ? f.org_table_length : 0);
    d.Schema.assign(f.db ? f.db : "", f.db ? f.db_length : 0);
    d.DataType = MapType(f);
    d.Decimals = f.decimals;
    d.PrimaryKey = (f.flags & PRI_KEY_FLAG) != 0;
    d.AutoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
    d.Unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    d.NotNull = (f.flags & NOT_NULL_FLAG) != 0;
    // The server states the length in bytes, while Size counts characters. VARCHAR(50) in utf8mb4
    // reports 200, divided by 4 gives 50. The divisor stays 1 for other types and for an unknown
    // character set.
    unsigned maxlen = 1;
    if (IsTextType(d.DataType)) {
        if (const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr)) maxlen = cs->char_maxlen;
        if (maxlen == 0) maxlen = 1;
    }
    d.Size = unsigned(f.length / maxlen);
    return d;
}

// Text protocol value -> TValue by field type.
TValue ParseTextCell(const char* data, unsigned long len, TFieldType t) {
    // The copy is zero-terminated at the cell's length, as strtoll and strtod need it.
    std::string s(data, len);
    switch (t) {
    case TFieldType::ftBoolean:
    case TFieldType::ftShortint:
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLongWord:
    case TFieldType::ftLargeint:
    case TFieldType::ftAutoInc:
        return TValue::Int(std::strtoll(s.c_str(), nullptr, 10));
    case TFieldType::ftSingle:
    case TFieldType::ftFloat:
        return TValue::Float(std::strtod(s.c_str(), nullptr));
    case TFieldType::ftDate:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp: {
        // Text that the parser refuses becomes day 0 instead of an error, so one odd cell does not
        // stop the whole result.
        auto v = TryISOStrToDateTime(s);
        return v ? TValue::Date(*v) : TValue::Date(0);
    }
    case TFieldType::ftTime: {
        auto v = TryStrToTime(s);
        return v ? TValue::Date(*v) : TValue::Date(0);
    }
    default:
        return TValue::Text(std::move(s));
    }
}

// Kind and column type together decide the text: integer 1 is "True" in a Boolean column and "1"
// elsewhere, and a DateTime is shown as date, time or both. Null becomes an empty string, so
// callers that must tell the two apart have to ask IsNull.
std::string ValueAsText(const TValue& v, TFieldType t) {
    switch (v.Kind()) {
    case TValue::TKind::Null:
        return std::string();
    case TValue::TKind::Int:
        if (t == TFieldType::ftBoolean) return v.I() ? "True" : "False";
        return std::to_string(v.I());
    case TValue::TKind::Float:
        return FloatToStr(v.F());
    case TValue::TKind::Bool:
        return v.I() ? "True" : "False";
    case TValue::TKind::DateTime:
        if (t == TFieldType::ftDate) return DateToStr(v.F());
        if (t == TFieldType::ftTime) return TimeToStr(v.F());
        return DateTimeToStr(v.F());
    case TValue::TKind::Text:
        // Decimals are held with the server's dot and shown with a comma: "12.50" becomes "12,50".
        if (t == TFieldType::ftFMTBcd) return ReplaceAll(v.S(), ".", ",");
        return v.S();
    }
    return std::string();
}

[[noreturn]] void ConvertError(const std::string& text, const char* kind) {
    throw std::runtime_error("'" + text + "' ist kein gültiger " + kind);
}

// Storage that the entries of Binds point into. It must stay alive, with none of its vectors
// resized, from binding until the statement has executed.
struct TBindBuffer {
    std::vector<MYSQL_BIND> Binds;
    std::vector<std::string> Strings;
    std::vector<long long> Ints;
    std::vector<double> Floats;
    std::vector<MYSQL_TIME> Times;
    std::vector<my_bool> Nulls;
    std::vector<unsigned long> Lengths;
};

// Fills one bind entry per value, in placeholder order. All vectors get their final size before
// the loop, because the addresses taken inside it would dangle after a reallocation.
void BindParams(TBindBuffer& b, const std::vector<const TValue*>& values,
                const std::vector<TFieldType>& types) {
    size_t n = values.size();
    b.Binds.assign(n, MYSQL_BIND{});
    b.Strings.assign(n, {});
    b.Ints.assign(n, 0);
    b.Floats.assign(n, 0);
    b.Times.assign(n, MYSQL_TIME{});
    b.Nulls.assign(n, 0);
    b.Lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        MYSQL_BIND& bind = b.Binds[i];
        const TValue& v = *values[i];
        switch (v.Kind()) {
        case TValue::TKind::Null:
            bind.buffer_type = MYSQL_TYPE_NULL;
            b.Nulls[i] = 1;
            bind.is_null = &b.Nulls[i];
            break;
        case TValue::TKind::Int:
        case TValue::TKind::Bool:
            b.Ints[i] = v.I();
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &b.Ints[i];
            break;
        case TValue::TKind::Float:
            b.Floats[i] = v.F();
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &b.Floats[i];
            break;
        case TValue::TKind::DateTime: {
            // A DateTime value does not say whether it means a date, a time or both; the
            // parameter's declared type does. Without one, DATETIME is sent and nothing of the
            // value is dropped.
            TFieldType t = i < types.size() ? types[i] : TFieldType::ftUnknown;
            enum_mysql_timestamp_type kind = t == TFieldType::ftDate   ? MYSQL_TIMESTAMP_DATE
                                             : t == TFieldType::ftTime ? MYSQL_TIMESTAMP_TIME
                                                                       : MYSQL_TIMESTAMP_DATETIME;
            b.Times[i] = ToMysqlTime(v.F(), kind);
            bind.buffer_type = kind == MYSQL_TIMESTAMP_DATE   ? MYSQL_TYPE_DATE
                               : kind == MYSQL_TIMESTAMP_TIME ? MYSQL_TYPE_TIME
                                                              : MYSQL_TYPE_DATETIME;
            bind.buffer = &b.Times[i];
            bind.buffer_length = sizeof(MYSQL_TIME);
            break;
        }
        case TValue::TKind::Text:
            // The text is copied first and the pointer taken from the copy, so the bind does not
            // depend on the caller's value.
            b.Strings[i] = v.S();
            b.Lengths[i] = b.Strings[i].size();
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = b.Strings[i].data();
            bind.buffer_length = b.Lengths[i];
            bind.length = &b.Lengths[i];
            break;
        }
    }
}

std::string FirstWord(std::string_view sql) {
    size_t i = 0;
    for (;;) {
        while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        if (i + 1 < sql.size() && sql[i] == '/' && sql[i + 1] == '*') {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string_view::npos ? sql.size() : e + 2;
            continue;
        }
        if (i + 1 < sql.size() && sql[i] == '-' && sql[i + 1] == '-') {
            size_t e = sql.find('\n', i);
            i = e == std::string_view::npos ? sql.size() : e + 1;
            continue;
        }
        break;
    }
    size_t s = i;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) ++i;
    return UpperCase(sql.substr(s, i - s));
}

} // namespace

// --- helpers -----------------------------------------------------------------

bool IsIntegerType(TFieldType t) {
    switch (t) {
    case TFieldType::ftBoolean:
    case TFieldType::ftShortint:
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLongWord:
    case TFieldType::ftLargeint:
    case TFieldType::ftAutoInc:
        return true;
    default:
        return false;
    }
}

bool IsTextType(TFieldType t) {
    return t == TFieldType::ftString || t == TFieldType::ftMemo;
}

bool IsTemporalType(TFieldType t) {
    return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime ||
           t == TFieldType::ftTimeStamp;
}

TValue TValue::Int(int64_t v) {
    TValue r;
    r.FKind = TKind::Int;
    r.FInt = v;
    return r;
}
TValue TValue::Float(double v) {
    TValue r;
    r.FKind = TKind::Float;
    r.FFloat = v;
    return r;
}
TValue TValue::Text(std::string v) {
    TValue r;
    r.FKind = TKind::Text;
    r.FText = std::move(v);
    return r;
}
TValue TValue::Date(TDateTime v) {
    TValue r;
    r.FKind = TKind::DateTime;
    r.FFloat = v;
    return r;
}
TValue TValue::Bool(bool v) {
    TValue r;
    r.FKind = TKind::Bool;
    r.FInt = v ? 1 : 0;
    return r;
}
// Compares kind as well as content: integer 1, Boolean true and text "1" all differ. Post
// therefore treats a value stored under another kind as a change.
bool TValue::operator==(const TValue& o) const {
    return FKind == o.FKind && FInt == o.FInt && FFloat == o.FFloat && FText == o.FText;
}

// Copies the SQL and puts ? in place of each :name, noting the names in order of appearance. "a =
// :x OR b = :y OR c = :x" yields the names x, y, x, one per placeholder. Quoted text and comments
// are copied whole, so a colon inside them is no parameter.
TParsedSQL ParseNamedParams(std::string_view sql) {
    TParsedSQL r;
    r.Text.reserve(sql.size());
    size_t i = 0, n = sql.size();
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            size_t j = i + 1;
            while (j < n) {
                // A backslash hides the next character, so the quote in 'it\'s' does not end the
                // literal. Inside backticks a backslash is an ordinary character.
                if (sql[j] == '\\' && c != '`' && j + 1 < n) {
                    j += 2;
                    continue;
                }
                if (sql[j] == c) {
                    // A doubled quote stands for one quote within the literal, and scanning goes
                    // on after both.
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed literal runs to the end of the text; the server is left to report it.
            size_t end = j < n ? j + 1 : n;
            r.Text.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        // MySQL takes two dashes as a comment only before white space or the end. In "1--:n" they
        // are operators, and n is still found as a parameter.
        if (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
            (i + 2 >= n || std::isspace((unsigned char)sql[i + 2]))) {
            size_t e = sql.find('\n', i);
            // The line break is left for the next pass, which copies it, so the text after the
            // comment stays on a line of its own.
            size_t end = e == std::string_view::npos ? n : e;
            r.Text.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '#') {
            size_t e = sql.find('\n', i);
            size_t end = e == std::string_view::npos ? n : e;
            r.Text.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t e = sql.find("*/", i + 2);
            size_t end = e == std::string_view::npos ? n : e + 2;
            r.Text.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        // A letter or underscore must follow the colon, which leaves := and 12:30 alone. The
        // character before it must be neither part of a word nor another colon, so a:b and ::x
        // stay as they are.
        if (c == ':' && i + 1 < n && (std::isalpha((unsigned char)sql[i + 1]) || sql[i + 1] == '_') &&
            (i == 0 || (!IsIdentChar(sql[i - 1]) && sql[i - 1] != ':'))) {
            size_t j = i + 1;
            while (j < n && IsIdentChar(sql[j])) ++j;
            r.Params.emplace_back(sql.substr(i + 1, j - i - 1));
            r.Text += '?';
            i = j;
            continue;
        }
        r.Text += c;
        ++i;
    }
    return r;
}

// Tells by the first word whether a statement is sent as plain text instead of being prepared.
// Execute asks this just for statements without parameters, since plain text has no placeholders
// to bind.
bool IsTextProtocolStatement(std::string_view sql) {
    static const char* kWords[] = {
        "CREATE",  "ALTER", "DROP",   "SHOW",     "SET",     "USE",      "GRANT",    "REVOKE",   "TRUNCATE",
        "RENAME",  "LOCK",  "UNLOCK", "FLUSH",    "ANALYZE", "OPTIMIZE", "REPAIR",   "DESCRIBE", "DESC",
        "EXPLAIN", "BEGIN", "COMMIT", "ROLLBACK", "START",   "KILL",     "DELIMITER"};
    std::string w = FirstWord(sql);
    for (const char* k : kWords)
        if (w == k) return true;
    return false;
}

// Doubling a backtick keeps it inside the quoted name: a`b becomes `a``b`.
std::string QuoteIdentifier(std::string_view name) {
    return "`" + ReplaceAll(name, "`", "``") + "`";
}

// --- connection ----------------------------------------------------------------

TDBConnection::~TDBConnection() {
    // Statements are closed while the connection they belong to still exists.
    DropStmtCache();
    if (FMysql) mysql_close(FMysql);
}

// Closes cached statements whether or not they are in use, so no query on this connection may be
// holding one at this point.
void TDBConnection::DropStmtCache() {
    for (auto& [sql, c] : FStmtCache) mysql_stmt_close(c.Stmt);
    FStmtCache.clear();
}

// Builds a ready connection or throws. The options must be set between mysql_init and
// mysql_real_connect, as they take effect while connecting. The half-built object is already owned
// by c, so an exception on the way closes the handle.
std::unique_ptr<TDBConnection> TDBConnection::Connect(const TDBConfig& config) {
    EnsureThreadInit();
    std::unique_ptr<TDBConnection> c(new TDBConnection());
    c->FMysql = mysql_init(nullptr);
    if (!c->FMysql) throw TDBError("mysql_init fehlgeschlagen");
    mysql_options(c->FMysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned timeout = config.ConnectTimeoutSec;
    mysql_options(c->FMysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // One setting limits both reading and writing, so it also bounds how long a slow query may
    // keep a caller waiting.
    unsigned rt = config.ReadTimeoutSec;
    mysql_options(c->FMysql, MYSQL_OPT_READ_TIMEOUT, &rt);
    mysql_options(c->FMysql, MYSQL_OPT_WRITE_TIMEOUT, &rt);
    // Without this the library would use a Unix socket for the host name "localhost" and ignore
    // the port.
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(c->FMysql, MYSQL_OPT_PROTOCOL, &proto);
    if (config.UseSSL) {
        my_bool on = 1;
        // Makes connecting fail when the server offers no TLS, instead of going on unencrypted.
        mysql_options(c->FMysql, MYSQL_OPT_SSL_ENFORCE, &on);
        if (!config.SSLCertificate.empty())
            mysql_options(c->FMysql, MYSQL_OPT_SSL_CERT, config.SSLCertificate.c_str());
        if (!config.SSLKey.empty()) mysql_options(c->FMysql, MYSQL_OPT_SSL_KEY, config.SSLKey.c_str());
        if (!config.CACertificate.empty()) {
            mysql_options(c->FMysql, MYSQL_OPT_SSL_CA, config.CACertificate.c_str());
            mysql_options(c->FMysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        } else {
            my_bool off = 0;
            mysql_options(c->FMysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
        }
    }
    // A null pointer connects without choosing a default database.
    const char* db = config.Database.empty() ? nullptr : config.Database.c_str();
    if (!mysql_real_connect(c->FMysql, config.Host.c_str(), config.User.c_str(), config.Password.c_str(), db,
                            config.Port, nullptr, 0)) {
        // Message and code are read out before the throw, because unwinding destroys c and with it
        // the handle that holds them.
        std::string msg = mysql_error(c->FMysql);
        unsigned code = mysql_errno(c->FMysql);
        throw TDBError(msg, code);
    }
    c->FDatabase = config.Database;
    return c;
}

// Throws with the connection's latest error, so it must be called right after the failing call,
// before another one replaces that error. A lost connection is marked broken here, which keeps the
// pool from handing it out again.
void TDBConnection::Fail(const std::string& what) {
    unsigned code = mysql_errno(FMysql);
    if (IsConnectionLost(code) || code == CR_CONNECTION_ERROR) FBroken = true;
    throw TDBError(what.empty() ? std::string(mysql_error(FMysql)) : what + ": " + mysql_error(FMysql), code);
}

// Sends text straight to the server, past the statement cache and without looking for parameters.
// Each result has to be taken off the connection before the next command can be sent, hence the
// loop; rows are thrown away and affected counts added up.
uint64_t TDBConnection::ExecDirect(std::string_view sql) {
    EnsureThreadInit();
    if (mysql_real_query(FMysql, sql.data(), (unsigned long)sql.size()) != 0) Fail("");
    uint64_t affected = 0;
    do {
        if (MYSQL_RES* res = mysql_store_result(FMysql)) {
            mysql_free_result(res);
        } else if (mysql_field_count(FMysql) == 0) {
            affected += mysql_affected_rows(FMysql);
        } else {
            // No result although columns were announced means that reading it failed.
            Fail("");
        }
    } while (mysql_next_result(FMysql) == 0);
    return affected;
}

// Unlike ExecDirect, this goes through a TQuery, so the statement is normally prepared and stays
// in the cache for the next call with the same text.
uint64_t TDBConnection::ExecSQL(std::string_view sql) {
    TQuery q(*this, sql);
    q.ExecSQL();
    return q.RowsAffected();
}

void TDBConnection::StartTransaction(bool readOnly) {
    ExecDirect(readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
    // Set after the server has accepted the statement. The pool rolls back a connection that is
    // released with this flag still up.
    FInTransaction = true;
}

void TDBConnection::Commit() {
    // The flag falls before the command goes out, so it is down even if COMMIT throws. Rollback
    // keeps the same order.
    FInTransaction = false;
    ExecDirect("COMMIT");
}

void TDBConnection::Rollback() {
    FInTransaction = false;
    ExecDirect("ROLLBACK");
}

bool TDBConnection::Ping() {
    EnsureThreadInit();
    return mysql_ping(FMysql) == 0;
}

std::string TDBConnection::ServerVersion() const {
    return mysql_get_server_info(FMysql);
}

void TDBConnection::SelectDatabase(const std::string& name) {
    if (mysql_select_db(FMysql, name.c_str()) != 0) Fail("");
    FDatabase = name;
    // Cached statements were prepared against the previous database, and their unqualified table
    // names would still mean its tables.
    DropStmtCache();
}

// Hands out a statement for the exact SQL text. An idle cached one is reused; an unknown text is
// prepared and stored; if the stored one is busy, as with nested queries of the same text, a
// private statement is prepared. The cached flag tells these apart and must be passed on to
// ReleaseStmt.
MYSQL_STMT* TDBConnection::PrepareCached(const std::string& sql, bool& cached) {
    auto it = FStmtCache.find(sql);
    if (it != FStmtCache.end() && !it->second.InUse) {
        it->second.InUse = true;
        cached = true;
        return it->second.Stmt;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(FMysql);
    if (!stmt) Fail("mysql_stmt_init");
    if (mysql_stmt_prepare(stmt, sql.data(), (unsigned long)sql.size()) != 0) {
        // The error is copied before the close, which frees the statement that holds it.
        std::string msg = mysql_stmt_error(stmt);
        unsigned code = mysql_stmt_errno(stmt);
        mysql_stmt_close(stmt);
        if (IsConnectionLost(code)) FBroken = true;
        throw TDBError(msg, code);
    }
    cached = false;
    if (it == FStmtCache.end()) {
        // A full cache loses all its idle statements at once, and those in use are skipped because
        // a query still reads from them. The search result it is not used after this point, so
        // erasing entries cannot harm it.
        if (FStmtCache.size() >= kStmtCacheMax) {
            for (auto i = FStmtCache.begin(); i != FStmtCache.end();) {
                if (!i->second.InUse) {
                    mysql_stmt_close(i->second.Stmt);
                    i = FStmtCache.erase(i);
                } else {
                    ++i;
                }
            }
        }
        FStmtCache.emplace(sql, TCachedStmt{stmt, true});
        cached = true;
    }
    return stmt;
}

// Counterpart of PrepareCached, called once for each statement handed out. A private statement is
// closed, a cached one becomes idle again, and a broken one leaves the cache so that the next use
// prepares it afresh.
void TDBConnection::ReleaseStmt(MYSQL_STMT* stmt, bool cached, bool broken) {
    if (!cached) {
        mysql_stmt_close(stmt);
        return;
    }
    for (auto it = FStmtCache.begin(); it != FStmtCache.end(); ++it) {
        if (it->second.Stmt == stmt) {
            if (broken) {
                mysql_stmt_close(stmt);
                FStmtCache.erase(it);
            } else {
                // Frees the buffered rows now, so that an idle entry holds no result memory.
                mysql_stmt_free_result(stmt);
                it->second.InUse = false;
            }
            return;
        }
    }
    mysql_stmt_close(stmt);
}

// --- pool --------------------------------------------------------------------

TDBConnectionHandle::TDBConnectionHandle(std::shared_ptr<TDBPool> pool, std::unique_ptr<TDBConnection> conn)
    : FPool(std::move(pool)), FConn(std::move(conn)) {}

// The source ends up with null members, so its destructor gives nothing back and the connection is
// released once.
TDBConnectionHandle::TDBConnectionHandle(TDBConnectionHandle&& o) noexcept
    : FPool(std::move(o.FPool)), FConn(std::move(o.FConn)) {}

TDBConnectionHandle& TDBConnectionHandle::operator=(TDBConnectionHandle&& o) noexcept {
    if (this != &o) {
        // The handle's present connection goes back to its own pool before the new pair is taken
        // over.
        if (FPool && FConn) FPool->Release(std::move(FConn));
        FPool = std::move(o.FPool);
        FConn = std::move(o.FConn);
    }
    return *this;
}

// The handle shares ownership of the pool, so the pool exists until its last handle has returned
// the connection.
TDBConnectionHandle::~TDBConnectionHandle() {
    if (FPool && FConn) FPool->Release(std::move(FConn));
}

// Acquire calls shared_from_this, which needs a pool owned by a shared_ptr; this factory provides
// that.
std::shared_ptr<TDBPool> TDBPool::Create(TDBConfig config, TOptions options) {
    return std::shared_ptr<TDBPool>(new TDBPool(std::move(config), std::move(options)));
}

TDBPool::TDBPool(TDBConfig config, TOptions options)
    : FConfig(std::move(config)), FOptions(std::move(options)) {
    // Makes the first cleanup due one full interval after creation.
    FLastCleanupMs = NowMs();
}

TDBPool::~TDBPool() {
    CloseAll();
}

// Uses the clock given in the options, if there is one. The steady clock otherwise keeps a change
// of the system time from ageing connections; its starting point has no meaning, so values are
// good for differences alone.
int64_t TDBPool::NowMs() const {
    if (FOptions.ClockMs) return FOptions.ClockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lends out a connection, or throws at once when the limit is reached instead of waiting. The slot
// is counted under the lock, whereas pinging and connecting happen outside it, so a slow server
// does not hold up other threads.
TDBConnectionHandle TDBPool::Acquire() {
    std::unique_ptr<TDBConnection> conn;
    int64_t now = NowMs();
    {
        std::lock_guard<std::mutex> l(FLock);
        // There is no cleanup thread: acquiring and releasing connections trigger the work when it
        // is due.
        if (now - FLastCleanupMs >= FOptions.CleanupIntervalMs) CleanupLocked(now);
        if (FInUse >= FOptions.MaximumItems)
            throw TDBError("Maximale Anzahl der Datenbankverbindungen (" +
                           std::to_string(FOptions.MaximumItems) + ") erreicht.");
        if (!FIdle.empty()) {
            // The connection returned last goes out first. Under light load the ones at the front
            // stay unused and reach their expiry.
            conn = std::move(FIdle.back());
            FIdle.pop_back();
        }
        ++FInUse;
    }
    try {
        // A connection idle for a while is checked before use.
        if (conn && now - conn->FLastUsedMs > 5000 && !conn->Ping()) conn.reset();
        if (!conn) conn = TDBConnection::Connect(FConfig);
    } catch (...) {
        // Gives the counted slot back; otherwise repeated connection failures would use up the
        // limit with no connection open.
        std::lock_guard<std::mutex> l(FLock);
        --FInUse;
        throw;
    }
    return TDBConnectionHandle(shared_from_this(), std::move(conn));
}

// Takes a connection back from its handle. An open transaction is rolled back first, outside the
// lock because it talks to the server, so the next borrower starts without foreign changes or row
// locks.
void TDBPool::Release(std::unique_ptr<TDBConnection> conn) {
    int64_t now = NowMs();
    if (conn->FInTransaction) {
        try {
            conn->Rollback();
        } catch (...) {
            // A connection whose rollback failed is in an unknown state, so it is marked to be
            // dropped below.
            conn->FBroken = true;
        }
    }
    std::lock_guard<std::mutex> l(FLock);
    --FInUse;
    // FInUse no longer counts this connection. With a limit of 10, 3 idle and 6 in use make 9, so
    // it fits as the tenth; a connection that is broken or does not fit is closed when conn is
    // destroyed.
    if (!conn->FBroken && FIdle.size() + FInUse < FOptions.MaximumItems) {
        conn->FLastUsedMs = now;
        FIdle.push_back(std::move(conn));
    }
    if (now - FLastCleanupMs >= FOptions.CleanupIntervalMs) CleanupLocked(now);
}

// The caller must hold FLock. Erasing an entry destroys its connection, which closes it; an age
// exactly equal to the timeout already counts as expired.
void TDBPool::CleanupLocked(int64_t now) {
    FLastCleanupMs = now;
    FIdle.erase(std::remove_if(FIdle.begin(), FIdle.end(),
                               [&](const std::unique_ptr<TDBConnection>& c) {
                                   return now - c->FLastUsedMs >= FOptions.ExpireTimeoutMs;
                               }),
                FIdle.end());
}

void TDBPool::Cleanup() {
    std::lock_guard<std::mutex> l(FLock);
    CleanupLocked(NowMs());
}

void TDBPool::CloseAll() {
    // The idle list is swapped out under the lock and destroyed after it is released, so closing
    // many connections does not block other threads. Connections in use are not touched.
    std::vector<std::unique_ptr<TDBConnection>> idle;
    {
        std::lock_guard<std::mutex> l(FLock);
        idle.swap(FIdle);
    }
}

unsigned TDBPool::InUse() const {
    std::lock_guard<std::mutex> l(FLock);
    return FInUse;
}

unsigned TDBPool::Idle() const {
    std::lock_guard<std::mutex> l(FLock);
    return unsigned(FIdle.size());
}

// Both numbers are read under one lock; adding the results of Idle and InUse could count a
// connection twice or miss it in between.
unsigned TDBPool::Physical() const {
    std::lock_guard<std::mutex> l(FLock);
    return unsigned(FIdle.size()) + FInUse;
}

// --- parameters and fields ---------------------------------------------------

std::string TParam::AsString() const {
    return ValueAsText(FValue, FDataType);
}

bool TField::IsNull() const {
    return FQuery->CellAt(FIndex).IsNull();
}
// Reads through the query, so one field object follows the cursor and shows the edit buffer during
// an edit. The reference points into that row and must not be kept across a move, post or close.
const TValue& TField::Value() const {
    return FQuery->CellAt(FIndex);
}

std::string TField::AsString() const {
    return ValueAsText(Value(), DataType());
}

// Converts whatever kind the cell holds. Null counts as 0, and text that is no number raises an
// error, so 0 does not hide bad text.
int64_t TField::AsLargeInt() const {
    const TValue& v = Value();
    switch (v.Kind()) {
    case TValue::TKind::Null:
        return 0;
    case TValue::TKind::Int:
    case TValue::TKind::Bool:
        return v.I();
    case TValue::TKind::Float:
    case TValue::TKind::DateTime:
        // Rounds to the nearest whole number, with halves going to the even one in the default
        // mode: 2.5 gives 2 and 3.5 gives 4.
        return int64_t(std::nearbyint(v.F()));
    case TValue::TKind::Text: {
        if (auto n = TryStrToInt64(v.S())) return *n;
        // A decimal such as "12.70" is no integer text, so it is read as a float and rounded to
        // 13.
        if (DataType() == TFieldType::ftFMTBcd) {
            if (auto f = TryStrToFloatDot(v.S())) return int64_t(std::nearbyint(*f));
        }
        ConvertError(v.S(), "Integerwert");
    }
    }
    return 0;
}

int32_t TField::AsInteger() const {
    return static_cast<int32_t>(AsLargeInt());
}

double TField::AsFloat() const {
    const TValue& v = Value();
    switch (v.Kind()) {
    case TValue::TKind::Null:
        return 0;
    case TValue::TKind::Int:
    case TValue::TKind::Bool:
        return double(v.I());
    case TValue::TKind::Float:
    case TValue::TKind::DateTime:
        return v.F();
    case TValue::TKind::Text: {
        // Decimal cells hold the server's text with a dot, so the dot parser gets the first try.
        // Other text goes straight to TryStrToFloat.
        if (DataType() == TFieldType::ftFMTBcd) {
            if (auto f = TryStrToFloatDot(v.S())) return *f;
        }
        if (auto f = TryStrToFloat(v.S())) return *f;
        ConvertError(v.S(), "Gleitkommawert");
    }
    }
    return 0;
}

// Numbers are taken as day counts. Text is tried in the display format first and as ISO second,
// and raises an error if neither fits.
TDateTime TField::AsDateTime() const {
    const TValue& v = Value();
    switch (v.Kind()) {
    case TValue::TKind::Null:
        return 0;
    case TValue::TKind::DateTime:
    case TValue::TKind::Float:
        return v.F();
    case TValue::TKind::Int:
    case TValue::TKind::Bool:
        return double(v.I());
    case TValue::TKind::Text: {
        if (auto d = TryStrToDateTime(v.S())) return *d;
        if (auto d = TryISOStrToDateTime(v.S())) return *d;
        throw std::runtime_error("'" + v.S() + "' ist kein gültiges Datum und Uhrzeit");
    }
    }
    return 0;
}

// Text may be "true" or "false" in any case, or a whole number, where nonzero means true. Anything
// else raises an error rather than counting as false.
bool TField::AsBoolean() const {
    const TValue& v = Value();
    switch (v.Kind()) {
    case TValue::TKind::Null:
        return false;
    case TValue::TKind::Int:
    case TValue::TKind::Bool:
        return v.I() != 0;
    case TValue::TKind::Float:
    case TValue::TKind::DateTime:
        return v.F() != 0;
    case TValue::TKind::Text:
        if (SameText(v.S(), "true")) return true;
        if (SameText(v.S(), "false")) return false;
        if (auto n = TryStrToInt64(v.S())) return *n != 0;
        ConvertError(v.S(), "Boolescher Wert");
    }
    return false;
}

// Like the other setters, this changes just the edit buffer, and SetCell throws unless Edit or
// Append came first. The value keeps the kind of the setter used, not that of the column.
void TField::SetString(std::string_view v) {
    FQuery->SetCell(FIndex, TValue::Text(std::string(v)));
}
void TField::SetInteger(int64_t v) {
    FQuery->SetCell(FIndex, TValue::Int(v));
}
void TField::SetFloat(double v) {
    FQuery->SetCell(FIndex, TValue::Float(v));
}
void TField::SetDateTime(TDateTime v) {
    FQuery->SetCell(FIndex, TValue::Date(v));
}
void TField::SetBoolean(bool v) {
    FQuery->SetCell(FIndex, TValue::Bool(v));
}
void TField::SetValue(const TValue& v) {
    FQuery->SetCell(FIndex, v);
}
void TField::Clear() {
    FQuery->SetCell(FIndex, TValue());
}

// --- query -------------------------------------------------------------------

// The result columns of an executed statement bound to buffers, read one row at a time.
struct TQuery::TRowReader {
    // Borrowed: the destructor frees Meta but not the statement, which goes back to the connection
    // through ReleaseStmt.
    MYSQL_STMT* Stmt;
    MYSQL_RES* Meta;
    // Keeps PrepareCached's answer until EndReader releases the statement.
    bool Cached = false;
    std::vector<TFieldDef> Defs;
    // The entries point into the vectors below, which Bind sizes once; resizing them afterwards
    // would leave the library writing to freed memory.
    std::vector<MYSQL_BIND> Binds;
    std::vector<long long> Ints;
    std::vector<double> Dbls;
    std::vector<MYSQL_TIME> Times;
    std::vector<std::string> Strs;
    std::vector<my_bool> Nulls, Errs;
    std::vector<unsigned long> Lens;

    MYSQL* Mysql;
    TRowReader(MYSQL_STMT* stmt, MYSQL_RES* meta, MYSQL* mysql) : Stmt(stmt), Meta(meta), Mysql(mysql) {}
    // An error of an unbuffered fetch may stand at the connection instead of the statement.
    [[noreturn]] void FetchFailed() const {
        std::string msg = mysql_stmt_error(Stmt);
        unsigned code = mysql_stmt_errno(Stmt);
        if (msg.empty()) {
            msg = mysql_error(Mysql);
            code = mysql_errno(Mysql);
        }
        if (msg.empty()) msg = "Datensatz kann nicht gelesen werden";
        throw TDBError(msg, code);
    }
    ~TRowReader() { mysql_free_result(Meta); }
    TRowReader(const TRowReader&) = delete;
    TRowReader& operator=(const TRowReader&) = delete;

    // Stored results know each column's longest value; otherwise text buffers start small and a longer
    // value is fetched on its own.
    void Bind(bool stored) {
        // Picks one buffer per column by its type group, and Fetch must test the groups in the
        // same way to read from the buffer that was filled. The definitions are built first, since
        // the choice rests on their types.
        unsigned nf = mysql_num_fields(Meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(Meta);
        for (unsigned i = 0; i < nf; ++i) Defs.push_back(MakeDef(fields[i]));
        Binds.assign(nf, MYSQL_BIND{});
        Ints.assign(nf, 0);
        Dbls.assign(nf, 0);
        Times.assign(nf, MYSQL_TIME{});
        Strs.assign(nf, std::string());
        Nulls.assign(nf, 0);
        Errs.assign(nf, 0);
        Lens.assign(nf, 0);
        for (unsigned i = 0; i < nf; ++i) {
            MYSQL_BIND& b = Binds[i];
            b.is_null = &Nulls[i];
            b.length = &Lens[i];
            b.error = &Errs[i];
            TFieldType t = Defs[i].DataType;
            if (IsIntegerType(t)) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &Ints[i];
                b.is_unsigned = Defs[i].Unsigned;
            } else if (t == TFieldType::ftFloat || t == TFieldType::ftSingle) {
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &Dbls[i];
            } else if (IsTemporalType(t)) {
                b.buffer_type = MYSQL_TYPE_DATETIME;
                if (t == TFieldType::ftTime) b.buffer_type = MYSQL_TYPE_TIME;
                if (t == TFieldType::ftDate) b.buffer_type = MYSQL_TYPE_DATE;
                b.buffer = &Times[i];
                b.buffer_length = sizeof(MYSQL_TIME);
            } else {
                // Without a stored result, a column declared as VARCHAR(50) in utf8mb4 gets 200
                // bytes, and a LONGTEXT gets 16384 instead of its possible 4 GB. The minimum below
                // keeps the buffer from being empty when a column has no text at all.
                unsigned long size =
                    stored ? fields[i].max_length : std::min<unsigned long>(fields[i].length, 16384);
                Strs[i].resize(std::max<unsigned long>(size, 1) + 1);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = Strs[i].data();
                b.buffer_length = Strs[i].size();
            }
        }
        if (mysql_stmt_bind_result(Stmt, Binds.data()) != 0)
            throw TDBError(mysql_stmt_error(Stmt), mysql_stmt_errno(Stmt));
    }

    // The next row; false at the end.
    bool Fetch(std::vector<TValue>& row) {
        EnsureThreadInit();
        // Besides success, end and error there is MYSQL_DATA_TRUNCATED, which passes on purpose: a
        // value longer than its buffer is fetched again further down.
        int rc = mysql_stmt_fetch(Stmt);
        if (rc == MYSQL_NO_DATA) return false;
        if (rc == 1) FetchFailed();
        const size_t nf = Defs.size();
        // Resets the row, which the caller may have moved from, and makes each cell Null; the loop
        // then skips null columns.
        row.assign(nf, TValue());
        for (unsigned i = 0; i < nf; ++i) {
            if (Nulls[i]) continue;
            TFieldType t = Defs[i].DataType;
            if (IsIntegerType(t)) {
                row[i] = TValue::Int(Ints[i]);
            } else if (t == TFieldType::ftFloat || t == TFieldType::ftSingle) {
                double d = Dbls[i];
                if (t == TFieldType::ftSingle) {
                    // FLOAT columns carry about 7 digits: show them as such
                    char buf[32];
                    // A FLOAT 0.1 arrives as the double 0.10000000149. Printing 7 digits and
                    // reading them back gives 0.1, which is what was stored.
                    std::snprintf(buf, sizeof buf, "%.7g", d);
                    d = std::strtod(buf, nullptr);
                }
                row[i] = TValue::Float(d);
            } else if (IsTemporalType(t)) {
                row[i] = TValue::Date(FromMysqlTime(Times[i]));
            } else if (Lens[i] > Strs[i].size()) {
                // Lens holds the full length even when the buffer was too short. A value of 20000
                // bytes in a buffer of 16385 is read again from offset 0 into a string of the
                // right size.
                std::string big(Lens[i], '\0');
                MYSQL_BIND one{};
                one.buffer_type = MYSQL_TYPE_STRING;
                one.buffer = big.data();
                one.buffer_length = big.size();
                unsigned long l2 = 0;
                one.length = &l2;
                if (mysql_stmt_fetch_column(Stmt, &one, i, 0) != 0)
                    throw TDBError(mysql_stmt_error(Stmt), mysql_stmt_errno(Stmt));
                row[i] = TValue::Text(std::move(big));
            } else {
                row[i] = TValue::Text(std::string(Strs[i].data(), Lens[i]));
            }
        }
        return true;
    }
};

// The connection is borrowed and has to outlive the query, whose destructor may still give a
// statement back to it.
TQuery::TQuery(TDBConnection& conn, std::string_view sql) : FConn(&conn) {
    SetSQL(sql);
}

TQuery::~TQuery() {
    EndReader(false);
}

// Replaces the SQL and closes an open result. Parameters whose names occur again, compared without
// case, keep their value and type, so a caller may change the text and run it without setting them
// anew.
void TQuery::SetSQL(std::string_view sql) {
    Close();
    FSQL = std::string(sql);
    TParsedSQL p = ParseNamedParams(sql);
    FPreparedSQL = std::move(p.Text);
    FParamOrder = std::move(p.Params);
    std::vector<TParam> old;
    old.swap(FParams);
    // FParamOrder has an entry per placeholder, FParams one per name: x, y, x in the text gives
    // the two parameters x and y, and setting x serves both places.
    for (auto& name : FParamOrder) {
        bool known = false;
        for (auto& prm : FParams)
            if (SameText(prm.Name(), name)) known = true;
        if (known) continue;
        TParam prm(name);
        for (auto& o : old)
            if (SameText(o.Name(), name)) prm = o;
        FParams.push_back(std::move(prm));
    }
}

std::vector<std::string> TQuery::ParamNames() const {
    std::vector<std::string> r;
    for (auto& p : FParams) r.push_back(p.Name());
    return r;
}

// The pointer leads into FParams and is good until the SQL is set again.
TParam* TQuery::FindParam(std::string_view name) {
    for (auto& p : FParams)
        if (SameText(p.Name(), name)) return &p;
    return nullptr;
}

TParam& TQuery::ParamByName(std::string_view name) {
    if (TParam* p = FindParam(name)) return *p;
    throw std::runtime_error("Parameter '" + std::string(name) + "' nicht gefunden");
}

void TQuery::Open() {
    Execute(true);
}

void TQuery::ExecSQL() {
    Execute(false);
}

// Ends row-by-row reading and returns its statement. With complete set, the last row has been read
// and the statement can be reused after further results are passed over. Does nothing without a
// reader, so it may be called at any time.
void TQuery::EndReader(bool complete) noexcept {
    if (!FReader) return;
    // Both values are copied out first, because the reset destroys the reader; it also frees the
    // metadata before the statement goes back.
    MYSQL_STMT* stmt = FReader->Stmt;
    bool cached = FReader->Cached;
    FReader.reset();
    if (complete)
        while (mysql_stmt_next_result(stmt) == 0) {
        }
    // A statement left before its last row is closed, which reads and drops the rest.
    FConn->ReleaseStmt(stmt, cached, !complete);
}

// Drops the result and any unposted edit but leaves the SQL and parameters, so the query can be
// run again.
void TQuery::Close() {
    EndReader(false);
    FDefs.clear();
    FFields.clear();
    FRows.clear();
    FRecNo = 0;
    FBof = true;
    FState = TState::dsInactive;
    FEditRow.clear();
    FEditAssigned.clear();
}

void TQuery::Execute(bool wantResult) {
    Close();
    EnsureThreadInit();
    if (FParamOrder.empty() && IsTextProtocolStatement(FPreparedSQL)) {
        ExecuteText(wantResult);
        return;
    }
    std::vector<const TValue*> values;
    std::vector<TFieldType> types;
    // Builds one value per placeholder, so a repeated name adds the same pointer twice. The
    // pointers lead into FParams, which must not change while the statement runs.
    for (auto& name : FParamOrder) {
        TParam& p = ParamByName(name);
        values.push_back(&p.Value());
    }
    RunStatement(FPreparedSQL, values, wantResult, true);
}

// Runs a statement without preparing it. The cells arrive as text and are parsed by column type,
// and the rows are buffered whole, even for a unidirectional query.
void TQuery::ExecuteText(bool wantResult) {
    MYSQL* m = FConn->FMysql;
    if (mysql_real_query(m, FPreparedSQL.data(), (unsigned long)FPreparedSQL.size()) != 0) FConn->Fail("");
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) {
        // A null result is normal for a statement without columns, but an error if columns were
        // announced.
        if (mysql_field_count(m) != 0) FConn->Fail("");
        FRowsAffected = mysql_affected_rows(m);
        FLastInsertId = mysql_insert_id(m);
        if (wantResult) FState = TState::dsBrowse;
        return;
    }
    unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < nf; ++i) FDefs.push_back(MakeDef(fields[i]));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        unsigned long* lens = mysql_fetch_lengths(res);
        // Cells start as Null, and those for which the server sent a null pointer stay so; an
        // empty string keeps its own non-null pointer.
        std::vector<TValue> r(nf);
        for (unsigned i = 0; i < nf; ++i)
            if (row[i]) r[i] = ParseTextCell(row[i], lens[i], FDefs[i].DataType);
        FRows.push_back(std::move(r));
    }
    mysql_free_result(res);
    // A CALL can leave further results. They are read and dropped, or the connection would refuse
    // the next command.
    while (mysql_next_result(m) == 0) {
        if (MYSQL_RES* more = mysql_store_result(m)) mysql_free_result(more);
    }
    // Fields keep pointers to the definitions, so they are made after FDefs has stopped growing
    // and moving.
    for (size_t i = 0; i < FDefs.size(); ++i) FFields.push_back(TField(this, &FDefs[i], int(i)));
    FRowsAffected = FRows.size();
    FState = TState::dsBrowse;
}

// Prepares, binds, executes and reads one statement; the values must be in placeholder order. Post
// and Delete call it directly with fillDataset off, so rows go to nobody. Once a statement is
// taken, each way out gives it back, except when a reader keeps it.
void TQuery::RunStatement(const std::string& sql, const std::vector<const TValue*>& values, bool wantResult,
                          bool fillDataset) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool cached = false;
        MYSQL_STMT* stmt = FConn->PrepareCached(sql, cached);
        try {
            // Binding fewer values than the statement has placeholders would let the library read
            // past the end of the bind array.
            if (mysql_stmt_param_count(stmt) != values.size())
                throw TDBError("Anzahl der Parameter passt nicht zur Anweisung");
            TBindBuffer pb;
            std::vector<TFieldType> types;
            for (size_t i = 0; i < values.size(); ++i) {
                TFieldType t = TFieldType::ftUnknown;
                // Types are looked up by position in this query's own parameter order. Post clears
                // that order for its helper query, so its dates are sent as DATETIME.
                if (i < FParamOrder.size()) {
                    if (TParam* p = FindParam(FParamOrder[i])) t = p->DataType();
                }
                types.push_back(t);
            }
            BindParams(pb, values, types);
            if (!values.empty() && mysql_stmt_bind_param(stmt, pb.Binds.data()) != 0)
                throw TDBError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
            // Asks the library to work out each column's longest value while storing the result,
            // which Bind(true) needs for its buffer sizes. It has to be set before the result is
            // stored.
            my_bool updateMax = 1;
            mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
            if (mysql_stmt_execute(stmt) != 0) {
                unsigned code = mysql_stmt_errno(stmt);
                std::string msg = mysql_stmt_error(stmt);
                // The server wants the statement prepared again, for instance after a table
                // change. Releasing it as broken removes it from the cache, so the second attempt
                // gets a new one; a second refusal is raised as an error.
                if (code == ER_NEED_REPREPARE && attempt == 0) {
                    FConn->ReleaseStmt(stmt, cached, true);
                    continue;
                }
                if (IsConnectionLost(code)) FConn->FBroken = true;
                throw TDBError(msg, code);
            }
            FRowsAffected = mysql_stmt_affected_rows(stmt);
            FLastInsertId = mysql_stmt_insert_id(stmt);
            MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
            if (meta) {
                // From here the reader owns the metadata and frees it, also when an exception
                // follows.
                auto reader = std::make_unique<TRowReader>(stmt, meta, FConn->FMysql);
                if (FUnidirectional && fillDataset) {
                    // Rows are fetched as the caller moves on; the statement stays with the reader.
                    reader->Bind(false);
                    // Copied rather than moved, since the reader still needs its definitions for
                    // later rows; the buffered branch below has finished with them and can move.
                    FDefs = reader->Defs;
                    FRows.clear();
                    FFields.clear();
                    for (size_t i = 0; i < FDefs.size(); ++i)
                        FFields.push_back(TField(this, &FDefs[i], int(i)));
                    FRecNo = 0;
                    FBof = true;
                    FState = TState::dsBrowse;
                    // The first row is fetched right away so that Eof gives the right answer
                    // before the first Next.
                    std::vector<TValue> row;
                    if (reader->Fetch(row)) {
                        FRows.push_back(std::move(row));
                        reader->Cached = cached;
                        FReader = std::move(reader);
                        return;
                    }
                    // With no row at all there is nothing for a reader to do, so the statement is
                    // released below as after a buffered result.
                    FRowsAffected = 0;
                } else {
                    // Brings the whole result to the client, which frees the connection for other
                    // statements while the caller walks through the rows.
                    if (mysql_stmt_store_result(stmt) != 0)
                        throw TDBError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
                    reader->Bind(true);
                    // Rows gather in a local list and replace the dataset once all have been read,
                    // so a failed fetch does not leave half a result.
                    std::vector<std::vector<TValue>> rows;
                    std::vector<TValue> row;
                    while (reader->Fetch(row)) rows.push_back(std::move(row));
                    if (fillDataset) {
                        FDefs = std::move(reader->Defs);
                        FRows = std::move(rows);
                        FFields.clear();
                        for (size_t i = 0; i < FDefs.size(); ++i)
                            FFields.push_back(TField(this, &FDefs[i], int(i)));
                        FRecNo = 0;
                        FBof = true;
                        FState = TState::dsBrowse;
                    }
                    // INSERT ... RETURNING: the affected rows are the returned rows
                    if (FRowsAffected == uint64_t(-1)) FRowsAffected = FRows.size();
                }
            } else if (wantResult && fillDataset) {
                // Opening a statement that returns no columns is allowed: the query is open,
                // without fields, and at its end.
                FState = TState::dsBrowse;
            }
            // The reader is gone by now and its metadata freed. Further results must be passed
            // over before the statement can be run again.
            while (mysql_stmt_next_result(stmt) == 0) {
            }
            FConn->ReleaseStmt(stmt, cached, false);
            return;
        } catch (const TDBError& e) {
            // After an error the state of the statement is uncertain, so it is closed instead of
            // going back to the cache.
            FConn->ReleaseStmt(stmt, cached, true);
            // The table's columns changed since the statement was prepared: a query is prepared anew and
            // run once more (a statement that writes is not, it has run).
            if (e.Code() == CR_NEW_STMT_METADATA && attempt == 0 && StartsText("SELECT", TrimLeft(sql)))
                continue;
            throw;
        } catch (...) {
            FConn->ReleaseStmt(stmt, cached, true);
            throw;
        }
    }
}

// Holds for both modes: while a reader is open the index stays 0 and FRows has the one current
// row, which is removed at the end.
bool TQuery::Eof() const {
    return FRecNo >= FRows.size();
}

// Moves the index and runs nothing again, so a query that reads row by row does not return to its
// first row.
void TQuery::First() {
    FRecNo = 0;
    FBof = true;
}

// Buffered rows just need the next index, stopping one past the last. With a reader, the next row
// replaces the current one, so memory stays at one row however long the result is.
void TQuery::Next() {
    if (FReader) {
        std::vector<TValue> row;
        bool more;
        try {
            more = FReader->Fetch(row);
        } catch (...) {
            // Without rows the query is at its end, so a loop that swallows the error stops as
            // well.
            FRows.clear();
            // The error number is read before EndReader, since closing the statement talks to the
            // server and can replace it.
            if (IsConnectionLost(mysql_errno(FConn->FMysql))) FConn->FBroken = true;
            EndReader(false);
            throw;
        }
        if (more) {
            FRows[0] = std::move(row);
        } else {
            FRows.clear();
            // The last row has been read, so the statement can go back to the cache instead of
            // being closed.
            EndReader(true);
        }
        FBof = false;
        return;
    }
    if (FRecNo < FRows.size()) ++FRecNo;
    FBof = false;
}

// FBof tells of an attempt to go before the first row, not of standing on it: from row 1 the first
// call leads to row 0 with FBof false, and the next call sets it.
void TQuery::Prior() {
    if (FRecNo > 0) {
        --FRecNo;
        FBof = FRecNo == 0 ? FBof : false;
    } else {
        FBof = true;
    }
}

void TQuery::Last() {
    FRecNo = FRows.empty() ? 0 : FRows.size() - 1;
    FBof = FRows.empty();
}

// The first match wins, so of two joined columns with the same name the later one needs an alias
// to be reached.
TField* TQuery::FindField(std::string_view name) {
    for (auto& f : FFields)
        if (SameText(f.FieldName(), name)) return &f;
    return nullptr;
}

TField& TQuery::FieldByName(std::string_view name) {
    if (TField* f = FindField(name)) return *f;
    throw std::runtime_error("Feld '" + std::string(name) + "' nicht gefunden");
}

// During an edit the buffer is read, so a value shows as soon as it is set. Past the last row a
// shared Null is returned; it is static because the function hands out a reference.
const TValue& TQuery::CellAt(int index) const {
    static const TValue kNull;
    if (FState == TState::dsEdit || FState == TState::dsInsert) return FEditRow[size_t(index)];
    if (FRecNo >= FRows.size()) return kNull;
    return FRows[FRecNo][size_t(index)];
}

void TQuery::SetCell(int index, TValue v) {
    if (FState != TState::dsEdit && FState != TState::dsInsert)
        throw std::runtime_error("Datenmenge befindet sich nicht im Editier- oder Einfügemodus");
    // Size counts characters, not bytes: a column of 5 keeps "Straß" of "Straße", although ß takes
    // two bytes. Memo columns are not cut.
    const TFieldDef& d = FDefs[size_t(index)];
    // Text columns keep what fits.
    if (d.DataType == TFieldType::ftString && v.Kind() == TValue::TKind::Text && d.Size > 0 &&
        Utf8Length(v.S()) > d.Size)
        v = TValue::Text(Utf8Copy(v.S(), d.Size));
    FEditRow[size_t(index)] = std::move(v);
    // Marks the column as set even if the value is the same; Post sends marked columns alone.
    FEditAssigned[size_t(index)] = true;
}

// The first column that comes from a real table decides which table is edited, with its schema in
// front so that the default database does not matter. A result of nothing but computed columns
// cannot be edited.
std::string TQuery::EditTable() const {
    for (auto& d : FDefs)
        if (!d.OrgTable.empty()) {
            std::string t = QuoteIdentifier(d.OrgTable);
            if (!d.Schema.empty()) t = QuoteIdentifier(d.Schema) + "." + t;
            return t;
        }
    throw std::runtime_error("Datenmenge kann nicht bearbeitet werden: keine Tabelle");
}

void TQuery::Edit() {
    if (FState != TState::dsBrowse || Eof()) throw std::runtime_error("Kein Datensatz zum Bearbeiten");
    // Works on a copy. The row in FRows keeps the old values, by which Post finds what changed and
    // which row to update.
    FEditRow = FRows[FRecNo];
    FEditAssigned.assign(FDefs.size(), false);
    FState = TState::dsEdit;
}

// Starts with all cells Null and unmarked. The cursor stays put, so Cancel returns to the row that
// was current before.
void TQuery::Append() {
    if (FState == TState::dsInactive) throw std::runtime_error("Datenmenge ist nicht geöffnet");
    FEditRow.assign(FDefs.size(), TValue());
    FEditAssigned.assign(FDefs.size(), false);
    FState = TState::dsInsert;
}

void TQuery::Cancel() {
    if (FState == TState::dsEdit || FState == TState::dsInsert) FState = TState::dsBrowse;
    FEditRow.clear();
    FEditAssigned.clear();
}

// Writes the edit buffer to the server and then into the dataset. If the statement throws, the
// query stays in its edit state with the buffer intact, and the caller can correct the values or
// cancel.
void TQuery::Post() {
    if (FState != TState::dsEdit && FState != TState::dsInsert) return;
    std::string table = EditTable();
    // The bare name from the same column that EditTable chose. Columns of other joined tables are
    // compared against it and left out.
    std::string baseTable;
    for (auto& d : FDefs)
        if (!d.OrgTable.empty()) {
            baseTable = d.OrgTable;
            break;
        }
    std::vector<const TValue*> values;
    std::vector<TValue> keep;
    keep.reserve(FDefs.size() * 2);
    // A helper query runs the SQL, so this query's rows, fields and parameters stay as they are.
    TQuery saved(*FConn);
    if (FState == TState::dsInsert) {
        std::string cols, marks;
        for (size_t i = 0; i < FDefs.size(); ++i) {
            // Columns that were not set are left out, so the server fills in their defaults
            // instead of receiving NULL.
            if (!FEditAssigned[i] || FDefs[i].OrgTable != baseTable || FDefs[i].OrgName.empty()) continue;
            if (!cols.empty()) {
                cols += ", ";
                marks += ", ";
            }
            cols += QuoteIdentifier(FDefs[i].OrgName);
            marks += "?";
            values.push_back(&FEditRow[i]);
        }
        // With nothing set, "() VALUES ()" inserts a row of defaults.
        std::string sql = cols.empty() ? "INSERT INTO " + table + " () VALUES ()"
                                       : "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
        saved.FParamOrder.clear();
        saved.RunStatement(sql, values, false, false);
        uint64_t id = saved.FLastInsertId;
        FLastInsertId = id;
        FRowsAffected = saved.FRowsAffected;
        // Puts the generated number into the new row, so a later edit or delete finds it by its
        // key. An id of 0 means that none was generated.
        for (size_t i = 0; i < FDefs.size(); ++i)
            if (FDefs[i].AutoIncrement && FDefs[i].OrgTable == baseTable && id)
                FEditRow[i] = TValue::Int(int64_t(id));
        FRows.push_back(FEditRow);
        FRecNo = FRows.size() - 1;
    } else {
        std::string sets;
        for (size_t i = 0; i < FDefs.size(); ++i) {
            if (!FEditAssigned[i] || FDefs[i].OrgTable != baseTable || FDefs[i].OrgName.empty()) continue;
            // Setting a column to the value it already has sends nothing for it.
            if (FEditRow[i] == FRows[FRecNo][i]) continue;
            if (!sets.empty()) sets += ", ";
            sets += QuoteIdentifier(FDefs[i].OrgName) + " = ?";
            values.push_back(&FEditRow[i]);
        }
        // If nothing changed, no statement is sent and FRowsAffected keeps its earlier value.
        if (!sets.empty()) {
            std::string where;
            bool haveKey = false;
            // With a key column in the result, the key columns alone identify the row. Otherwise
            // the remaining columns of the table do, except BLOB and memo ones.
            for (auto& d : FDefs)
                if (d.PrimaryKey && d.OrgTable == baseTable) haveKey = true;
            for (size_t i = 0; i < FDefs.size(); ++i) {
                const TFieldDef& d = FDefs[i];
                if (d.OrgTable != baseTable || d.OrgName.empty()) continue;
                if (haveKey ? !d.PrimaryKey
                            : (d.DataType == TFieldType::ftBlob || d.DataType == TFieldType::ftMemo))
                    continue;
                if (!where.empty()) where += " AND ";
                where += QuoteIdentifier(d.OrgName) + " <=> ?";
                // The condition uses the old values, so a changed key still finds its row, and <=>
                // also matches NULL with NULL. They follow the SET values, as the placeholders do:
                // "SET `a` = ? WHERE `id` <=> ?" takes the new a, then the old id.
                values.push_back(&FRows[FRecNo][i]);
            }
            std::string sql = "UPDATE " + table + " SET " + sets + " WHERE " + where + " LIMIT 1";
            saved.RunStatement(sql, values, false, false);
            FRowsAffected = saved.FRowsAffected;
        }
        // Reached once the server has accepted the change, so the dataset does not run ahead of
        // the table.
        FRows[FRecNo] = FEditRow;
    }
    FState = TState::dsBrowse;
    FEditRow.clear();
    FEditAssigned.clear();
}

// Removes the current row from the table and then from the dataset. The row is identified as in
// Post: by key columns if the result has them, else by the comparable columns of the table.
void TQuery::Delete() {
    if (FState != TState::dsBrowse || Eof()) throw std::runtime_error("Kein Datensatz zum Löschen");
    std::string table = EditTable();
    std::string baseTable;
    for (auto& d : FDefs)
        if (!d.OrgTable.empty()) {
            baseTable = d.OrgTable;
            break;
        }
    bool haveKey = false;
    for (auto& d : FDefs)
        if (d.PrimaryKey && d.OrgTable == baseTable) haveKey = true;
    std::string where;
    std::vector<const TValue*> values;
    for (size_t i = 0; i < FDefs.size(); ++i) {
        const TFieldDef& d = FDefs[i];
        if (d.OrgTable != baseTable || d.OrgName.empty()) continue;
        if (haveKey ? !d.PrimaryKey : (d.DataType == TFieldType::ftBlob || d.DataType == TFieldType::ftMemo))
            continue;
        if (!where.empty()) where += " AND ";
        where += QuoteIdentifier(d.OrgName) + " <=> ?";
        values.push_back(&FRows[FRecNo][i]);
    }
    TQuery del(*FConn);
    del.RunStatement("DELETE FROM " + table + " WHERE " + where + " LIMIT 1", values, false, false);
    // The index stays, so the following row becomes current and a delete loop must not call Next;
    // after the last row Eof is true.
    FRows.erase(FRows.begin() + long(FRecNo));
}

// --- transaction ---------------------------------------------------------------

TTransaction::TTransaction(TDBConnection& conn, TMode mode) : FConn(conn) {
    // If this throws, the object is not constructed and its destructor does not run, so no
    // rollback is sent.
    FConn.StartTransaction(mode == TMode::ReadOnly);
}

TTransaction::~TTransaction() {
    // Leaving the scope without a commit, by return or exception, undoes the work. Errors are
    // swallowed, because an exception leaving a destructor ends the program.
    if (!FDone) {
        try {
            FConn.Rollback();
        } catch (...) {
        }
    }
}

void TTransaction::Commit() {
    FConn.Commit();
    // Set after success: if COMMIT throws, the destructor still sends a rollback.
    FDone = true;
}

void TTransaction::Rollback() {
    FConn.Rollback();
    FDone = true;
}

} // namespace vyx
