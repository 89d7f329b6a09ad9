#pragma once
// The test database: one fresh database per test process, made from db/schema.sql on the private
// server that test.sh started (found through VYX_TEST_DB_HOST, _PORT, _USER, _PASSWORD, _CA).

#include <string>

#include "common/db.h"
#include "core/settings.h"

namespace vyx::test {

// Creates the database on first use (and drops it when the process ends).
const TDatabaseOptions& TestDatabase();
TDBConfig TestDBConfig();
// A direct connection to the test database.
std::unique_ptr<TDBConnection> TestConnection();
// Runs statements separated by ";" at line ends on the test database (test set-up only).
void ExecScript(const std::string& sql);
// A further empty database on the private server (dropped when the process ends): options for it.
TDatabaseOptions ScratchDatabase(const std::string& suffix);
// Empties the given tables.
void TruncateTables(std::initializer_list<const char*> tables);

} // namespace vyx::test
