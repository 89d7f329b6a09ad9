/*
 * Creates a database for this process on first use and hands out its options. TestDatabase runs
 * Create once; TestDBConfig, TestConnection, ExecScript and ScratchDatabase all go through it, so
 * whichever comes first triggers the creation. Administrative statements use the C client directly
 * through RawConnect and RunMulti, while tests get a TDBConnection. Exit handlers drop the
 * databases unless VYX_TEST_KEEP_DB is set.
 */
#include "support/testdb.h"

#include <cstdlib>
#include <mutex>
#include <mysql.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "common/version.h"

namespace vyx::test {

namespace {
std::once_flag gOnce;
TDatabaseOptions gOptions;
// Set once the database exists, so that the exit handler does not try to drop one that was not
// made.
bool gCreated = false;

// A variable set to an empty text counts as missing. Without a default that raises an error;
// passing "" as the default makes a variable optional, as for the CA.
std::string Env(const char* name, const char* def = nullptr) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
    if (def) return def;
    throw std::runtime_error(std::string("Umgebungsvariable ") + name +
                             " fehlt: die Tests laufen mit ./test.sh gegen die private MariaDB.");
}

// The caller owns the returned handle and must close it. An empty `db` connects without choosing a
// database, which is needed while it does not exist yet or is being dropped.
MYSQL* RawConnect(const std::string& db, bool multi) {
    MYSQL* m = mysql_init(nullptr);
    my_bool on = 1;
    // Encryption is demanded in either case; the certificate check is switched on here when a CA
    // file is given.
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    std::string ca = Env("VYX_TEST_DB_CA", "");
    if (!ca.empty()) {
        mysql_options(m, MYSQL_OPT_SSL_CA, ca.c_str());
        mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned port = unsigned(std::atoi(Env("VYX_TEST_DB_PORT").c_str()));
    if (!mysql_real_connect(m, Env("VYX_TEST_DB_HOST").c_str(), Env("VYX_TEST_DB_USER").c_str(),
                            Env("VYX_TEST_DB_PASSWORD").c_str(), db.empty() ? nullptr : db.c_str(), port,
                            nullptr, multi ? CLIENT_MULTI_STATEMENTS : 0)) {
        // Copied before the close, because the text belongs to the handle.
        std::string e = mysql_error(m);
        mysql_close(m);
        throw std::runtime_error("Testdatenbank nicht erreichbar: " + e);
    }
    return m;
}

void RunMulti(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), (unsigned long)sql.size()) != 0)
        throw std::runtime_error(std::string("SQL fehlgeschlagen: ") + mysql_error(m));
    do {
        // The result of each statement must be fetched before the next can run on this connection.
        // A null result is normal for a statement without columns; with columns expected it means
        // that fetching failed.
        if (MYSQL_RES* r = mysql_store_result(m))
            mysql_free_result(r);
        else if (mysql_field_count(m) != 0)
            throw std::runtime_error(std::string("SQL fehlgeschlagen: ") + mysql_error(m));
    } while (mysql_next_result(m) == 0);
    // mysql_next_result gives 0 for another result, -1 at the end and a positive value on error.
    // The loop ends on both of the latter, so an error in a later statement shows only here.
    if (mysql_errno(m)) throw std::runtime_error(std::string("SQL fehlgeschlagen: ") + mysql_error(m));
}

void DropAtExit() {
    if (!gCreated || std::getenv("VYX_TEST_KEEP_DB")) return;
    // Nothing may escape an exit handler, as an exception there would terminate the process.
    try {
        MYSQL* m = RawConnect("", false);
        std::string sql = "DROP DATABASE IF EXISTS `" + gOptions.Database + "`";
        mysql_real_query(m, sql.data(), (unsigned long)sql.size());
        mysql_close(m);
    } catch (...) {
    }
}

void Create() {
    std::random_device rd;
    // Process id and a random number below 100000, such as vyxtest_4711_58203, keep test processes
    // on the same server apart.
    gOptions.Database = "vyxtest_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 100000);
    gOptions.Hostname = Env("VYX_TEST_DB_HOST");
    gOptions.Port = std::atoi(Env("VYX_TEST_DB_PORT").c_str());
    gOptions.User = Env("VYX_TEST_DB_USER");
    gOptions.Passwort = Env("VYX_TEST_DB_PASSWORD");
    gOptions.CACertificate = Env("VYX_TEST_DB_CA", "");
    std::string schemaPath = Env("VYX_SCHEMA_SQL", VYX_SOURCE_DIR "/db/schema.sql");
    std::string schema;
    if (!ReadFileBytes(schemaPath, schema)) throw std::runtime_error("Schema nicht lesbar: " + schemaPath);
    MYSQL* m = RawConnect("", true);
    try {
        // USE lasts for the connection, so the schema below must run on the same handle to land in
        // the new database.
        RunMulti(m, "CREATE DATABASE `" + gOptions.Database +
                        "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci; USE `" + gOptions.Database +
                        "`");
        // Marked and registered before the schema is loaded, so a database whose schema fails is
        // still dropped at exit.
        gCreated = true;
        std::atexit(DropAtExit);
        RunMulti(m, schema);
    } catch (...) {
        mysql_close(m);
        throw;
    }
    mysql_close(m);
}
} // namespace

const TDatabaseOptions& TestDatabase() {
    std::call_once(gOnce, Create);
    return gOptions;
}

TDBConfig TestDBConfig() {
    const TDatabaseOptions& o = TestDatabase();
    TDBConfig c;
    c.Host = o.Hostname;
    c.Port = unsigned(o.Port);
    c.User = o.User;
    c.Password = o.Passwort;
    c.Database = o.Database;
    c.CACertificate = o.CACertificate;
    return c;
}

std::unique_ptr<TDBConnection> TestConnection() {
    return TDBConnection::Connect(TestDBConfig());
}

void ExecScript(const std::string& sql) {
    // A connection of its own for each script: session settings made in it end with the close and
    // do not reach the test's other connections.
    MYSQL* m = RawConnect(TestDatabase().Database, true);
    try {
        RunMulti(m, sql);
    } catch (...) {
        mysql_close(m);
        throw;
    }
    mysql_close(m);
}

TDatabaseOptions ScratchDatabase(const std::string& suffix) {
    TDatabaseOptions o = TestDatabase();
    // The name builds on the main test database: suffix "import" gives vyxtest_4711_58203_import.
    // The DROP below makes a second call with the same suffix start empty again.
    o.Database = o.Database + "_" + suffix;
    MYSQL* m = RawConnect("", true);
    try {
        RunMulti(m, "DROP DATABASE IF EXISTS `" + o.Database + "`; CREATE DATABASE `" + o.Database +
                        "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    } catch (...) {
        mysql_close(m);
        throw;
    }
    mysql_close(m);
    // Constructed before the exit handler is registered, so at exit the handler runs first and
    // still finds the list intact. A name listed twice does no harm because of IF EXISTS.
    static std::vector<std::string> scratch;
    scratch.push_back(o.Database);
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit([] {
            if (std::getenv("VYX_TEST_KEEP_DB")) return;
            try {
                MYSQL* c = RawConnect("", false);
                for (auto& db : scratch) {
                    std::string sql = "DROP DATABASE IF EXISTS `" + db + "`";
                    mysql_real_query(c, sql.data(), (unsigned long)sql.size());
                }
                mysql_close(c);
            } catch (...) {
            }
        });
    }
    return o;
}

void TruncateTables(std::initializer_list<const char*> tables) {
    // With the checks off, the order of the tables does not matter and rows still referenced
    // elsewhere can go. DELETE, unlike TRUNCATE, does not set AUTO_INCREMENT counters back, so
    // tests should not expect ids to start at 1 again.
    std::string sql = "SET FOREIGN_KEY_CHECKS=0;";
    for (const char* t : tables) sql += std::string("DELETE FROM `") + t + "`;";
    sql += "SET FOREIGN_KEY_CHECKS=1;";
    ExecScript(sql);
}

} // namespace vyx::test
