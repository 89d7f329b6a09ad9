#pragma once
// Values and fields of the database layer: column types, one value, statement parameters, and the
// fields of a query's current row with their conversions.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sysformat.h"

namespace vyx {

enum class TFieldType {
    ftUnknown,
    ftString,    // VARCHAR, CHAR
    ftMemo,      // TEXT
    ftBlob,      // BLOB, binary
    ftBoolean,   // TINYINT(1)
    ftShortint,  // TINYINT
    ftSmallint,  // SMALLINT, YEAR
    ftInteger,   // INT, MEDIUMINT
    ftLongWord,  // INT UNSIGNED
    ftLargeint,  // BIGINT
    ftAutoInc,   // INT AUTO_INCREMENT
    ftSingle,    // FLOAT
    ftFloat,     // DOUBLE
    ftFMTBcd,    // DECIMAL
    ftDate,      // DATE
    ftTime,      // TIME
    ftDateTime,  // DATETIME
    ftTimeStamp, // TIMESTAMP
};

bool IsIntegerType(TFieldType t);
bool IsTextType(TFieldType t);
bool IsTemporalType(TFieldType t);

// One value: NULL, integer, real, text (also decimals and bytes), date-time, Boolean.
class TValue {
public:
    enum class TKind { Null, Int, Float, Text, DateTime, Bool };
    TValue() = default;
    static TValue Null() { return TValue(); }
    static TValue Int(int64_t v);
    static TValue Float(double v);
    static TValue Text(std::string v);
    static TValue Date(TDateTime v);
    static TValue Bool(bool v);
    TKind Kind() const { return FKind; }
    bool IsNull() const { return FKind == TKind::Null; }
    int64_t I() const { return FInt; }
    double F() const { return FFloat; }
    const std::string& S() const { return FText; }
    bool operator==(const TValue& o) const;

private:
    TKind FKind = TKind::Null;
    int64_t FInt = 0;
    double FFloat = 0;
    std::string FText;
};

class TParam {
public:
    explicit TParam(std::string name) : FName(std::move(name)) {}
    const std::string& Name() const { return FName; }
    void SetString(std::string_view v) { Set(TValue::Text(std::string(v))); }
    void SetInteger(int64_t v) { Set(TValue::Int(v)); }
    void SetFloat(double v) { Set(TValue::Float(v)); }
    void SetDateTime(TDateTime v) { Set(TValue::Date(v)); }
    void SetBoolean(bool v) { Set(TValue::Bool(v)); }
    void SetValue(const TValue& v) { Set(v); }
    // NULL, set on purpose (a parameter never set raises when the statement runs).
    void Clear() { Set(TValue()); }
    bool Assigned() const { return FAssigned; }
    // Marks the parameter's type (kept for NULL of a date type).
    void SetDataType(TFieldType t) { FDataType = t; }
    TFieldType DataType() const { return FDataType; }
    const TValue& Value() const { return FValue; }
    bool IsNull() const { return FValue.IsNull(); }
    std::string AsString() const;

    // Assignment helpers in the original's style: Q.ParamByName("x") = "text";
    TParam& operator=(std::string_view v) {
        SetString(v);
        return *this;
    }
    TParam& operator=(const char* v) {
        SetString(v);
        return *this;
    }
    TParam& operator=(const std::string& v) {
        SetString(v);
        return *this;
    }
    TParam& operator=(int v) {
        SetInteger(v);
        return *this;
    }
    TParam& operator=(int64_t v) {
        SetInteger(v);
        return *this;
    }
    TParam& operator=(const TValue& v) {
        SetValue(v);
        return *this;
    }

private:
    void Set(TValue v) {
        FValue = std::move(v);
        FAssigned = true;
    }
    bool FAssigned = false;
    std::string FName;
    TValue FValue;
    TFieldType FDataType = TFieldType::ftUnknown;
};

struct TFieldDef {
    std::string Name;     // column label
    std::string OrgName;  // column of the table
    std::string Table;    // table alias
    std::string OrgTable; // table
    std::string Schema;
    TFieldType DataType = TFieldType::ftUnknown;
    unsigned Size = 0; // characters for text, bytes otherwise
    unsigned Decimals = 0;
    bool PrimaryKey = false;
    bool AutoIncrement = false;
    bool Unsigned = false;
    bool NotNull = false;
};

class TQuery;

class TField {
public:
    const std::string& FieldName() const { return FDef->Name; }
    TFieldType DataType() const { return FDef->DataType; }
    const TFieldDef& Def() const { return *FDef; }
    unsigned Size() const { return FDef->Size; }
    int Index() const { return FIndex; }

    bool IsNull() const;
    const TValue& Value() const;
    std::string AsString() const;
    int32_t AsInteger() const;
    int64_t AsLargeInt() const;
    double AsFloat() const;
    TDateTime AsDateTime() const;
    bool AsBoolean() const;

    // Only in Edit or Append state.
    void SetString(std::string_view v);
    void SetInteger(int64_t v);
    void SetFloat(double v);
    void SetDateTime(TDateTime v);
    void SetBoolean(bool v);
    void SetValue(const TValue& v);
    void Clear();

private:
    friend class TQuery;
    TField(TQuery* q, const TFieldDef* def, int index) : FQuery(q), FDef(def), FIndex(index) {}
    TQuery* FQuery;
    const TFieldDef* FDef;
    int FIndex;
};

} // namespace vyx
