/*
 * Runs a MariaDB server of its own in a temporary folder and steers it by signals. Start installs
 * the data folder, launches the process, waits until root can query it over the socket, and then
 * creates user, database and schema if they are not there yet. Port, password and data outlive
 * Stop and Kill, so after another Start clients reconnect with the same options. Set-up and checks
 * go over the Unix socket as root, while Options() describes the TLS login over TCP for the server
 * under test.
 */
#include "support/privatedb.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <mysql.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "common/version.h"

namespace vyx::test {

namespace {
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Hex digits only, so the password can stand in the quotes of the CREATE USER statement without
// escaping.
std::string RandomHex(size_t n) {
    static const char* digits = "0123456789abcdef";
    std::random_device rd;
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[rd() % 16];
    return s;
}

bool IsRoot() {
    return geteuid() == 0;
}
} // namespace

TPrivateMariaDB::TPrivateMariaDB() {
    // The port is still missing here; Start fills it in once the server is ready.
    FOptions.Hostname = "127.0.0.1";
    FOptions.User = "vyxweb";
    FOptions.Passwort = RandomHex(32);
    FOptions.Database = "vyxprivat";
    FOptions.CACertificate = Env("VYX_TEST_DB_CA");
}

TPrivateMariaDB::~TPrivateMariaDB() {
    Stop();
}

bool TPrivateMariaDB::Install(std::string* error) {
    if (FInstalled) return true;
    // The "normal" method gives root an empty password instead of tying it to the system user,
    // which is what RootConnect logs in with.
    std::vector<std::string> args = {
        "/usr/bin/mariadb-install-db",    "--no-defaults",
        "--datadir=" + FDir.File("data"), "--auth-root-authentication-method=normal",
        "--lower-case-table-names=1",     "--skip-test-db"};
    // mariadbd refuses to run as root unless told so by name; the same holds for the server start
    // below.
    if (IsRoot()) args.push_back("--user=root");
    TProgramResult r = RunProgram(args, 120000);
    if (!r.Started || r.ExitCode != 0) {
        if (error) *error = "mariadb-install-db fehlgeschlagen: " + r.Output;
        return false;
    }
    // Set only after success, so a failed installation is tried again at the next Start.
    FInstalled = true;
    return true;
}

bool TPrivateMariaDB::Start(std::string* error) {
    if (Running()) return true;
    const std::string ca = FOptions.CACertificate;
    if (ca.empty()) {
        if (error) *error = "VYX_TEST_DB_CA fehlt";
        return false;
    }
    // The server's certificate and key are expected beside the CA file.
    const std::string ssl = ExtractFilePath(ca);
    if (!Install(error)) return false;
    // Only the first start may choose a port, with up to three tries in case another process takes
    // it in between. A restart must keep the port that clients already know, so it gets one try.
    const bool first = FPort == 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (first) FPort = FreeLoopbackPort();
        // The socket file of a killed server stays behind. It is removed so that WaitReady sees
        // only the one the new process makes.
        ForceDirectories(FDir.File("tmp"));
        ::unlink(FDir.File("sock").c_str());
        std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                         "--no-defaults",
                                         "--datadir=" + FDir.File("data"),
                                         "--tmpdir=" + FDir.File("tmp"),
                                         "--pid-file=" + FDir.File("mariadbd.pid"),
                                         "--socket=" + FDir.File("sock"),
                                         "--port=" + std::to_string(FPort),
                                         "--bind-address=127.0.0.1",
                                         "--lower-case-table-names=1",
                                         "--character-set-server=utf8mb4",
                                         "--collation-server=utf8mb4_general_ci",
                                         "--ssl-cert=" + ssl + "server-cert.pem",
                                         "--ssl-key=" + ssl + "server-key.pem",
                                         "--ssl-ca=" + ca,
                                         "--max-connections=400",
                                         "--skip-log-bin",
                                         "--skip-name-resolve",
                                         "--innodb-buffer-pool-size=32M",
                                         "--innodb-log-file-size=16M",
                                         "--log-error=" + FDir.File("error.log")};
        if (IsRoot()) args.push_back("--user=root");
        FProcess = std::make_unique<TChildProcess>();
        if (!FProcess->Start(args, FDir.File("mariadbd.out"), error)) return false;
        FFrozen = false;
        // Up to 60 s for each try; a process that ends early fails at once.
        if (WaitReady(60000)) break;
        FProcess->Stop();
        if (!first || attempt == 2) {
            std::string log;
            ReadFileBytes(FDir.File("error.log"), log);
            // Only the last 2000 bytes of the log go into the message: with 5000 bytes it begins
            // at 3000, with fewer than 2000 at 0.
            if (error)
                *error = "mariadbd startet nicht: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
            return false;
        }
    }
    FOptions.Port = FPort;
    // The user and the database once; a restart finds them in the data folder.
    std::string schema;
    // Scalar gives "" on failure, which counts as "no user" here, and the statements below then
    // report the error.
    if (Scalar("SELECT COUNT(*) FROM mysql.user WHERE user='vyxweb'") != "1") {
        if (!Exec("CREATE USER 'vyxweb'@'127.0.0.1' IDENTIFIED BY '" + FOptions.Passwort + "' REQUIRE SSL",
                  error) ||
            !Exec("GRANT ALL PRIVILEGES ON `vyxprivat`.* TO 'vyxweb'@'127.0.0.1'", error) ||
            !Exec("CREATE DATABASE `vyxprivat` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", error))
            return false;
        // VYX_SCHEMA_SQL replaces the schema of the source tree when set.
        std::string path = Env("VYX_SCHEMA_SQL");
        if (path.empty()) path = VYX_SOURCE_DIR "/db/schema.sql";
        if (!ReadFileBytes(path, schema)) {
            if (error) *error = "Schema nicht lesbar: " + path;
            return false;
        }
        // Every Exec opens a new connection with no database chosen, so the USE has to travel in
        // the same text as the schema.
        if (!Exec("USE `vyxprivat`;\n" + schema, error)) return false;
    }
    return true;
}

bool TPrivateMariaDB::WaitReady(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // An ended process will not become ready, so the rest of the time is not waited out.
        if (!FProcess->Running()) return false;
        struct stat st;
        // The socket file alone does not prove readiness; only an answered query does. Looking for
        // the file first saves connection attempts that cannot succeed yet.
        if (::stat(FDir.File("sock").c_str(), &st) == 0 && Scalar("SELECT 1") == "1") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void TPrivateMariaDB::Stop() {
    if (!FProcess) return;
    // A stopped process does not handle SIGTERM until it is continued, so a frozen server would
    // sit out the 20 s.
    Thaw();
    FProcess->Stop(20000);
    FProcess.reset();
}

void TPrivateMariaDB::Kill() {
    if (!FProcess) return;
    // SIGKILL also ends a stopped process, so no Thaw is needed. The Stop after it waits for the
    // end.
    if (FProcess->Pid() > 0) ::kill(FProcess->Pid(), SIGKILL);
    FProcess->Stop(5000);
    FProcess.reset();
    // Thaw was not called here, so the flag is cleared by hand.
    FFrozen = false;
}

namespace {
// Every thread of the process is stopped (or the process is gone).
bool AllThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    // No task folder means that the process is gone, and nothing is left to wait for.
    if (!dir) return true;
    bool stopped = true;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string stat;
        if (!ReadFileBytes(tasks + "/" + e->d_name + "/stat", stat)) continue; // the thread has ended
        // "pid (name) state ...": the name may hold blanks and parentheses
        const size_t close = stat.rfind(')');
        // The state is two places after the last ")": in "12 (a) b) T 1" that is the "T" of a
        // stopped thread. A line too short to hold it counts as not stopped, so the caller looks
        // again.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
            stopped = false;
            break;
        }
    }
    ::closedir(dir);
    return stopped;
}
} // namespace

void TPrivateMariaDB::Freeze() {
    // A second Freeze does nothing, and without a running process there is nothing to signal.
    if (FProcess && FProcess->Pid() > 0 && !FFrozen) {
        const pid_t pid = FProcess->Pid();
        ::kill(pid, SIGSTOP);
        FFrozen = true;
        // The signal stops the other threads only once one of them has taken it; until then they go on
        // answering (tens of milliseconds on a loaded machine). The freeze is done when all stand.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Gives up after 10 s without an error; the server still counts as frozen, so Thaw will
        // continue it.
        while (!AllThreadsStopped(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TPrivateMariaDB::Thaw() {
    if (FProcess && FProcess->Pid() > 0 && FFrozen) {
        ::kill(FProcess->Pid(), SIGCONT);
        FFrozen = false;
    }
}

bool TPrivateMariaDB::Running() {
    return FProcess && FProcess->Running();
}

namespace {
// Logs in as root with an empty password; the host "localhost" makes the client library use the
// given socket. The timeouts bound the wait for a server that is frozen or hangs.
// CLIENT_MULTI_STATEMENTS lets Exec send a whole schema in one call. The caller must close the
// handle; null means failure.
MYSQL* RootConnect(const std::string& socket, std::string* error) {
    MYSQL* m = mysql_init(nullptr);
    unsigned timeout = 5;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0, socket.c_str(),
                            CLIENT_MULTI_STATEMENTS)) {
        if (error) *error = mysql_error(m);
        mysql_close(m);
        return nullptr;
    }
    return m;
}
} // namespace

bool TPrivateMariaDB::Exec(const std::string& sql, std::string* error) {
    MYSQL* m = RootConnect(FDir.File("sock"), error);
    if (!m) return false;
    bool ok = mysql_real_query(m, sql.data(), (unsigned long)sql.size()) == 0;
    // Each statement's result must be taken before the next one can be read, and the error of a
    // later statement shows up only here, not in the first call.
    while (ok) {
        if (MYSQL_RES* r = mysql_store_result(m))
            mysql_free_result(r);
        else if (mysql_field_count(m) != 0)
            ok = false;
        // 0 means another result follows, -1 that there are no more, above 0 that the next
        // statement failed.
        int next = mysql_next_result(m);
        if (next > 0) ok = false;
        if (next != 0) break;
    }
    // Read before the close, since the text belongs to the handle.
    if (!ok && error) *error = mysql_error(m);
    mysql_close(m);
    return ok;
}

// A failed query, an empty result and a NULL all give "", so a caller that must tell them apart
// needs a query such as COUNT(*), which answers with a number.
std::string TPrivateMariaDB::Scalar(const std::string& sql) {
    MYSQL* m = RootConnect(FDir.File("sock"), nullptr);
    if (!m) return "";
    std::string value;
    if (mysql_real_query(m, sql.data(), (unsigned long)sql.size()) == 0) {
        if (MYSQL_RES* r = mysql_store_result(m)) {
            // The value is copied into the string before the result, which owns the row, is freed.
            if (MYSQL_ROW row = mysql_fetch_row(r))
                if (row[0]) value = row[0];
            mysql_free_result(r);
        }
    }
    mysql_close(m);
    return value;
}

} // namespace vyx::test
