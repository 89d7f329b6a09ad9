#pragma once
// Queries with ":NAME" parameters executed as prepared statements; results are read whole into memory
// at Open (or row by row when unidirectional). DDL and SHOW go through the text protocol. Values never
// become SQL text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbfields.h"
#include "common/dbpool.h"

namespace vyx {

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
    void RunStatementOnce(const std::string& sql, const std::vector<const TValue*>& values, bool wantResult,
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
