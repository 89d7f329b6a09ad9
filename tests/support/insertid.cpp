/*
 * Runs an INSERT and asks for its id on the same connection, because LAST_INSERT_ID() is kept per
 * connection.
 */
#include "support/insertid.h"

#include "common/db.h"
#include "support/testdb.h"

namespace vyx::test {

int64_t InsertId(const std::string& sql) {
    auto conn = TestConnection();
    conn->ExecSQL(sql);
    TQuery q(*conn, "SELECT LAST_INSERT_ID()");
    q.Open();
    return q.Field(0).AsLargeInt();
}

} // namespace vyx::test
