#pragma once
// Shared pieces of the configuration program's tests: a VYXServer.ini for the test database (the
// recording dialogs are in the shared harness).

#include <string>

#include "support/recordingdialogs.h"

namespace vyx::test {

// The [Datenbank] section for the test database (clear password: loading protects it).
std::string ServerIniForTestDB(const std::string& extra = std::string());

} // namespace vyx::test
