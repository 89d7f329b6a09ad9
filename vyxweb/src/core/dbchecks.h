#pragma once
// Database work of the service start: the connection and version check, the option rows, the server
// address, the release triggers, the regional-format warning and the system messages.

#include <string>

namespace vyx {

class Tvyxwebservice;

bool Sondar();
void checkTimeFormat();
void createFreigabeTrigger();
// Stores a system message and announces it; returns its id. Failures reach the caller.
int64_t writeSysMessage(const std::string& meldung);
// The first non-loopback IPv4 address of the computer, or empty.
std::string LocalIPv4Address();

// Start steps 8, 9 (option rows), 10, 16, 20 and 23.
void RegisterDatabaseChecks(Tvyxwebservice& service);

} // namespace vyx
