/*
 * Runs SQL on a borrowed connection, keeps the result as rows that can be walked, edited and
 * written back, and ties a transaction to a scope. SetSQL turns ":NAME" parameters into "?" marks,
 * and Execute then sends the text either directly or as a prepared statement with bound values. A
 * result is loaded whole into FRows or, with FUnidirectional, read row by row through a TRowReader
 * that holds the statement until the last row, Close or the destructor. FState governs editing:
 * Edit or Append fills FEditRow, SetCell changes it, and Post writes it to the table and to FRows.
 */
#include "common/dbquery.h"
#include "common/dbretry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "common/dbmysql.h"
#include "common/dbrundgaenge.h"
#include "common/dbschreiber.h"
#include "common/textutil.h"

namespace vyx {

using namespace dbmysql;

namespace {

// The cast matters: isalnum has undefined behaviour for a negative char, which UTF-8 bytes can be.
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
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

// --- statements ----------------------------------------------------------------

TParsedSQL ParseNamedParams(std::string_view sql) {
    // One pass copies the text and replaces each named parameter by "?", while quoted text and
    // comments are copied unread. "a = :ID AND b = ':X' AND c = :ID" becomes "a = ? AND b = ':X'
    // AND c = ?" with Params ID, ID. A repeated name is listed again, so that Params[k] belongs to
    // the k-th mark made here.
    TParsedSQL r;
    r.Text.reserve(sql.size());
    size_t i = 0, n = sql.size();
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            size_t j = i + 1;
            while (j < n) {
                // A backslash hides the next character in strings but is an ordinary character
                // inside backticks.
                if (sql[j] == '\\' && c != '`' && j + 1 < n) {
                    j += 2;
                    continue;
                }
                if (sql[j] == c) {
                    // A doubled quote is a literal quote and does not end the string: in 'it''s
                    // :A' the parameter-like text stays untouched.
                    if (j + 1 < n && sql[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote runs to the end of the text, so nothing after it is taken for a
            // parameter.
            size_t end = j < n ? j + 1 : n;
            r.Text.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        // As in MySQL, "--" opens a comment only before white space or the end of the text. In
        // "5--:N" it is two minus signs, and :N is still replaced.
        if (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
            (i + 2 >= n || std::isspace((unsigned char)sql[i + 2]))) {
            size_t e = sql.find('\n', i);
            // The newline is left out of the copied piece and goes through the next round as an
            // ordinary character, so the comment still ends where it did.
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
        // A parameter needs a letter or underscore after the colon and no identifier character or
        // colon before it. That leaves "@v:=1", "12:30", "a:b" and "x::y" as they are.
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

// Compares the whole first word, which is why DESC stands beside DESCRIBE. SELECT, INSERT, UPDATE,
// DELETE and whatever else is missing from the list go through a prepared statement. Execute asks
// this only when the text has no named parameters, since the direct path cannot bind values.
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

// Doubling the backticks keeps a name from ending its own quoting: a`b becomes `a``b`.
std::string QuoteIdentifier(std::string_view name) {
    return "`" + ReplaceAll(name, "`", "``") + "`";
}
// --- query -------------------------------------------------------------------

// The result columns of an executed statement bound to buffers, read one row at a time.
struct TQuery::TRowReader {
    MYSQL_STMT* Stmt;
    MYSQL_RES* Meta;
    bool Cached = false;
    std::vector<TFieldDef> Defs;
    // The bindings hold addresses of elements in the vectors below, one element per column in
    // each. After Bind none of these vectors may be resized and the reader may not be copied, or
    // the client library would write to stale memory.
    std::vector<MYSQL_BIND> Binds;
    std::vector<long long> Ints;
    std::vector<double> Dbls;
    std::vector<MYSQL_TIME> Times;
    std::vector<std::string> Strs;
    std::vector<my_bool> Nulls, Errs;
    // The full length of each value in bytes, also when the buffer was too small for it; Fetch
    // recognises cut values by it.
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
    // Frees only the metadata. The statement is released separately, by EndReader or
    // RunStatementOnce, once the reader is gone.
    ~TRowReader() { mysql_free_result(Meta); }
    TRowReader(const TRowReader&) = delete;
    TRowReader& operator=(const TRowReader&) = delete;

    // Stored results know each column's longest value; otherwise text buffers start small and a longer
    // value is fetched on its own.
    void Bind(bool stored) {
        // For a stored result this must run after mysql_stmt_store_result, which fills in
        // max_length. The vectors get their final size before any address is taken from them.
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
                b.is_unsigned = static_cast<my_bool>(Defs[i].Unsigned);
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
                // One extra byte is added and the size is at least 2. Unbuffered, a column
                // declared with 65535 bytes gets 16384 + 1 = 16385, while one declared with 20
                // gets 21.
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
        int rc = mysql_stmt_fetch(Stmt);
        if (rc == MYSQL_NO_DATA) return false;
        // Other return codes mean that a row is there. MYSQL_DATA_TRUNCATED is among them and is
        // no error here, because cut text is fetched again below.
        if (rc == 1) FetchFailed();
        const size_t nf = Defs.size();
        row.assign(nf, TValue());
        for (unsigned i = 0; i < nf; ++i) {
            // A NULL column keeps the default TValue from the assign above, the same value that
            // CellAt gives beyond the last row.
            if (Nulls[i]) continue;
            TFieldType t = Defs[i].DataType;
            if (IsIntegerType(t)) {
                row[i] = TValue::Int(Ints[i]);
            } else if (t == TFieldType::ftFloat || t == TFieldType::ftSingle) {
                double d = Dbls[i];
                if (t == TFieldType::ftSingle) {
                    // FLOAT columns carry about 7 digits: show them as such
                    char buf[32];
                    // A FLOAT 0.1 arrives as the double 0.10000000149011612; printed with 7 digits
                    // and read back it becomes 0.1.
                    std::snprintf(buf, sizeof buf, "%.7g", d);
                    d = std::strtod(buf, nullptr);
                }
                row[i] = TValue::Float(d);
            } else if (IsTemporalType(t)) {
                row[i] = TValue::Date(FromMysqlTime(Times[i]));
            } else if (Lens[i] > Strs[i].size()) {
                // The value did not fit, for example 20000 bytes in a buffer of 16385. The column
                // is read again from offset 0 into a buffer of its exact length, which must happen
                // before the next row is fetched.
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

// Only the address of the connection is kept. The connection must outlive the query, as even the
// destructor may hand a statement back to it.
TQuery::TQuery(TDBConnection& conn, std::string_view sql) : FConn(&conn) {
    SetSQL(sql);
}

TQuery::~TQuery() {
    EndReader(false);
}

// Ends any open result before the text changes. FParamOrder keeps one entry per mark, FParams one
// per distinct name: two uses of :ID give two entries in the first and one in the second. A
// parameter whose name also occurred in the old text is taken over with its value, the others
// start unassigned.
void TQuery::SetSQL(std::string_view sql) {
    Close();
    FSQL = std::string(sql);
    TParsedSQL p = ParseNamedParams(sql);
    FPreparedSQL = std::move(p.Text);
    FParamOrder = std::move(p.Params);
    std::vector<TParam> old;
    old.swap(FParams);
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

// The pointer is good until the next SetSQL, which rebuilds FParams.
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

// Rows are kept here just as with Open. The two differ only for a statement without a result set:
// Open then leaves dsBrowse with no rows, this leaves dsInactive.
void TQuery::ExecSQL() {
    Execute(false);
}

// Does nothing without a reader, so Close and the destructor may call it at any time. Statement
// and cache flag are copied out first because the reset destroys the reader, and the metadata has
// to be freed before the statement is released.
void TQuery::EndReader(bool complete) noexcept {
    if (!FReader) return;
    MYSQL_STMT* stmt = FReader->Stmt;
    bool cached = FReader->Cached;
    FReader.reset();
    // A statement can deliver further results, a CALL for instance. They are drained before it is
    // given back, otherwise the connection would refuse the next command as out of sync.
    if (complete)
        while (mysql_stmt_next_result(stmt) == 0) {
        }
    // A statement left before its last row is closed, which reads and drops the rest.
    FConn->ReleaseStmt(stmt, cached, !complete);
}

// Drops the result and any edit not yet posted. SQL text, parameters, FRowsAffected and
// FLastInsertId stay, so the same query can be opened again with the same values.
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
    // A row-by-row result still being read occupies the connection, so it has to end before
    // another statement is sent.
    Close();
    EnsureThreadInit();
    if (FParamOrder.empty() && IsTextProtocolStatement(FPreparedSQL)) {
        ExecuteText(wantResult);
        return;
    }
    std::vector<const TValue*> values;
    std::vector<TFieldType> types;
    for (auto& name : FParamOrder) {
        TParam& p = ParamByName(name);
        // Checked for every mark before anything is sent: a forgotten parameter raises an error
        // instead of going out as NULL.
        if (!p.Assigned()) throw TDBError("Der Parameter '" + name + "' hat keinen Wert");
        // Points into FParams, which stays unchanged until the statement has run.
        values.push_back(&p.Value());
    }
    RunStatement(FPreparedSQL, values, wantResult, true);
}

void TQuery::ExecuteText(bool wantResult) {
    MYSQL* m = FConn->FMysql;
    dbschreiber::BeforeStatement(*FConn, FPreparedSQL);
    dbschreiber::TAfterStatement after(*FConn);
    NoteDBRoundTrip();
    if (mysql_real_query(m, FPreparedSQL.data(), (unsigned long)FPreparedSQL.size()) != 0) FConn->Fail("");
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) {
        // A missing result is normal for a statement that returns none. If columns were expected,
        // it means that reading the result failed.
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
        // The lengths belong to the current row only. They are passed along because a cell may
        // contain zero bytes, at which a plain C string would end.
        unsigned long* lens = mysql_fetch_lengths(res);
        std::vector<TValue> r(nf);
        for (unsigned i = 0; i < nf; ++i)
            if (row[i]) r[i] = ParseTextCell(row[i], lens[i], FDefs[i].DataType);
        FRows.push_back(std::move(r));
    }
    mysql_free_result(res);
    while (mysql_next_result(m) == 0) {
        if (MYSQL_RES* more = mysql_store_result(m)) mysql_free_result(more);
    }
    // The fields receive addresses of elements of FDefs, so they are built only when FDefs is
    // complete; a later push_back could move the elements.
    for (size_t i = 0; i < FDefs.size(); ++i) FFields.push_back(TField(this, &FDefs[i], int(i)));
    FRowsAffected = FRows.size();
    FState = TState::dsBrowse;
}

void TQuery::RunStatement(const std::string& sql, const std::vector<const TValue*>& values, bool wantResult,
                          bool fillDataset) {
    // A statement outside a transaction commits by itself, and one that lost a lock race undid all its
    // work: it runs again. Inside a transaction the transaction's own retry runs the whole again.
    RunWriteStatement(*FConn, [&] { RunStatementOnce(sql, values, wantResult, fillDataset); });
}

void TQuery::RunStatementOnce(const std::string& sql, const std::vector<const TValue*>& values,
                              bool wantResult, bool fillDataset) {
    dbschreiber::BeforeStatement(*FConn, sql);
    dbschreiber::TAfterStatement after(*FConn);
    // At most two attempts. The second follows only when the server asks for a new prepare, or
    // when a SELECT met changed columns. On each way out the statement is released once, except
    // when a reader takes it over.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool cached = false;
        MYSQL_STMT* stmt = FConn->PrepareCached(sql, cached);
        try {
            // Also catches a bare "?" in the caller's text, which ParseNamedParams copies without
            // recording a name.
            if (mysql_stmt_param_count(stmt) != values.size())
                throw TDBError("Anzahl der Parameter passt nicht zur Anweisung");
            // Must live until the execute: the library keeps the addresses bound here and reads
            // the values only then.
            TBindBuffer pb;
            std::vector<TFieldType> types;
            for (size_t i = 0; i < values.size(); ++i) {
                TFieldType t = TFieldType::ftUnknown;
                // The types come from the query's own parameters, by position. Post and Delete run
                // their SQL on a helper query without parameters, so their values are bound with
                // ftUnknown.
                if (i < FParamOrder.size()) {
                    if (TParam* p = FindParam(FParamOrder[i])) t = p->DataType();
                }
                types.push_back(t);
            }
            BindParams(pb, values, types);
            if (!values.empty() && mysql_stmt_bind_param(stmt, pb.Binds.data()) != 0)
                throw TDBError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
            // Makes mysql_stmt_store_result compute max_length for each column, from which
            // Bind(true) sizes the text buffers. It has to be set before the result is stored.
            my_bool updateMax = 1;
            mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
            NoteDBRoundTrip();
            if (mysql_stmt_execute(stmt) != 0) {
                unsigned code = mysql_stmt_errno(stmt);
                std::string msg = mysql_stmt_error(stmt);
                // The server refused to execute the outdated statement, so nothing has run and
                // repeating is right for writes too. A second refusal is raised as an error.
                if (code == ER_NEED_REPREPARE && attempt == 0) {
                    FConn->ReleaseStmt(stmt, cached, true);
                    continue;
                }
                if (IsConnectionLost(code)) FConn->FBroken = true;
                throw TDBError(msg, code);
            }
            FRowsAffected = mysql_stmt_affected_rows(stmt);
            FLastInsertId = mysql_stmt_insert_id(stmt);
            // Null when the statement yields no result set, as with a plain INSERT or UPDATE.
            MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
            if (meta) {
                auto reader = std::make_unique<TRowReader>(stmt, meta, FConn->FMysql);
                if (FUnidirectional && fillDataset) {
                    // Rows are fetched as the caller moves on; the statement stays with the reader.
                    reader->Bind(false);
                    FDefs = reader->Defs;
                    FRows.clear();
                    FFields.clear();
                    for (size_t i = 0; i < FDefs.size(); ++i)
                        FFields.push_back(TField(this, &FDefs[i], int(i)));
                    FRecNo = 0;
                    FBof = true;
                    FState = TState::dsBrowse;
                    std::vector<TValue> row;
                    // The first row is read at once so that Eof is right immediately after Open.
                    // With an empty result the reader ends with this block, and the statement
                    // takes the normal release below.
                    if (reader->Fetch(row)) {
                        FRows.push_back(std::move(row));
                        // EndReader needs the flag later, when this function's local variable no
                        // longer exists.
                        reader->Cached = cached;
                        FReader = std::move(reader);
                        return;
                    }
                    FRowsAffected = 0;
                } else {
                    if (mysql_stmt_store_result(stmt) != 0)
                        throw TDBError(mysql_stmt_error(stmt), mysql_stmt_errno(stmt));
                    reader->Bind(true);
                    std::vector<std::vector<TValue>> rows;
                    std::vector<TValue> row;
                    while (reader->Fetch(row)) rows.push_back(std::move(row));
                    // Without fillDataset the rows are still read to the end but then dropped, and
                    // the dataset stays as it was.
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
                FState = TState::dsBrowse;
            }
            while (mysql_stmt_next_result(stmt) == 0) {
            }
            FConn->ReleaseStmt(stmt, cached, false);
            return;
        } catch (const TDBError& e) {
            // Unwinding has already destroyed a local reader, so its metadata is freed before the
            // statement is released as broken.
            FConn->ReleaseStmt(stmt, cached, true);
            if (IsDatabaseUnreachable(e.Code())) NoteDatabaseUnreachable(e.what());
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

// Also holds for row-by-row reading: FRecNo stays 0 and FRows holds the current row, so emptying
// FRows means the end.
bool TQuery::Eof() const {
    return FRecNo >= FRows.size();
}

// Only moves the index. Nothing is run again, and a reader is not rewound.
void TQuery::First() {
    FRecNo = 0;
    FBof = true;
}

void TQuery::Next() {
    if (FReader) {
        std::vector<TValue> row;
        bool more;
        try {
            more = FReader->Fetch(row);
        } catch (...) {
            // With no row left Eof becomes true, so a caller that catches the error and checks Eof
            // does not go on with the old row.
            FRows.clear();
            // The connection's error is looked at before EndReader, because closing the statement
            // talks to the server and may overwrite it.
            if (IsConnectionLost(mysql_errno(FConn->FMysql))) {
                FConn->FBroken = true;
                NoteDatabaseUnreachable(mysql_error(FConn->FMysql));
            }
            EndReader(false);
            throw;
        }
        if (more) {
            // The new row replaces the old one, so memory holds one row however long the result
            // is. References to cells of the previous row end here.
            FRows[0] = std::move(row);
        } else {
            FRows.clear();
            // This also resets FReader; further calls take the branch below and change nothing, as
            // FRows is empty.
            EndReader(true);
        }
        FBof = false;
        return;
    }
    if (FRecNo < FRows.size()) ++FRecNo;
    FBof = false;
}

void TQuery::Prior() {
    if (FRecNo > 0) {
        --FRecNo;
        // Arriving at row 0 does not set FBof; only a further Prior from there does. Going from
        // row 1, the first call moves to row 0 and the second reports the beginning.
        FBof = FRecNo == 0 ? FBof : false;
    } else {
        FBof = true;
    }
}

void TQuery::Last() {
    // Stands on the last row, not behind it: with 3 rows FRecNo is 2 and Eof is false until the
    // next Next.
    FRecNo = FRows.empty() ? 0 : FRows.size() - 1;
    FBof = FRows.empty();
}

TField* TQuery::FindField(std::string_view name) {
    for (auto& f : FFields)
        if (SameText(f.FieldName(), name)) return &f;
    return nullptr;
}

TField& TQuery::FieldByName(std::string_view name) {
    if (TField* f = FindField(name)) return *f;
    throw std::runtime_error("Feld '" + std::string(name) + "' nicht gefunden");
}

// While editing, the fields read the edited copy instead of the stored row. Beyond the last row a
// shared null value is returned, so reading an empty result does not fail.
const TValue& TQuery::CellAt(int index) const {
    static const TValue kNull;
    if (FState == TState::dsEdit || FState == TState::dsInsert) return FEditRow[size_t(index)];
    if (FRecNo >= FRows.size()) return kNull;
    return FRows[FRecNo][size_t(index)];
}

// Marks the column as assigned, and Post writes only such columns. The limit for text counts
// characters, not bytes: with Size 2, "äöü" is kept as "äö". A Size of 0 means no limit.
void TQuery::SetCell(int index, TValue v) {
    if (FState != TState::dsEdit && FState != TState::dsInsert)
        throw std::runtime_error("Datenmenge befindet sich nicht im Editier- oder Einfügemodus");
    const TFieldDef& d = FDefs[size_t(index)];
    // Text columns keep what fits.
    if (d.DataType == TFieldType::ftString && v.Kind() == TValue::TKind::Text && d.Size > 0 &&
        Utf8Length(v.S()) > d.Size)
        v = TValue::Text(Utf8Copy(v.S(), d.Size));
    FEditRow[size_t(index)] = std::move(v);
    FEditAssigned[size_t(index)] = true;
}

// The first column that stems from a real table decides. In a join, columns of other tables can be
// shown but Post leaves them out; computed columns have no table and are skipped as well.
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
    // Works on a copy: the row in FRows keeps the old values, with which Post finds the record in
    // the table.
    FEditRow = FRows[FRecNo];
    FEditAssigned.assign(FDefs.size(), false);
    FState = TState::dsEdit;
}

// Needs only the column definitions, so it also works on an opened result without rows.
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

void TQuery::Post() {
    if (FState != TState::dsEdit && FState != TState::dsInsert) return;
    std::string table = EditTable();
    std::string baseTable;
    for (auto& d : FDefs)
        if (!d.OrgTable.empty()) {
            baseTable = d.OrgTable;
            break;
        }
    std::vector<const TValue*> values;
    std::vector<TValue> keep;
    keep.reserve(FDefs.size() * 2);
    // A separate query on the same connection, so that this one keeps its own SQL, parameters and
    // rows while the statement runs.
    TQuery saved(*FConn);
    if (FState == TState::dsInsert) {
        std::string cols, marks;
        for (size_t i = 0; i < FDefs.size(); ++i) {
            // Unassigned columns are left out, which lets the server apply their defaults. If none
            // is assigned, the statement becomes "INSERT INTO t () VALUES ()", a row made of
            // defaults.
            if (!FEditAssigned[i] || FDefs[i].OrgTable != baseTable || FDefs[i].OrgName.empty()) continue;
            if (!cols.empty()) {
                cols += ", ";
                marks += ", ";
            }
            cols += QuoteIdentifier(FDefs[i].OrgName);
            marks += "?";
            values.push_back(&FEditRow[i]);
        }
        std::string sql = cols.empty() ? "INSERT INTO " + table + " () VALUES ()"
                                       : "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
        saved.FParamOrder.clear();
        saved.RunStatement(sql, values, false, false);
        uint64_t id = saved.FLastInsertId;
        FLastInsertId = id;
        FRowsAffected = saved.FRowsAffected;
        // The generated number goes into the local row, so that a later Edit or Delete can find
        // the record by its key.
        for (size_t i = 0; i < FDefs.size(); ++i)
            if (FDefs[i].AutoIncrement && FDefs[i].OrgTable == baseTable && id)
                FEditRow[i] = TValue::Int(int64_t(id));
        // The new row goes to the end of FRows and becomes the current one, wherever the cursor
        // stood before.
        FRows.push_back(FEditRow);
        FRecNo = FRows.size() - 1;
    } else {
        std::string sets;
        for (size_t i = 0; i < FDefs.size(); ++i) {
            if (!FEditAssigned[i] || FDefs[i].OrgTable != baseTable || FDefs[i].OrgName.empty()) continue;
            // Values set to what they already were are left out. If nothing remains, no UPDATE is
            // sent.
            if (FEditRow[i] == FRows[FRecNo][i]) continue;
            if (!sets.empty()) sets += ", ";
            sets += QuoteIdentifier(FDefs[i].OrgName) + " = ?";
            values.push_back(&FEditRow[i]);
        }
        if (!sets.empty()) {
            std::string where;
            bool haveKey = false;
            for (auto& d : FDefs)
                if (d.PrimaryKey && d.OrgTable == baseTable) haveKey = true;
            // The record is found by its primary key or, when the result has no key column, by all
            // columns of the table except blobs and memos. The comparison "<=>" also matches NULL
            // with NULL, which "=" never does, and LIMIT 1 confines the change to one of several
            // equal rows.
            for (size_t i = 0; i < FDefs.size(); ++i) {
                const TFieldDef& d = FDefs[i];
                if (d.OrgTable != baseTable || d.OrgName.empty()) continue;
                if (haveKey ? !d.PrimaryKey
                            : (d.DataType == TFieldType::ftBlob || d.DataType == TFieldType::ftMemo))
                    continue;
                if (!where.empty()) where += " AND ";
                where += QuoteIdentifier(d.OrgName) + " <=> ?";
                // The old value, not the edited one, so a changed key still finds its record.
                // Changing the name of record 7 to 'b' gives "SET `name` = ? WHERE `id` <=> ?"
                // with the values 'b', 7, in the order of the marks.
                values.push_back(&FRows[FRecNo][i]);
            }
            std::string sql = "UPDATE " + table + " SET " + sets + " WHERE " + where + " LIMIT 1";
            saved.RunStatement(sql, values, false, false);
            FRowsAffected = saved.FRowsAffected;
        }
        FRows[FRecNo] = FEditRow;
    }
    // Reached only if the statement succeeded. After an error the query stays in edit or insert
    // mode with its values, and the caller can post again or cancel.
    FState = TState::dsBrowse;
    FEditRow.clear();
    FEditAssigned.clear();
}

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
    // Picks the record as Post does for an update: by key columns, else by all comparable ones,
    // with the values as they were read.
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
    // Runs only after the server accepted the statement. FRecNo stays and now means the following
    // row; after deleting the last of 3 rows it is 2 with 2 rows left, so Eof is true.
    FRows.erase(FRows.begin() + long(FRecNo));
}

// --- transaction ---------------------------------------------------------------

TTransaction::TTransaction(TDBConnection& conn, TMode mode) : FConn(conn) {
    FConn.StartTransaction(mode == TMode::ReadOnly);
}

// Leaving the scope without Commit or Rollback, for example through an exception, rolls back.
// Errors are swallowed because an exception leaving a destructor would end the program.
TTransaction::~TTransaction() {
    if (!FDone) {
        try {
            FConn.Rollback();
        } catch (...) {
        }
    }
}

void TTransaction::Commit() {
    FConn.Commit();
    // Set only after the commit returned. If it throws, the destructor still rolls back.
    FDone = true;
}

void TTransaction::Rollback() {
    FConn.Rollback();
    FDone = true;
}

} // namespace vyx
