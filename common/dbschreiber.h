#pragma once
// Ids that a client pages by are handed out at insert and become visible at commit, so a reader that
// goes by ids must stop below the lowest id still being written. A table registered here is watched:
// before a statement of this process inserts into it, its connection records the lowest id the
// statement can give (the highest id stored, plus one), and drops the record once the row is committed
// or rolled back (after the statement without a transaction, after the commit or rollback within one).
// A reader starts a snapshot together with those records and hands out only ids below the lowest one.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vyx {

class TDBConnection;

// Watches inserts into `table` (its key column `idColumn`); repeated calls change nothing.
void WatchPagedTable(const std::string& table, const std::string& idColumn = "ID");

// Starts a read-only transaction with a consistent snapshot on `conn` and returns the first id of `table`
// that the snapshot may not show completely: the lowest id still being written, or kNoOpenWriter. The
// caller commits. On a connection already in a transaction nothing is started and kNoOpenWriter returned.
inline constexpr int64_t kNoOpenWriter = std::numeric_limits<int64_t>::max();
int64_t StartPagedSnapshot(TDBConnection& conn, const std::string& table);

// The table a statement inserts into ("INSERT [IGNORE] [INTO] t ...", "REPLACE ..."), lower case; empty
// for any other statement.
std::string InsertTargetTable(std::string_view sql);

namespace dbschreiber {
// Called by the database layer: before a statement (records a floor when it inserts into a watched
// table), and once the connection's writes are committed or rolled back.
void BeforeStatement(TDBConnection& conn, std::string_view sql);
void WritesEnded(const TDBConnection& conn) noexcept;
// Ends the connection's records after a statement outside a transaction.
class TAfterStatement {
public:
    explicit TAfterStatement(TDBConnection& conn) : FConn(conn) {}
    ~TAfterStatement();
    TAfterStatement(const TAfterStatement&) = delete;
    TAfterStatement& operator=(const TAfterStatement&) = delete;

private:
    TDBConnection& FConn;
};
} // namespace dbschreiber

} // namespace vyx
