/*
 * Opens, reuses and closes MariaDB connections and keeps track of whether the database can be
 * reached. TDBPool::Acquire takes an idle connection or opens one and wraps it in a handle, whose
 * destructor returns it through Release. Failures in ExecDirect go through Fail, which can mark
 * the connection broken and report an outage; Release then drops a broken connection instead of
 * keeping it. A write transaction starts with StartTransaction and must end in Commit or Rollback,
 * which also switch autocommit back on. The outage state is shared by the process, while the mark
 * of a failed access belongs to one thread.
 */
#include "common/dbpool.h"

#include <algorithm>
#include <atomic>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "common/dbmysql.h"
#include "common/dbquery.h"
#include "common/dbrundgaenge.h"
#include "common/dbschreiber.h"

namespace vyx {

namespace {
std::atomic<uint64_t> gRoundTrips{0};
} // namespace

uint64_t DBRoundTrips() noexcept {
    return gRoundTrips.load(std::memory_order_relaxed);
}

void NoteDBRoundTrip() noexcept {
    // Called before the request goes out, so failed attempts count as well. Relaxed order is
    // enough because no other data depends on the counter.
    gRoundTrips.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A soft limit for each connection: statements in use are not evicted, so the cache can exceed it.
constexpr size_t kStmtCacheMax = 128;

// mysql_library_init is not thread-safe, so a global object runs it during static initialisation.
struct TMysqlLibInit {
    TMysqlLibInit() { mysql_library_init(0, nullptr, nullptr); }
} gMysqlLibInit;

struct TThreadInit {
    TThreadInit() { mysql_thread_init(); }
    ~TThreadInit() { mysql_thread_end(); }
};

} // namespace

namespace dbmysql {

// After these codes the connection itself is finished. A failed attempt to connect is not among
// them; IsDatabaseUnreachable adds that.
bool IsConnectionLost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == ER_CONNECTION_KILLED ||
           code == CR_SSL_CONNECTION_ERROR || code == CR_SERVER_LOST_EXTENDED || code == ER_SERVER_SHUTDOWN;
}

void EnsureThreadInit() {
    // The constructor runs at the first call on each thread and the destructor when that thread
    // ends, which pairs mysql_thread_init with mysql_thread_end.
    thread_local TThreadInit init;
}

} // namespace dbmysql

using namespace dbmysql;

// --- reachability --------------------------------------------------------------

bool IsDatabaseUnreachable(unsigned code) {
    // A read or write time-out of the connection ends as a lost connection (CR_SERVER_LOST).
    // ER_UNKNOWN_COM_ERROR is the answer of a Galera node outside the primary component ("WSREP has not
    // yet prepared node for application use"); ER_ERROR_DURING_COMMIT that of a commit it could not
    // replicate.
    return IsConnectionLost(code) || code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR ||
           code == CR_UNKNOWN_HOST || code == CR_IPSOCK_ERROR || code == ER_UNKNOWN_COM_ERROR ||
           code == ER_ERROR_DURING_COMMIT;
}

bool IsDatabaseUnreachable(const std::exception& e) {
    // The pointer form of the cast yields null for other exception types, and those do not count
    // as an outage.
    auto* db = dynamic_cast<const TDBError*>(&e);
    return db && IsDatabaseUnreachable(db->Code());
}

namespace {
// Changed only under gOutageLock, together with the start time and handler below. It is atomic so
// that the frequent check in a normal state needs no lock.
std::atomic<bool> gOutage{false};
std::mutex gOutageLock;
int64_t gOutageSinceMs = 0;
TDatabaseOutageHandler gOutageHandler;
// Stays set until the thread clears it; a later successful access does not reset it.
thread_local bool tUnreachableHere = false;

// The steady clock keeps outage durations right when the system time is changed.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void SetDatabaseOutageHandler(TDatabaseOutageHandler handler) {
    std::lock_guard<std::mutex> l(gOutageLock);
    gOutageHandler = std::move(handler);
}

void NoteDatabaseUnreachable(const std::string& what) {
    // Set before the early return: a thread that fails during an outage already known must still
    // get its own mark.
    tUnreachableHere = true;
    if (gOutage.load(std::memory_order_relaxed)) return;
    TDatabaseOutageHandler handler;
    {
        std::lock_guard<std::mutex> l(gOutageLock);
        // Checked again under the lock, so that of several threads failing at once only one
        // reports the outage.
        if (gOutage.load(std::memory_order_relaxed)) return;
        gOutage = true;
        gOutageSinceMs = SteadyMs();
        handler = gOutageHandler;
    }
    // Called on a copy after the lock is released, so the handler may itself call
    // SetDatabaseOutageHandler without a deadlock.
    if (handler) handler(true, 0, what);
}

void NoteDatabaseReachable() {
    if (!gOutage.load(std::memory_order_relaxed)) return;
    TDatabaseOutageHandler handler;
    int64_t duration;
    {
        std::lock_guard<std::mutex> l(gOutageLock);
        if (!gOutage.load(std::memory_order_relaxed)) return;
        gOutage = false;
        // Must be taken under the lock, before a new outage can overwrite the start: begun at
        // 10000 and ended at 14500, it lasted 4500 ms.
        duration = SteadyMs() - gOutageSinceMs;
        handler = gOutageHandler;
    }
    if (handler) handler(false, duration, std::string());
}

bool DatabaseOutage() {
    return gOutage.load(std::memory_order_relaxed);
}

bool DatabaseUnreachableOnThisThread() {
    return tUnreachableHere;
}

void ClearDatabaseUnreachableOnThisThread() {
    tUnreachableHere = false;
}

// --- connection ----------------------------------------------------------------

TDBConnection::~TDBConnection() {
    dbschreiber::WritesEnded(*this);
    // Statements are closed while their connection is still open, so that the server can release
    // them too.
    DropStmtCache();
    // Null when mysql_init failed in Connect.
    if (FMysql) mysql_close(FMysql);
}

// Closes statements marked InUse as well, so no query may still hold one from this cache.
void TDBConnection::DropStmtCache() {
    for (auto& [sql, c] : FStmtCache) mysql_stmt_close(c.Stmt);
    FStmtCache.clear();
}

std::unique_ptr<TDBConnection> TDBConnection::Connect(const TDBConfig& config) {
    EnsureThreadInit();
    // Owned from the start, so each throw below also closes the MySQL handle. The options must all
    // be set before mysql_real_connect, which is when they take effect.
    std::unique_ptr<TDBConnection> c(new TDBConnection());
    c->FMysql = mysql_init(nullptr);
    if (!c->FMysql) throw TDBError("mysql_init fehlgeschlagen");
    mysql_options(c->FMysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned timeout = config.ConnectTimeoutSec;
    mysql_options(c->FMysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    unsigned rt = config.ReadTimeoutSec, wt = config.WriteTimeoutSec;
    mysql_options(c->FMysql, MYSQL_OPT_READ_TIMEOUT, &rt);
    mysql_options(c->FMysql, MYSQL_OPT_WRITE_TIMEOUT, &wt);
    // Without this the client library would use a Unix socket for the host name localhost.
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(c->FMysql, MYSQL_OPT_PROTOCOL, &proto);
    if (config.UseSSL) {
        my_bool on = 1;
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
    // A null name connects without a default schema.
    const char* db = config.Database.empty() ? nullptr : config.Database.c_str();
    NoteDBRoundTrip();
    if (!mysql_real_connect(c->FMysql, config.Host.c_str(), config.User.c_str(), config.Password.c_str(), db,
                            config.Port, nullptr, 0)) {
        // Both are copied out before the throw, because unwinding destroys c and with it the
        // handle they are read from.
        std::string msg = mysql_error(c->FMysql);
        unsigned code = mysql_errno(c->FMysql);
        if (IsDatabaseUnreachable(code)) NoteDatabaseUnreachable(msg);
        throw TDBError(msg, code);
    }
    NoteDatabaseReachable();
    c->FDatabase = config.Database;
    return c;
}

// Does not return. It reads the handle's last error, so no other call on the connection may come
// between the failure and this one. With an empty what, the message is the server's text alone.
void TDBConnection::Fail(const std::string& what) {
    unsigned code = mysql_errno(FMysql);
    if (IsConnectionLost(code) || code == CR_CONNECTION_ERROR) FBroken = true;
    std::string msg = what.empty() ? std::string(mysql_error(FMysql)) : what + ": " + mysql_error(FMysql);
    if (IsDatabaseUnreachable(code)) NoteDatabaseUnreachable(msg);
    throw TDBError(msg, code);
}

uint64_t TDBConnection::ExecDirect(std::string_view sql) {
    EnsureThreadInit();
    dbschreiber::BeforeStatement(*this, sql);
    // A local object, so its destructor runs on each way out, including the exception from Fail.
    dbschreiber::TAfterStatement after(*this);
    NoteDBRoundTrip();
    if (mysql_real_query(FMysql, sql.data(), (unsigned long)sql.size()) != 0) Fail("");
    uint64_t affected = 0;
    // A CALL can return several results. Each has to be fetched and freed, or the next command on
    // this connection fails as out of sync. Rows are discarded; affected rows are added up, so
    // parts that change 3 and 2 rows give 5.
    do {
        if (MYSQL_RES* res = mysql_store_result(FMysql)) {
            mysql_free_result(res);
        } else if (mysql_field_count(FMysql) == 0) {
            affected += mysql_affected_rows(FMysql);
        } else {
            // No result although the statement has columns means that fetching it failed.
            Fail("");
        }
    } while (mysql_next_result(FMysql) == 0);
    return affected;
}

uint64_t TDBConnection::ExecSQL(std::string_view sql) {
    TQuery q(*this, sql);
    q.ExecSQL();
    return q.RowsAffected();
}

// A write transaction runs with autocommit off and a savepoint at its start. A cluster node that aborts
// the transaction for a replicated one may not say so to the next prepared statement: that statement
// then runs as if no transaction had been started. With autocommit off it cannot commit by itself, and
// the savepoint, which the abort removes, tells at the commit that the work did not run in one piece.
namespace {
constexpr std::string_view kSavepoint = "vyx_transaktion";
}

void TDBConnection::StartTransaction(bool readOnly) {
    // Leaves autocommit alone. FAutocommitOff therefore stays false, and that is how Commit and
    // Rollback recognise the simple case.
    if (readOnly) {
        ExecDirect("START TRANSACTION READ ONLY");
        FInTransaction = true;
        return;
    }
    // With autocommit off the next statement opens a transaction by itself, so no START
    // TRANSACTION is needed.
    ExecDirect("SET autocommit = 0");
    // Set before the savepoint is tried, so that EndWithRollback knows it has autocommit to
    // restore if that fails.
    FAutocommitOff = true;
    FInTransaction = true;
    try {
        ExecDirect("SAVEPOINT " + std::string(kSavepoint));
    } catch (...) {
        EndWithRollback();
        throw;
    }
}

void TDBConnection::Commit() {
    if (!FAutocommitOff) {
        // Cleared first, so that a failing COMMIT does not make the pool roll back again on
        // release.
        FInTransaction = false;
        ExecDirect("COMMIT");
        return;
    }
    try {
        // Still in the transaction: its writes stay among the open writers until the COMMIT is through.
        try {
            // Doubles as the test that the transaction is still the one started. If a node aborts
            // it after the second of three updates, the third runs in a new transaction without
            // the savepoint; this statement then fails, and the third update is rolled back
            // instead of being committed alone.
            ExecDirect("RELEASE SAVEPOINT " + std::string(kSavepoint));
        } catch (const TDBError& e) {
            if (e.Code() != ER_SP_DOES_NOT_EXIST) throw;
            // Gives the lost transaction its own code, so callers can tell it from other errors,
            // which pass through unchanged.
            throw TDBError(kTransactionLostText, kTransactionLostCode);
        }
        FInTransaction = false;
        ExecDirect("COMMIT");
    } catch (...) {
        // Cannot throw, so the rethrow below still delivers the original error.
        EndWithRollback();
        throw;
    }
    // Committed: a failure from here on only makes the connection unusable.
    RestoreAutocommit();
}

void TDBConnection::Rollback() {
    FInTransaction = false;
    if (!FAutocommitOff) {
        ExecDirect("ROLLBACK");
        return;
    }
    try {
        ExecDirect("ROLLBACK");
    } catch (...) {
        // The state of the transaction is now unknown, so the connection must not return to the
        // pool.
        FBroken = true;
        throw;
    }
    RestoreAutocommit();
}

// The form of Rollback for catch blocks: a failure here only marks the connection broken and does
// not replace the error being handled.
void TDBConnection::EndWithRollback() noexcept {
    FInTransaction = false;
    try {
        ExecDirect("ROLLBACK");
    } catch (...) {
        FBroken = true;
    }
    RestoreAutocommit();
}

void TDBConnection::RestoreAutocommit() noexcept {
    if (!FAutocommitOff) return;
    try {
        // Has to come after COMMIT or ROLLBACK, because switching autocommit from 0 to 1 commits
        // whatever is still open.
        ExecDirect("SET autocommit = 1");
        FAutocommitOff = false;
    } catch (...) {
        FBroken = true;
    }
}

// Reports failure by returning false and leaves FBroken alone, so the caller has to discard the
// connection, as Acquire does. Both results feed the outage state.
bool TDBConnection::Ping() {
    EnsureThreadInit();
    NoteDBRoundTrip();
    if (mysql_ping(FMysql) != 0) {
        if (IsDatabaseUnreachable(mysql_errno(FMysql))) NoteDatabaseUnreachable(mysql_error(FMysql));
        return false;
    }
    NoteDatabaseReachable();
    return true;
}

std::string TDBConnection::ServerVersion() const {
    return mysql_get_server_info(FMysql);
}

void TDBConnection::SelectDatabase(const std::string& name) {
    NoteDBRoundTrip();
    if (mysql_select_db(FMysql, name.c_str()) != 0) Fail("");
    FDatabase = name;
    // Unqualified table names in the cached statements were resolved against the previous
    // database.
    DropStmtCache();
}

// The caller must pass the returned cached flag on to ReleaseStmt, which uses it to decide between
// keeping and closing the statement.
MYSQL_STMT* TDBConnection::PrepareCached(const std::string& sql, bool& cached) {
    auto it = FStmtCache.find(sql);
    // One statement cannot serve two open queries. If the same SQL is already in use, a second
    // statement is prepared that stays outside the cache and is closed on release.
    if (it != FStmtCache.end() && !it->second.InUse) {
        it->second.InUse = true;
        cached = true;
        return it->second.Stmt;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(FMysql);
    if (!stmt) Fail("mysql_stmt_init");
    NoteDBRoundTrip();
    if (mysql_stmt_prepare(stmt, sql.data(), (unsigned long)sql.size()) != 0) {
        // Read before the statement is closed, since the error belongs to it.
        std::string msg = mysql_stmt_error(stmt);
        unsigned code = mysql_stmt_errno(stmt);
        mysql_stmt_close(stmt);
        if (IsConnectionLost(code)) FBroken = true;
        if (IsDatabaseUnreachable(code)) NoteDatabaseUnreachable(msg);
        throw TDBError(msg, code);
    }
    cached = false;
    if (it == FStmtCache.end()) {
        if (FStmtCache.size() >= kStmtCacheMax) {
            // Evicts all statements not in use at once, not just the oldest. With 128 cached and 3
            // in use, 3 remain and the new one makes 4; with all 128 in use the cache grows to
            // 129.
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

void TDBConnection::ReleaseStmt(MYSQL_STMT* stmt, bool cached, bool broken) {
    if (!cached) {
        mysql_stmt_close(stmt);
        return;
    }
    // Only the statement handle is known here, not its SQL key, so the cache is searched by value.
    for (auto it = FStmtCache.begin(); it != FStmtCache.end(); ++it) {
        if (it->second.Stmt == stmt) {
            if (broken) {
                mysql_stmt_close(stmt);
                FStmtCache.erase(it);
            } else {
                // Frees the last result so that the statement can be executed again by its next
                // user.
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

// Leaves the source without pool and connection, so its destructor returns nothing a second time.
TDBConnectionHandle::TDBConnectionHandle(TDBConnectionHandle&& o) noexcept
    : FPool(std::move(o.FPool)), FConn(std::move(o.FConn)) {}

TDBConnectionHandle& TDBConnectionHandle::operator=(TDBConnectionHandle&& o) noexcept {
    if (this != &o) {
        // The connection held so far goes back first; merely overwriting it would close it without
        // lowering the pool's in-use count.
        if (FPool && FConn) FPool->Release(std::move(FConn));
        FPool = std::move(o.FPool);
        FConn = std::move(o.FConn);
    }
    return *this;
}

TDBConnectionHandle::~TDBConnectionHandle() {
    // Going through Release also ends a transaction left open, for instance by an exception. The
    // shared pointer keeps the pool alive until then.
    if (FPool && FConn) FPool->Release(std::move(FConn));
}

std::shared_ptr<TDBPool> TDBPool::Create(TDBConfig config, TOptions options) {
    // Shared ownership is required: Acquire calls shared_from_this.
    return std::shared_ptr<TDBPool>(new TDBPool(std::move(config), std::move(options)));
}

TDBPool::TDBPool(TDBConfig config, TOptions options)
    : FConfig(std::move(config)), FOptions(std::move(options)) {
    FLastCleanupMs = NowMs();
}

TDBPool::~TDBPool() {
    CloseAll();
}

int64_t TDBPool::NowMs() const {
    // A clock set in the options replaces the system one for all expiry decisions.
    if (FOptions.ClockMs) return FOptions.ClockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TDBConnectionHandle TDBPool::Acquire() {
    std::unique_ptr<TDBConnection> conn;
    int64_t now = NowMs();
    {
        std::lock_guard<std::mutex> l(FLock);
        if (now - FLastCleanupMs >= FOptions.CleanupIntervalMs) CleanupLocked(now);
        // Raises at the limit instead of waiting for a connection to come back.
        if (FInUse >= FOptions.MaximumItems)
            throw TDBError("Maximale Anzahl der Datenbankverbindungen (" +
                           std::to_string(FOptions.MaximumItems) + ") erreicht.");
        if (!FIdle.empty()) {
            // The most recently returned connection is taken first, so surplus ones stay idle long
            // enough to expire.
            conn = std::move(FIdle.back());
            FIdle.pop_back();
        }
        // The slot is reserved before the lock is released. Connecting takes time, and other
        // threads acquiring meanwhile must already see it to respect the maximum.
        ++FInUse;
    }
    try {
        // A connection idle for a while is checked before use.
        if (conn && now - conn->FLastUsedMs > 5000 && !conn->Ping()) conn.reset();
        // Reached when none was idle or the idle one did not answer the ping.
        if (!conn) conn = TDBConnection::Connect(FConfig);
    } catch (...) {
        std::lock_guard<std::mutex> l(FLock);
        // Gives the reserved slot back; otherwise each failed connect would lower the pool's
        // capacity for good.
        --FInUse;
        throw;
    }
    return TDBConnectionHandle(shared_from_this(), std::move(conn));
}

void TDBPool::Release(std::unique_ptr<TDBConnection> conn) {
    int64_t now = NowMs();
    // Done before taking the lock, since the rollback waits for the server and would hold up other
    // threads.
    if (conn->FInTransaction) {
        try {
            conn->Rollback();
        } catch (...) {
            conn->FBroken = true;
        }
    }
    std::lock_guard<std::mutex> l(FLock);
    --FInUse;
    // A connection that lost its server takes the idle ones with it: they went to the same server, and the
    // next ones are opened afresh (to the next host of a fail-over list when that server is away).
    if (conn->FBroken) FIdle.clear();
    // Counted after the decrement: with a maximum of 10, nine others in use and none idle make 9,
    // so this one is kept. A connection not kept is closed when conn is destroyed.
    if (!conn->FBroken && FIdle.size() + FInUse < FOptions.MaximumItems) {
        conn->FLastUsedMs = now;
        FIdle.push_back(std::move(conn));
    }
    if (now - FLastCleanupMs >= FOptions.CleanupIntervalMs) CleanupLocked(now);
}

// The caller must hold FLock. With an expiry of 60000 ms, a connection last used at 5000 is closed
// by a cleanup at 65000 or later. Connections in use are not in FIdle and are not touched.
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
    // The clock is read under the lock here, so a clock from the options must not call back into
    // the pool.
    CleanupLocked(NowMs());
}

void TDBPool::CloseAll() {
    // Declared outside the locked block, so the connections are closed only after the lock is
    // released. Those in use are unaffected, and the pool can still hand out new ones.
    std::vector<std::unique_ptr<TDBConnection>> idle;
    {
        std::lock_guard<std::mutex> l(FLock);
        idle.swap(FIdle);
    }
}

unsigned TDBPool::InUse() const {
    std::lock_guard<std::mutex> l(FLock);
    // Includes slots whose connection is still being opened.
    return FInUse;
}

unsigned TDBPool::Idle() const {
    std::lock_guard<std::mutex> l(FLock);
    return unsigned(FIdle.size());
}

unsigned TDBPool::Physical() const {
    std::lock_guard<std::mutex> l(FLock);
    // Both numbers are read under one lock, so a connection changing sides is neither missed nor
    // counted twice.
    return unsigned(FIdle.size()) + FInUse;
}

} // namespace vyx
