#pragma once
// Single values read from the test database.

#include <string>

namespace vyx::test {

// The first column of the first row of a query on the test database as text: `keineZeile` without a
// row, `null` for NULL.
std::string ScalarText(const std::string& sql, const std::string& keineZeile, const std::string& null);
// The same with "<keine Zeile>" and "<NULL>".
std::string Scalar(const std::string& sql);

} // namespace vyx::test
