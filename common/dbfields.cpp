/*
 * Converts column values between MariaDB's C structures, the tagged TValue and the plain types
 * callers ask for. On the way in, MakeDef maps column metadata to a TFieldType, and ParseTextCell
 * and FromMysqlTime turn raw cells into values. On the way out, BindParams copies parameters into
 * a TBindBuffer whose MYSQL_BIND entries point into its own arrays. TField holds no value itself:
 * its getters read the query's cell through CellAt and its setters write through SetCell. The
 * column type travels beside the value, because the kind alone does not tell DATE from DATETIME or
 * a decimal from plain text.
 */
#include "common/dbfields.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/dbmysql.h"
#include "common/dbquery.h"
#include "common/textutil.h"

namespace vyx {

namespace {

// The kind decides which parts are filled. As MYSQL_TIMESTAMP_TIME, 1.5 days has Hour 12 plus 1 *
// 24 and becomes 36 hours; as a date-time the same value gives a calendar date and 12 hours.
MYSQL_TIME ToMysqlTime(TDateTime dt, enum_mysql_timestamp_type kind) {
    MYSQL_TIME t;
    // Parts that no branch sets, such as the date of a pure time, must go out as zero.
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
    // MYSQL_TIME counts microseconds here: 250 ms become 250000.
    t.second_part = (unsigned long)(p.MSec) * 1000;
    t.time_type = kind;
    return t;
}

TFieldType MapType(const MYSQL_FIELD& f) {
    // Character set 63 is the server's binary pseudo charset. BLOB and TEXT share their type
    // codes, as do BINARY and CHAR, so only this number separates bytes from text.
    bool isBinary = f.charsetnr == 63;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
        // The declared display width is the only trace of a Boolean column: TINYINT(1) has length
        // 1, while a plain TINYINT reports more.
        return f.length == 1 ? TFieldType::ftBoolean : TFieldType::ftShortint;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
        return TFieldType::ftSmallint;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
        // Tested before the unsigned flag, so an INT UNSIGNED AUTO_INCREMENT is ftAutoInc and not
        // ftLongWord. A BIGINT key takes the branch below and stays ftLargeint.
        if (f.flags & AUTO_INCREMENT_FLAG) return TFieldType::ftAutoInc;
        return (f.flags & UNSIGNED_FLAG) ? TFieldType::ftLongWord : TFieldType::ftInteger;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_BIT:
        return TFieldType::ftLargeint;
    case MYSQL_TYPE_FLOAT:
        return TFieldType::ftSingle;
    case MYSQL_TYPE_DOUBLE:
        return TFieldType::ftFloat;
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

// Formats by kind first and lets the column type refine it: the integer 1 reads "True" in an
// ftBoolean column and "1" elsewhere. NULL gives the same empty string as an empty text, so
// callers that must tell them apart ask IsNull.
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
        // a date-time column keeps its time at midnight too
        if (t == TFieldType::ftDateTime || t == TFieldType::ftTimeStamp)
            return FormatDateTime("dd.mm.yyyy hh:nn:ss", v.F());
        return DateTimeToStr(v.F());
    case TValue::TKind::Text:
        // Decimals are kept as text with a point, which saves their digits from rounding; only the
        // display form takes a comma, so "1234.50" reads "1234,50".
        if (t == TFieldType::ftFMTBcd) return ReplaceAll(v.S(), ".", ",");
        return v.S();
    }
    return std::string();
}

// Being noreturn, it can end a switch case in the getters without a break or return after it.
[[noreturn]] void ConvertError(const std::string& text, const char* kind) {
    throw std::runtime_error("'" + text + "' ist kein gültiger " + kind);
}

} // namespace

namespace dbmysql {

TDateTime FromMysqlTime(const MYSQL_TIME& t) {
    if (t.time_type == MYSQL_TIMESTAMP_TIME) {
        // TIME may exceed 23 hours, so the hours are added as a fraction of a day and EncodeTime
        // gets hour 0. 36:30:00 gives 36 / 24 = 1.5 plus 30 minutes, about 1.5208. The sign
        // applies to the whole sum.
        double v =
            EncodeTime(0, int(t.minute), int(t.second), int(t.second_part / 1000)) + double(t.hour) / 24.0;
        return t.neg ? -v : v;
    }
    // The zero date has no calendar day, so only its time of day is kept.
    if (t.year == 0 && t.month == 0 && t.day == 0) {
        return EncodeTime(int(t.hour), int(t.minute), int(t.second), int(t.second_part / 1000));
    }
    // MySQL allows dates with a zero month or day; these count as 1, so 2024-00-00 becomes
    // 2024-01-01. What still cannot be encoded ends as 0.0, not as an exception.
    auto v = TryEncodeDateTime(int(t.year), int(t.month ? t.month : 1), int(t.day ? t.day : 1), int(t.hour),
                               int(t.minute), int(t.second), int(t.second_part / 1000));
    return v ? *v : 0.0;
}

TFieldDef MakeDef(const MYSQL_FIELD& f) {
    TFieldDef d;
    d.Name.assign(f.name, f.name_length);
    // A missing name is replaced by an empty string of length 0, because assigning from a null
    // pointer is undefined.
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
    // The server reports the length in bytes. For text it is divided by the widest character of
    // the charset: VARCHAR(50) in utf8mb4 comes as 200, and 200 / 4 = 50. Other types, and an
    // unknown charset, keep the divisor 1.
    unsigned maxlen = 1;
    if (IsTextType(d.DataType)) {
        if (const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charsetnr)) maxlen = cs->char_maxlen;
        if (maxlen == 0) maxlen = 1;
    }
    d.Size = unsigned(f.length / maxlen);
    return d;
}

TValue ParseTextCell(const char* data, unsigned long len, TFieldType t) {
    // The copy adds the terminating zero that strtoll and strtod rely on, and it keeps zero bytes
    // inside text or binary cells.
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
        auto v = TryISOStrToDateTime(s);
        // A date the parser rejects becomes day 0, not NULL, so IsNull stays false for it. Times
        // below behave alike.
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

// The binds hold addresses inside b, so b must stay alive and unchanged until the statement has
// been executed. Each pointer in values must be valid; types may be shorter than values.
void BindParams(TBindBuffer& b, const std::vector<const TValue*>& values,
                const std::vector<TFieldType>& types) {
    size_t n = values.size();
    // All arrays get their final size before the loop: growing one later would move its elements
    // and leave earlier binds pointing at freed memory.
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
            // Without a known type a date-time is sent as DATETIME, the form that loses neither
            // date nor time.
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
            // The text is copied first and the bind then points at the copy, so the caller's
            // TValue need not outlive this call. Decimals and bytes take this path too.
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

} // namespace dbmysql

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
    // MakeDef relies on this to decide whether Size counts characters; ftBlob is left out because
    // it is measured in bytes.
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
// Shares FFloat with Float; only the kind tells a date from a number.
TValue TValue::Date(TDateTime v) {
    TValue r;
    r.FKind = TKind::DateTime;
    r.FFloat = v;
    return r;
}
// Stored in FInt as exactly 0 or 1, so I() serves Bool and Int alike.
TValue TValue::Bool(bool v) {
    TValue r;
    r.FKind = TKind::Bool;
    r.FInt = v ? 1 : 0;
    return r;
}
// The kind counts as well: Int(1) and Bool(true) differ although both hold 1 in FInt. Slots a kind
// does not use keep their defaults and so never upset the comparison.
bool TValue::operator==(const TValue& o) const {
    return FKind == o.FKind && FInt == o.FInt && FFloat == o.FFloat && FText == o.FText;
}

// --- parameters and fields ---------------------------------------------------

std::string TParam::AsString() const {
    // Uses the type given to SetDataType. Without one, a date-time is formatted by DateTimeToStr.
    return ValueAsText(FValue, FDataType);
}

bool TField::IsNull() const {
    return FQuery->CellAt(FIndex).IsNull();
}
const TValue& TField::Value() const {
    return FQuery->CellAt(FIndex);
}

std::string TField::AsString() const {
    return ValueAsText(Value(), DataType());
}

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
        return int64_t(std::nearbyint(v.F()));
    case TValue::TKind::Text: {
        // Whole numbers are tried first, which keeps large ones exact instead of passing them
        // through a double. Only a decimal column may then have a fraction: "12.75" gives 13 there
        // but raises in a text column.
        if (auto n = TryStrToInt64(v.S())) return *n;
        if (DataType() == TFieldType::ftFMTBcd) {
            if (auto f = TryStrToFloatDot(v.S())) return int64_t(std::nearbyint(*f));
        }
        ConvertError(v.S(), "Integerwert");
    }
    }
    return 0;
}

int32_t TField::AsInteger() const {
    // Exact only within 32 bits; INT UNSIGNED and BIGINT columns need AsLargeInt.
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
        if (DataType() == TFieldType::ftFMTBcd) {
            // Decimal cells use a point, so the point parser has to come before the general one.
            if (auto f = TryStrToFloatDot(v.S())) return *f;
        }
        if (auto f = TryStrToFloat(v.S())) return *f;
        ConvertError(v.S(), "Gleitkommawert");
    }
    }
    return 0;
}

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
        // The display format is tried before ISO; text that fits neither raises.
        if (auto d = TryStrToDateTime(v.S())) return *d;
        if (auto d = TryISOStrToDateTime(v.S())) return *d;
        throw std::runtime_error("'" + v.S() + "' ist kein gültiges Datum und Uhrzeit");
    }
    }
    return 0;
}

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
        // Words come before numbers; of numeric text, "0" is false and any other integer true.
        // Text that is neither raises.
        if (SameText(v.S(), "true")) return true;
        if (SameText(v.S(), "false")) return false;
        if (auto n = TryStrToInt64(v.S())) return *n != 0;
        ConvertError(v.S(), "Boolescher Wert");
    }
    return false;
}

// The kind of the new value follows the setter called, not the column's type; nothing is converted
// here.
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
    // A default TValue is NULL, which differs from the empty text that SetString("") stores.
    FQuery->SetCell(FIndex, TValue());
}

} // namespace vyx
