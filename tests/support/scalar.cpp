/*
 * Each call opens its own connection through TestConnection, so session settings or temporary
 * tables of the test's other connections do not apply to the query.
 */
#include "support/scalar.h"

#include "common/db.h"
#include "support/testdb.h"

namespace vyx::test {

std::string ScalarText(const std::string& sql, const std::string& keineZeile, const std::string& null) {
    auto conn = TestConnection();
    TQuery q(*conn, sql);
    q.Open();
    if (q.Eof()) return keineZeile;
    return q.Field(0).IsNull() ? null : q.Field(0).AsString();
}

std::string Scalar(const std::string& sql) {
    return ScalarText(sql, "<keine Zeile>", "<NULL>");
}

} // namespace vyx::test
