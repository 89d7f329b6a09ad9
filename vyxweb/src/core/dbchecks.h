#pragma once
// Database work of the service start: the connection and version check, the option rows, the server
// address, the release triggers, the regional-format warning and the system messages.

#include <string>
#include <vector>

namespace vyx {

class Tvyxwebservice;

bool Sondar();
void checkTimeFormat();
void createFreigabeTrigger();
// Gives the trigger <table>_uid_bi of every such table that exists the body of db/schema.sql (a new row
// without UNIQUE_ID gets a UUID as text, any other id is kept); failures are logged, the start goes on.
void RenewUniqueIdTriggers();
const std::vector<std::string>& UniqueIdTriggerTables();
// Stores a system message and announces it; returns its id. Failures reach the caller.
int64_t writeSysMessage(const std::string& meldung);
// The first non-loopback IPv4 address of the computer, or empty.
std::string LocalIPv4Address();

// Start steps 8, 9 (option rows), 10, 16, 20 and 23.
void RegisterDatabaseChecks(Tvyxwebservice& service);

} // namespace vyx
