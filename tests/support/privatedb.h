#pragma once
// A MariaDB server of the test's own (folder, port and process), for tests that stop, kill or freeze
// the database: the private server of test.sh is shared by other test binaries and stays untouched.
// Made with mariadb-install-db from the server certificate of test.sh's server (VYX_TEST_DB_CA's folder),
// with the user `vyxweb`@127.0.0.1 (TLS required) and one database from db/schema.sql.

#include <memory>
#include <string>
#include <sys/types.h>

#include "core/settings.h"
#include "support/process.h"
#include "support/testenv.h"

namespace vyx::test {

class TPrivateMariaDB {
public:
    TPrivateMariaDB();
    ~TPrivateMariaDB();
    TPrivateMariaDB(const TPrivateMariaDB&) = delete;
    TPrivateMariaDB& operator=(const TPrivateMariaDB&) = delete;

    // Installs the data folder (once) and starts the server on its port; false with `error` set.
    bool Start(std::string* error = nullptr);
    // SIGTERM and wait for the end.
    void Stop();
    // SIGKILL.
    void Kill();
    // SIGSTOP / SIGCONT: the server keeps its connections and answers nothing (Freeze returns once every
    // thread of it has stopped).
    void Freeze();
    void Thaw();
    bool Running();
    pid_t Pid() const { return FProcess ? FProcess->Pid() : -1; }
    int Port() const { return FPort; }
    // The connection of the server under test: host, port, user, password, database, CA.
    const TDatabaseOptions& Options() const { return FOptions; }
    // Runs one statement as root over the socket (test set-up and checks); false on failure.
    bool Exec(const std::string& sql, std::string* error = nullptr);
    // The first column of the first row, as root; empty on failure.
    std::string Scalar(const std::string& sql);

private:
    bool Install(std::string* error);
    bool WaitReady(int timeoutMs);

    TTempDir FDir{"vyxprivdb"};
    std::unique_ptr<TChildProcess> FProcess;
    int FPort = 0;
    bool FInstalled = false;
    bool FFrozen = false;
    TDatabaseOptions FOptions;
};

} // namespace vyx::test
