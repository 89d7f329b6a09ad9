/*
 * Shortens the common steps on a query: create and open it, run a statement, or read a field with
 * a fallback for NULL. The read functions look the field up by name in the query's current record
 * and leave its position alone.
 */
#include "common/firedachelper.h"

#include "common/sysformat.h"

namespace vyx {

std::unique_ptr<TQuery> OpenQuery(TDBConnection& conn, std::string_view sql) {
    auto q = std::make_unique<TQuery>(conn, sql);
    q->Open();
    return q;
}

// The query object lives only for this call, so this suits statements without a result set.
void ExecSQLOnConnection(TDBConnection& conn, std::string_view sql) {
    TQuery q(conn, sql);
    q.ExecSQL();
}

bool FieldIsNull(TQuery& q, std::string_view field) {
    return q.FieldByName(field).IsNull();
}

std::string FieldAsStringDef(TQuery& q, std::string_view field, std::string_view def) {
    TField& f = q.FieldByName(field);
    return f.IsNull() ? std::string(def) : f.AsString();
}

int32_t FieldAsIntegerDef(TQuery& q, std::string_view field, int32_t def) {
    TField& f = q.FieldByName(field);
    return f.IsNull() ? def : f.AsInteger();
}

// The default is returned as it stands; `format` applies only to a value that is not NULL.
std::string FieldAsFormattedInt(TQuery& q, std::string_view field, std::string_view format,
                                std::string_view def) {
    TField& f = q.FieldByName(field);
    return f.IsNull() ? std::string(def) : FormatFloat(format, double(f.AsInteger()));
}

std::string FieldAsFormattedDate(TQuery& q, std::string_view field, std::string_view format,
                                 std::string_view def) {
    TField& f = q.FieldByName(field);
    return f.IsNull() ? std::string(def) : FormatDateTime(format, f.AsDateTime());
}

// Only numbers above zero are true: 1 gives true, 0 and -1 give false, and NULL gives `def`.
bool FieldAsBoolDef(TQuery& q, std::string_view field, bool def) {
    TField& f = q.FieldByName(field);
    return f.IsNull() ? def : f.AsInteger() > 0;
}

std::string FieldAsBoolText(TQuery& q, std::string_view field, std::string_view trueText,
                            std::string_view falseText, bool def) {
    return std::string(FieldAsBoolDef(q, field, def) ? trueText : falseText);
}

} // namespace vyx
