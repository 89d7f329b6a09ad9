#pragma once
// Database layer on MariaDB Connector/C: a connection pool, connections, and queries with ":NAME"
// parameters executed as prepared statements. Results are read whole into memory at Open.
// DDL and SHOW go through the text protocol. Values never become SQL text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sysformat.h"

struct st_mysql;
struct st_mysql_stmt;

namespace vyx {

class TDBError : public std::runtime_error {
public:
    TDBError(const std::string& msg, unsigned code = 0) : std::runtime_error(msg), FCode(code) {}
    unsigned Code() const { return FCode; }

private:
    unsigned FCode;
};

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

struct TDBConfig {
    std::string Host = "127.0.0.1";
    unsigned Port = 3306;
    std::string User;
    std::string Password;
    std::string Database;
    bool UseSSL = true;
    std::string CACertificate;  // verifies the server certificate when set
    std::string SSLCertificate; // client certificate (with SSLKey), when the server asks for one
    std::string SSLKey;
    unsigned ConnectTimeoutSec = 10;
    unsigned ReadTimeoutSec = 600;
};

class TDBPool;
class TQuery;

class TDBConnection {
public:
    ~TDBConnection();
    TDBConnection(const TDBConnection&) = delete;
    TDBConnection& operator=(const TDBConnection&) = delete;

    // A single connection outside any pool.
    static std::unique_ptr<TDBConnection> Connect(const TDBConfig& config);

    // Statements without a result through the text protocol (DDL, SET, ...). Returns affected rows.
    uint64_t ExecDirect(std::string_view sql);
    // Runs one statement through a temporary query, with ":NAME" parameters bound from `params`.
    uint64_t ExecSQL(std::string_view sql);

    void StartTransaction(bool readOnly = false);
    void Commit();
    void Rollback();
    bool InTransaction() const { return FInTransaction; }

    bool Ping();
    // The server went away during a statement: the connection is of no further use.
    bool Broken() const { return FBroken; }
    std::string ServerVersion() const;
    const std::string& Database() const { return FDatabase; }
    st_mysql* Handle() const { return FMysql; }
    // Sets the default database of this connection.
    void SelectDatabase(const std::string& name);

private:
    friend class TDBPool;
    friend class TQuery;
    friend class TDBConnectionHandle;
    TDBConnection() = default;
    [[noreturn]] void Fail(const std::string& what);
    st_mysql_stmt* PrepareCached(const std::string& sql, bool& cached);
    void ReleaseStmt(st_mysql_stmt* stmt, bool cached, bool broken);
    void DropStmtCache();

    st_mysql* FMysql = nullptr;
    std::string FDatabase;
    bool FInTransaction = false;
    bool FBroken = false;
    int64_t FLastUsedMs = 0;
    struct TCachedStmt {
        st_mysql_stmt* Stmt;
        bool InUse;
    };
    std::unordered_map<std::string, TCachedStmt> FStmtCache;
};

// A connection taken from a pool: returns it on destruction.
class TDBConnectionHandle {
public:
    TDBConnectionHandle() = default;
    TDBConnectionHandle(std::shared_ptr<TDBPool> pool, std::unique_ptr<TDBConnection> conn);
    TDBConnectionHandle(TDBConnectionHandle&&) noexcept;
    TDBConnectionHandle& operator=(TDBConnectionHandle&&) noexcept;
    ~TDBConnectionHandle();
    TDBConnection& operator*() const { return *FConn; }
    TDBConnection* operator->() const { return FConn.get(); }
    TDBConnection* get() const { return FConn.get(); }
    explicit operator bool() const { return FConn != nullptr; }

private:
    std::shared_ptr<TDBPool> FPool;
    std::unique_ptr<TDBConnection> FConn;
};

// Pool of physical connections: at most MaximumItems, an idle one is closed after ExpireTimeoutMs,
// looked for every CleanupIntervalMs. Time is taken from an injectable clock (milliseconds).
class TDBPool : public std::enable_shared_from_this<TDBPool> {
public:
    struct TOptions {
        unsigned MaximumItems = 100;
        int64_t ExpireTimeoutMs = 30000;
        int64_t CleanupIntervalMs = 60000;
        std::function<int64_t()> ClockMs; // empty: steady clock
    };
    static std::shared_ptr<TDBPool> Create(TDBConfig config, TOptions options);
    ~TDBPool();

    // Takes an idle connection or opens a new one. Raises TDBError on failure.
    TDBConnectionHandle Acquire();
    // Connections handed out and not yet returned.
    unsigned InUse() const;
    unsigned Idle() const;
    unsigned Physical() const;
    // Closes idle connections older than the expiry time.
    void Cleanup();
    void CloseAll();
    const TDBConfig& Config() const { return FConfig; }

private:
    friend class TDBConnectionHandle;
    TDBPool(TDBConfig config, TOptions options);
    void Release(std::unique_ptr<TDBConnection> conn);
    int64_t NowMs() const;
    void CleanupLocked(int64_t now);

    TDBConfig FConfig;
    TOptions FOptions;
    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TDBConnection>> FIdle;
    unsigned FInUse = 0;
    int64_t FLastCleanupMs = 0;
};

class TParam {
public:
    explicit TParam(std::string name) : FName(std::move(name)) {}
    const std::string& Name() const { return FName; }
    void SetString(std::string_view v) { FValue = TValue::Text(std::string(v)); }
    void SetInteger(int64_t v) { FValue = TValue::Int(v); }
    void SetFloat(double v) { FValue = TValue::Float(v); }
    void SetDateTime(TDateTime v) { FValue = TValue::Date(v); }
    void SetBoolean(bool v) { FValue = TValue::Bool(v); }
    void SetValue(const TValue& v) { FValue = v; }
    void Clear() { FValue = TValue(); }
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

class TQuery {
public:
    enum class TState { dsInactive, dsBrowse, dsEdit, dsInsert };

    explicit TQuery(TDBConnection& conn, std::string_view sql = {});
    ~TQuery();
    TQuery(const TQuery&) = delete;
    TQuery& operator=(const TQuery&) = delete;

    void SetSQL(std::string_view sql);
    // Unidirectional: Open reads the first row only and Next each further one from the server, so a
    // large result is never held whole; the connection runs nothing else until Eof or Close. Only the
    // current row can be read (no First, Prior, Last, RecordCount or row editor).
    void SetUnidirectional(bool on) { FUnidirectional = on; }
    const std::string& SQL() const { return FSQL; }
    TDBConnection& Connection() const { return *FConn; }

    // Parameter names in order of first appearance.
    std::vector<std::string> ParamNames() const;
    TParam& ParamByName(std::string_view name); // raises when the statement has no such parameter
    TParam* FindParam(std::string_view name);
    size_t ParamCount() const { return FParams.size(); }
    TParam& Param(size_t i) { return FParams[i]; }

    void Open();
    void Open(std::string_view sql) {
        SetSQL(sql);
        Open();
    }
    void ExecSQL();
    void Close();
    bool Active() const { return FState != TState::dsInactive; }
    TState State() const { return FState; }
    uint64_t RowsAffected() const { return FRowsAffected; }
    uint64_t LastInsertId() const { return FLastInsertId; }

    bool Eof() const;
    bool Bof() const { return FBof; }
    bool IsEmpty() const { return FRows.empty(); }
    void First();
    void Next();
    void Prior();
    void Last();
    size_t RecordCount() const { return FRows.size(); }
    size_t RecNo() const { return FRecNo; }

    size_t FieldCount() const { return FFields.size(); }
    TField& Field(size_t i) { return FFields[i]; }
    TField& FieldByName(std::string_view name); // raises "Feld 'x' nicht gefunden"
    TField* FindField(std::string_view name);
    const std::vector<TFieldDef>& FieldDefs() const { return FDefs; }

    // Row editor: bound UPDATE or INSERT on the table of the result's columns.
    void Edit();
    void Append();
    void Insert() { Append(); }
    void Post();
    void Cancel();
    void Delete();

private:
    friend class TField;
    struct TPrepared;
    struct TRowReader;
    void EndReader(bool complete) noexcept;
    void Execute(bool wantResult);
    void ExecuteText(bool wantResult);
    void RunStatement(const std::string& sql, const std::vector<const TValue*>& values, bool wantResult,
                      bool fillDataset);
    const TValue& CellAt(int index) const;
    void SetCell(int index, TValue v);
    std::string EditTable() const;

    TDBConnection* FConn;
    std::string FSQL;
    std::string FPreparedSQL;             // with "?"
    std::vector<std::string> FParamOrder; // parameter name per "?"
    std::vector<TParam> FParams;          // unique, in first-appearance order
    std::vector<TFieldDef> FDefs;
    std::vector<TField> FFields;
    std::vector<std::vector<TValue>> FRows;
    size_t FRecNo = 0;
    bool FBof = true;
    TState FState = TState::dsInactive;
    uint64_t FRowsAffected = 0;
    uint64_t FLastInsertId = 0;
    std::vector<TValue> FEditRow;
    std::vector<bool> FEditAssigned;
    bool FUnidirectional = false;
    std::unique_ptr<TRowReader> FReader;
};

// Rolls back unless committed.
class TTransaction {
public:
    // ReadOnly: START TRANSACTION READ ONLY (a write in it fails).
    enum class TMode { ReadWrite, ReadOnly };
    explicit TTransaction(TDBConnection& conn, TMode mode = TMode::ReadWrite);
    ~TTransaction();
    void Commit();
    void Rollback();

private:
    TDBConnection& FConn;
    bool FDone = false;
};

// ":NAME" parameters of a statement (outside quotes and comments) turned into "?".
struct TParsedSQL {
    std::string Text;
    std::vector<std::string> Params;
};
TParsedSQL ParseNamedParams(std::string_view sql);
// True for statements that go through the text protocol (DDL, SHOW, SET ...).
bool IsTextProtocolStatement(std::string_view sql);
// `name` with backticks, for identifiers that were checked first.
std::string QuoteIdentifier(std::string_view name);

} // namespace vyx
