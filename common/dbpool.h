#pragma once
// Connections to MariaDB and their pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The error of a write transaction that the server ended before its commit (a lock race: tried again).
inline constexpr const char* kTransactionLostText =
    "Die Transaktion wurde vom Datenbankserver abgebrochen, bevor sie abgeschlossen war.";
// Its code: that of a deadlock (ER_LOCK_DEADLOCK).
inline constexpr unsigned kTransactionLostCode = 1213;

// What users read while the database cannot be reached.
inline constexpr const char* kDatabaseUnreachableText =
    "Die Datenbank ist zurzeit nicht erreichbar. Bitte versuchen Sie es gleich noch einmal.";

// The database cannot be reached: no connection could be made (refused, no route, handshake), the
// connection was lost or the server went away, or a read or write of the connection timed out.
bool IsDatabaseUnreachable(unsigned code);
// A TDBError with such a code.
bool IsDatabaseUnreachable(const std::exception& e);

// One outage is reported once: at the first failure after a working connection the handler is called
// with began = true and the failure's text, at the first connection made after it with began = false
// and how long the outage lasted.
using TDatabaseOutageHandler = std::function<void(bool began, int64_t durationMs, const std::string& what)>;
void SetDatabaseOutageHandler(TDatabaseOutageHandler handler);
void NoteDatabaseUnreachable(const std::string& what);
void NoteDatabaseReachable();
bool DatabaseOutage();
// Whether this thread met an unreachable database since the last clear (a failure that a caller caught
// and raised again as another exception still stems from it).
bool DatabaseUnreachableOnThisThread();
void ClearDatabaseUnreachableOnThisThread();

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
    unsigned WriteTimeoutSec = 600;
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
    // Rolls back and turns autocommit on again; a failure marks the connection broken.
    void EndWithRollback() noexcept;
    void RestoreAutocommit() noexcept;
    st_mysql_stmt* PrepareCached(const std::string& sql, bool& cached);
    void ReleaseStmt(st_mysql_stmt* stmt, bool cached, bool broken);
    void DropStmtCache();

    st_mysql* FMysql = nullptr;
    std::string FDatabase;
    bool FInTransaction = false;
    // A write transaction runs with autocommit off (StartTransaction).
    bool FAutocommitOff = false;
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

} // namespace vyx
