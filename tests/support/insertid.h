#pragma once
// Rows inserted on the test database by hand.

#include <cstdint>
#include <string>

namespace vyx::test {

// Runs one INSERT on the test database and gives the id it made (LAST_INSERT_ID()).
int64_t InsertId(const std::string& sql);

} // namespace vyx::test
